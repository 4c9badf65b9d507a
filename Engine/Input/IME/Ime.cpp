// Input-method support (first form): the pump hooks only; no input method is
// reached yet, so the filter handles nothing and no IME record is made.
#include "Engine/Input/IME/Ime.h"

#include "Core/Basics/Mem.h"

void ImeInit() {}
void ImeSetWindow(PortWnd) {}
void ImeShutdown(PortWnd) {}
int ImeEnable(PortWnd) { return 0; }
int ImeDisable(PortWnd) { return 0; }
void ImeCloseCandidates(PortWnd, u32) {}
void ImeSelectCandidate(PortWnd, u32, u32) {}
void ImeSetCandidatePageStart(PortWnd, u32, u32) {}
void ImeCancelComposition(PortWnd) {}
void ImeCompleteComposition(PortWnd) {}
void ImeSetActive(int) {}
int ImeFilterMessage(InputOsMessage*) { return 0; }
int ImeTranslateMessage(const InputOsMessage*, InputRecord*) { return 0; }
int ImeTranslatePrivateMessage(const InputOsMessage*, InputRecord*) { return 0; }
int ImePeekMessage(PortMsg* msg) { return PortWindowPeek(msg, nullptr, 0, 0, PM_NOREMOVE) ? 1 : 0; }
int ImeGetMessage(PortMsg* msg, int* eaten) {
    *eaten = 0;
    return PortWindowGet(msg, nullptr, 0, 0);
}
void ImeOnSetFocus(PortWnd) {}
void ImeOnKillFocus(PortWnd) {}
void ImeSetEditText(const wchar*, int) {}
void ImeSetEditSelection(int, int, int) {}
void ImeSetEditRect(int, int, int, int) {}
