// The flippers and ImgFlip.
#include "Engine/Gr/Img/ImgFlip.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Engine/Gr/Img/ImgBlt.h"
#include "Engine/Gr/Img/ImgBltInternal.h"

namespace {

// Mirrors the mip levels of an image in place, using one flipper object for each pairing of a
// pixel layout with a flip direction. ImgFlip turns the format into a layout, looks the flipper up
// in a shared registry and runs it on the leading levels that divide into whole blocks; the
// remaining ones are mirrored inside their single block or go through a 32-bit buffer. Flippers
// enter the registry from their base constructor, so ImgFlipRegisterFlippers has to run before the
// first flip. Block flippers swap whole blocks and then permute the values inside them, without
// decoding a pixel.
TImgRegistry<CFlipInterface, CFlipHashKey>& Registry() {
    static TImgRegistry<CFlipInterface, CFlipHashKey> s_registry;
    return s_registry;
}

// ---------------------------------------------------------------------------
// Per-pixel fields of a block: 16 values of `width` bits, stored row by row
// from byte `offset`, pixel 0 (row 0, column 0) in the lowest bits.

struct FieldDesc {
    u32 offset;
    u32 width;
};

// Bytes of a block that no field covers, such as the endpoint colours, are left as they are by
// MirrorFields. Only the first fieldCount entries of fields count; a {0, 0} entry is filler.
struct BlockKind {
    u32 blockBytes;
    u32 fieldCount;
    FieldDesc fields[2];
};

// Indexed by the IMG_FLIP_KIND_ constants, so the row order must match them. A field takes 2 *
// width bytes: the 3-bit codes at offset 2 fill bytes 2 to 7, and the 2-bit indices at offset 12
// fill bytes 12 to 15.
const BlockKind s_kinds[IMG_FLIP_KINDS] = {
    {8, 1, {{4, 2}, {0, 0}}},    // DXT1: colour indices
    {16, 2, {{0, 4}, {12, 2}}},  // DXT2/3: explicit alphas, colour indices
    {16, 2, {{2, 3}, {12, 2}}},  // DXT4/5/L/N: interpolated alpha codes, colour indices
    {8, 1, {{2, 3}, {0, 0}}},    // DXTA: interpolated alpha codes
    {16, 2, {{2, 3}, {10, 3}}},  // 3DC: two sets of interpolated codes
};

void ReadField(u32 values[16], const byte* block, const FieldDesc& f) {
    u64 bits = 0;
    // Sixteen values of width bits make 2 * width bytes, at most 8 for the 4-bit alphas, so a
    // field fits the u64. Copying into its low bytes puts pixel 0 in the lowest bits only on a
    // little-endian host.
    std::memcpy(&bits, block + f.offset, 2 * f.width);
    for (u32 i = 0; i < 16; ++i)
        values[i] = u32(bits >> (f.width * i)) & ((1u << f.width) - 1u);
}

// The inverse of ReadField. Values must already fit in f.width bits, since an excess bit would
// spill into the next pixel; MirrorFields only moves values that ReadField has masked.
void WriteField(byte* block, const FieldDesc& f, const u32 values[16]) {
    u64 bits = 0;
    for (u32 i = 0; i < 16; ++i)
        bits |= u64(values[i]) << (f.width * i);
    std::memcpy(block + f.offset, &bits, 2 * f.width);
}

// Mirrors every field of a block: value (i, j) moves to (i', j') where
// i' = vertical ? rows - 1 - i : i and j' = horizontal ? cols - 1 - j : j,
// for i < rows and j < cols; values outside keep their places.
void MirrorFields(byte* block, const BlockKind& kind, bool horizontal, bool vertical, u32 cols, u32 rows) {
    for (u32 k = 0; k < kind.fieldCount; ++k) {
        u32 in[16], out[16];
        ReadField(in, block, kind.fields[k]);
        // Starting from a copy keeps the values outside cols x rows in place and leaves in intact
        // while out is filled, so no value is read after being overwritten.
        std::memcpy(out, in, sizeof out);
        for (u32 i = 0; i < rows; ++i)
            for (u32 j = 0; j < cols; ++j)
                out[4 * (vertical ? rows - 1 - i : i) + (horizontal ? cols - 1 - j : j)] = in[4 * i + j];
        WriteField(block, kind.fields[k], out);
    }
}

// The buffer holds the largest block of s_kinds, 16 bytes; a bigger block kind would need a bigger
// one. The two blocks must not overlap, which is why callers skip a block paired with itself.
void SwapBytes(byte* a, byte* b, u32 bytes) {
    byte t[16];
    std::memcpy(t, a, bytes);
    std::memcpy(a, b, bytes);
    std::memcpy(b, t, bytes);
}

// ---------------------------------------------------------------------------
// Linear flippers (BYTES per pixel).

template <u32 BYTES>
inline void SwapPixels(byte* a, byte* b) {
    byte t[BYTES];
    std::memcpy(t, a, BYTES);
    std::memcpy(a, b, BYTES);
    std::memcpy(b, t, BYTES);
}

template <u32 BYTES>
void ReverseRow(byte* row, u32 width) {
    // Stops at half the width, as going on would swap the pixels back. With width 5 it swaps 0
    // with 4 and 1 with 3, and pixel 2 stays.
    for (u32 j = 0; j < width / 2; ++j)
        SwapPixels<BYTES>(row + j * BYTES, row + (width - 1 - j) * BYTES);
}

template <u32 BYTES>
class CFlipLinearHorz : public CFlipInterface {
public:
    // The key's layout is the bits per pixel, the value ImgFlipLayout returns for an uncompressed
    // format.
    CFlipLinearHorz() : CFlipInterface(BYTES * 8, 1, 0) {}
    void Flip(void* bits, Coord2u dims, u32 pitch) const override {
        byte* row = static_cast<byte*>(bits);
        for (u32 i = 0; i < dims.y; ++i, row += pitch)
            ReverseRow<BYTES>(row, dims.x);
    }
};

template <u32 BYTES>
class CFlipLinearVert : public CFlipInterface {
public:
    CFlipLinearVert() : CFlipInterface(BYTES * 8, 0, 1) {}
    void Flip(void* bits, Coord2u dims, u32 pitch) const override {
        byte* base = static_cast<byte*>(bits);
        const std::size_t rowBytes = std::size_t(dims.x) * BYTES;
        // The middle row of an odd height is its own mirror and is not visited.
        for (u32 i = 0; i < dims.y / 2; ++i) {
            byte* a = base + std::size_t(i) * pitch;
            byte* b = base + std::size_t(dims.y - 1 - i) * pitch;
            // Swaps just the pixel bytes, so padding between rowBytes and pitch stays untouched.
            std::swap_ranges(a, a + rowBytes, b);
        }
    }
};

template <u32 BYTES>
class CFlipLinearBoth : public CFlipInterface {
public:
    CFlipLinearBoth() : CFlipInterface(BYTES * 8, 1, 1) {}
    void Flip(void* bits, Coord2u dims, u32 pitch) const override {
        byte* base = static_cast<byte*>(bits);
        // A flip in both directions is a half turn: pixel (i, j) trades places with (y - 1 - i, x
        // - 1 - j). Walking the upper half of the rows over their full width visits each such pair
        // once.
        for (u32 i = 0; i < dims.y / 2; ++i) {
            byte* a = base + std::size_t(i) * pitch;
            byte* b = base + std::size_t(dims.y - 1 - i) * pitch;
            for (u32 j = 0; j < dims.x; ++j)
                SwapPixels<BYTES>(a + j * BYTES, b + (dims.x - 1 - j) * BYTES);
        }
        // The middle row of an odd height pairs with itself, so it only needs reversing. In a 3 x
        // 3 level this swaps (1, 0) with (1, 2).
        if (dims.y & 1)
            ReverseRow<BYTES>(base + std::size_t(dims.y / 2) * pitch, dims.x);
    }
};

// ---------------------------------------------------------------------------
// Block flippers (KIND a block kind).

template <u32 KIND>
class CFlipBlocksHorz : public CFlipInterface {
public:
    CFlipBlocksHorz() : CFlipInterface(KIND, 1, 0) {}
    void Flip(void* bits, Coord2u dims, u32 pitch) const override {
        const BlockKind& kind = s_kinds[KIND];
        // Rounding up includes partial blocks. A partial block row is harmless here because rows
        // do not move, but the width must be a multiple of 4, or padding columns would be mirrored
        // into view; ImgFlip calls this only for such widths.
        const u32 n = (dims.x + 3) / 4, m = (dims.y + 3) / 4;
        byte* row = static_cast<byte*>(bits);
        for (u32 r = 0; r < m; ++r, row += pitch) {
            for (u32 k = 0; k < n / 2; ++k) {
                byte* a = row + k * kind.blockBytes;
                byte* b = row + (n - 1 - k) * kind.blockBytes;
                // Exchanging the blocks puts them in mirrored order; each must then be mirrored
                // inside as well, or the image would be reversed in steps of four pixels only.
                SwapBytes(a, b, kind.blockBytes);
                MirrorFields(a, kind, true, false, 4, 4);
                MirrorFields(b, kind, true, false, 4, 4);
            }
            // The middle block of an odd count has no partner and is mirrored where it stands:
            // with width 12, blocks 0 and 2 swap and block 1 stays.
            if (n & 1)
                MirrorFields(row + (n / 2) * kind.blockBytes, kind, true, false, 4, 4);
        }
    }
};

// Whole block rows; the width need not be a multiple of the block (the
// pixels of a partial block column keep their columns).
template <u32 KIND>
class CFlipBlocksVert : public CFlipInterface {
public:
    CFlipBlocksVert() : CFlipInterface(KIND, 0, 1) {}
    void Flip(void* bits, Coord2u dims, u32 pitch) const override {
        ASSERTMSG(!(dims.y % DXT_BLOCK_CY), "!(dims.y % DXT_BLOCK_CY)");
        const BlockKind& kind = s_kinds[KIND];
        const u32 n = (dims.x + 3) / 4, m = dims.y / 4;
        byte* base = static_cast<byte*>(bits);
        // Rounding up brings in the middle block row of an odd count. With m = 3, row 0 pairs with
        // row 2 and row 1 with itself.
        for (u32 r = 0; r < (m + 1) / 2; ++r) {
            byte* a = base + std::size_t(r) * pitch;
            byte* b = base + std::size_t(m - 1 - r) * pitch;
            for (u32 k = 0; k < n; ++k) {
                byte* ba = a + k * kind.blockBytes;
                byte* bb = b + k * kind.blockBytes;
                // In the middle row both pointers name the same block. Mirroring it through both
                // would undo the flip, so it gets just the one call below.
                if (ba != bb) {
                    SwapBytes(ba, bb, kind.blockBytes);
                    MirrorFields(bb, kind, false, true, 4, 4);
                }
                MirrorFields(ba, kind, false, true, 4, 4);
            }
        }
    }
};

template <u32 KIND>
class CFlipBlocksBoth : public CFlipInterface {
public:
    CFlipBlocksBoth() : CFlipInterface(KIND, 1, 1) {}
    void Flip(void* bits, Coord2u dims, u32 pitch) const override {
        ASSERTMSG(!(dims.x % DXT_BLOCK_CX), "!(dims.x % DXT_BLOCK_CX)");
        ASSERTMSG(!(dims.y % DXT_BLOCK_CY), "!(dims.y % DXT_BLOCK_CY)");
        const BlockKind& kind = s_kinds[KIND];
        const u32 n = dims.x / 4, m = dims.y / 4;
        byte* base = static_cast<byte*>(bits);
        // Counting blocks as one sequence covers the middle row without a special case. For n = 3
        // and m = 2, block 1 (row 0, column 1) pairs with block 4 (row 1, column 1). An odd total
        // leaves one centre block, mirrored once in place.
        const u32 total = n * m;
        // Block t = r * n + k pairs with total - 1 - t.
        for (u32 t = 0; t < (total + 1) / 2; ++t) {
            const u32 u = total - 1 - t;
            byte* a = base + std::size_t(t / n) * pitch + (t % n) * kind.blockBytes;
            byte* b = base + std::size_t(u / n) * pitch + (u % n) * kind.blockBytes;
            if (a != b) {
                SwapBytes(a, b, kind.blockBytes);
                MirrorFields(b, kind, true, true, 4, 4);
            }
            MirrorFields(a, kind, true, true, 4, 4);
        }
    }
};

}  // namespace

