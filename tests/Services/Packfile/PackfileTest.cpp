// The pack file object: set, serialise, open, lock, delete, upgrade through
// filter tables, convert and strip.
#include <unistd.h>

#include <cstring>
#include <string>

#include "Core/Basics/Log.h"
#include "Services/Packfile/PackFormat.h"
#include "Services/Packfile/Packfile.h"
#include "Services/TempHeap/TempHeap.h"
#include "Support/TestSupport.h"
#include "PackOverlap.h"

namespace {

// The four characters are read in the byte order of the image, first character lowest, so
// PackCode("TREE") is 0x45455254. The same value can therefore be compared with an id in a file or
// in a log message.
u32 PackCode(const char* code) { return PackReadU32(reinterpret_cast<const byte*>(code)); }

// The record form of the chunk most tests use. In the image it takes 16 bytes: flags, a 32-bit
// name pointer, then the array as a 32-bit count and a 32-bit pointer.
struct Mesh {
    u32 flags;
    const char* name;
    PackArray<float> weights;
};
// The closing entry carries the type's name and its size in the image, 4 + 4 + 8 = 16.
// HandAssembledImageReadsBack rebuilds this table byte by byte, so a change to a field, its order
// or its name changes the offsets expected there.
const PackTypeDef kMesh[] = {
    PACK_FIELD(Mesh, flags, PACK_TYPE_DWORD, nullptr, 0),
    PACK_FIELD(Mesh, name, PACK_TYPE_STRING, nullptr, 0),
    PACK_FIELD(Mesh, weights, PACK_TYPE_ARRAY, g_packTypeFloat, 0),
    PACK_END(Mesh, "Mesh", 16),
};

// Three versions of one chunk: v1 only renames nothing (pass-through of
// the same bytes), v2 adds "scale" and "label", computed by its filter.
struct MeshV2 {
    u32 flags;
    const char* name;
    PackArray<float> weights;
    // Version 0 has no such field, so it is zero when the filter receives the new record.
    float scale;
    const char* label;
};
// The first three fields keep the names they have in kMesh, because an upgrade carries values over
// by name. The size grows by a float and a pointer, 16 + 4 + 4 = 24.
const PackTypeDef kMeshV2[] = {
    PACK_FIELD(MeshV2, flags, PACK_TYPE_DWORD, nullptr, 0),
    PACK_FIELD(MeshV2, name, PACK_TYPE_STRING, nullptr, 0),
    PACK_FIELD(MeshV2, weights, PACK_TYPE_ARRAY, g_packTypeFloat, 0),
    PACK_FIELD(MeshV2, scale, PACK_TYPE_FLOAT, nullptr, 0),
    PACK_FIELD(MeshV2, label, PACK_TYPE_STRING, nullptr, 0),
    PACK_END(MeshV2, "MeshV2", 24),
};

// Shared between the filter and the test that counts its calls. Nothing resets it but that test,
// which must do so before it applies the filters.
int s_filterCalls = 0;
void FilterV2(void* userData, const void* oldData, void* newData, CTempHeap* heap) {
    ++s_filterCalls;
    const Mesh* old = static_cast<const Mesh*>(oldData);
    MeshV2* fresh = static_cast<MeshV2*>(newData);
    EXPECT_EQ(fresh->flags, old->flags);  // carried over by name
    EXPECT_EQ(fresh->scale, 0.0f);        // added: zero
    fresh->scale = *static_cast<float*>(userData) * old->weights.count;
    // Eight bytes hold the seven characters and the terminator. The memory comes from the filter's
    // heap and need only last until the new record has been written into its chunk.
    char* label = static_cast<char*>(heap->Alloc(8));
    std::memcpy(label, "from v0", 8);
    fresh->label = label;
}

// The index in this table is the version number, so a filter that gives a count of 3 upgrades
// chunks to version 2. A shorter count stops earlier: StripAndConvertToBuffer passes 1 and stays
// at version 0.
const PackChunkVersion kMeshVersions[] = {
    {kMesh, nullptr, 0},
    {kMesh, nullptr, 1},  // pass-through: the same bytes as version 0
    {kMeshV2, FilterV2, 0},
};

// Copies the image with an explicit length, since it is full of zero bytes that would otherwise
// end the string. The caller keeps its reference to the file.
std::string Serialized(IPackFile* file) {
    TArray<byte> out;
    file->Serialize(&out);
    return std::string(reinterpret_cast<const char*>(out.Ptr()), out.Count());
}

// Gives null when the header is refused. Otherwise the caller owns a reference and has to release
// it.
IPackFile* Open(const std::string& image, u32 flags = 0) {
    return PackFileOpenMemory(flags, u32(image.size()), image.data());
}

}  // namespace

