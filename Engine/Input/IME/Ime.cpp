// Input-method support in the classic-interface mode: the model of the edit
// field, composition, candidate and reading blocks, the status records, the
// hot keys and the window operations; the entries of both modes. The
// classic mode is served by the display's input method (XIM); the
// text-services mode (ImeTsf.cpp) by an input-method daemon, IBus or Fcitx 5,
// when one answers at start, else its start reports "unavailable" and the
// module stays in the classic mode. Either way input-method entry is off for
// the window until ImeEnable: its keys are then the window's own.
#include "Engine/Input/IME/Ime.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Collections/Array.h"
#include "Engine/Input/IME/ImeInternal.h"
#include "Engine/Input/IME/ImeTsf.h"

namespace {

constexpr u32 MAX_RUNS = 256;
// Longest string read or copied in one go; buffers are one unit larger to leave room for a
// terminator.
constexpr u32 MAX_STRING = 255;
// The edit text keeps at most this many units (the oldest committed text
// goes first), so that a composition block always fits in one event.
constexpr u32 EDIT_TEXT_MAX = 16384;

// The model of the edit field. start and end bound the composition inside text, and everything
// before start is committed. Each run holds a from, a to and an attribute, with both positions
// counted from the beginning of text and not from the composition.
struct ImeState {
    u32 start = 0, end = 0, caret = 0, composing = 0, korean = 0, runCount = 0;
    u32 runs[MAX_RUNS][3] = {};
    TArray<wchar, 256> text;
};

ImeModule s_module;
// Exists from ImeInit to ImeShutdown. Entries that can be called outside that span test it for
// null.
ImeState* s_state = nullptr;
bool s_capable = false;  // a text-services framework started

struct HotKey {
    bool control, shift;
    u32 vk;
};

// Null when the display offers no input method, so callers test it before use.
IPortIme* Backend() { return PortImeGetBackend(); }

// Replaces [from, to) of the edit text by n units.
void ReplaceRange(u32 from, u32 to, const wchar* units, u32 n) {
    TArray<wchar, 256>& text = s_state->text;
    u32 count = text.Count();
    // Clamping keeps the range inside the text, and a reversed range turns into an insertion at
    // from.
    if (from > count)
        from = count;
    if (to > count)
        to = count;
    if (to < from)
        to = from;
    u32 tail = count - to;
    u32 newCount = from + n + tail;
    // Growing comes before the move and shrinking after it: the tail needs room at its new place,
    // and must not be cut off before it has moved. Replacing [4, 7) of 10 units by 5 leaves a tail
    // of 3 and a count of 12, and the tail moves from 7 to 9.
    if (newCount > count)
        text.SetCount(newCount);
    MemMove(text.Ptr() + from + n, text.Ptr() + to, tail * sizeof(wchar));
    if (n)
        MemCopy(text.Ptr() + from, units, n * sizeof(wchar));
    if (newCount < count)
        text.SetCount(newCount);
}

// Keeps the edit text within its bound by dropping its oldest units.
void TrimEditText() {
    TArray<wchar, 256>& text = s_state->text;
    if (text.Count() <= EDIT_TEXT_MAX)
        return;
    // With 16400 units the excess is 16. If start is 10, only 10 go, so a text with a long
    // composition may stay above the bound.
    u32 drop = text.Count() - EDIT_TEXT_MAX;
    if (drop > s_state->start)
        drop = s_state->start;  // never into the composition
    if (!drop)
        return;
    ReplaceRange(0, drop, nullptr, 0);
    s_state->start -= drop;
    s_state->end -= drop;
    // The caret can lie before the cut, as ResetComposition puts it at 0, so the subtraction stops
    // at zero instead of wrapping.
    s_state->caret = s_state->caret > drop ? s_state->caret - drop : 0;
    // Runs are positions in the whole text and have to move with it.
    for (u32 i = 0; i < s_state->runCount; ++i) {
        s_state->runs[i][0] = s_state->runs[i][0] > drop ? s_state->runs[i][0] - drop : 0;
        s_state->runs[i][1] = s_state->runs[i][1] > drop ? s_state->runs[i][1] - drop : 0;
    }
}

// The result takes the place of the composition, and the now empty range is put behind it, where
// the next composition will begin. Trimming follows that move, because it may only drop text
// before start.
void StateInsertResult(const wchar* units, u32 n) {
    ReplaceRange(s_state->start, s_state->end, units, n);
    s_state->start = s_state->end = s_state->start + n;
    s_state->composing = 0;
    TrimEditText();
}

// start stays put and only end moves, so each update overwrites the one before. With start 10,
// four units and cursor 2, end becomes 14 and the caret 12; a following update of five units
// replaces [10, 14) and sets end to 15.
void StateSetComposition(const wchar* units, u32 n, u32 cursor, bool korean) {
    ReplaceRange(s_state->start, s_state->end, units, n);
    s_state->end = s_state->start + n;
    s_state->caret = s_state->start + cursor;
    s_state->korean = korean ? 1 : 0;
    s_state->composing = 1;
}

// Closes the composition without touching the text: what was in the range stays, and the next
// composition starts behind it.
void ResetComposition() {
    s_state->start = s_state->end;
    s_state->caret = s_state->composing = s_state->korean = s_state->runCount = 0;
}

// At most max units of a composition string of one kind.
u32 ReadString(PortWnd window, u32 kind, wchar* dest, u32 max) {
    // The backend counts in bytes and this function in 16-bit units. An error or an empty string
    // both give 0, and no terminator is added.
    i32 bytes = Backend()->GetCompositionString(window, kind, dest, max * 2);
    if (bytes <= 0)
        return 0;
    u32 n = u32(bytes) / 2;
    return n > max ? max : n;
}

// Turns clause boundaries into runs. Boundaries 0, 3, 5 over a composition of 5 units give [0, 3)
// with the attribute of unit 0 and [3, 5) with that of unit 3; the boundary equal to the length
// ends the list. One attribute serves a whole clause, taken at its first unit.
void ReadClauseAttributes(PortWnd window, u32 length) {
    u8 attrs[256];
    u32 clauses[256];
    i32 attrBytes = Backend()->GetCompositionString(window, GCS_COMPATTR, attrs, sizeof attrs);
    i32 clauseBytes = Backend()->GetCompositionString(window, GCS_COMPCLAUSE, clauses, sizeof clauses);
    u32 nAttrs = attrBytes > 0 ? u32(attrBytes) : 0;
    u32 nClauses = clauseBytes > 0 ? u32(clauseBytes) / 4 : 0;
    if (nAttrs > 256)
        nAttrs = 256;
    if (nClauses > 256)
        nClauses = 256;
    if (!nClauses)
        return;
    u32 runs[MAX_RUNS][3];
    u32 count = 0, pos = 0;
    for (u32 k = 0; k < nClauses && count < MAX_RUNS; ++k) {
        u32 c0 = clauses[k];
        if (c0 == length)
            break;
        if (k + 1 < nClauses) {
            u32 c1 = clauses[k + 1];
            u32 attr = pos < nAttrs ? attrs[pos] : 0;
            runs[count][0] = c0;
            runs[count][1] = c1;
            // Attributes above 5 are folded into the single value 6.
            runs[count][2] = attr > 5 ? 6 : attr;
            ++count;
            pos += c1 - c0;
            if (pos >= nAttrs)
                break;
        } else {
            // A last clause with no boundary after it reaches to the end of the composition and
            // gets attribute 0.
            runs[count][0] = c0;
            runs[count][1] = length;
            runs[count][2] = 0;
            ++count;
            break;
        }
    }
    // The backend's positions are relative to the composition. Adding start makes them positions
    // in the edit text: with start 10, [0, 3) is stored as [10, 13).
    for (u32 i = 0; i < count; ++i) {
        s_state->runs[i][0] = runs[i][0] + s_state->start;
        s_state->runs[i][1] = runs[i][1] + s_state->start;
        s_state->runs[i][2] = runs[i][2];
    }
    s_state->runCount = count;
}

// The unidentified Traditional Chinese method: its composition string goes
// out as a reading.
void PostCompositionAsReading(PortWnd window) {
    // A null buffer asks for the size only, in bytes, so the text can be read whole instead of
    // being cut at MAX_STRING.
    i32 bytes = Backend()->GetCompositionString(window, GCS_COMPSTR, nullptr, 0);
    if (bytes < 0)
        bytes = 0;
    TArray<wchar> text;
    text.SetCount(u32(bytes) / 2);
    u32 n = text.Count() ? ReadString(window, GCS_COMPSTR, text.Ptr(), text.Count()) : 0;
    void* block = ImeBuildReadingBlock(text.Ptr(), n, 1, 0xFFFFFFFFu);
    // The block travels with the message: ImeTranslateMessage moves it into a reading record, and
    // the event translation posts and frees it.
    InputOsMessage post = {window, INPUT_MSG_IME_READING_POSTED, 0, 0, block};
    InputPostOsMessage(&post);
}

int OnComposition(InputOsMessage* msg) {
    u32 kinds = u32(msg->lParam);
    if (!(kinds & (GCS_RESULTSTR | GCS_COMPSTR)))
        return 0;
    if (!Backend() || !Backend()->HasContext(msg->window) || !s_state)
        return 0;
    wchar buf[MAX_STRING + 1];
    // One message can carry a result and a new composition together. The result goes first, since
    // it moves start behind itself and the composition belongs after it.
    if (kinds & GCS_RESULTSTR) {
        u32 n = ReadString(msg->window, GCS_RESULTSTR, buf, MAX_STRING);
        StateInsertResult(buf, n);
    }
    if (kinds & GCS_COMPSTR) {
        ImeInfo info;
        if (s_module.language == IME_LANG_CHT && !ImeIdentify(&info)) {
            PostCompositionAsReading(msg->window);
        } else {
            u32 n = ReadString(msg->window, GCS_COMPSTR, buf, MAX_STRING);
            i32 cursor = Backend()->GetCompositionString(msg->window, GCS_CURSORPOS, nullptr, 0);
            // The cursor may be an error code, or lie beyond a string that was cut to MAX_STRING
            // units, so it is held within 0..n.
            if (cursor < 0)
                cursor = 0;
            if (u32(cursor) > n)
                cursor = i32(n);
            StateSetComposition(buf, n, u32(cursor), s_module.language == IME_LANG_KOREAN);
            if (s_module.language == IME_LANG_JAPANESE)
                ReadClauseAttributes(msg->window, n);
        }
    }
    return 1;
}

// Layout: a 32-byte header, the text, then 12 bytes per run. Five units and two runs take 32 + 10
// + 24 = 66 bytes. The last two header words are the byte sizes that the event side adds up to
// find the tail. The receiver of the block frees it.
void* BuildCompositionBlock() {
    u32 textBytes = s_state->text.Count() * 2;
    u32 runBytes = s_state->runCount * 12;
    u8* block = static_cast<u8*>(MEMALLOC(32 + textBytes + runBytes));
    ImeCompositionHeader header = {s_state->start, s_state->end, s_state->caret, s_state->composing,
                                   s_state->korean, s_state->runCount, textBytes, runBytes};
    MemCopy(block, &header, 32);
    MemCopy(block + 32, s_state->text.Ptr(), textBytes);
    MemCopy(block + 32 + textBytes, s_state->runs, runBytes);
    return block;
}

// A candidate ends at the first unit of 0x20 or below, so a space cuts it as a terminator would.
// dest must hold MAX_STRING + 1 units.
u32 CopyCandidate(const wchar* src, u32 available, wchar* dest) {
    u32 n = 0;
    while (n < MAX_STRING && n < available && src[n] > 0x20)
        dest[n] = src[n], ++n;
    dest[n] = 0;
    return n;
}

int BuildCandidateBlock(InputOsMessage* msg) {
    if (!Backend() || !Backend()->HasContext(msg->window))
        return 0;
    PortImeCandidates list;
    // The loops below index the offsets up to list.count, so a list with fewer offsets is refused.
    if (!Backend()->GetCandidateList(msg->window, 0, &list) || list.offsets.Count() < list.count)
        return 0;
    u8* block = static_cast<u8*>(MEMALLOCZ(IME_CANDIDATE_BLOCK_BYTES));
    // Hands the block to ImeTranslateMessage, which makes no record for a candidate message
    // without data.
    msg->data = block;
    // Measures up to the terminator or the end of the text. An offset past the end counts as
    // length 0.
    auto length = [&](u32 i) {
        u32 at = list.offsets[i], n = 0;
        while (at + n < list.text.Count() && list.text[at + n])
            ++n;
        return n;
    };
    ImeInfo info;
    bool known = ImeIdentify(&info) != 0;
    u32 pageStart, pageSize;
    // Here pages are formed by width, at most 9 units together, and the loop looks for the page
    // with the selection. Lengths 3, 4, 3, 2 with selection 2: the third would make 10, so a new
    // page starts at 2 and holds two candidates. With selection 1 the loop stops there instead,
    // and the page is candidates 0 and 1.
    if (s_module.language == IME_LANG_CHS && (known || info.sub == 4)) {
        pageStart = 0;
        u32 end = list.count, sum = 0;
        for (u32 i = 0; i < list.count; ++i) {
            u32 len = length(i);
            if (sum + len > 9) {
                if (i > list.selection) {
                    end = i;
                    break;
                }
                pageStart = i;
                sum = len;
            } else {
                sum += len;
            }
        }
        pageSize = end > pageStart ? end - pageStart : 0;
    } else {
        pageSize = list.pageSize > IME_CANDIDATE_STRINGS ? IME_CANDIDATE_STRINGS : list.pageSize;
        pageStart = list.pageStart;
        // The page start is worked out from the selection: with 9 to a page, selection 20 gives 20
        // / 9 * 9 = 18. The test of pageSize guards the division.
        if (s_module.language == IME_LANG_JAPANESE && list.selection != list.pageStart && pageSize)
            pageStart = list.selection / pageSize * pageSize;
    }
    u32 copied = 0, bytes = 0;
    wchar* strings = reinterpret_cast<wchar*>(block + IME_CANDIDATE_HEADER_BYTES);
    u32 room = (IME_CANDIDATE_BLOCK_BYTES - IME_CANDIDATE_HEADER_BYTES) / 2;
    // Strings are packed one after another, each with its terminator. bytes is the write position,
    // halved wherever units are needed.
    for (u32 i = pageStart; copied < pageSize && i < list.count; ++i) {
        wchar tmp[MAX_STRING + 1];
        u32 at = list.offsets[i];
        u32 n = CopyCandidate(list.text.Ptr() + at, at < list.text.Count() ? list.text.Count() - at : 0, tmp);
        if (bytes / 2 + n + 1 > room)
            break;  // the block is full: the rest of the page stays out
        MemCopy(strings + bytes / 2, tmp, (n + 1) * 2);
        bytes += (n + 1) * 2;
        ++copied;
    }
    // The selection is replaced by 0xFFFFFFFF for Korean, and for Chinese when the input method
    // was not identified.
    bool hideSelection = s_module.language == IME_LANG_KOREAN ||
                         ((s_module.language == IME_LANG_CHT || s_module.language == IME_LANG_CHS) && !known);
    // copied can be smaller than pageSize, when the list ends inside the page or the block is
    // full. The last word is the size of the strings in bytes, which the event side reads as the
    // length of the tail.
    u32 header[8] = {s_module.flagA, list.count, s_module.flagB, hideSelection ? 0xFFFFFFFFu : list.selection,
                     pageStart, pageSize, copied, bytes};
    MemCopy(block, header, sizeof header);
    return 1;
}

void StatusRecord(InputRecord* out, PortWnd window, u32 language, bool fromLayout) {
    out->type = INPUT_IME_STATUS;
    if (fromLayout)
        out->x = 0;
    // Without an input context the status is closed, and the language is reported as 0 if it came
    // from a layout.
    if (!Backend() || !Backend()->HasContext(window)) {
        out->value = 0;
        out->flags = fromLayout ? 0 : language;
        return;
    }
    bool open = Backend()->GetOpenStatus(window);
    u32 conversion = Backend()->GetConversionStatus(window);
    // An open method in alphanumeric mode counts as closed for Korean and Chinese. Japanese stays
    // open whatever the conversion mode.
    if (open && !(conversion & IME_CMODE_NATIVE) &&
        (language == IME_LANG_KOREAN || language == IME_LANG_CHT || language == IME_LANG_CHS))
        open = false;
    // The low word is 1 for open. For Chinese the high word holds the indicator, so an indicator
    // of 3 gives 0x00030001.
    if (!open)
        out->value = 0;
    else if (language == IME_LANG_CHT)
        out->value = (u32(ImeChtIndicator()) << 16) | 1;
    else if (language == IME_LANG_CHS)
        out->value = (u32(ImeChsIndicator()) << 16) | 1;
    else
        out->value = 1;
    out->flags = language;
}

u32 LanguageFromLayout(u32 layout);

void StatusFromLayout(InputRecord* out, PortWnd window, u32 layout) {
    u32 language = LanguageFromLayout(layout);
    StatusRecord(out, window, language, true);
}

const HotKey s_hotKeyTable[19] = {
    {true, false, VK_BACK},   {true, false, VK_SPACE},  {true, false, VK_DELETE}, {true, false, '8'},
    {true, false, 'Y'},       {false, false, VK_APPS},  {false, false, VK_F2},    {false, false, VK_F3},
    {false, false, VK_F4},    {false, false, VK_F5},    {false, true, VK_F6},     {true, false, VK_F7},
    {false, true, VK_F7},     {false, true, VK_F8},     {true, false, VK_F9},     {true, false, VK_F10},
    {true, true, VK_F10},     {true, false, VK_F11},    {true, false, VK_F12},
};

bool IsHotKey(const PortMsg* msg) {
    if (!Backend())
        return false;
    // The message itself only says VK_PROCESSKEY, so the real key is asked of the backend. Control
    // and Shift must both match the row exactly: Ctrl+Shift+F7 matches neither F7 row.
    u32 vk = Backend()->GetVirtualKey(msg->window);
    bool control = (PortKeyGetState(VK_CONTROL) & 0x8000) != 0;
    bool shift = (PortKeyGetState(VK_SHIFT) & 0x8000) != 0;
    for (const HotKey& row : s_hotKeyTable)
        if (row.vk == vk && row.control == control && row.shift == shift)
            return true;
    return false;
}

u32 LanguageFromLayout(u32 layout) {
    // The work is done once per change of layout. layoutSeen keeps the first call from being taken
    // for a repeat of the initial lastLayout.
    if (s_module.layoutSeen && layout == s_module.lastLayout)
        return s_module.language;
    s_module.layoutSeen = true;
    s_module.lastLayout = layout;
    s_module.flagB = 1;
    // The low 10 bits name the language and the next 6 its variety: 0x0404 gives 0x04 and 1,
    // Traditional Chinese, and 0x0804 gives 0x04 and 2, Simplified Chinese.
    u32 primary = layout & 0x3FF;
    u32 sublanguage = (layout >> 10) & 0x3F;
    switch (primary) {
        case 0x04:
            s_module.flagA = 1;
            if (sublanguage == 1) {
                s_module.language = IME_LANG_CHT;
                if (((layout >> 16) & 0x1FFF) == 6)
                    s_module.flagB = 0;
            } else if (sublanguage == 2) {
                s_module.language = IME_LANG_CHS;
                ImeInfo info;
                if (ImeIdentify(&info))
                    s_module.flagA = 0;
            } else {
                s_module.language = IME_LANG_NONE;
            }
            break;
        case 0x11:
            s_module.language = IME_LANG_JAPANESE;
            s_module.flagA = 1;
            break;
        case 0x12:
            s_module.language = IME_LANG_KOREAN;
            s_module.flagA = 0;
            break;
        default: s_module.language = IME_LANG_NONE; break;
    }
    // Code pages and their lead bytes serve the narrow entry points only,
    // which the backends here do not have.
    return s_module.language;
}

}  // namespace