// The key base is filled before the body runs, so the registry can already read it. The derived
// part does not exist yet at this point, so Flip must not be called during the insertion.
CFlipInterface::CFlipInterface(u32 layout, u32 horizontal, u32 vertical)
    : CFlipHashKey{layout, horizontal, vertical} {
    ImgFlipRegistryInsert(this);
}

CFlipInterface::~CFlipInterface() { ImgFlipRegistryRemove(this); }

const CFlipInterface* ImgFlipRegistryFind(const CFlipHashKey& key) { return Registry().Find(key); }

void ImgFlipRegistryInsert(CFlipInterface* flipper) { Registry().Insert(flipper, "!ImgFlipRegistryFind(key)"); }

void ImgFlipRegistryRemove(CFlipInterface* flipper) { Registry().Remove(flipper); }

void ImgFlipRegistryDestroy() { Registry().Destroy(); }

#define FLIP_OBJECT IMG_STATIC_OBJECT

void ImgFlipRegisterFlippers() {
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        // Must come before the first flipper, whose constructor inserts itself into the registry.
        Registry().Init();
        // The linear sizes of 1, 2, 3, 4 and 8 bytes match the 8, 16, 24, 32 and 64 bit counts of
        // the uncompressed formats. A format with another size, or a new block kind, needs its
        // flippers added in all three directions.
        FLIP_OBJECT(CFlipLinearHorz<1>);
        FLIP_OBJECT(CFlipLinearHorz<2>);
        FLIP_OBJECT(CFlipLinearHorz<3>);
        FLIP_OBJECT(CFlipLinearHorz<4>);
        FLIP_OBJECT(CFlipLinearHorz<8>);
        FLIP_OBJECT(CFlipBlocksHorz<IMG_FLIP_KIND_DXT1>);
        FLIP_OBJECT(CFlipBlocksHorz<IMG_FLIP_KIND_DXT23>);
        FLIP_OBJECT(CFlipBlocksHorz<IMG_FLIP_KIND_DXT45>);
        FLIP_OBJECT(CFlipBlocksHorz<IMG_FLIP_KIND_DXTA>);
        FLIP_OBJECT(CFlipBlocksHorz<IMG_FLIP_KIND_3DC>);
        FLIP_OBJECT(CFlipLinearVert<1>);
        FLIP_OBJECT(CFlipLinearVert<2>);
        FLIP_OBJECT(CFlipLinearVert<3>);
        FLIP_OBJECT(CFlipLinearVert<4>);
        FLIP_OBJECT(CFlipLinearVert<8>);
        FLIP_OBJECT(CFlipBlocksVert<IMG_FLIP_KIND_DXT1>);
        FLIP_OBJECT(CFlipBlocksVert<IMG_FLIP_KIND_DXT23>);
        FLIP_OBJECT(CFlipBlocksVert<IMG_FLIP_KIND_DXT45>);
        FLIP_OBJECT(CFlipBlocksVert<IMG_FLIP_KIND_DXTA>);
        FLIP_OBJECT(CFlipBlocksVert<IMG_FLIP_KIND_3DC>);
        FLIP_OBJECT(CFlipLinearBoth<1>);
        FLIP_OBJECT(CFlipLinearBoth<2>);
        FLIP_OBJECT(CFlipLinearBoth<3>);
        FLIP_OBJECT(CFlipLinearBoth<4>);
        FLIP_OBJECT(CFlipLinearBoth<8>);
        FLIP_OBJECT(CFlipBlocksBoth<IMG_FLIP_KIND_DXT1>);
        FLIP_OBJECT(CFlipBlocksBoth<IMG_FLIP_KIND_DXT23>);
        FLIP_OBJECT(CFlipBlocksBoth<IMG_FLIP_KIND_DXT45>);
        FLIP_OBJECT(CFlipBlocksBoth<IMG_FLIP_KIND_DXTA>);
        FLIP_OBJECT(CFlipBlocksBoth<IMG_FLIP_KIND_3DC>);
    });
}

