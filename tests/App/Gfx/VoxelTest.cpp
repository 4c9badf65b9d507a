// Voxel field operations: the filters' exact values, shapes, fill, mix,
// downsample, sampling and ray marching, with the far and huge inputs that
// scripts can pass.
#include <gtest/gtest.h>

#include <csignal>
#include <cmath>
#include <vector>

#include "App/Gfx/Voxel.h"
#include "Core/Common/Stop.h"

namespace {

struct Field {
    VoxelDims       dims;
    std::vector<u8> v;
    explicit Field(u32 x, u32 y, u32 z, u8 fill = 0) : dims{x, y, z}, v(size_t(x) * y * z, fill) {}
    u8& at(u32 x, u32 y, u32 z) { return v[x + dims.x * (y + dims.y * z)]; }
    int Count(u8 value) const { return int(std::count(v.begin(), v.end(), value)); }
};

TEST(Voxel, AllocCountsAndRefusesOverflow) {
    EXPECT_EQ(VoxelCellCount({4, 5, 6}), 120u);
    EXPECT_EQ(VoxelCellCount({0, 5, 6}), 0u);
    EXPECT_EQ(VoxelCellCount({0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}), 0u);
    EXPECT_EQ(VoxelAlloc({0, 1, 1}), nullptr);
    u8* buffer = VoxelAlloc({3, 3, 3});
    ASSERT_NE(buffer, nullptr);
    for (int i = 0; i < 27; ++i)
        EXPECT_EQ(buffer[i], 0);
    VoxelFree(buffer);
}

TEST(Voxel, BlurWrapsAndAnyRadiusIsExact) {
    Field src(8, 8, 8), out(8, 8, 8);
    src.at(0, 3, 7) = 255;
    VoxelBlur(src.dims, src.v.data(), out.v.data(), 0);
    EXPECT_EQ(out.v, src.v);
    VoxelBlur(src.dims, src.v.data(), out.v.data(), 1);
    EXPECT_EQ(out.Count(9), 27);
    EXPECT_EQ(out.Count(0), 512 - 27);
    EXPECT_EQ(out.at(7, 2, 0), 9);  // wrapped round three faces
    // A window that laps the line: radius 9 on a line of 8 covers 19 cells,
    // each twice and three once more. A constant field stays constant.
    Field flat(8, 8, 8, 200);
    VoxelBlur(flat.dims, flat.v.data(), out.v.data(), 9);
    EXPECT_EQ(out.Count(200), 512);
    VoxelBlur(flat.dims, flat.v.data(), out.v.data(), 0xFFFFFFFF);
    EXPECT_EQ(out.Count(200), 512);
    // The lapped window against a brute-force sum on one line.
    Field line(8, 1, 1);
    for (u32 i = 0; i < 8; ++i)
        line.at(i, 0, 0) = u8(i * 30);
    Field lineOut(8, 1, 1);
    const u32 r = 9;
    VoxelBlur(line.dims, line.v.data(), lineOut.v.data(), r);
    for (int l = 0; l < 8; ++l) {
        u32 sum = 0;
        for (int k = -int(r); k <= int(r); ++k)
            sum += line.at(u32(((l + k) % 8 + 8) % 8), 0, 0);
        EXPECT_EQ(lineOut.at(l, 0, 0), sum / (2 * r + 1)) << l;
    }
}

TEST(Voxel, SmoothAndDilatePasses) {
    Field hundred(5, 5, 5, 100), out(5, 5, 5), back(5, 5, 5, 100);
    VoxelSmoothPass(hundred.dims, hundred.v.data(), out.v.data());
    EXPECT_EQ(out.Count(100), 27);
    EXPECT_EQ(out.Count(0), 125 - 27);
    VoxelSmoothPass(out.dims, out.v.data(), back.v.data());
    EXPECT_EQ(back.at(0, 0, 0), 100);
    Field one(5, 5, 5), grown(5, 5, 5);
    one.at(2, 2, 2) = 40;
    VoxelDilatePass(one.dims, one.v.data(), grown.v.data());
    EXPECT_EQ(grown.Count(40), 7);
    EXPECT_EQ(grown.at(2, 1, 2), 40);
    Field full(3, 3, 3, 200), saturated(3, 3, 3);
    VoxelDilatePass(full.dims, full.v.data(), saturated.v.data());
    EXPECT_EQ(saturated.at(1, 1, 1), 255);
    Field thin(2, 9, 9, 7), thinOut(2, 9, 9, 1);
    VoxelSmoothPass(thin.dims, thin.v.data(), thinOut.v.data());  // no interior: nothing written
    EXPECT_EQ(thinOut.Count(1), 2 * 81);
}

// The passes of a script's call end at a stop the scripts were not handed,
// also one that came while the call was on its way in (before its scope
// began); outside a call, or after the stop was handed (the run's end), all
// of them run.
TEST(Voxel, PassesEndAtAStopOfTheirCall) {
    const struct {
        const char* when;
        bool handed, scope;
        u32 done;
    } cases[] = {
        {"a stop before the call's scope began", false, true, 0},
        {"no call", false, false, 3},
        {"the stop handed before the call", true, true, 3},
    };
    for (const auto& c : cases) {
        Field f(6, 6, 6), spare(6, 6, 6);
        f.at(2, 2, 2) = 40;
        u8 *voxels = f.v.data(), *other = spare.v.data();
        StopRequest(SIGTERM);
        if (c.handed)
            StopMarkHanded();
        u32 done;
        if (c.scope) {
            CStopScope scope;
            done = VoxelPasses(f.dims, &voxels, &other, 3, VoxelDilatePass);
        } else {
            done = VoxelPasses(f.dims, &voxels, &other, 3, VoxelDilatePass);
        }
        EXPECT_EQ(done, c.done) << c.when;
        EXPECT_EQ(voxels, done % 2 ? spare.v.data() : f.v.data()) << c.when;
        StopResetForTest();
    }
    // Without a stop the passes ping-pong: two passes grow the cell twice.
    Field f(7, 7, 7), spare(7, 7, 7);
    f.at(3, 3, 3) = 40;
    u8 *voxels = f.v.data(), *other = spare.v.data();
    {
        CStopScope scope;
        EXPECT_EQ(VoxelPasses(f.dims, &voxels, &other, 2, VoxelDilatePass), 2u);
    }
    EXPECT_EQ(voxels, f.v.data());
    EXPECT_EQ(f.at(3, 1, 3), 40);
}

TEST(Voxel, BallAndBoxShapesAndFarValues) {
    Field f(16, 16, 16);
    const float c[3] = {8, 8, 8}, r[3] = {4, 4, 4};
    VoxelAddBall(f.dims, f.v.data(), c, r, 1.0f);
    EXPECT_EQ(f.at(8, 8, 8), 255);
    EXPECT_EQ(f.at(12, 8, 8), 0);  // normalised distance 1
    EXPECT_EQ(f.at(10, 8, 8), u8(std::floor(255 - 255 * 0.0625f)));
    VoxelAddBall(f.dims, f.v.data(), c, r, -1.0f);
    EXPECT_EQ(f.Count(0), 4096);
    VoxelAddBox(f.dims, f.v.data(), c, r, 1.0f);
    EXPECT_EQ(f.at(8, 8, 8), 0);
    EXPECT_EQ(f.at(12, 8, 8), 255);
    EXPECT_EQ(f.at(12, 12, 10), 255);
    // The last cell of an axis is never visited.
    Field edge(4, 4, 4);
    const float ce[3] = {3, 3, 3}, re[3] = {2, 2, 2};
    VoxelAddBall(edge.dims, edge.v.data(), ce, re, 1.0f);
    EXPECT_EQ(edge.at(3, 3, 3), 0);
    EXPECT_EQ(edge.at(2, 2, 2), 111);  // 255 - 255 * 0.75^2, rounded down
    // Far, huge and undefined values change nothing and end nothing.
    Field g(8, 8, 8);
    const float far[3] = {1e7f, -1e30f, 4}, big[3] = {1e30f, 1e30f, 1e30f}, zero[3] = {0, 1, 1};
    const float nan[3] = {NAN, 1, 1}, mid[3] = {4, 4, 4}, one[3] = {1, 1, 1};
    VoxelAddBall(g.dims, g.v.data(), far, one, 1.0f);
    VoxelAddBox(g.dims, g.v.data(), far, one, 1.0f);
    VoxelAddBall(g.dims, g.v.data(), mid, zero, 1.0f);
    VoxelAddBall(g.dims, g.v.data(), nan, one, 1.0f);
    VoxelAddBall(g.dims, g.v.data(), mid, one, INFINITY);
    EXPECT_EQ(g.Count(0), 512);
    VoxelAddBall(g.dims, g.v.data(), mid, big, 1.0f);  // covers the field at full weight
    EXPECT_EQ(g.at(0, 0, 0), 255);
    EXPECT_EQ(g.at(7, 7, 7), 0);
}

// Radii whose square leaves the float range (2^64 from a script) once made
// 0 x inf = NaN weights, converted to cell values: the shapes now weigh such
// cells as their distances say.
TEST(Voxel, ShapesWithRadiiBeyondTheSquareRange) {
    constexpr float HUGE_VALUE = 18446744073709551616.0f;  // 2^64
    const float c[3] = {HUGE_VALUE, HUGE_VALUE, HUGE_VALUE}, r[3] = {HUGE_VALUE, HUGE_VALUE, HUGE_VALUE};
    const float mid[3] = {4, 4, 4}, rHuge[3] = {3e19f, 3e19f, 3e19f};
    const struct {
        const char* what;
        void (*add)(const VoxelDims&, u8*, const float*, const float*, float);
        const float* centre;
        const float* radius;
        float strength;
        u8 first;  // cell (0, 0, 0) after the shape
    } cases[] = {
        {"ball far away at its rim", VoxelAddBall, c, r, HUGE_VALUE, 100},
        {"box far away at its face", VoxelAddBox, c, r, HUGE_VALUE, 255},
        {"ball covering the field", VoxelAddBall, mid, rHuge, 1.0f, 255},
        {"box covering the field", VoxelAddBox, mid, rHuge, 1.0f, 100},
        {"ball covering the field, taken away", VoxelAddBall, mid, rHuge, -HUGE_VALUE, 0},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Field f(8, 8, 8, 100);
        k.add(f.dims, f.v.data(), k.centre, k.radius, k.strength);
        EXPECT_EQ(f.at(0, 0, 0), k.first);
        EXPECT_EQ(f.at(6, 6, 6), k.first);
        EXPECT_EQ(f.at(7, 7, 7), 100);  // the last cell of an axis is never visited
        EXPECT_EQ(f.Count(k.first) + (k.first == 100 ? 0 : f.Count(100)), 512);
    }
}

TEST(Voxel, FillMixAndDownsample) {
    Field f(6, 6, 6);
    const i32 mins[3] = {-5, 1, 4}, maxs[3] = {2, 3, 100};
    VoxelFillBox(f.dims, f.v.data(), mins, maxs, 0x1234);
    EXPECT_EQ(f.Count(0x34), 2 * 2 * 2);
    EXPECT_EQ(f.at(1, 2, 5), 0x34);
    const i32 emptyMin[3] = {3, 3, 3}, emptyMax[3] = {3, 9, 9};
    VoxelFillBox(f.dims, f.v.data(), emptyMin, emptyMax, 9);
    EXPECT_EQ(f.Count(9), 0);

    struct Case {
        u32 mode;
        u8  d, s, expected;
    };
    const Case cases[] = {{MIX_ADD, 200, 100, 255},       {MIX_ADD, 20, 30, 50},      {MIX_ADD_SMOOTH, 200, 100, 222},
                          {MIX_MODULATE, 200, 100, 78},   {MIX_REPLACE, 200, 7, 7},   {MIX_SUBTRACT, 20, 30, 0},
                          {MIX_SUBTRACT, 200, 30, 170}};
    for (const Case& c : cases) {
        Field src(4, 4, 4, c.s), dst(16, 16, 16, c.d);
        const i32 pos[3] = {14, -2, 5};
        ASSERT_TRUE(VoxelMix(src.dims, src.v.data(), dst.dims, dst.v.data(), pos, c.mode));
        EXPECT_EQ(dst.Count(c.expected), c.expected == c.d ? 4096 : 2 * 2 * 4) << c.mode;
        EXPECT_EQ(dst.at(15, 1, 8), c.expected);
        EXPECT_EQ(dst.at(13, 1, 8), c.d);
        EXPECT_EQ(dst.at(15, 2, 8), c.d);
        EXPECT_EQ(dst.at(15, 1, 9), c.d);
    }
    Field src(4, 4, 4, 1), dst(4, 4, 4, 2);
    const i32 at[3] = {0, 0, 0};
    EXPECT_FALSE(VoxelMix(src.dims, src.v.data(), dst.dims, dst.v.data(), at, 5));
    EXPECT_EQ(dst.Count(2), 64);

    Field big(5, 5, 5), half(2, 2, 2);
    for (u32 i = 0; i < 125; ++i)
        big.v[i] = u8(i % 5 == 4 || (i / 5) % 5 == 4 || i / 25 == 4 ? 255 : 10 + (i % 2));
    ASSERT_TRUE(VoxelDownsample(big.dims, big.v.data(), half.dims, half.v.data()));
    EXPECT_EQ(half.Count(11), 8);  // (4 * 10 + 4 * 11 + 4) / 8, the 255 layer ignored
    Field wrong(3, 2, 2);
    EXPECT_FALSE(VoxelDownsample(big.dims, big.v.data(), wrong.dims, wrong.v.data()));
}

TEST(Voxel, SampleStaysInsideAndInterpolates) {
    Field f(3, 2, 2);
    for (u32 z = 0; z < 2; ++z)
        for (u32 y = 0; y < 2; ++y) {
            f.at(1, y, z) = 0;
            f.at(2, y, z) = 255;
        }
    const float mid[3] = {1.5f, 0.25f, 0.75f}, last[3] = {2, 1, 1}, far[3] = {1e30f, -1e30f, NAN};
    EXPECT_EQ(VoxelSample(f.dims, f.v.data(), mid), 127u);
    EXPECT_EQ(VoxelSample(f.dims, f.v.data(), last), 255u);  // the last cell on every axis
    EXPECT_EQ(VoxelSample(f.dims, f.v.data(), far), 255u);
    // A one-cell field: every neighbour is the cell itself.
    Field one(1, 1, 1, 77);
    EXPECT_EQ(VoxelSample(one.dims, one.v.data(), mid), 77u);
}

TEST(Voxel, RayMarchHitsMissesAndFarSegmentsEndQuickly) {
    Field f(8, 8, 8);
    f.at(5, 2, 2) = 200;
    const float a[3] = {0.5f, 2.5f, 2.5f}, b[3] = {8.5f, 2.5f, 2.5f};
    EXPECT_FLOAT_EQ(VoxelIntersect(f.dims, f.v.data(), a, b), 4.0f / 8.0f);
    const float inCell[3] = {5.2f, 2.1f, 2.9f};
    EXPECT_EQ(VoxelIntersect(f.dims, f.v.data(), inCell, b), 0.0f);
    const float miss[3] = {0.5f, 6.5f, 2.5f}, missEnd[3] = {8.5f, 6.5f, 2.5f};
    EXPECT_EQ(VoxelIntersect(f.dims, f.v.data(), miss, missEnd), -1.0f);
    EXPECT_EQ(VoxelIntersect(f.dims, f.v.data(), a, a), -1.0f);
    // A segment to a point 1e30 away passes through the cell: the result is
    // the same fraction of the far segment, and it returns at once.
    const float farEnd[3] = {1e30f, 2.5f, 2.5f};
    EXPECT_NEAR(VoxelIntersect(f.dims, f.v.data(), a, farEnd), 4.0 / 1e30, 1e-36);
    const float farStart[3] = {-1e30f, 2.5f, 2.5f};
    float       t = VoxelIntersect(f.dims, f.v.data(), farStart, b);
    EXPECT_TRUE(t == -1.0f || (t > 0.99f && t <= 1.0f));
    const float nan[3] = {NAN, 0, 0};
    EXPECT_EQ(VoxelIntersect(f.dims, f.v.data(), nan, b), -1.0f);
}

TEST(Voxel, DistortRadialAndBernsteinTable) {
    Field src(8, 8, 8), out(8, 8, 8);
    src.at(6, 4, 4) = 250;
    VoxelDims dims = src.dims;
    VoxelDistort(src.dims, src.v.data(), out.v.data(), VoxelRadialDirection, &dims, 1.0f);
    // The cell one step nearer the centre pulls the value from one step out.
    EXPECT_EQ(out.at(5, 4, 4), 250);
    EXPECT_EQ(out.at(6, 4, 4), 0);
    Field zero(8, 8, 8);
    auto none = [](float o[3], u32, u32, u32, void*) { o[0] = o[1] = o[2] = 0; };
    VoxelDistort(src.dims, src.v.data(), zero.v.data(), none, nullptr, 5.0f);
    EXPECT_EQ(zero.v, src.v);

    VoxelBernsteinTable table;
    VoxelBernsteinTableInit(&table, 5);
    ASSERT_NE(table.rows, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(table.rows) % 16, 0u);
    for (u32 i = 0; i < 5; ++i) {
        const float* row = table.rows + 4 * i;
        EXPECT_NEAR(row[0] + row[1] + row[2] + row[3], 1.0f, 1e-6f);
    }
    EXPECT_FLOAT_EQ(table.rows[0], 1.0f);
    EXPECT_FLOAT_EQ(table.rows[4 * 2 + 1], 3 * 0.5f * 0.25f);
    EXPECT_FLOAT_EQ(table.rows[4 * 4 + 3], 1.0f);
    VoxelBernsteinTableFree(&table);
    EXPECT_EQ(table.rows, nullptr);
}

}  // namespace
