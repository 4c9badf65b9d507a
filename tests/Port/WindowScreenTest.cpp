// Window properties, the work area and screen capture without a display.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>

#include "Port/Window/Backend.h"
#include "WindowTestSupport.h"

namespace {

// Properties are kept per window under an exact name, so the same name on a and b holds two
// separate pointers and neither disturbs the other. Destroying b drops its entries: a later get
// gives null and a later set fails.
TEST_F(HeadlessWindowTest, PropertiesBelongToTheirWindowAndGoWithIt) {
    PortWnd a = PortWindowCreate(u"TestClass", u"a", 0, 0, 0, 0, 10, 10, nullptr);
    PortWnd b = PortWindowCreate(u"TestClass", u"b", 0, 0, 0, 0, 10, 10, nullptr);
    ASSERT_TRUE(a && b);
    int one = 1, two = 2, three = 3;
    EXPECT_TRUE(PortWindowSetProp(a, u"PnWindow", &one));
    EXPECT_TRUE(PortWindowSetProp(a, u"Eigenschaft \u00fc\u4e2d", &two));
    EXPECT_TRUE(PortWindowSetProp(b, u"PnWindow", &three));
    EXPECT_EQ(PortWindowGetProp(a, u"PnWindow"), &one);
    EXPECT_EQ(PortWindowGetProp(a, u"Eigenschaft \u00fc\u4e2d"), &two);
    EXPECT_EQ(PortWindowGetProp(b, u"PnWindow"), &three);
    EXPECT_EQ(PortWindowGetProp(a, u"pnwindow"), nullptr);   // names are exact
    EXPECT_TRUE(PortWindowSetProp(a, u"PnWindow", &three));   // replaced
    EXPECT_EQ(PortWindowGetProp(a, u"PnWindow"), &three);
    // Removing hands back the stored pointer, here the replacement rather than the first value.
    // The second removal finds nothing and gives null.
    EXPECT_EQ(PortWindowRemoveProp(a, u"PnWindow"), &three);
    EXPECT_EQ(PortWindowGetProp(a, u"PnWindow"), nullptr);
    EXPECT_EQ(PortWindowRemoveProp(a, u"PnWindow"), nullptr);
    EXPECT_FALSE(PortWindowSetProp(a, u"", &one));
    EXPECT_FALSE(PortWindowSetProp(a, nullptr, &one));
    ASSERT_TRUE(PortWindowDestroy(b));
    EXPECT_EQ(PortWindowGetProp(b, u"PnWindow"), nullptr);
    EXPECT_FALSE(PortWindowSetProp(b, u"PnWindow", &one));
    PortWindowDestroy(a);
}

TEST_F(HeadlessWindowTest, PropertiesFromManyThreads) {
    PortWnd w = PortWindowCreate(u"TestClass", u"w", 0, 0, 0, 0, 10, 10, nullptr);
    ASSERT_TRUE(w);
    std::atomic<int> bad{0};
    // Both threads work on one window but each under its own name, so a thread must read back
    // exactly what it just set while the other changes the same window's properties.
    auto worker = [&](int k) {
        const wchar* name = k ? u"one" : u"zero";
        for (int i = 0; i < 2000; ++i) {
            // Values run from 1 to 2000 and are never null, so a lost entry cannot pass for a
            // stored one. They are only compared, never dereferenced.
            void* v = reinterpret_cast<void*>(intptr_t(i + 1));
            PortWindowSetProp(w, name, v);
            if (PortWindowGetProp(w, name) != v)
                ++bad;
            PortWindowRemoveProp(w, name);
        }
    };
    std::thread t0(worker, 0), t1(worker, 1);
    t0.join();
    t1.join();
    EXPECT_EQ(bad.load(), 0);
    PortWindowDestroy(w);
}

TEST_F(HeadlessWindowTest, WorkAreaIsTheScreenAndCaptureNeedsADisplay) {
    i32 w = 0, h = 0;
    PortWindowGetScreenSize(&w, &h);
    ASSERT_GT(w, 0);
    // Starts with ones so that a call that leaves the rectangle untouched fails the checks for
    // zero.
    PortRect r = {1, 1, 1, 1};
    PortWindowGetWorkArea({5, 5}, &r);
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.right, w);
    EXPECT_EQ(r.bottom, h);
    u32 px[4] = {};
    EXPECT_FALSE(PortScreenCapture({0, 0, 2, 2}, px));
    EXPECT_EQ(PortScreenGetPixel(0, 0), 0xFFFFFFFFu);
    // Coordinates at the ends of the range are no pixel (the one-pixel
    // rectangle must not wrap; the sanitizer build checks the arithmetic).
    for (auto [x, y] : {std::pair{INT32_MAX, 0}, std::pair{0, INT32_MAX}, std::pair{INT32_MAX, INT32_MAX},
                        std::pair{INT32_MIN, 0}, std::pair{-1, -1}})
        EXPECT_EQ(PortScreenGetPixel(x, y), 0xFFFFFFFFu) << x << ", " << y;
}

TEST_F(HeadlessWindowTest, PresentedPixelsAreTheWindowsImage) {
    PortWnd w = PortWindowCreate(u"TestClass", u"w", 0, 0, 0, 0, 6, 4, nullptr);
    ASSERT_TRUE(w);
    // 3 x 2 pixels with a stride of 4, placed at (4, 3): only (4..5, 3) land.
    const u32 src[8] = {0xAA010203, 0x00040506, 0x00070809, 0xDEAD, 0x000A0B0C, 0x000D0E0F, 0x00101112, 0xBEEF};
    // Source columns 0 and 1 land at x 4 and 5; column 2 would be x 6 and row 1 would be y 4, both
    // outside the 6 x 4 client. The call clips them and still succeeds.
    ASSERT_TRUE(PortWindowPresentPixels(w, 4, 3, 3, 2, src, 4));
    u32 got[24];
    ASSERT_TRUE(PortWindowReadPixels(w, {0, 0, 6, 4}, got));
    for (i32 y = 0; y < 4; ++y)
        for (i32 x = 0; x < 6; ++x) {
            // The top byte is dropped, so 0xAA010203 reads back as 0x00010203. Pixels never
            // presented read as 0.
            u32 want = y == 3 && x == 4 ? 0x00010203u : y == 3 && x == 5 ? 0x00040506u : 0u;
            EXPECT_EQ(got[y * 6 + x], want) << x << "," << y;
        }
    // Reading does not clip as presenting does: a right edge of 7 on a width of 6 fails the call.
    EXPECT_FALSE(PortWindowReadPixels(w, {0, 0, 7, 4}, got));
    EXPECT_FALSE(PortWindowPresentPixels(w, 0, 0, 3, 2, src, 2));   // stride below width
    // A larger client keeps what was there.
    ASSERT_TRUE(PortWindowMove(w, 0, 0, 8, 8));
    // The result is packed from the rectangle's own corner, so got[0] is client pixel (4, 3).
    ASSERT_TRUE(PortWindowReadPixels(w, {4, 3, 6, 4}, got));
    EXPECT_EQ(got[0], 0x00010203u);
    PortWindowDestroy(w);
    EXPECT_FALSE(PortWindowPresentPixels(w, 0, 0, 1, 1, src, 1));
    EXPECT_FALSE(PortWindowReadPixels(w, {0, 0, 1, 1}, got));
}

}  // namespace
