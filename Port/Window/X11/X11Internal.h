// Shared between the files of the X11 backend.
#pragma once

#include <X11/Xlib.h>

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"

// UTF-8 <-> UTF-16 at the display boundary.
void X11Utf8ToWide(const char* text, size_t bytes, TArray<wchar>* out);
void X11WideToUtf8(const wchar* text, u32 length, TArray<char>* out);
// Takes out of a key's looked-up text what the key does not type: the
// control characters the lookup gives for editing keys (Delete, Clear) and
// for Control with keys that have none (DEL, NUL).
void X11KeepTypedText(KeySym sym, TArray<wchar>* text);

// The display clipboard (its own connection and thread); null when the
// display cannot be opened. Installed as the clipboard backend by the
// window backend.
class IPortClipboard;
IPortClipboard* X11ClipboardCreate(const char* displayName);
void X11ClipboardDestroy(IPortClipboard* clipboard);

// Opens a connection of the layer (null: the display named by DISPLAY) and
// makes a broken connection an error the program survives (Xlib would end the
// process from whichever thread met it): logs it and reports it to the
// display-lost handler (X11Register.h) once per process. A failed request
// (a window another client destroyed) is counted and logged, never fatal.
// Null when it cannot be opened.
Display* X11OpenConnection(const char* name);
// Closes it (a broken one is only forgotten: Xlib would refuse the requests
// of closing one by one on stderr).
void X11CloseConnection(Display* display);
