/*
 * Plays a decoded stream through a sink and works out the music time from what the sink has
 * played. Run, on its own thread, resamples chunks, records for each a mark tying sink frames to
 * stream positions, and writes it; PositionLocked maps the heard frame count back through those
 * marks. During playback a seek, pause or speed change is StopThread, which saves the heard
 * position in m_pos, then the change, then StartThread, which resumes from m_pos. m_lock guards
 * the shared state but is released during Write and while the thread is joined.
 */
#include "Port/Audio/AudioOutput.h"

#include <cmath>

#include "Core/Basics/Log.h"
#include "Core/Common/Thread.h"

namespace {

// The clock of the null sink that stands in for a device that failed.
CAudioSystemClock& FallbackClock() {
    static CAudioSystemClock clock;
    return clock;
}

// Stream frames per sink frame: the factor times the rate, truncated to
// whole frames per second as a device's rate setting is, and bounded.
double Step(float speed, u32 rate) {
    // At 44100 Hz a factor of 1.5 gives 66150 and a step of 1.5; 0.00001 gives 0.441, truncated to
    // 0, so the step is 0 and the music stands still. NaN also ends as 0.
    double perSecond = std::trunc(double(speed) * rate);
    if (!(perSecond > 0.0))
        return 0.0;
    double step = perSecond / rate;
    return step > 64.0 ? 64.0 : step;
}

}  // namespace

CAudioOutput::CAudioOutput(IAudioSink* sink) : m_sink(sink) {}

CAudioOutput::~CAudioOutput() {
    StopThread();
    delete m_sink;
}

u32 CAudioOutput::ThreadBody(IThreadContext*, void* param) {
    static_cast<CAudioOutput*>(param)->Run();
    return 0;
}

bool CAudioOutput::Load(const void* data, u64 bytes, const char** error) {
    // Run works on the stream's samples and m_chunk, both replaced below, so it must have ended
    // first.
    StopThread();
    std::lock_guard<std::mutex> hold(m_lock);
    m_paused = true;
    m_pos = 0.0;
    m_stream.paused = true;
    if (!m_stream.Load(data, bytes, error))
        return false;
    const CAudioInfo& info = m_stream.Info();
    m_chunk.assign(std::size_t(AUDIO_OUTPUT_CHUNK_FRAMES) * info.channels, 0.0f);
    if (m_sink && !m_sink->Open(info.rate, info.channels)) {
        LogPrintf(LOG_ERROR, "Sound output '%s' cannot play %u Hz, %u channels: playing on the null output",
                  m_sink->Name(), info.rate, info.channels);
        delete m_sink;
        m_sink = new CAudioNullSink(&FallbackClock());
        m_sink->Open(info.rate, info.channels);
    }
    m_outQueued = m_outWritten = m_heard = 0;
    return true;
}

void CAudioOutput::Free() {
    StopThread();
    std::lock_guard<std::mutex> hold(m_lock);
    m_stream.Free();
    m_pos = 0.0;
}

bool CAudioOutput::IsLoaded() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_stream.IsLoaded();
}

double CAudioOutput::GetLength() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_stream.GetLength();
}

// Extrapolates at the stream's rate from Run's last report, clamped between m_heard and
// m_outWritten, then looks up the mark holding that frame. The caller holds m_lock.
double CAudioOutput::PositionLocked(double now) {
    if (!m_thread || m_marks.empty())
        return m_pos;
    double rate = m_stream.Info().rate;
    double heard = double(m_heard) + (now - m_heardAt) * rate;
    if (!(heard >= double(m_heard)))
        heard = double(m_heard);
    if (heard > double(m_outWritten))
        heard = double(m_outWritten);
    const CMark& first = m_marks.front();
    if (heard <= double(first.outStart))
        return first.posStart;
    for (const CMark& mark : m_marks)
        if (heard < double(mark.outEnd)) {
            // For a mark of sink frames 2048 to 3072 playing stream frames 4096 to 6144 (speed 2),
            // heard at 2560 gives t = 0.5 and position 5120.
            double t = (heard - double(mark.outStart)) / double(mark.outEnd - mark.outStart);
            return mark.posStart + t * (mark.posEnd - mark.posStart);
        }
    return m_marks.back().posEnd;
}

