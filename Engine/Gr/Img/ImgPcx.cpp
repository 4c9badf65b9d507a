// PCX and DCX files.
#include "Engine/Gr/Img/ImgPcx.h"

#include <cstring>
#include <vector>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Engine/Gr/Img/ImgCalc.h"
#include "Engine/Gr/Img/ImgPal.h"

namespace {

// Reads and writes run-length coded PCX images, and DCX files that hold one complete PCX per mip
// level behind a table of offsets. One header check, one decoder and one encoder serve both
// containers; the DCX functions add the page table and the rules that tie the pages into a chain.
// Probing reports format, size and level count, and reading repeats the same checks against the
// values passed in before it decodes into the caller's buffers. Pixels are stored plane by plane
// in the file but interleaved in memory, with red in the highest byte.
constexpr u32 HEADER_BYTES = 128;
// One signature byte and 256 x 3 palette bytes.
constexpr u32 FOOTER_BYTES = 769;
constexpr u32 SIGNATURE2 = 12;
constexpr u32 DCX_MAGIC = 0x3ADE68B1;
constexpr u32 DCX_MAX_PAGES = 1024;

// Accepts only 8 bits per plane with run-length coding, and writes the outputs only on success.
// DecodePcx relies on the sizes checked here.
bool PcxHeader(const byte* d, u64 bytes, EGrFormat* format, Coord2u* dims) {
    if (bytes < HEADER_BYTES || d[0] != 10 || d[1] < 5 || d[2] != 1 || d[3] != 8 || d[64] != 0)
        return false;
    // The window bounds are inclusive: 0 to 63 is a width of 64.
    const u32 xMin = ImgFileU16(d + 4), yMin = ImgFileU16(d + 6), xMax = ImgFileU16(d + 8), yMax = ImgFileU16(d + 10);
    if (xMax < xMin || yMax < yMin)
        return false;
    const u32 width = xMax - xMin + 1, height = yMax - yMin + 1;
    const u32 planes = d[65], info = ImgFileU16(d + 68);
    // Bytes per line must equal the width, so files with padded rows are refused; the decoder has
    // no step that would skip padding.
    if ((planes != 1 && planes != 3) || ImgFileU16(d + 66) != width || (info != 1 && info != 2))
        return false;
    EGrFormat f = planes == 3 ? GR_FORMAT_RGB_888 : info == 2 ? GR_FORMAT_L_8 : GR_FORMAT_P_8;
    // A loose lower bound of one byte per row of each plane: 3 planes of 100 rows need at least
    // 128 + 300 = 428 bytes.
    u64 minimum = HEADER_BYTES + u64(planes) * height;
    if (f == GR_FORMAT_P_8) {
        // 897 is header plus footer; testing it first keeps the signature read inside the data and
        // clear of the header.
        if (bytes < 897 || d[bytes - FOOTER_BYTES] != SIGNATURE2)
            return false;
        minimum += FOOTER_BYTES;
    }
    if (bytes < minimum || !ImgFileDimsOk(width, height))
        return false;
    *format = f;
    *dims = Coord2u{width, height};
    return true;
}

void DecodePcx(const byte* d, u64 bytes, EGrFormat format, Coord2u dims, byte* level, u32* palette) {
    const u32 planes = format == GR_FORMAT_RGB_888 ? 3 : 1;
    // The palette footer of "P 8" is kept out of the pixel stream, so short pixel data cannot run
    // into it.
    const u64 end = format == GR_FORMAT_P_8 ? bytes - FOOTER_BYTES : bytes;
    u64 offset = HEADER_BYTES;
    auto next = [&]() -> u32 { return offset < end ? d[offset++] : 0u; };  // past the data: zero bytes
    for (u32 y = 0; y < dims.y; ++y) {
        byte* row = level + u64(y) * dims.x * planes;
        for (u32 plane = 0; plane < planes; ++plane) {
            // The file has red first and memory has blue first, so plane 0 goes to byte 2 of a
            // three-byte pixel.
            const u32 position = planes - plane - 1;
            u32 x = 0;
            while (x < dims.x) {  // a run never carries into the next plane or row
                u32 value = next(), count = 1;
                // The low six bits are the run length: 0xC5 0x20 gives five pixels of 0x20. A
                // count of 0 uses up two bytes and writes nothing; the loop still ends, because
                // past the data next gives 0, a single pixel.
                if (value >= 192) {
                    count = value & 63;
                    value = next();
                }
                for (u32 k = 0; k < count && x < dims.x; ++k, ++x)  // clipped to the row
                    row[u64(x) * planes + position] = byte(value);
            }
        }
    }
    if (palette && format == GR_FORMAT_P_8) {
        const byte* footer = d + bytes - FOOTER_BYTES;
        for (u32 i = 0; i < 256; ++i)
            palette[i] = 0xff000000u | (u32(footer[1 + 3 * i]) << 16) | (u32(footer[2 + 3 * i]) << 8) |
                         footer[3 + 3 * i];
    }
}

// Byte range of one page in the file, end excluded.
struct Page {
    u64 offset, end;
};

// Reads offsets up to a zero entry, the table limit or the end of the file. They must rise
// strictly, as each page ends where the next begins: 16 and 500 in a 900-byte file give 16 to 500
// and 500 to 900.
bool DcxPages(const byte* d, u64 bytes, std::vector<Page>* pages) {
    if (bytes < 12 || ImgFileU32(d) != DCX_MAGIC)
        return false;
    std::vector<u64> offsets;
    for (u32 i = 0; i < DCX_MAX_PAGES && 4 + 4 * u64(i) + 4 <= bytes; ++i) {  // bounded by the file
        const u32 o = ImgFileU32(d + 4 + 4 * i);
        if (!o)
            break;
        if (!offsets.empty() && o <= offsets.back())
            return false;
        offsets.push_back(o);
    }
    if (offsets.empty())
        return false;
    pages->clear();
    for (size_t i = 0; i < offsets.size(); ++i) {
        const u64 end = i + 1 < offsets.size() ? offsets[i + 1] : bytes;
        // A page may not start inside the offset table, and none may be empty or reach past the
        // file.
        if (offsets[i] < 4 + 4 * u64(offsets.size()) || end > bytes || offsets[i] >= end)
            return false;
        pages->push_back(Page{offsets[i], end});
    }
    return true;
}

// Appends one PCX image to out without clearing it, so ImgDcxWrite can stack pages. The size and
// format checks come before the first append.
bool WritePcx(const byte* level, const u32* palette, EGrFormat format, Coord2u dims, ImgFileData* out) {
    if (format != GR_FORMAT_RGB_888 && format != GR_FORMAT_L_8 && format != GR_FORMAT_P_8)
        return false;
    if (!dims.x || !dims.y || dims.x > 0xffff || dims.y > 0xffff)
        return false;
    const u32 planes = format == GR_FORMAT_RGB_888 ? 3 : 1;
    const bool eightBit = planes == 1;
    // The worst case is two bytes per pixel byte, when no runs form and each value is 192 or more.
    const u64 reserve = HEADER_BYTES + u64(dims.x) * dims.y * planes * 2 + (eightBit ? FOOTER_BYTES : 0);
    if (reserve > 0x7fffffffu)
        return false;
    const u32 start = out->Count();
    out->ReserveMore(u32(reserve));
    byte header[HEADER_BYTES] = {};
    header[0] = 10;
    header[1] = 5;
    header[2] = 1;
    header[3] = 8;
    ImgFilePutU16(header + 8, dims.x - 1);
    ImgFilePutU16(header + 10, dims.y - 1);
    ImgFilePutU16(header + 12, 72);
    ImgFilePutU16(header + 14, 72);
    header[65] = byte(planes);
    ImgFilePutU16(header + 66, dims.x);
    ImgFilePutU16(header + 68, format == GR_FORMAT_L_8 ? 2 : 1);
    out->Append(header, HEADER_BYTES);
    for (u32 y = 0; y < dims.y; ++y) {
        const byte* row = level + u64(y) * dims.x * planes;
        for (u32 plane = 0; plane < planes; ++plane) {
            const u32 position = planes - plane - 1;
            for (u32 x = 0; x < dims.x;) {
                const byte value = row[u64(x) * planes + position];
                u32 count = 1;
                // A count has six bits, hence 63 at most. Runs also stop at the end of the row, as
                // the decoder clips them there.
                while (count < 63 && x + count < dims.x && row[u64(x + count) * planes + position] == value)
                    ++count;
                // A value of 192 or more would read as a run marker, so even a single one is
                // written as a run: 200 becomes 193, 200.
                if (count > 1 || value >= 192) {
                    const byte run[2] = {byte(192 + count), value};
                    out->Append(run, 2);
                } else {
                    out->Add(value);
                }
                x += count;
            }
        }
    }
    if (eightBit) {
        byte footer[FOOTER_BYTES];
        footer[0] = SIGNATURE2;
        for (u32 i = 0; i < 256; ++i) {
            // "L 8" gets a grey ramp as its palette, entry i being i in all three channels.
            const u32 c = format == GR_FORMAT_P_8 ? palette[i] : (i << 16) | (i << 8) | i;
            footer[1 + 3 * i] = byte(c >> 16);
            footer[2 + 3 * i] = byte(c >> 8);
            footer[3 + 3 * i] = byte(c);
        }
        out->Append(footer, FOOTER_BYTES);
        // The header's 16-colour palette takes the last 16 entries. It is addressed through start,
        // since out may already hold earlier pages, and through a fresh Ptr, since appending can
        // move the buffer.
        std::memcpy(out->Ptr() + start + 16, footer + 1 + 3 * 240, 48);
    }
    return true;
}

}  // namespace

