// Fixed-function stage shaders: the material side plans each pass into stage
// records (DdiShaderPlanStages); every pass is compiled once into packed
// blocks and applied through the state cache. A device with fewer texture
// stages than a plan needs gets the pass planned again with fewer records.
#include "Engine/Gr/Dx9/Dx9ShaderStage.h"

#include <bit>
#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Collections/Array.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"
#include "Engine/Gr/Dx9/Dx9Shader.h"
#include "Engine/Gr/Dx9/Dx9State.h"

namespace {

// Bounds the pass loop in Compile and sizes the per-pass arrays, so a pass index must stay below
// it.
constexpr u32 SHADER_MAX_PASSES = 8;
// Marks an absent vertex shader or coordinate source. A texture layer of -1 cast to u32 has the
// same bits.
constexpr u32 NONE = 0xFFFFFFFFu;

// Texture ops, texture flags and shader flags the compilation reads (the
// material side's numbers, carried by the stage records).
constexpr u32 OP_LOAD = 0, OP_BLEND_ALPHA_INVERSE = 8, OP_LOAD_ALPHA_INVERSE = 2, OP_ADD_ALPHA_INVERSE = 5,
              OP_PASS = 16, OP_BUMP_ENV = 23, OP_COUNT = 24;
constexpr u32 TEXFLAG_ARG_DIFFUSE = 0x60, TEXFLAG_CLAMP_U = 0x80, TEXFLAG_CLAMP_V = 0x100,
              TEXFLAG_PROJECT = 0x1000, TEXFLAG_ANISOTROPIC = 0x2000, TEXFLAG_BIAS_LESS_DETAIL = 0x4000,
              TEXFLAG_BIAS_MORE_DETAIL = 0x8000, TEXFLAG_MIP_POINT = 0x10000, TEXFLAG_TRILINEAR = 0x20000,
              TEXFLAG_BOOLEAN_ALPHA = 0x40000, TEXFLAG_PASS_CARRY = 0x80000, TEXFLAG_WIREFRAME = 0x400000;
// SHADERFLAG_NO_COLOR_WRITES is 0x20 together with the two stencil counting bits, 0x200000 and
// 0x400000, so a shader that increments or decrements stencil also loses its colour writes.
// SHADERFLAG_LATER_PASSES_LEQUAL likewise covers two bits, and either one is enough.
constexpr u32 SHADERFLAG_CULL_CCW = 0x4, SHADERFLAG_CULL_CW = 0x8, SHADERFLAG_NO_COLOR_WRITES = 0x600020,
              SHADERFLAG_ALPHA_WRITES = 0x40, SHADERFLAG_LATER_PASSES_LEQUAL = 0x5000000,
              SHADERFLAG_STENCIL_INCR = 0x200000, SHADERFLAG_STENCIL_DECR = 0x400000,
              SHADERFLAG_STENCIL_LESS = 0x800000;
constexpr u32 COMPAT_NO_BUMP_ENV = 0x400;

// Indexed directly by the operation number, so the row order is fixed. A D9TOP_DISABLE row means
// the operation cannot run as a texture stage: BuildStage refuses it, and CompilePass then asks
// for a plan with fewer records. Rows 5 and 19 use the same device operation and differ only in
// which argument comes first, as do rows 21 and 22.
constexpr DxTexOp kTexOps[OP_COUNT] = {
    {D9TOP_SELECTARG1, 0, 0},             // 0 load
    {D9TOP_DISABLE, 0, 0},                // 1
    {D9TOP_DISABLE, 0, 0},                // 2
    {D9TOP_ADD, 0, 0},                    // 3 add
    {D9TOP_DISABLE, 0, 0},                // 4
    {D9TOP_MODULATEALPHA_ADDCOLOR, 0, 0}, // 5 add alpha inverse
    {D9TOP_ADDSMOOTH, 0, 0},              // 6 add smooth
    {D9TOP_BLENDTEXTUREALPHA, 0, 0},      // 7 blend alpha
    {D9TOP_DISABLE, 0, 0},                // 8
    {D9TOP_DISABLE, 0, 0},                // 9
    {D9TOP_DISABLE, 0, 0},                // 10
    {D9TOP_BLENDTEXTUREALPHAPM, 0, 0},    // 11 premultiplied alpha
    {D9TOP_DISABLE, 0, 0},                // 12
    {D9TOP_MODULATE, 0, 0},               // 13 modulate
    {D9TOP_MODULATE2X, 0, 0},             // 14 modulate 2x
    {D9TOP_MODULATE, 0, 1},               // 15 modulate complement
    {D9TOP_SELECTARG2, 0, 0},             // 16 pass through
    {D9TOP_DISABLE, 0, 0},                // 17
    {D9TOP_DISABLE, 0, 0},                // 18
    {D9TOP_MODULATEALPHA_ADDCOLOR, 1, 0}, // 19
    {D9TOP_DISABLE, 0, 0},                // 20
    {D9TOP_BLENDCURRENTALPHA, 0, 0},      // 21
    {D9TOP_BLENDCURRENTALPHA, 1, 0},      // 22
    {D9TOP_BUMPENVMAP, 0, 0},             // 23 bump environment map
};

constexpr u32 ONE = D9BLEND_ONE, ZERO = D9BLEND_ZERO, SA = D9BLEND_SRCALPHA, ISA = D9BLEND_INVSRCALPHA,
              SC = D9BLEND_SRCCOLOR, ISC = D9BLEND_INVSRCCOLOR, DC = D9BLEND_DESTCOLOR;
// Framebuffer blends under the same operation numbers, read for the last record of a plan: source
// factor, destination factor, and whether the operation also needs an alpha test. Row 7, for
// example, blends by source alpha and tests alpha too.
constexpr DxBlend kBlends[OP_COUNT] = {
    {ONE, ZERO, 0}, {ONE, ZERO, 1}, {ONE, ZERO, 1}, {ONE, ONE, 0},   // 0-3
    {SA, ONE, 1},   {ONE, SA, 1},   {ONE, ISC, 0},  {SA, ISA, 1},    // 4-7
    {ISA, SA, 1},   {SC, ISC, 0},   {ISC, SC, 0},   {ONE, ISA, 0},   // 8-11
    {ISA, ONE, 1},  {DC, ZERO, 0},  {DC, SC, 0},    {ZERO, ISC, 0},  // 12-15
    {ZERO, ONE, 0}, {ONE, ZERO, 1}, {ONE, ZERO, 1}, {SA, ONE, 1},    // 16-19
    {ONE, SA, 1},   {SA, ISA, 1},   {ISA, SA, 1},   {ZERO, ZERO, 0}, // 20-23
};

// One packed block being written: the states that differ from their
// defaults, in state order.
struct BlockBuilder {
    // Left uninitialised; an entry has meaning only while its bit is set in mask.
    u32 values[64];
    u64 mask = 0;
    // The state number must be below 64 to fit the mask, and below 32 for a block written with
    // AppendShort, which stores only the low mask word. Setting a state twice keeps the later
    // value.
    void Set(u32 state, u32 value) {
        mask |= u64(1) << state;
        values[state] = value;
    }
    // Clears the mask bit of each state whose value equals def(state). The loop walks a copy of
    // the mask, so clearing bits on the way does not disturb it. A state left out of a block
    // therefore stands for its default, and whoever applies the block has to work from the same
    // defaults.
    template <typename Default>
    void DropDefaults(Default def) {
        for (u64 bits = mask; bits; bits &= bits - 1) {
            const u32 state = u32(std::countr_zero(bits));
            if (values[state] == def(state))
                mask &= ~(u64(1) << state);
        }
    }
    // Sampler and stage blocks: one mask word.
    void AppendShort(TArray<u32, 64>* out) const {
        // The values follow the mask in ascending state order. States 1 and 4 give the mask 0x12,
        // then the value of state 1, then that of state 4: three words.
        out->Add(u32(mask));
        for (u64 bits = mask; bits; bits &= bits - 1)
            out->Add(values[std::countr_zero(bits)]);
    }
    // Render-state blocks: two mask words.
    void AppendLong(TArray<u32, 64>* out) const {
        out->Add(u32(mask));
        out->Add(u32(mask >> 32));
        for (u64 bits = mask; bits; bits &= bits - 1)
            out->Add(values[std::countr_zero(bits)]);
    }
};

// Direct3D 9 takes float-valued states as 32-bit words holding the float's bit pattern; a plain
// cast would convert -0.5 to an integer instead.
u32 FloatBits(float f) {
    u32 bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}

// The words of one short block: its mask and one value per set bit.
u32 ShortBlockWords(const u32* block) { return 1 + u32(std::popcount(block[0])); }
// Both mask words are always present, so an empty render block is two words long, where an empty
// short block is one.
u32 LongBlockWords(const u32* block) { return 2 + u32(std::popcount(block[0])) + u32(std::popcount(block[1])); }

}  // namespace

