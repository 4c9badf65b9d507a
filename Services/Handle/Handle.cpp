// The handle table: records in chunks of 256 that never move, two free lists
// that hand closed records out again as late as possible, and the exit-time
// report of handles left open.
#include "Services/Handle/Handle.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/StrArray.h"
#include "Core/Basics/StrFmt.h"
#include "Core/Common/Sync.h"

CRefObject::~CRefObject() {
    ASSERTMSG(!m_refCount.load(std::memory_order_relaxed), "!m_refCount");
}

void CRefObject::Release() {
    u32 before = m_refCount.fetch_sub(1, std::memory_order_acq_rel);
    ASSERTMSG(before, "m_refCount");
    if (before == 1)
        delete this;
}

namespace {

struct HandleChunk {
    HandleRec    rec[HANDLE_CHUNK_RECORDS];
    HandleChunk* next;  // chunk list, in allocation order
};

// Table state. Constant-initialised, so the table works from any static
// initialiser and is never destroyed before the exit-time report.
CCritSect    s_lock;
HandleChunk* s_chunkHead = nullptr;
HandleChunk* s_chunkTail = nullptr;
u32          s_chunkCount = 0;
u32          s_allocCount = 0;
HandleRec*   s_freeList[2] = {nullptr, nullptr};
u32          s_receiving = 0;  // the list that takes closed records

// Lookups read the object and key of records that other threads fill or
// clear; those accesses are atomic (relaxed: publication of a handle to
// another thread is the caller's business).
inline CRefObject* LoadObject(const HandleRec* rec) { return __atomic_load_n(&rec->object, __ATOMIC_RELAXED); }
inline void StoreObject(HandleRec* rec, CRefObject* object) { __atomic_store_n(&rec->object, object, __ATOMIC_RELAXED); }
inline u32 LoadKey(const HandleRec* rec) { return __atomic_load_n(&rec->accessKey, __ATOMIC_RELAXED); }
inline void StoreKey(HandleRec* rec, u32 key) { __atomic_store_n(&rec->accessKey, key, __ATOMIC_RELAXED); }

HandleRec* PopFree(u32 list) {
    HandleRec* rec = s_freeList[list];
    if (rec)
        s_freeList[list] = rec->nextFree;
    return rec;
}

void PushFree(u32 list, HandleRec* rec) {
    rec->nextFree = s_freeList[list];
    s_freeList[list] = rec;
}

// Called under the lock when both free lists are empty.
HandleRec* NewChunk() {
    ASSERTMSG(s_allocCount == s_chunkCount * HANDLE_CHUNK_RECORDS,
              "s_allocCount == s_chunkCount * marrsize(HandleChunk, rec)");
    ++s_chunkCount;
    HandleChunk* chunk = static_cast<HandleChunk*>(MEMALLOC(sizeof(HandleChunk)));
    chunk->next = nullptr;
    if (s_chunkTail)
        s_chunkTail->next = chunk;
    else
        s_chunkHead = chunk;
    s_chunkTail = chunk;

    // Records 1 to 255 go on the list that hands out next, in ascending
    // order, so that record 255 is the next one after record 0.
    const u32 takeFrom = s_receiving ^ 1;
    for (u32 i = 1; i < HANDLE_CHUNK_RECORDS; ++i) {
        HandleRec* rec = &chunk->rec[i];
        StoreObject(rec, nullptr);
        StoreKey(rec, HANDLE_KEY_FREE);
        rec->closeCallback = nullptr;
        rec->duplicateCallback = nullptr;
        PushFree(takeFrom, rec);
    }
    return &chunk->rec[0];
}

HandleRec* TakeRecord() {
    HandleRec* rec = PopFree(s_receiving ^ 1);
    if (!rec) {
        // The handing-out list ran dry: the lists swap roles, and the
        // records closed meanwhile are handed out from now on.
        u32 previous = s_receiving;
        s_receiving ^= 1;
        rec = PopFree(previous);
    }
    if (!rec)
        rec = NewChunk();
    return rec;
}

}  // namespace

HHandle HandleCreate(CRefObject* object, const char* typeName, u32 accessKey, FHandleClose closeCallback,
                     FHandleDuplicate duplicateCallback) {
    ASSERT(object);
    object->AddRef();

    HandleRec* rec;
    {
        CCritSectLock lock(s_lock);
        rec = TakeRecord();
        ++s_allocCount;
        ASSERT(s_allocCount);
    }

    rec->typeName = typeName;
    rec->closeCallback = closeCallback;
    rec->duplicateCallback = duplicateCallback;
    StoreKey(rec, accessKey);
    StoreObject(rec, object);
    return rec;
}

CRefObject* HandleGet(HHandle handle, u32 expectedKey) {
    if (!handle)
        return nullptr;
    HandleRec* rec = handle;
    CRefObject* object = LoadObject(rec);
    ASSERTMSG(object, "rec->object");
    u32 key = LoadKey(rec);
    if (key && key != expectedKey) {
        // Room for both keys and the whole 64-bit object address.
        char text[128];
        StrPrintf(text, sizeof text, "accessKey (0x%x) != rec->accessKey (0x%x),  recObject (0x%p)", expectedKey,
                  key, static_cast<void*>(object));
        ErrorAssertFailed(text, __FILE__, __LINE__);
    }
    return object;
}

