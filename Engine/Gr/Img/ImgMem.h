// The image block: one heap allocation holding a mip chain.
//
// Layout, in this order:
//   1. the level table: S = max(L + 5, 12) pointer-sized slots; slot i points
//      at level i (0 = largest); slots L..S-1 are null;
//   2. the palette, when one was requested: 256 entries of 4 bytes (blue,
//      green, red, alpha), 1024 bytes;
//   3. the levels, smallest first (level L-1 right after the table and
//      palette, level 0 last), the running offset rounded up to a multiple of
//      4 after each level.
// The block is identified by the address of its level table. Level contents
// are not initialised.
//
// The cube block holds six pointers to face level tables, then the six faces,
// each laid out like an image block without palette, its levels aligned to 16
// bytes (offsets counted from the face's own table).
//
// Level counts: 0 means the full chain. Dimensions and level counts often come
// from files: zero dimensions, a level count beyond the full chain and blocks
// too large to allocate are refused with a null result (and a logged error).
#pragma once

#include "Core/Basics/Types.h"
#include "Engine/Gr/Img/ImgFmt.h"

constexpr u32 IMG_MEM_SLOT_BYTES      = sizeof(void*);
constexpr u32 IMG_MEM_MIN_SLOTS       = 12;
constexpr u32 IMG_MEM_SPARE_SLOTS     = 5;
constexpr u32 IMG_MEM_PALETTE_ENTRIES = 256;
constexpr u32 IMG_MEM_PALETTE_BYTES   = 4 * IMG_MEM_PALETTE_ENTRIES;
constexpr u32 IMG_MEM_LEVEL_ALIGN     = 4;
constexpr u32 IMG_MEM_CUBE_FACES      = 6;
constexpr u32 IMG_MEM_CUBE_LEVEL_ALIGN = 16;
// A heap block may be this much larger than the layout needs and still be valid.
constexpr u32 IMG_MEM_SLACK_BYTES     = 4096;

// A level table: what callers hold and pass as "the levels".
typedef byte** ImgMemBlock;
// A cube block: six level tables.
typedef byte*** ImgMemCubeBlock;

// An image block. With outPalette non-null a palette is reserved and its
// address stored there.
ImgMemBlock ImgMemAllocBlocks(u32 bitCount, Coord2u blockSize, Coord2u dims, u32 levels, u32** outPalette);
// The same for a pixel format; a palette is reserved only for paletted
// formats (outPalette receives null otherwise). An invalid format is refused.
ImgMemBlock ImgMemAlloc(EGrFormat format, Coord2u dims, u32 levels, u32** outPalette);
void ImgMemFree(ImgMemBlock levels);

ImgMemCubeBlock ImgMemCubeAllocBlocks(u32 bitCount, Coord2u blockSize, Coord2u dims, u32 levels);
// Paletted and invalid formats are refused.
ImgMemCubeBlock ImgMemCubeAlloc(EGrFormat format, Coord2u dims, u32 levels);
void ImgMemCubeFree(ImgMemCubeBlock cube);

// Changes the number of levels of an image block whose new level-0 dimensions
// are dims; the smallest levels survive with their contents. Returns the
// (possibly moved) level table, or null with the old block untouched when the
// request is refused. Paletted formats never change their level count.
ImgMemBlock ImgMemSetLevelCountBlocks(ImgMemBlock levels, u32 bitCount, Coord2u blockSize, Coord2u dims,
                                      u32 newLevels);
ImgMemBlock ImgMemSetLevelCount(ImgMemBlock levels, EGrFormat format, Coord2u dims, u32 newLevels);

// True when the block has exactly the layout that allocation produces for
// these arguments (the format form considers the palette only for paletted
// formats).
bool ImgMemIsValidBlocks(const byte* const* levels, u32 bitCount, Coord2u blockSize, Coord2u dims, u32 count,
                         const u32* palette);
bool ImgMemIsValid(const byte* const* levels, EGrFormat format, Coord2u dims, u32 count, const u32* palette);
bool ImgMemCubeIsValidBlocks(const byte* const* const* cube, u32 bitCount, Coord2u blockSize, Coord2u dims,
                             u32 count);
bool ImgMemCubeIsValid(const byte* const* const* cube, EGrFormat format, Coord2u dims, u32 count);
