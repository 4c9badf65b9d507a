// Back-end texture records on the GL device: every format created, filled,
// locked and read back equal (or its fallback), a render target cleared and
// read back, cube faces, dirty-rectangle updates, rebuild after a device
// reset, level reduction and sampler binding.
#include <cstring>
#include <vector>

#include "Dx9GlSupport.h"
#include "Engine/Gr/Dx9/Dx9Tex.h"
#include "Engine/Gr/GrServices.h"
#include "Engine/Gr/GrTex2d.h"
#include "Engine/Gr/GrTexCube.h"
#include "Engine/Gr/GrTexServices.h"
#include "Engine/Gr/Img/ImgBlt.h"
#include "Engine/Gr/Img/ImgCalc.h"
#include "Engine/Gr/Img/ImgLib.h"
#include "Port/D3d9/Gl/GlDevice.h"

namespace {

// Fills a fresh block with bytes that depend only on offset, variant and level, so a test can
// recompute or compare them later. As 37 is odd, 128 consecutive bytes are all different; with
// variant 2, level 0 starts 22, 59, 96. The caller owns the block unless it hands it to a texture
// with GR_TEXTURE_TRANSFER_OWNERSHIP.
ImgMemBlock Pattern(EGrFormat format, Coord2u dims, u32 levels, u32 variant) {
    ImgMemBlock block = ImgMemAlloc(format, dims, levels, nullptr);
    for (u32 l = 0; l < levels; ++l) {
        const u64 bytes = ImgCalcFormatLevelSize(format, dims, l);
        for (u64 i = 0; i < bytes; ++i)
            block[l][i] = byte((i * 37 + variant * 11 + l) & 0x7f);  // no float NaNs or infinities
    }
    return block;
}

// Rows of one locked level against a packed level (block rows for DXT).
bool LevelEquals(ID9Texture* texture, u32 level, const byte* expected, EGrFormat format, Coord2u dims) {
    // A failed lock counts as a mismatch, so callers need only test the result.
    D9LockedRect lock = {};
    if (D9Failed(texture->LockRect(level, &lock, nullptr, D9LOCK_READONLY)))
        return false;
    const Coord2u d = ImgCalcLevelDims(dims, level);
    const bool compressed = ImgFmtClassify(format) & IMG_FMT_COMPRESSED;
    // Compressed levels are stored as 4 x 4 blocks, and a partial block still takes a whole one: a
    // height of 16 gives 4 block rows, and heights of 2 and 1 give 1 each.
    const u32 rows = compressed ? (d.y + 3) / 4 : d.y;
    // A block covers 16 pixels, so its bytes are bits per pixel * 16 / 8, hence the factor 2. At 4
    // bits a block has 8 bytes, and a level 16 pixels wide has 4 * 8 = 32 bytes a row.
    const u32 rowBytes = compressed ? ((d.x + 3) / 4) * ImgFmtGetBitCount(format) * 2 : d.x * ImgFmtGetBitCount(format) / 8;
    bool same = true;
    // Rows in the lock are pitch bytes apart while the expected ones are packed, so they are
    // compared one by one and any padding is ignored. A mismatch ends the loop rather than
    // returning, so the unlock below is still reached.
    for (u32 y = 0; y < rows && same; ++y)
        same = !std::memcmp(static_cast<byte*>(lock.bits) + y * u32(lock.pitch), expected + y * rowBytes, rowBytes);
    texture->UnlockRect(level);
    return same;
}

class Dx9TexTest : public Dx9GlFixture {
protected:
    // A skip raised in SetUp keeps the test body from running, so the tests can use the device
    // without checking for it.
    void SetUp() override {
        if (!StartGl(64, 48))
            GTEST_SKIP() << "no GL device (surfaceless EGL) on this machine";
    }
    static u32 Id(HGrTexture t) { return IGrTextureGetId(IGrTextureFromHandle(t)); }
};

}  // namespace

