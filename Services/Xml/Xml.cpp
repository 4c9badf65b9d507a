// XML node tree, the text writer and the file entry points.
#include "Services/Xml/Xml.h"

#include <cstdarg>
#include <cstring>
#include <new>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/StrFmt.h"
#include "Services/File/File.h"
#include "Services/TempHeap/TempHeap.h"
#include "Services/Xml/XmlBinary.h"
#include "Services/Xml/XmlUtf8.h"

namespace IXml {

// ---------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------

wchar* CXmlString::Prepare(u32 units) {
    u32 need = ArrayAddCount(units, 1);
    if (need > m_alloc) {
        if (m_alloc)
            MemFree(m_data);
        m_data = static_cast<wchar*>(MEMALLOC(ArrayStorageBytes(need, sizeof(wchar))));
        m_alloc = need;
    }
    m_length = 0;
    m_data[0] = 0;
    return m_data;
}

void CXmlString::Set(const wchar* text, u32 length) {
    // text may lie in this string's own heap storage.
    if (m_alloc && text >= m_data && text < m_data + m_alloc) {
        MemMove(m_data, text, std::size_t(length) * sizeof(wchar));
        Finish(length);
        return;
    }
    wchar* dest = Prepare(length);
    MemCopy(dest, text, std::size_t(length) * sizeof(wchar));
    Finish(length);
}

namespace {

bool Same(const CXmlString& a, const wchar* b) {
    return a.m_data && b && StrCmp(a.m_data, b) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Nodes
// ---------------------------------------------------------------------------

CXmlNode::~CXmlNode() {
    // XmlNodeFree takes the children off first and frees them without
    // recursion, and frees the arena after the nodes in it.
    ASSERT(!m_child.Count() && !m_arena);
    for (CXmlAttribute& attribute : m_attribute) {
        attribute.name.Free();
        attribute.value.Free();
    }
    m_attribute.Free();
    m_child.Free();
    m_name.Free();
    m_text.Free();
}

CXmlNode* CXmlNode::CreateInArena(CTempHeap* arena) {
    CXmlNode* node = new (arena->Alloc(sizeof(CXmlNode))) CXmlNode;
    node->m_inArena = true;
    return node;
}

CXmlNode* CXmlNode::CloneToHeap() const {
    CXmlNode* copy = new CXmlNode;
    if (m_name.IsSet())
        copy->m_name.Set(m_name.m_data, m_name.m_length);
    if (m_text.IsSet())
        copy->m_text.Set(m_text.m_data, m_text.m_length);
    copy->m_line = m_line;
    for (const CXmlAttribute& attribute : m_attribute) {
        CXmlAttribute* added = copy->AddAttribute();
        added->name.Set(attribute.name.m_data, attribute.name.m_length);
        added->value.Set(attribute.value.m_data, attribute.value.m_length);
    }
    for (const CXmlNode* child : m_child)
        *copy->m_child.Grow(1) = child->CloneToHeap();
    return copy;
}

void CXmlNode::GetAttribute(u32 index, const wchar** name, const wchar** value) const {
    ASSERT(index < m_attribute.Count());
    const CXmlAttribute& attribute = m_attribute[index];
    if (name)
        *name = attribute.name.Get();
    if (value)
        *value = attribute.value.Get();
}

void CXmlNode::RemoveAttribute(const wchar* name) {
    for (u32 i = 0; i < m_attribute.Count(); ++i) {
        if (Same(m_attribute[i].name, name)) {
            m_attribute[i].name.Free();
            m_attribute[i].value.Free();
            m_attribute.Delete(i);
            return;
        }
    }
}

const wchar* CXmlNode::GetAttributeValue(const wchar* name, const wchar* defaultValue) const {
    for (const CXmlAttribute& attribute : m_attribute)
        if (Same(attribute.name, name))
            return attribute.value.Get();
    return defaultValue;
}

void CXmlNode::SetAttribute(const wchar* name, const wchar* format, ...) {
    wchar value[XML_ATTRIBUTE_FORMAT_CHARS];
    va_list args;
    va_start(args, format);
    StrPrintfV(value, XML_ATTRIBUTE_FORMAT_CHARS, format, args);
    va_end(args);
    SetAttributeText(name, value);
}

void CXmlNode::SetAttributeText(const wchar* name, const wchar* value) {
    ASSERT(name && value);
    for (CXmlAttribute& attribute : m_attribute) {
        if (Same(attribute.name, name)) {
            attribute.value.Set(value, StrLen(value));
            return;
        }
    }
    CXmlAttribute* attribute = AddAttribute();
    attribute->name.Set(name, StrLen(name));
    attribute->value.Set(value, StrLen(value));
}

CXmlAttribute* CXmlNode::AddAttribute() {
    CXmlAttribute* attribute = m_attribute.Grow(1);
    *attribute = CXmlAttribute();
    return attribute;
}

CXmlNode* CXmlNode::AddChild() {
    CXmlNode* child = new CXmlNode;
    *m_child.Grow(1) = child;
    return child;
}

CXmlNode* CXmlNode::FindChild(const wchar* name) const {
    for (CXmlNode* child : m_child)
        if (Same(child->m_name, name))
            return child;
    return nullptr;
}

CXmlNode* CXmlNode::GetChild(u32 index) const {
    ASSERT(index < m_child.Count());
    return m_child[index];
}

u32 CXmlNode::CountChildren(const wchar* name) const {
    u32 count = 0;
    for (CXmlNode* child : m_child)
        count += Same(child->m_name, name);
    return count;
}

CXmlNode* CXmlNode::CreateChild(const wchar* name, u32 insertBefore) {
    if (insertBefore == u32(-1))
        insertBefore = m_child.Count();
    ASSERTMSG(insertBefore <= m_child.Count(), "insertBefore <= m_child.Count()");
    CXmlNode* child = new CXmlNode;
    child->SetName(name);
    m_child.Insert(insertBefore, child);
    return child;
}

void CXmlNode::RemoveChild(const wchar* name) {
    for (u32 i = 0; i < m_child.Count(); ++i) {
        if (Same(m_child[i]->m_name, name)) {
            CXmlNode* child = m_child[i];
            m_child.Delete(i);
            XmlNodeFree(child);
            return;
        }
    }
}

CXmlNode* CXmlNode::FindChildFrom(const wchar* name, u32* index) const {
    ASSERT(index);
    for (u32 i = *index; i < m_child.Count(); ++i) {
        if (Same(m_child[i]->m_name, name)) {
            *index = i + 1;
            return m_child[i];
        }
    }
    return nullptr;
}

void CXmlNode::SetName(const wchar* name) {
    if (name)
        m_name.Set(name, StrLen(name));
    else
        m_name.Free();
}

void CXmlNode::SetText(const wchar* text) {
    if (text)
        m_text.Set(text, StrLen(text));
    else
        m_text.Free();
}

void CXmlNode::MoveChild(u32 index, CXmlNode* dest, u32 insertBefore) {
    ASSERT(index < m_child.Count());
    ASSERT(dest);
    CXmlNode* child = m_child[index];
    m_child.Delete(index);
    ASSERTMSG(insertBefore <= dest->m_child.Count(), "insertBefore <= dest->m_child.Count()");
    // A node read into an arena cannot leave its tree: it moves as a copy.
    if (child->InArena()) {
        CXmlNode* copy = child->CloneToHeap();
        XmlNodeFree(child);
        child = copy;
    }
    dest->m_child.Insert(insertBefore, child);
}

// ---------------------------------------------------------------------------
// Text writer
// ---------------------------------------------------------------------------

namespace {

void Append(TArray<byte>* buffer, const char* text, u32 bytes) {
    MemCopy(buffer->Grow(bytes), text, bytes);
}

void AppendSpaces(TArray<byte>* buffer, u32 count) {
    MemSet(buffer->Grow(count), ' ', count);
}

// Names are written as UTF-8, unescaped.
void AppendName(TArray<byte>* buffer, const CXmlString& name) {
    byte* dest = buffer->Grow(XmlUtf8MaxBytes(name.m_length));
    u32 bytes = XmlUtf8Encode(dest, name.m_data, name.m_length);
    buffer->Truncate(buffer->Count() - XmlUtf8MaxBytes(name.m_length) + bytes);
}

// Values and texts: UTF-8 with & ' " < > as entities; every other byte,
// line breaks and tabs included, unchanged.
void AppendEscaped(TArray<byte>* buffer, const CXmlString& text) {
    const wchar* p = text.m_data;
    const wchar* end = p + text.m_length;
    while (p < end) {
        const wchar* run = p;
        while (p < end && *p < 0x80 && *p != '&' && *p != '\'' && *p != '"' && *p != '<' && *p != '>')
            ++p;
        if (p > run) {
            byte* dest = buffer->Grow(u32(p - run));
            for (const wchar* q = run; q < p; ++q)
                *dest++ = byte(*q);
        }
        if (p == end)
            break;
        switch (*p) {
            case '&': Append(buffer, "&amp;", 5); ++p; continue;
            case '\'': Append(buffer, "&apos;", 6); ++p; continue;
            case '"': Append(buffer, "&quot;", 6); ++p; continue;
            case '<': Append(buffer, "&lt;", 4); ++p; continue;
            case '>': Append(buffer, "&gt;", 4); ++p; continue;
            default: break;
        }
        // A run beyond ASCII, up to the next ASCII unit.
        run = p;
        while (p < end && *p >= 0x80)
            ++p;
        u32 units = u32(p - run);
        byte* dest = buffer->Grow(XmlUtf8MaxBytes(units));
        u32 bytes = XmlUtf8Encode(dest, run, units);
        buffer->Truncate(buffer->Count() - XmlUtf8MaxBytes(units) + bytes);
    }
}

}  // namespace

void CXmlNode::WriteTextAt(TArray<byte>* buffer, u32 depth) const {
    AppendSpaces(buffer, depth);
    Append(buffer, "<", 1);
    AppendName(buffer, m_name);
    for (const CXmlAttribute& attribute : m_attribute) {
        Append(buffer, " ", 1);
        AppendName(buffer, attribute.name);
        Append(buffer, "=\"", 2);
        AppendEscaped(buffer, attribute.value);
        Append(buffer, "\"", 1);
    }
    if (m_child.Count()) {
        Append(buffer, ">\n", 2);
        for (const CXmlNode* child : m_child)
            child->WriteTextAt(buffer, depth + 4);
        AppendSpaces(buffer, depth);
        Append(buffer, "</", 2);
        AppendName(buffer, m_name);
        Append(buffer, ">\n", 2);
    } else if (m_text.IsSet()) {
        Append(buffer, ">", 1);
        AppendEscaped(buffer, m_text);
        Append(buffer, "</", 2);
        AppendName(buffer, m_name);
        Append(buffer, ">\n", 2);
    } else {
        Append(buffer, "/>\n", 3);
    }
}

void CXmlNode::WriteText(TArray<byte>* buffer) const {
    ASSERT(buffer);
    // The buffer is kept zero-terminated: the terminator is dropped and
    // added back after the text.
    if (buffer->Count()) {
        ASSERTMSG(!buffer->Top(), "!*buffer->Top()");
        buffer->Truncate(buffer->Count() - 1);
    }
    WriteTextAt(buffer, 0);
    buffer->Add(0);
}

namespace {

// Returns once the bytes are written; a failed save leaves the old file as
// it was and is logged with its reason.
bool SaveBytes(const wchar* path, const byte* data, u32 bytes) { return FileSave(path, data, bytes); }

}  // namespace

bool CXmlNode::SaveText(const wchar* path) const {
    TArray<byte> buffer;
    WriteText(&buffer);
    return SaveBytes(path, buffer.Ptr(), buffer.Count() - 1);
}

bool CXmlNode::SaveBinary(const wchar* path) const {
    TArray<byte> buffer;
    WriteBinary(&buffer);
    return SaveBytes(path, buffer.Ptr(), buffer.Count());
}

}  // namespace IXml

// ---------------------------------------------------------------------------
// Plain functions
// ---------------------------------------------------------------------------

IXml::CXmlNode* XmlNodeCreate() { return new IXml::CXmlNode; }

CTempHeap* XmlArenaCreate(u32 bytes) {
    // Blocks of about twice the document (nodes and UTF-16 text), between
    // 4 KiB and 1 MiB.
    u32 block = bytes < 2048 ? 4096 : bytes > (512u << 10) ? (1u << 20) : bytes * 2;
    CTempHeap* arena = new CTempHeap;
    arena->Init(block);
    return arena;
}

void XmlNodeFree(IXmlNode* node) {
    if (!node)
        return;
    // Depth-first without recursion: each node's children are taken off it
    // and pushed before it is destroyed, so no destructor recurses.
    TArray<IXml::CXmlNode*> pending;
    TArray<CTempHeap*> arenas;
    pending.Add(static_cast<IXml::CXmlNode*>(node));
    while (pending.Count()) {
        IXml::CXmlNode* current = pending.Pop();
        if (current->m_child.Count())
            pending.Append(current->m_child.Ptr(), current->m_child.Count());
        current->m_child.Free();
        if (current->m_arena) {
            arenas.Add(current->m_arena);
            current->m_arena = nullptr;
        }
        if (current->m_inArena)
            current->~CXmlNode();
        else
            delete current;
    }
    for (CTempHeap* arena : arenas) {
        arena->FreeAll();
        delete arena;
    }
}

namespace {

IXml::CXmlNode* Load(const byte* data, u32 bytes, const wchar* path) {
    const char* error = nullptr;
    u32 line = 0;
    IXml::CXmlNode* root = XmlParse(data, bytes, path, &error, &line);
    // A document that is not one at all (no root element, a bad prolog or
    // binary header) fails silently; a failure inside it is logged.
    if (!root && line) {
        if (path)
            LogPrintf(LOG_ERROR, u"Xml: %s(%u) : %S", path, line, error);
        else
            LogPrintf(LOG_ERROR, u"Xml: (line %u) : %S", line, error);
    }
    return root;
}

}  // namespace

IXml::CXmlNode* XmlLoadFile(const wchar* path) {
    u32 error = 0;
    HFile file = FileOpen(path, FILE_OPEN_READ | FILE_OPEN_SHARED, &error);
    if (!file)
        return nullptr;
    u32 bytes = 0;
    const void* content = FileLock(file, &bytes);
    IXml::CXmlNode* root = nullptr;
    if (content)
        root = Load(static_cast<const byte*>(content), bytes, path);
    FileUnlock(file, content);
    HandleClose(file);
    return root;
}

IXml::CXmlNode* XmlLoadMemory(u32 bytes, const void* data) {
    return Load(static_cast<const byte*>(data), bytes, nullptr);
}
