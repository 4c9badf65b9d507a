// Fuzz target of the paged-image ('PIMG') readers: the pack-file conversion
// and dependency listing of an image, and the decoding of its two chunks by
// their schemas. What decodes stays inside its own arrays, and a converted
// image decodes to the same pages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "App/Gfx/PagedImage.h"
#include "fuzz/FuzzCheck.h"
#include "Services/Packfile/Packfile.h"

namespace {

// A sum over every byte the two chunks decode to (touching each), or 0 when
// either is missing.
u64 Digest(u32 bytes, const void* data, u32* pageCount) {
    *pageCount = 0;
    IPackFile* pack = PackFileOpenMemory(PACKFILE_CREATE_READ_ONLY, bytes, data);
    if (!pack)
        return 0;
    u32 recordBytes = 0;
    auto* table = static_cast<const PagedImagePageTableData*>(
        pack->LockChunk(PAGED_IMAGE_CHUNK_TABLE, 0, g_pagedImagePageTableData, &recordBytes));
    auto* pages = static_cast<const PagedImageEmbeddedPagesData*>(
        pack->LockChunk(PAGED_IMAGE_CHUNK_DATA, 0, g_pagedImageEmbeddedPagesData, &recordBytes));
    u64 sum = 1;
    if (table) {
        for (u32 i = 0; i < table->layers.count; ++i)
            sum += table->layers.data[i].dims[0] + table->layers.data[i].pageSize;
        for (u32 i = 0; i < table->pages.count; ++i)
            if (const char* name = table->pages.data[i].filename)
                sum += std::strlen(name);
        pack->UnlockChunk(PAGED_IMAGE_CHUNK_TABLE);
    }
    if (pages) {
        *pageCount = pages->pages.count;
        for (u32 i = 0; i < pages->pages.count; ++i) {
            const PagedImageEmbeddedPageData& p = pages->pages.data[i];
            sum += p.layer + p.coord[0] + p.coord[1];
            for (u32 k = 0; k < p.rawData.count; ++k)
                sum += p.rawData.data[k];
            for (u32 k = 0; k < p.compressedData.count; ++k)
                sum += p.compressedData.data[k];
        }
        pack->UnlockChunk(PAGED_IMAGE_CHUNK_DATA);
    }
    pack->Release();
    return table && pages ? sum : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return FuzzQuietInit(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    TArray<wchar> dependencies;
    PagedImageGetDependencies(u"fuzz.pimg", u32(size), data, &dependencies);
    u32 pages = 0;
    const u64 digest = Digest(u32(size), data, &pages);
    TArray<byte> converted;
    if (!PagedImageConvertToBuffer(u"fuzz.pimg", u32(size), data, &converted))
        return 0;
    u32 convertedPages = 0;
    const u64 again = Digest(converted.Count(), converted.Ptr(), &convertedPages);
    // Both chunks at version 0 survive the conversion unchanged.
    if (digest)
        FuzzCheck(again == digest && convertedPages == pages);
    return 0;
}
