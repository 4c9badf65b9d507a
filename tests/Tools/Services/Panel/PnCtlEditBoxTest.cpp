// The multi-line edit box in a panel on the in-memory window backend: its
// field window over the control, typing several lines into the bound buffer
// with the notifications, the capacity, read-only, refresh and moves.
#include "Support/TestSupport.h"

#include <string>
#include <vector>

#include "Port/Window/Tools/Edit.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnCtlEdit.h"
#include "Tools/Services/Panel/PnCtlEditBox.h"
#include "Tools/Services/Panel/PnPump.h"
#include "Tools/Services/Panel/PnWindow.h"

using namespace NPanel;
using NPanel::IEditBox::CEditBox;

namespace {

// The final flag of each notification, in order: 0 for a change while editing, 1 for a finished
// edit. The control's id is dropped, so notes from two controls end up in one list.
std::vector<int> g_notes;

int Record(void*, const char*, int final) {
    g_notes.push_back(final);
    return 0;
}

class PnEditBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(PortWindowStartup(PORT_WINDOW_HEADLESS));
        g_notes.clear();
    }
    // A test that has released its panel clears m_panel, so it is not released twice. The panel
    // goes before the window backend that holds its windows.
    void TearDown() override {
        if (m_panel)
            PanelRelease(m_panel);
        PortWindowShutdown();
    }
    // The buffer is filled, terminator included, before the edit is bound to it, so the text must
    // stay under the 128 units of m_buffer. An earlier panel has to be released first, since
    // m_panel is overwritten. Notes from the set-up are dropped at the end, so tests count from
    // their own first action.
    void Make(const std::u16string& text, u32 capacity = 64, int flags = PANEL_EDIT_MULTILINE) {
        for (size_t i = 0; i <= text.size(); ++i)
            m_buffer[i] = i < text.size() ? text[i] : 0;
        m_panel = PanelCreate(u"box", 300, 200, nullptr, nullptr, 0, nullptr);
        PanelAddEdit(m_panel, "b", nullptr, capacity, m_buffer, flags);
        PanelPlace(m_panel, "b", PLACE_MIN + 10, PLACE_MIN + 20, PLACE_MIN + 210, PLACE_MIN + 100);
        PanelSetCallback(m_panel, "b", Record, nullptr);
        m_box = static_cast<CEditBox*>(PanelFromHandle(m_panel)->FindControl("b"));
        Pump();
        g_notes.clear();
    }
    // The peek leaves the message queued for PanelPumpMessages to take, and the loop ends once the
    // queue is empty.
    static void Pump() {
        PortMsg msg;
        while (PortWindowPeek(&msg, nullptr, 0, 0, PM_NOREMOVE))
            PanelPumpMessages(0);
    }
    // Characters go straight to the field window and are posted, so they take effect in Pump and
    // not before.
    void Type(const std::u16string& s) {
        for (char16_t c : s)
            PortWindowPost(m_box->GetChildWindow(), WM_CHAR, c, 0);
        Pump();
    }
    // Asks the field window itself rather than the bound buffer, so a test can tell whether the
    // two agree.
    std::u16string FieldText() {
        wchar t[256] = {};
        PortWindowSend(m_box->GetChildWindow(), WM_GETTEXT, 256, PortLParam(reinterpret_cast<intptr_t>(t)));
        return t;
    }
    HPanel m_panel = nullptr;
    CEditBox* m_box = nullptr;
    wchar m_buffer[128] = {};
};

}  // namespace

// The edges 10 to 210 and 20 to 100 give the field a client area of 200 x 80, with no border taken
// off.
TEST_F(PnEditBoxTest, TheFieldSitsOverTheControlWithTheBufferText) {
    Make(u"first\r\nsecond \u00e9\u05d0");
    PortWnd field = m_box->GetChildWindow();
    ASSERT_TRUE(field);
    EXPECT_EQ(PortWindowGetParent(field), PanelGetWindow(m_panel));
    wchar cls[16] = {};
    PortWindowGetClassName(field, cls, 16);
    EXPECT_EQ(std::u16string(cls), u"EDIT");
    EXPECT_TRUE(PortWindowGetStyle(field) & ES_MULTILINE);
    PortRect r = {};
    PortWindowGetClientRect(field, &r);
    EXPECT_EQ(r.right, 200);
    EXPECT_EQ(r.bottom, 80);
    EXPECT_EQ(FieldText(), u"first\r\nsecond \u00e9\u05d0");
    EXPECT_EQ(PortWindowSend(field, EM_GETLINECOUNT, 0, 0), 2);
    // A move of the control moves the field at the next paint.
    PanelPlace(m_panel, "b", PLACE_MIN + 30, PLACE_MIN + 40, PLACE_MIN + 130, PLACE_MIN + 100);
    PanelFromHandle(m_panel)->LayoutAll();
    Pump();
    EXPECT_EQ(m_box->GetWindowOffset(), (PnPoint{30, 40}));
    PortWindowGetClientRect(field, &r);
    EXPECT_EQ(r.right, 100);
    EXPECT_EQ(r.bottom, 60);
    PortRect wr = {};
    PortWindowGetWindowRect(field, &wr);
    // The window rectangle is in screen coordinates, so the panel's client origin is subtracted to
    // compare with the placed 30 and 40.
    PortPoint origin = {0, 0};
    PortWindowClientToScreen(PanelGetWindow(m_panel), &origin);
    EXPECT_EQ(wr.left - origin.x, 30);
    EXPECT_EQ(wr.top - origin.y, 40);
}

