// The noise generators: Perlin against the reference implementation's values,
// the lattice zeros, the gradient generator from its start value, the reproduced run-time
// generator, the wavelet tile's build steps and its evaluators, and the curl.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "App/Gfx/Noise.h"

namespace {

TEST(PerlinNoise, MatchesTheReferenceImplementation) {
    // Values of Ken Perlin's reference improved noise (double precision).
    struct Case {
        float  x, y, z;
        double expected;
    };
    // The points cover negative coordinates and wrapping: -1.25 floors to -2, which is cell 254
    // after AND 255, and 300.25 falls in cell 300 - 256 = 44. The cell 255 of 255.5 has its far
    // corner past the table's first 256 entries, so that case reads the second copy.
    const Case cases[] = {
        {3.14f, 42.0f, 7.0f, 0.13691995878400012},    {0.5f, 0.5f, 0.5f, -0.25},
        {-1.25f, 2.75f, -3.5f, 0.40050268173217773},  {100.3f, -7.7f, 0.1f, 0.2925705097116664},
        {12.9f, 255.5f, 300.25f, 0.028802351562500307},
    };
    // The expected values were worked out in doubles, but the arguments are floats: near 100
    // neighbouring floats lie about 7.6e-6 apart, so 100.3f already shifts the fraction. The
    // tolerance has to cover that and the float arithmetic.
    for (const Case& c : cases)
        EXPECT_NEAR(PerlinNoise(c.x, c.y, c.z), c.expected, 2e-5) << c.x << " " << c.y << " " << c.z;
}

// The algorithm written out plainly in floats: floor, cell AND 255 (farther
// than 2^40 counts as 2^40), fractions, fade, the twelve-direction gradient
// picked by branches, trilinear blend; 0 for non-finite points. While all
// three coordinates are within 2^30 the cell corner is an integer (+0 for -0,
// so a -0 coordinate keeps its sign in the fraction); farther points take
// the float floor (-0 for -0) for all three.
float PlainPerlin(float x, float y, float z) {
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
        return 0.0f;
    const int* p = PerlinTable();
    auto cell = [](float f) {
        // The clamp keeps the cast to a 64-bit integer defined for values such as 1e30. As 2^40 is
        // a multiple of 256, a clamped coordinate of either sign lands in cell 0.
        const double limit = 1099511627776.0;
        const double d = std::fmax(-limit, std::fmin(limit, static_cast<double>(f)));
        return static_cast<int>(static_cast<int64_t>(d) & 255);
    };
    auto fade = [](float t) { return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f); };
    // Results are compared bit for bit, so the form of the expression matters: (1 - t) * a + t * b
    // is equal on paper but rounds differently.
    auto lerp = [](float t, float a, float b) { return a + t * (b - a); };
    // Sixteen codes share twelve directions, so four directions come up twice: code 12 gives y + x
    // like code 0, 13 gives -y + z like 9, 14 gives y - x like 1, and 15 gives -y - z like 11.
    auto grad = [](int hash, float gx, float gy, float gz) {
        const int h = hash & 15;
        const float u = h < 8 ? gx : gy;
        const float v = h < 4 ? gy : h == 12 || h == 14 ? gx : gz;
        return ((h & 1) == 0 ? u : -u) + ((h & 2) == 0 ? v : -v);
    };
    const bool  near = std::fabs(x) < 1073741824.0f && std::fabs(y) < 1073741824.0f && std::fabs(z) < 1073741824.0f;
    // Adding +0 turns a floor of -0 into +0 and leaves other values as they are; adding -0 changes
    // nothing at all. Hence -0 minus +0 stays -0 for near points, while -0 minus -0 gives +0 for
    // far ones. One far coordinate switches all three.
    const float zero = near ? 0.0f : -0.0f;
    const float fx = std::floor(x) + zero, fy = std::floor(y) + zero, fz = std::floor(z) + zero;
    const int   X = cell(fx), Y = cell(fy), Z = cell(fz);
    x -= fx;
    y -= fy;
    z -= fz;
    const float u = fade(x), v = fade(y), w = fade(z);
    // Each sum of a table value and a cell is at most 255 + 255, and the blend adds at most 1
    // more, so index 511 is the highest read. That is why the table holds the permutation twice
    // and no further wrapping is needed.
    const int   A = p[X] + Y, AA = p[A] + Z, AB = p[A + 1] + Z;
    const int   B = p[X + 1] + Y, BA = p[B] + Z, BB = p[B + 1] + Z;
    // The blend runs along x, then y, then z. Another order would give nearly the same value but
    // different last bits.
    return lerp(w,
                lerp(v, lerp(u, grad(p[AA], x, y, z), grad(p[BA], x - 1, y, z)),
                     lerp(u, grad(p[AB], x, y - 1, z), grad(p[BB], x - 1, y - 1, z))),
                lerp(v, lerp(u, grad(p[AA + 1], x, y, z - 1), grad(p[BA + 1], x - 1, y, z - 1)),
                     lerp(u, grad(p[AB + 1], x, y - 1, z - 1), grad(p[BB + 1], x - 1, y - 1, z - 1))));
}

