// Image flips: mirroring the mip levels of an image in place, horizontally,
// vertically or both. Flippers, registered per (layout, horizontal,
// vertical), do the work on one level: linear layouts by pixel size,
// block-compressed layouts block by block with every per-pixel field of a
// block mirrored. Levels smaller than a block are flipped inside their block;
// levels smaller than a block in one direction only go through "ARGB 8888".
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Hash.h"
#include "Engine/Gr/Img/ImgFmt.h"

// Block kinds of the compressed layouts.
constexpr u32 IMG_FLIP_KIND_DXT1 = 0;  // "DXT1"
constexpr u32 IMG_FLIP_KIND_DXT23 = 1; // "DXT2", "DXT3"
constexpr u32 IMG_FLIP_KIND_DXT45 = 2; // "DXT4", "DXT5", "DXTL", "DXTN"
constexpr u32 IMG_FLIP_KIND_DXTA = 3;  // "DXTA"
constexpr u32 IMG_FLIP_KIND_3DC = 4;   // "3DC"
constexpr u32 IMG_FLIP_KINDS = 5;

struct CFlipHashKey {
    u32 m_layout;      // bits per pixel, or a block kind
    u32 m_horizontal;  // 0 or 1
    u32 m_vertical;    // 0 or 1

    u32 GetHash() const {
        return ((m_horizontal + m_vertical) ^ (m_layout * 4)) ^ (m_layout >= 8 ? 31u - u32(__builtin_clz(m_layout)) : 0u);
    }
    bool operator==(const CFlipHashKey& other) const {
        return m_layout == other.m_layout && m_horizontal == other.m_horizontal && m_vertical == other.m_vertical;
    }
};

class CFlipInterface : public CFlipHashKey {
public:
    CFlipInterface(u32 layout, u32 horizontal, u32 vertical);
    virtual ~CFlipInterface();
    CFlipInterface(const CFlipInterface&) = delete;
    CFlipInterface& operator=(const CFlipInterface&) = delete;

    // Mirrors one level of dims.x x dims.y pixels whose rows (block rows) are
    // pitch bytes apart.
    virtual void Flip(void* bits, Coord2u dims, u32 pitch) const = 0;

    CHashLink m_hashLink;
};

// Registers the flippers (once; repeat calls do nothing).
void ImgFlipRegisterFlippers();
const CFlipInterface* ImgFlipRegistryFind(const CFlipHashKey& key);
void ImgFlipRegistryInsert(CFlipInterface* flipper);
void ImgFlipRegistryRemove(CFlipInterface* flipper);
void ImgFlipRegistryDestroy();

// The flip layout of a format: its bits per pixel, or its block kind.
u32 ImgFlipLayout(EGrFormat format);

// Flips `levels` levels of an image whose level pointers are bits and whose
// level 0 is width x height; horizontal and vertical are 0 or 1.
void ImgFlip(byte* const* bits, EGrFormat format, u32 width, u32 height, u32 levels, u32 horizontal,
             u32 vertical);
