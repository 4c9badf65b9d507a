// The performance overlay's CPU cost per frame at 1280 x 720: the samples of
// the three graphs every device has (2, 10 and 2 series) and the overlay's
// draw of the frame-time graph with its 13 toggles. Goal: under 1 ms of CPU
// per frame.
//
// BM_PerfHudFrame runs on the recording device with recording off, so that
// only the overlay's own work counts (the device keeps states and draws
// nothing); BM_PerfHudFrameToggled flips a toggle every frame, which lays the
// graph out again (the worst case). BM_PerfHudFrameGl draws on the GL device
// (llvmpipe) and waits for the pixels, for comparison.
#include <benchmark/benchmark.h>

#include <cstring>

#include "Engine/Gr/Dx9/Dx9Internal.h"
#include "Engine/Gr/Dx9/Dx9PerfHud.h"
#include "Engine/Gr/GrDdi.h"
#include "Engine/Gr/GrPerfGraph.h"
#include "Port/D3d9/Gl/GlDevice.h"
#include "Port/D3d9/Recording/RecordingDevice.h"

namespace {

constexpr u32 kWidth = 1280, kHeight = 720;

// The three graphs' shapes: series and toggle counts and ranges as the
// device makes them; the names only fill their rows.
struct GraphShape {
    u32 series;
    float range[2];
    u32 toggles;
};
const GraphShape kShapes[] = {{2, {0, 100}, 13}, {10, {0, 100000}, 0}, {2, {0, 200000}, 0}};
CIGrPerfGraph* s_graphs[3] = {};

void MakeGraphs() {
    static const wchar* const names[] = {u"Series 0", u"Series 1", u"Series 2", u"Series 3", u"Series 4",
                                         u"Series 5", u"Series 6", u"Series 7", u"Series 8", u"Series 9",
                                         u"Series A", u"Series B", u"Series C"};
    static const u32 colors[10] = {0xFF0000FF, 0xFF00FF00, 0xFF4040C0, 0xFFFF0000, 0xFF00FFFF,
                                   0xFFFF00FF, 0xFFFFFF00, 0xFF0060FF, 0xFF60FF00, 0xFFFF8040};
    for (u32 i = 0; i < 3; ++i)
        if (!s_graphs[i])
            s_graphs[i] = IGrPerfGraphCreate(u"Graph", kShapes[i].series, names, colors, kShapes[i].range,
                                             kShapes[i].toggles, names);
}

void MarkResident(u32, u32, u32) {}

void InstallUpcalls() {
    DdiCallbackTable table;
    std::memset(&table, 0, sizeof table);
    table.DdiPerfGraphGetInfo = DdiPerfGraphGetInfo;
    table.DdiPerfGraphSetToggle = DdiPerfGraphSetToggle;
    table.DdiIdMarkResident = MarkResident;
    IDxDdiReplaceUpcalls(table);
    MakeGraphs();
}

float s_samples[10] = {12, 40, 300, 5000, 20000, 70000, 150, 9000, 33000, 8};

void Frame(IDx9::CDxPerfHud* hud, ID9Device* device, u32 frame) {
    s_samples[0] = float(frame % 100);
    for (CIGrPerfGraph* graph : s_graphs)
        Dx9PerfHudAddSample(hud, 1, u32(graph->m_id), s_samples);
    Dx9PerfHudDraw(hud, device);
}

void Run(benchmark::State& state, ID9Device* device, bool toggle, bool wait) {
    InstallUpcalls();
    IDx9::CDxPerfHud* hud = Dx9PerfHudCreate(device);
    for (u32 i = 0; i < 4; ++i)  // records, text textures and the first layout
        Frame(hud, device, i);
    u32 frame = 0;
    for (auto _ : state) {
        if (toggle)
            Dx9PerfHudOnChar(hud, '3');
        Frame(hud, device, frame++);
        if (wait) {
            ID9Surface* back = nullptr;
            device->GetBackBuffer(0, 0, D9BACKBUFFER_TYPE_MONO, &back);
            D9LockedRect locked = {};
            // Reading a pixel back waits for the draw to finish.
            ID9Surface* copy = nullptr;
            device->CreateOffscreenPlainSurface(1, 1, D9FMT_A8R8G8B8, D9POOL_SYSTEMMEM, &copy, nullptr);
            if (copy) {
                device->GetRenderTargetData(back, copy);
                copy->LockRect(&locked, nullptr, D9LOCK_READONLY);
                copy->UnlockRect();
                copy->Release();
            }
            if (back)
                back->Release();
        }
    }
    Dx9PerfHudDestroy(hud);
    state.SetItemsProcessed(state.iterations());
}

ID9Device* CreateOn(ID9Object* object) {
    D9PresentParams pp;
    pp.backBufferWidth = kWidth;
    pp.backBufferHeight = kHeight;
    pp.backBufferFormat = D9FMT_A8R8G8B8;
    ID9Device* device = nullptr;
    if (object->CreateDevice(0, D9DEVTYPE_HAL, nullptr, D9CREATE_HARDWARE_VERTEXPROCESSING, &pp, &device) != D9_OK)
        return nullptr;
    return device;
}

void Recording(benchmark::State& state, bool toggle) {
    RecordingObject object;
    ID9Device* device = CreateOn(&object);
    if (!device) {
        state.SkipWithError("no recording device");
        return;
    }
    // One frame recorded first: the draw calls the overlay makes per frame.
    auto* mem = static_cast<MemDevice*>(device);
    {
        InstallUpcalls();
        IDx9::CDxPerfHud* hud = Dx9PerfHudCreate(device);
        for (u32 i = 0; i < 3; ++i)
            Frame(hud, device, i);
        mem->ClearCalls();
        Frame(hud, device, 3);
        u32 draws = 0;
        for (const D9Call& c : mem->Calls())
            draws += c.id == D9CALL_DrawPrimitiveUP;
        state.counters["draws"] = draws;
        Dx9PerfHudDestroy(hud);
        if (draws < 5)
            state.SkipWithError("the overlay drew nothing");
    }
    mem->SetRecording(false);
    Run(state, device, toggle, false);
    device->Release();
}

void BM_PerfHudFrame(benchmark::State& state) { Recording(state, false); }
void BM_PerfHudFrameToggled(benchmark::State& state) { Recording(state, true); }

void BM_PerfHudFrameGl(benchmark::State& state) {
    ID9Object* object = GlCreateObject(D9_SDK_VERSION);
    ID9Device* device = object ? CreateOn(object) : nullptr;
    if (!device) {
        state.SkipWithError("no GL device");
        if (object)
            object->Release();
        return;
    }
    Run(state, device, false, true);
    device->Release();
    object->Release();
}

BENCHMARK(BM_PerfHudFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PerfHudFrameToggled)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PerfHudFrameGl)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
