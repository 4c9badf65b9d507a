// The window host: keeps a foreign window (the graphics device window, a
// child of the panel's window) over its rectangle, moving and sizing it at
// each layout and resize. The host never destroys the window.
#pragma once

#include "Core/Basics/Types.h"
#include "Port/Window/Window.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnControl.h"

namespace NPanel {
namespace IWindow {

// The smallest width and height the hosted window is given.
constexpr i32 WINDOW_HOST_MIN_SIZE = 4;

class CWindowContainer : public CControl {
public:
    explicit CWindowContainer(PortWnd window);
    ~CWindowContainer() override;
    void Layout() override;
    void OnResize(PnSize size) override;
    PortWnd GetHosted() const { return m_window; }

private:
    void MoveHosted();
    PortWnd m_window;
};

CWindowContainer* Create(PortWnd window);

}  // namespace IWindow
}  // namespace NPanel

// Note the order: the window before the ids.
void PanelAddWindow(HPanel panel, PortWnd window, const char* id, const char* parentId);
