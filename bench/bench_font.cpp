// Text of the built-in font: a line of 80 characters measured, and rendered
// into an "ARGB 8888" image (layout, band drawing from the coded glyphs,
// ramp conversion), against the same line drawn by the painter's text on
// FreeType (DejaVu Sans Mono at the same cell height, glyphs cached by the
// painter) into a 32-bit surface, and against FreeType itself with its glyphs
// cached: the same font (the built-in glyphs are DejaVu Sans Mono rasterised
// at a cell height of 21), the same line, drawn into a new "ARGB 8888" image
// of the line's size as the font does. Ratios of medians follow the table.
// No script reaches the built-in font: a script's text into an image is
// misc.createFontImage, which draws with the painter on FreeType, a
// character at a time (BM_GdiTextOut measures the painter's text).
#include <ft2build.h>
#include FT_FREETYPE_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchMedians.h"
#include "Core/Basics/Mem.h"
#include "Engine/Gr/Fnt/FntCache.h"
#include "Engine/Gr/Fnt/FntColor.h"
#include "Engine/Gr/Fnt/GrFont.h"
#include "Engine/Gr/Img/ImgMem.h"
#include "Port/Gdi/GdiText.h"

namespace {

const std::u16string& Line() {
    static const std::u16string s =
        u"The quick brown fox jumps over the lazy dog: 0123456789 AVATAR Tokyo {[(<>)]} #%&";
    return s;
}

void BM_FontMeasure(benchmark::State& state) {
    GrFontInstall();
    HGrFont font = GrFontCreateBuiltIn();
    u32 count = 0;
    float width = 0;
    for (auto _ : state) {
        GrFontMeasureText(font, Line().c_str(), u32(Line().size()), 1e6f, 21.0f, 0, &count, &width);
        benchmark::DoNotOptimize(width);
    }
    state.SetItemsProcessed(i64(state.iterations()) * i64(Line().size()));
    HandleClose(font);
}

// Arguments: the effect flags, and 1 for a translucent tinted colour
// (alpha 0xC0: the coverage scaled, where opaque white's is taken as it is).
void BM_FontRenderImage(benchmark::State& state) {
    GrFontInstall();
    HGrFont font = GrFontCreateBuiltIn();
    const u32 color = state.range(1) ? 0xC0FF8040u : 0xFFFFFFFFu;
    const u32 flags = u32(state.range(0));
    for (auto _ : state) {
        Coord2u dims;
        ImgMemBlock image = GrFontRenderImage(font, Line().c_str(), u32(Line().size()), &color, flags,
                                              GR_FORMAT_ARGB_8888, &dims);
        benchmark::DoNotOptimize(image[0][0]);
        ImgMemFree(image);
    }
    state.SetItemsProcessed(i64(state.iterations()) * i64(Line().size()));
    HandleClose(font);
    FntColorCachePurge(true);
}

void BM_GdiTextOut(benchmark::State& state) {
    std::unique_ptr<CGdiFont> font(CGdiFont::CreateFromFile("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
                                                            21, 400, false, GDI_ANTIALIASED_QUALITY));
    if (!font) {
        state.SkipWithError("no DejaVu Sans Mono");
        return;
    }
    const GdiSize ext = font->TextExtent(Line().c_str(), u32(Line().size()));
    for (auto _ : state) {
        std::unique_ptr<CGdiSurface> surface(CGdiSurface::Create(ext.cx + 2, ext.cy + 1));
        CGdiDc dc(surface.get());
        dc.SetBkTransparent(true);
        dc.SetTextColor(GdiRgb(255, 255, 255));
        dc.SelectFont(font.get());
        GdiTextOut(dc, 1, 0, Line().c_str(), u32(Line().size()));
        benchmark::DoNotOptimize(surface->Pixels()[0]);
    }
    state.SetItemsProcessed(i64(state.iterations()) * i64(Line().size()));
}

// FreeType with a glyph cache: each character's coverage bitmap rendered once
// (before the timing), then per call: the line's width from the advances, a
// new zeroed ARGB 8888 image, and each glyph's coverage put in as white with
// coverage alpha (the higher coverage where glyphs overlap).
struct CachedGlyph {
    std::vector<u8> coverage;
    i32 left = 0, top = 0;
    u32 width = 0, rows = 0;
    i32 advance = 0;
};

void BM_FreeTypeCachedImage(benchmark::State& state) {
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    if (FT_Init_FreeType(&library) ||
        FT_New_Face(library, "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", 0, &face)) {
        state.SkipWithError("no DejaVu Sans Mono");
        return;
    }
    FT_Size_RequestRec request{FT_SIZE_REQUEST_TYPE_CELL, 0, 21 * 64, 0, 0};
    FT_Request_Size(face, &request);
    const i32 ascent = i32(face->size->metrics.ascender >> 6);
    const u32 height = 21;
    std::vector<CachedGlyph> cache(128);
    for (char16_t c : Line()) {
        CachedGlyph& g = cache[c];
        if (g.advance || FT_Load_Char(face, c, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL))
            continue;
        const FT_Bitmap& b = face->glyph->bitmap;
        g.left = face->glyph->bitmap_left;
        g.top = face->glyph->bitmap_top;
        g.width = b.width;
        g.rows = b.rows;
        g.advance = i32(face->glyph->advance.x >> 6);
        g.coverage.resize(size_t(b.width) * b.rows);
        for (u32 y = 0; y < b.rows; ++y)
            std::memcpy(g.coverage.data() + size_t(y) * b.width, b.buffer + y * b.pitch, b.width);
    }
    for (auto _ : state) {
        i32 width = 0;
        for (char16_t c : Line())
            width += cache[c].advance;
        const size_t pixels = size_t(width) * height;
        u32* image = static_cast<u32*>(std::calloc(pixels, 4));
        i32 pen = 0;
        for (char16_t c : Line()) {
            const CachedGlyph& g = cache[c];
            const i32 x0 = pen + g.left, y0 = ascent - g.top;
            for (u32 y = 0; y < g.rows; ++y) {
                const i32 ty = y0 + i32(y);
                if (ty < 0 || ty >= i32(height))
                    continue;
                u32* row = image + size_t(ty) * width;
                const u8* from = g.coverage.data() + size_t(y) * g.width;
                for (u32 x = 0; x < g.width; ++x) {
                    const i32 tx = x0 + i32(x);
                    if (tx < 0 || tx >= width || !from[x])
                        continue;
                    const u32 alpha = row[tx] >> 24;
                    if (from[x] > alpha)
                        row[tx] = (u32(from[x]) << 24) | 0xFFFFFFu;
                }
            }
            pen += g.advance;
        }
        benchmark::DoNotOptimize(image[0]);
        std::free(image);
    }
    state.SetItemsProcessed(i64(state.iterations()) * i64(Line().size()));
    FT_Done_Face(face);
    FT_Done_FreeType(library);
}

}  // namespace

