/*
 * Tests the input-method layer with a FakeIme in place of the system's one. A test sets fields of
 * the fake, sends a window message through Post and checks the InputRecords that come out; some
 * tests call the Ime functions directly instead. Records may carry a heap block that starts with a
 * 32-byte header, which the helpers of the fixture decode. Such blocks belong to the test once
 * popped, and it either frees them or passes them on to the event translation. The layer keeps
 * state between messages, among it the language, the edit text and the identified method, so the
 * order of the steps inside a test counts.
 */
#include "Core/Basics/Mem.h"
#include "Engine/Event/Event.h"
#include "Engine/Input/IME/Ime.h"
#include "Engine/Input/IME/ImeInternal.h"
#include "FakeIme.h"
#include "InputTestSupport.h"

namespace {

class ImeTest : public InputTest {
protected:
    // The fake is registered before ImeInit so that the layer meets it from its first call on. The
    // window comes from the base fixture, which therefore has to be set up first.
    void SetUp() override {
        InputTest::SetUp();
        PortImeSetBackend(&m_ime);
        ImeInit();
        ImeSetWindow(m_window);
        ImeEnable(m_window);
    }
    // Runs in the opposite order: the layer shuts down while the fake and the window still exist,
    // and the backend pointer is cleared before m_ime goes away with the fixture.
    void TearDown() override {
        ImeShutdown(m_window);
        PortImeSetBackend(nullptr);
        InputTest::TearDown();
    }
    // Posts a window message as the device window would and pops what it gave.
    std::vector<InputRecord> Post(u32 message, PortWParam wParam, PortLParam lParam) {
        InputPostMessage(m_window, message, wParam, lParam);
        return PopAll();
    }
    // Changes the fake's layout together with the message, so that the layer sees the same
    // language whether it looks at the message or asks the backend. The status record this causes
    // is thrown away.
    void Language(u32 layout) {
        m_ime.layout = layout;
        FreeAll(Post(WM_INPUTLANGCHANGE, 0, PortLParam(layout)));
    }
    // The pointers in the records are left as they are, so call this once for a list and do not
    // read its blocks afterwards.
    static void FreeAll(const std::vector<InputRecord>& records) {
        for (const InputRecord& r : records)
            if (r.data)
                MemFree(r.data);
    }
    // Returns a copy, which stays valid after the block has been freed.
    static ImeCompositionHeader Header(const InputRecord& r) {
        ImeCompositionHeader h;
        std::memcpy(&h, r.data, sizeof h);
        return h;
    }
    // The length comes from textBytes, which counts the terminator. The result therefore ends in a
    // zero character, and the expected strings are built with an explicit length.
    static std::u16string Text(const InputRecord& r) {
        ImeCompositionHeader h = Header(r);
        const wchar* text = reinterpret_cast<const wchar*>(static_cast<const u8*>(r.data) + 32);
        return std::u16string(text, h.textBytes / 2);
    }
    // Decodes a candidate block: eight header words, then header[6] terminated strings packed one
    // after another. header must have room for eight words.
    static std::vector<std::u16string> Strings(const InputRecord& r, u32* header) {
        std::memcpy(header, r.data, 32);
        std::vector<std::u16string> out;
        const wchar* p = reinterpret_cast<const wchar*>(static_cast<const u8*>(r.data) + 32);
        for (u32 i = 0; i < header[6]; ++i) {
            std::u16string s(p);
            out.push_back(s);
            // The extra 1 steps over the terminator to the start of the next string.
            p += s.size() + 1;
        }
        return out;
    }
    FakeIme m_ime;
};

TEST_F(ImeTest, CompositionThenResultsAccumulateInTheEditText) {
    EXPECT_EQ(m_ime.associated.back(), true);  // entry on after ImeEnable
    m_ime.layout = 0x04110411;
    auto status = Post(WM_INPUTLANGCHANGE, 0, 0x04110411);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].type, u32(INPUT_IME_STATUS));
    EXPECT_EQ(status[0].value, 1u);
    EXPECT_EQ(status[0].flags, IME_LANG_JAPANESE);

    m_ime.composition = u"\u304b\u306a\u3072";
    m_ime.cursor = 2;
    // One attribute for each character and a fourth beyond the text, which must not show up in a
    // run. The clause list holds boundaries, so 0, 2, 3 means the two clauses [0, 2) and [2, 3).
    m_ime.attributes = {1, 1, 2, 9};
    m_ime.clauses = {0, 2, 3};
    auto comp = Post(WM_IME_COMPOSITION, 0, GCS_COMPSTR | GCS_CURSORPOS);
    ASSERT_EQ(comp.size(), 1u);
    ASSERT_EQ(comp[0].type, u32(INPUT_IME_COMPOSITION));
    ImeCompositionHeader h = Header(comp[0]);
    // While composing, start and end enclose the three composed characters, and the caret takes
    // the fake's cursor, 2.
    EXPECT_EQ(h.start, 0u);
    EXPECT_EQ(h.end, 3u);
    EXPECT_EQ(h.caret, 2u);
    EXPECT_EQ(h.composing, 1u);
    EXPECT_EQ(h.korean, 0u);
    ASSERT_EQ(h.runCount, 2u);
    // Each run is three words, start, end and attribute: 2 * 12 = 24 bytes. The clauses above
    // become (0, 2, 1) and (2, 3, 2).
    EXPECT_EQ(h.runBytes, 24u);
    u32 runs[6];
    // The runs follow the text directly, here at 32 + 4 * 2 = byte 40.
    std::memcpy(runs, static_cast<const u8*>(comp[0].data) + 32 + h.textBytes, sizeof runs);
    EXPECT_EQ(runs[0], 0u);
    EXPECT_EQ(runs[1], 2u);
    EXPECT_EQ(runs[2], 1u);
    EXPECT_EQ(runs[3], 2u);
    EXPECT_EQ(runs[4], 3u);
    EXPECT_EQ(runs[5], 2u);
    // The length 4 is needed because a string built from the bare literal would stop before the
    // zero character.
    EXPECT_EQ(Text(comp[0]), std::u16string(u"\u304b\u306a\u3072\0", 4));
    FreeAll(comp);

    m_ime.result = u"\u4eee\u540d";
    auto res = Post(WM_IME_COMPOSITION, 0, GCS_RESULTSTR);
    ASSERT_EQ(res.size(), 1u);
    h = Header(res[0]);
    // The two result characters replace the three composed ones, and the range collapses behind
    // them at 2.
    EXPECT_EQ(h.start, 2u);
    EXPECT_EQ(h.end, 2u);
    EXPECT_EQ(h.composing, 0u);
    EXPECT_EQ(Text(res[0]), std::u16string(u"\u4eee\u540d\0", 3));
    FreeAll(res);
    // No new composition is set up in between, so the next result is inserted at position 2 and
    // the text grows to three characters.
    m_ime.result = u"!";
    res = Post(WM_IME_COMPOSITION, 0, GCS_RESULTSTR);
    EXPECT_EQ(Text(res[0]), std::u16string(u"\u4eee\u540d!\0", 4));
    FreeAll(res);
    // The end of a composition collapses the range and reports the block.
    res = Post(WM_IME_ENDCOMPOSITION, 0, 0);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(Header(res[0]).composing, 0u);
    FreeAll(res);
    // Without an input context nothing is read and the message goes on.
    m_ime.context = false;
    InputOsMessage msg = {m_window, WM_IME_COMPOSITION, 0, GCS_RESULTSTR, nullptr};
    EXPECT_EQ(ImeFilterMessage(&msg), 1);  // still kept from the default procedure
    FreeAll(PopAll());
}

