/*
 * Decides for each frame which full-screen effects run and how strongly. Setters store base values
 * and spring targets; PostProcManagerUpdate steps the springs, mixes them over the bases by the
 * fade weight and flags the effects that are strong enough. PostProcManagerBeginFrame then picks
 * and clears the target for the scene, and PostProcManagerRun takes the picture through the passes
 * to the back buffer. PostProcManagerInit comes first, since it sets the mask limiting what can be
 * enabled. Each begun frame has to end in PostProcManagerRun, which binds the back buffer again as
 * PostProcBegin expects.
 */
#include "Engine/PostProc/PostProcManager.h"

#include <cmath>
#include <limits>

#include "Core/Basics/Error.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/PostProc/PostProc.h"
#include "Engine/PostProc/PostProcPasses.h"

namespace {

// An effect at or below this level is treated as off; it is about half a step of an 8-bit channel.
constexpr float ACTIVE_LEVEL = 1.0f / 512;
constexpr u32 INIT_BLOOM = 1, INIT_GLOW = 2, INIT_FEEDBACK = 4, INIT_TINT = 8;
// Bits 3 to 6, 9, 11 and 12: the render buffer, both quarter targets, the extra screen target,
// screen A and the two shadow maps.
constexpr u32 MANAGER_SURFACES = 0x1A78;
constexpr u32 CAPS_NEEDED = 0x100000 | 0x2000;
constexpr u32 MEMORY_NEEDED = 0x2000000;

// The member s holds the values in force for the frame; the base fields hold what the setters
// asked for, and TakeBases copies them over before the springs are mixed in. glowScale and
// glowOffset are never mixed and are read directly by PostProcManagerRun.
struct Manager {
    PostProcManagerState s{};
    bool initialised = false;
    // Base values.
    float4 bloomBase{0, 0, 0, 0};
    float glowBase = 0, glowScale = 0;
    float2 glowOffset{0, 0};
    float feedbackBase[2] = {0, 1};
    float tintBase[2] = {0, 1};  // tint, saturation
    float3 tintColorBase{1, 1, 1};

    Manager() { Defaults(); }
    void Defaults() {
        s = PostProcManagerState{};
        // One past the last surface: no frame has begun, and PostProcManagerRun then reads it as
        // the back buffer.
        s.currentTarget = POST_SURFACES;
        s.bloomAddSmooth = true;
        s.intensityDownsample = true;
        s.feedbackScale = 1;
        s.saturation = 1;
        s.tintColor = {1, 1, 1};
        bloomBase = {0, 0, 0, 0};
        glowBase = glowScale = 0;
        glowOffset = {0, 0};
        feedbackBase[0] = 0, feedbackBase[1] = 1;
        tintBase[0] = 0, tintBase[1] = 1;
        tintColorBase = {1, 1, 1};
        initialised = false;
    }
};

Manager s_manager;

float3 Unpack(u32 color) {
    return {float((color >> 16) & 0xFF) / 255.0f, float((color >> 8) & 0xFF) / 255.0f, float(color & 0xFF) / 255.0f};
}

// A weight of 0 gives the base and 1 the spring's value; a base of 0.2 and a value of 1 at a
// weight of 0.5 give 0.6.
float Blend(float base, float current, float f) { return base + (current - base) * f; }

void TakeBases() {
    PostProcManagerState& s = s_manager.s;
    s.bloom = s_manager.bloomBase;
    s.glow = s_manager.glowBase;
    s.feedbackAlpha = s_manager.feedbackBase[0];
    s.feedbackScale = s_manager.feedbackBase[1];
    s.tint = s_manager.tintBase[0];
    s.saturation = s_manager.tintBase[1];
    s.tintColor = s_manager.tintColorBase;
}

bool DebugView() {
    const u32 mode = GrDeviceGetDebugMode(nullptr);
    return mode != 0 && mode != 1;
}

}  // namespace