const DxTexOp& IDxShaderStageTexOp(u32 grTexOp) {
    ASSERTMSG(grTexOp < OP_COUNT, "op < GR_TEXOPS");
    return kTexOps[grTexOp];
}

const DxBlend& IDxShaderStageBlend(u32 bufferOp) {
    ASSERTMSG(bufferOp < OP_COUNT, "op < GR_TEXOPS");
    return kBlends[bufferOp];
}

namespace IDx9 {

class CDxShaderStage final : public CDxShader {
public:
    CDxShaderStage(DxDeviceContext* context, u32 shaderId) : CDxShader(context, shaderId) {}
    ~CDxShaderStage() override = default;

    // Compilation is all or nothing. CompilePass sets m_passCount only on the pass that the
    // planner marks as last, so a failure in pass 1 also discards a finished pass 0, and eight
    // passes without a last one leave no usable shader.
    void Compile() {
        for (u32 pass = 0; pass < SHADER_MAX_PASSES; ++pass) {
            bool last = false;
            if (!CompilePass(pass, &last))
                break;
            if (last)
                break;
        }
        if (!m_passCount)
            m_state.Free();
        // Reported whether or not any pass compiled; a missing callback is skipped.
        if (const DdiCallbackTable* up = IDxUpcalls(); up && up->DdiIdMarkResident)
            up->DdiIdMarkResident(m_context->deviceId, DDI_ID_SHADER, m_shaderId);
    }

