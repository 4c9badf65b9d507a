// The edit child: text, caret and selection, wrapped rows, keys, mouse,
// painting and the parent's notifications.
#include "Port/Window/Tools/Edit.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Core/Collections/Array.h"
#include "Port/Window/Clipboard.h"
#include "Port/Window/Tools/ToolPaint.h"

namespace {

// Counted in text units. It bounds the user's edits only: Insert checks it when byUser is set, and
// WM_SETTEXT and EM_REPLACESEL go past it. EM_LIMITTEXT with 0 brings this value back.
constexpr u32 DEFAULT_LIMIT = 30000;
// Pixels kept free on each side of the text. A client 100 wide therefore wraps its rows at 96.
constexpr i32 INSET = 2;

// A half-open range. Where a line was wrapped, a row's end equals the next row's start; after a
// real break the next start is larger. RowOf tells the two cases apart by this.
struct Row {
    u32 start, end;  // text units shown on the row (the line break excluded)
};

// Holds one field's text as UTF-16 units, with the selection lying between caret and anchor. A
// user's edit runs OnChar or OnKey, Insert, DeleteSelection, Changed, SetCaret, which lays out the
// rows, scrolls and paints before the parent is told. Two caches hang on the text: m_prefix is
// rebuilt when m_measured is false, so whatever changes text or font must clear that flag, and
// m_rows is only as fresh as the last Layout, so call that before indexing rows.
class CEdit {
public:
    // The style is read once, here. After that only the read-only state can change, through
    // EM_SETREADONLY.
    explicit CEdit(PortWnd window) : m_window(window), m_ownFont(ToolFontCreate(12)) {
        m_style = PortWindowGetStyle(window);
        m_readOnly = (m_style & ES_READONLY) != 0;
    }

