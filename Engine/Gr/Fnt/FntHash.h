// Glyph records and the per-range glyph hash.
//
// A loaded character range keeps its coded glyphs (FntRle.h) as one byte
// block; the hash maps a character to a glyph record that locates the coded
// bitmap in that block and carries its kerning profile: for four horizontal
// bands of equal height over the font's cell, the leftmost inked column and
// the inked extent, which the layout uses to tuck glyphs into each other.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"

struct FontKernProfile {
    u32 left[4];    // leftmost inked column per band, 0xFFFFFFFF without ink
    u32 extent[4];  // rightmost - leftmost + 1, 0 without ink
    u32 kernable;   // 1: measured per band; 0: a plain box
};

struct FontGlyph {
    u32             offset;      // of the coded glyph in its range's block
    FontKernProfile profile;
    u32             rangeIndex;  // owning range in the font's range array
    u32             decoded;     // 1 + where its coverage lies in the range hash's decoded store; 0: not decoded

    // Stores offset and range; returns the coded glyph's byte length, 0 when
    // the record is corrupt or does not end inside the block.
    u32 Build(const byte* block, u32 blockBytes, u32 glyphOffset, u32 range);
    // Fills the profile: letters (0x41-0x5A, 0x61-0x7A, 0xC0-0x17F) are
    // measured per band at the ink threshold, other glyphs are boxes. Rows
    // that reach below the cell count for no band.
    void BuildProfile(const byte* block, u32 blockBytes, u32 cellHeight, u8 inkThreshold, bool letter);
    // Combines the coverage of the glyph rows max(T, top) .. min(B, top +
    // height) and columns L .. min(R, width) into dest by per-pixel maximum;
    // dest points at column L of row T (glyph-local: x from the glyph's left,
    // y from the top of the cell).
    void Blit(const byte* block, u32 blockBytes, byte* dest, u32 pitch, u32 L, u32 T, u32 R, u32 B) const;
    // The same from the coverage decoded once (FontDecodedGlyph), the same
    // pixels, sixteen columns a step: a step may read up to 15 bytes past
    // a glyph's row (the store pads every glyph so) and rewrites up to 15
    // bytes past the columns with their own values, so dest needs
    // FONT_BLIT_SLACK bytes of room after its last row.
    static void BlitDecoded(const byte* decoded, byte* dest, u32 pitch, u32 L, u32 T, u32 R, u32 B);
    // Width, height and top from the coded header (zeros when corrupt).
    void GetSize(const byte* block, u32 blockBytes, u32* width, u32* height, u32* top = nullptr) const;
};

// True for the characters whose profiles are measured.
inline bool FontIsLetter(u32 c) { return (c >= 0x41 && c <= 0x5A) || (c >= 0x61 && c <= 0x7A) || (c >= 0xC0 && c <= 0x17F); }

// A decoded glyph in a hash's store: this header, then width x height
// coverage bytes, rows top to bottom. A corrupt glyph decodes to the pixels
// its spans gave before the fault (the rest 0), which is what drawing the
// coded glyph puts down.
struct FontDecodedGlyph {
    u8 top;
    u8 width;
    u8 height;
    u8 unused;
};

// Bytes a decoded glyph's store keeps after its coverage, and a blit's
// destination after its last row (FontGlyph::BlitDecoded).
constexpr u32 FONT_BLIT_SLACK = 16;

// Decoded coverage kept per range: glyphs are decoded the first time they are
// drawn, up to this many bytes per range (later glyphs are drawn from their
// coding each time).
constexpr u32 FONT_DECODED_BUDGET = 4u << 20;

struct FontHashEntry {
    FontGlyph glyph;
    u16       character;  // 0: free
    u32       next;       // next entry of the chain, 0 = end
};

class CFontHash {
public:
    static constexpr u32 DEFAULT_MASK = 2047;

    // mask = n - 1 for a power of two n, else the next power of two above n, minus 1.
    void SetMask(u32 n);
    u32  Mask() const { return m_mask; }
    // Character 0 is never stored.
    void Insert(u16 character, const FontGlyph& glyph);
    FontHashEntry*       Find(u16 character);
    const FontHashEntry* Find(u16 character) const { return const_cast<CFontHash*>(this)->Find(character); }
    // The next used entry after prev (null: the first) in array order.
    FontHashEntry* Next(FontHashEntry* prev);
    u32  EntryCount() const { return m_entries.Count(); }
    const FontHashEntry& Entry(u32 i) const { return m_entries[i]; }
    void Free() {
        m_entries.Free();
        m_decoded.Free();
    }
    // The glyph's coverage decoded from its coding in block (once: later
    // calls return the kept copy), or null when the store's budget is spent
    // or no memory is left. The pointer holds until the next call.
    const byte* Decoded(const FontGlyph& glyph, const byte* block, u32 blockBytes);
    u32 DecodedBytes() const { return m_decoded.Count(); }

private:
    TArray<FontHashEntry, 4> m_entries;
    TArray<byte, 4096> m_decoded;
    u32 m_mask = DEFAULT_MASK;
};
