// The image control: shows a caller-owned 32-bit image (0xAARRGGBB, top row
// first) at its top-left corner, unscaled and clipped. The pixels must
// outlive the control; Refresh takes them again.
#pragma once

#include "Core/Basics/Types.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnControl.h"
#include "Tools/Services/Panel/PnPainter.h"

namespace NPanel {
namespace IImage {

class CImage : public CControl {
public:
    CImage(PnSize size, const u32* pixels);
    ~CImage() override;
    void Paint(IPainter* painter) override;
    void Refresh() override;
    HPnBitmap GetBitmap() const { return m_bitmap; }

private:
    const u32* m_pixels;
    PnSize m_imageSize;
    HPnBitmap m_bitmap;
};

CImage* Create(PnSize size, const u32* pixels);

}  // namespace IImage
}  // namespace NPanel

void PanelAddImage(HPanel panel, const char* id, const char* parentId, NPanel::PnSize size, const u32* pixels);
