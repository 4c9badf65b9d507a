// The message box as a window of ours.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Port/Window/Tools/Dialogs.h"
#include "Port/Window/Tools/Edit.h"
#include "Port/Window/Tools/ToolPaint.h"

namespace {

// This is the class name Windows uses for its own dialogs, so a search by class name finds the box
// under the name callers expect.
constexpr const wchar* BOX_CLASS = u"#32770";
constexpr i32 CAPTION_HEIGHT = 22;
constexpr i32 PAD = 14;
constexpr i32 BUTTON_W = 78, BUTTON_H = 24, BUTTON_GAP = 8;

// Lets CanShow accept the headless backend, where the box exists only in memory.
std::atomic<bool> s_inMemory{false};
std::atomic<bool> s_dismissUnanswerable{false};

// The title of a box whose caller gives it none (the desktop's own boxes
// say the same).
constexpr const char16_t* DEFAULT_CAPTION = u"Error";

// The first letter of a label is also its key in OnKey. The labels that appear together, such as
// Abort, Retry and Ignore, must therefore start with different letters.
const char16_t* LabelOf(int id) {
    switch (id) {
        case PORT_ID_OK: return u"OK";
        case PORT_ID_CANCEL: return u"Cancel";
        case PORT_ID_ABORT: return u"Abort";
        case PORT_ID_RETRY: return u"Retry";
        case PORT_ID_IGNORE: return u"Ignore";
        case PORT_ID_YES: return u"Yes";
        case PORT_ID_NO: return u"No";
        default: return u"";
    }
}

// What Escape (and a loop that must end) answers.
int EscapeAnswer(u32 type) {
    // Only the button set counts here, so the other bits of the type are masked off. Yes/No and
    // Abort/Retry/Ignore have no Cancel, and a forced end has to pick one of their own buttons.
    switch (type & PORT_MB_TYPEMASK) {
        case PORT_MB_OKCANCEL:
        case PORT_MB_YESNOCANCEL:
        case PORT_MB_RETRYCANCEL: return PORT_ID_CANCEL;
        case PORT_MB_YESNO: return PORT_ID_NO;
        case PORT_MB_ABORTRETRYIGNORE: return PORT_ID_ABORT;
        default: return PORT_ID_OK;
    }
}

// ToolDialogLoop takes a queued WM_CLOSE itself. One that reaches the procedure directly is
// swallowed here, before default handling can act on the window while CBox still uses it.
PortLParam BoxProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    if (message == WM_CLOSE)
        return 0;  // the loop closes the box (the close button answers Escape's answer)
    return PortWindowDefProc(window, message, wParam, lParam);
}

// One box from layout to answer. The constructor works out buttons and text lines, Open sizes and
// shows the window, and Run loops until m_answer is set. Run needs an Open that returned true, and
// the destructor takes the window down.
class CBox {
public:
    CBox(PortWnd owner, const std::u16string& text, const std::u16string& caption, u32 type)
        : m_owner(owner), m_caption(caption.empty() ? DEFAULT_CAPTION : caption), m_type(type),
          m_font(ToolFontCreate(12)) {
        PortMessageBoxButtons(type, m_buttons);
        // Buttons fill the array from the front and a zero id marks an empty slot, so OK, Cancel,
        // 0 counts as two.
        m_count = m_buttons[2] ? 3 : m_buttons[1] ? 2 : 1;
        const int def = PortMessageBoxDefault(type);
        // If no button matches the default, the focus stays on the first one.
        for (int i = 0; i < m_count; ++i)
            if (m_buttons[i] == def)
                m_focus = i;
        // Lines of the text ("\r\n" or "\n" between them).
        std::u16string line;
        // Each "\r" is dropped wherever it stands, so "a\r\nb" and "a\nb" both give two lines.
        for (char16_t c : text) {
            if (c == u'\n') {
                m_lines.push_back(line);
                line.clear();
            } else if (c != u'\r') {
                line.push_back(c);
            }
        }
        // The last line has no break after it and is added here. Empty text thus still has one
        // line, and a trailing "\n" adds a blank one.
        m_lines.push_back(line);
    }

