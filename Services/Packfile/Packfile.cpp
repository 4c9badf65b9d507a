/*
 * Keeps a pack file in memory as a list of chunks whose encoded bytes lie either in the loaded
 * image or in the chunk's own buffer. PackDecodeChunk turns those bytes into a native structure
 * and CDataWriter turns a structure back into bytes: locking uses the first, setting the second,
 * and upgrading, stripping and remapping run both in turn. They share m_bytes, the exact size of
 * the serialised file, so a chunk leaves that sum before its data changes and rejoins it
 * afterwards. The free functions at the end create, open or convert files through the same class.
 */
#include "Services/Packfile/Packfile.h"

#include <atomic>
#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Services/File/File.h"
#include "Services/Handle/Handle.h"
#include "Services/Packfile/PackDecode.h"
#include "Services/Packfile/PackFormat.h"
#include "Services/TempHeap/TempHeap.h"

namespace NPackFile {

namespace {

// ptr owns nothing, so whatever frees the image or refills buffer must set ptr again. An entry
// with bytes == 0 keeps its id and its place in the list, but it cannot be locked and Serialize
// leaves it out.
struct PackChunk {
    u32 id = 0;
    u32 version = 0;
    const byte* ptr = nullptr;  // in the image or at the start of buffer
    u32 bytes = 0;              // 0: the chunk's data was dropped
    TArray<byte> buffer;
    u32 pointerTableOffset = 0;
    // Locks not yet released. While it is non-zero, callers hold pointers into nativeHeap, so
    // operations that replace the data or the native form assert that it is zero.
    u32 readLock = 0;
    // The native form of the last lock, kept until the data changes.
    CTempHeap* nativeHeap = nullptr;
    void* native = nullptr;
    // The definition native was decoded with; a lock with another definition cannot reuse native
    // and decodes again.
    const PackTypeDef* nativeDef = nullptr;

    ~PackChunk() { DropNative(); }
    // Frees the decoded structure as a whole by emptying its heap, which makes pointers handed out
    // by LockChunk invalid. The fields are nulled so that a second call does nothing and the next
    // lock decodes afresh.
    void DropNative() {
        if (nativeHeap) {
            nativeHeap->FreeAll();
            delete nativeHeap;
        }
        nativeHeap = nullptr;
        native = nullptr;
        nativeDef = nullptr;
    }
    // Call after buffer has been filled, not before: filling may move its storage and leave ptr
    // stale.
    void UseBuffer() {
        ptr = buffer.Ptr();
        bytes = buffer.Count();
    }
};

// A temporary heap freed when it goes out of scope.
struct CScopedHeap {
    CTempHeap heap;
    CScopedHeap() { heap.Init(4096); }
    ~CScopedHeap() { heap.FreeAll(); }
};

constexpr u32 CHUNK_OVERHEAD = PACKFILE_CHUNK_HEADER_BYTES;

class CPackFile final : public IPackFile {
public:
    explicit CPackFile(u32 contentType) : m_contentType(contentType) {}
    ~CPackFile() override {
        for (PackChunk* chunk : m_chunks)
            delete chunk;
        MemFree(m_image);
    }

    void Release() override {
        u32 count = m_refCount.load();
        // A failed exchange reloads count, so the check for zero runs again on the fresh value.
        // After the loop count is the value before this release: 1 means this call gave up the
        // last reference.
        do {
            ASSERTMSG(count, "m_refCount.count");
        } while (!m_refCount.compare_exchange_weak(count, count - 1));
        if (count == 1)
            delete this;
    }
    void AddRef() override { m_refCount.fetch_add(1); }
    u32 RefCount() const override { return m_refCount.load(); }

