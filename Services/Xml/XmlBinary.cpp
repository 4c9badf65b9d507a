// The binary form: writer with string interning, and the reader, which
// bounds every count, offset and the nesting depth by the data it has.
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
constexpr u32 MIN_RECORD_BYTES = 1 + 1 + 4;  // flags, child count, name

class CXmlBinaryReader {
public:
    CXmlBinaryReader(const byte* data, u32 size, u32 tableStart, CTempHeap* arena)
        : m_data(data), m_size(size), m_tableStart(tableStart), m_pos(XML_BINARY_HEADER_BYTES), m_arena(arena) {
        MemZero(m_cache, sizeof m_cache);
    }

    bool ReadRecord(CXmlNode* node, u32 depth);
    const char* Error() const { return m_error; }
    CTempHeap* Arena() const { return m_arena; }
    void SetRoot(CXmlNode* root) { m_root = root; }

private:
    u32 Left() const { return m_pos < m_tableStart ? m_tableStart - m_pos : 0; }
    bool Fail(const char* error = PARSE_ERROR) {
        m_error = error;
        return false;
    }
    bool ReadString(CXmlString* dest);

    const byte* m_data;
    u32 m_size;
    u32 m_tableStart;
    u32 m_pos;
    CTempHeap* m_arena;
    CXmlNode* m_root = nullptr;
    const char* m_error = nullptr;
    // Strings already decoded, by offset: arena strings are never written
    // in place, so nodes share them.
    struct Cached {
        u32 offset;
        u32 length;
        wchar* text;
    };
    static constexpr u32 CACHE_SLOTS = 1024;
    Cached m_cache[CACHE_SLOTS];
};

// A string offset and the string it names: valid UTF-8 decodes; any other
// bytes (stored one byte per unit) become one unit each.
bool CXmlBinaryReader::ReadString(CXmlString* dest) {
    if (Left() < 4)
        return Fail();
    u32 offset = GetU32(m_data + m_pos);
    m_pos += 4;
    u64 at = u64(m_tableStart) + offset;
    if (at >= m_size)
        return Fail();
    Cached& cached = m_cache[offset % CACHE_SLOTS];
    if (cached.text && cached.offset == offset) {
        dest->SetArena(cached.text, cached.length);
        return true;
    }
    const byte* s = m_data + at;
    // The data's last byte is 0, so every string ends inside it.
    u32 bytes = u32(std::strlen(reinterpret_cast<const char*>(s)));
    wchar* out = static_cast<wchar*>(m_arena->Alloc((std::size_t(bytes) + 1) * sizeof(wchar)));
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

bool CXmlBinaryReader::ReadRecord(CXmlNode* node, u32 depth) {
    if (depth > XML_MAX_DEPTH)
        return Fail(DEPTH_ERROR);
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
    if (!ReadString(&node->Name()))
        return false;
    if ((flags & XML_BINARY_TEXT) && !ReadString(&node->Text()))
        return false;
    // Every count is bounded by the bytes left before anything is reserved:
    // 8 per attribute, at least MIN_RECORD_BYTES per child.
    u64 attributeBytes = u64(attributes) * 8;
    if (attributeBytes > Left())
        return Fail();
    if (u64(children) * MIN_RECORD_BYTES > Left() - attributeBytes)
        return Fail();
    if (attributes) {
        auto* list = static_cast<IXml::CXmlAttribute*>(m_arena->Alloc(std::size_t(attributes) * sizeof(IXml::CXmlAttribute)));
        for (u32 i = 0; i < attributes; ++i) {
            list[i] = IXml::CXmlAttribute();
            if (!ReadString(&list[i].name) || !ReadString(&list[i].value))
                return false;
        }
        node->AttributeList().SetArena(list, attributes);
    }
    if (children) {
        // Each child is listed as soon as it exists, so that a failure
        // below it leaves a tree that frees whole.
        auto* list = static_cast<CXmlNode**>(m_arena->Alloc(std::size_t(children) * sizeof(CXmlNode*)));
        for (u32 i = 0; i < children; ++i) {
            list[i] = CXmlNode::CreateInArena(m_root);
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
    if (!reader.ReadRecord(root, 1)) {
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
