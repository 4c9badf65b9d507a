// The suite runs the same from a desktop terminal as without a display: no
// test that CTest runs sees the user's display (tests that need one start
// their own Xvfb), so nothing a test runs can open a window or a message box
// on the desktop. A test program started by hand keeps its caller's display.
#include <cstdlib>

#include "Support/TestSupport.h"

TEST(TestEnvironment, NoTestSeesTheUsersDisplay) {
    if (!std::getenv("ZX_TEST_RUNNER"))
        GTEST_SKIP() << "started outside CTest";
    const char* display = std::getenv("DISPLAY");
    EXPECT_EQ(display, nullptr) << display;
}
