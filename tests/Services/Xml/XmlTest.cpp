// XML documents: the node interface, the text dialect (reader, writer, line
// numbers, UTF-8), the binary form, files and the nesting bound.
//
// Sections:
// [SECTION] Round trips
// [SECTION] The text writer
// [SECTION] The text reader: the dialect's rules and its failures
// [SECTION] The node interface
// [SECTION] The binary form
// [SECTION] Files
// [SECTION] The reader's fast paths at block edges
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Core/Basics/Log.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/StrFmt.h"
#include "Services/Xml/Xml.h"
#include "Services/Xml/XmlBinary.h"
#include "Services/Xml/XmlUtf8.h"
#include "Support/TestSupport.h"

using IXml::CXmlNode;

namespace {

std::u16string W(const char* utf8) { return TestWide(utf8); }
std::string U8(const wchar* text) { return TestUtf8(text); }

// A canonical dump of a tree: names, attributes in order, text or null,
// children; lines when asked.
void Dump(const IXmlNode* node, std::string* out, bool lines, int depth = 0) {
    out->append(std::string(depth * 2, ' ') + "[" + U8(node->GetName()) + "]");
    if (lines)
        *out += "@" + std::to_string(node->GetLine());
    for (u32 i = 0; i < node->GetAttributeCount(); ++i) {
        const wchar *name, *value;
        node->GetAttribute(i, &name, &value);
        *out += " " + U8(name) + "=<" + U8(value) + ">";
    }
    if (node->GetText())
        *out += " text=<" + U8(node->GetText()) + ">";
    *out += "\n";
    for (u32 i = 0; i < node->GetChildCount(); ++i)
        Dump(node->GetChild(i), out, lines, depth + 1);
}

std::string Dump(const IXmlNode* node, bool lines = false) {
    std::string out;
    if (!node)
        return "(none)";
    Dump(node, &out, lines);
    return out;
}

struct Parsed {
    CXmlNode* root = nullptr;
    std::string error;
    u32 line = 0;
    ~Parsed() { XmlNodeFree(root); }
};

void Parse(const std::string& text, Parsed* p) {
    const char* error = nullptr;
    p->root = XmlParse(reinterpret_cast<const byte*>(text.data()), u32(text.size()), nullptr, &error, &p->line);
    p->error = error ? error : "";
}

std::string WriteText(const IXmlNode* node) {
    TArray<byte> buffer;
    node->WriteText(&buffer);
    EXPECT_EQ(buffer.Top(), 0);
    return std::string(reinterpret_cast<const char*>(buffer.Ptr()), buffer.Count() - 1);
}

std::string WriteBinary(const IXmlNode* node) {
    TArray<byte> buffer;
    node->WriteBinary(&buffer);
    return std::string(reinterpret_cast<const char*>(buffer.Ptr()), buffer.Count());
}

// Log lines at Error severity, as UTF-8.
std::mutex s_logLock;
std::vector<std::string> s_log;
void OnLog(int severity, const wchar* text) {
    if (severity != LOG_ERROR)
        return;
    std::lock_guard<std::mutex> lock(s_logLock);
    s_log.push_back(U8(text));
}
struct LogCapture {
    LogCapture() {
        s_log.clear();
        LogAddCallback(OnLog);
    }
    ~LogCapture() { LogRemoveCallback(OnLog); }
    std::string All() {
        std::lock_guard<std::mutex> lock(s_logLock);
        std::string out;
        for (const std::string& line : s_log)
            out += line + "\n";
        return out;
    }
};

// A document with everything the dialect holds.
const char* const kRich =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<?other ignored?>\n"
    "<root a=\"1 &lt; 2 &amp; &quot;q&quot;\" b='it&apos;s' empty=\"\">\n"
    "  <!-- a comment -- with dashes -->\n"
    "  <text>  Gr\xC3\xBC\xC3\x9F""e \xE2\x82\xAC \xF0\x9F\x98\x80 &gt; done </text>\n"
    "  <multi>line one\r\nline two\ttab</multi>\n"
    "  <\xCE\xB1\xCE\xB2 \xCE\xB3=\"\xCE\xB4\"/>\n"
    "  <lt>a < b</lt>\n"
    "  <nested><n1><n2><n3 deep=\"yes\">x</n3></n2></n1></nested>\n"
    "</root>\n";

const char* const kRichDump =
    "[root] a=<1 < 2 & \"q\"> b=<it's> empty=<>\n"
    "  [text] text=<  Gr\xC3\xBC\xC3\x9F""e \xE2\x82\xAC \xF0\x9F\x98\x80 > done >\n"
    "  [multi] text=<line one\r\nline two\ttab>\n"
    "  [\xCE\xB1\xCE\xB2] \xCE\xB3=<\xCE\xB4>\n"
    "  [lt] text=<a < b>\n"
    "  [nested]\n"
    "    [n1]\n"
    "      [n2]\n"
    "        [n3] deep=<yes> text=<x>\n";

std::string Nest(u32 depth) {
    std::string text;
    for (u32 i = 0; i < depth; ++i)
        text += "<d>";
    text += "<leaf/>";
    for (u32 i = 0; i < depth; ++i)
        text += "</d>";
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// [SECTION] Round trips
// ---------------------------------------------------------------------------

TEST(Xml, RichDocumentReadsAndRoundTripsThroughTextAndBinary) {
    Parsed p;
    Parse(kRich, &p);
    ASSERT_NE(p.root, nullptr) << p.error << " line " << p.line;
    EXPECT_EQ(Dump(p.root), kRichDump);
    // Lines: the declaration's CR LF, the LF-only lines and the CR LF inside
    // the text each count once.
    EXPECT_EQ(p.root->GetLine(), 3u);
    EXPECT_EQ(p.root->GetChild(0)->GetLine(), 5u);
    EXPECT_EQ(p.root->GetChild(2)->GetLine(), 8u);  // after "line one\r\n"
    EXPECT_EQ(p.root->GetChild(4)->GetChild(0)->GetLine(), 10u);

    // text -> nodes -> text -> nodes, and the text is stable.
    std::string text = WriteText(p.root);
    Parsed again;
    Parse(text, &again);
    ASSERT_NE(again.root, nullptr) << again.error << " line " << again.line << "\n" << text;
    EXPECT_EQ(Dump(again.root), kRichDump);
    EXPECT_EQ(WriteText(again.root), text);

    // nodes -> bxml -> nodes.
    std::string binary = WriteBinary(p.root);
    Parsed fromBinary;
    Parse(binary, &fromBinary);
    ASSERT_NE(fromBinary.root, nullptr) << fromBinary.error;
    EXPECT_EQ(Dump(fromBinary.root), kRichDump);
    EXPECT_EQ(fromBinary.root->GetLine(), 0u);
}

TEST(Xml, DeepNestingRoundTripsUpToTheBoundAndFailsBeyondIt) {
    for (u32 depth : {1u, 100u, XML_MAX_DEPTH - 1}) {  // plus the leaf
        Parsed p;
        Parse(Nest(depth), &p);
        ASSERT_NE(p.root, nullptr) << depth;
        Parsed t, b;
        Parse(WriteText(p.root), &t);
        Parse(WriteBinary(p.root), &b);
        EXPECT_EQ(Dump(t.root), Dump(p.root)) << depth;
        EXPECT_EQ(Dump(b.root), Dump(p.root)) << depth;
    }
    // One level more, and far more (no stack overflow): a clear failure in
    // both readers.
    for (u32 depth : {XML_MAX_DEPTH, 200000u}) {
        Parsed p;
        Parse(Nest(depth), &p);
        EXPECT_EQ(p.root, nullptr);
        EXPECT_EQ(p.error, "elements nested too deeply");
        EXPECT_EQ(p.line, 1u);
    }
    // A binary chain of records, each with one child (short form, name "d").
    for (u32 depth : {XML_MAX_DEPTH, 200000u}) {
        std::string data = "bxml";
        u32 table = 8 + depth * 6;
        data.append(reinterpret_cast<const char*>(&table), 4);
        for (u32 i = 0; i < depth; ++i)
            data.append(i + 1 < depth ? std::string("\0\1\0\0\0\0", 6) : std::string(6, '\0'));
        data.append("d", 2);
        Parsed p;
        Parse(data, &p);
        EXPECT_EQ(p.root == nullptr, depth > XML_MAX_DEPTH) << depth;
        if (depth > XML_MAX_DEPTH) {
            EXPECT_EQ(p.error, "elements nested too deeply");
        }
    }
    // XmlNodeFree and the destructor walk a very deep tree without recursion.
    CXmlNode* root = XmlNodeCreate();
    CXmlNode* node = root;
    for (int i = 0; i < 200000; ++i)
        node = node->CreateChild(u"d", u32(-1));
    XmlNodeFree(root);
}

TEST(Xml, DocumentWrittenByPythonElementTreeReadsBack) {
    // The output of tests/Services/Xml/etree_fixture.py (Python 3.11's
    // xml.etree.ElementTree, UTF-8, indented).
    const char* etree =
        "<?xml version='1.0' encoding='utf-8'?>\n"
        "<scene name=\"Caf\xC3\xA9 \xE2\x98\x83\" ver=\"2\">\n"
        "  <camera fov=\"60\" note=\"a&lt;b &amp; &quot;c&quot; 'd'\">\n"
        "    <pos>1 2 3</pos>\n"
        "  </camera>\n"
        "  <curves>\n"
        "    <key t=\"0\" v=\"0.0\" />\n"
        "    <key t=\"1\" v=\"0.5\" />\n"
        "    <key t=\"2\" v=\"1.0\" />\n"
        "  </curves>\n"
        "  <title>\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80 &lt;&amp;&gt;</title>\n"
        "  <empty />\n"
        "</scene>";
    Parsed p;
    Parse(etree, &p);
    ASSERT_NE(p.root, nullptr) << p.error << " line " << p.line;
    EXPECT_EQ(Dump(p.root, true),
              "[scene]@2 name=<Caf\xC3\xA9 \xE2\x98\x83> ver=<2>\n"
              "  [camera]@3 fov=<60> note=<a<b & \"c\" 'd'>\n"
              "    [pos]@4 text=<1 2 3>\n"
              "  [curves]@6\n"
              "    [key]@7 t=<0> v=<0.0>\n"
              "    [key]@8 t=<1> v=<0.5>\n"
              "    [key]@9 t=<2> v=<1.0>\n"
              "  [title]@11 text=<\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80 <&>>\n"
              "  [empty]@12\n");
    EXPECT_EQ(p.root->GetChild(2)->GetText()[4], 0xD83D);  // a surrogate pair
}

// ---------------------------------------------------------------------------
// [SECTION] The text writer
// ---------------------------------------------------------------------------

TEST(Xml, WriterFormIndentsEscapesAndAppendsToATerminatedBuffer) {
    CXmlNode* root = XmlNodeCreate();
    root->SetName(u"a");
    root->SetAttribute(u"k", u"%d <%s", 1, u" 2");
    root->CreateChild(u"b", u32(-1))->SetText(u"x");
    root->CreateChild(u"c", u32(-1));
    root->CreateChild(u"e", u32(-1))->SetText(u"");
    root->CreateChild(u"q", u32(-1))->SetText(u"'\"&\t\n\u00e9");
    EXPECT_EQ(WriteText(root),
              "<a k=\"1 &lt; 2\">\n"
              "    <b>x</b>\n"
              "    <c/>\n"
              "    <e></e>\n"
              "    <q>&apos;&quot;&amp;\t\n\xC3\xA9</q>\n"
              "</a>\n");
    // Appending keeps one terminator, at the end.
    TArray<byte> buffer;
    root->GetChild(1)->WriteText(&buffer);
    root->GetChild(1)->WriteText(&buffer);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.Ptr())), "<c/>\n<c/>\n");
    EXPECT_EQ(buffer.Count(), 11u);
    XmlNodeFree(root);
}

