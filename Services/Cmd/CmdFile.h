// File input of the command-line parser: response files and the process's
// own argument vector.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"

// The text of a response file's bytes as terminated UTF-16: after a UTF-16
// little-endian byte-order mark the units that follow it (an odd last byte is
// dropped), otherwise the bytes converted from UTF-8 (a UTF-8 byte-order mark
// dropped). A zero unit inside the text ends it.
void CmdDecodeResponseText(const byte* data, u32 size, TArray<wchar>* text);

// Reads and decodes the response file an engine path names (UTF-16, either
// separator; relative to the current directory). False when it cannot be
// opened or read.
bool CmdReadResponseFile(const wchar* path, TArray<wchar>* text);

// The process's arguments as NUL-terminated UTF-8 texts one after another
// (the contents of /proc/self/cmdline). False when they cannot be read.
bool CmdReadProcessArguments(TArray<char>* raw);
