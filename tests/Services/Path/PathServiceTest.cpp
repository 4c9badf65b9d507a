/*
 * Checks the path service against the real file system: module paths, full paths, directory
 * creation and removal, and file search. Tests that touch the disk use a fixture that makes a
 * fresh folder under /tmp, builds small trees there with MakeDirs and MakeFile, calls the service
 * with UTF-16 paths, and then looks at the result through plain POSIX calls rather than through
 * the service itself. Relative paths depend on the process-wide current directory, so those tests
 * call chdir first and TearDown goes back before it deletes the tree.
 */
#include "Services/Path/PathService.h"

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "Core/Basics/Path.h"
#include "Core/Basics/Str.h"
#include "Core/Common/Env.h"
#include "Core/Common/FileSync.h"
#include "Support/TestSupport.h"

namespace {

// The buffer gets one unit per UTF-8 byte plus one for the terminator. That is enough, because no
// UTF-8 sequence yields more UTF-16 units than it has bytes: a 4-byte sequence becomes 2 units.
// The second resize cuts the string to the length the conversion returns.
std::u16string U16(const std::string& utf8) {
    std::u16string out(utf8.size() + 1, u'\0');
    out.resize(StrUtf8ToWide(out.data(), utf8.c_str(), u32(out.size())));
    return out;
}

std::string U8(const wchar* text) {
    std::string out(StrUtf8Size(text), '\0');
    out.resize(StrWideToUtf8(out.data(), text, u32(out.size())));
    return out;
}

bool IsDir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone; IsDir uses stat
// and follows links.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A scratch folder; the current directory is restored afterwards.
class PathServiceTest : public testing::Test {
protected:
    void SetUp() override {
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        m_savedCwd = cwd;
        // mkdtemp overwrites the X characters in place, so the pattern must be a writable array
        // and holds the real folder name after the call.
        char pattern[] = "/tmp/zx-path-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = pattern;
    }
    void TearDown() override {
        // Leaving the scratch folder comes first: the tests may have made it or a subfolder
        // current, and the next test saves whatever directory is current when it starts.
        ASSERT_EQ(chdir(m_savedCwd.c_str()), 0);
        std::string command = "rm -rf '" + m_root + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    // Creates the path one component at a time. For "a/b" it makes root/a, then root/a/b, and
    // stops when start reaches 4, past the size of 3. The mkdir result is ignored so that
    // components which already exist do no harm; a real failure shows up later in the test's own
    // checks.
    void MakeDirs(const std::string& relative) {
        std::string path = m_root;
        std::size_t start = 0;
        while (start <= relative.size()) {
            std::size_t end = relative.find('/', start);
            if (end == std::string::npos)
                end = relative.size();
            path += "/" + relative.substr(start, end - start);
            mkdir(path.c_str(), 0755);
            start = end + 1;
        }
    }
    void MakeFile(const std::string& relative, const std::string& bytes = "x") {
        FILE* f = std::fopen((m_root + "/" + relative).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    std::string m_savedCwd;
    std::string m_root;
};

TEST(PathService, Separators) {
    EXPECT_TRUE(PathIsSeparator(u'\\'));
    EXPECT_TRUE(PathIsSeparator(u'/'));
    EXPECT_FALSE(PathIsSeparator(u':'));
    EXPECT_FALSE(PathIsSeparator(0));
}

TEST(PathService, ModulePathAndFolder) {
    char exe[4096];
    // readlink does not write a terminator, so one byte is held back for the zero stored at
    // exe[n].
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    wchar path[PATH_MAX_CHARS];
    PathGetModulePath(path, PATH_MAX_CHARS);
    EXPECT_EQ(U8(path), exe);
    wchar dir[PATH_MAX_CHARS];
    PathGetModuleDir(dir, PATH_MAX_CHARS);
    std::string folder = std::string(exe).substr(0, std::string(exe).rfind('/'));
    std::string got = U8(dir);
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(PathIsSeparator(dir[StrLen(dir) - 1])) << got;
    // The folder may come back with either kind of separator, so both sides are compared in the
    // slash form.
    for (char& ch : got)
        ch = ch == '\\' ? '/' : ch;
    EXPECT_EQ(got, folder + "/");
    EXPECT_ENGINE_ASSERT(PathGetModuleDir(nullptr, 10), "dst");
    EXPECT_ENGINE_ASSERT(PathGetModulePath(path, 0), "dstChars");
}

TEST_F(PathServiceTest, SetCurrentToModuleDir) {
    ASSERT_TRUE(PathSetCurrentToModuleDir());
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), std::string(exe).substr(0, std::string(exe).rfind('/')));
}

TEST_F(PathServiceTest, FullPaths) {
    ASSERT_EQ(chdir(m_root.c_str()), 0);
    wchar full[PATH_MAX_CHARS];
    // Neither a nor b exists in the scratch folder, so ".." has to be resolved from the text
    // alone: a, b, up one, c.txt gives a/c.txt.
    ASSERT_TRUE(PathGetFull(full, u"a\\b/../c.txt", PATH_MAX_CHARS));
    EXPECT_EQ(U8(full), m_root + "/a/c.txt");
    ASSERT_TRUE(PathGetFullFrom(full, u"x.py", PATH_MAX_CHARS, u"/opt/zx"));
    EXPECT_EQ(U8(full), "/opt/zx/x.py");
    // Four units cannot hold the full path, and a failed call must leave an empty string rather
    // than a cut path.
    wchar tiny[4];
    EXPECT_FALSE(PathGetFull(tiny, u"abc", 4));
    EXPECT_EQ(tiny[0], 0);
}

TEST_F(PathServiceTest, FileExistsIsForFilesOnly) {
    MakeDirs("d");
    MakeFile("d/f.txt");
    EXPECT_TRUE(PathFileExists(U16(m_root + "/d/f.txt").c_str()));
    EXPECT_FALSE(PathFileExists(U16(m_root + "/d").c_str()));
    EXPECT_FALSE(PathFileExists(U16(m_root + "/d/none").c_str()));
}

TEST_F(PathServiceTest, CreateDirectory) {
    std::u16string deep = U16(m_root + "/p/q/r");
    EXPECT_EQ(PathCreateDirectory(deep.c_str(), 0), 1u);  // the parent is missing
    EXPECT_FALSE(IsDir(m_root + "/p"));
    EXPECT_EQ(PathCreateDirectory(deep.c_str(), PATH_CREATE_TREE), 0u);
    EXPECT_TRUE(IsDir(m_root + "/p/q/r"));
    // An existing directory counts as success by default; with PATH_CREATE_EXISTS_IS_ERROR the
    // same call gives 4, whether or not the tree flag is set too.
    EXPECT_EQ(PathCreateDirectory(deep.c_str(), 0), 0u);
    EXPECT_EQ(PathCreateDirectory(deep.c_str(), PATH_CREATE_EXISTS_IS_ERROR), 4u);
    EXPECT_EQ(PathCreateDirectory(deep.c_str(), PATH_CREATE_TREE | PATH_CREATE_EXISTS_IS_ERROR), 4u);
    MakeFile("p/file");
    // A plain file in the way has its own code, 3, even without the exists flag.
    EXPECT_EQ(PathCreateDirectory(U16(m_root + "/p/file").c_str(), 0), 3u);
    // Engine form: backslashes.
    std::u16string back = U16(m_root + "\\s\\t");
    EXPECT_EQ(PathCreateDirectory(back.c_str(), PATH_CREATE_TREE), 0u);
    EXPECT_TRUE(IsDir(m_root + "/s/t"));
}

// Relative path a/b/c below the current directory `base`: c, b and a go,
// the current directory stays although it is empty afterwards.
TEST_F(PathServiceTest, RemoveWithParentsStopsAtTheStartingFolder) {
    MakeDirs("base/a/b/c");
    ASSERT_EQ(chdir((m_root + "/base").c_str()), 0);
    EXPECT_TRUE(PathRemoveDirectory(u"a\\b/c", PATH_REMOVE_EMPTY_PARENTS));
    EXPECT_FALSE(Exists(m_root + "/base/a"));
    EXPECT_TRUE(IsDir(m_root + "/base"));
    EXPECT_TRUE(IsDir(m_root));
}

TEST_F(PathServiceTest, RemoveWithParentsStopsAtTheFirstNonEmptyParent) {
    MakeDirs("base/a/b/c");
    MakeFile("base/a/keep.txt");
    ASSERT_EQ(chdir((m_root + "/base").c_str()), 0);
    EXPECT_TRUE(PathRemoveDirectory(u"a/b/c", PATH_REMOVE_EMPTY_PARENTS));
    EXPECT_FALSE(Exists(m_root + "/base/a/b"));
    EXPECT_TRUE(IsDir(m_root + "/base/a"));
    EXPECT_TRUE(Exists(m_root + "/base/a/keep.txt"));
}

TEST_F(PathServiceTest, RemoveWithoutTheFlagRemovesOneFolder) {
    MakeDirs("a/b/c");
    ASSERT_EQ(chdir(m_root.c_str()), 0);
    // Without the flag b stays, although losing c has left it empty.
    EXPECT_TRUE(PathRemoveDirectory(u"a/b/c", 0));
    EXPECT_FALSE(Exists(m_root + "/a/b/c"));
    EXPECT_TRUE(IsDir(m_root + "/a/b"));
    // Nothing is removed when the folder itself cannot be.
    EXPECT_FALSE(PathRemoveDirectory(u"a", PATH_REMOVE_EMPTY_PARENTS));
    EXPECT_FALSE(PathRemoveDirectory(u"missing", PATH_REMOVE_EMPTY_PARENTS));
    EXPECT_TRUE(IsDir(m_root + "/a/b"));
}

// A full path elsewhere climbs until a folder is not empty; a current
// directory below the path's parents is never removed.
TEST_F(PathServiceTest, RemoveFullPathWithParents) {
    MakeDirs("cwd");
    MakeDirs("other/x/y");
    ASSERT_EQ(chdir((m_root + "/cwd").c_str()), 0);
    // The climb removes y, then x, then other, each one empty by the time it is reached.
    EXPECT_TRUE(PathRemoveDirectory(U16(m_root + "/other/x/y").c_str(), PATH_REMOVE_EMPTY_PARENTS));
    EXPECT_FALSE(Exists(m_root + "/other"));
    EXPECT_TRUE(IsDir(m_root + "/cwd"));  // the scratch root held cwd: the climb ended there

    // The current directory is an empty parent of the removed folder.
    MakeDirs("here/inner");
    ASSERT_EQ(chdir((m_root + "/here").c_str()), 0);
    EXPECT_TRUE(PathRemoveDirectory(U16(m_root + "/here/inner").c_str(), PATH_REMOVE_EMPTY_PARENTS));
    EXPECT_FALSE(Exists(m_root + "/here/inner"));
    EXPECT_TRUE(IsDir(m_root + "/here"));
}

TEST_F(PathServiceTest, FindFiles) {
    MakeDirs("img/sub");
    MakeFile("img/a.png", "12345");
    MakeFile("img/b.PNG", "1");
    MakeFile("img/c.txt");
    MakeFile("img/sub/d.png", "123");
    TArray<PathFindRecord> records;
    // b.PNG has to match "*.png", so the pattern ignores case, while sub/d.png stays out because a
    // single star does not enter subfolders.
    PathFindFiles(&records, U16(m_root + "/img/*.png").c_str(), FIND_FILES);
    std::vector<std::string> names;
    for (const PathFindRecord& r : records) {
        EXPECT_EQ(r.kind & FILE_KIND_FILE, FILE_KIND_FILE);
        EXPECT_GT(r.lastWriteTime, 0u);
        std::string path = U8(r.path);
        for (char& ch : path)
            ch = ch == '\\' ? '/' : ch;
        names.push_back(path.substr(m_root.size()) + ":" + std::to_string(r.size));
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"/img/a.png:5", "/img/b.PNG:1"}));

