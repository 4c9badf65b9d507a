// Helpers of the model and scene tests: a material stand-in with settable
// render information, and a fixture with a device on the recording driver,
// transform stacks with a perspective camera at the origin looking along +z,
// and handles closed at the end.
#pragma once

#include <vector>

#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrFrust.h"
#include "Engine/Gr/GrModel.h"
#include "Engine/Gr/GrTrans.h"
#include "RecordingDdi.h"
#include "Support/TestSupport.h"

namespace GrTest {

class CFakeMaterial : public CRefObject {
public:
    GrMaterialRenderInfo info{};
    bool ready = true;
    u32 texCoordCount = 1;
    u32 noted = 0;
    float lastDepth = -1;
};

inline void FakeRenderInfo(CRefObject* m, GrMaterialRenderInfo* info) { *info = static_cast<CFakeMaterial*>(m)->info; }
inline bool FakeIsReady(CRefObject* m) { return static_cast<CFakeMaterial*>(m)->ready; }
inline void FakeNote(CRefObject* m, u32, u32, float depth) {
    auto* f = static_cast<CFakeMaterial*>(m);
    ++f->noted;
    f->lastDepth = depth;
}
inline u32 FakeTexCoords(CRefObject* m) { return static_cast<CFakeMaterial*>(m)->texCoordCount; }

class SceneTest : public ::testing::Test {
protected:
    void SetUp() override {
        RecordingDdi::InstallOnly({GR_DDI_BUILTIN});
        m_previous = GrTransformStacksSetActive(&m_stacks);
        m_device = GrDeviceCreate(0, 0, nullptr);
        ASSERT_TRUE(m_device);
        static const GrMaterialOps ops = {FakeRenderInfo, FakeIsReady, FakeNote, FakeTexCoords};
        GrMaterialOpsSet(&ops);
        GrTransformIdentity(GR_TRANSFORM_PROJECTION);
        GrTransformPerspective(GR_TRANSFORM_PROJECTION, 3.14159265f / 2, 100.0f);
        GrTransformIdentity(GR_TRANSFORM_VIEW);
        GrTransformIdentity(GR_TRANSFORM_WORLD);
    }
    void TearDown() override {
        for (auto it = m_handles.rbegin(); it != m_handles.rend(); ++it)
            HandleClose(*it);
        m_handles.clear();
        if (m_device)
            HandleClose(m_device);
        GrMaterialOpsSet(nullptr);
        GrTransformStacksSetActive(m_previous);
        GrDdiUnregisterAll();
    }
    // A material handle over a stand-in (kept until the end of the test).
    HGrMaterial Material(u32 sortOrder = 0, u32 shaderId = 1, u32 materialFlags = 0, u32 shaderFlags = 0,
                         u32 collageId = 1, CFakeMaterial** out = nullptr) {
        auto* m = new CFakeMaterial;
        m->info = {shaderId, shaderFlags, collageId, materialFlags, sortOrder};
        if (out)
            *out = m;
        return Keep(HandleCreate(m, HANDLE_TYPE_MATERIAL, HANDLE_KEY_MATERIAL, nullptr, nullptr));
    }
    HHandle Keep(HHandle h) {
        if (h)
            m_handles.push_back(h);
        return h;
    }
    CGrTransformStacks m_stacks;
    CGrTransformStacks* m_previous = nullptr;
    HGrDevice m_device = nullptr;
    std::vector<HHandle> m_handles;
};

}  // namespace GrTest
