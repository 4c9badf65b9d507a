// The device state cache: render, sampler and stage states set only when they
// change, packed state blocks, the default device state and the presets, the
// cached constant registers and material-constant lookup.
#include "Engine/Gr/Dx9/Dx9State.h"

#include <bit>
#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"
#include "Engine/Gr/Dx9/Dx9ShaderCache.h"
#include "Engine/Gr/Dx9/Dx9ShaderGen.h"
#include "Services/Token/Token.h"

namespace {

// Keeps a copy of what the device holds, so that an unchanged state, shader or constant register
// need not be sent again. State blocks go through ApplyMask, which compares them with the
// context's last masks and values, sends the changes and puts dropped states back to the defaults
// in the tables below. The presets combine small blocks with the separately cached shaders, depth
// and colour-write states. IDxShaderResetDeviceState has to run first on a new or reset device,
// because it makes the cached copy and the device agree.
constexpr u32 N = NODEF;

// Direct3D's value of each render state 0-63 on a new device; NODEF = not managed.
constexpr u32 kRenderDefaults[SHADER_RS_COUNT] = {
    N, N, N, N, N, N, N, N, 3, N, N, N, N, N, N, 0,  // 8 fill solid, 15 alpha test off
    N, N, N, 2, 1, N, 3, N, 0, 8, N, 0, N, N, N, N,  // 19/20 blend one/zero, 22 cull ccw, 24/25 alpha ref/func, 27
    N, N, 0, N, N, N, N, N, N, N, N, N, N, N, N, N,  // 34 fog colour
    N, N, N, N, N, N, N, 1, 8, N, N, N, N, N, N, N,  // 55 stencil pass keep, 56 stencil func always
};

// Indexed by sampler state number. A NODEF entry has no default to go back to, so a block that
// sets such a state trips the assert in IDxShaderGetDefaultSamplerState once a later block drops
// it.
constexpr u32 kSamplerDefaults[SHADER_SAMPLER_STATE_COUNT] = {
    N, 1, 1, N, N, 1, 1, 0, 0, N, 1, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N, N,
};

// Stage 0 and stages 1-7; the texture-coordinate index (11) of stages 1-7
// defaults to the stage number.
constexpr u32 kStageDefaults[2][SHADER_TSS_COUNT] = {
    {N, 4, 2, 1, 2, 2, 1, 0, 0, 0, 0, 0, N, N, N, N, N, N, N, N, N, N, N, N, 0, N, N, N, N, N, N, N},
    {N, 1, 2, 1, 1, 2, 1, 0, 0, 0, 0, N, N, N, N, N, N, N, N, N, N, N, N, N, 0, N, N, N, N, N, N, N},
};

// vs_2_0: oPos = v0 transformed by c0-c3 (one dp4 per component).
constexpr u32 kDefaultVertexShader[] = {
    0xFFFE0200,
    0x0200001F, 0x80000000, 0x900F0000,                // dcl_position v0
    0x03000009, 0xC0010000, 0x90E40000, 0xA0E40000,    // dp4 oPos.x, v0, c0
    0x03000009, 0xC0020000, 0x90E40000, 0xA0E40001,    // dp4 oPos.y, v0, c1
    0x03000009, 0xC0040000, 0x90E40000, 0xA0E40002,    // dp4 oPos.z, v0, c2
    0x03000009, 0xC0080000, 0x90E40000, 0xA0E40003,    // dp4 oPos.w, v0, c3
    0x0000FFFF,
};
// ps_2_0: oC0 = (0, 0, 0, 0).
constexpr u32 kDefaultPixelShader[] = {
    0xFFFF0200,
    0x05000051, 0xA00F0000, 0, 0, 0, 0,  // def c0, 0, 0, 0, 0
    0x02000001, 0x800F0800, 0xA0E40000,  // mov oC0, c0
    0x0000FFFF,
};

// Reads the raw default, which may be NODEF; IDxShaderGetDefaultStageState adds the check for
// that. The texture-coordinate index is computed, so stage 3 gives 3, while stage 0 falls through
// to its table entry, 0.
u32 StageDefault(u32 state, u32 stage) {
    ASSERTMSG(state < SHADER_TSS_COUNT, "index < SHADER_TSS_COUNT");
    if (state == D9TSS_TEXCOORDINDEX && stage)
        return stage;
    return kStageDefaults[stage ? 1 : 0][state];
}

// One mask of a block: states of the old mask not in the new one go back to
// their default; states of the new mask are set when new or changed.
template <typename Set, typename Default>
const u32* ApplyMask(u32* currMask, u32* values, u32 base, u32 newMask, const u32* in, Set set, Default def) {
    // With a cached mask of 0b0110 and a new one of 0b0011, gone is 0b0100 and state 2 returns to
    // its default. The old value stays in the array but means nothing while its mask bit is clear.
    for (u32 gone = *currMask & ~newMask; gone; gone &= gone - 1) {
        const u32 bit = std::countr_zero(gone);
        set(base + bit, def(base + bit));
    }
    // The values are packed without gaps, lowest bit first, so the input must advance for each set
    // bit even when nothing is sent.
    for (u32 bits = newMask; bits; bits &= bits - 1) {
        const u32 bit = std::countr_zero(bits);
        const u32 value = *in++;
        // A clear bit in the old mask means the stored value is stale, so the state is sent even
        // if the numbers happen to match.
        if (!(*currMask & (1u << bit)) || values[base + bit] != value) {
            set(base + bit, value);
            values[base + bit] = value;
        }
    }
    *currMask = newMask;
    // Returns the position after the last value used: a render-state block carries on from there
    // with its second mask, and the callers check the block length against it.
    return in;
}

}  // namespace

