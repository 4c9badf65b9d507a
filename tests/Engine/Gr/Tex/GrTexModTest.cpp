// Modifications of 2D textures: immediate and queued changes, the order of
// two-party records, the per-frame budget and the pump, level changes, blits
// and their notices, and what the last owner leaving drops.
#include <cstring>
#include <vector>

#include "Engine/Gr/GrTex2d.h"
#include "Engine/Gr/GrTexServices.h"
#include "Engine/Gr/Img/ImgBlt.h"
#include "Support/TestSupport.h"
#include "TexTestUtil.h"

using namespace TexTest;

namespace {

CIGrTexture2dData* ModData(HGrTexture handle) { return IGrTexture2dGetData(IGrTextureFromHandle(handle)); }

// The texture takes over the pattern block, so there is nothing to free. The mip flags keep the
// level count exactly as given, one or several; a full chain would need a block of another size
// and the transfer would be rejected.
HGrTexture Modifiable(Coord2u dims, u32 variant, u32 levels = 1) {
    return GrTextureCreate(PatternBlock(GR_FORMAT_ARGB_8888, dims, levels, variant), GR_FORMAT_ARGB_8888, dims, levels,
                           GR_TEXTURE_ENABLE_MODIFICATION | GR_TEXTURE_TRANSFER_OWNERSHIP |
                               (levels == 1 ? GR_TEXTURE_DISABLE_MIP_MAPPING : GR_TEXTURE_FORCE_MIP_LEVELS));
}

// Copies the top level as it is now, without running queued changes, so a test flushes first when
// it wants their result. Works for 32-bit formats that have a CPU copy.
std::vector<u32> Level0(HGrTexture handle) {
    CIGrTexture2dData* data = ModData(handle);
    const u32* p = reinterpret_cast<const u32*>(data->m_bits[0]);
    return std::vector<u32>(p, p + data->m_dims.x * data->m_dims.y);
}

class GrTexModTest : public ::testing::Test {
protected:
    void SetUp() override { m_scratch = Modifiable({8, 8}, 99); }
    void TearDown() override {
        HandleClose(m_scratch);
        // The budget switch is global, and a test may have turned it off; the next one must find
        // it on.
        IGrTexture2dSetModificationBudget(true);
    }
    // Spends the frame's budget on a texture nobody looks at.
    void SpendBudget() {
        // Each scaling costs 1 and runs at once while budget is left, so the cost climbs to
        // exactly 60. After that, changes that cost something are queued until the next frame
        // begins.
        while (IGrTexture2dGetModificationCost() < 60)
            GrTextureScaleRgb(m_scratch, 1, 1, 1);
        ASSERT_EQ(IGrTexture2dGetModificationCost(), 60u);
    }
    CTexScope m_scope;
    HGrTexture m_scratch = nullptr;
};

}  // namespace

TEST_F(GrTexModTest, ChangesRunAtOnceWithinTheBudgetAndQueueBeyondIt) {
    HGrTexture t = Modifiable({16, 16}, 1);
    // The same variant gives the same pixels, so the two textures can differ only through the
    // changes made to them.
    HGrTexture reference = Modifiable({16, 16}, 1);
    GrTextureAdjust(t, 0.25f, 1.0f, 0.0f, 1.0f, 1.0f);
    EXPECT_TRUE(IGrTextureIsReady(IGrTextureFromHandle(t)));
    EXPECT_EQ(IGrTexture2dGetModificationCost(), 1u);

    SpendBudget();
    GrTextureAdjust(t, 0.25f, 1.0f, 0.0f, 1.0f, 1.0f);
    GrTextureScaleRgb(t, 0.5f, 1.0f, 1.0f);
    EXPECT_FALSE(IGrTextureIsReady(IGrTextureFromHandle(t)));  // queued
    // The list counts textures with queued changes, not the changes: two are waiting here, both on
    // t.
    EXPECT_EQ(IGrTexture2dGetModifyListCount(), 1u);
    // A flush works off the whole queue of this texture even though the budget is spent.
    IGrTextureFlush(IGrTextureFromHandle(t));
    EXPECT_TRUE(IGrTextureIsReady(IGrTextureFromHandle(t)));
    EXPECT_EQ(IGrTexture2dGetModifyListCount(), 0u);

    // The same three changes applied at once, in the same order.
    IGrTexture2dSetModificationBudget(false);
    GrTextureAdjust(reference, 0.25f, 1.0f, 0.0f, 1.0f, 1.0f);
    GrTextureAdjust(reference, 0.25f, 1.0f, 0.0f, 1.0f, 1.0f);
    GrTextureScaleRgb(reference, 0.5f, 1.0f, 1.0f);
    EXPECT_EQ(Level0(t), Level0(reference));
    HandleClose(t);
    HandleClose(reference);
}

