// The capture of techniques, passes and effects: each pass is applied to the
// hidden device and what changed is read back (render states, sampler
// states, a few of them turned into pass flags, the blend factors
// classifying the pass); the pass annotations AutoGenVS, UseAtoC, TexGen and
// TexTrans; and the text forms of texture-generation and transform codes.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Core/Basics/Log.h"
#include "Tools/Services/Zmat2Compiler/Zmat2Internal.h"

namespace IZmat2Compiler {

namespace {

// Render states the capture turns into pass flags instead of recording.
bool NotRecorded(u32 s) {
    // Changes to these nine states stay out of renderStates. CaptureEffect gives four of them,
    // depth test, depth write, culling and colour write, a case of their own that sets pass flags.
    // The other five have no case there, so a change to them leaves nothing in the captured
    // effect.
    switch (s) {
        case D9RS_ZENABLE: case D9RS_ZWRITEENABLE: case D9RS_CULLMODE: case D9RS_FOGENABLE:
        case D9RS_TEXTUREFACTOR: case D9RS_AMBIENT: case D9RS_MULTISAMPLEANTIALIAS: case D9RS_COLORWRITEENABLE:
        case D9RS_DEPTHBIAS:
            return true;
        default:
            return false;
    }
}

// Classifies a pass by looking up its source and destination factors as a pair. An operation other
// than 1 gives no flag whatever the factors are. Source 5 with destination 2 and operation 1 gives
// ZMAT_PASS_BLEND_ADD; source 5 with destination 6 has no row and gives 0, so such a pass shows
// its blending only through its recorded states.
u32 BlendFlags(u32 src, u32 dst, u32 op) {
    if (op != 1) return 0;
    static const u32 table[][3] = {
        {2, 2, ZMAT_PASS_BLEND_ADD}, {5, 2, ZMAT_PASS_BLEND_ADD}, {2, 5, ZMAT_PASS_BLEND_ADD},
        {2, 4, ZMAT_PASS_BLEND_ADD}, {3, 4, ZMAT_PASS_BLEND_ADD}, {2, 6, ZMAT_PASS_BLEND_ADD},
        {6, 2, ZMAT_PASS_BLEND_ADD}, {1, 4, ZMAT_PASS_BLEND_ADD}, {9, 3, ZMAT_PASS_BLEND_DEST_SRC},
        {4, 3, ZMAT_PASS_BLEND_MULTIPLY}, {9, 1, ZMAT_PASS_BLEND_MULTIPLY},
    };
    for (const auto& row : table)
        if (row[0] == src && row[1] == dst) return row[2];
    return 0;
}

}  // namespace

// A base technique creates the passes and names them; a technique of another effect fills its own
// slot in those same passes. It may have fewer passes than its base, which leaves the slots of the
// remaining passes without isValid. The caller must have read the material block first, because
// the sort order is derived here if it is still the default.
bool CCompiler::CaptureTechnique(Technique* technique, FxHandle handle, u32 effect) {
    FxTechniqueDesc desc{};
    m_effect->GetTechniqueDesc(handle, &desc);
    if (effect == ZMAT_EFFECT_BASE) technique->name = desc.name;
    if (D9Failed(m_effect->SetTechnique(handle))) return false;
    // The device is shared by the techniques, and CaptureEffect finds what a pass sets by
    // comparing with the defaults. Without this reset, states left by an earlier technique would
    // be recorded as if this one had set them. The reset is done once per technique; inside the
    // pass loop only the depth test is set again.
    for (u32 s = 0; s < D9RS_COUNT; ++s) m_device->SetRenderState(s, m_defaultRender[s]);
    for (u32 i = 0; i < MAX_STAGES; ++i)
        for (u32 s = 0; s < D9SAMP_COUNT; ++s) m_device->SetSamplerState(i, s, m_defaultSampler[i][s]);
    u32 passes = 0;
    if (D9Failed(m_effect->Begin(&passes, 0))) return false;
    // The slots are reached as technique->passes[p], so a pass beyond those of the base technique
    // would index past the end of the vector. From Begin onwards, each way out has to call End.
    if (effect != ZMAT_EFFECT_BASE && passes > technique->passes.size()) {
        ErrorAt(desc.location, "Technique %s has %u passes, more than its base technique %s.", desc.name, passes,
              technique->name.c_str());
        m_effect->End();
        return false;
    }
    for (u32 p = 0; p < passes; ++p) {
        // Direct3D 9 starts a device that has no depth buffer with the depth test off. Turning it
        // on before the pass is applied means that ZMAT_PASS_DEPTH_TEST_OFF marks a pass that
        // switched it off itself.
        m_device->SetRenderState(D9RS_ZENABLE, 1);
        if (D9Failed(m_effect->BeginPass(p))) {
            ErrorAt(desc.location, "Pass %u of technique %s cannot be applied.", p, desc.name);
            m_effect->End();
            return false;
        }
        if (effect == ZMAT_EFFECT_BASE) {
            // The entry has to exist before CaptureEffect is given the address of passes[p]. A
            // pass without a name is accepted and keeps an empty one.
            technique->passes.emplace_back();
            FxPassDesc pd{};
            if (!D9Failed(m_effect->GetPassDesc(m_effect->GetPass(handle, p), &pd)) && pd.name)
                technique->passes.back().name = pd.name;
        }
        // Must run between BeginPass and EndPass, since it reads the states of the pass back from
        // the device. The result is tested after EndPass so that success and failure both close
        // the pass.
        bool ok = CaptureEffect(&technique->passes[p], p, m_effect->GetPass(handle, p), effect);
        m_effect->EndPass();
        if (!ok) {
            m_effect->End();
            return false;
        }
        // Marked valid after the capture succeeded, because CaptureEffect starts by clearing the
        // whole slot. Compile relies on this mark to find passes that lack a depthShadow effect.
        Effect& captured = technique->passes[p].effects[effect];
        captured.isValid = 1;
        // The file's render-state block holds states 0 to 63 only: say which
        // ones the material loses rather than drop them silently.
        for (const auto& [state, value] : captured.renderStates)
            if (state >= 64)
                ErrorAt(desc.location, "Render state %u = %u of technique %s, pass %u, is not stored in the material file.", state,
                      value, desc.name, p);
    }
    m_effect->End();
    if (technique->passes.empty()) {
        ErrorAt(desc.location, "Technique %s has no passes.", desc.name);
        return false;
    }
    // Applies while no other order has been chosen. One pass whose base effect is not opaque is
    // enough to give 8; if all are opaque the order is 1. Effects other than the base one have no
    // say.
    if (m_material.sortOrder == ZMAT_SORT_ORDER_DEFAULT) {
        bool opaque = true;
        for (const Pass& p : technique->passes) opaque = opaque && p.effects[ZMAT_EFFECT_BASE].opaque;
        m_material.sortOrder = opaque ? 1 : 8;
    }
    return true;
}

// Fills one effect slot of a pass while that pass is applied to the device: shaders first, then
// render states, sampler states and finally the texture codes. A false result means the technique
// has to be given up, and the slot may then be partly filled.
bool CCompiler::CaptureEffect(Pass* pass, u32 passIndex, FxHandle passHandle, u32 effect) {
    Effect& r = pass->effects[effect];
    r = Effect();
    FxPassDesc pd{};
    if (D9Failed(m_effect->GetPassDesc(passHandle, &pd))) return false;
    if (!pd.pixelShaderFunction) {
        ErrorAt(pd.location, "Pass %u (%s) has no pixel shader.", passIndex, pd.name ? pd.name : "");
        return false;
    }
    Shader ps;
    if (!AnalyseShader(&r, &ps, pd.pixelShaderFunction, passHandle, false)) return false;
    r.pixelShader = UniqueShader(std::move(ps));

    FxHandle autoGen = m_effect->GetAnnotationByName(passHandle, "AutoGenVS");
    // Stays false when the annotation is absent. When true, the pass's own vertex shader is not
    // analysed, and the TexGen and TexTrans annotations are read further down; without AutoGenVS
    // those two annotations are not looked at here.
    bool generated = false;
    if (autoGen) m_effect->GetBool(autoGen, &generated);
    FxHandle atoc = m_effect->GetAnnotationByName(passHandle, "UseAtoC");
    bool useAtoC = false;
    if (atoc) m_effect->GetBool(atoc, &useAtoC);
    if (useAtoC) r.passFlags |= ZMAT_PASS_ALPHA_TO_COVERAGE;
    // A pass that sets no vertex shader draws with a generated one as well.
    if (!generated && pd.vertexShaderFunction) {
        Shader vs;
        if (!AnalyseShader(&r, &vs, pd.vertexShaderFunction, passHandle, true)) return false;
        r.vertexShader = UniqueShader(std::move(vs));
    }

    u32 src = 2, dst = 1, op = 1;
    // One sweep does two jobs. Recording compares a state with the device default, while the flags
    // compare it with fixed values. Fill mode, depth function and the blend states are not in
    // NotRecorded, so they can be recorded and also take part in the classification.
    for (u32 s = 0; s < D9RS_COUNT; ++s) {
        u32 v = 0;
        m_device->GetRenderState(s, &v);
        if (v != m_defaultRender[s] && !NotRecorded(s)) r.renderStates.emplace_back(s, v);
        switch (s) {
            case D9RS_ZENABLE: if (!v) r.passFlags |= ZMAT_PASS_DEPTH_TEST_OFF; break;
            case D9RS_FILLMODE:
                if (v == 2) r.passFlags |= ZMAT_PASS_WIREFRAME, m_material.flags |= ZMAT_FLAG_WIREFRAME;
                break;
            case D9RS_ZWRITEENABLE: if (!v) r.passFlags |= ZMAT_PASS_DEPTH_WRITES_OFF; break;
            case D9RS_CULLMODE:
                if (v == 3) r.passFlags |= ZMAT_PASS_CULL_CCW;
                else if (v == 2) r.passFlags |= ZMAT_PASS_CULL_CW;
                break;
            case D9RS_ZFUNC: if (passIndex > 0 && v != 3) r.passFlags |= ZMAT_PASS_WIREFRAME; break;
            case D9RS_COLORWRITEENABLE:
                if (v == 0) r.passFlags |= ZMAT_PASS_COLOR_WRITES_OFF;
                else if (v == 8) r.passFlags |= ZMAT_PASS_ALPHA_WRITES_ONLY;
                break;
            case D9RS_SRCBLEND: src = v; break;
            case D9RS_DESTBLEND: dst = v; break;
            case D9RS_BLENDOP: op = v; break;
            default: break;
        }
    }
    // Decided by the two factors alone; the blend operation is not consulted. CaptureTechnique
    // uses the result to pick a sort order. With source 5 and destination 2 the pass is not opaque
    // and, for operation 1, also gets ZMAT_PASS_BLEND_ADD.
    r.opaque = src == 2 && dst == 1;
    r.passFlags |= BlendFlags(src, dst, op);

    // Checked before the loop below, which uses the stage number to index m_defaultSampler, an
    // array of MAX_STAGES rows.
    if (r.samplerIndex.size() > MAX_STAGES) {
        ErrorAt(pd.location, "Pass %u uses %u sampler stages; at most %u are allowed.", passIndex, u32(r.samplerIndex.size()),
              MAX_STAGES);
        return false;
    }
    // Here i is the device stage and samplerIndex[i] is the place of its sampler in the material's
    // list. A sampler that already has states keeps them, so the first pass to bring non-default
    // states decides. One that had only defaults is still empty and is read again.
    for (u32 i = 0; i < r.samplerIndex.size(); ++i) {
        Sampler& s = m_material.samplers[r.samplerIndex[i]];
        if (!s.states.empty()) continue;
        for (u32 st = 0; st < D9SAMP_COUNT; ++st) {
            u32 v = 0;
            m_device->GetSamplerState(i, st, &v);
            if (v != m_defaultSampler[i][st]) s.states.emplace_back(st, v);
        }
    }

    if (generated) {
        bool present = false;
        // A wrong annotation type is logged but does not stop the capture: ReadCodes returns
        // before adding anything, so the list is left as it was.
        if (!ReadCodes(passHandle, "TexGen", &r.texGen, false, &present))
            ErrorAt(pd.location, "TexGen annotation must be a string array.");
        for (u32 code : r.texGen) {
            if (code == ZMAT_TEXGEN_NONE) continue;
            u32 source = code & ZMAT_TEXGEN_SOURCE_MASK;
            // Keeps the highest coordinate set in use plus one. The code for texCoord2 has source
            // 2 and raises the range to 3; a smaller source later does not lower it.
            if (source < 8 && m_material.texArrayRange < source + 1) m_material.texArrayRange = source + 1;
            if (source == ZMAT_TEXGEN_LIGHT_DIR) m_material.flags |= ZMAT_FLAG_LIGHT_DIRECTION;
            // The parser stores the coordinate space as its index in s_spaces, shifted up by five
            // bits. 0x20 is therefore index 1, Tan, which needs the tangent frame in the vertices.
            if ((code & ZMAT_TEXGEN_SPACE_MASK) == 0x20) {
                m_material.flags |= ZMAT_FLAG_TANGENT_FRAME;
                m_material.usesBitangent = m_material.usesTangent = 1;
            }
        }
        if (!ReadCodes(passHandle, "TexTrans", &r.texTransform, true, &present))
            ErrorAt(pd.location, "TexTrans annotation must be a string array.");
        for (u32 code : r.texTransform) {
            if (code == ZMAT_TEXTRANS_NONE) continue;
            r.passFlags |= ZMAT_PASS_TEX_TRANSFORM;
            if (code & ZMAT_TEXTRANS_PERTURB) r.passFlags |= ZMAT_PASS_PERTURB, m_material.flags |= ZMAT_FLAG_PERTURB;
            // The range is the highest index plus one, as with texArrayRange. "3_perturb" has
            // index 3, so the range becomes at least 4.
            u32 range = (code & ZMAT_TEXTRANS_INDEX_MASK) + 1;
            if (m_material.texTransformRange < range) m_material.texTransformRange = range;
        }
    }
    // TexTrans may be left out when no code asks for a transform; the list is then padded with
    // ZMAT_TEXTRANS_NONE, so both lists have one entry per coordinate. If both annotations are
    // given, their lengths must agree. TexTrans without TexGen also ends in the length error.
    if (!r.texGen.empty() && r.texTransform.empty()) {
        for (u32 code : r.texGen)
            if (code != ZMAT_TEXGEN_NONE && (code & (ZMAT_TEXGEN_XFORM2D | ZMAT_TEXGEN_XFORM3D))) {
                ErrorAt(pd.location, "TexGen code %s specified transform, but not indices specified: a TexTrans annotation must be "
                      "used.",
                      Zmat2TexGenToText(code));
                return false;
            }
        r.texTransform.assign(r.texGen.size(), ZMAT_TEXTRANS_NONE);
    } else if (r.texGen.size() != r.texTransform.size()) {
        ErrorAt(pd.location, "TexGen and TexTrans arrays must be the same length.");
        return false;
    }
    // Collects what the vertices or the lighting have to supply for the chosen sources. The flags
    // are added to the material as a whole, so they accumulate over its passes.
    for (u32 code : r.texGen) {
        if (code == ZMAT_TEXGEN_NONE) continue;
        switch (code & ZMAT_TEXGEN_SOURCE_MASK) {
            case ZMAT_TEXGEN_NORMAL: m_material.flags |= ZMAT_FLAG_NORMALS; break;
            case ZMAT_TEXGEN_VERTEX_COLOR: m_material.flags |= ZMAT_FLAG_VERTEX_LIGHTING; break;
            case ZMAT_TEXGEN_PARTICLE_LIGHTING: m_material.flags |= 0x44; break;
            case ZMAT_TEXGEN_NON_PRIMARY_LIGHTING:
            case ZMAT_TEXGEN_ALL_LIGHTING: m_material.flags |= 0x46; break;
            default: break;
        }
    }
    r.vsGenFlags = 0;
    return true;
}

}  // namespace IZmat2Compiler

