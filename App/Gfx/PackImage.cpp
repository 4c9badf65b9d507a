#include "App/Gfx/PackImage.h"

#include <cstring>

#include "Services/Compress/CmpApi.h"
#include "Services/Packfile/PackFormat.h"

void PackImageWrap(const TArray<byte>& image, TArray<byte>* out) {
    TArray<byte> packed(image.Count() + 4);
    u32 packedBytes = 0;
    CmpCompress(packed.Ptr() + 4, &packedBytes, image.Ptr(), image.Count(), nullptr, 0, 0);
    out->SetCount(0);
    if (packedBytes < image.Count()) {
        const u32 plain = image.Count();
        std::memcpy(packed.Ptr(), &plain, 4);
        out->Assign(packed.Ptr(), packedBytes + 4);
    } else {
        out->Assign(image.Ptr(), image.Count());
    }
}

bool PackImageUnwrap(u32 type, u32 bytes, const void* data, TArray<byte>* plain, const void** image,
                     u32* imageBytes, const char** why) {
    if (PackFileGetType(bytes, data) == type) {
        *image = data;
        *imageBytes = bytes;
        return true;
    }
    if (bytes < 4) {
        *why = "it is too short";
        return false;
    }
    u32 size = 0;
    std::memcpy(&size, data, 4);
    // No block expands more than a few thousand times (a match is at most
    // 271 bytes and takes at least a bit), so a larger announced size is
    // refused before anything is allocated for it.
    const u64 expandable = u64(bytes - 4) * 4096 + 65536;
    if (size < PACKFILE_HEADER_BYTES || size > PACK_IMAGE_MAX_PLAIN || size > expandable ||
        !plain->TryReserveMore(size)) {
        *why = "it announces an impossible size";
        return false;
    }
    plain->SetCount(size);
    if (!CmpDecompress(plain->Ptr(), size, static_cast<const byte*>(data) + 4, bytes - 4, nullptr, 0) ||
        PackFileGetType(size, plain->Ptr()) != type) {
        *why = "it holds neither form";
        return false;
    }
    *image = plain->Ptr();
    *imageBytes = size;
    return true;
}
