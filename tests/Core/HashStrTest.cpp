#include "Core/Collections/Hash.h"
#include "Support/TestSupport.h"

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
