// Typing as a person does, with xdotool on a virtual display served by IBus
// or Fcitx 5 with their real engines (libpinyin, pinyin, hangul), each test
// with its own session bus, display and daemon (start_xim.sh): what the
// display's input method (XIM) commits reaches a panel's edit control and
// edit box as characters, each once and in order; the device window, with
// input-method entry off, gets every key as a plain key (the daemon and the
// display's input method none), and once entry is on the input method
// composes as before. Where the daemons are installed nothing is skipped: a
// daemon that does not start fails the test with its own output.
#include "Support/X11TestSupport.h"  // before the X11 headers and their macros

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "Core/Basics/Mem.h"
#include "Engine/Input/IME/Ime.h"
#include "Engine/Input/IME/ImeInternal.h"
#include "Engine/Input/IME/ImeTsf.h"
#include "Engine/Input/InputTestSupport.h"
#include "Port/Ime/Ime.h"
#include "Port/Window/X11/X11Register.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnControl.h"
#include "Tools/Services/Panel/PnCtlEdit.h"
#include "Tools/Services/Panel/PnCtlEditBox.h"
#include "Tools/Services/Panel/PnPump.h"

using namespace NPanel;

namespace {

const std::string kDir = ZX_X11IME_TEST_DIR;

// A daemon with one of its engines.
struct Engine {
    const char* daemon;     // as start_xim.sh names it
    const char* engine;
    const char* installed;  // a shell test that both are installed
};
const Engine kIbusPinyin = {"ibus", "libpinyin", "command -v ibus-daemon && test -x /usr/libexec/ibus-engine-libpinyin"};
const Engine kFcitxPinyin = {"fcitx5", "pinyin", "command -v fcitx5 && ls /usr/lib/*/fcitx5/libpinyin.so"};
const Engine kFcitxHangul = {"fcitx5", "hangul", "command -v fcitx5 && ls /usr/lib/*/fcitx5/hangul.so"};

// The session of one test; its environment holds while it runs.
class XimSession {
public:
    bool Start(const Engine& e, std::string* why) {
        char dir[] = "/tmp/zx-xim-XXXXXX";
        if (!mkdtemp(dir)) {
            *why = "no temporary folder";
            return false;
        }
        m_dir = dir;
        int code = -1;
        std::string out = TestShell("ZX_TEST_PID=" + std::to_string(getpid()) + " ZX_XIM_PROBE=" + ZX_XIM_PROBE +
                                        " sh " + kDir + "/start_xim.sh " + m_dir + " " + e.daemon + " " + e.engine,
                                    &code);
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line))
            if (size_t eq = line.find('='); eq != std::string::npos)
                m_vars[line.substr(0, eq)] = line.substr(eq + 1);
        if (code != 0 || !m_vars.count("DAEMON_PID")) {
            *why = std::string(e.daemon) + " with " + e.engine + " did not start:\n" + out;
            return false;
        }
        Set("DBUS_SESSION_BUS_ADDRESS", m_vars["DBUS_SESSION_BUS_ADDRESS"].c_str());
        Set("DISPLAY", m_vars["DISPLAY"].c_str());
        Set("XMODIFIERS", m_vars["XMODIFIERS"].c_str());
        // No IBus but the session's (for Fcitx 5: none).
        Set("IBUS_ADDRESS", m_vars.count("IBUS_ADDRESS") ? m_vars["IBUS_ADDRESS"].c_str() : "unix:path=/nonexistent");
        Set("LC_ALL", "C.UTF-8");
        Set("ZX_IME", nullptr);
        Set("ZX_IME_KEY_TIMEOUT_MS", std::to_string(TEST_WAIT_MS).c_str());
        return true;
    }
    // Sets (null: removes) a variable for the session's time.
    void Set(const char* name, const char* value) {
        const char* old = std::getenv(name);
        m_saved.push_back({name, old ? old : "", old != nullptr});
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~XimSession() {
        std::istringstream pids(m_vars["PIDS"]);
        pid_t pid;
        while (pids >> pid)
            if (pid > 1)
                kill(pid, SIGKILL);
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->had)
                setenv(it->name.c_str(), it->value.c_str(), 1);
            else
                unsetenv(it->name.c_str());
        }
        if (!m_dir.empty()) {
            int code;
            TestShell("rm -rf " + m_dir, &code);
        }
    }
    std::string Logs() {
        std::string out;
        for (const char* log : {"ibus.log", "fcitx5.log", "engine.log"})
            out += std::string(log) + ":\n" + TestReadFile(m_dir + "/" + log) + "\n";
        return out;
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

std::string EngineName(const Engine& e) { return std::string(e.daemon) + "_" + e.engine; }

// xdotool presses the keys while the test pumps (the input method answers
// through the window's own connection): true once it has pressed them all.
bool TypeWhilePumping(const std::string& xdotoolArgs, const std::function<void()>& pump) {
    std::atomic<int> code{-1};
    std::atomic<bool> done{false};
    std::string out;
    std::thread typing([&] {
        int c = -1;
        out = TestShell("xdotool " + xdotoolArgs, &c);
        code = c;
        done = true;
    });
    TestWaitUntil([&] {
        pump();
        return done.load();
    });
    typing.join();
    EXPECT_EQ(code.load(), 0) << out;
    return code.load() == 0;
}

// The window's X window has the display's keyboard focus.
bool FocusOnDisplay(PortWnd window, const std::function<void()>& pump) {
    Display* display = nullptr;
    Window xwindow = 0;
    if (!PortX11GetWindow(window, &display, &xwindow))
        return false;
    const std::string id = std::to_string(xwindow);
    return TestWaitUntil([&] {
        pump();
        int code = -1;
        TestShell("xdotool windowfocus --sync " + id, &code);
        return std::strtoul(TestShell("xdotool getwindowfocus", &code).c_str(), nullptr, 10) == xwindow;
    });
}

class ImeTypingBase {
protected:
    bool StartSession(const Engine& e) {
        int code = -1;
        TestShell(e.installed, &code);
        if (code != 0 || !X11TestHasTools("command -v xdotool && command -v xprop && command -v Xvfb")) {
            m_skip = std::string(e.daemon) + " with " + e.engine + ", xdotool, xprop or Xvfb is not installed "
                     "(scripts/setup.sh installs them)";
            return false;
        }
        std::string why;
        m_started = m_session.Start(e, &why);
        EXPECT_TRUE(m_started) << why;
        if (!m_started)
            return false;
        PortWindowX11Register();
        EXPECT_TRUE(PortWindowStartup(PORT_WINDOW_AUTO));
        EXPECT_STREQ(PortWindowBackendName(), "x11");
        return std::string(PortWindowBackendName()) == "x11";
    }
    XimSession m_session;
    bool m_started = false;
    std::string m_skip;
};

// [SECTION] Panel fields through the display's input method

struct PanelCase {
    const Engine* engine;
    const char* keys;           // xdotool key arguments
    const char16_t* want;       // what the field then holds
};

class PanelImeTypingTest : public ImeTypingBase, public ::testing::TestWithParam<PanelCase> {
protected:
    void TearDown() override {
        NPanel::CControl::SetFocus(nullptr);
        if (m_panel)
            PanelRelease(m_panel);
        if (m_started)
            PortWindowShutdown();
    }
    static void Pump() {
        PortMsg msg;
        for (int i = 0; i < 200 && PortWindowPeek(&msg, nullptr, 0, 0, PM_NOREMOVE); ++i)
            PanelPumpMessages(0);
    }
    // A click at the panel's client point.
    void Click(i32 x, i32 y) {
        PortPoint p = {x, y};
        PortWindowClientToScreen(PanelGetWindow(m_panel), &p);
        ASSERT_TRUE(TypeWhilePumping(XdotoolMove(p.x, p.y) + " click 1", Pump));
    }
    HPanel m_panel = nullptr;
};

// Each field in turn: a click into it, the keys, and the field holds the
// input method's text (Latin text it passes on unchanged), each character
// once and in order: a digit typed next (which the engines pass on as it
// is) comes right after it; the other field keeps what it had.
TEST_P(PanelImeTypingTest, TheInputMethodsTextReachesEditControlAndEditBox) {
    const PanelCase& c = GetParam();
    if (!StartSession(*c.engine)) {
        if (!m_skip.empty())
            GTEST_SKIP() << m_skip;
        return;
    }
    wchar line[64] = u"";
    wchar box[64] = u"";
    m_panel = PanelCreate(u"typing", 320, 200, nullptr, nullptr, 0, nullptr);
    ASSERT_TRUE(m_panel);
    PanelAddEdit(m_panel, "line", nullptr, 64, line, 0);
    PanelPlace(m_panel, "line", PLACE_MIN + 10, PLACE_MIN + 10, PLACE_MIN + 300, PLACE_MIN + 30);
    PanelAddEdit(m_panel, "box", nullptr, 64, box, PANEL_EDIT_MULTILINE);
    PanelPlace(m_panel, "box", PLACE_MIN + 10, PLACE_MIN + 50, PLACE_MIN + 300, PLACE_MIN + 150);
    ASSERT_TRUE(FocusOnDisplay(PanelGetWindow(m_panel), Pump)) << "the panel never had the keyboard";
    struct Field {
        const char* name;
        i32 x, y;
        const wchar* text;
        const wchar* other;
    } fields[] = {{"edit control", 50, 20, line, box}, {"edit box", 50, 100, box, line}};
    for (const Field& f : fields) {
        SCOPED_TRACE(f.name);
        const std::u16string other = f.other;
        Click(f.x, f.y);
        ASSERT_TRUE(TypeWhilePumping("key " + std::string(c.keys), Pump));
        TestWaitUntil([&] {
            Pump();
            return std::u16string(f.text) == c.want;
        });
        ASSERT_TRUE(TypeWhilePumping("key 1", Pump));
        TestWaitUntil([&] {
            Pump();
            const std::u16string now = f.text;
            return !now.empty() && now.back() == u'1';
        });
        const std::u16string want = std::u16string(c.want) + u"1";
        EXPECT_EQ(TestUtf8(f.text), TestUtf8(want.c_str())) << m_session.Logs();
        EXPECT_EQ(TestUtf8(f.other), TestUtf8(other.c_str()));
    }
}

// Korean through IBus is not among them: ibus-hangul starts in its Latin
// mode, which its own toggle key leaves.
const PanelCase kPanelCases[] = {
    {&kIbusPinyin, "n i h a o space a b c Return", u"你好abc"},
    {&kFcitxPinyin, "n i h a o space a b c Return", u"你好abc"},
    {&kFcitxHangul, "g k s r m f space d k s s u d space", u"한글 안녕 "},
};
std::string PanelCaseName(const ::testing::TestParamInfo<PanelCase>& info) { return EngineName(*info.param.engine); }
INSTANTIATE_TEST_SUITE_P(Engines, PanelImeTypingTest, ::testing::ValuesIn(kPanelCases), PanelCaseName);

// [SECTION] The device window

struct DeviceCase {
    const Engine* engine;
    bool classic;  // the display's input method serves the window (no daemon as text services)
};

class DeviceImeTypingTest : public ImeTypingBase, public ::testing::TestWithParam<DeviceCase> {
protected:
    void TearDown() override {
        if (!m_started)
            return;
        if (m_window)
            ImeShutdown(m_window);
        PortWindowShutdown();
        PortWindowUnregisterClass(u"Zentorix_Dx_Window_Class");
        InputResetForTest();
        EventInputResetForTest();
    }
    void Pump() {
        int quit = 0;
        while (InputPumpMessage(&quit) && !quit) {
        }
        InputRecord r;
        std::memset(&r, 0, sizeof r);
        while (InputPopRecord(&r)) {
            Record rec = {r.type, r.value, {}};
            if (r.type == INPUT_IME_COMPOSITION && r.data) {
                const u32* w = static_cast<const u32*>(r.data);
                rec.composing = w[3];
                rec.text.assign(reinterpret_cast<const char16_t*>(static_cast<u8*>(r.data) + 32), w[6] / 2);
                rec.text = rec.text.c_str();
            }
            if (r.data)
                MemFree(r.data);
            std::memset(&r, 0, sizeof r);
            m_records.push_back(rec);
        }
    }
    struct Record {
        u32 type, value;
        std::u16string text;
        u32 composing = 0;
    };
    std::string Seen() const {
        std::string out;
        for (const Record& r : m_records)
            out += " " + std::to_string(r.type) + "/" + std::to_string(r.value) +
                   (r.type == INPUT_IME_COMPOSITION ? "/'" + TestUtf8(r.text.c_str()) + "'" : "");
        return out;
    }
    PortWnd m_window = nullptr;
    std::vector<Record> m_records;
};

// Entry off (nothing enabled it): n-i-h-a-o-space reach the window as six
// keys and their characters, and no input method composes; entry on: the
// input method composes and commits 你好, and no key of it reaches the
// window on its own.
TEST_P(DeviceImeTypingTest, KeysArePlainUntilEntryIsOn) {
    const DeviceCase& c = GetParam();
    if (!StartSession(*c.engine)) {
        if (!m_skip.empty())
            GTEST_SKIP() << m_skip;
        return;
    }
    if (c.classic)
        m_session.Set("ZX_IME", "none");
    PortWindowRegisterClass(u"Zentorix_Dx_Window_Class", DeviceProc, CS_DBLCLKS);
    InputResetForTest();
    EventInputResetForTest();
    m_window = PortWindowCreate(u"Zentorix_Dx_Window_Class", u"device", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 50, 50,
                                320, 200, nullptr);
    ASSERT_TRUE(m_window);
    ImeInit();
    ImeSetWindow(m_window);
    ASSERT_STREQ(CtfDaemon(), c.classic ? "" : c.engine->daemon) << m_session.Logs();
    ASSERT_EQ(ImeGetModule().textServices, !c.classic);
    ASSERT_TRUE(PortImeGetBackend());  // the display's input method
    auto pump = [this] { Pump(); };
    // Another window has the keyboard for a while, then the device window
    // again (as after a click elsewhere and back).
    PortWindowRegisterClass(u"Other", PortWindowDefProc, 0);
    PortWnd other = PortWindowCreate(u"Other", u"other", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 400, 50, 100, 100,
                                     nullptr);
    ASSERT_TRUE(other);
    PortWindowSetFocus(other);
    PortWindowSetFocus(m_window);
    PortWindowDestroy(other);
    PortWindowUnregisterClass(u"Other");
    ASSERT_TRUE(FocusOnDisplay(m_window, pump)) << "the window never had the keyboard";
    m_records.clear();

    ASSERT_TRUE(TypeWhilePumping("key n i h a o space", pump));
    auto count = [this](u32 type) {
        u32 n = 0;
        for (const Record& r : m_records)
            n += r.type == type;
        return n;
    };
    EXPECT_TRUE(TestWaitUntil([&] {
        Pump();
        return count(INPUT_CHAR) >= 6 && count(INPUT_KEY_DOWN) >= 6;
    })) << "records (type/value):" << Seen() << "\n" << m_session.Logs();
    std::u16string chars;
    for (const Record& r : m_records) {
        if (r.type == INPUT_CHAR)
            chars += char16_t(r.value);
        EXPECT_NE(r.type, u32(INPUT_IME_COMPOSITION)) << TestUtf8(r.text.c_str());
    }
    EXPECT_EQ(TestUtf8(chars.c_str()), "nihao ");

    // Entry on (the window command's operation 1).
    ImeEnable(m_window);
    m_records.clear();
    ASSERT_TRUE(TypeWhilePumping("key n i h a o space", pump));
    EXPECT_TRUE(TestWaitUntil([&] {
        Pump();
        for (const Record& r : m_records)
            if (r.type == INPUT_IME_COMPOSITION && r.text == u"你好" && !r.composing)
                return true;
        return false;
    })) << "records (type/value):" << Seen() << "\n" << m_session.Logs();
    EXPECT_EQ(count(INPUT_CHAR), 0u) << Seen();
}

const DeviceCase kDeviceCases[] = {
    {&kIbusPinyin, false},
    {&kFcitxPinyin, false},
    {&kIbusPinyin, true},
};
std::string DeviceCaseName(const ::testing::TestParamInfo<DeviceCase>& info) {
    return EngineName(*info.param.engine) + (info.param.classic ? "_xim" : "_daemon");
}
INSTANTIATE_TEST_SUITE_P(Engines, DeviceImeTypingTest, ::testing::ValuesIn(kDeviceCases), DeviceCaseName);

}  // namespace
