// The chunk data writer: native structures written in the disk layout, with
// the expected bytes worked out from the layout by hand; and the decoder,
// which turns what the writer wrote back into native structures and refuses
// damaged data.
#include <cstring>
#include <string>
#include <vector>

#include "Services/Packfile/PackDecode.h"
#include "Services/Packfile/PackFormat.h"
#include "Services/Packfile/PackWriter.h"
#include "Services/TempHeap/TempHeap.h"
#include "Support/TestSupport.h"
#include "PackOverlap.h"

namespace {

// Shows that fields are written without the native padding at the end.
struct Flat {
    u32 a;
    float b;
    u16 c;  // native size 12 (padding), disk size 10
};
// The closing entry carries the structure's name and its size on disk, here 4 + 4 + 2. The writer
// asserts that the fields add up to that size.
const PackTypeDef kFlat[] = {
    PACK_FIELD(Flat, a, PACK_TYPE_DWORD, nullptr, 0),
    PACK_FIELD(Flat, b, PACK_TYPE_FLOAT, nullptr, 0),
    PACK_FIELD(Flat, c, PACK_TYPE_WORD, nullptr, 0),
    PACK_END(Flat, "Flat", 10),
};

struct Vec {
    float x, y, z;
};
const PackTypeDef kVec[] = {
    PACK_FIELD(Vec, x, PACK_TYPE_FLOAT, nullptr, 0),
    PACK_FIELD(Vec, y, PACK_TYPE_FLOAT, nullptr, 0),
    PACK_FIELD(Vec, z, PACK_TYPE_FLOAT, nullptr, 0),
    PACK_END(Vec, "Vec", 12),
};

struct Node {
    const char* name;
    u32 value;
};
// A string takes 4 bytes on disk whatever the size of a native pointer, so this is 4 + 4 = 8.
const PackTypeDef kNode[] = {
    PACK_FIELD(Node, name, PACK_TYPE_STRING, nullptr, 0),
    PACK_FIELD(Node, value, PACK_TYPE_DWORD, nullptr, 0),
    PACK_END(Node, "Node", 8),
};

struct Graph {
    const char* title;
    Node* first;
    Node* second;
    PackArray<Vec> points;
    PackArray<u32> none;
    const wchar* texture;
    const wchar* again;
    const wchar* reference;
};
// On disk each pointer takes 4 bytes and each array 8, a count and a pointer: three pointers, two
// arrays and three file names make 12 + 16 + 12 = 40.
const PackTypeDef kGraph[] = {
    PACK_FIELD(Graph, title, PACK_TYPE_STRING, nullptr, 0),
    PACK_FIELD(Graph, first, PACK_TYPE_POINTER, kNode, 0),
    PACK_FIELD(Graph, second, PACK_TYPE_POINTER, kNode, 0),
    PACK_FIELD(Graph, points, PACK_TYPE_ARRAY, kVec, 0),
    PACK_FIELD(Graph, none, PACK_TYPE_ARRAY, g_packTypeDword, 0),
    PACK_FIELD(Graph, texture, PACK_TYPE_FILENAME, nullptr, 0),
    PACK_FIELD(Graph, again, PACK_TYPE_FILENAME, nullptr, 0),
    PACK_FIELD(Graph, reference, PACK_TYPE_FILEREF, nullptr, 0),
    PACK_END(Graph, "Graph", 40),
};

// sourceDef describes the native structure and destDef the layout to write; passing the same
// definition twice writes without conversion. With strip set, the type definitions and the footer
// are left out.
std::string Encode(const PackTypeDef* sourceDef, const void* data, const PackTypeDef* destDef, bool strip,
                   u32* pointerTable = nullptr) {
    TArray<byte> out;
    NPackFile::CDataWriter writer(&out, strip, nullptr, nullptr, nullptr);
    u32 table = writer.EncodeChunk(sourceDef, data, destDef);
    if (pointerTable)
        *pointerTable = table;
    // Built from pointer and length, because the data is full of zero bytes.
    return std::string(reinterpret_cast<const char*>(out.Ptr()), out.Count());
}

u32 U32(const std::string& s, u32 at) { return PackReadU32(reinterpret_cast<const byte*>(s.data()) + at); }
// Where the self-relative pointer at `at` leads.
u32 Target(const std::string& s, u32 at) { return at + U32(s, at); }

}  // namespace

