/*
 * Reads a pack file image in memory without building any object for it: checks the header, steps
 * from chunk to chunk and collects the file names the chunks list. The header check comes first,
 * since the stripped test and the chunk walk read header bytes without testing length or null.
 * PackFileGetDependencies joins the parts: it checks the image, refuses a stripped one, then
 * follows each chunk's footer to its name table. Offsets taken from the image are compared with
 * the bytes available before they are used.
 */
#include "Services/Packfile/PackFormat.h"

#include "Core/Basics/Log.h"
#include "Core/Basics/Path.h"
#include "Core/Basics/Str.h"
#include "Core/Common/Env.h"

bool PackFileHeaderIsValid(u32 bytes, const void* data) {
    if (!data || bytes < PACKFILE_HEADER_BYTES)
        return false;
    const byte* p = static_cast<const byte*>(data);
    return PackReadU16(p) == PACKFILE_SIGNATURE && PackReadU16(p + 4) == 0 &&
           PackReadU16(p + 6) <= PACKFILE_HEADER_BYTES && PackReadU32(p + 8) != 0;
}

u32 PackFileGetType(u32 bytes, const void* data) {
    return PackFileHeaderIsValid(bytes, data) ? PackReadU32(static_cast<const byte*>(data) + 8) : 0;
}

// Reads the low byte of the little-endian flags word without any check, so the header must have
// been found valid first.
bool PackFileIsStripped(const void* data) {
    return (static_cast<const byte*>(data)[2] & PACKFILE_FLAG_STRIPPED) != 0;
}

// ---------------------------------------------------------------------------
// Chunk walk
// ---------------------------------------------------------------------------

CPackChunkWalk::CPackChunkWalk(u32 bytes, const void* data)
    : m_data(static_cast<const byte*>(data)), m_bytes(bytes), m_pos(PackReadU16(m_data + 6)) {}

bool CPackChunkWalk::Next(PackChunkView* chunk) {
    // The position is compared first because the unsigned subtraction would wrap if the header
    // size put the start past the end.
    if (m_damaged || m_pos > m_bytes || m_bytes - m_pos < 8)
        return false;
    const byte* p = m_data + m_pos;
    u32 id = PackReadU32(p);
    u32 size = PackReadU32(p + 4);
    // The chunk is 8 + size bytes; compared without wrapping.
    if (size > m_bytes - m_pos - 8) {
        // Moving to the end keeps later calls returning false, without marking the image damaged.
        m_pos = m_bytes;
        return false;
    }
    u32 total = size + 8;
    // Bytes 10 and 11 belong to the chunk only when it has 12 bytes or more. A size of 3 gives a
    // total of 11, so the header size counts as 0 and the chunk is damaged.
    u16 headerSize = total >= PACKFILE_CHUNK_HEADER_MIN ? PackReadU16(p + 10) : 0;
    bool headerOk = headerSize == PACKFILE_CHUNK_HEADER_MIN ||
                    (headerSize >= PACKFILE_CHUNK_HEADER_BYTES && headerSize <= total);
    if (!headerOk) {
        m_damaged = true;
        m_damagedId = id;
        return false;
    }
    chunk->id = id;
    chunk->version = PackReadU16(p + 8);
    chunk->headerSize = headerSize;
    chunk->pointerTableOffset = headerSize > PACKFILE_CHUNK_HEADER_MIN ? PackReadU32(p + 12) : 0;
    chunk->offset = m_pos;
    chunk->data = p + headerSize;
    chunk->dataBytes = total - headerSize;
    m_pos += total;
    return true;
}

// ---------------------------------------------------------------------------
// Dependencies
// ---------------------------------------------------------------------------

namespace {

// False for an absolute name, and for one whose ".." components climb above
// its start ("a/../b" stays inside, "a/../../b" does not).
bool StaysInside(const wchar* name) {
    if (!PathIsRelative(name))
        return false;
    // Depth counts the folders entered so far: "./a//../b" goes 0, 1, 1, 0, 1 and passes, while
    // "./../b" reaches -1 and fails.
    int depth = 0;
    const wchar* p = name;
    while (*p) {
        const wchar* end = p;
        while (*end && !IsSlash(*end))
            ++end;
        u32 length = u32(end - p);
        if (length == 2 && p[0] == '.' && p[1] == '.') {
            if (--depth < 0)
                return false;
        } else if (!(length == 1 && p[0] == '.') && length) {
            ++depth;
        }
        p = *end ? end + 1 : end;
    }
    return true;
}

// Returns false so that callers can log and leave in one statement; the format must take the wide
// name first, then the id.
bool Fail(const char* format, const wchar* name, u32 id) {
    LogPrintf(LOG_ERROR, format, name, id);
    return false;
}

}  // namespace

