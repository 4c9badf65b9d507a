// A window on the in-memory backend for painting tests, and pixel helpers.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "Port/Gdi/Gdi.h"
#include "Port/Window/Window.h"
#include "Tools/Services/Panel/PnPainter.h"

// 0xAARRGGBB of a surface pixel with the alpha byte set, for comparing with
// panel colours.
inline u32 PnTestPixel(const CGdiSurface* s, i32 x, i32 y) { return s->At(x, y) | 0xFF000000u; }

// The window layer in memory with one top-level window of the given client
// size (its procedure: the default one, or one the test gives).
class PnWindowFixture : public ::testing::Test {
protected:
    void OpenWindow(i32 width, i32 height, PortWndProc proc = PortWindowDefProc) {
        ASSERT_FALSE(PortWindowStartup(PORT_WINDOW_HEADLESS));
        ASSERT_TRUE(PortWindowRegisterClass(u"PnTestWindow", proc, 0));
        m_window = PortWindowCreate(u"PnTestWindow", u"test", WS_VISIBLE, 0, 100, 80, width, height, nullptr);
        ASSERT_TRUE(m_window);
    }
    void TearDown() override {
        PortWindowShutdown();
        PortWindowUnregisterClass(u"PnTestWindow");
    }
    // The client image (0x00RRGGBB).
    std::vector<u32> ClientPixels() {
        PortRect r = {};
        PortWindowGetClientRect(m_window, &r);
        std::vector<u32> px(size_t(r.right) * size_t(r.bottom));
        EXPECT_TRUE(PortWindowReadPixels(m_window, r, px.data()));
        return px;
    }
    static void Pump() {
        PortMsg msg;
        while (PortWindowPeek(&msg, nullptr, 0, 0, PM_REMOVE))
            PortWindowDispatch(&msg);
    }
    PortWnd m_window = nullptr;
};
