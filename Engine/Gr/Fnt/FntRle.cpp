// Glyph coverage coding: the bounded reader and the encoder.
#include "Engine/Gr/Fnt/FntRle.h"

#include "Core/Basics/Error.h"

// Reads and writes glyph coverage as a nibble stream. Init decodes the header and the first span,
// then ReadPixel, ReadSpan and Skip use up the current span and call NextSpan while pixels remain,
// so a span is ready before each call. Bad data ends in Fail, which empties the counts and stops
// those loops. The record functions run the same reader to find where glyphs end, and the encoder
// mirrors it through CNibbleWriter.
const u8 g_fntCoverageLevels[16] = {0, 102, 121, 141, 151, 165, 175, 189, 198, 206, 214, 222, 231, 239, 247, 255};

// With both counts at zero, ReadPixel and ReadSpan return false and Skip leaves its loop; only
// Corrupt() tells this apart from a normal end.
void CFontRleReader::Fail() {
    m_corrupt = true;
    m_remaining = 0;
    m_spanCount = 0;
}

u32 CFontRleReader::Nibble() {
    // m_corrupt is tested first, so null data handed to Init is never dereferenced. The 0 returned
    // after a failure also ends the loop in RunLength.
    if (m_corrupt || m_pos >= m_end) {
        Fail();
        return 0;
    }
    u32 n;
    if (!m_phase) {
        n = *m_pos & 0xF;
        m_phase = 1;
    } else {
        n = *m_pos >> 4;
        m_phase = 0;
        // The position moves only after the high nibble. A half-used byte leaves m_phase at 1,
        // which EndPosition adds to round up to a whole byte.
        ++m_pos;
    }
    return n;
}

u32 CFontRleReader::Number() {
    u32 n = Nibble();
    if (n < 8)
        return n;
    // The nibbles 12, 12 give 4 | 96 = 100. The largest result is 7 | 120 = 127.
    return (n & 7) | (Nibble() << 3);
}

u32 CFontRleReader::RunLength() {
    u32 n = Nibble();
    u32 run = n + 1;
    // Each further nibble adds at most 15, and the data bounds how many
    // there are, so the sum cannot wrap.
    while (n == 15 && !m_corrupt) {
        n = Nibble();
        // The nibbles 15, 15, 3 give 16 + 15 + 3 = 34. A run of exactly 16 is 15, 0.
        run += n;
    }
    return run;
}

void CFontRleReader::NextSpan() {
    if (m_rleType == 0 || m_rleType == 15) {
        m_value = u8(255 - m_value);
        m_spanCount = RunLength();
    } else {
        const u32 level = Nibble();
        m_value = g_fntCoverageLevels[level];
        m_spanCount = (level == 0 || level == 15) ? RunLength() : 1;
    }
    if (m_corrupt)
        return;
    // A span may not reach past the glyph's last pixel.
    if (m_spanCount > m_remaining)
        Fail();
}

bool CFontRleReader::Init(const byte* data, const byte* end) {
    m_pos = data;
    m_end = end;
    m_phase = 0;
    m_corrupt = !data || end < data;
    m_top = Number();
    m_width = Number() + 1;
    m_height = Number() + 1;
    m_rleType = Nibble();
    if (m_corrupt) {
        Fail();
        return false;
    }
    if (m_rleType != 0 && m_rleType != 1 && m_rleType != 15) {
        Fail();
        return false;
    }
    // At most 128 x 128 = 16384, since each side is a number plus 1.
    m_remaining = m_width * m_height;
    // Seeded with the opposite of the first value, because NextSpan flips it before use: type 0
    // seeds 255 and starts at 0.
    m_value = u8(255 - (m_rleType == 15 ? 255 : 0));
    NextSpan();
    return !m_corrupt;
}

bool CFontRleReader::ReadPixel(u8* value) {
    if (!m_remaining || !m_spanCount)
        return false;
    *value = m_value;
    --m_spanCount;
    --m_remaining;
    // Nothing is read after the last pixel, so EndPosition stays at this glyph's end. If the next
    // span is bad, the current pixel is still delivered and the next call returns false.
    if (!m_spanCount && m_remaining)
        NextSpan();
    return true;
}

bool CFontRleReader::ReadSpan(u8* value, u32* count) {
    if (!m_remaining || !m_spanCount)
        return false;
    *value = m_value;
    *count = m_spanCount;
    m_remaining -= m_spanCount;
    m_spanCount = 0;
    if (m_remaining)
        NextSpan();
    return true;
}