double CAudioOutput::GetTime() {
    // Called before the lock is taken, because it locks m_lock itself and a std::mutex cannot be
    // locked twice by one thread.
    ReplaceFailedSink();
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_stream.IsLoaded())
        return 0.0;
    if (!m_sink)
        return m_stream.GetTime();
    return PositionLocked(m_sink->Now()) / m_stream.Info().rate;
}

void CAudioOutput::SetTime(double seconds) {
    StopThread();
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stream.SetTime(seconds);  // clamps
        m_pos = m_stream.GetTime() * m_stream.Info().rate;
    }
    StartThread();
}

bool CAudioOutput::GetPaused() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_paused;
}

void CAudioOutput::SetPaused(bool paused) {
    StopThread();
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_paused = paused;
        m_stream.paused = paused;
    }
    StartThread();
}

void CAudioOutput::SetSpeed(float speed) {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_thread) {
            m_speed = speed;
            m_stream.speed = speed;
            return;
        }
    }
    // What the sink holds was read at the old speed: drop it, so that the
    // music time goes at the new speed from now on.
    StopThread();
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_speed = speed;
        m_stream.speed = speed;
    }
    StartThread();
}

void CAudioOutput::SetLooping(bool looping) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_looping = looping;
    m_stream.looping = looping;
}

void CAudioOutput::Advance(double elapsed) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_sink)
        m_stream.Advance(elapsed);
}

// Run does not move the stream's own time, so it is set to the heard position before samples or
// levels are taken.
void CAudioOutput::SyncStreamLocked() {
    if (m_sink && m_stream.IsLoaded())
        m_stream.SetTime(PositionLocked(m_sink->Now()) / m_stream.Info().rate);
}

void CAudioOutput::GetSamples(float out[AUDIO_SAMPLE_COUNT]) {
    std::lock_guard<std::mutex> hold(m_lock);
    SyncStreamLocked();
    m_stream.GetSamples(out);
}

void CAudioOutput::GetSpectrum(float out[AUDIO_SAMPLE_COUNT]) {
    std::lock_guard<std::mutex> hold(m_lock);
    SyncStreamLocked();
    m_stream.GetSpectrum(out);
}

float CAudioOutput::GetPeak(double windowSeconds) {
    std::lock_guard<std::mutex> hold(m_lock);
    SyncStreamLocked();
    return m_stream.GetPeak(windowSeconds);
}

const char* CAudioOutput::SinkName() {
    ReplaceFailedSink();
    std::lock_guard<std::mutex> hold(m_lock);
    return m_sink ? m_sink->Name() : "none";
}

void CAudioOutput::StartThread() {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_sink || m_thread || m_paused || !m_stream.IsLoaded())
        return;
    if (!m_looping && m_pos >= double(m_stream.Info().frames))
        return;  // at the end: nothing to play
    m_readPos = m_pos;
    m_marks.clear();
    m_outQueued = m_outWritten;
    m_heard = m_outWritten;
    m_sink->Start();
    m_heardAt = m_sink->Now();
    m_stop = false;
    // m_lock is held until m_thread is stored; Run locks it first thing, so it cannot get ahead of
    // that.
    if (!ThreadCreate(ThreadBody, this, u"Music output", &m_thread))
        m_thread = nullptr;  // stays paused in effect: the time stands still
}

