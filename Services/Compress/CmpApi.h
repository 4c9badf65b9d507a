// Compression of one buffer held wholly in memory into a compressed block and
// back. A block is a bit stream in 32-bit little-endian words, or the source
// stored unchanged; it records neither the uncompressed size nor whether it is
// stored raw, so callers keep both sizes beside it (equal sizes mean raw).
#pragma once

#include "Core/Basics/Types.h"

enum ECmpMethod : u32 {
    CMP_METHOD_DICTIONARY = 0,   // LZ77 over the source alone
    CMP_METHOD_DELTA      = 1,   // LZ77 over the source and an old version of it
};

// Compresses sourceBytes bytes into outputData, which has room for sourceBytes
// bytes and overlaps neither the source nor the old version. The delta method
// is used when an old version is given and the two sizes are within a factor
// of two of each other. *outputBytes equals sourceBytes exactly when the source
// was stored raw, and is otherwise a multiple of 4 no greater than
// sourceBytes - 4. flags must be 0.
void CmpCompress(void* outputData, u32* outputBytes, const void* sourceData, u32 sourceBytes,
                 const void* oldSourceData, u32 oldSourceBytes, u32 flags);

// Decompresses a block of compressedBytes bytes into exactly outputBytes bytes.
// Both sizes usually come from a file: any block with any sizes either decodes
// or returns false ("CmpDecompress(): corrupt data" in the log). A block
// compressed against an old version needs the very same old version.
bool CmpDecompress(void* outputData, u32 outputBytes, const void* compressedData, u32 compressedBytes,
                   const void* oldSourceData, u32 oldSourceBytes);

// Test hook: with plain set, the token loop runs the copy built for every
// processor even where the one built for BMI1 and BMI2 would be chosen.
void CmpTestUsePlainCopy(bool plain);
