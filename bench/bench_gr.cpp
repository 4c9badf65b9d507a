// Also: frustum tests of bounds per second, and ray picks against a geoset of
// 100,000 triangles.
//
// Vertex conversion speed: vertices converted per second by the registered
// fast paths of the common format pairs against the generic converter on the
// same data, measured side by side in each benchmark. The "speedup" counter is
// the generic converter's time over the fast path's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Engine/Gr/GrBound.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrFvfConvert.h"
#include "Engine/Gr/GrPick.h"
#include "Engine/Gr/GrSort.h"
#include "Engine/Gr/GrTrans.h"

namespace {

constexpr u32 VERTICES = 4096;
constexpr u32 GROUPS = 8;

struct CGen {
    u64 s;
    explicit CGen(u64 startValue) : s(startValue) {}
    u32 Next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return u32(s >> 33);
    }
    float Unit() { return float(Next() & 0xffffff) / float(0x800000) - 1.0f; }
};

std::vector<byte> MakeVertices(u32 fvf, u32 count, CGen* gen) {
    const u32 stride = GrFvfGetSize(fvf);
    std::vector<byte> out(stride * count);
    for (u32 i = 0; i < count; ++i) {
        byte* v = out.data() + i * stride;
        for (u32 bit = 0; bit < 16; ++bit) {
            const u32 field = 1u << bit;
            if (!(fvf & field))
                continue;
            byte* p = v + GrFvfOffsetOf(fvf, field);
            if (field == GR_FVF_GROUP) {
                for (int k = 0; k < 4; ++k)
                    p[k] = byte(gen->Next() % GROUPS);
            } else if (field == GR_FVF_WEIGHTS || field == GR_FVF_DIFFUSE || field == GR_FVF_TANGENT_FRAME) {
                for (u32 k = 0; k < (field == GR_FVF_TANGENT_FRAME ? 12u : 4u); ++k)
                    p[k] = byte(gen->Next());
            } else {
                for (u32 k = 0; k < (field >= GR_FVF_TEXCOORD0 ? 2u : 3u); ++k) {
                    float f = gen->Unit();
                    std::memcpy(p + 4 * k, &f, 4);
                }
            }
        }
    }
    return out;
}

void BM_Convert(benchmark::State& state, u32 destFvf, u32 sourceFvf, u32 transform) {
    GrFvfRegisterConverters();
    CGen gen(42);
    const std::vector<byte> source = MakeVertices(sourceFvf, VERTICES, &gen);
    std::vector<byte> dest(GrFvfGetSize(destFvf) * VERTICES);
    std::vector<GrTransformMatrix> transforms(GROUPS);
    for (GrTransformMatrix& m : transforms) {
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 4; ++c)
                m.m[r][c] = gen.Unit();
        m.flags = GR_MATRIX_ROTATION;
    }
    const u32 effective = (transform || ((sourceFvf & GR_FVF_GROUP) && !(destFvf & GR_FVF_GROUP))) ? 1 : 0;
    typedef std::chrono::steady_clock Clock;
    double fastSeconds = 0, genericSeconds = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        ConvertFvf(dest.data(), 0, destFvf, source.data(), sourceFvf, VERTICES, transforms.data(), transform);
        benchmark::ClobberMemory();
        auto t1 = Clock::now();
        GrFvfConvertGeneric(dest.data(), destFvf, source.data(), sourceFvf, VERTICES, transforms.data(),
                            effective);
        benchmark::ClobberMemory();
        auto t2 = Clock::now();
        const double fast = std::chrono::duration<double>(t1 - t0).count();
        fastSeconds += fast;
        genericSeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(fast);
    }
    const double vertices = double(state.iterations()) * VERTICES;
    state.SetItemsProcessed(int64_t(vertices));
    state.counters["fast_Mvps"] = vertices / fastSeconds / 1e6;
    state.counters["generic_Mvps"] = vertices / genericSeconds / 1e6;
    state.counters["speedup"] = genericSeconds / fastSeconds;
}

// The common pairs: model output with and without groups, texture-set
// changes and tangent-frame packing.
BENCHMARK_CAPTURE(BM_Convert, pn1_from_pn1_T1, 0x0109, 0x0109, 1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Convert, pn1_from_pin1_T1, 0x0109, 0x010d, 1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Convert, p1_from_pn1, 0x0101, 0x0109, 0)->UseManualTime();
BENCHMARK_CAPTURE(BM_Convert, pn1_from_p1, 0x0109, 0x0101, 0)->UseManualTime();
BENCHMARK_CAPTURE(BM_Convert, pn_from_pn2, 0x0009, 0x0309, 0)->UseManualTime();
BENCHMARK_CAPTURE(BM_Convert, pn3_from_pn1, 0x0709, 0x0109, 0)->UseManualTime();
BENCHMARK_CAPTURE(BM_Convert, pf1_from_pntb1, 0x0181, 0x0169, 0)->UseManualTime();
BENCHMARK_CAPTURE(BM_Convert, pf2_from_pintb2_T1, 0x0381, 0x036d, 1)->UseManualTime();
BENCHMARK_CAPTURE(BM_Convert, pif3_from_pintb3, 0x0785, 0x076d, 0)->UseManualTime();

