/*
 * Drives modal message boxes and file choosers in a headless window system and checks their
 * results. A dialog gets its answer either from a script of input steps, run while the blocking
 * call is open, or from answers queued before the call. The fixtures' Box and Run set up the
 * script first, make the blocking call, and then record how many steps ran, so a test can tell
 * whether its own input closed the dialog. Queued answers live outside the fixtures and are
 * cleared before a test relies on them. The last two tests use no fixture and start and shut down
 * the window system themselves.
 */
#include "Support/TestLogCapture.h"
#include "Support/TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Port/Window/Tools/Dialogs.h"
#include "ToolTestSupport.h"

namespace {

// Every message that reaches the owner's procedure, in order of arrival. It is global because a
// window procedure is a plain function with no fixture to write to.
std::vector<u32> g_ownerMessages;

PortLParam OwnerProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    g_ownerMessages.push_back(message);
    return PortWindowDefProc(window, message, wParam, lParam);
}

// Gives each test a visible owner window covering 100..700 by 100..600 on the screen, which the
// tests with fixed mouse positions rely on.
class DialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A true result from the startup means failure, hence the inverted check.
        ASSERT_FALSE(PortWindowStartup(PORT_WINDOW_HEADLESS));
        PortToolWindowsInstall(true);
        PortWindowRegisterClass(u"DialogOwner", OwnerProc, 0);
        m_owner = PortWindowCreate(u"DialogOwner", u"owner", WS_VISIBLE, 0, 100, 100, 600, 500, nullptr);
        ASSERT_TRUE(m_owner);
        // Cleared only after the window exists, so that messages from its creation do not count.
        g_ownerMessages.clear();
        PortMessageBoxClearAnswers();
        PortFileDialogClearAnswers();
    }
    // The owner is not destroyed by hand, so its class is unregistered last, after the shutdown.
    void TearDown() override {
        PortToolWindowsInstall(false);
        PortMessageBoxSetWindow(nullptr);
        PortWindowShutdown();
        PortWindowUnregisterClass(u"DialogOwner");
    }
    // Shows a box and plays the steps while PortMessageBox blocks. The steps are taken by value
    // because a closing step is added. If m_stepsRun equals the number of steps passed in, the
    // closing step was not needed; one more means that it ran.
    int Box(u32 type, std::vector<std::function<void()>> steps, const wchar* text = u"Text",
            const wchar* caption = u"Caption") {
        steps.push_back([] {
            // The end of a script that did not close the box: the window's close.
            PortWindowPost(PortWindowFind(u"#32770", nullptr), WM_CLOSE, 0, 0);
        });
        // Must exist before the blocking call below, since nothing after that call runs until the
        // box has closed.
        CModalScript script(std::move(steps));
        int r = PortMessageBox(m_owner, text, caption, type);
        m_stepsRun = script.Done();
        return r;
    }
    // Returns a step rather than clicking now: the button's rectangle can only be asked for once
    // the box is open. A failed ASSERT leaves just the step, and the appended close still ends the
    // box.
    std::function<void()> ClickButton(int id) {
        return [id] {
            PortRect r;
            ASSERT_TRUE(PortMessageBoxButtonRect(id, &r));
            ModalPointAt(r);
            ModalClick();
        };
    }
    PortWnd m_owner = nullptr;
    // Set by each Box or Run call, with the appended close counted as a step.
    size_t m_stepsRun = 0;
};

