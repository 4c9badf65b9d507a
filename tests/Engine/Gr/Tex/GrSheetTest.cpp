// The rectangle packer's placements, its merging on free, a randomised
// never-overlap run, and sheets whose rectangle textures outlive them.
#include <random>
#include <vector>

#include "Engine/Gr/GrSheet.h"
#include "Support/TestSupport.h"
#include "TexTestUtil.h"

using namespace TexTest;

namespace {

// Rectangles are half-open, x1 and y1 being one past the last texel, so the comparisons are
// strict. Neighbours that only share an edge do not overlap: {0, 0, 128, 128} and {128, 0, 256,
// 128} fail at 128 < 128.
bool Overlap(const Rect4u& a, const Rect4u& b) {
    return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

}  // namespace

// Four requests of 128 x 128 use up the sheet exactly, 4 * 16384 = 65536 texels, and must land
// left to right, then top to bottom. The node pointers are kept because Free takes the node that
// Alloc returned.
TEST(GrRectangleSheet, FourQuartersFillASheetAndFreeingThemMergesTheTree) {
    CIGrRectangleSheet sheet;
    sheet.Init({256, 256});
    CIGrRectangleSheet::Node* quarters[4];
    const Rect4u expected[4] = {{0, 0, 128, 128}, {128, 0, 256, 128}, {0, 128, 128, 256}, {128, 128, 256, 256}};
    for (u32 i = 0; i < 4; ++i) {
        quarters[i] = sheet.Alloc(128, 128);
        ASSERT_NE(quarters[i], nullptr);
        EXPECT_EQ(quarters[i]->rect.x0, expected[i].x0) << i;
        EXPECT_EQ(quarters[i]->rect.y0, expected[i].y0) << i;
        EXPECT_EQ(quarters[i]->rect.x1, expected[i].x1) << i;
        EXPECT_EQ(quarters[i]->rect.y1, expected[i].y1) << i;
    }
    EXPECT_EQ(sheet.FreeTexels(), 0u);
    EXPECT_EQ(sheet.Alloc(128, 128), nullptr);  // at once, on the free-texel count
    EXPECT_EQ(sheet.Alloc(1, 1), nullptr);
    // Freed in allocation order, so the other quarters are still taken while the first ones go
    // back. Only the last Free can leave the root without children.
    for (auto* q : quarters)
        sheet.Free(q);
    EXPECT_EQ(sheet.FreeTexels(), 256u * 256u);
    EXPECT_EQ(sheet.Root()->child[0], nullptr);  // one free root again
    CIGrRectangleSheet::Node* whole = sheet.Alloc(256, 256);
    ASSERT_NE(whole, nullptr);
    // A request for the full size is served by the root node itself, with no split.
    EXPECT_EQ(whole, sheet.Root());
}

// The second rectangle must start where the first one ends, at x0 = 32 with y0 still 0, rather
// than open a new row below.
TEST(GrRectangleSheet, RectanglesOfEqualHeightShareARow) {
    CIGrRectangleSheet sheet;
    sheet.Init({256, 256});
    CIGrRectangleSheet::Node* a = sheet.Alloc(32, 16);
    CIGrRectangleSheet::Node* b = sheet.Alloc(64, 16);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->rect.x0, 0u);
    EXPECT_EQ(a->rect.y0, 0u);
    EXPECT_EQ(b->rect.x0, 32u);
    EXPECT_EQ(b->rect.y0, 0u);
    EXPECT_EQ(sheet.Alloc(300, 4), nullptr);  // wider than the sheet
    // The refused 300 x 4 request must leave the count alone: 65536 - 512 - 1024 = 64000.
    EXPECT_EQ(sheet.FreeTexels(), 256u * 256u - 32 * 16 - 64 * 16);
}

// The generator has a fixed seed, so each run draws the same numbers and a failure repeats. The
// round and step printed on an overlap say where it happened.
TEST(GrRectangleSheet, RandomAllocationsAndFreesNeverOverlap) {
    std::mt19937 rng(12345);
    for (u32 round = 0; round < 20; ++round) {
        CIGrRectangleSheet sheet;
        sheet.Init({512, 256});
        std::vector<CIGrRectangleSheet::Node*> live;
        u32 used = 0;
        for (u32 step = 0; step < 2000; ++step) {
            // With something live, about one step in three frees a random node; the other steps
            // try to allocate.
            if (!live.empty() && rng() % 3 == 0) {
                const size_t i = rng() % live.size();
                // The area is read from the node before it is given back, since its rectangle must
                // not be relied on after Free.
                used -= (live[i]->rect.x1 - live[i]->rect.x0) * (live[i]->rect.y1 - live[i]->rect.y0);
                sheet.Free(live[i]);
                live.erase(live.begin() + long(i));
                continue;
            }
            // Sides are powers of two, 1 to 64 wide and 1 to 32 high, so a single request would
            // always fit an empty 512 x 256 sheet.
            const u32 w = 1u << (rng() % 7), h = 1u << (rng() % 6);
            CIGrRectangleSheet::Node* node = sheet.Alloc(w, h);
            // Null is an accepted answer when no place is found, so the step is skipped and the
            // used count stays as it was.
            if (!node)
                continue;
            ASSERT_EQ(node->rect.x1 - node->rect.x0, w);
            ASSERT_EQ(node->rect.y1 - node->rect.y0, h);
            ASSERT_LE(node->rect.x1, 512u);
            ASSERT_LE(node->rect.y1, 256u);
            // Comparing the new node with the live ones is enough to cover every pair, because
            // earlier pairs were compared when the later of the two arrived.
            for (auto* other : live)
                ASSERT_FALSE(Overlap(node->rect, other->rect)) << round << " " << step;
            live.push_back(node);
            used += w * h;
            // The count must match exactly, so a split may not lose texels to rounding or padding.
            ASSERT_EQ(sheet.FreeTexels(), 512u * 256u - used);
        }
        for (auto* node : live)
            sheet.Free(node);
        EXPECT_EQ(sheet.FreeTexels(), 512u * 256u);
        // Whatever order the frees came in, the tree must have merged back into one childless
        // root.
        EXPECT_EQ(sheet.Root()->child[0], nullptr);
    }
}

