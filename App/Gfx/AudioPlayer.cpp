/*
 * Plays one music file for the whole program, answers level queries about a second decoded file,
 * and turns an audio file into a spectrum picture. The playback functions share s_player and reach
 * the sound through Output(), which builds the output on first use, so even a length or level
 * query can open the audio device. AudioCacheSamples fills s_cache, which AudioSampleCached then
 * reads without touching the player. AudioSaveImage uses neither and works on a stream of its own.
 * AudioPlayerDestroy releases the output and the cached values; a later playback call would build
 * a new output.
 */
#include "App/Gfx/AudioPlayer.h"

#include <emmintrin.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "App/Gfx/Package.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Core/Collections/Array.h"
#include "Services/File/File.h"
#include "Engine/Gr/Img/GrImage.h"
#include "Port/Audio/AudioOutput.h"

namespace {

// The level window: about what a player's level meter shows.
constexpr double LEVEL_WINDOW_SECONDS = 0.02;

// The settings live beside the output, not in it, so they can be set before any file is loaded and
// handed over again at each load.
struct CAudioPlayer {
    CAudioOutput* output = nullptr;
    wchar fileName[AUDIO_NAME_CHARS] = {};
    bool looping = false;
    bool paused = true;
    // The time reported while no file is loaded, in seconds.
    double ownClock = 0.0;
    float speed = 1.0f;
};

CAudioPlayer s_player;

CAudioSystemClock& SystemClock() {
    // Built on first use and kept until the process exits, because the null sink is given a
    // pointer to it.
    static CAudioSystemClock clock;
    return clock;
}

// The output, made on first use as ZX_AUDIO_OUTPUT says.
CAudioOutput& Output() {
    // "advance" leaves the sink null, so that AudioAdvance moves the music. "null" skips the
    // device and takes the silent sink. Any other value, or none, tries the device and falls back
    // to the silent sink when it does not open.
    if (!s_player.output) {
        const char* kind = std::getenv("ZX_AUDIO_OUTPUT");
        IAudioSink* sink = nullptr;
        if (kind && !std::strcmp(kind, "advance")) {
            sink = nullptr;
        } else {
            if (!(kind && !std::strcmp(kind, "null")))
                sink = AudioSinkOpenDevice(44100, 2);
            if (!sink)
                sink = new CAudioNullSink(&SystemClock());
        }
        s_player.output = new CAudioOutput(sink);
    }
    return *s_player.output;
}

// Holds levels from 0 to 1, interleaved by channel, not signed samples. A duration of 0 means that
// nothing is cached.
struct CSampleCache {
    TArray<float> values;
    u32 rate = 0;
    u32 channels = 0;
    double duration = 0.0;
};

CSampleCache s_cache;

// The file decoded, with errors logged under the caller's name.
bool DecodeDiskFile(const char* caller, const wchar* path, CAudioStream* stream) {
    TArray<u8> bytes;
    if (!PackageReadDiskFile(path, &bytes)) {
        LogPrintf(LOG_ERROR, "%s: cannot read '%S'", caller, path);
        return false;
    }
    const char* error = nullptr;
    if (!stream->Load(bytes.Ptr(), bytes.Count(), &error)) {
        LogPrintf(LOG_ERROR, "%s: cannot decode '%S': %s", caller, path, error ? error : "");
        return false;
    }
    return true;
}

// Only the upper end is limited, so callers must not pass a negative value. 0.5 gives floor(127.5)
// = 127; a NaN fails the comparison and gives 255.
u8 Scale255(double v) { return u8(std::floor(255.0 * (v < 1.0 ? v : 1.0))); }

}  // namespace

