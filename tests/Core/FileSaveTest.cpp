// Whole-file saves: the new content replaces the old only once it is on disk
// whole; every failure (full disk, file-size limit, a write or flush the
// layer reports failed, a missing folder, a folder in the file's place)
// leaves the old file as it was, reports false, logs the file's name and
// leaves no temporary file behind. Two threads saving one file many times
// always leave one whole content.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core/Common/FileAsync.h"
#include "Core/Common/FileSave.h"
#include "Core/Common/FileSync.h"
#include "Support/TestLogCapture.h"
#include "Support/TestSupport.h"

void TestPlatformStart();

namespace {

class FileSaveTest : public ::testing::Test {
protected:
    void SetUp() override {
        TestPlatformStart();
        FileAsyncStartup();
        char tmpl[] = "/tmp/zx-filesave-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        FileAsyncSetFaultHookForTest(nullptr);
        m_tmpfs.reset();
        EXPECT_EQ(std::system(("rm -rf '" + m_dir + "'").c_str()), 0);
    }
    static void Write(const std::string& path, const std::string& data) {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
    static std::vector<std::string> Names(const std::string& dir) {
        std::vector<std::string> out;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    out.push_back(e->d_name);
            closedir(d);
        }
        return out;
    }
    bool Save(const std::string& path, const std::string& data) {
        return FileSaveWhole(TestWide(path.c_str()).c_str(), data.data(), data.size());
    }

    std::string m_dir;
    std::unique_ptr<CTestTmpfs> m_tmpfs;
};

u32 CutWrites(u32 stage, u32 isWrite, u64, u32) { return stage == FILE_FAULT_TRANSFER && isWrite ? FileFaultCut(100) : 0; }
u32 FailFlushes(u32 stage, u32, u64, u32) { return stage == FILE_FAULT_FLUSH ? 1 : 0; }

}  // namespace

TEST_F(FileSaveTest, ASaveReplacesTheFileWholeAndKeepsItsPermissions) {
    std::string path = m_dir + "/n\xC3\xA4me \xE2\x9C\x93.xml";  // outside ASCII
    Write(path, "old content");
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    std::string data(300000, 'x');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char('a' + i % 26);
    ASSERT_TRUE(Save(path, data));
    EXPECT_EQ(TestReadFile(path), data);  // complete as soon as the call returns
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(Names(m_dir), std::vector<std::string>{"n\xC3\xA4me \xE2\x9C\x93.xml"});
    // A new file, and an empty content.
    ASSERT_TRUE(Save(m_dir + "/new.bin", ""));
    EXPECT_EQ(TestReadFile(m_dir + "/new.bin"), "");
    ASSERT_EQ(stat((m_dir + "/new.bin").c_str(), &st), 0);
}

// Each way a save can fail: false, the old file as it was, the name in the
// log, nothing left beside it.
TEST_F(FileSaveTest, EveryFailedSaveLeavesTheOldFileIntact) {
    const std::string old = "<old>the saved document</old>\n";
    std::string big(1 << 20, 'n');
    enum { CUT_WRITE, FAILED_FLUSH, MISSING_FOLDER, FOLDER_IN_PLACE, SIZE_LIMIT, FULL_DISK };
    for (int how : {CUT_WRITE, FAILED_FLUSH, MISSING_FOLDER, FOLDER_IN_PLACE, SIZE_LIMIT, FULL_DISK}) {
        SCOPED_TRACE(how);
        std::string dir = m_dir + "/case" + std::to_string(how);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        std::string path = dir + "/doc.xml";
        if (how == FULL_DISK) {
            dir = m_dir + "/small";
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
            m_tmpfs.reset(new CTestTmpfs(dir, "256k"));
            if (!m_tmpfs->Mounted())
                continue;  // no right to mount here: the fault hook cases stand in
            path = dir + "/doc.xml";
        }
        if (how != MISSING_FOLDER && how != FOLDER_IN_PLACE)
            Write(path, old);
        if (how == MISSING_FOLDER)
            path = dir + "/gone/doc.xml";
        if (how == FOLDER_IN_PLACE) {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        }
        if (how == CUT_WRITE)
            FileAsyncSetFaultHookForTest(CutWrites);
        if (how == FAILED_FLUSH)
            FileAsyncSetFaultHookForTest(FailFlushes);
        struct rlimit saved;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        if (how == SIZE_LIMIT) {
            struct rlimit small = saved;
            small.rlim_cur = 65536;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        }
        CTestErrorLog log;
        bool saved_ok = Save(path, big);
        if (how == SIZE_LIMIT) {
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
        }
        FileAsyncSetFaultHookForTest(nullptr);
        EXPECT_FALSE(saved_ok);
        EXPECT_TRUE(log.Has("doc.xml")) << log.All();
        if (how == MISSING_FOLDER) {
            EXPECT_TRUE(log.Has("No such file or directory")) << log.All();
        } else if (how == FOLDER_IN_PLACE) {
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        } else {
            EXPECT_EQ(TestReadFile(path), old);
        }
        if (how == FULL_DISK) {
            EXPECT_TRUE(log.Has("No space left on device")) << log.All();
        }
        if (how == SIZE_LIMIT) {
            EXPECT_TRUE(log.Has("File too large")) << log.All();
        }
        std::vector<std::string> left = Names(dir);
        EXPECT_EQ(left.size(), how == MISSING_FOLDER ? 0u : 1u);
        for (const std::string& name : left)
            EXPECT_EQ(name, "doc.xml");
    }
}

