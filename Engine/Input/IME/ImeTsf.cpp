// The text-services client: it owns the text store of the device window,
// hides the system's candidate and reading windows, and turns what the
// framework reports into the input records of the classic mode, posted as
// private messages. The framework is the one a test installed, else the
// input-method daemon that answers at start (Port/Ime/Daemon); without one
// CtfInit fails and the input-method module stays in the classic mode. A
// daemon reports through the sink below: its UI elements as the framework's
// sinks would, its pre-edit and commits as edits of the text store, and its
// loss, after which the classic mode serves again.
#include "Engine/Input/IME/ImeTsf.h"

#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Engine/Input/IME/Ime.h"
#include "Engine/Input/IME/ImeInternal.h"
#include "Engine/Input/IME/ImeTextStore.h"
#include "Port/Ime/Daemon/ImeDaemon.h"
#include "Port/Ime/Ime.h"
#include "Port/Ime/TextServices.h"

namespace {

// The one session behind the Ctf functions. `framework` is set by CtfInit and `store` by
// CtfSetWindow, so a non-null store implies a framework. CtfShutdown puts all fields back to these
// defaults.
struct TsfClient final : ITextStoreClient {
    IPortTextServices* framework = nullptr;
    const char* daemon = "";  // the framework is this daemon's (freed at shut-down)
    CTextStoreAcp* store = nullptr;
    PortWnd window = nullptr;
    bool enabled = false, inactive = false, shuttingDown = false;
    // Third word of the candidate block's header: CtfOnActivated sets it to 0 for a special
    // profile and to 1 for other text processors.
    u32 flagB = 1;
    // The UI element sink.
    u32 lastElement = 0;
    // True once a candidate page has been posted. It decides whether the next page goes out as
    // opened or changed, and whether candidates may be selected or aborted.
    bool opened = false;
    // Candidate elements begun and not yet ended; the closed message waits until this is back at
    // 0.
    u32 openCount = 0;
    // Worked out when a candidate element begins and repeated in the header of each page posted
    // after that.
    u32 flagA = 0;

    void PostSelection(u32 activeEnd, u32 start, u32 end) override;
    void PostComposition(void* block) override {
        InputOsMessage msg = {window, INPUT_MSG_COMPOSITION, 0, 0, block};
        InputPostOsMessage(&msg);
    }
    bool ShuttingDown() override { return shuttingDown; }
};

TsfClient s_client;

// What a daemon reports. Its pre-edit and commits become the edits its text
// service would make under a write lock of the store: the pre-edit replaces
// the composition's range (starting one over the selection), a commit
// replaces it (or the selection) and ends the composition. A deletion around
// the caret removes the range and moves the selection with the text after it
// (not while the daemon composes: its composition holds the caret).
struct DaemonSink final : IPortTextServicesSink, ITextStoreSink {
    // OnLockGranted receives only lock flags, so the work to do under the lock is left in these
    // fields by Edit and DeleteSurrounding.
    enum class Op { None, Preedit, Commit, Read, Delete };
    Op op = Op::None;
    // Borrowed from the caller of Edit and not cleared afterwards: read it only while `op` names a
    // pre-edit or a commit.
    const wchar* text = nullptr;
    u32 count = 0, caret = 0;
    i32 deleteOffset = 0;
    u32 deleteChars = 0;
    bool composing = false;
    // The composition's range in the store, in UTF-16 units. Outside a composition the values are
    // leftovers, and OnLockGranted takes the range from the selection instead.
    i32 compStart = 0, compLength = 0;