TEST(Packfile, EmptyFileIsItsHeader) {
    IPackFile* file = PackFileCreate(PackCode("MESH"));
    EXPECT_EQ(file->RefCount(), 1u);
    // The 12 header bytes are "PF", a 16-bit flag that is 1 in stripped images, 16 reserved bits,
    // the header size 12 and the type code. The length is passed to std::string because the
    // literal contains zeros.
    EXPECT_EQ(Serialized(file), std::string("PF\0\0\0\0\x0C\0MESH", 12));
    file->Release();
}

TEST(Packfile, SetSerialiseOpenAndLock) {
    float weights[3] = {0.5f, 0.25f, 0.125f};
    Mesh mesh = {7, "cube", {3, weights}};
    IPackFile* file = PackFileCreate(PackCode("MESH"));
    file->SetChunk(PackCode("MESH"), 0, kMesh, &mesh);
    file->SetChunk(PackCode("AUXD"), 2, kMesh, &mesh);
    std::string image = Serialized(file);
    file->Release();

    // One chunk header: id, data bytes + 8, version, 16, pointer table.
    EXPECT_EQ(image.substr(12, 4), "MESH");
    // The size field sits 4 bytes into the chunk header, at 12 + 4 = 16. It counts everything
    // after itself: the remaining 8 header bytes and the data. The next chunk thus starts at 12 +
    // 8 + size.
    u32 size = PackReadU32(reinterpret_cast<const byte*>(image.data()) + 16);
    // The chunk header's own size, a 16-bit value behind the 16-bit version at 20.
    EXPECT_EQ(image[22], 16);
    EXPECT_EQ(image.substr(12 + 8 + size - 4, 4), "FOOT");
    EXPECT_EQ(image.substr(12 + 8 + size, 4), "AUXD");

    IPackFile* back = Open(image, PACKFILE_CREATE_READ_ONLY);
    ASSERT_NE(back, nullptr);
    TArray<u32> ids;
    back->GetChunkIds(&ids);
    ASSERT_EQ(ids.Count(), 2u);
    EXPECT_EQ(ids[1], PackCode("AUXD"));
    u32 bytes = 0;
    // The version and the definition have to match what was stored. The pointer is used only until
    // UnlockChunk.
    const Mesh* m = static_cast<const Mesh*>(back->LockChunk(PackCode("MESH"), 0, kMesh, &bytes));
    ASSERT_NE(m, nullptr);
    // The reported size covers the whole chunk data, with pointer table, definitions and footer,
    // and not just the 16-byte root record.
    EXPECT_EQ(bytes, size - 8);
    EXPECT_EQ(m->flags, 7u);
    EXPECT_STREQ(m->name, "cube");
    ASSERT_EQ(m->weights.count, 3u);
    EXPECT_EQ(m->weights.data[2], 0.125f);
    // Locked chunks still serialise: the image is never patched.
    EXPECT_EQ(Serialized(back), image);
    back->UnlockChunk(PackCode("MESH"));
    EXPECT_EQ(back->LockChunk(PackCode("NONE"), 0, kMesh, &bytes), nullptr);
    // The count left by the earlier successful lock is overwritten, so a caller never sees a stale
    // size next to a null pointer.
    EXPECT_EQ(bytes, 0u);
    back->DeleteChunk(PackCode("AUXD"));
    // Deleting an id that is not there does nothing.
    back->DeleteChunk(PackCode("NONE"));
    // With "AUXD" gone, what remains is the file header and the first chunk, byte for byte as
    // first written.
    EXPECT_EQ(Serialized(back), image.substr(0, 12 + 8 + size));
    back->Release();
}

TEST(Packfile, SettingAgainReplacesInPlaceAndImagesAreReadLikeTheirWriter) {
    float w[1] = {1};
    // The second record has a longer name and an empty array, so the replacement differs in size
    // from the chunk it replaces and "TWO!" has to shift.
    Mesh a = {1, "a", {1, w}}, b = {2, "a much longer name", {0, nullptr}};
    IPackFile* file = PackFileCreate(PackCode("MESH"));
    file->SetChunk(PackCode("ONE!"), 0, kMesh, &a);
    file->SetChunk(PackCode("TWO!"), 0, kMesh, &a);
    file->SetChunk(PackCode("ONE!"), 0, kMesh, &b);
    std::string image = Serialized(file);
    file->Release();
    // The replaced chunk keeps its place at the front instead of moving behind "TWO!".
    EXPECT_EQ(image.substr(12, 4), "ONE!");
    // Duplicate ids keep the later chunk; zero-byte chunks are dropped.
    std::string dup = image + image.substr(12) + std::string("ZERO\x08\0\0\0\0\0\x10\0\0\0\0\0", 16);
    // The image now lists ONE!, TWO!, ONE!, TWO! and ZERO. The last has a size field of 8, which
    // is the rest of its header and no data. Opening reduces this to the two chunks of the
    // original image.
    IPackFile* back = Open(dup);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Serialized(back), image);
    const Mesh* m = static_cast<const Mesh*>(back->LockChunk(PackCode("ONE!"), 0, kMesh, nullptr));
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name, "a much longer name");
    back->UnlockChunk(PackCode("ONE!"));
    back->Release();
}

