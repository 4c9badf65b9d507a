#include "App/AppMain.h"

#include <cstdio>

#include "App/AppStartup.h"
#include "Core/Basics/Error.h"
#include "Core/Basics/Str.h"
#include "Core/Common/Env.h"
#include "Core/Common/Platform.h"
#include "Core/Common/Prop.h"
#include "Core/Common/Random.h"
#include "Core/Standalone/AppHooks.h"
#include "Engine/Event/Event.h"
#include "Engine/Gr/GrFvfConvert.h"
#include "Engine/Gr/Img/ImgAlpha.h"
#include "Engine/Gr/Img/ImgPrec.h"
#include "Engine/Input/Input.h"
#include "Port/Window/Window.h"
#include "Port/Window/X11/X11Register.h"
#include "Services/Cmd/Cmd.h"
#include "Services/Handle/Handle.h"
#include "Services/Space/Space.h"
#include "Services/TimeEvent/TimeEvent.h"
#include "Tools/Services/PythonBindings/PyHost.h"

wchar g_scriptPath[PATH_MAX_CHARS];

void AppReportText(const wchar*, const wchar*) {}

// ---------------------------------------------------------------------------
// Services
// ---------------------------------------------------------------------------

void AppStartServices() {
    ErrorStartup();
    PlatformInit();
    PropStartup();
    RandomStartup();
    TimeEventRegisterPropSlot();
    RandomRegisterPropSlot();
    EventStartup();
    // Windows: the display when one opens, else the in-memory backend.
    InputKeyTablesInit();
    PortWindowX11Register();
    PortWindowStartup();
    PortWindowInstallErrorHook();
    SpaceCacheInit();
    ImgAlphaInit();
    ImgPrecInit();
    GrFvfRegisterConverters();
}

void AppStopServices() {
    // The pools stop first: nothing runs on them while the rest goes.
    PlatformShutdown();
    PortWindowShutdown();
    SpaceCacheDestroy();
    RandomShutdown();
    PropShutdown();
    HandleReportLeaks();
}

// ---------------------------------------------------------------------------
// Main routine
// ---------------------------------------------------------------------------

int AppMain() {
    // Every failed internal check and every crash ends the process with exit
    // code 1 and no message.
    ErrorSetHandler(AppErrorReportHandler, 0, 0);

    // One positional argument, the start script; none (or more than one)
    // means the script appended to the program.
    CCmdParserSimple parser(1, 0, nullptr);
    if (parser.Parse()) {
        const wchar* path = parser.GetParser()->GetStringById(1);
        if (StrLen(path) >= PATH_MAX_CHARS) {
            fprintf(stderr, "zentorix: the start script path is longer than %u characters\n", PATH_MAX_CHARS - 1);
            return APP_EXIT_SCRIPT_ERROR;
        }
        StrCopy(g_scriptPath, path, PATH_MAX_CHARS);
        wchar dir[PATH_MAX_CHARS];
        PathGetDir(dir, g_scriptPath, PATH_MAX_CHARS);
        // A folder that cannot be entered shows when the script cannot be
        // opened.
        if (dir[0])
            EnvSetCurrentDir(dir);
    }

    EventContextCreate(AppOnCreate, 0, nullptr, nullptr);
    EventWaitForShutdown();
    return AppGetExitCode();
}
