// The painter over the graphics layer's memory surfaces: a back buffer of the
// client area or a surface of the whole window, an origin stack applied as
// the viewport origin, a clip stack, and a font cache shared by every
// painter.
#include "Tools/Services/Panel/PnPainter.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Core/Collections/Array.h"
#include "Port/Gdi/Gdi.h"
#include "Port/Gdi/GdiText.h"
#include "Tools/Services/Panel/PnColorScheme.h"

using namespace NPanel;

namespace {

// Drawn with GDI_R2_XORPEN this flips the 24 colour bits of a pixel and leaves its top byte alone:
// 0x00123456 becomes 0x00EDCBA9, and a second pass brings 0x00123456 back.
constexpr GdiColor WHITE = 0x00FFFFFFu;
constexpr u32 FACE_CHARS = 64;   // 63 characters and the terminator

// ---------------------------------------------------------------------------
// The font cache shared by all painters
// ---------------------------------------------------------------------------

struct FontEntry {
    wchar face[FACE_CHARS];
    i32 size;
    u32 flags;
    CGdiFont* font;   // null when no face could be loaded
};

// Lives from the construction of the first painter to the destruction of the last, counted in
// painters. A font pointer handed out by FontCacheGet is therefore good for as long as some
// painter exists.
struct FontCache {
    TArray<FontEntry> entries;
    u32 painters = 0;
};
FontCache* s_fontCache = nullptr;

void FontCacheAddPainter() {
    if (!s_fontCache)
        s_fontCache = new FontCache;
    ++s_fontCache->painters;
}

// Must pair with one FontCacheAddPainter. The last release deletes the fonts and nulls the
// pointer, so that the next painter starts a fresh cache and PnPainterFontCount reports 0 in
// between.
void FontCacheReleasePainter() {
    ASSERT(s_fontCache && s_fontCache->painters);
    if (--s_fontCache->painters)
        return;
    for (u32 i = 0; i < s_fontCache->entries.Count(); ++i)
        delete s_fontCache->entries[i].font;
    delete s_fontCache;
    s_fontCache = nullptr;
}

// Finds a font by size, flags and face, the face without regard to case, or creates and stores it.
// Needs a living painter, since it uses s_fontCache unchecked.
CGdiFont* FontCacheGet(const wchar* face, i32 size, u32 flags) {
    FontEntry key;
    // The name is cut to 63 characters before the search, so an overlong face matches the entry
    // stored for it earlier instead of adding another. A null face is looked up as the empty name.
    StrCopy(key.face, face ? face : u"", FACE_CHARS);
    for (u32 i = 0; i < s_fontCache->entries.Count(); ++i) {
        const FontEntry& e = s_fontCache->entries[i];
        if (e.size == size && e.flags == flags && StrCmpI(e.face, key.face) == 0)
            return e.font;
    }
    key.size = size;
    key.flags = flags;
    // A negative height asks GDI for the character height rather than the cell height, which would
    // include the internal leading.
    key.font = CGdiFont::Create(key.face, -size, (flags & PN_FONT_BOLD) ? GDI_FW_BOLD : GDI_FW_NORMAL,
                                (flags & PN_FONT_ITALIC) != 0,
                                (flags & PN_FONT_ANTIALIAS) ? GDI_ANTIALIASED_QUALITY : GDI_DEFAULT_QUALITY);
    // A font that could not be created is stored too, as null, so the same request is answered
    // from the cache and the load is not tried again.
    s_fontCache->entries.Add(key);
    return key.font;
}

inline GdiRect ToGdi(const PnRect& r) { return {r.left, r.top, r.right, r.bottom}; }
inline u32 TextLength(const wchar* text) { return text ? StrLen(text) : 0; }

// ---------------------------------------------------------------------------
// The painter
// ---------------------------------------------------------------------------

class CPainter final : public IPainter {
public:
    CPainter(PortWnd window, int backBuffer) : m_backBuffer(backBuffer), m_window(window) {
        FontCacheAddPainter();
        // The bottom entry of the origin stack has to be there before a surface is taken, because
        // TakeSurface ends in ApplyOrigin, which reads the top of the stack.
        m_stack.Add({0, 0});
        if (m_backBuffer) {
            PortRect client = {};
            PortWindowGetClientRect(window, &client);
            TakeSurface(client.right - client.left, client.bottom - client.top);
        } else {
            UseWindowDC();
        }
    }

