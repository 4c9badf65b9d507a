// The partition grid and link rings.
#include "Services/Partition/Partition.h"

#include "Core/Basics/BitMath.h"
#include "Core/Basics/Error.h"

#include <utility>

namespace ServicePartition {

namespace {

// Registers client objects in the grid cells their rectangles overlap, and answers queries with
// the cells that hold at least one object. One Tag stands for each object and cell pair and sits
// in two doubly linked lists at once, the object's Entry list and the Cell's list. PartitionInit
// comes first, then PartitionCreate, and m_entryOffset must be set before an object is registered.
// Updates clip to the world, convert to cells and link or free tags, while queries append to
// m_result without emptying it. The link rings at the end share nothing with the grid.
constexpr const char* TAG_NAME = "ServicePartition::Tag";

bool RectEmpty(u32 x0, u32 y0, u32 x1, u32 y1) { return x1 <= x0 || y1 <= y0; }

bool Inside(const Tag* t, u32 x0, u32 y0, u32 x1, u32 y1) {
    return t->cx >= x0 && t->cx < x1 && t->cy >= y0 && t->cy < y1;
}

// Appends one tag at the tail of both lists. No duplicate is looked for, so the caller must know
// that the object is not yet in this cell.
void LinkNode(CPartition* grid, void* object, Entry* entry, u32 cx, u32 cy) {
    Tag* t = static_cast<Tag*>(grid->m_pool.Alloc(sizeof(Tag), TAG_NAME));
    t->object = object;
    t->cx = u8(cx);
    t->cy = u8(cy);
    t->entryNext = nullptr;
    t->entryPrev = entry->tail;
    if (entry->tail)
        entry->tail->entryNext = t;
    else
        entry->head = t;
    entry->tail = t;
    Cell* cell = PartitionCell(grid, cx, cy);
    t->cellNext = nullptr;
    t->cellPrev = cell->tail;
    if (cell->tail)
        cell->tail->cellNext = t;
    else
        cell->head = t;
    cell->tail = t;
}

// Where the tag has no neighbour on one side, the list's head or tail moves instead. The tag goes
// back to the pool, so nothing may read it afterwards.
void UnlinkNode(CPartition* grid, Entry* entry, Tag* t) {
    (t->entryPrev ? t->entryPrev->entryNext : entry->head) = t->entryNext;
    (t->entryNext ? t->entryNext->entryPrev : entry->tail) = t->entryPrev;
    Cell* cell = PartitionCell(grid, t->cx, t->cy);
    (t->cellPrev ? t->cellPrev->cellNext : cell->head) = t->cellNext;
    (t->cellNext ? t->cellNext->cellPrev : cell->tail) = t->cellPrev;
    grid->m_pool.Free(t, sizeof(Tag));
}

// The tags stay linked here, so callers must unlink them too. A zero rectangle equals no occupied
// one, so the next update links its cells afresh.
void ClearEntryRect(Entry* entry) {
    entry->x0 = entry->y0 = entry->x1 = entry->y1 = 0;
    entry->queryStamp = 0;
}

// The cell rectangle of a world rectangle already clipped to the world.
void CellsOf(const CPartition* grid, Rect4u* out, float x0, float y0, float x1, float y1) {
    const WorldRect& w = grid->m_world;
    const float inv = grid->m_invCellSize;
    out->x0 = BitMathFloorToUint((x0 - w.x0) * inv);
    out->x1 = BitMathCeilToUint((x1 - w.x0) * inv);
    // Rows count down from the world's top, so the larger y gives the first row. With the top at
    // 960 and cells of 96, y from 100 to 200 gives floor(7.92) = 7 and ceil(8.96) = 9, which is
    // rows 7 and 8.
    out->y0 = BitMathFloorToUint((w.y1 - y1) * inv);
    out->y1 = BitMathCeilToUint((w.y1 - y0) * inv);
}

}  // namespace

void PartitionEntryInit(Entry* entry) { *entry = Entry{}; }

void PartitionInit(CPartition* grid) {
    grid->m_created = 0;
    grid->m_dimsX = grid->m_dimsY = 0;
    grid->m_invCellSize = grid->m_cellSize = 0;
    grid->m_gridRect = {0, 0, 0, 0};
    grid->m_world = {0, 0, 0, 0};
    grid->m_cells.Free();
    grid->m_pool.Init();
    grid->m_entryOffset = 0;
    grid->m_result.Free();
    // Cleared entries hold 0, so they differ from this first stamp.
    grid->m_queryStamp = 1;
}

void PartitionDestroy(CPartition* grid) {
    // Unlinking needs the cells and writes to the entries inside the objects, so this runs before
    // the arrays go, and registered objects must still exist.
    PartitionClear(grid);
    grid->m_cells.Free();
    grid->m_result.Free();
    grid->m_pool.Destroy(sizeof(Tag));
    grid->m_created = 0;
}

void PartitionCreate(CPartition* grid, const WorldRect& world, u32 chunkSize) {
    ASSERTMSG(MathIsPow2(chunkSize) && chunkSize, "MathIsPow2(chunkSize)");
    // Old tags must go before m_dimsX changes, because UnlinkNode finds a tag's cell through it.
    if (grid->m_created)
        PartitionClear(grid);
    else
        grid->m_created = 1;
    grid->m_world = world;
    grid->m_cellSize = float(chunkSize) * 96.0f;
    grid->m_invCellSize = 1.0f / grid->m_cellSize;
    // The cells cover the whole world rectangle (the count is rounded up), and
    // a world smaller than a cell still gets one.
    const float w = (world.x1 - world.x0) * grid->m_invCellSize;
    const float h = (world.y1 - world.y0) * grid->m_invCellSize;
    ASSERTMSG(w < 256.0f, "m_dims.x < 256");
    ASSERTMSG(h < 256.0f, "m_dims.y < 256");
    grid->m_dimsX = w > 0 ? BitMathCeilToUint(w) : 1;
    grid->m_dimsY = h > 0 ? BitMathCeilToUint(h) : 1;
    if (!grid->m_dimsX)
        grid->m_dimsX = 1;
    if (!grid->m_dimsY)
        grid->m_dimsY = 1;
    // A width of 255.5 cells passes the float check but rounds up to 256, which the u8 ends in
    // Entry cannot hold.
    ASSERTMSG(grid->m_dimsX < 256, "m_dims.x < 256");
    ASSERTMSG(grid->m_dimsY < 256, "m_dims.y < 256");
    grid->m_gridRect = {0, 0, grid->m_dimsX, grid->m_dimsY};
    grid->m_cells.SetCount(grid->m_dimsX * grid->m_dimsY);
    const float s = grid->m_cellSize;
    for (u32 cy = 0; cy < grid->m_dimsY; ++cy)
        for (u32 cx = 0; cx < grid->m_dimsX; ++cx) {
            Cell* c = PartitionCell(grid, cx, cy);
            c->head = c->tail = nullptr;
            c->x0 = world.x0 + float(cx) * s;
            c->x1 = world.x0 + float(cx + 1) * s;
            c->y0 = world.y1 - float(cy + 1) * s;
            c->y1 = world.y1 - float(cy) * s;
        }
}

// Walks the cells because the grid keeps no list of objects. An object in several cells has its
// entry reset once per tag, and its list is empty when the last of those cells is done. Cells and
// dimensions stay, so the grid can be filled again.
void PartitionClear(CPartition* grid) {
    if (!grid->m_created)
        return;
    for (u32 i = 0; i < grid->m_cells.Count(); ++i) {
        Cell* c = &grid->m_cells[i];
        while (Tag* t = c->head) {
            Entry* entry = PartitionEntryOf(grid, t->object);
            ClearEntryRect(entry);
            UnlinkNode(grid, entry, t);
        }
    }
}

void PartitionRemove(CPartition* grid, void* object) {
    ASSERTMSG(grid->m_created, "m_created");
    Entry* entry = PartitionEntryOf(grid, object);
    ClearEntryRect(entry);
    while (entry->head)
        UnlinkNode(grid, entry, entry->head);
}

void PartitionUpdateRect(CPartition* grid, void* object, float x0, float y0, float x1, float y1) {
    ASSERTMSG(grid->m_created, "m_created");
    const WorldRect& w = grid->m_world;
    x0 = MathFloatMax(x0, w.x0);
    y0 = MathFloatMax(y0, w.y0);
    x1 = MathFloatMin(x1, w.x1);
    y1 = MathFloatMin(y1, w.y1);
    // The negated comparisons also hold for a NaN bound, so such a rectangle removes the object
    // instead of being converted to cells.
    if (!(x1 > x0) || !(y1 > y0)) {
        PartitionRemove(grid, object);
        return;
    }
    Rect4u cells;
    CellsOf(grid, &cells, x0, y0, x1, y1);
    // Float rounding can push an end past the last cell, and this cut keeps the indexes inside
    // m_cells.
    RectIntersect(&cells, cells, grid->m_gridRect);
    Entry* entry = PartitionEntryOf(grid, object);
    if (RectEmpty(cells.x0, cells.y0, cells.x1, cells.y1)) {
        PartitionRemove(grid, object);
        return;
    }
    if (cells.x0 == entry->x0 && cells.y0 == entry->y0 && cells.x1 == entry->x1 && cells.y1 == entry->y1)
        return;

    // Nodes outside the new rectangle go; cells of the new rectangle outside
    // the old one get new nodes. Cells in both keep theirs.
    const u32 ox0 = entry->x0, oy0 = entry->y0, ox1 = entry->x1, oy1 = entry->y1;
    // The successor is read first because UnlinkNode frees the tag. When an object moves from
    // columns 2 and 3 to columns 3 and 4, this loop frees column 2, column 3 keeps its tags and
    // the next loop links column 4.
    for (Tag* t = entry->head; t;) {
        Tag* next = t->entryNext;
        if (!Inside(t, cells.x0, cells.y0, cells.x1, cells.y1))
            UnlinkNode(grid, entry, t);
        t = next;
    }
    for (u32 cy = cells.y0; cy < cells.y1; ++cy)
        for (u32 cx = cells.x0; cx < cells.x1; ++cx)
            if (!(cx >= ox0 && cx < ox1 && cy >= oy0 && cy < oy1))
                LinkNode(grid, object, entry, cx, cy);
    // Exclusive ends are at most 255, so the casts lose nothing.
    entry->x0 = u8(cells.x0);
    entry->y0 = u8(cells.y0);
    entry->x1 = u8(cells.x1);
    entry->y1 = u8(cells.y1);
}

// Registers the bounding square, so corner cells that the circle misses can hold the object too. A
// radius of 0 gives an empty rectangle and removes it.
void PartitionUpdateCircle(CPartition* grid, void* object, float x, float y, float radius) {
    PartitionUpdateRect(grid, object, x - radius, y - radius, x + radius, y + radius);
}

void PartitionCellRange(const CPartition* grid, Rect4u* out, const WorldRect& rect) {
    const WorldRect& w = grid->m_world;
    const float x0 = MathFloatMax(rect.x0, w.x0), y0 = MathFloatMax(rect.y0, w.y0);
    const float x1 = MathFloatMin(rect.x1, w.x1), y1 = MathFloatMin(rect.y1, w.y1);
    if (!(x1 > x0) || !(y1 > y0)) {
        *out = {0, 0, 0, 0};
        return;
    }
    // The result is not cut to the grid here; the query functions do that.
    CellsOf(grid, out, x0, y0, x1, y1);
}

// Results add up over calls, so two overlapping queries list their shared cells twice. An object
// that spans several cells is met once in each of them.
void PartitionQuery(CPartition* grid, const Rect4u& cells) {
    ASSERTMSG(grid->m_created, "m_created");
    Rect4u r;
    RectIntersect(&r, cells, grid->m_gridRect);
    if (RectEmpty(r.x0, r.y0, r.x1, r.y1))
        return;
    for (u32 cy = r.y0; cy < r.y1; ++cy)
        for (u32 cx = r.x0; cx < r.x1; ++cx) {
            Cell* c = PartitionCell(grid, cx, cy);
            if (c->head)
                grid->m_result.Add(c);
        }
}

void PartitionQueryUnion(CPartition* grid, const Rect4u& a, const Rect4u& b) {
    ASSERTMSG(grid->m_created, "m_created");
    Rect4u ra, rb;
    RectIntersect(&ra, a, grid->m_gridRect);
    RectIntersect(&rb, b, grid->m_gridRect);
    const bool ea = RectEmpty(ra.x0, ra.y0, ra.x1, ra.y1), eb = RectEmpty(rb.x0, rb.y0, rb.x1, rb.y1);
    // Tests every cell of the grid once against both rectangles, so an overlap adds no duplicates
    // and the cost follows the grid size.
    for (u32 cy = 0; cy < grid->m_dimsY; ++cy)
        for (u32 cx = 0; cx < grid->m_dimsX; ++cx) {
            const bool inA = !ea && cx >= ra.x0 && cx < ra.x1 && cy >= ra.y0 && cy < ra.y1;
            const bool inB = !eb && cx >= rb.x0 && cx < rb.x1 && cy >= rb.y0 && cy < rb.y1;
            Cell* c = PartitionCell(grid, cx, cy);
            if ((inA || inB) && c->head)
                grid->m_result.Add(c);
        }
}

void PartitionQueryPolygon(CPartition* grid, const float2* points, u32 count) {
    ASSERTMSG(grid->m_created, "m_created");
    if (!count)
        return;
    const WorldRect& w = grid->m_world;
    const float s = grid->m_cellSize;
    for (u32 cy = 0; cy < grid->m_dimsY; ++cy) {
        const float bandLo = w.y1 - float(cy + 1) * s, bandHi = w.y1 - float(cy) * s;
        float xMin = 1e30f, xMax = -1e30f;
        // The part of every edge inside the row's band widens the row's x range.
        for (u32 i = 0; i < count; ++i) {
            float2 a = points[i], b = points[(i + 1) % count];
            if (a.y > b.y)
                std::swap(a, b);
            if (b.y < bandLo || a.y > bandHi)
                continue;
            auto xAt = [&](float y) { return b.y == a.y ? a.x : a.x + (b.x - a.x) * (y - a.y) / (b.y - a.y); };
            // Clips the edge to the band. For an edge from (0, 0) to (100, 200) and a band from 50
            // to 150, the x range widens to cover 25 to 75.
            const float ya = MathFloatMax(a.y, bandLo), yb = MathFloatMin(b.y, bandHi);
            const float xa = xAt(ya), xb = xAt(yb);
            xMin = MathFloatMin(xMin, MathFloatMin(xa, xb));
            xMax = MathFloatMax(xMax, MathFloatMax(xa, xb));
            // For a level edge xAt returns a.x at both ends, so the far end has to be added here.
            if (b.y == a.y) {
                xMin = MathFloatMin(xMin, MathFloatMin(a.x, b.x));
                xMax = MathFloatMax(xMax, MathFloatMax(a.x, b.x));
            }
        }
        // A row that no edge reaches still has xMin above xMax and is skipped.
        if (xMax < w.x0 || xMin > w.x1 || xMin > xMax)
            continue;
        const float lo = (MathFloatMax(xMin, w.x0) - w.x0) * grid->m_invCellSize;
        const float hi = (MathFloatMin(xMax, w.x1) - w.x0) * grid->m_invCellSize;
        const u32 cx0 = BitMathFloorToUint(lo);
        u32 cx1 = BitMathFloorToUint(hi) + 1;  // the cell the right end lies in, included
        if (cx1 > grid->m_dimsX)
            cx1 = grid->m_dimsX;
        for (u32 cx = cx0; cx < cx1; ++cx) {
            Cell* c = PartitionCell(grid, cx, cy);
            if (c->head)
                grid->m_result.Add(c);
        }
    }
}

}  // namespace ServicePartition

void LinkRingInit(LinkRing* node) {
    node->prev = node->next = node;
    node->target = nullptr;
}

void LinkRingInsertAfter(LinkRing* other, LinkRing* node) {
    node->prev = other;
    node->next = other->next;
    // The old successor is reached through other->next, so it is rewired before that pointer
    // changes. In a ring of one, other is its own successor and ends with both links on node.
    other->next->prev = node;
    other->next = node;
}

void LinkRingSetTarget(LinkRing* node, void* target) {
    LinkRing* n = node;
    do {
        n->target = target;
        n = n->next;
    } while (n != node);
}

void LinkRingUnlinkAll(LinkRing* node) {
    LinkRing* n = node;
    do {
        // Read before LinkRingInit points n at itself, or the walk would end after the first node.
        LinkRing* next = n->next;
        LinkRingInit(n);
        n = next;
    } while (n != node);
}
