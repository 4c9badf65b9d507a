// The colour picker: edits one 0xAARRGGBB colour bound to a caller-owned
// 32-bit value. It shows a 256 x 256 field and a 19 x 256 strip made from the
// colour and the selected channel (hue, saturation, value, red, green, blue or
// alpha), a preview swatch, one row per channel with a radio box, a label and
// a numeric edit, and a hexadecimal edit. While Alt is held it takes the
// colour under the mouse from anywhere on the screen (the 3 x 3 average with
// Ctrl as well).
//
// Its layout is fixed: it is meant for a 382 x 268 area (the colour swatch's
// popup). Every change writes the bound value and notifies at once, final 0
// while a drag goes on and 1 when it ends.
#pragma once

#include "Core/Basics/Types.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnControl.h"
#include "Tools/Services/Panel/PnPainter.h"

namespace NPanel {

namespace IEdit {
class CEdit;
}
namespace ICheckBox {
class CCheckBox;
}

namespace NColorPick {

// Channel modes (the row numbers of the picker).
constexpr int PICK_MODE_HUE = 0;
constexpr int PICK_MODE_SATURATION = 1;
constexpr int PICK_MODE_VALUE = 2;
constexpr int PICK_MODE_RED = 3;
constexpr int PICK_MODE_GREEN = 4;
constexpr int PICK_MODE_BLUE = 5;
constexpr int PICK_MODE_ALPHA = 6;

// Drag targets.
constexpr int PICK_DRAG_FIELD = 0;
constexpr int PICK_DRAG_STRIP = 1;
constexpr int PICK_DRAG_NONE = 2;

// Rebuild flags.
constexpr int PICK_REBUILD_FIELD = 1;
constexpr int PICK_REBUILD_STRIP = 2;

// Sizes of the generated images.
constexpr i32 PICK_FIELD_SIZE = 256;
constexpr i32 PICK_STRIP_WIDTH = 19;
// The screen is read every this many milliseconds while Alt is down.
constexpr u32 PICK_SCREEN_MS = 50;

// Fixed layout (picker coordinates).
constexpr PnRect PICK_FIELD_RECT = {5, 5, 261, 261};
constexpr PnRect PICK_STRIP_RECT = {276, 5, 295, 261};
constexpr PnRect PICK_PREVIEW_RECT = {310, 5, 377, 38};
// The strip takes presses this much to its left and right too.
constexpr i32 PICK_STRIP_SLACK = 8;

struct PnRgb {
    float r, g, b;
};
struct PnHsv {
    float h, s, v;
};

PnRgb HsvToRgb(float h, float s, float v);
PnHsv RgbToHsv(float r, float g, float b);
// Each channel (clamped to 0..1) as floor(c x 255): 0xAARRGGBB. The floor
// allows a thousandth of a level, so that a channel made from a byte packs
// back to that byte.
u32 PackColor(float r, float g, float b, float a);
// The top y of row k of the channel rows.
inline i32 RowTop(int k) { return 42 + 16 * k + (k >= 3 ? 4 : 0); }

class CColorPick : public CControl {
public:
    CColorPick(u32* bound, int alpha);
    ~CColorPick() override;

    void OnMouseDown(int button, int modifiers, PnPoint point) override;
    void OnMouseMove(int modifiers, PnPoint point) override;
    void OnMouseUp(int button, int modifiers, PnPoint point) override;
    void Paint(IPainter* painter) override;
    void Refresh() override;

    // Store the channels, keep the other model in step, write the bound
    // value, notify at once and rewrite the texts.
    void SetHsv(const PnHsv& hsv, int final);
    void SetRgba(const PnRgb& rgb, float alpha, int final);
    void UpdateTexts();
    // The timer's work: with Alt down, the colour under the mouse.
    void PickScreen();

    // State, for the owner and for tests.
    int GetMode() const { return m_mode; }
    int HasAlpha() const { return m_alpha; }
    int GetDragTarget() const { return m_drag; }
    int GetRebuildFlags() const { return m_rebuild; }
    PnHsv GetHsv() const { return {m_hue, m_saturation, m_value}; }
    PnRgb GetRgb() const { return {m_red, m_green, m_blue}; }
    float GetAlphaChannel() const { return m_alphaValue; }
    u32 GetColor() const { return PackColor(m_red, m_green, m_blue, m_alphaValue); }
    const u32* GetField() const { return m_field; }
    const u32* GetStrip() const { return m_strip; }
    HPnBitmap GetFieldBitmap() const { return m_fieldBitmap; }
    HPnBitmap GetStripBitmap() const { return m_stripBitmap; }
    u32 GetTimer() const { return m_timer; }
    // Row k's text (k = 0..6, H S V R G B A) and the hexadecimal text.
    const wchar* GetRowText(int k) const { return m_texts[k]; }
    const wchar* GetHexText() const { return m_hexText; }
    IEdit::CEdit* GetRowEdit(int k) const { return m_edits[k]; }
    IEdit::CEdit* GetHexEdit() const { return m_hexEdit; }
    ICheckBox::CCheckBox* GetRadio(int k) const { return m_radios[k]; }
    // The channel the strip shows and the field's two axes, in the mode.
    float StripChannel() const;
    void FieldAxes(float* fx, float* fy) const;

private:
    int RowCount() const { return m_alpha ? 7 : 6; }
    float& StripChannelRef();
    bool ModeIsRgba() const { return m_mode >= PICK_MODE_RED; }
    // Applies the current channels with the final flag, by the mode's model.
    void Commit(int final);
    void BuildField();
    void BuildStrip();
    void Drag(PnPoint point);

    static int OnModeChanged(void* user, const char* id, int final);
    static int OnHsvEdited(void* user, const char* id, int final);
    static int OnRgbaEdited(void* user, const char* id, int final);
    static int OnHexEdited(void* user, const char* id, int final);
    static void OnTimer(void* user, u32 id);

    int m_alpha;
    u32 m_field[PICK_FIELD_SIZE * PICK_FIELD_SIZE];
    u32 m_strip[PICK_STRIP_WIDTH * PICK_FIELD_SIZE];
    int m_rebuild = PICK_REBUILD_FIELD | PICK_REBUILD_STRIP;
    int m_drag = PICK_DRAG_NONE;
    IEdit::CEdit* m_edits[7] = {};
    wchar m_texts[7][32] = {};
    IEdit::CEdit* m_hexEdit = nullptr;
    wchar m_hexText[32] = {};
    float m_hue = 0, m_saturation = 0, m_value = 0;
    HPnBitmap m_fieldBitmap = nullptr;
    HPnBitmap m_stripBitmap = nullptr;
    i32 m_mode = PICK_MODE_HUE;
    ICheckBox::CCheckBox* m_radios[7] = {};
    float m_red = 0, m_green = 0, m_blue = 0, m_alphaValue = 0;
    u32* m_bound;
    u32 m_timer = 0;
};

CColorPick* Create(u32* bound, int alpha);

}  // namespace NColorPick
}  // namespace NPanel

// Adds a colour picker bound to the colour (may be null); with alpha the
// alpha channel gets a row of its own and the hexadecimal text eight digits.
void PanelAddColorPick(HPanel panel, const char* id, const char* parentId, u32* bound, int alpha);
