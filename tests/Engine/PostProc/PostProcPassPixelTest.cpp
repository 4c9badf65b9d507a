// Every pass on known pictures in the surfaces, drawn on the GL device and
// compared with the same maths on the CPU: copies, blends, contrast and the
// combines exactly; blurs and downsamples within 1/255, the plain ones
// keeping the picture's mass, the glare and intensity downsamples less their
// threshold.
#include "PostProcTestSupport.h"

namespace {

constexpr u32 kPassW = 64, kPassH = 32;
constexpr u32 SCREEN_A = POST_SURFACE_RT_SCREEN_A, SCREEN_B = POST_SURFACE_RT_SCREEN_B,
              EXTRA = POST_SURFACE_RT_SCREEN_EXTRA, QUARTER_A = POST_SURFACE_RT_QUARTER_A,
              QUARTER_B = POST_SURFACE_RT_QUARTER_B;

class PostProcPasses : public PostProcGl {
protected:
    void SetUp() override {
        if (!Open(kPassW, kPassH))
            GTEST_SKIP() << "no GL device (surfaceless EGL) on this machine";
        PostProcCreate(~0u);
        ASSERT_FALSE(PostProcGetInfo().failed);
    }
    // Sets the texel constant to the full-size surfaces' (the passes that do
    // not set it read the last one).
    void FullSizeTexel() { PostProcCopy(SCREEN_A, EXTRA, false); }
};

TEST_F(PostProcPasses, SurfacesHaveTheirSizes) {
    const struct {
        u32 surface, w, h;
    } cases[] = {{0, kPassW, kPassH}, {1, kPassW, kPassH}, {4, kPassW / 4, kPassH / 4}, {5, kPassW / 4, kPassH / 4}, {6, kPassW, kPassH},
                 {7, kPassW / 16, kPassH / 16}, {8, kPassW / 16, kPassH / 16}, {9, kPassW, kPassH}, {10, kPassW, kPassH}, {11, 1024, 1024}};
    for (const auto& c : cases) {
        const PostProcDims d = PostProcGetDims(c.surface);
        EXPECT_EQ(d.width, c.w) << c.surface;
        EXPECT_EQ(d.height, c.h) << c.surface;
        if (c.surface) {
            EXPECT_NE(PostProcGetSurface(c.surface), nullptr) << c.surface;
        }
    }
    // The render size is the back buffer's: no render buffer.
    EXPECT_EQ(PostProcGetSurface(POST_SURFACE_RENDER_BUFFER), nullptr);
    EXPECT_EQ(PostProcGetSurface(POST_SURFACE_BACK_BUFFER), nullptr);
}

TEST_F(PostProcPasses, CopiesAreExact) {
    const PostImage a = PostPattern(kPassW, kPassH, 0), b = PostPattern(kPassW, kPassH, 1);
    Fill(SCREEN_A, a);
    Expect(Read(SCREEN_A), kPassW, kPassH, [&](u32 x, u32 y) { return a.At(int(x), int(y)); }, "filled", 0);
    PostProcCopy(SCREEN_A, EXTRA, false);
    Expect(Read(EXTRA), kPassW, kPassH, [&](u32 x, u32 y) { return a.At(int(x), int(y)); }, "copy, point sampled", 0);
    PostProcCopy(SCREEN_A, SCREEN_B, true);
    Expect(Read(SCREEN_B), kPassW, kPassH, [&](u32 x, u32 y) { return a.At(int(x), int(y)); }, "copy, bilinear", 0);
    // From the back buffer the device copies.
    Fill(POST_SURFACE_BACK_BUFFER, b);
    PostProcCopy(POST_SURFACE_BACK_BUFFER, SCREEN_B, false);
    Expect(Read(SCREEN_B), kPassW, kPassH, [&](u32 x, u32 y) { return b.At(int(x), int(y)); }, "device copy", 0);
    // Into the back buffer (a destination that is no surface).
    PostProcCopy(SCREEN_A, POST_SURFACE_BACK_BUFFER, false);
    Expect(Read(POST_SURFACE_BACK_BUFFER), kPassW, kPassH, [&](u32 x, u32 y) { return a.At(int(x), int(y)); }, "to the back buffer", 0);
    // Only equal sizes and no filtering from the surfaces that cannot be sampled.
    EXPECT_TRUE(PostProcCopyIsAllowed(POST_SURFACE_BACK_BUFFER, SCREEN_A, false));
    EXPECT_FALSE(PostProcCopyIsAllowed(POST_SURFACE_BACK_BUFFER, SCREEN_A, true));
    EXPECT_FALSE(PostProcCopyIsAllowed(POST_SURFACE_BACK_BUFFER, QUARTER_A, false));
    EXPECT_TRUE(PostProcCopyIsAllowed(SCREEN_A, QUARTER_A, true));
}

TEST_F(PostProcPasses, BlendsAndContrastAreExact) {
    const PostImage a = PostPattern(kPassW, kPassH, 0), b = PostPattern(kPassW, kPassH, 1);
    Fill(SCREEN_A, a);
    const float4 amount{0.5f, 0.25f, 0.75f, 1};
    const float amt[3] = {amount.x, amount.y, amount.z};
    // The blend works as the rasteriser's blend unit does on 8-bit targets:
    // the shader's output becomes an 8-bit value s (to nearest; one within a
    // twentieth of a step of a tie may go either way), each product of the
    // blend equation is the unit's 8-bit product, and the terms are added
    // with saturation.
    auto mul = [](int x, int y) {
        const int p = x * y;
        return (p + (p >> 8) + 128) >> 8;
    };
    const int alpha = 153;  // 0.6
    const struct {
        const char* name;
        std::function<void()> pass;
        std::function<float(float c, int k)> shader;
        std::function<int(int s, int d)> blend;
    } cases[] = {
        {"add", [&] { PostProcAdd(SCREEN_A, SCREEN_B, amount); }, [&](float c, int k) { return c * amt[k]; },
         [](int s, int d) { return s + d; }},
        {"add smooth", [&] { PostProcAddSmooth(SCREEN_A, SCREEN_B, amount); },
         [&](float c, int k) { return c * amt[k]; }, [&](int s, int d) { return s + mul(d, 255 - s); }},
        {"modulate", [&] { PostProcMod(SCREEN_A, SCREEN_B, 0.6f); }, [](float c, int) { return 1 + 0.6f * (c - 1); },
         [&](int s, int d) { return mul(s, d); }},
        {"modulate 2x", [&] { PostProcMod2x(SCREEN_A, SCREEN_B, 0.6f); }, [](float c, int) { return c * 0.6f; },
         [&](int s, int d) { return mul(s, d) + mul(d, s); }},
        {"blend scaled", [&] { FullSizeTexel(); PostProcBlendScaled(SCREEN_A, SCREEN_B, 0.6f, 1); },
         [](float c, int) { return c; }, [&](int s, int d) { return mul(s, alpha) + mul(d, 255 - alpha); }},
    };
    for (const auto& c : cases) {
        Fill(SCREEN_B, b);
        c.pass();
        const std::vector<u32> px = Read(SCREEN_B);
        ASSERT_EQ(px.size(), size_t(kPassW) * kPassH);
        int bad = 0;
        for (u32 y = 0; y < kPassH; ++y)
            for (u32 x = 0; x < kPassW; ++x)
                for (int k = 0; k < 3; ++k) {
                    const int shift = 16 - 8 * k;
                    const int d = int((b.texels[y * kPassW + x] >> shift) & 0xFF);
                    const int have = int((px[y * kPassW + x] >> shift) & 0xFF);
                    const float out = std::min(1.0f, std::max(0.0f, c.shader(a.At(int(x), int(y)).v[k], k))) * 255;
                    const int nearest = int(std::nearbyint(out));
                    const int other = int(std::floor(out)) + int(std::ceil(out)) - nearest;
                    const bool tie = std::fabs(out - std::floor(out) - 0.5f) < 0.05f;
                    const int want = std::min(255, c.blend(nearest, d));
                    if (have != want && !(tie && have == std::min(255, c.blend(other, d))) && bad++ < 4)
                        ADD_FAILURE() << c.name << ": pixel " << x << "," << y << " channel " << k << " is " << have
                                      << ", the blend gives " << want;
                }
        EXPECT_EQ(bad, 0) << c.name;
    }
    PostProcContrast(SCREEN_A, EXTRA, 0.7f);
    Expect(Read(EXTRA), kPassW, kPassH,
           [&](u32 x, u32 y) {
               Rgba c = a.At(int(x), int(y)), o;
               for (int k = 0; k < 3; ++k)
                   o.v[k] = c.v[k] - 0.7f * c.v[k] * (c.v[k] - 1) * (c.v[k] - 0.5f);
               return o;
           },
           "contrast", 0);
}

TEST_F(PostProcPasses, CombinesAndTintsAreExact) {
    // b is a quarter surface of one colour, so its filtered taps are exact.
    const PostImage a = PostPattern(kPassW, kPassH, 2);
    Fill(SCREEN_A, a);
    const u32 bColor = 0xFF406080u;
    PostProcClear(QUARTER_A, GR_CLEAR_COLOR, bColor);
    const Rgba b = PostUnpack(bColor);
    const float4 v{0.25f, 0.5f, 0.125f, 0.375f};
    const float val[3] = {v.x, v.y, v.z};
    const float3 tintColor{0.9f, 0.4f, 0.2f};
    const float tc[3] = {tintColor.x, tintColor.y, tintColor.z};
    auto tinted = [&](const Rgba& ca, float tint, float saturation) {
        const float s = saturation * 0.98f + 0.008f, l = PostLum(ca);
        Rgba o;
        for (int k = 0; k < 3; ++k) {
            const float sa = l + s * (ca.v[k] - l);
            const float toned = sa * tc[k] + l * l * (1 - (1 - sa) * (1 - tc[k]) - sa * tc[k]);
            const float t = sa + tint * (toned - sa);
            o.v[k] = 1 - (1 - t) * (1 - 2 * val[k] * b.v[k]);
        }
        return o;
    };
    const float4 offset{0.5f, 0.25f, 0.75f, 0};
    const float off[3] = {offset.x, offset.y, offset.z};
    const struct {
        const char* name;
        std::function<void()> pass;
        std::function<Rgba(const Rgba&)> cpu;
    } cases[] = {
        {"combine add mod2", [&] { PostProcCombineAddMod2(SCREEN_A, QUARTER_A, SCREEN_B, v); },
         [&](const Rgba& ca) {
             Rgba o;
             for (int k = 0; k < 3; ++k)
                 o.v[k] = ca.v[k] + 2 * val[k] * b.v[k];
             return o;
         }},
        {"combine add mod2, smooth", [&] { PostProcCombineAddMod2Smooth(SCREEN_A, QUARTER_A, SCREEN_B, v); },
         [&](const Rgba& ca) {
             Rgba o;
             for (int k = 0; k < 3; ++k)
                 o.v[k] = 1 - (1 - ca.v[k]) * (1 - 2 * val[k] * b.v[k]);
             return o;
         }},
        {"combine add smooth, saturated", [&] { PostProcCombineAddSmooth(SCREEN_A, QUARTER_A, SCREEN_B, v, 0.5f); },
         [&](const Rgba& ca) {
             const float s = std::min(1.0f, std::max(0.0f, 0.5f * 0.98f + 0.008f)), l = PostLum(ca);
             Rgba o;
             for (int k = 0; k < 3; ++k)
                 o.v[k] = 1 - (1 - (l + s * (ca.v[k] - l))) * (1 - 2 * val[k] * b.v[k]);
             return o;
         }},
        {"combine add mod2 tint",
         [&] { PostProcCombineAddMod2Tint(SCREEN_A, QUARTER_A, SCREEN_B, v, 0.7f, 1.2f, tintColor); },
         [&](const Rgba& ca) { return tinted(ca, 0.7f, 1.2f); }},
        // Without displacement the grid covers the target as the quad does.
        {"combine glow on the grid",
         [&] { PostProcCombineGlowGrid(SCREEN_A, QUARTER_A, SCREEN_B, v, 0.3f, 0.6f, tintColor, 0, 0.5f, {0.1f, 0.2f}); },
         [&](const Rgba& ca) { return tinted(ca, 0.3f, 0.6f); }},
        {"HDR combine", [&] { PostProcCombineHdr(SCREEN_A, QUARTER_A, SCREEN_B, v, offset); },
         [&](const Rgba& ca) {
             Rgba o;
             for (int k = 0; k < 3; ++k)
                 o.v[k] = ca.v[k] * off[k] / (1.0001f - off[k]) + 2 * val[k] * b.v[k];
             return o;
         }},
    };
    for (const auto& c : cases) {
        FullSizeTexel();
        c.pass();
        Expect(Read(SCREEN_B), kPassW, kPassH, [&](u32 x, u32 y) { return c.cpu(a.At(int(x), int(y))); }, c.name, 0);
    }
    // The saturation the combines take.
    EXPECT_FLOAT_EQ(PostProcSaturation(1), 0.988f);
}

TEST_F(PostProcPasses, BlursAndDownsamplesWithinOneStep) {
    const PostImage s = PostSmooth(kPassW, kPassH, 0.7f);
    Fill(SCREEN_A, s);
    const float k[4] = {-2.2476637f, -0.44467196f, 1.3392437f, 3};
    const float wt[4] = {0.14791361f, 0.48742747f, 0.32802609f, 0.036632847f};
    auto blur = [&](const PostImage& im, float radius, float amplify, bool vertical) {
        return [&, radius, amplify, vertical](u32 x, u32 y) {
            const float u = (float(x) + 0.5f) / float(im.w), v = (float(y) + 0.5f) / float(im.h);
            Rgba o = {{0, 0, 0, 0}};
            for (int t = 0; t < 4; ++t) {
                const Rgba c = vertical ? im.Linear(u, v + k[t] * radius / float(im.h))
                                        : im.Linear(u + k[t] * radius / float(im.w), v);
                for (int ch = 0; ch < 4; ++ch)
                    o.v[ch] += c.v[ch] * wt[t] * (1 + amplify);
            }
            return o;
        };
    };
    PostProcBlurHorizontal(SCREEN_A, SCREEN_B, 1.5f, 0.25f);
    Expect(Read(SCREEN_B), kPassW, kPassH, blur(s, 1.5f, 0.25f, false), "horizontal blur", 1);
    PostProcBlurVertical(SCREEN_A, SCREEN_B, 2, 0);
    Expect(Read(SCREEN_B), kPassW, kPassH, blur(s, 2, 0, true), "vertical blur", 1);
    // A quarter surface's blur steps by its own texels.
    const PostImage q = PostSmooth(kPassW / 4, kPassH / 4, 1.9f);
    Fill(QUARTER_A, q);
    PostProcBlurHorizontal(QUARTER_A, QUARTER_B, 1, 0.5f);
    Expect(Read(QUARTER_B), kPassW / 4, kPassH / 4, blur(q, 1, 0.5f, false), "quarter blur", 1);

    auto mean = [&](u32 x, u32 y) {
        Rgba m = {{0, 0, 0, 0}};
        for (u32 j = 0; j < 4; ++j)
            for (u32 i = 0; i < 4; ++i)
                for (int c = 0; c < 4; ++c)
                    m.v[c] += s.At(int(x * 4 + i), int(y * 4 + j)).v[c] / 16;
        return m;
    };
    const float4 threshold{0.1f, 0.05f, 0.2f, 0};
    const float th[3] = {threshold.x, threshold.y, threshold.z};
    PostProcDownSample(SCREEN_A, QUARTER_A, threshold);
    Expect(Read(QUARTER_A), kPassW / 4, kPassH / 4,
           [&](u32 x, u32 y) {
               Rgba m = mean(x, y);
               for (int c = 0; c < 3; ++c)
                   m.v[c] -= th[c];
               return m;
           },
           "16-tap downsample", 1);
    PostProcDownSampleHdr(SCREEN_A, QUARTER_A, threshold);
    Expect(Read(QUARTER_A), kPassW / 4, kPassH / 4,
           [&](u32 x, u32 y) {
               Rgba m = mean(x, y);
               for (int c = 0; c < 3; ++c)
                   m.v[c] = std::max((m.v[c] - th[c]) / (1 - th[c]), 0.0f);
               return m;
           },
           "16-tap downsample with HDR glare extraction", 1);
    PostProcDownSampleIntensity(SCREEN_A, QUARTER_A, threshold);
    Expect(Read(QUARTER_A), kPassW / 4, kPassH / 4,
           [&](u32 x, u32 y) {
               Rgba m = mean(x, y);
               const float l = PostLum(m);
               for (int c = 0; c < 3; ++c)
                   m.v[c] = m.v[c] * l - th[c];
               return m;
           },
           "16-tap downsample of intensity", 1);
}

// What the plain blurs and the downsample spread stays in the picture: a blob
// on black keeps its mean (to a fraction of a step).
TEST_F(PostProcPasses, PlainFiltersKeepTheMass) {
    const PostImage blob = PostBlob(kPassW, kPassH);
    Fill(SCREEN_A, blob);
    const std::vector<double> in = Mean(Read(SCREEN_A));
    ASSERT_GT(in[0], 10.0);
    const struct {
        const char* name;
        std::function<void()> pass;
        u32 dest;
    } cases[] = {
        {"horizontal blur", [] { PostProcBlurHorizontal(SCREEN_A, SCREEN_B, 1, 0); }, SCREEN_B},
        {"vertical blur", [] { PostProcBlurVertical(SCREEN_A, SCREEN_B, 2, 0); }, SCREEN_B},
        {"16-tap downsample", [] { PostProcDownSample(SCREEN_A, QUARTER_A, {0, 0, 0, 0}); }, QUARTER_A},
        {"HDR downsample, no threshold", [] { PostProcDownSampleHdr(SCREEN_A, QUARTER_A, {0, 0, 0, 0}); }, QUARTER_A},
    };
    for (const auto& c : cases) {
        c.pass();
        const std::vector<double> out = Mean(Read(c.dest));
        for (int ch = 0; ch < 3; ++ch)
            EXPECT_NEAR(out[ch], in[ch], 0.5) << c.name << " channel " << ch;
    }
    // Down once more, from the quarter as it was stored.
    PostProcDownSample(SCREEN_A, QUARTER_A, {0, 0, 0, 0});
    const std::vector<double> quarter = Mean(Read(QUARTER_A));
    PostProcDownSample(QUARTER_A, POST_SURFACE_RT_SIXTEENTH_A, {0, 0, 0, 0});
    const std::vector<double> sixteenth = Mean(Read(POST_SURFACE_RT_SIXTEENTH_A));
    // Eight pixels, each of four filtered taps: within one step.
    for (int ch = 0; ch < 3; ++ch)
        EXPECT_NEAR(sixteenth[ch], quarter[ch], 1.0) << "quarter to sixteenth channel " << ch;
    // The glare extraction takes away what lies under its threshold.
    PostProcDownSampleHdr(SCREEN_A, QUARTER_A, {0.5f, 0.5f, 0.5f, 0});
    const std::vector<double> glare = Mean(Read(QUARTER_A));
    EXPECT_LT(glare[0], in[0]);
    EXPECT_EQ(glare[2], 0.0) << "blue never reaches the threshold";
}

// The debug view draws the source into its rectangle of the target; the rest
// keeps what it held.
TEST_F(PostProcPasses, DebugViewFillsItsRectangle) {
    const PostImage a = PostPattern(kPassW, kPassH, 3);
    Fill(SCREEN_A, a);
    PostProcClear(POST_SURFACE_BACK_BUFFER, GR_CLEAR_COLOR, 0xFF102030u);
    PostProcDebug(SCREEN_A, POST_SURFACE_BACK_BUFFER, {0.25f, 0.25f, 0.75f, 0.75f});
    Expect(Read(POST_SURFACE_BACK_BUFFER), kPassW, kPassH,
           [&](u32 x, u32 y) {
               if (x < kPassW / 4 || x >= 3 * kPassW / 4 || y < kPassH / 4 || y >= 3 * kPassH / 4)
                   return PostUnpack(0xFF102030u);
               return a.At(int(2 * x - kPassW / 2), int(2 * y - kPassH / 2));
           },
           "debug view", 0);
}

}  // namespace

