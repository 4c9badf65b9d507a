// ztex files: the container and the block coding of its levels.
#include "Engine/Gr/Img/ImgZtex.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Engine/Gr/Img/ImgCalc.h"
#include "Engine/Gr/Img/ImgDxt.h"
#include "Engine/Gr/Img/ImgMem.h"
#include "Services/Compress/CmpIo.h"

namespace {

// Encodes and decodes the mip levels of block-compressed textures as a 12-byte header followed by
// one record per level. For a level, the writer plans passes over its blocks, keeps a pass only
// where it costs less than raw storage, and emits the kept ones as a bit stream ahead of the raw
// halves of the remaining blocks. Two masks, one for the first half of a block and one for its
// colour half, record what is already settled. The reader repeats the passes in the same order, so
// both masks must develop identically on the two sides. Reading depends on the record sizes
// checked by the probe.
constexpr u32 HEADER_BYTES = 12;
// The size word and the flags word of a level; the stored size counts these 8 bytes too.
constexpr u32 RECORD_BYTES = 8;
// The header keeps each side in 16 bits.
constexpr u32 MAX_SIDE = 65535;

constexpr u32 FLAG_TRANSPARENT = 0x01;
constexpr u32 FLAG_ALPHA_EXPLICIT = 0x02;
constexpr u32 FLAG_ALPHA_INTERP = 0x04;
constexpr u32 FLAG_COLOR = 0x08;
constexpr u32 FLAG_TERRAIN = 0x10;
// The probe refuses a record with any higher bit set, so a new flag has to be added here as well.
constexpr u32 FLAGS_ALL = 0x1F;

// Border positions within a row or column of 32 blocks: 0, 1, 30 and 31.
constexpr u32 TERRAIN_BORDERS = 0xC0000003u;
// At 4 pixels a block this is 64 blocks a side, so the 32-block border pattern applies twice.
constexpr u32 TERRAIN_SIDE = 256;

// Longest run one code can express. Longer stretches are split: 40 equal blocks become runs of 18,
// 18 and 4.
constexpr u32 MAX_RUN = 18;

// Modes of the coded runs.
constexpr u8 MODE_RAW = 0;
constexpr u8 MODE_ZERO = 1;       // alpha passes; the coded mode of the one-bit passes
constexpr u8 MODE_DOMINANT = 2;   // alpha passes

struct FourCc {
    char code[4];
    EGrFormat format;
};

// Searched by code when probing and by format when writing, so each code and each format should
// occur once. A compressed format without an entry trips the assertion in ImgZtexWriteTagged.
const FourCc s_fourCcs[] = {
    {{'D', 'X', 'T', '1'}, GR_FORMAT_DXT1}, {{'D', 'X', 'T', '2'}, GR_FORMAT_DXT2},
    {{'D', 'X', 'T', '3'}, GR_FORMAT_DXT3}, {{'D', 'X', 'T', '4'}, GR_FORMAT_DXT4},
    {{'D', 'X', 'T', '5'}, GR_FORMAT_DXT5}, {{'D', 'X', 'T', 'A'}, GR_FORMAT_DXTA},
    {{'D', 'X', 'T', 'L'}, GR_FORMAT_DXTL}, {{'D', 'X', 'T', 'N'}, GR_FORMAT_DXTN},
    {{'3', 'D', 'C', 'X'}, GR_FORMAT_3DC},
};

// Where the halves of a block lie.
struct Geometry {
    u32 blockBytes;
    bool firstHalf;  // alpha or luminance half in bytes 0-7
    bool colorHalf;  // colour half in the last 8 bytes
    u32 colorOffset;
    u32 blocksX, blocksY, blocks;
};

// Sides round up to whole blocks: a 1x1 level has one block, a 5x9 level has 2x3. In the 8-byte
// formats colorOffset is 0, so the single half starts the block; in the others the colour half
// starts at byte 8.
Geometry GetGeometry(EGrFormat format, Coord2u levelDims) {
    const u32 cls = ImgFmtClassify(format);
    Geometry g;
    g.blockBytes = (format == GR_FORMAT_DXT1 || format == GR_FORMAT_DXTA) ? 8 : 16;
    g.firstHalf = (cls & (IMG_FMT_ALPHA_FULL | IMG_FMT_NORMAL)) || format == GR_FORMAT_DXTL;
    g.colorHalf = cls & (IMG_FMT_COLOR | IMG_FMT_NORMAL);
    g.colorOffset = g.blockBytes - 8;
    g.blocksX = (levelDims.x + 3) / 4;
    g.blocksY = (levelDims.y + 3) / 4;
    g.blocks = g.blocksX * g.blocksY;
    return g;
}

bool HasTransparentPass(EGrFormat f) { return f == GR_FORMAT_DXT1; }
bool HasExplicitPass(EGrFormat f) { return f == GR_FORMAT_DXT2 || f == GR_FORMAT_DXT3; }
bool HasInterpPass(EGrFormat f) {
    return f == GR_FORMAT_DXT4 || f == GR_FORMAT_DXT5 || f == GR_FORMAT_DXTA || f == GR_FORMAT_DXTL;
}
// The second half of a 3DC block is still stored through the raw colour sections, but no pass
// codes it.
bool HasColorPass(EGrFormat f, const Geometry& g) { return g.colorHalf && f != GR_FORMAT_3DC; }
// Only DXT2 and DXT3 qualify, so the border rebuild never has to mirror interpolated alpha.
bool IsTerrainLevel(EGrFormat f, Coord2u d) { return HasExplicitPass(f) && d.x == TERRAIN_SIDE && d.y == TERRAIN_SIDE; }
// The pattern restarts every 32 blocks: block 33 is a border like block 1, block 34 is not.
bool IsBorder(u32 i) { return (TERRAIN_BORDERS >> (i & 31)) & 1; }

// One bit per block.
struct Mask {
    std::vector<u32> words;
    void Reset(u32 blocks) { words.assign((blocks + 31) / 32, 0); }
    bool Test(u32 i) const { return (words[i >> 5] >> (i & 31)) & 1; }
    void Set(u32 i) { words[i >> 5] |= 1u << (i & 31); }
};

// Copies in the machine's byte order. Interpolated alpha endpoints are passed in the low 16 bits
// of v, which on a little-endian machine become bytes 0 and 1 of the block.
void Store64(byte* p, u64 v) { std::memcpy(p, &v, 8); }

// Colour of a block whose pixels all have one index, or false when its
// index word is not uniform or that index is the transparent one.
bool SolidColor(const byte* colorHalf, u32* rgb) {
    // Sixteen 2-bit indices are equal only if the word repeats 0, 1, 2 or 3 throughout; index 2,
    // for example, gives 0xAAAAAAAA.
    const u32 indices = ImgFileU32(colorHalf + 4);
    if (indices != 0 && indices != 0x55555555u && indices != 0xAAAAAAAAu && indices != 0xFFFFFFFFu)
        return false;
    const u32 c0 = ImgFileU16(colorHalf), c1 = ImgFileU16(colorHalf + 2);
    const u32 index = indices & 3;
    // With c0 <= c1 the block is in three-colour mode, where index 3 means transparent rather than
    // a colour.
    if (c0 <= c1 && index == 3)
        return false;
    u32 palette[4];
    ImgDxtColorPalette(palette, c0, c1);
    *rgb = palette[index] & 0x00FFFFFFu;
    return true;
}

// The canonical solid colour half of rgb (alpha forced to 255).
void CanonicalColor(u32 out[2], u32 rgb, EGrFormat format) {
    ImgDxtSolidColorBlock(out, 0xFF000000u | rgb, format == GR_FORMAT_DXT1);
}

// The colour the header of the colour pass carries: the dominant colour
// taken through canonical blocks until it stays put.
u32 SettledColor(u32 rgb, EGrFormat format) {
    // Turning a colour into a block can shift it, so the decoded result is fed back until a round
    // changes nothing. A colour that settles this way decodes to itself. The limit of 32 rounds
    // ends the loop if the colour keeps changing.
    for (u32 i = 0; i < 32; ++i) {
        u32 block[2];
        CanonicalColor(block, rgb, format);
        byte bytes[8];
        ImgFilePutU32(bytes, block[0]);
        ImgFilePutU32(bytes + 4, block[1]);
        u32 next;
        if (!SolidColor(bytes, &next) || next == rgb)
            return rgb;
        rgb = next;
    }
    return rgb;
}

// Whether an explicit alpha half has one value in all sixteen nibbles.
bool UniformExplicit(const byte* half, u32* value) {
    // Equal nibbles in the first byte and eight equal bytes cover all sixteen pixels: bytes of
    // 0x77 give 7, while a first byte of 0x70 fails here.
    if ((half[0] >> 4) != (half[0] & 15))
        return false;
    for (u32 i = 1; i < 8; ++i)
        if (half[i] != half[0])
            return false;
    *value = half[0] & 15;
    return true;
}

// Whether an interpolated alpha half uses one index for all sixteen pixels.
bool UniformInterp(const byte* half, u32* value) {
    // The 48 index bits fill bytes 2 to 7, and a repeated 3-bit index repeats its bytes every 3
    // bytes. Index 2 gives 92 24 49 92 24 49, whose last four bytes read as 0x49249249, the third
    // pattern.
    static const u32 s_patterns[8] = {0x00000000u, 0x24924924u, 0x49249249u, 0x6DB6DB6Du,
                                      0x92492492u, 0xB6DB6DB6u, 0xDB6DB6DBu, 0xFFFFFFFFu};
    // The word compared below covers only bytes 4 to 7; these tests tie bytes 2 and 3 to it, so
    // all six index bytes are checked.
    if (half[2] != half[5] || half[3] != half[6])
        return false;
    const u32 w = ImgFileU32(half + 4);
    if (std::find(std::begin(s_patterns), std::end(s_patterns), w) == std::end(s_patterns))
        return false;
    *value = ImgDxtAlphaInterpValue(half[0], half[1], half[2] & 7);
    return true;
}

// Index 3 in all pixels together with c1 >= c0 makes a DXT1 block fully transparent. The endpoint
// values themselves are not kept when such a block is coded.
bool TransparentBlock(const byte* colorHalf) {
    return ImgFileU32(colorHalf + 4) == 0xFFFFFFFFu && ImgFileU16(colorHalf + 2) >= ImgFileU16(colorHalf);
}

// Bits of the run code of a run of 1 to 18 blocks.
u32 RunCodeBits(u32 run) { return run == 1 ? 1 : run == MAX_RUN ? 2 : 6; }

// A run of 1 is the bit 1, a run of 18 is 01, and runs of 2 to 17 are 00 followed by 17 - run in
// four bits. A run of 5 writes 001100, which ReadRun turns back into 17 - 12. The code lengths
// must agree with RunCodeBits.
void WriteRunCode(CCmpBitWriter& w, u32 run) {
    if (run == 1)
        w.Write(1, 1);
    else if (run == MAX_RUN)
        w.Write(2, 1);
    else
        w.Write(6, 17 - run);
}

// Reads the bit stream of a level: most significant bit first from 32-bit
// little-endian words; words past the end read as 0.
class BitIn {
public:
    BitIn(const byte* data, u64 words) : m_data(data), m_words(words) {}
    // Collects up to 32 bits in pieces that end at word boundaries. Starting at bit 28, a read of
    // 8 takes 4 bits from the current word and 4 from the next.
    u32 Read(u32 n) {
        u32 v = 0;
        while (n) {
            const u64 w = m_pos >> 5;
            const u32 offset = u32(m_pos & 31), take = n < 32 - offset ? n : 32 - offset;
            const u32 word = w < m_words ? ImgFileU32(m_data + 4 * w) : 0;
            // Shifting a 32-bit value by 32 is undefined, so a whole word replaces v instead. take
            // is at least 1 here, which keeps the right shift below 32.
            v = (take == 32 ? 0 : v << take) | ((word << offset) >> (32 - take));
            n -= take;
            m_pos += take;
        }
        return v;
    }
    // The result lies in 1 to 18 and is never 0, which lets ReadRuns decrement it at once.
    u32 ReadRun() {
        if (Read(1))
            return 1;
        if (Read(1))
            return MAX_RUN;
        return 17 - Read(4);
    }
    // Rounds up, because the raw sections start at a whole word: after 33 bits they begin at word
    // 2.
    u64 WordsUsed() const { return (m_pos + 31) >> 5; }

private:
    const byte* m_data;
    u64 m_words;
    u64 m_pos = 0;
};

// A pass over the blocks it may touch: mode of every visited block, the
// runs they form, and what writing them costs.
struct PassPlan {
    // Parallel to modes: modes[i] belongs to block visited[i]. Blocks marked by earlier passes are
    // absent, so a run continues across them.
    std::vector<u32> visited;
    std::vector<u8> modes;
    // Number of blocks whose mode is not raw.
    u32 coded = 0;
    bool twoBitModes = false;  // alpha passes: 0 raw, 10 zero, 11 dominant

