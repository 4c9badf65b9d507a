// The image read and write interface.
#include "Engine/Gr/Img/GrImage.h"

#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Engine/Gr/Img/ImgAdj.h"
#include "Engine/Gr/Img/ImgBlt.h"
#include "Engine/Gr/Img/ImgBmp.h"
#include "Engine/Gr/Img/ImgCalc.h"
#include "Engine/Gr/Img/ImgDds.h"
#include "Engine/Gr/Img/ImgFlip.h"
#include "Engine/Gr/Img/ImgGif.h"
#include "Engine/Gr/Img/ImgJpeg.h"
#include "Engine/Gr/Img/ImgPal.h"
#include "Engine/Gr/Img/ImgPcx.h"
#include "Engine/Gr/Img/ImgNormalMap.h"
#include "Engine/Gr/Img/ImgPsd.h"
#include "Engine/Gr/Img/ImgScale.h"
#include "Engine/Gr/Img/ImgTga.h"
#include "Engine/Gr/Img/ImgUnpack.h"
#include "Engine/Gr/Img/ImgZtex.h"
#include "Services/File/File.h"

namespace {

// Ties a probe, which recognises data and reports its format, dimensions and level count, to the
// reader that decodes it. The two must belong together: GrImageFindReader hands out read on the
// strength of what probe accepted, and the callers then pass the probed values on to it.
struct ReaderEntry {
    FImgProbe probe;
    FImgRead read;
};

// In the order the probes are tried; TGA, which has no magic number, last.
const ReaderEntry s_readers[] = {
    {ImgZtexProbe, ImgZtexRead},
    {ImgDdsProbe, ImgDdsRead},
    {ImgBmpProbe, ImgBmpRead},
    {ImgDcxProbe, ImgDcxRead},
    {ImgGifProbe, ImgGifRead},
    {ImgJpegProbe, ImgJpegRead},
    {ImgPcxProbe, ImgPcxRead},
    {ImgPsdProbe, ImgPsdRead},
    {ImgTgaProbe, ImgTgaRead},
};

// Ties an extension, written without its dot, to the writer that encodes it. Lower or upper case
// in a caller's name makes no difference, as the lookup ignores case.
struct WriterEntry {
    const wchar* extension;
    FImgWrite write;
};

// The match is on the whole extension, so a name ending in "jpeg" finds no writer while "jpg"
// does. The extensions are distinct, so unlike the readers their order does not decide anything.
const WriterEntry s_writers[] = {
    {u"ztex", ImgZtexWrite},
    {u"zttx", ImgZttxWrite},
    {u"bmp", ImgBmpWrite},
    {u"dcx", ImgDcxWrite},
    {u"dds", ImgDdsWrite},
    {u"jpg", ImgJpegWrite},
    {u"gif", ImgGifWrite},
    {u"pcx", ImgPcxWrite},
    {u"psd", ImgPsdWrite},
    {u"raw", ImgRawWrite},
    {u"rle", ImgRleWrite},
    {u"tga", ImgTgaWrite},
};

// Turns a caller's level count into one between 1 and the full chain. Where the chain is 7 levels,
// 0 and 9 both become 7 and 3 stays 3. The wrappers below pass their counts through here so that
// the library functions they call receive a real count.
u32 NormaliseLevels(Coord2u dims, u32 levelCount) {
    const u32 chain = ImgCalcLevelCount(dims);
    return !levelCount || levelCount > chain ? chain : levelCount;
}

// Returns a pointer into name, not a copy, so it lives only as long as name does. "a.b.dds" and
// ".dds" both give "dds"; "dds" has no dot and comes back whole; "file." gives an empty text.
// Folder separators get no special treatment, so "a.b/file" gives "b/file", which matches no table
// entry.
const wchar* Extension(const wchar* name) {
    const wchar* dot = nullptr;
    for (const wchar* p = name; *p; ++p)
        if (*p == u'.')
            dot = p;
    return dot ? dot + 1 : name;
}

}  // namespace

