// Whole-file saves that never leave a cut file where a good one was: the
// content goes to a temporary file beside the target (same folder, so the
// same file system), is flushed to disk and then renamed over the target.
// Whatever fails (a full disk, a file-size limit, a missing folder, a folder
// in the file's place, no right to write) leaves the old file as it was,
// removes the temporary file and logs an Error line naming the file and the
// reason. A process killed during a save leaves the old file and at most a
// hidden ".~zx<pid>.<n>" file beside it, which the next save into that
// folder removes once no process of that id lives.
//
// The file is written under the name it is given: a file whose name differs
// from it only in letter case is another file and stays (the case-blind
// match that finds data written on another system holds for the folders
// above the file only). A name holding a lone UTF-16 surrogate (a script's
// name decoded from bytes that are not UTF-8) is refused, as is one whose
// full path is longer than PATH_MAX_CHARS - 1 characters (the line says the
// limit).
//
// A target that names a stream the process already has open (/dev/stdout,
// /dev/stderr, /dev/fd/N, /proc/self/fd/N, or a link to one of them) is no
// file to replace: the content goes to a temporary file in the temporary
// folder ($TMPDIR, else /tmp) and, at the commit, is written into the stream
// where it stands (after what the process wrote to it before), so that a
// save to /dev/stdout lands in the shell's redirected file or pipe between
// the lines printed before and after it.
#pragma once

#include "Core/Basics/Path.h"
#include "Core/Basics/Types.h"

constexpr u32 FILE_SAVE_SYS_BYTES = 4096;

struct CFileSaveNames {
    wchar target[PATH_MAX_CHARS];        // the target, resolved (symbolic links followed)
    wchar temp[PATH_MAX_CHARS];          // the temporary file; empty when its name does not fit here
    char targetSys[FILE_SAVE_SYS_BYTES]; // both as system paths
    char tempSys[FILE_SAVE_SYS_BYTES];
    int stream;                          // the open stream the target names, else -1
};

// The whole save through the asynchronous file layer; true once every byte
// is on disk under the target's name.
bool FileSaveWhole(const wchar* path, const void* data, u64 bytes);
// Whether this thread's last FileSaveWhole opened its temporary file: after a
// failed save, true means the file was there to write and the failure came
// later (writing, flushing or renaming it).
bool FileSaveWholeOpened();

// The steps, for writers that write the temporary file themselves.
// FileSaveBegin resolves the target and creates an empty temporary file
// beside it (with the target's permission bits when it exists).
// FileSaveCommit renames the written and flushed temporary file over the
// target and flushes the folder (for a stream target: writes its content into
// the stream and removes it); FileSaveAbandon removes the temporary file.
// Each failure is logged; a failed commit removes the temporary file too.
bool FileSaveBegin(const wchar* path, CFileSaveNames* names);
// Reserves disk space for a temporary file of `bytes` (it may grow or shrink
// later), so that a full disk or a file-size limit shows before the content
// is written; false, logged with the reason, when the space is not there.
bool FileSaveReserve(const CFileSaveNames& names, u64 bytes);
bool FileSaveCommit(const CFileSaveNames& names);
void FileSaveAbandon(const CFileSaveNames& names);

// Removes the temporary files in the folder (a system path) whose writing
// process has ended; files of living processes stay. The number removed.
u32 FileSaveRemoveStaleTemps(const char* folder);

// The descriptor of this process's open stream that the system path names
// (symbolic links followed up to /proc/<this process>/fd/N), else -1.
int FileSaveStreamOf(const char* sysPath);
