/*
 * Supplies the application's program id, build number and hooks; the call count and the report
 * text hook are atomics, so threads may use them without a lock.
 */
#include "Core/Standalone/AppHooks.h"

#include <atomic>

namespace {

std::atomic<u32> s_initHookCalls{0};
std::atomic<FAppReportText> s_reportText{nullptr};

}  // namespace

u32 AppGetProgramId() { return APP_PROGRAM_ID; }

u32 AppGetBuildNumber() { return APP_BUILD_NUMBER; }

void AppInitHook(u32, u32, u32) { s_initHookCalls.fetch_add(1); }

void AppIdentityInit() { AppInitHook(AppGetProgramId(), AppGetBuildNumber(), 0); }

u32 AppInitHookGetCalls() { return s_initHookCalls.load(); }

int AppErrorReportHandler(const IErrorReportInfo&) { return 0; }

void AppSetReportTextHook(FAppReportText hook) { s_reportText.store(hook); }

void AppReportText(const wchar* title, const wchar* text) {
    // Loaded once, so if another thread clears the hook after the test, the call still uses the
    // tested pointer.
    if (FAppReportText hook = s_reportText.load())
        hook(title, text);
}
