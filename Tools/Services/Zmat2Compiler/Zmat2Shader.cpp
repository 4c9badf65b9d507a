// Shader analysis: the bytecode of a pass's shader is kept, every material
// constant it reads gets a short-name token and a register range, every
// sampler is tied to a texture parameter, and a vertex shader's inputs say
// which vertex data the material needs. Identical shaders are kept once.
//
// Compiled shaders carry a constant table; shaders without one are walked
// register by register, with pass annotations ("psC3") naming their constants.
#include <cstdio>
#include <cstring>

#include "Core/Basics/Log.h"
#include "Core/Collections/Hash.h"
#include "Services/Token/Token.h"
#include "Tools/Services/Zmat2Compiler/Zmat2Internal.h"

namespace IZmat2Compiler {

namespace {

constexpr u32 MAX_SHADER_TOKENS = 1u << 20;  // the walk's bound; compiled shaders end long before

// The version token carries the shader kind in its upper half: a vs_2_0 shader begins with
// 0xFFFE0200, which shifts down to 0xFFFE, while pixel shaders have 0xFFFF there. The caller must
// make sure that the first word exists.
bool IsVertexShader(const u32* code) { return (code[0] >> 16) == 0xFFFE; }

// Bytecode without comment blocks (the version token kept).
std::vector<u32> StripComments(const std::vector<u32>& code) {
    std::vector<u32> out;
    if (code.empty()) return out;
    out.push_back(code[0]);
    for (size_t i = 1; i < code.size();) {
        u32 w = code[i];
        // A comment token has opcode 0xFFFE in its low half, a clear top bit, and its payload
        // length in bits 16 to 30. So 0x0003FFFE skips four words: the token itself and three of
        // payload.
        if ((w & 0xFFFF) == 0xFFFE && !(w & 0x80000000u)) {
            i += 1 + ((w >> 16) & 0x7FFF);
            continue;
        }
        out.push_back(w);
        ++i;
    }
    return out;
}

// Joins bytecode, register ranges and tokens into one run of words and hashes that. The boundaries
// between the three parts are not hashed, so an equal hash only nominates a candidate, and
// UniqueShader compares the parts one by one.
u32 ContentHash(const Shader& s) {
    std::vector<u32> all(s.code);
    all.insert(all.end(), s.constRegister.begin(), s.constRegister.end());
    all.insert(all.end(), s.constToken.begin(), s.constToken.end());
    return HashBytes(all.data(), u32(all.size() * 4));
}

}  // namespace

// Fills `shader` with code and constants, the effect's sampler map, and the material-wide flags
// and input needs. These are written as the analysis goes along and are not rolled back, so after
// a false return they may be partly filled.
bool CCompiler::AnalyseShader(Effect* effect, Shader* shader, const u32* code, FxHandle passHandle, bool vertex) {
    u32 length = FxShaderSize(code, MAX_SHADER_TOKENS);
    // The length is tested first, so the version token is read only when the stream's size could
    // be determined.
    if (!length || IsVertexShader(code) != vertex) {
        Error("The %s shader of a pass is not valid bytecode.", vertex ? "vertex" : "pixel");
        return false;
    }
    // The copy must come before the analysis, because AnalyseAssembly walks shader->code and not
    // the caller's pointer.
    shader->code.assign(code, code + length);
    IFxConstantTable* table = nullptr;
    bool ok;
    // A failed call and a null table are treated alike: the shader counts as assembly, and its
    // constants must then be named by pass annotations.
    if (D9Failed(FxGetShaderConstantTable(code, length, &table)) || !table) {
        ok = AnalyseAssembly(effect, shader, passHandle, vertex);
    } else {
        ok = AnalyseTable(effect, shader, table);
        table->Release();
        // Stripping waits until the table has been read, since the constant table itself is stored
        // in a comment block. Debug builds of a material keep the comments, and so do shaders that
        // took the assembly path.
        if (ok && !m_debug) shader->code = StripComments(shader->code);
    }
    if (!ok) return false;
    if (vertex) {
        FxSemantic inputs[64];
        u32 count = 64;
        if (D9Failed(FxGetShaderInputSemantics(code, length, inputs, &count))) {
            Error("The inputs of a vertex shader cannot be read.");
            return false;
        }
        if (count > 64) count = 64;
        for (u32 i = 0; i < count; ++i) {
            switch (inputs[i].usage) {
                case D9DECLUSAGE_BINORMAL:
                    m_material.flags |= ZMAT_FLAG_TANGENT_FRAME;
                    m_material.usesBitangent = 1;
                    break;
                case D9DECLUSAGE_TANGENT:
                    m_material.flags |= ZMAT_FLAG_TANGENT_FRAME;
                    m_material.usesTangent = 1;
                    break;
                case D9DECLUSAGE_TEXCOORD:
                    // Holds the highest texture coordinate index plus one over the vertex shaders
                    // analysed so far, not a count of sets in use: a shader reading TEXCOORD0 and
                    // TEXCOORD3 gives 4.
                    if (m_material.texArrayRange < inputs[i].usageIndex + 1)
                        m_material.texArrayRange = inputs[i].usageIndex + 1;
                    break;
                case D9DECLUSAGE_NORMAL: m_material.flags |= ZMAT_FLAG_NORMALS; break;
                default: break;
            }
        }
    }
    return true;
}

// Walks the top-level constants and handles each description by its register set: float registers
// go to AddShaderConstant, samplers to the effect's map, and other sets are passed over. A
// constant that cannot be described is skipped without failing the shader.
bool CCompiler::AnalyseTable(Effect* effect, Shader* shader, IFxConstantTable* table) {
    FxConstantTableDesc td{};
    if (D9Failed(table->GetDesc(&td))) return false;
    for (u32 c = 0; c < td.constants; ++c) {
        FxHandle h = table->GetConstant(nullptr, c);
        FxConstantDesc descs[16];
        u32 count = 16;
        if (!h || D9Failed(table->GetConstantDesc(h, descs, &count))) continue;
        for (u32 d = 0; d < count && d < 16; ++d) {
            const FxConstantDesc& cd = descs[d];
            if (cd.registerSet == FXRS_FLOAT4) {
                FxParameterDesc pd{};
                if (D9Failed(m_effect->GetParameterDesc(cd.name, &pd))) {
                    Error("Shader constant %s is no parameter of the effect (give it a value in the compile "
                          "statement).",
                          cd.name);
                    return false;
                }
                // Name and semantic come from the effect parameter, but the register range comes
                // from the table, because the shader may occupy fewer registers than the whole
                // parameter would need.
                if (!AddShaderConstant(shader, pd.name, pd.semantic, cd.registerIndex, cd.registerCount))
                    return false;
            } else if (cd.registerSet == FXRS_SAMPLER) {
                // Registers 13 and up get no sampler entry and need no "Texture" annotation, so
                // this test has to precede FindOrAddSampler.
                if (cd.registerIndex >= 13) {
                    LogPrintf(LOG_DEBUG, "Ignoring special bind sampler at register %u\n", cd.registerIndex);
                    continue;
                }
                u32 sampler = FindOrAddSampler(cd.name);
                if (sampler == INVALID) return false;
                LogPrintf(LOG_DEBUG, "Shader uses sampler: %s on stage %u\n", cd.name, cd.registerIndex);
                // The map is indexed by register and only grows. With an empty map, register 2
                // makes it three entries long, and entries 0 and 1 stay 0 until a sampler is
                // stored there.
                if (effect->samplerIndex.size() < cd.registerIndex + 1) effect->samplerIndex.resize(cd.registerIndex + 1, 0);
                effect->samplerIndex[cd.registerIndex] = sampler;
            }
        }
    }
    return true;
}

// Shaders without a constant table. Register types are read whole (bits 28
// to 30 and 11 to 12), so a vertex shader's address register is no texture
// and a ps_2_0 sampler no constant; def literals are skipped.
bool CCompiler::AnalyseAssembly(Effect* effect, Shader* shader, FxHandle passHandle, bool vertex) {
    FxShaderRegisters regs;
    if (!FxGetShaderRegisters(shader->code.data(), u32(shader->code.size()), &regs)) {
        Error("Assembly %s shader cannot be walked.", vertex ? "vertex" : "pixel");
        return false;
    }
    for (u32 n : regs.samplers) {
        char name[32];
        std::snprintf(name, sizeof(name), "sampler%u", n);
        // Checked here because FindOrAddSampler returns INVALID without a message when the
        // parameter does not exist.
        if (!m_effect->GetParameterByName(nullptr, name)) {
            Error("Assembly shader uses t%u but no sampler named sampler%u could be found.", n, n);
            return false;
        }
        u32 sampler = FindOrAddSampler(name);
        if (sampler == INVALID) return false;
        // The bound must hold before the resize below, which would otherwise grow the map to fit
        // the register number.
        if (n >= MAX_STAGES) {
            Error("Assembly shader uses sampler %u; at most %u are allowed.", n, MAX_STAGES);
            return false;
        }
        if (effect->samplerIndex.size() < n + 1) effect->samplerIndex.resize(n + 1, 0);
        effect->samplerIndex[n] = sampler;
    }
    for (u32 n : regs.constants) {
        char annName[32];
        // Constant register 3 of a pixel shader looks for "psC3" on the pass, and of a vertex
        // shader for "vsC3". The annotation's string is the name of the effect parameter that
        // feeds the register.
        std::snprintf(annName, sizeof(annName), "%sC%u", vertex ? "vs" : "ps", n);
        FxHandle a = m_effect->GetAnnotationByName(passHandle, annName);
        if (!a) {
            Error("Assembly %s shader uses const register %u but no %s annotation exists.", vertex ? "vertex" : "pixel",
                  n, annName);
            return false;
        }
        const char* paramName = nullptr;
        if (D9Failed(m_effect->GetString(a, &paramName)) || !paramName) {
            Error("Annotation %s must be a string.", annName);
            return false;
        }
        FxHandle p = m_effect->GetParameterByName(nullptr, paramName);
        if (!p) {
            ErrorAt(ParamLocation(paramName), "Missing constant %s used by assembly shader.", paramName);
            return false;
        }
        FxParameterDesc pd{};
        m_effect->GetParameterDesc(p, &pd);
        // Each annotation covers exactly one register, recorded below with a count of 1, so the
        // parameter has to be made of four-float rows.
        if (pd.type != FXPT_FLOAT || pd.columns != 4) {
            ErrorAt(ParamLocation(paramName), "Expected %s used by assembly shader to be float4 type.", paramName);
            return false;
        }
        if (!AddShaderConstant(shader, pd.name, pd.semantic, n, 1)) return false;
    }
    return true;
}

// Finds the token in a fixed order: a built-in semantic, the semantic's own text, the parameter's
// "token" annotation, and last a material constant with the same parameter name. The token and its
// register range are then stored in two parallel arrays of the shader.
bool CCompiler::AddShaderConstant(Shader* shader, const char* paramName, const char* semantic, u32 regIndex,
                                  u32 regCount) {
    u32 token = 0;
    if (semantic && *semantic) {
        u32 number = BuiltinSemanticNumber(semantic);
        if (number == BUILTIN_NONE) {
            token = TokenFromText(semantic);
        } else {
            token = BuiltinConstantToken(number);
            // Reading any built-in numbered 6 to 38 marks the whole material as needing vertex
            // lighting and a light direction, whichever shader reads it.
            if (number >= 6 && number <= 38) m_material.flags |= ZMAT_FLAG_VERTEX_LIGHTING | ZMAT_FLAG_LIGHT_DIRECTION;
        }
    }
    // Also reached when a semantic was present but gave a zero token, so the annotation serves as
    // a fallback for it.
    if (!token) {
        FxHandle p = m_effect->GetParameterByName(nullptr, paramName);
        FxHandle a = p ? m_effect->GetAnnotationByName(p, "token") : nullptr;
        const char* text = nullptr;
        if (!a || D9Failed(m_effect->GetString(a, &text)) || !text) {
            // A tweakable constant of that parameter names it by its display name.
            for (const Constant& c : m_material.constants)
                if (c.paramName == paramName && c.token) token = c.token;
        }
        // Past this point a zero token implies that `text` is set, which the conversion below
        // relies on.
        if (!token && !text) {
            ErrorAt(ParamLocation(paramName), "No TOKEN specified for shader constant \"%s\".", paramName);
            return false;
        }
        if (!token) token = TokenFromText(text);
        if (!token) {
            ErrorAt(ParamLocation(paramName), "Unable to convert shader constant \"%s\"'s token string \"%s\" to a TOKEN.", paramName, text);
            return false;
        }
    }
    // A token may appear only once per shader. The test runs before anything is stored, so a
    // rejected constant leaves both arrays unchanged.
    for (u32 t : shader->constToken)
        if (t == token) {
            char decoded[8];
            TokenDecode(token, decoded, sizeof(decoded));
            ErrorAt(ParamLocation(paramName), "Duplicate shader constant TOKEN \"%s\" from \"%s\"", decoded, paramName);
            return false;
        }
    // Register and count are packed into 16 bits each below; a larger value would spill into the
    // other half or be cut off.
    if (regIndex >= 0xFFFF || regCount >= 0xFFFF) {
        ErrorAt(ParamLocation(paramName), "Shader constant \"%s\" lies outside the register file.", paramName);
        return false;
    }
    shader->constToken.push_back(token);
    // Register in the low half, count in the high half: three registers from c4 on give
    // 0x00030004. The entry must stay at the same index as its token.
    shader->constRegister.push_back(regIndex | (regCount << 16));
    char decoded[8];
    TokenDecode(token, decoded, sizeof(decoded));
    LogPrintf(LOG_DEBUG, "Shader uses constant %s : %s (%s) in register %u, count %u\n", paramName,
              semantic ? semantic : "", decoded, regIndex, regCount);
    // Marks the material constant that supplies this token as read by a shader. Finding none is no
    // error.
    for (Constant& c : m_material.constants)
        if (c.token == token) {
            c.used = 1;
            break;
        }
    return true;
}

// Returns the index of the material's sampler called `name`, creating it on first use along with
// the texture its "Texture" annotation names. INVALID means failure.
u32 CCompiler::FindOrAddSampler(const char* name) {
    for (u32 i = 0; i < m_material.samplers.size(); ++i)
        if (m_material.samplers[i].name == name) return i;
    FxHandle p = m_effect->GetParameterByName(nullptr, name);
    if (!p) return INVALID;
    FxHandle a = m_effect->GetAnnotationByName(p, "Texture");
    const char* texName = nullptr;
    if (!a || D9Failed(m_effect->GetString(a, &texName)) || !texName) {
        ErrorAt(ParamLocation(name), "Sampler \"%s\" does not have a \"Texture\" annotation. Samplers must be specified as: sampler "
              "samplerName < string Texture = \"texName\"; > = sampler_state { ... };",
              name);
        return INVALID;
    }
    // Samplers naming the same texture parameter share one texture entry; AddTexture runs only for
    // a texture not yet in the material.
    u32 texture = INVALID;
    for (u32 i = 0; i < m_material.textures.size(); ++i)
        if (m_material.textures[i].paramName == texName) texture = i;
    if (texture == INVALID) {
        FxHandle t = m_effect->GetParameterByName(nullptr, texName);
        if (!t) {
            ErrorAt(ParamLocation(name), "Sampler \"%s\" specifies unknown texture \"%s\".", name, texName);
            return INVALID;
        }
        if (!AddTexture(t, &texture)) return INVALID;
    }
    Sampler s;
    s.name = name;
    s.textureParam = texName;
    s.texture = texture;
    // Entries are appended, so sampler indices already stored in an effect's map keep their
    // meaning.
    m_material.samplers.push_back(std::move(s));
    return u32(m_material.samplers.size() - 1);
}

// Returns the index of an identical stored shader, or takes over the given one and returns its new
// index. The hash is computed before the move, which leaves the argument without its contents.
u32 CCompiler::UniqueShader(Shader&& shader) {
    u32 hash = ContentHash(shader);
    // Different shaders can share a hash, so every candidate is compared in full. Equal bytecode
    // with different tokens or registers remains a separate shader.
    auto range = m_material.shaderHash.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it) {
        const Shader& old = m_material.shaders[it->second];
        if (old.code == shader.code && old.constToken == shader.constToken && old.constRegister == shader.constRegister)
            return it->second;
    }
    u32 index = u32(m_material.shaders.size());
    m_material.shaders.push_back(std::move(shader));
    m_material.shaderHash.emplace(hash, index);
    return index;
}

}  // namespace IZmat2Compiler
