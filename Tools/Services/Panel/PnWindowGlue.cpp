// The panel window's painter and frame.
#include "Tools/Services/Panel/PnNonClient.h"
#include "Tools/Services/Panel/PnPainter.h"
#include "Tools/Services/Panel/PnWindow.h"

namespace NPanel {

void CWindow::CreatePainter() {
    // Without a window m_paint keeps its old value, and a root's GetPainter asserts when that is
    // null.
    if (PortWnd window = WindowGet())
        m_paint = PnPainterCreate(window, 1);
}

void CWindow::DestroyPainter() {
    PnPainterDestroy(m_paint);
    // OnPaintMessage tests this pointer, so a later paint only validates the window.
    m_paint = nullptr;
}

void CWindow::AttachFrame(PortWnd window, int frameFlags) { PnNonClientAttach(window, frameFlags); }

}  // namespace NPanel
