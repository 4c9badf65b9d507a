// The external driver module: a shared library beside the program whose
// entry takes the driver-interface command stream, as the built-in back end
// does. It is looked for by its full path in the program's folder only.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "Core/Basics/Log.h"
#include "Core/Basics/Str.h"
#include "Engine/Gr/GrDev.h"

namespace {

constexpr char kModuleName[] = "libGraphics.so";
constexpr char kEntryName[] = "GrDdi";

void* s_module = nullptr;
FGrDdiEntry s_entry = nullptr;
char s_folder[PATH_MAX] = "";  // empty: the program's own

// The module's full path; false when the program's folder is unknown.
bool ModulePath(char* path, size_t bytes) {
    char folder[PATH_MAX];
    if (s_folder[0]) {
        std::strncpy(folder, s_folder, sizeof folder - 1);
        folder[sizeof folder - 1] = 0;
    } else {
        const ssize_t n = readlink("/proc/self/exe", folder, sizeof folder - 1);
        if (n <= 0)
            return false;
        folder[n] = 0;
        char* slash = std::strrchr(folder, '/');
        if (!slash)
            return false;
        *slash = 0;
    }
    const int written = std::snprintf(path, bytes, "%s/%s", folder, kModuleName);
    return written > 0 && size_t(written) < bytes;
}

// The path as the log's wide text (the system form of the UTF-8 pair).
const wchar* WidePath(const char* path, wchar (&out)[PATH_MAX + sizeof kModuleName]) {
    StrUtf8ToWide(out, path, PATH_MAX + sizeof kModuleName, STR_UTF_SYSTEM);
    return out;
}

}  // namespace

FGrDdiEntry GrDdiExternalCreate() {
    if (s_entry)
        return s_entry;
    char path[PATH_MAX + sizeof kModuleName];
    if (!ModulePath(path, sizeof path) || access(path, F_OK) != 0)
        return nullptr;  // no module: the built-in back end serves
    // A path with a slash is opened as it stands: no search path is tried.
    wchar wide[PATH_MAX + sizeof kModuleName];
    if (!s_module) {
        s_module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!s_module) {
            const char* reason = dlerror();
            LogPrintf(LOG_ERROR, u"Driver module %s cannot be loaded (%S)", WidePath(path, wide), reason ? reason : "");
            return nullptr;
        }
    }
    s_entry = reinterpret_cast<FGrDdiEntry>(dlsym(s_module, kEntryName));
    if (!s_entry) {
        LogPrintf(LOG_ERROR, u"Driver module %s has no entry %S", WidePath(path, wide), kEntryName);
        dlclose(s_module);
        s_module = nullptr;
    }
    return s_entry;
}

void GrDdiExternalSetFolder(const char* folder) {
    // A loaded module stays in the process: a driver record may still hold
    // its entry until it is registered again.
    s_module = nullptr;
    s_entry = nullptr;
    if (folder) {
        std::strncpy(s_folder, folder, sizeof s_folder - 1);
        s_folder[sizeof s_folder - 1] = 0;
    } else {
        s_folder[0] = 0;
    }
}