namespace {

// The first part of a close, without the table's lock: the reference goes,
// the record reads as free, the close callback runs.
void ReleaseRecord(HandleRec* rec) {
    CRefObject* object = LoadObject(rec);
    ASSERTMSG(object, "rec->object");

    object->Release();

    StoreObject(rec, nullptr);
    StoreKey(rec, HANDLE_KEY_FREE);
    FHandleClose closeCallback = rec->closeCallback;
    if (closeCallback)
        closeCallback(rec);
}

// The second part, under the table's lock: the record goes on a free list.
void FreeRecord(HandleRec* rec) {
    rec->closeCallback = nullptr;
    rec->duplicateCallback = nullptr;
    PushFree(s_receiving, rec);
    ASSERT(s_allocCount);
    --s_allocCount;
    // The chunks stay allocated when the last handle closes: a stale handle
    // must keep failing its lookup instead of reading freed memory. The
    // records are all on the free lists, so the next creates reuse them.
}

}  // namespace

void HandleClose(HHandle handle) {
    ASSERT(handle);
    ReleaseRecord(handle);
    CCritSectLock lock(s_lock);
    FreeRecord(handle);
}

void HandleCloseMany(const HHandle* handles, u32 count) {
    for (u32 i = 0; i < count; ++i) {
        ASSERT(handles[i]);
        ReleaseRecord(handles[i]);
    }
    CCritSectLock lock(s_lock);
    for (u32 i = 0; i < count; ++i)
        FreeRecord(handles[i]);
}

void HandlePrefetchClose(HHandle handle, u32 depth) {
    CRefObject* object = LoadObject(handle);
    if (!object)
        return;
    if (!depth)
        __builtin_prefetch(object, 1);
    else if (object->GetRefCount() == 1)  // only an object the close destroys
        object->PrefetchRelease(depth - 1);
}

void HandleAbandon(HHandle handle) {
    ASSERT(handle);
    HandleRec* rec = handle;
    CRefObject* object = LoadObject(rec);
    ASSERTMSG(object, "rec->object");
    StoreObject(rec, nullptr);
    StoreKey(rec, HANDLE_KEY_FREE);
    CCritSectLock lock(s_lock);
    // Kept where a leak checker finds them: they are meant to outlive the
    // table, not lost.
    static TArray<CRefObject*>* s_abandoned = new TArray<CRefObject*>;
    s_abandoned->Add(object);
    rec->closeCallback = nullptr;
    rec->duplicateCallback = nullptr;
    PushFree(s_receiving, rec);
    ASSERT(s_allocCount);
    --s_allocCount;
}

void HandleCloseSafe(HHandle handle) {
    if (handle)
        HandleClose(handle);
}

HHandle HandleDuplicate(HHandle handle) {
    ASSERT(handle);
    HandleRec* rec = handle;
    CRefObject* object = LoadObject(rec);
    ASSERTMSG(object, "rec->object");
    HHandle copy = HandleCreate(object, rec->typeName, LoadKey(rec), rec->closeCallback, rec->duplicateCallback);
    if (rec->duplicateCallback)
        rec->duplicateCallback(handle, copy);
    return copy;
}

void HandleFormatLeaks(TArray<char>* dest) {
    ASSERT(dest);
    CCritSectLock lock(s_lock);
    StrAppendPrintf(dest, "Handles Leaked(%d)\r\n", int(s_allocCount));
    for (HandleChunk* chunk = s_chunkHead; chunk; chunk = chunk->next) {
        for (HandleRec& rec : chunk->rec) {
            CRefObject* object = LoadObject(&rec);
            if (!object)
                continue;
            StrAppendPrintf(dest, "Handle type(%s:0x%x) count(%d)\r\n", rec.typeName ? rec.typeName : "",
                            LoadKey(&rec), int(object->GetRefCount()));
        }
    }
}

void HandleReportLeaks() {
    CCritSectLock lock(s_lock);
    if (!s_allocCount || MemIsLeakCheckSuppressed())
        return;

    TArray<char> text;
    HandleFormatLeaks(&text);
    // The objects are not destroyed at exit; the records forget them so
    // nothing looks them up again while the report runs.
    for (HandleChunk* chunk = s_chunkHead; chunk; chunk = chunk->next) {
        for (HandleRec& rec : chunk->rec)
            StoreObject(&rec, nullptr);
    }
    ErrorFatal(ERROR_KIND_HANDLE, "Handle", __FILE__, __LINE__, text.Ptr());
}

u32 HandleGetOpenCount() {
    CCritSectLock lock(s_lock);
    return s_allocCount;
}

u32 HandleGetChunkCount() {
    CCritSectLock lock(s_lock);
    return s_chunkCount;
}
