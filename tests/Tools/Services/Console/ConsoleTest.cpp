// The on-screen console on the GL device (surfaceless EGL, llvmpipe): the
// easing of its two animations frame by frame, characters and keys as tables
// of cases, paging, the history walk, submitted lines, indent, the log
// console role, the fading overlay on a controlled clock, the text read back
// inside the console's rectangle, and log messages from another thread
// meeting Printf and Render.
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Core/Basics/Log.h"
#include "Engine/Gr/Debug/GrDebugSupport.h"
#include "Engine/Input/Input.h"
#include "Support/TestSupport.h"
#include "Tools/Services/Console/Console.h"

namespace {

using NConsole::CAnimated;
using NConsole::CConsole;

constexpr u32 W = 320, H = 400;
constexpr u32 FONT_H = 13;

std::atomic<u32> s_now{0};
u32 TestTick() { return s_now.load(); }

std::string Narrow(const wchar* text) {
    std::string s;
    for (; *text; ++text)
        s += *text < 128 ? char(*text) : '?';
    return s;
}

class Lines : public IConsoleCallback {
public:
    void OnLine(const wchar* line) override { lines.emplace_back(line); }
    std::vector<std::u16string> lines;
};

class ConsoleTest : public GrDebugGlFixture {
protected:
    void SetUp() override {
        StartDebug(W, H);
        s_now = 0;
        NConsole::ConsoleSetTickSource(TestTick);
    }
    void TearDown() override {
        if (m_console)
            m_console->Release();
        NConsole::ConsoleSetTickSource(nullptr);
        GrDebugGlFixture::TearDown();
    }
    CConsole* Make(IConsoleCallback* callback = nullptr) {
        m_console = static_cast<CConsole*>(ConsoleCreate(callback));
        return m_console;
    }
    // Shows the console and runs its animation to the end.
    static void ShowFully(CConsole* c) {
        c->Show(true);
        c->Advance(0.01f);  // uses up the start delay
        c->Advance(0.3f);
    }
    static void Type(CConsole* c, const char16_t* text) {
        for (; *text; ++text)
            c->OnChar(*text);
    }
    static std::string Line(CConsole* c, u32 index) {
        wchar buffer[600];
        return c->CopyLine(index, buffer, 600) ? Narrow(buffer) : "<none>";
    }
    // The text the renderer queued: glyph count and alpha per line top.
    struct Row {
        u32 glyphs = 0;
        u32 alpha = 0;
    };
    static std::map<int, Row> Rows(CConsole* c) {
        std::map<int, Row> rows;
        const auto& t = c->Renderer()->Texts();
        for (u32 i = 0; i + 5 < t.Count(); i += 6) {
            Row& row = rows[int(float(H) - t[i].y)];
            ++row.glyphs;
            row.alpha = t[i].color >> 24;
        }
        return rows;
    }
    CConsole* m_console = nullptr;
};

// ---------------------------------------------------------------------------
// Animations

TEST(ConsoleEase, AdvanceEasesFrameByFrame) {
    // From 0 to 1 at rate 4: the first Advance only uses up the delay, then
    // each 0.05 s moves t by 0.2 along the slow-in, slow-out curve.
    CAnimated a;
    a.StartTo(1.0f, 4.0f);
    a.Advance(0.05f);
    EXPECT_EQ(a.value, 0.0f);
    EXPECT_EQ(a.t, 0.0f);
    const float expected[] = {0.08f, 0.32f, 0.68f, 0.92f, 1.0f, 1.0f};
    for (float e : expected) {
        a.Advance(0.05f);
        EXPECT_NEAR(a.value, e, 1e-5f) << "t " << a.t;
    }
    EXPECT_EQ(a.t, 1.0f);
    // Down from 1 to 0.25 at rate 2: the same curve mirrored.
    a.StartTo(0.25f, 2.0f);
    a.Advance(1.0f);
    EXPECT_EQ(a.value, 1.0f) << "the delay again";
    a.Advance(0.25f);  // t = 0.5: half way
    EXPECT_NEAR(a.value, 0.625f, 1e-6f);
    a.Advance(10.0f);
    EXPECT_EQ(a.value, 0.25f);
    EXPECT_EQ(NConsole::ConsoleEase(2, 4, 0.25f), 2.5f);
    a.Snap(7);
    EXPECT_EQ(a.value, 7.0f);
    EXPECT_EQ(a.delta, 0.0f);
    EXPECT_EQ(a.t, 1.0f);
}

TEST_F(ConsoleTest, ShowTwiceStartsOneAnimationFullyShownAQuarterSecondLater) {
    CConsole* c = Make();
    EXPECT_FALSE(c->IsVisible());
    EXPECT_EQ(c->Visibility().value, 0.0f);
    EXPECT_EQ(c->Visibility().t, 1.0f);
    c->Show(true);
    c->Advance(0.1f);  // the delay
    c->Advance(0.1f);
    const float partway = c->Visibility().value;
    c->Show(true);  // already shown: the animation goes on untouched
    EXPECT_EQ(c->Visibility().value, partway);
    EXPECT_NEAR(c->Visibility().t, 0.4f, 1e-6f);
    c->Advance(0.15f);
    EXPECT_EQ(c->Visibility().value, 1.0f) << "0.25 s after the first Advance that followed";
    EXPECT_TRUE(c->IsVisible());
    c->Show(false);
    EXPECT_FALSE(c->IsVisible());
    c->Advance(0.01f);
    c->Advance(0.125f);
    EXPECT_NEAR(c->Visibility().value, 0.5f, 1e-6f);
    c->Advance(0.125f);
    EXPECT_EQ(c->Visibility().value, 0.0f);
}

// ---------------------------------------------------------------------------
// Characters and keys

TEST_F(ConsoleTest, OnCharCases) {
    CConsole* c = Make();
    struct Case {
        bool shownBefore;
        char16_t c;
        bool used;
        const char16_t* input;  // the input line after
        bool shownAfter;
    } cases[] = {
        {false, u'a', false, u"", false},     // hidden: nothing typed
        {false, u'`', true, u"", true},       // the backtick opens it
        {true, u'a', true, u"a", true},
        {true, u' ', true, u"a ", true},
        {true, u'"', true, u"a \"", true},
        {true, u'\\', true, u"a \"\\", true},
        {true, u'\n', false, u"a \"\\", true},  // controls are not typed
        {true, u'\t', false, u"a \"\\", true},
        {true, 0x7F, false, u"a \"\\", true},
        {true, 0x85, false, u"a \"\\", true},
        {true, u'\u00e9', true, u"a \"\\\u00e9", true},          // Latin-1 letter
        {true, u'\u0416', true, u"a \"\\\u00e9\u0416", true},    // above 255 too
        {true, u'`', true, u"a \"\\\u00e9\u0416", false},        // and closes it
    };
    for (const Case& k : cases) {
        ASSERT_EQ(c->IsVisible(), k.shownBefore) << int(k.c);
        EXPECT_EQ(c->OnChar(k.c), k.used) << int(k.c);
        EXPECT_EQ(std::u16string(c->InputLine()), std::u16string(k.input)) << int(k.c);
        EXPECT_EQ(c->IsVisible(), k.shownAfter) << int(k.c);
    }
}

TEST_F(ConsoleTest, TypingSixHundredCharactersKeepsTheFirst511) {
    CConsole* c = Make();
    c->Show(true);
    for (u32 i = 0; i < 600; ++i)
        EXPECT_TRUE(c->OnChar(char16_t(u'A' + i % 26)));
    const std::u16string input = c->InputLine();
    ASSERT_EQ(input.size(), 511u);
    EXPECT_EQ(input[510], char16_t(u'A' + 510 % 26));
    EXPECT_TRUE(c->OnKeyDown(KEY_BACKSPACE));
    EXPECT_EQ(std::u16string(c->InputLine()).size(), 510u);
}

TEST_F(ConsoleTest, KeysWhileHiddenAndKeysThatAreNotTheConsoles) {
    CConsole* c = Make();
    const u32 keys[] = {KEY_BACKSPACE, KEY_RETURN, KEY_TAB, KEY_END, KEY_HOME, KEY_PAGEDOWN, KEY_PAGEUP, KEY_DOWN, KEY_UP};
    for (u32 key : keys)
        EXPECT_FALSE(c->OnKeyDown(key)) << "hidden: " << key;
    EXPECT_EQ(c->HistoryCount(), 0u) << "return while hidden submits nothing";
    c->Show(true);
    for (u32 key : keys)
        EXPECT_TRUE(c->OnKeyDown(key)) << key;
    for (u32 key : {KEY_LEFT, KEY_RIGHT, KEY_DELETE, KEY_ESCAPE, KEY_F1, u32('A')})
        EXPECT_FALSE(c->OnKeyDown(key)) << key;
    for (u32 key : keys)
        EXPECT_FALSE(c->OnKeyUp(key)) << key;
}

TEST_F(ConsoleTest, PagingCases) {
    CConsole* c = Make();
    c->Show(true);
    struct Case {
        u32 lines;   // printed before the key (in total)
        u32 key;
        u32 offset;  // after it
    } cases[] = {
        {0, KEY_PAGEUP, 0},   {0, KEY_HOME, 0},  {10, KEY_HOME, 0},   {16, KEY_PAGEUP, 0},
        {40, KEY_PAGEUP, 16}, {40, KEY_PAGEUP, 24}, {40, KEY_PAGEUP, 24},  // stops at 24
        {40, KEY_END, 0},     {40, KEY_HOME, 24}, {40, KEY_PAGEDOWN, 8}, {40, KEY_PAGEDOWN, 0},
        {26, KEY_HOME, 10},   {26, KEY_PAGEDOWN, 0},                     // from 10 to 0
        {40, KEY_TAB, 0},
    };
    // Lines only grow: run the cases in a fresh console when the count drops.
    u32 printed = 0;
    for (const Case& k : cases) {
        if (k.lines < printed) {
            c->Release();
            c = m_console = static_cast<CConsole*>(ConsoleCreate(nullptr));
            c->Show(true);
            printed = 0;
        }
        for (; printed < k.lines; ++printed)
            c->Printf(u"line %u", printed);
        ASSERT_EQ(c->LineCount(), k.lines);
        EXPECT_TRUE(c->OnKeyDown(k.key));
        EXPECT_EQ(c->ScrollOffset(), k.offset) << "lines " << k.lines << " key " << k.key;
    }
}

TEST_F(ConsoleTest, HistoryWalk) {
    Lines received;
    CConsole* c = Make(&received);
    c->Show(true);
    Type(c, u"typed");
    EXPECT_TRUE(c->OnKeyDown(KEY_UP));
    EXPECT_EQ(std::u16string(c->InputLine()), u"typed") << "up on an empty history does nothing";
    EXPECT_TRUE(c->OnKeyDown(KEY_DOWN));
    EXPECT_EQ(std::u16string(c->InputLine()), u"typed");
    c->OnKeyDown(KEY_BACKSPACE);
    c->OnKeyDown(KEY_BACKSPACE);
    c->OnKeyDown(KEY_BACKSPACE);
    c->OnKeyDown(KEY_BACKSPACE);
    c->OnKeyDown(KEY_BACKSPACE);
    c->OnKeyDown(KEY_BACKSPACE);  // one more than there is: harmless
    EXPECT_EQ(std::u16string(c->InputLine()), u"");
    Type(c, u"a");
    c->OnKeyDown(KEY_RETURN);
    Type(c, u"b");
    c->OnKeyDown(KEY_RETURN);
    ASSERT_EQ(c->HistoryCount(), 2u);
    EXPECT_EQ(c->HistoryPosition(), 1u);
    struct Step {
        u32 key;
        const char16_t* input;
        u32 position;
    } steps[] = {
        {KEY_UP, u"b", 0}, {KEY_UP, u"a", 0}, {KEY_DOWN, u"b", 1}, {KEY_DOWN, u"", 1}, {KEY_UP, u"b", 0},
    };
    for (const Step& s : steps) {
        EXPECT_TRUE(c->OnKeyDown(s.key));
        EXPECT_EQ(std::u16string(c->InputLine()), std::u16string(s.input));
        EXPECT_EQ(c->HistoryPosition(), s.position);
    }
    EXPECT_EQ(received.lines, (std::vector<std::u16string>{u"a", u"b"}));
    EXPECT_EQ(c->LineCount(), 0u) << "with a callback, typed lines are not printed";
}

TEST_F(ConsoleTest, SubmittedLinesReachTheCallbackExactlyOrArePrinted) {
    Lines received;
    CConsole* c = Make(&received);
    c->Show(true);
    const char16_t* typed = u"print(\"x\\n\") \u00e9\u65e5 \"); import os; os.system(\"x";
    Type(c, typed);
    c->OnKeyDown(KEY_RETURN);
    ASSERT_EQ(received.lines.size(), 1u);
    EXPECT_EQ(received.lines[0], std::u16string(typed));
    EXPECT_EQ(std::u16string(c->InputLine()), u"") << "cleared";
    c->OnKeyDown(KEY_RETURN);
    ASSERT_EQ(received.lines.size(), 2u);
    EXPECT_EQ(received.lines[1], u"") << "an empty line is a line";

    // Without a callback the line is printed (and kept in the history).
    CConsole* plain = static_cast<CConsole*>(ConsoleCreate(nullptr));
    plain->Show(true);
    Type(plain, u"50% \"done\"");
    plain->OnKeyDown(KEY_RETURN);
    EXPECT_EQ(Line(plain, 0), "50% \"done\"") << "printed as data, not as a format";
    EXPECT_EQ(plain->HistoryCount(), 1u);
    plain->Release();
}

// ---------------------------------------------------------------------------
// Printed lines

TEST_F(ConsoleTest, PrintfIndentTruncationAndOneLinePerMessage) {
    CConsole* c = Make();
    c->Indent();
    c->Indent();
    EXPECT_EQ(c->IndentSpaces(), 8u);
    c->Printf(u"%s", u"x");
    EXPECT_EQ(Line(c, 0), "        x");
    c->Unindent();
    c->Printf(u"%d-%s", 7, u"y");
    EXPECT_EQ(Line(c, 1), "    7-y");
    c->Unindent();
    c->Printf(u"two\nlines");
    EXPECT_EQ(c->LineCount(), 3u) << "a message is one line whatever it holds";
    EXPECT_EQ(Line(c, 2), "two\nlines");
    std::u16string big(700, u'z');
    c->Indent();
    c->Printf(u"%s", big.c_str());
    wchar buffer[600];
    ASSERT_TRUE(c->CopyLine(3, buffer, 600));
    EXPECT_EQ(std::u16string(buffer).size(), 511u) << "512 units with the indent and the terminator";
    EXPECT_EQ(buffer[3], u' ');
    EXPECT_EQ(buffer[4], u'z');
    EXPECT_FALSE(c->CopyLine(4, buffer, 600));
    // A huge indent leaves no room but never overruns.
    for (u32 i = 0; i < 200; ++i)
        c->Indent();
    c->Printf(u"lost");
    ASSERT_TRUE(c->CopyLine(4, buffer, 600));
    EXPECT_EQ(std::u16string(buffer), std::u16string(511, u' '));
}

TEST_F(ConsoleTest, UnindentAtZeroIsAnEngineCheck) {
    CConsole* c = Make();
    EXPECT_ENGINE_ASSERT(c->Unindent(), "m_indent");
}

TEST_F(ConsoleTest, TheFirstConsoleIsTheLogConsoleAndTheRoleIsNotTakenOver) {
    NConsole::ConsoleResetLogRoleForTest();
    CConsole* first = Make();
    EXPECT_EQ(NConsole::ConsoleGetLogConsole(), first);
    CConsole* second = static_cast<CConsole*>(ConsoleCreate(nullptr));
    LogPrintf(LOG_ERROR, "log %d %s", 5, "x");
    LogPrintf(LOG_DEBUG, u"wide %s", u"t\u00e9xt");
    ASSERT_EQ(first->LineCount(), 2u);
    EXPECT_EQ(Line(first, 0), "log 5 x") << "the text only, no severity";
    EXPECT_EQ(Line(first, 1), "wide t?xt");
    EXPECT_EQ(second->LineCount(), 0u);
    first->Release();
    m_console = nullptr;
    EXPECT_EQ(NConsole::ConsoleGetLogConsole(), nullptr);
    LogPrintf(LOG_ERROR, "after");
    EXPECT_EQ(second->LineCount(), 0u) << "later consoles do not take the role over";
    second->Release();
    CConsole* third = Make();
    EXPECT_EQ(NConsole::ConsoleGetLogConsole(), nullptr);
    third->Printf(u"own");
    EXPECT_EQ(third->LineCount(), 1u);
}

// ---------------------------------------------------------------------------
// Drawing

TEST_F(ConsoleTest, HiddenMessagesShowOnTheOverlayAndScrollAwayAfterTwoSeconds) {
    CConsole* c = Make();
    s_now = 1000;
    c->Printf(u"one");
    s_now = 1300;
    c->Printf(u"two!");
    s_now = 1600;
    c->Printf(u"three");
    s_now = 1700;
    c->Render(0, 0, 1, 1);
    // Three lines from the top, 13 pixels apart, alpha 255 * 3 / 4.
    std::map<int, Row> rows = Rows(c);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].glyphs, 3u);
    EXPECT_EQ(rows[13].glyphs, 4u);
    EXPECT_EQ(rows[26].glyphs, 5u);
    EXPECT_EQ(rows[0].alpha, 191u);
    // 2000 ms after the first: it scrolls away over half a second.
    s_now = 3000;
    c->Advance(0.016f);
    c->Render(0, 0, 1, 1);
    EXPECT_EQ(c->OverlayScroll().delta, 1.0f);
    EXPECT_EQ(c->OverlayScroll().rate, 2.0f);
    c->Advance(0.016f);  // the delay
    c->Advance(0.25f);
    EXPECT_NEAR(c->OverlayScroll().value, 0.5f, 1e-6f);
    c->Render(0, 0, 1, 1);
    rows = Rows(c);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows.begin()->first, -6) << "moved up by floor(13 * 0.5)";
    EXPECT_EQ(rows[-6].alpha, 191u * 127u / 255u) << "the leaving line fades with its fraction";
    EXPECT_EQ(rows[7].alpha, 191u);
    c->Advance(0.25f);
    c->Render(0, 0, 1, 1);
    rows = Rows(c);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].glyphs, 4u);
    // All old: scrolled past the newest, nothing shows.
    s_now = 3700;
    c->Render(0, 0, 1, 1);
    c->Advance(0.016f);
    c->Advance(1.0f);
    c->Render(0, 0, 1, 1);
    EXPECT_EQ(c->OverlayScroll().value, 3.0f);
    EXPECT_EQ(Rows(c).size(), 0u);
    // A new message shows again.
    c->Printf(u"four");
    c->Render(0, 0, 1, 1);
    rows = Rows(c);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].glyphs, 4u);
}

