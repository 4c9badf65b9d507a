// Array containers: the plain array of exact capacity, the growable TArray
// with its chunked growth rule, and a heap buffer that keeps only its pointer.
//
// Elements are plain data moved as raw bytes: no constructor, copy or
// destructor of an element ever runs. Element types must therefore be
// trivially copyable.
#pragma once

#include <type_traits>

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Types.h"

constexpr u32 ARRAY_DEFAULT_CHUNK = 64;

// New capacity for `request` elements when `capacity` is too small
// (request > capacity). May double *chunk (the array keeps the new value).
u32 ArrayGrowCapacity(u32 request, u32 capacity, u32* chunk);

// Storage of `bytes` bytes: null for 0; `block` itself when the heap can
// resize it in place; otherwise a new uninitialised block (the caller copies
// what it keeps and frees `block`).
void* ArrayResizeStorage(void* block, std::size_t bytes);

// capacity x element size, asserting when it does not fit the heap's limit:
// a count that wrapped into a small block would be followed by large copies.
std::size_t ArrayStorageBytes(u32 capacity, std::size_t elementBytes);

// count + more, asserting when the element count would pass 32 bits.
u32 ArrayAddCount(u32 count, u32 more);

// Copy between element ranges that must not overlap.
template <typename T>
inline void ArrayCopy(T* dest, const T* source, u32 count) {
    if (!count)
        return;
    ASSERT((dest + count <= source) || (source + count <= dest));
    MemCopy(dest, source, std::size_t(count) * sizeof(T));
}

// ---------------------------------------------------------------------------
// Plain array: capacity always set exactly.
template <typename T>
class TPlainArray {
    static_assert(std::is_trivially_copyable_v<T>, "array elements are moved as bytes");

public:
    TPlainArray() = default;

    explicit TPlainArray(u32 count) { Resize(count, count); }

    TPlainArray(const TPlainArray& other) {
        Resize(other.m_count, other.m_count);
        ArrayCopy(m_data, other.m_data, m_count);
    }

    TPlainArray& operator=(const TPlainArray&) = delete;

    ~TPlainArray() { Free(); }

    void Free() { Resize(0, 0); }

    // The core storage step: lowers the count first (so only kept elements
    // are copied), moves the storage to exactly `capacity` elements, then
    // raises the count (new elements are not initialised).
    void Resize(u32 capacity, u32 count) {
        ASSERT(capacity >= count);
        if (count < m_count)
            m_count = count;
        if (capacity != m_alloc) {
            std::size_t bytes = ArrayStorageBytes(capacity, sizeof(T));
            T* data = static_cast<T*>(ArrayResizeStorage(m_data, bytes));
            if (data != m_data) {
                if (data)
                    ArrayCopy(data, m_data, m_count);
                MemFree(m_data);
                m_data = data;
            }
            m_alloc = capacity;
        }
        if (count > m_count)
            m_count = count;
    }

    // Count n with exactly n elements of storage.
    void SetCount(u32 count) { Resize(count, count); }

    // Replaces the contents by n elements copied from source, storage exact.
    void Assign(const T* source, u32 count) {
        if (AssignFromSelf(source, count)) {
            Resize(count, count);
            return;
        }
        m_count = 0;
        Resize(count, count);
        ArrayCopy(m_data, source, count);
    }

    T& operator[](u32 index) {
        ASSERT(index < m_count);
        return m_data[index];
    }
    const T& operator[](u32 index) const {
        ASSERT(index < m_count);
        return m_data[index];
    }
    T& At(u32 index) { return (*this)[index]; }
    const T& At(u32 index) const { return (*this)[index]; }

    T& Top() {
        ASSERT(m_count);
        return m_data[m_count - 1];
    }
    const T& Top() const {
        ASSERT(m_count);
        return m_data[m_count - 1];
    }

    T Pop() {
        ASSERT(m_count);
        return m_data[--m_count];
    }

    // Lowers the count; storage kept.
    void Truncate(u32 count) {
        ASSERT(count <= m_count);
        m_count = count;
    }

    // Takes ownership of a Core heap block (or null) holding n elements.
    void Adopt(void* block, u32 count) {
        MemFree(m_data);
        m_data = static_cast<T*>(block);
        std::size_t alloc = block ? MemSize(block) / sizeof(T) : 0;
        m_alloc = alloc > 0xffffffffu ? 0xffffffffu : u32(alloc);
        m_count = count;
        ASSERT(m_alloc >= m_count);
    }

    std::size_t Bytes() const { return std::size_t(m_count) * sizeof(T); }
    u32 Count() const { return m_count; }
    u32 Capacity() const { return m_alloc; }
    T* Ptr() { return m_data; }
    const T* Ptr() const { return m_data; }
    T* Term() { return m_data + m_count; }
    const T* Term() const { return m_data + m_count; }
    T* begin() { return m_data; }
    T* end() { return m_data + m_count; }
    const T* begin() const { return m_data; }
    const T* end() const { return m_data + m_count; }

protected:
    bool Owns(const T* p) const { return m_data && p >= m_data && p < m_data + m_alloc; }

    // Assigning count 0 first and then resizing could free a source that
    // lies in this array's own storage before it is read. Such a source is
    // moved to the front first (a source that overlaps the front is a caller
    // error); true when that was done.
    bool AssignFromSelf(const T* source, u32 count) {
        if (!count || !Owns(source))
            return false;
        ArrayCopy(m_data, source, count);
        m_count = count;
        return true;
    }

    T*  m_data  = nullptr;
    u32 m_alloc = 0;
    u32 m_count = 0;
};

