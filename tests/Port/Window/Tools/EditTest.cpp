#include "Support/TestSupport.h"

#include <string>
#include <vector>

#include "Port/Gdi/Gdi.h"
#include "Port/Window/Clipboard.h"
#include "Port/Window/Tools/Dialogs.h"
#include "Port/Window/Tools/Edit.h"

namespace {

std::vector<u32> g_notices;
GdiColor g_back = GDI_CLR_INVALID;

PortLParam ParentProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    if (message == WM_COMMAND) {
        g_notices.push_back(PortHiWord(wParam));
        return 0;
    }
    if (message == WM_CTLCOLOREDIT && g_back != GDI_CLR_INVALID) {
        CGdiDc* dc = reinterpret_cast<CGdiDc*>(static_cast<uintptr_t>(wParam));
        dc->SetBkColor(g_back);
        dc->SetTextColor(GdiRgb(255, 255, 0));
        return 1;
    }
    return PortWindowDefProc(window, message, wParam, lParam);
}

class EditTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(PortWindowStartup(PORT_WINDOW_HEADLESS));
        PortToolWindowsInstall(true);
        PortWindowRegisterClass(u"EditParent", ParentProc, 0);
        m_parent = PortWindowCreate(u"EditParent", u"parent", WS_VISIBLE, 0, 100, 100, 400, 300, nullptr);
        ASSERT_TRUE(m_parent);
        g_notices.clear();
        g_back = GDI_CLR_INVALID;
    }
    void TearDown() override {
        PortToolWindowsInstall(false);
        PortMessageBoxSetWindow(nullptr);
        PortWindowShutdown();
        PortWindowUnregisterClass(u"EditParent");
    }
    PortWnd Make(u32 style = ES_MULTILINE | ES_AUTOVSCROLL, i32 w = 200, i32 h = 80) {
        PortWnd e = PortWindowCreate(u"EDIT", nullptr, WS_CHILD | WS_VISIBLE | style, 0, 10, 20, w, h, m_parent);
        EXPECT_TRUE(e);
        return e;
    }
    static void Pump() {
        PortMsg msg;
        while (PortWindowPeek(&msg, nullptr, 0, 0, PM_REMOVE))
            PortWindowDispatch(&msg);
    }
    static void Key(u32 vk, bool shift = false, bool control = false) {
        if (shift)
            PortInputSendKey(VK_SHIFT, 0, 0);
        if (control)
            PortInputSendKey(VK_CONTROL, 0, 0);
        PortInputSendKey(vk, 0, 0);
        Pump();
        PortInputSendKey(vk, 0, KEYEVENTF_KEYUP);
        if (control)
            PortInputSendKey(VK_CONTROL, 0, KEYEVENTF_KEYUP);
        if (shift)
            PortInputSendKey(VK_SHIFT, 0, KEYEVENTF_KEYUP);
        Pump();
    }
    static void Type(PortWnd e, const std::u16string& text) {
        for (char16_t c : text)
            PortWindowPost(e, WM_CHAR, c, 0);
        Pump();
    }
    static std::u16string Text(PortWnd e) {
        std::u16string out(size_t(PortWindowSend(e, WM_GETTEXTLENGTH, 0, 0)) + 1, u'\0');
        out.resize(size_t(PortWindowSend(e, WM_GETTEXT, out.size(), PortLParam(reinterpret_cast<intptr_t>(out.data())))));
        return out;
    }
    static void SetText(PortWnd e, const std::u16string& text) {
        PortWindowSend(e, WM_SETTEXT, 0, PortLParam(reinterpret_cast<intptr_t>(text.c_str())));
    }
    static std::pair<u32, u32> Sel(PortWnd e) {
        u32 a = 0, b = 0;
        PortWindowSend(e, EM_GETSEL, PortWParam(reinterpret_cast<uintptr_t>(&a)), PortLParam(reinterpret_cast<intptr_t>(&b)));
        return {a, b};
    }
    PortWnd m_parent = nullptr;
};

TEST_F(EditTest, IsAChildOfItsParentAndKeepsItsText) {
    PortWnd e = Make();
    EXPECT_EQ(PortWindowGetParent(e), m_parent);
    PortRect r;
    PortWindowGetWindowRect(e, &r);
    EXPECT_EQ(r.left, 110);
    EXPECT_EQ(r.top, 120);
    const std::u16string text = u"Gr\u00fc\u00dfe\r\n\u6587\u4ef6 \U0001F600";
    SetText(e, text);
    EXPECT_EQ(Text(e), text);
    EXPECT_TRUE(g_notices.empty());  // setting the text is no user edit
    // A short buffer gets what fits, terminated.
    wchar small[4];
    EXPECT_EQ(PortWindowSend(e, WM_GETTEXT, 4, PortLParam(reinterpret_cast<intptr_t>(small))), 3);
    EXPECT_EQ(std::u16string(small), u"Gr\u00fc");
    EXPECT_EQ(PortWindowSend(e, EM_GETLINECOUNT, 0, 0), 2);
}

