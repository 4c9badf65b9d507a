// The public image interface: decoding image bytes or files with the reader a
// content probe selects, encoding with the writer a file name's extension
// selects, and thin wrappers over the conversions of the image library.
//
// Level counts of 0, or above the full chain, mean the full chain. File data
// is untrusted: probes and readers refuse what they cannot decode (a logged
// error and a result of 0), never assert on it.
#pragma once

#include "Core/Basics/Types.h"
#include "Engine/Gr/Img/ImgFile.h"
#include "Engine/Gr/Img/ImgMem.h"
#include "Services/Math/Math.h"


// The formats the readers take, for messages.
#define GR_IMAGE_READ_FORMATS "BMP, DCX, DDS, GIF, JPEG, PCX, PSD, TGA, ZTEX"

// For data no reader takes: what kind of file it is and what in it the
// readers do not take ("a progressive JPEG, which the reader does not take
// (...)"), or "not an image in a format the reader takes (...)"; a
// zero-terminated line in out.
void GrImageDescribeRefusal(const void* data, u64 bytes, char* out, u32 outBytes);

// The reader whose probe accepts the data first (probe order: ztex, DDS, BMP,
// DCX, GIF, JPEG, PCX, PSD, TGA), or null. The probe's format, dims and level count are
// stored (each output may be null).
FImgRead GrImageFindReader(const void* data, u64 bytes, EGrFormat* outFormat, Coord2u* outDims,
                           u32* outLevelCount);

// Decodes image bytes. Every output may be null; a palette may be asked for
// only with the levels. Returns 1 when the data was accepted (and, when
// levels were wanted, decoded). The block holds the full chain of the file's
// dimensions; the level count is the file's. A "P 8" image whose palette was
// not asked for arrives as "ARGB 8888" (translucent palette entries) or
// "RGB 888".
u32 GrImageRead(u64 bytes, const void* data, ImgMemBlock* outLevels, u32** outPalette, EGrFormat* outFormat,
                Coord2u* outDims, u32* outLevelCount);
u32 GrImageReadFile(const wchar* path, ImgMemBlock* outLevels, u32** outPalette, EGrFormat* outFormat,
                    Coord2u* outDims, u32* outLevelCount);
void GrImageFree(ImgMemBlock levels);
// Decodes image bytes into an image the caller already has (no allocation):
// `levels` (and `palette`, 256 entries, for "P 8") must be the file's format,
// dimensions and level count, else the data is refused with a logged error
// and the image is left as it was. Returns 1 when the data was decoded; a
// file that fails part way leaves the levels as the reader does (see the
// readers: untouched, or cleared where rows had been written).
u32 GrImageReadInto(u64 bytes, const void* data, byte* const* levels, u32* palette, EGrFormat format, Coord2u dims,
                    u32 levelCount);

// Image blocks as the reads return them (ImgMemAlloc and its sisters): by
// pixel format, or by bits per pixel and block size. Null when refused
// (an invalid format; a paletted cube). Freed with GrImageFree or
// GrImageCubeFree.
ImgMemBlock GrImageAlloc(EGrFormat format, Coord2u dims, u32 levels, u32** outPalette);
ImgMemBlock GrImageAllocBlocks(u32 bitCount, Coord2u blockSize, Coord2u dims, u32 levels, u32** outPalette);
ImgMemCubeBlock GrImageCubeAlloc(EGrFormat format, Coord2u dims, u32 levels);
ImgMemCubeBlock GrImageCubeAllocBlocks(u32 bitCount, Coord2u blockSize, Coord2u dims, u32 levels);

// Cube maps: only a DDS with all six faces. The block holds the full chain.
u32 GrImageCubeRead(u64 bytes, const void* data, ImgMemCubeBlock* outFaces, EGrFormat* outFormat, Coord2u* outDims,
                    u32* outLevelCount);
// The same from a file; a file that cannot be opened reads as no bytes (0).
u32 GrImageCubeReadFile(const wchar* path, ImgMemCubeBlock* outFaces, EGrFormat* outFormat, Coord2u* outDims,
                        u32* outLevelCount);
void GrImageCubeFree(ImgMemCubeBlock cube);
u32 GrImageCubeWriteDds(ImgFileData* out, const wchar* extension, const byte* const* const* faces, EGrFormat format,
                        Coord2u dims, u32 levelCount);