TEST_F(GrTexModTest, BlitReadsItsSourceAsItWasWhenAsked) {
    // A: an adjust queued before the blit -> B gets the adjusted pixels.
    HGrTexture a = Modifiable({16, 16}, 1);
    HGrTexture b = Modifiable({16, 16}, 2);
    HGrTexture adjusted = Modifiable({16, 16}, 1);
    SpendBudget();
    GrTextureAdjust(a, 0.0f, 1.5f, 0.0f, 1.0f, 1.0f);
    // The blit is a record shared by both textures: it has its place in A's queue, after the
    // adjust, as well as in B's.
    GrTextureBltAll(b, 0, 0, a, 0);
    // ... and an adjust of A queued after the blit does not reach B.
    GrTextureScaleRgb(a, 0.0f, 0.0f, 0.0f);
    EXPECT_FALSE(IGrTextureIsReady(IGrTextureFromHandle(b)));
    // B goes first on purpose. Its blit has to pull in A's adjust, which was queued before it, but
    // must leave the scaling that was queued after it.
    IGrTextureFlush(IGrTextureFromHandle(b));
    IGrTextureFlush(IGrTextureFromHandle(a));
    // Renews the budget, so that the adjust of the reference runs at once and Level0 sees its
    // result.
    IGrTexture2dBeginFrame();
    GrTextureAdjust(adjusted, 0.0f, 1.5f, 0.0f, 1.0f, 1.0f);
    EXPECT_EQ(Level0(b), Level0(adjusted));
    // The scaling to zero covers the colour channels only, so the alpha byte is masked out.
    for (u32 v : Level0(a))
        EXPECT_EQ(v & 0x00ffffffu, 0u);
    HandleClose(a);
    HandleClose(b);
    HandleClose(adjusted);
}

TEST_F(GrTexModTest, PumpKeepsTheBudgetAndWorksTheQueuesOffOverFrames) {
    std::vector<HGrTexture> textures;
    // With the budget used up beforehand, none of the 150 changes runs when it is asked for, and
    // the frames below have to do them all.
    SpendBudget();
    for (u32 i = 0; i < 10; ++i) {
        textures.push_back(Modifiable({8, 8}, i));
        for (u32 k = 0; k < 15; ++k)
            GrTextureScaleRgb(textures.back(), 1.0f, 1.0f, 1.0f);  // 150 changes of cost 1
    }
    u32 frames = 0;
    // The limit of 10 frames ends the loop should a queue never empty.
    while (IGrTexture2dGetModifyListCount() && frames < 10) {
        IGrTexture2dBeginFrame();
        IGrTexture2dPumpFrame();
        EXPECT_LE(IGrTexture2dGetModificationCost(), 60u);
        ++frames;
    }
    EXPECT_EQ(frames, 3u);  // 60 + 60 + 30
    for (HGrTexture t : textures) {
        EXPECT_TRUE(IGrTextureIsReady(IGrTextureFromHandle(t)));
        HandleClose(t);
    }
}

TEST_F(GrTexModTest, AWaitingTextureIsSetAsideWithoutBlockingThePump) {
    // B waits for a blit whose source A is not ready (a copy queued into a
    // clone that waits for its own source); C behind it still gets its turn.
    HGrTexture a = Modifiable({8, 8}, 1);
    HGrTexture b = Modifiable({8, 8}, 2);
    HGrTexture c = Modifiable({8, 8}, 3);
    SpendBudget();
    GrTextureScaleRgb(a, 0.5f, 0.5f, 0.5f);  // A: queued adjust (cost 1)
    GrTextureBltAll(b, 0, 0, a, 0);          // B: blit behind A's adjust
    GrTextureScaleRgb(c, 0.5f, 0.5f, 0.5f);
    // One frame is enough for all three: the two scalings cost 1 each out of 60, and the blit can
    // run as soon as A's scaling is done.
    IGrTexture2dBeginFrame();
    IGrTexture2dPumpFrame();
    EXPECT_EQ(IGrTexture2dGetModifyListCount(), 0u);
    EXPECT_TRUE(IGrTextureIsReady(IGrTextureFromHandle(b)));
    EXPECT_TRUE(IGrTextureIsReady(IGrTextureFromHandle(c)));
    HandleClose(a);
    HandleClose(b);
    HandleClose(c);
}

