// Fonts through fontconfig and FreeType, text drawing and measuring, and
// caret positions of a shaped line through HarfBuzz.
#include "Port/Gdi/GdiText.h"

#include "Core/Basics/Log.h"
#include "Core/Basics/Str.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include <fontconfig/fontconfig.h>
#include <hb-ft.h>
#include <hb.h>

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// One FreeType library for the process; opening and closing faces is
// serialised on it, as is font matching.
std::atomic<bool>& SharedMatcher() {
    static std::atomic<bool> s_shared{false};
    return s_shared;
}

std::mutex& LibraryLock() {
    static std::mutex lock;
    return lock;
}
FT_Library Library() {
    static FT_Library lib = [] {
        FT_Library l = nullptr;
        if (FT_Init_FreeType(&l) != 0) {
            LogPrintf(LOG_ERROR, "Gdi: the font rasteriser does not start");
            return FT_Library(nullptr);
        }
        return l;
    }();
    return lib;
}

std::string Utf8Of(const wchar* text) {
    if (!text)
        return std::string();
    u32 n = 0;
    while (text[n])
        ++n;
    std::string out(size_t(n) * 3 + 1, '\0');
    u32 len = StrWideToUtf8(out.data(), text, u32(out.size()), STR_UTF_REPLACE);
    out.resize(std::min<size_t>(len, out.size()));
    out.resize(std::strlen(out.c_str()));
    return out;
}

// The next code point of UTF-16 text; a lone surrogate reads as U+FFFD.
u32 NextCodePoint(const wchar* text, u32 length, u32* i) {
    u32 c = text[*i];
    ++*i;
    if (c >= 0xD800 && c < 0xDC00 && *i < length && text[*i] >= 0xDC00 && text[*i] < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (text[*i] - 0xDC00);
        ++*i;
    } else if (c >= 0xD800 && c < 0xE000) {
        c = 0xFFFD;
    }
    return c;
}

// Starts font matching once; the caller holds LibraryLock.
bool MatcherStarted() {
    static const bool s_started = [] {
        if (!FcInit())
            return false;
        // The matcher's configuration and caches live until the process
        // ends; they are handed back then so that leak checks stay quiet.
        std::atexit([] {
            if (!SharedMatcher())
                FcFini();
        });
        return true;
    }();
    return s_started;
}

// The file of the installed scalable face that font matching finds best for
// a code point (near the family given), or "" when there is none.
std::string MatchFileForChar(const std::string& family, u32 cp) {
    std::lock_guard<std::mutex> hold(LibraryLock());
    if (!MatcherStarted())
        return std::string();
    FcPattern* pat = FcPatternCreate();
    FcCharSet* set = FcCharSetCreate();
    FcCharSetAddChar(set, cp);
    FcPatternAddCharSet(pat, FC_CHARSET, set);
    if (!family.empty())
        FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
    FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(nullptr, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    std::string file;
    FcResult result = FcResultNoMatch;
    if (FcFontSet* fonts = FcFontSort(nullptr, pat, FcFalse, nullptr, &result)) {
        for (int i = 0; i < fonts->nfont && file.empty(); ++i) {
            FcCharSet* has = nullptr;
            FcChar8* name = nullptr;
            if (FcPatternGetCharSet(fonts->fonts[i], FC_CHARSET, 0, &has) == FcResultMatch &&
                FcCharSetHasChar(has, cp) &&
                FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &name) == FcResultMatch && name)
                file = reinterpret_cast<const char*>(name);
        }
        FcFontSetDestroy(fonts);
    }
    FcCharSetDestroy(set);
    FcPatternDestroy(pat);
    return file;
}

}  // namespace

class CGdiFontImpl {
public:
    FT_Face face = nullptr;
    std::string path;
    std::string family;   // the face's family name, for finding faces like it
    i32 ascent = 0, descent = 0, ppem = 0;
    bool antialiased = false;
    // Faces of other installed fonts for characters this face lacks, by file,
    // and the face found for each such character (null: none has it).
    mutable std::map<std::string, FT_Face> fallbackFaces;
    mutable std::map<u32, FT_Face> fallbackFor;

    i32 LoadFlags() const { return antialiased ? FT_LOAD_TARGET_NORMAL : FT_LOAD_TARGET_MONO; }

