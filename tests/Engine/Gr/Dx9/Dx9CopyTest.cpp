// Copies between the back buffer and texture targets on the GL device: the
// pixels arrive, sizes must agree, a destination the device cannot draw into
// is refused with a line.
#include <cstring>
#include <vector>

#include "Dx9GlSupport.h"
#include "Engine/Gr/Dx9/Dx9Tex.h"
#include "Engine/Gr/GrTex2d.h"
#include "Support/TestLogCapture.h"

namespace {

// Clears surfaces to known colours, copies them on a 64 x 64 GL device and reads the pixels back.
// Successful copies go through GrDeviceCopyTexture; the refusal test builds the command itself and
// passes it straight to the back end, so it can check the result code. Queued device work is
// flushed before each direct call. Textures are listed in m_textures and closed at teardown.
class Dx9CopyTest : public Dx9GlFixture {
protected:
    void SetUp() override {
        if (!StartGl(64, 64))
            GTEST_SKIP() << "no GL device (surfaceless EGL) on this machine";
    }
    // Also runs after a skipped SetUp, when the list is empty. The textures are closed before the
    // base fixture tears down.
    void TearDown() override {
        for (HGrTexture t : m_textures)
            HandleClose(t);
        Dx9GlFixture::TearDown();
    }
    static u32 Id(HGrTexture t) { return IGrTextureGetId(IGrTextureFromHandle(t)); }
    HGrTexture Target(u32 w, u32 h) {
        m_textures.push_back(GrTextureCreateRenderTargetRgb({w, h}, true));
        return m_textures.back();
    }
    // Level 0 of a texture as ARGB words (through its staging copy).
    std::vector<u32> Read(HGrTexture t) {
        // Queued clears and copies must run before the surface is fetched, or older pixels would
        // be read.
        GrDeviceFlush(m_device);
        u32 format = 0, w = 0, h = 0;
        ID9Surface* surface = nullptr;
        std::vector<u32> out;
        // A failure here or in the lock gives an empty vector, so the size tells whether a picture
        // was read.
        if (IDxTextureGetSurface(Context(), Id(t), true, false, &format, &w, &h, &surface) != DDI_OK)
            return out;
        D9LockedRect lock = {};
        if (D9Succeeded(surface->LockRect(&lock, nullptr, D9LOCK_READONLY))) {
            // Rows start lock.pitch bytes apart, which may be more than w * 4, so each row's
            // address is worked out in bytes; the output is packed.
            for (u32 y = 0; y < h; ++y)
                for (u32 x = 0; x < w; ++x)
                    out.push_back(reinterpret_cast<const u32*>(static_cast<byte*>(lock.bits) + y * lock.pitch)[x]);
            surface->UnlockRect();
        }
        surface->Release();
        return out;
    }
    // A source of -1 means the back buffer; other values are texture ids. The flush keeps this
    // direct command behind work already queued.
    u32 Copy(i32 source, i32 dest) {
        GrDeviceFlush(m_device);
        const DdiCmdCopyTexture cmd = {{sizeof(DdiCmdCopyTexture), DDI_CMD_COPY_TEXTURE}, source, dest};
        return IDxDdiExecute(ContextId(), sizeof cmd, &cmd);
    }
    void Clear(u32 color) {
        GrDeviceClear(m_device, GR_CLEAR_COLOR, &color);
        GrDeviceFlush(m_device);
    }

    std::vector<HGrTexture> m_textures;
};

TEST_F(Dx9CopyTest, TheBackBufferAndTargetsCopyIntoTargetsOfTheirSize) {
    HGrTexture a = Target(64, 64), b = Target(64, 64);
    Clear(0xff336699);
    GrDeviceCopyTexture(m_device, nullptr, a);
    std::vector<u32> pixels = Read(a);
    ASSERT_EQ(pixels.size(), 64u * 64u);
    // Setting the alpha bits on the read pixel leaves only the colour to compare: 0x00336699 and
    // 0xff336699 both pass.
    for (u32 p : pixels)
        ASSERT_EQ(p | 0xff000000u, 0xff336699u);

    // Target into target: b takes a's picture, a stays.
    GrDeviceSetRenderTarget(m_device, a, false);
    Clear(0xff80c040);
    GrDeviceSetRenderTarget(m_device, nullptr, true);
    GrDeviceCopyTexture(m_device, a, b);
    for (u32 p : Read(b))
        ASSERT_EQ(p | 0xff000000u, 0xff80c040u);
    for (u32 p : Read(a))
        ASSERT_EQ(p | 0xff000000u, 0xff80c040u);
}

TEST_F(Dx9CopyTest, OtherSizesPlainSourcesAndPlainDestinationsAreRefused) {
    HGrTexture small = Target(32, 16), big = Target(64, 64);
    ImgMemBlock block = ImgMemAlloc(GR_FORMAT_ARGB_8888, {64, 64}, 1, nullptr);
    std::memset(block[0], 0x55, 64 * 64 * 4);
    // The texture takes over the block, so the test does not free it.
    m_textures.push_back(GrTextureCreate(block, GR_FORMAT_ARGB_8888, {64, 64}, 1,
                                         GR_TEXTURE_TRANSFER_OWNERSHIP | GR_TEXTURE_DISABLE_MIP_MAPPING));
    HGrTexture plain = m_textures.back();
    EXPECT_EQ(Copy(-1, i32(Id(small))), u32(DDI_NOT_AVAILABLE)) << "the back buffer is 64 x 64";
    EXPECT_EQ(Copy(i32(Id(big)), i32(Id(small))), u32(DDI_NOT_AVAILABLE));
    EXPECT_EQ(Copy(i32(Id(plain)), i32(Id(big))), u32(DDI_NOT_AVAILABLE)) << "a source must be a render target";
    EXPECT_EQ(Copy(-1, 0), u32(DDI_NOT_AVAILABLE)) << "id 0 names no texture";
    EXPECT_EQ(Copy(0, i32(Id(big))), u32(DDI_NOT_AVAILABLE));
    EXPECT_EQ(Copy(-1, 4000), u32(DDI_NOT_AVAILABLE)) << "nor does an id no texture holds";
    // The same source and destination kinds with equal sizes succeed, so the refusals above come
    // from their arguments.
    EXPECT_EQ(Copy(-1, i32(Id(big))), u32(DDI_OK));
    // Into a texture that is no render target: the device refuses, the back end says why.
    CTestLogCapture log;
    // A colour unlike the 0x55 fill, so that any pixel copied into the plain texture would show.
    Clear(0xff102030);
    EXPECT_EQ(Copy(-1, i32(Id(plain))), u32(DDI_NOT_AVAILABLE));
    EXPECT_TRUE(log.Saw("Failed to copy format 3 to format 2")) << log.All();
    for (u32 p : Read(plain))
        ASSERT_EQ(p, 0x55555555u) << "the texture kept its pixels";
}

}  // namespace
