// Fuzz target of the pack file image readers that work without a pack file
// object: header validity and content type, the chunk walk and the
// dependencies. Checks: every chunk the walk returns lies inside the image,
// in order, and every dependency appended is a terminated string.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Core/Basics/Str.h"
#include "Services/Packfile/PackFormat.h"

namespace {

void Check(bool ok) {
    if (!ok)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    // An exact copy, so that a read past the end is caught.
    TArray<byte> image;
    if (size)
        image.Append(data, u32(size));
    u32 bytes = u32(size);
    u32 type = PackFileGetType(bytes, image.Ptr());
    if (!type)
        return 0;
    CPackChunkWalk walk(bytes, image.Ptr());
    PackChunkView chunk;
    u32 last = 0;
    while (walk.Next(&chunk)) {
        Check(chunk.offset >= last && chunk.data >= image.Ptr() + chunk.offset);
        Check(chunk.data + chunk.dataBytes <= image.Ptr() + bytes);
        last = chunk.offset + 8;
    }
    TArray<wchar> names;
    PackFileGetDependencies(u"fuzz/in.pack", bytes, image.Ptr(), &names);
    Check(!names.Count() || names[names.Count() - 1] == 0);
    return 0;
}
