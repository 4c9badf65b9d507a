// The document the text-services client offers a text service: one UTF-16
// text with one selection, read and edited under the store's document locks,
// with the composition the service reports and the display attributes of its
// characters. After each edit the whole text, the selection and the
// composition's attribute runs go out as a composition block.
//
// The framework's interfaces are modelled by small interfaces of our own (the
// advised sink, ranges as start and length); the results keep the
// framework's codes.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Port/Window/Window.h"

typedef i32 TsResult;
constexpr TsResult TS_OK = 0;
constexpr TsResult TS_FALSE = 1;
constexpr TsResult TS_E_NOTIMPL = i32(0x80004001u);
constexpr TsResult TS_E_FAIL = i32(0x80004005u);
constexpr TsResult TS_E_UNEXPECTED = i32(0x8000FFFFu);
constexpr TsResult TS_E_INVALIDARG = i32(0x80070057u);
constexpr TsResult TS_E_OUTOFMEMORY = i32(0x8007000Eu);
constexpr TsResult TS_E_INVALIDPOS = i32(0x80040200u);
constexpr TsResult TS_E_NOLOCK = i32(0x80040201u);
constexpr TsResult TS_E_NOLAYOUT = i32(0x80040206u);
constexpr TsResult TS_E_SYNCHRONOUS = i32(0x80040208u);
constexpr TsResult TS_S_ASYNC = 0x00040300;
constexpr TsResult CONNECT_E_NOCONNECTION = i32(0x80040200u);
constexpr TsResult CONNECT_E_ADVISELIMIT = i32(0x80040201u);
constexpr TsResult DV_E_TYMED = i32(0x80040069u);
constexpr TsResult DV_E_CLIPFORMAT = i32(0x8004006Au);
constexpr TsResult DV_E_DVASPECT = i32(0x8004006Bu);
constexpr TsResult STG_E_MEDIUMFULL = i32(0x80030070u);
constexpr TsResult DATA_S_SAMEFORMATETC = 0x00040130;

constexpr u32 TS_LF_SYNC = 1;
constexpr u32 TS_LF_READ = 2;
constexpr u32 TS_LF_READWRITE = 6;
constexpr u32 TS_IAS_NOQUERY = 1;
constexpr u32 TS_IAS_QUERYONLY = 2;
constexpr i32 TS_DEFAULT_SELECTION = -1;
constexpr u32 TS_AE_NONE = 0, TS_AE_START = 1, TS_AE_END = 2;
constexpr u32 TS_SS_REGIONS = 2;
constexpr u32 TS_LC_CHANGE = 1;
constexpr u32 TS_RT_PLAIN = 1;
constexpr u32 TS_ATTR_FIND_WANT_VALUE = 8;
constexpr u32 CF_UNICODETEXT = 13;
constexpr u32 CF_TEXT = 1;
constexpr u32 TYMED_HGLOBAL = 1;
constexpr u32 DVASPECT_CONTENT = 1;

// The sink a text service advises on the store.
class ITextStoreSink {
public:
    virtual TsResult OnLockGranted(u32 flags) = 0;
    virtual void OnLayoutChange(u32 change, u32 view) = 0;

protected:
    ~ITextStoreSink() = default;
};

struct TsSelection {
    i32 start, end;
    u32 activeEnd;  // TS_AE_*
    bool interim;
};

struct TsTextChange {
    i32 start, oldEnd, newEnd;
};

// The attributes the store answers: their ids stand for the framework's
// mode bias, text orientation and vertical writing.
constexpr u32 TS_ATTR_MODEBIAS = 0, TS_ATTR_ORIENTATION = 1, TS_ATTR_VERTICAL = 2, TS_ATTRS = 3;
struct TsAttrValue {
    u32 id;
    bool isBool;  // a boolean (else a 32-bit integer); both 0 when cleared
    i32 value;
};

// A run of the composition with its display attribute (-1: none readable).
struct TsAttrRange {
    i32 start, length;
    i32 attribute;
};

// A copy of a text for the data exchange (CF_UNICODETEXT only).
class CTsDataObject {
public:
    explicit CTsDataObject(const wchar* text);
    // Queries of a format: clipboard format, storage kinds, aspect.
    TsResult QueryGetData(u32 format, u32 tymed, u32 aspect) const;
    TsResult GetData(u32 format, TArray<wchar>* out) const;
    TsResult GetDataHere(u32 format, u32 tymed, wchar* buffer, u32 bufferBytes) const;
    TsResult GetCanonicalFormatEtc() const { return DATA_S_SAMEFORMATETC; }
    bool HasText() const { return m_has; }

private:
    TArray<wchar> m_text;  // with its terminator
    bool m_has = false;
};

