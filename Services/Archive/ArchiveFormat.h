// The bytes of an archive store file. All integers little-endian; every
// allocation lies in whole blocks (512 bytes when written).
//
// Offset 0: the 32-byte header. Bytes 0-15 never change after creation;
// bytes 16-31 (MFT offset, MFT size, flags) are rewritten in place as one
// 16-byte write. The master file table (MFT) is an array of 24-byte entries:
// entry 0 describes the table, entries 1-3 are the header, the directory and
// the table itself, 4-15 are empty and files start at 16. The directory is an
// array of {file id, MFT index} slots. Live data is never overwritten: a
// commit writes a new directory and MFT into free space, and only once they
// are on disk the header names them.
#pragma once

#include <cstddef>

#include "Core/Basics/Types.h"

constexpr u8  ARCHIVE_VERSION_BASE = 0x32;   // '2' plus the store version
constexpr u8  ARCHIVE_END_MARK = 0x1A;
constexpr u32 ARCHIVE_HEADER_SIZE = 32;
constexpr u32 ARCHIVE_BLOCK_SIZE = 512;
constexpr u32 ARCHIVE_MAX_BLOCK_SIZE = 65536;
constexpr u32 ARCHIVE_HEADER_MOVING_OFFSET = 16;  // the part rewritten in place
constexpr u32 ARCHIVE_HEADER_MOVING_BYTES = 16;

constexpr u32 HEADER_FLAG_MODIFYING = 1;
constexpr u32 HEADER_FLAG_REPAIR = 2;

struct ArchiveHeader {
    u8  versionChar;
    u8  letters[2];   // "ZX"
    u8  endMark;      // 0x1A
    u32 headerSize;
    u32 blockSize;
    u32 headerCrc;    // CRC-32 of bytes 0-11
    u64 mftOffset;
    u32 mftSize;
    u32 flags;
};
static_assert(sizeof(ArchiveHeader) == 32 && offsetof(ArchiveHeader, headerSize) == 4 &&
                  offsetof(ArchiveHeader, headerCrc) == 12 && offsetof(ArchiveHeader, mftOffset) == 16 &&
                  offsetof(ArchiveHeader, mftSize) == 24 && offsetof(ArchiveHeader, flags) == 28,
              "the stored header layout");

constexpr u8 FLAG_ENTRY_USED = 1;
constexpr u8 FLAG_FIRST_STREAM = 2;

struct ArchiveMftEntry {
    u64 offset;       // block-aligned; 0 when size is 0
    u32 size;         // stored bytes
    u16 extraBytes;   // trailer bytes among them (the writer's business)
    u8  flags;        // FLAG_ENTRY_USED, FLAG_FIRST_STREAM
    u8  stream;
    u32 nextStream;   // MFT index of the file's next stream; 0 ends the chain
    u32 crc;          // CRC-32 of the size stored bytes
};
static_assert(sizeof(ArchiveMftEntry) == 24 && offsetof(ArchiveMftEntry, size) == 8 &&
                  offsetof(ArchiveMftEntry, extraBytes) == 12 && offsetof(ArchiveMftEntry, flags) == 14 &&
                  offsetof(ArchiveMftEntry, stream) == 15 && offsetof(ArchiveMftEntry, nextStream) == 16 &&
                  offsetof(ArchiveMftEntry, crc) == 20,
              "the stored MFT entry layout");

constexpr u32 ARCHIVE_MFT_SIGNATURE = 0x1A74664D;  // "Mft" 0x1A

// Entry 0 of the table.
struct ArchiveMftDescriptor {
    u32 signature;
    u32 generation;   // never 0 once written; after 0xFFFFFFFF comes 1
    u32 reserved0;
    u32 count;        // entries in the table, at least 16
    u32 reserved1[2];
};
static_assert(sizeof(ArchiveMftDescriptor) == sizeof(ArchiveMftEntry) &&
                  offsetof(ArchiveMftDescriptor, count) == 12,
              "the descriptor fills entry 0");

constexpr u32 INDEX_DESCRIPTOR = 0;
constexpr u32 INDEX_HEADER = 1;
constexpr u32 INDEX_DIRECTORY = 2;
constexpr u32 INDEX_MFT = 3;
constexpr u32 INDEX_FIRST_FILE = 16;
constexpr u32 ARCHIVE_MFT_MIN_BYTES = INDEX_FIRST_FILE * sizeof(ArchiveMftEntry);  // 384

struct ArchiveDirEntry {
    u32 fileId;       // 0: a free slot
    u32 mftIndex;
};
static_assert(sizeof(ArchiveDirEntry) == 8, "the stored directory slot layout");

constexpr u32 FILE_ID_UNUSED = 0;

// One record of ArchiveStoreListStreams.
struct ArchiveStreamInfo {
    u64 offset;
    u32 bytes;        // size plus extra bytes
    u8  stream;
    u8  zero0;
    u16 zero1;
    u32 firstFileId;  // the smallest and largest file id sharing the data
    u32 lastFileId;
};
static_assert(sizeof(ArchiveStreamInfo) == 24, "stream list record");
