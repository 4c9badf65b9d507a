// Draw constants and lights.
#include "Engine/Gr/Dx9/Dx9DrawConst.h"

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "Core/Basics/Error.h"
#include "Core/Basics/Time.h"
#include "Engine/Gr/Dx9/Dx9ShaderConst.h"
#include "Engine/Gr/Dx9/Dx9ShaderGen.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"
#include "Engine/Gr/Dx9/Dx9State.h"

u32 IDxDeviceSetLight(DxDeviceContext* context, const DdiCmdSetLight* cmd) {
    // The slot comes from the graphics core's light table; a bad one is refused
    // rather than written past the table.
    if (cmd->slot >= DX_MAX_LIGHTS)
        return DDI_OUT_OF_RANGE;
    DxLightEntry& e = context->lights[cmd->slot];
    e.type = cmd->type;
    std::memcpy(e.position, cmd->position, sizeof e.position);
    e.diffuse[0] = cmd->diffuse[2];
    e.diffuse[1] = cmd->diffuse[1];
    e.diffuse[2] = cmd->diffuse[0];
    e.diffuse[3] = 0;
    e.ambient[0] = cmd->ambient[2];
    e.ambient[1] = cmd->ambient[1];
    e.ambient[2] = cmd->ambient[0];
    e.ambient[3] = 0;
    e.invFar32 = 32.0f / cmd->farDistance;
    e.farDistance = cmd->farDistance < 1e19f ? cmd->farDistance : 1e19f;
    return DDI_OK;
}

void IDxDrawSelectLights(u32 lightMask, u32 drawFlags, DxDrawLights* lights, const DxDeviceContext* context) {
    *lights = DxDrawLights{};
    if (drawFlags & 0x10000) {
        lights->ambient[0] = lights->ambient[1] = lights->ambient[2] = 1;
        return;
    }
    for (u32 bits = lightMask; bits;) {
        const u32 slot = 31 - u32(std::countl_zero(bits));
        bits &= ~(1u << slot);
        const DxLightEntry& light = context->lights[slot];
        ASSERTMSG(light.type == DX_LIGHT_DIRECTIONAL || light.type == DX_LIGHT_OMNI,
                  "(light.type == GR_LIGHT_DIRECTIONAL) || (light.type == GR_LIGHT_OMNI)");
        if (light.type == DX_LIGHT_DIRECTIONAL) {
            if (lights->directionalCount < DX_MAX_DRAW_LIGHTS)
                lights->directional[lights->directionalCount++] = i32(slot);
        } else if (lights->omniCount < DX_MAX_DRAW_LIGHTS) {
            lights->omni[lights->omniCount++] = i32(slot);
        }
        for (u32 i = 0; i < 3; ++i)
            lights->ambient[i] += light.ambient[i];
    }
}

namespace {

void SetIfUsed(DxDeviceContext* context, const u32 vsConstants[65], u32 index, const float value[4]) {
    if (vsConstants[index] != 0xFFFFFFFFu)
        IDxDrawSetVertexConstant(value, context, vsConstants[index]);
}

}  // namespace

void IDxDrawSetLightConstants(DxDeviceContext* context, const DxDrawLights& lights, const u32 vsConstants[65]) {
    SetIfUsed(context, vsConstants, 6, lights.ambient);
    const float zero[4] = {};
    for (u32 i = 0; i < lights.directionalCount; ++i) {
        ASSERTMSG(u32(lights.directional[i]) < DX_MAX_LIGHTS, "lightIndex < arrsize(context->lights)");
        const DxLightEntry& l = context->lights[lights.directional[i]];
        const float dir[4] = {l.position[0], l.position[1], l.position[2], 0};
        SetIfUsed(context, vsConstants, 15 + i, dir);
        SetIfUsed(context, vsConstants, 7 + i, l.diffuse);
    }
    if (!lights.directionalCount) {
        SetIfUsed(context, vsConstants, 15, zero);
        SetIfUsed(context, vsConstants, 7, zero);
    }
    for (u32 i = 0; i < lights.omniCount; ++i) {
        ASSERTMSG(u32(lights.omni[i]) < DX_MAX_LIGHTS, "lightIndex < arrsize(context->lights)");
        const DxLightEntry& l = context->lights[lights.omni[i]];
        // A light without a range (an infinite far distance) sends 0, which
        // the generated shaders read as "no fade": its colour times N.L.
        const float intensity = std::isinf(1.0f / l.invFar32) ? 0.0f : 1.0f / l.invFar32;
        const float pos[4] = {l.position[0], l.position[1], l.position[2], intensity};
        const float col[4] = {l.diffuse[0], l.diffuse[1], l.diffuse[2], l.farDistance};
        SetIfUsed(context, vsConstants, 31 + i, pos);
        SetIfUsed(context, vsConstants, 23 + i, col);
    }
}

