// Out-of-line hash table operations and the byte hash.
#include "Core/Collections/Hash.h"

#include <cstddef>
#include <cstdint>

#if ZX_HASH_WORD_COMPARE && defined(__x86_64__)
#include <immintrin.h>
#endif

#include "Core/Basics/BitMath.h"
#include "Core/Collections/Array.h"

// 256 distinct, well-mixed words; they only spread keys within one run. The
// compressor's rolling hash sums the same words.
constexpr u32 g_hashByteTable[256] = {
    0x2eb3c21d, 0xa6f1d482, 0xbe24628f, 0x35699e30, 0xa1b965f4, 0x8009454f,
    0x724c81ec, 0x51a8749b, 0x747ea2ea, 0x1f4532e1, 0xc916ab3c, 0x41c98ac3,
    0x368cb0a6, 0x3cb13d09, 0x055bdef6, 0xe0bbdb7b, 0x983aa92f, 0x00cc4d19,
    0x971d80ab, 0x75521255, 0x2b7f7f86, 0x83914f64, 0x5a4485ac, 0x100b9ed7,
    0x1825f10d, 0x0dca2f6a, 0x7bd2634c, 0xf5407269, 0xdb4c4f7b, 0x92233300,
    0x7de1d510, 0xb45c6316, 0x0f4d3872, 0x72f3454f, 0xa8e40225, 0x4963bab0,
    0x111ac529, 0x599dc6f7, 0x93d108c3, 0x81daa383, 0xb43343a1, 0xcbe531df,
    0x24851729, 0xa792922a, 0x918175ce, 0x302278a8, 0x7019e937, 0x52ebf438,
    0x0a691e37, 0x763e79ad, 0x743aae49, 0xb1a1f2e1, 0x4f4f52da, 0xa71a5eb1,
    0xb6513356, 0xd4367d77, 0x23ce3c71, 0x0043c714, 0x844f1705, 0xdd9e0ec1,
    0x82bb9698, 0xcbc87656, 0xa17b3c8f, 0x1d5c5d7b, 0x1cbbf170, 0x29a88f1d,
    0xb8bb18fb, 0x6c6ad50e, 0x3e46f143, 0x99a4fc72, 0x8a8bb259, 0xaed5bdfc,
    0x8d8553c0, 0x1d86a66f, 0x03c367a8, 0x1ec11786, 0xee954551, 0x0555c6df,
    0x72403c08, 0x1bfa1137, 0xb5c554e1, 0x7441bcd2, 0xb48216e8, 0x40bf0048,
    0xa0ee15b4, 0x96a7eea1, 0x98f8a0fd, 0x0e3335a7, 0xebcb1cca, 0x7453424e,
    0x05234c6d, 0xa6f2b568, 0x39ac2c65, 0x14d23c6f, 0x57e00235, 0xc6589373,
    0x6dd3aee7, 0xc376cc66, 0x897b2307, 0x6343e5c3, 0x9eba2304, 0x6bd1a506,
    0x00a05f50, 0x0385cdbc, 0xd78101da, 0x6ca266ac, 0xbb2dc749, 0x8493cd8c,
    0x336bd182, 0x3741519b, 0xb109ac94, 0x813cb177, 0x0f7c9370, 0xcde95015,
    0xfb354461, 0x64ed82f2, 0x41ce6808, 0xc9643c37, 0xa70fa9c0, 0xa4005729,
    0x927b52d8, 0x42f6791f, 0xcab4adae, 0xc5ab61d6, 0x79d452d9, 0x157c85d0,
    0x4e08f3a3, 0x06c41fc2, 0x45a39c19, 0xd20f0841, 0x57e774b8, 0xaf5b0cc3,
    0xa23864a4, 0xa1d0f7bd, 0x3349f8e4, 0x86039fe8, 0xd953eff2, 0x650d04e1,
    0x46980cad, 0x5299106c, 0x1adea7cd, 0xf04895b4, 0x3f62c0e0, 0xa352437f,
    0xc34d6363, 0x0786cf50, 0x0e6c9d8a, 0x776e37e1, 0x6ba7eee8, 0xe9660c62,
    0x116b5e0b, 0x0f6a3645, 0xbd82131b, 0xd319aec0, 0x553d320b, 0x47612dcf,
    0x7c0a77f5, 0x381ec437, 0xa24494ae, 0xcdc895a9, 0x586d7a91, 0xc2f49745,
    0x2acbd1f0, 0x47c1c8e1, 0x7d015bf6, 0x7511b6a9, 0x2e89a193, 0x498d8347,
    0x123d6faa, 0x102301eb, 0x17a43c52, 0x1355ef2d, 0x86e29eed, 0x64517f89,
    0xe8a6849d, 0x2e8f9cb0, 0xef54f7c3, 0xaac3a919, 0xacf748a0, 0x3b1e1b78,
    0x0df9faee, 0x796893ba, 0x2070e652, 0x97a12dcc, 0x75704f28, 0x70a924fb,
    0x1bfc419c, 0x52b85c1f, 0x6211cc67, 0x1db57ff0, 0xa1a8e901, 0x5ada36da,
    0xb42e37d4, 0x91d6a7d1, 0xa357f38e, 0x09e447f0, 0x25215be0, 0x1e33c095,
    0x533e80ac, 0xe8301d95, 0x83d9ba21, 0x3b0e7d2e, 0x3a8a8d6c, 0xa7cbf6bd,
    0xc4e2a6a7, 0xd50577a9, 0xb539087d, 0x552b4f57, 0x0a8a8898, 0x7fb54b19,
    0xe50ef3ef, 0xe2efd65c, 0x9785f572, 0xf2b0f37a, 0x3b343439, 0x212e37e8,
    0xd4fc75ed, 0x9697108e, 0x5db69bee, 0x41daf445, 0x1e81a5fc, 0xe77de273,
    0x5e06513a, 0x02987cab, 0x6a4e55a8, 0xf39acdd4, 0x8170cde1, 0x7e1854c9,
    0xd55df899, 0xf1067032, 0xce60fab0, 0x286d18b1, 0xb85ed6d8, 0xe3acc5a3,
    0x42cea639, 0x1d904827, 0xbd9cdee5, 0x7ffbb613, 0x79963d1b, 0x6cc24920,
    0xc57169fb, 0xfeb62d07, 0xc88469f4, 0xe68dfee4, 0x2a105536, 0x3aefc159,
    0x9df63ee2, 0x76cc6044, 0x226c6ab6, 0x07bdfdab, 0x8e0d2933, 0xba00b9cc,
    0xf0003ee8, 0xa75fb9be, 0x47bcf19e, 0xfe23282b,
};

