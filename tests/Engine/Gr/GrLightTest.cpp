// Lights and light zones: colours, placement, the light search over private,
// shared, current and default zones, slots and command 33, batches cut when
// the slots run out, and partitioned zones.
#include <string>
#include <vector>

#include "Engine/Gr/GrBuild.h"
#include "Engine/Gr/GrLight.h"
#include "Engine/Gr/GrModelScene.h"
#include "Engine/Gr/GrServices.h"
#include "Engine/Gr/GrSort.h"
#include "GrSceneTestUtil.h"

using namespace GrTest;

namespace {

// Full white with intensity 1 in Light gives each light a diffuse colour of 1 per channel, so the
// tests that use it depend on where lights are, not on their colour.
const u8 WHITE[3] = {255, 255, 255};

// Fixture with one area, a camera in it and the recording driver. LitBox reads m_lit at the moment
// it is called, so a test has to assign the material before it builds its boxes; m_lit starts as
// null.
class GrLightTest : public SceneTest {
protected:
    void SetUp() override {
        SceneTest::SetUp();
        // The copy is taken before GrLightInstall so that TearDown puts back the service table as
        // it stood before lights were installed.
        m_services = GrServicesGet();
        GrLightInstall();
        m_area = Keep(GrAreaCreate());
        m_camera = Keep(GrCameraCreate());
        GrCameraSetArea(m_camera, m_area);
        GrCameraSetFrustum(m_camera);
        GrDeviceFlush(m_device);
        Ddi().traceDrawDetail = true;
    }
    // The base class is torn down first, because the last check needs the lights gone by then. A
    // light created without Keep and not closed by the test would hold the default zone alive and
    // fail here.
    void TearDown() override {
        SceneTest::TearDown();
        GrSortSetLighting(nullptr);
        GrServicesSet(&m_services);
        EXPECT_EQ(IGrLightGetDefaultZone(), nullptr);  // went with its last light
    }
    RecordingDdi& Ddi() { return RecordingDdi::For(GR_DDI_BUILTIN); }
    HGrLight Light(u32 type, HGrLightZone zone = nullptr) {
        return Keep(zone ? GrLightCreateInZone(zone, type, WHITE, 1) : GrLightCreate(type, WHITE, 1));
    }
    // A box two units wide centred at (x, 0, z), placed in the camera's area. It takes whatever
    // m_lit holds now; later changes to m_lit do not reach it.
    HGrModel LitBox(float x, float z) {
        HGrModel model = Keep(GrBuildBox({x - 1, -1, z - 1}, {x + 1, 1, z + 1}, m_lit));
        GrModelSetArea(model, m_area);
        return model;
    }
    // Counts trace lines that contain the text, not occurrences: a line holding it twice adds one.
    u32 Count(const std::string& what) {
        u32 n = 0;
        for (const std::string& line : Ddi().Trace())
            n += line.find(what) != std::string::npos;
        return n;
    }
    // The half extent is r on every axis and the sphere radius is r too, so the box corners reach
    // beyond the sphere.
    GrBound Bound(float x, float y, float z, float r) {
        GrBound b;
        GrBoundSet(&b, {x, y, z}, {r, r, r}, r);
        return b;
    }
    u32 DeviceId() { return u32(IGrDeviceGetActiveId()); }
    GrServices m_services{};
    HGrArea m_area = nullptr;
    HGrCamera m_camera = nullptr;
    HGrMaterial m_lit = nullptr;
};

TEST_F(GrLightTest, ColoursDefaultsAndPlacement) {
    const u8 color[3] = {255, 128, 0};
    HGrLight omni = Keep(GrLightCreate(GR_LIGHT_OMNI, color, 0.5f));
    CIGrLight* l = IGrLightFromHandle(omni);
    // Bytes are scaled to 0..1 and multiplied by the intensity: 255 gives 1 x 0.5 = 0.5, and 128
    // gives 0.50196 x 0.5 = 0.2509804.
    EXPECT_EQ(l->m_diffuse[0], 0.5f);
    EXPECT_NEAR(l->m_diffuse[1], 0.2509804f, 1e-6f);
    EXPECT_EQ(l->m_diffuse[2], 0.0f);
    EXPECT_EQ(l->m_nearDistance, UNATTENUATING_NEAR_DIST);
    EXPECT_EQ(IGrLightGetCurrentZone(), IGrLightGetDefaultZone());
    CIGrLightZone* zone = IGrLightGetDefaultZone();
    EXPECT_EQ(zone->m_lights.Tail(), l);

    // Directional lights sit at the head, also after a disable and enable.
    HGrLight dir = Light(GR_LIGHT_DIRECTIONAL);
    CIGrLight* d = IGrLightFromHandle(dir);
    HGrLight omni2 = Light(GR_LIGHT_OMNI);
    EXPECT_EQ(zone->m_lights.Head(), d);
    // Disabling takes the light out of the zone's list, so enabling has to choose a place again.
    // It returns to the head, and omni2 stays at the tail.
    GrLightDisable(dir);
    EXPECT_NE(zone->m_lights.Head(), d);
    GrLightEnable(dir);
    EXPECT_EQ(zone->m_lights.Head(), d);
    EXPECT_EQ(zone->m_lights.Tail(), IGrLightFromHandle(omni2));
    // The length 2 direction is stored normalised, in m_position, the same field that holds an
    // omni light's place. That is why setting a position on a directional light asserts.
    GrLightSetDirection(dir, {0, 0, 2}, false);
    EXPECT_EQ(d->m_position[2], 1.0f);
    EXPECT_ENGINE_ASSERT(GrLightSetPosition(dir, {0, 0, 0}, false), "m_type != GR_LIGHT_DIRECTIONAL");

    const u8 grey[3] = {100, 200, 250};
    // Channels clamp after scaling: 100 x 1.5 = 150 = 0x96, while 200 and 250 go past 255 and
    // become 0xFF. Red sits in the lowest byte and the top byte stays 0.
    GrLightSetGlobalAmbient(grey, 1.5f);
    EXPECT_EQ(IGrLightGetGlobalAmbient(), 0x00FFFF96u);
}

TEST_F(GrLightTest, SearchOverZonesAndTheTooManyFlag) {
    HGrLightZone priv = Keep(GrLightZoneCreate(0));
    HGrLightZone exclusive = Keep(GrLightZoneCreate(GR_LIGHT_ZONE_EXCLUSIVE));
    // Five lights in each of two zones. With no shared zone given, the search below covers the
    // private zone and the current one, which is the default zone, hence 10 bits.
    for (u32 i = 0; i < 5; ++i) {
        Light(GR_LIGHT_OMNI, priv);
        Light(GR_LIGHT_OMNI);  // the default zone
    }
    Light(GR_LIGHT_DIRECTIONAL, exclusive);
    const GrBound b = Bound(0, 0, 10, 1);
    u32 mask = 0, batch = 0;
    bool tooMany = false;
    EXPECT_TRUE(IGrLightSearch(DeviceId(), nullptr, IGrLightZoneFromHandle(priv), b, true, &mask, &batch, &tooMany));
    EXPECT_EQ(__builtin_popcount(mask), 10);
    // Ten lights in total do not raise the flag, because neither zone holds more than five.
    // Further down, nine in a single zone do.
    EXPECT_FALSE(tooMany);
    // Omni lights not allowed: none of these.
    mask = 0;
    // The search still succeeds when it finds nothing. The one directional light is in the
    // exclusive zone, which is not part of this search.
    EXPECT_TRUE(IGrLightSearch(DeviceId(), nullptr, IGrLightZoneFromHandle(priv), b, false, &mask, &batch, &tooMany));
    EXPECT_EQ(mask, 0u);
    // An exclusive shared zone: the private zone and that zone only.
    mask = 0;
    // Five private omni lights plus the one directional light make 6; the default zone's five are
    // left out.
    EXPECT_TRUE(IGrLightSearch(DeviceId(), IGrLightZoneFromHandle(exclusive), IGrLightZoneFromHandle(priv), b, true,
                               &mask, &batch, &tooMany));
    EXPECT_EQ(__builtin_popcount(mask), 6);
    // Nine in one zone.
    for (u32 i = 0; i < 4; ++i)
        Light(GR_LIGHT_OMNI, priv);
    mask = 0;
    EXPECT_TRUE(IGrLightSearch(DeviceId(), IGrLightZoneFromHandle(exclusive), IGrLightZoneFromHandle(priv), b, true,
                               &mask, &batch, &tooMany));
    EXPECT_TRUE(tooMany);
    // The frame maximum is the largest count found in one zone: 9, not the 10 lights of the whole
    // search.
    EXPECT_EQ(IGrLightGetFrameMax(), 9u);
}

TEST_F(GrLightTest, SlotsAreSentOnceAndForgottenAtTheSubFrameEnd) {
    m_lit = Material(1, 3, 0, GR_SHADER_FLAG_LIGHTS_0);
    HGrModel model = LitBox(0, 20);
    HGrLight omni = Light(GR_LIGHT_OMNI);
    GrLightSetPosition(omni, {0, 0, 20}, false);
    Ddi().ClearTrace();
    GrDeviceRenderFromCamera(m_device, m_camera, 0);
    EXPECT_EQ(Count("SET_LIGHT"), 1u);
    EXPECT_NE(Ddi().TraceText().find("lights=0x"), std::string::npos);
    // The trailing space ties the match to a whole mask of zero.
    EXPECT_EQ(Ddi().TraceText().find("lights=0x0 "), std::string::npos);
    // The sub-frame ended: the next frame sends the light again.
    Ddi().ClearTrace();
    GrDeviceRenderFromCamera(m_device, m_camera, 0);
    EXPECT_EQ(Count("SET_LIGHT"), 1u);
    // Within one sub-frame an unchanged position keeps the slot; a change sends again.
    Ddi().ClearTrace();
    // From here the model is drawn directly instead of through the camera, so it needs a captured
    // frustum, and several renders can share one sub-frame.
    GrModelCaptureFrustum(model);
    GrDeviceRenderModels(m_device, 1, &model, 0);
    GrLightSetPosition(omni, {0, 0, 20}, false);
    GrDeviceRenderModels(m_device, 1, &model, 0);
    GrDeviceFlush(m_device);
    EXPECT_EQ(Count("SET_LIGHT"), 1u);
    GrLightSetPosition(omni, {0, 0, 21}, false);
    GrDeviceRenderModels(m_device, 1, &model, 0);
    GrDeviceFlush(m_device);
    // The trace was not cleared in between, so 2 is the first send plus one more for the move from
    // z = 20 to z = 21.
    EXPECT_EQ(Count("SET_LIGHT"), 2u);
    // Drops the slots by hand, so the unlit check below does not start with slots held over from
    // the direct renders.
    IGrLightForgetSlots(DeviceId());
    // Unlit materials get no lights.
    Ddi().ClearTrace();
    GrModelSetMaterial(model, Material(1));
    GrDeviceRenderFromCamera(m_device, m_camera, 0);
    EXPECT_EQ(Count("SET_LIGHT"), 0u);
}

// 20 + 13 = 33 lights, one more than a 32-bit mask has bits for. The zones are exclusive, so each
// box is lit by its own zone and neither draw alone exceeds the slots.
TEST_F(GrLightTest, ThirtyThreeLightsCutTheBatch) {
    m_lit = Material(1, 3, 0, GR_SHADER_FLAG_LIGHTS_0);
    HGrLightZone a = Keep(GrLightZoneCreate(GR_LIGHT_ZONE_EXCLUSIVE));
    HGrLightZone b = Keep(GrLightZoneCreate(GR_LIGHT_ZONE_EXCLUSIVE));
    for (u32 i = 0; i < 20; ++i)
        Light(GR_LIGHT_DIRECTIONAL, a);
    for (u32 i = 0; i < 13; ++i)
        Light(GR_LIGHT_DIRECTIONAL, b);
    HGrModel first = LitBox(-2, 20), second = LitBox(2, 20);
    GrModelsSetLightZone(1, &first, a);
    GrModelsSetLightZone(1, &second, b);
    GrModelSetSubmodelPriority(second, 0, 1);  // drawn after the first
    Ddi().ClearTrace();
    GrDeviceRenderFromCamera(m_device, m_camera, 0);
    EXPECT_EQ(Count("DRAW_BATCH"), 2u) << Ddi().TraceText();
    // Each light is sent once, even though the batch is cut between the two draws.
    EXPECT_EQ(Count("SET_LIGHT"), 33u);
    // The second batch's 13 lights take slots the first batch used: no slot ran out for it.
    const std::string trace = Ddi().TraceText();
    // The first box is drawn before the last light is sent, which shows the batch going out before
    // its slots are reused. If the draw were missing, find would return npos and the comparison
    // would fail.
    EXPECT_LT(trace.find("model=" + std::to_string(IGrModelFromHandle(first)->m_id)),
              trace.rfind("SET_LIGHT"));
}

TEST_F(GrLightTest, PartitionedZonesFindNearbyLightsOnly) {
    HGrLightZone zone = Keep(GrLightZoneCreate(0));
    GrLightZoneSetPartition(zone, {-100, -100, 100, 100}, 1);
    HGrLight nearLight = Light(GR_LIGHT_OMNI, zone), farLight = Light(GR_LIGHT_OMNI, zone);
    GrLightSetPosition(nearLight, {5, 0, 0}, false);
    // The light is 5 away from the first bound and reaches 10, so it is found there. The far light
    // is about 127 away and reaches 5.
    GrLightSetRange(nearLight, 1, 10);
    GrLightSetPosition(farLight, {90, 90, 0}, false);
    GrLightSetRange(farLight, 1, 5);
    CIGrLightZone* z = IGrLightZoneFromHandle(zone);
    // A partitioned zone keeps these enabled lights outside m_lights, so code that walks that list
    // alone would miss them.
    EXPECT_TRUE(z->m_lights.IsEmpty());
    u32 mask = 0, batch = 0;
    bool tooMany = false;
    EXPECT_TRUE(IGrLightSearch(DeviceId(), z, nullptr, Bound(0, 0, 0, 1), true, &mask, &batch, &tooMany));
    EXPECT_EQ(__builtin_popcount(mask), 1);
    // A bit's position in the mask is the slot number, so the lowest set bit leads back to the
    // light.
    EXPECT_EQ(IGrLightGetSlot(__builtin_ctz(mask)), IGrLightFromHandle(nearLight));
    mask = 0;
    EXPECT_TRUE(IGrLightSearch(DeviceId(), z, nullptr, Bound(90, 88, 0, 1), true, &mask, &batch, &tooMany));
    EXPECT_EQ(IGrLightGetSlot(__builtin_ctz(mask)), IGrLightFromHandle(farLight));

    // A duplicate zone has its own copies of the lights, partition included.
    HGrLightZone copy = Keep(GrLightZoneDuplicate(zone));
    mask = 0;
    EXPECT_TRUE(IGrLightSearch(DeviceId(), IGrLightZoneFromHandle(copy), nullptr, Bound(0, 0, 0, 1), true, &mask,
                               &batch, &tooMany));
    // This must stop the test on failure: __builtin_ctz has no defined result for a zero mask.
    ASSERT_EQ(__builtin_popcount(mask), 1);
    EXPECT_NE(IGrLightGetSlot(__builtin_ctz(mask)), IGrLightFromHandle(nearLight));
    EXPECT_EQ(IGrLightGetSlot(__builtin_ctz(mask))->m_position[0], 5.0f);
}

// The material has no light flag here; the private zone comes from creating the light for the
// model, not from how the model is drawn. Duplicating the model gives the copy a zone of its own
// with its own light, so the two do not share lights.
TEST_F(GrLightTest, ModelLightsLiveInTheModelsPrivateZone) {
    m_lit = Material(1);
    HGrModel model = LitBox(0, 20);
    HGrLight light = Keep(GrLightCreateForModel(model, GR_LIGHT_OMNI, WHITE, 1));
    CIGrModel* m = IGrModelFromHandle(model);
    ASSERT_NE(m->m_ownLightZone, nullptr);
    EXPECT_EQ(IGrLightFromHandle(light)->m_zone, m->m_ownLightZone);
    HGrModel copy = Keep(GrModelDuplicate(model));
    CIGrModel* c = IGrModelFromHandle(copy);
    ASSERT_NE(c->m_ownLightZone, nullptr);
    EXPECT_NE(c->m_ownLightZone, m->m_ownLightZone);
    EXPECT_EQ(static_cast<CIGrLightZone*>(c->m_ownLightZone)->m_ownedLights.Count(), 1u);
}

}  // namespace