TEST(PackWriter, FlatStructureStrippedAndWithItsDefinition) {
    Flat f = {0x01020304, 1.5f, 0xBEEF};
    std::string stripped = Encode(kFlat, &f, kFlat, true);
    // The length is given since the bytes contain zeros. 1.5f is 0x3FC00000, so its low bytes, two
    // zeros, come first.
    std::string want("\x04\x03\x02\x01\0\0\xC0\x3F\xEF\xBE", 10);
    EXPECT_EQ(stripped, want);

    // Starts at 1 so that the 0 below must have come from the writer. 0 stands for a chunk without
    // a pointer table, as Flat has no pointers.
    u32 pointerTable = 1;
    std::string full = Encode(kFlat, &f, kFlat, false, &pointerTable);
    EXPECT_EQ(pointerTable, 0u);
    EXPECT_EQ(full.substr(0, 10), want);
    EXPECT_EQ(U32(full, 10), 0u);  // the 0 before the definitions
    // Four entries of 16 bytes, then the names.
    EXPECT_EQ(U32(full, 14), u32(PACK_TYPE_DWORD));
    EXPECT_EQ(std::string(full.c_str() + Target(full, 18)), "a");
    // An entry is a type code, a name pointer, a sub-definition pointer and an array count, 4
    // bytes each. The first one starts at 14, so these stand at 14, 18, 22 and 26.
    EXPECT_EQ(U32(full, 22), 0u);  // no sub-definition
    EXPECT_EQ(U32(full, 14 + 3 * 16), u32(PACK_TYPE_END));
    EXPECT_EQ(std::string(full.c_str() + Target(full, 18 + 3 * 16)), "Flat");
    EXPECT_EQ(U32(full, 26 + 3 * 16), 10u);  // the declared size
    // Footer: no names, the definitions' offset, 0, 16, "FOOT".
    u32 footer = u32(full.size()) - 16;
    EXPECT_EQ(U32(full, footer), 0u);
    // The offset leads to the 32-bit 0 in front of the definitions, not to the first entry at 14.
    EXPECT_EQ(U32(full, footer + 4), 10u);
    EXPECT_EQ(full.substr(footer + 8), std::string("\0\0\x10\0FOOT", 8));
}

TEST(PackWriter, GraphWithSharedBlocksArraysAndFileNames) {
    Vec points[2] = {{1, 2, 3}, {4, 5, 6}};
    // The root's title below takes this very pointer, so the string must be written once and be
    // reached from two places.
    Node node = {"title", 9};  // the same string as the root's title
    Graph g = {node.name, &node, &node, {2, points}, {0, nullptr}, u"tex/a.dds", u"tex/a.dds", u"ref.bin"};
    u32 pointerTable = 0;
    std::string d = Encode(kGraph, &g, kGraph, true, &pointerTable);
    // Root (40 bytes): title, first, second, points {2, ptr}, none {0, 0},
    // texture, again, reference.
    u32 title = Target(d, 0);
    // The root's 40 bytes come first and what it points to follows, so the first target lies
    // directly behind it.
    EXPECT_EQ(title, 40u);  // the first deferred block
    EXPECT_EQ(std::string(d.c_str() + title), "title");
    u32 first = Target(d, 4);
    EXPECT_EQ(Target(d, 8), first);  // one copy of the shared node
    EXPECT_EQ(U32(d, 12), 2u);
    u32 pts = Target(d, 16);
    float xyz[6];
    // Copied out instead of read through a float pointer, since the string's buffer is only a run
    // of bytes.
    std::memcpy(xyz, d.data() + pts, sizeof xyz);
    EXPECT_EQ(xyz[5], 6.0f);
    EXPECT_EQ(U32(d, 20), 0u);  // count 0
    EXPECT_EQ(U32(d, 24), 0u);  // and a null pointer
    // The node's name points back at the title: a negative offset.
    EXPECT_EQ(Target(d, first), title);
    // Target adds unsigned values, so a backward offset works by wrapping: at position 50,
    // 0xFFFFFFF6 (-10) leads to 40. Seen as signed, the offset must be small and negative.
    EXPECT_GT(i32(U32(d, first)), -100);
    EXPECT_LT(i32(U32(d, first)), 0);
    EXPECT_EQ(U32(d, first + 4), 9u);
    // Equal file names share one string; the table: names, FF FF, references, 0.
    u32 tex = Target(d, 28);
    // The stored offsets differ by 4, because each counts from its own position; only the targets
    // are equal.
    EXPECT_EQ(Target(d, 32), tex);
    // The file name table reaches up to the pointer table, so the distance between them halved is
    // its length in 16-bit characters.
    std::u16string table(reinterpret_cast<const char16_t*>(d.data() + tex), (pointerTable - tex) / 2);
    EXPECT_EQ(table, std::u16string(u"tex/a.dds\0\xFFFFref.bin\0\0", 20));
    // "tex/a.dds" and its 0 take ten characters and the marker one, so the reference starts 11
    // characters, or 22 bytes, into the table.
    EXPECT_EQ(Target(d, 36), tex + 22);
    // Pointer table: every non-null pointer position, ascending.
    u32 count = U32(d, pointerTable);
    EXPECT_EQ(d.size(), pointerTable + 4 + count * 4);
    std::string positions;
    for (u32 i = 0; i < count; ++i)
        positions += std::to_string(U32(d, pointerTable + 4 + i * 4)) + " ";
    // Positions 12 and 20 hold counts. Position 24 is the null pointer of the empty array and is
    // left out, so eight positions remain.
    EXPECT_EQ(positions, "0 4 8 16 28 32 36 " + std::to_string(first) + " ");
}

