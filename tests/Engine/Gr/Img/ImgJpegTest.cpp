// The JPEG decoder's fast form (level 0 written band by band, SSE2 row
// filters and colour conversion, whole-step AC lookups, word-wise bit refill,
// coefficients dequantised eight at a time, a BMI2 and AVX2 copy of the block
// loop and AVX2 copies of the colour conversion and the 2x horizontal filter
// where the processor has them)
// against its reference form (whole component planes, symbol-by-symbol
// Huffman decoding, plain filters and conversion): files written by libjpeg with every sampling layout, odd
// sizes, restart intervals and several scans decode to the same bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
// After <cstdio>: jpeglib.h uses size_t and FILE without including their headers.
#include <jpeglib.h>

#include "Engine/Gr/Img/ImgJpeg.h"

namespace {

struct Layout {
    const char* name;
    int h[3], v[3];  // sampling factors of Y, Cb, Cr
};

// The sampling layouts a baseline file can have (within libjpeg's ten blocks per MCU).
const Layout s_layouts[] = {
    {"4:4:4", {1, 1, 1}, {1, 1, 1}}, {"4:2:2", {2, 1, 1}, {1, 1, 1}}, {"4:4:0", {1, 1, 1}, {2, 1, 1}},
    {"4:2:0", {2, 1, 1}, {2, 1, 1}}, {"4:1:1", {4, 1, 1}, {1, 1, 1}}, {"4x2", {4, 1, 1}, {2, 1, 1}},
    {"3x1", {3, 1, 1}, {1, 1, 1}},   {"Y2x2 C2x1", {2, 2, 2}, {2, 1, 1}}, {"Y1x1 Cb2x2", {1, 2, 1}, {1, 2, 1}},
    {"1x4", {1, 1, 1}, {4, 1, 1}},
};

struct Encoded {
    std::vector<byte> data;
    bool ok = false;
};

// A random picture: smooth gradients, noise and saturated patches (the
// colour conversion clamps there).
std::vector<byte> Picture(u32 w, u32 h, u32 channels, std::mt19937& rng) {
    std::vector<byte> p(size_t(w) * h * channels);
    const u32 noise = 1 + rng() % 120;
    for (u32 y = 0; y < h; ++y)
        for (u32 x = 0; x < w; ++x)
            for (u32 c = 0; c < channels; ++c) {
                int v = int((x * (3 + c) + y * (5 - c)) * 255 / (w + h + 1)) + int(rng() % noise) - int(noise / 2);
                if (((x / 7) + (y / 5) + c) % 9 == 0)
                    v = (x + y) & 1 ? 255 : 0;
                p[(size_t(y) * w + x) * channels + c] = byte(v < 0 ? 0 : v > 255 ? 255 : v);
            }
    return p;
}

// scans: 0 one interleaved scan, 1 one scan per component, 2 luma then both chroma components.
Encoded Encode(const std::vector<byte>& pixels, u32 w, u32 h, bool grey, const Layout& layout, u32 restart,
               int quality, int scans) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr err;
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = w;
    cinfo.image_height = h;
    cinfo.input_components = grey ? 1 : 3;
    cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    if (!grey)
        for (int i = 0; i < 3; ++i) {
            cinfo.comp_info[i].h_samp_factor = layout.h[i];
            cinfo.comp_info[i].v_samp_factor = layout.v[i];
        }
    cinfo.restart_interval = restart;
    jpeg_scan_info perComponent[3] = {{1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}, {1, {2}, 0, 63, 0, 0}};
    jpeg_scan_info lumaFirst[2] = {{1, {0}, 0, 63, 0, 0}, {2, {1, 2}, 0, 63, 0, 0}};
    if (!grey && scans == 1) {
        cinfo.scan_info = perComponent;
        cinfo.num_scans = 3;
    } else if (!grey && scans == 2) {
        cinfo.scan_info = lumaFirst;
        cinfo.num_scans = 2;
    }
    jpeg_start_compress(&cinfo, TRUE);
    const u32 stride = w * (grey ? 1 : 3);
    while (cinfo.next_scanline < h) {
        JSAMPROW row = const_cast<byte*>(pixels.data()) + size_t(cinfo.next_scanline) * stride;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    Encoded e;
    e.data.assign(out, out + size);
    e.ok = size > 4;
    std::free(out);
    return e;
}

// Decodes through one form into a level filled with `fill` first.
std::vector<byte> Decode(const std::vector<byte>& data, u32 w, u32 h, bool grey, bool reference, bool* ok,
                         byte fill = 0xA5) {
    std::vector<byte> level(size_t(w) * h * (grey ? 1 : 4), fill);
    *ok = ImgJpegDecode(data.data(), data.size(), grey ? GR_FORMAT_L_8 : GR_FORMAT_XRGB_8888, {w, h}, level.data(),
                        reference);
    return level;
}

// Offset of the first marker `code` (0 when there is none).
size_t Marker(const std::vector<byte>& data, byte code) {
    for (size_t i = 2; i + 1 < data.size(); ++i)
        if (data[i] == 0xFF && data[i + 1] == code)
            return i;
    return 0;
}

// The fast form (both copies of its block loop: the one chosen for this
// processor and the plain one) against the reference form.
void ExpectSameDecode(const std::vector<byte>& data, u32 w, u32 h, bool grey) {
    bool refOk = false;
    const std::vector<byte> ref = Decode(data, w, h, grey, true, &refOk);
    ASSERT_TRUE(refOk);
    for (bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain copy" : "chosen copy");
        bool fastOk = false;
        ImgJpegTestUsePlainCopy(plain);
        const std::vector<byte> fast = Decode(data, w, h, grey, false, &fastOk);
        ImgJpegTestUsePlainCopy(false);
        ASSERT_TRUE(fastOk);
        for (size_t i = 0; i < ref.size(); ++i)
            ASSERT_EQ(fast[i], ref[i]) << "byte " << i << " of row " << i / (w * (grey ? 1 : 4));
    }
}

TEST(ImgJpeg, FastDecodeMatchesReferenceForEveryLayout) {
    std::mt19937 rng(2024);
    const u32 sizes[][2] = {{1, 1}, {7, 5}, {16, 16}, {17, 33}, {37, 21}, {64, 3}, {101, 67}, {250, 9}, {3, 130}};
    u32 cases = 0;
    for (const Layout& layout : s_layouts)
        for (const auto& size : sizes) {
            const u32 w = size[0], h = size[1];
            const u32 restart = rng() % 3 == 0 ? 0 : 1 + rng() % 4;
            const int quality = 40 + int(rng() % 61);
            const int scans = int(rng() % 3);
            SCOPED_TRACE(std::string(layout.name) + " " + std::to_string(w) + "x" + std::to_string(h) + " restart " +
                         std::to_string(restart) + " quality " + std::to_string(quality) + " scans " +
                         std::to_string(scans));
            const Encoded e = Encode(Picture(w, h, 3, rng), w, h, false, layout, restart, quality, scans);
            ASSERT_TRUE(e.ok);
            ExpectSameDecode(e.data, w, h, false);
            ++cases;
        }
    // Grey, at every size, with and without restarts; quality 100 gives the
    // largest coefficients (value bits beyond the one-read AC steps).
    for (const auto& size : sizes)
        for (u32 restart : {0u, 2u}) {
            const u32 w = size[0], h = size[1];
            SCOPED_TRACE("grey " + std::to_string(w) + "x" + std::to_string(h));
            const Encoded e = Encode(Picture(w, h, 1, rng), w, h, true, s_layouts[0], restart, restart ? 100 : 75, 0);
            ASSERT_TRUE(e.ok);
            ExpectSameDecode(e.data, w, h, true);
            ++cases;
        }
    EXPECT_EQ(cases, 10u * 9u + 9u * 2u);
}

// A larger 4:2:0 file at quality 100 (long codes, large values) with a
// restart interval of one MCU row: many bands through the rings.
TEST(ImgJpeg, FastDecodeMatchesReferenceOnALargeFile) {
    std::mt19937 rng(7);
    const u32 w = 517, h = 389;
    const Encoded e = Encode(Picture(w, h, 3, rng), w, h, false, s_layouts[3], (w + 15) / 16, 100, 0);
    ASSERT_TRUE(e.ok);
    ExpectSameDecode(e.data, w, h, false);
}

// Quantisation tables rewritten to 255 over coefficients written for
// quality 100: most products leave 16 bits, and both forms saturate them
// alike (the fast form dequantises eight coefficients at once).
TEST(ImgJpeg, SaturatedDequantisationMatchesReference) {
    std::mt19937 rng(3);
    for (bool grey : {false, true}) {
        const u32 w = 83, h = 61;
        SCOPED_TRACE(grey ? "grey" : "colour");
        Encoded e = Encode(Picture(w, h, grey ? 1 : 3, rng), w, h, grey, s_layouts[3], 0, 100, 0);
        ASSERT_TRUE(e.ok);
        u32 tables = 0;
        for (size_t i = 2; i + 4 < e.data.size() && !(e.data[i] == 0xFF && e.data[i + 1] == 0xDA); ++i) {
            if (e.data[i] != 0xFF || e.data[i + 1] != 0xDB)
                continue;
            const size_t end = i + 2 + ((size_t(e.data[i + 2]) << 8) | e.data[i + 3]);
            ASSERT_LE(end, e.data.size());
            for (size_t t = i + 4; t + 65 <= end; t += 65, ++tables)
                std::memset(&e.data[t + 1], 255, 64);
            i = end - 1;
        }
        ASSERT_EQ(tables, grey ? 1u : 2u);
        ExpectSameDecode(e.data, w, h, grey);
    }
}

// Blocks of chosen coefficients, by way of libjpeg's transcoding: the file
// is read as coefficients, every block is given one of the patterns below
// (by its position), and the coefficients are written again.
Encoded WithPatternBlocks(const Encoded& source) {
    jpeg_decompress_struct in;
    jpeg_error_mgr inErr;
    in.err = jpeg_std_error(&inErr);
    jpeg_create_decompress(&in);
    jpeg_mem_src(&in, source.data.data(), static_cast<unsigned long>(source.data.size()));
    jpeg_read_header(&in, TRUE);
    jvirt_barray_ptr* arrays = jpeg_read_coefficients(&in);
    u32 n = 0;
    for (int c = 0; c < in.num_components; ++c) {
        const jpeg_component_info& info = in.comp_info[c];
        for (JDIMENSION by = 0; by < info.height_in_blocks; ++by) {
            JBLOCKARRAY row = (*in.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&in), arrays[c], by, 1, TRUE);
            for (JDIMENSION bx = 0; bx < info.width_in_blocks; ++bx, ++n) {
                JCOEF* b = row[0][bx];
                const int sign = n & 16 ? -1 : 1;
                switch (n % 10) {
                case 0:  // the DC alone
                    std::memset(b + 1, 0, 63 * sizeof(JCOEF));
                    break;
                case 1:  // the lower four rows only
                    std::memset(b + 1, 0, 63 * sizeof(JCOEF));
                    b[8 * (4 + n / 10 % 4) + n / 40 % 8] = JCOEF(sign * int(1 + n % 37));
                    break;
                case 5:  // the upper four rows' right half only
                    std::memset(b + 1, 0, 63 * sizeof(JCOEF));
                    b[8 * (n / 10 % 4) + 4 + n / 40 % 4] = JCOEF(sign * int(1 + n % 41));
                    break;
                case 6:  // the top left 4 x 4 only, its largest values
                    std::memset(b + 1, 0, 63 * sizeof(JCOEF));
                    for (u32 i = 1; i < 28; ++i)
                        if (i % 8 < 4)
                            b[i] = JCOEF((i & 2 ? 1 : -1) * sign * int(1023 - 11 * i));
                    break;
                case 2:  // the last coefficient only
                    std::memset(b + 1, 0, 63 * sizeof(JCOEF));
                    b[63] = JCOEF(sign * 3);
                    break;
                case 3:  // runs of 16 zeros and more before a coefficient
                    std::memset(b + 1, 0, 63 * sizeof(JCOEF));
                    b[8 * 5 + 6] = JCOEF(sign * 2);
                    b[8 * 7 + 7] = JCOEF(-sign * 900);
                    break;
                case 4:  // every coefficient, the largest values of 8-bit data
                    for (u32 i = 1; i < 64; ++i)
                        b[i] = JCOEF((i & 1 ? 1 : -1) * sign * int(1023 - 7 * i));
                    break;
                default:  // as encoded
                    break;
                }
            }
        }
    }
    jpeg_compress_struct out;
    jpeg_error_mgr outErr;
    out.err = jpeg_std_error(&outErr);
    jpeg_create_compress(&out);
    unsigned char* bytes = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&out, &bytes, &size);
    jpeg_copy_critical_parameters(&in, &out);
    out.restart_interval = in.restart_interval;
    jpeg_write_coefficients(&out, arrays);
    jpeg_finish_compress(&out);
    jpeg_destroy_compress(&out);
    jpeg_finish_decompress(&in);
    jpeg_destroy_decompress(&in);
    Encoded e;
    e.data.assign(bytes, bytes + size);
    e.ok = size > 4 && n > 10;
    std::free(bytes);
    return e;
}

