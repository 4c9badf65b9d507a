// Sections:
// [SECTION] Filter and shape helpers
// [SECTION] Fields: allocation, filters, shapes
// [SECTION] Mixing, sampling and rays
// [SECTION] Directions and Bernstein tables
// [SECTION] Marching cubes
// [SECTION] The whole-field triangulator
#include "App/Gfx/Voxel.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <emmintrin.h>

#include "Core/Basics/Mem.h"
#include "Core/Common/Stop.h"

// [SECTION] Filter and shape helpers
namespace {

// Cells are stored with x running fastest, then y, then z. In a 4 x 3 x 2 field, cell (1, 2, 1) is
// 1 + 4 * (2 + 3 * 1) = 21. The arithmetic is 64-bit so large fields do not wrap, and there is no
// range check: callers pass coordinates inside the field.
inline u64 Index(const VoxelDims& d, u64 x, u64 y, u64 z) { return x + d.x * (y + static_cast<u64>(d.y) * z); }

// One blur pass along an axis: lines of n cells, `stride` apart within a line;
// `lineStarts` enumerates the first cell of every line.
void BlurLine(const u8* in, u8* out, u64 start, u64 stride, u64 n, u32 radius) {
    // The line is treated as a ring, so cells near one end also average cells from the other. A
    // running sum makes the cost independent of the radius. The in and out lines must not overlap,
    // because wrapped reads come back to cells whose result has already been written.
    const u64 window = 2ull * radius + 1;
    u64       total = 0;
    for (u64 i = 0; i < n; ++i)
        total += in[start + i * stride];
    // The window -r .. r covers every cell window / n times plus the first
    // window % n cells from -r.
    const u64 laps = window / n, rest = window % n;
    // The outer modulo is needed when the radius is a multiple of n, where the bracket alone would
    // give n instead of 0.
    const u64 first = (n - radius % n) % n;  // -r mod n
    u64       sum = laps * total;
    for (u64 k = 0; k < rest; ++k)
        sum += in[start + ((first + k) % n) * stride];
    // The sum is at most 255 * window, so the quotient fits a byte. The division drops the
    // fraction.
    out[start] = static_cast<u8>(sum / window);
    const u64 addOffset = radius % n;  // (l + r) mod n = (l + addOffset) mod n
    for (u64 l = 1; l < n; ++l) {
        sum += in[start + ((l + addOffset) % n) * stride];
        // The n - 1 stands for -1, which keeps the unsigned index from going below zero.
        sum -= in[start + ((l + first + n - 1) % n) * stride];  // (l - r - 1) mod n
        out[start + l * stride] = static_cast<u8>(sum / window);
    }
}

// Calls combine with a cell and the sum of its six face neighbours, for each cell that has all
// six. The outermost layer of dst is not written and keeps whatever the buffer held. src and dst
// must be different buffers, or cells already written would feed into their neighbours.
template <typename Combine>
void InteriorPass(const VoxelDims& d, const u8* src, u8* dst, Combine combine) {
    if (d.x < 3 || d.y < 3 || d.z < 3)
        return;
    const u64 sy = d.x, sz = static_cast<u64>(d.x) * d.y;
    for (u64 z = 1; z + 1 < d.z; ++z)
        for (u64 y = 1; y + 1 < d.y; ++y)
            for (u64 x = 1; x + 1 < d.x; ++x) {
                u64 i = Index(d, x, y, z);
                u32 n = src[i - 1] + src[i + 1] + src[i - sy] + src[i + sy] + src[i - sz] + src[i + sz];
                dst[i] = combine(src[i], n);
            }
}

bool Finite(const float v[3]) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// The cells a ball or box visits on one axis: floor(p - 1.5r) up to but
// excluding ceil(p + 1.5r), clamped to 0 .. n - 1.
void Region(float p, float r, u32 n, i64* lo, i64* hi) {
    // For p = 10, r = 2 and a side of 32 the range is 7 up to but excluding 13. The work is done
    // in doubles and clamped before the conversion, so a far-off centre cannot overflow the
    // integer.
    double a = std::floor(static_cast<double>(p) - 1.5 * r);
    double b = std::ceil(static_cast<double>(p) + 1.5 * r);
    double top = static_cast<double>(n) - 1;
    *lo = static_cast<i64>(std::clamp(a, 0.0, top));
    *hi = static_cast<i64>(std::clamp(b, 0.0, top));
}

// Shared loop of the ball and the box. For each cell near the centre it hands weight the squared
// distance on each axis in units of that axis's radius, scales the answer by strength and adds it
// to the cell. A negative strength therefore carves material away.
template <typename Weight>
void AddShape(const VoxelDims& d, u8* v, const float c[3], const float r[3], float strength, Weight weight) {
    // A zero radius would divide by zero below, and a value that is not finite would give no
    // usable region, so both leave the field untouched.
    if (!Finite(c) || !Finite(r) || !std::isfinite(strength) || r[0] == 0 || r[1] == 0 || r[2] == 0)
        return;
    i64 lo[3], hi[3];
    // The sign of a radius has no effect: the region takes its absolute value and the ratios use
    // its square.
    Region(c[0], std::fabs(r[0]), d.x, &lo[0], &hi[0]);
    Region(c[1], std::fabs(r[1]), d.y, &lo[1], &hi[1]);
    Region(c[2], std::fabs(r[2]), d.z, &lo[2], &hi[2]);
    const float inv[3] = {1.0f / (r[0] * r[0]), 1.0f / (r[1] * r[1]), 1.0f / (r[2] * r[2])};
    for (i64 z = lo[2]; z < hi[2]; ++z)
        for (i64 y = lo[1]; y < hi[1]; ++y)
            for (i64 x = lo[0]; x < hi[0]; ++x) {
                float q[3];
                const float cell[3] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
                for (int i = 0; i < 3; ++i) {
                    q[i] = (c[i] - cell[i]) * (c[i] - cell[i]) * inv[i];
                    // Radii whose square leaves the float range give 0 x inf:
                    // such cells take the ratio in doubles, held to a float.
                    if (!(q[i] >= 0 && q[i] <= FLT_MAX)) {
                        const double t = (double(c[i]) - double(cell[i])) / double(r[i]);
                        // The cap keeps the sum of three ratios finite when the weight adds them.
                        q[i] = float(std::min(t * t, 1e30));
                    }
                }
                // Rounds down, not towards zero: +0.5 adds nothing, whereas -0.5 takes away a full
                // 1.
                float add = std::floor(weight(q) * strength);
                u8&   cellValue = v[Index(d, x, y, z)];
                // Clamped while still a float, because converting a value outside 0 .. 255 to a
                // byte would not saturate.
                cellValue = static_cast<u8>(std::clamp(static_cast<float>(cellValue) + add, 0.0f, 255.0f));
            }
}

}  // namespace

// [SECTION] Fields: allocation, filters, shapes
u64 VoxelCellCount(const VoxelDims& d) {
    // Returns 0 both for an empty field and for one whose count exceeds 64 bits, so callers need a
    // single test for "nothing to work on".
    if (d.x == 0 || d.y == 0 || d.z == 0)
        return 0;
    u64 xy = static_cast<u64>(d.x) * d.y;
    // Two 32-bit sides cannot overflow the 64-bit product; only the third factor can, and dividing
    // first detects that without doing the multiplication.
    if (xy > UINT64_MAX / d.z)
        return 0;
    return xy * d.z;
}

u8* VoxelAlloc(const VoxelDims& dims) {
    u64 count = VoxelCellCount(dims);
    return count ? static_cast<u8*>(MEMALLOCZ(count)) : nullptr;
}

void VoxelFree(u8* voxels) {
    if (voxels)
        MemFree(voxels);
}