    bool ApplyFilters(u32 count, const PackChunkFilter* filters, void* userData) override;
    // Entries whose data was dropped are listed too; LockChunk returns null for them.
    void GetChunkIds(TArray<u32>* out) override {
        for (PackChunk* chunk : m_chunks)
            out->Add(chunk->id);
    }
    void* LockChunk(u32 id, u32 version, const PackTypeDef* def, u32* bytes) override;
    // Keeps the native form even when the last lock goes, so the next lock with the same
    // definition costs no decoding.
    void UnlockChunk(u32 id) override {
        PackChunk* chunk = Find(id);
        ASSERTMSG(chunk, "chunk");
        ASSERTMSG(chunk->readLock, "chunk->readLock");
        --chunk->readLock;
    }
    void DeleteChunk(u32 id) override;
    bool ConvertChunks(PackFileRemapFunc remap, u32 count, const PackChunkFilter* table) override {
        return Reencode(false, nullptr, remap, nullptr, count, table);
    }
    void Serialize(TArray<byte>* out) override;
    bool StripChunks(PackFileIdFunc fileId, const wchar* basePath, u32 count, const PackChunkFilter* table) override {
        bool ok = Reencode(true, fileId, nullptr, basePath, count, table);
        // Set after the re-encoding, because Reencode asserts that the file is not stripped yet.
        // From here on Serialize marks the header as stripped and SetChunk writes stripped data.
        m_flags |= PACKFILE_FLAG_STRIPPED_OBJECT;
        return ok;
    }
    void SetChunk(u32 id, u32 version, const PackTypeDef* def, const void* data) override;

    bool ReadImage(u32 flags, u32 bytes, const void* data);
    void SetContentType(u32 type) { m_contentType = type; }
    void Ref() { m_refCount.store(1); }

private:
    PackChunk* Find(u32 id) const {
        for (PackChunk* chunk : m_chunks)
            if (chunk->id == id)
                return chunk;
        return nullptr;
    }
    void Remove(PackChunk* chunk);
    // Call with add == false while the old size is still in chunk->bytes, and with true once the
    // new size is there. An empty chunk counts as nothing, not even its header, which matches
    // Serialize skipping it.
    void Count(const PackChunk* chunk, bool add) {
        if (!chunk->bytes)
            return;
        if (add)
            m_bytes += CHUNK_OVERHEAD + chunk->bytes;
        else
            m_bytes -= CHUNK_OVERHEAD + chunk->bytes;
    }
    bool Stripped() const { return (m_flags & PACKFILE_FLAG_STRIPPED_OBJECT) != 0; }
    // Re-encodes the chunk's data from one layout to another into its own
    // buffer; false (data dropped, logged) when the data is damaged.
    bool Convert(PackChunk* chunk, const PackTypeDef* from, const PackTypeDef* to, bool strip, PackFileIdFunc fileId,
                 PackFileRemapFunc remap, const wchar* basePath, PackFilterFunc filter, void* userData);
    void Upgrade(PackChunk* chunk, const PackChunkFilter& filter, void* userData);
    bool Reencode(bool strip, PackFileIdFunc fileId, PackFileRemapFunc remap, const wchar* basePath, u32 count,
                  const PackChunkFilter* table);
    void ReleaseImage();
    // Clears the size, so the chunk must already have been taken out of m_bytes with Count(chunk,
    // false).
    void Drop(PackChunk* chunk) {
        chunk->DropNative();
        chunk->buffer.Truncate(0);
        chunk->ptr = nullptr;
        chunk->bytes = 0;
        chunk->pointerTableOffset = 0;
    }