TEST_F(DialogTest, MessageBoxAnswersItsButtonsByClickKeyAndLetter) {
    EXPECT_EQ(Box(PORT_MB_YESNO, {ClickButton(PORT_ID_YES)}), PORT_ID_YES);
    EXPECT_EQ(m_stepsRun, 1u);
    EXPECT_EQ(Box(PORT_MB_YESNO, {ClickButton(PORT_ID_NO)}), PORT_ID_NO);
    // Enter presses the default button, the second one here.
    EXPECT_EQ(Box(PORT_MB_YESNO | PORT_MB_DEFBUTTON2, {[] { ModalKey(VK_RETURN); }}), PORT_ID_NO);
    // Right moves the focus on (wrapping) before Enter.
    EXPECT_EQ(Box(PORT_MB_YESNOCANCEL, {[] { ModalKey(VK_RIGHT); }, [] { ModalKey(VK_RETURN); }}), PORT_ID_NO);
    // The first letter of a label.
    EXPECT_EQ(Box(PORT_MB_YESNO, {[] { ModalKey('N'); }}), PORT_ID_NO);
    // Escape: cancel where there is one; nothing for yes/no, whose close
    // answers no.
    EXPECT_EQ(Box(PORT_MB_OKCANCEL, {[] { ModalKey(VK_ESCAPE); }}), PORT_ID_CANCEL);
    // The empty step gives the box a turn after Escape. Had Escape closed it, one step would have
    // run; the count of 3 is Escape, the empty step and the close.
    EXPECT_EQ(Box(PORT_MB_YESNO, {[] { ModalKey(VK_ESCAPE); }, [] {}}), PORT_ID_NO);
    EXPECT_EQ(m_stepsRun, 3u);
    EXPECT_EQ(Box(PORT_MB_OK, {[] { ModalKey(VK_ESCAPE); }}), PORT_ID_OK);
    // A press that leaves the button before the release chooses nothing.
    EXPECT_EQ(Box(PORT_MB_OKCANCEL,
                  {[] {
                       PortRect r;
                       ASSERT_TRUE(PortMessageBoxButtonRect(PORT_ID_OK, &r));
                       ModalPointAt(r);
                       PortInputSendButton(0, true);
                       // 30 pixels left of and above the button's corner, so the release falls
                       // outside it.
                       PortInputSendMouseMove(r.left - 30, r.top - 30);
                       PortInputSendButton(0, false);
                   },
                   [] {}}),
              PORT_ID_CANCEL);  // the close at the end
    // Press, empty step, close: the cancel came from the close and not from the mouse.
    EXPECT_EQ(m_stepsRun, 3u);
    EXPECT_EQ(PortWindowFind(u"#32770", nullptr), nullptr);
    EXPECT_EQ(PortWindowGetActive(), m_owner);  // the owner is active again
}

TEST_F(DialogTest, MessageBoxShowsCaptionAndTextOutsideAscii) {
    const std::u16string caption = u"Fehler \u2013 \u6587\u4ef6";
    std::u16string title;
    u32 captionPixels = 0, textPixels = 0;
    // The step may write to the locals by reference because Box does not return before the script
    // is over.
    Box(PORT_MB_OK,
        {[&] {
            PortWnd w = PortWindowFind(u"#32770", nullptr);
            ASSERT_TRUE(w);
            wchar buffer[64];
            ASSERT_TRUE(PortWindowGetTitle(w, buffer, 64));
            title = buffer;
            PortRect rc;
            PortWindowGetClientRect(w, &rc);
            // A client rectangle starts at 0,0, so right and bottom are its width and height, and
            // the pixels lie row by row.
            std::vector<u32> pixels(size_t(rc.right) * size_t(rc.bottom));
            ASSERT_TRUE(PortWindowReadPixels(w, rc, pixels.data()));
            // White caption text on the caption bar, black text below it.
            for (i32 y = 0; y < rc.bottom; ++y)
                for (i32 x = 0; x < rc.right; ++x) {
                    // The top byte is masked off so that only the 24 colour bits are compared.
                    const u32 p = pixels[size_t(y) * size_t(rc.right) + size_t(x)] & 0xFFFFFF;
                    // Each comparison adds 0 or 1. Rows 0 to 21 count as the caption bar and rows
                    // 22 to 59 as the text; only pure white and pure black count, not blended
                    // glyph edges.
                    captionPixels += y < 22 && p == 0xFFFFFF;
                    textPixels += y >= 22 && y < 60 && p == 0;
                }
        },
         [] { ModalKey(VK_RETURN); }},
        u"Die Datei \u00fcberschreiben?\n\u05e9\u05dc\u05d5\u05dd", caption.c_str());
    EXPECT_EQ(title, caption);
    // The thresholds only prove that something was drawn in each band, not which glyphs.
    EXPECT_GT(captionPixels, 20u);
    EXPECT_GT(textPixels, 20u);
}