    // Replays one packed pass on the device and hands the caller what it needs to bind textures
    // and coordinates. A pass is laid out as three header words, n coordinate words, n texture
    // layers, n words of NONE, then a stage and a sampler block per record, then one render-state
    // block. BuildPass writes this order and Inspect walks it too, so all three must change
    // together. An out-of-range pass returns 0 and leaves the outputs untouched. The returned
    // pointers lead into m_state and must not outlive the shader.
    u32 ApplyPass(u32 pass, u32, const TArray<DxConstBinding>** pixelConstants, u32* stageCount,
                  const i32** textureLayers, u32* texGenCount, const u32** texGen, u32* passFlags) override {
        if (pass >= m_passCount)
            return 0;
        // Counts the terminator as well, so the caller is told n - 1 textures while the loop below
        // applies n pairs of blocks.
        const u32 n = m_stageCount[pass];
        const u32* state = m_state.Ptr() + m_stateOffset[pass];
        const u32* term = PassEnd(pass);
        *pixelConstants = nullptr;
        *stageCount = n - 1;
        *passFlags = state[1];
        *texGen = state + 3;
        *texGenCount = n - 1;
        *textureLayers = reinterpret_cast<const i32*>(state + 3 + n);
        // Skips the header and the three per-record groups. With n = 3 the first stage block
        // starts at word 12.
        state += 3 + 3 * n;
        for (u32 i = 0; i < n; ++i) {
            const u32 stageWords = ShortBlockWords(state);
            IDxShaderApplyStageStates(m_context, i, stageWords, state);
            state += stageWords;
            const u32 samplerWords = ShortBlockWords(state);
            IDxShaderApplySamplerStates(m_context, i, samplerWords, state);
            state += samplerWords;
        }
        const u32 renderWords = LongBlockWords(state);
        IDxShaderApplyStates(m_context, renderWords, state);
        state += renderWords;
        // The block lengths come from the masks alone, so a wrong mask or a changed layout shows
        // up here as a walk that misses the start of the next pass.
        ASSERTMSG(state == term, "state == stateTerm");
        // A bound pixel shader would override the texture stage states just applied. The cached
        // pointer is cleared along with the device's, so the cache keeps matching the device, and
        // the call is skipped when nothing is bound.
        if (m_context->state.pixelShader) {
            m_context->state.pixelShader = nullptr;
            DX_CHECK(m_context->device->SetPixelShader(nullptr));
        }
        return 1;
    }

