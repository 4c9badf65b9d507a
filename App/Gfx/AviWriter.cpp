#include "App/Gfx/AviWriter.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Core/Common/FileSave.h"

void AviConvert32To24(u8* dest, const u8* source, u32 count) {
    u32 i = 0;
    for (; i + 8 <= count; i += 8, dest += 24, source += 32)
        for (u32 p = 0; p < 8; ++p) {
            dest[3 * p] = source[4 * p];
            dest[3 * p + 1] = source[4 * p + 1];
            dest[3 * p + 2] = source[4 * p + 2];
        }
    for (; i < count; ++i, dest += 3, source += 4) {
        dest[0] = source[0];
        dest[1] = source[1];
        dest[2] = source[2];
    }
}

CAviWriter::~CAviWriter() {
    End();
    delete m_names;
}

bool CAviWriter::FinishTake(bool whole) {
    bool placed = whole;
    for (u32 i = 0; i < m_pending.Count(); ++i) {
        if (placed)
            placed = FileSaveCommit(*m_pending[i]);  // logs a failure
        else
            FileSaveAbandon(*m_pending[i]);
        delete m_pending[i];
    }
    m_pending.SetCount(0);
    return placed;
}

const char* CAviWriter::SegmentName(u32 segment) {
    std::snprintf(m_segmentName, sizeof(m_segmentName), "%s.%02u.avi", m_baseName, segment);
    return m_segmentName;
}

bool CAviWriter::Begin(const char* fileName, float fps, u32 width, u32 height, u32 codec, u32 quality) {
    CCritSectLock hold(m_lock);
    // An output still open ends here as at End, without End's lines.
    const bool closed = CloseLocked();
    FinishTake(closed && !m_lostFrames && !m_segmentLost);
    // The buffer belongs to the frame size of one output; a roll-over that
    // failed closed the file and left it behind.
    FreeBuffer();
    m_fps = fps;
    m_width = m_height = 0;
    m_frameIndex = 0;
    m_lostFrames = 0;
    m_framesGiven = 0;
    m_otherSizeSaid = false;
    m_firstLost = 0;
    m_segmentLost = false;
    m_formatSet = false;

    // Sizes in 64 bits: a frame must fit the header's 16-bit rectangle, a
    // 32-bit chunk and one segment.
    u64 frameBytes = AviRowBytes(width) * height;
    if (width > 0x7fff || height > 0x7fff || frameBytes > 0x7fffffff ||
        frameBytes > segmentLimit) {
        LogPrintf(LOG_ERROR, "AviWriter.begin: a frame of %u x %u pixels does not fit the format", width, height);
        return false;
    }
    if (!(fps > 0.0f) || !std::isfinite(fps) || double(fps) * 10000.0 + 0.5 > 4294967295.0) {
        LogPrintf(LOG_ERROR, "AviWriter.begin: %g frames a second is no rate the format keeps", double(fps));
        return false;
    }

    // A name that does not fit is refused: cut, it would name another file.
    if (!fileName || std::strlen(fileName) >= sizeof(m_baseName)) {
        LogPrintf(LOG_ERROR, "AviWriter.begin: the file name is longer than %u bytes", AVI_WRITER_NAME_CHARS - 1);
        return false;
    }
    std::snprintf(m_baseName, sizeof(m_baseName), "%s", fileName);
    for (std::size_t i = std::strlen(m_baseName); i-- > 0;) {
        char c = m_baseName[i];
        if (c == '/' || c == '\\')
            break;
        if (c == '.') {
            m_baseName[i] = 0;
            break;
        }
    }
    m_segment = 1;
    m_codec = codec == AVI_WRITER_CODEC_ASK ? 0 : codec;
    m_quality = quality;
    // The size goes in before the first segment opens, so that every
    // segment's header carries it.
    m_width = width;
    m_height = height;
    return BeginSegment();
}

