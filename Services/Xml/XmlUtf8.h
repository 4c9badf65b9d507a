// UTF-8 at the edges of the XML tree: encoding for both writers, decoding
// for both readers. A surrogate pair becomes one 4-byte sequence; a lone
// surrogate its own 3-byte sequence, which the decoder accepts back, so that
// every UTF-16 string round-trips.
#pragma once

#include "Core/Basics/Types.h"

// Room that encoding `units` units can need.
inline u32 XmlUtf8MaxBytes(u32 units) { return units * 3; }

inline u32 XmlUtf8Encode(byte* dest, const wchar* src, u32 units) {
    byte* out = dest;
    for (u32 i = 0; i < units; ++i) {
        u32 c = src[i];
        if (c < 0x80) {
            *out++ = byte(c);
        } else if (c < 0x800) {
            *out++ = byte(0xC0 | (c >> 6));
            *out++ = byte(0x80 | (c & 0x3F));
        } else {
            if (c >= 0xD800 && c < 0xDC00 && i + 1 < units && src[i + 1] >= 0xDC00 && src[i + 1] < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (src[i + 1] - 0xDC00);
                ++i;
                *out++ = byte(0xF0 | (c >> 18));
                *out++ = byte(0x80 | ((c >> 12) & 0x3F));
            } else {
                *out++ = byte(0xE0 | (c >> 12));
            }
            *out++ = byte(0x80 | ((c >> 6) & 0x3F));
            *out++ = byte(0x80 | (c & 0x3F));
        }
    }
    return u32(out - dest);
}

// Decodes one sequence whose lead byte (0x80 or more) is at *p, p < end.
// Writes one or two units to dest and returns their number, or 0 for a
// malformed, overlong, cut or out-of-range sequence (*p not moved).
inline u32 XmlUtf8DecodeOne(const byte** p, const byte* end, wchar* dest) {
    const byte* s = *p;
    u32 lead = s[0];
    u32 avail = u32(end - s);
    if (lead >= 0xC2 && lead <= 0xDF) {
        if (avail < 2 || (s[1] & 0xC0) != 0x80)
            return 0;
        dest[0] = wchar(((lead & 0x1F) << 6) | (s[1] & 0x3F));
        *p = s + 2;
        return 1;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (avail < 3 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80)
            return 0;
        if (lead == 0xE0 && s[1] < 0xA0)
            return 0;  // overlong
        dest[0] = wchar(((lead & 0x0F) << 12) | ((s[1] & 0x3F) << 6) | (s[2] & 0x3F));
        *p = s + 3;
        return 1;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (avail < 4 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80 || (s[3] & 0xC0) != 0x80)
            return 0;
        if ((lead == 0xF0 && s[1] < 0x90) || (lead == 0xF4 && s[1] >= 0x90))
            return 0;  // overlong, or beyond U+10FFFF
        u32 c = ((lead & 0x07) << 18) | ((s[1] & 0x3F) << 12) | ((s[2] & 0x3F) << 6) | (s[3] & 0x3F);
        c -= 0x10000;
        dest[0] = wchar(0xD800 + (c >> 10));
        dest[1] = wchar(0xDC00 + (c & 0x3FF));
        *p = s + 4;
        return 2;
    }
    return 0;
}

// Decodes [src, src + bytes) into dest (room for `bytes` units is always
// enough). Returns the units written, or -1 when the bytes are not UTF-8 or
// hold a zero byte; *bad (may be null) then receives the offset of the
// offending sequence.
inline i64 XmlUtf8Decode(wchar* dest, const byte* src, u32 bytes, u32* bad) {
    const byte* p = src;
    const byte* end = src + bytes;
    wchar* out = dest;
    while (p < end) {
        if (*p < 0x80) {
            if (!*p)
                break;
            *out++ = *p++;
            continue;
        }
        u32 units = XmlUtf8DecodeOne(&p, end, out);
        if (!units)
            break;
        out += units;
    }
    if (p < end) {
        if (bad)
            *bad = u32(p - src);
        return -1;
    }
    return out - dest;
}
