// The built-in shader constants by token: 65 constants, each named by the
// short-name token of its name and known to the back end by its index
// (0-64; 64 is the bones). Eight continuation rows (indices 40, 42 ... 54,
// the second rows of the texture transforms) carry the previous token + 1.
#pragma once

#include "Core/Basics/Types.h"

// The built-in index of a token, or the token unchanged when it names no
// built-in constant (a material constant). Continuation tokens are not
// found: they are reached by index only.
u32 IDxShaderFindConstantIndex(u32 token);

// The token of a built-in index, 0 when none.
u32 IDxShaderFindConstantToken(u32 index);
