// Device contexts over 32-bit memory surfaces, painted with the pixel rules of
// the window system's graphics interface the tools were written against:
// half-open rectangles, lines that leave out their last pixel, raster
// operations on the pen and on blits, a viewport origin and a clip rectangle
// with a save/restore stack. Text and its layout are in GdiText.h.
//
// Colours given to a context are colour references 0x00BBGGRR (GdiRgb);
// surface pixels are 0xAARRGGBB words, rows top to bottom, no padding (the
// top-down 32-bit device-independent bitmap). Raster operations of pens and
// brushes change the low 24 bits of a pixel and leave its top byte alone;
// blits move whole words.
//
// Ellipses, arcs and polygons whose box spans more than 65536 pixels on an
// axis are not drawn (no surface is that large; lines and rectangles of any
// size are clipped first).
//
// Every primitive writes each of its pixels once, so the exclusive-or
// operation applied twice restores the surface exactly.
#pragma once

#include "Core/Basics/Types.h"

#include <vector>

typedef u32 GdiColor;   // 0x00BBGGRR
constexpr GdiColor GdiRgb(u32 r, u32 g, u32 b) { return (r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16); }
constexpr GdiColor GDI_CLR_INVALID = 0xFFFFFFFFu;
// The surface word of a colour reference (top byte 0) and back.
constexpr u32 GdiColorToPixel(GdiColor c) { return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF); }
constexpr GdiColor GdiPixelToColor(u32 p) { return ((p >> 16) & 0xFF) | (p & 0xFF00) | ((p & 0xFF) << 16); }

struct GdiPoint {
    i32 x, y;
};
struct GdiRect {
    i32 left, top, right, bottom;
};

// Binary raster operations of the pen and brush (numbers kept).
enum : u32 {
    GDI_R2_BLACK = 1, GDI_R2_NOTMERGEPEN = 2, GDI_R2_MASKNOTPEN = 3, GDI_R2_NOTCOPYPEN = 4,
    GDI_R2_MASKPENNOT = 5, GDI_R2_NOT = 6, GDI_R2_XORPEN = 7, GDI_R2_NOTMASKPEN = 8,
    GDI_R2_MASKPEN = 9, GDI_R2_NOTXORPEN = 10, GDI_R2_NOP = 11, GDI_R2_MERGENOTPEN = 12,
    GDI_R2_COPYPEN = 13, GDI_R2_MERGEPENNOT = 14, GDI_R2_MERGEPEN = 15, GDI_R2_WHITE = 16,
};
// Ternary raster operations of blits (numbers kept; any of the 256 works).
enum : u32 {
    GDI_SRCCOPY = 0x00CC0020, GDI_SRCPAINT = 0x00EE0086, GDI_SRCAND = 0x008800C6,
    GDI_SRCINVERT = 0x00660046, GDI_NOTSRCCOPY = 0x00330008, GDI_DSTINVERT = 0x00550009,
    GDI_PATCOPY = 0x00F00021, GDI_PATINVERT = 0x005A0049, GDI_BLACKNESS = 0x00000042,
    GDI_WHITENESS = 0x00FF0062,
};
// Pen styles (numbers kept). A dotted pen sets every other pixel of a line,
// counted along the line from its first pixel.
enum : u32 { GDI_PS_SOLID = 0, GDI_PS_DOT = 2, GDI_PS_NULL = 5 };

// A 32-bit top-down surface (a memory bitmap).
class CGdiSurface {
public:
    // Width and height of at least 1 and at most 32768; null otherwise. The
    // caller owns the result (delete).
    static CGdiSurface* Create(i32 width, i32 height);
    i32 Width() const { return m_width; }
    i32 Height() const { return m_height; }
    u32* Pixels() { return m_pixels.data(); }
    const u32* Pixels() const { return m_pixels.data(); }
    u32 At(i32 x, i32 y) const { return m_pixels[size_t(y) * size_t(m_width) + size_t(x)]; }

private:
    CGdiSurface(i32 w, i32 h) : m_width(w), m_height(h), m_pixels(size_t(w) * size_t(h), 0u) {}
    i32 m_width, m_height;
    std::vector<u32> m_pixels;
};

class CGdiFont;

// A drawing context on one surface. Coordinates are logical: the viewport
// origin is added to reach surface pixels. The clip rectangle is kept in
// surface pixels; without one the surface bounds clip.
class CGdiDc {
public:
    explicit CGdiDc(CGdiSurface* surface);
    CGdiSurface* Surface() const { return m_surface; }

    // Viewport origin (surface position of logical (0, 0)).
    GdiPoint SetViewportOrg(i32 x, i32 y);
    GdiPoint ViewportOrg() const { return m_org; }

    // Clipping: intersect with a logical rectangle; remove; query (surface
    // pixels, false when there is none). SaveClip pushes the current clip,
    // RestoreClip pops it back (false when the stack is empty).
    void IntersectClipRect(const GdiRect& logical);
    void RemoveClip();
    bool ClipBox(GdiRect* out) const;
    void SaveClip();
    bool RestoreClip();
    size_t ClipDepth() const { return m_clipStack.size(); }

