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
    // One unit more for the terminator. The block is reused when large enough and otherwise
    // replaced without copying, so the old text is lost either way. When m_alloc is 0, m_data is
    // not a block this string may free.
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
        // Prepare could free the block that text points into, so the units are shifted within it
        // instead; source and destination may overlap, hence MemMove.
        MemMove(m_data, text, std::size_t(length) * sizeof(wchar));
        Finish(length);
        return;
    }
    wchar* dest = Prepare(length);
    MemCopy(dest, text, std::size_t(length) * sizeof(wchar));
    Finish(length);
}

namespace {

// An unset string or a null name matches nothing, not even another unset one, so looking up a null
// name finds no node or attribute.
bool Same(const CXmlString& a, const wchar* b) {
    return a.m_data && b && StrCmp(a.m_data, b) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Attribute lookup
// ---------------------------------------------------------------------------

namespace {

// Up to this many attributes a plain search is fastest.
constexpr u32 ATTRIBUTE_SCAN_MAX = 16;

// FNV-1a taken over whole wchar units instead of bytes; the product wraps at 32 bits.
u32 HashName(const wchar* name) {
    u32 h = 2166136261u;
    for (; *name; ++name)
        h = (h ^ *name) * 16777619u;
    return h;
}

}  // namespace

// Open addressing from a name to the first attribute with it. It covers
// the first m_covered attributes; attributes appended since are added on
// the next lookup, and a removal drops the whole index.
struct CXmlNode::CAttributeIndex {
    // The slot count is a power of two, so that count - 1 works as a mask, and at least twice the
    // number of attributes, so that a probe meets an empty slot and ends.
    TArray<u32> slot;  // attribute index + 1; 0: empty
    u32 covered = 0;

    u32 Find(const CXmlList<CXmlAttribute>& list, const wchar* name) const {
        u32 mask = slot.Count() - 1;
        for (u32 i = HashName(name) & mask;; i = (i + 1) & mask) {
            u32 entry = slot[i];
            // An empty slot proves the name absent. This holds because entries are never taken out
            // one by one: the table is only added to or rebuilt.
            if (!entry)
                return u32(-1);
            if (Same(list[entry - 1].name, name))
                return entry - 1;
        }
    }
    void Cover(const CXmlList<CXmlAttribute>& list) {
        u32 count = list.Count();
        // With 17 attributes, 34 slots are needed and 64 are made; the 33rd needs 66 and brings
        // 128. An emptied table has a count of 0, so it is rebuilt here as well.
        if (count * 2 > slot.Count()) {
            u32 slots = 64;
            while (slots < count * 2)
                slots *= 2;
            slot.Truncate(0);
            slot.GrowCount(slots, true);
            // A new size means a new mask, which sends names to other slots, so the attributes are
            // entered again from the first.
            covered = 0;
        }
        u32 mask = slot.Count() - 1;
        for (; covered < count; ++covered) {
            const CXmlString& name = list[covered].name;
            if (!name.IsSet())
                continue;
            for (u32 i = HashName(name.m_data) & mask;; i = (i + 1) & mask) {
                u32 entry = slot[i];
                if (!entry) {
                    slot[i] = covered + 1;
                    break;
                }
                if (Same(list[entry - 1].name, name.m_data))
                    break;  // a repeated name: the first one counts
            }
        }
    }
};

// ---------------------------------------------------------------------------
// Nodes
// ---------------------------------------------------------------------------

CXmlNode::~CXmlNode() {
    // XmlNodeFree takes the children off first and frees them without
    // recursion, and frees the arena after the nodes in it.
    ASSERT(!m_child.Count() && !m_ownsTree);
    // The index is a heap object even when the node lies in an arena, so freeing the arena would
    // not release it.
    delete m_index;
    for (CXmlAttribute& attribute : m_attribute) {
        attribute.name.Free();
        attribute.value.Free();
    }
    m_attribute.Free();
    m_child.Free();
    m_name.Free();
    m_text.Free();
}

// The node's memory belongs to the arena of root, which must own one. Such a node is never passed
// to delete; XmlNodeFree only runs its destructor.
CXmlNode* CXmlNode::CreateInArena(CXmlNode* root) {
    ASSERT(root->m_ownsTree);
    return CreateInArena(root, root->m_tree->heap->Alloc(sizeof(CXmlNode)));
}

// Takes over the arena, which XmlNodeFree later deletes. The tree starts out as changed, so one
// abandoned halfway through reading is freed node by node.
void CXmlNode::OwnArena(CTempHeap* arena) {
    ASSERT(!m_tree);
    m_tree = new CArenaTree{arena, true};
    m_ownsTree = true;
}

// To be called once the reader has finished building: it lets XmlNodeFree drop the whole arena
// without visiting the nodes, as long as nothing marks the tree changed afterwards.
void CXmlNode::ArenaTreeComplete() {
    ASSERT(m_ownsTree);
    m_tree->changed = false;
}

// Makes a deep copy with nodes from new and strings of their own, so the copy outlives the arena
// of the source. It recurses once per level of nesting.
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

// Both ways of searching return the first attribute of a repeated name, or u32(-1) when there is
// none. Although const, a lookup among more than ATTRIBUTE_SCAN_MAX attributes can create or
// extend m_index, so threads sharing a node must take turns.
u32 CXmlNode::FindAttribute(const wchar* name) const {
    if (!name)
        return u32(-1);
    u32 count = m_attribute.Count();
    if (count <= ATTRIBUTE_SCAN_MAX) {
        for (u32 i = 0; i < count; ++i)
            if (Same(m_attribute[i].name, name))
                return i;
        return u32(-1);
    }
    if (!m_index) {
        // The quick path in XmlNodeFree runs no destructor but the root's and would leave this
        // heap index behind, so Touch has to come before it is made.
        Touch();
        m_index = new CAttributeIndex;
    }
    else if (m_index->covered > count) {
        // The list has become shorter than what the index covers, so its entries may point at the
        // wrong attributes. With no slots left, Cover builds it anew.
        m_index->slot.Truncate(0);
        m_index->covered = 0;
    }
    m_index->Cover(m_attribute);
    return m_index->Find(m_attribute, name);
}

// Removes only the first attribute of that name; a later one with the same name then becomes the
// one that lookups find.
void CXmlNode::RemoveAttribute(const wchar* name) {
    Touch();
    u32 i = FindAttribute(name);
    if (i == u32(-1))
        return;
    m_attribute[i].name.Free();
    m_attribute[i].value.Free();
    m_attribute.Delete(i);
    delete m_index;  // the indexes after i moved
    m_index = nullptr;
}

// The default stands in for a missing attribute only; one that is present with an empty value does
// not fall back to it.
const wchar* CXmlNode::GetAttributeValue(const wchar* name, const wchar* defaultValue) const {
    u32 i = FindAttribute(name);
    return i == u32(-1) ? defaultValue : m_attribute[i].value.Get();
}

// The result has to fit XML_ATTRIBUTE_FORMAT_CHARS; SetAttributeText has no such limit. Formatting
// ends before the attribute is changed, so an argument may point into the very value being
// replaced.
void CXmlNode::SetAttribute(const wchar* name, const wchar* format, ...) {
    wchar value[XML_ATTRIBUTE_FORMAT_CHARS];
    va_list args;
    va_start(args, format);
    StrPrintfV(value, XML_ATTRIBUTE_FORMAT_CHARS, format, args);
    va_end(args);
    SetAttributeText(name, value);
}

void CXmlNode::SetAttributeText(const wchar* name, const wchar* value) {
    Touch();
    ASSERT(name && value);
    u32 i = FindAttribute(name);
    if (i != u32(-1)) {
        m_attribute[i].value.Set(value, StrLen(value));
        return;
    }
    CXmlAttribute* attribute = AddAttribute();
    attribute->name.Set(name, StrLen(name));
    attribute->value.Set(value, StrLen(value));
}

// Does not look for duplicates, so the caller must name the attribute and, where that matters,
// check first as SetAttributeText does. Use the pointer before the list grows again, since growth
// may move the entries.
CXmlAttribute* CXmlNode::AddAttribute() {
    Touch();
    CXmlAttribute* attribute = m_attribute.Grow(1);
    *attribute = CXmlAttribute();
    return attribute;
}

CXmlNode* CXmlNode::AddChild() {
    Touch();
    // New children come from the heap even under a node in an arena. A tree can thus hold both
    // kinds, and XmlNodeFree tells them apart by m_inArena.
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

// The position runs from 0 to the child count, where the count itself or u32(-1) appends. A null
// name leaves the child unnamed.
CXmlNode* CXmlNode::CreateChild(const wchar* name, u32 insertBefore) {
    Touch();
    if (insertBefore == u32(-1))
        insertBefore = m_child.Count();
    ASSERTMSG(insertBefore <= m_child.Count(), "insertBefore <= m_child.Count()");
    CXmlNode* child = new CXmlNode;
    child->SetName(name);
    m_child.Insert(insertBefore, child);
    return child;
}

void CXmlNode::RemoveChild(const wchar* name) {
    Touch();
    for (u32 i = 0; i < m_child.Count(); ++i) {
        if (Same(m_child[i]->m_name, name)) {
            CXmlNode* child = m_child[i];
            // The child leaves the list before it is freed, so the parent never holds a dangling
            // pointer. Its whole subtree goes with it, and later children of the same name stay.
            m_child.Delete(i);
            XmlNodeFree(child);
            return;
        }
    }
}

// Walks the children of one name with index as the cursor, starting at 0. With matches at 1 and 4,
// the calls return child 1 and set 2, return child 4 and set 5, then return null and leave 5.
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
    Touch();
    if (name)
        m_name.Set(name, StrLen(name));
    else
        m_name.Free();
}

void CXmlNode::SetText(const wchar* text) {
    Touch();
    if (text)
        m_text.Set(text, StrLen(text));
    else
        m_text.Free();
}

// insertBefore is a position after the removal, which matters when dest is this node: moving child
// 0 of a, b, c to position 2 gives b, c, a.
void CXmlNode::MoveChild(u32 index, CXmlNode* dest, u32 insertBefore) {
    Touch();
    dest->Touch();
    ASSERT(index < m_child.Count());
    ASSERT(dest);
    CXmlNode* child = m_child[index];
    m_child.Delete(index);
    ASSERTMSG(insertBefore <= dest->m_child.Count(), "insertBefore <= dest->m_child.Count()");
    // A node read into an arena cannot leave its tree: it moves as a copy.
    if (child->InArena()) {
        // Pointers to the old child or its descendants are invalid after this. The destructors run
        // now, but the memory stays with the arena until its tree is freed.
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
    // Room for the worst case is reserved first, since the encoded size is known only afterwards;
    // Truncate then gives back the unused bytes.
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
        // Units below 0x80 are one byte each in UTF-8, so such a run is copied unit by unit
        // without the encoder.
        while (p < end && *p < 0x80 && *p != '&' && *p != '\'' && *p != '"' && *p != '<' && *p != '>')
            ++p;
        if (p > run) {
            byte* dest = buffer->Grow(u32(p - run));
            for (const wchar* q = run; q < p; ++q)
                *dest++ = byte(*q);
        }
        if (p == end)
            break;
        // Each continue goes on with the outer while loop; only a unit of 0x80 or above reaches
        // the default case and the code after the switch.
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
        // The run is encoded in one piece, which keeps the two halves of a surrogate pair
        // together, as both are above 0x80.
        while (p < end && *p >= 0x80)
            ++p;
        u32 units = u32(p - run);
        byte* dest = buffer->Grow(XmlUtf8MaxBytes(units));
        u32 bytes = XmlUtf8Encode(dest, run, units);
        buffer->Truncate(buffer->Count() - XmlUtf8MaxBytes(units) + bytes);
    }
}

}  // namespace

// Leaves the tag open, without its closing bracket, because WriteText decides between > and />
// once it has looked at the children and text.
void CXmlNode::WriteStartTag(TArray<byte>* buffer, u32 indent) const {
    AppendSpaces(buffer, indent);
    Append(buffer, "<", 1);
    AppendName(buffer, m_name);
    for (const CXmlAttribute& attribute : m_attribute) {
        Append(buffer, " ", 1);
        AppendName(buffer, attribute.name);
        Append(buffer, "=\"", 2);
        AppendEscaped(buffer, attribute.value);
        Append(buffer, "\"", 1);
    }
}

// Appends the tree to buffer, which is empty or ends in a zero from an earlier call. For a holding
// b with text t it writes <a>, an indented <b>t</b> and </a>, each on its own line. An element's
// text is written only when it has no children.
bool CXmlNode::WriteText(TArray<byte>* buffer) const {
    ASSERT(buffer);
    // Checked before the first byte is written, so a refused tree leaves buffer as it was.
    u32 depth = XmlNodeDepth(this);
    if (depth > XML_MAX_DEPTH) {
        LogPrintf(LOG_ERROR, "Xml: a tree nested more than %u elements deep is not written (readers stop there)",
                  XML_MAX_DEPTH);
        return false;
    }
    // The buffer is kept zero-terminated: the terminator is dropped and
    // added back after the text.
    if (buffer->Count()) {
        ASSERTMSG(!buffer->Top(), "!*buffer->Top()");
        buffer->Truncate(buffer->Count() - 1);
    }
    // Depth first without recursion: each open element with the index of
    // its next child; four spaces of indentation per level.
    struct Open {
        const CXmlNode* node;
        u32 next;
    };
    TArray<Open> open;
    open.Add({this, 0});
    WriteStartTag(buffer, 0);
    while (open.Count()) {
        Open& top = open.Top();
        const CXmlNode* node = top.node;
        // The root is at 0 and an element on the third level, with three entries open, at 8
        // spaces.
        u32 indent = (open.Count() - 1) * 4;
        if (!node->m_child.Count()) {
            if (node->m_text.IsSet()) {
                Append(buffer, ">", 1);
                AppendEscaped(buffer, node->m_text);
                Append(buffer, "</", 2);
                AppendName(buffer, node->m_name);
                Append(buffer, ">\n", 2);
            } else {
                Append(buffer, "/>\n", 3);
            }
            open.Pop();
            continue;
        }
        // A next of 0 marks the first visit to an element with children, the one moment when its
        // start tag still needs closing.
        if (top.next == 0)
            Append(buffer, ">\n", 2);
        if (top.next < node->m_child.Count()) {
            // next is advanced before open.Add, which may move the entries and leave top dangling;
            // top is not used after it.
            const CXmlNode* child = node->m_child[top.next++];
            child->WriteStartTag(buffer, indent + 4);
            open.Add({child, 0});
            continue;
        }
        AppendSpaces(buffer, indent);
        Append(buffer, "</", 2);
        AppendName(buffer, node->m_name);
        Append(buffer, ">\n", 2);
        open.Pop();
    }
    buffer->Add(0);
    return true;
}

namespace {

// Returns once the bytes are written; a failed save leaves the old file as
// it was and is logged with its reason.
bool SaveBytes(const wchar* path, const byte* data, u32 bytes) { return FileSave(path, data, bytes); }

}  // namespace

bool CXmlNode::SaveText(const wchar* path) const {
    TArray<byte> buffer;
    if (!WriteText(&buffer))
        return false;
    // The terminating zero that WriteText adds is kept out of the file.
    return SaveBytes(path, buffer.Ptr(), buffer.Count() - 1);
}

bool CXmlNode::SaveBinary(const wchar* path) const {
    TArray<byte> buffer;
    if (!WriteBinary(&buffer))
        return false;
    // Unlike in SaveText, the whole buffer is written, down to its last byte.
    return SaveBytes(path, buffer.Ptr(), buffer.Count());
}

}  // namespace IXml

