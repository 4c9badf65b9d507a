// Effect shaders from material files: the material's DX9S chunk, one
// technique chosen for the device by its shader versions and quality level,
// and per pass and effect slot the ready state: cull mode, the registered
// pixel and vertex shaders, texture numbers and sampler blocks per stage.
//
// The chunk comes from a file, so everything the device state cache would
// assert on is checked when the shader is built: block lengths, states the
// cache does not manage (dropped with a line in the log), shader and sampler
// indices, shader kinds, and pixel shaders the device refuses. A chunk that
// fails these checks gives a shader without passes, and the registry falls
// back on a stage shader.
#include <bit>
#include <cstring>
#include <vector>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"
#include "Engine/Gr/Dx9/Dx9Shader.h"
#include "Engine/Gr/Dx9/Dx9ShaderCache.h"
#include "Engine/Gr/Dx9/Dx9ShaderConst.h"
#include "Engine/Gr/Dx9/Dx9State.h"
#include "Engine/Gr/Zmat/Zmat.h"

namespace {

constexpr u32 NONE = 0xFFFFFFFFu;
constexpr u32 DX9S_VERSION = 6;
constexpr u32 SHADERFLAG_CULL_CCW = 0x4, SHADERFLAG_CULL_CW = 0x8, SHADERFLAG_CULL_NONE = 0x10;
constexpr u32 PASSFLAG_CULL_CCW = 0x1, PASSFLAG_CULL_CW = 0x2;

// One effect slot of a pass, ready to apply.
struct EffectEntry {
    u32 cullMode = D9CULL_NONE;
    u32 pixelShaderId = NONE;
    u32 vertexShaderId = NONE;
    u32 vsGenFlags = 0;
    std::vector<i32> textureNumbers;  // per sampler stage
    // Word 0 = stage count n, words 1..n = where each stage's block starts,
    // then the blocks.
    std::vector<u32> samplerBlocks;
    std::vector<u32> renderStates;  // the effect's block, managed states only
    // Samplers the pixel shader declares as cubes / as 2D, and those already
    // reported for a texture of the other kind (once per sampler).
    u32 cubeSamplers = 0;
    u32 flatSamplers = 0;
    u32 reported = 0;
};

// The sampler declarations of a pixel shader of version 2 or later: bit s of
// `cube` / `flat` for each "dcl_cube s<s>" / "dcl_2d s<s>". Older versions
// and shaders cut short give what was read.
void DeclaredSamplers(const u32* tokens, u32 count, u32* cube, u32* flat) {
    *cube = *flat = 0;
    if (!tokens || count < 2 || (tokens[0] >> 16) != 0xFFFF || ((tokens[0] >> 8) & 0xFF) < 2)
        return;
    for (u32 i = 1; i < count && tokens[i] != 0x0000FFFF;) {
        const u32 op = tokens[i] & 0xFFFF;
        const u32 length = op == 0xFFFE ? (tokens[i] >> 16) & 0x7FFF : (tokens[i] >> 24) & 0xF;
        if (op == 0x1F && length >= 2 && i + 2 < count) {
            const u32 kind = (tokens[i + 1] >> 27) & 0xF, reg = tokens[i + 2];
            const u32 file = ((reg >> 28) & 7) | ((reg >> 8) & 0x18), index = reg & 0x7FF;
            if (file == 10 && index < 32 && kind == 3)  // a cube sampler register
                *cube |= 1u << index;
            else if (file == 10 && index < 32 && kind == 2)
                *flat |= 1u << index;
        }
        i += 1 + length;
    }
}

struct PassEntry {
    EffectEntry effects[ZMAT_SHADER_EFFECTS];
};

}  // namespace

namespace IDx9 {

class CDxShaderBinary final : public CDxShader {
public:
    CDxShaderBinary(DxDeviceContext* context, u32 shaderId) : CDxShader(context, shaderId) {}

