// DDS files.
#include "Engine/Gr/Img/ImgDds.h"

#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Engine/Gr/Img/ImgCalc.h"

namespace {

// Reads and writes DDS files held in memory. Probing and reading both go through one header
// parser, which settles format, dimensions, kind, data offset and a level count that the data can
// hold; the read calls parse again and refuse values that no longer match what the caller passes.
// Writing computes the whole file size first, fills in the header, then appends the levels. Level
// data is packed without padding, largest level first and, for cubes, face by face, so readers and
// writers must step by the same level sizes.
constexpr u32 MAGIC = 0x20534444;  // "DDS "
constexpr u32 HEADER_BYTES = 128;
constexpr u32 FLAG_HEIGHT = 0x2, FLAG_WIDTH = 0x4, FLAG_PITCH = 0x8, FLAG_PIXEL_FORMAT = 0x1000;
constexpr u32 FLAG_MIP_COUNT = 0x20000, FLAG_LINEAR_SIZE = 0x80000;
constexpr u32 PF_ALPHA_PIXELS = 0x1, PF_ALPHA = 0x2, PF_FOURCC = 0x4, PF_RGB = 0x40, PF_LUMINANCE = 0x20000,
              PF_BUMP = 0x80000;
constexpr u32 CAPS2_CUBE = 0x200, CAPS2_ALL_FACES = 0xFC00, CAPS2_VOLUME = 0x200000;

// Packs the first character into the lowest byte, matching the little-endian file: "DXT1" becomes
// 0x31545844.
constexpr u32 FourCC(const char s[5]) {
    return u32(u8(s[0])) | (u32(u8(s[1])) << 8) | (u32(u8(s[2])) << 16) | (u32(u8(s[3])) << 24);
}

struct FourCCFormat {
    u32 fourCC;
    EGrFormat format;
};

// "R 16F" travels with its Direct3D number 111, so that a written file reads back.
const FourCCFormat s_fourCCs[] = {
    {FourCC("DXT1"), GR_FORMAT_DXT1}, {FourCC("DXT2"), GR_FORMAT_DXT2}, {FourCC("DXT3"), GR_FORMAT_DXT3},
    {FourCC("DXT4"), GR_FORMAT_DXT4}, {FourCC("DXT5"), GR_FORMAT_DXT5}, {FourCC("DXTA"), GR_FORMAT_DXTA},
    {FourCC("DXTL"), GR_FORMAT_DXTL}, {FourCC("DXTN"), GR_FORMAT_DXTN}, {FourCC("ATI2"), GR_FORMAT_3DC},
    {36, GR_FORMAT_ARGB_16161616},     {31, GR_FORMAT_ARGB_2101010},     {114, GR_FORMAT_R_32F},
    {111, GR_FORMAT_R_16F},
};

// Returns 0 for a format without a code, which makes WriteHeader describe the pixels by channel
// masks instead. No table entry uses 0 as its code.
u32 FourCCOf(EGrFormat format) {
    for (const FourCCFormat& f : s_fourCCs)
        if (f.format == format)
            return f.fourCC;
    return 0;
}

// At 4 bits per pixel and 4 x 4 blocks, an 8 x 8 image with 4 levels takes 32 + 8 + 8 + 8 = 56
// bytes, as the small levels still fill a block.
u64 ChainBytes(EGrFormat format, Coord2u dims, u32 levels) {
    u64 total = 0;
    for (u32 i = 0; i < levels; ++i)
        total += ImgCalcFormatLevelSize(format, dims, i);
    return total;
}

struct Parsed {
    EGrFormat format;
    Coord2u dims;
    // At least 1 and at most the full chain; it can be lower than the header's count when the data
    // is short.
    u32 levels;
    u32 kind;
    u64 dataOffset;
};

// Writes *out only on success, so callers must not use it after a false return.
bool Parse(const byte* d, u64 bytes, Parsed* out) {
    // This size check comes first because the reads at fixed offsets below all stay within the
    // first 128 bytes.
    if (bytes < HEADER_BYTES || ImgFileU32(d) != MAGIC)
        return false;
    const u32 size = ImgFileU32(d + 4), flags = ImgFileU32(d + 8);
    if (size < 124 && size != 120)
        return false;
    // The size field does not count the magic, hence the 4: a size of 124 puts the data at 128,
    // and 120 puts it at 124. The sum is 64-bit so that a huge size cannot wrap past the next
    // check.
    const u64 dataOffset = 4 + u64(size);
    if (dataOffset > bytes)
        return false;
    if ((flags & (FLAG_HEIGHT | FLAG_WIDTH | FLAG_PIXEL_FORMAT)) != (FLAG_HEIGHT | FLAG_WIDTH | FLAG_PIXEL_FORMAT))
        return false;
    const u32 height = ImgFileU32(d + 12), width = ImgFileU32(d + 16), mipCount = ImgFileU32(d + 28);
    if ((flags & FLAG_MIP_COUNT) && !mipCount)
        return false;
    if (ImgFileU32(d + 76) != 32 || !ImgFileDimsOk(width, height))
        return false;
    const u32 pfFlags = ImgFileU32(d + 80), fourCC = ImgFileU32(d + 84), bitCount = ImgFileU32(d + 88);
    // The flag and the code must agree: a code without the flag is refused just like the flag
    // without a code.
    if (bool(pfFlags & PF_FOURCC) != (fourCC != 0))
        return false;
    const u32 caps2 = ImgFileU32(d + 112);
    u32 kind = IMG_DDS_KIND_PLAIN;
    if (caps2 & CAPS2_CUBE) {
        if ((caps2 & CAPS2_ALL_FACES) != CAPS2_ALL_FACES)
            return false;  // a partial cube map
        kind = IMG_DDS_KIND_CUBE;
    } else if (caps2 & CAPS2_VOLUME) {
        kind = IMG_DDS_KIND_VOLUME;
    }

    // Stands for "no match" until a branch finds a format; the validity check after the branches
    // then refuses the file.
    EGrFormat format = GR_FORMATS;
    if (pfFlags & PF_FOURCC) {
        for (const FourCCFormat& f : s_fourCCs)
            if (f.fourCC == fourCC)
                format = f.format;
    } else if (pfFlags & PF_BUMP) {
        if (bitCount == 16 && ImgFileU32(d + 92) == 0xff && ImgFileU32(d + 96) == 0xff00)
            format = GR_FORMAT_VU_88;
    } else {
        const u32 red = ImgFileU32(d + 92), green = ImgFileU32(d + 96), blue = ImgFileU32(d + 100);
        const u32 alpha = (pfFlags & (PF_ALPHA_PIXELS | PF_ALPHA)) ? ImgFileU32(d + 104) : 0;
        // Slots run blue, green, red, alpha, the order WriteHeader also uses. Alpha-only files
        // drop the three colour masks, and luminance files keep their single mask in the red slot.
        u32 masks[4] = {blue, green, red, alpha};
        if (pfFlags & PF_ALPHA) {
            masks[0] = masks[1] = masks[2] = 0;
        } else if (pfFlags & PF_LUMINANCE) {
            masks[0] = masks[1] = 0;
        }
        format = ImgFmtFromMasks(masks, (pfFlags & PF_LUMINANCE) ? 1 : 0);
        // The masks of "XRGB 8888" are those of "RGB 888": the bit count tells them apart.
        if (format == GR_FORMAT_XRGB_8888 && bitCount == 24)
            format = GR_FORMAT_RGB_888;
        if (ImgFmtIsValid(format) && ImgFmtGetBitCount(format) != bitCount)
            format = GR_FORMATS;  // pixels of another size than the format's
    }
    if (!ImgFmtIsValid(format))
        return false;

    const Coord2u dims{width, height};
    const u32 chain = ImgCalcLevelCount(dims);
    u32 levels = (flags & FLAG_MIP_COUNT) ? mipCount : 1;
    if (levels > chain)
        levels = chain;  // before the size loop: a huge count costs nothing
    const u64 faces = kind == IMG_DDS_KIND_CUBE ? 6 : 1;
    // Drops the smallest level until the rest fits. For a plain image with levels of 64, 16 and 4
    // bytes but only 80 bytes of data, two levels remain. A cube needs room for six chains of the
    // same length.
    while (levels && dataOffset + faces * ChainBytes(format, dims, levels) > bytes)
        --levels;
    if (!levels)
        return false;
    *out = Parsed{format, dims, levels, kind, dataOffset};
    return true;
}

void WriteHeader(byte* h, EGrFormat format, Coord2u dims, u32 levels, bool cube) {
    // Fields not set below must read as 0, among them the masks and bit count of formats that go
    // by a four-character code.
    std::memset(h, 0, HEADER_BYTES);
    const bool compressed = ImgFmtClassify(format) & IMG_FMT_COMPRESSED;
    ImgFilePutU32(h, MAGIC);
    ImgFilePutU32(h + 4, 124);
    ImgFilePutU32(h + 8, FLAG_HEIGHT | FLAG_WIDTH | FLAG_PIXEL_FORMAT | 0x1 | (compressed ? FLAG_LINEAR_SIZE : FLAG_PITCH) |
                             (levels > 1 ? FLAG_MIP_COUNT : 0));
    ImgFilePutU32(h + 12, dims.y);
    ImgFilePutU32(h + 16, dims.x);
    // Compressed formats store the byte size of the whole top level, others the bytes of one row:
    // 100 pixels of 24 bits give 300.
    ImgFilePutU32(h + 20, compressed ? u32(ImgCalcFormatLevelSize(format, dims, 0))
                                     : u32(u64(dims.x) * ImgFmtGetBitCount(format) / 8));
    // A single level is written as 0 with the count flag clear, which Parse takes as one level;
    // the flag together with 0 would be refused.
    ImgFilePutU32(h + 28, levels > 1 ? levels : 0);
    ImgFilePutU32(h + 76, 32);
    const u32 fourCC = FourCCOf(format);
    const u32 flags = ImgFmtClassify(format);
    if (fourCC) {
        ImgFilePutU32(h + 80, PF_FOURCC);
        ImgFilePutU32(h + 84, fourCC);
    } else {
        u32 masks[4];
        ImgFmtGetChannelMasks(masks, format);
        u32 pf;
        if (flags & IMG_FMT_SIGNED)
            pf = PF_BUMP;
        else if ((flags & IMG_FMT_ALPHA) && !(flags & (IMG_FMT_COLOR | IMG_FMT_LUMINANCE)))
            pf = PF_ALPHA;
        else
            pf = ((flags & IMG_FMT_COLOR) ? PF_RGB : 0) | ((flags & IMG_FMT_LUMINANCE) ? PF_LUMINANCE : 0) |
                 ((flags & IMG_FMT_ALPHA) ? PF_ALPHA_PIXELS : 0);
        ImgFilePutU32(h + 80, pf);
        // Parse compares this with the bit count of the format it finds from the masks, so the two
        // have to agree for the file to read back.
        ImgFilePutU32(h + 88, ImgFmtGetBitCount(format));
        ImgFilePutU32(h + 92, masks[2]);
        ImgFilePutU32(h + 96, masks[1]);
        ImgFilePutU32(h + 100, masks[0]);
        ImgFilePutU32(h + 104, masks[3]);
    }
    if (cube) {
        ImgFilePutU32(h + 108, 0x1008 | (levels > 1 ? 0x400000 : 0));
        // Combines CAPS2_CUBE (0x200) with all six face bits (0xFC00); Parse turns away a cube
        // that lacks any face.
        ImgFilePutU32(h + 112, 0xFE00);
    } else {
        ImgFilePutU32(h + 108, 0x1000 | (levels > 1 ? 0x400008 : 0));
    }
}

// Paletted formats are out because the file gets no palette: ImgDdsWrite ignores that argument.
bool Writable(EGrFormat format) {
    return ImgFmtIsValid(format) && !(ImgFmtClassify(format) & IMG_FMT_PALETTED) && format != GR_FORMAT_DEPTH_24;
}

}  // namespace

