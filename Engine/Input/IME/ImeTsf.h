// The text-services client: the second mode of the input-method support,
// where a text-services framework (Port/Ime/TextServices.h) drives
// composition through a text store and reports candidate and reading lists
// as UI elements. On Linux an input-method daemon (IBus, Fcitx 5) takes the
// framework's place when one answers at start; without one CtfInit reports
// the framework unavailable (as the client does where it fails to start)
// and the classic mode serves.
#pragma once

#include "Engine/Input/Input.h"

int CtfInit();
int CtfAvailable();
// The daemon serving as the framework ("ibus", "fcitx5"), "" for none (or a
// framework a test installed).
const char* CtfDaemon();
void CtfShutdown();
void CtfSetWindow(PortWnd window);
int CtfEnable();
void CtfDisable();
void CtfSetFocus();
void CtfSetActive(int active);
void CtfEndComposition();
void CtfCloseCandidates();
int CtfSelectCandidate(u32 index);
int CtfPeekMessage(PortMsg* msg, int* found);
int CtfGetMessage(PortMsg* msg, int* result);
int CtfKeyDown(const PortMsg* msg);
int CtfKeyUp(const PortMsg* msg);
void CtfSetText(const wchar* text, int count);
void CtfSetSelection(int caret, int start, int end);
void CtfSetTextRect(int left, int top, int right, int bottom);

// What the framework reports (its sinks call these on the window thread).
void CtfOnCompartmentChange(u32 which);
void CtfOnActivated(bool textProcessor, u32 langId, bool keyboardCategory, bool specialProfile, u32 flags);
void CtfBeginUIElement(u32 id, bool* show);
void CtfUpdateUIElement(u32 id);
void CtfEndUIElement(u32 id);
// The text store of the device window (null before CtfSetWindow).
class CTextStoreAcp;
CTextStoreAcp* CtfGetStore();