    ~CBox() {
        // The window is null when Open was not called or could not create it.
        if (m_window)
            PortWindowDestroy(m_window);
    }

    bool Open() {
        i32 textW = ToolTextWidth(m_font.get(), m_caption) + 2 * PAD;
        for (const std::u16string& line : m_lines)
            textW = std::max(textW, ToolTextWidth(m_font.get(), line) + 2 * PAD);
        // With two buttons this is 2 * 78 + 8 + 28 = 192, which is less than the 240 minimum
        // below.
        const i32 buttonsW = m_count * BUTTON_W + (m_count - 1) * BUTTON_GAP + 2 * PAD;
        PortRect work;
        PortRect ownerRect;
        // An owner whose rectangle cannot be read counts as no owner, and the box is centred on
        // the screen instead.
        const bool hasOwner = m_owner && PortWindowGetWindowRect(m_owner, &ownerRect);
        PortPoint centre = {};
        if (hasOwner) {
            centre = {(ownerRect.left + ownerRect.right) / 2, (ownerRect.top + ownerRect.bottom) / 2};
        } else {
            i32 sw, sh;
            PortWindowGetScreenSize(&sw, &sh);
            centre = {sw / 2, sh / 2};
        }
        PortWindowGetWorkArea(centre, &work);
        // Width and height are cut to the work area before the position is worked out. Otherwise
        // the upper bound of the clamps below could fall under the lower one, which std::clamp
        // does not allow.
        const i32 w = std::min(std::max({textW, buttonsW, 240}), work.right - work.left);
        const i32 lh = ToolLineHeight(m_font.get());
        // One line of text 14 pixels high gives 22 + 14 + 14 + 14 + 24 + 14 = 102.
        const i32 h = std::min(CAPTION_HEIGHT + PAD + i32(m_lines.size()) * lh + PAD + BUTTON_H + PAD,
                               work.bottom - work.top);
        i32 x = std::clamp(centre.x - w / 2, work.left, work.right - w);
        i32 y = std::clamp(centre.y - h / 2, work.top, work.bottom - h);
        ToolRegisterClass(BOX_CLASS, BoxProc, 0);
        // PortWindowCreate refuses an owner it does not know, so a stale owner is replaced by none
        // and the box still opens.
        m_window = PortWindowCreate(BOX_CLASS, m_caption.c_str(), WS_POPUP, WS_EX_TOPMOST, x, y, w, h,
                                    PortWindowIsWindow(m_owner) ? m_owner : nullptr);
        if (!m_window)
            return false;
        // Centres the row of buttons. In a box 240 wide, two buttons take 164, so they start at 38
        // and 124. The rectangles are in client coordinates, like the mouse points tested against
        // them.
        i32 bx = (w - (m_count * BUTTON_W + (m_count - 1) * BUTTON_GAP)) / 2;
        for (int i = 0; i < m_count; ++i, bx += BUTTON_W + BUTTON_GAP)
            m_rects[i] = {bx, h - PAD - BUTTON_H, bx + BUTTON_W, h - PAD};
        PortWindowShow(m_window, SW_SHOW);
        PortWindowSetForeground(m_window);
        Paint();
        return true;
    }

    // Blocks until a button id lands in m_answer. When the loop has to end early (display lost,
    // stop or quit asked for, window gone), the caller still gets an answer that belongs to the
    // button set.
    int Run() {
        if (!ToolDialogLoop(
                m_window, [&] { return m_answer != 0; }, [&](const PortMsg& m) { OnKey(m); },
                [&](const PortMsg& m) { OnMouse(m); }, [&] { m_answer = EscapeAnswer(m_type); }, [&] { Paint(); }))
            return EscapeAnswer(m_type);
        return m_answer;
    }

