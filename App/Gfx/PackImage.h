// The file form the demo's pack files share (".mesh", ".voxel"): the pack
// file image itself, or, when that is smaller, a u32 with the image's size
// (little-endian) followed by the image compressed by the services
// compressor. A reader tells the forms apart by the pack-file content type.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"

// The largest plain image a compressed file may announce.
constexpr u32 PACK_IMAGE_MAX_PLAIN = 256u << 20;

// The file content for an image: compressed behind its size when that is
// smaller, else the image itself. out is replaced.
void PackImageWrap(const TArray<byte>& image, TArray<byte>* out);

// The image inside file content that should hold a pack file of content
// type `type`: the content itself when it is one, else its decompressed
// form, kept in `plain`. False, with a short reason in why, when neither
// form gives such an image; an announced size is checked before anything
// is allocated for it.
bool PackImageUnwrap(u32 type, u32 bytes, const void* data, TArray<byte>* plain, const void** image,
                     u32* imageBytes, const char** why);