    // Expects balanced use: every PushClip popped, and the origin stack back to the one entry the
    // constructor added.
    ~CPainter() override {
        FontCacheReleasePainter();
        ASSERT(m_clipStack.Count() == 0);
        ASSERT(m_stack.Count() == 1);
        delete m_dc;
        delete m_surface;
        delete m_bitmapDc;
    }

    void ClipRect(const PnRect& rect) override { m_dc->IntersectClipRect(ToGdi(rect)); }

    // The clip can only be narrowed by intersection, so it is removed altogether first and then
    // cut back to the saved box. Example: a saved left edge of 100 with the origin now at 30 is
    // passed as 70, which lands on pixel 100 again, even if the origin moved since PushClip.
    void PopClip() override {
        ASSERT(m_clipStack.Count() > 0);
        SavedClip saved = m_clipStack.Pop();
        m_dc->RemoveClip();
        if (saved.has) {
            // The saved rectangle is in surface pixels; intersecting in
            // logical coordinates takes the origin off first.
            GdiPoint org = m_dc->ViewportOrg();
            m_dc->IntersectClipRect({saved.r.left - org.x, saved.r.top - org.y, saved.r.right - org.x,
                                     saved.r.bottom - org.y});
        }
    }

    void PushClip() override {
        SavedClip saved = {false, {0, 0, 0, 0}};
        saved.has = m_dc->ClipBox(&saved.r);
        m_clipStack.Add(saved);
    }

    void DrawEllipse(const PnRect& rect, PnColor lineColor, PnColor fillColor) override {
        m_dc->SetPenColor(PnColorToGdi(lineColor));
        if (fillColor >> 24) {
            m_dc->SetBrushColor(PnColorToGdi(fillColor));
            m_dc->Ellipse(ToGdi(rect));
        } else {
            // An arc whose start and end points coincide runs all the way round, which gives the
            // outline without touching the inside.
            m_dc->Arc(ToGdi(rect), {rect.left, rect.top}, {rect.left, rect.top});
        }
    }

    void DrawBitmap(const PnRect& rect, HPnBitmap bitmap) override {
        if (!bitmap)
            return;
        // The source context is kept between calls, so drawing one bitmap repeatedly builds it
        // once. It is rebuilt when the bitmap pointer differs from the one it was made for.
        if (!m_bitmapDc || m_bitmapDc->Surface() != bitmap) {
            delete m_bitmapDc;
            m_bitmapDc = new CGdiDc(bitmap);
        }
        m_dc->BitBlt(rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, *m_bitmapDc, 0, 0,
                     GDI_SRCCOPY);
    }

    void DrawLine(const PnPoint& from, const PnPoint& to, PnColor color) override {
        m_dc->SetPenColor(PnColorToGdi(color));
        m_dc->MoveTo(from.x, from.y);
        m_dc->LineTo(to.x, to.y);
        // LineTo stops one pixel short of its end point, as in GDI, so the last pixel is set
        // separately.
        m_dc->SetPixel(to.x, to.y, PnColorToGdi(color));
    }

    void DrawXorLine(const PnPoint& from, const PnPoint& to) override {
        m_dc->SetPenColor(WHITE);
        // SetRop2 returns the mode it replaces. It is put back after the line, otherwise later
        // drawing on this context would be combined with exclusive-or as well.
        u32 old = m_dc->SetRop2(GDI_R2_XORPEN);
        m_dc->MoveTo(from.x, from.y);
        m_dc->LineTo(to.x, to.y);
        m_dc->SetRop2(old);
        m_dc->SetPixel(to.x, to.y, WHITE);
    }

    void SetPixel(i32 x, i32 y, PnColor color) override { m_dc->SetPixel(x, y, PnColorToGdi(color)); }

    void FillPolygon(u32 count, const PnPoint* points, PnColor lineColor, PnColor fillColor) override {
        if (!points || !count)
            return;
        m_dc->SetPenColor(PnColorToGdi(lineColor));
        m_dc->SetBrushColor(PnColorToGdi(fillColor));
        // The points are handed over by a cast instead of a copy, so both types must hold x and y
        // in the same layout; the size check guards part of that.
        static_assert(sizeof(PnPoint) == sizeof(GdiPoint));
        m_dc->Polygon(reinterpret_cast<const GdiPoint*>(points), count);
    }

