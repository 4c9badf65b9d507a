// Text models drawn through the graphics core on the GL device (surfaceless
// EGL, llvmpipe): a line of text from band pages and from cached glyphs,
// placed by a camera with an orthographic projection of one world unit per
// pixel, lands on the pixels its glyphs' coverage predicts through the
// font's thresholds and colour ramp, blended over the cleared frame.
//
// Both kinds of model put the texel centres on the pixel centres (the texture
// coordinates carry the half texel), so every pixel shows exactly one texel
// and filtering adds nothing: 4-bit channels widen to 8 exactly (x 17), and a
// shift of one column or row, a wrong threshold or ramp changes whole
// channels. What is left is the frame-buffer blend by a partial alpha, which
// the device computes in 8-bit arithmetic that does not always round to
// nearest: 1 per colour channel on the text (kTolerance). Every pixel away
// from the text keeps the clear colour exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "Engine/Gr/Dx9/Dx9GlSupport.h"
#include "Engine/Gr/Fnt/FntCache.h"
#include "Engine/Gr/Fnt/FntColor.h"
#include "Engine/Gr/Fnt/FntGeo.h"
#include "Engine/Gr/Fnt/GrFont.h"
#include "Engine/Gr/GrArea.h"
#include "Engine/Gr/GrCamera.h"
#include "Engine/Gr/GrMat.h"
#include "Engine/Gr/GrModelScene.h"
#include "Engine/Gr/GrSort.h"
#include "Engine/Gr/GrTrans.h"
#include "FntTestUtil.h"

using namespace FntTest;