// Blocks with the DC alone, coefficients in the lower rows only (the fast
// form skips the inverse DCT only where every AC coefficient is zero) or in
// the upper rows' right half only, the top left 4 x 4 only (the fast form's
// shorter transform), the last coefficient alone, long zero runs, and full
// blocks of the largest values, for several layouts, odd sizes and restart
// intervals.
TEST(ImgJpeg, PatternBlocksMatchReference) {
    std::mt19937 rng(17);
    struct Case {
        u32 w, h;
        bool grey;
        u32 layout, restart;
        int quality;
    };
    const Case cases[] = {{67, 45, false, 0, 0, 90}, {67, 45, false, 1, 3, 50}, {67, 45, false, 3, 0, 75},
                          {131, 35, false, 3, 5, 100}, {41, 70, true, 0, 0, 85}, {41, 70, true, 0, 2, 20}};
    for (const Case& t : cases) {
        SCOPED_TRACE(std::string(t.grey ? "grey" : s_layouts[t.layout].name) + " " + std::to_string(t.w) + "x" +
                     std::to_string(t.h) + " restart " + std::to_string(t.restart));
        const Encoded source =
            Encode(Picture(t.w, t.h, t.grey ? 1 : 3, rng), t.w, t.h, t.grey, s_layouts[t.layout], t.restart, t.quality, 0);
        ASSERT_TRUE(source.ok);
        const Encoded e = WithPatternBlocks(source);
        ASSERT_TRUE(e.ok);
        ExpectSameDecode(e.data, t.w, t.h, t.grey);
    }
}