TEST_F(ImeTest, KoreanCompositionsCarryTheKoreanFlag) {
    // The low half of the layout is the language; 0x0412 is Korean.
    Language(0x04120412);
    m_ime.composition = u"\ud55c";
    m_ime.cursor = 1;
    auto comp = Post(WM_IME_COMPOSITION, 0, GCS_COMPSTR);
    ASSERT_EQ(comp.size(), 1u);
    EXPECT_EQ(Header(comp[0]).korean, 1u);
    EXPECT_EQ(Header(comp[0]).runCount, 0u);  // clauses are read for Japanese only
    FreeAll(comp);
}

// 200 results of 255 characters would make 51000, far above the bound of 16384. At 2 bytes a
// character the bound is 32768 bytes, which leaves room under the queue's 16-bit payload limit
// even with header and size word.
TEST_F(ImeTest, ResultsStayBoundedAndEveryBlockFitsInAnEvent) {
    Language(0x04110411);
    m_ime.result = std::u16string(255, u'x');
    for (int i = 0; i < 200; ++i) {
        // Goes straight to the filter, without popping records in between.
        InputOsMessage msg = {m_window, WM_IME_COMPOSITION, 0, GCS_RESULTSTR, nullptr};
        ImeFilterMessage(&msg);
    }
    auto res = Post(WM_IME_COMPOSITION, 0, GCS_RESULTSTR);
    // One record is expected although 201 results were delivered.
    ASSERT_EQ(res.size(), 1u);
    ImeCompositionHeader h = Header(res[0]);
    EXPECT_LE(h.textBytes, 2u * 16384u);
    EXPECT_EQ(h.start, h.end);
    EXPECT_EQ(h.end + 1, h.textBytes / 2);  // the range sits at the end, before the terminator
    // The whole block goes through the event queue.
    CEventQueue queue;
    // The block goes to the translation here, so this record is not passed to FreeAll.
    EventTranslateInput(&res[0], &queue);
    auto events = TakeEvents(queue);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].id, u32(Event::IME_COMPOSITION));
    // Edit-field positions beyond the text are held to it.
    ImeSetEditSelection(100000, 99999, 100001);
    m_ime.result = u"y";
    res = Post(WM_IME_COMPOSITION, 0, GCS_RESULTSTR);
    h = Header(res[0]);
    // The three positions set above lie far outside the text; had they been used unchecked, the
    // end would point past the block.
    EXPECT_LE(h.end, h.textBytes / 2);
    FreeAll(res);
}

