// Compound files: round trips through our writer and reader, names as the
// format compares them, files of an independent writer (libgsf's gsf tool)
// read by ours and ours read by an independent reader (Python's olefile),
// and damaged files refused without reading outside them.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Core/Basics/Str.h"
#include "Port/Storage/CompoundFile.h"
#include "Support/TestSupport.h"

namespace {

// UTF-16 needs no more units than UTF-8 has bytes, so size + 1 leaves room for the terminator; the
// count returned then trims the string. The 9 bytes of "caf\xc3\xa9.txt" become 8 units.
std::u16string Wide(const std::string& utf8) {
    std::u16string out(utf8.size() + 1, 0);
    out.resize(StrUtf8ToWide(out.data(), utf8.c_str(), u32(out.size())));
    return out;
}

// A repeatable pattern, so that a test can build the expected bytes again instead of keeping them.
// i * 7 alone repeats every 256 bytes and would make all 512-byte sectors equal; i >> 9 shifts
// each sector by one, so swapped neighbours are noticed. With salt 1, byte 0 is 13 and byte 512 is
// 14. Different salts tell streams apart.
std::string Bytes(size_t n, u32 salt) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i)
        s[i] = char((i * 7 + salt * 13 + (i >> 9)) & 0xff);
    return s;
}

// Returns standard output only; callers that want the error text in it add 2>&1. The output is
// read to its end before pclose waits for the command. *code gets the exit status, or -1 if a
// signal ended the command.
std::string Shell(const std::string& command, int* code = nullptr) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    int status = pclose(p);
    if (code)
        *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// A missing stream and an empty one both give an empty string; only *found tells them apart. The
// size is asked first because the caller of the file's ReadStream supplies the whole buffer.
std::string ReadStream(ICompoundFile* file, const std::u16string& name, bool* found = nullptr) {
    u64 size = 0;
    bool ok = file->StreamSize(name.c_str(), &size);
    if (found)
        *found = ok;
    if (!ok)
        return {};
    std::string data(size, 0);
    EXPECT_TRUE(file->ReadStream(name.c_str(), data.data(), size));
    return data;
}

class CompoundFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array, not a
        // pointer to a literal. Each test gets a fresh directory.
        char tmpl[] = "/tmp/zx-storage-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + m_dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    // The compound file calls take UTF-16 paths; the standard streams and shell commands in these
    // tests use m_dir directly.
    std::u16string Path(const std::string& name) const { return Wide(m_dir + "/" + name); }
    std::string m_dir;
};

// Sizes on both sides of the mini-stream cutoff and the sector sizes.
const size_t SIZES[] = {0, 1, 63, 64, 65, 511, 512, 4095, 4096, 4097, 70000};

TEST_F(CompoundFileTest, StreamsRoundTripAcrossTheMiniStreamCutoff) {
    // Starts at a value that is not COMPOUND_OK, so the check below proves that success sets it
    // too.
    u32 error = 99;
    ICompoundFile* file = CompoundFileCreate(Path("a.cfb").c_str(), &error);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(error, u32(COMPOUND_OK));
    std::map<std::u16string, std::string> expected;
    u32 salt = 0;
    for (size_t size : SIZES) {
        std::u16string name = Wide("s" + std::to_string(size) + ".bin");
        // A new salt for each size, so that a stream read from another one's sectors cannot match.
        expected[name] = Bytes(size, ++salt);
        ASSERT_TRUE(file->WriteStream(name.c_str(), expected[name].data(), size));
    }
    // Readable while still created, then written out on release.
    EXPECT_EQ(ReadStream(file, u"s4097.bin"), expected[u"s4097.bin"]);
    // The creator has to let go before the open below: until then the file is locked, and its
    // contents may not be written out.
    file->Release();

    file = CompoundFileOpen(Path("a.cfb").c_str(), &error);
    ASSERT_NE(file, nullptr) << error;
    EXPECT_EQ(file->StreamCount(), expected.size());
    for (const auto& [name, data] : expected)
        EXPECT_EQ(ReadStream(file, name), data) << data.size();
    // Read-only: nothing can be written.
    EXPECT_FALSE(file->WriteStream(u"new", "x", 1));
    file->Release();
}