// Moves current towards target as a critically damped spring, with velocity carried between calls.
// With time 1, dt 0.5, current 0, target 1 and no velocity, x is 1 and e is 0.375, so current
// becomes 0.25 and velocity 0.75.
void PostProcSpringStep(float time, float dt, float* current, float target, float* velocity) {
    if (!(time > 0)) {
        *current = target;
        *velocity = 0;
        return;
    }
    const float w = 2.0f / time;
    const float x = w * dt;
    if (!(x <= 1000.0f)) {
        // A step of a thousand spring times (or one that is not a number)
        // arrives: the sums below would overflow to inf x 0.
        *current = target;
        *velocity = 0;
        return;
    }
    // Approximates exp(-x) by the reciprocal of its series up to the cubic term. For x of 0 or
    // more the result stays between 0 and 1, so long steps decay instead of growing.
    const float e = 1.0f / (1.0f + x + x * x / 2 + x * x * x / 6);
    const float d = *current - target;
    const float m = (*velocity + w * d) * dt;
    *current = target + (d + m) * e;
    *velocity = (*velocity - w * m) * e;
}

void PostProcManagerInit() {
    const u32 caps = GrDeviceGetMetric(nullptr, GR_METRIC_CAPABILITIES);
    const u32 memory = GrDeviceGetMetric(nullptr, GR_METRIC_VIDEO_MEMORY);
    // All the needed capability bits have to be present, not just one; otherwise both masks are 0
    // and PostProcManagerEnable cannot turn anything on.
    const bool allowed = (caps & CAPS_NEEDED) == CAPS_NEEDED && memory >= MEMORY_NEEDED;
    s_manager.s.allowedMask = s_manager.s.enabledMask = allowed ? ~0u : 0;
    if (allowed)
        PostProcCreate(MANAGER_SURFACES);
    // Set even when the effects are not allowed: it tells that this function ran, not that
    // anything can be drawn.
    s_manager.initialised = true;
}

void PostProcManagerShutdown() {
    PostProcDestroy();
    s_manager.Defaults();
}

bool PostProcManagerIsInitialised() { return s_manager.initialised; }

void PostProcManagerEnable(u32 bits) {
    s_manager.s.enabledMask = (s_manager.s.enabledMask | bits) & s_manager.s.allowedMask;
}

void PostProcManagerDisable(u32 bits) {
    s_manager.s.enabledMask &= ~bits;
    if (bits & POST_EFFECT_SHADOW_MAP) {
        const float off[4] = {std::numeric_limits<float>::infinity(), 0, 0, 0};
        GrDeviceSetMaterialConstant(nullptr, POST_KEY_SHADOW_DEPTH, off);
    }
}

// True when any one of the given bits is enabled, not only when all are.
bool PostProcManagerIsEnabled(u32 bits) { return (s_manager.s.enabledMask & bits) != 0; }

void PostProcManagerSetBloom(const float4& color, float amplify, const float4& threshold, bool addSmooth,
                             bool intensity) {
    // The colour becomes a base and takes effect at the next PostProcManagerUpdate; the other
    // values go straight into the state that PostProcManagerRun reads.
    s_manager.bloomBase = color;
    s_manager.s.amplify = amplify;
    s_manager.s.threshold = threshold;
    s_manager.s.bloomAddSmooth = addSmooth;
    s_manager.s.intensityDownsample = intensity;
}

void PostProcManagerSetGlow(float amount, float scale, const float2& offset) {
    s_manager.glowBase = amount;
    s_manager.glowScale = scale;
    s_manager.glowOffset = offset;
}

void PostProcManagerSetHdr(bool on) { s_manager.s.hdrMode = on; }

void PostProcManagerSetFeedback(float alpha, float scale) {
    s_manager.feedbackBase[0] = alpha;
    s_manager.feedbackBase[1] = scale;
}

void PostProcManagerSetTint(float tint, u32 color, float saturation) {
    s_manager.tintBase[0] = tint;
    s_manager.tintBase[1] = saturation;
    s_manager.tintColorBase = Unpack(color);
}