void DxMatrixMultiply(float out[16], const float a[16], const float b[16]) {
    // Row i of the product is a[i][0] b[0] + a[i][1] b[1] + a[i][2] b[2] +
    // a[i][3] b[3] over b's rows, four columns at once: each element takes
    // the same products and sums in the same order as one at a time.
    typedef float Row __attribute__((vector_size(16)));
    Row rows[4], r[4];
    std::memcpy(rows, b, sizeof rows);
    for (u32 i = 0; i < 4; ++i)
        r[i] = a[i * 4] * rows[0] + a[i * 4 + 1] * rows[1] + a[i * 4 + 2] * rows[2] + a[i * 4 + 3] * rows[3];
    std::memcpy(out, r, sizeof r);
}

void DxMatrixTranspose(float out[16], const float m[16]) {
    float r[16];
    for (u32 i = 0; i < 4; ++i)
        for (u32 j = 0; j < 4; ++j)
            r[j * 4 + i] = m[i * 4 + j];
    std::memcpy(out, r, sizeof r);
}

void DxMatrixInverse(float out[16], const float m[16]) {
    float inv[16];
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
             m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
             m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
             m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
              m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
             m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
             m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
             m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
              m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
             m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
             m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
              m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
              m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
             m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
             m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
              m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
              m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
    const float det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    // Near-singular matrices give zeros; a mirroring one (negative
    // determinant, as a reflected view has) is inverted like any other.
    if (!(std::fabs(det) > 1e-8f)) {
        std::memset(out, 0, 16 * sizeof(float));
        return;
    }
    for (u32 i = 0; i < 16; ++i)
        out[i] = inv[i] / det;
}

void DxVectorTransform(float out[4], const float v[4], const float m[16]) {
    float r[4];
    for (u32 j = 0; j < 4; ++j)
        r[j] = v[0] * m[j] + v[1] * m[4 + j] + v[2] * m[8 + j] + v[3] * m[12 + j];
    std::memcpy(out, r, sizeof r);
}

