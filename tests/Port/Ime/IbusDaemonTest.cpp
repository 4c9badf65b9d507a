// The IBus back end against a real daemon: each test starts a private
// session bus, a virtual display and ibus-daemon (no panel) with a test
// engine whose candidates are known (ibus_test_engine.py), types keys into
// the device-like window and reads the input records the engine's client
// posts. Where ibus-daemon is installed nothing is skipped: a daemon that
// does not start fails the test with its own output.
#include <signal.h>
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
#include "Engine/Input/FakeIme.h"

namespace {

const std::string kDir = ZX_IME_TEST_DIR;

// The private daemons of one test, and their environment while it runs.
class IbusSession {
public:
    bool Start(std::string* why) {
        char dir[] = "/tmp/zx-ibus-XXXXXX";
        if (!mkdtemp(dir)) {
            *why = "no temporary folder";
            return false;
        }
        m_dir = dir;
        int code = -1;
        std::string out = TestShell("sh " + kDir + "/start_ibus.sh " + m_dir + " " + kDir + "/ibus_test_engine.py", &code);
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            size_t eq = line.find('=');
            if (eq != std::string::npos)
                m_vars[line.substr(0, eq)] = line.substr(eq + 1);
        }
        if (code != 0 || !m_vars.count("IBUS_PID")) {
            *why = "the IBus daemon did not start:\n" + out;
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
        setenv("IBUS_ADDRESS", m_vars["IBUS_ADDRESS"].c_str(), 1);
        unsetenv("ZX_IME");
        // A loaded machine answers late; a key never waits for a time here.
        setenv("ZX_IME_KEY_TIMEOUT_MS", "120000", 1);
        return true;
    }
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
    void KillDaemon() { kill(pid_t(std::atoi(m_vars["IBUS_PID"].c_str())), SIGKILL); }
    // The daemon's own call on its bus (the toggle a panel would make).
    std::string Daemon(const std::string& method, const std::string& args) {
        int code = -1;
        return TestShell("gdbus call --address '" + m_vars["IBUS_ADDRESS"] +
                             "' -d org.freedesktop.IBus -o /org/freedesktop/IBus -m org.freedesktop.IBus." + method +
                             " " + args,
                         &code);
    }
    std::string Logs() {
        return "ibus-daemon:\n" + TestReadFile(m_dir + "/ibus.log") + "\nengine:\n" +
               TestReadFile(m_dir + "/engine.log");
    }

private:
    struct Saved {
        std::string name, value;
        bool had;
    };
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

class IbusDaemonTest : public InputTest {
protected:
    void SetUp() override {
        int code = -1;
        TestShell("command -v ibus-daemon && /usr/bin/python3 -c 'import gi; gi.require_version(\"IBus\", \"1.0\")'",
                  &code);
        if (code != 0)
            GTEST_SKIP() << "IBus is not installed (scripts/setup.sh installs it)";
        std::string why;
        ASSERT_TRUE(m_ibus.Start(&why)) << why;
        m_started = true;
        InputTest::SetUp();
        PortTextServicesSetBackend(nullptr);
    }
    void TearDown() override {
        if (m_started) {
            ImeShutdown(m_window);
            InputTest::TearDown();
            m_ibus.Stop();
        }
    }
    void StartIme(IPortIme* classic = nullptr) {
        PortImeSetBackend(classic);
        ImeInit();
        ImeSetWindow(m_window);
        ImeEnable(m_window);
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
    static constexpr u32 kSpace = 0x39, kPageDown = 0x51, kDown = 0x50;  // the last two extended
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
        auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(90);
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
        for (const Record& r : m_records)
            got += " " + std::to_string(r.type) + "/" + std::to_string(r.value);
        ADD_FAILURE() << "never came: " << what << "\nrecords (type/value):" << got << "\n" << m_ibus.Logs();
        return {};
    }
    // Pumps until a record satisfies the test (the same guard); the records
    // stay.
    bool PumpUntil(const std::function<bool(const Record&)>& want) {
        auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (std::chrono::steady_clock::now() < guard) {
            PumpAll();
            for (const Record& r : m_records)
                if (want(r))
                    return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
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

    IbusSession m_ibus;
    bool m_started = false;
    std::vector<Record> m_records, m_seen;
};

TEST_F(IbusDaemonTest, CandidatesReadingCommitAndStatusReachTheEngine) {
    StartIme();
    ASSERT_STREQ(CtfDaemon(), "ibus") << m_ibus.Logs();
    EXPECT_TRUE(ImeGetModule().textServices);
    // Entry on: the engine's language and the open state.
    Record status = WaitType(INPUT_IME_STATUS, "the status");
    EXPECT_EQ(status.value, 1u);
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
    EXPECT_EQ(opened.Word(1), 12u);  // count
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
    m_ibus.Daemon("SetGlobalEngine", "xkb:us::eng");
    Record closed = WaitType(INPUT_IME_STATUS, "the status closed");
    EXPECT_EQ(closed.value, 0u);
    m_ibus.Daemon("SetGlobalEngine", "zxtest");
    Record reopened = WaitType(INPUT_IME_STATUS, "the status open");
    EXPECT_EQ(reopened.value, 1u);
    EXPECT_EQ(reopened.flags, u32(IME_LANG_CHS));

    // A page of 15 delivers 10 strings.
    Type("big");
    WaitComposition(u"ab11big", true);
    Key(kSpace);
    Record big = WaitType(INPUT_IME_CANDIDATES_OPENED, "the big list");
    EXPECT_EQ(big.Word(1), 20u);
    EXPECT_EQ(big.Word(5), 10u);
    EXPECT_EQ(big.Word(6), 10u);
    std::vector<std::u16string> ten = big.Candidates();
    ASSERT_EQ(ten.size(), 10u);
    EXPECT_EQ(ten[9], u"big9");
    // Closing the list from the engine (a reset: the composition goes too).
    ImeCloseCandidates(m_window, 0);
    WaitType(INPUT_IME_CANDIDATES_CLOSED, "the big list closed");
    // Every key went to the daemon, which took it: no character reached the
    // engine on its own.
    PumpAll();
    for (const std::vector<Record>* list : {&m_seen, &m_records})
        for (const Record& r : *list)
            EXPECT_NE(r.type, u32(INPUT_CHAR)) << "character " << r.value;
}

TEST_F(IbusDaemonTest, TheCompositionEndsWithItsText) {
    StartIme();
    ASSERT_STREQ(CtfDaemon(), "ibus") << m_ibus.Logs();
    Type("xy");
    WaitComposition(u"xy", true);
    ImeCompleteComposition(m_window);
    PumpAll();
    WaitComposition(u"xy", false);
    // The next letters compose after it.
    Type("z");
    WaitComposition(u"xyz", true);
}

TEST_F(IbusDaemonTest, ADaemonThatDiesMidCompositionLosesNoKey) {
    StartIme();
    ASSERT_STREQ(CtfDaemon(), "ibus") << m_ibus.Logs();
    Type("ab");
    WaitComposition(u"ab", true);
    Key(kSpace);
    WaitType(INPUT_IME_CANDIDATES_OPENED, "the list opened");
    PumpAll();
    m_records.clear();
    m_ibus.KillDaemon();
    // The next key reaches the engine as a key and a character, after the end
    // of what the daemon had open (the composition's text stays).
    Type("c");
    auto isC = [](const Record& r) { return r.type == INPUT_CHAR && r.value == 'c'; };
    ASSERT_TRUE(PumpUntil(isC)) << "the key never came\n" << m_ibus.Logs();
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
// input method, else none.
TEST_F(IbusDaemonTest, TheChoiceAtStart) {
    FakeIme xim;  // the display's input method, with an input-method layout
    struct Case {
        const char* only;
        bool breakIbus;
        const char* daemon;
        bool textServices;
    } cases[] = {
        {nullptr, false, "ibus", true},
        {"ibus", false, "ibus", true},
        {"none", false, "", false},
        {nullptr, true, "", false},  // IBus gone, no Fcitx 5: the classic mode
    };
    std::string address = std::getenv("IBUS_ADDRESS");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.only ? c.only : "-") + (c.breakIbus ? " no ibus" : ""));
        if (c.only)
            setenv("ZX_IME", c.only, 1);
        else
            unsetenv("ZX_IME");
        setenv("IBUS_ADDRESS", c.breakIbus ? "unix:path=/nonexistent/ibus" : address.c_str(), 1);
        StartIme(&xim);
        EXPECT_STREQ(CtfDaemon(), c.daemon);
        EXPECT_EQ(ImeGetModule().textServices, c.textServices);
        // The display's input method has entry only without a daemon.
        EXPECT_EQ(xim.associated.empty() ? false : bool(xim.associated.back()), !c.textServices);
        ImeShutdown(m_window);
        PortImeSetBackend(nullptr);
        xim.associated.clear();
    }
    unsetenv("ZX_IME");
    setenv("IBUS_ADDRESS", address.c_str(), 1);
}

}  // namespace
