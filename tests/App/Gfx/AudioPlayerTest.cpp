// The sample cache and its peak window (counted in frames at the file's own
// rate over all channels), spectrum images written through the image files
// and read back, and their refusals.
#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "App/Gfx/AudioPlayer.h"
#include "Core/Basics/Str.h"
#include "Engine/Gr/Img/GrImage.h"
#include "Support/TestSupport.h"

namespace {

// A name in /tmp of this process alone.
std::string Temp(const std::string& name) { return "/tmp/" + std::to_string(getpid()) + "-" + name; }

// Writes 16-bit frames of the given channels at the rate; values as 16-bit
// sample numbers.
std::string WriteWav(const std::string& name, int rate, int channels, const std::vector<short>& samples) {
    std::string path = Temp(name);
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
    EXPECT_NE(sf, nullptr);
    if (sf) {
        sf_writef_short(sf, samples.data(), sf_count_t(samples.size() / channels));
        sf_close(sf);
    }
    return path;
}

std::u16string Wide(const std::string& path) {
    wchar wide[512];
    StrUtf8ToWide(wide, path.c_str(), 512);
    return std::u16string(wide);
}

}  // namespace

TEST(AudioSampleCache, PeakWindowInFramesOfTheFilesRateOverAllChannels) {
    EXPECT_EQ(AudioSampleCached(0.0f, 1.0f), 0.0f);  // nothing cached
    // 1000 Hz stereo, 100 frames: left k * 256, right -k * 128.
    std::vector<short> samples;
    for (int k = 0; k < 100; ++k) {
        samples.push_back(short(k * 256));
        samples.push_back(short(-k * 128));
    }
    std::string path = WriteWav("zx-cache-ä.wav", 1000, 2, samples);
    ASSERT_TRUE(AudioCacheSamples(Wide(path).c_str()));
    EXPECT_DOUBLE_EQ(AudioSampleCacheDuration(), 0.1);
    struct {
        float time, width, peak;
    } cases[] = {
        {0.05f, 0.015625f, 63 * 256 / 32768.0f},  // frames 49 .. 63 (15 frames, not 15 values)
        {0.05f, 0.0f, 49 * 256 / 32768.0f},   // one frame
        {0.05f, 5.0f, 99 * 256 / 32768.0f},   // 1024 frames at most, to the end
        {0.0999f, 0.0f, 98 * 256 / 32768.0f}, // last frame: never its last value
        {0.0f, 0.0f, 0.0f},
        {0.1f, 1.0f, 0.0f},                   // at the duration
        {0.2f, 1.0f, 0.0f},
        {-0.01f, 1.0f, 0.0f},
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(AudioSampleCached(c.time, c.width), c.peak) << c.time << " " << c.width;
    // 0.0999 s lands on frame 98: the window reaches frame 99's left value,
    // not the last one.
    std::vector<short> quiet(2 * 100, 0);
    quiet[2 * 99] = 16384;   // frame 99 left
    quiet[2 * 99 + 1] = -32768;  // the last value
    std::string last = WriteWav("zx-cache-last.wav", 1000, 2, quiet);
    ASSERT_TRUE(AudioCacheSamples(Wide(last).c_str()));
    EXPECT_FLOAT_EQ(AudioSampleCached(0.0999f, 5.0f), 0.5f);

    // A later file replaces the cache; one that cannot be read empties it.
    std::string mono = WriteWav("zx-cache-mono.wav", 2000, 1, std::vector<short>(400, 8192));
    ASSERT_TRUE(AudioCacheSamples(Wide(mono).c_str()));
    EXPECT_DOUBLE_EQ(AudioSampleCacheDuration(), 0.2);
    EXPECT_FLOAT_EQ(AudioSampleCached(0.1f, 0.001f), 0.25f);
    EXPECT_FALSE(AudioCacheSamples(u"/tmp/zx-no-such-file.wav"));
    EXPECT_EQ(AudioSampleCacheDuration(), 0.0);
    EXPECT_EQ(AudioSampleCached(0.0f, 0.01f), 0.0f);
    for (const std::string& p : {path, last, mono})
        std::remove(p.c_str());
}

// Float samples as the cache stores them: |s| of the 16-bit sample they
// round to (ties to even, as nearbyint rounds), clipped; values far outside
// the range, infinities and NaN included. Each value is the first five of
// six frames of a mono file, read back through one-frame windows.
TEST(AudioSampleCache, FloatSamplesRoundAndClipAsSixteenBitSamples) {
    const float inf = std::numeric_limits<float>::infinity();
    const float cases[] = {0.0f, 0.5f / 32768, 1.5f / 32768, -1.5f / 32768, 2.5f / 32768, 0.49f / 32768,
                           -0.51f / 32768, 12345.5f / 32768, 0.25f, -0.75f, 32766.5f / 32768, 32767.5f / 32768,
                           1.0f, -1.0f, -32768.5f / 32768, 2.0f, -3.0f, 1e30f, -1e30f, inf, -inf,
                           std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min()};
    for (float value : cases) {
        std::string path = Temp("zx-cache-float.wav");
        SF_INFO info{};
        info.samplerate = 1000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
        ASSERT_NE(sf, nullptr);
        const float frames[6] = {value, value, value, value, value, 0.0f};  // four at a time, then one by one
        sf_writef_float(sf, frames, 6);
        sf_close(sf);
        ASSERT_TRUE(AudioCacheSamples(Wide(path).c_str())) << value;
        double s = std::nearbyint(double(value) * 32768.0);
        s = s < -32768.0 ? -32768.0 : s > 32767.0 ? 32767.0 : s;
        const float want = std::isnan(s) ? 0.0f : float(std::fabs(s) / 32768.0);  // the peak skips NaN
        EXPECT_EQ(AudioSampleCached(0.0f, 0.0f), want) << value;       // frame 0
        EXPECT_EQ(AudioSampleCached(0.0049f, 0.0f), want) << value;    // frame 4
        std::remove(path.c_str());
    }
}

TEST(AudioSaveImage, SpectrumRowsPerThousandAndTwentyFourFramesReadBack) {
    // A 440 Hz sine at half scale, stereo, 44100 Hz: 44100 frames.
    std::vector<short> samples;
    for (int i = 0; i < 44100; ++i) {
        short s = short(std::lround(16384 * std::sin(2 * M_PI * 440.0 * i / 44100)));
        samples.push_back(s);
        samples.push_back(s);
    }
    std::string input = WriteWav("zx-spectrum.wav", 44100, 2, samples);
    std::string output = Temp("zx-spectrum-é.tga");
    ASSERT_TRUE(AudioSaveImage(Wide(input).c_str(), Wide(output).c_str(), 1));
    ImgMemBlock levels = nullptr;
    EGrFormat format;
    Coord2u dims{};
    ASSERT_TRUE(GrImageReadFile(Wide(output).c_str(), &levels, nullptr, &format, &dims, nullptr));
    EXPECT_EQ(dims.x, 512u);
    EXPECT_EQ(dims.y, 44100u / 1024 + 1);
    ASSERT_EQ(format, GR_FORMAT_ARGB_8888);
    const u8* row = levels[0] + 5 * 512 * 4;  // a full row inside the sine
    // Bin 10 (440 Hz) at about 0.5: every channel full; far bins dark.
    EXPECT_EQ(row[10 * 4 + 2], 255);
    EXPECT_EQ(row[10 * 4 + 1], 255);
    EXPECT_EQ(row[10 * 4 + 0], 255);
    EXPECT_LT(row[300 * 4 + 2], 8);
    // The level bar: alpha L over the first 2L columns, 0 after.
    u32 level = row[3];
    EXPECT_GT(level, 60u);
    EXPECT_LT(level, 160u);
    EXPECT_EQ(row[(2 * level - 1) * 4 + 3], level);
    EXPECT_EQ(row[2 * level * 4 + 3], 0);
    GrImageFree(levels);

    // 2048 frames: three rows, the last not reached by the data stays zero.
    samples.resize(2 * 2048);
    std::string shortInput = WriteWav("zx-spectrum-short.wav", 44100, 2, samples);
    std::string bmp = Temp("zx-spectrum-short.tga");
    ASSERT_TRUE(AudioSaveImage(Wide(shortInput).c_str(), Wide(bmp).c_str(), 0));
    ASSERT_TRUE(GrImageReadFile(Wide(bmp).c_str(), &levels, nullptr, &format, &dims, nullptr));
    EXPECT_EQ(dims.y, 3u);
    const u8* third = levels[0] + 2 * 512 * 4;
    for (u32 i = 0; i < 512 * 4; ++i)
        ASSERT_EQ(third[i], 0) << i;
    EXPECT_NE(levels[0][10 * 4 + 2], 0);
    GrImageFree(levels);

    // Refused: not stereo, not a sound file, no file, no writer for the name.
    std::string mono = WriteWav("zx-spectrum-mono.wav", 44100, 1, std::vector<short>(4096, 100));
    EXPECT_FALSE(AudioSaveImage(Wide(mono).c_str(), Wide(output).c_str(), 0));
    std::string never = Temp("zx-x.tga");
    EXPECT_FALSE(AudioSaveImage(Wide(output).c_str(), Wide(never).c_str(), 0));
    EXPECT_FALSE(AudioSaveImage(u"/tmp/zx-no-such-file.wav", Wide(never).c_str(), 0));
    EXPECT_FALSE(AudioSaveImage(Wide(input).c_str(), Wide(Temp("zx-x.unknown-extension")).c_str(), 0));
    EXPECT_NE(access(never.c_str(), F_OK), 0);
    for (const std::string& p : {input, output, shortInput, bmp, mono})
        std::remove(p.c_str());
}

// A spectrum image that cannot be saved (a file-size limit here; a full disk
// alike) reports false and leaves the image saved before as it was.
TEST(AudioSaveImage, AFailedSaveLeavesTheOldImage) {
    std::vector<short> samples(2 * 44100, 1000);
    std::string input = WriteWav("zx-keep.wav", 44100, 2, samples);
    std::string output = Temp("zx-keep.raw");
    {
        FILE* f = std::fopen(output.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs("the image saved before", f);
        std::fclose(f);
    }
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 4096;  // the image takes 512 x 44 x 4 bytes
    CTestErrorLog log;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    bool ok = AudioSaveImage(Wide(input).c_str(), Wide(output).c_str(), 0);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    EXPECT_FALSE(ok);
    // The file did open; the log says so beside the saver's own line.
    EXPECT_TRUE(log.Has("zx-keep.raw' did open for writing; the save failed after that")) << log.All();
    EXPECT_TRUE(log.Has("saveImage: cannot write")) << log.All();
    char back[64] = {};
    FILE* f = std::fopen(output.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    size_t n = std::fread(back, 1, sizeof back - 1, f);
    std::fclose(f);
    EXPECT_EQ(std::string(back, n), "the image saved before");
    EXPECT_TRUE(AudioSaveImage(Wide(input).c_str(), Wide(output).c_str(), 0));
    for (const std::string& p : {input, output})
        std::remove(p.c_str());
}