    ~CDxShaderBinary() override {
        m_context->passSamplersReported = nullptr;  // may point into m_passes
        IDxShaderCache* cache = m_context->shaderCache;
        for (PassEntry& pass : m_passes)
            for (EffectEntry& e : pass.effects) {
                if (cache && e.pixelShaderId != NONE)
                    IDxShaderCacheReleaseShaderData(cache, e.pixelShaderId);
                if (cache && e.vertexShaderId != NONE)
                    IDxShaderCacheReleaseShaderData(cache, e.vertexShaderId);
            }
    }

    void Build() {
        m_context->passSamplersReported = nullptr;  // may point into m_passes
        const DdiCallbackTable* up = IDxUpcalls();
        u32 shaderFlags = 0;
        if (up && up->DdiShaderGetChunk)
            m_data = static_cast<const ZmatDx9Material*>(
                up->DdiShaderGetChunk(m_shaderId, ZMAT_CHUNK_DX9S, DX9S_VERSION, &shaderFlags));
        if (m_data && m_context->shaderCache) {
            const u32 ps = m_context->adapter.pixelShaderVersion & 0xFFFF;
            const u32 vs = m_context->adapter.vertexShaderVersion & 0xFFFF;
            const u32 quality = m_context->shaderQuality;
            if (quality && m_data->techniques.count) {
                m_technique = ChooseTechnique(ps, vs, quality);
                if (m_technique != NONE && !BuildPasses(shaderFlags))
                    DropPasses();
            }
        }
        if (!m_passes.empty()) {
            if (up && up->DdiIdMarkResident)
                up->DdiIdMarkResident(m_context->deviceId, DDI_ID_SHADER, m_shaderId);
            return;
        }
        m_data = nullptr;
        m_technique = NONE;
    }

    u32 ApplyPass(u32 pass, u32 effect, const TArray<DxConstBinding>** pixelConstants, u32* stageCount,
                  const i32** textureNumbers, u32* texGenCount, const u32** texGen, u32* passFlags) override {
        if (pass >= m_passes.size())
            return 0;
        const ZmatDx9Effect& d = FileEffect(pass, effect);
        EffectEntry& e = m_passes[pass].effects[effect];

        *stageCount = d.samplerIndex.count;
        *textureNumbers = e.textureNumbers.data();
        *texGenCount = d.texGen.count;
        *texGen = d.texGen.data;
        *passFlags = d.passFlags;
        m_context->passCubeSamplers = e.cubeSamplers;
        m_context->passFlatSamplers = e.flatSamplers;
        m_context->passSamplersReported = &e.reported;

        IDxShaderApplyStates(m_context, u32(e.renderStates.size()), e.renderStates.data());  // culling included
        const u32* blocks = e.samplerBlocks.data();
        for (u32 i = 0; i < d.samplerIndex.count; ++i) {
            const u32* block = blocks + blocks[1 + i];
            IDxShaderApplySamplerStates(m_context, i, 1 + u32(std::popcount(block[0])), block);
        }
        const TArray<DxConstBinding>* bindings = nullptr;
        ID9PixelShader* pixelShader = IDxShaderCacheGetPixelShader(m_context->shaderCache, &bindings, e.pixelShaderId);
        if (pixelShader != m_context->state.pixelShader) {
            m_context->state.pixelShader = pixelShader;
            DX_CHECK(m_context->device->SetPixelShader(pixelShader));
        }
        *pixelConstants = bindings;
        return 1;
    }

    u32 GetPassCount() override { return u32(m_passes.size()); }

    void GetPassInfo(u32 pass, u32 effect, u32* vertexShaderId, u32* genFlags, u32* texGenCount,
                     const u32** texGen) override {
        ASSERTMSG(pass < m_passes.size(), "passIndex < m_passes.Count()");
        const ZmatDx9Effect& d = FileEffect(pass, effect);
        const EffectEntry& e = m_passes[pass].effects[effect];
        *vertexShaderId = e.vertexShaderId;
        *genFlags = e.vsGenFlags;
        *texGenCount = d.texGen.count;
        *texGen = d.texGen.data;
    }

