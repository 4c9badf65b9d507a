// Update rectangles and WM_PAINT on the in-memory backend.
#include "Port/Window/Backend.h"
#include "WindowTestSupport.h"

namespace {

u32 CountPaints() {
    u32 n = 0;
    for (const RecordedMsg& m : RecordedMessages())
        n += m.message == WM_PAINT;
    return n;
}

// A procedure that paints without validating (as some tool windows do).
PortLParam LazyProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    RecordedMessages().push_back({window, message, wParam, lParam});
    if (message == WM_PAINT)
        return 0;
    return PortWindowDefProc(window, message, wParam, lParam);
}

TEST_F(HeadlessWindowTest, InvalidatedWindowsGetOnePaintAfterThePostedMessages) {
    PortWnd w = PortWindowCreate(u"TestClass", u"", 0, 0, 10, 10, 100, 50, nullptr);
    ASSERT_TRUE(w);
    PortRect r;
    EXPECT_FALSE(PortWindowGetUpdateRect(w, &r));
    // Showing invalidates the whole client area.
    PortWindowShow(w, SW_SHOWNORMAL);
    ASSERT_TRUE(PortWindowGetUpdateRect(w, &r));
    EXPECT_EQ(r.right, 100);
    EXPECT_EQ(r.bottom, 50);
    PortWindowValidateRect(w, nullptr);
    EXPECT_FALSE(PortWindowGetUpdateRect(w, &r));

    // Two rectangles unite (clipped to the client area); a posted message
    // comes before the paint.
    PortRect a = {5, 5, 10, 10}, b = {50, 2, 200, 8};
    PortWindowInvalidateRect(w, &a, false);
    PortWindowInvalidateRect(w, &b, false);
    ASSERT_TRUE(PortWindowGetUpdateRect(w, &r));
    EXPECT_EQ(r.left, 5);
    EXPECT_EQ(r.top, 2);
    EXPECT_EQ(r.right, 100);
    EXPECT_EQ(r.bottom, 10);
    PortWindowPost(w, WM_USER, 0, 0);
    RecordedMessages().clear();
    Drain();
    ASSERT_EQ(RecordedMessages().size(), 2u);
    EXPECT_EQ(RecordedMessages()[0].message, WM_USER);
    EXPECT_EQ(RecordedMessages()[1].message, WM_PAINT);
    // The default handling validated it: nothing more.
    EXPECT_FALSE(PortWindowGetUpdateRect(w, &r));
    RecordedMessages().clear();
    Drain();
    EXPECT_EQ(CountPaints(), 0u);

    // Exposure reported by the backend invalidates too, and BeginPaint
    // gives the rectangle and validates.
    PortReportExpose(w, {1, 2, 3, 4});
    PortRect paint;
    ASSERT_TRUE(PortWindowBeginPaint(w, &paint));
    PortWindowEndPaint(w);
    EXPECT_EQ(paint.left, 1);
    EXPECT_EQ(paint.bottom, 4);
    EXPECT_FALSE(PortWindowGetUpdateRect(w, &r));
    PortWindowDestroy(w);
    EXPECT_FALSE(PortWindowInvalidateRect(w, nullptr, false));
}

TEST_F(HeadlessWindowTest, AWindowThatLeavesItsRectangleIsPaintedOncePerInvalidation) {
    PortWindowRegisterClass(u"LazyClass", LazyProc, 0);
    PortWnd w = PortWindowCreate(u"LazyClass", u"", WS_VISIBLE, 0, 0, 0, 40, 40, nullptr);
    ASSERT_TRUE(w);
    RecordedMessages().clear();
    Drain();
    Drain();
    EXPECT_EQ(CountPaints(), 1u);
    PortRect r;
    EXPECT_TRUE(PortWindowGetUpdateRect(w, &r));   // still there for the procedure
    PortWindowInvalidateRect(w, nullptr, false);
    Drain();
    EXPECT_EQ(CountPaints(), 2u);
    PortWindowDestroy(w);
    PortWindowUnregisterClass(u"LazyClass");
}

}  // namespace
