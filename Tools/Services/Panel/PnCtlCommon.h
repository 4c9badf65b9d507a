// Small helpers the controls share.
#pragma once

#include "Core/Basics/BitMath.h"
#include "Core/Basics/Error.h"
#include "Core/Basics/StrFmt.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnControl.h"
#include "Tools/Services/Panel/PnPainter.h"

namespace NPanel {

// The children of a container painted clipped to its rectangle.
inline void PnPaintChildrenClipped(CControl* control, IPainter* painter) {
    const PnSize size = control->GetSize();
    painter->PushClip();
    painter->ClipRect({0, 0, size.cx, size.cy});
    control->CControl::Paint(painter);
    painter->PopClip();
}

// The panel's control with the id (asserts "control" when there is none).
inline CControl* PnFindControl(HPanel panel, const char* id) {
    CControl* c = PanelFromHandle(panel)->FindControl(id);
    ASSERTMSG(c, "control");
    return c;
}

// Writes the next generated id "__%u__" of composite controls' inner
// controls: a process-wide counter, incremented before each use.
inline void PnGenerateId(char* out, u32 capacity) {
    static u32 s_counter = 0;
    StrPrintf(out, capacity, "__%u__", ++s_counter);
}

// The nearest integer of a pixel coordinate; values far outside any window
// are held at the rounding's range instead of failing it, and NaN counts as 0.
inline i32 PnRoundPx(float v) {
    if (!(v == v))
        return 0;
    if (v > float(0x1FFFFF))
        v = float(0x1FFFFF);
    if (v < -float(0x1FFFFF))
        v = -float(0x1FFFFF);
    return BitMathRoundToInt(v);
}

}  // namespace NPanel
