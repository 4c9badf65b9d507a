// Image and cube blocks: allocation, level-count changes and layout checks.
#include "Engine/Gr/Img/ImgMem.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Common/MemPool.h"
#include "Engine/Gr/Img/ImgCalc.h"
#include "Services/Math/Math.h"

namespace {

// A chain has at most 33 levels (dimensions are 32-bit).
constexpr u32 MAX_CHAIN_LEVELS = 34;

// Byte positions inside one block, counted from its level table; ComputeLayout fills it, FillTable
// turns it into pointers and TableMatches compares a table against it.
struct Layout {
    std::size_t tableBytes;
    std::size_t paletteBytes;
    std::size_t total;                      // table + palette + padded levels
    // Only the entries below the level count passed to ComputeLayout are set.
    std::size_t offset[MAX_CHAIN_LEVELS];   // of each level, from the table
};

// Up to 7 levels give 12 slots, 8 levels give 13. At least five slots stay null, which satisfies
// the slots > levels rule of ComputeLayout.
std::size_t DefaultSlots(u32 levels) {
    return levels + IMG_MEM_SPARE_SLOTS > IMG_MEM_MIN_SLOTS ? levels + IMG_MEM_SPARE_SLOTS : IMG_MEM_MIN_SLOTS;
}

// The shared layout step. False when the block would not fit an allocation.
bool ComputeLayout(Layout* layout, u32 bitCount, Coord2u blockSize, Coord2u dims, u32 levels, std::size_t slots,
                   bool palette, std::size_t align) {
    // One slot must stay null after the last level, because ImgMemSetLevelCountBlocks finds the
    // level count by walking to the first null.
    ASSERTMSG(slots > levels, "levelSlots > levels");
    ASSERT(levels <= MAX_CHAIN_LEVELS);
    // Tested by division before the multiplication below, so the table size cannot overflow.
    if (slots > MAX_ALLOC / IMG_MEM_SLOT_BYTES)
        return false;
    layout->tableBytes = slots * IMG_MEM_SLOT_BYTES;
    layout->paletteBytes = palette ? IMG_MEM_PALETTE_BYTES : 0;
    std::size_t offset = layout->tableBytes + layout->paletteBytes;
    // Runs from the smallest level to level 0. With 12 slots of 8 bytes, no palette, alignment 4
    // and level sizes 64, 16 and 4, level 2 lies at 96, level 1 at 100, level 0 at 116, and the
    // total is 180.
    for (u32 i = levels; i-- > 0;) {
        const u64 size = ImgCalcLevelSize(bitCount, blockSize, dims, i);
        layout->offset[i] = offset;
        // The 64-bit size is compared with MAX_ALLOC before it is narrowed to size_t. Adding align
        // - 1 here and masking below rounds up, which needs a power-of-two align: with 4, an
        // offset of 97 becomes 100.
        if (size >= MAX_ALLOC || !MemAddSize(offset, std::size_t(size), &offset) ||
            !MemAddSize(offset, align - 1, &offset))
            return false;
        offset &= ~(align - 1);
        if (offset >= MAX_ALLOC)
            return false;
    }
    layout->total = offset;
    return true;
}

// Writes the whole table, unused slots included, since a fresh or reused block holds arbitrary
// bytes and the nulls mark where the levels end.
void FillTable(byte** table, const Layout& layout, u32 levels, std::size_t slots) {
    for (u32 i = 0; i < levels; ++i)
        table[i] = reinterpret_cast<byte*>(table) + layout.offset[i];
    for (std::size_t i = levels; i < slots; ++i)
        table[i] = nullptr;
}

// Normalises a level count against the chain of dims: 0 means the full chain.
// 0 is returned when the dimensions are empty or the count exceeds the chain.
u32 NormaliseLevels(const char what[], Coord2u dims, u32 levels) {
    const u32 chain = ImgCalcLevelCount(dims);
    if (!chain) {
        LogPrintf(LOG_ERROR, "%s: image dimensions %ux%u refused", what, dims.x, dims.y);
        return 0;
    }
    // A request of 0 passes this test and is replaced by the chain length at the end.
    if (levels > chain) {
        LogPrintf(LOG_ERROR, "%s: %u levels refused, an image of %ux%u has %u", what, levels, dims.x, dims.y,
                  chain);
        return 0;
    }
    return levels ? levels : chain;
}

// A bad block size stops here as a caller's error, whereas the validity checks answer false for
// the same values.
void CheckBlockSize(Coord2u blockSize) {
    ASSERTMSG(blockSize.x && MathIsPow2(blockSize.x), "MathIsPow2(blockSize.x)");
    ASSERTMSG(blockSize.y && MathIsPow2(blockSize.y), "MathIsPow2(blockSize.y)");
}

// Slot count of a table, derived from the address of its smallest level.
bool DerivedSlots(const byte* const* table, u32 count, std::size_t skipBytes, std::size_t* slots) {
    // The smallest level directly follows the table and the palette, so its address gives the
    // table size. If it lies 1120 bytes after the table and skipBytes is 1024, 96 bytes remain,
    // which is 12 slots of 8 bytes.
    const uintptr_t base = uintptr_t(table);
    const uintptr_t smallest = uintptr_t(table[count - 1]);
    // Without this test the unsigned subtraction below would wrap to a huge distance.
    if (smallest < base + skipBytes)
        return false;
    const std::size_t distance = smallest - base - skipBytes;
    if (distance % IMG_MEM_SLOT_BYTES)
        return false;
    *slots = distance / IMG_MEM_SLOT_BYTES;
    // At least one null slot must follow the levels, as ComputeLayout asserts; a table that breaks
    // this has to be rejected here, before that assertion is reached.
    return *slots > count && *slots < MAX_ALLOC / IMG_MEM_SLOT_BYTES;
}

// Reads every slot up to slots, so callers first establish that the heap block is at least as
// large as the layout.
bool TableMatches(const byte* const* table, const Layout& layout, u32 count, std::size_t slots) {
    for (u32 i = 0; i < count; ++i)
        if (table[i] != reinterpret_cast<const byte*>(table) + layout.offset[i])
            return false;
    for (std::size_t i = count; i < slots; ++i)
        if (table[i])
            return false;
    return true;
}

// Small images' blocks kept for the next image of the same heap size: a
// script that drops thousands of small textures in any order frees them all
// (see CMemKeep). Up to 16 MB of blocks of up to 4 KB.
CMemKeep& SmallBlocks() {
    // Constant initialisation makes the keep usable before any dynamic initialiser has run.
    static constinit CMemKeep s_keep(4096 - MEM_HEAP_WORD, std::size_t(16) << 20);
    return s_keep;
}

}  // namespace

