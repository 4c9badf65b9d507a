// The text-dialect reader: prolog, elements, attributes, text, entities and
// comments, with the source line of every element.
//
// Lines: a CR, an LF or a CR LF pair ends one line, so documents with any of
// the three conventions are numbered as an editor shows them.
//
// Sections:
// [SECTION] Byte classes and scanning
// [SECTION] Cursor steps and line breaks
// [SECTION] Reader state
// [SECTION] Lines and the prolog
// [SECTION] Names
// [SECTION] Entities, content and comments
// [SECTION] Elements
// [SECTION] Entry points
#include <emmintrin.h>

#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Str.h"
#include "Services/TempHeap/TempHeap.h"
#include "Services/Xml/Xml.h"
#include "Services/Xml/XmlBinary.h"
#include "Services/Xml/XmlUtf8.h"

using IXml::CXmlNode;
using IXml::CXmlString;

namespace {

constexpr int END = -1;
constexpr char PARSE_ERROR[] = "parse error";
constexpr char UTF8_ERROR[] = "invalid UTF-8";
constexpr char DEPTH_ERROR[] = "elements nested too deeply";
// What the dialect leaves out, named where a document uses it.
constexpr char CDATA_ERROR[] = "a CDATA section (\"<![CDATA[\"), which this reader does not take";
constexpr char DOCTYPE_ERROR[] = "a document type declaration (\"<!DOCTYPE\"), which this reader does not take";
constexpr char LEADING_COMMENT_ERROR[] =
    "a comment before the root element, which this reader does not take (comments go inside it)";
constexpr char NUMERIC_REFERENCE_ERROR[] =
    "a numeric character reference (\"&#\"), which this reader does not take (it takes &amp; &apos; &quot; &lt; "
    "&gt;)";
constexpr char MIXED_ERROR[] =
    "text beside child elements (mixed content), which this reader does not take: an element holds text or "
    "elements";
constexpr char INNER_PI_ERROR[] =
    "a processing instruction (\"<?\") inside an element, which this reader does not take";
constexpr char MARKUP_ERROR[] = "\"<!\" that opens no comment";

// The construct "<!" at p (p at the "!") opens, when it is one the dialect
// leaves out; before the root element a comment is one of them.
const char* LeftOutConstruct(const byte* p, const byte* end, bool beforeRoot) {
    auto opens = [&](const char* text) {
        const std::size_t n = std::strlen(text);
        return std::size_t(end - p) >= n && std::memcmp(p, text, n) == 0;
    };
    if (opens("![CDATA["))
        return CDATA_ERROR;
    if (opens("!DOCTYPE"))
        return DOCTYPE_ERROR;
    if (opens("!--"))
        return beforeRoot ? LEADING_COMMENT_ERROR : nullptr;
    return MARKUP_ERROR;
}

// ---------------------------------------------------------------------------
// [SECTION] Byte classes and scanning

inline __m128i Load16(const byte* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// One bit per byte of v (bit i for byte i): the bytes that are whitespace.
inline u32 SpaceMask(__m128i v) {
    __m128i space = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                                 _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
    return u32(_mm_movemask_epi8(space));
}

// The bytes that end a name: whitespace, '>', '/', '=' and 0xFF.
inline u32 NameEndMask(__m128i v) {
    __m128i marks = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')), _mm_cmpeq_epi8(v, _mm_set1_epi8('/'))),
                                 _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('=')), _mm_cmpeq_epi8(v, _mm_set1_epi8(char(0xFF)))));
    return SpaceMask(v) | u32(_mm_movemask_epi8(marks));
}

// The bytes that end plain text in a value quoted by `quote` (or, with
// quote '<', in element text): the quote, '&', a zero byte and bytes of
// 0x80 or more.
inline u32 PlainEndMask(__m128i v, __m128i quote) {
    __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, _mm_set1_epi8('&'))),
                                _mm_cmpeq_epi8(v, _mm_setzero_si128()));
    return u32(_mm_movemask_epi8(stop) | _mm_movemask_epi8(v));  // the sign bit: 0x80 or more
}

// The first `bytes` (0 to 16) bytes of a 16-byte block set, the others clear.
struct CLengthMasks {
    alignas(16) byte mask[17][16];
    CLengthMasks() {
        for (u32 n = 0; n <= 16; ++n)
            for (u32 i = 0; i < 16; ++i)
                mask[n][i] = i < n ? 0xFF : 0;
    }
    __m128i operator[](u32 bytes) const { return _mm_load_si128(reinterpret_cast<const __m128i*>(mask[bytes])); }
};
const CLengthMasks s_lengthMasks;

// Set bits of a 16-bit mask.
struct CBitCounts {
    byte count[256];
    CBitCounts() {
        for (u32 b = 0; b < 256; ++b)
            count[b] = byte(__builtin_popcount(b));
    }
    u32 operator()(u32 mask) const { return count[mask & 0xFF] + count[mask >> 8]; }
};
const CBitCounts s_bitCounts;