TEST_F(CompoundFileTest, NamesCompareAsTheFormatDoesAndInvalidNamesAreRefused) {
    ICompoundFile* file = CompoundFileCreate(Path("names.cfb").c_str(), nullptr);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(file->WriteStream(u"Texture.PNG", "first", 5));
    // Upper and lower case name one stream, in ASCII and beyond.
    ASSERT_TRUE(file->WriteStream(u"texture.png", "second", 6));
    ASSERT_TRUE(file->WriteStream(u"caf\u00e9.txt", "x", 1));
    EXPECT_EQ(ReadStream(file, u"CAF\u00c9.TXT"), "x");
    // Two, not three: "texture.png" replaced the contents of "Texture.PNG" instead of adding a
    // stream.
    EXPECT_EQ(file->StreamCount(), 2u);
    EXPECT_EQ(ReadStream(file, u"TEXTURE.png"), "second");
    // A directory entry's name field holds 32 UTF-16 units including the terminator, so 31 is the
    // longest name.
    std::u16string longest(31, u'n'), tooLong(32, u'n');
    EXPECT_TRUE(file->WriteStream(longest.c_str(), "31", 2));
    const char16_t* refused[] = {tooLong.c_str(), u"", u"a/b", u"a\\b", u"a:b", u"a!b"};
    for (const char16_t* name : refused)
        EXPECT_FALSE(file->WriteStream(name, "x", 1));
    file->Release();
    ICompoundFile* again = CompoundFileOpen(Path("names.cfb").c_str(), nullptr);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->StreamCount(), 3u);
    EXPECT_EQ(ReadStream(again, u"texture.PNG"), "second");
    EXPECT_EQ(ReadStream(again, longest), "31");
    again->Release();

    EXPECT_LT(CompoundNameCompare(u"zz", u"aaa"), 0);  // shorter first
    EXPECT_EQ(CompoundNameCompare(u"\u0436", u"\u0416"), 0);
    // At equal length the upper-cased letters decide: B comes after A.
    EXPECT_GT(CompoundNameCompare(u"b", u"A"), 0);
}

TEST_F(CompoundFileTest, ManyStreamsAndAFileLargeEnoughForDifatSectors) {
    ICompoundFile* file = CompoundFileCreate(Path("big.cfb").c_str(), nullptr);
    ASSERT_NE(file, nullptr);
    // Sizes run from 0 to 299 * 37 = 11063, so both kinds of storage fill up: up to i = 110 (4070
    // bytes) a stream is below the 4096 cutoff, from i = 111 (4107 bytes) above it.
    for (int i = 0; i < 300; ++i) {
        std::string data = Bytes(size_t(i * 37), u32(i));
        ASSERT_TRUE(file->WriteStream(Wide("n" + std::to_string(i)).c_str(), data.data(), data.size()));
    }
    // More than 109 FAT sectors (109 x 128 x 512 bytes) need the DIFAT chain.
    std::string large = Bytes(7500000, 5);
    // 7500000 bytes take 14649 sectors, whose entries alone need 115 FAT sectors at 128 each, over
    // the 109 that the header can list.
    ASSERT_TRUE(file->WriteStream(u"large", large.data(), large.size()));
    ASSERT_TRUE(file->Commit());
    file->Release();
    file = CompoundFileOpen(Path("big.cfb").c_str(), nullptr);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->StreamCount(), 301u);
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes; the same is done for
    // other large streams below.
    EXPECT_TRUE(ReadStream(file, u"large") == large);
    // Steps of 23 sample the streams from 0 to 299, so the first and the last are both checked.
    for (int i = 0; i < 300; i += 23)
        EXPECT_EQ(ReadStream(file, Wide("n" + std::to_string(i))), Bytes(size_t(i * 37), u32(i))) << i;
    file->Release();
}

TEST_F(CompoundFileTest, ACreatorExcludesOthersAndMissingFilesFail) {
    u32 error = 0;
    EXPECT_EQ(CompoundFileOpen(Path("missing.cfb").c_str(), &error), nullptr);
    EXPECT_EQ(error, u32(COMPOUND_ERROR_OPEN));
    ICompoundFile* file = CompoundFileCreate(Path("held.cfb").c_str(), nullptr);
    ASSERT_NE(file, nullptr);
    // The creator still holds the file here, so the error has to be the lock, not a failed open or
    // a bad format.
    EXPECT_EQ(CompoundFileOpen(Path("held.cfb").c_str(), &error), nullptr);
    EXPECT_EQ(error, u32(COMPOUND_ERROR_LOCKED));
    file->Release();
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // open. It is shorter than the 512-byte header.
    std::ofstream(m_dir + "/text.txt") << "not a compound file at all, but long enough to hold a header? no.";
    EXPECT_EQ(CompoundFileOpen(Path("text.txt").c_str(), &error), nullptr);
    EXPECT_EQ(error, u32(COMPOUND_ERROR_FORMAT));
}

