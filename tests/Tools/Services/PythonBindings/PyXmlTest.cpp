// The xml module in process: the type and its methods, views that keep
// their tree alive, text in and out whole, misuse raising exceptions, and
// the native entries for other modules.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "Support/TestLogCapture.h"
#include "PyTestEnv.h"
#include "Support/TestSupport.h"
#include "Tools/Services/PythonBindings/PyXml.h"

namespace {

// Runs Python snippets against the xml module in an embedded interpreter and compares the results
// with literal text. SetUp puts the module into the interpreter's module table, makes a scratch
// directory and imports xml into a namespace where D names that directory. Statements go through
// PyTestExec, values through PyTestStr or ExpectStr, and expected exceptions through PyTestRaises.
// These helpers share s_ns, so a variable assigned by one snippet is there for the next in the
// same test. The last test calls the native functions straight from C++.
class PyXmlModule : public testing::Test {
protected:
    void SetUp() override {
        PyTestStart();
        PyObject* modules = PyImport_GetModuleDict();
        // If the table already holds the module, for instance from an earlier test, PyXmlInit is
        // not run again. The lookup gives a borrowed reference, so there is nothing to release.
        if (!PyDict_GetItemString(modules, PYXML_MODULE_NAME)) {
            PyObject* module = PyXmlInit();
            ASSERT_NE(module, nullptr);
            ASSERT_EQ(PyDict_SetItemString(modules, PYXML_MODULE_NAME, module), 0);
            // PyDict_SetItemString takes a reference of its own and does not consume ours, so ours
            // is dropped and the table keeps the module alive.
            Py_DECREF(module);
        }
        // mkdtemp overwrites the X's in place, so the template has to be a writable array and not
        // a string literal.
        char tmpl[] = "/tmp/zx-pyxml-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        // One namespace for the whole test, so statements see each other.
        s_ns = PyTestNamespace();
        // D ends in a slash, so snippets write D + 'name' directly.
        std::string setup = "import xml, gc\nD = '" + m_dir + "/'\n";
        ASSERT_TRUE(PyTestExec(setup.c_str()));
    }
    void TearDown() override {
        // Py_CLEAR also nulls the static, so no stale pointer is left for the next test.
        Py_CLEAR(s_ns);
        std::string cmd = "rm -rf '" + m_dir + "'";
        (void)!system(cmd.c_str());
    }
    std::string m_dir;

    // Runs statements with one dictionary as both globals and locals, so functions defined in a
    // snippet can find names set by another. On an exception it prints the traceback, which also
    // clears the error, and returns false.
    static bool PyTestExec(const char code[]) {
        CPyRef r(PyRun_String(code, Py_file_input, s_ns, s_ns));
        if (!r)
            PyErr_Print();
        return r.get() != nullptr;
    }
    // str() of the value, or "<error: Type: text>".
    static std::string PyTestStr(const char expr[]) {
        // Py_eval_input takes a single expression, but 'a, b' counts as one and gives a tuple,
        // which some tests use to check several values at once.
        CPyRef r(PyRun_String(expr, Py_eval_input, s_ns, s_ns));
        // The temporary str object lives until the end of the return expression, so its UTF-8
        // bytes are copied into the std::string before it is released.
        if (r)
            return PyUnicode_AsUTF8(CPyRef(PyObject_Str(r.get())).get());
        PyObject *type, *value, *traceback;
        // PyErr_Fetch clears the pending error and hands over three references. Normalizing makes
        // the value a real exception instance, so that str() of it gives the message.
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        std::string text = std::string("<error: ") + reinterpret_cast<PyTypeObject*>(type)->tp_name + ": " +
                           PyUnicode_AsUTF8(CPyRef(PyObject_Str(value)).get()) + ">";
        // The X forms are needed because the traceback, for one, may be null.
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        return text;
    }
    // True only if the code raises the given type or a subclass of it. Code that runs through
    // gives false, and an unexpected exception is printed so that the failure shows its cause.
    static bool PyTestRaises(const char code[], PyObject* type) {
        CPyRef r(PyRun_String(code, Py_file_input, s_ns, s_ns));
        if (r)
            return false;
        bool matches = PyErr_ExceptionMatches(type);
        if (!matches)
            PyErr_Print();
        PyErr_Clear();
        return matches;
    }
    static void ExpectStr(const char expr[], const char expect[]) { EXPECT_EQ(PyTestStr(expr), expect) << expr; }