    // The face that draws a code point and its glyph index there: this face
    // when it has the character, else the installed face that font matching
    // finds for it (sized alike), else this face's missing-glyph box.
    FT_Face FaceFor(u32 cp, FT_UInt* index) const {
        *index = FT_Get_Char_Index(face, cp);
        if (*index || cp < 0x20)
            return face;
        auto known = fallbackFor.find(cp);
        FT_Face other = known != fallbackFor.end() ? known->second : LoadFallback(cp);
        if (!other)
            return face;
        *index = FT_Get_Char_Index(other, cp);
        return other;
    }

    // Loads the glyph of a code point into its face's slot; null when it
    // cannot load.
    FT_GlyphSlot LoadGlyph(u32 cp) const {
        FT_UInt index = 0;
        FT_Face f = FaceFor(cp, &index);
        if (FT_Load_Glyph(f, index, LoadFlags()) != 0)
            return nullptr;
        return f->glyph;
    }

    // A code point's glyph as drawn: its advance and its rendered bitmap,
    // kept from the first time it is asked for (measuring a character and
    // drawing it loaded, hinted and rendered the glyph each time).
    struct CGlyph {
        bool loaded = false;     // false: the glyph cannot load (no advance, nothing drawn)
        bool rendered = false;   // false: loaded, but nothing to draw
        i64 advance = 0;         // 26.6
        i32 left = 0, top = 0;   // bitmap_left, bitmap_top
        u32 rows = 0, width = 0, pitch = 0;
        u8 pixelMode = 0;
        std::vector<u8> bits;    // rows x pitch bytes, top row first
    };
    // Glyphs kept per font; past this many, further ones are made each time.
    static constexpr size_t MAX_KEPT_GLYPHS = 4096;
    mutable std::unordered_map<u32, CGlyph> glyphs;
    // The kept glyphs of the first code points, found without a look-up.
    static constexpr u32 ASCII_GLYPHS = 128;
    mutable const CGlyph* ascii[ASCII_GLYPHS] = {};

    // The glyph of a code point; `scratch` holds it when the font keeps no
    // more glyphs.
    const CGlyph& Glyph(u32 cp, CGlyph* scratch) const {
        if (cp < ASCII_GLYPHS && ascii[cp])
            return *ascii[cp];
        auto kept = glyphs.find(cp);
        if (kept != glyphs.end())
            return kept->second;
        CGlyph made;
        if (FT_GlyphSlot g = LoadGlyph(cp)) {
            made.loaded = true;
            made.advance = g->advance.x;
            if (FT_Render_Glyph(g, antialiased ? FT_RENDER_MODE_NORMAL : FT_RENDER_MODE_MONO) == 0) {
                const FT_Bitmap& bm = g->bitmap;
                made.rendered = true;
                made.left = g->bitmap_left;
                made.top = g->bitmap_top;
                made.rows = bm.rows;
                made.width = bm.width;
                made.pitch = u32(bm.pitch < 0 ? -bm.pitch : bm.pitch);
                made.pixelMode = u8(bm.pixel_mode);
                made.bits.resize(size_t(made.rows) * made.pitch);
                for (u32 row = 0; row < bm.rows && made.pitch; ++row)
                    std::memcpy(made.bits.data() + size_t(row) * made.pitch, bm.buffer + i64(row) * bm.pitch,
                                made.pitch);
            }
        }
        if (glyphs.size() >= MAX_KEPT_GLYPHS) {
            *scratch = std::move(made);
            return *scratch;
        }
        const CGlyph& stored = glyphs.emplace(cp, std::move(made)).first->second;
        if (cp < ASCII_GLYPHS)
            ascii[cp] = &stored;  // the map's elements stay where they are
        return stored;
    }

    // Advance of a code point in 26.6 pixels (0 when the glyph cannot load).
    i32 Advance(u32 cp) const {
        CGlyph scratch;
        return i32(Glyph(cp, &scratch).advance);
    }

