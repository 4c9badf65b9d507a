// One music stream played through a sink from a thread of its own: the
// thread reads the stream at the speed factor and writes to the sink, and the
// music time is the position of the frames the sink has actually played (its
// delay taken off what was written), not what was read. Without a sink the
// stream plays on the caller's clock: only Advance moves it.
//
// All calls come from one owner thread; the output's thread meets them under
// the output's lock. Pause and seek stop the thread and drop what the sink
// holds, so they take effect at once.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "Core/Basics/Types.h"
#include "Port/Audio/AudioSink.h"
#include "Port/Audio/AudioStream.h"

class IThread;

constexpr u32 AUDIO_OUTPUT_CHUNK_FRAMES = 1024;

class CAudioOutput {
public:
    // Takes the sink (null: the stream moves by Advance only). A sink that
    // fails for good is replaced by a null sink on the system clock.
    explicit CAudioOutput(IAudioSink* sink);
    ~CAudioOutput();
    CAudioOutput(const CAudioOutput&) = delete;
    CAudioOutput& operator=(const CAudioOutput&) = delete;

    // Replaces the stream (paused at 0); false (no stream) when the data does
    // not decode. A sink that cannot play the stream's format is replaced by
    // a null sink on the system clock.
    bool Load(const void* data, u64 bytes, const char** error = nullptr);
    void Free();
    bool IsLoaded();
    double GetLength();

    double GetTime();
    void SetTime(double seconds);  // clamped to the stream
    bool GetPaused();
    void SetPaused(bool paused);
    void SetSpeed(float speed);
    void SetLooping(bool looping);
    // Moves the stream by elapsed seconds at the speed factor when there is
    // no sink; nothing otherwise.
    void Advance(double elapsed);

    // As CAudioStream's, at the music time.
    void GetSamples(float out[AUDIO_SAMPLE_COUNT]);
    void GetSpectrum(float out[AUDIO_SAMPLE_COUNT]);
    float GetPeak(double windowSeconds);

    const char* SinkName();

private:
    struct CMark {  // one chunk: the sink frames it took and the stream span they play
        u64 outStart, outEnd;
        double posStart, posEnd;
    };

    static u32 ThreadBody(class IThreadContext* context, void* param);
    void Run();
    void StartThread();
    void StopThread();
    void ReplaceFailedSink();
    double PositionLocked(double now);  // stream frames heard by `now`
    void SyncStreamLocked();

    std::mutex m_lock;
    CAudioStream m_stream;
    IAudioSink* m_sink;
    IThread* m_thread = nullptr;
    std::atomic<bool> m_stop{false};
    bool m_failed = false;

    bool m_paused = true;
    bool m_looping = false;
    float m_speed = 1.0f;
    double m_pos = 0.0;      // stream frames heard while the thread is stopped
    double m_readPos = 0.0;  // next stream frame the thread reads
    u64 m_outQueued = 0;     // sink frames handed to Write
    u64 m_outWritten = 0;    // sink frames it took
    u64 m_heard = 0;         // sink frames heard at m_heardAt
    double m_heardAt = 0.0;
    std::deque<CMark> m_marks;
    std::vector<float> m_chunk;
};
