// Font colour ramps and their cache.
#include "Engine/Gr/Fnt/FntColor.h"

#include "Core/Basics/Error.h"
#include "Core/Collections/Hash.h"
#include "Engine/Gr/Img/ImgFmt.h"

namespace {

// Turns a text colour and two threshold pairs into a table of finished pixels and keeps the table
// in a hash under those inputs. A request looks its key up and, on a miss, allocates an entry,
// fills it through the current converter and inserts it. The converter is not part of the key, so
// installing another one leaves ramps already cached as they are. The hash is set up on first use,
// and purges walk it to age or delete entries.
struct RampKey {
    u32 format;
    u32 color;
    u8  low[2];
    u8  high[2];
    u32 GetHash() const {
        // A plain byte sum ignores order, so colours 0xFF102030 and 0xFF302010 share a hash;
        // operator== has to tell them apart.
        const u8 bytes[8] = {u8(color), u8(color >> 8), u8(color >> 16), u8(color >> 24),
                             low[0], low[1], high[0], high[1]};
        u32 h = format;
        for (u8 b : bytes)
            h += b;
        return h;
    }
    bool operator==(const RampKey& o) const {
        return format == o.format && color == o.color && low[0] == o.low[0] && low[1] == o.low[1] &&
               high[0] == o.high[0] && high[1] == o.high[1];
    }
};

struct CFontColorRamp : RampKey {
    u32       m_ramp[FONT_RAMP_ENTRIES];
    // Purges since the last request for this key.
    u32       age = 0;
    CHashLink link;
};

THash<CFontColorRamp, RampKey> s_cache;
bool s_cacheReady = false;
FFontColorConverter s_converter = FntColorConvertFromArgb;

void EnsureCache() {
    if (!s_cacheReady) {
        s_cache.Init(LIST_LINK_OFFSET(CFontColorRamp, link), HASH_MIN_SLOTS);
        s_cacheReady = true;
    }
}

}  // namespace

u32 FntColorConvertFromArgb(u32 format, u32 argb) {
    if (format == GR_FORMAT_ARGB_8888)
        return argb;
    return ImgFmtConvertPixel(EGrFormat(format), GR_FORMAT_ARGB_8888, argb);
}

// Null puts the default converter back, so s_converter can be called without a test.
void FntColorSetConverter(FFontColorConverter converter) { s_converter = converter ? converter : FntColorConvertFromArgb; }

