// The pixel format tables and the lookups over them.
#include "Engine/Gr/Img/ImgFmt.h"

#include "Core/Basics/Error.h"
#include "Engine/Gr/Img/ImgPrec.h"

namespace {

// Describes each pixel format through constant tables indexed by EGrFormat, and derives block
// sizes, channel masks and single-pixel conversions from them. The tables run in parallel, so
// adding or moving a format means changing the enumeration and each table together. Lookups check
// the format before they index. ImgFmtFromMasks searches by the masks ImgFmtGetChannelMasks
// computes, while ImgFmtConvertPixel unpacks by the channel widths to 8 bits per channel, adapts
// between colour and luminance, and packs again.
constexpr u32 CMP = IMG_FMT_COMPRESSED;
constexpr u32 PCL = IMG_FMT_PACKED_COLOR;
constexpr u32 PLM = IMG_FMT_PACKED_LUMINANCE;
constexpr u32 PAL = IMG_FMT_PALETTED;
constexpr u32 COL = IMG_FMT_COLOR;
constexpr u32 ALP = IMG_FMT_ALPHA;
constexpr u32 A1B = IMG_FMT_ALPHA_1BIT;
constexpr u32 AFL = IMG_FMT_ALPHA_FULL;
constexpr u32 LUM = IMG_FMT_LUMINANCE;
constexpr u32 NRM = IMG_FMT_NORMAL;
constexpr u32 SGN = IMG_FMT_SIGNED;

const wchar* const s_names[GR_FORMATS] = {
    u"ARGB 16161616", u"ARGB 2101010", u"ARGB 8888", u"XRGB 8888", u"ARGB 4444", u"ARGB 1555",
    u"RGB 888",       u"RGB 565",      u"RGB 555",   u"R 16F",     u"R 32F",     u"AL 88",
    u"AL 44",         u"AL 8",         u"L 8",       u"A 8",       u"P 8",       u"VU 88",
    u"DXT1",          u"DXT2",         u"DXT3",      u"DXT4",      u"DXT5",      u"DXTA",
    u"DXTL",          u"DXTN",         u"3DC",       u"D24",
};

// PCL and PLM decide which formats ImgFmtFromMasks may return and ImgFmtConvertPixel accepts. R
// 16F and R 32F carry LUM without PLM, and VU 88 has neither flag, so these stay out of both.
const u32 s_flags[GR_FORMATS] = {
    PCL | COL | ALP | AFL,  // ARGB 16161616
    PCL | COL | ALP | AFL,  // ARGB 2101010
    PCL | COL | ALP | AFL,  // ARGB 8888
    PCL | COL,              // XRGB 8888
    PCL | COL | ALP | AFL,  // ARGB 4444
    PCL | COL | ALP | A1B,  // ARGB 1555
    PCL | COL,              // RGB 888
    PCL | COL,              // RGB 565
    PCL | COL,              // RGB 555
    LUM,                    // R 16F
    LUM,                    // R 32F
    PLM | ALP | AFL | LUM,  // AL 88
    PLM | ALP | AFL | LUM,  // AL 44
    PLM | ALP | AFL | LUM,  // AL 8
    PLM | LUM,              // L 8
    PCL | ALP | AFL,        // A 8
    PAL | COL | ALP | A1B,  // P 8
    SGN,                    // VU 88
    CMP | COL | ALP | A1B,  // DXT1
    CMP | COL | ALP | AFL,  // DXT2
    CMP | COL | ALP | AFL,  // DXT3
    CMP | COL | ALP | AFL,  // DXT4
    CMP | COL | ALP | AFL,  // DXT5
    CMP | ALP | AFL,        // DXTA
    CMP | COL,              // DXTL
    CMP | NRM,              // DXTN
    CMP | NRM,              // 3DC
    0,                      // D24
};

// For block formats this is the average per pixel: a DXT1 block of 8 bytes holds 16 pixels, hence
// 4.
const u8 s_bitCount[GR_FORMATS] = {
    64, 32, 32, 32, 16, 16, 24, 16, 16, 16, 32, 16, 8, 8,
    8,  8,  8,  16, 4,  8,  8,  8,  8,  4,  8,  8,  8, 24,
};

const u8 s_alphaBits[GR_FORMATS] = {
    16, 2, 8, 8, 4, 1, 0, 0, 0, 0, 0, 8, 4, 8,
    0,  8, 1, 0, 1, 4, 4, 4, 4, 4, 0, 0, 0, 0,
};

// Nonzero exactly for the packed luminance formats; R 16F and R 32F report 0 in spite of their LUM
// flag.
const u8 s_lumBits[GR_FORMATS] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 4, 8,
    8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

// Widths run from the lowest bits up: blue, green, red, alpha. Unused high bits are not listed, so
// XRGB 8888 sums to 24 of its 32 bits. AL 8 lists its shared byte once, as channel 2, and the
// functions below treat its alpha specially.
const u8 s_widths[GR_FORMATS][4] = {
    {16, 16, 16, 16}, {10, 10, 10, 2}, {8, 8, 8, 8}, {8, 8, 8, 0}, {4, 4, 4, 4}, {5, 5, 5, 1},
    {8, 8, 8, 0},     {5, 6, 5, 0},    {5, 5, 5, 0}, {0, 0, 16, 0}, {0, 0, 32, 0}, {0, 0, 8, 8},
    {0, 0, 4, 4},     {0, 0, 8, 0},    {0, 0, 8, 0}, {0, 0, 0, 8}, {0, 0, 0, 0}, {0, 0, 0, 0},
    {0, 0, 0, 0},     {0, 0, 0, 0},    {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0},
    {0, 0, 0, 0},     {0, 0, 0, 0},    {0, 0, 0, 0}, {0, 0, 0, 0},
};

inline void CheckFormat(EGrFormat format) { ASSERTMSG(ImgFmtIsValid(format), "format < GR_FORMATS"); }

// Widens a channel of `width` bits to 8 bits.
u32 Widen(u32 v, u32 width) {
    switch (width) {
        // A channel the format lacks reads as full, so a pixel without alpha becomes opaque and an
        // A 8 pixel becomes white with that alpha.
        case 0: return 255;
        case 1: return v ? 255 : 0;
        // Repeats the two bits four times: 0, 1, 2, 3 become 0, 85, 170, 255.
        case 2: return v * 0x55;
        case 4: return g_imgPrecTable[IMG_PREC_4TO8 + v];
        case 5: return g_imgPrecTable[IMG_PREC_5TO8 + v];
        case 6: return g_imgPrecTable[IMG_PREC_6TO8 + v];
        case 8: return v;
        case 10: return v >> 2;
        NO_DEFAULT_CASE(width);
    }
    return 0;
}

// Narrows an 8-bit channel to `width` bits.
u32 Narrow(u32 v, u32 width) {
    switch (width) {
        // A channel missing in the target adds no bits to the packed word.
        case 0: return 0;
        case 1: return v >> 7;
        case 2: return v >> 6;
        case 4: return g_imgPrecTable[IMG_PREC_8TO4 + v];
        case 5: return g_imgPrecTable[IMG_PREC_8TO5 + v];
        case 6: return g_imgPrecTable[IMG_PREC_8TO6 + v];
        case 8: return v;
        // Refills the two new low bits from the top bits, so 255 becomes 1020 + 3 = 1023 and full
        // stays full. Widen drops those bits again and returns the same 8-bit value.
        case 10: return (v << 2) | (v >> 6);
        NO_DEFAULT_CASE(width);
    }
    return 0;
}

}  // namespace

