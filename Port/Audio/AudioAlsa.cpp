// The sound device through ALSA: the "default" PCM in non-blocking mode,
// float frames (ALSA's plug layer converts), about 100 ms of buffer. Writes
// wait for room in short slices so that a stop is seen within one of them.
#include <alsa/asoundlib.h>

#include <chrono>
#include <mutex>

#include "Core/Basics/Log.h"
#include "Port/Audio/AudioSink.h"

namespace {

constexpr unsigned ALSA_LATENCY_US = 100000;
constexpr int ALSA_WAIT_MS = 20;

void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

void SilenceAlsa() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(QuietAlsa); });
}

class CAudioAlsaSink final : public IAudioSink {
public:
    explicit CAudioAlsaSink(const char* device) : m_device(device) {}
    ~CAudioAlsaSink() override { Close(); }
    const char* Name() const override { return "alsa"; }

    bool Open(u32 rate, u32 channels) override {
        Close();
        SilenceAlsa();
        if (!rate || !channels)
            return false;
        int err = snd_pcm_open(&m_pcm, m_device, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
        if (err < 0) {
            m_pcm = nullptr;
            return false;
        }
        err = snd_pcm_set_params(m_pcm, SND_PCM_FORMAT_FLOAT, SND_PCM_ACCESS_RW_INTERLEAVED, channels, rate, 1,
                                 ALSA_LATENCY_US);
        if (err < 0) {
            LogPrintf(LOG_DEBUG, "Sound device refuses %u Hz, %u channels: %s", rate, channels, snd_strerror(err));
            Close();
            return false;
        }
        m_channels = channels;
        return true;
    }

    i64 Write(const float* frames, u32 count, const std::atomic<bool>& stop) override {
        if (!m_pcm)
            return -1;
        u32 done = 0;
        while (done < count && !stop.load()) {
            snd_pcm_sframes_t got = snd_pcm_writei(m_pcm, frames + std::size_t(done) * m_channels, count - done);
            if (got == -EAGAIN) {
                snd_pcm_wait(m_pcm, ALSA_WAIT_MS);
                continue;
            }
            if (got < 0) {
                // An underrun or a suspended device: prepare again and go on.
                if (snd_pcm_recover(m_pcm, int(got), 1) < 0) {
                    LogPrintf(LOG_ERROR, "Sound device failed: %s", snd_strerror(int(got)));
                    return -1;
                }
                continue;
            }
            done += u32(got);
        }
        return done;
    }

    u64 Delay() override {
        snd_pcm_sframes_t delay = 0;
        if (!m_pcm || snd_pcm_delay(m_pcm, &delay) < 0 || delay < 0)
            return 0;
        return u64(delay);
    }

    void Drop() override {
        if (!m_pcm)
            return;
        snd_pcm_drop(m_pcm);
        snd_pcm_prepare(m_pcm);
    }

    void Start() override {}  // the device starts with the first frames
    void Wake() override {}  // writes wait in slices of ALSA_WAIT_MS

    double Now() override {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }

private:
    void Close() {
        if (m_pcm)
            snd_pcm_close(m_pcm);
        m_pcm = nullptr;
    }

    const char* m_device;
    snd_pcm_t* m_pcm = nullptr;
    u32 m_channels = 0;
};

}  // namespace

IAudioSink* AudioSinkOpenDevice(u32 rate, u32 channels, const char* device) {
    auto* sink = new CAudioAlsaSink(device ? device : "default");
    if (!sink->Open(rate, channels)) {
        delete sink;
        return nullptr;
    }
    return sink;
}
