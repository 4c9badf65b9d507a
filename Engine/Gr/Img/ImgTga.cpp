// TGA files.
#include "Engine/Gr/Img/ImgTga.h"

#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Engine/Gr/Img/ImgPal.h"

namespace {

// Reads and writes TGA files. Parse lifts the fixed header into a Header, and CheckHeader judges
// it against the file size; ImgTgaProbe and ImgTgaRead both go through this pair, so they accept
// the same headers. The reader then decodes the colour map and copies or expands the pixels into
// the caller's level, turning them to top row first, left to right. The writer reserves room for
// the raw size, tries run-length encoding in that space and falls back to raw pixels when this
// saves nothing.
constexpr u32 HEADER_BYTES = 18;
constexpr u32 FOOTER_BYTES = 26;
const char s_signature[18] = "TRUEVISION-XFILE.";  // with its zero byte

struct Header {
    u32 idLength, colorMapType, imageType, cmFirst, cmLength, cmEntrySize, width, height, depth, descriptor;
    // Bit 8 marks run-length data on top of the base type: 9, 10 and 11 are the encoded forms of
    // 1, 2 and 3.
    u32 Type() const { return imageType & 7; }
    bool Encoded() const { return imageType & 8; }
    bool HasColorMap() const { return colorMapType & 1; }
    // Entries take whole bytes, so 15-bit ones count 2. True-colour and grey images may carry a
    // map as well, and it shifts their pixel data all the same.
    u64 ColorMapBytes() const { return HasColorMap() ? u64(cmLength) * ((cmEntrySize + 7) / 8) : 0; }
    u32 PixelBytes() const { return (depth + 7) / 8; }  // 15-bit pixels take 2 bytes
    u64 DataOffset() const { return HEADER_BYTES + idLength + ColorMapBytes(); }
};

Header Parse(const byte* d) {
    return Header{d[0], d[1], d[2], ImgFileU16(d + 3), ImgFileU16(d + 5), d[7], ImgFileU16(d + 12), ImgFileU16(d + 14),
                  d[16], d[17]};
}

// The 26 bytes are two 4-byte offsets and the 18-byte signature, which ends the file.
bool HasFooter(const byte* data, u64 bytes) {
    return bytes > FOOTER_BYTES && !std::memcmp(data + bytes - 18, s_signature, 18);
}

// The minimum size of step 4, or 0 when the header is refused.
u64 CheckHeader(const Header& h, const byte* data, u64 bytes) {
    const u32 type = h.Type();
    if (type == 1) {
        if (!h.HasColorMap() || h.depth != 8)
            return 0;
    } else if (type == 2) {
        if (h.depth != 8 && h.depth != 15 && h.depth != 16 && h.depth != 24 && h.depth != 32)
            return 0;
    } else if (type == 3) {
        if (h.depth != 8)
            return 0;
    } else {
        return 0;
    }
    // Checked for every image type, since the map's size sets where the pixels start. The sum test
    // keeps all entries within the 256 slots of the palette.
    if (h.HasColorMap()) {
        if (!h.cmLength || h.cmFirst + h.cmLength > 256)
            return 0;
        if (h.cmEntrySize != 15 && h.cmEntrySize != 16 && h.cmEntrySize != 24 && h.cmEntrySize != 32)
            return 0;
    }
    if (!ImgFileDimsOk(h.width, h.height))
        return 0;
    // For encoded images only the bytes ahead of the pixels are known to be needed. The test that
    // follows must come before bytes - minimum is computed, which would wrap for a shorter file.
    const u64 minimum = h.DataOffset() + (h.Encoded() ? 0 : u64(h.width) * h.height * h.PixelBytes());
    if (bytes < minimum)
        return 0;
    // A packet of at least 1 + pixel bytes gives at most 128 pixels: data that
    // cannot describe the image is refused before a block is allocated.
    if (h.Encoded() && u64(h.width) * h.height > (bytes - minimum) / (1 + h.PixelBytes()) * 128)
        return 0;
    if (HasFooter(data, bytes)) {
        if (bytes < minimum + FOOTER_BYTES)
            return 0;
        // The two footer offsets, 0 meaning absent. Any other value must lie behind the part the
        // image needs and not past the end of the file.
        const u32 ext = ImgFileU32(data + bytes - FOOTER_BYTES), dev = ImgFileU32(data + bytes - FOOTER_BYTES + 4);
        if (ext > bytes || dev > bytes || (ext && ext < minimum) || (dev && dev < minimum))
            return 0;
    }
    // At least HEADER_BYTES, so 0 is free to mean refusal.
    return minimum;
}

// Repeats the top bits at the bottom so that the range is filled: 31 becomes 255, 16 becomes 132
// and 0 stays 0.
u32 Widen5(u32 v) { return (v << 3) | (v >> 2); }

// Gives an entry as ARGB. 15-bit and 24-bit entries are opaque; in a 16-bit entry the top bit
// switches alpha between 0 and 255.
u32 PaletteEntry(const byte* p, u32 entrySize) {
    switch (entrySize) {
        case 15:
        case 16: {
            const u32 w = ImgFileU16(p);
            const u32 alpha = entrySize == 15 || (w & 0x8000) ? 255 : 0;
            return (alpha << 24) | (Widen5((w >> 10) & 31) << 16) | (Widen5((w >> 5) & 31) << 8) | Widen5(w & 31);
        }
        case 24: return 0xff000000u | (u32(p[2]) << 16) | (u32(p[1]) << 8) | p[0];
        case 32: return ImgFileU32(p);
        NO_DEFAULT_CASE(entrySize);
    }
    return 0;
}

}  // namespace