bool CAviWriter::BeginSegment() {
    m_segmentBytes = 0;
    if (m_codec != 0 && m_codec != AVI_HANDLER_DIB) {
        CloseLocked();
        LogPrintf(LOG_ERROR, "AviWriter.begin: the codec 0x%08x is not available (frames are written uncompressed)",
                  m_codec);
        return false;  // the only codec here is uncompressed frames
    }
    CAviStreamInfo info;
    info.handler = AVI_HANDLER_DIB;
    info.scale = 10000;
    info.rate = u32(std::floor(double(m_fps) * 10000.0 + 0.5));
    info.suggestedBufferSize = u32(AviRowBytes(m_width) * m_height);
    info.frameRight = i16(m_width);
    info.frameBottom = i16(m_height);
    info.quality = m_quality;
    std::snprintf(info.name, sizeof(info.name), "Video");
    // The segment is written under a temporary name beside it; FileSaveBegin
    // refuses (with its line) a folder, a pipe or a device in its place and a
    // folder that cannot be written.
    const char* name = SegmentName(m_segment);
    wchar wide[PATH_MAX_CHARS];
    if (!m_names)
        m_names = new CFileSaveNames;
    if (!StrUtf8ToWide(wide, name, PATH_MAX_CHARS, STR_UTF_SYSTEM)) {
        LogPrintf(LOG_ERROR, "AviWriter: the segment name '%s' is longer than %u characters", name,
                  PATH_MAX_CHARS - 1);
        return false;
    }
    if (!FileSaveBegin(wide, m_names))
        return false;  // logged with the reason
    if (!m_file.Create(m_names->tempSys, info, name)) {
        FileSaveAbandon(*m_names);  // logged with the reason
        return false;
    }
    m_open = true;
    return true;
}

bool CAviWriter::CloseSegment() {
    const bool closed = m_file.Close();
    if (!m_file.Readable()) {
        FileSaveAbandon(*m_names);  // ReportClose says so
        return false;
    }
    // The segment waits under its temporary name for the end of the take.
    m_pending.Add(m_names);
    m_names = nullptr;
    return closed;
}

bool CAviWriter::SetVideoFormat() {
    CCritSectLock hold(m_lock);
    if (!m_open)
        return false;
    CAviBitmapInfoHeader format{};
    format.size = sizeof(format);
    format.width = i32(m_width);
    format.height = i32(m_height);
    format.planes = 1;
    format.bitCount = 24;
    format.compression = AVI_BI_RGB;
    format.sizeImage = u32(AviRowBytes(m_width) * m_height);
    if (!m_file.SetFormat(format)) {
        CloseLocked();
        return false;
    }
    m_frameIndex = 0;
    m_formatSet = true;
    return true;
}

bool CAviWriter::WriteFrame(const u8* pixels) {
    CCritSectLock hold(m_lock);
    if (!m_open) {
        LogPrintf(LOG_ERROR, "AviWriter.writeFrame: no output is open");
        return false;
    }
    const u32 frame = ++m_framesGiven;  // the take's number of this frame
    if (!(m_frameIndex > 0 || m_formatSet || (m_width && m_height && SetVideoFormat())) || !m_formatSet ||
        !m_open) {
        LogPrintf(LOG_ERROR, "AviWriter.writeFrame: the output '%s' cannot take frames", SegmentName(m_segment));
        return false;
    }
    u64 frameBytes = AviRowBytes(m_width) * m_height;
    // The segment limit holds for the frame about to be written: a frame
    // that would take the segment past it opens the next one (a segment
    // always takes at least one frame).
    if (m_segmentBytes && m_segmentBytes + frameBytes > segmentLimit) {
        // The conversion buffer may hold this very frame: the roll-over
        // closes the file alone and keeps the buffer.
        const bool closed = CloseSegment();
        ReportClose(closed, "writeFrame");
        m_open = false;
        if (!closed)
            m_segmentLost = true;
        ++m_segment;
        // A segment that cannot be opened leaves the output closed, and the
        // frames that follow are skipped.
        if (!BeginSegment() || !SetVideoFormat()) {
            LogPrintf(LOG_ERROR, "AviWriter.writeFrame: the next segment '%s' cannot be written (frame %u of the take)",
                      SegmentName(m_segment), frame);
            m_segmentLost = true;
            return false;
        }
    }
    const int before = errno;
    errno = 0;
    u32 written = m_file.WriteFrame(pixels, u32(frameBytes));
    if (!written) {
        const int err = errno;
        LogPrintf(LOG_ERROR, "AviWriter.writeFrame: frame %u of the take could not be written to '%s' (%s)", frame,
                  SegmentName(m_segment), err ? std::strerror(err) : "the file is full");
        errno = before;
        if (!m_lostFrames++)
            m_firstLost = frame;
        return false;
    }
    errno = before;
    ++m_frameIndex;
    m_segmentBytes += written;
    return true;
}

