// PNG files of the D3DX stand-in: every colour type and depth that PNG has,
// written here by libpng's own writer, decodes to the same 32-bit pixels;
// the encoder's files read back through libpng; damaged and oversized files
// are refused without ending the process.
#include <png.h>

#include <cstring>
#include <string>
#include <vector>

#include "Port/D3dx/Png/D3dxPng.h"
#include "Support/TestLogCapture.h"

namespace {

// Checks the PNG decoder and encoder against libpng through one computed picture. Pattern gives
// the expected colour of each pixel; WritePng stores it in memory as a file of a chosen format,
// and Decode hands that file to the decoder, whose output is compared in blue, green, red, alpha
// order. The other way round, the encoder's file is read back with libpng's simplified API. For
// the refusals, a good file is cut, altered or given another size in its header, with the header
// checksum recomputed so that the size itself is what gets judged.
struct Rgba {
    byte r, g, b, a;
};

// A 7 x 5 pattern (odd sizes: the rows are no multiple of anything).
constexpr u32 W = 7, H = 5;
// No channel wraps: the last pixel (6, 4) is (216, 240, 99, 220). Alpha runs from 40 to 220 and so
// never equals the 255 expected where a format has no alpha.
Rgba Pattern(u32 x, u32 y) { return {byte(x * 36), byte(y * 60), byte(255 - x * 20 - y * 9), byte(40 + x * 30)}; }

// libpng calls this many times per file, with a piece each time. The I/O pointer is the vector
// that WritePng registered, and pieces are appended in order.
void AppendBytes(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<byte>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

// A PNG of the pattern in the given colour type and depth, written by libpng.
std::vector<byte> WritePng(int colorType, int depth, bool interlace, bool transparencyChunk = false) {
    std::vector<byte> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng's default error handler jumps back here. The empty result then fails the caller's
    // check that the file isn't empty.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, AppendBytes, nullptr);
    png_set_IHDR(png, info, W, H, depth, colorType, interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color palette[W];
    png_byte alpha[W];
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        // The palette is row 0 of the pattern, and pixel x uses entry x. A palette image therefore
        // repeats that row for all y, which the decoding test allows for.
        for (u32 x = 0; x < W; ++x) {
            const Rgba p = Pattern(x, 0);
            palette[x] = {p.r, p.g, p.b};
            alpha[x] = p.a;
        }
        png_set_PLTE(png, info, palette, W);
        // One alpha value per palette entry. Without this chunk the entries are opaque.
        if (transparencyChunk)
            png_set_tRNS(png, info, alpha, W, nullptr);
    }
    png_write_info(png, info);
    const int channels = colorType == PNG_COLOR_TYPE_RGBA ? 4 : colorType == PNG_COLOR_TYPE_RGB ? 3
                         : colorType == PNG_COLOR_TYPE_GA ? 2 : 1;
    // Depths below 8 also take a whole byte per sample in these rows; packing comes later.
    const int bytesPer = depth == 16 ? 2 : 1;
    std::vector<std::vector<byte>> rows(H, std::vector<byte>(W * channels * bytesPer));
    for (u32 y = 0; y < H; ++y)
        for (u32 x = 0; x < W; ++x) {
            const Rgba p = Pattern(x, y);
            byte values[4];
            if (colorType == PNG_COLOR_TYPE_PALETTE) {
                values[0] = byte(x);
            } else if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GA) {
                // Grey is the pattern's red. Plain grey has one channel, so the loop below leaves
                // the alpha value out.
                values[0] = p.r;
                values[1] = p.a;
            } else {
                values[0] = p.r, values[1] = p.g, values[2] = p.b, values[3] = p.a;
            }
            for (int c = 0; c < channels; ++c) {
                byte* at = &rows[y][(x * channels + c) * bytesPer];
                // For 16 bits both bytes are the same, so the byte order doesn't matter: 216
                // becomes 0xD8D8 = 216 * 257, which reduces to 216 again.
                at[0] = values[c];
                if (bytesPer == 2)
                    at[1] = values[c];  // v * 257: the same 8-bit value
            }
        }
    // With 4 bits, the 7 index bytes of a row shrink to 4 bytes in the file.
    if (depth < 8)  // palette indices below 8: pack them (x < 7 fits 4 bits)
        png_set_packing(png);
    std::vector<png_bytep> pointers;
    for (auto& r : rows)
        pointers.push_back(r.data());
    // Takes the whole image at once, so libpng runs the passes of an interlaced file by itself.
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

struct Decoded {
    // Has no default; Decode sets it from the decoder's result.
    bool ok;
    u32 width = 0, height = 0;
    TArray<byte> pixels;
};

// The limits work separately: a 16384 x 16384 image passes the side limit, but its 2^28 pixels
// exceed the default of 2^26.
Decoded Decode(const std::vector<byte>& file, u32 maxSide = 16384, u64 maxPixels = u64(1) << 26) {
    Decoded d;
    d.ok = D3dxPngDecode(file.data(), file.size(), maxSide, maxPixels, &d.pixels, &d.width, &d.height);
    return d;
}

TEST(D3dxPng, EveryColourTypeDecodesToTheSamePixels) {
    struct Case {
        const char* name;
        int colorType, depth;
        bool interlace, trns;
        // What the format can keep: grey means that green and blue come back equal to red, and
        // alpha that the pattern's alpha survives instead of becoming 255.
        bool grey, alpha;
    } const cases[] = {
        {"RGBA 8", PNG_COLOR_TYPE_RGBA, 8, false, false, false, true},
        {"RGBA 16", PNG_COLOR_TYPE_RGBA, 16, false, false, false, true},
        {"RGBA 8 interlaced", PNG_COLOR_TYPE_RGBA, 8, true, false, false, true},
        {"RGB 8", PNG_COLOR_TYPE_RGB, 8, false, false, false, false},
        {"RGB 16 interlaced", PNG_COLOR_TYPE_RGB, 16, true, false, false, false},
        {"grey 8", PNG_COLOR_TYPE_GRAY, 8, false, false, true, false},
        {"grey 16", PNG_COLOR_TYPE_GRAY, 16, false, false, true, false},
        {"grey and alpha 8", PNG_COLOR_TYPE_GA, 8, false, false, true, true},
        {"palette 4 bits", PNG_COLOR_TYPE_PALETTE, 4, false, false, false, false},
        {"palette 8 with transparency", PNG_COLOR_TYPE_PALETTE, 8, false, true, false, true},
    };
    for (const Case& c : cases) {
        const std::vector<byte> file = WritePng(c.colorType, c.depth, c.interlace, c.trns);
        ASSERT_FALSE(file.empty()) << c.name;
        EXPECT_TRUE(D3dxPngIsPng(file.data(), file.size())) << c.name;
        const Decoded d = Decode(file);
        ASSERT_TRUE(d.ok) << c.name;
        ASSERT_EQ(d.width, W) << c.name;
        ASSERT_EQ(d.height, H) << c.name;
        // Four bytes per pixel whatever the source format, rows without padding: 7 * 5 * 4 = 140.
        ASSERT_EQ(d.pixels.Count(), W * H * 4) << c.name;
        for (u32 y = 0; y < H; ++y)
            for (u32 x = 0; x < W; ++x) {
                Rgba p = Pattern(c.colorType == PNG_COLOR_TYPE_PALETTE ? x : x, c.colorType == PNG_COLOR_TYPE_PALETTE ? 0 : y);
                if (c.grey)
                    p.g = p.b = p.r;
                if (!c.alpha)
                    p.a = 255;
                // Bytes are in the order blue, green, red, alpha, so a swap of red and blue shows
                // up.
                const byte* q = d.pixels.Ptr() + (y * W + x) * 4;
                EXPECT_EQ(q[0], p.b) << c.name << " blue at " << x << "," << y;
                EXPECT_EQ(q[1], p.g) << c.name << " green at " << x << "," << y;
                EXPECT_EQ(q[2], p.r) << c.name << " red at " << x << "," << y;
                EXPECT_EQ(q[3], p.a) << c.name << " alpha at " << x << "," << y;
            }
    }
}

TEST(D3dxPng, EncodedFilesReadBackThroughLibpng) {
    // Rows with padding after the pixels; the padding is not written.
    const u32 stride = W * 4 + 12;
    // Rows are 40 bytes apart, 28 of pixels and 12 of filler. The 0xEE filler would turn up as
    // wrong pixels if the encoder ignored the stride.
    std::vector<byte> bgra(stride * H, 0xEE);
    for (u32 y = 0; y < H; ++y)
        for (u32 x = 0; x < W; ++x) {
            const Rgba p = Pattern(x, y);
            byte* q = &bgra[y * stride + x * 4];
            q[0] = p.b, q[1] = p.g, q[2] = p.r, q[3] = p.a;
        }
    TArray<byte> file;
    file.Add(0x42);  // appended after what is there
    ASSERT_TRUE(D3dxPngEncode(bgra.data(), W, H, stride, &file));
    // More than the marker byte and the 8-byte PNG signature.
    ASSERT_GT(file.Count(), 9u);
    EXPECT_EQ(file[0], 0x42);
    png_image image;
    // The simplified API needs a cleared structure with its version set before the first call.
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    // Skips the marker byte; the PNG proper starts at index 1.
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, file.Ptr() + 1, file.Count() - 1)) << image.message;
    EXPECT_EQ(image.width, W);
    EXPECT_EQ(image.height, H);
    image.format = PNG_FORMAT_RGBA;
    std::vector<byte> rgba(W * H * 4);
    // A row stride of 0 means tightly packed rows, matching the W * H * 4 buffer.
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) << image.message;
    for (u32 y = 0; y < H; ++y)
        for (u32 x = 0; x < W; ++x) {
            const Rgba p = Pattern(x, y);
            const byte* q = &rgba[(y * W + x) * 4];
            EXPECT_EQ(q[0], p.r);
            EXPECT_EQ(q[1], p.g);
            EXPECT_EQ(q[2], p.b);
            EXPECT_EQ(q[3], p.a);
        }
    // Nothing to encode.
    const u32 before = file.Count();
    EXPECT_FALSE(D3dxPngEncode(nullptr, W, H, stride, &file));
    EXPECT_FALSE(D3dxPngEncode(bgra.data(), 0, H, stride, &file));
    // 27 bytes can't hold a row of 28.
    EXPECT_FALSE(D3dxPngEncode(bgra.data(), W, H, W * 4 - 1, &file));
    EXPECT_EQ(file.Count(), before);
}

