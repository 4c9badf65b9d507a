// Fuzz target of the appended-start-script scan: the program reads its own
// file, whose ELF headers a copied or damaged program file controls, finds
// where the executable image ends and looks for the last "from core im"
// marker after it.
// Checks: the image end lies within the data; the marker found starts at or
// after that end, lies wholly within the data and is the last one there.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "App/AppStartup.h"

namespace {

void Check(bool ok) {
    if (!ok)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact copy: a read past the end is caught.
    std::vector<byte> copy(data, data + size);
    const byte* bytes = copy.data();
    const u64 end = AppElfImageEnd(bytes, size);
    Check(end <= size);
    const u64 at = AppFindAppendedScript(bytes, size, end);
    Check(at <= size);
    if (at < size) {
        Check(at >= end);
        Check(size - at >= APP_SCRIPT_MARKER_BYTES);
        Check(std::memcmp(bytes + at, APP_SCRIPT_MARKER, APP_SCRIPT_MARKER_BYTES) == 0);
        for (u64 k = at + 1; k + APP_SCRIPT_MARKER_BYTES <= size; ++k)
            Check(std::memcmp(bytes + k, APP_SCRIPT_MARKER, APP_SCRIPT_MARKER_BYTES) != 0);
    }
    return 0;
}
