/*
 * Computes repeatable noise values for points in space: wavelet noise read from a periodic tile,
 * classic Perlin noise, a seeded gradient noise, and a vector field formed as the curl of a
 * potential. The wavelet samplers reach the tile through TileReady, which builds a default one on
 * first use unless a size was generated earlier. Tile and NoiseGaussian's spare number are
 * file-wide mutable state, so generate a tile before sampling starts and not during it. The Perlin
 * tables are constant, and the seeded generators belong to the caller, except three built on first
 * use for the curl. Non-finite points give 0 from the samplers.
 */
#include "App/Gfx/Noise.h"

#include <emmintrin.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

// Gaussian numbers come in pairs; the second is kept for the next call.
struct GaussianState {
    // While this is set, v and s hold the inputs of the second number of the last pair; its square
    // root and logarithm are worked out only when it is asked for.
    bool  haveSpare = false;
    float v = 0.0f;
    float s = 0.0f;
};

// Polar method: a point drawn inside the unit circle yields two independent normal numbers. With u
// = 0.6 and v = 0.3, s is 0.45 and the factor about 1.884, so this call returns 1.130 and the next
// 0.565 without drawing. A null rand draws from state instead; either source must give 0 to 32767,
// which maps to -1 to 1.
float Gaussian(GaussianState* g, NoiseRandFn rand, u32* state) {
    if (g->haveSpare) {
        g->haveSpare = false;
        return g->v * std::sqrt(-2.0f * std::log(g->s) / g->s);
    }
    float u, v, s;
    // Redrawing keeps s strictly between 0 and 1: at 0 the logarithm and the division break down,
    // and above 1 the square root would get a negative number.
    do {
        u32 a = rand ? rand() : NoiseRuntimeRandNext(state);
        u32 b = rand ? rand() : NoiseRuntimeRandNext(state);
        u = static_cast<float>(a) / 32767.0f * 2.0f - 1.0f;
        v = static_cast<float>(b) / 32767.0f * 2.0f - 1.0f;
        s = u * u + v * v;
    } while (!(s > 0.0f && s < 1.0f));
    g->v = v;
    g->s = s;
    g->haveSpare = true;
    return u * std::sqrt(-2.0f * std::log(s) / s);
}

// Used by NoiseGaussian alone; tile generation has its own state, so neither disturbs the other's
// sequence.
GaussianState g_gaussian;

// ---------------------------------------------------------------------------
// Lattice helpers

// The integer lattice coordinate of a finite value, limited so that sums and
// products on it stay far from overflow; the limit is beyond where floats hold
// fractions, so only the wrap position changes for such points.
i64 Lattice(double v) {
    constexpr double LIMIT = 1099511627776.0;  // 2^40
    // The cast below is undefined outside the i64 range, hence the clamp. A NaN fails both
    // comparisons, so callers must reject non-finite points first.
    if (v > LIMIT)
        v = LIMIT;
    if (v < -LIMIT)
        v = -LIMIT;
    return static_cast<i64>(v);
}

// The % operator keeps the sign of x, so negative remainders are moved up: Mod(-1, 64) gives 63. m
// must be positive.
i64 Mod(i64 x, i64 m) {
    i64 r = x % m;
    return r < 0 ? r + m : r;
}

bool Finite3(const float p[3]) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

// ---------------------------------------------------------------------------
// Wavelet tile

const float DOWN[32] = {0.000334f,  -0.001528f, 0.000410f,  0.003545f,  -0.000938f, -0.008233f, 0.002172f,
                        0.019120f,  -0.005040f, -0.044412f, 0.011655f,  0.103311f,  -0.025936f, -0.243780f,
                        0.033979f,  0.655340f,  0.655340f,  0.033979f,  -0.243780f, -0.025936f, 0.103311f,
                        0.011655f,  -0.044412f, -0.005040f, 0.019120f,  0.002172f,  -0.008233f, -0.000938f,
                        0.003546f,  0.000410f,  -0.001528f, 0.000334f};
// Upsample reads these as two pairs, 0.75 with 0.25 for even outputs and 0.25 with 0.75 for odd
// ones; each pair sums to 1, so a constant signal keeps its level.
const float UP[4] = {0.25f, 0.75f, 0.75f, 0.25f};

// Filters one periodic line of n samples down to n / 2; stride selects the axis (1, n or n * n).
// Output i weighs the inputs 2i - 16 to 2i + 15, wrapped around the line. The buffers must differ,
// because wrapped reads return to the start of the line after outputs were written there.
void Downsample(const float* from, float* to, i64 n, i64 stride) {
    const float* a = &DOWN[16];
    for (i64 i = 0; i < n / 2; ++i) {
        float sum = 0.0f;
        for (i64 k = 2 * i - 16; k <= 2 * i + 15; ++k)
            sum += a[k - 2 * i] * from[Mod(k, n) * stride];
        to[i * stride] = sum;
    }
}