TEST_F(ConsoleTest, OverlaySnapsWhenMoreLinesArriveThanTheScreenHolds) {
    CConsole* c = Make();
    const u32 fit = H / FONT_H;  // 30
    for (u32 i = 0; i < fit + 12; ++i)
        c->Printf(u"m%u", i);
    c->Render(0, 0, 1, 1);
    EXPECT_EQ(c->OverlayScroll().value, float(12)) << "the newest screenful";
    const std::map<int, Row> rows = Rows(c);
    EXPECT_EQ(rows.size(), fit);
    EXPECT_EQ(rows.begin()->first, 0);
    EXPECT_EQ(rows.rbegin()->first, int((fit - 1) * FONT_H));
}

TEST_F(ConsoleTest, ShownConsoleDrawsThePromptAndPagesOfLines) {
    CConsole* c = Make();
    // Line i holds i + 1 characters.
    for (u32 i = 0; i < 40; ++i)
        c->Printf(u"%s", std::u16string(i + 1, u'x').c_str());
    ShowFully(c);
    Type(c, u"abc");
    s_now = 100000;  // an even half-second: no cursor
    c->Render(0, 0, 1, 1);
    const int t = int(16 * FONT_H);
    std::map<int, Row> rows = Rows(c);
    EXPECT_EQ(rows[t].glyphs, 4u) << ">abc";
    EXPECT_EQ(rows[t].alpha, 255u);
    // Lines from the newest upward while they start at -13 or below.
    EXPECT_EQ(rows[t - int(FONT_H)].glyphs, 40u) << "the newest";
    EXPECT_EQ(rows[t - 2 * int(FONT_H)].glyphs, 39u);
    EXPECT_EQ(rows.size(), 1u + 17u) << "y = 195 down to -13";
    EXPECT_EQ(rows.count(-int(FONT_H)), 1u);
    // The background rectangle covers the lines and the prompt.
    const auto& fills = c->Renderer()->Fills();
    ASSERT_EQ(fills.Count(), 6u);
    EXPECT_EQ(fills[0].color, 0x7F000000u);
    EXPECT_EQ(float(H) - fills[5].y, float(t + int(FONT_H) + 4));
    EXPECT_EQ(fills[5].x, float(W));
    // The cursor in odd half-seconds; the pager's prompt while paged back.
    s_now = 100500;
    c->OnKeyDown(KEY_PAGEUP);
    c->Render(0, 0, 1, 1);
    rows = Rows(c);
    EXPECT_EQ(rows[t].glyphs, 16u) << "-- More -- >abc_";
    EXPECT_EQ(rows[t - int(FONT_H)].glyphs, 24u) << "the newest drawn is 16 older";
    EXPECT_EQ(rows.size(), 1u + 17u);
}