namespace {

constexpr u32 W = 384, H = 32;
constexpr int kTolerance = 1;
constexpr u32 kClear = 0xFF284A6Cu;
// The line's lower left corner in world units (= pixels from the lower left).
constexpr i32 kX = 7, kY = 9;
const float kPos[3] = {float(kX), float(kY), 0.5f};
const float kWidePixels[4] = {-1e6f, -1e6f, 1e6f, 1e6f};

// Pixels as four channels 0-255 in floating point (b, g, r, a).
struct Color {
    double c[4];
};
Color Of(u32 argb) {
    return {{double(argb & 255), double((argb >> 8) & 255), double((argb >> 16) & 255), double(argb >> 24)}};
}
// An ARGB 4444 texel widened to 8 bits per channel.
Color Of4444(u32 t) {
    return {{double((t & 15) * 17), double(((t >> 4) & 15) * 17), double(((t >> 8) & 15) * 17),
             double(((t >> 12) & 15) * 17)}};
}
// Source over destination by the source's alpha, rounded as the frame buffer
// stores it; the frame buffer keeps its own alpha (it has none to blend).
Color Blend(const Color& src, const Color& dst) {
    Color out = dst;
    const double a = src.c[3] / 255;
    for (int i = 0; i < 3; ++i)
        out.c[i] = std::round(src.c[i] * a + dst.c[i] * (1 - a));
    return out;
}
Color Modulate(const Color& a, const Color& b) {
    Color out;
    for (int i = 0; i < 4; ++i)
        out.c[i] = a.c[i] * b.c[i] / 255;
    return out;
}

// The picture the text should make: per pixel the colour, and whether the
// text reaches it at all.
struct Picture {
    std::vector<Color> color = std::vector<Color>(W * H, Of(kClear));
    std::vector<bool> text = std::vector<bool>(W * H, false);
    void Put(i32 x, i32 y, const Color& src) {
        ASSERT_TRUE(x >= 0 && y >= 0 && x < i32(W) && y < i32(H)) << x << "," << y;
        color[size_t(y) * W + size_t(x)] = Blend(src, color[size_t(y) * W + size_t(x)]);
        text[size_t(y) * W + size_t(x)] = true;
    }
};

// Compares the read-back pixels with the picture: exact away from the text,
// within kTolerance per colour channel on it. `inked` counts the text pixels
// that differ visibly from the clear colour.
::testing::AssertionResult Matches(const std::vector<u32>& pixels, const Picture& want, u32* inked) {
    *inked = 0;
    const Color clear = Of(kClear);
    for (u32 y = 0; y < H; ++y)
        for (u32 x = 0; x < W; ++x) {
            const Color got = Of(pixels[y * W + x]);
            const Color& w = want.color[y * W + x];
            int worst = 0, fromClear = 0;
            for (int i = 0; i < 3; ++i) {
                worst = std::max(worst, int(std::fabs(got.c[i] - w.c[i])));
                fromClear = std::max(fromClear, int(std::fabs(w.c[i] - clear.c[i])));
            }
            const bool onText = want.text[y * W + x];
            if (worst > (onText ? kTolerance : 0)) {
                char text[128];
                std::snprintf(text, sizeof text, "pixel %u,%u is 0x%08x, expected about %02x%02x%02x%s", x, y,
                              pixels[y * W + x], u32(w.c[2]), u32(w.c[1]), u32(w.c[0]),
                              onText ? "" : " (no text here)");
                return ::testing::AssertionFailure() << text;
            }
            *inked += onText && fromClear > 8;
        }
    return ::testing::AssertionSuccess();
}

// Pattern glyphs of every coverage level for the characters from 0x21.
std::vector<Glyph> PatternGlyphs(u32 count) {
    std::vector<Glyph> glyphs;
    for (u32 i = 0; i < count; ++i)
        glyphs.push_back(Pattern(i + 7, i % 3, 9 + i % 4, 11));
    return glyphs;
}

class FontPixelTest : public Dx9GlFixture {
protected:
    void SetUp() override {
        if (!StartGl(W, H))
            GTEST_SKIP() << "no GL device (surfaceless EGL) on this machine";
        GrMaterialInstall();
        GrFontInstall();
        GrDeviceSetActive(m_device);
        m_previous = GrTransformStacksSetActive(&m_stacks);
        GrTransformIdentity(GR_TRANSFORM_WORLD);
        GrTransformIdentity(GR_TRANSFORM_VIEW);
        GrTransformIdentity(GR_TRANSFORM_PROJECTION);
        GrTransformOrtho(GR_TRANSFORM_PROJECTION, float4{0, 0, float(W), float(H)}, 1.0f);
        m_area = GrAreaCreate();
        m_camera = GrCameraCreate();
        GrCameraSetArea(m_camera, m_area);
        GrCameraSetFrustum(m_camera);
        m_started = true;
    }
    void TearDown() override {
        if (m_started) {
            for (HGrModel m : m_models)
                HandleClose(m);
            for (HGrFont f : m_fonts)
                HandleClose(f);
            IGrSortGetPendingCount();  // lets go of the models of flushed draws
            IGrFontEndFrame();
            HandleClose(m_camera);
            HandleClose(m_area);
            GrTransformStacksSetActive(m_previous);
        }
        Dx9GlFixture::TearDown();
        FntColorCachePurge(true);
    }
    // A font of cell 12 x 14 with pattern glyphs from 0x21 and thresholds
    // that make both ends of the ramp and its slopes matter.
    CIGrFont* PatternFont(const std::vector<Glyph>& glyphs) {
        const u8 low[2] = {20, 120}, high[2] = {160, 230};
        HGrFont f = GrFontCreateEx(low, high, 1, 4, 12, 14);
        m_fonts.push_back(f);
        const std::vector<byte> bytes = EncodeAll(glyphs);
        EXPECT_TRUE(GrFontAddMemoryRange(0, 0x21, u32(bytes.size()), bytes.data()));
        return IGrFontFromHandle(f);
    }
    // Clears, draws the model seen by the camera, reads the frame back.
    std::vector<u32> Draw(HGrModel model) {
        m_models.push_back(model);
        GrModelSetArea(model, m_area);
        GrDeviceClear(m_device, GR_CLEAR_COLOR | GR_CLEAR_DEPTH, &kClear);
        GrDeviceRenderFromCamera(m_device, m_camera, 0);
        EXPECT_TRUE(GrDeviceFlush(m_device));
        std::vector<u32> pixels(W * H, 0);
        EXPECT_TRUE(GrDeviceReadColorBuffer(m_device, GR_FORMAT_ARGB_8888, W, H, pixels.data()));
        GrModelSetArea(model, nullptr);
        return pixels;
    }
    // The frame row of text row r of a line kY above the bottom, h rows high.
    static i32 Row(u32 r, u32 h) { return i32(H) - kY - i32(h) + i32(r); }

    CGrTransformStacks m_stacks;
    CGrTransformStacks* m_previous = nullptr;
    HGrArea m_area = nullptr;
    HGrCamera m_camera = nullptr;
    std::vector<HGrFont> m_fonts;
    std::vector<HGrModel> m_models;
    bool m_started = false;
};

}  // namespace