namespace {

// Runs the first HashBytes step for each possible first byte at compile time. The step here, in
// HashBytes and in HashBytes4 has to stay the same, or value keys and byte hashes would disagree.
constexpr CHashFirstSteps MakeFirstSteps() {
    CHashFirstSteps t{};
    constexpr u32 h0 = HASH_BYTES_START;
    for (u32 c = 0; c < 256; ++c) {
        const u32 h1 = h0 + (g_hashByteTable[h0 >> 24] ^ g_hashByteTable[c] ^ (h0 >> 6));
        // The XOR in a step can be regrouped, so the terms that depend on h1 alone are stored
        // together, and HashBytes4 only has to XOR in the table word of the second byte.
        t.step[c] = CHashFirstStep{h1, g_hashByteTable[h1 >> 24] ^ (h1 >> 6)};
    }
    return t;
}

}  // namespace

// Being a constant, the table is ready before any static initialiser runs that might hash a key.
constexpr CHashFirstSteps g_hashFirstSteps = MakeFirstSteps();

// Each step picks one table word by the top 8 bits of the running hash and one by the input byte,
// so the result depends on byte order as well as on the values. With a count of 0 the data is not
// read.
u32 HashBytes(const void* data, u32 bytes) {
    const u8* p = static_cast<const u8*>(data);
    u32 h = HASH_BYTES_START;
    for (u32 i = 0; i < bytes; ++i)
        h = h + (g_hashByteTable[h >> 24] ^ g_hashByteTable[p[i]] ^ (h >> 6));
    return h;
}

// Shared by every table without a block, so it must stay zero. HasRoom is false for it (1 * 4 > 1
// * 3), which makes the first insertion build a real array before Place writes a word.
const CHashBase::CSlotWord CHashBase::CSlotArray::s_noWords[1] = {CHashBase::WORD_EMPTY};

