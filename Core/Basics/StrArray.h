// Text in growable arrays: formatted appends and tokens of any length. A text
// array holds its text and then its terminator; its count includes the
// terminator.
#pragma once

#include <cstdarg>

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"

// Appends formatted text (StrPrintf's conventions), replacing the terminator
// at the end of the array; the array then ends with the new text and its
// terminator. The text is formatted straight into the array's storage, first
// with 128 units of room; a longer text doubles the room until it fits.
void StrAppendPrintf(TArray<char>* dest, const char format[], ...);
void StrAppendPrintf(TArray<wchar>* dest, const wchar format[], ...);
void StrAppendPrintfV(TArray<char>* dest, const char format[], va_list args);
void StrAppendPrintfV(TArray<wchar>* dest, const wchar format[], va_list args);

// StrToken into an empty array: the whole token and a terminator, whatever its
// length. False when the text holds no further token (the array then holds
// just the terminator).
bool StrTokenToArray(TArray<char>* dest, const char** cursor, const char delimiters[]);
bool StrTokenToArray(TArray<wchar>* dest, const wchar** cursor, const wchar delimiters[]);
