// Painting of the control tree and of panel windows (painter glue).
#include "Tools/Services/Panel/PnWindow.h"

namespace NPanel {

void CWindow::CreatePainter() {}
void CWindow::DestroyPainter() {}
void CWindow::AttachFrame(PortWnd, int) {}
void CWindow::OnPaintMessage() {}
IPainter* CWindow::GetPainter() { return m_paint; }
void CWindow::ReleasePainter(IPainter*) {}
void CControl::SelectFont(IPainter*) {}
IPainter* CControl::GetPainter() { return nullptr; }
void CControl::ReleasePainter(IPainter*) {}
void CControl::Paint(IPainter*) {}

}  // namespace NPanel
