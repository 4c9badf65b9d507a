/*
 * Checks the path functions against tables of UTF-16 inputs and exact results, so the tables also
 * record how odd paths are cut up and put together. Most tables are written with backslashes and
 * run twice, with In giving the slash form of the input for the second pass. Where a function
 * points into its input or splits it, the expected text goes through In as well; where it builds a
 * path, the expected text stays in backslashes whichever separator came in. Further checks cover a
 * destination that is also an input, short buffers and the engine's asserts.
 */
#include "Core/Basics/Path.h"
#include "Support/TestSupport.h"

#include <string>

namespace {

// Results are wrapped in this before they are compared, so EXPECT_EQ looks at the characters; two
// raw pointers would be compared by address.
typedef std::u16string Text;

// The same text with '/' for every '\' (each case runs with both separators).
Text Slashed(const Text& s) {
    Text out = s;
    for (char16_t& c : out)
        if (c == u'\\')
            c = u'/';
    return out;
}

// Narrows a path for a failure message. Units from 0x80 up become '?', so two different non-ASCII
// paths can look the same there.
std::string Show(const Text& s) {
    std::string out;
    for (char16_t c : s)
        out += c < 0x80 ? char(c) : '?';
    return out;
}

enum ESep { BACKSLASH, SLASH };

// The backslash pass returns the text untouched, so table entries must be written with backslashes
// for the two passes to differ.
Text In(const Text& s, ESep sep) { return sep == SLASH ? Slashed(s) : s; }

}  // namespace

TEST(Path, Predicates) {
    EXPECT_EQ(PathToBackslash(u'/'), u'\\');
    EXPECT_EQ(PathToBackslash(u'a'), u'a');
    EXPECT_TRUE(IsSlash(u'/'));
    EXPECT_TRUE(IsSlash(u'\\'));
    // A colon is no separator, although it does end a drive: PathGetName of C:name.x is name.x.
    EXPECT_FALSE(IsSlash(u':'));

    for (ESep sep : {BACKSLASH, SLASH}) {
        struct {
            const char16_t* path;
            // The two flags are not opposites: \a and C:a are neither relative nor network paths.
            // A drive without a root is enough to make a path non-relative, and the empty path
            // counts as relative.
            bool relative, unc;
        } cases[] = {
            {u"a\\b", true, false}, {u"", true, false},     {u"\\a", false, false},
            {u"C:a", false, false}, {u"C:\\a", false, false}, {u"\\\\srv\\share", false, true},
            {u"a", true, false},    {u"\\", false, false},
        };
        for (const auto& c : cases) {
            Text p = In(c.path, sep);
            EXPECT_EQ(PathIsRelative(p.c_str()), c.relative) << Show(p);
            EXPECT_EQ(PathIsUncPrefix(p.c_str()), c.unc) << Show(p);
        }
    }
}

