// The scratch-buffer cache: a queue of the free buffers, largest first, and
// an address table of every buffer the cache has made.
#include "Services/Space/Space.h"

#include <new>

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Core/Collections/Hash.h"
#include "Core/Common/Sync.h"
#include "Services/PriQ.h"

namespace Space {

// Key of the address table: the buffer's address, hashed over all its bytes.
class CSpaceKey {
public:
    CSpaceKey() = default;
    explicit CSpaceKey(const void* address) : m_address(address) {}
    u32 GetHash() const { return HashBytes(&m_address, sizeof m_address); }
    bool operator==(const CSpaceKey& other) const { return m_address == other.m_address; }
    const void* m_address = nullptr;
};

// One buffer the cache has made. The priority node's number is the block's
// size: the request that created or last grew it.
class CSpace {
public:
    const CSpaceKey& GetKey() const { return m_key; }
    void* Buffer() const { return const_cast<void*>(m_key.m_address); }

    CSpaceKey        m_key;
    TPriorityNumeric m_priority;
    CHashLink        m_link;
};

struct CSpaceCache {
    CSpaceCache()
        : m_free(LIST_LINK_OFFSET(CSpace, m_priority)) {
        m_table.Init(LIST_LINK_OFFSET(CSpace, m_link), 8);
    }

    TPriorityQueue<CSpace, TPriorityNumeric> m_free;
    THash<CSpace, CSpaceKey>                 m_table;
    CCritSect                                m_lock;
};

}  // namespace Space

namespace {

using Space::CSpace;
using Space::CSpaceCache;
using Space::CSpaceKey;

// Built by SpaceCacheInit, torn down by SpaceCacheDestroy.
CSpaceCache* s_cache = nullptr;
CCritSect    s_lifeLock;

void TableInsert(CSpace* space) { s_cache->m_table.Insert(space, space->m_key.GetHash()); }

CSpace* NewSpace(u32 bytes) {
    CSpace* space = new (MEMALLOC(sizeof(CSpace))) CSpace;
    space->m_key.m_address = MEMALLOC(bytes);
    space->m_priority.SetNumber(bytes);
    TableInsert(space);
    return space;
}

void DeleteSpace(CSpace* space) {
    MemFree(space->Buffer());
    space->~CSpace();
    MemFree(space);
}

}  // namespace

void SpaceCacheInit() {
    CCritSectLock lock(s_lifeLock);
    if (s_cache)
        return;
    s_cache = new (MEMALLOC(sizeof(CSpaceCache))) CSpaceCache;
}

void SpaceCacheDestroy() {
    CCritSectLock lock(s_lifeLock);
    if (!s_cache)
        return;
    CSpaceCache* cache = s_cache;
    {
        CCritSectLock cacheLock(cache->m_lock);
        for (CSpace* space = cache->m_table.Head(); space; space = cache->m_table.Next(space))
            ASSERTMSG(space->m_priority.IsLinked(), "spaceReleased");
        while (CSpace* space = cache->m_table.Head()) {
            cache->m_table.Remove(space);
            DeleteSpace(space);  // its node leaves the free queue
        }
    }
    s_cache = nullptr;
    cache->~CSpaceCache();
    MemFree(cache);
}

void* SpaceGet(u32 bytes, bool zero) {
    ASSERT(bytes > 0);
    ASSERTMSG(s_cache, "s_cache");
    void* buffer;
    {
        CCritSectLock lock(s_cache->m_lock);
        if (s_cache->m_free.Count() && bytes <= SPACE_CACHE_MAX) {
            CSpace* space = s_cache->m_free.Pop();
            if (space->m_priority.GetNumber() < bytes) {
                // Only the largest free buffer is considered: it grows.
                s_cache->m_table.Remove(space);
                buffer = space->Buffer();
                if (!MemResizeInPlace(buffer, bytes)) {
                    MemFree(buffer);
                    buffer = MEMALLOC(bytes);
                }
                space->m_key.m_address = buffer;
                space->m_priority.SetNumber(bytes);
                TableInsert(space);
            }
            buffer = space->Buffer();
        } else {
            buffer = NewSpace(bytes)->Buffer();
        }
    }
    if (zero)
        MemZero(buffer, bytes);
    return buffer;
}

void SpaceRelease(void* address) {
    ASSERTMSG(s_cache, "s_cache");
    CCritSectLock lock(s_cache->m_lock);
    CSpace* space = s_cache->m_table.Find(CSpaceKey(address));
    ASSERT(space);
    if (space->m_priority.GetNumber() > SPACE_CACHE_MAX) {
        s_cache->m_table.Remove(space);
        DeleteSpace(space);
        return;
    }
    s_cache->m_free.Insert(space);
}