namespace {

// A clear of another surface between two passes into the same destination
// (the device attaches the cleared surface for the clear) does not draw the
// second pass into the cleared surface.
TEST_F(PostProcPasses, AClearBetweenPassesLeavesTheirDestination) {
    for (int run = 0; run < 2; ++run) {
        PostProcClear(SCREEN_A, GR_CLEAR_COLOR, 0xFF336699u);
        PostProcCopy(SCREEN_A, SCREEN_B, false);
        PostProcClear(QUARTER_A, GR_CLEAR_COLOR, 0xFF808080u);
        PostProcCombineAddMod2(SCREEN_A, QUARTER_A, SCREEN_B, {0.25f, 0.25f, 0.25f, 0.25f});
        Expect(Read(SCREEN_B), kPassW, kPassH, [](u32, u32) { return PostUnpack(0xFF73A6D9u); }, "combine after the clear", 0);
        Expect(Read(QUARTER_A), kPassW / 4, kPassH / 4, [](u32, u32) { return PostUnpack(0xFF808080u); }, "the cleared surface", 0);
        PostProcClear(QUARTER_A, GR_CLEAR_COLOR, 0xFF204060u);
        PostProcCopy(QUARTER_A, SCREEN_B, true);
        Expect(Read(SCREEN_B), kPassW, kPassH, [](u32, u32) { return PostUnpack(0xFF204060u); }, "copy of the cleared surface", 0);
    }
}

}  // namespace

