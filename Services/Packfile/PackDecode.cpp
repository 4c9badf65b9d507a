/*
 * Turns a chunk of disk data, whose pointers are offsets relative to their own position, into
 * native structures with real pointers, guided by a table of field definitions. The pointer table
 * is read first, because a non-null pointer counts only if its position is listed there. Decoding
 * then starts from the structure at offset 0 and works through a queue: decoding one structure may
 * find pointers to further blocks, which are allocated at once, remembered in a hash table and
 * decoded later. Sizes are checked against the chunk and a byte budget before memory is taken from
 * the caller's heap. The first failure stops the decode and its message is the one reported.
 */
#include "Services/Packfile/PackDecode.h"

#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Core/Collections/Array.h"
#include "Services/Packfile/PackFormat.h"
#include "Services/TempHeap/TempHeap.h"

namespace {

const char kDamaged[] = "damaged chunk data";
const char kBadPointer[] = "a pointer outside the chunk or not in its pointer table";
const char kBadTable[] = "a damaged pointer table";
const char kBadCount[] = "a count larger than the chunk";
const char kBadString[] = "a string without its terminator";
const char kBadFields[] = "a damaged field list";
const char kTooMuch[] = "arrays that share bytes decode to more than four times the chunk's size";

// What one chunk may decode, in disk bytes, as a multiple of its size. Data
// our writer lays out decodes each byte once (a block that several pointers
// share is decoded once); only arrays that overlap with different counts,
// or strings that start inside other strings, decode the same bytes again,
// and without a bound a small chunk would decode quadratically much.
constexpr u64 kDecodeFactor = 4;
// Added on top of the factor so that small chunks have room: 1000 bytes may decode 1000 * 4 + 4096
// = 8096.
constexpr u64 kDecodeSlack = 4096;

// Tags of the blocks that are not structures.
const char kWideTag = 0;
// Only the addresses of the two tags matter. They are distinct objects, so a wide and a narrow
// string at the same offset get different keys although both values are 0.
const char kNarrowTag = 0;

// Holds the state of a single chunk's decode. Pointers, memo table, queue and budget carry over
// from call to call, so an instance serves one chunk, with ReadPointerTable before Decode.
class CDecoder {
public:
    CDecoder(const byte* data, u32 bytes, CTempHeap* heap)
        : m_data(data), m_bytes(bytes), m_heap(heap), m_budget(u64(bytes) * kDecodeFactor + kDecodeSlack) {
        m_slot.GrowCount(64, true);
    }

    bool ReadPointerTable(u32 offset);
    void* Decode(const PackTypeDef* def);
    const char* Error() const { return m_error; }

private:
    // Identity of a decoded block. The same offset read with another count or as another type is a
    // separate block with its own native copy; strings use count 0.
    struct Key {
        u32 offset;
        u32 count;
        const void* tag;
    };
    struct Slot {
        Key key;
        void* native;  // null: empty slot
    };
    // A block already allocated and recorded whose contents are still to be filled in by Decode.
    struct Job {
        u32 offset;
        u32 count;
        const PackTypeDef* def;
        byte* native;
    };

    // Keeps the first message, so a caller may report a broader error after a failed call without
    // hiding the specific one. Returns false to let checks end in "return Fail(...)".
    bool Fail(const char* error) {
        if (!m_error)
            m_error = error;
        return false;
    }
    // Counts disk bytes about to be decoded against the chunk's budget.
    bool Spend(u64 bytes) {
        if (bytes > m_budget)
            return Fail(kTooMuch);
        m_budget -= bytes;
        return true;
    }
    bool DecodeStruct(const PackTypeDef* def, u32 offset, byte* native);
    // The target of the pointer field at `at`, or false; 0 with true for null.
    bool Target(u32 at, u32* target, bool* isNull);
    bool Block(u32 offset, u32 count, const PackTypeDef* def, void** native);
    bool String(u32 offset, bool wide, void** native);
    bool Described(u32 at, PackDescribedArray* out);
    void* Alloc(u64 bytes);
    void** Find(const Key& key);
    void Insert(const Key& key, void* native);

