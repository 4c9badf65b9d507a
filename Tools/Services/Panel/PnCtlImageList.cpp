// The image list: grid geometry, hit test, picking and lazy bitmaps.
#include "Tools/Services/Panel/PnCtlImageList.h"

#include <algorithm>

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnCtlCommon.h"

namespace NPanel {
namespace IImageList {

namespace {
// The hover mark.
constexpr PnColor HOVER_COLOR = 0x80808080u;
}  // namespace

// Shows a scrollable grid of cells, asking a callback for the pixels of a cell when it is first
// drawn and caching the bitmap. SetCount empties the cache, and OnResize derives the columns and
// the scroll range from the new size or count. The scroll bar shares m_scroll with the list, and
// HitTestImage and Paint both read it, so their cell geometry must stay the same. A pick is a
// press and release over one image; it goes to m_selected, the bound integer and a deferred
// notification.
CImageList::CImageList(PnSize cell, i32* bound, FPnImagePixels callback, void* user)
    : CControl(PN_KIND_OTHER), m_callback(callback), m_pixelUser(user), m_cell(cell),
      m_selected(bound ? *bound : -1), m_bound(bound) {
    m_bar = PnScrollBarCreate(1, &m_scroll);
    AddChild(m_bar);
    m_bar->SetPlacement(PlaceWord(PLACE_MAX, -IMAGE_LIST_BAR), PLACE_MIN, PLACE_MAX, PLACE_MAX);
    m_bar->SetCallback(OnBarChange, this);
}

CImageList::~CImageList() { DropBitmaps(); }

int CImageList::OnBarChange(void* list, const char*, int) {
    // Paint and HitTestImage read m_scroll directly, so a redraw is enough here.
    static_cast<CImageList*>(list)->Invalidate();
    return 0;
}

void CImageList::DropBitmaps() {
    for (HPnBitmap& b : m_bitmaps) {
        PnBitmapDestroy(b);
        b = nullptr;
    }
}

void CImageList::SetCount(u32 count) {
    // Must come before the array changes size, or the handles in slots that fall away would be
    // lost.
    DropBitmaps();
    m_bitmaps.SetCount(count);
    for (HPnBitmap& b : m_bitmaps)
        b = nullptr;
    // The row count depends on the image count, so the bar's range has to be worked out again.
    OnResize(m_size);
}

// Rounds up: 10 images in 4 columns give (10 + 3) / 4 = 3 rows. OnResize keeps m_columns at 1 or
// more, so the division is valid.
i32 CImageList::Rows() const { return (i32(m_bitmaps.Count()) + m_columns - 1) / m_columns; }

i32 CImageList::HitTestImage(PnPoint point) const {
    // Points outside the control (a release while the mouse is captured)
    // hit nothing.
    if (point.x < 0 || point.y < 0 || point.y >= m_size.cy || point.x >= m_size.cx - IMAGE_LIST_BAR)
        return -1;
    // With cells 32 wide the pitch is 34, so x = 70 gives 68 / 34 = column 2. The gap after a cell
    // counts as part of it, and x = 0 or 1 truncates to column 0.
    const i32 column = (point.x - IMAGE_LIST_GAP) / (m_cell.cx + IMAGE_LIST_GAP);
    // Without this, the space right of the last column would count as the first image of the next
    // row.
    if (column >= m_columns)
        return -1;
    const i32 index = column + m_columns * ((m_scroll + point.y - IMAGE_LIST_GAP) / (m_cell.cy + IMAGE_LIST_GAP));
    return index >= 0 && index < i32(m_bitmaps.Count()) ? index : -1;
}

void CImageList::OnMouseDown(int button, int modifiers, PnPoint point) {
    if (button != PN_BUTTON_LEFT || point.x >= m_size.cx - IMAGE_LIST_BAR) {
        CControl::OnMouseDown(button, modifiers, point);
        return;
    }
    m_pressed = 1;
    // The capture brings the release here even when the mouse has left the control.
    SetCapture(1);
    SetFocus(this);
    Invalidate();
}

void CImageList::OnMouseMove(int, PnPoint point) {
    // The hover is frozen during a press, so OnMouseUp can compare the release point with the
    // image that was pressed.
    if (m_pressed)
        return;
    const i32 hit = HitTestImage(point);
    if (hit != m_hover) {
        m_hover = hit;
        Invalidate();
    }
}

void CImageList::OnMouseUp(int button, int, PnPoint point) {
    if (button != PN_BUTTON_LEFT)
        return;
    m_pressed = 0;
    Invalidate();
    SetCapture(0);
    // Releasing elsewhere cancels the pick. The test for -1 is needed because a press and release
    // over empty space would otherwise match as equal.
    if (m_hover != -1 && HitTestImage(point) == m_hover) {
        m_selected = m_hover;
        if (m_bound)
            *m_bound = m_selected;
        NotifyDeferred(1);
    }
}

void CImageList::ScrollIntoView() {
    // A selection of -1 or beyond the count leaves the scroll position as it is.
    if (m_selected >= 0 && m_selected < i32(m_bitmaps.Count())) {
        const i32 step = m_cell.cy + IMAGE_LIST_GAP;
        const i32 top = (m_selected / m_columns) * step;
        // The visible height is the control's less 4, as in the bar's range. With a step of 34, a
        // height of 104 and scroll 0, row 4 ends at 170, past 100, so the scroll becomes 70.
        if (m_scroll + m_size.cy - 4 < top + step)
            m_scroll = top + step - (m_size.cy - 4);
        else if (top < m_scroll)
            m_scroll = top;
        if (m_scroll < 0)
            m_scroll = 0;
    }
    m_bar->Refresh();
    Invalidate();
}

void CImageList::OnResize(PnSize size) {
    const i32 step = m_cell.cx + IMAGE_LIST_GAP;
    // A width of 120 with a step of 34 gives (120 - 14) / 34 = 3 columns. This has to precede the
    // call to Rows below.
    m_columns = step > 0 ? (size.cx - IMAGE_LIST_BAR) / step : 1;
    if (m_columns < 1)
        m_columns = 1;
    PnScrollBarSetRange(m_bar, (m_cell.cy + IMAGE_LIST_GAP) * Rows(), size.cy - 4, m_cell.cy + IMAGE_LIST_GAP);
    ScrollIntoView();
}

void CImageList::Refresh() { ScrollIntoView(); }

void CImageList::Paint(IPainter* painter) {
    const i32 w = m_size.cx, h = m_size.cy;
    const i32 cw = m_cell.cx, ch = m_cell.cy;
    painter->PushClip();
    painter->ClipRect({0, 0, w, h});
    painter->DrawBevel({0, 0, w, h}, PanelGetColor(0), 0, 1);
    const i32 count = i32(m_bitmaps.Count());
    if (count > 0 && m_callback) {
        painter->PushOrigin();
        painter->OffsetOrigin({0, -m_scroll});
        const i32 stepY = ch + IMAGE_LIST_GAP;
        // Adding the cell height keeps a row that is only partly visible at the bottom: height
        // 104, scroll 70 and cell height 32 give 206 / 34 = 6, so rows up to 5 are drawn.
        const i32 endRow = std::min(Rows(), (h + m_scroll + ch) / stepY);
        const PnColor accent = PanelGetColor(4);
        for (i32 r = std::max(0, (m_scroll - 2) / stepY); r < endRow; ++r) {
            for (i32 c = 0; c < m_columns; ++c) {
                const i32 index = r * m_columns + c;
                if (index >= count)
                    break;
                const i32 x = IMAGE_LIST_GAP + c * (cw + IMAGE_LIST_GAP);
                const i32 y = IMAGE_LIST_GAP + r * stepY;
                // Drawn before the bitmap and 2 pixels larger on each side, so that it remains as
                // a frame around the image.
                if (index == m_selected)
                    painter->FillRect({x - 2, y - 2, x + cw + 2, y + ch + 2}, accent);
                HPnBitmap& bitmap = m_bitmaps[u32(index)];
                if (!bitmap) {
                    u32* pixels = static_cast<u32*>(MEMALLOCZ(size_t(cw) * size_t(ch) * sizeof(u32)));
                    // The callback must not set the image count of this list, since bitmap refers
                    // to a slot of the array.
                    m_callback(m_pixelUser, u32(index), pixels);
                    bitmap = PnBitmapCreate(pixels, m_cell);
                    MemFree(pixels);
                }
                painter->DrawBitmap({x, y, x + cw, y + ch}, bitmap);
                if (index == m_hover)
                    painter->DrawBevel({x, y, x + cw - 1, y + ch - 1}, HOVER_COLOR, !m_pressed, 0);
            }
        }
        painter->PopOrigin();
    }
    painter->PopClip();
    CControl::Paint(painter);
}

CImageList* Create(PnSize cell, i32* bound, FPnImagePixels callback, void* user) {
    // A positive cell size keeps the pitches used as divisors above zero.
    ASSERTMSG(cell.cx > 0 && cell.cy > 0, "cell");
    return new CImageList(cell, bound, callback, user);
}

bool IsImageList(CControl* control) { return dynamic_cast<CImageList*>(control) != nullptr; }

void SetCount(CControl* control, u32 count) {
    // The cast gives null for a null control as well as for one of another kind, so both reach the
    // assertion.
    CImageList* list = dynamic_cast<CImageList*>(control);
    ASSERTMSG(list, "image list");
    list->SetCount(count);
}

}  // namespace IImageList
}  // namespace NPanel

void PanelAddImageList(HPanel panel, const char* id, const char* parentId, NPanel::PnSize cell, i32* bound,
                       NPanel::IImageList::FPnImagePixels callback, void* user) {
    PanelAddControl(panel, id, parentId, NPanel::IImageList::Create(cell, bound, callback, user));
}

void PanelSetImageCount(HPanel panel, const char* id, u32 count) {
    NPanel::IImageList::SetCount(NPanel::PnFindControl(panel, id), count);
}
