/*
 * Keeps a copy of an edit line as a text store for an input-method service and reports selection
 * and composition changes to a client. The service advises one sink and requests a lock; the store
 * calls the sink back while the lock is held, and the sink reads and edits by position. Releasing
 * the lock runs a postponed write lock and then sends a layout notice. The application side
 * replaces text and selection only while no lock is held. The text ends in a zero unit, and the
 * attribute array is kept at the same length as the text.
 */
#include "Engine/Input/IME/ImeTextStore.h"

#include "Core/Basics/Mem.h"
#include "Engine/Input/IME/Ime.h"

namespace {

i32 Min(i32 a, i32 b) { return a < b ? a : b; }

// Replaces [from, to) of an array by n copies of units (or n zeros).
template <typename T, u32 C>
void Splice(TArray<T, C>* array, u32 from, u32 to, const T* units, u32 n) {
    // Needs from <= to <= count, or the tail length wraps. Replacing [1, 3) of 5 units by 3 others
    // keeps a tail of 2 and gives 1 + 3 + 2 = 6 units.
    u32 count = array->Count();
    u32 tail = count - to;
    u32 newCount = from + n + tail;
    // The array grows before the move so that the tail has room, and shrinks only after it so that
    // the tail is not cut off first. The old and new places of the tail may overlap, hence
    // MemMove.
    if (newCount > count)
        array->SetCount(newCount);
    MemMove(array->Ptr() + from + n, array->Ptr() + to, tail * sizeof(T));
    if (units)
        MemCopy(array->Ptr() + from, units, n * sizeof(T));
    else
        MemZero(array->Ptr() + from, n * sizeof(T));
    if (newCount < count)
        array->SetCount(newCount);
}

}  // namespace

// ---------------------------------------------------------------------------
// Data object
// ---------------------------------------------------------------------------

CTsDataObject::CTsDataObject(const wchar* text) {
    if (text && text[0]) {
        u32 n = 0;
        while (text[n])
            ++n;
        // The terminator is copied as well, so the count includes it. For null or empty text m_has
        // stays false and the getters supply a lone terminator.
        m_text.Append(text, n + 1);
        m_has = true;
    }
}

TsResult CTsDataObject::QueryGetData(u32 format, u32 tymed, u32 aspect) const {
    if (!(aspect & DVASPECT_CONTENT))
        return DV_E_DVASPECT;
    if (format == CF_UNICODETEXT && (tymed & TYMED_HGLOBAL))
        return TS_OK;
    return DV_E_TYMED;
}

TsResult CTsDataObject::GetData(u32 format, TArray<wchar>* out) const {
    if (format != CF_UNICODETEXT)
        return TS_E_INVALIDARG;
    // An empty text gives just its terminator.
    if (m_has)
        out->Append(m_text.Ptr(), m_text.Count());
    else
        out->Add(0);
    return TS_OK;
}

// Copies into the caller's buffer and writes nothing unless the whole text fits.
TsResult CTsDataObject::GetDataHere(u32 format, u32 tymed, wchar* buffer, u32 bufferBytes) const {
    if (format != CF_UNICODETEXT)
        return DV_E_CLIPFORMAT;
    if (!(tymed & TYMED_HGLOBAL))
        return DV_E_TYMED;
    if (!buffer)
        return TS_E_FAIL;
    // Sizes are in bytes with the terminator: "ab" needs 3 * 2 = 6, and an empty text needs 2.
    u32 bytes = m_has ? m_text.Count() * 2 : 2;
    if (bufferBytes < bytes)
        return STG_E_MEDIUMFULL;
    if (m_has)
        MemCopy(buffer, m_text.Ptr(), bytes);
    else
        buffer[0] = 0;
    return TS_OK;
}

// ---------------------------------------------------------------------------
// Store
// ---------------------------------------------------------------------------

