// The graphics core's start-up: the texture pumps and the light hooks go into
// the service table the device calls, next to what other owners installed.
#include "App/AppStartupGr.h"
#include "Engine/Gr/GrLight.h"
#include "Engine/Gr/GrServices.h"
#include "Engine/Gr/GrSort.h"
#include "Engine/Gr/GrTexCube.h"
#include "Engine/Gr/GrTexFile.h"
#include "Support/TestSupport.h"

namespace {

u32 s_fontFrames = 0;
void FontEndFrame() { ++s_fontFrames; }
void MaterialPumpFrame() {}

TEST(AppGrStartup, InstallsTexturePumpsAndLightHooksAndKeepsTheRest) {
    GrServices before{};
    before.fontEndFrame = FontEndFrame;
    before.materialPumpFrame = MaterialPumpFrame;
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
    // Entries of other owners stay.
    EXPECT_EQ(s.fontEndFrame, &FontEndFrame);
    EXPECT_EQ(s.materialPumpFrame, &MaterialPumpFrame);
    // Nothing is held by a texture cache: the exit reports no leak.
    EXPECT_EQ(AppGrShutdown(), 0u);
    GrServicesSet(nullptr);
    GrSortSetLighting(nullptr);
}

}  // namespace
