// The partition grid: cell layout, relinking of moved objects, queries, and
// link rings.
#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "Services/Partition/Partition.h"
#include "Support/TestSupport.h"

using namespace ServicePartition;

namespace {

struct Light {
    int   id = 0;
    Entry entry;
};

class PartitionTest : public ::testing::Test {
protected:
    void SetUp() override {
        PartitionInit(&m_grid);
        m_grid.m_entryOffset = u32(offsetof(Light, entry));
        for (int i = 0; i < 8; ++i) {
            m_lights[i].id = i;
            PartitionEntryInit(&m_lights[i].entry);
        }
    }
    void TearDown() override { PartitionDestroy(&m_grid); }

    // The cells (column, row) the object has nodes in, sorted.
    std::vector<std::pair<int, int>> CellsOf(const Light& l) {
        std::vector<std::pair<int, int>> cells;
        for (Tag* t = l.entry.head; t; t = t->entryNext) {
            EXPECT_EQ(t->object, &l);
            cells.emplace_back(t->cx, t->cy);
        }
        std::sort(cells.begin(), cells.end());
        return cells;
    }
    // The lights a world rectangle finds, as the light zones collect them.
    std::set<int> Find(float x0, float y0, float x1, float y1) {
        m_grid.m_result.SetCount(0);
        Rect4u cells;
        PartitionCellRange(&m_grid, &cells, {x0, y0, x1, y1});
        PartitionQuery(&m_grid, cells);
        std::set<int> found;
        for (u32 i = 0; i < m_grid.m_result.Count(); ++i)
            for (Tag* t = m_grid.m_result[i]->head; t; t = t->cellNext)
                found.insert(static_cast<Light*>(t->object)->id);
        return found;
    }

