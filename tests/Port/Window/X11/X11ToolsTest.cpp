// The layer's tool windows on a virtual X display without a window manager:
// popup menus driven by the display's synthetic input, standard cursors as
// the server shows them, and modal loops that end when the display goes away.
#include "Support/X11TestSupport.h"  // before the X11 headers and their macros

#include <X11/Xlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Core/Basics/Time.h"
#include "Core/Common/Thread.h"
#include "Port/Window/Clipboard.h"
#include "Port/Window/Tools/Dialogs.h"
#include "Port/Window/Tools/Edit.h"
#include "Port/Window/Tools/Menu.h"
#include "Port/Window/Tools/ToolTestSupport.h"
#include "Port/Window/X11/X11Window.h"
#include "XvfbFixture.h"

namespace {

// Both owner classes, ToolsOwner and LostOwner, leave their messages to the default procedure, so
// what the tests observe comes from the tool windows and not from the owner.
PortLParam OwnerProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    return PortWindowDefProc(window, message, wParam, lParam);
}

// A step of a modal script that sends synthetic input and waits until the
// display has delivered it.
std::function<void()> Synced(std::function<void()> send) {
    // The callable is captured by value because the step runs later, inside a modal loop, when the
    // argument passed in is long gone.
    return [send] {
        send();
        PortInputSync(i32(TEST_WAIT_MS));
    };
}

// Runs xclip as a separate program and collects what it pastes until it closes its end of the
// pipe. The calling thread sits in fread meanwhile and pumps no messages, so the layer has to
// serve the selection without this thread's help. If the pipe cannot be opened the result is
// empty, which fails the caller's comparison.
std::string XclipOut() {
    std::string pasted;
    // The time limit ends xclip when no selection owner replies; without it the read below could
    // block for good.
    if (FILE* p = popen("timeout 60 xclip -o -selection clipboard", "r")) {
        char chunk[256];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, p)) > 0)
            pasted.append(chunk, n);
        pclose(p);
    }
    return pasted;
}

// Gives each test a visible, focused owner window and a popup menu of three items. The X handles
// of the owner are kept beside the port handle because some checks and the focus call go straight
// to Xlib.
class X11ToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        START_X11_WINDOW_LAYER();
        // The class has to exist before a window of it can be created.
        PortWindowRegisterClass(u"ToolsOwner", OwnerProc, 0);
        m_owner = PortWindowCreate(u"ToolsOwner", u"owner", WS_VISIBLE, 0, 100, 100, 400, 300, nullptr);
        ASSERT_TRUE(m_owner);
        ASSERT_TRUE(PortX11GetWindow(m_owner, &m_display, &m_xowner));
        // The X server refuses the focus to a window that is not viewable yet, so the wait must
        // come before XSetInputFocus. No window manager runs here that would hand out the focus
        // instead.
        XWaitViewable(m_display, m_xowner);
        XSetInputFocus(m_display, m_xowner, RevertToParent, CurrentTime);
        XSync(m_display, False);
        // The command ids 10, 11 and 12 differ from the positions 0, 1 and 2, so a test can tell a
        // returned id from a returned position. The second label leaves ASCII on purpose: it is
        // the one that gets clicked.
        m_menu = PortMenuCreatePopup();
        ASSERT_TRUE(PortMenuAppend(m_menu, MF_STRING, 10, u"First"));
        ASSERT_TRUE(PortMenuAppend(m_menu, MF_STRING, 11, u"Zw\u00f6lf \u6587\u4ef6"));
        ASSERT_TRUE(PortMenuAppend(m_menu, MF_STRING, 12, u"Third"));
    }
    void TearDown() override {
        // GoogleTest runs TearDown even when SetUp failed or skipped, so with no virtual display
        // there is nothing to take down.
        if (!XvfbEnvironment::Get().Ok())
            return;
        PortMenuDestroy(m_menu);
        PortWindowShutdown();
        PortWindowUnregisterClass(u"ToolsOwner");
    }
    PortWnd m_owner = nullptr;
    // Obtained from the layer through PortX11GetWindow, not opened here; the tests use it but do
    // not close it.
    Display* m_display = nullptr;
    Window m_xowner = None;
    PortMenu m_menu = nullptr;
};

