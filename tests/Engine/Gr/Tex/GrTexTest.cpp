// Texture objects, owners and sharing, the fallback-format ladder, 2D data
// and its creation, the pixel up-calls and the stale-copy notices.
#include <cstring>
#include <string>
#include <vector>

#include "Engine/Gr/GrBuild.h"
#include "Engine/Gr/GrTex2d.h"
#include "Engine/Gr/GrTexCube.h"
#include "Engine/Gr/Img/GrImage.h"
#include "Engine/Gr/Img/ImgBlt.h"
#include "Engine/Gr/Img/ImgMip.h"
#include "Support/TestSupport.h"
#include "TexTestUtil.h"

using namespace TexTest;

namespace {

CIGrTexture* Tex(HGrTexture handle) { return IGrTextureFromHandle(handle); }
CIGrTexture2dData* TexData(HGrTexture handle) { return IGrTexture2dGetData(Tex(handle)); }

struct Info {
    u32 x, y, levels, flags;
};
// Asks in the way a device does, which has effects of its own: data without pixels answers with
// the placeholder's description, file data may start its read, and a pending release counts as
// seen.
Info GetInfo(HGrTexture handle) {
    Info info;
    u32 dims[2];
    Tex(handle)->m_data->GetInfo(dims, &info.levels, &info.flags);
    info.x = dims[0];
    info.y = dims[1];
    return info;
}

}  // namespace

TEST(GrTexFallback, EveryFormatWalksItsLadderAndEndsWith28) {
    // The number of formats is no valid format itself and so can mark the end of a ladder.
    constexpr u32 END = GR_FORMATS;
    // Indexed by the wanted format, listing the substitutes in the order they are tried. Format 12
    // gives 12 itself for n = 0, then 11, 4, 2 and at n = 4 the end mark.
    const std::vector<std::vector<u32>> expected = {
        /* 0  */ {4, 2},
        /* 1  */ {4, 2},
        /* 2  */ {4},
        /* 3  */ {7, 8, 5, 4, 6, 2},
        /* 4  */ {2},
        /* 5  */ {4, 2},
        /* 6  */ {2, 7, 8, 5, 4},
        /* 7  */ {8, 5, 4, 6, 3, 2},
        /* 8  */ {5, 7, 4, 6, 3, 2},
        /* 9  */ {7, 8, 5, 4, 6, 3, 2},
        /* 10 */ {7, 8, 5, 4, 6, 3, 2},
        /* 11 */ {4, 2},
        /* 12 */ {11, 4, 2},
        /* 13 */ {11, 4, 2},
        /* 14 */ {11, 7, 8, 5, 4, 6, 3, 2},
        /* 15 */ {4, 2},
        /* 16 */ {5, 4, 2},
        /* 17 */ {},
        /* 18 */ {20, 5, 4, 2},
        /* 19 */ {4, 2},
        /* 20 */ {4, 2},
        /* 21 */ {4, 2},
        /* 22 */ {4, 2},
        /* 23 */ {22, 4, 2},
        /* 24 */ {7, 8, 5, 4, 6, 3, 2},
        /* 25 */ {7, 8, 5, 4, 6, 3, 2},
        /* 26 */ {17, 7, 8, 5, 4, 6, 3, 2},
        /* 27 */ {7, 8, 5, 4, 6, 3, 2},
    };
    for (u32 format = 0; format < GR_FORMATS; ++format) {
        SCOPED_TRACE(format);
        EXPECT_EQ(IGrTextureGetFallbackFormat(0, format), format);
        std::vector<u32> got;
        // The longest ladder has 8 steps, so a limit of 12 leaves room to notice one that has
        // grown too long, and still stops if the end mark never comes.
        for (u32 n = 1; n < 12; ++n) {
            const u32 f = IGrTextureGetFallbackFormat(n, format);
            if (f == END)
                break;
            got.push_back(f);
        }
        EXPECT_EQ(got, expected[format]);
        // Also covers the empty ladder of format 17, where the first step is already the end.
        EXPECT_EQ(IGrTextureGetFallbackFormat(u32(got.size()) + 1, format), END);
    }
}