    ~CGdiFontImpl() {
        std::lock_guard<std::mutex> hold(LibraryLock());
        for (auto& entry : fallbackFaces)
            if (entry.second)
                FT_Done_Face(entry.second);
        if (face)
            FT_Done_Face(face);
    }

private:
    FT_Face LoadFallback(u32 cp) const {
        FT_Face found = nullptr;
        std::string file = MatchFileForChar(family, cp);
        if (!file.empty() && file != path) {
            auto it = fallbackFaces.find(file);
            if (it == fallbackFaces.end()) {
                FT_Face f = nullptr;
                {
                    std::lock_guard<std::mutex> hold(LibraryLock());
                    if (Library() && FT_New_Face(Library(), file.c_str(), 0, &f) != 0)
                        f = nullptr;
                }
                if (f && (!FT_IS_SCALABLE(f) || FT_Set_Pixel_Sizes(f, 0, FT_UInt(ppem)) != 0)) {
                    std::lock_guard<std::mutex> hold(LibraryLock());
                    FT_Done_Face(f);
                    f = nullptr;
                }
                it = fallbackFaces.emplace(file, f).first;
            }
            if (it->second && FT_Get_Char_Index(it->second, cp))
                found = it->second;
        }
        fallbackFor[cp] = found;
        return found;
    }
};

CGdiFont* CGdiFont::CreateFromFile(const char* path, i32 height, i32 weight, bool italic, u32 quality) {
    (void)weight;
    (void)italic;   // the file is the face; weight and slant chose it
    if (!path || !*path)
        return nullptr;
    auto impl = std::make_unique<CGdiFontImpl>();
    impl->path = path;
    {
        std::lock_guard<std::mutex> hold(LibraryLock());
        if (!Library() || FT_New_Face(Library(), path, 0, &impl->face) != 0) {
            impl->face = nullptr;
            LogPrintf(LOG_ERROR, "Gdi: cannot load the font file \"%s\"", path);
            return nullptr;
        }
    }
    FT_Face f = impl->face;
    if (!FT_IS_SCALABLE(f) || f->units_per_EM == 0) {
        LogPrintf(LOG_ERROR, "Gdi: the font file \"%s\" has no outlines", path);
        return nullptr;
    }
    // Ascent and descent in font units: the OS/2 table's window metrics when
    // present, the horizontal header's otherwise.
    i64 asc = f->ascender, desc = -i64(f->descender);
    if (const TT_OS2* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(f, FT_SFNT_OS2))) {
        if (os2->usWinAscent + os2->usWinDescent > 0) {
            asc = os2->usWinAscent;
            desc = os2->usWinDescent;
        }
    }
    if (asc + desc <= 0) {
        asc = f->units_per_EM;
        desc = 0;
    }
    i64 upem = f->units_per_EM;
    i64 ppem = height < 0 ? -i64(height) : height == 0 ? 12 : (i64(height) * upem + (asc + desc) / 2) / (asc + desc);
    ppem = std::clamp<i64>(ppem, 1, 4096);
    if (FT_Set_Pixel_Sizes(f, 0, FT_UInt(ppem)) != 0) {
        LogPrintf(LOG_ERROR, "Gdi: the font file \"%s\" cannot be sized to %d pixels", path, int(ppem));
        return nullptr;
    }
    impl->ppem = i32(ppem);
    impl->ascent = i32((asc * ppem + upem / 2) / upem);
    if (height > 0)
        impl->descent = std::max(0, height - impl->ascent);
    else
        impl->descent = i32((desc * ppem + upem / 2) / upem);
    impl->antialiased = quality == GDI_ANTIALIASED_QUALITY || quality == GDI_CLEARTYPE_QUALITY;
    if (f->family_name)
        impl->family = f->family_name;
    return new CGdiFont(impl.release());
}

void GdiFontShareMatcher() { SharedMatcher() = true; }

