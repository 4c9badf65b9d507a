// JPEG files: the baseline decoder and the writer.
//
// Sections:
// [SECTION] Markers, tables and the decoder
// [SECTION] Headers and tables
// [SECTION] Planes and scans
// [SECTION] Entropy decoding
// [SECTION] Upsampling
// [SECTION] Colour conversion and output
// [SECTION] Inverse DCT
// [SECTION] Interface
#include "Engine/Gr/Img/ImgJpeg.h"

#include <emmintrin.h>
#include <immintrin.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Port/Jpeg/JpegEncode.h"

// [SECTION] Markers, tables and the decoder
namespace {

// Markers.
constexpr u32 M_SOF0 = 0xC0, M_SOF1 = 0xC1, M_DHT = 0xC4, M_RST0 = 0xD0, M_RST7 = 0xD7, M_SOI = 0xD8,
              M_EOI = 0xD9, M_SOS = 0xDA, M_DQT = 0xDB, M_DRI = 0xDD, M_APP0 = 0xE0, M_APP15 = 0xEF,
              M_COM = 0xFE;
constexpr u32 NO_MARKER = 0xFF;

// Set by a test: the fast form runs its plain copy also where the processor
// has a wider one.
bool s_plainCopy = false;

// Whether the processor has BMI2 and AVX2 (the wide copies run).
bool WideCpu() {
#if defined(__x86_64__)
    static const bool s_wide = __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("avx2");
    return s_wide;
#else
    return false;
#endif
}

constexpr u32 FAST_BITS = 9;
constexpr u32 FAST_SIZE = 1u << FAST_BITS;
constexpr u8 FAST_NONE = 255;
// AC steps resolved by one read of the next AC_BITS bits: value << 16 |
// AC_NO_COEF (end of block, 16 zeros) | coefficients to skip << 8 | bits
// used; 0 when not resolved.
constexpr u32 AC_BITS = 11;
constexpr u32 AC_NO_COEF = 0x8000;

// The largest DC magnitude category and the bound of the DC predictor. Valid
// 8-bit data needs 11 bits for both; the bounds keep arithmetic on hostile
// data defined and change nothing for real files.
constexpr u32 MAX_DC_CATEGORY = 16;
constexpr int MAX_PREDICTOR = 1 << 20;

// Natural order of the coefficients in zig-zag order (16 spare entries catch
// a run that overshoots coefficient 63).
const u8 s_dezigzag[64 + 16] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13,
    6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51, 58, 59, 52, 45, 38, 31,
    39, 46, 53, 60, 61, 54, 47, 55, 62, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63, 63};

struct Huffman {
    u8 fast[FAST_SIZE];     // symbol index of the next 9 bits, or FAST_NONE
    u16 code[256];
    u8 values[256];
    u8 size[257];
    u32 maxCode[18];  // one past the largest code of each length, aligned to 16 bits
    int delta[17];    // symbol index minus code, per length
    u32 count;
};

struct Component {
    u32 id, h, v, tq;
    u32 td, ta;  // of the current scan
    int pred;
    u32 width, height;  // samples of the component
    u32 stride, rows;   // of its plane (whole MCUs)
    byte* plane;        // the whole plane, or a ring of the last `ringRows` rows
    u32 ringRows;       // rows the plane holds (row r is at r % ringRows)
    u32 done;           // rows the current scan has written so far
    bool scanned;       // a scan wrote its blocks
};

// What a decode ended with.
enum class DecodeResult { OK, FAILED, NEEDS_PLANES };

struct FreeDeleter {
    void operator()(byte* p) const { std::free(p); }
};

// Four lanes of the 16-bit pair (a, b), for _mm_madd_epi16.
inline __m128i Pair(i16 a, i16 b) { return _mm_set_epi16(b, a, b, a, b, a, b, a); }

inline u32 Clamp255(int v) { return u32(v < 0 ? 0 : v > 255 ? 255 : v); }

// The SSE2 inverse DCT (ImgJpegIdct), inlined into the block decoder.
__attribute__((always_inline)) inline void IdctSse2(const i16 coef[64], byte* out, u32 stride);
// The same on the eight rows of coefficients already in registers; with
// `Corner`, only the 4 x 4 coefficients at the top left may be non-zero.
template <bool Corner>
__attribute__((always_inline)) inline void IdctSse2Rows(__m128i x[8], byte* out, u32 stride);

// Sign-extends an n-bit magnitude category value.
inline int Extend(u32 v, u32 n) { return n && v < (1u << (n - 1)) ? int(v) - int((1u << n) - 1) : int(v); }

class Decoder {
public:
    Decoder(const byte* data, u64 bytes) : m_pos(data), m_end(data + bytes) {}

    // Up to and including the frame header.
    bool ReadHeaders();
    // The scans up to the end marker into level 0 (`grey`: "L 8"). With
    // `stream`, a first scan that holds every component is written into level 0
    // band by band as it decodes, through planes of a few rows; a later scan
    // then asks for the decode again with `stream` off (NEEDS_PLANES), which
    // keeps whole planes and writes level 0 at the end marker. `scalar` keeps
    // the Huffman decoding (symbol by symbol, byte-wise refill), the row
    // filters and the colour conversion to their plain forms.
    DecodeResult Decode(byte* level, bool grey, bool stream, bool scalar);
    // Whether anything was written into level 0.
    bool Wrote() const { return m_outNext > 0; }

    u32 Width() const { return m_width; }
    u32 Height() const { return m_height; }
    u32 Components() const { return m_componentCount; }

private:
    bool NextMarker(u32* marker);
    bool Segment(const byte** seg, u32* length);
    bool ReadTables(u32 marker);
    bool ReadHuffman(const byte* seg, u32 length);
    bool ReadQuant(const byte* seg, u32 length);
    bool ReadFrame(const byte* seg, u32 length);
    bool ReadScan(const byte* seg, u32 length, Component** scan, u32* count);
    bool DecodeScan(Component** scan, u32 count);
    bool DecodeScanPlain(Component** scan, u32 count);
    bool DecodeScanWide(Component** scan, u32 count);
    template <bool Fast>
    [[gnu::always_inline]] bool DecodeScanBody(Component** scan, u32 count);
    bool Restart(Component** scan, u32 count);
    // The reference form's block: symbol by symbol, each coefficient
    // dequantised as it is decoded.
    [[gnu::noinline]] bool DecodeBlock(Component& c, byte* out);
    // The fast form's: whole-step lookups storing the coefficients as
    // decoded, then dequantised together in SSE2 before the inverse DCT.
    [[gnu::always_inline]] bool DecodeBlockFast(Component& c, byte* out);
    bool AllocatePlanes(bool stream, u32 scanCount);
    void FinishPlanes();
    void BandDone();
    void EmitRows();
    void SourceRows(const Component& c, u32 y, u32* near, u32* far) const;
    byte* Row(const Component& c, u32 r) const { return c.plane + u64(r % c.ringRows) * c.stride; }

    void Refill();
    // Whole bytes at once while the next eight hold no 0xFF (and no marker
    // was met); false when the byte-wise refill has to run.
    bool RefillWords(u64* bits, u32* count) {
        if (m_marker != NO_MARKER || m_end - m_pos < 8 || *count > 56)
            return false;
        u64 w;
        std::memcpy(&w, m_pos, 8);
        const u64 inv = ~w;  // a 0xFF byte is a zero byte here
        if ((inv - 0x0101010101010101ull) & ~inv & 0x8080808080808080ull)
            return false;
        const u32 n = (64 - *count) >> 3;
        const u64 be = __builtin_bswap64(w);
        *bits |= (be >> (64 - 8 * n)) << (64 - 8 * n - *count);
        m_pos += n;
        *count += 8 * n;
        return true;
    }
    int DecodeSymbol(const Huffman& h);
    u32 Receive(u32 n);
    const byte* UpsampleRow(const Component& c, u32 y, byte* buffer, i16* sums) const;
    const byte* UpsampleRowScalar(const Component& c, u32 y, byte* buffer) const;

