// The output thread on the null sink: frames taken at the clock's pace, the
// music time following the frames heard (speed, pause, seek, loop, end), the
// samples at that time; the thread meeting play, pause, seek, speed, load and
// close from the owner many times; the device when ALSA has one.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "Port/Audio/AudioFixture.h"
#include "Port/Audio/AudioOutput.h"
#include "Port/Audio/AudioSink.h"
#include "Support/TestSupport.h"

namespace {

// Polls (bounded) until the output's thread has caught up with the clock.
double WaitTime(CAudioOutput& output, double expected) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TEST_WAIT_MS);
    double time = output.GetTime();
    while (std::fabs(time - expected) > 1e-4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        time = output.GetTime();
    }
    return time;
}

// Moves the clock in steps shorter than the sink's buffer, letting the
// thread refill it after each.
// A looping stream wraps at `length`.
double Play(CAudioManualClock& clock, CAudioOutput& output, double seconds, double speed, double from,
            double length = 0.0) {
    double time = from;
    for (int i = 1; i <= int(std::lround(seconds / 0.02)); ++i) {
        clock.Advance(0.02);
        double expected = from + speed * 0.02 * i;
        time = WaitTime(output, length > 0.0 ? std::fmod(expected, length) : expected);
    }
    return time;
}

}  // namespace

TEST(AudioNullSink, TakesFramesAtTheClocksPaceAndStopsWaitingOnRequest) {
    CAudioManualClock clock;
    CAudioNullSink sink(&clock, 0.1);
    ASSERT_TRUE(sink.Open(1000, 1));  // 100 frames of buffer
    std::atomic<bool> stop{false};
    float frames[1000] = {};
    EXPECT_EQ(sink.Write(frames, 100, stop), 100);
    EXPECT_EQ(sink.Delay(), 100u);
    clock.Advance(0.03);
    EXPECT_EQ(sink.Delay(), 70u);
    EXPECT_EQ(sink.Write(frames, 30, stop), 30);  // room for 30 without waiting
    // Full: a write of 50 waits for the clock.
    i64 took = -2;
    std::thread writer([&] { took = sink.Write(frames, 50, stop); });
    clock.Advance(0.05);
    writer.join();
    EXPECT_EQ(took, 50);
    EXPECT_EQ(sink.Written(), 180u);
    // A late writer: frames behind the clock count as heard when taken.
    clock.Advance(1.0);
    EXPECT_EQ(sink.Delay(), 0u);
    EXPECT_EQ(sink.Write(frames, 1000, stop), 1000);  // 900 heard at once, 100 queued
    EXPECT_EQ(sink.Delay(), 100u);
    // A stop request ends a waiting write with what it took.
    std::thread blocked([&] { took = sink.Write(frames, 500, stop); });
    stop = true;
    sink.Wake();
    blocked.join();
    EXPECT_EQ(took, 0);
    // Dropped: nothing queued, and the clock starts again with the next write.
    stop = false;
    sink.Drop();
    EXPECT_EQ(sink.Delay(), 0u);
    clock.Advance(5.0);
    EXPECT_EQ(sink.Write(frames, 100, stop), 100);
    EXPECT_EQ(sink.Delay(), 100u);
    EXPECT_FALSE(sink.Open(0, 1));
}

