#include "App/AppMain.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "App/AppStartup.h"
#include "App/AppStartupGr.h"
#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Str.h"
#include "Core/Common/Env.h"
#include "Core/Common/FileAsync.h"
#include "Core/Common/Platform.h"
#include "Core/Common/Prop.h"
#include "Core/Common/Random.h"
#include "Core/Collections/Array.h"
#include "Core/Standalone/AppHooks.h"
#include "Engine/Event/Event.h"
#include "Engine/Gr/GrFvfConvert.h"
#include "Engine/Gr/Img/ImgAlpha.h"
#include "Engine/Gr/Img/ImgLib.h"
#include "Engine/Gr/Img/ImgPrec.h"
#include "Engine/Input/Input.h"
#include "Port/D3d9/Gl/GlDevice.h"
#include "Port/Window/Window.h"
#include "Port/Window/X11/X11Register.h"
#include "Services/Cmd/Cmd.h"
#include "Services/Handle/Handle.h"
#include "Services/Space/Space.h"
#include "Services/TimeEvent/TimeEvent.h"
#include "App/Gfx/AudioPlayer.h"
#include "Tools/Services/PythonBindings/PyHost.h"
#include "Port/Window/Gtk/GtkChooser.h"
#include "Port/Window/Tools/Dialogs.h"
#include "Port/Window/Tools/ToolPaint.h"
#include "Tools/Services/PythonBindings/PyHostRun.h"

wchar g_scriptPath[PATH_MAX_CHARS];
wchar g_appCommandLineError[APP_COMMAND_LINE_ERROR_CHARS];

// ---------------------------------------------------------------------------
// Services
// ---------------------------------------------------------------------------

namespace {

// The display's connection broke (the server ended, or a force-quit killed
// this client), or the GL driver stopped answering: the run ends through the
// normal shut-down with exit code 1.
constexpr unsigned LOST_GRACE_SECONDS = 60;

// A present that had started when the connection broke may take long to
// return (the GL driver's swap retries a connection that takes no more
// requests): the run is ended after a grace period if the shut-down cannot
// finish by then.
std::atomic<const char*> s_lostWhat{"the display"};

void* LostWatch(void*) {
    sleep(LOST_GRACE_SECONDS);
    LogPrintf(LOG_ERROR, "zentorix: the run did not end within %u s of losing %s; ending now", LOST_GRACE_SECONDS,
              s_lostWhat.load());
    _exit(APP_EXIT_FAULT);
}

void EndRunLost(const char* what) {
    AppSetExitCode(APP_EXIT_FAULT);
    s_lostWhat.store(what);
    pthread_t watch;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_create(&watch, &attr, LostWatch, nullptr);
    pthread_attr_destroy(&attr);
    EventShutdown();
}

void OnDisplayLost() { EndRunLost("the display"); }
void OnDriverLost() { EndRunLost("the GL driver"); }

}  // namespace

void AppStartServices() {
    ErrorStartup();
    PlatformInit();
    FileAsyncStartup();
    PropStartup();
    RandomStartup();
    AppIdentityInit();
    TimeEventRegisterPropSlot();
    RandomRegisterPropSlot();
    EventStartup();
    // Windows: the display when one opens, else the in-memory backend.
    InputKeyTablesInit();
    PortWindowX11Register();
    PortWindowX11SetDisplayLostHandler(OnDisplayLost);
    GlSetDisplayLostTest(PortWindowX11DisplayLost);
    GlSetDriverLostHandler(OnDriverLost);
    GlGuardDriverCache();
    // A display lost from here until the services stand is lost while the
    // program opens it.
    PortWindowX11SetOpening(true);
    PortWindowStartup();
    PortWindowInstallErrorHook();
    // The panels' message boxes and file choosers as windows of their own
    // (the desktop's chooser where GTK runs).
    PortToolWindowsInstall();
    PortToolWindowsInstallGtk();
    // While they wait, the script's other threads run; without a display a
    // popup menu, which nobody could answer, is dismissed at once.
    ToolSetModalWaitHooks(ScriptHostWaitBegin, ScriptHostWaitEnd);
    ToolSetDismissUnanswerable(true);
    SpaceCacheInit();
    ImgAlphaInit();
    ImgPrecInit();
    GrFvfRegisterConverters();
    ImgRegisterConverters();
    AppGrStartup();
    PortWindowX11SetOpening(false);
}

void AppStopServices() {
    // The music output's thread ends before the rest goes.
    AudioPlayerDestroy();
    // The pools stop first: nothing runs on them while the rest goes.
    PlatformShutdown();
    // The scripts have let go of their textures: what the caches still hold leaked.
    AppGrShutdown();
    PortWindowShutdown();
    SpaceCacheDestroy();
    RandomShutdown();
    PropShutdown();
    HandleReportLeaks();
}

