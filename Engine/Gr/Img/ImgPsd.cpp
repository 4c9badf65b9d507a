// PSD files.
#include "Engine/Gr/Img/ImgPsd.h"

#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"

namespace {

// Reads the merged image of 8-bit PSD files, raw or run-length coded, and writes raw ones. A
// single walk over the sections checks the header, picks the pixel format and records where
// palette and pixels lie; probing and reading both start with it, so the decoding loops can rely
// on its bounds. Multi-byte numbers are big-endian. Colour planes follow one another in the file
// and are interleaved into blue, green, red, alpha order in memory.
constexpr u32 PSD_COMP_RAW = 0;
constexpr u32 PSD_COMP_RLE = 1;

u32 Be16(const byte* p) { return (u32(p[0]) << 8) | p[1]; }
u32 Be32(const byte* p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3]; }
void PutBe16(byte* p, u32 v) {
    p[0] = byte(v >> 8);
    p[1] = byte(v);
}
void PutBe32(byte* p, u32 v) {
    for (u32 i = 0; i < 4; ++i)
        p[i] = byte(v >> (24 - 8 * i));
}

// What Walk found; filled only when the whole file passed its checks.
struct Layout {
    EGrFormat format;
    u32 channels, width, height;
    u64 colorModeOffset, colorModeLength;
    u32 compression;
    u64 dataOffset;  // after the compression word
};

// Walks the sections in 64 bits; every length and the pixel data must fit.
bool Walk(const byte* d, u64 bytes, Layout* out) {
    // 30 bytes cover the 26-byte header and the length of the colour mode section.
    if (bytes < 30 || std::memcmp(d, "8BPS", 4) || Be16(d + 4) != 1 || Be16(d + 22) != 8)
        return false;
    Layout l{};
    l.channels = Be16(d + 12);
    l.height = Be32(d + 14);
    l.width = Be32(d + 18);
    const u32 mode = Be16(d + 24);
    // Mode 1 is grey, 2 indexed, 3 RGB. Extra channels are accepted for grey and RGB, and the
    // fourth RGB channel is taken as alpha.
    if (mode == 1 && l.channels >= 1)
        l.format = GR_FORMAT_L_8;
    else if (mode == 2 && l.channels == 1)
        l.format = GR_FORMAT_P_8;
    else if (mode == 3 && l.channels == 3)
        l.format = GR_FORMAT_RGB_888;
    else if (mode == 3 && l.channels >= 4)
        l.format = GR_FORMAT_ARGB_8888;
    else
        return false;
    if (!ImgFileDimsOk(l.width, l.height))
        return false;
    l.colorModeLength = Be32(d + 26);
    l.colorModeOffset = 30;
    // 0x300 is 256 reds, then 256 greens, then 256 blues; ImgPsdRead reads all of them without a
    // further check.
    if (l.format == GR_FORMAT_P_8 && l.colorModeLength != 0x300)
        return false;
    u64 offset = 30 + l.colorModeLength;
    for (u32 section = 0; section < 2; ++section) {  // image resources, layers and masks
        if (offset + 4 > bytes)
            return false;
        // Each section is a 32-bit length and its body. The test above keeps the length readable,
        // and the next test catches a body that runs past the end.
        offset += 4 + u64(Be32(d + offset));
    }
    if (offset + 2 > bytes)
        return false;
    l.compression = Be16(d + offset);
    offset += 2;
    l.dataOffset = offset;
    // Planes actually decoded: an RGB file of 5 channels uses 4 and leaves the fifth unread.
    const u32 planes = l.channels < ImgFmtGetBitCount(l.format) / 8 ? l.channels : ImgFmtGetBitCount(l.format) / 8;
    if (l.compression == PSD_COMP_RAW) {
        if (bytes - offset < u64(l.width) * l.height * planes)
            return false;
    } else if (l.compression == PSD_COMP_RLE) {
        // The table has a 16-bit byte count for each row of all channels, even unread ones: 5
        // channels of 10 rows take 100 bytes.
        const u64 table = u64(l.channels) * l.height * 2;
        if (bytes - offset < table)
            return false;
        u64 sum = 0;
        // Only the rows to be decoded are summed. This total is what keeps the source pointer of
        // ImgPsdRead inside the file, as UnpackRow knows only its own row's count.
        for (u64 row = 0; row < u64(planes) * l.height; ++row)
            sum += Be16(d + offset + 2 * row);
        if (bytes - offset - table < sum)
            return false;
    } else {
        return false;
    }
    *out = l;
    return true;
}

// One PackBits row into width bytes at stride; false unless it fills the row
// exactly with exactly its byte count.
bool UnpackRow(const byte* s, u32 count, byte* dest, u32 width, u32 stride) {
    u32 in = 0, x = 0;
    while (in < count) {
        const u32 header = s[in++];
        // 0 to 127 announces header + 1 literal bytes, 129 to 255 repeats the next byte 257 -
        // header times, and 128 does nothing. FE 07 02 01 02 03 gives 07 three times, then 01 02
        // 03, which fills a width of 6.
        if (header < 128) {
            const u32 n = header + 1;
            // Compared as what is left, which cannot wrap because in and x never pass their
            // limits.
            if (count - in < n || width - x < n)
                return false;
            for (u32 k = 0; k < n; ++k)
                dest[u64(x++) * stride] = s[in++];
        } else if (header > 128) {
            const u32 n = 257 - header;
            if (in >= count || width - x < n)
                return false;
            const byte value = s[in++];
            for (u32 k = 0; k < n; ++k)
                dest[u64(x++) * stride] = value;
        }
    }
    return x == width;
}

}  // namespace