// A box blur done as three one-axis passes, since the average over a box is the average of
// averages along each axis. The passes go source to result, result to scratch, scratch to result,
// so one extra buffer is enough and source is only read. result must be a separate buffer from
// source. Opposite faces of the field blend into each other because each line wraps around.
void VoxelBlur(const VoxelDims& d, const u8* source, u8* result, u32 radius) {
    const u64 count = VoxelCellCount(d);
    if (!count)
        return;
    u8*       scratch = static_cast<u8*>(MEMALLOC(count));
    const u64 sy = d.x, sz = static_cast<u64>(d.x) * d.y;
    for (u64 z = 0; z < d.z; ++z)
        for (u64 y = 0; y < d.y; ++y)
            BlurLine(source, result, y * sy + z * sz, 1, d.x, radius);
    for (u64 z = 0; z < d.z; ++z)
        for (u64 x = 0; x < d.x; ++x)
            BlurLine(result, scratch, x + z * sz, sy, d.y, radius);
    for (u64 y = 0; y < d.y; ++y)
        for (u64 x = 0; x < d.x; ++x)
            BlurLine(scratch, result, x + y * sy, sz, d.z, radius);
    MemFree(scratch);
}

void VoxelSmoothPass(const VoxelDims& d, const u8* source, u8* result) {
    // The weights are 2 for the cell and 1 for each of six neighbours, 8 in all, so a flat area
    // keeps its value: (2 * 100 + 600) / 8 = 100.
    InteriorPass(d, source, result, [](u32 c, u32 n) { return static_cast<u8>((2 * c + n) / 8); });
}

void VoxelDilatePass(const VoxelDims& d, const u8* source, u8* result) {
    // The sum saturates at 255, so an empty cell beside a single neighbour of 200 becomes 200 and
    // solid areas grow by one cell a pass.
    InteriorPass(d, source, result, [](u32 c, u32 n) { return static_cast<u8>(std::min(255u, c + n)); });
}

// Runs a pass repeatedly between two buffers. After each one the two pointers trade places, so on
// return *voxels is the newest field and may be the buffer the caller passed as other; both
// pointers have to be reread. A stop is noticed between passes, so the returned count covers
// finished passes only.
u32 VoxelPasses(const VoxelDims& d, u8** voxels, u8** other, u32 iterations,
                void (*pass)(const VoxelDims&, const u8*, u8*)) {
    u32 done = 0;
    for (; done < iterations && !StopCalled(); ++done) {
        pass(d, *voxels, *other);
        std::swap(*voxels, *other);
    }
    return done;
}

// The weight is 255 at the centre and drops to 0 on the ellipsoid's surface. Halfway out the
// summed ratio is 0.25, so a strength of 1 adds floor(255 - 255 * 0.0625) = 239.
void VoxelAddBall(const VoxelDims& d, u8* v, const float centre[3], const float radius[3], float strength) {
    AddShape(d, v, centre, radius, strength, [](const float q[3]) {
        float t = std::clamp(q[0] + q[1] + q[2], 0.0f, 1.0f);
        return 255.0f - 255.0f * t * t;
    });
}

// The weight depends on the largest of the three squared ratios, m. It is 255 where m is 1 and
// fades to 0 both at the centre, where m is 0, and from m = 2 outwards, so the material lies
// around the box's surface.
void VoxelAddBox(const VoxelDims& d, u8* v, const float centre[3], const float radius[3], float strength) {
    AddShape(d, v, centre, radius, strength, [](const float q[3]) {
        float m = std::max({std::fabs(q[0]), std::fabs(q[1]), std::fabs(q[2])});
        float w = std::min((1.0f - m) * (1.0f - m), 1.0f);
        return 255.0f - 255.0f * w;
    });
}

// mins is inclusive and maxs exclusive. Limits from -2 to 3 on a side of 8 fill cells 0, 1 and 2.
// A box that is empty or outside on one axis changes nothing, and only the low byte of value is
// stored.
void VoxelFillBox(const VoxelDims& d, u8* v, const i32 mins[3], const i32 maxs[3], u32 value) {
    const u32 n[3] = {d.x, d.y, d.z};
    i64       lo[3], hi[3];
    for (int i = 0; i < 3; ++i) {
        lo[i] = std::max<i64>(0, mins[i]);
        hi[i] = std::min<i64>(n[i], maxs[i]);
        if (lo[i] >= hi[i])
            return;
    }
    // Cells along x are adjacent in memory, so each row is one memset.
    for (i64 z = lo[2]; z < hi[2]; ++z)
        for (i64 y = lo[1]; y < hi[1]; ++y)
            std::memset(v + Index(d, lo[0], y, z), static_cast<u8>(value), static_cast<size_t>(hi[0] - lo[0]));
}

// [SECTION] Mixing, sampling and rays
bool VoxelMix(const VoxelDims& sd, const u8* source, const VoxelDims& dd, u8* dest, const i32 pos[3], u32 mode) {
    // An unknown mode is the only failure. A source placed wholly outside the destination counts
    // as success and changes nothing.
    if (mode > MIX_SUBTRACT)
        return false;
    const u32 sn[3] = {sd.x, sd.y, sd.z}, dn[3] = {dd.x, dd.y, dd.z};
    i64       lo[3], hi[3];
    for (int i = 0; i < 3; ++i) {
        lo[i] = std::max<i64>(0, pos[i]);
        // The position is widened before the side is added, so an offset near the 32-bit limit
        // does not wrap. A source of side 8 at -3 covers destination cells 0 to 4 and supplies its
        // own cells 3 to 7.
        hi[i] = std::min<i64>(dn[i], static_cast<i64>(pos[i]) + sn[i]);
        if (lo[i] >= hi[i])
            return true;
    }
    for (i64 z = lo[2]; z < hi[2]; ++z)
        for (i64 y = lo[1]; y < hi[1]; ++y)
            for (i64 x = lo[0]; x < hi[0]; ++x) {
                u8& D = dest[Index(dd, x, y, z)];
                u32 S = source[Index(sd, x - pos[0], y - pos[1], z - pos[2])];
                u32 dv = D;
                switch (mode) {
                case MIX_ADD: D = static_cast<u8>(std::min(dv + S, 255u)); break;
                // Removing the product lets two partial values add up without hitting the ceiling:
                // 200 and 100 give 300 - 78 = 222.
                case MIX_ADD_SMOOTH: D = static_cast<u8>(std::min(dv + S - dv * S / 255, 255u)); break;
                case MIX_MODULATE: D = static_cast<u8>(dv * S / 255); break;
                case MIX_REPLACE: D = static_cast<u8>(S); break;
                // MIX_SUBTRACT has no case label and arrives here; the comparison stops the
                // unsigned difference from wrapping below zero.
                default: D = static_cast<u8>(dv > S ? dv - S : 0); break;
                }
            }
    return true;
}

bool VoxelDownsample(const VoxelDims& sd, const u8* source, const VoxelDims& dd, u8* dest) {
    // Each destination side must be half the source side, rounded down. That keeps 2 * x + 1
    // inside the source, and an odd side's last layer is left out.
    if (dd.x != sd.x / 2 || dd.y != sd.y / 2 || dd.z != sd.z / 2)
        return false;
    for (u64 z = 0; z < dd.z; ++z)
        for (u64 y = 0; y < dd.y; ++y)
            for (u64 x = 0; x < dd.x; ++x) {
                // Starting at 4, half the divisor, rounds to nearest: four ones among the eight
                // cells give 8 / 8 = 1, three give 7 / 8 = 0.
                u32 sum = 4;
                // The three bits of k choose the lower or upper cell on x, y and z.
                for (u64 k = 0; k < 8; ++k)
                    sum += source[Index(sd, 2 * x + (k & 1), 2 * y + ((k >> 1) & 1), 2 * z + (k >> 2))];
                dest[Index(dd, x, y, z)] = static_cast<u8>(sum / 8);
            }
    return true;
}

