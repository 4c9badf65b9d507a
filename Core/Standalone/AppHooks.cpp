#include "Core/Standalone/AppHooks.h"

u32 AppGetProgramId() { return APP_PROGRAM_ID; }

u32 AppGetBuildNumber() { return APP_BUILD_NUMBER; }

void AppInitHook(u32, u32, u32) {}

int AppErrorReportHandler(const IErrorReportInfo&) { return 0; }