bool AudioSetFile(const wchar* path) {
    CAudioPlayer& p = s_player;
    CAudioOutput& output = Output();
    // The name is set only after a successful load, so a match means this file was loaded last. It
    // is not read again, and its position and pause state stay as they are.
    if (p.fileName[0] && !StrCmpI(p.fileName, path))
        return output.IsLoaded();
    // Cleared before the attempt: after a failed load the next call with the same path tries again
    // instead of returning early.
    p.fileName[0] = 0;
    output.Free();
    TArray<u8> bytes;
    if (!PackageReadFile(path, &bytes)) {
        LogPrintf(LOG_ERROR, "Error loading audio '%S'", path);
        return false;
    }
    const char* error = nullptr;
    output.SetLooping(p.looping);
    output.SetSpeed(p.speed);
    if (!output.Load(bytes.Ptr(), bytes.Count(), &error)) {
        LogPrintf(LOG_ERROR, "Error loading audio '%S': %s", path, error ? error : "");
        return false;
    }
    StrCopy(p.fileName, path, AUDIO_NAME_CHARS);
    p.paused = true;
    p.ownClock = 0.0;
    return true;
}

double AudioGetTime() {
    CAudioOutput& output = Output();
    return output.IsLoaded() ? output.GetTime() : s_player.ownClock;
}

void AudioSetTime(double seconds) {
    // The negated test turns a NaN into 0 as well as a negative time.
    if (!(seconds >= 0.0))
        seconds = 0.0;
    s_player.ownClock = seconds;
    Output().SetTime(seconds);
}

bool AudioGetPaused() { return s_player.paused; }

void AudioSetPaused(bool paused) {
    s_player.paused = paused;
    Output().SetPaused(paused);
}

float AudioGetSpeed() { return s_player.speed; }

void AudioSetSpeed(float speed) {
    s_player.speed = speed;
    Output().SetSpeed(speed);
}

bool AudioGetLooping() { return s_player.looping; }
// Only stored here; AudioSetFile hands it to the output when it next loads a file.
void AudioSetLooping(bool looping) { s_player.looping = looping; }

void AudioAdvance(double elapsed) {
    // With speed 2, an elapsed time of 0.5 s adds 1 s.
    if (!s_player.paused)
        s_player.ownClock += double(s_player.speed) * elapsed;
    Output().Advance(elapsed);  // moves the music only without an output
}

double AudioGetLength() { return Output().GetLength(); }

float AudioGetLevel() { return Output().GetPeak(LEVEL_WINDOW_SECONDS); }

void AudioGetSamples(float out[AUDIO_SAMPLE_COUNT]) { Output().GetSamples(out); }

void AudioGetSpectrum(float out[AUDIO_SAMPLE_COUNT]) { Output().GetSpectrum(out); }

const char* AudioGetOutputName() { return Output().SinkName(); }

void AudioPlayerDestroy() {
    delete s_player.output;
    s_player.output = nullptr;
    // Without this, setting the same file again would take the early return in AudioSetFile
    // against a new, empty output.
    s_player.fileName[0] = 0;
    s_cache.values.Free();
    s_cache.duration = 0.0;
}