// Trilinear reading at a fractional position, where whole coordinates return the cell itself.
// Positions outside are pulled to the nearest face. Each side must be at least 1, since n - 1 is
// taken without a test.
u32 VoxelSample(const VoxelDims& d, const u8* v, const float p[3]) {
    const u32 n[3] = {d.x, d.y, d.z};
    u64       i0[3], i1[3];
    float     f[3];
    for (int a = 0; a < 3; ++a) {
        float top = static_cast<float>(n[a] - 1);
        // NaN is caught first because clamp would let it through, and converting it to an integer
        // is undefined.
        float c = std::isnan(p[a]) ? 0.0f : std::clamp(p[a], 0.0f, top);
        float fl = std::floor(c);
        i0[a] = static_cast<u64>(fl);
        i1[a] = std::min<u64>(i0[a] + 1, n[a] - 1);  // the last cell stands for the one past it
        f[a] = c - fl;
    }
    auto at = [&](int dx, int dy, int dz) {
        return static_cast<float>(v[Index(d, dx ? i1[0] : i0[0], dy ? i1[1] : i0[1], dz ? i1[2] : i0[2])]);
    };
    auto lerp = [](float a, float b, float t) { return a + (b - a) * t; };
    // Four blends along x, then two along y, and the last along z.
    float x00 = lerp(at(0, 0, 0), at(1, 0, 0), f[0]), x10 = lerp(at(0, 1, 0), at(1, 1, 0), f[0]);
    float x01 = lerp(at(0, 0, 1), at(1, 0, 1), f[0]), x11 = lerp(at(0, 1, 1), at(1, 1, 1), f[0]);
    float y0 = lerp(x00, x10, f[1]), y1 = lerp(x01, x11, f[1]);
    // The fraction is cut off, so 127.9 reads as 127 and stays below the solid threshold of 128.
    return static_cast<u32>(std::clamp(lerp(y0, y1, f[2]), 0.0f, 255.0f));
}

// Walks from a towards b in steps of one cell and returns how far along the segment the last point
// before a solid cell lies, as a fraction of the length. On a segment of length 10 whose fourth
// step is the first solid one, the result is (4 - 1) / 10 = 0.3. A solid start gives 0; no hit, a
// zero length or input that is not finite gives -1.
float VoxelIntersect(const VoxelDims& d, const u8* v, const float a[3], const float b[3]) {
    if (!Finite(a) || !Finite(b))
        return -1.0f;
    // Squares of large floats would overflow a float, so the length is summed in doubles.
    double delta[3], len2 = 0;
    for (int i = 0; i < 3; ++i) {
        delta[i] = static_cast<double>(b[i]) - a[i];
        len2 += delta[i] * delta[i];
    }
    const float len = static_cast<float>(std::sqrt(len2));
    if (!(len > 0.0f) || !std::isfinite(len))
        return -1.0f;
    const double steps = std::ceil(static_cast<double>(len));
    float        dir[3];
    for (int i = 0; i < 3; ++i)
        dir[i] = static_cast<float>(delta[i] / len);
    // Only steps whose point lies within the field (one cell of slack) can
    // hit: clip the step range to that slab on every axis.
    const u32 n[3] = {d.x, d.y, d.z};
    // Steps are counted from 0, so a length of 10 tests the points at 0 to 9 and not b itself.
    double    first = 0, last = steps - 1;
    for (int i = 0; i < 3; ++i) {
        // A ray parallel to the slab never enters or leaves it: it either misses altogether or
        // puts no limit on the steps.
        if (dir[i] == 0.0f) {
            if (a[i] < -1.0f || a[i] > static_cast<float>(n[i]) + 1.0f)
                return -1.0f;
            continue;
        }
        // dir has unit length, so these quotients are step numbers. A negative direction yields
        // them in reverse order, hence the swap.
        double t0 = (-1.0 - a[i]) / dir[i], t1 = (static_cast<double>(n[i]) + 1.0 - a[i]) / dir[i];
        if (t0 > t1)
            std::swap(t0, t1);
        first = std::max(first, std::floor(t0));
        last = std::min(last, std::ceil(t1));
    }
    // Within the slab every step advances at least 1/sqrt(3) on the longest
    // axis, so a few times the largest side bounds the steps that remain.
    const double cap = 2.0 * (std::max({n[0], n[1], n[2]}) + 3.0) + 4.0;
    // Counting from 0 and adding first keeps the loop moving even where first is so large that
    // adding 1 to it would change nothing.
    for (double k = 0; k <= last - first && k < cap; ++k) {
        // Taken before the axis loop, whose own k hides the step counter.
        const double i = first + k;
        bool  inside = true;
        u64   cell[3];
        for (int k = 0; k < 3; ++k) {
            float c = std::floor(a[k] + static_cast<float>(i) * dir[k]);
            // The comparison is made on floats before the conversion, so points in the one-cell
            // slack are skipped and not turned into huge indices.
            if (!(c >= 0.0f && c < static_cast<float>(n[k]))) {
                inside = false;
                break;
            }
            cell[k] = static_cast<u64>(c);
        }
        // 128 is also the level at which the triangulator tells solid from empty, so rays and
        // meshes agree on which cells are solid.
        if (inside && v[Index(d, cell[0], cell[1], cell[2])] >= 128)
            return i == 0 ? 0.0f : static_cast<float>((i - 1) / len);
    }
    return -1.0f;
}

// Each result cell fetches its value from a moved position in source, so material travels against
// the direction. With an outward direction and a positive amount the shape shrinks towards the
// centre. source and result must be separate, because later cells still sample the original.
void VoxelDistort(const VoxelDims& d, const u8* source, u8* result, VoxelDirectionFn direction, void* context,
                  float amount) {
    for (u32 z = 0; z < d.z; ++z)
        for (u32 y = 0; y < d.y; ++y)
            for (u32 x = 0; x < d.x; ++x) {
                float dir[3];
                direction(dir, x, y, z, context);
                u64 i = Index(d, x, y, z);
                // A zero direction is copied directly, which gives what sampling at the cell
                // would.
                if (dir[0] == 0 && dir[1] == 0 && dir[2] == 0) {
                    result[i] = source[i];
                    continue;
                }
                const float p[3] = {x + dir[0] * amount, y + dir[1] * amount, z + dir[2] * amount};
                result[i] = static_cast<u8>(VoxelSample(d, source, p));
            }
}

// [SECTION] Directions and Bernstein tables
void VoxelRadialDirection(float out[3], u32 x, u32 y, u32 z, void* context) {
    // The context must point to the field's VoxelDims, since the middle is worked out from it.
    const VoxelDims& d = *static_cast<const VoxelDims*>(context);
    out[0] = x - d.x * 0.5f;
    out[1] = y - d.y * 0.5f;
    out[2] = z - d.z * 0.5f;
    // A cell exactly in the middle, such as 4 on each axis of a side of 8, has length 0 and keeps
    // a zero vector, which VoxelDistort takes as "copy".
    float len = std::sqrt(out[0] * out[0] + out[1] * out[1] + out[2] * out[2]);
    if (len > 0)
        for (int i = 0; i < 3; ++i)
            out[i] /= len;
}

// Tabulates the four cubic Bernstein weights at count evenly spaced values of t. Each row adds up
// to 1; with three rows the middle one, at t = 0.5, is 0.125, 0.375, 0.375, 0.125. The rows are
// 16-byte aligned and are released by VoxelBernsteinTableFree.
void VoxelBernsteinTableInit(VoxelBernsteinTable* table, u32 count) {
    table->rows = count ? static_cast<float*>(std::aligned_alloc(16, (count * 4 * sizeof(float) + 15) & ~size_t{15}))
                        : nullptr;
    table->count = count;
    for (u32 i = 0; i < count; ++i) {
        // Dividing by count - 1 puts the last row exactly at t = 1. A single row takes t = 0,
        // which avoids 0 / 0.
        float t = count > 1 ? static_cast<float>(i) / static_cast<float>(count - 1) : 0.0f;
        float* r = table->rows + 4 * i;
        r[0] = 1 - 3 * t + 3 * t * t - t * t * t;
        r[1] = 3 * t - 6 * t * t + 3 * t * t * t;
        r[2] = 3 * t * t - 3 * t * t * t;
        r[3] = t * t * t;
    }
}

void VoxelBernsteinTableFree(VoxelBernsteinTable* table) {
    std::free(table->rows);
    // With the pointer cleared, a second call frees null, which does nothing.
    table->rows = nullptr;
    table->count = 0;
}

// [SECTION] Marching cubes