    u32 GetPassCount() override { return m_passCount; }

    // Gives the vertex side its inputs without touching the device. There is no vertex shader to
    // name, so the id is NONE; genFlags tells whether some argument reads the diffuse colour.
    void GetPassInfo(u32 pass, u32, u32* vertexShaderId, u32* genFlags, u32* texGenCount,
                     const u32** texGen) override {
        ASSERTMSG(pass < m_passCount, "pass < m_passCount");
        const u32* state = m_state.Ptr() + m_stateOffset[pass];
        *vertexShaderId = NONE;
        *genFlags = state[2];
        *texGenCount = m_stageCount[pass] - 1;
        *texGen = state + 3;
    }

    bool IsValid() override { return m_passCount != 0; }

    // Walks a pass exactly as ApplyPass does, but records where each block lies and how long it is
    // instead of applying it. The view points into m_state and is valid only as long as the
    // shader.
    bool Inspect(u32 pass, DxStagePassView* view) const {
        if (pass >= m_passCount)
            return false;
        const u32 n = m_stageCount[pass];
        const u32* state = m_state.Ptr() + m_stateOffset[pass];
        view->bufferOp = state[0];
        view->passFlags = state[1];
        view->genFlags = state[2];
        view->recordCount = n;
        view->texGen = state + 3;
        view->texLayers = reinterpret_cast<const i32*>(state + 3 + n);
        state += 3 + 3 * n;
        for (u32 i = 0; i < n; ++i) {
            view->stageBlock[i] = state;
            view->stageWords[i] = ShortBlockWords(state);
            state += view->stageWords[i];
            view->samplerBlock[i] = state;
            view->samplerWords[i] = ShortBlockWords(state);
            state += view->samplerWords[i];
        }
        view->renderBlock = state;
        view->renderWords = LongBlockWords(state);
        state += view->renderWords;
        ASSERTMSG(state == PassEnd(pass), "state == stateTerm");
        return true;
    }

private:
    // Passes are stored back to back, so a pass ends where the next one starts, and the last ends
    // at the end of the array. This relies on the final m_passCount.
    const u32* PassEnd(u32 pass) const {
        return pass + 1 < m_passCount ? m_state.Ptr() + m_stateOffset[pass + 1] : m_state.Term();
    }

    // Plans and builds one pass, retrying with one record fewer until the plan fits the device.
    // The return value says that the pass was built; *last is set only when the planner also says
    // no more follow.
    bool CompilePass(u32 pass, bool* last) {
        const DdiCallbackTable* up = IDxUpcalls();
        if (!up || !up->DdiShaderPlanStages)
            return false;
        const u32 deviceStages = m_context->adapter.textureStages;
        // A plan needs one record per texture stage plus a terminator holding the framebuffer
        // operation, so a device with 2 stages is offered 3 records, capped at SHADER_MAX_STAGES.
        m_stageCount[pass] = deviceStages + 1 < SHADER_MAX_STAGES ? deviceStages + 1 : SHADER_MAX_STAGES;
        m_stateOffset[pass] = m_state.Count();
        for (;;) {
            if (m_stageCount[pass] < 2)
                return false;  // not even one stage left to plan with
            // Declared inside the loop so that each retry starts from zeroed records, with nothing
            // left over from the rejected plan.
            GrStageDef plan[SHADER_MAX_STAGES] = {};
            u32 shaderFlags = 0, lastPass = 0;
            if (!up->DdiShaderPlanStages(m_shaderId, pass, m_stageCount, plan, &shaderFlags, &lastPass))
                return false;
            // The planner receives the count array and may change this pass's entry, so the count
            // is read back and checked before it is used to index the plan.
            const u32 n = m_stageCount[pass];
            if (n > SHADER_MAX_STAGES) {
                LogPrintf(LOG_ERROR, "Shader %u pass %u: the plan has %u stage records (at most %u)", m_shaderId,
                          pass, n, SHADER_MAX_STAGES);
                return false;
            }
            if (n >= 2 && BuildPass(pass, n, plan, shaderFlags) && n - 1 <= deviceStages) {
                if (lastPass) {
                    m_passCount = pass + 1;
                    *last = true;
                }
                return true;
            }
            // BuildPass may have stopped halfway, so its words are cut off before the retry;
            // otherwise the pass would begin with a partial layout at m_stateOffset. A refused
            // plan of 4 records is asked for again with 3.
            m_stageCount[pass] = n - 1;
            m_state.Truncate(m_stateOffset[pass]);
        }
    }