ImeModule& ImeGetModule() { return s_module; }

// Splits the identifier as LanguageFromLayout does, but leaves the module's remembered layout and
// flags alone.
u32 ImeLanguageFromLangId(u32 langId) {
    switch (langId & 0x3FF) {
        case 0x04: {
            u32 sub = (langId >> 10) & 0x3F;
            return sub == 1 ? IME_LANG_CHT : sub == 2 ? IME_LANG_CHS : IME_LANG_NONE;
        }
        case 0x11: return IME_LANG_JAPANESE;
        case 0x12: return IME_LANG_KOREAN;
        default: return IME_LANG_NONE;
    }
}

// ---------------------------------------------------------------------------
// The device back end's entries
// ---------------------------------------------------------------------------

void ImeInit() {
    // Text services start only where an input-method daemon answers (or a
    // test installed a framework); otherwise CtfInit reports them
    // unavailable and the classic mode stays. A daemon is the input method
    // whatever the display's layout says.
    s_capable = CtfInit() != 0;
    u32 layout = Backend() ? Backend()->KeyboardLayout() : 0;
    // Without a daemon, text services are used only if the top three bits of the layout are clear.
    // A later language change decides anew: all three set, as in 0xE0010411, selects the classic
    // mode.
    s_module.textServices = s_capable && (*CtfDaemon() || (layout >> 29) == 0);
    // A repeated call keeps the existing edit state.
    if (!s_state) {
        s_state = new ImeState;
        s_state->text.Add(0);
    }
}