// ---------------------------------------------------------------------------
// [SECTION] The text reader: the dialect's rules and its failures
// ---------------------------------------------------------------------------

TEST(Xml, DialectCases) {
    struct Case {
        const char* text;
        const char* dump;  // null: the load fails
    } cases[] = {
        {"", nullptr},
        {" \r\n\t ", nullptr},
        {"no element here", nullptr},
        {"\xEF\xBB", nullptr},                         // part of a byte order mark
        {"\xEF\xBB\xBF<a/>", "[a]\n"},
        {"<?XmL version='1.0'?><a/>", "[a]\n"},        // any case
        {"<?xml-stylesheet href='s'?><?x?><a/>", "[a]\n"},  // later ones unread
        {"<?php x?><a/>", nullptr},                    // first one not the declaration
        {"<?xml version='1.0'", nullptr},              // the end inside it
        {"junk before <a/> and after", "[a]\n"},
        {"<a>  b </a>", "[a] text=<  b >\n"},
        {"<a> <b/> </a>", "[a]\n  [b]\n"},
        {"<a></a>", "[a]\n"},
        {"<a>x<b>y</b></a>", nullptr},                 // text, then an element
        {"<a>x<b/></a>", "[a] text=<x<b/>>\n"},      // a "<" not before "/" is text
        {"<a><b/>x</a>", nullptr},                     // an element, then text
        {"<a>&#65;</a>", nullptr},                     // numeric references are not read
        {"<a>&lt;&amp;</a>", "[a] text=<<&>\n"},
        {"<a>&nbsp;</a>", nullptr},
        {"<a>&amp</a>", nullptr},
        {"<a></A>", nullptr},
        {"<a></b>", nullptr},
        {"<!-- c --><a/>", nullptr},                   // a comment before the root
        {"<a><!-- c --><b/><!--d--></a>", "[a]\n  [b]\n"},
        {"<a><!- c --><b/></a>", nullptr},
        {"<a k=v/>", nullptr},
        {"<a k = 'v' j=\"w\"/>", "[a] k=<v> j=<w>\n"},
        {"<a k='it\"s'/>", "[a] k=<it\"s>\n"},
        {"<a k='v\r\nw'/>", "[a] k=<v\r\nw>\n"},
        {"<a k='v", nullptr},
        {"<a><![CDATA[x]]></a>", nullptr},
        {"<!DOCTYPE a><a/>", nullptr},
        {"<a/ >", "[a]\n"},
        {"<a>text", nullptr},
        {"<a>text<", nullptr},
        {"<a><b></a>", nullptr},
    };
    for (const Case& c : cases) {
        Parsed p;
        Parse(c.text, &p);
        EXPECT_EQ(Dump(p.root), c.dump ? c.dump : "(none)") << c.text;
    }
}

TEST(Xml, MalformedDocumentsFailWithTheirLine) {
    struct Case {
        std::string text;
        u32 line;
        const char* error;
    } cases[] = {
        {"<a>\n<b>\n</c>\n</a>", 3, "parse error"},                  // LF lines
        {"<a>\r\n<b>\r\n</c>\r\n</a>", 3, "parse error"},            // CR LF lines
        {"<a>\r<b>\r</c>\r</a>", 3, "parse error"},                  // CR lines
        {"<a>\n  <b/>\n  stray\n</a>", 3,
         "text beside child elements (mixed content), which this reader does not take: an element holds text or "
         "elements"},
        {"<a>\n<b k=v/>\n</a>", 2, "parse error"},
        {"<a>\n\n\n<b>&#10;</b></a>", 4,
         "a numeric character reference (\"&#\"), which this reader does not take (it takes &amp; &apos; &quot; "
         "&lt; &gt;)"},
        {"<a>\n<b k='&#x41;'/></a>", 2,
         "a numeric character reference (\"&#\"), which this reader does not take (it takes &amp; &apos; &quot; "
         "&lt; &gt;)"},
        {"<a>\n<b>&nbsp;</b></a>", 2, "parse error"},
        {"<a>\n<b>\n", 3, "parse error"},                            // the end of the data
        {"<a>\n<b>x\xFFy</b></a>", 2, "parse error"},
        {"<a>\n<b>x\xC3</b></a>", 2, "invalid UTF-8"},               // cut sequence
        {"<a>\n\n<b>\xC0\xAF</b></a>", 3, "invalid UTF-8"},          // overlong
        {"<a>\n<b k='\xE9t\xE9'/></a>", 2, "invalid UTF-8"},         // Latin-1 bytes
        {"<a>\n<\xF5x/></a>", 2, "invalid UTF-8"},                   // in a name
        {"<a>\n<b>\xF4\x90\x80\x80</b></a>", 2, "invalid UTF-8"},    // beyond U+10FFFF
        {std::string("<a>\n<b>x\0y</b></a>", 17), 2, "invalid UTF-8"},
    };
    for (const Case& c : cases) {
        Parsed p;
        Parse(c.text, &p);
        EXPECT_EQ(p.root, nullptr) << c.text;
        EXPECT_EQ(p.line, c.line) << c.text;
        EXPECT_EQ(p.error, c.error) << c.text;
    }
}

