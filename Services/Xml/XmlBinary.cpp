// The binary form: writer with string interning, and the reader, which
// bounds every count, offset and the nesting depth by the data it has.
#include <emmintrin.h>

#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Services/TempHeap/TempHeap.h"
#include "Services/Xml/XmlBinary.h"
#include "Services/Xml/XmlUtf8.h"

using IXml::CXmlNode;
using IXml::CXmlString;

namespace IXml {

// The writer's interning table: each distinct byte string is stored once
// in the string data; the hash slots hold offsets into it.
class CStringTable {
public:
    CStringTable() { m_slot.GrowCount(8, true); }

    // The offset of the string's bytes in the table (added when new).
    u32 Add(const CXmlString& text) {
        // Units below 0x80 are stored as bytes; any other string as UTF-8.
        u32 length = text.m_length;
        m_scratch.Truncate(0);
        byte* bytes = m_scratch.Grow(XmlUtf8MaxBytes(length) + 1);
        bool ascii = true;
        for (u32 i = 0; i < length && ascii; ++i)
            ascii = text.m_data[i] < 0x80;
        if (ascii) {
            for (u32 i = 0; i < length; ++i)
                bytes[i] = byte(text.m_data[i]);
        } else {
            length = XmlUtf8Encode(bytes, text.m_data, length);
        }
        bytes[length] = 0;
        u32 hash = Hash(bytes, length);
        u32 mask = m_slot.Count() - 1;
        for (u32 i = hash & mask;; i = (i + 1) & mask) {
            u32 entry = m_slot[i];
            if (!entry)
                break;
            // Stored strings hold no zero byte before their terminator, so
            // comparing length + 1 bytes (when there are that many) decides.
            u32 offset = entry - 1;
            if (length < m_data.Count() - offset && std::memcmp(m_data.Ptr() + offset, bytes, length + 1) == 0)
                return offset;
        }
        u32 offset = m_data.Append(bytes, length + 1);
        Insert(hash, offset);
        if (++m_count * 2 > m_slot.Count())
            Rehash();
        return offset;
    }

    const TArray<byte, 256>& Data() const { return m_data; }

private:
    static u32 Hash(const byte* bytes, u32 length) {
        u32 h = 2166136261u;
        for (u32 i = 0; i < length; ++i)
            h = (h ^ bytes[i]) * 16777619u;
        return h;
    }
    void Insert(u32 hash, u32 offset) {
        u32 mask = m_slot.Count() - 1;
        u32 i = hash & mask;
        while (m_slot[i])
            i = (i + 1) & mask;
        m_slot[i] = offset + 1;
    }
    void Rehash() {
        TArray<u32> old;
        old.Assign(m_slot.Ptr(), m_slot.Count());
        u32 slots = m_slot.Count() * 2;
        m_slot.Truncate(0);
        m_slot.GrowCount(slots, true);
        for (u32 entry : old) {
            if (entry) {
                const byte* bytes = m_data.Ptr() + entry - 1;
                Insert(Hash(bytes, u32(std::strlen(reinterpret_cast<const char*>(bytes)))), entry - 1);
            }
        }
    }

    TArray<byte, 256> m_data;
    TArray<u32> m_slot;  // offset + 1; 0 = empty
    TArray<byte> m_scratch;
    u32 m_count = 0;
};

}  // namespace IXml

namespace {

void PutU32(TArray<byte>* buffer, u32 value) {
    byte* dest = buffer->Grow(4);
    dest[0] = byte(value);
    dest[1] = byte(value >> 8);
    dest[2] = byte(value >> 16);
    dest[3] = byte(value >> 24);
}

u32 GetU32(const byte* p) { return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24); }