// Six characters give six notes, though the return is stored as two units, carriage return and
// line feed, and the buffer ends up with seven.
TEST_F(PnEditBoxTest, TypingLinesWritesTheBufferAndNotifies) {
    Make(u"", 64);
    PortWindowSetFocus(m_box->GetChildWindow());
    Pump();
    EXPECT_TRUE(m_box->IsFocused());
    Type(u"ab\rc\u00e9\u05d0");
    EXPECT_EQ(std::u16string(m_buffer), u"ab\r\nc\u00e9\u05d0");
    EXPECT_EQ(PortWindowSend(m_box->GetChildWindow(), EM_GETLINECOUNT, 0, 0), 2);
    // One immediate non-final notification per change, the final one when
    // the focus goes.
    EXPECT_EQ(g_notes, (std::vector<int>(6, 0)));
    // The change stays pending while the field has the focus; the single final note after the
    // focus leaves reports it.
    EXPECT_TRUE(m_box->IsChangePending());
    g_notes.clear();
    PortWindowSetFocus(PanelGetWindow(m_panel));
    Pump();
    EXPECT_FALSE(m_box->IsFocused());
    EXPECT_EQ(g_notes, (std::vector<int>{1}));
    // Focus back and away without a change: nothing.
    g_notes.clear();
    PortWindowSetFocus(m_box->GetChildWindow());
    Pump();
    PortWindowSetFocus(PanelGetWindow(m_panel));
    Pump();
    EXPECT_TRUE(g_notes.empty());
}

TEST_F(PnEditBoxTest, EscapeGivesTheFocusBackToThePanel) {
    Make(u"x");
    PortWindowSetFocus(m_box->GetChildWindow());
    Pump();
    PortWindowSend(m_box->GetChildWindow(), WM_KEYDOWN, VK_ESCAPE, 0);
    Pump();
    EXPECT_EQ(PortWindowGetFocus(), PanelGetWindow(m_panel));
    EXPECT_FALSE(m_box->IsFocused());
}

// The capacity counts the terminator, so 6 leaves 5 units: abc and the line break fill them, and
// d, e and f are refused.
TEST_F(PnEditBoxTest, CapacityReadOnlyAndRefresh) {
    struct Case {
        const char* name;
        u32 capacity;
        int flags;
        std::u16string typed, want;
    } cases[] = {
        {"capacity 6 holds 5", 6, PANEL_EDIT_MULTILINE, u"abc\rdef", u"abc\r\n"},
        {"read-only", 16, PANEL_EDIT_MULTILINE | PANEL_EDIT_READ_ONLY, u"xy", u"ro"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.flags & PANEL_EDIT_READ_ONLY ? u"ro" : u"", c.capacity, c.flags);
        PortWindowSetFocus(m_box->GetChildWindow());
        Type(c.typed);
        EXPECT_EQ(std::u16string(m_buffer), c.want);
        EXPECT_LT(std::u16string(m_buffer).size(), c.capacity);
        PanelRelease(m_panel);
        m_panel = nullptr;
    }
    // Refresh shows a buffer changed from outside, without a notification.
    Make(u"old");
    const std::u16string now = u"new\r\ntext";
    for (size_t i = 0; i <= now.size(); ++i)
        m_buffer[i] = i < now.size() ? now[i] : 0;
    PanelRefresh(m_panel, "b");
    Pump();
    EXPECT_EQ(FieldText(), now);
    EXPECT_TRUE(g_notes.empty());
    // The field goes with the panel.
    PortWnd field = m_box->GetChildWindow();
    // The window handle is taken out beforehand, because m_box goes with the panel.
    PanelRelease(m_panel);
    m_panel = nullptr;
    EXPECT_FALSE(PortWindowIsWindow(field));
}

TEST_F(PnEditBoxTest, TheFieldTakesTheFocusFromADrawnEdit) {
    Make(u"");
    wchar line[16] = u"ab";
    // Without PANEL_EDIT_MULTILINE the edit is drawn in the panel, so its focus is kept by
    // CControl and not by a window of its own.
    PanelAddEdit(m_panel, "line", nullptr, 16, line, 0);
    PanelPlace(m_panel, "line", PLACE_MIN + 10, PLACE_MIN + 120, PLACE_MIN + 110, PLACE_MIN + 140);
    PanelSetCallback(m_panel, "line", Record, nullptr);
    PanelFromHandle(m_panel)->LayoutAll();
    CControl* edit = PanelFromHandle(m_panel)->FindControl("line");
    CControl::SetFocus(edit);
    edit->OnChar('c', 0);
    Pump();
    EXPECT_EQ(g_notes, (std::vector<int>{0}));
    // The field gets the keyboard: the drawn edit loses the focus and
    // finishes its edit.
    PortWindowSetFocus(m_box->GetChildWindow());
    Pump();
    EXPECT_EQ(CControl::GetFocus(), nullptr);
    // Both notes come from the drawn edit: 0 for the typed c, 1 when it loses the focus. The field
    // gains the focus without a change and adds none.
    EXPECT_EQ(g_notes, (std::vector<int>{0, 1}));
    EXPECT_EQ(std::u16string(line), u"c");   // the focus had selected all
}