    PortLParam Proc(u32 message, PortWParam wParam, PortLParam lParam) {
        switch (message) {
            // Null counts as empty text. The parent gets no EN_UPDATE or EN_CHANGE for a text set
            // this way.
            case WM_SETTEXT: {
                const wchar* text = reinterpret_cast<const wchar*>(static_cast<intptr_t>(lParam));
                m_text = text ? text : u"";
                m_measured = false;
                m_caret = m_anchor = 0;
                m_firstRow = 0;
                Changed(false);
                return 1;
            }
            case WM_GETTEXT: {
                wchar* dest = reinterpret_cast<wchar*>(static_cast<intptr_t>(lParam));
                // The capacity in wParam includes the terminator, so 0 must leave here before 1 is
                // subtracted from it. With a capacity of 5, "abcdefg" is copied as "abcd" and a
                // zero, and the answer is 4.
                if (!dest || !wParam)
                    return 0;
                const size_t n = std::min<size_t>(m_text.size(), size_t(wParam) - 1);
                std::copy(m_text.begin(), m_text.begin() + long(n), dest);
                dest[n] = 0;
                return PortLParam(n);
            }
            case WM_GETTEXTLENGTH: return PortLParam(m_text.size());
            case WM_SETFONT:
                m_font = reinterpret_cast<CGdiFont*>(static_cast<uintptr_t>(wParam));
                m_measured = false;
                Changed(false);
                return 0;
            case WM_GETFONT: return PortLParam(reinterpret_cast<intptr_t>(m_font));
            // Text already longer than the new limit is not cut.
            case EM_LIMITTEXT: m_limit = wParam ? u32(std::min<u64>(wParam, 0x7FFFFFFE)) : DEFAULT_LIMIT; return 0;
            case EM_SETREADONLY: m_readOnly = wParam != 0; return 1;
            // A negative end means the end of the text, so 0 and -1 select everything. The end
            // becomes the caret and may lie before the start, since readers of the selection take
            // the smaller and larger of the two.
            case EM_SETSEL: {
                const u32 size = u32(m_text.size());
                const u32 start = std::min<u32>(u32(wParam), size);
                const u32 end = i64(lParam) < 0 ? size : std::min<u32>(u32(lParam), size);
                m_anchor = Settle(start);
                SetCaret(Settle(end), false);
                return 0;
            }
            // The pointers receive full positions, but the packed answer has 16 bits for each and
            // stops at 0xFFFF. A selection of 3 to 7 answers 0x00070003.
            case EM_GETSEL: {
                const u32 a = std::min(m_caret, m_anchor), b = std::max(m_caret, m_anchor);
                if (u32* p = reinterpret_cast<u32*>(static_cast<uintptr_t>(wParam)))
                    *p = a;
                if (u32* p = reinterpret_cast<u32*>(static_cast<intptr_t>(lParam)))
                    *p = b;
                return PortLParam((std::min<u32>(b, 0xFFFF) << 16) | std::min<u32>(a, 0xFFFF));
            }
            // Neither the limit nor the read-only state is checked here, but the parent still
            // hears EN_UPDATE and EN_CHANGE, because Insert ends in Changed(true).
            case EM_REPLACESEL: {
                const wchar* text = reinterpret_cast<const wchar*>(static_cast<intptr_t>(lParam));
                Insert(text ? text : u"", false);
                return 0;
            }
            // Counts rows as wrapped, not the text's lines. Empty text has one row.
            case EM_GETLINECOUNT: Layout(); return PortLParam(m_rows.size());
            case EM_GETFIRSTVISIBLELINE: return PortLParam(m_firstRow);
            // A new size needs no work of its own: Paint lays the rows out again at the current
            // client width.
            case WM_SIZE:
            case WM_PAINT: Paint(); return 0;
            case WM_SETFOCUS:
                m_focused = true;
                // The field draws its caret itself: the layer's caret stays
                // hidden and only tells where it is.
                PortCaretCreate(m_window, 1, LineHeight());
                Paint();
                Notify(EN_SETFOCUS);
                return 0;
            case WM_KILLFOCUS:
                m_focused = false;
                PortCaretDestroy();
                Paint();
                Notify(EN_KILLFOCUS);
                return 0;
            case WM_CHAR: OnChar(char16_t(wParam)); return 0;
            case WM_KEYDOWN: OnKey(u32(wParam)); return 0;
            case WM_LBUTTONDOWN:
                if (PortWindowGetFocus() != m_window)
                    PortWindowSetFocus(m_window);
                m_selecting = true;
                // The capture keeps mouse moves coming while the button is down, even outside the
                // field, so a drag can go past its edges. WM_LBUTTONUP gives it back.
                PortWindowSetCapture(m_window);
                m_anchor = Hit(PortLParamX(lParam), PortLParamY(lParam));
                SetCaret(m_anchor, (wParam & MK_SHIFT) == 0);
                return 0;
            case WM_MOUSEMOVE:
                if (m_selecting)
                    SetCaret(Hit(PortLParamX(lParam), PortLParamY(lParam)), false);
                return 0;
            case WM_LBUTTONUP:
                if (m_selecting) {
                    m_selecting = false;
                    PortWindowReleaseCapture();
                }
                return 0;
            case WM_LBUTTONDBLCLK: SelectWord(Hit(PortLParamX(lParam), PortLParamY(lParam))); return 0;
            // The high word is signed: one WHEEL_DELTA up moves three rows towards the start, and
            // a smaller turn is dropped by the division. The clamp lets the last row become the
            // top one but nothing beyond it. The caret stays where it is and may scroll out of
            // view.
            case WM_MOUSEWHEEL: {
                const i32 steps = i32(i16(PortHiWord(wParam))) / WHEEL_DELTA;
                Layout();
                m_firstRow = u32(std::clamp<i64>(i64(m_firstRow) - steps * 3, 0, std::max<i64>(0, i64(m_rows.size()) - 1)));
                Paint();
                return 0;
            }
            default: return PortWindowDefProc(m_window, message, wParam, lParam);
        }
    }

private:
    bool Multi() const { return (m_style & ES_MULTILINE) != 0; }
    CGdiFont* Font() const { return m_font ? m_font : m_ownFont.get(); }
    i32 LineHeight() const { return ToolLineHeight(Font()); }
    // The width of text units start .. end on one row: advances add up (no
    // kerning), so prefix sums of the units' advances answer at once.
    i32 Width(u32 start, u32 end) {
        Measure();
        return m_prefix[end] - m_prefix[start];
    }
    // Fills the prefix sums only when text or font has changed since the last time, so the many
    // Width calls of a layout cost one pass over the text.
    void Measure() {
        if (m_measured)
            return;
        // One entry more than there are units, so the position after the last unit can be asked
        // for too. Advances of 5, 7 and 6 give 0, 5, 12, 18, and Width(1, 3) is 18 - 5 = 13.
        m_prefix.assign(m_text.size() + 1, 0);
        for (size_t i = 0; i < m_text.size(); ++i) {
            // Both halves of a surrogate pair are measured together, as neither is a character by
            // itself.
            const bool pair = m_text[i] >= 0xD800 && m_text[i] < 0xDC00 && i + 1 < m_text.size() &&
                              m_text[i + 1] >= 0xDC00 && m_text[i + 1] < 0xE000;
            const i32 w = ToolTextWidth(Font(), m_text.substr(i, pair ? 2 : 1));
            m_prefix[i + 1] = m_prefix[i] + w;
            if (pair) {
                m_prefix[i + 2] = m_prefix[i + 1];  // the pair's width goes to its first unit
                ++i;
            }
        }
        m_measured = true;
    }

