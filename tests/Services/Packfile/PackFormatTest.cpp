// Pack file images assembled byte by byte from the layout: header validity,
// the chunk walk, the content type and the dependencies with their bounds.
#include <mutex>
#include <string>
#include <vector>

#include "Core/Basics/Log.h"
#include "Core/Common/Env.h"
#include "Services/Packfile/PackFormat.h"
#include "Support/TestSupport.h"

namespace {

typedef std::vector<byte> Bytes;

// The low byte goes first, so 0x1234 becomes 34 12. Bits above the sixteenth are dropped, which is
// why Put32 has to shift its upper half down itself.
void Put16(Bytes* b, u32 v) {
    b->push_back(byte(v));
    b->push_back(byte(v >> 8));
}
void Put32(Bytes* b, u32 v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}
// Copies exactly four bytes and no terminator, so a type of four zeros can be written as well. The
// literal must hold at least four bytes.
void PutCode(Bytes* b, const char* code) { b->insert(b->end(), code, code + 4); }
// The first character lands in the lowest byte: "BAD!" is 42 41 44 21 and reads as 0x21444142, the
// form in which the error messages below print a chunk's id.
u32 Code(const char* code) { return PackReadU32(reinterpret_cast<const byte*>(code)); }

// Four 16-bit fields and the type make 12 bytes, the default headerSize. The other parameters let
// a test spoil one field while the rest stays valid.
Bytes Header(const char* type, u32 flags = 0, u32 reserved = 0, u32 headerSize = 12) {
    Bytes b;
    Put16(&b, PACKFILE_SIGNATURE);
    Put16(&b, flags);
    Put16(&b, reserved);
    Put16(&b, headerSize);
    PutCode(&b, type);
    return b;
}

void Chunk(Bytes* image, const char* id, u32 version, const Bytes& data) {
    PutCode(image, id);
    // The size field counts what follows the id and the size itself: the other 8 header bytes and
    // the data. With 4 data bytes it holds 12 and the whole chunk takes 20 bytes.
    Put32(image, u32(data.size()) + 8);
    Put16(image, version);
    Put16(image, 16);
    Put32(image, 0);
    image->insert(image->end(), data.begin(), data.end());
}

// Chunk data: a 4-byte root, an optional name table (names, then 0xFFFF and
// references when given, then the empty string), the 32-bit 0 and a footer.
Bytes NameData(const std::vector<std::u16string>& names, const std::vector<std::u16string>& references = {}) {
    Bytes d;
    Put32(&d, 7);
    // Stays 0 when there are no names, and the footer then says that the chunk has no table. A
    // real table starts at 4, right after the root.
    u32 table = 0;
    if (!names.empty() || !references.empty()) {
        table = u32(d.size());
        for (const auto& n : names) {
            for (char16_t c : n)
                Put16(&d, c);
            Put16(&d, 0);
        }
        if (!references.empty()) {
            Put16(&d, 0xFFFF);
            for (const auto& n : references) {
                for (char16_t c : n)
                    Put16(&d, c);
                Put16(&d, 0);
            }
        }
        Put16(&d, 0);
    }
    u32 typeDefs = u32(d.size());
    Put32(&d, 0);
    // The footer is the last 16 bytes, so the table's offset stands at size - 16, where the
    // failure cases patch it. For the single name "a" the data is 4 + 6 + 4 + 16 = 30 bytes and
    // the offset is at 14.
    Put32(&d, table);
    Put32(&d, typeDefs);
    Put16(&d, 0);
    Put16(&d, 16);
    PutCode(&d, "FOOT");
    return d;
}

std::mutex s_lock;
std::string s_formatLog;
void OnFormatLog(int severity, const wchar* text) {
    if (severity != LOG_ERROR)
        return;
    std::lock_guard<std::mutex> lock(s_lock);
    // Errors are appended, not replaced, so a second, unexpected message also breaks the exact
    // comparisons in the tests.
    s_formatLog += TestUtf8(text);
}

struct Deps {
    bool ok = false;
    std::vector<std::string> names;
    std::string log;
};

Deps Dependencies(const std::u16string& path, const Bytes& image) {
    {
        // The text of the previous call has to go before the callback is added; otherwise its
        // errors would be counted against this image.
        std::lock_guard<std::mutex> lock(s_lock);
        s_formatLog.clear();
    }
    LogAddCallback(OnFormatLog);
    TArray<wchar> out;
    Deps d;
    d.ok = PackFileGetDependencies(path.c_str(), u32(image.size()), image.empty() ? nullptr : image.data(), &out);
    LogRemoveCallback(OnFormatLog);
    // The names come back as one run of characters, each name followed by its 0. For "ab" and "c"
    // the starts are 0 and 3, and the loop ends at 5.
    for (u32 i = 0; i < out.Count(); i += StrLen(out.Ptr() + i) + 1)
        d.names.push_back(TestUtf8(out.Ptr() + i));
    d.log = s_formatLog;
    return d;
}

}  // namespace

