// GIF files.
#include "Engine/Gr/Img/ImgGif.h"

#include <cstring>
#include <vector>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"

namespace {

// Reads the first image of a GIF into 8-bit palette indices with a 256-entry palette, and writes
// such an image as a one-image file. Walk checks the block structure from header to trailer and
// records where the first image lies; the probe reports its size from that, and the reader walks
// the data again before decoding. That second walk is what lets the LZW decoder index the data
// without bounds checks of its own. The writer works independently of both, but ends its file as
// Walk demands, with the trailer as the last byte.
constexpr u32 GLOBAL_HEADER_BYTES = 13;
constexpr u32 LOCAL_HEADER_BYTES = 10;
constexpr u32 EXTENSION_SIGNATURE = 0x21;
constexpr u32 IMAGE_SIGNATURE = 0x2C;
constexpr u32 TRAILER = 0x3B;
constexpr u32 MAX_CODES = 4096;

// Where the first image's parts lie, found by walking the blocks.
struct Layout {
    bool globalTable;
    u32 globalEntries;
    u64 imageOffset;  // of the first image descriptor
    u32 width, height;
};

// Steps over a chain of data sub-blocks (a size byte 1..255 and that many
// bytes) ended by an empty one; false when the chain runs past the end.
bool SkipSubBlocks(const byte* d, u64 bytes, u64& offset) {
    for (;;) {
        if (offset + 1 > bytes)
            return false;
        const u32 size = d[offset++];
        if (!size)
            return true;
        // The size may carry offset past the end; the check at the top of the next turn catches
        // that before anything is read.
        offset += size;
    }
}

// Sets *out only on success. Later images are checked like the first but not recorded, so damage
// anywhere in the chain rejects the file.
bool Walk(const byte* d, u64 bytes, Layout* out) {
    if (bytes < GLOBAL_HEADER_BYTES || std::memcmp(d, "GIF8", 4) || (d[4] != '7' && d[4] != '9') || d[5] != 'a')
        return false;
    Layout l{};
    l.globalTable = d[10] & 0x80;
    // The low three bits give a power of two: 0 means 2 entries, 7 means 256.
    l.globalEntries = 2u << (d[10] & 7);
    u64 offset = GLOBAL_HEADER_BYTES;
    bool palette = false, image = false;
    if (l.globalTable) {
        offset += 3 * u64(l.globalEntries);
        if (offset > bytes)
            return false;
        palette = true;
    }
    for (;;) {
        if (offset >= bytes)
            return false;
        const u32 signature = d[offset];
        if (signature == EXTENSION_SIGNATURE) {
            // The label, then a chain of data sub-blocks (a size byte 1..255
            // and that many bytes) ended by an empty one.
            if (offset + 3 > bytes)
                return false;
            offset += 2;
            if (!SkipSubBlocks(d, bytes, offset))
                return false;
        } else if (signature == IMAGE_SIGNATURE) {
            if (offset + LOCAL_HEADER_BYTES > bytes)
                return false;
            const byte* h = d + offset;
            const u64 descriptor = offset;
            offset += LOCAL_HEADER_BYTES;
            if (h[9] & 0x80) {
                offset += 3 * u64(2u << (h[9] & 7));
                if (offset > bytes)
                    return false;
                // Only the first image is decoded, so a later image's local table cannot make up
                // for a missing palette.
                if (!image)
                    palette = true;
            }
            if (offset + 1 > bytes)
                return false;
            const u32 minimum = d[offset++];
            if (minimum < 2 || minimum > 8)
                return false;  // 9 would give literal codes that no "P 8" index holds
            if (!SkipSubBlocks(d, bytes, offset))
                return false;
            if (!image) {
                l.imageOffset = descriptor;
                l.width = ImgFileU16(h + 5);
                l.height = ImgFileU16(h + 7);
                image = true;
            }
        } else if (signature == TRAILER) {
            // The trailer must be the very last byte, and by then an image with a usable palette
            // must have been seen.
            if (offset + 1 != bytes || !image || !palette || !ImgFileDimsOk(l.width, l.height))
                return false;
            *out = l;
            return true;
        } else {
            return false;
        }
    }
}

// Entries beyond the table's length keep what palette held, which lets a short local table lie
// over a longer global one.
void ReadTable(u32* palette, const byte* table, u32 entries) {
    for (u32 i = 0; i < entries && i < 256; ++i)
        palette[i] = 0xff000000u | (u32(table[3 * i]) << 16) | (u32(table[3 * i + 1]) << 8) | table[3 * i + 2];
}

}  // namespace

bool ImgGifProbe(const byte* data, u64 bytes, EGrFormat* format, Coord2u* dims, u32* levelCount) {
    Layout l;
    if (!Walk(data, bytes, &l))
        return false;
    *format = GR_FORMAT_P_8;
    *dims = Coord2u{l.width, l.height};
    *levelCount = 1;
    return true;
}