void DxProjectionClipPlane(float out[16], const float plane[4], const float view[16], const float projection[16]) {
    float m[16], inv[16], clip[4];
    DxMatrixMultiply(m, view, projection);
    DxMatrixInverse(inv, m);
    DxMatrixTranspose(inv, inv);
    DxVectorTransform(clip, plane, inv);
    float fold[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    for (u32 r = 0; r < 4; ++r)
        fold[r * 4 + 2] = clip[r];
    DxMatrixMultiply(out, projection, fold);
}

// --- per-item constants -------------------------------------------------------

namespace {

constexpr u32 kUnused = 0xFFFFFFFFu;

const DxMaterialConstant* DrawList(const DdiCmdDraw* draw) {
    return reinterpret_cast<const DxMaterialConstant*>(draw->constants);
}

// A matrix already transposed (its columns as rows): as many registers as the word asks.
void SetTransposedConstant(DxDeviceContext* context, u32 registerWord, const float t[16]) {
    u32 count = registerWord >> 16;
    if (count > 4 || count == 0)
        count = 4;
    IDxDrawSetVertexConstants((registerWord & 0xFFFF) | (count << 16), t, context);
}

typedef float Row __attribute__((vector_size(16)));
typedef u32 RowBits __attribute__((vector_size(16)));

// (a b) transposed from a transposed and b as it is: element (i, j) of the
// product is a[i][k] b[k][j] summed over k = 0..3 in that order, as
// DxMatrixMultiply sums it, so the result is the same bit for bit; made
// column by column it needs no transposing on either side.
// b comes with each element four times over (bSplat[k] = b[k] in every
// lane): the same products as a column times b[k].
inline void MultiplyTransposed(Row outT[4], const Row aT[4], const float bSplat[16][4]) {
    auto b = [bSplat](u32 k) {
        Row r;
        std::memcpy(&r, bSplat[k], sizeof r);
        return r;
    };
#pragma GCC unroll 4
    for (u32 j = 0; j < 4; ++j)
        outT[j] = aT[0] * b(j) + aT[1] * b(4 + j) + aT[2] * b(8 + j) + aT[3] * b(12 + j);
}

// MultiplyTransposed with eight lanes: two columns of the product at once,
// each lane taking the same products and sums in the same order, so the
// result is the same bit for bit (two-operand SSE copies every splat row
// into a register before its product).
__attribute__((target("avx"), always_inline)) inline void MultiplyTransposedWide(Row outT[4], const Row aT[4],
                                                                                 const float bSplat[16][4]) {
    const __m256 a0 = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(&aT[0]));
    const __m256 a1 = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(&aT[1]));
    const __m256 a2 = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(&aT[2]));
    const __m256 a3 = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(&aT[3]));
    for (u32 j = 0; j < 4; j += 2) {
        __m256 sum = _mm256_mul_ps(a0, _mm256_loadu_ps(bSplat[j]));
        sum = _mm256_add_ps(sum, _mm256_mul_ps(a1, _mm256_loadu_ps(bSplat[4 + j])));
        sum = _mm256_add_ps(sum, _mm256_mul_ps(a2, _mm256_loadu_ps(bSplat[8 + j])));
        sum = _mm256_add_ps(sum, _mm256_mul_ps(a3, _mm256_loadu_ps(bSplat[12 + j])));
        _mm256_storeu_ps(reinterpret_cast<float*>(&outT[j]), sum);
    }
}

// The same product with its columns kept in two registers: columns 0 and 1
// of a in a01, 2 and 3 in a23, each broadcast to both halves as it is used
// (data moved, not changed), the result the same way.
__attribute__((target("avx"), always_inline)) inline void MultiplyColumnsWide(__m256* out01, __m256* out23,
                                                                              __m256 a01, __m256 a23,
                                                                              const float bSplat[16][4]) {
    const __m256 a0 = _mm256_permute2f128_ps(a01, a01, 0x00);
    const __m256 a1 = _mm256_permute2f128_ps(a01, a01, 0x11);
    const __m256 a2 = _mm256_permute2f128_ps(a23, a23, 0x00);
    const __m256 a3 = _mm256_permute2f128_ps(a23, a23, 0x11);
    __m256 sum = _mm256_mul_ps(a0, _mm256_loadu_ps(bSplat[0]));
    sum = _mm256_add_ps(sum, _mm256_mul_ps(a1, _mm256_loadu_ps(bSplat[4])));
    sum = _mm256_add_ps(sum, _mm256_mul_ps(a2, _mm256_loadu_ps(bSplat[8])));
    *out01 = _mm256_add_ps(sum, _mm256_mul_ps(a3, _mm256_loadu_ps(bSplat[12])));
    sum = _mm256_mul_ps(a0, _mm256_loadu_ps(bSplat[2]));
    sum = _mm256_add_ps(sum, _mm256_mul_ps(a1, _mm256_loadu_ps(bSplat[6])));
    sum = _mm256_add_ps(sum, _mm256_mul_ps(a2, _mm256_loadu_ps(bSplat[10])));
    *out23 = _mm256_add_ps(sum, _mm256_mul_ps(a3, _mm256_loadu_ps(bSplat[14])));
}