TEST_F(GrTexModTest, LevelsAreAddedAndRemoved) {
    // Remove: the last level of a 4 x 4 DXT1 texture cannot go.
    HGrTexture small = GrTextureCreate(PatternBlock(GR_FORMAT_DXT1, {4, 4}, 1), GR_FORMAT_DXT1, {4, 4}, 1,
                                       GR_TEXTURE_ENABLE_MODIFICATION | GR_TEXTURE_TRANSFER_OWNERSHIP);
    GrTextureRemoveLevel(small, true);
    EXPECT_EQ(ErrorCount(u"ProcessRemoveLevel(): Attempted to remove last level"), 1u);
    // Created without the ownership transfer, so this block remains the test's to compare with
    // later and to free at the end.
    ImgMemBlock eight = PatternBlock(GR_FORMAT_DXT1, {8, 8}, 4);
    HGrTexture t = GrTextureCreate(eight, GR_FORMAT_DXT1, {8, 8}, 4, GR_TEXTURE_ENABLE_MODIFICATION);
    GrTextureRemoveLevel(t, true);
    CIGrTexture2dData* data = ModData(t);
    // Removing takes the largest level: 8, 4, 2, 1 becomes 4, 2, 1, and what was level 1 is now
    // level 0.
    EXPECT_EQ(data->m_dims.x, 4u);
    EXPECT_EQ(data->m_levels, 3u);
    EXPECT_EQ(std::memcmp(data->m_bits[0], eight[1], 8), 0);
    // Add: twice the size and the same format, the old levels move down.
    std::vector<byte> top(32, 0x5a);
    // An 8 x 8 DXT1 level is 4 blocks of 8 bytes, hence the 32 bytes of top.
    GrTextureAddLevel(t, GR_FORMAT_DXT1, {8, 8}, top.data());
    EXPECT_EQ(data->m_levels, 4u);
    EXPECT_EQ(data->m_dims.x, 8u);
    EXPECT_EQ(std::memcmp(data->m_bits[0], top.data(), 32), 0);
    EXPECT_EQ(std::memcmp(data->m_bits[1], eight[1], 8), 0);
    // The size would be right, twice the present 8 x 8, so only the format can be the reason for
    // the refusal.
    GrTextureAddLevel(t, GR_FORMAT_DXT5, {16, 16}, std::vector<byte>(256).data());
    EXPECT_EQ(ErrorCount(u"ProcessAddLevel(): Format mismatch"), 1u);
    // Right format, wrong size: above 8 x 8 only 16 x 16 fits. A refused level leaves the texture
    // as it was, with four levels.
    GrTextureAddLevel(t, GR_FORMAT_DXT1, {32, 32}, std::vector<byte>(512).data());
    EXPECT_EQ(ErrorCount(u"ProcessAddLevel(): Dimensions mismatch"), 1u);
    EXPECT_EQ(data->m_levels, 4u);
    HandleClose(small);
    HandleClose(t);
    ImgMemFree(eight);
}

