// Format sizes and names, result names, declaration type sizes.
#include "Port/D3d9/D3d9.h"

namespace {

// Ties a format code to its printed name and to the sizes and flags D9GetFormatInfo returns.
struct FormatRow {
    u32 format;
    const char* name;
    D9FormatInfo info;
};

// The info values are bits per pixel, bytes per 4x4 block, a depth flag and a stencil flag. Block
// bytes must be zero for uncompressed formats, since D9FormatPitch picks its formula by that
// value. DXT1 has 8 bytes for 16 pixels, hence 4 bits per pixel.
const FormatRow kFormats[] = {
    {D9FMT_R8G8B8, "R8G8B8", {24, 0, false, false}},
    {D9FMT_A8R8G8B8, "A8R8G8B8", {32, 0, false, false}},
    {D9FMT_X8R8G8B8, "X8R8G8B8", {32, 0, false, false}},
    {D9FMT_R5G6B5, "R5G6B5", {16, 0, false, false}},
    {D9FMT_X1R5G5B5, "X1R5G5B5", {16, 0, false, false}},
    {D9FMT_A1R5G5B5, "A1R5G5B5", {16, 0, false, false}},
    {D9FMT_A4R4G4B4, "A4R4G4B4", {16, 0, false, false}},
    {D9FMT_R3G3B2, "R3G3B2", {8, 0, false, false}},
    {D9FMT_A8, "A8", {8, 0, false, false}},
    {D9FMT_A8R3G3B2, "A8R3G3B2", {16, 0, false, false}},
    {D9FMT_X4R4G4B4, "X4R4G4B4", {16, 0, false, false}},
    {D9FMT_A2B10G10R10, "A2B10G10R10", {32, 0, false, false}},
    {D9FMT_A8B8G8R8, "A8B8G8R8", {32, 0, false, false}},
    {D9FMT_X8B8G8R8, "X8B8G8R8", {32, 0, false, false}},
    {D9FMT_G16R16, "G16R16", {32, 0, false, false}},
    {D9FMT_A2R10G10B10, "A2R10G10B10", {32, 0, false, false}},
    {D9FMT_A16B16G16R16, "A16B16G16R16", {64, 0, false, false}},
    {D9FMT_A8P8, "A8P8", {16, 0, false, false}},
    {D9FMT_P8, "P8", {8, 0, false, false}},
    {D9FMT_L8, "L8", {8, 0, false, false}},
    {D9FMT_A8L8, "A8L8", {16, 0, false, false}},
    {D9FMT_A4L4, "A4L4", {8, 0, false, false}},
    {D9FMT_V8U8, "V8U8", {16, 0, false, false}},
    {D9FMT_V16U16, "V16U16", {32, 0, false, false}},
    {D9FMT_D16_LOCKABLE, "D16_LOCKABLE", {16, 0, true, false}},
    {D9FMT_D32, "D32", {32, 0, true, false}},
    {D9FMT_D24S8, "D24S8", {32, 0, true, true}},
    {D9FMT_D24X8, "D24X8", {32, 0, true, false}},
    {D9FMT_D16, "D16", {16, 0, true, false}},
    {D9FMT_INDEX16, "INDEX16", {16, 0, false, false}},
    {D9FMT_INDEX32, "INDEX32", {32, 0, false, false}},
    {D9FMT_R16F, "R16F", {16, 0, false, false}},
    {D9FMT_G16R16F, "G16R16F", {32, 0, false, false}},
    {D9FMT_A16B16G16R16F, "A16B16G16R16F", {64, 0, false, false}},
    {D9FMT_R32F, "R32F", {32, 0, false, false}},
    {D9FMT_G32R32F, "G32R32F", {64, 0, false, false}},
    {D9FMT_A32B32G32R32F, "A32B32G32R32F", {128, 0, false, false}},
    {D9FMT_DXT1, "DXT1", {4, 8, false, false}},
    {D9FMT_DXT2, "DXT2", {8, 16, false, false}},
    {D9FMT_DXT3, "DXT3", {8, 16, false, false}},
    {D9FMT_DXT4, "DXT4", {8, 16, false, false}},
    {D9FMT_DXT5, "DXT5", {8, 16, false, false}},
    {D9FMT_ATI2, "ATI2", {8, 16, false, false}},
    {D9FMT_INTZ, "INTZ", {32, 0, true, true}},
    {D9FMT_RAWZ, "RAWZ", {32, 0, true, true}},
    {D9FMT_DF24, "DF24", {32, 0, true, false}},
    {D9FMT_DF16, "DF16", {16, 0, true, false}},
};

const FormatRow* FindFormat(u32 format) {
    for (const FormatRow& row : kFormats)
        if (row.format == format) return &row;
    return nullptr;
}

}  // namespace

