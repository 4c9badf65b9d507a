// The generator, its float conversions and the per-thread operations.
#include "Core/Common/Random.h"
#include "Core/Common/Prop.h"
#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"

namespace {

RandomGen* s_defaultGen;

// Every generator starts from the default seed, so new property sets all produce the same sequence
// until they are reseeded.
void* CreateGen() {
    RandomGen* gen = static_cast<RandomGen*>(MEMALLOC(sizeof(RandomGen)));
    gen->Seed(0);
    return gen;
}

void DestroyGen(void* value) {
    // The default generator belongs to RandomShutdown, which frees it; freeing it here too would
    // release it twice.
    if (value != s_defaultGen)
        MemFree(value);
}

// Stores `value` in slot 0 of the default property set.
void SetDefaultSlot(void* value) {
    PropContext* saved = PropContextGet();
    // With no current set, PropSet falls through to the default one. PropContextGet and
    // PropContextSet check that the property module is alive, hence the start and shut-down order.
    PropContextSet(nullptr);
    PropSet(PROP_SLOT_RANDOM, value);
    PropContextSet(saved);
}

}  // namespace

u32 RandomGen::Seed(u32 s) {
    if (!s)
        s = RANDOM_DEFAULT_SEED;
    m_seed = s;
    m_state = s;
    return s;
}

u32 RandomGen::Step(u32 state) {
    // 2147483647 is 44488 x 48271 + 3399, so one product covers both Schrage terms.
    u32 hi = state / 44488;
    // 48271 x (state mod 44488) - 3399 x hi, computed modulo 2^32.
    u32 t = 48271u * state - hi * 2147483647u;
    // A negative difference has wrapped above 2^31 - 1, and adding 2^31 brings it back. State
    // 44488 gives hi 1 and -3399, which becomes 2147480249. Another constant here would change
    // every seeded sequence.
    if (t > 0x7fffffffu)
        t += 0x80000000u;
    if (!t)
        t = RANDOM_DEFAULT_SEED;
    return t;
}

u32 RandomGen::Next() {
    m_state = Step(m_state);
    return m_state;
}

float RandomGen::NextFloat() {
    return float(double(Next()) * double((1u << 21) - 1) * 0x1p-52);
}

float RandomGen::NextFloatInclusive() {
    // The largest draw, (2^31 - 1) / 2^31, rounds to 1.0f.
    return float(double(Next()) * 0x1p-31);
}

u32 RandomGen::NextRangeInclusive(u32 a, u32 b) {
    // The full range 0 to 0xffffffff wraps span to 0, which must not reach the modulo. For 5 to 7,
    // span is 3 and a draw of 10 gives 6.
    u32 span = b - a + 1;
    u32 n = Next();
    return a + (span ? n % span : n);
}

RandomGen* RandomGetContextGen() {
    RandomGen* context = static_cast<RandomGen*>(PropGet(PROP_SLOT_RANDOM));
    ASSERT(context);
    return context;
}

u32 RandomSeed(u32 s) {
    return RandomGetContextGen()->Seed(s);
}

u32 RandomNext() {
    return RandomGetContextGen()->Next();
}

u32 RandomRange(u32 a, u32 b) {
    RandomGen* gen = RandomGetContextGen();
    u32 span = b - a;
    // Drawn even when the range is empty, so the sequence advances by one step per call whatever
    // the bounds.
    u32 n = gen->Next();
    return span ? a + n % span : a;
}

float RandomFloat() {
    return RandomGetContextGen()->NextFloat();
}

float RandomFloatInclusive() {
    return RandomGetContextGen()->NextFloatInclusive();
}

float RandomFloatRange(float a, float b) {
    float f = RandomGetContextGen()->NextFloat();
    float range = b - a;
    float offset = f * range;
    return a + offset;
}

void RandomStartup() {
    if (s_defaultGen)
        return;
    s_defaultGen = static_cast<RandomGen*>(CreateGen());
    SetDefaultSlot(s_defaultGen);
}

void RandomRegisterPropSlot() {
    PropSetCreateCallback(PROP_SLOT_RANDOM, CreateGen);
    PropSetDestroyCallback(PROP_SLOT_RANDOM, DestroyGen);
}

void RandomShutdown() {
    if (!s_defaultGen)
        return;
    // The slot is emptied before the free, so the default set never points at released memory.
    SetDefaultSlot(nullptr);
    MemFree(s_defaultGen);
    s_defaultGen = nullptr;
}
