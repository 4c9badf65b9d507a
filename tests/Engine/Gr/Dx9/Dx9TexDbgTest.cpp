// The texture debugger without a display: the grid, scroll and hit-test
// arithmetic, thumbnail shading and fill patterns as tables; on the GL device
// (surfaceless EGL) the records' sizes, the listing's filters and orders,
// thumbnails, fills and undo read back from the device; and the windows on
// the in-memory window layer, driven by their messages and by the back
// end's hooks.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Dx9GlSupport.h"
#include "Engine/Gr/Dx9/Dx9Tex.h"
#include "Engine/Gr/Dx9/Dx9TexDbg.h"
#include "Engine/Gr/GrTex.h"
#include "Engine/Gr/GrTex2d.h"
#include "Engine/Gr/Img/ImgLib.h"
#include "Port/Gdi/Gdi.h"
#include "Port/Window/Tools/Menu.h"

namespace {

// --- arithmetic ------------------------------------------------------------

TEST(Dx9TexDbgGrid, ColumnsCellsAndHitTests) {
    // A cell is the thumbnail plus a gap of 2 pixels, so the column count is (width - 2) / (size +
    // 2), rounded down. For 32-pixel thumbnails that is 421 / 34 = 12. A width too small for one
    // cell, or a negative one, still gives 1, so code that divides by the column count never
    // divides by zero.
    EXPECT_EQ(Dx9TexDbgColumns(423, 64), 6u);  // (423 - 2) / 66
    EXPECT_EQ(Dx9TexDbgColumns(10, 64), 1u);   // never fewer than one
    EXPECT_EQ(Dx9TexDbgColumns(-5, 256), 1u);
    EXPECT_EQ(Dx9TexDbgColumns(423, 32), 12u);
    // Cell 7 in 6 columns is column 1 of row 1, so both coordinates are the 2-pixel margin plus
    // one 66-pixel step. Scrolling by 30 moves only y.
    const PortPoint c7 = Dx9TexDbgCellOrigin(7, 6, 64, 0);
    EXPECT_EQ(c7.x, 2 + 66);
    EXPECT_EQ(c7.y, 2 + 66);
    EXPECT_EQ(Dx9TexDbgCellOrigin(7, 6, 64, 30).y, 2 + 66 - 30);
    struct Case {
        i32 x, y, scroll;
        u32 count;
        i32 expected;
    };
    // Columns: x, y, scroll, count, expected index. The hit test divides by the 66-pixel step
    // without taking off the margin, so the gap belongs to the cell on its right: x = 65 is still
    // cell 0 and x = 66 is already cell 1, although that cell is drawn from x = 68. The scroll is
    // added to y before the division, so y = 4 scrolled by 66 is 70, row 1, index 6. An index at
    // or past the count gives -1.
    const Case cases[] = {
        {0, 0, 0, 10, 0},       {65, 0, 0, 10, 0},    {66, 0, 0, 10, 1},   {5, 70, 0, 10, 6},
        {5, 4, 66, 10, 6},      {5, 70, 0, 6, -1},    {400, 5, 0, 10, -1},  // right of the last column: nothing
        {-1, 5, 0, 10, -1},     {5, -3, 0, 10, -1},   {5, -3, 10, 10, 0},  {0, 0, 0, 0, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Dx9TexDbgHitTest(c.x, c.y, c.scroll, 6, 64, c.count), c.expected)
            << c.x << "," << c.y << " scroll " << c.scroll << " count " << c.count;
}

// The maximum is the height of the whole grid, rows * 66 + 2, with a started row counted in full:
// 13 cells in 6 columns are 3 rows, 12 are exactly 2, and an empty grid keeps only the margin.
TEST(Dx9TexDbgGrid, ScrollRangeAndClamp) {
    EXPECT_EQ(Dx9TexDbgScrollMaximum(0, 6, 64), 2);
    EXPECT_EQ(Dx9TexDbgScrollMaximum(13, 6, 64), 3 * 66 + 2);
    EXPECT_EQ(Dx9TexDbgScrollMaximum(12, 6, 64), 2 * 66 + 2);
    EXPECT_EQ(Dx9TexDbgClampScroll(10 - 66, 1000, 300), 0);  // a line up from 10 stops at 0
    // The last position is the grid height less the pane height, 1000 - 300 = 700, so the grid's
    // bottom edge stops at the pane's bottom edge.
    EXPECT_EQ(Dx9TexDbgClampScroll(900, 1000, 300), 700);
    EXPECT_EQ(Dx9TexDbgClampScroll(50, 200, 300), 0);  // the grid fits: no scrolling
    // A request near the lowest 32-bit value must come out as 0 as well, without wrapping round to
    // a large position.
    EXPECT_EQ(Dx9TexDbgClampScroll(-2147483647, 1000, 300), 0);
}

// ARGB mode blends over magenta by alpha and returns an opaque pixel, A mode spreads the alpha
// over all three colours, and RGB mode returns its input, alpha included. In the half-white case
// red and blue stay at 0xFF and green becomes 0x80, as the magenta behind has no green.
// Half-transparent black keeps 127/255 of the magenta, which is 0x7F.
TEST(Dx9TexDbgShade, ColourModes) {
    struct Case {
        u32 argb, mode, expected;
    };
    const Case cases[] = {
        {0x00000000, DX_TEXDBG_MODE_ARGB, 0xFFFF00FF},  // transparent: magenta
        {0x00000000, DX_TEXDBG_MODE_A, 0xFF000000},     // and black as alpha
        {0xFF102030, DX_TEXDBG_MODE_ARGB, 0xFF102030},  // opaque: the colour
        {0xFF102030, DX_TEXDBG_MODE_A, 0xFFFFFFFF},
        {0x80FFFFFF, DX_TEXDBG_MODE_ARGB, 0xFFFF80FF},  // half white over magenta
        {0x80000000, DX_TEXDBG_MODE_ARGB, 0xFF7F007F},
        {0x40506070, DX_TEXDBG_MODE_RGB, 0x40506070},   // as converted
    };
    for (const Case& c : cases)
        EXPECT_EQ(Dx9TexDbgShade(c.argb, c.mode), c.expected) << std::hex << c.argb << " mode " << c.mode;
}

// Fills work row by row on the row's used bytes and step by the pitch, so whatever lies between
// the two must survive. The buffers start with a byte that the expected fill does not contain,
// which makes a write into the padding show up.
TEST(Dx9TexDbgFill, PatternsByFormatKeepThePitchPadding) {
    auto word = [](const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; };
    // Two rows of two DXT1 blocks, pitch 20 (4 bytes of padding each).
    std::vector<u8> dxt1(40, 0xAB);
    // Pattern 1 puts 0xFFFF and 0x0000 in the two block colours. The index word 0x00555555 is
    // stored as bytes 55 55 55 00, one for each texel row: three rows take the second colour,
    // black, and the last row the first, white, which gives horizontal stripes.
    Dx9TexDbgFillRows(dxt1.data(), 20, 2, 16, D9FMT_DXT1, 1);
    for (u32 row = 0; row < 2; ++row) {
        for (u32 b = 0; b < 2; ++b) {
            EXPECT_EQ(word(&dxt1[row * 20 + b * 8]), 0x0000FFFFu);
            EXPECT_EQ(word(&dxt1[row * 20 + b * 8 + 4]), 0x00555555u);
        }
        EXPECT_EQ(dxt1[row * 20 + 16], 0xAB) << "padding untouched";
    }
    std::vector<u8> dxt5(16, 0);
    // A DXT5 block has 16 bytes: words 0 and 1 are the alpha half, here both end points 0x80 with
    // all indices 0, and words 2 and 3 are the colour half. A DXT1 block has only the colour half.
    Dx9TexDbgFillRows(dxt5.data(), 16, 1, 16, D9FMT_DXT5, 5);
    EXPECT_EQ(word(&dxt5[0]), 0x00008080u);
    EXPECT_EQ(word(&dxt5[4]), 0x00000000u);
    EXPECT_EQ(word(&dxt5[8]), 0x7BFF841Fu);
    EXPECT_EQ(word(&dxt5[12]), 0xFFFFFFFFu);
    // In an uncompressed format a pattern comes down to one repeated byte, so patterns 1, 2, 3 and
    // 5 look alike here although their block forms differ. Rows use 8 of 12 bytes; bytes 8 to 11
    // of each must keep 0x11.
    const struct {
        u32 pattern;
        u8 byte;
    } bytes[] = {{0, 0x00}, {1, 0xFF}, {2, 0xFF}, {3, 0xFF}, {4, 0x80}, {5, 0xFF}};
    for (const auto& b : bytes) {
        std::vector<u8> argb(24, 0x11);
        Dx9TexDbgFillRows(argb.data(), 12, 2, 8, D9FMT_A8R8G8B8, b.pattern);
        for (u32 i = 0; i < 24; ++i)
            EXPECT_EQ(argb[i], i % 12 < 8 ? b.byte : 0x11) << "pattern " << b.pattern << " byte " << i;
    }
}

// The lookups answer unknown input with a neutral value and not with null: a menu id or a format
// without a name gives an empty text, and a format that cannot be converted gives GR_FORMATS.
// Texts go by menu id, which is one above the pattern number: id 5 is grey, and grey is pattern 4.
TEST(Dx9TexDbgFill, MenuTextsAndFormatNames) {
    EXPECT_STREQ(reinterpret_cast<const char*>(std::u16string(Dx9TexDbgFillMenuText(7)).c_str()),
                 reinterpret_cast<const char*>(std::u16string(u"Undo Fill").c_str()));
    EXPECT_EQ(std::u16string(Dx9TexDbgFillMenuText(5)), u"Fill Gray");
    EXPECT_EQ(std::u16string(Dx9TexDbgFillMenuText(99)), u"");
    EXPECT_STREQ(Dx9TexDbgFormatName(D9FMT_ATI2), "3DC");
    EXPECT_STREQ(Dx9TexDbgFormatName(D9FMT_A8R8G8B8), "A8R8G8B8");
    EXPECT_STREQ(Dx9TexDbgFormatName(D9FMT_R8G8B8), "");
    EXPECT_EQ(Dx9TexDbgSourceFormat(D9FMT_X8R8G8B8), u32(GR_FORMAT_XRGB_8888));
    EXPECT_EQ(Dx9TexDbgSourceFormat(D9FMT_L8), u32(GR_FORMATS));
}

// --- on the GL device ------------------------------------------------------

class Dx9TexDbgGlTest : public Dx9GlFixture {
protected:
    // A skip in SetUp keeps the test body from running, but TearDown still runs, so it has to cope
    // with a null context and empty lists.
    void SetUp() override {
        if (!StartGl(64, 48))
            GTEST_SKIP() << "no GL device (surfaceless EGL) on this machine";
        m_context = Context();
        ASSERT_TRUE(m_context && m_context->device);
        // The thumbnail size is one global for the whole process and some tests change it. Without
        // this reset their choice would carry over and the 64-pixel coordinates used below would
        // no longer match.
        Dx9TexDbgThumbnailSize = 64;
    }
    // Takes things down in the reverse order of their making: the records, which refer to
    // textures, then the textures, which belong to the device, and the device last through the
    // base class.
    void TearDown() override {
        for (CDxTexDbgEntry* e : m_entries)
            delete e;
        m_entries.clear();
        for (ID9BaseTexture* t : m_textures)
            t->Release();
        m_textures.clear();
        Dx9GlFixture::TearDown();
    }
    // Makes a texture that the fixture owns and releases in TearDown, so tests must not release it
    // themselves. Zero levels asks for the full mip chain down to 1x1. Direct3D 9 takes render
    // targets only in the default pool, while the managed pool lets the other textures be locked
    // for painting and reading. A failed creation is reported and returns null.
    ID9Texture* Texture(u32 w, u32 h, u32 levels, u32 format, u32 usage = 0) {
        ID9Texture* t = nullptr;
        const u32 pool = usage & D9USAGE_RENDERTARGET ? D9POOL_DEFAULT : D9POOL_MANAGED;
        EXPECT_EQ(m_context->device->CreateTexture(w, h, levels, usage, format, pool, &t, nullptr), D9_OK);
        if (t)
            m_textures.push_back(t);
        return t;
    }
    // One level per face. The cube goes into the same list as the flat textures, so TearDown
    // releases it too.
    ID9CubeTexture* Cube(u32 edge, u32 format) {
        ID9CubeTexture* t = nullptr;
        EXPECT_EQ(m_context->device->CreateCubeTexture(edge, 1, 0, format, D9POOL_MANAGED, &t, nullptr), D9_OK);
        if (t)
            m_textures.push_back(t);
        return t;
    }
    // Every 32-bit texel of every level of a texture: value(level, x, y).
    template <class F>
    static void Paint32(ID9Texture* t, F value) {
        for (u32 l = 0; l < t->GetLevelCount(); ++l) {
            D9SurfaceDesc d = {};
            t->GetLevelDesc(l, &d);
            D9LockedRect lock = {};
            // ASSERT leaves only this helper, not the calling test, so after a failed lock the
            // test goes on with a texture that is not fully painted.
            ASSERT_EQ(t->LockRect(l, &lock, nullptr, 0), D9_OK);
            for (u32 y = 0; y < d.height; ++y)
                for (u32 x = 0; x < d.width; ++x)
                    reinterpret_cast<u32*>(static_cast<u8*>(lock.bits) + i64(y) * lock.pitch)[x] = value(l, x, y);
            t->UnlockRect(l);
        }
    }
    // The bytes of every level, rows without padding.
    static std::vector<u8> Bytes(ID9Texture* t) {
        std::vector<u8> out;
        for (u32 l = 0; l < t->GetLevelCount(); ++l) {
            D9SurfaceDesc d = {};
            t->GetLevelDesc(l, &d);
            D9LockedRect lock = {};
            EXPECT_EQ(t->LockRect(l, &lock, nullptr, D9LOCK_READONLY), D9_OK);
            // Compressed levels are stored as 4x4 blocks, and a level smaller than a block still
            // takes a whole one, hence the rounding up: a 2x1 DXT1 level is one row of 8 bytes.
            // Formats other than these two are counted at four bytes a texel, so use this helper
            // only with 32-bit formats besides DXT1 and DXT5.
            const bool block = d.format == D9FMT_DXT1 || d.format == D9FMT_DXT5;
            const u32 rows = block ? (d.height + 3) / 4 : d.height;
            const u32 rowBytes = block ? (d.width + 3) / 4 * (d.format == D9FMT_DXT1 ? 8 : 16) : d.width * 4;
            for (u32 y = 0; y < rows; ++y) {
                const u8* row = static_cast<const u8*>(lock.bits) + i64(y) * lock.pitch;
                out.insert(out.end(), row, row + rowBytes);
            }
            t->UnlockRect(l);
        }
        return out;
    }
    // The fixture owns the record. It is allocated on its own, so the pointer handed out stays
    // valid when the list grows.
    CDxTexDbgEntry* Entry(ID9BaseTexture* t) {
        m_entries.push_back(new CDxTexDbgEntry(t));
        return m_entries.back();
    }

    DxDeviceContext* m_context = nullptr;
    std::vector<ID9BaseTexture*> m_textures;
    std::vector<CDxTexDbgEntry*> m_entries;
};

TEST_F(Dx9TexDbgGlTest, RecordsKnowTheirSizeKindAndCreationOrder) {
    CDxTexDbgEntry* mips = Entry(Texture(64, 32, 0, D9FMT_A8R8G8B8));
    // 64x32, 32x16, ... 1x1 at four bytes a texel.
    u32 bytes = 0;
    // The width is the longer side, so the loop ends after the 1x1 level, while the height is held
    // at 1 once it gets there. The sum is 2731 texels, 10924 bytes.
    for (u32 w = 64, h = 32; w; w /= 2, h = h > 1 ? h / 2 : 1)
        bytes += w * h * 4;
    EXPECT_EQ(mips->Size(), bytes);
    EXPECT_EQ(mips->Desc().width, 64u);
    EXPECT_FALSE(mips->IsRenderTarget());
    CDxTexDbgEntry* cube = Entry(Cube(16, D9FMT_A8R8G8B8));
    EXPECT_EQ(cube->Size(), 6u * 16 * 16 * 4) << "all six faces count";
    EXPECT_TRUE(cube->IsCube());
    CDxTexDbgEntry* target = Entry(Texture(32, 32, 1, D9FMT_A8R8G8B8, D9USAGE_RENDERTARGET));
    EXPECT_TRUE(target->IsRenderTarget());
    // Only differences between creation numbers are checked, so the test does not depend on how
    // many records were made before it.
    EXPECT_EQ(cube->Creation(), mips->Creation() + 1);
    EXPECT_EQ(target->Creation(), cube->Creation() + 1);
}

// The sizes are chosen to tell the orders apart: big has 16384 bytes, the cube 6 * 8 * 8 * 4 =
// 1536, small and same 1024 each. The target would come second by size, but the plain texture
// filter leaves render targets out, while it keeps cubes.
TEST_F(Dx9TexDbgGlTest, ListingFiltersAndSorts) {
    CDxTexDbgEntry* small = Entry(Texture(16, 16, 1, D9FMT_A8R8G8B8));
    CDxTexDbgEntry* big = Entry(Texture(64, 64, 1, D9FMT_A8R8G8B8));
    CDxTexDbgEntry* same = Entry(Texture(16, 16, 1, D9FMT_X8R8G8B8));
    CDxTexDbgEntry* target = Entry(Texture(32, 32, 1, D9FMT_A8R8G8B8, D9USAGE_RENDERTARGET));
    CDxTexDbgEntry* cube = Entry(Cube(8, D9FMT_A8R8G8B8));
    // A record is active when the frame less its last use, unsigned, is below 4. At frame 100 that
    // gives 0 for small, 4 for big and 3 for same, so big just misses. At frame 99 small's
    // difference wraps to 0xFFFFFFFF and drops out, while big, now at 3, comes in. The target is
    // recent enough at frame 100 but is kept out as a render target.
    small->SetLastUsed(100);
    big->SetLastUsed(96);
    same->SetLastUsed(97);
    target->SetLastUsed(100);
    cube->SetLastUsed(0);
    std::vector<CDxTexDbgEntry*> out;
    using L = std::vector<CDxTexDbgEntry*>;
    Dx9TexDbgList(m_entries, DX_TEXDBG_FILTER_TEXTURES, DX_TEXDBG_SORT_CREATION, 100, &out);
    EXPECT_EQ(out, (L{small, big, same, cube}));
    Dx9TexDbgList(m_entries, DX_TEXDBG_FILTER_TEXTURES, DX_TEXDBG_SORT_SIZE, 100, &out);
    EXPECT_EQ(out, (L{big, cube, small, same})) << "by size, equal sizes by creation";
    // Used in the current frame or the three before it.
    Dx9TexDbgList(m_entries, DX_TEXDBG_FILTER_ACTIVE, DX_TEXDBG_SORT_CREATION, 100, &out);
    EXPECT_EQ(out, (L{small, same}));
    Dx9TexDbgList(m_entries, DX_TEXDBG_FILTER_ACTIVE, DX_TEXDBG_SORT_CREATION, 99, &out);
    EXPECT_EQ(out, (L{big, same})) << "frame 99: small's later use is no use yet (unsigned)";
    Dx9TexDbgList(m_entries, DX_TEXDBG_FILTER_CUBEMAPS, DX_TEXDBG_SORT_SIZE, 100, &out);
    EXPECT_EQ(out, (L{cube}));
    Dx9TexDbgList(m_entries, DX_TEXDBG_FILTER_RENDER_TARGETS, DX_TEXDBG_SORT_SIZE, 100, &out);
    EXPECT_EQ(out, (L{target}));
    Dx9TexDbgList(m_entries, 17, DX_TEXDBG_SORT_SIZE, 100, &out);
    EXPECT_TRUE(out.empty()) << "an unknown filter lists nothing";
}

TEST_F(Dx9TexDbgGlTest, ThumbnailsInTheThreeModes) {
    ID9Texture* clear = Texture(256, 256, 1, D9FMT_A8R8G8B8);
    Paint32(clear, [](u32, u32, u32) { return 0x00000000u; });
    CDxTexDbgEntry* e = Entry(clear);
    // The last argument selects caching. With true the record keeps the bitmap and the caller must
    // not delete it; with false the caller owns the result, which is why the later calls go into a
    // unique_ptr. The cache holds one bitmap for one mode, so the earlier pointer is not used
    // again once another mode was asked for.
    CGdiSurface* argb = e->GetBitmap(DX_TEXDBG_MODE_ARGB, 64, 64, true);
    ASSERT_TRUE(argb);
    EXPECT_EQ(argb->At(10, 10) & 0xFFFFFF, 0xFF00FFu) << "transparent is magenta";
    EXPECT_EQ(e->GetBitmap(DX_TEXDBG_MODE_ARGB, 64, 64, true), argb) << "cached";
    CGdiSurface* alpha = e->GetBitmap(DX_TEXDBG_MODE_A, 64, 64, true);
    ASSERT_TRUE(alpha);
    EXPECT_EQ(alpha->At(63, 63) & 0xFFFFFF, 0u) << "and black as alpha";
    EXPECT_EQ(e->ThumbnailMode(), DX_TEXDBG_MODE_A);

    // Not a power of two: X8R8G8B8 is shown, A8R8G8B8 stays black.
    ID9Texture* xrgb = Texture(100, 60, 1, D9FMT_X8R8G8B8);
    Paint32(xrgb, [](u32, u32 x, u32) { return x < 50 ? 0xFF2060A0u : 0xFFC08040u; });
    std::unique_ptr<CGdiSurface> full(Entry(xrgb)->GetBitmap(DX_TEXDBG_MODE_RGB, 100, 60, false));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->At(10, 30) & 0xFFFFFF, 0x2060A0u);
    EXPECT_EQ(full->At(90, 59) & 0xFFFFFF, 0xC08040u);
    ID9Texture* npot = Texture(100, 60, 1, D9FMT_A8R8G8B8);
    // Opaque white would show as white in this mode, so the black result cannot come from the
    // texels themselves.
    Paint32(npot, [](u32, u32, u32) { return 0xFFFFFFFFu; });
    std::unique_ptr<CGdiSurface> black(Entry(npot)->GetBitmap(DX_TEXDBG_MODE_ARGB, 64, 64, false));
    ASSERT_TRUE(black);
    EXPECT_EQ(black->At(32, 32) & 0xFFFFFF, 0u);

    // A cube shows its positive X face.
    ID9CubeTexture* cube = Cube(8, D9FMT_A8R8G8B8);
    // Each face gets its own blue value, 0x10 to 0x15, so the colour read back tells which face
    // was shown; only face 0 gives 0x10.
    for (u32 face = 0; face < 6; ++face) {
        D9LockedRect lock = {};
        ASSERT_EQ(cube->LockRect(face, 0, &lock, nullptr, 0), D9_OK);
        for (u32 y = 0; y < 8; ++y)
            for (u32 x = 0; x < 8; ++x)
                reinterpret_cast<u32*>(static_cast<u8*>(lock.bits) + y * lock.pitch)[x] = 0xFF000010u + face;
        cube->UnlockRect(face, 0);
    }
    std::unique_ptr<CGdiSurface> face(Entry(cube)->GetBitmap(DX_TEXDBG_MODE_RGB, 8, 8, false));
    ASSERT_TRUE(face);
    EXPECT_EQ(face->At(3, 3) & 0xFFFFFF, 0x10u);

    // A render target is read back through system memory.
    HGrTexture rt = GrTextureCreateRenderTargetRgb({16, 16}, true);
    // The target gets its contents by a clear through the graphics core. The device's own target
    // is then set again and the work flushed before the record is looked up and its pixels are
    // read.
    GrDeviceSetRenderTarget(m_device, rt, false);
    const u32 green = 0xFF00FF00u;
    GrDeviceClear(m_device, GR_CLEAR_COLOR, &green);
    GrDeviceSetRenderTarget(m_device, nullptr, true);
    GrDeviceFlush(m_device);
    DxTextureRecord* record = IDxTextureFind(m_context, IGrTextureGetId(IGrTextureFromHandle(rt)));
    ASSERT_TRUE(record && record->texture);
    CDxTexDbgEntry* target = Entry(record->texture);
    EXPECT_TRUE(target->IsRenderTarget());
    std::unique_ptr<CGdiSurface> shown(target->GetBitmap(DX_TEXDBG_MODE_RGB, 16, 16, false));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->At(5, 5) & 0xFFFFFF, 0x00FF00u);
    // This texture belongs to the handle and not to the fixture's list, so its record has to go
    // before the handle is closed. Taking it off the list keeps TearDown from deleting it a second
    // time.
    delete m_entries.back();
    m_entries.pop_back();
    HandleClose(rt);

