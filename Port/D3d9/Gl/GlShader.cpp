// GL programs for the fixed-function stages.
// [SECTION] Translating shader bytecode
// [SECTION] Fixed-function programs and linking
// [SECTION] Inputs and uniforms of a draw
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Core/Basics/Log.h"
#include "Port/D3d9/Gl/GlBytecode.h"
#include "Port/D3d9/Gl/GlFixedFunction.h"
#include "Port/D3d9/Gl/GlShader.h"

#include <mojoshader.h>

// [SECTION] Translating shader bytecode
void GlShaders::Destroy() {
    ++m_generation;
    for (auto& p : m_programs) glDeleteProgram(p.second);
    m_info.clear();
    m_fixed.clear();
    m_current = 0;
    for (u32 s : m_shaderObjects)
        if (s) glDeleteShader(s);
    m_programs.clear();
    m_shaderObjects.clear();
    m_rhwVertex.clear();
    m_stages.clear();
    m_zeroVariants.clear();
}

namespace {

// Renames the translated main so that our own main can wrap it.
std::string RenameMain(const std::string& glsl, const char* name) {
    std::string out = glsl;
    size_t at = out.find("void main()");
    if (at != std::string::npos) out.replace(at, 11, std::string("void ") + name + "()");
    return out;
}

constexpr u32 kCtab = 0x42415443;  // 'CTAB'

bool HasConstantTable(const std::vector<u32>& t) {
    for (size_t i = 1; i < t.size();) {
        u32 tok = t[i];
        if ((tok & 0xFFFF) != 0xFFFE) return false;  // comments come first
        u32 len = (tok >> 16) & 0x7FFF;
        if (len >= 1 && i + 1 < t.size() && t[i + 1] == kCtab) return true;
        i += 1 + len;
    }
    return false;
}

// Bytecode written without a constant table (as the back end's generated
// shaders are) gets one that declares every float register as one array, so
// that relative addressing (c[a0.x + n]) translates.
std::vector<u32> WithConstantTable(const std::vector<u32>& t, bool vertex) {
    u32 version = t[0];
    u32 count = vertex ? D9MAX_VS_CONSTANTS : (((version >> 8) & 0xFF) >= 3 ? D9MAX_PS_CONSTANTS : 32);
    std::vector<u8> d(96, 0);
    auto put32 = [&](size_t at, u32 v) { std::memcpy(&d[at], &v, 4); };
    auto put16 = [&](size_t at, u16 v) { std::memcpy(&d[at], &v, 2); };
    // Table header: size, creator, version, constants, constant info, flags, target.
    put32(0, 28), put32(4, 72), put32(8, version), put32(12, 1), put32(16, 28), put32(20, 0), put32(24, 80);
    // One constant: name, register set FLOAT4, index 0, count, type info, no default.
    put32(28, 64), put16(32, 2), put16(34, 0), put16(36, u16(count)), put32(40, 48), put32(44, 0);
    // Its type: vector of 4 floats, count elements.
    put16(48, 1), put16(50, 3), put16(52, 1), put16(54, 4), put16(56, u16(count)), put16(58, 0), put32(60, 0);
    std::memcpy(&d[64], "d9c", 4);
    std::memcpy(&d[72], "zx", 3);
    std::snprintf(reinterpret_cast<char*>(&d[80]), 16, "%s_%u_%u", vertex ? "vs" : "ps", (version >> 8) & 0xFF,
                  version & 0xFF);
    std::vector<u32> out;
    out.push_back(version);
    out.push_back(0xFFFEu | (u32(1 + d.size() / 4) << 16));
    out.push_back(kCtab);
    for (size_t i = 0; i < d.size(); i += 4) {
        u32 w;
        std::memcpy(&w, &d[i], 4);
        out.push_back(w);
    }
    out.insert(out.end(), t.begin() + 1, t.end());
    return out;
}

// Where a shader model 3 register meets the other stage. Texture coordinates
// 0-7 and the two colours use GL's own varyings, so that vs_3_0 feeds the
// fixed-function stages and a ps_3_0 reads pre-transformed vertices; fog and
// point size are GL's too. Every other semantic is a varying named by usage
// and index, matched by name at link time.
std::string Sm3Target(const GlDecl& d, bool vertex, std::vector<std::string>* generic) {
    u32 i = d.usageIndex;
    switch (d.usage) {
    case D9DECLUSAGE_POSITION:
        if (vertex && i == 0) return "gl_Position";
        break;
    case D9DECLUSAGE_PSIZE:
        if (vertex && i == 0) return "gl_PointSize";
        break;
    case D9DECLUSAGE_FOG:
        if (i == 0) return vertex ? "gl_FogFragCoord" : "vec4(gl_FogFragCoord, 0.0, 0.0, 1.0)";
        break;
    case D9DECLUSAGE_COLOR:
        if (i < 2) return vertex ? (i ? "gl_FrontSecondaryColor" : "gl_FrontColor") : (i ? "gl_SecondaryColor" : "gl_Color");
        break;
    case D9DECLUSAGE_TEXCOORD:
        if (i < 8) return "gl_TexCoord[" + std::to_string(i) + "]";
        break;
    default: break;
    }
    std::string name = "d9_io_" + std::to_string(d.usage) + "_" + std::to_string(i);
    generic->push_back(name);
    return name;
}

bool StartsWith(const std::string& s, size_t at, const char* prefix) { return s.compare(at, std::strlen(prefix), prefix) == 0; }

// Replaces the translator's declarations of vs_3_0 outputs or ps_3_0 inputs
// (which it names by register, and for pixel shaders without their
// semantics) with ours, by usage and index.
std::string LinkSemantics(const std::string& glsl, const std::vector<GlDecl>& decls, bool vertex,
                          std::vector<std::string>* generic, std::string* link) {
    std::string mine;
    u32 regType = vertex ? GLBC_OUTPUT : GLBC_INPUT;
    const char* prefix = vertex ? "vs_o" : "ps_v";
    // The declarations by register: a register may carry several semantics in its components.
    std::vector<std::vector<const GlDecl*>> registers;
    for (const GlDecl& d : decls) {
        if (d.regType != regType) continue;
        auto it = std::find_if(registers.begin(), registers.end(),
                               [&](const std::vector<const GlDecl*>& g) { return g[0]->regNum == d.regNum; });
        if (it == registers.end()) registers.push_back({&d});
        else it->push_back(&d);
    }
    auto targetOf = [&](const GlDecl& d) {
        size_t before = generic->size();
        std::string target = Sm3Target(d, vertex, generic);
        if (generic->size() > before) {
            bool declared = false;
            for (size_t k = 0; k < before; ++k) declared |= (*generic)[k] == target;
            if (declared) generic->pop_back();
            else mine += "varying vec4 " + target + ";\n";
        }
        return target;
    };
    for (const auto& group : registers) {
        std::string reg = prefix + std::to_string(group[0]->regNum);
        if (group.size() == 1) {
            mine += "#define " + reg + " " + targetOf(*group[0]) + "\n";
            continue;
        }
        // Packed: the register is a variable of its own whose components
        // go to (vertex) or come from (pixel) each semantic.
        mine += "vec4 " + reg + ";\n";
        for (const GlDecl* d : group) {
            std::string target = targetOf(*d), m = ".";
            for (u32 c = 0; c < 4; ++c)
                if (d->mask & (1u << c)) m += "xyzw"[c];
            if (m == ".") m = ".xyzw";
            if (!vertex)
                *link += "  " + reg + m + " = (" + target + ")" + m + ";\n";
            else if (target == "gl_FogFragCoord" || target == "gl_PointSize")
                *link += "  " + target + " = " + reg + "." + m[1] + ";\n";
            else
                *link += "  " + target + m + " = " + reg + m + ";\n";
        }
    }
    std::string out;
    bool inserted = false;
    std::string define = std::string("#define ") + prefix;
    for (size_t at = 0; at < glsl.size();) {
        size_t end = glsl.find('\n', at);
        end = end == std::string::npos ? glsl.size() : end + 1;
        bool theirs = StartsWith(glsl, at, "varying vec4 io_");
        if (!theirs && StartsWith(glsl, at, define.c_str())) {
            size_t k = at + define.size();
            while (k < end && glsl[k] >= '0' && glsl[k] <= '9') ++k;
            theirs = k > at + define.size() && k < end && glsl[k] == ' ';
        }
        if (!inserted && (theirs || StartsWith(glsl, at, "void main()"))) {
            out += mine;
            inserted = true;
        }
        if (!theirs) out.append(glsl, at, end - at);
        at = end;
    }
    // vPos: D3D's pixel coordinates are the pixels' corners, GL's their centres.
    size_t pos = out.find("vec4(gl_FragCoord.x,");
    if (pos != std::string::npos) out.replace(pos, 20, "vec4(gl_FragCoord.x - 0.5,");
    return out;
}

// vs_1_1 .. vs_2_x: oFog and oPts as GL's fog coordinate and point size
// (the translator names them by an unmatched varying and a misspelt built-in).
std::string FixFogAndPointSize(const std::string& glsl) {
    std::string out;
    for (size_t at = 0; at < glsl.size();) {
        size_t end = glsl.find('\n', at);
        end = end == std::string::npos ? glsl.size() : end + 1;
        if (StartsWith(glsl, at, "#define vs_oFog "))
            out += "#define vs_oFog gl_FogFragCoord\n";
        else if (StartsWith(glsl, at, "#define vs_oPts "))
            out += "#define vs_oPts gl_PointSize\n";
        else if (!StartsWith(glsl, at, "varying float io_11_"))
            out.append(glsl, at, end - at);
        at = end;
    }
    return out;
}

}  // namespace

