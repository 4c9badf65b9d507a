// GL programs for the fixed-function stages.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <cstdio>
#include <cstring>

#include "Port/D3d9/Gl/GlFixedFunction.h"
#include "Port/D3d9/Gl/GlShader.h"

void GlShaders::Destroy() {
    for (auto& p : m_programs) glDeleteProgram(p.second);
    for (u32 s : m_shaderObjects) glDeleteShader(s);
    m_programs.clear();
    m_shaderObjects.clear();
    m_rhwVertex.clear();
}

D9Result GlShaders::Compile(MemTracked*, const std::vector<u32>&, bool) { return D9_OK; }

void GlShaders::Forget(MemTracked*) {}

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
        std::fprintf(stderr, "GlDevice: shader compile failed: %s\n%s\n", log, text);
        glDeleteShader(s);
        return 0;
    }
    m_shaderObjects.push_back(s);
    return s;
}

u32 GlShaders::BuildFixedFragment(const std::string& source) { return CompileStage(GL_FRAGMENT_SHADER, source); }

u32 GlShaders::RhwVertex(u32 texCoords) {
    u32& s = m_rhwVertex[texCoords];
    if (!s) s = CompileStage(GL_VERTEX_SHADER, GlFfRhwVertexSource(texCoords));
    return s;
}

u32 GlShaders::Link(u32 vs, u32 fs) {
    if (!vs || !fs) return 0;
    u32& p = m_programs[{vs, fs}];
    if (p) return p;
    GLuint prog = glCreateProgram();
    glAttachShader(prog, vs);
    glAttachShader(prog, fs);
    glBindAttribLocation(prog, 0, "d9_pos");
    glBindAttribLocation(prog, 1, "d9_color");
    glBindAttribLocation(prog, 2, "d9_spec");
    for (u32 i = 0; i < 8; ++i) glBindAttribLocation(prog, 3 + i, ("d9_tex" + std::to_string(i)).c_str());
    glLinkProgram(prog);
    GLint ok = 0;
    glGetProgramiv(prog, GL_LINK_STATUS, &ok);
    if (!ok) {
        char log[2048];
        glGetProgramInfoLog(prog, sizeof log, nullptr, log);
        m_error = log;
        std::fprintf(stderr, "GlDevice: program link failed: %s\n", log);
        glDeleteProgram(prog);
        return 0;
    }
    glUseProgram(prog);
    for (u32 i = 0; i < 8; ++i) {
        GLint loc = glGetUniformLocation(prog, ("d9_s" + std::to_string(i)).c_str());
        if (loc >= 0) glUniform1i(loc, GLint(i));
    }
    p = prog;
    return p;
}

u32 GlShaders::Prepare(const GlShaderDraw&, u32, u32*) { return 0; }

void GlShaders::SetFixedUniforms(u32 program, const u32* rs, const u32 (*tss)[33]) {
    glUseProgram(program);
    u32 tf = rs[D9RS_TEXTUREFACTOR];
    glUniform4f(glGetUniformLocation(program, "d9_tfactor"), float((tf >> 16) & 0xFF) / 255.0f,
                float((tf >> 8) & 0xFF) / 255.0f, float(tf & 0xFF) / 255.0f, float(tf >> 24) / 255.0f);
    SetAlphaTest(program, rs);
    GLint bump = glGetUniformLocation(program, "d9_bump");
    if (bump >= 0) {
        float m[8 * 4];
        for (u32 i = 0; i < 8; ++i)
            for (u32 k = 0; k < 4; ++k) std::memcpy(&m[i * 4 + k], &tss[i][D9TSS_BUMPENVMAT00 + k], 4);
        // D3D's (du', dv') = (du * m00 + dv * m10, du * m01 + dv * m11): column-major mat2 of m00, m01, m10, m11.
        glUniformMatrix2fv(bump, 8, GL_FALSE, m);
    }
}

void GlShaders::SetAlphaTest(u32 program, const u32* rs) {
    GLint loc = glGetUniformLocation(program, "d9_alphaRef");
    if (loc >= 0) glUniform1f(loc, float(rs[D9RS_ALPHAREF] & 0xFF));
}