    const byte* m_data;
    u32 m_bytes;
    CTempHeap* m_heap;
    u64 m_budget;
    const char* m_error = nullptr;
    TArray<u32> m_pointers;  // listed positions, ascending
    TArray<Slot> m_slot;
    u32 m_count = 0;
    TArray<Job> m_jobs;
};

// The multiplication carries its mixing into the upper half, which is why the high 32 bits are
// returned: the callers mask off all but the low bits of the result.
u32 Hash(u32 offset, u32 count, const void* tag) {
    u64 v = (u64(offset) << 32) ^ count ^ u64(reinterpret_cast<std::uintptr_t>(tag));
    v ^= v >> 31;
    v *= 0x9E3779B97F4A7C15ull;
    return u32(v >> 32);
}

// Linear probing that ends at the first empty slot; Insert keeps at least half of the slots empty,
// so the loop terminates. The returned pointer goes into m_slot and is stale after the next Insert
// that grows the table, so callers copy the value at once.
void** CDecoder::Find(const Key& key) {
    u32 mask = m_slot.Count() - 1;
    for (u32 i = Hash(key.offset, key.count, key.tag) & mask;; i = (i + 1) & mask) {
        Slot& slot = m_slot[i];
        if (!slot.native)
            return nullptr;
        if (slot.key.offset == key.offset && slot.key.count == key.count && slot.key.tag == key.tag)
            return &slot.native;
    }
}

// Precondition: the key is not present yet, since no duplicate is looked for, and native is not
// null, since null marks an empty slot.
void CDecoder::Insert(const Key& key, void* native) {
    // Keeps the table at most half full: 64 slots take 32 entries, and the 33rd gives 66 > 64 and
    // doubles to 128. Doubling from 64 keeps the size a power of two, which the mask needs.
    if ((m_count + 1) * 2 > m_slot.Count()) {
        TArray<Slot> old;
        old.Assign(m_slot.Ptr(), m_slot.Count());
        u32 slots = m_slot.Count() * 2;
        m_slot.Truncate(0);
        m_slot.GrowCount(slots, true);
        m_count = 0;
        // The entries have to be placed anew because the mask has changed. The recursive calls
        // cannot grow the table again, as the old entries fill about a quarter of the new size.
        for (const Slot& slot : old)
            if (slot.native)
                Insert(slot.key, slot.native);
    }
    u32 mask = m_slot.Count() - 1;
    u32 i = Hash(key.offset, key.count, key.tag) & mask;
    while (m_slot[i].native)
        i = (i + 1) & mask;
    m_slot[i] = {key, native};
    ++m_count;
}

void* CDecoder::Alloc(u64 bytes) {
    // Callers bound their sizes by the chunk first; the native form is a few
    // times the disk form at most.
    ASSERT(bytes < MAX_ALLOC);
    // A request for zero bytes still takes one, so that an empty block has an address of its own
    // to record. The zeroing also supplies string terminators.
    return m_heap->AllocZero(bytes ? std::size_t(bytes) : 1);
}

bool CDecoder::ReadPointerTable(u32 offset) {
    // Offset 0 means there is no table; the list stays empty and any non-null pointer in the chunk
    // is then rejected.
    if (!offset)
        return true;
    if (offset > m_bytes || m_bytes - offset < 4)
        return Fail(kBadTable);
    u32 count = PackReadU32(m_data + offset);
    // Dividing the space left, rather than multiplying count by 4, keeps a huge count from
    // wrapping around in 32 bits.
    if (count > (m_bytes - offset - 4) / 4)
        return Fail(kBadTable);
    m_pointers.GrowCount(count, false);
    for (u32 i = 0; i < count; ++i) {
        u32 position = PackReadU32(m_data + offset + 4 + 4 * i);
        // Ascending, and each pointer field inside the data before the table.
        if ((i && position <= m_pointers[i - 1]) || position > offset || offset - position < 4)
            return Fail(kBadTable);
        m_pointers[i] = position;
    }
    return true;
}

// The caller must have checked that four bytes at `at` lie in the chunk. A null pointer need not
// be listed and leaves *target untouched. A returned target is below m_bytes, so callers can
// compute m_bytes - target without wrapping.
bool CDecoder::Target(u32 at, u32* target, bool* isNull) {
    u32 value = PackReadU32(m_data + at);
    *isNull = value == 0;
    if (!value)
        return true;
    // Only listed pointers are pointers.
    u32 lo = 0, hi = m_pointers.Count();
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        if (m_pointers[mid] < at)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == m_pointers.Count() || m_pointers[lo] != at)
        return Fail(kBadPointer);
    // The stored value is a signed distance from the field itself: a field at 100 holding -20
    // refers to offset 80. The sum is done in 64 bits so that neither sign can wrap back into
    // range.
    i64 t = i64(at) + i64(i32(value));
    if (t < 0 || t >= i64(m_bytes))
        return Fail(kBadPointer);
    *target = u32(t);
    return true;
}

