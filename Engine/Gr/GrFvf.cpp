// Vertex format mask: offsets, letter form, strided copies, interleaving and
// texture-coordinate transforms.
#include "Engine/Gr/GrFvf.h"

#include <cstring>

#include "Core/Basics/Error.h"
#include "Engine/Gr/GrMatrix.h"

// Finds fields inside a packed vertex from its format mask, names the format in letters, builds
// interleaved vertices from separate arrays and transforms texture coordinates in place.
// GrFvfInterleave writes one field at a time through GrFvfCopyStrided, and both texture transforms
// share IsNoOp and TransformUv. GrFvfGetOffset expects exactly one field bit, and that bit must be
// in the mask.
u32 GrFvfGetOffset(u32 fvf, u32 field) {
    ASSERTMSG(__builtin_popcount(field) == 1, "BitMathBitCount(field) == 1");
    ASSERT(fvf & field);
    return GrFvfOffsetOf(fvf, field);
}

void GrFvfToString(char* buffer, u32 bufferSize, u32 fvf) {
    // Eight letters, one digit and the terminator make 10. Low bits 0 and 3 with two coordinate
    // sets give "pn2".
    ASSERTMSG(bufferSize >= 10, "count >= 10");
    static const char s_letters[8] = {'p', 'w', 'i', 'n', 'c', 't', 'b', 'f'};
    u32 n = 0;
    for (u32 bit = 0; bit < 8; ++bit)
        if (fvf & (1u << bit))
            buffer[n++] = s_letters[bit];
    if (fvf & GR_FVF_TEXCOORD_MASK)
        buffer[n++] = char('0' + GR_FVF_TEXCOORD_COUNT(fvf));
    buffer[n] = 0;
}

void GrFvfCopyStrided(u32 count, void* dest, u32 sourceSize, u32 destOffset, u32 destStride,
                      const void* source) {
    ASSERT(destOffset + sourceSize <= destStride);
    ASSERTMSG(!(sourceSize % sizeof(u32)), "!(sourceSize % sizeof(dword))");
    const u32 words = sourceSize / sizeof(u32);
    const byte* in = static_cast<const byte*>(source);
    byte* out = static_cast<byte*>(dest) + destOffset;
    // The source is tightly packed and only the field's own bytes are written, so successive calls
    // can fill one vertex buffer. With 12 bytes, offset 0 and stride 32 they are bytes 0 to 11,
    // then 32 to 43.
    for (u32 i = 0; i < count; ++i) {
        for (u32 w = 0; w < words; ++w)
            std::memcpy(out + 4 * w, in + 4 * w, 4);
        in += sourceSize;
        out += destStride;
    }
}

void GrFvfInterleave(void* dest, u32 fvf, u32 destStride, u32 vertexCount, const float3* positions,
                     const float3* normals, const float2* const* texCoordArrays, u32 groupCount,
                     const u32* groupVertexCounts) {
    if (fvf & GR_FVF_POSITION)
        GrFvfCopyStrided(vertexCount, dest, 12, 0, destStride, positions);
    if (fvf & GR_FVF_NORMAL) {
        // Position, weights and group come before the normal: with all three present it starts at
        // 12 + 4 + 4 = 20. The weights themselves are not written here.
        u32 offset = ((fvf & GR_FVF_POSITION) ? 12 : 0) + ((fvf & GR_FVF_WEIGHTS) ? 4 : 0) +
                     ((fvf & GR_FVF_GROUP) ? 4 : 0);
        GrFvfCopyStrided(vertexCount, dest, 12, offset, destStride, normals);
    }
    const u32 texOffset = GrFvfGetTexCoordOffset(fvf);
    // Stops at the first set the mask lacks, so sets must be used from 0 upwards without gaps.
    for (u32 k = 0; k < GR_FVF_TEXCOORD_SETS && (fvf & (GR_FVF_TEXCOORD0 << k)); ++k)
        GrFvfCopyStrided(vertexCount, dest, 8, texOffset + 8 * k, destStride, texCoordArrays[k]);
    if (fvf & GR_FVF_GROUP) {
        ASSERTMSG(groupCount && groupVertexCounts, "groupCount && groupVertexCount");
        const u32 groupOffset = GrFvfOffsetOf(fvf, GR_FVF_GROUP);
        u32 index = 0;
        // Group numbers are given out in runs: counts 3 and 2 yield 0, 0, 0, 1, 1. A run past the
        // last vertex is cut short, and vertices beyond the last run keep their group bytes.
        for (u32 g = 0; g < groupCount && index < vertexCount; ++g) {
            u32 run = groupVertexCounts[g];
            if (run > vertexCount - index)
                run = vertexCount - index;
            for (u32 i = 0; i < run; ++i, ++index) {
                ASSERT(index < vertexCount);
                std::memcpy(static_cast<byte*>(dest) + index * destStride + groupOffset, &g, 4);
            }
        }
    }
}

