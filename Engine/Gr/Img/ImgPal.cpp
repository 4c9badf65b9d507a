// Palette generation (a weighted quantiser over a 6-bit-per-channel
// histogram), inverse palettes and the translucency test.
#include "Engine/Gr/Img/ImgPal.h"

#include <algorithm>
#include <vector>

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Engine/Gr/Img/ImgBltInternal.h"
#include "Engine/Gr/Img/ImgPrec.h"

using namespace ImgPix;

namespace {

// Picks palette colours greedily from a weighted colour histogram, and builds the table that turns
// a 565 colour into a palette index. Generation bins the source colours into clusters, merges
// close ones when there are too many, charges each cluster with its distance to the fixed colours,
// then repeatedly takes the candidate that removes the most error. Merging and the inverse table
// share a coarse grid of linked candidate lists, so a colour is compared only with its
// neighbourhood. The order inside those lists decides ties, so insertion order is part of the
// result.
constexpr u32 GRID_CELLS_PER_CHANNEL = 15;
constexpr u32 GRID_CELLS = GRID_CELLS_PER_CHANNEL * GRID_CELLS_PER_CHANNEL * GRID_CELLS_PER_CHANNEL;
constexpr u32 NO_NODE = ~0u;
constexpr u32 MATCH_ALPHA = 128;
constexpr u32 REDUCE_ABOVE = 1024;
constexpr u32 NEVER_MERGED = 512;
constexpr u32 MIN_CANDIDATES = 16;

inline u32 Distance(u32 p, u32 q) {
    const int dr = int(R(p)) - int(R(q)), dg = int(G(p)) - int(G(q)), db = int(B(p)) - int(B(q));
    return u32(dr * dr + dg * dg + db * db);
}

// Gives the cell, 0 to 14, whose centre is nearest: 100 gives 108 >> 4 = 6, less 1, so cell 5 with
// centre 96. The two subtractions fold 0 to 7 into cell 0 and 248 to 255 into cell 14.
inline u32 ChannelCell(u32 c) { return ((c + 8) >> 4) - (c > 247 ? 1 : 0) - (c > 7 ? 1 : 0); }
inline u32 CellOf(u32 p) {
    return ChannelCell(R(p)) * 225 + ChannelCell(G(p)) * 15 + ChannelCell(B(p));
}
inline u32 CellCentre(u32 cell) {
    const u32 r = cell / 225, g = (cell % 225) / 15, b = cell % 15;
    return Argb(255, 16 * r + 16, 16 * g + 16, 16 * b + 16);
}

// Candidate lists per grid cell; a new node goes to the head of its list.
class CGrid {
public:
    explicit CGrid(std::size_t nodes) : m_head(GRID_CELLS, NO_NODE) { m_nodes.reserve(nodes); }