// The outputs are written only once the header has passed, so a refusal leaves them untouched.
bool ImgTgaProbe(const byte* data, u64 bytes, EGrFormat* format, Coord2u* dims, u32* levelCount) {
    if (bytes < HEADER_BYTES)
        return false;
    const Header h = Parse(data);
    if (!CheckHeader(h, data, bytes))
        return false;
    // The low four bits of the descriptor count the alpha bits and separate formats of equal
    // depth. ImgTgaWrite fills them from ImgFmtGetAlphaBits, so the two sides must agree.
    EGrFormat f;
    if (h.Type() == 1)
        f = GR_FORMAT_P_8;
    else if (h.depth == 32)
        f = GR_FORMAT_ARGB_8888;
    else if (h.depth == 24)
        f = GR_FORMAT_RGB_888;
    else if (h.depth == 16)
        f = (h.descriptor & 15) ? GR_FORMAT_ARGB_1555 : GR_FORMAT_RGB_555;  // by the alpha bit count
    else if (h.depth == 15)
        f = GR_FORMAT_RGB_555;
    else
        f = (h.descriptor & 15) == 8 ? GR_FORMAT_A_8 : GR_FORMAT_L_8;
    *format = f;
    *dims = Coord2u{h.width, h.height};
    *levelCount = 1;
    return true;
}

