// BMP files.
#include "Engine/Gr/Img/ImgBmp.h"

#include <cstring>
#include <vector>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"

namespace {

// Converts single-level BMP images in memory between bottom-up file rows, padded to four bytes,
// and tightly packed top-down rows. Probing and reading both start from Parse, which turns the
// headers into an Info or refuses the file; the uncompressed copy loops depend on its size checks.
// A caller probes first, then reads with the same format and dimensions, and a mismatch fails.
// Writing sizes its buffer for a plain file, then uses RLE8 rows instead if asked and smaller, so
// the header fields that depend on that choice are filled in last.
constexpr u32 FILE_HEADER_BYTES = 14;
constexpr u32 RGB_ALIGNMENT = 4;
constexpr u32 RLE_FILL = 255;

struct Info {
    u32 fileSize, offsetBits, infoSize, width, height, planes, bitCount, compression, imageSize, colorsUsed;
    i32 signedHeight;
    u32 masks[4];      // blue, green, red, alpha
    u64 headerEnd;     // end of the info header and masks
    bool bitFields;
    EGrFormat format;
    // Bytes from one file row to the next: bits rounded up to whole bytes, then to a multiple of
    // four. A 24-bit row of 3 pixels takes 9 bytes and is stored in 12.
    u64 Stride() const { return ((u64(bitCount) * width + 7) / 8 + RGB_ALIGNMENT - 1) & ~u64(RGB_ALIGNMENT - 1); }
};

// Parses and checks the headers; false for anything the reader cannot decode.
bool Parse(const byte* d, u64 bytes, Info* info) {
    // 30 bytes reach just past the bit count at offset 28, the last field read before the info
    // size decides what else exists.
    if (bytes < 30 || d[0] != 'B' || d[1] != 'M')
        return false;
    Info i{};
    i.fileSize = ImgFileU32(d + 2);
    i.offsetBits = ImgFileU32(d + 10);
    i.infoSize = ImgFileU32(d + 14);
    // The stored file size must equal the buffer length exactly, so trailing bytes are refused
    // too, as is a nonzero reserved field at offset 6.
    if (i.infoSize < 16 || FILE_HEADER_BYTES + u64(i.infoSize) > bytes || i.fileSize != bytes || ImgFileU32(d + 6))
        return false;
    if (i.offsetBits < FILE_HEADER_BYTES + u64(i.infoSize) || i.offsetBits > bytes)
        return false;
    i.width = ImgFileU32(d + 18);
    i.signedHeight = i32(ImgFileU32(d + 22));
    i.height = u32(i.signedHeight);
    i.planes = ImgFileU16(d + 26);
    i.bitCount = ImgFileU16(d + 28);
    if (i.planes != 1 || (i.bitCount != 8 && i.bitCount != 16 && i.bitCount != 24 && i.bitCount != 32))
        return false;
    if (i.signedHeight <= 0 || !ImgFileDimsOk(i.width, i.height))
        return false;  // top-down (negative) heights and empty images are refused
    // Info headers of 16 to 39 bytes end before these fields. They then count as 0, which means
    // uncompressed with no stated image size or colour count.
    i.compression = i.infoSize >= 40 ? ImgFileU32(d + 30) : 0;
    i.imageSize = i.infoSize >= 40 ? ImgFileU32(d + 34) : 0;
    i.colorsUsed = i.infoSize >= 40 ? ImgFileU32(d + 46) : 0;
    if (i.compression != 0 && !(i.compression == 1 && i.bitCount == 8) && i.compression != 3)
        return false;
    i.headerEnd = FILE_HEADER_BYTES + u64(i.infoSize);
    i.bitFields = i.infoSize >= 40 && i.compression == 3;
    if (i.bitFields) {
        if (bytes < 66)
            return false;
        i.masks[2] = ImgFileU32(d + 54);
        i.masks[1] = ImgFileU32(d + 58);
        i.masks[0] = ImgFileU32(d + 62);
        // Only an info header of 56 bytes or more contains the alpha mask. With a 40-byte header
        // the three colour masks follow it, so headerEnd moves 12 bytes on and a palette would
        // start there.
        i.masks[3] = i.infoSize >= 56 ? ImgFileU32(d + 66) : 0;
        if (i.infoSize == 40)
            i.headerEnd += 12;
        if (i.bitCount == 8 && i.colorsUsed && !(i.masks[0] | i.masks[1] | i.masks[2] | i.masks[3])) {
            i.format = GR_FORMAT_P_8;
        } else {
            i.format = ImgFmtFromMasks(i.masks, 0);
            // A pixel format wider than the file's pixels is refused, because the reader copies
            // the format's byte count out of each source pixel.
            if (!ImgFmtIsValid(i.format) || ImgFmtGetBitCount(i.format) > i.bitCount)
                return false;
        }
    } else {
        // Without masks the depth alone decides: 16 bits means 555, and 32 bits is read as RGB 888
        // with the fourth byte of each pixel dropped.
        i.format = i.bitCount == 8 ? GR_FORMAT_P_8 : i.bitCount == 16 ? GR_FORMAT_RGB_555 : GR_FORMAT_RGB_888;
    }
    if (i.format == GR_FORMAT_P_8) {
        // The order matters: headerEnd is compared first so that the unsigned subtraction cannot
        // wrap, and dividing the gap avoids overflow from multiplying a huge colour count.
        if (i.infoSize < 40 || i.headerEnd > i.offsetBits || (i.offsetBits - i.headerEnd) / 4 < i.colorsUsed)
            return false;
    }
    if (u64(i.offsetBits) + i.imageSize > bytes)
        return false;
    // RLE8 data has no fixed length, so it skips this check and the decoder watches for the end of
    // the data itself. An image size of 0 is accepted as unstated.
    if (i.compression != 1) {
        // The rows must fit the data, whatever the image size field says.
        const u64 need = u64(i.height) * i.Stride();
        if (bytes - i.offsetBits < need || (i.imageSize && i.imageSize < need))
            return false;
    }
    *info = i;
    return true;
}

}  // namespace

