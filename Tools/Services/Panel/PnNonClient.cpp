// The panel windows' own frame: size calculation, hit testing, painting and
// the caption buttons.
#include "Tools/Services/Panel/PnNonClient.h"

#include "Core/Basics/Mem.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnPainter.h"

using namespace NPanel;

namespace {

// Gives a window its own frame by putting a procedure in front of the one it had.
// PnNonClientAttach hangs a PnFrame on the window as a property and installs PnNonClientProc,
// which finds that state again for each message, handles the frame messages and passes the rest to
// the previous procedure. Painting takes button places from PnNonClientButtonRect, while
// PnNonClientHitTest holds the same ranges as its own numbers, so the two must be changed
// together. The state lives until WM_NCDESTROY.
const wchar NC_PROP[] = u"ncData";
constexpr PnColor GLYPH = 0xFFFFFFFFu;

// Pressed-button bits.
constexpr u32 PRESSED_CLOSE = 1;
constexpr u32 PRESSED_SCHEME = 2;
constexpr u32 PRESSED_MAX = 4;
constexpr u32 PRESSED_MIN = 8;

struct PnFrame {
    int flags;
    PortWndProc previous;
    IPainter* painter;
    // Set when a button goes down and cleared at the release; while it is not zero, Paint fills
    // the button with the border colour.
    u32 pressed;
    PortWnd window;
    PortRect rect;   // the window rectangle (screen) when last refreshed
};

PnFrame* FrameOf(PortWnd window) { return static_cast<PnFrame*>(PortWindowGetProp(window, NC_PROP)); }

void RefreshRect(PnFrame* f) { PortWindowGetWindowRect(f->window, &f->rect); }

// Returns 0 for a hit that is no frame button, which callers use as the test for one. HTHELP
// stands for the colour scheme button.
u32 PressedBitOf(i32 hit) {
    switch (hit) {
        case HTMINBUTTON: return PRESSED_MIN;
        case HTMAXBUTTON: return PRESSED_MAX;
        case HTCLOSE: return PRESSED_CLOSE;
        case HTHELP: return PRESSED_SCHEME;
        default: return 0;
    }
}

i32 HitTest(const PnFrame* f, PnPoint p) {
    return PnNonClientHitTest(f->flags, f->rect.right - f->rect.left, f->rect.bottom - f->rect.top, p);
}

void Paint(PnFrame* f) {
    // The painter is made at the first paint and kept for later ones. Coordinates below count from
    // the window's top left corner, not the client area's.
    if (!f->painter)
        f->painter = PnPainterCreate(f->window, 0);
    else
        f->painter->UseWindowDC();
    IPainter* p = f->painter;
    const i32 w = f->rect.right - f->rect.left, h = f->rect.bottom - f->rect.top;
    const PnColor border = PanelGetColor(7);
    p->FillRect({0, 0, 8, h}, border);
    p->FillRect({w - 8, 0, w, h}, border);
    p->FillRect({8, 0, w - 8, 8}, border);
    p->FillRect({8, 32, w - 8, 40}, border);
    p->FillRect({8, h - 8, w - 8, h}, border);
    p->FillRect({8, 8, w - 8, 32}, PanelGetColor(10));
    p->SetFont(u"Century Gothic", 18, PN_FONT_ANTIALIAS);

    PnRect b;
    if (f->flags & PN_FRAME_MINMAX) {
        PnNonClientButtonRect(f->flags, w, HTMINBUTTON, &b);
        if (f->pressed & PRESSED_MIN)
            p->FillRect(b, border);
        p->DrawLine({b.left + 2, b.bottom - 3}, {b.right - 3, b.bottom - 3}, GLYPH);
        PnNonClientButtonRect(f->flags, w, HTMAXBUTTON, &b);
        if (f->pressed & PRESSED_MAX)
            p->FillRect(b, border);
        p->FrameRect({b.left + 2, b.top + 2, b.right - 2, b.bottom - 2}, GLYPH);
    }
    PnNonClientButtonRect(f->flags, w, HTCLOSE, &b);
    if (f->pressed & PRESSED_CLOSE)
        p->FillRect(b, border);
    p->DrawLine({b.left + 2, b.top + 2}, {b.right - 3, b.bottom - 3}, GLYPH);
    p->DrawLine({b.left + 2, b.bottom - 3}, {b.right - 3, b.top + 2}, GLYPH);
    PnNonClientButtonRect(f->flags, w, HTHELP, &b);
    if (f->pressed & PRESSED_SCHEME)
        p->FillRect(b, border);
    const i32 m = (b.left + b.right) / 2;
    p->DrawLine({b.left + 2, b.top + 2}, {b.right - 3, b.top + 2}, GLYPH);
    p->DrawLine({m, b.bottom - 3}, {m, b.top + 2}, GLYPH);

    wchar title[128];
    if (!PortWindowGetTitle(f->window, title, 128))
        title[0] = 0;
    p->PushClip();
    // b still holds the scheme button, the leftmost one, so a long title is cut off before the
    // buttons.
    p->ClipRect({8, 8, b.left, 32});
    p->DrawText(title, {12, 10}, PanelGetColor(9));
    p->PopClip();
    p->PresentToWindow();
}

// A button released: what it does when it is the one that was pressed.
void Release(PnFrame* f, i32 hit) {
    switch (hit) {
        case HTMINBUTTON: PortWindowShow(f->window, SW_MINIMIZE); break;
        case HTMAXBUTTON:
            PortWindowShow(f->window, PortWindowIsMaximized(f->window) ? SW_RESTORE : SW_SHOWMAXIMIZED);
            break;
        // Posted, not sent, so the close is handled after the current message instead of inside
        // it, where f could be freed.
        case HTCLOSE: PortWindowPost(f->window, WM_CLOSE, 0, 0); break;
        case HTHELP: PanelNextColorScheme(); break;
        default: break;
    }
}

}  // namespace

