// The roll-out: a titled group that collapses to its 16-pixel title bar. A
// click on the title bar toggles it; it starts expanded at its first layout
// unless it was collapsed before that. It sits at its parent's left edge
// with the parent's width and the height of its content.
#pragma once

#include "Core/Basics/Types.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnControl.h"

namespace NPanel {
namespace NRollOut {

// Flags.
constexpr int ROLLOUT_EXPANDED = 1;
constexpr int ROLLOUT_NOT_LAID_OUT = 2;
// The title bar's height.
constexpr i32 ROLLOUT_TITLE = 16;

class CRollOut : public CControl {
public:
    explicit CRollOut(const wchar* title);
    ~CRollOut() override;

    int HidesChildren() override;
    void CalcRect(PnRect* out, PnSize parentSize) override;
    void Layout() override;
    void OnChildAdded(CControl* child) override;
    void OnMouseDown(int button, int modifiers, PnPoint point) override;
    void OnDoubleClick(int button, int modifiers, PnPoint point) override;
    void Paint(IPainter* painter) override;

    void SetExpanded(int expanded);
    int IsExpanded() const { return m_flags & ROLLOUT_EXPANDED; }
    int GetFlags() const { return m_flags; }
    i32 GetContentHeight() const { return m_contentHeight; }

private:
    int m_flags = ROLLOUT_NOT_LAID_OUT;
    i32 m_contentHeight = 0;
    // The height the parent last offered (CalcRect's parent height): the
    // children are placed against it, not against the content height, which
    // they themselves make (a child filling its parent would otherwise grow
    // on every pass).
    i32 m_offeredHeight = 0;
    wchar* m_title;
};

CRollOut* Create(const wchar* title);
void SetExpanded(CControl* control, int expanded);
int IsExpanded(CControl* control);

}  // namespace NRollOut
}  // namespace NPanel

void PanelAddRollOut(HPanel panel, const char* id, const char* parentId, const wchar* title);
void PanelSetRollOutExpanded(HPanel panel, const char* id, int expanded);
int PanelGetRollOutExpanded(HPanel panel, const char* id);
