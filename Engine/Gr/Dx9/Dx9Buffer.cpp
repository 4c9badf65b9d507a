// The vertex and index buffer allocator and the instance buffer.
#include "Engine/Gr/Dx9/Dx9Buffer.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "Core/Basics/Error.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"

namespace {

// Makes a buffer and enters it in the allocator's list, but not in a shared list, which is left to
// DxBufferAllocate. Null means failure: a driver internal error also asks for a device reset, and
// running out of memory is reported as fatal.
DxBuffer* Create(DxBufferAllocator* a, DxDeviceContext* context, u32 kind, u32 size, bool dynamic) {
    auto* b = new DxBuffer;
    b->capacity = size;
    b->dynamic = dynamic;
    const u32 usage = D9USAGE_WRITEONLY | D9USAGE_DYNAMIC | (context->softwareVertexProcessing ? D9USAGE_SOFTWAREPROCESSING : 0u);
    D9Result r = D9_E_FAIL;
    const u32 pools[3] = {D9POOL_DEFAULT, D9POOL_DEFAULT, D9POOL_SYSTEMMEM};
    // The default pool is tried twice, the second time after evicting managed resources to make
    // room, and system memory comes last. A driver internal error ends the loop at once, since it
    // is handled by a reset and not by another pool.
    for (u32 attempt = 0; attempt < 3; ++attempt) {
        if (attempt == 1)
            context->device->EvictManagedResources();
        r = kind == DX_BUFFER_VERTEX
                ? context->device->CreateVertexBuffer(size, usage, 0, pools[attempt], &b->vertex, nullptr)
                : context->device->CreateIndexBuffer(size, usage, D9FMT_INDEX16, pools[attempt], &b->index, nullptr);
        if (D9Succeeded(r) || r == D9ERR_DRIVERINTERNALERROR)
            break;
    }
    if (D9Failed(r)) {
        delete b;
        if (r == D9ERR_DRIVERINTERNALERROR)
            context->resetPending = 1;
        else if (r == D9_E_OUTOFMEMORY)
            ErrorFatalPrintf(__FILE__, __LINE__, "DxBuffer");
        return nullptr;
    }
    b->touched = ++a->touches;
    a->buffers.push_back(b);
    return b;
}

void Detach(DxBufferAlloc* alloc) {
    if (DxBuffer* b = alloc->buffer) {
        std::erase(b->allocs, alloc);
        alloc->buffer = nullptr;
    }
}

// The allocation records outlive the buffer. Their null buffer pointer is how a holder, such as
// the geoset cache, learns that its data is gone and must be written again.
void Destroy(DxBufferAllocator* a, DxBuffer* b) {
    for (DxBufferAlloc* alloc : b->allocs)
        alloc->buffer = nullptr;
    std::erase(a->buffers, b);
    std::erase(a->shared[0], b);
    std::erase(a->shared[1], b);
    D9SafeRelease(b->vertex);
    D9SafeRelease(b->index);
    delete b;
}

// Links record and buffer both ways but leaves writePos and live to the caller. Here size includes
// any alignment padding, while the record's requested does not.
void Attach(DxBuffer* b, DxBufferAlloc* alloc, u32 offset, u32 size) {
    alloc->buffer = b;
    alloc->offset = offset;
    alloc->size = size;
    b->allocs.push_back(alloc);
}

void Release(DxBufferAllocator* a, DxBufferAlloc* alloc) {
    a->allocs.erase(alloc);
    // A record still waiting in the deferred list must leave it before the delete, or the
    // end-of-frame pass would free it a second time.
    if (alloc->deferred)
        std::erase(a->deferred, alloc);
    delete alloc;
}

}  // namespace