CTextStoreAcp::CTextStoreAcp(PortWnd window, ITextStoreClient* client) : m_window(window), m_client(client) {
    // Both arrays start with one zero unit, the terminator and its attribute, so Count() - 1 is a
    // valid position from the start.
    m_text.Add(0);
    m_attrArray.Add(0);
    ClearAttrs();
}

void CTextStoreAcp::ClearAttrs() {
    for (u32 i = 0; i < TS_ATTRS; ++i) {
        m_attrs[i].state = 0;
        m_attrs[i].value = {i, false, 0};
    }
}

// The position of the terminator is allowed, being the insertion point after the last character.
// With "abc", 9 becomes 3 and -1 becomes 0.
i32 CTextStoreAcp::ClampPosition(i32 position) const {
    i32 last = i32(m_text.Count()) - 1;
    // Positions from the service are held to the text at both ends.
    return position < 0 ? 0 : position > last ? last : position;
}

// There is room for one sink. Advising the same sink again only changes its mask, while a
// different one is refused until UnadviseSink has been called.
TsResult CTextStoreAcp::AdviseSink(bool isStoreSink, ITextStoreSink* sink, u32 mask) {
    if (!sink)
        return TS_E_INVALIDARG;
    if (sink == m_sink) {
        m_mask = mask;
        return TS_OK;
    }
    if (m_sink)
        return CONNECT_E_ADVISELIMIT;
    if (!isStoreSink)
        return TS_E_INVALIDARG;
    m_sink = sink;
    m_mask = mask;
    return TS_OK;
}

TsResult CTextStoreAcp::UnadviseSink(ITextStoreSink* sink) {
    if (!sink || sink != m_sink)
        return CONNECT_E_NOCONNECTION;
    m_sink = nullptr;
    m_mask = 0;
    return TS_OK;
}

// The return value tells whether the request was dealt with, and outcome tells how the lock
// session went. A free store grants the lock at once: the sink does all its work inside
// OnLockGranted, and the lock is gone when this call returns.
TsResult CTextStoreAcp::RequestLock(u32 flags, TsResult* outcome) {
    if (!m_sink)
        return TS_E_UNEXPECTED;
    if (!outcome)
        return TS_E_INVALIDARG;
    *outcome = TS_E_FAIL;
    if (!m_locked) {
        m_locked = true;
        m_lockFlags = flags;
        *outcome = m_sink->OnLockGranted(flags);
        ReleaseLock();
        return TS_OK;
    }
    // A synchronous request cannot wait for the present holder, so it is answered with an error in
    // outcome.
    if (flags & TS_LF_SYNC) {
        *outcome = TS_E_SYNCHRONOUS;
        return TS_OK;
    }
    // Only the step from a read lock to a read-write lock is postponed. It is a single flag, so
    // repeated requests during one lock lead to one later write lock.
    if ((m_lockFlags & 6) == TS_LF_READ && (flags & 6) == TS_LF_READWRITE) {
        m_pendingWrite = true;
        *outcome = TS_S_ASYNC;
        return TS_OK;
    }
    return TS_E_FAIL;
}

// Ends a lock, whether granted to the sink or taken by the SetEdit methods, and then does the work
// put off while it was held.
void CTextStoreAcp::ReleaseLock() {
    m_locked = false;
    m_lockFlags = 0;
    if (m_pendingWrite) {
        // The flag is cleared before the request because RequestLock comes back here when it ends;
        // left set, it would recurse without end.
        m_pendingWrite = false;
        TsResult dropped;
        RequestLock(TS_LF_READWRITE, &dropped);
    }
    // The nested release of a postponed write lock gets here first and clears the flag, so one
    // notice covers the changes of both locks unless the sink makes new ones.
    if (m_layoutChanged) {
        m_layoutChanged = false;
        // The sink may have been unadvised during its own callback.
        if (m_sink)
            m_sink->OnLayoutChange(TS_LC_CHANGE, 0);
    }
}