// Expands the n / 2 samples of a line back to n, wrapping at n / 2. For i = 5 it takes k = 2 and 3
// with weights 0.25 and 0.75; for i = n - 1 the second k is n / 2 and wraps to sample 0.
void Upsample(const float* from, float* to, i64 n, i64 stride) {
    const float* p = &UP[2];
    for (i64 i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (i64 k = i / 2; k <= i / 2 + 1; ++k)
            sum += p[i - 2 * k] * from[Mod(k, n / 2) * stride];
        to[i * stride] = sum;
    }
}

// A cube of n * n * n values with x running fastest, then y, then z; n = 0 means nothing has been
// generated yet.
struct Tile {
    std::vector<float> values;
    i64                n = 0;
};
Tile           g_tile;
std::once_flag g_tileOnce;

// The test for n inside the once-block keeps a tile that was generated explicitly before.
// WaveletNoiseTileGenerate must not call this function, since it would re-enter the same
// once_flag.
const Tile& TileReady() {
    std::call_once(g_tileOnce, [] {
        if (g_tile.n == 0)
            WaveletNoiseTileGenerate(64);
    });
    return g_tile;
}

// Any integer coordinates are allowed, as each axis wraps: with n = 64, (-1, 2, 0) reads index 63
// + 2 * 64 = 191.
float TileAt(const Tile& t, i64 x, i64 y, i64 z) {
    return t.values[Mod(x, t.n) + Mod(y, t.n) * t.n + Mod(z, t.n) * t.n * t.n];
}

// ---------------------------------------------------------------------------
// Perlin table: the reference permutation, twice

constexpr int PERM[256] = {
    151, 160, 137, 91,  90,  15,  131, 13,  201, 95,  96,  53,  194, 233, 7,   225, 140, 36,  103, 30,  69,  142,
    8,   99,  37,  240, 21,  10,  23,  190, 6,   148, 247, 120, 234, 75,  0,   26,  197, 62,  94,  252, 219, 203,
    117, 35,  11,  32,  57,  177, 33,  88,  237, 149, 56,  87,  174, 20,  125, 136, 171, 168, 68,  175, 74,  165,
    71,  134, 139, 48,  27,  166, 77,  146, 158, 231, 83,  111, 229, 122, 60,  211, 133, 230, 220, 105, 92,  41,
    55,  46,  245, 40,  244, 102, 143, 54,  65,  25,  63,  161, 1,   216, 80,  73,  209, 76,  132, 187, 208, 89,
    18,  169, 200, 196, 135, 130, 116, 188, 159, 86,  164, 100, 109, 198, 173, 186, 3,   64,  52,  217, 226, 250,
    124, 123, 5,   202, 38,  147, 118, 126, 255, 82,  85,  212, 207, 206, 59,  227, 47,  16,  58,  17,  182, 189,
    28,  42,  223, 183, 170, 213, 119, 248, 152, 2,   44,  154, 163, 70,  221, 153, 101, 155, 167, 43,  172, 9,
    129, 22,  39,  253, 19,  98,  108, 110, 79,  113, 224, 232, 178, 185, 112, 104, 218, 246, 97,  228, 251, 34,
    242, 193, 238, 210, 144, 12,  191, 179, 162, 241, 81,  51,  145, 235, 249, 14,  239, 107, 49,  192, 214, 31,
    181, 199, 106, 157, 184, 84,  204, 176, 115, 121, 50,  45,  127, 4,   150, 254, 138, 236, 205, 93,  222, 114,
    67,  29,  24,  72,  243, 141, 128, 195, 78,  66,  215, 61,  156, 180};

// Besides the table, the gradient each entry picks as a code for the vector
// path: kind << 2 | the two sign bits, kinds ordered so each pick is one
// compare: 0 = (x, y), 1 = (x, z), 2 = (y, z), 3 = (y, x) for u and v; bit 1
// negates u, bit 0 negates v (hash bits 0 and 1).
struct PerlinTableHolder {
    // Doubling the table removes the need to wrap in the middle of a lookup: a table value plus a
    // masked coordinate is at most 510, and its + 1 neighbour at most 511.
    int p[512] = {};
    // Indexed like p, by the position of the final lookup rather than by the hash, so the vector
    // path skips reading that hash.
    alignas(16) i32 gradCode[512] = {};
    constexpr PerlinTableHolder() {
        for (int i = 0; i < 256; ++i)
            p[i] = p[i + 256] = PERM[i];
        for (int i = 0; i < 512; ++i) {
            const int h = p[i] & 15;
            const int kind = h < 4 ? 0 : h < 8 ? 1 : (h == 12 || h == 14) ? 3 : 2;
            // The sign bits trade places: hash bit 0 lands in bit 1. For h = 14, kind is 3 and the
            // code is 12 | 0 | 1 = 13, meaning y - x, which is what Grad returns for 14.
            gradCode[i] = (kind << 2) | ((h & 1) << 1) | ((h >> 1) & 1);
        }
    }
};
constinit const PerlinTableHolder g_perlin;  // built by the compiler: ready before any initialiser runs

