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

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"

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
    virtual void WriteText(TArray<byte>* buffer) const = 0;
    virtual bool SaveText(const wchar* path) const = 0;
    virtual void WriteBinary(TArray<byte>* buffer) const = 0;
    virtual bool SaveBinary(const wchar* path) const = 0;
    virtual const wchar* GetText() const = 0;
    virtual void SetText(const wchar* text) = 0;

protected:
    ~IXmlNode() = default;  // trees are destroyed with XmlNodeFree
};

namespace IXml {

// A growable UTF-16 string; no storage (null) until first set.
struct CXmlString {
    wchar* m_data = nullptr;
    u32 m_length = 0;
    u32 m_alloc = 0;

    void Set(const wchar* text, u32 length);
    // Storage for at least `units` units and a terminator, contents lost;
    // the caller writes the units and then calls Finish.
    wchar* Prepare(u32 units);
    void Finish(u32 length) {
        m_length = length;
        m_data[length] = 0;
    }
    void Free();
    const wchar* Get() const { return m_data; }
    bool IsSet() const { return m_data != nullptr; }
};

struct CXmlAttribute {
    CXmlString name;
    CXmlString value;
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
    void WriteText(TArray<byte>* buffer) const override;
    bool SaveText(const wchar* path) const override;
    void WriteBinary(TArray<byte>* buffer) const override;
    bool SaveBinary(const wchar* path) const override;
    const wchar* GetText() const override { return m_text.Get(); }
    void SetText(const wchar* text) override;

    // The whole value, not formatted and not cut.
    void SetAttributeText(const wchar* name, const wchar* value);
    // Moves the child at index to dest, before position insertBefore.
    void MoveChild(u32 index, CXmlNode* dest, u32 insertBefore);

    // Appends the children to dest and forgets them (XmlNodeFree).
    void TakeChildren(TArray<CXmlNode*>* dest);
    // Used by the readers.
    CXmlAttribute* AddAttribute();
    CXmlNode* AddChild();
    void ReserveChildren(u32 count) { m_child.ReserveMore(count); }
    void ReserveAttributes(u32 count) { m_attribute.ReserveMore(count); }
    CXmlString& Name() { return m_name; }
    CXmlString& Text() { return m_text; }
    void SetLine(u32 line) { m_line = line; }
    const TArray<CXmlAttribute, 8>& Attributes() const { return m_attribute; }
    const TArray<CXmlNode*, 64>& Children() const { return m_child; }
    const CXmlString& NameString() const { return m_name; }
    const CXmlString& TextString() const { return m_text; }

private:
    void WriteTextAt(TArray<byte>* buffer, u32 depth) const;

    TArray<CXmlAttribute, 8> m_attribute;
    TArray<CXmlNode*, 64> m_child;
    CXmlString m_name;
    CXmlString m_text;
    u32 m_line = 0;
};

}  // namespace IXml

IXml::CXmlNode* XmlNodeCreate();
// Destroys the node and its whole subtree (without recursion); null allowed.
void XmlNodeFree(IXmlNode* node);
// Null when the file cannot be opened or does not parse (the reason is
// logged at Error severity, with the path and the line).
IXml::CXmlNode* XmlLoadFile(const wchar* path);
IXml::CXmlNode* XmlLoadMemory(u32 bytes, const void* data);

// The reader behind both loads. path (may be null) only names the document
// in log lines. error (may be null) receives the text of the failure and
// line its line (0 when the data is no document at all).
IXml::CXmlNode* XmlParse(const byte* data, u32 bytes, const wchar* path, const char** error, u32* line);