u32 GlShaders::CubeMask(MemDevice* dev) {
    u32 mask = 0;
    for (u32 i = 0; i < 6; ++i)
        if (MemViewTexture(dev->m_textures[i]).faces == 6) mask |= 1u << i;
    return mask;
}

void GlShaders::Retarget(u32 serial, u32 cubeMask) {
    auto it = m_translated.find(serial);
    if (it == m_translated.end() || it->second.ps14.empty() || it->second.cubeMask == cubeMask) return;
    std::vector<u32> tokens = it->second.ps14;
    Forget(serial);
    Compile(serial, tokens, false, cubeMask);
}

D9Result GlShaders::Compile(u32 serial, const std::vector<u32>& given, bool vertex, u32 cubeMask) {
    ++m_generation;
    auto Refuse = [this](const std::string& why) {
        m_error = why;
        LogPrintf(LOG_ERROR, "GlDevice: shader translation failed: %s", m_error.c_str());
        return D9ERR_INVALIDCALL;
    };
    // ps_1_4 goes to the translator as the ps_2_0 it amounts to.
    std::vector<u32> rewritten;
    if (!vertex && !given.empty() && given[0] == 0xFFFF0104u && !GlRewritePs14(given, cubeMask, &rewritten)) {
        return Refuse("ps_1_4 with bem, texdepth or a _dz modifier");
    }
    // ps_1_1 .. 1_3 texture instructions the translator lacks: "tex" now, their own GLSL later.
    std::vector<GlPs1xPatch> ps1xPatches;
    if (!vertex && !given.empty() && given[0] >= 0xFFFF0101u && given[0] <= 0xFFFF0103u &&
        !GlRewritePs1x(given, &rewritten, &ps1xPatches)) {
        return Refuse("unreadable ps_1_x bytecode");
    }
    // Predicated instructions become branches.
    if (rewritten.empty() && !given.empty() && GlShaderMajor(given[0]) >= 2 && !GlRewritePredicates(given, &rewritten)) {
        return Refuse("predicated instruction that cannot be rewritten");
    }
    if (vertex && !given.empty() && given[0] == 0xFFFE0300u) {
        if (rewritten.empty()) rewritten = given;
        GlOrderPackedOutputs(&rewritten);
    }
    const std::vector<u32>& original = rewritten.empty() ? given : rewritten;
    std::vector<u32> withTable;
    if (!HasConstantTable(original)) withTable = WithConstantTable(original, vertex);
    const std::vector<u32>& tokens = withTable.empty() ? original : withTable;
    const MOJOSHADER_parseData* pd =
        MOJOSHADER_parse("glsl", "main", reinterpret_cast<const unsigned char*>(tokens.data()),
                         unsigned(tokens.size() * 4), nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr);
    if (!pd || pd->error_count > 0 || !pd->output) {
        const std::string why = pd && pd->error_count ? pd->errors[0].error : "translation failed";
        if (pd) MOJOSHADER_freeParseData(pd);
        return Refuse(why);
    }
    Translated t;
    t.vertex = vertex;
    t.major = GlShaderMajor(original[0]);
    if (!vertex && given[0] == 0xFFFF0104u) t.ps14 = given, t.cubeMask = cubeMask;
    for (int i = 0; i < pd->attribute_count; ++i)
        t.attributes.push_back({(u32(pd->attributes[i].usage) << 8) | u32(pd->attributes[i].index),
                                pd->attributes[i].name});
    // Constants the shader defines (def) override the device's, also where
    // it reads them relative to an address register.
    auto defined = [&](int reg) -> const float* {
        for (int c = 0; c < pd->constant_count; ++c)
            if (pd->constants[c].type == MOJOSHADER_UNIFORM_FLOAT && pd->constants[c].index == reg)
                return pd->constants[c].value.f;
        return nullptr;
    };
    for (int i = 0; i < pd->uniform_count; ++i) {
        const MOJOSHADER_uniform& u = pd->uniforms[i];
        if (u.type == MOJOSHADER_UNIFORM_INT || u.type == MOJOSHADER_UNIFORM_BOOL) {
            auto& regs = u.type == MOJOSHADER_UNIFORM_INT ? t.intRegisters : t.boolRegisters;
            if (!u.constant)
                for (int k = 0; k < (u.array_count > 0 ? u.array_count : 1); ++k) regs.push_back(u32(u.index + k));
            continue;
        }
        if (u.type != MOJOSHADER_UNIFORM_FLOAT) continue;
        int n = u.array_count > 0 ? u.array_count : 1;
        if (u.constant) {
            // An array of defined constants only: its values, loaded once.
            std::vector<float> values(size_t(n) * 4, 0.0f);
            for (int k = 0; k < n; ++k)
                if (const float* f = defined(u.index + k)) std::memcpy(&values[size_t(k) * 4], f, 16);
            t.constArrays.push_back({u.name ? u.name : "", std::move(values)});
            continue;
        }
        for (int k = 0; k < n; ++k) {
            if (const float* f = defined(u.index + k)) {
                Translated::Def d;
                d.slot = u32(t.registers.size());
                std::memcpy(d.value, f, 16);
                t.defs.push_back(d);
            }
            t.registers.push_back(u32(u.index + k));
        }
    }
    for (int i = 0; i < pd->sampler_count; ++i) t.samplers.push_back({pd->samplers[i].name, u32(pd->samplers[i].index)});
    std::string glsl(pd->output, pd->output_len);
    MOJOSHADER_freeParseData(pd);
    GlPatchLoops(&glsl);
    if (!GlPatchPs1x(&glsl, ps1xPatches)) {
        m_error = "ps_1_x texture instruction without its translated line";
        return D9ERR_INVALIDCALL;
    }
    if (t.major >= 3) {
        std::vector<GlDecl> decls;
        if (!GlReadDeclarations(original, &decls)) {
            m_error = "shader model 3 bytecode without a proper end";
            return D9ERR_INVALIDCALL;
        }
        glsl = LinkSemantics(glsl, decls, vertex, &t.varyings, &t.link);
    } else if (vertex) {
        glsl = FixFogAndPointSize(glsl);
    }
    if (vertex) {
        // D3D's conventions around the shader: the point size state unless the
        // shader writes one, clamped to the state's limits; no fog (factor 1)
        // unless it writes oFog; clip planes see D3D clip space, y is mirrored
        // into our storage and pixel centres move by half a pixel.
        t.glsl = RenameMain(glsl, "d9_main") + GlVertexEpilogue("d9_main();\n" + t.link);
        t.plainGlsl = RenameMain(glsl, "d9_main") + GlVertexEpilogue("d9_main();\n" + t.link, true);
        t.shader = CompileStage(GL_VERTEX_SHADER, t.glsl);
        if (!t.shader) return D9ERR_INVALIDCALL;
        m_stages[t.shader] = {t.glsl, t.varyings};
    } else {
        t.glsl = glsl;
        t.shader = CompileStage(GL_FRAGMENT_SHADER, RenameMain(glsl, "d9_main") + "void main() {\n" + t.link +
                                                        "  d9_main();\n}\n");
        if (!t.shader) return D9ERR_INVALIDCALL;
        t.variants[0] = t.shader;
        m_stages[t.shader] = {std::string(), t.varyings};
    }
    m_translated[serial] = std::move(t);
    return D9_OK;
}