// Finds the terminator within the chunk, then copies the string once; later pointers to the same
// start with the same width share that copy.
bool CDecoder::String(u32 offset, bool wide, void** native) {
    Key key = {offset, 0, wide ? &kWideTag : &kNarrowTag};
    if (void** known = Find(key)) {
        *native = *known;
        return true;
    }
    u32 unit = wide ? 2 : 1;
    u32 length = 0;
    for (;; ++length) {
        u64 at = u64(offset) + u64(length) * unit;
        if (at + unit > m_bytes)
            return Fail(kBadString);
        if (wide ? PackReadU16(m_data + at) == 0 : m_data[at] == 0)
            break;
    }
    // The terminator is charged too: a wide string of 3 units costs 8 bytes. Strings starting
    // inside one another have different keys, so each is paid for in full.
    if (!Spend(u64(length + 1) * unit))
        return false;
    void* copy = Alloc(u64(length + 1) * unit);
    // Copies only the text; the terminator is the zeroed unit left at the end of the allocation.
    std::memcpy(copy, m_data + offset, std::size_t(length) * unit);
    Insert(key, copy);
    *native = copy;
    return true;
}

// A block of `count` structures of def at offset: found when already
// decoded, else allocated, recorded and queued.
bool CDecoder::Block(u32 offset, u32 count, const PackTypeDef* def, void** native) {
    Key key = {offset, count, def};
    if (void** known = Find(key)) {
        *native = *known;
        return true;
    }
    u32 diskSize = PackTypeDefDiskSize(def);
    // A structure without disk bytes counts as one, so that the chunk's size still limits count
    // and with it the native allocation.
    u64 need = u64(count) * (diskSize ? diskSize : 1);
    if (need > m_bytes - offset)
        return Fail(count == 1 ? kDamaged : kBadCount);
    if (!Spend(need))
        return false;
    // The end entry's native offset is the size of one native structure, hence the stride between
    // array elements.
    u64 nativeBytes = u64(count) * PackTypeDefEnd(def)->nativeOffset;
    void* block = Alloc(nativeBytes);
    // Recorded before its contents are decoded, so a pointer back to this block, even from within
    // itself, finds the same address instead of queueing it again.
    Insert(key, block);
    m_jobs.Add({offset, count, def, static_cast<byte*>(block)});
    *native = block;
    return true;
}