    void OnCompartmentChange(u32 which) override { CtfOnCompartmentChange(which); }
    // A daemon's activation is passed on as an active keyboard profile that is not special, which
    // gets it past the first check in CtfOnActivated.
    void OnActivated(bool textProcessor, u32 langId) override { CtfOnActivated(textProcessor, langId, true, false, 1); }
    void BeginUIElement(u32 id, bool* show) override { CtfBeginUIElement(id, show); }
    void UpdateUIElement(u32 id) override { CtfUpdateUIElement(id); }
    void EndUIElement(u32 id) override { CtfEndUIElement(id); }
    void Preedit(const wchar* t, u32 n, u32 c) override { Edit(Op::Preedit, t, n, c); }
    void Commit(const wchar* t, u32 n) override { Edit(Op::Commit, t, n, n); }
    void DeleteSurrounding(i32 offset, u32 chars) override;
    void Lost() override;
    TsResult OnLockGranted(u32 flags) override;
    void OnLayoutChange(u32, u32) override {}

    // Stores the request, then asks for a synchronous lock, so the edit itself runs in
    // OnLockGranted before RequestLock returns. Resetting `op` afterwards makes a lock granted for
    // any other reason do nothing.
    void Edit(Op what, const wchar* t, u32 n, u32 c) {
        if (!s_client.store || s_client.shuttingDown)
            return;
        op = what;
        text = t;
        count = n;
        // A caret past the pre-edit's end is held to it: 5 in a text of 3 units becomes 3.
        caret = c < n ? c : n;
        TsResult outcome = TS_OK;
        s_client.store->RequestLock((what == Op::Read ? TS_LF_READ : TS_LF_READWRITE) | TS_LF_SYNC, &outcome);
        op = Op::None;
    }
};

DaemonSink s_sink;

void DaemonSink::DeleteSurrounding(i32 offset, u32 chars) {
    if (!s_client.store || s_client.shuttingDown)
        return;
    if (composing) {
        LogPrintf(LOG_ERROR, "IME: %s asked to delete text around the caret while composing: not done", s_client.daemon);
        return;
    }
    // Edit has no parameters for these two, so they must be in place before it requests the lock.
    deleteOffset = offset;
    deleteChars = chars;
    Edit(Op::Delete, nullptr, 0, 0);
    // The daemon reads the text as it now is.
    Edit(Op::Read, nullptr, 0, 0);
}

// One character (a surrogate pair is one) before or after a position of a
// text of `length` units.
i32 CharBefore(const wchar* t, i32 at) {
    // The mask 0xFC00 keeps the bits that tell a high surrogate (0xD800) from a low one (0xDC00).
    // With D83D DE00 before position 2 the result is 0; an unpaired surrogate counts as one
    // character. `at` must be above 0, or the result is negative.
    return at >= 2 && (t[at - 1] & 0xFC00) == 0xDC00 && (t[at - 2] & 0xFC00) == 0xD800 ? at - 2 : at - 1;
}
// `at` must be below `length`. A high surrogate in the last unit has no partner inside the text
// and is stepped over alone.
i32 CharAfter(const wchar* t, i32 at, i32 length) {
    return at + 2 <= length && (t[at] & 0xFC00) == 0xD800 && (t[at + 1] & 0xFC00) == 0xDC00 ? at + 2 : at + 1;
}

// The daemon's range in characters off the caret, as UTF-16 positions; a
// range reaching out of the text is held to it (logged).
void DeleteAroundCaret(CTextStoreAcp* store, i32 offset, u32 chars, const char* daemon) {
    // These defaults stand if the store gives no selection: the caret is then taken to be at 0.
    TsSelection sel = {0, 0, TS_AE_END, false};
    u32 got = 0;
    store->GetSelection(TS_DEFAULT_SELECTION, 1, &sel, &got);
    const wchar* t = store->Text();
    // Length() counts the terminating unit, which must stay out of reach of the deletion; a count
    // of 0 is tested first so that the subtraction cannot go below zero.
    i32 length = store->Length() ? i32(store->Length()) - 1 : 0;
    // The caret is the active end of the selection, which is its start when the user selected
    // backwards.
    i32 caret = sel.activeEnd == TS_AE_START ? sel.start : sel.end;
    caret = caret < 0 ? 0 : caret > length ? length : caret;
    i32 start = caret;
    // Widened before the sign is turned, since the negated smallest i32 does not fit an i32.
    i64 steps = offset < 0 ? -i64(offset) : i64(offset);
    i64 taken = 0;
    // Walks whole characters so that a surrogate pair is not split. In "abcd" with the caret at 3,
    // offset -2 and 3 characters, start goes 3, 2, 1 and the loop below takes end from 1 to 4.
    for (; taken < steps && (offset < 0 ? start > 0 : start < length); ++taken)
        start = offset < 0 ? CharBefore(t, start) : CharAfter(t, start, length);
    bool held = taken < steps;
    i32 end = start;
    for (taken = 0; taken < i64(chars) && end < length; ++taken)
        end = CharAfter(t, end, length);
    held |= taken < i64(chars);
    if (held)
        LogPrintf(LOG_ERROR, "IME: %s asked to delete %u characters at %d off the caret, out of the text: held to it",
                  daemon, chars, offset);
    // Nothing to remove, as with 0 characters or a start at the end of the text: no edit is made
    // and no composition block goes out.
    if (end <= start)
        return;
    TsTextChange change = {};
    store->SetText(0, start, end, nullptr, 0, &change);
    // The selection moves with the text after the range.
    i32 removed = end - start;
    // Positions behind the range shift left, those inside fall to its start, and those before it
    // stay. For the range 1 to 4, 6 becomes 3, 2 becomes 1 and 0 stays 0.
    auto moved = [=](i32 p) { return p >= end ? p - removed : p > start ? start : p; };
    TsSelection after = {moved(sel.start), moved(sel.end), sel.activeEnd == TS_AE_START ? TS_AE_START : TS_AE_END,
                         false};
    store->SetSelection(1, &after);
    // No composition is running here, so there are no attribute runs to report.
    store->OnEndEdit(nullptr, 0, false);
}

// Carries out the request left in `op` while the store holds the lock. A filled pre-edit updates
// the composition and returns early; a commit, or a pre-edit that became empty, goes on to the end
// and closes it.
TsResult DaemonSink::OnLockGranted(u32) {
    CTextStoreAcp* store = s_client.store;
    if (op == Op::Delete) {
        DeleteAroundCaret(store, deleteOffset, deleteChars, s_client.daemon);
        return TS_OK;
    }
    if (op == Op::Read) {
        TsSelection sel = {0, 0, TS_AE_END, false};
        u32 got = 0;
        store->GetSelection(TS_DEFAULT_SELECTION, 1, &sel, &got);
        u32 length = store->Length() ? store->Length() - 1 : 0;
        // The daemon is given the caret first and the other end of the selection second, so a
        // backward selection swaps the two.
        bool back = sel.activeEnd == TS_AE_START;
        s_client.framework->SurroundingText(store->Text(), length, u32(back ? sel.start : sel.end),
                                            u32(back ? sel.end : sel.start));
        return TS_OK;
    }
    // An empty pre-edit with no composition must stop here: going on would replace the selected
    // text with nothing.
    if (op == Op::None || (op == Op::Preedit && !composing && !count))
        return TS_OK;
    // The range before this edit, which OnUpdateComposition needs beside the new one; it has to be
    // copied before `compLength` is overwritten.
    i32 current[2] = {compStart, compLength};
    // With no composition the selection is the text to replace. Only a pre-edit starts a
    // composition over it; a direct commit just takes its place.
    if (!composing) {
        TsSelection sel = {0, 0, TS_AE_END, false};
        u32 got = 0;
        store->GetSelection(TS_DEFAULT_SELECTION, 1, &sel, &got);
        compStart = got ? sel.start : 0;
        compLength = got ? sel.end - sel.start : 0;
        if (op == Op::Preedit) {
            bool ok = false;
            store->OnStartComposition(&ok);
            composing = true;
        }
    }
    // Selecting the whole old range makes the insertion replace it. With a composition at 5 of
    // length 2, the units 5 to 7 give way to the new text, and 3 new units make the range 5 to 8.
    TsSelection range = {compStart, compStart + compLength, TS_AE_END, false};
    store->SetSelection(1, &range);
    TsTextChange change = {};
    store->InsertTextAtSelection(TS_IAS_NOQUERY, text, count, nullptr, nullptr, &change);
    compLength = i32(count);
    if (op == Op::Preedit && count) {
        i32 updated[2] = {compStart, compLength};
        store->OnUpdateComposition(current, updated);
        // A Korean engine composes a syllable in place: the selection holds it
        // as an interim character (the composition block's Korean flag).
        u32 langId = 0;
        // The low ten bits of a language id are the primary language; 0x12 is Korean.
        bool korean = s_client.framework->CurrentLanguage(&langId) && (langId & 0x3FF) == 0x12;
        // Other languages get an empty selection at the caret inside the pre-edit: a composition
        // at 5 with caret 2 puts it at 7.
        TsSelection at = korean ? TsSelection{compStart, compStart + compLength, TS_AE_END, true}
                                : TsSelection{compStart + i32(caret), compStart + i32(caret), TS_AE_END, false};
        store->SetSelection(1, &at);
        // A single run with attribute 0 covers the whole pre-edit.
        TsAttrRange input = {compStart, compLength, 0};
        store->OnEndEdit(&input, 1, true);
        return TS_OK;
    }
    // The composition ends: empty, or with the committed text in its place.
    i32 ended[2] = {compStart, compLength};
    // Remembered because a direct commit also comes through here without having started a
    // composition, and then no end may be reported to the store.
    bool was = composing;
    composing = false;
    if (was)
        store->OnEndComposition(ended);
    store->SetComposing(false);
    // The caret goes behind the committed text; after an emptied pre-edit the length is 0 and it
    // stays at the composition's start.
    TsSelection at = {compStart + compLength, compStart + compLength, TS_AE_END, false};
    store->SetSelection(1, &at);
    store->OnEndEdit(nullptr, 0, false);
    compStart = compStart + compLength;
    compLength = 0;
    return TS_OK;
}

// The message carries a heap copy, since the record passed in is usually a temporary that ends
// with the calling statement.
void PostRecord(const InputRecord& record) {
    auto* copy = static_cast<InputRecord*>(MEMALLOCZ(sizeof(InputRecord)));
    *copy = record;
    InputOsMessage msg = {s_client.window, INPUT_MSG_RECORD, 0, 0, copy};
    InputPostOsMessage(&msg);
}

// Dropped while entry is off, so CtfEnable has to set `enabled` before it reports the first
// status.
void PostStatus(u32 open, u32 langId) {
    if (!s_client.enabled || s_client.shuttingDown)
        return;
    PostRecord({INPUT_IME_STATUS, 1, 0, open, ImeLanguageFromLangId(langId), nullptr});
}

// Korean has a compartment of its own, of which only the value 1 counts as open; other languages
// pass the open compartment's value on unchanged. A value left unset reads as 0.
u32 OpenFromCompartments(u32 langId) {
    i32 value = 0;
    if ((langId & 0x3FF) == 0x12) {
        s_client.framework->Compartment(PORT_TSF_COMPARTMENT_KOREAN, &value);
        return value == 1 ? 1 : 0;
    }
    s_client.framework->Compartment(PORT_TSF_COMPARTMENT_OPEN, &value);
    return u32(value);
}

// Decides by primary language: 1 for Japanese (0x11), and for Chinese (0x04) except the system
// Pinyin under sublanguage 2. For example 0x0804 shifted right by ten is 2, while 0x0404 gives 1
// and so never asks about the element. Without a language the answer is 0.
u32 CandidateFlagA(u32 id) {
    u32 langId;
    if (!s_client.framework->CurrentLanguage(&langId))
        return 0;
    switch (langId & 0x3FF) {
        case 0x11: return 1;
        case 0x04: return ((langId >> 10) & 0x3F) == 2 && s_client.framework->ElementIsSystemPinyin(id) ? 0 : 1;
        default: return 0;
    }
}

// Replaces the element's pages with even ones of 9 candidates, or of 10 if an existing page holds
// more than 9. For 25 candidates the new starts are 0, 9, 18 or 0, 10, 20. Nothing changes if the
// count or the present pages cannot be read.
void Repage(u32 id) {
    u32 total;
    TArray<u32> starts;
    if (!s_client.framework->CandidateCount(id, &total) || !s_client.framework->CandidatePageIndex(id, &starts))
        return;
    u32 size = 9, sum = 0;
    for (u32 i = 0; i < starts.Count() && sum < total; ++i) {
        u32 next = i + 1 < starts.Count() ? starts[i + 1] : total;
        // Starts that do not rise count as an empty page instead of wrapping around below zero.
        u32 page = next > starts[i] ? next - starts[i] : 0;
        if (page > 9)
            size = 10;
        sum += page;
    }
    TArray<u32> fresh;
    for (u32 s = 0; s < total; s += size)
        fresh.Add(s);
    s_client.framework->CandidateSetPageIndex(id, fresh.Ptr(), fresh.Count());
}

// Builds one block, the header of eight words followed by the strings packed one after another
// with their terminators, and posts it. `start` and `end` bound the page, `end` excluded.
void PostCandidates(u32 id, u32 total, u32 start, u32 end, u32 selection) {
    if (s_client.shuttingDown)
        return;
    u8* block = static_cast<u8*>(MEMALLOCZ(IME_CANDIDATE_BLOCK_BYTES));
    wchar* strings = reinterpret_cast<wchar*>(block + IME_CANDIDATE_HEADER_BYTES);
    // Counted in UTF-16 units, as `units` is.
    u32 room = (IME_CANDIDATE_BLOCK_BYTES - IME_CANDIDATE_HEADER_BYTES) / 2;
    u32 copied = 0, units = 0;
    for (u32 i = start; i < end; ++i) {
        TArray<wchar> text;
        // A string that cannot be read is kept as an empty one, so the later strings keep their
        // places in the page.
        if (!s_client.framework->CandidateString(id, i, &text))
            text.SetCount(0);
        u32 n = 0;
        // A string ends at its first blank or control character or after 255 units: "ab c" goes
        // out as "ab".
        while (n < 255 && n < text.Count() && text[n] > 0x20)
            ++n;
        // Only whole strings with their terminator go in; the header gives the number that fitted.
        if (units + n + 1 > room)
            break;
        MemCopy(strings + units, text.Ptr(), n * 2);
        // The terminator is not written, only stepped over: it relies on the block having been
        // allocated zeroed.
        units += n + 1;
        ++copied;
    }
    // The sixth word is at least 9 even on a shorter page, while the seventh holds the true number
    // of strings. The last is a size in bytes: "ab" and "c" take 5 units, so 10.
    u32 header[8] = {s_client.flagA, total, s_client.flagB, selection, start, copied < 9 ? 9 : copied, copied,
                     units * 2};
    MemCopy(block, header, sizeof header);
    InputOsMessage msg = {s_client.window, s_client.opened ? INPUT_MSG_CANDIDATES_CHANGED : INPUT_MSG_CANDIDATES_OPENED,
                          0, 0, block};
    InputPostOsMessage(&msg);
}

// A null text still posts a block, with a count of 0 and only the header in it.
void PostReading(const TArray<wchar>* text, bool vertical, i32 error) {
    if (s_client.shuttingDown)
        return;
    u32 count = text ? text->Count() : 0;
    u8* block = static_cast<u8*>(MEMALLOCZ(16 + u64(count) * 4));
    ImeReadingHeader header = {vertical ? 0u : 1u, count, u32(error), count * 4};
    MemCopy(block, &header, sizeof header);
    for (u32 i = 0; i < count; ++i) {
        // Each unit becomes a string of its own, four bytes with its terminator: "ab" is laid out
        // as a, 0, b, 0.
        wchar pair[2] = {(*text)[i], 0};
        MemCopy(block + 16 + 4 * i, pair, 4);
    }
    InputOsMessage msg = {s_client.window, INPUT_MSG_READING, 0, 0, block};
    InputPostOsMessage(&msg);
}

}  // namespace