// What the store tells the client: a selection set outside a composition and
// the composition block after an edit (both only while the client is not
// shutting down).
class ITextStoreClient {
public:
    virtual void PostSelection(u32 activeEnd, u32 start, u32 end) = 0;
    virtual void PostComposition(void* block) = 0;
    virtual bool ShuttingDown() = 0;

protected:
    ~ITextStoreClient() = default;
};

class CTextStoreAcp {
public:
    CTextStoreAcp(PortWnd window, ITextStoreClient* client);

    TsResult AdviseSink(bool isStoreSink, ITextStoreSink* sink, u32 mask);
    TsResult UnadviseSink(ITextStoreSink* sink);
    TsResult RequestLock(u32 flags, TsResult* outcome);
    TsResult GetStatus(u32* dynamicFlags, u32* staticFlags) const;
    TsResult QueryInsert(i32 start, i32 end, u32 count, i32* outStart, i32* outEnd) const;
    TsResult GetSelection(i32 index, u32 count, TsSelection* selections, u32* fetched) const;
    TsResult SetSelection(u32 count, const TsSelection* selections);
    TsResult GetText(i32 start, i32 end, wchar* text, u32 count, u32* countOut, bool wantRuns, u32* runsOut,
                     i32* next) const;
    TsResult SetText(u32 flags, i32 start, i32 end, const wchar* text, u32 count, TsTextChange* change);
    TsResult GetFormattedText(i32 start, i32 end, CTsDataObject** out) const;
    TsResult InsertTextAtSelection(u32 flags, const wchar* text, u32 count, i32* outStart, i32* outEnd,
                                   TsTextChange* change);
    TsResult RequestSupportedAttrs(u32 flags, u32 count, const u32* ids);
    TsResult RequestAttrsAtPosition(i32 position, u32 count, const u32* ids, u32 flags);
    TsResult RetrieveRequestedAttrs(u32 count, TsAttrValue* values, u32* fetched);
    TsResult GetEndACP(i32* position) const;
    TsResult GetTextExt(u32 view, i32 start, i32 end, PortRect* rect, bool* clipped) const;
    TsResult GetScreenExt(u32 view, PortRect* rect) const;
    TsResult GetWnd(u32 view, PortWnd* window) const;

    // The composition sink. A range the service cannot give is null.
    TsResult OnStartComposition(bool* ok);
    TsResult OnUpdateComposition(const i32* current, const i32* updated);  // {start, length} each
    TsResult OnEndComposition(const i32* range);
    // After each edit: the attribute runs the service reports, then the block.
    void OnEndEdit(const TsAttrRange* ranges, u32 count, bool attributesRead);

    // The client's edit-field entries.
    void SetEditText(const wchar* text, int count);
    void SetEditSelection(int caret, int start, int end);
    void SetEditRect(int left, int top, int right, int bottom);

    void SetModeBiasAtom(i32 atom) { m_modeBiasDefault = atom; }
    void SetComposing(bool composing) { m_composing = composing; }
    bool Composing() const { return m_composing; }
    u32 Length() const { return m_text.Count(); }  // with the terminating unit
    const wchar* Text() const { return m_text.Ptr(); }
    u32 CompositionStart() const { return m_compStart; }
    u32 CompositionEnd() const { return m_compEnd; }
    u32 CompositionLength() const { return m_compLength; }
    // The composition block the input-method records carry (a new heap block).
    void* BuildCompositionBlock() const;

private:
    bool ReadLocked() const { return m_locked && (m_lockFlags & TS_LF_READ); }
    bool AnyLocked() const { return m_locked && (m_lockFlags & 6); }
    void ReleaseLock();
    TsResult InsertAtSelection(u32 flags, const wchar* text, u32 count, i32* outStart, i32* outEnd,
                               TsTextChange* change);
    i32 ClampPosition(i32 position) const;
    void ClearAttrs();

    PortWnd m_window;
    ITextStoreClient* m_client;
    ITextStoreSink* m_sink = nullptr;
    u32 m_mask = 0;
    bool m_locked = false;
    u32 m_lockFlags = 0;
    bool m_pendingWrite = false;
    bool m_layoutChanged = false;
    struct AttrSlot {
        u32 state;  // bit 0 requested, bit 2 answer with the default
        TsAttrValue value;
        TsAttrValue def;
    } m_attrs[TS_ATTRS];
    i32 m_modeBiasDefault = 0;
    bool m_composing = false;
    wchar m_compText[256] = {};
    u32 m_compLength = 0, m_compStart = 0, m_compEnd = 0;
    bool m_attrsPresent = false;
    TArray<u32> m_attrArray;  // one display attribute per text position, as long as the text
    TArray<wchar, 256> m_text;
    u32 m_selStart = 0, m_selEnd = 0, m_activeEnd = 0;
    bool m_interim = false;
    PortRect m_rect = {0, 0, 0, 0};
};
