// Linux side of Core's file code: engine paths (UTF-16, either separator) to
// system paths (UTF-8, '/'), the case-insensitive fallback for names written
// on a case-blind file system, file times and the mapping of system errors to
// Core file error codes. Internal to Core.
#pragma once

#include <ctime>

#include "Core/Basics/Types.h"

namespace Platform {

constexpr u32 FILE_SYS_PATH_BYTES = 4096;

// The system path of a full engine path: '\' becomes '/', text becomes
// UTF-8, and every component that does not exist under its exact name is
// matched against the directory's entries without regard to ASCII case (the
// first match wins). Components below one that matches nothing stay as
// given. With exactName the last component is taken as given even when only
// another case of it exists (a file about to be written has the name it is
// given; the folders above it are still found as for reading). False when
// the path does not fit or cannot be converted.
bool FileSysPath(const wchar* fullPath, char* dest, u32 bytes, bool exactName = false);

// The canonical name of a system path from FileSysPath: symbolic links and
// the deepest existing directory resolved by the system, the missing rest
// appended unchanged. False when it does not fit.
bool FileSysRealPath(const char* sysPath, char* dest, u32 bytes);

// As FileSysPath followed by FileSysRealPath: the canonical system path in
// sysDest and, converted back to UTF-16 (with '/'), in dest. An open resolves
// and converts the path this once and opens sysDest.
bool FileResolvePath(const wchar* fullPath, wchar* dest, u32 chars, char* sysDest, u32 sysBytes,
                     bool exactName = false);

// 100-ns units since 1601 of a system time, and back.
u64 FileTimeFromTimespec(const timespec& ts);
timespec FileTimeToTimespec(u64 fileTime);

// The Core file error code of a failed open (errno err). ENOENT is "not
// found" when the directory exists and "bad path" otherwise. Errors outside
// the table are logged and give "bad path".
u32 FileMapOpenError(int err, const char* sysPath);

}  // namespace Platform
