// The daemon back ends against the real daemons: each test starts a private
// session bus, a virtual display and the daemon, IBus (ibus-daemon without a
// panel, with the engine ibus_test_engine.py) or Fcitx 5 (a test profile with
// the input method of fcitx5/zxtestim.cpp), both engines with the same known
// candidates; it types keys into the device-like window and reads the input
// records the engine's client posts. Where the daemon is installed nothing is
// skipped: a daemon that does not start fails the test with its own output.
//
// [SECTION] Daemon sessions and fixtures
// [SECTION] Records the engine gets
// [SECTION] Typing into a real window
// [SECTION] Sessions that end
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "Core/Basics/Mem.h"
#include "Engine/Input/IME/Ime.h"
#include "Engine/Input/IME/ImeInternal.h"
#include "Engine/Input/IME/ImeTsf.h"
#include "Engine/Input/InputTestSupport.h"
#include "Port/Ime/Daemon/ImeDaemon.h"
#include "Port/Ime/TextServices.h"
#include "Port/Window/Backend.h"
#include "Support/X11TestSupport.h"
#include "Engine/Input/FakeIme.h"

namespace {

// [SECTION] Daemon sessions and fixtures

const std::string kDir = ZX_IME_TEST_DIR;

// What differs between the daemons for the tests.
struct DaemonKind {
    const char* name;       // as CtfDaemon says it
    const char* installed;  // a shell test that it is installed
    std::string start;      // the start script and its arguments (the folder is added first)
    const char* logs[2];    // its output files in the folder
    const char* off[2];     // the daemon's own toggle: a call on its bus (method, arguments) to close
    const char* on[2];      // and to open again
    u32 count12;            // what the list of 12 (pages of 9) reports as its count on the first page
    u32 count20;            // and the list of 20 (pages of 15)
};

// IBus with the engine the start script is given (`engineArg`: the test
// engine's file or an installed engine's name), which the daemon's toggle
// turns on as `engine`; the counts matter for the test engine only.
DaemonKind IbusKind(const char* installed, const std::string& engineArg, const char* engine, u32 count12 = 0,
                    u32 count20 = 0) {
    return {"ibus", installed, kDir + "/start_ibus.sh @ " + engineArg, {"ibus.log", "engine.log"},
            {"SetGlobalEngine", "xkb:us::eng"}, {"SetGlobalEngine", engine}, count12, count20};
}
// Fcitx 5 with the test input method (`im` empty) or an installed one.
DaemonKind Fcitx5Kind(const char* installed, const std::string& im, u32 count12 = 0, u32 count20 = 0) {
    return {"fcitx5", installed,
            kDir + "/start_fcitx5.sh @ " + kDir + "/fcitx5 " + ZX_FCITX5_ADDON_DIR + (im.empty() ? "" : " " + im),
            {"fcitx5.log", "fcitx5.log"}, {"Deactivate", ""}, {"Activate", ""}, count12, count20};
}

const DaemonKind kIbus = IbusKind("command -v ibus-daemon && /usr/bin/python3 -c 'import gi; "
                                  "gi.require_version(\"IBus\", \"1.0\")'",
                                  kDir + "/ibus_test_engine.py", "zxtest", 12, 20);
// Fcitx 5 gives a page at a time: its count ends with the page shown.
const DaemonKind kFcitx5 = Fcitx5Kind("command -v fcitx5", "", 9, 15);

// The same daemons with the real Korean engines Debian ships (ibus-hangul,
// fcitx5-hangul), 2-set layout, at their defaults.
const DaemonKind kIbusHangul =
    IbusKind("test -x /usr/libexec/ibus-engine-hangul && command -v ibus-daemon", "hangul", "hangul");
const DaemonKind kFcitx5Hangul = Fcitx5Kind("command -v fcitx5 && ls /usr/share/fcitx5/addon/hangul.conf", "hangul");

// And the real pinyin engines (ibus-libpinyin, fcitx5-chinese-addons).
const DaemonKind kIbusPinyin =
    IbusKind("test -x /usr/libexec/ibus-engine-libpinyin && command -v ibus-daemon", "libpinyin", "libpinyin");
const DaemonKind kFcitx5Pinyin = Fcitx5Kind("command -v fcitx5 && ls /usr/share/fcitx5/addon/pinyin.conf", "pinyin");

// The private daemons of one test, and their environment while it runs.
class DaemonSession {
public:
    // Everything started ends with the process `owner` (the test's own by
    // default), also when that process is killed before it stops them.
    bool Start(const DaemonKind& kind, std::string* why, pid_t owner = getpid()) {
        m_kind = &kind;
        char dir[] = "/tmp/zx-ime-XXXXXX";
        if (!mkdtemp(dir)) {
            *why = "no temporary folder";
            return false;
        }
        m_dir = dir;
        std::string command = "ZX_TEST_PID=" + std::to_string(owner) + " sh " + kind.start;
        command.replace(command.find('@'), 1, m_dir);
        int code = -1;
        std::string out = TestShell(command, &code);
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            size_t eq = line.find('=');
            if (eq != std::string::npos)
                m_vars[line.substr(0, eq)] = line.substr(eq + 1);
        }
        if (code != 0 || !m_vars.count("DAEMON_PID")) {
            *why = std::string("the daemon (") + kind.name + ") did not start:\n" + out;
            Stop();
            return false;
        }
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "IBUS_ADDRESS", "ZX_IME",
                                 "ZX_IME_KEY_TIMEOUT_MS"}) {
            const char* old = std::getenv(name);
            m_saved.push_back({name, old ? std::string(old) : std::string(), old != nullptr});
        }
        setenv("DBUS_SESSION_BUS_ADDRESS", m_vars["DBUS_SESSION_BUS_ADDRESS"].c_str(), 1);
        setenv("DISPLAY", m_vars["DISPLAY"].c_str(), 1);
        // No IBus but the test's (for Fcitx 5: none).
        setenv("IBUS_ADDRESS", m_vars.count("IBUS_ADDRESS") ? m_vars["IBUS_ADDRESS"].c_str() : NoIbus(), 1);
        unsetenv("ZX_IME");
        // A loaded machine answers late; a key never waits for a time here.
        setenv("ZX_IME_KEY_TIMEOUT_MS", std::to_string(TEST_WAIT_MS).c_str(), 1);
        return true;
    }
    ~DaemonSession() { Stop(); }
    static const char* NoIbus() { return "unix:path=/nonexistent/ibus"; }
    void Stop() {
        std::istringstream pids(m_vars["PIDS"]);
        pid_t pid;
        while (pids >> pid)
            if (pid > 1)
                kill(pid, SIGKILL);
        m_vars.clear();
        for (const Saved& s : m_saved) {
            if (s.had)
                setenv(s.name.c_str(), s.value.c_str(), 1);
            else
                unsetenv(s.name.c_str());
        }
        m_saved.clear();
        if (!m_dir.empty()) {
            int code;
            TestShell("rm -rf " + m_dir, &code);
            m_dir.clear();
        }
    }
    // The processes the session started (its watcher first).
    std::vector<pid_t> Pids() {
        std::vector<pid_t> out;
        std::istringstream pids(m_vars["PIDS"]);
        pid_t pid;
        while (pids >> pid)
            out.push_back(pid);
        return out;
    }
    // Stop then leaves alone the processes that are known to have ended.
    void ForgetPids() { m_vars.erase("PIDS"); }
    void KillDaemon() { kill(pid_t(std::atoi(m_vars["DAEMON_PID"].c_str())), SIGKILL); }
    // The daemon's own toggle, as its panel or tray would call it.
    std::string Toggle(bool open) {
        const char* const* call = open ? m_kind->on : m_kind->off;
        std::string target = m_vars.count("IBUS_ADDRESS")
                                 ? "--address '" + m_vars["IBUS_ADDRESS"] +
                                       "' -d org.freedesktop.IBus -o /org/freedesktop/IBus -m org.freedesktop.IBus."
                                 : "--session -d org.fcitx.Fcitx5 -o /controller -m org.fcitx.Fcitx.Controller1.";
        int code = -1;
        return TestShell("gdbus call " + target + call[0] + " " + call[1], &code);
    }
    // The engine's output (the keys it got).
    std::string EngineLog() { return TestReadFile(m_dir + "/" + m_kind->logs[1]); }
    std::string Logs() {
        std::string out;
        for (const char* log : m_kind->logs)
            out += std::string(log) + ":\n" + TestReadFile(m_dir + "/" + log) + "\n";
        return out;
    }