TEST(Packfile, DamagedDataFailsTheLockNotTheProcess) {
    float w[2] = {1, 2};
    Mesh a = {1, "a", {2, w}};
    IPackFile* file = PackFileCreate(PackCode("MESH"));
    file->SetChunk(PackCode("MESH"), 0, kMesh, &a);
    std::string image = Serialized(file);
    file->Release();
    std::string bad = image;
    // Chunk data starts at 12 + 16 = 28 and the count lies 8 bytes into the record, after flags
    // and name. Setting its lowest and highest bytes turns 2 into 0x010000F0, which is 16777456
    // floats.
    bad[12 + 16 + 8] = char(0xF0);  // the weights count: far more than the chunk holds
    bad[12 + 16 + 11] = 0x01;
    // Opening still succeeds, because the damaged count is only found when the chunk is read
    // through its definition.
    IPackFile* back = Open(bad);
    ASSERT_NE(back, nullptr);
    // Starts at a value other than 0 so that the check below proves the failed lock wrote it.
    u32 bytes = 1;
    EXPECT_EQ(back->LockChunk(PackCode("MESH"), 0, kMesh, &bytes), nullptr);
    EXPECT_EQ(bytes, 0u);
    back->Release();
    EXPECT_EQ(Open(std::string("PF\0\0\1\0\x0C\0MESH", 12)), nullptr);  // reserved not 0
    // One byte short of the 12-byte header.
    EXPECT_EQ(Open(image.substr(0, 11)), nullptr);
}

TEST(Packfile, ContractBreachesAreEngineAssertions) {
    Mesh a = {1, "a", {0, nullptr}};
    IPackFile* file = PackFileCreate(PackCode("MESH"));
    file->SetChunk(PackCode("MESH"), 1, kMesh, &a);
    EXPECT_EQ(file->LockChunk(PackCode("MESH"), 0, kMesh, nullptr), nullptr);  // another version: refused
    // The refused lock above took no read lock, so there is nothing to release and the unlock
    // asserts.
    EXPECT_ENGINE_ASSERT(file->UnlockChunk(PackCode("MESH")), "chunk->readLock");
    ASSERT_NE(file->LockChunk(PackCode("MESH"), 1, kMesh, nullptr), nullptr);
    // A chunk cannot be replaced while a reader holds it. The lock is still in force after the
    // assertion, which is why the unlock that follows is legal.
    EXPECT_ENGINE_ASSERT(file->SetChunk(PackCode("MESH"), 1, kMesh, &a), "!chunk->readLock");
    file->UnlockChunk(PackCode("MESH"));
    file->Release();
}

TEST(Packfile, FiltersUpgradeThroughPassThroughVersionsAndDelete) {
    float w[4] = {1, 2, 3, 4};
    Mesh v0 = {9, "old", {4, w}};
    IPackFile* file = PackFileCreate(PackCode("MESH"));
    // The three chunks take different paths through the same table: "MESH" is upgraded, "GONE" is
    // deleted and "KEEP" has no entry, so it is left as it is.
    file->SetChunk(PackCode("MESH"), 0, kMesh, &v0);
    file->SetChunk(PackCode("GONE"), 0, kMesh, &v0);
    file->SetChunk(PackCode("KEEP"), 0, kMesh, &v0);
    std::string image = Serialized(file);
    file->Release();

    IPackFile* back = Open(image);
    // Each entry gives an id, a number of versions and their table. A count of 0 asks for the
    // chunk to be deleted.
    const PackChunkFilter filters[] = {
        {PackCode("MESH"), 3, kMeshVersions},
        {PackCode("GONE"), 0, nullptr},
    };
    float factor = 0.5f;
    s_filterCalls = 0;
    // The result tells whether anything changed. The second call further down returns false
    // because "MESH" has by then reached the last version in its table.
    EXPECT_TRUE(back->ApplyFilters(2, filters, &factor));
    EXPECT_EQ(s_filterCalls, 1);  // only version 2 has a filter
    TArray<u32> ids;
    back->GetChunkIds(&ids);
    ASSERT_EQ(ids.Count(), 2u);
    // "GONE" stood between the other two, so "KEEP" moves up to index 1.
    EXPECT_EQ(ids[1], PackCode("KEEP"));
    const MeshV2* m = static_cast<const MeshV2*>(back->LockChunk(PackCode("MESH"), 2, kMeshV2, nullptr));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->flags, 9u);
    EXPECT_STREQ(m->name, "old");
    EXPECT_EQ(m->scale, 2.0f);
    EXPECT_STREQ(m->label, "from v0");  // written into the chunk; the filter's heap is gone
    back->UnlockChunk(PackCode("MESH"));
    // Everything at its last version: nothing to do.
    EXPECT_FALSE(back->ApplyFilters(1, filters, &factor));
    std::string upgraded = Serialized(back);
    back->Release();
    // Reading the upgraded file from its bytes shows that version 2 and its new fields were
    // written out and do not live only in the first object.
    IPackFile* again = Open(upgraded);
    ASSERT_NE(again->LockChunk(PackCode("MESH"), 2, kMeshV2, nullptr), nullptr);
    again->UnlockChunk(PackCode("MESH"));
    again->Release();
}

