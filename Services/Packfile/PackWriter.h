// The chunk data writer: walks a native structure with its definition,
// follows every pointer, array and string, and lays the graph out as chunk
// data in the disk layout of a destination definition (fields matched by
// name): the root at offset 0, each block reached once, 4-byte self-relative
// pointers, the file-name table, the pointer table and, unless stripped, the
// type-definition section and the footer.
//
// Broken definitions or data (a size that differs from the declared one, a
// missing sub-definition, a count of MAX_VARIABLE_ARRAY_COUNT or more, a null
// pointer with a non-zero count, a pointer left without its target) are
// engine assertions: the data comes from the engine's own structures.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Services/Packfile/PackTypeDef.h"

// Writes a replacement for sourceName (at most destChars units) into dest.
typedef void (*PackFileRemapFunc)(const wchar* sourceName, u32 destChars, wchar* dest);
// The archive file id under which the named file is stored; never 0.
typedef u32 (*PackFileIdFunc)(const wchar* name);

constexpr u32 MARK_OFFSET = 0x0F5E7ABC;  // a pointer whose target is not laid out yet

namespace NPackFile {

class CDataWriter {
public:
    // output must be empty; basePath (may be null) is the pack file's path,
    // against whose folder names beginning with "./", ".\" or ".." are
    // resolved before the file-id callback sees them.
    CDataWriter(TArray<byte>* output, bool strip, PackFileIdFunc fileId, PackFileRemapFunc remap,
                const wchar* basePath);
    ~CDataWriter();
    CDataWriter(const CDataWriter&) = delete;
    CDataWriter& operator=(const CDataWriter&) = delete;

    // Writes the chunk data of `data` (a native structure of sourceDef) in
    // destDef's disk layout; returns the pointer-table offset (0: none).
    u32 EncodeChunk(const PackTypeDef* sourceDef, const void* data, const PackTypeDef* destDef);

private:
    struct Deferred {
        u32 count;
        const void* source;
        const PackTypeDef* sourceField;
        const PackTypeDef* destField;
    };
    struct Waiting {
        u32 position;
        u32 next;
    };
    // Open addressing from a block's address to a value.
    class CAddressMap {
    public:
        CAddressMap();
        bool Find(const void* key, u32* value) const;
        void Set(const void* key, u32 value);

    private:
        struct Slot {
            const void* key;
            u32 value;
        };
        TArray<Slot> m_slot;
        u32 m_count = 0;
    };

    void WriteStruct(const PackTypeDef* sourceDef, const byte* source, const PackTypeDef* destDef);
    void WritePointer(const void* address);
    bool MarkWritten(const void* address);
    void ProcessDeferred();
    void WriteFileName(const wchar* name, u32 kind);
    void WriteTypeDef(const PackTypeDef* def);
    void Put(const void* data, std::size_t bytes);
    void PutU32(u32 value);
    void PutZeros(std::size_t bytes);
    std::size_t CheckedBytes(u32 count, u32 elementBytes);

    TArray<byte>* m_out;
    bool m_strip;
    PackFileIdFunc m_fileId;
    PackFileRemapFunc m_remap;
    wchar m_basePath[260];
    CAddressMap m_written;
    CAddressMap m_pointerOffsets;  // address -> first waiting position (index + 1), 0 when resolved
    TArray<Waiting> m_waiting;
    u32 m_pending = 0;             // addresses with waiting pointers
    TArray<u32> m_positions;       // output positions of all non-null pointer fields
    TArray<Deferred, 16> m_deferred;
    TArray<wchar*> m_names[2];     // file names, file references: heap copies in order of first use
};

}  // namespace NPackFile