private:
    struct Saved {
        std::string name, value;
        bool had;
    };
    const DaemonKind* m_kind = nullptr;
    std::string m_dir;
    std::map<std::string, std::string> m_vars;
    std::vector<Saved> m_saved;
};

struct Record {
    u32 type;
    i32 x;
    u32 value, flags;
    std::vector<u8> data;
    u32 Word(u32 i) const {
        u32 w = 0;
        if (data.size() >= 4 * i + 4)
            std::memcpy(&w, data.data() + 4 * i, 4);
        return w;
    }
    // The candidate strings of a candidate block.
    std::vector<std::u16string> Candidates() const {
        std::vector<std::u16string> out;
        const wchar* p = reinterpret_cast<const wchar*>(data.data() + IME_CANDIDATE_HEADER_BYTES);
        for (u32 i = 0; i < Word(6) && data.size() == IME_CANDIDATE_BLOCK_BYTES; ++i) {
            std::u16string s(p);
            out.push_back(s);
            p += s.size() + 1;
        }
        return out;
    }
    // The text of a composition block, and of a reading block.
    std::u16string Text() const {
        if (data.size() < 32 + Word(6))
            return {};
        return std::u16string(reinterpret_cast<const wchar*>(data.data() + 32), Word(6) / 2).c_str();
    }
    std::u16string Reading() const {
        std::u16string s;
        for (u32 i = 0; i < Word(1) && data.size() >= 16 + 4 * Word(1); ++i)
            s += wchar(data[16 + 4 * i] | (data[17 + 4 * i] << 8));
        return s;
    }
};