namespace {

// Decoded samples as the cache keeps them, in place: as 16-bit samples,
// rounded as nearbyint rounds (in the current rounding mode), clipped, then
// |s| / 32768. Values past the 16-bit range are clipped to +-40000 first,
// where adding and taking away 1.5 * 2^52 rounds exactly; NaN stays NaN.
// Four samples at a time in two pairs of doubles: the bounds are the first
// operands of the comparisons, so that a NaN passes them as the scalar
// comparisons let it pass, and dividing by 32768 is multiplying by 2^-15.
void CacheLevels(float* samples, u32 count) {
    const __m128d scale = _mm_set1_pd(32768.0), unscale = _mm_set1_pd(1.0 / 32768.0);
    const __m128d wideLow = _mm_set1_pd(-40000.0), wideHigh = _mm_set1_pd(40000.0);
    const __m128d low = _mm_set1_pd(-32768.0), high = _mm_set1_pd(32767.0), magic = _mm_set1_pd(0x1.8p52);
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7FFFFFFFFFFFFFFFll));
    auto level = [&](__m128d s) {
        s = _mm_min_pd(wideHigh, _mm_max_pd(wideLow, _mm_mul_pd(s, scale)));
        // Near 1.5 * 2^52 neighbouring doubles are 1 apart, so the addition drops the fraction and
        // the subtraction brings the whole number back. A compiler option that lets floating-point
        // sums be regrouped would remove the rounding.
        s = _mm_sub_pd(_mm_add_pd(s, magic), magic);
        // The range is uneven: an input of -1.0 gives level 1, while +1.0 is clipped to 32767 and
        // gives 32767 / 32768.
        s = _mm_min_pd(high, _mm_max_pd(low, s));
        return _mm_cvtpd_ps(_mm_mul_pd(_mm_and_pd(s, magnitude), unscale));
    };
    u32 i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m128 four = _mm_loadu_ps(samples + i);
        const __m128 first = level(_mm_cvtps_pd(four));
        // The conversion reads only the two lower floats, so the upper pair is moved down first.
        const __m128 second = level(_mm_cvtps_pd(_mm_movehl_ps(four, four)));
        _mm_storeu_ps(samples + i, _mm_movelh_ps(first, second));
    }
    // The last one to three samples take the same steps, so a level does not depend on where its
    // run was split.
    for (; i < count; ++i) {
        double s = double(samples[i]) * 32768.0;
        s = s < -40000.0 ? -40000.0 : s > 40000.0 ? 40000.0 : s;
        s = (s + 0x1.8p52) - 0x1.8p52;
        s = s < -32768.0 ? -32768.0 : s > 32767.0 ? 32767.0 : s;
        samples[i] = float(std::fabs(s) / 32768.0);
    }
}

}  // namespace

bool AudioCacheSamples(const wchar* path) {
    // Emptied before anything can fail, so that after an error AudioSampleCached returns 0 and not
    // levels of the previous file.
    s_cache.values.SetCount(0);
    s_cache.duration = 0.0;
    s_cache.rate = s_cache.channels = 0;
    // Decoded straight into the cache, each run of samples turned into its
    // levels as it arrives: no second array of the whole file.
    TArray<u8> bytes;
    if (!PackageReadDiskFile(path, &bytes)) {
        LogPrintf(LOG_ERROR, "%s: cannot read '%S'", "cacheSamples", path);
        return false;
    }
    CAudioInfo info;
    const char* error = nullptr;
    bool ok = AudioDecodeMemory(bytes.Ptr(), bytes.Count(), &info, &s_cache.values, &error, CacheLevels);
    if (ok && !info.frames) {
        ok = false;
        error = "no samples";
    }
    if (!ok) {
        s_cache.values.SetCount(0);
        LogPrintf(LOG_ERROR, "%s: cannot decode '%S': %s", "cacheSamples", path, error ? error : "");
        return false;
    }
    const u32 count = s_cache.values.Count();  // frames x channels, bounded by the decoder
    s_cache.rate = info.rate;
    s_cache.channels = info.channels;
    // 96000 values at 48000 Hz in two channels last 1 s.
    s_cache.duration = double(count) / info.rate / info.channels;
    return true;
}

double AudioSampleCacheDuration() { return s_cache.duration; }

float AudioSampleCached(float time, float width) {
    u32 count = s_cache.values.Count();
    // Written as negated comparisons so that a NaN time is refused too.
    if (!count || !(time >= 0.0f) || !(double(time) < s_cache.duration))
        return 0.0f;
    u32 channels = s_cache.channels;
    u64 frames = count / channels;
    double want = double(width) * s_cache.rate;
    // The window is 1 to 1024 frames: at 48000 Hz a width of 1/64 s gives 750, and 1/32 s gives
    // 1500, cut to 1024. The limits are tested before the cast, which is undefined for a negative
    // or huge value; a NaN width ends at 1.
    u64 n = want >= 1024.0 ? 1024 : want >= 1.0 ? u64(want) : 1;
    // Multiplying by the channel count last makes the window start on a frame's first channel. For
    // 96000 stereo frames lasting 2 s, time 1 gives frame 47999 and index 95998.
    u64 start = u64(double(time) / s_cache.duration * double(frames - 1)) * channels;
    u64 end = start + n * channels;
    if (end > count - 1)
        end = count - 1;
    float peak = 0.0f;
    // A cached level can be NaN; fmax then keeps the other operand, so the peak stays a number.
    for (u64 i = start; i < end; ++i)
        peak = std::fmax(peak, s_cache.values[u32(i)]);
    return peak;
}

