// Upgrades of older material chunks. The pack file has already carried every
// field of the old record into the new one by name and type; these fill in
// what a name-by-name copy cannot. New arrays come from the step's temporary
// heap, which lives until the new record has been encoded.
#include <cstring>

#include "Core/Basics/Error.h"
#include "Engine/Gr/Zmat/Zmat.h"
#include "Services/TempHeap/TempHeap.h"

namespace {

template <typename TOld, typename TNew>
void AssertSameShape(const TOld& oldMaterial, const TNew& newMaterial) {
    ASSERTMSG(newMaterial.techniques.count == oldMaterial.techniques.count,
              "newMaterial.techniqueCount == oldMaterial.techniqueCount");
    for (u32 t = 0; t < oldMaterial.techniques.count; ++t)
        ASSERTMSG(newMaterial.techniques.data[t].passes.count == oldMaterial.techniques.data[t].passes.count,
                  "newTechnique.passCount == oldTechnique.passCount");
}

// Copies of count words on the heap placed at *cursor (null for none).
u32* CopyWords(const PackArray<u32>& from, u32** cursor) {
    if (!from.count)
        return nullptr;
    u32* to = *cursor;
    std::memcpy(to, from.data, from.count * sizeof(u32));
    *cursor += from.count;
    return to;
}

PackArray<u32> Words(const PackArray<u32>& from, u32** cursor) { return {from.count, CopyWords(from, cursor)}; }

// TOOL: every texture-generation code of every texture, through fix.
template <typename TFix>
void FixToolTexGen(void* newData, TFix fix) {
    auto* params = static_cast<ZmatToolParams*>(newData);
    for (u32 t = 0; t < params->textures.count; ++t) {
        PackArray<u32>& codes = params->textures.data[t].texGen;
        for (u32 i = 0; i < codes.count; ++i)
            codes.data[i] = fix(codes.data[i]);
    }
}

}  // namespace

// Version 0 kept a 4-bit source with the space from bit 4; version 1 has a
// 5-bit source with the space from bit 5.
void ZmatToolUpgradeV1(void*, const void*, void* newData, CTempHeap*) {
    FixToolTexGen(newData, [](u32 old) { return ((old & 0x70) * 2) | (old & ~0xF0u); });
}

// Version 1 numbered the value sources upward from 15, version 2 downward
// from 31.
void ZmatToolUpgradeV2(void*, const void*, void* newData, CTempHeap*) {
    FixToolTexGen(newData, [](u32 old) {
        u32 source = old & ZMAT_TEXGEN_SOURCE_MASK;
        u32 space = (old & ZMAT_TEXGEN_SPACE_MASK) >> ZMAT_TEXGEN_SPACE_SHIFT;
        if (source >= 15)
            source = (46 - source) & 31;
        return (old & 0xFFFFFF00u) | (space << ZMAT_TEXGEN_SPACE_SHIFT) | source;
    });
}

// One pass becomes five effect slots sharing one render-state list.
void ZmatDx9UpgradeV1(void*, const void* oldData, void* newData, CTempHeap* heap) {
    const auto& oldMaterial = *static_cast<const ZmatDx9MaterialV0*>(oldData);
    auto& newMaterial = *static_cast<ZmatDx9MaterialV1*>(newData);
    AssertSameShape(oldMaterial, newMaterial);
    for (u32 t = 0; t < oldMaterial.techniques.count; ++t) {
        const auto& oldTechnique = oldMaterial.techniques.data[t];
        auto& newTechnique = newMaterial.techniques.data[t];
        for (u32 p = 0; p < oldTechnique.passes.count; ++p) {
            const ZmatDx9PassV0& oldPass = oldTechnique.passes.data[p];
            ZmatDx9PassV1& newPass = newTechnique.passes.data[p];
            auto* states = static_cast<ZmatDx9RenderStatesV1*>(heap->AllocZero(sizeof(ZmatDx9RenderStatesV1)));
            u32* words = oldPass.renderState.count
                             ? static_cast<u32*>(heap->Alloc(oldPass.renderState.count * sizeof(u32)))
                             : nullptr;
            states->renderStates = Words(oldPass.renderState, &words);
            auto** entries = static_cast<ZmatDx9RenderStatesV1**>(
                heap->Alloc(ZMAT_V1_EFFECTS * sizeof(ZmatDx9RenderStatesV1*)));
            for (u32 k = 0; k < ZMAT_V1_EFFECTS; ++k) {
                entries[k] = states;
                newPass.pixelShader[k] = oldPass.pixelShader;
                newPass.passFlags[k] = oldPass.passFlags;
            }
            newPass.effectRenderStates = {ZMAT_V1_EFFECTS, entries};
        }
    }
}

