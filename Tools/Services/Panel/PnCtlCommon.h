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

// A value dragged up and down with the left button (the spinner, the knob):
// the press takes the focus and the mouse, and remembers where it was and
// the value then; moving up by `pixels` adds one whole range.
struct PnVerticalDrag {
    int active = 0;
    PnPoint down = {0, 0};
    float start = 0;

    // A left press on the control: starts the drag; whether it did.
    bool Begin(CControl* control, int button, PnPoint point, float value) {
        if (button != PN_BUTTON_LEFT)
            return false;
        active = 1;
        down = point;
        start = value;
        CControl::SetFocus(control);
        control->SetCapture(1);
        control->Invalidate();
        return true;
    }
    // The start value moved by the mouse's travel, limited to (lo, hi).
    double Value(PnPoint point, double pixels, double lo, double hi) const {
        const double v = double(start) - double(point.y - down.y) / pixels * (hi - lo);
        return v < lo ? lo : v > hi ? hi : v;
    }
    // A left release ending the drag: releases the mouse; whether it did.
    bool End(CControl* control, int button) {
        if (button != PN_BUTTON_LEFT || !active)
            return false;
        active = 0;
        control->SetCapture(0);
        return true;
    }
};

}  // namespace NPanel
