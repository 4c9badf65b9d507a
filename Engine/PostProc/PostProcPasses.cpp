/*
 * Turns each image operation into a few material constants and one draw. A pass uploads its
 * constants through Set, then Pass1, Pass2 or PostProcDrawPass3 resolves surface numbers to
 * texture handles, finds the material by name and draws with the pass's slot. The constants are
 * device-wide state shared by the passes, so they must be set before the draw that reads them, and
 * several passes reuse the same keys. Copies from surfaces that cannot be sampled bypass the draw
 * and use a device copy. The shadow routine renders and blurs a shadow map, then leaves behind the
 * constants that a later projection needs.
 */
#include "Engine/PostProc/PostProcPasses.h"

#include <cmath>

#include "Core/Basics/Error.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrPerf.h"
#include "Engine/Gr/GrShadow.h"
#include "Engine/Gr/Zmat/ZmatPostProc.h"
#include "Services/Math/Matrix.h"

namespace {

// Read twice by PostProcRenderShadows, as an argument of the depth render and as the far end of
// the depth remap, so both always agree within one call.
float s_shadowRange = 0.15f;
bool s_showShadowMap = false;

// The name is the lookup key, so a string passed by a pass must match the built-in material's
// name.
const ZmatBuiltIn* Material(const char* name) {
    const ZmatBuiltIn* m = ZmatPostProcFind(name);
    ASSERTMSG(m, "the pass's material is built in");
    return m;
}

void Set(u32 key, float x, float y, float z, float w) {
    const float v[4] = {x, y, z, w};
    GrDeviceSetMaterialConstant(nullptr, key, v);
}

void Set(u32 key, const float4& v) { Set(key, v.x, v.y, v.z, v.w); }

// A dimension of 0 counts as 1, which keeps the division finite; 640 by 480 gives 0.0015625 and
// about 0.00208. The z component is spare room for one value of the pass: the depth unprojection
// puts 1 / zFar there.
void SetTexel(u32 surface, float z = 0) {
    const PostProcDims d = PostProcGetDims(surface);
    Set(POST_KEY_TEXEL, 1.0f / float(d.width ? d.width : 1), 1.0f / float(d.height ? d.height : 1), z, 0);
}

HGrTexture S(u32 surface) { return PostProcGetSurface(surface); }

void Pass1(u32 source, u32 dest, const char* material, u32 slot) {
    PostProcDrawPass1(S(dest), Material(material), slot, S(source));
}

void Pass2(u32 a, u32 b, u32 dest, const char* material, u32 slot, bool grid = false) {
    PostProcDrawPass2(S(dest), Material(material), slot, S(a), S(b), grid);
}

// The texel size comes from the source, since that is the image being stepped through. The gain is
// sent as 1 + amplify, so an amplify of 0 sends 1 and 0.5 sends 1.5.
void Blur(u32 source, u32 dest, float radius, float amplify, const char* material, u32 slot) {
    const PostProcDims d = PostProcGetDims(source);
    Set(POST_KEY_BLUR, 1.0f / float(d.width ? d.width : 1), 1.0f / float(d.height ? d.height : 1), radius,
        1 + amplify);
    Pass1(source, dest, material, slot);
}

// Uploads the constants shared by the tinting combines. The colour goes up with its complement,
// for example (1, 0.5, 0) with (0, 0.5, 1), and the tint strength rides in w of both.
void Tint(const float4& value, float tint, float saturation, const float3& color) {
    Set(POST_KEY_COMBINE_VALUE, value);
    const float s = PostProcSaturation(saturation);
    Set(POST_KEY_SATURATION, s, s, s, s);
    Set(POST_KEY_TINT_COLOR, color.x, color.y, color.z, tint);
    Set(POST_KEY_INV_TINT_COLOR, 1 - color.x, 1 - color.y, 1 - color.z, tint);
}

bool Unsampled(u32 surface) { return surface == POST_SURFACE_BACK_BUFFER || surface == POST_SURFACE_RENDER_BUFFER; }

}  // namespace

// Squeezes the input range slightly: 0 becomes 0.008 and 1 becomes 0.988. Values outside 0 to 1
// are not clamped.
float PostProcSaturation(float saturation) { return saturation * 0.98f + 0.008f; }