CGdiFont* CGdiFont::Create(const wchar* face, i32 height, i32 weight, bool italic, u32 quality) {
    std::string family = Utf8Of(face);
    std::string file;
    {
        std::lock_guard<std::mutex> hold(LibraryLock());
        if (!MatcherStarted()) {
            LogPrintf(LOG_ERROR, "Gdi: font matching does not start");
            return nullptr;
        }
        FcPattern* pat = FcPatternCreate();
        if (!family.empty())
            FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
        FcPatternAddInteger(pat, FC_WEIGHT, weight >= 600 ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
        FcPatternAddInteger(pat, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
        FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
        FcConfigSubstitute(nullptr, pat, FcMatchPattern);
        FcDefaultSubstitute(pat);
        FcResult result = FcResultNoMatch;
        FcPattern* match = FcFontMatch(nullptr, pat, &result);
        FcChar8* name = nullptr;
        if (match && FcPatternGetString(match, FC_FILE, 0, &name) == FcResultMatch && name)
            file = reinterpret_cast<const char*>(name);
        if (match)
            FcPatternDestroy(match);
        FcPatternDestroy(pat);
    }
    if (file.empty()) {
        LogPrintf(LOG_ERROR, "Gdi: no installed font matches \"%s\"", family.c_str());
        return nullptr;
    }
    return CreateFromFile(file.c_str(), height, weight, italic, quality);
}

CGdiFont::~CGdiFont() { delete m_impl; }
const char* CGdiFont::FilePath() const { return m_impl->path.c_str(); }
const char* CGdiFont::Family() const { return m_impl->family.c_str(); }
i32 CGdiFont::Ascent() const { return m_impl->ascent; }
i32 CGdiFont::Descent() const { return m_impl->descent; }
i32 CGdiFont::PixelSize() const { return m_impl->ppem; }
bool CGdiFont::Antialiased() const { return m_impl->antialiased; }

GdiSize CGdiFont::TextExtent(const wchar* text, u32 length) const {
    i64 w = 0;
    for (u32 i = 0; text && i < length;)
        w += m_impl->Advance(NextCodePoint(text, length, &i));
    return {i32((w + 32) >> 6), Height()};
}

GdiSize GdiTextExtent(const CGdiDc& dc, const wchar* text, u32 length) {
    return dc.Font() ? dc.Font()->TextExtent(text, length) : GdiSize{0, 0};
}

namespace {

// Each colour channel of the text blended over the pixel by the glyph's
// coverage a (1 to 254): (t * a + b * (255 - a) + 127) / 255, rounded down.
// Red and blue share one 32-bit word (each 16-bit half holds at most
// 255 * 255 + 127), and the division by 255 is (x + 1 + (x >> 8)) >> 8,
// equal to it for every such x. The alpha byte is kept.
inline u32 BlendCoverage(u32 d, u32 colour, u32 a) {
    const u32 na = 255 - a;
    u32 rb = (colour & 0xFF00FFu) * a + (d & 0xFF00FFu) * na + 0x007F007Fu;
    u32 g = ((colour >> 8) & 0xFFu) * a + ((d >> 8) & 0xFFu) * na + 0x7Fu;
    rb = ((rb + 0x00010001u + ((rb >> 8) & 0x00FF00FFu)) >> 8) & 0x00FF00FFu;
    g = (g + 1 + (g >> 8)) >> 8;
    return (d & 0xFF000000u) | rb | (g << 8);
}

// (t * a + b * (255 - a) + 127) / 255 in 16-bit lanes.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i Blend16Avx2(__m256i t, __m256i b, __m256i a) {
    const __m256i x = _mm256_add_epi16(
        _mm256_add_epi16(_mm256_mullo_epi16(t, a), _mm256_mullo_epi16(b, _mm256_sub_epi16(_mm256_set1_epi16(255), a))),
        _mm256_set1_epi16(127));
    return _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(x, _mm256_set1_epi16(1)), _mm256_srli_epi16(x, 8)), 8);
}

// Whether text blends eight pixels at a time (where the processor has AVX2).
std::atomic<bool>& WideBlend() {
    static std::atomic<bool> s_wide{__builtin_cpu_supports("avx2") != 0};
    return s_wide;
}

// Four pixels blended by their coverage bytes (SSE2, which every x86-64
// processor has): the sum and division in 16-bit lanes, for every coverage
// alike (none gives the pixel back, full the text colour).
inline void BlendFour(u32* d, u32 four, __m128i text) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
    auto blend = [&](__m128i b, __m128i a) {
        __m128i x = _mm_add_epi16(
            _mm_add_epi16(_mm_mullo_epi16(text, a), _mm_mullo_epi16(b, _mm_sub_epi16(_mm_set1_epi16(255), a))),
            _mm_set1_epi16(127));
        return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(x, _mm_set1_epi16(1)), _mm_srli_epi16(x, 8)), 8);
    };
    __m128i a = _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(four)), zero);
    a = _mm_unpacklo_epi16(a, a);
    const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d));
    const __m128i low = blend(_mm_unpacklo_epi8(pixels, zero), _mm_unpacklo_epi32(a, a));
    const __m128i high = blend(_mm_unpackhi_epi8(pixels, zero), _mm_unpackhi_epi32(a, a));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                     _mm_or_si128(_mm_and_si128(pixels, alpha), _mm_andnot_si128(alpha, _mm_packus_epi16(low, high))));
}

