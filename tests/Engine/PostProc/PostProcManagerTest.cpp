// The chain's springs frame by frame against the critically damped step
// written out here, the fade between base values and springs, the active
// flags; and the chain on the GL device: the plain frame, the scaled and the
// letterboxed frame brought to the back buffer, and a bloom on a known frame.
#include "PostProcTestSupport.h"

namespace {

// The step as the chain's constants give it, in double precision.
struct ModelSpring {
    double time = 1, current = 0, target = 0, velocity = 0;
    void Step(double dt) {
        if (time <= 0) {
            current = target, velocity = 0;
            return;
        }
        const double w = 2 / time, x = w * dt, e = 1 / (1 + x + x * x / 2 + x * x * x / 6);
        const double d = current - target, m = (velocity + w * d) * dt;
        current = target + (d + m) * e;
        velocity = (velocity - w * m) * e;
    }
};

TEST(PostProcSprings, TheStepIsCriticallyDamped) {
    const struct {
        float time, dt, current, target, velocity;
    } cases[] = {{1, 1.0f / 60, 0, 1, 0}, {0.25f, 1.0f / 30, 2, -1, 3}, {5, 0.5f, -4, 4, -1}, {0.01f, 1.0f / 60, 1, 0, 0}};
    for (const auto& c : cases) {
        float current = c.current, velocity = c.velocity;
        ModelSpring m{c.time, c.current, c.target, c.velocity};
        for (int frame = 0; frame < 120; ++frame) {
            PostProcSpringStep(c.time, c.dt, &current, c.target, &velocity);
            m.Step(c.dt);
            ASSERT_NEAR(current, m.current, 1e-5 * (1 + std::fabs(m.current))) << "T " << c.time << " frame " << frame;
            ASSERT_NEAR(velocity, m.velocity, 1e-4 * (1 + std::fabs(m.velocity))) << "T " << c.time << " frame " << frame;
        }
    }
    // From rest it approaches without overshoot and is there after a few times T.
    float current = 0, velocity = 0, last = 0;
    for (int frame = 0; frame < 180; ++frame) {
        PostProcSpringStep(0.5f, 1.0f / 60, &current, 1, &velocity);
        ASSERT_GE(current, last);
        ASSERT_LE(current, 1.0f);
        last = current;
    }
    EXPECT_NEAR(current, 1.0f, 1e-3);
    // A time of 0 arrives at once, without NaN.
    current = 3, velocity = 2;
    PostProcSpringStep(0, 1.0f / 60, &current, -1, &velocity);
    EXPECT_EQ(current, -1.0f);
    EXPECT_EQ(velocity, 0.0f);
    // Steps of many spring times arrive, without inf x 0 on the way.
    const struct {
        float dt, current, velocity;
    } longSteps[] = {{1e30f, 3.6e7f, 0}, {3e38f, -1e9f, 1e9f}, {1e6f, 1e30f, 0}, {INFINITY, 1, 1}};
    for (const auto& c : longSteps) {
        current = c.current, velocity = c.velocity;
        PostProcSpringStep(0.2f, c.dt, &current, 5, &velocity);
        EXPECT_EQ(current, 5.0f) << c.dt;
        EXPECT_EQ(velocity, 0.0f) << c.dt;
    }
}

class PostProcManagerCpu : public ::testing::Test {
protected:
    void SetUp() override { PostProcManagerShutdown(); }
    void TearDown() override { PostProcManagerShutdown(); }
};

TEST_F(PostProcManagerCpu, EffectsFollowTheirSpringsThroughTheFade) {
    const float4 base{0.1f, 0.2f, 0.0f, 0.5f};
    PostProcManagerSetBloom(base, 0, {0, 0, 0, 0}, true, true);
    PostProcManagerSetGlow(0.05f, 0.3f, {0.1f, 0.2f});
    PostProcManagerFadeIn(0.5f);
    PostProcManagerSetBloomTarget(0.8f);
    PostProcManagerSetGlowTarget(0.3f);
    PostProcManagerSetFeedbackTarget(0.4f, 1.2f);
    PostProcManagerSetTintTarget(0.5f, 0xFF804020u, 0.6f);
    const PostProcManagerState& s = PostProcManagerGetState();
    EXPECT_EQ(s.initBits, 0xFu);
    // The model: the fade from 0 (two steps per update while it runs), the
    // bloom from its base colour, the glow from 0, feedback and tint from
    // their targets; all with time 1 but the fade.
    ModelSpring fade{0.5, 0, 1, 0};
    ModelSpring bloom[4] = {{1, 0.1, 0.8, 0}, {1, 0.2, 0.8, 0}, {1, 0.0, 0.8, 0}, {1, 0.5, 0.8, 0}};
    ModelSpring glow{1, 0, 0.3, 0};
    const double b[4] = {0.1, 0.2, 0.0, 0.5};
    const double dt = 1.0 / 60;
    for (int frame = 0; frame < 90; ++frame) {
        PostProcManagerUpdate(float(dt));
        fade.Step(dt);
        fade.Step(dt);
        for (ModelSpring& sp : bloom)
            sp.Step(dt);
        glow.Step(dt);
        const double f = fade.current;
        SCOPED_TRACE(testing::Message() << "frame " << frame);
        ASSERT_NEAR(s.fade.current[0], f, 1e-5);
        const float bloomNow[4] = {s.bloom.x, s.bloom.y, s.bloom.z, s.bloom.w};
        for (int k = 0; k < 4; ++k)
            ASSERT_NEAR(bloomNow[k], b[k] + (bloom[k].current - b[k]) * f, 1e-5);
        ASSERT_NEAR(s.glow, 0.05 + (glow.current - 0.05) * f, 1e-5);
        // Feedback and tint started at their targets: they sit between base and target by the fade.
        ASSERT_NEAR(s.feedbackAlpha, 0 + 0.4 * f, 1e-5);
        ASSERT_NEAR(s.feedbackScale, 1 + 0.2 * f, 1e-5);
        ASSERT_NEAR(s.tint, 0.5 * f, 1e-5);
        ASSERT_NEAR(s.saturation, 1 - 0.4 * f, 1e-5);
        ASSERT_NEAR(s.tintColor.x, 1 + (128.0 / 255 - 1) * f, 1e-5);
        const u32 want = POST_EFFECT_BLOOM | POST_EFFECT_GLOW | (s.feedbackAlpha > 1.0f / 512 ? POST_EFFECT_FEEDBACK : 0) |
                         (s.tint > 1.0f / 512 || s.saturation < 0.98f ? POST_EFFECT_TINT : 0);
        ASSERT_EQ(s.activeFlags, want);
    }
    // Fading out: once the fade is down, every effect takes its base value
    // and the springs are forgotten.
    PostProcManagerFadeOut(0.1f);
    int frames = 0;
    while (s.initBits && frames < 600) {
        PostProcManagerUpdate(float(dt));
        ++frames;
    }
    EXPECT_LT(frames, 600);
    EXPECT_EQ(s.bloom.x, base.x);
    EXPECT_EQ(s.glow, 0.05f);
    EXPECT_EQ(s.feedbackAlpha, 0.0f);
    EXPECT_EQ(s.saturation, 1.0f);
    EXPECT_EQ(s.activeFlags, POST_EFFECT_BLOOM | POST_EFFECT_GLOW) << "the bases themselves are strong enough";
}

TEST_F(PostProcManagerCpu, AFadeOfTimeZeroTakesTheSpringValuesAtOnce) {
    PostProcManagerFadeIn(0);
    EXPECT_EQ(PostProcManagerGetState().fade.current[0], 1.0f);
    PostProcManagerSetFeedbackTarget(0.7f, 2);
    PostProcManagerUpdate(1.0f / 60);
    EXPECT_EQ(PostProcManagerGetState().feedbackAlpha, 0.7f);
    EXPECT_EQ(PostProcManagerGetState().feedbackScale, 2.0f);
    EXPECT_EQ(PostProcManagerGetState().activeFlags, POST_EFFECT_FEEDBACK);
    PostProcManagerFadeOut(0);
    PostProcManagerUpdate(1.0f / 60);
    EXPECT_EQ(PostProcManagerGetState().feedbackAlpha, 0.0f);
    EXPECT_EQ(PostProcManagerGetState().initBits, 0u);
}

TEST_F(PostProcManagerCpu, TintIsActiveFromItsThresholds) {
    const struct {
        float tint, saturation;
        bool active;
    } cases[] = {{0, 0.98f, false}, {0, 0.97f, true}, {1.0f / 512, 1, false}, {0.002f, 1, true}, {0, 1.5f, false}};
    for (const auto& c : cases) {
        PostProcManagerSetTint(c.tint, 0xFFFFFFFFu, c.saturation);
        PostProcManagerUpdate(1.0f / 60);
        EXPECT_EQ((PostProcManagerGetState().activeFlags & POST_EFFECT_TINT) != 0, c.active)
            << c.tint << " " << c.saturation;
    }
}

// ---------------------------------------------------------------------------
// The chain on the GL device

constexpr u32 W = 64, H = 32;

class PostProcChain : public PostProcGl {
protected:
    void SetUp() override {
        if (!Open(W, H))
            GTEST_SKIP() << "no GL device (surfaceless EGL) on this machine";
        PostProcCreate(~0u);
    }
    void Uniform(u32 surface, u32 color, const char* what, int tolerance = 0) {
        const PostProcDims d = PostProcGetDims(surface);
        Expect(Read(surface), d.width, d.height, [&](u32, u32) { return PostUnpack(color); }, what, tolerance);
    }
};

TEST_F(PostProcChain, APlainFrameStaysInTheBackBufferAndIsKeptInScreenA) {
    PostProcManagerBeginFrame(0xFF336699u, true);
    EXPECT_EQ(PostProcManagerGetState().currentTarget, u32(POST_SURFACE_BACK_BUFFER));
    PostProcManagerRun();
    EXPECT_EQ(PostProcGetActiveTarget(), nullptr);
    Uniform(POST_SURFACE_BACK_BUFFER, 0xFF336699u, "back buffer");
    Uniform(POST_SURFACE_RT_SCREEN_A, 0xFF336699u, "screen A");
    // A debug render mode leaves the chain alone.
    GrDeviceSetDebugMode(nullptr, 4);
    PostProcManagerBeginFrame(0xFF112233u, true);
    PostProcManagerRun();
    GrDeviceSetDebugMode(nullptr, 0);
    Uniform(POST_SURFACE_RT_SCREEN_A, 0xFF336699u, "screen A untouched");
}

TEST_F(PostProcChain, AScaledFrameReachesTheBackBuffer) {
    PostProcClear(POST_SURFACE_BACK_BUFFER, GR_CLEAR_COLOR, 0xFF000000u);
    PostProcSetRenderScale(0.5f, 0);
    PostProcManagerBeginFrame(0xFF80C040u, true);
    EXPECT_EQ(PostProcManagerGetState().currentTarget, u32(POST_SURFACE_RENDER_BUFFER));
    ASSERT_NE(PostProcGetSurface(POST_SURFACE_RENDER_BUFFER), nullptr);
    PostProcManagerRun();
    Uniform(POST_SURFACE_BACK_BUFFER, 0xFF80C040u, "scaled frame");
    // With an aspect the picture takes the letterbox.
    PostProcClear(POST_SURFACE_BACK_BUFFER, GR_CLEAR_COLOR, 0xFF000000u);
    PostProcEnd();
    PostProcSetRenderScale(1, 4);
    PostProcManagerBeginFrame(0xFF2040A0u, true);
    PostProcManagerRun();
    Expect(Read(POST_SURFACE_BACK_BUFFER), W, H,
           [](u32, u32 y) { return PostUnpack(y >= 8 && y < 24 ? 0xFF2040A0u : 0xFF000000u); }, "letterboxed frame", 0);
}

// Bloom over a frame of one colour: the intensity downsample, four blurs and
// the smooth combine, each stored in 8 bits, as the CPU computes them. Then
// frame by frame while the fade and the bloom spring move: each frame's
// picture is that of the effective bloom colour the springs give.
class PostProcBloom : public PostProcChain {
protected:
    void Grant() {
        PostProcManagerInit();
        if (!PostProcManagerIsEnabled(POST_EFFECT_BLOOM)) {
            // The device reports less than the chain asks for: grant it here.
            GrDeviceSetMetric(m_device, GR_MODE_HIDDEN, GR_METRIC_CAPABILITIES, 0x102000);
            GrDeviceSetMetric(m_device, GR_MODE_HIDDEN, GR_METRIC_VIDEO_MEMORY, 0x4000000);
            PostProcManagerInit();
        }
        ASSERT_TRUE(PostProcManagerIsEnabled(POST_EFFECT_BLOOM));
    }
    // The picture of a frame of one colour under the bloom colour.
    static u32 Expected(u32 frame, const float4& bloom, float amplify, float threshold) {
        auto q = [](double v) { return std::lround(std::min(1.0, std::max(0.0, v)) * 255) / 255.0; };
        const Rgba c = PostUnpack(frame);
        const double l = 0.2125 * c.v[0] + 0.7154 * c.v[1] + 0.0721 * c.v[2];
        const double value[3] = {bloom.x, bloom.y, bloom.z};
        Rgba want;
        for (int k = 0; k < 3; ++k) {
            double g = q(c.v[k] * l - threshold);
            for (int pass = 0; pass < 4; ++pass)
                g = q(g * (1 + amplify));
            want.v[k] = float(1 - (1 - c.v[k]) * (1 - 2 * value[k] * g));
        }
        want.v[3] = 1;
        return PostPack(want);
    }
};

TEST_F(PostProcBloom, OverAKnownFrame) {
    Grant();
    const float4 bloom{0.4f, 0.3f, 0.2f, 1};
    PostProcManagerSetBloom(bloom, 0.25f, {0.05f, 0.05f, 0.05f, 0}, true, true);
    PostProcManagerUpdate(1.0f / 60);
    ASSERT_EQ(PostProcManagerGetState().activeFlags & POST_EFFECT_BLOOM, POST_EFFECT_BLOOM);
    const u32 frame = 0xFF9070B0u;
    PostProcManagerBeginFrame(frame, true);
    PostProcManagerRun();
    const u32 packed = Expected(frame, bloom, 0.25f, 0.05f);
    Uniform(POST_SURFACE_BACK_BUFFER, packed, "bloom", 1);
    EXPECT_NE(packed, frame) << "the bloom brightens the frame";
}

TEST_F(PostProcBloom, FrameByFrameAsTheSpringsMove) {
    Grant();
    PostProcManagerSetBloom({0.05f, 0.05f, 0.05f, 0.05f}, 0, {0, 0, 0, 0}, true, true);
    PostProcManagerFadeIn(0.2f);
    PostProcManagerSetBloomTarget(0.5f);
    const u32 frame = 0xFF80A060u;
    u32 last = 0, first = 0;
    for (int n = 0; n < 8; ++n) {
        PostProcManagerUpdate(1.0f / 30);
        const float4 bloom = PostProcManagerGetState().bloom;
        PostProcManagerBeginFrame(frame, true);
        PostProcManagerRun();
        const u32 packed = Expected(frame, bloom, 0, 0);
        Uniform(POST_SURFACE_BACK_BUFFER, packed, ("frame " + std::to_string(n)).c_str(), 1);
        EXPECT_GE(packed & 0xFF, last & 0xFF) << "the bloom grows";
        last = packed;
        if (!n)
            first = packed;
    }
    EXPECT_NE(first, last);
}

}  // namespace
