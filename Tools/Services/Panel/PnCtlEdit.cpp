// The drawn single-line edit control.
//
// Positions are character indices into the buffer. The line is shaped on the
// control's font; its x positions are measured from the start of the text
// (for a right-to-left line, from its right end mirrored), which is how the
// painter lays the characters out one after another.
#include "Tools/Services/Panel/PnCtlEdit.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Str.h"
#include "Core/Collections/Array.h"
#include "Port/Gdi/GdiText.h"
#include "Port/Window/Window.h"
#include "Services/Clipboard/Clipboard.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnCtlEditBox.h"
#include "Tools/Services/Panel/PnPainter.h"

namespace NPanel {
namespace IEdit {

// The caller's option bits and the control's own state bits share m_flags; the state bits start at
// 0x100, so new options must stay below that.
CEdit::CEdit(u32 capacity, wchar* buffer, int flags)
    : CControl(PN_KIND_OTHER), m_buffer(buffer), m_capacity(capacity), m_flags(flags | STATE_NOT_PAINTED) {
    ASSERTMSG(buffer, "buffer");
    ASSERTMSG(capacity, "capacity");
}

CEdit::~CEdit() {
    // The tree above may be half destroyed already: the caret goes straight
    // through the window layer.
    if (m_focused)
        PortCaretDestroy();
    delete m_analysis;
    m_analysis = nullptr;
}

// Counted afresh on each call, because the caller may change the buffer too; it must therefore
// stay zero-terminated.
u32 CEdit::Length() const { return StrLen(m_buffer); }

// ---------------------------------------------------------------------------
// The string layout
// ---------------------------------------------------------------------------

void CEdit::MarkStale() { m_layoutStale = 1; }

// A painter without a device context gives a null font, and EnsureLayout then reports that there
// is no layout.
void CEdit::UsePainter(IPainter* painter) {
    const CGdiFont* font = painter && painter->GetDC() ? painter->GetDC()->Font() : nullptr;
    if (painter != m_painter || font != m_font)
        m_layoutStale = 1;
    m_painter = painter;
    m_font = font;
}

// m_painter keeps its value after the release. The class merely compares it and tests it for null
// afterwards, and must not draw through it.
void CEdit::RefreshMeasuringPainter() {
    IPainter* painter = GetPainter();
    SelectFont(painter);
    UsePainter(painter);
    ReleasePainter(painter);
}

// Builds the shaped line on demand and returns whether there is one to measure with. Without a
// font, or when shaping fails, the stale mark stays, so the next call tries again.
bool CEdit::EnsureLayout() {
    if (!m_layoutStale)
        return m_analysis != nullptr;
    delete m_analysis;
    m_analysis = nullptr;
    ASSERTMSG(m_painter, "m_painter");
    if (!m_font)
        return false;   // stays stale: every position is 0
    m_analysis = CGdiTextLine::Create(m_font, m_buffer, Length());
    if (!m_analysis)
        return false;
    m_layoutStale = 0;
    return true;
}

i32 CEdit::PosToX(u32 pos, bool trailing) {
    if (!m_painter)
        RefreshMeasuringPainter();
    if (!EnsureLayout())
        return 0;
    const CGdiTextLine& line = *m_analysis;
    i32 x = line.CpToX(pos, trailing);
    // A right-to-left line measured from its start, like the drawn text.
    return line.RightToLeft() ? line.Width() - x : x;
}

u32 CEdit::XToPos(i32 x, bool* trailing) {
    *trailing = false;
    if (!m_painter)
        RefreshMeasuringPainter();
    if (!EnsureLayout())
        return 0;
    const CGdiTextLine& line = *m_analysis;
    i32 cp = 0;
    bool trail = false;
    // A pixel column of the mirrored line covers the column left of the
    // same distance from the right end.
    line.XToCp(line.RightToLeft() ? line.Width() - x - 1 : x, &cp, &trail);
    // Here the mirrored x is negative, which would count as left of the line, although in reading
    // order it lies past the last character; hence the position is set by hand.
    if (line.RightToLeft() && x >= line.Width()) {
        cp = i32(line.Length());   // beyond the end
        trail = false;
    }
    if (cp < 0)
        return 0;   // left of the text: position 0, leading
    // Past the end the result is the length, with trailing set for a non-empty line. Callers that
    // step on by one for a trailing hit must first check that the position is below the length.
    if (u32(cp) >= line.Length()) {
        *trailing = line.Length() != 0;
        return line.Length();
    }
    *trailing = trail;
    return u32(cp);
}

// ---------------------------------------------------------------------------
// Caret, selection and buffer edits
// ---------------------------------------------------------------------------

void CEdit::SetCaret(u32 pos) {
    // Moves the caret and scrolls until it is in view. The anchor stays where it was, so a caller
    // that wants no selection has to set m_anchor to m_caret afterwards.
    ASSERTMSG(pos <= StrLen(m_buffer), "pos <= StrLen(m_buffer)");
    m_caret = pos;
    if (pos < m_firstVisible)
        m_firstVisible = pos;
    RefreshMeasuringPainter();
    i32 w = m_size.cx;
    i32 xf = PosToX(m_firstVisible);
    i32 xc = PosToX(m_caret);
    // The trailing edge of the character at the caret is used so that this whole character comes
    // into view; at the end of the text there is none.
    i32 xe = m_caret < Length() ? PosToX(m_caret, true) : xc;
    // The position is not before m_firstVisible any more, but in text of mixed direction a later
    // position can still lie further left.
    if (xc < xf) {
        m_firstVisible = m_caret;
    } else if (xf + (w - 4) < xe) {
        // Finds the first character that lets the caret's character fit at the right. With a width
        // of 104, characters of 8 pixels and xe 248, d is 148; that falls into character 18, which
        // starts at 144 and would be cut, so 19 at 152 becomes the first and 96 of the 100 pixels
        // are used.
        i32 d = xe - (w - 4);
        bool trailing = false;
        u32 p = XToPos(d, &trailing);
        if (PosToX(p) < d && p < Length())
            ++p;
        m_firstVisible = p;
    }
    // The 2 is the left margin of the text. Paint and PosAtMouse use the same value, and all three
    // must change together.
    SetCaretPos({PosToX(m_caret) - PosToX(m_firstVisible) + 2, 2});
    Invalidate();
}

// Sets the positions without scrolling or moving the drawn caret; a caller that needs that follows
// with SetCaret.
void CEdit::SelectAll() {
    m_anchor = 0;
    m_caret = Length();
}

void CEdit::KeepText() {
    m_kept.SetCount(0);
    // The terminator is copied too, so even an empty text leaves a count of 1 and differs from
    // nothing kept.
    m_kept.Append(m_buffer, Length() + 1);
}

void CEdit::RestoreKeptText() {
    // With the text unchanged nothing is written and no notification goes out.
    if (!m_kept.Count() || !StrCmp(m_kept.Ptr(), m_buffer))
        return;
    u32 n = m_kept.Count() - 1;
    if (n >= m_capacity)
        n = m_capacity - 1;
    for (u32 i = 0; i < n; ++i)
        m_buffer[i] = m_kept[i];
    m_buffer[n] = 0;
    // The layout must be marked stale before SetCaret, which measures the new text.
    MarkStale();
    SetCaret(n);
    m_anchor = m_caret;
    NotifyDeferred(1);
    Invalidate();
}

void CEdit::RemoveAt(u32 index) {
    u32 len = Length();
    if (index >= len)
        return;
    // The last step moves the terminator down. Caret and anchor are not adjusted; callers place
    // them.
    for (u32 i = index; i < len; ++i)
        m_buffer[i] = m_buffer[i + 1];
    MarkStale();
}

bool CEdit::InsertAt(u32 index, const wchar* text, u32 count) {
    u32 len = Length();
    ASSERTMSG(index <= len, "index <= count");
    if (!count)
        return true;
    // All or nothing, with one place reserved for the terminator: with capacity 8 and 5
    // characters, 2 more fit and 3 are refused.
    if (len + count >= m_capacity)
        return false;
    // Runs from the terminator down so that no character is overwritten before it has moved.
    // Inserting 2 at index 1 of "abc" moves index 3 to 5, 2 to 4 and 1 to 3.
    for (u32 i = len + 1; i-- > index;)
        m_buffer[i + count] = m_buffer[i];
    for (u32 i = 0; i < count; ++i)
        m_buffer[index + i] = text[i];
    MarkStale();
    return true;
}

void CEdit::DeleteSelection() {
    u32 lo = m_caret < m_anchor ? m_caret : m_anchor;
    u32 hi = m_caret < m_anchor ? m_anchor : m_caret;
    // The caret goes to the lower end before the text shrinks, so it never points past the end.
    // Without a selection this removes nothing, and typing and pasting call it unconditionally.
    SetCaret(lo);
    m_anchor = m_caret;
    // The rest closes up after each removal, so the index stays the same: a selection from 2 to 5
    // removes index 2 three times.
    for (u32 i = lo; i < hi; ++i)
        RemoveAt(lo);
}

// ---------------------------------------------------------------------------
// Notifications and focus
// ---------------------------------------------------------------------------

void CEdit::NotifyDeferred(int final) {
    // The pending bit means that a non-final notification has gone out with no final one after it.
    // OnFocus and Enter read it to decide whether a final one is due.
    CControl::NotifyDeferred(final);
    if (final)
        m_flags &= ~STATE_CHANGE_PENDING;
    else
        m_flags |= STATE_CHANGE_PENDING;
}

void CEdit::OnFocus(int gained) {
    if (gained) {
        m_focused = 1;
        Invalidate();
        CreateCaret({1, m_size.cy - 4});
        SetCaretPos({2, 2});
        // After a click the text stays unselected, because the mouse handler then sets caret and
        // anchor itself.
        if (!(m_flags & STATE_FOCUS_BY_CLICK))
            SelectAll();
        KeepText();
    } else {
        if (m_focused)
            DestroyCaret();
        m_focused = 0;
        m_anchor = m_caret;
        m_kept.SetCount(0);
        Invalidate();
        // Escape with a restored text has already sent its final notification, which cleared the
        // bit, so none is repeated here.
        if (m_flags & STATE_CHANGE_PENDING)
            NotifyDeferred(1);
    }
}

// ---------------------------------------------------------------------------
// Keys and characters
// ---------------------------------------------------------------------------

int CEdit::OnKeyDown(int key, int modifiers) {
    switch (key) {
    // The restore has to come before the focus change, since OnFocus empties the kept text when
    // the focus goes.
    case PN_KEY_ESCAPE:
        // The edit is given up: the text it had comes back, then the focus goes.
        if (!ReadOnly())
            RestoreKeptText();
        if (GetFocus() == this)
            SetFocus(nullptr);
        return 0;
    case PN_KEY_TAB:
        return 0;
    case PN_KEY_DELETE:
        if (ReadOnly())
            return 0;
        if (HasSelection()) {
            DeleteSelection();
        } else {
            // At the end of the text there is nothing to delete, so no change is notified.
            if (m_caret >= Length())
                return 1;
            RemoveAt(m_caret);
        }
        Invalidate();
        NotifyDeferred(0);
        return 1;
    case PN_KEY_END:
    case PN_KEY_HOME:
    case PN_KEY_LEFT:
    case PN_KEY_RIGHT: {
        u32 len = Length();
        u32 pos = key == PN_KEY_END    ? len
                  : key == PN_KEY_HOME ? 0
                  : key == PN_KEY_LEFT ? (m_caret ? m_caret - 1 : 0)
                                       : (m_caret < len ? m_caret + 1 : len);
        SetCaret(pos);
        // With Shift the anchor stays, and the selection stretches from it to the new caret;
        // otherwise the selection collapses.
        if (!(modifiers & PN_KEYMOD_SHIFT))
            m_anchor = m_caret;
        Invalidate();
        return 1;
    }
    default:
        return !ReadOnly() && !(modifiers & PN_KEYMOD_CTRL);
    }
}

int CEdit::OnChar(int code, int modifiers) {
    bool token = (m_flags & PANEL_EDIT_TOKEN) != 0;
    switch (code) {
    case PN_KEY_BACKSPACE:
        if (ReadOnly())
            return 0;
        if (HasSelection()) {
            DeleteSelection();
        } else {
            if (!m_caret)
                return 1;
            // The caret steps back first, and then the character now at the caret is removed.
            SetCaret(m_caret - 1);
            m_anchor = m_caret;
            RemoveAt(m_caret);
        }
        NotifyDeferred(0);
        Invalidate();
        return 1;
    case PN_KEY_RETURN:
        // Enter sends a final notification only if a change is pending. KeepText then makes the
        // present text the one Escape returns to.
        if (m_flags & STATE_CHANGE_PENDING)
            NotifyDeferred(1);
        SelectAll();
        KeepText();
        Invalidate();
        return 0;
    case 1:
        // Ctrl+A: the whole text, as on any desktop.
        if (!(modifiers & PN_KEYMOD_CTRL))
            break;
        SelectAll();
        // SelectAll has only set the numbers; this scrolls to the end and moves the drawn caret.
        SetCaret(m_caret);
        Invalidate();
        return 1;
    case PN_CHAR_COPY:
    case PN_CHAR_CUT: {
        u32 lo = m_caret < m_anchor ? m_caret : m_anchor;
        u32 hi = m_caret < m_anchor ? m_anchor : m_caret;
        TArray<wchar> text;
        text.Append(m_buffer + lo, hi - lo);
        text.Add(0);
        ClipboardCopyText(text.Ptr());
        if (code == PN_CHAR_COPY)
            return 1;
        // A read-only field still copies on a cut, but keeps its text.
        if (ReadOnly())
            return 0;
        DeleteSelection();
        NotifyDeferred(0);
        Invalidate();
        return 1;
    }
    case PN_CHAR_PASTE: {
        if (ReadOnly())
            return 0;
        DeleteSelection();
        TArray<wchar> text;
        ClipboardPasteText(m_capacity, &text);
        // The count leaves out the terminator, so the array must hold at least that one element.
        u32 count = text.Count() - 1;
        // Token mode filters character by character and stops when the buffer is full, so part of
        // a text can get in: from "Ab-c" it inserts "bc". Otherwise the text goes in whole or not
        // at all.
        if (token) {
            u32 caret = m_caret;
            for (u32 i = 0; i < count; ++i) {
                wchar ch = text[i];
                if (ch < u'a' || ch > u'z')
                    continue;
                if (Length() + 1 >= m_capacity)
                    break;
                InsertAt(caret, &ch, 1);
                ++caret;
            }
            u32 len = Length();
            SetCaret(caret < len ? caret : len);
        } else {
            InsertAt(m_caret, text.Ptr(), count);
            SetCaret(m_caret);
        }
        m_anchor = m_caret;
        // A paste counts as a finished change and is notified as final, unlike typing and cutting.
        NotifyDeferred(1);
        Invalidate();
        return 1;
    }
    default:
        break;
    }
    if (ReadOnly() || (modifiers & PN_KEYMOD_CTRL))
        return 0;
    if (token && (code < 'a' || code > 'z'))
        return 0;
    // The buffer takes one UTF-16 unit per character event; a larger code is refused, as the cast
    // below would cut it.
    if (code < 0 || code > 0xFFFF)
        return 0;
    // Removing the selection first makes room, so a selected character can be replaced even in a
    // full buffer.
    DeleteSelection();
    wchar ch = wchar(code);
    if (InsertAt(m_caret, &ch, 1)) {
        SetCaret(m_caret + 1);
        m_anchor = m_caret;
    }
    NotifyDeferred(0);
    Invalidate();
    return 1;
}

// ---------------------------------------------------------------------------
// Mouse
// ---------------------------------------------------------------------------

u32 CEdit::PosAtMouse(i32 x) {
    // Adding the scrolled-off part and taking away the margin turns the mouse x into one on the
    // whole line: with the first visible character at 40, x 12 becomes 50. A hit on the trailing
    // half gives the next position.
    RefreshMeasuringPainter();
    bool trailing = false;
    u32 p = XToPos(x + PosToX(m_firstVisible) - 2, &trailing);
    if (trailing && p < Length())
        ++p;
    return p;
}

void CEdit::TakeFocusByClick() {
    if (GetFocus() == this)
        return;
    // The bit is set just around SetFocus, so it works only if OnFocus runs before that call
    // returns.
    m_flags |= STATE_FOCUS_BY_CLICK;   // the text is not selected
    SetFocus(this);
    m_flags &= ~STATE_FOCUS_BY_CLICK;
}

void CEdit::OnMouseDown(int, int, PnPoint point) {
    // The focus comes first, because OnFocus puts the drawn caret at the left margin and SetCaret
    // then moves it to the click.
    TakeFocusByClick();
    m_selecting = 1;
    SetCapture(1);
    SetCaret(PosAtMouse(point.x));
    m_anchor = m_caret;
}

void CEdit::OnMouseMove(int, PnPoint point) {
    if (!m_selecting)
        return;
    // Only the caret follows the mouse; the anchor stays at the press, and so the selection grows
    // between them.
    SetCaret(PosAtMouse(point.x));
}

void CEdit::OnMouseUp(int, int, PnPoint) {
    if (!m_selecting)
        return;
    m_selecting = 0;
    SetCapture(0);
}

void CEdit::OnDoubleClick(int, int, PnPoint) {
    TakeFocusByClick();
    SelectAll();
    Invalidate();
}

// ---------------------------------------------------------------------------
// Painting and refresh
// ---------------------------------------------------------------------------

void CEdit::Paint(IPainter* painter) {
    // The font is selected before measuring so that positions match the text as it is drawn.
    SelectFont(painter);
    UsePainter(painter);
    if (m_flags & STATE_NOT_PAINTED) {
        m_flags &= ~STATE_NOT_PAINTED;
        // Scrolling to the end waits for the first paint, as it needs the control's size and font.
        // SetCaret switches to a measuring painter, so this one is taken again afterwards.
        if (m_flags & PANEL_EDIT_SCROLL_END) {
            SetCaret(Length());
            m_anchor = m_caret;
            UsePainter(painter);
        }
    }
    i32 w = m_size.cx, h = m_size.cy;
    PnColor face = PanelGetColor(0);
    painter->DrawBevel({0, 0, w, h}, face, 0, 0);
    painter->FillRect({1, 1, w - 1, h - 1}, m_focused ? PnColorScale(face, 5, 4) : face);
    painter->PushClip();
    painter->ClipRect({1, 1, w - 1, h - 1});
    i32 xf = PosToX(m_firstVisible);
    // The text is drawn from its very start, shifted left by the scrolled part, and the clip hides
    // what sticks out. A text 12 high in a control 20 high starts at 4.
    painter->DrawText(m_buffer, {2 - xf, (h - painter->GetTextHeight(m_buffer)) / 2}, PanelGetColor(2));
    if (HasSelection()) {
        // The anchor can lie on either side of the caret, so the two x values are ordered first.
        i32 xc = PosToX(m_caret), xa = PosToX(m_anchor);
        painter->XorRect({(xc < xa ? xc : xa) - xf + 2, 2, (xc < xa ? xa : xc) - xf + 2, h - 2});
    }
    painter->PopClip();
}

void CEdit::Refresh() {
    // The caller may have rewritten the buffer directly, so the shaped line is dropped even if the
    // length is the same.
    MarkStale();
    delete m_analysis;
    m_analysis = nullptr;
    u32 len = Length();
    // A caret at 8 in a text now 3 long goes to 3 with PANEL_EDIT_SCROLL_END and to 0 without; a
    // caret that still fits stays.
    if (len < m_caret) {
        SetCaret((m_flags & PANEL_EDIT_SCROLL_END) ? len : 0);
        m_anchor = m_caret;
    }
    if (m_anchor > len)
        m_anchor = m_caret;
    Invalidate();
}

}  // namespace IEdit
}  // namespace NPanel

void PanelAddEdit(HPanel panel, const char* id, const char* parentId, u32 capacity, wchar* buffer, int flags) {
    // The check comes before either control is created; the buffer is passed on as it is.
    ASSERTMSG(!(flags & PANEL_EDIT_TOKEN) || !(flags & PANEL_EDIT_MULTILINE),
              "!(flags & PANEL_EDIT_TOKEN) || !(flags & PANEL_EDIT_MULTILINE)");
    NPanel::CControl* control;
    if (flags & PANEL_EDIT_MULTILINE)
        control = new NPanel::IEditBox::CEditBox(capacity, buffer, flags);
    else
        control = new NPanel::IEdit::CEdit(capacity, buffer, flags);
    PanelAddControl(panel, id, parentId, control);
}