TsResult CTextStoreAcp::GetStatus(u32* dynamicFlags, u32* staticFlags) const {
    if (!dynamicFlags || !staticFlags)
        return TS_E_INVALIDARG;
    *dynamicFlags = 0;
    *staticFlags = TS_SS_REGIONS;
    return TS_OK;
}

// Gives back the range unchanged if it lies in order within the text, whatever the length to be
// inserted.
TsResult CTextStoreAcp::QueryInsert(i32 start, i32 end, u32, i32* outStart, i32* outEnd) const {
    if (end < start || end > i32(m_text.Count()) - 1 || start < 0)
        return TS_E_INVALIDARG;
    *outStart = start;
    *outEnd = end;
    return TS_OK;
}

TsResult CTextStoreAcp::GetSelection(i32 index, u32 count, TsSelection* selections, u32* fetched) const {
    if (!selections || !fetched)
        return TS_E_INVALIDARG;
    *fetched = 0;
    if (!ReadLocked())
        return TS_E_NOLOCK;
    if (!count)
        return TS_OK;
    if (index != TS_DEFAULT_SELECTION && index != 0 && index != 1)
        return TS_E_INVALIDARG;
    // An empty selection whose active end lies on it counts as active at its start. An interim
    // selection has no active end.
    u32 style = m_interim ? TS_AE_NONE : m_activeEnd == m_selStart ? TS_AE_START : TS_AE_END;
    selections[0] = {i32(m_selStart), i32(m_selEnd), style, m_interim};
    *fetched = 1;
    return TS_OK;
}

TsResult CTextStoreAcp::SetSelection(u32 count, const TsSelection* selections) {
    if (!selections || count > 1)
        return TS_E_INVALIDARG;
    if (!AnyLocked())
        return TS_E_NOLOCK;
    if (!count)
        return TS_OK;
    i32 start = ClampPosition(selections[0].start);
    i32 end = ClampPosition(selections[0].end);
    m_selStart = u32(start);
    m_selEnd = u32(end);
    m_interim = selections[0].interim;
    // An interim selection puts the active end at the end, whatever the caller asked for.
    m_activeEnd = (m_interim || selections[0].activeEnd != TS_AE_START) ? u32(end) : u32(start);
    // During a composition the client is not told of selections here; the block posted by
    // OnEndEdit carries them.
    if (!m_composing && m_client && !m_client->ShuttingDown())
        m_client->PostSelection(m_activeEnd, u32(start), u32(end));
    return TS_OK;
}

// Copies at most count units without adding a terminator. A count of 0 copies nothing and reports
// the full length of the range, which GetFormattedText uses to size its buffer.
TsResult CTextStoreAcp::GetText(i32 start, i32 end, wchar* text, u32 count, u32* countOut, bool wantRuns,
                                u32* runsOut, i32* next) const {
    if (!ReadLocked())
        return TS_E_NOLOCK;
    *countOut = 0;
    if (runsOut)
        *runsOut = 0;
    *next = start;
    i32 last = i32(m_text.Count()) - 1;
    if (start < 0 || start > last || end > last)
        return TS_E_INVALIDPOS;
    if (start == last)
        return TS_OK;
    // An end before the start, such as -1, means up to the terminator: with "abcd", start 1 and
    // end -1 give 4 - 1 = 3 units.
    u32 n = end < start ? u32(last - start) : u32(end - start);
    if (count > 0) {
        if (n > count)
            n = count;
        MemCopy(text, m_text.Ptr() + start, n * 2);
    }
    *countOut = n;
    if (wantRuns && runsOut)
        *runsOut = 1;  // one plain run of n units
    *next = start + i32(n);
    return TS_OK;
}

