// The post-processing chain at 1280 x 720 on the GL device (llvmpipe where
// there is no GPU), through the graphics core and the back end.
//
// BM_BloomChainFrame: one frame is the chain's frame start (clear), the copy
// into screen A, the intensity downsample to the quarter target, four blurs
// and the smooth combine into the back buffer, then a one-pixel read-back
// that waits for the rasteriser. Argument 1 adds the feedback blend and draws
// the combine on the 40 x 40 glow grid with the tint. Reported: wall time per
// frame (the benchmark's time), and `cpu_ms` the render thread's own CPU time
// per frame: everything outside the rasteriser's threads (the chain, the
// graphics core, the back end and the GL driver's command side).
#include <benchmark/benchmark.h>

#include <time.h>

#include "Engine/Gr/Dx9/Dx9.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrMat.h"
#include "Engine/Gr/GrPerf.h"
#include "Engine/Gr/GrServices.h"
#include "Engine/Gr/GrTexServices.h"
#include "Engine/Gr/GrTrans.h"
#include "Engine/Gr/Img/ImgBlt.h"
#include "Engine/Gr/Img/ImgLib.h"
#include "Engine/Input/Input.h"
#include "Engine/PostProc/PostProc.h"
#include "Engine/PostProc/PostProcManager.h"
#include "Port/D3d9/Gl/GlDevice.h"
#include "Port/Window/Window.h"

namespace {

constexpr u32 kWidth = 1280, kHeight = 720;

double ThreadCpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void BM_BloomChainFrame(benchmark::State& state) {
    PortWindowStartup(PORT_WINDOW_HEADLESS);
    InputKeyTablesInit();
    GrPerfReset();
    ImgRegisterConverters();
    ImgBltRegisterBlitters();
    Dx9SetPlatform({GlCreateObject, nullptr});
    GrDdiUnregisterAll();
    GrDdiRegister({GR_DDI_BUILTIN, nullptr, Dx9GetEntry});
    GrServices services{};
    GrTextureFillServices(&services);
    GrServicesSet(&services);
    GrMaterialInstall();
    HGrDevice device = GrDeviceCreate(GR_DDI_BUILTIN, 0, nullptr);
    GrDeviceSetMode(device, GR_MODE_HIDDEN);
    GrDeviceSetMetric(device, GR_MODE_HIDDEN, GR_METRIC_SIZE_X, kWidth);
    GrDeviceSetMetric(device, GR_MODE_HIDDEN, GR_METRIC_SIZE_Y, kHeight);
    if (!GrDeviceValidate(device)) {
        state.SkipWithError("no GL device");
        HandleClose(device);
        PortWindowShutdown();
        return;
    }
    for (u32 t : {GR_TRANSFORM_PROJECTION, GR_TRANSFORM_VIEW, GR_TRANSFORM_WORLD})
        GrTransformIdentity(t);
    // The chain asks the device for its capabilities; these are granted.
    GrDeviceSetMetric(device, GR_MODE_HIDDEN, GR_METRIC_CAPABILITIES, 0x102000);
    GrDeviceSetMetric(device, GR_MODE_HIDDEN, GR_METRIC_VIDEO_MEMORY, 0x10000000);
    PostProcManagerInit();
    PostProcManagerSetBloom({0.4f, 0.35f, 0.3f, 1}, 0.2f, {0.1f, 0.1f, 0.1f, 0}, true, true);
    if (state.range(0)) {
        PostProcManagerSetGlow(0.01f, 0.5f, {0.1f, 0.2f});
        PostProcManagerSetFeedback(0.3f, 1.02f);
        PostProcManagerSetTint(0.4f, 0xFFFFC080u, 0.8f);
    }
    PostProcManagerUpdate(1.0f / 60);
    u32 pixel = 0;
    auto frame = [&] {
        PostProcManagerBeginFrame(0xFF8060A0u, true);
        PostProcManagerRun();
        GrDeviceReadColorBuffer(device, GR_FORMAT_ARGB_8888, 1, 1, &pixel);  // waits for the frame
    };
    for (int i = 0; i < 3; ++i)
        frame();  // materials and surfaces made, shaders compiled
    double cpu = 0;
    for (auto _ : state) {
        const double start = ThreadCpuSeconds();
        frame();
        cpu += ThreadCpuSeconds() - start;
    }
    state.counters["cpu_ms"] = benchmark::Counter(cpu * 1e3 / double(state.iterations()));
    state.counters["active"] = double(PostProcManagerGetState().activeFlags);
    PostProcManagerShutdown();
    GrDeviceFlush(device);
    HandleClose(device);
    GrDdiUnregisterAll();
    GrServicesSet(nullptr);
    PortWindowShutdown();
}

}  // namespace

BENCHMARK(BM_BloomChainFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