// Levels are normalised first because both the slot count and the layout depend on the final
// number. A refused request returns before *outPalette is written.
ImgMemBlock ImgMemAllocBlocks(u32 bitCount, Coord2u blockSize, Coord2u dims, u32 levels, u32** outPalette) {
    CheckBlockSize(blockSize);
    levels = NormaliseLevels("ImgMemAlloc", dims, levels);
    if (!levels)
        return nullptr;
    const std::size_t slots = DefaultSlots(levels);
    Layout layout;
    if (!ComputeLayout(&layout, bitCount, blockSize, dims, levels, slots, outPalette != nullptr,
                       IMG_MEM_LEVEL_ALIGN)) {
        LogPrintf(LOG_ERROR, "ImgMemAlloc: an image of %ux%u, %u levels of %u bits is too large", dims.x, dims.y,
                  levels, bitCount);
        return nullptr;
    }
    // A kept block is tried first and the heap serves when there is none. Either way the table is
    // filled afresh below.
    byte** table = static_cast<byte**>(SmallBlocks().Take(layout.total));
    if (!table)
        table = static_cast<byte**>(MEMALLOC(layout.total));
    FillTable(table, layout, levels, slots);
    if (outPalette)
        *outPalette = reinterpret_cast<u32*>(reinterpret_cast<byte*>(table) + layout.tableBytes);
    return table;
}

