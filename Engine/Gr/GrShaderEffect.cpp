// Pass shaders and their cache.
#include "Engine/Gr/GrShaderEffect.h"

#include <cstring>

#include "Core/Basics/Error.h"

namespace {

// Builds shaders from explicit passes of texture stages and shares identical ones through a cache.
// Creation flattens the passes into one record array, closing each pass with a terminator that
// carries its buffer op, and uses that array as the cache key. On a miss the constructor copies
// the records and derives the shader's flags from them. PlanStages later only copies out one
// pass's slice.
THash<CIGrShaderEffect, GrShaderEffectKey> s_effectCache;
bool s_effectCacheReady = false;

// Buffer ops 17 to 22 stand for the alpha ops.
u32 StoredBufferOp(u32 op) {
    // The mapping is applied before the key is built, so a pass asking for 17 and one asking for 1
    // can share a shader.
    switch (op) {
    case 17: return 1;
    case 18: return 2;
    case 19: return 4;
    case 20: return 5;
    case 21: return 7;
    case 22: return 8;
    default: return op;
    }
}

}  // namespace

// Only the records are hashed. Keys that differ just in flags or in how the records split into
// passes collide here and are told apart by operator==.
u32 GrShaderEffectKey::GetHash() const { return HashBytes(stages, u32(recordCount * sizeof(GrStageDef))); }

bool GrShaderEffectKey::operator==(const GrShaderEffectKey& other) const {
    // The counts are compared before the arrays, so memcmp does not run past the end of the
    // shorter key.
    return !((flags ^ other.flags) & GR_SHADER_IDENTITY_MASK) && passCount == other.passCount &&
           recordCount == other.recordCount && !std::memcmp(stageCount, other.stageCount, passCount * 4u) &&
           !std::memcmp(stages, other.stages, recordCount * sizeof(GrStageDef));
}

CIGrShaderEffect::CIGrShaderEffect(const GrShaderEffectKey& key) {
    m_stageCount.SetCount(key.passCount);
    std::memcpy(m_stageCount.Ptr(), key.stageCount, key.passCount * 4u);
    m_stages.SetCount(key.recordCount);
    std::memcpy(m_stages.Ptr(), key.stages, key.recordCount * sizeof(GrStageDef));
    // The key must point at the members, not at the caller's arrays, which are temporaries in
    // IGrShaderEffectCreate. Resizing m_stageCount or m_stages later would leave it dangling.
    m_key = GrShaderEffectKey{key.flags & GR_SHADER_IDENTITY_MASK, key.passCount, m_stageCount.Ptr(),
                              key.recordCount, m_stages.Ptr()};

    // The identity mask contains none of the flags derived below, so those come from the records
    // and not from the request. COMBINES is assumed here and removed once some pass is found to
    // load.
    u32 flags = m_key.flags | GR_SHADER_COMBINES;
    u32 range = 0, used = 0;
    bool anyLoad = false, allAdd = true, allModulate = true;
    for (u32 i = 0; i < m_stages.Count(); ++i) {
        const GrStageDef& rec = m_stages[i];
        // An alphaOp of GR_TEXOPS marks a pass terminator, whose colorOp is the pass's buffer op
        // rather than a stage op.
        if (rec.alphaOp == GR_TEXOPS) {
            anyLoad |= rec.colorOp == GR_TEXOP_LOAD;
            allAdd &= rec.colorOp == GR_TEXOP_ADD;
            allModulate &= rec.colorOp == GR_TEXOP_MODULATE;
            continue;
        }
        // Negative arrays and GR_TEXARRAY_NONE stay out of the range and the bit set.
        if (rec.texArray >= 0 && rec.texArray < 32) {
            if (u32(rec.texArray) + 1 > range)
                range = u32(rec.texArray) + 1;
            used |= 1u << rec.texArray;
        }
        if (rec.colorOp == GR_TEXOP_BUMP_ENV || rec.alphaOp == GR_TEXOP_BUMP_ENV)
            flags |= GR_SHADER_BUMP_ENV;
        if (rec.texArray == -2 || rec.texArray == -3)
            flags |= GR_SHADER_PROCEDURAL;
        if (rec.args & 0x30C)
            flags |= GR_SHADER_CONSTANT;
        if (rec.args & 0xC30)
            flags |= GR_SHADER_DIFFUSE;
    }
    // The arrays used must run from 0 without gaps. Arrays 0 and 1 give range 2 and bits 3, which
    // match; arrays 0 and 2 give range 3 and bits 5 instead of 7. Testing range first keeps the
    // shift below 32.
    ASSERTMSG(range < 32 && (1u << range) - 1 == used, "(1u << m_texArrayRange) - 1 == texArrayBits");
    if (anyLoad)
        flags &= ~GR_SHADER_COMBINES;
    // Translucency: the first pass that loads makes the shader opaque; a pass
    // that blends without boolean alpha makes it translucent.
    bool booleanAlpha = false;
    for (u32 i = 0; i < m_stages.Count(); ++i) {
        const GrStageDef& rec = m_stages[i];
        if (rec.alphaOp != GR_TEXOPS) {
            // A stage whose alpha op is GR_TEXOP_FIRST_EFFECT leaves the previous stage's answer
            // standing, so the terminator sees the last other stage of its pass.
            if (rec.alphaOp != GR_TEXOP_FIRST_EFFECT)
                booleanAlpha = (rec.texFlags & GR_TEXFLAG_BOOLEAN_ALPHA) != 0;
            continue;
        }
        // A load also cancels translucency set by earlier passes, and the passes after it are not
        // looked at.
        if (rec.colorOp == GR_TEXOP_LOAD) {
            flags &= ~GR_SHADER_TRANSLUCENT;
            break;
        }
        if (rec.colorOp != 1 && rec.colorOp != 2 && rec.colorOp != 16 && !booleanAlpha)
            flags |= GR_SHADER_TRANSLUCENT;
        booleanAlpha = false;
    }
    for (u32 i = 0; i < m_stages.Count(); ++i)
        if (m_stages[i].texFlags & GR_TEXFLAG_WIREFRAME)
            flags |= GR_SHADER_WIREFRAME;
    // Passes that all add, or all modulate, give the same result in any drawing order. A mix such
    // as one add and one modulate does not, so it must be sorted.
    if ((flags & GR_SHADER_TRANSLUCENT) && !allAdd && !allModulate)
        flags |= GR_SHADER_ORDERED;
    m_flags = flags;
    m_texArrayRange = range;
}