    const byte* m_pos;
    const byte* m_end;
    Huffman m_dc[4], m_ac[4];
    i32 m_fastAc[4][1u << AC_BITS];
    // The DC difference resolved by one read of the next AC_BITS bits: value
    // << 16 | bits used; 0 when the code and its value bits do not fit.
    i32 m_fastDc[4][1u << AC_BITS];
    bool m_dcSet[4] = {}, m_acSet[4] = {};
    alignas(16) u16 m_quant[4][64];
    alignas(16) i16 m_coef[64] = {};  // the fast form's coefficients of the current block
    bool m_quantSet[4] = {};
    u32 m_width = 0, m_height = 0, m_componentCount = 0;
    Component m_comp[3] = {};
    std::unique_ptr<byte, FreeDeleter> m_planes[3];
    u32 m_hMax = 1, m_vMax = 1, m_mcusX = 0, m_mcusY = 0;
    u64 m_bits = 0;  // left-aligned: the next bit is bit 63
    u32 m_bitCount = 0;
    u32 m_marker = NO_MARKER;
    u32 m_restartInterval = 0;
    // Output.
    byte* m_level = nullptr;
    bool m_grey = false, m_scalar = false, m_streaming = false, m_allocated = false;
    bool m_wide = false;  // the fast form's AVX2 (and BMI2) copies run
    u32 m_outNext = 0;  // the next row of level 0 to write
    u32 m_bufferBytes = 0;
    std::unique_ptr<byte[]> m_buffers;  // three upsampled rows
    std::unique_ptr<i16[]> m_sums;      // a row of vertical filter sums (with a spare entry before it)
};

// [SECTION] Headers and tables
// The next marker: a 0xFF, fill bytes 0xFF, and the marker code.
bool Decoder::NextMarker(u32* marker) {
    if (m_pos >= m_end || *m_pos != 0xFF)
        return false;
    while (m_pos < m_end && *m_pos == 0xFF)
        ++m_pos;
    if (m_pos >= m_end)
        return false;
    *marker = *m_pos++;
    return true;
}

// A marker segment: its big-endian length (counting itself) and the bytes
// after the length field.
bool Decoder::Segment(const byte** seg, u32* length) {
    if (m_end - m_pos < 2)
        return false;
    const u32 n = (u32(m_pos[0]) << 8) | m_pos[1];
    if (n < 2 || u64(m_end - m_pos) < n)
        return false;
    *seg = m_pos + 2;
    *length = n - 2;
    m_pos += n;
    return true;
}

bool Decoder::ReadHuffman(const byte* seg, u32 length) {
    u32 at = 0;
    while (at < length) {
        if (length - at < 17)
            return false;
        const u32 cls = seg[at] >> 4, index = seg[at] & 15;
        if (cls > 1 || index > 3)
            return false;
        u32 counts[16], total = 0;
        for (u32 i = 0; i < 16; ++i)
            total += counts[i] = seg[at + 1 + i];
        at += 17;
        // More than 256 symbols cannot be stored (and no byte-valued symbol set needs them).
        if (total > 256 || length - at < total)
            return false;
        Huffman& h = cls ? m_ac[index] : m_dc[index];
        h.count = total;
        std::memcpy(h.values, seg + at, total);
        at += total;
        u32 k = 0;
        for (u32 len = 1; len <= 16; ++len)
            for (u32 i = 0; i < counts[len - 1]; ++i)
                h.size[k++] = u8(len);
        h.size[k] = 0;
        // Canonical codes; a set of lengths that overflows its length is not a prefix code.
        u32 code = 0;
        k = 0;
        for (u32 len = 1; len <= 16; ++len) {
            h.delta[len] = int(k) - int(code);
            while (k < total && h.size[k] == len)
                h.code[k++] = u16(code++);
            if (code > (1u << len))
                return false;
            h.maxCode[len] = code << (16 - len);
            code <<= 1;
        }
        h.maxCode[17] = 0xFFFFFFFFu;
        std::memset(h.fast, FAST_NONE, sizeof h.fast);
        for (u32 i = 0; i < total; ++i) {
            const u32 s = h.size[i];
            if (s > FAST_BITS)
                continue;
            const u32 first = u32(h.code[i]) << (FAST_BITS - s);
            for (u32 j = 0; j < (1u << (FAST_BITS - s)); ++j)
                h.fast[first + j] = u8(i);
        }
        if (cls == 0) {
            for (u32 i = 0; i < total; ++i)
                if (h.values[i] > MAX_DC_CATEGORY)
                    return false;
            i32* fastDc = m_fastDc[index];
            std::memset(fastDc, 0, sizeof m_fastDc[index]);
            for (u32 i = 0; i < total && h.size[i] <= AC_BITS; ++i) {
                const u32 len = h.size[i], s = h.values[i];
                if (len + s > AC_BITS)
                    continue;
                const u32 first = u32(h.code[i]) << (AC_BITS - len), n = 1u << (AC_BITS - len);
                for (u32 j = 0; j < n; ++j)
                    fastDc[first + j] = i32(u32(Extend(j >> (AC_BITS - len - s), s)) << 16 | (len + s));
            }
            m_dcSet[index] = true;
        } else {
            // The whole step of the next AC_BITS bits: a coefficient when its code
            // and its value bits fit, the end of the block, or 16 zeros.
            i32* fastAc = m_fastAc[index];
            std::memset(fastAc, 0, sizeof m_fastAc[index]);
            for (u32 i = 0; i < total && h.size[i] <= AC_BITS; ++i) {
                const u32 len = h.size[i], rs = h.values[i], run = rs >> 4, s = rs & 15;
                const u32 first = u32(h.code[i]) << (AC_BITS - len), n = 1u << (AC_BITS - len);
                for (u32 j = 0; j < n; ++j) {
                    if (!s) {
                        fastAc[first + j] = i32(AC_NO_COEF | (run == 15 ? 16u : 64u) << 8 | len);
                    } else if (len + s <= AC_BITS) {
                        const int v = Extend(j >> (AC_BITS - len - s), s);
                        fastAc[first + j] = i32(u32(v) << 16 | run << 8 | (len + s));
                    }
                }
            }
            m_acSet[index] = true;
        }
    }
    return at == length;
}

bool Decoder::ReadQuant(const byte* seg, u32 length) {
    u32 at = 0;
    while (at < length) {
        if (length - at < 65)
            return false;
        const u32 precision = seg[at] >> 4, index = seg[at] & 15;
        if (precision != 0 || index > 3)
            return false;
        for (u32 i = 0; i < 64; ++i)
            m_quant[index][s_dezigzag[i]] = seg[at + 1 + i];
        m_quantSet[index] = true;
        at += 65;
    }
    return at == length;
}

bool Decoder::ReadTables(u32 marker) {
    const byte* seg;
    u32 length;
    if (!Segment(&seg, &length))
        return false;
    switch (marker) {
    case M_DHT:
        return ReadHuffman(seg, length);
    case M_DQT:
        return ReadQuant(seg, length);
    case M_DRI:
        if (length != 2)
            return false;
        m_restartInterval = (u32(seg[0]) << 8) | seg[1];
        return true;
    default:
        return true;  // APPn, COM
    }
}

bool Decoder::ReadFrame(const byte* seg, u32 length) {
    if (length + 2 <= 10 || length < 6)
        return false;
    const u32 n = seg[5];
    if (length + 2 != 8 + 3 * n || seg[0] != 8)
        return false;
    m_height = (u32(seg[1]) << 8) | seg[2];
    m_width = (u32(seg[3]) << 8) | seg[4];
    if (!m_width || !m_height || (n != 1 && n != 3))
        return false;
    if ((1u << 30) / m_width / n < m_height)
        return false;
    m_componentCount = n;
    const u32 firstId = seg[6];
    if (firstId > 1)
        return false;
    for (u32 i = 0; i < n; ++i) {
        const byte* p = seg + 6 + 3 * i;
        Component& c = m_comp[i];
        c.id = p[0];
        c.h = p[1] >> 4;
        c.v = p[1] & 15;
        c.tq = p[2];
        if (c.id != firstId + i || c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4 || c.tq > 3)
            return false;
        m_hMax = c.h > m_hMax ? c.h : m_hMax;
        m_vMax = c.v > m_vMax ? c.v : m_vMax;
    }
    m_mcusX = (m_width + 8 * m_hMax - 1) / (8 * m_hMax);
    m_mcusY = (m_height + 8 * m_vMax - 1) / (8 * m_vMax);
    for (u32 i = 0; i < n; ++i) {
        Component& c = m_comp[i];
        c.width = (m_width * c.h + m_hMax - 1) / m_hMax;
        c.height = (m_height * c.v + m_vMax - 1) / m_vMax;
        c.stride = c.h * m_mcusX * 8;
        c.rows = c.v * m_mcusY * 8;
    }
    return true;
}