BENCHMARK(BM_FreeTypeCachedImage);
BENCHMARK(BM_FontMeasure);
BENCHMARK(BM_FontRenderImage)->Args({0, 0})->Args({0x10, 0})->Args({0, 1});
BENCHMARK(BM_GdiTextOut);

int main(int argc, char** argv) {
    // The heap as the program sets it up at its start (both sides allocate
    // their image from it).
    MemHeapCreate();
    if (!BenchMedians::Run(&argc, argv))
        return 1;
    if (BenchMedians::Find("BM_FontRenderImage/0/0") && BenchMedians::Find("BM_GdiTextOut"))
        std::printf("render a line: font / painter on FreeType = %.2fx as fast; with shadow %.2fx\n",
                    BenchMedians::SpeedRatio("BM_FontRenderImage/0/0", "BM_GdiTextOut"),
                    BenchMedians::SpeedRatio("BM_FontRenderImage/16/0", "BM_GdiTextOut"));
    if (BenchMedians::Find("BM_FontRenderImage/0/0") && BenchMedians::Find("BM_FreeTypeCachedImage"))
        std::printf("render a line: font / FreeType with cached glyphs = %.2fx as fast (spreads %.1f%% / %.1f%%)\n",
                    BenchMedians::SpeedRatio("BM_FontRenderImage/0/0", "BM_FreeTypeCachedImage"),
                    BenchMedians::SpreadPercent("BM_FontRenderImage/0/0"),
                    BenchMedians::SpreadPercent("BM_FreeTypeCachedImage"));
    if (BenchMedians::Find("BM_GdiTextOut") && BenchMedians::Find("BM_FreeTypeCachedImage"))
        std::printf("render a line: painter on FreeType / FreeType with cached glyphs = %.2fx as fast (spreads %.1f%% / "
                    "%.1f%%)\n",
                    BenchMedians::SpeedRatio("BM_GdiTextOut", "BM_FreeTypeCachedImage"),
                    BenchMedians::SpreadPercent("BM_GdiTextOut"),
                    BenchMedians::SpreadPercent("BM_FreeTypeCachedImage"));
    if (BenchMedians::Find("BM_FontRenderImage/0/1") && BenchMedians::Find("BM_FreeTypeCachedImage"))
        std::printf("render a line in a translucent tint: font / FreeType with cached glyphs (white) = %.2fx as fast\n",
                    BenchMedians::SpeedRatio("BM_FontRenderImage/0/1", "BM_FreeTypeCachedImage"));
    return 0;
}
