// Glyph records and the per-range glyph hash.
#include "Engine/Gr/Fnt/FntHash.h"

#include <emmintrin.h>

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Engine/Gr/Fnt/FntRle.h"

// Locates coded glyphs inside a range's byte block, measures their ink, draws them by per-pixel
// maximum and finds them again by character. Build comes first for a record: it sets the offset
// the other methods read and marks the glyph as not yet decoded. Blit walks the coded spans at
// each call, while BlitDecoded works on the bytes that CFontHash::Decoded unpacked once into a
// store shared by the hash's glyphs. The record holds only its position in that store, and the
// hash keeps the records in one array with index-linked chains.
u32 FontGlyph::Build(const byte* block, u32 blockBytes, u32 glyphOffset, u32 range) {
    offset = glyphOffset;
    rangeIndex = range;
    decoded = 0;
    MemZero(&profile, sizeof(profile));
    if (glyphOffset >= blockBytes)
        return 0;
    return FntRleRecordSize(block + glyphOffset, block + blockBytes);
}

void FontGlyph::GetSize(const byte* block, u32 blockBytes, u32* width, u32* height, u32* top) const {
    CFontRleReader reader;
    if (offset >= blockBytes || !reader.Init(block + offset, block + blockBytes)) {
        *width = *height = 0;
        if (top)
            *top = 0;
        return;
    }
    *width = reader.m_width;
    *height = reader.m_height;
    if (top)
        *top = reader.m_top;
}

void FontGlyph::BuildProfile(const byte* block, u32 blockBytes, u32 cellHeight, u8 inkThreshold, bool letter) {
    CFontRleReader reader;
    const bool ok = offset < blockBytes && reader.Init(block + offset, block + blockBytes);
    // A box gets the same edges in all four bands, so it takes its full width at every height; a
    // corrupt record becomes a box of width 0.
    if (!letter || !ok || !cellHeight) {
        const u32 w = ok ? reader.m_width : 0;
        for (u32 b = 0; b < 4; ++b) {
            profile.left[b] = 0;
            profile.extent[b] = w;
        }
        profile.kernable = 0;
        return;
    }
    u32 rightEnd[4] = {0, 0, 0, 0};
    // The largest value stands for no ink yet, so the first inked column always replaces it.
    for (u32 b = 0; b < 4; ++b)
        profile.left[b] = 0xFFFFFFFFu;
    const u32 width = reader.m_width;
    u32 index = 0;
    u8 value;
    u32 count;
    while (reader.ReadSpan(&value, &count)) {
        if (value >= inkThreshold) {
            for (u32 i = index; i < index + count; ++i) {
                const u32 r = i / width, c = i % width;
                // Bands divide the cell, not the bitmap, hence the top offset: with a cell height
                // of 20 and top 3, bitmap row 4 is cell row 7 and falls in band 4 * 7 / 20 = 1.
                const u32 b = 4 * (reader.m_top + r) / cellHeight;
                if (b >= 4)
                    continue;
                if (c < profile.left[b])
                    profile.left[b] = c;
                if (c > rightEnd[b])
                    rightEnd[b] = c;
            }
        }
        index += count;
    }
    // Both edges are inclusive: ink from column 2 to 6 gives an extent of 5. A band without ink
    // keeps the marker in left and gets 0.
    for (u32 b = 0; b < 4; ++b)
        profile.extent[b] = (profile.left[b] != 0xFFFFFFFFu && rightEnd[b] >= profile.left[b])
                                ? rightEnd[b] - profile.left[b] + 1
                                : 0;
    profile.kernable = 1;
}

