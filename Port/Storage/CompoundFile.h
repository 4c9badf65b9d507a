// Compound files: our own reader and writer of the published structured-
// storage format (version 3, 512-byte sectors), in place of the system's
// storage service. Only what the package store needs: streams directly under
// the root storage, created, replaced, sized and read whole.
//
// A created file is kept in memory and written out whole by Commit (and by
// Release); an opened file is read read-only, deny-write, through sector
// chains that are checked before use (ids in range, no cycles, sizes within
// the file). Names are compared as the format compares them: by length, then
// by upper-case UTF-16 units; a name has 1 to 31 units.
#pragma once

#include "Core/Basics/Types.h"

constexpr u32 COMPOUND_NAME_MAX_CHARS = 31;

enum ECompoundError : u32 {
    COMPOUND_OK = 0,
    COMPOUND_ERROR_OPEN,     // the file cannot be opened or created
    COMPOUND_ERROR_LOCKED,   // another writer or reader holds it
    COMPOUND_ERROR_FORMAT,   // not a compound file, or a damaged one
    COMPOUND_ERROR_IO,       // a read or write of the file failed
};

class ICompoundFile {
public:
    // Creates or replaces the stream (created files only). False for a name
    // the format cannot hold (empty, longer than 31 units, containing '/',
    // '\\', ':' or '!') or on a read-only file.
    virtual bool WriteStream(const wchar* name, const void* data, u64 bytes) = 0;
    // The stream's size; false when there is no such stream.
    virtual bool StreamSize(const wchar* name, u64* bytes) = 0;
    // Reads the whole stream into dest, which holds StreamSize bytes; false
    // when there is no such stream or the file cannot deliver all of it.
    virtual bool ReadStream(const wchar* name, void* dest, u64 bytes) = 0;
    // The streams under the root, in directory order.
    virtual u32 StreamCount() const = 0;
    virtual const wchar* StreamName(u32 index) const = 0;
    // Writes a created file out (it is a valid compound file afterwards).
    virtual bool Commit() = 0;
    // Commits a created file, closes, and destroys the object.
    virtual void Release() = 0;
    // Closes and destroys the object without writing what was not committed
    // (a created file that is not to be kept).
    virtual void Discard() = 0;

protected:
    virtual ~ICompoundFile() = default;
};

// `path` is a full engine path. Null on failure, with the reason in *error.
ICompoundFile* CompoundFileCreate(const wchar* path, u32* error);
ICompoundFile* CompoundFileOpen(const wchar* path, u32* error);
// An opened compound file over bytes in memory (kept by the caller while the
// object lives); for tests and fuzzing.
ICompoundFile* CompoundFileOpenMemory(const void* data, u64 bytes, u32* error);

// The format's order of two names: <0, 0 or >0.
int CompoundNameCompare(const wchar* a, const wchar* b);
