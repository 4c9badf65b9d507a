// The two entry points of the compressor and the decoders of both methods.
#include "Services/Compress/CmpApi.h"

#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Services/Compress/CmpDict.h"
#include "Services/Compress/CmpHuff.h"
#include "Services/Compress/CmpIo.h"
#include "Services/Compress/CmpTables.h"

namespace {

constexpr u32 TOKENS_PER_GROUP = 4096;

inline bool Disjoint(const void* a, std::size_t aBytes, const void* b, std::size_t bBytes) {
    const u8* pa = static_cast<const u8*>(a);
    const u8* pb = static_cast<const u8*>(b);
    return !aBytes || !bBytes || pa + aBytes <= pb || pb + bBytes <= pa;
}

// Copies a match of length bytes from distance bytes back; the copy may
// overlap the bytes it produces, repeating a short pattern.
inline void CopyMatch(u8* out, u32 distance, u32 length, const u8* end) {
    const u8* src = out - distance;
    if (distance >= 8 && u32(end - out) >= length + 8) {
        u8* stop = out + length;
        do {
            u64 v;
            std::memcpy(&v, src, 8);
            std::memcpy(out, &v, 8);
            out += 8;
            src += 8;
        } while (out < stop);
        return;
    }
    for (u32 i = 0; i < length; ++i)
        out[i] = src[i];
}

bool DecodeDictionary(CCmpBitReader* reader, u8* output, u32 outputBytes) {
    u32 minWindow = reader->Read(4) + 1;
    if (!outputBytes)
        return true;
    u8* out = output;
    u8* const end = output + outputBytes;
    CCmpHuffDecoder litLen;
    CCmpHuffDecoder dist;
    while (out < end) {
        if (!CmpHuffReadTable(&litLen, reader, CMP_LITLEN_SYMBOLS))
            return false;
        if (!CmpHuffReadTable(&dist, reader, CMP_DIST_SYMBOLS))
            return false;
        u32 budget = TOKENS_PER_GROUP * (reader->Read(4) + 1);
        while (budget && out < end) {
            budget--;
            u32 sym = litLen.Decode(reader);
            if (sym < 256) {
                *out++ = u8(sym);
                continue;
            }
            if (sym == CMP_HUFF_NO_SYMBOL)
                return false;
            u32 c = sym - 256;
            u32 length = s_lengthBase[c] + reader->Read(s_extraBitsLength[c]) + minWindow;
            u32 dsym = dist.Decode(reader);
            if (dsym == CMP_HUFF_NO_SYMBOL)
                return false;
            u32 v = CmpDistanceBase(dsym) + reader->Read(CmpDistanceExtraBits(dsym));
            if (length > u32(end - out) || v >= u32(out - output))
                return false;
            CopyMatch(out, v + 1, length, end);
            out += length;
        }
    }
    return true;
}

bool DecodeDelta(CCmpBitReader* reader, u8* output, u32 outputBytes, const u8* old, u32 oldBytes) {
    u32 minWindow = reader->Read(4) + 1;
    u32 minDelta = reader->Read(4) + 1;
    if (!outputBytes)
        return true;
    const i64 near = i64(minDelta) + 255;
    u8* out = output;
    u8* const end = output + outputBytes;
    i64 cursor = 0;
    i64 lastDeltaPos = 0;
    CCmpHuffDecoder litLen;
    CCmpHuffDecoder dist;
    CCmpHuffDecoder distDelta;
    while (out < end) {
        if (!CmpHuffReadTable(&litLen, reader, CMP_LITLEN_SYMBOLS_DELTA))
            return false;
        if (!CmpHuffReadTable(&dist, reader, CMP_DIST_SYMBOLS))
            return false;
        if (!CmpHuffReadTable(&distDelta, reader, CMP_DIST_DELTA_SYMBOLS))
            return false;
        u32 budget = TOKENS_PER_GROUP * (reader->Read(4) + 1);
        while (budget && out < end) {
            budget--;
            u32 sym = litLen.Decode(reader);
            if (sym < 256) {
                *out++ = u8(sym);
                cursor++;
                continue;
            }
            if (sym == CMP_HUFF_NO_SYMBOL)
                return false;
            if (sym < 256 + CMP_LENGTH_CODES) {
                u32 c = sym - 256;
                u32 length = s_lengthBase[c] + reader->Read(s_extraBitsLength[c]) + minWindow;
                u32 dsym = dist.Decode(reader);
                if (dsym == CMP_HUFF_NO_SYMBOL)
                    return false;
                u32 v = CmpDistanceBase(dsym) + reader->Read(CmpDistanceExtraBits(dsym));
                if (length > u32(end - out) || v >= u32(out - output))
                    return false;
                CopyMatch(out, v + 1, length, end);
                out += length;
                cursor += length;
                continue;
            }
            u32 c = sym - 256 - CMP_LENGTH_CODES;
            u32 length = s_lengthBase[c] + reader->Read(s_extraBitsLength[c]) + minDelta;
            u32 dsym = distDelta.Decode(reader);
            if (dsym == CMP_HUFF_NO_SYMBOL)
                return false;
            u32 m = dsym / 2;
            i64 d = i64(CmpDistanceBase(m)) + reader->Read(s_extraBitsDistanceDelta[dsym]);
            if (dsym & 1)
                d = -d;
            i64 p = cursor + d;
            if (length > u32(end - out) || p < 0 || p + length > i64(oldBytes))
                return false;
            std::memcpy(out, old + p, length);
            out += length;
            i64 gap = p - lastDeltaPos;
            cursor = (gap >= -near && gap <= near) ? p + length : cursor + length;
            lastDeltaPos = p;
        }
    }
    return true;
}

}  // namespace

