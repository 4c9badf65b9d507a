// The post-processing manager: the per-frame chain that turns the rendered
// frame into the picture on screen (feedback blend, bloom, glow on the
// distortion grid, tint with saturation, HDR combine), with every effect
// parameter reaching its target through a critically damped spring and a
// master fade blending between base values and the springs.
//
// One process-wide instance, on the thread that renders.
#pragma once

#include "Core/Basics/Types.h"
#include "Services/Math/Math.h"

// Effect bits (enabled, allowed and active masks).
constexpr u32 POST_EFFECT_BLOOM = 0x1;
constexpr u32 POST_EFFECT_GLOW = 0x2;
constexpr u32 POST_EFFECT_FEEDBACK = 0x4;
constexpr u32 POST_EFFECT_SHADOW_MAP = 0x8;
constexpr u32 POST_EFFECT_TINT = 0x10;

// Critically damped spring step of one component over dt seconds with time
// constant `time`; a time of 0 or less reaches the target at once.
void PostProcSpringStep(float time, float dt, float* current, float target, float* velocity);

template <u32 N>
struct TPostSpring {
    float time = 1.0f;
    float current[N] = {};
    float target[N] = {};
    float velocity[N] = {};
    void Step(float dt) {
        for (u32 i = 0; i < N; ++i)
            PostProcSpringStep(time, dt, &current[i], target[i], &velocity[i]);
    }
};

void PostProcManagerInit();
void PostProcManagerShutdown();
bool PostProcManagerIsInitialised();
void PostProcManagerEnable(u32 bits);
void PostProcManagerDisable(u32 bits);
bool PostProcManagerIsEnabled(u32 bits);

void PostProcManagerSetBloom(const float4& color, float amplify, const float4& threshold, bool addSmooth,
                             bool intensity);
void PostProcManagerSetGlow(float amount, float scale, const float2& offset);
void PostProcManagerSetHdr(bool on);
void PostProcManagerSetFeedback(float alpha, float scale);
// colour packed 0xAARRGGBB.
void PostProcManagerSetTint(float tint, u32 color, float saturation);
void PostProcManagerFadeIn(float time);
void PostProcManagerFadeOut(float time);
void PostProcManagerSetBloomTarget(float value);
void PostProcManagerSetGlowTarget(float amount);
void PostProcManagerSetFeedbackTarget(float alpha, float scale);
void PostProcManagerSetTintTarget(float tint, u32 color, float saturation);
void PostProcManagerUpdate(float seconds);

// Picks the frame's render target (back buffer or render buffer) and clears
// it (colour too when clearColor is set).
void PostProcManagerBeginFrame(u32 color, bool clearColor);
// Runs the chain and ends post-processing; the picture is in the back buffer.
void PostProcManagerRun();

// The manager's state, for tests and tools.
struct PostProcManagerState {
    u32 currentTarget;
    u32 enabledMask, allowedMask, activeFlags, initBits;
    bool bloomAddSmooth, intensityDownsample, hdrMode;
    float amplify;
    float4 threshold;
    // Effective values.
    float4 bloom;
    float glow, feedbackAlpha, feedbackScale, tint, saturation;
    float3 tintColor;
    TPostSpring<1> fade;
    TPostSpring<4> bloomSpring;
    TPostSpring<1> glowSpring;
    TPostSpring<2> feedbackSpring;
    TPostSpring<2> tintSpring;
    TPostSpring<3> tintColorSpring;
};
const PostProcManagerState& PostProcManagerGetState();
