// The desktop's file chooser (GTK 3) on a virtual X display without a
// window manager or session bus, driven by xdotool through the display's
// synthetic input while the chooser's loop runs.
#include "Support/X11TestSupport.h"  // before the X11 headers and their macros

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Core/Basics/Time.h"
#include "Port/Window/Gtk/GtkChooser.h"
#include "Port/Window/Tools/Dialogs.h"
#include "Port/Window/X11/X11Window.h"
#include "Port/Window/X11/XvfbFixture.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

// Once GTK shares the font matcher, its configuration is kept to the end of
// the process on purpose; GTK keeps a few strings of its own start-up for
// good as well.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libglib-2.0.so\n"; }

namespace {

PortLParam OwnerProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    return PortWindowDefProc(window, message, wParam, lParam);
}

std::string Title(Display* display, Window xw) {
    XTextProperty prop = {};
    std::string out;
    if (XGetTextProperty(display, xw, &prop, XInternAtom(display, "_NET_WM_NAME", False)) && prop.value) {
        out.assign(reinterpret_cast<const char*>(prop.value), prop.nitems);
        XFree(prop.value);
    }
    return out;
}

// Steps run from a thread timer inside the chooser's loop: each is tried on
// every tick until it answers true. Past the deadline the chooser is
// cancelled, so a test never hangs.
class CGtkScript {
public:
    explicit CGtkScript(std::vector<std::function<bool()>> steps, u32 deadlineMs = 120000)
        : m_steps(std::move(steps)), m_deadline(deadlineMs), m_start(TimeGetSystemMs()) {
        s_current = this;
        m_timer = PortWindowSetTimer(nullptr, 0, 20, Tick);
    }
    ~CGtkScript() {
        PortWindowKillTimer(nullptr, m_timer);
        s_current = nullptr;
    }
    size_t Done() const { return m_next; }
    bool TimedOut() const { return m_timedOut; }

private:
    static void Tick(PortWnd, u32, u64, u32) {
        CGtkScript* self = s_current;
        if (!self)
            return;
        if (TimeMsDiff(TimeGetSystemMs(), self->m_start) > i32(self->m_deadline)) {
            self->m_timedOut = true;
            PortGtkChooserRespond(false);
            return;
        }
        if (self->m_next < self->m_steps.size() && self->m_steps[self->m_next]())
            ++self->m_next;
    }
    static inline CGtkScript* s_current = nullptr;
    std::vector<std::function<bool()>> m_steps;
    u32 m_deadline, m_start;
    size_t m_next = 0;
    u64 m_timer = 0;
    bool m_timedOut = false;
};

// xdotool in the background (the chooser's loop must go on while it types).
void XdotoolInBackground(const std::string& args) {
    const std::string command = "(timeout 120 xdotool " + args + ") >/dev/null 2>&1 &";
    ASSERT_EQ(std::system(command.c_str()), 0);
}

// A typed path races the location entry's completion popup when the
// sanitizers slow GTK down (Return then lands on the popup); the plain build
// types them.
#ifdef ZX_SANITIZE
#define SKIP_TYPING_UNDER_SANITIZERS() GTEST_SKIP() << "typing into GTK is tested in the plain build"
#else
#define SKIP_TYPING_UNDER_SANITIZERS() (void)0
#endif