// Requests of DX_BUFFER_OWN_MIN bytes or more get a buffer of their own. Smaller ones go behind
// the last range of the first shared buffer with the same kind and dynamic flag that has room, or
// into a new shared buffer. The stride must not be zero. Null is returned when no buffer could be
// made.
DxBufferAlloc* DxBufferAllocate(DxBufferAllocator* a, DxDeviceContext* context, u32 kind, u32 stride, u32 count,
                                bool dynamic) {
    const u32 bytes = stride * count;
    auto* alloc = new DxBufferAlloc;
    alloc->stride = stride;
    alloc->requested = bytes;
    if (bytes >= DX_BUFFER_OWN_MIN) {
        DxBuffer* b = Create(a, context, kind, bytes, dynamic);
        if (!b) {
            delete alloc;
            return nullptr;
        }
        b->own = true;
        Attach(b, alloc, 0, bytes);
        b->writePos = b->live = bytes;
    } else {
        DxBuffer* found = nullptr;
        for (DxBuffer* b : a->shared[kind]) {
            if (b->dynamic != u32(dynamic))
                continue;
            // The offset must be a multiple of the stride, because the stream is bound at offset 0
            // and First() divides offset by stride. With writePos 100 and stride 32 the pad is 28,
            // so the range starts at 128 and First() is 4.
            const u32 pad = b->writePos % stride ? stride - b->writePos % stride : 0;
            if (b->capacity - b->writePos >= bytes + pad) {
                Attach(b, alloc, b->writePos + pad, bytes + pad);
                b->writePos += bytes + pad;
                // The padding counts as live too, since DxBufferFree later subtracts the padded
                // size.
                b->live += bytes + pad;
                found = b;
                break;
            }
        }
        if (!found) {
            DxBuffer* b = Create(a, context, kind, DX_BUFFER_CLASS_SIZE, dynamic);
            if (!b) {
                delete alloc;
                return nullptr;
            }
            // The newest buffer goes to the front, so the next search looks first where room is
            // most likely.
            a->shared[kind].insert(a->shared[kind].begin(), b);
            Attach(b, alloc, 0, bytes);
            b->writePos = b->live = bytes;
        }
    }
    a->allocs.insert(alloc);
    // Per-frame ranges are queued for release as soon as they are made, so their users need not
    // free them; DxBufferEndFrame does.
    if (dynamic) {
        alloc->deferred = true;
        a->deferred.push_back(alloc);
    }
    return alloc;
}

void* DxBufferLock(DxBufferAllocator* a, DxDeviceContext* context, DxBufferAlloc* alloc) {
    ASSERTMSG(alloc && alloc->guardValue == BUFFER_GUARD_VALUE, "alloc->guardValue == BUFFER_GUARD_VALUE");
    DxBuffer* b = alloc->buffer;
    if (!b)
        return nullptr;
    // The first lock of a dynamic buffer in a frame discards the old contents. Later locks promise
    // not to overwrite, because draws of this frame may still read the earlier ranges. lastLocked
    // starts at 0 and the frame number is never 0, so a new dynamic buffer begins with a discard.
    u32 flags = b->dynamic && b->lastLocked != a->frame ? D9LOCK_DISCARD | D9LOCK_NOSYSLOCK
                                                       : D9LOCK_NOOVERWRITE | D9LOCK_NOSYSLOCK;
    if (context->adapter.compatFlags & 0x100)
        flags = 0;
    void* data = nullptr;
    const D9Result r = b->vertex ? b->vertex->Lock(alloc->offset, alloc->requested, &data, flags)
                                 : b->index->Lock(alloc->offset, alloc->requested, &data, flags);
    if (D9Failed(r)) {
        if (r == D9ERR_DRIVERINTERNALERROR)
            context->resetPending = 1;
        return nullptr;
    }
    // Set only after a successful lock, so a failed one does not use up the frame's discard.
    b->lastLocked = a->frame;
    return data;
}

void DxBufferUnlock(DxBufferAllocator*, DxBufferAlloc* alloc) {
    ASSERTMSG(alloc->guardValue == BUFFER_GUARD_VALUE, "alloc->guardValue == BUFFER_GUARD_VALUE");
    if (DxBuffer* b = alloc->buffer)
        b->vertex ? b->vertex->Unlock() : b->index->Unlock();
}

void DxBufferFree(DxBufferAllocator* a, DxBufferAlloc* alloc) {
    ASSERTMSG(alloc->guardValue == BUFFER_GUARD_VALUE, "alloc->guardValue == BUFFER_GUARD_VALUE");
    if (DxBuffer* b = alloc->buffer) {
        // A range as large as the buffer takes the whole buffer with it. Any other range only
        // lowers live; its space cannot be reused until DxBufferEndFrame rewinds the buffer. A
        // record whose buffer is already gone skips both.
        if (alloc->size == b->capacity) {
            Detach(alloc);
            Destroy(a, b);
        } else {
            b->live -= alloc->size;
        }
    }
    alloc->guardValue = BUFFER_FREED_VALUE;
    Detach(alloc);
    Release(a, alloc);
}

// Leaves the range readable until the end of the frame, for draws that already refer to it. The
// flag keeps a record from being queued twice.
void DxBufferFreeDeferred(DxBufferAllocator* a, DxBufferAlloc* alloc) {
    ASSERTMSG(alloc->guardValue == BUFFER_GUARD_VALUE, "alloc->guardValue == BUFFER_GUARD_VALUE");
    if (!alloc->deferred) {
        alloc->deferred = true;
        a->deferred.push_back(alloc);
    }
}