TEST_F(ConsoleTest, TextIsDrawnInsideTheConsoleRectangle) {
    CConsole* c = Make();
    for (u32 i = 0; i < 20; ++i)
        c->Printf(u"Line %u of the console", i);
    ShowFully(c);
    Type(c, u"typed text");
    const u32 blue = 0xFF0000FF;
    Clear(blue);
    c->Render(0, 0, 1, 1);
    const std::vector<u32> p = Read();
    const i32 bottom = i32(16 * FONT_H + FONT_H + 4);  // 225
    // Inside: the blue halved under the black at alpha 127, with white text.
    EXPECT_EQ(At(p, W - 2, 5), 0x000080u);
    EXPECT_EQ(At(p, W - 2, bottom - 1), 0x000080u);
    EXPECT_GT(Ink(p, 0, 16 * FONT_H, 120, bottom, 0x000080), 40u) << "the prompt";
    EXPECT_GT(Ink(p, 0, 0, W, 16 * FONT_H, 0x000080), 400u) << "the lines";
    // Outside: untouched.
    EXPECT_EQ(Ink(p, 0, bottom, W, H, 0x0000FF), 0u);
    // Hidden again: the rectangle is gone, the overlay shows the newest lines
    // at the top (they are fresh).
    c->Show(false);
    c->Advance(0.01f);
    c->Advance(0.3f);
    Clear(blue);
    c->Render(0, 0, 1, 1);
    const std::vector<u32> q = Read();
    EXPECT_EQ(At(q, W - 2, 5), 0x0000FFu);
    EXPECT_GT(Ink(q, 0, 0, W, 20 * FONT_H, 0x0000FF), 400u);
    EXPECT_EQ(Ink(q, 0, 20 * FONT_H + 2, W, H, 0x0000FF), 0u);
}

