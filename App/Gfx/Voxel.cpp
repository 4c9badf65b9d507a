#include "App/Gfx/Voxel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Core/Basics/Mem.h"

namespace {

inline u64 Index(const VoxelDims& d, u64 x, u64 y, u64 z) { return x + d.x * (y + static_cast<u64>(d.y) * z); }

// One blur pass along an axis: lines of n cells, `stride` apart within a line;
// `lineStarts` enumerates the first cell of every line.
void BlurLine(const u8* in, u8* out, u64 start, u64 stride, u64 n, u32 radius) {
    const u64 window = 2ull * radius + 1;
    u64       total = 0;
    for (u64 i = 0; i < n; ++i)
        total += in[start + i * stride];
    // The window -r .. r covers every cell window / n times plus the first
    // window % n cells from -r.
    const u64 laps = window / n, rest = window % n;
    const u64 first = (n - radius % n) % n;  // -r mod n
    u64       sum = laps * total;
    for (u64 k = 0; k < rest; ++k)
        sum += in[start + ((first + k) % n) * stride];
    out[start] = static_cast<u8>(sum / window);
    const u64 addOffset = radius % n;  // (l + r) mod n = (l + addOffset) mod n
    for (u64 l = 1; l < n; ++l) {
        sum += in[start + ((l + addOffset) % n) * stride];
        sum -= in[start + ((l + first + n - 1) % n) * stride];  // (l - r - 1) mod n
        out[start + l * stride] = static_cast<u8>(sum / window);
    }
}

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
    double a = std::floor(static_cast<double>(p) - 1.5 * r);
    double b = std::ceil(static_cast<double>(p) + 1.5 * r);
    double top = static_cast<double>(n) - 1;
    *lo = static_cast<i64>(std::clamp(a, 0.0, top));
    *hi = static_cast<i64>(std::clamp(b, 0.0, top));
}

template <typename Weight>
void AddShape(const VoxelDims& d, u8* v, const float c[3], const float r[3], float strength, Weight weight) {
    if (!Finite(c) || !Finite(r) || !std::isfinite(strength) || r[0] == 0 || r[1] == 0 || r[2] == 0)
        return;
    i64 lo[3], hi[3];
    Region(c[0], std::fabs(r[0]), d.x, &lo[0], &hi[0]);
    Region(c[1], std::fabs(r[1]), d.y, &lo[1], &hi[1]);
    Region(c[2], std::fabs(r[2]), d.z, &lo[2], &hi[2]);
    const float inv[3] = {1.0f / (r[0] * r[0]), 1.0f / (r[1] * r[1]), 1.0f / (r[2] * r[2])};
    for (i64 z = lo[2]; z < hi[2]; ++z)
        for (i64 y = lo[1]; y < hi[1]; ++y)
            for (i64 x = lo[0]; x < hi[0]; ++x) {
                float q[3];
                const float cell[3] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)};
                for (int i = 0; i < 3; ++i)
                    q[i] = (c[i] - cell[i]) * (c[i] - cell[i]) * inv[i];
                float add = std::floor(weight(q) * strength);
                u8&   cellValue = v[Index(d, x, y, z)];
                cellValue = static_cast<u8>(std::clamp(static_cast<float>(cellValue) + add, 0.0f, 255.0f));
            }
}

}  // namespace

u64 VoxelCellCount(const VoxelDims& d) {
    if (d.x == 0 || d.y == 0 || d.z == 0)
        return 0;
    u64 xy = static_cast<u64>(d.x) * d.y;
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
    InteriorPass(d, source, result, [](u32 c, u32 n) { return static_cast<u8>((2 * c + n) / 8); });
}

void VoxelDilatePass(const VoxelDims& d, const u8* source, u8* result) {
    InteriorPass(d, source, result, [](u32 c, u32 n) { return static_cast<u8>(std::min(255u, c + n)); });
}

void VoxelAddBall(const VoxelDims& d, u8* v, const float centre[3], const float radius[3], float strength) {
    AddShape(d, v, centre, radius, strength, [](const float q[3]) {
        float t = std::clamp(q[0] + q[1] + q[2], 0.0f, 1.0f);
        return 255.0f - 255.0f * t * t;
    });
}

void VoxelAddBox(const VoxelDims& d, u8* v, const float centre[3], const float radius[3], float strength) {
    AddShape(d, v, centre, radius, strength, [](const float q[3]) {
        float m = std::max({std::fabs(q[0]), std::fabs(q[1]), std::fabs(q[2])});
        float w = std::min((1.0f - m) * (1.0f - m), 1.0f);
        return 255.0f - 255.0f * w;
    });
}

void VoxelFillBox(const VoxelDims& d, u8* v, const i32 mins[3], const i32 maxs[3], u32 value) {
    const u32 n[3] = {d.x, d.y, d.z};
    i64       lo[3], hi[3];
    for (int i = 0; i < 3; ++i) {
        lo[i] = std::max<i64>(0, mins[i]);
        hi[i] = std::min<i64>(n[i], maxs[i]);
        if (lo[i] >= hi[i])
            return;
    }
    for (i64 z = lo[2]; z < hi[2]; ++z)
        for (i64 y = lo[1]; y < hi[1]; ++y)
            std::memset(v + Index(d, lo[0], y, z), static_cast<u8>(value), static_cast<size_t>(hi[0] - lo[0]));
}