// Well-formed documents that use what the dialect leaves out fail with the
// construct named, at its line.
TEST(Xml, LeftOutConstructsAreNamed) {
    struct Case {
        std::string text;
        u32 line;
        const char* error;
    } cases[] = {
        {"<?xml version='1.0'?>\n<!DOCTYPE a SYSTEM 'a.dtd'>\n<a/>", 2,
         "a document type declaration (\"<!DOCTYPE\"), which this reader does not take"},
        {"<!DOCTYPE a>\n<a/>", 1, "a document type declaration (\"<!DOCTYPE\"), which this reader does not take"},
        {"<?xml version='1.0'?>\n\n<!-- made by hand -->\n<a/>", 3,
         "a comment before the root element, which this reader does not take (comments go inside it)"},
        {"<a>\n<b><![CDATA[x < y]]></b>\n</a>", 2,
         "a CDATA section (\"<![CDATA[\"), which this reader does not take"},
        {"<a>\n<b/>\n<![CDATA[x]]>\n</a>", 3, "a CDATA section (\"<![CDATA[\"), which this reader does not take"},
        {"<a>\n<!ELEMENT a ANY>\n</a>", 2, "\"<!\" that opens no comment"},
        {"<a>\n<b/>\n<?include c.xml?>\n</a>", 3,
         "a processing instruction (\"<?\") inside an element, which this reader does not take"},
        {"<a>\n  <b/> and\n</a>", 2,
         "text beside child elements (mixed content), which this reader does not take: an element holds text or "
         "elements"},
    };
    for (const Case& c : cases) {
        Parsed p;
        Parse(c.text, &p);
        EXPECT_EQ(p.root, nullptr) << c.text;
        EXPECT_EQ(p.line, c.line) << c.text;
        EXPECT_EQ(p.error, c.error) << c.text;
    }
    // A comment inside the root element stays part of the dialect.
    Parsed p;
    Parse("<a>\n<!-- note -->\n<b/>\n</a>", &p);
    EXPECT_NE(p.root, nullptr);
}

TEST(Xml, LoadsLogFailuresWithTheLineAndNotDocumentsThatAreNone) {
    LogCapture log;
    const char bad[] = "<a>\n<b></c>\n</a>";
    EXPECT_EQ(XmlLoadMemory(sizeof bad - 1, bad), nullptr);
    const char utf8[] = "<a>\n\n<b>\xFE</b></a>";
    EXPECT_EQ(XmlLoadMemory(sizeof utf8 - 1, utf8), nullptr);
    EXPECT_EQ(XmlLoadMemory(5, "plain"), nullptr);  // no document: no line
    EXPECT_EQ(log.All(), "Xml: (line 2) : parse error\nXml: (line 3) : invalid UTF-8\n");
}

// Text that comes before a child element takes the rest of the element's
// content in as text (a "<" that is not "</" is text in this dialect); the
// load keeps it and says so once, at the first such markup. A "<" before a
// space or a digit is plain text and says nothing.
TEST(Xml, ElementMarkupKeptAsTextIsLoggedAtItsLine) {
    struct Case {
        const char* text;
        const char* kept;
        const char* log;
    } cases[] = {
        {"<a>text<b/>more</a>", "text<b/>more",
         "Xml: (line 1) : element markup inside text is kept as text (an element holds text or elements)\n"},
        {"<a>\n<c>x\n\n<b/>y</c></a>", "x\n\n<b/>y",
         "Xml: (line 4) : element markup inside text is kept as text (an element holds text or elements)\n"},
        {"<a>1 < 2 and 3<4</a>", "1 < 2 and 3<4", ""},
    };
    for (const Case& c : cases) {
        LogCapture log;
        IXmlNode* root = XmlLoadMemory(u32(std::strlen(c.text)), c.text);
        ASSERT_NE(root, nullptr) << c.text;
        const IXmlNode* holder = root->GetChildCount() ? root->GetChild(0) : root;
        EXPECT_EQ(U8(holder->GetText()).substr(0, std::strlen(c.kept)), c.kept) << c.text;
        EXPECT_EQ(log.All(), c.log) << c.text;
        XmlNodeFree(root);
    }
}

// ---------------------------------------------------------------------------
// [SECTION] The node interface
// ---------------------------------------------------------------------------

TEST(Xml, NodeOperations) {
    CXmlNode* root = XmlNodeCreate();
    EXPECT_EQ(root->GetName(), nullptr);
    EXPECT_EQ(root->GetText(), nullptr);
    EXPECT_EQ(root->GetLine(), 0u);

    // Attributes keep their order; setting an existing one keeps its place.
    root->SetAttribute(u"x", u"%d", 1);
    root->SetAttribute(u"y", u"%s", u"two");
    root->SetAttribute(u"x", u"%d", 3);
    root->SetAttributeText(u"z", u"%d %s");  // taken as it stands
    EXPECT_EQ(root->GetAttributeCount(), 3u);
    const wchar *name, *value;
    root->GetAttribute(0, &name, &value);
    EXPECT_EQ(U8(name) + "=" + U8(value), "x=3");
    EXPECT_EQ(U8(root->GetAttributeValue(u"z", nullptr)), "%d %s");
    EXPECT_EQ(root->GetAttributeValue(u"w", nullptr), nullptr);
    EXPECT_EQ(U8(root->GetAttributeValue(u"w", u"d")), "d");
    root->RemoveAttribute(u"x");
    root->RemoveAttribute(u"absent");
    root->GetAttribute(0, &name, &value);
    EXPECT_EQ(U8(name), "y");

    // The formatted setter cuts at 1024 units; the plain one keeps all.
    std::u16string big(2000, u'v');
    root->SetAttribute(u"f", u"%s", big.c_str());
    EXPECT_EQ(StrLen(root->GetAttributeValue(u"f", nullptr)), 1024u);
    root->SetAttributeText(u"f", big.c_str());
    EXPECT_EQ(StrLen(root->GetAttributeValue(u"f", nullptr)), 2000u);

    // Children: insertion positions, search by name, removal.
    root->CreateChild(u"b", u32(-1));
    root->CreateChild(u"c", 1);
    root->CreateChild(u"a", 0);
    root->CreateChild(u"b", u32(-1))->SetText(u"second b");
    EXPECT_EQ(Dump(root).substr(Dump(root).find('\n') + 1),
              "  [a]\n  [b]\n  [c]\n  [b] text=<second b>\n");
    EXPECT_EQ(root->CountChildren(u"b"), 2u);
    EXPECT_EQ(root->FindChild(u"b"), root->GetChild(1));
    u32 index = 2;
    EXPECT_EQ(root->FindChildFrom(u"b", &index), root->GetChild(3));
    EXPECT_EQ(index, 4u);
    EXPECT_EQ(root->FindChildFrom(u"b", &index), nullptr);
    EXPECT_EQ(index, 4u);
    root->RemoveChild(u"b");
    EXPECT_EQ(root->GetChildCount(), 3u);
    EXPECT_EQ(U8(root->GetChild(2)->GetText()), "second b");

    CXmlNode* other = XmlNodeCreate();
    root->MoveChild(0, other, 0);
    EXPECT_EQ(U8(other->GetChild(0)->GetName()), "a");
    EXPECT_EQ(root->GetChildCount(), 2u);
    XmlNodeFree(other);
    XmlNodeFree(root);
    XmlNodeFree(nullptr);
}

