// GlPixelTurn: the red and blue bytes of read-back rows exchanged.
#pragma once

#include "Core/Basics/Types.h"

// Rows read back as R, G, B, A bytes turned into D3D's B, G, R, A order in
// place; `top` is ORed into every pixel (0xFF000000 gives X formats their
// opaque byte). The software rasteriser copies its RGBA targets' rows as they
// are when asked for R, G, B, A bytes and converts every pixel one byte at a
// time for any other order, which costs several times this pass.
void SwapRedBlueRows(u8* bits, u32 pitch, u32 w, u32 h, u32 top);

// The two forms SwapRedBlueRows chooses between, for tests: the AVX2 one
// (only where the processor has AVX2) and the SSE2 one every x86-64 has.
void SwapRedBlueRowsWide(u8* bits, u32 pitch, u32 w, u32 h, u32 top);
void SwapRedBlueRowsNarrow(u8* bits, u32 pitch, u32 w, u32 h, u32 top);
bool SwapRedBlueRowsHasWide();
