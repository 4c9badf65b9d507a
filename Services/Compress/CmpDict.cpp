// The dictionary coder: hash-chain LZ77 with lazy evaluation over a 32768-byte
// window, and in the delta method an index over the whole old version.
#include "Services/Compress/CmpDict.h"

#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Services/Compress/CmpHuff.h"
#include "Services/Compress/CmpTables.h"

namespace {

constexpr u32 TOKENS_PER_GROUP    = 4096;     // symbol count field unit
constexpr u32 MAX_BLOCK_TOKENS    = 65536;
constexpr u32 MATCH_CHECK_LIMIT   = 5120;
constexpr u32 MAX_PROBES          = 256;
constexpr u32 PROBE_CHECK         = 64;
constexpr u32 GOOD_LENGTH         = 10;       // window: stop probing past 64 when this long
constexpr u32 GOOD_LENGTH_DELTA   = 13;       // old version: the same
constexpr u32 WINDOW_HASH_MASK    = 0x7fff;
constexpr u32 DELTA_HASH_SIZE     = 0x40000;
constexpr i32 WINDOW_EMPTY        = -32769;   // more than a window behind any position
constexpr u32 DELTA_NEAR          = CMP_MIN_LENGTH_DELTA + 255;   // 261

inline u32 WindowHash(const u8* p) {
    return (g_hashByteTable[p[0]] + g_hashByteTable[p[1]] + g_hashByteTable[p[2]]) & WINDOW_HASH_MASK;
}

inline u32 DeltaHash(const u8* p) {
    u32 h = g_hashByteTable[p[0]] + g_hashByteTable[p[1]] + g_hashByteTable[p[2]] +
            g_hashByteTable[p[3]] + g_hashByteTable[p[4]] + g_hashByteTable[p[5]];
    return h & (DELTA_HASH_SIZE - 1);
}

// Number of equal bytes of a and b from start, up to limit.
inline u32 MatchLength(const u8* a, const u8* b, u32 start, u32 limit) {
    u32 len = start;
    while (len + 8 <= limit) {
        u64 x, y;
        std::memcpy(&x, a + len, 8);
        std::memcpy(&y, b + len, 8);
        u64 diff = x ^ y;
        if (diff)
            return len + u32(__builtin_ctzll(diff)) / 8;
        len += 8;
    }
    while (len < limit && a[len] == b[len])
        len++;
    return len;
}

// Tokens of the current token block with their symbol frequencies.
class CCmpTokenBuffer {
public:
    CCmpTokenBuffer(CCmpBitWriter* writer, bool delta, u32 sourceBytes, ICmpDictObserver* observer)
        : m_writer(writer), m_observer(observer), m_delta(delta) {
        u32 cap = sourceBytes < MAX_BLOCK_TOKENS ? sourceBytes + 1 : MAX_BLOCK_TOKENS;
        m_tokens = static_cast<u16*>(MEMALLOC(cap * sizeof(u16)));
        m_distances = static_cast<u16*>(MEMALLOC(cap * sizeof(u16)));
        m_deltas = delta ? static_cast<i32*>(MEMALLOC(cap * sizeof(i32))) : nullptr;
        m_litLenSize = delta ? CMP_LITLEN_SYMBOLS_DELTA : CMP_LITLEN_SYMBOLS;
        Clear();
    }

    ~CCmpTokenBuffer() {
        MemFree(m_tokens);
        MemFree(m_distances);
        MemFree(m_deltas);
    }

    void AddLiteral(u32 literal) {
        ASSERT(literal < 0x100);
        ASSERT(literal < arrsize(m_litLenFreq));
        m_tokens[m_tokenCount++] = u16(literal);
        m_litLenFreq[literal]++;
        if (m_observer)
            m_observer->OnToken(CmpDictToken{CMP_TOKEN_LITERAL, literal, 0});
        Check();
    }