// The CRC of PNG chunks (bit by bit; a few bytes only).
u32 Crc32(const byte* data, size_t bytes) {
    u32 crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < bytes; ++i) {
        // Each byte enters at the low end and is shifted out in eight steps. The mask 0 - (crc &
        // 1) is all ones when the lowest bit is set and zero otherwise, so the polynomial is
        // applied without a branch.
        crc ^= data[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// Sets the width and height in an IHDR and mends its checksum.
std::vector<byte> WithSize(std::vector<byte> file, u32 width, u32 height) {
    for (int i = 0; i < 4; ++i) {
        // Width sits at byte 16, after the 8-byte signature, the 4-byte length and the 4-byte
        // chunk type; height follows at 20. Both are big-endian: 100000 is written as 00 01 86 A0.
        // The file is a copy, so the caller's stays intact.
        file[16 + i] = byte(width >> (24 - 8 * i));
        file[20 + i] = byte(height >> (24 - 8 * i));
    }
    // The checksum covers the chunk type and its 13 data bytes, 17 in all from byte 12, and is
    // stored right behind them at 29. Without the update a decoder could reject the file for its
    // checksum and never look at the size.
    const u32 crc = Crc32(&file[12], 17);
    for (int i = 0; i < 4; ++i)
        file[29 + i] = byte(crc >> (24 - 8 * i));
    return file;
}

TEST(D3dxPng, DamagedAndOversizedFilesAreRefused) {
    CTestLogCapture log;
    const std::vector<byte> good = WritePng(PNG_COLOR_TYPE_RGBA, 8, false);
    // Control case: the unaltered file decodes, so the refusals below come from the changes.
    ASSERT_TRUE(Decode(good).ok);
    std::vector<byte> truncated(good.begin(), good.begin() + good.size() / 2);
    std::vector<byte> badCrc = good;
    badCrc[40] ^= 0x55;  // inside the image data
    std::vector<byte> notPng = good;
    notPng[1] = 'Q';
    // The second case is the bare signature with no chunk after it.
    const std::vector<byte> cases[] = {
        {},
        std::vector<byte>(good.begin(), good.begin() + 8),
        truncated,
        badCrc,
        notPng,
        WithSize(good, 100000, 100000),  // allocation before any data
        WithSize(good, 0, 5),
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Decoded d = Decode(cases[i]);
        EXPECT_FALSE(d.ok) << "case " << i;
        // A refusal must not hand out partly decoded pixels either.
        EXPECT_EQ(d.pixels.Count(), 0u) << "case " << i;
    }
    EXPECT_FALSE(Decode(good, W - 1).ok);          // a side above the limit
    // The image has 35 pixels and 34 are allowed.
    EXPECT_FALSE(Decode(good, 16384, W * H - 1).ok);  // more pixels than allowed
    // Both limits are inclusive: exactly 7 per side and 35 pixels still pass.
    EXPECT_TRUE(Decode(good, W, W * H).ok);
    // Asks for at least one logged message over the whole test, not one per case.
    EXPECT_TRUE(log.Saw("PNG:")) << log.All();
}

}  // namespace