bool ImgPcxProbe(const byte* data, u64 bytes, EGrFormat* format, Coord2u* dims, u32* levelCount) {
    if (!PcxHeader(data, bytes, format, dims))
        return false;
    *levelCount = 1;
    return true;
}

bool ImgPcxRead(const byte* data, u64 bytes, EGrFormat format, Coord2u dims, u32 levelCount, byte* const* levels,
                u32* palette) {
    ASSERTMSG(levelCount == 1, "levels == 1");
    EGrFormat f;
    Coord2u d;
    if (!PcxHeader(data, bytes, &f, &d) || f != format || d.x != dims.x || d.y != dims.y) {
        LogPrintf(LOG_ERROR, "PCX: the file changed since the probe");
        return false;
    }
    DecodePcx(data, bytes, format, dims, levels[0], palette);
    return true;
}

bool ImgPcxWrite(const byte* const* levels, const u32* palette, EGrFormat format, Coord2u dims, u32 levelCount,
                 ImgFileData* out) {
    if (levelCount != 1 || (format == GR_FORMAT_P_8 && !palette))
        return false;
    out->SetCount(0);
    return WritePcx(levels[0], palette, format, dims, out);
}

bool ImgDcxProbe(const byte* data, u64 bytes, EGrFormat* format, Coord2u* dims, u32* levelCount) {
    std::vector<Page> pages;
    if (!DcxPages(data, bytes, &pages))
        return false;
    EGrFormat first = GR_FORMATS;
    Coord2u firstDims{0, 0}, expected{0, 0};
    for (size_t i = 0; i < pages.size(); ++i) {
        EGrFormat f;
        Coord2u d;
        if (!PcxHeader(data + pages[i].offset, pages[i].end - pages[i].offset, &f, &d))
            return false;
        if (!i) {
            first = f;
            firstDims = d;
        } else if (f != first || d.x != expected.x || d.y != expected.y) {
            return false;
        }
        // Each page must be half the one before, not below 1: 64 x 16, 32 x 8, 16 x 4. As 1 x 1 is
        // followed by 1 x 1, the page count needs its own test below.
        expected = Coord2u{d.x > 1 ? d.x >> 1 : 1, d.y > 1 ? d.y >> 1 : 1};
    }
    // Pages beyond the full chain have no level to go to.
    if (pages.size() > ImgCalcLevelCount(firstDims))
        return false;
    *format = first;
    *dims = firstDims;
    *levelCount = u32(pages.size());
    return true;
}