void WriteRecord(const CXmlNode* node, TArray<byte>* buffer, IXml::CStringTable* table) {
    const auto& attributes = node->Attributes();
    const auto& children = node->Children();
    byte flags = node->TextString().IsSet() ? XML_BINARY_TEXT : 0;
    if (attributes.Count() < XML_BINARY_SHORT_ATTRIBUTES && children.Count() < XML_BINARY_SHORT_CHILDREN) {
        byte* dest = buffer->Grow(2);
        dest[0] = byte(flags | attributes.Count());
        dest[1] = byte(children.Count());
    } else {
        buffer->Add(byte(flags | XML_BINARY_LONG));
        PutU32(buffer, attributes.Count());
        PutU32(buffer, children.Count());
    }
    PutU32(buffer, table->Add(node->NameString()));
    if (flags & XML_BINARY_TEXT)
        PutU32(buffer, table->Add(node->TextString()));
    for (const IXml::CXmlAttribute& attribute : attributes) {
        PutU32(buffer, table->Add(attribute.name));
        PutU32(buffer, table->Add(attribute.value));
    }
}

// Records in pre-order, without recursion.
void WriteRecords(const CXmlNode* root, TArray<byte>* buffer, IXml::CStringTable* table) {
    TArray<const CXmlNode*> pending;
    pending.Add(root);
    while (pending.Count()) {
        const CXmlNode* node = pending.Pop();
        WriteRecord(node, buffer, table);
        const auto& children = node->Children();
        for (u32 i = children.Count(); i-- > 0;)
            pending.Add(children[i]);
    }
}

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------

constexpr char PARSE_ERROR[] = "parse error";
constexpr char DEPTH_ERROR[] = "elements nested too deeply";
constexpr char TABLE_ERROR[] = "string table too large to decode";
constexpr u32 MIN_RECORD_BYTES = 1 + 1 + 4;  // flags, child count, name
// Zero units after the decoded table, so that a 16-byte load that begins at
// any unit of it stays inside the allocation.
constexpr u32 WIDE_PADDING = 8;

inline __m128i LoadBytes16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }

// The string table is decoded once, in one pass, into UTF-16 at the same
// offsets: the string that begins at table offset o (after a terminator, or
// at 0) is m_wide + o, terminated there, since a string decodes to no more
// units than it has bytes. Beside it one byte per table offset gives the
// units of the string that begins there, so that reading a string touches
// one byte and writes nothing; the nodes that name one string share its
// units. An offset into the middle of a string (no writer makes one) is
// decoded on its own, as the bytes from there to the terminator.
class CXmlBinaryReader {
public:
    CXmlBinaryReader(const byte* data, u32 size, u32 tableStart, CTempHeap* arena)
        : m_data(data), m_tableStart(tableStart), m_table(data + tableStart),
          m_tableBytes(size - tableStart), m_pos(XML_BINARY_HEADER_BYTES), m_arena(arena) {
        MemZero(m_cache, sizeof m_cache);
        m_pieceBytes = (arena->BlockSize() / 2 < (64u << 10) ? arena->BlockSize() / 2 : (64u << 10)) & ~15u;
    }
    ~CXmlBinaryReader() { MemFree(m_units); }
    CXmlBinaryReader(const CXmlBinaryReader&) = delete;
    CXmlBinaryReader& operator=(const CXmlBinaryReader&) = delete;

    // Decodes the string table (see above); false for a table whose units
    // would not fit in one allocation.
    bool DecodeTable();
    // Puts PrefetchAhead some records ahead of the first.
    void StartPrefetch() {
        for (u32 i = 0; i < PREFETCH_RECORDS; ++i)
            PrefetchAhead();
    }
    bool ReadRecord(CXmlNode* node, u32 depth);
    const char* Error() const { return m_error; }
    CTempHeap* Arena() const { return m_arena; }
    void SetRoot(CXmlNode* root) { m_root = root; }

private:
    // m_units per table offset: 0 inside a string, units + 1 at a string's
    // start, LONG_STRING for one of LONG_STRING - 1 units or more.
    static constexpr byte LONG_STRING = 0xFF;
    static constexpr u32 PREFETCH_RECORDS = 16;
    static byte UnitsCode(u32 units) { return units < LONG_STRING - 1 ? byte(units + 1) : LONG_STRING; }

    u32 Left() const { return m_pos < m_tableStart ? m_tableStart - m_pos : 0; }
    bool Fail(const char* error = PARSE_ERROR) {
        m_error = error;
        return false;
    }
    // The string named by the offset at m_pos (the caller has checked that
    // the record holds its 4 bytes); moves past it.
    bool ReadString(CXmlString* dest);
    bool ReadOtherString(u32 offset, CXmlString* dest);
    bool ReadInnerString(u32 offset, CXmlString* dest);
    void DecodeStringsFrom(u32 from, u32 to);
    // Asks for the length bytes of the strings of the record at m_ahead and
    // moves m_ahead past it (records lie in the order they are read, so
    // this runs ahead of the reader without following the tree).
    void PrefetchAhead();