    void DrawBevel(const PnRect& rect, PnColor color, int raised, int fill) override {
        GdiColor light = PnColorToGdi(PnColorScale(color, 143, 99));
        GdiColor dark = PnColorToGdi(PnColorScale(color, 41, 99));
        // Swapping the two colours is what turns a raised bevel into a sunken one. The fill is
        // inset by one pixel on each side so that it leaves the edges standing.
        m_dc->Bevel(ToGdi(rect), raised ? light : dark, raised ? dark : light);
        if (fill)
            FillRect({rect.left + 1, rect.top + 1, rect.right - 1, rect.bottom - 1}, color);
    }

    void FillRect(const PnRect& rect, PnColor color) override {
        // Rectangle outlines with the pen and fills with the brush, so both get the same colour;
        // otherwise the border would keep the colour of the previous drawing.
        m_dc->SetPenColor(PnColorToGdi(color));
        m_dc->SetBrushColor(PnColorToGdi(color));
        m_dc->Rectangle(ToGdi(rect));
    }

    void XorRect(const PnRect& rect) override {
        m_dc->SetPenColor(WHITE);
        m_dc->SetBrushColor(WHITE);
        u32 old = m_dc->SetRop2(GDI_R2_XORPEN);
        m_dc->Rectangle(ToGdi(rect));
        m_dc->SetRop2(old);
    }

    void FrameRect(const PnRect& rect, PnColor color) override { m_dc->FrameRect(ToGdi(rect), PnColorToGdi(color)); }

    void ScreenXorLine(const PnPoint& from, const PnPoint& to) override {
        GdiPoint pts[2] = {{from.x, from.y}, {to.x, to.y}};
        ScreenXor(pts, 2);
    }

    void ScreenXorRect(const PnRect& r) override {
        // Rectangles are half-open, so the far edges lie one pixel inside: left 10 and right 20
        // draw at 10 and 19. The fifth point repeats the first to close the outline.
        GdiPoint pts[5] = {{r.left, r.top}, {r.right - 1, r.top}, {r.right - 1, r.bottom - 1},
                           {r.left, r.bottom - 1}, {r.left, r.top}};
        ScreenXor(pts, 5);
    }

    void DrawText(const wchar* text, const PnPoint& at, PnColor color) override {
        m_dc->SetTextColor(PnColorToGdi(color));
        m_dc->SetBkTransparent(true);
        m_dc->SetTextAlign(GDI_TA_LEFT | GDI_TA_TOP);
        GdiTextOut(*m_dc, at.x, at.y, text, TextLength(text));
    }

    void SetFont(const wchar* face, i32 size, u32 flags) override {
        m_dc->SelectFont(FontCacheGet(face, size, flags));
    }

    void Present() override {
        PortRect paint;
        PortWindowBeginPaint(m_window, &paint);
        // The whole surface is copied, whatever part the paint rectangle names. The rows are
        // packed without padding, so the width also serves as the row pitch.
        PortWindowPresentPixels(m_window, 0, 0, m_surface->Width(), m_surface->Height(), m_surface->Pixels(),
                                m_surface->Width());
        PortWindowEndPaint(m_window);
    }

    void PresentToWindow() override {
        PortWindowPresentFramePixels(m_window, 0, 0, m_surface->Width(), m_surface->Height(), m_surface->Pixels(),
                                     m_surface->Width());
    }

    // Replaces the surface and its context, so what was drawn before is gone and a pointer from
    // GetDC taken earlier is dangling. The origin and the selected font carry over.
    void UseWindowDC() override {
        delete m_bitmapDc;
        m_bitmapDc = nullptr;
        PortRect r = {};
        PortWindowGetWindowRect(m_window, &r);
        TakeSurface(r.right - r.left, r.bottom - r.top);
    }

    bool IsRectVisible(const PnRect& rect) override {
        PortRect u;
        if (!PortWindowGetUpdateRect(m_window, &u))
            return true;
        const PnPoint& o = m_stack.Top();
        i32 l = rect.left + o.x, t = rect.top + o.y, r = rect.right + o.x, b = rect.bottom + o.y;
        // The overlap must be at least one pixel in both directions. An update rectangle ending at
        // 50 and a rectangle starting at 50 only touch, and the test 50 < 50 fails.
        return (l > u.left ? l : u.left) < (r < u.right ? r : u.right) &&
               (t > u.top ? t : u.top) < (b < u.bottom ? b : u.bottom);
    }

    i32 GetTextHeight(const wchar* text) override { return GdiTextExtent(*m_dc, text, TextLength(text)).cy; }
    i32 GetTextWidth(const wchar* text) override { return GdiTextExtent(*m_dc, text, TextLength(text)).cx; }