// The state number is logged before the assert, whose text does not say which state lacked a
// default.
u32 IDxShaderGetDefaultRenderState(u32 state) {
    ASSERTMSG(state < SHADER_RS_COUNT, "index < SHADER_RS_COUNT");
    const u32 result = kRenderDefaults[state];
    if (result == NODEF)
        LogPrintf(LOG_ERROR, "index %u\n", state);
    ASSERTMSG(result != NODEF, "result != NODEF");
    return result;
}

u32 IDxShaderGetDefaultSamplerState(u32 state) {
    ASSERTMSG(state < SHADER_SAMPLER_STATE_COUNT, "index < SHADER_SAMPLER_STATE_COUNT");
    const u32 result = kSamplerDefaults[state];
    ASSERTMSG(result != NODEF, "result != NODEF");
    return result;
}

u32 IDxShaderGetDefaultStageState(u32 state, u32 stage) {
    const u32 result = StageDefault(state, stage);
    ASSERTMSG(result != NODEF, "result != NODEF");
    return result;
}

// Takes any number, since the range is tested first, whereas the getters above assert on one that
// is out of range.
bool IDxShaderIsManagedRenderState(u32 state) {
    return state < SHADER_RS_COUNT && kRenderDefaults[state] != NODEF;
}

bool IDxShaderIsManagedSamplerState(u32 state) {
    return state < SHADER_SAMPLER_STATE_COUNT && kSamplerDefaults[state] != NODEF;
}

// The count is in words and includes both masks: {0x00400000, 0, 1} has a count of 3. The second
// mask is applied with base 32, so its bit 2 is state 34.
void IDxShaderApplyStates(DxDeviceContext* context, u32 count, const u32* block) {
    ASSERTMSG(count >= 2, "count >= 2");
    ASSERTMSG(count == 2 + u32(std::popcount(block[0])) + u32(std::popcount(block[1])), "count == 2 + bits");
    DxStateCache& s = context->state;
    ID9Device* device = context->device;
    auto set = [device](u32 state, u32 value) { DX_CHECK(device->SetRenderState(state, value)); };
    const u32* in = block + 2;
    in = ApplyMask(&s.rsMask[0], s.rsValue, 0, block[0], in, set, IDxShaderGetDefaultRenderState);
    in = ApplyMask(&s.rsMask[1], s.rsValue, 32, block[1], in, set, IDxShaderGetDefaultRenderState);
    ASSERTMSG(in == block + count, "state == term");
}

namespace {

// A one-mask block (sampler or stage) against its own mask and values.
template <typename Set, typename Default>
void ApplyBlock(u32* mask, u32* values, u32 count, const u32* block, Set set, Default def) {
    ASSERTMSG(count >= 1, "count >= 1");
    ASSERTMSG(count == 1 + u32(std::popcount(block[0])), "count == 1 + bits");
    const u32* in = ApplyMask(mask, values, 0, block[0], block + 1, set, def);
    ASSERTMSG(in == block + count, "state == term");
}

}  // namespace