    bool IsValid() override { return m_technique != NONE; }


private:
    // The file's record of an effect of a pass of the chosen technique.
    const ZmatDx9Effect& FileEffect(u32 pass, u32 effect) const {
        ASSERTMSG(m_data, "m_data");
        ASSERTMSG(m_technique != NONE, "m_technique != (unsigned)-1");
        ASSERTMSG(effect < ZMAT_SHADER_EFFECTS, "fx < ZMAT_SHADER_EFFECTS");
        const ZmatDx9Technique& technique = m_data->techniques.data[m_technique];
        ASSERTMSG(pass < technique.passes.count, "index < technique.passCount");
        return technique.passes.data[pass].effects[effect];
    }

    u32 ChooseTechnique(u32 ps, u32 vs, u32 quality) const {
        u32 lastFit = NONE;
        bool chosen = false;
        for (u32 t = 0; t < m_data->techniques.count && !chosen; ++t) {
            const ZmatDx9Technique& technique = m_data->techniques.data[t];
            if (technique.maxPsVersion > ps || technique.maxVsVersion > vs)
                continue;
            lastFit = t;
            const char* name = technique.name ? technique.name : "";
            switch (name[0]) {
                case 'h': chosen = quality >= 3; break;
                case 'm': chosen = quality >= 2; break;
                case 'l': chosen = quality >= 1; break;
                default:
                    chosen = true;
                    LogPrintf(LOG_PERF, "Invalid shader technique name '%s'.", name);
                    break;
            }
        }
        return lastFit;
    }

    bool Refuse(const char* what, u32 pass, u32 effect) const {
        LogPrintf(LOG_ERROR, "Material shader %u, technique '%s', pass %u, effect %u: %s; drawn without its effect.",
                  m_shaderId, TechniqueName(), pass, effect, what);
        return false;
    }
    const char* TechniqueName() const {
        const char* name = m_data->techniques.data[m_technique].name;
        return name ? name : "";
    }

    // Registers shader record `index` of the chunk; kind 0xFFFF for pixel
    // shaders, 0xFFFE for vertex shaders (the version token's high half).
    // The device reads bytecode up to its end token: it must lie within the
    // record's tokens.
    bool Register(u32 index, u32 kind, u32* id) const {
        const ZmatDx9Shader& s = m_data->shaders.data[index];
        if (!s.shader.count || !s.shader.data || !D9ShaderTokenCount(s.shader.data, kind, s.shader.count) ||
            s.constRegisters.count != s.constTokens.count || !ConstantsFit(s, kind))
            return false;
        const DxShaderRecord record = {s.shader.count,        s.shader.data,     s.constRegisters.count,
                                       s.constRegisters.data, s.constTokens.count, s.constTokens.data};
        *id = IDxShaderCacheAddShaderData(m_context->shaderCache, &record);
        return true;
    }

    // Each row of the constant table: one to four registers (any number for
    // the bones of a vertex shader) within the shader's constant registers
    // (32 of a pixel shader, the state cache's; 256 of a vertex shader).
    static bool ConstantsFit(const ZmatDx9Shader& s, u32 kind) {
        if (s.constRegisters.count && (!s.constRegisters.data || !s.constTokens.data))
            return false;
        const u32 limit = kind == 0xFFFF ? 32 : DX_VS_CONST_REGISTERS;
        for (u32 i = 0; i < s.constRegisters.count; ++i) {
            const u32 first = s.constRegisters.data[i] & 0xFFFF, count = s.constRegisters.data[i] >> 16;
            const bool bones = kind == 0xFFFE && IDxShaderFindConstantIndex(s.constTokens.data[i]) == DX_CONST_BONES;
            if ((!bones && (count == 0 || count > 4)) || first + count > limit)
                return false;
        }
        return true;
    }

