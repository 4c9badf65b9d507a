// The graphics core's start-up: the texture pumps, the light hooks and the
// font pump go into the service table the device calls, next to what other
// owners installed.
#include "App/AppStartupGr.h"
#include "Engine/Gr/Fnt/FntCache.h"
#include "Engine/Gr/GrLight.h"
#include "Engine/Gr/GrServices.h"
#include "Engine/Gr/GrSort.h"
#include "Engine/Gr/GrTexCube.h"
#include "Engine/Gr/GrTexFile.h"
#include "Support/TestSupport.h"

namespace {

void MaterialPumpFrame() {}
void DebugAdjustClear(CRefObject*, u32*, u32*) {}

TEST(AppGrStartup, InstallsTexturePumpsLightHooksFontPumpAndDebugToolsAndKeepsTheRest) {
    GrServices before{};
    before.materialPumpFrame = MaterialPumpFrame;
    before.debugAdjustClear = DebugAdjustClear;
    GrServicesSet(&before);
    AppGrStartup();
    const GrServices& s = GrServicesGet();
    EXPECT_EQ(s.texture2dBeginFrame, &IGrTexture2dBeginFrame);
    EXPECT_EQ(s.texture2dPumpFrame, &IGrTexture2dPumpFrame);
    EXPECT_EQ(s.textureCubePumpFrame, &IGrTextureCubePumpFrame);
    EXPECT_EQ(s.texture2dNotifyChanged, &IGrTexture2dNotifyChanged);
    EXPECT_NE(s.textureFlush, nullptr);
    EXPECT_NE(s.textureGetId, nullptr);
    EXPECT_NE(s.textureGetAspect, nullptr);
    EXPECT_NE(s.textureGetFallbackFormat, nullptr);
    EXPECT_EQ(s.lightEndFrame, &IGrLightEndFrame);
    EXPECT_EQ(s.lightForgetSlots, &IGrLightForgetSlots);
    EXPECT_EQ(s.fontEndFrame, &IGrFontEndFrame);
    EXPECT_NE(s.fontColorCachePurge, nullptr);
    // The debug render modes and the performance graphs replace what stood.
    EXPECT_NE(s.debugAdjustClear, &DebugAdjustClear);
    EXPECT_NE(s.debugAdjustClear, nullptr);
    EXPECT_NE(s.debugCreate, nullptr);
    EXPECT_NE(s.debugSubstituteMaterial, nullptr);
    EXPECT_NE(s.perfGraphCreate, nullptr);
    EXPECT_NE(s.perfGraphAddSample, nullptr);
    EXPECT_NE(s.perfGraphGetToggle, nullptr);
    // Entries of other owners stay.
    EXPECT_EQ(s.materialPumpFrame, &MaterialPumpFrame);
    // Nothing is held by a texture cache: the exit reports no leak.
    EXPECT_EQ(AppGrShutdown(), 0u);
    GrServicesSet(nullptr);
    GrSortSetLighting(nullptr);
}

}  // namespace
