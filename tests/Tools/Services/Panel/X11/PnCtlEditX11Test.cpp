// The edit control and the edit box on a virtual X display: real clicks and
// typing reach the bound buffers, Enter finishes the edit, and text copied
// from the edit control is pasted into the edit box through the display's
// clipboard.
#include "Support/X11TestSupport.h"  // before the X11 headers and their macros

#include <string>
#include <vector>

#include "Port/Window/Clipboard.h"
#include "Port/Window/Window.h"
#include "Port/Window/X11/X11Window.h"
#include "Port/Window/X11/XvfbFixture.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnCtlEdit.h"
#include "Tools/Services/Panel/PnCtlEditBox.h"
#include "Tools/Services/Panel/X11/PanelX11Support.h"

using namespace NPanel;

namespace {

std::vector<std::string> g_notes;

int RecordEditX11(void*, const char* id, int final) {
    g_notes.push_back(std::string(id) + (final ? "1" : "0"));
    return 0;
}

void ClickAt(HPanel panel, i32 x, i32 y) {
    PortPoint p = {x, y};
    PortWindowClientToScreen(PanelGetWindow(panel), &p);
    PortInputSendMouseMove(p.x, p.y);
    PortInputSendButton(0, true);
    PortInputSendButton(0, false);
}

void Key(u32 vk, bool control = false) {
    if (control)
        PortInputSendKey(VK_CONTROL, 0, 0);
    PortInputSendKey(vk, 0, 0);
    PortInputSendKey(vk, 0, KEYEVENTF_KEYUP);
    if (control)
        PortInputSendKey(VK_CONTROL, 0, KEYEVENTF_KEYUP);
}

// The panel's window is on the screen and painted (its clicks arrive).
bool PanelOnScreenForEdits(HPanel panel) {
    Display* display = nullptr;
    Window xwindow = None;
    PortRect update = {};
    return PortX11GetWindow(PanelGetWindow(panel), &display, &xwindow) && XViewable(display, xwindow) &&
           !PortWindowGetUpdateRect(PanelGetWindow(panel), &update);
}

class PnEditX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        START_X11_WINDOW_LAYER();
        g_notes.clear();
    }
    void TearDown() override {
        CControl::SetFocus(nullptr);
        PortWindowShutdown();
    }
};

}  // namespace

TEST_F(PnEditX11Test, TypingClickingAndTheClipboard) {
    wchar line[32] = u"";
    wchar box[64] = u"";
    HPanel panel = PanelCreate(u"edits", 300, 200, nullptr, nullptr, 0, nullptr);
    PanelAddEdit(panel, "line", nullptr, 32, line, 0);
    PanelPlace(panel, "line", PLACE_MIN + 10, PLACE_MIN + 10, PLACE_MIN + 200, PLACE_MIN + 30);
    PanelAddEdit(panel, "box", nullptr, 64, box, PANEL_EDIT_MULTILINE);
    PanelPlace(panel, "box", PLACE_MIN + 10, PLACE_MIN + 50, PLACE_MIN + 200, PLACE_MIN + 150);
    PanelSetCallback(panel, "line", RecordEditX11, nullptr);
    PanelSetCallback(panel, "box", RecordEditX11, nullptr);
    auto* edit = static_cast<IEdit::CEdit*>(PanelFromHandle(panel)->FindControl("line"));
    auto* field = static_cast<IEditBox::CEditBox*>(PanelFromHandle(panel)->FindControl("box"));
    ASSERT_TRUE(PumpUntil([&] { return field->GetChildWindow() != nullptr; }));

    // Click into the line and type.
    ClickAt(panel, 50, 20);
    ASSERT_TRUE(PumpUntil([&] { return CControl::GetFocus() == edit; }));
    for (u32 vk : {u32('H'), u32('E'), u32('Y')})
        Key(vk);
    ASSERT_TRUE(PumpUntil([&] { return std::u16string(line) == u"hey"; })) << std::string(line, line + 3);
    Key(VK_RETURN);   // finishes and selects all
    ASSERT_TRUE(PumpUntil([&] { return !g_notes.empty() && g_notes.back() == "line1"; }));
    EXPECT_EQ(g_notes, (std::vector<std::string>{"line0", "line0", "line0", "line1"}));
    EXPECT_EQ(edit->GetAnchor(), 0u);
    EXPECT_EQ(edit->GetCaret(), 3u);
    Key('C', true);   // copy "hey"
    ASSERT_TRUE(PumpUntil([] {
        TArray<wchar> copied;
        return PortClipboardGetText(&copied) && std::u16string(copied.Ptr(), copied.Count()) == u"hey";
    }));

    // Click into the box: two lines, then the pasted word.
    g_notes.clear();
    ClickAt(panel, 50, 100);
    // Keys go to the window layer's focus, which the box's field takes when
    // the click has been handled (the control's focus comes first); they are
    // typed at once.
    ASSERT_TRUE(PumpUntil([&] { return field->IsFocused() && PortWindowGetFocus() == field->GetChildWindow(); }));
    Key('A');
    Key(VK_RETURN);
    Key('B');
    Key('V', true);
    ASSERT_TRUE(PumpUntil([&] { return std::u16string(box) == u"a\r\nbhey"; }))
        << std::string(box, box + std::u16string(box).size()) << " line "
        << std::string(line, line + std::u16string(line).size()) << " notes " << g_notes.size();
    // Clicking back into the line ends the box's edit with its final note.
    ClickAt(panel, 50, 20);
    ASSERT_TRUE(PumpUntil([&] { return !g_notes.empty() && g_notes.back() == "box1"; }));
    EXPECT_FALSE(field->IsChangePending());
    PanelRelease(panel);
}