TEST(Xml, LoadedTreesChangeLikeBuiltOnes) {
    // Both readers build their trees in one block of memory; every change
    // of a loaded tree, and moving a node out of it, must still work.
    for (bool binary : {false, true}) {
        Parsed p;
        Parse("<r a='1' b='2'><x k='v'>t</x><y/><x/></r>", &p);
        ASSERT_NE(p.root, nullptr);
        CXmlNode* root = p.root;
        if (binary) {
            Parse(WriteBinary(p.root), &p);  // the binary copy is the one changed
            XmlNodeFree(root);
            root = p.root;
        }
        root->SetName(u"root");
        root->SetAttribute(u"a", u"%s", u"changed");
        root->SetAttribute(u"c", u"%s", u"added");
        root->RemoveAttribute(u"b");
        root->CreateChild(u"first", 0);
        root->CreateChild(u"last", u32(-1))->SetText(u"end");
        root->RemoveChild(u"y");
        CXmlNode* x = root->FindChild(u"x");
        x->SetText(u"longer text than before");
        x->SetAttribute(u"k", u"%s", u"w");
        x->CreateChild(u"inner", u32(-1));  // a text element gains a child
        CXmlNode* other = XmlNodeCreate();
        other->SetName(u"other");
        root->MoveChild(1, other, 0);  // the loaded x leaves its tree as a copy
        EXPECT_EQ(Dump(root), "[root] a=<changed> c=<added>\n  [first]\n  [x]\n  [last] text=<end>\n");
        XmlNodeFree(root);
        p.root = nullptr;
        EXPECT_EQ(Dump(other), "[other]\n  [x] k=<w> text=<longer text than before>\n    [inner]\n") << binary;
        XmlNodeFree(other);
    }
}

TEST(Xml, ContractBreachesAreEngineAssertions) {
    CXmlNode* root = XmlNodeCreate();
    root->CreateChild(u"a", u32(-1));
    EXPECT_ENGINE_ASSERT(root->GetChild(1), "index < m_child.Count\\(\\)");
    EXPECT_ENGINE_ASSERT(root->CreateChild(u"b", 2), "insertBefore <= m_child.Count\\(\\)");
    XmlNodeFree(root);
}

// ---------------------------------------------------------------------------
// [SECTION] The binary form
// ---------------------------------------------------------------------------

TEST(XmlBinary, LayoutOfSmallTrees) {
    CXmlNode* root = XmlNodeCreate();
    root->SetName(u"a");
    EXPECT_EQ(WriteBinary(root), std::string("bxml\x0E\0\0\0\0\0\0\0\0\0a\0", 16));
    // Text flag (empty text too), shared strings stored once.
    root->SetText(u"");
    root->SetAttribute(u"k", u"%s", u"v");
    root->SetAttribute(u"j", u"%s", u"v");
    EXPECT_EQ(WriteBinary(root), std::string("bxml\x22\0\0\0"
                                             "\x42\0" "\0\0\0\0" "\2\0\0\0"
                                             "\3\0\0\0" "\5\0\0\0" "\7\0\0\0" "\5\0\0\0"
                                             "a\0\0k\0v\0j\0",
                                             43));
    XmlNodeFree(root);
}

TEST(XmlBinary, ShortAndLongFormsAtTheirBoundaries) {
    for (u32 attributes : {63u, 64u}) {
        for (u32 children : {255u, 256u}) {
            CXmlNode* root = XmlNodeCreate();
            root->SetName(u"r");
            for (u32 i = 0; i < attributes; ++i)
                root->SetAttribute(W(("a" + std::to_string(i)).c_str()).c_str(), u"%u", i);
            for (u32 i = 0; i < children; ++i)
                root->CreateChild(u"c", u32(-1));
            std::string data = WriteBinary(root);
            bool longForm = attributes == 64 || children == 256;
            EXPECT_EQ(byte(data[8]), longForm ? 0x80 : attributes) << attributes << " " << children;
            Parsed p;
            Parse(data, &p);
            EXPECT_EQ(Dump(p.root), Dump(root));
            XmlNodeFree(root);
        }
    }
}

TEST(XmlBinary, KeepsCharactersBeyondLatin1AndReadsOneBytePerUnitFiles) {
    CXmlNode* root = XmlNodeCreate();
    root->SetName(u"\u03a9");
    root->SetText(u"\u4e00 \u4f00 \U0001F600 \u00e9");
    root->SetAttribute(u"a", u"%s", u"\u0141");
    root->SetAttribute(u"b", u"%s", u"\u0241");  // same low byte as U+0141
    Parsed p;
    Parse(WriteBinary(root), &p);
    EXPECT_EQ(Dump(p.root), Dump(root));
    XmlNodeFree(root);

    // A string stored one byte per unit (not UTF-8) reads one unit per byte.
    std::string old("bxml\x12\0\0\0\x40\0\0\0\0\0\x03\0\0\0" "n\xE9\0" "\xE9t\xE9\0", 25);
    Parsed q;
    Parse(old, &q);
    ASSERT_NE(q.root, nullptr);
    EXPECT_EQ(U8(q.root->GetName()), "n\xC3\xA9");
    EXPECT_EQ(U8(q.root->GetText()), "\xC3\xA9t\xC3\xA9");
}

// Strings named out of table order, again, and from inside another string:
// each reads as the bytes from its offset to the terminator (valid UTF-8
// decoded, anything else one unit per byte), whatever was read before.
TEST(XmlBinary, StringsReadInAnyOrderAndFromInsideOtherStrings) {
    // Table at 26: "ab\xC3\xA9z" at 0, "xy" at 6. The root names "xy" first,
    // its text starts inside the two-byte sequence (offset 3), its attribute
    // name inside the first string (offset 1), its value the first string.
    const std::string file("bxml\x1A\0\0\0"
                           "\x41\0" "\x06\0\0\0" "\x03\0\0\0" "\x01\0\0\0" "\0\0\0\0"
                           "ab\xC3\xA9z\0" "xy\0",
                           35);
    Parsed p;
    Parse(file, &p);
    ASSERT_NE(p.root, nullptr);
    EXPECT_EQ(U8(p.root->GetName()), "xy");
    EXPECT_EQ(U8(p.root->GetText()), "\xC2\xA9z");   // 0xA9 alone is no UTF-8: one unit
    ASSERT_EQ(p.root->GetAttributeCount(), 1u);
    const wchar* name = nullptr;
    const wchar* value = nullptr;
    p.root->GetAttribute(0, &name, &value);
    EXPECT_EQ(U8(name), "b\xC3\xA9z");
    EXPECT_EQ(U8(value), "ab\xC3\xA9z");
}

TEST(XmlBinary, DamagedDataFailsBeforeAllocating) {
    std::string good("bxml\x0E\0\0\0\0\0\0\0\0\0a\0", 16);
    struct Case {
        std::string data;
        u32 line;  // 0: rejected at the header, unlogged
    } cases[] = {
        {good.substr(0, 15) + "x", 0},                                   // last byte not 0
        {std::string("bxml\x11\0\0\0\0\0\0\0\0\0a\0", 16), 0},           // table past the end
        {std::string("bxml\x08\0\0\0\0\0\0\0\0\0a\0", 16), 1},           // no room for the root
        {std::string("bxml\x0E\0\0\0\0\0\x02\0\0\0a\0", 16), 1},         // name offset == size
        {std::string("bxml\x0E\0\0\0\0\0\xFF\xFF\xFF\xFF" "a\0", 16), 1},  // far beyond
        {std::string("bxml\x0E\0\0\0\0\x05\0\0\0\0a\0", 16), 1},         // 5 children, no records
        {std::string("bxml\x0E\0\0\0\x3F\0\0\0\0\0a\0", 16), 1},         // 63 attributes, none there
        // Long form counts of 2^32 - 1.
        {std::string("bxml\x15\0\0\0\x80\xFF\xFF\xFF\xFF\0\0\0\0\0\0\0\0a\0", 23), 1},
        {std::string("bxml\x15\0\0\0\x80\0\0\0\0\xFF\xFF\xFF\xFF\0\0\0\0a\0", 23), 1},
    };
    for (const Case& c : cases) {
        Parsed p;
        Parse(c.data, &p);
        EXPECT_EQ(p.root, nullptr) << testing::PrintToString(c.data);
        EXPECT_EQ(p.line, c.line) << testing::PrintToString(c.data);
    }
    Parsed p;
    Parse(good, &p);
    EXPECT_EQ(Dump(p.root), "[a]\n");
}

