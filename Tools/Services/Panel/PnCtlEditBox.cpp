// The multi-line edit box over the window layer's edit child.
#include "Tools/Services/Panel/PnCtlEditBox.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Port/Gdi/GdiText.h"
#include "Port/Window/Tools/Edit.h"
#include "Tools/Services/Panel/PnWindow.h"

namespace NPanel {
namespace IEditBox {

namespace {
// Wraps a native multi-line edit window as a panel control and keeps the caller's buffer in step
// with it. Paint creates the child window on first use; a window property leads from the child
// back to its control, for SubclassProc and PnChildWindowCommand alike. An edit runs from
// PnChildWindowCommand through OnChange into the buffer and marks a change pending, and the loss
// of focus turns that mark into one final notification.
const wchar PROP_THIS[] = u"this";
}

// The caller's flags are cut to the low byte so that they cannot collide with the state bits 0x100
// and 0x200 kept in the same field.
CEditBox::CEditBox(u32 capacity, wchar* buffer, int flags)
    : CControl(PN_KIND_OTHER), m_capacity(capacity), m_flags(flags & 0xFF), m_buffer(buffer) {
    ASSERTMSG(buffer, "buffer");
    ASSERTMSG(capacity, "capacity");
}

CEditBox::~CEditBox() {
    if (m_window) {
        PortWnd window = m_window;
        // Cleared before the destroy call, so that WM_NCDESTROY finds no matching handle in
        // SubclassProc and removes just the property.
        m_window = nullptr;
        PortWindowDestroy(window);
    }
    delete m_font;
    m_font = nullptr;
}

PortLParam CEditBox::SubclassProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    CEditBox* self = static_cast<CEditBox*>(PortWindowGetProp(window, PROP_THIS));
    // Stays null until CreateChild has stored the old procedure; such messages go to the default
    // procedure.
    PortWndProc next = self ? self->m_oldProc : nullptr;
    if (self) {
        switch (message) {
        case WM_SETFOCUS:
            PortWindowInvalidateRect(window, nullptr, false);
            self->OnFocus(1);
            break;
        case WM_KILLFOCUS:
            PortWindowInvalidateRect(window, nullptr, false);
            self->OnFocus(0);
            break;
        case WM_KEYDOWN:
            // Moving the focus to the parent brings WM_KILLFOCUS here, which finishes a pending
            // edit. The key itself still goes on to the old procedure.
            if (wParam == VK_ESCAPE && self->IsFocused())
                PortWindowSetFocus(PortWindowGetParent(window));
            break;
        case WM_NCDESTROY:
            PortWindowRemoveProp(window, PROP_THIS);
            // Covers a child destroyed from outside: the destructor will not destroy it again, and
            // the next Paint creates a new one.
            if (self->m_window == window)
                self->m_window = nullptr;
            break;
        default:
            break;
        }
    }
    if (!next)
        return PortWindowDefProc(window, message, wParam, lParam);
    return next(window, message, wParam, lParam);
}

void CEditBox::CreateChild() {
    CControl* root = GetRoot();
    PortWnd parent = root->GetKind() == PN_KIND_WINDOW ? static_cast<CWindow*>(root)->WindowGet() : nullptr;
    ASSERTMSG(parent, "parent");
    PortEditRegisterClass();
    m_windowPos = GetWindowOffset();
    m_window = PortWindowCreate(u"EDIT", nullptr, WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_AUTOVSCROLL, 0,
                                m_windowPos.x, m_windowPos.y, m_size.cx, m_size.cy, parent);
    if (!m_window) {
        LogPrintf(LOG_ERROR, "Panel: the edit box's field cannot be created");
        return;
    }
    m_font = CGdiFont::Create(u"Verdana", -10, GDI_FW_NORMAL, false, GDI_DEFAULT_QUALITY);
    PortWindowSend(m_window, WM_SETFONT, PortWParam(reinterpret_cast<uintptr_t>(m_font)), 0);
    // Set before the procedure is swapped, so SubclassProc can find the control from its first
    // message.
    PortWindowSetProp(m_window, PROP_THIS, this);
    m_oldProc = PortWindowSetProc(m_window, SubclassProc);
    // The limit excludes the terminator: capacity 256 allows 255 characters. Capacity 1 would give
    // 0, which EM_LIMITTEXT takes as the default maximum, so 1 is sent instead.
    PortWindowSend(m_window, EM_LIMITTEXT, m_capacity - 1 ? m_capacity - 1 : 1, 0);
    if (m_flags & 2)   // read-only
        PortWindowSend(m_window, EM_SETREADONLY, 1, 0);
}

void CEditBox::Paint(IPainter*) {
    if (!m_window) {
        CreateChild();
        Refresh();
        return;
    }
    PnPoint at = GetWindowOffset();
    // The child is placed in its parent's coordinates, so a changed offset has to be passed on to
    // it.
    if (!(at == m_windowPos)) {
        OnResize(m_size);
        m_windowPos = at;
    }
}

void CEditBox::Refresh() {
    if (m_window)
        PortWindowSend(m_window, WM_SETTEXT, 0, PortLParam(reinterpret_cast<intptr_t>(m_buffer)));
}

void CEditBox::OnResize(PnSize size) {
    if (!m_window)
        return;
    PnPoint at = GetWindowOffset();
    PortWindowMove(m_window, at.x, at.y, size.cx, size.cy);
    PortWindowInvalidateRect(m_window, nullptr, false);
}

void CEditBox::OnChange() {
    ASSERTMSG(m_window, "m_window");
    PortWindowSend(m_window, WM_GETTEXT, m_capacity, PortLParam(reinterpret_cast<intptr_t>(m_buffer)));
    m_buffer[m_capacity - 1] = 0;
    Notify(0);
    m_flags |= STATE_CHANGE_PENDING;
}

void CEditBox::OnFocus(int gained) {
    if (gained) {
        m_flags |= STATE_FOCUSED;
        // The keyboard now goes to the field: the tree's focus control (a
        // drawn edit control, say) loses it and finishes its edit.
        if (GetFocus() && GetFocus() != this)
            SetFocus(nullptr);
        return;
    }
    m_flags &= ~STATE_FOCUSED;
    // Without an edit since the last final notification, losing the focus notifies nobody.
    if (m_flags & STATE_CHANGE_PENDING) {
        m_flags &= ~STATE_CHANGE_PENDING;
        NotifyDeferred(1);
    }
}

}  // namespace IEditBox

void PnChildWindowCommand(PortWnd child, u32 code) {
    if (code != EN_UPDATE || !child)
        return;
    auto* box = static_cast<IEditBox::CEditBox*>(PortWindowGetProp(child, IEditBox::PROP_THIS));
    if (box)
        box->OnChange();
}

}  // namespace NPanel