    // Appends the whole pass to m_state in the order ApplyPass reads it. A false return leaves
    // partial words behind for CompilePass to truncate. Records 0 to n - 2 become texture stages,
    // and record n - 1 supplies the framebuffer operation.
    bool BuildPass(u32 pass, u32 n, const GrStageDef* plan, u32 shaderFlags) {
        // Kept as an index rather than a pointer, since the array grows while the pass is written.
        // The two zeros added below are placeholders, filled in at the end once all records have
        // contributed their flags.
        const u32 header = m_state.Count();
        m_state.Add(plan[n - 1].colorOp);
        m_state.Add(0);
        m_state.Add(0);
        u32 passFlags = 0, genFlags = 0;
        if (pass > 0 && (shaderFlags & SHADERFLAG_LATER_PASSES_LEQUAL))
            passFlags |= DX_STAGE_PASS_DEPTH_LEQUAL;
        if (shaderFlags & SHADERFLAG_NO_COLOR_WRITES)
            passFlags |= DX_STAGE_PASS_NO_COLOR_WRITES;
        else if (shaderFlags & SHADERFLAG_ALPHA_WRITES)
            passFlags |= DX_STAGE_PASS_ALPHA_WRITES;
        for (u32 i = 0; i < n; ++i) {
            const GrStageDef& rec = plan[i];
            // Any argument that reads the diffuse colour needs it written,
            // the second arguments (0xC00) included.
            if ((rec.texFlags & TEXFLAG_ARG_DIFFUSE) || (rec.args & 0xC30))
                genFlags |= DX_STAGE_GEN_LIGHT_OUTPUT;
            u32 texGen = NONE;
            if (rec.texLayer != -1) {
                // One textured record with this flag cancels the less-or-equal depth test for the
                // whole pass, even if the shader asked for it.
                if (rec.texFlags & TEXFLAG_PASS_CARRY)
                    passFlags &= ~DX_STAGE_PASS_DEPTH_LEQUAL;
                if (!TexGenWord(rec, &texGen))
                    return false;
            }
            m_state.Add(texGen);
        }
        for (u32 i = 0; i < n; ++i)
            m_state.Add(u32(plan[i].texLayer));
        for (u32 i = 0; i < n; ++i)
            m_state.Add(NONE);
        // Carried from stage to stage: each stage with its own alpha operation overwrites it,
        // while one that passes alpha through keeps the earlier answer. The final value picks the
        // alpha-test threshold.
        bool booleanAlpha = false;
        for (u32 i = 0; i + 1 < n; ++i)
            if (!BuildStage(i, plan[i], &booleanAlpha))
                return false;
        BuildRenderStates(plan[n - 1], shaderFlags, booleanAlpha);
        m_state[header + 1] = passFlags;
        m_state[header + 2] = genFlags;
        return true;
    }