// Eight pixels at a time where the processor has AVX2, over `rows` rows of
// n pixels (the surface's rows `stride` pixels apart, the coverage's `pitch`
// bytes): the same sum and division in 16-bit lanes; then four at a time,
// then one by one.
[[gnu::target("avx2")]] void BlendCoverageRowsAvx2(u32* d, size_t stride, const u8* coverage, size_t pitch,
                                                   i64 rows, i64 n, u32 colour) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i text = _mm256_unpacklo_epi8(_mm256_set1_epi32(int(colour)), zero);
    const __m128i text4 = _mm_unpacklo_epi8(_mm_set1_epi32(int(colour)), _mm_setzero_si128());
    const __m256i alpha = _mm256_set1_epi32(int(0xFF000000u));
    for (i64 row = 0; row < rows; ++row, d += stride, coverage += pitch) {
        i64 i = 0;
        for (; i + 8 <= n; i += 8) {
            u64 eight;
            std::memcpy(&eight, coverage + i, 8);
            if (!eight)
                continue;
            // Coverage of pixels 0-3 | 4-7 as 32-bit words, each a copy in both halves.
            __m256i a = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(i64(eight)));
            a = _mm256_or_si256(a, _mm256_slli_epi32(a, 16));
            __m256i* at = reinterpret_cast<__m256i*>(d + i);
            const __m256i pixels = _mm256_loadu_si256(at);
            // Unpacking works within each 128-bit half: pixels 0, 1 | 4, 5 low, 2, 3 | 6, 7 high.
            const __m256i low = Blend16Avx2(text, _mm256_unpacklo_epi8(pixels, zero), _mm256_unpacklo_epi32(a, a));
            const __m256i high = Blend16Avx2(text, _mm256_unpackhi_epi8(pixels, zero), _mm256_unpackhi_epi32(a, a));
            _mm256_storeu_si256(at, _mm256_or_si256(_mm256_and_si256(pixels, alpha),
                                                    _mm256_andnot_si256(alpha, _mm256_packus_epi16(low, high))));
        }
        if (i + 4 <= n) {
            u32 four;
            std::memcpy(&four, coverage + i, 4);
            if (four)
                BlendFour(d + i, four, text4);
            i += 4;
        }
        for (; i < n; ++i)
            if (coverage[i])
                d[i] = BlendCoverage(d[i], colour, coverage[i]);
    }
}

// The same four pixels at a time, then one by one, on any x86-64 processor.
void BlendCoverageRows(u32* d, size_t stride, const u8* coverage, size_t pitch, i64 rows, i64 n, u32 colour) {
    const __m128i text = _mm_unpacklo_epi8(_mm_set1_epi32(int(colour)), _mm_setzero_si128());
    for (i64 row = 0; row < rows; ++row, d += stride, coverage += pitch) {
        i64 i = 0;
        for (; i + 4 <= n; i += 4) {
            u32 four;
            std::memcpy(&four, coverage + i, 4);
            if (four)
                BlendFour(d + i, four, text);
        }
        for (; i < n; ++i)
            if (coverage[i])
                d[i] = BlendCoverage(d[i], colour, coverage[i]);
    }
}