TEST(Path, Pointers) {
    for (ESep sep : {BACKSLASH, SLASH}) {
        struct {
            const char16_t* path;
            const char16_t* name;     // PathGetName
            // The last dot counts only when it comes after the last separator: dir.old\name has no
            // extension, b.tar.gz has .gz, and .hidden is an extension as a whole.
            const char16_t* ext;      // PathGetExt
            // The prefix is server and share together, so \\srv\share\d\f.e leaves \d\f.e with its
            // leading separator. With the share missing, as in \\srv, nothing is left; a path
            // without the prefix comes back whole.
            const char16_t* afterUnc; // PathSkipUncPrefix
            // Skips up to and including the first separator. In \\srv\share the first component is
            // empty, so just one separator goes; without a separator the result is the empty end
            // of the string.
            const char16_t* afterComp;// PathSkipComponent
        } cases[] = {
            {u"dir/sub\\name.ext", u"name.ext", u".ext", u"dir/sub\\name.ext", u"sub\\name.ext"},
            {u"dir.old\\name", u"name", u"", u"dir.old\\name", u"name"},
            {u"C:name.x", u"name.x", u".x", u"C:name.x", u""},
            {u"a\\b.tar.gz", u"b.tar.gz", u".gz", u"a\\b.tar.gz", u"b.tar.gz"},
            {u".hidden", u".hidden", u".hidden", u".hidden", u""},
            {u"\\\\srv\\share", u"", u"", u"", u"\\srv\\share"},
            {u"\\\\srv\\share\\d\\f.e", u"f.e", u".e", u"\\d\\f.e", u"\\srv\\share\\d\\f.e"},
            {u"\\\\srv", u"", u"", u"", u"\\srv"},
            {u"", u"", u"", u"", u""},
        };
        for (const auto& c : cases) {
            Text p = In(c.path, sep);
            EXPECT_EQ(Text(PathGetName(p.c_str())), In(c.name, sep)) << Show(p);
            EXPECT_EQ(Text(PathGetExt(p.c_str())), In(c.ext, sep)) << Show(p);
            EXPECT_EQ(Text(PathSkipUncPrefix(p.c_str())), In(c.afterUnc, sep)) << Show(p);
            EXPECT_EQ(Text(PathSkipComponent(p.c_str())), In(c.afterComp, sep)) << Show(p);
        }
    }
    // The end of the string, not a copy: the pointer lies inside the path.
    const wchar* p = u"dir.old\\name";
    // dir.old is 7 units, the separator 1 and name 4, so offset 12 is the terminator. Callers can
    // therefore get a length by subtracting the path from the result.
    EXPECT_EQ(PathGetExt(p), p + 12);
    // A writable array gives a writable pointer back, so storing a zero at the extension cuts it
    // off in place: offset 3 here, leaving a\b.
    wchar buf[] = u"a\\b.txt";
    *PathGetExt(buf) = 0;
    EXPECT_EQ(Text(buf), u"a\\b");
}

TEST(Path, Split) {
    struct {
        const char16_t* path;
        // Put together in this order, the four parts of a row give the path back. The separators
        // stay with the directory, the dot stays with the extension, and a network drive takes in
        // server and share.
        const char16_t *drive, *dir, *name, *ext;
    } cases[] = {
        {u"C:\\dir\\file.txt", u"C:", u"\\dir\\", u"file", u".txt"},
        {u"\\\\server\\share\\dir\\f.txt", u"\\\\server\\share", u"\\dir\\", u"f", u".txt"},
        {u"\\\\server\\share", u"\\\\server\\share", u"", u"", u""},
        {u".hidden", u"", u"", u"", u".hidden"},
        {u"dir.old\\name", u"", u"dir.old\\", u"name", u""},
        {u"a\\b.c\\d.e.f", u"", u"a\\b.c\\", u"d.e", u".f"},
        {u"C:name", u"C:", u"", u"name", u""},
        {u"dir\\", u"", u"dir\\", u"", u""},
        {u"file.", u"", u"", u"file", u"."},
        {u"", u"", u"", u"", u""},
    };
    for (ESep sep : {BACKSLASH, SLASH}) {
        for (const auto& c : cases) {
            // Split copies separators as they are, which is why the expected parts are converted
            // along with the path.
            Text p = In(c.path, sep);
            wchar drive[PATH_PART_CHARS], dir[PATH_PART_CHARS], name[PATH_PART_CHARS], ext[PATH_PART_CHARS];
            PathSplit(drive, p.c_str(), dir, name, ext);
            EXPECT_EQ(Text(drive), In(c.drive, sep)) << Show(p);
            EXPECT_EQ(Text(dir), In(c.dir, sep)) << Show(p);
            EXPECT_EQ(Text(name), In(c.name, sep)) << Show(p);
            EXPECT_EQ(Text(ext), In(c.ext, sep)) << Show(p);
            // Any output may be null.
            PathSplit(nullptr, p.c_str(), nullptr, name, nullptr);
            EXPECT_EQ(Text(name), In(c.name, sep)) << Show(p);
        }
    }
    // Parts are cut to 255 units.
    Text longName(300, u'n');
    wchar name[PATH_PART_CHARS];
    // The joined string is a temporary that lives until the end of this statement, long enough for
    // the call to read it.
    PathSplit(nullptr, (u"d\\" + longName + u".e").c_str(), nullptr, name, nullptr);
    EXPECT_EQ(Text(name), Text(255, u'n'));
}