ImgMemBlock ImgMemAlloc(EGrFormat format, Coord2u dims, u32 levels, u32** outPalette) {
    if (!ImgFmtIsValid(format)) {
        LogPrintf(LOG_ERROR, "ImgMemAlloc: pixel format %d refused", int(format));
        return nullptr;
    }
    // For a format without palette the caller's pointer is cleared and the parameter dropped, so
    // that ImgMemAllocBlocks, which goes by the pointer alone, reserves no palette.
    if (outPalette && !(ImgFmtClassify(format) & IMG_FMT_PALETTED)) {
        *outPalette = nullptr;
        outPalette = nullptr;
    }
    Coord2u blockSize;
    ImgFmtGetBlockSize(&blockSize, format);
    return ImgMemAllocBlocks(ImgFmtGetBitCount(format), blockSize, dims, levels, outPalette);
}

// The block goes to the heap only when the keep declines it.
void ImgMemFree(ImgMemBlock levels) {
    if (!SmallBlocks().Keep(levels))
        MemFree(levels);
}

// Lays out one face and repeats it six times behind the pointer header, all in a single
// allocation.
ImgMemCubeBlock ImgMemCubeAllocBlocks(u32 bitCount, Coord2u blockSize, Coord2u dims, u32 levels) {
    CheckBlockSize(blockSize);
    levels = NormaliseLevels("ImgMemCubeAlloc", dims, levels);
    if (!levels)
        return nullptr;
    const std::size_t slots = DefaultSlots(levels);
    Layout face;
    std::size_t total = 0;
    // The tests run in order: total is meaningful only after the face layout and the checked
    // multiplication succeed. The face total is already rounded up to 16, so faces can follow each
    // other without further padding.
    if (!ComputeLayout(&face, bitCount, blockSize, dims, levels, slots, false, IMG_MEM_CUBE_LEVEL_ALIGN) ||
        !MemMulSize(face.total, IMG_MEM_CUBE_FACES, &total) ||
        !MemAddSize(total, IMG_MEM_CUBE_FACES * IMG_MEM_SLOT_BYTES, &total) || total >= MAX_ALLOC) {
        LogPrintf(LOG_ERROR, "ImgMemCubeAlloc: a cube of %ux%u, %u levels of %u bits is too large", dims.x,
                  dims.y, levels, bitCount);
        return nullptr;
    }
    ASSERT(!face.paletteBytes);
    byte*** cube = static_cast<byte***>(MEMALLOC(total));
    byte* faces = reinterpret_cast<byte*>(cube) + IMG_MEM_CUBE_FACES * IMG_MEM_SLOT_BYTES;
    // With 8-byte pointers the header takes 48 bytes; a face total of 192 puts the face tables at
    // 48, 240, 432 and so on.
    for (u32 f = 0; f < IMG_MEM_CUBE_FACES; ++f) {
        cube[f] = reinterpret_cast<byte**>(faces + f * face.total);
        FillTable(cube[f], face, levels, slots);
    }
    return cube;
}

ImgMemCubeBlock ImgMemCubeAlloc(EGrFormat format, Coord2u dims, u32 levels) {
    if (!ImgFmtIsValid(format) || (ImgFmtClassify(format) & IMG_FMT_PALETTED)) {
        LogPrintf(LOG_ERROR, "ImgMemCubeAlloc: pixel format %d refused", int(format));
        return nullptr;
    }
    Coord2u blockSize;
    ImgFmtGetBlockSize(&blockSize, format);
    return ImgMemCubeAllocBlocks(ImgFmtGetBitCount(format), blockSize, dims, levels);
}

// Cube blocks come straight from the heap and return there without passing through SmallBlocks.
// This one call releases all six faces.
void ImgMemCubeFree(ImgMemCubeBlock cube) { MemFree(cube); }