bool AudioSaveImage(const wchar* input, const wchar* outputPath, u32) {
    CAudioStream stream;
    if (!DecodeDiskFile("saveImage", input, &stream))
        return false;
    const CAudioInfo& info = stream.Info();
    if (info.channels != 2) {
        LogPrintf(LOG_ERROR, "saveImage: '%S' has %u channels, not 2", input, info.channels);
        return false;
    }
    constexpr u32 WIDTH = AUDIO_SAMPLE_COUNT;
    // One row per AUDIO_FFT_SIZE frames, and one more for a partial last block. When the frames
    // divide evenly the loop below does not reach that extra row.
    u64 rows = info.frames / AUDIO_FFT_SIZE + 1;
    std::size_t bytes = 0;
    if (rows > AUDIO_IMAGE_MAX_ROWS || !MemMulSize(std::size_t(rows), WIDTH * 4, &bytes)) {
        LogPrintf(LOG_ERROR, "saveImage: '%S' is too long for an image (%llu rows)", input,
                  static_cast<unsigned long long>(rows));
        return false;
    }
    u8* pixels = static_cast<u8*>(MEMALLOCZ(bytes));
    float f[AUDIO_SAMPLE_COUNT];
    for (u64 row = 0; row * AUDIO_FFT_SIZE < info.frames; ++row) {
        stream.GetSpectrumFrom(row * AUDIO_FFT_SIZE, f);
        double energy = 0.0;
        for (float v : f)
            energy += double(v) * v;
        // Loudness of the row from the root mean square of its spectrum: if each value is 1/32, 16
        // / 32 = 0.5 gives 127.
        u32 level = Scale255(16.0 * std::sqrt(energy / AUDIO_SAMPLE_COUNT));
        u8* out = pixels + row * WIDTH * 4;
        for (u32 i = 0; i < WIDTH; ++i, out += 4) {
            double v = f[i] < 0.0f ? 0.0 : f[i] > 1.0f ? 1.0 : f[i];
            // Three gains spread quiet and loud values over the colours: red is full from 1/512,
            // green from 1/128, blue from 1/16. A value of 1/256 gives blue 15, green 127, red
            // 255.
            out[0] = Scale255(16.0 * v);   // blue
            out[1] = Scale255(128.0 * v);  // green
            out[2] = Scale255(512.0 * v);  // red
            // Alpha draws a bar as long as the row is loud: level 127 fills the first 254 pixels
            // with 127 and leaves the rest 0.
            out[3] = i < 2 * level ? u8(level) : 0;
        }
    }
    // Encoded in memory, then saved before returning, so that the file is
    // complete when the script goes on; a failed save leaves an older image
    // as it was.
    const byte* levels[1] = {pixels};
    ImgFileData data;
    bool ok = GrImageWrite(&data, outputPath, levels, nullptr, GR_FORMAT_ARGB_8888, Coord2u{WIDTH, u32(rows)}, 1);
    // Freed before the result is tested, so both error returns below leave nothing behind.
    MemFree(pixels);
    if (!ok) {
        LogPrintf(LOG_ERROR, "saveImage: no image writer takes '%S'", outputPath);
        return false;
    }
    if (!FileSave(outputPath, data.Ptr(), data.Count())) {
        LogPrintf(LOG_ERROR, "saveImage: cannot write '%S'", outputPath);
        return false;
    }
    return true;
}
