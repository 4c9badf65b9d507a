// What kind of file a refused image is and what in it the readers do not
// take: the probes only say no, and a person needs to know which variant of
// a format they hold (a progressive JPEG, a 1-bit BMP ...). Only the headers
// are looked at; nothing here decides what is read.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Engine/Gr/Img/GrImage.h"
#include "Engine/Gr/Img/ImgFile.h"

namespace {

// Turns the bytes of a refused image into one sentence that says why it was refused.
// GrImageDescribeRefusal picks a walker by the leading magic bytes; the walker parses just enough
// of the headers to find the first feature outside the readers' range, writes its sentence through
// Say and returns. The tests go from the specific to the general, so a walker's last sentence is
// reached by elimination and holds only while the tests before it match what the readers accept.
// Nothing is kept between calls.
bool Starts(const byte* d, u64 bytes, const char* magic, u32 n) { return bytes >= n && !std::memcmp(d, magic, n); }

// The text is cut to outBytes - 1 characters and ends in a zero byte as long as outBytes is not 0.
// The attribute lets the compiler check the arguments: parameter 3 is the format, 4 the first
// argument.
[[gnu::format(printf, 3, 4)]] void Say(char* out, u32 outBytes, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(out, outBytes, format, args);
    va_end(args);
}

// Hops from marker to marker after the two start bytes until a frame header turns up, whose marker
// code names the coding process.
void DescribeJpeg(const byte* d, u64 bytes, char* out, u32 outBytes) {
    static const char takes[] = "it takes baseline and extended sequential JPEGs of 8-bit samples";
    u64 pos = 2;
    for (;;) {
        // A marker may have several 0xFF fill bytes before it, so they are skipped and the byte
        // before pos must then be 0xFF. If pos is still 2, no 0xFF followed the start bytes, hence
        // the test for pos < 3.
        while (pos < bytes && d[pos] == 0xFF)
            ++pos;
        if (pos >= bytes || pos < 3 || d[pos - 1] != 0xFF) {
            Say(out, outBytes, "a JPEG file that ends or breaks before its frame header (damaged or cut short)");
            return;
        }
        const u32 marker = d[pos++];
        // 0xC4, 0xC8 and 0xCC lie in the frame range but are no frame headers. 0xC0 and 0xC1 leave
        // kind null and go on to the checks of the frame's fields.
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            const char* kind = nullptr;
            switch (marker) {
            case 0xC2: kind = "a progressive JPEG"; break;
            case 0xC3: kind = "a lossless JPEG"; break;
            case 0xC5: case 0xC6: case 0xC7: kind = "a hierarchical JPEG"; break;
            case 0xC9: case 0xCA: case 0xCB: case 0xCD: case 0xCE: case 0xCF:
                kind = "an arithmetic-coded JPEG";
                break;
            default: break;
            }
            if (kind) {
                Say(out, outBytes, "%s, which the reader does not take (%s)", kind, takes);
                return;
            }
            // pos is at the segment length: 2 bytes of length, 1 of precision, 2 of height, 2 of
            // width, then the component count at pos + 7. A shorter file skips both checks and
            // gets the general sentence below.
            if (pos + 8 <= bytes) {
                const u32 precision = d[pos + 2], components = d[pos + 7];
                if (precision != 8) {
                    Say(out, outBytes, "a JPEG of %u-bit samples, which the reader does not take (%s)", precision,
                        takes);
                    return;
                }
                if (components != 1 && components != 3) {
                    Say(out, outBytes,
                        "a JPEG of %u colour components (CMYK or the like), which the reader does not take (it "
                        "takes grey and colour JPEGs: 1 or 3 components)",
                        components);
                    return;
                }
            }
            Say(out, outBytes, "a baseline JPEG whose frame header or data the reader cannot decode (damaged, cut "
                               "short, or a sampling it does not take)");
            return;
        }
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01)
            continue;  // no length
        // Scan data (0xDA) or the end marker (0xD9) ahead of a frame header leaves nothing to
        // describe. The size test keeps the two length bytes read below inside the file.
        if (marker == 0xD9 || marker == 0xDA || pos + 2 > bytes) {
            Say(out, outBytes, "a JPEG file that ends or breaks before its frame header (damaged or cut short)");
            return;
        }
        // The big-endian length counts its own two bytes, so 00 10 moves pos by 16, onto the next
        // marker. A length of 0 or 1 cannot loop for ever: pos then has no 0xFF before it and the
        // next pass stops.
        pos += (u32(d[pos]) << 8) | d[pos + 1];
    }
}

