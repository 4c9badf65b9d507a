// The engine's string library. Every operation has a narrow (char, ASCII only)
// and a wide (UTF-16, wchar) overload of one name; UTF-8 meets wide text at the
// edges. Bounded writes always terminate when the capacity is not 0.
#pragma once

#include "Core/Basics/Types.h"

constexpr u32 STR_ALL = 0xffffffffu;  // "no limit" for count arguments

u32  StrLen(const char str[]);
u32  StrLen(const wchar str[]);
u32  StrBytes(const char str[]);
u32  StrBytes(const wchar str[]);
u32  StrUtf8Size(const wchar str[]);     // 3 x length + 1: the largest UTF-8 size
bool StrIsTerminated(const char str[], u32 count);
bool StrIsTerminated(const wchar str[], u32 count);

// Conversions return the units written, without the terminator.
// Wide to narrow: units from 0x80 up become '?'. Narrow to wide: bytes from
// 0x80 up are left out.
u32  StrWideToNarrow(char* dest, const wchar src[], u32 destChars);
u32  StrNarrowToWide(wchar* dest, const char src[], u32 destChars);
// The one UTF-16 <-> UTF-8 pair. A surrogate pair always becomes one 4-byte
// sequence and back; the flags say what happens to what standard UTF-8
// cannot carry and to text that does not fit:
//   0 (engine text: messages, command lines, script text): a lone surrogate
//     becomes its own 3-byte sequence and such sequences read back as the
//     unit (a round trip); malformed or overlong input writes nothing; text
//     that does not fit is cut after the last whole character.
//   STR_UTF_SYSTEM (paths and names that meet the kernel, the environment,
//     directory entries): a lone surrogate or malformed, overlong or
//     surrogate-encoding input becomes U+FFFD, so the system only ever sees
//     standard UTF-8 and nothing disappears silently; text that does not fit
//     whole gives 0 and empty text, never a shorter path.
constexpr u32 STR_UTF_REPLACE = 0x1;  // what cannot be carried becomes U+FFFD
constexpr u32 STR_UTF_WHOLE   = 0x2;  // all or nothing: 0 and empty text when it does not fit
constexpr u32 STR_UTF_SYSTEM  = STR_UTF_REPLACE | STR_UTF_WHOLE;
// StrUtf8Size is always enough room.
u32  StrWideToUtf8(char* dest, const wchar src[], u32 destBytes, u32 flags = 0);
// Characters beyond U+FFFF become surrogate pairs (written whole or not at all).
u32  StrUtf8ToWide(wchar* dest, const char src[], u32 destChars, u32 flags = 0);

void StrCopy(char* dest, const char src[], u32 destChars);
void StrCopy(wchar* dest, const wchar src[], u32 destChars);
u32  StrCopyLen(char* dest, const char src[], u32 destChars);
u32  StrCopyLen(wchar* dest, const wchar src[], u32 destChars);
void StrCopyPad(char* dest, const char src[], u32 destChars);
void StrCopyPad(wchar* dest, const wchar src[], u32 destChars);
void StrAppend(char* dest, const char src[], u32 destChars);
void StrAppend(wchar* dest, const wchar src[], u32 destChars);
void StrAppend(char* dest, const wchar src[], u32 destChars);
u32  StrAppendLen(char* dest, const char src[], u32 destChars);
u32  StrAppendLen(wchar* dest, const wchar src[], u32 destChars);
void StrCopyLower(char* dest, const char src[], u32 destChars);
void StrCopyLower(wchar* dest, const wchar src[], u32 destChars);
void StrCopyUpper(char* dest, const char src[], u32 destChars);
void StrCopyUpper(wchar* dest, const wchar src[], u32 destChars);
char*  StrDup(const char str[]);
wchar* StrDup(const wchar str[]);

int  StrCmp(const char a[], const char b[], u32 count = STR_ALL);
int  StrCmp(const wchar a[], const wchar b[], u32 count = STR_ALL);
int  StrCmpI(const char a[], const char b[], u32 count = STR_ALL);
int  StrCmpI(const wchar a[], const wchar b[], u32 count = STR_ALL);

const char*  StrChr(const char str[], char ch, u32 count = STR_ALL);
const wchar* StrChr(const wchar str[], wchar ch, u32 count = STR_ALL);
char*        StrChr(char str[], char ch, u32 count = STR_ALL);
wchar*       StrChr(wchar str[], wchar ch, u32 count = STR_ALL);
const char*  StrRChr(const char str[], char ch);
const wchar* StrRChr(const wchar str[], wchar ch);
char*        StrRChr(char str[], char ch);
wchar*       StrRChr(wchar str[], wchar ch);
const char*  StrStr(const char str[], const char pattern[]);
const wchar* StrStr(const wchar str[], const wchar pattern[]);
char*        StrStr(char str[], const char pattern[]);
wchar*       StrStr(wchar str[], const wchar pattern[]);
const char*  StrStrI(const char str[], const char pattern[]);
const wchar* StrStrI(const wchar str[], const wchar pattern[]);
char*        StrStrI(char str[], const char pattern[]);
wchar*       StrStrI(wchar str[], const wchar pattern[]);

char  CharToLower(char ch);
wchar CharToLower(wchar ch);
char  CharToUpper(char ch);
wchar CharToUpper(wchar ch);
void  StrLower(char* str, u32 count = STR_ALL);
void  StrLower(wchar* str, u32 count = STR_ALL);
void  StrUpper(char* str, u32 count = STR_ALL);
void  StrUpper(wchar* str, u32 count = STR_ALL);

u32  StrHash(const char str[], u32 count = STR_ALL);
u32  StrHash(const wchar str[], u32 count = STR_ALL);
u32  StrHashI(const char str[], u32 count = STR_ALL);
u32  StrHashI(const wchar str[], u32 count = STR_ALL);
// Whole-string hashes (count STR_ALL) take a vector form of the same values
// on processors with AVX-512. Tests switch it off and on to compare both
// forms; returns whether it was on. Not for use while other threads hash.
bool StrHashVectorForm(bool use);

wchar StrHexDigit(u32 value);
u32   StrHexValue(u32 ch);
