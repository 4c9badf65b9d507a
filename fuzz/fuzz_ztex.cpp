// Fuzz target of the ztex reader on its own: the probe, then the reader into
// a block of the probed chain, then the writer on what was read.
#include <cstddef>
#include <cstdint>

#include "Core/Basics/Error.h"
#include "Engine/Gr/Img/ImgMem.h"
#include "Engine/Gr/Img/ImgZtex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool s_started = [] {
        ErrorStartup();
        return true;
    }();
    (void)s_started;
    EGrFormat format;
    Coord2u dims;
    u32 count;
    if (!ImgZtexProbe(data, size, &format, &dims, &count))
        return 0;
    if (u64(dims.x) * dims.y > (1u << 22))
        return 0;
    ImgMemBlock levels = ImgMemAlloc(format, dims, 0, nullptr);
    if (levels) {
        if (ImgZtexRead(data, size, format, dims, count, levels, nullptr)) {
            ImgFileData out;
            ImgZttxWrite(levels, nullptr, format, dims, count, &out);
        }
        ImgMemFree(levels);
    }
    return 0;
}
