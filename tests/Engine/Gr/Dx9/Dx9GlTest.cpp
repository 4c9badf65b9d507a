// The back end on the GL device (surfaceless EGL, llvmpipe on machines without
// a GPU): the pixels a clear leaves, read back in every format the read-back
// command allows, a clear inside a viewport, and the picture after a loss.
#include <cstring>

#include "Dx9TestSupport.h"
#include "Engine/Gr/Img/ImgFmt.h"
#include "Port/D3d9/Gl/GlDevice.h"

namespace {

// Runs front-end commands against a hidden 64 x 48 device and judges them by the pixels that come
// back. SetUp makes the device and validates it; a failed assertion or a skip there keeps the test
// body from running, so the tests use m_device without checking it again. Most tests then clear,
// present and read back in that order. The occlusion test instead calls the back end's interface
// directly.
class Dx9GlTest : public Dx9Fixture {
protected:
    void SetUp() override {
        Start(GlCreateObject);
        m_device = Create(GR_MODE_HIDDEN, 64, 48);
        ASSERT_TRUE(m_device);
        if (!GrDeviceValidate(m_device))
            GTEST_SKIP() << "no GL device (surfaceless EGL) on this machine";
    }
    std::vector<u32> ReadArgb() {
        std::vector<u32> pixels(64 * 48, 0);
        EXPECT_TRUE(GrDeviceReadColorBuffer(m_device, GR_FORMAT_ARGB_8888, 64, 48, pixels.data()));
        return pixels;
    }
    void Clear(u32 color) { GrDeviceClear(m_device, GR_CLEAR_COLOR | GR_CLEAR_DEPTH, &color); }

    HGrDevice m_device = nullptr;
};

TEST_F(Dx9GlTest, ClearThenReadBackGivesTheColourInEveryFormat) {
    Clear(0xff3366cc);
    GrDevicePresent(m_device);
    for (u32 p : ReadArgb())
        ASSERT_EQ(p, 0xff3366ccu);
    struct Case {
        u32 format, bytes, expected;
    };
    // The packed values keep each channel's top bits: for 0x3366cc, 565 gives 6, 25, 25 or 0x3339,
    // 1555 gives 0x9999 with its alpha bit set, and 4444 gives 0xf36c.
    const Case cases[] = {
        {GR_FORMAT_XRGB_8888, 4, 0xff3366cc},
        {GR_FORMAT_RGB_888, 3, 0x3366cc},
        {GR_FORMAT_RGB_565, 2, (0x33u >> 3) << 11 | (0x66u >> 2) << 5 | (0xccu >> 3)},
        {GR_FORMAT_ARGB_1555, 2, 0x8000u | (0x33u >> 3) << 10 | (0x66u >> 3) << 5 | (0xccu >> 3)},
        {GR_FORMAT_ARGB_4444, 2, 0xf000u | 0x3u << 8 | 0x6u << 4 | 0xcu},
    };
    for (const Case& c : cases) {
        std::vector<byte> bits(64 * 48 * c.bytes, 0);
        ASSERT_TRUE(GrDeviceReadColorBuffer(m_device, c.format, 64, 48, bits.data())) << c.format;
        // An odd step over rows of 64 puts each of the 32 samples in a different column.
        for (u32 i = 0; i < 64 * 48; i += 97) {
            u32 value = 0;
            // Only c.bytes bytes are copied, so the upper bytes of value stay zero and the 2 and 3
            // byte formats compare as plain numbers.
            std::memcpy(&value, &bits[i * c.bytes], c.bytes);
            // The unused X byte may hold anything, so it is forced to ff before the comparison.
            if (c.format == GR_FORMAT_XRGB_8888)
                value |= 0xff000000u;
            ASSERT_EQ(value, c.expected) << "format " << c.format << " pixel " << i;
        }
    }
}

TEST_F(Dx9GlTest, ClearInsideAViewportTouchesOnlyTheViewport) {
    Clear(0xff0000ff);
    // The arguments run left, bottom, right, top, while read-back rows start at the top, so this
    // covers x below 32 and y below 24.
    GrDeviceSetViewport(m_device, 0, 0.5f, 0.5f, 1);  // upper left quarter (y up)
    Clear(0xffff0000);
    GrDeviceSetViewport(m_device, 0, 0, 1, 1);
    GrDevicePresent(m_device);
    const std::vector<u32> pixels = ReadArgb();
    for (u32 y = 0; y < 48; ++y)
        for (u32 x = 0; x < 64; ++x)
            ASSERT_EQ(pixels[y * 64 + x], (x < 32 && y < 24) ? 0xffff0000u : 0xff0000ffu) << x << "," << y;
}

TEST_F(Dx9GlTest, AfterAnInjectedLossThePictureIsRightAgain) {
    Clear(0xff00ff00);
    GrDevicePresent(m_device);
    D3d()->InjectDeviceLost();
    Clear(0xffffffff);
    GrDevicePresent(m_device);  // answered lost: the back end marks the device
    std::vector<u32> lost(64 * 48, 0x12345678);
    GrDeviceReadColorBuffer(m_device, GR_FORMAT_ARGB_8888, 64, 48, lost.data());
    // Counted after the lost present, so the difference of one below belongs to the next frame
    // alone.
    const u32 resets = GrDeviceGetResetCount(m_device);
    Clear(0xff804020);  // the scene resets the device first
    GrDevicePresent(m_device);
    EXPECT_EQ(GrDeviceGetResetCount(m_device), resets + 1);
    for (u32 p : ReadArgb())
        ASSERT_EQ(p, 0xff804020u);
}

}  // namespace

namespace {

TEST_F(Dx9GlTest, OcclusionQueryOfAFrameWithoutDrawsCountsNothing) {
    IDx9::CDx9Ddi* ddi = IDxDdiGetInterface(ContextId());
    ASSERT_TRUE(ddi);
    Clear(0xff000000);
    // The clear is queued but the query calls are direct, so the queue must be sent first to keep
    // the order.
    GrDeviceFlush(m_device);
    ASSERT_TRUE(ddi->BeginQuery(3));
    ddi->EndQuery(3);
    // Starts nonzero so that the 0 expected below must have been written by QueryResult.
    u32 samples = 99;
    EXPECT_TRUE(ddi->QueryResult(3, true, &samples));
    EXPECT_EQ(samples, 0u) << "clears pass no samples";
    ddi->ReleaseQuery(3);
    EXPECT_FALSE(ddi->QueryResult(3, false, &samples)) << "an empty slot has no result";
    EXPECT_EQ(samples, 0u);
    EXPECT_TRUE(ddi->BeginQuery(1)) << "a query is made on first use";
    ddi->EndQuery(1);
}

}  // namespace
