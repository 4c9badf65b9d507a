// Files the readers refuse are described by kind and by what in them the
// readers do not take; each case is first checked to be refused by every
// probe, so the table cannot drift from what the readers do.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Engine/Gr/Img/GrImage.h"

namespace {

using Bytes = std::vector<byte>;

void PutU16(Bytes* b, u32 v) {
    b->push_back(byte(v));
    b->push_back(byte(v >> 8));
}
void PutU32(Bytes* b, u32 v) {
    PutU16(b, v & 0xffff);
    PutU16(b, v >> 16);
}
Bytes Text(const char* s, size_t n) { return Bytes(s, s + n); }

// An uncompressed bottom-up BMP of 8 x 1 pixels with the given bit count
// and height.
Bytes Bmp(u32 bitCount, i32 height = 1, u32 compression = 0) {
    const u32 paletteBytes = bitCount <= 8 ? 4u << bitCount : 0;
    const u32 row = ((bitCount * 8 + 7) / 8 + 3) & ~3u;
    const u32 offset = 14 + 40 + paletteBytes;
    const u32 size = offset + row * u32(height < 0 ? -height : height);
    Bytes b = Text("BM", 2);
    PutU32(&b, size);
    PutU32(&b, 0);
    PutU32(&b, offset);
    PutU32(&b, 40);
    PutU32(&b, 8);
    PutU32(&b, u32(height));
    PutU16(&b, 1);
    PutU16(&b, bitCount);
    PutU32(&b, compression);
    PutU32(&b, size - offset);
    PutU32(&b, 0);
    PutU32(&b, 0);
    PutU32(&b, paletteBytes / 4);
    PutU32(&b, 0);
    b.resize(size, 0);
    return b;
}

// A JPEG whose only frame header is `sof`, preceded by a JFIF segment.
Bytes Jpeg(byte sof, byte precision = 8, byte components = 3) {
    Bytes b = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    const byte frame[] = {0xFF, sof, 0x00, byte(8 + 3 * components), precision, 0, 4, 0, 4, components};
    b.insert(b.end(), frame, frame + sizeof frame);
    for (byte c = 0; c < components; ++c) {
        const byte comp[] = {byte(c + 1), 0x11, 0};
        b.insert(b.end(), comp, comp + 3);
    }
    b.push_back(0xFF);
    b.push_back(0xD9);
    return b;
}

// A 2 x 2 GIF the engine's writer makes, then changed by `edit`.
Bytes Gif() {
    std::vector<u32> palette(256, 0xff000000u);
    byte pixels[4] = {0, 1, 1, 0};
    byte* levels[1] = {pixels};
    ImgFileData out;
    EXPECT_EQ(GrImageWrite(&out, u"gif", levels, palette.data(), GR_FORMAT_P_8, {2, 2}, 1), 1u);
    return Bytes(out.Ptr(), out.Ptr() + out.Count());
}

std::string Describe(const Bytes& b) {
    char why[320];
    std::memset(why, 'x', sizeof why);
    GrImageDescribeRefusal(b.data(), b.size(), why, sizeof why);
    return why;
}

TEST(ImgRefusal, RefusedFilesAreNamedByKindAndWhatIsNotTaken) {
    Bytes trailing = Gif();
    trailing.push_back(0);
    trailing.push_back(0);
    Bytes cut = Gif();
    cut.pop_back();
    Bytes code9 = Gif();
    code9[13 + 768 + 10] = 9;  // the LZW minimum code size after the descriptor
    const struct {
        const char* name;
        Bytes data;
        const char* says;
    } cases[] = {
        {"progressive JPEG", Jpeg(0xC2), "a progressive JPEG, which the reader does not take (it takes baseline"},
        {"lossless JPEG", Jpeg(0xC3), "a lossless JPEG, which the reader does not take"},
        {"arithmetic JPEG", Jpeg(0xC9), "an arithmetic-coded JPEG, which the reader does not take"},
        {"12-bit JPEG", Jpeg(0xC1, 12), "a JPEG of 12-bit samples, which the reader does not take"},
        {"CMYK JPEG", Jpeg(0xC0, 8, 4), "a JPEG of 4 colour components (CMYK or the like)"},
        {"JPEG without a frame", Bytes{0xFF, 0xD8, 0xFF, 0xD9}, "a JPEG file that ends or breaks before its frame"},
        {"1-bit BMP", Bmp(1), "a BMP of 1 bit(s) per pixel, which the reader does not take (it takes bottom-up BMPs"},
        {"4-bit BMP", Bmp(4), "a BMP of 4 bit(s) per pixel"},
        {"top-down BMP", Bmp(24, -1), "a top-down BMP (a negative height)"},
        {"RLE4 BMP", Bmp(8, 1, 2), "a BMP compressed as RLE4"},
        {"GIF with bytes after its trailer", trailing,
         "a GIF with 2 byte(s) after its trailer, which the reader does not take"},
        {"GIF cut short", cut, "a GIF file cut short"},
        {"GIF of code size 9", code9, "a GIF with an LZW minimum code size of 9"},
        {"PNG", Bytes{0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 0},
         "a PNG file, which the image readers do not take (BMP, DCX, DDS, GIF, JPEG"},
        {"words", Text("just some words", 15), "not an image in a format the reader takes (BMP, DCX, DDS, GIF, JPEG"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GrImageFindReader(c.data.data(), c.data.size(), nullptr, nullptr, nullptr), nullptr);
        const std::string said = Describe(c.data);
        EXPECT_EQ(said.rfind(c.says, 0), 0u) << said;
        // Every cut of the file is described from its own bytes only (the
        // sanitizer build checks that no read goes past them).
        for (size_t n = 0; n < c.data.size(); ++n) {
            const Bytes part(c.data.begin(), c.data.begin() + std::ptrdiff_t(n));
            EXPECT_FALSE(Describe(part).empty()) << n;
        }
    }
    // The files they were made from are taken, so each case differs from a
    // readable file by what its line names.
    EXPECT_NE(GrImageFindReader(Bmp(8).data(), Bmp(8).size(), nullptr, nullptr, nullptr), nullptr);
    EXPECT_NE(GrImageFindReader(Bmp(24).data(), Bmp(24).size(), nullptr, nullptr, nullptr), nullptr);
    const Bytes gif = Gif();
    EXPECT_NE(GrImageFindReader(gif.data(), gif.size(), nullptr, nullptr, nullptr), nullptr);
}

// A line that does not fit is cut, never overrun.
TEST(ImgRefusal, TheLineFitsItsBuffer) {
    const Bytes jpeg = Jpeg(0xC2);
    char small[12];
    std::memset(small, 'x', sizeof small);
    GrImageDescribeRefusal(jpeg.data(), jpeg.size(), small, sizeof small);
    EXPECT_EQ(std::string(small), "a progressi");
}

}  // namespace