    // An owned reference held from SetUp to TearDown, and static because the helpers that use it
    // are static.
    static PyObject* s_ns;
};

PyObject* PyXmlModule::s_ns = nullptr;

// Pins the public surface word for word: a method that is added, renamed or given another doc
// string has to be changed here too.
TEST_F(PyXmlModule, DocStringsAndNames) {
    ExpectStr("xml.load.__doc__", "load(filename) -> xml.XmlNode\n\nLoad an XML file.");
    ExpectStr("xml.XmlNode.attributeGet.__doc__", "attributeGet(name, default=None) -> string or None\n\nGet an attribute by name (the default when it is missing).");
    ExpectStr("xml.XmlNode.textSet.__doc__", "textSet(name)\n\nSet the text of a node.");
    ExpectStr("xml.XmlNode.__name__", "XmlNode");
    ExpectStr("type(xml.XmlNode('a')).__module__ + '.' + type(xml.XmlNode('a')).__name__", "xml.XmlNode");
    ExpectStr("sorted(m for m in dir(xml.XmlNode) if not m.startswith('_'))",
              "['attributeGet', 'attributeSet', 'child', 'childCount', 'childCreate', 'nameGet', 'nameSet', "
              "'save', 'textGet', 'textSet']");
}

// Builds a tree, saves it, loads it back, changes the copy and goes round once more. The root gets
// three 'key' children and one 'title', hence the count of 4.
TEST_F(PyXmlModule, BuildSaveLoadAndChange) {
    ASSERT_TRUE(PyTestExec(
        "r = xml.XmlNode('curve')\n"
        "r.attributeSet('type', 'spline')\n"
        "for i in range(3):\n"
        "    k = r.childCreate('key')\n"
        "    k.attributeSet('t', str(i))\n"
        "r.childCreate('title').textSet('Gr\\u00fc\\u00dfe \\U0001F600 <&> \\'\"')\n"
        "saved = r.save(D + 'c\\u00e9.xml')\n"
        "d = xml.load(D + 'c\\u00e9.xml')\n"));
    ExpectStr("saved", "True");
    ExpectStr("open(D + 'c\\u00e9.xml', encoding='utf-8').read().splitlines()[0]", "<curve type=\"spline\">");
    ExpectStr("(d.nameGet(), d.childCount(), d.attributeGet('type'))", "('curve', 4, 'spline')");
    ExpectStr("[d.child(i).attributeGet('t') for i in range(3)]", "['0', '1', '2']");
    ExpectStr("d.child('key').attributeGet('t')", "0");  // the first of that name
    ExpectStr("d.child('title').textGet() == 'Gr\\u00fc\\u00dfe \\U0001F600 <&> \\'\"'", "True");
    // Valid indices are 0 to 3. An index of -1 does not count from the end as in a Python list,
    // and 2**70, too big for a machine integer, also gives None instead of raising.
    ExpectStr("(d.child(4), d.child(-1), d.child('none'), d.child(2**70))", "(None, None, None, None)");
    ExpectStr("(d.attributeGet('none'), d.attributeGet('none', '0'))", "(None, '0')");
    // None, the documented default, is the same as no default.
    ExpectStr("(d.attributeGet('none', None), d.attributeGet('type', None), d.attributeGet('type', 'x'))",
              "(None, 'spline', 'spline')");
    // Missing text reads as an empty string, while a missing attribute reads as None.
    ExpectStr("(d.child(0).textGet(), xml.XmlNode('e').textGet())", "('', '')");

    // Change and save again.
    ASSERT_TRUE(PyTestExec(
        "d.nameSet('curve2')\n"
        "d.child(0).attributeSet('t', '%s %d %n')\n"
        "d.childCreate('new').textSet('x')\n"
        "assert d.save(D + 'b.xml')\n"
        "e = xml.load(D + 'b.xml')\n"));
    // The added child is the fifth, at index 4. The percent signs come back as written, so the
    // value was not used as a format.
    ExpectStr("(e.nameGet(), e.childCount(), e.child(0).attributeGet('t'), e.child(4).textGet())",
              "('curve2', 5, '%s %d %n', 'x')");
    {
        // A load that gives nothing says why in one line.
        const struct {
            // Statements that create the file, ending in a newline so that the load can follow;
            // empty when the file is meant to be missing.
            const char* setup;
            const char* file;
            const char* why;
        } cases[] = {
            {"", "missing.xml", "xml.load: cannot open '"},
            {"", "no/dir/a.xml", "xml.load: cannot open '"},
            {"open(D + 'empty.xml', 'w').close()\n", "empty.xml", "is empty or cannot be read"},
            {"open(D + 'plain.xml', 'w').write('just words')\n", "plain.xml", "is not an XML document"},
            {"open(D + 'wide.xml', 'w', encoding='utf-16').write('<a/>')\n", "wide.xml",
             "is UTF-16 text, which the reader does not take (it reads UTF-8)"},
            {"open(D + 'bad.xml', 'w').write('<a>\\n<b></c></a>')\n", "bad.xml", "(2) : parse error"},
        };
        for (const auto& c : cases) {
            CTestLogCapture log;
            ASSERT_TRUE(PyTestExec((std::string(c.setup) + "r = xml.load(D + '" + c.file + "')\n").c_str()));
            ExpectStr("r", "None");
            EXPECT_EQ(log.Count(), 1u) << c.file << "\n" << log.All();
            EXPECT_NE(log.All().find(c.why), std::string::npos) << c.file << "\n" << log.All();
            // The log line must name the file without its directory. With no slash rfind gives
            // npos, and adding 1 wraps to 0, so the whole name is used; 'no/dir/a.xml' gives
            // 'a.xml'.
            EXPECT_NE(log.All().find(std::string(c.file).substr(std::string(c.file).rfind('/') + 1)), std::string::npos)
                << log.All();
        }
    }
    // A save that cannot open its file returns False and does not raise.
    ExpectStr("xml.XmlNode('a').save(D + 'no/dir/a.xml')", "False");
}

TEST_F(PyXmlModule, TextCrossesWholeAndUnchanged) {
    // Values beyond 1024 characters and texts beyond 4095 come back whole; a
    // lone surrogate passes through the tree.
    ASSERT_TRUE(PyTestExec(
        "n = xml.XmlNode('n')\n"
        "n.attributeSet('v', 'v' * 5000)\n"
        "n.textSet('\\u00e9' * 10000)\n"
        "n.nameSet('\\u03a9')\n"
        "m = xml.XmlNode('\\ud800x')\n"));
    ExpectStr("len(n.attributeGet('v')), len(n.textGet()), n.nameGet() == '\\u03a9'", "(5000, 10000, True)");
    // Compared inside Python because a lone surrogate has no UTF-8 form, so PyTestStr could not
    // return the name itself.
    ExpectStr("m.nameGet() == '\\ud800x'", "True");
    ExpectStr("n.save(D + 'n.xml') and xml.load(D + 'n.xml').textGet() == '\\u00e9' * 10000", "True");
}

TEST_F(PyXmlModule, ViewsKeepTheirTreeAlive) {
    // The roots behind view and made are temporaries that are gone after their statements. The
    // collection and the thousand new nodes make it likely that freed memory would be reused and
    // show up as wrong values.
    ASSERT_TRUE(PyTestExec(
        "doc = xml.XmlNode('root')\n"
        "doc.childCreate('a').childCreate('b').attributeSet('k', 'v')\n"
        "doc.save(D + 'v.xml')\n"
        "view = xml.load(D + 'v.xml').child(0).child('b')\n"
        "made = xml.XmlNode('x').childCreate('y')\n"
        "del doc\n"
        "gc.collect()\n"
        "junk = [xml.XmlNode('z' * 100) for i in range(1000)]\n"));
    ExpectStr("(view.nameGet(), view.attributeGet('k'), made.nameGet())", "('b', 'v', 'y')");
    // Writing through such a view has to work as well as reading.
    ASSERT_TRUE(PyTestExec("made.childCreate('z').textSet('t')\n"));
    ExpectStr("made.child(0).textGet()", "t");
}

TEST_F(PyXmlModule, MisuseRaises) {
    struct Case {
        const char* code;
        PyObject* type;
    } cases[] = {
        {"xml.XmlNode()", PyExc_TypeError},
        {"xml.XmlNode(1)", PyExc_TypeError},
        {"xml.XmlNode(name='a')", PyExc_TypeError},
        {"xml.XmlNode('a\\0b')", PyExc_ValueError},
        {"xml.XmlNode('a').child(1.5)", PyExc_TypeError},
        {"xml.XmlNode('a').child(None)", PyExc_TypeError},
        {"xml.XmlNode('a').attributeSet('k', 3)", PyExc_TypeError},
        {"xml.XmlNode('a').attributeSet('k')", PyExc_TypeError},
        {"xml.XmlNode('a').attributeGet(None)", PyExc_TypeError},
        {"xml.XmlNode('a').attributeGet('k', 0)", PyExc_TypeError},
        {"xml.XmlNode('a').textSet(b'bytes')", PyExc_TypeError},
        {"xml.XmlNode('a').nameSet('x\\0')", PyExc_ValueError},
        {"xml.XmlNode('a').childCount(1)", PyExc_TypeError},
        {"xml.XmlNode('a').save(None)", PyExc_TypeError},
        {"xml.load(3)", PyExc_TypeError},
        {"xml.load('a\\0b')", PyExc_ValueError},
        {"class Sub(xml.XmlNode): pass", PyExc_TypeError},
    };
    for (const Case& c : cases)
        EXPECT_TRUE(PyTestRaises(c.code, c.type)) << c.code;
    // The messages name the method and the type that was passed, so the exact text is checked here
    // and not just the exception class.
    ExpectStr("xml.XmlNode('a').child(1.5)", "<error: TypeError: child expected an index or a name, not float>");
    ExpectStr("xml.XmlNode('a').attributeGet('k', 0)",
              "<error: TypeError: attributeGet: the default must be a string or None, not int>");
}

TEST_F(PyXmlModule, SavingATreeNoReaderWouldLoadRaises) {
    // 512 levels save and load back; 513 and 25,000 raise before anything
    // is written (the old file stays), and the process goes on.
    ASSERT_TRUE(PyTestExec(
        "def chain(depth):\n"
        "    root = node = xml.XmlNode('d')\n"
        "    for i in range(depth - 1):\n"
        "        node = node.childCreate('d')\n"
        "    return root\n"
        "ok = chain(512).save(D + 'deep.xml')\n"
        "back = xml.load(D + 'deep.xml')\n"));
    ExpectStr("ok, back is not None", "(True, True)");
    // chain(n) makes the root and n - 1 nodes below it, so 512 is exactly at the limit and 513 is
    // the first depth refused.
    for (const char* depth : {"513", "25000"}) {
        ExpectStr((std::string("chain(") + depth + ").save(D + 'deep.xml')").c_str(),
                  "<error: ValueError: the tree is nested more than 512 elements deep>");
        ExpectStr("xml.load(D + 'deep.xml') is not None", "True");
    }
}

TEST_F(PyXmlModule, NativeEntries) {
    const char text[] = "<doc v=\"1\"><c/></doc>";
    // sizeof counts the closing null, so 1 is taken off to pass just the text.
    CPyRef fromText(PyXmlNodeFromMemory(sizeof text - 1, text));
    ASSERT_NE(fromText.get(), nullptr);
    // A plain pointer, used while fromText still holds the Python object.
    IXml::CXmlNode* node = PyXmlNodeGet(fromText.get());
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->GetChildCount(), 1u);

    TArray<byte> binary;
    node->WriteBinary(&binary);
    // The same entry point takes the binary form as well as text.
    CPyRef fromBinary(PyXmlNodeFromMemory(binary.Count(), binary.Ptr()));
    ASSERT_NE(PyXmlNodeGet(fromBinary.get()), nullptr);
    EXPECT_EQ(TestUtf8(PyXmlNodeGet(fromBinary.get())->GetAttributeValue(u"v", nullptr)), "1");

    // An element left open does not parse. The result is then None and not a null pointer.
    CPyRef bad(PyXmlNodeFromMemory(5, "<doc>"));
    EXPECT_EQ(bad.get(), Py_None);
    // Asking None for its node gives null and leaves a TypeError pending, which is cleared below
    // so that it does not surface in a later Python call.
    EXPECT_EQ(PyXmlNodeGet(bad.get()), nullptr);
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
    PyErr_Clear();
}

}  // namespace
