// The pack file object: a content type and its chunks (id, layout version,
// data in the disk layout), read from an image or set from native
// structures, written back as an image.
//
// Locking a chunk decodes its data into native structures (PackDecodeChunk)
// kept by the chunk until its data changes; the image itself is never
// patched, so a locked chunk can still be serialised. Damaged chunk data
// fails the lock (logged), never the process.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Core/Common/Thread.h"
#include "Services/Packfile/PackTypeDef.h"
#include "Services/Packfile/PackWriter.h"

class CTempHeap;

constexpr u32 PACKFILE_CREATE_READ_ONLY = 1;
constexpr u32 PACKFILE_CREATE_TRANSFER_OWNERSHIP = 2;  // the object takes (and frees) the caller's heap block
constexpr u32 PACKFILE_FLAG_STRIPPED_OBJECT = 0x80000000u;

// Filter tables of the conversion operations.
typedef void (*PackFilterFunc)(void* userData, const void* oldData, void* newData, CTempHeap* heap);
struct PackChunkVersion {
    const PackTypeDef* rootType;  // null: re-encoding at this version drops the chunk
    PackFilterFunc filterFunc;    // run after conversion into this version; null for version 0
    u32 passThrough;              // this version describes the same bytes as the previous one
};
struct PackChunkFilter {
    u32 id;
    u32 versionCount;  // 0: the chunk is deleted
    const PackChunkVersion* versions;
};

class IPackFile : public IRefCount {
public:
    // Upgrades the named chunks to their last versions (deletes those with
    // no versions); true when any chunk was upgraded.
    virtual bool ApplyFilters(u32 count, const PackChunkFilter* filters, void* userData) = 0;
    virtual void GetChunkIds(TArray<u32>* out) = 0;
    // The chunk's root as a native structure of def, or null (bytes 0) when
    // the chunk is missing, holds no data, is damaged or is at another
    // version (logged).
    virtual void* LockChunk(u32 id, u32 version, const PackTypeDef* def, u32* bytes) = 0;
    virtual void UnlockChunk(u32 id) = 0;
    virtual void DeleteChunk(u32 id) = 0;
    virtual bool ConvertChunks(PackFileRemapFunc remap, u32 count, const PackChunkFilter* table) = 0;
    virtual void Serialize(TArray<byte>* out) = 0;
    virtual bool StripChunks(PackFileIdFunc fileId, const wchar* basePath, u32 count,
                             const PackChunkFilter* table) = 0;
    virtual void SetChunk(u32 id, u32 version, const PackTypeDef* def, const void* data) = 0;
};

IPackFile* PackFileCreate(u32 contentType);
// Null (logged) when the image's header is not valid.
IPackFile* PackFileOpenMemory(u32 flags, u32 bytes, const void* data);
// Null, silently, when the file cannot be opened or is no pack file.
IPackFile* PackFileOpen(const wchar* path, u32 flags);
// The one-shot conversions of an image into out (appended to; untouched on
// failure): every chunk the table names is re-encoded at its own version,
// every other chunk is dropped. ConvertToBuffer also strips the definitions
// (names of files become archive ids through fileId) and may change the
// content type (newType 0 keeps it); RemapToBuffer keeps the definitions and
// hands every file name to remap (may be null) for its replacement. Both
// return false (logged at Error) for missing data, an invalid header or an
// image that is already stripped.
bool PackFileConvertToBuffer(const wchar* name, u32 bytes, const void* data, TArray<byte>* out, u32 newType,
                             PackFileIdFunc fileId, u32 count, const PackChunkFilter* table);
bool PackFileRemapToBuffer(const wchar* name, u32 bytes, const void* data, TArray<byte>* out,
                           PackFileRemapFunc remap, u32 count, const PackChunkFilter* table);
