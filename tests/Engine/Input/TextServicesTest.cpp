/*
 * Checks how the input method layer turns text framework callbacks into queue records, using a
 * scripted framework whose answers are plain fields. A test sets those fields, calls the Ctf
 * callbacks as the framework would, and pops the records that result. Key tests go through the
 * pump instead, where the framework may swallow a key before the window gets it. Records can carry
 * heap blocks, so tests that pop them hand them to FreeAll.
 */
#include <map>

#include "Core/Basics/Mem.h"
#include "Engine/Input/IME/Ime.h"
#include "Engine/Input/IME/ImeTextStore.h"
#include "Engine/Input/IME/ImeTsf.h"
#include "InputTestSupport.h"
#include "Port/Ime/TextServices.h"

namespace {

// Candidate queries ignore the element id, so elements 1 and 2 share one list, page table and
// selection. Results come back through pointers, while the bool says whether the call itself
// worked.
class FakeTextServices final : public IPortTextServices {
public:
    bool starts = true;
    u32 language = 0x0411;
    i32 openValue = 1, koreanValue = 0;
    std::map<u32, u32> kinds;
    std::vector<std::u16string> candidates;
    std::vector<u32> pageStarts = {0};
    u32 currentPage = 0, selection = 0, updatedFlags = 0;
    std::vector<u32> setPages;
    std::u16string reading;
    bool textFocus = false;

    bool Start() override { return starts; }
    void Stop() override {}
    bool Activate(PortWnd) override { return true; }
    void FocusDocument(bool text) override { textFocus = text; }
    bool CurrentLanguage(u32* langId) override {
        *langId = language;
        return true;
    }
    bool Compartment(u32 which, i32* value) override {
        *value = which == PORT_TSF_COMPARTMENT_OPEN ? openValue : koreanValue;
        return true;
    }
    // The count test keeps a lookup of an unknown id from adding an entry to the map; such an id
    // counts as neither candidates nor a reading.
    u32 ElementKind(u32 id) override { return kinds.count(id) ? kinds[id] : PORT_TSF_ELEMENT_OTHER; }
    bool ElementIsSystemPinyin(u32) override { return false; }
    bool CandidateUpdatedFlags(u32, u32* flags) override {
        *flags = updatedFlags;
        return true;
    }
    bool CandidateCount(u32, u32* count) override {
        *count = u32(candidates.size());
        return true;
    }
    bool CandidateSelection(u32, u32* s) override {
        *s = selection;
        return true;
    }
    bool CandidateCurrentPage(u32, u32* page) override {
        *page = currentPage;
        return true;
    }
    bool CandidatePageIndex(u32, TArray<u32>* starts) override {
        for (u32 s : pageStarts)
            starts->Add(s);
        return true;
    }
    // Kept twice: setPages lets a test see what the engine asked for, and pageStarts makes later
    // CandidatePageIndex calls answer with the new pages.
    bool CandidateSetPageIndex(u32, const u32* starts, u32 count) override {
        setPages.assign(starts, starts + count);
        pageStarts = setPages;
        return true;
    }
    // Appends the characters without a terminator. The index is not checked and must be below the
    // candidate count.
    bool CandidateString(u32, u32 index, TArray<wchar>* text) override {
        text->Append(candidates[index].data(), u32(candidates[index].size()));
        return true;
    }
    bool CandidateAbort(u32) override { return true; }
    bool CandidateSelect(u32, u32) override { return true; }
    bool Reading(u32, TArray<wchar>* text, bool* vertical, i32* error) override {
        text->Append(reading.data(), u32(reading.size()));
        *vertical = false;
        *error = -1;
        return true;
    }
    bool TerminateComposition() override { return true; }
    // Looks at the real window queue without removing the message, so keys posted by a test are
    // found by a pump that runs through the framework.
    bool Peek(PortMsg* msg, int* found) override {
        *found = PortWindowPeek(msg, nullptr, 0, 0, PM_NOREMOVE);
        return true;
    }
    bool Get(PortMsg* msg, int* result) override {
        *result = PortWindowGet(msg, nullptr, 0, 0);
        return true;
    }
    // Swallows 'E' and lets other keys pass, which makes it visible in the records whether a key
    // was offered to the framework.
    bool KeyDown(const PortMsg* msg, bool* eaten) override {
        *eaten = msg->wParam == 'E';
        return true;
    }
    bool KeyUp(const PortMsg*, bool* eaten) override {
        *eaten = false;
        return true;
    }
};

class TextServicesTest : public InputTest {
protected:
    void SetUp() override {
        InputTest::SetUp();
        // The backend goes in before ImeInit so that the initialisation finds a framework to
        // start. ImeEnable then leaves a status record in the queue, which is why tests begin by
        // popping.
        PortTextServicesSetBackend(&m_tsf);
        ImeInit();
        ImeSetWindow(m_window);
        ImeEnable(m_window);
    }
    void TearDown() override {
        // Unread records may own blocks, so they are freed first. The backend is removed after
        // ImeShutdown, which may still need it.
        FreeAll(PopAll());
        ImeShutdown(m_window);
        PortTextServicesSetBackend(nullptr);
        InputTest::TearDown();
    }
    // Popping passes ownership of the attached block to the caller. Call this once per batch,
    // since the pointers in the records are not cleared.
    static void FreeAll(const std::vector<InputRecord>& records) {
        for (const InputRecord& r : records)
            if (r.data)
                MemFree(r.data);
    }
    FakeTextServices m_tsf;
};

TEST_F(TextServicesTest, StatusFollowsEnableActivationAndCompartments) {
    auto recs = PopAll();
    ASSERT_EQ(recs.size(), 1u);  // ImeEnable posted the status
    EXPECT_EQ(recs[0].type, u32(INPUT_IME_STATUS));
    EXPECT_EQ(recs[0].x, 1);  // from the text services
    EXPECT_EQ(recs[0].value, 1u);
    // Language id 0x0411 is Japanese, the default of the scripted framework.
    EXPECT_EQ(recs[0].flags, IME_LANG_JAPANESE);
    EXPECT_TRUE(m_tsf.textFocus);
    // A keyboard layout activation reports no language.
    CtfOnActivated(false, 0x0409, true, false, 1);
    recs = PopAll();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].flags, IME_LANG_NONE);
    CtfOnActivated(true, 0x0409, false, false, 1);  // not a keyboard category: ignored
    EXPECT_TRUE(PopAll().empty());
    // Korean: only its own compartment counts.
    m_tsf.language = 0x0412;
    m_tsf.koreanValue = 1;
    CtfOnCompartmentChange(PORT_TSF_COMPARTMENT_OPEN);
    EXPECT_TRUE(PopAll().empty());
    CtfOnCompartmentChange(PORT_TSF_COMPARTMENT_KOREAN);
    recs = PopAll();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].value, 1u);
    EXPECT_EQ(recs[0].flags, IME_LANG_KOREAN);
    // Disabled: nothing is posted.
    ImeDisable(m_window);
    EXPECT_FALSE(m_tsf.textFocus);
    CtfOnCompartmentChange(PORT_TSF_COMPARTMENT_KOREAN);
    EXPECT_TRUE(PopAll().empty());
}