// For each format, predicts which one the record should settle on, then compares the texture with
// the source bytes, with a converted copy, or with the placeholder's zero size.
TEST_F(Dx9TexTest, EveryFormatIsCreatedFilledAndReadBackEqualOrAsItsFallback) {
    DxDeviceContext* context = Context();
    const Coord2u dims = {16, 16};
    u32 exact = 0;
    for (u32 f = 0; f < GR_FORMATS; ++f) {
        const EGrFormat format = EGrFormat(f);
        if (ImgFmtClassify(format) & IMG_FMT_PALETTED || f == GR_FORMAT_DEPTH_24)
            continue;
        // Adds the format number to every failure message raised in this pass of the loop.
        SCOPED_TRACE(f);
        ImgMemBlock source = Pattern(format, dims, 5, f);
        // Without the ownership flag the block stays with the test, which reads it again below and
        // frees it at the end of the pass.
        HGrTexture t = GrTextureCreate(source, format, dims, 5, GR_TEXTURE_FORCE_MIP_LEVELS);
        DxTextureRecord* r = IDxTextureCreate(context, Id(t));
        ASSERT_NE(r->texture, nullptr);
        // The format chosen: the texture's own when the device holds it, else the first usable fallback.
        u32 want = GR_FORMATS;
        // Walks the same fallback list as the record should: the first candidate that has its bit
        // in texSupported and a D3D format wins, and a value of GR_FORMATS or more ends the list.
        // If nothing qualifies, want stays GR_FORMATS.
        for (u32 n = 0; n < 12; ++n) {
            const u32 candidate = IGrTextureGetFallbackFormat(n, f);
            if (candidate < GR_FORMATS && (context->texSupported & (1u << candidate)) &&
                IDxTextureGetD3dFormat(candidate)) {
                want = candidate;
                break;
            }
            if (candidate >= GR_FORMATS)
                break;
        }
        EXPECT_EQ(r->format, want);
        // 3DC keeps the levels of a square of a quarter of its side: 16 / 4 = 4, three levels.
        EXPECT_EQ(r->levels, f == GR_FORMAT_3DC && want == f ? 3u : 5u);
        if (want == f) {
            // The 64- and 32-bit deep colour formats hold red where the image
            // library holds blue.
            for (u32 l = 0; l < r->levels; ++l) {
                const Coord2u d = ImgCalcLevelDims(dims, l);
                // Works on a copy because the swap below changes the bytes in place, and source
                // must stay as the texture was given it.
                std::vector<byte> expected(source[l], source[l] + ImgCalcFormatLevelSize(format, dims, l));
                const u32 pitch = d.x * ImgFmtGetBitCount(format) / 8;
                if (IDxTextureSwapsRedBlue(f))
                    IDxTextureSwapRedBlue(f, expected.data(), pitch, d.x, d.y);
                EXPECT_TRUE(LevelEquals(static_cast<ID9Texture*>(r->texture), l, expected.data(), format, dims)) << l;
            }
            ++exact;
        } else if (want < GR_FORMATS) {
            // The expected pixels come from converting the source with the image library; only
            // level 0 is compared for a fallback.
            ImgMemBlock converted = ImgMemAlloc(EGrFormat(want), dims, 1, nullptr);
            ImgBlt(converted, nullptr, EGrFormat(want), nullptr, source, nullptr, format, nullptr, dims, 1, 0, nullptr);
            EXPECT_TRUE(LevelEquals(static_cast<ID9Texture*>(r->texture), 0, converted[0], EGrFormat(want), dims));
            ImgMemFree(converted);
        } else {
            EXPECT_EQ(r->size, 0u);  // the 4 x 4 A4R4G4B4 placeholder
        }
        // The record is released while the handle is still open, since the id is looked up through
        // the handle.
        IDxTextureRelease(context, Id(t));
        HandleClose(t);
        ImgMemFree(source);
    }
    // Guards against a run in which nearly everything fell back and the exact comparison hardly
    // ever ran.
    EXPECT_GE(exact, 10u) << "texSupported 0x" << std::hex << context->texSupported;
}

