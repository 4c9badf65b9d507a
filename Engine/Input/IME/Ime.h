// Input-method support: composition strings, candidate lists, reading
// strings and the open state of the active input method become input records
// whose data words carry heap blocks, so scripts draw their own composition
// line and candidate list. The input method itself is reached through
// Port/Ime (an input-method backend); without one every entry does nothing.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Engine/Input/Input.h"

// IME languages.
constexpr u32 IME_LANG_NONE = 0;
constexpr u32 IME_LANG_KOREAN = 1;
constexpr u32 IME_LANG_CHT = 2;
constexpr u32 IME_LANG_CHS = 3;
constexpr u32 IME_LANG_JAPANESE = 4;

// Block layouts (words are 32-bit little-endian).
struct ImeCompositionHeader {
    u32 start, end, caret, composing, korean, runCount;
    u32 textBytes, runBytes;
};
static_assert(sizeof(ImeCompositionHeader) == 32, "composition block header");
constexpr u32 IME_CANDIDATE_BLOCK_BYTES = 5152;
constexpr u32 IME_CANDIDATE_HEADER_BYTES = 32;
constexpr u32 IME_CANDIDATE_STRINGS = 10;
struct ImeReadingHeader {
    u32 horizontal, count, errorIndex, dataBytes;
};
static_assert(sizeof(ImeReadingHeader) == 16, "reading block header");

// The device back end's entries.
void ImeInit();
void ImeSetWindow(PortWnd window);
void ImeShutdown(PortWnd window);
int ImeEnable(PortWnd window);
int ImeDisable(PortWnd window);
void ImeCloseCandidates(PortWnd window, u32 list);
void ImeSelectCandidate(PortWnd window, u32 list, u32 index);
void ImeSetCandidatePageStart(PortWnd window, u32 list, u32 index);
void ImeCancelComposition(PortWnd window);
void ImeCompleteComposition(PortWnd window);
void ImeSetActive(int active);

// The input queue's entries.
int ImeFilterMessage(InputOsMessage* msg);
int ImeTranslateMessage(const InputOsMessage* msg, InputRecord* out);
int ImeTranslatePrivateMessage(const InputOsMessage* msg, InputRecord* out);
int ImePeekMessage(PortMsg* msg);
int ImeGetMessage(PortMsg* msg, int* eaten);
void ImeOnSetFocus(PortWnd window);
void ImeOnKillFocus(PortWnd window);
void ImeSetEditText(const wchar* text, int count);
void ImeSetEditSelection(int caret, int start, int end);
void ImeSetEditRect(int left, int top, int right, int bottom);

// The language of a language id, without side effects.
u32 ImeLanguageFromLangId(u32 langId);
// Test support: the edit text of the classic mode (with its terminator) and
// the composition range.
void ImeGetEditText(TArray<wchar>* text, u32* start, u32* end);
