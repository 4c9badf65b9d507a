/*
 * Keeps a layered 32-bit raster as a hash of separately allocated square pages and writes it out
 * as a pack file. PagedImageCreate checks the layer descriptions and builds the one implementation
 * of the interface; WriteRect cuts a rectangle at page borders and has Touch find or make each
 * page. Serialize then walks the same pages to fill the records that the schema tables describe,
 * and Save puts the resulting bytes on disk. The free functions cast the interface back to that
 * implementation, while the conversion functions at the end work on file bytes alone and need no
 * image.
 */
#include "App/Gfx/PagedImage.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Collections/Hash.h"
#include "Engine/Gr/Img/ImgCalc.h"
#include "Services/File/File.h"
#include "Services/Packfile/PackFormat.h"
#include "Services/Packfile/Packfile.h"

// ---------------------------------------------------------------------------
// Schemas

const PackTypeDef g_pagedImageLayerData[] = {
    PACK_FIELD(PagedImageLayerData, dims, PACK_TYPE_FIXED_ARRAY, g_packTypeDword, 2),
    PACK_FIELD(PagedImageLayerData, pageSize, PACK_TYPE_DWORD, nullptr, 0),
    PACK_FIELD(PagedImageLayerData, diskFormat, PACK_TYPE_DWORD, nullptr, 0),
    PACK_FIELD(PagedImageLayerData, rawFormat, PACK_TYPE_DWORD, nullptr, 0),
    PACK_FIELD(PagedImageLayerData, strippedFormat, PACK_TYPE_DWORD, nullptr, 0),
    PACK_END(PagedImageLayerData, "PagedImageLayerData", 24),
};

const PackTypeDef g_pagedImagePageData[] = {
    PACK_FIELD(PagedImagePageData, layer, PACK_TYPE_DWORD, nullptr, 0),
    PACK_FIELD(PagedImagePageData, coord, PACK_TYPE_FIXED_ARRAY, g_packTypeDword, 2),
    PACK_FIELD(PagedImagePageData, filename, PACK_TYPE_STRING, nullptr, 0),
    PACK_END(PagedImagePageData, "PagedImagePageData", 16),
};

const PackTypeDef g_pagedImagePageTableData[] = {
    PACK_FIELD(PagedImagePageTableData, layers, PACK_TYPE_ARRAY, g_pagedImageLayerData, 0),
    PACK_FIELD(PagedImagePageTableData, pages, PACK_TYPE_ARRAY, g_pagedImagePageData, 0),
    PACK_END(PagedImagePageTableData, "PagedImagePageTableData", 16),
};

// The size adds up in file units: 4 for the layer, 8 for the coordinates and 8 for each of the two
// arrays give 28. A field added to the record has to be added here and to this total as well.
const PackTypeDef g_pagedImageEmbeddedPageData[] = {
    PACK_FIELD(PagedImageEmbeddedPageData, layer, PACK_TYPE_DWORD, nullptr, 0),
    PACK_FIELD(PagedImageEmbeddedPageData, coord, PACK_TYPE_FIXED_ARRAY, g_packTypeDword, 2),
    PACK_FIELD(PagedImageEmbeddedPageData, rawData, PACK_TYPE_ARRAY, g_packTypeByte, 0),
    PACK_FIELD(PagedImageEmbeddedPageData, compressedData, PACK_TYPE_ARRAY, g_packTypeByte, 0),
    PACK_END(PagedImageEmbeddedPageData, "PagedImageEmbeddedPageData", 28),
};

const PackTypeDef g_pagedImageEmbeddedPagesData[] = {
    PACK_FIELD(PagedImageEmbeddedPagesData, pages, PACK_TYPE_ARRAY, g_pagedImageEmbeddedPageData, 0),
    PACK_END(PagedImageEmbeddedPagesData, "PagedImageEmbeddedPagesData", 8),
};