u32 GlShaders::PixelShader(u32 serial, u32 alphaFunc, u32 fogMode, bool srgb) {
    auto it = m_translated.find(serial);
    if (it == m_translated.end()) return 0;
    Translated& t = it->second;
    if (alphaFunc == D9CMP_ALWAYS) alphaFunc = 0;
    // ps_3_0 does its own fog: the fixed fog stage is off for it.
    if (t.major >= 3) fogMode = 0;
    u32& s = t.variants[alphaFunc | (fogMode << 8) | (srgb ? 1u << 16 : 0)];
    if (!s) {
        // Fog, the sRGB write and the alpha test follow the shader, on the colour it wrote.
        std::string src = RenameMain(t.glsl, "d9_main") +
                          "uniform float d9_alphaRef;\nuniform vec4 d9_fog;\nuniform vec4 d9_fogColor;\n"
                          "void main() {\n" + t.link + "  d9_main();\n  vec4 color = gl_FragColor;\n" +
                          GlFogCode(fogMode, "color") + (srgb ? GlSrgbWriteCode("color") : std::string()) +
                          "  if (!(" + GlAlphaTestCondition(alphaFunc, "color.a") + ")) discard;\n"
                          "  gl_FragColor = color;\n}\n";
        s = CompileStage(GL_FRAGMENT_SHADER, src);
        if (s) m_stages[s] = {std::string(), t.varyings};
    }
    return s;
}