// Tries the probes in table order and returns the reader of the first one whose answer also passes
// the checks here. The outputs are stored only on success: when null is returned they keep what
// the caller had in them, so a caller must test the result before using them.
FImgRead GrImageFindReader(const void* data, u64 bytes, EGrFormat* outFormat, Coord2u* outDims,
                           u32* outLevelCount) {
    for (const ReaderEntry& r : s_readers) {
        // Fresh values for each probe, so that nothing a refusing probe stored carries over to the
        // next. They are also values the checks below refuse, so a probe that accepts without
        // filling them in does not get through.
        EGrFormat format = GR_FORMATS;
        Coord2u dims{0, 0};
        u32 levels = 0;
        if (!r.probe(static_cast<const byte*>(data), bytes, &format, &dims, &levels))
            continue;
        // Every probe promises these; a probe that breaks the promise is refused here.
        if (!ImgFmtIsValid(format) || !ImgFileDimsOk(dims.x, dims.y) || !levels || levels > ImgCalcLevelCount(dims))
            continue;
        if (outFormat)
            *outFormat = format;
        if (outDims)
            *outDims = dims;
        if (outLevelCount)
            *outLevelCount = levels;
        return r.read;
    }
    return nullptr;
}

// Works in three steps: reset the outputs, choose a reader by probing, then allocate, decode and
// convert as far as the requested outputs need it. Results are stored only at the end, so each
// return of 0 leaves null, GR_FORMATS and zeros behind. Without outLevels, a file that is not "P
// 8" is accepted on its probe alone, so 1 does not prove that its pixels decode.
u32 GrImageRead(u64 bytes, const void* data, ImgMemBlock* outLevels, u32** outPalette, EGrFormat* outFormat,
                Coord2u* outDims, u32* outLevelCount) {
    // The palette comes from the same allocation call as the levels and is not freed on its own.
    // Without outLevels the block is released before returning, which would leave the caller a
    // dangling palette.
    ASSERTMSG(outLevels || !outPalette, "bits || !palette");
    if (outLevels)
        *outLevels = nullptr;
    if (outPalette)
        *outPalette = nullptr;
    if (outFormat)
        *outFormat = GR_FORMATS;
    if (outDims)
        *outDims = Coord2u{0, 0};
    if (outLevelCount)
        *outLevelCount = 0;
    if (!data || !bytes)
        return 0;
    // Left unset on purpose: they are read only after GrImageFindReader has returned a reader, and
    // in that case it has stored all three.
    EGrFormat format;
    Coord2u dims;
    u32 levelCount;
    const FImgRead read = GrImageFindReader(data, bytes, &format, &dims, &levelCount);
    if (!read)
        return 0;

    ImgMemBlock levels = nullptr;
    // A "P 8" file must be decoded even when only its format is asked for, because the format
    // reported depends on the alpha in its palette. For other formats the probe's answer is enough
    // and the allocation is skipped.
    if (outLevels || (outFormat && format == GR_FORMAT_P_8)) {
        u32* palette = nullptr;
        // The 0 asks for the full chain, whatever number of levels the file holds. The reader
        // below is given the file's own levelCount, so a caller must go by outLevelCount, not by
        // the size of the block, to know which levels hold image data.
        levels = ImgMemAlloc(format, dims, 0, format == GR_FORMAT_P_8 ? &palette : nullptr);
        if (!levels)
            return 0;
        if (!read(static_cast<const byte*>(data), bytes, format, dims, levelCount, levels, palette)) {
            ImgMemFree(levels);
            return 0;
        }
        // Not asking for the palette is what triggers the conversion: indices would be useless to
        // a caller without it. With outPalette given, the indices and their palette are returned
        // as decoded.
        if (format == GR_FORMAT_P_8 && !outPalette) {
            // Depalettise: ARGB 8888 when any entry is translucent, else RGB 888.
            const EGrFormat to = ImgPalHasAlpha(palette) ? GR_FORMAT_ARGB_8888 : GR_FORMAT_RGB_888;
            // When only the format is wanted, choosing it is enough and the pixels need no
            // conversion.
            if (outLevels) {
                // A second block is needed since the converted pixels take 3 or 4 bytes where an
                // index takes one. Both blocks exist until the blit is done; then the indexed one,
                // with its palette, is freed and the new one takes its place.
                ImgMemBlock converted = ImgMemAlloc(to, dims, 0, nullptr);
                if (!converted) {
                    ImgMemFree(levels);
                    return 0;
                }
                // The blit reports through this how many passes it took; more than one means no
                // direct conversion between the two formats was found, which is worth a warning
                // but does not change the result code.
                u32 passes = 1;
                ImgBlt(converted, nullptr, to, nullptr, levels, palette, GR_FORMAT_P_8, nullptr, dims, levelCount, 0,
                       &passes);
                if (passes > 1)
                    ImgBltWarnNoBlitter(__FILE__, __LINE__, u"Depalettize()", to, GR_FORMAT_P_8, 0);
                ImgMemFree(levels);
                levels = converted;
            }
            // Must come after the blit and the warning, which are about "P 8" as the source. From
            // here on format describes what the caller receives, not what the file holds.
            format = to;
        }
        // Stays null for a file that is not "P 8", so a caller can tell from the palette whether
        // the levels are indices.
        if (outPalette)
            *outPalette = palette;
        // The decode served only to find the format, so its block must not outlive the call.
        if (!outLevels) {
            ImgMemFree(levels);
            levels = nullptr;
        }
    }
    if (outLevels)
        *outLevels = levels;
    if (outFormat)
        *outFormat = format;
    if (outDims)
        *outDims = dims;
    if (outLevelCount)
        *outLevelCount = levelCount;
    return 1;
}

