// The compressor's blocks against a plain, slow model of the coder written
// step by step from the block format: bit-by-bit output, a rolling hash ring,
// hash chains, lazy evaluation, token blocks, Huffman trees with the JPEG
// length limit and canonical codes. The two must agree to the byte.
//
// Sections:
// [SECTION] The reference model
// [SECTION] Test data
// [SECTION] Agreement with the model
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "Core/Collections/Hash.h"
#include "Services/Compress/CmpApi.h"
#include "Services/Compress/CmpHuff.h"
#include "Services/Compress/CmpIo.h"
#include "Services/Compress/CmpTables.h"
#include "Support/TestSupport.h"

// ---------------------------------------------------------------------------
// [SECTION] The reference model

namespace {

typedef std::vector<u8> Bytes;

namespace model {

// Bit output: one bit at a time into 32-bit little-endian words; a word that
// would pass the end of the area is dropped.
struct BitOut {
    u8* buf;
    // Rounded down to whole words, since Store writes nothing smaller. An area of 103 bytes gives
    // an end of 100.
    u32 end;
    u32 pos = 0;
    u32 freeBits = 32;
    u32 rack = 0;
    BitOut(u8* b, u32 bytes) : buf(b), end(bytes & ~3u) {}
    // Fills the word from bit 31 downwards, so the first bit written is the highest. Writing the
    // value 2 in 4 bits leaves 0x20000000 in rack, which Store lays out as the bytes 00 00 00 20.
    void Bit(u32 b) {
        freeBits--;
        rack |= b << freeBits;
        if (!freeBits)
            Store();
    }
    void Write(u32 n, u32 v) {
        EXPECT_TRUE(n < 32 && (n == 0 || !(v >> n))) << n << " " << v;
        for (u32 i = n; i-- > 0;)
            Bit((v >> i) & 1);
    }
    void Store() {
        if (pos + 4 <= end) {
            buf[pos] = u8(rack);
            buf[pos + 1] = u8(rack >> 8);
            buf[pos + 2] = u8(rack >> 16);
            buf[pos + 3] = u8(rack >> 24);
            pos += 4;
        }
        // The word is reset even when it was dropped. An overfull stream therefore runs on with
        // pos stuck at end, and Compress reads that as a block that did not fit.
        rack = 0;
        freeBits = 32;
    }
    // Pads a partly filled word with zero bits. When no bits are pending it stores nothing, so an
    // exact fit gains no extra word.
    void Flush() {
        if (freeBits < 32)
            Store();
    }
};

// Ring of 8 prefix sums of the byte table.
struct Accum {
    // Slot i & 7 holds the sum of the table values of the bytes before position i, for the eight
    // positions starting at offset. Sums may wrap, because only differences between them are used.
    u32 ring[8] = {};
    u32 offset = 0;
    const u8* d = nullptr;
    u32 n = 0;
    void Start(const u8* data, u32 size) {
        d = data;
        n = size;
        u32 s = 0;
        ring[0] = 0;
        for (u32 k = 1; k < 8 && k <= n; ++k) {
            s += g_hashByteTable[d[k - 1]];
            ring[k] = s;
        }
        offset = 0;
    }
    // Valid only while p and p + len both lie in offset to offset + 7. Being a plain sum it
    // ignores byte order, so permuted bytes collide and callers have to compare the bytes
    // themselves.
    u32 Sum(u32 p, u32 len) const { return ring[(p + len) & 7] - ring[p & 7]; }
    // Must be called for each position in turn. The slot of prefix p is reused for prefix p + 8,
    // which is prefix p + 7 plus the table value of byte p + 7. Near the end that byte does not
    // exist and the slot keeps its old sum.
    void Pass(u32 p) {
        EXPECT_EQ(p, offset);
        offset++;
        if (u64(p) + 7 < n)
            ring[p & 7] = ring[(p + 7) & 7] + g_hashByteTable[d[p + 7]];
    }
};

// Indexed by length code and compared with the match length less its minimum, 3 for window and 6
// for delta matches. The last entry gives the longest match a code of its own without extra bits.
const u32 kLengthBase[29] = {0,  1,  2,  3,  4,  5,  6,  7,   8,   10,  12,  14,  16,  20, 24,
                             28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 255};

// Picks the last code whose base does not exceed l. For l = 100 that is code 22 with base 96,
// leaving 4 to be written in LengthExtra(22) = 4 bits.
u32 LengthCode(u32 l) {
    u32 c = 0;
    while (c + 1 < 29 && kLengthBase[c + 1] <= l)
        c++;
    return c;
}

u32 LengthExtra(u32 c) {
    if (c < 8 || c == 28)
        return 0;
    return (c - 8) / 4 + 1;
}

// Codes the position of the top bit and the bit below it. For 100 the top bit is 6 and the next is
// set, giving 13, with the low 5 bits left as extra bits. Values under 4 return early because the
// loop would not end for 0 and the shift by h - 1 would be invalid for 1.
u32 DistCode(u32 v) {
    if (v < 4)
        return v;
    u32 h = 31;
    while (!(v >> h))
        h--;
    return 2 * h + ((v >> (h - 1)) & 1);
}

u32 DistExtra(u32 code) { return code < 4 ? 0 : code / 2 - 1; }

struct Code {
    u32 bits = 0;
    u32 value = 0;
};

// Canonical codes: by length, then symbol; the first code of length 1 is 1,
// codes count down, and between lengths the next code is code * 2 + 1.
std::vector<Code> Canonical(const std::vector<u32>& lengths) {
    std::vector<Code> codes(lengths.size());
    u32 code = 1;
    for (u32 len = 1; len <= 31; ++len) {
        for (u32 s = 0; s < lengths.size(); ++s)
            if (lengths[s] == len) {
                codes[s].bits = len;
                codes[s].value = code;
                code--;
            }
        // Lengths 1, 2, 2 give the codes 1, 01 and 00. When the code space is full the countdown
        // wraps to all ones, and doubling plus one keeps it there.
        code = code * 2 + 1;
    }
    return codes;
}

const std::vector<Code>& PairCodes() {
    static std::vector<Code> s = Canonical(std::vector<u32>(s_pairCodeLengths, s_pairCodeLengths + 256));
    return s;
}

// Builds the codes of an alphabet and writes its code-length table.
std::vector<Code> Huffman(const std::vector<u32>& freq, BitOut* out) {
    // Trailing unused symbols are cut from the table. S goes out first, so the pairs that follow
    // need no end mark.
    u32 S = u32(freq.size());
    while (S && !freq[S - 1])
        S--;
    std::vector<u32> order;
    for (u32 s = 0; s < S; ++s)
        if (freq[s])
            order.push_back(s);
    // Stability matters: among equal counts the lower symbol stays first and gets the shorter or
    // equal length. Another order of ties would change the output bytes.
    std::stable_sort(order.begin(), order.end(), [&](u32 a, u32 b) { return freq[a] > freq[b]; });
    u32 n = u32(order.size());
    std::vector<u32> group(49, 0);
    if (n <= 1) {
        // With no symbol or just one there is no tree. A lone symbol is counted at depth 0, so k
        // starts past it below, its length stays 0 and its tokens cost no bits.
        group[0] = n;
    } else {
        struct Node {
            // 64 bits wide because sums of 32-bit counts can exceed 32 bits.
            u64 weight;
            // Index of the first of two adjacent children, or -1 for a leaf.
            int child;
        };
        std::vector<Node> nodes;
        u32 nextLeaf = 0;   // in ascending frequency
        u32 oldest = 0;
        auto leafWeight = [&](u32 i) { return u64(freq[order[n - 1 - i]]); };
        // A binary tree with n leaves has 2n - 1 nodes. Counts 1, 1, 2 produce the node weights 1,
        // 1, 2, 2, 4 in that order, the last being the root.
        while (nodes.size() < 2 * n - 1) {
            bool both = oldest + 2 <= nodes.size();
            // Nodes are appended in ascending weight, so the two oldest unmerged ones are the
            // lightest pair. The strict comparison takes the leaf on a tie, which affects the code
            // lengths. Testing nextLeaf == n first keeps leafWeight from being called past the
            // last leaf.
            if (both && (nextLeaf == n || nodes[oldest].weight + nodes[oldest + 1].weight < leafWeight(nextLeaf))) {
                nodes.push_back({nodes[oldest].weight + nodes[oldest + 1].weight, int(oldest)});
                oldest += 2;
            } else {
                nodes.push_back({leafWeight(nextLeaf), -1});
                nextLeaf++;
            }
        }
        // Walk from the root.
        std::vector<std::pair<int, u32>> stack = {{int(nodes.size()) - 1, 0}};
        while (!stack.empty()) {
            auto [i, depth] = stack.back();
            stack.pop_back();
            if (nodes[i].child < 0) {
                // The group table ends at depth 48 and the limiting loop starts there, so deeper
                // leaves could not be handled.
                EXPECT_LT(depth, 48u);
                group[depth]++;
            } else {
                stack.push_back({nodes[i].child, depth + 1});
                stack.push_back({nodes[i].child + 1, depth + 1});
            }
        }
        // Removes two leaves from level i: one replaces their parent at i - 1, the other pairs up
        // at j + 1 with a leaf moved down from level j. Both the number of leaves and the code
        // space used stay the same. Working from the deepest level up leaves nothing longer than
        // 31 bits.
        for (u32 i = 48; i >= 32; --i) {
            while (group[i]) {
                u32 j = i - 2;
                while (!group[j])
                    j--;
                group[i] -= 2;
                group[i - 1] += 1;
                group[j + 1] += 2;
                group[j] -= 1;
            }
        }
        EXPECT_EQ(group[0], 0u);
    }
    std::vector<u32> lengths(S, 0);
    // The order runs from most to least frequent, so handing out lengths in ascending order gives
    // frequent symbols the short codes.
    u32 k = group[0];
    for (u32 len = 1; len <= 31; ++len)
        for (u32 i = 0; i < group[len]; ++i)
            lengths[order[k++]] = len;

    // The code-length table: S, then (length, run) pairs from symbol S - 1 down.
    out->Write(16, S);
    int s = int(S) - 1;
    while (s >= 0) {
        u32 len = lengths[s];
        u32 run = 1;
        while (s - int(run) >= 0 && lengths[s - run] == len && run < 8)
            run++;
        // Run and length share one symbol: a run of 3 symbols of length 5 is entry 2 * 32 + 5 =
        // 69. Unused symbols take part with length 0.
        const Code& c = PairCodes()[(run - 1) * 32 + len];
        out->Write(c.bits, c.value);
        s -= int(run);
    }
    std::vector<Code> codes = Canonical(lengths);
    // Restores the entries cut off above, so callers can index the result with any symbol of the
    // alphabet.
    codes.resize(freq.size());
    return codes;
}

// Collects tokens with their frequencies, then writes them as a block once the codes can be built.
// Distances and deltas sit in separate queues that Flush reads back in token order.
struct TokenBuffer {
    BitOut* out;
    bool delta;
    std::vector<u16> tokens;
    // Stored less one, so that the largest distance, 32768, fits in 16 bits.
    std::vector<u16> distances;
    std::vector<i32> deltas;
    std::vector<u32> litLen, dist, distDelta;
    u32 matchesAtCheck = 0;
    TokenBuffer(BitOut* o, bool d) : out(o), delta(d) { Clear(); }

