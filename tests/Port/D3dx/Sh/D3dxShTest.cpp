// Spherical harmonics: the basis is orthonormal (checked by projecting each
// basis function through the cube-map projection), the texel solid angles
// cover the sphere, lights match their closed forms, and the cube-map
// projection of a light agrees with the light's own evaluation.
#include <cmath>
#include <vector>

#include "Port/D3dx/Sh/D3dxSh.h"
#include "Support/TestSupport.h"

namespace {

constexpr double PI = 3.14159265358979323846;

// Six faces of size x size RGB texels, each filled by fn(unit direction).
template <typename Fn>
std::vector<std::vector<float>> Cube(u32 size, Fn fn) {
    // The texel at column i, row j starts at float (j * size + i) * 3, so face data is tightly
    // packed row by row. In a face of size 8, texel (2, 1) starts at float 30.
    std::vector<std::vector<float>> faces(6, std::vector<float>(size * size * 3));
    for (u32 f = 0; f < 6; ++f)
        for (u32 j = 0; j < size; ++j)
            for (u32 i = 0; i < size; ++i) {
                float d[3];
                double w;
                D3dxShCubeTexel(f, size, i, j, d, &w);
                // The texel direction is divided by its own length, so fn can take dot products
                // without normalising. The weight w has to be received but plays no part in the
                // fill.
                const double l = std::sqrt(double(d[0]) * d[0] + double(d[1]) * d[1] + double(d[2]) * d[2]);
                const float u[3] = {float(d[0] / l), float(d[1] / l), float(d[2] / l)};
                float rgb[3];
                fn(u, rgb);
                for (u32 c = 0; c < 3; ++c)
                    faces[f][(j * size + i) * 3 + c] = rgb[c];
            }
    return faces;
}

// The order is fixed at 3, so r, g and b must each have room for nine floats. The pointer table
// borrows the storage of faces, which has to outlive the call.
bool Project(u32 size, const std::vector<std::vector<float>>& faces, float* r, float* g, float* b) {
    const float* p[6];
    for (u32 f = 0; f < 6; ++f)
        p[f] = faces[f].data();
    return D3dxShProjectCubeMap(3, size, p, r, g, b);
}

// The diffuse radiance the coefficients give for normal n: bands weighted
// 1, 2/3 and 1/4 (the clamped cosine over pi).
double Diffuse(const float* c, const float n[3]) {
    float y[9];
    D3dxShEvalDirection(3, n, y);
    // The weights follow the coefficient layout: one for band 0, three for band 1, five for band
    // 2. For uniform radiance 2, c[0] is 4 * sqrt(pi), about 7.09, and times y[0], about 0.282,
    // that gives back 2.
    const double a[9] = {1, 2.0 / 3, 2.0 / 3, 2.0 / 3, 0.25, 0.25, 0.25, 0.25, 0.25};
    double sum = 0;
    for (u32 i = 0; i < 9; ++i)
        sum += a[i] * c[i] * y[i];
    return sum;
}

TEST(D3dxSh, BasisValuesOrderAndSigns) {
    const float dir[3] = {0.48f, 0.6f, 0.64f};  // unit
    float y[9];
    ASSERT_TRUE(D3dxShEvalDirection(3, dir, y));
    const double x = 0.48, yy = 0.6, z = 0.64;
    // Band 1 is stored in the order y, z, x and band 2 as xy, yz, 3zz - 1, xz, xx - yy, with a
    // minus sign on the terms in y, x, yz and xz. Here y[1] is -0.4886 * 0.6, about -0.293. The
    // three components differ, so a swapped pair shows up.
    const double expect[9] = {0.282094792, -0.488602512 * yy, 0.488602512 * z, -0.488602512 * x,
                              1.092548431 * x * yy, -1.092548431 * yy * z, 0.315391565 * (3 * z * z - 1),
                              -1.092548431 * x * z, 0.546274215 * (x * x - yy * yy)};
    for (u32 i = 0; i < 9; ++i)
        EXPECT_NEAR(y[i], expect[i], 2e-7) << i;
    // A direction that is not unit is normalised.
    const float longer[3] = {4.8f, 6.0f, 6.4f};
    float y2[9];
    ASSERT_TRUE(D3dxShEvalDirection(3, longer, y2));
    for (u32 i = 0; i < 9; ++i)
        EXPECT_NEAR(y2[i], y[i], 1e-6) << i;
}

TEST(D3dxSh, OrdersOtherThanTwoAndThreeAreRefused) {
    const float dir[3] = {0, 0, 1}, c[3] = {1, 1, 1};
    float out[16] = {};
    for (u32 order : {0u, 1u, 4u, 6u}) {
        EXPECT_FALSE(D3dxShEvalDirection(order, dir, out));
        EXPECT_FALSE(D3dxShEvalDirectionalLight(order, dir, 1, 1, 1, out, out, out));
        EXPECT_FALSE(D3dxShEvalHemisphereLight(order, dir, c, c, out, out, out));
    }
    // The face pointers are null, so order 5 has to be refused before a texel is read. The second
    // call has a valid order and fails on its size of zero.
    const float* faces[6] = {};
    EXPECT_FALSE(D3dxShProjectCubeMap(5, 1, faces, out, out, out));
    EXPECT_FALSE(D3dxShProjectCubeMap(3, 0, faces, out, out, out));
    float two[4];
    // Null green and blue outputs are accepted, and order 2 writes four floats, which is all that
    // two can hold. The light points along +z, so index 2 is the band 1 term that counts when
    // facing it.
    ASSERT_TRUE(D3dxShEvalDirectionalLight(2, dir, 1, 0, 0, two, nullptr, nullptr));
    // Order 2 is the first four coefficients with its own normalisation:
    // (1 + 2t) / 3 facing the light is 1.
    const double at = 0.282094792 * two[0] + 2.0 / 3 * 0.488602512 * two[2];
    EXPECT_NEAR(at, 1.0, 1e-6);
}

TEST(D3dxSh, TexelSolidAnglesCoverTheSphereAndTheBasisIsOrthonormal) {
    for (u32 size : {1u, 3u, 16u}) {
        double total = 0;
        for (u32 f = 0; f < 6; ++f)
            for (u32 j = 0; j < size; ++j)
                for (u32 i = 0; i < size; ++i) {
                    float d[3];
                    double w;
                    D3dxShCubeTexel(f, size, i, j, d, &w);
                    EXPECT_GT(w, 0);
                    total += w;
                }
        // The tolerance is far too tight for an approximate area formula: even one texel per face
        // has to give the full 4 pi, about 12.566.
        EXPECT_NEAR(total, 4 * PI, 1e-9) << size;
    }
    const u32 size = 64;
    for (u32 k = 0; k < 9; ++k) {
        // With basis function k as the radiance, coefficient i is the integral of y[i] * y[k],
        // which is 1 when i equals k and 0 otherwise. Doubled green and zero blue show that the
        // channels are scaled separately and do not leak into each other.
        auto faces = Cube(size, [k](const float* u, float* rgb) {
            float y[9];
            D3dxShEvalDirection(3, u, y);
            rgb[0] = y[k];
            rgb[1] = 2 * y[k];
            rgb[2] = 0;
        });
        float r[9], g[9], b[9];
        ASSERT_TRUE(Project(size, faces, r, g, b));
        for (u32 i = 0; i < 9; ++i) {
            // The integral is a sum over 6 * 64 * 64 samples, hence the loose tolerance; green's
            // is twice as wide because its values are doubled.
            EXPECT_NEAR(r[i], i == k ? 1.0 : 0.0, 2e-3) << k << " " << i;
            EXPECT_NEAR(g[i], i == k ? 2.0 : 0.0, 4e-3) << k << " " << i;
            EXPECT_EQ(b[i], 0.0f);
        }
    }
}

TEST(D3dxSh, ConstantCubeIsBandZeroOnly) {
    auto faces = Cube(8, [](const float*, float* rgb) { rgb[0] = 0.5f; rgb[1] = 1.0f; rgb[2] = 2.0f; });
    float r[9], g[9], b[9];
    ASSERT_TRUE(Project(8, faces, r, g, b));
    // A constant c projects to c * 0.2821 * 4 pi, which is c * 2 * sqrt(pi): for red at 0.5 about
    // 1.772.
    EXPECT_NEAR(r[0], 2 * std::sqrt(PI) * 0.5, 1e-5);
    EXPECT_NEAR(g[0], 2 * std::sqrt(PI) * 1.0, 1e-5);
    EXPECT_NEAR(b[0], 2 * std::sqrt(PI) * 2.0, 1e-5);
    for (u32 i = 1; i < 9; ++i) {
        EXPECT_NEAR(r[i], 0, 1e-5) << i;
        EXPECT_NEAR(b[i], 0, 1e-5) << i;
    }
    // Uniform radiance c reflects c from a white diffuse surface.
    const float n[3] = {0.3f, -0.4f, 0.5f};
    EXPECT_NEAR(Diffuse(b, n), 2.0, 1e-5);
}

TEST(D3dxSh, DirectionalLightIsTheNormalisedClampedCosineLobe) {
    const float dirs[][3] = {{0, 0, 1}, {1, 2, -3}, {-0.2f, 0.9f, 0.1f}};
    const float normals[][3] = {{0, 0, 1}, {0, 0, -1}, {1, 0, 0}, {0.6f, 0.0f, 0.8f}, {-0.36f, 0.48f, 0.8f}};
    for (const auto& d : dirs) {
        float r[9], g[9], b[9];
        ASSERT_TRUE(D3dxShEvalDirectionalLight(3, d, 1.0f, 0.5f, 2.0f, r, g, b));
        // The second direction has length sqrt(14), so t is divided by dl to be a true cosine
        // whatever length the light was given.
        const double dl = std::sqrt(double(d[0]) * d[0] + double(d[1]) * d[1] + double(d[2]) * d[2]);
        auto check = [&](const float* n) {
            const double t = (n[0] * d[0] + n[1] * d[1] + n[2] * d[2]) / dl;
            // Bands weighted 1, 2/3 and 1/4 add up to a multiple of 1 + 2t + 5(3t * t - 1) / 8, or
            // (3 + 16t + 15t * t) / 8. Dividing by 34 instead makes the value 1 at t = 1; it is
            // 3/34 at t = 0 and 2/34 at t = -1.
            const double lobe = (3 + 16 * t + 15 * t * t) / 34;
            EXPECT_NEAR(Diffuse(r, n), lobe, 1e-5);
            EXPECT_NEAR(Diffuse(g, n), 0.5 * lobe, 1e-5);
            EXPECT_NEAR(Diffuse(b, n), 2.0 * lobe, 1e-5);
        };
        for (const auto& n : normals)
            check(n);
        const float facing[3] = {float(d[0] / dl), float(d[1] / dl), float(d[2] / dl)};
        check(facing);
        EXPECT_NEAR(Diffuse(r, facing), 1.0, 1e-5);
    }
}

TEST(D3dxSh, HemisphereLightMatchesTheProjectionOfItsRadiance) {
    const float dir[3] = {0.0f, 0.6f, 0.8f};
    const float top[3] = {1.0f, 0.25f, 0.0f}, bottom[3] = {0.0f, 0.25f, 3.0f};
    float r[9], g[9], b[9];
    ASSERT_TRUE(D3dxShEvalHemisphereLight(3, dir, top, bottom, r, g, b));
    auto faces = Cube(64, [&](const float* u, float* rgb) {
        const float t = u[0] * dir[0] + u[1] * dir[1] + u[2] * dir[2];
        // The radiance runs linearly from bottom at t = -1 to top at t = 1, with their mean at t =
        // 0. Equal colours, as in green, cancel the slope.
        for (u32 c = 0; c < 3; ++c)
            rgb[c] = bottom[c] + (top[c] - bottom[c]) * (1 + t) / 2;
    });
    float pr[9], pg[9], pb[9];
    ASSERT_TRUE(Project(64, faces, pr, pg, pb));
    for (u32 i = 0; i < 9; ++i) {
        EXPECT_NEAR(r[i], pr[i], 2e-3) << i;
        EXPECT_NEAR(g[i], pg[i], 2e-3) << i;
        // Blue spans 0 to 3 where red spans 0 to 1, so its sampling error is allowed to be three
        // times as large.
        EXPECT_NEAR(b[i], pb[i], 6e-3) << i;
    }
    // Equal colours are a uniform light; green here is 0.25 everywhere.
    const float n[3] = {1, 0, 0};
    EXPECT_NEAR(Diffuse(g, n), 0.25, 1e-6);
    // Facing straight up, the surface sees the top's side weighted by the lobe.
    EXPECT_NEAR(Diffuse(r, dir), 0.5 + 0.5 * 2.0 / 3, 1e-5);
}

}  // namespace
