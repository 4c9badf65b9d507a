// The colour swatch: shows a colour bound to a caller-owned 0xAARRGGBB value
// (over a checkerboard when its alpha counts). A click opens a popup with a
// colour picker below the swatch, kept inside the work area of its monitor;
// every change made there reaches the bound value and the swatch's owner at
// once (final 0 during a drag, 1 at its end).
#pragma once

#include "Core/Basics/Types.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnControl.h"
#include "Tools/Services/Panel/PnPainter.h"

namespace NPanel {
namespace NColor {

// The size of the popup (the picker's fixed layout).
constexpr i32 COLOR_POPUP_WIDTH = 382;
constexpr i32 COLOR_POPUP_HEIGHT = 268;
// The largest side of the checkerboard tile kept for a swatch with alpha (a
// multiple of the checkerboard's 16-pixel period).
constexpr i32 SWATCH_TILE = 256;

class CColor : public CControl {
public:
    CColor(u32* bound, int alpha);
    ~CColor() override;

    void OnMouseDown(int button, int modifiers, PnPoint point) override;
    void OnDoubleClick(int button, int modifiers, PnPoint point) override;
    void Paint(IPainter* painter) override;
    void Refresh() override;

    u32 GetColor() const { return m_color; }
    int HasAlpha() const { return m_alpha; }
    int IsOpen() const { return m_open; }
    // The popup panel: open, or closed but not yet released (null when none).
    HPanel GetPopup() const { return m_popup; }
    HPnBitmap GetBitmap() const { return m_bitmap; }

private:
    void Click();
    void DropBitmap();

    static int OnPickerChanged(void* user, const char* id, int final);
    static void OnPopupEvent(void* user, int eventId, int* args);

    int m_alpha;
    u32 m_color;
    u32* m_bound;
    HPnBitmap m_bitmap = nullptr;
    PnSize m_tile = {0, 0};   // m_bitmap's size
    HPanel m_popup = nullptr;
    int m_open = 0;
};

CColor* Create(u32* bound, int alpha);

}  // namespace NColor
}  // namespace NPanel

// Adds a colour swatch bound to the colour (may be null); with alpha the
// colour is shown over a checkerboard and the picker edits its alpha too.
void PanelAddColor(HPanel panel, const char* id, const char* parentId, u32* bound, int alpha);
