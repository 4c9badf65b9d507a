/*
 * Encodes one native structure, with what it points to, into the data of a pack file chunk, in the
 * layout a destination definition gives. EncodeChunk writes the root, then ProcessDeferred writes
 * the pointed-to blocks, and the name table, pointer table, type definitions and footer follow.
 * Pointers become distances from their own field: WritePointer stores the distance, or a
 * placeholder while the target has no place yet, and MarkWritten fills in the placeholders.
 * Offsets are the output's byte count, so the output must start empty.
 */
#include "Services/Packfile/PackWriter.h"

#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Path.h"
#include "Core/Basics/Str.h"
#include "Core/Common/Env.h"
#include "Services/File/File.h"
#include "Services/Packfile/PackFormat.h"

namespace NPackFile {

namespace {

// These index m_names. Files come before references in the name table, since
// PackFileGetDependencies stops at the mark between them.
constexpr u32 NAME_KIND_FILE = 0;
constexpr u32 NAME_KIND_REFERENCE = 1;

// Aligned addresses share their low bits, and the map keeps only low bits of the hash, so higher
// bits are mixed down into them.
u32 HashAddress(const void* key) {
    u64 v = u64(reinterpret_cast<std::uintptr_t>(key));
    v ^= v >> 33;
    v *= 0xff51afd7ed558ccdull;
    v ^= v >> 33;
    return u32(v);
}

template <typename T>
T Load(const byte* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// True when the native structure is its own disk image: flat, and every
// field at the offset the disk layout gives, with no padding at the end.
bool SameLayout(const PackTypeDef* def) {
    bool flat = false;
    u32 disk = PackTypeDefDiskSize(def, &flat);
    if (!flat)
        return false;
    u32 offset = 0;
    for (; MASK_TYPE(def->type) != PACK_TYPE_END; ++def) {
        // A dword followed by a qword fails here: the qword sits at native offset 8 but disk
        // offset 4.
        if (def->nativeOffset != offset)
            return false;
        u32 code = MASK_TYPE(def->type);
        if ((code == PACK_TYPE_FIXED_ARRAY || code == PACK_TYPE_STRUCT) && !SameLayout(def->referenceType))
            return false;
        offset += PackFieldDiskSize(*def);
    }
    // def now stands on the terminator, whose nativeOffset is the sizeof. A qword and a dword give
    // 16 against 12 on disk, so such a block cannot be copied whole.
    return def->nativeOffset == disk;
}

}  // namespace

// ---------------------------------------------------------------------------
// Address map
// ---------------------------------------------------------------------------

CDataWriter::CAddressMap::CAddressMap() { m_slot.GrowCount(16, true); }

// Probes linearly from the hashed slot to the first empty one. Set leaves at least half the slots
// empty, so the loop ends; the slot count is a power of two, which the mask needs.
bool CDataWriter::CAddressMap::Find(const void* key, u32* value) const {
    u32 mask = m_slot.Count() - 1;
    for (u32 i = HashAddress(key) & mask;; i = (i + 1) & mask) {
        const Slot& slot = m_slot[i];
        if (!slot.key)
            return false;
        if (slot.key == key) {
            *value = slot.value;
            return true;
        }
    }
}

void CDataWriter::CAddressMap::Set(const void* key, u32 value) {
    ASSERT(key);
    u32 mask = m_slot.Count() - 1;
    u32 i = HashAddress(key) & mask;
    for (; m_slot[i].key; i = (i + 1) & mask) {
        if (m_slot[i].key == key) {
            m_slot[i].value = value;
            return;
        }
    }
    m_slot[i] = {key, value};
    // The ninth key in 16 slots (18 > 16) doubles them to 32. Every key is placed anew because its
    // slot depends on the mask.
    if (++m_count * 2 > m_slot.Count()) {
        TArray<Slot> old;
        old.Assign(m_slot.Ptr(), m_slot.Count());
        u32 slots = m_slot.Count() * 2;
        m_slot.Truncate(0);
        m_slot.GrowCount(slots, true);
        mask = slots - 1;
        for (const Slot& slot : old) {
            if (!slot.key)
                continue;
            u32 j = HashAddress(slot.key) & mask;
            while (m_slot[j].key)
                j = (j + 1) & mask;
            m_slot[j] = slot;
        }
    }
}

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

CDataWriter::CDataWriter(TArray<byte>* output, bool strip, PackFileIdFunc fileId, PackFileRemapFunc remap,
                         const wchar* basePath)
    : m_out(output), m_strip(strip), m_fileId(fileId), m_remap(remap) {
    ASSERT(output && !output->Count());
    StrCopy(m_basePath, basePath ? basePath : u"", 260);
}

// The names are StrDup copies from WriteFileName. They live as long as the writer because the
// address maps know them by address, which an early free could hand to another block.
CDataWriter::~CDataWriter() {
    for (TArray<wchar*>& names : m_names)
        for (wchar* name : names)
            MemFree(name);
}

void CDataWriter::Put(const void* data, std::size_t bytes) {
    if (!bytes)
        return;
    ASSERT(bytes < MAX_ALLOC);
    if (bytes > m_out->Chunk())
        m_out->ReserveAppend(u32(bytes));  // whole arrays and images come in one piece each
    std::memcpy(m_out->Grow(u32(bytes)), data, bytes);
}

void CDataWriter::PutU32(u32 value) {
    byte b[4] = {byte(value), byte(value >> 8), byte(value >> 16), byte(value >> 24)};
    Put(b, 4);
}

void CDataWriter::PutZeros(std::size_t bytes) {
    if (bytes) {
        if (bytes > m_out->Chunk())
            m_out->ReserveAppend(u32(bytes));
        MemZero(m_out->Grow(u32(bytes)), bytes);
    }
}

std::size_t CDataWriter::CheckedBytes(u32 count, u32 elementBytes) {
    std::size_t bytes = 0;
    ASSERTMSG(MemMulSize(count, elementBytes, &bytes) && bytes < MAX_ALLOC, "count * element size");
    return bytes;
}

// Writes a 4-byte field holding the distance from the field to the target. Null is 0 and gets no
// entry in the pointer table. For a target at a lower offset the difference wraps: target 40,
// field 100 gives 0xFFFFFFC4.
void CDataWriter::WritePointer(const void* address) {
    if (!address) {
        PutU32(0);
        return;
    }
    u32 position = m_out->Count();
    m_positions.Add(position);
    u32 offset = 0;
    if (m_written.Find(address, &offset)) {
        PutU32(offset - position);
        return;
    }
    // Fields waiting for one address form a chain through m_waiting. Links are index plus one, so
    // 0 ends the chain, and m_pointerOffsets holds its head. m_pending counts addresses still
    // awaited, not fields.
    u32 head = 0;
    if (!m_pointerOffsets.Find(address, &head) || !head)
        ++m_pending;
    m_waiting.Add({position, head});
    m_pointerOffsets.Set(address, m_waiting.Count());
    PutU32(MARK_OFFSET);
}

// Places the address at the current end of the output, so the caller must write the block's bytes
// directly after a true result. False means the block already has a place and must be skipped,
// which writes shared blocks once and ends cycles. A block is known by its address alone, whatever
// its type.
bool CDataWriter::MarkWritten(const void* address) {
    u32 offset = 0;
    if (m_written.Find(address, &offset))
        return false;
    u32 here = m_out->Count();
    u32 head = 0;
    if (m_pointerOffsets.Find(address, &head) && head) {
        // With fields at 8 and 20 waiting and the block landing at 64, the chain runs 20, then 8,
        // and they receive 44 and 56.
        for (u32 w = head; w; w = m_waiting[w - 1].next) {
            u32 position = m_waiting[w - 1].position;
            byte* field = m_out->Ptr() + position;
            ASSERTMSG(PackReadU32(field) == MARK_OFFSET, "value == MARK_OFFSET");
            u32 value = here - position;
            field[0] = byte(value);
            field[1] = byte(value >> 8);
            field[2] = byte(value >> 16);
            field[3] = byte(value >> 24);
        }
        m_pointerOffsets.Set(address, 0);
        --m_pending;
    }
    m_written.Set(address, here);
    return true;
}

// The destination definition sets the order and size of the output, and the source definition says
// where the values lie; source fields with no match are dropped. Only inline structures recurse
// here. Pointed-to blocks are left to ProcessDeferred, so their bytes do not land between this
// structure's fields.
void CDataWriter::WriteStruct(const PackTypeDef* sourceDef, const byte* source, const PackTypeDef* destDef) {
    PackTypeDefCheckSize(sourceDef);
    PackTypeDefCheckSize(destDef);
    for (const PackTypeDef* d = destDef; MASK_TYPE(d->type) != PACK_TYPE_END; ++d) {
        const PackTypeDef* s = PackTypeDefMatch(sourceDef, *d);
        if (!s) {
            // Zeros of the field's full disk size keep later fields in place; for pointers and
            // arrays they read as null and empty.
            PutZeros(PackFieldDiskSize(*d));  // a field the layout adds
            continue;
        }
        const byte* p = source + s->nativeOffset;
        u32 code = MASK_TYPE(d->type);
        switch (code) {
            case PACK_TYPE_FIXED_ARRAY: {
                ASSERTMSG(d->arrayCount, "destType.arrayCount");
                ASSERTMSG(d->referenceType, "destType.referenceType");
                ASSERTMSG(s->arrayCount, "sourceType.arrayCount");
                ASSERTMSG(s->referenceType, "sourceType.referenceType");
                u32 sourceStride = PackTypeDefEnd(s->referenceType)->nativeOffset;
                // With 4 elements wanted and 3 given, three are converted and the fourth is zeros;
                // extra source elements are left out.
                for (u32 i = 0; i < d->arrayCount; ++i) {
                    if (i < s->arrayCount)
                        WriteStruct(s->referenceType, p + std::size_t(i) * sourceStride, d->referenceType);
                    else
                        PutZeros(PackTypeDefDiskSize(d->referenceType));
                }
                break;
            }
            case PACK_TYPE_STRUCT:
                ASSERTMSG(d->referenceType, "destType.referenceType");
                ASSERTMSG(s->referenceType, "sourceType.referenceType");
                WriteStruct(s->referenceType, p, d->referenceType);
                break;
            case PACK_TYPE_ARRAY:
            case PACK_TYPE_POINTER_ARRAY: {
                ASSERTMSG(d->referenceType, "destType.referenceType");
                ASSERTMSG(s->referenceType, "sourceType.referenceType");
                auto array = Load<PackArray<const void>>(p);
                ASSERTMSG(array.count < MAX_VARIABLE_ARRAY_COUNT, "count < MAX_VARIABLE_ARRAY_COUNT");
                PutU32(array.count);
                if (array.count) {
                    ASSERTMSG(array.data, "data");
                    m_deferred.Add({array.count, array.data, s, d});
                    WritePointer(array.data);
                } else {
                    WritePointer(nullptr);
                }
                break;
            }
            case PACK_TYPE_DESCRIBED: {
                auto array = Load<PackDescribedArray>(p);
                ASSERTMSG(array.count < MAX_VARIABLE_ARRAY_COUNT, "count < MAX_VARIABLE_ARRAY_COUNT");
                PutU32(array.count);
                if (array.count) {
                    ASSERTMSG(array.fields, "type");
                    ASSERTMSG(array.data, "data");
                    // Here the source is the field itself, not the elements, because
                    // ProcessDeferred needs the field list as well as the data.
                    m_deferred.Add({array.count, p, s, d});
                    WritePointer(array.fields);
                    WritePointer(array.data);
                } else {
                    WritePointer(nullptr);
                    WritePointer(nullptr);
                }
                break;
            }
            case PACK_TYPE_FILENAME:
            case PACK_TYPE_FILEREF:
                // Not deferred: the text goes to the name table, and this pointer waits until
                // EncodeChunk writes that.
                WriteFileName(Load<const wchar*>(p), code == PACK_TYPE_FILENAME ? NAME_KIND_FILE : NAME_KIND_REFERENCE);
                break;
            case PACK_TYPE_POINTER:
            case PACK_TYPE_WSTRING:
            case PACK_TYPE_STRING: {
                const void* pointer = Load<const void*>(p);
                if (pointer)
                    m_deferred.Add({0, pointer, s, d});
                WritePointer(pointer);
                break;
            }
            default:
                ASSERT(code < PACK_TYPE_COUNT && s_typeSize[code]);
                Put(p, s_typeSize[code]);
                break;
        }
    }
}

void CDataWriter::ProcessDeferred() {
    // Items recorded while this runs are appended and taken in turn.
    for (u32 i = 0; i < m_deferred.Count(); ++i) {
        // A copy, not a reference: writing this item can append to m_deferred, and growth may move
        // its storage.
        Deferred r = m_deferred[i];
        switch (MASK_TYPE(r.destField->type)) {
            case PACK_TYPE_ARRAY: {
                if (!MarkWritten(r.source))
                    break;
                const PackTypeDef* sourceElement = r.sourceField->referenceType;
                const PackTypeDef* destElement = r.destField->referenceType;
                const byte* source = static_cast<const byte*>(r.source);
                // Elements are copied as one piece only when both sides use the same definition
                // and it has no pointers or padding; otherwise each is converted, stepping by the
                // native size.
                if (sourceElement == destElement && SameLayout(sourceElement)) {
                    Put(source, CheckedBytes(r.count, PackTypeDefDiskSize(sourceElement)));
                } else {
                    u32 stride = PackTypeDefEnd(sourceElement)->nativeOffset;
                    for (u32 k = 0; k < r.count; ++k)
                        WriteStruct(sourceElement, source + std::size_t(k) * stride, destElement);
                }
                break;
            }
            case PACK_TYPE_POINTER_ARRAY: {
                if (!MarkWritten(r.source))
                    break;
                const void* const* table = static_cast<const void* const*>(r.source);
                // All pointers are written before the first structure, since the table must be
                // contiguous. A structure listed twice gets two pointers and one body.
                for (u32 k = 0; k < r.count; ++k) {
                    ASSERTMSG(table[k], "table[p]");
                    WritePointer(table[k]);
                }
                for (u32 k = 0; k < r.count; ++k)
                    if (MarkWritten(table[k]))
                        WriteStruct(r.sourceField->referenceType, static_cast<const byte*>(table[k]),
                                    r.destField->referenceType);
                break;
            }
            case PACK_TYPE_DESCRIBED: {
                auto array = Load<PackDescribedArray>(static_cast<const byte*>(r.source));
                if (array.fields && MarkWritten(array.fields)) {
                    const PackField* f = array.fields;
                    // The entry of code 0 is written too, as it ends the list for the reader, so
                    // the test comes after the write.
                    for (;; ++f) {
                        PutU32(f->code);
                        WritePointer(f->name);
                        if (!f->code)
                            break;
                    }
                    for (f = array.fields;; ++f) {
                        if (f->name && MarkWritten(f->name))
                            Put(f->name, StrLen(f->name) + 1);
                        if (!f->code)
                            break;
                    }
                }
                // Elements hold plain codes only and need no conversion: 10 elements of float3 and
                // dword are 160 bytes.
                if (array.data && MarkWritten(array.data))
                    Put(array.data, CheckedBytes(array.count, PackFieldListSize(array.fields)));
                break;
            }
            case PACK_TYPE_POINTER:
                ASSERTMSG(r.sourceField->referenceType, "r.sourceType->referenceType");
                ASSERTMSG(r.destField->referenceType, "r.destType->referenceType");
                if (MarkWritten(r.source))
                    WriteStruct(r.sourceField->referenceType, static_cast<const byte*>(r.source),
                                r.destField->referenceType);
                break;
            case PACK_TYPE_WSTRING: {
                ASSERTMSG(r.source, "r.sourceData");
                const wchar* text = static_cast<const wchar*>(r.source);
                if (MarkWritten(text))
                    Put(text, (std::size_t(StrLen(text)) + 1) * sizeof(wchar));
                break;
            }
            case PACK_TYPE_STRING: {
                ASSERTMSG(r.source, "r.sourceData");
                const char* text = static_cast<const char*>(r.source);
                if (MarkWritten(text))
                    Put(text, std::size_t(StrLen(text)) + 1);
                break;
            }
            default:
                ASSERTMSG(false, "No valid case for switch variable 'MASK_TYPE(r.destType->type)'");
        }
    }
    m_deferred.Truncate(0);
}

// The name passes through the remap callback, if set, and is then replaced by the path made from
// its file id, if that callback is set. The pointer written at the end waits for EncodeChunk to
// place the text.
void CDataWriter::WriteFileName(const wchar* name, u32 kind) {
    if (!name) {
        PutU32(0);
        return;
    }
    wchar remapped[PATH_MAX_CHARS];
    if (m_remap) {
        remapped[0] = 0;
        m_remap(name, PATH_MAX_CHARS, remapped);
        remapped[PATH_MAX_CHARS - 1] = 0;
        name = remapped;
    }
    wchar idPath[ARCHIVE_PATH_CHARS];
    if (m_fileId) {
        wchar full[PATH_MAX_CHARS];
        // A relative name is made full from the folder of m_basePath before its id is asked for;
        // if that fails, the name goes on unchanged.
        if (name[0] == '.' && (IsSlash(name[1]) || name[1] == '.')) {
            wchar folder[PATH_MAX_CHARS];
            PathGetDir(folder, m_basePath, PATH_MAX_CHARS);
            if (!folder[0])
                StrCopy(folder, u".", PATH_MAX_CHARS);
            if (EnvGetFullPathFrom(name, PATH_MAX_CHARS, full, folder))
                name = full;
        }
        ArchiveFileIdMakeBasePath(m_fileId(name), idPath);
        name = idPath;
    }
    TArray<wchar*>& names = m_names[kind];
    wchar* copy = nullptr;
    // Equal text must give an equal address, because WritePointer knows blocks by address;
    // repeated names thus share one string.
    for (wchar* known : names)
        if (StrCmp(known, name) == 0)
            copy = known;
    if (!copy) {
        copy = StrDup(name);
        names.Add(copy);
    }
    WritePointer(copy);
}

// Writes 16-byte entries, terminator included, then the names and sub-definitions they point to;
// two fields take 48 bytes before the first name. nativeOffset is not stored. The caller must have
// marked def just before the call, which also stops definitions that refer to each other from
// looping.
void CDataWriter::WriteTypeDef(const PackTypeDef* def) {
    const PackTypeDef* end = PackTypeDefEnd(def);
    for (const PackTypeDef* m = def; m <= end; ++m) {
        ASSERTMSG(m->name, "def[m].name");
        PutU32(m->type);
        WritePointer(m->name);
        WritePointer(m->referenceType);
        PutU32(m->arrayCount);
    }
    for (const PackTypeDef* m = def; m <= end; ++m) {
        if (MarkWritten(m->name))
            Put(m->name, StrLen(m->name) + 1);
        if (m->referenceType && MarkWritten(m->referenceType))
            WriteTypeDef(m->referenceType);
    }
}

// Returns the pointer table's offset, or 0 when no pointer was written; 0 cannot be a real table
// offset, since the root starts there.
u32 CDataWriter::EncodeChunk(const PackTypeDef* sourceDef, const void* data, const PackTypeDef* destDef) {
    ASSERT(sourceDef && data && destDef);
    // Marked before anything is written, so pointers back to the root resolve to offset 0.
    MarkWritten(data);
    WriteStruct(sourceDef, static_cast<const byte*>(data), destDef);
    // Must finish before the name table is written, since deferred blocks can add names.
    ProcessDeferred();

    u32 nameTable = 0;
    if (m_names[NAME_KIND_FILE].Count() || m_names[NAME_KIND_REFERENCE].Count()) {
        nameTable = m_out->Count();
        for (u32 kind : {NAME_KIND_FILE, NAME_KIND_REFERENCE}) {
            if (kind == NAME_KIND_REFERENCE && m_names[kind].Count()) {
                byte mark[2] = {0xFF, 0xFF};
                Put(mark, 2);
            }
            for (wchar* name : m_names[kind]) {
                if (MarkWritten(name))
                    Put(name, (std::size_t(StrLen(name)) + 1) * sizeof(wchar));
            }
        }
        PutZeros(2);
    }

    u32 pointerTable = 0;
    if (m_positions.Count()) {
        pointerTable = m_out->Count();
        // The count is taken now because type definitions written later add positions of their
        // own, which this table leaves out.
        u32 count = m_positions.Count();
        PutU32(count);
        for (u32 i = 0; i < count; ++i)
            PutU32(m_positions[i]);
    }

    if (!m_strip) {
        u32 typeDefs = m_out->Count();
        PutU32(0);
        // The root definition enters the written table first, so that a
        // sub-definition may point back to it.
        MarkWritten(destDef);
        WriteTypeDef(destDef);
        // The footer's offsets count from the start of the chunk's data, and a nameTable of 0
        // tells the reader there are no names.
        PutU32(nameTable);
        PutU32(typeDefs);
        byte tail[8] = {0, 0, 16, 0, 'F', 'O', 'O', 'T'};
        Put(tail, 8);
    }
    // Every awaited address must have been written by now, or a placeholder would remain in the
    // output.
    ASSERTMSG(!m_pending, "!m_pointerOffsets.Head()");
    return pointerTable;
}

}  // namespace NPackFile