TEST(Packfile, StripAndConvertToBuffer) {
    float w[1] = {1};
    Mesh a = {3, "s", {1, w}};
    IPackFile* file = PackFileCreate(PackCode("MTRL"));
    file->SetChunk(PackCode("KEEP"), 0, kMesh, &a);
    file->SetChunk(PackCode("TOOL"), 0, kMesh, &a);
    std::string image = Serialized(file);
    file->Release();

    // Here the table also acts as the list of chunks to keep: "TOOL" has no entry and is left out
    // of the result. ApplyFilters, in contrast, leaves such chunks alone.
    const PackChunkFilter table[] = {{PackCode("KEEP"), 1, kMeshVersions}};
    TArray<byte> out;
    ASSERT_TRUE(PackFileConvertToBuffer(u"m.pack", u32(image.size()), image.data(), &out, PackCode("RUNT"), nullptr, 1, table));
    std::string stripped(reinterpret_cast<const char*>(out.Ptr()), out.Count());
    // Two things differ from the source header: the stripped flag is 1, and the type "MTRL" has
    // become the "RUNT" that was passed in.
    EXPECT_EQ(stripped.substr(0, 12), std::string("PF\1\0\0\0\x0C\0RUNT", 12));
    EXPECT_EQ(stripped.find("TOOL"), std::string::npos);
    // The footer goes together with the type definitions when a chunk is stripped.
    EXPECT_EQ(stripped.find("FOOT"), std::string::npos);
    IPackFile* back = Open(stripped);
    const Mesh* m = static_cast<const Mesh*>(back->LockChunk(PackCode("KEEP"), 0, kMesh, nullptr));
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name, "s");
    back->UnlockChunk(PackCode("KEEP"));
    back->Release();

    // The object form: the omitted chunk is dropped but keeps its id.
    IPackFile* obj = Open(image);
    EXPECT_TRUE(obj->StripChunks(nullptr, nullptr, 1, table));
    TArray<u32> ids;
    obj->GetChunkIds(&ids);
    EXPECT_EQ(ids.Count(), 2u);
    // StripChunks takes no type, so the object keeps "MTRL" in bytes 8 to 11. Apart from those
    // four bytes both ways of stripping give the same image, and the dropped chunk writes nothing
    // although its id is still listed.
    EXPECT_EQ(Serialized(obj), stripped.substr(0, 8) + "MTRL" + stripped.substr(12));
    obj->Release();

    TArray<byte> none;
    EXPECT_FALSE(PackFileConvertToBuffer(u"m.pack", 0, nullptr, &none, 0, nullptr, 1, table));
    EXPECT_EQ(none.Count(), 0u);
}

TEST(Packfile, OpenFromAFile) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zx-pack-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The name holds a two-byte UTF-8 character, so the open below works only if the wide path is
    // converted properly.
    std::string path = std::string(tmpl) + "/m\xC3\xA9sh.pack";
    Mesh a = {5, "file", {0, nullptr}};
    IPackFile* file = PackFileCreate(PackCode("MESH"));
    file->SetChunk(PackCode("MESH"), 0, kMesh, &a);
    std::string image = Serialized(file);
    file->Release();
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(image.data(), 1, image.size(), f);
    fclose(f);
    std::u16string wide = TestWide(path.c_str());
    IPackFile* back = PackFileOpen(wide.c_str(), 0);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Serialized(back), image);
    back->Release();
    EXPECT_EQ(PackFileOpen(TestWide((std::string(tmpl) + "/missing.pack").c_str()).c_str(), 0), nullptr);
    (void)!system(("rm -rf '" + std::string(tmpl) + "'").c_str());
}