// Each sampler has its own mask and values, so a block for one leaves the others alone. The
// one-word block {0} puts the sampler's cached states back to their defaults.
void IDxShaderApplySamplerStates(DxDeviceContext* context, u32 sampler, u32 count, const u32* block) {
    ASSERTMSG(sampler < SHADER_MAX_SAMPLERS, "sampler < SHADER_MAX_SAMPLERS");
    DxStateCache& s = context->state;
    ID9Device* device = context->device;
    auto set = [device, sampler](u32 state, u32 value) { DX_CHECK(device->SetSamplerState(sampler, state, value)); };
    ApplyBlock(&s.samplerMask[sampler], s.samplerValue[sampler], count, block, set, IDxShaderGetDefaultSamplerState);
}

// Works as for samplers, except that a default can depend on the stage, so the lambda carries the
// stage number into the lookup.
void IDxShaderApplyStageStates(DxDeviceContext* context, u32 stage, u32 count, const u32* block) {
    ASSERTMSG(stage < SHADER_MAX_STAGES, "stage < SHADER_MAX_STAGES");
    DxStateCache& s = context->state;
    ID9Device* device = context->device;
    auto set = [device, stage](u32 state, u32 value) { DX_CHECK(device->SetTextureStageState(stage, state, value)); };
    auto def = [stage](u32 state) { return IDxShaderGetDefaultStageState(state, stage); };
    ApplyBlock(&s.stageMask[stage], s.stageValue[stage], count, block, set, def);
}

// Changes one state outside a block but records it in the same mask, so the next
// IDxShaderApplyStates sees it and restores the default unless its block names the state.
void IDxShaderSetRenderState(DxDeviceContext* context, u32 state, u32 value) {
    ASSERTMSG(state < SHADER_RS_COUNT, "renderState < SHADER_RS_COUNT");
    DxStateCache& s = context->state;
    // State 34 is bit 2 of the second mask word: 34 & 31 is 2 and 34 >> 5 is 1.
    const u32 bit = 1u << (state & 31);
    u32& mask = s.rsMask[state >> 5];
    const u32 def = kRenderDefaults[state];
    const u32 current = (mask & bit) ? s.rsValue[state] : def;
    if (current == value)
        return;
    DX_CHECK(context->device->SetRenderState(state, value));
    // A state put back to its default leaves the mask, which keeps the rule that a clear bit means
    // the default is on the device.
    if (value == def) {
        mask &= ~bit;
    } else {
        mask |= bit;
        s.rsValue[state] = value;
    }
}

// Sends its states without comparing, because what the cache held before says nothing about a
// fresh device. The shader cache and the default shaders are made when missing and otherwise kept.
void IDxShaderResetDeviceState(DxDeviceContext* context) {
    DxStateCache& s = context->state;
    ID9Device* device = context->device;
    s.rsMask[0] = s.rsMask[1] = 0;
    std::memset(s.samplerMask, 0, sizeof s.samplerMask);
    std::memset(s.stageMask, 0, sizeof s.stageMask);
    std::memset(s.rsValue, 0, sizeof s.rsValue);
    if (!context->shaderCache)
        context->shaderCache = IDxShaderCacheCreate(device);
    for (u32 i = 0; i < SHADER_RS_COUNT; ++i)
        if (kRenderDefaults[i] != NODEF)
            DX_CHECK(device->SetRenderState(i, kRenderDefaults[i]));
    for (u32 sampler = 0; sampler < 8; ++sampler)
        for (u32 i = 0; i < SHADER_SAMPLER_STATE_COUNT; ++i)
            if (kSamplerDefaults[i] != NODEF)
                DX_CHECK(device->SetSamplerState(sampler, i, kSamplerDefaults[i]));
    // The texture-coordinate index of stages 1-7 is NODEF in the table and is not sent here: a new
    // or reset device already has it equal to the stage number.
    for (u32 stage = 0; stage < SHADER_MAX_STAGES; ++stage)
        for (u32 i = 0; i < SHADER_TSS_COUNT; ++i)
            if (const u32 value = kStageDefaults[stage ? 1 : 0][i]; value != NODEF)
                DX_CHECK(device->SetTextureStageState(stage, i, value));
    // The columns are sampler, address U, address V, mag, min and mip filter; the two rows differ
    // only in sampler and mip filter. These calls leave samplerMask alone, so the cache holds no
    // record of them.
    const u32 fixedSamplers[2][6] = {{15, 3, 3, 2, 2, 1}, {13, 3, 3, 2, 2, 2}};
    for (const u32* f : fixedSamplers) {
        DX_CHECK(device->SetSamplerState(f[0], D9SAMP_ADDRESSU, f[1]));
        DX_CHECK(device->SetSamplerState(f[0], D9SAMP_ADDRESSV, f[2]));
        DX_CHECK(device->SetSamplerState(f[0], D9SAMP_MAGFILTER, f[3]));
        DX_CHECK(device->SetSamplerState(f[0], D9SAMP_MINFILTER, f[4]));
        DX_CHECK(device->SetSamplerState(f[0], D9SAMP_MIPFILTER, f[5]));
    }
    // The cached registers are sent as they stand, not cleared, so constants set before a reset
    // are on the device again and later compares against the cache hold.
    DX_CHECK(device->SetPixelShaderConstantF(0, &s.psConst[0][0], 32));
    DX_CHECK(device->SetVertexShaderConstantF(0, &s.vsConst[0][0], 64));
    if (!s.defaultPixelShader)
        DX_CHECK(device->CreatePixelShader(kDefaultPixelShader, &s.defaultPixelShader));
    if (!s.defaultVertexShader)
        DX_CHECK(device->CreateVertexShader(kDefaultVertexShader, &s.defaultVertexShader));
    // What the device holds now: no shaders, the default depth states.
    s.pixelShader = nullptr;
    s.vertexShader = nullptr;
    s.lastFvf = 0;
    // The block masks do not cover the depth and colour-write states, so they are tracked in these
    // fields, which SetCached compares against.
    s.depthEnable = s.depthWrite = 1;
    s.colorWrite = 15;
}