void CmpCompress(void* outputData, u32* outputBytes, const void* sourceData, u32 sourceBytes,
                 const void* oldSourceData, u32 oldSourceBytes, u32 flags) {
    ASSERT(!flags);
    ASSERT(oldSourceData || !oldSourceBytes);
    ASSERT(sourceBytes <= MAX_ALLOC);
    ASSERT(Disjoint(outputData, sourceBytes, sourceData, sourceBytes));
    ASSERT(Disjoint(outputData, sourceBytes, oldSourceData, oldSourceBytes));

    u32 method = CMP_METHOD_DICTIONARY;
    if (oldSourceData && 2 * u64(oldSourceBytes) >= sourceBytes && 2 * u64(sourceBytes) >= oldSourceBytes)
        method = CMP_METHOD_DELTA;

    CCmpBitWriter writer;
    writer.Init(outputData, sourceBytes);
    writer.Write(4, method);
    const u8* source = static_cast<const u8*>(sourceData);
    switch (method) {
        case CMP_METHOD_DICTIONARY:
            CmpDictCompress(&writer, source, sourceBytes);
            break;
        case CMP_METHOD_DELTA:
            CmpDictCompressDelta(&writer, source, sourceBytes, static_cast<const u8*>(oldSourceData),
                                 oldSourceBytes);
            break;
        NO_DEFAULT_CASE(method);
    }
    writer.Flush();
    *outputBytes = writer.BytesStored();
    if (u64(*outputBytes) + 4 > sourceBytes) {
        MemCopy(outputData, sourceData, sourceBytes);
        *outputBytes = sourceBytes;
    }
    ASSERT(*outputBytes <= sourceBytes);
}

bool CmpDecompress(void* outputData, u32 outputBytes, const void* compressedData, u32 compressedBytes,
                   const void* oldSourceData, u32 oldSourceBytes) {
    ASSERT(oldSourceData || !oldSourceBytes);
    ASSERT(outputData || !outputBytes);
    ASSERT(compressedData || !compressedBytes);
    // Both sizes come from files: a block larger than its output is damaged data.
    if (compressedBytes > outputBytes) {
        LogPrintf(LOG_ERROR, "CmpDecompress(): corrupt data");
        return false;
    }
    ASSERT(Disjoint(outputData, outputBytes, compressedData, compressedBytes));
    ASSERT(Disjoint(outputData, outputBytes, oldSourceData, oldSourceBytes));

    if (compressedBytes == outputBytes) {
        MemCopy(outputData, compressedData, compressedBytes);
        return true;
    }

    CCmpBitReader reader;
    reader.Init(compressedData, compressedBytes);
    u8* output = static_cast<u8*>(outputData);
    bool ok = false;
    switch (reader.Read(4)) {
        case CMP_METHOD_DICTIONARY:
            ok = DecodeDictionary(&reader, output, outputBytes);
            break;
        case CMP_METHOD_DELTA:
            ok = DecodeDelta(&reader, output, outputBytes, static_cast<const u8*>(oldSourceData),
                             oldSourceBytes);
            break;
        default:
            break;
    }
    if (!ok)
        LogPrintf(LOG_ERROR, "CmpDecompress(): corrupt data");
    return ok;
}