namespace {

// The point size uniform (size, min, max), set when it changed.
template <class Info>
void SetPoint(Info& info, const float* point) {
    if (info.point < 0 || std::memcmp(point, info.lastPoint, sizeof info.lastPoint) == 0) return;
    glUniform4f(info.point, point[0], point[1], point[2], point[3]);
    std::memcpy(info.lastPoint, point, sizeof info.lastPoint);
}

// Fog uniforms of a program, set when they changed.
template <class Info>
void SetFog(Info& info, const u32* rs) {
    if (info.fog < 0 && info.fogColor < 0) return;
    u32 now[4] = {rs[D9RS_FOGSTART], rs[D9RS_FOGEND], rs[D9RS_FOGDENSITY], rs[D9RS_FOGCOLOR]};
    if (std::memcmp(now, info.lastFog, sizeof now) == 0) return;
    std::memcpy(info.lastFog, now, sizeof now);
    float f[3];
    std::memcpy(f, now, sizeof f);
    if (info.fog >= 0) glUniform4f(info.fog, f[0], f[1], f[2], 0.0f);
    u32 c = now[3];
    if (info.fogColor >= 0)
        glUniform4f(info.fogColor, float((c >> 16) & 0xFF) / 255.0f, float((c >> 8) & 0xFF) / 255.0f,
                    float(c & 0xFF) / 255.0f, 1.0f);
}

}  // namespace

// [SECTION] Fixed-function programs and linking
void GlShaders::Forget(u32 serial) {
    auto it = m_translated.find(serial);
    if (it == m_translated.end()) return;
    ++m_generation;
    Translated& t = it->second;
    std::vector<u32> shaders;
    for (auto& v : t.variants) shaders.push_back(v.second);
    if (t.vertex) shaders.push_back(t.shader);
    if (t.vertex && t.plainShader) shaders.push_back(t.plainShader);
    for (auto p = m_programs.begin(); p != m_programs.end();) {
        bool uses = false;
        for (u32 s : shaders) uses |= p->first.first == s || p->first.second == s;
        if (uses) {
            glDeleteProgram(p->second);
            m_info.erase(p->second);
            m_fixed.erase(p->second);
            if (m_current == p->second) m_current = 0;
            p = m_programs.erase(p);
        } else {
            ++p;
        }
    }
    for (auto z = m_zeroVariants.begin(); z != m_zeroVariants.end();) {
        bool uses = false;
        for (u32 s : shaders) uses |= z->first.first == s;
        if (uses) {
            shaders.push_back(z->second);
            z = m_zeroVariants.erase(z);
        } else {
            ++z;
        }
    }
    for (u32 s : shaders) {
        if (!s) continue;
        glDeleteShader(s);
        m_stages.erase(s);
        for (auto& o : m_shaderObjects) if (o == s) o = 0;
    }
    m_translated.erase(it);
}

u32 GlShaders::CompileStage(u32 type, const std::string& source) {

    GLuint s = glCreateShader(type);
    const char* text = source.c_str();
    glShaderSource(s, 1, &text, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
        char log[2048];
        glGetShaderInfoLog(s, sizeof log, nullptr, log);
        m_error = log;
        LogPrintf(LOG_ERROR, "GlDevice: shader compile failed: %s\n%s", log, text);
        glDeleteShader(s);
        return 0;
    }
    m_shaderObjects.push_back(s);
    return s;
}

u32 GlShaders::BuildFixedFragment(const std::string& source) { return CompileStage(GL_FRAGMENT_SHADER, source); }
u32 GlShaders::BuildVertex(const std::string& source) { return CompileStage(GL_VERTEX_SHADER, source); }

u32 GlShaders::RhwVertex(u32 texCoords, bool pointSize, bool plain) {
    u32& s = m_rhwVertex[texCoords | (pointSize ? 0x100u : 0u) | (plain ? 0x200u : 0u)];
    if (!s) {
        std::string src = GlFfRhwVertexSource(texCoords, pointSize, plain);
        s = CompileStage(GL_VERTEX_SHADER, src);
        if (s) m_stages[s] = {src, {}};
    }
    return s;
}

u32 GlShaders::VertexFor(u32 vs, u32 fs) {
    auto f = m_stages.find(fs);
    auto v = m_stages.find(vs);
    if (f == m_stages.end() || v == m_stages.end() || f->second.varyings.empty()) return vs;
    // Semantics the pixel shader reads and the vertex stage does not write
    // read as 0: a variant of the vertex stage declares and clears them.
    std::string decl, clear, key;
    for (const std::string& name : f->second.varyings) {
        bool has = false;
        for (const std::string& w : v->second.varyings) has |= w == name;
        if (has) continue;
        decl += "varying vec4 " + name + ";\n";
        clear += "  " + name + " = vec4(0.0);\n";
        key += name + " ";
    }
    if (key.empty()) return vs;
    u32& variant = m_zeroVariants[{vs, key}];
    if (!variant) {
        std::string src = v->second.source;
        size_t at = src.find("/*d9_decl*/");
        if (at != std::string::npos) src.replace(at, 11, decl);
        at = src.find("/*d9_extra*/");
        if (at != std::string::npos) src.replace(at, 12, clear);
        variant = CompileStage(GL_VERTEX_SHADER, src);
    }
    return variant;
}