u32 GrImageReadFile(const wchar* path, ImgMemBlock* outLevels, u32** outPalette, EGrFormat* outFormat,
                    Coord2u* outDims, u32* outLevelCount) {
    HFile file = FileOpen(path, FILE_OPEN_READ, nullptr);
    // Reading no bytes gives the result 0 and, just as important, resets the outputs in the same
    // way as a refused file does.
    if (!file)
        return GrImageRead(0, nullptr, outLevels, outPalette, outFormat, outDims, outLevelCount);
    u32 bytes = 0;
    // The image is decoded straight from the locked content, so the lock has to last until
    // GrImageRead is done, and it is given back before the handle is closed. A failed lock is read
    // as no bytes.
    const void* content = FileLock(file, &bytes);
    const u32 result = GrImageRead(content ? bytes : 0, content, outLevels, outPalette, outFormat, outDims,
                                   outLevelCount);
    if (content)
        FileUnlock(file, content);
    HandleClose(file);
    return result;
}

void GrImageFree(ImgMemBlock levels) { ImgMemFree(levels); }

ImgMemBlock GrImageAlloc(EGrFormat format, Coord2u dims, u32 levels, u32** outPalette) {
    return ImgMemAlloc(format, dims, levels, outPalette);
}

ImgMemBlock GrImageAllocBlocks(u32 bitCount, Coord2u blockSize, Coord2u dims, u32 levels, u32** outPalette) {
    return ImgMemAllocBlocks(bitCount, blockSize, dims, levels, outPalette);
}

ImgMemCubeBlock GrImageCubeAlloc(EGrFormat format, Coord2u dims, u32 levels) {
    return ImgMemCubeAlloc(format, dims, levels);
}

ImgMemCubeBlock GrImageCubeAllocBlocks(u32 bitCount, Coord2u blockSize, Coord2u dims, u32 levels) {
    return ImgMemCubeAllocBlocks(bitCount, blockSize, dims, levels);
}

// Probes the data first and compares the answer with the caller's image before the reader is given
// the levels. The caller's buffers were sized for one exact format, size and level count, so the
// reader may write to them only when all of these agree.
u32 GrImageReadInto(u64 bytes, const void* data, byte* const* levels, u32* palette, EGrFormat format, Coord2u dims,
                    u32 levelCount) {
    ASSERTMSG(levels, "levels");
    if (!data || !bytes)
        return 0;
    EGrFormat fileFormat;
    Coord2u fileDims;
    u32 fileLevels;
    const FImgRead read = GrImageFindReader(data, bytes, &fileFormat, &fileDims, &fileLevels);
    if (!read)
        return 0;
    // The level count must match exactly too: a file with 1 level is refused for an image with 7,
    // rather than filling part of it. No conversion is tried, so "P 8" data fits only a "P 8"
    // image that comes with a palette.
    if (fileFormat != format || fileDims.x != dims.x || fileDims.y != dims.y || fileLevels != levelCount ||
        (format == GR_FORMAT_P_8 && !palette)) {
        LogPrintf(LOG_ERROR, "GrImageReadInto: the file holds %ux%u, %u levels of format %d, not the image's %ux%u, "
                  "%u levels of format %d", fileDims.x, fileDims.y, fileLevels, int(fileFormat), dims.x, dims.y,
                  levelCount, int(format));
        return 0;
    }
    return read(static_cast<const byte*>(data), bytes, format, dims, levelCount, levels,
                format == GR_FORMAT_P_8 ? palette : nullptr)
               ? 1
               : 0;
}

// StrCmpI gives 0 for equal texts, hence the negation. The name may be a full path or a bare
// extension, since Extension handles both.
FImgWrite GrImageFindWriter(const wchar* name) {
    if (!name)
        return nullptr;
    const wchar* ext = Extension(name);
    for (const WriterEntry& w : s_writers)
        if (!StrCmpI(ext, w.extension))
            return w.write;
    return nullptr;
}