void ImeSetWindow(PortWnd window) {
    s_module.window = window;
    // Done even if the classic mode is active now, since a language change can switch to text
    // services later.
    if (s_capable)
        CtfSetWindow(window);
    if (s_module.textServices) {
        // The display's input method must not take the daemon's keys.
        if (*CtfDaemon() && Backend())
            Backend()->Associate(window, false);
        return;
    }
    if (Backend()) {
        Backend()->Associate(window, false);  // entry stays off until ImeEnable
        s_module.defaultHeld = true;
    }
}

void ImeShutdown(PortWnd window) {
    // The window is released while the module's flags still tell which mode held it; they are
    // reset at the end.
    if (s_module.defaultHeld && Backend())
        Backend()->Associate(window, false);
    s_module.defaultHeld = false;
    if (s_capable) {
        CtfShutdown();
        s_module.textServices = false;
        s_capable = false;
    }
    delete s_state;
    s_state = nullptr;
    // Back to the defaults, which also forgets the last layout, so the next start works out the
    // language afresh.
    s_module = ImeModule();
    ImeResetIdentification();
}

int ImeEnable(PortWnd window) {
    // Remembered whatever the outcome, because ImeTranslateMessage applies this wish again when
    // the mode changes.
    s_module.enabled = true;
    if (s_module.textServices)
        return CtfEnable();
    return Backend() && Backend()->Associate(window, true) ? 1 : 0;
}