bool ImgDdsProbeKind(const byte* data, u64 bytes, EGrFormat* format, Coord2u* dims, u32* levelCount, u32* kind) {
    Parsed p;
    if (!Parse(data, bytes, &p))
        return false;
    *format = p.format;
    *dims = p.dims;
    *levelCount = p.levels;
    if (kind)
        *kind = p.kind;
    return true;
}

bool ImgDdsProbe(const byte* data, u64 bytes, EGrFormat* format, Coord2u* dims, u32* levelCount) {
    return ImgDdsProbeKind(data, bytes, format, dims, levelCount, nullptr);
}

bool ImgDdsRead(const byte* data, u64 bytes, EGrFormat format, Coord2u dims, u32 levelCount, byte* const* levels,
                u32* palette) {
    ASSERTMSG(!palette, "!palette");
    Parsed p;
    // The caller sized its buffers from the probe, so format and dimensions must match exactly.
    // Asking for fewer levels than the file holds is allowed.
    if (!Parse(data, bytes, &p) || p.format != format || p.dims.x != dims.x || p.dims.y != dims.y ||
        p.levels < levelCount) {
        LogPrintf(LOG_ERROR, "DDS: the header changed since the probe");
        return false;
    }
    u64 offset = p.dataOffset;
    for (u32 i = 0; i < levelCount; ++i) {
        const u64 size = ImgCalcFormatLevelSize(format, dims, i);
        if (offset + size > bytes)
            return false;  // the probe's size loop makes this unreachable
        std::memcpy(levels[i], data + offset, size);
        offset += size;
    }
    return true;
}

