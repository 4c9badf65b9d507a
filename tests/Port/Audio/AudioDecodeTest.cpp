// Music decoding: a 440 Hz sine written by libsndfile as WAV, OGG/Vorbis and
// MP3 at test time decodes from memory with its rate, channels, length and
// frequency; data that is no sound file is refused.
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Port/Audio/AudioDecode.h"
#include "Port/Audio/AudioFixture.h"

TEST(AudioDecode, SineInEveryFormat) {
    const struct {
        int format;
        const char* suffix;
        bool exactLength;
    } cases[] = {
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, ".wav", true},
        {SF_FORMAT_OGG | SF_FORMAT_VORBIS, ".ogg", true},
        {SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, ".mp3", false},
    };
    for (const auto& c : cases) {
        std::string file = SineFile(c.format, c.suffix);
        ASSERT_FALSE(file.empty()) << c.suffix;
        CAudioInfo info;
        TArray<float> samples;
        const char* error = nullptr;
        ASSERT_TRUE(AudioDecodeMemory(file.data(), file.size(), &info, &samples, &error)) << c.suffix << error;
        EXPECT_EQ(info.rate, u32(RATE)) << c.suffix;
        EXPECT_EQ(info.channels, 2u) << c.suffix;
        if (c.exactLength)
            EXPECT_EQ(info.frames, u64(FRAMES)) << c.suffix;
        else
            EXPECT_NEAR(double(info.frames), FRAMES, 2048) << c.suffix;
        ASSERT_EQ(samples.Count(), info.frames * 2) << c.suffix;
        // 440 Hz: 880 sign changes a second in the left channel, and a peak
        // near the written 0.5.
        int crossings = 0;
        float peak = 0;
        for (u32 i = 1; i < info.frames; ++i) {
            if ((samples[2 * i] >= 0) != (samples[2 * i - 2] >= 0))
                ++crossings;
            peak = std::fmax(peak, std::fabs(samples[2 * i]));
        }
        EXPECT_NEAR(crossings * double(RATE) / info.frames, 880.0, 12.0) << c.suffix;
        EXPECT_NEAR(peak, 0.5f, 0.05f) << c.suffix;
    }
}

TEST(AudioDecode, DataThatIsNoSoundFileIsRefused) {
    std::string wav = SineFile(SF_FORMAT_WAV | SF_FORMAT_PCM_16, ".wav");
    ASSERT_GT(wav.size(), 100u);
    const std::string inputs[] = {"", "not a sound file at all", wav.substr(0, 20), std::string(4096, '\0')};
    for (const std::string& input : inputs) {
        CAudioInfo info;
        TArray<float> samples;
        samples.SetCount(3);
        const char* error = nullptr;
        EXPECT_FALSE(AudioDecodeMemory(input.data(), input.size(), &info, &samples, &error)) << input.size();
        EXPECT_NE(error, nullptr);
        EXPECT_EQ(samples.Count(), 0u);
        EXPECT_EQ(info.rate, 0u);
    }
}