    // length value = length - 3, distance value = distance - 1
    void AddWindowMatch(u32 lengthValue, u32 distanceValue) {
        ASSERT(lengthValue < arrsize(s_codeLength));
        u32 litLenCode = 256 + s_codeLength[lengthValue];
        u32 distCode = CmpDistanceCode(distanceValue);
        ASSERT(litLenCode < arrsize(m_litLenFreq));
        ASSERT(distCode < arrsize(m_distWindowFreq));
        m_tokens[m_tokenCount++] = u16(256 + lengthValue);
        m_distances[m_distanceCount++] = u16(distanceValue);
        m_litLenFreq[litLenCode]++;
        m_distWindowFreq[distCode]++;
        if (m_observer)
            m_observer->OnToken(CmpDictToken{CMP_TOKEN_WINDOW, lengthValue + CMP_MIN_LENGTH,
                                             i32(distanceValue + 1)});
        Check();
    }

    // length value = length - 6
    void AddDeltaMatch(u32 lengthValue, i32 delta) {
        ASSERT(lengthValue < arrsize(s_codeLength));
        u32 litLenCode = 256 + CMP_LENGTH_CODES + s_codeLength[lengthValue];
        u32 distCode = DeltaSymbol(delta);
        ASSERT(litLenCode < arrsize(m_litLenFreq));
        ASSERT(distCode < arrsize(m_distDeltaFreq));
        m_tokens[m_tokenCount++] = u16(512 + lengthValue);
        m_deltas[m_deltaCount++] = delta;
        m_litLenFreq[litLenCode]++;
        m_distDeltaFreq[distCode]++;
        if (m_observer)
            m_observer->OnToken(CmpDictToken{CMP_TOKEN_DELTA, lengthValue + CMP_MIN_LENGTH_DELTA, delta});
        Check();
    }

    void Flush();

private:
    static u32 Magnitude(i32 delta) { return delta < 0 ? 0u - u32(delta) : u32(delta); }

    static u32 DeltaSymbol(i32 delta) {
        u32 code = CmpDistanceCode(Magnitude(delta));
        return delta > 0 ? 2 * code : 2 * code + 1;
    }

    // Ends the token block at 65536 tokens, or at a multiple of 4096 tokens
    // when matches have become frequent.
    void Check() {
        if (m_tokenCount % TOKENS_PER_GROUP)
            return;
        if (m_tokenCount == MAX_BLOCK_TOKENS) {
            Flush();
            return;
        }
        u32 matches = m_distanceCount + m_deltaCount;
        if (2 * matches - m_matchesAtCheck >= MATCH_CHECK_LIMIT)
            Flush();
        else
            m_matchesAtCheck = matches;
    }

    void Clear() {
        m_tokenCount = 0;
        m_distanceCount = 0;
        m_deltaCount = 0;
        m_matchesAtCheck = 0;
        std::memset(m_litLenFreq, 0, sizeof(m_litLenFreq));
        std::memset(m_distWindowFreq, 0, sizeof(m_distWindowFreq));
        std::memset(m_distDeltaFreq, 0, sizeof(m_distDeltaFreq));
    }