// The name alone chooses the encoder; a writer may still refuse the format or level count, which
// gives 0 as well. Zero dimensions and unknown extensions return before out is touched.
u32 GrImageWrite(ImgFileData* out, const wchar* nameOrExtension, const byte* const* levels, const u32* palette,
                 EGrFormat format, Coord2u dims, u32 levelCount) {
    ASSERTMSG(out, "fileData");
    ASSERTMSG(ImgFmtIsValid(format), "format < GR_FORMATS");
    ASSERTMSG(palette || !(ImgFmtClassify(format) & IMG_FMT_PALETTED),
              "palette || !(ImgFmtClassify(format) & IMG_FMT_PALETTED)");
    if (!dims.x || !dims.y)
        return 0;
    const FImgWrite write = GrImageFindWriter(nameOrExtension);
    if (!write)
        return 0;
    // Empties what an earlier use left in out, because writers may append, as ImgRawWrite does.
    // After a refusal by the writer the old contents are therefore gone.
    out->SetCount(0);
    return write(levels, palette, format, dims, NormaliseLevels(dims, levelCount), out) ? 1 : 0;
}

u32 GrImageWriteFile(const wchar* path, const byte* const* levels, const u32* palette, EGrFormat format,
                     Coord2u dims, u32 levelCount) {
    // Encoding goes to memory first, so when the encoder refuses the image, FileSave is not
    // reached and the file at path is not touched.
    ImgFileData data;
    if (!GrImageWrite(&data, path, levels, palette, format, dims, levelCount))
        return 0;
    return FileSave(path, data.Ptr(), data.Count()) ? 1 : 0;
}

u32 GrImageWriteFileWait(const wchar* path, const byte* const* levels, const u32* palette, EGrFormat format,
                         Coord2u dims, u32 levelCount) {
    return GrImageWriteFile(path, levels, palette, format, dims, levelCount);
}

bool ImgRawWrite(const byte* const* levels, const u32*, EGrFormat format, Coord2u dims, u32 levelCount,
                 ImgFileData* out) {
    // GrImageWrite passes a normalised count, so a levelCount of 0 arrives here as the full chain
    // and is refused unless the chain is a single level. Callers writing "raw" should pass 1.
    if ((ImgFmtClassify(format) & IMG_FMT_PALETTED) || levelCount != 1)
        return false;
    // The product is taken in 64 bits so that large dimensions do not wrap before the limit is
    // tested: 640 x 480 at 32 bits gives 1,228,800 bytes, while 32768 x 32768 at 32 bits gives 4
    // GiB and is refused. The limit also makes the narrowing to u32 below lossless.
    const u64 bytes = u64(dims.x) * dims.y * ImgFmtGetBitCount(format) / 8;
    if (bytes > 0x7fffffffu)
        return false;
    out->Append(levels[0], u32(bytes));
    return true;
}

void GrImageBlt(byte* const* destLevels, const u32* destPalette, EGrFormat destFormat,
                const byte* const* sourceLevels, const u32* sourcePalette, EGrFormat sourceFormat, Coord2u dims,
                u32 levelCount, u32 flags) {
    ASSERTMSG(destPalette || !(ImgFmtClassify(destFormat) & IMG_FMT_PALETTED),
              "destPalette || !(ImgFmtClassify(destFormat) & IMG_FMT_PALETTED)");
    ASSERTMSG(sourcePalette || !(ImgFmtClassify(sourceFormat) & IMG_FMT_PALETTED),
              "sourcePalette || !(ImgFmtClassify(sourceFormat) & IMG_FMT_PALETTED)");
    u32 passes = 1;
    ImgBlt(destLevels, destPalette, destFormat, nullptr, sourceLevels, sourcePalette, sourceFormat, nullptr, dims,
           NormaliseLevels(dims, levelCount), flags, &passes);
    if (passes > 1)
        ImgBltWarnNoBlitter(__FILE__, __LINE__, u"GrImageBlt()", destFormat, sourceFormat, flags);
}