// levels[0] must have room for dims.x * dims.y pixels of the probed format. On a failure in the
// run-length data it is left partly filled.
bool ImgTgaRead(const byte* data, u64 bytes, EGrFormat, Coord2u dims, u32 levelCount, byte* const* levels,
                u32* palette) {
    ASSERTMSG(levelCount == 1, "levels == 1");
    const Header h = Parse(data);
    const u64 minimum = CheckHeader(h, data, bytes);
    // The caller sized the level from the probe's dims, so a header with other dims would write
    // outside it.
    if (!minimum || dims.x != h.width || dims.y != h.height) {
        LogPrintf(LOG_ERROR, "TGA: the header changed since the probe");
        return false;
    }
    u64 offset = HEADER_BYTES + h.idLength;
    if (palette && h.HasColorMap()) {
        const u32 entryBytes = (h.cmEntrySize + 7) / 8;
        // Slots outside the stored range become opaque black. With cmFirst 16 and cmLength 16,
        // slot 20 takes stored entry 4 and slot 40 is black.
        for (u32 i = 0; i < 256; ++i) {
            palette[i] = i >= h.cmFirst && i < h.cmFirst + h.cmLength
                             ? PaletteEntry(data + offset + u64(i - h.cmFirst) * entryBytes, h.cmEntrySize)
                             : 0xff000000u;
        }
    }
    offset += h.ColorMapBytes();

    // Run-length data has no length field. Its end is the earliest of the footer and the areas the
    // footer points to, or the file's end without a footer.
    u64 term = bytes;
    if (HasFooter(data, bytes)) {
        term = bytes - FOOTER_BYTES;
        for (u32 k = 0; k < 2; ++k) {
            const u32 o = ImgFileU32(data + bytes - FOOTER_BYTES + 4 * k);
            if (o && o < term)
                term = o;
        }
    }
    // The loop below subtracts offset from term unsigned, so term must not be the smaller one.
    if (term < offset)
        term = offset;

    const u32 pixelBytes = h.PixelBytes();
    const bool topDown = h.descriptor & 0x20, rightToLeft = h.descriptor & 0x10;
    byte* level = levels[0];
    const u64 pixels = u64(dims.x) * dims.y;
    // Maps a pixel's position in file order to its place in the level. In a 4x2 bottom-up image
    // index 5 is row 1, column 1 of the file and lands at y = 0, x = 1.
    auto store = [&](u64 index, const byte* pixel) {
        const u32 row = u32(index / dims.x), col = u32(index % dims.x);
        const u32 y = topDown ? row : dims.y - 1 - row, x = rightToLeft ? dims.x - 1 - col : col;
        std::memcpy(level + (u64(y) * dims.x + x) * pixelBytes, pixel, pixelBytes);
    };

    // No bounds test is needed here: CheckHeader has counted the raw pixels into the minimum size.
    // Rows stored left to right are copied whole.
    if (!h.Encoded()) {
        const u64 rowBytes = u64(dims.x) * pixelBytes;
        for (u32 row = 0; row < dims.y; ++row) {
            const byte* s = data + offset + row * rowBytes;
            if (!rightToLeft) {
                std::memcpy(level + u64(topDown ? row : dims.y - 1 - row) * rowBytes, s, rowBytes);
                continue;
            }
            for (u32 col = 0; col < dims.x; ++col)
                store(u64(row) * dims.x + col, s + u64(col) * pixelBytes);
        }
        return true;
    }
    u64 i = 0;
    while (i < pixels) {
        if (offset >= term)
            break;
        const u32 header = data[offset++];
        // The low seven bits hold the count less one: 0x83 is a run of 4 pixels, 0x03 is 4
        // separate ones. Packets may cross row ends, as i counts through the whole image.
        u64 count = (header & 0x7f) + 1;
        if (count > pixels - i)
            count = pixels - i;  // a packet never runs past the image
        if (header & 0x80) {
            if (term - offset < pixelBytes)
                break;
            for (u64 k = 0; k < count; ++k)
                store(i++, data + offset);
            offset += pixelBytes;
        } else {
            // Divides instead of multiplying to ask whether count whole pixels are left before
            // term.
            if ((term - offset) / pixelBytes < count)
                break;
            for (u64 k = 0; k < count; ++k, offset += pixelBytes)
                store(i++, data + offset);
        }
    }
    if (i < pixels) {
        LogPrintf(LOG_ERROR, "TGA: the run-length data ends after %llu of %llu pixels", (unsigned long long)i,
                  (unsigned long long)pixels);
        return false;
    }
    return true;
}