TEST(GrTexFlags, DataKeepsTheImpliedBits) {
    struct Case {
        // The flags handed in, and what remains of them for 2D and for cube data.
        u32 given, kept2d, keptCube;
    };
    // The ownership transfer concerns the creation only and is not kept. Cursors, render targets
    // and textures without mip maps carry the 0x30 bits as well. Depth is the one case where the
    // two kinds differ: 2D data gets the 0x30 bits, cube data does not.
    const Case cases[] = {
        {0, 0, 0},
        {GR_TEXTURE_TRANSFER_OWNERSHIP | GR_TEXTURE_PRELOAD, GR_TEXTURE_PRELOAD, GR_TEXTURE_PRELOAD},
        {GR_TEXTURE_CURSOR, 0x4 | 0x20 | 0x10, 0x4 | 0x20 | 0x10},
        {DDI_TEXTURE_RENDER_TARGET, 0x40000 | 0x30, 0x40000 | 0x30},
        {DDI_TEXTURE_DEPTH, 0x10000 | 0x30, 0x10000},
        {GR_TEXTURE_DISABLE_MIP_MAPPING, 0x30, 0x30},
        {GR_TEXTURE_ENABLE_MODIFICATION, 0x42, 0x42},
        {0x4000000, 0x4000000, 0x4000000},  // unknown bits pass through
    };
    for (const Case& c : cases) {
        // The second argument tells 2D data (true) from cube data (false).
        EXPECT_EQ(IGrTextureNormalizeFlags(c.given, true), c.kept2d) << c.given;
        EXPECT_EQ(IGrTextureNormalizeFlags(c.given, false), c.keptCube) << c.given;
    }
}

class GrTexTest : public ::testing::Test {
protected:
    CTexScope m_scope;
};

TEST_F(GrTexTest, NonModifiableTextureSharesOneObjectModifiableGetsOwnersAndCopyOnWrite) {
    HGrTexture a = GrTextureCreate(PatternBlock(GR_FORMAT_ARGB_8888, {8, 8}, 1), GR_FORMAT_ARGB_8888, {8, 8}, 1,
                                   GR_TEXTURE_TRANSFER_OWNERSHIP);
    // Nobody can change this texture, so a duplicate is just another handle to the same object.
    HGrTexture a2 = GrTextureDuplicate(a);
    EXPECT_EQ(Tex(a), Tex(a2));
    EXPECT_EQ(TexData(a)->m_ownerCount, 1u);
    // The data remembers its one read-only texture; for modifiable data, further down, the pointer
    // stays null because each duplicate is an object of its own.
    EXPECT_EQ(TexData(a)->m_readOnlyTexture, Tex(a));
    HandleClose(a);
    HandleClose(a2);

    HGrTexture m = GrTextureCreate(PatternBlock(GR_FORMAT_ARGB_8888, {8, 8}, 4), GR_FORMAT_ARGB_8888, {8, 8}, 4,
                                   GR_TEXTURE_TRANSFER_OWNERSHIP | GR_TEXTURE_ENABLE_MODIFICATION);
    HGrTexture m2 = GrTextureDuplicate(m);
    EXPECT_NE(Tex(m), Tex(m2));
    // Two textures, but still one set of pixels: the copy is put off until one of them is changed.
    EXPECT_EQ(Tex(m)->m_data, Tex(m2)->m_data);
    EXPECT_EQ(TexData(m)->m_ownerCount, 2u);
    EXPECT_EQ(TexData(m)->m_readOnlyTexture, nullptr);
    CIGrTextureData* shared = Tex(m)->m_data;
    std::vector<byte> before(shared->GetType() == DDI_TEXTURE_2D ? 256 : 0);
    // One 8 x 8 level of 4 bytes per texel is 256 bytes. Kept as a copy to prove later that the
    // flip did not reach the first owner.
    std::memcpy(before.data(), TexData(m)->m_bits[0], 256);

    const u32 changes = IGrTextureGetChangeCount();
    GrTextureFlip(m2, 1);
    // The count goes up when a texture moves to other data, as here to its clone. The second flip
    // below changes pixels in place and leaves the count alone.
    EXPECT_EQ(IGrTextureGetChangeCount(), changes + 1);
    EXPECT_EQ(Tex(m)->m_data, shared);          // the other owner keeps the first data
    EXPECT_NE(Tex(m2)->m_data, shared);         // the modifier has a private clone
    // The modifier has left the shared data, which now has one owner and could itself be changed
    // in place.
    EXPECT_EQ(TexData(m)->m_ownerCount, 1u);
    EXPECT_EQ(std::memcmp(TexData(m)->m_bits[0], before.data(), 256), 0);
    EXPECT_NE(std::memcmp(TexData(m2)->m_bits[0], before.data(), 256), 0);
    // Now alone: a second change modifies in place.
    CIGrTextureData* own = Tex(m2)->m_data;
    GrTextureFlip(m2, 1);
    EXPECT_EQ(Tex(m2)->m_data, own);
    EXPECT_EQ(IGrTextureGetChangeCount(), changes + 1);
    // A second horizontal flip undoes the first, so the clone equals the original again.
    EXPECT_EQ(std::memcmp(TexData(m2)->m_bits[0], before.data(), 256), 0);
    HandleClose(m);
    HandleClose(m2);
}