// The slope and the curvature are zero at t = 0 and t = 1, so neighbouring cells join smoothly.
// Fade(0.5) = 0.125 * 4 = 0.5.
inline float Fade(float t) { return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f); }
inline float Lerp(float t, float a, float b) { return a + t * (b - a); }

// Scalar twin of Grad4; a change to the picks or signs must be made here, in gradCode and in Grad4
// together, or near and far points would disagree.
inline float Grad(int hash, float x, float y, float z) {
    int   h = hash & 15;
    float u = h < 8 ? x : y;
    float v = h < 4 ? y : (h == 12 || h == 14 ? x : z);
    return ((h & 1) == 0 ? u : -u) + ((h & 2) == 0 ? v : -v);
}

// ---------------------------------------------------------------------------
// Global gradient generators of the "noise" potential

struct CurlGenerators {
    // Different start values keep the three components of the potential from being copies of one
    // another.
    Noise3 g[3];
    CurlGenerators() {
        Noise3Init(&g[0], 12345);
        Noise3Init(&g[1], 131313);
        Noise3Init(&g[2], 69696969);
    }
};
// Built on the first call; the language guarantees that concurrent first calls construct it once.
const CurlGenerators& Curl() {
    static const CurlGenerators generators;
    return generators;
}

// Every value other than NOISE_POTENTIAL_NOISE selects the radial form p * cos(2 * pi * r) / r.
// For p = (0.5, 0, 0) the cosine is -1 and the scale -2, giving about (-1, 0, 0).
void Potential(float out[3], const float p[3], NoisePotential potential) {
    if (potential == NOISE_POTENTIAL_NOISE) {
        const CurlGenerators& c = Curl();
        for (int i = 0; i < 3; ++i)
            out[i] = Noise3Get(&c.g[i], p);
        return;
    }
    float r = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
    float c = std::cos(2.0f * 3.14159265358979f * r);
    // Close to the origin the division by r is dropped, which keeps the scale finite at r = 0.
    float scale = r > 0.0001f ? c / r : c;
    for (int i = 0; i < 3; ++i)
        out[i] = p[i] * scale;
}

}  // namespace

// ---------------------------------------------------------------------------

u32 NoiseRuntimeRandNext(u32* state) {
    *state = *state * 214013u + 2531011u;
    // Takes bits 16 to 30, as the low bits of such a generator repeat quickly; the result is 0 to
    // 32767. From state 1 the new state is 2745024 and the result 41.
    return (*state >> 16) & 0x7fffu;
}

// The spare outlives the call, so every second call returns without invoking rand, even if a
// different rand is passed. Callers must not overlap, since the spare is shared. The local state
// matters only for a null rand and restarts at 1 each call.
float NoiseGaussian(NoiseRandFn rand) {
    u32 unused = 1;
    return Gaussian(&g_gaussian, rand, &unused);
}