    // Appends; "**" descends into subfolders.
    PathFindFiles(&records, U16(m_root + "/img/**.png").c_str(), FIND_FILES);
    // The 2 records from the first search remain, and the recursive one adds a.png, b.PNG and
    // sub/d.png.
    EXPECT_EQ(records.Count(), 5u);
    records.SetCount(0);
    PathFindFiles(&records, U16(m_root + "/img/*").c_str(), FIND_DIRECTORIES);
    ASSERT_EQ(records.Count(), 1u);
    EXPECT_EQ(records[0].kind & FILE_KIND_DIRECTORY, FILE_KIND_DIRECTORY);
}

TEST_F(PathServiceTest, FoundPathsAreCutTo259Units) {
    // A name long enough that the full path passes 259 units.
    std::string dir = m_root + "/" + std::string(120, 'd');
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    // The two long parts have 120 and 124 characters, short enough for usual file name limits, and
    // with the 19 characters of the scratch root and two slashes the path comes to 265.
    std::string name = std::string(120, 'n') + ".png";
    FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    TArray<PathFindRecord> records;
    PathFindFiles(&records, U16(dir + "/*.png").c_str(), FIND_FILES);
    ASSERT_EQ(records.Count(), 1u);
    // The file is still reported, with its path shortened to leave room for the terminator.
    EXPECT_EQ(StrLen(records[0].path), PATH_FIND_PATH_CHARS - 1);
}

}  // namespace
