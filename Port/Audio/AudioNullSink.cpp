/*
 * Simulates a device by arithmetic on a clock: samples are counted, not looked at. Write adds to
 * m_written, and the frames heard are m_base plus the time since m_start times the rate, held to
 * m_written at most. While m_idle is set, everything written counts as heard, so Drop has nothing
 * else to change.
 */
#include "Port/Audio/AudioSink.h"

#include <cmath>

CAudioNullSink::CAudioNullSink(IAudioClock* clock, double bufferSeconds)
    : m_clock(clock), m_bufferSeconds(bufferSeconds > 0.001 ? bufferSeconds : 0.001) {}

bool CAudioNullSink::Open(u32 rate, u32 channels) {
    if (!rate || !channels)
        return false;
    m_rate = rate;
    m_capacity = u64(std::ceil(m_bufferSeconds * rate));
    Drop();
    return true;
}

u64 CAudioNullSink::Heard(double now) const {
    u64 written = m_written.load();
    if (m_idle)
        return written;
    double elapsed = (now - m_start) * m_rate;
    if (!(elapsed > 0.0))
        return m_base;
    if (elapsed >= double(written - m_base))
        return written;
    return m_base + u64(elapsed);
}

i64 CAudioNullSink::Write(const float*, u32 count, const std::atomic<bool>& stop) {
    u32 done = 0;
    while (done < count && !stop.load()) {
        double now = m_clock->Now();
        if (m_idle)
            Start();
        u64 queued = m_written.load() - Heard(now);
        u64 room = queued < m_capacity ? m_capacity - queued : 0;
        u32 left = count - done;
        if (room == 0) {
            // Wait until a quarter of the buffer (or the rest) fits.
            u64 need = m_capacity / 4 < left ? m_capacity / 4 : left;
            if (!need)
                need = 1;
            // Half a frame is added because Heard truncates. At 44100 Hz with capacity 4410, 4410
            // written, m_base 0 and 1024 left, need is 1024 and the deadline is 1024.5 / 44100 s
            // after m_start, when Heard gives 1024.
            double until = m_start + (double(m_written.load() + need - m_capacity - m_base) + 0.5) / m_rate;
            m_clock->WaitUntil(until, &stop);
            continue;
        }
        u32 take = room < left ? u32(room) : left;
        m_written += take;
        done += take;
    }
    return done;
}

u64 CAudioNullSink::Delay() { return m_written.load() - Heard(m_clock->Now()); }

void CAudioNullSink::Drop() { m_idle = true; }

void CAudioNullSink::Start() {
    m_idle = false;
    // What was written before the restart counts as heard, so Delay begins at 0.
    m_base = m_written.load();
    m_start = m_clock->Now();
}