class GtkChooserTest : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_XDOTOOL();
        START_X11_WINDOW_LAYER();
        PortWindowRegisterClass(u"GtkOwner", OwnerProc, 0);
        m_owner = PortWindowCreate(u"GtkOwner", u"owner", WS_VISIBLE, 0, 100, 100, 400, 300, nullptr);
        ASSERT_TRUE(m_owner);
        ASSERT_TRUE(PortX11GetWindow(m_owner, &m_ourDisplay, &m_xowner));
        m_display = XOpenDisplay(XvfbEnvironment::Get().Name().c_str());
        ASSERT_TRUE(m_display);
        PortToolWindowsInstall(false);
        PortToolWindowsInstallGtk();
        char pattern[] = "/tmp/zx_gtkchooser_XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        m_root = pattern;
        m_dir = m_root + "/\xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0";  // "папка"
        ASSERT_EQ(mkdir(m_dir.c_str(), 0755), 0);
        m_file = m_dir + "/\xc3\xa9t\xc3\xa9.txt";  // "été.txt"
        Touch(m_file);
        Touch(m_dir + "/plain.txt");
        SetBuffer(m_dir + "/");
        // The paths typed hold letters the keyboard lacks: on keys for good,
        // so that a loaded chooser reads the letters typed.
        ASSERT_TRUE(XvfbKeepTextOnKeys(XvfbEnvironment::Get().Name(), m_file));
    }
    void TearDown() override {
        if (!XvfbEnvironment::Get().Ok() || !m_owner)
            return;
        PortToolWindowsRemoveGtk();
        PortFileDialogClearAnswers();
        if (m_display)
            XCloseDisplay(m_display);
        PortWindowShutdown();
        PortWindowUnregisterClass(u"GtkOwner");
        if (!m_root.empty()) {
            EXPECT_EQ(std::system(("rm -rf '" + m_root + "'").c_str()), 0);
        }
    }
    static void Touch(const std::string& path) {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_TRUE(f);
        std::fclose(f);
    }
    void SetBuffer(const std::string& utf8) {
        const std::u16string wide = TestWide(utf8.c_str());
        std::fill(std::begin(m_buffer), std::end(m_buffer), 0);
        std::copy(wide.begin(), wide.end(), m_buffer);
    }
    // A step that waits for a GTK window other than *previous to show, then
    // gives it the keyboard focus.
    std::function<bool()> FocusChooser(Window* seen, const Window* previous = nullptr) {
        return [this, seen, previous] {
            const Window xw = PortGtkChooserXWindow();
            if (!xw || (previous && xw == *previous) || !XViewable(m_display, xw))
                return false;
            *seen = xw;
            XSetInputFocus(m_display, xw, RevertToParent, CurrentTime);
            XSync(m_display, False);
            return true;
        };
    }
    // A step that waits until GTK has settled the window that the X window
    // *xw shows: it is the active window, a widget in it has the focus, and
    // no event waits for GTK.
    static std::function<bool()> Settled(const Window* xw) {
        return [xw] {
            bool settled = false;
            GList* windows = gtk_window_list_toplevels();
            for (GList* w = windows; w; w = w->next) {
                GtkWidget* widget = GTK_WIDGET(w->data);
                if (!gtk_widget_get_realized(widget) || GDK_WINDOW_XID(gtk_widget_get_window(widget)) != *xw)
                    continue;
                settled = gtk_window_is_active(GTK_WINDOW(widget)) && gtk_window_get_focus(GTK_WINDOW(widget)) &&
                          !gtk_events_pending();
            }
            g_list_free(windows);
            return settled;
        };
    }
    static std::function<bool()> Run(const std::string& args) {
        return [args] {
            XdotoolInBackground(args);
            return true;
        };
    }
    // A step that runs xdotool and is done once xdotool has ended (typing a
    // long path takes seconds on a loaded machine; Return must come after it).
    static std::function<bool()> RunToEnd(const std::string& args) {
        auto marker = std::make_shared<std::string>();
        return [args, marker] {
            if (marker->empty()) {
                char name[] = "/tmp/zx-xdotool-XXXXXX";
                const int fd = mkstemp(name);
                if (fd < 0)
                    return true;
                close(fd);
                std::remove(name);
                *marker = name;
                XdotoolInBackground(args + "; touch " + *marker);
                return false;
            }
            struct stat st;
            if (stat(marker->c_str(), &st) != 0)
                return false;
            std::remove(marker->c_str());
            return true;
        };
    }
    // A step that types a path into the chooser's location entry (one
    // xdotool run, ended before the step is done).
    static std::function<bool()> TypeIntoLocation(const std::string& path) {
        return RunToEnd("key ctrl+l sleep 0.5 key ctrl+a type --delay 40 '" + path + "'");
    }
    // A step that presses Return until a box shows over the chooser
    // (*chooser), and keeps the box's window and text (the first Return may
    // only close the entry's completion popup).
    static std::function<bool()> ReturnUntilBox(const Window* chooser, Window* box, std::string* text) {
        auto keys = std::make_shared<std::function<bool()>>();
        auto since = std::make_shared<u32>(TimeGetSystemMs());
        return [chooser, box, text, keys, since] {
            const Window shown = PortGtkChooserXWindow();
            if (shown && shown != *chooser) {
                *box = shown;
                GList* windows = gtk_window_list_toplevels();
                for (GList* w = windows; w; w = w->next)
                    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
                        gchar* said = nullptr;
                        g_object_get(w->data, "text", &said, nullptr);
                        *text = said ? said : "";
                        g_free(said);
                    }
                g_list_free(windows);
                return true;
            }
            if (*keys && !(*keys)())
                return false;  // the last Return is still on its way
            if (TimeMsDiff(TimeGetSystemMs(), *since) < 1500)
                return false;
            *keys = RunToEnd("key Return");
            (*keys)();
            *since = TimeGetSystemMs();
            return false;
        };
    }
    // What GTK's shown windows had in focus (an entry with its text), kept
    // at each Return typed, for the message of a test that fails.
    void NoteFocus() {
        std::string line = std::to_string(m_typed.size() + 1) + ":";
        GList* windows = gtk_window_list_toplevels();
        for (GList* w = windows; w; w = w->next) {
            GtkWindow* window = GTK_WINDOW(w->data);
            GtkWidget* focus = gtk_window_get_focus(window);
            if (!gtk_widget_get_visible(GTK_WIDGET(window)) || !focus)
                continue;
            line += std::string(" ") + G_OBJECT_TYPE_NAME(window) + (gtk_window_is_active(window) ? " (active)" : "") +
                    " focus " + G_OBJECT_TYPE_NAME(focus);
            if (GTK_IS_ENTRY(focus))
                line += std::string(" '") + gtk_entry_get_text(GTK_ENTRY(focus)) + "'";
        }
        g_list_free(windows);
        m_typed.push_back(line);
    }
    std::string Typed() const {
        std::string out = "at each Return typed:";
        for (const std::string& line : m_typed)
            out += "\n  " + line;
        return out;
    }
    // A step that types a path into the location entry of the chooser
    // (*chooser) and presses Return, and does it again while the chooser
    // stays open: on a loaded machine a key can reach GTK before the entry is
    // there (the text then goes to the list's search), or Return can land on
    // the entry's completion popup, which it only closes. The keys of each
    // round come from xdotool runs one after another, each ended before the
    // next begins (two runs side by side interleave their keys: a select-all
    // landing amid the typing ate its first letters), and each round gives
    // the chooser the focus again.
    // A wrong name answers with a box over the chooser; a round that finds
    // one closes it first (typed into the box, the path would be lost and the
    // next Return would send the wrong name again, round after round).
    // The run ends when the chooser answers.
    std::function<bool()> TypePathUntilAnswered(const std::string& path, const Window* chooser) {
        struct SState {
            u32 phase = 0, since = 0;
            std::function<bool()> keys;
        };
        auto st = std::make_shared<SState>();
        return [this, st, path, chooser] {
            const u32 now = TimeGetSystemMs();
            const i32 waited = TimeMsDiff(now, st->since);
            switch (st->phase) {
            case 0: {
                const Window shown = PortGtkChooserXWindow();  // the chooser, or a box over it
                if (shown) {
                    XSetInputFocus(m_display, shown, RevertToParent, CurrentTime);
                    XSync(m_display, False);
                }
                if (shown && shown != *chooser) {
                    st->keys = RunToEnd("key Escape");
                    st->keys();
                    st->phase = 5;  // its end, a pause, then a new round
                    st->since = now;
                    return false;
                }
                st->keys = TypeIntoLocation(path);
                st->keys();
                break;
            }
            case 1:
            case 3:
            case 5:
                if (!st->keys())
                    return false;
                break;
            case 2:
            case 4:
                if (waited < 1500)
                    return false;
                NoteFocus();
                st->keys = RunToEnd("key Return");
                st->keys();
                break;
            default:
                if (waited < 2000)
                    return false;
                st->phase = 0;
                st->since = now;
                return false;
            }
            ++st->phase;
            st->since = now;
            return false;
        };
    }

    PortWnd m_owner = nullptr;
    Display* m_ourDisplay = nullptr;
    Display* m_display = nullptr;
    Window m_xowner = None;
    std::string m_root, m_dir, m_file;
    std::vector<std::string> m_typed;
    wchar m_buffer[260] = {};
};