    // Turns a record's coordinate source into one word. Zero and up name a coordinate set and are
    // stored unchanged; negative values are generated sources, with 0x100 added when projected and
    // 0x200 when not. Source -1 becomes 0x14C projected and 0x24C otherwise. An unknown source
    // fails the build.
    bool TexGenWord(const GrStageDef& rec, u32* word) const {
        if (rec.texArray >= 0) {
            *word = u32(rec.texArray);
            return true;  // projection needs procedural coordinates: a set is never projected
        }
        switch (rec.texArray) {
            case -1: *word = 0x4C; break;    // view-space position
            case -2: *word = 0x4B; break;    // view-space normal
            case -3: *word = 0x2048; break;  // view-space reflection vector
            default:
                LogPrintf(LOG_ERROR, "Shader %u: texture-coordinate source %d has no device form", m_shaderId,
                          rec.texArray);
                return false;
        }
        *word += (rec.texFlags & TEXFLAG_PROJECT) ? 0x100 : 0x200;
        return true;
    }

    // The argument bits of one channel: the operation's state (its two
    // arguments follow it), the first argument's sources and complement,
    // the second argument's.
    struct Channel {
        u32 opState, texture, diffuse, factor, complement, diffuse2, factor2, complement2;
    };
    static constexpr Channel kColorChannel = {D9TSS_COLOROP, 0x1, 0x10, 0x4, 0x40, 0x400, 0x100, 0x1000};
    static constexpr Channel kAlphaChannel = {D9TSS_ALPHAOP, 0x2, 0x20, 0x8, 0x80, 0x800, 0x200, 0x2000};
    // Fills in the operation and both arguments of one channel; colour and alpha share this code
    // and differ only in their bit masks. The order of the arguments matters for operations such
    // as MODULATEALPHA_ADDCOLOR, which uses the alpha of its first argument only.
    static void SetChannel(BlockBuilder* tss, const Channel& c, const DxTexOp& op, u32 args) {
        const u32 first = Arg(args, c.texture, c.diffuse, c.factor, c.complement, op.complement);
        const u32 second = SecondArg(args, c.diffuse2, c.factor2, c.complement2);
        tss->Set(c.opState, op.op);
        tss->Set(c.opState + (op.swap ? 2 : 1), first);  // the swap puts the first argument second
        tss->Set(c.opState + (op.swap ? 1 : 2), second);
    }

    // One argument: its source, complemented on request.
    static u32 Arg(u32 args, u32 texture, u32 diffuse, u32 factor, u32 complement, bool wantComplement) {
        u32 arg = (args & texture) ? D9TA_TEXTURE : (args & diffuse) ? D9TA_DIFFUSE
                                                  : (args & factor) ? D9TA_TFACTOR
                                                                    : D9TA_CURRENT;
        // The record's complement bit and the operation's own complement cancel out. Operation 15
        // reads an inverted texture when the record's bit is clear and the plain texture when it
        // is set.
        if (bool(args & complement) != wantComplement)
            arg |= D9TA_COMPLEMENT;
        return arg;
    }
    static u32 SecondArg(u32 args, u32 diffuse, u32 factor, u32 complement) {
        u32 arg = (args & diffuse) ? D9TA_DIFFUSE : (args & factor) ? D9TA_TFACTOR : D9TA_CURRENT;
        if (args & complement)
            arg |= D9TA_COMPLEMENT;
        return arg;
    }