TEST_F(FileSaveTest, TwoThreadsSavingOneFileAlwaysLeaveOneWholeContent) {
    std::string path = m_dir + "/shared.bin";
    const std::string a(70000, 'a'), b(50000, 'b');
    std::atomic<int> failures{0};
    auto run = [&](const std::string& data) {
        for (int i = 0; i < 100; ++i) {
            if (!Save(path, data))
                failures.fetch_add(1);
            std::string now = TestReadFile(path);
            if (now != a && now != b)
                failures.fetch_add(1000);
        }
    };
    std::thread one(run, a), two(run, b);
    one.join();
    two.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(Names(m_dir), std::vector<std::string>{"shared.bin"});
}

// A file the user may not write is not replaced, even in a folder where the
// rename alone would be allowed.
TEST_F(FileSaveTest, AFileThatMayNotBeWrittenIsNotReplaced) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become another user";
    ASSERT_EQ(chmod(m_dir.c_str(), 0777), 0);
    std::string path = m_dir + "/theirs.txt";
    Write(path, "not yours");
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    EXPECT_EXIT(
        {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                std::_Exit(3);
            bool saved = Save(path, "replaced");
            std::_Exit(saved ? 4 : TestReadFile(path) == "not yours" && Names(m_dir).size() == 1 ? 0 : 5);
        },
        ::testing::ExitedWithCode(0), "");
}