void TsfClient::PostSelection(u32 activeEnd, u32 start, u32 end) {
    if (!enabled || shuttingDown)
        return;
    PostRecord({INPUT_IME_SELECTION, i32(activeEnd), 0, start, end, nullptr});
}

// The daemon is gone: what it had open was ended; the composition's text
// stays where it was, and the classic mode (XIM where the display has it)
// takes the keys from here on.
void DaemonSink::Lost() {
    composing = false;
    if (s_client.store)
        s_client.store->SetComposing(false);
    ImeModule& module = ImeGetModule();
    // Testing and clearing the flag makes the switch to the classic mode happen once, even if the
    // loss is reported again.
    if (module.textServices) {
        module.textServices = false;
        if (IPortIme* classic = PortImeGetBackend()) {
            classic->Associate(s_client.window, module.enabled);
            module.defaultHeld = true;
        }
    }
    // Posted directly because PostStatus would derive the language from a language id, and here
    // there is none.
    if (s_client.enabled && !s_client.shuttingDown)
        PostRecord({INPUT_IME_STATUS, 1, 0, 0, IME_LANG_NONE, nullptr});
}

// An installed framework takes precedence; the daemon is started only without one. Returns 1 with
// the sink advised, or 0 with `framework` null, which the other Ctf functions take as having no
// text services.
int CtfInit() {
    s_client.shuttingDown = false;
    s_client.framework = PortTextServicesGetBackend();
    s_client.daemon = "";
    if (!s_client.framework) {
        const char* name = "";
        s_client.framework = PortImeDaemonStart(&name);
        if (s_client.framework)
            s_client.daemon = name;
    }
    if (!s_client.framework || !s_client.framework->Start()) {
        // Only a framework that came from PortImeDaemonStart is freed here; an installed one
        // belongs to whoever installed it.
        if (*s_client.daemon)
            PortImeDaemonFree(s_client.framework);
        s_client.framework = nullptr;
        s_client.daemon = "";
        return 0;  // no text services here
    }
    s_sink = DaemonSink();
    s_client.framework->Advise(&s_sink);
    s_client.flagB = 1;
    return 1;
}

