// The image list: a scrollable grid of equally sized images; the picked
// image's index is written to a caller-owned integer. The control holds no
// image data of its own: the owner fills each image's pixels through a
// callback the first time its cell is drawn, and the bitmap made from them is
// kept until the number of images is set again.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnControl.h"
#include "Tools/Services/Panel/PnCtlScroll.h"
#include "Tools/Services/Panel/PnPainter.h"

namespace NPanel {
namespace IImageList {

// Pixel callback: (user, image index, pixels) fills cell width x cell height
// 0xAARRGGBB values, rows top to bottom.
typedef void (*FPnImagePixels)(void* user, u32 index, u32* pixels);

constexpr i32 IMAGE_LIST_BAR = 14;   // scroll bar width
constexpr i32 IMAGE_LIST_GAP = 2;    // space around and between cells

class CImageList : public CControl {
public:
    CImageList(PnSize cell, i32* bound, FPnImagePixels callback, void* user);
    // Deletes every cached bitmap.
    ~CImageList() override;

    void OnMouseDown(int button, int modifiers, PnPoint point) override;
    void OnMouseMove(int modifiers, PnPoint point) override;
    void OnMouseUp(int button, int modifiers, PnPoint point) override;
    void Paint(IPainter* painter) override;
    void OnResize(PnSize size) override;
    void Refresh() override;

    // Drops the cached bitmaps and starts over with count empty images.
    void SetCount(u32 count);
    // The image under a point of the control, -1 for none.
    i32 HitTestImage(PnPoint point) const;

    u32 GetCount() const { return m_bitmaps.Count(); }
    i32 GetColumns() const { return m_columns; }
    i32 GetSelected() const { return m_selected; }
    i32 GetHover() const { return m_hover; }
    int IsPressed() const { return m_pressed; }
    i32 GetScroll() const { return m_scroll; }
    HPnBitmap GetBitmap(u32 index) const { return m_bitmaps[index]; }
    CScrollBar* GetScrollBar() const { return m_bar; }

private:
    static int OnBarChange(void* list, const char* id, int final);
    void DropBitmaps();
    void ScrollIntoView();
    i32 Rows() const;

    TArray<HPnBitmap> m_bitmaps;
    FPnImagePixels m_callback;
    void* m_pixelUser;
    i32 m_columns = 1;
    PnSize m_cell;
    int m_pressed = 0;
    i32 m_hover = -1;
    CScrollBar* m_bar = nullptr;
    i32 m_scroll = 0;
    i32 m_selected;
    i32* m_bound;
};

CImageList* Create(PnSize cell, i32* bound, FPnImagePixels callback, void* user);
// True for an image list (a check that never ends the process).
bool IsImageList(CControl* control);
// SetCount of an image list (asserts "image list" for another control).
void SetCount(CControl* control, u32 count);

}  // namespace IImageList
}  // namespace NPanel

void PanelAddImageList(HPanel panel, const char* id, const char* parentId, NPanel::PnSize cell, i32* bound,
                       NPanel::IImageList::FPnImagePixels callback, void* user);
void PanelSetImageCount(HPanel panel, const char* id, u32 count);