namespace {

// Version lists for conversion: the schemas are the same ones Serialize passes to SetChunk, so a
// changed record layout affects both writing and converting.
const PackChunkVersion s_tableVersions[] = {{g_pagedImagePageTableData, nullptr, 0}};
const PackChunkVersion s_dataVersions[] = {{g_pagedImageEmbeddedPagesData, nullptr, 0}};
const PackChunkFilter s_chunks[] = {
    {PAGED_IMAGE_CHUNK_TABLE, 1, s_tableVersions},
    {PAGED_IMAGE_CHUNK_DATA, 1, s_dataVersions},
};

// The records name no files; any name a converted image might carry gets
// no archive id.
u32 NoFileId(const wchar*) { return 0; }

// ---------------------------------------------------------------------------
// The image

struct Layer {
    u32 width;
    u32 height;
    u32 pageSize;
    EGrFormat format;
    u32 diskFormat;
};

// Pages are identified by layer and by page position, counted in pages rather than pixels: pixel
// (70, 5) lies in page (2, 0).
struct PageKey {
    u32 layer;
    u32 x;
    u32 y;
    // Hashes the raw bytes, so the struct must have no padding; equal keys could otherwise hash
    // differently. The assertion below guards this.
    u32 GetHash() const { return HashBytes(this, sizeof *this); }
    bool operator==(const PageKey& other) const {
        return layer == other.layer && x == other.x && y == other.y;
    }
};
static_assert(sizeof(PageKey) == 12, "the key is hashed as twelve bytes");

// Owns its pixel block, which the image's destructor frees. The key must not change while the page
// is in the hash, or lookups would miss it.
struct Page : PageKey {
    CHashLink link;
    u32* pixels = nullptr;
};

class CPagedImage final : public IPagedImage {
public:
    CPagedImage(u32 layerCount, const EGrFormat* formats, const u32* diskFormats, const u32* dims) {
        for (u32 i = 0; i < layerCount; ++i)
            m_layers.Add(Layer{dims[2 * i], dims[2 * i + 1], PAGED_IMAGE_PAGE_SIZE, formats[i], diskFormats[i]});
        m_pages.Init(LIST_LINK_OFFSET(Page, link), HASH_MIN_SLOTS);
    }
    ~CPagedImage() override {
        // The link lives inside the page, so each page is unhooked before it is deleted.
        while (Page* page = m_pages.Head()) {
            m_pages.Remove(page);
            MemFree(page->pixels);
            delete page;
        }
    }

    void Release() override {
        ASSERTMSG(m_refCount.load() > 0, "m_refCount.count");
        // The decrement and the test are one atomic step, so just one of several releasing threads
        // sees 0 and deletes.
        if (--m_refCount == 0)
            delete this;
    }
    void AddRef() override { ++m_refCount; }
    u32 RefCount() const override { return m_refCount.load(); }
    u32 Reserved4(u32, u32, u32) override { return 1; }
    void Reserved5(u32, u32, u32, u32) override {}
    u32 Reserved8(u32, u32) override { return 0; }

    bool WriteRect(u32 layerIndex, const u32 rect[4], const u32* pixels) override;
    bool Save(const wchar* path) override;

    // The layer index is not checked here or in the format getters; callers keep it below
    // GetLayerCount.
    void GetLayerDims(u32 out[2], u32 layer) const override {
        out[0] = m_layers[layer].width;
        out[1] = m_layers[layer].height;
    }
    u32 GetLayerCount() const override { return m_layers.Count(); }
    EGrFormat GetLayerFormat(u32 layer) const override { return m_layers[layer].format; }
    u32 GetLayerDiskFormat(u32 layer) const override { return m_layers[layer].diskFormat; }

    // Walks the whole page list, so the cost grows with the number of pages.
    u32 PageCount() const {
        u32 count = 0;
        for (const Page* p = m_pages.Head(); p; p = m_pages.Next(p))
            ++count;
        return count;
    }
    const Page* Find(u32 layer, u32 x, u32 y) const { return m_pages.Find(PageKey{layer, x, y}); }
    void Serialize(TArray<byte>* out);

private:
    Page* Touch(u32 layer, u32 x, u32 y);

