// The random generator of script code: a linear congruential generator with a
// 32-bit state per thread (1 until the thread first seeds it). Each draw sets
// state = state * 214013 + 2531011 (mod 2^32) and yields (state >> 16) & 0x7fff.
#pragma once

#include "Core/Basics/Types.h"

constexpr u32 PYCORE_RAND_MAX = 0x7fff;

// Seeds the calling thread's generator.
void PyCoreRandSeed(u32 startValue);
// The next value of the calling thread's generator, 0 to PYCORE_RAND_MAX.
u32  PyCoreRand();