// ---------------------------------------------------------------------------
// Main routine
// ---------------------------------------------------------------------------

namespace {

// The usage line, for an argument that looks like a flag ("--help", "-").
constexpr const char APP_USAGE[] =
    "usage: zentorix SCRIPT.py\n"
    "  runs the start script SCRIPT.py; without one, the script appended to the program\n";

// The program's parser: keeps the first message of a refusal (the error relay
// of the plain parser ignores them). The program has no flags, so a token
// that starts with "-" or "/" (an absolute path) is reported as an unknown
// flag and then stands as a positional argument all the same: that report
// refuses nothing and is not kept, or "/home/me/a.py b" would be refused
// naming "home" instead of "b".
class CAppCmdParser : public CCmdParserSimple {
public:
    CAppCmdParser() : CCmdParserSimple(1, 0, nullptr) {}
    void OnError(const wchar* message, u32 code, const wchar*, const wchar*) override {
        if (code == CMD_ERROR_TOO_FEW || code == CMD_ERROR_INVALID_ARGUMENT || !message)
            return;
        if (!g_appCommandLineError[0])
            StrCopy(g_appCommandLineError, message, APP_COMMAND_LINE_ERROR_CHARS);
    }
};

// The process's arguments as the system gave them (without the program).
bool ReadArguments(TArray<char>* text) {
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text->Append(chunk, u32(n));
    }
    close(fd);
    text->Add(0);
    return true;
}

}  // namespace

bool AppIsUtf8(const char* text, u64 bytes) {
    const u8* s = reinterpret_cast<const u8*>(text);
    u64 i = 0;
    while (i < bytes) {
        u32 lead = s[i++];
        if (lead < 0x80)
            continue;
        u32 more, value, least;
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1, value = lead & 0x1F, least = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2, value = lead & 0x0F, least = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3, value = lead & 0x07, least = 0x10000;
        } else {
            return false;
        }
        if (bytes - i < more)
            return false;
        for (u32 k = 0; k < more; ++k) {
            if ((s[i] & 0xC0) != 0x80)
                return false;
            value = (value << 6) | (s[i++] & 0x3F);
        }
        if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
    }
    return true;
}

int AppMain() {
    // Every failed internal check and every crash ends the process with exit
    // code 1 and no message.
    ErrorSetHandler(AppErrorReportHandler, 0, 0);

    // Paths and scripts are UTF-8 text: an argument that is not would be
    // altered on its way in and could name another file.
    TArray<char> arguments;
    if (ReadArguments(&arguments)) {
        const char* at = arguments.Ptr();
        const char* end = at + arguments.Count() - 1;
        at += StrLen(at) + 1;  // the program
        const char* first = nullptr;
        u32 count = 0;
        for (; at < end; at += StrLen(at) + 1) {
            if (!AppIsUtf8(at, StrLen(at))) {
                fprintf(stderr, "zentorix: the argument '%s' is not UTF-8 text; rename the start script\n", at);
                return APP_EXIT_SCRIPT_ERROR;
            }
            if (!count++)
                first = at;
        }
        // "--help", "-" or any other lone argument that looks like a flag and
        // names no file: the program takes no flags, so it says how it is used.
        if (count == 1 && first[0] == '-' && access(first, F_OK) != 0) {
            fprintf(stderr, "%s", APP_USAGE);
            return APP_EXIT_SCRIPT_ERROR;
        }
    }

    // One positional argument, the start script; none (or more than one)
    // means the script appended to the program.
    CAppCmdParser parser;
    if (parser.Parse()) {
        const wchar* path = parser.GetParser()->GetStringById(1);
        if (StrLen(path) >= PATH_MAX_CHARS) {
            fprintf(stderr, "zentorix: the start script path is longer than %u characters\n", PATH_MAX_CHARS - 1);
            return APP_EXIT_SCRIPT_ERROR;
        }
        StrCopy(g_scriptPath, path, PATH_MAX_CHARS);
        wchar dir[PATH_MAX_CHARS];
        PathGetDir(dir, g_scriptPath, PATH_MAX_CHARS);
        // A folder that cannot be entered must not let a file of the same
        // name in the starting folder run instead.
        errno = 0;
        if (dir[0] && !EnvSetCurrentDir(dir)) {
            char name[PATH_MAX_CHARS * 3 + 1];
            StrWideToUtf8(name, g_scriptPath, sizeof name);
            fprintf(stderr, "zentorix: cannot enter the folder of the start script '%s': %s\n", name,
                    strerror(errno ? errno : ENOENT));
            return APP_EXIT_SCRIPT_ERROR;
        }
    }

    EventContextCreate(AppOnCreate, 0, nullptr, nullptr);
    EventWaitForShutdown();
    return AppGetExitCode();
}