// Places are measured from the right edge, and each button is 14 wide. For a width of 256, close
// spans 229 to 243; the scheme button spans 215 to 229, or 187 to 201 when minimize and maximize
// sit between them. When the result is false, rect is left untouched.
bool PnNonClientButtonRect(int flags, i32 width, i32 hitCode, PnRect* rect) {
    const i32 w = width;
    switch (hitCode) {
        case HTCLOSE: *rect = {w - 27, 13, w - 13, 27}; return true;
        case HTMAXBUTTON:
            if (!(flags & PN_FRAME_MINMAX))
                return false;
            *rect = {w - 41, 13, w - 27, 27};
            return true;
        case HTMINBUTTON:
            if (!(flags & PN_FRAME_MINMAX))
                return false;
            *rect = {w - 55, 13, w - 41, 27};
            return true;
        case HTHELP:
            *rect = (flags & PN_FRAME_MINMAX) ? PnRect{w - 69, 13, w - 55, 27} : PnRect{w - 41, 13, w - 27, 27};
            return true;
        default: return false;
    }
}

i32 PnNonClientHitTest(int flags, i32 width, i32 height, const PnPoint& pt) {
    const i32 w = width, h = height, x = pt.x, y = pt.y;
    // Rows 13 to 26, the same as the button rectangles' top 13 and exclusive bottom 27. Buttons
    // are tested before the caption, whose strip contains them.
    const bool band = y > 12 && y < 27;
    if (band && (flags & PN_FRAME_MINMAX)) {
        if (x >= w - 55 && x < w - 41)
            return HTMINBUTTON;
        if (x >= w - 41 && x < w - 27)
            return HTMAXBUTTON;
    }
    if (band && x >= w - 27 && x < w - 13)
        return HTCLOSE;
    // Right edge of the scheme button, which is the left edge of its neighbour: minimize if
    // present, otherwise close.
    const i32 b = (flags & PN_FRAME_MINMAX) ? w - 55 : w - 27;
    if (band && x >= b - 14 && x < b)
        return HTHELP;
    if (x >= 8 && x < w - 8 && y > 7 && y < 32)
        return HTCAPTION;
    // Without the resizable flag the borders count as client area, so they offer no sizing.
    if (!(flags & PN_FRAME_RESIZABLE))
        return HTCLIENT;
    // Corners are tested before edges because a corner point meets both conditions: in a 256 by
    // 100 window, (250, 95) is right and bottom, and gives HTBOTTOMRIGHT.
    const bool l = x < 8, r = x >= w - 8, t = y < 8, bt = y >= h - 8;
    if (r && bt)
        return HTBOTTOMRIGHT;
    if (bt && l)
        return HTBOTTOMLEFT;
    if (t && l)
        return HTTOPLEFT;
    if (t && r)
        return HTTOPRIGHT;
    if (bt)
        return HTBOTTOM;
    if (r)
        return HTRIGHT;
    if (l)
        return HTLEFT;
    if (t)
        return HTTOP;
    return HTCLIENT;
}