void DxBufferOrderByUse(DxBufferAllocator* a) {
    if (!std::is_sorted(a->buffers.begin(), a->buffers.end(),
                        [](const DxBuffer* x, const DxBuffer* y) { return x->touched < y->touched; }))
        std::sort(a->buffers.begin(), a->buffers.end(),
                  [](const DxBuffer* x, const DxBuffer* y) { return x->touched < y->touched; });
}

// Ends the allocator's frame: queued ranges are freed first, so that live is up to date when the
// loop then decides which buffers to drop, rewind or keep.
void DxBufferEndFrame(DxBufferAllocator* a) {
    DxBufferOrderByUse(a);
    std::vector<DxBufferAlloc*> deferred;
    // The list is swapped out and each flag cleared before the free, so Release does not search or
    // change the list being walked.
    deferred.swap(a->deferred);
    for (DxBufferAlloc* alloc : deferred) {
        alloc->deferred = false;
        DxBufferFree(a, alloc);
    }
    for (size_t i = 0; i < a->buffers.size();) {
        DxBuffer* b = a->buffers[i];
        // The unsigned difference survives a wrap of the frame number. A buffer last used in frame
        // 10 is kept at 610 and destroyed at 611. Destroy removes it from the list, so i stays
        // where it is.
        if (a->frame - b->lastUsed > DX_BUFFER_EXPIRY_FRAMES) {
            Destroy(a, b);
            continue;
        }
        if (b->dynamic) {
            // A static buffer is rewound when it is mostly written but little of it is still live:
            // for the shared size of 262144, writePos above 196608 and live below 65536. The
            // surviving ranges lose their buffer and are rebuilt at their next draw.
            b->writePos = b->live = 0;
        } else if (b->writePos > b->capacity * 3 / 4 && b->live < b->capacity / 4) {
            for (DxBufferAlloc* alloc : b->allocs)
                alloc->buffer = nullptr;
            b->allocs.clear();
            b->writePos = b->live = 0;
            void* data = nullptr;
            // The discarding lock detaches the old contents, which the device may still be
            // reading. Static ranges are later locked with no-overwrite and would otherwise write
            // over them.
            if (b->vertex && D9Succeeded(b->vertex->Lock(0, 0, &data, D9LOCK_DISCARD)))
                b->vertex->Unlock();
            if (b->index && D9Succeeded(b->index->Lock(0, 0, &data, D9LOCK_DISCARD)))
                b->index->Unlock();
        }
        ++i;
    }
    // Zero is skipped because it is the lastLocked value of a buffer that was never locked.
    if (++a->frame == 0)
        a->frame = 1;
}

DxBufferAllocator* IDxBufferGetAllocator(DxDeviceContext* context) {
    if (!context->bufferAllocator)
        context->bufferAllocator = new DxBufferAllocator;
    return context->bufferAllocator;
}

namespace {

// A use moves the buffer to the end of the list, lazily: the stamp orders it
// when the list is next read (DxBufferOrderByUse).
void Touch(DxBufferAllocator* a, DxBuffer* b) {
    b->lastUsed = a->frame;
    b->touched = ++a->touches;
}

}  // namespace

void IDxBufferSetStream(DxDeviceContext* context, const DxBufferAlloc* alloc) {
    ASSERTMSG(alloc && alloc->guardValue == BUFFER_GUARD_VALUE, "alloc->guardValue == BUFFER_GUARD_VALUE");
    ASSERTMSG(context->bufferAllocator, "context->bufferAllocator");
    ASSERTMSG(alloc->buffer && alloc->buffer->vertex, "vertexBuffer->vertex");
    ASSERTMSG(alloc->fvf, "alloc->fvf");
    // The stamp comes before the redundancy check, so a buffer that stays bound across draws still
    // counts as used and does not expire.
    Touch(context->bufferAllocator, alloc->buffer);
    DxDrawState& d = context->draw;
    if (d.vertexBuffer != alloc->buffer->vertex || d.stride != alloc->stride) {
        DX_CHECK(context->device->SetStreamSource(0, alloc->buffer->vertex, 0, alloc->stride));
        d.vertexBuffer = alloc->buffer->vertex;
        d.stride = alloc->stride;
    }
}