// World-view-projection alone (no world-view register wanted) into four
// registers of the cache, in eight lanes: made, compared with the cached
// registers bit for bit and, where they differ, stored there; whether they
// changed. World-view stays in registers between the two products.
// The world matrix's transpose is the three rows given (its first three
// columns) and (0, 0, 0, 1).
__attribute__((target("avx"))) bool WorldViewProjectionIntoWide(float (*cached)[4], const float rows[12],
                                                                const float viewSplat[16][4],
                                                                const float projectionSplat[16][4]) {
    __m256 wv01, wv23, wvp01, wvp23;
    const __m256 world23 =
        _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(rows + 8)), _mm_setr_ps(0, 0, 0, 1), 1);
    MultiplyColumnsWide(&wv01, &wv23, _mm256_loadu_ps(rows), world23, viewSplat);
    MultiplyColumnsWide(&wvp01, &wvp23, wv01, wv23, projectionSplat);
    const __m256 was01 = _mm256_loadu_ps(cached[0]), was23 = _mm256_loadu_ps(cached[2]);
    const __m256i differ =
        _mm256_castps_si256(_mm256_or_ps(_mm256_xor_ps(wvp01, was01), _mm256_xor_ps(wvp23, was23)));
    if (_mm256_testz_si256(differ, differ))
        return false;
    _mm256_storeu_ps(cached[0], wvp01);
    _mm256_storeu_ps(cached[2], wvp23);
    return true;
}

// World-view and, where wvpT is given, world-view-projection in eight lanes.
__attribute__((target("avx"))) void WorldProductsWide(Row wvT[4], Row wvpT[4], const Row worldT[4],
                                                      const float viewSplat[16][4],
                                                      const float projectionSplat[16][4]) {
    MultiplyTransposedWide(wvT, worldT, viewSplat);
    if (wvpT)
        MultiplyTransposedWide(wvpT, wvT, projectionSplat);
}

// World-view-projection alone, in eight lanes, into the four registers its
// word names: only a change reaches the device.
[[gnu::always_inline]] inline void SetWorldViewProjectionWide(DxDeviceContext* context, const float rows[12]) {
    const DxDrawState& d = context->draw;
    const u32 first = d.vsConstants[5] & 0xFFFF;
    float(*cached)[4] = &context->state.vsConst[first];
    if (WorldViewProjectionIntoWide(cached, rows, d.viewSplat, d.projectionSplat))
        DX_CHECK(context->device->SetVertexShaderConstantF(first, cached[0], 4));
}

// Whether the processor and system run the eight-lane form, and whether the
// products take it (tests take either; see IDxDrawUseWideProducts).
const bool s_hasWideProducts = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
}();
bool s_wideProducts = s_hasWideProducts;

void Splat(float out[16][4], const float m[16]) {
    for (u32 k = 0; k < 16; ++k)
        out[k][0] = out[k][1] = out[k][2] = out[k][3] = m[k];
}

// A transposed matrix into the registers the word names (as many as it asks,
// at most four): compared with the register cache bit for bit, and only a
// change reaches the device.
[[gnu::always_inline]] inline void SetRegisters(DxDeviceContext* context, u32 registerWord, const Row t[4]) {
    u32 count = registerWord >> 16;
    if (count > 4 || count == 0)
        count = 4;
    const u32 first = registerWord & 0xFFFF;
    if (first >= 64 || first + count > 64) {
        IDxDrawSetVertexConstants(first | (count << 16), reinterpret_cast<const float*>(t), context);
        return;
    }
    float(*cached)[4] = &context->state.vsConst[first];
    // Four rows (a whole matrix, the usual word) compared and copied without a loop.
    auto differs = [&](u32 i) {
        RowBits was, now;
        std::memcpy(&was, cached[i], 16);
        std::memcpy(&now, &t[i], 16);
        return was ^ now;
    };
    RowBits differ;
    if (count == 4) {
        differ = (differs(0) | differs(1)) | (differs(2) | differs(3));
    } else {
        differ = RowBits{0, 0, 0, 0};
        for (u32 i = 0; i < count; ++i)
            differ |= differs(i);
    }
    // Every byte of the difference zero: no change (a byte compare and its
    // mask take fewer steps than or-ing the four lanes).
    __m128i bytes;
    std::memcpy(&bytes, &differ, 16);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())) == 0xFFFF)
        return;
    if (count == 4)
        std::memcpy(cached, t, 64);
    else
        std::memcpy(cached, t, size_t(count) * 16);
    DX_CHECK(context->device->SetVertexShaderConstantF(first, cached[0], count));
}