    CCmpBitWriter* m_writer;
    ICmpDictObserver* m_observer;
    bool m_delta;
    u16* m_tokens;
    u16* m_distances;
    i32* m_deltas;
    u32 m_tokenCount;
    u32 m_distanceCount;
    u32 m_deltaCount;
    u32 m_matchesAtCheck;
    u32 m_litLenSize;
    u32 m_litLenFreq[CMP_LITLEN_SYMBOLS_DELTA];
    u32 m_distWindowFreq[CMP_DIST_SYMBOLS];
    u32 m_distDeltaFreq[CMP_DIST_DELTA_SYMBOLS];
};

void CCmpTokenBuffer::Flush() {
    if (!m_tokenCount)
        return;
    CmpHuffCode litLen[CMP_LITLEN_SYMBOLS_DELTA];
    CmpHuffCode distWindow[CMP_DIST_SYMBOLS];
    CmpHuffCode distDelta[CMP_DIST_DELTA_SYMBOLS];
    CmpHuffBuild(litLen, m_litLenSize, m_litLenFreq, m_writer);
    CmpHuffBuild(distWindow, CMP_DIST_SYMBOLS, m_distWindowFreq, m_writer);
    if (m_delta)
        CmpHuffBuild(distDelta, CMP_DIST_DELTA_SYMBOLS, m_distDeltaFreq, m_writer);

    u32 totalCode = (m_tokenCount + TOKENS_PER_GROUP - 1) / TOKENS_PER_GROUP - 1;
    ASSERT(totalCode < 0x10);
    m_writer->Write(4, totalCode);

    u32 d = 0, dd = 0;
    for (u32 i = 0; i < m_tokenCount; ++i) {
        u32 t = m_tokens[i];
        if (t < 256) {
            CmpHuffWrite(m_writer, litLen[t]);
        } else if (t < 512) {
            u32 l = t - 256;
            u32 c = s_codeLength[l];
            CmpHuffWrite(m_writer, litLen[256 + c]);
            m_writer->Write(s_extraBitsLength[c], l & ((1u << s_extraBitsLength[c]) - 1));
            u32 v = m_distances[d++];
            u32 dc = CmpDistanceCode(v);
            CmpHuffWrite(m_writer, distWindow[dc]);
            u32 extra = CmpDistanceExtraBits(dc);
            m_writer->Write(extra, v & ((1u << extra) - 1));
        } else {
            u32 l = t - 512;
            u32 c = s_codeLength[l];
            CmpHuffWrite(m_writer, litLen[256 + CMP_LENGTH_CODES + c]);
            m_writer->Write(s_extraBitsLength[c], l & ((1u << s_extraBitsLength[c]) - 1));
            i32 delta = m_deltas[dd++];
            u32 mag = Magnitude(delta);
            u32 sym = DeltaSymbol(delta);
            CmpHuffWrite(m_writer, distDelta[sym]);
            u32 extra = s_extraBitsDistanceDelta[sym];
            m_writer->Write(extra, mag & ((1u << extra) - 1));
        }
    }
    if (m_observer)
        m_observer->OnBlockEnd(m_tokenCount);
    Clear();
}

inline u32 Load32(const u8* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

inline u64 Load64(const u8* p) {
    u64 v;
    std::memcpy(&v, p, 8);
    return v;
}

// Hash chains over the last 32768 positions of the source, walked without
// their hash collisions. The window hash is a sum of byte values, so byte
// permutations share a chain. Each position is linked instead to the previous
// position with the same first three bytes (a chain per key hash, its own
// collisions passed over by comparing the kept bytes), and numbered within its
// window-hash chain: the probe count of the plain chain walk at a candidate is
// then the difference of two numbers, and the stop rules see exactly the
// counts they would see walking every entry.
//
// A candidate only counts when it is longer than the best match so far, so
// once the best is b bytes long only positions whose first b + 1 bytes equal
// the current ones matter. Each position is therefore also linked to the
// previous position with the same first 4, 6 and 8 bytes (by hash). The match
// that made the best b bytes long shares its first b bytes with the current
// position, so the walk goes on from it along the longest of those chains
// that b covers: the positions it passes over could not have been longer than
// b, and the ones it visits come in the same order (nearest first).
class CCmpWindowIndex {
public:
    CCmpWindowIndex(const u8* source, u32 sourceBytes) : m_source(source), m_size(sourceBytes) {
        m_chainCount = static_cast<u32*>(MEMALLOC(CMP_WINDOW_SIZE * sizeof(u32)));
        m_keyHead = static_cast<i32*>(MEMALLOC(LEVELS * KEY_HASH_SIZE * sizeof(i32)));
        m_links = static_cast<CLink*>(MEMALLOC(CMP_WINDOW_SIZE * sizeof(CLink)));
        m_back = static_cast<u16*>(MEMALLOC((LEVELS - 1) * CMP_WINDOW_SIZE * sizeof(u16)));
        for (u32 i = 0; i < CMP_WINDOW_SIZE; ++i)
            m_chainCount[i] = 0;
        for (u32 i = 0; i < LEVELS * KEY_HASH_SIZE; ++i)
            m_keyHead[i] = WINDOW_EMPTY;
    }
    ~CCmpWindowIndex() {
        MemFree(m_chainCount);
        MemFree(m_keyHead);
        MemFree(m_links);
        MemFree(m_back);
    }

    // Indexes positions pos .. pos + count - 1; a position needs four bytes
    // from it to the end of the source.
    void Insert(u32 pos, u32 count) {
        if (m_size < 4)
            return;
        u32 end = pos + count;
        if (end > m_size - 3)
            end = m_size - 3;
        for (u32 p = pos; p < end; ++p) {
            // The search at this position has usually hashed it already.
            u32 h = p == m_hashedPos ? m_hashed : WindowHash(m_source + p);
            u32 key = Load32(m_source + p);
            const u32 slot = p & WINDOW_HASH_MASK;
            m_links[slot] = CLink{Link(0, KeyHash3(key), p), u16(++m_chainCount[h]), key};
            m_back[slot] = Link(1, KeyHash4(key), p);
            // The longer keys only where eight bytes remain; the search only
            // follows them from such positions.
            if (p + 8 <= m_size) {
                const u64 key8 = Load64(m_source + p);
                m_back[CMP_WINDOW_SIZE + slot] = Link(2, KeyHash6(key8), p);
                m_back[2 * CMP_WINDOW_SIZE + slot] = Link(3, KeyHash8(key8), p);
            }
        }
    }

    // Longest match at pos (0 when none of at least 3 bytes), nearest first.
    u32 Search(u32 pos, u32* distance) {
        if (pos + 2 >= m_size)
            return 0;
        const u8* src = m_source;
        const u8* cur = src + pos;
        u32 best = 2;
        u32 bestDistance = 0;
        u32 limit = m_size - pos < CMP_MAX_LENGTH ? m_size - pos : CMP_MAX_LENGTH;
        m_hashedPos = pos;
        m_hashed = WindowHash(cur);
        const u32 newest = m_chainCount[m_hashed];
        const u32 curKey = pos + 4 <= m_size ? Load32(cur) : u32(cur[0]) | u32(cur[1]) << 8 | u32(cur[2]) << 16;
        // A candidate can only beat best if its bytes 0 .. best all match:
        // the first three (four once best >= 3) are compared in the link's
        // copy, and bytes best - 3 .. best in one 32-bit compare.
        // The heads of the longer keys: a search may start over from one of
        // them, and the insertion of this position updates them.
        const bool long8 = pos + 8 <= m_size;
        const u64 curKey8 = long8 ? Load64(cur) : 0;
        const i32* head4 = m_keyHead + KEY_HASH_SIZE + KeyHash4(curKey);
        const i32* head6 = m_keyHead + 2 * KEY_HASH_SIZE + KeyHash6(curKey8);
        const i32* head8 = m_keyHead + 3 * KEY_HASH_SIZE + KeyHash8(curKey8);
        __builtin_prefetch(head4);
        if (long8) {
            __builtin_prefetch(head6);
            __builtin_prefetch(head8);
        }
        u32 keyMask = 0xffffff;
        u32 curTail = 0;
        u32 probes = 0;   // the plain walk's count at the last candidate
        const u16* back = nullptr;   // the longer-key chain followed, if any
        i32 c = m_keyHead[KeyHash3(curKey)];
        for (;;) {
            if (i64(pos) - c > i64(CMP_WINDOW_SIZE))   // 64-bit: sources reach 2^31 - 1 bytes
                break;
            const u32 slot = u32(c) & WINDOW_HASH_MASK;
            const CLink link = m_links[slot];
            if (!((link.key ^ curKey) & 0xffffff)) {
                // In the window-hash chain: the probes up to this one, and the
                // stop rules at each of them (best has not changed since).
                const u32 at = ((newest - link.number) & 0xffff) + 1;   // fewer than 32768 apart
                const u32 lastCheck = at / PROBE_CHECK * PROBE_CHECK;
                if (lastCheck > probes && (best >= GOOD_LENGTH || lastCheck >= MAX_PROBES))
                    break;
                if (pos + best >= m_size)
                    break;
                probes = at;
                if (!((link.key ^ curKey) & keyMask) && (best < 3 || Load32(src + c + best - 3) == curTail)) {
                    u32 len = MatchLength(src + c, cur, 3, limit);
                    if (len > best) {
                        best = len;
                        bestDistance = pos - u32(c);
                        if (len == CMP_MAX_LENGTH)
                            break;
                        keyMask = 0xffffffff;
                        if (pos + best < m_size)
                            curTail = Load32(cur + best - 3);
                        // Go on along the longest chain whose key this
                        // match shares (it lies on that chain). Or, when the
                        // match is one byte shorter than a chain's key, along
                        // that chain from its head: a nearer position with
                        // best + 1 equal bytes would have been met before
                        // this one and been longer, so every position that
                        // can still win is older than c, and the ones newer
                        // than c on that chain (other keys of its hash) are
                        // passed over.
                        const i32* head = nullptr;
                        if (best >= 8 && u32(c) + 8 <= m_size) {
                            back = m_back + 2 * CMP_WINDOW_SIZE;
                        } else if (best == 7 && long8) {
                            back = m_back + 2 * CMP_WINDOW_SIZE;
                            head = head8;
                        } else if (best >= 6 && u32(c) + 8 <= m_size) {
                            back = m_back + CMP_WINDOW_SIZE;
                        } else if (best == 5 && long8) {
                            back = m_back + CMP_WINDOW_SIZE;
                            head = head6;
                        } else if (best >= 4) {
                            back = m_back;
                        } else if (pos + 4 <= m_size) {
                            back = m_back;
                            head = head4;
                        }
                        if (head) {
                            i32 n = *head;
                            while (n >= c) {
                                if (i64(pos) - n > i64(CMP_WINDOW_SIZE))
                                    break;
                                const u32 step = back[u32(n) & WINDOW_HASH_MASK];
                                n = step ? n - i32(step) : WINDOW_EMPTY;
                            }
                            c = n;
                            continue;
                        }
                    }
                }
            }
            const u32 step = back ? back[slot] : link.back;
            if (!step)
                break;   // the previous one is out of the window
            c -= i32(step);
        }
        if (!bestDistance)
            return 0;
        *distance = bestDistance;
        return best;
    }

private:
    static constexpr u32 KEY_HASH_BITS = 16;
    static constexpr u32 KEY_HASH_SIZE = 1u << KEY_HASH_BITS;
    static constexpr u32 LEVELS = 4;   // chains by the first 3, 4, 6 and 8 bytes

    struct CLink {
        u16 back;     // to the previous position with the same key hash (0: none in the window)
        u16 number;   // its number in its window-hash chain (from 1), low bits
        u32 key;      // the position's first four bytes
    };

    static u32 KeyHash3(u32 key) { return ((key & 0xffffff) * 2654435761u) >> (32 - KEY_HASH_BITS); }
    static u32 KeyHash4(u32 key) { return (key * 2246822519u) >> (32 - KEY_HASH_BITS); }
    static u32 KeyHash6(u64 key) {
        return u32(((key & 0xffffffffffffull) * 0x9E3779B185EBCA87ull) >> (64 - KEY_HASH_BITS));
    }
    static u32 KeyHash8(u64 key) { return u32((key * 0xC2B2AE3D27D4EB4Full) >> (64 - KEY_HASH_BITS)); }

    // Makes p the newest position of chain h of a level; the distance back
    // to the one before it (0: none in the window).
    u16 Link(u32 level, u32 h, u32 p) {
        i32& head = m_keyHead[level * KEY_HASH_SIZE + h];
        const i64 back = i64(p) - head;
        head = i32(p);
        return u16(back <= i64(CMP_WINDOW_SIZE) ? back : 0);
    }

    const u8* m_source;
    u32 m_size;
    u32* m_chainCount;   // positions inserted per window hash
    i32* m_keyHead;      // the newest position per key hash, per level
    CLink* m_links;
    u16* m_back;         // per level above the first: to the previous position
    u32 m_hashedPos = ~0u;
    u32 m_hashed = 0;
};

// Hash chains over every position of the old version.
class CCmpDeltaIndex {
public:
    CCmpDeltaIndex(const u8* old, u32 oldBytes) : m_old(old), m_oldSize(oldBytes) {
        m_head = static_cast<i32*>(MEMALLOC(DELTA_HASH_SIZE * sizeof(i32)));
        m_chain = static_cast<i32*>(MEMALLOC((oldBytes ? oldBytes : 1) * sizeof(i32)));
        for (u32 i = 0; i < DELTA_HASH_SIZE; ++i)
            m_head[i] = -1;
        for (u32 p = 0; p + 6 < oldBytes; ++p) {
            u32 h = DeltaHash(old + p);
            m_chain[p] = m_head[h];
            m_head[h] = i32(p);
        }
    }
    ~CCmpDeltaIndex() {
        MemFree(m_head);
        MemFree(m_chain);
    }

    // Longest match of the source at pos in the old version (0 when none of
    // at least 6 bytes); the highest old position wins a tie.
    u32 Search(const u8* source, u32 sourceBytes, u32 pos, u32* oldPos) const {
        if (pos + 5 >= sourceBytes)
            return 0;
        const u8* cur = source + pos;
        u32 best = 5;
        bool found = false;
        u32 probes = 0;
        i32 c = m_head[DeltaHash(cur)];
        while (c != -1) {
            probes++;
            if (!(probes % PROBE_CHECK) && (best >= GOOD_LENGTH_DELTA || probes >= MAX_PROBES))
                break;
            if (pos + best >= sourceBytes)
                break;
            u32 cu = u32(c);
            if (cu + best < m_oldSize && cu + best < sourceBytes && m_old[cu + best] == cur[best] &&
                std::memcmp(m_old + cu, cur, 6) == 0) {
                u32 limit = CMP_MAX_LENGTH_DELTA;
                if (sourceBytes - pos < limit)
                    limit = sourceBytes - pos;
                if (m_oldSize - cu < limit)
                    limit = m_oldSize - cu;
                u32 len = MatchLength(m_old + cu, cur, 6, limit);
                if (len > best) {
                    best = len;
                    *oldPos = cu;
                    found = true;
                    if (len == CMP_MAX_LENGTH_DELTA)
                        break;
                }
            }
            c = m_chain[cu];
        }
        return found ? best : 0;
    }

private:
    const u8* m_old;
    u32 m_oldSize;
    i32* m_head;
    i32* m_chain;
};

}  // namespace

void CmpDictCompress(CCmpBitWriter* writer, const u8* source, u32 sourceBytes, ICmpDictObserver* observer) {
    writer->Write(4, CMP_MIN_LENGTH - 1);
    CCmpTokenBuffer tokens(writer, false, sourceBytes, observer);
    CCmpWindowIndex window(source, sourceBytes);

    u32 pendingLength = 0;
    u32 pendingDistance = 0;
    u32 pos = 0;
    while (pos < sourceBytes) {
        u32 distance = 0;
        u32 spanLength = window.Search(pos, &distance);
        ASSERT(!spanLength || (spanLength >= CMP_MIN_LENGTH));
        if (pendingLength && pendingLength >= spanLength) {
            tokens.AddWindowMatch(pendingLength - CMP_MIN_LENGTH, pendingDistance - 1);
            window.Insert(pos, pendingLength - 1);
            pos += pendingLength - 1;
            pendingLength = 0;
            if (writer->Overflowed())
                return;   // the block cannot save anything: it is stored raw
            continue;
        }
        if (pendingLength)
            tokens.AddLiteral(source[pos - 1]);
        else if (!spanLength)
            tokens.AddLiteral(source[pos]);
        window.Insert(pos, 1);
        pendingLength = spanLength;
        pendingDistance = distance;
        pos++;
        if (writer->Overflowed())
            return;
    }
    tokens.Flush();
}

void CmpDictCompressDelta(CCmpBitWriter* writer, const u8* source, u32 sourceBytes,
                          const u8* oldSource, u32 oldSourceBytes, ICmpDictObserver* observer) {
    writer->Write(4, CMP_MIN_LENGTH - 1);
    writer->Write(4, CMP_MIN_LENGTH_DELTA - 1);
    CCmpTokenBuffer tokens(writer, true, sourceBytes, observer);
    CCmpDeltaIndex oldIndex(oldSource, oldSourceBytes);
    CCmpWindowIndex window(source, sourceBytes);

    // The pending match: a window match (distance) or a delta match (old
    // position and delta value), with the cursor value that follows it.
    bool pendingIsDelta = false;
    u32 pendingLength = 0;
    u32 pendingDistance = 0;
    i64 pendingOldPos = 0;
    i64 pendingDelta = 0;
    i64 pendingCursor = 0;

    i64 cursor = 0;
    i64 lastDeltaPos = 0;
    u32 pos = 0;
    while (pos < sourceBytes) {
        u32 oldPos = 0;
        u32 deltaLength = oldIndex.Search(source, sourceBytes, pos, &oldPos);
        u32 distance = 0;
        u32 windowLength = window.Search(pos, &distance);
        u32 longest = deltaLength > windowLength ? deltaLength : windowLength;

        if (pendingLength && pendingLength >= longest) {
            if (pendingIsDelta) {
                ASSERT(pendingDelta >= -0x7fffffffLL && pendingDelta <= 0x7fffffffLL);
                tokens.AddDeltaMatch(pendingLength - CMP_MIN_LENGTH_DELTA, i32(pendingDelta));
                lastDeltaPos = pendingOldPos;
            } else {
                tokens.AddWindowMatch(pendingLength - CMP_MIN_LENGTH, pendingDistance - 1);
            }
            window.Insert(pos, pendingLength - 1);
            cursor = pendingCursor;
            pos += pendingLength - 1;
            pendingLength = 0;
            if (writer->Overflowed())
                return;
            continue;
        }
        if (pendingLength)
            tokens.AddLiteral(source[pos - 1]);
        else if (!longest)
            tokens.AddLiteral(source[pos]);
        window.Insert(pos, 1);

        pendingLength = 0;
        if (longest) {
            if (windowLength >= deltaLength) {
                pendingIsDelta = false;
                pendingLength = windowLength;
                pendingDistance = distance;
                pendingCursor = cursor + windowLength;
            } else {
                pendingIsDelta = true;
                pendingLength = deltaLength;
                pendingOldPos = oldPos;
                pendingDelta = i64(oldPos) - cursor;
                i64 gap = pendingOldPos - lastDeltaPos;
                bool near = gap >= -i64(DELTA_NEAR) && gap <= i64(DELTA_NEAR);
                pendingCursor = near ? pendingOldPos + deltaLength : cursor + deltaLength;
            }
        }
        pos++;
        cursor++;
        if (writer->Overflowed())
            return;
    }
    tokens.Flush();
}
