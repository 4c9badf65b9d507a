// Dispatching messages, and what a window procedure leaves to the layer:
// moving and sizing by the frame, hit tests, cursors, closing.
#include "Port/Window/Window.h"

#include <xmmintrin.h>

#include <algorithm>
#include <string>

#include "Core/Basics/Time.h"
#include "Port/Window/WindowInternal.h"

namespace {

// Moving or sizing a window by its frame: from a press on the caption or a
// border to the release of the button, the pointer's moves place the window.
struct FrameTrack {
    PortWnd window = nullptr;
    i32 hit = 0;
    PortPoint start = {0, 0};
    PortRect outer = {0, 0, 0, 0};   // window rectangle at the press
};
FrameTrack s_track;

void TrackBegin(PortWnd window, i32 hit, PortPoint start) {
    PortRect outer;
    if (!PortWindowGetWindowRect(window, &outer))
        return;
    PortWindowSetCapture(window);
    s_track = {window, hit, start, outer};
}

// Places the window for a pointer at pt (screen).
void TrackTo(PortPoint pt) {
    const FrameTrack t = s_track;
    const i32 dx = pt.x - t.start.x, dy = pt.y - t.start.y;
    PortRect r = t.outer, frame = {0, 0, 0, 0};
    PortWindowGetFrame(t.window, &frame);
    const i32 minW = frame.left + frame.right + 1, minH = frame.top + frame.bottom + 1;
    if (t.hit == HTCAPTION) {
        r = {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy};
    } else {
        const bool left = t.hit == HTLEFT || t.hit == HTTOPLEFT || t.hit == HTBOTTOMLEFT;
        const bool right = t.hit == HTRIGHT || t.hit == HTTOPRIGHT || t.hit == HTBOTTOMRIGHT;
        const bool top = t.hit == HTTOP || t.hit == HTTOPLEFT || t.hit == HTTOPRIGHT;
        const bool bottom = t.hit == HTBOTTOM || t.hit == HTBOTTOMLEFT || t.hit == HTBOTTOMRIGHT;
        if (left)
            r.left = std::min(r.left + dx, r.right - minW);
        if (right)
            r.right = std::max(r.right + dx, r.left + minW);
        if (top)
            r.top = std::min(r.top + dy, r.bottom - minH);
        if (bottom)
            r.bottom = std::max(r.bottom + dy, r.top + minH);
        // The procedure may correct the rectangle (a minimum size).
        PortWindowSend(t.window, WM_SIZING, PortWParam(t.hit - HTLEFT + WMSZ_LEFT),
                       PortLParam(reinterpret_cast<intptr_t>(&r)));
        if (r.right - r.left < minW)
            r.right = r.left + minW;
        if (r.bottom - r.top < minH)
            r.bottom = r.top + minH;
    }
    PortWindowMove(t.window, r.left + frame.left, r.top + frame.top, r.right - r.left - frame.left - frame.right,
                   r.bottom - r.top - frame.top - frame.bottom);
}

// The mouse message of a press or move over a window's frame.
u32 NonClientMessage(u32 message) {
    switch (message) {
        case WM_MOUSEMOVE: return WM_NCMOUSEMOVE;
        case WM_LBUTTONDOWN: return WM_NCLBUTTONDOWN;
        case WM_LBUTTONUP: return WM_NCLBUTTONUP;
        case WM_LBUTTONDBLCLK: return WM_NCLBUTTONDBLCLK;
        default: return 0;
    }
}

}  // namespace

PortLParam PortWindowDispatch(const PortMsg* msg) {
    if (!msg)
        return 0;
    if (s_track.window) {
        if (!PortWindowIsWindow(s_track.window) || PortWindowGetCapture() != s_track.window) {
            s_track = {};
        } else if (msg->window == s_track.window &&
                   (msg->message == WM_MOUSEMOVE || msg->message == WM_LBUTTONUP)) {
            TrackTo(msg->pt);
            if (msg->message == WM_LBUTTONUP) {
                s_track = {};
                PortWindowReleaseCapture();
            }
            return 0;
        }
    }
    if (msg->message == WM_TIMER && msg->lParam) {
        PortTimerProc proc = reinterpret_cast<PortTimerProc>(static_cast<intptr_t>(msg->lParam));
        u32 csr = _mm_getcsr();
        proc(msg->window, WM_TIMER, u64(msg->wParam), TimeGetSystemMs());
        if (_mm_getcsr() != csr)
            _mm_setcsr(csr);
        return 0;
    }
    if (!msg->window)
        return 0;
    const bool mouse = msg->message >= WM_MOUSEMOVE && msg->message <= WM_XBUTTONDBLCLK &&
                       msg->message != WM_MOUSEWHEEL;
    if (mouse && !PortWindowGetCapture() && PortWindowIsWindow(msg->window)) {
        // Which part of the window the pointer is over, and its cursor there.
        const PortLParam hit =
            PortWindowSend(msg->window, WM_NCHITTEST, 0, PortMakeLParam(msg->pt.x, msg->pt.y));
        PortWindowSend(msg->window, WM_SETCURSOR, PortWParam(reinterpret_cast<uintptr_t>(msg->window)),
                       PortMakeLParam(i32(hit), i32(msg->message)));
        // Over a window's own frame the mouse speaks in frame messages: the
        // hit-test code and the screen point.
        if (hit != HTCLIENT && hit != HTNOWHERE)
            if (u32 nc = NonClientMessage(msg->message))
                return PortWindowSend(msg->window, nc, PortWParam(hit), PortMakeLParam(msg->pt.x, msg->pt.y));
    }
    return PortWindowSend(msg->window, msg->message, msg->wParam, msg->lParam);
}