bool Decoder::ReadHeaders() {
    if (m_end - m_pos < 2 || m_pos[0] != 0xFF || m_pos[1] != M_SOI)
        return false;
    m_pos += 2;
    for (;;) {
        u32 marker;
        if (!NextMarker(&marker))
            return false;
        if (marker == M_SOF0 || marker == M_SOF1) {
            const byte* seg;
            u32 length;
            return Segment(&seg, &length) && ReadFrame(seg, length);
        }
        if (marker != M_DHT && marker != M_DQT && marker != M_DRI && marker != M_COM &&
            (marker < M_APP0 || marker > M_APP15))
            return false;
        if (!ReadTables(marker))
            return false;
    }
}

// [SECTION] Planes and scans
// Whole planes, or (streaming) rings of three bands: a band is the rows one
// MCU row (or, in a scan of one component, one block row) writes, and the
// rows level 0 waits for never lie more than a band and a row behind.
bool Decoder::AllocatePlanes(bool stream, u32 scanCount) {
    for (u32 i = 0; i < m_componentCount; ++i) {
        Component& c = m_comp[i];
        const u32 band = scanCount == 1 ? 8 : 8 * c.v;
        c.ringRows = stream && 3 * band < c.rows ? 3 * band : c.rows;
        c.done = 0;
        const u64 bytes = u64(c.stride) * c.ringRows;
        byte* p = static_cast<byte*>(std::aligned_alloc(16, (bytes + 15) & ~u64(15)));
        if (!p)
            return false;
        m_planes[i].reset(p);
        c.plane = p;
    }
    m_bufferBytes = (m_hMax * m_mcusX * 8 + 16) * 2;
    m_buffers.reset(new byte[3 * u64(m_bufferBytes)]);
    m_sums.reset(new i16[m_hMax * m_mcusX * 8 + 32]());
    m_streaming = stream;
    m_allocated = true;
    return true;
}

// A component that no scan wrote reads as zero samples.
void Decoder::FinishPlanes() {
    for (u32 i = 0; i < m_componentCount; ++i)
        if (!m_comp[i].scanned)
            std::memset(m_comp[i].plane, 0, u64(m_comp[i].stride) * m_comp[i].rows);
}

bool Decoder::ReadScan(const byte* seg, u32 length, Component** scan, u32* count) {
    if (length < 1)
        return false;
    const u32 n = seg[0];
    if (n < 1 || n > 4 || n > m_componentCount || length + 2 != 6 + 2 * n)
        return false;
    for (u32 i = 0; i < n; ++i) {
        const u32 id = seg[1 + 2 * i], tables = seg[2 + 2 * i];
        Component* c = nullptr;
        for (u32 j = 0; j < m_componentCount; ++j)
            if (m_comp[j].id == id)
                c = &m_comp[j];
        if (!c)
            return false;
        for (u32 j = 0; j < i; ++j)
            if (scan[j] == c)
                return false;  // a component twice in one scan
        c->td = tables >> 4;
        c->ta = tables & 15;
        if (c->td > 3 || c->ta > 3 || !m_dcSet[c->td] || !m_acSet[c->ta] || !m_quantSet[c->tq])
            return false;
        scan[i] = c;
        c->scanned = true;
    }
    // Spectral start and successive approximation 0 (the spectral end is not looked at).
    const byte* tail = seg + 1 + 2 * n;
    if (tail[0] != 0 || tail[2] != 0)
        return false;
    *count = n;
    return true;
}

// [SECTION] Entropy decoding
// Fills the bit buffer to at least 57 bits; after a marker or the end of the
// data it supplies zero bits.
void Decoder::Refill() {
    if (!m_scalar && RefillWords(&m_bits, &m_bitCount))
        return;
    while (m_bitCount <= 56) {
        u32 b = 0;
        if (m_marker == NO_MARKER && m_pos < m_end) {
            b = *m_pos++;
            if (b == 0xFF) {
                while (m_pos < m_end && *m_pos == 0xFF)
                    ++m_pos;
                if (m_pos >= m_end) {
                    b = 0;
                } else if (*m_pos == 0) {
                    ++m_pos;
                } else {
                    m_marker = *m_pos++;
                    b = 0;
                }
            }
        }
        m_bits |= u64(b) << (56 - m_bitCount);
        m_bitCount += 8;
    }
}

// The index of the next symbol, or -1 for a code the table does not have.
inline int Decoder::DecodeSymbol(const Huffman& h) {
    if (m_bitCount < 16)
        Refill();
    const u32 k = h.fast[m_bits >> (64 - FAST_BITS)];
    if (k != FAST_NONE) {
        const u32 s = h.size[k];
        m_bits <<= s;
        m_bitCount -= s;
        return int(k);
    }
    const u32 top = u32(m_bits >> 48);
    u32 len = FAST_BITS + 1;
    while (top >= h.maxCode[len])
        ++len;
    if (len > 16)
        return -1;
    const int index = int(top >> (16 - len)) + h.delta[len];
    if (index < 0 || u32(index) >= h.count)
        return -1;
    m_bits <<= len;
    m_bitCount -= len;
    return index;
}

inline u32 Decoder::Receive(u32 n) {
    if (!n)
        return 0;
    if (m_bitCount < n)
        Refill();
    const u32 v = u32(m_bits >> (64 - n));
    m_bits <<= n;
    m_bitCount -= n;
    return v;
}

// A dequantised coefficient; valid 8-bit data stays far inside 16 bits, so
// saturating changes nothing for real files.
inline i16 Dequant(int v, u32 q) {
    const int d = v * int(q);
    return i16(d > 32767 ? 32767 : d < -32768 ? -32768 : d);
}

// The level-shifted DC in every sample of a block without AC coefficients
// (what the inverse DCT gives there).
inline void FillDc(int dc, byte* out, u32 stride) {
    int v = ((dc * 4 * 4096 + 65536) >> 17) + 128;
    v = v < 0 ? 0 : v > 255 ? 255 : v;
    const u64 row = 0x0101010101010101ull * u32(v);
    for (u32 y = 0; y < 8; ++y)
        std::memcpy(out + y * stride, &row, 8);
}

bool Decoder::DecodeBlock(Component& c, byte* out) {
    alignas(16) i16 coef[64];
    for (u32 i = 0; i < 8; ++i)
        _mm_store_si128(reinterpret_cast<__m128i*>(coef) + i, _mm_setzero_si128());
    const Huffman& dc = m_dc[c.td];
    const Huffman& ac = m_ac[c.ta];
    const u16* q = m_quant[c.tq];
    const int t = DecodeSymbol(dc);
    if (t < 0)
        return false;
    const u32 category = dc.values[t];
    const u32 raw = Receive(category);
    int pred = c.pred + Extend(raw, category);
    pred = pred > MAX_PREDICTOR ? MAX_PREDICTOR : pred < -MAX_PREDICTOR ? -MAX_PREDICTOR : pred;
    c.pred = pred;
    coef[0] = Dequant(pred, q[0]);
    bool acSeen = false;
    u32 k = 1;
    while (k < 64) {
        const int index = DecodeSymbol(ac);
        if (index < 0)
            return false;
        const u32 rs = ac.values[index], run = rs >> 4, s = rs & 15;
        if (!s) {
            if (run != 15)
                break;  // end of block
            k += 16;
            continue;
        }
        k += run;
        const int v = Extend(Receive(s), s);
        if (k > 63)
            break;  // a run past the last coefficient ends the block
        const u32 n = s_dezigzag[k++];
        coef[n] = Dequant(v, q[n]);
        acSeen = true;
    }
    if (!acSeen) {
        FillDc(coef[0], out, c.stride);
        return true;
    }
    IdctSse2(coef, out, c.stride);
    return true;
}

