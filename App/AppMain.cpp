#include "App/AppMain.h"

#include <cstdarg>
#include <cstdio>

#include "App/AppStartup.h"
#include "Core/Basics/Error.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/StrFmt.h"
#include "Core/Common/Env.h"
#include "Core/Common/Platform.h"
#include "Core/Common/Prop.h"
#include "Core/Common/Random.h"
#include "Core/Standalone/AppHooks.h"
#include "Engine/Event/Event.h"
#include "Engine/Gr/GrFvfConvert.h"
#include "Engine/Gr/Img/ImgAlpha.h"
#include "Engine/Gr/Img/ImgLib.h"
#include "Engine/Gr/Img/ImgPrec.h"
#include "Services/Cmd/Cmd.h"
#include "Services/Handle/Handle.h"
#include "Services/Space/Space.h"
#include "Services/TimeEvent/TimeEvent.h"
#include "Tools/Services/PythonBindings/PyHost.h"

wchar g_scriptPath[PATH_MAX_CHARS];

// ---------------------------------------------------------------------------
// Formatting rings
// ---------------------------------------------------------------------------

const char* StrFormatTemp(const char format[], ...) {
    thread_local char s_buffers[STR_FORMAT_TEMP_BUFFERS][STR_FORMAT_TEMP_CHARS];
    thread_local u32 s_index = 0;
    s_index = (s_index + 1) % STR_FORMAT_TEMP_BUFFERS;
    char* dest = s_buffers[s_index];
    va_list args;
    va_start(args, format);
    StrPrintfV(dest, STR_FORMAT_TEMP_CHARS, format, args);
    va_end(args);
    return dest;
}

const wchar* StrFormatTempW(const wchar format[], ...) {
    thread_local wchar s_buffers[STR_FORMAT_TEMP_BUFFERS][STR_FORMAT_TEMP_CHARS];
    thread_local u32 s_index = 0;
    s_index = (s_index + 1) % STR_FORMAT_TEMP_BUFFERS;
    wchar* dest = s_buffers[s_index];
    va_list args;
    va_start(args, format);
    StrPrintfV(dest, STR_FORMAT_TEMP_CHARS, format, args);
    va_end(args);
    return dest;
}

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
    SpaceCacheInit();
    ImgAlphaInit();
    ImgPrecInit();
    GrFvfRegisterConverters();
    ImgRegisterConverters();
}

void AppStopServices() {
    // The pools stop first: nothing runs on them while the rest goes.
    PlatformShutdown();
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
