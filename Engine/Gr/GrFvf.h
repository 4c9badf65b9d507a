// The vertex format mask: which components an interleaved vertex carries.
//
// Components always follow each other in bit order, tightly packed, so the
// mask alone gives the stride and every component's offset.
#pragma once

#include <bit>

#include "Core/Basics/Types.h"
#include "Services/Math/Math.h"

struct GrTransformMatrix;

enum EGrFvf : u32 {
    GR_FVF_POSITION      = 0x0001,  // p: three floats
    GR_FVF_WEIGHTS       = 0x0002,  // w: four bytes, weight k = byte k / 255
    GR_FVF_GROUP         = 0x0004,  // i: four group bytes (with weights) or one u32 index
    GR_FVF_NORMAL        = 0x0008,  // n: three floats
    GR_FVF_DIFFUSE       = 0x0010,  // c: one packed colour
    GR_FVF_TANGENT       = 0x0020,  // t: three floats
    GR_FVF_BITANGENT     = 0x0040,  // b: three floats
    GR_FVF_TANGENT_FRAME = 0x0080,  // f: packed normal, tangent, bitangent
    GR_FVF_TEXCOORD0     = 0x0100,  // texture set k is GR_FVF_TEXCOORD0 << k: u, v
    GR_FVF_TEXCOORD_MASK = 0xff00,
};

constexpr u32 GR_FVF_TEXCOORD_SETS = 8;

// Number of texture-coordinate sets: the index of the highest texture bit
// minus 7 (sets are used contiguously from set 0), 0 without texture bits.
constexpr u32 GR_FVF_TEXCOORD_COUNT(u32 fvf) {
    u32 tex = fvf & GR_FVF_TEXCOORD_MASK;
    return tex ? (31u - u32(__builtin_clz(tex))) - 7u : 0u;
}

namespace GrFvfDetail {
// Component sizes of bits 0-4, bits 5-7 and one texture nibble, summed.
constexpr u8 LowSize(u32 bits) {
    return u8(((bits & 0x01) ? 12 : 0) + ((bits & 0x02) ? 4 : 0) + ((bits & 0x04) ? 4 : 0) +
              ((bits & 0x08) ? 12 : 0) + ((bits & 0x10) ? 4 : 0));
}
constexpr u8 MidSize(u32 bits) { return u8(12 * __builtin_popcount(bits)); }
constexpr u8 TexSize(u32 bits) { return u8(8 * __builtin_popcount(bits)); }

template <u8 (*F)(u32), int N>
struct SizeTable {
    u8 v[N];
    constexpr SizeTable() : v() {
        for (int i = 0; i < N; ++i)
            v[i] = F(u32(i));
    }
};
inline constexpr SizeTable<LowSize, 32> s_low{};
inline constexpr SizeTable<MidSize, 8>  s_mid{};
inline constexpr SizeTable<TexSize, 16> s_tex{};
}  // namespace GrFvfDetail

// Bytes of one vertex (the stride).
constexpr u32 GrFvfGetSize(u32 fvf) {
    using namespace GrFvfDetail;
    return u32(s_tex.v[(fvf >> 12) & 0xf]) + s_tex.v[(fvf >> 8) & 0xf] + s_mid.v[(fvf >> 5) & 0x7] +
           s_low.v[fvf & 0x1f];
}

// Offset of the texture block: the size of everything before texture set 0.
constexpr u32 GrFvfGetTexCoordOffset(u32 fvf) { return GrFvfGetSize(fvf & 0xff); }

// Byte offset of one component (exactly one bit, present in the mask).
u32 GrFvfGetOffset(u32 fvf, u32 field);

// Unchecked offset for compile-time layouts.
constexpr u32 GrFvfOffsetOf(u32 fvf, u32 field) { return u16(GrFvfGetSize(fvf & (field - 1))); }

// Letter form ("pn1", "pif3", ...) into a narrow buffer of at least 10 chars.
void GrFvfToString(char* buffer, u32 bufferSize, u32 fvf);

// Packs a unit vector: x in bits 16-23, y in 8-15, z in 0-7; -1 gives 0,
// 0 gives 128 and 1 gives 255. Components outside [-1, 1] wrap.
inline u32 GrFvfPackComponent(float v) {
    float biased = v * 0.49999952f + 1.5f;
    return (std::bit_cast<u32>(biased) >> 15) & 0xff;
}
inline u32 GrFvfPackVector(const float3& v) {
    return (GrFvfPackComponent(v.x) << 16) | (GrFvfPackComponent(v.y) << 8) | GrFvfPackComponent(v.z);
}

// Copies count elements of sourceSize bytes (a multiple of 4) from a packed
// array into one component of count interleaved vertices.
void GrFvfCopyStrided(u32 count, void* dest, u32 sourceSize, u32 destOffset, u32 destStride,
                      const void* source);

// Builds interleaved vertices from separate position, normal and texture
// arrays, and group indices from per-group vertex counts. Weights, colour,
// tangents and frames are not written.
void GrFvfInterleave(void* dest, u32 fvf, u32 destStride, u32 vertexCount, const float3* positions,
                     const float3* normals, const float2* const* texCoordArrays, u32 groupCount,
                     const u32* groupVertexCounts);

// Applies the 2D part of the matrix to texture set texCoord of count vertices
// from firstVertex on, in place.
void GrFvfTransformTexCoords(void* vertices, u32 firstVertex, u32 fvf, u32 texCoord, u32 count,
                             const GrTransformMatrix& matrix);
// The same for every texture set.
void GrFvfTransformAllTexCoords(void* vertices, u32 firstVertex, u32 fvf, u32 count,
                                const GrTransformMatrix& matrix);
