#include "Core/Collections/Hash.h"
#include "Support/TestSupport.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace {

struct CValEntry : THashKeyVal<> {
    explicit CValEntry(u32 v) : THashKeyVal<>(v) {}
    CHashLink m_link;
};

using CValTable = THash<CValEntry, THashKeyVal<>>;
const u32 VAL_OFFSET = LIST_LINK_OFFSET(CValEntry, m_link);

// An entry that holds its key instead of deriving from it.
struct CHeldEntry {
    u32 payload = 0;
    CHashLink m_link;
    THashKeyVal<> key;
    const THashKeyVal<>& GetKey() const { return key; }
};

std::vector<u32> Order(const CValTable& t) {
    std::vector<u32> v;
    for (CValEntry* e = t.Head(); e; e = t.Next(e))
        v.push_back(e->GetValue());
    return v;
}

// Values whose hash falls into slot `slot` of an 8-slot table and that stay
// together in a 16-slot table only when asked.
std::vector<u32> ValuesInSlot(u32 mask, u32 slot, u32 n) {
    std::vector<u32> out;
    for (u32 v = 0; out.size() < n; ++v)
        if ((THashKeyVal<>(v).GetHash() & mask) == slot)
            out.push_back(v);
    return out;
}

}  // namespace

TEST(Hash, HashBytes) {
    EXPECT_EQ(HashBytes(nullptr, 0), 0x325d1eaeu);
    const u8 zero = 0;
    // Every byte changes the hash, and so does their order.
    EXPECT_NE(HashBytes(&zero, 1), 0x325d1eaeu);
    const u8 ab[2] = {1, 2}, ba[2] = {2, 1};
    EXPECT_NE(HashBytes(ab, 2), HashBytes(ba, 2));
    u32 v = 0x12345678;
    EXPECT_EQ(THashKeyVal<>(v).GetHash(), HashBytes(&v, 4));
    // The inline four-byte form gives the same values as the byte loop.
    for (u32 i = 0, x = 1; i < 20000; ++i, x = x * 1664525u + 1013904223u) {
        ASSERT_EQ(HashBytes4(&x), HashBytes(&x, 4)) << x;
        ASSERT_EQ(THashKeyVal<>(x).GetHash(), HashBytes(&x, 4)) << x;
    }
    // Every pair of first two bytes (the inline form takes them from a
    // table built from the first), under changing last two bytes.
    for (u32 low = 0; low < 0x10000; ++low) {
        const u32 x = low | (((low * 40503u) ^ (low << 16)) & 0xffff0000u);
        ASSERT_EQ(HashBytes4(&x), HashBytes(&x, 4)) << x;
    }

    // One byte c gives 0x325d1eae + (T[0x32] ^ T[c] ^ (0x325d1eae >> 6)), so
    // two one-byte hashes reveal T[c1] ^ T[c2]: the fixed table entries and
    // that all 256 words differ.
    auto delta = [](u8 c) { return HashBytes(&c, 1) - 0x325d1eaeu; };
    EXPECT_EQ(delta(0) ^ delta(1), 0x2eb3c21du ^ 0xa6f1d482u);
    EXPECT_EQ(delta(0) ^ delta(2), 0x2eb3c21du ^ 0xbe24628fu);
    EXPECT_EQ(delta(0) ^ delta(3), 0x2eb3c21du ^ 0x35699e30u);
    EXPECT_EQ(delta(0) ^ delta(255), 0x2eb3c21du ^ 0xfe23282bu);
    std::vector<u32> words;
    for (u32 c = 0; c < 256; ++c)
        words.push_back(delta(u8(c)) ^ delta(0) ^ 0x2eb3c21du);
    std::sort(words.begin(), words.end());
    EXPECT_EQ(std::unique(words.begin(), words.end()), words.end());
    // Spread: 4096 consecutive values over 256 slots, no slot crowded.
    std::vector<u32> counts(256);
    for (u32 i = 0; i < 4096; ++i)
        ++counts[THashKeyVal<>(i).GetHash() & 255];
    for (u32 c : counts)
        EXPECT_LT(c, 40u);
}