// A second scan after a scan that held every component: the file is decoded
// again through whole planes, and the second scan's blocks win as before.
TEST(ImgJpeg, ScanAfterACompleteScanDecodesAgainThroughPlanes) {
    std::mt19937 rng(11);
    const u32 w = 45, h = 29;
    const Encoded a = Encode(Picture(w, h, 3, rng), w, h, false, s_layouts[3], 0, 80, 0);
    const Encoded b = Encode(Picture(w, h, 3, rng), w, h, false, s_layouts[3], 0, 80, 0);
    ASSERT_TRUE(a.ok && b.ok);
    // a's headers and scan, then b's scan (same tables, as both came from the same settings), then the end.
    const size_t sosB = Marker(b.data, 0xDA);
    ASSERT_TRUE(sosB);
    std::vector<byte> both(a.data.begin(), a.data.end() - 2);
    both.insert(both.end(), b.data.begin() + long(sosB), b.data.end());
    ExpectSameDecode(both, w, h, false);
    bool ok = false;
    const std::vector<byte> second = Decode(both, w, h, false, false, &ok);
    const std::vector<byte> onlyB = Decode(b.data, w, h, false, false, &ok);
    EXPECT_EQ(second, onlyB);
    // The same with a broken second scan: it fails, and the rows the first
    // scan streamed into level 0 are cleared.
    std::vector<byte> broken(both.begin(), both.begin() + long(both.size() - (b.data.size() - sosB) / 2));
    const std::vector<byte> level = Decode(broken, w, h, false, false, &ok, 0xA5);
    EXPECT_FALSE(ok);
    EXPECT_EQ(level, std::vector<byte>(level.size(), 0));
}

