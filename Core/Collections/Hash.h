// Intrusive hash table. Entries carry their own link record (stored hash,
// a link on the list of all entries, a link on the list of their slot) and
// their key, so inserting allocates nothing but the slot array. The slot
// count is a power of two of at least 8 and doubles by itself when a slot
// holds 4 or more entries, up to the slot limit (1024 unless changed).
//
// An entry type embeds a CHashLink and either derives from its key class or
// provides `const K& GetKey() const`:
//
//     struct CEntry : THashKeyStr<wchar, THashKeyStrCmpI<wchar>> {
//         CHashLink m_link;
//     };
//     THash<CEntry, THashKeyStrCmpI<wchar>> table;
//     table.Init(LIST_LINK_OFFSET(CEntry, m_link), 0);
//     table.Insert(entry, entry->GetHash());
//     CEntry* e = table.Find(THashKeyStrPtr<wchar, THashKeyStrCmpI<wchar>>(path));
#pragma once

#include <type_traits>

#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Core/Collections/List.h"

constexpr u32 HASH_MIN_SLOTS           = 8;
constexpr u32 HASH_DEFAULT_SLOT_LIMIT  = 1024;
constexpr u32 HASH_GROW_ENTRIES        = 4;   // entries in one slot that make the table double

// The link record an entry embeds: stored hash, full-list link, slot link.
struct CHashLink {
    u32   m_hash = 0;
    CLink m_fullLink;
    CLink m_slotLink;
};

// Link offsets inside the record, for 64-bit pointers as for any other size.
constexpr u32 HASH_FULL_LINK_OFFSET = u32(offsetof(CHashLink, m_fullLink));
constexpr u32 HASH_SLOT_LINK_OFFSET = u32(offsetof(CHashLink, m_slotLink));

u32 HashBytes(const void* data, u32 bytes);

// The byte table behind HashBytes (also summed by the compressor's rolling hash).
extern const u32 g_hashByteTable[256];

// HashBytes of the four bytes of a 32-bit value as they lie in memory,
// unrolled and inline for value keys.
inline u32 HashBytes4(const void* data) {
    const u8* p = static_cast<const u8*>(data);
    u32 h = 0x325d1eae;
    h = h + (g_hashByteTable[h >> 24] ^ g_hashByteTable[p[0]] ^ (h >> 6));
    h = h + (g_hashByteTable[h >> 24] ^ g_hashByteTable[p[1]] ^ (h >> 6));
    h = h + (g_hashByteTable[h >> 24] ^ g_hashByteTable[p[2]] ^ (h >> 6));
    h = h + (g_hashByteTable[h >> 24] ^ g_hashByteTable[p[3]] ^ (h >> 6));
    return h;
}

// The untyped table; THash adds the entry and key types.
class CHashBase {
public:
    CHashBase() = default;
    ~CHashBase() { Destroy(); }
    CHashBase(const CHashBase&) = delete;
    CHashBase& operator=(const CHashBase&) = delete;

    // offset: where the entry's CHashLink lies. slots is raised to a power of
    // two of at least 8. A table is initialised once.
    void Init(u32 offset, u32 slots);

    // 0 changes nothing; otherwise the limit becomes max(n, 8).
    void SetSlotLimit(u32 n);

    // Rehashes into `count` slots (a power of two, at least 2).
    void SetSlotCount(u32 count);

    // Unlinks every entry (they are neither freed nor destroyed), frees the
    // slot array and leaves the table uninitialised.
    void Destroy();

    u32 SlotCount() const { return m_slotListArray.Count(); }
    u32 SlotLimit() const { return m_slotLimit; }
    u32 Offset() const { return m_offset; }

    CHashLink* LinkOf(const void* entry) const {
        return reinterpret_cast<CHashLink*>(reinterpret_cast<unsigned_ptr>(entry) + m_offset);
    }

protected:
    void InsertEntry(void* entry, u32 hash);
    void RemoveEntry(void* entry);

    void* SlotHead(u32 hash) const {
        if (!m_slotMask)
            return nullptr;
        return m_slotListArray.Ptr()[hash & m_slotMask].HeadNode();
    }
    void* SlotNext(const void* entry) const {
        unsigned_ptr next = LinkOf(entry)->m_slotLink.m_nextNode;
        return TermCheck(next) ? nullptr : reinterpret_cast<void*>(next);
    }

    // The slot lists: constructed in place, rebuilt whole by every slot-count
    // change (lists refer to themselves, so they are never moved as bytes).
    class CSlotLists {
    public:
        ~CSlotLists() { Reset(0, 0); }
        void Reset(u32 count, u32 linkOffset);
        u32 Count() const { return m_count; }
        CListBase* Ptr() const { return m_lists; }