bool ImgDdsReadCube(const byte* data, u64 bytes, EGrFormat format, Coord2u dims, u32 levelCount,
                    ImgMemCubeBlock faces) {
    Parsed p;
    if (!Parse(data, bytes, &p) || p.kind != IMG_DDS_KIND_CUBE || p.format != format || p.dims.x != dims.x ||
        p.dims.y != dims.y || p.levels < levelCount)
        return false;
    u64 offset = p.dataOffset;
    for (u32 f = 0; f < 6; ++f) {
        // Walks all p.levels, not just levelCount, since the next face starts after this face's
        // whole chain. With 4 levels in the file and 1 wanted, one is copied and three are stepped
        // over.
        for (u32 i = 0; i < p.levels; ++i) {
            const u64 size = ImgCalcFormatLevelSize(format, dims, i);
            if (offset + size > bytes)
                return false;
            if (i < levelCount)
                std::memcpy(faces[f][i], data + offset, size);
            offset += size;
        }
    }
    return true;
}

bool ImgDdsWrite(const byte* const* levels, const u32*, EGrFormat format, Coord2u dims, u32 levelCount,
                 ImgFileData* out) {
    if (!Writable(format) || !levelCount || !dims.x || !dims.y)
        return false;
    const u64 total = HEADER_BYTES + ChainBytes(format, dims, levelCount);
    // Keeps the total within a signed 32-bit range, so the cast to u32 for Grow loses nothing.
    // Every refusal comes before out is touched.
    if (total > 0x7fffffffu)
        return false;
    out->SetCount(0);
    byte* file = out->Grow(u32(total));
    WriteHeader(file, format, dims, levelCount, false);
    u64 offset = HEADER_BYTES;
    for (u32 i = 0; i < levelCount; ++i) {
        const u64 size = ImgCalcFormatLevelSize(format, dims, i);
        std::memcpy(file + offset, levels[i], size);
        offset += size;
    }
    return true;
}

bool ImgDdsWriteCube(const byte* const* const* faces, EGrFormat format, Coord2u dims, u32 levelCount,
                     ImgFileData* out) {
    if (!Writable(format) || format == GR_FORMAT_DXTN || format == GR_FORMAT_3DC || !levelCount || !dims.x ||
        !dims.y)
        return false;
    const u64 chain = ChainBytes(format, dims, levelCount);
    // Six chains share one header: 56 bytes per chain make 128 + 336 = 464.
    const u64 total = HEADER_BYTES + 6 * chain;
    if (total > 0x7fffffffu)
        return false;
    out->SetCount(0);
    byte* file = out->Grow(u32(total));
    WriteHeader(file, format, dims, levelCount, true);
    u64 offset = HEADER_BYTES;
    // Faces go out in index order, each with its full chain, which is the order ImgDdsReadCube
    // walks.
    for (u32 f = 0; f < 6; ++f)
        for (u32 i = 0; i < levelCount; ++i) {
            const u64 size = ImgCalcFormatLevelSize(format, dims, i);
            std::memcpy(file + offset, faces[f][i], size);
            offset += size;
        }
    return true;
}
