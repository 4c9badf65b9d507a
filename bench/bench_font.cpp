// Text of the built-in font: a line of 80 characters measured, and rendered
// into an "ARGB 8888" image (layout, band drawing from the coded glyphs,
// ramp conversion), against the same line drawn by the painter's text on
// FreeType (DejaVu Sans Mono at the same cell height, glyphs cached by the
// painter) into a 32-bit surface. Ratios of medians follow the table.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "BenchMedians.h"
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

void BM_FontRenderImage(benchmark::State& state) {
    GrFontInstall();
    HGrFont font = GrFontCreateBuiltIn();
    const u32 color = 0xFFFFFFFFu;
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

}  // namespace

BENCHMARK(BM_FontMeasure);
BENCHMARK(BM_FontRenderImage)->Arg(0)->Arg(0x10);
BENCHMARK(BM_GdiTextOut);

int main(int argc, char** argv) {
    if (!BenchMedians::Run(&argc, argv))
        return 1;
    if (BenchMedians::Find("BM_FontRenderImage/0") && BenchMedians::Find("BM_GdiTextOut"))
        std::printf("render a line: font / painter on FreeType = %.2fx as fast; with shadow %.2fx\n",
                    BenchMedians::SpeedRatio("BM_FontRenderImage/0", "BM_GdiTextOut"),
                    BenchMedians::SpeedRatio("BM_FontRenderImage/16", "BM_GdiTextOut"));
    return 0;
}