int ImeDisable(PortWnd window) {
    s_module.enabled = false;
    if (s_module.textServices) {
        CtfDisable();
        return 1;
    }
    return Backend() && Backend()->Associate(window, false) ? 1 : 0;
}

void ImeCloseCandidates(PortWnd window, u32 list) {
    if (s_module.textServices)
        CtfCloseCandidates();
    else if (Backend())
        Backend()->Notify(window, NI_CLOSECANDIDATE, list, 0);
}

void ImeSelectCandidate(PortWnd window, u32 list, u32 index) {
    if (s_module.textServices)
        CtfSelectCandidate(index);
    else if (Backend())
        Backend()->Notify(window, NI_SELECTCANDIDATESTR, list, index);
}

void ImeSetCandidatePageStart(PortWnd window, u32 list, u32 index) {
    if (s_module.textServices || !Backend())
        return;
    // Both notices are sent, the selection first and then the page start. Text services have no
    // such call, so the request is dropped there.
    Backend()->Notify(window, NI_SELECTCANDIDATESTR, list, index);
    Backend()->Notify(window, NI_SETCANDIDATE_PAGESTART, list, index);
}

void ImeCancelComposition(PortWnd window) {
    // Text services end a composition in the same way for cancel and complete; only the classic
    // mode tells the two apart.
    if (s_module.textServices)
        CtfEndComposition();
    else if (Backend())
        Backend()->Notify(window, NI_COMPOSITIONSTR, CPS_CANCEL, 0);
}