// Expects the size the probe reported, room for dims.x * dims.y bytes in levels[0] and for 256
// palette entries. Truncated or broken LZW data still succeeds, with the remaining pixels set to
// 0.
bool ImgGifRead(const byte* data, u64 bytes, EGrFormat format, Coord2u dims, u32 levelCount, byte* const* levels,
                u32* palette) {
    ASSERTMSG(format == GR_FORMAT_P_8, "format == GR_FORMAT_P_8");
    ASSERTMSG(levelCount == 1, "levels == 1");
    ASSERTMSG(palette, "palette");
    Layout l;
    if (!Walk(data, bytes, &l) || l.width != dims.x || l.height != dims.y) {
        LogPrintf(LOG_ERROR, "GIF: the file changed since the probe");
        return false;
    }
    // Indices that neither table covers stay opaque white.
    for (u32 i = 0; i < 256; ++i)
        palette[i] = 0xffffffffu;
    if (l.globalTable)
        ReadTable(palette, data + GLOBAL_HEADER_BYTES, l.globalEntries);
    u64 offset = l.imageOffset;
    const byte* h = data + offset;
    offset += LOCAL_HEADER_BYTES;
    if (h[9] & 0x80) {
        const u32 entries = 2u << (h[9] & 7);
        ReadTable(palette, data + offset, entries);
        offset += 3 * u64(entries);
    }
    const u32 minimum = data[offset++];

    // The code reader takes bits across sub-block boundaries; the walk has
    // checked that every sub-block fits.
    u64 blockEnd = offset;
    u32 bitBuffer = 0, bitCount = 0;
    bool ended = false;
    auto readCode = [&](u32 size, u32* code) {
        while (bitCount < size) {
            // blockEnd starts equal to offset, so the first call begins by taking a size byte.
            if (offset >= blockEnd) {
                const u32 next = data[offset];
                if (!next) {
                    ended = true;
                    return false;
                }
                offset += 1;
                blockEnd = offset + next;
            }
            // New bytes enter above the bits still waiting. At most 11 bits wait here, so the
            // buffer never holds more than 19.
            bitBuffer |= u32(data[offset++]) << bitCount;
            bitCount += 8;
        }
        *code = bitBuffer & ((1u << size) - 1);
        bitBuffer >>= size;
        bitCount -= size;
        return true;
    };

    const u32 clear = 1u << minimum, end = clear + 1;
    std::vector<u16> prefix(MAX_CODES);
    std::vector<byte> suffix(MAX_CODES), first(MAX_CODES);
    // Each prefix link leads to a lower code, so a string fits the table size; the extra byte is
    // for the code == nextFree case.
    std::vector<byte> stack(MAX_CODES + 1);
    for (u32 c = 0; c < clear; ++c) {
        suffix[c] = byte(c);
        first[c] = byte(c);
    }
    // The two codes after the literals are clear and end. With minimum 8 they are 256 and 257, new
    // strings start at 258 and codes are 9 bits wide.
    u32 size = minimum + 1, nextFree = clear + 2;
    i32 previous = -1;
    byte* out = levels[0];
    const u64 pixels = u64(dims.x) * dims.y;
    u64 written = 0;
    u32 code;
    while (written < pixels && !ended && readCode(size, &code)) {
        if (code == clear) {
            size = minimum + 1;
            nextFree = clear + 2;
            previous = -1;
            continue;
        }
        if (code == end)
            break;
        if (code > nextFree || (code == nextFree && previous < 0))
            break;  // a code the table cannot hold: the end of the usable data
        // The string of code, last byte first.
        u32 depth = 0;
        u32 c = code;
        // The code is the entry about to be added: the previous string followed by its own first
        // byte. Pixels 7 7 7 arrive as 7, 258, where 258 is still unknown and must mean 7 7.
        if (code == nextFree) {
            stack[depth++] = first[previous];
            c = u32(previous);
        }
        while (c >= clear) {
            stack[depth++] = suffix[c];
            c = prefix[c];
        }
        stack[depth++] = byte(c);
        const byte head = byte(c);
        while (depth && written < pixels)  // clipped at the image's end
            out[written++] = stack[--depth];
        // The first code after a clear has no predecessor and adds nothing. A full table stays as
        // it is until the next clear.
        if (previous >= 0 && nextFree < MAX_CODES) {
            prefix[nextFree] = u16(previous);
            suffix[nextFree] = head;
            first[nextFree] = first[previous];
            ++nextFree;
            // Codes widen as soon as the next free code needs another bit, at 512 from 9 to 10,
            // and stay at 12 bits once there.
            if (nextFree == (1u << size) && size < 12)
                ++size;
        }
        previous = i32(code);
    }
    if (written < pixels)
        std::memset(out + written, 0, pixels - written);  // a short stream leaves index 0
    if (h[9] & 0x40) {
        // Interlaced rows are stored in four passes: every 8th row from 0,
        // every 8th from 4, every 4th from 2, every 2nd from 1. Put them in place.
        std::vector<byte> stored(out, out + pixels);
        // Counts stored rows across all passes. For height 10 the stored rows belong at 0, 8, 4,
        // 2, 6, 1, 3, 5, 7, 9.
        u32 row = 0;
        const u32 starts[4] = {0, 4, 2, 1}, steps[4] = {8, 8, 4, 2};
        for (u32 pass = 0; pass < 4; ++pass)
            for (u32 y = starts[pass]; y < dims.y; y += steps[pass], ++row)
                std::memcpy(out + u64(y) * dims.x, stored.data() + u64(row) * dims.x, dims.x);
    }
    return true;
}

