// PNG decoding through libpng's reader with its conversions (errors return
// through libpng's jump to the decoding function, which logs them), and
// encoding through its simplified writer, which reports failures in its
// image record.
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

namespace {

// Reading state for libpng's callbacks: the bytes, and where the reader is.
struct Source {
    const byte* data;
    size_t size;
    size_t at;
};

void ReadBytes(png_structp png, png_bytep out, png_size_t length) {
    Source* source = static_cast<Source*>(png_get_io_ptr(png));
    if (length > source->size - source->at)
        png_error(png, "the file ends early");
    std::memcpy(out, source->data + source->at, length);
    source->at += length;
}

[[noreturn]] void OnError(png_structp png, png_const_charp message) {
    LogPrintf(LOG_ERROR, "PNG: %s", message);
    png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

// Decodes into pixels, which the caller has emptied; false after an error
// (logged by OnError or here). Kept apart from the caller so that nothing
// with a destructor lives across the jump.
bool DecodeInto(png_structp png, png_infop info, u32 maxSide, u64 maxPixels, TArray<byte>* pixels, u32* outWidth,
                u32* outHeight, TArray<png_bytep>* rows) {
    if (setjmp(png_jmpbuf(png)))
        return false;
    png_set_user_limits(png, maxSide, maxSide);
    png_read_info(png, info);
    const u32 width = png_get_image_width(png, info);
    const u32 height = png_get_image_height(png, info);
    if (!width || !height || width > maxSide || height > maxSide || u64(width) * height > maxPixels ||
        u64(width) * height * 4 > 0xFFFFFFFFull) {
        LogPrintf(LOG_ERROR, "PNG: a %u x %u image is larger than allowed (%u a side, %llu pixels)", width, height,
                  maxSide, static_cast<unsigned long long>(maxPixels));
        return false;
    }
    // Every kind of PNG to 8-bit blue, green, red, alpha. Samples are taken
    // as they are stored: no gamma correction.
    const int colorType = png_get_color_type(png, info);
    png_set_expand(png);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
    png_set_scale_16(png);
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(png);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);  // no effect when alpha is there
    png_set_bgr(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != size_t(width) * 4)
        png_error(png, "unexpected row size after conversion");
    pixels->SetCount(width * height * 4);
    rows->SetCount(height);
    for (u32 y = 0; y < height; ++y)
        (*rows)[y] = pixels->Ptr() + size_t(y) * width * 4;
    png_read_image(png, rows->Ptr());
    png_read_end(png, nullptr);
    *outWidth = width;
    *outHeight = height;
    return true;
}

}  // namespace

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
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, OnWarning);
    if (!png) {
        LogPrintf(LOG_ERROR, "PNG: the decoder could not start");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    Source source = {static_cast<const byte*>(data), size_t(bytes), 0};
    TArray<png_bytep> rows;
    bool ok = false;
    if (info) {
        png_set_read_fn(png, &source, ReadBytes);
        ok = DecodeInto(png, info, maxSide, maxPixels, pixels, width, height, &rows);
    }
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (!ok)
        pixels->SetCount(0);
    return ok;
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