class GrSheetTest : public ::testing::Test {
protected:
    CTexScope m_scope;
};

TEST_F(GrSheetTest, RectangleTexturesShareTheSheetTextureAndGiveTheirRectangleBack) {
    CIGrTextureSheet* sheet = IGrTextureSheetCreate({64, 64}, GR_FORMAT_ARGB_8888, GR_TEXTURE_DISABLE_MIP_MAPPING);
    sheet->AddRef();
    ImgMemBlock image = PatternBlock(GR_FORMAT_ARGB_8888, {32, 32}, 1, 3);
    Rect4u rect;
    CIGrTexture* a = IGrTextureSheetAllocRectWithBits(sheet, {16, 8}, image, GR_FORMAT_ARGB_8888, {32, 32}, 1, &rect);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(rect.x0, 0u);
    EXPECT_EQ(rect.x1, 16u);
    CIGrTexture* sheetTexture = IGrTextureSheetGetTexture(sheet);
    // A rectangle texture has no pixels of its own: its data pointer is the sheet texture's.
    EXPECT_EQ(a->m_data, sheetTexture->m_data);
    auto* data = static_cast<CIGrTexture2dData*>(a->m_data);
    const u32* texels = reinterpret_cast<const u32*>(data->m_bits[0]);
    const u32* src = reinterpret_cast<const u32*>(image[0]);
    // The two rows differ in length, 64 texels in the sheet and 32 in the source image. Texel (3,
    // 2) is therefore texels[131] against src[67].
    for (u32 y = 0; y < 8; ++y)
        for (u32 x = 0; x < 16; ++x)
            ASSERT_EQ(texels[y * 64 + x], src[y * 32 + x]);
    EXPECT_EQ(texels[16], 0u);  // outside the rectangle: cleared
    // Taken while the rectangle is still held, so the release must add exactly its 128 texels.
    const u32 freeBefore = sheet->m_packer.FreeTexels();
    a->Release();
    EXPECT_EQ(sheet->m_packer.FreeTexels(), freeBefore + 16 * 8);

    // A rectangle texture outlives its sheet; destroying it later frees only its entry.
    CIGrTexture* b = IGrTextureSheetAllocRect(sheet, {8, 8}, &rect);
    b->AddRef();
    GrTextureSheetEntry* entry = nullptr;
    // The shared form returns the sheet's own texture and hands out an entry for the rectangle.
    // The two are given back separately, the entry through FreeRect and the texture through
    // Release.
    CIGrTexture* shared =
        IGrTextureSheetAllocRectShared(sheet, {4, 4}, image, GR_FORMAT_ARGB_8888, {32, 32}, 1, &rect, &entry);
    EXPECT_EQ(shared, sheetTexture);
    IGrTextureSheetFreeRect(entry);
    shared->Release();
    sheet->Release();
    u32 dims[2], levels, flags;
    // The sheet has been released but b still reaches the data, which reports the sheet's 64
    // texels and not the 8 of its rectangle.
    b->m_data->GetInfo(dims, &levels, &flags);
    EXPECT_EQ(dims[0], 64u);
    b->Release();
    ImgMemFree(image);
}

TEST_F(GrSheetTest, HandleFormsAndTheFullTest) {
    HGrTextureSheet sheet = GrTextureSheetCreateEx({32, 32}, 0);
    Rect4u rect;
    HGrTexture whole = GrTextureSheetAllocRect(sheet, {32, 32}, &rect);
    ASSERT_NE(whole, nullptr);
    // One 32 x 32 rectangle covers the whole sheet, so even a 1 x 1 request fails until its handle
    // is closed.
    EXPECT_TRUE(GrTextureSheetIsFull(sheet));
    EXPECT_EQ(GrTextureSheetAllocRect(sheet, {1, 1}, &rect), nullptr);
    HandleClose(whole);
    EXPECT_FALSE(GrTextureSheetIsFull(sheet));
    HGrTexture texture = GrTextureSheetGetTexture(sheet);
    // The sheet was created with flags 0, yet its texture must carry the modification flag.
    EXPECT_EQ(IGrTextureFromHandle(texture)->m_data->GetFlags() & GR_TEXTURE_ENABLE_MODIFICATION,
              GR_TEXTURE_ENABLE_MODIFICATION);
    HandleClose(texture);
    HandleClose(sheet);
}
