// Third-order spherical-harmonic light for demo scenes: red, green and blue
// sets of nine coefficients (the D3DX stand-in's order and normalisation,
// Port/D3dx/Sh/D3dxSh.h), filled from lights or an HDR cube map and handed to
// a model's shaders as seven irradiance constants.
#pragma once

#include "Core/Basics/Types.h"
#include "Services/Handle/Handle.h"

constexpr u32 SH_COEFFICIENTS = 9;
constexpr u32 SH_CONSTANTS = 7;

struct ShCoefficients {
    float r[SH_COEFFICIENTS];
    float g[SH_COEFFICIENTS];
    float b[SH_COEFFICIENTS];
};

// Adds the light's coefficients (colours red, green, blue).
void ShAddDirectionalLight(ShCoefficients* sh, const float dir[3], const float color[3]);
void ShAddHemisphericalLight(ShCoefficients* sh, const float dir[3], const float top[3], const float bottom[3]);

// Replaces the coefficients with the projection of a cube-map file (a DDS
// with six faces: any format the image library reads, or 16- or 32-bit float
// RGBA). A file that cannot be read is logged ("Error loading cubemap") and
// leaves every coefficient 0; false then.
bool ShProjectCubeMapFile(ShCoefficients* sh, const wchar* path);
// The same from the file's bytes (name for the log only).
bool ShProjectCubeMapMemory(ShCoefficients* sh, u64 bytes, const void* data, const wchar* name);

// The material-constant keys (name tokens) of the seven constants, and their
// values: for a channel X, A(X) = (-c1 X3, -c1 X1, c1 X2, c0 X0 - c3 X6),
// B(X) = (c2 X4, -c2 X5, c4 X6, -c2 X7), C = (c5 R8, c5 G8, c5 B8, 1), in the
// order A(R), A(G), A(B), B(R), B(G), B(B), C. A shader gets the radiance a
// white diffuse surface with normal n reflects as
// A.(n, 1) + B.(nx ny, ny nz, nz^2, nz nx) + C.(nx^2 - ny^2) per channel.
extern const u32 g_shConstantKeys[SH_CONSTANTS];
void ShIrradianceConstants(const ShCoefficients& sh, float out[SH_CONSTANTS][4]);
// Sets the seven constants on every submodel of the model.
void ShApply(HHandle model, const ShCoefficients& sh);
