/*
 * Holds one process-wide compiler pointer in an atomic, so swaps and reads need no lock.
 */
#include "Port/D3dx/FxShaderCompile.h"

#include <atomic>

namespace {
std::atomic<FxCompileFunction> g_compiler{nullptr};
}

FxCompileFunction FxSetCompiler(FxCompileFunction compiler) { return g_compiler.exchange(compiler); }

FxCompileFunction FxGetCompiler() { return g_compiler.load(); }