// Copies a rectangle between images of different sizes, level by level. Unlike GrImageBlt it has
// two chains to respect, so it works out the level count itself instead of using NormaliseLevels.
void GrImageBltRect(byte* const* destLevels, const u32* destPalette, EGrFormat destFormat, Coord2u destPos,
                    Coord2u destDims, const byte* const* sourceLevels, const u32* sourcePalette,
                    EGrFormat sourceFormat, const Rect4u& sourceRect, Coord2u sourceDims, u32 levelCount, u32 flags) {
    Coord2u block;
    ImgFmtGetBlockSize(&block, destFormat);
    // Block sizes are powers of two, so block.x - 1 masks the bits that must be zero in a
    // multiple, and or-ing the values tests them together. With a block of 4, 8 | 12 passes the
    // mask 3, while 8 | 6 leaves 2 and fails. Formats with a block of 1 give the mask 0 and accept
    // any position.
    ASSERTMSG(!((destPos.x | destDims.x) & (block.x - 1)), "!((destPos.x | destDims.x) & (destBlock.x - 1))");
    ASSERTMSG(!((destPos.y | destDims.y) & (block.y - 1)), "!((destPos.y | destDims.y) & (destBlock.y - 1))");
    ASSERTMSG(!((sourceRect.x0 | sourceRect.x1 | sourceDims.x) & (block.x - 1)),
              "!((sourceRect.x0 | sourceRect.x1 | sourceDims.x) & (destBlock.x - 1))");
    ASSERTMSG(!((sourceRect.y0 | sourceRect.y1 | sourceDims.y) & (block.y - 1)),
              "!((sourceRect.y0 | sourceRect.y1 | sourceDims.y) & (destBlock.y - 1))");
    // A level must exist in both images to be copied, so the shorter chain is the ceiling. With
    // chains of 9 and 7, a levelCount of 0 or 8 gives 7 and a count of 2 gives 2.
    const u32 destChain = ImgCalcLevelCount(destDims), sourceChain = ImgCalcLevelCount(sourceDims);
    u32 levels = destChain < sourceChain ? destChain : sourceChain;
    if (levelCount && levelCount < levels)
        levels = levelCount;
    u32 passes = 1;
    ImgBltRect(destLevels, destPalette, destFormat, destPos, destDims, nullptr, sourceLevels, sourcePalette,
               sourceFormat, sourceRect, sourceDims, nullptr, levels, flags, &passes);
    if (passes > 1)
        ImgBltWarnNoBlitter(__FILE__, __LINE__, u"GrImageBlt()", destFormat, sourceFormat, flags);
}

void GrImageFlip(byte* const* levels, EGrFormat format, Coord2u dims, u32 levelCount, u32 flags) {
    ASSERTMSG(ImgFmtIsValid(format), "format < GR_FORMATS");
    // The two lowest bits of flags are independent switches: 1 and 2 each turn on one of the
    // flips, 3 both, and higher bits are ignored.
    ImgFlip(levels, format, dims.x, dims.y, NormaliseLevels(dims, levelCount), flags & 1, (flags >> 1) & 1);
}

// The scaler works on 32-bit pixels only, so a source in another format is first unpacked to a
// temporary, and a destination in another format is scaled into one and then converted. When both
// are already "ARGB 8888" it runs directly on the caller's pixels with no allocation.
void GrImageScale(byte* destPixels, const u32* destPalette, EGrFormat destFormat, Coord2u destDims,
                  const byte* sourcePixels, const u32* sourcePalette, EGrFormat sourceFormat, Coord2u sourceDims,
                  float sharpness) {
    ASSERTMSG(ImgFmtIsValid(destFormat), "destFormat < GR_FORMATS");
    ASSERTMSG(destDims.x, "destDims.x");
    ASSERTMSG(destDims.y, "destDims.y");
    ASSERTMSG(ImgFmtIsValid(sourceFormat), "sourceFormat < GR_FORMATS");
    ASSERTMSG(sourceDims.x, "sourceDims.x");
    ASSERTMSG(sourceDims.y, "sourceDims.y");
    ImgMemBlock sourceTemp = nullptr, destTemp = nullptr;
    const byte* source = sourcePixels;
    if (sourceFormat != GR_FORMAT_ARGB_8888) {
        sourceTemp = ImgMemAlloc(GR_FORMAT_ARGB_8888, sourceDims, 1, nullptr);
        ASSERTMSG(sourceTemp, "sourceTemp");
        // The blit takes arrays of level pointers, so a single level is wrapped in an array of
        // one.
        const byte* in[1] = {sourcePixels};
        GrImageBlt(sourceTemp, nullptr, GR_FORMAT_ARGB_8888, in, sourcePalette, sourceFormat, sourceDims, 1, 0);
        source = sourceTemp[0];
    }
    byte* dest = destPixels;
    if (destFormat != GR_FORMAT_ARGB_8888) {
        destTemp = ImgMemAlloc(GR_FORMAT_ARGB_8888, destDims, 1, nullptr);
        ASSERTMSG(destTemp, "destTemp");
        dest = destTemp[0];
    }
    ImgScale(reinterpret_cast<u32*>(dest), destDims, reinterpret_cast<const u32*>(source), sourceDims, sharpness);
    // The caller's pixels are written only here when a temporary was used, and destPalette comes
    // into play only in this last conversion.
    if (destTemp) {
        byte* out[1] = {destPixels};
        GrImageBlt(out, destPalette, destFormat, destTemp, nullptr, GR_FORMAT_ARGB_8888, destDims, 1, 0);
        ImgMemFree(destTemp);
    }
    ImgMemFree(sourceTemp);
}

