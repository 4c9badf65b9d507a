// GlDevice against the same work done with GL calls directly, in one run:
// draw calls with a state change each (goal: GlDevice at most 1.2x the direct
// time), and frames of clear + present + read-back at 1280x720.
#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "Port/D3d9/Gl/GlDevice.h"

namespace {

constexpr int kDraws = 500;
constexpr u32 kSize = 256;

struct Vtx {
    float x, y, z, rhw;
    u32 color;
    float u, v;
};

// Small triangles over the target, each draw with its own blend toggle and texture.
std::vector<Vtx> Triangles() {
    std::vector<Vtx> v;
    for (int i = 0; i < kDraws; ++i) {
        float x = float((i * 37) % (kSize - 8)), y = float((i * 91) % (kSize - 8));
        u32 c = 0xFF000000u | u32(i * 2654435761u) >> 8;
        v.push_back({x, y, 0.5f, 1, c, 0, 0});
        v.push_back({x + 8, y, 0.5f, 1, c, 1, 0});
        v.push_back({x, y + 8, 0.5f, 1, c, 0, 1});
    }
    return v;
}

void BM_GlDeviceDraws(benchmark::State& state) {
    ID9Object* object = GlCreateObject(D9_SDK_VERSION);
    D9PresentParams pp;
    pp.backBufferWidth = pp.backBufferHeight = kSize;
    pp.backBufferFormat = D9FMT_A8R8G8B8;
    ID9Device* d = nullptr;
    if (object->CreateDevice(0, D9DEVTYPE_HAL, nullptr, D9CREATE_HARDWARE_VERTEXPROCESSING, &pp, &d) != D9_OK) {
        state.SkipWithError("no GL device");
        object->Release();
        return;
    }
    std::vector<Vtx> tris = Triangles();
    ID9VertexBuffer* vb = nullptr;
    d->CreateVertexBuffer(u32(tris.size() * sizeof(Vtx)), D9USAGE_WRITEONLY, 0, D9POOL_MANAGED, &vb, nullptr);
    void* p;
    vb->Lock(0, 0, &p, 0);
    std::memcpy(p, tris.data(), tris.size() * sizeof(Vtx));
    vb->Unlock();
    ID9Texture* tex[2] = {};
    for (ID9Texture*& t : tex) {
        d->CreateTexture(4, 4, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &t, nullptr);
        D9LockedRect lr;
        t->LockRect(0, &lr, nullptr, 0);
        std::memset(lr.bits, t == tex[0] ? 0x80 : 0xC0, 64);
        t->UnlockRect(0);
    }
    ID9Surface* bb = nullptr;
    ID9Surface* sys = nullptr;
    d->GetBackBuffer(0, 0, 0, &bb);
    d->CreateOffscreenPlainSurface(kSize, kSize, D9FMT_A8R8G8B8, D9POOL_SYSTEMMEM, &sys, nullptr);
    d->SetFVF(D9FVF_XYZRHW | D9FVF_DIFFUSE | D9FVF_TEX1);
    d->SetStreamSource(0, vb, 0, sizeof(Vtx));
    d->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_MODULATE);
    d->SetRenderState(D9RS_SRCBLEND, D9BLEND_SRCALPHA);
    d->SetRenderState(D9RS_DESTBLEND, D9BLEND_INVSRCALPHA);
    for (auto _ : state) {
        d->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
        for (int i = 0; i < kDraws; ++i) {
            d->SetRenderState(D9RS_ALPHABLENDENABLE, i & 1);
            d->SetTexture(0, tex[i & 1]);
            d->DrawPrimitive(D9PT_TRIANGLELIST, u32(i * 3), 1);
        }
        d->GetRenderTargetData(bb, sys);  // waits for the frame
    }
    state.SetItemsProcessed(state.iterations() * kDraws);
    sys->Release();
    bb->Release();
    tex[0]->Release();
    tex[1]->Release();
    vb->Release();
    d->Release();
    object->Release();
}