bool VoxelMix(const VoxelDims& sd, const u8* source, const VoxelDims& dd, u8* dest, const i32 pos[3], u32 mode) {
    if (mode > MIX_SUBTRACT)
        return false;
    const u32 sn[3] = {sd.x, sd.y, sd.z}, dn[3] = {dd.x, dd.y, dd.z};
    i64       lo[3], hi[3];
    for (int i = 0; i < 3; ++i) {
        lo[i] = std::max<i64>(0, pos[i]);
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
                case MIX_ADD_SMOOTH: D = static_cast<u8>(std::min(dv + S - dv * S / 255, 255u)); break;
                case MIX_MODULATE: D = static_cast<u8>(dv * S / 255); break;
                case MIX_REPLACE: D = static_cast<u8>(S); break;
                default: D = static_cast<u8>(dv > S ? dv - S : 0); break;
                }
            }
    return true;
}

bool VoxelDownsample(const VoxelDims& sd, const u8* source, const VoxelDims& dd, u8* dest) {
    if (dd.x != sd.x / 2 || dd.y != sd.y / 2 || dd.z != sd.z / 2)
        return false;
    for (u64 z = 0; z < dd.z; ++z)
        for (u64 y = 0; y < dd.y; ++y)
            for (u64 x = 0; x < dd.x; ++x) {
                u32 sum = 4;
                for (u64 k = 0; k < 8; ++k)
                    sum += source[Index(sd, 2 * x + (k & 1), 2 * y + ((k >> 1) & 1), 2 * z + (k >> 2))];
                dest[Index(dd, x, y, z)] = static_cast<u8>(sum / 8);
            }
    return true;
}

u32 VoxelSample(const VoxelDims& d, const u8* v, const float p[3]) {
    const u32 n[3] = {d.x, d.y, d.z};
    u64       i0[3], i1[3];
    float     f[3];
    for (int a = 0; a < 3; ++a) {
        float top = static_cast<float>(n[a] - 1);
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
    float x00 = lerp(at(0, 0, 0), at(1, 0, 0), f[0]), x10 = lerp(at(0, 1, 0), at(1, 1, 0), f[0]);
    float x01 = lerp(at(0, 0, 1), at(1, 0, 1), f[0]), x11 = lerp(at(0, 1, 1), at(1, 1, 1), f[0]);
    float y0 = lerp(x00, x10, f[1]), y1 = lerp(x01, x11, f[1]);
    return static_cast<u32>(std::clamp(lerp(y0, y1, f[2]), 0.0f, 255.0f));
}

float VoxelIntersect(const VoxelDims& d, const u8* v, const float a[3], const float b[3]) {
    if (!Finite(a) || !Finite(b))
        return -1.0f;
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
    double    first = 0, last = steps - 1;
    for (int i = 0; i < 3; ++i) {
        if (dir[i] == 0.0f) {
            if (a[i] < -1.0f || a[i] > static_cast<float>(n[i]) + 1.0f)
                return -1.0f;
            continue;
        }
        double t0 = (-1.0 - a[i]) / dir[i], t1 = (static_cast<double>(n[i]) + 1.0 - a[i]) / dir[i];
        if (t0 > t1)
            std::swap(t0, t1);
        first = std::max(first, std::floor(t0));
        last = std::min(last, std::ceil(t1));
    }
    // Within the slab every step advances at least 1/sqrt(3) on the longest
    // axis, so a few times the largest side bounds the steps that remain.
    const double cap = 2.0 * (std::max({n[0], n[1], n[2]}) + 3.0) + 4.0;
    for (double k = 0; k <= last - first && k < cap; ++k) {
        const double i = first + k;
        bool  inside = true;
        u64   cell[3];
        for (int k = 0; k < 3; ++k) {
            float c = std::floor(a[k] + static_cast<float>(i) * dir[k]);
            if (!(c >= 0.0f && c < static_cast<float>(n[k]))) {
                inside = false;
                break;
            }
            cell[k] = static_cast<u64>(c);
        }
        if (inside && v[Index(d, cell[0], cell[1], cell[2])] >= 128)
            return i == 0 ? 0.0f : static_cast<float>((i - 1) / len);
    }
    return -1.0f;
}

void VoxelDistort(const VoxelDims& d, const u8* source, u8* result, VoxelDirectionFn direction, void* context,
                  float amount) {
    for (u32 z = 0; z < d.z; ++z)
        for (u32 y = 0; y < d.y; ++y)
            for (u32 x = 0; x < d.x; ++x) {
                float dir[3];
                direction(dir, x, y, z, context);
                u64 i = Index(d, x, y, z);
                if (dir[0] == 0 && dir[1] == 0 && dir[2] == 0) {
                    result[i] = source[i];
                    continue;
                }
                const float p[3] = {x + dir[0] * amount, y + dir[1] * amount, z + dir[2] * amount};
                result[i] = static_cast<u8>(VoxelSample(d, source, p));
            }
}

void VoxelRadialDirection(float out[3], u32 x, u32 y, u32 z, void* context) {
    const VoxelDims& d = *static_cast<const VoxelDims*>(context);
    out[0] = x - d.x * 0.5f;
    out[1] = y - d.y * 0.5f;
    out[2] = z - d.z * 0.5f;
    float len = std::sqrt(out[0] * out[0] + out[1] * out[1] + out[2] * out[2]);
    if (len > 0)
        for (int i = 0; i < 3; ++i)
            out[i] /= len;
}

void VoxelBernsteinTableInit(VoxelBernsteinTable* table, u32 count) {
    table->rows = count ? static_cast<float*>(std::aligned_alloc(16, (count * 4 * sizeof(float) + 15) & ~size_t{15}))
                        : nullptr;
    table->count = count;
    for (u32 i = 0; i < count; ++i) {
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
    table->rows = nullptr;
    table->count = 0;
}