PortLParam PortWindowDefProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    switch (message) {
        case WM_CLOSE:
            PortWindowDestroy(window);
            return 0;
        case WM_PAINT:
            PortWindowValidateRect(window, nullptr);
            return 0;
        case WM_SYSCOMMAND:
            if ((wParam & 0xFFF0) == SC_CLOSE)
                PortWindowSend(window, WM_CLOSE, 0, 0);
            return 0;
        case WM_IME_COMPOSITION: {
            // A result string the window does not take as such reaches it as
            // characters, each once and in order.
            if (!(u64(lParam) & GCS_RESULTSTR))
                return 0;
            std::u16string text(PortWindowGetImeResult(window, nullptr, 0), u'\0');
            const u32 copied = PortWindowGetImeResult(window, text.data(), u32(text.size()));
            if (copied < text.size())
                text.resize(copied);
            for (char16_t unit : text)
                PortWindowSend(window, WM_IME_CHAR, PortWParam(unit), 1);
            return 0;
        }
        case WM_IME_CHAR:
            PortWindowSend(window, WM_CHAR, wParam, lParam);
            return 0;
        case WM_SYSKEYDOWN:
            if (wParam == VK_F4 && (u64(lParam) & (1u << 29)))
                PortWindowSend(window, WM_SYSCOMMAND, SC_CLOSE, 0);
            return 0;
        case WM_NCLBUTTONDOWN:
            // The caption moves the window, the borders size it; a maximised
            // window stays where it is.
            if (PortWindowIsMaximized(window))
                return 0;
            if (i32(wParam) == HTCAPTION || (i32(wParam) >= HTLEFT && i32(wParam) <= HTBOTTOMRIGHT))
                TrackBegin(window, i32(wParam), {PortLParamX(lParam), PortLParamY(lParam)});
            return 0;
        case WM_NCHITTEST: {
            PortPoint pt = {PortLParamX(lParam), PortLParamY(lParam)};
            PortRect r = {};
            if (!PortWindowGetWindowRect(window, &r))
                return HTNOWHERE;
            return pt.x >= r.left && pt.x < r.right && pt.y >= r.top && pt.y < r.bottom ? HTCLIENT : HTNOWHERE;
        }
        case WM_SETCURSOR: {
            // A child's parent has the first say.
            if (PortWnd parent = PortWindowGetParent(window))
                if (PortWindowSend(parent, WM_SETCURSOR, wParam, lParam))
                    return 1;
            const i32 hit = i32(i16(PortLoWord(u64(lParam))));
            if (reinterpret_cast<PortWnd>(static_cast<uintptr_t>(wParam)) == window) {
                // Over the window's own frame: the sizing arrows on its
                // borders, the arrow elsewhere.
                switch (hit) {
                    case HTLEFT: case HTRIGHT: PortCursorSet(PortCursorLoadStandard(IDC_SIZEWE)); return 1;
                    case HTTOP: case HTBOTTOM: PortCursorSet(PortCursorLoadStandard(IDC_SIZENS)); return 1;
                    case HTTOPLEFT: case HTBOTTOMRIGHT: PortCursorSet(PortCursorLoadStandard(IDC_SIZENWSE)); return 1;
                    case HTTOPRIGHT: case HTBOTTOMLEFT: PortCursorSet(PortCursorLoadStandard(IDC_SIZENESW)); return 1;
                    case HTCAPTION: case HTMINBUTTON: case HTMAXBUTTON: case HTCLOSE: case HTHELP:
                        PortCursorSet(nullptr);
                        return 1;
                    default: break;
                }
            }
            if (hit != HTCLIENT)
                return 0;
            PortCursor cursor = PortWindowGetClassCursor(window);
            if (!cursor && reinterpret_cast<PortWnd>(static_cast<uintptr_t>(wParam)) != window)
                return 0;  // asked on a child's behalf without a cursor of its own
            PortCursorSet(cursor);
            return 1;
        }
        default:
            (void)lParam;
            return 0;
    }
}