TEST_F(TextServicesTest, CandidateElementsOpenChangeAndClose) {
    PopAll();
    m_tsf.kinds = {{1, PORT_TSF_ELEMENT_CANDIDATES}, {2, PORT_TSF_ELEMENT_CANDIDATES}, {3, PORT_TSF_ELEMENT_READING}};
    // Makes fifteen strings, "wa x" to "wo x". The space matters: the text delivered for a
    // candidate ends before it, so the first arrives as "wa".
    for (int i = 0; i < 15; ++i)
        m_tsf.candidates.push_back(u"w" + std::u16string(1, char16_t(u'a' + i)) + u" x");
    m_tsf.pageStarts = {0};  // one page of 15
    bool show = true;
    CtfBeginUIElement(1, &show);
    EXPECT_FALSE(show);  // the engine draws the list
    // The opened record comes with the first update, not with the begin, because two updates give
    // one opened and one changed record.
    CtfUpdateUIElement(1);
    CtfUpdateUIElement(1);
    auto recs = PopAll();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].type, u32(INPUT_IME_CANDIDATES_OPENED));
    EXPECT_EQ(recs[1].type, u32(INPUT_IME_CANDIDATES_CHANGED));
    u32 header[8];
    // The block starts with eight 32-bit words, 32 bytes in all, and the candidate text follows
    // directly after them.
    std::memcpy(header, recs[0].data, 32);
    EXPECT_EQ(header[0], 1u);  // Japanese: flag A
    EXPECT_EQ(header[1], 15u);
    EXPECT_EQ(header[5], 10u);
    EXPECT_EQ(header[6], 10u);  // a page of 15 delivers 10
    EXPECT_EQ(std::u16string(reinterpret_cast<const wchar*>(static_cast<u8*>(recs[0].data) + 32)), u"wa");
    FreeAll(recs);
    // A short page still reports page size 9; repaging asks for pages of 10
    // when a page held more than 9.
    m_tsf.pageStarts = {0, 3};
    // With 15 candidates, starts {0, 3} mean pages of 3 and 12. The second exceeds 9, so the page
    // index flag makes the engine ask for starts {0, 10}.
    m_tsf.currentPage = 0;
    m_tsf.updatedFlags = TF_CLUIE_PAGEINDEX;
    CtfUpdateUIElement(1);
    EXPECT_EQ(m_tsf.setPages, (std::vector<u32>{0, 10}));
    // Clearing the flag keeps the next update from repaging, and the starts are set again because
    // the previous request replaced them. Page 0 then holds candidates 0 to 2.
    m_tsf.updatedFlags = 0;
    m_tsf.pageStarts = {0, 3};
    CtfUpdateUIElement(1);
    recs = PopAll();
    ASSERT_EQ(recs.size(), 2u);
    // The first of the two records belongs to the repaging update; the short page is in the
    // second.
    std::memcpy(header, recs[1].data, 32);
    EXPECT_EQ(header[5], 9u);
    EXPECT_EQ(header[6], 3u);
    FreeAll(recs);
    // Two elements begun, one ended: still open; the second end closes.
    CtfBeginUIElement(2, &show);
    CtfEndUIElement(1);
    EXPECT_TRUE(PopAll().empty());
    CtfEndUIElement(2);
    recs = PopAll();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].type, u32(INPUT_IME_CANDIDATES_CLOSED));
    // Readings.
    m_tsf.reading = u"\u3105";
    CtfBeginUIElement(3, &show);
    EXPECT_FALSE(show);
    CtfUpdateUIElement(3);
    CtfEndUIElement(3);
    recs = PopAll();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].type, u32(INPUT_IME_READING));
    EXPECT_EQ(recs[1].type, u32(INPUT_IME_READING_CLOSED));
    FreeAll(recs);
    // While inactive nothing is posted and the system shows the element.
    ImeSetActive(0);
    // Starts as false, the value an active engine would leave, so the check proves that the call
    // itself set it to true.
    show = false;
    CtfBeginUIElement(1, &show);
    EXPECT_TRUE(show);
    CtfUpdateUIElement(1);
    EXPECT_TRUE(PopAll().empty());
}