void ColorOf(u32 argb, float out[4]) {
    out[0] = float((argb >> 16) & 0xFF) / 255.0f;
    out[1] = float((argb >> 8) & 0xFF) / 255.0f;
    out[2] = float(argb & 0xFF) / 255.0f;
    out[3] = float(argb >> 24) / 255.0f;
}

const u32 kTextureMatrixTokens[8] = {0x3674487d, 0x3f4721ae, 0x4819fadf, 0x50ecd410,
                                     0x59bfad41, 0x62928672, 0x6b655fa3, 0x743838d4};

}  // namespace

void IDxDrawSetColorConstants(DxDeviceContext* context, u32 shaderFlags, u32 color) {
    DxDrawState& d = context->draw;
    if (shaderFlags & 0x8000) {
        if (d.textureFactor != 0) {
            DX_CHECK(context->device->SetRenderState(D9RS_TEXTUREFACTOR, 0));
            d.textureFactor = 0;
        }
    } else if ((shaderFlags & 0x4000) && d.textureFactor != color) {
        DX_CHECK(context->device->SetRenderState(D9RS_TEXTUREFACTOR, color));
        d.textureFactor = color;
    }
    if (d.vsConstants[56] != kUnused) {
        float c[4];
        ColorOf(color, c);
        IDxDrawSetVertexConstant(c, context, d.vsConstants[56]);
    }
}

void IDxDrawSetHazeConstants(DxDeviceContext* context) {
    const u32* r = context->draw.vsConstants;
    SetIfUsed(context, r, 60, context->hazeColors[0]);
    SetIfUsed(context, r, 61, context->hazeColors[1]);
    const float fade[4] = {context->hazeFade, context->hazeFade, context->hazeFade, context->hazeFade};
    SetIfUsed(context, r, 62, fade);
    SetIfUsed(context, r, 63, context->hazeRanges);
}

void IDxDrawSetTransformConstants(DxDeviceContext* context, const DdiCmdDraw* draw, u32 software) {
    u32 groups = 0;
    const GrTransformMatrix* transforms = nullptr;
    if (!software)
        IDxUpcalls()->DdiModelGetSubmodelTransforms(draw->modelId, draw->submodel, &groups, &transforms);
    IDxDrawSetTransformConstants(context, draw, software, groups, transforms,
                                 software ? nullptr : DxTransformRows(transforms, 0),
                                 IDxDrawTableReads(context->draw.vsConstants) |
                                     IDxDrawTableTransformReads(context->draw.vsConstants));
}

u32 IDxDrawTableReads(const u32 vsConstants[65]) {
    auto any = [&](u32 first, u32 end) {
        u32 all = kUnused;
        for (u32 i = first; i < end; ++i)
            all &= vsConstants[i];
        return all != kUnused;
    };
    return (any(6, 39) ? u32(DX_READS_LIGHTS) : 0u) | (any(39, 55) ? u32(DX_READS_TEXTURE_MATRICES) : 0u) |
           (any(57, 60) ? u32(DX_READS_MISC) : 0u) | (any(60, 64) ? u32(DX_READS_HAZE) : 0u);
}

u32 IDxDrawTableTransformReads(const u32 vsConstants[65]) {
    auto used = [&](u32 i) { return vsConstants[i] != kUnused; };
    u32 reads = (used(0) || used(1) || used(2) ? u32(DX_READS_VIEW) : 0u) | (used(3) ? u32(DX_READS_WORLD) : 0u) |
                (used(4) ? u32(DX_READS_WORLD_VIEW) : 0u) | (used(5) ? u32(DX_READS_WORLD_VIEW_PROJECTION) : 0u) |
                (used(55) ? u32(DX_READS_EYE) : 0u) | (used(64) ? u32(DX_READS_BONES) : 0u);
    const u32 wvpCount = vsConstants[5] >> 16, wvpFirst = vsConstants[5] & 0xFFFF;
    if ((reads & (DX_READS_WORLD_VIEW | DX_READS_WORLD_VIEW_PROJECTION)) == DX_READS_WORLD_VIEW_PROJECTION &&
        (wvpCount == 4 || wvpCount == 0) && wvpFirst <= 60)
        reads |= DX_READS_WORLD_VIEW_PROJECTION_ALONE;
    return reads;
}

