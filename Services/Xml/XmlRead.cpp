// The text-dialect reader: prolog, elements, attributes, text, entities and
// comments, with the source line of every element.
//
// Lines: a CR, an LF or a CR LF pair ends one line, so documents with any of
// the three conventions are numbered as an editor shows them.
#include <emmintrin.h>

#include <cstring>

#include "Core/Basics/Error.h"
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
    CByteClasses() {
        for (u32 b = 0; b < 256; ++b)
            endsName[b] = EndsName(b);
    }
};
const CByteClasses s_classes;

// The first byte at or after p (before end) that is not plain text for a
// value quoted by `quote` (or, with quote '<', for element text): a byte of
// 0x80 or more, a zero byte, '&' or the quote. end when there is none.
const byte* ScanPlain(const byte* p, const byte* end, byte quote) {
    const __m128i q = _mm_set1_epi8(char(quote));
    const __m128i amp = _mm_set1_epi8('&');
    const __m128i zero = _mm_setzero_si128();
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, q), _mm_cmpeq_epi8(v, amp)),
                                    _mm_cmpeq_epi8(v, zero));
        u32 mask = u32(_mm_movemask_epi8(stop) | _mm_movemask_epi8(v));  // the sign bit: 0x80 or more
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
    // Then candidates 16 at a time: control bytes and space, '>', '/', '=' and
    // 0xFF; the table decides.
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i low = _mm_cmpeq_epi8(_mm_max_epu8(v, space), space);
        __m128i marks = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('>')), _mm_cmpeq_epi8(v, _mm_set1_epi8('/'))),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('=')), _mm_cmpeq_epi8(v, _mm_set1_epi8(char(0xFF)))));
        for (u32 mask = u32(_mm_movemask_epi8(_mm_or_si128(low, marks))); mask; mask &= mask - 1) {
            const byte* q = p + __builtin_ctz(mask);
            if (s_classes.endsName[*q])
                return q;
        }
        p += 16;
    }
    while (p < end && !s_classes.endsName[*p])
        ++p;
    return p;
}

// Line feeds in [p, end).
u32 CountLineFeeds(const byte* p, const byte* end) {
    u32 count = 0;
    const __m128i lf = _mm_set1_epi8(10);
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        for (u32 mask = u32(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf))); mask; mask &= mask - 1)
            ++count;
        p += 16;
    }
    for (; p < end; ++p)
        count += *p == 10;
    return count;
}

class CXmlTextReader {
public:
    CXmlTextReader(const byte* data, u32 size)
        : m_data(data), m_size(size), m_hasCr(std::memchr(data, 13, size) != nullptr) {}

    CXmlNode* Read();
    const char* Error() const { return m_error; }
    u32 ErrorLine() { return m_error ? LineAt(m_errorPos) : 0; }

private:
    // A byte with value 0xFF reads the same as the end.
    int Peek() const { return m_pos < m_size && m_data[m_pos] != 0xFF ? m_data[m_pos] : END; }
    int Get() {
        int b = Peek();
        if (b != END)
            ++m_pos;
        return b;
    }
    void SkipSpace() {
        // Most calls skip nothing or one byte; indentation runs long, so
        // after two bytes 16 at a time while that many remain.
        for (int i = 0; i < 2; ++i) {
            if (m_pos >= m_size || !IsSpace(m_data[m_pos]))
                return;
            ++m_pos;
        }
        while (m_size - m_pos >= 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m_data + m_pos));
            __m128i space = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
            u32 other = ~u32(_mm_movemask_epi8(space)) & 0xFFFF;
            if (other) {
                m_pos += __builtin_ctz(other);
                return;
            }
            m_pos += 16;
        }
        while (m_pos < m_size && IsSpace(m_data[m_pos]))
            ++m_pos;
    }
    bool Fail(const char* error, u32 pos) {
        if (!m_error) {
            m_error = error;
            m_errorPos = pos;
        }
        return false;
    }
    bool Fail(const char* error = PARSE_ERROR) { return Fail(error, m_pos); }
    bool Expect(int b) { return Get() == b || Fail(); }

    u32 LineAt(u32 pos);
    bool Prolog();
    bool ReadName(CXmlString* name);
    bool ReadElement(CXmlNode* node, u32 depth);
    bool ReadText(CXmlNode* node);
    bool ReadContent(CXmlString* dest, u32 end, int stop);
    bool ReadEntity(const byte** p, const byte* end, int stop, wchar* out);
    bool SkipComment();
    // Arena storage in 8-byte steps, cut from pieces of the arena's blocks
    // here (the arena's own bookkeeping per string costs more than the
    // parse of it).
    void* ArenaAlloc(std::size_t bytes) {
        bytes = (bytes + 7) & ~std::size_t(7);
        if (bytes > m_pieceLeft) {
            if (bytes > m_pieceBytes / 4)
                return m_arena->Alloc(bytes);
            m_piece = static_cast<byte*>(m_arena->Alloc(m_pieceBytes));
            m_pieceLeft = m_pieceBytes;
        }
        void* p = m_piece;
        m_piece += bytes;
        m_pieceLeft -= u32(bytes);
        return p;
    }
    wchar* ArenaText(u32 units) { return static_cast<wchar*>(ArenaAlloc((std::size_t(units) + 1) * sizeof(wchar))); }
    // Plain text (ScanPlain) as an arena string.
    void PlainText(CXmlString* dest, const byte* p, u32 bytes) {
        wchar* text = ArenaText(bytes);
        Widen(text, p, bytes);
        dest->SetArena(text, bytes);
    }
    template <typename T>
    T* ArenaList(const TArray<T>& stack, u32 from) {
        u32 count = stack.Count() - from;
        if (!count)
            return nullptr;
        T* list = static_cast<T*>(ArenaAlloc(std::size_t(count) * sizeof(T)));
        // Lists are short: element by element beats a library call.
        const T* source = stack.Ptr() + from;
        for (u32 i = 0; i < count; ++i)
            list[i] = source[i];
        return list;
    }

    const byte* m_data;
    u32 m_size;
    bool m_hasCr;
    CTempHeap* m_arena = nullptr;
    CXmlNode* m_root = nullptr;
    byte* m_piece = nullptr;
    u32 m_pieceLeft = 0;
    u32 m_pieceBytes = 0;
    // The attributes and children of the elements being read, in nesting
    // order; each element moves its own into the arena when it is complete.
    TArray<IXml::CXmlAttribute> m_attributes;
    TArray<CXmlNode*> m_children;
    u32 m_pos = 0;
    u32 m_linePos = 0;  // LineAt's cursor: m_line is the line at m_linePos
    u32 m_line = 1;
    const char* m_error = nullptr;
    u32 m_errorPos = 0;
    TArray<wchar> m_endName;
    struct CachedName {
        u32 pos;  // of the name's bytes in the data
        u32 bytes;
        u32 units;
        wchar* text;
    };
    static constexpr u32 NAME_SLOTS = 256;
    CachedName m_names[NAME_SLOTS] = {};
};