CIGrShaderEffect::~CIGrShaderEffect() {
    if (s_effectCacheReady)
        s_effectCache.Remove(this);
}

bool CIGrShaderEffect::PlanStages(u32 pass, u32* stageCount, GrStageDef* stages, u32* lastPass) {
    ASSERTMSG(pass < m_stageCount.Count(), "pass < m_stageCount.Count()");
    // On too little room the caller's count is left as it was and nothing is copied.
    if (stageCount[pass] < m_stageCount[pass])
        return false;
    // Passes lie end to end in m_stages. With counts {3, 2, 4}, pass 2 starts at record 5 and
    // copies 4.
    u32 first = 0;
    for (u32 p = 0; p < pass; ++p)
        first += m_stageCount[p];
    stageCount[pass] = m_stageCount[pass];
    std::memcpy(stages, m_stages.Ptr() + first, m_stageCount[pass] * sizeof(GrStageDef));
    *lastPass = pass + 1 == m_stageCount.Count() ? 1 : 0;
    return true;
}

CIGrShaderEffect* IGrShaderEffectCreate(u32 passCount, const u32* bufferOp, const u32* stageCount,
                                        u32 stageTotalCount, const i32* texLayer, const u32* args,
                                        const u32* texColorOp, const u32* texAlphaOp, const u32* texFlags,
                                        const i32* texArray, u32 requestedFlags) {
    TArray<u32> counts;
    TArray<GrStageDef> records;
    counts.SetCount(passCount);
    // One extra record per pass holds its terminator: two passes of 1 and 2 stages need 5 records,
    // with counts {2, 3}.
    records.SetCount(stageTotalCount + passCount);
    u32 stage = 0, out = 0;
    for (u32 pass = 0; pass < passCount; ++pass) {
        counts[pass] = stageCount[pass] + 1;
        u32 passBits = 0;
        for (u32 i = 0; i < stageCount[pass]; ++i, ++stage) {
            ASSERTMSG(stage < stageTotalCount, "stage < stageTotalCount");
            // Stage ops must stay below GR_TEXOPS, or a stage could be mistaken for a terminator.
            ASSERTMSG(texColorOp[stage] < GR_TEXOPS, "texColorOp[stage] < GR_TEXOPS");
            ASSERTMSG(texAlphaOp[stage] < GR_TEXOPS, "texAlphaOp[stage] < GR_TEXOPS");
            GrStageDef& rec = records[out++];
            rec.args = args ? args[stage] : 0;
            rec.colorOp = texColorOp[stage];
            rec.alphaOp = texAlphaOp[stage];
            rec.texFlags = (texFlags ? texFlags[stage] : 0) | passBits;
            rec.texLayer = texLayer[stage];
            rec.texArray = texArray ? texArray[stage] : 0;
            if (rec.texArray < 0)
                rec.texFlags |= DDI_TEXFLAG_PROCEDURAL_3D;
            else
                rec.texFlags &= ~GR_TEXFLAG_PROJECT;
            if (rec.colorOp == GR_TEXOP_BUMP_ENV || rec.alphaOp == GR_TEXOP_BUMP_ENV)
                rec.texFlags |= GR_TEXFLAG_BUMP_ENV;
            // Collected after the adjustments above. Each later stage of the pass inherits these
            // bits, and the terminator receives the whole set; the next pass starts again from 0.
            passBits |= rec.texFlags & (GR_TEXFLAG_PASS_CARRY | GR_TEXFLAG_WIREFRAME);
        }
        records[out++] = GrStageDef{0x7FFFFFFF, StoredBufferOp(bufferOp[pass]), GR_TEXOPS, passBits, -1,
                                    GR_TEXARRAY_NONE};
    }
    // The per-pass counts must add up to the total, otherwise some records at the end would never
    // be filled.
    ASSERTMSG(stage == stageTotalCount, "stage == stageTotalCount");

    const GrShaderEffectKey key{requestedFlags & GR_SHADER_IDENTITY_MASK, passCount, counts.Ptr(), records.Count(),
                                records.Ptr()};
    if (!s_effectCacheReady) {
        s_effectCache.Init(LIST_LINK_OFFSET(CIGrShaderEffect, m_link), 8);
        s_effectCacheReady = true;
    }
    // The key still points at the local arrays, which is enough for a search. Insertion uses the
    // new shader's own key.
    if (CIGrShaderEffect* found = s_effectCache.Find(key))
        return found;
    auto* shader = new CIGrShaderEffect(key);
    s_effectCache.Insert(shader, shader->GetKey().GetHash());
    return shader;
}

void IGrShaderEffectCacheDestroy() {
    if (s_effectCacheReady) {
        s_effectCache.Destroy();
        // Clearing the flag makes the destructor skip its removal and lets the next creation set
        // the cache up again.
        s_effectCacheReady = false;
    }
}