// Swaps in the new array without looking at the old words or at any entry. The caller has to place
// its entries again, or mark their slot links unlinked, before those links are used, since they
// still point into the returned block.
void* CHashBase::CSlotArray::Reset(u32 entries) {
    void* old = m_block;
    m_block = nullptr;
    m_words = const_cast<CSlotWord*>(s_noWords);
    m_wordMask = 0;
    m_used = 0;
    if (!entries)
        return old;
    // At least twice the entries, and 8 words, all never used (zero).
    u64 words = HASH_MIN_SLOTS;
    // Gives the smallest power of two that leaves at least half the words unused: 4 entries get 8
    // words, 5 get 16. The 64-bit count can double past 2^31 without wrapping, so the check below
    // can catch it.
    while (words < u64(entries) * 2)
        words *= 2;
    ASSERTMSG(words <= 0x80000000ull, "Hash entry count overflow");
    m_block = MEMALLOCZ(ArrayStorageBytes(u32(words), sizeof(CSlotWord)));
    m_words = static_cast<CSlotWord*>(m_block);
    m_wordMask = u32(words - 1);
    return old;
}

// Checks neither for room nor for an equal key, so the caller must have made sure that a
// never-used word is left.
void CHashBase::CSlotArray::Place(void* entry, CLink* link, u32 hash) {
    ASSERT(m_block);
    const CSlotWord address = reinterpret_cast<CSlotWord>(entry);
    // The bits above the address hold the hash tag, so a higher address would corrupt both. Bit 0
    // of the address must be clear too, as it marks a freed word.
    ASSERTMSG(!(address & ~WORD_ADDRESS), "Hash entry address above 48 bits");
    u32 i = hash & m_wordMask;
    // Freed words are nonzero and are passed over as well, which keeps entries of equal hash in
    // insertion order. The loop ends because a rebuild comes before the array is full.
    while (m_words[i] != WORD_EMPTY)
        i = (i + 1) & m_wordMask;
    // Address 0x7f0000001000 with hash 0x12345678 gives 0x12347f0000001000; under a word mask of 7
    // its probe starts at word 0.
    const CSlotWord word = address | WordTag(hash);
    m_words[i] = word;
    // See the lookup array's note: unlinking sets the word's bit 0.
    link->m_prevLink = reinterpret_cast<CLink*>(reinterpret_cast<unsigned_ptr>(&m_words[i]) - offsetof(CLink, m_nextNode));
    link->m_nextNode = word | 1;
    // Removal does not lower this count: a freed word still lengthens probes, so it uses up room
    // until the next rebuild.
    ++m_used;
}

// Finds the entries of one table slot without a chain per slot, by probing the words where such
// entries can lie. The two cases depend on whether the array or the slot count is the larger.
u32 CHashBase::CSlotArray::CountInSlot(u32 slot, u32 mask, u32 limit, u32 offset) const {
    auto hashOf = [offset](CSlotWord word) {
        return reinterpret_cast<const CHashLink*>((word & WORD_ADDRESS) + offset)->m_hash;
    };
    u32 count = 0;
    if (m_wordMask <= mask) {
        // Every entry of the slot starts its probe at slot AND the array's
        // mask and lies before the first never-used word from there.
        for (u32 i = slot & m_wordMask; m_words[i] != WORD_EMPTY; i = (i + 1) & m_wordMask) {
            // A freed word is skipped before hashOf reads through it, because its entry may be
            // gone. The slot test is needed since several slots can share a start: with 16 slots
            // over 8 words, slots 5 and 13 both start at word 5.
            if (!TermCheck(m_words[i]) && (hashOf(m_words[i]) & mask) == slot && ++count >= limit)
                break;
        }
        return count;
    }
    // The slot's entries start their probes at slot, slot + mask + 1, ...
    for (u32 home = slot; home <= m_wordMask && count < limit; home += mask + 1) {
        for (u32 i = home; m_words[i] != WORD_EMPTY; i = (i + 1) & m_wordMask) {
            if (!TermCheck(m_words[i]) && (hashOf(m_words[i]) & m_wordMask) == home && ++count >= limit)
                break;
        }
    }
    return count;
}

// Counts the entries by walking the full list, since entries can leave through their own
// destructors and no live count is kept. Freed words are dropped here, so an array with many
// removals may keep its size or shrink: 3 entries left plus 1 extra need just 8 words.
void CHashBase::RebuildWords(u32 extra) {
    u32 entries = extra;
    for (void* e = m_fullList.HeadNode(); e; e = m_fullList.NextNode(e))
        ++entries;
    void* old = m_slotListArray.Reset(entries);
    for (void* e = m_fullList.HeadNode(); e; e = m_fullList.NextNode(e)) {
        CHashLink* link = LinkOf(e);
        // Place overwrites both fields of the slot link, so every listed entry has left the old
        // block by the time it is freed.
        m_slotListArray.Place(e, &link->m_slotLink, link->m_hash);
    }
    MemFree(old);
}