    // Formats that are not shown give no bitmap.
    EXPECT_EQ(Entry(Texture(16, 16, 1, D9FMT_L8))->GetBitmap(DX_TEXDBG_MODE_ARGB, 64, 64, true), nullptr);
}

// The ids appear in menu order, not in numerical order. Ids 2 and 3 are the stripes, which need a
// block format, and id 6 is offered for DXT5 but not for DXT1. Id 7, the undo, depends on the
// record's state and not on its format.
TEST_F(Dx9TexDbgGlTest, FillMenuOffersWhatTheFormatTakes) {
    using V = std::vector<u32>;
    auto items = [](const CDxTexDbgEntry& e) {
        u32 ids[8];
        const u32 n = Dx9TexDbgFillMenuItems(e, ids);
        return V(ids, ids + n);
    };
    CDxTexDbgEntry* dxt1 = Entry(Texture(16, 16, 1, D9FMT_DXT1));
    EXPECT_EQ(items(*dxt1), (V{1, 4, 5, 2, 3})) << "stripes, no DXTN";
    CDxTexDbgEntry* dxt5 = Entry(Texture(16, 16, 1, D9FMT_DXT5));
    EXPECT_EQ(items(*dxt5), (V{1, 4, 5, 2, 3, 6}));
    CDxTexDbgEntry* argb = Entry(Texture(16, 16, 1, D9FMT_A8R8G8B8));
    EXPECT_EQ(items(*argb), (V{1, 4, 5})) << "neither stripes nor DXTN";
    argb->Fill(0);
    EXPECT_EQ(items(*argb), (V{7, 1, 4, 5})) << "Undo Fill first once a backup exists";
}

