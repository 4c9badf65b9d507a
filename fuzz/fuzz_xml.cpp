// Fuzz target of both XML readers (the text dialect and the binary form,
// chosen by the first bytes as the loaders do). A tree that loads must
// survive the writers: text read back from the text writer gives the same
// tree and the same text again, and the binary form reads back to the same
// tree. Trees from the binary form (whose names may hold anything) must at
// least write as text without harm.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Core/Basics/Str.h"
#include "Services/Xml/Xml.h"

using IXml::CXmlNode;

namespace {

void Check(bool ok) {
    if (!ok)
        abort();
}

bool SameText(const wchar* a, const wchar* b) {
    if (!a || !b)
        return a == b;
    return StrCmp(a, b) == 0;
}

bool Same(const IXmlNode* a, const IXmlNode* b) {
    if (!SameText(a->GetName(), b->GetName()) || !SameText(a->GetText(), b->GetText()) ||
        a->GetAttributeCount() != b->GetAttributeCount() || a->GetChildCount() != b->GetChildCount())
        return false;
    for (u32 i = 0; i < a->GetAttributeCount(); ++i) {
        const wchar *an, *av, *bn, *bv;
        a->GetAttribute(i, &an, &av);
        b->GetAttribute(i, &bn, &bv);
        if (!SameText(an, bn) || !SameText(av, bv))
            return false;
    }
    for (u32 i = 0; i < a->GetChildCount(); ++i)
        if (!Same(a->GetChild(i), b->GetChild(i)))
            return false;
    return true;
}

// Names the reader takes that the writer cannot give back: an empty name
// (its end tag "</>" ends the parent), and a root named "?..." (read from
// "< ?name/>", written as "<?name/>", a processing instruction).
bool Writable(const IXmlNode* node, bool root) {
    const wchar* name = node->GetName();
    if (!name || !name[0] || (root && name[0] == '?'))
        return false;
    for (u32 i = 0; i < node->GetChildCount(); ++i)
        if (!Writable(node->GetChild(i), false))
            return false;
    return true;
}

CXmlNode* Parse(const TArray<byte>& data, u32 bytes) { return XmlParse(data.Ptr(), bytes, nullptr, nullptr, nullptr); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    // An exact copy, so that a read past the end is caught.
    TArray<byte> input;
    if (size)
        input.Append(data, u32(size));
    CXmlNode* root = XmlParse(input.Ptr(), u32(size), nullptr, nullptr, nullptr);
    if (!root)
        return 0;
    bool binary = size >= 8 && std::memcmp(data, "bxml", 4) == 0;
    bool readable = !binary && Writable(root, true);

    TArray<byte> text;
    root->WriteText(&text);
    CXmlNode* fromText = Parse(text, text.Count() - 1);
    if (readable) {
        Check(fromText && Same(root, fromText));
        TArray<byte> again;
        fromText->WriteText(&again);
        Check(again.Count() == text.Count() && std::memcmp(again.Ptr(), text.Ptr(), text.Count()) == 0);
    }
    XmlNodeFree(fromText);

    TArray<byte> bxml;
    root->WriteBinary(&bxml);
    CXmlNode* fromBinary = Parse(bxml, bxml.Count());
    Check(fromBinary && Same(root, fromBinary));
    XmlNodeFree(fromBinary);
    XmlNodeFree(root);
    return 0;
}