// The bound-shader fields are cleared too, because they may point at the shaders just released and
// SetShaders would compare against dead pointers.
void IDxShaderReleaseDefaults(DxDeviceContext* context) {
    DxStateCache& s = context->state;
    D9SafeRelease(s.defaultPixelShader);
    D9SafeRelease(s.defaultVertexShader);
    s.pixelShader = nullptr;
    s.vertexShader = nullptr;
    if (context->shaderCache) {
        IDxShaderCacheDestroy(context->shaderCache);
        context->shaderCache = nullptr;
    }
}

namespace {

void SetCached(ID9Device* device, u32* cached, u32 state, u32 value) {
    if (*cached != value) {
        DX_CHECK(device->SetRenderState(state, value));
        *cached = value;
    }
}

void SetShaders(DxDeviceContext* context, ID9PixelShader* ps, ID9VertexShader* vs) {
    DxStateCache& s = context->state;
    if (s.pixelShader != ps) {
        DX_CHECK(context->device->SetPixelShader(ps));
        s.pixelShader = ps;
    }
    if (s.vertexShader != vs) {
        DX_CHECK(context->device->SetVertexShader(vs));
        s.vertexShader = vs;
    }
}

// Common part of the line and occlusion presets: depth test on and the default shaders bound. The
// callers differ in what may be written; a colorWrite of 15 opens all four channels and 0 closes
// them.
void SetPresetBase(DxDeviceContext* context, u32 depthWrite, u32 colorWrite) {
    DxStateCache& s = context->state;
    ID9Device* device = context->device;
    SetCached(device, &s.depthEnable, D9RS_ZENABLE, 1);
    SetCached(device, &s.depthWrite, D9RS_ZWRITEENABLE, depthWrite);
    SetShaders(context, s.defaultPixelShader, s.defaultVertexShader);
    SetCached(device, &s.colorWrite, D9RS_COLORWRITEENABLE, colorWrite);
}

}  // namespace

void IDxShaderSetUserLineState(DxDeviceContext* context) {
    SetPresetBase(context, 1, 15);
    // Lighting has no cached field, so it is sent on each call.
    DX_CHECK(context->device->SetRenderState(D9RS_LIGHTING, 0));
    const u32 block[] = {0, 0};
    IDxShaderApplyStates(context, 2, block);
}

// With depth and colour writes off a draw changes neither buffer, yet its pixels still pass or
// fail the depth test.
void IDxShaderSetOcclusionState(DxDeviceContext* context) {
    SetPresetBase(context, 0, 0);
    // Bit 22 is the cull mode, set to 1 instead of its default 3; the other managed render states
    // return to their defaults.
    const u32 block[] = {0x00400000, 0, 1};
    IDxShaderApplyStates(context, 3, block);
}

