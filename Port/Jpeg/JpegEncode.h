// JPEG encoding for the image library's JPEG writer (libjpeg-turbo behind it).
// Baseline JPEG, 4:2:0 chroma, from 32-bit pixels stored blue, green, red and
// an ignored fourth byte, top row first.
#pragma once

#include <cstddef>

#include "Core/Basics/Types.h"

// Receives the encoded bytes in order, as the encoder produces them.
typedef void (*FJpegAppend)(void* context, const byte* data, size_t bytes);

// Encodes width x height pixels (rows `stride` bytes apart) with quality
// 0..100. Returns false when the encoder reports an error; bytes already
// handed to append stay with the caller. Never ends the process.
bool JpegEncodeBgrx(const byte* pixels, u32 width, u32 height, u32 stride, int quality, FJpegAppend append,
                    void* context);