bool CFontRleReader::Skip(u32 n) {
    while (n && m_remaining && m_spanCount) {
        const u32 advance = n < m_spanCount ? n : m_spanCount;
        m_spanCount -= advance;
        m_remaining -= advance;
        // The "all" value is never counted down, so only the end of the glyph or a failure stops
        // the loop.
        if (n != 0xFFFFFFFFu)
            n -= advance;
        if (!m_spanCount && m_remaining)
            NextSpan();
    }
    return !m_corrupt && (n == 0 || n == 0xFFFFFFFFu);
}

u32 FntRleRecordSize(const byte* data, const byte* end) {
    CFontRleReader reader;
    if (!reader.Init(data, end))
        return 0;
    reader.Skip(0xFFFFFFFFu);
    if (reader.Corrupt() || reader.m_remaining)
        return 0;
    const byte* next = reader.EndPosition();
    if (next > end)
        return 0;
    return u32(next - data);
}

u32 FntRleCountRecords(const byte* data, u32 bytes, u32 maxRecords) {
    const byte* end = data + bytes;
    u32 count = 0;
    while (data != end) {
        // Tested while bytes are left, so exactly maxRecords records pass and one more fails.
        if (count == maxRecords)
            return 0xFFFFFFFFu;
        const u32 size = FntRleRecordSize(data, end);
        if (!size)
            return 0xFFFFFFFFu;
        data += size;
        ++count;
    }
    return count;
}

u32 FntRleNearestLevel(u8 value) {
    u32 best = 0;
    u32 bestDistance = 256;
    for (u32 i = 0; i < 16; ++i) {
        const u32 d = value > g_fntCoverageLevels[i] ? value - g_fntCoverageLevels[i] : g_fntCoverageLevels[i] - value;
        // The strict comparison keeps the lower level on a tie: 51 is 51 away from both 0 and 102
        // and gets level 0.
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return best;
}

namespace {

class CNibbleWriter {
public:
    explicit CNibbleWriter(TArray<byte>* out) : m_out(out) {}
    void Nibble(u32 n) {
        ASSERT(n < 16);
        if (!m_high) {
            m_out->Add(byte(n));
            m_high = true;
        } else {
            // The byte was added with a zero high half, so OR is enough.
            m_out->Top() = byte(m_out->Top() | (n << 4));
            m_high = false;
        }
    }
    void Number(u32 n) {
        ASSERT(n < 128);
        if (n < 8) {
            Nibble(n);
        } else {
            Nibble((n & 7) | 8);
            Nibble(n >> 3);
        }
    }
    void Run(u32 run) {
        ASSERT(run >= 1);
        if (run - 1 < 15) {
            Nibble(run - 1);
            return;
        }
        Nibble(15);
        // The first 15 stands for 16 pixels. A run of 34 leaves 18, written as 15 and 3; the
        // closing nibble must be below 15, even if it is 0.
        run -= 16;
        while (run >= 15) {
            Nibble(15);
            run -= 15;
        }
        Nibble(run);
    }

private:
    TArray<byte>* m_out;
    bool m_high = false;
};

}  // namespace

void FntRleEncode(TArray<byte>* out, u32 top, u32 width, u32 height, const u8* pixels) {
    ASSERT(width >= 1 && width <= 128 && height >= 1 && height <= 128 && top < 128);
    const u32 count = width * height;
    bool twoLevel = true;
    for (u32 i = 0; i < count; ++i)
        if (pixels[i] != 0 && pixels[i] != 255)
            twoLevel = false;
    CNibbleWriter w(out);
    w.Number(top);
    w.Number(width - 1);
    w.Number(height - 1);
    if (twoLevel) {
        // Runs cannot be empty, so the type has to name the first pixel's value; after that the
        // values alternate and are not written.
        w.Nibble(pixels[0] ? 15 : 0);
        u32 i = 0;
        while (i < count) {
            u32 j = i + 1;
            while (j < count && pixels[j] == pixels[i])
                ++j;
            w.Run(j - i);
            i = j;
        }
        return;
    }
    w.Nibble(1);
    u32 i = 0;
    while (i < count) {
        const u32 level = FntRleNearestLevel(pixels[i]);
        if (level == 0 || level == 15) {
            u32 j = i + 1;
            // Levels are compared, not pixels, so 252 and 255 share one run of level 15.
            while (j < count && FntRleNearestLevel(pixels[j]) == level)
                ++j;
            w.Nibble(level);
            w.Run(j - i);
            i = j;
        } else {
            w.Nibble(level);
            ++i;
        }
    }
}
