// RIFF AVI writing: little-endian chunks, an even size for every chunk, the
// index of frame chunks at the end.
#include "Port/Avi/AviFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "Core/Basics/Log.h"

namespace {

constexpr u32 AVIF_HASINDEX = 0x10;
constexpr u32 AVIIF_KEYFRAME = 0x10;
constexpr u32 MAIN_HEADER_BYTES = 56;
constexpr u32 STREAM_HEADER_BYTES = 56;

class CHeaderBuffer {
public:
    void U32(u32 v) {
        for (int i = 0; i < 4; ++i)
            m_data[m_size++] = u8(v >> (8 * i));
    }
    void U16(u16 v) {
        m_data[m_size++] = u8(v);
        m_data[m_size++] = u8(v >> 8);
    }
    void Bytes(const void* data, u32 bytes) {
        std::memcpy(m_data + m_size, data, bytes);
        m_size += bytes;
    }
    // Starts a chunk or list; the size is filled in by End.
    u32 Begin(u32 id) {
        U32(id);
        u32 at = m_size;
        U32(0);
        return at;
    }
    void End(u32 at) {
        if (m_size & 1)
            m_data[m_size++] = 0;
        u32 size = m_size - at - 4;
        for (int i = 0; i < 4; ++i)
            m_data[at + i] = u8(size >> (8 * i));
    }
    const u8* Data() const { return m_data; }
    u32 Size() const { return m_size; }

private:
    u8 m_data[512] = {};
    u32 m_size = 0;
};

bool Put(std::FILE* file, const void* data, std::size_t bytes) { return std::fwrite(data, 1, bytes, file) == bytes; }

}  // namespace

CAviFile::~CAviFile() { Close(); }

bool CAviFile::Create(const char* path, const CAviStreamInfo& info, const char* shownName) {
    Close();
    m_readable = false;
    m_file = std::fopen(path, "wb");
    if (!m_file) {
        LogPrintf(LOG_ERROR, "'%s' cannot be created (%s)", shownName ? shownName : path, std::strerror(errno));
        return false;
    }
    // Unbuffered: a write that fails (a full disk, a file-size limit) fails
    // in the call that made it, and whatever part of it reached the file can
    // be cut off again.
    std::setvbuf(m_file, nullptr, _IONBF, 0);
    m_info = info;
    m_info.name[sizeof(m_info.name) - 1] = 0;
    m_format = CAviBitmapInfoHeader{};
    m_format.size = sizeof(CAviBitmapInfoHeader);
    m_frames = 0;
    m_maxFrameBytes = 0;
    m_moviBytes = 0;
    m_failed = false;
    m_dropped = 0;
    if (!WriteHeaders(false)) {
        // Nothing usable was made: no empty file is left behind (a device or
        // a pipe named as the output stays).
        LogPrintf(LOG_ERROR, "'%s' did open for writing; the save failed after that (its headers could not be written)",
                  shownName ? shownName : path);
        struct stat st;
        const bool regular = fstat(fileno(m_file), &st) == 0 && S_ISREG(st.st_mode);
        std::fclose(m_file);
        m_file = nullptr;
        if (regular)
            std::remove(path);
        return false;
    }
    m_dataEnd = u64(std::ftell(m_file));
    return true;
}

bool CAviFile::SetFormat(const CAviBitmapInfoHeader& format) {
    if (!m_file)
        return false;
    m_format = format;
    return true;
}

