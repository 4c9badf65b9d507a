// Writing the material file: textures numbered by display name, texture
// masks per quality level, effect slots the source left empty filled from
// the base effect, state lists packed into blocks, and the chunks TOOL,
// GRMT, GRSN (with fixed-function layers only) and DX9S of a new pack file.
#include <algorithm>
#include <cstddef>
#include <list>

#include "Core/Basics/Log.h"
#include "Core/Basics/Str.h"
#include "Tools/Services/Zmat2Compiler/Zmat2Internal.h"

namespace IZmat2Compiler {

namespace {

// Storage that keeps the addresses of everything the native records point at
// until the chunk is set.
class CChunkStore {
public:
    // Copies the vector into the store and returns a count with a pointer to the copy, so a
    // temporary may be passed. The copy is raw storage whose elements are never destroyed, so T
    // has to be a plain type. An empty vector gives count 0 and a null pointer.
    template <typename T>
    PackArray<T> Array(const std::vector<T>& v) {
        if (v.empty()) return PackArray<T>{0, nullptr};
        m_blocks.emplace_back(v.size() * sizeof(T));
        T* data = reinterpret_cast<T*>(m_blocks.back().data());
        std::copy(v.begin(), v.end(), data);
        return PackArray<T>{u32(v.size()), data};
    }
    const wchar* Wide(const std::u16string& s) {
        m_wide.push_back(s);
        return m_wide.back().c_str();
    }
    const wchar* WideFromUtf8(const std::string& s, u32 maxChars) {
        // One unit more than maxChars leaves room for a terminator; the string is then cut to the
        // length the conversion returned.
        std::u16string w(maxChars + 1, u'\0');
        w.resize(StrUtf8ToWide(w.data(), s.c_str(), maxChars + 1));
        return Wide(w);
    }

private:
    struct Block {
        // Rounds the byte count up to whole max_align_t units, which aligns the data for the
        // record types stored here. Where that unit is 32 bytes, 40 bytes take two units.
        explicit Block(size_t bytes) : m_bytes((bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t)) {}
        void* data() { return m_bytes.data(); }
        std::vector<std::max_align_t> m_bytes;
    };
    // Lists, not vectors: adding a node never moves the earlier ones. A short string may keep its
    // characters inside the object itself, so moving it would break pointers already handed out.
    std::list<Block> m_blocks;
    std::list<std::u16string> m_wide;
};

// Two mask words come first, one bit per state, then the values in list order. State 35 with value
// 7 alone gives {0, 8, 7}: 35 >> 5 picks the second word and 35 & 31 is bit 3. The first state of
// 64 or more ends the packing, so entries after it are dropped too. A state may occur only once,
// or the values would outnumber the bits.
std::vector<u32> PackRenderStates(const StateList& list) {
    std::vector<u32> out(2, 0);
    for (const auto& [s, v] : list) {
        if (s >= 64) break;
        out[s >> 5] |= 1u << (s & 31);
        out.push_back(v);
    }
    return out;
}

// The same layout with a single mask word, so states have to lie below 32. State 5 with value 2
// gives {0x20, 2}.
std::vector<u32> PackSamplerStates(const StateList& list) {
    std::vector<u32> out(1, 0);
    for (const auto& [s, v] : list) {
        out[0] |= 1u << (s & 31);
        out.push_back(v);
    }
    return out;
}

// Maps a technique to its slot in the GRMT mask table; slot 0 is left for the fixed-function
// layers. An empty name takes the default branch, which reports an error and still returns a
// usable slot, so writing goes on.
u32 Quality(const std::string& name, const std::string& location, CCompiler* c) {
    switch (name.empty() ? 0 : name[0]) {
        case 'h': return 3;
        case 'm': return 2;
        case 'l': return 1;
        default:
            c->ErrorAt(location.c_str(),
                       "Invalid technique name \"%s\": the quality (its first letter) is h, m or l; it is compiled "
                       "as high quality",
                       name.c_str());
            return 3;
    }
}

}  // namespace

// Checks the limits and settles the texture numbers and flags that WriteChunks copies out, so it
// has to run first. The limits also make the later narrowing of the texture count and both ranges
// to u8 lossless.
bool CCompiler::Write(TArray<byte>* out) {
    Material& m = m_material;
    // Limits of the file's fields (rejected here, not asserted).
    if (m.textures.size() >= 256 || m.constants.size() >= 256) {
        Error("A material may have at most 255 textures and 255 constants.");
        return false;
    }
    // The ranges are counts, one above the highest number in use, so 7 is the largest accepted
    // value and stands for sets 0 to 6.
    if (m.texArrayRange >= 8 || m.texTransformRange >= 8) {
        Error("A material may use texture-coordinate sets and texture transforms 0 to 6 only.");
        return false;
    }
    // order[i] is the source position of the texture that gets number i. Textures named "b" and
    // "a" give order {1, 0}, so "b" gets index 1 and "a" index 0.
    std::vector<u32> order(m.textures.size());
    for (u32 i = 0; i < order.size(); ++i) order[i] = i;
    // Compares names as unsigned bytes, so the numbering doesn't depend on whether char is signed.
    // Equal names keep their source order.
    std::stable_sort(order.begin(), order.end(), [&](u32 a, u32 b) {
        return std::lexicographical_compare(
            m.textures[a].displayName.begin(), m.textures[a].displayName.end(), m.textures[b].displayName.begin(),
            m.textures[b].displayName.end(), [](char x, char y) { return u8(x) < u8(y); });
    });
    for (u32 i = 0; i < order.size(); ++i) m.textures[order[i]].index = i;
    // One valid effect with its own vertex shader is enough to set the flag. This has to happen
    // before the GRMT chunk copies m.flags.
    for (const Technique& t : m.techniques)
        for (const Pass& p : t.passes)
            for (const Effect& e : p.effects)
                if (e.isValid && e.vertexShader != INVALID) m.flags |= ZMAT_FLAG_OWN_VERTEX_SHADER;
    return WriteChunks(out);
}

// Builds each chunk in its own scope. The stores die at the end of those scopes, before Serialize
// runs, so the records' pointers serve only during SetChunk. Source texture numbers are replaced
// throughout by the sorted index that Write assigned.
bool CCompiler::WriteChunks(TArray<byte>* out) {
    Material& m = m_material;
    IPackFile* file = PackFileCreate(ZMAT_CONTENT_TYPE);
    if (!file) return false;

    // ---- TOOL ----
    {
        CChunkStore store;
        ZmatToolParams tool{};
        tool.description = store.Wide(m.hasDescription ? m.description : std::u16string(u"none"));
        tool.flags = ((m.usesBitangent || m.usesTangent) ? 0x1 : 0) | ((m.flags & ZMAT_FLAG_NORMALS) ? 0x2 : 0);
        tool.text = m_preprocessed.empty() ? nullptr : m_preprocessed.c_str();
        tool.texCoordCount = u8(m.texArrayRange);
        tool.texTransformCount = u8(m.texTransformRange);
        std::vector<ZmatToolConstant> constants;
        // Constants not marked as used are left out, so a position in this array is not a position
        // in m.constants.
        for (const Constant& c : m.constants) {
            if (!c.used) continue;
            ZmatToolConstant tc{};
            tc.token = c.token;
            tc.displayName = store.Wide(c.displayName);
            std::copy(c.value, c.value + 4, tc.defaultValue);
            tc.flags = c.flags;
            for (u32 i = 0; i < 4; ++i) tc.minValue[i] = c.range[i][0], tc.maxValue[i] = c.range[i][1];
            constants.push_back(tc);
        }
        std::vector<ZmatToolTexture> textures(m.textures.size());
        for (const Texture& t : m.textures) {
            // Placed by sorted index, not in source order, so that the texture numbers in the
            // other chunks are positions in this array.
            ZmatToolTexture& tt = textures[t.index];
            tt.texName = store.WideFromUtf8(t.displayName, 259);
            tt.texDefaultFile = store.WideFromUtf8(t.resourceName, 259);
            tt.flags = t.flags;
            std::vector<u32> gen = t.texGen, trans = t.texTransform;
            // Lengths kept equal: a missing transform is none.
            if (trans.size() < gen.size()) trans.resize(gen.size(), ZMAT_TEXTRANS_NONE);
            // Cuts surplus transforms. With one texGen entry and two transforms, the second
            // transform is dropped.
            trans.resize(gen.size());
            tt.texGen = store.Array(gen);
            tt.texTransform = store.Array(trans);
        }
        tool.constants = store.Array(constants);
        tool.textures = store.Array(textures);
        file->SetChunk(ZMAT_CHUNK_TOOL, ZMAT_TOOL_VERSION, g_zmatToolParams, &tool);
    }

    // ---- GRMT ----
    {
        // Slot 0 collects the fixed-function textures, slots 1 to 3 those of low, medium and high
        // techniques. Techniques of the same quality are merged into one mask.
        u32 masks[4] = {};
        bool present[4] = {true, false, false, false};
        for (u32 t : m.ffTextures)
            if (m.textures[t].index < 32) masks[0] |= 1u << m.textures[t].index;
        for (const Technique& t : m.techniques) {
            u32 q = Quality(t.name, t.location, this);
            present[q] = true;
            for (const Pass& p : t.passes)
                for (const Effect& e : p.effects) {
                    // An invalid slot adds nothing here: the DX9S chunk fills it from effect 0 of
                    // the same pass, whose samplers are counted already.
                    if (!e.isValid) continue;
                    for (u32 s : e.samplerIndex) {
                        u32 tex = m.samplers[s].texture;
                        if (tex != INVALID && m.textures[tex].index < 32) masks[q] |= 1u << m.textures[tex].index;
                    }
                }
        }
        // A quality without a technique takes the mask of the next lower one. With fixed-function
        // mask 1 and only a high technique using texture 2 (mask 4), a and b become 1 and c is 4,
        // so the four masks written are 1, 1, 5 and 5.
        u32 a = present[1] ? masks[1] : masks[0];
        u32 b = present[2] ? masks[2] : a;
        u32 c = present[3] ? masks[3] : b;
        ZmatGr gr{};
        gr.textureMasks[0] = masks[0];
        gr.textureMasks[1] = masks[0] | a;
        gr.textureMasks[2] = gr.textureMasks[3] = masks[0] | a | b | c;
        for (const Texture& t : m.textures) {
            // Two bits per texture fill 32 bits after sixteen textures, so later ones have no kind
            // recorded. A cube texture at index 3 sets 1 << 6, and flag 0x20 takes precedence over
            // the cube flag.
            if (t.index >= 16) continue;
            u32 kind = (t.flags & 0x20) ? 2 : (t.flags & TEXFLAG_CUBE) ? 1 : 0;
            gr.texType |= kind << (2 * t.index);
        }
        gr.texArrayRange = u8(m.texArrayRange);
        gr.texCount = u8(m.textures.size());
        gr.texTransformRange = u8(m.texTransformRange);
        gr.sortOrder = u8(m.sortOrder);
        gr.sortTri = u8(m.sortTri);
        gr.flags = m.flags;
        file->SetChunk(ZMAT_CHUNK_GRMT, ZMAT_GRMT_VERSION, g_zmatGr, &gr);
    }

    // ---- GRSN ----
    if (!m.ffTexOp.empty()) {
        CChunkStore store;
        ZmatGrShaderNormal layers{};
        layers.layerCount = u32(m.ffTextures.size());
        std::vector<u32> texLayer;
        // The layers refer to textures by source position, so they are translated to the sorted
        // index here.
        for (u32 t : m.ffTextures) texLayer.push_back(m.textures[t].index);
        layers.texOp = store.Array(m.ffTexOp);
        layers.texArray = store.Array(m.ffTexArray);
        layers.texTransform = store.Array(m.ffTexTransform);
        layers.texFlags = store.Array(m.ffTexFlags);
        layers.texLayer = store.Array(texLayer);
        file->SetChunk(ZMAT_CHUNK_GRSN, ZMAT_GRSN_VERSION, g_zmatGrShaderNormal, &layers);
    }

    // ---- DX9S ----
    {
        CChunkStore store;
        std::vector<ZmatDx9Sampler> samplers;
        for (const Sampler& s : m.samplers) {
            ZmatDx9Sampler ds{};
            ds.textureIndex = m.textures[s.texture].index;
            ds.state = store.Array(PackSamplerStates(s.states));
            samplers.push_back(ds);
        }
        std::vector<ZmatDx9Shader> shaders;
        for (const Shader& s : m.shaders) {
            // Sorts positions rather than the registers themselves, so each register keeps its
            // token. Only the low 16 bits decide the order: 0x20005 and 0x10002 come out as
            // 0x10002, 0x20005, with their upper halves unchanged.
            std::vector<u32> idx(s.constRegister.size());
            for (u32 i = 0; i < idx.size(); ++i) idx[i] = i;
            std::stable_sort(idx.begin(), idx.end(), [&](u32 a, u32 b) {
                return (s.constRegister[a] & 0xFFFF) < (s.constRegister[b] & 0xFFFF);
            });
            std::vector<u32> regs, tokens;
            for (u32 i : idx) regs.push_back(s.constRegister[i]), tokens.push_back(s.constToken[i]);
            ZmatDx9Shader ds{};
            ds.shader = store.Array(s.code);
            ds.constRegisters = store.Array(regs);
            ds.constTokens = store.Array(tokens);
            shaders.push_back(ds);
        }
        std::vector<ZmatDx9Technique> techniques;
        for (const Technique& t : m.techniques) {
            ZmatDx9Technique dt{};
            // Points straight into the material, which outlives the SetChunk call below.
            dt.name = t.name.c_str();
            u32 maxPs = 0, maxVs = 0;
            std::vector<ZmatDx9Pass> passes(t.passes.size());
            for (u32 p = 0; p < t.passes.size(); ++p) {
                for (u32 e = 0; e < ZMAT_SHADER_EFFECTS; ++e) {
                    // An invalid slot repeats effect 0 of its pass. Effect 0 therefore needs a
                    // real pixel shader, as its index is used unchecked below.
                    const Effect& src = t.passes[p].effects[e].isValid ? t.passes[p].effects[e] : t.passes[p].effects[0];
                    ZmatDx9Effect& de = passes[p].effects[e];
                    de.renderStates = store.Array(PackRenderStates(src.renderStates));
                    de.samplerIndex = store.Array(src.samplerIndex);
                    de.pixelShader = src.pixelShader;
                    de.vertexShader = src.vertexShader == INVALID ? ZMAT_VERTEX_SHADER_GENERATED : src.vertexShader;
                    de.texGen = store.Array(src.texGen);
                    std::vector<u32> trans = src.texTransform;
                    trans.resize(src.texGen.size(), ZMAT_TEXTRANS_NONE);
                    de.texTransform = store.Array(trans);
                    de.vsGenFlags = 0;
                    de.passFlags = src.passFlags;
                    // The first word of Direct3D 9 shader code is its version token, with the
                    // version in the low 16 bits. The upper half is the same for all pixel
                    // shaders, so comparing whole tokens compares versions: 0xFFFF0200 and
                    // 0xFFFF0300 give 0x0300 after the mask below.
                    maxPs = std::max(maxPs, m.shaders[src.pixelShader].code[0]);
                    if (src.vertexShader != INVALID) maxVs = std::max(maxVs, m.shaders[src.vertexShader].code[0]);
                }
            }
            // Copying a pass copies the pointers inside it, and their targets already sit in the
            // store. Inner arrays are therefore stored before the outer ones that hold them.
            dt.passes = store.Array(passes);
            dt.maxPsVersion = u16(maxPs & 0xFFFF);
            dt.maxVsVersion = u16(maxVs & 0xFFFF);
            techniques.push_back(dt);
        }
        ZmatDx9Material dx{};
        dx.samplers = store.Array(samplers);
        dx.shaders = store.Array(shaders);
        dx.techniques = store.Array(techniques);
        file->SetChunk(ZMAT_CHUNK_DX9S, ZMAT_DX9S_VERSION, g_zmatDx9Material, &dx);
    }

    file->Serialize(out);
    file->Release();
    return true;
}

}  // namespace IZmat2Compiler