TEST_F(GrTexModTest, BlitRectangleClampsCopiesOnlyItsRectangleAndReportsIt) {
    CDevices devices;
    HGrTexture dest = Modifiable({32, 32}, 1);
    HGrTexture source = Modifiable({16, 16}, 2);
    const u32 id = IGrTextureGetId(IGrTextureFromHandle(dest));
    const std::vector<u32> before = Level0(dest);
    const std::vector<u32> src = Level0(source);
    u32 dims[2], levels, flags;
    // Once the devices have the current description, a change is reported as a rectangle; a
    // release still pending would take its place.
    IGrTextureFromHandle(dest)->m_data->GetInfo(dims, &levels, &flags);  // in sync with the devices
    // Notices go only to devices that hold the texture, so device 0 has to be marked as one.
    DdiIdMarkResident(devices.Id(0), DDI_ID_TEXTURE, id);

    // The source gives columns 2 to 14, which is 12, and rows 3 to 16 after clamping, which is 13.
    // The destination has 32 - 20 = 12 columns and 32 - 24 = 8 rows left, and the smaller number
    // counts each way.
    GrTextureBlt(dest, 20, 24, source, Rect4u{2, 3, 14, 100}, 0, 0);  // clamped to 12 x 8
    const std::vector<u32> after = Level0(dest);
    for (u32 y = 0; y < 32; ++y)
        for (u32 x = 0; x < 32; ++x) {
            const bool inside = x >= 20 && y >= 24;
            // Maps back into the 16 wide source: destination (20, 24) comes from (2, 3), index 3 *
            // 16 + 2 = 50.
            const u32 want = inside ? src[(y - 24 + 3) * 16 + (x - 20 + 2)] : before[y * 32 + x];
            ASSERT_EQ(after[y * 32 + x], want) << x << "," << y;
        }
    IGrTexture2dNotifyChanged();
    const std::vector<std::string> lines = devices.Flush(0);
    ASSERT_EQ(lines.size(), 1u);
    // The rectangle is given as left, top, right, bottom in the destination, after clamping.
    EXPECT_EQ(lines[0], "  TEXTURE_UPDATE texture=" + std::to_string(id) + " rect=20,24,32,32 -> 0");

    // The rectangle starts at column 16, just past the last column of the source, so clamping
    // leaves nothing to copy.
    GrTextureBlt(dest, 0, 0, source, Rect4u{16, 0, 20, 4}, 0, 0);
    EXPECT_EQ(ErrorCount(u"ProcessBlt(): Rectangle entirely outside bounds"), 1u);
    // Both textures have a single level, so an offset of 3 is out of range.
    GrTextureBlt(dest, 0, 0, source, Rect4u{0, 0, 4, 4}, 3, 0);
    EXPECT_EQ(ErrorCount(u"ProcessBlt(): Level offset beyond available level data"), 1u);
    HandleClose(dest);
    HandleClose(source);
}

TEST_F(GrTexModTest, BlendedBlitsCostByTheirSourceSize) {
    auto dxta = [](Coord2u dims, u32 variant) {
        return GrTextureCreate(PatternBlock(GR_FORMAT_DXTA, dims, 1, variant), GR_FORMAT_DXTA, dims, 1,
                               GR_TEXTURE_ENABLE_MODIFICATION | GR_TEXTURE_TRANSFER_OWNERSHIP |
                                   GR_TEXTURE_DISABLE_MIP_MAPPING);
    };
    HGrTexture dest = dxta({128, 128}, 1);
    HGrTexture small = dxta({64, 64}, 2);
    HGrTexture large = dxta({128, 128}, 3);
    GrTextureBltAll(dest, 0, 0, small, GR_BLT_BLEND);
    EXPECT_EQ(IGrTexture2dGetModificationCost(), 1u);
    GrTextureBltAll(dest, 0, 0, large, GR_BLT_BLEND);
    // The costs add up within a frame: 1 for the 64 x 64 source and 10 more for the 128 x 128 one.
    // The same large source without blending, next, adds nothing.
    EXPECT_EQ(IGrTexture2dGetModificationCost(), 11u);
    GrTextureBltAll(dest, 0, 0, large, 0);
    EXPECT_EQ(IGrTexture2dGetModificationCost(), 11u);
    // Flags without a converter: refused with a message, nothing changed.
    HGrTexture argb = Modifiable({16, 16}, 4);
    HGrTexture other = Modifiable({16, 16}, 5);
    GrTextureBltAll(argb, 0, 0, other, 0);
    EXPECT_EQ(Level0(argb), Level0(other));  // a whole-level copy
    // Makes the two textures differ again after the copy, so that a refused blit that copied
    // anyway would show.
    GrTextureFlip(argb, 1);
    const std::vector<u32> before = Level0(argb);
    GrTextureBltAll(argb, 0, 0, other, GR_BLT_BLEND | GR_BLT_PRESERVE_DEST_RGB);
    EXPECT_EQ(ErrorCount(u"ProcessBlt(): No conversion from ARGB 8888 to ARGB 8888"), 1u);
    EXPECT_EQ(Level0(argb), before);
    HandleClose(dest);
    HandleClose(small);
    HandleClose(large);
    HandleClose(argb);
    HandleClose(other);
}

