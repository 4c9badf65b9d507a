// The 4-bit alpha tables: the blend table (share of an 8-bit value that an
// alpha of a/15 lets through, rows a and 15 - a summing to the value exactly)
// and the expand table (a 4-bit alpha replicated into the top byte of an ARGB
// pixel).
#pragma once

#include "Core/Basics/Types.h"

extern const u32 g_alphaBlendTable[16][256];
extern const u32 g_alphaExpandTable[16];

// Verifies both tables; the first mismatch fails an engine check.
void ImgAlphaCheckTables(const u32 blend[16][256], const u32 expand[16]);

// Start-up check of g_alphaBlendTable and g_alphaExpandTable.
void ImgAlphaInit();
