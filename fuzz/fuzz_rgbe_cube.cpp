// Fuzz target of the RGBE cube encoder's DDS reader: any bytes either fail
// cleanly or give a DDS cube map of ARGB 8888 texels that the image library
// reads back as a cube of the same edge, one level.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "App/Gfx/Rgbe.h"
#include "Engine/Gr/Img/ImgDds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ImgFileData out;
    u32 format = 0;
    if (RgbeEncodeCubeDds(data, size, &out, &format) != RGBE_OK)
        return 0;
    EGrFormat readFormat;
    Coord2u dims;
    u32 levels = 0, kind = 0;
    if (!ImgDdsProbeKind(out.Ptr(), out.Count(), &readFormat, &dims, &levels, &kind) || kind != IMG_DDS_KIND_CUBE ||
        readFormat != GR_FORMAT_ARGB_8888 || levels != 1 || dims.x != dims.y || format != RGBE_FORMAT_A16B16G16R16F)
        abort();
    return 0;
}