    void Clear() {
        tokens.clear();
        distances.clear();
        deltas.clear();
        // 256 literals plus 29 window length codes make 285; delta blocks add 29 more for their
        // own lengths, which begin at 285.
        litLen.assign(delta ? 314 : 285, 0);
        dist.assign(32, 0);
        distDelta.assign(124, 0);
        matchesAtCheck = 0;
    }
    // The low bit carries the sign: 5 has distance code 4 and becomes symbol 8, -5 becomes 9. Zero
    // counts as not positive and gives 1. The unsigned negation also works for the smallest i32.
    static u32 DeltaSymbol(i32 d) {
        u32 mag = d < 0 ? 0u - u32(d) : u32(d);
        return d > 0 ? 2 * DistCode(mag) : 2 * DistCode(mag) + 1;
    }
    void Literal(u32 b) {
        tokens.push_back(u16(b));
        litLen[b]++;
        Check();
    }
    void Window(u32 length, u32 distance) {
        // The token's range tells its kind: below 256 a literal, from 256 a window match, from 512
        // a delta match.
        tokens.push_back(u16(256 + length - 3));
        distances.push_back(u16(distance - 1));
        litLen[256 + LengthCode(length - 3)]++;
        dist[DistCode(distance - 1)]++;
        Check();
    }
    void Delta(u32 length, i32 d) {
        tokens.push_back(u16(512 + length - 6));
        deltas.push_back(d);
        litLen[285 + LengthCode(length - 6)]++;
        distDelta[DeltaSymbol(d)]++;
        Check();
    }
    void Check() {
        u32 count = u32(tokens.size());
        if (count % 4096)
            return;
        // 65536 tokens are 16 groups of 4096, the most that the 4-bit count in Flush can express.
        if (count == 65536) {
            Flush();
            return;
        }
        u32 m = u32(distances.size() + deltas.size());
        // Adds all matches so far to those since the last check, so a recent rise in matches ends
        // the block sooner. At the first check 2560 matches are enough; after a check that saw
        // 2000, a total of 3560 gives 7120 - 2000 = 5120 and flushes.
        if (2 * m - matchesAtCheck >= 5120)
            Flush();
        else
            matchesAtCheck = m;
    }
    void Flush() {
        if (tokens.empty())
            return;
        std::vector<Code> cl = Huffman(litLen, out);
        std::vector<Code> cd = Huffman(dist, out);
        std::vector<Code> cdd;
        if (delta)
            cdd = Huffman(distDelta, out);
        // The number of 4096-token groups, rounded up and less one: 5000 tokens write 1.
        out->Write(4, u32((tokens.size() + 4095) / 4096 - 1));
        size_t di = 0, ddi = 0;
        for (u16 t : tokens) {
            if (t < 256) {
                out->Write(cl[t].bits, cl[t].value);
            } else if (t < 512) {
                u32 l = t - 256, c = LengthCode(l);
                out->Write(cl[256 + c].bits, cl[256 + c].value);
                out->Write(LengthExtra(c), l - kLengthBase[c]);
                u32 v = distances[di++], dc = DistCode(v);
                out->Write(cd[dc].bits, cd[dc].value);
                out->Write(DistExtra(dc), v - CmpDistanceBase(dc));
            } else {
                u32 l = t - 512, c = LengthCode(l);
                out->Write(cl[285 + c].bits, cl[285 + c].value);
                out->Write(LengthExtra(c), l - kLengthBase[c]);
                i32 d = deltas[ddi++];
                u32 mag = d < 0 ? 0u - u32(d) : u32(d);
                u32 sym = DeltaSymbol(d), dc = sym / 2;
                out->Write(cdd[sym].bits, cdd[sym].value);
                out->Write(DistExtra(dc), mag - CmpDistanceBase(dc));
            }
        }
        Clear();
    }
};

struct WindowIndex {
    const u8* src;
    u32 size;
    Accum* acc;
    std::vector<i32> head, chain;
    // The initial head lies 32769 before position 0, so an empty bucket already fails the distance
    // test at the very first position.
    WindowIndex(const u8* s, u32 n, Accum* a) : src(s), size(n), acc(a), head(32768, -32769), chain(32768, 0) {}
    void Insert(u32 p, u32 count) {
        for (u32 q = p; q < p + count; ++q) {
            // Stops hashing, and also stops advancing the accumulator, once at most three bytes
            // remain. Later calls return here too.
            if (u64(q) + 3 >= size)
                return;
            u32 h = acc->Sum(q, 3) & 0x7fff;
            // The old head must be saved before it is replaced. The slot still belongs to the
            // position exactly 32768 back until this write, which is why callers search a position
            // before inserting it.
            chain[q & 0x7fff] = head[h];
            head[h] = i32(q);
            acc->Pass(q);
        }
    }
    // Returns 0 or a length from 3 to 258, and sets the distance only on success. Candidates come
    // nearest first and only a longer one replaces the best, so equal lengths keep the shorter
    // distance.
    u32 Search(u32 pos, u32* distance) {
        u32 best = 2, probes = 0;
        bool found = false;
        i32 c = head[acc->Sum(pos, 3) & 0x7fff];
        for (;;) {
            if (i64(pos) - c > 32768)
                break;
            probes++;
            // Every candidate counts, hash collisions included. The search gives up at probe 64,
            // 128 or 192 if it has at least 10 bytes, and at probe 256 regardless.
            if (probes % 64 == 0 && (best >= 10 || probes >= 256))
                break;
            // No longer match fits before the end. This also ends the search at the last two
            // positions, where the hash covers bytes that do not exist, before any candidate is
            // compared.
            if (pos + best >= size)
                break;
            // A candidate can beat the best only if it also agrees at index best, so that byte is
            // tested first. The three-byte comparison then rules out hash collisions.
            bool ok = u64(c) + best < size && src[c + best] == src[pos + best] &&
                      std::memcmp(src + c, src + pos, 3) == 0;
            if (ok) {
                u32 limit = std::min<u32>(258, size - pos), len = 3;
                // The candidate may run into the current position, so a run of one byte can match
                // itself at distance 1.
                while (len < limit && src[c + len] == src[pos + len])
                    len++;
                if (len > best) {
                    best = len;
                    *distance = pos - u32(c);
                    found = true;
                    if (len == 258)
                        break;
                }
            }
            c = chain[u32(c) & 0x7fff];
        }
        return found ? best : 0;
    }
};

// Lazy evaluation: a match is held for one step and written only if the next position has no
// longer one. Otherwise its first byte becomes a literal and the longer match is held instead.
void Dictionary(BitOut* out, const u8* src, u32 size) {
    out->Write(4, 2);
    TokenBuffer tb(out, false);
    Accum acc;
    acc.Start(src, size);
    WindowIndex win(src, size, &acc);
    u32 pendLen = 0, pendDist = 0;
    for (u32 pos = 0; pos < size;) {
        u32 distance = 0;
        u32 len = win.Search(pos, &distance);
        if (pendLen && pendLen >= len) {
            tb.Window(pendLen, pendDist);
            // pos is already one past the start of the held match, and that start was inserted in
            // the previous step. A match of 5 found at 10 is written at 11, inserts 11 to 14 and
            // continues at 15.
            win.Insert(pos, pendLen - 1);
            pos += pendLen - 1;
            pendLen = 0;
            continue;
        }
        // A held match that lost gives up its first byte, which lies before pos. If nothing was
        // held and a match begins here, no token is written yet.
        if (pendLen)
            tb.Literal(src[pos - 1]);
        else if (!len)
            tb.Literal(src[pos]);
        win.Insert(pos, 1);
        pendLen = len;
        pendDist = distance;
        pos++;
    }
    // A match is at least 3 bytes long and inside the source, so another step always follows to
    // settle it. The last positions find nothing longer.
    EXPECT_EQ(pendLen, 0u);
    tb.Flush();
}

void Delta(BitOut* out, const u8* src, u32 size, const u8* old, u32 oldSize) {
    out->Write(4, 2);
    out->Write(4, 5);
    TokenBuffer tb(out, true);
    Accum acc;
    // The whole old version is indexed in advance, so its chains have no distance limit and end at
    // -1.
    std::vector<i32> dhead(0x40000, -1), dchain(oldSize, -1);
    acc.Start(old, oldSize);
    for (u32 p = 0; u64(p) + 6 < oldSize; ++p) {
        u32 h = acc.Sum(p, 6) & 0x3ffff;
        dchain[p] = dhead[h];
        dhead[h] = i32(p);
        acc.Pass(p);
    }
    // The same accumulator now moves on to the source. Both searches below read it, and only the
    // window's Insert advances it.
    acc.Start(src, size);
    WindowIndex win(src, size, &acc);

    auto deltaSearch = [&](u32 pos, u32* oldPos) -> u32 {
        u32 best = 5, probes = 0;
        bool found = false;
        for (i32 c = dhead[acc.Sum(pos, 6) & 0x3ffff]; c != -1; c = dchain[c]) {
            probes++;
            if (probes % 64 == 0 && (best >= 13 || probes >= 256))
                break;
            if (pos + best >= size)
                break;
            u32 cu = u32(c);
            // Old positions whose tested byte lies at or past the length of the source are skipped
            // as well, though they still count as probes.
            if (!(cu + best < oldSize && cu + best < size && old[cu + best] == src[pos + best] &&
                  std::memcmp(old + cu, src + pos, 6) == 0))
                continue;
            u32 limit = std::min({261u, size - pos, oldSize - cu}), len = 6;
            while (len < limit && old[cu + len] == src[pos + len])
                len++;
            if (len > best) {
                best = len;
                *oldPos = cu;
                found = true;
                if (len == 261)
                    break;
            }
        }
        return found ? best : 0;
    };

    bool pendDelta = false;
    u32 pendLen = 0, pendDist = 0;
    i64 pendOld = 0, pendValue = 0, pendCursor = 0;
    // The cursor is the old position expected to correspond to pos, and deltas are coded relative
    // to it. lastDelta is the old position of the last delta match written.
    i64 cursor = 0, lastDelta = 0;
    for (u32 pos = 0; pos < size;) {
        u32 oldPos = 0, distance = 0;
        u32 dlen = deltaSearch(pos, &oldPos);
        u32 wlen = win.Search(pos, &distance);
        if (pendLen && pendLen >= std::max(dlen, wlen)) {
            if (pendDelta) {
                tb.Delta(pendLen, i32(pendValue));
                // Updated only when the match is written, so a held match that loses leaves no
                // trace.
                lastDelta = pendOld;
            } else {
                tb.Window(pendLen, pendDist);
            }
            win.Insert(pos, pendLen - 1);
            // Replaces the step made while the match was held with the value worked out when it
            // was found.
            cursor = pendCursor;
            pos += pendLen - 1;
            pendLen = 0;
            continue;
        }
        if (pendLen)
            tb.Literal(src[pos - 1]);
        else if (!dlen && !wlen)
            tb.Literal(src[pos]);
        win.Insert(pos, 1);
        pendLen = 0;
        // On equal lengths the window match wins.
        if (wlen && wlen >= dlen) {
            pendDelta = false;
            pendLen = wlen;
            pendDist = distance;
            pendCursor = cursor + wlen;
        } else if (dlen) {
            pendDelta = true;
            pendLen = dlen;
            pendOld = oldPos;
            pendValue = i64(oldPos) - cursor;
            // The cursor follows a match only if it starts within 261 of the last one written.
            // With lastDelta 1000 and cursor 1050, a match of 20 at 1100 codes 50 and moves the
            // cursor to 1120; one at 5000 codes 3950 and leaves it on course at 1070. A second
            // match near 5000 then does move it.
            bool near = pendOld - lastDelta >= -261 && pendOld - lastDelta <= 261;
            pendCursor = near ? pendOld + dlen : cursor + dlen;
        }
        pos++;
        cursor++;
    }
    tb.Flush();
}

Bytes Compress(const Bytes& src, const Bytes* old) {
    u32 n = u32(src.size());
    Bytes out(n);
    BitOut bits(out.data(), n);
    // The old version is used only if neither size is more than twice the other.
    bool delta = old && 2 * u64(old->size()) >= n && 2 * u64(n) >= old->size();
    bits.Write(4, delta ? 1 : 0);
    if (delta)
        Delta(&bits, src.data(), n, old->data(), u32(old->size()));
    else
        Dictionary(&bits, src.data(), n);
    bits.Flush();
    // A block is kept only if it saves at least 4 bytes; otherwise the source itself is the
    // result. This also covers a stream that ran out of room, and an empty source.
    if (u64(bits.pos) + 4 > n)
        return src;
    out.resize(bits.pos);
    return out;
}

}  // namespace model

// ---------------------------------------------------------------------------
// [SECTION] Test data

Bytes Actual(const Bytes& src, const Bytes* old) {
    Bytes out(src.size());
    u32 outBytes = 0;
    CmpCompress(out.data(), &outBytes, src.data(), u32(src.size()), old ? old->data() : nullptr,
                old ? u32(old->size()) : 0, 0);
    out.resize(outBytes);
    return out;
}

void ExpectSameBlock(const Bytes& src, const Bytes* old = nullptr) {
    Bytes want = model::Compress(src, old);
    Bytes got = Actual(src, old);
    ASSERT_EQ(got.size(), want.size());
    size_t at = 0;
    while (at < got.size() && got[at] == want[at])
        at++;
    EXPECT_EQ(at, got.size()) << "first differing byte";
    // A result as long as the source is a plain copy, so there is nothing to decompress. The round
    // trip catches an error that the model and the compressor have in common.
    if (want.size() < src.size()) {
        Bytes back(src.size());
        ASSERT_TRUE(CmpDecompress(back.data(), u32(back.size()), got.data(), u32(got.size()),
                                  old ? old->data() : nullptr, old ? u32(old->size()) : 0));
        EXPECT_TRUE(back == src);
    }
}

Bytes Words(size_t n, u32 startValue, u32 vocabulary) {
    std::mt19937 rng(startValue);
    std::vector<Bytes> words;
    for (u32 i = 0; i < vocabulary; ++i) {
        Bytes w(2 + rng() % 9);
        for (auto& c : w)
            c = u8('a' + rng() % 26);
        words.push_back(w);
    }
    Bytes b;
    while (b.size() < n) {
        // Skewed choice: a few words are very common.
        u32 r = rng() % 1000;
        // Squaring favours low indices: with 200 words, r = 500 picks word 50, so half of the
        // draws fall in the first quarter. The largest r, 999, gives 199 and stays in range.
        const Bytes& w = words[(r * r / 1000) * vocabulary / 1000];
        b.insert(b.end(), w.begin(), w.end());
        b.push_back(rng() % 7 ? ' ' : '\n');
    }
    b.resize(n);
    return b;
}

Bytes Noise(size_t n, u32 startValue, u32 alphabet) {
    std::mt19937 rng(startValue);
    Bytes b(n);
    for (auto& x : b)
        x = u8(rng() % alphabet);
    return b;
}

// Old versions: the source with edits (changed bytes, insertions, deletions,
// moved pieces).
Bytes Edited(const Bytes& src, u32 startValue, u32 edits) {
    std::mt19937 rng(startValue);
    Bytes b = src;
    for (u32 i = 0; i < edits && !b.empty(); ++i) {
        size_t at = rng() % b.size();
        switch (rng() % 4) {
            // The mask is never zero, so the byte really changes.
            case 0: b[at] ^= u8(1 + rng() % 255); break;
            case 1: b.insert(b.begin() + at, u8(rng())); break;
            case 2: b.erase(b.begin() + at, b.begin() + std::min(b.size(), at + 1 + rng() % 40)); break;
            case 3: {
                size_t from = rng() % b.size(), len = std::min<size_t>(1 + rng() % 500, b.size() - from);
                // Copied out first, because inserting into a vector invalidates iterators into it.
                Bytes piece(b.begin() + from, b.begin() + from + len);
                b.insert(b.begin() + at, piece.begin(), piece.end());
                break;
            }
        }
    }
    return b;
}

}  // namespace

