// Geometry and colour types shared by the panel toolkit.
#pragma once

#include "Core/Basics/Types.h"

namespace NPanel {

// A point, or a position or offset, in pixels.
struct PnPoint {
    i32 x, y;
};
// A size in pixels.
struct PnSize {
    i32 cx, cy;
};
// A half-open rectangle: the right column and the bottom row are outside.
struct PnRect {
    i32 left, top, right, bottom;
};

inline bool PnRectContains(const PnRect& r, const PnPoint& p) {
    return p.x >= r.left && p.x < r.right && p.y >= r.top && p.y < r.bottom;
}

}  // namespace NPanel

// Panel colours are 0xAARRGGBB words.
typedef u32 PnColor;
