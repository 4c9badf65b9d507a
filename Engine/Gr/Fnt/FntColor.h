// Font colour ramps: for each coverage value a finished pixel of the
// destination format (the text colour darkened in the low range, brightened
// in the high range, alpha on a threshold ramp), and 16 ramps of the glyph
// colour over a black shadow of growing strength for the shadow and outline
// converters. Cached process-wide by format, colour and the font's four
// thresholds; aged once per frame. Graphics thread only.
#pragma once

#include "Core/Basics/Types.h"

constexpr u32 FONT_RAMP_NORMAL        = 0;
constexpr u32 FONT_RAMP_BLENDED_BLACK = 256;
constexpr u32 FONT_RAMP_ENTRIES       = 17 * 256;
constexpr u32 FONT_RAMP_MAX_AGE       = 6000;

// (format, ARGB 8888 value) -> pixel value in the low bytes.
typedef u32 (*FFontColorConverter)(u32 format, u32 argb);

void FntColorSetConverter(FFontColorConverter converter);
// The ramp for the key, built on a miss; its age restarts at 0. The address
// stays valid until the next purge with the flag, or 6001 purges without a
// request for the same key.
const u32* FntColorGetRamp(u32 format, const u32* color, const u8 lowPair[2], const u8 highPair[2]);
// all: destroys every entry. Otherwise ages every entry by one and destroys
// those now older than 6000.
void FntColorCachePurge(bool all);
void FntColorCacheInit();
void FntColorCacheDestroy();
u32  FntColorCacheCount();

// Builds one ramp into out (FONT_RAMP_ENTRIES values) with the converter.
void FntColorBuildRamp(u32* out, u32 format, u32 color, const u8 lowPair[2], const u8 highPair[2],
                       FFontColorConverter converter);

// The converter the font code installs: the image library's single-pixel
// conversion from ARGB 8888.
u32 FntColorConvertFromArgb(u32 format, u32 argb);