TEST_F(ImeTest, CandidatePagesFollowTheLanguageRules) {
    // The first five numbers are what the fake reports, the last four what the record must hold.
    // In the first row selection 20 with pages of 9 lies on the page starting at 20 / 9 * 9 = 18,
    // and 25 - 18 = 7 strings are left to copy. In the third row a page of 12 is cut to 10.
    struct Case {
        u32 layout;
        u32 count, selection, listStart, listSize;
        u32 pageStart, pageSize, copied, shownSelection;
    } cases[] = {
        {0x04110411, 25, 20, 9, 9, 18, 9, 7, 20},          // Japanese: the page of the selection
        {0x04110411, 25, 9, 9, 9, 9, 9, 9, 9},             // selection at the list's page start
        {0x04110411, 25, 0, 0, 12, 0, 10, 10, 0},          // a page above 10 is cut
        {0x04120412, 5, 1, 0, 9, 0, 9, 5, 0xFFFFFFFFu},    // Korean hides the selection
    };
    for (const Case& c : cases) {
        Language(c.layout);
        m_ime.candidates.clear();
        // Each name encodes its index, cA, cB and so on, so the first string copied proves where
        // the page starts: 18 gives cS.
        for (u32 i = 0; i < c.count; ++i)
            m_ime.candidates.push_back(u"c" + std::u16string(1, char16_t(u'A' + i)));
        m_ime.selection = c.selection;
        m_ime.pageStart = c.listStart;
        m_ime.pageSize = c.listSize;
        // The last argument is a bit mask of lists: 1 stands for list 0 and 2 for list 1.
        auto recs = Post(WM_IME_NOTIFY, IMN_OPENCANDIDATE, 1);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].type, u32(INPUT_IME_CANDIDATES_OPENED));
        u32 header[8];
        auto strings = Strings(recs[0], header);
        EXPECT_EQ(header[1], c.count);
        // The header keeps the selection as an index into the whole list, not into the page: 20
        // stays 20 although the page starts at 18. Korean reports 0xFFFFFFFF instead.
        EXPECT_EQ(header[3], c.shownSelection);
        EXPECT_EQ(header[4], c.pageStart) << c.selection;
        EXPECT_EQ(header[5], c.pageSize);
        EXPECT_EQ(header[6], c.copied);
        ASSERT_EQ(strings.size(), c.copied);
        EXPECT_EQ(strings[0], u"c" + std::u16string(1, char16_t(u'A' + c.pageStart)));
        FreeAll(recs);
    }
    // Copying stops at the first character at or below a space.
    Language(0x04110411);
    m_ime.candidates = {u"first word", u"\u6f22\u5b57"};
    m_ime.selection = m_ime.pageStart = 0;
    auto recs = Post(WM_IME_NOTIFY, IMN_CHANGECANDIDATE, 1);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].type, u32(INPUT_IME_CANDIDATES_CHANGED));
    u32 header[8];
    auto strings = Strings(recs[0], header);
    EXPECT_EQ(strings[0], u"first");
    // Counted in bytes with terminators: "first" takes 5 + 1 characters and the two-character
    // candidate 2 + 1, so (6 + 3) * 2 = 18.
    EXPECT_EQ(header[7], (6u + 3u) * 2u);
    FreeAll(recs);
    // List 1 is not handled; closing list 0 makes a record.
    EXPECT_TRUE(Post(WM_IME_NOTIFY, IMN_OPENCANDIDATE, 2).empty());
    auto closed = Post(WM_IME_NOTIFY, IMN_CLOSECANDIDATE, 1);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].type, u32(INPUT_IME_CANDIDATES_CLOSED));
    m_ime.candidatesAvailable = false;  // an unreadable list makes no record
    EXPECT_TRUE(Post(WM_IME_NOTIFY, IMN_OPENCANDIDATE, 1).empty());
}

