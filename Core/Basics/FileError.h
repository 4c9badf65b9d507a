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