// A pipe or a socket named as the target stays what it was (a device too:
// the same check; not tried here, a failing test would replace it): the save
// is refused with a line naming it, as a rename over it would leave a plain
// file there.
TEST_F(FileSaveTest, APipeOrSocketIsNotReplacedByAFile) {
    std::string pipe = m_dir + "/pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    std::string sock = m_dir + "/sock";
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string viaLink = m_dir + "/link";
    ASSERT_EQ(symlink(pipe.c_str(), viaLink.c_str()), 0);
    for (const std::string& path : {pipe, sock, viaLink}) {
        CTestLogCapture log;
        EXPECT_FALSE(Save(path, "data")) << path;
        EXPECT_TRUE(log.Saw("not a regular file")) << path << ": " << log.All();
    }
    close(fd);
    struct stat st;
    ASSERT_EQ(lstat(pipe.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(lstat(sock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(Names(m_dir).size(), 3u);  // no temporary file left
}

// Saves killed part-way leave their hidden temporary files; the next save
// into that folder removes those whose writer has ended and keeps the one a
// living process is still writing (and files that only look alike).
TEST_F(FileSaveTest, TemporaryFilesOfKilledSavesGoWhileLiveOnesStay) {
    const std::string target = m_dir + "/kept.txt";
    Write(target, "old");
    // Two children each begin a save of the target and then wait: one is
    // killed, one lives on.
    auto startWriter = [&](pid_t* pid) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        *pid = fork();
        ASSERT_GE(*pid, 0);
        if (*pid == 0) {
            close(ready[0]);
            CFileSaveNames names;
            const bool begun = FileSaveBegin(TestWide(target.c_str()).c_str(), &names);
            const char c = begun ? '1' : '0';
            (void)!write(ready[1], &c, 1);
            for (;;)
                pause();
        }
        close(ready[1]);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        ASSERT_EQ(c, '1');
    };
    pid_t killed = 0, living = 0;
    startWriter(&killed);
    startWriter(&living);
    ASSERT_EQ(kill(killed, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(killed, &status, 0), killed);
    auto temps = [&] {
        std::vector<std::string> out;
        for (const std::string& n : Names(m_dir))
            if (n.rfind(".~zx", 0) == 0)
                out.push_back(n);
        std::sort(out.begin(), out.end());
        return out;
    };
    // Each writer's file carries its process id (hexadecimal).
    auto fileOf = [&](pid_t pid) {
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, ".~zx%x.", unsigned(pid));
        for (const std::string& n : temps())
            if (n.rfind(prefix, 0) == 0)
                return n;
        return std::string();
    };
    const std::string killedFile = fileOf(killed), livingFile = fileOf(living);
    ASSERT_FALSE(killedFile.empty());
    ASSERT_FALSE(livingFile.empty());
    ASSERT_EQ(temps().size(), 2u);
    // Look-alikes that are no temporary file of a save stay whatever happens.
    Write(m_dir + "/.~zx" + std::to_string(killed) + ".0.bak", "x");
    Write(m_dir + "/.~zxnothex.1", "x");
    ASSERT_TRUE(Save(target, "new"));
    EXPECT_EQ(TestReadFile(target), "new");
    std::vector<std::string> left = temps();
    EXPECT_EQ(std::count(left.begin(), left.end(), killedFile), 0) << "the killed writer's file stays";
    EXPECT_EQ(std::count(left.begin(), left.end(), livingFile), 1) << "the living writer's file went";
    EXPECT_EQ(std::count(left.begin(), left.end(), ".~zx" + std::to_string(killed) + ".0.bak"), 1);
    EXPECT_EQ(std::count(left.begin(), left.end(), ".~zxnothex.1"), 1);
    // Once the second writer has ended too, the next save takes its file.
    ASSERT_EQ(kill(living, SIGKILL), 0);
    ASSERT_EQ(waitpid(living, &status, 0), living);
    ASSERT_TRUE(Save(target, "newer"));
    left = temps();
    EXPECT_EQ(std::count(left.begin(), left.end(), livingFile), 0);
    EXPECT_EQ(FileSaveRemoveStaleTemps(m_dir.c_str()), 0u);
}

// A name of a stream the process has open (the descriptor folder's entries,
// /dev/stdout and links to them) is written into that stream where it
// stands: a redirected file keeps what was written before and takes what
// follows after the content (no file replaces it), and a pipe carries it,
// however large. Descriptors that are not open, or open for reading only,
// are refused with a line; no temporary file stays behind.
TEST_F(FileSaveTest, ASaveIntoAnOpenStreamIsWrittenWhereItStands) {
    const std::string temps = m_dir + "/tmp";
    ASSERT_EQ(mkdir(temps.c_str(), 0700), 0);
    const char* oldTemps = std::getenv("TMPDIR");
    const std::string keptTemps = oldTemps ? oldTemps : "";
    setenv("TMPDIR", temps.c_str(), 1);
    const std::string out = m_dir + "/out.txt";
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string n = std::to_string(fd);
    const std::string link = m_dir + "/link";
    ASSERT_EQ(symlink(("/dev/fd/" + n).c_str(), link.c_str()), 0);
    const std::string names[] = {"/dev/fd/" + n, "/proc/self/fd/" + n, "/proc/thread-self/fd/" + n,
                                 "/proc/" + std::to_string(getpid()) + "/fd/" + n, link, "/dev/stdout"};
    struct stat before, after;
    ASSERT_EQ(fstat(fd, &before), 0);
    std::string expected;
    for (const std::string& name : names) {
        ASSERT_EQ(write(fd, "before\n", 7), 7);
        CTestLogCapture log;
        bool saved;
        if (name == "/dev/stdout") {
            // The standard output redirected to the file, as a shell does.
            std::fflush(stdout);
            const int kept = dup(1);
            ASSERT_GE(kept, 0);
            ASSERT_EQ(dup2(fd, 1), 1);
            saved = Save(name, "<" + name + "/>\n");
            dup2(kept, 1);
            close(kept);
        } else {
            saved = Save(name, "<" + name + "/>\n");
        }
        EXPECT_TRUE(saved) << name << ": " << log.All();
        ASSERT_EQ(write(fd, "after\n", 6), 6);
        expected += "before\n<" + name + "/>\nafter\n";
    }
    EXPECT_EQ(TestReadFile(out), expected);
    ASSERT_EQ(stat(out.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, not one renamed over it
    close(fd);

    // A pipe, with more than its buffer holds: a reader takes it as it comes.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    std::string big(1 << 20, 0);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char('a' + i % 23);
    std::string got;
    std::thread reader([&] {
        char buffer[4096];
        ssize_t n;
        while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
            got.append(buffer, size_t(n));
    });
    EXPECT_TRUE(Save("/dev/fd/" + std::to_string(pipeFds[1]), big));
    close(pipeFds[1]);
    reader.join();
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
    // A pipe whose reader has gone: false with the reason, and no signal.
    ASSERT_EQ(pipe(pipeFds), 0);
    close(pipeFds[0]);
    {
        CTestLogCapture log;
        EXPECT_FALSE(Save("/dev/fd/" + std::to_string(pipeFds[1]), "lost"));
        EXPECT_TRUE(log.Saw("writing into the stream failed")) << log.All();
    }
    close(pipeFds[1]);

    // Not open; open for reading only.
    const int reading = open(out.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reading, 0);
    const int closed = dup(reading);
    ASSERT_GE(closed, 0);
    close(closed);
    const std::pair<std::string, const char*> refused[] = {
        {"/dev/fd/" + std::to_string(closed), "a stream that is not open"},
        {"/proc/self/fd/" + std::to_string(reading), "open for reading only"},
    };
    for (const auto& r : refused) {
        CTestLogCapture log;
        EXPECT_FALSE(Save(r.first, "x")) << r.first;
        EXPECT_TRUE(log.Saw(r.second)) << r.first << ": " << log.All();
    }
    close(reading);
    EXPECT_EQ(TestReadFile(out), expected);
    EXPECT_TRUE(Names(temps).empty());
    if (oldTemps)
        setenv("TMPDIR", keptTemps.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

// The name a save is given is the one written: a file whose name differs only
// in letter case stays as it was (a folder is still found case-blind, as for
// data written on another system); a name with a lone surrogate and one whose
// full path passes the limit are refused with a line that says which.
TEST_F(FileSaveTest, TheNameIsWrittenAsGivenOrRefusedWithItsReason) {
    ASSERT_EQ(mkdir((m_dir + "/Data").c_str(), 0755), 0);
    Write(m_dir + "/Data/notes.xml", "unrelated");
    ASSERT_TRUE(Save(m_dir + "/data/Notes.xml", "mine"));
    EXPECT_EQ(TestReadFile(m_dir + "/Data/notes.xml"), "unrelated");
    EXPECT_EQ(TestReadFile(m_dir + "/Data/Notes.xml"), "mine");
    EXPECT_EQ(Names(m_dir), std::vector<std::string>{"Data"});

    CTestLogCapture log;
    std::u16string lone = TestWide((m_dir + "/bad").c_str());
    lone += u'\xDCFF';
    lone += u".xml";
    EXPECT_FALSE(FileSaveWhole(lone.c_str(), "x", 1));
    EXPECT_TRUE(log.Saw("holds text that is not UTF-8")) << log.All();
    std::string deep = m_dir;
    while (deep.size() < PATH_MAX_CHARS)
        deep += "/" + std::string(40, 'f');
    EXPECT_FALSE(Save(deep + "/x.xml", "x"));
    EXPECT_TRUE(log.Saw("its full path is longer than 259 characters")) << log.All();
    std::vector<std::string> left = Names(m_dir);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, std::vector<std::string>{"Data"});
}

// A refusal line about a name of several hundred or thousand characters
// keeps its reason: the line fits the 510 characters the standard error
// stream shows of it, the name's start and end shown.
TEST_F(FileSaveTest, ARefusalOfALongNameKeepsItsReasonWithinTheLine) {
    struct Case {
        size_t chars;
        bool lone;  // a lone surrogate in the name
        const char* reason;
    } const cases[] = {
        {300, false, "its full path is longer than 259 characters"},
        {600, false, "its full path is longer than 259 characters"},
        {3000, false, "its full path is longer than 259 characters"},
        {600, true, "holds text that is not UTF-8"},
    };
    for (const Case& c : cases) {
        CTestLogCapture log;
        std::u16string name = TestWide((m_dir + "/" + std::string(c.chars, 'n')).c_str());
        if (c.lone)
            name += u'\xDCFF';
        name += u"_end.xml";
        EXPECT_FALSE(FileSaveWhole(name.c_str(), "x", 1)) << c.chars;
        const std::string all = log.All();
        EXPECT_EQ(log.Count(), 1u) << all;
        EXPECT_NE(all.find(c.reason), std::string::npos) << all;
        EXPECT_LE(all.size(), 511u) << all;  // 510 and the line break
        EXPECT_NE(all.find("_end.xml'"), std::string::npos) << all;
        EXPECT_EQ(all.find("Cannot save '" + m_dir + "/nnn"), 0u) << all;
    }
    EXPECT_EQ(Names(m_dir), std::vector<std::string>{});
    // A move's and a copy's lines name two files: both are shown shortened.
    const std::u16string from = TestWide((m_dir + "/" + std::string(600, 'a') + "_from").c_str());
    const std::u16string to = TestWide((m_dir + "/" + std::string(600, 'b') + "_to").c_str());
    for (bool move : {true, false}) {
        CTestLogCapture log;
        EXPECT_FALSE(move ? FileMove(from.c_str(), to.c_str()) : FileCopy(from.c_str(), to.c_str()));
        const std::string all = log.All();
        EXPECT_EQ(log.Count(), 1u) << all;
        EXPECT_LE(all.size(), 511u) << all;
        EXPECT_NE(all.find("_from' to '"), std::string::npos) << all;
        EXPECT_NE(all.find("_to': "), std::string::npos) << all;
    }
}

// A symbolic link in a save's place that names nothing is followed as one
// that names a file: the file is made where it leads and the link stays. One
// that loops, or leads into a folder that is not there, is refused with a
// line; the links are left as they were.
TEST_F(FileSaveTest, ALinkThatNamesNothingIsFollowedAndOneThatLoopsIsRefused) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> links;  // name, what it names
        const char* made;                                        // the file written, "" when refused
        const char* line;                                        // in the refusal line
    } const cases[] = {
        {"dangling, beside", {{"save.xml", "real.xml"}}, "real.xml", ""},
        {"dangling, into a folder", {{"save.xml", "sub/real.xml"}}, "sub/real.xml", ""},
        {"dangling, absolute", {{"save.xml", "{dir}/sub/abs.xml"}}, "sub/abs.xml", ""},
        {"a chain of two, dangling", {{"save.xml", "mid.xml"}, {"mid.xml", "sub/end.xml"}}, "sub/end.xml", ""},
        {"loops on itself", {{"save.xml", "save.xml"}}, "", "loop"},
        {"loops through another", {{"save.xml", "other.xml"}, {"other.xml", "save.xml"}}, "", "loop"},
        {"into a missing folder", {{"save.xml", "missing/real.xml"}}, "", "No such file or directory"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(std::system(("rm -rf '" + m_dir + "'/* && mkdir '" + m_dir + "/sub'").c_str()), 0);
        for (const auto& [name, to] : c.links) {
            std::string target = to;
            if (target.rfind("{dir}", 0) == 0)
                target = m_dir + target.substr(5);
            ASSERT_EQ(symlink(target.c_str(), (m_dir + "/" + name).c_str()), 0) << c.what;
        }
        CTestLogCapture log;
        const bool saved = Save(m_dir + "/save.xml", "content");
        EXPECT_EQ(saved, c.made[0] != 0) << c.what << ": " << log.All();
        if (c.made[0]) {
            EXPECT_EQ(TestReadFile(m_dir + "/" + c.made), "content") << c.what;
            EXPECT_EQ(TestReadFile(m_dir + "/save.xml"), "content") << c.what;  // through the link
        } else {
            EXPECT_TRUE(log.Saw("Cannot save '" + m_dir + "/")) << c.what << ": " << log.All();
            EXPECT_TRUE(log.Saw(c.line)) << c.what << ": " << log.All();
        }
        for (const auto& [name, to] : c.links) {
            struct stat st;
            ASSERT_EQ(lstat((m_dir + "/" + name).c_str(), &st), 0) << c.what;
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.what << ": " << name << " is no link any more";
        }
    }
}

// The other ways a file is made anew take the name as given too: a file
// created (anew or truncated) through the file layer and the target of a
// move, each beside a file whose name differs only in case.
TEST_F(FileSaveTest, FilesMadeAnewHaveTheNameTheyAreGiven) {
    struct Case {
        const char* what;
        u32 mode;  // FileAsyncOpen's, or FILE_OPEN_MODES for a move
    } const cases[] = {
        {"created new", FILE_OPEN_CREATE_NEW},
        {"created always", FILE_OPEN_CREATE_ALWAYS},
        {"moved", FILE_OPEN_MODES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string dir = m_dir + "/" + std::to_string(&c - cases);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        Write(dir + "/notes.log", "unrelated");
        const std::u16string target = TestWide((dir + "/Notes.log").c_str());
        if (c.mode == FILE_OPEN_MODES) {
            Write(dir + "/source", "moved");
            EXPECT_TRUE(FileMove(TestWide((dir + "/source").c_str()).c_str(), target.c_str()));
        } else {
            int error = 0;
            IFileAsync* file = FileAsyncOpen(target.c_str(), FILE_OPEN_READ | FILE_OPEN_WRITE, c.mode, &error, nullptr);
            ASSERT_NE(file, nullptr) << error;
            EXPECT_TRUE(file->Write(0, 5, "moved"));
            file->Close();
        }
        EXPECT_EQ(TestReadFile(dir + "/notes.log"), "unrelated");
        EXPECT_EQ(TestReadFile(dir + "/Notes.log"), "moved");
    }
}