    // Pen, brush and raster operation; each setter returns the previous value.
    GdiColor SetPenColor(GdiColor c);
    u32 SetPenStyle(u32 style);
    GdiColor SetBrushColor(GdiColor c);
    bool SetBrushNull(bool none);   // a hollow brush fills nothing
    u32 SetRop2(u32 rop);
    u32 Rop2() const { return m_rop2; }

    // Pixels: SetPixel writes with a plain copy (no raster operation) and
    // returns the colour written or GDI_CLR_INVALID outside the clip;
    // GetPixel reads, GDI_CLR_INVALID outside the clip.
    GdiColor SetPixel(i32 x, i32 y, GdiColor c);
    GdiColor GetPixel(i32 x, i32 y) const;

    // Lines in the pen: from the current position to the point, the point
    // itself left out; the point becomes the current position.
    GdiPoint MoveTo(i32 x, i32 y);
    void LineTo(i32 x, i32 y);
    // Connected segments; Polyline leaves out the last point as LineTo does.
    void Polyline(const GdiPoint* pts, size_t count);

    // Filled shapes in the brush, outlined in the pen. Rectangle covers the
    // columns left .. right - 1 and rows top .. bottom - 1 with its outline on
    // that boundary; with the null pen the fill covers one column and one row
    // less. FillRect fills the half-open rectangle with the colour
    // regardless of pen, brush and raster operation; FrameRect sets its
    // one-pixel boundary the same way.
    void Rectangle(const GdiRect& r);
    void FillRect(const GdiRect& r, GdiColor c);
    void FrameRect(const GdiRect& r, GdiColor c);
    // Ellipse inscribed in the half-open box: the pixels whose centres lie in
    // it; its outline is the set of those with a 4-neighbour outside.
    void Ellipse(const GdiRect& box);
    // The outline of the same ellipse between the rays from its centre
    // through the start and end points, counter-clockwise on the screen;
    // equal rays draw the whole outline.
    void Arc(const GdiRect& box, GdiPoint start, GdiPoint end);
    // Polygon filled by the alternate (even-odd) rule on pixel centres,
    // outlined by its closed edges.
    void Polygon(const GdiPoint* pts, size_t count);
    // A bevelled frame on the rectangle's boundary: top row and left column in
    // the first colour, bottom row and right column in the second (the corner
    // pixels top-right and bottom-left belong to the second).
    void Bevel(const GdiRect& r, GdiColor topLeft, GdiColor bottomRight);

    // Blits between contexts (the same surface too); coordinates are logical
    // in each. Pixels outside the source surface are left alone in the
    // destination; the destination clip applies. StretchBlt samples the
    // nearest source pixel of each destination pixel centre; negative sizes
    // are refused.
    bool BitBlt(i32 x, i32 y, i32 w, i32 h, const CGdiDc& src, i32 sx, i32 sy, u32 rop);
    bool PatBlt(i32 x, i32 y, i32 w, i32 h, u32 rop);
    bool StretchBlt(i32 x, i32 y, i32 w, i32 h, const CGdiDc& src, i32 sx, i32 sy, i32 sw, i32 sh, u32 rop);

    // Text state (used by GdiText.h).
    GdiColor SetTextColor(GdiColor c);
    GdiColor TextColor() const { return m_textColor; }
    GdiColor SetBkColor(GdiColor c);
    GdiColor BkColor() const { return m_bkColor; }
    bool SetBkTransparent(bool transparent);
    bool BkTransparent() const { return m_bkTransparent; }
    u32 SetTextAlign(u32 align);
    u32 TextAlign() const { return m_textAlign; }
    CGdiFont* SelectFont(CGdiFont* font);
    CGdiFont* Font() const { return m_font; }

    // Writes one surface pixel (surface coordinates) through the clip with
    // the raster operation given; used by the text renderer.
    void PlotRop(i32 sx, i32 sy, u32 pixel, u32 rop2);
    // The effective clip (surface pixels, never empty-negative).
    GdiRect EffectiveClip() const;

private:
    void Plot(i32 x, i32 y, u32 pixel);   // logical coordinates, current raster op
    void LinePixels(i32 x0, i32 y0, i32 x1, i32 y1, std::vector<GdiPoint>* out) const;
    void PaintSet(const std::vector<GdiPoint>& fill, const std::vector<GdiPoint>& outline);

    CGdiSurface* m_surface;
    GdiPoint m_org = {0, 0};
    bool m_hasClip = false;
    GdiRect m_clip = {0, 0, 0, 0};
    struct SavedClip {
        bool has;
        GdiRect r;
    };
    std::vector<SavedClip> m_clipStack;
    GdiColor m_pen = 0, m_brush = GdiRgb(255, 255, 255);
    u32 m_penStyle = GDI_PS_SOLID;
    bool m_brushNull = false;
    u32 m_rop2 = GDI_R2_COPYPEN;
    GdiPoint m_cur = {0, 0};
    GdiColor m_textColor = 0, m_bkColor = GdiRgb(255, 255, 255);
    bool m_bkTransparent = false;
    u32 m_textAlign = 0;
    CGdiFont* m_font = nullptr;
};

// Applies a binary raster operation to the low 24 bits of dst; the top byte
// of dst is kept.
u32 GdiApplyRop2(u32 rop2, u32 pen, u32 dst);
// Applies a ternary raster operation bitwise to whole words.
u32 GdiApplyRop3(u32 rop3, u32 pat, u32 src, u32 dst);
