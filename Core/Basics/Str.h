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
// Standard UTF-8: a surrogate pair becomes one 4-byte sequence, a lone
// surrogate its own 3-byte sequence; a sequence that does not fit whole ends
// the text. StrUtf8Size is always enough room.
u32  StrWideToUtf8(char* dest, const wchar src[], u32 destBytes);
// Characters beyond U+FFFF become surrogate pairs (written whole or not at
// all); surrogates encoded one unit at a time are accepted; malformed or
// overlong sequences write nothing.
u32  StrUtf8ToWide(wchar* dest, const char src[], u32 destChars);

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

wchar StrHexDigit(u32 value);
u32   StrHexValue(u32 ch);