// ---------------------------------------------------------------------------
// [SECTION] Agreement with the model

TEST(CmpReference, SmallSourcesOfEverySize) {
    for (u32 n = 0; n <= 300; ++n) {
        SCOPED_TRACE(n);
        ExpectSameBlock(Noise(n, n, 3));
        ExpectSameBlock(Words(n, n, 20));
        // Words returns the same bytes for the same arguments, so this is an edited copy of the
        // source built next.
        Bytes old = Edited(Words(n, n, 20), n, 3);
        Bytes src = Words(n, n, 20);
        ExpectSameBlock(src, &old);
    }
}

TEST(CmpReference, DictionaryBlocks) {
    ExpectSameBlock(Bytes(100000, 'z'));
    ExpectSameBlock(Noise(70000, 1, 256));
    ExpectSameBlock(Noise(200000, 2, 4));          // many short matches
    ExpectSameBlock(Noise(200000, 3, 40));         // matches of 3 and 4 bytes
    ExpectSameBlock(Words(300000, 4, 200));
    ExpectSameBlock(Words(600000, 5, 3000));       // several token blocks
    // Long chains of one hash: probe limits and the long-match cut-off.
    Bytes periodic;
    std::mt19937 rng(6);
    while (periodic.size() < 200000) {
        Bytes unit = Noise(5 + rng() % 30, rng(), 3);
        // The bound is drawn anew before every repetition, so changing this loop also changes all
        // data generated after it.
        for (int r = 0; r < 1 + int(rng() % 20); ++r)
            periodic.insert(periodic.end(), unit.begin(), unit.end());
    }
    ExpectSameBlock(periodic);
    // Byte permutations share a window hash: chains where most entries are
    // collisions between the real candidates, long matches among them, and
    // the probe limits reached partly by collisions.
    Bytes permuted;
    const Bytes phrases[] = {Noise(40, 15, 6), Noise(17, 16, 6), Noise(90, 17, 6)};
    while (permuted.size() < 200000) {
        u8 triple[3] = {u8('a' + rng() % 3), u8('x' + rng() % 2), u8('0' + rng() % 2)};
        std::shuffle(triple, triple + 3, rng);
        permuted.insert(permuted.end(), triple, triple + 3);
        if (rng() % 16 == 0) {
            const Bytes& p = phrases[rng() % 3];
            permuted.insert(permuted.end(), p.begin(), p.end());
        }
    }
    ExpectSameBlock(permuted);
    // Near matches that share 3 to 9 bytes with the current position and
    // stop, with longer ones further back: the search goes on from the best
    // so far along chains of longer keys, past their other keys.
    Bytes prefixes;
    const Bytes bases[] = {Noise(24, 18, 256), Noise(24, 19, 256), Noise(24, 20, 4), Noise(24, 21, 2)};
    while (prefixes.size() < 200000) {
        const Bytes& b = bases[rng() % 4];
        const u32 shared = 3 + rng() % 8;
        prefixes.insert(prefixes.end(), b.begin(), b.begin() + shared);
        // Two times in three the phrase breaks off with a byte that is sure to differ from the
        // original; otherwise it is completed.
        if (rng() % 3) {
            prefixes.push_back(u8(b[shared] ^ (1 + rng() % 255)));
            Bytes tail = Noise(rng() % 6, rng(), 256);
            prefixes.insert(prefixes.end(), tail.begin(), tail.end());
        } else {
            prefixes.insert(prefixes.end(), b.begin() + shared, b.end());
        }
    }
    ExpectSameBlock(prefixes);
    // Distances beyond the window and stale chain entries.
    Bytes far = Noise(40000, 7, 256);
    Bytes twice = far;
    twice.insert(twice.end(), far.begin(), far.end());
    twice.insert(twice.end(), far.begin(), far.begin() + 20000);
    ExpectSameBlock(twice);
    // A repeat exactly one window back is still in reach, one byte further is not.
    for (u32 gap : {32767u, 32768u, 32769u}) {
        Bytes edge = Noise(gap, 14, 256);
        edge.insert(edge.end(), edge.begin(), edge.begin() + 3000);
        ExpectSameBlock(edge);
    }
}

