// The push button and the face bitmap of buttons and check boxes.
#include "Tools/Services/Panel/PnCtlButton.h"

#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Tools/Services/Panel/PnColorScheme.h"

namespace NPanel {
namespace IButton {

namespace {

// One row of the face: three left pixels, the middle run, three right pixels.
struct FaceRow {
    // Seven colours describe a row of any width, because the columns from x = 3 to w - 4 all take
    // mid. CreateFace and PaintFace both draw from these rows, so a shading change here reaches
    // both.
    PnColor l0, l1, l2, mid, r0, r1, r2;
};

// Row y of a w x h face (w, h at least 6).
FaceRow FaceRowAt(i32 y, i32 h, int pressed, PnColor F) {
    const PnColor B = PanelGetColor(8);
    auto s = [](PnColor c, u32 n, u32 d) { return PnColorScale(c, n, d); };
    if (y == 0)
        return {B, s(B, 83, 100), s(B, 73, 100), s(B, 69, 100), s(B, 73, 100), s(B, 83, 100), B};
    if (y == 1)
        return {s(B, 83, 100), s(B, 45, 100), s(B, 16, 100), 0, s(B, 16, 100), s(B, 93, 100), s(B, 124, 100)};
    if (y == h - 1)
        return {B, s(B, 120, 97), s(B, 136, 97), s(B, 144, 97), s(B, 136, 97), s(B, 120, 100), B};
    if (y == h - 2)
        return {s(B, 81, 97), s(B, 90, 97), s(B, 16, 97), 0, s(B, 16, 97), s(B, 135, 100), s(B, 120, 100)};
    if (y == h - 3)
        return {s(B, 73, 100), s(B, 16, 100), s(F, 39, 100), s(F, 58, 100), s(F, 24, 225), s(B, 16, 100),
                s(B, 140, 100)};
    if (y == 2)
        return {s(B, 73, 100), s(B, 16, 100), s(F, 75, 100), s(F, pressed ? 62 : 217, 100), s(F, 42, 100),
                s(B, 16, 100), s(B, 140, 100)};
    // Pressing changes only the third column here and the middle of row 2; the gradient stays the
    // same. On a face 6 high the returns above catch rows 0 to 5, so InnerShade is not reached
    // with inner = 0, which would divide by zero.
    return {s(B, 69, 100), 0, s(F, pressed ? 62 : 168, 100), s(F, InnerShade(y - 3, h - 6), 100), s(F, 68, 225), 0,
            s(B, 148, 100)};
}

}  // namespace

// With inner = 10, row 0 gives 100, row 5 gives 80 and row 9 gives 64. The product is taken in 64
// bits so that a very tall face cannot overflow it.
u32 InnerShade(i32 i, i32 inner) { return u32(i64(inner - i) * 40 / inner + 60); }

HPnBitmap CreateFace(PnSize size, int pressed, PnColor F) {
    const i32 w = size.cx;
    const i32 h = size.cy;
    // The six rim columns and six rim rows need at least 6 pixels each way. The area is compared
    // in 64 bits, as the product of two i32 sizes can overflow; 2048 x 2048 is just allowed.
    if (w < 6 || h < 6 || i64(w) * i64(h) > FACE_BITMAP_MAX_PIXELS)
        return nullptr;
    u32* px = static_cast<u32*>(MEMALLOC(size_t(w) * size_t(h) * sizeof(u32)));
    // Rows are written top to bottom; on a face of 6 rows the later rows
    // overwrite the earlier ones where they meet, as the rim's rows win.
    auto put = [&](i32 y, const FaceRow& r) {
        u32* p = px + size_t(y) * size_t(w);
        p[0] = r.l0;
        p[1] = r.l1;
        p[2] = r.l2;
        for (i32 x = 3; x < w - 3; ++x)
            p[x] = r.mid;
        p[w - 3] = r.r0;
        p[w - 2] = r.r1;
        p[w - 1] = r.r2;
    };
    for (i32 y : {0, 1, 2})
        put(y, FaceRowAt(y, h, pressed, F));
    for (i32 y = 3; y < h - 3; ++y)
        put(y, FaceRowAt(y, h, pressed, F));
    for (i32 y : {h - 3, h - 2, h - 1})
        put(y, FaceRowAt(y, h, pressed, F));
    HPnBitmap bitmap = PnBitmapCreate(px, size);
    MemFree(px);
    return bitmap;
}

void PaintFace(IPainter* painter, PnSize size, int pressed, PnColor F) {
    const i32 w = size.cx;
    const i32 h = size.cy;
    if (w < 6 || h < 6)
        return;
    // Rows [top, bottom) that share one FaceRow, as rectangles: the six rim
    // columns and the middle run.
    auto band = [&](i32 top, i32 bottom, const FaceRow& r) {
        const PnColor cols[6] = {r.l0, r.l1, r.l2, r.r0, r.r1, r.r2};
        const i32 xs[6] = {0, 1, 2, w - 3, w - 2, w - 1};
        // A face exactly 6 wide has no middle run, so the rectangle would be empty.
        if (w > 6)
            painter->FillRect({3, top, w - 3, bottom}, r.mid);
        for (int i = 0; i < 6; ++i)
            painter->FillRect({xs[i], top, xs[i] + 1, bottom}, cols[i]);
    };
    band(0, 1, FaceRowAt(0, h, pressed, F));
    band(1, 2, FaceRowAt(1, h, pressed, F));
    band(2, 3, FaceRowAt(2, h, pressed, F));
    // The gradient falls through at most 41 shades: one band per shade, its
    // last row found by halving (the shade never rises down the face).
    const i32 inner = h - 6;
    for (i32 i = 0; i < inner;) {
        // With inner = 200, row 0 has shade 100 alone and rows 1 to 5 share 99, so the second pass
        // starts at i = 1 and ends with lo = 5.
        const u32 shade = InnerShade(i, inner);
        i32 lo = i, hi = inner - 1;   // InnerShade(lo) == shade
        while (lo < hi) {
            // The midpoint rounds up so that lo = mid makes progress: with lo = 4 and hi = 5,
            // rounding down would give 4 again and loop forever.
            const i32 mid = lo + (hi - lo + 1) / 2;
            if (InnerShade(mid, inner) == shade)
                lo = mid;
            else
                hi = mid - 1;
        }
        // Inner row i is face row 3 + i, and the extra 1 makes the bottom exclusive. One FaceRow
        // serves the whole band because only the shade depends on y there.
        band(3 + i, 3 + lo + 1, FaceRowAt(3 + i, h, pressed, F));
        i = lo + 1;
    }
    band(h - 3, h - 2, FaceRowAt(h - 3, h, pressed, F));
    band(h - 2, h - 1, FaceRowAt(h - 2, h, pressed, F));
    band(h - 1, h, FaceRowAt(h - 1, h, pressed, F));
}

void DrawFace(IPainter* painter, HPnBitmap* cache, PnSize size, int pressed, PnColor F) {
    // The cache is not checked against size, pressed or F, so the owner must drop it whenever one
    // of them changes. A null result is not remembered: the bitmap is tried again at the next
    // paint.
    if (!*cache)
        *cache = CreateFace(size, pressed, F);
    if (*cache)
        painter->DrawBitmap({0, 0, size.cx, size.cy}, *cache);
    else
        PaintFace(painter, size, pressed, F);
}

CButton::CButton(const wchar* label) : CControl(PN_KIND_OTHER), m_label(StrDup(label ? label : u"")) {}

CButton::~CButton() {
    PnBitmapDestroy(m_face);
    MemFree(m_label);
}

void CButton::DropFace() {
    PnBitmapDestroy(m_face);
    // Null is what makes DrawFace build a new face; a stale handle would be drawn after its
    // destruction.
    m_face = nullptr;
}

void CButton::SetPressed(int pressed) {
    m_pressed = pressed;
    // The pressed look is baked into the bitmap, so repainting alone would show the old state.
    DropFace();
    Invalidate();
}

int CButton::OnKeyDown(int key, int) {
    if (key != PN_KEY_SPACE)
        return 0;
    SetPressed(1);
    return 1;
}

int CButton::OnKeyUp(int key, int) {
    if (key != PN_KEY_SPACE)
        return 0;
    SetPressed(0);
    NotifyDeferred(1);
    return 1;
}

void CButton::OnMouseDown(int button, int, PnPoint) {
    if (button != PN_BUTTON_LEFT)
        return;
    // The capture brings the release here even when the mouse has left the button, so the pressed
    // look can be undone.
    SetCapture(1);
    SetFocus(this);
    SetPressed(1);
}

// The second press of a quick pair arrives as a double click; treated as a press, it makes two
// fast clicks count twice.
void CButton::OnDoubleClick(int button, int modifiers, PnPoint point) { OnMouseDown(button, modifiers, point); }

void CButton::OnMouseUp(int button, int, PnPoint point) {
    if (button != PN_BUTTON_LEFT || !m_pressed)
        return;
    SetCapture(0);
    // The right and bottom edges are exclusive: a button 80 wide accepts x from 0 to 79. A release
    // outside cancels the click without notifying.
    if (point.x >= 0 && point.x < m_size.cx && point.y >= 0 && point.y < m_size.cy)
        NotifyDeferred(1);
    SetPressed(0);
}

void CButton::Paint(IPainter* painter) {
    DrawFace(painter, &m_face, m_size, m_pressed, PanelGetColor(0));
    const i32 tw = painter->GetTextWidth(m_label);
    const i32 th = painter->GetTextHeight(m_label);
    // A label wider than the button gets a negative x and sticks out on both sides: width 50 and
    // text 70 give -10.
    painter->DrawText(m_label, {(m_size.cx - tw) / 2, (m_size.cy - th) / 2}, 0xFFFFFFFFu);
}

void CButton::OnColorSchemeChanged() {
    DropFace();
    CControl::OnColorSchemeChanged();
}

// DrawFace would otherwise draw the bitmap of the old size into the new rectangle.
void CButton::OnResize(PnSize) { DropFace(); }

CButton* Create(const wchar* label) { return new CButton(label); }

}  // namespace IButton
}  // namespace NPanel

void PanelAddButton(HPanel panel, const char* id, const char* parentId, const wchar* label) {
    PanelAddControl(panel, id, parentId, NPanel::IButton::Create(label));
}
