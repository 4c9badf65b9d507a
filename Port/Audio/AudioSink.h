// Where an output's frames go: a sound device, or the null sink that takes
// them at the real rate of a clock and plays them nowhere. The owner opens,
// drops and closes; one writer thread writes while it runs, and only Wake and
// Now may be called from another thread meanwhile.
#pragma once

#include <atomic>

#include "Core/Basics/Types.h"
#include "Port/Audio/AudioClock.h"

class IAudioSink {
public:
    virtual ~IAudioSink() = default;
    virtual const char* Name() const = 0;
    // Prepares for interleaved float frames at this rate and channel count,
    // discarding anything queued; false when the sink cannot play them.
    virtual bool Open(u32 rate, u32 channels) = 0;
    // Takes the frames, waiting while the sink is full, until all are taken
    // or `stop` is set (then Wake is called). The frames taken, or -1 when
    // the sink has failed for good.
    virtual i64 Write(const float* frames, u32 count, const std::atomic<bool>& stop) = 0;
    // Frames taken and not yet heard.
    virtual u64 Delay() = 0;
    // Discards the frames not yet heard.
    virtual void Drop() = 0;
    // Playing starts (again) now: called before the writer starts.
    virtual void Start() = 0;
    // Wakes a Write waiting in another thread; any thread.
    virtual void Wake() = 0;
    // The clock Delay is measured against, in seconds; any thread.
    virtual double Now() = 0;
};

// Takes frames as a device would, at the clock's pace, keeping at most
// `bufferSeconds` of them queued. Frames behind the clock (a late writer)
// count as heard as soon as they are taken, so its clock, not the writer,
// sets how fast the music goes. Start sets where the clock starts.
class CAudioNullSink final : public IAudioSink {
public:
    explicit CAudioNullSink(IAudioClock* clock, double bufferSeconds = 0.1);
    const char* Name() const override { return "null"; }
    bool Open(u32 rate, u32 channels) override;
    i64 Write(const float* frames, u32 count, const std::atomic<bool>& stop) override;
    u64 Delay() override;
    void Drop() override;
    void Start() override;
    void Wake() override { m_clock->Wake(); }
    double Now() override { return m_clock->Now(); }

    // Frames taken since the sink was made (any thread).
    u64 Written() const { return m_written.load(); }

private:
    u64 Heard(double now) const;

    IAudioClock* m_clock;
    double m_bufferSeconds;
    u32 m_rate = 44100;
    u64 m_capacity = 4410;
    std::atomic<u64> m_written{0};
    u64 m_base = 0;      // frames heard when the clock started
    double m_start = 0;  // the clock then
    bool m_idle = true;
};

// The system's default sound device through ALSA (or the named ALSA PCM),
// opened for the rate and channel count; null when there is none or it
// refuses them. ALSA's own error printing is silenced.
IAudioSink* AudioSinkOpenDevice(u32 rate, u32 channels, const char* device = "default");