u32 GlShaders::Link(u32 vs, u32 fs) {
    if (!vs || !fs) return 0;
    u32& p = m_programs[{vs, fs}];
    if (p) return p;
    u32 linkedVs = VertexFor(vs, fs);
    if (!linkedVs) return 0;
    GLuint prog = glCreateProgram();
    glAttachShader(prog, linkedVs);
    glAttachShader(prog, fs);
    glBindAttribLocation(prog, 0, "d9_pos");
    glBindAttribLocation(prog, 1, "d9_color");
    glBindAttribLocation(prog, 2, "d9_spec");
    for (u32 i = 0; i < 8; ++i) glBindAttribLocation(prog, 3 + i, ("d9_tex" + std::to_string(i)).c_str());
    glBindAttribLocation(prog, 11, "d9_psize");
    glLinkProgram(prog);
    GLint ok = 0;
    glGetProgramiv(prog, GL_LINK_STATUS, &ok);
    if (!ok) {
        char log[2048];
        glGetProgramInfoLog(prog, sizeof log, nullptr, log);
        m_error = log;
        LogPrintf(LOG_ERROR, "GlDevice: program link failed: %s", log);
        glDeleteProgram(prog);
        return 0;
    }
    glUseProgram(prog);
    m_current = prog;
    for (u32 i = 0; i < D9_SAMPLERS; ++i) {
        for (const char* prefix : {"d9_s", "ps_s"}) {
            GLint loc = glGetUniformLocation(prog, (prefix + std::to_string(i)).c_str());
            if (loc >= 0) glUniform1i(loc, GLint(i));
        }
    }
    // Vertex textures sit on the units after the pixel samplers.
    for (u32 i = 0; i < D9_VERTEX_SAMPLERS; ++i) {
        GLint loc = glGetUniformLocation(prog, ("vs_s" + std::to_string(i)).c_str());
        if (loc >= 0) glUniform1i(loc, GLint(D9_SAMPLERS + i));
    }
    // ps_3_0's vPos: rows already run top-down; y - 0.5 for D3D's pixel corners.
    GLint flip = glGetUniformLocation(prog, "vposFlip");
    if (flip >= 0) glUniform2f(flip, 1.0f, -0.5f);
    p = prog;
    return p;
}

GlShaders::ProgramInfo& GlShaders::Info(u32 program, const Translated* vs, const Translated* ps) {
    auto it = m_info.find(program);
    if (it != m_info.end()) return it->second;
    ProgramInfo& info = m_info[program];
    info.vs = vs, info.ps = ps;
    info.vsConst = glGetUniformLocation(program, "vs_uniforms_vec4");
    info.psConst = glGetUniformLocation(program, "ps_uniforms_vec4");
    // Parts of the constant arrays are uploaded at their elements' locations
    // where the driver puts the elements one after the other.
    auto consecutive = [&](const char* name, int location, const Translated* t) {
        if (location < 0 || !t || t->registers.size() < 2) return true;
        const std::string last = std::string(name) + "[" + std::to_string(t->registers.size() - 1) + "]";
        return glGetUniformLocation(program, (std::string(name) + "[1]").c_str()) == location + 1 &&
               glGetUniformLocation(program, last.c_str()) == location + GLint(t->registers.size() - 1);
    };
    info.vsRanges = consecutive("vs_uniforms_vec4", info.vsConst, vs);
    info.psRanges = consecutive("ps_uniforms_vec4", info.psConst, ps);
    info.posFix = glGetUniformLocation(program, "d9_posFix");
    info.alphaRef = glGetUniformLocation(program, "d9_alphaRef");
    info.fog = glGetUniformLocation(program, "d9_fog");
    info.fogColor = glGetUniformLocation(program, "d9_fogColor");
    info.point = glGetUniformLocation(program, "d9_point");
    info.vsInt = glGetUniformLocation(program, "vs_uniforms_ivec4");
    info.psInt = glGetUniformLocation(program, "ps_uniforms_ivec4");
    info.vsBool = glGetUniformLocation(program, "vs_uniforms_bool");
    info.psBool = glGetUniformLocation(program, "ps_uniforms_bool");
    for (const Translated* t : {vs, ps}) {
        if (!t) continue;
        for (auto& a : t->constArrays) {
            GLint loc = glGetUniformLocation(program, a.first.c_str());
            if (loc >= 0) glProgramUniform4fv(program, loc, GLsizei(a.second.size() / 4), a.second.data());
        }
    }
    if (vs)
        for (auto& a : vs->attributes) info.attributes.push_back({glGetAttribLocation(program, a.second.c_str()), a.first});
    return info;
}

// [SECTION] Inputs and uniforms of a draw
static bool AttribFormat(u32 type, GLint* size, GLenum* gltype, GLboolean* norm) {
    *norm = GL_FALSE;
    switch (type) {
    case D9DECLTYPE_FLOAT1: *size = 1, *gltype = GL_FLOAT; return true;
    case D9DECLTYPE_FLOAT2: *size = 2, *gltype = GL_FLOAT; return true;
    case D9DECLTYPE_FLOAT3: *size = 3, *gltype = GL_FLOAT; return true;
    case D9DECLTYPE_FLOAT4: *size = 4, *gltype = GL_FLOAT; return true;
    // Bytes B, G, R, A: GL's BGRA size reads them as (R, G, B, A).
    case D9DECLTYPE_D3DCOLOR: *size = GL_BGRA, *gltype = GL_UNSIGNED_BYTE, *norm = GL_TRUE; return true;
    case D9DECLTYPE_UBYTE4: *size = 4, *gltype = GL_UNSIGNED_BYTE; return true;
    case D9DECLTYPE_UBYTE4N: *size = 4, *gltype = GL_UNSIGNED_BYTE, *norm = GL_TRUE; return true;
    case D9DECLTYPE_SHORT2: *size = 2, *gltype = GL_SHORT; return true;
    case D9DECLTYPE_SHORT4: *size = 4, *gltype = GL_SHORT; return true;
    default: return false;
    }
}

