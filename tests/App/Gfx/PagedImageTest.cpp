// Paged images: which pages a write makes and where its pixels land, pages
// that start at zero, refused rectangles, and the saved 'PIMG' file read back
// through the pack-file layer with exactly the pages written, also after the
// pack-file conversion.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "App/Gfx/PagedImage.h"
#include "Services/Packfile/PackFormat.h"
#include "Services/Packfile/Packfile.h"
#include "Support/TestSupport.h"

namespace {

using Key = std::tuple<u32, u32, u32>;  // layer, page x, page y

// Two 32-bit layers of 100 x 70 and 40 x 40 pixels.
IPagedImage* TwoLayers() {
    const EGrFormat formats[2] = {GR_FORMAT_ARGB_8888, GR_FORMAT_XRGB_8888};
    const u32 disk[2] = {7, 9};
    // Width and height follow each other per layer. With pages of 32 x 32 pixels the first layer
    // spans 4 x 3 pages and the second 2 x 2.
    const u32 dims[4] = {100, 70, 40, 40};
    // The caller owns the one reference the new image starts with and has to call Release.
    return PagedImageCreate(2, formats, disk, dims);
}

// Pixels of a w x h rectangle, each naming its position.
std::vector<u32> Pattern(u32 x0, u32 y0, u32 w, u32 h, u32 salt) {
    std::vector<u32> p(size_t(w) * h);
    for (u32 y = 0; y < h; ++y)
        for (u32 x = 0; x < w; ++x)
            p[size_t(y) * w + x] = salt ^ ((y0 + y) << 16) ^ (x0 + x) ^ 0x80000000u;
    return p;
}

bool Write(IPagedImage* image, u32 layer, u32 x0, u32 y0, u32 x1, u32 y1, u32 salt) {
    const u32 rect[4] = {x0, y0, x1, y1};
    // For a reversed rectangle the unsigned subtraction would wrap to a huge size, so empty and
    // reversed ones get a single pixel, just to pass a valid pointer. The right and bottom edges
    // are exclusive.
    const auto p = x1 > x0 && y1 > y0 ? Pattern(x0, y0, x1 - x0, y1 - y0, salt) : std::vector<u32>(1);
    return image->WriteRect(layer, rect, p.data());
}

TEST(PagedImage, WritesMakeTheirPagesOnly) {
    IPagedImage* image = TwoLayers();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->GetLayerCount(), 2u);
    u32 dims[2];
    image->GetLayerDims(dims, 1);
    EXPECT_EQ(dims[0], 40u);
    EXPECT_EQ(image->GetLayerFormat(1), GR_FORMAT_XRGB_8888);
    EXPECT_EQ(image->GetLayerDiskFormat(0), 7u);
    EXPECT_EQ(image->Reserved4(1, 2, 3), 1u);
    EXPECT_EQ(image->Reserved8(1, 2), 0u);

    // Pixel (31, 31) is the last one of page (0, 0), and the next write, at x = 32, begins page
    // (1, 0). Together they pin the page border.
    ASSERT_TRUE(Write(image, 0, 31, 31, 32, 32, 1));
    EXPECT_EQ(PagedImageGetPageCount(image), 1u);
    EXPECT_NE(PagedImageGetPage(image, 0, 0, 0), nullptr);
    ASSERT_TRUE(Write(image, 0, 32, 0, 33, 1, 1));
    EXPECT_EQ(PagedImageGetPageCount(image), 2u);
    EXPECT_NE(PagedImageGetPage(image, 0, 1, 0), nullptr);
    // Layer 0 has a page at this position by now, so a lookup that ignored the layer would be
    // caught here.
    EXPECT_EQ(PagedImageGetPage(image, 1, 1, 0), nullptr);

    // A new page is zero where nothing was written.
    const u32* page = PagedImageGetPage(image, 0, 1, 0);
    EXPECT_EQ(page[0], Pattern(32, 0, 1, 1, 1)[0]);
    for (u32 i = 1; i < 32 * 32; ++i)
        ASSERT_EQ(page[i], 0u) << i;
    image->Release();
}