    // Whether a position falls inside a unit pair: a "\r\n" break or a
    // surrogate pair.
    bool Inside(u32 pos) const {
        // At either end of the text there is no unit on one side, so there is no pair to split,
        // and the reads below stay in range.
        if (pos == 0 || pos >= m_text.size())
            return false;
        const char16_t a = m_text[pos - 1], b = m_text[pos];
        return (a == u'\r' && b == u'\n') || (a >= 0xD800 && a < 0xDC00 && b >= 0xDC00 && b < 0xE000);
    }
    // A position never falls inside a pair: it moves to the pair's start.
    u32 Settle(u32 pos) const { return Inside(pos) ? pos - 1 : pos; }

    // Rows: the text's lines, wrapped at spaces (or anywhere in a word that
    // is wider than the field) unless the field scrolls sideways.
    void Layout() {
        // "ab\r\ncd" gives the rows 0..2 and 4..6. Text that ends in a break gets a last empty
        // row, and since the loop pushes a row before it can stop, m_rows is never empty
        // afterwards.
        m_rows.clear();
        PortRect rc = {};
        PortWindowGetClientRect(m_window, &rc);
        const i32 width = std::max(1, rc.right - 2 * INSET);
        const bool wrap = Multi() && !(m_style & ES_AUTOHSCROLL);
        u32 i = 0;
        const u32 n = u32(m_text.size());
        for (;;) {
            // A single-line field starts at the end of the text, so breaks inside it are not
            // looked for and all of it is one row.
            u32 lineEnd = Multi() ? i : n;
            while (lineEnd < n && m_text[lineEnd] != u'\n')
                ++lineEnd;
            // A "\r" before the break is part of it.
            const u32 shownEnd = lineEnd < n && lineEnd > i && m_text[lineEnd - 1] == u'\r' ? lineEnd - 1 : lineEnd;
            u32 start = i;
            while (wrap && Width(start, shownEnd) > width) {
                // The longest prefix that fits, cut after its last space.
                u32 fit = start + 1;
                // The prefix starts at one unit even if that is too wide, so each pass moves on
                // and the loop ends in a very narrow field as well.
                while (fit < shownEnd && Width(start, fit + 1) <= width)
                    ++fit;
                // If "one tw" is what fits of "one two", cut steps back from 6 to 4, just after
                // the space. The row is "one " and the next begins at "two".
                u32 cut = fit;
                while (cut > start + 1 && m_text[cut - 1] != u' ')
                    --cut;
                // No space was found in the prefix, so the word is split where the width ran out.
                if (cut == start + 1 && m_text[start] != u' ')
                    cut = fit;
                m_rows.push_back({start, cut});
                start = cut;
            }
            m_rows.push_back({start, shownEnd});
            if (lineEnd >= n)
                break;
            i = lineEnd + 1;
        }
    }