// Raises the weight with which the springs replace the bases. A time of 0 jumps there and drops
// the velocity, so that no earlier motion carries on.
void PostProcManagerFadeIn(float time) {
    TPostSpring<1>& fade = s_manager.s.fade;
    fade.target[0] = 1;
    fade.time = time;
    if (time == 0)
        fade.current[0] = 1, fade.velocity[0] = 0;
}

// Once the weight has fallen to the active level, PostProcManagerUpdate clears initBits, and the
// next target setters choose their starting values afresh.
void PostProcManagerFadeOut(float time) {
    TPostSpring<1>& fade = s_manager.s.fade;
    fade.target[0] = 0;
    fade.time = time;
    if (time == 0)
        fade.current[0] = 0, fade.velocity[0] = 0;
}

// The first call after a full fade-out starts the spring from the base colour; later calls only
// move the target, so the spring goes on from where it is.
void PostProcManagerSetBloomTarget(float value) {
    PostProcManagerState& s = s_manager.s;
    const float base[4] = {s_manager.bloomBase.x, s_manager.bloomBase.y, s_manager.bloomBase.z, s_manager.bloomBase.w};
    for (u32 i = 0; i < 4; ++i) {
        s.bloomSpring.target[i] = value;
        if (!(s.initBits & INIT_BLOOM))
            s.bloomSpring.current[i] = base[i];
    }
    s.initBits |= INIT_BLOOM;
}

void PostProcManagerSetGlowTarget(float amount) {
    PostProcManagerState& s = s_manager.s;
    s.glowSpring.target[0] = amount;
    if (!(s.initBits & INIT_GLOW))
        s.glowSpring.current[0] = 0;
    s.initBits |= INIT_GLOW;
}

// On first use the spring starts at its target, so the fade weight alone brings the effect in; the
// spring only works when a later call moves the target.
void PostProcManagerSetFeedbackTarget(float alpha, float scale) {
    PostProcManagerState& s = s_manager.s;
    s.feedbackSpring.target[0] = alpha;
    s.feedbackSpring.target[1] = scale;
    if (!(s.initBits & INIT_FEEDBACK))
        s.feedbackSpring.current[0] = alpha, s.feedbackSpring.current[1] = scale;
    s.initBits |= INIT_FEEDBACK;
}

void PostProcManagerSetTintTarget(float tint, u32 color, float saturation) {
    PostProcManagerState& s = s_manager.s;
    const float3 c = Unpack(color);
    const float t[2] = {tint, saturation}, ct[3] = {c.x, c.y, c.z};
    for (u32 i = 0; i < 2; ++i) {
        s.tintSpring.target[i] = t[i];
        if (!(s.initBits & INIT_TINT))
            s.tintSpring.current[i] = t[i];
    }
    for (u32 i = 0; i < 3; ++i) {
        s.tintColorSpring.target[i] = ct[i];
        if (!(s.initBits & INIT_TINT))
            s.tintColorSpring.current[i] = ct[i];
    }
    s.initBits |= INIT_TINT;
}

