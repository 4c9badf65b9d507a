#include "Engine/Input/IME/ImeTsf.h"

// No text-services framework on this system: the start fails, so nothing
// below is reached from the input-method module.
int CtfInit() { return 0; }
int CtfAvailable() { return 0; }
void CtfShutdown() {}
void CtfSetWindow(PortWnd) {}
int CtfEnable() { return 0; }
void CtfDisable() {}
void CtfSetFocus() {}
void CtfSetActive(int) {}
void CtfEndComposition() {}
void CtfCloseCandidates() {}
int CtfSelectCandidate(u32) { return 0; }
int CtfPeekMessage(PortMsg*, int* found) {
    *found = 0;
    return 0;
}
int CtfGetMessage(PortMsg*, int* result) {
    *result = 0;
    return 0;
}
int CtfKeyDown(const PortMsg*) { return 0; }
int CtfKeyUp(const PortMsg*) { return 0; }
void CtfSetText(const wchar*, int) {}
void CtfSetSelection(int, int, int) {}
void CtfSetTextRect(int, int, int, int) {}