TEST_F(Dx9TexTest, ARenderTargetIsDrawnIntoAndReadBack) {
    HGrTexture rt = GrTextureCreateRenderTargetRgb({32, 16}, true);
    GrDeviceSetRenderTarget(m_device, rt, false);
    // The four bytes ff, 24, 68 and ac all differ, so swapped channels would show up in either
    // read.
    const u32 color = 0xff2468acu;
    GrDeviceClear(m_device, GR_CLEAR_COLOR, &color);
    // The colour buffer read while the texture is the target is the texture's.
    std::vector<u32> read(32 * 16, 0);
    EXPECT_TRUE(GrDeviceReadColorBuffer(m_device, GR_FORMAT_ARGB_8888, 32, 16, read.data()));
    for (u32 p : read)
        ASSERT_EQ(p, color);
    // The texture is taken off the device and the commands flushed before its surface is fetched
    // and locked directly.
    GrDeviceSetRenderTarget(m_device, nullptr, true);
    GrDeviceFlush(m_device);
    DxDeviceContext* context = Context();
    u32 format = 0, w = 0, h = 0;
    ID9Surface* surface = nullptr;
    // On success the surface comes with a reference that the test must release, as it does after
    // unlocking.
    ASSERT_EQ(IDxTextureGetSurface(context, Id(rt), true, true, &format, &w, &h, &surface), DDI_OK);
    EXPECT_EQ(format, u32(GR_FORMAT_ARGB_8888));
    EXPECT_EQ(w, 32u);
    EXPECT_EQ(h, 16u);
    D9LockedRect lock = {};
    ASSERT_TRUE(D9Succeeded(surface->LockRect(&lock, nullptr, D9LOCK_READONLY)));
    for (u32 y = 0; y < 16; ++y)
        for (u32 x = 0; x < 32; ++x)
            ASSERT_EQ(reinterpret_cast<const u32*>(static_cast<byte*>(lock.bits) + y * lock.pitch)[x], color)
                << x << "," << y;
    surface->UnlockRect();
    surface->Release();
    // A texture that is not a render target cannot serve as one.
    HGrTexture plain = GrTextureCreate(Pattern(GR_FORMAT_ARGB_8888, {4, 4}, 1, 1), GR_FORMAT_ARGB_8888, {4, 4}, 1,
                                       GR_TEXTURE_TRANSFER_OWNERSHIP | GR_TEXTURE_DISABLE_MIP_MAPPING);
    // Only the returned code matters here; the surface left from the first call has already been
    // released and is not used again.
    EXPECT_EQ(IDxTextureGetSurface(context, Id(plain), false, true, &format, &w, &h, &surface), DDI_NOT_AVAILABLE);
    HandleClose(plain);
    HandleClose(rt);
}

TEST_F(Dx9TexTest, CubeFacesAreAddressedByFaceAndLevelAndUpdatedByMask) {
    // Each face and level is filled with one value of its own, 0x10 * (face + 1) + level: face 2,
    // level 1 holds 0x31. A mixed-up face or level therefore reads as a different number.
    ImgMemCubeBlock first = ImgMemCubeAlloc(GR_FORMAT_ARGB_8888, {8, 8}, 4);
    for (u32 f = 0; f < 6; ++f)
        for (u32 l = 0; l < 4; ++l)
            std::memset(first[f][l], int(0x10 * (f + 1) + l), ImgCalcFormatLevelSize(GR_FORMAT_ARGB_8888, {8, 8}, l));
    HGrTextureCube cube = GrTextureCubeCreate(first, GR_FORMAT_ARGB_8888, {8, 8}, 4, GR_TEXTURE_TRANSFER_OWNERSHIP);
    DxDeviceContext* context = Context();
    const u32 id = Id(cube);
    DxTextureRecord* r = IDxTextureCreate(context, id);
    ASSERT_NE(r->texture, nullptr);
    auto* texture = static_cast<ID9CubeTexture*>(r->texture);
    // One byte is enough to identify a face and level, because each is filled with a single value.
    auto faceByte = [&](u32 face, u32 level) {
        D9LockedRect lock = {};
        texture->LockRect(face, level, &lock, nullptr, D9LOCK_READONLY);
        const byte b = static_cast<byte*>(lock.bits)[0];
        texture->UnlockRect(face, level);
        return b;
    };
    for (u32 f = 0; f < 6; ++f)
        for (u32 l = 0; l < r->levels; ++l)
            EXPECT_EQ(faceByte(f, l), 0x10 * (f + 1) + l) << f << " " << l;
    // Face 2 replaced and announced by its mask bit: only that face is pulled again.
    ImgMemCubeBlock second = ImgMemCubeAlloc(GR_FORMAT_ARGB_8888, {8, 8}, 4);
    // All six faces of the new block differ from the old ones, so a face pulled without its mask
    // bit would read 0xee too.
    for (u32 f = 0; f < 6; ++f)
        for (u32 l = 0; l < 4; ++l)
            std::memset(second[f][l], 0xee, ImgCalcFormatLevelSize(GR_FORMAT_ARGB_8888, {8, 8}, l));
    // The update takes over the new block and hands back the previous one, which the test now has
    // to free.
    ImgMemCubeBlock old = GrTextureCubeUpdate(cube, second, GR_FORMAT_ARGB_8888, {8, 8}, 4, 1u << 2);
    ASSERT_EQ(old, first);
    ImgMemCubeFree(old);
    GrDeviceFlush(m_device);
    EXPECT_EQ(faceByte(2, 0), 0xee);
    // The neighbours of face 2 keep their first values: 0x10 * 2 = 0x20 and 0x10 * 4 = 0x40.
    EXPECT_EQ(faceByte(1, 0), 0x20);
    EXPECT_EQ(faceByte(3, 0), 0x40);
    HandleClose(cube);
}