// A file that ends inside its scan fails; level 0 then holds no decoded
// pixel: untouched when nothing was written, cleared when the streamed rows
// had begun.
TEST(ImgJpeg, FailedDecodeLeavesNoDecodedPixel) {
    std::mt19937 rng(5);
    const u32 w = 96, h = 80;
    for (bool grey : {false, true}) {
        const Encoded e = Encode(Picture(w, h, grey ? 1 : 3, rng), w, h, grey, s_layouts[3], 0, 90, 0);
        ASSERT_TRUE(e.ok);
        const size_t sos = Marker(e.data, 0xDA);
        for (size_t keep : {sos + 8, sos + (e.data.size() - sos) * 9 / 10, e.data.size() - 2}) {
            SCOPED_TRACE(keep);
            const std::vector<byte> cut(e.data.begin(), e.data.begin() + long(keep));
            for (bool reference : {false, true}) {
                bool ok = true;
                const std::vector<byte> level = Decode(cut, w, h, grey, reference, &ok, 0xA5);
                EXPECT_FALSE(ok);
                const bool untouched = level == std::vector<byte>(level.size(), 0xA5);
                const bool cleared = level == std::vector<byte>(level.size(), 0);
                EXPECT_TRUE(untouched || cleared);
                if (reference) {
                    EXPECT_TRUE(untouched);  // whole planes: level 0 is written at the end marker only
                }
            }
        }
    }
}

}  // namespace
