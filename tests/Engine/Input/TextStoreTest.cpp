/*
 * Drives a text store and a data object by hand, with a fake sink in place of the text service and
 * a fake client that records what the store posts. The fixture advises the sink before the test
 * body runs, and Locked lends it a lambda that runs while the store holds the lock. Edits made in
 * that lambda are then checked through the store's getters and through the records in sink and
 * client. Those records build up over a test, so expected counts include what earlier steps
 * caused.
 */
#include <functional>

#include "Core/Basics/Mem.h"
#include "Engine/Input/IME/Ime.h"
#include "Engine/Input/IME/ImeTextStore.h"
#include "InputTestSupport.h"

namespace {

struct Sink final : ITextStoreSink {
    // Empty outside Locked; a grant that comes then is still recorded and answered with TS_OK.
    std::function<TsResult(u32)> granted;
    int layoutChanges = 0;
    std::vector<u32> grants;
    TsResult OnLockGranted(u32 flags) override {
        grants.push_back(flags);
        return granted ? granted(flags) : TS_OK;
    }
    void OnLayoutChange(u32 change, u32 view) override {
        EXPECT_EQ(change, TS_LC_CHANGE);
        EXPECT_EQ(view, 0u);
        ++layoutChanges;
    }
};

struct Client final : ITextStoreClient {
    std::vector<std::vector<u32>> selections;
    std::vector<std::vector<u8>> blocks;
    bool shuttingDown = false;
    void PostSelection(u32 activeEnd, u32 start, u32 end) override { selections.push_back({activeEnd, start, end}); }
    void PostComposition(void* block) override {
        // The block is one run of bytes: a 32-byte header, then the text, then the attribute runs.
        // Its full size is known only from the header, so that is copied out first.
        ImeCompositionHeader h;
        std::memcpy(&h, block, 32);
        const u8* b = static_cast<const u8*>(block);
        blocks.emplace_back(b, b + 32 + h.textBytes + h.runBytes);
        // The client owns a posted block and must free it here; the tests read the copy kept in
        // blocks.
        MemFree(block);
    }
    bool ShuttingDown() override { return shuttingDown; }
};

class TextStoreTest : public InputTest {
protected:
    // Runs body under a lock of the given kind.
    TsResult Locked(u32 flags, std::function<TsResult(u32)> body) {
        m_sink.granted = body;
        // Starts as a failure, so a request that is accepted without writing an outcome can't pass
        // for TS_OK.
        TsResult outcome = TS_E_FAIL;
        EXPECT_EQ(m_store->RequestLock(flags, &outcome), TS_OK);
        // Cleared because the lambda captures locals of the test by reference and must not run
        // after they are gone.
        m_sink.granted = nullptr;
        return outcome;
    }
    void SetUp() override {
        InputTest::SetUp();
        // The store takes m_window, so the base fixture has to be set up first; TearDown undoes
        // the two in reverse order.
        m_store = new CTextStoreAcp(m_window, &m_client);
        ASSERT_EQ(m_store->AdviseSink(true, &m_sink, 0), TS_OK);
    }
    void TearDown() override {
        delete m_store;
        InputTest::TearDown();
    }
    Sink m_sink;
    Client m_client;
    CTextStoreAcp* m_store = nullptr;
};

TEST_F(TextStoreTest, NewStoreAndLockProtocol) {
    TsResult noSink;
    CTextStoreAcp lone(m_window, &m_client);
    EXPECT_EQ(lone.RequestLock(TS_LF_READ, &noSink), TS_E_UNEXPECTED);
    Sink other;
    EXPECT_EQ(m_store->AdviseSink(true, &other, 0), CONNECT_E_ADVISELIMIT);
    EXPECT_EQ(m_store->AdviseSink(true, &m_sink, 7), TS_OK);  // the same sink: new mask

    i32 s, e;
    EXPECT_EQ(m_store->QueryInsert(0, 0, 1, &s, &e), TS_OK);
    // The store is still empty, so position 0 is its only valid one and an end of 1 lies past the
    // text.
    EXPECT_EQ(m_store->QueryInsert(0, 1, 1, &s, &e), TS_E_INVALIDARG);
    wchar buf[8];
    u32 n, runs;
    i32 next;
    EXPECT_EQ(m_store->GetText(0, -1, buf, 8, &n, true, &runs, &next), TS_E_NOLOCK);
    TsResult outcome = Locked(TS_LF_READ, [&](u32 flags) {
        // The read-write lock asked for below is granted before the outer RequestLock returns,
        // while this lambda is still installed. Without the test on flags the body would run a
        // second time, under the wrong lock.
        if (flags != TS_LF_READ)
            return TS_OK;  // the pending read-write grant that follows
        EXPECT_EQ(m_store->GetText(0, -1, buf, 8, &n, true, &runs, &next), TS_OK);
        EXPECT_EQ(n, 0u);
        i32 end = -1;
        EXPECT_EQ(m_store->GetEndACP(&end), TS_OK);
        EXPECT_EQ(end, 0);
        // Inside a lock: a synchronous request is refused, a read-write one
        // waits for the read lock to end.
        TsResult inner;
        EXPECT_EQ(m_store->RequestLock(TS_LF_READ | TS_LF_SYNC, &inner), TS_OK);
        EXPECT_EQ(inner, TS_E_SYNCHRONOUS);
        EXPECT_EQ(m_store->RequestLock(TS_LF_READWRITE, &inner), TS_OK);
        EXPECT_EQ(inner, TS_S_ASYNC);
        return TsResult(42);
    });
    // The outcome is what the first grant returned; the TS_OK of the later read-write grant
    // doesn't replace it.
    EXPECT_EQ(outcome, 42);
    EXPECT_EQ(m_sink.grants, (std::vector<u32>{TS_LF_READ, TS_LF_READWRITE}));
}

TEST_F(TextStoreTest, InsertingAtTheSelectionAndLayoutChanges) {
    TsTextChange change = {-1, -1, -1};
    Locked(TS_LF_READWRITE, [&](u32) {
        i32 s = -1, e = -1;
        EXPECT_EQ(m_store->InsertTextAtSelection(0, u"abc", 3, &s, &e, &change), TS_OK);
        EXPECT_EQ(s, 0);
        EXPECT_EQ(e, 3);
        EXPECT_EQ(m_sink.layoutChanges, 0);  // only when the lock ends
        TsSelection sel;
        u32 fetched;
        EXPECT_EQ(m_store->GetSelection(TS_DEFAULT_SELECTION, 1, &sel, &fetched), TS_OK);
        EXPECT_EQ(sel.start, 0);
        EXPECT_EQ(sel.end, 3);
        // The two flags contradict each other, so the call is refused and the text stays "abc".
        EXPECT_EQ(m_store->InsertTextAtSelection(TS_IAS_NOQUERY | TS_IAS_QUERYONLY, u"x", 1, &s, &e, nullptr),
                  TS_E_INVALIDARG);
        return TS_OK;
    });
    // Length counts the closing zero as well: three units and the zero make 4, while the end
    // position reported for the insertion was 3.
    EXPECT_EQ(m_store->Length(), 4u);
    EXPECT_EQ(change.start, 0);
    EXPECT_EQ(change.oldEnd, 0);
    EXPECT_EQ(change.newEnd, 3);
    EXPECT_EQ(m_sink.layoutChanges, 1);
    // Setting text far outside the text is held to it.
    Locked(TS_LF_READWRITE, [&](u32) {
        EXPECT_EQ(m_store->SetText(0, -50, 1000, u"Z", 1, &change), TS_OK);
        return TS_OK;
    });
    // The explicit count of 2 keeps the zero in the expected string; built from the literal alone
    // it would stop after Z.
    EXPECT_EQ(std::u16string(m_store->Text(), m_store->Length()), std::u16string(u"Z\0", 2));
}

TEST_F(TextStoreTest, SelectionsPostOnlyOutsideCompositions) {
    Locked(TS_LF_READWRITE, [&](u32) {
        m_store->InsertTextAtSelection(0, u"hello", 5, nullptr, nullptr, nullptr);
        // The fields are start, end and active end, but the client gets the active end first, so
        // this selection arrives as {1, 1, 3}.
        TsSelection sel = {1, 3, TS_AE_START, false};
        EXPECT_EQ(m_store->SetSelection(1, &sel), TS_OK);
        bool ok;
        m_store->OnStartComposition(&ok);
        EXPECT_TRUE(ok);
        // Set after the composition began, so it must not reach the client; the single recorded
        // selection is the earlier one.
        sel = {2, 4, TS_AE_END, false};
        m_store->SetSelection(1, &sel);
        return TS_OK;
    });
    ASSERT_EQ(m_client.selections.size(), 1u);
    EXPECT_EQ(m_client.selections[0], (std::vector<u32>{1, 1, 3}));
}

TEST_F(TextStoreTest, CompositionUpdatesAndAttributesPastTheFirst256Units) {
    // 400 committed units, then a composition of 300 at 390: the text keeps
    // 255 of it and its attributes land past position 256.
    std::u16string text(700, u'k');
    Locked(TS_LF_READWRITE, [&](u32) {
        m_store->InsertTextAtSelection(0, text.data(), u32(text.size()), nullptr, nullptr, nullptr);
        return TS_OK;
    });
    bool ok;
    m_store->OnStartComposition(&ok);
    // Each pair is a start and a length, not a start and an end.
    i32 current[2] = {390, 0};
    i32 updated[2] = {390, 300};
    m_store->OnUpdateComposition(current, updated);
    EXPECT_EQ(m_store->CompositionLength(), 255u);
    EXPECT_EQ(m_store->CompositionStart(), 390u);
    EXPECT_EQ(m_store->CompositionEnd(), 390u + 255u);
    // The same length and text again: nothing moves.
    i32 same[2] = {390, 255};
    m_store->OnUpdateComposition(updated, same);
    EXPECT_EQ(m_store->CompositionEnd(), 645u);
    // Each range is start, length and value. The first two end at 490 and 645, exactly where the
    // composition ends; the third would end at 700 and is dropped, which leaves two runs.
    TsAttrRange ranges[] = {{390, 100, 1}, {490, 155, 9}, {600, 100, 2}};  // the last passes the composition
    m_store->OnEndEdit(ranges, 3, true);
    ASSERT_EQ(m_client.blocks.size(), 1u);
    ImeCompositionHeader h;
    std::memcpy(&h, m_client.blocks[0].data(), 32);
    EXPECT_EQ(h.composing, 1u);
    // 700 units and the closing zero, two bytes each.
    EXPECT_EQ(h.textBytes, 701u * 2u);
    ASSERT_EQ(h.runCount, 2u);
    // Three numbers a run: start, end and value. The end is a position here, where the range given
    // to the store had a length.
    u32 runs[6];  // the runs follow the text unaligned
    std::memcpy(runs, m_client.blocks[0].data() + 32 + h.textBytes, sizeof runs);
    EXPECT_EQ(runs[0], 390u);
    EXPECT_EQ(runs[1], 490u);
    EXPECT_EQ(runs[2], 1u);
    EXPECT_EQ(runs[3], 490u);
    EXPECT_EQ(runs[4], 645u);
    EXPECT_EQ(runs[5], 6u);  // values outside 0..5 become 6
    i32 ended[2] = {390, 255};
    m_store->OnEndComposition(ended);
    EXPECT_FALSE(m_store->Composing());
    // Ending the composition moves its start to its old end, 390 + 255.
    EXPECT_EQ(m_store->CompositionStart(), 645u);
    m_client.shuttingDown = true;
    m_store->OnEndEdit(nullptr, 0, false);
    EXPECT_EQ(m_client.blocks.size(), 1u);  // nothing posted while shutting down
}

TEST_F(TextStoreTest, ExtentsAttributesAndDataObjects) {
    m_store->SetEditRect(10, 20, 30, 40);
    Locked(TS_LF_READ, [&](u32) {
        PortRect rect;
        bool clipped = true;
        EXPECT_EQ(m_store->GetTextExt(0, 0, 0, &rect, &clipped), TS_OK);
        EXPECT_FALSE(clipped);
        // 100 + 10 on the left and 100 + 40 at the bottom: the edit rectangle moved to screen
        // coordinates.
        EXPECT_EQ(rect.left, 110);  // the window's client area starts at (100, 100)
        EXPECT_EQ(rect.bottom, 140);
        EXPECT_EQ(m_store->GetTextExt(1, 0, 0, &rect, &clipped), TS_E_INVALIDARG);
        return TS_OK;
    });
    m_store->SetModeBiasAtom(77);
    u32 ids[] = {TS_ATTR_MODEBIAS, TS_ATTR_VERTICAL};
    EXPECT_EQ(m_store->RequestSupportedAttrs(0, 2, ids), TS_OK);
    TsAttrValue values[3];
    u32 fetched;
    m_store->RetrieveRequestedAttrs(3, values, &fetched);
    ASSERT_EQ(fetched, 2u);
    EXPECT_EQ(values[0].value, 77);
    EXPECT_TRUE(values[1].isBool);
    // The first retrieval used up the request, so a second one finds nothing.
    m_store->RetrieveRequestedAttrs(3, values, &fetched);
    EXPECT_EQ(fetched, 0u);
    // The text is empty here, so position 5 is past its end.
    EXPECT_EQ(m_store->RequestAttrsAtPosition(5, 2, ids, 0), TS_E_INVALIDPOS);

    CTsDataObject object(u"data \u00e9");
    EXPECT_EQ(object.QueryGetData(CF_TEXT, TYMED_HGLOBAL, DVASPECT_CONTENT), DV_E_TYMED);
    EXPECT_EQ(object.QueryGetData(CF_UNICODETEXT, TYMED_HGLOBAL, 0), DV_E_DVASPECT);
    EXPECT_EQ(object.QueryGetData(CF_UNICODETEXT, TYMED_HGLOBAL, DVASPECT_CONTENT), TS_OK);
    EXPECT_EQ(object.GetCanonicalFormatEtc(), DATA_S_SAMEFORMATETC);
    wchar small[3];
    // Three units of room can't hold the six of the string.
    EXPECT_EQ(object.GetDataHere(CF_UNICODETEXT, TYMED_HGLOBAL, small, sizeof small), STG_E_MEDIUMFULL);
    EXPECT_EQ(object.GetDataHere(CF_TEXT, TYMED_HGLOBAL, small, sizeof small), DV_E_CLIPFORMAT);
    TArray<wchar> got;
    EXPECT_EQ(object.GetData(CF_UNICODETEXT, &got), TS_OK);
    // Ptr() is read up to a zero, so the data has to carry its terminator.
    EXPECT_EQ(std::u16string(got.Ptr()), u"data \u00e9");
    // Formatted text of a range.
    Locked(TS_LF_READWRITE, [&](u32) {
        m_store->InsertTextAtSelection(0, u"abcdef", 6, nullptr, nullptr, nullptr);
        CTsDataObject* formatted = nullptr;
        // An end of -1 means the end of the text, so 2 to -1 gives "cdef". The caller owns the
        // returned object and deletes it.
        EXPECT_EQ(m_store->GetFormattedText(2, -1, &formatted), TS_OK);
        TArray<wchar> out;
        formatted->GetData(CF_UNICODETEXT, &out);
        EXPECT_EQ(std::u16string(out.Ptr()), u"cdef");
        delete formatted;
        EXPECT_EQ(m_store->GetFormattedText(4, 2, &formatted), TS_E_INVALIDPOS);
        return TS_OK;
    });
}

}  // namespace