const i32 g_voxelTriangles[256][16] = {
    {-1},
    {0, 8, 3, -1},
    {0, 1, 9, -1},
    {1, 8, 3, 9, 8, 1, -1},
    {1, 2, 10, -1},
    {0, 8, 3, 1, 2, 10, -1},
    {9, 2, 10, 0, 2, 9, -1},
    {2, 8, 3, 2, 10, 8, 10, 9, 8, -1},
    {3, 11, 2, -1},
    {0, 11, 2, 8, 11, 0, -1},
    {1, 9, 0, 2, 3, 11, -1},
    {1, 11, 2, 1, 9, 11, 9, 8, 11, -1},
    {3, 10, 1, 11, 10, 3, -1},
    {0, 10, 1, 0, 8, 10, 8, 11, 10, -1},
    {3, 9, 0, 3, 11, 9, 11, 10, 9, -1},
    {9, 8, 10, 10, 8, 11, -1},
    {4, 7, 8, -1},
    {4, 3, 0, 7, 3, 4, -1},
    {0, 1, 9, 8, 4, 7, -1},
    {4, 1, 9, 4, 7, 1, 7, 3, 1, -1},
    {1, 2, 10, 8, 4, 7, -1},
    {3, 4, 7, 3, 0, 4, 1, 2, 10, -1},
    {9, 2, 10, 9, 0, 2, 8, 4, 7, -1},
    {2, 10, 9, 2, 9, 7, 2, 7, 3, 7, 9, 4, -1},
    {8, 4, 7, 3, 11, 2, -1},
    {11, 4, 7, 11, 2, 4, 2, 0, 4, -1},
    {9, 0, 1, 8, 4, 7, 2, 3, 11, -1},
    {4, 7, 11, 9, 4, 11, 9, 11, 2, 9, 2, 1, -1},
    {3, 10, 1, 3, 11, 10, 7, 8, 4, -1},
    {1, 11, 10, 1, 4, 11, 1, 0, 4, 7, 11, 4, -1},
    {4, 7, 8, 9, 0, 11, 9, 11, 10, 11, 0, 3, -1},
    {4, 7, 11, 4, 11, 9, 9, 11, 10, -1},
    {9, 5, 4, -1},
    {9, 5, 4, 0, 8, 3, -1},
    {0, 5, 4, 1, 5, 0, -1},
    {8, 5, 4, 8, 3, 5, 3, 1, 5, -1},
    {1, 2, 10, 9, 5, 4, -1},
    {3, 0, 8, 1, 2, 10, 4, 9, 5, -1},
    {5, 2, 10, 5, 4, 2, 4, 0, 2, -1},
    {2, 10, 5, 3, 2, 5, 3, 5, 4, 3, 4, 8, -1},
    {9, 5, 4, 2, 3, 11, -1},
    {0, 11, 2, 0, 8, 11, 4, 9, 5, -1},
    {0, 5, 4, 0, 1, 5, 2, 3, 11, -1},
    {2, 1, 5, 2, 5, 8, 2, 8, 11, 4, 8, 5, -1},
    {10, 3, 11, 10, 1, 3, 9, 5, 4, -1},
    {4, 9, 5, 0, 8, 1, 8, 10, 1, 8, 11, 10, -1},
    {5, 4, 0, 5, 0, 11, 5, 11, 10, 11, 0, 3, -1},
    {5, 4, 8, 5, 8, 10, 10, 8, 11, -1},
    {9, 7, 8, 5, 7, 9, -1},
    {9, 3, 0, 9, 5, 3, 5, 7, 3, -1},
    {0, 7, 8, 0, 1, 7, 1, 5, 7, -1},
    {1, 5, 3, 3, 5, 7, -1},
    {9, 7, 8, 9, 5, 7, 10, 1, 2, -1},
    {10, 1, 2, 9, 5, 0, 5, 3, 0, 5, 7, 3, -1},
    {8, 0, 2, 8, 2, 5, 8, 5, 7, 10, 5, 2, -1},
    {2, 10, 5, 2, 5, 3, 3, 5, 7, -1},
    {7, 9, 5, 7, 8, 9, 3, 11, 2, -1},
    {9, 5, 7, 9, 7, 2, 9, 2, 0, 2, 7, 11, -1},
    {2, 3, 11, 0, 1, 8, 1, 7, 8, 1, 5, 7, -1},
    {11, 2, 1, 11, 1, 7, 7, 1, 5, -1},
    {9, 5, 8, 8, 5, 7, 10, 1, 3, 10, 3, 11, -1},
    {5, 7, 0, 5, 0, 9, 7, 11, 0, 1, 0, 10, 11, 10, 0, -1},
    {11, 10, 0, 11, 0, 3, 10, 5, 0, 8, 0, 7, 5, 7, 0, -1},
    {11, 10, 5, 7, 11, 5, -1},
    {10, 6, 5, -1},
    {0, 8, 3, 5, 10, 6, -1},
    {9, 0, 1, 5, 10, 6, -1},
    {1, 8, 3, 1, 9, 8, 5, 10, 6, -1},
    {1, 6, 5, 2, 6, 1, -1},
    {1, 6, 5, 1, 2, 6, 3, 0, 8, -1},
    {9, 6, 5, 9, 0, 6, 0, 2, 6, -1},
    {5, 9, 8, 5, 8, 2, 5, 2, 6, 3, 2, 8, -1},
    {2, 3, 11, 10, 6, 5, -1},
    {11, 0, 8, 11, 2, 0, 10, 6, 5, -1},
    {0, 1, 9, 2, 3, 11, 5, 10, 6, -1},
    {5, 10, 6, 1, 9, 2, 9, 11, 2, 9, 8, 11, -1},
    {6, 3, 11, 6, 5, 3, 5, 1, 3, -1},
    {0, 8, 11, 0, 11, 5, 0, 5, 1, 5, 11, 6, -1},
    {3, 11, 6, 0, 3, 6, 0, 6, 5, 0, 5, 9, -1},
    {6, 5, 9, 6, 9, 11, 11, 9, 8, -1},
    {5, 10, 6, 4, 7, 8, -1},
    {4, 3, 0, 4, 7, 3, 6, 5, 10, -1},
    {1, 9, 0, 5, 10, 6, 8, 4, 7, -1},
    {10, 6, 5, 1, 9, 7, 1, 7, 3, 7, 9, 4, -1},
    {6, 1, 2, 6, 5, 1, 4, 7, 8, -1},
    {1, 2, 5, 5, 2, 6, 3, 0, 4, 3, 4, 7, -1},
    {8, 4, 7, 9, 0, 5, 0, 6, 5, 0, 2, 6, -1},
    {7, 3, 9, 7, 9, 4, 3, 2, 9, 5, 9, 6, 2, 6, 9, -1},
    {3, 11, 2, 7, 8, 4, 10, 6, 5, -1},
    {5, 10, 6, 4, 7, 2, 4, 2, 0, 2, 7, 11, -1},
    {0, 1, 9, 4, 7, 8, 2, 3, 11, 5, 10, 6, -1},
    {9, 2, 1, 9, 11, 2, 9, 4, 11, 7, 11, 4, 5, 10, 6, -1},
    {8, 4, 7, 3, 11, 5, 3, 5, 1, 5, 11, 6, -1},
    {5, 1, 11, 5, 11, 6, 1, 0, 11, 7, 11, 4, 0, 4, 11, -1},
    {0, 5, 9, 0, 6, 5, 0, 3, 6, 11, 6, 3, 8, 4, 7, -1},
    {6, 5, 9, 6, 9, 11, 4, 7, 9, 7, 11, 9, -1},
    {10, 4, 9, 6, 4, 10, -1},
    {4, 10, 6, 4, 9, 10, 0, 8, 3, -1},
    {10, 0, 1, 10, 6, 0, 6, 4, 0, -1},
    {8, 3, 1, 8, 1, 6, 8, 6, 4, 6, 1, 10, -1},
    {1, 4, 9, 1, 2, 4, 2, 6, 4, -1},
    {3, 0, 8, 1, 2, 9, 2, 4, 9, 2, 6, 4, -1},
    {0, 2, 4, 4, 2, 6, -1},
    {8, 3, 2, 8, 2, 4, 4, 2, 6, -1},
    {10, 4, 9, 10, 6, 4, 11, 2, 3, -1},
    {0, 8, 2, 2, 8, 11, 4, 9, 10, 4, 10, 6, -1},
    {3, 11, 2, 0, 1, 6, 0, 6, 4, 6, 1, 10, -1},
    {6, 4, 1, 6, 1, 10, 4, 8, 1, 2, 1, 11, 8, 11, 1, -1},
    {9, 6, 4, 9, 3, 6, 9, 1, 3, 11, 6, 3, -1},
    {8, 11, 1, 8, 1, 0, 11, 6, 1, 9, 1, 4, 6, 4, 1, -1},
    {3, 11, 6, 3, 6, 0, 0, 6, 4, -1},
    {6, 4, 8, 11, 6, 8, -1},
    {7, 10, 6, 7, 8, 10, 8, 9, 10, -1},
    {0, 7, 3, 0, 10, 7, 0, 9, 10, 6, 7, 10, -1},
    {10, 6, 7, 1, 10, 7, 1, 7, 8, 1, 8, 0, -1},
    {10, 6, 7, 10, 7, 1, 1, 7, 3, -1},
    {1, 2, 6, 1, 6, 8, 1, 8, 9, 8, 6, 7, -1},
    {2, 6, 9, 2, 9, 1, 6, 7, 9, 0, 9, 3, 7, 3, 9, -1},
    {7, 8, 0, 7, 0, 6, 6, 0, 2, -1},
    {7, 3, 2, 6, 7, 2, -1},
    {2, 3, 11, 10, 6, 8, 10, 8, 9, 8, 6, 7, -1},
    {2, 0, 7, 2, 7, 11, 0, 9, 7, 6, 7, 10, 9, 10, 7, -1},
    {1, 8, 0, 1, 7, 8, 1, 10, 7, 6, 7, 10, 2, 3, 11, -1},
    {11, 2, 1, 11, 1, 7, 10, 6, 1, 6, 7, 1, -1},
    {8, 9, 6, 8, 6, 7, 9, 1, 6, 11, 6, 3, 1, 3, 6, -1},
    {0, 9, 1, 11, 6, 7, -1},
    {7, 8, 0, 7, 0, 6, 3, 11, 0, 11, 6, 0, -1},
    {7, 11, 6, -1},
    {7, 6, 11, -1},
    {3, 0, 8, 11, 7, 6, -1},
    {0, 1, 9, 11, 7, 6, -1},
    {8, 1, 9, 8, 3, 1, 11, 7, 6, -1},
    {10, 1, 2, 6, 11, 7, -1},
    {1, 2, 10, 3, 0, 8, 6, 11, 7, -1},
    {2, 9, 0, 2, 10, 9, 6, 11, 7, -1},
    {6, 11, 7, 2, 10, 3, 10, 8, 3, 10, 9, 8, -1},
    {7, 2, 3, 6, 2, 7, -1},
    {7, 0, 8, 7, 6, 0, 6, 2, 0, -1},
    {2, 7, 6, 2, 3, 7, 0, 1, 9, -1},
    {1, 6, 2, 1, 8, 6, 1, 9, 8, 8, 7, 6, -1},
    {10, 7, 6, 10, 1, 7, 1, 3, 7, -1},
    {10, 7, 6, 1, 7, 10, 1, 8, 7, 1, 0, 8, -1},
    {0, 3, 7, 0, 7, 10, 0, 10, 9, 6, 10, 7, -1},
    {7, 6, 10, 7, 10, 8, 8, 10, 9, -1},
    {6, 8, 4, 11, 8, 6, -1},
    {3, 6, 11, 3, 0, 6, 0, 4, 6, -1},
    {8, 6, 11, 8, 4, 6, 9, 0, 1, -1},
    {9, 4, 6, 9, 6, 3, 9, 3, 1, 11, 3, 6, -1},
    {6, 8, 4, 6, 11, 8, 2, 10, 1, -1},
    {1, 2, 10, 3, 0, 11, 0, 6, 11, 0, 4, 6, -1},
    {4, 11, 8, 4, 6, 11, 0, 2, 9, 2, 10, 9, -1},
    {10, 9, 3, 10, 3, 2, 9, 4, 3, 11, 3, 6, 4, 6, 3, -1},
    {8, 2, 3, 8, 4, 2, 4, 6, 2, -1},
    {0, 4, 2, 4, 6, 2, -1},
    {1, 9, 0, 2, 3, 4, 2, 4, 6, 4, 3, 8, -1},
    {1, 9, 4, 1, 4, 2, 2, 4, 6, -1},
    {8, 1, 3, 8, 6, 1, 8, 4, 6, 6, 10, 1, -1},
    {10, 1, 0, 10, 0, 6, 6, 0, 4, -1},
    {4, 6, 3, 4, 3, 8, 6, 10, 3, 0, 3, 9, 10, 9, 3, -1},
    {10, 9, 4, 6, 10, 4, -1},
    {4, 9, 5, 7, 6, 11, -1},
    {0, 8, 3, 4, 9, 5, 11, 7, 6, -1},
    {5, 0, 1, 5, 4, 0, 7, 6, 11, -1},
    {11, 7, 6, 8, 3, 4, 3, 5, 4, 3, 1, 5, -1},
    {9, 5, 4, 10, 1, 2, 7, 6, 11, -1},
    {6, 11, 7, 1, 2, 10, 0, 8, 3, 4, 9, 5, -1},
    {7, 6, 11, 5, 4, 10, 4, 2, 10, 4, 0, 2, -1},
    {3, 4, 8, 3, 5, 4, 3, 2, 5, 10, 5, 2, 11, 7, 6, -1},
    {7, 2, 3, 7, 6, 2, 5, 4, 9, -1},
    {9, 5, 4, 0, 8, 6, 0, 6, 2, 6, 8, 7, -1},
    {3, 6, 2, 3, 7, 6, 1, 5, 0, 5, 4, 0, -1},
    {6, 2, 8, 6, 8, 7, 2, 1, 8, 4, 8, 5, 1, 5, 8, -1},
    {9, 5, 4, 10, 1, 6, 1, 7, 6, 1, 3, 7, -1},
    {1, 6, 10, 1, 7, 6, 1, 0, 7, 8, 7, 0, 9, 5, 4, -1},
    {4, 0, 10, 4, 10, 5, 0, 3, 10, 6, 10, 7, 3, 7, 10, -1},
    {7, 6, 10, 7, 10, 8, 5, 4, 10, 4, 8, 10, -1},
    {6, 9, 5, 6, 11, 9, 11, 8, 9, -1},
    {3, 6, 11, 0, 6, 3, 0, 5, 6, 0, 9, 5, -1},
    {0, 11, 8, 0, 5, 11, 0, 1, 5, 5, 6, 11, -1},
    {6, 11, 3, 6, 3, 5, 5, 3, 1, -1},
    {1, 2, 10, 9, 5, 11, 9, 11, 8, 11, 5, 6, -1},
    {0, 11, 3, 0, 6, 11, 0, 9, 6, 5, 6, 9, 1, 2, 10, -1},
    {11, 8, 5, 11, 5, 6, 8, 0, 5, 10, 5, 2, 0, 2, 5, -1},
    {6, 11, 3, 6, 3, 5, 2, 10, 3, 10, 5, 3, -1},
    {5, 8, 9, 5, 2, 8, 5, 6, 2, 3, 8, 2, -1},
    {9, 5, 6, 9, 6, 0, 0, 6, 2, -1},
    {1, 5, 8, 1, 8, 0, 5, 6, 8, 3, 8, 2, 6, 2, 8, -1},
    {1, 5, 6, 2, 1, 6, -1},
    {1, 3, 6, 1, 6, 10, 3, 8, 6, 5, 6, 9, 8, 9, 6, -1},
    {10, 1, 0, 10, 0, 6, 9, 5, 0, 5, 6, 0, -1},
    {0, 3, 8, 5, 6, 10, -1},
    {10, 5, 6, -1},
    {11, 5, 10, 7, 5, 11, -1},
    {11, 5, 10, 11, 7, 5, 8, 3, 0, -1},
    {5, 11, 7, 5, 10, 11, 1, 9, 0, -1},
    {10, 7, 5, 10, 11, 7, 9, 8, 1, 8, 3, 1, -1},
    {11, 1, 2, 11, 7, 1, 7, 5, 1, -1},
    {0, 8, 3, 1, 2, 7, 1, 7, 5, 7, 2, 11, -1},
    {9, 7, 5, 9, 2, 7, 9, 0, 2, 2, 11, 7, -1},
    {7, 5, 2, 7, 2, 11, 5, 9, 2, 3, 2, 8, 9, 8, 2, -1},
    {2, 5, 10, 2, 3, 5, 3, 7, 5, -1},
    {8, 2, 0, 8, 5, 2, 8, 7, 5, 10, 2, 5, -1},
    {9, 0, 1, 5, 10, 3, 5, 3, 7, 3, 10, 2, -1},
    {9, 8, 2, 9, 2, 1, 8, 7, 2, 10, 2, 5, 7, 5, 2, -1},
    {1, 3, 5, 3, 7, 5, -1},
    {0, 8, 7, 0, 7, 1, 1, 7, 5, -1},
    {9, 0, 3, 9, 3, 5, 5, 3, 7, -1},
    {9, 8, 7, 5, 9, 7, -1},
    {5, 8, 4, 5, 10, 8, 10, 11, 8, -1},
    {5, 0, 4, 5, 11, 0, 5, 10, 11, 11, 3, 0, -1},
    {0, 1, 9, 8, 4, 10, 8, 10, 11, 10, 4, 5, -1},
    {10, 11, 4, 10, 4, 5, 11, 3, 4, 9, 4, 1, 3, 1, 4, -1},
    {2, 5, 1, 2, 8, 5, 2, 11, 8, 4, 5, 8, -1},
    {0, 4, 11, 0, 11, 3, 4, 5, 11, 2, 11, 1, 5, 1, 11, -1},
    {0, 2, 5, 0, 5, 9, 2, 11, 5, 4, 5, 8, 11, 8, 5, -1},
    {9, 4, 5, 2, 11, 3, -1},
    {2, 5, 10, 3, 5, 2, 3, 4, 5, 3, 8, 4, -1},
    {5, 10, 2, 5, 2, 4, 4, 2, 0, -1},
    {3, 10, 2, 3, 5, 10, 3, 8, 5, 4, 5, 8, 0, 1, 9, -1},
    {5, 10, 2, 5, 2, 4, 1, 9, 2, 9, 4, 2, -1},
    {8, 4, 5, 8, 5, 3, 3, 5, 1, -1},
    {0, 4, 5, 1, 0, 5, -1},
    {8, 4, 5, 8, 5, 3, 9, 0, 5, 0, 3, 5, -1},
    {9, 4, 5, -1},
    {4, 11, 7, 4, 9, 11, 9, 10, 11, -1},
    {0, 8, 3, 4, 9, 7, 9, 11, 7, 9, 10, 11, -1},
    {1, 10, 11, 1, 11, 4, 1, 4, 0, 7, 4, 11, -1},
    {3, 1, 4, 3, 4, 8, 1, 10, 4, 7, 4, 11, 10, 11, 4, -1},
    {4, 11, 7, 9, 11, 4, 9, 2, 11, 9, 1, 2, -1},
    {9, 7, 4, 9, 11, 7, 9, 1, 11, 2, 11, 1, 0, 8, 3, -1},
    {11, 7, 4, 11, 4, 2, 2, 4, 0, -1},
    {11, 7, 4, 11, 4, 2, 8, 3, 4, 3, 2, 4, -1},
    {2, 9, 10, 2, 7, 9, 2, 3, 7, 7, 4, 9, -1},
    {9, 10, 7, 9, 7, 4, 10, 2, 7, 8, 7, 0, 2, 0, 7, -1},
    {3, 7, 10, 3, 10, 2, 7, 4, 10, 1, 10, 0, 4, 0, 10, -1},
    {1, 10, 2, 8, 7, 4, -1},
    {4, 9, 1, 4, 1, 7, 7, 1, 3, -1},
    {4, 9, 1, 4, 1, 7, 0, 8, 1, 8, 7, 1, -1},
    {4, 0, 3, 7, 4, 3, -1},
    {4, 8, 7, -1},
    {9, 10, 8, 10, 11, 8, -1},
    {3, 0, 9, 3, 9, 11, 11, 9, 10, -1},
    {0, 1, 10, 0, 10, 8, 8, 10, 11, -1},
    {3, 1, 10, 11, 3, 10, -1},
    {1, 2, 11, 1, 11, 9, 9, 11, 8, -1},
    {3, 0, 9, 3, 9, 11, 1, 2, 9, 2, 11, 9, -1},
    {0, 2, 11, 8, 0, 11, -1},
    {3, 2, 11, -1},
    {2, 3, 8, 2, 8, 10, 10, 8, 9, -1},
    {9, 10, 2, 0, 9, 2, -1},
    {2, 3, 8, 2, 8, 10, 0, 1, 8, 1, 10, 8, -1},
    {1, 10, 2, -1},
    {1, 3, 8, 9, 1, 8, -1},
    {0, 9, 1, -1},
    {0, 3, 8, -1},
    {-1},
};

