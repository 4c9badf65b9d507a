// GlDevice against the same work done with GL calls directly, in one run:
// draw calls with a state change each (goal: GlDevice at most 1.1x the direct
// time on the main thread), and frames of clear + present + read-back at 1280x720.
//
// The full path: a frame of 1,000 or 2,000 models (12-triangle boxes, 16
// materials with their own stage shaders, every fourth drawn without culling)
// rendered from a camera by the graphics core and drawn by the Direct3D 9 back
// end on the GL device, against raw GL issuing the same draws (per draw a
// world-view-projection matrix, per material a program and the culling switch)
// in the same binary. The draw count is the last argument on both sides
// (BM_RawGlFrame/2000, BM_FullPathFrame/0/2000 ...); figures from before it was
// one, named BM_RawGlFrame and BM_FullPathFrame/0, are the 2,000-draw ones. The
// 1,000 models are the first 1,000 of the same grid, with the same materials.
// Both sides draw the same picture from the same vertex and index data; the
// summary after the table says how many pixels of the two read-backs differ,
// for each count. Goals: the full path at most 1.15x the raw GL time per frame
// (medians of process CPU time over interleaved repetitions), and at most 1.1x
// by the main thread's own CPU clock, at both counts: the per-frame costs
// weigh more at 1,000 draws. Twenty repetitions of each by default, interleaved
// in random order; the summary gives each side's median with the fastest and
// slowest repetition beside it (on a loaded machine one side's repetitions
// can fall into two groups, and the range shows it where a cv hides it).
// The main thread's instructions per frame (callgrind, --separate-threads=yes,
// thread 1) are the difference of two runs of one iteration with
// ZX_BENCH_EXTRA_FRAMES=3 and =13, divided by ten: the first frames after the
// warm one still compile a shader variant or two.
// Where the two sides' GL work differs: raw GL's vertex shader is one matrix
// product, with the y mirror and half-pixel shift the picture needs folded
// into its matrix; ours is the translated shader (four dot products) with the
// GL device's own steps after it (the same mirror and shift, and a fog
// coordinate; point size and clip vertex only in draws of points or under
// clip planes, which this picture has not). The 16 materials' stages are
// alike, so the full path keeps one program where raw GL switches between two
// at each material (16 switches a frame).
// The GL calls each side makes per frame are counted from a call log:
//   apitrace trace -a egl bench_d3d9 --benchmark_filter='^BM_GlDeviceDraws/min'
//   apitrace dump --color=never bench_d3d9.trace
// then the calls between two glClear lines, by name (the same for BM_DirectGlDraws).
#define GL_GLEXT_PROTOTYPES 1
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Core/Basics/Mem.h"
#include "Engine/Gr/Dx9/Dx9.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"
#include "Engine/Gr/GrArea.h"
#include "Engine/Gr/GrBuild.h"
#include "Engine/Gr/GrCamera.h"
#include "Engine/Gr/GrCollage.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrModelMaterial.h"
#include "Engine/Gr/GrModelScene.h"
#include "Engine/Gr/GrPerf.h"
#include "Engine/Gr/GrShader.h"
#include "Engine/Gr/GrSort.h"
#include "Engine/Gr/GrStage.h"
#include "Engine/Gr/GrTrans.h"
#include "Engine/Gr/Img/ImgFmt.h"
#include "Engine/Input/Input.h"
#include "bench/BenchMedians.h"
#include "Port/D3d9/Gl/GlDevice.h"
#include "Port/Window/Window.h"
#include "Services/Handle/Handle.h"

