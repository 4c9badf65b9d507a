// Music decoding: a 440 Hz sine written by libsndfile as WAV, OGG/Vorbis and
// MP3 at test time decodes from memory with its rate, channels, length and
// frequency; data that is no sound file is refused.
#include <malloc.h>
#include <sndfile.h>
#include <unistd.h>
#ifdef ZX_SANITIZE
#include <sanitizer/lsan_interface.h>
#endif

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

namespace {

// The Ogg page checksum (CRC-32, polynomial 0x04c11db7, not reflected, over
// the page with its checksum field zero), for pages changed on purpose.
void OggFixChecksum(std::string& file, size_t page, size_t pageBytes) {
    for (int i = 0; i < 4; ++i)
        file[page + 22 + i] = 0;
    u32 crc = 0;
    for (size_t i = 0; i < pageBytes; ++i) {
        crc ^= u32(static_cast<unsigned char>(file[page + i])) << 24;
        for (int b = 0; b < 8; ++b)
            crc = crc & 0x80000000u ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    for (int i = 0; i < 4; ++i)
        file[page + 22 + i] = char(crc >> (8 * i));
}

// The bytes of the Ogg page at `page`: its header, lacing table and body.
size_t OggPageBytes(const std::string& file, size_t page) {
    const size_t segments = static_cast<unsigned char>(file[page + 26]);
    size_t bytes = 27 + segments;
    for (size_t i = 0; i < segments; ++i)
        bytes += static_cast<unsigned char>(file[page + 27 + i]);
    return bytes;
}

size_t HeapInUse() {
#ifdef ZX_SANITIZE
    return 0;
#else
    return mallinfo2().uordblks;
#endif
}

}  // namespace

// Ogg Vorbis files whose headers are damaged are refused and leave nothing
// allocated behind (the decoding library leaked its stream information, some
// 5.8 KB, at each such refusal): the sanitizer build's leak check finds
// nothing after them, and in the plain build thousands of refusals do not
// grow the heap.
TEST(AudioDecode, DamagedOggVorbisHeadersAreRefusedWithoutALeak) {
    const std::string ogg = SineFile(SF_FORMAT_OGG | SF_FORMAT_VORBIS, ".ogg");
    ASSERT_GT(ogg.size(), 4096u);
    ASSERT_EQ(ogg.compare(0, 4, "OggS"), 0);
    const size_t first = OggPageBytes(ogg, 0);
    ASSERT_EQ(ogg.compare(first, 4, "OggS"), 0);
    const size_t second = OggPageBytes(ogg, first);
    struct Damage {
        const char* name;
        std::string file;
    };
    std::vector<Damage> damages;
    damages.push_back({"the identification header alone", ogg.substr(0, first)});
    damages.push_back({"a header page cut short", ogg.substr(0, first + second / 2)});
    {
        std::string f = ogg;
        f[5] = char(f[5] & ~2);  // no beginning-of-stream flag
        OggFixChecksum(f, 0, first);
        damages.push_back({"no beginning of the stream", f});
    }
    {
        std::string f = ogg;
        f[27 + static_cast<unsigned char>(f[26]) + 11] = 0;  // no channels
        OggFixChecksum(f, 0, first);
        damages.push_back({"an identification header without channels", f});
    }
    {
        std::string f = ogg;
        f[first + second - 40] = char(f[first + second - 40] ^ 0x5a);  // inside the setup header
        OggFixChecksum(f, first, second);
        damages.push_back({"a damaged setup header", f});
    }
    {
        std::string f = ogg;
        f[first + second / 2] = char(f[first + second / 2] ^ 0x5a);  // the checksum no longer matches
        damages.push_back({"a header page whose checksum fails", f});
    }
    {
        // A tag the library skips before it looks at the data.
        std::string f = std::string("ID3\x04\x00\x00\x00\x00\x00\x05", 10) + "abcde" + ogg.substr(0, first);
        damages.push_back({"a tag before the identification header alone", f});
    }
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        CAudioInfo info;
        TArray<float> samples;
        const char* error = nullptr;
        EXPECT_FALSE(AudioDecodeMemory(d.file.data(), d.file.size(), &info, &samples, &error));
        EXPECT_NE(error, nullptr);
        EXPECT_EQ(samples.Count(), 0u);
        const size_t before = HeapInUse();
        for (int i = 0; i < 1000; ++i)
            AudioDecodeMemory(d.file.data(), d.file.size(), &info, &samples, &error);
        EXPECT_LT(HeapInUse(), before + 64 * 1024) << HeapInUse() - before << " bytes more in use";
#ifdef ZX_SANITIZE
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
    }
    // The whole file still decodes.
    CAudioInfo info;
    TArray<float> samples;
    EXPECT_TRUE(AudioDecodeMemory(ogg.data(), ogg.size(), &info, &samples));
    EXPECT_EQ(info.frames, u64(FRAMES));
}