TEST_F(EditTest, TypingEditsAtTheCaretAndNotifiesTheParent) {
    PortWnd e = Make();
    PortWindowSetFocus(e);
    EXPECT_EQ(g_notices, std::vector<u32>{EN_SETFOCUS});
    g_notices.clear();
    Type(e, u"ab");
    EXPECT_EQ(g_notices, (std::vector<u32>{EN_UPDATE, EN_CHANGE, EN_UPDATE, EN_CHANGE}));
    Type(e, u"\r\u00e9");  // Enter breaks the line with "\r\n"
    EXPECT_EQ(Text(e), u"ab\r\n\u00e9");
    // Backspace at the start of a line takes the whole break.
    Key(VK_HOME);
    Type(e, u"\b");
    EXPECT_EQ(Text(e), u"ab\u00e9");
    // Left, Shift+Home selects to the row start; Delete removes it.
    Key(VK_END);
    Key(VK_LEFT);
    Key(VK_HOME, true);
    EXPECT_EQ(Sel(e), (std::pair<u32, u32>{0, 2}));
    Key(VK_DELETE);
    EXPECT_EQ(Text(e), u"\u00e9");
    // Delete at the end and Backspace at the start change nothing.
    g_notices.clear();
    Key(VK_END);
    Key(VK_DELETE);
    Key(VK_HOME);
    Type(e, u"\b");
    EXPECT_TRUE(g_notices.empty());
    PortWindowSetFocus(m_parent);
    EXPECT_EQ(g_notices, std::vector<u32>{EN_KILLFOCUS});
}

TEST_F(EditTest, TheLimitAndReadOnlyHoldTheUserBack) {
    PortWnd e = Make();
    PortWindowSetFocus(e);
    PortWindowSend(e, EM_LIMITTEXT, 3, 0);
    Type(e, u"abcde");
    EXPECT_EQ(Text(e), u"abc");
    EXPECT_EQ(std::count(g_notices.begin(), g_notices.end(), EN_MAXTEXT), 2);
    // The limit is the user's: the program may set more.
    SetText(e, u"longer text");
    EXPECT_EQ(Text(e), u"longer text");
    PortWindowSend(e, EM_SETREADONLY, 1, 0);
    Type(e, u"x\b");
    Key(VK_DELETE);
    EXPECT_EQ(Text(e), u"longer text");
    // Copying still works: Ctrl+A, Ctrl+C.
    PortClipboardSetText(u"", 0);
    Type(e, u"\x01\x03");
    TArray<wchar> clip;
    ASSERT_TRUE(PortClipboardGetText(&clip));
    EXPECT_EQ(std::u16string(clip.Ptr(), clip.Count()), u"longer text");
    // Cut and paste are refused while read-only.
    Type(e, u"\x18\x16");
    EXPECT_EQ(Text(e), u"longer text");
}

TEST_F(EditTest, CutAndPasteGoThroughTheClipboard) {
    PortWnd e = Make();
    PortWindowSetFocus(e);
    Type(e, u"one two");
    PortWindowSend(e, EM_SETSEL, 4, 7);
    Type(e, u"\x18");  // Ctrl+X
    EXPECT_EQ(Text(e), u"one ");
    TArray<wchar> clip;
    ASSERT_TRUE(PortClipboardGetText(&clip));
    EXPECT_EQ(std::u16string(clip.Ptr(), clip.Count()), u"two");
    const std::u16string pasted = u"\u05e9\u05dc\u05d5\u05dd\r\nzwei";
    PortClipboardSetText(pasted.data(), u32(pasted.size()));
    Type(e, u"\x16");  // Ctrl+V
    EXPECT_EQ(Text(e), u"one " + pasted);
    // A one-line field keeps what comes before a break.
    PortWnd line = Make(0);
    PortWindowSetFocus(line);
    Type(line, u"\x16");
    EXPECT_EQ(Text(line), u"\u05e9\u05dc\u05d5\u05dd");
}

TEST_F(EditTest, LongTextWrapsAndScrollsToTheCaret) {
    PortWnd e = Make(ES_MULTILINE | ES_AUTOVSCROLL, 120, 40);
    PortWindowSetFocus(e);
    Type(e, u"many words that will not fit on one row of this narrow field");
    const PortLParam rows = PortWindowSend(e, EM_GETLINECOUNT, 0, 0);
    EXPECT_GT(rows, 2);
    // The caret at the end is in view: the first rows scrolled away.
    EXPECT_GT(PortWindowSend(e, EM_GETFIRSTVISIBLELINE, 0, 0), 0);
    EXPECT_LT(PortWindowSend(e, EM_GETFIRSTVISIBLELINE, 0, 0), rows);
    // Ctrl+Home goes back to the top.
    Key(VK_HOME, false, true);
    EXPECT_EQ(PortWindowSend(e, EM_GETFIRSTVISIBLELINE, 0, 0), 0);
    EXPECT_EQ(Sel(e), (std::pair<u32, u32>{0, 0}));
    // Down moves by wrapped rows, not by lines.
    Key(VK_DOWN);
    EXPECT_GT(Sel(e).first, 0u);
    EXPECT_LT(Sel(e).first, 30u);
    // A word wider than the field is cut where it must be.
    SetText(e, std::u16string(200, u'x'));
    EXPECT_GT(PortWindowSend(e, EM_GETLINECOUNT, 0, 0), 3);
}