    // A packed block from the file with only the states the cache manages;
    // false when its length disagrees with its masks.
    template <typename Managed>
    bool Filter(const PackArray<u32>& in, u32 maskWords, Managed managed, std::vector<u32>* out,
                bool* dropped) const {
        if (in.count < maskWords || !in.data)
            return false;
        u32 bits = 0;
        for (u32 m = 0; m < maskWords; ++m)
            bits += u32(std::popcount(in.data[m]));
        if (in.count != maskWords + bits)
            return false;
        const size_t start = out->size();
        out->resize(start + maskWords, 0);
        const u32* value = in.data + maskWords;
        for (u32 m = 0; m < maskWords; ++m)
            for (u32 mask = in.data[m]; mask; mask &= mask - 1) {
                const u32 state = m * 32 + u32(std::countr_zero(mask));
                const u32 v = *value++;
                if (!managed(state)) {
                    *dropped = true;
                    continue;
                }
                (*out)[start + m] |= 1u << (state & 31);
                out->push_back(v);
            }
        return true;
    }

    bool BuildPasses(u32 shaderFlags) {
        const ZmatDx9Technique& technique = m_data->techniques.data[m_technique];
        if (!technique.passes.count)
            return true;
        if (technique.passes.count > 64)  // more than any compiler writes
            return Refuse("too many passes", technique.passes.count, 0);
        m_passes.resize(technique.passes.count);
        u32 anisotropic = 0;
        const bool aniso = IDxGetMetric(m_context, GR_METRIC_ANISOTROPIC, &anisotropic) && anisotropic == 1;
        bool dropped = false;
        for (u32 p = 0; p < technique.passes.count; ++p)
            for (u32 fx = 0; fx < ZMAT_SHADER_EFFECTS; ++fx) {
                const ZmatDx9Effect& d = technique.passes.data[p].effects[fx];
                EffectEntry& e = m_passes[p].effects[fx];
                if (shaderFlags & SHADERFLAG_CULL_CCW)
                    e.cullMode = D9CULL_CCW;
                else if (shaderFlags & SHADERFLAG_CULL_CW)
                    e.cullMode = D9CULL_CW;
                else if (shaderFlags & SHADERFLAG_CULL_NONE)
                    e.cullMode = D9CULL_NONE;
                else
                    e.cullMode = (d.passFlags & PASSFLAG_CULL_CCW)  ? D9CULL_CCW
                                 : (d.passFlags & PASSFLAG_CULL_CW) ? D9CULL_CW
                                                                    : D9CULL_NONE;
                const u32 n = d.samplerIndex.count;
                if (n > DX_SHADER_MAX_SAMPLERS || (n && !d.samplerIndex.data))
                    return Refuse("more sampler stages than the device has", p, fx);
                if (d.texGen.count > DX_VS_TEXGEN_MAX || (d.texGen.count && !d.texGen.data))
                    return Refuse("more texture-coordinate outputs than a vertex shader has", p, fx);
                for (u32 i = 0; i < n; ++i) {
                    if (d.samplerIndex.data[i] >= m_data->samplers.count)
                        return Refuse("a sampler index past the samplers", p, fx);
                    e.textureNumbers.push_back(i32(m_data->samplers.data[d.samplerIndex.data[i]].textureIndex));
                }
                if (d.pixelShader >= m_data->shaders.count)
                    return Refuse("a pixel-shader index past the shaders", p, fx);
                const ZmatDx9Shader& ps = m_data->shaders.data[d.pixelShader];
                DeclaredSamplers(ps.shader.data, ps.shader.count, &e.cubeSamplers, &e.flatSamplers);
                if (!Register(d.pixelShader, 0xFFFF, &e.pixelShaderId))
                    return Refuse("the pixel shader is no whole pixel shader with its constants", p, fx);
                const TArray<DxConstBinding>* bindings = nullptr;
                if (!IDxShaderCacheGetPixelShader(m_context->shaderCache, &bindings, e.pixelShaderId))
                    return Refuse("the device refuses the pixel shader", p, fx);
                if (d.vertexShader < m_data->shaders.count && !Register(d.vertexShader, 0xFFFE, &e.vertexShaderId))
                    return Refuse("the vertex shader is no whole vertex shader with its constants", p, fx);
                e.vsGenFlags = d.vsGenFlags;
                if (!Filter(d.renderStates, 2, IDxShaderIsManagedRenderState, &e.renderStates, &dropped))
                    return Refuse("the render-state block does not match its masks", p, fx);
                WithCullMode(&e.renderStates, e.cullMode);
                // Sampler blocks: the stage count, where each block starts, the blocks.
                e.samplerBlocks.assign(1 + n, 0);
                e.samplerBlocks[0] = n;
                for (u32 i = 0; i < n; ++i) {
                    e.samplerBlocks[1 + i] = u32(e.samplerBlocks.size());
                    const ZmatDx9Sampler& sampler = m_data->samplers.data[d.samplerIndex.data[i]];
                    std::vector<u32> block;
                    if (!Filter(sampler.state, 1, IDxShaderIsManagedSamplerState, &block, &dropped))
                        return Refuse("a sampler block does not match its mask", p, fx);
                    if (aniso)
                        Anisotropic(&block);
                    e.samplerBlocks.insert(e.samplerBlocks.end(), block.begin(), block.end());
                }
            }
        if (dropped)
            LogPrintf(LOG_PERF,
                      "Material shader %u, technique '%s': states the back end does not manage were left out.",
                      m_shaderId, TechniqueName());
        return true;
    }

