// Fixed-function stage shaders: a material shader that is not a compiled
// effect is drawn through Direct3D's texture stages. Each pass is compiled
// once into packed stage, sampler and render-state blocks (Dx9State.h) plus
// the inputs of the vertex-shader generator; applying a pass walks those
// blocks through the state cache.
//
// The words of one pass with n records (the terminating record included):
//   header: buffer op, pass flags, generator flags
//   n texture-generation words (-1 for a record without texture)
//   n texture layers (-1 none), n reserved words (-1)
//   per real record: its stage block, then its sampler block
//   the terminator's empty stage and sampler blocks ({0} each)
//   the render-state block
#pragma once

#include "Core/Basics/Types.h"

namespace IDx9 {
class CDxShader;
}

// Pass flags of a stage shader pass (what the draw code reads).
enum : u32 {
    DX_STAGE_PASS_NO_COLOR_WRITES = 0x4,
    DX_STAGE_PASS_ALPHA_WRITES    = 0x8,
    DX_STAGE_PASS_DEPTH_LEQUAL    = 0x10,  // later passes draw where the first one did
};
// Generator flag of a pass: the shader must write the lit vertex colour.
constexpr u32 DX_STAGE_GEN_LIGHT_OUTPUT = 0x1;

// The fixed-function form of a texture op: the device operation (1, disable:
// none), whether the two arguments swap places, whether the op expects its
// first argument complemented.
struct DxTexOp {
    u32 op;
    u32 swap;
    u32 complement;
};
const DxTexOp& IDxShaderStageTexOp(u32 grTexOp);  // grTexOp < 24

// The frame-buffer blend of a pass's buffer op: source and destination blend
// and whether the alpha test goes with it.
struct DxBlend {
    u32 source;
    u32 dest;
    u32 alphaTest;
};
const DxBlend& IDxShaderStageBlend(u32 bufferOp);  // bufferOp < 24

// The compiled blocks of one pass of a stage shader, found by walking its
// words (each block's length from its mask); false when the shader is no
// stage shader or has no such pass.
struct DxStagePassView {
    u32 bufferOp, passFlags, genFlags;
    u32 recordCount;          // n, the terminator included
    const u32* texGen;        // n words
    const i32* texLayers;     // n words
    const u32* stageBlock[8];  // per record
    u32 stageWords[8];
    const u32* samplerBlock[8];
    u32 samplerWords[8];
    const u32* renderBlock;
    u32 renderWords;
};
bool IDxShaderStageInspect(IDx9::CDxShader* shader, u32 pass, DxStagePassView* view);
