// Shared by the converter families of the image library: the registry they
// keep their converters in, the blitters' registration functions and the
// pixel helpers they have in common.
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>

#include "Core/Basics/Error.h"
#include "Core/Basics/Types.h"
#include "Core/Collections/Hash.h"
#include "Engine/Gr/Img/ImgPrec.h"

// Construct the blitters of each family (called once by ImgBltRegisterBlitters).
void ImgBltRegisterLinearBlitters();
void ImgBltRegisterDxtBlitters();

namespace ImgPix {

inline u32 A(u32 p) { return p >> 24; }
inline u32 R(u32 p) { return (p >> 16) & 0xff; }
inline u32 G(u32 p) { return (p >> 8) & 0xff; }
inline u32 B(u32 p) { return p & 0xff; }
inline u32 Argb(u32 a, u32 r, u32 g, u32 b) { return (a << 24) | (r << 16) | (g << 8) | b; }

inline u32 Load32(const void* p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}
inline void Store32(void* p, u32 v) { std::memcpy(p, &v, 4); }

// A little-endian pixel of BYTES (1 to 4, or 8) bytes.
template <u32 BYTES>
inline u64 LoadPixel(const byte* p) {
    if constexpr (BYTES == 1)
        return p[0];
    else if constexpr (BYTES == 2)
        return u32(p[0]) | (u32(p[1]) << 8);
    else if constexpr (BYTES == 3)
        return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16);
    else if constexpr (BYTES == 4)
        return Load32(p);
    else {
        u64 v;
        std::memcpy(&v, p, 8);
        return v;
    }
}

template <u32 BYTES>
inline void StorePixel(byte* p, u64 v) {
    if constexpr (BYTES == 1) {
        p[0] = byte(v);
    } else if constexpr (BYTES == 2) {
        const u16 w = u16(v);
        std::memcpy(p, &w, 2);
    } else if constexpr (BYTES == 3) {
        p[0] = byte(v);
        p[1] = byte(v >> 8);
        p[2] = byte(v >> 16);
    } else if constexpr (BYTES == 4) {
        Store32(p, u32(v));
    } else {
        std::memcpy(p, &v, 8);
    }
}

// 565 from an ARGB pixel with the rounded narrowing of the precision table.
inline u32 To565(u32 p) {
    return (g_imgPrecTable[IMG_PREC_8TO5 + R(p)] << 11) | (g_imgPrecTable[IMG_PREC_8TO6 + G(p)] << 5) |
           g_imgPrecTable[IMG_PREC_8TO5 + B(p)];
}
// ARGB (alpha 0) from 565 by bit replication.
inline u32 From565(u32 c) {
    return Argb(0, g_imgPrecTable[IMG_PREC_5TO8 + (c >> 11)], g_imgPrecTable[IMG_PREC_6TO8 + ((c >> 5) & 63)],
                g_imgPrecTable[IMG_PREC_5TO8 + (c & 31)]);
}

}  // namespace ImgPix

// A converter registry: an intrusive hash table of static converter objects
// (type T with a CHashLink m_hashLink, keyed by K), created empty with 8
// slots on first use, filled at start-up and read-only afterwards.
template <typename T, typename K>
class TImgRegistry {
public:
    const T* Find(const K& key) const {
        return m_ready.load(std::memory_order_acquire) ? m_table.Find(key) : nullptr;
    }
    // Links an entry; its key must not be registered yet.
    void Insert(T* entry, const char* duplicateText) {
        Init();
        ASSERTMSG(!m_table.Find(static_cast<const K&>(*entry)), duplicateText);
        m_table.Insert(entry, entry->GetHash());
    }
    void Remove(T* entry) {
        if (m_ready.load(std::memory_order_acquire) && entry->m_hashLink.m_fullLink.IsLinked())
            m_table.Remove(entry);
    }
    // Unlinks every entry.
    void Destroy() {
        if (!m_ready.load(std::memory_order_acquire))
            return;
        while (T* e = m_table.Head())
            m_table.Remove(e);
    }
    // Copies up to maxKeys keys in registration order; returns the total count.
    u32 GetKeys(K* keys, u32 maxKeys) const {
        if (!m_ready.load(std::memory_order_acquire))
            return 0;
        u32 count = 0;
        for (const T* e = m_table.Head(); e; e = m_table.Next(e), ++count)
            if (count < maxKeys)
                keys[count] = *e;
        return count;
    }
    void Init() {
        std::call_once(m_once, [this] {
            m_table.Init(LIST_LINK_OFFSET(T, m_hashLink), HASH_MIN_SLOTS);
            m_ready.store(true, std::memory_order_release);
        });
    }

private:
    THash<T, K> m_table;
    std::once_flag m_once;
    std::atomic<bool> m_ready{false};
};

// Helpers of the registration functions: one static object per line.
#define IMG_CAT2(a, b) a##b
#define IMG_CAT(a, b) IMG_CAT2(a, b)
#define IMG_STATIC_OBJECT(...) static __VA_ARGS__ IMG_CAT(s_converter, __LINE__)