bool ImgPsdProbe(const byte* data, u64 bytes, EGrFormat* format, Coord2u* dims, u32* levelCount) {
    Layout l;
    if (!Walk(data, bytes, &l))
        return false;
    *format = l.format;
    *dims = Coord2u{l.width, l.height};
    *levelCount = 1;
    return true;
}

bool ImgPsdRead(const byte* data, u64 bytes, EGrFormat format, Coord2u dims, u32 levelCount, byte* const* levels,
                u32* palette) {
    ASSERTMSG(levelCount == 1, "levels == 1");
    Layout l;
    if (!Walk(data, bytes, &l) || l.format != format || l.width != dims.x || l.height != dims.y) {
        LogPrintf(LOG_ERROR, "PSD: the file changed since the probe");
        return false;
    }
    if (palette) {
        // The palette is stored by channel, so entry i is gathered from bytes i, 256 + i and 512 +
        // i.
        const byte* c = data + l.colorModeOffset;
        for (u32 i = 0; i < 256; ++i)
            palette[i] = 0xff000000u | (u32(c[i]) << 16) | (u32(c[256 + i]) << 8) | c[512 + i];
    }
    const u32 bpp = ImgFmtGetBitCount(format) / 8;
    const u32 planes = l.channels < bpp ? l.channels : bpp;
    static const u32 s_position[4] = {2, 1, 0, 3};  // red, green, blue, alpha planes in the pixel
    byte* level = levels[0];
    const u64 planeBytes = u64(dims.x) * dims.y;
    if (l.compression == PSD_COMP_RAW) {
        for (u32 p = 0; p < planes; ++p) {
            const byte* s = data + l.dataOffset + p * planeBytes;
            const u32 position = bpp == 1 ? 0 : s_position[p];
            for (u64 i = 0; i < planeBytes; ++i)
                level[i * bpp + position] = s[i];
        }
        return true;
    }
    const byte* table = data + l.dataOffset;
    // Row data starts after the counts of all channels, not just the decoded planes.
    const byte* s = table + u64(l.channels) * dims.y * 2;
    for (u32 p = 0; p < planes; ++p) {
        const u32 position = bpp == 1 ? 0 : s_position[p];
        for (u32 y = 0; y < dims.y; ++y) {
            // Counts are ordered by plane, then row: row 3 of plane 1 in a 10-row image is entry
            // 13.
            const u32 count = Be16(table + 2 * (u64(p) * dims.y + y));
            if (!UnpackRow(s, count, level + u64(y) * dims.x * bpp + position, dims.x, bpp)) {
                LogPrintf(LOG_ERROR, "PSD: run-length row %u of plane %u does not fill the row exactly", y, p);
                return false;
            }
            // Rows have no offsets of their own, so each start depends on the counts of all rows
            // before it.
            s += count;
        }
    }
    return true;
}

bool ImgPsdWrite(const byte* const* levels, const u32* palette, EGrFormat format, Coord2u dims, u32 levelCount,
                 ImgFileData* out) {
    if (levelCount != 1 || !dims.x || !dims.y)
        return false;
    u32 mode;
    switch (format) {
        case GR_FORMAT_ARGB_8888:
        case GR_FORMAT_RGB_888: mode = 3; break;
        case GR_FORMAT_P_8: mode = 2; break;
        case GR_FORMAT_L_8: mode = 1; break;
        default: return false;
    }
    if (format == GR_FORMAT_P_8 && !palette)
        return false;
    const u32 bpp = ImgFmtGetBitCount(format) / 8;
    const u32 colorModeLength = format == GR_FORMAT_P_8 ? 0x300 : 0;
    const u64 planeBytes = u64(dims.x) * dims.y;
    // 40 is 26 header bytes, three 4-byte section lengths and the 2-byte compression word. A 4 x 4
    // "P 8" image takes 40 + 768 + 16 = 824 bytes.
    const u64 total = 40 + colorModeLength + planeBytes * bpp;
    if (total > 0x7fffffffu)
        return false;
    out->SetCount(0);
    byte* f = out->Grow(u32(total));
    // The zeros also stand as the empty section lengths and the raw compression word, which are
    // not written separately.
    std::memset(f, 0, 40 + colorModeLength);
    std::memcpy(f, "8BPS", 4);
    PutBe16(f + 4, 1);
    // The channel count equals the bytes per pixel, so ARGB is written with four channels and
    // reads back with its alpha.
    PutBe16(f + 12, bpp);
    PutBe32(f + 14, dims.y);
    PutBe32(f + 18, dims.x);
    PutBe16(f + 22, 8);
    PutBe16(f + 24, mode);
    PutBe32(f + 26, colorModeLength);
    for (u32 i = 0; colorModeLength && i < 256; ++i) {
        f[30 + i] = byte(palette[i] >> 16);
        f[30 + 256 + i] = byte(palette[i] >> 8);
        f[30 + 512 + i] = byte(palette[i]);
    }
    // Empty resources and layers, compression 0, then the planes.
    byte* p = f + 40 + colorModeLength;
    static const u32 s_position[4] = {2, 1, 0, 3};
    const byte* level = levels[0];
    for (u32 plane = 0; plane < bpp; ++plane) {
        // The same order as in reading: red is taken from byte 2, green from 1, blue from 0 and
        // alpha from 3.
        const u32 position = bpp == 1 ? 0 : s_position[plane];
        for (u64 i = 0; i < planeBytes; ++i)
            *p++ = level[i * bpp + position];
    }
    return true;
}
