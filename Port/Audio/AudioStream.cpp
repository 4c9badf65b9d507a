/*
 * Keeps decoded samples in memory and a fractional frame position over them. Load fills both,
 * Advance and SetTime move the position, and the sample, spectrum and peak readers look back from
 * it without changing it. Both spectrum calls mix to mono through Mono, then share Transform. A
 * frame count of zero means nothing is loaded, and the readers then give zeros.
 */
#include "Port/Audio/AudioStream.h"

#include <kiss_fftr.h>

#include <cmath>
#include <cstring>

// The plan depends only on the transform size, so it outlives Load and Free and goes with the
// object.
CAudioStream::CAudioStream() { m_fft = kiss_fftr_alloc(AUDIO_FFT_SIZE, 0, nullptr, nullptr); }

CAudioStream::~CAudioStream() { kiss_fftr_free(m_fft); }

bool CAudioStream::Load(const void* data, u64 bytes, const char** error) {
    Free();
    if (!AudioDecodeMemory(data, bytes, &m_info, &m_samples, error))
        return false;
    if (!m_info.frames) {
        if (error)
            *error = "no samples";
        Free();
        return false;
    }
    return true;
}

void CAudioStream::Free() {
    m_samples.SetCount(0);
    m_info = CAudioInfo{};
    m_position = 0.0;
}

void CAudioStream::Advance(double elapsed) {
    // Written as a negated comparison so that a NaN elapsed time is refused too.
    if (paused || !IsLoaded() || !(elapsed > 0.0))
        return;
    double frames = double(m_info.frames);
    m_position += elapsed * double(speed) * m_info.rate;
    if (!std::isfinite(m_position) || m_position < 0.0)
        m_position = 0.0;
    // The remainder handles several wraps in one step: with 1000 frames, position 2500 becomes
    // 500.
    if (m_position >= frames)
        m_position = looping ? std::fmod(m_position, frames) : frames;
}

double CAudioStream::GetTime() const { return IsLoaded() ? m_position / m_info.rate : 0.0; }

void CAudioStream::SetTime(double seconds) {
    if (!IsLoaded())
        return;
    double frames = std::isfinite(seconds) ? seconds * m_info.rate : 0.0;
    m_position = frames < 0.0 ? 0.0 : frames > double(m_info.frames) ? double(m_info.frames) : frames;
}

double CAudioStream::GetLength() const { return IsLoaded() ? double(m_info.frames) / m_info.rate : 0.0; }

void CAudioStream::Mono(float* out, u32 count, u64 end) const {
    u32 channels = m_info.channels;
    for (u32 i = 0; i < count; ++i) {
        u64 back = count - i;
        float sum = 0.0f;
        // Frames outside the stream read as zero: with count 1024 and end 1000, the first 24
        // outputs are zero and out[24] is frame 0.
        if (IsLoaded() && back <= end && end - back < m_info.frames) {
            const float* frame = m_samples.Ptr() + (end - back) * channels;
            for (u32 c = 0; c < channels; ++c)
                sum += frame[c];
            sum /= float(channels);
        }
        out[i] = sum;
    }
}

void CAudioStream::GetSamples(float out[AUDIO_SAMPLE_COUNT]) const {
    // Counted in interleaved values, not frames, from a whole frame so the channel order holds.
    u64 end = IsLoaded() ? u64(m_position) * m_info.channels : 0;
    for (u32 i = 0; i < AUDIO_SAMPLE_COUNT; ++i) {
        u64 back = AUDIO_SAMPLE_COUNT - i;
        out[i] = back <= end ? m_samples[u32(end - back)] : 0.0f;
    }
}

void CAudioStream::GetSpectrum(float out[AUDIO_SAMPLE_COUNT]) const {
    float in[AUDIO_FFT_SIZE];
    Mono(in, AUDIO_FFT_SIZE, u64(m_position));
    Transform(in, out);
}

void CAudioStream::GetSpectrumFrom(u64 first, float out[AUDIO_SAMPLE_COUNT]) const {
    float in[AUDIO_FFT_SIZE];
    Mono(in, AUDIO_FFT_SIZE, first + AUDIO_FFT_SIZE);
    Transform(in, out);
}

void CAudioStream::Transform(float in[AUDIO_FFT_SIZE], float out[AUDIO_SAMPLE_COUNT]) const {
    if (!m_fft) {
        std::memset(out, 0, AUDIO_SAMPLE_COUNT * sizeof(float));
        return;
    }
    const double pi = 3.14159265358979323846;
    // Windows the caller's scratch buffer in place; the weight is 0 at i = 0 and 1 at i = 512.
    for (u32 i = 0; i < AUDIO_FFT_SIZE; ++i)
        in[i] *= float(0.5 - 0.5 * std::cos(2.0 * pi * i / AUDIO_FFT_SIZE));
    // A real transform of 1024 points gives 513 bins; the last one is not handed out.
    kiss_fft_cpx bins[AUDIO_FFT_SIZE / 2 + 1];
    kiss_fftr(static_cast<kiss_fftr_cfg>(m_fft), in, bins);
    // A Hann window halves a sine's amplitude; a real sine puts half of it
    // in each of two mirrored bins: 4 / N brings a full-scale sine to 1.
    for (u32 i = 0; i < AUDIO_SAMPLE_COUNT; ++i)
        out[i] = std::sqrt(bins[i].r * bins[i].r + bins[i].i * bins[i].i) * 4.0f / AUDIO_FFT_SIZE;
}

float CAudioStream::GetPeak(double windowSeconds) const {
    if (!IsLoaded() || !(windowSeconds > 0.0))
        return 0.0f;
    u64 end = u64(m_position);
    double want = windowSeconds * m_info.rate;
    // Compared as doubles before the cast, so a huge window is cut to the frames already played.
    u64 frames = want >= double(end) ? end : u64(want);
    float peak = 0.0f;
    const float* p = m_samples.Ptr() + (end - frames) * m_info.channels;
    for (u64 i = 0; i < frames * m_info.channels; ++i)
        peak = std::fmax(peak, std::fabs(p[i]));
    return peak;
}
