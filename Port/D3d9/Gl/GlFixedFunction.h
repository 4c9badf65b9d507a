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
    u8 srgb;        // SRGBWRITEENABLE: the colour is written sRGB-encoded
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
// d9_color, d9_spec, d9_tex0..d9_tex7 (and d9_psize with pointSize); uniforms
// d9_viewport (x, y, w, h) and d9_point (size, min, max, 1 for point draws). The specular alpha
// is the vertex fog factor, as D3D takes it from pre-transformed vertices.
// Plain: for draws that are not points (user clip planes never apply to
// pre-transformed vertices), without point size and clip vertex.
std::string GlFfRhwVertexSource(u32 texCoordCount, bool pointSize, bool plain = false);

// The end of every vertex program around "body" (the code that computes the
// vertex): the point size state unless the body writes one, clamped to the
// state's limits; fog factor 1 unless the body writes one; clip planes in D3D
// clip space; y mirrored into our storage; pixel centres moved by half a pixel.
// Marks /*d9_decl*/ and /*d9_extra*/ take declarations and code of variants.
// Plain: for draws of neither points (nor polygons drawn as points) under no
// clip plane, without the point size and clip vertex they would not read.
std::string GlVertexEpilogue(const std::string& body, bool plain = false);

enum : u32 { GLFOG_VERTEX = 4 };
// The fog a draw gets: off (0) without FOGENABLE; pixel (table) fog by the
// FOGTABLEMODE (EXP 1, EXP2 2, LINEAR 3); with FOGTABLEMODE NONE vertex fog
// (GLFOG_VERTEX), whose factor comes per vertex from the vertex shader's oFog
// or the specular alpha of pre-transformed vertices.
u32 GlFogMode(const u32* renderStates);
// GLSL that fogs the vec4 "color": table fog by the eye depth
// (1 / gl_FragCoord.w) with uniforms d9_fog (start, end, density), vertex fog
// by the interpolated factor; both towards the uniform d9_fogColor.
std::string GlFogCode(u32 mode, const char* color);
// GLSL that encodes the vec4 "color"'s red, green and blue as sRGB (SRGBWRITEENABLE).
std::string GlSrgbWriteCode(const char* color);

// The alpha test as GLSL applied to "value" (0..1): the expression that keeps
// the fragment, comparing 8-bit values as D3D9 does.
std::string GlAlphaTestCondition(u32 func, const char* value);