// Tries to resize the block where it is, and otherwise copies the surviving levels into a new one.
// The block must have no palette: the slot count is taken from the distance between table and
// smallest level, and neither path preserves a palette.
ImgMemBlock ImgMemSetLevelCountBlocks(ImgMemBlock levels, u32 bitCount, Coord2u blockSize, Coord2u dims,
                                      u32 newLevels) {
    ASSERT(levels);
    CheckBlockSize(blockSize);
    newLevels = NormaliseLevels("ImgMemSetLevelCount", dims, newLevels);
    if (!newLevels)
        return nullptr;
    // Relies on the null slot that FillTable leaves after the last level.
    u32 prevLevels = 0;
    while (levels[prevLevels])
        ++prevLevels;
    ASSERT(prevLevels);
    if (newLevels == prevLevels)
        return levels;

    // Levels are stored smallest first, so a block with room in its table can
    // gain or lose large levels at its end while the small ones stay put.
    const std::size_t slots =
        std::size_t(uintptr_t(levels[prevLevels - 1]) - uintptr_t(levels)) / IMG_MEM_SLOT_BYTES;
    Layout layout;
    // The slot count is kept, since the small levels' offsets depend on it; 12 slots can hold up
    // to 11 levels and the closing null. The MemSize test rejects a block left with more slack
    // than ImgMemIsValidBlocks accepts.
    if (slots >= std::size_t(newLevels) + 1 &&
        ComputeLayout(&layout, bitCount, blockSize, dims, newLevels, slots, false, IMG_MEM_LEVEL_ALIGN) &&
        MemResizeInPlace(levels, layout.total) && MemSize(levels) <= layout.total + IMG_MEM_SLACK_BYTES) {
        // No level data moves, but indices shift: going from 3 levels to 5, the old level 0
        // appears in slot 2, and slots 0 and 1 point at uninitialised space.
        FillTable(levels, layout, newLevels, slots);
        return levels;
    }

    byte** table = ImgMemAllocBlocks(bitCount, blockSize, dims, newLevels, nullptr);
    if (!table)
        return nullptr;
    // Chains are matched at their small ends. Growing from 3 levels to 5 copies old levels 0, 1, 2
    // to 2, 3, 4 and leaves the new 0 and 1 for the caller to fill.
    if (newLevels > prevLevels) {
        for (u32 j = 0; j < prevLevels; ++j) {
            const u32 dest = newLevels - prevLevels + j;
            MemCopy(table[dest], levels[j], std::size_t(ImgCalcLevelSize(bitCount, blockSize, dims, dest)));
        }
    } else {
        // Shrinking from 5 levels to 3 copies old levels 2, 3, 4 to 0, 1, 2. Sizes are taken at
        // index j because dims describes the new level 0.
        for (u32 j = 0; j < newLevels; ++j)
            MemCopy(table[j], levels[prevLevels - newLevels + j],
                    std::size_t(ImgCalcLevelSize(bitCount, blockSize, dims, j)));
    }
    // Released only after the copy, which reads from it; the caller's old table pointer is invalid
    // from here on.
    MemFree(levels);
    return table;
}

// An invalid format is asserted here, not refused with a logged error as in ImgMemAlloc.
ImgMemBlock ImgMemSetLevelCount(ImgMemBlock levels, EGrFormat format, Coord2u dims, u32 newLevels) {
    ASSERTMSG(ImgFmtIsValid(format), "format < GR_FORMATS");
    ASSERTMSG(!(ImgFmtClassify(format) & IMG_FMT_PALETTED), "!(ImgFmtClassify(format) & IMG_FMT_PALETTED)");
    Coord2u blockSize;
    ImgFmtGetBlockSize(&blockSize, format);
    return ImgMemSetLevelCountBlocks(levels, ImgFmtGetBitCount(format), blockSize, dims, newLevels);
}