bool IDxDrawUseWideProducts(bool wide) {
    if (wide && !s_hasWideProducts)
        return false;
    s_wideProducts = wide;
    return true;
}

namespace {

// The matrices of a frustum the draw before did not use: fetched and
// derived once for the run of draws under it.
[[gnu::cold, gnu::noinline]] void ChangeFrustum(DxDeviceContext* context, const DdiCmdDraw* draw) {
    DxDrawState& d = context->draw;
    const DdiCallbackTable* up = IDxUpcalls();
    d.frustumId = i32(draw->frustumId);
    IDxDrawHoldFrustum(context, d.frustumId);
    float eye[3] = {}, depthScale = 1;
    up->DdiFrustumGetView(draw->frustumId, d.view, d.projection, eye, &depthScale);
    d.eye[0] = eye[0];
    d.eye[1] = eye[1];
    d.eye[2] = eye[2];
    d.eye[3] = depthScale;
    if (context->clipPlanes && (context->adapter.compatFlags & COMPAT_NO_CLIP_PLANES)) {
        // Without user clip planes one plane goes into the projection; the
        // first one stands for them when more were set.
        float folded[16];
        DxProjectionClipPlane(folded, context->clipPlaneArray.data(), d.view, d.projection);
        std::memcpy(d.projection, folded, sizeof folded);
    }
    DxMatrixMultiply(d.viewProjection, d.view, d.projection);
    DxMatrixTranspose(d.viewT, d.view);
    DxMatrixTranspose(d.projectionT, d.projection);
    DxMatrixTranspose(d.viewProjectionT, d.viewProjection);
    Splat(d.viewSplat, d.view);
    Splat(d.projectionSplat, d.projection);
    if (context->clipPlanes && !(context->adapter.compatFlags & COMPAT_NO_CLIP_PLANES) &&
        context->clipFrustumId != d.frustumId) {
        float inv[16];
        DxMatrixInverse(inv, d.viewProjection);
        DxMatrixTranspose(inv, inv);
        IDxDeviceSetClipFrustum(context, inv, d.frustumId);
    }
}

// Skinned draws: three rows per group, at the bones' first register
// (uncached).
[[gnu::cold, gnu::noinline]] void SetBoneConstants(DxDeviceContext* context, u32 groups,
                                                    const GrTransformMatrix* transforms) {
    static std::vector<float> rows;
    rows.resize(size_t(groups) * 12);
    for (u32 g = 0; g < groups; ++g)
        std::memcpy(&rows[g * 12], DxTransformRows(transforms, g), 48);
    IDxDrawSetVertexConstants((context->draw.vsConstants[64] & 0xFFFF) | ((3 * groups) << 16), rows.data(), context);
}

// Texture matrices: most shaders read none of their sixteen registers.
[[gnu::cold, gnu::noinline]] void SetTextureMatrixConstants(DxDeviceContext* context, const DdiCmdDraw* draw) {
    DxDrawState& d = context->draw;
    for (u32 pair = 0; pair < 8; ++pair) {
        const u32 index = 39 + 2 * pair;
        if (d.vsConstants[index] == kUnused)
            continue;
        // A table may bind the first row alone: a shader from data names its
        // rows by token, and the second row's token (the first's + 1) is no
        // name the table knows. Only the rows bound are written.
        float rows[2][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}};
        const u32 token = kTextureMatrixTokens[pair];
        const DxMaterialConstant* list = DrawList(draw);
        // A first row without its second keeps the identity's second row.
        if (const DxMaterialConstant* first = IDxShaderFindConstantEntry(token, draw->constantCount, list)) {
            std::memcpy(rows[0], first->value, 16);
            if (first + 1 < list + draw->constantCount && first[1].token == token + 1)
                std::memcpy(rows[1], first[1].value, 16);
        }
        IDxDrawSetVertexConstant(rows[0], context, d.vsConstants[index]);
        if (d.vsConstants[index + 1] != kUnused)
            IDxDrawSetVertexConstant(rows[1], context, d.vsConstants[index + 1]);
    }
}

}  // namespace