// The common edit step behind SetText and InsertTextAtSelection. The new text replaces the
// selection and is itself selected afterwards; a query-only call reports the selection and changes
// nothing.
TsResult CTextStoreAcp::InsertAtSelection(u32 flags, const wchar* text, u32 count, i32* outStart, i32* outEnd,
                                          TsTextChange* change) {
    if (!AnyLocked())
        return TS_E_NOLOCK;
    if (flags & TS_IAS_QUERYONLY) {
        if (!outStart || !outEnd)
            return TS_E_INVALIDARG;
        *outStart = i32(m_selStart);
        *outEnd = i32(m_selEnd);
        return TS_OK;
    }
    // The old end is kept for the change record, as m_selEnd moves below. Inserting 3 units over
    // the selection [2, 4) gives newEnd 5 and the change {2, 4, 5}.
    u32 oldEnd = m_selEnd;
    u32 newEnd = m_selStart + count;
    Splice(&m_text, m_selStart, m_selEnd, text, count);
    // The same splice on the attributes keeps them in step with the text; the new units get
    // attribute 0.
    Splice(&m_attrArray, m_selStart, m_selEnd, static_cast<const u32*>(nullptr), count);
    if (!(flags & TS_IAS_NOQUERY) && outStart && outEnd) {
        *outStart = i32(m_selStart);
        *outEnd = i32(newEnd);
    }
    if (change)
        *change = {i32(m_selStart), i32(oldEnd), i32(newEnd)};
    m_selEnd = newEnd;
    // The sink hears of this only when the lock is released.
    m_layoutChanged = true;
    return TS_OK;
}

// Works by selecting the range and inserting over it. Both ends are held to the text, so the
// terminator is not replaced, and an end before the start gives an empty range at the start.
TsResult CTextStoreAcp::SetText(u32, i32 start, i32 end, const wchar* text, u32 count, TsTextChange* change) {
    m_selStart = u32(ClampPosition(start));
    m_selEnd = u32(ClampPosition(end));
    if (m_selEnd < m_selStart)
        m_selEnd = m_selStart;
    m_interim = false;
    return InsertAtSelection(TS_IAS_NOQUERY, text, count, nullptr, nullptr, change);
}

// On success the caller receives a new data object with its own copy of the text.
TsResult CTextStoreAcp::GetFormattedText(i32 start, i32 end, CTsDataObject** out) const {
    if (!out)
        return TS_E_INVALIDARG;
    *out = nullptr;
    if (!ReadLocked())
        return TS_E_NOLOCK;
    u32 n;
    // With -1 the length is not known yet, so a first call with count 0 measures it and the second
    // one copies.
    if (end == -1) {
        i32 next;
        TsResult r = GetText(start, -1, nullptr, 0, &n, false, nullptr, &next);
        if (r != TS_OK)
            return r;
    } else {
        if (end < start)
            return TS_E_INVALIDPOS;  // no defined count
        n = u32(end - start);
    }
    TArray<wchar> buffer;
    buffer.SetCount(n + 1);
    u32 got;
    i32 next;
    TsResult r = GetText(start, end, buffer.Ptr(), n, &got, false, nullptr, &next);
    if (r != TS_OK)
        return r;
    buffer[got] = 0;
    *out = new CTsDataObject(buffer.Ptr());
    return TS_OK;
}

TsResult CTextStoreAcp::InsertTextAtSelection(u32 flags, const wchar* text, u32 count, i32* outStart, i32* outEnd,
                                              TsTextChange* change) {
    // The low two flag bits are TS_IAS_NOQUERY and TS_IAS_QUERYONLY, which contradict each other
    // when set together.
    if (((flags & TS_IAS_NOQUERY) && !text) || (flags & 3) == 3)
        return TS_E_INVALIDARG;
    if (!text && count)
        return TS_E_INVALIDARG;
    return InsertAtSelection(flags, text, count, outStart, outEnd, change);
}

