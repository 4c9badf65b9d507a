/*
 * Implements the window layer's backend interface in memory, so native windows are small records
 * and drawing, focus and titles do nothing. Synthetic input goes in through the Send methods and
 * straight out again through the PortReport functions, within the same call. The shared state is
 * one cursor position and clip rectangle behind a mutex, changed through Place and ClipCursor.
 */
#include "Port/Window/Headless/Headless.h"

#include <mutex>

#include "Port/Window/Backend.h"
#include "Port/Window/Keys.h"

struct PortNativeWindow {
    PortWnd window;
};

namespace {

i32 s_screenWidth = 1920;
i32 s_screenHeight = 1080;

class CHeadlessBackend final : public IPortWindowBackend {
public:
    // Copies the size once, so a later PortHeadlessSetScreenSize leaves a running backend
    // unchanged. The size never changes afterwards, which is why GetScreenSize reads it without
    // the lock.
    CHeadlessBackend() : m_width(s_screenWidth), m_height(s_screenHeight) {}

    const char* Name() const override { return "headless"; }

    PortNativeWindow* CreateNative(PortWnd window, const PortRect&, const wchar*, u32, u32) override {
        // Owned by the caller until DestroyNative deletes it.
        return new PortNativeWindow{window};
    }
    void DestroyNative(PortNativeWindow* native) override { delete native; }
    void ShowNative(PortNativeWindow*, int) override {}
    void MoveNative(PortNativeWindow*, const PortRect&) override {}
    void SetTitleNative(PortNativeWindow*, const wchar*) override {}
    void FocusNative(PortNativeWindow*) override {}

    void GetScreenSize(i32* width, i32* height) override {
        *width = m_width;
        *height = m_height;
    }
    void GetCursorPos(PortPoint* point) override {
        std::lock_guard<std::mutex> guard(m_lock);
        *point = m_cursor;
    }
    void SetCursorPos(i32 x, i32 y) override {
        // Like a display, a warp to where the pointer already is reports no move.
        PortPoint before;
        GetCursorPos(&before);
        // Compares the clamped point, not the requested one: with the pointer at 1919,0 on the
        // default screen, a warp to 3000,0 lands on 1919,0 again and reports nothing.
        PortPoint pt = Place(x, y);
        if (pt.x != before.x || pt.y != before.y)
            PortReportMouseMove(pt.x, pt.y);
    }
    void ClipCursor(const PortRect* rect) override {
        PortPoint pt;
        {
            // The inner scope must end before Place runs, because Place takes the same
            // non-recursive mutex and would deadlock.
            std::lock_guard<std::mutex> guard(m_lock);
            m_clipped = rect != nullptr;
            if (rect)
                m_clip = *rect;
            pt = m_cursor;
        }
        // A new clip may push the pointer inside it; that shift is reported as a move.
        PortPoint placed = Place(pt.x, pt.y);
        if (placed.x != pt.x || placed.y != pt.y)
            PortReportMouseMove(placed.x, placed.y);
    }
    void ShowCursor(bool) override {}
    void Capture(PortNativeWindow*) override {}

    void Pump() override {}
    int Fd() override { return -1; }
    bool HasBufferedInput() override { return false; }

    bool SendKey(u32 scan, bool extended, bool down) override {
        PortReportKey(nullptr, scan, extended, down, nullptr, 0, true);
        return true;
    }
    bool SendMouseMove(i32 x, i32 y) override {
        PortPoint pt = Place(x, y);
        // Unlike SetCursorPos, this reports even when the position stays the same.
        PortReportMouseMove(pt.x, pt.y);
        return true;
    }
    bool SendButton(u32 button, bool down) override {
        PortPoint pt;
        GetCursorPos(&pt);
        PortReportButton(button, down, pt.x, pt.y);
        return true;
    }
    bool SendWheel(i32 steps) override {
        PortPoint pt;
        GetCursorPos(&pt);
        // One step is WHEEL_DELTA (120) units, so -2 steps report -240.
        PortReportWheel(steps * 120, pt.x, pt.y);
        return true;
    }
    bool Sync(i32) override { return true; }
    int AsyncKeyState(u32) override { return -1; }

private:
    // Clamps to the screen and the clip rectangle; stores the position.
    PortPoint Place(i32 x, i32 y) {
        std::lock_guard<std::mutex> guard(m_lock);
        PortRect r = m_clipped ? m_clip : PortRect{0, 0, m_width, m_height};
        // Right and bottom are exclusive: on a 1920 wide screen x = 5000 becomes 1919, and x = -3
        // becomes 0.
        x = x < r.left ? r.left : x >= r.right ? r.right - 1 : x;
        y = y < r.top ? r.top : y >= r.bottom ? r.bottom - 1 : y;
        m_cursor = {x, y};
        return m_cursor;
    }

    std::mutex m_lock;
    i32 m_width, m_height;
    PortPoint m_cursor = {0, 0};
    bool m_clipped = false;
    PortRect m_clip = {0, 0, 0, 0};
};

}  // namespace

void PortHeadlessSetScreenSize(i32 width, i32 height) {
    s_screenWidth = width;
    s_screenHeight = height;
}

IPortWindowBackend* PortWindowHeadlessCreate() { return new CHeadlessBackend; }