    // The cull mode goes into the pass's block (over any the file gave): one
    // block application then sets it only when it changes, where a block
    // without it followed by the single state would put the default back
    // and set the mode again on every pass.
    static void WithCullMode(std::vector<u32>* block, u32 cullMode) {
        u32 values[64] = {};
        const u32 masks[2] = {(*block)[0], (*block)[1]};
        const u32* in = block->data() + 2;
        for (u32 m = 0; m < 2; ++m)
            for (u32 bits = masks[m]; bits; bits &= bits - 1)
                values[m * 32 + u32(std::countr_zero(bits))] = *in++;
        u64 mask = u64(masks[0]) | (u64(masks[1]) << 32);
        mask &= ~(u64(1) << D9RS_CULLMODE);
        if (cullMode != IDxShaderGetDefaultRenderState(D9RS_CULLMODE)) {
            mask |= u64(1) << D9RS_CULLMODE;
            values[D9RS_CULLMODE] = cullMode;
        }
        block->assign({u32(mask), u32(mask >> 32)});
        for (u64 bits = mask; bits; bits &= bits - 1)
            block->push_back(values[std::countr_zero(bits)]);
    }

    // Minification anisotropic, mip filter linear, maximum anisotropy 4,
    // whatever the file gave for those three.
    static void Anisotropic(std::vector<u32>* block) {
        u32 values[32] = {};
        const u32 mask = (*block)[0];
        const u32* in = block->data() + 1;
        for (u32 bits = mask; bits; bits &= bits - 1)
            values[std::countr_zero(bits)] = *in++;
        values[D9SAMP_MINFILTER] = D9TEXF_ANISOTROPIC;
        values[D9SAMP_MIPFILTER] = D9TEXF_LINEAR;
        values[D9SAMP_MAXANISOTROPY] = 4;
        const u32 out = mask | (1u << D9SAMP_MINFILTER) | (1u << D9SAMP_MIPFILTER) | (1u << D9SAMP_MAXANISOTROPY);
        block->assign(1, out);
        for (u32 bits = out; bits; bits &= bits - 1)
            block->push_back(values[std::countr_zero(bits)]);
    }

    void DropPasses() {
        IDxShaderCache* cache = m_context->shaderCache;
        for (PassEntry& pass : m_passes)
            for (EffectEntry& e : pass.effects) {
                if (e.pixelShaderId != NONE)
                    IDxShaderCacheReleaseShaderData(cache, e.pixelShaderId);
                if (e.vertexShaderId != NONE)
                    IDxShaderCacheReleaseShaderData(cache, e.vertexShaderId);
            }
        m_passes.clear();
    }

    const ZmatDx9Material* m_data = nullptr;
    std::vector<PassEntry> m_passes;
    u32 m_technique = NONE;
};

}  // namespace IDx9

IDx9::CDxShader* IDxShaderBinaryCreate(DxDeviceContext* context, u32 shaderId) {
    auto* shader = new IDx9::CDxShaderBinary(context, shaderId);
    shader->Build();
    return shader;
}
