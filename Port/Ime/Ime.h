// Input methods as the window layer reaches them, shaped after the classic
// input-method interface: a context per window, composition strings by kind,
// candidate lists, the open and conversion state, notifications. A backend
// posts WM_IME_STARTCOMPOSITION, WM_IME_COMPOSITION (lParam = the kinds that
// changed) and WM_IME_ENDCOMPOSITION to the window whose composition changed,
// and WM_IME_NOTIFY for candidate and status changes; the engine then reads
// what it needs through this interface.
//
// On Linux the display's input method (XIM) gives composition (pre-edit) and
// result strings; candidate lists, readings and the identification of
// particular input methods have no counterpart there and report
// "unavailable". Tests install a fake backend that drives every path.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Port/Window/Window.h"

// Composition string kinds: GCS_* (Port/Window/Messages.h).

// WM_IME_NOTIFY wParam.
constexpr u32 IMN_CLOSESTATUSWINDOW = 1;
constexpr u32 IMN_OPENSTATUSWINDOW = 2;
constexpr u32 IMN_CHANGECANDIDATE = 3;
constexpr u32 IMN_CLOSECANDIDATE = 4;
constexpr u32 IMN_OPENCANDIDATE = 5;
constexpr u32 IMN_SETCONVERSIONMODE = 6;
constexpr u32 IMN_SETOPENSTATUS = 8;
constexpr u32 IMN_PRIVATE = 14;

// Notify actions.
constexpr u32 NI_CLOSECANDIDATE = 0x11;
constexpr u32 NI_SELECTCANDIDATESTR = 0x12;
constexpr u32 NI_COMPOSITIONSTR = 0x15;
constexpr u32 NI_SETCANDIDATE_PAGESTART = 0x16;
constexpr u32 CPS_COMPLETE = 1;
constexpr u32 CPS_CANCEL = 4;

// Conversion mode bit: native (not alphanumeric) entry.
constexpr u32 IME_CMODE_NATIVE = 1;

struct PortImeCandidates {
    u32 count = 0;
    u32 selection = 0;
    u32 pageStart = 0;
    u32 pageSize = 0;
    TArray<u32> offsets;  // start of each candidate in text (units)
    TArray<wchar> text;   // the candidates, each terminated
};

class IPortIme {
public:
    // The keyboard layout: language id in bits 0..15, bits 16..31 the layout
    // (an input-method layout has 0xE in its top bits).
    virtual u32 KeyboardLayout() = 0;
    // The window has an input context (input-method entry is possible).
    virtual bool HasContext(PortWnd window) = 0;
    // Gives the window the engine's context (entry on) or none (entry off).
    virtual bool Associate(PortWnd window, bool engineContext) = 0;
    // A composition string of one kind: GCS_COMPSTR and GCS_RESULTSTR give
    // UTF-16 text, GCS_COMPATTR one byte per character, GCS_COMPCLAUSE u32
    // offsets, GCS_CURSORPOS the caret as the result. With a null buffer the
    // result is the size in bytes; negative on failure.
    virtual i32 GetCompositionString(PortWnd window, u32 kind, void* buffer, u32 bytes) = 0;
    virtual bool GetCandidateList(PortWnd window, u32 list, PortImeCandidates* out) = 0;
    virtual bool GetOpenStatus(PortWnd window) = 0;
    virtual u32 GetConversionStatus(PortWnd window) = 0;
    // The virtual key behind a key that the input method processed.
    virtual u32 GetVirtualKey(PortWnd window) = 0;
    virtual bool Notify(PortWnd window, u32 action, u32 index, u32 value) = 0;
    // The file of the active input method of a layout: its name (ASCII,
    // terminated), its file version (most and least significant words) and
    // whether it offers its own reading string. False: unavailable.
    virtual bool MethodFile(u32 layout, char* name, u32 nameChars, u32* versionMS, u32* versionLS,
                            bool* hasReadingString) = 0;
    // The reading string of the active method (its own export); false:
    // unavailable. error receives the error index, vertical the layout.
    virtual bool ReadingString(PortWnd window, TArray<wchar>* text, i32* error, bool* vertical) = 0;

protected:
    ~IPortIme() = default;
};

// The installed backend; null: no input method (every call skipped).
void PortImeSetBackend(IPortIme* backend);
IPortIme* PortImeGetBackend();