u32 ImgFmtClassify(EGrFormat format) {
    CheckFormat(format);
    return s_flags[format];
}

u32 ImgFmtGetBitCount(EGrFormat format) {
    CheckFormat(format);
    return s_bitCount[format];
}

u32 ImgFmtGetAlphaBits(EGrFormat format) {
    CheckFormat(format);
    return s_alphaBits[format];
}

u32 ImgFmtGetLuminanceBits(EGrFormat format) {
    CheckFormat(format);
    return s_lumBits[format];
}

const wchar* ImgFmtGetName(EGrFormat format) {
    CheckFormat(format);
    return s_names[format];
}

const u8* ImgFmtGetChannelWidths(EGrFormat format) {
    CheckFormat(format);
    return s_widths[format];
}

Coord2u* ImgFmtGetBlockSize(Coord2u* dims, EGrFormat format) {
    CheckFormat(format);
    if (s_flags[format] & IMG_FMT_COMPRESSED) {
        dims->x = DXT_BLOCK_CX;
        dims->y = DXT_BLOCK_CY;
    } else {
        dims->x = 1;
        dims->y = 1;
    }
    return dims;
}

u32* ImgFmtGetChannelMasks(u32 masks[4], EGrFormat format) {
    CheckFormat(format);
    if (format == GR_FORMAT_AL_8) {
        // One byte is both luminance and alpha.
        masks[0] = 0;
        masks[1] = 0;
        masks[2] = 0xff;
        masks[3] = 0xff;
        return masks;
    }
    if (format == GR_FORMAT_VU_88) {
        // U in the low byte, V in the high byte, reported as red and green.
        masks[0] = 0;
        masks[1] = 0xff00;
        masks[2] = 0xff;
        masks[3] = 0;
        return masks;
    }
    const u8* widths = s_widths[format];
    // Shifting a 32-bit value by 32 is undefined, so a 32-bit channel has to be ruled out before
    // the masks are built, as do pixels wider than the mask word.
    bool defined = s_bitCount[format] <= 32;
    for (u32 k = 0; k < 4; ++k)
        defined = defined && widths[k] < 32;
    u32 shift = 0;
    for (u32 k = 0; k < 4; ++k) {
        // Each mask sits just above the previous channel. RGB 565 gives 0x1f, 0x7e0, 0xf800 and 0.
        masks[k] = defined ? ((1u << widths[k]) - 1u) << shift : 0;
        shift += widths[k];
    }
    return masks;
}