// Fills a cube with Gaussian noise, then subtracts the part that survives halving and re-expanding
// along all three axes, leaving only detail that the half-size grid cannot hold. The size is at
// least 2 and made even for the halving, so 5 becomes 6. The fixed seed and local Gaussian state
// give the same tile for the same size.
void WaveletNoiseTileGenerate(u32 size) {
    i64 n = size < 2 ? 2 : size;
    if (n % 2)
        ++n;
    const i64          count = n * n * n;
    std::vector<float> tile(count), temp1(count), temp2(count);
    GaussianState      gaussian;
    u32                state = 1;
    for (i64 i = 0; i < count; ++i)
        tile[i] = Gaussian(&gaussian, nullptr, &state);
    // The x pass reads tile and the later passes read temp2, so the three filters build on one
    // another while tile keeps the original noise for the subtraction.
    for (i64 iy = 0; iy < n; ++iy)
        for (i64 iz = 0; iz < n; ++iz) {
            i64 i = iy * n + iz * n * n;
            Downsample(&tile[i], &temp1[i], n, 1);
            Upsample(&temp1[i], &temp2[i], n, 1);
        }
    for (i64 ix = 0; ix < n; ++ix)
        for (i64 iz = 0; iz < n; ++iz) {
            i64 i = ix + iz * n * n;
            // Only the first half of each temp1 line is valid after this, and that is all Upsample
            // reads. The line of temp2 has been consumed by then, so it can be overwritten.
            Downsample(&temp2[i], &temp1[i], n, n);
            Upsample(&temp1[i], &temp2[i], n, n);
        }
    for (i64 ix = 0; ix < n; ++ix)
        for (i64 iy = 0; iy < n; ++iy) {
            i64 i = ix + iy * n;
            Downsample(&temp2[i], &temp1[i], n, n * n);
            Upsample(&temp1[i], &temp2[i], n, n * n);
        }
    for (i64 i = 0; i < count; ++i)
        tile[i] -= temp2[i];
    i64 offset = n / 2;
    // An odd shift adds even positions to odd ones, evening out the difference in variance that
    // the halving leaves between them. For n = 64 the offset goes from 32 to 33.
    if (offset % 2 == 0)
        ++offset;
    // The copy needs its own buffer, as adding in place would read sums already made. Since i
    // advances with z fastest here, slot (x, y, z) receives the value at (z + offset, y + offset,
    // x + offset); reordering the loops changes the tile.
    for (i64 i = 0, ix = 0; ix < n; ++ix)
        for (i64 iy = 0; iy < n; ++iy)
            for (i64 iz = 0; iz < n; ++iz)
                temp1[i++] = tile[Mod(ix + offset, n) + Mod(iy + offset, n) * n + Mod(iz + offset, n) * n * n];
    for (i64 i = 0; i < count; ++i)
        tile[i] += temp1[i];
    // The old buffer is freed on return, so a pointer obtained earlier from WaveletNoiseTile ends
    // its life here.
    g_tile.values.swap(tile);
    g_tile.n = n;
}

u32 WaveletNoiseTileSize() { return static_cast<u32>(TileReady().n); }
// Points at size * size * size floats laid out as in TileAt; the storage stays owned by g_tile.
const float* WaveletNoiseTile() { return TileReady().values.data(); }

// Blends the 27 tile values around the point with quadratic B-spline weights, the product of one
// weight per axis.
float WaveletNoise(const float p[3]) {
    const Tile& t = TileReady();
    if (!Finite3(p))
        return 0.0f;
    i64   mid[3];
    float w[3][3];
    for (int i = 0; i < 3; ++i) {
        // For p = 2.3, m = ceil(1.8) = 2 and f = 0.2, so samples 1, 2 and 3 weigh 0.02, 0.66 and
        // 0.32. The weights sum to 1 by construction. f uses m rather than the limited mid, so it
        // stays a fraction for huge coordinates.
        double m = std::ceil(static_cast<double>(p[i]) - 0.5);
        mid[i] = Lattice(m);
        float f = static_cast<float>(m - (static_cast<double>(p[i]) - 0.5));
        w[i][0] = f * f / 2.0f;
        w[i][2] = (1.0f - f) * (1.0f - f) / 2.0f;
        w[i][1] = 1.0f - w[i][0] - w[i][2];
    }
    float result = 0.0f;
    for (int f2 = -1; f2 <= 1; ++f2)
        for (int f1 = -1; f1 <= 1; ++f1)
            for (int f0 = -1; f0 <= 1; ++f0)
                result += w[0][f0 + 1] * w[1][f1 + 1] * w[2][f2 + 1] *
                          TileAt(t, mid[0] + f0, mid[1] + f1, mid[2] + f2);
    return result;
}