namespace {

// Kept at namespace scope because the generator is passed as a plain function and has no other way
// to receive a value. The test sets it before each render.
u32 s_nextRandom = 0;
u32 FixedRandom() { return s_nextRandom; }

TEST_F(GrLightTest, CrowdedDrawsAreThinnedByTheRandomGenerator) {
    // Installs again over the call in SetUp, this time with the fixed generator.
    GrLightInstall(FixedRandom);
    m_lit = Material(1, 3, 0, GR_SHADER_FLAG_LIGHTS_1);
    LitBox(0, 20);
    // Nine lights, one above the count that is left alone. They are created after the box, so the
    // last kept handle is a light, which the disable further down relies on.
    for (u32 i = 0; i < 9; ++i)
        Light(GR_LIGHT_DIRECTIONAL);
    s_nextRandom = 1;  // odd: the draw loses its lights
    Ddi().ClearTrace();
    GrDeviceRenderFromCamera(m_device, m_camera, 0);
    EXPECT_NE(Ddi().TraceText().find("lights=0x0 "), std::string::npos);
    s_nextRandom = 2;
    Ddi().ClearTrace();
    GrDeviceRenderFromCamera(m_device, m_camera, 0);
    // An even number keeps the lights: 0x1ff has nine bits set, one per light.
    EXPECT_NE(Ddi().TraceText().find("lights=0x1ff "), std::string::npos) << Ddi().TraceText();
    // Eight lights: never thinned.
    GrLightDisable(m_handles.back());
    s_nextRandom = 1;
    Ddi().ClearTrace();
    GrDeviceRenderFromCamera(m_device, m_camera, 0);
    EXPECT_EQ(Ddi().TraceText().find("lights=0x0 "), std::string::npos);
}

}  // namespace

namespace {

// One light drawn on two devices must be sent to both. A record shared between them would make the
// second device take the light as already sent and leave the count at 1.
TEST_F(GrLightTest, ASecondDeviceGetsItsOwnLightRecords) {
    m_lit = Material(1, 3, 0, GR_SHADER_FLAG_LIGHTS_0);
    HGrModel model = LitBox(0, 20);
    Light(GR_LIGHT_DIRECTIONAL);
    HGrDevice second = GrDeviceCreate(0, 0, nullptr);
    ASSERT_NE(second, nullptr);
    GrModelCaptureFrustum(model);
    // Flushed before the trace is cleared, so work left from creating the device does not end up
    // in the counts.
    GrDeviceFlush(second);
    Ddi().ClearTrace();
    GrDeviceRenderModels(m_device, 1, &model, 0);  // the first device's sub-frame stays open
    GrDeviceRenderModels(second, 1, &model, 0);
    GrDeviceFlush(m_device);
    GrDeviceFlush(second);
    EXPECT_EQ(Count("SET_LIGHT"), 2u) << Ddi().TraceText();
    IGrSortGetPendingCount();
    // The second device was not handed to Keep, so the test closes it itself.
    HandleClose(second);
}

}  // namespace