namespace {

// The last frame each side read back, compared in the summary.
std::map<std::string, std::vector<u32>>& Pictures() {
    static std::map<std::string, std::vector<u32>> s;
    return s;
}

// Untimed frames before the timed ones: one, or 1 + ZX_BENCH_EXTRA_FRAMES.
// For instruction counts (callgrind): two runs of one iteration that differ
// only in this number give the work of that many steady frames.
int WarmFrames() {
    const char* extra = std::getenv("ZX_BENCH_EXTRA_FRAMES");
    return 1 + (extra ? std::max(0, std::atoi(extra)) : 0);
}

// The main thread's own costs per frame beside the benchmark's clock, as
// counters: its user and system CPU time (us), the page faults it took and
// the times it waited (voluntary context switches: for the rasteriser's
// threads). They tell extra work on the main thread from extra waits or
// kernel time when a ratio moves. The kernel splits a thread's time between
// user and system by its clock ticks: their sum is exact, the split an
// estimate that varies by a few per cent of the frame from run to run.
class CMainThreadCost {
public:
    CMainThreadCost() { getrusage(RUSAGE_THREAD, &m_start); }
    void Report(benchmark::State& state) const {
        rusage now{};
        getrusage(RUSAGE_THREAD, &now);
        const double frames = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
        auto us = [](const timeval& a, const timeval& b) {
            return double(a.tv_sec - b.tv_sec) * 1e6 + double(a.tv_usec - b.tv_usec);
        };
        state.counters["main_user_us"] = us(now.ru_utime, m_start.ru_utime) / frames;
        state.counters["main_sys_us"] = us(now.ru_stime, m_start.ru_stime) / frames;
        state.counters["main_faults"] = double(now.ru_minflt - m_start.ru_minflt) / frames;
        state.counters["main_waits"] = double(now.ru_nvcsw - m_start.ru_nvcsw) / frames;
    }

private:
    rusage m_start{};
};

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
    auto frame = [&] {
        d->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
        for (int i = 0; i < kDraws; ++i) {
            d->SetRenderState(D9RS_ALPHABLENDENABLE, i & 1);
            d->SetTexture(0, tex[i & 1]);
            d->DrawPrimitive(D9PT_TRIANGLELIST, u32(i * 3), 1);
        }
        d->GetRenderTargetData(bb, sys);  // waits for the frame
    };
    // The first frame compiles the rasteriser's code for the state: not timed.
    for (int warm = WarmFrames(); warm > 0; --warm)
        frame();
    const CMainThreadCost cost;
    for (auto _ : state)
        frame();
    cost.Report(state);
    state.SetItemsProcessed(state.iterations() * kDraws);
    D9LockedRect lr;
    if (sys->LockRect(&lr, nullptr, D9LOCK_READONLY) == D9_OK) {
        std::vector<u32> pixels(size_t(kSize) * kSize);
        for (u32 y = 0; y < kSize; ++y)
            std::memcpy(&pixels[size_t(y) * kSize], static_cast<const u8*>(lr.bits) + size_t(y) * u32(lr.pitch), kSize * 4);
        sys->UnlockRect();
        Pictures()["BM_GlDeviceDraws"] = pixels;
    }
    sys->Release();
    bb->Release();
    tex[0]->Release();
    tex[1]->Release();
    vb->Release();
    d->Release();
    object->Release();
}

// A GL 4.5 compatibility context on the surfaceless display, made current.
bool MakeRawContext(EGLDisplay* display, EGLContext* context) {
    auto getDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    EGLDisplay dpy = getDisplay ? getDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr) : EGL_NO_DISPLAY;
    EGLint major, minor;
    if (dpy == EGL_NO_DISPLAY || !eglInitialize(dpy, &major, &minor) || !eglBindAPI(EGL_OPENGL_API))
        return false;
    const EGLint attrs[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5, EGL_CONTEXT_OPENGL_PROFILE_MASK,
                            EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT, EGL_NONE};
    *context = eglCreateContext(dpy, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attrs);
    *display = dpy;
    return eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, *context);
}