    // Splits the modes into runs exactly as Write does, so the two loops must change together.
    // Twenty coded blocks of a one-bit pass form runs of 18 and 2 and cost 2 + 1 + 6 + 1 = 10 bits
    // plus the header.
    u64 Cost(u32 headerBits) const {
        u64 bits = headerBits;
        for (size_t i = 0; i < modes.size();) {
            size_t j = i + 1;
            while (j < modes.size() && modes[j] == modes[i] && j - i < MAX_RUN)
                ++j;
            bits += RunCodeBits(u32(j - i)) + (twoBitModes && modes[i] != MODE_RAW ? 2 : 1);
            i = j;
        }
        return bits;
    }
    // Each coded block saves an 8-byte half, or 64 bits. As the cost must be strictly smaller, the
    // stream stays within the saving even when rounded up to 32-bit words, and the size assertion
    // in ImgZtexWriteTagged relies on that.
    bool Worth(u32 headerBits) const { return coded && Cost(headerBits) < u64(coded) * 64; }

    void Write(CCmpBitWriter& w) const {
        for (size_t i = 0; i < modes.size();) {
            size_t j = i + 1;
            while (j < modes.size() && modes[j] == modes[i] && j - i < MAX_RUN)
                ++j;
            WriteRunCode(w, u32(j - i));
            if (!twoBitModes)
                w.Write(1, modes[i] != MODE_RAW);
            else if (modes[i] == MODE_RAW)
                w.Write(1, 0);
            else
                w.Write(2, modes[i] == MODE_ZERO ? 2 : 3);
            i = j;
        }
    }
};

// Reads the runs of a pass over the blocks not marked in skip; calls
// apply(block, mode) for every coded block.
template <typename F>
void ReadRuns(BitIn& in, const Geometry& g, const Mask& skip, bool twoBitModes, F apply) {
    // Runs count unmarked blocks only. apply may mark the current block in this same mask, since
    // that block has already been tested. A run that reaches past the last block is cut short.
    u32 run = 0;
    u8 mode = MODE_RAW;
    for (u32 b = 0; b < g.blocks; ++b) {
        if (skip.Test(b))
            continue;
        if (!run) {
            run = in.ReadRun();
            if (!twoBitModes)
                mode = in.Read(1) ? MODE_ZERO : MODE_RAW;
            else
                mode = !in.Read(1) ? MODE_RAW : in.Read(1) ? MODE_DOMINANT : MODE_ZERO;
        }
        --run;
        if (mode != MODE_RAW)
            apply(b, mode);
    }
}

// The most frequent non-zero value among the uniform blocks; the first value
// to reach the highest count wins.
u32 Dominant(const std::vector<u32>& values) {
    // Zero is left out because it has a mode of its own; the result is 0 if nothing else occurs.
    // Values must be below 256. For 5, 9, 9, 5 the answer is 9, which reaches a count of 2 first.
    u32 counts[256] = {}, best = 0, bestCount = 0;
    for (u32 v : values)
        if (v && ++counts[v] > bestCount) {
            best = v;
            bestCount = counts[v];
        }
    return best;
}

// Reversals for mirrored border copies.
u32 ReverseNibbles16(u32 row) {
    // Swaps the four 4-bit alphas of a row: 0x1234 becomes 0x4321.
    return ((row & 0xF) << 12) | ((row & 0xF0) << 4) | ((row >> 4) & 0xF0) | ((row >> 12) & 0xF);
}
// Swaps the four 2-bit colour indices of a row: 0x1B becomes 0xE4.
u32 ReverseCrumbs8(u32 row) {
    return ((row & 3) << 6) | ((row & 0xC) << 2) | ((row >> 2) & 0xC) | ((row >> 6) & 3);
}

// Fills each border block with a mirror image of an inner block. It must run last in ReadLevel,
// when the inner blocks are complete.
void RebuildTerrainBorders(byte* level, const Geometry& g, EGrFormat format) {
    for (u32 by = 0; by < g.blocksY; ++by)
        for (u32 bx = 0; bx < g.blocksX; ++bx) {
            const bool mirrorX = IsBorder(bx), mirrorY = IsBorder(by);
            if (!mirrorX && !mirrorY)
                continue;
            // Flipping the low two bits maps 0, 1, 30 and 31 to 3, 2, 29 and 28. None of these is
            // a border position, so no source block is overwritten here and the visiting order
            // does not matter.
            const u32 sx = mirrorX ? bx ^ 3 : bx, sy = mirrorY ? by ^ 3 : by;
            const byte* src = level + (u64(sy) * g.blocksX + sx) * g.blockBytes;
            byte* dst = level + (u64(by) * g.blocksX + bx) * g.blockBytes;
            byte block[16];
            std::memcpy(block, src, g.blockBytes);
            if (mirrorX) {
                if (HasExplicitPass(format))
                    for (u32 r = 0; r < 4; ++r)
                        ImgFilePutU16(block + 2 * r, ReverseNibbles16(ImgFileU16(block + 2 * r)));
                // The colour endpoints stay as they are; mirroring only moves indices, which take
                // one byte per row.
                for (u32 r = 0; r < 4; ++r)
                    block[g.colorOffset + 4 + r] = byte(ReverseCrumbs8(block[g.colorOffset + 4 + r]));
            }
            if (mirrorY) {
                // A vertical flip reverses the order of the four rows, two bytes each for alpha
                // and one each for colour indices. The copy keeps rows readable while block is
                // overwritten.
                byte rows[8];
                std::memcpy(rows, block, 8);
                if (HasExplicitPass(format))
                    for (u32 r = 0; r < 4; ++r)
                        std::memcpy(block + 2 * r, rows + 2 * (3 - r), 2);
                std::memcpy(rows, block + g.colorOffset + 4, 4);
                for (u32 r = 0; r < 4; ++r)
                    block[g.colorOffset + 4 + r] = rows[3 - r];
            }
            std::memcpy(dst, block, g.blockBytes);
        }
}

// Returns GR_FORMATS when no code matches.
EGrFormat FormatOfFourCc(const byte* p) {
    for (const FourCc& f : s_fourCcs)
        if (!std::memcmp(p, f.code, 4))
            return f.format;
    return GR_FORMATS;
}

// Both tags are read alike; the flag in a record, not the tag, tells whether borders were dropped.
bool IsTag(const byte* p) { return !std::memcmp(p, "ZTEX", 4) || !std::memcmp(p, "ZTTX", 4); }

// Decodes one level whose record starts at offset (checked by the probe).
void ReadLevel(const byte* data, u64 offset, EGrFormat format, Coord2u levelDims, byte* level) {
    const u32 recordBytes = ImgFileU32(data + offset), flags = ImgFileU32(data + offset + 4);
    const Geometry g = GetGeometry(format, levelDims);
    Mask alpha, color;
    alpha.Reset(g.blocks);
    color.Reset(g.blocks);
    const u64 start = offset + RECORD_BYTES, end = offset + recordBytes;
    // The stream is bounded by the record, so a level's bits cannot run on into the next record.
    BitIn in(data + start, (end - start) / 4);
    const bool terrain = (flags & FLAG_TERRAIN) && IsTerrainLevel(format, levelDims);
    if (terrain)
        for (u32 by = 0; by < g.blocksY; ++by)
            for (u32 bx = 0; bx < g.blocksX; ++bx)
                if (IsBorder(bx) || IsBorder(by)) {
                    // Marked in both masks, a border block is passed over by the passes and by the
                    // raw sections.
                    alpha.Set(by * g.blocksX + bx);
                    color.Set(by * g.blocksX + bx);
                }
    auto blockAt = [&](u32 b) { return level + u64(b) * g.blockBytes; };
    if ((flags & FLAG_TRANSPARENT) && HasTransparentPass(format))
        ReadRuns(in, g, color, false, [&](u32 b, u8) {
            byte* c = blockAt(b) + g.colorOffset;
            // The endpoints 0xFFFE and 0xFFFF give c0 < c1, so that index 3 is transparent and
            // TransparentBlock would recognise the block again.
            ImgFilePutU32(c, 0xFFFFFFFEu);
            ImgFilePutU32(c + 4, 0xFFFFFFFFu);
            alpha.Set(b);
            color.Set(b);
        });
    if ((flags & FLAG_ALPHA_EXPLICIT) && HasExplicitPass(format)) {
        const u32 value = in.Read(4);
        ReadRuns(in, g, alpha, true, [&](u32 b, u8 mode) {
            // The multiplication copies the nibble to all sixteen pixels: 0xA becomes
            // 0xAAAAAAAAAAAAAAAA.
            Store64(blockAt(b), mode == MODE_ZERO ? 0 : 0x1111111111111111ull * value);
            alpha.Set(b);
        });
    }
    if ((flags & FLAG_ALPHA_INTERP) && HasInterpPass(format)) {
        const u32 value = in.Read(8);
        ReadRuns(in, g, alpha, true, [&](u32 b, u8 mode) {
            // Both endpoints take the value and all indices are 0, which selects the first
            // endpoint.
            Store64(blockAt(b), mode == MODE_ZERO ? 0 : u64(value) | (u64(value) << 8));
            alpha.Set(b);
        });
    }
    if ((flags & FLAG_COLOR) && HasColorPass(format, g)) {
        const u32 rgb = in.Read(24);
        u32 canonical[2];
        // Expanded once, since all coded blocks receive the same bits; their original endpoints
        // are not restored.
        CanonicalColor(canonical, rgb, format);
        ReadRuns(in, g, color, false, [&](u32 b, u8) {
            byte* c = blockAt(b) + g.colorOffset;
            ImgFilePutU32(c, canonical[0]);
            ImgFilePutU32(c + 4, canonical[1]);
            color.Set(b);
        });
    }
    // The raw sections; words past the record's end read as 0.
    u64 cursor = flags ? start + 4 * in.WordsUsed() : start;
    // The cursor moves on even past the end, so once the record is used up each further word is 0.
    auto word = [&]() {
        const u32 w = cursor + 4 <= end ? ImgFileU32(data + cursor) : 0;
        cursor += 4;
        return w;
    };
    if (g.firstHalf)
        for (u32 b = 0; b < g.blocks; ++b)
            if (!alpha.Test(b)) {
                ImgFilePutU32(blockAt(b), word());
                ImgFilePutU32(blockAt(b) + 4, word());
            }
    // All endpoint pairs come first and all index words after them, hence two loops over the same
    // mask.
    if (g.colorHalf) {
        for (u32 b = 0; b < g.blocks; ++b)
            if (!color.Test(b))
                ImgFilePutU32(blockAt(b) + g.colorOffset, word());
        for (u32 b = 0; b < g.blocks; ++b)
            if (!color.Test(b))
                ImgFilePutU32(blockAt(b) + g.colorOffset + 4, word());
    }
    if (terrain)
        RebuildTerrainBorders(level, g, format);
}

// Encodes one level after its record; returns the flags.
u32 WriteLevel(const byte* level, EGrFormat format, Coord2u levelDims, bool terrain, ImgFileData* out) {
    const Geometry g = GetGeometry(format, levelDims);
    Mask alpha, color;
    alpha.Reset(g.blocks);
    color.Reset(g.blocks);
    u32 flags = 0;
    auto blockAt = [&](u32 b) { return level + u64(b) * g.blockBytes; };
    // Kept passes cost less than the raw data they replace, so the stream fits in a buffer of the
    // level's size.
    std::vector<u32> scratch(u64(g.blocks) * g.blockBytes / 4 + 2);
    CCmpBitWriter w;
    w.Init(scratch.data(), u32(scratch.size() * 4));

    if (terrain) {
        u32 marked = 0;
        for (u32 by = 0; by < g.blocksY; ++by)
            for (u32 bx = 0; bx < g.blocksX; ++bx)
                if (IsBorder(bx) || IsBorder(by)) {
                    alpha.Set(by * g.blocksX + bx);
                    color.Set(by * g.blocksX + bx);
                    ++marked;
                }
        ASSERTMSG(marked, "blockCount");
        flags |= FLAG_TERRAIN;
    }
    // The order transparent, alpha, colour is part of the file format: ReadLevel repeats it and
    // needs the marks left by earlier passes to assign runs to the right blocks.
    if (HasTransparentPass(format)) {
        PassPlan plan;
        for (u32 b = 0; b < g.blocks; ++b)
            if (!color.Test(b)) {
                const bool t = TransparentBlock(blockAt(b) + g.colorOffset);
                plan.visited.push_back(b);
                plan.modes.push_back(t ? MODE_ZERO : MODE_RAW);
                plan.coded += t;
            }
        if (plan.Worth(0)) {
            plan.Write(w);
            for (size_t i = 0; i < plan.visited.size(); ++i)
                if (plan.modes[i] != MODE_RAW) {
                    alpha.Set(plan.visited[i]);
                    color.Set(plan.visited[i]);
                }
            flags |= FLAG_TRANSPARENT;
        }
    }
    const bool explicitAlpha = HasExplicitPass(format);
    if (explicitAlpha || HasInterpPass(format)) {
        PassPlan plan;
        plan.twoBitModes = true;
        std::vector<u32> uniformValues;
        // Parallel to plan.visited. The modes can only be chosen once the dominant value is known,
        // so the first loop just collects.
        std::vector<int> valueOf;  // -1: not uniform
        for (u32 b = 0; b < g.blocks; ++b)
            if (!alpha.Test(b)) {
                u32 v = 0;
                const bool u = explicitAlpha ? UniformExplicit(blockAt(b), &v) : UniformInterp(blockAt(b), &v);
                plan.visited.push_back(b);
                valueOf.push_back(u ? int(v) : -1);
                if (u)
                    uniformValues.push_back(v);
            }
        const u32 dominant = Dominant(uniformValues);
        ASSERTMSG(!explicitAlpha || dominant <= 0x0f, "bestAlpha <= 0x0f");
        for (int v : valueOf) {
            // With a dominant value of 4, a block of 0 is zero, one of 4 is dominant, and 7 or -1
            // stays raw.
            const u8 mode = v == 0 ? MODE_ZERO : (v > 0 && u32(v) == dominant) ? MODE_DOMINANT : MODE_RAW;
            plan.modes.push_back(mode);
            plan.coded += mode != MODE_RAW;
        }
        const u32 headerBits = explicitAlpha ? 4 : 8;
        if (plan.Worth(headerBits)) {
            w.Write(headerBits, dominant);
            plan.Write(w);
            for (size_t i = 0; i < plan.visited.size(); ++i)
                if (plan.modes[i] != MODE_RAW)
                    alpha.Set(plan.visited[i]);
            flags |= explicitAlpha ? FLAG_ALPHA_EXPLICIT : FLAG_ALPHA_INTERP;
        }
    }
    if (HasColorPass(format, g)) {
        PassPlan plan;
        // The marker cannot equal a real colour, because SolidColor clears the top byte.
        std::vector<u32> solid;  // colour, or 0xFFFFFFFF when not solid and opaque
        std::vector<u32> colours;
        for (u32 b = 0; b < g.blocks; ++b)
            if (!color.Test(b)) {
                u32 rgb;
                const bool s = SolidColor(blockAt(b) + g.colorOffset, &rgb);
                plan.visited.push_back(b);
                solid.push_back(s ? rgb : 0xFFFFFFFFu);
                if (s)
                    colours.push_back(rgb);
            }
        if (!colours.empty()) {
            // The most frequent colour; the smallest among equally frequent ones.
            std::sort(colours.begin(), colours.end());
            u32 dominant = colours[0];
            size_t bestCount = 0;
            for (size_t i = 0; i < colours.size();) {
                size_t j = i;
                while (j < colours.size() && colours[j] == colours[i])
                    ++j;
                if (j - i > bestCount) {
                    bestCount = j - i;
                    dominant = colours[i];
                }
                i = j;
            }
            for (u32 c : solid) {
                plan.modes.push_back(c == dominant ? MODE_ZERO : MODE_RAW);
                plan.coded += c == dominant;
            }
            if (plan.Worth(24)) {
                // Blocks are matched against the colour found in them; only the header carries the
                // settled one, and the two may differ.
                w.Write(24, SettledColor(dominant, format));
                plan.Write(w);
                for (size_t i = 0; i < plan.visited.size(); ++i)
                    if (plan.modes[i] != MODE_RAW)
                        color.Set(plan.visited[i]);
                flags |= FLAG_COLOR;
            }
        }
    }
    // The last word has to be completed before the raw sections follow, as the reader resumes at a
    // whole word.
    w.Flush();
    ASSERT(!w.Overflowed());
    out->Append(reinterpret_cast<const byte*>(scratch.data()), w.BytesStored());
    // Raw sections.
    if (g.firstHalf)
        for (u32 b = 0; b < g.blocks; ++b)
            if (!alpha.Test(b))
                out->Append(blockAt(b), 8);
    if (g.colorHalf) {
        for (u32 b = 0; b < g.blocks; ++b)
            if (!color.Test(b))
                out->Append(blockAt(b) + g.colorOffset, 4);
        for (u32 b = 0; b < g.blocks; ++b)
            if (!color.Test(b))
                out->Append(blockAt(b) + g.colorOffset + 4, 4);
    }
    return flags;
}

}  // namespace

