// Shared between the input-method files.
#pragma once

#include "Engine/Input/IME/Ime.h"
#include "Port/Ime/Ime.h"

struct ImeInfo {
    u32 id;         // (major << 24) | (minor << 16) | language id; 0 when not identified
    u32 versionLow;
    u32 sub;        // sub-identifier
};

// Module state read across the files (window thread only).
struct ImeModule {
    PortWnd window = nullptr;
    bool enabled = false;
    bool textServices = false;   // text-services mode (an input-method daemon)
    bool defaultHeld = false;
    u32 language = IME_LANG_NONE;
    u32 lastLayout = 0;
    bool layoutSeen = false;
    u32 flagA = 1, flagB = 1;
    bool candidateOpen = false;
};
ImeModule& ImeGetModule();

// Identification and readings of Chinese input methods.
int ImeIdentify(ImeInfo* info);
int ImeChtIndicator();
int ImeChsIndicator();
int ImeOnPrivateNotify(InputOsMessage* msg);
void ImeReadReadingString(InputOsMessage* msg, const ImeInfo* info);
int ImeIsHorizontalReading(u32 id);
int ImeShouldRepostChar(PortWnd window, wchar ch);
int ImeOnCloseCandidate();
// The reading block of n units (character, 0 pairs).
void* ImeBuildReadingBlock(const wchar* text, u32 n, u32 horizontal, u32 errorIndex);
// Test support: forgets the cached identification.
void ImeResetIdentification();