TEST(Path, Make) {
    struct {
        const char16_t *drive, *dir, *name, *ext;
        // The capacity counts the terminator: with 5, C:abc is cut to the four units C:ab. With 7,
        // ab\cd. takes six, so the extension keeps just its dot.
        u32 chars;
        const char16_t* expected;
    } cases[] = {
        {u"C:", u"a/b", u"c", u"txt", 260, u"C:a\\b\\c.txt"},
        {u"C:", u"\\a\\b\\", u"c", u".txt", 260, u"C:\\a\\b\\c.txt"},
        {nullptr, u"a\\", u"\\b", u".x", 260, u"a\\b.x"},
        {nullptr, u"", u"b", u"", 260, u"b"},
        {nullptr, nullptr, nullptr, nullptr, 260, u""},
        {u"\\\\srv\\share", u"/d/", u"n", u"e", 260, u"\\\\srv\\share\\d\\n.e"},
        {u"C:", u"abc", u"d", u"e", 5, u"C:ab"},     // cut inside the directory: no separator added
        {nullptr, u"ab", u"c", nullptr, 3, u"ab"},   // no room for the separator
        {nullptr, u"ab", u"c", nullptr, 4, u"ab\\"},
        {nullptr, u"ab", u"cd", u"e", 6, u"ab\\cd"},  // no room for the extension
        {nullptr, u"ab", u"cd", u"e", 7, u"ab\\cd."},
        {u"C:", u"a", u"b", nullptr, 1, u""},
    };
    for (ESep sep : {BACKSLASH, SLASH}) {
        for (const auto& c : cases) {
            // Text cannot hold a null, so a null part becomes an empty placeholder here, and the
            // call below tests the table entry again to pass a real null.
            Text dir = c.dir ? In(c.dir, sep) : Text();
            Text name = c.name ? In(c.name, sep) : Text();
            Text drive = c.drive ? In(c.drive, sep) : Text();
            // Filled with a visible character so that zeros already in the buffer cannot pass for
            // a terminator PathMake should have written.
            wchar out[260];
            for (wchar& u : out)
                u = u'#';
            PathMake(c.drive ? drive.c_str() : nullptr, out, c.chars, c.dir ? dir.c_str() : nullptr,
                     c.name ? name.c_str() : nullptr, c.ext);
            EXPECT_EQ(Text(out), c.expected) << Show(dir) << " " << Show(name) << " " << c.chars;
        }
    }
    // With a capacity of 0 there is no room even for a terminator, so the buffer must be left
    // alone.
    wchar untouched[2] = {u'x', u'y'};
    PathMake(u"C:", untouched, 0, u"a", u"b", u"c");
    EXPECT_EQ(untouched[0], u'x');
}

TEST(Path, SplitAndMakeKeepANetworkDriveWithAnEmptyShare) {
    wchar drive[PATH_PART_CHARS], dir[PATH_PART_CHARS], name[PATH_PART_CHARS], ext[PATH_PART_CHARS];
    PathSplit(drive, u"\\\\server\\", dir, name, ext);
    // With no share name after it, the last separator still belongs to the drive, which is what
    // lets the parts be joined back to the same text.
    EXPECT_EQ(Text(drive), u"\\\\server\\");
    wchar out[PATH_MAX_CHARS];
    PathMake(drive, out, PATH_MAX_CHARS, dir, name, ext);
    EXPECT_EQ(Text(out), u"\\\\server\\");
    // Two separators with no server name are kept whole as the directory too.
    PathGetDir(out, u"\\\\", PATH_MAX_CHARS);
    EXPECT_EQ(Text(out), u"\\\\");
}

