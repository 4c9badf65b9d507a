// Effect source through the whole material compiler: effect creation on the
// hidden device, annotations, the capture of every pass, shader analysis and
// writing; a success must read back as a material file with GRMT and DX9S.
// Errors are fine; crashes, leaks, assertions and undefined behaviour are not.
#include <cstddef>
#include <cstdint>

#include "Core/Basics/Error.h"
#include "Engine/Gr/Zmat/Zmat.h"
#include "Tools/Services/Zmat2Compiler/Zmat2Compiler.h"

namespace {

void NoInclude(const wchar*, TArray<byte>*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = [] {
        ErrorStartup();
        Zmat2CompilerStartup();
        return true;
    }();
    (void)started;
    if (size > (1u << 14)) return 0;
    TArray<byte> out;
    if (!Zmat2CompilerCompileMemory(u32(size), data, nullptr, u"fuzz.fx", 0, &out, NoInclude)) {
        if (out.Count()) __builtin_trap();  // nothing is written on failure
        return 0;
    }
    IPackFile* file = PackFileOpenMemory(0, out.Count(), out.Ptr());
    if (!file) __builtin_trap();
    if (!file->LockChunk(ZMAT_CHUNK_GRMT, ZMAT_GRMT_VERSION, g_zmatGr, nullptr) ||
        !file->LockChunk(ZMAT_CHUNK_DX9S, ZMAT_DX9S_VERSION, g_zmatDx9Material, nullptr))
        __builtin_trap();
    file->Release();
    return 0;
}