namespace {

// The bxml bytes of one root record in the long form naming each table
// offset in `names` and `values` as its attribute pairs.
std::string BinaryRootNaming(const std::string& table, const std::vector<u32>& names, const std::vector<u32>& values) {
    auto u32le = [](u32 v) {
        std::string s(4, '\0');
        for (int i = 0; i < 4; ++i)
            s[i] = char(v >> (8 * i));
        return s;
    };
    std::string records = std::string(1, '\x80') + u32le(u32(names.size())) + u32le(0) + u32le(0);
    for (size_t i = 0; i < names.size(); ++i)
        records += u32le(names[i]) + u32le(values[i]);
    return "bxml" + u32le(u32(8 + records.size())) + records + table;
}

// What the string at a table offset reads as: the bytes up to the
// terminator, decoded as UTF-8 when they are, one unit per byte otherwise.
std::u16string BinaryStringAt(const std::string& table, u32 offset) {
    std::string bytes(table.c_str() + offset);
    std::u16string out(bytes.size(), u'\0');
    i64 units = XmlUtf8Decode(out.data(), reinterpret_cast<const byte*>(bytes.data()), u32(bytes.size()), nullptr);
    if (units < 0) {
        for (size_t i = 0; i < bytes.size(); ++i)
            out[i] = byte(bytes[i]);
        units = i64(bytes.size());
    }
    out.resize(size_t(units));
    return out;
}

}  // namespace

// Every offset of a table read at once, in and out of order, many times:
// strings of every length around the 16-byte blocks the table is decoded in
// and around the one-byte length the reader keeps (254 units and more),
// UTF-8 of two to four bytes (to fewer units than bytes), bytes that are no
// UTF-8 across a block edge, an empty string, strings after the last whole
// block, and offsets inside strings (from more than the inner strings'
// cache holds).
TEST(XmlBinary, EveryOffsetOfATableReadsAsItsBytesDecodedAlone) {
    std::string table;
    table += "name";
    table += '\0';
    table += std::string(13, 'a') + "\xE2\x82\xAC" + "tail";  // a sequence across the first block edge
    table += '\0';
    for (u32 n : {253u, 254u, 255u, 300u}) {
        table += std::string(n, 'x');
        table += '\0';
    }
    table += "\xC3\xA9";  // 254 two-byte characters: 508 bytes, 254 units
    for (int i = 1; i < 254; ++i)
        table += "\xC3\xA9";
    table += '\0';
    table += "\xF0\x9F\x98\x80 astral \xF0\x9F\x98\x80";
    table += '\0';
    table += std::string(15, 'b') + "\xE9\xE9" + "latin";  // no UTF-8: one unit per byte
    table += '\0';
    table += "\xC3\xA9\xE9xyz";  // UTF-8 first, then a byte that is none
    table += '\0';
    table += '\0';  // the empty string
    table += "G\xC3\xBC\xC3\x9F" "e";
    table += '\0';
    table += "end";
    table += '\0';
    ASSERT_GT(table.size() % 16, 4u);  // the last strings lie after the last whole block

    std::vector<u32> names, values;
    for (u32 o = 0; o < table.size(); ++o) {
        names.push_back(o);
        values.push_back(u32(table.size()) - 1 - o);  // backwards
    }
    for (u32 o = 0; o < table.size(); o += 7) {
        names.push_back(0);
        values.push_back(o);  // again, later
    }
    Parsed p;
    Parse(BinaryRootNaming(table, names, values), &p);
    ASSERT_NE(p.root, nullptr) << p.error;
    ASSERT_EQ(p.root->GetAttributeCount(), names.size());
    for (u32 i = 0; i < names.size(); ++i) {
        const wchar* name = nullptr;
        const wchar* value = nullptr;
        p.root->GetAttribute(i, &name, &value);
        ASSERT_EQ(std::u16string(name), BinaryStringAt(table, names[i])) << "attribute " << i << " name";
        ASSERT_EQ(std::u16string(value), BinaryStringAt(table, values[i])) << "attribute " << i << " value";
        // The lengths the tree keeps (writers use them) agree.
        ASSERT_EQ(p.root->Attributes()[i].name.m_length, BinaryStringAt(table, names[i]).size()) << i;
        ASSERT_EQ(p.root->Attributes()[i].value.m_length, BinaryStringAt(table, values[i]).size()) << i;
    }
}

// Many nodes name one stored string: each reads it, and a change to one of
// them (name, text, attribute) leaves the others as they were.
TEST(XmlBinary, NodesThatShareAStringChangeApart) {
    CXmlNode* tree = XmlNodeCreate();
    tree->SetName(u"same");
    for (int i = 0; i < 3; ++i) {
        CXmlNode* child = tree->CreateChild(u"same", u32(-1));
        child->SetText(u"same");
        child->SetAttributeText(u"same", u"same");
    }
    Parsed p;
    Parse(WriteBinary(tree), &p);
    XmlNodeFree(tree);
    ASSERT_NE(p.root, nullptr) << p.error;
    CXmlNode* first = p.root->GetChild(0);
    first->SetName(u"other");
    first->SetText(u"changed text");
    first->SetAttributeText(u"same", u"changed value");
    p.root->GetChild(1)->SetAttributeText(u"added", u"same");
    EXPECT_EQ(Dump(p.root), "[same]\n"
                            "  [other] same=<changed value> text=<changed text>\n"
                            "  [same] same=<same> added=<same> text=<same>\n"
                            "  [same] same=<same> text=<same>\n");
}

// Random trees of random strings (every kind of character, lengths across
// the blocks and the length byte, many of them shared) read back as written.
TEST(XmlBinary, RandomTreesReadBackAsWritten) {
    u64 state = 12345;
    auto next = [&state](u32 below) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return u32((state >> 33) % below);
    };
    auto randomString = [&]() {
        std::u16string s;
        u32 length = next(4) == 0 ? 240 + next(40) : next(40);
        static const char16_t kinds[] = {u'a', u'\u00e9', u'\u20ac', u'\uffff', u'\x7f'};
        while (s.size() < length) {
            u32 kind = next(7);
            if (kind < 5)
                s += char16_t(kinds[kind] + (kind == 0 ? next(26) : 0));
            else if (kind == 5)
                s += u"\U0001F600";
            else
                s += char16_t(0xD800 + next(0x400));  // a lone high surrogate
        }
        return s;
    };
    for (int round = 0; round < 20; ++round) {
        std::vector<std::u16string> pool;
        for (int i = 0; i < 12; ++i)
            pool.push_back(randomString());
        auto pick = [&]() { return next(3) == 0 ? randomString() : pool[next(u32(pool.size()))]; };
        CXmlNode* root = XmlNodeCreate();
        root->SetName(pick().c_str());
        std::vector<CXmlNode*> nodes{root};
        for (int i = 0; i < 60; ++i) {
            CXmlNode* parent = nodes[next(u32(nodes.size()))];
            if (parent->GetText())
                continue;
            CXmlNode* node = parent->CreateChild(pick().c_str(), u32(-1));
            for (u32 a = next(5); a > 0; --a)
                node->SetAttributeText((pick() + char16_t(u'0' + a)).c_str(), pick().c_str());
            if (next(3) == 0)
                node->SetText(pick().c_str());
            else
                nodes.push_back(node);
        }
        const std::string binary = WriteBinary(root);
        Parsed p;
        Parse(binary, &p);
        EXPECT_EQ(Dump(p.root), Dump(root)) << "round " << round;
        // Written again (from the lengths the tree keeps): the same bytes.
        EXPECT_TRUE(p.root && WriteBinary(p.root) == binary) << "round " << round;
        XmlNodeFree(root);
    }
}