    void ResetOrigin() override {
        // Replaces just the top entry, so a PopOrigin after it still returns to the origin that
        // was saved beneath.
        m_stack.Top() = {0, 0};
        ApplyOrigin();
    }

    void PopOrigin() override {
        ASSERT(m_stack.Count() > 1);
        m_stack.Pop();
        ApplyOrigin();
    }

    void PushOrigin() override {
        // Copied to a local first, because adding may move the array's storage while a reference
        // to its top is still in use. The new top equals the old one, so the viewport need not be
        // set again.
        PnPoint top = m_stack.Top();
        m_stack.Add(top);
    }

    void OffsetOrigin(const PnPoint& delta) override {
        m_stack.Top().x += delta.x;
        m_stack.Top().y += delta.y;
        ApplyOrigin();
    }

    CGdiDc* GetDC() override { return m_dc; }

private:
    struct SavedClip {
        bool has;
        GdiRect r;   // surface pixels
    };

    // A new surface of the size (at least 1 x 1) with a context in the
    // painter's state: origin, no clip, no font selected.
    void TakeSurface(i32 width, i32 height) {
        // A window without an area still gets a 1 x 1 surface, and a size that cannot be allocated
        // falls back to the same, so that drawing calls have a context to work on.
        CGdiSurface* s = CGdiSurface::Create(width > 0 ? width : 1, height > 0 ? height : 1);
        if (!s)
            s = CGdiSurface::Create(1, 1);
        // Read before the old context is deleted, to select the same font in the new one; on the
        // first call there is no context and the font is null. The context goes before the surface
        // it draws on.
        CGdiFont* font = m_dc ? m_dc->Font() : nullptr;
        delete m_dc;
        delete m_surface;
        m_surface = s;
        m_dc = new CGdiDc(m_surface);
        m_dc->SelectFont(font);
        ApplyOrigin();
    }

    void ApplyOrigin() {
        const PnPoint& o = m_stack.Top();
        m_dc->SetViewportOrg(o.x, o.y);
    }

    // Dotted white exclusive-or on the window's client image, at the current
    // origin.
    void ScreenXor(const GdiPoint* pts, u32 count) {
        PortRect client = {};
        if (!PortWindowGetClientRect(m_window, &client) || client.right <= 0 || client.bottom <= 0)
            return;
        CGdiSurface* s = CGdiSurface::Create(client.right, client.bottom);
        if (!s)
            return;
        // Works on a temporary copy of the window's pixels, leaving the painter's own surface
        // unchanged. If the pixels cannot be read, nothing is drawn and the copy is just freed.
        if (PortWindowReadPixels(m_window, client, s->Pixels())) {
            CGdiDc dc(s);
            const PnPoint& o = m_stack.Top();
            dc.SetViewportOrg(o.x, o.y);
            dc.SetPenColor(WHITE);
            dc.SetPenStyle(GDI_PS_DOT);
            // With a transparent background the gaps of the dotted pen leave the pixels alone, so
            // drawing the same shape again restores the picture.
            dc.SetBkTransparent(true);
            dc.SetRop2(GDI_R2_XORPEN);
            dc.Polyline(pts, count);
            PortWindowPresentPixels(m_window, 0, 0, s->Width(), s->Height(), s->Pixels(), s->Width());
        }
        delete s;
    }

    int m_backBuffer;
    TArray<SavedClip> m_clipStack;
    CGdiSurface* m_surface = nullptr;
    CGdiDc* m_dc = nullptr;
    CGdiDc* m_bitmapDc = nullptr;
    TArray<PnPoint> m_stack;
    PortWnd m_window;
};

}  // namespace

IPainter* PnPainterCreate(PortWnd window, int backBuffer) { return new CPainter(window, backBuffer); }

void PnPainterDestroy(IPainter* painter) { delete painter; }

u32 PnPainterFontCount() { return s_fontCache ? s_fontCache->entries.Count() : 0; }

HPnBitmap PnBitmapCreate(const u32* pixels, const PnSize& size) {
    if (!pixels)
        return nullptr;
    CGdiSurface* s = CGdiSurface::Create(size.cx, size.cy);
    // The factors are widened to size_t before multiplying, so the byte count is not computed in
    // 32 bits. The caller keeps its pixel array; the bitmap holds a copy.
    if (s)
        MemCopy(s->Pixels(), pixels, size_t(size.cx) * size_t(size.cy) * sizeof(u32));
    return s;
}

void PnBitmapDestroy(HPnBitmap bitmap) { delete bitmap; }