int CtfAvailable() { return s_client.framework ? 1 : 0; }

const char* CtfDaemon() { return s_client.daemon; }

// The order matters. `shuttingDown` and the null store silence whatever the framework still
// reports while it stops, the sink is withdrawn before a daemon is freed, and the state is reset
// last because the steps before it need the framework pointer and the daemon's name.
void CtfShutdown() {
    s_client.shuttingDown = true;
    delete s_client.store;
    s_client.store = nullptr;
    if (s_client.framework) {
        s_client.framework->Stop();
        s_client.framework->Advise(nullptr);
        if (*s_client.daemon)
            PortImeDaemonFree(s_client.framework);
    }
    s_client = TsfClient();
    s_sink = DaemonSink();
}

// Needs a successful CtfInit first. If the framework refuses the window there is no store, and the
// functions that need one do nothing.
void CtfSetWindow(PortWnd window) {
    if (!s_client.framework || !s_client.framework->Activate(window))
        return;
    s_client.window = window;
    s_client.store = new CTextStoreAcp(window, &s_client);
    // Edit works through the lock callback, so the sink must be advised on the store before a
    // daemon can change or read the text.
    if (*s_client.daemon)
        s_client.store->AdviseSink(true, &s_sink, 0);
}

// Returns 0 when the current language cannot be read, but entry is already on by then; only the
// status record is left out.
int CtfEnable() {
    if (!s_client.framework)
        return 0;
    s_client.framework->FocusDocument(true);
    s_client.enabled = true;
    u32 langId;
    if (!s_client.framework->CurrentLanguage(&langId))
        return 0;
    PostStatus(OpenFromCompartments(langId), langId);
    return 1;
}

