// The edit control: a single-line field drawn by the panel itself over a
// caller-owned, zero-terminated UTF-16 buffer that it edits in place. It has
// its own caret, selection, horizontal scrolling, clipboard commands and a
// token mode that admits only the letters 'a' to 'z'. Caret positions and hit
// tests come from the shaped line of the current text in the control's font.
//
// Every edit sends a non-final change notification (deferred); the final one
// follows when the control loses the keyboard focus or Enter is pressed.
// As on desktop toolkits, Ctrl+A selects the whole text, and Escape gives
// back the text the field had when it took the focus (or at the last Enter)
// before it lets the focus go.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnControl.h"

class CGdiFont;
class CGdiTextLine;

// Edit flags of PanelAddEdit.
constexpr int PANEL_EDIT_MULTILINE = 1;   // an edit box instead of an edit control
constexpr int PANEL_EDIT_READ_ONLY = 2;   // no typing, deleting, cutting or pasting
constexpr int PANEL_EDIT_SCROLL_END = 4;  // the caret starts at the end of the text
constexpr int PANEL_EDIT_TOKEN = 8;       // only 'a' to 'z' can be typed or pasted

namespace NPanel {
namespace IEdit {

class CEdit : public CControl {
public:
    // capacity: characters of the buffer including its terminator (at least 1).
    CEdit(u32 capacity, wchar* buffer, int flags);
    ~CEdit() override;

    int AcceptsFocus() override { return 1; }
    void NotifyDeferred(int final) override;
    void OnFocus(int gained) override;
    int OnChar(int code, int modifiers) override;
    int OnKeyDown(int key, int modifiers) override;
    void OnDoubleClick(int button, int modifiers, PnPoint point) override;
    void OnMouseDown(int button, int modifiers, PnPoint point) override;
    void OnMouseMove(int modifiers, PnPoint point) override;
    void OnMouseUp(int button, int modifiers, PnPoint point) override;
    void Paint(IPainter* painter) override;
    void Refresh() override;

    // State, for the panel and for tests.
    u32 GetCaret() const { return m_caret; }
    u32 GetAnchor() const { return m_anchor; }
    u32 GetFirstVisible() const { return m_firstVisible; }
    int IsFocused() const { return m_focused; }
    int IsChangePending() const { return (m_flags & STATE_CHANGE_PENDING) != 0; }
    // The x of a character position on the unscrolled line (leading edge, or
    // the trailing edge with trailing set), 0 without a usable layout.
    i32 PosToX(u32 pos, bool trailing = false);
    // The character position at an x of the unscrolled line and whether x is
    // in its trailing half (left of the text: 0, beyond it: the length).
    u32 XToPos(i32 x, bool* trailing);

private:
    enum : int {
        STATE_NOT_PAINTED = 0x100,
        STATE_CHANGE_PENDING = 0x200,
        STATE_FOCUS_BY_CLICK = 0x400,
    };

    u32 Length() const;
    bool ReadOnly() const { return (m_flags & PANEL_EDIT_READ_ONLY) != 0; }
    bool HasSelection() const { return m_anchor != m_caret; }
    // Takes the painter's current font as the measuring font (the layout goes
    // stale when it differs).
    void UsePainter(IPainter* painter);
    void RefreshMeasuringPainter();
    bool EnsureLayout();
    void MarkStale();
    void SetCaret(u32 pos);
    void SelectAll();
    void DeleteSelection();
    void RemoveAt(u32 index);
    bool InsertAt(u32 index, const wchar* text, u32 count);
    u32 PosAtMouse(i32 x);
    void TakeFocusByClick();
    // The text to go back to on Escape: kept when the focus comes and at
    // Enter; Escape puts it back when the text differs (a final change).
    void KeepText();
    void RestoreKeptText();

    // The string layout.
    int m_layoutStale = 1;
    CGdiTextLine* m_analysis = nullptr;
    wchar* m_buffer;
    IPainter* m_painter = nullptr;
    const CGdiFont* m_font = nullptr;
    u32 m_capacity;

    u32 m_caret = 0;
    int m_selecting = 0;
    int m_flags;
    int m_focused = 0;
    u32 m_firstVisible = 0;
    u32 m_anchor = 0;
    TArray<wchar> m_kept;  // zero-terminated; empty: nothing kept
};

}  // namespace IEdit
}  // namespace NPanel

// Adds an edit control (without PANEL_EDIT_MULTILINE) or an edit box (with
// it) over the caller's buffer of `capacity` characters, which must outlive
// the control. Asserts "!(flags & PANEL_EDIT_TOKEN) || !(flags &
// PANEL_EDIT_MULTILINE)" and a nonzero capacity.
void PanelAddEdit(HPanel panel, const char* id, const char* parentId, u32 capacity, wchar* buffer, int flags);