// The output has the order and sizes of the destination. A field that exists only there becomes 0,
// one that exists only in the source is skipped, and the two structure names need not agree.
TEST(PackWriter, ConversionMatchesFieldsByName) {
    struct Old {
        u32 keep;
        u32 dropped;
        u32 list[4];
        u32 tail;
    };
    const PackTypeDef kOld[] = {
        PACK_FIELD(Old, keep, PACK_TYPE_DWORD, nullptr, 0),
        PACK_FIELD(Old, dropped, PACK_TYPE_DWORD, nullptr, 0),
        PACK_FIELD(Old, list, PACK_TYPE_FIXED_ARRAY, g_packTypeDword, 4),
        PACK_FIELD(Old, tail, PACK_TYPE_DWORD, nullptr, 0),
        PACK_END(Old, "Old", 28),
    };
    struct New2 {
        u32 list[2];
        u32 keep;
        u32 added;
        u32 tail;
    };
    // A declared size of 0 switches off the writer's size check. The fields still take 8 + 4 + 4 +
    // 4 = 20 bytes.
    const PackTypeDef kNew2[] = {
        PACK_FIELD(New2, list, PACK_TYPE_FIXED_ARRAY, g_packTypeDword, 2),
        PACK_FIELD(New2, keep, PACK_TYPE_DWORD, nullptr, 0),
        PACK_FIELD(New2, added, PACK_TYPE_DWORD, nullptr, 0),
        PACK_FIELD(New2, tail, PACK_TYPE_DWORD, nullptr, 0),
        PACK_END(New2, "New", 0),
    };
    struct New6 {
        u32 list[6];
    };
    const PackTypeDef kNew6[] = {
        PACK_FIELD(New6, list, PACK_TYPE_FIXED_ARRAY, g_packTypeDword, 6),
        PACK_END(New6, "New6", 24),
    };
    Old old = {1, 2, {10, 11, 12, 13}, 3};
    // Only the first two of the four elements fit into the shorter list.
    std::string two = Encode(kOld, &old, kNew2, true);
    ASSERT_EQ(two.size(), 20u);
    EXPECT_EQ(U32(two, 0), 10u);
    EXPECT_EQ(U32(two, 4), 11u);
    EXPECT_EQ(U32(two, 8), 1u);   // keep
    EXPECT_EQ(U32(two, 12), 0u);  // added
    EXPECT_EQ(U32(two, 16), 3u);  // tail; "dropped" is gone
    // The longer list takes all four elements, the last one at offset 12, and the two places after
    // them are filled with 0.
    std::string six = Encode(kOld, &old, kNew6, true);
    ASSERT_EQ(six.size(), 24u);
    EXPECT_EQ(U32(six, 12), 13u);
    EXPECT_EQ(U32(six, 16), 0u);
    EXPECT_EQ(U32(six, 20), 0u);
}