    // A position on a wrap seam belongs to the later row: with rows 0..4 and 4..7, position 4 is
    // in row 1. Before a real break it stays: with rows 0..2 and 4..6, position 2 is in row 0.
    u32 RowOf(u32 pos) const {
        for (u32 r = 0; r < m_rows.size(); ++r)
            if (pos < m_rows[r].end || (pos == m_rows[r].end && (r + 1 == m_rows.size() || m_rows[r + 1].start > pos)))
                return r;
        return u32(m_rows.size() - 1);
    }

    // Counts rows that fit completely, but at least one, so that scrolling to the caret works in a
    // very low field. A client 50 high with lines of 15 has 46 / 15 = 3.
    u32 VisibleRows() const {
        PortRect rc = {};
        PortWindowGetClientRect(m_window, &rc);
        return u32(std::max(1, (rc.bottom - 2 * INSET) / std::max(1, LineHeight())));
    }

    // The position nearest a client point.
    u32 Hit(i32 x, i32 y) {
        // During a drag the point may be above or below the client area, so the row is clamped to
        // the existing ones.
        Layout();
        const i64 row = std::clamp<i64>(i64(m_firstRow) + (y - INSET) / std::max(1, LineHeight()), 0,
                                        i64(m_rows.size()) - 1);
        return ColumnAt(u32(row), x - INSET + m_scrollX);
    }

    // Finds the unit boundary nearest to x, measured from the row's start; a tie goes left. With
    // boundaries at 0, 10 and 20, x = 14 or 15 gives the one at 10 and x = 16 the one at 20. Past
    // the text it is the row's end.
    u32 ColumnAt(u32 row, i32 x) {
        const Row& r = m_rows[row];
        u32 best = r.start;
        for (u32 p = r.start; p <= r.end; ++p) {
            const i32 w = Width(r.start, p);
            if (w > x) {
                const i32 prev = Width(r.start, best);
                return (x - prev <= w - x) ? best : p;
            }
            best = p;
        }
        return r.end;
    }

    // Caret changes end here, directly or through Changed: the position is clamped and settled,
    // the rows are laid out, the view follows and the field is painted. Without moveAnchor the
    // anchor stays and the selection stretches to the new position.
    void SetCaret(u32 pos, bool moveAnchor) {
        m_caret = Settle(std::min<u32>(pos, u32(m_text.size())));
        if (moveAnchor)
            m_anchor = m_caret;
        Layout();
        // Keep the caret in view.
        const u32 row = RowOf(m_caret);
        // Scrolls no further than needed. With three visible rows from row 0, a caret in row 5
        // makes row 3 the first.
        if (row < m_firstRow)
            m_firstRow = row;
        else if (row >= m_firstRow + VisibleRows())
            m_firstRow = row - VisibleRows() + 1;
        // Only rows that are not wrapped can be wider than the field. The extra 1 in visible
        // leaves room for the caret's own pixel: at a client width of 100 visible is 95, so a
        // caret at 130 scrolls to 35 and is drawn at x = 97, just inside the right inset.
        if (!Multi() || (m_style & ES_AUTOHSCROLL)) {
            PortRect rc = {};
            PortWindowGetClientRect(m_window, &rc);
            const i32 cx = Width(m_rows[row].start, m_caret);
            const i32 visible = std::max(1, rc.right - 2 * INSET - 1);
            if (cx < m_scrollX)
                m_scrollX = cx;
            else if (cx > m_scrollX + visible)
                m_scrollX = cx - visible;
        }
        Paint();
    }

    bool HasSelection() const { return m_caret != m_anchor; }