void ImeCompleteComposition(PortWnd window) {
    if (s_module.textServices)
        CtfEndComposition();
    else if (Backend())
        Backend()->Notify(window, NI_COMPOSITIONSTR, CPS_COMPLETE, 0);
}

void ImeSetActive(int active) {
    if (s_module.textServices)
        CtfSetActive(active);
}

// ---------------------------------------------------------------------------
// The input queue's entries
// ---------------------------------------------------------------------------

int ImeFilterMessage(InputOsMessage* msg) {
    // Has to see a message before ImeTranslateMessage does: it brings the edit state up to date
    // and hangs candidate blocks on msg->data, and the translation then builds its record from
    // these.
    if (s_module.textServices)
        return 0;
    switch (msg->message) {
        case WM_INPUTLANGCHANGE:
        case WM_IME_STARTCOMPOSITION:
        case WM_IME_ENDCOMPOSITION: return 1;
        case WM_IME_COMPOSITION:
            OnComposition(msg);
            return 1;
        case WM_CHAR:
            // The repost is an extra message. Returning 0 leaves the WM_CHAR itself to go its
            // normal way.
            if (s_module.language == IME_LANG_CHS && ImeShouldRepostChar(msg->window, wchar(msg->wParam))) {
                InputOsMessage repost = {msg->window, INPUT_MSG_IME_CHAR, msg->wParam, msg->lParam, nullptr};
                InputPostOsMessage(&repost);
            }
            return 0;
        case WM_IME_SETCONTEXT: return (PortWindowGetStyle(msg->window) & WS_POPUP) ? 1 : 0;
        case WM_IME_NOTIFY:
            switch (msg->wParam) {
                case IMN_CLOSESTATUSWINDOW:
                case IMN_OPENSTATUSWINDOW:
                case IMN_SETCONVERSIONMODE:
                case IMN_SETOPENSTATUS: return (PortWindowGetStyle(msg->window) & WS_POPUP) ? 1 : 0;
                case IMN_CHANGECANDIDATE:
                case IMN_OPENCANDIDATE:
                    // lParam is a bit mask of candidate lists, and 1 means the first list alone,
                    // the one BuildCandidateBlock reads.
                    if (msg->lParam != 1)
                        return 0;
                    s_module.candidateOpen = true;
                    return BuildCandidateBlock(msg);
                case IMN_CLOSECANDIDATE:
                    if (msg->lParam != 1)
                        return 0;
                    s_module.candidateOpen = false;
                    return ImeOnCloseCandidate();
                case IMN_PRIVATE: return ImeOnPrivateNotify(msg);
                default: return 1;
            }
        default: return 0;
    }
}