    // Starts at 0 and becomes 1 through Ref. An object on the stack stays at 0 and must not be
    // released, since Release ends in delete.
    std::atomic<u32> m_refCount{0};
    u32 m_bytes = PACKFILE_HEADER_BYTES;
    u32 m_flags = 0;
    u32 m_contentType;
    byte* m_image = nullptr;
    TArray<PackChunk*> m_chunks;
};

// Expects an image whose header has already been checked. With the transfer flag the block itself
// becomes m_image and is later freed with MemFree; otherwise a copy is made and the caller keeps
// its data.
bool CPackFile::ReadImage(u32 flags, u32 bytes, const void* data) {
    m_flags = flags & ~PACKFILE_CREATE_TRANSFER_OWNERSHIP;
    if (flags & PACKFILE_CREATE_TRANSFER_OWNERSHIP) {
        m_image = static_cast<byte*>(const_cast<void*>(data));
    } else {
        m_image = static_cast<byte*>(MEMALLOC(bytes));
        std::memcpy(m_image, data, bytes);
    }
    m_contentType = PackReadU32(m_image + 8);
    // The size is rebuilt from the chunks that are kept, not taken from the image, since empty,
    // repeated or damaged chunks do not come back out in Serialize.
    m_bytes = PACKFILE_HEADER_BYTES;
    if (PackFileIsStripped(m_image))
        m_flags |= PACKFILE_FLAG_STRIPPED_OBJECT;
    CPackChunkWalk walk(bytes, m_image);
    PackChunkView view;
    while (walk.Next(&view)) {
        if (!view.dataBytes) {
            LogPrintf(LOG_PERF, u"PackFile: Discarding zero byte chunk %u", view.id);
            continue;
        }
        PackChunk* chunk = Find(view.id);
        // For a repeated id the later chunk wins but keeps the earlier one's place in the list.
        // The old size is counted out first, or m_bytes would include both.
        if (chunk) {
            Count(chunk, false);
            Drop(chunk);
        } else {
            chunk = new PackChunk;
            chunk->id = view.id;
            m_chunks.Add(chunk);
        }
        chunk->version = view.version;
        chunk->ptr = view.data;
        chunk->bytes = view.dataBytes;
        chunk->pointerTableOffset = view.pointerTableOffset;
        Count(chunk, true);
    }
    if (walk.Damaged())
        LogPrintf(LOG_ERROR, "PackFile: damaged header of chunk 0x%08x; it and the chunks after it are dropped",
                  walk.DamagedId());
    return true;
}

void* CPackFile::LockChunk(u32 id, u32 version, const PackTypeDef* def, u32* bytes) {
    ASSERT(def);
    PackChunk* chunk = Find(id);
    // Cleared up front so that each failing return below reports 0. On success it receives the
    // size of the encoded data, not of the native structure.
    if (bytes)
        *bytes = 0;
    if (!chunk)
        return nullptr;
    // The version comes from the file: a chunk at another version than the
    // caller reads is refused, not an engine fault.
    if (chunk->version != version) {
        LogPrintf(LOG_ERROR, "PackFile: chunk 0x%08x is at version %u, not %u", id, chunk->version, version);
        return nullptr;
    }
    if (!chunk->bytes)
        return nullptr;
    // A repeated lock with the same definition returns the same structure, so nested locks share
    // one pointer.
    if (!chunk->native || chunk->nativeDef != def) {
        ASSERTMSG(!chunk->readLock, "!chunk->readLock");  // locked with another definition
        chunk->DropNative();
        chunk->nativeHeap = new CTempHeap;
        chunk->nativeHeap->Init(4096);
        const char* error = nullptr;
        chunk->native = PackDecodeChunk(chunk->ptr, chunk->bytes, chunk->pointerTableOffset, def, chunk->nativeHeap,
                                        &error);
        if (!chunk->native) {
            LogPrintf(LOG_ERROR, "PackFile: chunk 0x%08x cannot be read: %s", id, error);
            chunk->DropNative();
            return nullptr;
        }
        chunk->nativeDef = def;
    }
    // Counted only once decoding has succeeded: a null result holds no lock and must not be
    // followed by UnlockChunk.
    ++chunk->readLock;
    if (bytes)
        *bytes = chunk->bytes;
    return chunk->native;
}

void CPackFile::Remove(PackChunk* chunk) {
    for (u32 i = 0; i < m_chunks.Count(); ++i) {
        if (m_chunks[i] == chunk) {
            // Closes the gap without changing the order of the others, which is the order
            // Serialize writes. With 5 chunks, removing index 1 moves 3 pointers; removing the
            // last moves none.
            std::memmove(m_chunks.Ptr() + i, m_chunks.Ptr() + i + 1, (m_chunks.Count() - i - 1) * sizeof(PackChunk*));
            m_chunks.Truncate(m_chunks.Count() - 1);
            break;
        }
    }
    delete chunk;
}

void CPackFile::DeleteChunk(u32 id) {
    PackChunk* chunk = Find(id);
    if (!chunk)
        return;
    ASSERTMSG(!chunk->readLock, "!chunk->readLock");
    Count(chunk, false);
    Remove(chunk);
}

void CPackFile::SetChunk(u32 id, u32 version, const PackTypeDef* def, const void* data) {
    ASSERTMSG(!(m_flags & PACKFILE_CREATE_READ_ONLY), "!(m_flags & PACKFILE_CREATE_READ_ONLY)");
    PackChunk* chunk = Find(id);
    if (chunk) {
        ASSERTMSG(!chunk->readLock, "!chunk->readLock");
        Count(chunk, false);
    } else {
        chunk = new PackChunk;
        chunk->id = id;
        m_chunks.Add(chunk);
    }
    // The structure may lie in the chunk's own native form: encode first.
    TArray<byte> encoded;
    CDataWriter writer(&encoded, Stripped(), nullptr, nullptr, nullptr);
    // The same definition serves as source and destination, so the data is stored in the layout
    // the caller uses.
    u32 pointerTable = writer.EncodeChunk(def, data, def);
    Drop(chunk);
    chunk->buffer.Assign(encoded.Ptr(), encoded.Count());
    chunk->pointerTableOffset = pointerTable;
    chunk->version = version;
    chunk->UseBuffer();
    Count(chunk, true);
}

// Appends to out. The space is reserved in one step from m_bytes, so that sum has to be exact
// before this runs.
void CPackFile::Serialize(TArray<byte>* out) {
    ASSERTMSG(out, "buffer");
    u32 start = out->Count();
    byte* p = out->Grow(m_bytes);
    const byte* term = p + m_bytes;
    // Written byte by byte, low byte first: a content type of 0x01020304 becomes 04 03 02 01 at
    // offset 8, where ReadImage reads it back.
    const byte header[12] = {byte(PACKFILE_SIGNATURE), byte(PACKFILE_SIGNATURE >> 8),
                             byte(Stripped() ? 1 : 0), 0, 0, 0, byte(PACKFILE_HEADER_BYTES), 0,
                             byte(m_contentType), byte(m_contentType >> 8), byte(m_contentType >> 16),
                             byte(m_contentType >> 24)};
    std::memcpy(p, header, 12);
    p += 12;
    for (const PackChunk* chunk : m_chunks) {
        if (!chunk->bytes)
            continue;
        // The stored size also covers the last 8 bytes of the chunk header (version, header size,
        // pointer-table offset): 100 bytes of data are stored as 108.
        ChunkHdrExt h = {chunk->id, chunk->bytes + 8, u16(chunk->version), u16(PACKFILE_CHUNK_HEADER_BYTES),
                         chunk->pointerTableOffset};
        ASSERTMSG(p + sizeof h + chunk->bytes <= term, "chunkTerm <= term");
        std::memcpy(p, &h, sizeof h);  // little-endian host
        std::memcpy(p + sizeof h, chunk->ptr, chunk->bytes);
        p += sizeof h + chunk->bytes;
    }
    // Fails if some change to a chunk's size was not matched by a pair of Count calls.
    ASSERTMSG(p == term, "ptr == term");
    (void)start;
}

// Decodes the data with from and encodes it in the layout of to. The chunk's own bytes are
// replaced only at the end, once the result is complete. Its version is left alone for the caller
// to advance, and the caller also counts the chunk out before and in after, as its size changes
// either way.
bool CPackFile::Convert(PackChunk* chunk, const PackTypeDef* from, const PackTypeDef* to, bool strip,
                        PackFileIdFunc fileId, PackFileRemapFunc remap, const wchar* basePath, PackFilterFunc filter,
                        void* userData) {
    CScopedHeap oldHeap;
    const char* error = nullptr;
    void* old = PackDecodeChunk(chunk->ptr, chunk->bytes, chunk->pointerTableOffset, from, &oldHeap.heap, &error);
    if (!old) {
        LogPrintf(LOG_ERROR, "PackFile: chunk 0x%08x cannot be converted and is dropped: %s", chunk->id, error);
        Drop(chunk);
        return false;
    }
    TArray<byte> encoded;
    u32 pointerTable = 0;
    {
        CDataWriter writer(&encoded, strip, fileId, remap, basePath);
        pointerTable = writer.EncodeChunk(from, old, to);
    }
    if (filter) {
        // The filter sees the old data and the new, both native, and links
        // what it adds from the temporary heap; the result is written again.
        CScopedHeap newHeap, filterHeap;
        void* fresh = PackDecodeChunk(encoded.Ptr(), encoded.Count(), pointerTable, to, &newHeap.heap, &error);
        // An assertion rather than a logged error, because these bytes were written just above and
        // do not come from a file.
        ASSERTMSG(fresh, "converted data decodes");
        filter(userData, old, fresh, &filterHeap.heap);
        TArray<byte> filtered;
        // File names went through fileId and remap in the first encoding, so the second pass gets
        // neither. Both heaps must outlive it, since fresh may link to memory from filterHeap.
        CDataWriter writer(&filtered, strip, nullptr, nullptr, nullptr);
        pointerTable = writer.EncodeChunk(to, fresh, to);
        encoded.Assign(filtered.Ptr(), filtered.Count());
    }
    chunk->DropNative();
    chunk->buffer.Assign(encoded.Ptr(), encoded.Count());
    chunk->pointerTableOffset = pointerTable;
    chunk->UseBuffer();
    return true;
}

// Raises the chunk one version at a time; versions is indexed by version number. Needs
// versionCount above 0 and a chunk version below it, which ApplyFilters checks first. If a step
// fails, the chunk is left empty at the version it had reached.
void CPackFile::Upgrade(PackChunk* chunk, const PackChunkFilter& filter, void* userData) {
    u32 last = filter.versionCount - 1;
    while (chunk->version < last && chunk->bytes) {
        const PackChunkVersion& step = filter.versions[chunk->version + 1];
        ASSERTMSG(step.rootType, "filter.rootType");
        // A pass-through step only raises the number, and the next step reads the data with that
        // version's rootType, so the layout must suit it. The last step converts in any case,
        // leaving the data in the newest layout. With versionCount 4, a chunk at version 1 and
        // entry 2 pass-through, 1 to 2 changes the number and 2 to 3 decodes with versions[2] and
        // encodes for versions[3].
        if (step.passThrough && chunk->version + 1 != last) {
            ASSERTMSG(!step.filterFunc, "!filter.filterFunc");
        } else {
            const PackTypeDef* from = filter.versions[chunk->version].rootType;
            ASSERTMSG(from, "filter.rootType");
            if (!Convert(chunk, from, step.rootType, Stripped(), nullptr, nullptr, nullptr, step.filterFunc, userData))
                return;
        }
        ++chunk->version;
    }
}

bool CPackFile::ApplyFilters(u32 count, const PackChunkFilter* filters, void* userData) {
    bool changed = false;
    for (u32 i = 0; i < count; ++i) {
        const PackChunkFilter& filter = filters[i];
        // The filter in entry v runs on the step from v - 1 to v, so entry 0 has no step to run
        // on.
        ASSERTMSG(filter.versionCount == 0 || filter.versions[0].filterFunc == nullptr,
                  "filters[i].versionCount == 0 || filters[i].versions[0].filterFunc == NULL");
        PackChunk* chunk = Find(filter.id);
        if (!chunk)
            continue;
        ASSERTMSG(chunk->readLock == 0, "chunk->readLock == 0");
        // Taken out before the branches, which may remove, drop or resize the chunk. Only the path
        // that reaches the end of the loop adds it back.
        Count(chunk, false);
        // An entry without versions means that the chunk type is to be deleted. Chunks with no
        // entry at all are left as they are.
        if (!filter.versionCount) {
            Remove(chunk);
            continue;
        }
        // A version the table does not know comes from a newer writer or a
        // damaged file: the chunk cannot be read, and is dropped.
        if (chunk->version >= filter.versionCount) {
            LogPrintf(LOG_ERROR, "PackFile: chunk 0x%08x has unknown version %u and is dropped", chunk->id,
                      chunk->version);
            Drop(chunk);
            continue;
        }
        // With versionCount 3, a chunk at version 2 is current and keeps its bytes; versions 0 and
        // 1 are upgraded.
        if (chunk->version != filter.versionCount - 1) {
            changed = true;
            Upgrade(chunk, filter, userData);
        }
        Count(chunk, true);
    }
    if (changed)
        ReleaseImage();
    return changed;
}

// Frees the image after moving what is still needed out of it. Later calls find m_image null and
// return at once.
void CPackFile::ReleaseImage() {
    if (!m_image)
        return;
    // Native forms never point into the image: every chunk still in it is
    // copied to its own buffer.
    for (PackChunk* chunk : m_chunks) {
        if (chunk->bytes && chunk->ptr != chunk->buffer.Ptr()) {
            chunk->buffer.Assign(chunk->ptr, chunk->bytes);
            chunk->UseBuffer();
        }
    }
    MemFree(m_image);
    m_image = nullptr;
}

// Rewrites each chunk in its own version's layout, with the names mapped and, if strip is set,
// without type definitions. A chunk that the table does not describe cannot be decoded and loses
// its data.
bool CPackFile::Reencode(bool strip, PackFileIdFunc fileId, PackFileRemapFunc remap, const wchar* basePath, u32 count,
                         const PackChunkFilter* table) {
    ASSERTMSG(!Stripped(), "!(m_flags & PACKFILE_FLAG_STRIPPED)");
    for (PackChunk* chunk : m_chunks) {
        ASSERTMSG(!chunk->readLock, "!chunk->readLock");
        Count(chunk, false);
        const PackChunkFilter* entry = nullptr;
        for (u32 i = 0; i < count && !entry; ++i)
            if (table[i].id == chunk->id)
                entry = &table[i];
        const PackTypeDef* def = nullptr;
        if (entry && chunk->version < entry->versionCount)
            def = entry->versions[chunk->version].rootType;
        if (!def || !chunk->bytes) {
            // Emptied rather than removed, because Remove would shift m_chunks under the running
            // loop.
            Drop(chunk);
            continue;
        }
        // The result needs no check: a failed conversion leaves bytes at 0, and Count then adds
        // nothing.
        Convert(chunk, def, def, strip, fileId, remap, basePath, nullptr, nullptr);
        Count(chunk, true);
    }
    ReleaseImage();
    return true;
}

}  // namespace

}  // namespace NPackFile

