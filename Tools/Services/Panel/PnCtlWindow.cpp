// The window host.
#include "Tools/Services/Panel/PnCtlWindow.h"

namespace NPanel {
namespace IWindow {

// Keeps a window placed over the control's rectangle. Layout and OnResize both end in MoveHosted,
// which takes the control's offset from the root and its size and moves the window there, or does
// nothing when the window is null. The handle is only stored; the destructor leaves the window
// alone.
CWindowContainer::CWindowContainer(PortWnd window) : CControl(PN_KIND_OTHER), m_window(window) {}

CWindowContainer::~CWindowContainer() = default;

void CWindowContainer::MoveHosted() {
    if (!m_window)
        return;
    const PnPoint at = GetRoot()->GetOffsetOf(this);
    // A control collapsed to 0 x 0 still gives its window 4 x 4 pixels.
    const i32 w = m_size.cx < WINDOW_HOST_MIN_SIZE ? WINDOW_HOST_MIN_SIZE : m_size.cx;
    const i32 h = m_size.cy < WINDOW_HOST_MIN_SIZE ? WINDOW_HOST_MIN_SIZE : m_size.cy;
    PortWindowMove(m_window, at.x, at.y, w, h);
    PortWindowInvalidateRect(m_window, nullptr, false);
}

void CWindowContainer::Layout() { MoveHosted(); }

void CWindowContainer::OnResize(PnSize) { MoveHosted(); }

CWindowContainer* Create(PortWnd window) { return new CWindowContainer(window); }

}  // namespace IWindow
}  // namespace NPanel

void PanelAddWindow(HPanel panel, PortWnd window, const char* id, const char* parentId) {
    PanelAddControl(panel, id, parentId, NPanel::IWindow::Create(window));
}
