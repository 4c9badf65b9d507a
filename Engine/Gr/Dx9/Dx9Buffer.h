// Vertex and index buffers: small requests share 256 KB buffers, large ones
// get their own; per-frame (dynamic) data is dropped at the next present,
// cached (static) data stays until released, evicted or unused for 600
// frames. Allocation records carry a guard word that catches stale handles.
#pragma once

#include <unordered_set>
#include <vector>

#include "Core/Basics/Types.h"

struct DxDeviceContext;
class ID9IndexBuffer;
class ID9VertexBuffer;

constexpr u32 BUFFER_GUARD_VALUE = 0xBFFBB0F0u;
constexpr u32 BUFFER_FREED_VALUE = 0xDEADBEEFu;
constexpr u32 DX_BUFFER_CLASS_SIZE = 0x40000;
constexpr u32 DX_BUFFER_OWN_MIN = DX_BUFFER_CLASS_SIZE * 2 / 3;  // 174762
constexpr u32 DX_BUFFER_EXPIRY_FRAMES = 600;

enum DxBufferKind : u32 { DX_BUFFER_INDEX = 0, DX_BUFFER_VERTEX = 1 };

struct DxBuffer;

namespace IDx9 {
struct DxBufferAlloc {
    DxBuffer* buffer = nullptr;  // null once evicted or expired
    u32 fvf = 0;
    u32 guardValue = BUFFER_GUARD_VALUE;
    u32 offset = 0, size = 0, stride = 0, requested = 0;
    bool deferred = false;
    u32 First() const { return offset / stride; }
    u32 Count() const { return requested / stride; }
};
}  // namespace IDx9
using DxBufferAlloc = IDx9::DxBufferAlloc;

struct DxBuffer {
    ID9IndexBuffer* index = nullptr;
    ID9VertexBuffer* vertex = nullptr;
    u32 writePos = 0, live = 0, dynamic = 0;
    u32 lastUsed = 0, lastLocked = 0, capacity = 0;
    u64 touched = 0;  // the allocator's touch count when last made or used
    bool own = false;
    std::vector<DxBufferAlloc*> allocs;
};

struct DxBufferAllocator {
    std::unordered_set<DxBufferAlloc*> allocs;
    // Least recently used first once DxBufferOrderByUse has run: a draw only
    // stamps its buffers (touches), the list is put in that order when read.
    std::vector<DxBuffer*> buffers;
    u64 touches = 0;
    std::vector<DxBuffer*> shared[2];
    std::vector<DxBufferAlloc*> deferred;
    u32 frame = 1;
};

struct DxInstanceBuffer {
    ID9VertexBuffer* buffer = nullptr;
    u32 capacity = 0, peak = 524288, used = 0;
};

DxBufferAlloc* DxBufferAllocate(DxBufferAllocator* allocator, DxDeviceContext* context, u32 kind, u32 stride,
                                u32 count, bool dynamic);
void* DxBufferLock(DxBufferAllocator* allocator, DxDeviceContext* context, DxBufferAlloc* alloc);
void DxBufferUnlock(DxBufferAllocator* allocator, DxBufferAlloc* alloc);
void DxBufferFree(DxBufferAllocator* allocator, DxBufferAlloc* alloc);
void DxBufferFreeDeferred(DxBufferAllocator* allocator, DxBufferAlloc* alloc);
void DxBufferEndFrame(DxBufferAllocator* allocator);
// Puts the buffers in the order of their last use (or making), oldest first.
void DxBufferOrderByUse(DxBufferAllocator* allocator);

// The allocator of a context, made on first use.
DxBufferAllocator* IDxBufferGetAllocator(DxDeviceContext* context);
void IDxBufferSetStream(DxDeviceContext* context, const DxBufferAlloc* alloc);
void IDxBufferSetIndices(DxDeviceContext* context, const DxBufferAlloc* alloc);
void IDxBufferEndFrame(DxDeviceContext* context);
void IDxBufferReleaseAll(DxDeviceContext* context);
void IDxBufferReleaseGeoset(DxDeviceContext* context, u32 id);
void IDxBufferReleaseGeometry(DxDeviceContext* context, u32 id);

bool DxInstanceBufferAppend(DxInstanceBuffer* ib, DxDeviceContext* context, u32 bytes, void** out, u32* offset);
void DxInstanceBufferUnlock(DxInstanceBuffer* ib);
