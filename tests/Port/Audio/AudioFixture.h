// Test fixtures of music: one second of a 440 Hz sine at half scale, stereo
// 44100 Hz, written by libsndfile in the given format at test time.
#pragma once

#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

constexpr int RATE = 44100;
constexpr int FRAMES = RATE;  // one second

// The file's bytes; empty when libsndfile cannot write the format here.
inline std::string SineFile(int format, const char* suffix, bool silentSecondHalf = false) {
    char path[] = "/tmp/zx_sine_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return {};
    close(fd);
    std::string name = std::string(path) + suffix;
    std::rename(path, name.c_str());
    SF_INFO info{};
    info.samplerate = RATE;
    info.channels = 2;
    info.format = format;
    std::string bytes;
    if (SNDFILE* sf = sf_open(name.c_str(), SFM_WRITE, &info)) {
        std::vector<float> samples(FRAMES * 2);
        for (int i = 0; i < FRAMES; ++i)
            samples[2 * i] = samples[2 * i + 1] =
                silentSecondHalf && i >= FRAMES / 2 ? 0.0f : 0.5f * float(std::sin(2.0 * M_PI * 440.0 * i / RATE));
        sf_writef_float(sf, samples.data(), FRAMES);
        sf_close(sf);
        if (FILE* f = std::fopen(name.c_str(), "rb")) {
            char chunk[8192];
            size_t n;
            while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0)
                bytes.append(chunk, n);
            std::fclose(f);
        }
    }
    std::remove(name.c_str());
    return bytes;
}