void DescribeBmp(const byte* d, u64 bytes, char* out, u32 outBytes) {
    static const char takes[] =
        "it takes bottom-up BMPs of 8, 16, 24 and 32 bits, uncompressed, RLE8 or with bit fields";
    if (bytes < 30) {
        Say(out, outBytes, "a BMP file cut short in its header");
        return;
    }
    const u32 infoSize = ImgFileU32(d + 14);
    const u32 bitCount = ImgFileU16(d + 28);
    const i32 height = infoSize >= 16 ? i32(ImgFileU32(d + 22)) : 0;
    // Stays 0 (uncompressed) when the info header is too short to have this field, so the
    // compression test below cannot fire on unrelated bytes.
    const u32 compression = infoSize >= 40 && bytes >= 34 ? ImgFileU32(d + 30) : 0;
    if (bitCount != 8 && bitCount != 16 && bitCount != 24 && bitCount != 32) {
        Say(out, outBytes, "a BMP of %u bit(s) per pixel, which the reader does not take (%s)", bitCount, takes);
        return;
    }
    if (height < 0) {
        Say(out, outBytes, "a top-down BMP (a negative height), which the reader does not take (%s)", takes);
        return;
    }
    // 1 (RLE8) and 3 (bit fields) are variants the reader takes and pass on. The empty names let
    // the compression value index the array directly.
    if (compression == 2 || compression == 4 || compression == 5) {
        static const char* const names[] = {"", "", "RLE4", "", "JPEG", "PNG"};
        Say(out, outBytes, "a BMP compressed as %s, which the reader does not take (%s)", names[compression], takes);
        return;
    }
    // Tried after the variant tests, so that an unsupported variant is named first even when the
    // file is also cut short.
    if (ImgFileU32(d + 2) != bytes) {
        Say(out, outBytes, "a BMP whose header gives a size of %u bytes where the file has %llu (damaged, cut short "
                           "or with bytes after it)",
            ImgFileU32(d + 2), static_cast<unsigned long long>(bytes));
        return;
    }
    Say(out, outBytes, "a BMP whose headers do not hold together, which the reader does not take (%s)", takes);
}

// Walks the blocks from the end of the 13-byte header to the trailer. offset may jump past the
// end, so it is compared with bytes before each read.
void DescribeGif(const byte* d, u64 bytes, char* out, u32 outBytes) {
    static const char cut[] = "a GIF file cut short (it ends before its trailer byte)";
    if (bytes < 13) {
        Say(out, outBytes, "%s", cut);
        return;
    }
    u64 offset = 13;
    bool palette = false, image = false;
    if (d[10] & 0x80) {
        // The low three bits n stand for 2 << n colours of 3 bytes: n = 7 gives 256 colours, 768
        // bytes.
        offset += 3 * u64(2u << (d[10] & 7));
        palette = true;
    }
    // Steps over a chain of data sub-blocks; false when it runs past the end.
    auto skip = [&](u32* blocks) {
        for (*blocks = 0;; ++*blocks) {
            if (offset >= bytes)
                return false;
            const u32 size = d[offset++];
            if (!size)
                return true;
            // A size that leads past the end is noticed at the top of the next pass.
            offset += size;
        }
    };
    for (;;) {
        if (offset >= bytes) {
            Say(out, outBytes, "%s", cut);
            return;
        }
        const u32 signature = d[offset];
        u32 blocks = 0;
        if (signature == 0x21) {
            // Steps over the introducer and the label; what follows in an extension is a chain of
            // sub-blocks.
            offset += 2;
            if (!skip(&blocks)) {
                Say(out, outBytes, "%s", cut);
                return;
            }
        } else if (signature == 0x2C) {
            if (offset + 10 > bytes) {
                Say(out, outBytes, "%s", cut);
                return;
            }
            const byte packed = d[offset + 9];
            offset += 10;
            if (packed & 0x80) {
                offset += 3 * u64(2u << (packed & 7));
                // A local table counts only if it belongs to the first image; one on a later image
                // does not make up for a missing one.
                palette = palette || !image;
            }
            if (offset >= bytes) {
                Say(out, outBytes, "%s", cut);
                return;
            }
            const u32 minimum = d[offset++];
            if (minimum < 2 || minimum > 8) {
                Say(out, outBytes,
                    "a GIF with an LZW minimum code size of %u, which the reader does not take (it takes 2 to 8)",
                    minimum);
                return;
            }
            if (!skip(&blocks)) {
                Say(out, outBytes, "%s", cut);
                return;
            }
            image = true;
        } else if (signature == 0x3B) {
            // All blocks up to the trailer could be walked, so the remaining causes are tried in
            // turn: bytes behind it, no image, no colours and, by elimination, the size.
            if (offset + 1 != bytes) {
                Say(out, outBytes,
                    "a GIF with %llu byte(s) after its trailer, which the reader does not take (the file must end "
                    "at its trailer byte 0x3B)",
                    static_cast<unsigned long long>(bytes - offset - 1));
            } else if (!image) {
                Say(out, outBytes, "a GIF that holds no image");
            } else if (!palette) {
                Say(out, outBytes, "a GIF without a colour table for its first image");
            } else {
                Say(out, outBytes, "a GIF whose image is larger than the reader takes");
            }
            return;
        } else {
            Say(out, outBytes, "a GIF with an unknown block (0x%02x) at byte %llu (damaged)", signature,
                static_cast<unsigned long long>(offset));
            return;
        }
    }
}

}  // namespace

// Starts compares the length first, so an empty file reads no byte and falls to the last branch.
// Two bytes decide for BMP: whatever begins with "BM" is described as one.
void GrImageDescribeRefusal(const void* data, u64 bytes, char* out, u32 outBytes) {
    const byte* d = static_cast<const byte*>(data);
    if (Starts(d, bytes, "\xFF\xD8", 2))
        DescribeJpeg(d, bytes, out, outBytes);
    else if (Starts(d, bytes, "BM", 2))
        DescribeBmp(d, bytes, out, outBytes);
    else if (Starts(d, bytes, "GIF87a", 6) || Starts(d, bytes, "GIF89a", 6))
        DescribeGif(d, bytes, out, outBytes);
    else if (Starts(d, bytes, "\x89PNG", 4))
        Say(out, outBytes, "a PNG file, which the image readers do not take (%s)", GR_IMAGE_READ_FORMATS);
    else
        Say(out, outBytes, "not an image in a format the reader takes (%s)", GR_IMAGE_READ_FORMATS);
}