// Tracks the same menu twice: once answered by a click, once cancelled by Escape. The last step of
// each script ends the tracking by force, so a menu that ignores its input makes the test fail
// instead of hang; the expected step counts show that this last step did not run.
TEST_F(X11ToolsTest, PopupMenuReturnsTheItemClickedAndNoneOnEscape) {
    bool overrideRedirect = false;
    u32 hotPixel = 0;
    std::vector<std::function<void()>> steps = {
        [&] {
            // A failed ASSERT inside a step returns from that step only; the script and the menu
            // loop carry on.
            Display* d;
            Window xw;
            ASSERT_TRUE(PortX11GetWindow(PortMenuGetWindow(m_menu), &d, &xw));
            XWindowAttributes attrs = {};
            XGetWindowAttributes(d, xw, &attrs);
            // Override-redirect tells a window manager to leave the window alone, which a popup
            // needs to appear exactly where it was put and without a frame.
            overrideRedirect = attrs.override_redirect;
        },
        Synced([&] {
            // Position 1 is the second item, whose command id is 11.
            PortRect r;
            ASSERT_TRUE(PortMenuGetItemRect(m_menu, 1, &r));
            ModalPointAt(r);
        }),
        [&] {
            // The highlight reached the screen (read back from the root).
            PortRect r;
            ASSERT_TRUE(PortMenuGetItemRect(m_menu, 1, &r));
            // Read in a step of its own: after the synced move, so that the highlight has been
            // drawn, and before the click, which closes the menu.
            hotPixel = PortScreenGetPixel(r.left + 1, r.top + 1);
        },
        Synced([] { ModalClick(); }),
        [] { PortMenuEndTracking(); },
    };
    {
        // The script has to exist before the tracking call, because that call does not return
        // until the menu loop has ended.
        CModalScript script(steps, 30);
        // With TPM_RETURNCMD the call returns the id of the chosen item, here 11 for position 1.
        EXPECT_EQ(PortMenuTrackPopup(m_menu, TPM_RETURNCMD, 150, 150, m_owner), 11);
        // Look, move, read the pixel and click make four; a fifth would mean that the click had
        // not closed the menu.
        EXPECT_EQ(script.Done(), 4u);
    }
    EXPECT_TRUE(overrideRedirect);
    EXPECT_EQ(hotPixel, 0x3399FFu);
    // A capture left behind would keep drawing mouse messages to a menu that is gone.
    EXPECT_EQ(PortWindowGetCapture(), nullptr);
    {
        CModalScript script({Synced([] { ModalKey(VK_DOWN); }), Synced([] { ModalKey(VK_ESCAPE); }),
                             [] { PortMenuEndTracking(); }},
                            30);
        // Down has highlighted an item by the time Escape arrives, yet the answer must be 0,
        // meaning nothing chosen.
        EXPECT_EQ(PortMenuTrackPopup(m_menu, TPM_RETURNCMD, 150, 150, m_owner), 0);
        EXPECT_EQ(script.Done(), 2u);
    }
    // The keyboard still reaches the owner afterwards (no grab left behind).
    PortInputSendKey('Q', 0, 0);
    PortInputSendKey('Q', 0, KEYEVENTF_KEYUP);
    PortMsg msg;
    bool sawKey = false;
    EXPECT_TRUE(TestWaitUntil([&] {
        PortInputSync(i32(TEST_WAIT_MS));
        // Each poll empties the queue, and the result is or-ed in, so a key press found among
        // other messages is not lost. Checking the window as well proves that the key went to the
        // owner.
        while (PortWindowPeek(&msg, nullptr, 0, 0, PM_REMOVE))
            sawKey |= msg.message == WM_KEYDOWN && msg.window == m_owner && msg.wParam == 'Q';
        return sawKey;
    }));
}