// Rebuilds the layout that the arguments imply and compares the block with it. The order matters:
// sizes are established before the table entries they cover are read.
bool ImgMemIsValidBlocks(const byte* const* levels, u32 bitCount, Coord2u blockSize, Coord2u dims, u32 count,
                         const u32* palette) {
    if (!levels || !blockSize.x || !blockSize.y || !MathIsPow2(blockSize.x) || !MathIsPow2(blockSize.y))
        return false;
    const u32 chain = ImgCalcLevelCount(dims);
    if (!chain || count > chain)
        return false;
    if (!count)
        count = chain;
    // The block must have room for the levels, a closing null and something beyond before
    // levels[count - 1] is read. For 3 levels and 8-byte slots that means more than 32 bytes.
    const std::size_t heapSize = MemSize(levels);
    if (heapSize <= std::size_t(count) * IMG_MEM_SLOT_BYTES + IMG_MEM_SLOT_BYTES)
        return false;
    const std::size_t paletteBytes = palette ? IMG_MEM_PALETTE_BYTES : 0;
    std::size_t slots;
    Layout layout;
    if (!DerivedSlots(levels, count, paletteBytes, &slots) ||
        !ComputeLayout(&layout, bitCount, blockSize, dims, count, slots, palette != nullptr, IMG_MEM_LEVEL_ALIGN))
        return false;
    // A layout of 180 bytes accepts heap sizes from 180 to 4276. The lower bound also makes it
    // certain that the derived slots lie within the block.
    if (layout.total > heapSize || heapSize > layout.total + IMG_MEM_SLACK_BYTES)
        return false;
    if (palette && reinterpret_cast<const byte*>(palette) != reinterpret_cast<const byte*>(levels) + layout.tableBytes)
        return false;
    return TableMatches(levels, layout, count, slots);
}

bool ImgMemIsValid(const byte* const* levels, EGrFormat format, Coord2u dims, u32 count, const u32* palette) {
    if (!ImgFmtIsValid(format))
        return false;
    if (!(ImgFmtClassify(format) & IMG_FMT_PALETTED))
        palette = nullptr;
    Coord2u blockSize;
    ImgFmtGetBlockSize(&blockSize, format);
    return ImgMemIsValidBlocks(levels, ImgFmtGetBitCount(format), blockSize, dims, count, palette);
}

// Derives the slot count from face 0 and requires the same layout of all six faces.
bool ImgMemCubeIsValidBlocks(const byte* const* const* cube, u32 bitCount, Coord2u blockSize, Coord2u dims,
                             u32 count) {
    if (!cube || !blockSize.x || !blockSize.y || !MathIsPow2(blockSize.x) || !MathIsPow2(blockSize.y))
        return false;
    const u32 chain = ImgCalcLevelCount(dims);
    if (!chain || count > chain)
        return false;
    if (!count)
        count = chain;
    const std::size_t header = IMG_MEM_CUBE_FACES * IMG_MEM_SLOT_BYTES;
    const std::size_t heapSize = MemSize(cube);
    if (heapSize <= std::size_t(count) * IMG_MEM_SLOT_BYTES + header + IMG_MEM_SLOT_BYTES)
        return false;
    const byte* base = reinterpret_cast<const byte*>(cube);
    // Fixes the first face table inside this block before DerivedSlots reads through it.
    if (reinterpret_cast<const byte*>(cube[0]) != base + header)
        return false;
    std::size_t slots;
    Layout face;
    std::size_t total;
    // Faces carry no palette, so nothing is skipped between table and smallest level.
    if (!DerivedSlots(cube[0], count, 0, &slots) ||
        !ComputeLayout(&face, bitCount, blockSize, dims, count, slots, false, IMG_MEM_CUBE_LEVEL_ALIGN) ||
        !MemMulSize(face.total, IMG_MEM_CUBE_FACES, &total) || !MemAddSize(total, header, &total))
        return false;
    if (total > heapSize || heapSize > total + IMG_MEM_SLACK_BYTES)
        return false;
    // Each face pointer is compared before TableMatches follows it, so a stray pointer is rejected
    // without being read through.
    for (u32 f = 0; f < IMG_MEM_CUBE_FACES; ++f) {
        if (reinterpret_cast<const byte*>(cube[f]) != base + header + f * face.total)
            return false;
        if (!TableMatches(cube[f], face, count, slots))
            return false;
    }
    return true;
}

// Refuses the same formats as ImgMemCubeAlloc, so a paletted cube is never reported valid.
bool ImgMemCubeIsValid(const byte* const* const* cube, EGrFormat format, Coord2u dims, u32 count) {
    if (!ImgFmtIsValid(format) || (ImgFmtClassify(format) & IMG_FMT_PALETTED))
        return false;
    Coord2u blockSize;
    ImgFmtGetBlockSize(&blockSize, format);
    return ImgMemCubeIsValidBlocks(cube, ImgFmtGetBitCount(format), blockSize, dims, count);
}
