// Resampling of 32-bit BGRA images with a bicubic filter of adjustable
// sharpness (0.5 is the Catmull-Rom spline, more sharpens). What builds mip
// levels in the image interface and the ztex builder.
#pragma once

#include "Core/Basics/Types.h"
#include "Engine/Gr/Img/ImgFmt.h"

// The cubic weights of the four taps around a sample at fractional offset t.
float ImgScaleB0(float t, float a);
float ImgScaleB1(float t, float a);
float ImgScaleB2(float t, float a);
float ImgScaleB3(float t, float a);

// One level of "ARGB 8888" pixels (rows packed). Taps wrap around the source
// edges; colour is weighted by alpha so that transparent pixels do not bleed.
void ImgScale(u32* dest, Coord2u destDims, const u32* source, Coord2u sourceDims, float sharpness);