    // Arena storage in 8-byte steps, cut from pieces of the arena's blocks
    // (the arena's bookkeeping per node and per list costs more than
    // reading them).
    void* Take(std::size_t bytes) {
        bytes = (bytes + 7) & ~std::size_t(7);
        if (bytes > m_left) {
            if (bytes > m_pieceBytes / 4)
                return m_arena->Alloc(bytes);
            m_at = static_cast<byte*>(m_arena->Alloc(m_pieceBytes));
            m_left = m_pieceBytes;
        }
        void* p = m_at;
        m_at += bytes;
        m_left -= u32(bytes);
        return p;
    }

    const byte* m_data;
    u32 m_tableStart;
    const byte* m_table;
    u32 m_tableBytes;
    u32 m_pos;
    CTempHeap* m_arena;
    CXmlNode* m_root = nullptr;
    const char* m_error = nullptr;
    wchar* m_wide = nullptr;
    byte* m_units = nullptr;
    u32 m_decodedTo = 0;  // strings that begin before this table offset are final
    u32 m_ahead = XML_BINARY_HEADER_BYTES;  // the record PrefetchAhead reaches next
    byte* m_at = nullptr;
    u32 m_left = 0;
    u32 m_pieceBytes = 0;
    // Strings read from inside another string, by offset.
    struct Cached {
        u32 offset;
        u32 length;
        wchar* text;
    };
    static constexpr u32 CACHE_SLOTS = 256;
    Cached m_cache[CACHE_SLOTS];
};

bool CXmlBinaryReader::DecodeTable() {
    const u32 bytes = m_tableBytes;
    if (bytes >= MAX_ALLOC / sizeof(wchar) - WIDE_PADDING)
        return Fail(TABLE_ERROR);
    m_wide = static_cast<wchar*>(m_arena->Alloc((std::size_t(bytes) + WIDE_PADDING) * sizeof(wchar)));
    for (u32 i = 0; i < WIDE_PADDING; ++i)
        m_wide[bytes + i] = 0;
    m_units = static_cast<byte*>(MEMALLOCZ(std::size_t(bytes) + 1));
    // Every byte widened as it is: what ASCII strings and strings that are
    // no UTF-8 (read one unit per byte) become; each terminator gives the
    // length of its string. Blocks with bytes of 0x80 or more are noted and
    // their strings decoded afterwards.
    const __m128i zero = _mm_setzero_si128();
    TArray<u32> high;
    u32 start = 0;  // of the string being measured
    u32 i = 0;
    for (; i + 16 <= bytes; i += 16) {
        __m128i v = LoadBytes16(m_table + i);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(m_wide + i), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(m_wide + i + 8), _mm_unpackhi_epi8(v, zero));
        if (_mm_movemask_epi8(v))
            high.Add(i);
        for (u32 ends = u32(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))); ends; ends &= ends - 1) {
            u32 end = i + u32(__builtin_ctz(ends));
            m_units[start] = UnitsCode(end - start);
            start = end + 1;
        }
    }
    bool highTail = false;
    for (; i < bytes; ++i) {
        m_wide[i] = m_table[i];
        highTail |= m_table[i] >= 0x80;
        if (!m_table[i]) {
            m_units[start] = UnitsCode(i - start);
            start = i + 1;
        }
    }
    for (u32 block : high)
        DecodeStringsFrom(block, block + 16);
    if (highTail)
        DecodeStringsFrom(bytes - bytes % 16, bytes);
    return true;
}

