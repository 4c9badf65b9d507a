// Character-range bytes: counted, added to a font, laid out, measured and
// rendered. Bad ranges must be refused with a logged error, never crash.
#include <cstdint>
#include <cstring>

#include "Engine/Gr/Fnt/FntCache.h"
#include "Engine/Gr/Fnt/FntColor.h"
#include "Engine/Gr/Fnt/FntHist.h"
#include "Engine/Gr/Fnt/FntRle.h"
#include "Engine/Gr/Fnt/GrFont.h"
#include "Engine/Gr/Img/ImgMem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    // Byte 0: the first character's low byte (0x20 + it); byte 1: flags;
    // byte 2: cell height; the rest: the range.
    const u16 first = u16(0x20 + data[0]);
    const u32 flags = data[1] & 0x1FF;
    const u32 cellHeight = data[2];
    const byte* range = data + 3;
    const u32 bytes = u32(size - 3);
    FntRleCountRecords(range, bytes, 0x10000);
    FntHist hist;
    FntHistBuild(&hist, range, range + bytes);

    HGrFont font = GrFontCreate(flags & 1, 12, cellHeight);
    if (GrFontAddMemoryRange(0, first, bytes, range)) {
        CIGrFont* f = IGrFontFromHandle(font);
        wchar text[40];
        u32 n = 0;
        for (u32 c = first; c < f->m_ranges[0].termChar && n < 38; ++c)
            text[n++] = wchar(c);
        text[n++] = u' ';
        text[n] = 0;
        u32 count = 0;
        GrFontMeasureText(font, text, n, 200.0f, 10.0f, flags, &count, nullptr);
        const u32 color = 0xFF80C0E0u;
        Coord2u dims;
        for (EGrFormat format : {GR_FORMAT_ARGB_4444, GR_FORMAT_A_8, GR_FORMAT_ARGB_8888}) {
            ImgMemBlock image = GrFontRenderImage(font, text, 0xFFFFFFFFu, &color, flags, format, &dims);
            if (image)
                ImgMemFree(image);
        }
    }
    HandleClose(font);
    IGrFontEndFrame();
    FntColorCachePurge(true);
    return 0;
}