// Walks the records without decoding them. A chain may stop after any whole level but not inside
// one, and bytes after a full chain are ignored. The outputs are written only on success.
bool ImgZtexProbe(const byte* data, u64 bytes, EGrFormat* format, Coord2u* dims, u32* levelCount) {
    // 20 bytes are the header plus the size and flags of one record.
    if (bytes < 20 || !IsTag(data))
        return false;
    const EGrFormat f = FormatOfFourCc(data + 4);
    if (f == GR_FORMATS)
        return false;
    const Coord2u d{ImgFileU16(data + 8), ImgFileU16(data + 10)};
    if (!d.x || !d.y)
        return false;
    const u32 chain = ImgCalcLevelCount(d);
    u64 offset = HEADER_BYTES;
    u32 n = 0;
    while (offset < bytes && n < chain) {
        if (offset + RECORD_BYTES > bytes)
            return false;
        const u32 recordBytes = ImgFileU32(data + offset), flags = ImgFileU32(data + offset + 4);
        // A record of just 8 bytes has no content and is refused. offset has 64 bits, so the sum
        // does not wrap.
        if (recordBytes <= RECORD_BYTES || offset + recordBytes > bytes || flags > FLAGS_ALL)
            return false;
        offset += recordBytes;
        ++n;
    }
    if (!n)
        return false;
    *format = f;
    *dims = d;
    *levelCount = n;
    return true;
}