u32 CXmlTextReader::LineAt(u32 pos) {
    if (pos > m_size)
        pos = m_size;
    if (pos < m_linePos) {
        m_linePos = 0;
        m_line = 1;
    }
    if (!m_hasCr) {
        // Line feeds only (checked once): counted 16 bytes at a time.
        m_line += CountLineFeeds(m_data + m_linePos, m_data + pos);
    } else {
        for (u32 i = m_linePos; i < pos; ++i) {
            byte b = m_data[i];
            if (b == 13 || (b == 10 && (i == 0 || m_data[i - 1] != 13)))
                ++m_line;
        }
    }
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
        const byte* stop = static_cast<const byte*>(std::memchr(m_data + m_pos, 0xFF, m_size - m_pos));
        if (!at || (stop && stop < at))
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

bool CXmlTextReader::ReadName(CXmlString* name) {
    u32 start = m_pos;
    const byte* p = FindNameEnd(m_data + start, m_data + m_size);
    m_pos = u32(p - m_data);
    u32 bytes = m_pos - start;
    // The length and the first, second and last bytes pick the slot.
    u32 hash = bytes;
    if (bytes)
        hash = (hash * 31 + m_data[start]) * 31 + m_data[start + (bytes > 1)] + (u32(p[-1]) << 7);
    // Names repeat: one decoded copy in the arena serves them all (arena
    // strings are never written in place).
    CachedName& cached = m_names[hash % NAME_SLOTS];
    if (cached.text && cached.bytes == bytes && SameBytes(m_data + cached.pos, m_data + start, bytes)) {
        name->SetArena(cached.text, cached.units);
        return true;
    }
    wchar* dest = ArenaText(bytes);
    u32 bad = 0;
    i64 units = XmlUtf8Decode(dest, m_data + start, bytes, &bad);
    if (units < 0)
        return Fail(UTF8_ERROR, start + bad);
    name->SetArena(dest, u32(units));
    cached = {start, bytes, u32(units), dest};
    return true;
}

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
    return Fail(PARSE_ERROR, u32(*p - m_data));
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
        if (m_data[end + 1] == '/')
            break;
        ++end;
    }
    if (!ReadContent(&node->Text(), end, '<'))
        return false;
    ++m_pos;  // "<"
    return true;
}