// Samples the noise as projected along the normal onto the plane through p, by widening the spline
// in that direction. The normal may have any length; a zero one falls back to WaveletNoise.
float WaveletProjectedNoise(const float p[3], const float normalIn[3]) {
    if (!Finite3(p) || !Finite3(normalIn))
        return 0.0f;
    double len = std::sqrt(static_cast<double>(normalIn[0]) * normalIn[0] +
                           static_cast<double>(normalIn[1]) * normalIn[1] +
                           static_cast<double>(normalIn[2]) * normalIn[2]);
    if (!(len > 0.0) || !std::isfinite(len))
        return WaveletNoise(p);
    float normal[3];
    for (int i = 0; i < 3; ++i) {
        normal[i] = static_cast<float>(normalIn[i] / len);
        // A component even slightly beyond 1 would put a negative number under the square root of
        // the support below.
        if (normal[i] > 1.0f)  // rounding
            normal[i] = 1.0f;
        if (normal[i] < -1.0f)
            normal[i] = -1.0f;
    }
    const Tile& t = TileReady();
    i64         lo[3], hi[3];
    for (int i = 0; i < 3; ++i) {
        // Half the extent of the non-zero weights on this axis. With normal (0, 0, 1) it is 3
        // along z and about 2.12 along x and y, so a point at the origin visits 5 * 5 * 7 = 175
        // samples.
        float support = 3.0f * std::fabs(normal[i]) + 3.0f * std::sqrt((1.0f - normal[i] * normal[i]) / 2.0f);
        lo[i] = Lattice(std::ceil(static_cast<double>(p[i]) - support));
        hi[i] = Lattice(std::floor(static_cast<double>(p[i]) + support));
    }
    float result = 0.0f;
    for (i64 c2 = lo[2]; c2 <= hi[2]; ++c2)
        for (i64 c1 = lo[1]; c1 <= hi[1]; ++c1)
            for (i64 c0 = lo[0]; c0 <= hi[0]; ++c0) {
                const i64 c[3] = {c0, c1, c2};
                float     dot = 0.0f;
                for (int i = 0; i < 3; ++i)
                    dot += normal[i] * (p[i] - static_cast<float>(c[i]));
                float weight = 1.0f;
                for (int i = 0; i < 3; ++i) {
                    // Moves the sample half of its normal distance towards p, then shifts it so
                    // that p sits at 1.5 in a spline spanning 0 to 3. With normal (0, 0, 1), p = 0
                    // and c2 = 2, dot is -2 and the z value of tt is 2 - 1 + 1.5 = 2.5, weighing
                    // 0.125.
                    float tt = (static_cast<float>(c[i]) + normal[i] * dot / 2.0f) - (p[i] - 1.5f);
                    float t1 = tt - 1.0f, t2 = 2.0f - tt, t3 = 3.0f - tt;
                    weight *= (tt <= 0.0f || tt >= 3.0f) ? 0.0f
                              : tt < 1.0f               ? tt * tt / 2.0f
                              : tt < 2.0f               ? 1.0f - (t1 * t1 + t2 * t2) / 2.0f
                                                        : t3 * t3 / 2.0f;
                }
                result += weight * TileAt(t, c0, c1, c2);
            }
    return result;
}

// Sums bands of wavelet noise, each at twice the frequency of the one before, then scales by the
// weights' total variance, so doubling all weights leaves the result unchanged. weights must hold
// count values; a null normal selects the unprojected noise.
float WaveletMultibandNoise(const float p[3], float s, const float* normal, int firstBand, u32 count,
                            const float* weights) {
    float result = 0.0f;
    // Stops at the first band where s plus the band number reaches 0: s = -2.5, firstBand = 0 and
    // count = 4 use bands 0 to 2. The i64 cast keeps a negative firstBand from turning into a huge
    // unsigned number.
    for (u32 b = 0; b < count && s + static_cast<float>(static_cast<i64>(firstBand) + b) < 0.0f; ++b) {
        float scale = 2.0f * std::pow(2.0f, static_cast<float>(static_cast<i64>(firstBand) + b));
        float q[3] = {p[0] * scale, p[1] * scale, p[2] * scale};
        result += weights[b] * (normal ? WaveletProjectedNoise(q, normal) : WaveletNoise(q));
    }
    float variance = 0.0f;
    // Bands cut off by s still count here, so the remaining ones are not amplified when a band
    // drops out.
    for (u32 b = 0; b < count; ++b)
        variance += weights[b] * weights[b];
    // With no bands or only zero weights the sum is already 0, and dividing would give NaN.
    if (variance != 0.0f)
        result /= std::sqrt(variance * (normal ? 0.296f : 0.210f));
    return result;
}

const int* PerlinTable() { return g_perlin.p; }

