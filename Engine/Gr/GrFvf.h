// The vertex format mask: which components an interleaved vertex carries.
//
// Components always follow each other in bit order, tightly packed, so the
// mask alone gives the stride and every component's offset.
#pragma once

#include <bit>

#include "Core/Basics/Types.h"
#include "Engine/Gr/GrDdi.h"  // the mask bits (part of the driver contract)
#include "Services/Math/Math.h"

struct GrTransformMatrix;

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

// Whether the mask is one the layout rules hold for: texture sets used
// contiguously from set 0 (a gap puts the sets where the size and the count
// disagree) and weights only beside the group indices they weigh. Masks of
// unknown bits (above the eight texture sets) are no vertex format either.
constexpr bool GrFvfIsSupported(u32 fvf) {
    const u32 tex = (fvf & 0xff00) >> 8;
    if (fvf & ~0xffffu)
        return false;
    if (tex & (tex + 1))  // not 0, 1, 3, 7, ... 0xff
        return false;
    return !(fvf & GR_FVF_WEIGHTS) || (fvf & GR_FVF_GROUP);
}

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