TEST_F(GtkChooserTest, OpenIsAGtkWindowOverOursAndAnswersThePathTyped) {
    SKIP_TYPING_UNDER_SANITIZERS();
    PortOpenFileName ofn = {m_owner, u"Pick \u00e9t\u00e9", u"Text\0*.txt\0All\0*.*\0\0", 1, m_buffer, 260,
                            OFN_FILEMUSTEXIST, nullptr};
    Window xw = 0;
    std::string title;
    std::vector<long> transientFor;
    CGtkScript script({FocusChooser(&xw), [&] {
                           title = Title(m_display, xw);
                           transientFor = XvfbProperty(m_display, xw, "WM_TRANSIENT_FOR");
                           return true;
                       },
                       Settled(&xw), TypePathUntilAnswered(m_file, &xw)},
                      180000);
    ASSERT_TRUE(PortGetOpenFileName(&ofn)) << Typed();
    EXPECT_FALSE(script.TimedOut());
    EXPECT_EQ(TestUtf8(m_buffer), m_file);
    EXPECT_EQ(title, "Pick \xc3\xa9t\xc3\xa9");
    ASSERT_EQ(transientFor.size(), 1u);
    EXPECT_EQ(Window(transientFor[0]), m_xowner);
}

// A name that is not there is refused with a box over the chooser; closing
// the box leaves the chooser open, and the next name typed answers.
TEST_F(GtkChooserTest, AMissingNameIsRefusedWithABoxAndTheChooserStaysOpen) {
    SKIP_TYPING_UNDER_SANITIZERS();
    PortOpenFileName ofn = {m_owner, nullptr, nullptr, 0, m_buffer, 260, OFN_FILEMUSTEXIST, nullptr};
    Window xw = 0, box = 0;
    std::string said;
    CGtkScript script({FocusChooser(&xw), Settled(&xw),
                       TypeIntoLocation(m_dir + "/missing.txt"),
                       ReturnUntilBox(&xw, &box, &said), TypePathUntilAnswered(m_file, &xw)},
                      180000);
    ASSERT_TRUE(PortGetOpenFileName(&ofn)) << Typed();
    EXPECT_FALSE(script.TimedOut());
    EXPECT_NE(box, xw);
    EXPECT_EQ(said, "File not found: missing.txt");
    EXPECT_EQ(TestUtf8(m_buffer), m_file);
}