// A rendered glyph put on the surface with its top left at (gx, gy), inside
// the clip: full coverage takes the text colour, none leaves the pixel.
void BlendGlyph(CGdiSurface* s, const GdiRect& clip, i64 gx, i64 gy, const CGdiFontImpl::CGlyph& g,
                u32 colour) {
    const i64 row0 = std::max<i64>(0, clip.top - gy), row1 = std::min<i64>(g.rows, clip.bottom - gy);
    const i64 col0 = std::max<i64>(0, clip.left - gx), col1 = std::min<i64>(g.width, clip.right - gx);
    if (row0 >= row1 || col0 >= col1)
        return;
    const u32 rgb = colour & 0xFFFFFFu;
    const size_t stride = size_t(s->Width());
    if (g.pixelMode != FT_PIXEL_MODE_MONO) {
        u32* d = s->Pixels() + size_t(gy + row0) * stride + size_t(gx + col0);
        const u8* src = g.bits.data() + size_t(row0) * g.pitch + size_t(col0);
        (WideBlend().load(std::memory_order_relaxed) ? BlendCoverageRowsAvx2 : BlendCoverageRows)(d, stride, src, g.pitch, row1 - row0, col1 - col0, colour);
        return;
    }
    for (i64 row = row0; row < row1; ++row) {
        const u8* src = g.bits.data() + size_t(row) * g.pitch;
        // The row's first drawn pixel: the glyph may start left of the surface.
        u32* d = s->Pixels() + size_t(gy + row) * stride + size_t(gx + col0);
        for (i64 col = col0; col < col1; ++col)
            if ((src[col >> 3] >> (7 - (col & 7))) & 1)
                d[col - col0] = (d[col - col0] & 0xFF000000u) | rgb;
    }
}

}  // namespace

bool GdiTextWideBlend(bool wide) {
    const bool can = __builtin_cpu_supports("avx2") != 0;
    WideBlend().store(wide && can);
    return wide == (wide && can);
}