bool ImgZtexRead(const byte* data, u64 bytes, EGrFormat format, Coord2u dims, u32 levelCount, byte* const* levels,
                 u32* palette) {
    ASSERTMSG(!palette, "!palette");
    EGrFormat f;
    Coord2u d;
    u32 n;
    // ReadLevel does not check record sizes itself, so they are established again here. Fewer
    // levels than stored may be requested, but not more.
    if (!ImgZtexProbe(data, bytes, &f, &d, &n) || f != format || d.x != dims.x || d.y != dims.y || levelCount > n) {
        LogPrintf(LOG_ERROR, "ImgZtexRead: the container does not match its probe.");
        return false;
    }
    u64 offset = HEADER_BYTES;
    for (u32 i = 0; i < levelCount; ++i) {
        ReadLevel(data, offset, format, ImgCalcLevelDims(dims, i), levels[i]);
        offset += ImgFileU32(data + offset);
    }
    return true;
}

bool ImgZtexWriteTagged(const byte* const* levels, EGrFormat format, Coord2u dims, u32 levelCount, const char tag[4],
                        ImgFileData* out) {
    // Checked before the first append, so a refusal leaves out unchanged.
    if (!ImgFmtIsValid(format) || !(ImgFmtClassify(format) & IMG_FMT_COMPRESSED) || dims.x > MAX_SIDE ||
        dims.y > MAX_SIDE || !dims.x || !dims.y || !levelCount || levelCount > ImgCalcLevelCount(dims))
        return false;
    const char* code = nullptr;
    for (const FourCc& f : s_fourCcs)
        if (f.format == format)
            code = f.code;
    ASSERTMSG(code, "No valid case for switch variable 'format'");
    byte header[HEADER_BYTES];
    std::memcpy(header, tag, 4);
    std::memcpy(header + 4, code, 4);
    ImgFilePutU16(header + 8, dims.x);
    ImgFilePutU16(header + 10, dims.y);
    const u32 start = out->Count();
    out->Append(header, HEADER_BYTES);
    const bool zttx = !std::memcmp(tag, "ZTTX", 4);
    for (u32 i = 0; i < levelCount; ++i) {
        const Coord2u levelDims = ImgCalcLevelDims(dims, i);
        const u32 recordAt = out->Count();
        // Zeros hold the place of the size and flags, which are known only after the level has
        // been encoded.
        const byte record[RECORD_BYTES] = {};
        out->Append(record, RECORD_BYTES);
        // Only level 0 can lose its borders. For other sizes and formats a ZTTX container differs
        // from a ZTEX one in its tag alone.
        const u32 flags = WriteLevel(levels[i], format, levelDims, zttx && i == 0 && IsTerrainLevel(format, levelDims),
                                     out);
        const u32 levelBytes = out->Count() - recordAt;
        ASSERTMSG(levelBytes <= 2 * sizeof(u32) + ImgCalcFormatLevelSize(format, dims, i),
                  "levelInfo->bytes <= 2 * sizeof(dword) + ImgCalcLevelSize(bitCount, Coord2u(DXT_BLOCK_CX, "
                  "DXT_BLOCK_CY), dims, level)");
        // recordAt is an index, so it still finds the record however much out has grown.
        ImgFilePutU32(&(*out)[recordAt], levelBytes);
        ImgFilePutU32(&(*out)[recordAt + 4], flags);
    }
    (void)start;
    return true;
}

bool ImgZtexWrite(const byte* const* levels, const u32*, EGrFormat format, Coord2u dims, u32 levelCount,
                  ImgFileData* out) {
    return ImgZtexWriteTagged(levels, format, dims, levelCount, "ZTEX", out);
}

bool ImgZttxWrite(const byte* const* levels, const u32*, EGrFormat format, Coord2u dims, u32 levelCount,
                  ImgFileData* out) {
    return ImgZtexWriteTagged(levels, format, dims, levelCount, "ZTTX", out);
}