void IDxBufferSetIndices(DxDeviceContext* context, const DxBufferAlloc* alloc) {
    ASSERTMSG(alloc && alloc->guardValue == BUFFER_GUARD_VALUE, "indexAlloc->guardValue == BUFFER_GUARD_VALUE");
    ASSERTMSG(alloc->buffer && alloc->buffer->index, "indexBuffer");
    Touch(context->bufferAllocator, alloc->buffer);
    if (context->draw.indexBuffer != alloc->buffer->index) {
        DX_CHECK(context->device->SetIndices(alloc->buffer->index));
        context->draw.indexBuffer = alloc->buffer->index;
    }
}

void IDxBufferEndFrame(DxDeviceContext* context) {
    if (context->bufferAllocator)
        DxBufferEndFrame(context->bufferAllocator);
    // With used back at 0, the next append starts with a discarding lock.
    if (context->instanceBuffer)
        context->instanceBuffer->used = 0;
}

void IDxBufferReleaseAll(DxDeviceContext* context) {
    ASSERTMSG(!context->drawInBatch, "!context->drawInBatch");
    if (DxBufferAllocator* a = context->bufferAllocator) {
        DxBufferOrderByUse(a);
        while (!a->buffers.empty())
            Destroy(a, a->buffers.back());
        // Destroy only detached the records, so they are deleted here, including those whose
        // buffer had gone earlier.
        for (DxBufferAlloc* alloc : a->allocs)
            delete alloc;
        delete a;
        context->bufferAllocator = nullptr;
    }
    // These caches point at the records just deleted, and the draw state at released buffers. A
    // stale pointer could match a new buffer at the same address and suppress its binding.
    context->geosetIb.clear();
    context->geosetVb.clear();
    context->draw.vertexBuffer = nullptr;
    context->draw.stride = 0;
    context->draw.indexBuffer = nullptr;
    if (context->instanceBuffer) {
        D9SafeRelease(context->instanceBuffer->buffer);
        delete context->instanceBuffer;
        context->instanceBuffer = nullptr;
    }
}

void IDxBufferReleaseGeoset(DxDeviceContext* context, u32 id) {
    if (id >= context->geosetIb.size() || !context->geosetIb[id].index)
        return;
    DxBufferFreeDeferred(context->bufferAllocator, context->geosetIb[id].index);
    context->geosetIb[id] = {};
}

void IDxBufferReleaseGeometry(DxDeviceContext* context, u32 id) {
    if (id >= context->geosetVb.size() || !context->geosetVb[id].vertex)
        return;
    DxBufferFreeDeferred(context->bufferAllocator, context->geosetVb[id].vertex);
    context->geosetVb[id] = {};
}

namespace {

// Ensures room for total bytes. The first request for 1000 gives 1024, raised to the peak of
// 524288; at that capacity a total of 525000 gives 1049288, rounded up to 2097152.
bool Grow(DxInstanceBuffer* ib, DxDeviceContext* context, u32 total) {
    if (total <= ib->capacity)
        return true;
    u32 size = std::bit_ceil(ib->capacity + total);
    size = std::max(size, ib->peak);
    ID9VertexBuffer* fresh = nullptr;
    if (D9Failed(context->device->CreateVertexBuffer(size, D9USAGE_WRITEONLY | D9USAGE_DYNAMIC, 0, D9POOL_DEFAULT,
                                                     &fresh, nullptr)))
        return false;
    if (ib->buffer) {
        void* from = nullptr;
        void* to = nullptr;
        // Bytes appended earlier in this frame move to the same offsets in the new buffer, because
        // those offsets have already been handed out.
        if (ib->used && D9Succeeded(ib->buffer->Lock(0, ib->used, &from, D9LOCK_READONLY))) {
            if (D9Succeeded(fresh->Lock(0, ib->used, &to, D9LOCK_DISCARD))) {
                std::memcpy(to, from, ib->used);
                fresh->Unlock();
            }
            ib->buffer->Unlock();
        }
        ib->buffer->Release();
    }
    ib->buffer = fresh;
    ib->capacity = size;
    return true;
}

}  // namespace

// On success the buffer stays locked, and the caller must write through out and then call
// DxInstanceBufferUnlock before the next append or draw. On failure used is unchanged.
bool DxInstanceBufferAppend(DxInstanceBuffer* ib, DxDeviceContext* context, u32 bytes, void** out, u32* offset) {
    if (!Grow(ib, context, ib->used + bytes))
        return false;
    if (D9Failed(ib->buffer->Lock(ib->used, bytes, out, ib->used ? D9LOCK_NOOVERWRITE : D9LOCK_DISCARD)))
        return false;
    *offset = ib->used;
    ib->used += bytes;
    ib->peak = std::max(ib->peak, ib->capacity);
    return true;
}

void DxInstanceBufferUnlock(DxInstanceBuffer* ib) { ib->buffer->Unlock(); }