void CHashBase::Init(u32 offset, u32 slots) {
    ASSERT(!m_fullList.Head());
    ASSERT(!m_slotListArray.Count());
    ASSERT(!m_slotMask);
    m_offset = offset;
    m_fullList.SetLinkOffset(offset + HASH_FULL_LINK_OFFSET);
    // Rounds up to the next power of two: 100 has high bit 6 and becomes 128. Zero skips this and
    // is raised to the minimum below.
    if (slots && !BitMathIsPow2(slots)) {
        u32 high = BitMathHighBit(slots);
        // A high bit of 31 would ask for a shift by 32, which a u32 cannot hold.
        ASSERTMSG(high < 31, "Hash slot count overflow");
        slots = 1u << (high + 1);
    }
    if (slots < HASH_MIN_SLOTS)
        slots = HASH_MIN_SLOTS;
    SetSlotCount(slots);
}

// The limit is tested only when an insertion wants to double, so it never shrinks a table or caps
// the count given to Init. It need not be a power of two: with 1000, doubling stops at 512.
void CHashBase::SetSlotLimit(u32 n) {
    if (!n)
        return;
    m_slotLimit = n > HASH_MIN_SLOTS ? n : HASH_MIN_SLOTS;
}

void CHashBase::SetSlotCount(u32 count) {
    ASSERT(!(count & (count - 1)));
    // One slot would give a mask of 0, which InsertEntry takes to mean an uninitialised table.
    ASSERT(count >= 2);
    ASSERT(m_fullList.m_linkOffset != LINK_OFFSET_UNINIT);
    if (count == m_slotListArray.Count())
        return;
    // The lookup array does not depend on the slot count: the slots are
    // the rule by which the table grows.
    m_slotMask = count - 1;
    m_slotListArray.SetCount(count);
}

void CHashBase::Destroy() {
    // Done while the full list can still be walked. A slot link left pointing at its word would
    // make a later entry destructor write into the freed array.
    for (void* e = m_fullList.HeadNode(); e; e = m_fullList.NextNode(e))
        LinkOf(e)->m_slotLink.SetUnlinked();
    m_fullList.UnlinkAll();
    // Brings back the shared never-used word, so a lookup in the emptied table ends at its first
    // probe.
    MemFree(m_slotListArray.Reset(0));
    m_slotListArray.SetCount(0);
    m_slotMask = 0;
}

// The order matters: the slot count is settled first, then room is made, and only then is the
// entry linked and placed.
void CHashBase::InsertEntry(void* entry, u32 hash) {
    ASSERT(entry);
    ASSERT(m_slotMask);
    CHashLink* link = LinkOf(entry);
    ASSERT(!link->m_fullLink.IsLinked());
    link->m_hash = hash;
    const u32 slots = m_slotMask + 1;
    // Looks at the entries already present, so the fifth entry of a slot is the one that doubles
    // the count, once per insertion. Counting stops at the threshold, and the 64-bit product
    // cannot wrap.
    if (u64(slots) * 2 <= m_slotLimit &&
        m_slotListArray.CountInSlot(hash & m_slotMask, m_slotMask, HASH_GROW_ENTRIES, m_offset) >= HASH_GROW_ENTRIES)
        SetSlotCount(slots * 2);
    // Must come before the entry joins the full list; otherwise the rebuild would place it too and
    // it would end up in two words. The 1 reserves its place instead.
    if (!m_slotListArray.HasRoom())
        RebuildWords(1);
    // Appends at the tail, so a rebuild that walks the list keeps entries of equal hash in
    // insertion order.
    m_fullList.LinkNode(entry, LIST_LINK_BEFORE, nullptr);
    link->m_slotLink.Unlink();
    m_slotListArray.Place(entry, &link->m_slotLink, hash);
}

// Needs no probing, since the slot link leads straight to the entry's word. The entry itself is
// not freed, and its stored hash stays as it was.
void CHashBase::RemoveEntry(void* entry) {
    ASSERT(entry);
    CHashLink* link = LinkOf(entry);
    link->m_fullLink.Unlink();
    // Frees the entry's word (see the lookup array's note).
    link->m_slotLink.Unlink();
}

// ---------------------------------------------------------------------------
// Key equality, 64 bytes at a time.

