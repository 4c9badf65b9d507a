// The pack file image: a 12-byte header naming the content type, then
// chunks (a 16-byte header, then data: the root structure, the data it
// points to, the file-name table, the pointer table and, unless stripped,
// the type-definition section and a 16-byte footer). Little-endian.
//
// Everything here works on an image in memory without a pack file object:
// header validity, the chunk walk, the content type and the dependencies
// (the file names the chunks refer to). Every size, offset and string read
// from an image is bounded by the image.
#pragma once

#include <cstddef>

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"

constexpr u16 PACKFILE_SIGNATURE = 18000;  // the bytes "PF"
constexpr u16 PACKFILE_FLAG_STRIPPED = 1;
constexpr u32 PACKFILE_HEADER_BYTES = 12;
constexpr u32 PACKFILE_CHUNK_HEADER_BYTES = 16;   // as written
constexpr u32 PACKFILE_CHUNK_HEADER_MIN = 12;     // without the pointer-table offset
constexpr u32 PACKFILE_FOOTER_BYTES = 16;
constexpr u32 PACKFILE_FOOTER_TAG = 0x544F4F46;   // "FOOT" in file order
constexpr u16 PACKFILE_NAME_REFERENCES = 0xFFFF;  // starts the file references of a name table

struct PackFileHeader {
    u16 signature;
    u16 flags;
    u16 reserved;
    u16 headerSize;
    u32 contentType;
};
static_assert(sizeof(PackFileHeader) == 12, "pack file header layout");
static_assert(offsetof(PackFileHeader, headerSize) == 6 && offsetof(PackFileHeader, contentType) == 8);

struct ChunkHdrExt {
    u32 id;
    u32 size;  // bytes after this field: the rest of the header and the data
    u16 version;
    u16 headerSize;
    u32 pointerTableOffset;
};
static_assert(sizeof(ChunkHdrExt) == 16, "chunk header layout");
static_assert(offsetof(ChunkHdrExt, version) == 8 && offsetof(ChunkHdrExt, pointerTableOffset) == 12);

struct PackFooter {
    u32 fileNameOffset;  // 0: the chunk names no files
    u32 typeDefOffset;   // the 32-bit 0 before the type-definition section
    u16 zero;
    u16 size;            // 16
    u32 tag;             // "FOOT"
};
static_assert(sizeof(PackFooter) == 16, "chunk footer layout");

// A chunk as the walk finds it; data points into the image.
struct PackChunkView {
    u32 id;
    u16 version;
    u16 headerSize;
    u32 pointerTableOffset;  // 0 when the header has no such field
    u32 offset;              // of the chunk's header in the image
    const byte* data;
    u32 dataBytes;
};

// The header checks every reader makes: at least 12 bytes, the signature,
// reserved 0, a header size of at most 12 (where the chunks begin), a
// content type that is not 0.
bool PackFileHeaderIsValid(u32 bytes, const void* data);
// The content type of a valid image, else 0. data may be null.
u32  PackFileGetType(u32 bytes, const void* data);
bool PackFileIsStripped(const void* data);

// Walks the chunks of an image whose header is valid. A chunk that does not
// fit in what remains ends the walk silently, as does the end of the image;
// a chunk whose header size is below 12, between 12 and 16, or past its own
// end ends it as damaged.
class CPackChunkWalk {
public:
    CPackChunkWalk(u32 bytes, const void* data);
    bool Next(PackChunkView* chunk);
    bool Damaged() const { return m_damaged; }
    u32 DamagedId() const { return m_damagedId; }

private:
    const byte* m_data;
    u32 m_bytes;
    u32 m_pos;
    bool m_damaged = false;
    u32 m_damagedId = 0;
};

// The first checks of the operations on a named image: data present, header
// valid; false with the message ("No data for %S\n", "File '%S' is not a
// valid PackFile.") logged at Error.
bool PackFileCheckImage(const wchar* name, u32 bytes, const void* data);

// Appends the file names of every chunk's name table to out, each with its
// terminator (out is not cleared). A name that begins with "./" or ".\" is
// made a full path from the pack file's folder; other names are appended as
// they stand. A name that is absolute or climbs out of the folder (".." past
// its start) is refused. false (logged at Error with the pack file's name)
// for a missing image, an invalid header, a stripped file, a missing footer,
// a damaged chunk or name table, or a refused name; names appended before a
// failure stay.
bool PackFileGetDependencies(const wchar* name, u32 bytes, const void* data, TArray<wchar>* out);

// Little-endian reads at any alignment.
inline u16 PackReadU16(const byte* p) { return u16(p[0] | (p[1] << 8)); }
inline u32 PackReadU32(const byte* p) { return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24); }
