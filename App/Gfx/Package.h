// Package files: one compound file with one stream per added file, the
// demo's scripts and data in one place. While no package is open, reading
// falls back to disk files, so the same scripts run from loose files during
// development and from the package when shipped.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"

constexpr u32 PACKAGE_NAME_CHARS = 260;

// Each makes the package the open one; false when the file cannot be
// created or opened, or when a package is open already. A created package
// is written beside its name and takes the name's place at close: an older
// file of that name stays as it was until then, and whenever the package
// cannot be written whole.
bool PackageCreate(const wchar* path);
bool PackageOpen(const wchar* path);
// Writes a created package out and closes it (a failure is logged and leaves
// an older file as it was); nothing when none is open.
void PackageClose();
bool PackageIsOpen();
// Copies a disk file into the open package; false when none is open, the
// file cannot be opened, its name cannot be a stream name, or the disk has
// no room for the package with it (the space is reserved here).
bool PackageAddFile(const wchar* path);
// Creates or replaces the stream of the path's name; false when the package
// refuses it (read-only, or a name the format cannot hold).
bool PackageWriteStream(const wchar* path, u32 bytes, const void* data);
// The whole file: from the open package, or from disk while none is open.
bool PackageReadFile(const wchar* path, TArray<u8>* out);
// The whole content of a disk file, never from the package.
bool PackageReadDiskFile(const wchar* path, TArray<u8>* out);
// The stream name of a path: its name part with every '!' made '_'; empty
// when it does not fit. Valid until the next call.
const wchar* PackageStreamName(const wchar* path);
