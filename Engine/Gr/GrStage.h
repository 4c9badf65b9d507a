// Texture-stage planning: turns a list of texture layers (one texture op and
// texture flags per layer) into the stage records of one pass, for hardware
// that combines a few textures per pass. What does not fit in a pass goes
// into further passes that blend with the frame buffer; earlier passes are
// re-simulated with the record counts the caller finally used for them.
#pragma once

#include "Core/Basics/Types.h"
#include "Engine/Gr/GrDdi.h"

// Texture ops.
constexpr u32 GR_TEXOP_LOAD               = 0;
constexpr u32 GR_TEXOP_LOAD_ALPHA         = 1;
constexpr u32 GR_TEXOP_LOAD_ALPHA_INVERSE = 2;
constexpr u32 GR_TEXOP_ADD                = 3;
constexpr u32 GR_TEXOP_ADD_ALPHA          = 4;
constexpr u32 GR_TEXOP_ADD_ALPHA_INVERSE  = 5;
constexpr u32 GR_TEXOP_ADD_SMOOTH         = 6;
constexpr u32 GR_TEXOP_BLEND_ALPHA        = 7;
constexpr u32 GR_TEXOP_BLEND_ALPHA_INVERSE = 8;
constexpr u32 GR_TEXOP_MODULATE           = 13;
constexpr u32 GR_TEXOP_MODULATE_2X        = 14;
constexpr u32 GR_TEXOP_FIRST_EFFECT       = 16;  // also "nothing to do in this channel"
constexpr u32 GR_TEXOP_BUMP_ENV           = 23;
constexpr u32 GR_TEXOPS                   = 24;  // also "end of pass" in alphaOp

// Texture flags.
constexpr u32 GR_TEXFLAG_ADD_ARG          = 0x1;
constexpr u32 GR_TEXFLAG_MODULATE_ARG     = 0x2;
constexpr u32 GR_TEXFLAG_MODULATE_2X_ARG  = 0x4;
constexpr u32 GR_TEXFLAG_OP_ARG_MASK      = 0x7;
constexpr u32 GR_TEXFLAG_ARG_COLOR_CONSTANT = 0x8;
constexpr u32 GR_TEXFLAG_ARG_ALPHA_CONSTANT = 0x10;
constexpr u32 GR_TEXFLAG_ARG_COLOR_DIFFUSE  = 0x20;
constexpr u32 GR_TEXFLAG_ARG_ALPHA_DIFFUSE  = 0x40;
constexpr u32 GR_TEXFLAG_ARG_COLOR_MASK   = 0x28;
constexpr u32 GR_TEXFLAG_ARG_ALPHA_MASK   = 0x50;
constexpr u32 GR_TEXFLAG_PROJECT          = 0x1000;
constexpr u32 GR_TEXFLAG_BOOLEAN_ALPHA    = 0x40000;
constexpr u32 GR_TEXFLAG_PASS_CARRY       = 0x80000;
constexpr u32 GR_TEXFLAG_DXTL             = 0x100000;
constexpr u32 GR_TEXFLAG_TEXTURE_IDENTITY = 0x200000;
constexpr u32 GR_TEXFLAG_WIREFRAME        = 0x400000;
constexpr u32 GR_TEXFLAG_BUMP_ENV         = 0x800000;
constexpr u32 DDI_TEXFLAG_PROCEDURAL_3D   = 0x1000000;

constexpr u32 GR_STAGE_MAX = 8;  // records one pass may hold, its terminator included

bool GrStageIsAlphaOp(u32 op);      // ops 1, 2, 4, 5, 7, 8
bool GrStageIsEffectOp(u32 op);     // at or above GR_TEXOP_FIRST_EFFECT
u32  GrStageExtraArgOp(u32 texFlags);  // op of a layer's extra argument, GR_TEXOPS for none

// Plans pass `pass` of `layerCount` layers. On entry stageCount[pass] is the
// number of records the caller allows for the pass (terminator included) and
// stageCount[q] for q < pass the counts the earlier passes finally got; on
// return stageCount[pass] is the number of records written to `stages`
// (colorOp, alphaOp, texFlags and texLayer; args and texArray are left to the
// caller) and *lastPass says whether no pass follows.
void GrStagePlan(u32 layerCount, const u32* texOp, const u32* texFlags, u32 pass, u32* stageCount,
                 GrStageDef* stages, u32* lastPass);
