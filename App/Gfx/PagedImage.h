// Paged images: large multi-layer rasters stored as square pages of 32 x 32
// pixels that exist only where something was written, saved as pack files
// of content type 'PIMG' with a chunk 'PGTB' (the layers) and a chunk 'DATA'
// (every page with its pixels), version 0 each. For a tool that paints into
// very large images.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Engine/Gr/Img/ImgFmt.h"
#include "Services/Packfile/PackTypeDef.h"

constexpr u32 PAGED_IMAGE_FILE_TYPE = u32('P') | (u32('I') << 8) | (u32('M') << 16) | (u32('G') << 24);
constexpr u32 PAGED_IMAGE_CHUNK_TABLE = u32('P') | (u32('G') << 8) | (u32('T') << 16) | (u32('B') << 24);
constexpr u32 PAGED_IMAGE_CHUNK_DATA = u32('D') | (u32('A') << 8) | (u32('T') << 16) | (u32('A') << 24);
constexpr u32 PAGED_IMAGE_FORMAT_RGBA = u32('R') | (u32('G') << 8) | (u32('B') << 16) | (u32('A') << 24);
constexpr u32 PAGED_IMAGE_PAGE_SIZE = 32;
// The serialised image is built in a buffer reserved once at this size.
constexpr u32 PAGED_IMAGE_SAVE_RESERVE = 0x2000000;

// Reference counted: Release, AddRef, RefCount, the deleting destructor,
// then the operations.
class IPagedImage {
public:
    // Counts down ("m_refCount.count" asserted above 0); destroys at 0.
    virtual void Release() = 0;
    virtual void AddRef() = 0;
    virtual u32 RefCount() const = 0;
    virtual ~IPagedImage() = default;
    // Reserved operations with fixed results: 1, nothing, 0.
    virtual u32 Reserved4(u32 a, u32 b, u32 c) = 0;
    virtual void Reserved5(u32 a, u32 b, u32 c, u32 d) = 0;
    // Writes (x1 - x0) x (y1 - y0) 32-bit pixels, row by row, into the layer
    // at rect (x0, y0, x1, y1; x1, y1 exclusive), making the pages it touches
    // (new pages start at 0). False, nothing written, for a layer beyond the
    // count or a rectangle that is empty or reaches outside the layer.
    virtual bool WriteRect(u32 layer, const u32 rect[4], const u32* pixels) = 0;
    // Writes the 'PIMG' file; false when it cannot be written.
    virtual bool Save(const wchar* path) = 0;
    virtual u32 Reserved8(u32 a, u32 b) = 0;
    virtual void GetLayerDims(u32 out[2], u32 layer) const = 0;
    virtual u32 GetLayerCount() const = 0;
    virtual EGrFormat GetLayerFormat(u32 layer) const = 0;
    virtual u32 GetLayerDiskFormat(u32 layer) const = 0;
};

// A paged image of layerCount layers (pixel format, disk format and width,
// height per layer), with one reference; null when the count is 0, a format
// is not a 32-bit one or a size is 0.
IPagedImage* PagedImageCreate(u32 layerCount, const EGrFormat* pixelFormats, const u32* diskFormats,
                              const u32* dims);
// The pages the image holds now, and the pixels of one (page size squared
// 32-bit pixels), or null when it has not been written.
u32 PagedImageGetPageCount(IPagedImage* image);
const u32* PagedImageGetPage(IPagedImage* image, u32 layer, u32 pageX, u32 pageY);
// The image of the file that Save writes (appended to out).
void PagedImageSerialize(IPagedImage* image, TArray<byte>* out);

// A 'PIMG' image re-encoded through the pack-file conversion (content type
// 'PIMG', both chunks at version 0), and the files it depends on; false
// (logged) for data that is not such an image.
bool PagedImageConvertToBuffer(const wchar* name, u32 bytes, const void* data, TArray<byte>* out);
bool PagedImageGetDependencies(const wchar* name, u32 bytes, const void* data, TArray<wchar>* out);

// The chunk records, for readers of the file.
struct PagedImageLayerData {
    u32 dims[2];
    u32 pageSize;
    u32 diskFormat;
    u32 rawFormat;
    u32 strippedFormat;
};
struct PagedImagePageData {
    u32 layer;
    u32 coord[2];
    const char* filename;
};
struct PagedImagePageTableData {
    PackArray<PagedImageLayerData> layers;
    PackArray<PagedImagePageData> pages;
};
struct PagedImageEmbeddedPageData {
    u32 layer;
    u32 coord[2];
    PackArray<u8> rawData;
    PackArray<u8> compressedData;
};
struct PagedImageEmbeddedPagesData {
    PackArray<PagedImageEmbeddedPageData> pages;
};
extern const PackTypeDef g_pagedImagePageTableData[];
extern const PackTypeDef g_pagedImageEmbeddedPagesData[];
