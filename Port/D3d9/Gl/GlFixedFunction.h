// The fixed-function texture stages as GLSL: one fragment program per packed
// stage state, built here and cached by the device.
#pragma once

#include <string>

#include "Core/Basics/Types.h"

struct GlFfStage {
    u8 colorOp, colorArg1, colorArg2, alphaOp, alphaArg1, alphaArg2;
    u8 texCoord;  // the texture coordinate set it reads
    u8 flags;     // GlFfStageFlags
};
enum GlFfStageFlags : u8 { GLFF_PROJECTED = 1, GLFF_CUBE = 2, GLFF_TEXTURE = 4 };

struct GlFfKey {
    GlFfStage stages[8];
    u8 stageCount;  // stages before the first disabled colour op
    u8 alphaFunc;   // D9CMP_* of the alpha test, 0 when off
    u8 specular;    // SPECULARENABLE: the specular colour is added after the stages
    u8 fogMode;     // GlFogMode of the states
    bool operator==(const GlFfKey& o) const;
};
struct GlFfKeyHash {
    size_t operator()(const GlFfKey& k) const;
};

// Fragment program (GLSL 1.30, compatibility names gl_Color, gl_TexCoord) for
// the key. Uniforms: d9_s0..d9_s7 (samplers), d9_tfactor, d9_alphaRef (0..255),
// d9_bump[8] (mat2 of each stage's bump matrix).
std::string GlFfFragmentSource(const GlFfKey& key);

// Vertex program for pre-transformed (XYZRHW) vertices: attributes d9_pos,
// d9_color, d9_spec, d9_tex0..d9_tex7; uniform d9_viewport (x, y, w, h).
std::string GlFfRhwVertexSource(u32 texCoordCount);

// Pixel (table) fog: the FOGTABLEMODE (EXP 1, EXP2 2, LINEAR 3) when fog is
// on and per pixel, else 0. Vertex fog is not drawn.
u32 GlFogMode(const u32* renderStates);
// GLSL that fogs the vec4 "color" by the eye depth (1 / gl_FragCoord.w);
// uniforms d9_fog (start, end, density) and d9_fogColor.
std::string GlFogCode(u32 mode, const char* color);

// The alpha test as GLSL applied to "value" (0..1): the expression that keeps
// the fragment, comparing 8-bit values as D3D9 does.
std::string GlAlphaTestCondition(u32 func, const char* value);