TEST(Packfile, HandAssembledImageReadsBack) {
    // From the layout: a stripped image, one chunk "MESH" at version 0 whose
    // data is the root {flags, name, weights {count, pointer}} (16 bytes),
    // "hand" and its terminator at 16, two floats at 21, then the pointer
    // table at 29: count 2, positions 4 and 12.
    std::string data;
    // Appends the value in the machine's own byte order, which has to be little-endian to match
    // the image.
    auto put = [&](u32 v) { data.append(reinterpret_cast<const char*>(&v), 4); };
    put(0x11);
    // Pointers are stored relative to their own position: the name pointer sits at 4 and its
    // target at 16, giving 12. The weights pointer at 12 aims at 21 and becomes 9.
    put(16 - 4);
    put(2);
    put(21 - 12);
    data.append("hand", 5);
    float weights[2] = {0.75f, -2.0f};
    data.append(reinterpret_cast<const char*>(weights), 8);
    put(2);
    put(4);
    put(12);
    // 16 for the root, 5 for the name, 8 for the floats and 12 for the pointer table make 41. The
    // offsets below depend on this sum.
    ASSERT_EQ(data.size(), 41u);
    std::string image("PF\1\0\0\0\x0C\0MESH", 12);
    image += "MESH";
    u32 size = u32(data.size()) + 8;
    image.append(reinterpret_cast<const char*>(&size), 4);
    image += std::string("\0\0\x10\0", 4);
    // Counted from the start of the chunk data, not of the image: 16 + 5 + 8 = 29.
    u32 pointerTable = 29;
    image.append(reinterpret_cast<const char*>(&pointerTable), 4);
    image += data;

    EXPECT_EQ(PackFileGetType(u32(image.size()), image.data()), PackCode("MESH"));
    IPackFile* file = Open(image);
    ASSERT_NE(file, nullptr);
    u32 bytes = 0;
    const Mesh* m = static_cast<const Mesh*>(file->LockChunk(PackCode("MESH"), 0, kMesh, &bytes));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(bytes, 41u);
    EXPECT_EQ(m->flags, 0x11u);
    EXPECT_STREQ(m->name, "hand");
    ASSERT_EQ(m->weights.count, 2u);
    EXPECT_EQ(m->weights.data[0], 0.75f);
    EXPECT_EQ(m->weights.data[1], -2.0f);
    file->UnlockChunk(PackCode("MESH"));
    // Written back unchanged: our writer lays the same record out the same way.
    EXPECT_EQ(Serialized(file), image);
    IPackFile* ours = PackFileCreate(PackCode("MESH"));
    // Called on a file with no chunks yet, and with an empty table, this switches the object to
    // stripped output. It has to come before SetChunk, since a chunk set afterwards is written
    // without definitions, as the comparison shows.
    ours->StripChunks(nullptr, nullptr, 0, nullptr);
    Mesh same = {0x11, "hand", {2, weights}};
    ours->SetChunk(PackCode("MESH"), 0, kMesh, &same);
    EXPECT_EQ(Serialized(ours), image);
    ours->Release();
    file->Release();

    // The same chunk with its definitions: a 32-bit 0 at 41, the Mesh
    // definition's four 16-byte entries {type, name, sub-definition, count}
    // at 45, the names "flags" (109), "name" (115), "weights" (120), the float
    // definition's two entries (128) and its names "" (160) and "float"
    // (161), "Mesh" (167); then the footer {no file names, 41, 0, 16, "FOOT"}.
    // Pointers in the section are self-relative and not listed.
    data.resize(41);
    put(0);
    // Holds name and sub as plain positions in the chunk data, with 0 in sub for no
    // sub-definition. The lambda below turns them into relative pointers.
    struct Entry {
        u32 type, name, sub, count;
    };
    auto entry = [&](Entry e) {
        // Taken before the first put, because every put moves the end of data. The name pointer
        // lies at at + 4 and the sub pointer at at + 8. The array entry starts at 77, so it stores
        // 120 - 81 = 39 and 128 - 85 = 43.
        u32 at = u32(data.size());
        put(e.type);
        put(e.name - (at + 4));
        put(e.sub ? e.sub - (at + 8) : 0);
        put(e.count);
    };
    entry({PACK_TYPE_DWORD, 109, 0, 0});
    entry({PACK_TYPE_STRING, 115, 0, 0});
    entry({PACK_TYPE_ARRAY, 120, 128, 0});
    // In the end entry the last value is the size of the whole record rather than an element
    // count.
    entry({PACK_TYPE_END, 167, 0, 16});
    data.append("flags\0name\0weights", 19);  // with its terminator
    entry({PACK_TYPE_FLOAT, 160, 0, 0});
    entry({PACK_TYPE_END, 161, 0, 0});  // built-in definitions declare no size
    data.append("\0float\0Mesh", 12);  // with its terminator
    // The four Mesh entries end at 45 + 64 = 109, their names at 128, the two float entries at 160
    // and the last names at 172. Were a name to change length, the positions written by hand above
    // would no longer fit.
    ASSERT_EQ(data.size(), 172u);
    put(0);
    put(41);
    data.append("\0\0\x10\0FOOT", 8);
    std::string full("PF\0\0\0\0\x0C\0MESH", 12);
    full += "MESH";
    // The 16-byte footer brings the data to 172 + 16 = 188, and the size field adds 8 for the rest
    // of the chunk header.
    size = u32(data.size()) + 8;
    full.append(reinterpret_cast<const char*>(&size), 4);
    full += std::string("\0\0\x10\0", 4);
    full.append(reinterpret_cast<const char*>(&pointerTable), 4);
    full += data;

    // Without the StripChunks call the same record is written with its definitions and footer.
    IPackFile* withDefs = PackFileCreate(PackCode("MESH"));
    withDefs->SetChunk(PackCode("MESH"), 0, kMesh, &same);
    EXPECT_EQ(Serialized(withDefs), full);
    withDefs->Release();
    file = Open(full);
    ASSERT_NE(file, nullptr);
    m = static_cast<const Mesh*>(file->LockChunk(PackCode("MESH"), 0, kMesh, &bytes));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(bytes, 188u);
    EXPECT_STREQ(m->name, "hand");
    file->UnlockChunk(PackCode("MESH"));
    file->Release();
    // The footer is what the dependency reader checks first.
    TArray<wchar> names;
    EXPECT_TRUE(PackFileGetDependencies(u"hand.pack", u32(full.size()), full.data(), &names));
    EXPECT_EQ(names.Count(), 0u);
    // Damages only the last letter of "FOOT", so the refusal below comes from the footer mark and
    // nothing else.
    full[full.size() - 1] = 'X';
    EXPECT_FALSE(PackFileGetDependencies(u"hand.pack", u32(full.size()), full.data(), &names));
}

