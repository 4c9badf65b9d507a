// Space is the scratch cache: short-lived heap buffers handed out (SpaceGet)
// and taken back for reuse (SpaceRelease). Buffers of up to SPACE_CACHE_MAX
// bytes stay in the cache after release; larger ones are allocated for each
// request and freed on release. One cache serves the whole process; any
// thread may use it.
#pragma once

#include "Core/Basics/Types.h"

constexpr u32 SPACE_CACHE_MAX = 65536;

// A buffer of at least `bytes` (> 0) bytes; when zero is set its first
// `bytes` bytes are 0, otherwise it holds whatever the block held.
void* SpaceGet(u32 bytes, bool zero);
// Gives back a buffer SpaceGet returned.
void  SpaceRelease(void* address);

// Start-up: builds the empty cache (repeat calls do nothing).
void  SpaceCacheInit();
// Shut-down: every buffer must have been given back; frees everything. The
// cache can be built again with SpaceCacheInit.
void  SpaceCacheDestroy();