D9FormatInfo D9GetFormatInfo(u32 format) {
    const FormatRow* row = FindFormat(format);
    // An unlisted format, D9FMT_UNKNOWN included, yields zeros, so its pitch and level size also
    // come out as 0.
    return row ? row->info : D9FormatInfo{0, 0, false, false};
}

const char* D9FormatName(u32 format) {
    if (format == D9FMT_UNKNOWN) return "UNKNOWN";
    const FormatRow* row = FindFormat(format);
    return row ? row->name : "?";
}

u32 D9FormatPitch(u32 format, u32 width) {
    D9FormatInfo info = D9GetFormatInfo(format);
    // Partial blocks count as whole: DXT1 at width 5 gives (5 + 3) / 4 = 2 blocks, 16 bytes per
    // block row.
    if (info.blockBytes) return ((width + 3) / 4) * info.blockBytes;
    // The 64-bit product matters at 128 bits per pixel, where 32 bits would overflow from width
    // 2^25. R8G8B8 at width 3 gives (72 + 7) / 8 = 9 bytes, with no row padding.
    return u32((u64(width) * info.bitsPerPixel + 7) / 8);
}

u64 D9FormatLevelSize(u32 format, u32 width, u32 height) {
    D9FormatInfo info = D9GetFormatInfo(format);
    // Rows must be block rows when the pitch is per block row: a 5 x 5 DXT1 level is 16 x 2 = 32
    // bytes.
    u64 rows = info.blockBytes ? (height + 3) / 4 : height;
    return u64(D9FormatPitch(format, width)) * rows;
}

// Zero marks a type outside the list, so test for it before using the result to advance an offset.
u32 D9DeclTypeSize(u32 type) {
    switch (type) {
    case D9DECLTYPE_FLOAT1: return 4;
    case D9DECLTYPE_FLOAT2: return 8;
    case D9DECLTYPE_FLOAT3: return 12;
    case D9DECLTYPE_FLOAT4: return 16;
    case D9DECLTYPE_D3DCOLOR: return 4;
    case D9DECLTYPE_UBYTE4: return 4;
    case D9DECLTYPE_SHORT2: return 4;
    case D9DECLTYPE_SHORT4: return 8;
    case D9DECLTYPE_UBYTE4N: return 4;
    default: return 0;
    }
}

const char* D9ResultName(D9Result r) {
    switch (r) {
    case D9_OK: return "D3D_OK";
    case D9_S_FALSE: return "S_FALSE";
    case D9_E_FAIL: return "E_FAIL";
    case D9_E_OUTOFMEMORY: return "E_OUTOFMEMORY";
    case D9ERR_OUTOFVIDEOMEMORY: return "D3DERR_OUTOFVIDEOMEMORY";
    case D9ERR_DRIVERINTERNALERROR: return "D3DERR_DRIVERINTERNALERROR";
    case D9ERR_NOTFOUND: return "D3DERR_NOTFOUND";
    case D9ERR_DEVICELOST: return "D3DERR_DEVICELOST";
    case D9ERR_DEVICENOTRESET: return "D3DERR_DEVICENOTRESET";
    case D9ERR_NOTAVAILABLE: return "D3DERR_NOTAVAILABLE";
    case D9ERR_INVALIDCALL: return "D3DERR_INVALIDCALL";
    default: return "?";
    }
}

// Walks the stream one instruction at a time and returns its length in tokens, version and end
// tokens included. The result is 0 for a null pointer, a version token of another kind, or no end
// token before maxTokens.
u32 D9ShaderTokenCount(const u32* function, u32 kindHigh, u32 maxTokens) {
    if (!function || (function[0] >> 16) != kindHigh) return 0;
    u32 major = (function[0] >> 8) & 0xFF;
    u32 i = 1;
    while (i < maxTokens) {
        u32 tok = function[i];
        if (tok == 0x0000FFFFu) return i + 1;
        u32 opcode = tok & 0xFFFF;
        // Skipped whole before the model is looked at, because comment data may hold any value,
        // even one equal to the end token.
        if (opcode == 0xFFFE) {  // comment: length in bits 16..30
            i += 1 + ((tok >> 16) & 0x7FFF);
        } else if (major >= 2) {
            // Bits 24..27 count the tokens after the opcode: 0x02000001 steps 1 + 2 = 3.
            i += 1 + ((tok >> 24) & 0x0F);
        } else {
            // Shader model 1 has no length field: step over parameter tokens
            // (their top bit is set) to the next instruction.
            ++i;
            while (i < maxTokens && (function[i] & 0x80000000u)) ++i;
        }
    }
    return 0;
}
