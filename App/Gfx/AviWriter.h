// Frame capture to AVI: 24-bit bottom-up frames written into numbered
// segments ("name.01.avi", "name.02.avi" ...); a frame that would take a
// segment past the segment limit of frame bytes goes to the next one. Frames come in as 32-bit BGRA
// images and are converted once per frame into a buffer kept for the output.
// Each frame row takes a multiple of four bytes, as a DIB row does (zero
// bytes after the pixels of widths that need them), so that every reader
// finds the rows where the format puts them.
//
// Each segment is written as the other saves write their files: under a
// temporary name beside it (FileSaveBegin). The segments of a take are put in
// their places together when the take ends whole (every frame given since
// Begin written, every segment completed); a take that loses a frame, or a
// segment, leaves an older capture of the name as it was and removes its own
// files. A name that is a folder, a pipe or a device (or a link to one) is
// refused with a log line, as is every other refusal of Begin. Log lines
// name a frame by its number in the take, counted from 1.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Core/Common/Sync.h"
#include "Port/Avi/AviFile.h"

struct CFileSaveNames;

constexpr u32 AVI_WRITER_NAME_CHARS = 260;
constexpr u64 AVI_WRITER_SEGMENT_BYTES = 0x70800000;
// The codec setting: 0 (or 'DIB ') writes uncompressed frames; -1, which
// once asked the user, takes the setting's default (uncompressed).
constexpr u32 AVI_WRITER_CODEC_ASK = 0xffffffffu;

// The bytes of one frame row: three per pixel, rounded up to four.
constexpr u64 AviRowBytes(u32 width) { return (u64(width) * 3 + 3) & ~u64(3); }

class CAviWriter {
public:
    CAviWriter() = default;
    ~CAviWriter();
    CAviWriter(const CAviWriter&) = delete;
    CAviWriter& operator=(const CAviWriter&) = delete;

    // Closes any output and opens segment 1 of the UTF-8 file name (its
    // extension removed) for frames of the given size; false when the file
    // cannot be created, the name does not fit (AVI_WRITER_NAME_CHARS bytes
    // with its terminator; logged), the codec is not available or the frame
    // size does not fit the format (each side at most 32767 pixels, a frame
    // at most the segment limit and 2 GB).
    bool Begin(const char* fileName, float fps, u32 width, u32 height, u32 codec = 0, u32 quality = 100);
    // Completes and closes the output; true when one was open and its take
    // is now in place whole, with every frame given since Begin. False,
    // logged, when a frame or a segment was lost: then no file of the take is
    // put in place (an older capture of the name stays as it was).
    bool End();

    // One 24-bit bottom-up frame of height rows of AviRowBytes(width)
    // bytes; true when written, else false with one log line.
    bool WriteFrame(const u8* pixels);
    // One 32-bit top-down image (blue, green, red, alpha) of its own size and
    // row pitch in bytes: converted into the frame, reading only inside the
    // image; parts of the frame outside it are black.
    bool WriteImage(const u8* pixels, u32 imageWidth, u32 imageHeight, u32 pitch);

    // The file name of a segment of the current output; valid until the next
    // call.
    const char* SegmentName(u32 segment);

    u64 segmentLimit = AVI_WRITER_SEGMENT_BYTES;  // bytes per segment before roll-over

    u32 Width() const { return m_width; }
    u32 Height() const { return m_height; }
    u32 Segment() const { return m_segment; }
    u32 FrameIndex() const { return m_frameIndex; }
    bool IsOpen() const { return m_open; }

private:
    bool BeginSegment();
    bool SetVideoFormat();
    bool CloseLocked();
    // Closes the segment's file; a readable one waits for the end of the
    // take (m_pending), another is removed. True when it is complete with
    // all its frames.
    bool CloseSegment();
    void ReportClose(bool closed, const char* method);
    // Ends the take: its closed segments go in place when it is whole, else
    // they are removed. True when they went in place.
    bool FinishTake(bool whole);

    void FreeBuffer();

    CCritSect m_lock;
    CAviFile m_file;
    CFileSaveNames* m_names = nullptr;  // the open segment's names (temporary and final)
    float m_fps = 0.0f;
    u32 m_width = 0, m_height = 0;
    u32 m_frameIndex = 0;
    u32 m_lostFrames = 0;  // frames of this output that could not be written
    u32 m_framesGiven = 0;  // frames given since Begin, written or not
    bool m_otherSizeSaid = false;  // a frame of another size was named in this take
    u32 m_firstLost = 0;    // the take's number (from 1) of the first frame lost
    bool m_segmentLost = false;  // a segment of the take could not be completed or opened
    TArray<CFileSaveNames*> m_pending;  // closed segments awaiting the end of the take
    char m_baseName[AVI_WRITER_NAME_CHARS] = "";
    char m_segmentName[AVI_WRITER_NAME_CHARS + 16] = "";
    u32 m_segment = 1;
    u32 m_codec = 0;
    u32 m_quality = 100;
    u64 m_segmentBytes = 0;
    u8* m_buffer = nullptr;  // the conversion buffer: m_bufferBytes, for one frame of the current size
    std::size_t m_bufferBytes = 0;
    bool m_open = false;
    bool m_formatSet = false;
};

// Drops the alpha of `count` pixels: blue, green, red of each 32-bit pixel.
void AviConvert32To24(u8* dest, const u8* source, u32 count);