// Starts a new request and drops whatever was left of the last one. Ids are compared with slot
// numbers; others are ignored, and null ids ask for nothing.
TsResult CTextStoreAcp::RequestSupportedAttrs(u32 flags, u32 count, const u32* ids) {
    ClearAttrs();
    const TsAttrValue defaults[TS_ATTRS] = {
        {TS_ATTR_MODEBIAS, false, m_modeBiasDefault}, {TS_ATTR_ORIENTATION, false, 0}, {TS_ATTR_VERTICAL, true, 0}};
    for (u32 slot = 0; slot < TS_ATTRS; ++slot) {
        m_attrs[slot].def = defaults[slot];
        bool asked = false;
        for (u32 i = 0; i < count && ids; ++i)
            asked |= ids[i] == slot;
        if (!asked)
            continue;
        // Bit 1 of the state marks a slot as waiting to be fetched, and bit 4 makes
        // RetrieveRequestedAttrs answer from def instead of value. State 5 is both.
        if (flags & TS_ATTR_FIND_WANT_VALUE) {
            m_attrs[slot].state = 5;
        } else {
            m_attrs[slot].value = defaults[slot];
            m_attrs[slot].state = 1;
        }
    }
    return TS_OK;
}

// The attributes are the same throughout the text, so the position is only checked for range.
TsResult CTextStoreAcp::RequestAttrsAtPosition(i32 position, u32 count, const u32* ids, u32 flags) {
    if (position < 0 || position > i32(m_text.Count()) - 1)
        return TS_E_INVALIDPOS;
    return RequestSupportedAttrs(flags, count, ids);
}

// Each slot handed out is reset, so a later call continues with the rest: with three slots waiting
// and a count of 2, the first call gives slots 0 and 1 and the next gives slot 2.
TsResult CTextStoreAcp::RetrieveRequestedAttrs(u32 count, TsAttrValue* values, u32* fetched) {
    u32 given = 0;
    for (u32 slot = 0; slot < TS_ATTRS && given < count; ++slot) {
        if (!(m_attrs[slot].state & 1))
            continue;
        values[given++] = (m_attrs[slot].state & 4) ? m_attrs[slot].def : m_attrs[slot].value;
        m_attrs[slot].value = {slot, false, 0};
        m_attrs[slot].state = 0;
    }
    *fetched = given;
    return TS_OK;
}

TsResult CTextStoreAcp::GetEndACP(i32* position) const {
    if (!AnyLocked())
        return TS_E_NOLOCK;
    if (!position)
        return TS_E_INVALIDARG;
    *position = i32(m_selEnd);
    return TS_OK;
}

// The range is ignored: whatever is asked for, the answer is the rectangle from SetEditRect, in
// screen coordinates.
TsResult CTextStoreAcp::GetTextExt(u32 view, i32, i32, PortRect* rect, bool* clipped) const {
    if (view != 0 || !rect || !clipped)
        return TS_E_INVALIDARG;
    if (!m_window)
        return TS_E_NOLAYOUT;
    if (!ReadLocked())
        return TS_E_NOLOCK;
    // Clipping is judged before the corners are mapped, while both rectangles are still in client
    // coordinates.
    PortRect client = {0, 0, 0, 0};
    PortWindowGetClientRect(m_window, &client);
    *rect = m_rect;
    *clipped = !(rect->left >= client.left && rect->top >= client.top && rect->right <= client.right &&
                 rect->bottom <= client.bottom);
    PortPoint corners[2] = {{rect->left, rect->top}, {rect->right, rect->bottom}};
    PortWindowMapPoints(m_window, nullptr, corners, 2);
    *rect = {corners[0].x, corners[0].y, corners[1].x, corners[1].y};
    return TS_OK;
}

// Gives the window's client area in screen coordinates. The rectangle is zeroed first, so a failed
// call with a valid pointer leaves it empty.
TsResult CTextStoreAcp::GetScreenExt(u32 view, PortRect* rect) const {
    if (!rect)
        return TS_E_INVALIDARG;
    *rect = {0, 0, 0, 0};
    if (view != 0)
        return TS_E_INVALIDARG;
    if (!m_window)
        return TS_E_NOLAYOUT;
    PortRect client;
    if (!PortWindowGetClientRect(m_window, &client))
        return TS_E_FAIL;
    PortPoint corners[2] = {{client.left, client.top}, {client.right, client.bottom}};
    PortWindowMapPoints(m_window, nullptr, corners, 2);
    *rect = {corners[0].x, corners[0].y, corners[1].x, corners[1].y};
    return TS_OK;
}

