#include "Port/Window/X11/X11Internal.h"

void X11Utf8ToWide(const char* text, size_t bytes, TArray<wchar>* out) {
    const u8* p = reinterpret_cast<const u8*>(text);
    const u8* end = p + bytes;
    while (p < end) {
        u32 c = *p++;
        u32 extra = 0;
        if (c >= 0xF0 && c < 0xF8) {
            c &= 0x07;
            extra = 3;
        } else if (c >= 0xE0) {
            c &= 0x0F;
            extra = 2;
        } else if (c >= 0xC0) {
            c &= 0x1F;
            extra = 1;
        } else if (c >= 0x80) {
            out->Add(0xFFFD);
            continue;
        }
        if (extra && end - p < ptrdiff_t(extra)) {
            out->Add(0xFFFD);
            break;
        }
        bool bad = false;
        for (u32 i = 0; i < extra; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                bad = true;
            c = (c << 6) | (p[i] & 0x3F);
        }
        if (bad) {
            out->Add(0xFFFD);
            continue;  // resynchronise on the next byte
        }
        p += extra;
        if (c >= 0x10000 && c <= 0x10FFFF) {
            c -= 0x10000;
            out->Add(wchar(0xD800 + (c >> 10)));
            out->Add(wchar(0xDC00 + (c & 0x3FF)));
        } else if (c < 0x10000) {
            out->Add(wchar(c));
        } else {
            out->Add(0xFFFD);
        }
    }
}

void X11WideToUtf8(const wchar* text, u32 length, TArray<char>* out) {
    for (u32 i = 0; i < length; ++i) {
        u32 c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;  // a lone surrogate
        }
        char buf[4];
        u32 n;
        if (c < 0x80) {
            buf[0] = char(c);
            n = 1;
        } else if (c < 0x800) {
            buf[0] = char(0xC0 | (c >> 6));
            buf[1] = char(0x80 | (c & 0x3F));
            n = 2;
        } else if (c < 0x10000) {
            buf[0] = char(0xE0 | (c >> 12));
            buf[1] = char(0x80 | ((c >> 6) & 0x3F));
            buf[2] = char(0x80 | (c & 0x3F));
            n = 3;
        } else {
            buf[0] = char(0xF0 | (c >> 18));
            buf[1] = char(0x80 | ((c >> 12) & 0x3F));
            buf[2] = char(0x80 | ((c >> 6) & 0x3F));
            buf[3] = char(0x80 | (c & 0x3F));
            n = 4;
        }
        out->Append(buf, n);
    }
}
