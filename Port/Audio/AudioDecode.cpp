#include "Port/Audio/AudioDecode.h"

#include <sndfile.h>

#include <cstring>

namespace {

struct CMemoryFile {
    const u8* data;
    sf_count_t size;
    sf_count_t pos;
};

sf_count_t MemLength(void* user) { return static_cast<CMemoryFile*>(user)->size; }

sf_count_t MemSeek(sf_count_t offset, int whence, void* user) {
    auto* f = static_cast<CMemoryFile*>(user);
    sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : f->size;
    sf_count_t to = base + offset;
    if (to < 0 || to > f->size)
        return -1;
    f->pos = to;
    return to;
}

sf_count_t MemRead(void* ptr, sf_count_t count, void* user) {
    auto* f = static_cast<CMemoryFile*>(user);
    sf_count_t left = f->size - f->pos;
    if (count > left)
        count = left;
    if (count <= 0)
        return 0;
    std::memcpy(ptr, f->data + f->pos, size_t(count));
    f->pos += count;
    return count;
}

sf_count_t MemWrite(const void*, sf_count_t, void*) { return 0; }
sf_count_t MemTell(void* user) { return static_cast<CMemoryFile*>(user)->pos; }

bool Fail(const char** error, const char* text) {
    if (error)
        *error = text;
    return false;
}

}  // namespace

bool AudioDecodeMemory(const void* data, u64 bytes, CAudioInfo* info, TArray<float>* out, const char** error) {
    out->SetCount(0);
    *info = CAudioInfo{};
    if (!data || bytes == 0 || bytes > u64(INT64_MAX))
        return Fail(error, "no data");
    CMemoryFile file{static_cast<const u8*>(data), sf_count_t(bytes), 0};
    SF_VIRTUAL_IO io{MemLength, MemSeek, MemRead, MemWrite, MemTell};
    SF_INFO sfInfo{};
    SNDFILE* sf = sf_open_virtual(&io, SFM_READ, &sfInfo, &file);
    if (!sf)
        return Fail(error, "not a sound file that can be read");
    bool ok = false;
    if (sfInfo.channels <= 0 || sfInfo.channels > 64 || sfInfo.samplerate <= 0) {
        Fail(error, "no channels or no sample rate");
    } else {
        // Some formats (MP3) report no frame count up front: read in chunks,
        // bounded by the sample limit either way.
        u32 channels = u32(sfInfo.channels);
        if (sfInfo.frames > 0 && u64(sfInfo.frames) * channels > AUDIO_DECODE_MAX_SAMPLES) {
            Fail(error, "too long");
        } else {
            constexpr u32 CHUNK_FRAMES = 16384;
            u64 frames = 0;
            ok = true;
            for (;;) {
                if ((frames + CHUNK_FRAMES) * channels > AUDIO_DECODE_MAX_SAMPLES) {
                    ok = Fail(error, "too long");
                    break;
                }
                out->SetCount(u32((frames + CHUNK_FRAMES) * channels));
                sf_count_t got = sf_readf_float(sf, out->Ptr() + frames * channels, CHUNK_FRAMES);
                if (got <= 0)
                    break;
                frames += u64(got);
            }
            if (ok) {
                out->SetCount(u32(frames * channels));
                info->rate = u32(sfInfo.samplerate);
                info->channels = channels;
                info->frames = frames;
            }
        }
    }
    sf_close(sf);
    if (!ok)
        out->SetCount(0);
    return ok;
}