void CtfDisable() {
    if (s_client.framework)
        s_client.framework->FocusDocument(false);
    s_client.enabled = false;
}

// Gives the focus to the text document again only if entry is on.
void CtfSetFocus() {
    if (s_client.framework)
        s_client.framework->FocusDocument(s_client.enabled);
}

void CtfSetActive(int active) {
    bool inactive = active == 0;
    // Only a real change of state ends the composition; repeated calls with the same value leave
    // it alone.
    if (inactive != s_client.inactive && s_client.store) {
        s_client.store->SetComposing(false);
        s_client.framework->TerminateComposition();
    }
    // Set after the termination, so that element reports arriving during it are still judged by
    // the old state.
    s_client.inactive = inactive;
}

void CtfEndComposition() {
    if (!s_client.store)
        return;
    s_client.store->SetComposing(false);
    s_client.framework->TerminateComposition();
}

void CtfCloseCandidates() {
    if (s_client.framework && s_client.opened)
        s_client.framework->CandidateAbort(s_client.lastElement);
}

int CtfSelectCandidate(u32 index) {
    if (!s_client.framework || !s_client.opened)
        return 0;
    return s_client.framework->CandidateSelect(s_client.lastElement, index) ? 1 : 0;
}

// For Korean only a change of its own compartment counts; for other languages any change makes the
// open state be read and posted again.
void CtfOnCompartmentChange(u32 which) {
    u32 langId;
    if (!s_client.framework || !s_client.framework->CurrentLanguage(&langId))
        return;
    if ((langId & 0x3FF) == 0x12) {
        if (which != PORT_TSF_COMPARTMENT_KOREAN)
            return;
        i32 value = 0;
        s_client.framework->Compartment(PORT_TSF_COMPARTMENT_KOREAN, &value);
        PostStatus(value == 1 ? 1 : 0, langId);
        return;
    }
    i32 value = 0;
    s_client.framework->Compartment(PORT_TSF_COMPARTMENT_OPEN, &value);
    PostStatus(u32(value), langId);
}