TsResult CTextStoreAcp::GetWnd(u32 view, PortWnd* window) const {
    if (view != 0 || !window)
        return TS_E_INVALIDARG;
    *window = m_window;
    return TS_OK;
}

// A start during a running composition is accepted but does not reset its state.
TsResult CTextStoreAcp::OnStartComposition(bool* ok) {
    if (!m_composing) {
        m_attrsPresent = false;
        m_interim = false;
        m_composing = true;
    }
    if (ok)
        *ok = true;
    return TS_OK;
}

// Both arguments are pairs of start and length. A missing or negative updated range changes
// nothing.
TsResult CTextStoreAcp::OnUpdateComposition(const i32* current, const i32* updated) {
    if (!updated)
        return TS_OK;
    i32 curStart = current ? current[0] : -1, curLength = current ? current[1] : -1;
    i32 newStart = updated[0], newLength = updated[1];
    if (newStart < 0 || newLength < 0)
        return TS_OK;
    // When the composition has moved right and become shorter, an active end left before it is
    // pulled up to its new start. A missing current range has length -1 and so never gets here.
    if (curStart < newStart && newLength < curLength && u32(newStart) > m_activeEnd)
        m_activeEnd = u32(newStart);
    // The units the store really has at that place.
    u32 available = u32(newStart) < m_text.Count() - 1 ? m_text.Count() - 1 - u32(newStart) : 0;
    // The length is tested against the available units before the compare, so that the compare
    // stays within the text.
    if (u32(newLength) == m_compLength && m_compLength <= available &&
        MemCmp(m_compText, m_text.Ptr() + newStart, m_compLength * 2) == 0)
        return TS_OK;
    // The cap puts the terminator of m_compText at index 255 at most. m_compEnd is set from the
    // capped length too, so it can lie before the end the service named.
    u32 n = u32(Min(newLength, 255));
    if (n > available)
        n = available;
    if (n)
        MemCopy(m_compText, m_text.Ptr() + newStart, n * 2);
    m_compText[n] = 0;
    m_compLength = n;
    m_compStart = u32(newStart);
    m_compEnd = u32(newStart) + n;
    return TS_OK;
}

// Collapses the composition range to the end of the given range: start 2 and length 3 leave both
// ends at 5. A missing or negative range collapses it to 0.
TsResult CTextStoreAcp::OnEndComposition(const i32* range) {
    i32 start = range ? range[0] : 0, length = range ? range[1] : 0;
    if (start < 0 || length < 0)
        start = length = 0;
    if (length != 0)
        m_activeEnd = m_selEnd;
    m_composing = false;
    m_compLength = 0;
    m_compText[0] = 0;
    m_attrsPresent = false;
    m_interim = false;
    m_compStart = m_compEnd = u32(start + length);
    return TS_OK;
}

void CTextStoreAcp::OnEndEdit(const TsAttrRange* ranges, u32 count, bool attributesRead) {
    if (attributesRead) {
        for (u32 i = 0; i < count; ++i) {
            const TsAttrRange& r = ranges[i];
            if (r.length <= 0 || r.start < 0 || r.attribute < 0)
                continue;  // nothing readable: the range contributes nothing
            // The sum is made in 64 bits so that it cannot wrap. A range that reaches past the
            // composition or the array is dropped whole, not cut short.
            u64 end = u64(r.start) + u64(r.length);
            // The array is as long as the text: any position of it can be set.
            if (end > m_compEnd || end > m_attrArray.Count())
                continue;
            // Attribute values above 5 are all stored as 6.
            u32 attribute = r.attribute > 5 ? 6 : u32(r.attribute);
            for (u64 p = u64(r.start); p < end; ++p)
                m_attrArray[u32(p)] = attribute;
            m_attrsPresent = true;
        }
    }
    // The client gets a block even when no attributes were read, since the text or selection may
    // have changed.
    if (m_client && !m_client->ShuttingDown())
        m_client->PostComposition(BuildCompositionBlock());
}

