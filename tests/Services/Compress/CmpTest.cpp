// Compressed blocks: round trips, the block layout, the coder's token choices
// and the handling of damaged blocks.
//
// Sections:
// [SECTION] Helpers
// [SECTION] Round trips
// [SECTION] Token choices
// [SECTION] Bit I/O
// [SECTION] Huffman codes
// [SECTION] Damaged blocks
// [SECTION] Exact layout
// [SECTION] Identical output
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "Services/Compress/CmpApi.h"
#include "Services/Compress/CmpDict.h"
#include "Services/Compress/CmpHuff.h"
#include "Services/Compress/CmpIo.h"
#include "Support/TestSupport.h"
#include "fuzz/FuzzCompressOld.h"

// ---------------------------------------------------------------------------
// [SECTION] Helpers

namespace {

typedef std::vector<u8> Bytes;

Bytes RandomBytes(size_t n, u32 startValue) {
    std::mt19937 rng(startValue);
    Bytes b(n);
    for (auto& x : b)
        x = u8(rng());
    return b;
}

Bytes TextBytes(size_t n, u32 startValue) {
    static const char* words[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog",
                                  "compression", "block", "window", "match", "literal", "table",
                                  "engine", "script", "event", "context", "\n", ", ", ". "};
    std::mt19937 rng(startValue);
    Bytes b;
    while (b.size() < n) {
        const char* w = words[rng() % (sizeof(words) / sizeof(words[0]))];
        b.insert(b.end(), w, w + std::strlen(w));
        b.push_back(' ');
    }
    b.resize(n);
    return b;
}

// Structured binary: little-endian records with slowly changing fields.
Bytes BinaryBytes(size_t n, u32 startValue) {
    std::mt19937 rng(startValue);
    Bytes b;
    u32 id = 0;
    float x = 0;
    while (b.size() < n) {
        u32 rec[4];
        rec[0] = id++;
        x += float(rng() % 100) * 0.01f;
        std::memcpy(&rec[1], &x, 4);
        rec[2] = rng() % 16;
        rec[3] = 0xdeadbeef;
        b.insert(b.end(), reinterpret_cast<u8*>(rec), reinterpret_cast<u8*>(rec) + sizeof(rec));
    }
    b.resize(n);
    return b;
}

// Compresses into a buffer of exactly sourceBytes bytes.
Bytes Compress(const Bytes& src, const Bytes* old = nullptr) {
    Bytes out(src.size());
    u32 outBytes = 0xffffffff;
    CmpCompress(out.data(), &outBytes, src.data(), u32(src.size()), old ? old->data() : nullptr,
                old ? u32(old->size()) : 0, 0);
    EXPECT_LE(outBytes, src.size());
    out.resize(outBytes);
    return out;
}

// Decompresses from an exactly sized heap copy into an exactly sized output,
// so that the sanitizers see any access outside either.
bool Decompress(const Bytes& block, u32 outputBytes, Bytes* out, const Bytes* old = nullptr) {
    std::unique_ptr<u8[]> in(new u8[block.size() ? block.size() : 1]);
    if (!block.empty())
        std::memcpy(in.get(), block.data(), block.size());
    std::unique_ptr<u8[]> dst(new u8[outputBytes ? outputBytes : 1]);
    bool ok = CmpDecompress(dst.get(), outputBytes, in.get(), u32(block.size()),
                            old ? old->data() : nullptr, old ? u32(old->size()) : 0);
    out->assign(dst.get(), dst.get() + outputBytes);
    return ok;
}

// Both copies of the token loop: the one the processor gets, then the one
// built for every processor (where they differ).
const bool kCopies[] = {false, true};
struct CCopyScope {
    explicit CCopyScope(bool plain) { CmpTestUsePlainCopy(plain); }
    ~CCopyScope() { CmpTestUsePlainCopy(false); }
};

struct CRecorder : ICmpDictObserver {
    std::vector<CmpDictToken> tokens;
    std::vector<u32> blocks;
    void OnToken(const CmpDictToken& t) override { tokens.push_back(t); }
    void OnBlockEnd(u32 count) override { blocks.push_back(count); }
};

CRecorder RecordDict(const Bytes& src) {
    CRecorder rec;
    Bytes out(src.size() + 1024);
    CCmpBitWriter writer;
    writer.Init(out.data(), u32(out.size()));
    CmpDictCompress(&writer, src.data(), u32(src.size()), &rec);
    return rec;
}

CRecorder RecordDelta(const Bytes& src, const Bytes& old) {
    CRecorder rec;
    Bytes out(src.size() + 1024);
    CCmpBitWriter writer;
    writer.Init(out.data(), u32(out.size()));
    CmpDictCompressDelta(&writer, src.data(), u32(src.size()), old.data(), u32(old.size()), &rec);
    return rec;
}

Bytes FromString(const char* s) { return Bytes(s, s + std::strlen(s)); }

// Reconstructs the source from recorded tokens (checks that the tokens the
// coder reports describe the data).
Bytes Replay(const std::vector<CmpDictToken>& tokens, const Bytes* old = nullptr) {
    Bytes out;
    i64 cursor = 0, last = 0;
    for (const auto& t : tokens) {
        if (t.kind == CMP_TOKEN_LITERAL) {
            out.push_back(u8(t.value));
            cursor++;
        } else if (t.kind == CMP_TOKEN_WINDOW) {
            for (u32 i = 0; i < t.value; ++i)
                out.push_back(out[out.size() - t.distance]);
            cursor += t.value;
        } else {
            i64 p = cursor + t.distance;
            for (u32 i = 0; i < t.value; ++i)
                out.push_back((*old)[size_t(p + i)]);
            cursor = (p - last >= -261 && p - last <= 261) ? p + t.value : cursor + t.value;
            last = p;
        }
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// [SECTION] Round trips

TEST(CmpRoundTrip, BothMethodsOnManyKindsOfData) {
    for (bool plain : kCopies) {
        CCopyScope copy(plain);
        SCOPED_TRACE(plain ? "the plain copy" : "the chosen copy");
        struct Case { const char* name; Bytes data; };
        std::vector<Case> cases = {
            {"text", TextBytes(100000, 1)},
            {"binary", BinaryBytes(100000, 2)},
            {"zeros", Bytes(200000, 0)},
            {"random", RandomBytes(50000, 3)},
            {"short text", FromString("hello hello hello hello hello hello")},
            {"large text", TextBytes(3 << 20, 4)},       // many token blocks
            {"large binary", BinaryBytes(2 << 20, 5)},
        };
        for (u32 n = 1; n <= 7; ++n)
            cases.push_back({"tiny", Bytes(n, 'a')});
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(c.data.size());
            // Dictionary method.
            Bytes block = Compress(c.data);
            Bytes back;
            ASSERT_TRUE(Decompress(block, u32(c.data.size()), &back));
            EXPECT_TRUE(back == c.data);
            // Delta method against a changed old version.
            Bytes old = c.data;
            for (size_t i = 0; i < old.size(); i += 997)
                old[i] ^= 0x5a;
            if (old.size() > 100)
                old.erase(old.begin() + 50, old.begin() + 60);
            Bytes dblock = Compress(c.data, &old);
            ASSERT_TRUE(Decompress(dblock, u32(c.data.size()), &back, &old));
            EXPECT_TRUE(back == c.data);
            if (c.data.size() > 1000 && c.name != std::string("random")) {
                EXPECT_LT(block.size(), c.data.size());
            }
            if (c.name == std::string("text") || c.name == std::string("binary")) {
                EXPECT_LT(dblock.size(), block.size());   // the old version helps
            }
        }
    }
}

TEST(CmpRoundTrip, TinySourcesAndIncompressibleDataAreStoredRaw) {
    Bytes empty;
    Bytes block = Compress(empty);
    EXPECT_EQ(block.size(), 0u);
    Bytes back;
    EXPECT_TRUE(Decompress(block, 0, &back));
    for (u32 n = 1; n <= 7; ++n) {
        Bytes src(n, 0);   // even the most compressible bytes
        block = Compress(src);
        EXPECT_EQ(block.size(), n);
        EXPECT_TRUE(block == src);
    }
    Bytes random = RandomBytes(4096, 9);
    block = Compress(random);
    EXPECT_EQ(block.size(), random.size());
    EXPECT_TRUE(block == random);
    EXPECT_TRUE(Decompress(block, u32(random.size()), &back));
    EXPECT_TRUE(back == random);
}

TEST(CmpRoundTrip, MethodNibbleAndSizeRule) {
    Bytes text = TextBytes(5000, 7);
    Bytes block = Compress(text);
    ASSERT_LT(block.size(), text.size());
    EXPECT_EQ(block.size() % 4, 0u);
    EXPECT_LE(block.size(), text.size() - 4);
    EXPECT_EQ(block[3], 0x02);   // method 0, minimum window length 3

    Bytes dblock = Compress(text, &text);
    ASSERT_LT(dblock.size(), text.size());
    EXPECT_EQ(dblock[3], 0x12);           // method 1, minimum window length 3
    EXPECT_EQ(dblock[2] >> 4, 5);         // minimum delta length 6

    // An old version more than twice as long (or less than half) is ignored.
    Bytes big = TextBytes(10001, 8);
    EXPECT_EQ(Compress(text, &big)[3], 0x02);
    Bytes small = TextBytes(2499, 8);
    EXPECT_EQ(Compress(text, &small)[3], 0x02);
    Bytes half = TextBytes(2500, 8);
    EXPECT_EQ(Compress(text, &half)[3], 0x12);
}

TEST(CmpRoundTrip, OutputJustTooSmallFallsBackToRaw) {
    // A source whose block would need exactly sourceBytes - 3 bytes or more
    // is stored raw: the writer drops words past the end of its area.
    for (u32 n = 8; n < 200; ++n) {
        Bytes src = RandomBytes(n, n);
        for (u32 i = 0; i < n / 3; ++i)
            src[i] = 'x';
        Bytes block = Compress(src);
        if (block.size() == n) {
            EXPECT_TRUE(block == src);
        } else {
            EXPECT_LE(block.size() + 4, n);
            EXPECT_EQ(block.size() % 4, 0u);
        }
        Bytes back;
        EXPECT_TRUE(Decompress(block, n, &back));
        EXPECT_TRUE(back == src);
    }
}

// Sources whose long matches (up to 258 bytes, from near and far back) fall
// anywhere, so that for some size a match straddles the point where the
// decoder leaves its fast token loop for the careful one at the end.
Bytes LongRepeats(size_t n, u32 startValue) {
    std::mt19937 rng(startValue);
    Bytes b = RandomBytes(64, startValue);
    while (b.size() < n) {
        u32 len = 3 + rng() % 256;
        u32 dist = 1 + rng() % u32(b.size());
        for (u32 i = 0; i < len; ++i)
            b.push_back(b[b.size() - dist]);
        for (u32 i = rng() % 5; i > 0; --i)
            b.push_back(u8(rng()));
    }
    b.resize(n);
    return b;
}

TEST(CmpRoundTrip, EverySizeAcrossTheEndOfTheFastTokenLoop) {
    for (bool plain : kCopies) {
        CCopyScope copy(plain);
        SCOPED_TRACE(plain ? "the plain copy" : "the chosen copy");
        // The fast loop runs while 32 bytes of input and a few hundred bytes of
        // output remain; every size from 1 to 1300 moves its end across tokens.
        const Bytes repeats = LongRepeats(1300, 61);
        const Bytes text = TextBytes(1300, 62);
        u32 endsOnAWord = 0;
        for (const Bytes* full : {&repeats, &text}) {
            for (u32 n = 1; n <= full->size(); ++n) {
                Bytes src(full->begin(), full->begin() + n);
                Bytes block = Compress(src);
                Bytes back;
                ASSERT_TRUE(Decompress(block, n, &back)) << n;
                ASSERT_TRUE(back == src) << n;
                // The stream's last bit is bit 0 of its last word: the input ends
                // exactly where the last token ends.
                if (block.size() < n && (block[block.size() - 4] & 1))
                    endsOnAWord++;
            }
        }
        EXPECT_GT(endsOnAWord, 0u);
    }
}

TEST(CmpRoundTrip, TablesNearTheEndOfTheInput) {
    // A code-length table is read with the word reader only while the
    // longest table fits in the input left, and carefully after that. Words
    // appended after a block (which the decoder never reaches) move that
    // switch across the tables of a short last token block, word by word:
    // every count gives the source back.
    const Bytes text = TextBytes(60000, 63);
    CRecorder whole = RecordDict(text);
    ASSERT_GE(whole.blocks.size(), 2u);
    ASSERT_EQ(whole.blocks[0], 4096u);
    size_t firstBlockBytes = 0;   // source bytes of the first token block
    for (u32 t = 0; t < whole.blocks[0]; ++t)
        firstBlockBytes += whole.tokens[t].kind == CMP_TOKEN_LITERAL ? 1 : whole.tokens[t].value;
    u32 shortLastBlocks = 0;
    for (size_t tail : {1u, 4u, 9u, 30u, 90u, 300u}) {
        const Bytes src(text.begin(), text.begin() + firstBlockBytes + tail);
        CRecorder rec = RecordDict(src);
        if (rec.blocks.size() == 2 && rec.blocks[1] <= 40)
            shortLastBlocks++;
        const Bytes block = Compress(src);
        for (u32 words = 0; words <= 200; ++words) {
            Bytes padded = block;
            for (u32 i = 0; i < 4 * words; ++i)
                padded.push_back(u8(0xa5 + i));
            if (padded.size() >= src.size())
                break;
            Bytes back;
            ASSERT_TRUE(Decompress(padded, u32(src.size()), &back)) << tail << " " << words;
            ASSERT_TRUE(back == src) << tail << " " << words;
        }
    }
    EXPECT_GE(shortLastBlocks, 2u);
}

TEST(CmpRoundTrip, OverlappingCopiesOfShortPeriods) {
    for (bool plain : kCopies) {
        CCopyScope copy(plain);
        SCOPED_TRACE(plain ? "the plain copy" : "the chosen copy");
        // A pattern of period p repeated: one match at distance p that copies
        // bytes it is producing, inside the fast loop (followed by much more
        // data) and at the very end of the output.
        for (u32 period = 1; period <= 17; ++period) {
            for (u32 length : {3u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 64u, 100u, 258u}) {
                for (bool atEnd : {false, true}) {
                    Bytes src = RandomBytes(40, period);
                    u32 start = u32(src.size()) - period;
                    for (u32 i = 0; i < length; ++i)
                        src.push_back(src[start + i]);
                    src.push_back('#');
                    if (!atEnd) {
                        Bytes tail = TextBytes(2000, length);
                        src.insert(src.end(), tail.begin(), tail.end());
                    }
                    SCOPED_TRACE(testing::Message() << "period " << period << " length " << length << " end " << atEnd);
                    CRecorder rec = RecordDict(src);
                    bool found = false;
                    for (const CmpDictToken& t : rec.tokens)
                        found |= t.kind == CMP_TOKEN_WINDOW && t.distance == i32(period) && t.value >= length;
                    EXPECT_TRUE(found);
                    Bytes block = Compress(src);
                    Bytes back;
                    ASSERT_TRUE(Decompress(block, u32(src.size()), &back));
                    EXPECT_TRUE(back == src);
                }
            }
        }
    }
}

// ---------------------------------------------------------------------------
// [SECTION] Token choices

TEST(CmpCoder, RepeatedTripleIsThreeLiteralsAndOneMatch) {
    CRecorder r = RecordDict(FromString("abcabcabc"));
    ASSERT_EQ(r.tokens.size(), 4u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(r.tokens[i].kind, CMP_TOKEN_LITERAL);
    EXPECT_EQ(r.tokens[3].kind, CMP_TOKEN_WINDOW);
    EXPECT_EQ(r.tokens[3].value, 6u);
    EXPECT_EQ(r.tokens[3].distance, 3);
}

TEST(CmpCoder, RunOfEqualBytes) {
    CRecorder r = RecordDict(Bytes(300, 'q'));
    ASSERT_EQ(r.tokens.size(), 3u);
    EXPECT_EQ(r.tokens[0].kind, CMP_TOKEN_LITERAL);
    EXPECT_EQ(r.tokens[1].kind, CMP_TOKEN_WINDOW);
    EXPECT_EQ(r.tokens[1].value, 258u);
    EXPECT_EQ(r.tokens[1].distance, 1);
    EXPECT_EQ(r.tokens[2].kind, CMP_TOKEN_WINDOW);
    EXPECT_EQ(r.tokens[2].value, 41u);
    EXPECT_EQ(r.tokens[2].distance, 1);
}

TEST(CmpCoder, ShortSourcesAreLiterals) {
    for (const char* s : {"a", "aa"}) {
        CRecorder r = RecordDict(FromString(s));
        ASSERT_EQ(r.tokens.size(), std::strlen(s));
        for (const auto& t : r.tokens)
            EXPECT_EQ(t.kind, CMP_TOKEN_LITERAL);
    }
}

TEST(CmpCoder, LazyEvaluationPrefersTheLongerMatchOneByteLater) {
    // At the second "abc" a 3-byte match exists; one byte later "bcdef" matches 5.
    Bytes src = FromString("xabcZbcdefQabcdef");
    CRecorder r = RecordDict(src);
    ASSERT_EQ(r.tokens.size(), 13u);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(r.tokens[i].kind, CMP_TOKEN_LITERAL) << i;
    EXPECT_EQ(r.tokens[11].value, u32('a'));
    EXPECT_EQ(r.tokens[12].kind, CMP_TOKEN_WINDOW);
    EXPECT_EQ(r.tokens[12].value, 5u);
    EXPECT_EQ(r.tokens[12].distance, 7);
}

TEST(CmpCoder, EqualLengthMatchesTakeTheNearest) {
    Bytes src = FromString("abcdXabcdYabcdZ");
    CRecorder r = RecordDict(src);
    EXPECT_TRUE(Replay(r.tokens) == src);
    const CmpDictToken& last = r.tokens[r.tokens.size() - 2];   // before the final 'Z'
    EXPECT_EQ(last.kind, CMP_TOKEN_WINDOW);
    EXPECT_EQ(last.value, 4u);
    EXPECT_EQ(last.distance, 5);
}

TEST(CmpCoder, DeltaOnIdenticalData) {
    Bytes old = RandomBytes(2000, 11);
    CRecorder r = RecordDelta(old, old);
    ASSERT_EQ(r.tokens.size(), 8u);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(r.tokens[i].kind, CMP_TOKEN_DELTA);
        EXPECT_EQ(r.tokens[i].value, i < 7 ? 261u : 173u);
        EXPECT_EQ(r.tokens[i].distance, 0);
    }
}

TEST(CmpCoder, DeltaAfterAnInsertionResynchronises) {
    Bytes old = RandomBytes(2000, 12);
    old[100] = 0;
    Bytes src(old.begin(), old.begin() + 100);
    src.push_back(0xA1);
    src.push_back(0xB2);
    src.insert(src.end(), old.begin() + 100, old.end());
    CRecorder r = RecordDelta(src, old);
    ASSERT_GE(r.tokens.size(), 5u);
    EXPECT_EQ(r.tokens[0].kind, CMP_TOKEN_DELTA);
    EXPECT_EQ(r.tokens[0].value, 100u);
    EXPECT_EQ(r.tokens[0].distance, 0);
    EXPECT_EQ(r.tokens[1].kind, CMP_TOKEN_LITERAL);
    EXPECT_EQ(r.tokens[1].value, 0xA1u);
    EXPECT_EQ(r.tokens[2].kind, CMP_TOKEN_LITERAL);
    EXPECT_EQ(r.tokens[2].value, 0xB2u);
    EXPECT_EQ(r.tokens[3].kind, CMP_TOKEN_DELTA);
    EXPECT_EQ(r.tokens[3].distance, -2);
    for (size_t i = 4; i < r.tokens.size(); ++i) {
        EXPECT_EQ(r.tokens[i].kind, CMP_TOKEN_DELTA);
        EXPECT_EQ(r.tokens[i].distance, 0);
    }
    EXPECT_TRUE(Replay(r.tokens, &old) == src);
    Bytes back;
    Bytes block = Compress(src, &old);
    ASSERT_TRUE(Decompress(block, u32(src.size()), &back, &old));
    EXPECT_TRUE(back == src);
}

TEST(CmpCoder, DeltaAgainstADifferentOldVersionDoesNotDecodeTheSource) {
    Bytes old = TextBytes(20000, 13);
    Bytes src = old;
    src[5000] ^= 1;
    Bytes block = Compress(src, &old);
    Bytes other = TextBytes(20000, 14);
    Bytes back;
    bool ok = Decompress(block, u32(src.size()), &back, &other);
    EXPECT_TRUE(!ok || back != src);
}

TEST(CmpCoder, TokenBlockEnds) {
    // Only literals: every 2-byte pair differs (a de Bruijn sequence), so no
    // match exists and a token block runs to 65536 tokens.
    Bytes lits;
    for (u32 a = 0; a < 256; ++a) {
        lits.push_back(u8(a));
        for (u32 b = a + 1; b < 256; ++b) {
            lits.push_back(u8(a));
            lits.push_back(u8(b));
        }
    }
    lits.push_back(0);
    ASSERT_EQ(lits.size(), 65537u);
    CRecorder r = RecordDict(lits);
    EXPECT_EQ(r.tokens.size(), 65537u);
    ASSERT_EQ(r.blocks.size(), 2u);
    EXPECT_EQ(r.blocks[0], 65536u);
    EXPECT_EQ(r.blocks[1], 1u);

    // Nearly only matches: a token block ends after 4096 tokens.
    r = RecordDict(Bytes(258 * 5000 + 1, 7));
    ASSERT_GE(r.blocks.size(), 2u);
    EXPECT_EQ(r.blocks[0], 4096u);

    // Round trips across the block ends.
    for (const Bytes* src : {&lits}) {
        Bytes block = Compress(*src), back;
        ASSERT_TRUE(Decompress(block, u32(src->size()), &back));
        EXPECT_TRUE(back == *src);
    }
}

TEST(CmpCoder, TokensDescribeTheSource) {
    Bytes src = TextBytes(200000, 15);
    CRecorder r = RecordDict(src);
    EXPECT_TRUE(Replay(r.tokens) == src);
    for (const auto& t : r.tokens) {
        if (t.kind == CMP_TOKEN_WINDOW) {
            EXPECT_GE(t.value, 3u);
            EXPECT_LE(t.value, 258u);
            EXPECT_GE(t.distance, 1);
            EXPECT_LE(t.distance, 32768);
        }
    }
    Bytes old = TextBytes(150000, 16);
    r = RecordDelta(src, old);
    EXPECT_TRUE(Replay(r.tokens, &old) == src);
}

// ---------------------------------------------------------------------------
// [SECTION] Bit I/O

TEST(CmpBitIo, FieldsRunFromTheTopBitOfLittleEndianWords) {
    u8 buf[8] = {};
    CCmpBitWriter w;
    w.Init(buf, 8);
    w.Write(4, 0x1);
    w.Write(4, 0x2);
    w.Write(28, 0xABCDEF1);   // crosses into the second word
    w.Flush();
    EXPECT_EQ(w.BytesStored(), 8u);
    EXPECT_FALSE(w.Overflowed());
    // First word 0x12ABCDEF, second 0x10000000.
    const u8 expect[8] = {0xEF, 0xCD, 0xAB, 0x12, 0x00, 0x00, 0x00, 0x10};
    EXPECT_EQ(std::memcmp(buf, expect, 8), 0);

    CCmpBitReader r;
    r.Init(buf, 8);
    EXPECT_EQ(r.Peek32(), 0x12ABCDEFu);
    EXPECT_EQ(r.Read(4), 1u);
    EXPECT_EQ(r.Read(4), 2u);
    EXPECT_EQ(r.Read(28), 0xABCDEF1u);
    EXPECT_EQ(r.Read(0), 0u);
    EXPECT_EQ(r.Read(31), 0u);   // past the end: zero bits
    EXPECT_EQ(r.Peek32(), 0u);
}

TEST(CmpBitIo, WordsAtTheEndOfTheAreaAreDropped) {
    u8 buf[12];
    std::memset(buf, 0xcc, sizeof(buf));
    CCmpBitWriter w;
    w.Init(buf, 7);   // area cut down to 4 bytes
    w.Write(16, 0xffff);
    w.Write(16, 0xffff);
    w.Write(16, 0x1234);
    w.Flush();
    EXPECT_EQ(w.BytesStored(), 4u);
    EXPECT_TRUE(w.Overflowed());
    EXPECT_EQ(buf[4], 0xcc);   // nothing written past the area

    CCmpBitReader r;
    r.Init(buf, 7);            // trailing bytes beyond a multiple of 4 are ignored
    EXPECT_EQ(r.Read(16), 0xffffu);
    EXPECT_EQ(r.Read(16), 0xffffu);
    EXPECT_EQ(r.Read(8), 0u);
}

// ---------------------------------------------------------------------------
// [SECTION] Huffman codes

namespace {

struct CBuilt {
    std::vector<CmpHuffCode> codes;
    u32 symbolCount;
    Bytes stream;
};

CBuilt BuildCodes(std::vector<u32> freq) {
    CBuilt b;
    b.codes.resize(freq.size());
    b.stream.assign(4096, 0);
    CCmpBitWriter w;
    w.Init(b.stream.data(), u32(b.stream.size()));
    b.symbolCount = CmpHuffBuild(b.codes.data(), u32(freq.size()), freq.data(), &w);
    // Every symbol once, after the table.
    for (u32 s = 0; s < freq.size(); ++s)
        if (freq[s])
            CmpHuffWrite(&w, b.codes[s]);
    w.Flush();
    b.stream.resize(w.BytesStored());
    return b;
}

}  // namespace

TEST(CmpHuff, SmallAlphabets) {
    // Two equal symbols: codes 1 and 0.
    CBuilt b = BuildCodes({5, 5});
    EXPECT_EQ(b.codes[0].bitCount, 1u);
    EXPECT_EQ(b.codes[0].value, 1u);
    EXPECT_EQ(b.codes[1].bitCount, 1u);
    EXPECT_EQ(b.codes[1].value, 0u);
    // 1, 1, 2: symbol 2 gets 1 (one bit), symbols 0 and 1 get 01 and 00.
    b = BuildCodes({1, 1, 2});
    EXPECT_EQ(b.codes[2].bitCount, 1u);
    EXPECT_EQ(b.codes[2].value, 1u);
    EXPECT_EQ(b.codes[0].bitCount, 2u);
    EXPECT_EQ(b.codes[0].value, 1u);
    EXPECT_EQ(b.codes[1].bitCount, 2u);
    EXPECT_EQ(b.codes[1].value, 0u);
}

TEST(CmpHuff, SingleSymbolHasAZeroBitCode) {
    std::vector<u32> freq(32, 0);
    freq[9] = 100;
    CBuilt b = BuildCodes(freq);
    EXPECT_EQ(b.symbolCount, 10u);
    EXPECT_EQ(b.codes[9].bitCount, 0u);
    CCmpBitReader r;
    r.Init(b.stream.data(), u32(b.stream.size()));
    EXPECT_EQ(r.Peek32() >> 16, 10u);
    CCmpHuffDecoder d;
    ASSERT_TRUE(CmpHuffReadTable(&d, &r, 32));
    u32 before = r.Peek32();
    EXPECT_EQ(d.Decode(&r), 9u);
    EXPECT_EQ(d.Decode(&r), 9u);
    EXPECT_EQ(r.Peek32(), before);   // no bits read

    // No symbol at all: S = 0 and no pairs; decoding from it finds nothing.
    std::vector<u32> none(32, 0);
    b = BuildCodes(none);
    EXPECT_EQ(b.symbolCount, 0u);
    EXPECT_EQ(b.stream.size(), 4u);   // just the 16-bit count, padded
    r.Init(b.stream.data(), u32(b.stream.size()));
    ASSERT_TRUE(CmpHuffReadTable(&d, &r, 32));
    EXPECT_EQ(d.Decode(&r), CMP_HUFF_NO_SYMBOL);
}

TEST(CmpHuff, PairCodeExamples) {
    struct { u32 length, run, bits, value; } cases[] = {
        {8, 1, 3, 0b111}, {9, 1, 3, 0b110}, {10, 1, 3, 0b101}, {0, 1, 4, 0b1001},
        {7, 1, 4, 0b1000}, {11, 1, 4, 0b0111}, {0, 8, 5, 0b01000},
    };
    for (const auto& c : cases) {
        const CmpHuffCode& code = CmpHuffPairCode((c.run - 1) * 32 + c.length);
        EXPECT_EQ(code.bitCount, c.bits) << c.length << "," << c.run;
        EXPECT_EQ(code.value, c.value) << c.length << "," << c.run;
    }
}

TEST(CmpHuff, TablesRoundTripAndDecodeEverySymbol) {
    std::mt19937 rng(21);
    for (u32 size : {2u, 32u, 124u, 285u, 300u, 314u}) {
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<u32> freq(size);
            for (auto& f : freq)
                f = (rng() % 3 == 0) ? 0 : u32(1 + (rng() % (trial % 2 ? 10 : 100000)));
            CBuilt b = BuildCodes(freq);
            CCmpBitReader r;
            r.Init(b.stream.data(), u32(b.stream.size()));
            CCmpHuffDecoder d;
            ASSERT_TRUE(CmpHuffReadTable(&d, &r, 314));
            for (u32 s = 0; s < size; ++s)
                if (freq[s]) {
                    EXPECT_LE(b.codes[s].bitCount, 31u);
                    ASSERT_EQ(d.Decode(&r), s);
                }
        }
    }
}

TEST(CmpHuff, DeepTreesAreLimitedTo31Bits) {
    // Fibonacci frequencies make a tree 39 deep without the limit.
    std::vector<u32> freq(40);
    u64 a = 1, b = 1;
    for (auto& f : freq) {
        f = u32(a);
        u64 c = a + b;
        a = b;
        b = c;
    }
    CBuilt built = BuildCodes(freq);
    u32 maxBits = 0;
    double kraft = 0;
    for (u32 s = 0; s < freq.size(); ++s) {
        maxBits = std::max(maxBits, built.codes[s].bitCount);
        kraft += 1.0 / double(u64(1) << built.codes[s].bitCount);
    }
    EXPECT_EQ(maxBits, 31u);
    EXPECT_DOUBLE_EQ(kraft, 1.0);
    CCmpBitReader r;
    r.Init(built.stream.data(), u32(built.stream.size()));
    CCmpHuffDecoder d;
    ASSERT_TRUE(CmpHuffReadTable(&d, &r, 40));
    for (u32 s = 0; s < freq.size(); ++s)
        ASSERT_EQ(d.Decode(&r), s);
}

TEST(CmpHuff, TableOf300SymbolsIsWrittenAsRunsOfAtMost8) {
    std::vector<u32> freq(300, 1);   // all equal: lengths 8 and 9
    CBuilt b = BuildCodes(freq);
    EXPECT_EQ(b.symbolCount, 300u);
    // Walk the pairs by hand with the pair code.
    CCmpBitReader r;
    r.Init(b.stream.data(), u32(b.stream.size()));
    EXPECT_EQ(r.Read(16), 300u);
    int s = 299;
    u32 pairs = 0;
    while (s >= 0) {
        u32 w = r.Peek32();
        bool found = false;
        for (u32 p = 0; p < 256 && !found; ++p) {
            const CmpHuffCode& c = CmpHuffPairCode(p);
            if ((w >> (32 - c.bitCount)) == c.value) {
                r.Read(c.bitCount);
                u32 run = p / 32 + 1;
                for (u32 i = 0; i < run; ++i)
                    EXPECT_EQ(b.codes[s - i].bitCount, p % 32);
                s -= int(run);
                pairs++;
                found = true;
            }
        }
        ASSERT_TRUE(found);
    }
    EXPECT_EQ(s, -1);
    EXPECT_GE(pairs, 300u / 8);
}

namespace {

// Writes a code-length table from explicit lengths (runs of one symbol).
Bytes TableStream(const std::vector<u8>& lengths, u32 declared) {
    Bytes buf(4096, 0);
    CCmpBitWriter w;
    w.Init(buf.data(), u32(buf.size()));
    w.Write(16, declared);
    for (int s = int(declared) - 1; s >= 0; --s)
        CmpHuffWrite(&w, CmpHuffPairCode(s < int(lengths.size()) ? lengths[s] : 0));
    w.Write(16, 0xffff);   // some following bits
    w.Flush();
    buf.resize(w.BytesStored());
    return buf;
}

bool ReadTable(const Bytes& stream, u32 alphabet, CCmpHuffDecoder* d) {
    CCmpBitReader r;
    r.Init(stream.data(), u32(stream.size()));
    return CmpHuffReadTable(d, &r, alphabet);
}

}  // namespace

TEST(CmpHuff, MalformedTablesAreRejected) {
    CCmpHuffDecoder d;
    // Complete: 1, 2, 2.
    EXPECT_TRUE(ReadTable(TableStream({1, 2, 2}, 3), 32, &d));
    // Over-full: three codes of one bit.
    EXPECT_FALSE(ReadTable(TableStream({1, 1, 1}, 3), 32, &d));
    // Under-full: 1, 2 leaves a pattern without a code.
    EXPECT_FALSE(ReadTable(TableStream({1, 2}, 2), 32, &d));
    // A single code with a length is under-full too.
    EXPECT_FALSE(ReadTable(TableStream({0, 0, 3}, 3), 32, &d));
    EXPECT_FALSE(ReadTable(TableStream({5}, 1), 32, &d));
    // Long codes that under-fill the space.
    std::vector<u8> deep(31);
    for (u32 i = 0; i < 31; ++i)
        deep[i] = u8(i + 1);   // 1..31: one pattern of 31 bits left over
    EXPECT_FALSE(ReadTable(TableStream(deep, 31), 32, &d));
    deep.push_back(31);
    EXPECT_TRUE(ReadTable(TableStream(deep, 32), 32, &d));
    // More symbols than the alphabet has.
    EXPECT_FALSE(ReadTable(TableStream({1, 1}, 33), 32, &d));
    EXPECT_TRUE(ReadTable(TableStream({1, 1}, 32), 32, &d));
    // A run that passes symbol 0: S = 3, pair (length 0, run 8).
    Bytes buf(64, 0);
    CCmpBitWriter w;
    w.Init(buf.data(), 64);
    w.Write(16, 3);
    CmpHuffWrite(&w, CmpHuffPairCode(7 * 32 + 0));
    w.Flush();
    EXPECT_FALSE(ReadTable(buf, 32, &d));
}

TEST(CmpHuff, LongCodesDecodeThroughTheWalk) {
    std::vector<u8> deep(32);
    for (u32 i = 0; i < 31; ++i)
        deep[i] = u8(i + 1);
    deep[31] = 31;
    CCmpHuffDecoder d;
    ASSERT_TRUE(d.Build(deep.data(), 32));
    // Codes: symbol 0 = "1", symbol 1 = "01", ..., symbol 30 = 30 zeros + "1", symbol 31 = 31 zeros.
    for (u32 s = 0; s < 32; ++s) {
        u32 word = s < 31 ? (0x80000000u >> s) : 0;
        u8 buf[8];
        CmpStoreWord(buf, word);
        CmpStoreWord(buf + 4, 0);
        CCmpBitReader r;
        r.Init(buf, 8);
        EXPECT_EQ(d.Decode(&r), s);
        u32 bits = s < 31 ? s + 1 : 31;
        EXPECT_EQ(r.Peek32(), bits == 32 ? 0u : (word << bits));
    }
}

TEST(CmpHuff, SecondLevelTablesTheirOverflowAndTheWalk) {
    // Seventeen 11-bit prefixes each hold a chain of longer codes (12 .. 19
    // bits, one prefix 12 .. 24): more second-level entries than there is
    // room for, so later prefixes and codes past 19 bits use the walk. The
    // remaining code space takes codes of 1 to 11 bits.
    std::vector<u8> lengths;
    for (u32 len : {1u, 2u, 3u, 4u, 5u, 6u, 8u, 9u, 10u, 11u})
        lengths.push_back(u8(len));
    for (u32 chain = 0; chain < 17; ++chain) {
        u32 deepest = chain == 5 ? 24 : 19;
        for (u32 len = 12; len <= deepest; ++len)
            lengths.push_back(u8(len));
        lengths.push_back(u8(deepest));
    }
    const u32 count = u32(lengths.size());
    ASSERT_LE(count, CMP_HUFF_MAX_SYMBOLS);
    CCmpHuffDecoder d;
    ASSERT_TRUE(d.Build(lengths.data(), count));
    // The canonical codes: by length, then symbol; the first code of each
    // length is all ones, codes count down.
    std::vector<u32> code(count);
    u32 next = 1;
    for (u32 len = 1; len <= 31; ++len) {
        for (u32 s = 0; s < count; ++s)
            if (lengths[s] == len)
                code[s] = next--;
        next = next * 2 + 1;
    }
    // Every symbol, in an order that mixes short and long codes.
    Bytes stream(8 * count + 16, 0);
    CCmpBitWriter w;
    w.Init(stream.data(), u32(stream.size()));
    std::vector<u32> order(count);
    for (u32 i = 0; i < count; ++i)
        order[i] = (i * 37) % count;
    for (u32 s : order)
        w.Write(lengths[s], code[s]);
    w.Flush();
    CCmpBitReader r;
    r.Init(stream.data(), w.BytesStored());
    for (u32 s : order)
        ASSERT_EQ(d.Decode(&r), s);
}

// ---------------------------------------------------------------------------
// [SECTION] Damaged blocks

TEST(CmpDamaged, SizesThatDoNotFitFailCleanly) {
    Bytes text = TextBytes(10000, 31);
    Bytes block = Compress(text);
    Bytes back;
    // A compressed size larger than the output: failure, not an assertion.
    EXPECT_FALSE(Decompress(block, u32(block.size() - 1), &back));
    EXPECT_FALSE(Decompress(text, 10, &back));
    // Output size too small for the data: a match runs past the end.
    bool ok = Decompress(block, u32(text.size() - 1), &back);
    EXPECT_FALSE(ok && Bytes(text.begin(), text.end() - 1) != back);
    // Output larger than the data: the stream runs out (zero bits) or fails.
    ok = Decompress(block, u32(text.size() + 1000), &back);
    if (ok) {
        EXPECT_TRUE(Bytes(back.begin(), back.begin() + text.size()) == text);
    }
}

TEST(CmpDamaged, UnknownMethodsAreCorruptData) {
    Bytes text = TextBytes(4000, 32);
    Bytes block = Compress(text);
    ASSERT_LT(block.size(), text.size());
    for (u32 m = 2; m < 16; ++m) {
        Bytes bad = block;
        bad[3] = u8((m << 4) | (bad[3] & 0x0f));
        Bytes back;
        EXPECT_FALSE(Decompress(bad, u32(text.size()), &back)) << m;
    }
}

TEST(CmpDamaged, WindowDistanceBeforeTheStartFails) {
    // Hand-made block: one token block whose only symbol is a match (length
    // code 0 with single-symbol zero-bit codes) at distance 1 with no output yet.
    Bytes buf(64, 0);
    CCmpBitWriter w;
    w.Init(buf.data(), 64);
    w.Write(4, CMP_METHOD_DICTIONARY);
    w.Write(4, 2);
    w.Write(16, 257);   // literal/length table: all lengths 0 -> symbol 256
    for (int s = 256; s >= 0;) {
        u32 run = s + 1 >= 8 ? 8 : u32(s + 1);
        CmpHuffWrite(&w, CmpHuffPairCode((run - 1) * 32));
        s -= int(run);
    }
    w.Write(16, 1);     // distance table: symbol 0, zero bits
    CmpHuffWrite(&w, CmpHuffPairCode(0));
    w.Write(4, 0);
    w.Flush();
    buf.resize(w.BytesStored());
    Bytes back;
    EXPECT_FALSE(Decompress(buf, 100, &back));
}

TEST(CmpDamaged, MutatedBlocksNeverCrash) {
    std::vector<Bytes> sources = {TextBytes(20000, 41), BinaryBytes(30000, 42), Bytes(5000, 0),
                                  TextBytes(150000, 43)};
    std::mt19937 rng(44);
    u32 failures = 0, runs = 0;
    for (const Bytes& src : sources) {
        Bytes old = src;
        old[old.size() / 2] ^= 0xff;
        for (int method = 0; method < 2; ++method) {
            const Bytes* oldPtr = method ? &old : nullptr;
            Bytes block = Compress(src, oldPtr);
            ASSERT_LT(block.size(), src.size());
            int iterations = src.size() > 100000 ? 100 : 400;
            for (int it = 0; it < iterations; ++it) {
                Bytes bad = block;
                u32 outBytes = u32(src.size());
                switch (it % 4) {
                    case 0: {   // bit flips
                        u32 flips = 1 + rng() % 8;
                        for (u32 i = 0; i < flips; ++i) {
                            u32 bit = rng() % u32(bad.size() * 8);
                            bad[bit / 8] ^= u8(1u << (bit % 8));
                        }
                        break;
                    }
                    case 1:     // truncation
                        bad.resize(rng() % bad.size());
                        break;
                    case 2:     // garbage sizes
                        outBytes = rng() % (2 * u32(src.size()) + 1);
                        if (rng() % 2)
                            bad.resize(rng() % (bad.size() + 1));
                        break;
                    case 3: {   // a damaged word near the start (the tables)
                        u32 at = rng() % std::min<u32>(u32(bad.size()), 64);
                        bad[at] = u8(rng());
                        break;
                    }
                }
                Bytes back;
                bool ok = Decompress(bad, outBytes, &back, oldPtr);
                runs++;
                if (!ok)
                    failures++;
            }
            // The undamaged block still decodes.
            Bytes back;
            ASSERT_TRUE(Decompress(block, u32(src.size()), &back, oldPtr));
            EXPECT_TRUE(back == src);
        }
    }
    EXPECT_GT(failures, runs / 4);
}

TEST(CmpDamaged, TruncatedStreamsReadAsZeroBits) {
    // Input cut at every byte decodes exactly as the whole block with the
    // missing bytes zero (and those of a last partial word, which the reader
    // ignores): same result, same output, nothing read past the cut.
    for (const Bytes& src : {TextBytes(3000, 71), LongRepeats(2500, 72)}) {
        Bytes block = Compress(src);
        ASSERT_LT(block.size(), src.size());
        for (u32 cut = 0; cut < block.size(); ++cut) {
            Bytes prefix(block.begin(), block.begin() + cut);
            Bytes padded(block.begin(), block.begin() + (cut & ~3u));
            padded.resize(block.size(), 0);
            Bytes a, b;
            bool okA = Decompress(prefix, u32(src.size()), &a);
            bool okB = Decompress(padded, u32(src.size()), &b);
            ASSERT_EQ(okA, okB) << cut;
            if (okA) {
                EXPECT_TRUE(a == b) << cut;
            }
            // A cut into the stream's last word or earlier loses tokens.
            if (cut + 4 <= block.size() - 4) {
                EXPECT_FALSE(okA && a == src) << cut;
            }
        }
    }
}

// Hand-made block: before literals 'a' (code "1"), one window match of
// length 3 (code "0") at distance v + 1 = 1025 (a single distance code with
// a zero-bit code: base 1024 and 9 extra bits, all 0), then after literals.
Bytes FarMatchBlock(u32 before, u32 after) {
    Bytes buf(before / 8 + after / 8 + 256, 0);
    CCmpBitWriter w;
    w.Init(buf.data(), u32(buf.size()));
    w.Write(4, CMP_METHOD_DICTIONARY);
    w.Write(4, 2);
    std::vector<u32> litFreq(CMP_LITLEN_SYMBOLS, 0);
    litFreq['a'] = 1;
    litFreq[256] = 1;
    std::vector<CmpHuffCode> lit(CMP_LITLEN_SYMBOLS);
    CmpHuffBuild(lit.data(), CMP_LITLEN_SYMBOLS, litFreq.data(), &w);
    std::vector<u32> distFreq(CMP_DIST_SYMBOLS, 0);
    distFreq[20] = 1;
    std::vector<CmpHuffCode> dist(CMP_DIST_SYMBOLS);
    CmpHuffBuild(dist.data(), CMP_DIST_SYMBOLS, distFreq.data(), &w);
    w.Write(4, 15);   // up to 65536 symbols
    for (u32 i = 0; i < before; ++i)
        CmpHuffWrite(&w, lit['a']);
    CmpHuffWrite(&w, lit[256]);
    CmpHuffWrite(&w, dist[20]);
    w.Write(9, 0);
    for (u32 i = 0; i < after; ++i)
        CmpHuffWrite(&w, lit['a']);
    w.Flush();
    EXPECT_FALSE(w.Overflowed());
    buf.resize(w.BytesStored());
    return buf;
}

TEST(CmpDamaged, DistanceOneByteTooFarFailsInEveryPartOfTheLoop) {
    for (bool plain : kCopies) {
        CCopyScope copy(plain);
        SCOPED_TRACE(plain ? "the plain copy" : "the chosen copy");
        // The match at distance 1025 is valid after 1025 bytes and corrupt after
        // 1024, with much output and input still to come (the fast loop) or with
        // the match near the end of both (the careful loop).
        for (u32 after : {0u, 5u, 4000u}) {
            for (u32 before : {1024u, 1025u}) {
                SCOPED_TRACE(testing::Message() << "before " << before << " after " << after);
                Bytes block = FarMatchBlock(before, after);
                u32 outBytes = before + 3 + after;
                ASSERT_LT(block.size(), outBytes);
                Bytes back;
                bool ok = Decompress(block, outBytes, &back);
                EXPECT_EQ(ok, before == 1025u);
                if (ok) {
                    EXPECT_TRUE(back == Bytes(outBytes, 'a'));
                }
                // One byte less output room: the match or a literal no longer fits.
                EXPECT_FALSE(Decompress(block, outBytes - 1, &back) && before == 1025u && after == 0u);
            }
        }
    }
}

namespace {

// A dictionary block of one token block written by hand, with its expected
// output: literals as history, then one window match for each
// distance (lengths taking turns), a literal after each, then trailer
// literals (so that the matches are decoded by the fast token loop when the
// trailer is long, and by the careful one at the end when it is short). The
// distance code is built from distFreq. With onlyLength every match has that
// length, whose code is made as frequent as a literal.
struct CHandTokens {
    Bytes block;
    Bytes expected;
};

CHandTokens MatchesBlock(const std::vector<u32>& distFreq, const std::vector<u32>& distances, u32 trailer,
                         u32 onlyLength = 0) {
    const u32 minWindow = 3;
    u32 history = 16;
    for (u32 d : distances)
        history = std::max(history, d + 16);
    CHandTokens r;
    r.block.assign(2 * (history + trailer) + 64 * distances.size() + 4096, 0);
    CCmpBitWriter w;
    w.Init(r.block.data(), u32(r.block.size()));
    w.Write(4, CMP_METHOD_DICTIONARY);
    w.Write(4, minWindow - 1);
    // Literals are 16 values with short codes (so that the block is smaller
    // than its output), in random order (so that a wrong distance shows).
    std::vector<u32> litFreq(CMP_LITLEN_SYMBOLS, 1);
    for (u32 b = 0; b < 16; ++b)
        litFreq[b] = 4096;
    if (onlyLength)
        litFreq[256 + s_codeLength[onlyLength - minWindow]] = 4096;
    std::vector<CmpHuffCode> lit(CMP_LITLEN_SYMBOLS);
    CmpHuffBuild(lit.data(), CMP_LITLEN_SYMBOLS, litFreq.data(), &w);
    if (onlyLength) {
        const u32 lc = s_codeLength[onlyLength - minWindow];
        EXPECT_EQ(lit[256 + lc].bitCount + s_extraBitsLength[lc], CMP_HUFF_FAST_BITS) << "length " << onlyLength;
    }
    std::vector<u32> freq = distFreq;
    freq.resize(CMP_DIST_SYMBOLS, 0);
    std::vector<CmpHuffCode> dist(CMP_DIST_SYMBOLS);
    CmpHuffBuild(dist.data(), CMP_DIST_SYMBOLS, freq.data(), &w);
    w.Write(4, 15);   // up to 65536 tokens
    std::mt19937 rng(history + trailer);
    auto literal = [&](u8 b) {
        CmpHuffWrite(&w, lit[b]);
        r.expected.push_back(b);
    };
    for (u32 i = 0; i < history; ++i)
        literal(u8(rng() % 16));
    static const u32 lengths[] = {3, 4, 10, 16, 17, 40, 100, 258};
    u32 turn = 0;
    for (u32 d : distances) {
        const u32 length = onlyLength ? onlyLength : lengths[turn++ % (sizeof(lengths) / sizeof(lengths[0]))];
        const u32 lv = length - minWindow;
        const u32 lc = s_codeLength[lv];
        CmpHuffWrite(&w, lit[256 + lc]);
        w.Write(s_extraBitsLength[lc], lv - s_lengthBase[lc]);
        const u32 v = d - 1;
        const u32 dc = CmpDistanceCode(v);
        EXPECT_GT(freq[dc], 0u) << "distance " << d << " has no code";
        CmpHuffWrite(&w, dist[dc]);
        w.Write(CmpDistanceExtraBits(dc), v - CmpDistanceBase(dc));
        for (u32 i = 0; i < length; ++i)
            r.expected.push_back(r.expected[r.expected.size() - d]);
        literal(u8(rng() % 16));
    }
    for (u32 i = 0; i < trailer; ++i)
        literal(u8(rng() % 16));
    w.Flush();
    EXPECT_FALSE(w.Overflowed());
    r.block.resize(w.BytesStored());
    return r;
}

// The least, a middle and the greatest distance of each code in [first, last].
std::vector<u32> DistancesOfCodes(u32 first, u32 last) {
    std::vector<u32> d;
    for (u32 c = first; c <= last; ++c) {
        const u32 base = CmpDistanceBase(c), span = 1u << CmpDistanceExtraBits(c);
        for (u32 v : {base, base + span / 2, base + span - 1})
            d.push_back(v + 1);
    }
    return d;
}

}  // namespace

TEST(CmpRoundTrip, DistanceCodesOfEveryShape) {
    for (bool plain : kCopies) {
        CCopyScope copy(plain);
        SCOPED_TRACE(plain ? "the plain copy" : "the chosen copy");
        // The fast loop takes a distance from its own slot table: a code of up
        // to 9 bits with its extra bits in one step, longer codes, zero-bit
        // codes and codes that take more than 22 bits with their extra bits
        // (a 9-bit code of the far codes 30 and 31) through the code itself.
        // Every shape, with the matches in the fast loop and at the careful end.
        std::vector<u32> fibonacci(30);
        fibonacci[0] = fibonacci[1] = 1;
        for (u32 c = 2; c < 30; ++c)
            fibonacci[c] = fibonacci[c - 1] + fibonacci[c - 2];
        std::vector<u32> reversed(fibonacci.rbegin(), fibonacci.rend());
        std::vector<u32> only0(1, 1), only3(4, 0), only20(21, 0), only29(30, 0);
        only3[3] = only20[20] = only29[29] = 1;
        // Codes 0 to 7 of 1 to 8 bits, codes 29 and 30 of 9 bits.
        std::vector<u32> far9(31, 0);
        for (u32 c = 0; c < 8; ++c)
            far9[c] = 1u << (8 - c);
        far9[29] = far9[30] = 1;
        std::vector<u32> far9Distances = DistancesOfCodes(0, 7);
        for (u32 d : DistancesOfCodes(29, 30))
            far9Distances.push_back(d);
        // Many of them, each after a length that takes the most bits a fast
        // table entry holds (a 5-bit code and 5 extra bits): some start at
        // every place in the bit buffer.
        std::vector<u32> manyFar9;
        for (u32 i = 0; i < 150; ++i)
            for (u32 d : DistancesOfCodes(29, 30))
                manyFar9.push_back(d);
        struct SCase {
            const char* name;
            std::vector<u32> freq;
            std::vector<u32> distances;
            u32 onlyLength = 0;
        } cases[] = {
            {"one zero-bit code, distance 1", only0, {1, 1, 1, 1, 1, 1, 1, 1}},
            {"one zero-bit code, distance 4", only3, {4, 4, 4, 4, 4, 4, 4, 4}},
            {"one zero-bit code, 9 extra bits", only20, DistancesOfCodes(20, 20)},
            {"one zero-bit code, 13 extra bits", only29, DistancesOfCodes(29, 29)},
            {"all codes of 5 bits", std::vector<u32>(30, 1), DistancesOfCodes(0, 29)},
            {"codes of 1 to 29 bits, long ones for far distances", fibonacci, DistancesOfCodes(0, 29)},
            {"codes of 1 to 29 bits, long ones for near distances", reversed, DistancesOfCodes(0, 29)},
            {"9-bit codes with 13 and 14 extra bits", far9, far9Distances},
            {"9-bit codes with 13 and 14 extra bits after 10-bit lengths", far9, manyFar9, 140},
        };
        for (const SCase& c : cases) {
            for (u32 trailer : {0u, 3u, 5000u}) {
                SCOPED_TRACE(testing::Message() << c.name << ", trailer " << trailer);
                const CHandTokens t = MatchesBlock(c.freq, c.distances, trailer, c.onlyLength);
                ASSERT_LT(t.block.size(), t.expected.size());
                Bytes back;
                ASSERT_TRUE(Decompress(t.block, u32(t.expected.size()), &back));
                EXPECT_TRUE(back == t.expected);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// [SECTION] Exact layout

TEST(CmpLayout, SixtyFourZeroBytesGiveTheExpectedBits) {
    // Tokens: literal 0, then a window match of 63 at distance 1. The
    // literal/length alphabet uses symbols 0 and 256 + code(60) = 275, one
    // bit each (symbol 0 = "1", symbol 275 = "0"); the distance alphabet has
    // only symbol 0, with a zero-bit code.
    Bytes expect(64, 0);
    CCmpBitWriter w;
    w.Init(expect.data(), 64);
    w.Write(4, CMP_METHOD_DICTIONARY);
    w.Write(4, 2);
    w.Write(16, 276);
    CmpHuffWrite(&w, CmpHuffPairCode(0 * 32 + 1));      // symbol 275: length 1
    for (int i = 0; i < 34; ++i)
        CmpHuffWrite(&w, CmpHuffPairCode(7 * 32 + 0));  // 272 symbols without a code
    CmpHuffWrite(&w, CmpHuffPairCode(1 * 32 + 0));      // two more
    CmpHuffWrite(&w, CmpHuffPairCode(0 * 32 + 1));      // symbol 0: length 1
    w.Write(16, 1);
    CmpHuffWrite(&w, CmpHuffPairCode(0));               // distance symbol 0: length 0
    w.Write(4, 0);                                      // one group of 4096 symbols
    w.Write(1, 1);                                      // literal 0
    w.Write(1, 0);                                      // length code 19 ...
    w.Write(3, 60 - 56);                                // ... its extra bits
    w.Flush();                                          // distance: no bits at all
    expect.resize(w.BytesStored());
    ASSERT_EQ(expect.size(), 32u);

    Bytes src(64, 0);
    Bytes block = Compress(src);
    EXPECT_TRUE(block == expect);
    Bytes back;
    ASSERT_TRUE(Decompress(block, 64, &back));
    EXPECT_TRUE(back == src);
}

namespace {

// A dictionary block of one token block whose literal/length table has the
// given lengths (declared with S symbols), a one-symbol distance table, and
// then plenty of one bits.
Bytes HandBlock(u32 method, const std::vector<u8>& litLenLengths, u32 S) {
    Bytes buf(4096, 0);
    CCmpBitWriter w;
    w.Init(buf.data(), u32(buf.size()));
    w.Write(4, method);
    w.Write(4, 2);
    if (method == CMP_METHOD_DELTA)
        w.Write(4, 5);
    w.Write(16, S);
    for (int s = int(S) - 1; s >= 0; --s)
        CmpHuffWrite(&w, CmpHuffPairCode(s < int(litLenLengths.size()) ? litLenLengths[s] : 0));
    w.Write(16, 1);
    CmpHuffWrite(&w, CmpHuffPairCode(0));
    if (method == CMP_METHOD_DELTA) {
        w.Write(16, 1);
        CmpHuffWrite(&w, CmpHuffPairCode(0));
    }
    w.Write(4, 0);
    for (int i = 0; i < 70; ++i)
        w.Write(16, 0xffff);
    w.Flush();
    buf.resize(w.BytesStored());
    return buf;
}

}  // namespace

TEST(CmpDamaged, MalformedTablesFailTheBlock) {
    Bytes back;
    // Sound: symbols 'a' and 'b' with one bit each; the one bits give 'a's.
    std::vector<u8> two(256, 0);
    two['a'] = 1;
    two['b'] = 1;
    ASSERT_TRUE(Decompress(HandBlock(CMP_METHOD_DICTIONARY, two, 256), 1000, &back));
    EXPECT_TRUE(back == Bytes(1000, 'a'));
    // Over-full: three one-bit codes.
    std::vector<u8> over = two;
    over['c'] = 1;
    EXPECT_FALSE(Decompress(HandBlock(CMP_METHOD_DICTIONARY, over, 256), 1000, &back));
    // Under-full: one one-bit code and one two-bit code.
    std::vector<u8> under = two;
    under['b'] = 2;
    EXPECT_FALSE(Decompress(HandBlock(CMP_METHOD_DICTIONARY, under, 256), 1000, &back));
    // Symbols past the dictionary alphabet (285) and the delta alphabet (314).
    std::vector<u8> past(300, 0);
    past[285] = 1;
    past['a'] = 1;
    EXPECT_FALSE(Decompress(HandBlock(CMP_METHOD_DICTIONARY, past, 286), 1000, &back));
    EXPECT_TRUE(Decompress(HandBlock(CMP_METHOD_DELTA, past, 286), 1000, &back));   // 285 is a delta length
    EXPECT_TRUE(back == Bytes(1000, 'a'));
    std::vector<u8> pastDelta(320, 0);
    pastDelta[314] = 1;
    pastDelta['a'] = 1;
    EXPECT_FALSE(Decompress(HandBlock(CMP_METHOD_DELTA, pastDelta, 315), 1000, &back));
    // An empty literal/length table has nothing to decode.
    EXPECT_FALSE(Decompress(HandBlock(CMP_METHOD_DICTIONARY, {}, 0), 1000, &back));
}

// ---------------------------------------------------------------------------
// [SECTION] Identical output
//
// Compressed bytes pinned: the digest of every block below was taken from the
// coder before its search was made faster, so any change of the tokens it
// chooses (or of how they are written) shows here. Each input is also
// decompressed back. To print the digests of the current coder (after a
// deliberate format change):
// ZX_CMP_GOLDEN_PRINT=1 test_services --gtest_filter=CmpGolden.*

namespace {

typedef std::vector<u8> GoldenBytes;

// 64-bit FNV-1a over the block, then its size.
u64 GoldenDigest(const GoldenBytes& b) {
    u64 h = 14695981039346656037ull;
    for (u8 c : b)
        h = (h ^ c) * 1099511628211ull;
    u64 n = b.size();
    for (u32 i = 0; i < 8; ++i)
        h = (h ^ u8(n >> (8 * i))) * 1099511628211ull;
    return h;
}

struct CGoldenGen {
    u64 s;
    explicit CGoldenGen(u64 start) : s(start) {}
    u32 Next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return u32(s >> 33);
    }
};

GoldenBytes GoldenNoise(size_t n, u64 start) {
    CGoldenGen g(start);
    GoldenBytes b(n);
    for (auto& x : b)
        x = u8(g.Next() >> 7);
    return b;
}

// Word text with a skewed word choice, line breaks and repeated phrases.
GoldenBytes GoldenText(size_t n, u64 start) {
    static const char* words[] = {"the", "of", "and", "to", "in", "a", "is", "that", "for", "it",
                                  "engine", "context", "event", "handler", "texture", "material",
                                  "archive", "stream", "window", "script", "function", "return",
                                  "value", "module", "device", "buffer", "vertex", "shader", "\n"};
    const u32 nwords = u32(sizeof(words) / sizeof(words[0]));
    CGoldenGen g(start);
    GoldenBytes b;
    while (b.size() < n) {
        u32 r = g.Next();
        u32 i = (r % 1000) * (r % 1000) / (1000000 / nwords + 1);
        if (i >= nwords)
            i = r % nwords;
        b.insert(b.end(), words[i], words[i] + std::strlen(words[i]));
        b.push_back(g.Next() % 16 ? ' ' : ',');
    }
    b.resize(n);
    return b;
}

// Records of floats, packed normals and indices that change slowly.
GoldenBytes GoldenBinary(size_t n, u64 start) {
    CGoldenGen g(start);
    GoldenBytes b;
    u32 v = 0;
    while (b.size() < n) {
        float pos[3] = {float(v % 64) * 0.25f, float(v / 64 % 64) * 0.25f, float(g.Next() % 16) * 0.001f};
        u32 normal = 0x7f7f0000u | (g.Next() & 0x0f0f);
        u16 idx[4] = {u16(v), u16(v + 1), u16(v + 64), u16(v + 65)};
        const u8* p = reinterpret_cast<const u8*>(pos);
        b.insert(b.end(), p, p + sizeof(pos));
        p = reinterpret_cast<const u8*>(&normal);
        b.insert(b.end(), p, p + 4);
        p = reinterpret_cast<const u8*>(idx);
        b.insert(b.end(), p, p + sizeof(idx));
        ++v;
    }
    b.resize(n);
    return b;
}

GoldenBytes GoldenRuns(size_t n) {
    GoldenBytes b;
    u32 k = 0;
    while (b.size() < n) {
        size_t run = 1 + (k * 7919u) % 1000;
        b.insert(b.end(), run, u8('a' + k % 5));
        ++k;
    }
    b.resize(n);
    return b;
}

GoldenBytes GoldenFile(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    return GoldenBytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The source tree's root, from this file's path.
std::filesystem::path GoldenSourceRoot() {
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
}

struct CGoldenCase {
    std::string name;
    GoldenBytes data;
    GoldenBytes old;   // empty: the dictionary method
};

// An old version of data: every 997th byte changed and, in longer data, ten
// bytes cut out after the first 50 (so the delta method is chosen).
GoldenBytes GoldenOldVersion(const GoldenBytes& data) {
    GoldenBytes old = data;
    for (size_t i = 0; i < old.size(); i += 997)
        old[i] ^= 0x5a;
    if (old.size() > 100)
        old.erase(old.begin() + 50, old.begin() + 60);
    return old;
}

std::vector<CGoldenCase> GoldenCases() {
    std::vector<CGoldenCase> cases;
    const u8* old = FuzzCompressOldVersion();
    auto add = [&](const std::string& name, GoldenBytes data) {
        GoldenBytes oldVersion = GoldenOldVersion(data);
        cases.push_back({name, data, {}});
        cases.push_back({name + "+old", std::move(data), std::move(oldVersion)});
    };
    add("empty", {});
    add("one byte", {u8('x')});
    add("three bytes", {1, 2, 3});
    add("eight equal", GoldenBytes(8, 7));
    add("noise 4K", GoldenNoise(4096, 1));
    add("noise 300K", GoldenNoise(300000, 2));
    add("zeros 1M", GoldenBytes(1 << 20, 0));
    add("runs 400K", GoldenRuns(400000));
    add("text 64K", GoldenText(65536, 3));
    add("text 3M", GoldenText(3 << 20, 4));
    add("binary 64K", GoldenBinary(65536, 5));
    add("binary 2M", GoldenBinary(2 << 20, 6));
    // The old version itself, with a few bytes changed and inserted.
    GoldenBytes edited(old, old + FUZZ_COMPRESS_OLD_BYTES);
    for (size_t i = 0; i < edited.size(); i += 333)
        edited[i] ^= 0x21;
    edited.insert(edited.begin() + 1000, {'n', 'e', 'w'});
    cases.push_back({"edited fuzz old", edited, GoldenBytes(old, old + FUZZ_COMPRESS_OLD_BYTES)});
    // The starting corpora of the compression fuzz targets, in name order.
    for (const char* dir : {"fuzz_compress", "fuzz_decompress"}) {
        std::vector<std::filesystem::path> files;
        for (const auto& e : std::filesystem::directory_iterator(GoldenSourceRoot() / "fuzz" / "corpus" / dir))
            files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files)
            add(std::string(dir) + "/" + f.filename().string(), GoldenFile(f));
    }
    return cases;
}

// Digests of the blocks, in the order of GoldenCases().
const u64 s_goldenDigests[] = {
    0xa8c7f832281a39c5ull,   // empty (0 -> 0)
    0xa8c7f832281a39c5ull,   // empty+old (0 -> 0)
    0x064c67a99b86b3c6ull,   // one byte (1 -> 1)
    0x064c67a99b86b3c6ull,   // one byte+old (1 -> 1)
    0xd8bc027233a63aa8ull,   // three bytes (3 -> 3)
    0xd8bc027233a63aa8ull,   // three bytes+old (3 -> 3)
    0x2337d00d108abc25ull,   // eight equal (8 -> 8)
    0x2337d00d108abc25ull,   // eight equal+old (8 -> 8)
    0xfc0ffae30dcfe0efull,   // noise 4K (4096 -> 4096)
    0xbda34f9dbc4b2ccbull,   // noise 4K+old (4096 -> 84)
    0xb726d4541d714f24ull,   // noise 300K (300000 -> 300000)
    0x21f08407ea0f0b75ull,   // noise 300K+old (300000 -> 1008)
    0x2ff8be963ef32385ull,   // zeros 1M (1048576 -> 544)
    0xde113392fb196c4cull,   // zeros 1M+old (1048576 -> 544)
    0x991c0795948aa902ull,   // runs 400K (400000 -> 1808)
    0x7438b78f335540f9ull,   // runs 400K+old (400000 -> 2072)
    0xcc090cb6a17ab0d0ull,   // text 64K (65536 -> 14136)
    0xb8381c1215786019ull,   // text 64K+old (65536 -> 488)
    0x9d07b02f870b65f1ull,   // text 3M (3145728 -> 656304)
    0x62f37879bbd9a866ull,   // text 3M+old (3145728 -> 250120)
    0x85c9ef6c8457a32eull,   // binary 64K (65536 -> 29492)
    0x88bea52e720e68caull,   // binary 64K+old (65536 -> 252)
    0xba11c2722ad1adefull,   // binary 2M (2097152 -> 939592)
    0xb88ddf9d7d6d69eeull,   // binary 2M+old (2097152 -> 6840)
    0xc5bbbf6309b1bb5aull,   // edited fuzz old (4099 -> 128)
    0x8a8bc4a0d3fe9046ull,   // fuzz_compress/binary (301 -> 301)
    0x35d3d6c2e1c3c63full,   // fuzz_compress/binary+old (301 -> 60)
    0x609b08aa2f8886f9ull,   // fuzz_compress/delta (842 -> 208)
    0xd8c28e99c1717523ull,   // fuzz_compress/delta+old (842 -> 56)
    0x749c22b6f6fe2581ull,   // fuzz_compress/small (13 -> 13)
    0x749c22b6f6fe2581ull,   // fuzz_compress/small+old (13 -> 13)
    0x9768f69e7a9b17d7ull,   // fuzz_compress/text (541 -> 76)
    0xd2bf40b6e2f86db9ull,   // fuzz_compress/text+old (541 -> 48)
    0x8d7e3caac2e2c1efull,   // fuzz_compress/zeros (601 -> 36)
    0x1da84608c6c2e4ffull,   // fuzz_compress/zeros+old (601 -> 40)
    0x5e83a620eb79f89cull,   // fuzz_decompress/binary (1181 -> 1181)
    0xc3674f8f2d42f851ull,   // fuzz_decompress/binary+old (1181 -> 64)
    0x2b4a2ddb9501dd69ull,   // fuzz_decompress/delta (177 -> 177)
    0xc2fa6c97b5b1338cull,   // fuzz_decompress/delta+old (177 -> 60)
    0xd2d6e706d186cc00ull,   // fuzz_decompress/mixed (481 -> 481)
    0xb0ed592214820daaull,   // fuzz_decompress/mixed+old (481 -> 64)
    0x72757d9e48f24c97ull,   // fuzz_decompress/small (105 -> 105)
    0x88ad7ab8c6fdccffull,   // fuzz_decompress/small+old (105 -> 56)
    0x8ada2508b1ddc4b0ull,   // fuzz_decompress/text (281 -> 281)
    0xda21a85a94e46fa6ull,   // fuzz_decompress/text+old (281 -> 60)
    0x3c5670836edb217dull,   // fuzz_decompress/zeros (41 -> 41)
    0x3c5670836edb217dull,   // fuzz_decompress/zeros+old (41 -> 41)
};

}  // namespace

TEST(CmpGolden, BlocksAreByteIdenticalToTheReferenceCoder) {
    const bool print = std::getenv("ZX_CMP_GOLDEN_PRINT") != nullptr;
    std::vector<CGoldenCase> cases = GoldenCases();
    ASSERT_GT(cases.size(), 30u);   // the fuzz corpora were found
    if (!print) {
        ASSERT_EQ(cases.size(), sizeof(s_goldenDigests) / sizeof(s_goldenDigests[0]));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const CGoldenCase& c = cases[i];
        SCOPED_TRACE(c.name);
        const u32 n = u32(c.data.size());
        GoldenBytes block(n ? n : 1);
        u32 blockBytes = 0;
        const u8* oldData = c.old.empty() ? nullptr : c.old.data();
        const u32 oldBytes = u32(c.old.size());
        CmpCompress(block.data(), &blockBytes, c.data.data(), n, oldData, oldBytes, 0);
        ASSERT_LE(blockBytes, n);
        block.resize(blockBytes);
        GoldenBytes back(n ? n : 1);
        ASSERT_TRUE(CmpDecompress(back.data(), n, block.data(), blockBytes, oldData, oldBytes));
        back.resize(n);
        EXPECT_TRUE(back == c.data);
        const u64 digest = GoldenDigest(block);
        if (print)
            std::printf("    0x%016llxull,   // %s (%u -> %u)\n", (unsigned long long)digest, c.name.c_str(), n,
                        blockBytes);
        else
            EXPECT_EQ(digest, s_goldenDigests[i]) << "block of " << blockBytes << " bytes";
    }
}
