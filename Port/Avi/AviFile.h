// A RIFF AVI file with one video stream, written from scratch: the header
// list (main header, stream header, format, stream name), the 'movi' list of
// frame chunks and the 'idx1' index. The headers are written when the file
// opens and again, with the final counts, when it closes; a file is complete
// only after Close.
#pragma once

#include <cstddef>
#include <cstdio>

#include "Core/Basics/Types.h"

constexpr u32 AviFourCC(char a, char b, char c, char d) {
    return u32(u8(a)) | u32(u8(b)) << 8 | u32(u8(c)) << 16 | u32(u8(d)) << 24;
}

constexpr u32 AVI_HANDLER_DIB = AviFourCC('D', 'I', 'B', ' ');
constexpr u32 AVI_BI_RGB = 0;

// The stream's description as the header carries it.
struct CAviStreamInfo {
    u32 handler = AVI_HANDLER_DIB;
    u32 scale = 1;
    u32 rate = 0;
    u32 suggestedBufferSize = 0;
    i16 frameLeft = 0, frameTop = 0, frameRight = 0, frameBottom = 0;
    u32 quality = 0;
    char name[64] = "";
};

#pragma pack(push, 1)
struct CAviBitmapInfoHeader {
    u32 size;
    i32 width;
    i32 height;
    u16 planes;
    u16 bitCount;
    u32 compression;
    u32 sizeImage;
    i32 xPelsPerMeter;
    i32 yPelsPerMeter;
    u32 clrUsed;
    u32 clrImportant;
};
#pragma pack(pop)
static_assert(sizeof(CAviBitmapInfoHeader) == 40, "the bitmap header of a video format is 40 bytes");

class CAviFile {
public:
    CAviFile() = default;
    ~CAviFile();
    CAviFile(const CAviFile&) = delete;
    CAviFile& operator=(const CAviFile&) = delete;

    // Creates (or truncates) the file at the UTF-8 path; false when it cannot.
    // Messages name the file shownName (the path when null): a file written
    // under a temporary name shows the name it will take.
    bool Create(const char* path, const CAviStreamInfo& info, const char* shownName = nullptr);
    // Sets the stream's format (the frame size follows it into the main
    // header); false with no file open.
    bool SetFormat(const CAviBitmapInfoHeader& format);
    // Appends one frame as a chunk ('00db' for uncompressed, '00dc'
    // otherwise) and indexes it; the bytes written, 0 on failure (the
    // frame's part that reached the file is cut off again, so a full disk
    // loses that frame only).
    u32 WriteFrame(const void* data, u32 bytes);
    // Completes the headers and the index and closes; false when a write
    // failed. Where the index does not fit, the last frames are dropped
    // until it does (DroppedFrames), so that the file stays readable.
    // Nothing when no file is open.
    bool Close();
    // The frames the last Close had to drop.
    u32 DroppedFrames() const { return m_dropped; }
    // Whether the last Close left a readable file (headers, and the index
    // where it fitted, written and on disk), though it may have had to drop
    // frames.
    bool Readable() const { return m_readable; }

    bool IsOpen() const { return m_file != nullptr; }
    u32 FrameCount() const { return m_frames; }

private:
    bool WriteHeaders(bool withIndex);
    bool WriteIndex();
    // Cuts the file at the byte offset and goes on writing there.
    bool CutTo(u64 end);

    std::FILE* m_file = nullptr;
    CAviStreamInfo m_info;
    CAviBitmapInfoHeader m_format{};
    u32 m_frames = 0;
    u32 m_maxFrameBytes = 0;
    u64 m_moviBytes = 0;  // frame chunks, with their headers and padding
    u64 m_dataEnd = 0;    // the file's end after the last whole frame
    u32 m_dropped = 0;
    bool m_failed = false;
    bool m_readable = false;
    struct CIndexEntry {
        u32 chunkId, flags, offset, size;
    };
    CIndexEntry* m_index = nullptr;
    u32 m_indexAlloc = 0;
};