// ---------------------------------------------------------------------------
// Plain functions
// ---------------------------------------------------------------------------

IXml::CXmlNode* XmlNodeCreate() { return new IXml::CXmlNode; }

// A null node has depth 0 and a lone node 1. The walk stops at the first node beyond limit, so the
// result is exact only up to there: a chain of 10 with limit 3 returns 4.
u32 XmlNodeDepth(const IXml::CXmlNode* node, u32 limit) {
    if (!node)
        return 0;
    struct Entry {
        const IXml::CXmlNode* node;
        u32 depth;
    };
    TArray<Entry> pending;
    pending.Add({node, 1});
    u32 deepest = 0;
    while (pending.Count()) {
        // Taken as a copy, because the Add calls below may overwrite the popped entry or move the
        // array.
        Entry e = pending.Pop();
        if (e.depth > deepest)
            deepest = e.depth;
        if (deepest > limit)
            return deepest;
        for (const IXml::CXmlNode* child : e.node->Children())
            pending.Add({child, e.depth + 1});
    }
    return deepest;
}

// For example 1000 bytes give blocks of 4096, 100000 give 200000, and anything above 524288 gives
// 1048576. Large sizes are caught before the doubling, which therefore cannot overflow. The caller
// owns the arena until it passes it to OwnArena.
CTempHeap* XmlArenaCreate(u32 bytes) {
    // Blocks of about twice the document (nodes and UTF-16 text), between
    // 4 KiB and 1 MiB.
    u32 block = bytes < 2048 ? 4096 : bytes > (512u << 10) ? (1u << 20) : bytes * 2;
    CTempHeap* arena = new CTempHeap;
    arena->Init(block);
    return arena;
}