// The five-way pass becomes seven effect records; the two depth effects
// start as copies of the base effect.
void ZmatDx9UpgradeV2(void*, const void* oldData, void* newData, CTempHeap* heap) {
    const auto& oldMaterial = *static_cast<const ZmatDx9MaterialV1*>(oldData);
    auto& newMaterial = *static_cast<ZmatDx9MaterialV2*>(newData);
    AssertSameShape(oldMaterial, newMaterial);
    for (u32 t = 0; t < oldMaterial.techniques.count; ++t) {
        const auto& oldTechnique = oldMaterial.techniques.data[t];
        auto& newTechnique = newMaterial.techniques.data[t];
        for (u32 p = 0; p < oldTechnique.passes.count; ++p) {
            const ZmatDx9PassV1& oldPass = oldTechnique.passes.data[p];
            ZmatDx9PassV2& newPass = newTechnique.passes.data[p];
            for (u32 k = 0; k < ZMAT_V1_EFFECTS; ++k) {
                // A slot the old list does not have (fewer entries, or a
                // null entry) gets no render states.
                static const PackArray<u32> kNone = {0, nullptr};
                const PackArray<u32>& states =
                    k < oldPass.effectRenderStates.count && oldPass.effectRenderStates.data[k]
                        ? oldPass.effectRenderStates.data[k]->renderStates
                        : kNone;
                u32 words = states.count + oldPass.samplerIndex.count + oldPass.texGen.count +
                            oldPass.texTransform.count;
                u32* cursor = words ? static_cast<u32*>(heap->Alloc(std::size_t(words) * sizeof(u32))) : nullptr;
                ZmatDx9Effect& effect = newPass.effects[k];
                effect.renderStates = Words(states, &cursor);
                effect.samplerIndex = Words(oldPass.samplerIndex, &cursor);
                effect.texGen = Words(oldPass.texGen, &cursor);
                effect.texTransform = Words(oldPass.texTransform, &cursor);
                effect.pixelShader = oldPass.pixelShader[k];
                effect.vertexShader = oldPass.vertexShader;
                effect.vsGenFlags = oldPass.vsGenFlags;
                effect.passFlags = oldPass.passFlags[k];
            }
            newPass.effects[ZMAT_EFFECT_DEPTH_OUTPUT] = newPass.effects[ZMAT_EFFECT_BASE];
            newPass.effects[ZMAT_EFFECT_DEPTH_PREPASS] = newPass.effects[ZMAT_EFFECT_BASE];
        }
    }
}

// Versions 4 and 5 share their layout: nothing changes.
void ZmatDx9UpgradeV5(void*, const void* oldData, void* newData, CTempHeap*) {
    AssertSameShape(*static_cast<const ZmatDx9MaterialV2*>(oldData), *static_cast<const ZmatDx9MaterialV2*>(newData));
}

// The triangle sort moves from the first technique into the material
// settings; GRMT has been brought to its newest version before DX9S. A file
// without GRMT keeps none, and its DX9S is upgraded all the same.
//
// Older files know no depth-shadow effect. The name-by-name copy would leave
// that slot zero (no render states, shader indices that may name shaders of
// the wrong kind), which nothing can draw; the slot becomes a copy of the
// base effect and the settings say that the material casts no shadows, as
// the compiler writes a source without a depth-shadow effect.
void ZmatDx9UpgradeV6(void* context, const void* oldData, void* newData, CTempHeap*) {
    const auto& oldMaterial = *static_cast<const ZmatDx9MaterialV2*>(oldData);
    auto& newMaterial = *static_cast<ZmatDx9Material*>(newData);
    AssertSameShape(oldMaterial, newMaterial);
    for (u32 t = 0; t < newMaterial.techniques.count; ++t) {
        const ZmatDx9Technique& technique = newMaterial.techniques.data[t];
        for (u32 p = 0; p < technique.passes.count; ++p) {
            ZmatDx9Effect* effects = technique.passes.data[p].effects;
            effects[ZMAT_EFFECT_DEPTH_SHADOW] = effects[ZMAT_EFFECT_BASE];
        }
    }
    auto* file = static_cast<IPackFile*>(context);
    auto* settings = static_cast<ZmatGr*>(file->LockChunk(ZMAT_CHUNK_GRMT, ZMAT_GRMT_VERSION, g_zmatGr, nullptr));
    if (!settings)
        return;
    settings->sortTri = oldMaterial.techniques.count ? u8(oldMaterial.techniques.data[0].sortTri) : 0;
    settings->flags |= ZMAT_SHADER_FLAG_DISABLE_SHADOWS;
    file->UnlockChunk(ZMAT_CHUNK_GRMT);
}