// The outputs are written only on success. Pixel data is not decoded here, so damaged RLE8 data
// does not show.
bool ImgBmpProbe(const byte* data, u64 bytes, EGrFormat* format, Coord2u* dims, u32* levelCount) {
    Info info;
    if (!Parse(data, bytes, &info))
        return false;
    *format = info.format;
    *dims = Coord2u{info.width, info.height};
    *levelCount = 1;
    return true;
}

bool ImgBmpRead(const byte* data, u64 bytes, EGrFormat format, Coord2u dims, u32 levelCount, byte* const* levels,
                u32* palette) {
    ASSERTMSG(levelCount == 1, "levels == 1");
    Info info;
    // The loops below index the destination by the caller's format and dimensions and the source
    // by the parsed header, so the two must agree.
    if (!Parse(data, bytes, &info) || info.format != format || info.width != dims.x || info.height != dims.y) {
        LogPrintf(LOG_ERROR, "BMP: the header changed since the probe");
        return false;
    }
    // The number of entries comes from the gap before the pixel data, not from the colour count. A
    // gap of 64 bytes gives 16 colours, and the other 240 become opaque black. The file's fourth
    // byte is replaced by full alpha.
    if (palette) {
        const u64 space = info.offsetBits - info.headerEnd;
        const u64 count = space > 1027 ? 256 : space / 4;
        for (u32 k = 0; k < 256; ++k)
            palette[k] = k < count ? 0xff000000u | (ImgFileU32(data + info.headerEnd + 4 * k) & 0xffffff) : 0xff000000u;
    }
    byte* level = levels[0];
    const u32 destBpp = ImgFmtGetBitCount(format) / 8;
    const u64 destPitch = u64(dims.x) * destBpp;

    if (info.compression == 1) {
        // RLE8: never writes outside the image; missing bytes read as 0.
        const byte* p = data + info.offsetBits;
        const byte* end = data + bytes;
        auto next = [&]() -> u32 { return p < end ? *p++ : 0u; };
        const u64 total = u64(dims.x) * dims.y;
        u64 line = 0;  // file row
        u32 x = 0;
        // Pixels past the right edge are dropped rather than wrapped, but x still advances. A full
        // row therefore stays current until an escape code moves on.
        auto put = [&](u32 value) {
            if (x < dims.x && line < dims.y)
                level[(dims.y - 1 - line) * destPitch + x] = byte(value);
            ++x;
        };
        auto fill = [&](u64 from, u64 to, u32 value) {  // pixel indices in file order
            for (u64 k = from; k < to && k < total; ++k)
                level[(dims.y - 1 - k / dims.x) * destPitch + k % dims.x] = byte(value);
        };
        while (line < dims.y && p < end) {
            const u32 count = next(), value = next();
            if (count) {
                for (u32 k = 0; k < count; ++k)
                    put(value);
            } else if (value == 0) {  // end of line: the rest of the line
                // Clamping x makes the range empty when the row is already full or overrun. Pixels
                // left out here get 255, unlike those skipped by a delta, which get 0.
                fill(line * dims.x + (x < dims.x ? x : dims.x), (line + 1) * dims.x, RLE_FILL);
                ++line;
                x = 0;
            } else if (value == 1) {  // end of bitmap
                fill(line * dims.x + (x < dims.x ? x : dims.x), total, RLE_FILL);
                return true;
            } else if (value == 2) {  // delta, clamped to the image
                const u32 right = next(), down = next();
                const u64 from = line * dims.x + (x < dims.x ? x : dims.x);
                u64 to = from + right + u64(down) * dims.x;
                if (to > total)
                    to = total;
                fill(from, to, 0);
                line = to / dims.x;
                x = u32(to % dims.x);
            } else {  // absolute run
                for (u32 k = 0; k < value; ++k)
                    put(next());
                // Absolute runs are padded to an even length, so an odd one has an extra byte to
                // skip; otherwise the following codes would be read one byte out of step.
                if (value & 1)
                    next();
            }
        }
        // Data that stops without an end-of-bitmap code still counts as a successful read, with
        // the remaining pixels set to 255.
        if (line < dims.y)
            fill(line * dims.x + (x < dims.x ? x : dims.x), total, RLE_FILL);
        return true;
    }

    const u64 stride = info.Stride();
    const u32 sourceBpp = info.bitCount / 8;
    for (u32 row = 0; row < dims.y; ++row) {
        const byte* s = data + info.offsetBits + u64(row) * stride;
        byte* d = level + u64(dims.y - 1 - row) * destPitch;
        if (sourceBpp == destBpp) {
            std::memcpy(d, s, destPitch);
        } else {
            // Keeps the first destBpp bytes of each source pixel, as when plain 32-bit pixels
            // become RGB 888.
            for (u32 x = 0; x < dims.x; ++x)
                std::memcpy(d + u64(x) * destBpp, s + u64(x) * sourceBpp, destBpp);
        }
    }
    return true;
}