// Gives the edges whose two corners lie on different sides of the level: bits 0 to 3 for the lower
// ring, 4 to 7 for the upper ring, 8 to 11 for the uprights. Case 1 has corner 0 alone, so bottom
// is 1 ^ 8 = 9 and the mask is 0x109, edges 0, 3 and 8, the ones that row 1 of the triangle table
// uses.
u32 VoxelEdgeMask(u32 caseIndex) {
    const u32 lo = caseIndex & 0xF, hi = (caseIndex >> 4) & 0xF;
    // Bit i of a ring: corner i differs from corner i + 1 (mod 4).
    const u32 bottom = lo ^ (((lo >> 1) | (lo << 3)) & 0xF);
    const u32 top = hi ^ (((hi >> 1) | (hi << 3)) & 0xF);
    // Upright i joins corner i below to corner i above, so the exclusive or of the two halves
    // marks the uprights directly.
    return bottom | (top << 4) | ((lo ^ hi) << 8);
}

// [SECTION] The whole-field triangulator
namespace {

// Corners 0 to 3 go round the lower face and 4 to 7 repeat that ring one layer up. The case bits,
// the edge tables and g_voxelTriangles all depend on this order.
constexpr int CORNER_OFFSET[8][3] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0},
                                     {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
// Edge e runs from corner e mod 8 to EDGE_END[e].
constexpr int EDGE_END[12] = {1, 2, 3, 0, 5, 6, 7, 4, 4, 5, 6, 7};
// The axis an edge runs along (0 x, 1 y, 2 z) and its end with the lower
// coordinate on that axis.
constexpr int EDGE_AXIS[12] = {0, 1, 0, 1, 0, 1, 0, 1, 2, 2, 2, 2};
// Neighbouring cells may run along a shared edge in opposite directions, so a fixed end is needed
// to name it. Edge 2 goes from corner 2 to corner 3, and corner 3 has the lower x.
constexpr int EDGE_LOW[12] = {0, 1, 3, 0, 4, 5, 7, 4, 0, 1, 2, 3};

// The edge-vertex table of the whole-field triangulator: four times as many
// slots as vertices, linear probing; 64-bit keys so that huge fields never
// wrap them.
constexpr u32 EDGE_SLOTS = 1u << 18;
// A negative vertex marks a free slot; the key means nothing then.
struct EdgeSlot {
    u64 key;
    i32 vertex;
};

// Each thread gets its own table, created on first use and kept for later calls. It therefore
// still holds the previous mesh's entries and has to be cleared before each walk.
EdgeSlot* EdgeTable() {
    thread_local std::unique_ptr<EdgeSlot[]> table(new EdgeSlot[EDGE_SLOTS]);
    return table.get();
}

// Cells x in [x, end) of one row whose corners do not all share bit 7, as a
// bit mask (bit i for cell x + i), for up to 16 cells; `rows` are the four
// voxel rows (y, z), (y + 1, z), (y, z + 1), (y + 1, z + 1) and each must hold
// x + 17 bytes.
inline u32 MixedCells16(const u8* const rows[4], u32 x) {
    // Only bit 7 of each byte matters, which is set from 128 up. After the loop any has it where
    // at least one of the eight corners is solid and all where every corner is; the cells in the
    // first set but not in the second are crossed by the surface. The loads at x and x + 1 are
    // what make each row need 17 bytes.
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[0] + x));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[0] + x + 1));
    __m128i all = _mm_and_si128(a, b), any = _mm_or_si128(a, b);
    for (int r = 1; r < 4; ++r) {
        a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + x));
        b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[r] + x + 1));
        all = _mm_and_si128(all, _mm_and_si128(a, b));
        any = _mm_or_si128(any, _mm_or_si128(a, b));
    }
    return static_cast<u32>(_mm_movemask_epi8(any) & ~_mm_movemask_epi8(all)) & 0xFFFF;
}

