// Font effect converters: 8-bit coverage bands turned into pixels of a
// destination through a colour ramp (FntColor.h), applying bold, inverse,
// outline and three kinds of shadow. One converter object per pixel size and
// effect combination, found in a registry filled at start-up
// (FontConvRegister) and emptied at exit (FontConvCacheDestroy).
#pragma once

#include "Core/Basics/Types.h"
#include "Engine/Gr/Img/ImgFmt.h"

constexpr u32 FONT_EFFECT_BOLD           = 0x01;
constexpr u32 FONT_EFFECT_MNEMONIC       = 0x02;
constexpr u32 FONT_EFFECT_INVERSE        = 0x04;
constexpr u32 FONT_EFFECT_OUTLINE        = 0x08;
constexpr u32 FONT_EFFECT_SHADOW         = 0x10;
constexpr u32 FONT_EFFECT_SHADOW_INVERSE = 0x20;
constexpr u32 FONT_EFFECT_SHADOW_SOFT    = 0x40;
constexpr u32 FONT_EFFECT_STRIKE         = 0x80;
constexpr u32 FONT_EFFECT_UNDERLINE      = 0x100;
// The bits that select a converter (the layout-only ones never do).
constexpr u32 FONT_EFFECT_CONVERTER_MASK = 0x7D;

class CFontConvInterface {
public:
    CFontConvInterface(u32 pixelBytes, u32 effects) : m_pixelBytes(pixelBytes), m_effects(effects) {}
    virtual ~CFontConvInterface() = default;
    // Writes w x h pixels; the destination row advances by destPitch pixels.
    virtual void Convert(void* dest, u32 destPitch, const byte* source, Coord2u dims, const u32* ramp) const = 0;

    u32 m_pixelBytes;
    u32 m_effects;
};

// Fills the registry (idempotent); FontConvCacheDestroy empties it.
void FontConvRegister();
void FontConvCacheDestroy();
// The converter registered for the key, or null.
const CFontConvInterface* FontConvFind(u32 pixelBytes, u32 effects);

// Converts each level l of a band (dimensions halved per level, at least 1)
// into destination level l at the offset scaled to that level. False (and
// nothing written) for a pixel size without any converter; an effect
// combination without converter is logged and converted plainly.
bool FontConvert(byte* const* destLevels, Coord2u destOffset, u32 destWidth, const byte* const* sourceLevels,
                 Coord2u bandDims, u32 levelCount, u32 effects, const u32* ramp, u32 pixelBytes);

// Bytes per pixel that FontConvert can write for a format: 1, 2 or 4 for
// packed colour and luminance formats, 0 for every other format.
u32 FontConvPixelBytes(EGrFormat format);
