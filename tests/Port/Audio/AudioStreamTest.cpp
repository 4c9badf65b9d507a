// The stream's clock on the null output (advanced by the test's own clock),
// speed, pause and loop; samples, spectrum and peak of the sine fixture.
#include <gtest/gtest.h>

#include "Port/Audio/AudioFixture.h"
#include "Port/Audio/AudioStream.h"

TEST(AudioStream, ClockFollowsAdvanceSpeedPauseAndLoop) {
    std::string wav = SineFile(SF_FORMAT_OGG | SF_FORMAT_VORBIS, ".ogg");
    CAudioStream stream;
    EXPECT_EQ(stream.GetTime(), 0.0);
    EXPECT_EQ(stream.GetLength(), 0.0);
    ASSERT_TRUE(stream.Load(wav.data(), wav.size()));
    EXPECT_DOUBLE_EQ(stream.GetLength(), 1.0);
    stream.Advance(0.5);  // paused at start
    EXPECT_EQ(stream.GetTime(), 0.0);
    stream.paused = false;
    stream.Advance(0.25);
    EXPECT_NEAR(stream.GetTime(), 0.25, 1e-9);
    stream.speed = 2.0f;
    stream.Advance(0.1);
    EXPECT_NEAR(stream.GetTime(), 0.45, 1e-9);
    stream.Advance(5.0);  // stops at the end
    EXPECT_NEAR(stream.GetTime(), 1.0, 1e-9);
    stream.looping = true;
    stream.SetTime(0.5);
    stream.speed = 1.0f;
    stream.Advance(0.75);  // wraps
    EXPECT_NEAR(stream.GetTime(), 0.25, 1e-9);
    stream.SetTime(-3.0);
    EXPECT_EQ(stream.GetTime(), 0.0);
    stream.SetTime(1e30);
    EXPECT_NEAR(stream.GetTime(), 1.0, 1e-9);
    const std::string bad = "garbage";
    EXPECT_FALSE(stream.Load(bad.data(), bad.size()));
    EXPECT_FALSE(stream.IsLoaded());
    EXPECT_EQ(stream.GetTime(), 0.0);
}

TEST(AudioStream, SpectrumPeaksAtTheSineBinAndSamplesAndPeakFollowThePosition) {
    std::string wav = SineFile(SF_FORMAT_WAV | SF_FORMAT_PCM_16, ".wav", true);
    CAudioStream stream;
    ASSERT_TRUE(stream.Load(wav.data(), wav.size()));
    float spectrum[AUDIO_SAMPLE_COUNT], samples[AUDIO_SAMPLE_COUNT];
    stream.GetSamples(samples);  // at 0: nothing played yet
    for (float s : samples)
        ASSERT_EQ(s, 0.0f);
    stream.SetTime(0.25);
    stream.GetSpectrum(spectrum);
    u32 best = 0;
    for (u32 i = 1; i < AUDIO_SAMPLE_COUNT; ++i)
        if (spectrum[i] > spectrum[best])
            best = i;
    EXPECT_EQ(best, u32(std::lround(440.0 * AUDIO_FFT_SIZE / RATE)));  // bin 10
    EXPECT_NEAR(spectrum[best], 0.5f, 0.15f);
    EXPECT_LT(spectrum[100], 0.01f);
    // The last sample handed out is the frame just before the position.
    stream.GetSamples(samples);
    double last = 0.5 * std::sin(2.0 * M_PI * 440.0 * (RATE / 4 - 1) / RATE);
    EXPECT_NEAR(samples[AUDIO_SAMPLE_COUNT - 1], last, 1e-3);  // right channel
    EXPECT_NEAR(samples[AUDIO_SAMPLE_COUNT - 2], last, 1e-3);  // left channel
    double first = 0.5 * std::sin(2.0 * M_PI * 440.0 * (RATE / 4 - 256) / RATE);
    EXPECT_NEAR(samples[0], first, 1e-3);

    EXPECT_NEAR(stream.GetPeak(0.01), 0.5f, 0.01f);
    // Sine until 0.5 s, silence after: a 4 ms window ending at 0.503 s still
    // reaches 1 ms of sine when it counts frames of both channels.
    stream.SetTime(0.503);
    EXPECT_NEAR(stream.GetPeak(0.004), 0.5f, 0.02f);
    EXPECT_EQ(stream.GetPeak(0.002), 0.0f);
    stream.SetTime(0.9);
    EXPECT_EQ(stream.GetPeak(0.1), 0.0f);
}