void FntColorBuildRamp(u32* out, u32 format, u32 color, const u8 lowPair[2], const u8 highPair[2],
                       FFontColorConverter converter) {
    const u32 t0 = lowPair[0], t1 = lowPair[1], u0 = highPair[0], u1 = highPair[1];
    ASSERTMSG(u0 >= 1, "u0");
    const u32 c[3] = {color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF};  // b, g, r
    const u32 ca = color >> 24;
    // With u0 at or below t1, m equals u0 and dark is the plain colour. With t1 = 64, u0 = 128 and
    // a channel of 200, dark is 100, and coverage 96 gives 150.
    const u32 m = u0 < t1 ? u0 : t1;
    u32 dark[3], bright[3];
    for (u32 k = 0; k < 3; ++k)
        dark[k] = c[k] * m / u0;
    auto mx = [](u32 a, u32 b) { return a > b ? a : b; };
    auto mn = [](u32 a, u32 b) { return a < b ? a : b; };
    // A grey of 60 becomes (300 + 60) / 3 = 120. The result is at least c[k], so the unsigned
    // bright[k] - c[k] below cannot wrap.
    bright[0] = mn(255, (5 * c[0] + mx(c[1], c[2])) / 3);
    bright[1] = mn(255, (5 * c[1] + mx(c[0], c[2])) / 3);
    bright[2] = mn(255, (5 * c[2] + mx(c[1], c[0])) / 3);
    u32 alpha[256];
    for (u32 i = 0; i < 256; ++i) {
        // Testing t0 first means the division runs only when t1 > t0; otherwise the ramp is a step
        // just above t0.
        if (i <= t0)
            alpha[i] = 0;
        else if (i < t1)
            alpha[i] = ca * (i - t0) / (t1 - t0);
        else
            alpha[i] = ca;
    }
    u32 K[256][3];
    for (u32 i = 0; i < 256; ++i) {
        for (u32 k = 0; k < 3; ++k) {
            if (i > u0 && i < u1)
                K[i][k] = (bright[k] - c[k]) * (i - u0) / (u1 - u0) + c[k];
            else if (i >= u1 && i > u0)
                K[i][k] = bright[k];
            else if (i > t1 && i <= u0)
                K[i][k] = (c[k] - dark[k]) * (i - t1) / (u0 - t1) + dark[k];
            else
                K[i][k] = dark[k];
        }
        out[FONT_RAMP_NORMAL + i] = converter(format, (alpha[i] << 24) | (K[i][2] << 16) | (K[i][1] << 8) | K[i][0]);
    }
    for (u32 q = 0; q < 16; ++q) {
        const u32 s = alpha[16 * q];
        for (u32 i = 0; i < 256; ++i) {
            const u32 g = alpha[i];
            // Glyph alpha g over black of alpha s: 128 over 128 gives A = 192, and a channel of
            // 200 becomes 128 * 200 / 192 = 133. A is at least g, so ch stays within a byte.
            const u32 A = 255 - (255 - s) * (255 - g) / 255;
            u32 ch[3];
            for (u32 k = 0; k < 3; ++k)
                ch[k] = A ? g * K[i][k] / A : K[i][k];
            const u32 index = FONT_RAMP_BLENDED_BLACK + 256 * q + i;
            out[index] = converter(format, (A << 24) | (ch[2] << 16) | (ch[1] << 8) | ch[0]);
            // Row 0 has s = alpha[0] = 0, hence A = g and the channels come back unchanged.
            ASSERTMSG(q || out[index] == out[FONT_RAMP_NORMAL + i],
                      "blackIndex || (m_ramp[index + FONT_RAMP_BLENDED_BLACK] == m_ramp[index + FONT_RAMP_NORMAL])");
        }
    }
}

const u32* FntColorGetRamp(u32 format, const u32* color, const u8 lowPair[2], const u8 highPair[2]) {
    EnsureCache();
    RampKey key{format, *color, {lowPair[0], lowPair[1]}, {highPair[0], highPair[1]}};
    CFontColorRamp* entry = s_cache.Find(key);
    if (!entry) {
        entry = new CFontColorRamp;
        // Copies the key part alone; it must be in place before the entry is linked into the hash.
        static_cast<RampKey&>(*entry) = key;
        FntColorBuildRamp(entry->m_ramp, format, key.color, key.low, key.high, s_converter);
        s_cache.Insert(entry, key.GetHash());
    }
    entry->age = 0;
    return entry->m_ramp;
}

void FntColorCachePurge(bool all) {
    if (!s_cacheReady)
        return;
    CFontColorRamp* entry = s_cache.Head();
    while (entry) {
        // Fetched first, because entry may be deleted below.
        CFontColorRamp* next = s_cache.Next(entry);
        if (all || ++entry->age > FONT_RAMP_MAX_AGE) {
            s_cache.Remove(entry);
            delete entry;
        }
        entry = next;
    }
}

void FntColorCacheInit() { EnsureCache(); }

void FntColorCacheDestroy() {
    // Entries are deleted while the hash can still be walked.
    FntColorCachePurge(true);
    if (s_cacheReady) {
        s_cache.Destroy();
        s_cacheReady = false;
    }
}

u32 FntColorCacheCount() {
    u32 n = 0;
    if (s_cacheReady)
        for (CFontColorRamp* e = s_cache.Head(); e; e = s_cache.Next(e))
            ++n;
    return n;
}