// The same frame with GL calls made directly: one program, one buffer, the
// blend toggle and texture bind per draw, the same read-back.
void BM_DirectGlDraws(benchmark::State& state) {
    EGLDisplay dpy;
    EGLContext ctx;
    if (!MakeRawContext(&dpy, &ctx)) {
        state.SkipWithError("no EGL");
        return;
    }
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
    auto frame = [&] {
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
    };
    for (int warm = WarmFrames(); warm > 0; --warm)
        frame();
    const CMainThreadCost cost;
    for (auto _ : state)
        frame();
    cost.Report(state);
    state.SetItemsProcessed(state.iterations() * kDraws);
    std::vector<u32> pixels(size_t(kSize) * kSize);
    std::memcpy(pixels.data(), readBack.data(), readBack.size());
    Pictures()["BM_DirectGlDraws"] = pixels;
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

// --- the full path ---------------------------------------------------------------

constexpr u32 kMaxModels = 2000, kMaterials = 16, kFullSize = 256;
constexpr float kFov = 1.5f, kFar = 1000.0f;

// The box both sides draw: 24 vertices in the layout of the engine's built
// boxes (position, normal, tangent, bitangent, one texture set: 56 bytes) and
// 36 indices, two triangles per face, clockwise seen from outside.
struct BoxMesh {
    std::vector<GrBuildBoxVertex> vertices;
    std::vector<u16> indices;
};
const BoxMesh& Box() {
    static const BoxMesh mesh = [] {
        BoxMesh m;
        for (int face = 0; face < 6; ++face) {
            const int axis = face / 2;
            const float s = face % 2 ? 1.0f : -1.0f;
            const int u = (axis + 1) % 3, v = (axis + 2) % 3;
            const u16 base = u16(m.vertices.size());
            for (int k = 0; k < 4; ++k) {
                float p[3], n[3] = {0, 0, 0}, t[3] = {0, 0, 0}, b[3] = {0, 0, 0};
                p[axis] = s;
                p[u] = (k & 1) ? 1.0f : -1.0f;
                p[v] = (k & 2) ? 1.0f : -1.0f;
                n[axis] = s, t[u] = 1, b[v] = 1;
                m.vertices.push_back({{p[0], p[1], p[2]}, {n[0], n[1], n[2]}, {t[0], t[1], t[2]}, {b[0], b[1], b[2]},
                                      {float(k & 1), float(k >> 1)}});
            }
            // Corners 0 (-u, -v), 1 (+u, -v), 2 (-u, +v), 3 (+u, +v): (0, 2, 1) turns
            // clockwise seen from the +axis side in a left-handed frame.
            if (s > 0)
                m.indices.insert(m.indices.end(), {base, u16(base + 2), u16(base + 1), u16(base + 1), u16(base + 2), u16(base + 3)});
            else
                m.indices.insert(m.indices.end(), {base, u16(base + 1), u16(base + 2), u16(base + 2), u16(base + 1), u16(base + 3)});
        }
        return m;
    }();
    return mesh;
}

// A material's core shader: one stage with the draw colour as texture factor;
// every fourth material drawn without culling, the others culling
// counter-clockwise (back) faces.
class BenchShader : public CIGrShader {
public:
    explicit BenchShader(u32 flags) { m_flags = flags; }
    bool PlanStages(u32 pass, u32* stageCount, GrStageDef* stages, u32* lastPass) override {
        stages[0] = GrStageDef{0x4 | 0x8, GR_TEXOP_LOAD, GR_TEXOP_LOAD, 0, -1, 0x7FFFFFFF};
        stages[1] = GrStageDef{0, 0, GR_TEXOPS, 0, -1, 0x7FFFFFFF};
        stageCount[pass] = 2;
        *lastPass = 1;
        return true;
    }
};
constexpr u32 kShaderCullCcw = 0x4;  // the stage shader's flag for culling counter-clockwise faces
bool MaterialCulls(u32 m) { return m % 4 != 3; }

class BenchMaterial : public CRefObject {
public:
    GrMaterialRenderInfo info{};
};
void BenchRenderInfo(CRefObject* m, GrMaterialRenderInfo* info) { *info = static_cast<BenchMaterial*>(m)->info; }

// The placement of model i: a 50 x 40 grid in front of the camera (the first
// rows of it for fewer models).
float3 ModelPosition(u32 i) { return {float(int(i % 50) - 25) * 2.5f, float(int(i / 50) - 20) * 2.5f, 120.0f}; }

// Arguments: instancing allowed (0 or 1), the number of models (at most 2,000).
void BM_FullPathFrame(benchmark::State& state) {
    const u32 modelCount = u32(std::min<int64_t>(state.range(1), kMaxModels));
    PortWindowStartup(PORT_WINDOW_HEADLESS);
    InputKeyTablesInit();
    GrPerfReset();
    Dx9SetPlatform({GlCreateObject, nullptr});
    GrDdiUnregisterAll();
    GrDdiRegister({GR_DDI_BUILTIN, nullptr, Dx9GetEntry});
    static const GrMaterialOps ops = {BenchRenderInfo, nullptr, nullptr, nullptr};
    GrMaterialOpsSet(&ops);
    HGrDevice device = GrDeviceCreate(GR_DDI_BUILTIN, 0, nullptr);
    GrDeviceSetMode(device, GR_MODE_HIDDEN);
    GrDeviceSetMetric(device, GR_MODE_HIDDEN, GR_METRIC_SIZE_X, kFullSize);
    GrDeviceSetMetric(device, GR_MODE_HIDDEN, GR_METRIC_SIZE_Y, kFullSize);
    if (!GrDeviceValidate(device)) {
        state.SkipWithError("no GL device");
        HandleClose(device);
        PortWindowShutdown();
        return;
    }
    GrTransformIdentity(GR_TRANSFORM_PROJECTION);
    GrTransformPerspective(GR_TRANSFORM_PROJECTION, kFov, kFar);
    GrTransformIdentity(GR_TRANSFORM_VIEW);
    HGrArea area = GrAreaCreate();
    HGrCamera camera = GrCameraCreate();
    GrCameraSetArea(camera, area);
    GrCameraSetFrustum(camera);
    CIGrCollage* collage = IGrCollageCreate(0, nullptr);
    collage->AddRef();
    std::vector<BenchShader*> shaders;
    std::vector<HHandle> materials;
    for (u32 i = 0; i < kMaterials; ++i) {
        auto* shader = new BenchShader(MaterialCulls(i) ? kShaderCullCcw : 0);
        shader->AddRef();
        shaders.push_back(shader);
        auto* m = new BenchMaterial;
        // Argument 0: every model its own draw (material flag 0x2000, never
        // instanced); 1: identical boxes may become instanced draws.
        m->info = {u32(shader->m_id), 0x4000, u32(collage->m_id), state.range(0) ? 0u : 0x2000u, 1};
        materials.push_back(HandleCreate(m, HANDLE_TYPE_MATERIAL, HANDLE_KEY_MATERIAL, nullptr, nullptr));
    }
    const BoxMesh& mesh = Box();
    HGrGeoset box = GrGeosetCreate(u32(mesh.vertices.size()), GR_BUILD_BOX_FVF, mesh.vertices.data(),
                                   u32(mesh.indices.size()), mesh.indices.data(), 0);
    std::vector<HGrModel> models;
    for (u32 i = 0; i < modelCount; ++i) {
        HGrMaterial mat = materials[(i * 7) % kMaterials];
        HGrModel model = GrModelCreate(1, &box, &mat, nullptr, nullptr);
        GrTransformIdentity(GR_TRANSFORM_WORLD);
        GrTransformTranslate(GR_TRANSFORM_WORLD, ModelPosition(i));
        GrModelSetTransform(model, 0);
        GrModelSetArea(model, area);
        models.push_back(model);
    }
    std::vector<u32> pixels(kFullSize * kFullSize);
    auto frame = [&] {
        const u32 clear = 0xFF000000;
        GrDeviceClear(device, GR_CLEAR_COLOR | GR_CLEAR_DEPTH, &clear);
        GrDeviceRenderFromCamera(device, camera, 0);
        GrDeviceReadColorBuffer(device, GR_FORMAT_ARGB_8888, kFullSize, kFullSize, pixels.data());  // waits for the frame
        GrDevicePresent(device);
    };
    for (int warm = WarmFrames(); warm > 0; --warm)
        frame();
    const CMainThreadCost cost;
    for (auto _ : state)
        frame();
    cost.Report(state);
    state.SetItemsProcessed(state.iterations() * modelCount);
    Pictures()["BM_FullPathFrame/" + std::to_string(state.range(0)) + "/" + std::to_string(modelCount)] = pixels;
    state.counters["draw_calls"] = double(GrPerfGetCounter(GR_COUNTER_DRAW_CALLS, GR_PERIOD_LAST_FRAME));
    state.counters["passes"] = double(GrPerfGetCounter(GR_COUNTER_MATERIAL_PASSES, GR_PERIOD_LAST_FRAME));
    for (HGrModel m : models)
        HandleClose(m);
    HandleClose(box);
    for (HHandle m : materials)
        HandleClose(m);
    HandleClose(camera);
    HandleClose(area);
    HandleClose(device);
    for (BenchShader* s : shaders)
        s->Release();
    collage->Release();
    GrMaterialOpsSet(nullptr);
    GrDdiUnregisterAll();
    PortWindowShutdown();
}

// The same frame with GL calls: the same box in a buffer, one indexed draw of
// 12 triangles per model (the argument: 1,000 or 2,000) sorted by material; per material a program (two kinds), the
// culling switch and the colour; per draw the world-view-projection matrix;
// depth test and write; the same read-back. The matrix is the graphics core's
// projection (its field of view is the diagonal one) times the model's
// translation, with what the GL device adds to every vertex folded in: y
// mirrored (render targets keep Direct3D's top row in GL's row 0) and half a
// pixel's shift to Direct3D's pixel centres. The box's clockwise front faces
// are counter-clockwise after the mirror: GL's default front face and culling
// of back faces.
void BM_RawGlFrame(benchmark::State& state) {
    const u32 modelCount = u32(std::min<int64_t>(state.range(0), kMaxModels));
    EGLDisplay dpy;
    EGLContext ctx;
    if (!MakeRawContext(&dpy, &ctx)) {
        state.SkipWithError("no EGL");
        return;
    }
    GLuint fbo, color, depth, vao, vbo, ibo;
    glGenFramebuffers(1, &fbo);
    glBindFramebuffer(GL_FRAMEBUFFER, fbo);
    glGenTextures(1, &color);
    glBindTexture(GL_TEXTURE_2D, color);
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, kFullSize, kFullSize);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, color, 0);
    glGenRenderbuffers(1, &depth);
    glBindRenderbuffer(GL_RENDERBUFFER, depth);
    glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, kFullSize, kFullSize);
    glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth);
    glViewport(0, 0, kFullSize, kFullSize);
    glGenVertexArrays(1, &vao);
    glBindVertexArray(vao);
    const BoxMesh& mesh = Box();
    glGenBuffers(1, &vbo);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(mesh.vertices.size() * sizeof(GrBuildBoxVertex)), mesh.vertices.data(),
                 GL_STATIC_DRAW);
    glGenBuffers(1, &ibo);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ibo);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(mesh.indices.size() * 2), mesh.indices.data(), GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, sizeof(GrBuildBoxVertex), nullptr);
    const char* vs = "#version 130\nin vec3 p; uniform mat4 wvp;\nvoid main() { gl_Position = wvp * vec4(p, 1.0); }\n";
    const char* fs[2] = {"#version 130\nuniform vec4 c;\nvoid main() { gl_FragColor = c; }\n",
                         "#version 130\nuniform vec4 c;\nvoid main() { gl_FragColor = c.bgra; }\n"};
    GLuint prog[2];
    GLint wvpAt[2], colorAt[2];
    for (int i = 0; i < 2; ++i) {
        prog[i] = glCreateProgram();
        for (auto [type, src] : {std::pair{GL_VERTEX_SHADER, vs}, std::pair{GL_FRAGMENT_SHADER, fs[i]}}) {
            GLuint sh = glCreateShader(type);
            glShaderSource(sh, 1, &src, nullptr);
            glCompileShader(sh);
            glAttachShader(prog[i], sh);
        }
        glBindAttribLocation(prog[i], 0, "p");
        glLinkProgram(prog[i]);
        wvpAt[i] = glGetUniformLocation(prog[i], "wvp");
        colorAt[i] = glGetUniformLocation(prog[i], "c");
    }
    // Draw order as the core sorts it: by material.
    std::vector<u32> order(modelCount);
    for (u32 i = 0; i < modelCount; ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [](u32 a, u32 b) { return (a * 7) % kMaterials < (b * 7) % kMaterials; });
    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LEQUAL);
    glFrontFace(GL_CCW);
    glCullFace(GL_BACK);
    // The core's perspective for a square target: half the diagonal field of
    // view spread over both axes; depth from the near plane it derives.
    const float f = std::sqrt(2.0f) / std::tan(kFov / 2.0f);
    const float nearZ = kFar / (1 << 10), zScale = kFar / (kFar - nearZ);
    const float px = 1.0f / float(kFullSize);  // half a pixel in clip units per w
    std::vector<u32> readBack(size_t(kFullSize) * kFullSize);
    auto frame = [&] {
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        u32 current = ~0u;
        for (u32 i : order) {
            const u32 m = (i * 7) % kMaterials;
            if (m != current) {
                current = m;
                glUseProgram(prog[m & 1]);
                if (MaterialCulls(m))
                    glEnable(GL_CULL_FACE);
                else
                    glDisable(GL_CULL_FACE);
                glUniform4f(colorAt[m & 1], 1, 1, 1, 1);
            }
            const float3 t = ModelPosition(i);
            // Column-major: clip x = f (x + tx) + px w, clip y = -f (y + ty) + px w,
            // clip z = zScale (z + tz - near), w = z + tz.
            const float wvp[16] = {f, 0, 0, 0, 0, -f, 0, 0, px, px, zScale, 1,
                                   f * t.x + px * t.z, -f * t.y + px * t.z, zScale * (t.z - nearZ), t.z};
            glUniformMatrix4fv(wvpAt[m & 1], 1, GL_FALSE, wvp);
            glDrawElements(GL_TRIANGLES, GLsizei(mesh.indices.size()), GL_UNSIGNED_SHORT, nullptr);
        }
        glReadPixels(0, 0, kFullSize, kFullSize, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, readBack.data());
        benchmark::DoNotOptimize(readBack.data());
    };
    for (int warm = WarmFrames(); warm > 0; --warm)
        frame();
    const CMainThreadCost cost;
    for (auto _ : state)
        frame();
    cost.Report(state);
    state.SetItemsProcessed(state.iterations() * modelCount);
    Pictures()["BM_RawGlFrame/" + std::to_string(modelCount)] = readBack;
    eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(dpy, ctx);
}