void PostProcManagerUpdate(float seconds) {
    PostProcManagerState& s = s_manager.s;
    s.activeFlags = 0;
    s.fade.Step(seconds);
    // Both tests are needed: at the start of a fade-in the weight is still near 0, but its target
    // of 1 keeps the springs alive.
    if (s.fade.current[0] <= ACTIVE_LEVEL && s.fade.target[0] <= 0) {
        TakeBases();
        s.initBits = 0;
    } else {
        s.fade.Step(seconds);
        const float f = s.fade.current[0];
        TakeBases();
        if (s.initBits & INIT_BLOOM) {
            s.bloomSpring.Step(seconds);
            const float4& b = s_manager.bloomBase;
            s.bloom = {Blend(b.x, s.bloomSpring.current[0], f), Blend(b.y, s.bloomSpring.current[1], f),
                       Blend(b.z, s.bloomSpring.current[2], f), Blend(b.w, s.bloomSpring.current[3], f)};
        }
        if (s.initBits & INIT_GLOW) {
            s.glowSpring.Step(seconds);
            s.glow = Blend(s_manager.glowBase, s.glowSpring.current[0], f);
        }
        if (s.initBits & INIT_FEEDBACK) {
            s.feedbackSpring.Step(seconds);
            s.feedbackAlpha = Blend(s_manager.feedbackBase[0], s.feedbackSpring.current[0], f);
            s.feedbackScale = Blend(s_manager.feedbackBase[1], s.feedbackSpring.current[1], f);
        }
        if (s.initBits & INIT_TINT) {
            s.tintSpring.Step(seconds);
            s.tintColorSpring.Step(seconds);
            s.tint = Blend(s_manager.tintBase[0], s.tintSpring.current[0], f);
            s.saturation = Blend(s_manager.tintBase[1], s.tintSpring.current[1], f);
            const float3& c = s_manager.tintColorBase;
            s.tintColor = {Blend(c.x, s.tintColorSpring.current[0], f), Blend(c.y, s.tintColorSpring.current[1], f),
                           Blend(c.z, s.tintColorSpring.current[2], f)};
        }
    }
    if (s.bloom.x > ACTIVE_LEVEL || s.bloom.y > ACTIVE_LEVEL || s.bloom.z > ACTIVE_LEVEL)
        s.activeFlags |= POST_EFFECT_BLOOM;
    if (s.feedbackAlpha > ACTIVE_LEVEL)
        s.activeFlags |= POST_EFFECT_FEEDBACK;
    // A saturation below 0.98 needs the tint pass even with no tint: a tint of 0 and a saturation
    // of 0.5 set this flag, and outside HDR and glow PostProcManagerRun then picks the variant
    // without a tint.
    if (s.tint > ACTIVE_LEVEL || s.saturation < 0.98f)
        s.activeFlags |= POST_EFFECT_TINT;
    if (s.enabledMask & POST_EFFECT_SHADOW_MAP)
        s.activeFlags |= POST_EFFECT_SHADOW_MAP;
    if (s.glow > 0)
        s.activeFlags |= POST_EFFECT_GLOW;
}

// ---------------------------------------------------------------------------
// The frame

void PostProcManagerBeginFrame(u32 color, bool clearColor) {
    PostProcManagerState& s = s_manager.s;
    u32 live = s.enabledMask & s.activeFlags;
    const bool debug = DebugView();
    if (debug)
        live = 0;
    float aspect = 0;
    const float scale = PostProcGetRenderScale(&aspect);
    // A frame drawn at an aspect of its own needs the render buffer sized
    // for it, so the surfaces are checked for it too.
    if (!debug && (live || scale != 1 || aspect != 0) && !PostProcBegin())
        live = 0;
    s.currentTarget = !debug && (live || scale != 1 || aspect != 0) ? POST_SURFACE_RENDER_BUFFER
                                                                     : POST_SURFACE_BACK_BUFFER;
    PostProcClear(s.currentTarget, clearColor ? GR_CLEAR_COLOR | GR_CLEAR_DEPTH : GR_CLEAR_DEPTH, color);
}

