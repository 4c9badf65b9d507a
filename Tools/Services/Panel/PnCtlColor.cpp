// The colour swatch and its picker popup.
#include "Tools/Services/Panel/PnCtlColor.h"

#include "Core/Basics/Mem.h"
#include "Port/Window/Window.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnCtlColorPick.h"
#include "Tools/Services/Panel/PnWindow.h"

namespace NPanel {
namespace NColor {

CColor::CColor(u32* bound, int alpha)
    : CControl(PN_KIND_OTHER), m_alpha(alpha ? 1 : 0), m_color(bound ? *bound : 0), m_bound(bound) {}

CColor::~CColor() {
    PnBitmapDestroy(m_bitmap);
    if (m_popup)
        PanelRelease(m_popup);
}

void CColor::DropBitmap() {
    PnBitmapDestroy(m_bitmap);
    m_bitmap = nullptr;
}

void CColor::Click() {
    if (m_open) {
        SetFocus(this);
        Invalidate();
        return;
    }
    if (m_popup) {
        // The popup of an earlier click, closed since.
        PanelRelease(m_popup);
        m_popup = nullptr;
    }
    CControl* root = GetRoot();
    PortWnd window = root->GetKind() == PN_KIND_WINDOW ? static_cast<CWindow*>(root)->WindowGet() : nullptr;
    if (!window)
        return;   // not shown in a window: there is nowhere to open
    // Below the swatch, moved left and up as far as it takes to stay inside
    // the work area of the nearest monitor.
    const PnPoint offset = root->GetOffsetOf(this);
    PortPoint at = {offset.x, offset.y + m_size.cy};
    PortWindowClientToScreen(window, &at);
    PortRect work;
    PortWindowGetWorkArea(at, &work);
    if (at.x + COLOR_POPUP_WIDTH > work.right)
        at.x = work.right - COLOR_POPUP_WIDTH;
    if (at.y + COLOR_POPUP_HEIGHT > work.bottom)
        at.y = work.bottom - COLOR_POPUP_HEIGHT;
    PortWindowScreenToClient(window, &at);

    m_popup = PanelCreatePopup(window, {at.x, at.y}, COLOR_POPUP_WIDTH, COLOR_POPUP_HEIGHT, &CColor::OnPopupEvent,
                               this);
    PanelAddColorPick(m_popup, "color", nullptr, &m_color, m_alpha);
    PanelSetCallback(m_popup, "color", &CColor::OnPickerChanged, this);
    m_open = 1;
    Invalidate();
}

void CColor::OnMouseDown(int, int, PnPoint) { Click(); }

void CColor::OnDoubleClick(int, int, PnPoint) { Click(); }

int CColor::OnPickerChanged(void* user, const char*, int final) {
    CColor* self = static_cast<CColor*>(user);
    if (self->m_bound)
        *self->m_bound = self->m_color;
    self->DropBitmap();
    self->Invalidate();
    self->Notify(final);
    return 0;
}

void CColor::OnPopupEvent(void* user, int eventId, int*) {
    CColor* self = static_cast<CColor*>(user);
    if (eventId != EVENT_CLOSE || !self->m_open)
        return;
    self->m_open = 0;
    // This runs inside the popup's own close handling, so the panel itself
    // stays until the next click (or this swatch's end); its picker goes
    // now, so that nothing changes the colour behind a closed popup.
    PanelReset(self->m_popup);
    self->DropBitmap();
    self->Invalidate();
}

void CColor::Paint(IPainter* painter) {
    const i32 w = m_size.cx, h = m_size.cy;
    painter->DrawBevel({0, 0, w, h}, PanelGetColor(0), m_open ? 0 : 1, 0);
    if (!m_alpha) {
        painter->FillRect({1, 1, w - 1, h - 1}, m_color | 0xFF000000u);
        return;
    }
    if (w <= 1 || h <= 1)
        return;
    // The checkerboard repeats every 16 pixels: one tile of at most
    // SWATCH_TILE pixels a side is made and drawn as often as the swatch
    // needs, so a large swatch costs no more memory than a small one.
    const i32 bw = w - 1, bh = h - 1;
    const i32 tw = bw < SWATCH_TILE ? bw : SWATCH_TILE, th = bh < SWATCH_TILE ? bh : SWATCH_TILE;
    if (m_bitmap && (m_tile.cx != tw || m_tile.cy != th))
        DropBitmap();
    if (!m_bitmap) {
        m_tile = {tw, th};
        u32* px = static_cast<u32*>(MEMALLOC(size_t(tw) * size_t(th) * sizeof(u32)));
        for (i32 y = 0; y < th; ++y)
            for (i32 x = 0; x < tw; ++x)
                px[size_t(y) * size_t(tw) + size_t(x)] = NColorPick::CheckerPixel(m_color, x, y);
        m_bitmap = PnBitmapCreate(px, {tw, th});
        MemFree(px);
    }
    for (i32 y = 0; y < bh; y += th) {
        const i32 y1 = bh - y < th ? bh : y + th;
        if (!painter->IsRectVisible({1, 1 + y, w - 1, 1 + y1}))
            continue;
        for (i32 x = 0; x < bw; x += tw) {
            const i32 x1 = bw - x < tw ? bw : x + tw;
            const PnRect r = {1 + x, 1 + y, 1 + x1, 1 + y1};
            if (painter->IsRectVisible(r))
                painter->DrawBitmap(r, m_bitmap);
        }
    }
}

void CColor::Refresh() {
    if (m_bound)
        m_color = *m_bound;
    DropBitmap();
    Invalidate();
}

CColor* Create(u32* bound, int alpha) { return new CColor(bound, alpha); }

}  // namespace NColor
}  // namespace NPanel

void PanelAddColor(HPanel panel, const char* id, const char* parentId, u32* bound, int alpha) {
    PanelAddControl(panel, id, parentId, NPanel::NColor::Create(bound, alpha));
}