// The fake's own page start and size stay at 0 and 9 and are not what comes back. The lengths are
// 3, 4, 2, 5 and 1: the first three, 9 characters together, share a page, and the fourth, which
// would raise the sum to 14, opens the next one with the fifth. Selection 2 thus reports page 0 of
// size 3, and selection 3 page 3 of size 2.
TEST_F(ImeTest, SimplifiedChineseMethodsPageBySummedLengths) {
    m_ime.methodAvailable = true;
    m_ime.methodName = "MSSCIPYA.IME";
    // The major version sits in the high half and the minor in the low half.
    m_ime.versionMS = (5u << 16) | 3u;  // 5.3: a known version
    Language(0xE0040804);
    m_ime.candidates = {u"aaa", u"bbbb", u"cc", u"ddddd", u"e"};
    struct {
        u32 selection, pageStart, pageSize;
    } cases[] = {{2, 0, 3}, {3, 3, 2}};
    for (auto& c : cases) {
        m_ime.selection = c.selection;
        auto recs = Post(WM_IME_NOTIFY, IMN_OPENCANDIDATE, 1);
        ASSERT_EQ(recs.size(), 1u);
        u32 header[8];
        // Called for the header only; the strings are not looked at.
        Strings(recs[0], header);
        EXPECT_EQ(header[0], 0u);  // flag A: a known Simplified Chinese method
        EXPECT_EQ(header[3], c.selection);
        EXPECT_EQ(header[4], c.pageStart);
        EXPECT_EQ(header[5], c.pageSize);
        FreeAll(recs);
    }
}