bool PackFileCheckImage(const wchar* name, u32 bytes, const void* data) {
    if (!data || !bytes) {
        LogPrintf(LOG_ERROR, "No data for %S\n", name);
        return false;
    }
    if (!PackFileHeaderIsValid(bytes, data)) {
        LogPrintf(LOG_ERROR, "File '%S' is not a valid PackFile.", name);
        return false;
    }
    return true;
}

bool PackFileGetDependencies(const wchar* name, u32 bytes, const void* data, TArray<wchar>* out) {
    if (!PackFileCheckImage(name, bytes, data))
        return false;
    if (PackFileIsStripped(data)) {
        LogPrintf(LOG_ERROR, "Cannot get dependencies for '%S'. It has already been stripped.", name);
        return false;
    }
    wchar folder[PATH_MAX_CHARS];
    PathGetDir(folder, name, PATH_MAX_CHARS);
    if (!folder[0])
        StrCopy(folder, u".", PATH_MAX_CHARS);

    CPackChunkWalk walk(bytes, data);
    PackChunkView chunk;
    while (walk.Next(&chunk)) {
        // The size test comes first so that both footer reads stay inside the data.
        if (chunk.dataBytes < PACKFILE_FOOTER_BYTES ||
            PackReadU32(chunk.data + chunk.dataBytes - 4) != PACKFILE_FOOTER_TAG)
            return Fail("File '%S' has corrupt or missing footer in chunk 0x%08x.", name, chunk.id);
        u32 table = PackReadU32(chunk.data + chunk.dataBytes - PACKFILE_FOOTER_BYTES);
        if (!table)
            continue;
        // The offset counts from the chunk's data, not from its header.
        if (table >= chunk.dataBytes)
            return Fail("File '%S' has corrupt filename offset in chunk 0x%08x.", name, chunk.id);
        // Names up to an empty one or the start of the file references; the
        // table must end inside the chunk's data.
        const byte* end = chunk.data + chunk.dataBytes;
        const byte* p = chunk.data + table;
        wchar entry[PATH_MAX_CHARS];
        for (;;) {
            u32 length = 0;
            for (;; ++length, p += 2) {
                if (end - p < 2)
                    return Fail("File '%S' has a corrupt filename table in chunk 0x%08x.", name, chunk.id);
                wchar unit = PackReadU16(p);
                // 0xFFFF ends the list only as the first unit of an entry; inside a name it is an
                // ordinary unit.
                if (!unit || (unit == PACKFILE_NAME_REFERENCES && length == 0))
                    break;
                if (length + 1 >= PATH_MAX_CHARS)
                    return Fail("File '%S' has a corrupt filename table in chunk 0x%08x.", name, chunk.id);
                entry[length] = unit;
            }
            entry[length] = 0;
            if (!length)
                break;  // the empty string, or 0xFFFF: the file references follow
            // p still stands on the terminator here.
            p += 2;
            if (!StaysInside(entry))
                return Fail("File '%S' names a file outside its folder in chunk 0x%08x.", name, chunk.id);
            bool local = entry[0] == '.' && IsSlash(entry[1]);
            wchar full[PATH_MAX_CHARS];
            const wchar* result = entry;
            if (local) {
                if (!EnvGetFullPathFrom(entry, PATH_MAX_CHARS, full, folder))
                    return Fail("File '%S' has a dependency name too long in chunk 0x%08x.", name, chunk.id);
                result = full;
            }
            out->Append(result, StrLen(result) + 1);
        }
    }
    // Next returns false both at the end and on damage, so the cause is asked for after the loop.
    if (walk.Damaged())
        return Fail("File '%S' has a corrupt header in chunk 0x%08x.", name, walk.DamagedId());
    return true;
}