TEST_F(GrTexModTest, LastOwnerLeavingDropsItsOwnChangesButNotABlitIntoAnOwnedTexture) {
    HGrTexture a = Modifiable({16, 16}, 1);
    HGrTexture b = Modifiable({16, 16}, 2);
    const std::vector<u32> original = Level0(a);
    SpendBudget();
    // The factors of 1 leave the pixels alone; the point is the cost, which forces a queue that
    // the blit then has to join.
    GrTextureScaleRgb(a, 1.0f, 1.0f, 1.0f);  // queued on A (cost)
    GrTextureBltAll(b, 0, 0, a, 0);           // A -> B, queued behind it
    GrTextureFlip(a, 3);                      // A's own, after the blit
    CIGrTexture2dData* dataA = ModData(a);
    // A plain reference, separate from the owner count. It keeps the data in reach after the
    // handle, its last owner, is closed.
    dataA->AddRef();
    HandleClose(a);  // the flip goes; the blit into B stays (and the adjust before it)
    EXPECT_EQ(dataA->m_ownerCount, 0u);
    EXPECT_NE(dataA->m_modHead, nullptr);
    // Head and tail differ, so at least two records are left: the scaling and the blit behind it.
    EXPECT_NE(dataA->m_modHead, dataA->m_modTail);
    // From here on the test no longer holds A's data, yet the flush of B still reads its pixels,
    // so the queued blit has to keep them alive.
    dataA->Release();
    IGrTextureFlush(IGrTextureFromHandle(b));
    EXPECT_EQ(Level0(b), original);  // unflipped
    EXPECT_EQ(IGrTexture2dGetModifyListCount(), 0u);
    HandleClose(b);
}

TEST_F(GrTexModTest, FlipsAndUnpackingChangeEveryLevel) {
    HGrTexture t = Modifiable({4, 4}, 5);
    const std::vector<u32> before = Level0(t);
    GrTextureFlip(t, 1);  // horizontal
    std::vector<u32> after = Level0(t);
    // Mirrored within the row: the first texel is now the former fourth.
    for (u32 y = 0; y < 4; ++y)
        for (u32 x = 0; x < 4; ++x)
            EXPECT_EQ(after[y * 4 + x], before[y * 4 + 3 - x]);
    GrTextureFlip(t, 2);  // vertical
    after = Level0(t);
    // Both flips together turn the image by half: texel 0 comes from texel 15.
    for (u32 y = 0; y < 4; ++y)
        for (u32 x = 0; x < 4; ++x)
            EXPECT_EQ(after[y * 4 + x], before[(3 - y) * 4 + 3 - x]);
    GrTextureUnpackAlpha(t, true);
    after = Level0(t);
    for (u32 i = 0; i < 16; ++i) {
        // Finds the texel's alpha before the two flips: i = 5 lies in row 1, column 1 and came
        // from index 2 * 4 + 2 = 10.
        const u32 a = before[(3 - i / 4) * 4 + 3 - i % 4] >> 24;
        // The upper half of the alpha range is spread over the whole and the lower half becomes 0:
        // 200 gives 144, 100 gives 0, 255 gives 254.
        EXPECT_EQ(after[i] >> 24, a >= 128 ? 2 * (a - 128) : 0u) << i;
    }
    HandleClose(t);
}

TEST_F(GrTexModTest, ModifyingAReadOnlyTextureIsAnEngineError) {
    HGrTexture t = GrTextureCreate(PatternBlock(GR_FORMAT_ARGB_8888, {4, 4}, 1), GR_FORMAT_ARGB_8888, {4, 4}, 1,
                                   GR_TEXTURE_TRANSFER_OWNERSHIP);
    // The expected text is a regular expression, hence the escaped brackets.
    EXPECT_ENGINE_ASSERT(GrTextureFlip(t, 1), "data.GetFlags\\(\\) & GR_TEXTURE_ENABLE_MODIFICATION");
    HandleClose(t);
}

TEST_F(GrTexModTest, TheDevicesEndOfFrameRunsTheTexturePumps) {
    CDevices devices;
    GrServices services{};
    GrTextureFillServices(&services);
    // The device's present reaches the texture pumps through this table, so it has to be set
    // before the present and is cleared again at the end, before the local table goes out of
    // scope.
    GrServicesSet(&services);
    HGrTexture t = Modifiable({8, 8}, 1);
    SpendBudget();
    GrTextureScaleRgb(t, 0.5f, 0.5f, 0.5f);
    EXPECT_FALSE(IGrTextureIsReady(IGrTextureFromHandle(t)));
    GrDevicePresent(devices.m_devices[0]);  // begin frame (budget anew), then the pumps
    EXPECT_TRUE(IGrTextureIsReady(IGrTextureFromHandle(t)));
    // The 60 from before are gone; only the one queued scaling counts in the new frame.
    EXPECT_EQ(IGrTexture2dGetModificationCost(), 1u);
    GrServicesSet(nullptr);
    HandleClose(t);
}