u32 GlShaders::Prepare(const GlShaderDraw& draw, u32 fixedFragment, u32* instances) {
    MemDevice* dev = draw.device;
    if (dev->m_ps) Retarget(dynamic_cast<MemTracked*>(dev->m_ps)->m_serial, CubeMask(dev));
    auto vsIt = m_translated.find(dynamic_cast<MemTracked*>(dev->m_vs)->m_serial);
    if (vsIt == m_translated.end()) return 0;
    const Translated* vs = &vsIt->second;
    const Translated* ps = nullptr;
    u32 fs = fixedFragment;
    if (dev->m_ps) {
        auto psIt = m_translated.find(dynamic_cast<MemTracked*>(dev->m_ps)->m_serial);
        if (psIt == m_translated.end()) return 0;
        ps = &psIt->second;
        fs = PixelShader(dynamic_cast<MemTracked*>(dev->m_ps)->m_serial,
                         dev->m_rs[D9RS_ALPHATESTENABLE] ? dev->m_rs[D9RS_ALPHAFUNC] : 0, GlFogMode(dev->m_rs),
                         dev->m_rs[D9RS_SRGBWRITEENABLE] != 0);
    }
    // Draws that read neither point size nor clip vertex take the vertex
    // stage without them (the same picture, less work per vertex).
    u32 vertexStage = vs->shader;
    if (draw.plainVertex) {
        Translated& t = vsIt->second;
        if (!t.plainShader && !t.plainGlsl.empty()) {
            t.plainShader = CompileStage(GL_VERTEX_SHADER, t.plainGlsl);
            if (t.plainShader)
                m_stages[t.plainShader] = {t.plainGlsl, t.varyings};
            else
                t.plainGlsl.clear();  // not again: the full stage stands in
        }
        if (t.plainShader) vertexStage = t.plainShader;
    }
    u32 program = Link(vertexStage, fs);
    if (!program) return 0;
    ProgramInfo& info = Info(program, vs, ps);
    Use(program);
    // Vertex input from the declaration.
    auto* decl = dynamic_cast<MemVertexDeclaration*>(dev->m_decl);
    if (!decl) return 0;
    *instances = 1;
    u32 f0 = dev->m_streams[0].freq;
    if (!draw.upVertices && (f0 & D9STREAMSOURCE_INDEXEDDATA)) *instances = std::max<u32>(1, f0 & 0x3FFFFFFF);
    if (draw.upVertices) {
        glBindBuffer(GL_ARRAY_BUFFER, draw.upBuffer);
        glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(draw.upBytes), draw.upVertices, GL_STREAM_DRAW);
    }
    m_inputs.clear();
    for (auto& a : info.attributes) {
        if (a.first < 0) continue;
        const D9VertexElement* el = nullptr;
        for (const D9VertexElement& e : decl->m_elements)
            if (e.stream != 0xFF && ((u32(e.usage) << 8) | e.usageIndex) == a.second) el = &e;
        Input in{a.first, false, 0, 0, 0, false, 0, 0, 0};
        GLint size;
        GLenum type;
        GLboolean norm;
        if (!el || !AttribFormat(el->type, &size, &type, &norm)) {
            m_inputs.push_back(in);
            continue;
        }
        u32 stride, base, buffer;
        if (draw.upVertices) {
            if (el->stream != 0) continue;
            stride = draw.upStride, base = 0, buffer = draw.upBuffer;
        } else {
            const D9StreamBinding& sb = dev->m_streams[el->stream];
            if (!sb.buffer) continue;
            buffer = dynamic_cast<MemTracked*>(sb.buffer)->m_backendName;
            stride = sb.stride, base = sb.offset;
        }
        u32 freq = draw.upVertices ? 1 : dev->m_streams[el->stream].freq;
        in.array = true;
        in.buffer = buffer;
        in.size = size, in.type = type, in.norm = norm != GL_FALSE;
        in.stride = stride;
        in.offset = uintptr_t(base + el->offset);
        in.divisor = (freq & D9STREAMSOURCE_INSTANCEDATA) ? std::max<u32>(1, freq & 0x3FFFFFFF) : 0;
        m_inputs.push_back(in);
    }
    // The inputs of the last draw through here, still standing: nothing to set.
    if (*draw.inputsValid && m_inputs == m_appliedInputs) return program;
    for (u32 i = 0; i < 16; ++i)
        if (*draw.enabledAttribs & (1u << i)) {
            glDisableVertexAttribArray(i);
            glVertexAttribDivisor(i, 0);
        }
    *draw.enabledAttribs = 0;
    for (const Input& in : m_inputs) {
        GLuint loc = GLuint(in.loc);
        if (!in.array) {
            glVertexAttrib4f(loc, 0.0f, 0.0f, 0.0f, 1.0f);
            continue;
        }
        glBindBuffer(GL_ARRAY_BUFFER, in.buffer);
        glEnableVertexAttribArray(loc);
        glVertexAttribPointer(loc, in.size, in.type, in.norm, GLsizei(in.stride), reinterpret_cast<void*>(in.offset));
        glVertexAttribDivisor(loc, in.divisor);
        *draw.enabledAttribs |= 1u << loc;
    }
    m_appliedInputs.swap(m_inputs);
    *draw.inputsValid = true;
    return program;
}

GlShaders::ProgramInfo* GlShaders::FindInfo(u32 program, MemDevice* dev) {
    auto known = m_info.find(program);
    if (known != m_info.end()) return &known->second;
    auto find = [&](ID9Unknown* o) -> const Translated* {
        auto it = m_translated.find(dynamic_cast<MemTracked*>(o)->m_serial);
        return it == m_translated.end() ? nullptr : &it->second;
    };
    return &Info(program, dev->m_vs ? find(dev->m_vs) : nullptr, dev->m_ps ? find(dev->m_ps) : nullptr);
}