// Draws through the texture stages, whose states Direct3D ignores while a pixel shader is set, so
// the shader is unbound first. The vertex shader, depth and colour-write states stay as they are.
void IDxShaderSetOverlayState(DxDeviceContext* context) {
    DxStateCache& s = context->state;
    if (s.pixelShader) {
        DX_CHECK(context->device->SetPixelShader(nullptr));
        s.pixelShader = nullptr;
    }
    // The mask has bits 19, 20 and 27: source blend 5, destination blend 6 and blending switched
    // on.
    const u32 rs[] = {0x08180000, 0, 5, 6, 1};
    IDxShaderApplyStates(context, 5, rs);
    // Bits 5 and 6 are the mag and min filter. Both values equal the defaults, so the managed
    // states of sampler 0 all end up at their defaults.
    const u32 samp[] = {0x60, 1, 1};
    IDxShaderApplySamplerStates(context, 0, 3, samp);
    // The mask 0x3E names states 1 to 5. State 6 is not named and so goes to its stage 0 default,
    // 1.
    const u32 stage[] = {0x3E, 4, 2, 0, 4, 2};
    IDxShaderApplyStageStates(context, 0, 6, stage);
}

// Lower-bound search: lo ends at the first entry whose token is not smaller. For 7 in {3, 7, 9},
// mid 1 moves hi to 1, mid 0 moves lo to 1, and entry 1 matches. A count of 0 gives null without
// reading the list.
const DxMaterialConstant* IDxShaderFindConstantEntry(u32 token, u32 count, const DxMaterialConstant* list) {
    u32 lo = 0, hi = count;
    while (lo < hi) {
        const u32 mid = (lo + hi) / 2;
        if (list[mid].token < token)
            lo = mid + 1;
        else
            hi = mid;
    }
    // When the tokens are all smaller, lo equals count, so the range test has to come before the
    // read.
    return lo < count && list[lo].token == token ? &list[lo] : nullptr;
}

void IDxShaderFindMaterialConstant(u32 token, u32 drawCount, const DxMaterialConstant* drawList, u32 deviceCount,
                                   const DxMaterialConstant* deviceList, float out[4]) {
    ASSERTMSG(token >= DX_CONST_COUNT, "token >= DX_CONST_COUNT");
    const DxMaterialConstant* hit = IDxShaderFindConstantEntry(token, drawCount, drawList);
    if (!hit)
        hit = IDxShaderFindConstantEntry(token, deviceCount, deviceList);
    if (hit) {
        std::memcpy(out, hit->value, 16);
        return;
    }
    char name[8];
    TokenDecode(token, name, sizeof name);
    // Throttled because the same missing constant can come up on draw after draw.
    LOG_THROTTLED(LOG_ERROR, "Shader constant 0x%08x (\"%s\") has not been set.\n", token, name);
    out[0] = out[1] = out[2] = out[3] = 0;
}

// Sets a single register; the count half of the word is ignored.
void IDxDrawSetVertexConstant(const float value[4], DxDeviceContext* context, u32 registerWord) {
    const u32 reg = registerWord & 0xFFFF;
    if (reg >= 64) {
        DX_CHECK(context->device->SetVertexShaderConstantF(reg, value, 1));
        return;
    }
    float* cached = context->state.vsConst[reg];
    // Compares bits, not numbers, so 0 and -0 count as different.
    if (std::memcmp(cached, value, 16) == 0)
        return;
    std::memcpy(cached, value, 16);
    DX_CHECK(context->device->SetVertexShaderConstantF(reg, value, 1));
}

// The word 0x00040010 means 4 registers from register 16. The range is compared and sent as a
// whole, so one changed register sends all four.
void IDxDrawSetVertexConstants(u32 registerWord, const float* values, DxDeviceContext* context) {
    const u32 first = registerWord & 0xFFFF, count = registerWord >> 16;
    if (first >= 64) {
        DX_CHECK(context->device->SetVertexShaderConstantF(first, values, count));
        return;
    }
    // A range that starts in the cached registers is not split, so it must also end there: 62 with
    // a count of 2 fits, 62 with 3 does not.
    ASSERTMSG(first + count <= 64, "first + count <= 64");
    if (std::memcmp(context->state.vsConst[first], values, count * 16) == 0)
        return;
    std::memcpy(context->state.vsConst[first], values, count * 16);
    DX_CHECK(context->device->SetVertexShaderConstantF(first, values, count));
}

void IDxDrawSetPixelConstant(u32 reg, const float value[4], DxDeviceContext* context) {
    ASSERTMSG(reg < 32, "reg < 32");
    float* cached = context->state.psConst[reg];
    // Compares numbers: 0 and -0 count as equal, and a value holding a NaN is sent again each
    // time, since a NaN never equals itself.
    if (cached[0] == value[0] && cached[1] == value[1] && cached[2] == value[2] && cached[3] == value[3])
        return;
    std::memcpy(cached, value, 16);
    DX_CHECK(context->device->SetPixelShaderConstantF(reg, value, 1));
}
