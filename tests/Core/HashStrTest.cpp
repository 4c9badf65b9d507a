#include "Core/Collections/Hash.h"
#include "Support/TestSupport.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using KeyWI = THashKeyStrCmpI<wchar>;
using KeyN  = THashKeyStrCmp<char>;

// Owns its key, wide, ASCII case ignored.
struct CPathEntry : THashKeyStr<wchar, KeyWI> {
    explicit CPathEntry(const wchar* path) : THashKeyStr<wchar, KeyWI>(path) {}
    CHashLink m_link;
};

// Borrows its key from its own field, narrow, case kept.
struct CNameEntry : THashKeyStrPtr<char, KeyN> {
    explicit CNameEntry(const char* name) : m_name(name) { SetString(m_name.c_str()); }
    CHashLink   m_link;
    std::string m_name;
};

}  // namespace

TEST(HashStr, CaseInsensitiveWideKeys) {
    THash<CPathEntry, KeyWI> t;
    t.Init(LIST_LINK_OFFSET(CPathEntry, m_link), 0);
    CPathEntry a(u"Data/Textures/Grass.tga"), b(u"caf\u00e9.txt");
    t.Insert(&a, a.GetHash());
    t.Insert(&b, b.GetHash());
    EXPECT_EQ(t.Find(THashKeyStrPtr<wchar, KeyWI>(u"DATA/textures/GRASS.TGA")), &a);
    EXPECT_EQ(t.Find(THashKeyStrPtr<wchar, KeyWI>(u"CAF\u00e9.TXT")), &b);
    // A non-ASCII letter in another case is a different key.
    EXPECT_EQ(t.Find(THashKeyStrPtr<wchar, KeyWI>(u"caf\u00c9.txt")), nullptr);
    EXPECT_EQ(t.Find(THashKeyStrPtr<wchar, KeyWI>(u"Data/Textures/Grass.tg")), nullptr);
    // The owned copy is independent of the string it was made from.
    std::u16string temp = u"Temp.bin";
    auto c = std::make_unique<CPathEntry>(temp.c_str());
    temp[0] = u'X';
    EXPECT_EQ(c->GetString(), std::u16string(u"Temp.bin"));
}

TEST(HashStr, CaseSensitiveNarrowKeysBorrowed) {
    THash<CNameEntry, KeyN> t;
    t.Init(LIST_LINK_OFFSET(CNameEntry, m_link), 0);
    std::vector<std::unique_ptr<CNameEntry>> entries;
    char name[32];
    for (int i = 0; i < 2000; ++i) {
        std::snprintf(name, sizeof name, "Node%d", i);
        entries.push_back(std::make_unique<CNameEntry>(name));
        t.Insert(entries.back().get(), entries.back()->GetHash());
    }
    EXPECT_EQ(t.SlotCount(), 1024u);
    for (int i = 0; i < 2000; ++i) {
        std::snprintf(name, sizeof name, "Node%d", i);
        ASSERT_EQ(t.Find(KeyN(name)), entries[i].get());
        std::snprintf(name, sizeof name, "NODE%d", i);
        ASSERT_EQ(t.Find(KeyN(name)), nullptr);
    }
    // Walking still gives insertion order after every doubling.
    int i = 0;
    for (CNameEntry* e = t.Head(); e; e = t.Next(e), ++i)
        ASSERT_EQ(e, entries[i].get());
    EXPECT_EQ(i, 2000);
}

TEST(HashStr, KeyStrings) {
    // Hashes follow the string functions.
    EXPECT_EQ(KeyN("abc").GetHash(), StrHash("abc"));
    EXPECT_EQ(THashKeyStrCmpI<char>("abc").GetHash(), StrHashI("ABC"));
    EXPECT_EQ(KeyWI(u"abc").GetHash(), StrHashI(u"ABC"));

    // SetString may be given the key's own string.
    THashKeyStr<char> k("first");
    k.SetString(k.GetString());
    EXPECT_STREQ(k.GetString(), "first");
    k.SetString("second");
    EXPECT_STREQ(k.GetString(), "second");

    // A null string is a key of its own: not equal to the empty string.
    k.SetString(nullptr);
    EXPECT_EQ(k.GetString(), nullptr);
    EXPECT_TRUE(k == KeyN(nullptr));
    EXPECT_FALSE(k == KeyN(""));
    EXPECT_EQ(k.GetHash(), StrHash(""));
}