TEST(PackFormat, HeaderValidityAndContentType) {
    EXPECT_EQ(sizeof(ChunkHdrExt), 16u);
    Bytes good = Header("MESH");
    EXPECT_EQ(PackFileGetType(u32(good.size()), good.data()), Code("MESH"));
    EXPECT_EQ(PackFileGetType(u32(good.size()), nullptr), 0u);
    // One byte less than the header needs, although the buffer behind the pointer is complete: the
    // size passed in decides.
    EXPECT_EQ(PackFileGetType(11, good.data()), 0u);
    for (const Bytes& bad : {Header("MESH", 0, 0, 13), Header("MESH", 0, 1), Header("\0\0\0\0")})
        EXPECT_EQ(PackFileGetType(u32(bad.size()), bad.data()), 0u);
    Bytes sig = good;
    // Flipping a single bit of the signature is enough for the type to be refused.
    sig[0] ^= 1;
    EXPECT_EQ(PackFileGetType(u32(sig.size()), sig.data()), 0u);
    Bytes stripped = Header("VOXL", 1);
    EXPECT_EQ(PackFileGetType(u32(stripped.size()), stripped.data()), Code("VOXL"));
    EXPECT_TRUE(PackFileIsStripped(stripped.data()));
    // Byte 2 is the low byte of the flags, after the two signature bytes.
    stripped[2] = 0xFE;  // only bit 0 counts
    EXPECT_FALSE(PackFileIsStripped(stripped.data()));
}

TEST(PackFormat, ChunkWalkStopsAtWhatDoesNotFitAndAtDamagedHeaders) {
    // The header takes 12 bytes, the first chunk 16 + 4 and the second 16 + 10. The chunks
    // therefore start at 12 and 32, the offsets checked below, and each tail starts at 58.
    Bytes image = Header("PIMG");
    Chunk(&image, "PGTB", 3, Bytes{1, 2, 3, 4});
    Chunk(&image, "DATA", 0, Bytes(10, 9));
    struct Tail {
        Bytes bytes;
        // Tells a walk that ended because the rest cannot be a whole chunk from one that met a
        // chunk which fits but has an impossible header size.
        bool damaged;
    } tails[] = {
        {{}, false},
        {{'X', 'X', 'X'}, false},                                            // fewer than 8 bytes
        {{'B', 'I', 'G', '!', 0xF9, 0xFF, 0xFF, 0xFF, 0, 0, 16, 0}, false},  // size wraps in 32 bits
        {{'B', 'I', 'G', '!', 9, 0, 0, 0, 0, 0, 16, 0}, false},              // claims one byte more
        {{'L', 'O', 'W', '!', 8, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0}, true},    // header size below 12
        {{'O', 'D', 'D', '!', 8, 0, 0, 0, 0, 0, 14, 0, 0, 0, 0, 0}, true},   // between 12 and 16
        {{'L', 'O', 'N', 'G', 8, 0, 0, 0, 0, 0, 17, 0, 0, 0, 0, 0}, true},   // past the chunk
    };
    for (const Tail& tail : tails) {
        Bytes all = image;
        all.insert(all.end(), tail.bytes.begin(), tail.bytes.end());
        CPackChunkWalk walk(u32(all.size()), all.data());
        PackChunkView c;
        ASSERT_TRUE(walk.Next(&c));
        EXPECT_EQ(c.id, Code("PGTB"));
        EXPECT_EQ(c.version, 3);
        EXPECT_EQ(c.offset, 12u);
        EXPECT_EQ(c.dataBytes, 4u);
        EXPECT_EQ(c.data[3], 4);
        ASSERT_TRUE(walk.Next(&c));
        EXPECT_EQ(c.id, Code("DATA"));
        EXPECT_EQ(c.offset, 32u);
        EXPECT_EQ(c.dataBytes, 10u);
        EXPECT_FALSE(walk.Next(&c));
        // Next returns false in both situations, so only Damaged tells them apart.
        EXPECT_EQ(walk.Damaged(), tail.damaged);
    }
    // A 12-byte chunk header: no pointer-table offset.
    Bytes shortHeader = Header("MESH");
    PutCode(&shortHeader, "MESH");
    // After the size come 4 more header bytes and 4 data bytes, hence 8. The data length is the
    // chunk's 16 bytes less the 12 of its header.
    Put32(&shortHeader, 8);
    Put16(&shortHeader, 1);
    Put16(&shortHeader, 12);
    // A 16-byte header would hold its pointer table offset here. With a 12-byte header these bytes
    // are data and must not show up as an offset.
    Put32(&shortHeader, 0xAABBCCDD);
    CPackChunkWalk walk(u32(shortHeader.size()), shortHeader.data());
    PackChunkView c;
    ASSERT_TRUE(walk.Next(&c));
    EXPECT_EQ(c.pointerTableOffset, 0u);
    EXPECT_EQ(c.dataBytes, 4u);
}