// Names are short: a plain loop beats a library call.
bool SameBytes(const byte* a, const byte* b, u32 bytes) {
    for (u32 i = 0; i < bytes; ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

bool IsSpace(u32 b) { return b == 9 || b == 10 || b == 13 || b == 32; }
bool EndsName(u32 b) { return IsSpace(b) || b == '>' || b == '/' || b == '=' || b == 0xFF; }

// Byte classes for the scanning loops: bytes that end a name, and bytes
// that plain text (ASCII without markup, entities or zero bytes) is made of.
struct CByteClasses {
    bool endsName[256];
    bool space[256];
    bool endsAttributes[256];  // '/', '>' and 0xFF (read as the end)
    CByteClasses() {
        for (u32 b = 0; b < 256; ++b) {
            endsName[b] = EndsName(b);
            space[b] = IsSpace(b);
            endsAttributes[b] = b == '/' || b == '>' || b == 0xFF;
        }
    }
};
const CByteClasses s_classes;

// The first byte at or after p (before end) that is not plain text for a
// value quoted by `quote` (or, with quote '<', for element text): a byte of
// 0x80 or more, a zero byte, '&' or the quote. end when there is none.
inline const byte* ScanPlain(const byte* p, const byte* end, byte quote) {
    const __m128i q = _mm_set1_epi8(char(quote));
    while (end - p >= 16) {
        u32 mask = PlainEndMask(Load16(p), q);
        if (mask)
            return p + __builtin_ctz(mask);
        p += 16;
    }
    while (p < end && *p && *p < 0x80 && *p != '&' && *p != quote)
        ++p;
    return p;
}

// Bytes below 0x80 as UTF-16 units.
void Widen(wchar* dest, const byte* src, u32 bytes) {
    const __m128i zero = _mm_setzero_si128();
    u32 i = 0;
    for (; i + 16 <= bytes; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + i), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + i + 8), _mm_unpackhi_epi8(v, zero));
    }
    for (; i < bytes; ++i)
        dest[i] = src[i];
}

// The first byte at or after p (before end) that ends a name, or end.
inline const byte* FindNameEnd(const byte* p, const byte* end) {
    // Most names are short: their first bytes one by one.
    for (const byte* stop = end - p > 8 ? p + 8 : end; p < stop; ++p)
        if (s_classes.endsName[*p])
            return p;
    while (end - p >= 16) {
        u32 mask = NameEndMask(Load16(p));
        if (mask)
            return p + __builtin_ctz(mask);
        p += 16;
    }
    while (p < end && !s_classes.endsName[*p])
        ++p;
    return p;
}

// ---------------------------------------------------------------------------
// [SECTION] Cursor steps and line breaks

// The reader keeps its position in a local pointer on the hot paths (a
// member would go through memory at every step); these work on it.

// The byte at p, or END at the end or at a 0xFF byte.
inline int PeekAt(const byte* p, const byte* end) { return p < end && *p != 0xFF ? *p : END; }

// The byte at *p, consumed unless it is END.
inline int TakeAt(const byte** p, const byte* end) {
    int b = PeekAt(*p, end);
    if (b != END)
        ++*p;
    return b;
}

// Past the whitespace at p. Most calls skip nothing or one byte: the first
// bytes one by one (branches that predict well cost less than a 16-byte
// test in the chain of positions); long indentation 16 at a time.
[[gnu::always_inline]] inline const byte* SkipSpaceAt(const byte* p, const byte* end) {
    for (int i = 0; i < 2; ++i) {
        if (p >= end || !s_classes.space[*p])
            return p;
        ++p;
    }
    while (end - p >= 16) {
        u32 other = ~SpaceMask(Load16(p)) & 0xFFFF;
        if (other)
            return p + __builtin_ctz(other);
        p += 16;
    }
    while (p < end && IsSpace(*p))
        ++p;
    return p;
}

// Line feeds in [from, to) of data, from - to at most 255 * 16 bytes, and
// whether a CR lies there.
[[gnu::always_inline]] inline u32 CountLineFeeds(const byte* data, u32 from, u32 to, bool* cr) {
    // Per byte position the count of matches, summed once at the end.
    const __m128i crs = _mm_set1_epi8(13);
    const __m128i lfs = _mm_set1_epi8(10);
    __m128i counts = _mm_setzero_si128();
    __m128i anyCr = _mm_setzero_si128();
    u32 i = from;
    for (; to - i >= 16; i += 16) {
        __m128i v = Load16(data + i);
        counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(v, lfs));
        anyCr = _mm_or_si128(anyCr, _mm_cmpeq_epi8(v, crs));
    }
    if (i < to && to >= 16) {
        // The last 16 bytes, those before i masked off.
        __m128i v = Load16(data + to - 16);
        __m128i keep = _mm_andnot_si128(s_lengthMasks[16 - (to - i)], _mm_set1_epi8(-1));
        counts = _mm_sub_epi8(counts, _mm_and_si128(_mm_cmpeq_epi8(v, lfs), keep));
        anyCr = _mm_or_si128(anyCr, _mm_and_si128(_mm_cmpeq_epi8(v, crs), keep));
        i = to;
    }
    u32 count = 0;
    for (; i < to; ++i) {
        count += data[i] == 10;
        if (data[i] == 13)
            *cr = true;
    }
    if (_mm_movemask_epi8(anyCr))
        *cr = true;
    __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    return count + u32(_mm_cvtsi128_si32(sums)) + u32(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
}