TEST_F(FontPixelTest, BandPageLineShowsTheRampOfItsCoverage) {
    CIGrFont* font = PatternFont(PatternGlyphs(40));
    HGrFont handle = m_fonts.back();
    // A line of two bands (the second starts on the last column of the
    // first) in a colour whose alpha lets the clear colour through; plain
    // and with the shadow, whose blended ramps follow the neighbour's
    // coverage within each band.
    const std::u16string text = Codes(30);
    const u32 color = 0xE0F0A040u;
    const std::vector<u32> ramp = Ramp4444(font, color);
    for (u32 flags : {0u, u32(FONT_EFFECT_SHADOW)}) {
        const LineCoverage line(font, text, flags);
        ASSERT_TRUE(line.drawn);
        ASSERT_GT(line.size.x, 256u);
        ASSERT_LT(line.size.x + kX + 1, W);
        // Frame column kX + j shows text column j - 1 (the bands keep one
        // column left of the first glyph) from band j / 255, which starts at
        // text column 255 n - 1; the quads end on the last text column.
        Picture want;
        for (u32 r = 0; r < line.size.y; ++r)
            for (i32 j = 0; j <= i32(line.size.x); ++j) {
                const i32 x = j - 1, y = i32(r), bandLeft = 255 * (j / 255) - 1;
                const u32 q = flags && x - 1 >= bandLeft ? line.At(x - 1, y - 1) : 0;
                want.Put(kX + j, Row(r, line.size.y), Of4444(RampValue(ramp, line.At(x, y), q)));
            }
        HGrModel model = GrFontBuildModel(handle, text.c_str(), u32(text.size()), float(line.size.y), kPos, kWidePixels,
                                          &color, flags);
        ASSERT_EQ(IGrModelFromHandle(model)->m_submodelCount, 1u);
        u32 inked = 0;
        EXPECT_TRUE(Matches(Draw(model), want, &inked)) << "flags " << flags;
        EXPECT_GT(inked, line.size.x * line.size.y / 4) << "most of the line is ink";
    }
}

TEST_F(FontPixelTest, CachedGlyphLineShowsTheTintedRampOfEachGlyph) {
    const std::vector<Glyph> glyphs = PatternGlyphs(24);
    // The two-stage material the device prepares, then the one-layer
    // material a font falls back to: the same pixels.
    for (u32 mode : {1u, 0u}) {
        CIGrFont* font = PatternFont(glyphs);
        font->m_glyphMaterialMode = mode;
        const std::u16string text = Codes(u32(glyphs.size()));
        const u32 color = 0xFFFFB060u;
        CIGrModel* built = IGrFontBuildCachedModel(font, text.c_str(), nullptr, 14.0f, kPos, kWidePixels, &color, 0);
        EXPECT_EQ(font->m_glyphMaterialMode, mode ? 2u : 0u) << "the GL device runs the two-stage material";
        ASSERT_EQ(built->m_submodelCount, 1u) << "all glyphs in one sheet";
        // The quads in drawing order, each glyph image from its top left.
        auto* geometry = static_cast<CIGrFontGeometry*>(built->m_submodel[0].dynaset);
        ASSERT_EQ(geometry->m_characters.Count() * 4, geometry->m_vertexCount);
        const auto* v = reinterpret_cast<const FontGlyphVertex*>(geometry->m_vertex.Ptr());
        const std::vector<u32> ramp = Ramp4444(font, 0xFFFFFFFFu);
        Picture want;
        for (u32 q = 0; q < geometry->m_characters.Count(); ++q) {
            const u16 c = geometry->m_characters[q];
            const Glyph& g = glyphs[c - 0x21];
            const FontCachedGlyph* cached = IGrFontCacheGet()->GetCachedGlyph(c, font->m_id, 0);
            ASSERT_NE(cached, nullptr);
            const float left = v[4 * q].x;
            ASSERT_EQ(left, std::floor(left));
            ASSERT_EQ(v[4 * q + 1].x - left, float(cached->width));
            for (u32 r = 0; r < 14; ++r)
                for (u32 k = 0; k < cached->width; ++k) {
                    const u32 texel = ramp[GlyphImageCoverage(g, cached->width, cached->height, i32(k), i32(r))];
                    want.Put(i32(left) + i32(k), Row(r, 14), Modulate(Of4444(texel), Of(color)));
                }
        }
        u32 inked = 0;
        EXPECT_TRUE(Matches(Draw(IGrModelMakeHandle(built)), want, &inked)) << "mode " << mode;
        EXPECT_GT(inked, u32(glyphs.size()) * 9 * 11 / 4) << "mode " << mode;
    }
}