bool ImgBmpWriteEx(const byte* const* levels, const u32* palette, EGrFormat format, Coord2u dims, u32 levelCount,
                   bool rle, ImgFileData* out) {
    // The height is stored in a signed field, and Parse refuses negative values.
    if (levelCount != 1 || !dims.x || !dims.y || dims.x > 0x7fffffff || dims.y > 0x7fffffff)
        return false;
    if (format != GR_FORMAT_XRGB_8888 && format != GR_FORMAT_RGB_888 && format != GR_FORMAT_RGB_565 &&
        format != GR_FORMAT_RGB_555 && format != GR_FORMAT_P_8)
        return false;
    const bool paletted = format == GR_FORMAT_P_8;
    if (paletted && !palette)
        return false;
    // These two formats need explicit masks: without them Parse would take 32 bits for RGB 888 and
    // 16 bits for RGB 555.
    const bool bitFields = format == GR_FORMAT_XRGB_8888 || format == GR_FORMAT_RGB_565;
    const u32 bits = ImgFmtGetBitCount(format), bpp = bits / 8;
    const u32 headerBytes = 54 + (bitFields ? 12 : 0) + (paletted ? 1024 : 0);
    // Pixel data starts on a four-byte boundary: 54 header bytes become 56, 66 with masks become
    // 68, and 1078 with a palette become 1080.
    const u32 offset = (headerBytes + 3) & ~3u;
    const u64 stride = (u64(dims.x) * bpp + 3) & ~u64(3);
    const u64 plainBytes = offset + stride * dims.y;
    if (plainBytes > 0x7fffffffu)
        return false;

    out->SetCount(0);
    // Room for the whole plain file is taken at once. Encoded rows collect in a separate buffer,
    // so out does not grow again while file points into it.
    byte* file = out->Grow(u32(plainBytes));
    // Clears only the headers and the gap after them, which leaves unset fields at 0, including
    // the reserved one that Parse checks. Row padding is cleared later.
    std::memset(file, 0, offset);
    file[0] = 'B';
    file[1] = 'M';
    ImgFilePutU32(file + 14, 40);
    ImgFilePutU32(file + 18, dims.x);
    ImgFilePutU32(file + 22, dims.y);
    ImgFilePutU16(file + 26, 1);
    ImgFilePutU16(file + 28, bits);
    if (paletted) {
        ImgFilePutU32(file + 46, 256);
        ImgFilePutU32(file + 50, 256);
        for (u32 k = 0; k < 256; ++k)
            ImgFilePutU32(file + 54 + 4 * k, palette[k] & 0xffffff);
    }
    u32 compression = 0;
    if (bitFields) {
        u32 masks[4];
        ImgFmtGetChannelMasks(masks, format);
        // The file stores red, green, blue, the reverse of the array's order.
        ImgFilePutU32(file + 54, masks[2]);
        ImgFilePutU32(file + 58, masks[1]);
        ImgFilePutU32(file + 62, masks[0]);
        compression = 3;
    }
    const byte* level = levels[0];
    const u64 pitch = u64(dims.x) * bpp;
    u32 dataOffset = offset, size = u32(plainBytes);

    bool encoded = false;
    if (rle && bits == 8) {
        // RLE8 after the palette, kept when it is smaller than the plain file.
        constexpr u32 imageOffsetCompressed = 54 + 1024;
        ImgFileData rows;
        for (u32 r = 0; r < dims.y; ++r) {
            const byte* row = level + u64(dims.y - 1 - r) * pitch;
            std::vector<byte> pending;
            auto flush = [&] {
                // Counts 1 and 2 after a zero byte mean end of bitmap and delta, so one or two
                // literal pixels must be written as runs of length 1 instead.
                if (pending.size() >= 3) {
                    const byte head[2] = {0, byte(pending.size())};
                    rows.Append(head, 2);
                    rows.Append(pending.data(), u32(pending.size()));
                    if (pending.size() & 1)
                        rows.Add(0);
                } else {
                    for (byte b : pending) {
                        const byte run[2] = {1, b};
                        rows.Append(run, 2);
                    }
                }
                pending.clear();
            };
            // Runs of four or more are coded as count and value; shorter ones join the pending
            // literals. The row 7 7 7 7 7 1 2 3 becomes 5 7, then 0 3 1 2 3 and a 0 pad byte, then
            // the row's escape. Counts stop at 255 to fit a byte.
            for (u32 x = 0; x < dims.x;) {
                u32 n = 1;
                while (n < 255 && x + n < dims.x && row[x + n] == row[x])
                    ++n;
                if (n >= 4) {
                    flush();
                    const byte run[2] = {byte(n), row[x]};
                    rows.Append(run, 2);
                    x += n;
                } else {
                    pending.push_back(row[x]);
                    ++x;
                    if (pending.size() == 254)
                        flush();
                }
            }
            flush();
            const byte escape[2] = {0, byte(r + 1 == dims.y ? 1 : 0)};
            rows.Append(escape, 2);
            // Once the encoding is no smaller than the plain file it is abandoned, and the test
            // below then fails so that plain rows are written.
            if (u64(imageOffsetCompressed) + rows.Count() >= plainBytes)
                break;
        }
        if (u64(imageOffsetCompressed) + rows.Count() < plainBytes) {
            ASSERTMSG(imageOffsetCompressed <= offset, "offset == imageOffsetCompressed");
            // The encoded data starts right after the palette at 1078, without the two alignment
            // bytes, and fits because the total is below the size already reserved.
            std::memcpy(file + imageOffsetCompressed, rows.Ptr(), rows.Count());
            dataOffset = imageOffsetCompressed;
            size = imageOffsetCompressed + rows.Count();
            compression = 1;
            encoded = true;
        }
    }
    if (!encoded) {
        for (u32 r = 0; r < dims.y; ++r) {
            byte* d = file + offset + u64(r) * stride;
            std::memcpy(d, level + u64(dims.y - 1 - r) * pitch, pitch);
            std::memset(d + pitch, 0, stride - pitch);
        }
    }
    // These wait until the encoding is settled. The stored size must match the final count, since
    // Parse compares it with the buffer length.
    ImgFilePutU32(file + 2, size);
    ImgFilePutU32(file + 10, dataOffset);
    ImgFilePutU32(file + 30, compression);
    ImgFilePutU32(file + 34, size - dataOffset);
    out->SetCount(size);
    return true;
}

bool ImgBmpWrite(const byte* const* levels, const u32* palette, EGrFormat format, Coord2u dims, u32 levelCount,
                 ImgFileData* out) {
    return ImgBmpWriteEx(levels, palette, format, dims, levelCount, false, out);
}

// Images that are not 8-bit, or that RLE8 would not shrink, still succeed and come out as plain
// BMP files.
bool ImgRleWrite(const byte* const* levels, const u32* palette, EGrFormat format, Coord2u dims, u32 levelCount,
                 ImgFileData* out) {
    return ImgBmpWriteEx(levels, palette, format, dims, levelCount, true, out);
}