// The same frame with GL calls made directly: one program, one buffer, the
// blend toggle and texture bind per draw, the same read-back.
void BM_DirectGlDraws(benchmark::State& state) {
    auto getDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    EGLDisplay dpy = getDisplay ? getDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr) : EGL_NO_DISPLAY;
    EGLint major, minor;
    if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, &major, &minor) || !eglBindAPI(EGL_OPENGL_API)) {
        state.SkipWithError("no EGL");
        return;
    }
    const EGLint attrs[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5, EGL_CONTEXT_OPENGL_PROFILE_MASK,
                            EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT, EGL_NONE};
    EGLContext ctx = eglCreateContext(dpy, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attrs);
    eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx);
    GLuint fbo, rb, vao, vbo, tex[2], prog;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glGenTextures(1, &rb);
    glBindTexture(GL_TEXTURE_2D, rb);
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, kSize, kSize);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, rb, 0);
    glViewport(0, 0, kSize, kSize);
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    std::vector<Vtx> tris = Triangles();
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(tris.size() * sizeof(Vtx)), tris.data(), GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 4, GL_FLOAT, GL_FALSE, sizeof(Vtx), nullptr);
    glEnableVertexAttribArray(1);
    glVertexAttribPointer(1, GL_BGRA, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(Vtx), (void*)16);
    glEnableVertexAttribArray(2);
    glVertexAttribPointer(2, 2, GL_FLOAT, GL_FALSE, sizeof(Vtx), (void*)20);
    glGenTextures(2, tex);
    for (int i = 0; i < 2; ++i) {
        std::vector<u8> px(64, i ? 0xC0 : 0x80);
        glBindTexture(GL_TEXTURE_2D, tex[i]);
        glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 4, 4);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 4, 4, GL_BGRA, GL_UNSIGNED_BYTE, px.data());
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    }
    const char* vs =
        "#version 130\nin vec4 p; in vec4 c; in vec2 t; uniform vec4 vp;\n"
        "void main() { vec2 n = (p.xy + 0.5) * 2.0 / vp.zw - 1.0; gl_Position = vec4(n, p.z, 1.0);"
        " gl_FrontColor = c; gl_TexCoord[0] = vec4(t, 0.0, 1.0); }\n";
    const char* fs =
        "#version 130\nuniform sampler2D s;\n"
        "void main() { gl_FragColor = clamp(texture(s, gl_TexCoord[0].xy) * gl_Color, 0.0, 1.0); }\n";
    prog = glCreateProgram();
    for (auto [type, src] : {std::pair{GL_VERTEX_SHADER, vs}, std::pair{GL_FRAGMENT_SHADER, fs}}) {
        GLuint sh = glCreateShader(type);
        glShaderSource(sh, 1, &src, nullptr);
        glCompileShader(sh);
        glAttachShader(prog, sh);
    }
    glBindAttribLocation(prog, 0, "p");
    glBindAttribLocation(prog, 1, "c");
    glBindAttribLocation(prog, 2, "t");
    glLinkProgram(prog);
    glUseProgram(prog);
    glUniform4f(glGetUniformLocation(prog, "vp"), 0, 0, kSize, kSize);
    glUniform1i(glGetUniformLocation(prog, "s"), 0);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    std::vector<u8> readBack(size_t(kSize) * kSize * 4);
    for (auto _ : state) {
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        for (int i = 0; i < kDraws; ++i) {
            if (i & 1)
                glEnable(GL_BLEND);
            else
                glDisable(GL_BLEND);
            glBindTexture(GL_TEXTURE_2D, tex[i & 1]);
            glDrawArrays(GL_TRIANGLES, i * 3, 3);
        }
        glReadPixels(0, 0, kSize, kSize, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, readBack.data());
        benchmark::DoNotOptimize(readBack.data());
    }
    state.SetItemsProcessed(state.iterations() * kDraws);
    eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(dpy, ctx);
}

// Frames per second of clear + present + read-back at 1280x720.
void BM_GlDeviceClearPresentReadBack720p(benchmark::State& state) {
    ID9Object* object = GlCreateObject(D9_SDK_VERSION);
    D9PresentParams pp;
    pp.backBufferWidth = 1280;
    pp.backBufferHeight = 720;
    pp.backBufferFormat = D9FMT_X8R8G8B8;
    ID9Device* d = nullptr;
    if (object->CreateDevice(0, D9DEVTYPE_HAL, nullptr, D9CREATE_HARDWARE_VERTEXPROCESSING, &pp, &d) != D9_OK) {
        state.SkipWithError("no GL device");
        object->Release();
        return;
    }
    ID9Surface* bb = nullptr;
    ID9Surface* sys = nullptr;
    d->GetBackBuffer(0, 0, 0, &bb);
    d->CreateOffscreenPlainSurface(1280, 720, D9FMT_X8R8G8B8, D9POOL_SYSTEMMEM, &sys, nullptr);
    u32 frame = 0;
    for (auto _ : state) {
        d->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF000000u | frame++, 1.0f, 0);
        d->Present(nullptr, nullptr, nullptr, nullptr);
        d->GetRenderTargetData(bb, sys);
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    sys->Release();
    bb->Release();
    d->Release();
    object->Release();
}

BENCHMARK(BM_DirectGlDraws)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlDeviceDraws)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlDeviceClearPresentReadBack720p)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