// A block-compressed level of one block repeated whose pixels (decoded in
// argb) are all one colour: the next level is that block again, as scaling
// would give the same colour and encoding it anew could move it.
static bool CopySolidLevel(byte* next, Coord2u nextDims, const byte* level, const u32* argb, EGrFormat format,
                           Coord2u dims) {
    // Bytes per block: 16 pixels times the bits per pixel, divided by 8, is twice the bits. At 4
    // bits that is 8 bytes, at 8 bits 16. This holds for 4 x 4 blocks, so the function is for
    // block-compressed formats alone.
    const u32 blockBytes = ImgFmtGetBitCount(format) * 2;
    // The level is 0 because dims are already those of the level in question, not of the whole
    // image.
    const u64 bytes = ImgCalcFormatLevelSize(format, dims, 0);
    // Starts at the second block, as each is compared with the first. An 8 x 8 level of 8-byte
    // blocks is 32 bytes and is compared at 8, 16 and 24; a level of one block passes at once.
    for (u64 at = blockBytes; at < bytes; at += blockBytes)
        if (std::memcmp(level + at, level, blockBytes) != 0)
            return false;
    // Equal blocks are not enough, since a repeated block can hold a pattern that scaling would
    // blend. Only one colour throughout makes the copy right.
    for (u64 i = 1, n = u64(dims.x) * dims.y; i < n; ++i)
        if (argb[i] != argb[0])
            return false;
    const u64 nextBytes = ImgCalcFormatLevelSize(format, nextDims, 0);
    for (u64 at = 0; at < nextBytes; at += blockBytes)
        std::memcpy(next + at, level, blockBytes);
    return true;
}

// Each new level is scaled from the one before it, so the levels must be filled in rising order
// and levelsProvided must be at least 1. With 1 provided and a count of 4, level 0 is read and
// levels 1 to 3 are written. The provided levels are not changed.
void GrImageBuildMips(byte* const* levels, const u32* palette, EGrFormat format, Coord2u dims, u32 levelsProvided,
                      u32 levelCount, float sharpness) {
    ASSERTMSG(ImgFmtIsValid(format), "format < GR_FORMATS");
    ASSERTMSG(levelsProvided, "levelsProvided");
    const u32 count = NormaliseLevels(dims, levelCount);
    if (levelsProvided >= count)
        return;
    if (format == GR_FORMAT_ARGB_8888) {
        for (u32 i = levelsProvided; i < count; ++i)
            ImgScale(reinterpret_cast<u32*>(levels[i]), ImgCalcLevelDims(dims, i),
                     reinterpret_cast<const u32*>(levels[i - 1]), ImgCalcLevelDims(dims, i - 1), sharpness);
        return;
    }
    // Other formats are scaled in a full "ARGB 8888" working chain. Each level is made from the
    // unencoded pixels of the previous one, not from its encoded form, so encoding losses do not
    // add up down the chain.
    ImgMemBlock work = ImgMemAlloc(GR_FORMAT_ARGB_8888, dims, count, nullptr);
    ASSERTMSG(work, "work");
    GrImageBlt(work, nullptr, GR_FORMAT_ARGB_8888, levels, palette, format, dims, levelsProvided, 0);
    const bool blocks = (ImgFmtClassify(format) & IMG_FMT_COMPRESSED) != 0;
    for (u32 i = levelsProvided; i < count; ++i) {
        const Coord2u d = ImgCalcLevelDims(dims, i);
        // Must run even if the level is then filled by CopySolidLevel, because the next round
        // scales from work[i].
        ImgScale(reinterpret_cast<u32*>(work[i]), d, reinterpret_cast<const u32*>(work[i - 1]),
                 ImgCalcLevelDims(dims, i - 1), sharpness);
        // levels[i - 1] is complete by now, either provided by the caller or written in the
        // previous round, so a solid block is carried on from level to level unchanged.
        if (blocks && CopySolidLevel(levels[i], d, levels[i - 1], reinterpret_cast<const u32*>(work[i - 1]), format,
                                     ImgCalcLevelDims(dims, i - 1)))
            continue;
        byte* out[1] = {levels[i]};
        const byte* in[1] = {work[i]};
        // Paletted formats are matched to the palette the caller gave; it is an input here and
        // gets no new entries.
        GrImageBlt(out, palette, format, in, nullptr, GR_FORMAT_ARGB_8888, d, 1, 0);
    }
    ImgMemFree(work);
}

