/*
 * Checks the vertex format helpers: how a 16-bit mask of components becomes a size, an offset or a
 * letter string, and how vertex data is packed, interleaved and transformed under such a mask.
 * Components lie in a vertex in the order of their bits, so an offset is the summed size of the
 * lower bits that are set, and the expected numbers follow from that. The tests share no state and
 * mostly compare results exactly, byte for byte or float for float. Bad arguments must raise an
 * engine assert, which is matched by its text.
 */
#include <cstring>
#include <string>
#include <vector>

#include "Engine/Gr/GrFvf.h"
#include "Engine/Gr/GrMatrix.h"
#include "Support/TestSupport.h"

namespace {

// The longest string, "pwinctbf8", needs nine characters and a terminator, so 16 bytes meet the
// helper's minimum of 10 for any mask.
std::string Letters(u32 fvf) {
    char buffer[16];
    GrFvfToString(buffer, sizeof(buffer), fvf);
    return buffer;
}

TEST(GrFvf, SizesAndOffsets) {
    EXPECT_EQ(GrFvfGetSize(0), 0u);
    EXPECT_EQ(GrFvfGetSize(0x0001), 12u);
    EXPECT_EQ(GrFvfGetSize(0x0109), 32u);
    EXPECT_EQ(GrFvfGetSize(0xffff), 136u);
    EXPECT_EQ(GrFvfGetSize(0x0500), 16u);
    EXPECT_EQ(GrFvfGetOffset(0x0109, 0x0100), 24u);
    // Position (12) and group (4) precede the normal, which gives 16; the set bits above the
    // normal do not count.
    EXPECT_EQ(GrFvfGetOffset(0x016d, GR_FVF_NORMAL), 16u);
    EXPECT_EQ(GrFvfGetOffset(0x076d, GR_FVF_BITANGENT), 40u);
    EXPECT_EQ(GrFvfGetOffset(0x0785, GR_FVF_TANGENT_FRAME), 16u);
    EXPECT_EQ(GrFvfGetOffset(0x0785, 0x0400), 44u);
}

TEST(GrFvf, SizeTablesAgreeWithComponentSums) {
    // Indexed by bit number: position first, the eight texture sets of 8 bytes last. A change to a
    // component's size must be made here too.
    const u32 sizes[16] = {12, 4, 4, 12, 4, 12, 12, 12, 8, 8, 8, 8, 8, 8, 8, 8};
    for (u32 fvf = 0; fvf < 0x10000; ++fvf) {
        u32 sum = 0;
        for (u32 bit = 0; bit < 16; ++bit)
            if (fvf & (1u << bit))
                sum += sizes[bit];
        ASSERT_EQ(GrFvfGetSize(fvf), sum) << std::hex << fvf;
    }
}

TEST(GrFvf, TexCoordCount) {
    // The count is the number of the highest set plus one, not the number of bits: 0x0500 holds
    // sets 0 and 2 and gives 3.
    EXPECT_EQ(GR_FVF_TEXCOORD_COUNT(0x0000), 0u);
    EXPECT_EQ(GR_FVF_TEXCOORD_COUNT(0x00ff), 0u);
    EXPECT_EQ(GR_FVF_TEXCOORD_COUNT(0x0100), 1u);
    EXPECT_EQ(GR_FVF_TEXCOORD_COUNT(0x0f00), 4u);
    EXPECT_EQ(GR_FVF_TEXCOORD_COUNT(0x0500), 3u);  // a gap: not a supported mask
    EXPECT_EQ(GR_FVF_TEXCOORD_COUNT(0xff00), 8u);
}

// Texture sets in order from set 0, weights only with their groups.
TEST(GrFvf, SupportedMasks) {
    // 0x0201 starts at set 1 and 0x0501 skips set 1, so both fail. 0x0003 has weights without a
    // group, while 0x0005, a group without weights, passes. 0x10001 has a bit above the 16 that
    // are defined.
    struct Case {
        u32 fvf;
        bool supported;
    } const cases[] = {
        {0x0001, true},  {0x0109, true},  {0x0f01, true},  {0xff01, true},  {0x0007, true},  {0x0005, true},
        {0x0201, false}, {0x0501, false}, {0x0d01, false}, {0x8001, false}, {0x0003, false}, {0x0103, false},
        {0x10001, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GrFvfIsSupported(c.fvf), c.supported) << std::hex << c.fvf;
}

TEST(GrFvf, LetterForms) {
    // The digit at the end is the number of texture sets and is left out when there are none.
    const struct {
        u32 fvf;
        const char* letters;
    } cases[] = {
        {0x0109, "pn1"}, {0x0169, "pntb1"}, {0x0785, "pif3"}, {0x0001, "p"}, {0xff00, "8"},
        {0x0101, "p1"},  {0x00ff, "pwinctbf"}, {0x0000, ""}, {0xffff, "pwinctbf8"}, {0x0119, "pnc1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Letters(c.fvf), c.letters) << std::hex << c.fvf;
}

TEST(GrFvf, PackedUnitVectors) {
    // x goes to bits 16 to 23, y to 8 to 15 and z to 0 to 7; the top byte stays 0. So 1, 0, -1
    // become ff, 80, 00.
    EXPECT_EQ(GrFvfPackVector(float3{1, 0, -1}), 0x00ff8000u);
    EXPECT_EQ(GrFvfPackVector(float3{0, 0, 0}), 0x00808080u);
    EXPECT_EQ(GrFvfPackVector(float3{-1, 1, 0.5f}), 0x0000ffbfu);
    // floor((v x 0.49999952 + 0.5) x 256) over the range.
    for (int i = -100; i <= 100; ++i) {
        const float v = float(i) / 100.0f;
        // The factor is just under one half so that v = 1 gives 255.9999, which floors to 255; an
        // exact half would give 256 and overflow the byte.
        const u32 expected = u32(std::floor((double(v) * double(0.49999952f) + 0.5) * 256.0));
        EXPECT_EQ(GrFvfPackComponent(v), expected) << v;
    }
}

TEST(GrFvf, CheckedArguments) {
    EXPECT_ENGINE_ASSERT(GrFvfGetOffset(0x0109, 0x0009), "BitMathBitCount\\(field\\) == 1");
    EXPECT_ENGINE_ASSERT(GrFvfGetOffset(0x0101, GR_FVF_NORMAL), "fvf & field");
    // One byte under the minimum. "pn1" would fit, but the check is against the longest possible
    // string, not this one.
    char small[9];
    EXPECT_ENGINE_ASSERT(GrFvfToString(small, sizeof(small), 0x0109), "count >= 10");
}

TEST(GrFvf, CopyStridedFillsOneComponent) {
    const u32 source[6] = {1, 2, 3, 4, 5, 6};  // three 8-byte elements
    std::vector<u32> dest(3 * 5, 0xeeeeeeeeu);
    // Each 8-byte element lands at byte 8 of a 20-byte vertex, which is words 2 and 3 of five. The
    // filler in the other words shows that nothing else is written.
    GrFvfCopyStrided(3, dest.data(), 8, 8, 20, source);
    const std::vector<u32> expected = {0xeeeeeeeeu, 0xeeeeeeeeu, 1, 2, 0xeeeeeeeeu,
                                       0xeeeeeeeeu, 0xeeeeeeeeu, 3, 4, 0xeeeeeeeeu,
                                       0xeeeeeeeeu, 0xeeeeeeeeu, 5, 6, 0xeeeeeeeeu};
    EXPECT_EQ(dest, expected);
    // 16 + 8 = 24 runs past the 20-byte stride; the next call fails because 6 is not a whole
    // number of dwords.
    EXPECT_ENGINE_ASSERT(GrFvfCopyStrided(1, dest.data(), 8, 16, 20, source), "destOffset \\+ sourceSize <= destStride");
    EXPECT_ENGINE_ASSERT(GrFvfCopyStrided(1, dest.data(), 6, 0, 20, source), "!\\(sourceSize % sizeof\\(dword\\)\\)");
}

TEST(GrFvf, InterleaveBuildsVerticesFromArrays) {
    const u32 fvf = GR_FVF_POSITION | GR_FVF_GROUP | GR_FVF_NORMAL | 0x0300;  // pin2
    const u32 stride = GrFvfGetSize(fvf);
    ASSERT_EQ(stride, 44u);
    const u32 count = 6;
    std::vector<float3> positions, normals;
    std::vector<float2> uv0, uv1;
    for (u32 i = 0; i < count; ++i) {
        positions.push_back(float3{float(i), float(i) + 0.5f, -float(i)});
        normals.push_back(float3{0, 0, float(i)});
        uv0.push_back(float2{float(i) / 8, 0.25f});
        uv1.push_back(float2{1, float(i)});
    }
    const float2* uvs[2] = {uv0.data(), uv1.data()};
    // The groups cover 2 + 3 = 5 of the 6 vertices, so the last one gets no group number.
    const u32 groupCounts[2] = {2, 3};
    std::vector<byte> dest(count * stride, 0xcd);
    GrFvfInterleave(dest.data(), fvf, stride, count, positions.data(), normals.data(), uvs, 2, groupCounts);
    for (u32 i = 0; i < count; ++i) {
        // Offsets by bit order: position 0, group 12, normal 16, set 0 at 28, set 1 at 36.
        const byte* v = dest.data() + i * stride;
        EXPECT_EQ(0, std::memcmp(v, &positions[i], 12));
        EXPECT_EQ(0, std::memcmp(v + 16, &normals[i], 12));
        EXPECT_EQ(0, std::memcmp(v + 28, &uv0[i], 8));
        EXPECT_EQ(0, std::memcmp(v + 36, &uv1[i], 8));
        u32 group;
        std::memcpy(&group, v + 12, 4);
        if (i < 2)
            EXPECT_EQ(group, 0u);
        else if (i < 5)
            EXPECT_EQ(group, 1u);
        else
            EXPECT_EQ(group, 0xcdcdcdcdu);  // past the last group: untouched
    }
    EXPECT_ENGINE_ASSERT(GrFvfInterleave(dest.data(), fvf, stride, count, positions.data(), normals.data(), uvs,
                                         0, nullptr),
                         "groupCount && groupVertexCount");
}

// Each row holds two factors and an offset: u' = a u + b v + ou, and v' = c u + d v + ov.
GrTransformMatrix TexMatrix(float a, float b, float ou, float c, float d, float ov) {
    GrTransformMatrix m;
    float3 u{a, b, ou}, v{c, d, ov};
    GrMatrixFromTextureRows(&m, &u, &v);
    return m;
}

TEST(GrFvf, TextureTransformsBySetAndFlags) {
    const u32 fvf = 0x0309;  // pn2, texture block at 24
    const u32 stride = GrFvfGetSize(fvf);
    // Ten floats match the 40-byte stride; the texture block at byte 24 begins at float 6.
    float vertices[3][10] = {};
    for (int i = 0; i < 3; ++i) {
        vertices[i][6] = 1.0f + i;   // set 0 u
        vertices[i][7] = 2.0f;       // set 0 v
        vertices[i][8] = 10.0f;      // set 1 u
        vertices[i][9] = 20.0f;      // set 1 v
    }
    ASSERT_EQ(stride, sizeof(vertices[0]));
    // Translation only (flags 0), from vertex 1 on, set 1.
    GrFvfTransformTexCoords(vertices, 1, fvf, 1, 2, TexMatrix(1, 0, 0.5f, 0, 1, -1));
    EXPECT_EQ(vertices[0][8], 10.0f);
    EXPECT_EQ(vertices[1][8], 10.5f);
    EXPECT_EQ(vertices[2][9], 19.0f);
    EXPECT_EQ(vertices[1][6], 2.0f);  // set 0 untouched
    // Scale alone.
    GrFvfTransformTexCoords(vertices, 0, fvf, 0, 1, TexMatrix(2, 0, 1, 0, 3, 0));
    EXPECT_EQ(vertices[0][6], 3.0f);
    EXPECT_EQ(vertices[0][7], 6.0f);
    // Rotation: u' = a u + b v + ou, v' = c u + d v + ov.
    GrFvfTransformTexCoords(vertices, 2, fvf, 0, 1, TexMatrix(0, 1, 0, -1, 0, 1));
    // Vertex 2 still has u = 3, v = 2 in set 0, so u' = 2 and v' = -3 + 1 = -2.
    EXPECT_EQ(vertices[2][6], 2.0f);
    EXPECT_EQ(vertices[2][7], -2.0f);
    // Identity does nothing at all, not even to NaN payloads.
    u32 nan = 0x7fc01234u;
    std::memcpy(&vertices[0][6], &nan, 4);
    GrFvfTransformTexCoords(vertices, 0, fvf, 0, 1, TexMatrix(1, 0, 0, 0, 1, 0));
    // Compared as bytes because a NaN never equals itself.
    EXPECT_EQ(0, std::memcmp(&vertices[0][6], &nan, 4));
    EXPECT_ENGINE_ASSERT(GrFvfTransformTexCoords(vertices, 0, fvf, 2, 1, TexMatrix(1, 0, 1, 0, 1, 0)),
                         "texCoord < GR_FVF_TEXCOORD_COUNT\\(destFvf\\)");
}

TEST(GrFvf, TransformAllTexCoords) {
    const u32 fvf = 0x0301;  // p2
    float vertices[2][7] = {{0, 0, 0, 1, 2, 3, 4}, {0, 0, 0, 5, 6, 7, 8}};
    // Starts at vertex 1 for one vertex and changes both sets: u' = 2u + 1 and v' = 2v turn 5, 6,
    // 7, 8 into 11, 12, 15, 16.
    GrFvfTransformAllTexCoords(vertices, 1, fvf, 1, TexMatrix(2, 0, 1, 0, 2, 0));
    const float expected[2][7] = {{0, 0, 0, 1, 2, 3, 4}, {0, 0, 0, 11, 12, 15, 16}};
    EXPECT_EQ(0, std::memcmp(vertices, expected, sizeof(expected)));
}

}  // namespace