namespace {

// The float constants a translated shader reads, in slot order (its own
// definitions over the registers). The first upload sends every slot; later
// ones compare register slots with their last upload and send only the slots
// from the first to the last that changed (all of them where the driver's
// array elements do not sit at consecutive locations). Only the slots of
// registers written since the program's last upload are compared, a run of
// registers filling consecutive slots at once; every slot where the writes
// are more than the log keeps or span more registers than the shader reads.
// Nothing written since: not called (SetShaderConstants decides).
constexpr u32 kDefinedSlot = ~0u;
constexpr u16 kNoSlot = 0xFFFF;

[[gnu::noinline]] void LoadConstants(int location, const GlShaders::Translated& t, const float (*registers)[4], u32 registerCount,
                   const D9ConstWrites& writes, GlShaders::ProgramInfo::Constants& c) {
    using Slot = GlShaders::ProgramInfo::Constants::Slot;
    const u32 n = u32(t.registers.size());
    c.loaded = true;
    c.seen = writes.serial;
    c.source.resize(n);
    c.last.resize(size_t(n) * 4);
    c.slotOf.assign(registerCount, Slot{kNoSlot, 0});
    for (u32 slot = 0; slot < n; ++slot) {
        const u32 r = t.registers[slot] % registerCount;
        c.source[slot] = r;
        std::memcpy(&c.last[size_t(slot) * 4], registers[r], 16);
    }
    for (const GlShaders::Translated::Def& d : t.defs) {
        if (d.slot >= n) continue;
        c.source[d.slot] = kDefinedSlot;
        std::memcpy(&c.last[size_t(d.slot) * 4], d.value, 16);
    }
    bool single = n < kNoSlot;
    for (u32 slot = 0; slot < n && single; ++slot) {
        const u32 r = c.source[slot];
        if (r == kDefinedSlot) continue;
        if (c.slotOf[r].slot != kNoSlot) single = false;
        c.slotOf[r].slot = u16(slot);
    }
    for (u32 r = registerCount; r-- > 0;) {
        Slot& m = c.slotOf[r];
        if (m.slot == kNoSlot) continue;
        const bool next = r + 1 < registerCount && c.slotOf[r + 1].slot == m.slot + 1;
        m.run = u16(next ? c.slotOf[r + 1].run + 1 : 1);
    }
    if (!single) c.slotOf.clear();
    if (n) glUniform4fv(location, GLsizei(n), c.last.data());
}

typedef u64 ConstWords __attribute__((vector_size(16)));

// Registers r .. r + count - 1 into slots slot .. slot + count - 1 of last;
// whether one of them differed.
inline bool TakeRegisters(float* last, const float (*registers)[4], u32 slot, u32 r, u32 count) {
    // From the first register and slot on (no index arithmetic per register).
    const float* from = registers[r];
    float* to = last + size_t(slot) * 4;
    auto take = [&](u32 i) {
        ConstWords now, was;
        std::memcpy(&now, from + size_t(i) * 4, 16);
        std::memcpy(&was, to + size_t(i) * 4, 16);
        std::memcpy(to + size_t(i) * 4, &now, 16);
        return now ^ was;
    };
    ConstWords differ;
    if (count == 4) {  // a matrix, the usual write: no loop
        differ = (take(0) | take(1)) | (take(2) | take(3));
    } else {
        differ = ConstWords{0, 0};
        for (u32 i = 0; i < count; ++i)
            differ |= take(i);
    }
    return (differ[0] | differ[1]) != 0;
}

[[gnu::noinline]] void UploadConstants(int location, bool ranges, u32 n, const float (*registers)[4], const D9ConstWrites& writes,
                     GlShaders::ProgramInfo::Constants& c) {
    using Slot = GlShaders::ProgramInfo::Constants::Slot;
    const u64 from = c.seen, gap = writes.serial - from;
    c.seen = writes.serial;
    u32 first = n, end = 0;
    float* last = c.last.data();
    bool every = gap > D9ConstWrites::kRanges || c.slotOf.empty();
    if (!every) {
        u32 span = 0;
        for (u64 w = from + 1; w <= writes.serial; ++w) span += u32(writes.Of(w).end - writes.Of(w).start);
        every = span > n;
    }
    if (!every) {
        const Slot* slotOf = c.slotOf.data();
        for (u64 w = from + 1; w <= writes.serial; ++w) {
            const u32 rangeEnd = writes.Of(w).end;
            for (u32 r = writes.Of(w).start; r < rangeEnd;) {
                const Slot m = slotOf[r];
                if (m.slot == kNoSlot) {
                    ++r;
                    continue;
                }
                const u32 count = std::min<u32>(m.run, rangeEnd - r);
                if (TakeRegisters(last, registers, m.slot, r, count)) {
                    first = std::min<u32>(first, m.slot);
                    end = std::max<u32>(end, m.slot + count);
                }
                r += count;
            }
        }
    } else {
        const u32* source = c.source.data();
        for (u32 slot = 0; slot < n; ++slot) {
            if (source[slot] == kDefinedSlot || !TakeRegisters(last, registers, slot, source[slot], 1)) continue;
            first = std::min(first, slot);
            end = slot + 1;
        }
    }
    if (first >= end) return;
    if (!ranges) first = 0, end = n;
    glUniform4fv(location + GLint(first), GLsizei(end - first), last + size_t(first) * 4);
}

}  // namespace

void GlShaders::SetShaderUniforms(u32 program, MemDevice* dev, const float* point) {
    SetShaderUniforms(*FindInfo(program, dev), program, dev, point);
}

void GlShaders::SetShaderUniforms(ProgramInfo& info, u32 program, MemDevice* dev, const float* point) {
    Use(program);
    SetShaderConstants(info, dev);
    float fix[2] = {1.0f / float(dev->m_viewport.width), 1.0f / float(dev->m_viewport.height)};
    if (info.posFix >= 0 && (fix[0] != info.lastPosFix[0] || fix[1] != info.lastPosFix[1])) {
        glUniform4f(info.posFix, fix[0], fix[1], 0, 0);
        info.lastPosFix[0] = fix[0], info.lastPosFix[1] = fix[1];
    }
    u32 ref = dev->m_rs[D9RS_ALPHAREF] & 0xFF;
    if (info.alphaRef >= 0 && ref != info.lastAlphaRef) {
        glUniform1f(info.alphaRef, float(ref));
        info.lastAlphaRef = ref;
    }
    SetFog(info, dev->m_rs);
    SetPoint(info, point);
}

