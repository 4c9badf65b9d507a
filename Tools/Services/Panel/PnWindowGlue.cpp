// The panel window's painter and frame.
#include "Tools/Services/Panel/PnWindow.h"

namespace NPanel {

void CWindow::CreatePainter() {}
void CWindow::DestroyPainter() {}
void CWindow::AttachFrame(PortWnd, int) {}

}  // namespace NPanel