// Decodes, as UTF-8 where they are, the strings that hold a byte in
// [from, to) of the table (the data's last byte is 0: each ends inside it).
void CXmlBinaryReader::DecodeStringsFrom(u32 from, u32 to) {
    u32 o = from > m_decodedTo ? from : m_decodedTo;
    // Back to the start of the string that holds o.
    while (o > m_decodedTo && m_table[o - 1])
        --o;
    while (o < to) {
        u32 n = u32(std::strlen(reinterpret_cast<const char*>(m_table + o)));
        bool ascii = true;
        for (u32 k = 0; k < n && ascii; ++k)
            ascii = m_table[o + k] < 0x80;
        if (!ascii) {
            // Valid UTF-8 decodes (to fewer units, then terminated);
            // otherwise the widened bytes stand.
            i64 units = XmlUtf8Decode(m_wide + o, m_table + o, n, nullptr);
            if (units >= 0) {
                m_wide[o + u32(units)] = 0;
                m_units[o] = UnitsCode(u32(units));
            } else {
                for (u32 k = 0; k < n; ++k)
                    m_wide[o + k] = m_table[o + k];
            }
        }
        o += n + 1;
    }
    m_decodedTo = o;
}

// A string offset and the string it names: valid UTF-8 decodes; any other
// bytes (stored one byte per unit) become one unit each.
[[gnu::always_inline]] inline bool CXmlBinaryReader::ReadString(CXmlString* dest) {
    u32 offset = GetU32(m_data + m_pos);
    m_pos += 4;
    if (offset >= m_tableBytes)
        return Fail();
    u32 code = m_units[offset];
    if (code - 1 >= LONG_STRING - 1u)
        return ReadOtherString(offset, dest);
    // The terminator is in place: the shared units are not touched.
    dest->m_data = m_wide + offset;
    dest->m_length = code - 1;
    dest->m_alloc = 0;
    return true;
}

// A string from inside another, or a long one.
bool CXmlBinaryReader::ReadOtherString(u32 offset, CXmlString* dest) {
    if (!m_units[offset])
        return ReadInnerString(offset, dest);
    const wchar* s = m_wide + offset;
    u32 units = LONG_STRING - 1;
    for (;;) {
        u32 zeros = u32(_mm_movemask_epi8(_mm_cmpeq_epi16(LoadBytes16(s + units), _mm_setzero_si128())));
        if (zeros) {
            units += u32(__builtin_ctz(zeros)) / 2;
            break;
        }
        units += 8;
    }
    dest->m_data = m_wide + offset;
    dest->m_length = units;
    dest->m_alloc = 0;
    return true;
}

bool CXmlBinaryReader::ReadInnerString(u32 offset, CXmlString* dest) {
    Cached& cached = m_cache[offset % CACHE_SLOTS];
    if (cached.text && cached.offset == offset) {
        dest->SetArena(cached.text, cached.length);
        return true;
    }
    const byte* s = m_table + offset;
    u32 bytes = u32(std::strlen(reinterpret_cast<const char*>(s)));
    wchar* out = static_cast<wchar*>(Take((std::size_t(bytes) + 1) * sizeof(wchar)));
    i64 units = XmlUtf8Decode(out, s, bytes, nullptr);
    if (units < 0) {
        for (u32 i = 0; i < bytes; ++i)
            out[i] = s[i];
        units = bytes;
    }
    dest->SetArena(out, u32(units));
    cached = {offset, u32(units), out};
    return true;
}

[[gnu::always_inline]] inline void CXmlBinaryReader::PrefetchAhead() {
    u32 at = m_ahead;
    if (at + 2 > m_tableStart)
        return;
    byte flags = m_data[at];
    u32 strings;
    if (flags & XML_BINARY_LONG) {
        if (at + 9 > m_tableStart)
            return;
        u32 attributes = GetU32(m_data + at + 1);
        if (attributes > (m_tableStart - at) / 8)
            return;
        strings = 2 * attributes;
        at += 9;
    } else {
        strings = 2 * (flags & 0x3Fu);
        at += 2;
    }
    strings += (flags & XML_BINARY_TEXT) ? 2 : 1;
    if (u64(strings) * 4 > m_tableStart - at)
        return;
    for (u32 i = 0; i < strings; ++i, at += 4) {
        u32 offset = GetU32(m_data + at);
        if (offset < m_tableBytes)
            __builtin_prefetch(m_units + offset);
    }
    m_ahead = at;
}