TEST_F(DialogTest, MessageBoxHoldsOtherWindowsInputButDispatchesTheRest) {
    EXPECT_EQ(Box(PORT_MB_OK,
                  {[&] {
                       // The owner's corner is at 100,100, so this point lies 10 pixels inside it.
                       PortInputSendMouseMove(110, 110);  // over the owner, outside the box
                       ModalClick();
                       PortWindowPost(m_owner, WM_USER + 3, 0, 0);
                   },
                   [] { ModalKey(VK_RETURN); }}),
              PORT_ID_OK);
    // The click must not reach the owner, while the posted message must arrive exactly once,
    // dispatched by the box's own loop.
    EXPECT_EQ(std::count(g_ownerMessages.begin(), g_ownerMessages.end(), WM_LBUTTONDOWN), 0);
    EXPECT_EQ(std::count(g_ownerMessages.begin(), g_ownerMessages.end(), WM_USER + 3), 1);
}

TEST_F(DialogTest, MessageBoxEndsOnQuitAndPostsItAgain) {
    EXPECT_EQ(Box(PORT_MB_YESNOCANCEL, {[] { PortWindowPostQuit(4); }, [] {}}), PORT_ID_CANCEL);
    // Only the quit step ran: the box ended before the empty step and the close.
    EXPECT_EQ(m_stepsRun, 1u);
    PortMsg msg;
    // The box has to put the quit back for the loops outside it, with its exit code 4 intact.
    ASSERT_TRUE(PortWindowPeek(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 4u);
}

TEST_F(DialogTest, ScriptedAnswersStandInForTheUser) {
    CTestLogCapture log;
    PortMessageBoxQueueAnswer(PORT_ID_NO);
    PortMessageBoxQueueAnswer(PORT_ID_CANCEL);  // no button of a yes/no box
    EXPECT_EQ(PortMessageBoxQueuedAnswers(), 2u);
    EXPECT_EQ(PortMessageBox(m_owner, u"?", u"", PORT_MB_YESNO), PORT_ID_NO);
    // Takes the queued cancel, which does not fit: it is logged and used up, and the call returns
    // no instead.
    EXPECT_EQ(PortMessageBox(m_owner, u"?", u"", PORT_MB_YESNO | PORT_MB_DEFBUTTON2), PORT_ID_NO);
    EXPECT_TRUE(log.Saw("no button of the box"));
    EXPECT_EQ(PortMessageBoxQueuedAnswers(), 0u);
    EXPECT_EQ(PortWindowFind(u"#32770", nullptr), nullptr);
}

// Nobody sees the question: it is answered by its refusal, whatever the
// default button, and at once.
TEST_F(DialogTest, WithoutAWindowTheBoxAnswersItsRefusalAtOnce) {
    PortToolWindowsInstall(false);  // memory only: nothing is shown
    // -1 says that no window could be shown. PortMessageBox below returns a usable button in the
    // same situation.
    EXPECT_EQ(PortMessageBoxWindow(m_owner, u"t", u"c", PORT_MB_OK), -1);
    // No is the default button here but not in the next call, and both return no, so the default
    // plays no part.
    EXPECT_EQ(PortMessageBox(m_owner, u"headless box", u"test", PORT_MB_YESNO | PORT_MB_DEFBUTTON2), PORT_ID_NO);
    EXPECT_EQ(PortMessageBox(m_owner, u"headless box", u"test", PORT_MB_YESNO), PORT_ID_NO);
    // Null owner, text and caption are accepted as well.
    EXPECT_EQ(PortMessageBox(nullptr, nullptr, nullptr, PORT_MB_RETRYCANCEL), PORT_ID_CANCEL);
}

// ---------------------------------------------------------------------------
// File choosers
// ---------------------------------------------------------------------------

// A folder with a name outside ASCII holding "donn\u00e9es.txt", "b.dat" and a
// folder "sub_\u00fc".
class FileDialogTest : public DialogTest {
protected:
    void SetUp() override {
        DialogTest::SetUp();
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/zx_chooser_XXXXXX";
        ASSERT_TRUE(mkdtemp(pattern));
        m_base = pattern;
        m_dir = m_base + "/d\xc3\xb6ssier \xe6\x96\x87\xe4\xbb\xb6";
        ASSERT_EQ(mkdir(m_dir.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((m_dir + "/sub_\xc3\xbc").c_str(), 0755), 0);
        // The literal is split because a hex escape takes in every hex digit that follows:
        // unsplit, the "e" of "es" would become part of \xa9.
        Touch(m_dir + "/donn\xc3\xa9" "es.txt");
        Touch(m_dir + "/b.dat");
        // The same folder as m_dir, in UTF-16 for the choosers; m_dir stays UTF-8 for the file
        // calls and the expected paths.
        m_wdir = TestWide(m_dir.c_str());
    }
    void TearDown() override {
        // Only the plain ASCII base path goes through the shell; the folder with the other name is
        // removed along with it.
        std::string cmd = "rm -rf '" + m_base + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        DialogTest::TearDown();
    }
    static void Touch(const std::string& path) {
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_TRUE(f);
        std::fclose(f);
    }
    // A chooser starting in the folder (initial name: the folder and name).
    PortOpenFileName Ofn(const std::u16string& initial, u32 flags, const wchar* defExt = nullptr) {
        // Zeroing the whole buffer also terminates the copied name, which must be shorter than 260
        // units.
        std::fill(std::begin(m_file), std::end(m_file), u'\0');
        std::copy(initial.begin(), initial.end(), m_file);
        // The filter is a run of label and pattern pairs closed by an empty text; the literal's
        // own terminator supplies the last zero. Index 1 means the first pair. The struct points
        // at m_file, so a later Ofn call overwrites the previous result.
        return {m_owner, u"Pick \u00e9", u"Text (*.txt)\0*.txt\0All files\0*.*\0", 1, m_file, 260, flags, defExt};
    }
    // The chooser's counterpart of Box. The struct is a copy, but its file pointer still leads to
    // m_file, where Result finds the chosen path.
    bool Run(PortOpenFileName ofn, bool save, std::vector<std::function<void()>> steps) {
        steps.push_back([] { PortWindowPost(PortFileDialogWindow(), WM_CLOSE, 0, 0); });
        CModalScript script(std::move(steps));
        bool ok = save ? PortGetSaveFileName(&ofn) : PortGetOpenFileName(&ofn);
        m_stepsRun = script.Done();
        return ok;
    }
    // Makes a step that posts one WM_CHAR for each UTF-16 unit. The text is captured by value
    // because the step runs later, when the caller's string may be gone.
    static std::function<void()> Type(const std::u16string& text) {
        return [text] {
            for (char16_t c : text)
                PortWindowPost(PortFileDialogWindow(), WM_CHAR, c, 0);
        };
    }
    std::string Result() const { return TestUtf8(m_file); }
    std::string m_base, m_dir;
    std::u16string m_wdir;
    wchar m_file[260];
};

TEST_F(FileDialogTest, ScriptedAnswersGoThroughTheChoosersRules) {
    CTestLogCapture log;
    const std::string donnees = m_dir + "/donn\xc3\xa9" "es.txt";
    // One answer and what should become of it. The path is compared only when ok is true.
    struct Case {
        const char* name;
        bool save;
        u32 flags;
        const wchar* defExt;
        std::u16string answer;
        bool ok;
        std::string path;
    } cases[] = {
        {"absolute", false, OFN_FILEMUSTEXIST, nullptr, TestWide(donnees.c_str()), true, donnees},
        {"relative to the start", false, OFN_FILEMUSTEXIST, nullptr, u"donn\u00e9es.txt", true, donnees},
        {"dot segments", false, OFN_FILEMUSTEXIST, nullptr, u"sub_\u00fc/../donn\u00e9es.txt", true, donnees},
        {"must exist", false, OFN_FILEMUSTEXIST, nullptr, u"missing.txt", false, ""},
        {"folder must exist", true, OFN_PATHMUSTEXIST, nullptr, u"nowhere/a.txt", false, ""},
        {"default extension", true, 0, u"xml", u"a", true, m_dir + "/a.xml"},
        {"own extension kept", true, 0, u"xml", u"a.txt", true, m_dir + "/a.txt"},
        {"a folder is no file", true, 0, nullptr, u"sub_\u00fc", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PortFileDialogQueueAnswer(c.answer.c_str());
        PortOpenFileName ofn = Ofn(m_wdir + u"/start.txt", c.flags, c.defExt);
        const bool ok = c.save ? PortGetSaveFileName(&ofn) : PortGetOpenFileName(&ofn);
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(Result(), c.path);
        }
    }
    EXPECT_TRUE(log.Saw("File not found: missing.txt"));
    // Cancel, and a path that does not fit the buffer.
    PortFileDialogQueueAnswer(nullptr);
    PortOpenFileName ofn = Ofn(u"", 0);
    EXPECT_FALSE(PortGetOpenFileName(&ofn));
    PortFileDialogQueueAnswer(TestWide(donnees.c_str()).c_str());
    ofn = Ofn(u"", 0);
    // The path is far longer than 10 units. It has to be refused, not cut to fit.
    ofn.fileChars = 10;
    EXPECT_FALSE(PortGetOpenFileName(&ofn));
    EXPECT_TRUE(log.Saw("too long"));
    // Refused answers are used up too, so none is left over for a later call.
    EXPECT_EQ(PortFileDialogQueuedAnswers(), 0u);
    EXPECT_EQ(PortWindowFind(u"ZentorixFileChooser", nullptr), nullptr);
}

TEST_F(FileDialogTest, TheLastConfirmedFolderIsRemembered) {
    // With no flags set, x.bin need not exist; only its folder matters for the next call.
    PortFileDialogQueueAnswer((m_wdir + u"/sub_\u00fc/x.bin").c_str());
    PortOpenFileName ofn = Ofn(u"", 0);
    ASSERT_TRUE(PortGetSaveFileName(&ofn));
    // A name without a folder starts where the last one ended.
    PortFileDialogQueueAnswer(u"y.bin");
    ofn = Ofn(u"plain.bin", 0);
    ASSERT_TRUE(PortGetSaveFileName(&ofn));
    EXPECT_EQ(Result(), m_dir + "/sub_\xc3\xbc/y.bin");
}

TEST_F(FileDialogTest, TheWindowListsFiltersAndChoosesWithKeys) {
    std::vector<std::u16string> shown;
    // "..", the folder, then the text file (b.dat is filtered out).
    EXPECT_TRUE(Run(Ofn(m_wdir + u"/", OFN_FILEMUSTEXIST), false,
                    {[] { ModalKey(VK_DOWN); }, [] { ModalKey(VK_DOWN); }, [] { ModalKey(VK_DOWN); },
                     [] { ModalKey(VK_DOWN); },  // stays on the last entry
                     [] { ModalKey(VK_RETURN); }}));
    // Had the fourth Down wrapped to "..", Enter would not have chosen the text file.
    EXPECT_EQ(Result(), m_dir + "/donn\xc3\xa9" "es.txt");
    // A click on the filter shows every file; the typed name is chosen.
    EXPECT_TRUE(Run(Ofn(m_wdir + u"/", OFN_FILEMUSTEXIST), false,
                    {[] {
                         PortRect r;
                         // The parts go by number: 2 is the filter here, and the other tests use 1
                         // for the list and 4 for Cancel.
                         ASSERT_TRUE(PortFileDialogPartRect(2, &r));
                         ModalPointAt(r);
                         ModalClick();
                     },
                     Type(u"b.dat"), [] { ModalKey(VK_RETURN); }}));
    EXPECT_EQ(Result(), m_dir + "/b.dat");
}

TEST_F(FileDialogTest, TheWindowGoesIntoFoldersAndAddsTheDefaultExtension) {
    EXPECT_TRUE(Run(Ofn(m_wdir + u"/", 0, u"xml"), true,
                    {Type(u"sub_\u00fc"), [] { ModalKey(VK_RETURN); }, Type(u"neu"), [] { ModalKey(VK_RETURN); }}));
    // The first Enter opens the typed folder and leaves the chooser open with an empty name; the
    // second takes "neu" and adds ".xml".
    EXPECT_EQ(Result(), m_dir + "/sub_\xc3\xbc/neu.xml");
    // Double-clicking the folder row goes in too; editing keys work.
    EXPECT_TRUE(Run(Ofn(m_wdir + u"/", 0, u"xml"), true,
                    {[] {
                         PortRect list;
                         ASSERT_TRUE(PortFileDialogPartRect(1, &list));
                         // The first row is "..", so the second is the folder. The mouse stays put
                         // between the two clicks, which makes them a double click.
                         PortInputSendMouseMove(list.left + 20, list.top + 26);  // the second row
                         ModalClick();
                         ModalClick();
                     },
                     Type(u"abX"), [] { ModalKey(VK_BACK); }, [] { ModalKey(VK_HOME); }, Type(u"z"),
                     [] { ModalKey(VK_RETURN); }}));
    // "abX" loses its X to Backspace, Home moves to the front and "z" goes in there: "zab", then
    // the extension.
    EXPECT_EQ(Result(), m_dir + "/sub_\xc3\xbc/zab.xml");
}

TEST_F(FileDialogTest, TheWindowRefusesMissingFilesAndCancels) {
    // A missing name keeps the chooser open; Escape cancels it.
    EXPECT_FALSE(Run(Ofn(m_wdir + u"/", OFN_FILEMUSTEXIST), false,
                     {Type(u"nope.txt"), [] { ModalKey(VK_RETURN); },
                      [] { EXPECT_TRUE(PortFileDialogWindow()); }, [] { ModalKey(VK_ESCAPE); }}));
    // All four steps and no close: Enter on the missing name did not end the chooser, Escape did.
    EXPECT_EQ(m_stepsRun, 4u);
    // The Cancel button.
    EXPECT_FALSE(Run(Ofn(m_wdir + u"/", 0), false, {[] {
                         PortRect r;
                         ASSERT_TRUE(PortFileDialogPartRect(4, &r));
                         ModalPointAt(r);
                         ModalClick();
                     }}));
    EXPECT_EQ(m_stepsRun, 1u);
    // The buffer keeps the initial name on cancel.
    EXPECT_EQ(Result(), m_dir + "/");
}

TEST_F(FileDialogTest, WithoutAWindowAndAnswerTheChooserCancelsAtOnce) {
    CTestLogCapture log;
    PortToolWindowsInstall(false);
    PortOpenFileName ofn = Ofn(u"", 0);
    EXPECT_FALSE(PortGetOpenFileName(&ofn));
    EXPECT_TRUE(log.Saw("no display"));
    // A null buffer and a null struct must give a plain false too.
    ofn.file = nullptr;
    EXPECT_FALSE(PortGetSaveFileName(&ofn));
    EXPECT_FALSE(PortGetSaveFileName(nullptr));
}

TEST_F(FileDialogTest, FilterListsAreReadWithinBounds) {
    // A list without its final empty text, cut off by the bounds: the pairs
    // before are used, nothing is read past 4096 units.
    std::vector<wchar> big(5000, u'x');
    big[4] = 0;                // "xxxx" text
    big[9] = 0;                // "xxxx" pattern
    big.back() = 0;            // the rest is one text of 4990 units
    PortOpenFileName ofn = Ofn(m_wdir + u"/", 0);
    // Replaces the list set by Ofn; the vector outlives the call to Run.
    ofn.filter = big.data();
    ofn.filterIndex = 7;       // past the pairs: the first
    EXPECT_FALSE(Run(ofn, false, {[] { ModalKey(VK_ESCAPE); }}));
    // The step ran, so the chooser did open with this list, and Escape alone closed it.
    EXPECT_EQ(m_stepsRun, 1u);
}

}  // namespace

namespace {

// Answers are queued from other threads while boxes and choosers take them:
// every answer is taken once, in the order queued by each thread.
TEST(DialogAnswers, ThreadsQueueWhileDialogsTakeThem) {
    // There is no fixture here, so the test starts the system and empties both queues itself.
    ASSERT_FALSE(PortWindowStartup(PORT_WINDOW_HEADLESS));
    PortMessageBoxClearAnswers();
    PortFileDialogClearAnswers();
    constexpr int kPerThread = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Thread 0 queues only yes and a path, thread 1 only no and a cancel, so each kind
                // of result can be counted against its source.
                PortMessageBoxQueueAnswer(t == 0 ? PORT_ID_YES : PORT_ID_NO);
                PortFileDialogQueueAnswer(t == 0 ? u"/tmp/zx_answer.txt" : nullptr);
            }
        });
    int yes = 0, no = 0, paths = 0, cancels = 0;
    wchar file[64];
    for (int taken = 0; taken < 2 * kPerThread;) {
        // Taking from an empty queue would give a refusal that looks like a queued no or cancel.
        // This thread is the only taker, so an answer seen here is still there for the calls
        // below.
        if (!PortMessageBoxQueuedAnswers() || !PortFileDialogQueuedAnswers()) {
            std::this_thread::yield();
            continue;
        }
        const int r = PortMessageBox(nullptr, u"?", u"", PORT_MB_YESNO);
        yes += r == PORT_ID_YES;
        no += r == PORT_ID_NO;
        file[0] = 0;
        PortOpenFileName ofn = {nullptr, nullptr, nullptr, 0, file, 64, 0, nullptr};
        const bool ok = PortGetSaveFileName(&ofn);
        paths += ok;
        cancels += !ok;
        ++taken;
    }
    for (std::thread& thread : threads)
        thread.join();
    // 800 answers went into each queue, 400 of each kind; a lost or doubled one would upset these
    // counts.
    EXPECT_EQ(yes, kPerThread);
    EXPECT_EQ(no, kPerThread);
    EXPECT_EQ(paths, kPerThread);
    EXPECT_EQ(cancels, kPerThread);
    EXPECT_EQ(PortMessageBoxQueuedAnswers(), 0u);
    EXPECT_EQ(PortFileDialogQueuedAnswers(), 0u);
    PortWindowShutdown();
}

}  // namespace

