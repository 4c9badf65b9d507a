// The material files built into the program, compiled from the effect files
// in Engine/Gr/Zmat/Materials by the material compiler when the program is
// built (runtime form: GRMT and DX9S, one technique "medium_base"). Link the
// target ZmatBuiltIn.
#pragma once

#include "Core/Basics/Types.h"

struct ZmatBuiltIn {
    const byte* bytes;
    u32 size;
};

extern const ZmatBuiltIn g_zmatBuiltInUntextured;     // A: untextured, lit
extern const ZmatBuiltIn g_zmatBuiltInTextured;       // B: one texture, lit
extern const ZmatBuiltIn g_zmatBuiltInVertexColor;    // C: vertex colour, unlit
extern const ZmatBuiltIn g_zmatBuiltInTexturedUnlit;  // D: one texture and the vertex colour, unlit
