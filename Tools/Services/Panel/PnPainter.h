// The painter: every panel control draws through NPanel::IPainter, onto the
// back buffer of its panel window or, for the window's frame, onto the whole
// window. Coordinates are relative to the current origin (an origin stack
// places each control); a clip stack limits drawing; fonts come from one cache
// shared by all painters.
//
// Colours are 0xAARRGGBB words (PnColor); the alpha byte matters only for the
// fill colour of DrawEllipse. Rectangles are half-open.
//
// Text is UTF-16; a character the selected face lacks is drawn from another
// installed face that has it.
#pragma once

#include "Core/Basics/Types.h"
#include "Port/Window/Window.h"
#include "Tools/Services/Panel/PnTypes.h"

class CGdiDc;
class CGdiSurface;

// Font flags of SetFont.
enum : u32 {
    PN_FONT_ANTIALIAS = 1,   // antialiased quality
    PN_FONT_BOLD = 2,        // weight 700 instead of 400
    PN_FONT_ITALIC = 4,
};

// A bitmap made by PnBitmapCreate and drawn with DrawBitmap.
typedef CGdiSurface* HPnBitmap;

namespace NPanel {

class IPainter {
public:
    // Intersects the clip region with the rectangle (current origin).
    virtual void ClipRect(const PnRect& rect) = 0;
    // Restores the clip region saved by the matching PushClip.
    virtual void PopClip() = 0;
    // Saves the clip region (none when there is none).
    virtual void PushClip() = 0;
    // A filled ellipse in the rectangle outlined in lineColor; with a fill
    // colour whose alpha byte is 0, the outline only.
    virtual void DrawEllipse(const PnRect& rect, PnColor lineColor, PnColor fillColor) = 0;
    // Copies the bitmap's top-left pixels to the rectangle.
    virtual void DrawBitmap(const PnRect& rect, HPnBitmap bitmap) = 0;
    // A one-pixel line, both end points drawn.
    virtual void DrawLine(const PnPoint& from, const PnPoint& to, PnColor color) = 0;
    // A line in white exclusive-or; its end point is then set to white.
    virtual void DrawXorLine(const PnPoint& from, const PnPoint& to) = 0;
    virtual void SetPixel(i32 x, i32 y, PnColor color) = 0;
    // A filled polygon of count points.
    virtual void FillPolygon(u32 count, const PnPoint* points, PnColor lineColor, PnColor fillColor) = 0;
    // A bevelled frame on the rectangle's boundary: light (143/99 of the
    // colour) left and top when raised, dark (41/99) otherwise, the other two
    // edges the other way round; with fill the inside in the colour.
    virtual void DrawBevel(const PnRect& rect, PnColor color, int raised, int fill) = 0;
    virtual void FillRect(const PnRect& rect, PnColor color) = 0;
    // Inverts the rectangle (white exclusive-or).
    virtual void XorRect(const PnRect& rect) = 0;
    // The one-pixel boundary of the rectangle.
    virtual void FrameRect(const PnRect& rect, PnColor color) = 0;
    // Dotted white exclusive-or drawing straight on the window (drag
    // feedback without a repaint); drawing the same again removes it.
    virtual void ScreenXorLine(const PnPoint& from, const PnPoint& to) = 0;
    virtual void ScreenXorRect(const PnRect& rect) = 0;
    // The text with its top-left corner at the point, transparent, in the
    // font last selected.
    virtual void DrawText(const wchar* text, const PnPoint& at, PnColor color) = 0;
    // Selects the font (face, character height in pixels, PN_FONT_* flags).
    virtual void SetFont(const wchar* face, i32 size, u32 flags) = 0;
    // Copies the back buffer to the window's client area (the paint handler).
    virtual void Present() = 0;
    // Copies the surface to the whole window, frame included.
    virtual void PresentToWindow() = 0;
    // (Re)takes the whole window's surface at the window's current size.
    virtual void UseWindowDC() = 0;
    // Whether the rectangle (current origin) meets the window's update
    // rectangle; true when there is none.
    virtual bool IsRectVisible(const PnRect& rect) = 0;
    virtual i32 GetTextHeight(const wchar* text) = 0;
    virtual i32 GetTextWidth(const wchar* text) = 0;
    // Origin stack: the top set to (0, 0); popped (at least one entry stays);
    // the top pushed again; the top moved by the delta.
    virtual void ResetOrigin() = 0;
    virtual void PopOrigin() = 0;
    virtual void PushOrigin() = 0;
    virtual void OffsetOrigin(const PnPoint& delta) = 0;
    // The drawing context, for controls that call the graphics layer
    // themselves.
    virtual CGdiDc* GetDC() = 0;
    virtual ~IPainter() = default;
};

}  // namespace NPanel

// A painter of the window: backBuffer nonzero paints a back buffer of the
// client area's size (panel windows), zero the whole window (the frame).
NPanel::IPainter* PnPainterCreate(PortWnd window, int backBuffer);
// Destroys a painter; null is ignored.
void PnPainterDestroy(NPanel::IPainter* painter);

// A bitmap from width x height 0xAARRGGBB pixels, rows top to bottom, no
// padding. Null for an empty or too large size.
HPnBitmap PnBitmapCreate(const u32* pixels, const NPanel::PnSize& size);
// Deletes a bitmap; null is ignored.
void PnBitmapDestroy(HPnBitmap bitmap);

// The number of fonts in the painters' shared cache (0 when no painter
// lives).
u32 PnPainterFontCount();