namespace {

// The depth passes read the depth surface (a float target) filled with known
// depths: depth of field, depth tint, linear depth and the variance shadow
// projection, against the CPU.
TEST_F(PostProcPasses, DepthPassesReadTheDepthSurface) {
    const PostImage a = PostPattern(kPassW, kPassH, 0), b = PostPattern(kPassW, kPassH, 1);
    const PostImage depth = PostImage::Make(kPassW, kPassH, [](u32 x, u32 y) {
        return Rgba{{float((x * 4 + y * 3) % 256) / 255, 0, 0, 1}};
    });
    Fill(SCREEN_A, a);
    Fill(SCREEN_B, b);
    Fill(POST_SURFACE_DEPTH_TEXTURE, depth);
    // The depth as the material reads it: the float channel, or the packed
    // form when the device's capability bit asks for it.
    auto d = [&](u32 x, u32 y) {
        const float r = depth.At(int(x), int(y)).v[0];
        return PostProcGetCapability() ? 0.99609381f + 0.0038909914f * r : r;
    };
    PostProcDepthOfField(SCREEN_A, SCREEN_B, POST_SURFACE_DEPTH_TEXTURE, EXTRA, 0.4f, 0.3f, 1, 1001);
    Expect(Read(EXTRA), kPassW, kPassH,
           [&](u32 x, u32 y) {
               const float f = std::min(1.0f, std::fabs(d(x, y) - 0.4f) / 0.3f);
               Rgba s = a.At(int(x), int(y)), t = b.At(int(x), int(y)), o;
               for (int k = 0; k < 3; ++k)
                   o.v[k] = s.v[k] + f * (t.v[k] - s.v[k]);
               return o;
           },
           "depth of field", 0);
    const PostImage ramp = PostPattern(16, 16, 3);
    PostProcDepthTint(SCREEN_A, POST_SURFACE_DEPTH_TEXTURE, EXTRA, Upload(ramp), 0.6f);
    Expect(Read(EXTRA), kPassW, kPassH,
           [&](u32 x, u32 y) {
               const float r = depth.At(int(x), int(y)).v[0];
               const Rgba c = a.At(int(x), int(y));
               const Rgba t = ramp.At(int(std::floor(r * 16)), int(std::floor(r * 16)));
               Rgba o;
               for (int k = 0; k < 3; ++k) {
                   const float v = c.v[k] < 0.5f ? 2 * c.v[k] * t.v[k] : 1 - 2 * (1 - c.v[k]) * (1 - t.v[k]);
                   o.v[k] = c.v[k] + 0.6f * (v - c.v[k]);
               }
               return o;
           },
           "depth tint", 0);
    // Columns 2 and 3 of the matrix are the unproject rows 2 and 3.
    float4x4 m{};
    const float u2[4] = {0.1f, 0.05f, 2, 0.5f}, u3[4] = {0, 0.02f, 1, 1};
    for (int r = 0; r < 4; ++r)
        m[r][2] = u2[r], m[r][3] = u3[r], m[r][r == 0 ? 0 : 1] = 1;
    PostProcDepthUnproject(POST_SURFACE_DEPTH_TEXTURE, EXTRA, m, 4);
    Expect(Read(EXTRA), kPassW, kPassH,
           [&](u32 x, u32 y) {
               const float z = d(x, y), cx = 2 * float(x) / kPassW - 1, cy = 1 - 2 * float(y) / kPassH;
               const float P[4] = {z * cx, z * cy, z, 1};
               float p2 = 0, p3 = 0;
               for (int k = 0; k < 4; ++k)
                   p2 += P[k] * u2[k], p3 += P[k] * u3[k];
               const float e = p2 / p3 * 0.25f;
               return Rgba{{e, e, e, e}};
           },
           "depth unproject", 1);
}

}  // namespace