namespace {

// The two ids lie on either side of 65280, the point at which the second unit of an encoded name
// starts to count up.
u32 IdOf(const wchar* name) { return TestUtf8(name).find("tex") != std::string::npos ? 70000 : 5; }

}  // namespace

TEST(Packfile, StrippingNamesFilesByArchiveId) {
    struct Material {
        const wchar* texture;
        const wchar* other;
    };
    const PackTypeDef kMaterial[] = {
        PACK_FIELD(Material, texture, PACK_TYPE_FILENAME, nullptr, 0),
        PACK_FIELD(Material, other, PACK_TYPE_FILEREF, nullptr, 0),
        PACK_END(Material, "Material", 8),
    };
    const PackChunkVersion versions[] = {{kMaterial, nullptr, 0}};
    const PackChunkFilter table[] = {{PackCode("MTRL"), 1, versions}};
    Material mat = {u"./tex/a.dds", u"b.fx"};
    IPackFile* file = PackFileCreate(PackCode("MTRL"));
    file->SetChunk(PackCode("MTRL"), 0, kMaterial, &mat);
    std::string image = Serialized(file);
    file->Release();
    TArray<byte> out;
    // The callback turns each file name into an id, and the stripped image stores the id in place
    // of the text.
    ASSERT_TRUE(PackFileConvertToBuffer(u"data/m.pack", u32(image.size()), image.data(), &out, 0, IdOf, 1, table));
    IPackFile* back = PackFileOpenMemory(0, out.Count(), out.Ptr());
    const Material* m = static_cast<const Material*>(back->LockChunk(PackCode("MTRL"), 0, kMaterial, nullptr));
    ASSERT_NE(m, nullptr);
    // Two units carrying the id (256 + (id - 1) % 65280, 256 + (id - 1) / 65280).
    EXPECT_EQ(m->texture[0], 256 + (70000 - 1) % 65280);
    // For 70000 the units are 256 + 4719 = 4975 and 256 + 1 = 257. The added 256 keeps both away
    // from zero, which would end the string early.
    EXPECT_EQ(m->texture[1], 256 + (70000 - 1) / 65280);
    EXPECT_EQ(m->texture[2], 0);
    EXPECT_EQ(m->other[0], 256 + 4);
    back->UnlockChunk(PackCode("MTRL"));
    back->Release();
}