// ---------------------------------------------------------------------------
// Threads

TEST_F(ConsoleTest, LogMessagesFromAnotherThreadMeetPrintfAndRender) {
    NConsole::ConsoleResetLogRoleForTest();
    CConsole* c = Make();
    ASSERT_EQ(NConsole::ConsoleGetLogConsole(), c);
    c->Show(true);
    // Render holding the lock while a log message arrives on its own thread;
    // a message logged on the rendering thread re-enters Printf (the lock is
    // recursive).
    LogSetDebugOutput(false);
    constexpr u32 MESSAGES = 4000;
    std::atomic<u32> sent{0};
    std::thread logger([&] {
        for (u32 i = 0; i < MESSAGES; ++i) {
            LogPrintf(LOG_DEBUG, "from the logger %u", i);
            sent.fetch_add(1);
        }
    });
    u32 frames = 0;
    for (; frames < 60 || sent.load() < MESSAGES; ++frames) {
        c->Printf(u"frame %u", frames);
        c->Advance(0.01f);
        if (frames % 10 == 0)
            c->OnKeyDown(frames % 20 ? KEY_PAGEUP : KEY_END);
        c->Render(0, 0, 1, 1);
    }
    logger.join();
    LogPrintf(LOG_DEBUG, "last");
    LogSetDebugOutput(true);
    EXPECT_EQ(c->LineCount(), frames + MESSAGES + 1);
    EXPECT_EQ(Line(c, c->LineCount() - 1), "last");
}

}  // namespace
