// Environment queries: user and computer name, the program's own path, full
// paths, the current and the temporary directory. Full paths are computed
// from the text alone; nothing here changes the process's current directory
// except EnvSetCurrentDir.
#pragma once

#include "Core/Basics/Types.h"

// size: in, the characters of dest; out, the characters stored with the
// terminator (or, when too small, the characters needed). Empty text and
// false on failure.
bool EnvGetUserName(u32* size, wchar* dest);
bool EnvGetComputerName(u32* size, wchar* dest);
// Full path of the program's file: its length, or 0 and empty text.
u32  EnvGetModulePath(u32 chars, wchar* dest);
u32  EnvGetModuleHandlePath(u32 chars, wchar* dest);
// Full path of source (which may be dest): true only when a non-empty
// result fits in destChars; else false and empty text.
bool EnvGetFullPath(const wchar* source, u32 destChars, wchar* dest);
// As EnvGetFullPath, a relative source taken from baseDir.
bool EnvGetFullPathFrom(const wchar* source, u32 destChars, wchar* dest, const wchar* baseDir);
// The current directory: its length, or 0 and empty text (logged) when it
// cannot be read or needs chars or more characters.
u32  EnvGetCurrentDir(u32 chars, wchar* dest);
// False when the current directory's name is not UTF-8: no wide path names
// it, so a relative path has no full path (EnvGetFullPath fails) and
// EnvGetCurrentDir gives 0.
bool EnvCurrentDirIsUtf8();
bool EnvSetCurrentDir(const wchar* path);
// The temporary directory with a trailing separator ($TMPDIR, else /tmp/);
// "/tmp/" cut to fit when the system's does not fit.
void EnvGetTempDir(u32 chars, wchar* dest);