// Decodes an array whose element layout is stored in the chunk as a field list. Elements are
// copied as they are on disk, and the list is passed on with its names resolved so that the reader
// can interpret them. A missing list or missing data is accepted only when count is 0.
bool CDecoder::Described(u32 at, PackDescribedArray* out) {
    u32 count = PackReadU32(m_data + at);
    if (count >= MAX_VARIABLE_ARRAY_COUNT)
        return Fail(kBadCount);
    u32 fieldsAt = 0, dataAt = 0;
    bool noFields = true, noData = true;
    if (!Target(at + 4, &fieldsAt, &noFields) || !Target(at + 8, &dataAt, &noData))
        return false;
    out->count = count;
    if (noFields)
        return count == 0 || Fail(kBadFields);
    // The list: 8-byte entries through the one with code 0.
    u32 entries = 0;
    u64 elementBytes = 0;
    for (;; ++entries) {
        u64 e = u64(fieldsAt) + u64(entries) * 8;
        if (e + 8 > m_bytes)
            return Fail(kBadFields);
        u32 code = PackReadU32(m_data + e);
        if (!code)
            break;
        // Only codes with a known nonzero size may appear, since the element size is the sum of
        // these sizes.
        if (code >= PACK_TYPE_COUNT || !s_typeSize[code])
            return Fail(kBadFields);
        elementBytes += s_typeSize[code];
    }
    if (!Spend(u64(entries + 1) * 8))
        return false;
    PackField* fields = static_cast<PackField*>(Alloc(u64(entries + 1) * sizeof(PackField)));
    // Runs through the entry with code 0 as well, so the native list keeps its end mark.
    for (u32 i = 0; i <= entries; ++i) {
        u32 e = fieldsAt + i * 8;
        fields[i].code = PackReadU32(m_data + e);
        u32 nameAt = 0;
        bool noName = true;
        if (!Target(e + 4, &nameAt, &noName))
            return false;
        void* name = nullptr;
        if (!noName && !String(nameAt, false, &name))
            return false;
        fields[i].name = static_cast<const char*>(name);
    }
    out->fields = fields;
    if (noData)
        return count == 0 || Fail(kBadCount);
    // With fields of 4 and 12 bytes an element takes 16, so a count of 10 needs 160 bytes at
    // dataAt.
    u64 dataBytes = u64(count) * elementBytes;
    // If Spend fails, its own message has been recorded already and stays in place of kBadCount.
    if (dataBytes > m_bytes - dataAt || !Spend(dataBytes))
        return Fail(kBadCount);
    void* copy = Alloc(dataBytes);
    std::memcpy(copy, m_data + dataAt, std::size_t(dataBytes));
    out->data = copy;
    return true;
}