// Compares cursors by their pixels. A second client puts the server's font cursors on windows of
// its own, XFixes reads back what the server displays over them, and the layer's cursors must give
// the same image over the owner window.
TEST_F(X11ToolsTest, StandardCursorsAreTheServersOwnShapes) {
    int fixesEvent = 0, fixesError = 0;
    // A connection of its own keeps the reference windows and cursors independent of the layer
    // under test.
    Display* looker = XOpenDisplay(nullptr);
    ASSERT_TRUE(looker);
    if (!XFixesQueryExtension(looker, &fixesEvent, &fixesError)) {
        XCloseDisplay(looker);
        GTEST_SKIP() << "no XFixes to read the cursor back";
    }
    // Standard cursors are shared handles: loading one twice gives the same handle, and destroying
    // it is refused. An id that names no standard cursor gives null.
    PortCursor we = PortCursorLoadStandard(IDC_SIZEWE);
    ASSERT_TRUE(we);
    EXPECT_EQ(PortCursorLoadStandard(IDC_SIZEWE), we);  // shared
    EXPECT_EQ(PortCursorStandardName(we), IDC_SIZEWE);
    EXPECT_FALSE(PortCursorDestroy(we));
    EXPECT_EQ(PortCursorLoadStandard(12345), nullptr);
    // The references: the same font cursors on windows of another client.
    auto referenceWindow = [&](i32 y, unsigned shape) {
        // The reference windows span x 600 to 700, to the right of the owner, which starts at x
        // 100 and is 400 wide. With y 500 and y 350 and a height of 100 they do not overlap each
        // other either, so each probe point lies over one window.
        Window w = XCreateSimpleWindow(looker, DefaultRootWindow(looker), 600, y, 100, 100, 0, 0, 0);
        XDefineCursor(looker, w, XCreateFontCursor(looker, shape));
        XMapRaised(looker, w);
        XSync(looker, False);
        // Until the window is viewable the pointer would still show the cursor of whatever lies
        // beneath.
        XWaitViewable(looker, w);
        return w;
    };
    Window ref = referenceWindow(500, XC_sb_h_double_arrow);
    Window refVertical = referenceWindow(350, XC_sb_v_double_arrow);
    // The cursor the server shows with the pointer at a screen point: once
    // the layer has handled all the move brought, or (with `want`) once it is
    // that image.
    auto shown = [&](i32 x, i32 y, const std::vector<unsigned long>* want) {
        std::vector<unsigned long> out;
        // With the root as destination and no source window, x and y are absolute screen
        // coordinates.
        XWarpPointer(looker, None, DefaultRootWindow(looker), 0, 0, 0, 0, x, y);
        XSync(looker, False);
        TestWaitUntil([&] {
            PortInputSync(i32(TEST_WAIT_MS));  // also sends what the layer asked for meanwhile
            PortMsg msg;
            bool handled = false;
            while (PortWindowPeek(&msg, nullptr, 0, 0, PM_REMOVE)) {
                PortWindowDispatch(&msg);
                handled = true;
            }
            // Each pass starts afresh, so the result is the last image read even when the wait
            // runs out, and the caller's comparison then fails on it.
            out.clear();
            if (XFixesCursorImage* image = XFixesGetCursorImage(looker)) {
                // The size and hot spot go in front of the pixels, so two cursors count as equal
                // only if these match too. A 16 by 16 image gives 4 + 256 = 260 values.
                out.push_back(image->width);
                out.push_back(image->height);
                out.push_back(image->xhot);
                out.push_back(image->yhot);
                out.insert(out.end(), image->pixels, image->pixels + size_t(image->width) * image->height);
                XFree(image);
            }
            // Without an expected image, one pass that finds no message ends the wait. With one,
            // the wait lasts until the server shows it, as the layer may need several passes to
            // change the cursor.
            return want ? out == *want : !handled;
        });
        return out;
    };
    const std::vector<unsigned long> reference = shown(650, 550, nullptr);
    // More than four values means that pixels were read, not just the header or nothing.
    ASSERT_GT(reference.size(), 4u);
    const std::vector<unsigned long> vertical = shown(650, 400, nullptr);
    ASSERT_GT(vertical.size(), 4u);
    // If the two references looked alike, the comparisons below would prove nothing.
    EXPECT_NE(vertical, reference);
    const std::vector<unsigned long> arrow = shown(200, 200, nullptr);  // our window, no cursor yet
    EXPECT_NE(arrow, reference);
    ASSERT_TRUE(PortWindowSetClassCursor(m_owner, we));
    // Each check over the owner uses a new point, 200, 210 and then 220, so that the warp is a
    // real move for the layer to react to.
    const std::vector<unsigned long> ours = shown(210, 210, &reference);
    EXPECT_EQ(ours, reference);
    // The class cursor is changed along with the current one; otherwise the move made by shown
    // could bring back the old shape of the class.
    PortCursorSet(PortCursorLoadStandard(IDC_SIZENS));
    ASSERT_TRUE(PortWindowSetClassCursor(m_owner, PortCursorLoadStandard(IDC_SIZENS)));
    EXPECT_EQ(shown(220, 220, &vertical), vertical);
    XDestroyWindow(looker, refVertical);
    XDestroyWindow(looker, ref);
    XCloseDisplay(looker);
}