TEST(AudioOutput, MusicTimeFollowsTheFramesHeard) {
    std::string wav = SineFile(SF_FORMAT_WAV | SF_FORMAT_PCM_16, ".wav", true);
    CAudioManualClock clock;
    auto* sink = new CAudioNullSink(&clock, 0.1);
    CAudioOutput output(sink);
    EXPECT_STREQ(output.SinkName(), "null");
    EXPECT_EQ(output.GetTime(), 0.0);
    ASSERT_TRUE(output.Load(wav.data(), wav.size()));
    EXPECT_DOUBLE_EQ(output.GetLength(), 1.0);
    EXPECT_TRUE(output.GetPaused());
    clock.Advance(0.5);  // paused: nothing moves, nothing is taken
    EXPECT_EQ(output.GetTime(), 0.0);
    EXPECT_EQ(sink->Written(), 0u);

    output.SetPaused(false);
    EXPECT_NEAR(Play(clock, output, 0.24, 1.0, 0.0), 0.24, 1e-4);
    // The thread reads ahead only as far as the sink's buffer.
    EXPECT_LE(sink->Written(), u64(0.24 * RATE + 0.1 * RATE + AUDIO_OUTPUT_CHUNK_FRAMES));
    // What is heard now is the sine at 0.24 s.
    float spectrum[AUDIO_SAMPLE_COUNT];
    output.GetSpectrum(spectrum);
    u32 best = 0;
    for (u32 i = 1; i < AUDIO_SAMPLE_COUNT; ++i)
        if (spectrum[i] > spectrum[best])
            best = i;
    EXPECT_EQ(best, 10u);
    EXPECT_NEAR(output.GetPeak(0.01), 0.5f, 0.01f);

    output.SetSpeed(2.0f);  // at once, not after what the sink holds
    EXPECT_NEAR(Play(clock, output, 0.1, 2.0, 0.24), 0.44, 1e-4);
    output.SetPaused(true);
    double paused = output.GetTime();
    EXPECT_NEAR(paused, 0.44, 1e-4);
    clock.Advance(0.5);
    EXPECT_EQ(output.GetTime(), paused);
    EXPECT_TRUE(output.GetPaused());

    // The second half is silent.
    output.SetTime(0.8);
    EXPECT_NEAR(output.GetTime(), 0.8, 1e-9);
    EXPECT_EQ(output.GetPeak(0.01), 0.0f);
    output.SetSpeed(1.0f);
    output.SetPaused(false);
    Play(clock, output, 0.1, 1.0, 0.8);
    // Past the end without looping: the time stays at the length.
    for (int i = 0; i < 10; ++i)
        clock.Advance(0.05);
    EXPECT_NEAR(WaitTime(output, 1.0), 1.0, 1e-4);

    output.SetLooping(true);
    output.SetTime(0.9);
    EXPECT_NEAR(Play(clock, output, 0.2, 1.0, 0.9, 1.0), 0.1, 1e-4);  // wrapped
    output.SetTime(-3.0);
    EXPECT_EQ(output.GetTime(), 0.0);
    output.Advance(1.0);  // only without a sink
    EXPECT_EQ(output.GetTime(), 0.0);

    // A new stream starts paused at 0; a failed load leaves none.
    ASSERT_TRUE(output.Load(wav.data(), wav.size()));
    EXPECT_TRUE(output.GetPaused());
    EXPECT_EQ(output.GetTime(), 0.0);
    const std::string bad = "garbage";
    EXPECT_FALSE(output.Load(bad.data(), bad.size()));
    EXPECT_FALSE(output.IsLoaded());
    output.SetPaused(false);
    EXPECT_EQ(output.GetTime(), 0.0);
}

TEST(AudioOutput, WithoutASinkTheCallersClockMovesTheStream) {
    std::string wav = SineFile(SF_FORMAT_WAV | SF_FORMAT_PCM_16, ".wav");
    CAudioOutput output(nullptr);
    ASSERT_TRUE(output.Load(wav.data(), wav.size()));
    output.SetPaused(false);
    output.Advance(0.25);
    EXPECT_NEAR(output.GetTime(), 0.25, 1e-9);
    output.SetSpeed(2.0f);
    output.Advance(0.1);
    EXPECT_NEAR(output.GetTime(), 0.45, 1e-9);
    EXPECT_STREQ(output.SinkName(), "none");
}

// The owner's play, pause, seek, speed, load, free and reads against the
// output thread writing on the system clock; then closing while it plays.
TEST(AudioOutput, ThreadMeetsTheOwnersCallsManyTimes) {
    std::string wav = SineFile(SF_FORMAT_WAV | SF_FORMAT_PCM_16, ".wav");
    CAudioSystemClock clock;
    std::mt19937 random(7);
    for (int round = 0; round < 3; ++round) {
        CAudioOutput output(new CAudioNullSink(&clock, 0.02));
        ASSERT_TRUE(output.Load(wav.data(), wav.size()));
        output.SetLooping(round == 1);
        output.SetPaused(false);
        float values[AUDIO_SAMPLE_COUNT];
        for (int i = 0; i < 400; ++i) {
            switch (random() % 9) {
            case 0: output.SetPaused(random() % 3 == 0); break;
            case 1: output.SetTime(double(random() % 1200) / 1000.0 - 0.1); break;
            case 2: output.SetSpeed(float(random() % 40) / 10.0f); break;
            case 3: output.GetSamples(values); break;
            case 4: output.GetSpectrum(values); break;
            case 5:
                if (random() % 8 == 0)
                    output.Load(wav.data(), wav.size());
                break;
            case 6:
                if (random() % 16 == 0)
                    output.Free();
                break;
            case 7: output.SetLooping(random() % 2); break;
            default: std::this_thread::yield(); break;
            }
            double time = output.GetTime();
            ASSERT_GE(time, 0.0);
            ASSERT_LE(time, 1.0);
            if (output.IsLoaded() && random() % 4 == 0)
                output.SetPaused(false);
        }
        // Destroyed while playing.
        output.SetPaused(false);
    }
}