    // Starts at 1, the reference handed to the creator. Only this count is atomic; access to the
    // pages takes no lock.
    std::atomic<u32> m_refCount{1};
    TArray<Layer> m_layers;
    THash<Page, PageKey> m_pages;
};

// Returns the page, making it on first use. The layer index must already be checked, as WriteRect
// does.
Page* CPagedImage::Touch(u32 layer, u32 x, u32 y) {
    const PageKey key{layer, x, y};
    if (Page* page = m_pages.Find(key))
        return page;
    const Layer& l = m_layers[layer];
    // For a 32-bit format this is 32 * 32 * 4 = 4096 bytes.
    const u64 bytes = ImgCalcFormatLevelSize(l.format, Coord2u{l.pageSize, l.pageSize}, 0);
    auto* page = new Page;
    static_cast<PageKey&>(*page) = key;
    // Zero-filled, so that the parts never written are saved as zeros and
    // not as whatever the heap held.
    page->pixels = static_cast<u32*>(MEMALLOCZ(size_t(bytes)));
    m_pages.Insert(page, key.GetHash());
    return page;
}

bool CPagedImage::WriteRect(u32 layerIndex, const u32 rect[4], const u32* pixels) {
    if (layerIndex >= m_layers.Count())
        return false;
    const Layer& l = m_layers[layerIndex];
    const u32 x0 = rect[0], y0 = rect[1], x1 = rect[2], y1 = rect[3];
    // Tested before any page is touched, so a refused rectangle leaves no empty pages behind. It
    // also ensures y1 and x1 are at least 1 for the subtractions below.
    if (x0 >= x1 || y0 >= y1 || x1 > l.width || y1 > l.height)
        return false;
    const u32 ps = l.pageSize;
    const u64 rowPixels = x1 - x0;
    // The end is exclusive, so the last page comes from y1 - 1: with y1 = 64 the loop stops at
    // page 1 and makes no unused page 2.
    for (u32 py = y0 / ps; py <= (y1 - 1) / ps; ++py) {
        for (u32 px = x0 / ps; px <= (x1 - 1) / ps; ++px) {
            Page* page = Touch(layerIndex, px, py);
            // 64-bit, because left + ps can pass the 32-bit range in a layer close to that limit.
            const u64 left = u64(px) * ps, top = u64(py) * ps;
            // Clips the rectangle to this page, in page-local pixels. For x from 30 to 70, page 0
            // gets 30..32, page 1 gets 0..32 and page 2 gets 0..6.
            const u32 bx0 = u32(std::max<u64>(x0, left) - left), bx1 = u32(std::min<u64>(x1, left + ps) - left);
            const u32 by0 = u32(std::max<u64>(y0, top) - top), by1 = u32(std::min<u64>(y1, top + ps) - top);
            ASSERTMSG(bx1 >= bx0, "bx1 >= bx0");
            ASSERTMSG(by1 >= by0, "by1 >= by0");
            ASSERTMSG(bx1 <= l.pageSize, "bx1 <= l.pageSize");
            ASSERTMSG(by1 <= l.pageSize, "by1 <= l.pageSize");
            for (u32 r = by0; r < by1; ++r) {
                // The source rows are packed without gaps, rowPixels apart. In the example above,
                // page 1 starts reading at column 32 + 0 - 30 = 2.
                const u32* source = pixels + (top + r - y0) * rowPixels + (left + bx0 - x0);
                std::memcpy(page->pixels + bx0 + u64(ps) * r, source, (bx1 - bx0) * sizeof(u32));
            }
        }
    }
    return true;
}

void CPagedImage::Serialize(TArray<byte>* out) {
    TArray<PagedImageLayerData> layers;
    for (u32 i = 0; i < m_layers.Count(); ++i) {
        const Layer& l = m_layers[i];
        // The three format fields get the RGBA code whatever format the layer was created with.
        layers.Add(PagedImageLayerData{{l.width, l.height}, l.pageSize, PAGED_IMAGE_FORMAT_RGBA,
                                       PAGED_IMAGE_FORMAT_RGBA, PAGED_IMAGE_FORMAT_RGBA});
    }
    TArray<PagedImageEmbeddedPageData> pages;
    for (Page* p = m_pages.Head(); p; p = m_pages.Next(p)) {
        const Layer& l = m_layers[p->layer];
        const u32 bytes = u32(ImgCalcFormatLevelSize(l.format, Coord2u{l.pageSize, l.pageSize}, 0));
        // The record points at the page's own pixels instead of copying them. Pages are stored
        // whole, even where they reach past the layer's edge.
        pages.Add(PagedImageEmbeddedPageData{
            p->layer, {p->x, p->y}, {bytes, reinterpret_cast<u8*>(p->pixels)}, {0, nullptr}});
    }
    // The table's page list stays empty, since the pages go into the data chunk with their pixels.
    PagedImagePageTableData table{{layers.Count(), layers.Ptr()}, {0, nullptr}};
    PagedImageEmbeddedPagesData data{{pages.Count(), pages.Ptr()}};
    IPackFile* pack = PackFileCreate(PAGED_IMAGE_FILE_TYPE);
    pack->SetChunk(PAGED_IMAGE_CHUNK_TABLE, 0, g_pagedImagePageTableData, &table);
    pack->SetChunk(PAGED_IMAGE_CHUNK_DATA, 0, g_pagedImageEmbeddedPagesData, &data);
    // The local arrays the chunks point to are still alive here, and the pack is released only
    // after its bytes are in out.
    pack->Serialize(out);
    pack->Release();
}

bool CPagedImage::Save(const wchar* path) {
    TArray<byte> image;
    image.ReserveMore(PAGED_IMAGE_SAVE_RESERVE);
    Serialize(&image);
    return FileSave(path, image.Ptr(), image.Count());
}

}  // namespace

