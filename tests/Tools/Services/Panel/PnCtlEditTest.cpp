// The edit control in a panel on the in-memory window backend: keys and
// characters as a table of cases, the clipboard commands, token mode, mouse
// selection, focus, scrolling, refresh, change notifications and pixels, with
// accented and right-to-left text.
#include "Support/TestSupport.h"
#include "Tools/Services/Panel/PnPaintTestSupport.h"

#include <algorithm>
#include <string>
#include <vector>

#include "Core/Basics/Str.h"
#include "Port/Gdi/GdiText.h"
#include "Port/Window/Clipboard.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnCtlEdit.h"
#include "Tools/Services/Panel/PnWindow.h"

using namespace NPanel;
using NPanel::IEdit::CEdit;

namespace {

std::vector<int> g_editNotes;

int RecordEdit(void*, const char*, int final) {
    g_editNotes.push_back(final);
    return 0;
}

std::u16string Clip() {
    TArray<wchar> t;
    if (!PortClipboardGetText(&t))
        return u"<none>";
    return std::u16string(t.Ptr(), t.Count());
}

void SetClip(const std::u16string& s) { ASSERT_TRUE(PortClipboardSetText(s.data(), u32(s.size()))); }

// A panel with one edit control "e" of 100 x 20 at (10, 10) over m_buffer.
class PnEditTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(PortWindowStartup(PORT_WINDOW_HEADLESS));
        g_editNotes.clear();
    }
    void TearDown() override {
        if (m_panel)
            PanelRelease(m_panel);
        PortWindowShutdown();
    }
    void Make(const std::u16string& text, u32 capacity = 64, int flags = 0, i32 width = 100) {
        ASSERT_LE(text.size() + 1, sizeof(m_buffer) / sizeof(m_buffer[0]));
        for (size_t i = 0; i < text.size(); ++i)
            m_buffer[i] = text[i];
        m_buffer[text.size()] = 0;
        m_panel = PanelCreate(u"edit", 300, 100, nullptr, nullptr, 0, nullptr);
        PanelAddEdit(m_panel, "e", nullptr, capacity, m_buffer, flags);
        PanelPlace(m_panel, "e", PLACE_MIN + 10, PLACE_MIN + 10, PLACE_MIN + 10 + width, PLACE_MIN + 30);
        PanelSetCallback(m_panel, "e", RecordEdit, nullptr);
        PanelFromHandle(m_panel)->LayoutAll();
        m_edit = static_cast<CEdit*>(PanelFromHandle(m_panel)->FindControl("e"));
        g_editNotes.clear();
    }
    std::u16string Text() const { return std::u16string(m_buffer); }
    void Flush() { PanelFromHandle(m_panel)->FlushNotifications(); }
    // Paints the control into the back buffer; the surface.
    const CGdiSurface* PaintEdit() {
        IPainter* p = m_edit->GetPainter();
        m_edit->Paint(p);
        m_edit->ReleasePainter(p);
        return p->GetDC()->Surface();
    }
    u32 Pixel(const CGdiSurface* s, i32 x, i32 y) {
        const PnPoint at = m_edit->GetWindowOffset();
        return PnTestPixel(s, at.x + x, at.y + y);
    }
    HPanel m_panel = nullptr;
    CEdit* m_edit = nullptr;
    wchar m_buffer[128] = {};
};

// One input step: a key (OnKeyDown) or a character (OnChar), its modifiers,
// and whether it is expected to be handled.
struct Step {
    char kind;   // 'k' key, 'c' character
    int code;
    int mods;
    int handled;
};
Step K(int key, int mods = 0, int handled = 1) { return {'k', key, mods, handled}; }
Step C(int ch, int mods = 0, int handled = 1) { return {'c', ch, mods, handled}; }

}  // namespace