// Returns a new heap block: the 32-byte header, the text with its terminator, then three words for
// each run, namely start, end and attribute. Runs start right after the text without padding: "ab"
// takes 6 bytes and puts them at offset 38.
void* CTextStoreAcp::BuildCompositionBlock() const {
    TArray<u32> runs;
    if (m_attrsPresent) {
        u32 end = m_compStart + m_compLength;
        // The text may have become shorter since the composition range was set, so the end is held
        // to the array.
        if (end > m_attrArray.Count())
            end = m_attrArray.Count();
        // Neighbouring units with equal attributes form one run. Attributes 1, 1, 2 from position
        // 4 give (4, 6, 1) and (6, 7, 2), or 24 bytes.
        for (u32 p = m_compStart; p < end;) {
            u32 q = p + 1;
            while (q < end && m_attrArray[q] == m_attrArray[p])
                ++q;
            runs.Add(p);
            runs.Add(q);
            runs.Add(m_attrArray[p]);
            p = q;
        }
    }
    u32 runCount = runs.Count() / 3;
    u32 textBytes = m_text.Count() * 2;
    u8* block = static_cast<u8*>(MEMALLOC(32 + textBytes + runCount * 12));
    ImeCompositionHeader header = {m_selStart, m_selEnd, m_activeEnd, m_composing ? 1u : 0u,
                                   m_interim ? 1u : 0u, runCount, textBytes, runCount * 12};
    MemCopy(block, &header, 32);
    MemCopy(block + 32, m_text.Ptr(), textBytes);
    if (runCount)
        MemCopy(block + 32 + textBytes, runs.Ptr(), runCount * 12);
    return block;
}

// A call during a lock is dropped, since it would change the text under the service. The lock is
// taken here without calling the sink. A null text is accepted with count 0 and empties the store.
void CTextStoreAcp::SetEditText(const wchar* text, int count) {
    if (m_locked || count < 0 || (count && !text))
        return;
    m_locked = true;
    m_lockFlags = TS_LF_READWRITE;
    m_text.SetCount(0);
    m_text.Append(text, u32(count));
    // The store's last unit ends the text: a caller's text without one gets it.
    if (!m_text.Count() || m_text[m_text.Count() - 1] != 0)
        m_text.Add(0);
    // The attributes are rebuilt at the new length, including the entry for the terminator.
    m_attrArray.SetCount(0);
    m_attrArray.GrowCount(m_text.Count(), true);
    // A selection beyond a shorter text is moved to its terminator.
    u32 last = m_text.Count() - 1;
    if (m_selStart > last)
        m_selStart = last;
    if (m_selEnd > last)
        m_selEnd = last;
    ReleaseLock();
}

// Start and end may come in either order and are sorted. The caret is held to the text separately
// and need not lie on either end. As with SetEditText, a call during a lock is dropped.
void CTextStoreAcp::SetEditSelection(int caret, int start, int end) {
    if (m_locked)
        return;
    m_locked = true;
    m_lockFlags = TS_LF_READWRITE;
    m_activeEnd = u32(ClampPosition(caret));
    i32 a = ClampPosition(start), b = ClampPosition(end);
    m_selStart = u32(a < b ? a : b);
    m_selEnd = u32(a < b ? b : a);
    ReleaseLock();
}

// The rectangle is in client coordinates, as GetTextExt compares it with the client area. No lock
// is needed and the sink is not notified.
void CTextStoreAcp::SetEditRect(int left, int top, int right, int bottom) { m_rect = {left, top, right, bottom}; }
