// Decoding chunk data (disk layout, self-relative pointers) into native
// structures (the C++ layout, real addresses) in place of patching pointers
// in the image. Everything the data says is checked against the chunk: the
// pointer table's count and positions, every pointer's target, every count
// and size, string terminators and the field lists of self-described
// arrays. A block that several pointers share is decoded once (so cycles
// end), and blocks reached through pointers are decoded without recursion.
// Arrays that overlap with different counts are legal but decode the same
// bytes again; a chunk may decode at most four times its size (plus a
// little), beyond which it counts as damaged.
#pragma once

#include "Core/Basics/Types.h"
#include "Services/Packfile/PackTypeDef.h"

class CTempHeap;

// Decodes the root structure of `def` at offset 0 of the data, and all it
// reaches, into memory from `heap` (which the caller frees all at once).
// Returns the native root, or null when the data is damaged; *error (may be
// null) then names what was wrong.
void* PackDecodeChunk(const byte* data, u32 bytes, u32 pointerTableOffset, const PackTypeDef* def,
                      CTempHeap* heap, const char** error);
