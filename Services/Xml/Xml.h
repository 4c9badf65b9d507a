// XML documents: a tree of element nodes (name, attributes in order, either
// child elements or text, the source line), read from a file or from memory
// in the text dialect or in the binary "bxml" form, and written back in
// either form.
//
// Text is UTF-16 inside the tree and UTF-8 in documents: the text reader
// decodes UTF-8 (invalid sequences fail the load with their line), the
// writer encodes it. The binary form stores each string once, as its bytes
// when every unit is below 0x80 and as UTF-8 otherwise; strings that are not
// valid UTF-8 (files that stored one byte per unit) read one unit per byte.
//
// The caller owns a loaded or created root and frees it with XmlNodeFree;
// children stay owned by their parents, and strings returned by a node stay
// valid until the node changes. A tree has no lock.
#pragma once

#include <new>

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"

class CTempHeap;

// The deepest element nesting either reader accepts (the root is depth 1).
constexpr u32 XML_MAX_DEPTH = 512;
// Room of the formatted attribute setter, with its terminator.
constexpr u32 XML_ATTRIBUTE_FORMAT_CHARS = 1025;

class IXmlNode {
public:
    virtual void GetAttribute(u32 index, const wchar** name, const wchar** value) const = 0;
    virtual void RemoveAttribute(const wchar* name) = 0;
    virtual u32 GetAttributeCount() const = 0;
    virtual const wchar* GetAttributeValue(const wchar* name, const wchar* defaultValue) const = 0;
    // The value is the wide printf-style format with its arguments, cut to
    // 1024 units. Never pass outside text as the format: use "%s" with it,
    // or SetAttributeText.
    virtual void SetAttribute(const wchar* name, const wchar* format, ...) = 0;
    virtual IXmlNode* FindChild(const wchar* name) const = 0;
    virtual IXmlNode* GetChild(u32 index) const = 0;
    virtual u32 CountChildren(const wchar* name) const = 0;
    virtual u32 GetChildCount() const = 0;
    // insertBefore -1 (or the child count) appends.
    virtual IXmlNode* CreateChild(const wchar* name, u32 insertBefore) = 0;
    virtual void RemoveChild(const wchar* name) = 0;
    virtual IXmlNode* FindChildFrom(const wchar* name, u32* index) const = 0;
    virtual u32 GetLine() const = 0;
    virtual const wchar* GetName() const = 0;
    virtual void SetName(const wchar* name) = 0;
    // The writers refuse (false, logged, buffer unchanged) a tree nested
    // deeper than XML_MAX_DEPTH, which no reader would load back.
    virtual bool WriteText(TArray<byte>* buffer) const = 0;
    virtual bool SaveText(const wchar* path) const = 0;
    virtual bool WriteBinary(TArray<byte>* buffer) const = 0;
    virtual bool SaveBinary(const wchar* path) const = 0;
    virtual const wchar* GetText() const = 0;
    virtual void SetText(const wchar* text) = 0;

protected:
    ~IXmlNode() = default;  // trees are destroyed with XmlNodeFree
};

void XmlNodeFree(IXmlNode* node);

namespace IXml {

// A growable UTF-16 string; no storage (null) until first set. The readers
// place strings in the tree's arena (m_alloc 0 with data): such storage is
// never written again nor freed; a change moves the string to the heap.
struct CXmlString {
    wchar* m_data = nullptr;
    u32 m_length = 0;
    u32 m_alloc = 0;  // heap units; 0: no storage of its own

    void SetArena(wchar* data, u32 length) {
        m_data = data;
        m_length = length;
        m_alloc = 0;
        data[length] = 0;
    }