TEST_F(TextServicesTest, StoreEditsReachTheQueueAndKeysReachTheManager) {
    PopAll();
    CTextStoreAcp* store = CtfGetStore();
    ASSERT_TRUE(store);
    store->OnEndEdit(nullptr, 0, false);
    ImeSetEditText(u"ab", 2);
    auto recs = PopAll();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].type, u32(INPUT_IME_COMPOSITION));
    FreeAll(recs);
    EXPECT_EQ(store->Length(), 3u);
    // The pump goes through the framework, which eats some keys.
    PortWindowPost(m_window, WM_KEYDOWN, 'E', PortMakeKeyLParam(1, 0x12, false, false, false, false));
    PortWindowPost(m_window, WM_KEYDOWN, 'R', PortMakeKeyLParam(1, 0x13, false, false, false, false));
    Pump();
    recs = PopAll();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].value, 82u);
}

// With entry off the framework is offered no key: the window gets them all;
// entry on again, the framework eats its keys as before.
TEST_F(TextServicesTest, KeysReachTheFrameworkOnlyWhileEntryIsOn) {
    // The fixture starts with entry on. Going off, on and off again checks both directions of the
    // switch, including that switching off still works after a re-enable.
    struct Step {
        bool enabled;
        std::vector<u32> want;  // the keys that reach the window
    } steps[] = {{false, {69, 82}}, {true, {82}}, {false, {69, 82}}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.enabled ? "entry on" : "entry off");
        if (step.enabled)
            ImeEnable(m_window);
        else
            ImeDisable(m_window);
        // Clears what the switch itself may have posted, such as a status record, before the keys
        // are sent.
        FreeAll(PopAll());
        PortWindowPost(m_window, WM_KEYDOWN, 'E', PortMakeKeyLParam(1, 0x12, false, false, false, false));
        PortWindowPost(m_window, WM_KEYDOWN, 'R', PortMakeKeyLParam(1, 0x13, false, false, false, false));
        Pump();
        std::vector<u32> got;
        // Filters on key-down records so that the comparison covers just the keys, 69 for 'E' and
        // 82 for 'R'.
        for (const InputRecord& r : PopAll())
            if (r.type == INPUT_KEY_DOWN)
                got.push_back(r.value);
        EXPECT_EQ(got, step.want);
    }
}

// Uses no fixture, so no window or input method setup runs first. With no backend CtfInit reports
// 0 and the framework stays unavailable, rather than failing hard.
TEST(TextServicesAbsent, TheClassicModeServesWithoutAFramework) {
    PortTextServicesSetBackend(nullptr);
    EXPECT_EQ(CtfInit(), 0);
    EXPECT_EQ(CtfAvailable(), 0);
}

}  // namespace
