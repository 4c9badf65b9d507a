#include "Port/D3dx/Sh/D3dxSh.h"

#include <cmath>

namespace {

constexpr double PI = 3.14159265358979323846;

bool OrderOk(u32 order) { return order >= D3DX_SH_MIN_ORDER && order <= D3DX_SH_MAX_ORDER; }

// The basis at a unit direction, in double.
void Basis(u32 order, double x, double y, double z, double* out) {
    const double k0 = 0.5 / std::sqrt(PI);               // 1 / (2 sqrt(pi))
    const double k1 = std::sqrt(3.0 / (4.0 * PI));       // band 1
    const double k2 = 0.5 * std::sqrt(15.0 / PI);        // xy, yz, xz
    const double k6 = 0.25 * std::sqrt(5.0 / PI);        // 3z^2 - 1
    const double k8 = 0.25 * std::sqrt(15.0 / PI);       // x^2 - y^2
    out[0] = k0;
    out[1] = -k1 * y;
    out[2] = k1 * z;
    out[3] = -k1 * x;
    if (order < 3)
        return;
    out[4] = k2 * x * y;
    out[5] = -k2 * y * z;
    out[6] = k6 * (3.0 * z * z - 1.0);
    out[7] = -k2 * x * z;
    out[8] = k8 * (x * x - y * y);
}

// A unit direction; false for a zero or non-finite one.
bool Unit(const float dir[3], double* x, double* y, double* z) {
    const double dx = dir[0], dy = dir[1], dz = dir[2];
    const double length = std::sqrt(dx * dx + dy * dy + dz * dz);
    if (!(length > 0.0) || !std::isfinite(length))
        return false;
    *x = dx / length;
    *y = dy / length;
    *z = dz / length;
    return true;
}

// Zonal light: band l of the basis at dir times weight[l] times the colour.
bool Zonal(u32 order, const float dir[3], const double weight[3], const double colour[3], float* outRed,
           float* outGreen, float* outBlue) {
    double y[D3DX_SH_MAX_COEFFICIENTS] = {};
    double x0 = 0, y0 = 0, z0 = 0;
    if (Unit(dir, &x0, &y0, &z0))
        Basis(order, x0, y0, z0, y);
    else
        y[0] = 0.5 / std::sqrt(PI);  // no direction: only what does not depend on one
    float* outs[3] = {outRed, outGreen, outBlue};
    for (u32 c = 0; c < 3; ++c) {
        if (!outs[c])
            continue;
        for (u32 l = 0; l < order; ++l)
            for (u32 i = l * l; i < (l + 1) * (l + 1); ++i)
                outs[c][i] = float(y[i] * weight[l] * colour[c]);
    }
    return true;
}

}  // namespace

bool D3dxShEvalDirection(u32 order, const float dir[3], float* out) {
    if (!OrderOk(order))
        return false;
    double y[D3DX_SH_MAX_COEFFICIENTS] = {};
    double x0 = 0, y0 = 0, z0 = 0;
    if (Unit(dir, &x0, &y0, &z0))
        Basis(order, x0, y0, z0, y);
    else
        y[0] = 0.5 / std::sqrt(PI);
    for (u32 i = 0; i < order * order; ++i)
        out[i] = float(y[i]);
    return true;
}

bool D3dxShEvalDirectionalLight(u32 order, const float dir[3], float red, float green, float blue, float* outRed,
                                float* outGreen, float* outBlue) {
    if (!OrderOk(order))
        return false;
    // A delta light of strength s has coefficients s Y(dir). The diffuse
    // radiance it gives facing the light is s / (4 pi) * sum over bands of
    // (2l + 1) A_l with A = 1, 2/3, 1/4 (the clamped cosine's bands over pi):
    // 4.25 at order 3, 3 at order 2. s makes that 1.
    const double sum = order == 3 ? 4.25 : 3.0;
    const double s = 4.0 * PI / sum;
    const double weight[3] = {s, s, s};
    const double colour[3] = {red, green, blue};
    return Zonal(order, dir, weight, colour, outRed, outGreen, outBlue);
}

