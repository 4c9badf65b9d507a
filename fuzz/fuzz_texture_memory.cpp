// Fuzz target of the texture decoders the package module uses: image files of
// every format the image library reads, PNG, and DDS cube maps (the first
// byte chooses), each made into a texture when it decodes.
#include <cstddef>
#include <cstdint>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Engine/Gr/Img/ImgLib.h"
#include "Tools/Services/GrBindings/PyGrTexture.h"

namespace {

void Quiet(int, const wchar*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool s_started = [] {
        ErrorStartup();
        LogAddCallback(Quiet);
        ImgRegisterConverters();
        return true;
    }();
    (void)s_started;
    if (size < 2 || size > (1u << 20))
        return 0;
    Coord2u dims;
    if (HHandle texture = PyGrTextureDecode(u32(size - 1), data + 1, data[0] & 1, &dims))
        HandleClose(texture);
    return 0;
}