bool ImgGifWrite(const byte* const* levels, const u32* palette, EGrFormat format, Coord2u dims, u32 levelCount,
                 ImgFileData* out) {
    if (format != GR_FORMAT_P_8 || levelCount != 1 || (!dims.x && !dims.y) || dims.x > 0xffff || dims.y > 0xffff)
        return false;
    ASSERTMSG(palette, "palette");
    // A pixel costs at most one 12-bit code, hence two bytes each; the constant is mostly the 13
    // header, 768 palette and 10 descriptor bytes.
    const u64 reserve = 2 * u64(dims.x) * dims.y + 795;
    if (reserve > 0x7fffffffu)
        return false;
    out->SetCount(0);
    out->ReserveMore(u32(reserve));
    // In 0xF7 the top bit announces a global table and the low three bits give it 256 entries.
    byte header[GLOBAL_HEADER_BYTES] = {'G', 'I', 'F', '8', '7', 'a', 0, 0, 0, 0, 0xF7, 0, 0};
    ImgFilePutU16(header + 6, dims.x);
    ImgFilePutU16(header + 8, dims.y);
    out->Append(header, GLOBAL_HEADER_BYTES);
    for (u32 i = 0; i < 256; ++i) {
        // Alpha is dropped, as the table holds only red, green and blue.
        const byte rgb[3] = {byte(palette[i] >> 16), byte(palette[i] >> 8), byte(palette[i])};
        out->Append(rgb, 3);
    }
    byte descriptor[LOCAL_HEADER_BYTES] = {IMAGE_SIGNATURE, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ImgFilePutU16(descriptor + 5, dims.x);
    ImgFilePutU16(descriptor + 7, dims.y);
    out->Append(descriptor, LOCAL_HEADER_BYTES);
    out->Add(8);  // minimum code size

    // Codes packed least significant bit first into sub-blocks of 254 bytes.
    std::vector<byte> block;
    u32 bitBuffer = 0, bitCount = 0;
    auto flushBlock = [&] {
        if (block.empty())
            return;
        out->Add(byte(block.size()));
        out->Append(block.data(), u32(block.size()));
        block.clear();
    };
    auto emit = [&](u32 code, u32 size) {
        // Fewer than 8 bits remain from the call before, so even a 12-bit code fits easily.
        bitBuffer |= code << bitCount;
        bitCount += size;
        while (bitCount >= 8) {
            block.push_back(byte(bitBuffer));
            bitBuffer >>= 8;
            bitCount -= 8;
            if (block.size() == 254)
                flushBlock();
        }
    };
    // Hash table from a known string plus one pixel to its code. At most 3837 strings (258 to
    // 4094) are held before a clear.
    constexpr u32 SLOTS = 5003;
    std::vector<i32> keys(SLOTS, -1);
    std::vector<u16> codes(SLOTS);
    u32 size = 9, nextFree = 258;
    emit(256, size);
    const byte* pixels = levels[0];
    const u64 count = u64(dims.x) * dims.y;
    u32 prefixCode = count ? pixels[0] : 0;
    for (u64 i = 1; i < count; ++i) {
        const u32 pixel = pixels[i];
        // Code and pixel together are unique and never negative, so -1 can mark a free slot. Code
        // 65 with pixel 66 gives key 16706 and starts at slot 1121.
        const i32 key = i32((prefixCode << 8) | pixel);
        u32 slot = (prefixCode + pixel * 16) % SLOTS;
        u32 step = 1;
        while (keys[slot] != -1 && keys[slot] != key) {
            slot = (slot + step) % SLOTS;
            step += 2;
        }
        // The longer string is already known, so keep extending it and emit nothing yet.
        if (keys[slot] == key) {
            prefixCode = codes[slot];
            continue;
        }
        emit(prefixCode, size);
        // The clear goes out at the old width, since the decoder changes width only after reading
        // it. The string just found is not stored, as the table is emptied.
        if (nextFree >= 4095) {
            emit(256, size);
            size = 9;
            nextFree = 258;
            std::fill(keys.begin(), keys.end(), -1);
        } else {
            // The search stopped at a free slot, which now takes the new string.
            keys[slot] = key;
            codes[slot] = u16(nextFree++);
            // The decoder adds each string one code later than this loop, so its count is one
            // behind. Widening here at 513 matches its widening at 512; testing for equality would
            // break the stream.
            if (nextFree > (1u << size))
                ++size;
        }
        prefixCode = pixel;
    }
    if (count)
        emit(prefixCode, size);
    emit(257, size);
    // Zero bits fill up the last byte so that it reaches the block before the flush.
    if (bitCount)
        emit(0, 8 - bitCount);
    flushBlock();
    out->Add(0);
    out->Add(TRAILER);
    return true;
}