TEST_F(ImeTest, StatusRecordsAndAlphanumericModes) {
    // The expected value has the open flag in its low half and, for Traditional Chinese, an
    // indicator number in its high half. That number is not simply part of the layout: 0xE003
    // gives 3, but 0xE020 gives 11. The fake reports open in every row, so a 0 comes from the
    // conversion mode alone.
    struct Case {
        u32 layout;
        u32 conversion;
        u32 value;
        u32 language;
    } cases[] = {
        {0x04110411, 0, 1, IME_LANG_JAPANESE},               // Japanese stays open
        {0x04120412, 0, 0, IME_LANG_KOREAN},                 // Korean alphanumeric: closed
        {0x04120412, IME_CMODE_NATIVE, 1, IME_LANG_KOREAN},
        {0xE0030404, IME_CMODE_NATIVE, (3u << 16) | 1, IME_LANG_CHT},  // indicator from the layout
        {0xE0200404, IME_CMODE_NATIVE, (11u << 16) | 1, IME_LANG_CHT},
        {0xE0050804, 0, 0, IME_LANG_CHS},
        {0x04090409, IME_CMODE_NATIVE, 1, IME_LANG_NONE},
    };
    for (const Case& c : cases) {
        // Both fields are set before the message, as the record is built from the layout and the
        // conversion mode together.
        m_ime.conversion = c.conversion;
        m_ime.layout = c.layout;
        auto recs = Post(WM_INPUTLANGCHANGE, 0, PortLParam(c.layout));
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].value, c.value) << std::hex << c.layout;
        EXPECT_EQ(recs[0].flags, c.language) << std::hex << c.layout;
        // The same through a conversion-mode notice.
        recs = Post(WM_IME_NOTIFY, IMN_SETCONVERSIONMODE, 0);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].value, c.value);
    }
    // Without an input context both the value and the language are 0, although the fake's layout
    // is still a real one. Only a context message with wParam 1 makes a record; with 0 there is
    // none.
    m_ime.context = false;
    auto recs = Post(WM_IME_SETCONTEXT, 1, 0);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].value, 0u);
    EXPECT_EQ(recs[0].flags, 0u);
    EXPECT_TRUE(Post(WM_IME_SETCONTEXT, 0, 0).empty());
}

TEST_F(ImeTest, HotKeysOfProcessedKeysAreEaten) {
    // Y is eaten with Control but not alone, F10 with Control, with or without Shift, but not
    // alone, F7 with Shift, and the Apps key without a modifier.
    struct Case {
        bool control, shift;
        u32 vk;
        int eaten;
    } cases[] = {
        {false, true, VK_F7, 1}, {true, true, VK_F10, 1}, {true, false, VK_F10, 1}, {false, false, VK_F10, 0},
        {false, false, VK_APPS, 1}, {true, false, 'Y', 1}, {false, false, 'Y', 0},
    };
    for (const Case& c : cases) {
        if (c.control)
            PortInputSendKey(VK_CONTROL, 0, 0);
        if (c.shift)
            PortInputSendKey(VK_SHIFT, 0, 0);
        // Drains the modifier messages, so that the key message posted below is the next one
        // ImeGetMessage finds.
        Pump();
        PopAll();
        // The window message says only VK_PROCESSKEY; the key really pressed has to be asked from
        // the input method.
        m_ime.virtualKey = c.vk;
        PortWindowPost(m_window, WM_KEYDOWN, VK_PROCESSKEY, 0);
        PortMsg msg;
        // Starts at neither 0 nor 1, so a call that leaves it unwritten fails the comparison.
        int eaten = -1;
        ASSERT_EQ(ImeGetMessage(&msg, &eaten), 1);
        EXPECT_EQ(msg.wParam, VK_PROCESSKEY);
        EXPECT_EQ(eaten, c.eaten) << c.vk;
        // Modifier state outlives the loop body, so each case releases what it pressed; otherwise
        // the next one would run with Control or Shift still down.
        if (c.control)
            PortInputSendKey(VK_CONTROL, 0, KEYEVENTF_KEYUP);
        if (c.shift)
            PortInputSendKey(VK_SHIFT, 0, KEYEVENTF_KEYUP);
        Pump();
        PopAll();
    }
}