BENCHMARK(BM_RawGlFrame)->Arg(2000)->Arg(1000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_FullPathFrame)
    ->Args({0, 2000})
    ->Args({1, 2000})
    ->Args({0, 1000})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
// The same frames timed by the main thread's own CPU clock (the default
// clock): the rasteriser's threads left out, where a GPU would take the work.
BENCHMARK(BM_RawGlFrame)->Name("BM_RawGlFrameMainThread")->Arg(2000)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullPathFrame)
    ->Name("BM_FullPathFrameMainThread")
    ->Args({0, 2000})
    ->Args({0, 1000})
    ->Unit(benchmark::kMillisecond);
// The 500 draws by both clocks: the device's own work shows on the main thread.
BENCHMARK(BM_DirectGlDraws)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_GlDeviceDraws)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_DirectGlDraws)->Name("BM_DirectGlDrawsProcess")->Unit(benchmark::kMillisecond)->MinTime(0.5)->MeasureProcessCPUTime();
BENCHMARK(BM_GlDeviceDraws)->Name("BM_GlDeviceDrawsProcess")->Unit(benchmark::kMillisecond)->MinTime(0.5)->MeasureProcessCPUTime();
BENCHMARK(BM_GlDeviceClearPresentReadBack720p)->Unit(benchmark::kMillisecond);