TEST_F(GtkChooserTest, EscapeCancelsAndLeavesTheBuffer) {
    PortOpenFileName ofn = {m_owner, nullptr, nullptr, 0, m_buffer, 260, 0, nullptr};
    Window xw = 0;
    std::string title;
    CGtkScript script({FocusChooser(&xw), [&] {
                           title = Title(m_display, xw);
                           return true;
                       },
                       Settled(&xw), Run("key Escape")});
    EXPECT_FALSE(PortGetOpenFileName(&ofn));
    EXPECT_FALSE(script.TimedOut());
    EXPECT_EQ(script.Done(), 4u);
    EXPECT_EQ(title, "Open");
    EXPECT_EQ(TestUtf8(m_buffer), m_dir + "/");
}

// The default extension is added before the chooser asks about replacing:
// "No" keeps the chooser open, "Yes" answers the existing file.
TEST_F(GtkChooserTest, SaveOverAnExistingFileAsksToReplaceIt) {
    SetBuffer(m_dir + "/\xc3\xa9t\xc3\xa9");
    PortOpenFileName ofn = {m_owner, nullptr, u"Text\0*.txt\0\0", 1, m_buffer, 260, OFN_OVERWRITEPROMPT, u"txt"};
    Window chooser = 0, box = 0, box2 = 0;
    std::string boxTitle;
    CGtkScript script({FocusChooser(&chooser), Settled(&chooser), Run("key Return"), FocusChooser(&box, &chooser),
                       [&] {
                           boxTitle = Title(m_display, box);
                           return true;
                       },
                       Settled(&box), Run("key Escape"), [&] { return PortGtkChooserXWindow() == chooser; }, FocusChooser(&chooser), Settled(&chooser), Run("key Return"),
                       FocusChooser(&box2, &chooser), [] { return PortGtkChooserRespond(true); }});
    EXPECT_TRUE(PortGetSaveFileName(&ofn));
    EXPECT_FALSE(script.TimedOut());
    EXPECT_EQ(script.Done(), 13u);
    EXPECT_EQ(boxTitle, "Save As");
    EXPECT_EQ(TestUtf8(m_buffer), m_file);
}

// A chooser whose initial name has no folder starts in the folder of the
// last answer: a bare name typed there is taken in it.
TEST_F(GtkChooserTest, StartsInTheFolderOfTheLastAnswer) {
    SKIP_TYPING_UNDER_SANITIZERS();
    PortOpenFileName ofn = {m_owner, nullptr, nullptr, 0, m_buffer, 260, OFN_FILEMUSTEXIST, nullptr};
    PortFileDialogQueueAnswer(u"\u00e9t\u00e9.txt");
    ASSERT_TRUE(PortGetOpenFileName(&ofn));
    ASSERT_EQ(TestUtf8(m_buffer), m_file);
    SetBuffer("");
    Window xw = 0;
    CGtkScript script({FocusChooser(&xw), Settled(&xw), TypePathUntilAnswered("plain.txt", &xw)}, 180000);
    ASSERT_TRUE(PortGetOpenFileName(&ofn)) << Typed();
    EXPECT_FALSE(script.TimedOut());
    EXPECT_EQ(TestUtf8(m_buffer), m_dir + "/plain.txt");
}