inline bool Decoder::DecodeBlockFast(Component& c, byte* out) {
    // Zero between blocks: each block clears it as it loads it.
    i16* const coef = m_coef;
    const Huffman& dc = m_dc[c.td];
    const i32* fastAc = m_fastAc[c.ta];
    // The bit buffer and the read position live in locals for the whole
    // block (stores to the coefficients could alias the members); the rare
    // paths that work on the members get them back and hand them on.
    u64 bits = m_bits;
    u32 count = m_bitCount;
    const byte* pos = m_pos;
    // Whole words are read while pos is at most here: eight bytes before the
    // end, and never once a marker was met.
    const byte* wordEnd = nullptr;
    auto toMembers = [&] {
        m_bits = bits;
        m_bitCount = count;
        m_pos = pos;
    };
    auto fromMembers = [&] {
        bits = m_bits;
        count = m_bitCount;
        pos = m_pos;
        wordEnd = m_marker == NO_MARKER && m_end - m_pos >= 8 ? m_end - 8 : nullptr;
    };
    fromMembers();
    // At least 57 bits in the buffer (the word-wise step of RefillWords on the
    // locals, else the byte-wise refill).
    auto refill = [&] {
        if (pos <= wordEnd) {
            u64 w;
            std::memcpy(&w, pos, 8);
            const u64 inv = ~w;  // a 0xFF byte is a zero byte here
            if (!((inv - 0x0101010101010101ull) & ~inv & 0x8080808080808080ull)) {
                const u32 n = (64 - count) >> 3;
                bits |= (__builtin_bswap64(w) >> (64 - 8 * n)) << (64 - 8 * n - count);
                pos += n;
                count += 8 * n;
                return;
            }
        }
        toMembers();
        Refill();
        fromMembers();
    };
    if (count < 16)
        refill();
    int diff;
    if (const i32 fastDc = m_fastDc[c.td][bits >> (64 - AC_BITS)]) {
        const u32 used = fastDc & 255;
        bits <<= used;
        count -= used;
        diff = fastDc >> 16;
    } else {
        int t = dc.fast[bits >> (64 - FAST_BITS)];
        if (t != FAST_NONE) {
            const u32 s = dc.size[t];
            bits <<= s;
            count -= s;
        } else {
            toMembers();
            t = DecodeSymbol(dc);
            fromMembers();
            if (t < 0)
                return false;
        }
        const u32 category = dc.values[t];
        u32 raw = 0;
        if (category) {
            if (count < category)
                refill();
            raw = u32(bits >> (64 - category));
            bits <<= category;
            count -= category;
        }
        diff = Extend(raw, category);
    }
    int pred = c.pred + diff;
    pred = pred > MAX_PREDICTOR ? MAX_PREDICTOR : pred < -MAX_PREDICTOR ? -MAX_PREDICTOR : pred;
    c.pred = pred;
    // The AC coefficients as decoded (a category of at most 15 bits fits 16).
    u32 k = 1;
    while (k < 64) {
        if (count < 16)
            refill();
        const i32 fast = fastAc[bits >> (64 - AC_BITS)];
        if (fast) {
            const u32 used = fast & 255;
            k += (fast >> 8) & 127;
            bits <<= used;
            count -= used;
            if (fast & AC_NO_COEF)
                continue;  // the end of the block (past 63) or 16 zeros
            if (k > 63)
                break;  // a run past the last coefficient ends the block
            coef[s_dezigzag[k++]] = i16(fast >> 16);
            continue;
        }
        toMembers();
        const Huffman& ac = m_ac[c.ta];
        const int index = DecodeSymbol(ac);
        if (index < 0)
            return false;
        const u32 rs = ac.values[index], run = rs >> 4, s = rs & 15;
        if (!s) {
            fromMembers();
            if (run != 15)
                break;  // end of block
            k += 16;
            continue;
        }
        k += run;
        const int v = Extend(Receive(s), s);
        fromMembers();
        if (k > 63)
            break;
        coef[s_dezigzag[k++]] = i16(v);
    }
    toMembers();
    const u16* q = m_quant[c.tq];
    const i16 dcValue = Dequant(pred, q[0]);
    __m128i x[8];
    __m128i top = _mm_setzero_si128(), bottom = _mm_setzero_si128();
    #pragma GCC unroll 8
    for (u32 r = 0; r < 8; ++r) {
        x[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(coef) + r);
        _mm_store_si128(reinterpret_cast<__m128i*>(coef) + r, _mm_setzero_si128());
        if (r < 4)
            top = _mm_or_si128(top, x[r]);
        else
            bottom = _mm_or_si128(bottom, x[r]);
    }
    const __m128i zero = _mm_setzero_si128();
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(top, bottom), zero)) == 0xFFFF) {
        // Every AC coefficient zero (coefficient 0 was left zero above).
        FillDc(dcValue, out, c.stride);
        return true;
    }
    // Dequantised with the products saturated to 16 bits, as Dequant does.
    #pragma GCC unroll 8
    for (u32 r = 0; r < 8; ++r) {
        const __m128i qr = _mm_load_si128(reinterpret_cast<const __m128i*>(q) + r);
        const __m128i lo = _mm_mullo_epi16(x[r], qr), hi = _mm_mulhi_epi16(x[r], qr);
        x[r] = _mm_packs_epi32(_mm_unpacklo_epi16(lo, hi), _mm_unpackhi_epi16(lo, hi));
    }
    x[0] = _mm_insert_epi16(x[0], dcValue, 0);
    // Blocks with the lower and right halves zero (a third of a photo's at
    // quality 95) take the shorter transform.
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(bottom, _mm_srli_si128(top, 8)), zero)) == 0xFFFF)
        IdctSse2Rows<true>(x, out, c.stride);
    else
        IdctSse2Rows<false>(x, out, c.stride);
    return true;
}

// After a restart interval: the restart marker, then a fresh bit buffer and
// predictors.
bool Decoder::Restart(Component** scan, u32 count) {
    if (m_marker == NO_MARKER) {
        // The buffer did not reach the marker yet: it follows the padding bits.
        while (m_pos < m_end && *m_pos != 0xFF)
            ++m_pos;
        u32 marker;
        if (!NextMarker(&marker))
            return false;
        m_marker = marker;
    }
    if (m_marker < M_RST0 || m_marker > M_RST7)
        return false;
    m_marker = NO_MARKER;
    m_bits = 0;
    m_bitCount = 0;
    for (u32 i = 0; i < count; ++i)
        scan[i]->pred = 0;
    return true;
}

// The block loop is mostly variable shifts of the bit buffer; with BMI2 they
// take one instruction each and leave the flags alone, and with AVX2 the
// inverse DCT's SSE2 steps take their three-operand forms. A processor that
// has both runs a copy built for them (the same code, the same results). The
// plain form always runs the plain copy.
bool Decoder::DecodeScan(Component** scan, u32 count) {
#if defined(__x86_64__)
    if (m_wide)
        return DecodeScanWide(scan, count);
#endif
    if (m_scalar)
        return DecodeScanBody<false>(scan, count);
    return DecodeScanPlain(scan, count);
}

bool Decoder::DecodeScanPlain(Component** scan, u32 count) { return DecodeScanBody<true>(scan, count); }

#if defined(__x86_64__)
[[gnu::target("bmi2,avx2")]] bool Decoder::DecodeScanWide(Component** scan, u32 count) {
    return DecodeScanBody<true>(scan, count);
}
#else
bool Decoder::DecodeScanWide(Component** scan, u32 count) { return DecodeScanBody<true>(scan, count); }
#endif

template <bool Fast>
inline bool Decoder::DecodeScanBody(Component** scan, u32 count) {
    m_bits = 0;
    m_bitCount = 0;
    m_marker = NO_MARKER;
    for (u32 i = 0; i < count; ++i)
        scan[i]->pred = 0;
    u32 left = m_restartInterval;
    if (count == 1) {
        Component& c = *scan[0];
        const u32 blocksX = (c.width + 7) / 8, blocksY = (c.height + 7) / 8;
        for (u32 by = 0; by < blocksY; ++by) {
            byte* row = Row(c, by * 8);
            for (u32 bx = 0; bx < blocksX; ++bx) {
                if (!(Fast ? DecodeBlockFast(c, row + bx * 8) : DecodeBlock(c, row + bx * 8)))
                    return false;
                if (m_restartInterval && !--left && (by + 1 < blocksY || bx + 1 < blocksX)) {
                    if (!Restart(scan, count))
                        return false;
                    left = m_restartInterval;
                }
            }
            c.done = (by + 1) * 8;
            BandDone();
        }
        return true;
    }
    byte* band[4];
    for (u32 my = 0; my < m_mcusY; ++my) {
        for (u32 i = 0; i < count; ++i)
            band[i] = Row(*scan[i], my * scan[i]->v * 8);
        for (u32 mx = 0; mx < m_mcusX; ++mx) {
            for (u32 i = 0; i < count; ++i) {
                Component& c = *scan[i];
                for (u32 v = 0; v < c.v; ++v)
                    for (u32 h = 0; h < c.h; ++h) {
                        byte* out = band[i] + u64(v) * 8 * c.stride + (mx * c.h + h) * 8;
                        if (!(Fast ? DecodeBlockFast(c, out) : DecodeBlock(c, out)))
                            return false;
                    }
            }
            if (m_restartInterval && !--left && (my + 1 < m_mcusY || mx + 1 < m_mcusX)) {
                if (!Restart(scan, count))
                    return false;
                left = m_restartInterval;
            }
        }
        for (u32 i = 0; i < count; ++i)
            scan[i]->done = (my + 1) * scan[i]->v * 8;
        BandDone();
    }
    return true;
}