// The header list followed by the start of the 'movi' list; the same length
// whatever the values, so the close rewrites it in place.
bool CAviFile::WriteHeaders(bool withIndex) {
    CHeaderBuffer h;
    u64 riffBytes = 0;
    h.U32(AviFourCC('R', 'I', 'F', 'F'));
    u32 riffSizeAt = h.Size();
    h.U32(0);
    h.U32(AviFourCC('A', 'V', 'I', ' '));

    u32 hdrl = h.Begin(AviFourCC('L', 'I', 'S', 'T'));
    h.U32(AviFourCC('h', 'd', 'r', 'l'));
    u32 avih = h.Begin(AviFourCC('a', 'v', 'i', 'h'));
    u32 rate = m_info.rate ? m_info.rate : 1;
    u64 microSeconds = u64(1000000) * m_info.scale / rate;
    u64 bytesPerSecond = u64(m_maxFrameBytes) * rate / (m_info.scale ? m_info.scale : 1);
    h.U32(u32(microSeconds > 0xffffffffu ? 0xffffffffu : microSeconds));
    h.U32(u32(bytesPerSecond > 0xffffffffu ? 0xffffffffu : bytesPerSecond));
    h.U32(0);               // padding granularity
    h.U32(AVIF_HASINDEX);
    h.U32(m_frames);
    h.U32(0);               // initial frames
    h.U32(1);               // streams
    h.U32(m_info.suggestedBufferSize);
    h.U32(u32(m_format.width));
    h.U32(u32(m_format.height < 0 ? -m_format.height : m_format.height));
    for (int i = 0; i < 4; ++i)
        h.U32(0);
    h.End(avih);

    u32 strl = h.Begin(AviFourCC('L', 'I', 'S', 'T'));
    h.U32(AviFourCC('s', 't', 'r', 'l'));
    u32 strh = h.Begin(AviFourCC('s', 't', 'r', 'h'));
    h.U32(AviFourCC('v', 'i', 'd', 's'));
    h.U32(m_info.handler);
    h.U32(0);               // flags
    h.U16(0);               // priority
    h.U16(0);               // language
    h.U32(0);               // initial frames
    h.U32(m_info.scale);
    h.U32(m_info.rate);
    h.U32(0);               // start
    h.U32(m_frames);        // length
    h.U32(m_info.suggestedBufferSize);
    h.U32(m_info.quality);
    h.U32(0);               // sample size
    h.U16(u16(m_info.frameLeft));
    h.U16(u16(m_info.frameTop));
    h.U16(u16(m_info.frameRight));
    h.U16(u16(m_info.frameBottom));
    h.End(strh);
    u32 strf = h.Begin(AviFourCC('s', 't', 'r', 'f'));
    h.Bytes(&m_format, sizeof(m_format));
    h.End(strf);
    u32 strn = h.Begin(AviFourCC('s', 't', 'r', 'n'));
    h.Bytes(m_info.name, u32(std::strlen(m_info.name)) + 1);
    h.End(strn);
    h.End(strl);
    h.End(hdrl);

    u32 movi = h.Begin(AviFourCC('L', 'I', 'S', 'T'));
    h.U32(AviFourCC('m', 'o', 'v', 'i'));
    static_assert(MAIN_HEADER_BYTES == 56 && STREAM_HEADER_BYTES == 56, "AVI 1.0 header sizes");

    // Sizes: the 'movi' list holds its type and the frame chunks; the RIFF
    // holds everything after its size field, index included.
    u64 moviSize = 4 + m_moviBytes;
    u64 indexBytes = withIndex ? 8 + u64(m_frames) * 16 : 0;
    riffBytes = u64(h.Size()) - 8 + m_moviBytes + indexBytes;
    if (moviSize > 0xffffffffu || riffBytes > 0xffffffffu)
        return false;
    u8 header[512];
    std::memcpy(header, h.Data(), h.Size());
    for (int i = 0; i < 4; ++i) {
        header[riffSizeAt + i] = u8(riffBytes >> (8 * i));
        header[movi + i] = u8(moviSize >> (8 * i));
    }
    return std::fseek(m_file, 0, SEEK_SET) == 0 && Put(m_file, header, h.Size()) &&
           std::fseek(m_file, 0, SEEK_END) == 0;
}

