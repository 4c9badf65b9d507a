/*
 * Queues MIDI messages and hands them to a callback on one worker thread. Send queues under m_lock
 * and wakes Run, which calls back with the lock released, so the callback may itself call Send.
 * WaitDelivered shares the same condition and needs m_busy to cover a message already popped but
 * still in its callback.
 */
#include <chrono>

#include "Core/Common/Thread.h"
#include "Port/Midi/MidiInput.h"

CMidiFakeSource::~CMidiFakeSource() {
    if (!m_thread)
        return;
    {
        // Run tests m_stop before the queue, so messages still waiting at destruction are dropped.
        std::lock_guard<std::mutex> hold(m_lock);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread->StopAndWait();
    m_thread->Release();
}

u32 CMidiFakeSource::Body(IThreadContext*, void* param) {
    static_cast<CMidiFakeSource*>(param)->Run();
    return 0;
}

bool CMidiFakeSource::Start(FMidiShortMessage callback, void* user) {
    if (m_thread || !callback)
        return false;
    // Stored before the thread exists, because Run reads both without the lock.
    m_callback = callback;
    m_user = user;
    if (!ThreadCreate(Body, this, u"MIDI fake input", &m_thread)) {
        m_thread = nullptr;
        return false;
    }
    return true;
}

void CMidiFakeSource::Send(u32 message) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_queue.push_back(message);
    }
    m_changed.notify_all();
}

bool CMidiFakeSource::WaitDelivered(u32 timeoutMs) {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_queue.empty() && !m_busy; });
}

void CMidiFakeSource::Run() {
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
        m_changed.wait(hold, [&] { return m_stop || !m_queue.empty(); });
        if (m_stop)
            return;
        u32 message = m_queue.front();
        m_queue.pop_front();
        m_busy = true;
        hold.unlock();
        m_callback(m_user, message);
        hold.lock();
        m_busy = false;
        m_changed.notify_all();
    }
}