class DaemonTest : public InputTest, public ::testing::WithParamInterface<const DaemonKind*> {
protected:
    void SetUp() override {
        int code = -1;
        TestShell(Kind().installed, &code);
        if (code != 0)
            GTEST_SKIP() << Kind().name << " is not installed (scripts/setup.sh installs it)";
        std::string why;
        ASSERT_TRUE(m_daemon.Start(Kind(), &why)) << why;
        m_started = true;
        StartWindows();
        PortTextServicesSetBackend(nullptr);
    }
    void TearDown() override {
        if (m_started) {
            ImeShutdown(m_window);
            InputTest::TearDown();
            m_daemon.Stop();
        }
    }
    // The window layer and the device-like window (in memory here).
    virtual void StartWindows() { InputTest::SetUp(); }
    void StartIme(IPortIme* classic = nullptr) {
        PortImeSetBackend(classic);
        ImeInit();
        ImeSetWindow(m_window);
        ImeEnable(m_window);
    }
    // The input methods on the test's daemon (a fatal failure when another
    // is chosen: call it in ASSERT_NO_FATAL_FAILURE).
    void StartImeOnDaemon() {
        StartIme();
        ASSERT_STREQ(CtfDaemon(), Kind().name) << m_daemon.Logs();
    }
    // A key as the display reports it: the key messages, with the layout's
    // character after the press.
    void Key(u32 scan, bool extended = false) {
        PortReportKey(m_window, scan, extended, true, nullptr, 0, true);
        PortReportKey(m_window, scan, extended, false, nullptr, 0, true);
        PumpAll();
    }
    void Type(const char* letters) {
        static const u8 kScan[26] = {0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
                                     0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C};
        for (const char* p = letters; *p; ++p)
            Key(kScan[*p - 'a']);
    }
    static constexpr u32 kSpace = 0x39, kReturn = 0x1C, kPageDown = 0x51, kDown = 0x50;  // the last two extended
    static constexpr u32 kDelete = 0x53, kHome = 0x47, kEnd = 0x4F;                       // extended
    static constexpr u32 kComma = 0x33;
    // A key going down or up alone (modifiers held over other keys).
    void Press(u32 scan, bool down, bool extended = false) {
        PortReportKey(m_window, scan, extended, down, nullptr, 0, true);
        PumpAll();
    }
    bool IsFcitx() const { return std::string(Kind().name) == "fcitx5"; }
    // The keys the engine got, as "keysym code state down|up" (hex; the code
    // as a Linux input code, the state's modifier bits).
    std::vector<std::string> EngineKeys() {
        std::vector<std::string> out;
        std::istringstream lines(m_daemon.EngineLog());
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string key, dir;
            u32 sym = 0, code = 0, state = 0;
            if (!(words >> key >> std::hex >> sym >> code >> state >> dir) || key != "key")
                continue;
            if (IsFcitx() && code >= 8)
                code -= 8;  // Fcitx 5 reads X key codes
            char buf[64];
            std::snprintf(buf, sizeof buf, "%x %x %x %s", sym, code, state & 0x0400005Fu, dir.c_str());
            out.push_back(buf);
        }
        return out;
    }
    void PumpAll() {
        int quit = 0;
        while (InputPumpMessage(&quit) && !quit) {
        }
        for (const InputRecord& r : PopAll()) {
            Record rec = {r.type, r.x, r.value, r.flags, {}};
            if (r.data) {
                u32 bytes = BlockBytes(r);
                rec.data.assign(static_cast<u8*>(r.data), static_cast<u8*>(r.data) + bytes);
                MemFree(r.data);
            }
            m_records.push_back(rec);
        }
    }
    static u32 BlockBytes(const InputRecord& r) {
        const u32* w = static_cast<const u32*>(r.data);
        switch (r.type) {
            case INPUT_IME_COMPOSITION: return 32 + w[6] + w[7];
            case INPUT_IME_CANDIDATES_OPENED:
            case INPUT_IME_CANDIDATES_CHANGED: return IME_CANDIDATE_BLOCK_BYTES;
            case INPUT_IME_READING: return 16 + w[3];
            default: return 0;
        }
    }
    // Pumps until a record satisfies the test (a generous guard, never a
    // time the test counts on); the first matching record is taken out and
    // returned (the others stay, in their order).
    Record WaitFor(const std::function<bool(const Record&)>& want, const char* what) {
        auto guard = std::chrono::steady_clock::now() + std::chrono::milliseconds(TEST_WAIT_MS);
        while (std::chrono::steady_clock::now() < guard) {
            PumpAll();
            for (size_t i = 0; i < m_records.size(); ++i) {
                if (want(m_records[i])) {
                    Record r = m_records[i];
                    m_records.erase(m_records.begin() + i);
                    m_seen.push_back(r);
                    return r;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::string got;
        for (const Record& r : m_records) {
            got += " " + std::to_string(r.type) + "/" + std::to_string(r.value);
            if (r.type == INPUT_IME_COMPOSITION)
                got += "/'" + TestUtf8(r.Text().c_str()) + "'/" + std::to_string(r.Word(3));
        }
        ADD_FAILURE() << "never came: " << what << "\nrecords (type/value):" << got << "\n" << m_daemon.Logs();
        return {};
    }
    // Pumps until a record satisfies the test (the same guard); the records
    // stay.
    bool PumpUntil(const std::function<bool(const Record&)>& want) {
        auto guard = std::chrono::steady_clock::now() + std::chrono::milliseconds(TEST_WAIT_MS);
        while (std::chrono::steady_clock::now() < guard) {
            PumpAll();
            for (const Record& r : m_records)
                if (want(r))
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    // The open state reported open (1) or closed (0).
    Record WaitStatus(u32 open, const char* what) {
        return WaitFor([open](const Record& r) { return r.type == INPUT_IME_STATUS && r.value == open; }, what);
    }
    Record WaitType(u32 type, const char* what) {
        return WaitFor([type](const Record& r) { return r.type == type; }, what);
    }
    Record WaitComposition(const std::u16string& text, bool composing) {
        return WaitFor(
            [&](const Record& r) {
                return r.type == INPUT_IME_COMPOSITION && r.Text() == text && r.Word(3) == (composing ? 1u : 0u);
            },
            "the composition");
    }

    // Every record so far: those the waits took, then the rest.
    std::vector<Record> AllRecords() const {
        std::vector<Record> all = m_seen;
        all.insert(all.end(), m_records.begin(), m_records.end());
        return all;
    }
    // Every key went to the daemon, which took it: no character reached the
    // engine on its own.
    void ExpectNoCharacter() const {
        for (const Record& r : AllRecords())
            EXPECT_NE(r.type, u32(INPUT_CHAR)) << "character " << r.value;
    }
    // The text that reached the engine, in order: the commits' new text and
    // the characters.
    std::u16string Typed() const {
        std::u16string typed, done;
        for (const Record& r : AllRecords()) {
            if (r.type == INPUT_IME_COMPOSITION && r.Word(3) == 0 && r.Text().size() > done.size()) {
                typed += r.Text().substr(done.size());
                done = r.Text();
            }
            if (r.type == INPUT_CHAR)
                typed += char16_t(r.value);
        }
        return typed;
    }

    const DaemonKind& Kind() const { return *GetParam(); }

    DaemonSession m_daemon;
    bool m_started = false;
    std::vector<Record> m_records, m_seen;
};

// The pre-edit, a commit and the open state on the daemon's toggle.
// [SECTION] Records the engine gets

TEST_P(DaemonTest, CompositionCommitAndStatusReachTheEngine) {
    ASSERT_NO_FATAL_FAILURE(StartImeOnDaemon());
    EXPECT_TRUE(ImeGetModule().textServices);
    // Entry on: the engine's language and the open state (Fcitx 5 tells
    // them once the context has the focus: a closed status may come first).
    Record status = WaitStatus(1, "the status");
    EXPECT_EQ(status.flags, u32(IME_LANG_CHS));
    Type("xy");
    Record comp = WaitComposition(u"xy", true);
    EXPECT_EQ(comp.Word(0), 2u);  // the caret after the pre-edit
    ASSERT_EQ(comp.Word(5), 1u);  // one attribute run: the input
    EXPECT_EQ(comp.Word(8 + comp.Word(6) / 4), 0u);
    Key(kReturn);
    WaitComposition(u"xy", false);
    m_daemon.Toggle(false);
    WaitStatus(0, "the status closed");
    m_daemon.Toggle(true);
    Record reopened = WaitStatus(1, "the status open");
    EXPECT_EQ(reopened.flags, u32(IME_LANG_CHS));
    ExpectNoCharacter();
}

// The candidate list and the reading (Fcitx 5 gives one page at a time: its
// count ends with the page shown, and grows as later pages are shown).
using CandidateTest = DaemonTest;

TEST_P(CandidateTest, CandidatesReadingCommitAndStatusReachTheEngine) {
    ASSERT_NO_FATAL_FAILURE(StartImeOnDaemon());
    EXPECT_TRUE(ImeGetModule().textServices);
    // Entry on: the engine's language and the open state (Fcitx 5 may tell
    // a closed one first).
    Record status = WaitStatus(1, "the status");
    EXPECT_EQ(status.flags, u32(IME_LANG_CHS));

    // Letters build the pre-edit (a composition) and the reading.
    Type("ab");
    Record comp = WaitComposition(u"ab", true);
    EXPECT_EQ(comp.Word(0), 2u);  // the caret after the pre-edit
    Record reading = WaitFor([](const Record& r) { return r.type == INPUT_IME_READING && r.Reading() == u"r:ab"; },
                             "the reading");
    EXPECT_EQ(reading.Word(0), 1u);  // horizontal

    // Space opens the list: 12 candidates, the engine's page of 9.
    Key(kSpace);
    Record opened = WaitType(INPUT_IME_CANDIDATES_OPENED, "the list opened");
    EXPECT_EQ(opened.Word(1), Kind().count12);  // count
    EXPECT_EQ(opened.Word(3), 0u);   // selection
    EXPECT_EQ(opened.Word(4), 0u);   // page start
    EXPECT_EQ(opened.Word(5), 9u);   // page size
    std::vector<std::u16string> first = opened.Candidates();
    ASSERT_EQ(first.size(), 9u);
    EXPECT_EQ(first[0], u"ab0");
    EXPECT_EQ(first[8], u"ab8");

    // Page 2, then the selection moves on it.
    Key(kPageDown, true);
    Record page2 = WaitFor([](const Record& r) { return r.type == INPUT_IME_CANDIDATES_CHANGED && r.Word(4) == 9; },
                           "page 2");
    EXPECT_EQ(page2.Word(1), 12u);  // Fcitx 5's count now ends with the last page
    EXPECT_EQ(page2.Word(3), 9u);
    EXPECT_EQ(page2.Candidates(), (std::vector<std::u16string>{u"ab9", u"ab10", u"ab11"}));
    Key(kDown, true);
    Record moved = WaitFor([](const Record& r) { return r.type == INPUT_IME_CANDIDATES_CHANGED && r.Word(3) == 10; },
                           "the selection moved");
    EXPECT_EQ(moved.Word(4), 9u);

    // The engine's choice of a candidate commits its text and closes the list.
    ImeSelectCandidate(m_window, 0, 11);
    PumpAll();
    WaitType(INPUT_IME_CANDIDATES_CLOSED, "the list closed");
    Record committed = WaitComposition(u"ab11", false);
    EXPECT_EQ(committed.Word(0), 4u);
    WaitType(INPUT_IME_READING_CLOSED, "the reading closed");

    // The daemon's toggle: a keyboard layout closes, the engine opens again.
    m_daemon.Toggle(false);
    WaitStatus(0, "the status closed");
    m_daemon.Toggle(true);
    Record reopened = WaitStatus(1, "the status open");
    EXPECT_EQ(reopened.flags, u32(IME_LANG_CHS));

    // A page of 15 delivers 10 strings.
    Type("big");
    WaitComposition(u"ab11big", true);
    Key(kSpace);
    Record big = WaitType(INPUT_IME_CANDIDATES_OPENED, "the big list");
    EXPECT_EQ(big.Word(1), Kind().count20);
    EXPECT_EQ(big.Word(5), 10u);
    EXPECT_EQ(big.Word(6), 10u);
    std::vector<std::u16string> ten = big.Candidates();
    ASSERT_EQ(ten.size(), 10u);
    EXPECT_EQ(ten[9], u"big9");
    // Closing the list from the engine (a reset: the composition goes too).
    ImeCloseCandidates(m_window, 0);
    WaitType(INPUT_IME_CANDIDATES_CLOSED, "the big list closed");
    PumpAll();
    ExpectNoCharacter();
}

// Every key the window gets reaches the daemon as the display reports it: its
// key symbol, its Linux input code (IBus reads it so, Fcitx 5 the X key code),
// the modifier state before it (Shift, Lock, Control, Alt, Num Lock, Super)
// and its release. A key with Control is a shortcut, not a letter.
TEST_P(DaemonTest, KeysReachTheDaemonWithTheirCodeModifiersAndReleases) {
    ASSERT_NO_FATAL_FAILURE(StartImeOnDaemon());
    WaitStatus(1, "the status");
    struct Step {
        u32 scan;
        bool extended, down;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::string> want;
        bool fcitx;  // Fcitx 5 keeps some keys for itself (its triggers)
    } cases[] = {
        {"g", {{0x22, false, true}, {0x22, false, false}}, {"67 22 0 down", "67 22 0 up"}, true},
        {"Ctrl+A",
         {{0x1D, false, true}, {0x1E, false, true}, {0x1E, false, false}, {0x1D, false, false}},
         {"ffe3 1d 0 down", "61 1e 4 down", "61 1e 4 up", "ffe3 1d 4 up"},
         true},
        {"Shift+G", {{0x36, false, true}, {0x22, false, true}, {0x22, false, false}, {0x36, false, false}},
         {"ffe2 36 0 down", "47 22 1 down", "47 22 1 up", "ffe2 36 1 up"}, true},
        {"Alt+Super+F5",
         {{0x38, false, true}, {0x5B, true, true}, {0x3F, false, true}, {0x3F, false, false}, {0x5B, true, false},
          {0x38, false, false}},
         {"ffe9 38 0 down", "ffeb 7d 8 down", "ffc2 3f 4000048 down", "ffc2 3f 4000048 up", "ffeb 7d 4000048 up",
          "ffe9 38 8 up"},
         true},
        {"Up", {{0x48, true, true}, {0x48, true, false}}, {"ff52 67 0 down", "ff52 67 0 up"}, true},
        {"Shift_L alone", {{0x2A, false, true}, {0x2A, false, false}}, {"ffe1 2a 0 down", "ffe1 2a 1 up"}, false},
        {"Hangul", {{0x72, false, true}, {0x72, false, false}}, {"ff31 7a 0 down", "ff31 7a 0 up"}, false},
    };
    for (const Case& c : cases) {
        if (IsFcitx() && !c.fcitx)
            continue;
        SCOPED_TRACE(c.what);
        size_t before = EngineKeys().size();
        for (const Step& step : c.steps)
            Press(step.scan, step.down, step.extended);
        std::vector<std::string> got;
        TestWaitUntil([&] {
            PumpAll();
            std::vector<std::string> all = EngineKeys();
            got.assign(all.begin() + i64(before < all.size() ? before : all.size()), all.end());
            return got.size() >= c.want.size();
        });
        EXPECT_EQ(got, c.want) << m_daemon.Logs();
    }
    // Control+A reached the engine as a key, not as a letter of a composition.
    PumpAll();
    for (const Record& r : AllRecords())
        if (r.type == INPUT_IME_COMPOSITION) {
                EXPECT_EQ(r.Text().find(u'a'), std::u16string::npos) << TestUtf8(r.Text().c_str());
            }
}

// A key the daemon hands back (the test engines: a comma ends the letters)
// reaches the engine as a key and its character, after the commit before it.
TEST_P(DaemonTest, AKeyTheDaemonHandsBackComesAfterItsCommit) {
    ASSERT_NO_FATAL_FAILURE(StartImeOnDaemon());
    Type("xy");
    WaitComposition(u"xy", true);
    Key(kComma);
    auto isComma = [](const Record& r) { return r.type == INPUT_CHAR && r.value == ','; };
    ASSERT_TRUE(PumpUntil(isComma)) << "the comma never came\n" << m_daemon.Logs();
    int commit = -1, comma = -1, keys = 0, commas = 0;
    for (size_t i = 0; i < m_records.size(); ++i) {
        const Record& r = m_records[i];
        if (r.type == INPUT_IME_COMPOSITION && r.Text() == u"xy" && r.Word(3) == 0 && commit < 0)
            commit = int(i);
        if (isComma(r)) {
            comma = comma < 0 ? int(i) : comma;
            ++commas;
        }
        if (r.type == INPUT_KEY_DOWN)
            ++keys;
    }
    EXPECT_GE(commit, 0);
    EXPECT_GT(comma, commit);
    EXPECT_EQ(commas, 1);
    EXPECT_EQ(keys, 1);  // the comma's key
    // The next letters compose anew (after the committed text).
    Type("z");
    WaitComposition(u"xyz", true);
}

// A key the daemon answers after the key time-out ("q": the test engines
// answer it late) reaches the engine once: through the daemon, never also
// around it; the keys after it keep their order.
TEST_P(DaemonTest, AKeyAnsweredLateReachesTheEngineOnce) {
    setenv("ZX_IME_KEY_TIMEOUT_MS", "50", 1);
    ASSERT_NO_FATAL_FAILURE(StartImeOnDaemon());
    Type("x");
    WaitComposition(u"x", true);
    Type("qz");
    WaitComposition(u"xqz", true);
    // A key the daemon leaves (Control+A) goes on in its order after them.
    Type("q");
    Press(0x1D, true);
    Press(0x1E, true);
    Press(0x1E, false);
    Press(0x1D, false);
    WaitFor([](const Record& r) { return r.type == INPUT_KEY_DOWN && r.value == 'A'; }, "Control+A");
    PumpAll();
    bool composedQ = false;
    for (const Record& r : AllRecords()) {
        EXPECT_FALSE(r.type == INPUT_CHAR && (r.value == 'q' || r.value == 'z')) << "character " << r.value;
        composedQ |= r.type == INPUT_IME_COMPOSITION && r.Text() == u"xqzq";
    }
    EXPECT_TRUE(composedQ);
}

TEST_P(DaemonTest, TheCompositionEndsWithItsText) {
    ASSERT_NO_FATAL_FAILURE(StartImeOnDaemon());
    Type("xy");
    WaitComposition(u"xy", true);
    ImeCompleteComposition(m_window);
    PumpAll();
    WaitComposition(u"xy", false);
    // The next letters compose after it.
    Type("z");
    WaitComposition(u"xyz", true);
}

// The daemon's deletion around the caret edits the engine's text, counted in
// characters (a surrogate pair is one), the caret moving with the text after
// it; a range reaching out of the text is held to it. The test engines delete
// the character before the caret on Delete, and 10 characters from 5 before
// the caret on Home.
TEST_P(DaemonTest, TheDaemonDeletesTextAroundTheCaret) {
    ASSERT_NO_FATAL_FAILURE(StartImeOnDaemon());
    WaitStatus(1, "the status");
    const std::u16string text = u"a\U0001F600bc";
    ImeSetEditText(text.data(), int(text.size()));
    ImeSetEditSelection(3, 3, 3);  // after the pair
    Key(kDelete, true);
    Record deleted = WaitComposition(u"abc", false);
    EXPECT_EQ(deleted.Word(0), 1u);  // the selection, after the "a"
    EXPECT_EQ(deleted.Word(1), 1u);
    EXPECT_EQ(deleted.Word(2), 1u);
    // A selection after the range moves with the text; the out-of-range
    // request takes the whole text and nothing else.
    ImeSetEditSelection(3, 2, 3);
    Key(kHome, true);
    Record all = WaitComposition(u"", false);
    EXPECT_EQ(all.Word(0), 0u);
    EXPECT_EQ(all.Word(1), 0u);
    EXPECT_EQ(all.Word(6), 2u);  // only the terminating unit
    // The engine composes on after it.
    Type("xy");
    WaitComposition(u"xy", true);
    ExpectNoCharacter();
}

// A range after the caret counts characters forward (a surrogate pair is
// one); a request while a composition is open is refused: the text and the
// composition stay as they are.
TEST_P(DaemonTest, TheDaemonDeletesAfterTheCaretButNotWhileComposing) {
    ASSERT_NO_FATAL_FAILURE(StartImeOnDaemon());
    WaitStatus(1, "the status");
    const std::u16string text = u"a\U0001F600bc";
    ImeSetEditText(text.data(), int(text.size()));
    ImeSetEditSelection(1, 1, 1);  // after the "a"
    Key(kEnd, true);
    Record deleted = WaitComposition(u"a\U0001F600c", false);
    EXPECT_EQ(deleted.Word(0), 1u);  // the caret stays after the "a"
    EXPECT_EQ(deleted.Word(1), 1u);
    EXPECT_EQ(deleted.Word(2), 1u);
    // The composition goes in at the caret; the request made during it
    // (the "a" before it) is not done.
    Type("x");
    WaitComposition(u"ax\U0001F600c", true);
    Key(kEnd, true);
    Type("y");
    WaitComposition(u"axy\U0001F600c", true);
    Key(kReturn);
    WaitComposition(u"axy\U0001F600c", false);
    for (const Record& r : AllRecords())
        if (r.type == INPUT_IME_COMPOSITION) {
                EXPECT_EQ(r.Text().substr(0, 1), u"a") << TestUtf8(r.Text().c_str());
            }
}

TEST_P(DaemonTest, ADaemonThatDiesMidCompositionLosesNoKey) {
    ASSERT_NO_FATAL_FAILURE(StartImeOnDaemon());
    Type("ab");
    WaitComposition(u"ab", true);
    Key(kSpace);
    WaitType(INPUT_IME_CANDIDATES_OPENED, "the list opened");
    PumpAll();
    m_records.clear();
    m_daemon.KillDaemon();
    // The next key reaches the engine as a key and a character, after the end
    // of what the daemon had open (the composition's text stays).
    Type("c");
    auto isC = [](const Record& r) { return r.type == INPUT_CHAR && r.value == 'c'; };
    ASSERT_TRUE(PumpUntil(isC)) << "the key never came\n" << m_daemon.Logs();
    std::vector<Record> before;  // what came before the key's character
    for (const Record& r : m_records) {
        if (isC(r))
            break;
        before.push_back(r);
    }
    auto has = [&before](const std::function<bool(const Record&)>& want) {
        for (const Record& r : before)
            if (want(r))
                return true;
        return false;
    };
    EXPECT_TRUE(has([](const Record& r) { return r.type == INPUT_IME_CANDIDATES_CLOSED; }));
    EXPECT_TRUE(has([](const Record& r) { return r.type == INPUT_IME_STATUS && r.value == 0; }));
    EXPECT_TRUE(has([](const Record& r) {
        return r.type == INPUT_IME_COMPOSITION && r.Text() == u"ab" && r.Word(3) == 0;
    }));
    EXPECT_FALSE(ImeGetModule().textServices);
    // Later keys too.
    Type("d");
    WaitFor([](const Record& r) { return r.type == INPUT_CHAR && r.value == 'd'; }, "a later key");
}

// The order of the choice: IBus when it answers (whatever the display's
// layout says), else Fcitx 5, else the classic mode through the display's
// input method, else none. ZX_IME limits it.
TEST_P(DaemonTest, TheChoiceAtStart) {
    FakeIme xim;  // the display's input method, with an input-method layout
    bool ibus = std::string(Kind().name) == "ibus";
    struct Case {
        const char* only;
        bool noIbus, noSessionBus;
        const char* withIbus;   // chosen with the IBus session
        const char* withFcitx;  // and with the Fcitx 5 one
    } cases[] = {
        {nullptr, false, false, "ibus", "fcitx5"},
        {"ibus", false, false, "ibus", ""},
        {"fcitx5", false, false, "", "fcitx5"},
        {"none", false, false, "", ""},
        {nullptr, true, false, "", "fcitx5"},  // IBus gone: Fcitx 5, else the classic mode
        {nullptr, true, true, "", ""},         // nor a session bus: the classic mode
    };
    std::string address = std::getenv("IBUS_ADDRESS");
    std::string session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    for (const Case& c : cases) {
        const char* want = ibus ? c.withIbus : c.withFcitx;
        SCOPED_TRACE(std::string(c.only ? c.only : "-") + (c.noIbus ? " no ibus" : "") +
                     (c.noSessionBus ? " no session bus" : ""));
        if (c.only)
            setenv("ZX_IME", c.only, 1);
        else
            unsetenv("ZX_IME");
        setenv("IBUS_ADDRESS", c.noIbus ? DaemonSession::NoIbus() : address.c_str(), 1);
        if (c.noSessionBus)
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
        else
            setenv("DBUS_SESSION_BUS_ADDRESS", session.c_str(), 1);
        StartIme(&xim);
        EXPECT_STREQ(CtfDaemon(), want);
        EXPECT_EQ(ImeGetModule().textServices, *want != 0);
        // The display's input method has entry only without a daemon.
        EXPECT_EQ(xim.associated.empty() ? false : bool(xim.associated.back()), *want == 0);
        ImeShutdown(m_window);
        PortImeSetBackend(nullptr);
        xim.associated.clear();
    }
    unsetenv("ZX_IME");
    setenv("IBUS_ADDRESS", address.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", session.c_str(), 1);
}

// The daemon's own keys page too (Down past the end of a page, Up back):
// the engine's page, count and selection follow, and a candidate chosen by
// the engine on the page is the one it shows.
TEST_P(CandidateTest, TheEngineFollowsPagesTheDaemonsOwnKeysMoved) {
    ASSERT_NO_FATAL_FAILURE(StartImeOnDaemon());
    Type("ab");
    WaitComposition(u"ab", true);
    Key(kSpace);
    WaitType(INPUT_IME_CANDIDATES_OPENED, "the list opened");
    for (int i = 0; i < 9; ++i)
        Key(kDown, true);
    Record page2 = WaitFor([](const Record& r) { return r.type == INPUT_IME_CANDIDATES_CHANGED && r.Word(3) == 9; },
                           "the selection on page 2");
    EXPECT_EQ(page2.Word(1), 12u);
    EXPECT_EQ(page2.Word(4), 9u);
    EXPECT_EQ(page2.Candidates(), (std::vector<std::u16string>{u"ab9", u"ab10", u"ab11"}));
    Key(0x48, true);  // Up: back to page 1
    Record page1 = WaitFor([](const Record& r) { return r.type == INPUT_IME_CANDIDATES_CHANGED && r.Word(3) == 8; },
                           "the selection back on page 1");
    EXPECT_EQ(page1.Word(4), 0u);
    Key(kDown, true);
    WaitFor([](const Record& r) { return r.type == INPUT_IME_CANDIDATES_CHANGED && r.Word(3) == 9; },
            "page 2 again");
    PumpAll();
    ImeSelectCandidate(m_window, 0, 10);
    WaitComposition(u"ab10", false);
}

// A daemon whose pages are shorter than the engine's (the test engines page
// "pg" by 5, as libpinyin does): every candidate of the engine's page can be
// chosen; the daemon is paged to it first.
TEST_P(CandidateTest, EveryCandidateOnTheEnginesPageCanBeChosen) {
    ASSERT_NO_FATAL_FAILURE(StartImeOnDaemon());
    std::u16string text;  // what was committed before
    for (u32 index : {7u, 2u, 11u}) {
        SCOPED_TRACE(index);
        Type("pg");
        WaitComposition(text + u"pg", true);
        Key(kSpace);
        WaitType(INPUT_IME_CANDIDATES_OPENED, "the list opened");
        // The daemon on its last page (Fcitx 5 then has told all 12).
        Key(kPageDown, true);
        Key(kPageDown, true);
        Record last = WaitFor([](const Record& r) { return r.type == INPUT_IME_CANDIDATES_CHANGED && r.Word(3) == 10; },
                              "the daemon's last page");
        EXPECT_EQ(last.Word(1), 12u);
        PumpAll();
        ImeSelectCandidate(m_window, 0, index);
        text += u"pg";
        for (char c : std::to_string(index))
            text += char16_t(c);
        WaitComposition(text, false);
        WaitType(INPUT_IME_CANDIDATES_CLOSED, "the list closed");
        PumpAll();
        m_records.clear();
    }
}

// Korean with the real engines: 2-set "gksrmf space dkssud space" gives
// "한글 안녕 " (the syllables through the daemon, each flagged Korean while it
// composes; the spaces, which the engine hands back or leaves, as
// characters after the commit before them). IBus' engine starts in its
// Latin mode (closed) and Hangul opens it.
using KoreanTest = DaemonTest;
TEST_P(KoreanTest, HangulComposesWithItsSpacesAndTheModeIsTheOpenState) {
    ASSERT_NO_FATAL_FAILURE(StartImeOnDaemon());
    if (!IsFcitx()) {
        WaitFor([](const Record& r) { return r.type == INPUT_IME_STATUS && r.value == 0 && r.flags == IME_LANG_KOREAN; },
                "the Latin mode closed");
        Key(0x72);  // Hangul
    }
    Record open = WaitStatus(1, "open");
    EXPECT_EQ(open.flags, u32(IME_LANG_KOREAN));
    Type("gksrmf");
    Key(kSpace);
    Type("dkssud");
    Key(kSpace);
    auto isSpace = [](const Record& r) { return r.type == INPUT_CHAR && r.value == ' '; };
    ASSERT_TRUE(PumpUntil([&](const Record& r) {
        return isSpace(r) && std::count_if(m_records.begin(), m_records.end(), isSpace) == 2;
    })) << m_daemon.Logs();
    PumpAll();
    bool flagged = true, composed = false;
    for (const Record& r : m_records)
        if (r.type == INPUT_IME_COMPOSITION && r.Word(3) == 1 && !r.Text().empty()) {
            composed = true;
            flagged &= r.Word(4) == 1;
        }
    // What the engine got, in order: the commits' new text and the spaces.
    EXPECT_EQ(TestUtf8(Typed().c_str()), "한글 안녕 ");
    EXPECT_TRUE(composed);
    EXPECT_TRUE(flagged) << "a Korean composition without its flag";
}

// Pinyin with the real engines: "nihao space" commits 你好; Control+A, C and
// V reach the engine as keys (shortcuts), not letters of a composition; the
// engine's own toggle (libpinyin: Shift alone; Fcitx 5: Control+Space) turns
// to English, and letters then reach the engine as characters.
using PinyinTest = DaemonTest;
TEST_P(PinyinTest, NihaoCommitsShortcutsStayKeysAndTheToggleGivesEnglish) {
    ASSERT_NO_FATAL_FAILURE(StartImeOnDaemon());
    Record open = WaitStatus(1, "open");
    EXPECT_EQ(open.flags, u32(IME_LANG_CHS));
    Type("nihao");
    WaitType(INPUT_IME_CANDIDATES_OPENED, "the candidates");
    Key(kSpace);
    WaitComposition(u"你好", false);
    PumpAll();
    m_records.clear();
    auto countKeys = [this] {
        return std::count_if(m_records.begin(), m_records.end(),
                             [](const Record& r) { return r.type == INPUT_KEY_DOWN; });
    };
    for (u32 letter : {0x1Eu, 0x2Eu, 0x2Fu}) {  // A, C, V
        Press(0x1D, true);
        Press(letter, true);
        Press(letter, false);
        Press(0x1D, false);
    }
    EXPECT_TRUE(PumpUntil([&](const Record&) { return countKeys() >= 6; }))
        << countKeys() << " keys\n" << m_daemon.Logs();
    for (const Record& r : m_records)
        if (r.type == INPUT_IME_COMPOSITION) {
            EXPECT_EQ(r.Text(), u"你好") << TestUtf8(r.Text().c_str());
        }
    // The toggle to English.
    if (IsFcitx()) {
        Press(0x1D, true);
        Key(kSpace);
        Press(0x1D, false);
        WaitStatus(0, "closed");
    } else {
        Press(0x2A, true);
        Press(0x2A, false);
    }
    Type("ab");
    WaitFor([](const Record& r) { return r.type == INPUT_CHAR && r.value == 'a'; }, "a");
    WaitFor([](const Record& r) { return r.type == INPUT_CHAR && r.value == 'b'; }, "b");
}

// A typing session in a real window: IBus, the display's window layer with
// openbox, and xdotool pressing the keys on the display, as a user would.
// [SECTION] Typing into a real window

class RealWindowTest : public DaemonTest {
protected:
    void StartWindows() override {
        if (!X11TestHasTools("command -v openbox && command -v xdotool"))
            GTEST_SKIP() << "openbox or xdotool is not installed (scripts/setup.sh installs them)";
        // The window manager runs before the window comes (one that starts
        // later takes the focus from it while it manages it).
        std::string why;
        const char* display = getenv("DISPLAY");
        m_openbox = XvfbStartWindowManager(display ? display : "", &why);
        ASSERT_GT(m_openbox, 0) << why;
        PortWindowX11Register();
        ASSERT_TRUE(PortWindowStartup(PORT_WINDOW_AUTO));
        ASSERT_STREQ(PortWindowBackendName(), "x11");
        PortWindowRegisterClass(u"Zentorix_Dx_Window_Class", DeviceProc, CS_DBLCLKS);
        InputResetForTest();
        EventInputResetForTest();
        m_window = PortWindowCreate(u"Zentorix_Dx_Window_Class", u"typing", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 50,
                                    50, 320, 200, nullptr);
        ASSERT_TRUE(m_window);
        InputResetForTest();
    }
    void TearDown() override {
        DaemonTest::TearDown();
        if (m_openbox > 0) {
            kill(m_openbox, SIGKILL);
            waitpid(m_openbox, nullptr, 0);
        }
    }
    // xdotool's keys on the display, into the window once it has the
    // keyboard (the window manager may still be placing it).
    void Press(const std::string& keys) {
        Display* display = nullptr;
        Window xwindow = 0;
        ASSERT_TRUE(PortX11GetWindow(m_window, &display, &xwindow));
        auto guard = std::chrono::steady_clock::now() + std::chrono::milliseconds(TEST_WAIT_MS);
        std::string focused;
        int code = -1;
        while (std::chrono::steady_clock::now() < guard) {
            PumpAll();
            focused = TestShell("xdotool getwindowfocus", &code);
            if (std::strtoul(focused.c_str(), nullptr, 10) == xwindow)
                break;
            TestShell("xdotool windowactivate --sync " + std::to_string(xwindow), &code);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_EQ(std::strtoul(focused.c_str(), nullptr, 10), xwindow) << "the window never had the focus";
        std::string out = TestShell("xdotool key " + keys, &code);
        ASSERT_EQ(code, 0) << out;
        PumpAll();
    }
    pid_t m_openbox = -1;
};

TEST_P(RealWindowTest, CandidateEventsReachTheEngineFromTheKeyboard) {
    ASSERT_NO_FATAL_FAILURE(StartImeOnDaemon());
    Press("a");
    Press("b");
    WaitComposition(u"ab", true);
    WaitFor([](const Record& r) { return r.type == INPUT_IME_READING && r.Reading() == u"r:ab"; }, "the reading");
    Press("space");
    Record opened = WaitType(INPUT_IME_CANDIDATES_OPENED, "the list opened");
    EXPECT_EQ(opened.Word(1), 12u);
    EXPECT_EQ(opened.Candidates().size(), 9u);
    Press("Next");
    WaitFor([](const Record& r) { return r.type == INPUT_IME_CANDIDATES_CHANGED && r.Word(4) == 9; }, "page 2");
    Press("Down");
    WaitFor([](const Record& r) { return r.type == INPUT_IME_CANDIDATES_CHANGED && r.Word(3) == 10; },
            "the selection moved");
    Press("3");
    WaitType(INPUT_IME_CANDIDATES_CLOSED, "the list closed");
    WaitComposition(u"ab11", false);
    WaitType(INPUT_IME_READING_CLOSED, "the reading closed");
    ExpectNoCharacter();
    // Without the daemon's list a key is the engine's as usual.
    Press("space");
    WaitFor([](const Record& r) { return r.type == INPUT_CHAR && r.value == ' '; }, "a space");
}

// A person's session: the real engines, keys typed with xdotool on the
// display into the device window (input methods enabled): the text that
// reaches the engine through commits and characters.
using RealEngineWindowTest = RealWindowTest;

TEST_P(RealEngineWindowTest, APersonTypesThroughTheKeyboard) {
    ASSERT_NO_FATAL_FAILURE(StartImeOnDaemon());
    bool korean = GetParam() == &kIbusHangul || GetParam() == &kFcitx5Hangul;
    if (korean && !IsFcitx()) {
        // ibus-hangul starts in its Latin mode: Shift+Space turns to Hangul.
        WaitStatus(0, "Latin");
        Press("shift+space");
    }
    Record open = WaitStatus(1, "open");
    EXPECT_EQ(open.flags, korean ? u32(IME_LANG_KOREAN) : u32(IME_LANG_CHS));
    Press(korean ? "g k s r m f space d k s s u d space" : "n i h a o space");
    const std::u16string want = korean ? u"한글 안녕 " : u"你好";
    PumpUntil([&](const Record&) { return Typed() == want; });
    EXPECT_EQ(TestUtf8(Typed().c_str()), TestUtf8(want.c_str())) << m_daemon.Logs();
}

// A process that has ended: gone, or a zombie nobody has reaped yet.
bool ProcessEnded(pid_t pid) {
    std::string stat = TestReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return stat.empty() || paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
}

// [SECTION] Sessions that end

class SessionEndTest : public ::testing::TestWithParam<const DaemonKind*> {};

// A test process killed outside its own control (a time limit, a signal)
// never stops its session: the bus, the display and the daemon go with it.
TEST_P(SessionEndTest, EverythingTheSessionStartedEndsWhenItsTestProcessIsKilled) {
    int code = -1;
    TestShell(GetParam()->installed, &code);
    if (code != 0)
        GTEST_SKIP() << GetParam()->name << " is not installed (scripts/setup.sh installs it)";
    pid_t owner = fork();
    ASSERT_GE(owner, 0);
    if (owner == 0) {
        execlp("sleep", "sleep", "100000", static_cast<char*>(nullptr));
        _exit(127);
    }
    DaemonSession session;
    std::string why;
    bool started = session.Start(*GetParam(), &why, owner);
    kill(owner, SIGKILL);
    waitpid(owner, nullptr, 0);
    ASSERT_TRUE(started) << why;
    std::vector<pid_t> pids = session.Pids();
    ASSERT_GE(pids.size(), 3u);
    std::vector<pid_t> left = pids;
    TestWaitUntil([&] {
        std::erase_if(left, ProcessEnded);
        return left.empty();
    });
    EXPECT_TRUE(left.empty()) << left.size() << " of " << pids.size() << " processes still run, the first "
                              << (left.empty() ? 0 : left[0]);
    if (left.empty())
        session.ForgetPids();
    session.Stop();
}

std::string DaemonName(const ::testing::TestParamInfo<const DaemonKind*>& info) { return info.param->name; }
INSTANTIATE_TEST_SUITE_P(Daemons, SessionEndTest, ::testing::Values(&kIbus, &kFcitx5), DaemonName);
INSTANTIATE_TEST_SUITE_P(Daemons, DaemonTest, ::testing::Values(&kIbus, &kFcitx5), DaemonName);
INSTANTIATE_TEST_SUITE_P(Daemons, CandidateTest, ::testing::Values(&kIbus, &kFcitx5), DaemonName);
INSTANTIATE_TEST_SUITE_P(Daemons, RealWindowTest, ::testing::Values(&kIbus), DaemonName);
INSTANTIATE_TEST_SUITE_P(Hangul, KoreanTest, ::testing::Values(&kIbusHangul, &kFcitx5Hangul), DaemonName);
INSTANTIATE_TEST_SUITE_P(Pinyin, PinyinTest, ::testing::Values(&kIbusPinyin, &kFcitx5Pinyin), DaemonName);
INSTANTIATE_TEST_SUITE_P(Engines, RealEngineWindowTest,
                         ::testing::Values(&kIbusHangul, &kFcitx5Hangul, &kIbusPinyin, &kFcitx5Pinyin),
                         [](const ::testing::TestParamInfo<const DaemonKind*>& info) {
                             return std::string(info.param->name) +
                                    (info.param == &kIbusHangul || info.param == &kFcitx5Hangul ? "_hangul"
                                                                                                : "_pinyin");
                         });

}  // namespace
