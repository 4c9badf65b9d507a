// Start-up and exit of the graphics core's services.
#include "App/AppStartupGr.h"

#include "Engine/Gr/Fnt/FntCache.h"
#include "Engine/Gr/GrDebug.h"
#include "Engine/Gr/GrLight.h"
#include "Engine/Gr/GrMat.h"
#include "Engine/Gr/GrServices.h"
#include "Engine/Gr/GrTexCube.h"
#include "Engine/Gr/GrTexFile.h"
#include "Engine/Gr/GrTexServices.h"

void AppGrStartup() {
    IGrTexture2dFileCacheInit();
    GrServices services = GrServicesGet();
    GrTextureFillServices(&services);
    GrServicesSet(&services);
    // Crowded draws are thinned with the renderer's own generator.
    GrLightInstall();
    // The font end-of-frame pump and the colour-ramp purge.
    GrFontInstall();
    // Debug render modes and the performance graphs the devices make.
    GrDebugInstall();
}

u32 AppGrShutdown() {
    GrFontShutdown();
    const u32 materials = IGrMaterialShutdown();
    return materials + IGrTexture2dFileCacheDestroy() + IGrTextureCubeFileCacheDestroy();
}
