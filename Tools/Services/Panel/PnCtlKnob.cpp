// The knob and its face.
#include "Tools/Services/Panel/PnCtlKnob.h"

#include <cmath>

#include "Core/Basics/Mem.h"
#include "Tools/Services/Panel/PnColorScheme.h"

namespace NPanel {
namespace IKnob {

namespace {

// Shows a float as a rotary knob and changes it by vertical dragging. RenderFace computes the
// shaded disc and value ring into a bitmap cached in m_face, and Paint adds the pointer line from
// PointerEnd on top. A press records the start point and value, moves derive the new value from
// these through SetValue, and the release sends the value once more as final.
constexpr double PI = 3.14159265358979323846;

// Eases from 0 at lo to 1 at hi with a flat slope at both ends: a quarter of the way gives (3 -
// 0.5) * 0.0625 = 0.156.
double Smooth(double lo, double hi, double r) {
    if (r <= lo)
        return 0;
    if (r >= hi)
        return 1;
    const double z = (r - lo) / (hi - lo);
    return (3 - 2 * z) * z * z;
}

// Mixes channel by channel, with s from 0 (a) to 1 (b). The input alpha is ignored and the result
// is opaque.
PnColor Blend(PnColor a, PnColor b, double s) {
    PnColor out = 0xFF000000u;
    for (int shift = 0; shift < 24; shift += 8) {
        const double ca = double((a >> shift) & 0xFF), cb = double((b >> shift) & 0xFF);
        out |= PnColor(u32(ca + (cb - ca) * s) & 0xFF) << shift;
    }
    return out;
}

}  // namespace

HPnBitmap RenderFace(PnSize size, float value, PnColor base) {
    const i32 w = size.cx, h = size.cy;
    if (w < 6 || h < 6)
        return nullptr;
    const PnColor back = PanelGetColor(8);
    const PnColor accent = PanelGetColor(4);
    const PnColor black = 0xFF000000u;
    // One pixel in the face's units, where the radius is 1. For 40 pixels p is 0.05, so the ring
    // edges e1, e2 and e3 are 0.8, 0.9 and 1.0.
    const double p = 1.0 / (double(w > h ? w : h) * 0.5);
    const double e1 = 0.75 + p, e2 = e1 + 2 * p, e3 = e2 + 2 * p;
    u32* px = static_cast<u32*>(MEMALLOC(size_t(w) * size_t(h) * sizeof(u32)));
    for (i32 i = 0; i < h; ++i) {
        const double fy = ((i + 0.5) / h - 0.5) * 2;
        for (i32 j = 0; j < w; ++j) {
            const double fx = ((j + 0.5) / w - 0.5) * 2;
            const double r = std::sqrt(fx * fx + fy * fy);
            double t = std::atan2(fy, fx);
            if (t < 0)
                t += 2 * PI;
            const double u = std::fmod(t - PI / 4 + 2 * PI, 2 * PI);
            // Light falls from the upper left: y grows downwards, so l is 1 at 225 degrees and 0
            // at 45 degrees, the lower right. The disc is scaled from 50% to 175% by it, and the
            // outer rim the opposite way.
            const double l = u < PI ? u / PI : 1 - (u - PI) / PI;
            const PnColor lit = PnColorScale(base, u32(std::floor((l * 1.25 + 0.5) * 100)), 100);
            const PnColor shade = PnColorScale(back, u32(std::floor(((1 - l) * 1.25 + 0.5) * 100)), 100);
            // The position along the ring: 0 at 135 degrees, 5/6 at 360 and 1 at 45. A value of
            // 0.5 therefore fills up to 270 degrees, the top.
            const double q = t <= 3 * PI / 4 ? t / (PI / 4) / 6 + 5.0 / 6 : (t - 3 * PI / 4) / (5 * PI / 4) * 5 / 6;
            const bool inGap = t > PI / 4 && t < 3 * PI / 4;
            const PnColor arc = q < value && !inGap ? accent : back;
            PnColor c;
            // Zones run from the centre outwards, and each test relies on the ones before it
            // having failed. The blends soften the edges over about a pixel on either side.
            if (r < 0.55 - p)
                c = base;
            else if (r < 0.55 + p)
                c = Blend(base, lit, Smooth(0.55 - p, 0.55 + p, r));
            else if (r < 0.75 - p)
                c = lit;
            else if (r < e1)
                c = Blend(lit, black, Smooth(0.75 - p, e1, r));
            else if (r < e1 + p)
                c = Blend(black, arc, Smooth(e1 - p, e1 + p, r));
            else if (r < e2 + p)
                c = Blend(arc, shade, Smooth(e2 - p, e2 + p, r));
            else if (r < e3 + p)
                c = Blend(shade, back, Smooth(e3 - p, e3 + p, r));
            else
                c = back;
            px[size_t(i) * size_t(w) + size_t(j)] = c | 0xFF000000u;
        }
    }
    HPnBitmap bitmap = PnBitmapCreate(px, size);
    MemFree(px);
    return bitmap;
}

PnPoint PointerEnd(PnSize size, float value) {
    // The same 270-degree sweep as the ring: 135 degrees for 0, the top for 0.5, 45 degrees for 1.
    const double a = double(value) * 1.5 * PI + 0.75 * PI;
    const i32 w = size.cx, h = size.cy;
    return {w / 2 + i32(std::lround(std::cos(a) * 0.65 * w * 0.5)),
            h / 2 + i32(std::lround(std::sin(a) * 0.65 * h * 0.5))};
}

CKnob::CKnob(float* bound) : CControl(PN_KIND_OTHER), m_value(bound ? *bound : 0.0f), m_bound(bound) {}

CKnob::~CKnob() { PnBitmapDestroy(m_face); }

void CKnob::DropFace() {
    PnBitmapDestroy(m_face);
    m_face = nullptr;
}

void CKnob::SetValue(float value, int final) {
    m_value = value;
    // Written before Notify, so a callback that reads the bound float sees the new value. No
    // clamping is done here.
    if (m_bound)
        *m_bound = value;
    DropFace();
    Notify(final);
}

void CKnob::OnFocus(int) { Invalidate(); }

int CKnob::OnKeyDown(int, int) { return 0; }

void CKnob::OnMouseDown(int button, int, PnPoint point) {
    if (button != PN_BUTTON_LEFT)
        return;
    m_dragging = 1;
    m_downPos = point;
    m_startValue = m_value;
    SetFocus(this);
    SetCapture(1);
    Invalidate();
}

void CKnob::OnMouseMove(int, PnPoint point) {
    if (!m_dragging)
        return;
    // Measured from the press, not from the last move, so rounding does not add up. From 0.5,
    // moving 30 pixels up gives 0.5 + 0.3 = 0.8.
    float v = m_startValue - float(point.y - m_downPos.y) / DRAG_RANGE_PIXELS;
    v = v < 0 ? 0 : v > 1 ? 1 : v;
    SetValue(v, 0);
    Invalidate();
}

void CKnob::OnMouseUp(int button, int, PnPoint) {
    if (button != PN_BUTTON_LEFT || !m_dragging)
        return;
    // Sent even for a click without movement; m_dragging is still set while the callback runs.
    SetValue(m_value, 1);
    m_dragging = 0;
    SetCapture(0);
    Invalidate();
}

void CKnob::Paint(IPainter* painter) {
    const i32 w = m_size.cx, h = m_size.cy;
    // For a face too small to render this stays null, and just the pointer is drawn.
    if (!m_face)
        m_face = RenderFace(m_size, m_value, PanelGetColor(0));
    if (m_face)
        painter->DrawBitmap({0, 0, w, h}, m_face);
    painter->DrawLine({w / 2, h / 2}, PointerEnd(m_size, m_value), PanelGetColor(4));
}

void CKnob::OnColorSchemeChanged() {
    // The scheme's colours are baked into the bitmap, so a repaint alone would show the old ones.
    DropFace();
    CControl::OnColorSchemeChanged();
}

void CKnob::OnResize(PnSize) { DropFace(); }

void CKnob::Refresh() {
    if (m_bound)
        m_value = *m_bound;
    DropFace();
    Invalidate();
}

CKnob* Create(float* bound) { return new CKnob(bound); }

}  // namespace IKnob
}  // namespace NPanel

void PanelAddKnob(HPanel panel, const char* id, const char* parentId, float* bound) {
    PanelAddControl(panel, id, parentId, NPanel::IKnob::Create(bound));
}