// Bit 0 of the flags marks an activation; deactivations and profiles outside the keyboard category
// are ignored. Without a text processor the status goes out with language id 0.
void CtfOnActivated(bool textProcessor, u32 langId, bool keyboardCategory, bool specialProfile, u32 flags) {
    if (!(flags & 1) || !keyboardCategory || !s_client.framework)
        return;
    if (textProcessor) {
        PostStatus(OpenFromCompartments(langId), langId);
        s_client.flagB = specialProfile ? 0 : 1;
    } else {
        i32 value = 0;
        s_client.framework->Compartment(PORT_TSF_COMPARTMENT_OPEN, &value);
        PostStatus(u32(value), 0);
    }
}

// `show` answers whether the system may draw the element itself. It is false for candidates and
// readings, which go out as messages instead, and stays true for other kinds and while the client
// is inactive.
void CtfBeginUIElement(u32 id, bool* show) {
    *show = true;
    if (s_client.inactive || !s_client.framework)
        return;
    s_client.lastElement = id;
    u32 kind = s_client.framework->ElementKind(id);
    if (kind == PORT_TSF_ELEMENT_CANDIDATES) {
        *show = false;
        s_client.flagA = CandidateFlagA(id);
        ++s_client.openCount;
    } else if (kind == PORT_TSF_ELEMENT_READING) {
        *show = false;
    }
}

