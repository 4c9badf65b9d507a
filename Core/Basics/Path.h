// Text operations on engine paths (UTF-16, Windows syntax): split into drive,
// directory, name and extension, build from parts, join, take the name,
// extension or directory, change the extension, compare, make relative.
// No file system access happens here. Both '\' and '/' are separators on
// input; every path built here uses '\' only.
#pragma once

#include "Core/Basics/Types.h"

constexpr u32 PATH_MAX_CHARS = 260;   // the engine's path buffer size
constexpr u32 PATH_PART_CHARS = 256;  // each output buffer of PathSplit; parts are cut to 255 units

// PathMakeRelative kinds.
constexpr u32 PATH_KIND_FILE = 0;
constexpr u32 PATH_KIND_DIRECTORY = 2;

inline wchar PathToBackslash(wchar ch) { return ch == u'/' ? u'\\' : ch; }
inline bool IsSlash(wchar ch) { return ch == u'\\' || ch == u'/'; }

// The first two units are separators (a network path).
bool PathIsUncPrefix(const wchar path[]);
// For a network path: the separator after the share name, or the end; else path.
const wchar* PathSkipUncPrefix(const wchar path[]);
// Just past the next separator, or the end.
const wchar* PathSkipComponent(const wchar path[]);
// True for an empty path; false when it starts with a separator or a drive.
bool PathIsRelative(const wchar src[]);
// The part after the last '\', '/' or ':' (after the network prefix if any).
const wchar* PathGetName(const wchar path[]);
wchar*       PathGetName(wchar path[]);
// The last '.' of the name, or the end of the path when the name has none.
const wchar* PathGetExt(const wchar path[]);
wchar*       PathGetExt(wchar path[]);

// Splits path into parts; each output (PATH_PART_CHARS units) may be null.
void PathSplit(wchar* drive, const wchar path[], wchar* dir, wchar* name, wchar* ext);
// Builds a path from parts; each input may be null.
void PathMake(const wchar drive[], wchar* path, u32 destChars, const wchar dir[], const wchar name[],
              const wchar ext[]);
// dir '\' name; dir or name may be dst itself.
void PathJoin(wchar* dst, const wchar dir[], const wchar name[], u32 dstChars);
// Drive and directory of src (the directory ends with '\').
void PathGetDir(wchar* dst, const wchar src[], u32 dstChars);
void PathRemoveExt(wchar* dest, const wchar path[], u32 destChars);
void PathReplaceExt(wchar* dst, const wchar path[], const wchar ext[], u32 destChars);
// path with its own extension when it has one, else with ext.
void PathSetDefaultExt(wchar* dst, const wchar path[], const wchar ext[], u32 destChars);
// Name and extension of path.
void PathCopyName(wchar* dest, const wchar path[], u32 destChars);

// As StrCmpI (ASCII case folded, at most count units) with '\' and '/' equal:
// -1, 0 or 1.
int PathCompare(const wchar a[], const wchar b[], u32 count = 0xffffffffu);
// Units of src1 in the leading components that both paths share.
u32 PathCommonPrefixLength(const wchar src1[], const wchar src2[]);
// The path of `to` relative to `from` (a directory when fromKind has
// PATH_KIND_DIRECTORY, else a file whose directory is used); false when the
// two have nothing in common (for example different drives).
bool PathMakeRelative(wchar* dst, u32 fromKind, const wchar from[], u32 toKind, const wchar to[], u32 dstChars);