TEST(Hash, UninitialisedTableFindsNothing) {
    CValTable t;
    EXPECT_EQ(t.Find(THashKeyVal<>(1)), nullptr);
    EXPECT_EQ(t.Head(), nullptr);
}

TEST(Hash, InitSlotCounts) {
    struct Case { u32 requested, slots; };
    const Case cases[] = {{0, 8}, {5, 8}, {8, 8}, {9, 16}, {16, 16}, {1000, 1024}, {4096, 4096}};
    for (const Case& c : cases) {
        CValTable t;
        EXPECT_EQ(t.SlotCount(), 0u);
        t.Init(VAL_OFFSET, c.requested);
        EXPECT_EQ(t.SlotCount(), c.slots) << c.requested;
    }
}

TEST(Hash, SlotLimit) {
    CValTable t;
    EXPECT_EQ(t.SlotLimit(), 1024u);
    t.SetSlotLimit(3);
    EXPECT_EQ(t.SlotLimit(), 8u);
    t.SetSlotLimit(0);
    EXPECT_EQ(t.SlotLimit(), 8u);
    t.SetSlotLimit(4096);
    EXPECT_EQ(t.SlotLimit(), 4096u);
}

TEST(Hash, InsertFindRemove) {
    CValTable t;
    t.Init(VAL_OFFSET, 0);
    std::vector<std::unique_ptr<CValEntry>> entries;
    for (u32 i = 0; i < 3000; ++i) {
        entries.push_back(std::make_unique<CValEntry>(i * 7919u));
        t.Insert(entries.back().get(), entries.back()->GetHash());
    }
    EXPECT_EQ(t.SlotCount(), 1024u);             // grew up to the limit only
    for (u32 i = 0; i < 3000; ++i)
        ASSERT_EQ(t.Find(THashKeyVal<>(i * 7919u)), entries[i].get());
    EXPECT_EQ(t.Find(THashKeyVal<>(1)), nullptr);
    for (u32 i = 0; i < 3000; i += 2)
        t.Remove(entries[i].get());
    for (u32 i = 0; i < 3000; ++i)
        ASSERT_EQ(t.Find(THashKeyVal<>(i * 7919u)), i % 2 ? entries[i].get() : nullptr);
    // Removed entries may be inserted again.
    t.Insert(entries[0].get(), entries[0]->GetHash());
    EXPECT_EQ(t.Find(THashKeyVal<>(0)), entries[0].get());
    EXPECT_EQ(t.Head(), entries[1].get());
}

TEST(Hash, DoublesOnFifthEntryOfOneSlot) {
    CValTable t;
    t.Init(VAL_OFFSET, 8);
    std::vector<u32> values = ValuesInSlot(7, 3, 5);
    std::vector<std::unique_ptr<CValEntry>> entries;
    for (u32 i = 0; i < 5; ++i) {
        entries.push_back(std::make_unique<CValEntry>(values[i]));
        t.Insert(entries.back().get(), entries.back()->GetHash());
        EXPECT_EQ(t.SlotCount(), i < 4 ? 8u : 16u) << i;
    }
    for (u32 v : values)
        EXPECT_NE(t.Find(THashKeyVal<>(v)), nullptr);
    EXPECT_EQ(Order(t), values);                   // insertion order after the rehash
}

TEST(Hash, ChainsGrowAtTheLimit) {
    CValTable t;
    t.SetSlotLimit(8);
    t.Init(VAL_OFFSET, 8);
    std::vector<u32> values = ValuesInSlot(7, 5, 12);
    std::vector<std::unique_ptr<CValEntry>> entries;
    for (u32 v : values) {
        entries.push_back(std::make_unique<CValEntry>(v));
        t.Insert(entries.back().get(), entries.back()->GetHash());
    }
    EXPECT_EQ(t.SlotCount(), 8u);
    for (u32 v : values)
        EXPECT_EQ(t.Find(THashKeyVal<>(v))->GetValue(), v);
    EXPECT_EQ(Order(t), values);
}