TEST_F(Dx9TexDbgGlTest, FillsChangeEveryLevelAndUndoRestoresTheFirstContents) {
    ID9Texture* t = Texture(32, 32, 0, D9FMT_A8R8G8B8);
    // The top byte holds the level plus one and the rest the position, so no two texels of the
    // chain are equal. An undo that mixed up levels or rows could not pass the comparison.
    Paint32(t, [](u32 l, u32 x, u32 y) { return 0x01000000u * (l + 1) + y * 32 + x; });
    const std::vector<u8> before = Bytes(t);
    CDxTexDbgEntry* e = Entry(t);
    // Makes a cached thumbnail first, so that the check after the fill has something to see
    // dropped.
    ASSERT_TRUE(e->GetBitmap(DX_TEXDBG_MODE_ARGB, 64, 64, true));
    e->Fill(4);  // Fill Gray
    EXPECT_FALSE(e->HasThumbnail()) << "a fill drops the thumbnail";
    const std::vector<u8> gray = Bytes(t);
    ASSERT_EQ(gray.size(), before.size());
    EXPECT_EQ(std::count(gray.begin(), gray.end(), u8(0x80)), i64(gray.size())) << "every byte, alpha too";
    // The second fill must keep the backup taken by the first. If it took a new one, the undo
    // below would bring back grey instead of the painted contents.
    e->Fill(3);  // then Fill White
    const std::vector<u8> white = Bytes(t);
    EXPECT_EQ(std::count(white.begin(), white.end(), u8(0xFF)), i64(white.size()));
    e->UndoFill();
    EXPECT_FALSE(e->HasBackup());
    EXPECT_EQ(Bytes(t), before) << "the contents from before the first fill";

    // DXT1 takes the pattern's last two words per block, on every level.
    ID9Texture* d = Texture(16, 8, 0, D9FMT_DXT1);
    CDxTexDbgEntry* de = Entry(d);
    // The chain of 16x8 is 8 + 2 + 1 + 1 + 1 = 13 blocks, the last levels being smaller than a
    // block. The colours are those of pattern 1, but each index byte is 0x15, which reads 1, 1, 1,
    // 0 from the low bits up: three black texels and a white one in every row, so the stripes run
    // vertically.
    de->Fill(2);
    const std::vector<u8> blocks = Bytes(d);
    ASSERT_EQ(blocks.size() % 8, 0u);
    for (size_t i = 0; i < blocks.size(); i += 8) {
        u32 w[2];
        std::memcpy(w, &blocks[i], 8);
        EXPECT_EQ(w[0], 0x0000FFFFu);
        EXPECT_EQ(w[1], 0x15151515u);
    }
    // Render targets and cubes are left alone (and make no backup).
    CDxTexDbgEntry* rt = Entry(Texture(16, 16, 1, D9FMT_A8R8G8B8, D9USAGE_RENDERTARGET));
    rt->Fill(0);
    EXPECT_FALSE(rt->HasBackup());
    CDxTexDbgEntry* cube = Entry(Cube(8, D9FMT_A8R8G8B8));
    cube->Fill(0);
    EXPECT_FALSE(cube->HasBackup());
    e->Fill(99);  // no such pattern
    EXPECT_FALSE(e->HasBackup());
}