#if ZX_HASH_WORD_COMPARE
namespace HashKeyDetail {

#if defined(__x86_64__)
namespace {

// Tests the same three features that EqualVector is compiled for; running it without them would
// fault on an illegal instruction. The init call comes first because this runs during static
// initialisation.
bool HasVectorCompare() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl");
}

// GCC 12 warns inside its own intrinsics (their undefined pass-through operand).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
// The target attribute allows these instructions in this function alone, so the rest of the
// program still runs on processors without them.
template <typename C, bool FOLD>
__attribute__((target("avx512f,avx512bw,avx512vl"))) bool EqualVector(const C* x, const C* y) {
    constexpr std::uintptr_t PAGE = 4096;
    constexpr std::uintptr_t BYTES = 64;
    constexpr u32 UNITS = BYTES / sizeof(C);
    for (;;) {
        // A 64-byte load stays inside its page up to offset 4032. At offset 4040 it would reach
        // the next page, which may not be mapped, so single units are compared until both pointers
        // are clear of the boundary.
        if ((reinterpret_cast<std::uintptr_t>(x) & (PAGE - 1)) > PAGE - BYTES ||
            (reinterpret_cast<std::uintptr_t>(y) & (PAGE - 1)) > PAGE - BYTES) {
            // Near a page end: one unit.
            bool equal;
            if (StrEqualUnit<C, FOLD>(x, y, equal))
                return equal;
            continue;
        }
        __m512i vx = _mm512_loadu_si512(x);
        __m512i vy = _mm512_loadu_si512(y);
        // Units that differ, and terminators: the first of either decides.
        u64 differ, ends;
        if constexpr (sizeof(C) == 1) {
            if (FOLD) {
                const __m512i A = _mm512_set1_epi8('A'), letters = _mm512_set1_epi8(26), bit = _mm512_set1_epi8(32);
                // The unsigned compare after subtracting 'A' picks out exactly 'A' to 'Z': 'C'
                // gives 2 and gains 32, while '@' wraps to 255 and stays.
                vx = _mm512_mask_add_epi8(vx, _mm512_cmplt_epu8_mask(_mm512_sub_epi8(vx, A), letters), vx, bit);
                vy = _mm512_mask_add_epi8(vy, _mm512_cmplt_epu8_mask(_mm512_sub_epi8(vy, A), letters), vy, bit);
            }
            differ = _mm512_cmpneq_epi8_mask(vx, vy);
            // Testing one string for terminators is enough, because a terminator only in the other
            // shows up as a difference.
            ends = _mm512_testn_epi8_mask(vx, vx);
        } else {
            if (FOLD) {
                const __m512i A = _mm512_set1_epi16('A'), letters = _mm512_set1_epi16(26), bit = _mm512_set1_epi16(32);
                vx = _mm512_mask_add_epi16(vx, _mm512_cmplt_epu16_mask(_mm512_sub_epi16(vx, A), letters), vx, bit);
                vy = _mm512_mask_add_epi16(vy, _mm512_cmplt_epu16_mask(_mm512_sub_epi16(vy, A), letters), vy, bit);
            }
            // Only 32 units fit here, so the upper half of both masks is zero.
            differ = _mm512_cmpneq_epi16_mask(vx, vy);
            ends = _mm512_testn_epi16_mask(vx, vx);
        }
        const u64 stop = differ | ends;
        if (stop)
            return !(differ & stop & (0 - stop));
        x += UNITS;
        y += UNITS;
    }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

// Reads as false until its initialiser has run, so earlier comparisons take the eight-byte path of
// StrEqual and get the same answer.
bool g_vectorCompare = HasVectorCompare();

// Turns the run-time flag into a template argument, so the choice of folding is made once and not
// in each round of the loop.
bool StrEqualVector(const char* a, const char* b, bool fold) {
    return fold ? EqualVector<char, true>(a, b) : EqualVector<char, false>(a, b);
}
bool StrEqualVector(const wchar* a, const wchar* b, bool fold) {
    return fold ? EqualVector<wchar, true>(a, b) : EqualVector<wchar, false>(a, b);
}
#else
// StrEqual tests this flag before calling, so the stubs below only satisfy the linker and their
// false is not a comparison result.
bool g_vectorCompare = false;
bool StrEqualVector(const char*, const char*, bool) { return false; }
bool StrEqualVector(const wchar*, const wchar*, bool) { return false; }
#endif

}  // namespace HashKeyDetail
#endif
