// The GL driver's on-disk shader cache kept off a folder with no room, and its
// mapped index allocated before the driver maps it (see GlDevice.h).
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "Core/Basics/Log.h"
#include "Port/D3d9/Gl/GlDevice.h"

namespace {

// Mesa's cache maps an index file of about 1.3 MB and writes into it: on a
// filesystem that cannot back it the first write is a SIGBUS, not an error.
// The driver makes the file sparse (its size set, no block allocated), so a
// folder that fills during the run faulted at the next new shader's key.
// The whole index is allocated here, before the driver maps it: a file of
// that size is mapped as it is, and writes into it need no more room. The
// cache's entries are written with plain writes, which fail cleanly.
constexpr unsigned long long kCacheRoomBytes = 4ull << 20;
constexpr long long kCacheIndexBytes = 8 + 65536ll * 20;

bool EnvTrue(const char* name) {
    const char* v = std::getenv(name);
    return v && (!std::strcmp(v, "1") || !strcasecmp(v, "true") || !strcasecmp(v, "yes"));
}

// The folder Mesa would keep its cache in (empty: none it would use): a
// "mesa_shader_cache" folder in the one the variables name.
std::string CacheFolder() {
    for (const char* name : {"MESA_SHADER_CACHE_DIR", "MESA_GLSL_CACHE_DIR"})
        if (const char* v = std::getenv(name); v && *v) return std::string(v) + "/mesa_shader_cache";
    if (const char* v = std::getenv("XDG_CACHE_HOME"); v && *v) return std::string(v) + "/mesa_shader_cache";
    const char* home = std::getenv("HOME");
    if (!home || !*home) {
        const passwd* pw = getpwuid(getuid());
        home = pw ? pw->pw_dir : nullptr;
    }
    return home && *home ? std::string(home) + "/.cache/mesa_shader_cache" : std::string();
}

// Makes the folder and the ones above it that are missing (as the driver would).
bool MakeFolders(const std::string& folder) {
    for (size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
        if (mkdir(folder.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (at == std::string::npos) return true;
    }
}

// Allocates every block of the driver's index (made at its size where there
// is none). False when the filesystem has no room for it; true as well when
// the index cannot be made (the driver then has no cache) or has another
// size (another driver's layout, left as it is).
bool AllocateIndex(const std::string& folder) {
    if (!MakeFolders(folder)) return true;
    const std::string path = folder + "/index";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return true;
    struct stat index = {};
    bool ok = true;
    if (fstat(fd, &index) == 0 && (index.st_size == 0 || index.st_size == kCacheIndexBytes) &&
        index.st_blocks * 512ll < kCacheIndexBytes) {
        // posix_fallocate returns its error (it leaves errno alone).
        const int error = posix_fallocate(fd, 0, kCacheIndexBytes);
        ok = error != ENOSPC && error != EDQUOT && error != EFBIG;
        if (!ok && index.st_size == 0) unlink(path.c_str());  // made here: the cache is off
    }
    close(fd);
    return ok;
}

void GuardCache() {
    if (EnvTrue("MESA_SHADER_CACHE_DISABLE") || EnvTrue("MESA_GLSL_CACHE_DISABLE")) return;
    const std::string folder = CacheFolder();
    if (folder.empty()) return;
    // An index already whole on disk needs no more room (entries that find
    // none are written with plain writes, which fail cleanly).
    struct stat index = {};
    if (stat((folder + "/index").c_str(), &index) == 0 && index.st_size >= kCacheIndexBytes &&
        index.st_blocks * 512ll >= kCacheIndexBytes)
        return;
    // The folder, or the nearest one above it that exists (Mesa makes the rest).
    std::string at = folder;
    struct statvfs fs = {};
    while (statvfs(at.c_str(), &fs) != 0) {
        const size_t slash = at.find_last_of('/');
        if (slash == std::string::npos || slash == 0) return;
        at.resize(slash);
    }
    unsigned long long room = (unsigned long long)fs.f_bavail * fs.f_frsize;
    if (room >= kCacheRoomBytes) {
        if (AllocateIndex(folder)) return;
        room = statvfs(at.c_str(), &fs) == 0 ? (unsigned long long)fs.f_bavail * fs.f_frsize : 0;
    }
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    LogPrintf(LOG_ERROR, "GlDevice: the shader cache folder '%s' has %llu KB free; the driver's shader cache is off",
              folder.c_str(), room / 1024);
}

}  // namespace

void GlGuardDriverCache() {
    static std::once_flag once;
    std::call_once(once, GuardCache);
}
