// Helpers of the font tests: glyph bitmaps coded into range files, glyphs
// rasterised from a pinned font file, temporary folders and log capture.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Core/Basics/Log.h"
#include "Core/Basics/Str.h"
#include "Core/Collections/Array.h"
#include "Engine/Gr/Fnt/FntBand.h"
#include "Engine/Gr/Fnt/FntColor.h"
#include "Engine/Gr/Fnt/FntRle.h"
#include "Engine/Gr/Fnt/GrFont.h"
#include "Engine/Gr/Mat/MatTestUtil.h"
#include "Port/Gdi/GdiText.h"

namespace FntTest {

// An uncoded glyph: top row in the cell, width x height coverage, rows packed.
struct Glyph {
    u32 top = 0, width = 1, height = 1;
    std::vector<u8> pixels = {0};
    u8 At(u32 x, u32 y) const { return pixels[y * width + x]; }
};

inline std::vector<byte> Encode(const Glyph& g) {
    TArray<byte> out;
    FntRleEncode(&out, g.top, g.width, g.height, g.pixels.data());
    return std::vector<byte>(out.begin(), out.end());
}

inline std::vector<byte> EncodeAll(const std::vector<Glyph>& glyphs) {
    std::vector<byte> all;
    for (const Glyph& g : glyphs) {
        std::vector<byte> one = Encode(g);
        all.insert(all.end(), one.begin(), one.end());
    }
    return all;
}

// A filled box glyph of one coverage value.
inline Glyph Box(u32 top, u32 w, u32 h, u8 value = 255) {
    Glyph g;
    g.top = top;
    g.width = w;
    g.height = h;
    g.pixels.assign(size_t(w) * h, value);
    return g;
}

// n consecutive character codes from `first`.
inline std::u16string Codes(u32 n, char16_t first = 0x21) {
    std::u16string s;
    for (u32 i = 0; i < n; ++i)
        s.push_back(char16_t(first + i));
    return s;
}

// A deterministic pattern glyph (for characters no installed font has).
inline Glyph Pattern(u32 variant, u32 top, u32 w, u32 h) {
    Glyph g = Box(top, w, h, 0);
    u32 s = variant * 2654435761u + 1;
    for (u8& p : g.pixels) {
        s = s * 1103515245u + 12345u;
        const u32 r = (s >> 16) % 4;
        p = r == 0 ? 0 : r == 1 ? 255 : u8(g_fntCoverageLevels[1 + (s >> 20) % 14]);
    }
    return g;
}

inline const char* PinnedMonoFont() { return "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"; }
inline const char* PinnedSansFont() { return "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"; }

// The glyph of c in a cell of cellHeight rows: the text drawn white on black
// at the top of the cell, cropped vertically to its ink and horizontally to
// its advance (so that side bearings stay part of the bitmap), at most 128.
inline Glyph Raster(CGdiFont* font, char16_t c, u32 cellHeight) {
    const GdiSize ext = font->TextExtent(&c, 1);
    const i32 w = ext.cx > 0 ? ext.cx : 1;
    std::unique_ptr<CGdiSurface> surface(CGdiSurface::Create(w, i32(cellHeight)));
    CGdiDc dc(surface.get());
    dc.SetBkTransparent(true);
    dc.SetTextColor(GdiRgb(255, 255, 255));
    dc.SelectFont(font);
    GdiTextOut(dc, 0, 0, &c, 1);
    u32 first = cellHeight, last = 0;
    for (u32 y = 0; y < cellHeight; ++y)
        for (i32 x = 0; x < w; ++x)
            if (surface->At(x, i32(y)) & 0xFF) {
                first = first < y ? first : y;
                last = last > y ? last : y;
            }
    Glyph g;
    if (first > last) {  // no ink: one empty row
        first = last = 0;
    }
    g.top = first;
    g.width = u32(w) > 128 ? 128 : u32(w);
    g.height = last - first + 1;
    g.pixels.resize(size_t(g.width) * g.height);
    for (u32 y = 0; y < g.height; ++y)
        for (u32 x = 0; x < g.width; ++x)
            g.pixels[y * g.width + x] = u8(surface->At(i32(x), i32(first + y)) & 0xFF);
    return g;
}

// The coverage of a whole line rendered as one image band, the reference the
// band pages are held to: At(x, y) for text column x (from -1, the column
// left of the first glyph) and row y, 0 outside the image.
class LineCoverage {
public:
    LineCoverage(CIGrFont* font, const std::u16string& text, u32 flags) {
        size = font->Measure(text.c_str(), nullptr, 0xFFFFFFFFu, flags, nullptr);
        m_band.InitImage(size);
        const wchar* cursor = text.c_str();
        u32 pen = 0;
        drawn = font->RenderBand(&m_band, 0, &m_dims, nullptr, &cursor, &pen, flags, nullptr, nullptr);
    }
    u32 At(i32 x, i32 y) const {
        if (!drawn || x < -1 || y < 0 || u32(x + 1) >= m_dims.x || u32(y) >= m_dims.y)
            return 0;
        return m_band.Levels()[0][u32(y) * m_dims.x + u32(x + 1)];
    }
    Coord2u size;        // text pixel size
    bool drawn = false;  // the band was rendered

private:
    CFontBand m_band;
    Coord2u m_dims;
};

// The coverage of a cached glyph image of width x height at (x, y): the glyph
// at its top row, 0 outside it or the image.
inline u32 GlyphImageCoverage(const Glyph& g, u32 width, u32 height, i32 x, i32 y) {
    if (x < 0 || y < i32(g.top) || x >= i32(g.width) || y >= i32(g.top + g.height) || x >= i32(width) ||
        y >= i32(height))
        return 0;
    return g.At(u32(x), u32(y) - g.top);
}

// The font's colour ramp of a colour in ARGB 4444, built here.
inline std::vector<u32> Ramp4444(const CIGrFont* font, u32 color) {
    std::vector<u32> ramp(FONT_RAMP_ENTRIES);
    FntColorBuildRamp(ramp.data(), GR_FORMAT_ARGB_4444, color, font->m_low, font->m_high, FntColorConvertFromArgb);
    return ramp;
}

// The ramp value of coverage c next to a shadow or outline coverage q.
inline u32 RampValue(const std::vector<u32>& ramp, u32 c, u32 q) {
    return q ? ramp[FONT_RAMP_BLENDED_BLACK + 256 * (q >> 4) + c] : ramp[FONT_RAMP_NORMAL + c];
}

// A temporary folder whose name is not ASCII; removed with its contents.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/zx-fonts-XXXXXX";
        EXPECT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        m_dir = m_root + "/Schriften-字体";
        EXPECT_EQ(mkdir(m_dir.c_str(), 0700), 0);
    }
    ~TempDir() { EXPECT_EQ(std::system(("rm -rf '" + m_root + "'").c_str()), 0); }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }
    // The engine's UTF-16 form of a path in the folder.
    std::u16string Wide(const std::string& name) const {
        const std::string p = Path(name);
        std::u16string w(p.size() + 1, u'\0');
        const u32 n = StrUtf8ToWide(w.data(), p.c_str(), u32(w.size()));
        w.resize(n);
        return w;
    }
    void Write(const std::string& name, const std::vector<byte>& bytes) const {
        std::ofstream f(Path(name), std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

private:
    std::string m_root, m_dir;
};

// The log capture of the material tests.
using MatTest::Capture;
using MatTest::LineCount;
using MatTest::Lines;

// Captures the log while it lives.
class LogScope {
public:
    LogScope() {
        Lines().clear();
        LogAddCallback(Capture);
    }
    ~LogScope() { LogRemoveCallback(Capture); }
};

}  // namespace FntTest