TEST_F(Dx9TexTest, DirtyRectangleUpdatesTouchOnlyTheirRectangle) {
    HGrTexture t = GrTextureCreate(Pattern(GR_FORMAT_ARGB_8888, {32, 32}, 1, 2), GR_FORMAT_ARGB_8888, {32, 32}, 1,
                                   GR_TEXTURE_TRANSFER_OWNERSHIP | GR_TEXTURE_ENABLE_MODIFICATION |
                                       GR_TEXTURE_DISABLE_MIP_MAPPING);
    DxDeviceContext* context = Context();
    DxTextureRecord* r = IDxTextureCreate(context, Id(t));
    CIGrTexture2dData* data = IGrTexture2dGetData(IGrTextureFromHandle(t));
    std::vector<u32> before(32 * 32);
    // Taken before the CPU copy is overwritten; these are the pixels expected outside the
    // rectangle. Pattern bytes stay below 0x80, so none of them can equal the new colour with its
    // 0xff bytes.
    std::memcpy(before.data(), data->m_bits[0], before.size() * 4);
    // The CPU copy changes everywhere; only a rectangle is announced.
    for (u32 i = 0; i < 32 * 32; ++i)
        reinterpret_cast<u32*>(data->m_bits[0])[i] = 0xff00ff00u;
    data->NotifyChangedRect({8, 4, 20, 12});
    GrDeviceFlush(m_device);  // the flush sends the changed rectangle first
    D9LockedRect lock = {};
    auto* texture = static_cast<ID9Texture*>(r->texture);
    ASSERT_TRUE(D9Succeeded(texture->LockRect(0, &lock, nullptr, D9LOCK_READONLY)));
    for (u32 y = 0; y < 32; ++y)
        for (u32 x = 0; x < 32; ++x) {
            // The rectangle is left, top, right, bottom with the last two excluded: {8, 4, 20, 12}
            // covers 12 x 8 = 96 pixels.
            const bool inside = x >= 8 && x < 20 && y >= 4 && y < 12;
            ASSERT_EQ(reinterpret_cast<const u32*>(static_cast<byte*>(lock.bits) + y * lock.pitch)[x],
                      inside ? 0xff00ff00u : before[y * 32 + x])
                << x << "," << y;
        }
    texture->UnlockRect(0);
    HandleClose(t);
}

TEST_F(Dx9TexTest, AfterLossAndResetEveryTextureIsRebuiltWithItsContents) {
    ImgMemBlock source = Pattern(GR_FORMAT_ARGB_8888, {16, 16}, 5, 3);
    HGrTexture t = GrTextureCreate(source, GR_FORMAT_ARGB_8888, {16, 16}, 5, GR_TEXTURE_FORCE_MIP_LEVELS);
    HGrTexture rt = GrTextureCreateRenderTargetRgb({16, 16}, false);
    HGrTexture depth = GrTextureCreateDepth({16, 16});
    DxDeviceContext* context = Context();
    // The records are made before the loss, so the reset meets textures that already exist on the
    // device.
    IDxTextureCreate(context, Id(t));
    IDxTextureCreate(context, Id(rt));
    IDxTextureCreate(context, Id(depth));
    const u32 resets = GrDeviceGetResetCount(m_device);
    D3d()->InjectDeviceLost();
    const u32 black = 0xff000000u;
    GrDeviceClear(m_device, GR_CLEAR_COLOR, &black);
    GrDevicePresent(m_device);
    GrDeviceClear(m_device, GR_CLEAR_COLOR, &black);  // the scene resets the device
    GrDevicePresent(m_device);
    ASSERT_EQ(GrDeviceGetResetCount(m_device), resets + 1);
    // The records are looked up again by id after the reset. For the render target only the
    // presence of a texture is checked, not its pixels.
    for (HGrTexture h : {t, rt}) {
        DxTextureRecord* r = IDxTextureFind(context, Id(h));
        ASSERT_NE(r, nullptr);
        EXPECT_NE(r->texture, nullptr);
    }
    DxTextureRecord* r = IDxTextureFind(context, Id(t));
    // The test kept ownership of source, so its five levels can serve directly as the expected
    // contents.
    for (u32 l = 0; l < 5; ++l)
        EXPECT_TRUE(LevelEquals(static_cast<ID9Texture*>(r->texture), l, source[l], GR_FORMAT_ARGB_8888, {16, 16}));
    DxTextureRecord* d = IDxTextureFind(context, Id(depth));
    ASSERT_NE(d, nullptr);
    // The depth texture must exist exactly when the device supports the format; the shift and mask
    // give 0 or 1 to compare with the bool.
    EXPECT_EQ(d->texture != nullptr, (context->texSupported >> GR_FORMAT_DEPTH_24) & 1);
    HandleClose(t);
    HandleClose(rt);
    HandleClose(depth);
    ImgMemFree(source);
}