void GrImageNormalMap(const byte* const* sourceLevels, byte* const* destLevels, EGrFormat format, Coord2u dims,
                      u32 levelCount, float scale) {
    ImgNormalMap(sourceLevels, destLevels, format, dims, NormaliseLevels(dims, levelCount), scale);
}

u32 GrImageCalcLevelCount(Coord2u dims) { return ImgCalcLevelCount(dims); }

// Adds up the sizes of the levels, each by its own dimensions. A levelCount of 1 gives level 0
// alone, 0 the whole chain.
u32 GrImageCalcSize(EGrFormat format, Coord2u dims, u32 levelCount) {
    u64 total = 0;
    for (u32 i = 0; i < NormaliseLevels(dims, levelCount); ++i)
        total += ImgCalcFormatLevelSize(format, dims, i);
    return u32(total);
}

const wchar* GrImageGetFormatName(EGrFormat format) {
    ASSERTMSG(ImgFmtIsValid(format), "format < GR_FORMATS");
    return ImgFmtGetName(format);
}

// existingColor may be null only when existingCount is 0, and quality must lie within 0 to 1, both
// ends included.
void GrImageBuildPalette(u32 sourceCount, const u32* sourceColor, const u32* sourceWeights, u32 existingCount,
                         const u32* existingColor, u32 newCount, u32* result, float quality) {
    ASSERTMSG(sourceColor, "sourceColor");
    ASSERTMSG(existingColor || !existingCount, "existingColor || !existingCount");
    ASSERTMSG(result, "result");
    ASSERTMSG(quality >= 0.0f, "quality >= 0.0f");
    ASSERTMSG(quality <= 1.0f, "quality <= 1.0f");
    ImgPalGenerate(sourceCount, sourceColor, sourceWeights, existingCount, existingColor, newCount, result, quality);
}

void GrImageUnpackAlpha(byte* const* levels, EGrFormat format, Coord2u dims, u32 levelCount, u32 lower) {
    ImgUnpackAlpha(levels, format, dims, NormaliseLevels(dims, levelCount), lower);
}

// Collects the adjustments in one matrix and then goes over the pixels once. The neutral values
// are 0 for brightness and hue and 1 for contrast, saturation and value; a group that is all
// neutral is left out of the matrix.
void GrImageAdjustColor(byte* const* levels, EGrFormat format, Coord2u dims, u32 levelCount, float brightness,
                        float contrast, float hue, float saturation, float value) {
    ASSERTMSG(ImgFmtIsValid(format), "format < GR_FORMATS");
    ImgAdjMatrix m;
    // The matrix has to start as the identity, as the steps below may both be skipped and
    // ImgAdjust runs regardless.
    ImgAdjMatrixIdentity(&m);
    if (brightness != 0.0f || contrast != 1.0f)
        ImgAdjBrightnessContrast(brightness, contrast, &m);
    if (hue != 0.0f || saturation != 1.0f || value != 1.0f)
        ImgAdjHueSaturation(hue, saturation, value, &m);
    ImgAdjust(levels, format, dims, NormaliseLevels(dims, levelCount), &m);
}

void GrImageAdjustColorRgb(byte* const* levels, EGrFormat format, Coord2u dims, u32 levelCount, float contrast,
                           float redBrightness, float greenBrightness, float blueBrightness) {
    ASSERTMSG(ImgFmtIsValid(format), "format < GR_FORMATS");
    ImgAdjMatrix m;
    ImgAdjMatrixIdentity(&m);
    ImgAdjBrightnessContrastRgb(blueBrightness, greenBrightness, redBrightness, contrast, &m);
    ImgAdjust(levels, format, dims, NormaliseLevels(dims, levelCount), &m);
}

void GrImageAdjustScale(byte* const* levels, EGrFormat format, Coord2u dims, u32 levelCount, float blueScale,
                        float greenScale, float redScale) {
    ASSERTMSG(ImgFmtIsValid(format), "format < GR_FORMATS");
    ImgAdjMatrix m;
    ImgAdjMatrixIdentity(&m);
    ImgAdjScaleRgb(blueScale, greenScale, redScale, &m);
    ImgAdjust(levels, format, dims, NormaliseLevels(dims, levelCount), &m);
}