// Equal stored hashes but different keys: the key decides.
TEST(Hash, HashCollisionComparesKeys) {
    CValTable t;
    t.Init(VAL_OFFSET, 0);
    CValEntry a(1), b(2);
    t.Insert(&a, 42);
    t.Insert(&b, 42);
    struct Probe {
        u32 value;
        u32 GetHash() const { return 42; }
        bool operator==(const THashKeyVal<>& k) const { return k.GetValue() == value; }
    };
    EXPECT_EQ(t.Find(Probe{2}), &b);
    EXPECT_EQ(t.Find(Probe{1}), &a);
    EXPECT_EQ(t.Find(Probe{3}), nullptr);
}

TEST(Hash, SetSlotCountAndDestroy) {
    CValTable t;
    t.Init(VAL_OFFSET, 64);
    std::vector<std::unique_ptr<CValEntry>> entries;
    for (u32 i = 0; i < 100; ++i) {
        entries.push_back(std::make_unique<CValEntry>(i));
        t.Insert(entries.back().get(), entries.back()->GetHash());
    }
    t.SetSlotCount(2);
    EXPECT_EQ(t.SlotCount(), 2u);
    for (u32 i = 0; i < 100; ++i)
        ASSERT_EQ(t.Find(THashKeyVal<>(i)), entries[i].get());
    t.SetSlotCount(256);
    for (u32 i = 0; i < 100; ++i)
        ASSERT_EQ(t.Find(THashKeyVal<>(i)), entries[i].get());
    std::vector<u32> expect;
    for (u32 i = 0; i < 100; ++i)
        expect.push_back(i);
    EXPECT_EQ(Order(t), expect);

    t.Destroy();
    EXPECT_EQ(t.SlotCount(), 0u);
    EXPECT_EQ(t.Head(), nullptr);
    EXPECT_EQ(t.Find(THashKeyVal<>(5)), nullptr);
    for (auto& e : entries) {
        EXPECT_FALSE(e->m_link.m_fullLink.IsLinked());
        EXPECT_FALSE(e->m_link.m_slotLink.IsLinked());
    }
    // An entry destroyed while in a table leaves the table sound.
    t.Init(VAL_OFFSET, 0);
    t.Insert(entries[0].get(), entries[0]->GetHash());
    t.Insert(entries[1].get(), entries[1]->GetHash());
    entries[0].reset();
    EXPECT_EQ(t.Head(), entries[1].get());
    EXPECT_EQ(t.Find(THashKeyVal<>(0)), nullptr);
}

TEST(Hash, HeldKey) {
    THash<CHeldEntry, THashKeyVal<>> t;
    t.Init(LIST_LINK_OFFSET(CHeldEntry, m_link), 0);
    CHeldEntry e;
    e.key.SetValue(77);
    t.Insert(&e, e.key.GetHash());
    EXPECT_EQ(t.Find(THashKeyVal<>(77)), &e);
    EXPECT_EQ(t.Find(THashKeyVal<>(78)), nullptr);
}