// Answers a Yes/No box with a click on No. The posted WM_CLOSE is the way out if the click does
// nothing, and a count of three finished steps shows that it was not needed.
TEST_F(X11ToolsTest, MessageBoxIsAWindowAnsweredByTheDisplaysInput) {
    PortToolWindowsInstall(false);
    u32 captionPixel = 0;
    CModalScript script({[&] {
                             PortWnd box = PortWindowFind(u"#32770", nullptr);
                             ASSERT_TRUE(box);
                             PortRect r;
                             PortWindowGetWindowRect(box, &r);
                             // Sampled while the box is open, since the window is gone by the time
                             // the call returns.
                             captionPixel = PortScreenGetPixel(r.left + 3, r.top + 3);
                         },
                         Synced([] {
                             PortRect r;
                             ASSERT_TRUE(PortMessageBoxButtonRect(PORT_ID_NO, &r));
                             ModalPointAt(r);
                         }),
                         Synced([] { ModalClick(); }),
                         [] { PortWindowPost(PortWindowFind(u"#32770", nullptr), WM_CLOSE, 0, 0); }},
                        40);
    EXPECT_EQ(PortMessageBox(m_owner, u"\u00dcberschreiben?", u"Zentorix \u6587", PORT_MB_YESNO), PORT_ID_NO);
    EXPECT_EQ(script.Done(), 3u);
    EXPECT_EQ(captionPixel, 0x005499u);  // the caption bar reached the screen
    PortMessageBoxSetWindow(nullptr);
}

TEST_F(X11ToolsTest, FileChooserAnswersFromTheQueueAndFromTheDisplaysInput) {
    PortToolWindowsInstall(false);
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/zx_x11chooser_XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    // The Cyrillic directory and the accented file name make the path pass through the conversion
    // between UTF-8 and wide text in both directions.
    const std::string dir = std::string(pattern) + "/\xd0\xbf\xd0\xb0\xd0\xbf\xd0\xba\xd0\xb0";  // "папка"
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string file = dir + "/\xc3\xa9t\xc3\xa9.txt";  // "été.txt"
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_TRUE(f);
    std::fclose(f);
    // Serves both ways: it carries the starting directory in and the chosen path out.
    wchar buffer[260] = {};
    const std::u16string start = TestWide((dir + "/").c_str());
    std::copy(start.begin(), start.end(), buffer);
    // The filter is a label and a pattern, each ended by a NUL, with one more NUL closing the
    // list. The 260 is the capacity of the buffer in characters, not bytes.
    PortOpenFileName ofn = {m_owner, u"Open", u"Text\0*.txt\0\0", 1, buffer, 260, OFN_FILEMUSTEXIST, nullptr};
    // From the queue: no window at all.
    PortFileDialogQueueAnswer(u"\u00e9t\u00e9.txt");
    // The queued answer is a bare name; the result must be the full path under the starting
    // directory. The answer is used up here, so the second call opens a real window.
    ASSERT_TRUE(PortGetOpenFileName(&ofn));
    EXPECT_EQ(TestUtf8(buffer), file);
    // From the display: Down to the file (below ".."), Enter.
    std::copy(start.begin(), start.end(), buffer);
    // The buffer still holds the full path from the first call. Copying the directory over its
    // start leaves the old file name behind it, so the text has to be cut here.
    buffer[start.size()] = 0;
    CModalScript script({[] { ASSERT_TRUE(PortFileDialogWindow()); }, Synced([] { ModalKey(VK_DOWN); }),
                         Synced([] { ModalKey(VK_DOWN); }), Synced([] { ModalKey(VK_RETURN); }),
                         [] { PortWindowPost(PortFileDialogWindow(), WM_CLOSE, 0, 0); }},
                        40);
    ASSERT_TRUE(PortGetOpenFileName(&ofn));
    EXPECT_EQ(script.Done(), 4u);
    EXPECT_EQ(TestUtf8(buffer), file);
    EXPECT_EQ(std::system((std::string("rm -rf '") + pattern + "'").c_str()), 0);
    PortMessageBoxSetWindow(nullptr);
}

