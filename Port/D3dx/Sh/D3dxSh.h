// Spherical harmonics of the D3DX stand-in: real spherical harmonics of
// orders 2 and 3 (4 or 9 coefficients), evaluated for directions, for a
// directional light and a hemispherical light, and projected from cube maps.
//
// Coefficient order and normalisation: coefficient l * l + l + m holds band
// l, m = -l .. l; the basis is orthonormal over the sphere and carries the
// Condon-Shortley phase, so that for a unit direction (x, y, z)
//   Y0 =  0.282095                 Y4 =  1.092548 x y
//   Y1 = -0.488603 y               Y5 = -1.092548 y z
//   Y2 =  0.488603 z               Y6 =  0.315392 (3 z^2 - 1)
//   Y3 = -0.488603 x               Y7 = -1.092548 x z
//                                  Y8 =  0.546274 (x^2 - y^2)
// Coefficients describe radiance: a light L(w) has coefficients
// integral L(w) Y(w) dw.
//
// Everything runs on the CPU and needs no device. Orders other than 2 and 3
// are refused (false, nothing written).
#pragma once

#include "Core/Basics/Types.h"

constexpr u32 D3DX_SH_MIN_ORDER = 2;
constexpr u32 D3DX_SH_MAX_ORDER = 3;
// Coefficients of the largest order.
constexpr u32 D3DX_SH_MAX_COEFFICIENTS = D3DX_SH_MAX_ORDER * D3DX_SH_MAX_ORDER;

// The basis functions at a direction (normalised here; a zero direction
// gives band 0 alone). out holds order * order floats.
bool D3dxShEvalDirection(u32 order, const float dir[3], float* out);

// A directional light of the colour coming from dir (the direction towards
// the light), scaled so that a diffuse surface of albedo 1 facing the light
// reflects radiance equal to the colour when its irradiance is evaluated
// from these coefficients: the radiance it reflects at an angle with cosine
// t to the light is colour * (3 + 16 t + 15 t^2) / 34 at order 3 (the
// clamped cosine's first three bands, normalised to 1 at t = 1) and
// colour * (1 + 2 t) / 3 at order 2. Each output may be null; the others
// receive order * order floats each.
bool D3dxShEvalDirectionalLight(u32 order, const float dir[3], float red, float green, float blue, float* outRed,
                                float* outGreen, float* outBlue);

// A light that blends linearly along dir between bottom (at -dir) and top
// (at +dir): radiance(w) = bottom + (top - bottom) (1 + w.dir) / 2 for unit
// w. Colours are red, green, blue (a fourth component is not read).
bool D3dxShEvalHemisphereLight(u32 order, const float dir[3], const float top[3], const float bottom[3],
                               float* outRed, float* outGreen, float* outBlue);

// Cube-map faces in the order +X, -X, +Y, -Y, +Z, -Z, each size x size
// texels of red, green, blue (three floats, rows top first). Texel (i, j)
// of a face lies at s = (2 i + 1) / size - 1 across, t = (2 j + 1) / size - 1
// down, in the direction
//   +X (1, -t, -s)   -X (-1, -t, s)   +Y (s, 1, t)
//   -Y (s, -1, -t)   +Z (s, -t, 1)    -Z (-s, -t, -1)
// and is weighted by its exact solid angle (the weights of a whole cube sum
// to 4 pi). The results replace the outputs.
bool D3dxShProjectCubeMap(u32 order, u32 size, const float* const faces[6], float* outRed, float* outGreen,
                          float* outBlue);

// The texel's direction (not normalised) and solid angle, as above.
void D3dxShCubeTexel(u32 face, u32 size, u32 i, u32 j, float dir[3], double* solidAngle);
