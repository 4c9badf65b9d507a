// The colour picker: the HSV and RGB models, the field and strip images, the
// channel rows and the screen picking.
#include "Tools/Services/Panel/PnCtlColorPick.h"

#include <cmath>

#include "Core/Basics/Error.h"
#include "Core/Basics/StrFmt.h"
#include "Port/Window/Window.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnCtlCheckBox.h"
#include "Tools/Services/Panel/PnCtlEdit.h"
#include "Tools/Services/Panel/PnCtlLabel.h"

namespace NPanel {
namespace NColorPick {

namespace {

// Ids of the picker's edits and radio boxes, unique in the process.
u32 s_childIds = 0;

// The test is written as a negation because every comparison with NaN is false, so NaN takes the 0
// branch; testing c <= 0 instead would let it through.
float Clamp01(float c) {
    if (!(c > 0.0f))   // NaN as well
        return 0.0f;
    return c < 1.0f ? c : 1.0f;
}

// floor(v) of a number of levels, with a tolerance of a thousandth of a level:
// a channel computed from a byte (k / 255, 1 - k / 255) comes back to that
// byte instead of one below it through the float's rounding.
i32 Levels(float v) { return i32(std::floor(v + 0.001f)); }

// Clamping comes before the scaling, so a channel outside 0..1 ends up as 0 or 255 and cannot
// spill into the neighbouring bytes when PackColor shifts it.
u32 ByteOf(float c) {
    const i32 b = Levels(Clamp01(c) * 255.0f);
    return u32(b > 255 ? 255 : b);
}

// An opaque pixel of the channels.
u32 Opaque(const PnRgb& c) { return PackColor(c.r, c.g, c.b, 1.0f); }

// The shift of a channel's byte in 0xAARRGGBB.
constexpr int SHIFT_RED = 16, SHIFT_GREEN = 8, SHIFT_BLUE = 0, SHIFT_ALPHA = 24;

// The byte must be in 0..255, since it is not masked and a larger one would change the channel
// above. For example 0xFF102030 with shift 8 and byte 0xAB becomes 0xFF10AB30.
u32 WithByte(u32 color, int shift, u32 byte) { return (color & ~(0xFFu << shift)) | (byte << shift); }

// A number typed into an edit; text that is not one reads as 0.
float EditNumber(const wchar* text) { return float(StrToDouble(text, nullptr)); }

}  // namespace

// The hue is a fraction of a full turn, expected in 0..1. The turn is cut into six sectors: in
// each, one channel stays at v, one stays at p and the third moves between them. For h 0.25, s 1,
// v 1: h6 is 1.5, sector 1, f 0.5, q 0.5 and p 0, which gives {0.5, 1, 0}.
PnRgb HsvToRgb(float h, float s, float v) {
    if (s == 0.0f)
        return {v, v, v};
    float h6 = h * 6.0f;
    // A hue of exactly 1 is the same red as 0. Without the wrap it would be sector 6 and fall into
    // the default case, which is meant for sector 5.
    if (h6 >= 6.0f)
        h6 = 0.0f;
    const float fi = std::floor(h6);
    const int i = int(fi);
    const float f = h6 - fi;
    const float p = v * (1.0f - s);
    const float q = v * (1.0f - s * f);
    const float t = v * (1.0f - s * (1.0f - f));
    switch (i) {
    case 0: return {v, t, p};
    case 1: return {q, v, p};
    case 2: return {p, v, t};
    case 3: return {p, q, v};
    case 4: return {t, p, v};
    default: return {v, p, q};
    }
}

// The inverse of HsvToRgb, with the hue again as a fraction of a turn. For {0.5, 1, 0}: d is 1, dr
// about 0.583, db about 0.667, and as green is the largest the hue is 1/3 + 0.583 - 0.667 = 0.25.
PnHsv RgbToHsv(float r, float g, float b) {
    const float mx = std::fmax(r, std::fmax(g, b));
    const float mn = std::fmin(r, std::fmin(g, b));
    const float d = mx - mn;
    // A grey has no hue, so 0 stands in for it. Returning here also keeps both divisions below
    // away from zero: with channels of 0 or more, a largest channel of 0 means that d is 0 too.
    if (d == 0.0f)
        return {0.0f, 0.0f, mx};
    const float s = d / mx;
    // Each term is the channel's distance below the maximum as a part of a sixth of a turn, plus
    // one half. The halves cancel, because the hue uses only differences of two terms.
    const float dr = ((mx - r) / 6.0f + d / 2.0f) / d;
    const float dg = ((mx - g) / 6.0f + d / 2.0f) / d;
    const float db = ((mx - b) / 6.0f + d / 2.0f) / d;
    float h;
    if (r == mx)
        h = db - dg;
    else if (g == mx)
        h = 1.0f / 3.0f + dr - db;
    else
        h = 2.0f / 3.0f + dg - dr;
    // Reds that lean towards blue come out negative and are moved up by one turn: {1, 0, 0.5}
    // gives -0.083 and so 0.917.
    if (h < 0.0f)
        h += 1.0f;
    if (h > 1.0f)
        h -= 1.0f;
    return {h, s, mx};
}

// The parameters come in the order r, g, b, a, but alpha lands in the top byte. For example (1,
// 0.5, 0, 1) packs to 0xFFFF7F00, as 127.5 is floored to 127.
u32 PackColor(float r, float g, float b, float a) {
    return (ByteOf(a) << SHIFT_ALPHA) | (ByteOf(r) << SHIFT_RED) | (ByteOf(g) << SHIFT_GREEN) |
           (ByteOf(b) << SHIFT_BLUE);
}

// ---------------------------------------------------------------------------
// Construction
// ---------------------------------------------------------------------------

CColorPick::CColorPick(u32* bound, int alpha) : CControl(PN_KIND_OTHER), m_alpha(alpha ? 1 : 0), m_bound(bound) {
    // The bound value is read only here; afterwards it is only written. Without one the picker
    // starts from 0, which is black with alpha 0.
    const u32 c = bound ? *bound : 0;
    m_red = float((c >> SHIFT_RED) & 0xFF) / 255.0f;
    m_green = float((c >> SHIFT_GREEN) & 0xFF) / 255.0f;
    m_blue = float((c >> SHIFT_BLUE) & 0xFF) / 255.0f;
    m_alphaValue = float((c >> SHIFT_ALPHA) & 0xFF) / 255.0f;
    const PnHsv hsv = RgbToHsv(m_red, m_green, m_blue);
    m_hue = hsv.h;
    m_saturation = hsv.s;
    m_value = hsv.v;

    // The timer runs for the picker's whole life, and PickScreen decides on each tick whether
    // there is anything to do.
    m_timer = PnTimerCreate(&CColorPick::OnTimer, this, PICK_SCREEN_MS);
    // Both rebuild flags start out set, so this makes the first two images. It has to come after
    // the channels are filled in above, since the images are computed from them.
    Refresh();

    auto place = [this](CControl* child, const PnRect& r) {
        AddChild(child);
        child->SetPlacement(PLACE_MIN + u32(r.left), PLACE_MIN + u32(r.top), PLACE_MIN + u32(r.right),
                            PLACE_MIN + u32(r.bottom));
    };
    // The counter is shared by all pickers, so two of them in one panel do not get children with
    // equal ids. Ten digits and the four underscores fit easily in the 32 characters.
    auto name = [](CControl* child) {
        char id[32];
        StrPrintf(id, 32, "__%u__", ++s_childIds);
        child->SetId(id);
    };
    static const wchar* const LABELS[7] = {u"H", u"S", u"B", u"R", u"G", u"B", u"A"};
    for (int k = 0; k < RowCount(); ++k) {
        const i32 y = RowTop(k);
        ICheckBox::CCheckBox* radio = ICheckBox::Create(CHECK_RADIO, nullptr);
        // The radio box is given m_mode and its row number; nothing in this class assigns m_mode
        // itself. The row order must therefore match the PICK_MODE_ constants, and the order of
        // LABELS and m_texts as well.
        radio->SetRadio(&m_mode, k);
        radio->SetCallback(&CColorPick::OnModeChanged, this);
        place(radio, {310, y, 326, y + 14});
        name(radio);
        m_radios[k] = radio;
        place(NLabel::Create(LABELS[k]), {328, y + 1, 344, y + 13});
        // The edit works on the row's own text array, which the edit callbacks parse and
        // UpdateTexts rewrites. The length of 32 must match the declaration of m_texts.
        IEdit::CEdit* edit = new IEdit::CEdit(32, m_texts[k], 0);
        // Rows 0 to 2 go through the HSV handler and the others through the RGBA handler, so the
        // typed model is the one kept exactly and the other is derived from it.
        edit->SetCallback(k < PICK_MODE_RED ? &CColorPick::OnHsvEdited : &CColorPick::OnRgbaEdited, this);
        place(edit, {346, y, 378, y + 14});
        name(edit);
        m_edits[k] = edit;
    }
    // This is the last row's top plus 17: 142 + 17 with the alpha row, 126 + 17 without. The
    // hexadecimal edit so starts 6 pixels below the last row in both cases.
    const i32 L = m_alpha ? 159 : 143;
    place(NLabel::Create(u"#"), {310, L + 4, 326, L + 16});
    m_hexEdit = new IEdit::CEdit(32, m_hexText, 0);
    m_hexEdit->SetCallback(&CColorPick::OnHexEdited, this);
    place(m_hexEdit, {328, L + 3, 378, L + 17});
    name(m_hexEdit);
    // This comes last because the edits must exist to be refreshed with their first texts.
    UpdateTexts();
}

// The timer goes first, as its callback holds a pointer to this picker and uses the channels and
// bitmaps.
CColorPick::~CColorPick() {
    if (m_timer)
        PnTimerDestroy(m_timer);
    PnBitmapDestroy(m_fieldBitmap);
    PnBitmapDestroy(m_stripBitmap);
}

// ---------------------------------------------------------------------------
// The two models
// ---------------------------------------------------------------------------

void CColorPick::SetHsv(const PnHsv& hsv, int final) {
    // The given HSV values are stored as they are and not recomputed from RGB, so the hue survives
    // a value or saturation of 0. Alpha is left alone. The images are not touched either: callers
    // set m_rebuild and call Refresh afterwards.
    m_hue = hsv.h;
    m_saturation = hsv.s;
    m_value = hsv.v;
    const PnRgb rgb = HsvToRgb(m_hue, m_saturation, m_value);
    m_red = rgb.r;
    m_green = rgb.g;
    m_blue = rgb.b;
    // The bound value is written before Notify, because listeners read it: the colour swatch binds
    // its own m_color here and copies it on from its callback.
    if (m_bound)
        *m_bound = GetColor();
    Notify(final);
    UpdateTexts();
}

void CColorPick::SetRgba(const PnRgb& rgb, float alpha, int final) {
    m_red = rgb.r;
    m_green = rgb.g;
    m_blue = rgb.b;
    m_alphaValue = alpha;
    // The HSV values are recomputed from RGB, so any grey, black and white included, resets the
    // hue and the saturation to 0.
    const PnHsv hsv = RgbToHsv(m_red, m_green, m_blue);
    m_hue = hsv.h;
    m_saturation = hsv.s;
    m_value = hsv.v;
    if (m_bound)
        *m_bound = GetColor();
    Notify(final);
    UpdateTexts();
}

// The texts show whole numbers in the units the edit callbacks divide by again: 360 for the hue,
// 100 for saturation and value, 255 for the others. A hue of 0.25 reads as 90. Typed text outside
// the range is replaced by the clamped number, as both setters end here.
void CColorPick::UpdateTexts() {
    const float numbers[7] = {m_hue * 360.0f,  m_saturation * 100.0f, m_value * 100.0f,     m_red * 255.0f,
                              m_green * 255.0f, m_blue * 255.0f,      m_alphaValue * 255.0f};
    for (int k = 0; k < RowCount(); ++k) {
        StrPrintf(m_texts[k], 32, u"%.0f", double(numbers[k]));
        if (m_edits[k])
            m_edits[k]->Refresh();
    }
    if (m_alpha)
        StrPrintf(m_hexText, 32, u"%08x", GetColor());
    else
        StrPrintf(m_hexText, 32, u"%06x", GetColor() & 0x00FFFFFFu);
    if (m_hexEdit)
        m_hexEdit->Refresh();
}

// The model that was just edited has to be the source. Sending an HSV change through SetRgba would
// lose the hue as soon as the value reached 0. Alpha counts as RGBA here because only SetRgba
// takes an alpha.
void CColorPick::Commit(int final) {
    if (ModeIsRgba())
        SetRgba(GetRgb(), m_alphaValue, final);
    else
        SetHsv(GetHsv(), final);
}

// Returning a reference lets Drag write the strip's channel and StripChannel read it through one
// and the same table.
float& CColorPick::StripChannelRef() {
    switch (m_mode) {
    case PICK_MODE_HUE: return m_hue;
    case PICK_MODE_SATURATION: return m_saturation;
    case PICK_MODE_VALUE: return m_value;
    case PICK_MODE_RED: return m_red;
    case PICK_MODE_GREEN: return m_green;
    case PICK_MODE_BLUE: return m_blue;
    case PICK_MODE_ALPHA: return m_alphaValue;
        NO_DEFAULT_CASE(m_mode);
    }
    return m_hue;
}

// The cast only saves a second switch: the reference is read at once and nothing is modified
// through it.
float CColorPick::StripChannel() const { return const_cast<CColorPick*>(this)->StripChannelRef(); }

// These pairs must agree with the ones in Drag and with what BuildField draws, or the circle would
// not sit on the colour that was picked. Alpha mode shares the field of hue mode.
void CColorPick::FieldAxes(float* fx, float* fy) const {
    switch (m_mode) {
    case PICK_MODE_HUE:
    case PICK_MODE_ALPHA: *fx = m_saturation; *fy = m_value; break;
    case PICK_MODE_SATURATION: *fx = m_hue; *fy = m_value; break;
    case PICK_MODE_VALUE: *fx = m_hue; *fy = m_saturation; break;
    case PICK_MODE_RED: *fx = m_blue; *fy = m_green; break;
    case PICK_MODE_GREEN: *fx = m_blue; *fy = m_red; break;
    case PICK_MODE_BLUE: *fx = m_red; *fy = m_green; break;
        NO_DEFAULT_CASE(m_mode);
    }
}

// ---------------------------------------------------------------------------
// The field and the strip
// ---------------------------------------------------------------------------

void CColorPick::BuildField() {
    u32* px = m_field;
    const i32 n = PICK_FIELD_SIZE;
    switch (m_mode) {
    case PICK_MODE_HUE:
    case PICK_MODE_ALPHA:
    case PICK_MODE_SATURATION:
        // Row 0 at full value, the rows below it darkened towards black.
        for (i32 x = 0; x < n; ++x) {
            // Dividing by 255 and not by the size of 256 makes the last column exactly 1.
            const float fx = float(x) / 255.0f;
            px[x] = m_mode == PICK_MODE_SATURATION ? Opaque(HsvToRgb(fx, m_saturation, 1.0f))
                                                   : Opaque(HsvToRgb(m_hue, fx, 1.0f));
        }
        // At a fixed hue and saturation the RGB channels are proportional to the value, so scaling
        // row 0 is enough and HsvToRgb runs once per column. Row 0 is the source of all the others
        // and must stay unscaled, hence the start at 1.
        for (i32 y = 1; y < n; ++y) {
            // This comes to 255 - y, with Levels absorbing the float rounding. At y = 100, k is
            // 155, and a channel of 200 becomes 200 * 155 / 255 = 121.
            const u32 k = u32(Levels((1.0f - float(y) / 255.0f) * 255.0f));
            for (i32 x = 0; x < n; ++x) {
                const u32 c = px[x];
                const u32 r = ((c >> 16) & 0xFF) * k / 255, g = ((c >> 8) & 0xFF) * k / 255, b = (c & 0xFF) * k / 255;
                px[size_t(y) * n + x] = 0xFF000000u | (r << 16) | (g << 8) | b;
            }
        }
        break;
    case PICK_MODE_VALUE: {
        // Full saturation at the top blending to the grey of the value.
        for (i32 x = 0; x < n; ++x)
            px[x] = Opaque(HsvToRgb(float(x) / 255.0f, 1.0f, m_value));
        const u32 grey = Opaque(HsvToRgb(0.0f, 0.0f, m_value));
        // The channels are linear in the saturation, so a blend between the full colour and the
        // grey gives each row. The weights l and yy add up to 255 and the 128 rounds to nearest:
        // 200 over a grey of 100 at y = 55 gives (40000 + 5500 + 128) / 255 = 178.
        for (i32 y = 1; y < n; ++y) {
            const u32 l = u32(255 - y), yy = u32(y);
            for (i32 x = 0; x < n; ++x) {
                u32 out = 0xFF000000u;
                for (int shift : {16, 8, 0}) {
                    const u32 c0 = (px[x] >> shift) & 0xFF, cg = (grey >> shift) & 0xFF;
                    out |= ((l * c0 + yy * cg + 128) / 255) << shift;
                }
                px[size_t(y) * n + x] = out;
            }
        }
        break;
    }
    case PICK_MODE_RED:
    case PICK_MODE_GREEN:
    case PICK_MODE_BLUE: {
        // The same axes as in FieldAxes, as byte shifts: blue across for red and green mode, red
        // across for blue mode; green upwards, except in green mode, where it is red. The selected
        // channel keeps its current byte.
        const int xs = m_mode == PICK_MODE_BLUE ? SHIFT_RED : SHIFT_BLUE;
        const int ys = m_mode == PICK_MODE_GREEN ? SHIFT_RED : SHIFT_GREEN;
        const u32 color = GetColor();
        for (i32 y = 0; y < n; ++y)
            for (i32 x = 0; x < n; ++x)
                px[size_t(y) * n + x] = WithByte(WithByte(color, xs, u32(x)), ys, u32(255 - y));
        break;
    }
        NO_DEFAULT_CASE(m_mode);
    }
}

void CColorPick::BuildStrip() {
    const i32 w = PICK_STRIP_WIDTH;
    const u32 color = GetColor();
    for (i32 y = 0; y < PICK_FIELD_SIZE; ++y) {
        u32* row = m_strip + size_t(y) * w;
        // The top row is 1 and the bottom row 0, the same direction that Drag and the arrows in
        // Paint use.
        const float c = 1.0f - float(y) / 255.0f;
        u32 pixel = 0;
        switch (m_mode) {
        case PICK_MODE_HUE: pixel = Opaque(HsvToRgb(c, 1.0f, 1.0f)); break;
        case PICK_MODE_SATURATION: pixel = Opaque(HsvToRgb(m_hue, c, m_value)); break;
        case PICK_MODE_VALUE: pixel = Opaque(HsvToRgb(m_hue, m_saturation, c)); break;
        case PICK_MODE_RED: pixel = WithByte(color, SHIFT_RED, u32(255 - y)); break;
        case PICK_MODE_GREEN: pixel = WithByte(color, SHIFT_GREEN, u32(255 - y)); break;
        case PICK_MODE_BLUE: pixel = WithByte(color, SHIFT_BLUE, u32(255 - y)); break;
        case PICK_MODE_ALPHA: {
            // The colour at the row's alpha over an 8-pixel checkerboard.
            const u32 a = u32(255 - y);
            for (i32 x = 0; x < w; ++x) {
                // The squares are white and black, and a black one adds nothing to the sum. At a =
                // 128 a channel of 200 gives (25600 + 32385 + 128) / 255 = 227 on white and (25600
                // + 128) / 255 = 100 on black.
                const u32 white = ((u32(x) ^ u32(y)) & 8) ? (255 - a) * 255 : 0;
                u32 out = 0xFF000000u;
                for (int shift : {16, 8, 0})
                    out |= ((((color >> shift) & 0xFF) * a + white + 128) / 255) << shift;
                row[x] = out;
            }
            // This row is already filled pixel by pixel, so the single-colour fill below is
            // skipped.
            continue;
        }
            NO_DEFAULT_CASE(m_mode);
        }
        for (i32 x = 0; x < w; ++x)
            row[x] = pixel;
    }
}

// Only the flagged images are made again; with no flag set this is just a repaint. The bitmap is
// replaced along with the pixels, since Paint draws the bitmaps and not the arrays.
void CColorPick::Refresh() {
    if (m_rebuild & PICK_REBUILD_FIELD) {
        BuildField();
        PnBitmapDestroy(m_fieldBitmap);
        m_fieldBitmap = PnBitmapCreate(m_field, {PICK_FIELD_SIZE, PICK_FIELD_SIZE});
    }
    if (m_rebuild & PICK_REBUILD_STRIP) {
        BuildStrip();
        PnBitmapDestroy(m_stripBitmap);
        m_stripBitmap = PnBitmapCreate(m_strip, {PICK_STRIP_WIDTH, PICK_FIELD_SIZE});
    }
    Invalidate();
    m_rebuild = 0;
}

// ---------------------------------------------------------------------------
// Mouse
// ---------------------------------------------------------------------------

void CColorPick::Drag(PnPoint point) {
    // During a drag the mouse may leave the image, and the position then sticks to the nearest
    // edge.
    auto clamp255 = [](i32 v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
    if (m_drag == PICK_DRAG_STRIP) {
        const i32 c = clamp255(point.y - PICK_STRIP_RECT.top);
        // The top of the strip is 1. A press at y = 56 is 51 rows below the top at 5 and gives 1 -
        // 51 / 255 = 0.8.
        StripChannelRef() = 1.0f - float(c) / 255.0f;
        // The strip shows every level of its own channel with the others held, so moving along it
        // changes only the field.
        m_rebuild |= PICK_REBUILD_FIELD;
        Commit(0);
        Refresh();
    } else if (m_drag == PICK_DRAG_FIELD) {
        const float fx = float(clamp255(point.x - PICK_FIELD_RECT.left)) / 255.0f;
        const float fy = 1.0f - float(clamp255(point.y - PICK_FIELD_RECT.top)) / 255.0f;
        switch (m_mode) {
        case PICK_MODE_HUE:
        case PICK_MODE_ALPHA: m_saturation = fx; m_value = fy; break;
        case PICK_MODE_SATURATION: m_hue = fx; m_value = fy; break;
        case PICK_MODE_VALUE: m_hue = fx; m_saturation = fy; break;
        case PICK_MODE_RED: m_blue = fx; m_green = fy; break;
        case PICK_MODE_GREEN: m_blue = fx; m_red = fy; break;
        case PICK_MODE_BLUE: m_red = fx; m_green = fy; break;
            NO_DEFAULT_CASE(m_mode);
        }
        // The hue strip is drawn at full saturation and value and does not depend on the field's
        // point. In the other modes the strip is made from the current colour and has to follow
        // it.
        if (m_mode != PICK_MODE_HUE)
            m_rebuild |= PICK_REBUILD_STRIP;
        // ModeIsRgba does not fit here: it includes alpha mode, whose field sets saturation and
        // value and so needs the HSV path.
        if (m_mode == PICK_MODE_RED || m_mode == PICK_MODE_GREEN || m_mode == PICK_MODE_BLUE)
            SetRgba(GetRgb(), m_alphaValue, 0);
        else
            SetHsv(GetHsv(), 0);
        // The images are built after the setter, because some of them use GetColor, which is up to
        // date only once RGB has been derived.
        Refresh();
    }
}

void CColorPick::OnMouseDown(int button, int modifiers, PnPoint point) {
    // The wider area lets a press next to the strip, about where the arrows are, start a drag too.
    // It begins at x = 268 and so stays clear of the field, which ends at 261.
    const PnRect strip = {PICK_STRIP_RECT.left - PICK_STRIP_SLACK, PICK_STRIP_RECT.top,
                          PICK_STRIP_RECT.right + PICK_STRIP_SLACK, PICK_STRIP_RECT.bottom};
    if (PnRectContains(PICK_FIELD_RECT, point))
        m_drag = PICK_DRAG_FIELD;
    else if (PnRectContains(strip, point))
        m_drag = PICK_DRAG_STRIP;
    else {
        CControl::OnMouseDown(button, modifiers, point);
        return;
    }
    // The capture is meant to keep the moves and the release coming here when the mouse leaves the
    // picker. The press itself already counts as the first step of the drag.
    SetCapture(1);
    Drag(point);
}

void CColorPick::OnMouseMove(int modifiers, PnPoint point) {
    // With no drag going on m_drag is PICK_DRAG_NONE and Drag does nothing, so no test is needed
    // here.
    Drag(point);
    CControl::OnMouseMove(modifiers, point);
}

void CColorPick::OnMouseUp(int button, int modifiers, PnPoint point) {
    if (m_drag != PICK_DRAG_NONE) {
        SetCapture(0);
        m_drag = PICK_DRAG_NONE;
        // The channels are the ones the last Drag stored; this repeats them to send the closing
        // notification with final 1. A release without a drag sends none.
        Commit(1);
    }
    CControl::OnMouseUp(button, modifiers, point);
}

// ---------------------------------------------------------------------------
// Painting
// ---------------------------------------------------------------------------

void CColorPick::Paint(IPainter* painter) {
    const PnColor face = PanelGetColor(8);
    // The frames lie one pixel outside the images, so the bevels do not cover their edge pixels.
    auto grown = [](const PnRect& r) { return PnRect{r.left - 1, r.top - 1, r.right + 1, r.bottom + 1}; };
    painter->PushClip();
    painter->ClipRect({0, 0, m_size.cx, m_size.cy});
    painter->DrawBevel({0, 0, m_size.cx, m_size.cy}, face, 1, 0);
    painter->DrawBevel(grown(PICK_FIELD_RECT), face, 0, 0);
    painter->DrawBitmap(PICK_FIELD_RECT, m_fieldBitmap);
    painter->DrawBevel(grown(PICK_STRIP_RECT), face, 0, 0);
    painter->DrawBitmap(PICK_STRIP_RECT, m_stripBitmap);
    painter->DrawBevel(grown(PICK_PREVIEW_RECT), face, 0, 0);
    // The preview is drawn opaque whatever the alpha is.
    painter->FillRect(PICK_PREVIEW_RECT, GetColor() | 0xFF000000u);

    // Two arrows pointing at the strip's current row from both sides.
    const i32 m = Levels((1.0f - Clamp01(StripChannel())) * 255.0f);
    static const PnPoint LEFT[7] = {{1, 0}, {3, 0}, {7, 4}, {3, 8}, {1, 8}, {0, 7}, {0, 1}};
    static const PnPoint RIGHT[7] = {{6, 0}, {4, 0}, {0, 4}, {4, 8}, {6, 8}, {7, 7}, {7, 1}};
    const PnColor arrow = PanelGetColor(4);
    painter->PushOrigin();
    // The arrow's tip is at y = 4 in its own points, so an origin of m + 1 puts it at m + 5, which
    // is row m of a strip that starts at 5. A channel of 0.8 gives m = 51 and a tip at y = 56.
    painter->OffsetOrigin({266, m + 1});
    painter->FillPolygon(7, LEFT, 0x00000000u, arrow);
    painter->PopOrigin();
    painter->PushOrigin();
    painter->OffsetOrigin({297, m + 1});
    painter->FillPolygon(7, RIGHT, 0x00000000u, arrow);
    painter->PopOrigin();

    // A circle around the field's current point, light on dark colours.
    painter->PushClip();
    // Near an edge the circle reaches past the field, and this clip cuts it off there.
    painter->ClipRect(PICK_FIELD_RECT);
    float fx = 0, fy = 0;
    FieldAxes(&fx, &fy);
    const i32 mx = Levels(Clamp01(fx) * 255.0f);
    const i32 my = 255 - Levels(Clamp01(fy) * 255.0f);
    // The box starts at the point's offset within the field, without adding the field's origin of
    // 5. Being 11 wide, its middle then falls on the point itself, give or take half a pixel.
    painter->DrawEllipse({mx, my, mx + 11, my + 11}, m_value <= 0.5f ? 0xFFFFFFFFu : 0x00000000u, 0);
    painter->PopClip();
    painter->PopClip();
    CControl::Paint(painter);
}

// ---------------------------------------------------------------------------
// Children and the timer
// ---------------------------------------------------------------------------

int CColorPick::OnModeChanged(void* user, const char*, int) {
    CColorPick* self = static_cast<CColorPick*>(user);
    // Both images depend on the mode. The colour stays the same, so nothing is written to the
    // bound value and no one is notified.
    self->m_rebuild = PICK_REBUILD_FIELD | PICK_REBUILD_STRIP;
    self->Refresh();
    return 0;
}

int CColorPick::OnHsvEdited(void* user, const char*, int final) {
    CColorPick* self = static_cast<CColorPick*>(user);
    // The three rows are read together, whichever was edited. Numbers outside the range are
    // clamped, so 400 typed as the hue becomes 1, and text that is not a number gives 0.
    const PnHsv hsv = {Clamp01(EditNumber(self->m_texts[0]) / 360.0f), Clamp01(EditNumber(self->m_texts[1]) / 100.0f),
                       Clamp01(EditNumber(self->m_texts[2]) / 100.0f)};
    self->SetHsv(hsv, final);
    self->m_rebuild = PICK_REBUILD_FIELD | PICK_REBUILD_STRIP;
    self->Refresh();
    return 0;
}

int CColorPick::OnRgbaEdited(void* user, const char*, int final) {
    CColorPick* self = static_cast<CColorPick*>(user);
    const PnRgb rgb = {Clamp01(EditNumber(self->m_texts[3]) / 255.0f), Clamp01(EditNumber(self->m_texts[4]) / 255.0f),
                       Clamp01(EditNumber(self->m_texts[5]) / 255.0f)};
    // Without an alpha row UpdateTexts never fills the seventh text, so the stored alpha is kept
    // instead of parsing it.
    const float alpha = self->m_alpha ? Clamp01(EditNumber(self->m_texts[6]) / 255.0f) : self->m_alphaValue;
    self->SetRgba(rgb, alpha, final);
    self->m_rebuild = PICK_REBUILD_FIELD | PICK_REBUILD_STRIP;
    self->Refresh();
    return 0;
}

int CColorPick::OnHexEdited(void* user, const char*, int final) {
    // Half-typed digits would already be another colour, as "ff" alone reads as pure blue, and
    // SetRgba would rewrite the text during typing. So only the finished text counts.
    if (!final)
        return 0;
    CColorPick* self = static_cast<CColorPick*>(user);
    const u32 c = StrToUnsigned(self->m_hexText, nullptr, 16);
    const PnRgb rgb = {float((c >> SHIFT_RED) & 0xFF) / 255.0f, float((c >> SHIFT_GREEN) & 0xFF) / 255.0f,
                       float((c >> SHIFT_BLUE) & 0xFF) / 255.0f};
    // Six digits without an alpha row: the alpha the picker does not show
    // stays as it was.
    const float alpha = self->m_alpha ? float((c >> SHIFT_ALPHA) & 0xFF) / 255.0f : self->m_alphaValue;
    self->SetRgba(rgb, alpha, final);
    self->m_rebuild = PICK_REBUILD_FIELD | PICK_REBUILD_STRIP;
    self->Refresh();
    return 0;
}

// This runs on every timer tick and leaves at once unless Alt is down. No drag exists whose end
// could be reported, so each reading is stored and notified with final 1, again and again while
// Alt is held.
void CColorPick::PickScreen() {
    // The 0x8000 bit says that the key is down at this moment.
    if (!(PortKeyGetAsyncState(VK_MENU) & 0x8000))
        return;
    PortPoint at;
    if (!PortCursorGetPos(&at))
        return;
    // The right and bottom sides are exclusive, so this is a single pixel.
    PortRect r = {at.x, at.y, at.x + 1, at.y + 1};
    if (PortKeyGetAsyncState(VK_CONTROL) & 0x8000) {
        // The 3 x 3 pixels around the cursor, as far as they are on the screen.
        i32 sw = 0, sh = 0;
        PortWindowGetScreenSize(&sw, &sh);
        // At the screen's top left corner this leaves 2 x 2 pixels, from 0 to 2 each way. The full
        // 3 x 3 block is what the array of nine below is sized for.
        r = {at.x > 0 ? at.x - 1 : 0, at.y > 0 ? at.y - 1 : 0, at.x + 2 < sw ? at.x + 2 : sw,
             at.y + 2 < sh ? at.y + 2 : sh};
    }
    u32 pixels[9];
    if (!PortScreenCapture(r, pixels))
        return;   // no screen to read: the colour stays
    // The average is taken over the pixels really read, so a block cut off at the screen's edge
    // does not come out darker.
    const u32 count = u32(r.right - r.left) * u32(r.bottom - r.top);
    u32 sum[3] = {0, 0, 0};
    for (u32 i = 0; i < count; ++i) {
        sum[0] += (pixels[i] >> 16) & 0xFF;
        sum[1] += (pixels[i] >> 8) & 0xFF;
        sum[2] += pixels[i] & 0xFF;
    }
    // One factor does both the averaging and the change to 0..1: nine pixels with a sum of 1800
    // give 1800 / 2295, about 0.784, which is level 200.
    const float scale = 1.0f / (255.0f * float(count));
    // The screen has no alpha: the picked colour keeps the current one.
    SetRgba({float(sum[0]) * scale, float(sum[1]) * scale, float(sum[2]) * scale}, m_alphaValue, 1);
    m_rebuild = PICK_REBUILD_FIELD | PICK_REBUILD_STRIP;
    Refresh();
}

void CColorPick::OnTimer(void* user, u32) { static_cast<CColorPick*>(user)->PickScreen(); }

CColorPick* Create(u32* bound, int alpha) { return new CColorPick(bound, alpha); }

}  // namespace NColorPick
}  // namespace NPanel

void PanelAddColorPick(HPanel panel, const char* id, const char* parentId, u32* bound, int alpha) {
    PanelAddControl(panel, id, parentId, NPanel::NColorPick::Create(bound, alpha));
}