    void Push(u32 cell, u32 item) {
        m_nodes.push_back(Node{item, m_head[cell]});
        m_head[cell] = u32(m_nodes.size() - 1);
    }
    // Inserts item (of colour p) into every cell whose box holds p; returns
    // p's own cell.
    u32 Insert(u32 p, u32 item) {
        // Boxes are 32 values wide and overlap, so a colour enters up to two cells per channel and
        // eight in all: 100 has top 6 and goes to cells 5 and 6. Clamping leaves values below 16
        // or from 240 up with one cell.
        u32 lo[3], hi[3];
        const u32 c[3] = {R(p), G(p), B(p)};
        for (u32 k = 0; k < 3; ++k) {
            const int top = int(c[k] >> 4);
            lo[k] = u32(std::clamp(top - 1, 0, 14));
            hi[k] = u32(std::clamp(top, 0, 14));
        }
        for (u32 r = lo[0]; r <= hi[0]; ++r)
            for (u32 g = lo[1]; g <= hi[1]; ++g)
                for (u32 b = lo[2]; b <= hi[2]; ++b)
                    Push(r * 225 + g * 15 + b, item);
        return CellOf(p);
    }
    u32 Head(u32 cell) const { return m_head[cell]; }
    u32 Item(u32 node) const { return m_nodes[node].item; }
    u32 Next(u32 node) const { return m_nodes[node].next; }

private:
    struct Node {
        u32 item, next;
    };
    std::vector<u32> m_head;
    std::vector<Node> m_nodes;
};

struct Cluster {
    u32 color;
    u32 cell;
    u32 weight;
    // Squared distance to the nearest palette colour so far; 0xffffffff until there is one.
    u32 nearest;
    // weight x nearest, the cost of leaving the palette as it is; starts at the maximum, so all
    // clusters tie.
    u64 error;
    // Sum of the errors from this cluster to the last considered one, refilled for each new
    // colour.
    u64 remaining;
};
static_assert(sizeof(Cluster) == 32, "cluster record");

// Largest error first, then largest weight.
bool ClusterBefore(const Cluster& a, const Cluster& b) {
    if (a.error != b.error)
        return a.error > b.error;
    return a.weight > b.weight;
}

void ApplyColor(std::vector<Cluster>& clusters, u32 color) {
    for (Cluster& c : clusters) {
        const u32 d = Distance(c.color, color);
        if (d < c.nearest) {
            c.nearest = d;
            c.error = u64(c.weight) * d;
        }
    }
}

// Merges light clusters into near ones. There must be more than REDUCE_ABOVE clusters, or the
// subtraction for target wraps around. With 5024 clusters and quality 0.25 the target is 1024 +
// 1000 = 2024; a pass is not cut short, so fewer may remain.
void Reduce(std::vector<Cluster>& clusters, float quality) {
    const u32 count0 = u32(clusters.size());
    const u32 target = REDUCE_ABOVE + u32(quality * float(count0 - REDUCE_ABOVE) + 0.5f);
    // All errors are still equal, so this sorts by weight. The grid stores positions, so the order
    // must hold until merging ends.
    std::stable_sort(clusters.begin(), clusters.end(), ClusterBefore);
    CGrid grid(std::size_t(clusters.size()) * 8);
    for (u32 i = 0; i < count0; ++i)
        clusters[i].cell = grid.Insert(clusters[i].color, i);

    u32 count = count0;
    u32 threshold = 16;
    for (;;) {
        u32 smallestBeyond = ~0u;
        // Goes from the lightest up; the first 512 can absorb others but are never absorbed.
        for (u32 i = count0 - 1; i >= NEVER_MERGED; --i) {
            Cluster& c = clusters[i];
            if (!c.weight)
                continue;
            u32 absorber = NO_NODE;
            for (u32 n = grid.Head(c.cell); n != NO_NODE; n = grid.Next(n)) {
                const u32 j = grid.Item(n);
                if (j == i || !clusters[j].weight)
                    continue;
                const u32 d = Distance(c.color, clusters[j].color);
                // Lists run from the highest index to the lowest, so the last match, which is
                // kept, is the one that began heaviest.
                if (d <= threshold)
                    absorber = j;
                else if (d < smallestBeyond)
                    smallestBeyond = d;
            }
            if (absorber != NO_NODE) {
                const u64 sum = u64(clusters[absorber].weight) + c.weight;
                clusters[absorber].weight = sum > 0xffffffffu ? 0xffffffffu : u32(sum);
                c.weight = 0;
                --count;
            }
        }
        if (count <= target || smallestBeyond == ~0u)
            break;
        // The smallest distance that failed becomes the next limit, so the next pass starts with
        // the closest pairs left over.
        threshold = smallestBeyond;
    }
    for (std::size_t i = 0; i < clusters.size();) {
        if (!clusters[i].weight) {
            // The last cluster fills the gap and i stays, since the moved one may be merged away
            // too. This breaks the order, which the caller's sort restores.
            clusters[i] = clusters.back();
            clusters.pop_back();
        } else {
            ++i;
        }
    }
}

}  // namespace