TEST(Path, DerivedOperations) {
    enum EOp { JOIN, GETDIR, REMOVEEXT, REPLACEEXT, DEFAULTEXT, COPYNAME };
    struct {
        EOp op;
        const char16_t* a;
        // Null for the operations that take one path; it is then passed to Show as empty text and
        // not to the function.
        const char16_t* b;
        const char16_t* expected;
    } cases[] = {
        {JOIN, u"a", u"b", u"a\\b"},
        {JOIN, u"a\\", u"b", u"a\\b"},
        {JOIN, u"a", u"\\b", u"a\\b"},
        {JOIN, u"", u"b", u"b"},
        {JOIN, u"a", u"", u"a\\"},
        {JOIN, u"C:\\x\\y", u"z.txt", u"C:\\x\\y\\z.txt"},
        {GETDIR, u"C:\\a\\b.txt", nullptr, u"C:\\a\\"},
        {GETDIR, u"b.txt", nullptr, u""},
        {GETDIR, u"C:b.txt", nullptr, u"C:"},
        {GETDIR, u"\\\\srv\\share\\a\\b", nullptr, u"\\\\srv\\share\\a\\"},
        {GETDIR, u"a\\b\\", nullptr, u"a\\b\\"},
        {REMOVEEXT, u"C:\\a\\b.txt", nullptr, u"C:\\a\\b"},
        {REMOVEEXT, u"a.b\\c", nullptr, u"a.b\\c"},
        {REMOVEEXT, u"a\\b.c.d", nullptr, u"a\\b.c"},
        {REPLACEEXT, u"C:\\a\\b.txt", u"png", u"C:\\a\\b.png"},
        {REPLACEEXT, u".x\\y", u".z", u".x\\y.z"},
        {REPLACEEXT, u"a\\b.txt", u"", u"a\\b"},
        {DEFAULTEXT, u"a\\b", u"txt", u"a\\b.txt"},
        {DEFAULTEXT, u"a\\b.png", u"txt", u"a\\b.png"},
        {DEFAULTEXT, u"a.d\\b", u".txt", u"a.d\\b.txt"},
        {COPYNAME, u"C:\\a\\b.txt", nullptr, u"b.txt"},
        {COPYNAME, u"dir\\", nullptr, u""},
        {COPYNAME, u"\\\\srv\\share", nullptr, u""},
    };
    for (ESep sep : {BACKSLASH, SLASH}) {
        for (const auto& c : cases) {
            Text a = In(c.a, sep);
            Text b = c.b ? In(c.b, sep) : Text();
            wchar out[PATH_MAX_CHARS];
            switch (c.op) {
            // An empty second part still gets the separator, so a joined with nothing is a\, while
            // an empty first part adds none and leaves b.
            case JOIN: PathJoin(out, a.c_str(), b.c_str(), PATH_MAX_CHARS); break;
            case GETDIR: PathGetDir(out, a.c_str(), PATH_MAX_CHARS); break;
            case REMOVEEXT: PathRemoveExt(out, a.c_str(), PATH_MAX_CHARS); break;
            // The new extension may come with or without its dot, and an empty one just removes
            // the old. In .x\y the dot belongs to the directory, so .z is appended.
            case REPLACEEXT: PathReplaceExt(out, a.c_str(), b.c_str(), PATH_MAX_CHARS); break;
            case DEFAULTEXT: PathSetDefaultExt(out, a.c_str(), b.c_str(), PATH_MAX_CHARS); break;
            case COPYNAME: PathCopyName(out, a.c_str(), PATH_MAX_CHARS); break;
            }
            // The operation shows up in the message as its number in EOp, counted from 0 for JOIN.
            EXPECT_EQ(Text(out), c.expected) << c.op << " " << Show(a) << " " << Show(b);
        }
    }
}

TEST(Path, JoinIntoItsOwnInput) {
    wchar buf[PATH_MAX_CHARS] = u"a";
    PathJoin(buf, buf, u"b", PATH_MAX_CHARS);
    EXPECT_EQ(Text(buf), u"a\\b");
    wchar name[PATH_MAX_CHARS] = u"n.txt";
    // Here the destination is the second input. The directory is written to the front of the same
    // buffer, so the name has to be read before it is overwritten.
    PathJoin(name, u"C:/d", name, PATH_MAX_CHARS);
    EXPECT_EQ(Text(name), u"C:\\d\\n.txt");
    PathGetDir(name, name, PATH_MAX_CHARS);
    EXPECT_EQ(Text(name), u"C:\\d\\");

    // A directory longer than the usual path buffer is not cut.
    Text dir(400, u'd');
    wchar big[512];
    // Runs one step past the text to store the terminator. The join then needs 400 units, a
    // separator, x and a terminator, 403 of the 512.
    for (size_t i = 0; i <= dir.size(); ++i)
        big[i] = i < dir.size() ? dir[i] : 0;
    PathJoin(big, big, u"x", arrsize(big));
    EXPECT_EQ(Text(big), dir + u"\\x");
}