// ---------------------------------------------------------------------------
// One texture

void PostProcAdd(u32 source, u32 dest, const float4& amount) {
    Set(POST_KEY_AMOUNT, amount);
    Pass1(source, dest, "add", POST_SLOT_BLEND);
}

void PostProcAddSmooth(u32 source, u32 dest, const float4& amount) {
    Set(POST_KEY_AMOUNT, amount);
    Pass1(source, dest, "add smooth", POST_SLOT_BLEND);
}

void PostProcMod(u32 source, u32 dest, float amount) {
    Set(POST_KEY_AMOUNT, amount, amount, amount, amount);
    Pass1(source, dest, "modulate", POST_SLOT_BLEND);
}

void PostProcMod2x(u32 source, u32 dest, float amount) {
    Set(POST_KEY_AMOUNT, amount, amount, amount, amount);
    Pass1(source, dest, "modulate 2x", POST_SLOT_BLEND);
}

void PostProcBlendScaled(u32 source, u32 dest, float alpha, float scale) {
    Set(POST_KEY_BLEND, (scale - 1) / 2, 2 - scale, 0, alpha);
    Pass1(source, dest, "blend scaled", POST_SLOT_BLEND_SCALED);
}

void PostProcBlurHorizontal(u32 source, u32 dest, float radius, float amplify) {
    Blur(source, dest, radius, amplify, "horizontal blur", POST_SLOT_BLUR_H);
}

void PostProcBlurVertical(u32 source, u32 dest, float radius, float amplify) {
    Blur(source, dest, radius, amplify, "vertical blur", POST_SLOT_BLUR_V);
}

void PostProcContrast(u32 source, u32 dest, float amount) {
    ASSERTMSG(source != POST_SURFACE_BACK_BUFFER, "source != POST_SURFACE_BACK_BUFFER");
    SetTexel(source);
    Set(POST_KEY_AMOUNT, amount, amount, amount, amount);
    Pass1(source, dest, "contrast", POST_SLOT_CONTRAST);
}

// The rectangle arrives as two corners and is sent as corner and extent: (0.25, 0.25, 0.75, 1)
// becomes (0.25, 0.25, 0.5, 0.75).
void PostProcDebug(u32 source, u32 dest, const float4& rect) {
    SetTexel(source);
    Set(POST_KEY_DEBUG_RECT, rect.x, rect.y, rect.z - rect.x, rect.w - rect.y);
    Pass1(source, dest, "debug view", POST_SLOT_DEBUG);
}

void PostProcDownSample(u32 source, u32 dest, const float4& threshold) {
    SetTexel(source);
    Set(POST_KEY_THRESHOLD, threshold);
    Pass1(source, dest, "16-tap downsample", POST_SLOT_DOWNSAMPLE);
}

// Shares its slot with the intensity downsample; only the material name tells the two apart.
void PostProcDownSampleHdr(u32 source, u32 dest, const float4& threshold) {
    SetTexel(source);
    Set(POST_KEY_THRESHOLD, threshold);
    Pass1(source, dest, "16-tap downsample with HDR glare extraction", POST_SLOT_DOWNSAMPLE_EXTRACT);
}

void PostProcDownSampleIntensity(u32 source, u32 dest, const float4& threshold) {
    SetTexel(source);
    Set(POST_KEY_THRESHOLD, threshold);
    Pass1(source, dest, "16-tap downsample of intensity", POST_SLOT_DOWNSAMPLE_EXTRACT);
}

// The matrix is copied and transposed, so each uploaded row is a column of clipToView. zFar must
// not be 0, as its reciprocal is sent.
void PostProcDepthUnproject(u32 source, u32 dest, const float4x4& clipToView, float zFar) {
    float4x4 m = clipToView;
    MathMatrix4x4Transpose(&m);
    for (u32 row = 0; row < 4; ++row)
        Set(POST_KEY_UNPROJECT[row], m[row][0], m[row][1], m[row][2], m[row][3]);
    SetTexel(source, 1.0f / zFar);
    Pass1(source, dest, PostProcGetCapability() ? "depth unproject, packed depth" : "depth unproject",
          POST_SLOT_DEPTH_UNPROJECT);
}