TEST(PerlinNoise, BitIdenticalToThePlainAlgorithm) {
    // Edge values: signed zeros, the smallest fractions either side of
    // integers, cell wrap points, where floats stop holding fractions, the
    // fast path's 2^30 limit either side, the 2^40 clamp, huge and non-finite.
    std::vector<float> edges = {0.0f,          -0.0f,       0.5f,         -0.5f,        1.0f,         -1.0f,
                                255.0f,        256.0f,      -256.0f,      257.5f,       8388608.0f,   -8388608.0f,
                                16777216.0f,   -16777217.0f, 1073741824.0f, -1073741824.0f, 2147483648.0f,
                                -2147483648.0f, 1099511627776.0f, -1099511627776.0f, 3e12f, -3e12f, 1e30f,
                                -3.4e38f,      1e-45f,      -1e-45f,      1.17549435e-38f, 0.99999994f, -0.99999994f,
                                INFINITY,      -INFINITY,   NAN};
    // Each value joins the edges through its two neighbouring floats, so both sides of every
    // border are tried, with both signs.
    for (float k : {1.0f, 2.0f, 37.0f, 255.0f, 256.0f, 1000.0f, 65536.0f, 1073741824.0f, 2147483648.0f})
        for (float s : {k, -k}) {
            edges.push_back(std::nextafter(s, INFINITY));
            edges.push_back(std::nextafter(s, -INFINITY));
        }
    // The fixed start value makes the engine deliver the same numbers on each run, so a mismatch
    // can be reproduced.
    std::mt19937                          rng(20260214);
    std::uniform_real_distribution<float> small(-600.0f, 600.0f), unit(-1.0f, 1.0f);
    std::uniform_int_distribution<int>    kind(0, 5), edge(0, int(edges.size()) - 1), exponent(-20, 45);
    auto pick = [&]() -> float {
        switch (kind(rng)) {
            case 0: return edges[edge(rng)];
            case 1: return std::ldexp(unit(rng), exponent(rng));  // any scale up to 2^45
            case 2: return std::bit_cast<float>(static_cast<uint32_t>(rng()));  // any pattern
            // The remainder by 8 keeps to the first eight edges, so the offsets are 0, -0, 0.25,
            // -0.25, 0.5, -0.5, 127.5 and 128. This puts many points exactly on cell corners and
            // midpoints, which plain random draws would hardly hit.
            case 3: return std::floor(small(rng)) + edges[edge(rng) % 8] * 0.5f;
            default: return small(rng);
        }
    };
    int mismatches = 0;
    for (int i = 0; i < 300000 && mismatches < 10; ++i) {
        const float x = pick(), y = pick(), z = pick();
        // Comparing the bits tells -0 from +0, which a float comparison would treat as equal.
        const uint32_t got = std::bit_cast<uint32_t>(PerlinNoise(x, y, z));
        const uint32_t want = std::bit_cast<uint32_t>(PlainPerlin(x, y, z));
        if (got != want) {
            ++mismatches;
            ADD_FAILURE() << std::hexfloat << x << " " << y << " " << z << ": " << std::bit_cast<float>(got)
                          << " instead of " << std::bit_cast<float>(want);
        }
    }
    // A run along each axis through cell borders, as a texture walk does.
    for (int i = -3000; i <= 3000 && mismatches < 10; ++i) {
        // Sixteenths are exact in a float, so the walk from -187.5 to 187.5 meets every integer in
        // between exactly, with 15 points inside each cell.
        const float t = static_cast<float>(i) * 0.0625f;
        const float runs[4][3] = {{t, 0.25f, -0.75f}, {-0.5f, t, 3.0f}, {1.5f, -2.0f, t}, {t, t, -t}};
        for (const auto& q : runs)
            if (std::bit_cast<uint32_t>(PerlinNoise(q[0], q[1], q[2])) !=
                std::bit_cast<uint32_t>(PlainPerlin(q[0], q[1], q[2]))) {
                ++mismatches;
                ADD_FAILURE() << std::hexfloat << q[0] << " " << q[1] << " " << q[2];
            }
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(PerlinNoise, TableIsThePermutationTwiceAndLatticeIsZero) {
    const int*    t = PerlinTable();
    // 256 distinct values with smallest 0 and largest 255 can only be the integers 0 to 255, each
    // once.
    std::set<int> seen(t, t + 256);
    EXPECT_EQ(seen.size(), 256u);
    EXPECT_EQ(*seen.begin(), 0);
    EXPECT_EQ(*seen.rbegin(), 255);
    EXPECT_EQ(t[0], 151);
    EXPECT_EQ(t[255], 180);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(t[i], t[i + 256]);
    Noise3 gen;
    Noise3Init(&gen, 777);
    // At a lattice point the fractions and their fades are 0, so only the near corner counts, and
    // its gradient is multiplied by a zero offset. Here y takes the values -2, 99 and 200.
    for (int x = -3; x <= 3; ++x)
        for (int y = -2; y <= 300; y += 101) {
            const float p[3] = {float(x), float(y), float(x * 7)};
            EXPECT_EQ(PerlinNoise(p[0], p[1], p[2]), 0.0f);
            EXPECT_NEAR(Noise3Get(&gen, p), 0.0f, 1e-7f);
        }
}

TEST(PerlinNoise, FarAndNonFinitePointsAreHarmless) {
    EXPECT_TRUE(std::isfinite(PerlinNoise(1e30f, -1e30f, 3e9f)));
    EXPECT_EQ(PerlinNoise(NAN, 0, 0), 0.0f);
    EXPECT_EQ(PerlinNoise(INFINITY, 0, 0), 0.0f);
    // These coordinates lie beyond the range of a 32-bit integer, so a direct cast to int would be
    // undefined. Only a finite result is asked of them, whereas a NaN must give exactly 0.
    const float far[3] = {1e30f, -4e9f, 0.5f};
    EXPECT_TRUE(std::isfinite(WaveletNoise(far)));
    const float nan[3] = {NAN, 0, 0};
    EXPECT_EQ(WaveletNoise(nan), 0.0f);
    Noise3 gen;
    Noise3Init(&gen, 1);
    EXPECT_TRUE(std::isfinite(Noise3Get(&gen, far)));
}

TEST(Noise3, SeedRuleGivesUnitGradientsAndAPermutation) {
    Noise3 a, b, c;
    Noise3Init(&a, 12345);
    Noise3Init(&b, 12345);
    Noise3Init(&c, 131313);
    // The first gradient by hand from the congruential rule.
    u32   s = 12345;
    float v[3];
    float len2;
    // A triple outside the unit ball, or of length zero, is dropped and the next one drawn from
    // where the sequence stands; s is not set back. Starting at 12345, the first step leaves 5758
    // in the low 15 bits, so x = 5758 / 32767 * 2 - 1, about -0.649.
    do {
        for (float& x : v) {
            s = s * 1103515245u + 12345u;
            x = float(s & 0x7fff) / 32767.0f * 2.0f - 1.0f;
        }
        len2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    } while (!(len2 > 0 && len2 <= 1));
    for (int i = 0; i < 3; ++i)
        EXPECT_FLOAT_EQ(a.gradients[0][i], v[i] / std::sqrt(len2));
    std::set<u32> perm(a.perm, a.perm + 128);
    EXPECT_EQ(perm.size(), 128u);
    EXPECT_EQ(*perm.rbegin(), 127u);
    for (auto& g : a.gradients)
        EXPECT_NEAR(g[0] * g[0] + g[1] * g[1] + g[2] * g[2], 1.0f, 1e-5f);
    bool differs = false;
    for (float x = -5.3f; x < 5; x += 0.71f) {
        const float p[3] = {x, x * 0.37f + 0.2f, -x * 1.3f};
        EXPECT_EQ(Noise3Get(&a, p), Noise3Get(&b, p));
        // A different start value need not change the noise at every point, so one differing point
        // is enough.
        differs |= Noise3Get(&a, p) != Noise3Get(&c, p);
        EXPECT_LT(std::fabs(Noise3Get(&a, p)), 1.5f);
    }
    EXPECT_TRUE(differs);
}

TEST(NoiseRandom, RuntimeGeneratorSequenceAndGaussian) {
    // The run-time generator's first values from the start value 1.
    u32 state = 1;
    const u32 first[] = {41, 18467, 6334, 26500, 19169};
    for (u32 f : first)
        EXPECT_EQ(NoiseRuntimeRandNext(&state), f);
    // The polar method's pair, drawn here by hand from the same sequence.
    static u32 s_state;
    s_state = 1;
    // The state is static so that the lambda needs no capture; only a lambda without captures
    // converts to a plain function pointer.
    NoiseRandFn rand = [] { return NoiseRuntimeRandNext(&s_state); };
    u32   hand = 1;
    float u, v, s;
    // The first pair, 41 and 18467, maps to about -0.997 and 0.127 with s = 1.011 and is rejected.
    // The next, 6334 and 26500, maps to about -0.613 and 0.617 with s = 0.758 and is taken.
    // Excluding s = 0 keeps the logarithm and the division finite.
    do {
        u = float(NoiseRuntimeRandNext(&hand)) / 32767 * 2 - 1;
        v = float(NoiseRuntimeRandNext(&hand)) / 32767 * 2 - 1;
        s = u * u + v * v;
    } while (!(s > 0 && s < 1));
    // One accepted pair serves two calls, the first returning the value made from u and the second
    // the one from v. Swapping these two lines would fail.
    EXPECT_FLOAT_EQ(NoiseGaussian(rand), u * std::sqrt(-2 * std::log(s) / s));
    EXPECT_FLOAT_EQ(NoiseGaussian(rand), v * std::sqrt(-2 * std::log(s) / s));
    // Many draws: mean near 0, variance near 1.
    double sum = 0, sum2 = 0;
    // With 20000 draws the standard error is about 0.007 for the mean and 0.01 for the variance,
    // so the bounds of 0.05 leave at least five times that.
    const int n = 20000;
    for (int i = 0; i < n; ++i) {
        double g = NoiseGaussian(rand);
        sum += g;
        sum2 += g * g;
    }
    EXPECT_NEAR(sum / n, 0.0, 0.05);
    EXPECT_NEAR(sum2 / n, 1.0, 0.05);
}

TEST(WaveletNoise, TileIsBandLimitedAndRepeats) {
    // This has to stop the test on failure, because the loops below index 64 * 64 * 64 values.
    ASSERT_EQ(WaveletNoiseTileSize(), 64u);
    const float* tile = WaveletNoiseTile();
    double       sum = 0, sum2 = 0;
    for (u32 i = 0; i < 64 * 64 * 64; ++i) {
        sum += tile[i];
        sum2 += double(tile[i]) * tile[i];
    }
    // The coarse band is removed: mean near 0, a variance well below 1.
    EXPECT_NEAR(sum / (64 * 64 * 64), 0.0, 0.01);
    EXPECT_GT(sum2 / (64 * 64 * 64), 0.05);
    for (float x = 0.13f; x < 3; x += 0.77f) {
        const float p[3] = {x, 1.7f * x, 0.25f};
        // The shifts are whole multiples of the tile size, a different one on y. Adding 64 or 128
        // rounds off low bits of the coordinate, hence a tolerance instead of equality.
        const float q[3] = {x + 64, 1.7f * x - 128, 0.25f + 64};
        EXPECT_NEAR(WaveletNoise(p), WaveletNoise(q), 1e-4f);
    }
    // At an integer point the weights are 1/8, 3/4, 1/8 on each axis.
    const float c[3] = {3.0f, 4.0f, 5.0f};
    double      expected = 0;
    const float w[3] = {0.125f, 0.75f, 0.125f};
    // The tile is stored with x running fastest, then y, then z, so the centre (3, 4, 5) is
    // element 3 + 4 * 64 + 5 * 4096 = 20739.
    for (int k = -1; k <= 1; ++k)
        for (int j = -1; j <= 1; ++j)
            for (int i = -1; i <= 1; ++i)
                expected += w[i + 1] * w[j + 1] * w[k + 1] * tile[(3 + i) + (4 + j) * 64 + (5 + k) * 4096];
    EXPECT_NEAR(WaveletNoise(c), expected, 1e-5);
}

TEST(WaveletNoise, ProjectedNormalisesAndMultibandSelectsBands) {
    const float p[3] = {1.3f, -2.6f, 7.1f};
    const float unit[3] = {0.0f, 0.6f, 0.8f};
    // This is the unit normal times 5, so both must give the same value once the normal's length
    // is divided out.
    const float longer[3] = {0.0f, 3.0f, 4.0f};
    float       a = WaveletProjectedNoise(p, unit);
    EXPECT_TRUE(std::isfinite(a));
    EXPECT_NEAR(WaveletProjectedNoise(p, longer), a, 1e-5f);
    const float zero[3] = {0, 0, 0};
    // A zero normal has no direction to project along; the result must then equal the unprojected
    // noise exactly.
    EXPECT_EQ(WaveletProjectedNoise(p, zero), WaveletNoise(p));
    const float weights[3] = {0.5f, 1.0f, 0.25f};
    EXPECT_EQ(WaveletMultibandNoise(p, 0, nullptr, 0, 3, weights), 0.0f);
    double sum = 0;
    // The bands -3, -2 and -1 scale the point by 0.25, 0.5 and 1, and b + 3 maps them to weights 0
    // to 2.
    for (int b = -3; b < 0; ++b) {
        float s = 2.0f * std::pow(2.0f, float(b));
        const float q[3] = {p[0] * s, p[1] * s, p[2] * s};
        sum += weights[b + 3] * WaveletNoise(q);
    }
    // The sum is divided by the root of the squared weights' total times 0.210: 1.3125 * 0.210 =
    // 0.275625, whose root is 0.525.
    sum /= std::sqrt((0.25 + 1 + 0.0625) * 0.210);
    EXPECT_NEAR(WaveletMultibandNoise(p, 0, nullptr, -3, 3, weights), sum, 1e-5);
    // Huge negative band numbers stay bounded.
    EXPECT_TRUE(std::isfinite(WaveletMultibandNoise(p, 0, unit, -2000000000, 3, weights)));
}

TEST(NoiseCurl, RippleIsCurlFreeAndNoiseIsDivergenceFree) {
    for (float x = -1.9f; x < 2; x += 0.63f) {
        const float p[3] = {x, 0.4f - x, 0.9f * x + 0.3f};
        float       c[3];
        NoiseCurl(c, p, NOISE_POTENTIAL_RIPPLE);
        for (float v : c)
            EXPECT_NEAR(v, 0.0f, 0.2f);
    }
    // Divergence of the curl by central differences is small against its size.
    const float p[3] = {0.37f, 1.21f, -0.73f};
    float       c[3];
    NoiseCurl(c, p, NOISE_POTENTIAL_NOISE);
    // Without this check a curl that is zero everywhere would pass the divergence test below.
    EXPECT_GT(std::fabs(c[0]) + std::fabs(c[1]) + std::fabs(c[2]), 0.01f);
    const float h = 0.01f;
    double      div = 0;
    // Only component i is differenced along axis i, and the three quotients add up to the
    // divergence. Dividing by 2h = 0.02 magnifies float rounding fifty times, so the bound is
    // loose.
    for (int i = 0; i < 3; ++i) {
        float a[3] = {p[0], p[1], p[2]}, b[3] = {p[0], p[1], p[2]};
        a[i] += h;
        b[i] -= h;
        float ca[3], cb[3];
        NoiseCurl(ca, a, NOISE_POTENTIAL_NOISE);
        NoiseCurl(cb, b, NOISE_POTENTIAL_NOISE);
        div += (ca[i] - cb[i]) / (2 * h);
    }
    EXPECT_LT(std::fabs(div), 0.5);
}

}  // namespace
