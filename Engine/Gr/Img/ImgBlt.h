// Blits: every conversion or copy of pixel data between two pixel formats.
//
// ImgBlt converts whole mip levels, ImgBltRect a rectangle through a run of
// mip levels. Neither knows a pixel layout: they look up blitters in a
// registry keyed by (destination format, source format, blit flags); each
// blitter converts one level region. A conversion without a blitter of its
// own runs in two passes through "ARGB 8888".
//
// The registry is filled by ImgBltRegisterBlitters() at start-up (before the
// first conversion) and read-only afterwards, so any thread may convert.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Hash.h"
#include "Engine/Gr/Img/ImgFmt.h"
#include "Services/Math/Math.h"

// Blit flags; part of the registry key.
constexpr u32 GR_BLT_BLEND               = 0x1;  // blend the source over the destination
constexpr u32 GR_BLT_PRESERVE_DEST_ALPHA = 0x2;  // keep the destination's alpha, write only colour
constexpr u32 GR_BLT_PRESERVE_DEST_RGB   = 0x4;  // keep the destination's colour, write only alpha

// Level counts accepted by the converters: below this (a full chain of an
// image of 65535 pixels on a side has 17 levels).
constexpr u32 MAX_LEVEL_COUNT = 18;

// Bytes of an inverse palette (see ImgPal.h).
constexpr u32 IMG_PAL_INVERSE_BYTES = 65537;

struct CBltHashKey {
    u32 m_destFormat;
    u32 m_sourceFormat;
    u32 m_bltFlags;

    // The three values overlap in the hash (OR, not addition).
    u32 GetHash() const { return (((m_sourceFormat * 8) | m_destFormat) * 8) | m_bltFlags; }
    bool operator==(const CBltHashKey& other) const {
        return m_destFormat == other.m_destFormat && m_sourceFormat == other.m_sourceFormat &&
               m_bltFlags == other.m_bltFlags;
    }
};

// A blitter for one key. Instances are static objects without other state;
// each inserts itself into the registry when constructed and leaves it when
// destroyed. One object serves any number of concurrent calls.
class CBltInterface : public CBltHashKey {
public:
    CBltInterface(EGrFormat destFormat, EGrFormat sourceFormat, u32 bltFlags);
    virtual ~CBltInterface();
    CBltInterface(const CBltInterface&) = delete;
    CBltInterface& operator=(const CBltInterface&) = delete;

    // Converts dims.x x dims.y pixels (compressed formats: the 4x4 blocks that
    // contain them). dest and source point at the first row (block row); the
    // pitches are in bytes. Palettes are 256 entries of 4 bytes or null;
    // inversePalette is built from destPalette, or null.
    virtual void Blt(void* dest, const u32* destPalette, const u8* inversePalette, u32 destPitch,
                     const void* source, const u32* sourcePalette, u32 sourcePitch, Coord2u dims) const = 0;

    CHashLink m_hashLink;
};

// Registers the blitters (once; repeat calls do nothing).
void ImgBltRegisterBlitters();

const CBltInterface* ImgBltRegistryFind(const CBltHashKey& key);
void ImgBltRegistryInsert(CBltInterface* blitter);
void ImgBltRegistryRemove(CBltInterface* blitter);
// Unlinks every blitter (at exit).
void ImgBltRegistryDestroy();
// Copies up to maxKeys keys in registration order; returns the total count.
u32 ImgBltRegistryGetKeys(CBltHashKey* keys, u32 maxKeys);

// The natural pitch of each of `levels` levels of an image of level-0 width
// `width`: (width rounded up to the block width) x block height x bits / 8.
void ImgBltCalcPitches(u32* pitches, EGrFormat format, u32 width, u32 levels);

// The passes of a conversion: one blitter (passTwo null) or two through
// "ARGB 8888". With `check` a missing pass fails the engine check "*passOne"
// or "*passTwo"; without, the function returns false then.
bool ImgBltSelectPasses(const CBltInterface** passOne, const CBltInterface** passTwo, EGrFormat destFormat,
                        EGrFormat sourceFormat, bool palettesEqual, u32 bltFlags, bool check = true);

// Whether a conversion is served at all (directly or in two passes).
bool ImgBltIsSupported(EGrFormat destFormat, EGrFormat sourceFormat, u32 bltFlags);

// Converts `levels` levels (0, or more than the chain of dims: the full
// chain). destBits and sourceBits are level pointers, the pitch arrays hold
// per-level pitches or are null (natural pitches), dims is the level-0 size.
// passCount, when given, receives 1 (direct) or 2 (two passes).
void ImgBlt(byte* const* destBits, const u32* destPalette, EGrFormat destFormat, const u32* destPitches,
            const byte* const* sourceBits, const u32* sourcePalette, EGrFormat sourceFormat,
            const u32* sourcePitches, Coord2u dims, u32 levels, u32 bltFlags, u32* passCount);

// The check of ImgBltRect's arguments: null when they are acceptable, else
// the text of the first failed condition. Callers that pass outside input
// (files, scripts) test with this first; ImgBltRect asserts it.
const char* ImgBltRectCheck(const u32* destPalette, EGrFormat destFormat, Coord2u destPos, Coord2u destDims,
                            const u32* sourcePalette, EGrFormat sourceFormat, const Rect4u& sourceRect,
                            Coord2u sourceDims, u32 levels, u32 bltFlags);

// Converts the rectangle sourceRect {x0, y0, x1, y1} of the source (level 0
// of size sourceDims) to destPos of the destination (level 0 of size
// destDims) on `levels` levels; coordinates are level-0 pixels and must lie
// on whole blocks of both formats. On levels where the rectangle no longer
// maps onto whole blocks in the same phase, the destination blocks it touches
// are rebuilt from the finer destination level by the mip shrinkers.
void ImgBltRect(byte* const* destBits, const u32* destPalette, EGrFormat destFormat, Coord2u destPos,
                Coord2u destDims, const u32* destPitches, const byte* const* sourceBits,
                const u32* sourcePalette, EGrFormat sourceFormat, const Rect4u& sourceRect, Coord2u sourceDims,
                const u32* sourcePitches, u32 levels, u32 bltFlags, u32* passCount);

// The throttled warning "<caller>: No direct blitter for conversion from
// <source> to <dest>" with " (blending)", " (preserve rgb)", " (preserve
// alpha)" as the flags say. Callers call it when the pass count is 2.
void ImgBltWarnNoBlitter(const char* file, int line, const wchar* callerName, EGrFormat destFormat,
                         EGrFormat sourceFormat, u32 bltFlags);
// The text of that warning (at most 255 units and the terminator).
void ImgBltFormatNoBlitterText(wchar out[256], const wchar* callerName, EGrFormat destFormat,
                               EGrFormat sourceFormat, u32 bltFlags);
