// Colour adjusters: an affine colour transform (a 3x4 colour matrix) applied
// in place to every pixel of every level, in the image's own pixel format.
//
// The matrix rows produce blue, green and red (pixel byte order); each row is
// (coefficient of blue, of green, of red, offset in 8-bit units). Adjusters
// apply it in 16.16 fixed point; channels saturate at 0 and 255.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Hash.h"
#include "Engine/Gr/Img/ImgFmt.h"

struct ImgAdjMatrix {
    float m[3][4];
};

struct CAdjHashKey {
    u32 m_format;
    u32 GetHash() const { return m_format; }
    bool operator==(const CAdjHashKey& other) const { return m_format == other.m_format; }
};

class CAdjInterface : public CAdjHashKey {
public:
    explicit CAdjInterface(EGrFormat format);
    virtual ~CAdjInterface();
    CAdjInterface(const CAdjInterface&) = delete;
    CAdjInterface& operator=(const CAdjInterface&) = delete;

    // Adjusts one tightly packed level in place with a 16.16 matrix.
    virtual void Adjust(void* bits, Coord2u dims, const i32 fixed[3][4]) const = 0;

    CHashLink m_hashLink;
};

void ImgAdjRegisterAdjusters();
const CAdjInterface* ImgAdjRegistryFind(EGrFormat format);
void ImgAdjRegistryDestroy();

// Applies a 16.16 matrix to the colour of an ARGB pixel; the result's alpha
// byte is 0.
u32 ImgAdjApplyFixed(const i32 fixed[3][4], u32 argb);

// Adjusts levels 0 .. levelCount - 1 in place.
void ImgAdjust(byte* const* levels, EGrFormat format, Coord2u dims, u32 levelCount, const ImgAdjMatrix* matrix);

// Matrix builders: each composes its transform after the given matrix (the
// given matrix acts first).
void ImgAdjMatrixIdentity(ImgAdjMatrix* matrix);
void ImgAdjBrightnessContrast(float brightness, float contrast, ImgAdjMatrix* matrix);
void ImgAdjBrightnessContrastRgb(float blueBrightness, float greenBrightness, float redBrightness, float contrast,
                                 ImgAdjMatrix* matrix);
void ImgAdjScaleRgb(float blueScale, float greenScale, float redScale, ImgAdjMatrix* matrix);
void ImgAdjHueSaturation(float hue, float saturation, float value, ImgAdjMatrix* matrix);