// Command stream: one frame of 10,000 small geoset draws written as one draw
// batch (a new shader every 50 draws, a new collage every 10) and flushed to
// a driver that walks every record, as a back end does before its work.
// Reported: records written and flushed per second, and the cost of one such
// frame as a share of a 60 Hz frame's 16.7 ms.
constexpr u32 FRAME_DRAWS = 10000;
u64 s_walkedRecords = 0;

u32 WalkingEntry(u32, u32 bytes, const void* buffer) {
    const byte* at = static_cast<const byte*>(buffer);
    const byte* end = at + bytes;
    while (at < end) {
        const GrDdiCommand* cmd = reinterpret_cast<const GrDdiCommand*>(at);
        ++s_walkedRecords;
        if (cmd->id == DDI_CMD_DRAW_BATCH) {
            const byte* member = at + cmd->size;
            at += reinterpret_cast<const DdiCmdDrawBatch*>(cmd)->totalBytes;
            for (; member < at; member += reinterpret_cast<const GrDdiCommand*>(member)->size)
                ++s_walkedRecords;
        } else {
            if (cmd->id == DDI_CMD_GET_ADAPTER) {
                if (u32* caps = reinterpret_cast<const DdiCmdGetAdapter*>(cmd)->capabilities)
                    *caps = DDI_CAPS_HARDWARE;
            }
            at += cmd->size;
        }
    }
    return DDI_OK;
}

FGrDdiEntry CreateWalking() { return WalkingEntry; }

