// Intrusive hash table. Entries carry their own link record (stored hash,
// a link on the list of all entries, a link that ties the entry to its word
// of the lookup array) and their key, so inserting allocates nothing but the
// lookup array. The slot count is a power of two of at least 8 and doubles by
// itself when a slot (stored hash AND slot count - 1) holds 4 or more
// entries, up to the slot limit (1024 unless changed). Among entries with
// equal stored hashes a lookup finds the one inserted first.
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

// HashBytes of zero bytes, and where every hash starts.
constexpr u32 HASH_BYTES_START = 0x325d1eae;

// The byte table behind HashBytes (also summed by the compressor's rolling hash).
extern const u32 g_hashByteTable[256];

// For each value c of a first byte: h, the hash after that byte, and
// T[h >> 24] ^ (h >> 6), the part of the next step that depends on h alone.
struct CHashFirstStep {
    u32 h;
    u32 next;
};
struct CHashFirstSteps {
    CHashFirstStep step[256];
};
extern const CHashFirstSteps g_hashFirstSteps;

// HashBytes of the four bytes of a 32-bit value as they lie in memory,
// inline for value keys. The first step and half of the second come from
// one table entry, so only the last two steps wait on a table word chosen
// by the hash itself.
inline u32 HashBytes4(const void* data) {
    const u8* p = static_cast<const u8*>(data);
    const CHashFirstStep& first = g_hashFirstSteps.step[p[0]];
    u32 h = first.h + (first.next ^ g_hashByteTable[p[1]]);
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

    // The lookup array. The table's slots (hash AND mask, their count and
    // the growth rule) are kept as a count and a rule; the entries lie in an
    // open-addressed array of one word per entry, probed linearly from hash
    // AND the array's own mask. A used word holds the entry's address with
    // the high 16 bits of its stored hash above it, so a lookup reads the
    // words side by side and touches only entries whose hash shares those
    // bits (it then compares the stored hash and the key). A new entry takes
    // the first never-used word along its probe, never a freed one, so the
    // entries of one hash lie in insertion order. The array holds at least
    // twice the entries and is rebuilt from the full list (in its order)
    // when three quarters of it have been used.
    //
    // The entry's slot link is laid out so that CLink::Unlink, also run by
    // an entry's destructor, sets bit 0 of the word: its previous link lies
    // one word before the word, so the word is that link's next-node word,
    // and its own next-node word is the word with bit 0 set, which makes the
    // link after it the link itself. Lookups pass over a word with bit 0 set
    // as a freed one.
    using CSlotWord = unsigned_ptr;
    static constexpr CSlotWord WORD_EMPTY = 0;            // never used
    static constexpr u32 WORD_TAG_SHIFT = 48;             // the hash's high bits lie above the address
    static constexpr CSlotWord WORD_ADDRESS = (CSlotWord(1) << WORD_TAG_SHIFT) - 1;
    static_assert(sizeof(CSlotWord) == 8, "the lookup words hold a 48-bit address and 16 bits of hash");
    static CSlotWord WordTag(u32 hash) { return CSlotWord(hash >> 16) << WORD_TAG_SHIFT; }

    class CSlotArray {
    public:
        ~CSlotArray() { MemFree(m_block); }
        // The table's slot count (0 while uninitialised).
        u32 Count() const { return m_count; }
        void SetCount(u32 count) { m_count = count; }
        const CSlotWord* Words() const { return m_words; }
        u32 WordMask() const { return m_wordMask; }
        // Whether one more entry fits without a rebuild.
        bool HasRoom() const { return u64(m_used + 1) * 4 <= u64(m_wordMask + 1) * 3; }
        // Replaces the array by an empty one for `entries` entries; the old
        // block is returned for the caller to free.
        void* Reset(u32 entries);
        // Puts the entry into the first never-used word of its probe and
        // links its slot link (free) to that word.
        void Place(void* entry, CLink* link, u32 hash);
        // Entries whose stored hash AND mask equals slot, counted up to limit
        // (entries at `linkOffset` hold their stored hash).
        u32 CountInSlot(u32 slot, u32 mask, u32 limit, u32 offset) const;

    private:
        // Without a block: one never-used word, so a lookup needs no test.
        static const CSlotWord s_noWords[1];

        void*            m_block = nullptr;
        CSlotWord*       m_words = const_cast<CSlotWord*>(s_noWords);
        u32              m_wordMask = 0;
        u32              m_used = 0;   // words used since the last rebuild
        u32              m_count = 0;
    };

    // Rebuilds the lookup array from the full list with room for one more.
    void RebuildWords(u32 extra);

    CListBase  m_fullList;
    u32        m_offset = 0;
    CSlotArray m_slotListArray;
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
        const u32 hash = key.GetHash();
        // An uninitialised table has one never-used word.
        const CSlotWord* words = m_slotListArray.Words();
        const u32 mask = m_slotListArray.WordMask();
        // A word XOR the tag is the entry's address when the word's hash
        // bits match and bit 0 is clear (not freed); a never-used word
        // gives the tag itself. Few operations wait on the word (a lookup
        // mostly misses the cache on it and on its entry), so lookups one
        // after another keep more of their misses in flight together.
        const CSlotWord tag = WordTag(hash);
        constexpr CSlotWord TAG_AND_FREED = ~WORD_ADDRESS | 1;
        for (u32 i = hash & mask;; i = (i + 1) & mask) {
            const CSlotWord entryBits = words[i] ^ tag;
            if (!(entryBits & TAG_AND_FREED)) {
                // Null only for a never-used word under a tag of 0.
                const T* entry = reinterpret_cast<const T*>(entryBits);
                if (!entry)
                    return nullptr;
                if (LinkOf(entry)->m_hash == hash && KeyOf(entry) == key)
                    return const_cast<T*>(entry);
            } else if (entryBits == tag) {
                return nullptr;   // a never-used word ends the probe
            }
        }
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

// Equality of two terminated strings, units compared as they stand or with
// ASCII letters folded ('A'-'Z' as 'a'-'z'), as !StrCmp / !StrCmpI decide
// it. Eight bytes of each string are compared at a time while neither read
// crosses a page: such a read may pass the terminator but touches no page
// the string does not. Builds with sanitizers compare unit by unit (the
// sanitizers flag any read past an allocation).
#if defined(ZX_SANITIZE) || defined(__SANITIZE_ADDRESS__)
#define ZX_HASH_WORD_COMPARE 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer)
#define ZX_HASH_WORD_COMPARE 0
#endif
#endif
#ifndef ZX_HASH_WORD_COMPARE
#define ZX_HASH_WORD_COMPARE 1
#endif

namespace HashKeyDetail {

#if ZX_HASH_WORD_COMPARE
// Whether the processor compares 64 bytes at a time (AVX-512); set at start.
extern bool g_vectorCompare;
// The same equality, 64 bytes of each string at a time while neither read
// crosses a page (see below). Only while g_vectorCompare is set.
bool StrEqualVector(const char* a, const char* b, bool fold);
bool StrEqualVector(const wchar* a, const wchar* b, bool fold);
#endif

template <typename C>
inline C FoldUnit(C c) { return (c >= C('A') && c <= C('Z')) ? C(c + 32) : c; }

// Lane masks for units of C packed into a u64.
template <typename C>
struct TLanes {
    static constexpr u64 ONES = sizeof(C) == 1 ? 0x0101010101010101ull : 0x0001000100010001ull;
    static constexpr u64 HIGH = ONES << (8 * sizeof(C) - 1);
};

// The word with every unit 'A'-'Z' turned into 'a'-'z'.
template <typename C>
inline u64 FoldWord(u64 x) {
    using L = TLanes<C>;
    u64 low = x & ~L::HIGH;                                  // no carry leaves a lane
    u64 geA = low + (L::HIGH - L::ONES * 'A');               // high bit: unit >= 'A'
    u64 gtZ = low + (L::HIGH - L::ONES * ('Z' + 1));         // high bit: unit > 'Z'
    u64 upper = geA & ~gtZ & ~x & L::HIGH;
    return x | (upper >> (8 * sizeof(C) - 6));               // the high bit moved to 0x20
}

template <typename C>
inline bool HasZeroUnit(u64 x) {
    using L = TLanes<C>;
    return ((x - L::ONES) & ~x & L::HIGH) != 0;
}

// One unit of the comparison, shared by every form: true when this unit
// decides (`equal` then holds the answer: the units differ, or both strings
// end here), otherwise both strings move on by one unit.
template <typename C, bool FOLD>
inline bool StrEqualUnit(const C*& x, const C*& y, bool& equal) {
    typedef std::conditional_t<sizeof(C) == 1, u8, u16> U;
    const U u = FOLD ? FoldUnit(U(*x)) : U(*x);
    if (u != (FOLD ? FoldUnit(U(*y)) : U(*y))) {
        equal = false;
        return true;
    }
    if (!u) {
        equal = true;
        return true;
    }
    ++x;
    ++y;
    return false;
}

template <typename C, bool FOLD>
inline bool StrEqual(const C* a, const C* b) {
#if ZX_HASH_WORD_COMPARE
    if (g_vectorCompare)
        return StrEqualVector(a, b, FOLD);
#endif
    const C* x = a;
    const C* y = b;
    for (;;) {
#if ZX_HASH_WORD_COMPARE
        constexpr unsigned_ptr PAGE = 4096;
        constexpr u32 UNITS = 8 / sizeof(C);
        while (((reinterpret_cast<unsigned_ptr>(x) & (PAGE - 1)) <= PAGE - 8) &&
               ((reinterpret_cast<unsigned_ptr>(y) & (PAGE - 1)) <= PAGE - 8)) {
            u64 wx, wy;
            __builtin_memcpy(&wx, x, 8);
            __builtin_memcpy(&wy, y, 8);
            if (FOLD) {
                wx = FoldWord<C>(wx);
                wy = FoldWord<C>(wy);
            }
            if (wx != wy) {
                // The units up to the first difference or terminator decide.
                const C* ux = x;
                const C* uy = y;
                bool equal;
                for (u32 i = 0; i < UNITS; ++i) {
                    if (StrEqualUnit<C, FOLD>(ux, uy, equal))
                        return equal;
                }
            }
            if (HasZeroUnit<C>(wx))
                return true;
            x += UNITS;
            y += UNITS;
        }
#endif
        // One unit (near a page end, or every unit in sanitizer builds).
        bool equal;
        if (StrEqualUnit<C, FOLD>(x, y, equal))
            return equal;
    }
}

}  // namespace HashKeyDetail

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
               HashKeyDetail::StrEqual<C, false>(this->NonNull(this->m_str), this->NonNull(other.m_str));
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
               HashKeyDetail::StrEqual<C, true>(this->NonNull(this->m_str), this->NonNull(other.m_str));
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
