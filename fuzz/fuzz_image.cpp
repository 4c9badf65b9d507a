// Fuzz target of the image file readers: the bytes go through GrImageRead
// (every probe in order, then the reader that accepts), with and without the
// palette; what decodes is converted to ARGB 8888 and written back as TGA,
// and what no reader takes is described as image.load's message does.
#include <cstddef>
#include <cstdint>

#include "Core/Basics/Error.h"
#include "Engine/Gr/Img/GrImage.h"
#include "Engine/Gr/Img/ImgBlt.h"
#include "Engine/Gr/Img/ImgLib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool s_started = [] {
        ErrorStartup();
        ImgRegisterConverters();
        return true;
    }();
    (void)s_started;
    ImgMemBlock levels = nullptr;
    u32* palette = nullptr;
    EGrFormat format;
    Coord2u dims;
    u32 count;
    if (GrImageRead(size, data, &levels, &palette, &format, &dims, &count)) {
        ImgMemBlock argb = u64(dims.x) * dims.y <= (1u << 20) ? ImgMemAlloc(GR_FORMAT_ARGB_8888, dims, count, nullptr) : nullptr;
        // Large images are decoded but not converted, to keep runs quick.
        if (argb && u64(dims.x) * dims.y <= (1u << 20) && ImgBltIsSupported(GR_FORMAT_ARGB_8888, format, 0)) {
            ImgBlt(argb, nullptr, GR_FORMAT_ARGB_8888, nullptr, levels, palette, format, nullptr, dims, count, 0,
                   nullptr);
            ImgFileData out;
            GrImageWrite(&out, u"tga", argb, nullptr, GR_FORMAT_ARGB_8888, dims, 1);
        }
        ImgMemFree(argb);
        GrImageFree(levels);
    }
    if (GrImageRead(size, data, &levels, nullptr, &format, &dims, &count))
        GrImageFree(levels);
    else if (size) {
        char why[320];
        GrImageDescribeRefusal(data, size, why, sizeof why);
    }
    return 0;
}