TEST_F(CompoundFileTest, OurFilesReadByAnIndependentReader) {
    int code = 0;
    // Only the exit code matters: a failed import means there is no reader to compare with, and
    // the test is skipped.
    Shell("/usr/bin/python3 -c 'import olefile' 2>&1", &code);
    if (code != 0)
        GTEST_SKIP() << "python3-olefile is not installed for /usr/bin/python3";
    ICompoundFile* file = CompoundFileCreate(Path("ours.cfb").c_str(), nullptr);
    ASSERT_NE(file, nullptr);
    // The data covers an empty stream, streams below the 4096-byte cutoff, streams above it and a
    // name outside ASCII.
    std::map<std::string, std::string> expected = {
        {"small.txt", "hello"}, {"empty", ""}, {"mid.bin", Bytes(5000, 1)}, {"big.bin", Bytes(300000, 2)},
        {"caf\xc3\xa9.txt", Bytes(100, 3)},
    };
    for (const auto& [name, data] : expected)
        ASSERT_TRUE(file->WriteStream(Wide(name).c_str(), data.data(), data.size()));
    file->Release();
    // olefile lists the streams and writes each one's bytes beside the file.
    std::string script =
        "import olefile,sys\n"
        "ole=olefile.OleFileIO(sys.argv[1])\n"
        "for e in sorted(ole.listdir()):\n"
        "    n='/'.join(e)\n"
        "    open(sys.argv[1]+'.'+n.encode('utf-8').hex(),'wb').write(ole.openstream(e).read())\n"
        "    print(n)\n";
    std::ofstream(m_dir + "/list.py") << script;
    std::string out = Shell("/usr/bin/python3 '" + m_dir + "/list.py' '" + m_dir + "/ours.cfb' 2>&1", &code);
    ASSERT_EQ(code, 0) << out;
    for (const auto& [name, data] : expected) {
        EXPECT_NE(out.find(name + "\n"), std::string::npos) << out;
        std::string hex;
        // unsigned char matters: a negative char would widen to ffffffc3 and be cut to "ff" in h,
        // where the script's hex name has "c3".
        for (unsigned char c : name) {
            char h[3];
            std::snprintf(h, sizeof h, "%02x", c);
            hex += h;
        }
        EXPECT_TRUE(TestReadFile(m_dir + "/ours.cfb." + hex) == data) << name;
    }
}

TEST_F(CompoundFileTest, FilesOfAnIndependentWriterReadByOurs) {
    int code = 0;
    Shell("command -v gsf", &code);
    if (code != 0)
        GTEST_SKIP() << "libgsf-bin is not installed";
    std::map<std::string, std::string> expected = {
        {"a.png", Bytes(20000, 7)}, {"script.py", "print('from gsf')\r\n"}, {"tiny", "t"}, {"zero", ""},
    };
    std::string files;
    for (const auto& [name, data] : expected) {
        // Binary, and closed at the end of the statement, so gsf finds the complete bytes.
        std::ofstream(m_dir + "/" + name, std::ios::binary) << data;
        files += " '" + name + "'";
    }
    // Run from inside the directory so that gsf is given bare names, the ones looked up below.
    std::string out = Shell("cd '" + m_dir + "' && gsf createole theirs.cfb" + files + " 2>&1", &code);
    ASSERT_EQ(code, 0) << out;
    u32 error = 0;
    ICompoundFile* file = CompoundFileOpen(Path("theirs.cfb").c_str(), &error);
    ASSERT_NE(file, nullptr) << error;
    EXPECT_EQ(file->StreamCount(), expected.size());
    for (const auto& [name, data] : expected) {
        bool found = false;
        EXPECT_TRUE(ReadStream(file, Wide(name), &found) == data) << name;
        // Needed for "zero", whose expected data is empty: a missing stream would pass the
        // comparison above.
        EXPECT_TRUE(found) << name;
    }
    file->Release();
}