TEST_F(PnEditTest, KeysAndCharactersEditTheBuffer) {
    struct Case {
        const char* name;
        std::u16string text;
        u32 capacity;
        int flags;
        std::vector<Step> steps;   // after Tab focus (all selected) and End
        std::u16string want;
        u32 caret, anchor;
        std::vector<int> notes;
    } cases[] = {
        {"typing appends", u"", 16, 0, {C('a'), C('b'), C('c')}, u"abc", 3, 3, {0, 0, 0}},
        {"capacity 4 holds 3", u"", 4, 0, {C('a'), C('b'), C('c'), C('d')}, u"abc", 3, 3, {0, 0, 0, 0}},
        {"typing in the middle", u"ac", 16, 0, {K(PN_KEY_LEFT), C('b')}, u"abc", 2, 2, {0}},
        {"accented characters", u"caf", 16, 0, {C(0xE9), C(' '), C(0x00E0)}, u"caf\u00e9 \u00e0", 6, 6, {0, 0, 0}},
        {"right-to-left typing", u"\u05e9\u05dc", 16, 0, {C(0x05D5), C(0x05DD)}, u"\u05e9\u05dc\u05d5\u05dd", 4, 4,
         {0, 0}},
        {"backspace at 0 is silent", u"abc", 16, 0, {K(PN_KEY_HOME), C(PN_KEY_BACKSPACE)}, u"abc", 0, 0, {}},
        {"backspace removes left", u"abc", 16, 0, {K(PN_KEY_LEFT), C(PN_KEY_BACKSPACE)}, u"ac", 1, 1, {0}},
        {"backspace of a combining mark", u"e\u0301x", 16, 0, {K(PN_KEY_LEFT), C(PN_KEY_BACKSPACE)}, u"ex", 1, 1,
         {0}},
        {"delete at end is silent", u"abc", 16, 0, {K(PN_KEY_DELETE)}, u"abc", 3, 3, {}},
        {"delete at caret", u"abc", 16, 0, {K(PN_KEY_HOME), K(PN_KEY_DELETE)}, u"bc", 0, 0, {0}},
        {"shift+home selects, delete removes", u"h\u00e9llo", 16, 0,
         {K(PN_KEY_HOME, PN_KEYMOD_SHIFT), K(PN_KEY_DELETE)}, u"", 0, 0, {0}},
        {"shift+left grows, right collapses", u"abcd", 16, 0,
         {K(PN_KEY_LEFT, PN_KEYMOD_SHIFT), K(PN_KEY_LEFT, PN_KEYMOD_SHIFT), K(PN_KEY_RIGHT)}, u"abcd", 3, 3, {}},
        {"typing replaces the selection", u"abcd", 16, 0,
         {K(PN_KEY_LEFT), K(PN_KEY_LEFT, PN_KEYMOD_SHIFT), K(PN_KEY_LEFT, PN_KEYMOD_SHIFT), C('x')}, u"axd", 2, 2,
         {0}},
        {"left and right stop at the ends", u"ab", 16, 0,
         {K(PN_KEY_RIGHT), K(PN_KEY_HOME), K(PN_KEY_LEFT)}, u"ab", 0, 0, {}},
        {"tab and escape are not handled", u"ab", 16, 0, {K(PN_KEY_TAB, 0, 0)}, u"ab", 2, 2, {}},
        {"ctrl+letter not handled", u"ab", 16, 0, {K('A', PN_KEYMOD_CTRL, 0), C('a', PN_KEYMOD_CTRL, 0)}, u"ab", 2,
         2, {}},
        {"read-only refuses edits", u"ab", 16, PANEL_EDIT_READ_ONLY,
         {C('x', 0, 0), C(PN_KEY_BACKSPACE, 0, 0), K(PN_KEY_DELETE, 0, 0), K(PN_KEY_HOME)}, u"ab", 0, 0, {}},
        {"token refuses upper case and digits", u"", 16, PANEL_EDIT_TOKEN,
         {C('A', 0, 0), C('1', 0, 0), C('q'), C(0xE9, 0, 0), C('z')}, u"qz", 2, 2, {0, 0}},
        {"enter finishes once", u"ab", 16, 0, {C('c'), C(PN_KEY_RETURN, 0, 0), C(PN_KEY_RETURN, 0, 0)}, u"abc", 3, 0,
         {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.text, c.capacity, c.flags);
        CControl::SetFocus(m_edit);   // as Tab does: all selected
        EXPECT_EQ(m_edit->GetAnchor(), 0u);
        EXPECT_EQ(m_edit->GetCaret(), u32(c.text.size()));
        m_edit->OnKeyDown(PN_KEY_END, 0);
        for (const Step& s : c.steps) {
            int got = s.kind == 'k' ? m_edit->OnKeyDown(s.code, s.mods) : m_edit->OnChar(s.code, s.mods);
            EXPECT_EQ(got, s.handled) << s.kind << " " << s.code;
        }
        Flush();
        EXPECT_EQ(Text(), c.want);
        EXPECT_EQ(m_edit->GetCaret(), c.caret);
        EXPECT_EQ(m_edit->GetAnchor(), c.anchor);
        EXPECT_EQ(g_editNotes, c.notes);
        // The buffer stays terminated inside its capacity.
        EXPECT_LT(StrLen(m_buffer), c.capacity);
        // Losing the focus after a finished edit sends nothing more; a
        // pending one gets its final notification.
        bool pending = m_edit->IsChangePending();
        g_editNotes.clear();
        CControl::SetFocus(nullptr);
        Flush();
        EXPECT_EQ(g_editNotes, pending ? std::vector<int>{1} : std::vector<int>{});
        EXPECT_EQ(m_edit->GetAnchor(), m_edit->GetCaret());
        PanelRelease(m_panel);
        m_panel = nullptr;
    }
}

TEST_F(PnEditTest, EscapeDropsTheFocus) {
    Make(u"ab");
    CControl::SetFocus(m_edit);
    EXPECT_EQ(m_edit->OnKeyDown(PN_KEY_ESCAPE, 0), 0);
    EXPECT_EQ(CControl::GetFocus(), nullptr);
    EXPECT_FALSE(m_edit->IsFocused());
}

TEST_F(PnEditTest, ClipboardCommands) {
    struct Case {
        const char* name;
        std::u16string text;
        u32 capacity;
        int flags;
        u32 selFrom, selTo;        // anchor, caret
        std::u16string clipIn;     // clipboard before
        int code;
        int handled;
        std::u16string want, clipOut;
        u32 caret;
        std::vector<int> notes;
    } cases[] = {
        {"copy selection", u"h\u00e9llo", 16, 0, 1, 4, u"x", PN_CHAR_COPY, 1, u"h\u00e9llo", u"\u00e9ll", 4, {}},
        {"copy right-to-left", u"\u05e9\u05dc\u05d5\u05dd", 16, 0, 3, 1, u"x", PN_CHAR_COPY, 1,
         u"\u05e9\u05dc\u05d5\u05dd", u"\u05dc\u05d5", 1, {}},
        {"cut selection", u"hello", 16, 0, 1, 4, u"x", PN_CHAR_CUT, 1, u"ho", u"ell", 1, {0}},
        {"cut nothing selected", u"hello", 16, 0, 2, 2, u"x", PN_CHAR_CUT, 1, u"hello", u"", 2, {0}},
        {"cut read-only copies only", u"hello", 16, PANEL_EDIT_READ_ONLY, 0, 2, u"x", PN_CHAR_CUT, 0, u"hello",
         u"he", 2, {}},
        {"paste keeps the caret before", u"ad", 16, 0, 1, 1, u"bc", PN_CHAR_PASTE, 1, u"abcd", u"bc", 1, {1}},
        {"paste replaces the selection", u"a__d", 16, 0, 1, 3, u"\u05d0\u05d1", PN_CHAR_PASTE, 1,
         u"a\u05d0\u05d1d", u"\u05d0\u05d1", 1, {1}},
        {"paste that does not fit", u"abc", 6, 0, 3, 3, u"xyz", PN_CHAR_PASTE, 1, u"abc", u"xyz", 3, {1}},
        {"paste read-only refused", u"abc", 16, PANEL_EDIT_READ_ONLY, 3, 3, u"xyz", PN_CHAR_PASTE, 0, u"abc",
         u"xyz", 3, {}},
        {"token paste keeps a to z", u"", 16, PANEL_EDIT_TOKEN, 0, 0, u"Ab1c", PN_CHAR_PASTE, 1, u"bc", u"Ab1c", 2,
         {1}},
        {"token paste inserts what fits", u"a", 4, PANEL_EDIT_TOKEN, 1, 1, u"xyz", PN_CHAR_PASTE, 1, u"axy",
         u"xyz", 3, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.text, c.capacity, c.flags);
        CControl::SetFocus(m_edit);
        m_edit->OnKeyDown(PN_KEY_HOME, 0);
        for (u32 i = 0; i < c.selFrom; ++i)
            m_edit->OnKeyDown(PN_KEY_RIGHT, 0);
        while (m_edit->GetCaret() < c.selTo)
            m_edit->OnKeyDown(PN_KEY_RIGHT, PN_KEYMOD_SHIFT);
        while (m_edit->GetCaret() > c.selTo)
            m_edit->OnKeyDown(PN_KEY_LEFT, PN_KEYMOD_SHIFT);
        ASSERT_EQ(m_edit->GetAnchor(), c.selFrom);
        SetClip(c.clipIn);
        g_editNotes.clear();
        EXPECT_EQ(m_edit->OnChar(c.code, PN_KEYMOD_CTRL), c.handled);
        Flush();
        EXPECT_EQ(Text(), c.want);
        EXPECT_EQ(Clip(), c.clipOut);
        EXPECT_EQ(m_edit->GetCaret(), c.caret);
        EXPECT_EQ(g_editNotes, c.notes);
        PanelRelease(m_panel);
        m_panel = nullptr;
    }
}

TEST_F(PnEditTest, CaretPositionsFollowTheShapedLine) {
    // Caret x positions rise with the position along the drawn text, for
    // kerning pairs, accented, combining and right-to-left text, and equal
    // the width of the text before them. Arabic joins when shaped but is
    // drawn in isolated forms: its carets are checked for order and hits.
    struct Text {
        std::u16string text;
        bool drawnWidth;
    } texts[] = {
        {u"AVAWAY Te To LT", true},
        {u"h\u00e9ll\u00f6", true},
        {u"e\u0301e\u0301", true},
        {u"\u05e9\u05dc\u05d5\u05dd", true},
        {u"ab \u05d0\u05d1", true},
        {u"\u0645\u0631\u062d\u0628\u0627 \u0633\u0644\u0627\u0645", false},
    };
    for (const auto& [t, drawnWidth] : texts) {
        SCOPED_TRACE(std::string(t.begin(), t.end()));
        Make(t, 64, 0, 200);
        CControl::SetFocus(m_edit);
        m_edit->OnKeyDown(PN_KEY_HOME, 0);
        EXPECT_EQ(m_edit->PosToX(0), 0);
        i32 last = 0;
        for (u32 k = 1; k <= t.size(); ++k) {
            i32 x = m_edit->PosToX(k);
            EXPECT_GE(x, last) << k;
            last = x;
        }
        IPainter* p = m_edit->GetPainter();
        m_edit->SelectFont(p);
        i32 width = p->GetTextWidth(m_buffer);
        m_edit->ReleasePainter(p);
        if (drawnWidth)
            EXPECT_NEAR(last, width, 1);
        else
            EXPECT_GT(last, 0);
        // A click at each position's own x puts the caret there (a hit on
        // the trailing half of the character before counts after it).
        for (u32 k = 0; k < t.size(); ++k) {
            if (m_edit->PosToX(k + 1) <= m_edit->PosToX(k) || (k && m_edit->PosToX(k) <= m_edit->PosToX(k - 1)))
                continue;   // inside a cluster: no column of its own
            bool trailing = true;
            u32 at = m_edit->XToPos(m_edit->PosToX(k), &trailing);
            EXPECT_EQ(at + (trailing && at < t.size() ? 1 : 0), k) << k;
        }
        bool trailing = true;
        EXPECT_EQ(m_edit->XToPos(-5, &trailing), 0u);
        EXPECT_FALSE(trailing);
        EXPECT_EQ(m_edit->XToPos(last + 5, &trailing), u32(t.size()));
        EXPECT_TRUE(trailing);
        PanelRelease(m_panel);
        m_panel = nullptr;
    }
    // Precomposed Latin: each position sits after the prefix's drawn width.
    Make(u"h\u00e9llo w\u00f6rld");
    IPainter* p = m_edit->GetPainter();
    m_edit->SelectFont(p);
    for (u32 k = 0; k <= 11; ++k) {
        std::u16string prefix(m_buffer, k);
        EXPECT_NEAR(m_edit->PosToX(k), p->GetTextWidth(prefix.c_str()), 1) << k;
    }
    m_edit->ReleasePainter(p);
}

TEST_F(PnEditTest, MouseFocusSelectionAndDoubleClick) {
    Make(u"h\u00e9llo \u05e9\u05dc\u05d5\u05dd", 64, 0, 200);
    const u32 len = 10;
    // A click does not select all; the caret goes to the nearer edge.
    i32 x3 = m_edit->PosToX(3), x4 = m_edit->PosToX(4);
    m_edit->OnMouseDown(PN_BUTTON_LEFT, 0, {2 + x3, 10});
    EXPECT_TRUE(m_edit->IsFocused());
    EXPECT_EQ(CControl::GetFocus(), m_edit);
    EXPECT_EQ(m_edit->GetCaret(), 3u);
    EXPECT_EQ(m_edit->GetAnchor(), 3u);
    EXPECT_EQ(CControl::GetCapture(), m_edit);
    // Dragging selects: the anchor stays.
    m_edit->OnMouseMove(0, {2 + x4 - 1, 10});
    EXPECT_EQ(m_edit->GetCaret(), 4u);
    EXPECT_EQ(m_edit->GetAnchor(), 3u);
    m_edit->OnMouseMove(0, {190, 10});
    EXPECT_EQ(m_edit->GetCaret(), len);
    m_edit->OnMouseMove(0, {-20, 10});
    EXPECT_EQ(m_edit->GetCaret(), 0u);
    m_edit->OnMouseUp(PN_BUTTON_LEFT, 0, {0, 10});
    EXPECT_EQ(CControl::GetCapture(), nullptr);
    // Moves without a button do nothing.
    m_edit->OnMouseMove(0, {150, 10});
    EXPECT_EQ(m_edit->GetCaret(), 0u);
    EXPECT_EQ(m_edit->GetAnchor(), 3u);
    // Clicking into the right-to-left word puts the caret inside it.
    i32 x8 = m_edit->PosToX(8);
    m_edit->OnMouseDown(PN_BUTTON_LEFT, 0, {2 + x8, 10});
    m_edit->OnMouseUp(PN_BUTTON_LEFT, 0, {2 + x8, 10});
    EXPECT_EQ(m_edit->GetCaret(), 8u);
    // The system caret sits at the caret's x.
    PortPoint cp = {};
    ASSERT_TRUE(PortCaretGetPos(&cp));
    EXPECT_EQ(cp.x, m_edit->GetWindowOffset().x + 2 + x8);
    EXPECT_EQ(cp.y, m_edit->GetWindowOffset().y + 2);
    // A double click selects everything.
    m_edit->OnDoubleClick(PN_BUTTON_LEFT, 0, {5, 10});
    EXPECT_EQ(m_edit->GetAnchor(), 0u);
    EXPECT_EQ(m_edit->GetCaret(), len);
    // A click into an unfocused field keeps the text unselected.
    CControl::SetFocus(nullptr);
    m_edit->OnMouseDown(PN_BUTTON_LEFT, 0, {2, 10});
    m_edit->OnMouseUp(PN_BUTTON_LEFT, 0, {2, 10});
    EXPECT_EQ(m_edit->GetAnchor(), m_edit->GetCaret());
}

TEST_F(PnEditTest, ScrollingKeepsTheCaretInside) {
    std::u16string longText;
    for (int i = 0; i < 40; ++i)
        longText += char16_t(u'a' + i % 26);
    for (int scrollEnd = 0; scrollEnd < 2; ++scrollEnd) {
        SCOPED_TRACE(scrollEnd);
        Make(longText, 64, scrollEnd ? PANEL_EDIT_SCROLL_END : 0, 60);
        PaintEdit();
        EXPECT_EQ(m_edit->GetCaret(), scrollEnd ? 40u : 0u);
        EXPECT_EQ(m_edit->GetFirstVisible() > 0, scrollEnd != 0);
        CControl::SetFocus(m_edit);
        for (u32 k = 0; k <= 40; ++k) {
            // Every caret position keeps the caret between 2 and w - 2.
            m_edit->OnKeyDown(PN_KEY_HOME, 0);
            for (u32 i = 0; i < k; ++i)
                m_edit->OnKeyDown(PN_KEY_RIGHT, 0);
            i32 at = m_edit->PosToX(k) - m_edit->PosToX(m_edit->GetFirstVisible()) + 2;
            EXPECT_GE(at, 2) << k;
            EXPECT_LE(at, 60 - 2) << k;
        }
        m_edit->OnKeyDown(PN_KEY_HOME, 0);
        EXPECT_EQ(m_edit->GetFirstVisible(), 0u);
        PanelRelease(m_panel);
        m_panel = nullptr;
    }
}

TEST_F(PnEditTest, RefreshMovesACaretBeyondTheNewText) {
    for (int scrollEnd = 0; scrollEnd < 2; ++scrollEnd) {
        Make(u"abcdefghijklmnopqrst", 64, scrollEnd ? PANEL_EDIT_SCROLL_END : 0, 200);
        CControl::SetFocus(m_edit);
        m_edit->OnKeyDown(PN_KEY_HOME, 0);
        for (int i = 0; i < 12; ++i)
            m_edit->OnKeyDown(PN_KEY_RIGHT, PN_KEYMOD_SHIFT);
        const std::u16string shorter = u"\u05d0b\u00e9de";
        for (size_t i = 0; i <= shorter.size(); ++i)
            m_buffer[i] = i < shorter.size() ? shorter[i] : 0;
        m_edit->Refresh();
        EXPECT_EQ(m_edit->GetCaret(), scrollEnd ? 5u : 0u);
        EXPECT_EQ(m_edit->GetAnchor(), m_edit->GetCaret());
        // The layout follows the new text.
        EXPECT_GT(m_edit->PosToX(5), 0);
        PanelRelease(m_panel);
        m_panel = nullptr;
    }
}

TEST_F(PnEditTest, PaintsBevelFaceTextAndSelection) {
    for (u32 s = 0; s < PN_COLOR_SCHEME_COUNT; ++s) {
        SCOPED_TRACE(s);
        u32 saved = PanelGetColorScheme();
        PanelSetColorScheme(s);
        Make(u"WWW", 64, 0, 100);
        const PnColor face = PanelGetColor(0), text = PanelGetColor(2);
        const PnColor dark = PnColorScale(face, 41, 99), light = PnColorScale(face, 143, 99);
        const CGdiSurface* surf = PaintEdit();
        EXPECT_EQ(Pixel(surf, 0, 5), dark);      // sunken: dark left and top
        EXPECT_EQ(Pixel(surf, 5, 0), dark);
        EXPECT_EQ(Pixel(surf, 99, 5), light);    // light right and bottom
        EXPECT_EQ(Pixel(surf, 5, 19), light);
        EXPECT_EQ(Pixel(surf, 90, 10), face);    // inside, unfocused
        // Some pixel of the text is in the text colour.
        i32 w = m_edit->PosToX(3);
        bool found = false;
        for (i32 y = 2; y < 18 && !found; ++y)
            for (i32 x = 2; x < 2 + w && !found; ++x)
                found = Pixel(surf, x, y) == text;
        EXPECT_TRUE(found);
        // Focused (all selected): the face brightens and the selection is
        // inverted from x 2 to the end of the text, rows 2 .. h - 3.
        CControl::SetFocus(m_edit);
        surf = PaintEdit();
        const PnColor bright = PnColorScale(face, 5, 4);
        EXPECT_EQ(Pixel(surf, 90, 10), bright);
        EXPECT_EQ(Pixel(surf, 1, 10), bright);                        // left of the selection
        EXPECT_EQ(Pixel(surf, 2 + w, 10), bright);                    // right of it
        EXPECT_EQ(Pixel(surf, 2 + w - 1, 2), (~bright & 0xFFFFFFu) | 0xFF000000u);
        EXPECT_EQ(Pixel(surf, 2 + w - 1, 1), bright);                 // above it
        EXPECT_EQ(Pixel(surf, 2 + w - 1, 18), bright);                // below it
        PanelRelease(m_panel);
        m_panel = nullptr;
        PanelSetColorScheme(saved);
    }
}

TEST_F(PnEditTest, TheControlDestroysItsCaretAndNotifiesOnlyWhilePending) {
    Make(u"ab");
    CControl::SetFocus(m_edit);
    EXPECT_TRUE(PortCaretIsShown());
    m_edit->OnChar('c', 0);
    Flush();
    EXPECT_EQ(g_editNotes, (std::vector<int>{0}));
    EXPECT_TRUE(m_edit->IsChangePending());
    PanelRelease(m_panel);   // deletes the focused control
    m_panel = nullptr;
    EXPECT_EQ(CControl::GetFocus(), nullptr);
    EXPECT_FALSE(PortCaretIsShown());
}

TEST_F(PnEditTest, TheTextIsDrawnFromTheFirstVisibleCharacterAndCentred) {
    // "W" repeated: with the end scrolled into view the last W ends near the
    // right edge; without, the first one starts at x 2. Rows with text lie
    // around the middle of the 20-pixel field.
    const std::u16string text(30, u'W');
    for (int scrollEnd = 0; scrollEnd < 2; ++scrollEnd) {
        SCOPED_TRACE(scrollEnd);
        Make(text, 64, scrollEnd ? PANEL_EDIT_SCROLL_END : 0, 60);
        const CGdiSurface* s = PaintEdit();
        const PnColor ink = PanelGetColor(2);
        i32 minX = 1000, maxX = -1, minY = 1000, maxY = -1;
        for (i32 y = 1; y < 19; ++y)
            for (i32 x = 1; x < 59; ++x)
                if (Pixel(s, x, y) == ink) {
                    minX = std::min(minX, x), maxX = std::max(maxX, x);
                    minY = std::min(minY, y), maxY = std::max(maxY, y);
                }
        ASSERT_GE(maxX, 0);
        const i32 shift = m_edit->PosToX(m_edit->GetFirstVisible());
        if (scrollEnd) {
            EXPECT_GT(shift, 0);
            const i32 endX = m_edit->PosToX(30) - shift + 2;
            EXPECT_LE(endX, 60 - 2);   // the end is inside
            // The ink ends with the last W, not at the clip.
            EXPECT_LE(maxX, endX);
            EXPECT_GE(maxX, endX - 3);
            EXPECT_LT(endX, 57) << "pick a width where the end does not meet the clip";
        } else {
            EXPECT_EQ(shift, 0);
            EXPECT_LE(minX, 4);
        }
        // Centred: as much room above the ink as below, within the font's
        // ascent and descent difference.
        EXPECT_GE(minY, 3);
        EXPECT_LE(maxY, 16);
        PanelRelease(m_panel);
        m_panel = nullptr;
    }
}