namespace {

// Filled by the callback across tests, so each user clears it before registering the callback.
std::string s_packLog;
// Keeps errors only; messages of other severities are ignored, so they cannot satisfy a search in
// the text.
void OnPackLog(int severity, const wchar* text) {
    if (severity == LOG_ERROR)
        s_packLog += TestUtf8(text);
}

// A stripped image of one chunk "TREE" at version 0 holding data.
std::string OneChunkImage(const std::string& data, u32 pointerTable) {
    std::string image("PF\1\0\0\0\x0C\0TREE", 12);
    image += "TREE";
    // The size field includes the 8 header bytes that follow it, as in the images written by the
    // library.
    u32 size = u32(data.size()) + 8;
    image.append(reinterpret_cast<const char*>(&size), 4);
    image += std::string("\0\0\x10\0", 4);
    image.append(reinterpret_cast<const char*>(&pointerTable), 4);
    return image + data;
}

}  // namespace

TEST(Packfile, LockOfOverlappingArraysFailsWithALoggedError) {
    u32 pointerTable = 0;
    std::string data = OverlapChunk(4000, 16000, 0, &pointerTable);
    std::string image = OneChunkImage(data, pointerTable);
    IPackFile* file = Open(image);
    ASSERT_NE(file, nullptr);
    s_packLog.clear();
    // Registered just around the call under test and removed before the checks, so that errors
    // logged elsewhere do not end up in the text.
    LogAddCallback(OnPackLog);
    u32 bytes = 1;
    void* root = file->LockChunk(PackCode("TREE"), 0, kOverlapTree, &bytes);
    LogRemoveCallback(OnPackLog);
    EXPECT_EQ(root, nullptr);
    EXPECT_EQ(bytes, 0u);
    EXPECT_NE(s_packLog.find("PackFile: chunk 0x45455254 cannot be read: arrays that share bytes"), std::string::npos)
        << s_packLog;
    file->Release();

    // The same shape at a size whose overlap stays small reads.
    data = OverlapChunk(3, 50, 10, &pointerTable);
    std::string small = OneChunkImage(data, pointerTable);
    file = Open(small);
    const OverlapTree* tree = static_cast<const OverlapTree*>(file->LockChunk(PackCode("TREE"), 0, kOverlapTree, &bytes));
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->spans.count, 3u);
    EXPECT_EQ(tree->spans.data[2].values.count, 48u);
    EXPECT_STREQ(tree->spans.data[2].name, "nnnnnnnn");
    file->UnlockChunk(PackCode("TREE"));
    file->Release();
}

namespace {

struct Skin {
    const wchar* texture;
    const wchar* shader;
    u32 flags;
};
// All three fields take 4 bytes in the image, which gives the size of 12.
const PackTypeDef kSkin[] = {
    PACK_FIELD(Skin, texture, PACK_TYPE_FILENAME, nullptr, 0),
    PACK_FIELD(Skin, shader, PACK_TYPE_FILEREF, nullptr, 0),
    PACK_FIELD(Skin, flags, PACK_TYPE_DWORD, nullptr, 0),
    PACK_END(Skin, "Skin", 12),
};

// Moves every name into the folder "moved/", keeping its last component.
void MoveNames(const wchar* source, u32 destChars, wchar* dest) {
    std::string name = TestUtf8(source);
    // A name without a slash is kept whole: find_last_of then returns npos, and adding 1 wraps it
    // to 0. "fx/lit.fx" becomes "moved/lit.fx".
    std::u16string moved = TestWide(("moved/" + name.substr(name.find_last_of('/') + 1)).c_str());
    // destChars counts characters, and the strict comparison leaves room for the terminator that
    // the copy below includes.
    ASSERT_LT(moved.size(), destChars);
    std::memcpy(dest, moved.c_str(), (moved.size() + 1) * sizeof(wchar));
}

}  // namespace