namespace {

// Pages that alternate accessible / inaccessible: a read past the end of an
// accessible one faults.
class CGuardedPages {
public:
    explicit CGuardedPages(u32 pages) : m_page(std::size_t(sysconf(_SC_PAGESIZE))), m_bytes(pages * m_page) {
        void* p = mmap(nullptr, m_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        m_base = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
        for (u32 i = 1; m_base && i < pages; i += 2)
            mprotect(m_base + i * m_page, m_page, PROT_NONE);
    }
    ~CGuardedPages() {
        if (m_base)
            munmap(m_base, m_bytes);
    }
    bool Ok() const { return m_base != nullptr; }
    // The end of accessible page i (of the accessible ones).
    void* AccessibleEnd(u32 i) const { return m_base + (2 * i + 1) * m_page; }

private:
    std::size_t m_page;
    std::size_t m_bytes;
    char*       m_base = nullptr;
};

// Key equality of a and b as the string functions decide it, checked with
// both strings copied to every position from 20 units before the end of an
// accessible page up to its end (the next page is inaccessible where the
// system allows it), so reads that compare several units at once meet page
// ends and every alignment.
template <typename C>
void CheckEquality(const std::basic_string<C>& a, const std::basic_string<C>& b, C* pageEndA,
                   C* pageEndB) {
    const bool same = !StrCmp(a.c_str(), b.c_str());
    const bool sameI = !StrCmpI(a.c_str(), b.c_str());
    // The units after each terminator are the same in both, so only the
    // units up to the terminators can tell the strings apart.
    for (C fill : {C(0), C('x')}) {
        for (u32 backA = u32(a.size() + 1); backA < a.size() + 21; ++backA) {
            C* pa = pageEndA - backA;
            std::fill(pa, pageEndA, fill);
            std::copy(a.c_str(), a.c_str() + a.size() + 1, pa);
            for (u32 backB = u32(b.size() + 1); backB < b.size() + 21; backB += 3) {
                C* pb = pageEndB - backB;
                std::fill(pb, pageEndB, fill);
                std::copy(b.c_str(), b.c_str() + b.size() + 1, pb);
                ASSERT_EQ(THashKeyStrCmp<C>(pa) == THashKeyStrCmp<C>(pb), same);
                ASSERT_EQ(THashKeyStrCmpI<C>(pa) == THashKeyStrCmpI<C>(pb), sameI);
            }
        }
    }
}

}  // namespace

TEST(HashStr, KeyEqualityAgreesWithStrCmp) {
    CGuardedPages pages(4);   // two accessible pages, each followed by a guard
    ASSERT_TRUE(pages.Ok());
    char* endA = static_cast<char*>(pages.AccessibleEnd(0));
    char* endB = static_cast<char*>(pages.AccessibleEnd(1));

    const char* narrow[] = {
        "", "a", "A", "ab", "aB", "abcdefg", "ABCDEFG", "abcdefgh", "abcdefgH", "abcdefgh1",
        "Data/Textures/Tile_0001.tga", "DATA/TEXTURES/TILE_0001.TGA", "Data/Textures/Tile_0002.tga",
        "@[`{", "`", "@", "[", "{", "Z", "z", "\xc3\x89t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "x\x80y", "x\xffy",
    };
    for (const char* a : narrow)
        for (const char* b : narrow)
            CheckEquality<char>(a, b, endA, endB);

    const std::u16string wide[] = {
        u"", u"a", u"A", u"abc", u"ABC", u"abcd", u"abcD", u"abcde", u"Data\\Tile.tga", u"DATA\\TILE.TGA",
        u"@[`{", u"\u00e9t\u00e9", u"\u00c9t\u00e9", u"\u0141\u0142", u"x\u0161y", u"x\u0041y", u"x\u0061y",
        u"\xff41", u"\x0141", u"\x0041",
    };
    for (const auto& a : wide)
        for (const auto& b : wide)
            CheckEquality<wchar>(a, b, reinterpret_cast<wchar*>(endA), reinterpret_cast<wchar*>(endB));
}

namespace {

// Pairs of strings of up to 150 units that differ (or not) in one unit, in
// the case of one letter, or in length, placed from 0 to 199 units before a
// guarded page end: key equality, with both the 64-byte compare (where the
// processor has it) and the word loop, agrees with StrCmp and StrCmpI.
template <typename C>
void CheckLongKeyEquality(C* endA, C* endB) {
    u32 state = 1622;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
#if ZX_HASH_WORD_COMPARE
    const bool vector = HashKeyDetail::g_vectorCompare;
#endif
    for (u32 round = 0; round < 4000; ++round) {
        std::basic_string<C> a;
        const u32 len = next() % 151;
        for (u32 i = 0; i < len; ++i) {
            const u32 pick = next();
            a.push_back(pick % 8 ? C("aZq/_09.Mz@[`{"[pick % 14]) : C(1 + (pick >> 4) % (sizeof(C) == 1 ? 255 : 0xffff)));
        }
        std::basic_string<C> b = a;
        const u32 change = next() % 4;
        if (change == 1 && len) {
            const u32 at = next() % len;
            b[at] = C(b[at] + 1);
            if (!b[at])
                b[at] = C(2);
        } else if (change == 2 && len) {
            const u32 at = next() % len;
            if (b[at] >= C('a') && b[at] <= C('z'))
                b[at] = C(b[at] - 32);
            else if (b[at] >= C('A') && b[at] <= C('Z'))
                b[at] = C(b[at] + 32);
        } else if (change == 3)
            b.push_back(C('k'));
        for (auto& s : {&a, &b})
            for (C& c : *s)
                if (!c)
                    c = C('0');
        C* pa = endA - (a.size() + 1) - next() % 200;
        C* pb = endB - (b.size() + 1) - next() % 200;
        std::copy(a.c_str(), a.c_str() + a.size() + 1, pa);
        std::copy(b.c_str(), b.c_str() + b.size() + 1, pb);
        // Different bytes after the terminators.
        for (C* p = pa + a.size() + 1; p < endA && p < pa + a.size() + 70; ++p)
            *p = C(next());
        for (C* p = pb + b.size() + 1; p < endB && p < pb + b.size() + 70; ++p)
            *p = C(next());
        const bool same = !StrCmp(a.c_str(), b.c_str());
        const bool sameI = !StrCmpI(a.c_str(), b.c_str());
        for (bool useVector : {true, false}) {
#if ZX_HASH_WORD_COMPARE
            HashKeyDetail::g_vectorCompare = useVector && vector;
#endif
            ASSERT_EQ(THashKeyStrCmp<C>(pa) == THashKeyStrCmp<C>(pb), same) << round << " vector " << useVector;
            ASSERT_EQ(THashKeyStrCmpI<C>(pa) == THashKeyStrCmpI<C>(pb), sameI) << round << " vector " << useVector;
        }
#if ZX_HASH_WORD_COMPARE
        HashKeyDetail::g_vectorCompare = vector;
#endif
    }
}

}  // namespace

TEST(HashStr, LongKeyEqualityAtEveryOffsetAgreesWithStrCmp) {
    CGuardedPages pages(4);
    ASSERT_TRUE(pages.Ok());
    CheckLongKeyEquality<char>(static_cast<char*>(pages.AccessibleEnd(0)), static_cast<char*>(pages.AccessibleEnd(1)));
    CheckLongKeyEquality<wchar>(static_cast<wchar*>(pages.AccessibleEnd(0)),
                                static_cast<wchar*>(pages.AccessibleEnd(1)));
}
