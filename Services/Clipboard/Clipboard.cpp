// Clipboard text over the window layer's clipboard.
#include "Services/Clipboard/Clipboard.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Str.h"
#include "Port/Window/Clipboard.h"

void ClipboardCopyText(const wchar* text) {
    ASSERT(text);
    PortClipboardSetText(text, StrLen(text));
}

void ClipboardPasteText(u32 maxChars, TArray<wchar>* text) {
    ASSERT(maxChars);
    ASSERT(text);
    ASSERT(!text->Count());
    TArray<wchar> content;
    if (PortClipboardGetText(&content)) {
        // Stopping at maxChars - 1 leaves room for the terminator: with maxChars 4, "hello" gives
        // count 3 and text->Count() 4.
        u32 count = 0;
        while (count < content.Count() && count < maxChars - 1 && content[count])
            ++count;
        text->Append(content.Ptr(), count);
    }
    // Runs even when the read fails, so text is terminated either way.
    text->Add(0);
}