// --- the windows in memory ---------------------------------------------------

void Pump() {
    // Handles everything queued, including messages that come in while it runs. Tests call it
    // after a change so that the repaint is done and the titles and pixels they then read are
    // current.
    PortMsg msg;
    while (PortWindowPeek(&msg, nullptr, 0, 0, PM_REMOVE))
        PortWindowDispatch(&msg);
}

std::u16string Title(PortWnd w) {
    wchar text[128] = {};
    PortWindowGetTitle(w, text, 128);
    return text;
}

// One long session in a single debugger: each step starts from the filter, sort order, size and
// scroll position the steps before it left behind, so moving or removing one changes what the
// later checks expect.
TEST_F(Dx9TexDbgGlTest, WindowsListFilterSortScrollAndClose) {
    CDxTexDbg* dbg = Dx9TexDbgCreate(nullptr);
    ASSERT_TRUE(dbg);
    ASSERT_TRUE(Dx9TexDbgIsOpen(dbg));
    ASSERT_TRUE(dbg->view.window);
    EXPECT_EQ(dbg->view.width, 423);
    EXPECT_EQ(dbg->view.height, 600 - DX_TEXDBG_MENU_BAR);
    // The View menu: the submenus, then the two items.
    ASSERT_EQ(PortMenuGetItemCount(dbg->viewMenu), 6);
    wchar text[64];
    PortMenuItemInfo info = {};
    info.mask = MIIM_STRING | MIIM_SUBMENU;
    ASSERT_TRUE(PortMenuGetItem(dbg->viewMenu, 0, &info, text, 64));
    EXPECT_EQ(std::u16string(text), u"&Color mode");
    ASSERT_TRUE(PortMenuGetItem(dbg->viewMenu, 3, &info, text, 64));
    EXPECT_EQ(std::u16string(text), u"&Thumbnail size");
    // PortMenuCheckItem returns the state from before the call, so it serves as a read here.
    // Passing the state that is expected leaves the menu as it was when the check holds; the same
    // trick is used for the sort and label items below.
    EXPECT_EQ(PortMenuCheckItem(dbg->sizeMenu, 11, MF_BYCOMMAND | MF_CHECKED), MF_CHECKED) << "64 pixels ticked";

    // Twenty textures of distinct colours: five of 32 x 32 texels, then fifteen of 16 x 16.
    std::vector<ID9Texture*> textures;
    for (u32 i = 0; i < 20; ++i) {
        ID9Texture* t = Texture(i < 5 ? 32 : 16, i < 5 ? 32 : 16, 1, D9FMT_X8R8G8B8);
        // The red part is i * 10 + 5, so a pixel tells which texture a cell shows: 5 is texture 0,
        // 25 is texture 2 and 55 is texture 5.
        Paint32(t, [i](u32, u32, u32) { return 0xFF000000u | (i * 10 + 5) << 16 | 0x4000u; });
        textures.push_back(t);
        Dx9TexDbgAddTexture(dbg, t);
    }
    Pump();
    EXPECT_EQ(Title(dbg->mainWindow), u"20 textures, 35 kilobytes");  // (5 x 4096 + 15 x 1024) / 1024
    const CGdiSurface* image = dbg->view.Image();
    ASSERT_TRUE(image);
    // Sorted by size: the five big ones first, in creation order, then the others.
    auto cellColour = [&](u32 index) {
        // Reads 32 pixels in from the cell's corner, the middle of a 64-pixel thumbnail, clear of
        // the gaps and of any label. The image is fetched anew on every call, and the scroll
        // position is taken into account.
        const PortPoint c = Dx9TexDbgCellOrigin(index, 6, 64, dbg->view.scroll.pos);
        return dbg->view.Image()->At(c.x + 32, c.y + 32) & 0xFFFFFF;
    };
    EXPECT_EQ(cellColour(0), (5u << 16) | 0x4000u);
    EXPECT_EQ(cellColour(5), (55u << 16) | 0x4000u);
    EXPECT_EQ(image->At(1, 1) & 0xFFFFFF, 0x808080u) << "the grey between cells";

    // Sort by creation, then filter render targets (none).
    PortWindowSend(dbg->mainWindow, WM_COMMAND, 8, 0);
    Pump();
    EXPECT_EQ(dbg->view.sort, DX_TEXDBG_SORT_CREATION);
    EXPECT_EQ(PortMenuCheckItem(dbg->sortMenu, 8, MF_BYCOMMAND | MF_CHECKED), MF_CHECKED);
    EXPECT_EQ(PortMenuCheckItem(dbg->sortMenu, 9, MF_BYCOMMAND | MF_UNCHECKED), MF_UNCHECKED);
    PortWindowSend(dbg->mainWindow, WM_COMMAND, 7, 0);
    Pump();
    EXPECT_EQ(Title(dbg->mainWindow), u"0 textures, 0 kilobytes");
    PortWindowSend(dbg->mainWindow, WM_COMMAND, 6, 0);

    // Scrolling: 20 textures of 64 pixels in 6 columns are 4 rows (266 pixels) in a 580-pixel pane:
    // nothing to scroll; 256-pixel thumbnails in one column are 20 rows.
    PortWindowSend(dbg->mainWindow, WM_COMMAND, 13, 0);
    Pump();
    EXPECT_EQ(Dx9TexDbgThumbnailSize, 256u);
    // With 256-pixel thumbnails a step is 258 pixels, and 421 / 258 leaves one column, so the
    // height is 20 * 258 + 2 = 5162.
    EXPECT_EQ(dbg->view.scroll.max, 20 * 258 + 2);
    // A line is one cell step and a page is the pane's height. For the thumb requests the position
    // comes in the high word of the message, and 60000 is cut to 5162 - 580 = 4582.
    PortWindowSend(dbg->view.window, WM_VSCROLL, SB_LINEDOWN, 0);
    EXPECT_EQ(dbg->view.scroll.pos, 258);
    PortWindowSend(dbg->view.window, WM_VSCROLL, SB_PAGEDOWN, 0);
    EXPECT_EQ(dbg->view.scroll.pos, 258 + 580);
    PortWindowSend(dbg->view.window, WM_VSCROLL, SB_THUMBTRACK | (60000u << 16), 0);
    EXPECT_EQ(dbg->view.scroll.pos, 20 * 258 + 2 - 580) << "held at the bottom";
    // The wheel (at the focus window, the main one) scrolls the pane by lines.
    PortWindowSend(dbg->mainWindow, WM_MOUSEWHEEL, u32(u16(i16(-2 * WHEEL_DELTA))) << 16, 0);
    EXPECT_EQ(dbg->view.scroll.pos, 20 * 258 + 2 - 580);
    PortWindowSend(dbg->mainWindow, WM_MOUSEWHEEL, u32(WHEEL_DELTA) << 16, 0);
    EXPECT_EQ(dbg->view.scroll.pos, 20 * 258 + 2 - 580 - 258);
    PortWindowSend(dbg->view.window, WM_VSCROLL, SB_THUMBPOSITION | (10u << 16), 0);
    PortWindowSend(dbg->view.window, WM_VSCROLL, SB_LINEUP, 0);
    EXPECT_EQ(dbg->view.scroll.pos, 0) << "a line up from 10 stops at 0";
    PortWindowSend(dbg->view.window, WM_VSCROLL, 77, 0);  // unknown request
    EXPECT_EQ(dbg->view.scroll.pos, 0);
    // Scrolled by two rows, the first cell shows listed texture 2.
    PortWindowSend(dbg->view.window, WM_VSCROLL, SB_THUMBPOSITION | (516u << 16), 0);
    EXPECT_EQ(dbg->view.Image()->At(100, 2 + 100) & 0xFFFFFF, (25u << 16) | 0x4000u);
    // The hit test must agree with the painting: 10 + 516 = 526, and 526 / 258 is row 2, the same
    // texture whose colour was just read.
    EXPECT_EQ(dbg->view.HitTest(10, 10), dbg->Find(textures[2]));
    // Back to 64 pixels: the position is held inside the new range.
    PortWindowSend(dbg->mainWindow, WM_COMMAND, 11, 0);
    Pump();
    // At 64 pixels the grid is only 266 high in the 580-pixel pane, so the old position of 516 has
    // to drop to 0.
    EXPECT_EQ(dbg->view.scroll.pos, 0);

    // Labels, the popup of a texture, colour modes.
    PortWindowSend(dbg->mainWindow, WM_COMMAND, 14, 0);
    EXPECT_TRUE(dbg->view.showLabels);
    EXPECT_EQ(PortMenuCheckItem(dbg->viewMenu, 14, MF_BYCOMMAND | MF_CHECKED), MF_CHECKED);
    Pump();
    // Without a font no label is drawn, so the pixel check is left out. The area counted is 38 by
    // 14 pixels, 532 in all, of which the text covers only a part.
    if (dbg->font) {
        // "32x32" on the default white background at the cell's top-left, over the thumbnail.
        u32 white = 0;
        for (i32 y = 2; y < 16; ++y)
            for (i32 x = 2; x < 40; ++x)
                white += (dbg->view.Image()->At(x, y) & 0xFFFFFF) == 0xFFFFFF;
        EXPECT_GT(white, 100u);
        EXPECT_EQ(cellColour(0), (5u << 16) | 0x4000u) << "the label leaves the middle of the cell";
    }
    PortWindowSend(dbg->view.window, WM_LBUTTONDOWN, MK_LBUTTON, PortMakeLParam(10, 10));
    PortWnd popup = PortWindowFind(u"Zentorix_TexDbg_Popup", nullptr);
    ASSERT_TRUE(popup);
    EXPECT_EQ(Title(popup), u"32 x 32 X8R8G8B8 4 KB 1 mips") << "the first by creation";
    PortWindowSend(popup, WM_RBUTTONDOWN, 0, 0);
    Pump();
    EXPECT_FALSE(PortWindowIsWindow(popup)) << "a click closes the popup";
    PortWindowSend(dbg->mainWindow, WM_COMMAND, 1, 0);
    EXPECT_EQ(dbg->view.colorMode, DX_TEXDBG_MODE_A);
    Pump();
    // X8R8G8B8 has no alpha of its own and counts as opaque, hence white.
    EXPECT_EQ(dbg->view.Image()->At(40, 40) & 0xFFFFFF, 0xFFFFFFu) << "opaque as alpha is white";

    // A cube map's popup says so.
    ID9CubeTexture* cube = Cube(16, D9FMT_A8R8G8B8);
    Dx9TexDbgAddTexture(dbg, cube);
    PortWindowSend(dbg->mainWindow, WM_COMMAND, 5, 0);
    Pump();
    // Six faces of 16 * 16 * 4 bytes are 6144 bytes, 6 KB. The cubemap filter hides the twenty
    // flat textures from the count too.
    EXPECT_EQ(Title(dbg->mainWindow), u"1 textures, 6 kilobytes");
    PortWindowSend(dbg->view.window, WM_LBUTTONDOWN, MK_LBUTTON, PortMakeLParam(3, 3));
    popup = PortWindowFind(u"Zentorix_TexDbg_Popup", nullptr);
    ASSERT_TRUE(popup);
    EXPECT_EQ(Title(popup), u"16 x 16 A8R8G8B8 6 KB (cubemap) 1 mips");
    PortWindowSend(popup, WM_LBUTTONDOWN, 0, 0);
    Pump();
    EXPECT_FALSE(PortWindowIsWindow(popup));
    PortWindowSend(dbg->mainWindow, WM_COMMAND, 6, 0);
    Dx9TexDbgReleaseTexture(dbg, cube);

    // Releasing a texture drops it from the list; bad commands do nothing.
    Dx9TexDbgReleaseTexture(dbg, textures[0]);
    // The second release finds no record and must do nothing. The texture itself stays alive, as
    // the fixture still holds it.
    Dx9TexDbgReleaseTexture(dbg, textures[0]);
    PortWindowSend(dbg->mainWindow, WM_COMMAND, 0, 0);
    PortWindowSend(dbg->mainWindow, WM_COMMAND, 4242, 0);
    dbg->view.ApplyFill(dbg->Find(textures[1]), 0);
    // Both points lie outside every cell, so neither a fill menu nor a popup may open.
    dbg->view.ShowFillMenu(-50, -50);
    dbg->view.ShowPopup(5000, 5000);
    Pump();
    EXPECT_EQ(Title(dbg->mainWindow).substr(0, 12), u"19 textures,");

    // Closed by the user: not open, allocated until destroyed.
    PortWindowSend(dbg->mainWindow, WM_CLOSE, 0, 0);
    Pump();
    EXPECT_FALSE(Dx9TexDbgIsOpen(dbg));
    EXPECT_EQ(dbg->view.window, nullptr);
    Dx9TexDbgAddTexture(dbg, Texture(8, 8, 1, D9FMT_A8R8G8B8));  // still listed, nothing painted
    // 19 were left after the release, and one was added to the closed debugger: the table goes on
    // being kept without a window.
    EXPECT_EQ(dbg->table.size(), 20u);
    Dx9TexDbgDestroy(dbg);
    Dx9TexDbgDestroy(nullptr);
}