void PnNonClientAttach(PortWnd window, int flags) {
    PnFrame* f = static_cast<PnFrame*>(MEMALLOCZ(sizeof(PnFrame)));
    f->flags = flags;
    f->window = window;
    // The property must be in place before the procedure is switched, since PnNonClientProc sends
    // messages to the default procedure when it finds no state.
    PortWindowSetProp(window, NC_PROP, f);
    f->previous = PortWindowSetProc(window, PnNonClientProc);
    // The client keeps its place and size; the window grows by the frame.
    PortWindowFrameChanged(window);
}

PortLParam PnNonClientProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    PnFrame* f = FrameOf(window);
    if (!f)
        return PortWindowDefProc(window, message, wParam, lParam);
    switch (message) {
        case WM_NCCALCSIZE: {
            // On entry this is the proposed window rectangle, on return the client rectangle.
            PortRect* r = reinterpret_cast<PortRect*>(static_cast<intptr_t>(lParam));
            f->rect = *r;
            *r = {r->left + PN_FRAME_LEFT, r->top + PN_FRAME_TOP, r->right - PN_FRAME_RIGHT,
                  r->bottom - PN_FRAME_BOTTOM};
            return 0;
        }
        case WM_NCMOUSEMOVE: return 0;
        case WM_NCHITTEST: {
            RefreshRect(f);
            return HitTest(f, {PortLParamX(lParam) - f->rect.left, PortLParamY(lParam) - f->rect.top});
        }
        case WM_NCPAINT:
            RefreshRect(f);
            Paint(f);
            return 0;
        case WM_NCLBUTTONDOWN:
        case WM_NCLBUTTONDBLCLK:
            if (u32 bit = PressedBitOf(i32(wParam))) {
                f->pressed |= bit;
                PortWindowSend(window, WM_NCPAINT, 1, 0);
                // With the capture held, the release arrives here as WM_LBUTTONUP even when the
                // mouse has left the window.
                PortWindowSetCapture(window);
                return 0;
            }
            // A press beside the buttons goes on to the previous procedure. A double click there
            // falls through and, with nothing pressed, ends up there too.
            if (message == WM_NCLBUTTONDOWN)
                break;
            [[fallthrough]];
        case WM_LBUTTONUP: {
            if (!f->pressed)
                break;
            const u32 was = f->pressed;
            // Cleared before the repaint below so the button is drawn released; was keeps the bits
            // for the comparison.
            f->pressed = 0;
            PortPoint pt = {PortLParamX(lParam), PortLParamY(lParam)};
            if (message == WM_LBUTTONUP)
                PortWindowClientToScreen(window, &pt);   // a frame message carries the screen point
            RefreshRect(f);
            const i32 hit = HitTest(f, {pt.x - f->rect.left, pt.y - f->rect.top});
            PortWindowSend(window, WM_NCPAINT, 1, 0);
            PortWindowReleaseCapture();
            const u32 bit = PressedBitOf(hit);
            if (!bit)
                break;
            // Acts when the release is over the button that went down: close pressed (1) and
            // maximize released (4) share no bit, so nothing happens.
            if (bit & was)
                Release(f, hit);
            return 0;
        }
        case WM_NCDESTROY: {
            // Copied out before f is freed, so the previous procedure still receives this message.
            PortWndProc previous = f->previous;
            PortWindowRemoveProp(window, NC_PROP);
            PnPainterDestroy(f->painter);
            MemFree(f);
            return previous ? previous(window, message, wParam, lParam) : 0;
        }
        default: break;
    }
    // previous is null until PortWindowSetProc has returned in PnNonClientAttach; a message
    // handled before then takes the default route.
    if (!f->previous)
        return PortWindowDefProc(window, message, wParam, lParam);
    return f->previous(window, message, wParam, lParam);
}