TEST_F(Dx9TexTest, LevelReductionAndSize) {
    DxDeviceContext* context = Context();
    ImgMemBlock source = Pattern(GR_FORMAT_DXT1, {1024, 1024}, 11, 4);
    HGrTexture t = GrTextureCreate(source, GR_FORMAT_DXT1, {1024, 1024}, 11, GR_TEXTURE_TRANSFER_OWNERSHIP);
    DxTextureRecord* r = IDxTextureCreate(context, Id(t));
    // The sizes below hold only for DXT1 itself, not for a fallback format.
    if (r->format != GR_FORMAT_DXT1)
        GTEST_SKIP() << "no DXT1 textures on this device";
    // Level 0 takes 1024 * 1024 * 4 / 8 = 524288 bytes, and the whole chain about 4/3 of that,
    // rounded down to 699050.
    EXPECT_EQ(r->size, 1024u * 1024 * 4 / 8 * 4 / 3);
    IDxTextureSetLevelReduction(context, 2);
    EXPECT_EQ(r->firstLevel, 2u);
    // Dropping two levels starts the chain at 256 x 256: 32768 bytes, times 4/3 and rounded down,
    // is 43690. The same record is updated in place, so r stays usable.
    EXPECT_EQ(r->size, 43690u);
    IDxTextureSetLevelReduction(context, 0);
    EXPECT_EQ(r->firstLevel, 0u);
    // The same through the device's metric 13 and its settings update.
    GrDeviceSetMetric(m_device, GR_MODE_HIDDEN, 13, 1);
    // The metric is only stored until validation applies it to the context and its records.
    GrDeviceValidate(m_device);
    EXPECT_EQ(context->texLevelReduction, 1u);
    EXPECT_EQ(r->firstLevel, 1u);
    HandleClose(t);
}

TEST_F(Dx9TexTest, BindingChangesOnlyTheSamplersThatChange) {
    DxDeviceContext* context = Context();
    std::vector<HGrTexture> textures;
    for (u32 i = 0; i < 4; ++i)
        textures.push_back(GrTextureCreate(Pattern(GR_FORMAT_ARGB_8888, {4, 4}, 1, i), GR_FORMAT_ARGB_8888, {4, 4}, 1,
                                           GR_TEXTURE_TRANSFER_OWNERSHIP | GR_TEXTURE_DISABLE_MIP_MAPPING));
    // Samplers take signed ids because -1 stands for an empty sampler.
    const i32 a[4] = {i32(Id(textures[0])), i32(Id(textures[1])), i32(Id(textures[2])), i32(Id(textures[3]))};
    IDxTextureBindSamplers(context, 4, a);
    EXPECT_EQ(context->samplerCount, 4u);
    // The shorter list has to empty sampler 1 explicitly and sampler 3 by leaving it out, while
    // samplers 0 and 2 keep their textures.
    const i32 b[3] = {a[0], -1, a[2]};
    IDxTextureBindSamplers(context, 3, b);
    EXPECT_EQ(context->samplerCount, 3u);
    EXPECT_EQ(context->samplerTexture[0], a[0]);
    EXPECT_EQ(context->samplerTexture[1], -1);
    EXPECT_EQ(context->samplerTexture[2], a[2]);
    EXPECT_EQ(context->samplerTexture[3], -1);
    IDxTextureUnbindAll(context);
    EXPECT_EQ(context->samplerCount, 0u);
    for (HGrTexture t : textures)
        HandleClose(t);
}