bool GdiTextOut(CGdiDc& dc, i32 x, i32 y, const wchar* text, u32 length) {
    CGdiFont* font = dc.Font();
    if (!font)
        return false;
    CGdiFontImpl* f = font->Impl();
    GdiSize size = font->TextExtent(text, length);
    u32 align = dc.TextAlign();
    i64 left = x;
    if ((align & 6) == GDI_TA_CENTER)
        left = i64(x) - size.cx / 2;
    else if ((align & 6) == GDI_TA_RIGHT)
        left = i64(x) - size.cx;
    i64 top = y;
    if ((align & 24) == GDI_TA_BASELINE)
        top = i64(y) - f->ascent;
    else if ((align & 24) == GDI_TA_BOTTOM)
        top = i64(y) - size.cy;
    auto clamp = [](i64 v) { return i32(std::clamp<i64>(v, INT32_MIN, INT32_MAX)); };
    if (!dc.BkTransparent())
        dc.FillRect({clamp(left), clamp(top), clamp(left + size.cx), clamp(top + size.cy)}, dc.BkColor());

    CGdiSurface* s = dc.Surface();
    GdiRect clip = dc.EffectiveClip();
    GdiPoint org = dc.ViewportOrg();
    u32 colour = GdiColorToPixel(dc.TextColor() & 0xFFFFFF);
    i64 pen = (left + org.x) * 64;
    i64 baseline = top + f->ascent + org.y;
    CGdiFontImpl::CGlyph scratch;
    for (u32 i = 0; text && i < length;) {
        u32 cp = NextCodePoint(text, length, &i);
        const CGdiFontImpl::CGlyph& g = f->Glyph(cp, &scratch);
        if (!g.loaded)
            continue;
        if (g.rendered)
            BlendGlyph(s, clip, ((pen + 32) >> 6) + g.left, baseline - g.top, g, colour);
        pen += g.advance;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Shaped lines
// ---------------------------------------------------------------------------

class CGdiTextLineImpl {
public:
    u32 length = 0;
    bool rtl = false;
    i64 width = 0;                      // 26.6
    std::vector<i64> lead, trail;       // per UTF-16 unit, 26.6
};

CGdiTextLine* CGdiTextLine::Create(const CGdiFont* font, const wchar* text, u32 length) {
    if (!font || (!text && length))
        return nullptr;
    CGdiFontImpl* f = font->Impl();
    hb_font_t* hf = hb_ft_font_create_referenced(f->face);
    hb_ft_font_set_load_flags(hf, f->LoadFlags());
    hb_buffer_t* buf = hb_buffer_create();
    hb_buffer_add_utf16(buf, reinterpret_cast<const uint16_t*>(text), int(length), 0, int(length));
    hb_buffer_guess_segment_properties(buf);
    // Text is drawn glyph after glyph by its advances: no kerning pairs and
    // no ligatures, so that caret positions meet the drawn characters.
    hb_feature_t features[2];
    hb_feature_from_string("-kern", -1, &features[0]);
    hb_feature_from_string("-liga", -1, &features[1]);
    hb_shape(hf, buf, features, 2);
    bool ok = hb_buffer_allocation_successful(buf);
    auto impl = std::make_unique<CGdiTextLineImpl>();
    impl->length = length;
    impl->rtl = hb_buffer_get_direction(buf) == HB_DIRECTION_RTL;
    impl->lead.assign(length, 0);
    impl->trail.assign(length, 0);
    if (ok) {
        unsigned n = 0;
        hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
        hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buf, nullptr);
        // Each cluster's span on the line (glyphs come in visual order).
        std::vector<std::pair<u32, std::pair<i64, i64>>> spans;   // cluster start, [left, right)
        i64 x = 0;
        for (unsigned g = 0; g < n; ++g) {
            i64 l = x, r = x + pos[g].x_advance;
            x = r;
            u32 c = info[g].cluster;
            auto it = std::find_if(spans.begin(), spans.end(), [&](const auto& s) { return s.first == c; });
            if (it == spans.end())
                spans.push_back({c, {l, r}});
            else
                it->second = {std::min(it->second.first, l), std::max(it->second.second, r)};
        }
        impl->width = x;
        std::sort(spans.begin(), spans.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (size_t k = 0; k < spans.size(); ++k) {
            u32 c0 = spans[k].first, c1 = k + 1 < spans.size() ? spans[k + 1].first : length;
            i64 l = spans[k].second.first, r = spans[k].second.second;
            u32 count = c1 > c0 ? c1 - c0 : 1;
            for (u32 ch = c0; ch < c1 && ch < length; ++ch) {
                i64 a = (r - l) * i64(ch - c0) / count, b = (r - l) * i64(ch - c0 + 1) / count;
                impl->lead[ch] = impl->rtl ? r - a : l + a;
                impl->trail[ch] = impl->rtl ? r - b : l + b;
            }
        }
    } else {
        LogPrintf(LOG_ERROR, "Gdi: a line of %u characters cannot be shaped", length);
    }
    hb_buffer_destroy(buf);
    hb_font_destroy(hf);
    if (!ok)
        return nullptr;
    return new CGdiTextLine(impl.release());
}

CGdiTextLine::~CGdiTextLine() { delete m_impl; }
u32 CGdiTextLine::Length() const { return m_impl->length; }
i32 CGdiTextLine::Width() const { return i32((m_impl->width + 32) >> 6); }
bool CGdiTextLine::RightToLeft() const { return m_impl->rtl; }

static i32 Px(i64 v) { return i32((v + 32) >> 6); }

i32 CGdiTextLine::CpToX(u32 cp, bool trailing) const {
    if (cp >= m_impl->length)
        return m_impl->rtl ? 0 : Width();
    return Px(trailing ? m_impl->trail[cp] : m_impl->lead[cp]);
}

void CGdiTextLine::XToCp(i32 x, i32* cp, bool* trailing) const {
    const CGdiTextLineImpl& m = *m_impl;
    i64 X = i64(x) * 64;
    bool before = m.rtl ? X >= m.width : X < 0;   // before the first character
    bool after = m.rtl ? X < 0 : X >= m.width;
    if (before || m.length == 0) {
        *cp = m.length == 0 && !before ? 0 : -1;
        *trailing = m.length != 0 || before;
        if (m.length == 0 && !before) *trailing = false;
        return;
    }
    if (after) {
        *cp = i32(m.length);
        *trailing = false;
        return;
    }
    for (u32 k = 0; k < m.length; ++k) {
        i64 lo = std::min(m.lead[k], m.trail[k]), hi = std::max(m.lead[k], m.trail[k]);
        if (X >= lo && X < hi) {
            i64 mid2 = m.lead[k] + m.trail[k];   // twice the middle
            *cp = i32(k);
            *trailing = m.rtl ? 2 * X < mid2 : 2 * X >= mid2;
            return;
        }
    }
    *cp = i32(m.length);
    *trailing = false;
}