// The same test for a single cell, used near the end of a row where the 16-byte loads would run
// past it.
inline bool MixedCell(const u8* const rows[4], u32 x) {
    const u32 all = rows[0][x] & rows[0][x + 1] & rows[1][x] & rows[1][x + 1] & rows[2][x] & rows[2][x + 1] &
                    rows[3][x] & rows[3][x + 1];
    const u32 any = rows[0][x] | rows[0][x + 1] | rows[1][x] | rows[1][x + 1] | rows[2][x] | rows[2][x + 1] |
                    rows[3][x] | rows[3][x + 1];
    return ((any & ~all) & 0x80) != 0;
}

// The state of one triangulation: references to the caller's arrays, the calling thread's edge
// table and the strides between rows and slices. It is filled by position, so the order of the
// fields matters. Cell appends to the arrays and depends on the table having been cleared when the
// arrays were emptied.
struct FieldWalk {
    const VoxelDims& dims;
    const u8*        voxels;
    MeshFloat3Array& positions;
    MeshFloat3Array& normals;
    MeshIndexArray&  indices;
    EdgeSlot*        table;
    u64              strideY, strideZ;

    // One mixed cell at base voxel (x, y, z).
    void Cell(u32 x, u32 y, u32 z) {
        const u64 base = x + strideY * y + strideZ * z;
        // Listed in the order of CORNER_OFFSET, because bit c of the case and the edge tables
        // refer to corners by that number.
        const u64 cornerIndex[8] = {base,
                                    base + 1,
                                    base + 1 + strideY,
                                    base + strideY,
                                    base + strideZ,
                                    base + 1 + strideZ,
                                    base + 1 + strideY + strideZ,
                                    base + strideY + strideZ};
        int value[8];
        u32 caseIndex = 0;
        for (int c = 0; c < 8; ++c) {
            value[c] = voxels[cornerIndex[c]];
            // A bit is set for an empty corner, below 128, and not for a solid one.
            caseIndex |= static_cast<u32>(value[c] < 128) << c;
        }
        const u32 edges = VoxelEdgeMask(caseIndex);
        i32       vertexOfEdge[12];
        for (int e = 0; e < 12; ++e) {
            if (!(edges & (1u << e)))
                continue;
            // Ring edges start at the corner of the same number, and edges 8 to 11 at corners 0 to
            // 3, which the mask by 7 yields.
            const int a = e & 7, b = EDGE_END[e];
            // Three axes per voxel give each grid edge a number of its own. The cells around an
            // edge compute the same key and so share one vertex.
            const u64 key = 3 * cornerIndex[EDGE_LOW[e]] + static_cast<u64>(EDGE_AXIS[e]);
            u32       slot = static_cast<u32>(key) & (EDGE_SLOTS - 1);
            // The search ends at the key or at a free slot. There is always a free one, as the
            // table is cleared for each call and the walk stops once VOXEL_SPLIT_VERTICES is
            // reached.
            while (table[slot].vertex >= 0 && table[slot].key != key)
                slot = (slot + 1) & (EDGE_SLOTS - 1);
            if (table[slot].vertex >= 0) {
                vertexOfEdge[e] = table[slot].vertex;
                continue;
            }
            // Read before the Add calls below, so it is the index the new vertex will get.
            const i32 vertex = static_cast<i32>(positions.Count());
            table[slot].key = key;
            table[slot].vertex = vertex;
            vertexOfEdge[e] = vertex;
            // One end is below 128 and the other is not, so the divisor is never 0 and t stays
            // within 0 .. 1. Values of 100 and 156 give 28 / 56 = 0.5.
            const float t = static_cast<float>(128 - value[a]) / static_cast<float>(value[b] - value[a]);
            float       ga[3], gb[3];
            Gradient(cornerIndex[a], ga);
            Gradient(cornerIndex[b], gb);
            const float p[3] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
            MeshFloat3  pos, nrm;
            // Indexing from x relies on MeshFloat3 holding x, y and z next to each other.
            float*      po = &pos.x;
            float*      no = &nrm.x;
            for (int k = 0; k < 3; ++k) {
                po[k] = p[k] + static_cast<float>(CORNER_OFFSET[a][k]) +
                        t * static_cast<float>(CORNER_OFFSET[b][k] - CORNER_OFFSET[a][k]);
                // The gradient points towards denser cells, so it is negated to face out of the
                // solid. The result is not scaled to unit length.
                no[k] = -(ga[k] + t * (gb[k] - ga[k]));
            }
            positions.Add(pos);
            normals.Add(nrm);
        }
        const i32* row = g_voxelTriangles[caseIndex];
        u32        n = 0;
        while (row[n] >= 0)
            ++n;
        // Each row of the table lists edges in threes up to a -1, so n is a multiple of 3 and
        // whole triangles are appended.
        u16* out = indices.Grow(n);
        for (u32 i = 0; i < n; ++i)
            out[i] = static_cast<u16>(vertexOfEdge[row[i]]);
    }