// The texture is never added explicitly; its first use has to list it. The use is stamped with the
// current frame, so the loop sees differences of 0 to 3, and the check after it sees 4, the first
// that no longer counts as active. A new use brings the texture back at once.
TEST_F(Dx9TexDbgGlTest, ActiveFilterFollowsPresentedFrames) {
    CDxTexDbg* dbg = Dx9TexDbgCreate(nullptr);
    ID9Texture* t = Texture(16, 16, 1, D9FMT_A8R8G8B8);
    Dx9TexDbgUseTexture(dbg, t);
    dbg->Command(4);  // Active textures
    std::vector<CDxTexDbgEntry*> listed;
    for (u32 frame = 0; frame < 4; ++frame) {
        dbg->view.Collect(&listed);
        EXPECT_EQ(listed.size(), 1u) << "frame " << frame;
        Dx9TexDbgNextFrame(dbg);
    }
    dbg->view.Collect(&listed);
    EXPECT_TRUE(listed.empty()) << "dropped on the fourth frame without use";
    Dx9TexDbgUseTexture(dbg, t);
    dbg->view.Collect(&listed);
    EXPECT_EQ(listed.size(), 1u);
    Dx9TexDbgDestroy(dbg);
}

// The size is global but each debugger keeps its own record and cached thumbnail for the same
// texture. The second one gets no command, so it has to notice at its next paint that its
// thumbnail has the old size.
TEST_F(Dx9TexDbgGlTest, ThumbnailSizeIsSharedByEveryDebugger) {
    CDxTexDbg* a = Dx9TexDbgCreate(nullptr);
    CDxTexDbg* b = Dx9TexDbgCreate(nullptr);
    ID9Texture* t = Texture(32, 32, 1, D9FMT_X8R8G8B8);
    Dx9TexDbgAddTexture(a, t);
    Dx9TexDbgAddTexture(b, t);
    Pump();
    ASSERT_TRUE(b->Find(t)->HasThumbnail());
    a->Command(10);  // Mini, in the first
    EXPECT_EQ(Dx9TexDbgThumbnailSize, 32u);
    b->view.Paint();
    CGdiSurface* thumb = b->Find(t)->GetBitmap(b->view.colorMode, 32, 32, true);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->Width(), 32) << "the second rebuilt its thumbnails";
    Dx9TexDbgDestroy(a);
    Dx9TexDbgDestroy(b);
}

