// The texture entries of the graphics core's service table: the end-of-frame
// pumps, the flush hook and the queries the device makes of a texture.
#include "Engine/Gr/GrTexServices.h"

#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrServices.h"
#include "Engine/Gr/GrTex2d.h"
#include "Engine/Gr/GrTexCube.h"

static void ServiceFlush(CRefObject* texture) { IGrTextureFlush(static_cast<CIGrTexture*>(texture)); }
static i32 ServiceGetId(CRefObject* texture) { return static_cast<CIGrTexture*>(texture)->m_data->m_id; }
static float ServiceGetAspect(CRefObject* texture) {
    const u32 screen[2] = {GrDeviceGetMetric(nullptr, GR_METRIC_SIZE_X), GrDeviceGetMetric(nullptr, GR_METRIC_SIZE_Y)};
    return IGrTextureGetAspect(static_cast<CIGrTexture*>(texture), screen);
}

void GrTextureFillServices(GrServices* services) {
    services->texture2dBeginFrame = IGrTexture2dBeginFrame;
    services->texture2dPumpFrame = IGrTexture2dPumpFrame;
    services->textureCubePumpFrame = IGrTextureCubePumpFrame;
    services->texture2dNotifyChanged = IGrTexture2dNotifyChanged;
    services->textureFlush = ServiceFlush;
    services->textureGetId = ServiceGetId;
    services->textureGetAspect = ServiceGetAspect;
    services->textureGetFallbackFormat = IGrTextureGetFallbackFormat;
}