    // Writes the stage block and then the sampler block of one texture stage. It returns false
    // before appending anything if an operation is out of range, has no stage form, or is a bump
    // map on an adapter flagged as lacking it.
    bool BuildStage(u32 stage, const GrStageDef& rec, bool* booleanAlpha) {
        if (rec.colorOp >= OP_COUNT || rec.alphaOp >= OP_COUNT)
            return false;
        if ((rec.colorOp == OP_BUMP_ENV || rec.alphaOp == OP_BUMP_ENV) &&
            (m_context->adapter.compatFlags & COMPAT_NO_BUMP_ENV))
            return false;
        const DxTexOp& color = kTexOps[rec.colorOp];
        if (color.op == D9TOP_DISABLE)
            return false;
        BlockBuilder tss;
        // At stage 0 "current" is the diffuse colour, so a first stage that
        // reads it stays well defined.
        SetChannel(&tss, kColorChannel, color, rec.args);
        // Only the operation is set here, so both alpha arguments stay at their defaults whatever
        // rec.args says, and booleanAlpha keeps the value from an earlier stage.
        if (rec.alphaOp == OP_PASS) {
            tss.Set(D9TSS_ALPHAOP, D9TOP_SELECTARG2);
        } else {
            const DxTexOp& alpha = kTexOps[rec.alphaOp];
            if (alpha.op == D9TOP_DISABLE)
                return false;
            SetChannel(&tss, kAlphaChannel, alpha, rec.args);
            *booleanAlpha = (rec.texFlags & TEXFLAG_BOOLEAN_ALPHA) != 0;
        }

        BlockBuilder samp;
        u32 anisotropic = 0;
        // The metric and the context's trilinear setting are read at compile time and baked into
        // the block, so a later change does not alter words already packed.
        IDxGetMetric(m_context, GR_METRIC_ANISOTROPIC, &anisotropic);
        const bool bump = rec.colorOp == OP_BUMP_ENV || rec.alphaOp == OP_BUMP_ENV;
        samp.Set(D9SAMP_MAGFILTER, D9TEXF_LINEAR);
        // Either the record or the metric can ask for anisotropic filtering, but the device must
        // support it, and bump stages stay linear.
        if (((rec.texFlags & TEXFLAG_ANISOTROPIC) || anisotropic == 1) &&
            (m_context->adapter.devCaps & DDI_CAPS_ANISOTROPIC) && !bump) {
            samp.Set(D9SAMP_MINFILTER, D9TEXF_ANISOTROPIC);
            samp.Set(D9SAMP_MAXANISOTROPY, 4);
        } else {
            samp.Set(D9SAMP_MINFILTER, D9TEXF_LINEAR);
        }
        // An explicit point request beats every reason for blending between mip levels, including
        // a global trilinear setting.
        if (rec.texFlags & TEXFLAG_MIP_POINT)
            samp.Set(D9SAMP_MIPFILTER, D9TEXF_POINT);
        else if (m_context->trilinear || (rec.texFlags & TEXFLAG_TRILINEAR) || anisotropic == 1)
            samp.Set(D9SAMP_MIPFILTER, D9TEXF_LINEAR);
        else
            samp.Set(D9SAMP_MIPFILTER, D9TEXF_POINT);
        // A negative bias selects larger mip levels and so shows more detail; if both flags are
        // set, more detail wins.
        if (rec.texFlags & TEXFLAG_BIAS_MORE_DETAIL)
            samp.Set(D9SAMP_MIPMAPLODBIAS, FloatBits(-0.5f));
        else if (rec.texFlags & TEXFLAG_BIAS_LESS_DETAIL)
            samp.Set(D9SAMP_MIPMAPLODBIAS, FloatBits(0.5f));

        if (rec.texLayer != -1) {
            // Mirrors TexGenWord: only generated coordinates are projected, so the flag is ignored
            // for a plain coordinate set.
            if ((rec.texFlags & TEXFLAG_PROJECT) && rec.texArray < 0)
                tss.Set(D9TSS_TEXTURETRANSFORMFLAGS, D9TTFF_PROJECTED);
            if (rec.texFlags & TEXFLAG_CLAMP_U)
                samp.Set(D9SAMP_ADDRESSU, D9TADDRESS_CLAMP);
            if (rec.texFlags & TEXFLAG_CLAMP_V)
                samp.Set(D9SAMP_ADDRESSV, D9TADDRESS_CLAMP);
        }
        // Stage defaults depend on the stage index as well as the state, hence the lambda; sampler
        // defaults depend on the state alone.
        tss.DropDefaults([stage](u32 s) { return IDxShaderGetDefaultStageState(s, stage); });
        samp.DropDefaults(IDxShaderGetDefaultSamplerState);
        tss.AppendShort(&m_state);
        samp.AppendShort(&m_state);
        return true;
    }