TEST_F(ImeTest, PrivateMessagesAndWindowOperations) {
    // A block-less private message can only come from outside: no record.
    InputOsMessage outside = {m_window, INPUT_MSG_COMPOSITION, 0, 0, nullptr};
    InputPostOsMessage(&outside);
    EXPECT_TRUE(PopAll().empty());
    // The record travels by pointer in the message and is not freed here after posting. Its
    // content comes out as an ordinary record.
    auto* record = static_cast<InputRecord*>(MEMALLOCZ(sizeof(InputRecord)));
    *record = {INPUT_IME_SELECTION, 3, 0, 1, 4, nullptr};
    InputOsMessage carried = {m_window, INPUT_MSG_RECORD, 0, 0, record};
    InputPostOsMessage(&carried);
    InputOsMessage closed = {m_window, INPUT_MSG_READING_CLOSED, 0, 0, nullptr};
    InputPostOsMessage(&closed);
    auto recs = PopAll();
    // Three messages were posted but two records come out, in posting order: the one without a
    // block leaves nothing behind.
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].type, u32(INPUT_IME_SELECTION));
    EXPECT_EQ(recs[0].x, 3);
    EXPECT_EQ(recs[0].flags, 4u);
    EXPECT_EQ(recs[1].type, u32(INPUT_IME_READING_CLOSED));

    ImeCloseCandidates(m_window, 0);
    ImeSelectCandidate(m_window, 0, 5);
    ImeSetCandidatePageStart(m_window, 0, 9);
    ImeCancelComposition(m_window);
    ImeCompleteComposition(m_window);
    // Five calls give six notifications, so one of them sends two. The entry at index 2 is not
    // checked, which is why the page start is looked up at index 3.
    ASSERT_EQ(m_ime.notified.size(), 6u);
    EXPECT_EQ(m_ime.notified[0].action, NI_CLOSECANDIDATE);
    EXPECT_EQ(m_ime.notified[1].action, NI_SELECTCANDIDATESTR);
    EXPECT_EQ(m_ime.notified[1].value, 5u);
    EXPECT_EQ(m_ime.notified[3].action, NI_SETCANDIDATE_PAGESTART);
    EXPECT_EQ(m_ime.notified[4].index, CPS_CANCEL);
    EXPECT_EQ(m_ime.notified[5].index, CPS_COMPLETE);
    ImeDisable(m_window);
    EXPECT_EQ(m_ime.associated.back(), false);
}

