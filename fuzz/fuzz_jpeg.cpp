// Fuzz target of the JPEG decoder on its own: the probe, then the reader into
// a level of the probed size, as GrImageRead runs them.
#include <cstddef>
#include <cstdint>

#include "Core/Basics/Error.h"
#include "Engine/Gr/Img/ImgJpeg.h"
#include "Engine/Gr/Img/ImgMem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool s_started = [] {
        ErrorStartup();
        return true;
    }();
    (void)s_started;
    EGrFormat format;
    Coord2u dims;
    u32 count;
    if (!ImgJpegProbe(data, size, &format, &dims, &count))
        return 0;
    // Large frames are probed only, to keep runs quick.
    if (u64(dims.x) * dims.y > (1u << 22))
        return 0;
    ImgMemBlock levels = ImgMemAlloc(format, dims, 1, nullptr);
    if (levels) {
        ImgJpegRead(data, size, format, dims, count, levels, nullptr);
        ImgMemFree(levels);
    }
    return 0;
}
