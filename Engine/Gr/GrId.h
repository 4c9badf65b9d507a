// Graphics id objects: every object a driver interface can name gets a small
// integer id in the table of its type. The tables, the typed lookups from an
// id or a handle, the record of which device holds which resource, and the
// notices that tell devices to drop or refresh a resource.
//
// Everything here belongs to the one thread that drives the graphics engine;
// the driver interface reaches DdiIdMarkResident and the texture up-calls on
// that thread, inside a flush.
#pragma once

#include <cstddef>

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Engine/Gr/GrDdi.h"
#include "Services/Handle/Handle.h"

// A device's command queues; the id records write into the first two.
enum EGrQueue : u32 {
    GR_QUEUE_RELEASE  = 0,  // command 32
    GR_QUEUE_RESOURCE = 1,  // commands 16, 37, 38, 39
    GR_QUEUE_RENDER   = 2,  // everything else
    GR_QUEUES         = 3,  // also "no queue is being flushed"
};

// Where the id records' commands go: a record of the bytes asked for (header
// size set) in a queue of the device. The device code installs it when it
// makes a device, so that the id records need not include the device.
typedef void* (*FGrIdAllocCommand)(u32 deviceId, u32 queue, u32 bytes);
void IGrIdSetCommandAlloc(FGrIdAllocCommand alloc);

// Base of every graphics object a driver interface can name.
class CIGrIdObject : public CRefObject {
public:
    explicit CIGrIdObject(u32 type);
    ~CIGrIdObject() override;

    // Tells the devices that hold the object to drop it, frees the id and
    // leaves the object without one (m_id DDI_INVALID_ID, m_type DDI_IDS).
    void ReleaseId();
    // Asks for the id's table entry, which the object's release writes.
    void PrefetchId() const;

    i32 m_id;    // id within the table of its type, DDI_INVALID_ID when none
    u32 m_type;  // EDdiIdType; DDI_IDS once the id has been released
};

// Asks for the first line of a heap block (null allowed): its free writes
// there. Teardowns of objects dropped in a random order ask for every block
// they will free before the first free, since each free (the heap's lock)
// and each release (an atomic count) lets no later read start before it
// ends, and the misses would otherwise come one after the other.
inline void IGrPrefetchBlock(const void* block) {
    if (block)
        __builtin_prefetch(block, 1);
}

// Asks for every line of an object but its first (which the caller is
// reading already).
inline void IGrPrefetchRest(const void* object, std::size_t bytes) {
    for (std::size_t at = 64; at < bytes; at += 64)
        __builtin_prefetch(static_cast<const char*>(object) + at, 1);
}

// One id table: entry 0 is a permanent null, so ids start at 1; freed ids
// are reused last-freed-first.
struct IdMgrTable {
    TArray<CIGrIdObject*, 64> objects;
    TArray<u32, 64>           freeIds;
};

IdMgrTable*   IdMgrGetTable(u32 type);
u32           IdMgrAlloc(IdMgrTable* table, CIGrIdObject* object);
void          IdMgrFree(IdMgrTable* table, u32 id);
CIGrIdObject* IdMgrLookup(IdMgrTable* table, u32 id);
bool          IdMgrIsValid(u32 type, u32 id);

// Handle tag of a driver-interface type (0 for types without a handle kind).
u32 GrIdGetHandleKey(u32 type);

// Typed lookups; a missing object or one of another type is an internal error
// (logged first).
CIGrIdObject* IGrIdObjectFromId(u32 type, u32 id);
CIGrIdObject* IGrIdObjectFromHandle(u32 type, HHandle handle);

template <typename T>
inline T* IGrIdObjectFromIdAs(u32 type, u32 id) {
    return static_cast<T*>(IGrIdObjectFromId(type, id));
}
template <typename T>
inline T* IGrIdObjectFromHandleAs(u32 type, HHandle handle) {
    return static_cast<T*>(IGrIdObjectFromHandle(type, handle));
}

// Residency and use records.
void DdiIdMarkResident(u32 deviceId, u32 type, u32 id);
bool GrIdIsResident(u32 deviceId, u32 type, u32 id);
void GrIdNotifyRelease(u32 type, u32 id);
void GrIdNotifyTextureState(u32 textureId, u8 state);
void GrIdNotifyTextureUpdate(u32 textureId, const u32 region[4]);
void GrIdMarkUsed(u32 deviceId, const i32* ids, u32 count, u32 mask, float depth);
void GrIdFlushUsed(u32 deviceId);
void GrIdClearUsed(u32 deviceId);
void GrIdUnmarkUsed(u32 deviceId, u32 id);
u32  GrIdGetNewlyUsedCount(u32 deviceId);
void GrIdDeviceRelease(u32 deviceId);
// Frees every device record (the exit-time destroyer, and tests).
void GrIdDeviceTablesDestroy();

// ---------------------------------------------------------------------------
// Texture data as the texture up-calls see it. The texture code derives its
// 2D and cube data from this base.
// ---------------------------------------------------------------------------

class CIGrTexture;

class CIGrTextureData : public CIGrIdObject {
public:
    CIGrTextureData() : CIGrIdObject(DDI_ID_TEXTURE) {}

    virtual void DiscardBits() = 0;                                   // the device holds the pixels now
    virtual void GetInfo(u32 dims[2], u32* levelCount, u32* flags) = 0;
    virtual u32  GetFormat() = 0;                                     // EGrFormat
    virtual u32  GetType() = 0;                                       // DDI_TEXTURE_2D or DDI_TEXTURE_CUBE

    // The owner side (GrTex.cpp): every CIGrTexture attached to the data is an
    // owner and holds one reference on it. Data that cannot be modified has
    // at most one owner.
    virtual void AddOwner(CIGrTexture* texture, bool readOnly);
    virtual void RemoveOwner(CIGrTexture* texture);
    // A new data object with these flags and this data's pixels (2D only).
    virtual CIGrTextureData* Clone(u32 flags);
    // Finish a read in flight and apply every queued change now.
    virtual void Flush() {}
    virtual u32  GetFlags() { return 0; }
    virtual bool IsReady() { return true; }
    // Detach from the file cache; false when the data may not be changed in place.
    virtual bool ReleaseFile() { return false; }
    virtual bool SaveToFile(const wchar* fileName);

    u32          m_ownerCount = 0;
    CIGrTexture* m_readOnlyTexture = nullptr;
};

void DdiTextureReleaseBits(u32 textureId);
void DdiTextureGetInfo(u32 textureId, u32 dims[2], u32* levelCount, u32* flags);
bool DdiTextureGetFormat(u32 textureId, u32 attempt, u32* format, u32* bitsPerPixel);
u32  DdiTextureGetType(u32 textureId);
bool DdiTextureIsValid(u32 textureId);
