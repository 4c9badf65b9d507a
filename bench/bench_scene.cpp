// Scene frames: models queued, culled, sorted and written as draw batches per
// frame, and the allocations a frame costs once the sort arrays and queues
// have grown (zero expected after the first frame).
//
// BM_SceneFrame: 1,000 box models in one area, a third of them outside the
// camera's frustum, spread over state-sorted and depth-sorted groups; each
// frame renders from the camera (queue, cull, sort, batches) and flushes to a
// driver that walks every record. Reported: models per second, draws per
// frame, allocations per frame after the first.
//
// BM_SceneDrawItems: 10,000 visible draw items per frame, all in
// depth-sorted groups; reported as items per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "Engine/Gr/GrBuild.h"
#include "Engine/Gr/GrModelScene.h"
#include "Engine/Gr/GrSort.h"
#include "Engine/Gr/GrTrans.h"

// Allocation counting: the process's allocator entry points, forwarded to
// the C library's own.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
namespace {
std::atomic<u64> s_allocations{0};
}
extern "C" void* malloc(size_t n) {
    s_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
    s_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) {
    s_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}

namespace {

class CBenchMaterial : public CRefObject {
public:
    GrMaterialRenderInfo info{};
};

void RenderInfo(CRefObject* m, GrMaterialRenderInfo* info) { *info = static_cast<CBenchMaterial*>(m)->info; }

u64 s_records = 0;
u64 s_draws = 0;

u32 WalkingEntry(u32, u32 bytes, const void* buffer) {
    const byte* at = static_cast<const byte*>(buffer);
    const byte* end = at + bytes;
    while (at < end) {
        const GrDdiCommand* cmd = reinterpret_cast<const GrDdiCommand*>(at);
        ++s_records;
        if (cmd->id == DDI_CMD_DRAW_BATCH) {
            const byte* member = at + cmd->size;
            at += reinterpret_cast<const DdiCmdDrawBatch*>(cmd)->totalBytes;
            for (; member < at; member += reinterpret_cast<const GrDdiCommand*>(member)->size) {
                ++s_records;
                const u32 id = reinterpret_cast<const GrDdiCommand*>(member)->id;
                s_draws += id == DDI_CMD_DRAW_GEOSET || id == DDI_CMD_DRAW_DYNASET;
            }
        } else {
            if (cmd->id == DDI_CMD_GET_ADAPTER) {
                if (u32* caps = reinterpret_cast<const DdiCmdGetAdapter*>(cmd)->capabilities)
                    *caps = DDI_CAPS_HARDWARE;
            }
            at += cmd->size;
        }
    }
    return DDI_OK;
}
FGrDdiEntry CreateWalking() { return WalkingEntry; }

// One scene: device, camera, area, materials and models.
struct Scene {
    HGrDevice device = nullptr;
    HGrCamera camera = nullptr;
    HGrArea area = nullptr;
    std::vector<HHandle> materials;
    std::vector<HGrModel> models;

    // count models; visibleShare of them in front of the camera; the sort
    // orders cycle through orders.
    Scene(u32 count, u32 visiblePercent, const std::vector<u32>& orders) {
        GrDdiUnregisterAll();
        GrDdiRegister(GrDdiDriver{GR_DDI_BUILTIN, nullptr, CreateWalking});
        static const GrMaterialOps ops = {RenderInfo, nullptr, nullptr, nullptr};
        GrMaterialOpsSet(&ops);
        device = GrDeviceCreate(0, 0, nullptr);
        GrDeviceSetMode(device, GR_MODE_WINDOWED);
        GrDeviceValidate(device);
        GrTransformIdentity(GR_TRANSFORM_PROJECTION);
        GrTransformPerspective(GR_TRANSFORM_PROJECTION, 1.5f, 1000.0f);
        GrTransformIdentity(GR_TRANSFORM_VIEW);
        GrTransformIdentity(GR_TRANSFORM_WORLD);
        area = GrAreaCreate();
        camera = GrCameraCreate();
        GrCameraSetArea(camera, area);
        GrCameraSetFrustum(camera);
        for (u32 i = 0; i < 16; ++i) {
            auto* m = new CBenchMaterial;
            m->info = {1 + i % 5, 0, 1 + i % 3, 0, orders[i % orders.size()]};
            materials.push_back(HandleCreate(m, HANDLE_TYPE_MATERIAL, HANDLE_KEY_MATERIAL, nullptr, nullptr));
        }
        HGrGeoset box = GrBuildBoxGeoset({-1, -1, -1}, {1, 1, 1});
        for (u32 i = 0; i < count; ++i) {
            HGrMaterial mat = materials[(i * 7) % materials.size()];
            HGrModel model = GrModelCreate(1, &box, &mat, nullptr, nullptr);
            const bool visible = (i * 100) / count < visiblePercent;
            const float x = float(int(i % 20) - 10) * 3, y = float(int((i / 20) % 20) - 10) * 3;
            const float z = visible ? 40.0f + float(i % 500) : -40.0f - float(i % 500);
            GrTransformIdentity(GR_TRANSFORM_WORLD);
            GrTransformTranslate(GR_TRANSFORM_WORLD, {x, y, z});
            GrModelSetTransform(model, 0);
            GrModelSetArea(model, area);
            models.push_back(model);
        }
        HandleClose(box);
    }
    ~Scene() {
        for (HGrModel m : models)
            HandleClose(m);
        for (HHandle m : materials)
            HandleClose(m);
        HandleClose(camera);
        HandleClose(area);
        HandleClose(device);
        GrMaterialOpsSet(nullptr);
        GrDdiUnregisterAll();
    }
};

void BM_SceneFrame(benchmark::State& state) {
    const u64 start = s_allocations.load();
    Scene scene(1000, 67, {1, 2, 3, 6, 8, 12, 15});
    const u64 setup = s_allocations.load() - start;
    GrDeviceRenderFromCamera(scene.device, scene.camera, 0);  // the first frame grows the arrays
    state.counters["allocs_first_frame"] = double(s_allocations.load() - start - setup);
    s_draws = 0;
    u64 frames = 0;
    const u64 before = s_allocations.load();
    for (auto _ : state) {
        GrDeviceRenderFromCamera(scene.device, scene.camera, 0);
        ++frames;
    }
    const u64 allocations = s_allocations.load() - before;
    state.counters["models_per_s"] = benchmark::Counter(double(frames * 1000), benchmark::Counter::kIsRate);
    state.counters["draws_per_frame"] = double(s_draws) / double(frames);
    state.counters["allocs_per_frame"] = double(allocations) / double(frames);
}
BENCHMARK(BM_SceneFrame)->Unit(benchmark::kMicrosecond);

void BM_SceneDrawItems(benchmark::State& state) {
    Scene scene(10000, 100, {4, 6, 9, 15});
    GrDeviceRenderFromCamera(scene.device, scene.camera, 0);
    s_draws = 0;
    u64 frames = 0;
    const u64 before = s_allocations.load();
    for (auto _ : state) {
        GrDeviceRenderFromCamera(scene.device, scene.camera, 0);
        ++frames;
    }
    const u64 allocations = s_allocations.load() - before;
    state.counters["items_per_s"] = benchmark::Counter(double(s_draws), benchmark::Counter::kIsRate);
    state.counters["draws_per_frame"] = double(s_draws) / double(frames);
    state.counters["allocs_per_frame"] = double(allocations) / double(frames);
}
BENCHMARK(BM_SceneDrawItems)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