    // Harmless without a selection, as it then erases nothing and the caret stays. It neither lays
    // out nor paints; Insert does that through Changed.
    void DeleteSelection() {
        const u32 a = std::min(m_caret, m_anchor), b = std::max(m_caret, m_anchor);
        m_text.erase(a, b - a);
        m_measured = false;
        m_caret = m_anchor = a;
    }

    // Replaces the selection by text (the user's edit when byUser, which
    // the limit applies to and which is notified).
    bool Insert(const std::u16string& text, bool byUser) {
        const u32 selected = u32(std::max(m_caret, m_anchor) - std::min(m_caret, m_anchor));
        std::u16string add = text;
        if (!Multi()) {
            // One line: what follows a break is dropped.
            const size_t br = add.find_first_of(u"\r\n");
            if (br != std::u16string::npos)
                add.resize(br);
        }
        // The selected units are about to go, so they don't count. With a limit of 10, a full text
        // and 3 units selected, 3 new ones fit and 4 are refused. A refusal is complete: text and
        // selection stay as they were.
        if (byUser && m_text.size() - selected + add.size() > m_limit) {
            Notify(EN_MAXTEXT);
            return false;
        }
        DeleteSelection();
        m_text.insert(m_caret, add);
        m_measured = false;
        m_caret = m_anchor = m_caret + u32(add.size());
        Changed(true);
        return true;
    }

    // The caret, rows and picture are brought up to date first, so a parent that reads the field
    // on EN_UPDATE or EN_CHANGE finds the new state.
    void Changed(bool notify) {
        SetCaret(m_caret, false);
        if (notify) {
            Notify(EN_UPDATE);
            Notify(EN_CHANGE);
        }
    }

    // The low word of wParam, where a control id would go, is 0, so a parent tells its fields
    // apart by the window in lParam.
    void Notify(u32 code) {
        PortWnd parent = PortWindowGetParent(m_window);
        if (parent)
            PortWindowSend(parent, WM_COMMAND, PortWParam(code) << 16,
                           PortLParam(reinterpret_cast<intptr_t>(m_window)));
    }

    // With nothing selected the clipboard keeps what it has.
    void Copy() {
        const u32 a = std::min(m_caret, m_anchor), b = std::max(m_caret, m_anchor);
        if (a != b)
            PortClipboardSetText(m_text.data() + a, b - a);
    }

    // Deleting is done by selecting the range and inserting empty text, so Ctrl+X and Backspace
    // take the same path and send the same notifications as typing.
    void OnChar(char16_t c) {
        const bool control = (PortKeyGetMessageState(VK_CONTROL) & 0x8000) != 0;
        switch (c) {
            case 1: SelectAll(); return;            // Ctrl+A
            case 3: Copy(); return;                 // Ctrl+C
            case 24:                                // Ctrl+X
                if (!m_readOnly && HasSelection()) {
                    Copy();
                    Insert(u"", true);
                }
                return;
            case 22: {                              // Ctrl+V
                TArray<wchar> text;
                if (!m_readOnly && PortClipboardGetText(&text))
                    Insert(std::u16string(text.Ptr(), text.Count()), true);
                return;
            }
            case 8:                                 // Backspace
                if (m_readOnly)
                    return;
                if (!HasSelection()) {
                    if (m_caret == 0)
                        return;
                    // Settling the anchor takes a pair as a whole: in "a\r\nb" with the caret at
                    // 3, position 2 is inside the break, so the anchor goes to 1 and both units
                    // are removed.
                    m_anchor = Settle(m_caret - 1);
                }
                Insert(u"", true);
                return;
            case u'\r':
                if (!m_readOnly && Multi())
                    Insert(u"\r\n", true);
                return;
            default:
                if (m_readOnly || c < 0x20 || c == 0x7F || control)
                    return;
                Insert(std::u16string(1, c), true);
        }
    }

