// Blit dispatch: the blitter registry, pass selection, whole-level and
// rectangle blits, and the warning for conversions that take two passes.
#include "Engine/Gr/Img/ImgBlt.h"

#include <mutex>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/StrFmt.h"
#include "Engine/Gr/Img/ImgBltInternal.h"
#include "Engine/Gr/Img/ImgCalc.h"
#include "Engine/Gr/Img/ImgMip.h"
#include "Engine/Gr/Img/ImgPal.h"

static_assert(IMG_PAL_INVERSE_BYTES == IMG_PAL_INVERSE_SIZE, "one inverse palette size");

namespace {

TImgRegistry<CBltInterface, CBltHashKey>& Registry() {
    static TImgRegistry<CBltInterface, CBltHashKey> s_registry;
    return s_registry;
}

// ---------------------------------------------------------------------------
// Helpers

struct FormatGeometry {
    u32 bw, bh;         // block dims
    u32 logBw, logBh;   // their base-2 logarithms
    u32 blockBytes;     // bytes per block
};

FormatGeometry Geometry(EGrFormat format) {
    Coord2u block;
    ImgFmtGetBlockSize(&block, format);
    FormatGeometry g;
    g.bw = block.x;
    g.bh = block.y;
    g.logBw = MathHighBit(block.x);
    g.logBh = MathHighBit(block.y);
    g.blockBytes = ImgFmtGetBitCount(format) * block.x * block.y / 8;
    return g;
}

inline u32 HalfAtLeastOne(u32 v) { return v > 1 ? v >> 1 : 1; }

const u32* PalettesChecked(EGrFormat format, const u32* palette, const char* text) {
    if (!(ImgFmtClassify(format) & IMG_FMT_PALETTED))
        return nullptr;
    ASSERTMSG(palette, text);
    return palette;
}

// A temporary "ARGB 8888" buffer of width x height pixels.
byte* AllocBuffer(u32 width, u32 height) {
    std::size_t bytes;
    ASSERTMSG(MemMulSize(std::size_t(width) * 4, height, &bytes) && bytes < MAX_ALLOC, "buffer size");
    return static_cast<byte*>(MEMALLOC(bytes ? bytes : 4));
}

void Convert(const CBltInterface* passOne, const CBltInterface* passTwo, byte* buffer, byte* dest,
             const u32* destPalette, const u8* inverse, u32 destPitch, const byte* source,
             const u32* sourcePalette, u32 sourcePitch, Coord2u dims) {
    if (!passTwo) {
        passOne->Blt(dest, destPalette, inverse, destPitch, source, sourcePalette, sourcePitch, dims);
        return;
    }
    passOne->Blt(buffer, nullptr, nullptr, dims.x * 4, source, sourcePalette, sourcePitch, dims);
    passTwo->Blt(dest, destPalette, inverse, destPitch, buffer, nullptr, dims.x * 4, dims);
}

// Rebuilds the block rectangle rect of destination level `level` from level
// level - 1 with the mip shrinker of the format.
void RegenerateRect(byte* const* destBits, EGrFormat format, Coord2u destDims, const u32* destPitches, u32 level,
                    const Rect4u& rect) {
    ASSERTMSG(MathIsPow2(destDims.x), "MathIsPow2(destDims.x)");
    ASSERTMSG(MathIsPow2(destDims.y), "MathIsPow2(destDims.y)");
    ASSERTMSG(rect.x1 > rect.x0, "rect.x1 > rect.x0");
    ASSERTMSG(rect.y1 > rect.y0, "rect.y1 > rect.y0");
    ASSERTMSG(level, "level");
    const FormatGeometry g = Geometry(format);
    byte* levels[2];
    levels[0] = destBits[level - 1] + 2 * (std::size_t(rect.x0) * g.blockBytes +
                                           std::size_t(rect.y0) * destPitches[level - 1]);
    levels[1] = destBits[level] + std::size_t(rect.x0) * g.blockBytes + std::size_t(rect.y0) * destPitches[level];
    Coord2u region{2 * (rect.x1 - rect.x0) * g.bw, 2 * (rect.y1 - rect.y0) * g.bh};
    if ((u64(region.x) << (level - 1)) > destDims.x)
        region.x = destDims.x >> (level - 1) ? destDims.x >> (level - 1) : 1;
    if ((u64(region.y) << (level - 1)) > destDims.y)
        region.y = destDims.y >> (level - 1) ? destDims.y >> (level - 1) : 1;
    ImgMipGenerate(levels, format, region, destPitches + level - 1, 1, 2);
}

// One start coordinate (in blocks) with its fraction f / n of a block.
struct Start {
    u32 c;
    u64 f, n;
    u32 Inner() const { return c + (f ? 1 : 0); }
    u64 Complement() const { return f ? n - f : 0; }
    void Halve() {
        if (c & 1) {
            f += n;
            n *= 2;
        } else if (f) {
            n *= 2;
        }
        c >>= 1;
    }
};

// Moves the inner start of the side with the narrower block so that both
// inner starts meet the same pixel.
void AlignInner(u32* destInner, u32* sourceInner, const Start& d, const Start& s, u32 logDest, u32 logSource) {
    const u64 den = s.n * d.n;
    if (logSource < logDest)
        *sourceInner += u32((((d.Complement() * s.n) << (logDest - logSource)) - s.Complement() * d.n) / den);
    else if (logDest < logSource)
        *destInner += u32((((s.Complement() * d.n) << (logSource - logDest)) - d.Complement() * s.n) / den);
}

bool PhasesDiffer(const Start& d, const Start& s, u32 logDest, u32 logSource, bool blocky) {
    const u64 mod = s.n * d.n;
    if (((d.f << logDest) * s.n) % mod != ((s.f << logSource) * d.n) % mod)
        return true;
    if (blocky) {
        const u32 dShift = logDest > logSource ? logDest - logSource : 0;
        const u32 sShift = logSource > logDest ? logSource - logDest : 0;
        if (((s.n * d.f) << dShift) % mod != ((s.f * d.n) << sShift) % mod)
            return true;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Registry

CBltInterface::CBltInterface(EGrFormat destFormat, EGrFormat sourceFormat, u32 bltFlags)
    : CBltHashKey{u32(destFormat), u32(sourceFormat), bltFlags} {
    ImgBltRegistryInsert(this);
}

CBltInterface::~CBltInterface() { ImgBltRegistryRemove(this); }

const CBltInterface* ImgBltRegistryFind(const CBltHashKey& key) { return Registry().Find(key); }

void ImgBltRegistryInsert(CBltInterface* blitter) { Registry().Insert(blitter, "!ImgBltRegistryFind(key)"); }

void ImgBltRegistryRemove(CBltInterface* blitter) { Registry().Remove(blitter); }

void ImgBltRegistryDestroy() { Registry().Destroy(); }

u32 ImgBltRegistryGetKeys(CBltHashKey* keys, u32 maxKeys) { return Registry().GetKeys(keys, maxKeys); }

void ImgBltRegisterBlitters() {
    static std::once_flag s_once;
    std::call_once(s_once, [] {
        Registry().Init();
        ImgBltRegisterLinearBlitters();
        ImgBltRegisterDxtBlitters();
    });
}

// ---------------------------------------------------------------------------
// Dispatch

void ImgBltCalcPitches(u32* pitches, EGrFormat format, u32 width, u32 levels) {
    const FormatGeometry g = Geometry(format);
    const u32 bits = ImgFmtGetBitCount(format);
    for (u32 i = 0; i < levels; ++i, width = HalfAtLeastOne(width))
        pitches[i] = u32(u64(MathNextMultiplePow2(width, g.bw)) * g.bh * bits / 8);
}

bool ImgBltSelectPasses(const CBltInterface** passOne, const CBltInterface** passTwo, EGrFormat destFormat,
                        EGrFormat sourceFormat, bool palettesEqual, u32 bltFlags, bool check) {
    if (bltFlags & GR_BLT_BLEND)
        palettesEqual = true;
    *passOne = nullptr;
    *passTwo = nullptr;
    if (destFormat != sourceFormat || palettesEqual) {
        if (const CBltInterface* hit = ImgBltRegistryFind(CBltHashKey{u32(destFormat), u32(sourceFormat), bltFlags})) {
            *passOne = hit;
            return true;
        }
    }
    *passOne = ImgBltRegistryFind(CBltHashKey{GR_FORMAT_ARGB_8888, u32(sourceFormat), 0});
    *passTwo = ImgBltRegistryFind(CBltHashKey{u32(destFormat), GR_FORMAT_ARGB_8888, bltFlags});
    if (check) {
        ASSERTMSG(*passOne, "*passOne");
        ASSERTMSG(*passTwo, "*passTwo");
    }
    return *passOne && *passTwo;
}

bool ImgBltIsSupported(EGrFormat destFormat, EGrFormat sourceFormat, u32 bltFlags) {
    if (!ImgFmtIsValid(destFormat) || !ImgFmtIsValid(sourceFormat))
        return false;
    const CBltInterface *one, *two;
    return ImgBltSelectPasses(&one, &two, destFormat, sourceFormat, true, bltFlags, false);
}

void ImgBlt(byte* const* destBits, const u32* destPalette, EGrFormat destFormat, const u32* destPitches,
            const byte* const* sourceBits, const u32* sourcePalette, EGrFormat sourceFormat,
            const u32* sourcePitches, Coord2u dims, u32 levels, u32 bltFlags, u32* passCount) {
    destPalette = PalettesChecked(destFormat, destPalette, "destPalette");
    sourcePalette = PalettesChecked(sourceFormat, sourcePalette, "sourcePalette");
    const u32 chain = ImgCalcLevelCount(dims);
    ASSERTMSG(chain, "dims.x && dims.y");
    if (!levels || levels > chain)
        levels = chain;
    ASSERTMSG(levels < MAX_LEVEL_COUNT, "levels < MAX_LEVEL_COUNT");

    u32 destNatural[MAX_LEVEL_COUNT], sourceNatural[MAX_LEVEL_COUNT];
    if (!destPitches || destFormat == GR_FORMAT_3DC) {
        ImgBltCalcPitches(destNatural, destFormat, dims.x, levels);
        destPitches = destNatural;
    }
    if (!sourcePitches || sourceFormat == GR_FORMAT_3DC) {
        ImgBltCalcPitches(sourceNatural, sourceFormat, dims.x, levels);
        sourcePitches = sourceNatural;
    }

    const CBltInterface *passOne, *passTwo;
    ImgBltSelectPasses(&passOne, &passTwo, destFormat, sourceFormat, destPalette == sourcePalette, bltFlags);
    byte* buffer = passTwo ? AllocBuffer(dims.x, dims.y) : nullptr;
    u8* inverse = destPalette ? ImgPalInverseCreate(destPalette) : nullptr;

    for (u32 level = 0; level < levels; ++level) {
        ASSERTMSG(destBits[level], "destBits[level]");
        ASSERTMSG(sourceBits[level], "sourceBits[level]");
        Convert(passOne, passTwo, buffer, destBits[level], destPalette, inverse, destPitches[level],
                sourceBits[level], sourcePalette, sourcePitches[level], dims);
        dims.x = HalfAtLeastOne(dims.x);
        dims.y = HalfAtLeastOne(dims.y);
    }

    if (inverse)
        ImgPalInverseFree(inverse);
    if (passCount)
        *passCount = passTwo ? 2 : 1;
    if (buffer)
        MemFree(buffer);
}

const char* ImgBltRectCheck(const u32* destPalette, EGrFormat destFormat, Coord2u destPos, Coord2u destDims,
                            const u32* sourcePalette, EGrFormat sourceFormat, const Rect4u& sourceRect,
                            Coord2u sourceDims, u32 levels, u32 bltFlags) {
    if (!ImgFmtIsValid(destFormat))
        return "destFormat < GR_FORMATS";
    if (!ImgFmtIsValid(sourceFormat))
        return "sourceFormat < GR_FORMATS";
    if ((ImgFmtClassify(destFormat) & IMG_FMT_PALETTED) && !destPalette)
        return "destPalette";
    if ((ImgFmtClassify(sourceFormat) & IMG_FMT_PALETTED) && !sourcePalette)
        return "sourcePalette";
    if (!destDims.x || !MathIsPow2(destDims.x))
        return "MathIsPow2(destDims.x)";
    if (!destDims.y || !MathIsPow2(destDims.y))
        return "MathIsPow2(destDims.y)";
    if (!sourceDims.x || !MathIsPow2(sourceDims.x))
        return "MathIsPow2(sourceDims.x)";
    if (!sourceDims.y || !MathIsPow2(sourceDims.y))
        return "MathIsPow2(sourceDims.y)";
    if (destPos.x > destDims.x)
        return "destPos.x <= destDims.x";
    if (destPos.y > destDims.y)
        return "destPos.y <= destDims.y";
    if (sourceRect.x0 > sourceDims.x)
        return "sourceRect.x0 <= sourceDims.x";
    if (sourceRect.y0 > sourceDims.y)
        return "sourceRect.y0 <= sourceDims.y";
    if (sourceRect.x1 < sourceRect.x0)
        return "sourceRect.x1 >= sourceRect.x0";
    if (sourceRect.y1 < sourceRect.y0)
        return "sourceRect.y1 >= sourceRect.y0";
    // The whole rectangle, not only its origin, lies inside the source.
    if (sourceRect.x1 > sourceDims.x)
        return "sourceRect.x1 <= sourceDims.x";
    if (sourceRect.y1 > sourceDims.y)
        return "sourceRect.y1 <= sourceDims.y";
    if ((bltFlags & GR_BLT_PRESERVE_DEST_RGB) && (bltFlags & GR_BLT_PRESERVE_DEST_ALPHA))
        return "!(bltFlags & GR_BLT_PRESERVE_DEST_RGB) || !(bltFlags & GR_BLT_PRESERVE_DEST_ALPHA)";
    if ((bltFlags & GR_BLT_PRESERVE_DEST_RGB) && !(ImgFmtClassify(destFormat) & IMG_FMT_COLOR))
        return "!(bltFlags & GR_BLT_PRESERVE_DEST_RGB) || (ImgFmtClassify(destFormat) & IMG_FMT_COLOR)";
    if ((bltFlags & GR_BLT_PRESERVE_DEST_ALPHA) && !(ImgFmtClassify(destFormat) & IMG_FMT_ALPHA))
        return "!(bltFlags & GR_BLT_PRESERVE_DEST_ALPHA) || (ImgFmtClassify(destFormat) & IMG_FMT_ALPHA)";

    const FormatGeometry d = Geometry(destFormat), s = Geometry(sourceFormat);
    if (destDims.x & (d.bw - 1))
        return "!(destDims.x & destBlockMaskX)";
    if (destDims.y & (d.bh - 1))
        return "!(destDims.y & destBlockMaskY)";
    if (sourceDims.x & (s.bw - 1))
        return "!(sourceDims.x & sourceBlockMaskX)";
    if (sourceDims.y & (s.bh - 1))
        return "!(sourceDims.y & sourceBlockMaskY)";
    if (!levels)
        return "levels";
    if (levels >= MAX_LEVEL_COUNT)
        return "levels < MAX_LEVEL_COUNT";
    const u32 w = sourceRect.x1 - sourceRect.x0 < destDims.x - destPos.x ? sourceRect.x1 - sourceRect.x0
                                                                          : destDims.x - destPos.x;
    const u32 h = sourceRect.y1 - sourceRect.y0 < destDims.y - destPos.y ? sourceRect.y1 - sourceRect.y0
                                                                          : destDims.y - destPos.y;
    if (destPos.x & (d.bw - 1))
        return "!(destRect.x0 & destBlockMaskX)";
    if (destPos.y & (d.bh - 1))
        return "!(destRect.y0 & destBlockMaskY)";
    if ((destPos.x + w) & (d.bw - 1))
        return "!(destRect.x1 & destBlockMaskX)";
    if ((destPos.y + h) & (d.bh - 1))
        return "!(destRect.y1 & destBlockMaskY)";
    if (sourceRect.x0 & (s.bw - 1))
        return "!(sourceRect.x0 & sourceBlockMaskX)";
    if (sourceRect.y0 & (s.bh - 1))
        return "!(sourceRect.y0 & sourceBlockMaskY)";
    if (sourceRect.x1 & (s.bw - 1))
        return "!(sourceRect.x1 & sourceBlockMaskX)";
    if (sourceRect.y1 & (s.bh - 1))
        return "!(sourceRect.y1 & sourceBlockMaskY)";
    return nullptr;
}

void ImgBltRect(byte* const* destBits, const u32* destPalette, EGrFormat destFormat, Coord2u destPos,
                Coord2u destDims, const u32* destPitches, const byte* const* sourceBits,
                const u32* sourcePalette, EGrFormat sourceFormat, const Rect4u& sourceRect, Coord2u sourceDims,
                const u32* sourcePitches, u32 levels, u32 bltFlags, u32* passCount) {
    if (const char* failed = ImgBltRectCheck(destPalette, destFormat, destPos, destDims, sourcePalette, sourceFormat,
                                             sourceRect, sourceDims, levels, bltFlags))
        ErrorAssertFailed(failed, __FILE__, __LINE__);
    destPalette = PalettesChecked(destFormat, destPalette, "destPalette");
    sourcePalette = PalettesChecked(sourceFormat, sourcePalette, "sourcePalette");

    const FormatGeometry d = Geometry(destFormat), s = Geometry(sourceFormat);
    Rect4u destRect;
    destRect.x0 = destPos.x;
    destRect.y0 = destPos.y;
    destRect.x1 = destRect.x0 + (sourceRect.x1 - sourceRect.x0 < destDims.x - destPos.x
                                     ? sourceRect.x1 - sourceRect.x0
                                     : destDims.x - destPos.x);
    destRect.y1 = destRect.y0 + (sourceRect.y1 - sourceRect.y0 < destDims.y - destPos.y
                                     ? sourceRect.y1 - sourceRect.y0
                                     : destDims.y - destPos.y);

    const CBltInterface *passOne, *passTwo;
    ImgBltSelectPasses(&passOne, &passTwo, destFormat, sourceFormat, destPalette == sourcePalette, bltFlags);
    if (passCount)
        *passCount = passTwo ? 2 : 1;
    // A rectangle that is empty after clipping converts nothing.
    if (destRect.x1 == destRect.x0 || destRect.y1 == destRect.y0)
        return;

    byte* buffer = passTwo ? AllocBuffer(destRect.x1 - destRect.x0, destRect.y1 - destRect.y0) : nullptr;
    u32 destNatural[MAX_LEVEL_COUNT], sourceNatural[MAX_LEVEL_COUNT];
    if (!destPitches || destFormat == GR_FORMAT_3DC) {
        ImgBltCalcPitches(destNatural, destFormat, destDims.x, levels);
        destPitches = destNatural;
    }
    if (!sourcePitches || sourceFormat == GR_FORMAT_3DC) {
        ImgBltCalcPitches(sourceNatural, sourceFormat, sourceDims.x, levels);
        sourcePitches = sourceNatural;
    }
    u8* inverse = destPalette ? ImgPalInverseCreate(destPalette) : nullptr;

    Start dx{destRect.x0 >> d.logBw, 0, 1}, dy{destRect.y0 >> d.logBh, 0, 1};
    Start sx{sourceRect.x0 >> s.logBw, 0, 1}, sy{sourceRect.y0 >> s.logBh, 0, 1};
    u32 ix1 = destRect.x1 >> d.logBw, iy1 = destRect.y1 >> d.logBh;
    u32 ox1 = ix1, oy1 = iy1;
    const bool blockyX = d.bw > 1 || s.bw > 1, blockyY = d.bh > 1 || s.bh > 1;

    u32 level = 0;
    bool finished = false;
    for (;;) {
        u32 ix0 = dx.Inner(), iy0 = dy.Inner(), isx0 = sx.Inner(), isy0 = sy.Inner();
        AlignInner(&ix0, &isx0, dx, sx, d.logBw, s.logBw);
        AlignInner(&iy0, &isy0, dy, sy, d.logBh, s.logBh);
        if (ix1 <= ix0 || iy1 <= iy0)
            break;

        ASSERTMSG(destBits[level], "destBits[level]");
        ASSERTMSG(sourceBits[level], "sourceBits[level]");
        const Coord2u region{(ix1 - ix0) * d.bw, (iy1 - iy0) * d.bh};
        byte* dest = destBits[level] + std::size_t(ix0) * d.blockBytes + std::size_t(iy0) * destPitches[level];
        const byte* source =
            sourceBits[level] + std::size_t(isx0) * s.blockBytes + std::size_t(isy0) * sourcePitches[level];
        Convert(passOne, passTwo, buffer, dest, destPalette, inverse, destPitches[level], source, sourcePalette,
                sourcePitches[level], region);

        // The border between the inner and the outer rectangle.
        const Rect4u bands[4] = {{dx.c, dy.c, ox1, iy0}, {dx.c, iy1, ox1, oy1}, {dx.c, iy0, ix0, iy1},
                                 {ix1, iy0, ox1, iy1}};
        for (const Rect4u& band : bands)
            if (band.x1 > band.x0 && band.y1 > band.y0)
                RegenerateRect(destBits, destFormat, destDims, destPitches, level, band);

        if (level + 1 == levels) {
            finished = true;
            break;
        }
        dx.Halve();
        dy.Halve();
        sx.Halve();
        sy.Halve();
        ix1 >>= 1;
        iy1 >>= 1;
        ox1 = (ox1 + 1) >> 1;
        oy1 = (oy1 + 1) >> 1;
        ++level;
        if (ix1 <= dx.c || iy1 <= dy.c || PhasesDiffer(dx, sx, d.logBw, s.logBw, blockyX) ||
            PhasesDiffer(dy, sy, d.logBh, s.logBh, blockyY))
            break;
    }

    // The levels not converted are rebuilt from the level above.
    if (!finished && level) {
        u32 x0 = dx.c, y0 = dy.c;
        for (; level < levels; ++level) {
            RegenerateRect(destBits, destFormat, destDims, destPitches, level, Rect4u{x0, y0, ox1, oy1});
            x0 >>= 1;
            y0 >>= 1;
            ox1 = (ox1 + 1) >> 1;
            oy1 = (oy1 + 1) >> 1;
        }
    }

    if (inverse)
        ImgPalInverseFree(inverse);
    if (buffer)
        MemFree(buffer);
}

// ---------------------------------------------------------------------------
// Warning

void ImgBltFormatNoBlitterText(wchar out[256], const wchar* callerName, EGrFormat destFormat,
                               EGrFormat sourceFormat, u32 bltFlags) {
    StrPrintf(out, 256, u"%s: No direct blitter for conversion from %s to %s%s%s%s", callerName,
              ImgFmtGetName(sourceFormat), ImgFmtGetName(destFormat), (bltFlags & GR_BLT_BLEND) ? u" (blending)" : u"",
              (bltFlags & GR_BLT_PRESERVE_DEST_RGB) ? u" (preserve rgb)" : u"",
              (bltFlags & GR_BLT_PRESERVE_DEST_ALPHA) ? u" (preserve alpha)" : u"");
}

void ImgBltWarnNoBlitter(const char* file, int line, const wchar* callerName, EGrFormat destFormat,
                         EGrFormat sourceFormat, u32 bltFlags) {
    wchar text[256];
    ImgBltFormatNoBlitterText(text, callerName, destFormat, sourceFormat, bltFlags);
    LogPrintfThrottled(LOG_PERF, file, line, u"%s", text);
}