// Line breaks in [from, to) of data: every CR, and every LF that does not
// follow a CR (the byte before `from` included). *crSeen tells whether a CR
// lies before `from`; until one is met, only line feeds are counted.
u32 CountBreaks(const byte* data, u32 from, u32 to, bool* crSeen) {
    if (!*crSeen) {
        u32 count = 0;
        bool cr = false;
        for (u32 i = from; i < to && !cr;) {
            u32 next = to - i > 255 * 16 ? i + 255 * 16 : to;
            u32 lf = CountLineFeeds(data, i, next, &cr);
            if (!cr) {
                count += lf;
                i = next;
            } else {
                // Counted again from this piece with CRs.
                from = i;
            }
        }
        if (!cr)
            return count;
        *crSeen = true;
        return count + CountBreaks(data, from, to, crSeen);
    }
    u32 count = 0;
    u32 i = from;
    if (i == 0 && to > 0) {
        count += data[0] == 13 || data[0] == 10;
        i = 1;
    }
    const __m128i cr = _mm_set1_epi8(13);
    const __m128i lf = _mm_set1_epi8(10);
    // A break: a CR, or an LF whose previous byte (one load back) is no CR.
    auto breaks = [&](const byte* p) {
        __m128i v = Load16(p);
        __m128i afterCr = _mm_cmpeq_epi8(Load16(p - 1), cr);
        return u32(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_andnot_si128(afterCr, _mm_cmpeq_epi8(v, lf)))));
    };
    for (; to - i >= 16; i += 16)
        count += s_bitCounts(breaks(data + i));
    if (i < to) {
        if (to >= 17) {
            // The last 16 bytes, without those before i.
            count += s_bitCounts(breaks(data + to - 16) >> (16 - (to - i)));
        } else {
            for (; i < to; ++i)
                count += data[i] == 13 || (data[i] == 10 && data[i - 1] != 13);
        }
    }
    return count;
}

// ---------------------------------------------------------------------------
// [SECTION] Reader state

// Arena storage taken as it is (the terminator is in place).
inline void UseArena(CXmlString* s, wchar* text, u32 units) {
    s->m_data = text;
    s->m_length = units;
    s->m_alloc = 0;
}

class CXmlTextReader {
public:
    CXmlTextReader(const byte* data, u32 size) : m_data(data), m_size(size) {
        m_noGuess = {_mm_setzero_si128(), NO_NAME, 0, 0, nullptr, &m_noGuess};
        for (GuessedName& guess : m_guesses)
            guess = m_noGuess;
    }

    CXmlNode* Read();
    const char* Error() const { return m_error; }
    u32 ErrorLine() { return m_error ? LineAt(m_errorPos) : 0; }
    // The line of the first element markup ("<name", "<!", "<?") that text
    // took in as text (0: none). This dialect reads "<" that is not "</"
    // inside text as text, so "<a>text<b/></a>" holds the text "text<b/>".
    u32 MarkupInTextLine() { return m_markupInText ? LineAt(m_markupInTextPos) : 0; }

private:
    // PeekAt and TakeAt at m_pos, for the paths that keep it there.
    int Peek() const { return PeekAt(m_data + m_pos, m_data + m_size); }
    int Get() {
        int b = Peek();
        if (b != END)
            ++m_pos;
        return b;
    }
    bool Fail(const char* error, u32 pos) {
        if (!m_error) {
            m_error = error;
            m_errorPos = pos;
        }
        return false;
    }
    bool Fail(const char* error = PARSE_ERROR) { return Fail(error, m_pos); }
    bool FailAt(const byte* p) { return Fail(PARSE_ERROR, u32(p - m_data)); }