int ImeTranslateMessage(const InputOsMessage* msg, InputRecord* out) {
    ASSERTMSG(out, "osMsg");
    // A language change can switch between the two modes.
    if (s_capable && msg->message == WM_INPUTLANGCHANGE) {
        // Back to the classic mode: the window is associated again as ImeEnable or ImeDisable last
        // asked, and the switch below reports the new status. The change to text services goes the
        // other way and makes no record here.
        if ((u32(msg->lParam) >> 29) == 7) {
            s_module.textServices = false;
            if (Backend())
                Backend()->Associate(msg->window, s_module.enabled);
            s_module.defaultHeld = Backend() != nullptr;
        } else {
            s_module.textServices = true;
            s_module.defaultHeld = false;
            if (s_module.enabled)
                CtfEnable();
            else
                CtfDisable();
            return 0;
        }
    }
    if (s_module.textServices || !s_state || !out)
        return 0;
    switch (msg->message) {
        case WM_INPUTLANGCHANGE:
            StatusFromLayout(out, msg->window, u32(msg->lParam));
            return 1;
        // The reset comes before the block is built, so the record tells the handlers that nothing
        // is being composed.
        case WM_IME_ENDCOMPOSITION:
            ResetComposition();
            [[fallthrough]];
        case WM_IME_COMPOSITION:
            out->type = INPUT_IME_COMPOSITION;
            out->data = BuildCompositionBlock();
            return 1;
        case WM_IME_SETCONTEXT:
            // A zero wParam means that the window is losing the input context, which needs no
            // status report.
            if (!msg->wParam)
                return 0;
            StatusFromLayout(out, msg->window, Backend() ? Backend()->KeyboardLayout() : 0);
            return 1;
        case WM_IME_NOTIFY:
            switch (msg->wParam) {
                case IMN_CHANGECANDIDATE:
                case IMN_OPENCANDIDATE:
                case IMN_PRIVATE:
                    // No block was attached when the message was filtered, so there is nothing to
                    // report.
                    if (!msg->data)
                        return 0;
                    out->type = msg->wParam == IMN_CHANGECANDIDATE ? INPUT_IME_CANDIDATES_CHANGED
                                : msg->wParam == IMN_OPENCANDIDATE ? INPUT_IME_CANDIDATES_OPENED
                                                                   : INPUT_IME_READING;
                    out->data = msg->data;
                    return 1;
                case IMN_CLOSECANDIDATE:
                    out->type = INPUT_IME_CANDIDATES_CLOSED;
                    out->value = out->flags = 0;
                    return 1;
                case IMN_SETCONVERSIONMODE:
                case IMN_SETOPENSTATUS:
                    // The language did not change, so the stored one is used, and x of the record
                    // is left as the caller set it.
                    StatusRecord(out, msg->window, s_module.language, false);
                    return 1;
                default: return 0;
            }
        case INPUT_MSG_IME_READING_POSTED:
            if (!msg->data)
                return 0;
            out->type = INPUT_IME_READING;
            out->data = msg->data;
            return 1;
        default: return 0;
    }
}

