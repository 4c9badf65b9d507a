// The system clipboard's text, as the window layer offers it: one UTF-16
// text that any thread can set and read. The backend behind it is
// replaceable: an in-process clipboard (the default, and the one headless
// runs and tests use) or, once the window layer has a display connection,
// that display's clipboard selection.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"

// A clipboard backend. Calls may come from any thread; a backend serialises
// them itself.
class IPortClipboard {
public:
    // Replaces the clipboard's content by `length` units of text. False when
    // the clipboard cannot be taken.
    virtual bool SetText(const wchar* text, u32 length) = 0;
    // Appends the clipboard's text (no terminator) to text. False when the
    // clipboard holds no text or cannot be read.
    virtual bool GetText(TArray<wchar>* text) = 0;

protected:
    ~IPortClipboard() = default;
};

// The in-process backend: the text lives in this process only.
IPortClipboard* PortClipboardInProcess();

// Installs a backend (null puts the in-process one back); returns the one it
// replaces. Set at start-up or in tests, not while other threads use the
// clipboard.
IPortClipboard* PortClipboardSetBackend(IPortClipboard* backend);
IPortClipboard* PortClipboardGetBackend();

// The installed backend's operations.
bool PortClipboardSetText(const wchar* text, u32 length);
bool PortClipboardGetText(TArray<wchar>* text);