u32 CAviFile::WriteFrame(const void* data, u32 bytes) {
    if (!m_file || m_failed)
        return 0;
    u64 chunkBytes = 8 + u64(bytes) + (bytes & 1);
    if (m_moviBytes + chunkBytes + 8 + u64(m_frames + 1) * 16 + 1024 > 0xffffffffu)
        return 0;  // the RIFF size would not fit
    if (m_frames == m_indexAlloc) {
        u32 grown = m_indexAlloc ? m_indexAlloc * 2 : 256;
        auto* index = static_cast<CIndexEntry*>(std::realloc(m_index, std::size_t(grown) * sizeof(CIndexEntry)));
        if (!index)
            return 0;
        m_index = index;
        m_indexAlloc = grown;
    }
    u32 id = m_info.handler == AVI_HANDLER_DIB ? AviFourCC('0', '0', 'd', 'b') : AviFourCC('0', '0', 'd', 'c');
    u8 head[8];
    for (int i = 0; i < 4; ++i) {
        head[i] = u8(id >> (8 * i));
        head[4 + i] = u8(bytes >> (8 * i));
    }
    static const u8 pad = 0;
    if (!Put(m_file, head, 8) || (bytes && !Put(m_file, data, bytes)) || ((bytes & 1) && !Put(m_file, &pad, 1))) {
        // The part of the chunk that was written goes again: the file stays
        // the frames before it, which Close completes.
        if (!CutTo(m_dataEnd))
            m_failed = true;
        return 0;
    }
    // Index offsets count from the 'movi' type.
    m_index[m_frames] = {id, AVIIF_KEYFRAME, u32(4 + m_moviBytes), bytes};
    m_moviBytes += chunkBytes;
    m_dataEnd += chunkBytes;
    ++m_frames;
    if (bytes > m_maxFrameBytes)
        m_maxFrameBytes = bytes;
    return bytes;
}

bool CAviFile::CutTo(u64 end) {
    std::clearerr(m_file);
    return ftruncate(fileno(m_file), off_t(end)) == 0 && std::fseek(m_file, 0, SEEK_END) == 0;
}

bool CAviFile::WriteIndex() {
    std::vector<u8> index(8 + std::size_t(m_frames) * 16);
    const u32 fields[2] = {AviFourCC('i', 'd', 'x', '1'), m_frames * 16};
    for (int k = 0; k < 2; ++k)
        for (int i = 0; i < 4; ++i)
            index[4 * k + i] = u8(fields[k] >> (8 * i));
    for (u32 f = 0; f < m_frames; ++f) {
        const u32 entry[4] = {m_index[f].chunkId, m_index[f].flags, m_index[f].offset, m_index[f].size};
        for (int k = 0; k < 4; ++k)
            for (int i = 0; i < 4; ++i)
                index[8 + std::size_t(f) * 16 + 4 * k + i] = u8(entry[k] >> (8 * i));
    }
    return Put(m_file, index.data(), index.size());
}

bool CAviFile::Close() {
    if (!m_file)
        return true;
    bool ok = !m_failed;
    if (!m_failed) {
        // The index goes after the last frame. Where it does not fit (the
        // disk filled up), the last frames give up their room until it does,
        // so the file stays readable with the frames it keeps.
        bool indexed = true;
        while (!WriteIndex()) {
            ok = false;
            if (!CutTo(m_dataEnd)) {
                m_failed = true;
                break;
            }
            if (!m_frames) {
                indexed = false;
                break;
            }
            --m_frames;
            ++m_dropped;
            const u64 chunkBytes = 8 + u64(m_index[m_frames].size) + (m_index[m_frames].size & 1);
            m_moviBytes -= chunkBytes;
            m_dataEnd -= chunkBytes;
            if (!CutTo(m_dataEnd)) {
                m_failed = true;
                break;
            }
        }
        // The headers are rewritten in place (they take no new room).
        if (!m_failed && !WriteHeaders(indexed)) {
            ok = false;
            m_failed = true;
        }
    }
    // What a complete file holds is on disk before anyone renames it.
    const bool synced = m_failed || fsync(fileno(m_file)) == 0;
    const bool closedOk = std::fclose(m_file) == 0;
    m_readable = !m_failed && synced && closedOk;
    ok = closedOk && synced && ok;
    m_file = nullptr;
    std::free(m_index);
    m_index = nullptr;
    m_indexAlloc = 0;
    m_failed = false;
    return ok;
}
