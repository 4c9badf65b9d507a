// Per-thread state of the script random generator.
#include "Tools/Services/PythonBindings/PyCoreRand.h"

namespace {
thread_local u32 t_randState = 1;
}

void PyCoreRandSeed(u32 startValue) {
    t_randState = startValue;
}

u32 PyCoreRand() {
    t_randState = t_randState * 214013u + 2531011u;
    return (t_randState >> 16) & PYCORE_RAND_MAX;
}