// A band of the scan is complete: while streaming, the rows of level 0 it
// completes are written.
void Decoder::BandDone() {
    if (m_streaming)
        EmitRows();
}

DecodeResult Decoder::Decode(byte* level, bool grey, bool stream, bool scalar) {
    m_level = level;
    m_grey = grey;
    m_scalar = scalar;
    m_wide = !scalar && !s_plainCopy && WideCpu();
    // The end marker: whole planes go to level 0 now (a streamed scan wrote it already).
    auto finish = [this] {
        if (!m_streaming) {
            FinishPlanes();
            for (u32 i = 0; i < m_componentCount; ++i)
                m_comp[i].done = m_comp[i].rows;
            EmitRows();
        }
        return DecodeResult::OK;
    };
    for (;;) {
        u32 marker;
        if (!NextMarker(&marker))
            return DecodeResult::FAILED;
        if (marker == M_EOI) {
            if (!m_allocated && !AllocatePlanes(false, 0))
                return DecodeResult::FAILED;
            return finish();
        }
        if (marker == M_SOS) {
            const byte* seg;
            u32 length, count = 0;
            Component* scan[4];
            if (!Segment(&seg, &length) || !ReadScan(seg, length, scan, &count))
                return DecodeResult::FAILED;
            if (m_streaming)
                return DecodeResult::NEEDS_PLANES;  // a second scan: level 0 needs whole planes
            if (!m_allocated && !AllocatePlanes(stream && count == m_componentCount, count))
                return DecodeResult::FAILED;
            if (!DecodeScan(scan, count))
                return DecodeResult::FAILED;
            // The marker after the entropy-coded data: the one the bit reader met,
            // else the next one in the data.
            if (m_marker == NO_MARKER) {
                while (m_pos + 1 < m_end && (m_pos[0] != 0xFF || m_pos[1] == 0 || m_pos[1] == 0xFF))
                    ++m_pos;
                u32 next;
                if (!NextMarker(&next))
                    return DecodeResult::FAILED;
                m_marker = next;
            }
            if (m_marker == M_EOI)
                return finish();
            // Step back onto the marker so the loop reads it (its two bytes are behind m_pos).
            m_pos -= 2;
            if (m_pos[0] != 0xFF || m_pos[1] != m_marker)
                return DecodeResult::FAILED;
            m_marker = NO_MARKER;
            continue;
        }
        if (marker != M_DHT && marker != M_DQT && marker != M_DRI && marker != M_COM &&
            (marker < M_APP0 || marker > M_APP15))
            return DecodeResult::FAILED;
        if (!ReadTables(marker))
            return DecodeResult::FAILED;
    }
}

// [SECTION] Upsampling
// The plane rows output row y of component c is made from: the nearest row
// and the one the vertical filter blends in (the same row when there is no
// vertical filter).
void Decoder::SourceRows(const Component& c, u32 y, u32* near, u32* far) const {
    const u32 hr = m_hMax % c.h ? 0 : m_hMax / c.h, vr = m_vMax % c.v ? 0 : m_vMax / c.v;
    if ((hr == 1 || hr == 2) && vr == 2) {
        const u32 n = y >> 1;
        u32 f = (y & 1) ? n + 1 : (n ? n - 1 : 0);
        if (f >= c.height)
            f = c.height - 1;
        *near = n;
        *far = f;
        return;
    }
    *near = *far = (hr == 1 || hr == 2) && vr == 1 ? y : y * c.v / m_vMax;
}

// One row of component c at full resolution: the plane row itself, or the
// upsampled row in buffer. The plain form.
const byte* Decoder::UpsampleRowScalar(const Component& c, u32 y, byte* buffer) const {
    const u32 hr = m_hMax % c.h ? 0 : m_hMax / c.h, vr = m_vMax % c.v ? 0 : m_vMax / c.v;
    const u32 w = c.width;
    u32 nearRow, farRow;
    SourceRows(c, y, &nearRow, &farRow);
    if (hr == 1 && vr == 1)
        return Row(c, nearRow);
    if ((hr == 1 || hr == 2) && (vr == 1 || vr == 2)) {
        const byte* near = Row(c, nearRow);
        const byte* far = Row(c, farRow);
        if (hr == 1) {
            for (u32 x = 0; x < w; ++x)
                buffer[x] = byte((3 * near[x] + far[x] + 2) >> 2);
            return buffer;
        }
        if (vr == 1) {
            buffer[0] = near[0];
            if (w == 1) {
                buffer[1] = near[0];
                return buffer;
            }
            for (u32 x = 0; x < w; ++x) {
                const u32 n3 = 3 * near[x];
                if (x)
                    buffer[2 * x] = byte((n3 + near[x - 1] + 2) >> 2);
                if (x + 1 < w)
                    buffer[2 * x + 1] = byte((n3 + near[x + 1] + 2) >> 2);
            }
            buffer[2 * w - 1] = near[w - 1];
            return buffer;
        }
        // 9:3:3:1 from the vertical 3:1 sums.
        u32 prev = 3 * near[0] + far[0];
        buffer[0] = byte((prev + 2) >> 2);
        if (w == 1) {
            buffer[1] = buffer[0];
            return buffer;
        }
        for (u32 x = 1; x < w; ++x) {
            const u32 cur = 3 * near[x] + far[x];
            buffer[2 * x - 1] = byte((3 * prev + cur + 8) >> 4);
            buffer[2 * x] = byte((3 * cur + prev + 8) >> 4);
            prev = cur;
        }
        buffer[2 * w - 1] = byte((prev + 2) >> 2);
        return buffer;
    }
    // Any other ratio: replicate.
    const byte* row = Row(c, nearRow);
    for (u32 x = 0; x < m_width; ++x)
        buffer[x] = row[x * c.h / m_hMax];
    return buffer;
}

namespace {

// The horizontal 2x step below for sixteen sums at a time with AVX2, up to
// the last whole sixteen; returns where the SSE2 loop goes on.
#if defined(__x86_64__)
[[gnu::target("avx2")]] u32 Upsample2Avx2(const i16* sums, byte* buffer, u32 w) {
    const __m256i eight = _mm256_set1_epi16(8);
    // Per 128-bit lane: the even results' bytes interleaved with the odd ones'.
    const __m256i interleave = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2,
                                                10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
    u32 x = 0;
    for (; x + 16 <= w; x += 16) {
        const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + x));
        const __m256i prev = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + x - 1));
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + x + 1));
        const __m256i t3 = _mm256_add_epi16(_mm256_add_epi16(t, t), _mm256_add_epi16(t, eight));
        const __m256i even = _mm256_srli_epi16(_mm256_add_epi16(t3, prev), 4);
        const __m256i odd = _mm256_srli_epi16(_mm256_add_epi16(t3, next), 4);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(buffer + 2 * x),
                            _mm256_shuffle_epi8(_mm256_packus_epi16(even, odd), interleave));
    }
    return x;
}
#else
u32 Upsample2Avx2(const i16*, byte*, u32) { return 0; }
#endif

}  // namespace