    CPartition m_grid;
    Light m_lights[8];
};

TEST_F(PartitionTest, CellsCoverTheWholeWorld) {
    struct Case {
        WorldRect world;
        u32 chunk, dimsX, dimsY;
    } cases[] = {
        {{0, 0, 1000, 500}, 4, 3, 2},    // 2.6 and 1.3 cells, rounded up
        {{0, 0, 768, 384}, 4, 2, 1},     // whole numbers stay
        {{-10, -10, 30, 20}, 1, 1, 1},   // smaller than half a cell: one cell
        {{0, 0, 96 * 255, 96}, 1, 255, 1},
    };
    for (const Case& c : cases) {
        PartitionCreate(&m_grid, c.world, c.chunk);
        EXPECT_EQ(m_grid.m_dimsX, c.dimsX);
        EXPECT_EQ(m_grid.m_dimsY, c.dimsY);
        const Cell* last = &m_grid.m_cells[m_grid.m_cells.Count() - 1];
        EXPECT_GE(last->x1, c.world.x1);
        EXPECT_LE(last->y0, c.world.y0);
    }
    EXPECT_ENGINE_ASSERT(PartitionCreate(&m_grid, {0, 0, 96 * 256, 96}, 1), "m_dims.x < 256");
    EXPECT_ENGINE_ASSERT(PartitionCreate(&m_grid, {0, 0, 100, 100}, 3), "MathIsPow2\\(chunkSize\\)");
}

TEST_F(PartitionTest, LightsNearTheFarEdgeAreFound) {
    PartitionCreate(&m_grid, {0, 0, 1000, 500}, 4);  // cells of 384
    PartitionUpdateCircle(&m_grid, &m_lights[0], 990, 10, 5);   // bottom right corner
    PartitionUpdateCircle(&m_grid, &m_lights[1], 10, 490, 5);   // top left
    EXPECT_EQ(CellsOf(m_lights[0]), (std::vector<std::pair<int, int>>{{2, 1}}));
    EXPECT_EQ(CellsOf(m_lights[1]), (std::vector<std::pair<int, int>>{{0, 0}}));
    EXPECT_EQ(Find(980, 0, 1000, 20), std::set<int>{0});
    EXPECT_EQ(Find(0, 480, 20, 500), std::set<int>{1});
    EXPECT_EQ(Find(0, 0, 1000, 500), (std::set<int>{0, 1}));
}

TEST_F(PartitionTest, CellBordersAndRows) {
    PartitionCreate(&m_grid, {0, 0, 960, 960}, 1);  // 10 x 10 cells of 96
    Rect4u r;
    PartitionCellRange(&m_grid, &r, {96, 0, 192, 96});  // edges on borders
    EXPECT_EQ(r.x0, 1u);
    EXPECT_EQ(r.x1, 2u);
    EXPECT_EQ(r.y0, 9u);  // rows count from the top
    EXPECT_EQ(r.y1, 10u);
    PartitionCellRange(&m_grid, &r, {0, 900, 10, 960});
    EXPECT_EQ(r.y0, 0u);
    EXPECT_EQ(r.y1, 1u);
    PartitionCellRange(&m_grid, &r, {2000, 0, 3000, 10});
    EXPECT_EQ(r.x0 | r.y0 | r.x1 | r.y1, 0u);
}

TEST_F(PartitionTest, MovesRelinkOnlyChangedCells) {
    PartitionCreate(&m_grid, {0, 0, 960, 960}, 1);
    Light& l = m_lights[0];
    PartitionUpdateRect(&m_grid, &l, 100, 100, 280, 280);  // columns 1-2, rows 7-8
    ASSERT_EQ(CellsOf(l).size(), 4u);
    std::vector<Tag*> before;
    for (Tag* t = l.entry.head; t; t = t->entryNext)
        before.push_back(t);

    PartitionUpdateRect(&m_grid, &l, 110, 110, 270, 270);  // same cells: no change
    std::vector<Tag*> same;
    for (Tag* t = l.entry.head; t; t = t->entryNext)
        same.push_back(t);
    EXPECT_EQ(same, before);

    PartitionUpdateRect(&m_grid, &l, 200, 100, 370, 280);  // one cell to the right
    EXPECT_EQ(CellsOf(l), (std::vector<std::pair<int, int>>{{2, 7}, {2, 8}, {3, 7}, {3, 8}}));
    // Column 2 kept its nodes: they are still the first two of the entry list.
    EXPECT_EQ(l.entry.head, before[1]);
    EXPECT_EQ(l.entry.head->entryNext, before[3]);
    EXPECT_EQ(before[1]->cx, 2);
    EXPECT_EQ(before[3]->cx, 2);
    EXPECT_EQ(l.entry.x0, 2);
    EXPECT_EQ(l.entry.x1, 4);

    PartitionUpdateRect(&m_grid, &l, 0, 0, 960, 960);  // grows past every side
    EXPECT_EQ(CellsOf(l).size(), 100u);
    PartitionUpdateRect(&m_grid, &l, 300, 300, 400, 400);  // shrinks on both sides
    EXPECT_EQ(CellsOf(l), (std::vector<std::pair<int, int>>{{3, 5}, {3, 6}, {4, 5}, {4, 6}}));

    l.entry.queryStamp = 7;
    PartitionUpdateCircle(&m_grid, &l, 5000, 5000, 10);  // outside the world
    EXPECT_TRUE(CellsOf(l).empty());
    EXPECT_EQ(l.entry.x1, 0);
    EXPECT_EQ(l.entry.queryStamp, 0u);
}

TEST_F(PartitionTest, QueriesClipAndSkipEmptyCells) {
    PartitionCreate(&m_grid, {0, 0, 960, 960}, 1);
    PartitionUpdateCircle(&m_grid, &m_lights[0], 50, 50, 10);
    PartitionUpdateCircle(&m_grid, &m_lights[1], 900, 900, 10);
    m_grid.m_result.SetCount(0);
    PartitionQuery(&m_grid, {3, 3, 6, 6});
    EXPECT_EQ(m_grid.m_result.Count(), 0u);
    PartitionQuery(&m_grid, {8, 0, 300, 2});  // partly outside the grid
    ASSERT_EQ(m_grid.m_result.Count(), 1u);
    EXPECT_EQ(m_grid.m_result[0]->head->object, &m_lights[1]);
    m_grid.m_result.SetCount(0);
    PartitionQueryUnion(&m_grid, {0, 9, 1, 10}, {0, 0, 10, 10});
    EXPECT_EQ(m_grid.m_result.Count(), 2u);
}

TEST_F(PartitionTest, ConvexPolygonQuery) {
    PartitionCreate(&m_grid, {0, 0, 960, 960}, 1);  // 10 x 10 cells of 96
    // A light in every cell of the bottom row and the left column.
    for (int i = 0; i < 8; ++i)
        PartitionUpdateCircle(&m_grid, &m_lights[i], 48.0f + 96 * i, 48, 10);
    // A triangle over the bottom-left corner reaching x 300 along the bottom
    // edge: cells 0-3 of the bottom row.
    const float2 triangle[3] = {{0, 0}, {300, 0}, {0, 60}};
    m_grid.m_result.SetCount(0);
    PartitionQueryPolygon(&m_grid, triangle, 3);
    std::set<int> found;
    for (u32 i = 0; i < m_grid.m_result.Count(); ++i)
        found.insert(static_cast<Light*>(m_grid.m_result[i]->head->object)->id);
    EXPECT_EQ(found, (std::set<int>{0, 1, 2, 3}));
}

TEST_F(PartitionTest, RecreateEmptiesEveryEntry) {
    PartitionCreate(&m_grid, {0, 0, 960, 960}, 1);
    for (int i = 0; i < 4; ++i)
        PartitionUpdateCircle(&m_grid, &m_lights[i], 100.0f + 200 * i, 480, 150);
    PartitionCreate(&m_grid, {0, 0, 1920, 1920}, 2);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(m_lights[i].entry.head, nullptr);
        EXPECT_EQ(m_lights[i].entry.x1, 0);
    }
    EXPECT_TRUE(Find(0, 0, 1920, 1920).empty());
    PartitionRemove(&m_grid, &m_lights[0]);  // in no cell: nothing to do
}

TEST(PartitionUnused, UseBeforeCreateIsAnEngineCheck) {
    CPartition grid;
    PartitionInit(&grid);
    Light l;
    grid.m_entryOffset = u32(offsetof(Light, entry));
    PartitionEntryInit(&l.entry);
    EXPECT_ENGINE_ASSERT(PartitionUpdateRect(&grid, &l, 0, 0, 1, 1), "m_created");
    PartitionDestroy(&grid);
}

TEST(LinkRing, SetTargetAndUnlinkAll) {
    LinkRing a, b, c;
    LinkRingInit(&a);
    LinkRingInit(&b);
    LinkRingInit(&c);
    LinkRingInsertAfter(&a, &b);
    LinkRingInsertAfter(&b, &c);
    int target = 0;
    LinkRingSetTarget(&b, &target);
    EXPECT_EQ(a.target, &target);
    EXPECT_EQ(c.target, &target);
    EXPECT_EQ(c.next, &a);
    LinkRingUnlinkAll(&c);
    for (LinkRing* n : {&a, &b, &c}) {
        EXPECT_EQ(n->next, n);
        EXPECT_EQ(n->prev, n);
        EXPECT_EQ(n->target, nullptr);
    }
}

}  // namespace
