// A panel on the in-memory window backend for the control tests: real mouse
// and key input through the backend's synthesised input, recorded change
// notifications, and painting of a control into its window's back buffer.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Port/Gdi/Gdi.h"
#include "Port/Window/Window.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnPainter.h"
#include "Tools/Services/Panel/PnPump.h"
#include "Tools/Services/Panel/PnWindow.h"

class PnCtlFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(PortWindowStartup(PORT_WINDOW_HEADLESS));
        s_notes.clear();
    }
    void TearDown() override {
        NPanel::CControl::SetFocus(nullptr);
        if (m_panel)
            PanelRelease(m_panel);
        PanelSetColorScheme(m_scheme);
        PortWindowShutdown();
    }
    void OpenPanel(i32 width, i32 height) {
        m_panel = PanelCreate(u"controls", width, height, nullptr, nullptr, 0, nullptr);
        PumpAll();
    }
    // Adds a control's change callback and places it at (x, y, x + w, y + h).
    void Place(const char* id, i32 x, i32 y, i32 w, i32 h) {
        using namespace NPanel;
        PanelPlace(m_panel, id, PLACE_MIN + u32(x), PLACE_MIN + u32(y), PLACE_MIN + u32(x + w),
                   PLACE_MIN + u32(y + h));
        PanelSetCallback(m_panel, id, Record, nullptr);
    }
    void Layout() {
        NPanel::PanelFromHandle(m_panel)->LayoutAll();
        PumpAll();
        s_notes.clear();
    }
    static void PumpAll() {
        PortMsg msg;
        for (int i = 0; i < 1000 && PortWindowPeek(&msg, nullptr, 0, 0, PM_NOREMOVE); ++i)
            PanelPumpMessages(0);
    }
    NPanel::PnPoint Screen(NPanel::PnPoint client) {
        PortPoint p = {client.x, client.y};
        PortWindowClientToScreen(PanelGetWindow(m_panel), &p);
        return {p.x, p.y};
    }
    void MoveTo(NPanel::PnPoint client) {
        NPanel::PnPoint s = Screen(client);
        PortInputSendMouseMove(s.x, s.y);
        PumpAll();
    }
    void Button(bool down, u32 button = 0) {
        PortInputSendButton(button, down);
        PumpAll();
    }
    void Click(NPanel::PnPoint client, u32 button = 0) {
        MoveTo(client);
        Button(true, button);
        Button(false, button);
    }
    void Key(u32 vk, bool down = true, bool up = true) {
        if (down)
            PortInputSendKey(vk, 0, 0);
        if (up)
            PortInputSendKey(vk, 0, KEYEVENTF_KEYUP);
        PumpAll();
    }
    // Paints the panel's tree into its back buffer; the surface.
    const CGdiSurface* PaintAll() {
        NPanel::CPanel* p = NPanel::PanelFromHandle(m_panel);
        p->Invalidate();
        NPanel::IPainter* painter = p->GetPainter();
        p->Paint(painter);
        p->ReleasePainter(painter);
        return painter->GetDC()->Surface();
    }
    static u32 Px(const CGdiSurface* s, i32 x, i32 y) { return s->At(x, y) | 0xFF000000u; }

    static int Record(void*, const char* id, int final) {
        s_notes.push_back(std::string(id) + ":" + std::to_string(final));
        return 0;
    }
    static inline std::vector<std::string> s_notes;
    HPanel m_panel = nullptr;
    u32 m_scheme = PanelGetColorScheme();
};