TEST(PackWriter, SelfDescribedArrays) {
    struct Holder {
        PackDescribedArray items;
    };
    const PackTypeDef kHolder[] = {
        PACK_FIELD(Holder, items, PACK_TYPE_DESCRIBED, nullptr, 0),
        PACK_END(Holder, "Holder", 12),
    };
    Holder empty = {{0, nullptr, nullptr}};
    // An empty array is a count and two null pointers. With nothing to point at, no pointer table
    // follows the 12 bytes either.
    EXPECT_EQ(Encode(kHolder, &empty, kHolder, true), std::string(12, '\0'));

    // The entry with code 0 ends the list, and its name is written like the others. An element is
    // a DWORD and a WORD without padding, 6 bytes.
    static const PackField fields[] = {{PACK_TYPE_DWORD, "id"}, {PACK_TYPE_WORD, "w"}, {0, "end"}};
    // Two elements of 6 bytes: id 1 with w 2, then id 3 with w 4.
    const byte data[12] = {1, 0, 0, 0, 2, 0, 3, 0, 0, 0, 4, 0};
    Holder two = {{2, fields, data}};
    u32 pointerTable = 0;
    std::string d = Encode(kHolder, &two, kHolder, true, &pointerTable);
    EXPECT_EQ(U32(d, 0), 2u);
    u32 list = Target(d, 4);
    // The field list follows the root's 12 bytes. Its entries are 16 bytes long, so the closing
    // entry has its code at list + 16 and its name pointer at list + 20.
    EXPECT_EQ(list, 12u);
    EXPECT_EQ(U32(d, list), u32(PACK_TYPE_DWORD));
    EXPECT_EQ(std::string(d.c_str() + Target(d, list + 4)), "id");
    EXPECT_EQ(U32(d, list + 16), 0u);
    EXPECT_EQ(std::string(d.c_str() + Target(d, list + 20)), "end");
    EXPECT_EQ(d.substr(Target(d, 8), 12), std::string(reinterpret_cast<const char*>(data), 12));
}

TEST(PackWriter, BrokenDefinitionsAreEngineAssertions) {
    struct Seven {
        u32 a[7];
    };
    // Seven values take 28 bytes but the definition declares 24, which the writer must refuse.
    const PackTypeDef kWrongSize[] = {
        PACK_FIELD(Seven, a, PACK_TYPE_FIXED_ARRAY, g_packTypeDword, 7),
        PACK_END(Seven, "Seven", 24),
    };
    Seven s = {};
    // The expected text is a pattern, so the bars are escaped to stand for themselves.
    EXPECT_ENGINE_ASSERT(Encode(kWrongSize, &s, kWrongSize, true), "!def->arrayCount \\|\\| def->arrayCount == size");
    Graph g = {};
    g.points.count = 1;  // a count without data
    EXPECT_ENGINE_ASSERT(Encode(kGraph, &g, kGraph, true), "data");
}

// ---------------------------------------------------------------------------
// Decoding what the writer wrote
// ---------------------------------------------------------------------------

namespace {

struct Link {
    u32 value;
    Link* next;  // not at offset 0: a pointer there to offset 0 would be 0, null
    const wchar* label;
    PackPointerArray<Node> nodes;
    PackDescribedArray described;
    Vec fixed[2];
};
extern const PackTypeDef kLink[];
// The definition names itself as the target of next, which lets one description cover links that
// point to links. The size is 4 + 4 + 4 + 8 + 12 + 24 = 56.
const PackTypeDef kLink[] = {
    PACK_FIELD(Link, value, PACK_TYPE_DWORD, nullptr, 0),
    PACK_FIELD(Link, next, PACK_TYPE_POINTER, kLink, 0),
    PACK_FIELD(Link, label, PACK_TYPE_WSTRING, nullptr, 0),
    PACK_FIELD(Link, nodes, PACK_TYPE_POINTER_ARRAY, kNode, 0),
    PACK_FIELD(Link, described, PACK_TYPE_DESCRIBED, nullptr, 0),
    PACK_FIELD(Link, fixed, PACK_TYPE_FIXED_ARRAY, kVec, 2),
    PACK_END(Link, "Link", 56),
};

// Keeps the heap, the decoded root and the error together. The root must not be used after this
// object is gone, because the destructor empties the heap.
struct Decoded {
    CTempHeap heap;
    void* root = nullptr;
    std::string error;
    Decoded() { heap.Init(4096); }
    ~Decoded() { heap.FreeAll(); }
    void Run(const std::string& d, u32 pointerTable, const PackTypeDef* def) {
        const char* e = nullptr;
        root = PackDecodeChunk(reinterpret_cast<const byte*>(d.data()), u32(d.size()), pointerTable, def, &heap, &e);
        // The decoder leaves the message pointer null when it has nothing to report, and a
        // std::string must not be built from null.
        error = e ? e : "";
    }
};

}  // namespace

