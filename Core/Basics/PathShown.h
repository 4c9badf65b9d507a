// A long name as a log line shows it: its start and its end.
#pragma once

#include "Core/Basics/Str.h"
#include "Core/Basics/Types.h"

// A name as a refusal line shows it: one of more than PATH_SHOWN_CHARS - 1 units
// keeps its start and its end with " ... " between, so that the line with
// its reason fits the log's output (the standard error stream takes 510
// characters a line): the reason at the end of a line about a name of
// several hundred characters is never cut off. A surrogate pair stays whole.
inline constexpr u32 PATH_SHOWN_CHARS = 200;
struct CPathShown {
    wchar text[PATH_SHOWN_CHARS];
    explicit CPathShown(const wchar* name) {
        if (!name)
            name = u"";
        const u32 len = StrLen(name);
        if (len < PATH_SHOWN_CHARS) {
            StrCopy(text, name, PATH_SHOWN_CHARS);
            return;
        }
        static constexpr wchar MARK[] = u" ... ";
        constexpr u32 MARK_CHARS = sizeof MARK / sizeof MARK[0] - 1;
        u32 head = (PATH_SHOWN_CHARS - 1 - MARK_CHARS) / 2;
        u32 tail = PATH_SHOWN_CHARS - 1 - MARK_CHARS - head;
        if (name[head - 1] >= 0xD800 && name[head - 1] <= 0xDBFF)
            --head;
        if (name[len - tail] >= 0xDC00 && name[len - tail] <= 0xDFFF)
            --tail;
        u32 at = 0;
        for (u32 i = 0; i < head; ++i)
            text[at++] = name[i];
        for (u32 i = 0; i < MARK_CHARS; ++i)
            text[at++] = MARK[i];
        for (u32 i = len - tail; i < len; ++i)
            text[at++] = name[i];
        text[at] = 0;
    }
};