TEST(PackFormat, DependenciesResolveLocalNamesAndRefuseEscapes) {
    u32 cwdChars = 1024;
    std::u16string cwd(cwdChars, u'\0');
    ASSERT_GT(EnvGetCurrentDir(cwdChars, cwd.data()), 0u);
    // The buffer was made 1024 characters long; cutting it at the first 0 keeps the unused rest
    // out of the expected path.
    cwd.resize(StrLen(cwd.c_str()));
    std::string base = TestUtf8(cwd.c_str());
    const std::u16string pack = u"data/levels/one.pack";

    // No chunks; one chunk without names; names, references, shared names.
    Bytes image = Header("MTRL");
    EXPECT_TRUE(Dependencies(pack, image).ok);
    Chunk(&image, "AAAA", 0, NameData({}));
    // A name that starts with "./" is resolved against the pack's own folder; "shared.fx" is
    // returned as written. The reference is not a dependency and must not appear in the result.
    Chunk(&image, "BBBB", 0, NameData({u"./tex/st\u00e9ne.dds", u"shared.fx"}, {u"ref.bin"}));
    Chunk(&image, "CCCC", 0, NameData({}, {u"only.ref"}));
    Chunk(&image, "DDDD", 0, NameData({u"shared.fx", u"sub/../x.dds"}));
    Deps d = Dependencies(pack, image);
    EXPECT_TRUE(d.ok) << d.log;
    // Two names come from BBBB, none from CCCC and two from DDDD. The repeated "shared.fx" is
    // reported twice.
    ASSERT_EQ(d.names.size(), 4u);
    EXPECT_EQ(d.names[0], base + "/data/levels/tex/st\xC3\xA9ne.dds");
    EXPECT_EQ(d.names[1], "shared.fx");
    EXPECT_EQ(d.names[2], "shared.fx");
    EXPECT_EQ(d.names[3], "sub/../x.dds");
    EXPECT_EQ(d.log, "");

    // Failures, with what was appended before them kept.
    struct Case {
        Bytes image;
        const char* log;
        // The number of names still returned when the call fails: 1 where a good chunk comes
        // before the bad one, 0 where the file is refused before its chunks.
        size_t kept;
    };
    auto withChunk = [&](const Bytes& data) {
        Bytes b = Header("MTRL");
        Chunk(&b, "GOOD", 0, NameData({u"first.dds"}));
        Chunk(&b, "BAD!", 0, data);
        return b;
    };
    Bytes noFooter = NameData({u"a"});
    noFooter.back() = 'X';
    Bytes farTable = NameData({u"a"});
    // The offset becomes 30, the size of the data itself, so the table would start just past the
    // end.
    farTable[farTable.size() - 16] = byte(farTable.size());
    Bytes unterminated = NameData({});  // a table that starts in "FOOT" and runs out
    // The data is 24 bytes and the offset becomes 22. The table then begins with the last two
    // letters of the footer, and no terminator follows.
    unterminated[unterminated.size() - 16] = byte(unterminated.size() - 2);
    Bytes damaged = Header("MTRL");
    Chunk(&damaged, "GOOD", 0, NameData({u"first.dds"}));
    PutCode(&damaged, "LOW!");
    Put32(&damaged, 8);
    // Written low byte first this is 00 00 04 00: version 0, then header size 4. The size of 8
    // makes the chunk fit, so the header size is what gets refused.
    Put32(&damaged, 0x00040000);  // header size 4
    Put32(&damaged, 0);
    // Going up with ".." is refused only where a name leaves the folder: "./a/../../outside.dds"
    // enters one folder and climbs two.
    Case cases[] = {
        {Header("MTRL", 1), "Cannot get dependencies for 'data/levels/one.pack'. It has already been stripped.", 0},
        {Header("MTRL", 0, 1), "File 'data/levels/one.pack' is not a valid PackFile.", 0},
        {Bytes(), "No data for data/levels/one.pack\n", 0},
        {withChunk(noFooter), "File 'data/levels/one.pack' has corrupt or missing footer in chunk 0x21444142.", 1},
        {withChunk(farTable), "File 'data/levels/one.pack' has corrupt filename offset in chunk 0x21444142.", 1},
        {withChunk(unterminated), "File 'data/levels/one.pack' has a corrupt filename table in chunk 0x21444142.", 1},
        {withChunk(NameData({u"../outside.dds"})),
         "File 'data/levels/one.pack' names a file outside its folder in chunk 0x21444142.", 1},
        {withChunk(NameData({u"./a/../../outside.dds"})),
         "File 'data/levels/one.pack' names a file outside its folder in chunk 0x21444142.", 1},
        {withChunk(NameData({u"/etc/passwd"})),
         "File 'data/levels/one.pack' names a file outside its folder in chunk 0x21444142.", 1},
        {withChunk(NameData({u"C:\\x.dds"})),
         "File 'data/levels/one.pack' names a file outside its folder in chunk 0x21444142.", 1},
        {withChunk(NameData({std::u16string(300, u'n')})),
         "File 'data/levels/one.pack' has a corrupt filename table in chunk 0x21444142.", 1},
        {damaged, "File 'data/levels/one.pack' has a corrupt header in chunk 0x21574f4c.", 1},
    };
    for (const Case& c : cases) {
        Deps r = Dependencies(pack, c.image);
        EXPECT_FALSE(r.ok) << c.log;
        EXPECT_EQ(r.log, c.log);
        EXPECT_EQ(r.names.size(), c.kept) << c.log;
    }
}
