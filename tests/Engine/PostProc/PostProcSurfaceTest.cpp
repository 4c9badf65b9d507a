// The surface set on the GL device: sizes from the render scale and aspect,
// the letterbox, rebuilds on a size change and after a device reset, the
// slots' materials made once, and a destination outside the set drawn into
// the back buffer's letterbox.
#include "PostProcTestSupport.h"

namespace {

Coord2u TextureDims(HGrTexture h) { return IGrTexture2dGetData(IGrTextureFromHandle(h))->m_dims; }

class PostProcSurfaces : public PostProcGl {
protected:
    bool Start(u32 w, u32 h) {
        if (!Open(w, h))
            return false;
        m_width = w, m_height = h;
        return true;
    }
    // The device's back buffer takes a new size.
    void Resize(u32 w, u32 h) {
        GrDeviceSetMetric(m_device, GR_MODE_HIDDEN, GR_METRIC_SIZE_X, w);
        GrDeviceSetMetric(m_device, GR_MODE_HIDDEN, GR_METRIC_SIZE_Y, h);
        ASSERT_TRUE(GrDeviceValidate(m_device));
    }
    u32 m_width = 0, m_height = 0;
};

#define START(w, h)                                                          \
    if (!Start(w, h))                                                        \
    GTEST_SKIP() << "no GL device (surfaceless EGL) on this machine"

TEST_F(PostProcSurfaces, ScaleAndAspectGiveTheRenderSizeAndLetterbox) {
    START(1000, 750);
    PostProcCreate(~0u);
    const struct {
        float scale, aspect;
        u32 rw, rh, qw, qh, sw, sh;
        bool renderBuffer;
        PostProcRect viewport;
    } cases[] = {
        {1, 0, 1000, 750, 250, 187, 62, 46, false, {0, 0, 1, 1}},
        {0.5f, 0, 500, 375, 125, 93, 31, 23, true, {0, 0, 1, 1}},
        {1, 2, 1000, 500, 250, 125, 62, 31, true, {0, 1.0f / 6, 1, 5.0f / 6}},
        {1, 1, 750, 750, 187, 187, 46, 46, true, {0.125f, 0, 0.875f, 1}},
        {0.5f, 0.5f, 187, 375, 46, 93, 11, 23, true, {0.313f, 0, 0.687f, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "scale " << c.scale << " aspect " << c.aspect);
        PostProcSetRenderScale(c.scale, c.aspect);
        ASSERT_TRUE(PostProcBegin());
        const PostProcInfo info = PostProcGetInfo();
        EXPECT_EQ(info.render.width, c.rw);
        EXPECT_EQ(info.render.height, c.rh);
        const struct {
            u32 surface, w, h;
        } dims[] = {{0, 1000, 750}, {9, c.rw, c.rh}, {1, c.rw, c.rh}, {2, c.rw, c.rh}, {4, c.qw, c.qh},
                    {5, c.qw, c.qh}, {7, c.sw, c.sh}, {8, c.sw, c.sh}};
        for (const auto& d : dims) {
            EXPECT_EQ(PostProcGetDims(d.surface), (PostProcDims{d.w, d.h})) << "surface " << d.surface;
            if (d.surface) {
                const Coord2u t = TextureDims(PostProcGetSurface(d.surface));
                EXPECT_EQ(t.x, d.w) << "texture of surface " << d.surface;
                EXPECT_EQ(t.y, d.h) << "texture of surface " << d.surface;
            }
        }
        EXPECT_EQ(PostProcGetSurface(POST_SURFACE_RENDER_BUFFER) != nullptr, c.renderBuffer);
        if (c.renderBuffer) {
            const Coord2u t = TextureDims(PostProcGetSurface(POST_SURFACE_RENDER_BUFFER));
            EXPECT_EQ(t.x, c.rw);
            EXPECT_EQ(t.y, c.rh);
        }
        const PostProcRect r = PostProcGetScreenViewport();
        EXPECT_NEAR(r.x0, c.viewport.x0, 1e-5);
        EXPECT_NEAR(r.y0, c.viewport.y0, 1e-5);
        EXPECT_NEAR(r.x1, c.viewport.x1, 1e-5);
        EXPECT_NEAR(r.y1, c.viewport.y1, 1e-5);
        float aspect = -1;
        EXPECT_EQ(PostProcGetRenderScale(&aspect), c.scale);
        EXPECT_EQ(aspect, c.aspect);
    }
    // The same scale again forces nothing; another one marks the sizes for a rebuild.
    const u32 reset = PostProcGetInfo().resetCount;
    PostProcSetRenderScale(0.5f, 0.5f);
    EXPECT_EQ(PostProcGetInfo().backBuffer.width, 1000u);
    EXPECT_EQ(PostProcGetInfo().resetCount, reset);
    PostProcSetRenderScale(0.5f, 0);
    EXPECT_EQ(PostProcGetInfo().backBuffer.width, 1u);
    EXPECT_EQ(PostProcGetInfo().resetCount, ~0u);
}

TEST_F(PostProcSurfaces, RebuiltWhenTheBackBufferChangesSize) {
    START(64, 32);
    PostProcCreate(0x7FE);  // every surface but the shadow maps
    const HGrTexture screenA = PostProcGetSurface(POST_SURFACE_RT_SCREEN_A);
    ASSERT_NE(screenA, nullptr);
    EXPECT_EQ(PostProcGetSurface(POST_SURFACE_SHADOW_MAP_0), nullptr);
    Resize(128, 64);
    ASSERT_TRUE(PostProcBegin());
    EXPECT_EQ(PostProcGetInfo().backBuffer, (PostProcDims{128, 64}));
    // Resized in place: the same handles with the new sizes.
    EXPECT_EQ(PostProcGetSurface(POST_SURFACE_RT_SCREEN_A), screenA);
    EXPECT_EQ(TextureDims(screenA).x, 128u);
    EXPECT_EQ(TextureDims(PostProcGetSurface(POST_SURFACE_RT_QUARTER_A)).y, 16u);
    EXPECT_EQ(TextureDims(PostProcGetSurface(POST_SURFACE_DEPTH_TEXTURE_24)).x, 128u);
    // The surfaces work at the new size: a picture copied between them.
    const PostImage a = PostPattern(128, 64, 4);
    Fill(POST_SURFACE_RT_SCREEN_A, a);
    PostProcCopy(POST_SURFACE_RT_SCREEN_A, POST_SURFACE_RT_SCREEN_B, false);
    Expect(Read(POST_SURFACE_RT_SCREEN_B), 128, 64, [&](u32 x, u32 y) { return a.At(int(x), int(y)); }, "copy", 0);
    // A tiny back buffer: reduced sides never fall to 0.
    Resize(8, 8);
    ASSERT_TRUE(PostProcBegin());
    EXPECT_EQ(PostProcGetDims(POST_SURFACE_RT_SIXTEENTH_A), (PostProcDims{1, 1}));
    EXPECT_EQ(TextureDims(PostProcGetSurface(POST_SURFACE_RT_SIXTEENTH_A)).x, 1u);
}

TEST_F(PostProcSurfaces, ADeviceResetIsValidatedWithoutARebuild) {
    START(64, 32);
    PostProcCreate(~0u);
    const PostProcInfo before = PostProcGetInfo();
    EXPECT_EQ(before.resetCount, GrDeviceGetResetCount(nullptr)) << "the rebuild resets the device";
    const HGrTexture screenA = PostProcGetSurface(POST_SURFACE_RT_SCREEN_A);
    GrDeviceReset(nullptr);
    ASSERT_NE(GrDeviceGetResetCount(nullptr), before.resetCount);
    ASSERT_TRUE(PostProcBegin());
    EXPECT_EQ(PostProcGetInfo().resetCount, GrDeviceGetResetCount(nullptr));
    EXPECT_EQ(PostProcGetSurface(POST_SURFACE_RT_SCREEN_A), screenA);
    // And the surfaces still draw.
    const PostImage a = PostPattern(64, 32, 5);
    Fill(POST_SURFACE_RT_SCREEN_A, a);
    PostProcCopy(POST_SURFACE_RT_SCREEN_A, POST_SURFACE_RT_SCREEN_EXTRA, false);
    Expect(Read(POST_SURFACE_RT_SCREEN_EXTRA), 64, 32, [&](u32 x, u32 y) { return a.At(int(x), int(y)); },
           "after the reset", 0);
    // A second begin with nothing changed keeps everything.
    ASSERT_TRUE(PostProcBegin());
    EXPECT_EQ(PostProcGetInfo().resetCount, GrDeviceGetResetCount(nullptr));
}

TEST_F(PostProcSurfaces, ASlotMakesItsMaterialOnlyWhenItsInputsChange) {
    START(64, 32);
    PostProcCreate(~0u);
    auto made = [] { return PostProcGetInfo().materialsMade; };
    const u32 m0 = made();
    PostProcCopy(9, 10, false);
    PostProcCopy(9, 10, false);
    EXPECT_EQ(made(), m0 + 1) << "the same pass twice";
    PostProcCopy(9, 10, true);
    EXPECT_EQ(made(), m0 + 2) << "another material of the slot";
    PostProcCopy(9, 10, true);
    EXPECT_EQ(made(), m0 + 2);
    PostProcCopy(10, 9, true);
    EXPECT_EQ(made(), m0 + 3) << "another source";
    PostProcAdd(9, 10, {1, 1, 1, 1});
    PostProcMod(9, 10, 1);
    PostProcAdd(9, 10, {1, 1, 1, 1});
    EXPECT_EQ(made(), m0 + 6) << "passes sharing a slot";
    // A frame of the same passes again makes nothing.
    for (int frame = 0; frame < 3; ++frame) {
        PostProcDownSample(9, 4, {0, 0, 0, 0});
        PostProcBlurHorizontal(4, 5, 1, 0);
        PostProcBlurVertical(5, 4, 1, 0);
        PostProcCombineAddMod2Smooth(9, 4, 0, {1, 1, 1, 1});
    }
    EXPECT_EQ(made(), m0 + 10);
    // A rebuild forgets the keys: the surfaces may be new objects.
    PostProcSetRenderScale(0.5f, 0);
    ASSERT_TRUE(PostProcBegin());
    PostProcDownSample(9, 4, {0, 0, 0, 0});
    EXPECT_EQ(made(), m0 + 11);
}

// Surfaces that are not in the set are null: a pass drawing into one draws
// into the back buffer, inside the letterbox.
TEST_F(PostProcSurfaces, ADestinationOutsideTheSetIsTheLetterboxedBackBuffer) {
    START(64, 32);
    PostProcSetRenderScale(1, 4);  // 64 x 16 in the middle of 64 x 32
    PostProcCreate(1u << POST_SURFACE_RT_SCREEN_A);
    ASSERT_EQ(PostProcGetSurface(POST_SURFACE_RT_SCREEN_B), nullptr);
    PostProcClear(POST_SURFACE_BACK_BUFFER, GR_CLEAR_COLOR, 0xFF000000u);
    PostProcClear(POST_SURFACE_RT_SCREEN_A, GR_CLEAR_COLOR, 0xFF3366CCu);
    PostProcCopy(POST_SURFACE_RT_SCREEN_A, POST_SURFACE_RT_SCREEN_B, false);
    Expect(Read(POST_SURFACE_BACK_BUFFER), 64, 32,
           [](u32, u32 y) { return PostUnpack(y >= 8 && y < 24 ? 0xFF3366CCu : 0xFF000000u); }, "letterbox", 0);
    // Aspect below one: bars left and right.
    PostProcSetRenderScale(1, 1);  // 32 x 32
    ASSERT_TRUE(PostProcBegin());
    PostProcClear(POST_SURFACE_BACK_BUFFER, GR_CLEAR_COLOR, 0xFF000000u);
    PostProcClear(POST_SURFACE_RT_SCREEN_A, GR_CLEAR_COLOR, 0xFF3366CCu);
    PostProcCopy(POST_SURFACE_RT_SCREEN_A, POST_SURFACE_RT_SCREEN_B, true);
    Expect(Read(POST_SURFACE_BACK_BUFFER), 64, 32,
           [](u32 x, u32) { return PostUnpack(x >= 16 && x < 48 ? 0xFF3366CCu : 0xFF000000u); }, "pillarbox", 0);
}

TEST_F(PostProcSurfaces, DestroyReleasesEverythingAndCreateBuildsAgain) {
    START(64, 32);
    PostProcCreate(~0u);
    PostProcSetRenderTarget(POST_SURFACE_RT_SCREEN_A, false);
    EXPECT_NE(PostProcGetActiveTarget(), nullptr);
    PostProcDestroy();
    EXPECT_EQ(PostProcGetActiveTarget(), nullptr);
    for (u32 s = 0; s < POST_SURFACES; ++s)
        EXPECT_EQ(PostProcGetSurface(s), nullptr) << s;
    EXPECT_EQ(PostProcGetInfo().surfaceMask, 0u);
    // A begin after the destroy builds nothing.
    ASSERT_TRUE(PostProcBegin());
    EXPECT_EQ(PostProcGetSurface(POST_SURFACE_RT_SCREEN_A), nullptr);
    PostProcCreate(1u << POST_SURFACE_RT_SCREEN_A);
    EXPECT_NE(PostProcGetSurface(POST_SURFACE_RT_SCREEN_A), nullptr);
    EXPECT_EQ(PostProcGetSurface(POST_SURFACE_RT_SCREEN_B), nullptr);
    // The shadow maps take their side from the setter, in place.
    PostProcCreate(1u << POST_SURFACE_SHADOW_MAP_0);
    const HGrTexture shadow = PostProcGetSurface(POST_SURFACE_SHADOW_MAP_0);
    ASSERT_NE(shadow, nullptr);
    EXPECT_EQ(TextureDims(shadow).x, 1024u);
    PostProcSetShadowDims(256);
    EXPECT_EQ(TextureDims(shadow).x, 256u);
    EXPECT_EQ(PostProcGetDims(POST_SURFACE_SHADOW_MAP_1), (PostProcDims{256, 256}));
}

}  // namespace