void CAviWriter::ReportClose(bool closed, const char* method) {
    if (closed)
        return;
    const u32 dropped = m_file.DroppedFrames();
    if (dropped)
        LogPrintf(LOG_ERROR,
                  "AviWriter.%s: '%s' could not be completed with all its frames (%u of them would have to be "
                  "dropped to make room for its index)",
                  method, SegmentName(m_segment), dropped);
    else
        LogPrintf(LOG_ERROR, "AviWriter.%s: '%s' could not be completed", method, SegmentName(m_segment));
}

bool CAviWriter::WriteImage(const u8* pixels, u32 imageWidth, u32 imageHeight, u32 pitch) {
    CCritSectLock hold(m_lock);
    if (!m_open || !m_width || !m_height) {
        LogPrintf(LOG_ERROR, "AviWriter.writeFrame: no output is open");
        return false;
    }
    // A frame of another size is drawn at the top left, cut or filled with
    // black: said in one line, once a take (the take and its other frames
    // stay as they are).
    if ((imageWidth != m_width || imageHeight != m_height) && !m_otherSizeSaid) {
        m_otherSizeSaid = true;
        LogPrintf(LOG_ERROR,
                  "AviWriter.writeFrame: an image of %u x %u in a take of %u x %u is drawn at its top left, cut or "
                  "filled with black (said once a take)",
                  imageWidth, imageHeight, m_width, m_height);
    }
    std::size_t rowBytes = std::size_t(AviRowBytes(m_width));
    std::size_t frameBytes = rowBytes * m_height;
    if (m_bufferBytes != frameBytes) {
        FreeBuffer();
        m_buffer = static_cast<u8*>(MEMALLOC(frameBytes));
        m_bufferBytes = frameBytes;
    }
    u32 columns = imageWidth < m_width ? imageWidth : m_width;
    if (u64(columns) * 4 > pitch)
        columns = pitch / 4;
    for (u32 r = 0; r < m_height; ++r) {
        u8* row = m_buffer + rowBytes * r;
        u32 source = m_height - 1 - r;
        if (source < imageHeight && pixels) {
            AviConvert32To24(row, pixels + std::size_t(pitch) * source, columns);
            std::memset(row + std::size_t(columns) * 3, 0, rowBytes - std::size_t(columns) * 3);
        } else {
            std::memset(row, 0, rowBytes);
        }
    }
    return WriteFrame(m_buffer);
}

void CAviWriter::FreeBuffer() {
    MemFree(m_buffer);
    m_buffer = nullptr;
    m_bufferBytes = 0;
}

// Closes the file; the conversion buffer stays until the next Begin or End,
// since a roll-over closes while the buffer holds the frame being written.
bool CAviWriter::CloseLocked() {
    if (!m_open)
        return false;
    const bool closed = CloseSegment();
    m_open = false;
    return closed;
}

bool CAviWriter::End() {
    CCritSectLock hold(m_lock);
    const bool open = m_open;
    const bool closed = CloseLocked();
    if (open)
        ReportClose(closed, "end");
    // A take that lost a frame (each was logged when it failed) or a segment
    // is no whole capture: none of its files replaces an older one.
    const bool whole = open && closed && !m_lostFrames && !m_segmentLost;
    const bool hadFiles = m_pending.Count() != 0;
    if (!whole && hadFiles) {
        if (m_lostFrames)
            LogPrintf(LOG_ERROR,
                      "AviWriter.end: the take '%s' is not whole (%u of its %u frames could not be written, the first "
                      "was frame %u); an older capture of that name is left as it was",
                      m_baseName, m_lostFrames, m_framesGiven, m_firstLost);
        else
            LogPrintf(LOG_ERROR,
                      "AviWriter.end: the take '%s' is not whole (a segment could not be completed); an older "
                      "capture of that name is left as it was",
                      m_baseName);
    }
    const bool placed = FinishTake(whole);
    FreeBuffer();
    return whole && placed;
}