// The caller receives the first reference and gives it back with Release.
IPackFile* PackFileCreate(u32 contentType) {
    auto* file = new NPackFile::CPackFile(contentType);
    file->Ref();
    return file;
}

IPackFile* PackFileOpenMemory(u32 flags, u32 bytes, const void* data) {
    if (!PackFileHeaderIsValid(bytes, data)) {
        LogPrintf(LOG_ERROR, "PackFileOpenMemory: not a valid pack file image");
        // With the transfer flag the block is taken over even on failure, so the caller must not
        // free it in either case.
        if (data && (flags & PACKFILE_CREATE_TRANSFER_OWNERSHIP))
            MemFree(const_cast<void*>(data));
        return nullptr;
    }
    auto* file = new NPackFile::CPackFile(0);
    file->ReadImage(flags, bytes, data);
    file->Ref();
    return file;
}

IPackFile* PackFileOpen(const wchar* path, u32 flags) {
    // The content belongs to the file lock and cannot be handed over. PackFileOpenMemory therefore
    // copies it, and the pack stays valid after the unlock and close below.
    ASSERTMSG(!(flags & PACKFILE_CREATE_TRANSFER_OWNERSHIP), "!(flags & PACKFILE_CREATE_TRANSFER_OWNERSHIP)");
    u32 error = 0;
    HFile file = FileOpen(path, FILE_OPEN_READ, &error);
    if (!file)
        return nullptr;
    u32 bytes = 0;
    const void* content = FileLock(file, &bytes);
    IPackFile* pack = nullptr;
    if (content && PackFileHeaderIsValid(bytes, content))
        pack = PackFileOpenMemory(flags, bytes, content);
    FileUnlock(file, content);
    HandleClose(file);
    return pack;
}