// Encodes the cube as a DDS file (the path's extension must be "dds"; the
// format not paletted) and saves it as GrImageWriteFile does; 1 only when the
// whole file was written.
u32 GrImageCubeWriteFile(const wchar* path, const byte* const* const* faces, EGrFormat format, Coord2u dims,
                         u32 levelCount);

// The writer of the extension of name (the text after its last dot, or the
// whole name; one leading dot skipped), or null.
FImgWrite GrImageFindWriter(const wchar* name);
// Encodes into out by the extension of nameOrExtension; 1 on success, 0 when
// no writer takes the request.
u32 GrImageWrite(ImgFileData* out, const wchar* nameOrExtension, const byte* const* levels, const u32* palette,
                 EGrFormat format, Coord2u dims, u32 levelCount);
// Encodes and saves the file (FileSave: it returns once the bytes are on
// disk, and a failed save leaves the old file as it was); 1 only when the
// whole file was written.
u32 GrImageWriteFile(const wchar* path, const byte* const* levels, const u32* palette, EGrFormat format,
                     Coord2u dims, u32 levelCount);
// The same (the name of the callers that need the file complete on return).
u32 GrImageWriteFileWait(const wchar* path, const byte* const* levels, const u32* palette, EGrFormat format,
                         Coord2u dims, u32 levelCount);

// Level 0 alone, no header; not for paletted formats.
bool ImgRawWrite(const byte* const* levels, const u32* palette, EGrFormat format, Coord2u dims, u32 levelCount,
                 ImgFileData* out);

// Conversions (warning "GrImageBlt()" when two passes were needed).
void GrImageBlt(byte* const* destLevels, const u32* destPalette, EGrFormat destFormat,
                const byte* const* sourceLevels, const u32* sourcePalette, EGrFormat sourceFormat, Coord2u dims,
                u32 levelCount, u32 flags);
void GrImageBltRect(byte* const* destLevels, const u32* destPalette, EGrFormat destFormat, Coord2u destPos,
                    Coord2u destDims, const byte* const* sourceLevels, const u32* sourcePalette,
                    EGrFormat sourceFormat, const Rect4u& sourceRect, Coord2u sourceDims, u32 levelCount, u32 flags);
void GrImageFlip(byte* const* levels, EGrFormat format, Coord2u dims, u32 levelCount, u32 flags);
// One level of any format scaled into another size and format (through
// "ARGB 8888" temporaries where a format differs); the bicubic filter's
// sharpness is 0.5 for Catmull-Rom.
void GrImageScale(byte* destPixels, const u32* destPalette, EGrFormat destFormat, Coord2u destDims,
                  const byte* sourcePixels, const u32* sourcePalette, EGrFormat sourceFormat, Coord2u sourceDims,
                  float sharpness);
// Fills levels levelsProvided .. levelCount - 1 by scaling each from the one
// before (block-compressed formats are re-encoded).
void GrImageBuildMips(byte* const* levels, const u32* palette, EGrFormat format, Coord2u dims, u32 levelsProvided,
                      u32 levelCount, float sharpness);
void GrImageNormalMap(const byte* const* sourceLevels, byte* const* destLevels, EGrFormat format, Coord2u dims,
                      u32 levelCount, float scale);
u32 GrImageCalcLevelCount(Coord2u dims);
u32 GrImageCalcSize(EGrFormat format, Coord2u dims, u32 levelCount);
const wchar* GrImageGetFormatName(EGrFormat format);
void GrImageBuildPalette(u32 sourceCount, const u32* sourceColor, const u32* sourceWeights, u32 existingCount,
                         const u32* existingColor, u32 newCount, u32* result, float quality);
void GrImageUnpackAlpha(byte* const* levels, EGrFormat format, Coord2u dims, u32 levelCount, u32 lower);
void GrImageAdjustColor(byte* const* levels, EGrFormat format, Coord2u dims, u32 levelCount, float brightness,
                        float contrast, float hue, float saturation, float value);
void GrImageAdjustColorRgb(byte* const* levels, EGrFormat format, Coord2u dims, u32 levelCount, float contrast,
                           float redBrightness, float greenBrightness, float blueBrightness);
void GrImageAdjustScale(byte* const* levels, EGrFormat format, Coord2u dims, u32 levelCount, float blueScale,
                        float greenScale, float redScale);
