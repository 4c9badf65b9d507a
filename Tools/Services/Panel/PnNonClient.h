// The panel windows' own frame: 8-pixel borders, a caption bar with the
// title, and caption buttons (close, maximise, minimise, and a button that
// switches to the next colour scheme), drawn in the colours of the current
// scheme. The frame subclasses the window's procedure and answers its size
// calculation and hit testing, so that moving, resizing and the buttons work.
#pragma once

#include "Core/Basics/Types.h"
#include "Port/Window/Window.h"
#include "Tools/Services/Panel/PnTypes.h"

// Frame flags.
enum : int {
    PN_FRAME_RESIZABLE = 1,   // resize borders
    PN_FRAME_MINMAX = 2,      // minimise and maximise buttons
};

// Frame thickness: left, top (border, caption and strip), right, bottom.
constexpr i32 PN_FRAME_LEFT = 8;
constexpr i32 PN_FRAME_TOP = 40;
constexpr i32 PN_FRAME_RIGHT = 8;
constexpr i32 PN_FRAME_BOTTOM = 8;

// Attaches a frame to the window (the property "ncData"), replaces its
// procedure with PnNonClientProc and grows the window by the frame so that
// the client area keeps its place and size.
void PnNonClientAttach(PortWnd window, int flags);
// The frame's window procedure; other messages go to the procedure it
// replaced.
PortLParam PnNonClientProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam);

// The hit-test code of a point in window coordinates of a window w x h with
// the frame flags.
i32 PnNonClientHitTest(int flags, i32 width, i32 height, const NPanel::PnPoint& point);
// The rectangle (window coordinates) of a caption button (HTCLOSE,
// HTMAXBUTTON, HTMINBUTTON, HTHELP) of a window w pixels wide; false for a
// button the flags do not show.
bool PnNonClientButtonRect(int flags, i32 width, i32 hitCode, NPanel::PnRect* rect);