void CtfUpdateUIElement(u32 id) {
    if (s_client.inactive || !s_client.framework)
        return;
    IPortTextServices* f = s_client.framework;
    u32 kind = f->ElementKind(id);
    if (kind == PORT_TSF_ELEMENT_CANDIDATES) {
        s_client.lastElement = id;
        u32 flags = 0, total = 0, selection = 0, page = 0;
        TArray<u32> starts;
        if (f->CandidateUpdatedFlags(id, &flags)) {
            // Must come before the page index is read below, so that the page posted is one of the
            // new even pages.
            if (flags & TF_CLUIE_PAGEINDEX)
                Repage(id);
            if (f->CandidateCount(id, &total)) {
                // All bits set stands for no readable selection.
                if (!f->CandidateSelection(id, &selection))
                    selection = 0xFFFFFFFFu;
                // A current page beyond the page list posts nothing and leaves `opened` as it was.
                if (f->CandidateCurrentPage(id, &page) && f->CandidatePageIndex(id, &starts) && page < starts.Count()) {
                    u32 start = starts[page];
                    // A page ends where the next begins, and the last at the total: with starts 0,
                    // 9, 18 and 25 candidates, page 2 is 18 to 25.
                    u32 end = page + 1 < starts.Count() ? starts[page + 1] : total;
                    if (end > total)
                        end = total;
                    if (end > start + IME_CANDIDATE_STRINGS)
                        end = start + IME_CANDIDATE_STRINGS;
                    PostCandidates(id, total, start, end, selection);
                    // Set only after posting, so that the first page goes out as opened and the
                    // later ones as changed.
                    s_client.opened = true;
                }
            }
        }
    } else if (kind == PORT_TSF_ELEMENT_READING) {
        TArray<wchar> text;
        bool vertical = false;
        i32 error = -1;
        bool has = f->Reading(id, &text, &vertical, &error);
        PostReading(has ? &text : nullptr, vertical, error);
    }
}