TEST(PackDecode, WrittenGraphsDecodeToEqualNativeStructures) {
    Vec points[2] = {{1, 2, 3}, {4, 5, 6}};
    Node node = {"title", 9};
    Graph g = {node.name, &node, &node, {2, points}, {0, nullptr}, u"tex/\u00e9.dds", u"tex/\u00e9.dds", nullptr};
    // The decoder has to give the same structures whether or not type definitions and a footer
    // follow the data.
    for (bool strip : {true, false}) {
        u32 pointerTable = 0;
        std::string d = Encode(kGraph, &g, kGraph, strip, &pointerTable);
        Decoded out;
        out.Run(d, pointerTable, kGraph);
        ASSERT_NE(out.root, nullptr) << out.error;
        const Graph* r = static_cast<const Graph*>(out.root);
        EXPECT_STREQ(r->title, "title");
        EXPECT_EQ(r->first, r->second);  // shared, decoded once
        EXPECT_EQ(r->first->name, r->title);
        EXPECT_EQ(r->first->value, 9u);
        ASSERT_EQ(r->points.count, 2u);
        EXPECT_EQ(r->points.data[1].z, 6.0f);
        EXPECT_EQ(r->none.count, 0u);
        EXPECT_EQ(r->none.data, nullptr);
        EXPECT_EQ(TestUtf8(r->texture), "tex/\xC3\xA9.dds");
        EXPECT_EQ(r->reference, nullptr);
    }

    // A structure that points to itself, arrays of pointers, self-described
    // arrays and inline fixed arrays.
    Node a = {"a", 1}, b = {"b", 2};
    Node* table[3] = {&a, &b, &a};
    static const PackField fields[] = {{PACK_TYPE_WORD, "w"}, {0, "end"}};
    const u16 words[3] = {7, 8, 9};
    Link link = {5, nullptr, u"label", {3, table}, {3, fields, words}, {{1, 2, 3}, {4, 5, 6}}};
    // Set afterwards to make a ring. On disk next stands at position 4 and leads back to offset 0,
    // so it is stored as -4.
    link.next = &link;
    u32 pointerTable = 0;
    std::string d = Encode(kLink, &link, kLink, false, &pointerTable);
    Decoded out;
    out.Run(d, pointerTable, kLink);
    ASSERT_NE(out.root, nullptr) << out.error;
    const Link* r = static_cast<const Link*>(out.root);
    // The ring must close on the same native structure; decoding the target anew each time would
    // never end.
    EXPECT_EQ(r->next, r);
    EXPECT_EQ(TestUtf8(r->label), "label");
    ASSERT_EQ(r->nodes.count, 3u);
    EXPECT_EQ(r->nodes.data[0], r->nodes.data[2]);
    EXPECT_STREQ(r->nodes.data[1]->name, "b");
    ASSERT_EQ(r->described.count, 3u);
    EXPECT_STREQ(r->described.fields[0].name, "w");
    EXPECT_EQ(r->described.fields[1].code, 0u);
    EXPECT_EQ(static_cast<const u16*>(r->described.data)[2], 9);
    EXPECT_EQ(r->fixed[1].y, 5.0f);
}