namespace {

// Points farther than 2^30 (or non-finite) in any coordinate: the float floor
// and the clamped lattice cell, then the same blend one corner at a time.
[[gnu::noinline, gnu::cold]] float PerlinFar(float x, float y, float z) {
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
        return 0.0f;
    const float fx = std::floor(x), fy = std::floor(y), fz = std::floor(z);
    // Masking a negative i64 wraps it like Mod: -1 & 255 is 255.
    const int   X = static_cast<int>(Lattice(fx) & 255);
    const int   Y = static_cast<int>(Lattice(fy) & 255);
    const int   Z = static_cast<int>(Lattice(fz) & 255);
    const int*  p = g_perlin.p;
    x -= fx;
    y -= fy;
    z -= fz;
    float u = Fade(x), v = Fade(y), w = Fade(z);
    // A and B hash the two x sides, and the second letter selects y or y + 1; adding 1 to the
    // final index steps in z.
    int   A = p[X] + Y, AA = p[A] + Z, AB = p[A + 1] + Z;
    int   B = p[X + 1] + Y, BA = p[B] + Z, BB = p[B + 1] + Z;
    return Lerp(w,
                Lerp(v, Lerp(u, Grad(p[AA], x, y, z), Grad(p[BA], x - 1, y, z)),
                     Lerp(u, Grad(p[AB], x, y - 1, z), Grad(p[BB], x - 1, y - 1, z))),
                Lerp(v, Lerp(u, Grad(p[AA + 1], x, y, z - 1), Grad(p[BA + 1], x - 1, y, z - 1)),
                     Lerp(u, Grad(p[AB + 1], x, y - 1, z - 1), Grad(p[BB + 1], x - 1, y - 1, z - 1))));
}

// Constants for the vector code. Lane 3 of the point is never used (its z
// twice); 0 there makes these whole 16-byte constants the compiler folds
// into the instructions instead of broadcasting a scalar.
struct alignas(16) Vec4 {
    float v[4];
    // The load requires a 16-byte aligned address, which the alignas on the type provides.
    __m128 Load() const { return _mm_load_ps(v); }
};
struct alignas(16) Int4 {
    i32 v[4];
    __m128i Load() const { return _mm_load_si128(reinterpret_cast<const __m128i*>(v)); }
};
constexpr Vec4 ONE = {{1.0f, 1.0f, 1.0f, 0.0f}}, SIX = {{6.0f, 6.0f, 6.0f, 0.0f}},
               FIFTEEN = {{15.0f, 15.0f, 15.0f, 0.0f}}, TEN = {{10.0f, 10.0f, 10.0f, 0.0f}},
               NEAR_LIMIT = {{1073741824.0f, 1073741824.0f, 1073741824.0f, 0.0f}};
// ABS_MASK clears the sign bit. The other three are the edges of the code ranges, four codes per
// kind: below 4 is kind 0, above 7 is kind 2 or 3, above 11 is kind 3.
constexpr Int4 ABS_MASK = {{0x7fffffff, 0x7fffffff, 0x7fffffff, 0}}, KIND0 = {{4, 4, 4, 4}},
               KIND1 = {{7, 7, 7, 7}}, KIND2 = {{11, 11, 11, 11}};

// Grad for four corners at once from their codes: the same picks and sign
// flips per lane, so each lane is the scalar gradient bit for bit. zy is
// gz ^ gy (the same for both calls).
inline __m128 Grad4(__m128i code, __m128 gx, __m128 gy, __m128 gz, __m128 zy) {
    const __m128 uIsY = _mm_castsi128_ps(_mm_cmpgt_epi32(code, KIND1.Load()));
    const __m128 vIsY = _mm_castsi128_ps(_mm_cmplt_epi32(code, KIND0.Load()));
    const __m128 vIsX = _mm_castsi128_ps(_mm_cmpgt_epi32(code, KIND2.Load()));
    // Choice without a branch: gx ^ (gx ^ gy) is gy where the mask is set, and gx ^ 0 is gx
    // elsewhere.
    const __m128 u = _mm_xor_ps(gx, _mm_and_ps(uIsY, _mm_xor_ps(gx, gy)));
    // z unless one of the two exclusive masks turns it into y or x.
    const __m128 v = _mm_xor_ps(_mm_xor_ps(gz, _mm_and_ps(vIsY, zy)), _mm_and_ps(vIsX, _mm_xor_ps(gz, gx)));
    // Moves bit 1 of the code to the float's sign position, dropping the kind bits; the xor then
    // negates. Code 13 gives u a plus and v a minus.
    const __m128 uSign = _mm_castsi128_ps(_mm_slli_epi32(_mm_srli_epi32(code, 1), 31));
    const __m128 vSign = _mm_castsi128_ps(_mm_slli_epi32(code, 31));
    return _mm_add_ps(_mm_xor_ps(u, uSign), _mm_xor_ps(v, vSign));
}

}  // namespace