// Refuses unsupported input before out is touched; from SetCount(0) on its old content is gone.
bool ImgTgaWrite(const byte* const* levels, const u32* palette, EGrFormat format, Coord2u dims, u32 levelCount,
                 ImgFileData* out) {
    if (levelCount != 1 || !ImgFmtIsValid(format) || dims.x > 0xffff || dims.y > 0xffff || !dims.x || !dims.y)
        return false;
    if (format != GR_FORMAT_ARGB_8888 && format != GR_FORMAT_ARGB_1555 && format != GR_FORMAT_RGB_888 &&
        format != GR_FORMAT_RGB_555 && format != GR_FORMAT_L_8 && format != GR_FORMAT_A_8 && format != GR_FORMAT_P_8)
        return false;
    const bool paletted = format == GR_FORMAT_P_8;
    if (paletted && !palette)
        return false;
    const u32 bits = ImgFmtGetBitCount(format), pixelBytes = bits / 8;
    // A palette without alpha is stored in 3 bytes per entry, which read back as opaque.
    const bool paletteAlpha = paletted && ImgPalHasAlpha(palette);
    const u32 cmBytes = paletted ? 256 * (paletteAlpha ? 4 : 3) : 0;
    const u64 imageBytes = u64(dims.x) * dims.y * pixelBytes;
    const u64 total = HEADER_BYTES + cmBytes + imageBytes + FOOTER_BYTES;
    if (total > 0x7fffffffu)
        return false;

    out->SetCount(0);
    // Room for the raw form, the largest that can result. file and the pointers derived from it
    // stay valid because out does not grow again.
    byte* file = out->Grow(u32(total));
    // Fields not set below, such as the id length and the first map index, rely on being zero.
    std::memset(file, 0, HEADER_BYTES);
    file[1] = paletted ? 1 : 0;
    file[2] = byte(paletted ? 1 : bits > 8 ? 2 : 3);
    ImgFilePutU16(file + 5, paletted ? 256 : 0);
    file[7] = byte(paletted ? (paletteAlpha ? 32 : 24) : 0);
    ImgFilePutU16(file + 12, dims.x);
    ImgFilePutU16(file + 14, dims.y);
    file[16] = byte(bits);
    // The direction bits 0x10 and 0x20 stay clear, which says bottom row first, left to right: the
    // order pixelAt follows.
    file[17] = byte(paletted ? 8 : ImgFmtGetAlphaBits(format));
    byte* p = file + HEADER_BYTES;
    for (u32 i = 0; paletted && i < 256; ++i) {
        std::memcpy(p, &palette[i], paletteAlpha ? 4 : 3);
        p += paletteAlpha ? 4 : 3;
    }

    // Run-length encoding, bottom row first, into the space of the pixel data.
    const u64 pixels = u64(dims.x) * dims.y;
    const byte* level = levels[0];
    auto pixelAt = [&](u64 i) {
        const u64 row = dims.y - 1 - i / dims.x, col = i % dims.x;
        return level + (row * dims.x + col) * pixelBytes;
    };
    byte* const start = p;
    // Encoded data that would pass the raw size is given up at once.
    byte* const limit = start + imageBytes;
    byte* rawHeader = nullptr;
    bool fits = true;
    for (u64 i = 0; i < pixels && fits;) {
        u64 equal = 0;
        // Counts the pixels after i that equal it, at most 127, so a run has up to 128. Five equal
        // pixels give equal = 4 and the header 0x84.
        while (equal < 127 && i + 1 + equal < pixels && !std::memcmp(pixelAt(i + 1 + equal), pixelAt(i), pixelBytes))
            ++equal;
        if (equal) {
            if (limit - p < 1 + i64(pixelBytes)) {
                fits = false;
                break;
            }
            *p++ = byte(0x80 | equal);
            std::memcpy(p, pixelAt(i), pixelBytes);
            p += pixelBytes;
            // Closes the open raw packet; the next single pixel must start a new one behind this
            // run.
            rawHeader = nullptr;
            i += equal + 1;
        } else {
            // rawHeader points at the count byte of the open raw packet. It starts at 0 for one
            // pixel and is raised for each further one; 127 means 128 pixels, the most a packet
            // holds.
            if (!rawHeader || *rawHeader == 127) {
                if (limit - p < 1) {
                    fits = false;
                    break;
                }
                rawHeader = p;
                *p++ = 0;
            } else {
                ++*rawHeader;
            }
            if (limit - p < i64(pixelBytes)) {
                fits = false;
                break;
            }
            std::memcpy(p, pixelAt(i), pixelBytes);
            p += pixelBytes;
            ++i;
        }
    }
    // Only now is the type marked as encoded, so that the fallback leaves the raw type in place.
    // Equal size counts as no gain.
    if (fits && u64(p - start) < imageBytes) {
        file[2] |= 8;
    } else {
        // Overwrites whatever was encoded; header and palette lie before start and are kept.
        p = start;
        for (u64 i = 0; i < pixels; i += dims.x, p += u64(dims.x) * pixelBytes)
            std::memcpy(p, pixelAt(i), u64(dims.x) * pixelBytes);
    }
    // Both footer offsets are 0, which CheckHeader and ImgTgaRead take as absent.
    std::memset(p, 0, 8);
    std::memcpy(p + 8, s_signature, 18);
    p += FOOTER_BYTES;
    out->SetCount(u32(p - file));
    return true;
}