    // Whether the `bytes` bytes at a and at b (both in the data) are the
    // same: names, so mostly 16 bytes at once.
    bool SameName(const byte* a, const byte* b, u32 bytes) const {
        const byte* end = m_data + m_size;
        if (bytes <= 16 && end - a >= 16 && end - b >= 16) {
            u32 same = u32(_mm_movemask_epi8(_mm_cmpeq_epi8(Load16(a), Load16(b))));
            return (~same & ((1u << bytes) - 1)) == 0;
        }
        return SameBytes(a, b, bytes);
    }
    u32 LineAt(u32 pos);
    // LineAt for an element: most lie a few lines of 16 bytes after the
    // last one, with no CR before them, and are counted here in line.
    [[gnu::always_inline]] u32 ElementLine(u32 pos) {
        if (!m_crSeen && pos >= 16 && pos >= m_linePos && pos - m_linePos <= 64) {
            bool cr = false;
            u32 lineFeeds = CountLineFeeds(m_data, m_linePos, pos, &cr);
            if (!cr) {
                m_line += lineFeeds;
                m_linePos = pos;
                return m_line;
            }
        }
        return LineAt(pos);
    }
    bool Prolog();
    // The name at start into *name; past it, or null when it fails.
    // predicted is the guess to try first; *found receives the guess that
    // holds the name now (m_noGuess: none).
    struct GuessedName;
    const byte* ReadName(const byte* start, const byte* end, CXmlString* name, GuessedName* predicted,
                         GuessedName** found);
    struct CachedName {
        u32 pos;  // of the name's bytes in the data
        u32 bytes;
        u32 units;
        wchar* text;
    };
    bool NewName(const byte* start, u32 bytes, CXmlString* name, CachedName* cached);
    // The names met last, by their first two bytes: a guess of the name at
    // a position that two comparisons confirm, with no search for its end.
    struct GuessedName {
        __m128i key;  // the name's bytes, then zeros
        u32 need;     // the bits of the bytes that must match (NO_NAME: none)
        u32 bytes;
        u32 units;
        wchar* text;
        // The name that followed this one last time (an element's first
        // attribute, an attribute's next): tried first, its length known
        // before the position is.
        GuessedName* next;
    };
    static constexpr u32 GUESS_SLOTS = 256;
    static constexpr u32 NO_NAME = 1u << 16;  // no comparison of 16 bytes gives it
    static u32 GuessSlot(const byte* start) { return (start[0] * 7u + start[1] * 131u) % GUESS_SLOTS; }
    // *sibling: in, the guess of the previous sibling's name; out, the
    // guess of this element's name.
    // m_pos is the element's "<", nameAt where its name begins (past the
    // "<" and whitespace).
    bool ReadElement(CXmlNode* node, u32 depth, GuessedName** sibling, const byte* nameAt);
    bool ReadText(CXmlNode* node);
    bool ReadContent(CXmlString* dest, u32 end, int stop);
    bool ReadEntity(const byte** p, const byte* end, int stop, wchar* out);
    bool SkipComment();
    // Arena storage in 8-byte steps, cut from pieces of the arena's blocks
    // here (the arena's own bookkeeping per string costs more than the
    // parse of it). Strings come from one run of pieces, nodes and lists
    // from another, so that an element's attributes lie one after another
    // as they are read, already in place.
    struct CRun {
        byte* at = nullptr;
        u32 left = 0;
    };
    void* Take(CRun* run, std::size_t bytes) {
        bytes = (bytes + 7) & ~std::size_t(7);
        if (bytes > run->left) {
            if (bytes > m_pieceBytes / 4)
                return m_arena->Alloc(bytes);
            run->at = static_cast<byte*>(m_arena->Alloc(m_pieceBytes));
            run->left = m_pieceBytes;
        }
        void* p = run->at;
        run->at += bytes;
        run->left -= u32(bytes);
        return p;
    }
    wchar* ArenaText(u32 units) { return static_cast<wchar*>(Take(&m_strings, (std::size_t(units) + 1) * sizeof(wchar))); }
    // Plain text (ScanPlain) as an arena string.
    [[gnu::always_inline]] void PlainText(CXmlString* dest, const byte* p, u32 bytes) {
        // Widened 16 units at a time, the last block past the string's end
        // (into room the run hands out next) when the piece and the data
        // have that much.
        u32 blocks = (bytes + 15) / 16;
        std::size_t room = (std::size_t(bytes) + 1) * sizeof(wchar);
        if (std::size_t(blocks) * 32 <= m_strings.left && room <= m_strings.left &&
            u32(m_data + m_size - p) >= blocks * 16) {
            wchar* text = reinterpret_cast<wchar*>(m_strings.at);
            const __m128i zero = _mm_setzero_si128();
            for (u32 i = 0; i < blocks; ++i) {
                __m128i v = Load16(p + i * 16);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(text + i * 16), _mm_unpacklo_epi8(v, zero));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(text + i * 16 + 8), _mm_unpackhi_epi8(v, zero));
            }
            room = (room + 7) & ~std::size_t(7);
            m_strings.at += room;
            m_strings.left -= u32(room);
            dest->SetArena(text, bytes);
            return;
        }
        wchar* text = ArenaText(bytes);
        Widen(text, p, bytes);
        dest->SetArena(text, bytes);
    }
    // Plain text from p as ScanPlain finds it, widened on the way into the
    // string run's free room while room and data allow: then *widened is
    // set and the units before the returned stop lie at m_strings.at.
    [[gnu::always_inline]] const byte* ScanWiden(const byte* p, const byte* end, byte quote, bool* widened) {
        const __m128i q = _mm_set1_epi8(char(quote));
        const __m128i zero = _mm_setzero_si128();
        wchar* out = reinterpret_cast<wchar*>(m_strings.at);
        for (u32 room = m_strings.left / 32; end - p >= 16 && room; --room) {
            __m128i v = Load16(p);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(v, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(v, zero));
            u32 mask = PlainEndMask(v, q);
            if (mask) {
                *widened = true;
                return p + __builtin_ctz(mask);
            }
            p += 16;
            out += 16;
        }
        *widened = false;
        return ScanPlain(p, end, quote);
    }
    // Takes the `units` units ScanWiden left in the run as a string.
    [[gnu::always_inline]] void TakeWidened(CXmlString* dest, u32 units) {
        wchar* text = reinterpret_cast<wchar*>(m_strings.at);
        text[units] = 0;
        u32 room = ((units + 1) * u32(sizeof(wchar)) + 7) & ~7u;
        m_strings.at += room;
        m_strings.left -= room;
        UseArena(dest, text, units);
    }
    // The children read so far (from `from` on the stack) as a list.
    CXmlNode** ChildList(u32 from) {
        u32 count = m_children.Count() - from;
        if (!count)
            return nullptr;
        CXmlNode** list = static_cast<CXmlNode**>(Take(&m_structs, std::size_t(count) * sizeof(CXmlNode*)));
        // Lists are short: element by element beats a library call.
        CXmlNode* const* source = m_children.Ptr() + from;
        for (u32 i = 0; i < count; ++i)
            list[i] = source[i];
        return list;
    }
    // Room for attribute `count` of the list being read at the run's
    // position; the list moves to a larger piece when the run's is full.
    IXml::CXmlAttribute* NextAttribute(IXml::CXmlAttribute** list, u32 count) {
        constexpr std::size_t SIZE = sizeof(IXml::CXmlAttribute);
        if ((std::size_t(count) + 1) * SIZE > m_structs.left) {
            std::size_t bytes = std::size_t(count) * 2 * SIZE;
            if (bytes < m_pieceBytes)
                bytes = m_pieceBytes;
            byte* piece = static_cast<byte*>(m_arena->Alloc(bytes));
            if (count)
                MemCopy(piece, *list, std::size_t(count) * SIZE);
            m_structs.at = piece;
            m_structs.left = u32(bytes);
            *list = reinterpret_cast<IXml::CXmlAttribute*>(piece);
        }
        // Not cleared: reading it sets every field, and one that fails is
        // never counted.
        return *list + count;
    }

    const byte* m_data;
    u32 m_size;
    CTempHeap* m_arena = nullptr;
    CXmlNode* m_root = nullptr;
    CRun m_strings;
    CRun m_structs;
    u32 m_pieceBytes = 0;
    // The children of the elements being read, in nesting order; each
    // element moves its own into the arena when it is complete.
    // A plain stack: pushed once per element, so without the general
    // array's bookkeeping.
    struct CNodeStack {
        CXmlNode** data = nullptr;
        u32 count = 0;
        u32 capacity = 0;
        ~CNodeStack() { MemFree(data); }
        u32 Count() const { return count; }
        CXmlNode* const* Ptr() const { return data; }
        void Truncate(u32 n) { count = n; }
        void Add(CXmlNode* node) {
            if (count == capacity) {
                capacity = capacity ? capacity * 2 : 256;
                CXmlNode** grown = static_cast<CXmlNode**>(MEMALLOC(std::size_t(capacity) * sizeof(CXmlNode*)));
                if (count)
                    MemCopy(grown, data, std::size_t(count) * sizeof(CXmlNode*));
                MemFree(data);
                data = grown;
            }
            data[count++] = node;
        }
    };
    CNodeStack m_children;
    u32 m_pos = 0;
    u32 m_linePos = 0;  // LineAt's cursor: m_line is the line at m_linePos
    u32 m_line = 1;
    bool m_crSeen = false;  // a CR lies before m_linePos
    const char* m_error = nullptr;
    u32 m_errorPos = 0;
    bool m_markupInText = false;
    u32 m_markupInTextPos = 0;
    TArray<wchar> m_endName;
    static constexpr u32 NAME_SLOTS = 256;
    CachedName m_names[NAME_SLOTS] = {};
    GuessedName m_guesses[GUESS_SLOTS];
    GuessedName m_noGuess;  // matches nothing; its `next` is free to change
};