    // Gives the button's place on the screen. Only the corner is converted, and the fixed button
    // size is added to it.
    bool ButtonRect(int id, PortRect* rect) const {
        for (int i = 0; i < m_count; ++i) {
            if (m_buttons[i] != id)
                continue;
            PortPoint tl = {m_rects[i].left, m_rects[i].top};
            PortWindowClientToScreen(m_window, &tl);
            *rect = {tl.x, tl.y, tl.x + BUTTON_W, tl.y + BUTTON_H};
            return true;
        }
        return false;
    }

private:
    // Draws the whole box anew on the canvas and presents it in one go, so a change of focus or
    // pressed state needs nothing more than another call.
    void Paint() {
        if (!m_canvas.Begin(m_window))
            return;
        CGdiDc& dc = m_canvas.Dc();
        const i32 w = m_canvas.Width(), h = m_canvas.Height();
        dc.FillRect({0, 0, w, h}, TOOL_FACE);
        dc.FillRect({0, 0, w, CAPTION_HEIGHT}, TOOL_CAPTION);
        const i32 lh = ToolLineHeight(m_font.get());
        ToolText(dc, m_font.get(), 8, (CAPTION_HEIGHT - lh) / 2, m_caption, TOOL_LIGHT);
        dc.FrameRect({0, 0, w, h}, TOOL_DARK);
        dc.SaveClip();
        // Long lines are clipped inside the frame and below the caption, since the box may be
        // narrower than its text once it is cut to the work area.
        dc.IntersectClipRect({1, CAPTION_HEIGHT, w - 1, h - 1});
        i32 y = CAPTION_HEIGHT + PAD;
        for (const std::u16string& line : m_lines) {
            ToolText(dc, m_font.get(), PAD, y, line, TOOL_TEXT);
            y += lh;
        }
        dc.RestoreClip();
        for (int i = 0; i < m_count; ++i) {
            const PortRect& r = m_rects[i];
            ToolButton(dc, m_font.get(), {r.left, r.top, r.right, r.bottom}, LabelOf(m_buttons[i]), i == m_focus,
                       i == m_pressed);
        }
        m_canvas.Present();
    }

    // Handles both the typed character and the key press. Setting m_answer is enough to close the
    // box, because the loop tests it before it takes the next message.
    void OnKey(const PortMsg& msg) {
        if (msg.message == WM_CHAR) {
            // The first letter of a label presses it.
            const char16_t c = char16_t(msg.wParam >= u'a' && msg.wParam <= u'z' ? msg.wParam - 32 : msg.wParam);
            // The character was raised to upper case above ('y' becomes 'Y'), as the labels start
            // with capitals.
            for (int i = 0; i < m_count; ++i)
                if (LabelOf(m_buttons[i])[0] == c)
                    m_answer = m_buttons[i];
            return;
        }
        if (msg.message != WM_KEYDOWN && msg.message != WM_SYSKEYDOWN)
            return;
        switch (msg.wParam) {
            case VK_RETURN:
            case VK_SPACE: m_answer = m_buttons[m_focus]; break;
            case VK_ESCAPE: {
                // Escape answers only where the box has a way out.
                const u32 set = m_type & PORT_MB_TYPEMASK;
                // The close button and Alt+F4 do not have this limit: they answer No or Abort for
                // these two sets.
                if (set != PORT_MB_YESNO && set != PORT_MB_ABORTRETRYIGNORE)
                    m_answer = EscapeAnswer(m_type);
                break;
            }
            case VK_TAB:
            case VK_RIGHT:
                m_focus = (m_focus + 1) % m_count;
                Paint();
                break;
            case VK_LEFT:
                // Adding m_count first keeps the remainder from going negative: from button 0 of 3
                // the focus goes to (0 + 3 - 1) % 3 = 2.
                m_focus = (m_focus + m_count - 1) % m_count;
                Paint();
                break;
            case VK_F4:
                // Only Alt+F4 arrives as WM_SYSKEYDOWN, so F4 alone does nothing.
                if (msg.message == WM_SYSKEYDOWN)
                    m_answer = EscapeAnswer(m_type);
                break;
            default: break;
        }
    }

