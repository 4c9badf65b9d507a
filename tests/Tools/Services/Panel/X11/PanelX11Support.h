// What the panel tests on a virtual display share: pumping the panels until
// something shows, or until they have handled all the server sent, and a
// fixture with one panel driven by xdotool that records its controls' change
// notifications.
#pragma once

#include "Support/X11TestSupport.h"  // before the X11 headers and their macros

#include <functional>
#include <string>
#include <vector>

#include "Core/Basics/Time.h"
#include "Core/Common/Thread.h"
#include "Port/Window/Window.h"
#include "Port/Window/X11/XvfbFixture.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnPump.h"

// Handles what is waiting for the panels (a bounded batch); whether there
// was anything.
inline bool PumpWaiting() {
    PortMsg msg;
    bool any = false;
    for (int i = 0; i < 100 && PortWindowPeek(&msg, nullptr, 0, 0, PM_NOREMOVE); ++i) {
        PanelPumpMessages(0);
        any = true;
    }
    return any;
}

// Pumps the panels until the condition holds (false when the guard passes
// first: generous, as a loaded machine may take seconds to pass input
// through the server).
inline bool PumpUntil(const std::function<bool()>& done, u32 ms = TEST_WAIT_MS) {
    return TestWaitUntil(
        [&] {
            if (done())
                return true;
            PumpWaiting();
            return done();
        },
        ms);
}

// Pumps until the panels have handled all the server has sent so far: the
// input of an xdotool run that has ended, and what the panels' answers to it
// brought back.
inline bool PumpSettle() {
    return TestWaitUntil([] {
        PortInputSync(i32(TEST_WAIT_MS));
        return !PumpWaiting();
    });
}

// Pumps for a while whatever happens: only for showing that something does
// not happen meanwhile.
inline void PumpFor(u32 ms) {
    PumpUntil([] { return false; }, ms);
}

// The window layer on the virtual display with xdotool (the test skips
// without either), the panel a test opens in m_panel (released at the end),
// and real pointer input at the panel's client points.
class PanelXdotoolFixture : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_XDOTOOL();
        START_X11_WINDOW_LAYER();
        s_notes.clear();
    }
    void TearDown() override {
        if (!XvfbEnvironment::Get().Ok())
            return;
        NPanel::CControl::SetFocus(nullptr);
        if (m_panel)
            PanelRelease(m_panel);
        m_panel = nullptr;
        PortWindowShutdown();
    }
    PortPoint Screen(i32 x, i32 y) {
        PortPoint p = {x, y};
        PortWindowClientToScreen(PanelGetWindow(m_panel), &p);
        return p;
    }
    void MoveTo(i32 x, i32 y) {
        PortPoint p = Screen(x, y);
        ASSERT_TRUE(Xdotool(XdotoolMove(p.x, p.y)));
        PumpSettle();
    }
    void Click(i32 x, i32 y) {
        MoveTo(x, y);
        ASSERT_TRUE(Xdotool("click 1"));
        PumpSettle();
    }
    // The change callback that records "id:final".
    static int Record(void*, const char* id, int final) {
        s_notes.push_back(std::string(id) + ":" + std::to_string(final));
        return 0;
    }
    static inline std::vector<std::string> s_notes;
    HPanel m_panel = nullptr;
};
