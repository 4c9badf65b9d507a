// The GL driver's on-disk shader cache kept off a folder with no room (see
// GlDevice.h).
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "Core/Basics/Log.h"
#include "Port/D3d9/Gl/GlDevice.h"

namespace {

// Mesa's cache maps an index file of about 1.3 MB and writes into it: on a
// filesystem that cannot back it the first write is a SIGBUS, not an error.
constexpr unsigned long long kCacheRoomBytes = 4ull << 20;
constexpr long long kCacheIndexBytes = 8 + 65536ll * 20;

bool EnvTrue(const char* name) {
    const char* v = std::getenv(name);
    return v && (!std::strcmp(v, "1") || !strcasecmp(v, "true") || !strcasecmp(v, "yes"));
}

// The folder Mesa would keep its cache in (empty: none it would use).
std::string CacheFolder() {
    for (const char* name : {"MESA_SHADER_CACHE_DIR", "MESA_GLSL_CACHE_DIR"})
        if (const char* v = std::getenv(name); v && *v) return v;
    if (const char* v = std::getenv("XDG_CACHE_HOME"); v && *v) return std::string(v) + "/mesa_shader_cache";
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        const passwd* pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    return home && *home ? std::string(home) + "/.cache/mesa_shader_cache" : std::string();
}

void GuardCache() {
    if (EnvTrue("MESA_SHADER_CACHE_DISABLE") || EnvTrue("MESA_GLSL_CACHE_DISABLE")) return;
    const std::string folder = CacheFolder();
    if (folder.empty()) return;
    // An index already whole on disk needs no more room (entries that find
    // none are written with plain writes, which fail cleanly).
    struct stat index = {};
    if (stat((folder + "/index").c_str(), &index) == 0 && index.st_size >= kCacheIndexBytes &&
        index.st_blocks * 512ll >= index.st_size)
        return;
    // The folder, or the nearest one above it that exists (Mesa makes the rest).
    std::string at = folder;
    struct statvfs fs = {};
    while (statvfs(at.c_str(), &fs) != 0) {
        const size_t slash = at.find_last_of('/');
        if (slash == std::string::npos || slash == 0) return;
        at.resize(slash);
    }
    const unsigned long long room = (unsigned long long)fs.f_bavail * fs.f_frsize;
    if (room >= kCacheRoomBytes) return;
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    LogPrintf(LOG_ERROR, "GlDevice: the shader cache folder '%s' has %llu KB free; the driver's shader cache is off",
              folder.c_str(), room / 1024);
}

}  // namespace

void GlGuardDriverCache() {
    static std::once_flag once;
    std::call_once(once, GuardCache);
}