// ---------------------------------------------------------------------------
// Codes and their text forms

namespace {

// The position in this table is the code: the source is 25 plus the index, so fog is 26 and depth
// is 31. Parsing and printing both rely on it, so reordering would change the meaning of codes
// already stored.
const char* const s_values[] = {"vertexColor", "fog", "particleLighting", "nonPrimaryLighting", "allLighting",
                                "shadowmap", "depth"};
// The source here is 8 plus the index, from eyeDir as 8 to sky as 15.
const char* const s_vectors[] = {"eyeDir", "halfAngle", "lightDir", "normal", "position", "tangent", "bitangent",
                                 "sky"};
const char* const s_spaces[] = {"Obj", "Tan", "View", "World"};
// Parsing takes these words in any order, but printing follows the order of the table, so a text
// that is parsed and printed again may have its modifiers rearranged.
const struct {
    const char* name;
    u32 bit;
} s_modifiers[] = {{"project", 0x100}, {"3d", 0x200},        {"map2d", 0x400},   {"reflect", 0x2000},
                   {"refract", 0x4000}, {"xform2d", 0x8000}, {"xform3d", 0x10000}, {"color", 0x20000},
                   {"dxtn", 0x40000}};

// Cuts at underscores and drops empty pieces, so "a__b" gives a and b, while "" and "_" give an
// empty list. The parsers have to check for that before they read the first word.
std::vector<std::string> Split(const char* text) {
    std::vector<std::string> tokens;
    std::string cur;
    for (const char* p = text; *p; ++p) {
        if (*p == '_') {
            if (!cur.empty()) tokens.push_back(cur);
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty()) tokens.push_back(cur);
    return tokens;
}

// Sixteen rotating buffers; the turn is atomic so that callers outside a
// compilation (messages, tools) never share one by a race on the counter.
char s_buffers[16][2048];
std::atomic<u32> s_next{0};
// A returned text stays intact until the sixteenth call after it takes the same buffer. Wrapping
// of the counter does no harm, since 16 divides the range of a u32 evenly.
char* NextBuffer() { return s_buffers[s_next.fetch_add(1) & 15]; }

}  // namespace

namespace {

// "<where>: " before a parse message, nothing without a where.
std::string Where(const char* where) { return where && *where ? std::string(where) + ": " : std::string(); }

}  // namespace

// An unknown word is logged and read as 0 (texCoord0): the material still
// compiles, and the message says where and what the words are.
u32 Zmat2TexGenParse(const char* text, const char* where) {
    if (!std::strcmp(text, "unused")) return ZMAT_TEXGEN_NONE;
    std::vector<std::string> t = Split(text);
    if (t.empty()) {
        LogPrintf(LOG_ERROR, "%sTexGenParse failed to parse \"%s\": it has no word; texCoord0 is used",
                  Where(where).c_str(), text);
        return 0;
    }
    u32 code = 0;
    size_t next = 1;
    bool found = false;
    if (t[0].compare(0, 8, "texCoord") == 0) {
        code = u32(std::strtoul(t[0].c_str() + 8, nullptr, 10)) & ZMAT_TEXGEN_SOURCE_MASK;
        found = true;
    }
    for (u32 i = 0; !found && i < 7; ++i)
        if (t[0] == s_values[i]) code = 25 + i, found = true;
    for (u32 i = 0; !found && i < 8; ++i) {
        if (t[0] != s_vectors[i]) continue;
        if (t.size() < 2) {
            LogPrintf(LOG_ERROR,
                      "%sTexGenParse invalid TexGen vector description \"%s\": the vector %s needs a space after it "
                      "(_Obj, _Tan, _View or _World); texCoord0 is used",
                      Where(where).c_str(), text, t[0].c_str());
            return 0;
        }
        // 4 is one past the last index of s_spaces and marks a space that was not found.
        u32 space = 4;
        for (u32 s = 0; s < 4; ++s)
            if (t[1] == s_spaces[s]) space = s;
        if (space == 4) {
            LogPrintf(LOG_ERROR,
                      "%sTexGenParse unrecognized coordinate space \"%s\": \"%s\" is none of Obj, Tan, View or "
                      "World; texCoord0 is used",
                      Where(where).c_str(), text, t[1].c_str());
            return 0;
        }
        // For "normal_View" i is 3 and the space index is 2, which gives 0x40 | 11 = 0x4B. The
        // space took the second word, so modifiers start at the third.
        code = (space << ZMAT_TEXGEN_SPACE_SHIFT) | (8 + i);
        next = 2;
        found = true;
    }
    if (!found) {
        LogPrintf(LOG_ERROR,
                  "%sTexGenParse unrecognized value or vector \"%s\": \"%s\" is none of texCoord0-6, vertexColor, "
                  "fog, particleLighting, nonPrimaryLighting, allLighting, shadowmap, depth, unused, or a vector "
                  "(eyeDir, halfAngle, lightDir, normal, position, tangent, bitangent, sky) with a space; texCoord0 "
                  "is used",
                  Where(where).c_str(), text, t[0].c_str());
        return 0;
    }
    // A word that matches no modifier is skipped without a message, unlike an unknown first word.
    for (size_t i = next; i < t.size(); ++i)
        for (const auto& m : s_modifiers)
            if (t[i] == m.name) code |= m.bit;
    return code;
}

// Reads an index, optionally followed by "perturb". A first word that does not begin with a number
// is read as index 0, and other later words are ignored.
u32 Zmat2TexTransParse(const char* text, const char* where) {
    if (!std::strcmp(text, "-1")) return ZMAT_TEXTRANS_NONE;
    std::vector<std::string> t = Split(text);
    if (t.empty()) {
        LogPrintf(LOG_ERROR, "%sTexTransParse failed to parse \"%s\": it has no index; 0 is used",
                  Where(where).c_str(), text);
        return 0;
    }
    u32 code = u32(std::strtoul(t[0].c_str(), nullptr, 10)) & ZMAT_TEXTRANS_INDEX_MASK;
    for (size_t i = 1; i < t.size(); ++i)
        if (t[i] == "perturb") code |= ZMAT_TEXTRANS_PERTURB;
    return code;
}

// The reverse of Zmat2TexGenParse. The result points into a rotating buffer, so a caller that
// wants to keep it must copy it. Sources from 16 to 24 have no word and are printed as a number.
const char* Zmat2TexGenToText(u32 code) {
    char* out = NextBuffer();
    if (code == ZMAT_TEXGEN_NONE) return std::strcpy(out, "unused");
    u32 source = code & ZMAT_TEXGEN_SOURCE_MASK;
    if (source >= 25) std::snprintf(out, 2048, "%s", s_values[source - 25]);
    else if (source < 8) std::snprintf(out, 2048, "texCoord%u", source);
    else if (source <= 15)
        std::snprintf(out, 2048, "%s_%s", s_vectors[source - 8], s_spaces[((code >> 5) & 7) & 3]);
    else std::snprintf(out, 2048, "source%u", source);
    // The limit passed to strncat counts characters without the terminator, so it is one less than
    // the room left in the buffer.
    for (const auto& m : s_modifiers)
        if (code & m.bit) std::strncat(out, "_", 2047 - std::strlen(out)), std::strncat(out, m.name, 2047 - std::strlen(out));
    return out;
}

const char* Zmat2TexTransToText(u32 code) {
    char* out = NextBuffer();
    if (code == ZMAT_TEXTRANS_NONE) return std::strcpy(out, "-1");
    std::snprintf(out, 2048, "%u%s", code & ZMAT_TEXTRANS_INDEX_MASK, (code & ZMAT_TEXTRANS_PERTURB) ? "_perturb" : "");
    return out;
}
