// The call record: one entry per device or resource call, readable as text
// ("SetRenderState(22, 3)") and complete enough to be replayed on another
// device (objects are named by the serial number their device gave them,
// "#5"; data the call read from memory is kept with it).
#pragma once

#include <string>
#include <vector>

#include "Port/D3d9/D3d9.h"

// Call ids. The text of each lives in D9CallName; the argument kinds in
// D9CallSignature ('u' unsigned, 'i' signed, 'f' float bits, 'x' hex,
// 'o' object serial or 0 for null, 'r' a rect kept in data or none).
#define D9_CALLS(X)                                                                                 \
    X(Reset, "uuu") X(Present, "") X(TestCooperativeLevel, "") X(EvictManagedResources, "")        \
    X(BeginScene, "") X(EndScene, "") X(SetDialogBoxMode, "u") X(SetGammaRamp, "uu")               \
    X(GetBackBuffer, "uuuo") X(CreateTexture, "uuuuuuo") X(CreateCubeTexture, "uuuuuo")            \
    X(CreateVertexBuffer, "uuxuo") X(CreateIndexBuffer, "uuuuo") X(CreateRenderTarget, "uuuuuuo")  \
    X(CreateDepthStencilSurface, "uuuuuuo") X(CreateOffscreenPlainSurface, "uuuuo")                \
    X(UpdateTexture, "oo") X(GetRenderTargetData, "oo") X(StretchRect, "oouuu")                     \
    X(CreateVertexDeclaration, "uo") X(CreateVertexShader, "uo") X(CreatePixelShader, "uo")        \
    X(CreateQuery, "uo") X(SetRenderTarget, "uo") X(SetDepthStencilSurface, "o")                   \
    X(Clear, "uxxfu") X(SetViewport, "uuuuff") X(SetClipPlane, "uffff") X(SetMaterial, "")         \
    X(SetRenderState, "ux") X(SetSamplerState, "uux") X(SetTextureStageState, "uux")               \
    X(SetTexture, "uo") X(SetVertexDeclaration, "o") X(SetFVF, "x") X(SetStreamSource, "uouu")     \
    X(SetStreamSourceFreq, "ux") X(SetIndices, "o") X(SetVertexShader, "o") X(SetPixelShader, "o") \
    X(SetVertexShaderConstantF, "uu") X(SetPixelShaderConstantF, "uu") X(DrawPrimitive, "uuu")     \
    X(DrawIndexedPrimitive, "uiuuuu") X(DrawPrimitiveUP, "uuu") X(DrawIndexedPrimitiveUP, "uuuuuu")\
    X(LockRect, "ouux") X(UnlockRect, "ouuu") X(AddDirtyRect, "ou") X(Lock, "ouux") X(Unlock, "o")  \
    X(SetLOD, "ou") X(SetPriority, "ou") X(PreLoad, "o") X(QueryIssue, "ou") X(QueryGetData, "ou")     \
    X(GetSurfaceLevel, "ouuo") X(GetRenderTarget, "uo") X(GetDepthStencilSurface, "o")                \
    X(SetVertexShaderConstantI, "uu") X(SetVertexShaderConstantB, "uu") X(SetPixelShaderConstantI, "uu")   \
    X(SetPixelShaderConstantB, "uu")

enum D9CallId : u16 {
#define D9_CALL_ENUM(name, sig) D9CALL_##name,
    D9_CALLS(D9_CALL_ENUM)
#undef D9_CALL_ENUM
    D9CALL_COUNT
};

const char* D9CallName(u32 id);
const char* D9CallSignature(u32 id);

struct D9Call {
    u16 id = 0;
    D9Result result = D9_OK;
    std::vector<u64> args;
    std::vector<u8> data;  // memory the call read (constants, vertices, shader tokens, locked bytes)
};

// "SetRenderState(22, 0x3)"; data is summarised as "+N bytes".
std::string D9CallText(const D9Call& call);