// Block kinds are 0 to 4 and uncompressed formats have at least 8 bits per pixel, so the two
// ranges cannot collide. A new compressed format needs its own case: falling to the default, a bit
// count of 4 would be taken for the 3DC kind.
u32 ImgFlipLayout(EGrFormat format) {
    switch (format) {
        case GR_FORMAT_DXT1: return IMG_FLIP_KIND_DXT1;
        case GR_FORMAT_DXT2:
        case GR_FORMAT_DXT3: return IMG_FLIP_KIND_DXT23;
        case GR_FORMAT_DXT4:
        case GR_FORMAT_DXT5:
        case GR_FORMAT_DXTL:
        case GR_FORMAT_DXTN: return IMG_FLIP_KIND_DXT45;
        case GR_FORMAT_DXTA: return IMG_FLIP_KIND_DXTA;
        case GR_FORMAT_3DC: return IMG_FLIP_KIND_3DC;
        default: return ImgFmtGetBitCount(format);
    }
}

void ImgFlip(byte* const* bits, EGrFormat format, u32 width, u32 height, u32 levels, u32 horizontal,
             u32 vertical) {
    if (!horizontal && !vertical)
        return;
    Coord2u block;
    ImgFmtGetBlockSize(&block, format);
    const u32 bitCount = ImgFmtGetBitCount(format);
    const bool compressed = (ImgFmtClassify(format) & IMG_FMT_COMPRESSED) != 0;
    const u32 layout = ImgFlipLayout(format);
    // The key compares exactly, so horizontal and vertical must be 0 or 1; another nonzero value
    // finds no flipper.
    const CFlipInterface* fullFlip = ImgFlipRegistryFind(CFlipHashKey{layout, horizontal, vertical});
    ASSERTMSG(fullFlip, "fullFlip");

    Coord2u dims{width, height};
    auto halve = [&dims] {
        dims.x = dims.x > 1 ? dims.x >> 1 : 1;
        dims.y = dims.y > 1 ? dims.y >> 1 : 1;
    };
    u32 level = 0;
    // Whole levels.
    for (; level < levels; ++level, halve()) {
        // Only the flipped directions have to divide: a horizontal flip of an 8 x 2 DXT1 level
        // still runs here. When flipping a 12 x 12 image, level 1 is 6 x 6 and ends the loop.
        // Uncompressed formats have 1 x 1 blocks and finish all their levels here.
        if ((horizontal && dims.x % block.x) || (vertical && dims.y % block.y))
            break;
        // Bytes in one row of blocks, tightly packed. A DXT1 level 16 wide gives 16 * 4 * 4 / 8 =
        // 32, four blocks of 8 bytes; ARGB 8888 gives 16 * 32 / 8 = 64.
        const u32 pitch = u32(u64((dims.x + block.x - 1) / block.x * block.x) * bitCount * block.y / 8);
        fullFlip->Flip(bits[level], dims, pitch);
    }
    if (level == levels)
        return;
    // Levels inside one block.
    for (; level < levels && dims.x <= block.x && dims.y <= block.y; ++level, halve()) {
        // The layout indexes s_kinds below, so it has to be a block kind and not a bit count.
        ASSERTMSG(compressed, "compressed");
        ASSERTMSG(dims.x, "dims.x");
        ASSERTMSG(dims.y, "dims.y");
        // Mirroring a single column or row changes nothing.
        if ((!horizontal || dims.x == 1) && (!vertical || dims.y == 1))
            continue;
        // Passing the real size keeps the mirror within the visible pixels: a 2 x 2 level swaps
        // columns 0 and 1, while padding columns 2 and 3 stay put.
        MirrorFields(bits[level], s_kinds[layout], horizontal != 0, vertical != 0, dims.x, dims.y);
    }
    if (level == levels)
        return;
    // Levels smaller than a block in one direction only: through "ARGB 8888".
    const CFlipInterface* bufferedFlip = ImgFlipRegistryFind(CFlipHashKey{32, horizontal, vertical});
    ASSERTMSG(bufferedFlip, "bufferedFlip");
    // Sized for the first remaining level and shared by the later ones, which are never larger.
    // Flipping 16 x 4 both ways arrives here with 8 x 2, a buffer of 64 bytes, and then also
    // handles 4 x 1, 2 x 1 and 1 x 1.
    byte* buffer = static_cast<byte*>(MEMALLOC(std::size_t(dims.x) * dims.y * 4));
    for (; level < levels; ++level, halve()) {
        byte* bufferLevels[1] = {buffer};
        const byte* levelIn[1] = {bits[level]};
        ImgBlt(bufferLevels, nullptr, GR_FORMAT_ARGB_8888, nullptr, levelIn, nullptr, format, nullptr, dims, 1, 0,
               nullptr);
        bufferedFlip->Flip(buffer, dims, dims.x * 4);
        byte* levelOut[1] = {bits[level]};
        const byte* bufferIn[1] = {buffer};
        // Encodes the flipped pixels back over the level they came from. Unlike the two loops
        // above, this path builds new blocks instead of rearranging the stored values.
        ImgBlt(levelOut, nullptr, format, nullptr, bufferIn, nullptr, GR_FORMAT_ARGB_8888, nullptr, dims, 1, 0,
               nullptr);
    }
    MemFree(buffer);
}