    void OnKey(u32 vk) {
        const bool shift = (PortKeyGetMessageState(VK_SHIFT) & 0x8000) != 0;
        const bool control = (PortKeyGetMessageState(VK_CONTROL) & 0x8000) != 0;
        Layout();
        const u32 row = RowOf(m_caret);
        switch (vk) {
            // With a selection and no Shift, the arrow only collapses it to its left edge;
            // VK_RIGHT does the same to the right edge.
            case VK_LEFT:
                if (!shift && HasSelection())
                    SetCaret(std::min(m_caret, m_anchor), true);
                else if (m_caret > 0)
                    SetCaret(Settle(m_caret - 1), !shift);
                return;
            case VK_RIGHT: {
                if (!shift && HasSelection()) {
                    SetCaret(std::max(m_caret, m_anchor), true);
                    return;
                }
                u32 next = std::min<u32>(m_caret + 1, u32(m_text.size()));
                // SetCaret would settle a position inside a pair back to its start, and the caret
                // could never get past the pair. Stepping over the second unit avoids that.
                if (Inside(next))
                    ++next;
                SetCaret(next, !shift);
                return;
            }
            case VK_UP:
            case VK_DOWN: {
                if ((vk == VK_UP && row == 0) || (vk == VK_DOWN && row + 1 >= m_rows.size())) {
                    SetCaret(vk == VK_UP ? 0 : u32(m_text.size()), !shift);
                    return;
                }
                // The column is taken from the caret each time and not remembered, so passing
                // through a short row loses the original one.
                const i32 x = Width(m_rows[row].start, m_caret);
                SetCaret(ColumnAt(vk == VK_UP ? row - 1 : row + 1, x), !shift);
                return;
            }
            case VK_HOME: SetCaret(control ? 0 : m_rows[row].start, !shift); return;
            case VK_END: SetCaret(control ? u32(m_text.size()) : m_rows[row].end, !shift); return;
            case VK_DELETE:
                if (m_readOnly)
                    return;
                if (!HasSelection()) {
                    if (m_caret >= m_text.size())
                        return;
                    // Selects the unit after the caret, or both units of a pair, for Insert to
                    // remove.
                    m_anchor = m_caret + 1;
                    if (Inside(m_anchor))
                        ++m_anchor;
                }
                Insert(u"", true);
                return;
            default: return;
        }
    }

    void SelectAll() {
        m_anchor = 0;
        SetCaret(u32(m_text.size()), false);
    }

    // Only spaces and line breaks end a word, so punctuation belongs to it. In "ab cd" position 4
    // selects 3..5. Between two spaces neither loop moves and the selection is empty.
    void SelectWord(u32 pos) {
        auto word = [&](u32 i) { return i < m_text.size() && m_text[i] != u' ' && m_text[i] != u'\r' && m_text[i] != u'\n'; };
        u32 a = pos, b = pos;
        while (a > 0 && word(a - 1))
            --a;
        while (word(b))
            ++b;
        m_anchor = a;
        SetCaret(b, false);
    }

