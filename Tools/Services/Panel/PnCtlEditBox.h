// The edit box: a multi-line field over a caller-owned, zero-terminated
// UTF-16 buffer, shown as the window layer's edit child window kept over the
// control's rectangle. Each change the user makes is copied into the buffer
// with an immediate non-final notification; losing the keyboard focus
// finishes the edit with a final one.
#pragma once

#include "Core/Basics/Types.h"
#include "Port/Window/Window.h"
#include "Tools/Services/Panel/PnControl.h"

class CGdiFont;

namespace NPanel {
namespace IEditBox {

class CEditBox : public CControl {
public:
    // capacity: characters of the buffer including its terminator (at least 1).
    CEditBox(u32 capacity, wchar* buffer, int flags);
    ~CEditBox() override;

    void OnFocus(int gained) override;
    void OnResize(PnSize size) override;
    void Paint(IPainter* painter) override;
    void Refresh() override;

    // The child window reported a change by the user: the buffer takes its
    // text (asserts "m_window").
    void OnChange();

    PortWnd GetChildWindow() const { return m_window; }
    int IsFocused() const { return (m_flags & STATE_FOCUSED) != 0; }
    int IsChangePending() const { return (m_flags & STATE_CHANGE_PENDING) != 0; }

private:
    enum : int { STATE_FOCUSED = 0x100, STATE_CHANGE_PENDING = 0x200 };
    static PortLParam SubclassProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam);
    void CreateChild();

    u32 m_capacity;
    int m_flags;
    CGdiFont* m_font = nullptr;
    PortWndProc m_oldProc = nullptr;
    PnPoint m_windowPos = {0, 0};
    wchar* m_buffer;
    PortWnd m_window = nullptr;
};

}  // namespace IEditBox

// The panel window's entry for WM_COMMAND from a child window: an EN_UPDATE
// from an edit box's field reaches the control named by the field's "this"
// property. Other codes and windows are ignored.
void PnChildWindowCommand(PortWnd child, u32 code);

}  // namespace NPanel