bool CXmlTextReader::ReadElement(CXmlNode* node, u32 depth) {
    if (depth > XML_MAX_DEPTH)
        return Fail(DEPTH_ERROR);
    node->SetLine(LineAt(m_pos));
    SkipSpace();
    if (!Expect('<'))
        return false;
    SkipSpace();
    const u32 nameAt = m_pos;
    if (!ReadName(&node->Name()))
        return false;
    const u32 nameBytes = m_pos - nameAt;

    // Attributes.
    u32 firstAttribute = m_attributes.Count();
    for (;;) {
        SkipSpace();
        int b = Peek();
        if (b == '/' || b == '>' || b == END)
            break;
        IXml::CXmlAttribute* attribute = m_attributes.Grow(1);
        *attribute = IXml::CXmlAttribute();
        if (!ReadName(&attribute->name))
            return false;
        SkipSpace();
        if (!Expect('='))
            return false;
        SkipSpace();
        int quote = Get();
        if (quote != '"' && quote != '\'')
            return Fail();
        // Plain values (the most) are read in one scan.
        const byte* start = m_data + m_pos;
        const byte* stop = ScanPlain(start, m_data + m_size, byte(quote));
        if (stop < m_data + m_size && *stop == quote) {
            PlainText(&attribute->value, start, u32(stop - start));
            m_pos = u32(stop - m_data) + 1;
            continue;
        }
        const byte* close = static_cast<const byte*>(std::memchr(m_data + m_pos, quote, m_size - m_pos));
        if (!close)
            return Fail(PARSE_ERROR, m_size);
        if (!ReadContent(&attribute->value, u32(close - m_data), quote))
            return false;
        ++m_pos;  // the closing quote
    }
    node->AttributeList().SetArena(ArenaList(m_attributes, firstAttribute), m_attributes.Count() - firstAttribute);
    m_attributes.Truncate(firstAttribute);

    int b = Get();
    if (b == '/') {
        SkipSpace();
        if (!Expect('>'))
            return false;
        SkipSpace();
        return true;
    }
    if (b != '>')
        return Fail();

    u32 contentStart = m_pos;
    SkipSpace();
    if (Peek() == '<') {
        // Child elements, with comments between them.
        u32 firstChild = m_children.Count();
        for (;;) {
            u32 open = m_pos;
            if (!Expect('<'))
                return false;
            SkipSpace();
            b = Peek();
            if (b == '/')
                break;
            if (b == '!') {
                if (!SkipComment())
                    return false;
                SkipSpace();
                continue;
            }
            m_pos = open;
            CXmlNode* child = CXmlNode::CreateInArena(m_root, ArenaAlloc(sizeof(CXmlNode)));
            m_children.Add(child);
            if (!ReadElement(child, depth + 1))
                return false;
        }
        node->ChildList().SetArena(ArenaList(m_children, firstChild), m_children.Count() - firstChild);
        m_children.Truncate(firstChild);
    } else {
        // Text, leading whitespace included, up to "</"; plain text (the
        // most) is read in one scan.
        m_pos = contentStart;
        const byte* start = m_data + m_pos;
        const byte* stop = ScanPlain(start, m_data + m_size, '<');
        if (m_data + m_size - stop >= 2 && stop[0] == '<' && stop[1] == '/') {
            PlainText(&node->Text(), start, u32(stop - start));
            m_pos = u32(stop - m_data) + 1;  // past "<"
        } else if (!ReadText(node)) {
            return false;
        }
    }

    // End tag: "/" name ">".
    if (!Expect('/'))
        return false;
    SkipSpace();
    u32 nameStart = m_pos;
    m_pos = u32(FindNameEnd(m_data + m_pos, m_data + m_size) - m_data);
    u32 bytes = m_pos - nameStart;
    // The same bytes as the start tag's name are the same name (UTF-8 has
    // one form per character); other bytes are decoded and compared.
    if (bytes == nameBytes && SameBytes(m_data + nameStart, m_data + nameAt, bytes)) {
        SkipSpace();
        if (!Expect('>'))
            return false;
        SkipSpace();
        return true;
    }
    m_endName.Truncate(0);
    u32 bad = 0;
    i64 units = XmlUtf8Decode(m_endName.Grow(bytes + 1), m_data + nameStart, bytes, &bad);
    if (units < 0)
        return Fail(UTF8_ERROR, nameStart + bad);
    const CXmlString& name = node->NameString();
    if (u32(units) != name.m_length ||
        std::memcmp(m_endName.Ptr(), name.m_data, std::size_t(name.m_length) * sizeof(wchar)) != 0)
        return Fail(PARSE_ERROR, nameStart);
    SkipSpace();
    if (!Expect('>'))
        return false;
    SkipSpace();
    return true;
}

CXmlNode* CXmlTextReader::Read() {
    if (!Prolog())
        return nullptr;
    m_arena = XmlArenaCreate(m_size);
    // Pieces of half a block at most 64 KiB, a multiple of 16 (the arena
    // aligns a piece by its size).
    m_pieceBytes = (m_arena->BlockSize() / 2 < (64u << 10) ? m_arena->BlockSize() / 2 : (64u << 10)) & ~15u;
    CXmlNode* root = XmlNodeCreate();
    root->OwnArena(m_arena);
    m_root = root;
    // On failure the nodes not yet attached to their parents lie in the
    // arena with everything they hold: freeing it frees them.
    if (!ReadElement(root, 1)) {
        XmlNodeFree(root);
        return nullptr;
    }
    root->ArenaTreeComplete();
    return root;
}

}  // namespace

IXml::CXmlNode* XmlParse(const byte* data, u32 bytes, const wchar*, const char** error, u32* line) {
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
    }
    return root;
}