// The same rows with SSE2, eight source samples at a time. Plane rows are
// whole blocks wide, so reading up to the next multiple of 8 stays inside
// them; `buffer` has room for the rounded-up width.
const byte* Decoder::UpsampleRow(const Component& c, u32 y, byte* buffer, i16* sums) const {
    const u32 hr = m_hMax % c.h ? 0 : m_hMax / c.h, vr = m_vMax % c.v ? 0 : m_vMax / c.v;
    if (!((hr == 1 || hr == 2) && (vr == 1 || vr == 2)) || (hr == 1 && vr == 1))
        return UpsampleRowScalar(c, y, buffer);
    const u32 w = c.width;
    u32 nearRow, farRow;
    SourceRows(c, y, &nearRow, &farRow);
    const byte* near = Row(c, nearRow);
    const byte* far = Row(c, farRow);
    const __m128i zero = _mm_setzero_si128();
    if (hr == 1) {
        // (3a + b + 2) / 4.
        const __m128i two = _mm_set1_epi16(2);
        for (u32 x = 0; x < w; x += 8) {
            const __m128i a = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(near + x)), zero);
            const __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(far + x)), zero);
            const __m128i s = _mm_add_epi16(_mm_add_epi16(a, _mm_add_epi16(a, a)), _mm_add_epi16(b, two));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(buffer + x), _mm_packus_epi16(_mm_srli_epi16(s, 2), zero));
        }
        return buffer;
    }
    // Horizontal 2x from the vertical sums t = 3 near + far (4 near without a
    // vertical filter, which turns (3t + t' + 8) / 16 into (3a + a' + 2) / 4):
    // out[2x] = (3t[x] + t[x-1] + 8) / 16, out[2x+1] = (3t[x] + t[x+1] + 8) / 16,
    // and the two edge samples (t + 2) / 4.
    for (u32 x = 0; x < w; x += 8) {
        const __m128i a = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(near + x)), zero);
        const __m128i b = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(far + x)), zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + x), _mm_add_epi16(_mm_add_epi16(a, a), _mm_add_epi16(a, b)));
    }
    const __m128i eight = _mm_set1_epi16(8);
    for (u32 x = m_wide ? Upsample2Avx2(sums, buffer, w) : 0; x < w; x += 8) {
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + x));
        const __m128i prev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + x - 1));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + x + 1));
        const __m128i t3 = _mm_add_epi16(_mm_add_epi16(t, t), _mm_add_epi16(t, eight));
        const __m128i even = _mm_srli_epi16(_mm_add_epi16(t3, prev), 4);
        const __m128i odd = _mm_srli_epi16(_mm_add_epi16(t3, next), 4);
        const __m128i e8 = _mm_packus_epi16(even, zero), o8 = _mm_packus_epi16(odd, zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(buffer + 2 * x), _mm_unpacklo_epi8(e8, o8));
    }
    buffer[0] = byte((sums[0] + 2) >> 2);
    buffer[2 * w - 1] = byte((sums[w - 1] + 2) >> 2);
    return buffer;
}

// [SECTION] Colour conversion and output
namespace {

// 16.16 fixed point: 1.40200, 0.34414, 0.71414 and 1.77200, each rounded
// (+0x8000) and clamped.
void ColourRowScalar(const byte* ys, const byte* cb, const byte* cr, byte* out, u32 begin, u32 end) {
    for (u32 x = begin; x < end; ++x) {
        const int lum = (int(ys[x]) << 16) + 0x8000;
        const int b = int(cb[x]) - 128, r = int(cr[x]) - 128;
        const u32 red = Clamp255((lum + 91881 * r) >> 16);
        const u32 green = Clamp255((lum - 22554 * b - 46802 * r) >> 16);
        const u32 blue = Clamp255((lum + 116130 * b) >> 16);
        const u32 pixel = 0xFF000000u | (red << 16) | (green << 8) | blue;
        std::memcpy(out + 4 * x, &pixel, 4);  // blue, green, red, 255 in memory
    }
}

// Eight pixels of the conversion above in 16-bit lanes. The factors are split
// into a whole multiple of 65536 and a remainder that fits 16 bits
// (91881 = 65536 + 26345, -46802 = -65536 + 18734, 116130 = 131072 - 14942),
// so (Y << 16 + 0x8000 + f r) >> 16 = Y + k r + ((f' r + 0x8000) >> 16)
// exactly; 0x8000 enters madd as 2 x 16384.
inline void Colour8(__m128i y, __m128i b, __m128i r, __m128i* red, __m128i* green, __m128i* blue) {
    const __m128i two = _mm_set1_epi16(2);
    const __m128i half = _mm_set1_epi32(0x8000);
    auto fraction = [](__m128i lo, __m128i hi, __m128i pair, __m128i add) {
        return _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(lo, pair), add), 16),
                               _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(hi, pair), add), 16));
    };
    const __m128i zero = _mm_setzero_si128();
    const __m128i rr = fraction(_mm_unpacklo_epi16(r, two), _mm_unpackhi_epi16(r, two), Pair(26345, 16384), zero);
    const __m128i gg =
        fraction(_mm_unpacklo_epi16(b, r), _mm_unpackhi_epi16(b, r), Pair(-22554, 18734), half);
    const __m128i bb = fraction(_mm_unpacklo_epi16(b, two), _mm_unpackhi_epi16(b, two), Pair(-14942, 16384), zero);
    *red = _mm_add_epi16(_mm_add_epi16(y, r), rr);
    *green = _mm_add_epi16(_mm_sub_epi16(y, r), gg);
    *blue = _mm_add_epi16(_mm_add_epi16(y, _mm_add_epi16(b, b)), bb);
}

void ColourRow(const byte* ys, const byte* cb, const byte* cr, byte* out, u32 width) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i bias = _mm_set1_epi16(128);
    const __m128i opaque = _mm_set1_epi8(-1);
    u32 x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i y8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ys + x));
        const __m128i b8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cb + x));
        const __m128i r8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cr + x));
        __m128i rl, gl, bl, rh, gh, bh;
        Colour8(_mm_unpacklo_epi8(y8, zero), _mm_sub_epi16(_mm_unpacklo_epi8(b8, zero), bias),
                _mm_sub_epi16(_mm_unpacklo_epi8(r8, zero), bias), &rl, &gl, &bl);
        Colour8(_mm_unpackhi_epi8(y8, zero), _mm_sub_epi16(_mm_unpackhi_epi8(b8, zero), bias),
                _mm_sub_epi16(_mm_unpackhi_epi8(r8, zero), bias), &rh, &gh, &bh);
        const __m128i red = _mm_packus_epi16(rl, rh), green = _mm_packus_epi16(gl, gh), blue = _mm_packus_epi16(bl, bh);
        const __m128i bgLo = _mm_unpacklo_epi8(blue, green), bgHi = _mm_unpackhi_epi8(blue, green);
        const __m128i raLo = _mm_unpacklo_epi8(red, opaque), raHi = _mm_unpackhi_epi8(red, opaque);
        __m128i* o = reinterpret_cast<__m128i*>(out + 4 * x);
        _mm_storeu_si128(o, _mm_unpacklo_epi16(bgLo, raLo));
        _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(bgLo, raLo));
        _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(bgHi, raHi));
        _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(bgHi, raHi));
    }
    ColourRowScalar(ys, cb, cr, out, x, width);
}

// ColourRow with AVX2, 32 pixels at a time: the same arithmetic in twice the
// lanes (within each 128-bit lane as there), the rest by ColourRow.
#if defined(__x86_64__)
// The 16-bit pair (a, b) as one 32-bit lane value.
constexpr int PairLane(i16 a, i16 b) { return int(u32(u16(a)) | u32(u16(b)) << 16); }

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i Fraction16(__m256i lo, __m256i hi, __m256i pair,
                                                                   __m256i add) {
    return _mm256_packs_epi32(_mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(lo, pair), add), 16),
                              _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(hi, pair), add), 16));
}

// Colour8 on sixteen pixels.
[[gnu::target("avx2"), gnu::always_inline]] inline void Colour16(__m256i y, __m256i b, __m256i r, __m256i* red,
                                                                 __m256i* green, __m256i* blue) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i two = _mm256_set1_epi16(2);
    const __m256i half = _mm256_set1_epi32(0x8000);
    const __m256i rr = Fraction16(_mm256_unpacklo_epi16(r, two), _mm256_unpackhi_epi16(r, two),
                                  _mm256_set1_epi32(PairLane(26345, 16384)), zero);
    const __m256i gg = Fraction16(_mm256_unpacklo_epi16(b, r), _mm256_unpackhi_epi16(b, r),
                                  _mm256_set1_epi32(PairLane(-22554, 18734)), half);
    const __m256i bb = Fraction16(_mm256_unpacklo_epi16(b, two), _mm256_unpackhi_epi16(b, two),
                                  _mm256_set1_epi32(PairLane(-14942, 16384)), zero);
    *red = _mm256_add_epi16(_mm256_add_epi16(y, r), rr);
    *green = _mm256_add_epi16(_mm256_sub_epi16(y, r), gg);
    *blue = _mm256_add_epi16(_mm256_add_epi16(y, _mm256_add_epi16(b, b)), bb);
}

