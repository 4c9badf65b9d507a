// The image control.
#include "Tools/Services/Panel/PnCtlImage.h"

namespace NPanel {
namespace IImage {

// Builds a bitmap from the caller's pixels at construction, and Paint draws that bitmap. With null
// pixels there is no bitmap and nothing is drawn.
CImage::CImage(PnSize size, const u32* pixels)
    : CControl(PN_KIND_OTHER), m_pixels(pixels), m_imageSize(size),
      m_bitmap(pixels ? PnBitmapCreate(pixels, size) : nullptr) {}

CImage::~CImage() { PnBitmapDestroy(m_bitmap); }

void CImage::Paint(IPainter* painter) {
    if (!m_bitmap)
        return;
    painter->PushClip();
    painter->ClipRect({0, 0, m_size.cx, m_size.cy});
    // The rectangle is the image's size, not the control's: a 64-pixel-wide image in a
    // 40-pixel-wide control shows its left 40 columns.
    painter->DrawBitmap({0, 0, m_imageSize.cx, m_imageSize.cy}, m_bitmap);
    painter->PopClip();
}

void CImage::Refresh() {
    PnBitmapDestroy(m_bitmap);
    // The size is fixed at construction, so changed pixels must keep the same dimensions.
    m_bitmap = m_pixels ? PnBitmapCreate(m_pixels, m_imageSize) : nullptr;
    Invalidate();
}

CImage* Create(PnSize size, const u32* pixels) { return new CImage(size, pixels); }

}  // namespace IImage
}  // namespace NPanel

void PanelAddImage(HPanel panel, const char* id, const char* parentId, NPanel::PnSize size, const u32* pixels) {
    PanelAddControl(panel, id, parentId, NPanel::IImage::Create(size, pixels));
}