TEST(PagedImage, ARectangleAcrossPagesLandsPixelForPixel) {
    IPagedImage* image = TwoLayers();
    // The rectangle ends at (80, 70), inside page 2 on both axes, so it touches pages 0 to 2 each
    // way, nine in all, and covers only the middle one completely.
    ASSERT_TRUE(Write(image, 0, 16, 16, 80, 80 - 10, 7));  // 64 x 54 at (16, 16)
    EXPECT_EQ(PagedImageGetPageCount(image), 9u);
    for (u32 py = 0; py < 3; ++py)
        for (u32 px = 0; px < 3; ++px)
            EXPECT_NE(PagedImageGetPage(image, 0, px, py), nullptr) << px << "," << py;
    // Writing the same area again must reuse the nine pages.
    ASSERT_TRUE(Write(image, 0, 16, 16, 80, 70, 7));
    EXPECT_EQ(PagedImageGetPageCount(image), 9u);
    const auto expect = Pattern(16, 16, 64, 54, 7);
    // 96 is three whole pages, so the loop also visits the strips around the rectangle and the
    // rows below the layer's height of 70, which must still be zero.
    for (u32 y = 0; y < 96; ++y)
        for (u32 x = 0; x < 96; ++x) {
            const u32* page = PagedImageGetPage(image, 0, x / 32, y / 32);
            // Pixel (40, 20) is in page (1, 0) at 20 * 32 + 8 = 648, and its expected value is
            // element 4 * 64 + 24 = 280 of the pattern.
            const u32 got = page[(y % 32) * 32 + x % 32];
            const bool inside = x >= 16 && x < 80 && y >= 16 && y < 70;
            ASSERT_EQ(got, inside ? expect[(y - 16) * 64 + (x - 16)] : 0u) << x << "," << y;
        }
    // Layers keep their own pages.
    ASSERT_TRUE(Write(image, 1, 0, 0, 40, 40, 9));
    // A 40 x 40 layer takes 2 x 2 pages, so 9 + 4 = 13.
    EXPECT_EQ(PagedImageGetPageCount(image), 13u);
    image->Release();
}