    private:
        CListBase* m_lists = nullptr;
        u32        m_count = 0;
    };

    CListBase  m_fullList;
    u32        m_offset = 0;
    CSlotLists m_slotListArray;
    u32        m_slotMask = 0;
    u32        m_slotLimit = HASH_DEFAULT_SLOT_LIMIT;
};

template <typename T, typename K = T>
class THash : public CHashBase {
public:
    // Links the entry; its key must not be in the table yet (check with Find).
    void Insert(T* entry, u32 hash) { InsertEntry(entry, hash); }
    void Remove(T* entry) { RemoveEntry(entry); }

    // The entry whose stored hash and key equal the key's, or null.
    template <typename Q>
    T* Find(const Q& key) const {
        u32 hash = key.GetHash();
        for (void* e = SlotHead(hash); e; e = SlotNext(e)) {
            if (LinkOf(e)->m_hash == hash && KeyOf(static_cast<const T*>(e)) == key)
                return static_cast<T*>(e);
        }
        return nullptr;
    }

    // All entries in insertion order.
    T* Head() const { return static_cast<T*>(m_fullList.HeadNode()); }
    T* Next(const T* entry) const { return static_cast<T*>(m_fullList.NextNode(entry)); }

private:
    static const K& KeyOf(const T* entry) {
        if constexpr (std::is_base_of_v<K, T>)
            return *entry;
        else
            return entry->GetKey();
    }
};

// ---------------------------------------------------------------------------
// Keys.

// The base of string keys: one string pointer (null allowed).
template <typename C>
class THashKeyStrBase {
public:
    THashKeyStrBase() = default;
    explicit THashKeyStrBase(const C* str) : m_str(str) {}
    virtual ~THashKeyStrBase() = default;

    const C* GetString() const { return m_str; }

protected:
    static const C* NonNull(const C* str) {
        static const C s_empty[1] = {0};
        return str ? str : s_empty;
    }
    static bool SameNull(const C* a, const C* b) { return !a == !b; }

    const C* m_str = nullptr;
};

// Whole-string hash and comparison.
template <typename C>
class THashKeyStrCmp : public THashKeyStrBase<C> {
public:
    using THashKeyStrBase<C>::THashKeyStrBase;
    u32 GetHash() const { return StrHash(this->NonNull(this->m_str)); }
    bool operator==(const THashKeyStrCmp& other) const {
        return this->SameNull(this->m_str, other.m_str) &&
               !StrCmp(this->NonNull(this->m_str), this->NonNull(other.m_str));
    }
};

// Hash and comparison that ignore the case of ASCII letters.
template <typename C>
class THashKeyStrCmpI : public THashKeyStrBase<C> {
public:
    using THashKeyStrBase<C>::THashKeyStrBase;
    u32 GetHash() const { return StrHashI(this->NonNull(this->m_str)); }
    bool operator==(const THashKeyStrCmpI& other) const {
        return this->SameNull(this->m_str, other.m_str) &&
               !StrCmpI(this->NonNull(this->m_str), this->NonNull(other.m_str));
    }
};

// A key that owns a heap copy of its string.
template <typename C, typename P = THashKeyStrCmp<C>>
class THashKeyStr : public P {
public:
    THashKeyStr() = default;
    explicit THashKeyStr(const C* str) { SetString(str); }
    ~THashKeyStr() override { MemFree(const_cast<C*>(this->m_str)); }
    THashKeyStr(const THashKeyStr&) = delete;
    THashKeyStr& operator=(const THashKeyStr&) = delete;

    // Takes a copy of str (null allowed) and frees the old copy; the copy is
    // made first, so str may be the key's own string.
    void SetString(const C* str) {
        C* copy = str ? StrDup(str) : nullptr;
        MemFree(const_cast<C*>(this->m_str));
        this->m_str = copy;
    }
};

// A key that borrows a string owned by the entry (or, for a lookup, by the caller).
template <typename C, typename P = THashKeyStrCmp<C>>
class THashKeyStrPtr : public P {
public:
    THashKeyStrPtr() = default;
    explicit THashKeyStrPtr(const C* str) : P(str) {}
    void SetString(const C* str) { this->m_str = str; }
};

// A 32-bit value key.
template <typename V = unsigned>
class THashKeyVal {
    static_assert(sizeof(V) == 4, "value keys are 32-bit");

public:
    THashKeyVal() = default;
    explicit THashKeyVal(V value) : m_value(value) {}
    virtual ~THashKeyVal() = default;

    u32 GetHash() const { return HashBytes4(&m_value); }
    bool operator==(const THashKeyVal& other) const { return m_value == other.m_value; }
    V GetValue() const { return m_value; }
    void SetValue(V value) { m_value = value; }

protected:
    V m_value{};
};