// Delete removes the character after the caret and types nothing: the
// display's lookup spells it as DEL, which the line would insert.
TEST_F(PnEditX11Test, DeleteInALineRemovesAndTypesNothing) {
    wchar line[32] = u"";
    HPanel panel = PanelCreate(u"delete", 300, 100, nullptr, nullptr, 0, nullptr);
    PanelAddEdit(panel, "line", nullptr, 32, line, 0);
    PanelPlace(panel, "line", PLACE_MIN + 10, PLACE_MIN + 10, PLACE_MIN + 200, PLACE_MIN + 30);
    auto* edit = static_cast<IEdit::CEdit*>(PanelFromHandle(panel)->FindControl("line"));
    ASSERT_TRUE(PumpUntil([&] { return PanelOnScreenForEdits(panel); }));
    ClickAt(panel, 50, 20);
    ASSERT_TRUE(PumpUntil([&] { return CControl::GetFocus() == edit; }));
    for (u32 vk : {u32('A'), u32('B'), u32('C')})
        Key(vk);
    ASSERT_TRUE(PumpUntil([&] { return std::u16string(line) == u"abc"; }));
    Key(VK_HOME);
    Key(VK_DELETE);
    Key(VK_END);
    Key(VK_DELETE);
    Key('D');
    ASSERT_TRUE(PumpUntil([&] { return std::u16string(line) == u"bcd"; }))
        << std::u16string(line).size() << " units, first " << int(line[0]);
    PanelRelease(panel);
}

namespace {

// What the display shows at a client point of a window and what its image
// holds there: the caret shows as the image inverted.
struct CaretPixels {
    u32 shown, image;
};
CaretPixels CaretPixelsAt(PortWnd window, PortPoint at) {
    PortRect frame = {};
    PortWindowGetFrame(window, &frame);
    u32 image = 0;
    PortWindowReadPixels(window, {at.x, at.y, at.x + 1, at.y + 1}, &image);
    return {XWindowPixel(window, frame.left + at.x, frame.top + at.y), image & 0xFFFFFF};
}

}  // namespace

// A line with the focus shows the window layer's caret, blinking at the
// caret's place, and none once the focus has gone to another window.
TEST_F(PnEditX11Test, TheLineShowsABlinkingCaretWhileItHasTheFocus) {
    wchar line[32] = u"";
    HPanel panel = PanelCreate(u"caret", 300, 100, nullptr, nullptr, 0, nullptr);
    PanelAddEdit(panel, "line", nullptr, 32, line, 0);
    PanelPlace(panel, "line", PLACE_MIN + 10, PLACE_MIN + 10, PLACE_MIN + 200, PLACE_MIN + 30);
    auto* edit = static_cast<IEdit::CEdit*>(PanelFromHandle(panel)->FindControl("line"));
    PortWnd window = PanelGetWindow(panel);
    ASSERT_TRUE(PumpUntil([&] { return PanelOnScreenForEdits(panel); }));
    ClickAt(panel, 50, 20);
    ASSERT_TRUE(PumpUntil([&] { return CControl::GetFocus() == edit; }));
    Key('W');
    ASSERT_TRUE(PumpUntil([&] { return std::u16string(line) == u"w"; }));
    ASSERT_TRUE(PortCaretIsShown());
    PortPoint caret = {};
    ASSERT_TRUE(PortCaretGetPos(&caret));
    const PortPoint at = {caret.x, caret.y + 4};
    auto inverted = [&] {
        const CaretPixels p = CaretPixelsAt(window, at);
        return p.shown == (p.image ^ 0xFFFFFFu);
    };
    auto plain = [&] {
        const CaretPixels p = CaretPixelsAt(window, at);
        return p.shown == p.image;
    };
    // Shown, then hidden, then shown again: it blinks.
    ASSERT_TRUE(PumpUntil(inverted)) << std::hex << CaretPixelsAt(window, at).shown << " "
                                     << CaretPixelsAt(window, at).image;
    ASSERT_TRUE(PumpUntil(plain));
    ASSERT_TRUE(PumpUntil(inverted));
    // Another window takes the focus: the caret goes and stays away.
    HPanel other = PanelCreate(u"other", 100, 100, nullptr, nullptr, 0, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return PanelOnScreenForEdits(other); }));
    PortWindowSetFocus(PanelGetWindow(other));
    ASSERT_TRUE(PumpUntil(plain));
    const u32 start = TimeGetSystemMs();
    bool stayed = true;
    while (TimeMsDiff(TimeGetSystemMs(), start) < 1500) {
        PumpFor(50);
        stayed = stayed && plain();
    }
    EXPECT_TRUE(stayed);
    PanelRelease(other);
    PanelRelease(panel);
}