// The clipboard as other programs see it: what we copy, xclip pastes, and
// what xclip copies, we paste.
TEST_F(X11ToolsTest, ClipboardRoundTripsThroughXclip) {
    if (std::system("command -v xclip > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "xclip is not installed";
    const std::u16string text = u"Gr\u00fc\u00dfe \u6587\u4ef6 \U0001F600";
    // The literal is split after \x9f because a hex escape takes every hex digit that follows, and
    // the letter e is one.
    const std::string utf8 = "Gr\xc3\xbc\xc3\x9f" "e \xe6\x96\x87\xe4\xbb\xb6 \xf0\x9f\x98\x80";
    ASSERT_TRUE(PortClipboardSetText(text.data(), u32(text.size())));
    EXPECT_EQ(XclipOut(), utf8);
    // xclip owns the selection and serves one request, then ends.
    const std::string back = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xe2\x82\xac";
    FILE* in = popen("timeout 60 xclip -loops 1 -i -selection clipboard", "w");
    ASSERT_TRUE(in);
    std::fwrite(back.data(), 1, back.size(), in);
    // Closing the pipe marks the end of the input, which xclip waits for before it takes over the
    // selection.
    pclose(in);
    TArray<wchar> got;
    // Until xclip owns the selection a read still yields our own text, so the loop goes on until
    // something different arrives.
    TestWaitUntil([&] {
        got.SetCount(0);
        return PortClipboardGetText(&got) && std::u16string(got.Ptr(), got.Count()) != text;
    });
    EXPECT_EQ(std::u16string(got.Ptr(), got.Count()), u"\u041f\u0440\u0438\u0432\u0435\u0442 \u20ac");
}

// Text typed into the edit child through the display and copied there with
// Ctrl+A, Ctrl+C is what another program pastes.
TEST_F(X11ToolsTest, TextCopiedInTheEditChildIsPastedByXclip) {
    if (std::system("command -v xclip > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "xclip is not installed";
    PortEditRegisterClass();
    PortWnd edit = PortWindowCreate(u"EDIT", nullptr, WS_CHILD | WS_VISIBLE | ES_MULTILINE, 0, 10, 10, 200, 60,
                                    m_owner);
    ASSERT_TRUE(edit);
    Display* d;
    Window xw;
    ASSERT_TRUE(PortX11GetWindow(edit, &d, &xw));
    XWaitViewable(d, xw);
    PortRect r;
    PortWindowGetWindowRect(edit, &r);
    // Handling one message can make the layer send new requests to the display; the repeated
    // rounds let their results come in as well.
    auto pump = [] {
        PortMsg msg;
        for (int i = 0; i < 5; ++i) {
            PortInputSync(i32(TEST_WAIT_MS));
            while (PortWindowPeek(&msg, nullptr, 0, 0, PM_REMOVE))
                PortWindowDispatch(&msg);
        }
    };
    // A click gives it the focus; the keys come through the display.
    PortInputSendMouseMove(r.left + 20, r.top + 10);
    ModalClick();
    pump();
    // Fatal, because without the focus the typed keys would go to another window and the checks
    // below would mean nothing.
    ASSERT_EQ(PortWindowGetFocus(), edit);
    for (u32 vk : {u32('H'), u32('I'), VK_SPACE, u32('7')}) {
        ModalKey(vk);
        pump();
    }
    wchar text[16] = {};
    PortWindowSend(edit, WM_GETTEXT, 16, PortLParam(reinterpret_cast<intptr_t>(text)));
    EXPECT_EQ(std::u16string(text), u"hi 7");
    // The field's pixels reached the screen: some ink inside it.
    std::vector<u32> screen(size_t(r.right - r.left) * size_t(r.bottom - r.top));
    ASSERT_TRUE(PortScreenCapture(r, screen.data()));
    // The mask drops the top byte, which holds no colour, so a pixel counts as ink when its low 24
    // bits are anything but white.
    EXPECT_GT(std::count_if(screen.begin(), screen.end(), [](u32 p) { return (p & 0xFFFFFF) != 0xFFFFFF; }), 20);
    // Control stays down across both keys. The pump after its release lets the edit child carry
    // out the copy before xclip asks for the text.
    PortInputSendKey(VK_CONTROL, 0, 0);
    ModalKey('A');
    ModalKey('C');
    PortInputSendKey(VK_CONTROL, 0, KEYEVENTF_KEYUP);
    pump();
    EXPECT_EQ(XclipOut(), "hi 7");
}

// A modal loop (menu, message box, file chooser) is running when the
// display's server ends: it ends with its cancel answer instead of waiting
// for input that cannot come. Each runs in a child process against a server
// of its own (a lost connection stays lost for the process).
enum class Modal { Menu, Box, Chooser };

// Not derived from X11ToolsTest: the parent starts no window layer for this test, and the child
// brings up its own after the fork.
class X11ToolsLostDisplay : public ::testing::TestWithParam<Modal> {};

// The child reports through a pipe: o from inside the running loop, then n if the loop was
// cancelled because the display was lost, or x for any other ending. The parent kills the server
// between the two bytes, so the loop is known to be running when the connection breaks.
TEST_P(X11ToolsLostDisplay, AModalLoopEndsWhenTheDisplayGoesAway) {
    REQUIRE_XVFB();
    XvfbServer server;
    if (!server.Start())
        XVFB_UNAVAILABLE("a second display: " + server.Why());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const Modal modal = GetParam();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        // Must be set before the layer starts, so that it connects to the server this test is
        // going to kill.
        setenv("DISPLAY", server.Name().c_str(), 1);
        PortWindowX11Register();
        // The child leaves through _exit on every path, so that it does not run the parent's exit
        // handlers or go on with the test suite.
        if (!PortWindowStartup(PORT_WINDOW_AUTO))
            _exit(3);
        PortToolWindowsInstall(false);
        PortWindowRegisterClass(u"LostOwner", OwnerProc, 0);
        PortWnd owner = PortWindowCreate(u"LostOwner", u"owner", WS_VISIBLE, 0, 10, 10, 200, 100, nullptr);
        // Static so that the lambda can use it without a capture. The parent does not pass here,
        // so each forked child initialises it with its own pipe.
        static int s_fd = fds[1];
        CModalScript script({[] { (void)!write(s_fd, "o", 1); }});
        bool cancelled = false;
        if (modal == Modal::Menu) {
            PortMenu menu = PortMenuCreatePopup();
            PortMenuAppend(menu, MF_STRING, 1, u"Only");
            cancelled = PortMenuTrackPopup(menu, TPM_RETURNCMD, 50, 50, owner) == 0;
        } else if (modal == Modal::Box) {
            cancelled = PortMessageBox(owner, u"?", u"\u00c4", PORT_MB_YESNOCANCEL) == PORT_ID_CANCEL;
        } else {
            wchar file[260] = {};
            PortOpenFileName ofn = {owner, nullptr, nullptr, 0, file, 260, 0, nullptr};
            cancelled = !PortGetOpenFileName(&ofn);
        }
        // A cancel answer alone is not enough; the layer must also know that the display is lost.
        const char answer = cancelled && PortWindowDisplayLost() ? 'n' : 'x';
        (void)!write(s_fd, &answer, 1);
        _exit(0);
    }
    // With the parent's copy of the write end closed, a child that dies early shows up as end of
    // file instead of a silent wait.
    close(fds[1]);
    char c = 0;
    pollfd p = {fds[0], POLLIN, 0};
    ASSERT_GT(poll(&p, 1, int(TEST_WAIT_MS)), 0);
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    EXPECT_EQ(c, 'o');  // the loop runs
    // SIGKILL leaves the server no chance to say goodbye; the connection simply breaks.
    server.Stop(SIGKILL);
    c = 0;
    // poll also reports a hang-up, in which case read returns 0, so only a byte actually read
    // counts as an answer.
    const bool answered = poll(&p, 1, int(TEST_WAIT_MS)) > 0 && read(fds[0], &c, 1) == 1;
    close(fds[0]);
    // A child still stuck in its loop would otherwise block waitpid below for ever.
    if (!answered)
        kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(answered) << "the modal loop did not end";
    EXPECT_EQ(c, 'n');
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

INSTANTIATE_TEST_SUITE_P(Loops, X11ToolsLostDisplay, ::testing::Values(Modal::Menu, Modal::Box, Modal::Chooser));

}  // namespace