// Damaged copies of a good file: each is refused or read within its bounds.
TEST_F(CompoundFileTest, DamagedFilesAreRefusedCleanly) {
    ICompoundFile* file = CompoundFileCreate(Path("good.cfb").c_str(), nullptr);
    ASSERT_NE(file, nullptr);
    std::string big = Bytes(20000, 9);
    ASSERT_TRUE(file->WriteStream(u"big", big.data(), big.size()));
    ASSERT_TRUE(file->WriteStream(u"small", "tiny bytes", 10));
    file->Release();
    const std::string good = TestReadFile(m_dir + "/good.cfb");
    ASSERT_GT(good.size(), 1024u);
    // The format stores its numbers little-endian; these two patch and read them byte by byte,
    // whatever the alignment.
    auto put32 = [](std::string& s, size_t at, u32 v) {
        for (int i = 0; i < 4; ++i)
            s[at + i] = char(v >> (8 * i));
    };
    auto get32 = [](const std::string& s, size_t at) {
        u32 v = 0;
        for (int i = 0; i < 4; ++i)
            v |= u32(u8(s[at + i])) << (8 * i);
        return v;
    };
    struct Case {
        const char* what;
        std::string bytes;
    };
    std::vector<Case> cases;
    // Only the header is left, so every sector it refers to lies past the end.
    cases.push_back({"truncated to the header", good.substr(0, 512)});
    cases.push_back({"truncated mid-stream", good.substr(0, good.size() - 4000)});
    std::string s = good;
    put32(s, 0x30, 0xFFFFFF00u);  // directory sector out of range
    cases.push_back({"directory id out of range", s});
    s = good;
    put32(s, 0x2C, 0x7FFFFFFFu);  // FAT sector count beyond the file
    cases.push_back({"FAT count beyond the file", s});
    // A FAT entry that points back at itself makes the big stream's chain a cycle.
    s = good;
    // 0x4C holds the first entry of the header's list of FAT sectors.
    u32 fatSector = get32(good, 0x4C);
    // The header takes up the first 512 bytes, so sector n starts at (n + 1) * 512: sector 0 at
    // byte 512.
    size_t fatAt = (fatSector + 1) * 512;
    put32(s, fatAt + 0, 0);  // sector 0 -> sector 0
    cases.push_back({"cycle in a chain", s});
    // The directory entry of a stream claims more bytes than the file holds.
    s = good;
    u32 dirSector = get32(good, 0x30);
    size_t dirAt = (dirSector + 1) * 512;
    // Entries are 128 bytes with the stream size at 0x78. Entry 0 is the root and stays intact; 1
    // to 3 are the rest of the first directory sector, so both streams are hit whatever their
    // order.
    for (int e = 1; e < 4; ++e)
        put32(s, dirAt + e * 128 + 0x78, 0x7FFFFFF0u);
    cases.push_back({"stream size beyond the file", s});
    // Sibling links that loop.
    s = good;
    // 0x44 is the left sibling, so entry 1 names itself and a walk of the tree without a check for
    // repeats would not end.
    put32(s, dirAt + 1 * 128 + 0x44, 1);
    cases.push_back({"directory tree loop", s});
    for (const Case& c : cases) {
        u32 error = 0;
        ICompoundFile* damaged = CompoundFileOpenMemory(c.bytes.data(), c.bytes.size(), &error);
        if (!damaged) {
            EXPECT_EQ(error, u32(COMPOUND_ERROR_FORMAT)) << c.what;
            continue;
        }
        // Opened: every stream either reads whole within the file or is refused.
        for (u32 i = 0; i < damaged->StreamCount(); ++i) {
            u64 size = 0;
            ASSERT_TRUE(damaged->StreamSize(damaged->StreamName(i), &size));
            // Stops the test before the allocation below: a size of 0x7FFFFFF0 taken from a
            // damaged entry would ask for about 2 GB.
            ASSERT_LE(size, c.bytes.size()) << c.what;
            std::string data(size, 0);
            // The result is ignored on purpose, since a refusal is as good as a full read; what
            // counts is that the call returns and stays within the bytes given.
            damaged->ReadStream(damaged->StreamName(i), data.data(), size);
        }
        damaged->Release();
    }
}

}  // namespace