TEST(CmpReference, DeltaBlocks) {
    Bytes text = Words(200000, 8, 500);
    for (u32 edits : {0u, 1u, 10u, 300u}) {
        SCOPED_TRACE(edits);
        Bytes old = Edited(text, edits, edits);
        ExpectSameBlock(text, &old);
    }
    Bytes noise = Noise(120000, 9, 256);
    Bytes old = Edited(noise, 10, 200);
    ExpectSameBlock(noise, &old);
    // Old version twice as long, and half as long.
    Bytes longOld = text;
    longOld.insert(longOld.end(), text.begin(), text.end());
    ExpectSameBlock(text, &longOld);
    // Both this length and the doubled one sit exactly on the limit of the size rule, so they
    // still produce delta blocks.
    Bytes shortOld(text.begin(), text.begin() + 100000);
    ExpectSameBlock(text, &shortOld);
    // Repetitive data: many equal old candidates, window and delta matches compete.
    Bytes rep = Noise(150000, 11, 2);
    Bytes repOld = Edited(rep, 12, 50);
    ExpectSameBlock(rep, &repOld);
    Bytes zeros(100000, 0);
    Bytes zerosOld(90000, 0);
    ExpectSameBlock(zeros, &zerosOld);
}

TEST(CmpReference, HuffmanTablesOfSkewedAndDeepAlphabets) {
    // Code sets straight from frequencies, including trees deeper than 31
    // levels (only reachable with counts far beyond one token block).
    std::mt19937 rng(13);
    std::vector<std::vector<u32>> cases;
    // Fibonacci counts give the most lopsided tree, up to 44 levels for 45 symbols: beyond the
    // limit of 31, yet within the 48 that the model accepts.
    std::vector<u32> fib(45);
    u64 a = 1, b = 1;
    for (auto& f : fib) {
        f = u32(a);
        u64 c = a + b;
        a = b;
        b = c;
    }
    cases.push_back(fib);
    std::vector<u32> rfib(fib.rbegin(), fib.rend());
    // Puts 78 unused symbols before the last one, so the length table needs several full runs of
    // zeros.
    rfib.resize(124, 0);
    rfib[123] = 1;
    cases.push_back(rfib);
    std::vector<u32> powers(40);
    // The counts add up to more than 32 bits can hold, which tests the width of the node weights.
    for (u32 i = 0; i < 40; ++i)
        powers[i] = i < 32 ? (1u << (i % 32)) : 1u;
    cases.push_back(powers);
    for (int t = 0; t < 200; ++t) {
        std::vector<u32> f(t % 3 == 0 ? 314 : t % 3 == 1 ? 32 : 124);
        for (auto& x : f)
            x = rng() % 4 == 0 ? 0 : (t % 2 ? u32(1 + rng() % 4) : u32(rng() >> (rng() % 31)));
        cases.push_back(f);
    }
    cases.push_back(std::vector<u32>(285, 7));
    cases.push_back({0, 0, 0});
    cases.push_back({0, 9, 0});
    for (const auto& f : cases) {
        Bytes want(8192, 0), got(8192, 0);
        model::BitOut bits(want.data(), u32(want.size()));
        std::vector<model::Code> codes = model::Huffman(f, &bits);
        bits.Flush();
        want.resize(bits.pos);
        CCmpBitWriter w;
        w.Init(got.data(), u32(got.size()));
        std::vector<CmpHuffCode> actual(f.size());
        CmpHuffBuild(actual.data(), u32(f.size()), f.data(), &w);
        w.Flush();
        got.resize(w.BytesStored());
        EXPECT_TRUE(got == want);
        // Codes are compared only for symbols that occur.
        for (u32 s = 0; s < f.size(); ++s)
            if (f[s]) {
                EXPECT_EQ(actual[s].bitCount, codes[s].bits) << s;
                EXPECT_EQ(actual[s].value, codes[s].value) << s;
            }
    }
}