// Frees the node with everything below it; null is ignored. A node that still has a parent must be
// taken off the parent's list first, as RemoveChild does.
void XmlNodeFree(IXmlNode* node) {
    if (!node)
        return;
    IXml::CXmlNode* root = static_cast<IXml::CXmlNode*>(node);
    // A tree as a reader left it: its nodes, strings and lists all lie in
    // the arena, so the root and the arena are all there is to free.
    if (root->m_ownsTree && !root->m_tree->changed) {
        IXml::CXmlNode::CArenaTree* tree = root->m_tree;
        // Drops only the list, not the children in it. This and clearing m_ownsTree satisfy the
        // assertion in the destructor of the root.
        root->m_child.Free();
        root->m_ownsTree = false;
        // The root goes before the arena because its destructor still reads its attributes, whose
        // list may lie there.
        delete root;
        // CTempHeap has no destructor that frees its blocks, so FreeAll must come before the
        // delete.
        tree->heap->FreeAll();
        delete tree->heap;
        delete tree;
        return;
    }
    // Depth-first without recursion: each node's children are taken off it
    // and pushed before it is destroyed, so no destructor recurses.
    TArray<IXml::CXmlNode*> pending;
    // Arenas are only collected during the walk: nodes still waiting in pending may lie in them,
    // so they are freed after the last destructor has run.
    TArray<IXml::CXmlNode::CArenaTree*> trees;
    pending.Add(root);
    while (pending.Count()) {
        IXml::CXmlNode* current = pending.Pop();
        if (current->m_child.Count())
            pending.Append(current->m_child.Ptr(), current->m_child.Count());
        current->m_child.Free();
        if (current->m_ownsTree) {
            trees.Add(current->m_tree);
            current->m_ownsTree = false;
        }
        if (current->m_inArena)
            current->~CXmlNode();
        else
            delete current;
    }
    for (IXml::CXmlNode::CArenaTree* tree : trees) {
        tree->heap->FreeAll();
        delete tree->heap;
        delete tree;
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

// Returns null when the file cannot be opened or locked, or does not parse; only a parse failure
// with a line number is logged from here.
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
    // Parsing is over before the content is given back. This also runs with null content, after a
    // failed lock, so the handle is closed on that way out too.
    FileUnlock(file, content);
    HandleClose(file);
    return root;
}

// There is no path to report, so a failure inside the document is logged with its line alone.
IXml::CXmlNode* XmlLoadMemory(u32 bytes, const void* data) {
    return Load(static_cast<const byte*>(data), bytes, nullptr);
}
