// Clipboard text for the panel toolkit's edit control: copy a UTF-16 string
// to the system clipboard and paste one from it. Failures are silent: a copy
// that cannot take the clipboard does nothing, a paste without text yields
// the empty string.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"

// Puts text (terminated) on the clipboard. Asserts "text".
void ClipboardCopyText(const wchar* text);

// Appends at most maxChars - 1 units of the clipboard's text (up to its first
// zero unit) and a terminator to text, which must be empty: afterwards
// text->Count() is the characters + 1. Asserts "maxChars", "text" and
// "!text->Count()".
void ClipboardPasteText(u32 maxChars, TArray<wchar>* text);