// The pixels of two read-backs that differ, and those either side lit.
void ComparePictures(const char* a, const char* b) {
    const std::vector<u32>* x = nullptr;
    const std::vector<u32>* y = nullptr;
    for (auto& [name, p] : Pictures()) {
        if (name == a) x = &p;
        if (name == b) y = &p;
    }
    if (!x || !y || x->size() != y->size())
        return;
    u32 differ = 0, litA = 0, litB = 0;
    for (size_t i = 0; i < x->size(); ++i) {
        differ += ((*x)[i] & 0xFFFFFF) != ((*y)[i] & 0xFFFFFF);
        litA += ((*x)[i] & 0xFFFFFF) != 0;
        litB += ((*y)[i] & 0xFFFFFF) != 0;
    }
    std::printf("  pictures: %s lit %u pixels, %s %u; %u of %zu pixels differ\n", a, litA, b, litB, differ, x->size());
}

void PrintSummary() {
    auto ms = [](const char* name) {
        const BenchMedians::CMedian* m = BenchMedians::Find(name);
        return m ? m->cpuSeconds * 1e3 : 0.0;
    };
    auto cv = [](const char* name) { return BenchMedians::SpreadPercent(name); };
    // "min-max" of the repetitions in ms.
    auto range = [](const char* name) {
        const BenchMedians::CMedian* m = BenchMedians::Find(name);
        char text[48] = "";
        if (m)
            std::snprintf(text, sizeof text, "%.2f-%.2f", m->minSeconds * 1e3, m->maxSeconds * 1e3);
        return std::string(text);
    };
    auto counter = [](const char* name, const char* key) {
        const BenchMedians::CMedian* m = BenchMedians::Find(name);
        return m && m->counters.count(key) ? m->counters.at(key) : 0.0;
    };
    std::printf("\nsummary (medians of CPU time per frame, the repetitions' min-max and cv beside them)\n");
    char name[4][64];
    for (u32 draws : {2000u, 1000u}) {
        std::snprintf(name[0], sizeof name[0], "BM_RawGlFrame/%u", draws);
        std::snprintf(name[1], sizeof name[1], "BM_FullPathFrame/0/%u", draws);
        std::snprintf(name[2], sizeof name[2], "BM_RawGlFrameMainThread/%u", draws);
        std::snprintf(name[3], sizeof name[3], "BM_FullPathFrameMainThread/0/%u", draws);
        const double raw = ms(name[0]), separate = ms(name[1]), rawMain = ms(name[2]), separateMain = ms(name[3]);
        if (raw > 0 && separate > 0)
            std::printf("  %u separate draws, process CPU time: full path %.2f ms (%s, cv %.1f %%), raw GL %.2f ms (%s, cv %.1f %%)"
                        " = %.2fx (goal: at most 1.15x)\n",
                        draws, separate, range(name[1]).c_str(), cv(name[1]), raw, range(name[0]).c_str(), cv(name[0]),
                        separate / raw);
        if (rawMain > 0 && separateMain > 0) {
            std::printf("  %u separate draws, main thread: full path %.2f ms (%s, cv %.1f %%), raw GL %.2f ms (%s, cv %.1f %%)"
                        " = %.2fx (goal: at most 1.1x)\n",
                        draws, separateMain, range(name[3]).c_str(), cv(name[3]), rawMain, range(name[2]).c_str(),
                        cv(name[2]), separateMain / rawMain);
            // Load only adds time: the fastest repetitions of each side are the
            // figure least moved by other work on the machine.
            const BenchMedians::CMedian* fastFull = BenchMedians::Find(name[3]);
            const BenchMedians::CMedian* fastRaw = BenchMedians::Find(name[2]);
            if (fastFull && fastRaw && fastRaw->minSeconds > 0)
                std::printf("    fastest repetitions: %.2fx\n", fastFull->minSeconds / fastRaw->minSeconds);
            std::printf("    main thread per frame, full path - raw GL: user %+.0f us, system %+.0f us, waits %+.1f\n",
                        counter(name[3], "main_user_us") - counter(name[2], "main_user_us"),
                        counter(name[3], "main_sys_us") - counter(name[2], "main_sys_us"),
                        counter(name[3], "main_waits") - counter(name[2], "main_waits"));
        }
        ComparePictures(name[1], name[0]);
    }
    const double raw = ms("BM_RawGlFrame/2000"), instanced = ms("BM_FullPathFrame/1/2000");
    if (raw > 0 && instanced > 0)
        std::printf("  2000 draws, instancing allowed: full path %.2f ms = %.2fx raw GL\n", instanced, instanced / raw);
    ComparePictures("BM_FullPathFrame/1/2000", "BM_RawGlFrame/2000");
    std::printf("  what differs: per vertex, ours runs the translated shader (four dot products) with the GL device's"
                " y mirror, half-pixel shift and fog coordinate after it, raw GL one matrix product with the mirror and"
                " shift folded in; ours keeps one program where raw GL switches between two at each of 16 materials\n");
    ComparePictures("BM_GlDeviceDraws", "BM_DirectGlDraws");
    const double direct = ms("BM_DirectGlDraws"), device = ms("BM_GlDeviceDraws");
    if (direct > 0 && device > 0)
        std::printf("  500 draws with a state change each, main thread: GlDevice %.2f ms (cv %.1f %%), direct GL %.2f ms"
                    " (cv %.1f %%) = %.2fx (goal: at most 1.1x)\n",
                    device, cv("BM_GlDeviceDraws"), direct, cv("BM_DirectGlDraws"), device / direct);
    const double directP = ms("BM_DirectGlDrawsProcess"), deviceP = ms("BM_GlDeviceDrawsProcess");
    if (directP > 0 && deviceP > 0)
        std::printf("  500 draws, process CPU time: GlDevice %.2f ms (cv %.1f %%), direct GL %.2f ms (cv %.1f %%) = %.2fx\n",
                    deviceP, cv("BM_GlDeviceDrawsProcess"), directP, cv("BM_DirectGlDrawsProcess"), deviceP / directP);
}

}  // namespace

