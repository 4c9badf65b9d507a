// PNG decoding and encoding through libpng's simplified interface, which
// reports every failure in the image record instead of jumping out.
#include "Port/D3dx/Png/D3dxPng.h"

#include <png.h>

#include <cstring>

#include "Core/Basics/Log.h"

namespace {

constexpr byte PNG_SIGNATURE[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// The largest byte count libpng's memory reader is handed (its size type is
// size_t, our arrays count 32 bits).
constexpr u64 MAX_FILE_BYTES = 0x7FFFFFFFull;

}  // namespace

bool D3dxPngIsPng(const void* data, u64 bytes) {
    return data && bytes >= sizeof(PNG_SIGNATURE) && std::memcmp(data, PNG_SIGNATURE, sizeof(PNG_SIGNATURE)) == 0;
}

bool D3dxPngDecode(const void* data, u64 bytes, u32 maxSide, u64 maxPixels, TArray<byte>* pixels, u32* width,
                   u32* height) {
    pixels->SetCount(0);
    if (!D3dxPngIsPng(data, bytes)) {
        LogPrintf(LOG_ERROR, "PNG: the data is not a PNG file");
        return false;
    }
    if (bytes > MAX_FILE_BYTES) {
        LogPrintf(LOG_ERROR, "PNG: the file is too large (%llu bytes)", static_cast<unsigned long long>(bytes));
        return false;
    }
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size_t(bytes))) {
        LogPrintf(LOG_ERROR, "PNG: %s", image.message);
        png_image_free(&image);
        return false;
    }
    if (!image.width || !image.height || image.width > maxSide || image.height > maxSide ||
        u64(image.width) * image.height > maxPixels) {
        LogPrintf(LOG_ERROR, "PNG: a %u x %u image is larger than allowed (%u a side, %llu pixels)", image.width,
                  image.height, maxSide, static_cast<unsigned long long>(maxPixels));
        png_image_free(&image);
        return false;
    }
    image.format = PNG_FORMAT_BGRA;
    const u64 size = u64(image.width) * image.height * 4;
    if (size > 0xFFFFFFFFull) {
        LogPrintf(LOG_ERROR, "PNG: a %u x %u image does not fit in memory here", image.width, image.height);
        png_image_free(&image);
        return false;
    }
    pixels->SetCount(u32(size));
    if (!png_image_finish_read(&image, nullptr, pixels->Ptr(), png_int_32(image.width * 4), nullptr)) {
        LogPrintf(LOG_ERROR, "PNG: %s", image.message);
        png_image_free(&image);
        pixels->SetCount(0);
        return false;
    }
    *width = image.width;
    *height = image.height;
    png_image_free(&image);
    return true;
}

bool D3dxPngEncode(const byte* pixels, u32 width, u32 height, u32 stride, TArray<byte>* out) {
    if (!pixels || !width || !height || stride < u64(width) * 4 || stride > 0x7FFFFFFFu) {
        LogPrintf(LOG_ERROR, "PNG: nothing to encode (%u x %u, %u bytes a row)", width, height, stride);
        return false;
    }
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_BGRA;
    // First the size, then the file into the array's own storage.
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, pixels, png_int_32(stride), nullptr)) {
        LogPrintf(LOG_ERROR, "PNG: %s", image.message);
        png_image_free(&image);
        return false;
    }
    if (size > 0xFFFFFFFFull - out->Count()) {
        LogPrintf(LOG_ERROR, "PNG: the encoded file is too large");
        return false;
    }
    const u32 start = out->Count();
    out->SetCount(start + u32(size));
    if (!png_image_write_to_memory(&image, out->Ptr() + start, &size, 0, pixels, png_int_32(stride), nullptr)) {
        LogPrintf(LOG_ERROR, "PNG: %s", image.message);
        png_image_free(&image);
        out->SetCount(start);
        return false;
    }
    out->SetCount(start + u32(size));
    return true;
}
