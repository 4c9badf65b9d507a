// Shader objects, layer shaders and their cache, and the shader up-calls.
#include "Engine/Gr/GrShader.h"

#include <cstring>

#include "Core/Basics/BitMath.h"
#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"

namespace {

// Layer shaders shared by key, linked through their m_link member. The table is usable only while
// s_normalCacheReady is true: the first IGrShaderNormalCreate sets it up, and the shader
// destructor tests the flag before touching the table.
THash<CIGrShaderNormal, GrShaderNormalKey> s_normalCache;
bool s_normalCacheReady = false;

// One FNV-1a step taken over a whole 32-bit word instead of a byte. Each step depends on the
// previous h, so the order in which values are mixed matters.
void MixHash(u32& h, u32 value) { h = (h ^ value) * 16777619u; }

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers
// ---------------------------------------------------------------------------

void GrShaderDefaultPlan(u32 pass, u32* stageCount, GrStageDef* stages) {
    // The count is stored at the pass index, while the records go to the start of stages, which
    // needs room for two. The second record is the closing one that GrShaderFinishStages leaves
    // without arguments.
    stageCount[pass] = 2;
    stages[0] = GrStageDef{0x10, GR_TEXOP_LOAD, GR_TEXOP_FIRST_EFFECT, 0, -1, -1};
    stages[1] = GrStageDef{0, GR_TEXOP_LOAD, GR_TEXOPS, 0, -1, -1};
}

// Fills in the argument bits of each stage from its texture flags, and replaces an operation whose
// flags name no source for it. A count of 0 touches nothing.
void GrShaderFinishStages(u32 count, GrStageDef* stages) {
    for (u32 i = 0; i < count; ++i) {
        GrStageDef& rec = stages[i];
        rec.args = 0;
        // The last record only closes the list: its args become 0 and its operations stay as
        // planned.
        if (i + 1 == count)
            break;
        const bool first = i == 0;
        const bool textured = rec.texLayer != -1;
        const u32 flags = rec.texFlags;
        if (textured) {
            rec.args = 0x1;
            // Only the first stage looks at the flags when it has a texture; later textured stages
            // keep plain 0x1. With no colour source flagged, the first stage has nothing to
            // combine with and becomes a load.
            if (first) {
                if (flags & GR_TEXFLAG_ARG_COLOR_DIFFUSE)
                    rec.args = 0x401;
                else if (flags & (GR_TEXFLAG_ARG_COLOR_CONSTANT | GR_TEXFLAG_DXTL))
                    rec.args = 0x101;
                else
                    rec.colorOp = GR_TEXOP_LOAD;
            }
        } else if (flags & GR_TEXFLAG_ARG_COLOR_DIFFUSE) {
            rec.args = 0x10;
        } else if (flags & GR_TEXFLAG_ARG_COLOR_CONSTANT) {
            rec.args = 0x4;
        } else {
            rec.colorOp = GR_TEXOP_FIRST_EFFECT;
        }
        // No alpha effect means no alpha argument bits, so args keeps just the colour part set
        // above.
        if (rec.alphaOp == GR_TEXOP_FIRST_EFFECT)
            continue;
        if (textured) {
            // Alpha bits are added to the colour bits. A textured first stage with diffuse colour
            // and constant alpha goes 0x401, then 0x403, then 0x603; an untextured stage with both
            // diffuse flags ends at 0x10 | 0x20 = 0x30.
            rec.args |= 0x2;
            if (first) {
                if (flags & GR_TEXFLAG_ARG_ALPHA_DIFFUSE)
                    rec.args |= 0x800;
                else if (flags & GR_TEXFLAG_ARG_ALPHA_CONSTANT)
                    rec.args |= 0x200;
                else
                    rec.alphaOp = GR_TEXOP_LOAD;
            }
        } else if (flags & GR_TEXFLAG_ARG_ALPHA_DIFFUSE) {
            rec.args |= 0x20;
        } else if (flags & GR_TEXFLAG_ARG_ALPHA_CONSTANT) {
            rec.args |= 0x8;
        } else {
            rec.alphaOp = GR_TEXOP_FIRST_EFFECT;
        }
    }
}

// ---------------------------------------------------------------------------
// Layer shaders
// ---------------------------------------------------------------------------

u32 GrShaderNormalKey::GetHash() const {
    // Mixes exactly what operator== compares, with the same flag mask, so equal keys give equal
    // hashes. A field added to one must be added to the other.
    u32 h = 2166136261u;
    MixHash(h, flags & GR_SHADER_IDENTITY_MASK);
    MixHash(h, layerCount);
    for (u32 i = 0; i < layerCount; ++i) {
        MixHash(h, texOp[i]);
        MixHash(h, u32(texArray[i]));
        MixHash(h, texFlags[i]);
    }
    return h;
}

bool GrShaderNormalKey::operator==(const GrShaderNormalKey& other) const {
    if (((flags ^ other.flags) & GR_SHADER_IDENTITY_MASK) || layerCount != other.layerCount)
        return false;
    // Entries of all three arrays are 4 bytes wide. The layer counts are known to be equal here,
    // so the size fits both keys.
    const std::size_t bytes = std::size_t(layerCount) * 4;
    return !std::memcmp(texOp, other.texOp, bytes) && !std::memcmp(texArray, other.texArray, bytes) &&
           !std::memcmp(texFlags, other.texFlags, bytes);
}

// Copies the layers into the shader's own arrays and points m_key at them, because the incoming
// key may refer to the creator's temporary arrays. These arrays must not be resized afterwards, or
// m_key would dangle. At least one layer is required, since the first and last are read below.
CIGrShaderNormal::CIGrShaderNormal(const GrShaderNormalKey& key) {
    const u32 n = key.layerCount;
    m_texOp.SetCount(n);
    m_texArray.SetCount(n);
    m_texFlags.SetCount(n);
    for (u32 i = 0; i < n; ++i) {
        m_texOp[i] = key.texOp[i];
        m_texArray[i] = key.texArray[i];
        m_texFlags[i] = key.texFlags[i];
    }
    m_key = GrShaderNormalKey{key.flags & GR_SHADER_IDENTITY_MASK, n, m_texOp.Ptr(), m_texArray.Ptr(), m_texFlags.Ptr()};

    // Derived flags.
    u32 flags = m_key.flags;
    u32 range = 0;
    bool allBoolean = true;
    for (u32 i = 0; i < n; ++i) {
        const i32 texArray = m_texArray[i];
        const u32 texFlags = m_texFlags[i];
        // One more than the highest array index used: 0, 3, -2 gives 4, and layers with only
        // negative values give 0.
        if (texArray >= 0 && u32(texArray) + 1 > range)
            range = u32(texArray) + 1;
        if (texArray == -2 || texArray == -3)
            flags |= GR_SHADER_PROCEDURAL;
        if (texFlags & GR_TEXFLAG_DXTL)
            flags |= GR_SHADER_DXTL;
        else if (texFlags & (GR_TEXFLAG_ARG_COLOR_CONSTANT | GR_TEXFLAG_ARG_ALPHA_CONSTANT))
            flags |= GR_SHADER_CONSTANT;
        if (texFlags & (GR_TEXFLAG_ARG_COLOR_DIFFUSE | GR_TEXFLAG_ARG_ALPHA_DIFFUSE))
            flags |= GR_SHADER_DIFFUSE;
        if (!(texFlags & GR_TEXFLAG_BOOLEAN_ALPHA))
            allBoolean = false;
        if (texFlags & GR_TEXFLAG_WIREFRAME)
            flags |= GR_SHADER_WIREFRAME;
    }
    const u32 bottom = m_texOp[0];
    const u32 top = m_texOp[n - 1];
    if (bottom != GR_TEXOP_LOAD)
        flags |= GR_SHADER_COMBINES;
    // An operation of 0 to 2 at the bottom, or of 1 or 2 at the top, makes the whole shader opaque
    // whatever lies between. Otherwise it is translucent unless every layer has boolean alpha.
    const bool opaque = bottom <= 2 || top == 1 || top == 2;
    if (!opaque && !allBoolean) {
        flags |= GR_SHADER_TRANSLUCENT;
        // Repeated adds, or repeated modulates, give the same result in any drawing order. Two ADD
        // layers therefore stay unordered, while ADD followed by MODULATE sets GR_SHADER_ORDERED.
        bool orderFree = bottom == GR_TEXOP_ADD || bottom == GR_TEXOP_MODULATE;
        for (u32 i = 1; i < n && orderFree; ++i)
            orderFree = m_texOp[i] == bottom;
        if (!orderFree)
            flags |= GR_SHADER_ORDERED;
    }
    // Derived flags go here only; m_key keeps the identity bits, so lookups are unaffected by
    // them.
    m_flags = flags;
    m_texArrayRange = range;
}

CIGrShaderNormal::~CIGrShaderNormal() {
    if (s_normalCacheReady)
        s_normalCache.Remove(this);
}

// Has GrStagePlan choose the layers for this pass, completes the arguments, then turns each
// stage's layer index into that layer's texture array. It always returns true, so
// DdiShaderPlanStages never uses the default plan for these shaders.
bool CIGrShaderNormal::PlanStages(u32 pass, u32* stageCount, GrStageDef* stages, u32* lastPass) {
    GrStagePlan(m_texOp.Count(), m_texOp.Ptr(), m_texFlags.Ptr(), pass, stageCount, stages, lastPass);
    const u32 count = stageCount[pass];
    GrShaderFinishStages(count, stages);
    for (u32 i = 0; i < count; ++i) {
        GrStageDef& rec = stages[i];
        if (rec.texLayer == -1) {
            rec.texArray = GR_TEXARRAY_NONE;
        } else {
            ASSERTMSG(u32(rec.texLayer) < m_texArray.Count(), "curr->texLayer < m_texArray.Count()");
            rec.texArray = m_texArray[rec.texLayer];
        }
    }
    return true;
}

// Returns the cached shader for these layers or creates and caches one. Null texFlags or texArray
// stands for zeros in every layer. Flags are normalised before the lookup, so requests differing
// only in bits dropped here share one shader.
CIGrShaderNormal* IGrShaderNormalCreate(u32 layerCount, const u32* texOp, const u32* texFlags, const i32* texArray,
                                        u32 requestedFlags) {
    ASSERTMSG(layerCount && texOp, "layerCount && texOp");
    TArray<u32> flags;
    TArray<i32> arrays;
    flags.SetCount(layerCount);
    arrays.SetCount(layerCount);
    bool anyDxtl = false, anyConstant = false;
    for (u32 i = 0; i < layerCount; ++i) {
        u32 f = texFlags ? texFlags[i] : 0;
        if (texFlags) {
            ASSERTMSG(!(f & GR_TEXFLAG_TEXTURE_IDENTITY) || (f & GR_TEXFLAG_OP_ARG_MASK),
                      "!(flags & GR_TEXFLAG_TEXTURE_IDENTITY) || (flags & GR_TEXFLAG_OP_ARG_MASK)");
            ASSERTMSG(!(f & GR_TEXFLAG_OP_ARG_MASK) || (f & GR_TEXFLAG_ARG_COLOR_MASK) || (f & GR_TEXFLAG_ARG_ALPHA_MASK),
                      "!(flags & GR_TEXFLAG_OP_ARG_MASK) || (flags & GR_TEXFLAG_ARG_COLOR_MASK) || "
                      "(flags & GR_TEXFLAG_ARG_ALPHA_MASK)");
            ASSERTMSG(!(f & (GR_TEXFLAG_ARG_COLOR_MASK | GR_TEXFLAG_ARG_ALPHA_MASK)) || (f & GR_TEXFLAG_OP_ARG_MASK),
                      "!(flags & (GR_TEXFLAG_ARG_COLOR_MASK | GR_TEXFLAG_ARG_ALPHA_MASK)) || "
                      "(flags & GR_TEXFLAG_OP_ARG_MASK)");
            // A value equals its own lowest set bit only when it has at most one bit, so a layer
            // may name one colour source or none; the next check does the same for alpha.
            ASSERTMSG((f & GR_TEXFLAG_ARG_COLOR_MASK) == BitMathIsolateLowBit(f & GR_TEXFLAG_ARG_COLOR_MASK),
                      "(flags & GR_TEXFLAG_ARG_COLOR_MASK) == MathLowBitValue(flags & GR_TEXFLAG_ARG_COLOR_MASK)");
            ASSERTMSG((f & GR_TEXFLAG_ARG_ALPHA_MASK) == BitMathIsolateLowBit(f & GR_TEXFLAG_ARG_ALPHA_MASK),
                      "(flags & GR_TEXFLAG_ARG_ALPHA_MASK) == MathLowBitValue(flags & GR_TEXFLAG_ARG_ALPHA_MASK)");
            ASSERTMSG(!(f & GR_TEXFLAG_DXTL) || !(f & GR_TEXFLAG_OP_ARG_MASK),
                      "!(flags & GR_TEXFLAG_DXTL) || !(flags & GR_TEXFLAG_OP_ARG_MASK)");
            anyDxtl |= (f & GR_TEXFLAG_DXTL) != 0;
            anyConstant |= (f & (GR_TEXFLAG_ARG_COLOR_CONSTANT | GR_TEXFLAG_ARG_ALPHA_CONSTANT)) != 0;
        }
        const i32 a = texArray ? texArray[i] : 0;
        // Boolean alpha counts only on alpha operations. A layer losing it here also stops the
        // constructor from treating the shader as all boolean.
        if (!GrStageIsAlphaOp(texOp[i]))
            f &= ~GR_TEXFLAG_BOOLEAN_ALPHA;
        if (a >= 0)
            f &= ~GR_TEXFLAG_PROJECT;
        else
            f |= DDI_TEXFLAG_PROCEDURAL_3D;
        flags[i] = f;
        arrays[i] = a;
    }
    // The two may not be mixed even when they sit on different layers, which is why they are
    // gathered across the loop.
    ASSERTMSG(!anyDxtl || !anyConstant, "!anyDxtl || !anyConstant");

    // This key only borrows the local arrays and the caller's texOp, which is enough for the
    // lookup; a new shader makes its own copies.
    const GrShaderNormalKey key{requestedFlags & GR_SHADER_IDENTITY_MASK, layerCount, texOp, arrays.Ptr(), flags.Ptr()};
    if (!s_normalCacheReady) {
        s_normalCache.Init(LIST_LINK_OFFSET(CIGrShaderNormal, m_link), 8);
        s_normalCacheReady = true;
    }
    if (CIGrShaderNormal* found = s_normalCache.Find(key))
        return found;
    auto* shader = new CIGrShaderNormal(key);
    s_normalCache.Insert(shader, shader->GetKey().GetHash());
    return shader;
}

void IGrShaderNormalCacheDestroy() {
    if (s_normalCacheReady) {
        s_normalCache.Destroy();
        // Shaders destroyed after this skip the removal, and the next create initialises the table
        // again.
        s_normalCacheReady = false;
    }
}

// ---------------------------------------------------------------------------
// Compiled materials' flags
// ---------------------------------------------------------------------------

u32 IGrMaterialConvertFileFlags(u32 flags) {
    // Moves material file bits to their shader flag positions; accepted bits not listed here are
    // dropped. For example, 0x401 becomes 0x102.
    ASSERTMSG(!(flags & GR_MATERIAL_INVALID_FILE_FLAGS), "!(materialFlags & invalidFlags)");
    u32 out = 0;
    if (flags & 0x800)
        out |= GR_SHADER_CULL_NONE;
    if (flags & 0x1)
        out |= 0x2;
    if (flags & 0x400)
        out |= 0x100;
    if (flags & 0x200)
        out |= 0x80;
    return out;
}

// ---------------------------------------------------------------------------
// Up-calls
// ---------------------------------------------------------------------------

bool DdiShaderPlanStages(u32 shaderId, u32 pass, u32* stageCounts, void* plan, u32* shaderFlags, u32* lastPass) {
    // plan must point to an array of GrStageDef. The shader flags are written before planning, so
    // the caller gets them on both paths. False means the default two-record plan was filled in,
    // and that path does not set lastPass itself.
    auto* shader = IGrIdObjectFromIdAs<CIGrShader>(DDI_ID_SHADER, shaderId);
    auto* stages = static_cast<GrStageDef*>(plan);
    *shaderFlags = shader->m_flags;
    if (shader->PlanStages(pass, stageCounts, stages, lastPass))
        return true;
    GrShaderDefaultPlan(pass, stageCounts, stages);
    return false;
}

bool DdiShaderIsBinary(u32 shaderId) {
    return IGrIdObjectFromIdAs<CIGrShader>(DDI_ID_SHADER, shaderId)->IsBinary();
}