// Vector form of the blend in PerlinFar: g0 holds the four corner gradients on the lower x side
// and g1 those at x + 1, and three blends reduce them to one number. The pattern repeats every 256
// units.
float PerlinNoise(float x, float y, float z) {
    // The point in one register (z twice). Points within 2^30 take the
    // integer floor; farther or non-finite ones go through the checked path.
    const __m128 pt = _mm_setr_ps(x, y, z, z);
    const __m128 size = _mm_and_ps(pt, _mm_castsi128_ps(ABS_MASK.Load()));
    // A NaN fails the less-than test and so takes the far path too. The mask 7 ignores lane 3,
    // whose limit is 0.
    if ((_mm_movemask_ps(_mm_cmplt_ps(size, NEAR_LIMIT.Load())) & 7) != 7)
        return PerlinFar(x, y, z);
    // The cell corner is the truncation, one lower where that passed the
    // point (negative fractions). The table walk starts from the scalars' own
    // truncation; the correction is a branch, so the usual case does not
    // wait for the comparison.
    const __m128i trunc = _mm_cvttps_epi32(pt);
    // Negative values wrap to large unsigned ones, which is harmless because only the low 8 bits
    // survive the masking further down.
    size_t X = static_cast<u32>(static_cast<int>(x)), Y = static_cast<u32>(static_cast<int>(y)),
           Z = static_cast<u32>(static_cast<int>(z));
    __m128 corner = _mm_cvtepi32_ps(trunc);
    const __m128 below = _mm_cmplt_ps(pt, corner);
    if (const int lower = _mm_movemask_ps(below) & 7; __builtin_expect(lower != 0, 0)) {
        // A true comparison is all one bits, which is -1 as an integer, so adding it lowers just
        // the lanes that need it.
        corner = _mm_cvtepi32_ps(_mm_add_epi32(trunc, _mm_castps_si128(below)));
        // Each bit of lower belongs to one axis. For x = -0.25 the truncation is 0, the corner
        // becomes -1, the fraction 0.75, and X wraps to 255 once masked; masking therefore has to
        // follow this step.
        X -= lower & 1;
        Y -= (lower >> 1) & 1;
        Z -= lower >> 2;
    }
    const __m128 f = _mm_sub_ps(pt, corner);
    const __m128 f1 = _mm_sub_ps(f, ONE.Load());
    // Fade of the three fractions together: t * t * t * (t * (t * 6 - 15) + 10).
    const __m128 fade =
        _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(f, f), f),
                   _mm_add_ps(_mm_mul_ps(f, _mm_sub_ps(_mm_mul_ps(f, SIX.Load()), FIFTEEN.Load())), TEN.Load()));

    // The gradient codes of the eight corners; a corner and its neighbour in
    // z are next to each other in the table, so one 8-byte load reads both.
    X &= 255;
    Y &= 255;
    Z &= 255;
    // Unsigned entries widen to size_t without sign extension, and C++ allows reading an int as
    // its unsigned counterpart.
    const u32*   p = reinterpret_cast<const u32*>(g_perlin.p);
    const size_t A = p[X] + Y, B = p[X + 1] + Y;
    const i32*   code = g_perlin.gradCode + Z;
    // The largest start is Z + i = 510, so the pair ends on the table's last entry, 511.
    auto pair = [code](size_t i) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(code + i)); };
    // Lanes: (y, z), (y, z + 1), (y + 1, z), (y + 1, z + 1); x and x + 1.
    const __m128i h0 = _mm_unpacklo_epi64(pair(p[A]), pair(p[A + 1]));
    const __m128i h1 = _mm_unpacklo_epi64(pair(p[B]), pair(p[B + 1]));

    // The corners' offsets in the same lane order.
    const __m128 gy = _mm_shuffle_ps(f, f1, _MM_SHUFFLE(1, 1, 1, 1));
    __m128       gz = _mm_shuffle_ps(f, f1, _MM_SHUFFLE(2, 2, 2, 2));
    // Reorders (z, z, z - 1, z - 1) to (z, z - 1, z, z - 1), matching the lanes of the codes.
    gz = _mm_shuffle_ps(gz, gz, _MM_SHUFFLE(3, 1, 2, 0));
    const __m128 zy = _mm_xor_ps(gz, gy);
    const __m128 g0 = Grad4(h0, _mm_shuffle_ps(f, f, 0), gy, gz, zy);
    const __m128 g1 = Grad4(h1, _mm_shuffle_ps(f1, f1, 0), gy, gz, zy);

    // Blend along x (four pairs), y (two) and z, each a + t * (b - a).
    const __m128 bx = _mm_add_ps(g0, _mm_mul_ps(_mm_shuffle_ps(fade, fade, 0), _mm_sub_ps(g1, g0)));
    // movehl brings the two y + 1 lanes down beside the y lanes; afterwards only lanes 0 and 1,
    // for z and z + 1, carry meaning.
    const __m128 by = _mm_add_ps(
        bx, _mm_mul_ps(_mm_shuffle_ps(fade, fade, _MM_SHUFFLE(1, 1, 1, 1)), _mm_sub_ps(_mm_movehl_ps(bx, bx), bx)));
    const __m128 bz =
        _mm_add_ss(by, _mm_mul_ss(_mm_shuffle_ps(fade, fade, 2), _mm_sub_ss(_mm_shuffle_ps(by, by, 1), by)));
    return _mm_cvtss_f32(bz);
}