TEST(Packfile, RemapToBufferRenamesFilesAndKeepsDefinitions) {
    Skin skin = {u"./tex/\u00e9t\u00e9.dds", u"fx/lit.fx", 3};
    IPackFile* file = PackFileCreate(PackCode("SKIN"));
    file->SetChunk(PackCode("SKIN"), 1, kSkin, &skin);
    file->SetChunk(PackCode("TOOL"), 0, kSkin, &skin);
    std::string image = Serialized(file);
    file->Release();
    const PackChunkVersion versions[] = {{kSkin, nullptr, 0}, {kSkin, nullptr, 1}};
    // The count has to be 2 for a chunk stored at version 1, because the last entry's index is the
    // version wanted.
    const PackChunkFilter table[] = {{PackCode("SKIN"), 2, versions}};

    TArray<byte> out;
    out.Add('x');  // what the array held stays in front
    ASSERT_TRUE(PackFileRemapToBuffer(u"data/s.pack", u32(image.size()), image.data(), &out, MoveNames, 1, table));
    ASSERT_GT(out.Count(), 1u);
    EXPECT_EQ(out[0], 'x');
    // Skips the byte that was in the array beforehand, as the new image begins right behind it.
    std::string remapped(reinterpret_cast<const char*>(out.Ptr()) + 1, out.Count() - 1);
    EXPECT_EQ(remapped.substr(0, 12), std::string("PF\0\0\0\0\x0C\0SKIN", 12));  // not stripped, same type
    EXPECT_EQ(remapped.find("TOOL"), std::string::npos);
    EXPECT_EQ(remapped.substr(remapped.size() - 4), "FOOT");  // definitions and footer kept
    EXPECT_NE(remapped.find("Skin"), std::string::npos);
    IPackFile* back = Open(remapped);
    ASSERT_NE(back, nullptr);
    const Skin* s = static_cast<const Skin*>(back->LockChunk(PackCode("SKIN"), 1, kSkin, nullptr));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(TestUtf8(s->texture), "moved/\xC3\xA9t\xC3\xA9.dds");
    EXPECT_EQ(TestUtf8(s->shader), "moved/lit.fx");
    EXPECT_EQ(s->flags, 3u);
    back->UnlockChunk(PackCode("SKIN"));
    back->Release();
    // The file-name table names the new files too.
    TArray<wchar> names;
    ASSERT_TRUE(PackFileGetDependencies(u"s.pack", u32(remapped.size()), remapped.data(), &names));
    // Reads the first name of the list, which is the texture's; the string ends at its own
    // terminator.
    EXPECT_EQ(TestUtf8(names.Ptr()), "moved/\xC3\xA9t\xC3\xA9.dds");

    // Without a callback the names stay as they were.
    TArray<byte> same;
    ASSERT_TRUE(PackFileRemapToBuffer(u"s.pack", u32(image.size()), image.data(), &same, nullptr, 1, table));
    IPackFile* kept = PackFileOpenMemory(0, same.Count(), same.Ptr());
    s = static_cast<const Skin*>(kept->LockChunk(PackCode("SKIN"), 1, kSkin, nullptr));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(TestUtf8(s->texture), "./tex/\xC3\xA9t\xC3\xA9.dds");
    kept->UnlockChunk(PackCode("SKIN"));
    kept->Release();
}

TEST(Packfile, ConvertingFunctionsRefuseWhatTheyCannotConvert) {
    Skin skin = {nullptr, nullptr, 1};
    IPackFile* file = PackFileCreate(PackCode("SKIN"));
    file->SetChunk(PackCode("SKIN"), 0, kSkin, &skin);
    std::string image = Serialized(file);
    file->Release();
    const PackChunkVersion versions[] = {{kSkin, nullptr, 0}};
    const PackChunkFilter table[] = {{PackCode("SKIN"), 1, versions}};
    TArray<byte> stripped;
    // Produces the already stripped input for the last case below.
    ASSERT_TRUE(PackFileConvertToBuffer(u"s.pack", u32(image.size()), image.data(), &stripped, 0, nullptr, 1, table));
    std::string strippedImage(reinterpret_cast<const char*>(stripped.Ptr()), stripped.Count());
    std::string badHeader = image;
    badHeader[0] = 'X';
    // Pairs an input with a part of the error it must log. The first case is empty and is passed
    // as a null pointer with size 0.
    struct Case {
        std::string image;
        const char* log;
    };
    const Case cases[] = {
        {"", "No data for s.pack"},
        {badHeader, "File 's.pack' is not a valid PackFile."},
        {strippedImage, "File 's.pack' is already stripped and cannot be converted."},
    };
    for (const Case& c : cases) {
        // Both converting functions share these refusals, so each input goes through both and must
        // log the same text.
        for (bool remap : {true, false}) {
            s_packLog.clear();
            LogAddCallback(OnPackLog);
            TArray<byte> out;
            const void* data = c.image.empty() ? nullptr : c.image.data();
            bool ok = remap ? PackFileRemapToBuffer(u"s.pack", u32(c.image.size()), data, &out, MoveNames, 1, table)
                            : PackFileConvertToBuffer(u"s.pack", u32(c.image.size()), data, &out, 0, nullptr, 1, table);
            LogRemoveCallback(OnPackLog);
            EXPECT_FALSE(ok) << c.log;
            // A refused conversion leaves the output array as it was, here empty.
            EXPECT_EQ(out.Count(), 0u);
            EXPECT_NE(s_packLog.find(c.log), std::string::npos) << s_packLog;
        }
    }
}
