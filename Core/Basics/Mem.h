// The engine heap and byte-block helpers. Every allocation names its source
// position so that exhaustion is reported where it happened.
#pragma once

#include "Core/Basics/Types.h"

constexpr std::size_t MAX_ALLOC = 0x7fffffff;

void*  MemAlloc(std::size_t bytes, bool zero, const char file[], int line);
// For memory whose size a caller outside the engine chooses (a script):
// null when the block cannot be had (or is not below MAX_ALLOC), where
// MemAlloc ends the process. Freed with MemFree.
void*  MemTryAlloc(std::size_t bytes, const char file[], int line);
void   MemFree(void* ptr);
std::size_t MemSize(const void* ptr);
bool   MemResizeInPlace(void* ptr, std::size_t bytes);
void*  MemRealloc(void* ptr, std::size_t bytes, const char file[], int line);
void*  MemDup(const void* src, std::size_t bytes, const char file[], int line);

int    MemCmp(const void* a, const void* b, std::size_t bytes);
void   MemCopy(void* dest, const void* src, std::size_t bytes);
void   MemMove(void* dest, const void* src, std::size_t bytes);
void   MemSet(void* dest, unsigned value, std::size_t bytes);
void   MemZero(void* dest, std::size_t bytes);

// Receives the blocks the leak walk finds still allocated at exit.
class IMemDumpNotify {
public:
    virtual void OnLeakedBlock(const void* ptr, std::size_t bytes, const char file[], int line) = 0;
protected:
    ~IMemDumpNotify() = default;
};

bool   MemIsLeakCheckSuppressed();
void   MemSuppressLeakCheck();
void   MemHeapCreate();
void   MemHeapShutdown();
bool   MemHeapIsCreated();

// Test hook: makes the next MemHeapCreate fail as if the heap could not be made.
void   MemTestFailNextHeapCreate();

// Checked size arithmetic for counts that come from outside: false when the
// product (or sum) does not fit, and *out is then left unchanged.
bool   MemMulSize(std::size_t a, std::size_t b, std::size_t* out);
bool   MemAddSize(std::size_t a, std::size_t b, std::size_t* out);

#define MEMALLOC(bytes)        MemAlloc((bytes), false, __FILE__, __LINE__)
#define MEMALLOCZ(bytes)       MemAlloc((bytes), true, __FILE__, __LINE__)
#define MEMREALLOC(ptr, bytes) MemRealloc((ptr), (bytes), __FILE__, __LINE__)
#define MEMDUP(ptr, bytes)     MemDup((ptr), (bytes), __FILE__, __LINE__)
#define MEMTRYALLOC(bytes)     MemTryAlloc((bytes), __FILE__, __LINE__)