// Serves the module's own posted messages in either mode. A result of 1 means that out is filled,
// and any block in it now belongs to the record.
int ImeTranslatePrivateMessage(const InputOsMessage* msg, InputRecord* out) {
    ASSERTMSG(out, "osMsg");
    if (!out)
        return 0;
    switch (msg->message) {
        case INPUT_MSG_RECORD:
            if (!msg->data)
                return 0;
            // Here the data is a whole record on the heap. Its contents are copied out and the
            // carrier is freed, while a block that the record points to lives on.
            MemCopy(out, msg->data, sizeof *out);
            MemFree(msg->data);
            return 1;
        case INPUT_MSG_COMPOSITION:
        case INPUT_MSG_CANDIDATES_OPENED:
        case INPUT_MSG_CANDIDATES_CHANGED:
        case INPUT_MSG_READING:
            if (!msg->data)
                return 0;  // only another process can post these without a block
            out->type = msg->message == INPUT_MSG_COMPOSITION          ? INPUT_IME_COMPOSITION
                        : msg->message == INPUT_MSG_CANDIDATES_OPENED  ? INPUT_IME_CANDIDATES_OPENED
                        : msg->message == INPUT_MSG_CANDIDATES_CHANGED ? INPUT_IME_CANDIDATES_CHANGED
                                                                       : INPUT_IME_READING;
            // Not freed here: the pointer moves into the record and is freed once its event has
            // been posted.
            out->data = msg->data;
            return 1;
        case INPUT_MSG_CANDIDATES_CLOSED:
        case INPUT_MSG_READING_CLOSED:
            out->type = msg->message == INPUT_MSG_CANDIDATES_CLOSED ? INPUT_IME_CANDIDATES_CLOSED
                                                                    : INPUT_IME_READING_CLOSED;
            out->value = out->flags = 0;
            return 1;
        default: return 0;
    }
}

