// The label: a fixed text on a background with its four corner pixels left
// out, centred, or clipped from its start when it is wider than the label.
#pragma once

#include "Core/Basics/Types.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnControl.h"

namespace NPanel {
namespace NLabel {

class CLabel : public CControl {
public:
    explicit CLabel(const wchar* text);
    ~CLabel() override;
    void Paint(IPainter* painter) override;
    const wchar* GetLabel() const { return m_text; }

private:
    wchar* m_text;
};

CLabel* Create(const wchar* text);

}  // namespace NLabel
}  // namespace NPanel

void PanelAddLabel(HPanel panel, const char* id, const char* parentId, const wchar* text);
