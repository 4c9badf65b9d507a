// The materials of the post-processing passes, compiled from the effect files
// in Engine/PostProc/Materials by the material compiler when the program is
// built (runtime form: GRMT and DX9S, one technique "medium_base" of one
// pass). Each is found by the name of its pass ("horizontal blur", "copy,
// point sampled" ...). Their constants are read by token: texel "sdiminv",
// blur "blurpar", amount "pptramt", blend "mtnblr", combine value "blmamt",
// saturation "ppsatur", tint colour "pptntc", inverse tint colour "pptntic",
// grid glow "ppdist", offset "hdroffs", debug rectangle "debugre", focus
// "dofparm", threshold "ppdnlvl", unproject rows "invprka" .. "invprkd",
// shadow projection rows "cstsm", "cstsmab" .. "cstsmad", shadow fade
// "shdwrng". Link the target ZmatPostProc.
#pragma once

#include "Core/Basics/Types.h"
#include "Engine/Gr/Zmat/ZmatBuiltIn.h"

struct ZmatPostProcMaterial {
    const char* name;
    const ZmatBuiltIn* material;
};

extern const ZmatPostProcMaterial g_zmatPostProcMaterials[];
extern const u32 g_zmatPostProcMaterialCount;

// The material of the pass called name; null for a name that is none.
inline const ZmatBuiltIn* ZmatPostProcFind(const char* name) {
    for (u32 i = 0; i < g_zmatPostProcMaterialCount; ++i) {
        const char* a = g_zmatPostProcMaterials[i].name;
        const char* b = name;
        while (*a && *a == *b) ++a, ++b;
        if (*a == *b) return g_zmatPostProcMaterials[i].material;
    }
    return nullptr;
}