    void Set(const wchar* text, u32 length);
    // Storage for at least `units` units and a terminator, contents lost;
    // the caller writes the units and then calls Finish.
    wchar* Prepare(u32 units);
    void Finish(u32 length) {
        m_length = length;
        m_data[length] = 0;
    }
    void Free() {
        if (m_alloc)
            MemFree(m_data);
        m_data = nullptr;
        m_length = m_alloc = 0;
    }
    const wchar* Get() const { return m_data; }
    bool IsSet() const { return m_data != nullptr; }
};

struct CXmlAttribute {
    CXmlString name;
    CXmlString value;
};

// A growable list of plain elements whose storage is either on the heap
// (m_alloc elements) or, from the readers, in the tree's arena (m_alloc 0,
// exactly m_count elements); growing moves arena storage to the heap.
template <typename T>
class CXmlList {
public:
    u32 Count() const { return m_count; }
    T& operator[](u32 index) {
        ASSERT(index < m_count);
        return m_data[index];
    }
    const T& operator[](u32 index) const {
        ASSERT(index < m_count);
        return m_data[index];
    }
    T* Ptr() { return m_data; }
    const T* Ptr() const { return m_data; }
    T* begin() { return m_data; }
    T* end() { return m_data + m_count; }
    const T* begin() const { return m_data; }
    const T* end() const { return m_data + m_count; }

    void SetArena(T* data, u32 count) {
        Free();
        m_data = data;
        m_count = count;
    }
    void Reserve(u32 more) {
        u32 need = ArrayAddCount(m_count, more);
        if (need > Capacity())
            Reallocate(need);
    }
    T* Grow(u32 more) {
        u32 need = ArrayAddCount(m_count, more);
        if (need > Capacity())
            Reallocate(need > 2 * m_count ? (need > 4 ? need : 4) : 2 * m_count);
        T* added = m_data + m_count;
        m_count = need;
        return added;
    }
    void Insert(u32 index, const T& value) {
        ASSERT(index <= m_count);
        Grow(1);
        MemMove(m_data + index + 1, m_data + index, std::size_t(m_count - 1 - index) * sizeof(T));
        m_data[index] = value;
    }
    void Delete(u32 index) {
        ASSERT(index < m_count);
        MemMove(m_data + index, m_data + index + 1, std::size_t(m_count - 1 - index) * sizeof(T));
        --m_count;
    }
    void Free() {
        if (m_alloc)
            MemFree(m_data);
        m_data = nullptr;
        m_count = m_alloc = 0;
    }

private:
    u32 Capacity() const { return m_alloc ? m_alloc : m_count; }
    void Reallocate(u32 capacity) {
        T* data = static_cast<T*>(MEMALLOC(ArrayStorageBytes(capacity, sizeof(T))));
        if (m_count)
            MemCopy(data, m_data, std::size_t(m_count) * sizeof(T));
        if (m_alloc)
            MemFree(m_data);
        m_data = data;
        m_alloc = capacity;
    }

    T* m_data = nullptr;
    u32 m_count = 0;
    u32 m_alloc = 0;
};

class CXmlNode final : public IXmlNode {
public:
    CXmlNode() = default;
    CXmlNode(const CXmlNode&) = delete;
    CXmlNode& operator=(const CXmlNode&) = delete;
    ~CXmlNode();

    void GetAttribute(u32 index, const wchar** name, const wchar** value) const override;
    void RemoveAttribute(const wchar* name) override;
    u32 GetAttributeCount() const override { return m_attribute.Count(); }
    const wchar* GetAttributeValue(const wchar* name, const wchar* defaultValue) const override;
    void SetAttribute(const wchar* name, const wchar* format, ...) override;
    CXmlNode* FindChild(const wchar* name) const override;
    CXmlNode* GetChild(u32 index) const override;
    u32 CountChildren(const wchar* name) const override;
    u32 GetChildCount() const override { return m_child.Count(); }
    CXmlNode* CreateChild(const wchar* name, u32 insertBefore) override;
    void RemoveChild(const wchar* name) override;
    CXmlNode* FindChildFrom(const wchar* name, u32* index) const override;
    u32 GetLine() const override { return m_line; }
    const wchar* GetName() const override { return m_name.Get(); }
    void SetName(const wchar* name) override;
    bool WriteText(TArray<byte>* buffer) const override;
    bool SaveText(const wchar* path) const override;
    bool WriteBinary(TArray<byte>* buffer) const override;
    bool SaveBinary(const wchar* path) const override;
    const wchar* GetText() const override { return m_text.Get(); }
    void SetText(const wchar* text) override;

