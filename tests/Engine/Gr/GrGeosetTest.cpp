// Geosets and vertex buffers: creation and its checks, group counts, the
// tessellated copy, serialisation, and up-calls 16 to 18 as a driver sees them.
#include <cstring>
#include <string>
#include <vector>

#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrFvf.h"
#include "Engine/Gr/GrGeoset.h"
#include "RecordingDdi.h"
#include "Support/TestSupport.h"

using GrTest::RecordingDdi;

namespace {

// Field order and sizes must match FVF_PN, because arrays of this struct are passed as raw vertex
// data: 24 bytes with no padding.
struct PN {
    float3 p, n;
};
// The group number sits between position and normal because its bit lies between theirs; the
// vertex takes 28 bytes.
struct PIN {
    float3 p;
    u32 group;
    float3 n;
};
constexpr u32 FVF_PN = GR_FVF_POSITION | GR_FVF_NORMAL;
constexpr u32 FVF_PIN = GR_FVF_POSITION | GR_FVF_GROUP | GR_FVF_NORMAL;

// Global because the log callback is a plain function with no object to write to. The fixture
// empties it before each test, and some tests do so again before the step they check.
std::vector<std::u16string> s_errors;
void CaptureErrors(int severity, const wchar* text) {
    if (severity == LOG_ERROR)
        s_errors.push_back(text);
}

class GrGeosetTest : public ::testing::Test {
protected:
    void SetUp() override {
        s_errors.clear();
        LogAddCallback(CaptureErrors);
    }
    // The geosets are closed while the callback is still registered, and only then is it removed.
    void TearDown() override {
        for (HGrGeoset h : m_handles)
            HandleClose(h);
        LogRemoveCallback(CaptureErrors);
    }
    // Passes the handle through so that creation can be wrapped in place. Null is not stored, so a
    // failed creation leaves nothing to close in TearDown.
    HGrGeoset Keep(HGrGeoset h) {
        if (h)
            m_handles.push_back(h);
        return h;
    }
    // A flat quad of two triangles.
    HGrGeoset Quad() {
        const PN v[4] = {{{0, 0, 0}, {0, 0, 1}}, {{1, 0, 0}, {0, 0, 1}}, {{0, 1, 0}, {0, 0, 1}}, {{1, 1, 0}, {0, 0, 1}}};
        // The triangles share the edge between vertices 1 and 2, which matters for the
        // tessellation counts: the quad has five distinct edges, not six.
        const u16 idx[6] = {0, 1, 2, 2, 1, 3};
        return Keep(GrGeosetCreate(4, FVF_PN, v, 6, idx, 0));
    }
    std::vector<HGrGeoset> m_handles;
};

TEST_F(GrGeosetTest, CreationAndQueries) {
    HGrGeoset h = Quad();
    ASSERT_TRUE(h);
    CIGrGeoset* g = IGrGeosetFromHandle(h);
    EXPECT_EQ(IGrGeosetGetGroupCount(g), 1u);
    EXPECT_EQ(IGrGeosetGetVertexCount(g), 4u);
    EXPECT_EQ(IGrGeosetGetIndexCount(g), 6u);
    EXPECT_EQ(IGrGeosetGetTransformCount(g), 1u);
    EXPECT_EQ(g->m_vertexStride, 24u);
    EXPECT_EQ(GrGeosetStride(0x1d3), GrFvfGetSize(0x1d3));

    // Group count 0 is one group; a transform table sets the transform count.
    const PIN v[3] = {{{0, 0, 0}, 0, {0, 0, 1}}, {{1, 0, 0}, 1, {0, 0, 1}}, {{0, 1, 0}, 1, {0, 0, 1}}};
    const u16 idx[3] = {0, 1, 2};
    const u32 table[2] = {0, 4};
    // No group counts are passed, so they come from the group numbers in the vertices: 0, 1, 1
    // gives one vertex in group 0 and two in group 1. The largest entry in the transform table is
    // 4, so five transforms are needed.
    CIGrGeoset* grouped = IGrGeosetFromHandle(Keep(GrGeosetCreateGrouped(3, FVF_PIN, v, 3, idx, 2, nullptr, 2, table, 0)));
    ASSERT_TRUE(grouped);
    EXPECT_EQ(grouped->groupVertexCounts[0], 1u);
    EXPECT_EQ(grouped->groupVertexCounts[1], 2u);
    EXPECT_EQ(IGrGeosetGetTransformCount(grouped), 5u);
    const PIN one[3] = {{{0, 0, 0}, 0, {0, 0, 1}}, {{1, 0, 0}, 0, {0, 0, 1}}, {{0, 1, 0}, 0, {0, 0, 1}}};
    CIGrGeoset* zero = IGrGeosetFromHandle(Keep(GrGeosetCreateGrouped(3, FVF_PIN, one, 3, idx, 0, nullptr, 0, nullptr, 0)));
    EXPECT_EQ(IGrGeosetGetGroupCount(zero), 1u);
}

TEST_F(GrGeosetTest, BadIndicesAndGroupsFailTheCreation) {
    const PN v[3] = {};
    // With three vertices the valid indices are 0 to 2. The error's firstBad is the position in
    // the list, here 2, and not the bad value 3.
    const u16 bad[3] = {0, 1, 3};
    EXPECT_EQ(GrGeosetCreate(3, FVF_PN, v, 3, bad, 0), nullptr);
    ASSERT_FALSE(s_errors.empty());
    EXPECT_EQ(s_errors[0], u"Bad indices set on geoset. count(3) usedVerts(3) firstBad(2)");

    // Adopted blocks of a refused creation stay the caller's.
    auto* block = static_cast<u16*>(MEMALLOC(6));
    std::memcpy(block, bad, 6);
    EXPECT_EQ(GrGeosetCreate(3, FVF_PN, v, 3, block, GR_GEOSET_ADOPT_INDICES), nullptr);
    // Freed by the test because the creation failed. Had it succeeded, the geoset would own the
    // block and this would free it twice.
    MemFree(block);

    // With two groups the number 2 is out of range, and the numbers also go down from 2 to 1.
    const PIN groups[3] = {{{0, 0, 0}, 0, {}}, {{1, 0, 0}, 2, {}}, {{0, 1, 0}, 1, {}}};
    const u16 idx[3] = {0, 1, 2};
    EXPECT_EQ(GrGeosetCreateGrouped(3, FVF_PIN, groups, 3, idx, 2, nullptr, 0, nullptr, 0), nullptr);

    HGrGeoset quad = Quad();
    // Index 4 is one past the quad's four vertices. The new geoset brings only indices, so they
    // are checked against the vertices of the geoset it is made from.
    const u16 beyond[3] = {0, 1, 4};
    EXPECT_EQ(GrGeosetCreateWithIndices(quad, 3, beyond, 0), nullptr);
    HGrGeoset tri = Keep(GrGeosetCreateWithIndices(quad, 3, idx, 0));
    ASSERT_TRUE(tri);
    // Equal geometry ids show that the two geosets share one vertex buffer instead of holding
    // copies.
    EXPECT_EQ(IGrGeosetGetGeometryId(IGrGeosetFromHandle(tri)), IGrGeosetGetGeometryId(IGrGeosetFromHandle(quad)));
}

// Three vertices of 24 bytes need 72, but the block has 8. This is a function of its own because
// the commas in the braced list would split the arguments of the assert macro.
void AdoptTooSmall() {
    const u16 idx[3] = {0, 1, 2};
    GrGeosetCreate(3, FVF_PN, MEMALLOC(8), 3, idx, GR_GEOSET_ADOPT_VERTICES);
}

TEST_F(GrGeosetTest, AdoptedBlocksBecomeTheGeosets) {
    auto* vertices = static_cast<PN*>(MEMALLOC(3 * sizeof(PN)));
    auto* indices = static_cast<u16*>(MEMALLOC(3 * sizeof(u16)));
    for (int i = 0; i < 3; ++i) {
        vertices[i] = {{float(i), 0, 0}, {0, 0, 1}};
        indices[i] = u16(i);
    }
    // The flags value 3 adopts both blocks. The pointer comparisons below prove that nothing was
    // copied, and the test must not free either block from here on.
    CIGrGeoset* g = IGrGeosetFromHandle(Keep(GrGeosetCreate(3, FVF_PN, vertices, 3, indices, 3)));
    ASSERT_TRUE(g);
    EXPECT_EQ(static_cast<void*>(g->m_vertex->bytes.Ptr()), static_cast<void*>(vertices));
    EXPECT_EQ(g->indices.Ptr(), indices);
    // A block smaller than the data it claims to hold is an internal error.
    EXPECT_ENGINE_ASSERT(AdoptTooSmall(), "m_alloc >= m_count");
}

TEST_F(GrGeosetTest, SetIndicesChecksAndRecountsGroups) {
    std::vector<PIN> v(15);
    // Five vertices to a group: 0 to 4 are group 0, 5 to 9 group 1 and 10 to 14 group 2.
    for (u32 i = 0; i < 15; ++i)
        v[i] = {{float(i), 0, 0}, i / 5, {0, 0, 1}};
    const u16 idx[3] = {0, 1, 2};
    HGrGeoset h = Keep(GrGeosetCreateGrouped(15, FVF_PIN, v.data(), 3, idx, 3, nullptr, 0, nullptr, 0));
    ASSERT_TRUE(h);
    // The fourth argument is the number of vertices in use. Nine vertices reach into group 1 but
    // not group 2, so two groups remain.
    EXPECT_TRUE(GrGeosetSetIndices(h, 3, idx, 9, 0));
    EXPECT_EQ(IGrGeosetGetGroupCount(IGrGeosetFromHandle(h)), 2u);
    EXPECT_TRUE(GrGeosetSetIndices(h, 3, idx, 10, 0));
    EXPECT_EQ(IGrGeosetGetGroupCount(IGrGeosetFromHandle(h)), 3u);

    s_errors.clear();
    // Ten vertices are in use, so index 10, at position 3, is the first bad one. The second log
    // line lists the values from that position to the end, here seven of them.
    const u16 bad[10] = {0, 1, 2, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_FALSE(GrGeosetSetIndices(h, 10, bad, 10, 0));
    ASSERT_EQ(s_errors.size(), 2u);
    EXPECT_EQ(s_errors[0], u"Bad indices set on geoset. count(10) usedVerts(10) firstBad(3)");
    EXPECT_EQ(s_errors[1], u"0x0000000a 0x0000000b 0x0000000c 0x0000000d 0x0000000e 0x0000000f 0x00000010 ");
    EXPECT_EQ(IGrGeosetGetIndexCount(IGrGeosetFromHandle(h)), 3u);  // unchanged
    EXPECT_FALSE(GrGeosetSetIndices(h, 3, idx, 16, 0));             // more vertices than the buffer holds
}

TEST_F(GrGeosetTest, TessellationLevels) {
    HGrGeoset quad = Quad();
    CIGrGeoset* source = IGrGeosetFromHandle(quad);
    // A factor of 2.4 gives no level, 2.5 gives one and 10 gives two.
    CIGrGeoset* same = IGrGeosetFromHandle(Keep(GrGeosetCreateTessellated(quad, 2.4f, 0)));
    EXPECT_EQ(same->m_vertex, source->m_vertex);  // a plain copy sharing the buffer
    EXPECT_EQ(IGrGeosetGetIndexCount(same), 6u);
    CIGrGeoset* one = IGrGeosetFromHandle(Keep(GrGeosetCreateTessellated(quad, 2.5f, 0)));
    EXPECT_NE(one->m_vertex, source->m_vertex);
    // A level adds one vertex per distinct edge and splits each triangle in four: 4 + 5 = 9
    // vertices and 8 triangles, or 24 indices.
    EXPECT_EQ(IGrGeosetGetVertexCount(one), 9u);
    EXPECT_EQ(IGrGeosetGetIndexCount(one), 24u);
    CIGrGeoset* two = IGrGeosetFromHandle(Keep(GrGeosetCreateTessellated(quad, 10.0f, 0)));
    // The second level starts from 9 vertices and 16 edges, which makes 25 vertices and 32
    // triangles.
    EXPECT_EQ(IGrGeosetGetVertexCount(two), 25u);
    EXPECT_EQ(IGrGeosetGetIndexCount(two), 96u);
    EXPECT_EQ(two->groupVertexCounts[0], 25u);
}

TEST_F(GrGeosetTest, TessellationStopsBeforeIndicesWouldWrap) {
    // A strip of 20,000 vertices: one level adds about 40,000 edge vertices
    // (fits), a second would pass 65,536 and is refused.
    constexpr u32 N = 20000;
    std::vector<PN> v(N);
    for (u32 i = 0; i < N; ++i)
        v[i] = {{float(i / 2), float(i % 2), 0}, {0, 0, 1}};
    // 16-bit indices can address 65,536 vertices, which is the limit this test works against.
    std::vector<u16> idx;
    // Odd triangles swap their last two corners so that all keep the same winding: 0, 1, 2 is
    // followed by 1, 3, 2.
    for (u32 i = 0; i + 2 < N; ++i)
        idx.insert(idx.end(), {u16(i), u16(i + 1 + (i % 2)), u16(i + 2 - (i % 2))});
    HGrGeoset strip = Keep(GrGeosetCreate(N, FVF_PN, v.data(), u32(idx.size()), idx.data(), 0));
    ASSERT_TRUE(strip);
    CIGrGeoset* one = IGrGeosetFromHandle(Keep(GrGeosetCreateTessellated(strip, 2.5f, 0)));
    const u32 levelOne = IGrGeosetGetVertexCount(one);
    // The strip has 39,997 distinct edges, so the first level ends at 59,997 vertices if each
    // shared edge is split once. Without that sharing, 19,998 triangles would add 59,994 vertices
    // and even this level would pass the limit.
    EXPECT_GT(levelOne, N);
    EXPECT_LE(levelOne, 65536u);
    s_errors.clear();
    // Asks for two levels. Hitting the limit is not a failure: the geoset is still created with
    // the last level that fits, and one error is logged.
    CIGrGeoset* two = IGrGeosetFromHandle(Keep(GrGeosetCreateTessellated(strip, 10.0f, 0)));
    ASSERT_TRUE(two);
    EXPECT_EQ(IGrGeosetGetVertexCount(two), levelOne);  // stopped after the first level
    EXPECT_EQ(IGrGeosetGetIndexCount(two), IGrGeosetGetIndexCount(one));
    ASSERT_EQ(s_errors.size(), 1u);
    EXPECT_EQ(s_errors[0], u"Tessellation stopped after 1 of 2 levels: too many vertices");
    u32 count;
    const u16* indices;
    u32 used;
    IGrGeosetGetIndices(two, &count, &indices, &used);
    // Stops at the first index that lies outside the vertices in use.
    for (u32 i = 0; i < count; ++i)
        ASSERT_LT(indices[i], used);
}

TEST_F(GrGeosetTest, SerialisesAHeaderThenTheVerticesAndIndices) {
    const PN v[3] = {{{0, 0, 0}, {0, 0, 1}}, {{1, 0, 0}, {0, 0, 1}}, {{0, 1, 0}, {0, 0, 1}}};
    const u16 idx[3] = {0, 1, 2};
    CIGrGeoset* g = IGrGeosetFromHandle(Keep(GrGeosetCreate(3, FVF_PN, v, 3, idx, 0)));
    TArray<byte> out;
    // A byte already in the array shows that serialising appends. It moves the header to 1, the
    // vertices to 13 and the indices to 85.
    out.Add(0xaa);
    IGrGeosetSerialize(g, &out);
    // 12 bytes of header, 3 x 24 of vertices and 3 x 2 of indices make 90.
    ASSERT_EQ(out.Count(), 1u + 90u);
    u32 header[3];
    // Copied out because the header starts at an odd offset, where reading it as u32 would be
    // misaligned.
    std::memcpy(header, out.Ptr() + 1, 12);
    EXPECT_EQ(header[0], FVF_PN);
    EXPECT_EQ(header[1], 3u);
    EXPECT_EQ(header[2], 3u);
    EXPECT_EQ(std::memcmp(out.Ptr() + 13, v, 72), 0);
    EXPECT_EQ(std::memcmp(out.Ptr() + 85, idx, 6), 0);
    out.Free();
}

TEST_F(GrGeosetTest, GroupBoundsAndTexCoords) {
    std::vector<PIN> v(4);
    v[0] = {{0, 0, 0}, 0, {}};
    v[1] = {{2, 0, 0}, 0, {}};
    v[2] = {{10, 0, 0}, 1, {}};
    v[3] = {{10, 4, 0}, 1, {}};
    // Vertex 3 is in no triangle, yet the y centre of 2 for group 1 depends on it: the bounds come
    // from a group's vertices and not from the indices.
    const u16 idx[3] = {0, 1, 2};
    CIGrGeoset* g = IGrGeosetFromHandle(Keep(GrGeosetCreateGrouped(4, FVF_PIN, v.data(), 3, idx, 2, nullptr, 0, nullptr, 0)));
    GrBound bounds[2];
    IGrGeosetComputeGroupBounds(g, bounds);
    EXPECT_EQ(bounds[0].centre.x, 1);
    EXPECT_EQ(bounds[1].centre.y, 2);

    // Fill a texture set the geoset lacks with the mean of x and y.
    struct PT {
        float3 p;
        float uv[2];
    } dest[2] = {{{0, 0, 0}, {9, 9}}, {{4, 2, 0}, {9, 9}}};
    const PN pn[2] = {{{0, 0, 0}, {}}, {{4, 2, 0}, {}}};
    // The geoset has no indices; the array has one element only because C++ does not allow an
    // empty one.
    const u16 none[1] = {0};
    CIGrGeoset* plain = IGrGeosetFromHandle(Keep(GrGeosetCreate(2, FVF_PN, pn, 0, none, 0)));
    IGrGeosetFillTexCoords(plain, dest, GR_FVF_POSITION | GR_FVF_TEXCOORD0, sizeof(PT), nullptr, 0);
    // The means run over the vertices, one for each axis: u = (0 + 4) / 2 = 2 and v = (0 + 2) / 2
    // = 1, the same in both vertices.
    EXPECT_EQ(dest[0].uv[0], 2);
    EXPECT_EQ(dest[1].uv[1], 1);
    IGrGeosetClearTexCoords(plain, dest, GR_FVF_POSITION | GR_FVF_TEXCOORD0, sizeof(PT), 0);
    EXPECT_EQ(dest[1].uv[0], 0);
}

TEST_F(GrGeosetTest, UpCallsThroughTheDriver) {
    // The driver must be installed before the device is created, and its callback table is read
    // after that.
    RecordingDdi::InstallOnly({GR_DDI_BUILTIN});
    HGrDevice device = GrDeviceCreate(0, 0, nullptr);
    ASSERT_TRUE(device);
    const DdiCallbackTable* table = RecordingDdi::For(GR_DDI_BUILTIN).Table();
    ASSERT_TRUE(table);
    HGrGeoset h = Quad();
    CIGrGeoset* g = IGrGeosetFromHandle(h);
    u32 count = 0, used = 0, fvf = 0;
    u16* indices = nullptr;
    table->DdiGeosetGetIndices(u32(g->m_id), &count, &indices, &used);
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(indices[5], 3);
    EXPECT_EQ(used, 4u);
    EXPECT_EQ(table->DdiGeosetGetGroupCount(u32(g->m_id)), 1u);
    const void* vertices = nullptr;
    table->DdiGeometryGetVertices(u32(g->m_vertex->m_id), &count, &vertices, &fvf);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(fvf, FVF_PN);
    EXPECT_EQ(static_cast<const PN*>(vertices)[3].p.y, 1);
    // No geometry has this id, so the lookup behind the call must assert rather than return a
    // count.
    EXPECT_ENGINE_ASSERT(table->DdiGeosetGetGroupCount(u32(g->m_vertex->m_id) + 1000), "ptr");

    // New indices: a device that loaded the geoset is told to drop its copy.
    CIGrDevice* dev = IGrDeviceFromHandle(device);
    // Marks the geoset as loaded on this device. Without the mark the index change would have
    // nobody to tell, and the release queue would stay empty.
    table->DdiIdMarkResident(u32(dev->m_id), DDI_ID_GEOSET, u32(g->m_id));
    const u16 idx[3] = {0, 1, 2};
    EXPECT_TRUE(GrGeosetSetIndices(h, 3, idx, 4, 0));
    EXPECT_EQ(dev->GetQueueBytes(GR_QUEUE_RELEASE), sizeof(DdiCmdReleaseId));
    EXPECT_FALSE(GrIdIsResident(u32(dev->m_id), DDI_ID_GEOSET, u32(g->m_id)));
    // The device goes before its driver is unregistered.
    HandleClose(device);
    GrDdiUnregisterAll();
}

}  // namespace