namespace {

[[gnu::noinline]] void SetTransforms(DxDeviceContext* context, const DdiCmdDraw* draw, u32 software, u32 groups,
                                     const GrTransformMatrix* transforms, const float rows[12], u32 reads) {
    DxDrawState& d = context->draw;
    if (i32(draw->frustumId) != d.frustumId) [[unlikely]]
        ChangeFrustum(context, draw);
    if (reads & DX_READS_VIEW) {
        if (d.vsConstants[1] != kUnused)
            SetTransposedConstant(context, d.vsConstants[1], d.viewT);
        if (d.vsConstants[0] != kUnused)
            SetTransposedConstant(context, d.vsConstants[0], d.projectionT);
        if (d.vsConstants[2] != kUnused)
            SetTransposedConstant(context, d.vsConstants[2], d.viewProjectionT);
    }

    // The world matrix's columns are the model's three rows and (0, 0, 0, 1):
    // its transpose, as the registers take it, needs no arithmetic.
    // Software-transformed vertices are in world space already: the identity.
    Row worldT[4];
    worldT[3] = Row{0, 0, 0, 1};
    if (!software) {
        ASSERTMSG(groups, "groupCount");
        std::memcpy(worldT, rows, 48);
        if (reads & DX_READS_BONES) [[unlikely]]
            SetBoneConstants(context, groups, transforms);
    } else [[unlikely]] {
        worldT[0] = Row{1, 0, 0, 0};
        worldT[1] = Row{0, 1, 0, 0};
        worldT[2] = Row{0, 0, 1, 0};
    }
    if (reads & DX_READS_EYE)
        IDxDrawSetVertexConstant(d.eye, context, d.vsConstants[55]);
    if (reads & DX_READS_WORLD)
        SetRegisters(context, d.vsConstants[3], worldT);
    // The usual shader's one matrix: world-view-projection in four registers
    // of the cache's range, made and compared there.
    if ((reads & DX_READS_WORLD_VIEW_PROJECTION_ALONE) && s_wideProducts) {
        SetWorldViewProjectionWide(context, reinterpret_cast<const float*>(worldT));
    } else if (reads & (DX_READS_WORLD_VIEW | DX_READS_WORLD_VIEW_PROJECTION)) {
        // World-view and world-view-projection by the same products and sums
        // as DxMatrixMultiply, made transposed as the registers take them.
        Row wvT[4], wvpT[4];
        const bool wvp = reads & DX_READS_WORLD_VIEW_PROJECTION;
        if (s_wideProducts) {
            WorldProductsWide(wvT, wvp ? wvpT : nullptr, worldT, d.viewSplat, d.projectionSplat);
        } else {
            MultiplyTransposed(wvT, worldT, d.viewSplat);
            if (wvp)
                MultiplyTransposed(wvpT, wvT, d.projectionSplat);
        }
        if (reads & DX_READS_WORLD_VIEW)
            SetRegisters(context, d.vsConstants[4], wvT);
        if (wvp)
            SetRegisters(context, d.vsConstants[5], wvpT);
    }
    if (reads & DX_READS_TEXTURE_MATRICES) [[unlikely]]
        SetTextureMatrixConstants(context, draw);
}

}  // namespace

void IDxDrawSetTransformConstants(DxDeviceContext* context, const DdiCmdDraw* draw, u32 software, u32 groups,
                                  const GrTransformMatrix* transforms, const float rows[12], u32 reads) {
    // The usual draw (a model under the frustum of the draw before, a shader
    // that reads world-view-projection alone): its one matrix straight from
    // the model's rows, out of the general way's set-up.
    constexpr u32 kTransformReads = DX_READS_TEXTURE_MATRICES | DX_READS_VIEW | DX_READS_WORLD | DX_READS_WORLD_VIEW |
                                    DX_READS_WORLD_VIEW_PROJECTION | DX_READS_EYE | DX_READS_BONES |
                                    DX_READS_WORLD_VIEW_PROJECTION_ALONE;
    DxDrawState& d = context->draw;
    if ((reads & kTransformReads) == (DX_READS_WORLD_VIEW_PROJECTION | DX_READS_WORLD_VIEW_PROJECTION_ALONE) &&
        !software && groups && s_wideProducts && i32(draw->frustumId) == d.frustumId) [[likely]] {
        SetWorldViewProjectionWide(context, rows);
        return;
    }
    SetTransforms(context, draw, software, groups, transforms, rows, reads);
}

