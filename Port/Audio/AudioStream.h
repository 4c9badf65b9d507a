// One decoded music stream and its clock, without a device: the position
// moves only by Advance (the null output, paced by the caller's own clock or
// a test's), at the speed factor, stopping at the end or wrapping when
// looping. Samples, level and spectrum read the frames just before the
// position.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Port/Audio/AudioDecode.h"

constexpr u32 AUDIO_SAMPLE_COUNT = 512;    // samples and spectrum values handed out
constexpr u32 AUDIO_FFT_SIZE = 1024;       // points of the spectrum's transform

class CAudioStream {
public:
    CAudioStream();
    ~CAudioStream();
    CAudioStream(const CAudioStream&) = delete;
    CAudioStream& operator=(const CAudioStream&) = delete;

    // Replaces the stream by the decoded file; false (the stream empty) when
    // the data does not decode.
    bool Load(const void* data, u64 bytes, const char** error = nullptr);
    void Free();
    bool IsLoaded() const { return m_info.frames != 0; }
    const CAudioInfo& Info() const { return m_info; }
    // The decoded frames, channels interleaved (Info().frames of them).
    const float* Samples() const { return m_samples.Ptr(); }

    // Moves the position by elapsed seconds of playing at the speed factor,
    // unless paused.
    void Advance(double elapsed);
    double GetTime() const;
    void SetTime(double seconds);  // clamped to the stream
    double GetLength() const;
    bool paused = true;
    bool looping = false;
    float speed = 1.0f;

    // The latest AUDIO_SAMPLE_COUNT values, channels interleaved (256
    // frames of a stereo stream), oldest first; zeros before the start.
    void GetSamples(float out[AUDIO_SAMPLE_COUNT]) const;
    // Magnitudes of the first AUDIO_SAMPLE_COUNT bins of a Hann-windowed
    // transform of the latest AUDIO_FFT_SIZE samples, scaled so that a full
    // scale sine at a bin's centre reads about 1.
    void GetSpectrum(float out[AUDIO_SAMPLE_COUNT]) const;
    // The same transform of the AUDIO_FFT_SIZE frames from `first` on
    // (zeros past the end), whatever the position.
    void GetSpectrumFrom(u64 first, float out[AUDIO_SAMPLE_COUNT]) const;
    // The peak absolute sample over the window of seconds before the
    // position, counted in frames at the stream's rate over all channels.
    float GetPeak(double windowSeconds) const;

private:
    // The channels' mean of `count` frames ending before frame `end`.
    void Mono(float* out, u32 count, u64 end) const;
    void Transform(float in[AUDIO_FFT_SIZE], float out[AUDIO_SAMPLE_COUNT]) const;

    CAudioInfo m_info;
    TArray<float> m_samples;
    double m_position = 0.0;  // frames
    void* m_fft = nullptr;
};
