// printf-style formatting (Microsoft conventions: in a narrow format %s is
// narrow and %S wide, in a wide format %s is wide and %S narrow), tokens and
// number parsing. Floating point is always formatted in the "C" locale.
#pragma once

#include <cstdarg>
#include "Core/Basics/Types.h"

int  StrPrintf(char* dest, u32 destChars, const char format[], ...);
int  StrPrintf(wchar* dest, u32 destChars, const wchar format[], ...);
int  StrPrintfV(char* dest, u32 destChars, const char format[], va_list args);
int  StrPrintfV(wchar* dest, u32 destChars, const wchar format[], va_list args);

// Formats into the next of 8 buffers of 4096 units (the calling thread's own
// ring): a result stays valid until eight further calls of the same function
// on the same thread. Always terminated; longer text is cut.
constexpr u32 STR_FORMAT_TEMP_BUFFERS = 8;
constexpr u32 STR_FORMAT_TEMP_CHARS = 4096;
const char*  StrFormatTemp(const char format[], ...);
const wchar* StrFormatTempW(const wchar format[], ...);

namespace StrFmtDetail {
// The formatter underneath: writes at most destChars - 1 units and a terminator
// (nothing when destChars is 0) and returns the length of the whole text, so
// that growable destinations know the room they need. args is not consumed.
u64 FormatV(char* dest, u64 destChars, const char format[], va_list args);
u64 FormatV(wchar* dest, u64 destChars, const wchar format[], va_list args);
// The next token of StrToken's rules as a range of the source text (the
// token's units are contiguous there); the cursor moves past it.
bool TokenSpan(const char** cursor, const char delimiters[], const char** start, u32* length);
bool TokenSpan(const wchar** cursor, const wchar delimiters[], const wchar** start, u32* length);
}

bool StrToken(const char** cursor, char* dest, u32 destChars, const char delimiters[]);
bool StrToken(const wchar** cursor, wchar* dest, u32 destChars, const wchar delimiters[]);

float    StrToFloat(const char str[], const char** end);
float    StrToFloat(const wchar str[], const wchar** end);
double   StrToDouble(const char str[], const char** end);
double   StrToDouble(const wchar str[], const wchar** end);
int      StrToInt(const char str[], const char** end);
int      StrToInt(const wchar str[], const wchar** end);
u32      StrToUnsigned(const char str[], const char** end, int base);
u32      StrToUnsigned(const wchar str[], const wchar** end, int base);
inline u32 StrToUnsignedLong(const char str[], const char** end, int base) { return StrToUnsigned(str, end, base); }
inline u32 StrToUnsignedLong(const wchar str[], const wchar** end, int base) { return StrToUnsigned(str, end, base); }

bool StrParseHex(const char** cursor, u32 byteCount, byte* dest, const char skip[]);
bool StrParseHex(const wchar** cursor, u32 byteCount, byte* dest, const wchar skip[]);