namespace {

// A list whose last pair has no pattern ends there: nothing is read past
// its final zero unit (an exact-size copy, so a read beyond shows).
TEST(FileDialogFilters, AListEndingWithoutAPatternIsNotReadPastItsEnd) {
    ASSERT_FALSE(PortWindowStartup(PORT_WINDOW_HEADLESS));
    // In turn: a label with an empty pattern, a full pair followed by such a label, and an empty
    // list.
    const wchar lists[][8] = {{u'A', 0, 0}, {u'A', 0, u'*', 0, u'B', 0, 0}, {0}};
    // Units up to and including the last zero that counts. The rows are padded with zeros to 8,
    // and copying that padding would hide a read past the end.
    const size_t sizes[] = {3, 7, 1};
    for (size_t i = 0; i < 3; ++i) {
        std::unique_ptr<wchar[]> exact(new wchar[sizes[i]]);
        std::copy(lists[i], lists[i] + sizes[i], exact.get());
        wchar file[64] = {};
        PortOpenFileName ofn = {nullptr, nullptr, exact.get(), 1, file, 64, 0, nullptr};
        PortFileDialogQueueAnswer(u"/tmp/zx_filter_answer.txt");
        // The odd list must not spoil the call. With no flags set, the answered file need not
        // exist.
        EXPECT_TRUE(PortGetSaveFileName(&ofn));
        EXPECT_EQ(std::u16string(file), u"/tmp/zx_filter_answer.txt");
    }
    PortWindowShutdown();
}

}  // namespace
