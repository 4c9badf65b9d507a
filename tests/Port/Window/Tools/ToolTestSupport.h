// Drives the modal loops of the tool windows from inside: a thread timer
// that the loop dispatches runs the test's steps one per tick, so synthetic
// input arrives while the loop waits for it.
#pragma once

#include <functional>
#include <vector>

#include "Port/Window/Window.h"

class CModalScript {
public:
    explicit CModalScript(std::vector<std::function<void()>> steps, u32 periodMs = 15) : m_steps(std::move(steps)) {
        s_current = this;
        m_timer = PortWindowSetTimer(nullptr, 0, periodMs, Tick);
    }
    ~CModalScript() {
        PortWindowKillTimer(nullptr, m_timer);
        s_current = nullptr;
    }
    size_t Done() const { return m_next; }

private:
    static void Tick(PortWnd, u32, u64, u32) {
        CModalScript* self = s_current;
        if (self && self->m_next < self->m_steps.size())
            self->m_steps[self->m_next++]();
    }
    static inline CModalScript* s_current = nullptr;
    std::vector<std::function<void()>> m_steps;
    size_t m_next = 0;
    u64 m_timer = 0;
};

// Moves the pointer to the centre of a screen rectangle.
inline void ModalPointAt(const PortRect& r) {
    PortInputSendMouseMove((r.left + r.right) / 2, (r.top + r.bottom) / 2);
}
inline void ModalClick(u32 button = 0) {
    PortInputSendButton(button, true);
    PortInputSendButton(button, false);
}
inline void ModalKey(u32 vk) {
    PortInputSendKey(vk, 0, 0);
    PortInputSendKey(vk, 0, KEYEVENTF_KEYUP);
}