TEST(Path, Compare) {
    struct {
        const char16_t *a, *b;
        // Compares at most this many units, so abc and abd are equal at 2 and differ at 3.
        // 0xffffffff stands for no practical limit, and 0 makes any two texts equal.
        u32 count;
        // The sign is normalised to -1, 0 or 1. Folding direction shows in the row with '_'
        // (0x5f): it sorts before 'a' (0x61) but would sort after 'A' (0x41).
        int expected;
    } cases[] = {
        {u"A/B", u"a\\b", 0xffffffffu, 0},
        {u"a/", u"A\\", 0xffffffffu, 0},
        {u"a", u"b", 0xffffffffu, -1},
        {u"b", u"a", 0xffffffffu, 1},
        {u"abc", u"abd", 2, 0},
        {u"abc", u"abd", 3, -1},
        {u"a", u"a\\", 0xffffffffu, -1},
        {u"x", u"y", 0, 0},
        {u"_", u"a", 0xffffffffu, -1},  // letters fold to lower case
        {u"\u00c9", u"\u00e9", 0xffffffffu, -1},  // only ASCII folds
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PathCompare(c.a, c.b, c.count), c.expected) << Show(c.a) << " " << Show(c.b);
        // Swapping the arguments must flip the sign, which sorting by this function depends on.
        EXPECT_EQ(PathCompare(c.b, c.a, c.count), -c.expected) << Show(c.a) << " " << Show(c.b);
    }
}

TEST(Path, CommonPrefixLength) {
    struct {
        const char16_t *a, *b;
        u32 expected;
    } cases[] = {
        {u"C:\\abc\\def", u"C:\\abc\\xyz", 7},
        {u"C:\\abc\\def", u"C:\\xbc\\def", 3},
        {u"C:\\abc", u"D:\\abc", 0},
        {u"C:", u"C:", 3},  // a bare drive counts with its root
        {u"C:", u"C:\\a", 0},
        {u"a\\b", u"a\\b", 3},
        {u"ABC\\d", u"abc\\e", 4},
        {u"C:\\a", u"C:\\a\\b", 3},
        {u"C:\\a\\", u"C:\\a\\b", 5},
        {u"", u"a", 0},
        {u"\\\\srv\\share\\x", u"\\\\SRV\\share\\y", 12},
    };
    for (ESep sep : {BACKSLASH, SLASH}) {
        for (const auto& c : cases) {
            Text a = In(c.a, sep), b = In(c.b, sep);
            EXPECT_EQ(PathCommonPrefixLength(a.c_str(), b.c_str()), c.expected) << Show(a) << " " << Show(b);
            // Mixed separators match too.
            EXPECT_EQ(PathCommonPrefixLength(c.a, b.c_str()), c.expected) << Show(a) << " " << Show(b);
        }
    }
}