TEST_F(GrTexTest, ReleaseCallbackRunsOnceBeforeTheDataLosesTheOwner) {
    // Static because the callback is a lambda without captures and can reach no ordinary local. A
    // static outlives the test, hence the clear before use.
    static std::vector<u32> s_ownersSeen;
    s_ownersSeen.clear();
    CIGrTexture* t = IGrTextureCreate(PatternBlock(GR_FORMAT_ARGB_8888, {4, 4}, 1), GR_FORMAT_ARGB_8888, {4, 4}, 1,
                                      GR_TEXTURE_TRANSFER_OWNERSHIP);
    int parameter = 7;
    IGrTextureSetReleaseCallback(
        t,
        [](CIGrTexture* texture, void* p) {
            EXPECT_EQ(*static_cast<int*>(p), 7);
            s_ownersSeen.push_back(texture->m_data->m_ownerCount);
        },
        &parameter);
    // This is the only reference, so the texture is destroyed here and the callback runs inside
    // this call.
    t->Release();
    ASSERT_EQ(s_ownersSeen.size(), 1u);
    // One owner seen, not zero: the callback runs while the texture still has its data, so it may
    // look at m_data.
    EXPECT_EQ(s_ownersSeen[0], 1u);
}

TEST_F(GrTexTest, AspectRatio) {
    HGrTexture t = GrTextureCreate(PatternBlock(GR_FORMAT_ARGB_8888, {512, 256}, 1), GR_FORMAT_ARGB_8888,
                                   {512, 256}, 1, GR_TEXTURE_TRANSFER_OWNERSHIP);
    const u32 screen[2] = {800, 600};
    // An ordinary texture uses its own size, 512 / 256, and ignores the screen.
    EXPECT_EQ(IGrTextureGetAspect(Tex(t), screen), 2.0f);
    HGrTexture rt = GrTextureCreateRenderTarget({256, 256}, GR_FORMAT_ARGB_8888, GR_TEXTURE_SCREEN_RESOLUTION, false);
    // The target is square, yet the result is 4 : 3, since a screen-resolution texture takes its
    // shape from the screen.
    EXPECT_EQ(IGrTextureGetAspect(Tex(rt), screen), 800.0f / 600.0f);
    const u32 zero[2] = {0, 600};
    // A screen without width, such as a minimised window could have, gives 1 instead of an aspect
    // of 0.
    EXPECT_EQ(IGrTextureGetAspect(Tex(rt), zero), 1.0f);
    HandleClose(t);
    HandleClose(rt);
}

