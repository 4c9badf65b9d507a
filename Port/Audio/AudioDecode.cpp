#include "Port/Audio/AudioDecode.h"

#include <ogg/ogg.h>
#include <sndfile.h>
#include <vorbis/codec.h>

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

// ---------------------------------------------------------------------------
// Ogg Vorbis headers, read before the data goes to libsndfile: its open of
// an Ogg Vorbis stream whose headers it cannot read (1.2.0) leaves the
// stream information it allocated behind (some 5.8 KB a refusal), so such a
// stream is refused here and never reaches it. The headers are read as the
// library reads them (the same Ogg and Vorbis libraries, the same steps) but
// strictly: every failure the library would meet is one here.

constexpr std::size_t OGG_FEED_BYTES = 1 << 16;

// Pages from the data in order; -1 when bytes had to be skipped to find one
// (a damaged or missing page), 0 at the end.
struct COggPages {
    ogg_sync_state sync;
    const u8* data;
    std::size_t bytes, fed = 0;
    COggPages(const u8* d, std::size_t n) : data(d), bytes(n) { ogg_sync_init(&sync); }
    ~COggPages() { ogg_sync_clear(&sync); }
    int Next(ogg_page* page) {
        for (;;) {
            const int got = ogg_sync_pageout(&sync, page);
            if (got != 0)
                return got;
            if (fed == bytes)
                return 0;
            const std::size_t n = bytes - fed < OGG_FEED_BYTES ? bytes - fed : OGG_FEED_BYTES;
            char* buffer = ogg_sync_buffer(&sync, long(n));
            if (!buffer)
                return 0;
            std::memcpy(buffer, data + fed, n);
            ogg_sync_wrote(&sync, long(n));
            fed += n;
        }
    }
};

// False when the Ogg data starting here is a Vorbis stream whose three
// headers cannot be read whole; true for a whole one and for data that is
// no Vorbis stream (the library opens it or refuses it cleanly).
bool VorbisHeadersWhole(const u8* data, std::size_t bytes) {
    COggPages pages(data, bytes);
    ogg_page page;
    // The first page the library would find (it skips bytes to it too).
    int got;
    while ((got = pages.Next(&page)) < 0) {
    }
    if (got == 0)
        return true;
    const bool vorbisAtStart = page.body_len >= 7 && !std::memcmp(page.body, "\x01vorbis", 7);
    ogg_stream_state stream;
    ogg_stream_init(&stream, ogg_page_serialno(&page));
    ogg_stream_pagein(&stream, &page);
    ogg_packet packet;
    const int first = ogg_stream_packetout(&stream, &packet);
    const bool vorbis =
        vorbisAtStart || (first == 1 && packet.bytes >= 7 && !std::memcmp(packet.packet, "\x01vorbis", 7));
    if (!vorbis) {
        ogg_stream_clear(&stream);
        return true;
    }
    vorbis_info info;
    vorbis_comment comment;
    vorbis_info_init(&info);
    vorbis_comment_init(&comment);
    bool whole = first == 1 && !ogg_page_continued(&page) && packet.b_o_s &&
                 ogg_stream_packetpeek(&stream, nullptr) == 0 &&
                 vorbis_synthesis_headerin(&info, &comment, &packet) == 0;
    // The comment and setup headers, on the pages that follow; a gap, a
    // damaged page or the end before them fails.
    for (int headers = 0; whole && headers < 2;) {
        const int out = ogg_stream_packetout(&stream, &packet);
        if (out == 1) {
            whole = vorbis_synthesis_headerin(&info, &comment, &packet) == 0;
            ++headers;
        } else if (out < 0) {
            whole = false;
        } else {
            got = pages.Next(&page);
            if (got <= 0)
                whole = false;
            else
                ogg_stream_pagein(&stream, &page);  // a page of another stream adds nothing
        }
    }
    vorbis_comment_clear(&comment);
    vorbis_info_clear(&info);
    ogg_stream_clear(&stream);
    return whole;
}

// Where libsndfile looks at the data: at its start and after each ID3v2 tag
// it skips there (the tag's size with or without its footer). False when the
// data at any of them is a Vorbis stream with damaged headers.
bool OggVorbisHeadersWhole(const u8* data, u64 bytes) {
    u64 starts[16] = {0};
    u32 count = 1;
    for (u32 i = 0; i < count; ++i) {
        const u64 at = starts[i];
        const u8* p = data + at;
        const u64 left = bytes - at;
        if (left >= 4 && !std::memcmp(p, "OggS", 4) && !VorbisHeadersWhole(p, std::size_t(left)))
            return false;
        if (left >= 10 && !std::memcmp(p, "ID3", 3)) {
            const u64 size = u64(p[6] & 0x7f) << 21 | u64(p[7] & 0x7f) << 14 | u64(p[8] & 0x7f) << 7 | (p[9] & 0x7f);
            const u64 nexts[2] = {at + 10 + size, at + 20 + size};
            for (u64 next : nexts)
                if (next < bytes && count < 16) {
                    bool known = false;
                    for (u32 k = 0; k < count; ++k)
                        known = known || starts[k] == next;
                    if (!known)
                        starts[count++] = next;
                }
        }
    }
    return true;
}

bool Fail(const char** error, const char* text) {
    if (error)
        *error = text;
    return false;
}

}  // namespace

bool AudioDecodeMemory(const void* data, u64 bytes, CAudioInfo* info, TArray<float>* out, const char** error,
                       FAudioDecodeTransform transform) {
    out->SetCount(0);
    *info = CAudioInfo{};
    if (!data || bytes == 0 || bytes > u64(INT64_MAX))
        return Fail(error, "no data");
    if (!OggVorbisHeadersWhole(static_cast<const u8*>(data), bytes))
        return Fail(error, "an Ogg Vorbis file whose headers are damaged");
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
        // bounded by the sample limit either way. The samples are stored
        // where they are read: the storage is sized once for the frame count
        // the file reports (and one chunk more, where the end is found) and
        // doubles where the count is unknown or short, so that a long file
        // is never copied chunk by chunk.
        u32 channels = u32(sfInfo.channels);
        if (sfInfo.frames > 0 && u64(sfInfo.frames) * channels > AUDIO_DECODE_MAX_SAMPLES) {
            Fail(error, "too long");
        } else {
            constexpr u32 CHUNK_FRAMES = 16384;
            u64 frames = 0;
            ok = true;
            if (sfInfo.frames > 0)
                out->SetCapacityCount(u32((u64(sfInfo.frames) + CHUNK_FRAMES) * channels), 0);
            for (;;) {
                const u64 need = (frames + CHUNK_FRAMES) * channels;
                if (need > AUDIO_DECODE_MAX_SAMPLES) {
                    ok = Fail(error, "too long");
                    break;
                }
                out->SetCount(u32(frames * channels));
                out->ReserveAppend(CHUNK_FRAMES * channels);
                out->SetCount(u32(need));
                sf_count_t got = sf_readf_float(sf, out->Ptr() + frames * channels, CHUNK_FRAMES);
                if (got <= 0)
                    break;
                if (transform)
                    transform(out->Ptr() + frames * channels, u32(u64(got) * channels));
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
