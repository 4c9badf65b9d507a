// A small deterministic pseudo-random generator (Park-Miller family with
// multiplier 48271 by Schrage's decomposition) and the per-thread operations on
// the generator in slot 0 of the calling thread's property set. The 2D sampling
// routines live in Services/Random/RandomSample.h.
#pragma once

#include "Core/Basics/Types.h"

constexpr u32 RANDOM_DEFAULT_SEED = 123459876;  // 0x75BD924

struct RandomGen {
    u32 m_seed;
    u32 m_state;

    // m_seed = m_state = s, or the default start value when s is 0; returns the value stored.
    u32   Seed(u32 s);
    void  Reset() { m_state = m_seed; }
    u32   Next();  // 1 to 2^31 - 1
    void  Advance() { Next(); }
    float NextFloat();           // [0, 1): at most 0.99999952
    float NextFloatInclusive();  // [0, 1]
    // a + Next mod (b - a + 1), unsigned; the whole 32-bit span gives a + Next.
    u32   NextRangeInclusive(u32 a, u32 b);

    // One step of the generator from `state`.
    static u32 Step(u32 state);
};
static_assert(sizeof(RandomGen) == 8, "RandomGen is two 32-bit words, start value then state");

// Operations on the generator of the calling thread's property set (the
// process-wide default set's generator for a thread without a set).
u32   RandomSeed(u32 s);
u32   RandomNext();
u32   RandomRange(u32 a, u32 b);  // a + Next mod (b - a); a when b == a
float RandomFloat();
float RandomFloatInclusive();
float RandomFloatRange(float a, float b);

// The generator the calling thread's operations use; checks that there is one.
RandomGen* RandomGetContextGen();

// Start-up, in the property module's order: RandomStartup after PropStartup
// (makes the default generator), RandomRegisterPropSlot later (gives every
// new property set a generator of its own). RandomShutdown before PropShutdown.
void RandomStartup();
void RandomRegisterPropSlot();
void RandomShutdown();
