// Performance graphs as the driver sees them through the up-calls: what a
// graph reports, ids that name no graph, toggles written back.
#include <gtest/gtest.h>

#include <string>

#include "Engine/Gr/GrPerfGraph.h"

namespace {

// Creates graphs, one through a handle and one directly as an object, then queries them by id
// through the driver up-calls. Info starts with marker values (counts 77, range -1, mask 0), so a
// test can tell an output the call wrote from one it skipped. A mask set by id is read back from
// both sides.
struct Info {
    const wchar* title = nullptr;
    u32 series = 77, toggles = 77, mask = 0;
    const wchar* const* names = nullptr;
    const wchar* const* toggleNames = nullptr;
    const u32* colors = nullptr;
    float range[2] = {-1, -1};
};

Info Get(u32 id) {
    Info i;
    DdiPerfGraphGetInfo(id, &i.title, &i.series, &i.names, &i.colors, i.range, &i.toggles, &i.toggleNames, &i.mask);
    return i;
}

TEST(GrPerfGraph, ReportsItsDescriptionAndAllTogglesOn) {
    const wchar* names[] = {u"Time", u"Smooth time"};
    const u32 colors[] = {0xFF4040FF, 0xFFFFFF00};
    const float range[2] = {0, 100};
    const wchar* toggles[] = {u"0. None", u"1. Characters", u"2. Ground cover"};
    HGrPerfGraph g = GrPerfGraphCreate(u"Frame Time (ms)", 2, names, colors, range, 3, toggles);
    // The up-calls know a graph only by id, so it is taken from the object while the handle is
    // open and kept for use after the close.
    const u32 id = u32(HandleGetAs<CIGrPerfGraph>(g, HANDLE_KEY_PERF_GRAPH)->m_id);
    EXPECT_GE(id, 1u);
    Info i = Get(id);
    EXPECT_EQ(std::u16string(i.title), u"Frame Time (ms)");
    ASSERT_EQ(i.series, 2u);
    EXPECT_EQ(std::u16string(i.names[1]), u"Smooth time");
    EXPECT_NE(i.names[1], names[1]) << "the names are copies";
    EXPECT_EQ(i.colors[0], 0xFF4040FFu);
    EXPECT_EQ(i.range[1], 100.0f);
    ASSERT_EQ(i.toggles, 3u);
    EXPECT_EQ(std::u16string(i.toggleNames[2]), u"2. Ground cover");
    EXPECT_EQ(i.mask, 0xFFFFFFFFu) << "every bit, whatever the toggle count";
    EXPECT_EQ(GrPerfGraphGetToggle(g), 0xFFFFFFFFu);
    // A write that only added bits would leave 0xFFFFFFFF; reading exactly 0x5 shows the mask was
    // replaced.
    DdiPerfGraphSetToggle(id, 0x5);
    EXPECT_EQ(GrPerfGraphGetToggle(g), 0x5u);
    EXPECT_EQ(Get(id).mask, 0x5u);
    // Must come before the loop, which expects this id to be free.
    HandleClose(g);
    // The freed id, id 0 and an id past the table name no graph.
    for (u32 none : {id, 0u, 100000u}) {
        const Info n = Get(none);
        // Info began with 77, so 0 here was written by the call.
        EXPECT_EQ(n.series, 0u) << none;
        EXPECT_EQ(n.toggles, 0u) << none;
        EXPECT_EQ(n.title, nullptr) << "other outputs are left alone";
    }
}

TEST(GrPerfGraph, WithoutTogglesReportsNone) {
    const wchar* names[] = {u"Hardware", u"Software"};
    const u32 colors[] = {0xFF00FF00, 0xFFFF0000};
    const float range[2] = {0, 200000};
    // No handle is made here, so the test gives up its reference with Release.
    CIGrPerfGraph* g = IGrPerfGraphCreate(u"Vertices", 2, names, colors, range, 0, nullptr);
    const Info i = Get(u32(g->m_id));
    EXPECT_EQ(i.series, 2u);
    EXPECT_EQ(i.toggles, 0u);
    EXPECT_EQ(i.mask, 0xFFFFFFFFu);
    EXPECT_EQ(IGrPerfGraphGetToggle(g), 0xFFFFFFFFu);
    g->Release();
}

}  // namespace