// A surface that can be sampled may be copied at any size, with or without filtering. A full-size
// back buffer to a half-size surface is refused, because a device copy does not resize here.
bool PostProcCopyIsAllowed(u32 source, u32 dest, bool bilerp) {
    return !Unsampled(source) || (!bilerp && PostProcGetDims(source) == PostProcGetDims(dest));
}

void PostProcCopy(u32 source, u32 dest, bool bilerp) {
    if (Unsampled(source)) {
        ASSERTMSG(!bilerp, "!bilerp");
        ASSERTMSG(PostProcGetDims(source) == PostProcGetDims(dest),
                  "s_renderTargets.GetDims(source) == s_renderTargets.GetDims(dest)");
        const HGrTexture from = S(source), to = S(dest);
        // Two surface numbers can resolve to the same handle, in which case there is nothing to
        // copy and the flush is skipped as well.
        if (from != to) {
            // The device copy works outside a sub-frame.
            GrDeviceFlush(nullptr);
            GrDeviceCopyTexture(nullptr, from, to);
        }
        return;
    }
    SetTexel(source);
    Pass1(source, dest, bilerp ? "copy, bilinear" : "copy, point sampled", POST_SLOT_COPY);
}

// ---------------------------------------------------------------------------
// Two textures

void PostProcCombineAddMod2(u32 a, u32 b, u32 dest, const float4& value) {
    Set(POST_KEY_COMBINE_VALUE, value);
    Pass2(a, b, dest, "combine add mod2", POST_SLOT_COMBINE);
}

void PostProcCombineAddMod2Smooth(u32 a, u32 b, u32 dest, const float4& value) {
    Set(POST_KEY_COMBINE_VALUE, value);
    Pass2(a, b, dest, "combine add mod2, smooth", POST_SLOT_COMBINE);
}

void PostProcCombineAddSmooth(u32 a, u32 b, u32 dest, const float4& value, float saturation) {
    Set(POST_KEY_COMBINE_VALUE, value);
    const float s = PostProcSaturation(saturation);
    Set(POST_KEY_SATURATION, s, s, s, s);
    Pass2(a, b, dest, "combine add smooth, saturated", POST_SLOT_COMBINE);
}

void PostProcCombineAddMod2Tint(u32 a, u32 b, u32 dest, const float4& value, float tint, float saturation,
                                const float3& color) {
    Tint(value, tint, saturation, color);
    Pass2(a, b, dest, "combine add mod2 tint", POST_SLOT_COMBINE);
}

void PostProcCombineGlowGrid(u32 a, u32 b, u32 dest, const float4& value, float tint, float saturation,
                             const float3& color, float glowAmount, float glowScale, const float2& offset) {
    Tint(value, tint, saturation, color);
    Set(POST_KEY_GRID_GLOW, glowAmount, glowScale, offset.x, offset.y);
    Pass2(a, b, dest, "combine glow on the grid", POST_SLOT_GLOW_GRID, true);
}

void PostProcCombineHdr(u32 a, u32 b, u32 dest, const float4& glow, const float4& offset) {
    Set(POST_KEY_COMBINE_VALUE, glow);
    Set(POST_KEY_OFFSET, offset);
    Pass2(a, b, dest, "HDR combine", POST_SLOT_HDR_COMBINE);
}

// The shadow row and depth constants are not set here; PostProcRenderShadows uploads them, so it
// has to run first. The texel size is that of the depth surface, not of the shadow map.
void PostProcVsmProject(u32 depth, u32 shadowMap, u32 dest) {
    SetTexel(depth);
    Pass2(depth, shadowMap, dest, "variance shadow map projection", POST_SLOT_VSM);
}

// ---------------------------------------------------------------------------
// Three textures

