// Mip chains: completing a chain by halving each level into the next with a
// shrinker chosen by pixel format. Shrinkers read and write the format's own
// layout, compressed formats included (decoded, filtered and re-encoded block
// by block).
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Hash.h"
#include "Engine/Gr/Img/ImgFmt.h"

struct CShrinkHashKey {
    u32 m_format;
    u32 GetHash() const { return m_format; }
    bool operator==(const CShrinkHashKey& other) const { return m_format == other.m_format; }
};

// A shrinker for one format: static objects registered at start-up.
// Each operation takes (destination level, destination pitch, destination
// dims, source level, source pitch); a pitch of 0 means the packed pitch
// (width x pixel bytes, or one row of (width + 3) / 4 blocks).
class CShrinkInterface : public CShrinkHashKey {
public:
    explicit CShrinkInterface(EGrFormat format);
    virtual ~CShrinkInterface();
    CShrinkInterface(const CShrinkInterface&) = delete;
    CShrinkInterface& operator=(const CShrinkInterface&) = delete;

    // 2x2 source pixels per destination pixel.
    virtual void ShrinkBoth(void* dest, u32 destPitch, Coord2u destDims, const void* source,
                            u32 sourcePitch) const = 0;
    // 2x1.
    virtual void ShrinkHorz(void* dest, u32 destPitch, Coord2u destDims, const void* source,
                            u32 sourcePitch) const = 0;
    // 1x2.
    virtual void ShrinkVert(void* dest, u32 destPitch, Coord2u destDims, const void* source,
                            u32 sourcePitch) const = 0;
    // Any source side that is 1 (kept), even (halved) or odd (2d + 1 -> d,
    // three taps weighted d - i, d, i + 1 for destination pixel i, so that
    // every source pixel weighs the same in the result).
    virtual void ShrinkAny(void* dest, u32 destPitch, Coord2u destDims, const void* source, u32 sourcePitch,
                           Coord2u sourceDims) const = 0;

    CHashLink m_hashLink;
};

// Registers the shrinkers (once; repeat calls do nothing).
void ImgMipRegisterShrinkers();
const CShrinkInterface* ImgMipRegistryFind(EGrFormat format);
void ImgMipRegistryInsert(CShrinkInterface* shrink);
void ImgMipRegistryRemove(CShrinkInterface* shrink);
void ImgMipRegistryDestroy();

// Fills levels levelsProvided .. levelsRequested - 1 of an image whose level
// pointers are `levels` and whose level 0 is dims. pitches holds per-level row
// pitches or is null (tightly packed). An odd side shrinks through three
// taps per pixel, so that every texel of a level weighs in the next one; a
// level that shrinks in neither direction (1 x 1 again) is a copy of the one
// before.
void ImgMipGenerate(byte* const* levels, EGrFormat format, Coord2u dims, const u32* pitches, u32 levelsProvided,
                    u32 levelsRequested);