int ImePeekMessage(PortMsg* msg) {
    if (s_module.textServices) {
        int found = 0;
        // Two conditions: the call has to succeed and it has to have found a message.
        return CtfPeekMessage(msg, &found) && found;
    }
    return PortWindowPeek(msg, nullptr, 0, 0, PM_NOREMOVE) ? 1 : 0;
}

int ImeGetMessage(PortMsg* msg, int* eaten) {
    *eaten = 0;
    if (s_module.textServices) {
        int result = 0;
        if (!CtfGetMessage(msg, &result))
            return 0;
        // Keys with Alt (and F10) come as system keys: the daemon gets them too.
        if (msg->message == WM_KEYDOWN || msg->message == WM_SYSKEYDOWN)
            *eaten = CtfKeyDown(msg);
        else if (msg->message == WM_KEYUP || msg->message == WM_SYSKEYUP)
            *eaten = CtfKeyUp(msg);
        return result;
    }
    int got = PortWindowGet(msg, nullptr, 0, 0);
    // VK_PROCESSKEY marks a key press that the input method took. It is reported as eaten only if
    // it is one of the listed hot keys.
    if (got && msg->wParam == VK_PROCESSKEY && (msg->message == WM_KEYDOWN || msg->message == WM_SYSKEYDOWN))
        *eaten = IsHotKey(msg) ? 1 : 0;
    return got;
}

void ImeOnSetFocus(PortWnd) {
    if (s_module.textServices)
        CtfSetFocus();
    // The language bar of the classic mode has no counterpart here.
}

void ImeOnKillFocus(PortWnd) {}

void ImeSetEditText(const wchar* text, int count) {
    if (s_module.textServices) {
        CtfSetText(text, count);
        return;
    }
    // A null text is accepted with a count of 0 and empties the field.
    if (!s_state || count < 0 || (count && !text))
        return;
    s_state->text.SetCount(0);
    s_state->text.Append(text, u32(count));
}

void ImeSetEditSelection(int caret, int start, int end) {
    if (s_module.textServices) {
        CtfSetSelection(caret, start, end);
        return;
    }
    if (!s_state)
        return;
    // Positions beyond the text would let the next result write past it.
    u32 limit = s_state->text.Count();
    // In a text of 8 units, -3 becomes 0 and 12 becomes 8.
    auto clamp = [limit](int v) { return v < 0 ? 0u : u32(v) > limit ? limit : u32(v); };
    s_state->caret = clamp(caret);
    s_state->start = clamp(start);
    s_state->end = clamp(end);
    // A reversed selection collapses at its start: 6 to 2 becomes the empty range at 6.
    if (s_state->end < s_state->start)
        s_state->end = s_state->start;
}

void ImeSetEditRect(int left, int top, int right, int bottom) {
    if (s_module.textServices)
        CtfSetTextRect(left, top, right, bottom);
}

// Appends to the caller's array rather than replacing its contents. Without an edit state none of
// the outputs is written, so the caller has to initialise them.
void ImeGetEditText(TArray<wchar>* text, u32* start, u32* end) {
    if (!s_state)
        return;
    text->Append(s_state->text.Ptr(), s_state->text.Count());
    *start = s_state->start;
    *end = s_state->end;
}