// ALSA's "null" PCM takes frames at once and reports no delay: the device
// path (formats, writes, delay, drop and prepare) without a sound card.
TEST(AudioOutput, AlsaPathOnTheNullPcm) {
    IAudioSink* device = AudioSinkOpenDevice(44100, 2, "null");
    if (!device)
        GTEST_SKIP() << "no ALSA null PCM";
    EXPECT_STREQ(device->Name(), "alsa");
    std::atomic<bool> stop{false};
    std::vector<float> frames(2 * 4096, 0.25f);
    EXPECT_EQ(device->Write(frames.data(), 4096, stop), 4096);
    EXPECT_EQ(device->Delay(), 0u);
    device->Drop();
    EXPECT_EQ(device->Write(frames.data(), 100, stop), 100);
    EXPECT_FALSE(device->Open(0, 2));
    EXPECT_TRUE(device->Open(22050, 1));
    std::string wav = SineFile(SF_FORMAT_WAV | SF_FORMAT_PCM_16, ".wav");
    CAudioOutput output(device);
    ASSERT_TRUE(output.Load(wav.data(), wav.size()));
    EXPECT_STREQ(output.SinkName(), "alsa");
    output.SetPaused(false);
    // Nothing paces it: it plays through at once.
    EXPECT_NEAR(WaitTime(output, 1.0), 1.0, 1e-4);
    // Playing, a seek would be through again before it could be read: the
    // seek is read paused, then playing takes it on to the end.
    output.SetPaused(true);
    output.SetTime(0.5);
    EXPECT_NEAR(output.GetTime(), 0.5, 1e-4);
    output.SetPaused(false);
    EXPECT_NEAR(WaitTime(output, 1.0), 1.0, 1e-4);
    EXPECT_EQ(AudioSinkOpenDevice(44100, 2, "no-such-pcm"), nullptr);
}

TEST(AudioOutput, SoundDeviceWhenThereIsOne) {
    IAudioSink* device = AudioSinkOpenDevice(44100, 2);
    if (!device)
        GTEST_SKIP() << "no sound device";
    EXPECT_STREQ(device->Name(), "alsa");
    std::string wav = SineFile(SF_FORMAT_WAV | SF_FORMAT_PCM_16, ".wav");
    CAudioOutput output(device);
    ASSERT_TRUE(output.Load(wav.data(), wav.size()));
    output.SetPaused(false);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TEST_WAIT_MS);
    while (output.GetTime() < 0.05 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(output.GetTime(), 0.05);
    output.SetPaused(true);
}

namespace {

// A device that takes one write and then fails for good.
class CFailingSink final : public IAudioSink {
public:
    const char* Name() const override { return "failing"; }
    bool Open(u32, u32) override { return true; }
    i64 Write(const float*, u32 count, const std::atomic<bool>&) override { return m_writes++ ? i64(-1) : i64(count); }
    u64 Delay() override { return 0; }
    void Drop() override {}
    void Start() override {}
    void Wake() override {}
    double Now() override { return 0.0; }

private:
    std::atomic<int> m_writes{0};
};

// A device that refuses every format.
class CRefusingSink final : public IAudioSink {
public:
    const char* Name() const override { return "refusing"; }
    bool Open(u32, u32) override { return false; }
    i64 Write(const float*, u32, const std::atomic<bool>&) override { return -1; }
    u64 Delay() override { return 0; }
    void Drop() override {}
    void Start() override {}
    void Wake() override {}
    double Now() override { return 0.0; }
};

}  // namespace

TEST(AudioOutput, AFailedOrRefusingDeviceGivesWayToTheNullSink) {
    std::string wav = SineFile(SF_FORMAT_WAV | SF_FORMAT_PCM_16, ".wav");
    {
        CAudioOutput output(new CFailingSink);
        ASSERT_TRUE(output.Load(wav.data(), wav.size()));
        output.SetTime(0.5);
        const auto started = std::chrono::steady_clock::now();
        output.SetPaused(false);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TEST_WAIT_MS);
        while (std::string(output.SinkName()) != "null" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_STREQ(output.SinkName(), "null");
        // It plays on, from about where the device stopped: no further than
        // the system clock has moved since play began (the null sink keeps
        // its pace), however long a loaded machine took to get here.
        double time = output.GetTime();
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        EXPECT_GE(time, 0.5);
        EXPECT_LT(time, 0.5 + elapsed + 0.1);
        EXPECT_FALSE(output.GetPaused());
    }
    CAudioOutput output(new CRefusingSink);
    ASSERT_TRUE(output.Load(wav.data(), wav.size()));
    EXPECT_STREQ(output.SinkName(), "null");
}