void PostProcManagerRun() {
    PostProcManagerState& s = s_manager.s;
    if (DebugView()) {
        PostProcEnd();
        return;
    }
    const u32 live = s.enabledMask & s.activeFlags;
    float aspect = 0;
    const float scale = PostProcGetRenderScale(&aspect);
    const u32 current = s.currentTarget < POST_SURFACES ? s.currentTarget : POST_SURFACE_BACK_BUFFER;
    if (current != POST_SURFACE_RT_SCREEN_A) {
        // Feedback has to come before the copy, which overwrites the picture an earlier frame left
        // in screen A.
        if (live & POST_EFFECT_FEEDBACK)
            PostProcBlendScaled(POST_SURFACE_RT_SCREEN_A, POST_SURFACE_RENDER_BUFFER, s.feedbackAlpha,
                                s.feedbackScale);
        if (PostProcCopyIsAllowed(current, POST_SURFACE_RT_SCREEN_A, false))
            PostProcCopy(current, POST_SURFACE_RT_SCREEN_A, false);
    }
    // The tint passes require smooth bloom, which the assertion further down checks. The change
    // stays in the state until PostProcManagerSetBloom sets it again.
    if ((live & POST_EFFECT_TINT) && !s.bloomAddSmooth)
        s.bloomAddSmooth = true;
    const u32 A = POST_SURFACE_RT_SCREEN_A, Q = POST_SURFACE_RT_QUARTER_A, QB = POST_SURFACE_RT_QUARTER_B;
    if (live & (POST_EFFECT_BLOOM | POST_EFFECT_TINT)) {
        if (s.hdrMode)
            PostProcDownSampleHdr(A, Q, s.threshold);
        else if (s.intensityDownsample)
            PostProcDownSampleIntensity(A, Q, s.threshold);
        else
            PostProcDownSample(A, Q, s.threshold);
        // Each pair goes out to quarter B and comes back, so the result is in quarter A, where the
        // combine passes read it. The second pair doubles the scale argument.
        PostProcBlurHorizontal(Q, QB, scale, s.amplify);
        PostProcBlurVertical(QB, Q, scale, s.amplify);
        PostProcBlurHorizontal(Q, QB, 2 * scale, s.amplify);
        PostProcBlurVertical(QB, Q, 2 * scale, s.amplify);
        const float3 tintColor = s.tintColor;
        // The first match wins: HDR before glow, glow before tint, tint before plain bloom. Glow
        // is drawn only inside this branch, so it needs live bloom or tint as well.
        if (s.hdrMode) {
            PostProcCombineHdr(A, Q, POST_SURFACE_BACK_BUFFER, s.bloom, float4{tintColor.x, tintColor.y, tintColor.z, 0});
        } else if (live & POST_EFFECT_GLOW) {
            PostProcCombineGlowGrid(A, Q, POST_SURFACE_BACK_BUFFER, s.bloom, s.tint, s.saturation, tintColor, s.glow,
                                    s_manager.glowScale, s_manager.glowOffset);
        } else if (live & POST_EFFECT_TINT) {
            ASSERTMSG(s.bloomAddSmooth, "s_bloomAddSmooth");
            if (s.tint > 0)
                PostProcCombineAddMod2Tint(A, Q, POST_SURFACE_BACK_BUFFER, s.bloom, s.tint, s.saturation, tintColor);
            else
                PostProcCombineAddSmooth(A, Q, POST_SURFACE_BACK_BUFFER, s.bloom, s.saturation);
        } else if (s.bloomAddSmooth) {
            PostProcCombineAddMod2Smooth(A, Q, POST_SURFACE_BACK_BUFFER, s.bloom);
        } else {
            PostProcCombineAddMod2(A, Q, POST_SURFACE_BACK_BUFFER, s.bloom);
        }
    } else if (current != POST_SURFACE_BACK_BUFFER) {
        // The frame reaches the back buffer: a device copy when the render
        // buffer has its size, else drawn from the copy in screen A (which
        // holds the frame now) into the letterbox, filtered when scaled down.
        if (PostProcCopyIsAllowed(current, POST_SURFACE_BACK_BUFFER, false))
            PostProcCopy(current, POST_SURFACE_BACK_BUFFER, false);
        else if (PostProcGetSurface(A))
            PostProcCopy(A, POST_SURFACE_BACK_BUFFER, scale < 1);
    }
    if ((live & POST_EFFECT_SHADOW_MAP) && PostProcGetShowShadowMap())
        PostProcDebug(POST_SURFACE_SHADOW_MAP_1, POST_SURFACE_BACK_BUFFER, float4{0, 0.25f, 0.25f, 0.5f});
    // Leaves the back buffer bound, which the assertion in the next PostProcBegin requires.
    PostProcEnd();
}

// The reference is to the live state, so its values change with later calls.
const PostProcManagerState& PostProcManagerGetState() { return s_manager.s; }