// The enumeration order settles ties. XRGB 8888 and RGB 888 have the same four masks, so those
// masks give XRGB 8888; a caller that must tell 24 from 32 bits has to look at the bit count
// itself.
EGrFormat ImgFmtFromMasks(const u32 masks[4], u32 luminance) {
    const u32 wanted = luminance ? IMG_FMT_PACKED_LUMINANCE : IMG_FMT_PACKED_COLOR;
    for (i32 f = 0; f < GR_FORMATS; ++f) {
        const EGrFormat format = EGrFormat(f);
        if (!(s_flags[format] & wanted) || s_bitCount[format] > 32)
            continue;
        u32 own[4];
        ImgFmtGetChannelMasks(own, format);
        if (own[0] == masks[0] && own[1] == masks[1] && own[2] == masks[2] && own[3] == masks[3])
            return format;
    }
    return GR_FORMATS;
}

u32 ImgFmtConvertPixel(EGrFormat destFormat, EGrFormat sourceFormat, u32 value) {
    ASSERTMSG(ImgFmtIsValid(destFormat), "destFormat < GR_FORMATS");
    ASSERTMSG(ImgFmtIsValid(sourceFormat), "sourceFormat < GR_FORMATS");
    ASSERTMSG(s_flags[destFormat] & (IMG_FMT_PACKED_COLOR | IMG_FMT_PACKED_LUMINANCE),
              "s_flags[destFormat] & (IMG_FMT_PACKED_COLOR | IMG_FMT_PACKED_LUMINANCE)");
    ASSERTMSG(s_flags[sourceFormat] & (IMG_FMT_PACKED_COLOR | IMG_FMT_PACKED_LUMINANCE),
              "s_flags[sourceFormat] & (IMG_FMT_PACKED_COLOR | IMG_FMT_PACKED_LUMINANCE)");
    // A pixel of more than 32 bits does not fit the word.
    ASSERTMSG(s_bitCount[destFormat] <= 32, "ImgFmtGetBitCount(destFormat) <= 32");
    ASSERTMSG(s_bitCount[sourceFormat] <= 32, "ImgFmtGetBitCount(sourceFormat) <= 32");

    // Unpack to 8 bits per channel: c[0] blue, c[1] green, c[2] red, c[3] alpha.
    u32 c[4];
    const u8* sw = s_widths[sourceFormat];
    u32 shift = 0;
    for (u32 k = 0; k < 4; ++k) {
        const u32 width = sw[k];
        const u32 field = width ? (value >> shift) & ((1u << width) - 1u) : 0;
        // A width of 0 still goes through Widen, which turns the missing channel into 255 rather
        // than 0.
        c[k] = Widen(field, width);
        shift += width;
    }
    // The widths of AL 8 name no alpha, so Widen left 255 here; the shared byte supplies the real
    // value.
    if (sourceFormat == GR_FORMAT_AL_8)
        c[3] = c[2];

    const bool srcLum = s_flags[sourceFormat] & IMG_FMT_PACKED_LUMINANCE;
    const bool dstLum = s_flags[destFormat] & IMG_FMT_PACKED_LUMINANCE;
    if (srcLum && !dstLum) {
        // Luminance is unpacked into channel 2 only, so blue and green still hold the filler 255.
        // L 8 value 0x40 becomes ARGB 8888 0xFF404040.
        c[0] = c[2];
        c[1] = c[2];
    } else if (dstLum && !srcLum) {
        // A plain average, rounded down, with alpha left alone. ARGB 8888 0x80FF0000 gives 255 / 3
        // = 85, which packs into AL 88 as 0x8055.
        const u32 lum = (c[0] + c[1] + c[2]) / 3;
        c[0] = c[1] = c[2] = lum;
    }

    const u8* dw = s_widths[destFormat];
    u32 result = 0;
    shift = 0;
    for (u32 k = 0; k < 4; ++k) {
        // Narrow returns values that fit their width, so channels cannot overlap. Bits without a
        // channel, such as the top byte of XRGB 8888, stay zero.
        result |= Narrow(c[k], dw[k]) << shift;
        shift += dw[k];
    }
    return result;
}