    // The whole value, not formatted and not cut.
    void SetAttributeText(const wchar* name, const wchar* value);
    // Moves the child at index to dest, before position insertBefore.
    void MoveChild(u32 index, CXmlNode* dest, u32 insertBefore);

    // Used by the readers, which build a tree in an arena: nodes, strings
    // and lists placed there, owned by the root (freed by XmlNodeFree).
    // The four references below do not mark the tree changed: a reader's
    // tree counts as changed from OwnArena until ArenaTreeComplete.
    CXmlAttribute* AddAttribute();
    CXmlNode* AddChild();
    CXmlString& Name() { return m_name; }
    CXmlString& Text() { return m_text; }
    void SetLine(u32 line) { m_line = line; }
    CXmlList<CXmlAttribute>& AttributeList() { return m_attribute; }
    CXmlList<CXmlNode*>& ChildList() { return m_child; }
    const CXmlList<CXmlAttribute>& Attributes() const { return m_attribute; }
    const CXmlList<CXmlNode*>& Children() const { return m_child; }
    const CXmlString& NameString() const { return m_name; }
    const CXmlString& TextString() const { return m_text; }
    // A new node in the arena (not to be deleted, see XmlNodeFree).
    static CXmlNode* CreateInArena(CXmlNode* root);
    // The same in storage of sizeof(CXmlNode) bytes from that arena.
    static CXmlNode* CreateInArena(CXmlNode* root, void* storage) {
        ASSERT(root->m_ownsTree);
        CXmlNode* node = new (storage) CXmlNode;
        node->m_inArena = true;
        node->m_tree = root->m_tree;
        return node;
    }
    // Makes this root the owner of the arena its tree lives in.
    void OwnArena(CTempHeap* arena);
    // A reader's tree is complete: nothing in the arena holds heap storage
    // (until the tree changes), so freeing it needs no walk.
    void ArenaTreeComplete();
    bool InArena() const { return m_inArena; }

private:
    friend void ::XmlNodeFree(IXmlNode* node);
    void WriteStartTag(TArray<byte>* buffer, u32 indent) const;
    CXmlNode* CloneToHeap() const;
    // The index of the first attribute with the name, or -1.
    u32 FindAttribute(const wchar* name) const;

    // Attribute lookups by name: a linear search over a few attributes, a
    // hash index (built on first need) over many.
    struct CAttributeIndex;
    mutable CAttributeIndex* m_index = nullptr;

    CXmlList<CXmlAttribute> m_attribute;
    CXmlList<CXmlNode*> m_child;
    CXmlString m_name;
    CXmlString m_text;
    // The tree read into an arena that this node lies in (or owns, the
    // root): the arena and whether anything in it may now hold heap storage.
    struct CArenaTree {
        CTempHeap* heap;
        bool changed;
    };
    void Touch() const {
        if (m_tree)
            m_tree->changed = true;
    }
    CArenaTree* m_tree = nullptr;
    u32 m_line = 0;  // beside the flags: no padding between them
    bool m_inArena = false;
    bool m_ownsTree = false;
};

}  // namespace IXml

IXml::CXmlNode* XmlNodeCreate();
// The nesting depth of the tree under node (node alone: 1), counted without
// recursion up to limit + 1 at most.
u32 XmlNodeDepth(const IXml::CXmlNode* node, u32 limit = XML_MAX_DEPTH);
// XmlNodeFree(node): destroys the node and its whole subtree (without
// recursion); null allowed.
// Null when the file cannot be opened or does not parse (the reason is
// logged at Error severity, with the path and the line).
IXml::CXmlNode* XmlLoadFile(const wchar* path);
IXml::CXmlNode* XmlLoadMemory(u32 bytes, const void* data);

// The reader behind both loads. path (may be null) only names the document
// in log lines. error (may be null) receives the text of the failure and
// line its line (0 when the data is no document at all).
IXml::CXmlNode* XmlParse(const byte* data, u32 bytes, const wchar* path, const char** error, u32* line);