    // Signed central differences at a voxel (never on the outermost layer).
    void Gradient(u64 at, float g[3]) const {
        // The differences are not halved, so components run from -255 to 255. The neighbours exist
        // because the walk keeps a cell's corners one layer inside the field.
        g[0] = static_cast<float>(static_cast<i16>(voxels[at + 1] - voxels[at - 1]));
        g[1] = static_cast<float>(static_cast<i16>(voxels[at + strideY] - voxels[at - strideY]));
        g[2] = static_cast<float>(static_cast<i16>(voxels[at + strideZ] - voxels[at - strideZ]));
    }
};

}  // namespace

// Walks the field and fills the three arrays from empty on each call, so a caller has to use one
// part before asking for the next. resume supplies the starting cell and receives the place to
// continue from. True means the end was reached; false means the part is full or the script was
// stopped.
bool VoxelTriangulate(const VoxelDims& dims, const u8* voxels, MeshFloat3Array& positions, MeshFloat3Array& normals,
                      MeshIndexArray& indices, u32* resume) {
    positions.SetCount(0);
    normals.SetCount(0);
    indices.SetCount(0);
    // A side of 4 is the smallest that has a cell to visit, namely cell 1. Setting resume to the
    // dimensions marks the field as finished: a call that starts there produces nothing and
    // returns true.
    if (dims.x <= 3 || dims.y <= 3 || dims.z <= 3 || !voxels) {
        if (resume) {
            resume[0] = dims.x;
            resume[1] = dims.y;
            resume[2] = dims.z;
        }
        return true;
    }
    EdgeSlot* table = EdgeTable();
    // Entries left by an earlier call would match the keys of this field and name vertices that
    // are no longer in the arrays.
    for (u32 i = 0; i < EDGE_SLOTS; ++i) {
        table[i].key = ~0ull;
        table[i].vertex = -1;
    }
    FieldWalk walk{dims, voxels, positions, normals, indices, table, dims.x, static_cast<u64>(dims.x) * dims.y};
    // The last cell is at dims - 3. Its far corners are at dims - 2 and their gradients read dims
    // - 1, the last voxel.
    const u32 endX = dims.x - 2, endY = dims.y - 2, endZ = dims.z - 2;
    u32       startX = 1, startY = 1, startZ = 1;
    if (resume) {
        // A resume of all zeros starts at the first cell, since layer 0 has no lower neighbour for
        // the gradient.
        startX = std::max<u32>(resume[0], 1);
        startY = std::max<u32>(resume[1], 1);
        startZ = std::max<u32>(resume[2], 1);
    }
    for (u32 z = startZ; z < endZ; ++z) {
        // A stop of the script's call ends it between two slices (the
        // caller drops what was made).
        if (z != startZ && StopCalled()) {
            if (resume) {
                // Slice z has not been entered yet, so continuing begins with its first row and
                // cell.
                resume[0] = 1;
                resume[1] = 1;
                resume[2] = z;
            }
            return false;
        }
        // The resumed y holds for the first slice only and the resumed x for its first row; later
        // ones start at 1 again.
        for (u32 y = (z == startZ ? startY : 1); y < endY; ++y) {
            const u32 firstX = (z == startZ && y == startY) ? startX : 1;
            // The order (y, z), (y + 1, z), (y, z + 1), (y + 1, z + 1) is the one the mixed-cell
            // tests describe, and the pointers start at x = 0.
            const u8* const rows[4] = {voxels + walk.strideY * y + walk.strideZ * z,
                                       voxels + walk.strideY * (y + 1) + walk.strideZ * z,
                                       voxels + walk.strideY * y + walk.strideZ * (z + 1),
                                       voxels + walk.strideY * (y + 1) + walk.strideZ * (z + 1)};
            u32 x = firstX;
            // Sixteen cells at a time while the loads stay inside the rows
            // (cell x + 15 reads up to x + 16 < dims.x).
            while (x < endX) {
                u32 mixed;
                u32 span;
                if (x + 17 <= dims.x) {
                    // The loads can cover one cell more than may be visited. With dims.x = 18 and
                    // x = 1, endX is 16, so span is 15 and the mask 0x7FFF drops the cell at 16.
                    span = std::min<u32>(16, endX - x);
                    mixed = MixedCells16(rows, x) & ((span == 16) ? 0xFFFFu : ((1u << span) - 1));
                } else {
                    span = 1;
                    mixed = MixedCell(rows, x) ? 1 : 0;
                }
                while (mixed) {
                    // Takes the lowest set bit and the next line clears it, so cells are visited
                    // in rising x.
                    const u32 cx = x + static_cast<u32>(__builtin_ctz(mixed));
                    mixed &= mixed - 1;
                    walk.Cell(cx, y, z);
                    // Checked after a whole cell, so no triangle is cut in two. A cell adds up to
                    // 12 vertices, so a part can pass the limit by at most 11.
                    if (positions.Count() >= VOXEL_SPLIT_VERTICES) {
                        if (resume) {
                            resume[0] = cx;
                            resume[1] = y;
                            resume[2] = z;
                        }
                        return false;
                    }
                }
                x += span;
            }
        }
    }
    if (resume) {
        resume[0] = dims.x;
        resume[1] = dims.y;
        resume[2] = dims.z;
    }
    return true;
}