TEST_F(Dx9TexTest, WithoutAnyUsableFormatAFourByFourPlaceholderIsMade) {
    DxDeviceContext* context = Context();
    HGrTexture t = GrTextureCreate(Pattern(GR_FORMAT_DXT1, {64, 64}, 1, 5), GR_FORMAT_DXT1, {64, 64}, 1,
                                   GR_TEXTURE_TRANSFER_OWNERSHIP);
    // The support mask belongs to the context, so it is put back before the handle is closed.
    const u32 saved = context->texSupported;
    context->texSupported = 1u << GR_FORMAT_ARGB_4444;  // only the third fallback of DXT1
    DxTextureRecord* r = IDxTextureCreate(context, Id(t));
    EXPECT_EQ(r->format, u32(GR_FORMAT_ARGB_4444));
    // Dropping the record makes the next create choose a format again under the changed mask.
    IDxTextureRelease(context, Id(t));
    context->texSupported = 0;
    r = IDxTextureCreate(context, Id(t));
    // GR_FORMATS, one past the last format, marks a record that holds the placeholder; its size
    // counts as 0 although a texture exists.
    EXPECT_EQ(r->format, u32(GR_FORMATS));
    EXPECT_EQ(r->size, 0u);
    ASSERT_NE(r->texture, nullptr);
    D9SurfaceDesc desc = {};
    static_cast<ID9Texture*>(r->texture)->GetLevelDesc(0, &desc);
    EXPECT_EQ(desc.width, 4u);
    EXPECT_EQ(desc.format, u32(D9FMT_A4R4G4B4));
    context->texSupported = saved;
    HandleClose(t);
}

TEST_F(Dx9TexTest, TexturesNeededMakesRecordsForTheSetBitsAndSkipsIdZero) {
    DxDeviceContext* context = Context();
    HGrTexture t = GrTextureCreate(Pattern(GR_FORMAT_ARGB_8888, {8, 8}, 1, 6), GR_FORMAT_ARGB_8888, {8, 8}, 1,
                                   GR_TEXTURE_TRANSFER_OWNERSHIP | GR_TEXTURE_DISABLE_MIP_MAPPING);
    const u32 id = Id(t);
    // The command built below carries two 32-bit words, which can name ids 0 to 63 only.
    ASSERT_LT(id, 64u);
    // Starts zeroed, so the only bits set are the two added below.
    std::vector<byte> record(DdiTexturesNeededBytes(2), 0);
    auto* cmd = reinterpret_cast<DdiCmdTexturesNeeded*>(record.data());
    cmd->hdr = {u32(record.size()), DDI_CMD_TEXTURES_NEEDED};
    cmd->count = 2;
    // The bit words follow directly after the fixed part of the command.
    u32* words = reinterpret_cast<u32*>(cmd + 1);
    // Word id / 32, bit id % 32: id 37 would be bit 5 of word 1.
    words[id / 32] |= 1u << (id % 32);
    words[0] |= 1u;  // id 0 names no texture
    const u32 bytesBefore = context->frameTextureBytes;
    EXPECT_EQ(IDxDdiExecute(ContextId(), u32(record.size()), record.data()), u32(DDI_OK));
    EXPECT_GE(context->texArray.size(), 65u);
    // The bit for id 0 was set, yet its slot must stay empty and the command must still succeed.
    EXPECT_EQ(context->texArray[0], nullptr);
    DxTextureRecord* r = IDxTextureFind(context, id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(context->texListTail, r);  // most recently used last
    EXPECT_EQ(context->frameTextureBytes, bytesBefore);  // stamped with its creation frame
    EXPECT_TRUE(GrIdIsResident(context->deviceId, DDI_ID_TEXTURE, id));
    // Counted once per frame: in a later frame the first use adds its size, a second nothing.
    ++context->frameCount;
    IDxTextureUse(context, r);
    IDxTextureUse(context, r);
    EXPECT_EQ(context->frameTextureBytes, bytesBefore + r->size);
    // One 8 x 8 level at 4 bytes a pixel, 256 bytes, as mip mapping is off.
    EXPECT_EQ(r->size, 8u * 8 * 4);
    HandleClose(t);
}
