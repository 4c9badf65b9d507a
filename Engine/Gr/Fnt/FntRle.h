// Glyph coverage coding: 8-bit coverage bitmaps (0 empty, 255 covered) kept
// as a nibble stream of run lengths, in character-range files, in the
// built-in range and in memory after loading.
//
// Stream: within each byte the low nibble comes first. A number (0..127) is
// one nibble n < 8, or (n AND 7) OR (next nibble << 3). A run length is
// nibble + 1, plus every further nibble while the last one read was 15.
//
// Coded glyph: top (number), width - 1 (number), height - 1 (number), coding
// type (nibble: 0 or 15 two-level runs that alternate between 0 and 255,
// starting with 0 for type 0 and 255 for type 15; 1 spans of a coverage level
// each, levels 0 and 15 followed by a run length, others one pixel), then the
// spans of exactly width x height pixels, rows top to bottom. The next glyph
// starts at the next whole byte.
//
// A character-range file is the coded glyphs of consecutive characters back
// to back, nothing else. Every read here is bounded by the end of the data it
// is handed: data that runs out, spans that pass the glyph's last pixel and
// unknown coding types mark the reader corrupt instead of being trusted.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"

// Coverage value of each level of a coding-type-1 span.
extern const u8 g_fntCoverageLevels[16];

class CFontRleReader {
public:
    // Reads the header of the glyph at data (nothing is read at or past end)
    // and its first span; false when the data is corrupt.
    bool Init(const byte* data, const byte* end);
    // The next pixel; false when no pixel remains (or the data is corrupt).
    bool ReadPixel(u8* value);
    // The rest of the current span as one piece; false when no pixel remains.
    bool ReadSpan(u8* value, u32* count);
    // Consumes n pixels (0xFFFFFFFF: all); false when the glyph ends first.
    bool Skip(u32 n);
    // The first byte after everything read so far: after the whole glyph,
    // the address of the next glyph.
    const byte* EndPosition() const { return m_pos + m_phase; }
    bool Corrupt() const { return m_corrupt; }

    u32 m_top = 0;
    u32 m_width = 0;
    u32 m_height = 0;
    u32 m_remaining = 0;
    u32 m_spanCount = 0;
    u8  m_value = 0;
    u32 m_rleType = 0;

private:
    u32  Nibble();
    u32  Number();
    u32  RunLength();
    void NextSpan();
    void Fail();

    const byte* m_pos = nullptr;
    const byte* m_end = nullptr;
    u32  m_phase = 0;
    bool m_corrupt = false;
};

// The byte length of the coded glyph at data, or 0 when it is corrupt or
// does not end before end.
u32 FntRleRecordSize(const byte* data, const byte* end);

// The number of records in a block of coded glyphs when the records fill it
// exactly and none is corrupt; 0xFFFFFFFF otherwise. More than maxRecords
// records also count as corrupt.
u32 FntRleCountRecords(const byte* data, u32 bytes, u32 maxRecords);

// Appends the coding of a width x height coverage bitmap (rows packed) with
// the given top. Bitmaps of only 0 and 255 get two-level runs; others get
// type-1 spans with each value taken to its nearest level. Width and height
// 1..128, top 0..127 (asserted: the caller's contract).
void FntRleEncode(TArray<byte>* out, u32 top, u32 width, u32 height, const u8* pixels);

// The level whose coverage is nearest the value (ties go to the lower level).
u32 FntRleNearestLevel(u8 value);