// ---------------------------------------------------------------------------
// [SECTION] Lines and the prolog

u32 CXmlTextReader::LineAt(u32 pos) {
    if (pos > m_size)
        pos = m_size;
    if (pos < m_linePos) {
        m_linePos = 0;
        m_line = 1;
        m_crSeen = false;
    }
    m_line += CountBreaks(m_data, m_linePos, pos, &m_crSeen);
    m_linePos = pos;
    return m_line;
}

bool CXmlTextReader::Prolog() {
    if (m_size && m_data[0] == 0xEF) {
        if (m_size < 3 || m_data[1] != 0xBB || m_data[2] != 0xBF)
            return false;
        m_pos = 3;
    }
    bool first = true;
    for (;;) {
        const byte* at = static_cast<const byte*>(std::memchr(m_data + m_pos, '<', m_size - m_pos));
        if (!at || std::memchr(m_data + m_pos, 0xFF, std::size_t(at - (m_data + m_pos))))
            return false;  // the end before a root element
        m_pos = u32(at - m_data) + 1;
        if (Peek() != '?') {
            m_pos--;
            return true;
        }
        // A processing instruction; the first one must be the declaration
        // (or a style sheet), the others are skipped unread.
        u32 nameStart = m_pos;
        while (!EndsName(Peek()) && Peek() != END)
            ++m_pos;
        if (first) {
            u32 length = m_pos - nameStart;
            const char* name = reinterpret_cast<const char*>(m_data + nameStart);
            bool xml = length == 4 && StrCmpI(name, "?xml", 4) == 0;
            bool sheet = length == 15 && StrCmpI(name, "?xml-stylesheet", 15) == 0;
            if (!xml && !sheet)
                return false;
            first = false;
        }
        m_pos = nameStart + 1;
        for (;;) {
            int b = Get();
            if (b == END)
                return false;
            if (b == '?' && Peek() == '>') {
                ++m_pos;
                break;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// [SECTION] Names

[[gnu::always_inline]] inline const byte* CXmlTextReader::ReadName(const byte* start, const byte* end, CXmlString* name,
                                                                    GuessedName* predicted, GuessedName** found) {
    GuessedName* guess = nullptr;
    if (end - start >= 16) {
        // A guess holds the name when its bytes are here and a byte that
        // ends a name follows them: first the predicted one, then the one
        // last met with these first two bytes.
        __m128i here = Load16(start);
        u32 same = u32(_mm_movemask_epi8(_mm_cmpeq_epi8(here, predicted->key)));
        if (((same & predicted->need) == predicted->need) & s_classes.endsName[start[predicted->bytes]]) {
            UseArena(name, predicted->text, predicted->units);
            *found = predicted;
            return start + predicted->bytes;
        }
        guess = &m_guesses[GuessSlot(start)];
        same = u32(_mm_movemask_epi8(_mm_cmpeq_epi8(here, guess->key)));
        if (((same & guess->need) == guess->need) & s_classes.endsName[start[guess->bytes]]) {
            UseArena(name, guess->text, guess->units);
            *found = guess;
            return start + guess->bytes;
        }
    }
    *found = &m_noGuess;
    const byte* p = FindNameEnd(start, end);
    u32 bytes = u32(p - start);
    // The length and the first, second and last bytes pick the slot.
    u32 hash = bytes;
    if (bytes)
        hash = (hash * 31 + start[0]) * 31 + start[bytes > 1] + (u32(p[-1]) << 7);
    // Names repeat: one decoded copy in the arena serves them all (arena
    // strings are never written in place).
    CachedName& cached = m_names[hash % NAME_SLOTS];
    if (!(cached.text && cached.bytes == bytes && SameName(m_data + cached.pos, start, bytes)) &&
        !NewName(start, bytes, name, &cached))
        return nullptr;
    UseArena(name, cached.text, cached.units);
    if (guess && bytes < 16) {
        *guess = {_mm_and_si128(Load16(start), s_lengthMasks[bytes]), (1u << bytes) - 1, bytes, cached.units,
                  cached.text, &m_noGuess};
        *found = guess;
    }
    return p;
}

bool CXmlTextReader::NewName(const byte* start, u32 bytes, CXmlString* name, CachedName* cached) {
    wchar* dest = ArenaText(bytes);
    u32 bad = 0;
    i64 units = XmlUtf8Decode(dest, start, bytes, &bad);
    if (units < 0)
        return Fail(UTF8_ERROR, u32(start - m_data) + bad);
    name->SetArena(dest, u32(units));
    *cached = {u32(start - m_data), bytes, u32(units), dest};
    return true;
}

// ---------------------------------------------------------------------------
// [SECTION] Entities, content and comments

// After "&": at most 7 more bytes, ending after ";" or at the stop byte
// (the enclosing quote, or "<" in text) or the end.
bool CXmlTextReader::ReadEntity(const byte** p, const byte* end, int stop, wchar* out) {
    const byte* s = *p + 1;
    const byte* e = s;
    while (e < end && e - s < 7 && *e != stop && *e != 0xFF) {
        if (*e++ == ';')
            break;
    }
    struct Entity {
        const char* text;
        u32 length;
        wchar ch;
    };
    static const Entity s_entities[] = {
        {"amp;", 4, '&'}, {"apos;", 5, '\''}, {"quot;", 5, '"'}, {"lt;", 3, '<'}, {"gt;", 3, '>'},
    };
    u32 length = u32(e - s);
    for (const Entity& entity : s_entities) {
        if (length == entity.length && std::memcmp(s, entity.text, length) == 0) {
            *out = entity.ch;
            *p = e;
            return true;
        }
    }
    return Fail(length && *s == '#' ? NUMERIC_REFERENCE_ERROR : PARSE_ERROR, u32(*p - m_data));
}

// Decodes [m_pos, end) with its entities into dest; the content holds no
// stop byte (the quote of a value) and, in text, no "</".
bool CXmlTextReader::ReadContent(CXmlString* dest, u32 end, int stop) {
    const byte* p = m_data + m_pos;
    const byte* e = m_data + end;
    wchar* out = ArenaText(end - m_pos);
    wchar* begin = out;
    while (p < e) {
        u32 b = *p;
        if (b < 0x80 && b != '&' && b) {
            *out++ = wchar(b);
            ++p;
        } else if (b == '&') {
            if (!ReadEntity(&p, e, stop, out))
                return false;
            ++out;
        } else {
            u32 units = b ? XmlUtf8DecodeOne(&p, e, out) : 0;
            if (!units)
                return Fail(b == 0xFF ? PARSE_ERROR : UTF8_ERROR, u32(p - m_data));
            out += units;
        }
    }
    dest->SetArena(begin, u32(out - begin));
    m_pos = end;
    return true;
}

// After "<!": the rest of "<!--", then everything up to a pair of dashes
// followed by ">"; a pair not followed by ">" is skipped as a whole.
bool CXmlTextReader::SkipComment() {
    if (const char* leftOut = LeftOutConstruct(m_data + m_pos, m_data + m_size, false))
        return Fail(leftOut);
    if (Get() != '!' || Get() != '-' || Get() != '-')
        return Fail();
    for (;;) {
        int b = Get();
        if (b == END)
            return Fail();
        if (b == '-' && Peek() == '-') {
            ++m_pos;
            if (Peek() == '>') {
                ++m_pos;
                return true;
            }
        }
    }
}

// Text with entities, characters beyond ASCII or "<" in it, from m_pos up
// to "</"; leaves m_pos past the "<".
bool CXmlTextReader::ReadText(CXmlNode* node) {
    u32 end = m_pos;
    for (;;) {
        const byte* lt = static_cast<const byte*>(std::memchr(m_data + end, '<', m_size - end));
        if (!lt || u32(lt - m_data) + 1 >= m_size) {
            // No end tag: report where the text runs out (or breaks).
            const byte* stop = static_cast<const byte*>(std::memchr(m_data + m_pos, 0xFF, m_size - m_pos));
            return Fail(PARSE_ERROR, stop ? u32(stop - m_data) : m_size);
        }
        end = u32(lt - m_data);
        const byte next = m_data[end + 1];
        if (next == '/')
            break;
        if (!m_markupInText && (next == '!' || next == '?' || next == '_' || next == ':' || next >= 0x80 ||
                                ((next | 0x20) >= 'a' && (next | 0x20) <= 'z'))) {
            m_markupInText = true;
            m_markupInTextPos = end;
        }
        ++end;
    }
    if (!ReadContent(&node->Text(), end, '<'))
        return false;
    ++m_pos;  // "<"
    return true;
}

// ---------------------------------------------------------------------------
// [SECTION] Elements

bool CXmlTextReader::ReadElement(CXmlNode* node, u32 depth, GuessedName** sibling, const byte* const nameAt) {
    if (depth > XML_MAX_DEPTH)
        return Fail(DEPTH_ERROR);
    node->SetLine(ElementLine(m_pos));
    // The position lives in p; m_pos is set for the calls that use it.
    const byte* const data = m_data;
    const byte* const end = data + m_size;
    const byte* p = nameAt;
    GuessedName* previous;
    p = ReadName(p, end, &node->Name(), *sibling, &previous);
    if (!p)
        return false;
    *sibling = previous;
    const u32 nameBytes = u32(p - nameAt);

    // Attributes, straight into their list.
    IXml::CXmlAttribute* attributes = reinterpret_cast<IXml::CXmlAttribute*>(m_structs.at);
    u32 attributeCount = 0;
    for (;;) {
        p = SkipSpaceAt(p, end);
        if (p >= end || s_classes.endsAttributes[*p])
            break;
        IXml::CXmlAttribute* attribute = NextAttribute(&attributes, attributeCount);
        GuessedName* found;
        p = ReadName(p, end, &attribute->name, previous->next, &found);
        if (!p)
            return false;
        previous->next = found;
        previous = found;
        // "=" and the opening quote, mostly with no whitespace around.
        int quote = end - p >= 2 && *p == '=' ? p[1] : 0;
        if (quote == '"' || quote == '\'') {
            p += 2;
        } else {
            p = SkipSpaceAt(p, end);
            if (TakeAt(&p, end) != '=')
                return FailAt(p);
            p = SkipSpaceAt(p, end);
            quote = TakeAt(&p, end);
            if (quote != '"' && quote != '\'')
                return FailAt(p);
        }
        // Plain values (the most) are read in one scan.
        bool widened;
        const byte* stop = ScanWiden(p, end, byte(quote), &widened);
        if (stop < end && *stop == quote) {
            if (widened)
                TakeWidened(&attribute->value, u32(stop - p));
            else
                PlainText(&attribute->value, p, u32(stop - p));
            p = stop + 1;
            ++attributeCount;
            continue;
        }
        const byte* close = static_cast<const byte*>(std::memchr(p, quote, std::size_t(end - p)));
        if (!close)
            return Fail(PARSE_ERROR, m_size);
        m_pos = u32(p - data);
        if (!ReadContent(&attribute->value, u32(close - data), quote))
            return false;
        p = close + 1;
        ++attributeCount;
    }
    if (attributeCount) {
        node->AttributeList().SetArena(attributes, attributeCount);
        m_structs.at += std::size_t(attributeCount) * sizeof(IXml::CXmlAttribute);
        m_structs.left -= attributeCount * u32(sizeof(IXml::CXmlAttribute));
    }

    if (end - p >= 2 && p[0] == '/' && p[1] == '>') {
        m_pos = u32(SkipSpaceAt(p + 2, end) - data);
        return true;
    }
    int b = TakeAt(&p, end);
    if (b == '/') {
        p = SkipSpaceAt(p, end);
        if (TakeAt(&p, end) != '>')
            return FailAt(p);
        m_pos = u32(SkipSpaceAt(p, end) - data);
        return true;
    }
    if (b != '>')
        return FailAt(p);

    const byte* const contentStart = p;
    p = SkipSpaceAt(p, end);
    if (PeekAt(p, end) == '<') {
        // Child elements, with comments between them.
        u32 firstChild = m_children.Count();
        GuessedName* childName = &m_noGuess;
        for (;;) {
            const byte* open = p;
            if (const int first = TakeAt(&p, end); first != '<')
                return first == END ? FailAt(p) : Fail(MIXED_ERROR, u32(p - 1 - data));
            p = SkipSpaceAt(p, end);
            b = PeekAt(p, end);
            if (b == '/')
                break;
            if (b == '?')
                return Fail(INNER_PI_ERROR, u32(p - data));
            if (b == '!') {
                m_pos = u32(p - data);
                if (!SkipComment())
                    return false;
                p = SkipSpaceAt(data + m_pos, end);
                continue;
            }
            CXmlNode* child = CXmlNode::CreateInArena(m_root, Take(&m_structs, sizeof(CXmlNode)));
            m_children.Add(child);
            m_pos = u32(open - data);
            if (!ReadElement(child, depth + 1, &childName, p))
                return false;
            p = data + m_pos;
        }
        node->ChildList().SetArena(ChildList(firstChild), m_children.Count() - firstChild);
        m_children.Truncate(firstChild);
    } else {
        // Text, leading whitespace included, up to "</"; plain text (the
        // most) is read in one scan.
        p = contentStart;
        bool widened;
        const byte* stop = ScanWiden(p, end, '<', &widened);
        if (end - stop >= 2 && stop[0] == '<' && stop[1] == '/') {
            if (widened)
                TakeWidened(&node->Text(), u32(stop - p));
            else
                PlainText(&node->Text(), p, u32(stop - p));
            p = stop + 1;  // past "<"
        } else {
            m_pos = u32(p - data);
            if (!ReadText(node))
                return false;
            p = data + m_pos;
        }
    }

    // End tag: "/" name ">".
    if (TakeAt(&p, end) != '/')
        return FailAt(p);
    p = SkipSpaceAt(p, end);
    const byte* const nameStart = p;
    // The same bytes as the start tag's name are the same name (UTF-8 has
    // one form per character); other bytes are decoded and compared.
    if (nameBytes < 16 && end - p >= 16 &&
        ((u32(_mm_movemask_epi8(_mm_cmpeq_epi8(Load16(p), Load16(nameAt)))) | ~((1u << nameBytes) - 1)) & 0xFFFF) == 0xFFFF &&
        s_classes.endsName[p[nameBytes]]) {
        p += nameBytes;
    } else if (p = FindNameEnd(p, end); u32(p - nameStart) != nameBytes || !SameName(nameStart, nameAt, nameBytes)) {
        u32 bytes = u32(p - nameStart);
        m_endName.Truncate(0);
        u32 bad = 0;
        i64 units = XmlUtf8Decode(m_endName.Grow(bytes + 1), nameStart, bytes, &bad);
        if (units < 0)
            return Fail(UTF8_ERROR, u32(nameStart - data) + bad);
        const CXmlString& name = node->NameString();
        if (u32(units) != name.m_length ||
            std::memcmp(m_endName.Ptr(), name.m_data, std::size_t(name.m_length) * sizeof(wchar)) != 0)
            return FailAt(nameStart);
    }
    if (p < end && *p == '>') {
        ++p;
    } else {
        p = SkipSpaceAt(p, end);
        if (TakeAt(&p, end) != '>')
            return FailAt(p);
    }
    m_pos = u32(SkipSpaceAt(p, end) - data);
    return true;
}

// ---------------------------------------------------------------------------
// [SECTION] Entry points

CXmlNode* CXmlTextReader::Read() {
    if (!Prolog())
        return nullptr;
    const byte* const rootName = SkipSpaceAt(m_data + m_pos + 1, m_data + m_size);
    if (rootName < m_data + m_size && *rootName == '!') {
        Fail(LeftOutConstruct(rootName, m_data + m_size, true), u32(rootName - m_data));
        return nullptr;
    }
    m_arena = XmlArenaCreate(m_size);
    // Pieces of half a block at most 64 KiB, a multiple of 16 (the arena
    // aligns a piece by its size).
    m_pieceBytes = (m_arena->BlockSize() / 2 < (64u << 10) ? m_arena->BlockSize() / 2 : (64u << 10)) & ~15u;
    CXmlNode* root = XmlNodeCreate();
    root->OwnArena(m_arena);
    m_root = root;
    // On failure the nodes not yet attached to their parents lie in the
    // arena with everything they hold: freeing it frees them.
    GuessedName* rootGuess = &m_noGuess;
    if (!ReadElement(root, 1, &rootGuess, rootName)) {
        XmlNodeFree(root);
        return nullptr;
    }
    root->ArenaTreeComplete();
    return root;
}

}  // namespace

IXml::CXmlNode* XmlParse(const byte* data, u32 bytes, const wchar* path, const char** error, u32* line) {
    if (error)
        *error = nullptr;
    if (line)
        *line = 0;
    if (!data || !bytes)
        return nullptr;
    if (bytes >= 8 && std::memcmp(data, "bxml", 4) == 0)
        return XmlBinaryRead(data, bytes, error, line);
    CXmlTextReader reader(data, bytes);
    CXmlNode* root = reader.Read();
    if (!root) {
        if (error)
            *error = reader.Error();
        if (line)
            *line = reader.ErrorLine();
    } else if (const u32 markupLine = reader.MarkupInTextLine()) {
        static constexpr wchar kKept[] = u"element markup inside text is kept as text (an element holds text or "
                                         u"elements)";
        if (path)
            LogPrintf(LOG_ERROR, u"Xml: %s(%u) : %s", path, markupLine, kKept);
        else
            LogPrintf(LOG_ERROR, u"Xml: (line %u) : %s", markupLine, kKept);
    }
    return root;
}