    void Paint() {
        if (!m_canvas.Begin(m_window))
            return;
        Layout();
        CGdiDc& dc = m_canvas.Dc();
        dc.SetTextColor(TOOL_TEXT);
        dc.SetBkColor(TOOL_LIGHT);
        PortWnd parent = PortWindowGetParent(m_window);
        // The parent may choose the colours by setting them on the dc and answering nonzero. On 0
        // the defaults are set again, in case it changed them anyway.
        if (!parent || !PortWindowSend(parent, WM_CTLCOLOREDIT, PortWParam(reinterpret_cast<uintptr_t>(&dc)),
                                       PortLParam(reinterpret_cast<intptr_t>(m_window)))) {
            dc.SetTextColor(TOOL_TEXT);
            dc.SetBkColor(TOOL_LIGHT);
        }
        const GdiColor text = dc.TextColor(), back = dc.BkColor();
        const i32 w = m_canvas.Width(), h = m_canvas.Height(), lh = LineHeight();
        dc.FillRect({0, 0, w, h}, back);
        const u32 selA = std::min(m_caret, m_anchor), selB = std::max(m_caret, m_anchor);
        for (u32 r = m_firstRow; r < m_rows.size(); ++r) {
            const i32 y = INSET + i32(r - m_firstRow) * lh;
            if (y >= h)
                break;
            const Row& row = m_rows[r];
            const i32 x0 = INSET - m_scrollX;
            // The whole row is drawn first, and its selected part is then painted over it.
            ToolText(dc, Font(), x0, y, m_text.substr(row.start, row.end - row.start), text);
            // The selected part in the highlight.
            const u32 a = std::max(selA, row.start), b = std::min(selB, row.end);
            if (a < b) {
                const i32 sx = x0 + Width(row.start, a);
                dc.FillRect({sx, y, sx + Width(a, b), y + lh}, TOOL_HOT);
                ToolText(dc, Font(), sx, y, m_text.substr(a, b - a), TOOL_HOT_TEXT);
            }
        }
        if (m_focused) {
            const u32 row = RowOf(m_caret);
            if (row >= m_firstRow && row < m_firstRow + VisibleRows()) {
                const i32 cx = INSET - m_scrollX + Width(m_rows[row].start, m_caret);
                const i32 cy = INSET + i32(row - m_firstRow) * lh;
                dc.FillRect({cx, cy, cx + 1, cy + lh}, text);
                PortCaretSetPos(cx, cy);
            }
        }
        m_canvas.Present();
    }

    PortWnd m_window;
    u32 m_style = 0;
    std::u16string m_text;
    // The anchor is the fixed end of the selection and the caret the moving one, so either can be
    // the smaller. Equal means nothing is selected.
    u32 m_caret = 0, m_anchor = 0;
    u32 m_limit = DEFAULT_LIMIT;
    bool m_readOnly = false;
    bool m_focused = false;
    bool m_selecting = false;
    u32 m_firstRow = 0;
    i32 m_scrollX = 0;
    std::vector<Row> m_rows;
    std::vector<i32> m_prefix;  // advance sums of the units before each position
    bool m_measured = false;
    // Set by WM_SETFONT and not owned, so the sender must keep the font alive while the field uses
    // it. While it is null, m_ownFont is used.
    CGdiFont* m_font = nullptr;
    std::unique_ptr<CGdiFont> m_ownFont;
    CToolCanvas m_canvas;
};

// Guards the map only, not the fields in it.
std::mutex s_lock;
std::map<PortWnd, std::unique_ptr<CEdit>> s_edits;

// The lock is released before the caller uses the field. Proc sends messages to the parent, which
// may send some back to this field, and a std::mutex still held would then be locked twice by one
// thread. The pointer is good until the window's WM_NCDESTROY.
CEdit* EditOf(PortWnd window) {
    std::lock_guard<std::mutex> guard(s_lock);
    auto it = s_edits.find(window);
    return it == s_edits.end() ? nullptr : it->second.get();
}

PortLParam EditProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    if (message == WM_CREATE) {
        std::lock_guard<std::mutex> guard(s_lock);
        s_edits[window] = std::make_unique<CEdit>(window);
        return 0;
    }
    if (message == WM_NCDESTROY) {
        // Declared outside the locked block so that the field, with its font and canvas, is
        // destroyed after the lock is released.
        std::unique_ptr<CEdit> gone;
        {
            std::lock_guard<std::mutex> guard(s_lock);
            auto it = s_edits.find(window);
            if (it != s_edits.end()) {
                gone = std::move(it->second);
                s_edits.erase(it);
            }
        }
        return 0;
    }
    // Messages before WM_CREATE or after WM_NCDESTROY find no field and get the default handling.
    CEdit* edit = EditOf(window);
    return edit ? edit->Proc(message, wParam, lParam) : PortWindowDefProc(window, message, wParam, lParam);
}

}  // namespace

// CS_DBLCLKS is needed for WM_LBUTTONDBLCLK, which selects a word.
void PortEditRegisterClass() { ToolRegisterClass(u"EDIT", EditProc, CS_DBLCLKS); }