void IDxDrawSetPixelConstants(DxDeviceContext* context, const DxConstBinding* bindings, u32 count,
                              const DxDrawLights& lights, const DdiCmdDraw* draw) {
    u32 deviceCount = 0;
    const GrMaterialConstant* deviceList = nullptr;
    for (u32 i = 0; i < count; ++i) {
        const u32 constant = bindings[i].constant, reg = bindings[i].registers & 0xFFFF;
        float value[4] = {};
        if (constant >= DX_CONST_COUNT) {
            if (!deviceList && IDxUpcalls()->DdiDeviceGetMaterialConstants)
                IDxUpcalls()->DdiDeviceGetMaterialConstants(context->deviceId, &deviceCount, &deviceList);
            IDxShaderFindMaterialConstant(constant, draw->constantCount, DrawList(draw), deviceCount,
                                          reinterpret_cast<const DxMaterialConstant*>(deviceList), value);
        } else if (constant == 6) {
            std::memcpy(value, lights.ambient, 16);
        } else if (constant == 7 || constant == 15) {
            if (lights.directionalCount) {
                const DxLightEntry& l = context->lights[lights.directional[0]];
                if (constant == 7)
                    std::memcpy(value, l.diffuse, 16);
                else
                    std::memcpy(value, l.position, 12);
            }
        } else if (constant == 56) {
            ColorOf(draw->color, value);
        } else if (constant == 60) {
            std::memcpy(value, context->hazeColors[0], 16);
        } else {
            continue;
        }
        // The pixel register cache holds 32 registers; a file shader may use
        // more, which go to the device directly.
        if (reg < 32)
            IDxDrawSetPixelConstant(reg, value, context);
        else
            DX_CHECK(context->device->SetPixelShaderConstantF(reg, value, 1));
    }
}

float IDxDrawTimeSeconds(u64 ticks100ns) { return float(double(ticks100ns % 288000000000ull) / 1e7); }

void IDxDrawSetMiscConstants(DxDeviceContext* context, const DdiCmdDraw* draw) {
    const u32* r = context->draw.vsConstants;
    if (r[57] != kUnused) {
        const float t = IDxDrawTimeSeconds(TimeGetFileTime());
        const float v[4] = {t, t, t, t};
        IDxDrawSetVertexConstant(v, context, r[57]);
    }
    if (r[58] != kUnused) {
        float v[4];
        IDxShaderFindMaterialConstant(IDxShaderFindConstantToken(58), draw->constantCount, DrawList(draw), 0, nullptr,
                                      v);
        IDxDrawSetVertexConstant(v, context, r[58]);
    }
    SetIfUsed(context, r, 59, context->globalVector);
}

// The matrices cached above belong to one frustum id. The graphics core hands
// a released id to the next frustum it builds, so the id is marked resident
// here: its release (command 32) then reaches IDxDrawForgetFrustum before a
// new frustum can draw under it.
void IDxDrawHoldFrustum(DxDeviceContext* context, i32 frustumId) {
    if (frustumId <= 0)
        return;
    if (const DdiCallbackTable* up = IDxUpcalls(); up && up->DdiIdMarkResident)
        up->DdiIdMarkResident(context->deviceId, DDI_ID_FRUSTUM, u32(frustumId));
}

void IDxDrawForgetFrustum(DxDeviceContext* context, i32 frustumId) {
    if (context->draw.frustumId == frustumId)
        context->draw.frustumId = -1;
    if (context->clipFrustumId == frustumId)
        context->clipFrustumId = -1;
}