    // Turns the terminator record into the pass's blend, alpha test, cull, stencil and fill
    // states, and closes the pass with the terminator's empty blocks. A plain load sets no blend
    // or alpha-test state at all, and an operation out of range is treated as a load.
    void BuildRenderStates(const GrStageDef& term, u32 shaderFlags, bool booleanAlpha) {
        BlockBuilder rs;
        const u32 op = term.colorOp < OP_COUNT ? term.colorOp : OP_LOAD;
        if (op != OP_LOAD) {
            const DxBlend& blend = kBlends[op];
            rs.Set(D9RS_SRCBLEND, blend.source);
            rs.Set(D9RS_DESTBLEND, blend.dest);
            rs.Set(D9RS_ALPHABLENDENABLE, 1);
            if (blend.alphaTest) {
                // The first match wins. Operation 5 gets 0, which lets every pixel through the
                // greater-or-equal test; boolean alpha raises the threshold to 0xC0; operations 1
                // and 2 cut at the middle; the rest reject only alpha 0.
                const u32 ref = op == OP_ADD_ALPHA_INVERSE ? 0u
                                : booleanAlpha             ? 0xC0u
                                : op == 1 || op == 2       ? 0x80u
                                                           : 1u;
                // Inverse operations mirror the threshold. Without boolean alpha, operation 1
                // keeps alpha of 128 and up, while operation 2 uses 255 - 128 = 127 and keeps 127
                // and below, so the two split the range with no overlap.
                const bool inverse = op == OP_LOAD_ALPHA_INVERSE || op == OP_BLEND_ALPHA_INVERSE;
                rs.Set(D9RS_ALPHATESTENABLE, 1);
                rs.Set(D9RS_ALPHAREF, inverse ? 255 - ref : ref);
                rs.Set(D9RS_ALPHAFUNC, inverse ? D9CMP_LESSEQUAL : D9CMP_GREATEREQUAL);
            }
        }
        rs.Set(D9RS_CULLMODE, (shaderFlags & SHADERFLAG_CULL_CCW)  ? D9CULL_CCW
                              : (shaderFlags & SHADERFLAG_CULL_CW) ? D9CULL_CW
                                                                   : D9CULL_NONE);
        // Exactly one stencil state is set, the first matching flag deciding. The less-than case
        // changes the comparison and leaves the pass operation at its default.
        if (shaderFlags & SHADERFLAG_STENCIL_INCR)
            rs.Set(D9RS_STENCILPASS, D9STENCILOP_INCRSAT);
        else if (shaderFlags & SHADERFLAG_STENCIL_DECR)
            rs.Set(D9RS_STENCILPASS, D9STENCILOP_DECRSAT);
        else if (shaderFlags & SHADERFLAG_STENCIL_LESS)
            rs.Set(D9RS_STENCILFUNC, D9CMP_LESS);
        else
            rs.Set(D9RS_STENCILPASS, D9STENCILOP_REPLACE);
        if (term.texFlags & TEXFLAG_WIREFRAME)
            rs.Set(D9RS_FILLMODE, D9FILL_WIREFRAME);
        rs.DropDefaults(IDxShaderGetDefaultRenderState);
        m_state.Add(0);  // the terminator's stage block: the cascade ends here
        m_state.Add(0);  // and its sampler block
        rs.AppendLong(&m_state);
    }

    // Stays 0 until the last pass has been built; IsValid and the range checks depend on that.
    u32 m_passCount = 0;
    u32 m_stageCount[SHADER_MAX_PASSES] = {};
    // Word index in m_state where each pass begins.
    u32 m_stateOffset[SHADER_MAX_PASSES] = {};
    TArray<u32, 64> m_state;
};

}  // namespace IDx9

// Returns a new shader even when no pass compiled, so the caller has to ask IsValid before using
// it.
IDx9::CDxShader* IDxShaderStageCreate(DxDeviceContext* context, u32 shaderId) {
    auto* shader = new IDx9::CDxShaderStage(context, shaderId);
    shader->Compile();
    return shader;
}

bool IDxShaderStageInspect(IDx9::CDxShader* shader, u32 pass, DxStagePassView* view) {
    // Yields null for a null pointer or another kind of shader, in which case the function returns
    // false and leaves the view untouched.
    auto* stage = dynamic_cast<IDx9::CDxShaderStage*>(shader);
    return stage && stage->Inspect(pass, view);
}