bool D3dxShEvalHemisphereLight(u32 order, const float dir[3], const float top[3], const float bottom[3],
                               float* outRed, float* outGreen, float* outBlue) {
    if (!OrderOk(order))
        return false;
    // Radiance a + b t along the axis (t = w.dir) with a = (top + bottom) / 2,
    // b = (top - bottom) / 2. Projected: band 0 is 4 pi a Y0-weighted (so
    // 2 sqrt(pi) a), band 1 is (4 pi / 3) b Y1(dir), band 2 is 0.
    float* outs[3] = {outRed, outGreen, outBlue};
    double x0 = 0, y0 = 0, z0 = 0;
    const bool hasAxis = Unit(dir, &x0, &y0, &z0);
    double y[D3DX_SH_MAX_COEFFICIENTS] = {};
    Basis(order, x0, y0, z0, y);
    for (u32 c = 0; c < 3; ++c) {
        if (!outs[c])
            continue;
        const double a = 0.5 * (double(top[c]) + double(bottom[c]));
        const double b = hasAxis ? 0.5 * (double(top[c]) - double(bottom[c])) : 0.0;
        for (u32 i = 0; i < order * order; ++i)
            outs[c][i] = 0.0f;
        outs[c][0] = float(2.0 * std::sqrt(PI) * a);
        for (u32 i = 1; i < 4; ++i)
            outs[c][i] = float(4.0 * PI / 3.0 * b * y[i]);
    }
    return true;
}

void D3dxShCubeTexel(u32 face, u32 size, u32 i, u32 j, float dir[3], double* solidAngle) {
    const double texel = 2.0 / size;
    const double s = (i + 0.5) * texel - 1.0, t = (j + 0.5) * texel - 1.0;
    switch (face) {
        case 0: dir[0] = 1; dir[1] = float(-t); dir[2] = float(-s); break;
        case 1: dir[0] = -1; dir[1] = float(-t); dir[2] = float(s); break;
        case 2: dir[0] = float(s); dir[1] = 1; dir[2] = float(t); break;
        case 3: dir[0] = float(s); dir[1] = -1; dir[2] = float(-t); break;
        case 4: dir[0] = float(s); dir[1] = float(-t); dir[2] = 1; break;
        default: dir[0] = float(-s); dir[1] = float(-t); dir[2] = -1; break;
    }
    // The solid angle of [x0, x1] x [y0, y1] on the plane at distance 1:
    // F(x1, y1) - F(x0, y1) - F(x1, y0) + F(x0, y0), F = atan(x y / r).
    auto F = [](double x, double y) { return std::atan2(x * y, std::sqrt(x * x + y * y + 1.0)); };
    const double x0 = s - texel / 2, x1 = s + texel / 2, y0 = t - texel / 2, y1 = t + texel / 2;
    *solidAngle = F(x1, y1) - F(x0, y1) - F(x1, y0) + F(x0, y0);
}

bool D3dxShProjectCubeMap(u32 order, u32 size, const float* const faces[6], float* outRed, float* outGreen,
                          float* outBlue) {
    if (!OrderOk(order) || size == 0)
        return false;
    double sum[3][D3DX_SH_MAX_COEFFICIENTS] = {};
    for (u32 face = 0; face < 6; ++face) {
        const float* texels = faces[face];
        for (u32 j = 0; j < size; ++j) {
            for (u32 i = 0; i < size; ++i) {
                float dir[3];
                double weight;
                D3dxShCubeTexel(face, size, i, j, dir, &weight);
                double x0 = 0, y0 = 0, z0 = 1;
                Unit(dir, &x0, &y0, &z0);
                double y[D3DX_SH_MAX_COEFFICIENTS];
                Basis(order, x0, y0, z0, y);
                const float* rgb = texels + (size_t(j) * size + i) * 3;
                for (u32 c = 0; c < 3; ++c)
                    for (u32 k = 0; k < order * order; ++k)
                        sum[c][k] += double(rgb[c]) * weight * y[k];
            }
        }
    }
    float* outs[3] = {outRed, outGreen, outBlue};
    for (u32 c = 0; c < 3; ++c)
        if (outs[c])
            for (u32 k = 0; k < order * order; ++k)
                outs[c][k] = float(sum[c][k]);
    return true;
}