TEST(Path, MakeRelative) {
    struct {
        // Decides how the last component of the start is read: a file name is dropped, while a
        // directory counts as a level even without a closing separator. So from C:\a\b to C:\a\b\f
        // the way is ..\b\f.
        u32 fromKind;
        const char16_t *from, *to;
        // False when the two paths share no beginning, such as different drives; the output is
        // then empty.
        bool ok;
        const char16_t* expected;
    } cases[] = {
        {PATH_KIND_DIRECTORY, u"C:\\a\\b\\", u"C:\\a\\c\\f.txt", true, u"..\\c\\f.txt"},
        {PATH_KIND_DIRECTORY, u"C:\\a\\", u"C:\\a\\f.txt", true, u".\\f.txt"},
        {PATH_KIND_FILE, u"C:\\a\\b\\x.txt", u"C:\\a\\f.txt", true, u"..\\f.txt"},
        {PATH_KIND_FILE, u"C:\\a\\x.txt", u"C:\\a\\f.txt", true, u".\\f.txt"},
        {PATH_KIND_DIRECTORY, u"C:\\a\\b\\", u"C:\\a", true, u"..\\..\\a"},
        {PATH_KIND_DIRECTORY, u"C:\\a\\b", u"C:\\a\\b\\f", true, u"..\\b\\f"},
        {PATH_KIND_DIRECTORY, u"C:\\a\\b\\", u"C:\\a\\b\\", true, u"."},
        {PATH_KIND_DIRECTORY, u"C:\\A\\", u"c:\\a\\F.txt", true, u".\\F.txt"},
        {PATH_KIND_DIRECTORY, u"C:\\a\\", u"D:\\a\\f.txt", false, u""},
        {PATH_KIND_DIRECTORY, u"a\\", u"b\\c", false, u""},
        // Corner cases with more than one sensible answer; the ones this code gives:
        {PATH_KIND_FILE, u"C:\\a\\f.txt", u"C:\\a\\f.txt", true, u".\\f.txt"},  // from names to itself
        {PATH_KIND_DIRECTORY, u"X:", u"X:", true, u"."},                      // the same bare drive
        {PATH_KIND_FILE, u"f.txt", u"f.txt", true, u".\\f.txt"},
        {PATH_KIND_DIRECTORY, u"C:\\x\\\\y\\", u"C:\\z", true, u"..\\..\\z"},  // doubled separator
        {PATH_KIND_DIRECTORY, u"C:\\a\\\\b\\", u"C:\\a\\\\c.txt", true, u"..\\c.txt"},
    };
    for (ESep sep : {BACKSLASH, SLASH}) {
        for (const auto& c : cases) {
            Text from = In(c.from, sep), to = In(c.to, sep);
            // Starts with text in it, so the failing rows also prove that the output is cleared.
            wchar out[PATH_MAX_CHARS] = u"junk";
            bool ok = PathMakeRelative(out, c.fromKind, from.c_str(), PATH_KIND_FILE, to.c_str(), PATH_MAX_CHARS);
            EXPECT_EQ(ok, c.ok) << Show(from) << " -> " << Show(to);
            EXPECT_EQ(Text(out), c.expected) << Show(from) << " -> " << Show(to);
        }
    }
    // Bounded by the destination.
    wchar small[4];
    EXPECT_TRUE(PathMakeRelative(small, PATH_KIND_DIRECTORY, u"C:\\a\\b\\", PATH_KIND_FILE, u"C:\\a\\c\\f.txt",
                                 arrsize(small)));
    EXPECT_EQ(Text(small), u"..\\");
}

TEST(Path, ContractChecks) {
    wchar buf[PATH_MAX_CHARS] = u"x";
    EXPECT_ENGINE_ASSERT(PathIsRelative(nullptr), "src");
    // The cast gives the null a definite pointer type, that of a read-only path.
    EXPECT_ENGINE_ASSERT(PathGetName(static_cast<const wchar*>(nullptr)), "path");
    // Outputs of a split must not be the path itself, unlike PathJoin, whose destination may be
    // either of its inputs.
    EXPECT_ENGINE_ASSERT(PathSplit(nullptr, buf, buf, nullptr, nullptr), "path != dir");
    EXPECT_ENGINE_ASSERT(PathSplit(nullptr, buf, nullptr, buf, nullptr), "path != fname");
    EXPECT_ENGINE_ASSERT(PathMake(nullptr, buf, PATH_MAX_CHARS, nullptr, nullptr, buf), "path != ext");
    // PathJoin insists on a capacity above zero, where PathMake accepts 0 and writes nothing.
    EXPECT_ENGINE_ASSERT(PathJoin(buf, u"a", u"b", 0), "dstChars");
    EXPECT_ENGINE_ASSERT(PathReplaceExt(buf, u"a.b", buf, PATH_MAX_CHARS), "dst != ext");
    EXPECT_ENGINE_ASSERT(PathCommonPrefixLength(u"a", nullptr), "src2");
    EXPECT_ENGINE_ASSERT(PathMakeRelative(buf, 0, nullptr, 0, u"a", PATH_MAX_CHARS), "from");
}