// Covers both ways a record reaches the debugger: the first texture's record exists before the
// debugger opens and must be picked up then, the second is made while it is open and must be
// reported by the back end.
TEST_F(Dx9TexDbgGlTest, BackEndHooksListRecordsAndAltTTogglesTheDebugger) {
    ImgMemBlock block = ImgMemAlloc(GR_FORMAT_ARGB_8888, {16, 16}, 1, nullptr);
    std::memset(block[0], 0x7f, 16 * 16 * 4);
    HGrTexture a = GrTextureCreate(block, GR_FORMAT_ARGB_8888, {16, 16}, 1, 0);
    HGrTexture b = GrTextureCreate(block, GR_FORMAT_ARGB_8888, {16, 16}, 1, 0);
    ImgMemFree(block);
    auto id = [](HGrTexture t) { return IGrTextureGetId(IGrTextureFromHandle(t)); };
    DxTextureRecord* ra = IDxTextureCreate(m_context, id(a));
    ASSERT_TRUE(ra && ra->texture);
    IDxTextureToggleDebugger(m_context);
    ASSERT_TRUE(Dx9TexDbgIsOpen(m_context->texDbg));
    EXPECT_TRUE(m_context->texDbg->Find(ra->texture)) << "opening lists the records";
    DxTextureRecord* rb = IDxTextureCreate(m_context, id(b));
    ASSERT_TRUE(rb && rb->texture);
    EXPECT_TRUE(m_context->texDbg->Find(rb->texture)) << "a new record is added";
    const u32 frame = m_context->texDbg->frame;
    GrDevicePresent(m_device);
    GrDeviceFlush(m_device);
    EXPECT_EQ(m_context->texDbg->frame, frame + 1) << "presenting counts frames";
    // The pointer is saved first because the record is gone after the release; from then on it
    // only serves as a key for the lookup.
    ID9BaseTexture* gone = rb->texture;
    IDxTextureRelease(m_context, id(b));
    EXPECT_FALSE(m_context->texDbg->Find(gone)) << "a released record goes";
    // Closed by the user, Alt+T opens a fresh one; again closes it.
    PortWindowSend(m_context->texDbg->mainWindow, WM_CLOSE, 0, 0);
    // Closing the window leaves the debugger object in the context, so the next toggle has to test
    // whether it is open and not merely whether it exists. Only the toggle of an open debugger
    // sets the pointer to null.
    EXPECT_FALSE(Dx9TexDbgIsOpen(m_context->texDbg));
    IDxTextureToggleDebugger(m_context);
    ASSERT_TRUE(Dx9TexDbgIsOpen(m_context->texDbg));
    // Only the first texture still has a record, so the fresh debugger lists one.
    EXPECT_EQ(m_context->texDbg->table.size(), 1u);
    IDxTextureToggleDebugger(m_context);
    EXPECT_EQ(m_context->texDbg, nullptr);
    // Closing the handles and the device must also work while a debugger is still listing their
    // textures.
    IDxTextureToggleDebugger(m_context);  // left open for the device's end
    HandleClose(a);
    HandleClose(b);
}

}  // namespace
