// Window properties, the work area and screen capture without a display.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Port/Window/Backend.h"
#include "WindowTestSupport.h"

namespace {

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
    auto worker = [&](int k) {
        const wchar* name = k ? u"one" : u"zero";
        for (int i = 0; i < 2000; ++i) {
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
    PortRect r = {1, 1, 1, 1};
    PortWindowGetWorkArea({5, 5}, &r);
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.right, w);
    EXPECT_EQ(r.bottom, h);
    u32 px[4] = {};
    EXPECT_FALSE(PortScreenCapture({0, 0, 2, 2}, px));
    EXPECT_EQ(PortScreenGetPixel(0, 0), 0xFFFFFFFFu);
}

}  // namespace