void FontGlyph::Blit(const byte* block, u32 blockBytes, byte* dest, u32 pitch, u32 L, u32 T, u32 R, u32 B) const {
    CFontRleReader reader;
    if (offset >= blockBytes || !reader.Init(block + offset, block + blockBytes))
        return;
    const u32 top = reader.m_top, width = reader.m_width, height = reader.m_height;
    // Rows are counted from the top of the cell: a glyph with top 3 and height 10 clipped to T =
    // 5, B = 9 draws rows 5 to 8 and first skips two rows of coding.
    const u32 rowFirst = T > top ? T : top;
    const u32 rowEnd = B < top + height ? B : top + height;
    const u32 colEnd = R < width ? R : width;
    if (rowFirst >= rowEnd || L >= colEnd)
        return;
    // Skip the rows above the first drawn one.
    if (rowFirst > top && !reader.Skip((rowFirst - top) * width))
        return;
    u8 value;
    u32 count;
    u32 x = 0;
    u32 y = rowFirst;
    while (y < rowEnd && reader.ReadSpan(&value, &count)) {
        while (count && y < rowEnd) {
            // Spans run on across row ends, so each is cut at the row's edge: with width 8 and x =
            // 6, a span of 5 gives a piece of 2, then one of 3 on the next row.
            const u32 piece = count < width - x ? count : width - x;
            if (value) {
                // A piece wholly outside the columns leaves a >= b, and the loop writes nothing.
                const u32 a = x > L ? x : L;
                const u32 b = x + piece < colEnd ? x + piece : colEnd;
                byte* row = dest + size_t(y - T) * pitch;
                for (u32 c = a; c < b; ++c)
                    if (row[c - L] < value)
                        row[c - L] = value;
            }
            count -= piece;
            x += piece;
            if (x == width) {
                x = 0;
                ++y;
            }
        }
    }
}

void FontGlyph::BlitDecoded(const byte* decoded, byte* dest, u32 pitch, u32 L, u32 T, u32 R, u32 B) {
    FontDecodedGlyph head;
    MemCopy(&head, decoded, sizeof head);
    const u32 top = head.top, width = head.width, height = head.height;
    const u32 rowFirst = T > top ? T : top;
    const u32 rowEnd = B < top + height ? B : top + height;
    const u32 colEnd = R < width ? R : width;
    if (rowFirst >= rowEnd || L >= colEnd)
        return;
    // L is below colEnd here, and so below the glyph's width, which keeps the start inside the
    // row.
    const byte* source = decoded + sizeof head + size_t(rowFirst - top) * width + L;
    byte* row = dest + size_t(rowFirst - T) * pitch;
    const u32 columns = colEnd - L;
    // Sixteen columns a step, those past the glyph's columns masked to no
    // coverage (the larger of two coverages leaves the destination's own):
    // one load and store of the destination per step, no step overlapping
    // another's bytes in a row.
    alignas(16) static const u8 s_keep[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Taking columns - 1 leaves 1 to 16 columns for the masked last step: 20 columns give lastStep
    // 16 and 4 left over, 16 columns give 0 and a full 16.
    const u32 lastStep = (columns - 1) & ~15u;
    // The table is 16 bytes of 0xFF followed by 16 zeros; with 4 columns left the load starts at
    // byte 12 and keeps just the first 4.
    const __m128i lastKeep = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_keep + 16 - (columns - lastStep)));
    for (u32 y = rowFirst; y < rowEnd; ++y, source += width, row += pitch) {
        u32 c = 0;
        for (; c < lastStep; c += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + c));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row + c), _mm_max_epu8(a, b));
        }
        const __m128i a = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(source + c)), lastKeep);
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + c));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + c), _mm_max_epu8(a, b));
    }
}