bool VoxelTriangulate(const VoxelDims& dims, const u8* voxels, CMesh& mesh, u32* resume) {
    return VoxelTriangulate(dims, voxels, mesh.positions, mesh.normals, mesh.indices, resume);
}

// Triangulates one fixed-size block into packed vertices of two words, position then gradient.
// Vertices are shared inside a cell but not between cells, so no edge table is needed. False means
// the space ran out; the arrays then hold the cells completed so far.
bool VoxelTriangulateBlock(const u8* block, TArray<u32>& vertices, MeshIndexArray& indices) {
    constexpr int N = static_cast<int>(VOXEL_BLOCK_SIDE);
    // Both arrays get their largest size up front, so the raw pointers below stay valid while
    // writing. The final counts are set at the end.
    vertices.SetCount(2 * VOXEL_MAX_VERTICES);
    indices.SetCount(VOXEL_MAX_INDICES);
    u32* vout = vertices.Ptr();
    u16* iout = indices.Ptr();
    u32  vertexCount = 0, indexCount = 0;
    bool complete = true;
    auto at = [block](int x, int y, int z) -> int {
        // Neighbours beyond the block take the voxel on its face.
        x = std::clamp(x, 0, N - 1);
        y = std::clamp(y, 0, N - 1);
        z = std::clamp(z, 0, N - 1);
        // Coordinates are clamped first, so gradients on the block's faces become one-sided
        // differences.
        return block[x + N * y + N * N * z];
    };
    for (int z = 0; z < N - 1 && complete; ++z)
        for (int y = 0; y < N - 1 && complete; ++y)
            for (int x = 0; x < N - 1; ++x) {
                int value[8];
                u32 caseIndex = 0;
                for (int c = 0; c < 8; ++c) {
                    value[c] = block[(x + CORNER_OFFSET[c][0]) + N * (y + CORNER_OFFSET[c][1]) +
                                     N * N * (z + CORNER_OFFSET[c][2])];
                    caseIndex |= static_cast<u32>(value[c] < 128) << c;
                }
                if (caseIndex == 0 || caseIndex == 255)
                    continue;
                const i32* row = g_voxelTriangles[caseIndex];
                u32        n = 0;
                while (row[n] >= 0)
                    ++n;
                const u32 edges = VoxelEdgeMask(caseIndex);
                const u32 newVertices = static_cast<u32>(__builtin_popcount(edges));
                // Both totals are tested before anything of the cell is written, so the output
                // ends at a whole cell. The break leaves the x loop and complete ends the outer
                // two.
                if (vertexCount + newVertices >= VOXEL_MAX_VERTICES || indexCount + n >= VOXEL_MAX_INDICES) {
                    complete = false;
                    break;
                }
                int gradient[8][3];
                for (int c = 0; c < 8; ++c) {
                    const int cx = x + CORNER_OFFSET[c][0], cy = y + CORNER_OFFSET[c][1],
                              cz = z + CORNER_OFFSET[c][2];
                    // Maps a difference of -255 .. 255 to 0 .. 255 so that it fits a byte; no
                    // change becomes 127. Unlike the normals of the whole-field version, the sign
                    // is not turned round.
                    gradient[c][0] = (at(cx + 1, cy, cz) - at(cx - 1, cy, cz) + 255) / 2;
                    gradient[c][1] = (at(cx, cy + 1, cz) - at(cx, cy - 1, cz) + 255) / 2;
                    gradient[c][2] = (at(cx, cy, cz + 1) - at(cx, cy, cz - 1) + 255) / 2;
                }
                const int cell[3] = {x, y, z};
                u32       vertexOfEdge[12];
                for (int e = 0; e < 12; ++e) {
                    if (!(edges & (1u << e)))
                        continue;
                    // The position along the edge is kept as a fraction of 256. Corner values of
                    // 100 and 156 give (32896 - 25600) / 56 = 130, slightly more than halfway.
                    const int a = e & 7, b = EDGE_END[e];
                    // The level 128.5 in 8.8 fixed point.
                    const int T = (32896 - 256 * value[a]) / (value[b] - value[a]);
                    u32       pos = 0, grad = 0;
                    for (int k = 0; k < 3; ++k) {
                        // The result is the coordinate in eighths of a voxel, rounded: 3.5 is 896
                        // in 8.8 form, and (896 * 8 + 128) >> 8 = 28. Only coordinates below 32
                        // fit the byte.
                        const int p =
                            (((cell[k] + CORNER_OFFSET[a][k]) * 256 + (CORNER_OFFSET[b][k] - CORNER_OFFSET[a][k]) * T) *
                                 8 +
                             128) >>
                            8;
                        // Blends the two corners' biased gradients with the same fraction; the 128
                        // rounds to nearest.
                        const int g = (256 * gradient[a][k] + T * (gradient[b][k] - gradient[a][k]) + 128) / 256;
                        // x in byte 2, y in byte 1, z in byte 0.
                        pos |= static_cast<u32>(p & 0xFF) << (8 * (2 - k));
                        grad |= static_cast<u32>(g & 0xFF) << (8 * (2 - k));
                    }
                    vout[2 * vertexCount] = pos;
                    vout[2 * vertexCount + 1] = grad;
                    vertexOfEdge[e] = vertexCount++;
                }
                for (u32 i = 0; i < n; ++i)
                    iout[indexCount++] = static_cast<u16>(vertexOfEdge[row[i]]);
            }
    // Cuts both arrays down to what was written, two words per vertex, also when the space ran
    // out.
    indices.SetCount(indexCount);
    vertices.SetCount(2 * vertexCount);
    return complete;
}
