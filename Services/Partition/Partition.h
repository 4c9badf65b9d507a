// The partition grid: a uniform 2D grid over a rectangle of the world's x-y
// plane. Client objects are registered by a rectangle (or a circle) and linked
// into every cell it overlaps; a query returns the non-empty cells a rectangle
// overlaps. Moving an object relinks only the cells that change. The light
// zones of the graphics core are its client.
//
// Link rings, a small utility of the back end and the tool views, sit here too.
//
// One thread at a time uses a grid and its objects.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Services/Math/Math.h"
#include "Services/TempHeap/TempHeap.h"

namespace ServicePartition {

struct Tag;

// Embedded in every client object at the grid's entry offset. The client
// zero-initialises it (PartitionEntryInit).
struct Entry {
    Tag* head;
    Tag* tail;
    u8   x0, y0, x1, y1;  // cell rectangle, half open; all zero when in no cell
    u32  queryStamp;      // the client's; set to 0 when the object leaves every cell
};

// One node per (object, cell) membership.
struct Tag {
    void* object;
    u8    cx, cy;
    Tag*  entryPrev;
    Tag*  entryNext;
    Tag*  cellPrev;
    Tag*  cellNext;
};

struct Cell {
    Tag*  head;
    Tag*  tail;
    float x0, y0, x1, y1;
};

struct WorldRect {
    float x0, y0, x1, y1;
};

class CPartition {
public:
    u32             m_created;
    u32             m_dimsX, m_dimsY;  // cells across and down, each 1 to 255
    float           m_invCellSize;
    float           m_cellSize;
    Rect4u          m_gridRect;
    WorldRect       m_world;
    TArray<Cell>    m_cells;           // row-major; row 0 at the world's top (y1)
    CBlockPool      m_pool;
    u32             m_entryOffset;     // byte position of the Entry in client objects
    TArray<Cell*, 64> m_result;        // filled by queries, emptied by the client
    u32             m_queryStamp;      // the client's counter
};

void PartitionEntryInit(Entry* entry);
void PartitionInit(CPartition* grid);
// Frees the cells, the nodes and the result array (after PartitionClear).
void PartitionDestroy(CPartition* grid);
void PartitionCreate(CPartition* grid, const WorldRect& world, u32 chunkSize);
void PartitionClear(CPartition* grid);
void PartitionUpdateRect(CPartition* grid, void* object, float x0, float y0, float x1, float y1);
void PartitionUpdateCircle(CPartition* grid, void* object, float x, float y, float radius);
void PartitionRemove(CPartition* grid, void* object);
void PartitionCellRange(const CPartition* grid, Rect4u* out, const WorldRect& rect);
void PartitionQuery(CPartition* grid, const Rect4u& cells);
// The cells of the union of two cell rectangles, each once.
void PartitionQueryUnion(CPartition* grid, const Rect4u& a, const Rect4u& b);
// The cells a convex polygon of the x-y plane (such as a view frustum's
// footprint) covers or touches, row by row.
void PartitionQueryPolygon(CPartition* grid, const float2* points, u32 count);

inline Entry* PartitionEntryOf(const CPartition* grid, void* object) {
    return reinterpret_cast<Entry*>(static_cast<byte*>(object) + grid->m_entryOffset);
}
inline Cell* PartitionCell(CPartition* grid, u32 cx, u32 cy) { return &grid->m_cells[cy * grid->m_dimsX + cx]; }

}  // namespace ServicePartition

// A link ring node: a node alone points to itself both ways.
struct LinkRing {
    LinkRing* prev;
    LinkRing* next;
    void*     target;
};

void LinkRingInit(LinkRing* node);
// Joins node (alone) into the ring of other, after other.
void LinkRingInsertAfter(LinkRing* other, LinkRing* node);
// Sets the target of every node of the ring.
void LinkRingSetTarget(LinkRing* node, void* target);
// Makes every node of the ring a ring of its own with a null target.
void LinkRingUnlinkAll(LinkRing* node);
