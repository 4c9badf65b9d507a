// Text layout state and band rasterisation buffers.
//
// CFontPen places glyphs along one line with the font's kerning profiles
// (FntHash.h). CFontBand cuts the visible part of a line into bands of at most
// 256 pixels, each drawn into an 8-bit coverage buffer (with mip levels for
// screen text), and tells where each band goes in the 256 x 256 page images.
#pragma once

#include "Core/Basics/Types.h"
#include "Engine/Gr/Fnt/FntHash.h"
#include "Engine/Gr/Img/ImgFmt.h"

constexpr u32 FONT_MAX_CY = 256;

// Unsigned pixel positions: pen and, per band, the x just past the rightmost
// ink placed so far plus the spacing added since.
class CFontPen {
public:
    void Reset() { Start(0); }
    void Start(u32 x) {
        m_pen = x;
        for (u32& r : m_right)
            r = x;
    }
    u32 AdvanceBox(u32 advance);
    u32 Place(const FontKernProfile& p, u32 spacing, bool prevKernable);
    u32 Commit(const FontKernProfile& p, u32 spacing);

    u32 m_pen = 0;
    u32 m_right[4] = {0, 0, 0, 0};
};

class CFontBand {
public:
    CFontBand() = default;
    ~CFontBand() { Free(); }
    CFontBand(const CFontBand&) = delete;
    CFontBand& operator=(const CFontBand&) = delete;

    void InitImage(Coord2u textDims);
    // y grows upward; the clip rectangle is (x0, y0, x1, y1).
    void InitScreen(float height, float px, float py, const float clip[4], Coord2u textDims);
    void AllocLevels(bool withMips);
    // False when band n lies right of the clip. Any output may be null.
    // The band clip is signed: band 0 starts one pixel left of the clip (-1).
    bool GetBand(u32 n, Coord2u* dims, i32 clip[4], i32* nextLeft) const;
    void GetPlacement(u32 n, u32* page, Coord2u* offset) const;
    void GetPageLayout(u32* pageCount, Coord2u* fullDims, Coord2u* lastDims, u32* fullLevels, u32* lastLevels) const;
    byte* Clear(Coord2u dims);
    void BuildMips(Coord2u dims);
    byte* const* Levels() const { return m_levels; }
    u32 LevelCount() const { return m_levelCount; }
    Coord2u BandDims() const { return m_bandDims; }
    const u32* Clip() const { return m_clip; }
    void Free();

    Coord2u m_bandDims = {0, 0};
    u32     m_clip[4] = {0, 0, 0, 0};  // left, top, right, bottom in text pixels

private:
    byte*  m_storage = nullptr;
    byte** m_levels = nullptr;
    u32    m_levelCount = 0;
};

// Small integer helpers shared by the font code.
u32 FntNextPow2(u32 v);     // the smallest power of two >= v (1 for 0)
u32 FntLog2(u32 v);         // floor(log2 v), 0 for 0 and 1