// Walks the fields in order, advancing `at` by disk sizes while the native position comes from
// each field's nativeOffset. Inline structures recurse, to a depth set by the type definitions;
// structures behind pointers go to Block and are only queued, so the data cannot deepen the
// recursion.
bool CDecoder::DecodeStruct(const PackTypeDef* def, u32 offset, byte* native) {
    u32 at = offset;
    for (const PackTypeDef* f = def; MASK_TYPE(f->type) != PACK_TYPE_END; ++f) {
        u32 size = PackFieldDiskSize(*f);
        // `at` never passes m_bytes, because it moves on only by a size that passed this test; the
        // subtraction therefore cannot wrap.
        if (size > m_bytes - at)
            return Fail(kDamaged);
        byte* dest = native + f->nativeOffset;
        u32 code = MASK_TYPE(f->type);
        switch (code) {
            case PACK_TYPE_FIXED_ARRAY: {
                u32 elementDisk = PackTypeDefDiskSize(f->referenceType);
                u32 elementNative = PackTypeDefEnd(f->referenceType)->nativeOffset;
                // The elements lie inline on both sides but with different strides, one for the
                // disk form and one for the native form.
                for (u32 i = 0; i < f->arrayCount; ++i)
                    if (!DecodeStruct(f->referenceType, at + i * elementDisk, dest + std::size_t(i) * elementNative))
                        return false;
                break;
            }
            case PACK_TYPE_STRUCT:
                if (!DecodeStruct(f->referenceType, at, dest))
                    return false;
                break;
            case PACK_TYPE_ARRAY:
            case PACK_TYPE_POINTER_ARRAY: {
                u32 count = PackReadU32(m_data + at);
                if (count >= MAX_VARIABLE_ARRAY_COUNT)
                    return Fail(kBadCount);
                u32 target = 0;
                bool isNull = true;
                if (!Target(at + 4, &target, &isNull))
                    return false;
                // With count 0 the data pointer stays null even if the disk pointer had a valid
                // target.
                PackArray<void> array = {count, nullptr};
                if (count && isNull)
                    return Fail(kBadCount);
                if (count && code == PACK_TYPE_ARRAY && !Block(target, count, f->referenceType, &array.data))
                    return false;
                if (count && code == PACK_TYPE_POINTER_ARRAY) {
                    // count pointers, each listed, each to one structure.
                    if (u64(count) * 4 > m_bytes - target)
                        return Fail(kBadCount);
                    // These pointer lists are not recorded for sharing, so each use pays again,
                    // even when several fields refer to the same list.
                    if (!Spend(u64(count) * 4))
                        return false;
                    void** table = static_cast<void**>(Alloc(u64(count) * sizeof(void*)));
                    for (u32 k = 0; k < count; ++k) {
                        u32 element = 0;
                        bool elementNull = true;
                        // Each entry is relative to its own position, not to the start of the
                        // list, and must itself be in the pointer table.
                        if (!Target(target + 4 * k, &element, &elementNull))
                            return false;
                        if (elementNull)
                            return Fail(kBadPointer);
                        if (!Block(element, 1, f->referenceType, &table[k]))
                            return false;
                    }
                    array.data = table;
                }
                std::memcpy(dest, &array, sizeof array);
                break;
            }
            case PACK_TYPE_DESCRIBED: {
                PackDescribedArray array = {0, nullptr, nullptr};
                if (!Described(at, &array))
                    return false;
                std::memcpy(dest, &array, sizeof array);
                break;
            }
            case PACK_TYPE_POINTER:
            case PACK_TYPE_WSTRING:
            case PACK_TYPE_STRING:
            case PACK_TYPE_FILENAME:
            case PACK_TYPE_FILEREF: {
                u32 target = 0;
                bool isNull = true;
                if (!Target(at, &target, &isNull))
                    return false;
                void* pointer = nullptr;
                if (!isNull) {
                    // Of the string kinds only PACK_TYPE_STRING is narrow; the others are read as
                    // 16-bit units.
                    bool ok = code == PACK_TYPE_POINTER ? Block(target, 1, f->referenceType, &pointer)
                                                        : String(target, code != PACK_TYPE_STRING, &pointer);
                    if (!ok)
                        return false;
                }
                std::memcpy(dest, &pointer, sizeof pointer);
                break;
            }
            default:
                // Plain values have the same form on disk and in memory, so their bytes are copied
                // unchanged.
                std::memcpy(dest, m_data + at, size);
                break;
        }
        at += size;
    }
    return true;
}

void* CDecoder::Decode(const PackTypeDef* def) {
    void* root = nullptr;
    if (!Block(0, 1, def, &root))
        return nullptr;
    // Blocks reached through pointers are queued, not decoded recursively.
    for (u32 i = 0; i < m_jobs.Count(); ++i) {
        // Taken by value: DecodeStruct may add jobs, and the array may move its elements when it
        // grows.
        Job job = m_jobs[i];
        u32 diskSize = PackTypeDefDiskSize(job.def);
        u32 nativeSize = PackTypeDefEnd(job.def)->nativeOffset;
        for (u32 k = 0; k < job.count; ++k)
            if (!DecodeStruct(job.def, job.offset + k * diskSize, job.native + std::size_t(k) * nativeSize))
                return nullptr;
    }
    return root;
}

}  // namespace

// Returns the root structure, or null on failure. The result lives in the caller's heap and is
// valid only as long as that memory; blocks allocated before a failure are not released here.
void* PackDecodeChunk(const byte* data, u32 bytes, u32 pointerTableOffset, const PackTypeDef* def,
                      CTempHeap* heap, const char** error) {
    ASSERT(def && heap);
    CDecoder decoder(data, bytes, heap);
    void* root = nullptr;
    if (data && decoder.ReadPointerTable(pointerTableOffset))
        root = decoder.Decode(def);
    // Null data fails without a recorded message and is reported as kDamaged. The messages are
    // static arrays, so the pointer outlives the decoder.
    if (error)
        *error = root ? nullptr : (decoder.Error() ? decoder.Error() : kDamaged);
    return root;
}