// Repetitions of every benchmark interleaved in random order (unless the
// command line says otherwise), so that a machine shared with other work
// weighs on both sides alike.
int main(int argc, char** argv) {
    // The heap as the program sets it up at its start (MemHeapCreate: large
    // freed blocks stay with the process). llvmpipe allocates and frees large
    // blocks in every draw; with the C library's default thresholds whether
    // they came back as fresh pages (each first write a page fault) depended
    // on where earlier benchmarks had left the heap's top, and one side's
    // frame then took up to six times as long.
    MemHeapCreate();
    std::vector<char*> args(argv, argv + argc);
    bool interleaving = false, repetitions = false, minTime = false;
    for (int i = 1; i < argc; ++i) {
        interleaving |= std::string(argv[i]).rfind("--benchmark_enable_random_interleaving", 0) == 0;
        repetitions |= std::string(argv[i]).rfind("--benchmark_repetitions", 0) == 0;
        minTime |= std::string(argv[i]).rfind("--benchmark_min_time", 0) == 0;
    }
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (!interleaving)
        args.push_back(interleave);
    // Twenty repetitions of a quarter of a second (the 500 draws keep their
    // half): in the time ten of half a second took, a median less moved by
    // a machine whose load comes and goes.
    static char twenty[] = "--benchmark_repetitions=20";
    if (!repetitions)
        args.push_back(twenty);
    static char quarter[] = "--benchmark_min_time=0.25";
    if (!minTime)
        args.push_back(quarter);
    int n = int(args.size());
    args.push_back(nullptr);
    if (!BenchMedians::Run(&n, args.data()))
        return 1;
    PrintSummary();
    return 0;
}
