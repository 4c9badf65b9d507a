// Text at the display boundary: the engine's UTF-8 conversion in its system
// form (malformed, overlong and surrogate-encoding input, and lone
// surrogates, become U+FFFD), on counted text. The conversion reads
// terminated text, so each run between NUL units goes on its own and a NUL
// stays a NUL.
#include <X11/keysym.h>

#include <cstring>

#include "Core/Basics/Str.h"
#include "Port/Window/X11/X11Internal.h"

void X11Utf8ToWide(const char* text, size_t bytes, TArray<wchar>* out) {
    TArray<char> run;
    TArray<wchar> wide;
    size_t at = 0;
    while (at < bytes) {
        const char* nul = static_cast<const char*>(std::memchr(text + at, 0, bytes - at));
        const size_t end = nul ? size_t(nul - text) : bytes;
        if (end > at) {
            // One unit per byte at most (a 4-byte sequence gives two), and the terminator.
            const u32 length = u32(end - at);
            run.SetCount(length + 1);
            std::memcpy(run.Ptr(), text + at, length);
            run[length] = 0;
            wide.SetCount(length + 1);
            out->Append(wide.Ptr(), StrUtf8ToWide(wide.Ptr(), run.Ptr(), length + 1, STR_UTF_REPLACE));
        }
        if (end < bytes)
            out->Add(0);
        at = end + 1;
    }
}

void X11WideToUtf8(const wchar* text, u32 length, TArray<char>* out) {
    TArray<wchar> run;
    TArray<char> narrow;
    u32 at = 0;
    while (at < length) {
        u32 end = at;
        while (end < length && text[end])
            ++end;
        if (end > at) {
            run.SetCount(end - at + 1);
            std::memcpy(run.Ptr(), text + at, (end - at) * sizeof(wchar));
            run[end - at] = 0;
            narrow.SetCount(StrUtf8Size(run.Ptr()));
            out->Append(narrow.Ptr(), StrWideToUtf8(narrow.Ptr(), run.Ptr(), narrow.Count(), STR_UTF_REPLACE));
        }
        if (end < length)
            out->Add(0);
        at = end + 1;
    }
}

void X11KeepTypedText(KeySym sym, TArray<wchar>* text) {
    // Keys that edit rather than type: the lookup spells Delete as DEL,
    // Clear as a vertical tab and Linefeed as a line feed, where the engine
    // takes them as keys alone.
    if (sym == XK_Delete || sym == XK_KP_Delete || sym == XK_Clear || sym == XK_Linefeed || sym == XK_KP_Begin) {
        text->SetCount(0);
        return;
    }
    // Control with a key that has no control character of its own (Ctrl+8
    // gives DEL, Ctrl+2 and Ctrl+Space NUL): no text either.
    u32 kept = 0;
    for (u32 i = 0; i < text->Count(); ++i)
        if ((*text)[i] != 0x7F && (*text)[i] != 0)
            (*text)[kept++] = (*text)[i];
    text->SetCount(kept);
}
