// Out-of-line parts of the array containers: the growth rule and the storage step.
#include "Core/Collections/Array.h"

// The first allocation is exact; later growth depends on how the request compares with the
// capacity and the chunk. The examples below use a chunk of 64.
u32 ArrayGrowCapacity(u32 request, u32 capacity, u32* chunk) {
    ASSERT(request > capacity);
    ASSERT(*chunk);
    if (!capacity)
        return request;

    // 64-bit arithmetic: doubling or rounding near the top of the 32-bit
    // range must not wrap into a capacity below the request.
    u64 req = request;
    u64 cap = capacity;
    u64 step = *chunk;
    u64 twice = 2 * cap;
    u64 result;
    // Large jumps get exactly what they ask for: capacity 100, request 200 gives 200.
    if (req >= (twice > step ? twice : step)) {
        result = req;
    } else if (req < step) {
        // Small arrays at least double: capacity 10, request 11 gives 20.
        result = req > twice ? req : twice;
    } else if (req >= cap + step) {
        // Rounded up to a whole chunk: capacity 100, request 170 gives 192.
        result = (req + step - 1) / step * step;
    } else {
        // From 16 chunks on, the chunk doubles for this and later growth: capacity 1100, request
        // 1101 gives 1228.
        if (req >= 16 * step && 2 * step <= 0xffffffffu) {
            step *= 2;
            *chunk = u32(step);
        }
        result = cap + step;
    }
    // A result past 32 bits falls back to the exact request.
    return result > 0xffffffffu ? request : u32(result);
}

void* ArrayResizeStorage(void* block, std::size_t bytes) {
    if (!bytes)
        return nullptr;
    if (block && MemResizeInPlace(block, bytes))
        return block;
    return MEMALLOC(bytes);
}

std::size_t ArrayStorageBytes(u32 capacity, std::size_t elementBytes) {
    std::size_t bytes = 0;
    bool fits = MemMulSize(capacity, elementBytes, &bytes) && bytes < MAX_ALLOC;
    ASSERTMSG(fits, "Array capacity overflow");
    return bytes;
}

u32 ArrayAddCount(u32 count, u32 more) {
    u32 sum = 0;
    bool fits = !__builtin_add_overflow(count, more, &sum);
    ASSERTMSG(fits, "Array count overflow");
    return sum;
}

void CHeapBuf::SetSize(std::size_t bytes) {
    if (!bytes) {
        MemFree(m_ptr);
        m_ptr = nullptr;
        return;
    }
    if (!m_ptr) {
        m_ptr = MEMALLOC(bytes);
        return;
    }
    if (MemResizeInPlace(m_ptr, bytes))
        return;
    // The old block is freed only after the smaller of both sizes has been copied.
    void* block = MEMALLOC(bytes);
    std::size_t old = MemSize(m_ptr);
    MemCopy(block, m_ptr, old < bytes ? old : bytes);
    MemFree(m_ptr);
    m_ptr = block;
}