TEST_F(GrTexTest, LevelCountsFollowTheFlags) {
    struct Case {
        u32 flags, provided, levels;
    };
    // For 256 x 64 the full chain has 9 levels, counted from the longer side: 256 down to 1.
    // Without flags the chain is completed, whether 1 or 3 levels were given; forced levels stay
    // at the 3 given, and without mip mapping there is just 1.
    const Case cases[] = {
        {0, 1, 9},
        {GR_TEXTURE_DISABLE_MIP_MAPPING, 1, 1},
        {GR_TEXTURE_FORCE_MIP_LEVELS, 3, 3},
        {0, 3, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        ImgMemBlock source = PatternBlock(GR_FORMAT_ARGB_8888, {256, 64}, c.provided);
        // No flag set here transfers ownership, so source stays valid for the comparisons and is
        // freed by the test.
        HGrTexture t = GrTextureCreate(source, GR_FORMAT_ARGB_8888, {256, 64}, c.provided, c.flags);
        const Info info = GetInfo(t);
        EXPECT_EQ(info.x, 256u);
        EXPECT_EQ(info.y, 64u);
        EXPECT_EQ(info.levels, c.levels);
        CIGrTexture2dData* data = TexData(t);
        // The levels given by the caller must arrive byte for byte, as far as the texture has room
        // for them.
        const u32 kept = c.provided < c.levels ? c.provided : c.levels;
        for (u32 l = 0; l < kept; ++l)
            EXPECT_EQ(std::memcmp(data->m_bits[l], source[l], LevelBytes(GR_FORMAT_ARGB_8888, {256, 64}, l)), 0);
        if (c.levels > c.provided) {
            // The missing levels are the image library's mip chain of the given ones.
            ImgMemBlock reference = ImgMemAlloc(GR_FORMAT_ARGB_8888, {256, 64}, c.levels, nullptr);
            // Rebuilds the expected chain by hand: the given levels are copied first, then the
            // rest is generated from them. The copy has to come first, because ImgMipGenerate
            // starts from what lies below its first missing level.
            ImgBlt(reference, nullptr, GR_FORMAT_ARGB_8888, nullptr, source, nullptr, GR_FORMAT_ARGB_8888, nullptr,
                   {256, 64}, c.provided, 0, nullptr);
            ImgMipGenerate(reference, GR_FORMAT_ARGB_8888, {256, 64}, nullptr, c.provided, c.levels);
            for (u32 l = c.provided; l < c.levels; ++l)
                EXPECT_EQ(std::memcmp(data->m_bits[l], reference[l], LevelBytes(GR_FORMAT_ARGB_8888, {256, 64}, l)), 0)
                    << l;
            ImgMemFree(reference);
        }
        HandleClose(t);
        ImgMemFree(source);
    }
}

TEST_F(GrTexTest, RejectedTransferIsCopiedFreedAndWarned) {
    // A block of the wrong size cannot be adopted.
    ImgMemBlock wrong = PatternBlock(GR_FORMAT_ARGB_8888, {8, 8}, 4);
    // The block holds 4 levels, but without mip mapping the texture has 1, so the sizes do not
    // match. The pixels are copied, and the caller has given the block up all the same: the test
    // must not free it.
    HGrTexture t = GrTextureCreate(wrong, GR_FORMAT_ARGB_8888, {8, 8}, 1,
                                   GR_TEXTURE_TRANSFER_OWNERSHIP | GR_TEXTURE_DISABLE_MIP_MAPPING);
    // Compares addresses only; the old block is no longer to be read at this point.
    EXPECT_NE(TexData(t)->m_bits, wrong);
    EXPECT_EQ(ErrorCount(u"GrTextureCreate(): Transfer of texture ownership rejected (8x8, 1 levels)"), 1u);
    HandleClose(t);
    // An adopted one is kept as it is.
    ImgMemBlock right = PatternBlock(GR_FORMAT_ARGB_8888, {8, 8}, 4);
    HGrTexture u = GrTextureCreate(right, GR_FORMAT_ARGB_8888, {8, 8}, 4, GR_TEXTURE_TRANSFER_OWNERSHIP);
    // The same address, so the texture works on the caller's memory without a copy.
    EXPECT_EQ(TexData(u)->m_bits, right);
    HandleClose(u);
}

TEST_F(GrTexTest, CursorOfTheWrongSizeIsLoggedAndShowsThePlaceholder) {
    // 16 x 16 is a fine texture size and passes the general check; only the rule for cursors
    // refuses it, with a log line and not with an assertion.
    HGrTexture t = GrTextureCreate(PatternBlock(GR_FORMAT_ARGB_8888, {16, 16}, 1), GR_FORMAT_ARGB_8888, {16, 16},
                                   1, GR_TEXTURE_CURSOR | GR_TEXTURE_TRANSFER_OWNERSHIP);
    EXPECT_EQ(ErrorCount(u"Cursor dimensions must be 32x32"), 1u);
    const Info info = GetInfo(t);
    EXPECT_EQ(info.x, 4u);
    EXPECT_EQ(info.levels, 1u);
    EXPECT_EQ(Tex(t)->m_data->GetFormat(), u32(GR_FORMAT_DXT1));
    HandleClose(t);
}

TEST_F(GrTexTest, RenderTargetDepthAndBlankDescriptions) {
    HGrTexture rt = GrTextureCreateRenderTargetRgb({128, 64}, false);
    Info info = GetInfo(rt);
    EXPECT_EQ(info.x, 128u);
    EXPECT_EQ(info.levels, 1u);
    // Holds the bits 0x40000 and 0x30 that the flag test above expects of every 2D render target.
    EXPECT_EQ(info.flags, 0x40130u);
    EXPECT_EQ(Tex(rt)->m_data->GetFormat(), u32(GR_FORMAT_XRGB_8888));
    // A render target's pixels exist on the device only.
    EXPECT_EQ(TexData(rt)->m_bits, nullptr);
    // Changes size and format behind the same handle; whoever holds the texture sees the new
    // description.
    GrTextureUpdateRenderTarget(rt, {256, 256}, GR_FORMAT_ARGB_8888);
    info = GetInfo(rt);
    EXPECT_EQ(info.x, 256u);
    EXPECT_EQ(Tex(rt)->m_data->GetFormat(), u32(GR_FORMAT_ARGB_8888));
    EXPECT_FALSE(GrTextureSave(rt, u"/nonexistent/never.dds"));  // no CPU copy: nothing to write

    HGrTexture depth = GrTextureCreateDepth({64, 64});
    info = GetInfo(depth);
    EXPECT_EQ(info.flags, 0x10230u);
    EXPECT_EQ(Tex(depth)->m_data->GetFormat(), u32(GR_FORMAT_DEPTH_24));

    // Zero levels asks for the full chain, which for 32 x 32 is 6.
    HGrTexture blank = GrTextureCreateBlank(GR_FORMAT_ARGB_4444, {32, 32}, 0, 0);
    info = GetInfo(blank);
    EXPECT_EQ(info.x, 4u);  // no pixels yet: the placeholder
    // Having no pixels is not the same as waiting for them: nothing is queued, so the texture
    // counts as ready.
    EXPECT_TRUE(IGrTextureIsReady(Tex(blank)));
    // The data keeps its real level count, even while a device that asks is told about the
    // placeholder.
    EXPECT_EQ(TexData(blank)->m_levels, 6u);
    HandleClose(rt);
    HandleClose(depth);
    HandleClose(blank);
}

TEST_F(GrTexTest, CreationChecksItsArguments) {
    // One block serves all the checks: each assertion fires before a texture is made from it, and
    // the test frees it at the end.
    ImgMemBlock bits = PatternBlock(GR_FORMAT_ARGB_8888, {8, 8}, 1);
    EXPECT_ENGINE_ASSERT(GrTextureCreate(bits, GR_FORMAT_ARGB_8888, {3, 8}, 1, 0),
                         "!CIGrTexture2dData::CheckDimsError\\(dims\\)");
    EXPECT_ENGINE_ASSERT(GrTextureCreate(bits, GR_FORMAT_ARGB_8888, {12, 8}, 1, 0),
                         "!CIGrTexture2dData::CheckDimsError\\(dims\\)");
    EXPECT_ENGINE_ASSERT(GrTextureCreate(nullptr, GR_FORMAT_ARGB_8888, {8, 8}, 1, 0), "bits");
    // A render target accepts a limited set of flags, and the cursor flag is not among them.
    EXPECT_ENGINE_ASSERT(GrTextureCreateRenderTarget({8, 8}, GR_FORMAT_ARGB_8888, GR_TEXTURE_CURSOR, false),
                         "!\\(flags & ~validFlags\\)");
    // A level count other than zero is allowed only together with the flag that forces it.
    EXPECT_ENGINE_ASSERT(GrTextureCreateBlank(GR_FORMAT_ARGB_8888, {8, 8}, 2, 0),
                         "!levels \\|\\| \\(flags & GR_TEXTURE_FORCE_MIP_LEVELS\\)");
    // Returns a message with a place for the texture's name, or null when the size is good. Sides
    // below 4 are too small, and each side must be a power of two. The two sides need not be
    // close: 4 x 2048 passes.
    EXPECT_EQ(std::u16string(CIGrTexture2dData::CheckDimsError({2, 8})), u"Texture '%s' dimensions too small");
    EXPECT_EQ(std::u16string(CIGrTexture2dData::CheckDimsError({8, 24})),
              u"Texture '%s' dimensions not a power of two");
    EXPECT_EQ(CIGrTexture2dData::CheckDimsError({4, 2048}), nullptr);
    ImgMemFree(bits);
}

TEST_F(GrTexTest, ColorTexturesAreDxt1WhenOpaqueOrClearElseDxt5) {
    CIGrTexture* opaque = IGrBuildColorTexture(0xff102030u, 0);
    EXPECT_EQ(opaque->m_data->GetFormat(), u32(GR_FORMAT_DXT1));
    // An alpha of 0x80 is neither opaque nor clear, which DXT1 cannot express, so the texture
    // becomes DXT5.
    CIGrTexture* half = IGrBuildColorTexture(0x80102030u, 0);
    EXPECT_EQ(half->m_data->GetFormat(), u32(GR_FORMAT_DXT5));
    u32 texel = 0;
    // The texture is 4 x 4, so level 2 is one texel, and a pitch of 4 bytes is one ARGB row.
    DdiTextureBlt(IGrTextureGetId(half), &texel, GR_FORMAT_ARGB_8888, 4, 2);  // level 2 is 1 x 1
    EXPECT_EQ(texel >> 24, 0x80u);  // the alpha block is exact; the colour is 565-quantised
    // Goes through blue, green and red. Red and blue keep 5 bits, which puts neighbouring values
    // about 8 apart, so rounding to the nearest moves them by about 4 at most.
    for (u32 shift : {0u, 8u, 16u})
        EXPECT_NEAR(double((texel >> shift) & 0xFF), double((0x80102030u >> shift) & 0xFF), 4.0) << shift;
    // These were made as plain objects and not as handles, so they are released directly.
    opaque->Release();
    half->Release();
}

TEST_F(GrTexTest, UpCallsAreInTheTableAndBltConvertsOneLevel) {
    const DdiCallbackTable* table = GrDdiGetCallbackTable();
    EXPECT_EQ(table->DdiTextureBlt, &DdiTextureBlt);
    EXPECT_EQ(table->DdiTextureBltRect, &DdiTextureBltRect);
    EXPECT_EQ(table->DdiTextureCubeBlt, &DdiTextureCubeBlt);

    // DXT1 into DXT1: every level block-exact.
    ImgMemBlock source = PatternBlock(GR_FORMAT_DXT1, {16, 16}, 5);
    HGrTexture t = GrTextureCreate(source, GR_FORMAT_DXT1, {16, 16}, 5, 0);
    for (u32 l = 0; l < 5; ++l) {
        // Filled with a marker byte, so that bytes the blit failed to write would show up in the
        // comparison.
        std::vector<byte> dest(LevelBytes(GR_FORMAT_DXT1, {16, 16}, l), 0xcd);
        // For DXT1 the pitch is the size of one row of blocks: 4 blocks or 32 bytes for 16 texels,
        // then 16 and 8. Levels below 4 texels still take a whole block, hence the minimum of 1.
        const u32 pitch = std::max(1u, (16u >> l) / 4) * 8;
        DdiTextureBlt(IGrTextureGetId(Tex(t)), dest.data(), GR_FORMAT_DXT1, pitch, l);
        EXPECT_EQ(std::memcmp(dest.data(), source[l], dest.size()), 0) << l;
    }
    // Into ARGB 8888 with a wider pitch: the decoded texels, the padding untouched.
    std::vector<u32> wide(16 * 20, 0xabababab);
    // Rows of 20 texels for an image 16 wide: the pitch of 80 bytes leaves 4 texels at the end of
    // each row that must not be touched.
    DdiTextureBlt(IGrTextureGetId(Tex(t)), wide.data(), GR_FORMAT_ARGB_8888, 20 * 4, 0);
    std::vector<u32> expected(16 * 16);
    // ImgBlt takes an array of pointers, one per level; with a single level the address of one
    // pointer will do.
    byte* e = reinterpret_cast<byte*>(expected.data());
    const byte* s = source[0];
    ImgBlt(&e, nullptr, GR_FORMAT_ARGB_8888, nullptr, &s, nullptr, GR_FORMAT_DXT1, nullptr, {16, 16}, 1, 0, nullptr);
    for (u32 y = 0; y < 16; ++y) {
        EXPECT_EQ(std::memcmp(&wide[y * 20], &expected[y * 16], 64), 0) << y;
        for (u32 x = 16; x < 20; ++x)
            EXPECT_EQ(wide[y * 20 + x], 0xababababu);
    }
    HandleClose(t);
    ImgMemFree(source);
}

TEST_F(GrTexTest, BltOfATextureWithoutPixelsConvertsThePlaceholder) {
    // Blank on purpose and larger than 4 x 4, so that the results below can only come from the
    // placeholder and not from the texture's own size.
    HGrTexture blank = GrTextureCreateBlank(GR_FORMAT_ARGB_8888, {64, 64}, 0, 0);
    std::vector<u32> dest(4 * 4, 0x12345678);
    // Level 3 of the 4 x 4 placeholder is 1 x 1: one texel written.
    DdiTextureBlt(IGrTextureGetId(Tex(blank)), dest.data(), GR_FORMAT_ARGB_8888, 16, 3);
    // The image library's decoding of the all-0xFF block: every texel transparent.
    u32 placeholder[16];
    byte* p = reinterpret_cast<byte*>(placeholder);
    const byte* block = g_grTexturePlaceholderBlock;
    ImgBlt(&p, nullptr, GR_FORMAT_ARGB_8888, nullptr, &block, nullptr, GR_FORMAT_DXT1, nullptr, {4, 4}, 1, 0, nullptr);
    EXPECT_EQ(placeholder[0] >> 24, 0u);
    // Only the first texel is written. Its right-hand neighbour and the start of the next row,
    // index 4, keep their old value.
    EXPECT_EQ(dest[0], placeholder[0]);
    EXPECT_EQ(dest[1], 0x12345678u);
    EXPECT_EQ(dest[4], 0x12345678u);
    DdiTextureBlt(IGrTextureGetId(Tex(blank)), dest.data(), GR_FORMAT_ARGB_8888, 16, 0);
    for (u32 i = 0; i < 16; ++i)
        EXPECT_EQ(dest[i], placeholder[i]);
    // BltRect of data without pixels, or of an id that names nothing, leaves the destination alone.
    std::vector<u32> rectDest(16, 0x55555555);
    void* levels[1] = {rectDest.data()};
    // The pitch of 16 bytes is one row of 4 texels, and the rectangle covers the whole
    // destination, so any write at all would be noticed.
    const u32 pos[2] = {0, 0}, dims[2] = {4, 4}, pitches[1] = {16}, rect[4] = {0, 0, 4, 4};
    // The rectangle call differs from DdiTextureBlt here: it updates pixels a device already has,
    // and gives no placeholder in their place.
    DdiTextureBltRect(IGrTextureGetId(Tex(blank)), levels, GR_FORMAT_ARGB_8888, pos, dims, pitches, rect, 1);
    DdiTextureBltRect(60000, levels, GR_FORMAT_ARGB_8888, pos, dims, pitches, rect, 1);
    for (u32 v : rectDest)
        EXPECT_EQ(v, 0x55555555u);
    HandleClose(blank);
}

TEST_F(GrTexTest, BltRectCopiesOnlyTheRectangleOnEveryLevel) {
    ImgMemBlock source = PatternBlock(GR_FORMAT_ARGB_8888, {32, 32}, 6);
    HGrTexture t = GrTextureCreate(source, GR_FORMAT_ARGB_8888, {32, 32}, 6, 0);
    std::vector<std::vector<u32>> dest(2);
    dest[0].assign(32 * 32, 0xeeeeeeee);
    dest[1].assign(16 * 16, 0xeeeeeeee);
    void* levels[2] = {dest[0].data(), dest[1].data()};
    // The pitches are in bytes, 32 * 4 and 16 * 4. The position equals the rectangle's upper left
    // corner, so the texels land at their own coordinates in a full-size destination.
    const u32 pos[2] = {8, 4}, dims[2] = {32, 32}, pitches[2] = {128, 64}, rect[4] = {8, 4, 24, 12};
    // Copies two of the six levels, the ones for which there is a destination.
    DdiTextureBltRect(IGrTextureGetId(Tex(t)), levels, GR_FORMAT_ARGB_8888, pos, dims, pitches, rect, 2);
    for (u32 l = 0; l < 2; ++l) {
        const u32 w = 32 >> l;
        const u32* src = reinterpret_cast<const u32*>(TexData(t)->m_bits[l]);
        for (u32 y = 0; y < w; ++y)
            for (u32 x = 0; x < w; ++x) {
                // The rectangle is halved with each level: columns 8 to 24 and rows 4 to 12 on
                // level 0 become 4 to 12 and 2 to 6 on level 1, the ends not included.
                const bool inside = x >= (8u >> l) && x < (24u >> l) && y >= (4u >> l) && y < (12u >> l);
                ASSERT_EQ(dest[l][y * w + x], inside ? src[y * w + x] : 0xeeeeeeeeu) << l << " " << x << "," << y;
            }
    }
    HandleClose(t);
    ImgMemFree(source);
}

TEST_F(GrTexTest, SavedTextureReadsBackEqual) {
    char dir[] = "/tmp/zx-texsave-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The umlaut takes the wide path through both the writer and the reader.
    const std::u16string path = TestWide((std::string(dir) + "/Bild-ü.dds").c_str());
    ImgMemBlock source = PatternBlock(GR_FORMAT_ARGB_8888, {16, 8}, 5);
    HGrTexture t = GrTextureCreate(source, GR_FORMAT_ARGB_8888, {16, 8}, 5, 0);
    ASSERT_TRUE(GrTextureSave(t, path.c_str()));
    ImgMemBlock back = nullptr;
    EGrFormat format;
    Coord2u dims;
    u32 levels = 0;
    ASSERT_TRUE(GrImageReadFile(path.c_str(), &back, nullptr, &format, &dims, &levels));
    EXPECT_EQ(format, GR_FORMAT_ARGB_8888);
    EXPECT_EQ(dims.x, 16u);
    EXPECT_EQ(levels, 5u);
    // Level 0 has 16 * 8 texels of 4 bytes. ARGB 8888 is stored without loss, so the bytes can be
    // compared directly.
    EXPECT_EQ(std::memcmp(back[0], source[0], 16 * 8 * 4), 0);
    // A block from the image reader is given back to the image code; the pattern block, below,
    // goes back to the memory functions it belongs to.
    GrImageFree(back);
    HandleClose(t);
    ImgMemFree(source);
    EXPECT_EQ(std::system((std::string("rm -rf ") + dir).c_str()), 0);
}

// ---------------------------------------------------------------------------
// Device synchronisation
// ---------------------------------------------------------------------------

class GrTexDeviceTest : public GrTexTest {
protected:
    // A member of the derived class, so it is built after the texture scope of the base and
    // destroyed before it.
    CDevices m_devices;
};

TEST_F(GrTexDeviceTest, ChangedRectanglesMergeUntilTheFlushAndAReleaseSupersedesThem) {
    HGrTexture t = GrTextureCreateBlank(GR_FORMAT_ARGB_8888, {64, 64}, 0, 0);
    CIGrTexture2dData* data = TexData(t);
    const u32 id = IGrTextureGetId(Tex(t));
    // Only device 1 holds the texture, which is why device 0 must stay without a notice below.
    DdiIdMarkResident(m_devices.Id(1), DDI_ID_TEXTURE, id);
    GetInfo(t);  // the device asked for the description: no release pending
    // Has to be false for what follows: a pending release would swallow the rectangles, as the
    // second half shows.
    EXPECT_FALSE(data->m_releasePending);

    data->NotifyChangedRect({0, 0, 8, 8});
    data->NotifyChangedRect({16, 16, 32, 32});
    IGrTexture2dNotifyChanged();
    const std::string s = std::to_string(id);
    std::vector<std::string> lines = m_devices.Flush(1);
    ASSERT_EQ(lines.size(), 1u);
    // The two rectangles become the smallest one that holds both, from 0,0 to 32,32, including the
    // area between them that did not change.
    EXPECT_EQ(lines[0], "  TEXTURE_UPDATE texture=" + s + " rect=0,0,32,32 -> 0");
    EXPECT_TRUE(m_devices.Flush(0).empty());

    // A whole-texture release between two changes: the release only.
    DdiIdMarkResident(m_devices.Id(1), DDI_ID_TEXTURE, id);
    data->NotifyChangedRect({0, 0, 8, 8});
    // Tells the devices to drop the whole texture. The rectangle before it is then pointless, and
    // so is the one after it, since a device that asks again gets all the pixels anyway.
    data->NotifyRelease();
    data->NotifyChangedRect({16, 16, 32, 32});
    IGrTexture2dNotifyChanged();
    lines = m_devices.Flush(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "  RELEASE_ID type=9 id=" + s + " -> 0");
    HandleClose(t);
}