// A file cut anywhere inside its records (the table kept whole and the
// header naming it) and a file with any byte of its records replaced fail
// with the parse error on line 1 or read a tree; nothing reads outside the
// data (the sanitizer build checks).
TEST(XmlBinary, CutOrDamagedRecordsFailWithAParseError) {
    Parsed good;
    Parse("<r a='1' b='2'><x k='v'>t</x><y/><x k='\xC3\xA9'/></r>", &good);
    ASSERT_NE(good.root, nullptr);
    const std::string file = WriteBinary(good.root);
    const u32 tableStart = u32(byte(file[4])) | u32(byte(file[5])) << 8;
    const std::string table = file.substr(tableStart);
    for (u32 cut = 8; cut < tableStart; ++cut) {
        std::string data = file.substr(0, cut) + table;
        data[4] = char(cut);
        data[5] = char(cut >> 8);
        Parsed p;
        Parse(data, &p);
        EXPECT_EQ(p.root, nullptr) << cut;
        EXPECT_EQ(p.error, "parse error") << cut;
        EXPECT_EQ(p.line, 1u) << cut;
    }
    for (u32 at = 8; at < tableStart; ++at) {
        for (int value : {0x00, 0x7F, 0x80, 0xFF}) {
            std::string data = file;
            data[at] = char(value);
            Parsed p;
            Parse(data, &p);
            if (!p.root) {
                EXPECT_EQ(p.error, "parse error") << at << " " << value;
                EXPECT_EQ(p.line, 1u) << at << " " << value;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// [SECTION] Files
// ---------------------------------------------------------------------------

TEST(XmlFile, SavedTextAndBinaryLoadBackUnderANonAsciiPath) {
    char tmpl[] = "/tmp/zx-xml-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    Parsed p;
    Parse(kRich, &p);
    ASSERT_NE(p.root, nullptr);
    std::u16string textPath = W((dir + "/d\xC3\xA9j\xC3\xA0.xml").c_str());
    std::u16string binaryPath = W((dir + "/\xE6\x97\xA5.bxml").c_str());
    EXPECT_TRUE(p.root->SaveText(textPath.c_str()));
    EXPECT_TRUE(p.root->SaveBinary(binaryPath.c_str()));
    CXmlNode* text = XmlLoadFile(textPath.c_str());
    CXmlNode* binary = XmlLoadFile(binaryPath.c_str());
    EXPECT_EQ(Dump(text), kRichDump);
    EXPECT_EQ(Dump(binary), kRichDump);
    XmlNodeFree(text);
    XmlNodeFree(binary);

    // A missing file: null, no log line; a save into a missing folder:
    // false, the file and the reason in the log; a bad file: the path and
    // line in the log.
    LogCapture log;
    EXPECT_EQ(XmlLoadFile(W((dir + "/missing.xml").c_str()).c_str()), nullptr);
    EXPECT_FALSE(p.root->SaveText(W((dir + "/no/such/dir.xml").c_str()).c_str()));
    std::u16string badPath = W((dir + "/bad.xml").c_str());
    CXmlNode* bad = XmlNodeCreate();
    bad->SetName(u"a b");  // written as it stands: reads back as a broken tag
    bad->CreateChild(u"c", u32(-1));
    EXPECT_TRUE(bad->SaveText(badPath.c_str()));
    XmlNodeFree(bad);
    EXPECT_EQ(XmlLoadFile(badPath.c_str()), nullptr);
    EXPECT_EQ(log.All(), "Cannot save '" + dir + "/no/such/dir.xml': No such file or directory\n"
                         "Xml: " + dir + "/bad.xml(1) : parse error\n");
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
}

TEST(Xml, WritersRefuseTreesNoReaderWouldLoadAndNeverRecurse) {
    // Built trees of 512 levels write and read back; deeper ones are refused
    // (buffer unchanged, logged), however deep, and saving fails too.
    for (u32 depth : {XML_MAX_DEPTH, XML_MAX_DEPTH + 1, 25000u, 200000u}) {
        CXmlNode* root = XmlNodeCreate();
        root->SetName(u"d");
        CXmlNode* node = root;
        for (u32 i = 1; i < depth; ++i)
            node = node->CreateChild(u"d", u32(-1));
        node->SetText(u"leaf");
        EXPECT_EQ(XmlNodeDepth(root), std::min(depth, XML_MAX_DEPTH + 1));
        EXPECT_EQ(XmlNodeDepth(root, depth), depth);
        LogCapture log;
        TArray<byte> text, binary;
        text.Add(0);  // a terminated, empty buffer
        bool wroteText = root->WriteText(&text);
        bool wroteBinary = root->WriteBinary(&binary);
        if (depth <= XML_MAX_DEPTH) {
            ASSERT_TRUE(wroteText && wroteBinary) << log.All();
            for (const TArray<byte>* data : {&text, &binary}) {
                Parsed p;
                Parse(std::string(reinterpret_cast<const char*>(data->Ptr()), data->Count()), &p);
                ASSERT_NE(p.root, nullptr) << p.error;
                EXPECT_EQ(XmlNodeDepth(p.root, depth), depth);
            }
            // The last line: the root's end tag, not indented.
            std::string written(reinterpret_cast<const char*>(text.Ptr()));
            EXPECT_EQ(written.substr(written.size() - 5), "</d>\n");
            EXPECT_NE(written.find("\n" + std::string(4 * (depth - 1), ' ') + "<d>leaf</d>\n"), std::string::npos);
        } else {
            EXPECT_FALSE(wroteText);
            EXPECT_FALSE(wroteBinary);
            EXPECT_EQ(text.Count(), 1u);
            EXPECT_EQ(binary.Count(), 0u);
            EXPECT_NE(log.All().find("Xml: a tree nested more than 512 elements deep is not written"),
                      std::string::npos);
        }
        XmlNodeFree(root);
    }
}

TEST(Xml, AttributeLookupsStayRightWithManyAttributes) {
    // Past a few attributes lookups go through an index; the whole list
    // must behave as the plain search does: the first of repeated names
    // wins, set replaces in place, removal shifts the rest.
    CXmlNode* node = XmlNodeCreate();
    node->SetName(u"many");
    const u32 kCount = 100000;  // seconds per thousand lookups when each walks the list
    wchar name[32], value[32];
    for (u32 i = 0; i < kCount; ++i) {
        StrPrintf(name, 32, u"a%u", i);
        StrPrintf(value, 32, u"%u", i * 3);
        node->SetAttributeText(name, value);
    }
    ASSERT_EQ(node->GetAttributeCount(), kCount);
    node->SetAttributeText(u"a7", u"seven");  // replaced in place
    EXPECT_EQ(node->GetAttributeCount(), kCount);
    const wchar* got = nullptr;
    node->GetAttribute(7, nullptr, &got);
    EXPECT_EQ(U8(got), "seven");
    EXPECT_EQ(U8(node->GetAttributeValue(u"a99999", nullptr)), "299997");
    EXPECT_EQ(node->GetAttributeValue(u"b1", u"none"), std::u16string(u"none"));
    node->RemoveAttribute(u"a10");
    EXPECT_EQ(node->GetAttributeCount(), kCount - 1);
    EXPECT_EQ(node->GetAttributeValue(u"a10", nullptr), nullptr);
    EXPECT_EQ(U8(node->GetAttributeValue(u"a11", nullptr)), "33");
    node->GetAttribute(10, &got, nullptr);
    EXPECT_EQ(U8(got), "a11");
    node->SetAttributeText(u"a10", u"back");  // appended at the end
    node->GetAttribute(kCount - 1, &got, nullptr);
    EXPECT_EQ(U8(got), "a10");
    EXPECT_EQ(U8(node->GetAttributeValue(u"a10", nullptr)), "back");
    for (u32 i = 0; i < kCount; i += 997) {
        StrPrintf(name, 32, u"a%u", i);
        StrPrintf(value, 32, u"%u", i * 3);
        const wchar* expect = i == 7 ? u"seven" : i == 10 ? u"back" : value;
        EXPECT_EQ(U8(node->GetAttributeValue(name, nullptr)), U8(expect)) << i;
    }
    XmlNodeFree(node);

    // A loaded element with a repeated name among many: the first counts,
    // before and after more are added.
    std::string doc = "<e";
    for (u32 i = 0; i < 40; ++i)
        doc += " k" + std::to_string(i % 30) + "='" + std::to_string(i) + "'";
    doc += "/>";
    Parsed p;
    Parse(doc, &p);
    ASSERT_NE(p.root, nullptr) << p.error;
    EXPECT_EQ(U8(p.root->GetAttributeValue(u"k5", nullptr)), "5");
    p.root->SetAttributeText(u"k5", u"five");
    EXPECT_EQ(U8(p.root->GetAttributeValue(u"k5", nullptr)), "five");
    p.root->GetAttribute(35, nullptr, &got);
    EXPECT_EQ(U8(got), "35");  // the later repeat keeps its value
    p.root->SetAttributeText(u"new", u"n");
    EXPECT_EQ(U8(p.root->GetAttributeValue(u"new", nullptr)), "n");
    EXPECT_EQ(U8(p.root->GetAttributeValue(u"k29", nullptr)), "29");
}

TEST(Xml, ValuesTextsNamesAndLinesAtEveryLengthAndPlace) {
    // The reader scans plain text 16 bytes at a time and takes the full
    // path for anything else: every length to 40 with a special character
    // at every place reads as the full path does.
    struct Special {
        const char* source;   // as written in the document
        const char* decoded;  // as UTF-8 in the tree
    } specials[] = {
        {"", ""}, {"&amp;", "&"}, {"\xC3\xA9", "\xC3\xA9"}, {">", ">"}, {"'", "'"}, {"\n", "\n"}, {"<", "<"},
    };
    for (u32 length = 0; length <= 40; ++length) {
        for (const Special& sp : specials) {
            for (u32 at = 0; at <= length; at += 7) {
                std::string plain(length, 'x');
                if (at == 0 && std::string(sp.source) == "<")
                    continue;  // content that starts with "<" is an element
                std::string source = plain.substr(0, at) + sp.source + plain.substr(at);
                std::string expect = plain.substr(0, at) + sp.decoded + plain.substr(at);
                std::string name = "n" + std::string(length, 'm');
                // A value (no "<" in values), a text, and a line count after both.
                std::string value = std::string(sp.source) == "<" ? "x" : source;
                std::string doc = "<r>\n<" + name + " v=\"" + value + "\">" + source + "</" + name + ">\n<after/>\n</r>";
                Parsed p;
                Parse(doc, &p);
                ASSERT_NE(p.root, nullptr) << doc << ": " << p.error << " line " << p.line;
                const IXmlNode* e = p.root->GetChild(0);
                EXPECT_EQ(U8(e->GetName()), name);
                EXPECT_EQ(U8(e->GetAttributeValue(u"v", nullptr)), std::string(sp.source) == "<" ? "x" : expect) << doc;
                // Content of white space only is no text.
                bool blank = expect.find_first_not_of(" \n") == std::string::npos;
                EXPECT_EQ(U8(e->GetText()), blank ? "(null)" : expect) << doc;
                u32 lines = 3 + (std::string(sp.decoded) == "\n" ? 2 : 0);
                EXPECT_EQ(p.root->GetChild(1)->GetLine(), lines) << doc;
                // A mismatched end tag of the same length still fails.
                std::string bad = doc;
                bad[bad.find("</" + name) + 2 + length] = 'z';
                Parsed b;
                Parse(bad, &b);
                EXPECT_EQ(b.root, nullptr) << bad;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// [SECTION] The reader's fast paths at block edges
// ---------------------------------------------------------------------------

namespace {

// Parses from a heap block of exactly the document's size, so that a read
// past its end is caught under the sanitizers.
void ParseExact(const std::string& text, Parsed* p) {
    std::vector<byte> exact(text.begin(), text.end());
    const char* error = nullptr;
    p->root = XmlParse(exact.empty() ? nullptr : exact.data(), u32(exact.size()), nullptr, &error, &p->line);
    p->error = error ? error : "";
}

// The line of byte `pos`: one more than the CRs and the LFs not after a CR
// before it.
u32 LineOf(const std::string& text, size_t pos) {
    u32 line = 1;
    for (size_t i = 0; i < pos; ++i)
        line += text[i] == '\r' || (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'));
    return line;
}

// Small deterministic generator.
struct Lcg {
    u32 s;
    u32 Next() {
        s = s * 1103515245u + 12345u;
        return s >> 8;
    }
};

}  // namespace

TEST(XmlFastPaths, PlainRunsEndWhereverTheirFirstSpecialByteLies) {
    // Values and texts are scanned and widened 16 bytes at a time; what
    // ends a plain run (an entity, a character beyond ASCII, a line break
    // kept as it is) may lie at any offset of a block, the run may start
    // at any alignment and end within the last 16 bytes of the data.
    struct Special {
        const char* source;
        const char* decoded;
    } specials[] = {
        {"&amp;", "&"}, {"&lt;", "<"}, {"&quot;", "\""}, {"\xC3\xA9", "\xC3\xA9"}, {"\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, {"\r\n", "\r\n"}, {"'", "'"},
    };
    for (u32 pad : {0u, 1u, 5u, 15u}) {
        for (u32 length = 0; length <= 34; ++length) {
            for (const Special& sp : specials) {
                for (u32 at = 0; at <= length; ++at) {
                    std::string plain;
                    for (u32 i = 0; i < length; ++i)
                        plain += char('a' + (i * 7 + length) % 26);
                    std::string source = plain.substr(0, at) + sp.source + plain.substr(at);
                    std::string expect = plain.substr(0, at) + sp.decoded + plain.substr(at);
                    // Nothing after the element (the run ends near the end of
                    // the data), or a sibling after it.
                    for (bool last : {true, false}) {
                        std::string doc = std::string(pad, ' ') + "<e v=\"" + source + "\">" + source + "</e>";
                        if (!last)
                            doc = "<r>" + doc + "<after k='x'/></r>";
                        Parsed p;
                        ParseExact(doc, &p);
                        ASSERT_NE(p.root, nullptr) << doc << ": " << p.error;
                        const IXmlNode* e = last ? p.root : p.root->GetChild(0);
                        EXPECT_EQ(U8(e->GetAttributeValue(u"v", nullptr)), expect) << doc;
                        // Content of white space only is no text.
                        bool blank = expect.find_first_not_of(" \r\n") == std::string::npos;
                        EXPECT_EQ(U8(e->GetText()), blank ? "(null)" : expect) << doc;
                        if (!last) {
                            EXPECT_EQ(p.root->GetChild(1)->GetLine(), LineOf(doc, doc.find("<after"))) << doc;
                        }
                    }
                }
            }
        }
    }
}

TEST(XmlFastPaths, BadBytesFailAtEveryOffsetOfARun) {
    // A byte that is no UTF-8 (or 0xFF, read as the end) at every offset of
    // a value, a text and a name fails the load on its own line, whatever
    // plain bytes come before it in the same block.
    struct Bad {
        std::string bytes;
        const char* error;
    } bads[] = {
        {"\x80", "invalid UTF-8"},     {"\xC3x", "invalid UTF-8"},       {"\xE2\x82x", "invalid UTF-8"},
        {"\xC0\xAF", "invalid UTF-8"}, {"\xF4\x90\x80\x80", "invalid UTF-8"}, {std::string(1, '\0'), "invalid UTF-8"},
        {"\xFF", "parse error"},
    };
    for (const Bad& bad : bads) {
        for (u32 length = 1; length <= 33; ++length) {
            for (u32 at = 0; at < length; ++at) {
                std::string plain(length, 'q');
                std::string run = plain.substr(0, at) + bad.bytes + plain.substr(at);
                const std::string where[] = {
                    "<r>\n<e v=\"" + run + "\"/>\n</r>",
                    "<r>\n<e>" + run + "</e>\n</r>",
                    "<r>\n<n" + run + " k='1'/>\n</r>",
                };
                for (u32 w = 0; w < 3; ++w) {
                    // 0xFF ends a name: the rest is then no attribute list.
                    if (w == 2 && bad.bytes == "\xFF")
                        continue;
                    Parsed p;
                    ParseExact(where[w], &p);
                    EXPECT_EQ(p.root, nullptr) << where[w];
                    EXPECT_EQ(p.error, bad.error) << where[w];
                    EXPECT_EQ(p.line, 2u) << where[w];
                }
            }
        }
    }
}

TEST(XmlFastPaths, LinesOfElementsAfterEveryMixOfBreaks) {
    // Elements apart by runs of spaces and every kind of line break, short
    // and long, with CR LF pairs split across 16-byte blocks; a CR met late
    // in the document changes how the rest is counted.
    const char* const breaks[] = {" ", "\n", "\r", "\r\n", "\t", "  \n  "};
    Lcg gen{42};
    for (u32 doc = 0; doc < 300; ++doc) {
        bool crs = doc % 3 != 0;  // a third of the documents hold no CR at all
        std::string text = "<r>";
        std::vector<size_t> starts;
        for (u32 e = 0; e < 30; ++e) {
            u32 gap = gen.Next() % (e % 7 == 6 ? 90 : 20);
            for (u32 i = 0; i < gap; ++i) {
                const char* piece = breaks[gen.Next() % 6];
                if (!crs && std::strchr(piece, '\r'))
                    piece = "\n";
                text += piece;
            }
            starts.push_back(text.size());
            text += "<e" + std::to_string(e % 4) + " a='" + std::string(gen.Next() % 20, 'x') + "'/>";
        }
        text += "\n</r>";
        Parsed p;
        ParseExact(text, &p);
        ASSERT_NE(p.root, nullptr) << p.error;
        ASSERT_EQ(p.root->GetChildCount(), starts.size());
        for (u32 e = 0; e < starts.size(); ++e)
            EXPECT_EQ(p.root->GetChild(e)->GetLine(), LineOf(text, starts[e])) << "document " << doc << " element " << e;
        // The same document broken after its last element: the failure's line.
        std::string broken = text.substr(0, text.size() - 5) + "<bad k=v/></r>";
        Parsed b;
        ParseExact(broken, &b);
        EXPECT_EQ(b.root, nullptr);
        EXPECT_EQ(b.line, LineOf(broken, broken.find("k=v") + 2)) << "document " << doc;
    }
}

TEST(XmlFastPaths, NamesThatShareTheirFirstBytesOrFollowEachOtherInNewOrders) {
    // Names are guessed from their first two bytes and from the name that
    // came before them last time; every guess is confirmed against the
    // bytes, so names alike in their first bytes, longer or shorter ones
    // and attributes in a new order all read as written.
    std::string doc = "<root>\n";
    const char* const names[] = {"na", "nam", "name", "names", "namespace_prefix_x", "n", "nb"};
    Lcg gen{7};
    std::vector<std::vector<std::pair<std::string, std::string>>> expect;
    for (u32 e = 0; e < 200; ++e) {
        std::string element = names[gen.Next() % 7];
        doc += "  <" + element;
        std::vector<std::pair<std::string, std::string>> attributes;
        u32 count = gen.Next() % 5;
        for (u32 a = 0; a < count; ++a) {
            std::string name = names[gen.Next() % 7];
            std::string value = std::to_string(gen.Next() % 100000);
            doc += " " + name + "=\"" + value + "\"";
            attributes.push_back({name, value});
        }
        doc += "></" + element + ">\n";
        attributes.insert(attributes.begin(), {"", element});
        expect.push_back(attributes);
    }
    doc += "</root>";
    Parsed p;
    ParseExact(doc, &p);
    ASSERT_NE(p.root, nullptr) << p.error;
    ASSERT_EQ(p.root->GetChildCount(), expect.size());
    for (u32 e = 0; e < expect.size(); ++e) {
        const IXmlNode* child = p.root->GetChild(e);
        EXPECT_EQ(U8(child->GetName()), expect[e][0].second) << e;
        ASSERT_EQ(child->GetAttributeCount() + 1, expect[e].size()) << e;
        for (u32 a = 1; a < expect[e].size(); ++a) {
            const wchar *name, *value;
            child->GetAttribute(a - 1, &name, &value);
            EXPECT_EQ(U8(name), expect[e][a].first) << e;
            EXPECT_EQ(U8(value), expect[e][a].second) << e;
        }
        EXPECT_EQ(child->GetLine(), e + 2);
    }

    // End tags that differ from a guessed name only past its bytes or in
    // its last byte, names of 15 to 17 bytes, and names at the very end.
    struct Case {
        std::string text;
        bool loads;
    } cases[] = {
        {"<r><name/><name></nam></r>", false},
        {"<r><name/><nam></name></r>", false},
        {"<r><name/><names></names></r>", true},
        {"<r><name/><namf></namf></r>", true},
        {"<r><abcdefghijklmno/><abcdefghijklmno></abcdefghijklmnp></r>", false},
        {"<r><abcdefghijklmnop/><abcdefghijklmnop></abcdefghijklmnop></r>", true},
        {"<r><abcdefghijklmnopq/><abcdefghijklmnopq></abcdefghijklmnopq ></r>", true},
        {"<r><name k='1'/><name k='2' kk='3'/><name kk='4' k='5'/></r>", true},
        {"<name></name>", true},
        {"<name></nam>", false},
        {"<n/>", true},
    };
    for (const Case& c : cases) {
        Parsed q;
        ParseExact(c.text, &q);
        EXPECT_EQ(q.root != nullptr, c.loads) << c.text;
    }
    Parsed order;
    ParseExact("<r><name k='1'/><name k='2' kk='3'/><name kk='4' k='5'/></r>", &order);
    ASSERT_NE(order.root, nullptr);
    EXPECT_EQ(Dump(order.root), "[r]\n  [name] k=<1>\n  [name] k=<2> kk=<3>\n  [name] kk=<4> k=<5>\n");
}

TEST(XmlFastPaths, LongAttributeListsAndManyElementsKeepEverythingInOrder) {
    // An element's attributes are read straight into their list, which
    // moves when the storage in hand runs out: a list longer than any piece
    // of it, and lists that cross pieces at every point among thousands of
    // elements, keep their order and values.
    std::string doc = "<root";
    for (u32 i = 0; i < 5000; ++i)
        doc += " a" + std::to_string(i) + "='" + std::string(i % 23, char('a' + i % 26)) + "'";
    doc += ">\n";
    for (u32 e = 0; e < 20000; ++e)
        doc += "<k t='" + std::to_string(e) + "' v='" + std::string(e % 37, 'v') + "' id='" + std::to_string(e * 7) + "'/>\n";
    doc += "</root>";
    Parsed p;
    ParseExact(doc, &p);
    ASSERT_NE(p.root, nullptr) << p.error;
    ASSERT_EQ(p.root->GetAttributeCount(), 5000u);
    for (u32 i = 0; i < 5000; ++i) {
        const wchar *name, *value;
        p.root->GetAttribute(i, &name, &value);
        ASSERT_EQ(U8(name), "a" + std::to_string(i));
        ASSERT_EQ(U8(value), std::string(i % 23, char('a' + i % 26)));
    }
    ASSERT_EQ(p.root->GetChildCount(), 20000u);
    for (u32 e = 0; e < 20000; ++e) {
        const IXmlNode* k = p.root->GetChild(e);
        ASSERT_EQ(k->GetAttributeCount(), 3u) << e;
        ASSERT_EQ(U8(k->GetAttributeValue(u"t", nullptr)), std::to_string(e));
        ASSERT_EQ(U8(k->GetAttributeValue(u"v", nullptr)), std::string(e % 37, 'v'));
        ASSERT_EQ(U8(k->GetAttributeValue(u"id", nullptr)), std::to_string(e * 7));
        ASSERT_EQ(k->GetLine(), e + 2);
    }
}