void ImgPalGenerate(u32 sourceCount, const u32* sourceColors, const u32* sourceWeights, u32 fixedCount,
                    const u32* fixedColors, u32 newCount, u32* out, float quality) {
    if (!(quality >= 0.0f))
        quality = 0.0f;
    if (quality > 1.0f)
        quality = 1.0f;

    // Histogram at 6 bits per channel.
    std::vector<u32> histogram(1u << 18, 0);
    for (u32 i = 0; i < sourceCount; ++i) {
        const u32 p = sourceColors[i];
        if (A(p) < MATCH_ALPHA)
            continue;
        // A channel of 100 narrows to 25 and widens back to 101, so the chosen colours are bin
        // colours and may differ slightly from the source.
        const u32 index = (g_imgPrecTable[IMG_PREC_8TO6 + R(p)] << 12) | (g_imgPrecTable[IMG_PREC_8TO6 + G(p)] << 6) |
                          g_imgPrecTable[IMG_PREC_8TO6 + B(p)];
        const u64 sum = u64(histogram[index]) + (sourceWeights ? sourceWeights[i] : 1);
        histogram[index] = sum > 0xffffffffu ? 0xffffffffu : u32(sum);
    }
    std::vector<Cluster> clusters;
    for (u32 index = 0; index < histogram.size(); ++index) {
        if (!histogram[index])
            continue;
        const u32 color = Argb(255, g_imgPrecTable[IMG_PREC_6TO8 + (index >> 12)],
                               g_imgPrecTable[IMG_PREC_6TO8 + ((index >> 6) & 63)],
                               g_imgPrecTable[IMG_PREC_6TO8 + (index & 63)]);
        clusters.push_back(Cluster{color, 0, histogram[index], 0xffffffffu, ~u64(0), 0});
    }
    histogram = std::vector<u32>();

    if (clusters.size() > REDUCE_ABOVE)
        Reduce(clusters, quality);

    // Has to follow Reduce, because error is computed from the merged weights.
    for (u32 f = 0; f < fixedCount; ++f)
        ApplyColor(clusters, fixedColors[f]);

    for (u32 k = 0; k < newCount; ++k) {
        if (clusters.empty()) {
            out[k] = 0xff000000u;
            continue;
        }
        std::stable_sort(clusters.begin(), clusters.end(), ClusterBefore);
        const u32 count = u32(clusters.size());
        u32 considered = u32(quality * float(count) + 0.5f);
        if (considered < MIN_CANDIDATES)
            considered = MIN_CANDIDATES;
        if (considered > count)
            considered = count;
        u64 after = 0;
        // Summed from the back: errors 50, 30, 20 give remaining 100, 50, 20.
        for (u32 i = considered; i-- > 0;) {
            clusters[i].remaining = clusters[i].error + after;
            after = clusters[i].remaining;
        }

        u32 choice = 0;
        // Before the first palette colour all errors tie, so the sort has put the heaviest cluster
        // in front and it is taken as it is.
        if (clusters[0].nearest != 0xffffffffu) {
            u64 bestGain = 0;
            for (u32 i = 0; i < considered; ++i) {
                const u32 candidate = clusters[i].color;
                u64 gain = 0;
                for (u32 p = 0; p < considered; ++p) {
                    const Cluster& c = clusters[p];
                    // A cluster can give back at most its whole error, so gain + remaining is the
                    // most this candidate can still reach.
                    if (bestGain >= gain + c.remaining)
                        break;
                    const u32 d = Distance(candidate, c.color);
                    // Weight 10, nearest 400 and d 100 gain 4000 - 1000 = 3000.
                    if (d < c.nearest)
                        gain += c.error - u64(c.weight) * d;
                }
                // When all errors are 0 nothing gains, choice stays 0 and a colour already covered
                // is written again.
                if (gain > bestGain) {
                    bestGain = gain;
                    choice = i;
                }
            }
        }
        const u32 color = clusters[choice].color | 0xff000000u;
        out[k] = color;
        ApplyColor(clusters, color);
    }
}

// The caller owns the result and releases it with ImgPalInverseFree.
u8* ImgPalInverseCreate(const u32* palette) {
    u8* inverse = static_cast<u8*>(MEMALLOC(IMG_PAL_INVERSE_SIZE));

    // The entry of the smallest alpha, the first of equal ones.
    u32 transparent = 0;
    for (u32 i = 1; i < IMG_PAL_ENTRIES; ++i)
        if (A(palette[i]) < A(palette[transparent]))
            transparent = i;
    inverse[IMG_PAL_INVERSE_TRANSPARENT] = u8(transparent);

    CGrid grid(IMG_PAL_ENTRIES * 8 + GRID_CELLS);
    bool any = false;
    for (u32 i = 0; i < IMG_PAL_ENTRIES; ++i) {
        if (A(palette[i]) >= MATCH_ALPHA) {
            grid.Insert(palette[i], i);
            any = true;
        }
    }
    if (!any) {
        // Nothing to match against: every colour takes the most transparent entry.
        std::memset(inverse, int(transparent), IMG_PAL_INVERSE_TRANSPARENT);
        return inverse;
    }
    // Every empty cell gets the entry nearest to its centre (the later one on a tie).
    for (u32 cell = GRID_CELLS; cell-- > 0;) {
        if (grid.Head(cell) != NO_NODE)
            continue;
        const u32 centre = CellCentre(cell);
        u32 best = ~0u, bestIndex = 0;
        for (u32 i = 0; i < IMG_PAL_ENTRIES; ++i) {
            if (A(palette[i]) < MATCH_ALPHA)
                continue;
            const u32 d = Distance(centre, palette[i]);
            if (d <= best) {
                best = d;
                bestIndex = i;
            }
        }
        // After this loop no list is empty, so each lookup below finds an entry of sufficient
        // alpha.
        grid.Push(cell, bestIndex);
    }
    for (u32 c = 0; c < 65536; ++c) {
        const u32 p = From565(c);
        u32 best = ~0u, bestIndex = 0;
        for (u32 n = grid.Head(CellOf(p)); n != NO_NODE; n = grid.Next(n)) {
            const u32 i = grid.Item(n);
            const u32 d = Distance(p, palette[i]);
            // Entries were pushed in rising order and are read back falling, so <= lets the lowest
            // index win: of equal entries 3 and 7, 3 is used.
            if (d <= best) {
                best = d;
                bestIndex = i;
            }
        }
        inverse[c] = u8(bestIndex);
    }
    return inverse;
}

void ImgPalInverseFree(u8* inverse) {
    ASSERTMSG(inverse, "inverse");
    MemFree(inverse);
}

bool ImgPalHasAlpha(const u32* palette) {
    for (u32 i = 0; i < IMG_PAL_ENTRIES; ++i)
        if (A(palette[i]) != 255)
            return true;
    return false;
}