bool ImgDcxRead(const byte* data, u64 bytes, EGrFormat format, Coord2u dims, u32 levelCount, byte* const* levels,
                u32* palette) {
    std::vector<Page> pages;
    EGrFormat f;
    Coord2u d;
    u32 count;
    // The file may hold more levels than asked for; only the first levelCount pages are decoded.
    if (!ImgDcxProbe(data, bytes, &f, &d, &count) || f != format || d.x != dims.x || d.y != dims.y ||
        count < levelCount || !DcxPages(data, bytes, &pages)) {
        LogPrintf(LOG_ERROR, "DCX: the file changed since the probe");
        return false;
    }
    u8* inverse = nullptr;
    for (u32 i = 0; i < levelCount; ++i) {
        const Coord2u ld = ImgCalcLevelDims(dims, i);
        u32 pagePalette[256];
        DecodePcx(data + pages[i].offset, pages[i].end - pages[i].offset, format, ld, levels[i],
                  palette ? (i ? pagePalette : palette) : nullptr);
        // Level 0 supplies the palette for the whole chain, so it must be decoded first. Pages
        // with identical colours keep their indices.
        if (!palette || !i || !std::memcmp(pagePalette, palette, sizeof pagePalette))
            continue;
        // A page with a palette of its own: its colours mapped to the first page's palette.
        if (!inverse)
            inverse = ImgPalInverseCreate(palette);
        const u64 pixels = u64(ld.x) * ld.y;
        for (u64 k = 0; k < pixels; ++k) {
            const u32 c = pagePalette[levels[i][k]];
            // Drops the low bits to form the 565 key: red 255, green 128, blue 0 gives 31, 32, 0,
            // or 0xFC00. The inverse palette is built once, on the first page that needs it.
            const u32 c565 = (((c >> 19) & 31) << 11) | (((c >> 10) & 63) << 5) | ((c >> 3) & 31);
            levels[i][k] = inverse[c565];
        }
    }
    if (inverse)
        ImgPalInverseFree(inverse);
    return true;
}

bool ImgDcxWrite(const byte* const* levels, const u32* palette, EGrFormat format, Coord2u dims, u32 levelCount,
                 ImgFileData* out) {
    if (!levelCount || levelCount > DCX_MAX_PAGES || (format == GR_FORMAT_P_8 && !palette))
        return false;
    out->SetCount(0);
    // Magic, offsets and a closing zero, which a full table of 1024 does without. Three levels
    // take 4 + 12 + 4 = 20 bytes, so the first page starts at 20.
    const u32 headerBytes = 4 + 4 * levelCount + (levelCount < DCX_MAX_PAGES ? 4 : 0);
    byte* header = out->Grow(headerBytes);
    std::memset(header, 0, headerBytes);
    ImgFilePutU32(header, DCX_MAGIC);
    for (u32 i = 0; i < levelCount; ++i) {
        const u32 offset = out->Count();
        // Ptr is fetched anew for each page, because WritePcx can move the buffer.
        ImgFilePutU32(out->Ptr() + 4 + 4 * i, offset);
        if (!WritePcx(levels[i], palette, format, ImgCalcLevelDims(dims, i), out))
            return false;
    }
    return true;
}