void CAudioOutput::StopThread() {
    IThread* thread;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        thread = m_thread;
        if (!thread)
            return;
        m_stop = true;
    }
    // m_stop is set before Wake, so a waiting Write finds it on waking. m_lock must be free during
    // the join, since Run locks it again after Write.
    m_sink->Wake();
    thread->StopAndWait();
    // The thread is gone: what was heard until now is the position, and the
    // rest is dropped.
    std::lock_guard<std::mutex> hold(m_lock);
    // Must come before m_thread and the marks are cleared: without either, PositionLocked just
    // returns the old m_pos.
    m_pos = PositionLocked(m_sink->Now());
    m_thread = nullptr;
    thread->Release();
    m_marks.clear();
    m_sink->Drop();
    m_outQueued = m_outWritten;
}

void CAudioOutput::ReplaceFailedSink() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_failed)
            return;
    }
    // Ends the thread and takes the position by the old sink's clock, so it must precede the
    // delete. The frame counts then restart at 0 while m_pos carries the music over.
    StopThread();
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_failed = false;
        delete m_sink;
        m_sink = new CAudioNullSink(&FallbackClock());
        const CAudioInfo& info = m_stream.Info();
        m_sink->Open(info.rate ? info.rate : 44100, info.channels ? info.channels : 2);
        m_outQueued = m_outWritten = m_heard = 0;
    }
    StartThread();
}

void CAudioOutput::Run() {
    std::unique_lock<std::mutex> hold(m_lock);
    const u32 channels = m_stream.Info().channels;
    const double frames = double(m_stream.Info().frames);
    const float* samples = m_stream.Samples();
    while (!m_stop.load()) {
        // Read one chunk at the speed factor, interpolating between frames;
        // a chunk ends where the stream ends (or wraps).
        double step = Step(m_speed, m_stream.Info().rate);
        double pos = m_readPos;
        if (pos >= frames) {
            // m_thread stays set after this exit, so PositionLocked goes on extrapolating up to
            // m_outWritten while the sink plays out.
            if (!m_looping)
                break;  // the sink plays out what it holds
            pos = m_readPos = 0.0;
        }
        u32 count = 0;
        for (; count < AUDIO_OUTPUT_CHUNK_FRAMES; ++count) {
            double at = pos + count * step;
            if (at >= frames)
                break;
            u64 i = u64(at);
            float t = float(at - double(i));
            // The last frame blends into the first when looping and into itself otherwise. At
            // 10.25, i is 10, t is 0.25 and the output lies a quarter of the way to frame 11.
            u64 next = i + 1 < u64(frames) ? i + 1 : (m_looping ? 0 : i);
            const float* a = samples + i * channels;
            const float* b = samples + next * channels;
            float* out = m_chunk.data() + std::size_t(count) * channels;
            for (u32 c = 0; c < channels; ++c)
                out[c] = a[c] + t * (b[c] - a[c]);
        }
        if (count == 0) {  // a step past the end from the last frame
            m_readPos = frames;
            continue;
        }
        double end = pos + count * step;
        if (end > frames)
            end = frames;
        m_marks.push_back(CMark{m_outQueued, m_outQueued + count, pos, end});
        m_outQueued += count;
        m_readPos = end;

        // Write can wait for room, so the owner's calls must be able to take the lock meanwhile.
        // m_chunk needs no lock here: Load resizes it only after stopping this thread.
        hold.unlock();
        i64 took = m_sink->Write(m_chunk.data(), count, m_stop);
        u64 delay = m_sink->Delay();
        double now = m_sink->Now();
        hold.lock();
        if (took < 0) {
            // This thread cannot swap the sink itself, as StopThread would wait for the very
            // thread calling it. The flag is acted on by GetTime and SinkName.
            m_failed = true;
            break;
        }
        m_outWritten += u64(took) < count ? u64(took) : count;
        // With 5120 frames written and a delay of 4096, 1024 have been heard; a delay above the
        // total gives 0 instead of wrapping.
        m_heard = m_outWritten - (delay < m_outWritten ? delay : m_outWritten);
        m_heardAt = now;
        // One mark is kept even when fully heard, since PositionLocked falls back to m_pos when
        // there are none.
        while (m_marks.size() > 1 && m_marks.front().outEnd <= m_heard)
            m_marks.pop_front();
    }
}