void CtfEndUIElement(u32 id) {
    if (s_client.inactive || !s_client.framework)
        return;
    u32 kind = s_client.framework->ElementKind(id);
    if (kind == PORT_TSF_ELEMENT_CANDIDATES) {
        // An element may end without having been counted, for instance when it began while the
        // client was inactive; the test keeps the count from wrapping.
        if (s_client.openCount)
            --s_client.openCount;
        if (!s_client.openCount) {
            s_client.opened = false;
            InputOsMessage msg = {s_client.window, INPUT_MSG_CANDIDATES_CLOSED, 0, 0, nullptr};
            InputPostOsMessage(&msg);
        }
    } else if (kind == PORT_TSF_ELEMENT_READING) {
        InputOsMessage msg = {s_client.window, INPUT_MSG_READING_CLOSED, 0, 0, nullptr};
        InputPostOsMessage(&msg);
    }
}

CTextStoreAcp* CtfGetStore() { return s_client.store; }

// The return value tells whether the framework handled the call, and `found` whether there was a
// message; on 0 the caller finds `found` at 0.
int CtfPeekMessage(PortMsg* msg, int* found) {
    *found = 0;
    return s_client.framework && s_client.framework->Peek(msg, found) ? 1 : 0;
}

int CtfGetMessage(PortMsg* msg, int* result) {
    *result = 0;
    return s_client.framework && s_client.framework->Get(msg, result) ? 1 : 0;
}

// Keys go to the input method only while entry is on (the text document
// has the focus): with entry off the window gets them as plain keys, and
// the daemon none of them.
int CtfKeyDown(const PortMsg* msg) {
    bool eaten = false;
    // 1 only if the call succeeded and the input method consumed the key; a failed call leaves the
    // key to the window.
    return s_client.framework && s_client.enabled && s_client.framework->KeyDown(msg, &eaten) && eaten ? 1 : 0;
}

int CtfKeyUp(const PortMsg* msg) {
    bool eaten = false;
    return s_client.framework && s_client.enabled && s_client.framework->KeyUp(msg, &eaten) && eaten ? 1 : 0;
}

namespace {
// The daemon reads the text around the caret from the store (not while it
// composes: the composition is its own).
void OfferSurroundingText() {
    if (s_client.store && *s_client.daemon && !s_sink.composing)
        s_sink.Edit(DaemonSink::Op::Read, nullptr, 0, 0);
}
}  // namespace

// Text set before CtfSetWindow has made a store is dropped, not kept for later.
void CtfSetText(const wchar* text, int count) {
    if (s_client.store) {
        s_client.store->SetEditText(text, count);
        OfferSurroundingText();
    }
}

void CtfSetSelection(int caret, int start, int end) {
    if (s_client.store) {
        s_client.store->SetEditSelection(caret, start, end);
        OfferSurroundingText();
    }
}

void CtfSetTextRect(int left, int top, int right, int bottom) {
    if (s_client.store)
        s_client.store->SetEditRect(left, top, right, bottom);
}