// Follows the same plan as GrImageRead, but with the DDS probe alone. Without outFaces it only
// probes, so format, dimensions and level count can be had without decoding.
u32 GrImageCubeRead(u64 bytes, const void* data, ImgMemCubeBlock* outFaces, EGrFormat* outFormat, Coord2u* outDims,
                    u32* outLevelCount) {
    if (outFaces)
        *outFaces = nullptr;
    if (outFormat)
        *outFormat = GR_FORMATS;
    if (outDims)
        *outDims = Coord2u{0, 0};
    if (outLevelCount)
        *outLevelCount = 0;
    EGrFormat format;
    Coord2u dims;
    u32 levelCount, kind;
    // The order of the tests matters: kind is set by the probe and may be looked at only once the
    // probe has accepted. A DDS file that holds an ordinary image is refused here by its kind.
    if (!data || !ImgDdsProbeKind(static_cast<const byte*>(data), bytes, &format, &dims, &levelCount, &kind) ||
        kind != IMG_DDS_KIND_CUBE)
        return 0;
    if (outFaces) {
        // As in GrImageRead the block gets the full chain while the reader is given the file's own
        // level count. outFaces is set only after a full decode, so a failure frees the block and
        // leaves it null.
        ImgMemCubeBlock faces = ImgMemCubeAlloc(format, dims, 0);
        if (!faces)
            return 0;
        if (!ImgDdsReadCube(static_cast<const byte*>(data), bytes, format, dims, levelCount, faces)) {
            ImgMemCubeFree(faces);
            return 0;
        }
        *outFaces = faces;
    }
    if (outFormat)
        *outFormat = format;
    if (outDims)
        *outDims = dims;
    if (outLevelCount)
        *outLevelCount = levelCount;
    return 1;
}

void GrImageCubeFree(ImgMemCubeBlock cube) { ImgMemCubeFree(cube); }

u32 GrImageCubeReadFile(const wchar* path, ImgMemCubeBlock* outFaces, EGrFormat* outFormat, Coord2u* outDims,
                        u32* outLevelCount) {
    HFile file = FileOpen(path, FILE_OPEN_READ, nullptr);
    // Goes through GrImageCubeRead with no data so that the outputs are reset even when the file
    // cannot be opened.
    if (!file)
        return GrImageCubeRead(0, nullptr, outFaces, outFormat, outDims, outLevelCount);
    u32 bytes = 0;
    const void* content = FileLock(file, &bytes);
    const u32 result = GrImageCubeRead(content ? bytes : 0, content, outFaces, outFormat, outDims, outLevelCount);
    if (content)
        FileUnlock(file, content);
    HandleClose(file);
    return result;
}

u32 GrImageCubeWriteFile(const wchar* path, const byte* const* const* faces, EGrFormat format, Coord2u dims,
                         u32 levelCount) {
    ASSERTMSG(ImgFmtIsValid(format) && !(ImgFmtClassify(format) & IMG_FMT_PALETTED),
              "!(ImgFmtClassify(format) & IMG_FMT_PALETTED)");
    ASSERTMSG(path && !StrCmpI(Extension(path), u"dds"), "!StrCmpI(NormalizeExtension(filename), L\"dds\")");
    ImgFileData data;
    // The extension was checked on the path above, so the fixed "dds" satisfies the encoder's own
    // check.
    if (!GrImageCubeWriteDds(&data, u"dds", faces, format, dims, levelCount))
        return 0;
    return FileSave(path, data.Ptr(), data.Count()) ? 1 : 0;
}

u32 GrImageCubeWriteDds(ImgFileData* out, const wchar* extension, const byte* const* const* faces, EGrFormat format,
                        Coord2u dims, u32 levelCount) {
    ASSERTMSG(out, "fileData");
    ASSERTMSG(ImgFmtIsValid(format) && !(ImgFmtClassify(format) & IMG_FMT_PALETTED),
              "!(ImgFmtClassify(format) & IMG_FMT_PALETTED)");
    ASSERTMSG(!StrCmpI(Extension(extension), u"dds"), "!StrCmpI(extension, L\"dds\")");
    if (!dims.x || !dims.y)
        return 0;
    // Normalising the count here lets both cube writing functions accept 0 for the full chain.
    return ImgDdsWriteCube(faces, format, dims, NormaliseLevels(dims, levelCount), out) ? 1 : 0;
}