[[gnu::target("avx2")]] void ColourRowAvx2(const byte* ys, const byte* cb, const byte* cr, byte* out, u32 width) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i bias = _mm256_set1_epi16(128);
    const __m256i opaque = _mm256_set1_epi8(-1);
    u32 x = 0;
    for (; x + 32 <= width; x += 32) {
        const __m256i y8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ys + x));
        const __m256i b8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb + x));
        const __m256i r8 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cr + x));
        __m256i rl, gl, bl, rh, gh, bh;
        Colour16(_mm256_unpacklo_epi8(y8, zero), _mm256_sub_epi16(_mm256_unpacklo_epi8(b8, zero), bias),
                 _mm256_sub_epi16(_mm256_unpacklo_epi8(r8, zero), bias), &rl, &gl, &bl);
        Colour16(_mm256_unpackhi_epi8(y8, zero), _mm256_sub_epi16(_mm256_unpackhi_epi8(b8, zero), bias),
                 _mm256_sub_epi16(_mm256_unpackhi_epi8(r8, zero), bias), &rh, &gh, &bh);
        const __m256i red = _mm256_packus_epi16(rl, rh), green = _mm256_packus_epi16(gl, gh),
                      blue = _mm256_packus_epi16(bl, bh);
        // Per lane as in ColourRow: pixels 0-3, 4-7, 8-11, 12-15 of the lane.
        const __m256i bgLo = _mm256_unpacklo_epi8(blue, green), bgHi = _mm256_unpackhi_epi8(blue, green);
        const __m256i raLo = _mm256_unpacklo_epi8(red, opaque), raHi = _mm256_unpackhi_epi8(red, opaque);
        const __m256i p0 = _mm256_unpacklo_epi16(bgLo, raLo), p1 = _mm256_unpackhi_epi16(bgLo, raLo);
        const __m256i p2 = _mm256_unpacklo_epi16(bgHi, raHi), p3 = _mm256_unpackhi_epi16(bgHi, raHi);
        __m256i* o = reinterpret_cast<__m256i*>(out + 4 * x);
        _mm256_storeu_si256(o, _mm256_permute2x128_si256(p0, p1, 0x20));
        _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(p2, p3, 0x20));
        _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(p0, p1, 0x31));
        _mm256_storeu_si256(o + 3, _mm256_permute2x128_si256(p2, p3, 0x31));
    }
    ColourRow(ys + x, cb + x, cr + x, out + 4 * u64(x), width - x);
}
#else
void ColourRowAvx2(const byte* ys, const byte* cb, const byte* cr, byte* out, u32 width) {
    ColourRow(ys, cb, cr, out, width);
}
#endif

}  // namespace

// Writes the rows of level 0 whose source rows every component has decoded.
void Decoder::EmitRows() {
    byte* buffers = m_buffers.get();
    i16* sums = m_sums.get() + 8;
    for (; m_outNext < m_height; ++m_outNext) {
        const u32 y = m_outNext;
        for (u32 i = 0; i < m_componentCount; ++i) {
            u32 nearRow, farRow;
            SourceRows(m_comp[i], y, &nearRow, &farRow);
            if ((nearRow > farRow ? nearRow : farRow) >= m_comp[i].done)
                return;
        }
        auto upsample = [&](u32 i) {
            byte* buffer = buffers + i * u64(m_bufferBytes);
            return m_scalar ? UpsampleRowScalar(m_comp[i], y, buffer) : UpsampleRow(m_comp[i], y, buffer, sums);
        };
        if (m_grey) {
            std::memcpy(m_level + u64(y) * m_width, upsample(0), m_width);
            continue;
        }
        const byte* ys = upsample(0);
        const byte* cb = upsample(1);
        const byte* cr = upsample(2);
        byte* out = m_level + u64(y) * m_width * 4;
        if (m_scalar)
            ColourRowScalar(ys, cb, cr, out, 0, m_width);
        else if (m_wide)
            ColourRowAvx2(ys, cb, cr, out, m_width);
        else
            ColourRow(ys, cb, cr, out, m_width);
    }
}

void AppendBytes(void* context, const byte* data, size_t bytes) {
    // The encoder hands its output over in 16 KB pieces.
    auto* out = static_cast<ImgFileData*>(context);
    out->ReserveAppend(u32(bytes));
    out->Append(data, u32(bytes));
}

}  // namespace

// [SECTION] Inverse DCT
namespace {

// One 8-point pass of the accurate integer inverse DCT (Loeffler, Ligtenberg
// and Moschytz) with 12-bit constants; the outputs are scaled by 4096.
void Idct8(const i64 x[8], i64 out[8]) {
    constexpr i64 C0_541 = 2217, C0_765 = 3135, CM1_847 = -7567, C1_175 = 4816, C0_298 = 1223, C2_053 = 8410,
                  C3_072 = 12586, C1_501 = 6149, CM0_899 = -3685, CM2_562 = -10497, CM1_961 = -8034,
                  CM0_390 = -1597;
    // Even part.
    i64 z1 = (x[2] + x[6]) * C0_541;
    i64 tmp2 = z1 + x[6] * CM1_847;
    i64 tmp3 = z1 + x[2] * C0_765;
    i64 tmp0 = (x[0] + x[4]) * 4096;
    i64 tmp1 = (x[0] - x[4]) * 4096;
    const i64 tmp10 = tmp0 + tmp3, tmp13 = tmp0 - tmp3, tmp11 = tmp1 + tmp2, tmp12 = tmp1 - tmp2;
    // Odd part.
    tmp0 = x[7];
    tmp1 = x[5];
    tmp2 = x[3];
    tmp3 = x[1];
    z1 = tmp0 + tmp3;
    i64 z2 = tmp1 + tmp2;
    i64 z3 = tmp0 + tmp2;
    i64 z4 = tmp1 + tmp3;
    const i64 z5 = (z3 + z4) * C1_175;
    tmp0 *= C0_298;
    tmp1 *= C2_053;
    tmp2 *= C3_072;
    tmp3 *= C1_501;
    z1 *= CM0_899;
    z2 *= CM2_562;
    z3 = z3 * CM1_961 + z5;
    z4 = z4 * CM0_390 + z5;
    tmp0 += z1 + z3;
    tmp1 += z2 + z4;
    tmp2 += z2 + z3;
    tmp3 += z1 + z4;
    out[0] = tmp10 + tmp3;
    out[7] = tmp10 - tmp3;
    out[1] = tmp11 + tmp2;
    out[6] = tmp11 - tmp2;
    out[2] = tmp12 + tmp1;
    out[5] = tmp12 - tmp1;
    out[3] = tmp13 + tmp0;
    out[4] = tmp13 - tmp0;
}

}  // namespace

// Columns keep two fraction bits, rows remove them with the level shift.
void ImgJpegIdctScalar(const i16 coef[64], byte* out, u32 stride) {
    i64 ws[64];
    for (u32 col = 0; col < 8; ++col) {
        const i16* in = coef + col;
        if (!(in[8] | in[16] | in[24] | in[32] | in[40] | in[48] | in[56])) {
            // No AC input: four times the DC in every output.
            for (u32 r = 0; r < 8; ++r)
                ws[8 * r + col] = i64(in[0]) * 4;
            continue;
        }
        i64 x[8], v[8];
        for (u32 r = 0; r < 8; ++r)
            x[r] = in[8 * r];
        Idct8(x, v);
        // Kept to 16 bits, as the vector form keeps them (valid data never comes near).
        for (u32 r = 0; r < 8; ++r) {
            const i64 w = (v[r] + 512) >> 10;
            ws[8 * r + col] = w > 32767 ? 32767 : w < -32768 ? -32768 : w;
        }
    }
    for (u32 row = 0; row < 8; ++row) {
        i64 v[8];
        Idct8(ws + 8 * row, v);
        byte* o = out + row * stride;
        for (u32 i = 0; i < 8; ++i) {
            const i64 s = ((v[i] + 65536) >> 17) + 128;
            o[i] = byte(s < 0 ? 0 : s > 255 ? 255 : s);
        }
    }
}