namespace {

// The flags choose the arithmetic, so they must describe the matrix truly: with flags 0 any scale
// in it is ignored. m is row-major with four floats a row, so m[3] and m[7] are the offsets. Scale
// 2 and offset 0.5 turn 0.25 into 1.
inline void TransformUv(byte* slot, u32 flags, const float* m) {
    float uv[2];
    std::memcpy(uv, slot, 8);
    if (flags == 0) {
        uv[0] += m[3];
        uv[1] += m[7];
    } else if (flags == GR_MATRIX_SCALE) {
        uv[0] = uv[0] * m[0] + m[3];
        uv[1] = uv[1] * m[5] + m[7];
    } else {
        const float u = uv[0], v = uv[1];
        uv[0] = m[0] * u + m[1] * v + m[3];
        uv[1] = m[4] * u + m[5] * v + m[7];
    }
    std::memcpy(slot, uv, 8);
}

inline bool IsNoOp(const GrTransformMatrix& matrix) {
    return matrix.flags == 0 && matrix.m[0][3] == 0.0f && matrix.m[1][3] == 0.0f;
}

}  // namespace

void GrFvfTransformTexCoords(void* vertices, u32 firstVertex, u32 fvf, u32 texCoord, u32 count,
                             const GrTransformMatrix& matrix) {
    const u32 destFvf = fvf;
    ASSERT(texCoord < GR_FVF_TEXCOORD_COUNT(destFvf));
    if (IsNoOp(matrix))
        return;
    const float* m = &matrix.m[0][0];
    const u32 stride = GrFvfGetSize(fvf);
    // With stride 32, first vertex 2, coordinates at 24 and set 0, this starts at byte 88.
    byte* slot = static_cast<byte*>(vertices) + firstVertex * stride + GrFvfGetTexCoordOffset(fvf) +
                 8 * texCoord;
    for (u32 i = 0; i < count; ++i, slot += stride)
        TransformUv(slot, matrix.flags, m);
}

void GrFvfTransformAllTexCoords(void* vertices, u32 firstVertex, u32 fvf, u32 count,
                                const GrTransformMatrix& matrix) {
    if (IsNoOp(matrix))
        return;
    const float* m = &matrix.m[0][0];
    const u32 stride = GrFvfGetSize(fvf);
    const u32 texOffset = GrFvfGetTexCoordOffset(fvf);
    byte* vertex = static_cast<byte*>(vertices) + firstVertex * stride;
    // Treats everything from texOffset to the end of the vertex as 8-byte pairs, so the
    // coordinates must be the last fields. Stride 40 and offset 24 give slots at 24 and 32.
    for (u32 i = 0; i < count; ++i, vertex += stride)
        for (u32 offset = texOffset; offset + 8 <= stride; offset += 8)
            TransformUv(vertex + offset, matrix.flags, m);
}
