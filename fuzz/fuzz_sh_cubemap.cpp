// Fuzz target of the cube maps the spherical-harmonic projection reads
// (float DDS cubes and whatever the image library reads as a cube): a read
// gives finite-or-not numbers but never reads outside the file, and a
// failed one leaves every coefficient 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "App/Gfx/Sh.h"
#include "fuzz/FuzzCheck.h"
#include "Engine/Gr/Img/ImgLib.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ImgRegisterConverters();
    return FuzzQuietInit();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    ShCoefficients sh;
    if (!ShProjectCubeMapMemory(&sh, size, data, u"fuzz.dds")) {
        for (u32 i = 0; i < SH_COEFFICIENTS; ++i)
            FuzzCheck(sh.r[i] == 0 && sh.g[i] == 0 && sh.b[i] == 0);
    }
    return 0;
}