namespace {

// The same transform on eight columns (then rows) at once with SSE2: each
// output is a sum of products of input pairs with constant pairs (the
// factorisation's constants combined), computed exactly as the scalar form.

struct Idct8Sse2 {
    // Outputs out[k] (four 32-bit lanes) from the interleaved input pairs (x0, x4),
    // (x2, x6), (x1, x3) and (x5, x7); without `Odd57`, x5 and x7 are zero and
    // their products (zero) are left out.
    template <bool Odd57 = true>
    static void Half(__m128i p04, __m128i p26, __m128i p13, __m128i p57, __m128i out[8]) {
        const __m128i t0 = _mm_madd_epi16(p04, Pair(4096, 4096));
        const __m128i t1 = _mm_madd_epi16(p04, Pair(4096, -4096));
        const __m128i t3 = _mm_madd_epi16(p26, Pair(5352, 2217));
        const __m128i t2 = _mm_madd_epi16(p26, Pair(2217, -5350));
        const __m128i e10 = _mm_add_epi32(t0, t3), e13 = _mm_sub_epi32(t0, t3);
        const __m128i e11 = _mm_add_epi32(t1, t2), e12 = _mm_sub_epi32(t1, t2);
        __m128i o0 = _mm_madd_epi16(p13, Pair(1131, -3218)), o1 = _mm_madd_epi16(p13, Pair(3219, -5681));
        __m128i o2 = _mm_madd_epi16(p13, Pair(4816, -1129)), o3 = _mm_madd_epi16(p13, Pair(5683, 4816));
        if (Odd57) {
            o0 = _mm_add_epi32(o0, _mm_madd_epi16(p57, Pair(4816, -5680)));
            o1 = _mm_add_epi32(o1, _mm_madd_epi16(p57, Pair(1132, 4816)));
            o2 = _mm_add_epi32(o2, _mm_madd_epi16(p57, Pair(-5681, -3218)));
            o3 = _mm_add_epi32(o3, _mm_madd_epi16(p57, Pair(3219, 1131)));
        }
        out[0] = _mm_add_epi32(e10, o3);
        out[7] = _mm_sub_epi32(e10, o3);
        out[1] = _mm_add_epi32(e11, o2);
        out[6] = _mm_sub_epi32(e11, o2);
        out[2] = _mm_add_epi32(e12, o1);
        out[5] = _mm_sub_epi32(e12, o1);
        out[3] = _mm_add_epi32(e13, o0);
        out[4] = _mm_sub_epi32(e13, o0);
    }
};

inline void Transpose8x16(__m128i r[8]) {
    const __m128i a0 = _mm_unpacklo_epi16(r[0], r[1]), a1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i a2 = _mm_unpacklo_epi16(r[2], r[3]), a3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i a4 = _mm_unpacklo_epi16(r[4], r[5]), a5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i a6 = _mm_unpacklo_epi16(r[6], r[7]), a7 = _mm_unpackhi_epi16(r[6], r[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    r[0] = _mm_unpacklo_epi64(b0, b4);
    r[1] = _mm_unpackhi_epi64(b0, b4);
    r[2] = _mm_unpacklo_epi64(b1, b5);
    r[3] = _mm_unpackhi_epi64(b1, b5);
    r[4] = _mm_unpacklo_epi64(b2, b6);
    r[5] = _mm_unpackhi_epi64(b2, b6);
    r[6] = _mm_unpacklo_epi64(b3, b7);
    r[7] = _mm_unpackhi_epi64(b3, b7);
}

}  // namespace

void ImgJpegIdct(const i16 coef[64], byte* out, u32 stride) { IdctSse2(coef, out, stride); }

namespace {

inline void IdctSse2(const i16 coef[64], byte* out, u32 stride) {
    __m128i x[8];
    #pragma GCC unroll 8
    for (u32 r = 0; r < 8; ++r)
        x[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(coef + 8 * r));
    IdctSse2Rows<false>(x, out, stride);
}

template <bool Corner>
inline void IdctSse2Rows(__m128i x[8], byte* out, u32 stride) {
    __m128i lo[8], hi[8];
    const __m128i round1 = _mm_set1_epi32(512);
    // Columns: eight at once (lanes are columns), two fraction bits kept.
    if (Corner) {
        // Rows 4-7 and columns 4-7 zero: columns 4-7 give zeros.
        Idct8Sse2::Half<false>(_mm_unpacklo_epi16(x[0], x[4]), _mm_unpacklo_epi16(x[2], x[6]),
                               _mm_unpacklo_epi16(x[1], x[3]), _mm_unpacklo_epi16(x[5], x[7]), lo);
        #pragma GCC unroll 8
        for (u32 r = 0; r < 8; ++r)
            x[r] = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(lo[r], round1), 10), _mm_setzero_si128());
    } else {
        Idct8Sse2::Half(_mm_unpacklo_epi16(x[0], x[4]), _mm_unpacklo_epi16(x[2], x[6]),
                        _mm_unpacklo_epi16(x[1], x[3]), _mm_unpacklo_epi16(x[5], x[7]), lo);
        Idct8Sse2::Half(_mm_unpackhi_epi16(x[0], x[4]), _mm_unpackhi_epi16(x[2], x[6]),
                        _mm_unpackhi_epi16(x[1], x[3]), _mm_unpackhi_epi16(x[5], x[7]), hi);
        #pragma GCC unroll 8
        for (u32 r = 0; r < 8; ++r)
            x[r] = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(lo[r], round1), 10),
                                   _mm_srai_epi32(_mm_add_epi32(hi[r], round1), 10));
    }
    // Rows: transposed, lanes are rows; rounding and the level shift together
    // (in a corner block, inputs 4-7 of every row are zero).
    Transpose8x16(x);
    Idct8Sse2::Half<!Corner>(_mm_unpacklo_epi16(x[0], x[4]), _mm_unpacklo_epi16(x[2], x[6]),
                             _mm_unpacklo_epi16(x[1], x[3]), _mm_unpacklo_epi16(x[5], x[7]), lo);
    Idct8Sse2::Half<!Corner>(_mm_unpackhi_epi16(x[0], x[4]), _mm_unpackhi_epi16(x[2], x[6]),
                             _mm_unpackhi_epi16(x[1], x[3]), _mm_unpackhi_epi16(x[5], x[7]), hi);
    const __m128i round2 = _mm_set1_epi32(65536 + (128 << 17));
    #pragma GCC unroll 8
    for (u32 k = 0; k < 8; ++k)
        x[k] = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(lo[k], round2), 17),
                               _mm_srai_epi32(_mm_add_epi32(hi[k], round2), 17));
    Transpose8x16(x);
    #pragma GCC unroll 8
    for (u32 r = 0; r < 8; r += 2) {
        const __m128i bytes = _mm_packus_epi16(x[r], x[r + 1]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + r * stride), bytes);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (r + 1) * stride), _mm_srli_si128(bytes, 8));
    }
}

}  // namespace

// [SECTION] Interface
void ImgJpegTestUsePlainCopy(bool plain) { s_plainCopy = plain; }

bool ImgJpegProbe(const byte* data, u64 bytes, EGrFormat* format, Coord2u* dims, u32* levelCount) {
    // On the heap: the tables are some 80 KB.
    const std::unique_ptr<Decoder> d = std::make_unique<Decoder>(data, bytes);
    if (!d->ReadHeaders() || !ImgFileDimsOk(d->Width(), d->Height()))
        return false;
    *format = d->Components() == 3 ? GR_FORMAT_XRGB_8888 : GR_FORMAT_L_8;
    *dims = Coord2u{d->Width(), d->Height()};
    *levelCount = 1;
    return true;
}

bool ImgJpegRead(const byte* data, u64 bytes, EGrFormat format, Coord2u dims, u32 levelCount, byte* const* levels,
                 u32*) {
    ASSERTMSG(levelCount == 1, "levels == 1");
    ASSERTMSG(format == GR_FORMAT_XRGB_8888 || format == GR_FORMAT_L_8,
              "format == GR_FORMAT_XRGB_8888 || format == GR_FORMAT_L_8");
    if (!ImgJpegDecode(data, bytes, format, dims, levels[0], false)) {
        LogPrintf(LOG_ERROR, "Error decoding JPEG data!");
        return false;
    }
    return true;
}

bool ImgJpegDecode(const byte* data, u64 bytes, EGrFormat format, Coord2u dims, byte* level, bool reference) {
    const bool grey = format == GR_FORMAT_L_8;
    auto decode = [&](bool stream, bool* wrote) {
        const std::unique_ptr<Decoder> d = std::make_unique<Decoder>(data, bytes);
        if (!d->ReadHeaders() || d->Width() != dims.x || d->Height() != dims.y ||
            (d->Components() == 3) != (format == GR_FORMAT_XRGB_8888))
            return DecodeResult::FAILED;
        const DecodeResult result = d->Decode(level, grey, stream, reference);
        *wrote = *wrote || d->Wrote();
        return result;
    };
    bool wrote = false;
    DecodeResult result = decode(!reference, &wrote);
    if (result == DecodeResult::NEEDS_PLANES)
        result = decode(false, &wrote);
    if (result == DecodeResult::OK)
        return true;
    // Rows a streamed scan wrote before the failure do not stay behind.
    if (wrote)
        std::memset(level, 0, u64(dims.x) * dims.y * (grey ? 1 : 4));
    return false;
}

bool ImgJpegWrite(const byte* const* levels, const u32*, EGrFormat format, Coord2u dims, u32 levelCount,
                  ImgFileData* out) {
    if (format != GR_FORMAT_XRGB_8888 || levelCount != 1 || (!dims.x && !dims.y))
        return false;
    return JpegEncodeBgrx(levels[0], dims.x, dims.y, dims.x * 4, 95, AppendBytes, out);
}