TEST(PagedImage, RefusedWritesAndLayersChangeNothing) {
    IPagedImage* image = TwoLayers();
    // In order: a layer past the last, zero width, reversed height, one pixel too far right, one
    // too far down, one past the smaller layer's width, and corners close to the 32-bit limit.
    const struct {
        u32 layer, x0, y0, x1, y1;
    } cases[] = {
        {2, 0, 0, 1, 1},      {0, 5, 5, 5, 9},     {0, 5, 9, 9, 5},   {0, 99, 0, 101, 1},
        {0, 0, 69, 1, 71},    {1, 0, 0, 41, 1},    {0, 0xFFFFFFE0u, 0, 0xFFFFFFFFu, 1},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(Write(image, c.layer, c.x0, c.y0, c.x1, c.y1, 0)) << c.layer << " " << c.x0 << " " << c.x1;
    // A refused write must not leave a page behind, even where part of its rectangle lies inside
    // the layer.
    EXPECT_EQ(PagedImageGetPageCount(image), 0u);
    image->Release();

    const EGrFormat bad[1] = {GR_FORMAT_RGB_565};
    const EGrFormat good[1] = {GR_FORMAT_ARGB_8888};
    // An image smaller than one page, 8 x 8, is valid; a width of 0 is not.
    const u32 disk[1] = {0}, dims[2] = {8, 8}, empty[2] = {0, 8};
    EXPECT_EQ(PagedImageCreate(1, bad, disk, dims), nullptr);
    EXPECT_EQ(PagedImageCreate(1, good, disk, empty), nullptr);
    EXPECT_EQ(PagedImageCreate(0, good, disk, dims), nullptr);
    IPagedImage* one = PagedImageCreate(1, good, disk, dims);
    ASSERT_NE(one, nullptr);
    one->AddRef();
    EXPECT_EQ(one->RefCount(), 2u);
    one->Release();
    EXPECT_EQ(one->RefCount(), 1u);
    one->Release();
}

// The pages of an image as the 'DATA' chunk holds them, checked for the
// fields the writer fixes; and the layers of 'PGTB'.
struct ReadBack {
    std::map<Key, std::vector<u32>> pages;
    std::vector<std::vector<u32>> layers;  // width, height, page size, three formats
    u32 tablePages = 0;
};

// Returns false when the type is wrong, the pack does not open or either chunk cannot be locked.
// Wrong page fields are reported as test failures but do not change the result.
bool Decode(const u8* data, u32 bytes, ReadBack* out) {
    if (PackFileGetType(bytes, data) != PAGED_IMAGE_FILE_TYPE)
        return false;
    IPackFile* pack = PackFileOpenMemory(PACKFILE_CREATE_READ_ONLY, bytes, data);
    if (!pack)
        return false;
    u32 recordBytes = 0;
    auto* table = static_cast<const PagedImagePageTableData*>(
        pack->LockChunk(PAGED_IMAGE_CHUNK_TABLE, 0, g_pagedImagePageTableData, &recordBytes));
    auto* pages = static_cast<const PagedImageEmbeddedPagesData*>(
        pack->LockChunk(PAGED_IMAGE_CHUNK_DATA, 0, g_pagedImageEmbeddedPagesData, &recordBytes));
    const bool ok = table && pages;
    if (ok) {
        for (u32 i = 0; i < table->layers.count; ++i) {
            const PagedImageLayerData& l = table->layers.data[i];
            out->layers.push_back({l.dims[0], l.dims[1], l.pageSize, l.diskFormat, l.rawFormat, l.strippedFormat});
        }
        out->tablePages = table->pages.count;
        for (u32 i = 0; i < pages->pages.count; ++i) {
            const PagedImageEmbeddedPageData& p = pages->pages.data[i];
            EXPECT_EQ(p.compressedData.count, 0u);
            // Pages are stored uncompressed, each as 32 * 32 pixels of 4 bytes, that is 4096
            // bytes, even where the layer ends inside the page.
            EXPECT_EQ(p.rawData.count, 32u * 32 * 4);
            std::vector<u32> pixels(p.rawData.count / 4);
            // The pixels are copied out because the locked chunk's memory is not to be used after
            // the unlock below.
            std::memcpy(pixels.data(), p.rawData.data, pixels.size() * 4);
            // The insertion reports false when the key is already there, so a page stored twice
            // fails the test instead of vanishing in the map.
            EXPECT_TRUE(out->pages.emplace(Key{p.layer, p.coord[0], p.coord[1]}, pixels).second) << "twice";
        }
    }
    // Each chunk is unlocked only if its lock succeeded, and both before the pack is released.
    if (table)
        pack->UnlockChunk(PAGED_IMAGE_CHUNK_TABLE);
    if (pages)
        pack->UnlockChunk(PAGED_IMAGE_CHUNK_DATA);
    pack->Release();
    return ok;
}

class PagedImageFile : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this has to be a writable array,
        // not a pointer to a literal.
        char pattern[] = "/tmp/zx-pimg-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    // The negation makes use of the result, since GCC may still warn about an ignored one after a
    // bare cast to void. A failed removal does not fail the test.
    void TearDown() override { (void)!system(("rm -rf '" + m_dir + "'").c_str()); }
    std::string ReadFile(const std::string& name) {
        // Binary mode keeps the bytes unchanged. A file that cannot be opened yields an empty
        // string, which the callers notice when decoding fails.
        std::ifstream in(m_dir + "/" + name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string m_dir;
};

TEST_F(PagedImageFile, TheSavedFileReadsBackWithExactlyTheWrittenPages) {
    IPagedImage* image = TwoLayers();
    ASSERT_TRUE(Write(image, 0, 16, 16, 80, 70, 3));
    // This pixel is the layer's last and lies in page (3, 2), outside the nine pages of the first
    // write; the next write adds page (1, 0) of layer 1.
    ASSERT_TRUE(Write(image, 0, 99, 69, 100, 70, 4));
    ASSERT_TRUE(Write(image, 1, 33, 1, 40, 2, 5));
    // The name holds a space and two-byte UTF-8 letters, so saving has to carry a path outside
    // ASCII through the wide string correctly.
    const std::string name = "paged \xc3\xa9t\xc3\xa9.pimg";
    ASSERT_TRUE(image->Save(TestWide((m_dir + "/" + name).c_str()).c_str()));
    const std::string file = ReadFile(name);
    ReadBack back;
    ASSERT_TRUE(Decode(reinterpret_cast<const u8*>(file.data()), u32(file.size()), &back));
    const u32 rgba = PAGED_IMAGE_FORMAT_RGBA;
    ASSERT_EQ(back.layers.size(), 2u);
    EXPECT_EQ(back.layers[0], (std::vector<u32>{100, 70, 32, rgba, rgba, rgba}));
    EXPECT_EQ(back.layers[1], (std::vector<u32>{40, 40, 32, rgba, rgba, rgba}));
    // The table chunk describes the layers but lists no pages; they are all in the data chunk.
    EXPECT_EQ(back.tablePages, 0u);
    ASSERT_EQ(back.pages.size(), PagedImageGetPageCount(image));
    EXPECT_EQ(back.pages.size(), 9u + 1 + 1);
    // Equal counts plus a match for each page read back mean that none is missing and none is
    // extra. The comparison takes in whole pages, unwritten zeros included.
    for (const auto& [key, pixels] : back.pages) {
        const u32* page = PagedImageGetPage(image, std::get<0>(key), std::get<1>(key), std::get<2>(key));
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(std::memcmp(page, pixels.data(), 32 * 32 * 4), 0);
    }
    // Within its page the pixel is at row 69 - 64 = 5 and column 99 - 96 = 3, element 163, and
    // holds 0x80450067.
    EXPECT_EQ(back.pages.at(Key{0, 3, 2})[(69 % 32) * 32 + 99 % 32], Pattern(99, 69, 1, 1, 4)[0]);

    // The same pages after the pack-file conversion; no files named.
    TArray<byte> converted;
    ASSERT_TRUE(PagedImageConvertToBuffer(u"paged.pimg", u32(file.size()), file.data(), &converted));
    ReadBack again;
    ASSERT_TRUE(Decode(converted.Ptr(), converted.Count(), &again));
    EXPECT_EQ(again.pages, back.pages);
    EXPECT_EQ(again.layers, back.layers);
    TArray<wchar> dependencies;
    // Success with an empty list differs from failure, which the junk input in the next test must
    // give.
    EXPECT_TRUE(PagedImageGetDependencies(u"paged.pimg", u32(file.size()), file.data(), &dependencies));
    EXPECT_EQ(dependencies.Count(), 0u);
    image->Release();
}

TEST_F(PagedImageFile, AnImageWithoutPagesSavesBothChunks) {
    IPagedImage* image = TwoLayers();
    ASSERT_TRUE(image->Save(TestWide((m_dir + "/empty.pimg").c_str()).c_str()));
    const std::string file = ReadFile("empty.pimg");
    ReadBack back;
    ASSERT_TRUE(Decode(reinterpret_cast<const u8*>(file.data()), u32(file.size()), &back));
    // The layers are written even when no page exists, and decoding succeeds only if the data
    // chunk is there too.
    EXPECT_EQ(back.layers.size(), 2u);
    EXPECT_TRUE(back.pages.empty());
    // Save does not create missing folders; it reports the failure through its result.
    EXPECT_FALSE(image->Save(TestWide((m_dir + "/no/folder/x.pimg").c_str()).c_str()));
    image->Release();

    // The log is set up before the calls whose error message it is checked for.
    CTestErrorLog log;
    TArray<byte> out;
    // The size passed on includes the terminating zero, so the input is 23 bytes.
    const char junk[] = "not a pack file at all";
    EXPECT_FALSE(PagedImageConvertToBuffer(u"junk", sizeof junk, junk, &out));
    TArray<wchar> dependencies;
    EXPECT_FALSE(PagedImageGetDependencies(u"junk", sizeof junk, junk, &dependencies));
    EXPECT_TRUE(log.Has("not a paged image")) << log.All();
}

}  // namespace
