// Core file error codes: what an open or a file-system call reports. A leaf
// header, so that the platform layer that maps system errors to these codes
// needs nothing above it.
#pragma once

#include "Core/Basics/Types.h"

constexpr u32 FILE_ERROR_NONE = 0;
constexpr u32 FILE_ERROR_NOT_FOUND = 2;      // also: not a disk file
constexpr u32 FILE_ERROR_BAD_PATH = 3;
constexpr u32 FILE_ERROR_ACCESS_DENIED = 4;  // also: exists already
constexpr u32 FILE_ERROR_SHARING = 5;

// What an open's error code means, in words for a script's log line.
inline const char* FileErrorText(u32 error) {
    switch (error) {
    case FILE_ERROR_NOT_FOUND: return "no such file, or not a file";
    case FILE_ERROR_BAD_PATH: return "no such folder, or not a usable path";
    case FILE_ERROR_ACCESS_DENIED: return "access denied";
    case FILE_ERROR_SHARING: return "another program holds it";
    default: return "it cannot be opened";
    }
}