    int ButtonAt(i32 x, i32 y) const {
        for (int i = 0; i < m_count; ++i)
            if (ToolInside(m_rects[i], x, y))
                return i;
        return -1;
    }

    // A button answers only when press and release both fall on it. Dragging off before the
    // release cancels the press, but the focus stays on that button.
    void OnMouse(const PortMsg& msg) {
        const i32 x = PortLParamX(msg.lParam), y = PortLParamY(msg.lParam);
        if (msg.message == WM_LBUTTONDOWN || msg.message == WM_LBUTTONDBLCLK) {
            m_pressed = ButtonAt(x, y);
            if (m_pressed >= 0) {
                m_focus = m_pressed;
                // With the capture held, the release comes to this window even when the pointer
                // has left it.
                PortWindowSetCapture(m_window);
            }
            Paint();
        } else if (msg.message == WM_LBUTTONUP && m_pressed >= 0) {
            const int pressed = m_pressed;
            m_pressed = -1;
            PortWindowReleaseCapture();
            if (ButtonAt(x, y) == pressed)
                m_answer = m_buttons[pressed];
            else
                Paint();
        }
    }

    PortWnd m_owner;
    PortWnd m_window = nullptr;
    std::u16string m_caption;
    std::vector<std::u16string> m_lines;
    u32 m_type;
    // Button ids from left to right; only the first m_count are used.
    int m_buttons[3];
    int m_count = 1;
    PortRect m_rects[3] = {};
    int m_focus = 0;
    // Index of the button held down, or -1 for none.
    int m_pressed = -1;
    // Zero means not answered yet, so no button may have the id 0.
    int m_answer = 0;
    std::unique_ptr<CGdiFont> m_font;
    CToolCanvas m_canvas;
};

// The box running on this thread. It is set only around Run, it stops a second box from nesting
// inside the first, and it lets PortMessageBoxButtonRect find the buttons.
thread_local CBox* t_box = nullptr;

// An empty backend name means the window layer has not started. The headless backend passes only
// after an install for memory.
bool CanShow() {
    const char* backend = PortWindowBackendName();
    if (!backend[0] || PortWindowDisplayLost())
        return false;
    return std::strcmp(backend, "headless") != 0 || s_inMemory.load();
}

}  // namespace

void PortToolWindowsInstall(bool inMemory) {
    s_inMemory.store(inMemory);
    PortMessageBoxSetWindow(PortMessageBoxWindow);
    PortEditRegisterClass();
}

bool ToolWindowsShown() { return CanShow(); }

void ToolSetDismissUnanswerable(bool dismiss) { s_dismissUnanswerable.store(dismiss); }

bool ToolWindowsUnanswerable() { return s_dismissUnanswerable.load() && !CanShow(); }

// Returns the id of the chosen button, or -1 when no box could be shown, including when this
// thread already runs one.
int PortMessageBoxWindow(void* owner, const wchar* text, const wchar* caption, u32 type) {
    if (!CanShow() || t_box)
        return -1;
    // Remembered before Open, which brings the box to the foreground.
    PortWnd restore = PortWindowGetActive();
    int answer;
    {
        // The inner scope destroys the box and its window before the foreground goes back to the
        // earlier window.
        CBox box(static_cast<PortWnd>(owner), text ? text : u"", caption ? caption : u"", type);
        if (!box.Open())
            return -1;
        t_box = &box;
        answer = box.Run();
        t_box = nullptr;
    }
    // The earlier window may have been destroyed, or the display lost, while the box was up.
    if (PortWindowIsWindow(restore) && !PortWindowDisplayLost())
        PortWindowSetForeground(restore);
    return answer;
}

// False on a thread that runs no box, even if another thread has one open.
bool PortMessageBoxButtonRect(int button, PortRect* rect) { return t_box && rect && t_box->ButtonRect(button, rect); }
