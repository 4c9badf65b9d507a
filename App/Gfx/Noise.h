// Noise generators for procedural motion and textures: band-limited wavelet
// noise over a precomputed tile (3D, projected along a normal, multiband),
// improved Perlin noise, 3D gradient noise from a start value, Gaussian random numbers and
// the curl of a potential field. Points and normals are three floats.
//
// The run-time random generator is reproduced exactly (state * 214013 +
// 2531011, bits 16..30): the wavelet tile is built from it starting at 1, so
// every build gives the same tile.
#pragma once

#include "Core/Basics/Types.h"

// A source of random values 0..32767 (the run-time generator's range).
using NoiseRandFn = u32 (*)();

// Normally distributed (Marsaglia polar method) from the given source; keeps
// one spare value between calls (one thread at a time).
float NoiseGaussian(NoiseRandFn rand);

// Builds the global tile of n^3 floats (odd n is raised by one; n >= 2) from
// the reproduced run-time generator started at 1. Called on first use with
// n = 64; calling it again replaces the tile (not while others sample it).
void WaveletNoiseTileGenerate(u32 n);
// The tile's side and values (built on first use), for tests.
u32          WaveletNoiseTileSize();
const float* WaveletNoiseTile();

float WaveletNoise(const float p[3]);
// A normal that is not unit length is normalised; a zero normal gives plain
// wavelet noise.
float WaveletProjectedNoise(const float p[3], const float normal[3]);
// Bands firstBand .. firstBand + count - 1 while s + band < 0, weighted and
// normalised by the weights' variance. normal may be null (no projection).
float WaveletMultibandNoise(const float p[3], float s, const float* normal, int firstBand, u32 count,
                            const float* weights);

// Improved Perlin noise (2002) over the reference permutation.
float PerlinNoise(float x, float y, float z);
// The 512-entry table (the permutation twice), for tests.
const int* PerlinTable();

struct Noise3 {
    float gradients[128][3];
    u32   perm[128];
};
void  Noise3Init(Noise3* gen, u32 startValue);
float Noise3Get(const Noise3* gen, const float p[3]);

// Potentials for the curl: three floats at p.
enum NoisePotential { NOISE_POTENTIAL_NOISE, NOISE_POTENTIAL_RIPPLE };
void NoiseCurl(float out[3], const float p[3], NoisePotential potential);

// The reproduced run-time generator on its own state (for tests).
u32 NoiseRuntimeRandNext(u32* state);