TEST(PackDecode, DamagedDataFailsWithoutReadingOrWritingOutside) {
    Vec points[2] = {{1, 2, 3}, {4, 5, 6}};
    Node node = {"title", 9};
    Graph g = {node.name, &node, &node, {2, points}, {0, nullptr}, u"t", nullptr, nullptr};
    u32 pointerTable = 0;
    std::string good = Encode(kGraph, &g, kGraph, true, &pointerTable);
    auto put = [](std::string* s, u32 at, u32 v) { std::memcpy(s->data() + at, &v, 4); };
    struct Case {
        std::string data;
        u32 table;
        const char* error;
    };
    std::vector<Case> cases;
    // 20 bytes cannot hold the 40 bytes of the root.
    cases.push_back({good.substr(0, 20), 0, "damaged chunk data"});                  // cut root
    // With a table offset of 0 no position is listed, so even an intact pointer is refused.
    cases.push_back({good, 0, "a pointer outside the chunk or not in its pointer table"});  // no table
    std::string s = good;
    put(&s, 0, 0x7FFFFFF0);
    cases.push_back({s, pointerTable, "a pointer outside the chunk or not in its pointer table"});
    s = good;
    // At position 0 an offset of -1 leads to the byte before the chunk.
    put(&s, 0, u32(-1));
    cases.push_back({s, pointerTable, "a pointer outside the chunk or not in its pointer table"});
    s = good;
    put(&s, 12, 0x01FFFFFF);  // points count
    cases.push_back({s, pointerTable, "a count larger than the chunk"});
    s = good;
    // In 32 bits, 4 + 4 * 0xFFFFFFFF wraps to 0, so a table this long must not pass as one that
    // fits.
    put(&s, pointerTable, 0xFFFFFFFF);  // pointer count
    cases.push_back({s, pointerTable, "a damaged pointer table"});
    s = good;
    // The first position, 0, stands at pointerTable + 4. Making the second one 0 as well shows
    // that equal positions are refused, not just falling ones.
    put(&s, pointerTable + 8, 0);  // positions not ascending
    cases.push_back({s, pointerTable, "a damaged pointer table"});
    // An offset equal to the size leaves no room even for the count.
    cases.push_back({good, u32(good.size()), "a damaged pointer table"});
    for (const Case& c : cases) {
        Decoded out;
        out.Run(c.data, c.table, kGraph);
        EXPECT_EQ(out.root, nullptr) << c.error;
        EXPECT_EQ(out.error, c.error);
    }
    // A node whose name runs to the end of the data: [name 16][value]
    // [table: 1, position 0]["ab"].
    std::string node2("\x10\0\0\0\x05\0\0\0\x01\0\0\0\0\0\0\0" "ab", 18);
    Decoded out;
    // The table starts at 8 and the string lies behind it, at 16. Its two letters are the last of
    // the 18 bytes.
    out.Run(node2, 8, kNode);
    EXPECT_EQ(out.root, nullptr);
    EXPECT_EQ(out.error, "a string without its terminator");
    // One more byte, the terminator, turns the same data into a chunk that decodes.
    node2 += '\0';
    Decoded fixed;
    fixed.Run(node2, 8, kNode);
    ASSERT_NE(fixed.root, nullptr) << fixed.error;
    EXPECT_STREQ(static_cast<const Node*>(fixed.root)->name, "ab");
}

// OverlapChunk builds chunks that are well formed pointer by pointer, so what has to stop them is
// the total amount decoded.
TEST(PackDecode, SharedBytesDecodeWithinABoundOfTheChunkSize) {
    struct Case {
        u32 spans, values, nameChars;
        bool decodes;
    };
    // In the first case the shared values decode to 199 * 4 = 796 bytes, from a chunk of 497. In
    // the second, 2000 spans of 8000 down to 6001 values come to about 56 million bytes from a
    // chunk of 64016, far beyond four times its size.
    const Case cases[] = {
        {2, 100, 40, true},      // a little overlap: still read
        {2000, 8000, 0, false},  // values decoded 2000 times over
        {3000, 0, 3000, false},  // names starting inside names
    };
    for (const Case& c : cases) {
        u32 pointerTable = 0;
        std::string d = OverlapChunk(c.spans, c.values, c.nameChars, &pointerTable);
        Decoded out;
        out.Run(d, pointerTable, kOverlapTree);
        if (!c.decodes) {
            EXPECT_EQ(out.root, nullptr) << c.spans;
            EXPECT_EQ(out.error, "arrays that share bytes decode to more than four times the chunk's size");
            continue;
        }
        ASSERT_NE(out.root, nullptr) << out.error;
        const OverlapTree* tree = static_cast<const OverlapTree*>(out.root);
        ASSERT_EQ(tree->spans.count, c.spans);
        const OverlapSpan& second = tree->spans.data[1];
        ASSERT_EQ(second.values.count, c.values - 1);
        // The arrays start at the same place, so an element still equals its index. With 100
        // values the second span has 99, and its last element, at index 98, is 98.
        EXPECT_EQ(second.values.data[c.values - 2], c.values - 2);
        // The second name starts one character into the first, so it is one shorter: 39 against
        // 40.
        EXPECT_EQ(std::strlen(second.name), c.nameChars - 1);
        EXPECT_EQ(std::strlen(tree->spans.data[0].name), c.nameChars);
    }
}
