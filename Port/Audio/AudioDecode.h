// Music decoding from memory: WAV, OGG/Vorbis and MP3 (whatever libsndfile
// reads) into interleaved float samples in -1 ... 1.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"

// Files whose decoded samples would pass this are refused before any buffer
// grows (about 10 minutes of 8-channel 192 kHz audio is far below it).
constexpr u64 AUDIO_DECODE_MAX_SAMPLES = u64(1) << 28;

struct CAudioInfo {
    u32 rate = 0;
    u32 channels = 0;
    u64 frames = 0;
};

// Decodes the whole file in memory; false (nothing in out) when the data is
// no sound file libsndfile reads, is an Ogg Vorbis stream whose headers are
// damaged (refused before libsndfile sees it, which would leak on it), has
// no channels or rate, or would decode to more than AUDIO_DECODE_MAX_SAMPLES
// samples. error (may be null) gets
// the reason. transform (may be null) is called on each run of samples as
// soon as it is decoded, while it is still in the processor's cache, and may
// change them in place.
typedef void (*FAudioDecodeTransform)(float* samples, u32 count);
bool AudioDecodeMemory(const void* data, u64 bytes, CAudioInfo* info, TArray<float>* out,
                       const char** error = nullptr, FAudioDecodeTransform transform = nullptr);