TEST_F(EditTest, TheCaretStepsOverPairsWhole) {
    PortWnd e = Make();
    PortWindowSetFocus(e);
    SetText(e, u"a\U0001F600b\r\nc");
    Key(VK_RIGHT);
    Key(VK_RIGHT);
    EXPECT_EQ(Sel(e).first, 3u);  // past the surrogate pair
    Key(VK_RIGHT);
    Key(VK_RIGHT);
    EXPECT_EQ(Sel(e).first, 6u);  // past the break
    Key(VK_LEFT);
    EXPECT_EQ(Sel(e).first, 4u);
    // Delete takes the break whole, Backspace the pair whole.
    Key(VK_DELETE);
    EXPECT_EQ(Text(e), u"a\U0001F600bc");
    Key(VK_LEFT);
    Type(e, u"\b");
    EXPECT_EQ(Text(e), u"abc");
    // A selection set inside a pair is moved to its start.
    SetText(e, u"\U0001F600\U0001F600");
    PortWindowSend(e, EM_SETSEL, 1, 3);
    EXPECT_EQ(Sel(e), (std::pair<u32, u32>{0, 2}));
}

TEST_F(EditTest, TheMouseSetsTheCaretAndSelects) {
    PortWnd e = Make();
    SetText(e, u"hello world");
    PortRect r;
    PortWindowGetWindowRect(e, &r);
    // A click far right of the text puts the caret at its end.
    PortInputSendMouseMove(r.left + 190, r.top + 5);
    PortInputSendButton(0, true);
    PortInputSendButton(0, false);
    Pump();
    EXPECT_EQ(PortWindowGetFocus(), e);
    EXPECT_EQ(Sel(e), (std::pair<u32, u32>{11, 11}));
    // Dragging from the left edge selects.
    PortInputSendMouseMove(r.left + 1, r.top + 5);
    PortInputSendButton(0, true);
    Pump();
    PortInputSendMouseMove(r.left + 190, r.top + 5);
    PortInputSendButton(0, false);
    Pump();
    EXPECT_EQ(Sel(e), (std::pair<u32, u32>{0, 11}));
    EXPECT_EQ(PortWindowGetCapture(), nullptr);
}

TEST_F(EditTest, PaintsInTheParentsColoursWithTheCaret) {
    g_back = GdiRgb(0x33, 0x66, 0x99);
    PortWnd e = Make(ES_MULTILINE, 100, 30);
    PortWindowSetFocus(e);
    PortRect rc = {0, 0, 100, 30};
    std::vector<u32> pixels(100 * 30);
    ASSERT_TRUE(PortWindowReadPixels(e, rc, pixels.data()));
    EXPECT_EQ(pixels[99] & 0xFFFFFF, 0x336699u);
    // The caret: a column of the text colour at the start.
    EXPECT_EQ(pixels[5 * 100 + 2] & 0xFFFFFF, 0xFFFF00u);
    Type(e, u"W");
    ASSERT_TRUE(PortWindowReadPixels(e, rc, pixels.data()));
    size_t ink = 0, caret = 0;
    for (size_t i = 0; i < pixels.size(); ++i) {
        ink += (pixels[i] & 0xFFFFFF) != 0x336699u;
        caret += (pixels[i] & 0xFFFFFF) == 0xFFFF00u && i % 100 > 6;
    }
    EXPECT_GT(ink, 30u);     // the letter
    EXPECT_GE(caret, 10u);   // and the caret moved after it
}

// The panel's edit box replaces the procedure and keeps a property naming
// its control; both work on the edit child.
PortWndProc g_old = nullptr;
std::vector<u32> g_subclassed;
PortLParam Subclass(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    g_subclassed.push_back(message);
    if (message == WM_NCDESTROY)
        PortWindowRemoveProp(window, u"this");
    return g_old(window, message, wParam, lParam);
}

TEST_F(EditTest, SubclassingAndPropertiesWork) {
    PortWnd e = Make();
    int control = 0;
    ASSERT_TRUE(PortWindowSetProp(e, u"this", &control));
    g_old = PortWindowSetProc(e, Subclass);
    g_subclassed.clear();
    PortWindowSetFocus(e);
    Type(e, u"x");
    EXPECT_EQ(Text(e), u"x");
    EXPECT_NE(std::find(g_subclassed.begin(), g_subclassed.end(), WM_SETFOCUS), g_subclassed.end());
    EXPECT_NE(std::find(g_subclassed.begin(), g_subclassed.end(), WM_CHAR), g_subclassed.end());
    EXPECT_EQ(PortWindowGetProp(e, u"this"), &control);
    PortWindowDestroy(m_parent);  // takes the child with it
    EXPECT_FALSE(PortWindowIsWindow(e));
    EXPECT_NE(std::find(g_subclassed.begin(), g_subclassed.end(), WM_NCDESTROY), g_subclassed.end());
}

}  // namespace