TEST(Hash, ContractViolationsAssert) {
    EXPECT_ENGINE_ASSERT(
        {
            CValTable t;
            t.Init(VAL_OFFSET, 8);
            t.Init(VAL_OFFSET, 8);
        },
        "!m_slotListArray.Count\\(\\)");
    EXPECT_ENGINE_ASSERT(
        {
            CValTable t;
            CValEntry e(1);
            t.Insert(&e, 1);
        },
        "m_slotMask file=");
    EXPECT_ENGINE_ASSERT(
        {
            CValTable t;
            t.Init(VAL_OFFSET, 8);
            t.SetSlotCount(12);
        },
        "!\\(count & \\(count - 1\\)\\)");
    EXPECT_ENGINE_ASSERT(
        {
            CValTable t;
            t.Init(VAL_OFFSET, 8);
            t.SetSlotCount(1);
        },
        "count >= 2");
    EXPECT_ENGINE_ASSERT(
        {
            CValTable t;
            t.Init(VAL_OFFSET, 8);
            CValEntry e(1);
            t.Insert(&e, e.GetHash());
            t.Insert(&e, e.GetHash());
        },
        "!link->m_fullLink.IsLinked\\(\\)");
}

namespace {

// A probe that matches every key: Find with it returns the first entry of the
// slot chain whose stored hash equals `hash`, which shows the chain order.
struct CAnyKey {
    u32 hash;
    u32 GetHash() const { return hash; }
    bool operator==(const THashKeyVal<>&) const { return true; }
};

}  // namespace

// Within a chain new entries go to the tail, a lookup walks from the head,
// and removal, rehashing and re-insertion keep that order.
TEST(Hash, ChainOrderIsInsertionOrder) {
    struct Case { u32 limit, initial; bool rehash; };
    const Case cases[] = {{8, 8, false}, {1024, 8, false}, {1024, 8, true}};
    for (const Case& c : cases) {
        CValTable t;
        t.SetSlotLimit(c.limit);
        t.Init(VAL_OFFSET, c.initial);
        std::vector<std::unique_ptr<CValEntry>> e;
        for (u32 i = 0; i < 6; ++i) {
            e.push_back(std::make_unique<CValEntry>(i));
            t.Insert(e.back().get(), 0x55);          // one stored hash, one chain
        }
        if (c.rehash)
            t.SetSlotCount(2);
        EXPECT_EQ(t.Find(CAnyKey{0x55}), e[0].get()) << c.limit;
        t.Remove(e[0].get());
        EXPECT_EQ(t.Find(CAnyKey{0x55}), e[1].get());
        t.Insert(e[0].get(), 0x55);                   // back in, now last
        t.Remove(e[1].get());
        e[2].reset();                                 // destroyed while linked
        for (u32 i : {3u, 4u, 5u, 0u}) {
            EXPECT_EQ(t.Find(CAnyKey{0x55}), e[i].get()) << i;
            t.Remove(e[i].get());
        }
        EXPECT_EQ(t.Find(CAnyKey{0x55}), nullptr);
        EXPECT_EQ(t.Head(), nullptr);
        // An emptied chain takes entries again.
        t.Insert(e[5].get(), 0x55);
        t.Insert(e[4].get(), 0x55);
        EXPECT_EQ(t.Find(CAnyKey{0x55}), e[5].get());
        EXPECT_EQ(t.Find(THashKeyVal<>(4)), nullptr);  // stored hash differs from the key's
    }
}