// ---------------------------------------------------------------------------
// Growable array: capacity grows by ArrayGrowCapacity with a per-array chunk.
template <typename T, u32 CHUNK = ARRAY_DEFAULT_CHUNK>
class TArray : public TPlainArray<T> {
    static_assert(CHUNK != 0, "the growth chunk must not be 0");
    using Base = TPlainArray<T>;

public:
    using Base::m_alloc;
    using Base::m_count;
    using Base::m_data;

    TArray() = default;
    explicit TArray(u32 count) : Base(count) {}
    TArray(const TArray& other) : Base(other) {}
    TArray& operator=(const TArray&) = delete;

    u32 Chunk() const { return m_chunk; }

    // Count n; capacity grows by the rule when n exceeds it.
    void SetCount(u32 count) {
        Base::Resize(RuleCapacity(count), count);
    }

    // Capacity raised by the rule to at least `capacity`; count set.
    void SetCapacityCount(u32 capacity, u32 count) {
        ASSERT(capacity >= count);
        Base::Resize(RuleCapacity(capacity), count);
    }

    // Room for n more elements; count unchanged.
    void ReserveMore(u32 count) {
        u32 need = ArrayAddCount(m_count, count);
        Base::Resize(RuleCapacity(need), m_count);
    }

    // Room for n more elements for a caller that appends in large steps
    // (a file's data as a decoder or an encoder hands it over): where the
    // storage must grow it at least doubles. The rule answers a request
    // larger than its chunk with exactly that request, so appending such
    // steps by the rule alone would copy everything so far on every step.
    void ReserveAppend(u32 count) {
        u32 need = ArrayAddCount(m_count, count);
        if (need <= m_alloc)
            return;
        // Doubled, but never past what the heap can hold (nor 32 bits).
        constexpr u64 MOST = (MAX_ALLOC - 1) / sizeof(T) < 0xffffffffu ? (MAX_ALLOC - 1) / sizeof(T) : 0xffffffffu;
        u64 capacity = 2 * u64(m_alloc);
        capacity = capacity > MOST ? MOST : capacity;
        Base::Resize(RuleCapacity(capacity > need ? u32(capacity) : need), m_count);
    }

    // Room for n more elements, by the rule, for counts a caller outside the
    // engine chooses: false (the array unchanged) when the count would pass
    // 32 bits, the storage the heap's limit, or the heap has no block.
    bool TryReserveMore(u32 count) {
        if (count > 0xffffffffu - m_count)
            return false;
        u32 need = m_count + count;
        if (need <= m_alloc)
            return true;
        u32 chunk = m_chunk;
        u32 capacity = ArrayGrowCapacity(need, m_alloc, &chunk);
        std::size_t bytes;
        if (!MemMulSize(capacity, sizeof(T), &bytes))
            return false;
        T* data = static_cast<T*>(MEMTRYALLOC(bytes));
        if (!data)
            return false;
        ArrayCopy(data, m_data, m_count);
        MemFree(m_data);
        m_data = data;
        m_alloc = capacity;
        m_chunk = chunk;
        return true;
    }

    // Raises the count to n (never lowers it); new elements zeroed on request.
    void GrowCount(u32 count, bool zero) {
        if (count <= m_count)
            return;
        u32 old = m_count;
        Base::Resize(RuleCapacity(count), count);
        if (zero)
            MemZero(m_data + old, std::size_t(count - old) * sizeof(T));
    }

    // Stores a copy of element at the end; returns its index.
    u32 Add(const T& element) {
        T copy = element;  // element may live in the storage that moves
        u32 index = m_count;
        u32 need = ArrayAddCount(m_count, 1);
        Base::Resize(RuleCapacity(need), need);
        m_data[index] = copy;
        return index;
    }

    // Copies n elements to the end; returns the index of the first.
    u32 Append(const T* source, u32 count) {
        u32 index = m_count;
        u32 need = ArrayAddCount(m_count, count);
        std::size_t ownOffset = Base::Owns(source) ? std::size_t(source - m_data) : ~std::size_t(0);
        Base::Resize(RuleCapacity(need), need);
        if (ownOffset != ~std::size_t(0))
            source = m_data + ownOffset;
        ArrayCopy(m_data + index, source, count);
        return index;
    }

    // Adds n uninitialised elements; returns the first of them.
    T* Grow(u32 count) {
        u32 index = m_count;
        u32 need = ArrayAddCount(m_count, count);
        Base::Resize(RuleCapacity(need), need);
        return m_data + index;
    }

    // Replaces the contents by n elements copied from source; capacity by the rule.
    void Assign(const T* source, u32 count) {
        if (Base::AssignFromSelf(source, count))
            return;
        m_count = 0;
        Base::Resize(RuleCapacity(count), count);
        ArrayCopy(m_data, source, count);
    }

private:
    u32 RuleCapacity(u32 request) {
        return request > m_alloc ? ArrayGrowCapacity(request, m_alloc, &m_chunk) : m_alloc;
    }

    u32 m_chunk = CHUNK;
};

// ---------------------------------------------------------------------------
// Heap buffer: one Core heap block; its size is what the heap reports.
class CHeapBuf {
public:
    CHeapBuf() = default;
    CHeapBuf(const CHeapBuf&) = delete;
    CHeapBuf& operator=(const CHeapBuf&) = delete;
    ~CHeapBuf() { MemFree(m_ptr); }

    // 0 frees the block; otherwise the block is resized, keeping the smaller
    // of the old and the new size.
    void SetSize(std::size_t bytes);

    std::size_t Size() const { return m_ptr ? MemSize(m_ptr) : 0; }
    void* Ptr() { return m_ptr; }
    const void* Ptr() const { return m_ptr; }

private:
    void* m_ptr = nullptr;
};