// Gradients and permutation come from one number sequence, so the same startValue gives the same
// generator, and changing the order of the draws changes all the noise made from it.
void Noise3Init(Noise3* gen, u32 startValue) {
    u32 s = startValue;
    for (auto& g : gen->gradients) {
        float v[3], len2;
        // Keeping only points within the unit ball makes the directions uniform instead of
        // crowding towards the cube's corners, and rules out a zero length before the division.
        do {
            for (float& c : v) {
                s = s * 1103515245u + 12345u;
                c = static_cast<float>(s & 0x7fffu) / 32767.0f * 2.0f - 1.0f;
            }
            len2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
        } while (!(len2 > 0.0f && len2 <= 1.0f));
        float inv = 1.0f / std::sqrt(len2);
        for (int i = 0; i < 3; ++i)
            g[i] = v[i] * inv;
    }
    for (u32 i = 0; i < 128; ++i)
        gen->perm[i] = i;
    // Only swaps are made, so perm remains a permutation of 0 to 127 and each value is a valid
    // gradient index.
    for (u32 i = 0; i < 128; ++i) {
        s = s * 1103515245u + 12345u;
        u32 j = s & 127u;
        u32 t = gen->perm[i];
        gen->perm[i] = gen->perm[j];
        gen->perm[j] = t;
    }
}

// Gradient noise over the eight corners of the cell, repeating every 128 units on each axis; it is
// 0 at integer points, where the nearest corner's offset is zero and takes all the weight.
float Noise3Get(const Noise3* gen, const float p[3]) {
    if (!Finite3(p))
        return 0.0f;
    i64   cell[3];
    float f[3];
    for (int i = 0; i < 3; ++i) {
        double fl = std::floor(static_cast<double>(p[i]));
        cell[i] = Lattice(fl);
        // Uses the floor before limiting, so the fraction stays right even when the cell was
        // clamped.
        f[i] = static_cast<float>(static_cast<double>(p[i]) - fl);
    }
    const u32* perm = gen->perm;
    float      c[2][2][2];
    for (int dk = 0; dk < 2; ++dk)
        for (int dj = 0; dj < 2; ++dj)
            for (int di = 0; di < 2; ++di) {
                // The masks wrap negative cells as well (-1 becomes 127) and keep the sum of a
                // coordinate and the previous hash within the table.
                u32 h = perm[(cell[0] + di) & 127];
                h = perm[(cell[1] + dj + h) & 127];
                h = perm[(cell[2] + dk + h) & 127];
                const float* g = gen->gradients[h];
                c[dk][dj][di] = g[0] * (f[0] - di) + g[1] * (f[1] - dj) + g[2] * (f[2] - dk);
            }
    float u = Fade(f[0]), v = Fade(f[1]), w = Fade(f[2]);
    float y0 = Lerp(v, Lerp(u, c[0][0][0], c[0][0][1]), Lerp(u, c[0][1][0], c[0][1][1]));
    float y1 = Lerp(v, Lerp(u, c[1][0][0], c[1][0][1]), Lerp(u, c[1][1][0], c[1][1][1]));
    return Lerp(w, y0, y1);
}

// Central differences: the potential is sampled a step e either way along each axis, and the
// differences are divided by 2e = 0.0002. For a potential (-y, x, 0) the result would be (0, 0,
// 2). All samples are taken before out is written, so out and p may be the same array.
void NoiseCurl(float out[3], const float p[3], NoisePotential potential) {
    const float e = 0.0001f;
    auto        at = [&](float dx, float dy, float dz, float r[3]) {
        const float q[3] = {p[0] + dx, p[1] + dy, p[2] + dz};
        Potential(r, q, potential);
    };
    float xp[3], xm[3], yp[3], ym[3], zp[3], zm[3];
    at(e, 0, 0, xp);
    at(-e, 0, 0, xm);
    at(0, e, 0, yp);
    at(0, -e, 0, ym);
    at(0, 0, e, zp);
    at(0, 0, -e, zm);
    out[0] = ((yp[2] - ym[2]) - (zp[1] - zm[1])) / 0.0002f;
    out[1] = ((zp[0] - zm[0]) - (xp[2] - xm[2])) / 0.0002f;
    out[2] = ((xp[1] - xm[1]) - (yp[0] - ym[0])) / 0.0002f;
}
