// Fuzz target of music decoding from memory: any input either decodes to a
// whole number of frames within the sample limit or is refused empty-handed.
// The corpus holds small WAV, OGG (Vorbis, Opus) and MP3 files written by
// libsndfile, so that mutations reach each format's reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Port/Audio/AudioDecode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CAudioInfo info;
    TArray<float> samples;
    if (AudioDecodeMemory(data, size, &info, &samples)) {
        if (!info.channels || !info.rate || samples.Count() != info.frames * info.channels ||
            samples.Count() > AUDIO_DECODE_MAX_SAMPLES)
            abort();
    } else if (samples.Count()) {
        abort();
    }
    return 0;
}