bool CXmlBinaryReader::ReadRecord(CXmlNode* node, u32 depth) {
    if (depth > XML_MAX_DEPTH)
        return Fail(DEPTH_ERROR);
    PrefetchAhead();
    if (Left() < 1)
        return Fail();
    byte flags = m_data[m_pos++];
    u32 attributes, children;
    if (flags & XML_BINARY_LONG) {
        if (Left() < 8)
            return Fail();
        attributes = GetU32(m_data + m_pos);
        children = GetU32(m_data + m_pos + 4);
        m_pos += 8;
    } else {
        if (Left() < 1)
            return Fail();
        attributes = flags & 0x3F;
        children = m_data[m_pos++];
    }
    // Every count is bounded by the bytes left before anything is reserved:
    // the name (and text) offsets, 8 bytes per attribute, at least
    // MIN_RECORD_BYTES per child.
    u64 stringBytes = (flags & XML_BINARY_TEXT) ? 8 : 4;
    u64 attributeBytes = u64(attributes) * 8;
    if (stringBytes + attributeBytes > Left())
        return Fail();
    if (u64(children) * MIN_RECORD_BYTES > Left() - stringBytes - attributeBytes)
        return Fail();
    if (!ReadString(&node->Name()))
        return false;
    if ((flags & XML_BINARY_TEXT) && !ReadString(&node->Text()))
        return false;
    if (attributes) {
        // Not cleared: reading sets every field, and a list that fails is
        // never attached (the arena frees it).
        auto* list = static_cast<IXml::CXmlAttribute*>(Take(std::size_t(attributes) * sizeof(IXml::CXmlAttribute)));
        for (u32 i = 0; i < attributes; ++i) {
            if (!ReadString(&list[i].name) || !ReadString(&list[i].value))
                return false;
        }
        node->AttributeList().SetArena(list, attributes);
    }
    if (children) {
        // Each child is listed as soon as it exists, so that a failure
        // below it leaves a tree that frees whole.
        auto* list = static_cast<CXmlNode**>(Take(std::size_t(children) * sizeof(CXmlNode*)));
        for (u32 i = 0; i < children; ++i) {
            list[i] = CXmlNode::CreateInArena(m_root, Take(sizeof(CXmlNode)));
            node->ChildList().SetArena(list, i + 1);
            if (!ReadRecord(list[i], depth + 1))
                return false;
        }
    }
    return true;
}

}  // namespace

bool IXml::CXmlNode::WriteBinary(TArray<byte>* buffer) const {
    ASSERT(buffer && !buffer->Count());
    if (XmlNodeDepth(this) > XML_MAX_DEPTH) {
        LogPrintf(LOG_ERROR, "Xml: a tree nested more than %u elements deep is not written (readers stop there)",
                  XML_MAX_DEPTH);
        return false;
    }
    buffer->Grow(XML_BINARY_HEADER_BYTES);
    CStringTable table;
    WriteRecords(this, buffer, &table);
    u32 tableStart = buffer->Count();
    byte* header = buffer->Ptr();
    std::memcpy(header, "bxml", 4);
    header[4] = byte(tableStart);
    header[5] = byte(tableStart >> 8);
    header[6] = byte(tableStart >> 16);
    header[7] = byte(tableStart >> 24);
    buffer->Append(table.Data().Ptr(), table.Data().Count());
    return true;
}

IXml::CXmlNode* XmlBinaryRead(const byte* data, u32 bytes, const char** error, u32* line) {
    // The header: the tag, a table offset not past the end, a last byte 0.
    if (bytes < XML_BINARY_HEADER_BYTES || GetU32(data) != XML_BINARY_TAG)
        return nullptr;
    u32 tableStart = GetU32(data + 4);
    if (tableStart > bytes || data[bytes - 1] != 0)
        return nullptr;
    CXmlBinaryReader reader(data, bytes, tableStart, XmlArenaCreate(bytes));
    CXmlNode* root = XmlNodeCreate();
    root->OwnArena(reader.Arena());
    reader.SetRoot(root);
    bool read = reader.DecodeTable();
    if (read) {
        reader.StartPrefetch();
        read = reader.ReadRecord(root, 1);
    }
    if (!read) {
        XmlNodeFree(root);
        if (error)
            *error = reader.Error();
        if (line)
            *line = 1;
        return nullptr;
    }
    root->ArenaTreeComplete();
    return root;
}