// The keys every desktop field answers, typed for real: Ctrl+A selects the
// whole line (what is typed next replaces it), and Escape gives back the
// text the line had when it took the focus, or at the last Enter, with a
// final note, and lets the focus go.
TEST_F(PnEditX11Test, CtrlASelectsAllAndEscapeGivesTheOldTextBack) {
    wchar line[32] = u"old";
    HPanel panel = PanelCreate(u"habits", 300, 100, nullptr, nullptr, 0, nullptr);
    PanelAddEdit(panel, "line", nullptr, 32, line, 0);
    PanelPlace(panel, "line", PLACE_MIN + 10, PLACE_MIN + 10, PLACE_MIN + 200, PLACE_MIN + 30);
    PanelSetCallback(panel, "line", RecordEditX11, nullptr);
    auto* edit = static_cast<IEdit::CEdit*>(PanelFromHandle(panel)->FindControl("line"));
    ASSERT_TRUE(PumpUntil([&] { return PanelOnScreenForEdits(panel); }));
    const auto text = [&] { return std::string(line, line + std::u16string(line).size()); };

    // A click places the caret without a selection; Ctrl+A selects all, and
    // typing replaces the whole line.
    ClickAt(panel, 150, 20);
    ASSERT_TRUE(PumpUntil([&] { return CControl::GetFocus() == edit; }));
    ASSERT_TRUE(PumpUntil([&] { return edit->GetCaret() == 3u && edit->GetAnchor() == 3u; }));
    Key('A', true);
    ASSERT_TRUE(PumpUntil([&] { return edit->GetAnchor() == 0u && edit->GetCaret() == 3u; }))
        << edit->GetAnchor() << " " << edit->GetCaret();
    EXPECT_EQ(text(), "old");
    Key('N');
    Key('E');
    Key('W');
    ASSERT_TRUE(PumpUntil([&] { return text() == "new"; })) << text();

    // Escape: "old" again, said with a final note, and the focus is gone.
    g_notes.clear();
    Key(VK_ESCAPE);
    ASSERT_TRUE(PumpUntil([&] { return CControl::GetFocus() == nullptr; }));
    EXPECT_EQ(text(), "old");
    EXPECT_EQ(g_notes, (std::vector<std::string>{"line1"}));
    EXPECT_FALSE(edit->IsChangePending());

    // After Enter, Escape goes back to what Enter took, not further.
    ClickAt(panel, 190, 20);  // away from the last click: no double click
    ASSERT_TRUE(PumpUntil([&] { return CControl::GetFocus() == edit; }));
    ASSERT_TRUE(PumpUntil([&] { return edit->GetCaret() == 3u && edit->GetAnchor() == 3u; }))
        << edit->GetAnchor() << " " << edit->GetCaret();
    Key('X');
    ASSERT_TRUE(PumpUntil([&] { return text() == "oldx"; })) << text();
    Key(VK_RETURN);
    Key(VK_END);
    Key('Y');
    ASSERT_TRUE(PumpUntil([&] { return text() == "oldxy"; })) << text();
    Key(VK_ESCAPE);
    ASSERT_TRUE(PumpUntil([&] { return CControl::GetFocus() == nullptr; }));
    EXPECT_EQ(text(), "oldx");

    // Escape with nothing changed says nothing.
    ClickAt(panel, 120, 20);
    ASSERT_TRUE(PumpUntil([&] { return CControl::GetFocus() == edit; }));
    g_notes.clear();
    Key(VK_ESCAPE);
    ASSERT_TRUE(PumpUntil([&] { return CControl::GetFocus() == nullptr; }));
    PumpSettle();
    EXPECT_EQ(text(), "oldx");
    EXPECT_TRUE(g_notes.empty()) << g_notes.size();
    PanelRelease(panel);
}