const byte* CFontHash::Decoded(const FontGlyph& glyph, const byte* block, u32 blockBytes) {
    // Positions are stored plus one, so that 0 can mean not decoded. A position stays valid when
    // the store moves as it grows, which a pointer would not.
    if (glyph.decoded)
        return m_decoded.Ptr() + glyph.decoded - 1;
    CFontRleReader reader;
    FontDecodedGlyph head{0, 0, 0, 0};
    const bool ok = glyph.offset < blockBytes && reader.Init(block + glyph.offset, block + blockBytes);
    if (ok && reader.m_top <= 255 && reader.m_width <= 255 && reader.m_height <= 255) {
        head.top = u8(reader.m_top);
        head.width = u8(reader.m_width);
        head.height = u8(reader.m_height);
    }
    const u32 pixels = u32(head.width) * head.height;
    const u32 at = m_decoded.Count();
    const u32 bytes = u32(sizeof head) + pixels + FONT_BLIT_SLACK;
    // The sum cannot overflow, as a glyph takes at most 4 + 255 * 255 + 16 = 65045 bytes. On
    // failure the record stays undecoded, and the caller can still draw from the coding.
    if (at + bytes > FONT_DECODED_BUDGET || !m_decoded.TryReserveMore(bytes))
        return nullptr;
    m_decoded.GrowCount(at + bytes, true);
    byte* out = m_decoded.Ptr() + at;
    MemCopy(out, &head, sizeof head);
    if (pixels) {
        byte* p = out + sizeof head;
        u32 index = 0;
        u8 value;
        u32 count;
        while (index < pixels && reader.ReadSpan(&value, &count)) {
            // Clamping to the pixels left keeps a span that is too long inside this glyph's bytes.
            // Spans of value 0 are not written, so this relies on the grown bytes being 0.
            const u32 n = count < pixels - index ? count : pixels - index;
            if (value)
                MemSet(p + index, value, n);
            index += n;
        }
    }
    // The record lives in the hash's own entries; the caller holds it const.
    const_cast<FontGlyph&>(glyph).decoded = at + 1;
    return out;
}

// Set the mask before the first Insert: that call sizes the slot array from it, and Find must use
// the same mask to reach the same slots. For n = 100 the result is 127.
void CFontHash::SetMask(u32 n) {
    if (n <= 1) {
        m_mask = 0;
        return;
    }
    if (!(n & (n - 1))) {
        m_mask = n - 1;
        return;
    }
    u32 p = 1;
    while (p < n && p < 0x80000000u)
        p <<= 1;
    m_mask = p - 1;
}

void CFontHash::Insert(u16 character, const FontGlyph& glyph) {
    if (!character)
        return;
    // The first m_mask + 1 entries are the direct slots, created at the first insertion. Zeroing
    // marks them free (character 0) and ends their chains (next 0).
    if (!m_entries.Count() && m_mask != 0xFFFFFFFFu) {
        m_entries.SetCount(m_mask + 1);
        MemZero(m_entries.Ptr(), m_entries.Bytes());
    }
    const u32 i = character & m_mask;
    // A taken slot's entry moves to the end of the array and the new one becomes the chain's head.
    // With mask 2047, 0x0041 and 0x0841 share slot 65; the first collision moves the older to
    // entry 2048. A character inserted twice is found with its newest glyph.
    if (m_entries[i].character) {
        const FontHashEntry copy = m_entries[i];
        const u32 index = m_entries.Add(copy);
        m_entries[i].next = index;
    }
    m_entries[i].glyph = glyph;
    m_entries[i].character = character;
}

FontHashEntry* CFontHash::Find(u16 character) {
    // Free slots carry character 0, so a search for 0 would match one of them.
    if (!character || !m_entries.Count())
        return nullptr;
    u32 i = character & m_mask;
    for (;;) {
        FontHashEntry& e = m_entries[i];
        if (e.character == character)
            return &e;
        // Index 0 can serve as the end mark because moved entries are always placed behind the
        // direct slots.
        if (!e.next)
            return nullptr;
        i = e.next;
    }
}

FontHashEntry* CFontHash::Next(FontHashEntry* prev) {
    // The walk goes through the array, not the chains, so moved entries come after the direct
    // slots and a replaced duplicate is still visited.
    u32 i = prev ? u32(prev - m_entries.Ptr()) + 1 : 0;
    for (; i < m_entries.Count(); ++i)
        if (m_entries[i].character)
            return &m_entries[i];
    return nullptr;
}