void BM_CommandStreamFrame(benchmark::State& state) {
    GrDdiUnregisterAll();
    GrDdiRegister(GrDdiDriver{GR_DDI_BUILTIN, nullptr, CreateWalking});
    HGrDevice device = GrDeviceCreate(0, 0, nullptr);
    GrDeviceSetMode(device, GR_MODE_WINDOWED);
    GrDeviceValidate(device);
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    const GrMaterialConstant constants[1] = {{1, {0, 0, 0, 1}}};
    s_walkedRecords = 0;
    u64 frames = 0;
    for (auto _ : state) {
        ptr->BatchBegin(0x00202020);
        for (u32 i = 0; i < FRAME_DRAWS; ++i) {
            DdiCmdDraw* draw = ptr->BatchDraw(DDI_CMD_DRAW_GEOSET, 1 + i / 50, 0, 1 + i / 10);
            draw->modelId = 1 + i / 4;
            draw->submodel = i & 3;
            draw->setId = 1 + (i & 63);
            draw->geometryId = 1 + (i & 63);
            draw->frustumId = 1;
            draw->color = 0xffffffff;
            draw->barrier = i;
            draw->lightMask = 1;
            draw->constants = constants;
            draw->constantCount = 1;
        }
        ptr->BatchEnd();
        ptr->FlushQueues();
        ++frames;
    }
    state.SetItemsProcessed(int64_t(s_walkedRecords));
    state.counters["records_per_frame"] = double(s_walkedRecords) / double(frames);
    state.counters["records_per_s"] = benchmark::Counter(double(s_walkedRecords), benchmark::Counter::kIsRate);
    state.counters["frames_per_s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    HandleClose(device);
    GrDdiUnregisterAll();
}
BENCHMARK(BM_CommandStreamFrame)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// The state sort of one group of 2,000 items (a scene's worth of separate
// draws: 40 shaders, 2 effects, 10 collages, 200 geosets, shuffled), by the
// group sort (keys computed once per item) against a sort of the same items
// through the comparison function pointer, side by side in each iteration.
// "ratio" = the keyed sort's time over the pointer sort's.

void BM_SortStateGroup(benchmark::State& state) {
    constexpr u32 COUNT = 2000;
    CGen gen(23);
    std::vector<GrSubmodel> items(COUNT);
    for (GrSubmodel& s : items) {
        s.sortPriority = 0;
        s.shaderId = 1 + gen.Next() % 40;
        s.effect = gen.Next() % 2;
        s.collageId = 1 + gen.Next() % 10;
        s.frustumId = 1;
        s.geosetId = i32(1 + gen.Next() % 200);
    }
    std::vector<GrSubmodel*> start, a, b;
    for (GrSubmodel& s : items)
        start.push_back(&s);
    double keyed = 0, pointer = 0;
    int (*compare)(const GrSubmodel*, const GrSubmodel*) = IGrSortCompareState;
    benchmark::DoNotOptimize(compare);
    for (auto _ : state) {
        a = start;
        b = start;
        auto t0 = std::chrono::steady_clock::now();
        IGrSortGroup(a.data(), COUNT, 1);
        auto t1 = std::chrono::steady_clock::now();
        std::sort(b.begin(), b.end(), [compare](const GrSubmodel* x, const GrSubmodel* y) { return compare(x, y) < 0; });
        auto t2 = std::chrono::steady_clock::now();
        keyed += std::chrono::duration<double>(t1 - t0).count();
        pointer += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
    }
    state.counters["keyed_us"] = 1e6 * keyed / double(state.iterations());
    state.counters["pointer_us"] = 1e6 * pointer / double(state.iterations());
    state.counters["ratio"] = pointer > 0 ? keyed / pointer : 0;
}
BENCHMARK(BM_SortStateGroup)->UseManualTime()->Unit(benchmark::kMicrosecond)->Repetitions(5);

// ---------------------------------------------------------------------------
// Frustum tests: 1e6 bounds scattered around a 90-degree view down +z with the
// far plane at 1000; about a sixth are visible. Items per second = bounds tested.

void BM_FrustumTestBounds(benchmark::State& state) {
    constexpr u32 COUNT = 1000000;
    const float h = 0.70710678f;
    const float4 planes[5] = {{-h, 0, -h, 0}, {0, -h, -h, 0}, {h, 0, -h, 0}, {0, h, -h, 0}, {0, 0, 1, -1000}};
    const float length = 1000.0f * 1023 / 1024;
    CGen gen(17);
    std::vector<GrBound> bounds(COUNT);
    for (GrBound& b : bounds) {
        const float3 centre = {gen.Unit() * 1200, gen.Unit() * 1200, gen.Unit() * 700 + 500};
        const float3 extent = {float(1 + (gen.Next() & 15)), float(1 + (gen.Next() & 15)), float(1 + (gen.Next() & 15))};
        b.centre = centre;
        b.m_boxExtent = extent;
        b.m_sphereRadius = std::sqrt(extent.x * extent.x + extent.y * extent.y + extent.z * extent.z);
    }
    u32 visible = 0;
    for (auto _ : state) {
        visible = 0;
        for (const GrBound& b : bounds) {
            float depth;
            visible += u32(GrBoundTestFrustum(b, planes, length, &depth));
        }
        benchmark::DoNotOptimize(visible);
    }
    state.SetItemsProcessed(i64(state.iterations()) * COUNT);
    state.counters["visible"] = visible;
}
BENCHMARK(BM_FrustumTestBounds)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Ray picks against a 100,000-triangle geoset: a 224 x 224 grid of quads (two
// triangles each, 50,625 vertices) on a wavy surface, picked by rays from above through random
// points. Items per second = picks.

void BM_RayPickGeoset(benchmark::State& state) {
    constexpr u32 SIDE = 224;  // 224 x 224 quads: 100,352 triangles
    constexpr u32 N = SIDE + 1;
    std::vector<float3> v(N * N);
    for (u32 y = 0; y < N; ++y)
        for (u32 x = 0; x < N; ++x)
            v[y * N + x] = {float(x), float(y), std::sin(x * 0.1f) + std::cos(y * 0.13f)};
    std::vector<u16> idx;
    // Vertex indices must fit 16 bits: 225 x 225 = 50,625 vertices.
    for (u32 y = 0; y < SIDE; ++y)
        for (u32 x = 0; x < SIDE; ++x) {
            const u16 a = u16(y * N + x), b = u16(a + 1), c = u16(a + N), d = u16(a + N + 1);
            // Front faces seen from above looking down -z.
            idx.insert(idx.end(), {a, b, c, b, d, c});
        }
    HGrGeoset geoset = GrGeosetCreate(u32(v.size()), GR_FVF_POSITION, v.data(), u32(idx.size()), idx.data(), 0);
    CGrTransformStacks stacks;
    CGrTransformStacks* previous = GrTransformStacksSetActive(&stacks);
    CGen gen(5);
    u32 hits = 0;
    const float3 down = {0, 0, -1};
    for (auto _ : state) {
        const float3 origin = {(gen.Unit() + 1) * 0.5f * SIDE, (gen.Unit() + 1) * 0.5f * SIDE, 10};
        float depth = 1e30f;
        hits += u32(GrGeosetPick(geoset, origin, down, 0, &depth));
    }
    state.SetItemsProcessed(i64(state.iterations()));
    state.counters["triangles"] = float(idx.size() / 3);
    state.counters["hitRate"] = state.iterations() ? float(hits) / float(state.iterations()) : 0;
    GrTransformStacksSetActive(previous);
    HandleClose(geoset);
}
BENCHMARK(BM_RayPickGeoset)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