IPagedImage* PagedImageCreate(u32 layerCount, const EGrFormat* pixelFormats, const u32* diskFormats,
                              const u32* dims) {
    if (!layerCount)
        return nullptr;
    // Validity is tested first, so the bit count is asked only of a valid format. 32 bits are
    // required because WriteRect copies pixels as u32.
    for (u32 i = 0; i < layerCount; ++i)
        if (!ImgFmtIsValid(pixelFormats[i]) || ImgFmtGetBitCount(pixelFormats[i]) != 32 || !dims[2 * i] ||
            !dims[2 * i + 1])
            return nullptr;
    return new CPagedImage(layerCount, pixelFormats, diskFormats, dims);
}

// The cast is unchecked: image must be non-null and come from PagedImageCreate, here and in the
// functions below.
u32 PagedImageGetPageCount(IPagedImage* image) { return static_cast<CPagedImage*>(image)->PageCount(); }

// The pixels stay owned by the image and valid until its last release; later writes change them in
// place. Pixel (x, y) of the page is at index y * 32 + x.
const u32* PagedImageGetPage(IPagedImage* image, u32 layer, u32 pageX, u32 pageY) {
    const Page* page = static_cast<CPagedImage*>(image)->Find(layer, pageX, pageY);
    return page ? page->pixels : nullptr;
}

void PagedImageSerialize(IPagedImage* image, TArray<byte>* out) { static_cast<CPagedImage*>(image)->Serialize(out); }

bool PagedImageConvertToBuffer(const wchar* name, u32 bytes, const void* data, TArray<byte>* out) {
    if (PackFileGetType(bytes, data) != PAGED_IMAGE_FILE_TYPE) {
        LogPrintf(LOG_ERROR, u"'%s' is not a paged image.", name);
        return false;
    }
    return PackFileConvertToBuffer(name, bytes, data, out, PAGED_IMAGE_FILE_TYPE, NoFileId,
                                   sizeof s_chunks / sizeof s_chunks[0], s_chunks);
}

bool PagedImageGetDependencies(const wchar* name, u32 bytes, const void* data, TArray<wchar>* out) {
    if (PackFileGetType(bytes, data) != PAGED_IMAGE_FILE_TYPE) {
        LogPrintf(LOG_ERROR, u"'%s' is not a paged image.", name);
        return false;
    }
    return PackFileGetDependencies(name, bytes, data, out);
}