void PostProcDepthOfField(u32 source, u32 blurred, u32 depth, u32 dest, float focalDepth, float focalRange,
                          float zNear, float zFar) {
    SetTexel(source);
    // The last value is the depth scale of a perspective projection: zNear 1 and zFar 101 give
    // 1.01. The two planes must differ, or the division is by zero.
    Set(POST_KEY_FOCUS, focalDepth, focalRange, zNear, zFar / (zFar - zNear));
    PostProcDrawPass3(S(dest), Material(PostProcGetCapability() ? "depth of field, packed depth" : "depth of field"),
                      POST_SLOT_DEPTH_OF_FIELD, S(depth), S(source), S(blurred), false);
}

// The ramp is a texture handle, not a surface number like the other inputs. The depth is bound
// first and the source second, the reverse of the parameter order.
void PostProcDepthTint(u32 source, u32 depth, u32 dest, HGrTexture ramp, float amount) {
    ASSERTMSG(source != POST_SURFACE_BACK_BUFFER, "source != POST_SURFACE_BACK_BUFFER");
    ASSERTMSG(ramp, "ramp");
    SetTexel(source);
    Set(POST_KEY_AMOUNT, amount, amount, amount, amount);
    PostProcDrawPass3(S(dest), Material("depth tint"), POST_SLOT_BLEND, S(depth), S(source), ramp, false);
}

// ---------------------------------------------------------------------------
// Shadows

void PostProcRenderShadows(HGrCamera camera, HGrCamera shadowCamera, const float3& lightDir) {
    static const char* const kTask = "render shadows";
    const u32 black = 0xFF000000u;
    // When the task does not begin, the whole update is skipped, so shadow map 0 and the
    // projection constants keep their earlier contents.
    if (!GrPerfTaskBegin(kTask, &black))
        return;
    // The render binds its own targets and ends on the back buffer.
    PostProcEnd();
    GrDeviceFlush(nullptr);
    float4x4 inverseProjection, cameraToLight, lightViewProjection;
    float d = 1;
    GrDeviceRenderDepthAndShadows(nullptr, camera, lightDir, nullptr, s_shadowRange, shadowCamera,
                                  S(POST_SURFACE_SHADOW_MAP_0), &inverseProjection, &cameraToLight,
                                  &lightViewProjection, &d);
    // A pass cannot read the surface it draws into, so the blur goes through map 1 and the
    // vertical half brings the result back to map 0.
    PostProcBlurHorizontal(POST_SURFACE_SHADOW_MAP_0, POST_SURFACE_SHADOW_MAP_1, 1, 0);
    PostProcBlurVertical(POST_SURFACE_SHADOW_MAP_1, POST_SURFACE_SHADOW_MAP_0, 1, 0);
    float4x4 r = lightViewProjection;
    MathMatrix4x4Transpose(&r);
    // Rows 0 and 1 fold the step from clip space to texture space into the matrix: x from -1..1
    // becomes 0..1, and y is flipped, so 1 becomes 0 and -1 becomes 1. Adding 0.5 to the constant
    // term alone relies on a w of 1, and no row for w is sent.
    Set(POST_KEY_SHADOW_ROW[0], 0.5f * r[0][0], 0.5f * r[0][1], 0.5f * r[0][2], 0.5f * r[0][3] + 0.5f);
    Set(POST_KEY_SHADOW_ROW[1], -0.5f * r[1][0], -0.5f * r[1][1], -0.5f * r[1][2], -0.5f * r[1][3] + 0.5f);
    Set(POST_KEY_SHADOW_ROW[2], r[2][0], r[2][1], r[2][2], r[2][3]);
    // Depth is remapped over the last 0.01 before the range. With a range of 0.15, near is 0.14
    // and the constants are about 100 * d and -14, so a scaled depth of 0.14 maps to 0 and 0.15 to
    // 1.
    const float near = s_shadowRange - 0.01f;
    const float span = s_shadowRange - near;
    Set(POST_KEY_SHADOW_DEPTH, d / span, -near / span, 0, 0);
    GrPerfTaskEnd(kTask);
}

// Only stores the values; a new range reaches the constants at the next PostProcRenderShadows.
void PostProcSetShadowRange(float range, bool showShadowMap) {
    s_shadowRange = range;
    s_showShadowMap = showShadowMap;
}

float PostProcGetShadowRange() { return s_shadowRange; }
bool PostProcGetShowShadowMap() { return s_showShadowMap; }