TEST_F(ImeTest, ChineseMethodIdentificationReadingsAndReposts) {
    // The id packs the version and the language: 5.0 with 0x0404 gives 0x05000404, and 3.9 gives
    // 0x03090404. sub is normally the low byte of the layout's high half, so 0xE005 gives 5 and
    // 0xE010 gives 16, but unispim5 gets 34 in place of 9. A method can have an id without being
    // known, as 3.9 shows, and a layout that is not Chinese leaves both at 0. File names match in
    // upper and lower case.
    struct Case {
        u32 layout;
        const char* name;
        u32 major, minor;
        bool reading;
        int known;
        u32 id, sub;
    } cases[] = {
        {0xE0050404, "anything.ime", 5, 0, true, 1, 0x05000404, 5},   // the reading export makes it known
        {0xE0050404, "TINTLGNT.IME", 5, 0, false, 1, 0x05000404, 5},  // a readable file of a known version
        {0xE0050404, "tintlgnt.ime", 3, 9, false, 0, 0x03090404, 5},  // unknown version
        {0xE0050404, "other.ime", 5, 0, false, 0, 0, 5},              // not readable, no export
        {0xE0090804, "unispim5.ime", 9, 9, true, 1, 0x09090804, 34},  // prefix table above 5
        {0xE0100804, "winabc.ime", 9, 9, true, 1, 0x09090804, 16},
        {0xE0050411, "TINTLGNT.IME", 5, 0, false, 0, 0, 0},           // not Chinese
    };
    m_ime.methodAvailable = true;
    for (const Case& c : cases) {
        // Drops what the previous row identified, so every row is judged by its own name and
        // version.
        ImeResetIdentification();
        m_ime.layout = c.layout;
        m_ime.methodName = c.name;
        m_ime.versionMS = (c.major << 16) | c.minor;
        m_ime.hasReadingString = c.reading;
        ImeInfo info;
        EXPECT_EQ(ImeIdentify(&info), c.known) << c.name;
        EXPECT_EQ(info.id, c.id) << c.name;
        EXPECT_EQ(info.sub, c.sub) << c.name;
    }
    // unispim5 (sub-identifier 34) never re-posts its characters.
    ImeResetIdentification();
    m_ime.layout = 0xE0090804;
    m_ime.methodName = "unispim5.ime";
    m_ime.hasReadingString = true;
    Language(0xE0090804);
    EXPECT_EQ(ImeShouldRepostChar(m_window, u'a'), 0);
    // An unidentified method with sub-identifier 4 re-posts (open, native).
    ImeResetIdentification();
    // MethodFile now fails, so only the layout is left to go by: 0xE004 gives sub-identifier 4.
    m_ime.methodAvailable = false;
    m_ime.layout = 0xE0040804;
    Language(0xE0040804);
    EXPECT_EQ(ImeShouldRepostChar(m_window, u'a'), 1);
    // One character message gives two records, since the re-posted copy is delivered next to the
    // normal character.
    auto recs = Post(WM_CHAR, 'a', 1);
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].type, u32(INPUT_IME_CHAR));  // the re-posted one comes first
    EXPECT_EQ(recs[1].type, u32(INPUT_CHAR));
    // This mode does not contain IME_CMODE_NATIVE, and without native mode nothing is re-posted.
    m_ime.conversion = 0x500;
    EXPECT_EQ(ImeShouldRepostChar(m_window, u'a'), 0);

    // Readings through the method's export; an error index past the string
    // stays -1.
    ImeResetIdentification();
    m_ime.methodAvailable = true;
    m_ime.methodName = "x.ime";
    m_ime.versionMS = (5u << 16) | 1u;
    m_ime.hasReadingString = true;
    m_ime.layout = 0xE0050404;
    Language(0xE0050404);
    m_ime.readingAvailable = true;
    m_ime.reading = u"\u3105\u3106";
    // The reading has two characters, so index 1 is kept, while 7 lies beyond them and must come
    // out as 0xFFFFFFFF.
    for (i32 error : {1, 7}) {
        m_ime.readingError = error;
        auto reading = Post(WM_IME_NOTIFY, IMN_PRIVATE, 16);
        ASSERT_EQ(reading.size(), 1u);
        ASSERT_EQ(reading[0].type, u32(INPUT_IME_READING));
        ImeReadingHeader h;
        std::memcpy(&h, reading[0].data, sizeof h);
        EXPECT_EQ(h.horizontal, 1u);
        EXPECT_EQ(h.count, 2u);
        // Two entries take 8 bytes, so 4 bytes each.
        EXPECT_EQ(h.dataBytes, 8u);
        EXPECT_EQ(h.errorIndex, error == 1 ? 1u : 0xFFFFFFFFu);
        FreeAll(reading);
    }
    // The unidentified Traditional Chinese method: compositions go as readings.
    ImeResetIdentification();
    m_ime.methodAvailable = false;
    m_ime.layout = 0xE0060404;
    Language(0xE0060404);
    m_ime.composition = u"\u3107";
    auto asReading = Post(WM_IME_COMPOSITION, 0, GCS_COMPSTR);
    std::vector<u32> types;
    for (auto& r : asReading)
        types.push_back(r.type);
    // The reading is added to the composition record and does not replace it; the reading comes
    // first.
    EXPECT_EQ(types, (std::vector<u32>{INPUT_IME_READING, INPUT_IME_COMPOSITION}));
    FreeAll(asReading);
}

}  // namespace