// Random inserts, removals, destructions of linked entries and slot-count
// changes against a plain model: every lookup, the walk order and the first
// entry of every shared-hash chain agree.
TEST(Hash, RandomOperationsMatchModel) {
    for (u32 limit : {8u, 64u, 1u << 16}) {
        CValTable t;
        t.SetSlotLimit(limit);
        t.Init(VAL_OFFSET, 0);
        const u32 n = 600;
        std::vector<std::unique_ptr<CValEntry>> e(n);
        std::vector<u32> order;                       // model: values in walk order
        u32 slots = 8;                                // model: the slot count
        u32 state = 12345 + limit;
        auto next = [&state] { return state = state * 1664525u + 1013904223u, state >> 8; };
        // Values 0..n-1; stored hash: the key's own hash, or a shared one for
        // values below 40 (several entries per chain with equal stored hashes).
        auto hashOf = [](u32 v) { return v < 40 ? 0x1000u + v % 4 : THashKeyVal<>(v).GetHash(); };
        for (u32 step = 0; step < 20000; ++step) {
            u32 v = next() % n;
            u32 op = next() % 16;
            auto it = std::find(order.begin(), order.end(), v);
            if (it == order.end()) {
                if (!e[v])
                    e[v] = std::make_unique<CValEntry>(v);
                // The slot count doubles when the new entry's slot already
                // holds 4 entries and the limit allows it.
                u32 inSlot = 0;
                for (u32 w : order)
                    inSlot += (hashOf(w) & (slots - 1)) == (hashOf(v) & (slots - 1));
                if (slots * 2 <= limit && inSlot >= 4)
                    slots *= 2;
                t.Insert(e[v].get(), hashOf(v));
                order.push_back(v);
                ASSERT_EQ(t.SlotCount(), slots) << step;
            } else if (op < 6) {
                t.Remove(e[v].get());
                order.erase(it);
            } else if (op < 8) {
                e[v].reset();
                order.erase(it);
            } else if (op == 8 && step % 50 == 0) {
                slots = 2u << (next() % 10);
                t.SetSlotCount(slots);
            }
            if (step % 97 == 0 || step > 19900) {
                ASSERT_EQ(Order(t), order) << step;
                for (u32 w = 40; w < n; ++w) {
                    bool in = std::find(order.begin(), order.end(), w) != order.end();
                    ASSERT_EQ(t.Find(THashKeyVal<>(w)), in ? e[w].get() : nullptr) << w;
                }
                for (u32 h = 0; h < 4; ++h) {
                    CValEntry* first = nullptr;
                    for (u32 w : order)
                        if (w < 40 && w % 4 == h) {
                            first = e[w].get();
                            break;
                        }
                    ASSERT_EQ(t.Find(CAnyKey{0x1000u + h}), first) << step;
                }
            }
        }
        EXPECT_LE(t.SlotCount(), std::max(limit, 1024u));
        t.Destroy();
        for (auto& x : e)
            if (x) {
                EXPECT_FALSE(x->m_link.m_fullLink.IsLinked());
                EXPECT_FALSE(x->m_link.m_slotLink.IsLinked());
            }
    }
}

// Lookups pick entries by a part of the stored hash kept beside the entry's
// address; only the whole stored hash (and the key) decides a match.
TEST(Hash, LookupComparesTheWholeStoredHash) {
    struct Case { u32 hash; const char* what; };
    const Case cases[] = {
        {0x12340005u, "first"},
        {0x12350005u, "same start of the probe, other high bits"},
        {0x12340105u, "same high bits, other start"},
        {0x92340005u, "same low bits, top bit differs"},
        {0x12340004u, "neighbouring start"},
    };
    for (u32 slots : {8u, 1024u}) {
        CValTable t;
        t.Init(VAL_OFFSET, slots);
        std::vector<std::unique_ptr<CValEntry>> e;
        for (const Case& c : cases) {
            e.push_back(std::make_unique<CValEntry>(u32(e.size())));
            t.Insert(e.back().get(), c.hash);
        }
        for (u32 i = 0; i < std::size(cases); ++i)
            EXPECT_EQ(t.Find(CAnyKey{cases[i].hash}), e[i].get()) << cases[i].what;
        for (u32 absent : {0x12360005u, 0x12340006u, 0x00000005u, 0x1234ffffu})
            EXPECT_EQ(t.Find(CAnyKey{absent}), nullptr) << std::hex << absent;
        // Taken out by Remove and by destruction: the others stay found.
        t.Remove(e[0].get());
        e[2].reset();
        for (u32 i : {1u, 3u, 4u})
            EXPECT_EQ(t.Find(CAnyKey{cases[i].hash}), e[i].get()) << cases[i].what;
        EXPECT_EQ(t.Find(CAnyKey{cases[0].hash}), nullptr);
        EXPECT_EQ(t.Find(CAnyKey{cases[2].hash}), nullptr);
    }
}