// One stage's float constants, something written since the last upload (or
// none yet). Most draws write one range that lands on consecutive slots (a
// matrix, say): compared and sent without the log's walk.
void GlShaders::StageConstants(int location, bool ranges, const Translated& t, const float (*registers)[4],
                               u32 registerCount, const D9ConstWrites& writes, ProgramInfo::Constants& c) {
    const u32 n = u32(t.registers.size());
    if (!c.loaded || c.source.size() != n) {
        LoadConstants(location, t, registers, registerCount, writes, c);
        return;
    }
    if (c.seen + 1 == writes.serial && !c.slotOf.empty()) {
        const D9ConstWrites::Range& w = writes.Of(writes.serial);
        const u32 count = u32(w.end - w.start);
        if (count > 0) {
            const ProgramInfo::Constants::Slot m = c.slotOf[w.start];
            if (m.slot != kNoSlot && m.run >= count) {
                c.seen = writes.serial;
                float* last = c.last.data();
                if (!TakeRegisters(last, registers, m.slot, w.start, count)) return;
                if (ranges)
                    glUniform4fv(location + GLint(m.slot), GLsizei(count), last + size_t(m.slot) * 4);
                else
                    glUniform4fv(location, GLsizei(n), last);
                return;
            }
        }
    }
    UploadConstants(location, ranges, n, registers, writes, c);
}

// Integer and boolean constants (flow control), when the program reads them;
// something was written since the last look.
void GlShaders::IntBoolConstants(ProgramInfo& info, MemDevice* dev) {
    info.intBoolSeen = dev->m_intBoolWrites;
    auto ints = [&](int loc, const Translated* t, const i32 (*regs)[4], std::vector<i32>& last) {
        if (loc < 0 || !t || t->intRegisters.empty()) return;
        std::vector<i32> v;
        for (u32 r : t->intRegisters) v.insert(v.end(), regs[r % D9MAX_INT_CONSTANTS], regs[r % D9MAX_INT_CONSTANTS] + 4);
        if (v == last) return;
        glUniform4iv(loc, GLsizei(t->intRegisters.size()), v.data());
        last = std::move(v);
    };
    auto bools = [&](int loc, const Translated* t, const i32* regs, std::vector<i32>& last) {
        if (loc < 0 || !t || t->boolRegisters.empty()) return;
        std::vector<i32> v;
        for (u32 r : t->boolRegisters) v.push_back(regs[r % D9MAX_BOOL_CONSTANTS] != 0);
        if (v == last) return;
        glUniform1iv(loc, GLsizei(v.size()), v.data());
        last = std::move(v);
    };
    if (info.vsInt >= 0) ints(info.vsInt, info.vs, dev->m_vsConstI, info.lastVsI);
    if (info.psInt >= 0) ints(info.psInt, info.ps, dev->m_psConstI, info.lastPsI);
    if (info.vsBool >= 0) bools(info.vsBool, info.vs, dev->m_vsConstB, info.lastVsB);
    if (info.psBool >= 0) bools(info.psBool, info.ps, dev->m_psConstB, info.lastPsB);
}

void GlShaders::UseProgram(u32 program) {
    glUseProgram(program);
    m_current = program;
}

void GlShaders::SetFixedUniforms(u32 program, const u32* rs, const u32 (*tss)[33], const D9Viewport& vp,
                                 const float* point) {
    Use(program);
    // Draws in a row mostly share their program: its record is kept at hand.
    if (m_lastFixed && m_lastFixedProgram == program && m_lastFixedGeneration == m_generation) {
        SetFixedValues(*m_lastFixed, rs, tss, vp, point);
        return;
    }
    auto it = m_fixed.find(program);
    if (it == m_fixed.end()) {
        FixedInfo info;
        info.tfactor = glGetUniformLocation(program, "d9_tfactor");
        info.alphaRef = glGetUniformLocation(program, "d9_alphaRef");
        info.point = glGetUniformLocation(program, "d9_point");
        info.posFix = glGetUniformLocation(program, "d9_posFix");
        info.bump = glGetUniformLocation(program, "d9_bump");
        info.viewport = glGetUniformLocation(program, "d9_viewport");
        info.fog = glGetUniformLocation(program, "d9_fog");
        info.fogColor = glGetUniformLocation(program, "d9_fogColor");
        it = m_fixed.emplace(program, info).first;
    }
    m_lastFixed = &it->second;
    m_lastFixedProgram = program;
    m_lastFixedGeneration = m_generation;
    SetFixedValues(it->second, rs, tss, vp, point);
}

void GlShaders::SetFixedValues(FixedInfo& f, const u32* rs, const u32 (*tss)[33], const D9Viewport& vp,
                               const float* point) {
    u32 tf = rs[D9RS_TEXTUREFACTOR];
    if (f.tfactor >= 0 && (!f.tfactorSet || f.lastTfactor != tf)) {
        glUniform4f(f.tfactor, float((tf >> 16) & 0xFF) / 255.0f, float((tf >> 8) & 0xFF) / 255.0f,
                    float(tf & 0xFF) / 255.0f, float(tf >> 24) / 255.0f);
        f.lastTfactor = tf;
        f.tfactorSet = true;
    }
    u32 ref = rs[D9RS_ALPHAREF] & 0xFF;
    if (f.alphaRef >= 0 && f.lastAlphaRef != ref) {
        glUniform1f(f.alphaRef, float(ref));
        f.lastAlphaRef = ref;
    }
    SetFog(f, rs);
    SetPoint(f, point);
    float v[4] = {float(vp.x), float(vp.y), float(vp.width), float(vp.height)};
    if (f.viewport >= 0 && std::memcmp(v, f.lastViewport, sizeof v) != 0) {
        glUniform4fv(f.viewport, 1, v);
        if (f.posFix >= 0) glUniform4f(f.posFix, 1.0f / v[2], 1.0f / v[3], 0.0f, 0.0f);
        std::memcpy(f.lastViewport, v, sizeof v);
    }
    if (f.bump >= 0) {
        u32 bits[8][4];
        for (u32 i = 0; i < 8; ++i)
            for (u32 k = 0; k < 4; ++k) bits[i][k] = tss[i][D9TSS_BUMPENVMAT00 + k];
        if (!f.bumpSet || std::memcmp(bits, f.lastBump, sizeof bits) != 0) {
            // D3D's (du', dv') = (du * m00 + dv * m10, du * m01 + dv * m11): column-major mat2 of m00, m01, m10, m11.
            float m[8 * 4];
            std::memcpy(m, bits, sizeof m);
            glUniformMatrix2fv(f.bump, 8, GL_FALSE, m);
            std::memcpy(f.lastBump, bits, sizeof bits);
            f.bumpSet = true;
        }
    }
}