// Scripted answers come before any window, with the chooser's rules; the
// next chooser starts in the folder of the last answer.
TEST_F(GtkChooserTest, ScriptedAnswersTakePrecedence) {
    PortOpenFileName ofn = {m_owner, nullptr, nullptr, 0, m_buffer, 260, OFN_FILEMUSTEXIST, u"txt"};
    PortFileDialogQueueAnswer(u"plain");
    ASSERT_TRUE(PortGetOpenFileName(&ofn));
    EXPECT_EQ(TestUtf8(m_buffer), m_dir + "/plain.txt");
    PortFileDialogQueueAnswer(u"missing.txt");
    SetBuffer(m_dir + "/");
    EXPECT_FALSE(PortGetOpenFileName(&ofn));
    PortFileDialogQueueAnswer(nullptr);
    EXPECT_FALSE(PortGetOpenFileName(&ofn));
    EXPECT_EQ(PortFileDialogQueuedAnswers(), 0u);
}

}  // namespace

namespace {

// Without the X11 backend GTK is never started: the layer's own chooser
// opens (here on the in-memory backend); the close posted to it answers a
// cancel.
bool s_sawOwn = false;

TEST(GtkChooserFallbackTest, WithoutTheDisplayBackendTheLayersOwnChooserOpens) {
    PortWindowStartup(PORT_WINDOW_HEADLESS);
    ASSERT_STREQ(PortWindowBackendName(), "headless");
    PortToolWindowsInstall(true);
    PortToolWindowsInstallGtk();
    wchar buffer[260] = {};
    PortOpenFileName ofn = {nullptr, nullptr, nullptr, 0, buffer, 260, 0, nullptr};
    s_sawOwn = false;
    const u64 timer = PortWindowSetTimer(nullptr, 0, 20, [](PortWnd, u32, u64, u32) {
        if (PortWnd own = PortFileDialogWindow()) {
            s_sawOwn = PortGtkChooserXWindow() == 0;
            PortWindowPost(own, WM_CLOSE, 0, 0);
        }
        PortGtkChooserRespond(false);  // never a GTK chooser; never hangs
    });
    EXPECT_FALSE(PortGetSaveFileName(&ofn));
    PortWindowKillTimer(nullptr, timer);
    EXPECT_TRUE(s_sawOwn);
    PortToolWindowsRemoveGtk();
    PortToolWindowsInstall(false);
    PortWindowShutdown();
}

}  // namespace

namespace {

// The display goes away while the GTK chooser is open: it answers a cancel
// and the program goes on (GTK's own handler would end the process). Run in
// a child process of its own, where GTK starts on a display of its own.
TEST(GtkChooserLossTest, TheDisplayGoingAwayCancelsTheChooser) {
    if (!getenv("ZX_GTK_LOSS_CHILD")) {
        REQUIRE_XVFB();
        const std::string command =
            "ZX_GTK_LOSS_CHILD=1 timeout 60 /proc/" + std::to_string(getpid()) +
            "/exe --gtest_filter=GtkChooserLossTest.* >/dev/null 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0);
        return;
    }
    static XvfbServer s_server;
    ASSERT_TRUE(s_server.Start());
    setenv("DISPLAY", s_server.Name().c_str(), 1);
    PortWindowX11Register();
    ASSERT_TRUE(PortWindowStartup(PORT_WINDOW_AUTO));
    PortToolWindowsInstall(false);
    PortToolWindowsInstallGtk();
    wchar buffer[260] = {};
    PortOpenFileName ofn = {nullptr, nullptr, nullptr, 0, buffer, 260, 0, nullptr};
    static bool s_stopped = false;
    const u64 timer = PortWindowSetTimer(nullptr, 0, 20, [](PortWnd, u32, u64, u32) {
        if (!s_stopped && PortGtkChooserXWindow()) {
            s_stopped = true;
            s_server.Stop(SIGKILL);
        }
    });
    EXPECT_FALSE(PortGetOpenFileName(&ofn));
    EXPECT_TRUE(s_stopped);
    EXPECT_TRUE(PortWindowDisplayLost());
    PortWindowKillTimer(nullptr, timer);
    PortWindowShutdown();
}

}  // namespace
