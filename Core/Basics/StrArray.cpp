// Text in growable arrays.
#include "Core/Basics/StrArray.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/StrFmt.h"

namespace {

constexpr u32 kFirstRoom = 128;

template <typename T>
void AppendPrintfV(TArray<T>* dest, const T* format, va_list args) {
    ASSERT(dest && format);
    // With "ab" and its terminator the count goes from 3 to 2, so the new text starts at index 2.
    // An array whose last unit is not zero keeps all its units.
    if (dest->Count() && !dest->Top())
        dest->Truncate(dest->Count() - 1);
    const u32 start = dest->Count();
    u32 room = kFirstRoom;
    dest->SetCount(ArrayAddCount(start, room));
    u64 length = StrFmtDetail::FormatV(dest->Ptr() + start, room, format, args);
    // The length excludes the terminator, so a length equal to the room is already too long.
    if (length >= room) {
        // The formatter told the whole length: grow the room by doublings
        // until the text and its terminator fit, and format once more.
        while (length >= room) {
            // One more doubling from 0x80000000 would wrap room to 0 and the loop would never end.
            ASSERT(room <= 0x7fffffffu);
            room *= 2;
        }
        // A length of 300 takes room from 128 through 256 to 512. The write address is taken again
        // afterwards, as growing may move the storage.
        dest->SetCount(ArrayAddCount(start, room));
        // FormatV reads a copy of args, so this second pass starts at the first argument again.
        length = StrFmtDetail::FormatV(dest->Ptr() + start, room, format, args);
    }
    ASSERT(length < room);
    dest->Truncate(start + u32(length) + 1);
    ASSERTMSG(!dest->Top(), "!*dest->Top()");
}

template <typename T>
bool TokenToArray(TArray<T>* dest, const T** cursor, const T* delimiters) {
    ASSERT(dest);
    ASSERTMSG(!dest->Count(), "!destArray->Count()");
    const T* start;
    u32 length;
    bool found = StrFmtDetail::TokenSpan(cursor, delimiters, &start, &length);
    dest->ReserveMore(ArrayAddCount(length, 1));
    dest->Append(start, length);
    // Added even when no token was found, so the array is always terminated.
    dest->Add(T(0));
    return found;
}

}  // namespace

void StrAppendPrintf(TArray<char>* dest, const char format[], ...) {
    va_list args;
    va_start(args, format);
    AppendPrintfV(dest, format, args);
    va_end(args);
}

void StrAppendPrintf(TArray<wchar>* dest, const wchar format[], ...) {
    va_list args;
    va_start(args, format);
    AppendPrintfV(dest, format, args);
    va_end(args);
}

void StrAppendPrintfV(TArray<char>* dest, const char format[], va_list args) {
    AppendPrintfV(dest, format, args);
}

void StrAppendPrintfV(TArray<wchar>* dest, const wchar format[], va_list args) {
    AppendPrintfV(dest, format, args);
}

bool StrTokenToArray(TArray<char>* dest, const char** cursor, const char delimiters[]) {
    return TokenToArray(dest, cursor, delimiters);
}

bool StrTokenToArray(TArray<wchar>* dest, const wchar** cursor, const wchar delimiters[]) {
    // A quoted empty token returns true with only the terminator stored, so callers must test the
    // result, not the count.
    return TokenToArray(dest, cursor, delimiters);
}