namespace {

// The converting functions' steps: check the image, read a copy, re-encode
// (convert) and serialise into out when that succeeds. A stripped image is
// refused (logged): its definitions are gone, so it cannot be converted.
template <typename Convert>
bool ConvertImageToBuffer(const wchar* name, u32 bytes, const void* data, TArray<byte>* out, u32 newType,
                          Convert convert) {
    if (!PackFileCheckImage(name, bytes, data))
        return false;
    if (PackFileIsStripped(data)) {
        LogPrintf(LOG_ERROR, "File '%S' is already stripped and cannot be converted.", name);
        return false;
    }
    // Lives on the stack and is never reference counted; flags of 0 make ReadImage copy, so the
    // caller's data stays unchanged.
    NPackFile::CPackFile file(0);
    file.ReadImage(0, bytes, data);
    // Has to follow ReadImage, which overwrites the type with the image's own. A newType of 0
    // keeps that one.
    if (newType)
        file.SetContentType(newType);
    bool ok = convert(file);
    if (ok)
        file.Serialize(out);
    return ok;
}

}  // namespace

bool PackFileConvertToBuffer(const wchar* name, u32 bytes, const void* data, TArray<byte>* out, u32 newType,
                             PackFileIdFunc fileId, u32 count, const PackChunkFilter* table) {
    return ConvertImageToBuffer(name, bytes, data, out, newType, [&](NPackFile::CPackFile& file) {
        // name serves twice: in log messages and as the base path for resolving relative file
        // names.
        return file.StripChunks(fileId, name, count, table);
    });
}

bool PackFileRemapToBuffer(const wchar* name, u32 bytes, const void* data, TArray<byte>* out,
                           PackFileRemapFunc remap, u32 count, const PackChunkFilter* table) {
    // Type definitions are kept, so the result is not marked as stripped and can be converted
    // again.
    return ConvertImageToBuffer(name, bytes, data, out, 0, [&](NPackFile::CPackFile& file) {
        return file.ConvertChunks(remap, count, table);
    });
}
