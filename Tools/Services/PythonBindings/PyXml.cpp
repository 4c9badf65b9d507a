/*
 * Wraps XML trees for Python scripts, with one object type serving both as the owner of a tree and
 * as a view of a node inside it. An owner frees its root when it is destroyed; child and
 * childCreate wrap what they find as views that hold a reference to that owner. Script strings
 * enter the tree through CWide and leave it through FromWide. ReadyType must have filled in the
 * type before an object is made, so PyXmlInit and PyXmlNodeFromMemory both call it first.
 */
#include "Tools/Services/PythonBindings/PyXml.h"

#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/FileError.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Services/File/File.h"

const char PYXML_MODULE_NAME[] = "xml";

namespace {

// Several objects may stand for the same node: each lookup makes a new view, so comparing two of
// them with "is" in a script does not tell whether they are the same element.
struct PyXmlNode {
    PyObject_HEAD
    IXml::CXmlNode* node;
    int owns;         // 1: frees the tree rooted at node on destruction
    PyObject* owner;  // views: the owning object (a reference); null otherwise
};

// Only the object head is given here; ReadyType fills the rest.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject s_xmlNodeType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

// A script string as zero-terminated UTF-16, on the heap.
class CWide {
public:
    CWide() = default;
    // The destructor frees the text and drops the bytes object, so a copy would release both
    // twice.
    CWide(const CWide&) = delete;
    CWide& operator=(const CWide&) = delete;
    ~CWide() {
        MemFree(m_text);
        Py_XDECREF(m_bytes);
    }

    // False with a Python error pending (not a str, an embedded zero).
    bool Set(PyObject* text) {
        // The explicit little-endian codec writes no byte order mark, which would otherwise become
        // the first unit of the text. "surrogatepass" lets a lone surrogate through where the
        // strict mode would raise.
        m_bytes = PyUnicode_AsEncodedString(text, "utf-16-le", "surrogatepass");
        if (!m_bytes)
            return false;
        Py_ssize_t bytes = PyBytes_GET_SIZE(m_bytes);
        // Counts UTF-16 units, not characters: "a" followed by one emoji is 6 bytes and 3 units.
        u32 units = u32(bytes / 2);
        // Compared in size_t and before anything is allocated or copied.
        if (std::size_t(bytes) >= MAX_ALLOC / 2) {
            PyErr_SetString(PyExc_ValueError, "string too long");
            return false;
        }
        // One unit more than the text, for the closing zero: 3 units take 8 bytes.
        m_text = static_cast<wchar*>(MEMALLOC((std::size_t(units) + 1) * sizeof(wchar)));
        std::memcpy(m_text, PyBytes_AS_STRING(m_bytes), std::size_t(units) * sizeof(wchar));
        m_text[units] = 0;
        // StrLen stops at the first zero, so a zero inside the text shows as a shorter length. For
        // "a", zero, "b" it gives 1 against 3 units, and the string is refused instead of being
        // taken as "a".
        if (StrLen(m_text) != units) {
            PyErr_SetString(PyExc_ValueError, "embedded null character");
            return false;
        }
        return true;
    }
    // The pointer belongs to this object and goes with it; null before Set.
    const wchar* Get() const { return m_text; }

private:
    PyObject* m_bytes = nullptr;
    wchar* m_text = nullptr;
};

PyObject* FromWide(const wchar* text) {
    // A null text becomes an empty string, so nameGet and textGet hand the script a str here and
    // not None.
    if (!text)
        return PyUnicode_FromStringAndSize("", 0);
    // With the order named, a leading U+FEFF is kept as text; with 0 the decoder would take it for
    // a mark and drop it.
    int byteOrder = -1;  // little-endian
    return PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(text), Py_ssize_t(StrLen(text)) * 2,
                                 "surrogatepass", &byteOrder);
}

// A new xml.XmlNode: owning (owner null) or a view kept alive by owner.
PyObject* Wrap(IXml::CXmlNode* node, bool owns, PyObject* owner) {
    PyXmlNode* self = PyObject_New(PyXmlNode, &s_xmlNodeType);
    if (!self) {
        // An owned node is this function's responsibility even when it fails, so callers just pass
        // the null on. A view's node belongs to its tree and is left alone.
        if (owns)
            XmlNodeFree(node);
        return nullptr;
    }
    self->node = node;
    self->owns = owns ? 1 : 0;
    self->owner = owner;
    // Lets a script drop the root and go on using a child.
    Py_XINCREF(owner);
    return reinterpret_cast<PyObject*>(self);
}

// A cast without a check. Python has already checked self for the methods in the table, and
// PyXmlNodeGet compares the type before it gets here.
PyXmlNode* Self(PyObject* self) { return reinterpret_cast<PyXmlNode*>(self); }
IXml::CXmlNode* Node(PyObject* self) { return Self(self)->node; }

// A view of a node in this object's tree: it holds the tree's owner.
PyObject* View(PyObject* self, IXml::CXmlNode* node) {
    // A view of a view links straight to the owner: root.child(0).child(0) holds the root and not
    // the view in between, so no chain of wrappers builds up.
    PyObject* owner = Self(self)->owns ? self : Self(self)->owner;
    return Wrap(node, false, owner);
}

// ---------------------------------------------------------------------------
// xml.XmlNode
// ---------------------------------------------------------------------------

PyObject* NodeNew(PyTypeObject*, PyObject* args, PyObject* kwds) {
    PyObject* name = nullptr;
    // The parser below sees only the positional tuple, so keywords would otherwise be dropped in
    // silence.
    if (kwds && PyDict_Size(kwds)) {
        PyErr_SetString(PyExc_TypeError, "XmlNode() takes no keyword arguments");
        return nullptr;
    }
    if (!PyArg_ParseTuple(args, "U:XmlNode", &name))
        return nullptr;
    // Converted before the node is created, so a refused name leaves nothing to free.
    CWide wide;
    if (!wide.Set(name))
        return nullptr;
    IXml::CXmlNode* node = XmlNodeCreate();
    node->SetName(wide.Get());
    return Wrap(node, true, nullptr);
}

// Every view holds a reference to its owner, so an owner gets here only after its views are gone
// and no view is left pointing into the freed tree.
void NodeDealloc(PyObject* object) {
    PyXmlNode* self = Self(object);
    if (self->owns)
        XmlNodeFree(self->node);
    self->node = nullptr;
    // May destroy the owner, and the whole tree with it, when this view was the last thing holding
    // it.
    Py_CLEAR(self->owner);
    // Pairs with PyObject_New in Wrap. The type needs no cycle collection: a view refers to an
    // owner, and an owner refers to no object.
    PyObject_Free(object);
}

PyObject* NodeAttributeGet(PyObject* self, PyObject* args) {
    PyObject *name = nullptr, *fallback = nullptr;
    if (!PyArg_ParseTuple(args, "U|O:attributeGet", &name, &fallback))
        return nullptr;
    // None as the default is the same as no default.
    if (fallback == Py_None)
        fallback = nullptr;
    // Tested before the lookup, so a default of the wrong type raises even when the attribute
    // exists.
    if (fallback && !PyUnicode_Check(fallback)) {
        PyErr_Format(PyExc_TypeError, "attributeGet: the default must be a string or None, not %.100s",
                     Py_TYPE(fallback)->tp_name);
        return nullptr;
    }
    CWide wide;
    if (!wide.Set(name))
        return nullptr;
    // A null default makes null mean "missing" here. The script's own default is then returned as
    // the very same object, with no conversion.
    const wchar* value = Node(self)->GetAttributeValue(wide.Get(), nullptr);
    if (value)
        return FromWide(value);
    if (fallback) {
        Py_INCREF(fallback);
        return fallback;
    }
    Py_RETURN_NONE;
}

PyObject* NodeAttributeSet(PyObject* self, PyObject* args) {
    PyObject *name = nullptr, *value = nullptr;
    if (!PyArg_ParseTuple(args, "UU:attributeSet", &name, &value))
        return nullptr;
    // Both strings are converted before the tree is touched, so a refused value leaves the
    // attribute as it was.
    CWide wideName, wideValue;
    if (!wideName.Set(name) || !wideValue.Set(value))
        return nullptr;
    // The value is stored as it stands: it is never a format.
    Node(self)->SetAttributeText(wideName.Get(), wideValue.Get());
    Py_RETURN_NONE;
}

PyObject* NodeChildCount(PyObject* self, PyObject*) {
    return PyLong_FromUnsignedLong(Node(self)->GetChildCount());
}

// An index or name without a match gives None; a key of another type raises TypeError.
PyObject* NodeChild(PyObject* self, PyObject* args) {
    PyObject* key = nullptr;
    if (!PyArg_ParseTuple(args, "O:child", &key))
        return nullptr;
    IXml::CXmlNode* node = Node(self);
    IXml::CXmlNode* child = nullptr;
    // bool derives from int in Python, so child(True) comes this way and means child(1).
    if (PyLong_Check(key)) {
        int overflow = 0;
        long long index = PyLong_AsLongLongAndOverflow(key, &overflow);
        // -1 is also a proper value, so the pending error decides. A plain -1 goes on and fails
        // the range test below: negative indices do not count from the end.
        if (index == -1 && PyErr_Occurred())
            return nullptr;
        // With 3 children, 0 to 2 pass and 3 gives None. The comparison is made in 64 bits, so
        // 4294967296 is turned away before the cast could make it 0; a still larger number sets
        // overflow and gives None too.
        if (!overflow && index >= 0 && index < (long long)node->GetChildCount())
            child = node->GetChild(u32(index));
    } else if (PyUnicode_Check(key)) {
        CWide wide;
        if (!wide.Set(key))
            return nullptr;
        child = node->FindChild(wide.Get());
    } else {
        PyErr_Format(PyExc_TypeError, "child expected an index or a name, not %.100s", Py_TYPE(key)->tp_name);
        return nullptr;
    }
    if (!child)
        Py_RETURN_NONE;
    return View(self, child);
}

PyObject* NodeChildCreate(PyObject* self, PyObject* args) {
    PyObject* name = nullptr;
    if (!PyArg_ParseTuple(args, "U:childCreate", &name))
        return nullptr;
    CWide wide;
    if (!wide.Set(name))
        return nullptr;
    IXml::CXmlNode* child = Node(self)->CreateChild(wide.Get(), u32(-1));
    ASSERTMSG(child, "ptr->xml");
    // The new node is part of this tree, so the script gets a view and not a second owner.
    return View(self, child);
}

PyObject* NodeNameGet(PyObject* self, PyObject*) { return FromWide(Node(self)->GetName()); }

PyObject* NodeNameSet(PyObject* self, PyObject* args) {
    PyObject* name = nullptr;
    if (!PyArg_ParseTuple(args, "U:nameSet", &name))
        return nullptr;
    CWide wide;
    if (!wide.Set(name))
        return nullptr;
    Node(self)->SetName(wide.Get());
    Py_RETURN_NONE;
}

PyObject* NodeSave(PyObject* self, PyObject* args) {
    PyObject* filename = nullptr;
    if (!PyArg_ParseTuple(args, "U:save", &filename))
        return nullptr;
    // A name decoded from bytes that are not UTF-8 is refused as every other
    // save refuses it (UnicodeEncodeError), never written under another name.
    if (!PyUnicode_AsUTF8(filename))
        return nullptr;
    CWide wide;
    if (!wide.Set(filename))
        return nullptr;
    // No reader would load a deeper tree back.
    if (XmlNodeDepth(Node(self)) > XML_MAX_DEPTH)
        return PyErr_Format(PyExc_ValueError, "the tree is nested more than %u elements deep", XML_MAX_DEPTH);
    // A failed write raises nothing; the script has to look at the result.
    return PyBool_FromLong(Node(self)->SaveText(wide.Get()));
}

PyObject* NodeTextGet(PyObject* self, PyObject*) { return FromWide(Node(self)->GetText()); }

PyObject* NodeTextSet(PyObject* self, PyObject* args) {
    PyObject* text = nullptr;
    if (!PyArg_ParseTuple(args, "U:textSet", &text))
        return nullptr;
    CWide wide;
    if (!wide.Set(text))
        return nullptr;
    Node(self)->SetText(wide.Get());
    Py_RETURN_NONE;
}

PyMethodDef s_nodeMethods[] = {
    {"attributeGet", NodeAttributeGet, METH_VARARGS, "attributeGet(name, default=None) -> string or None\n\nGet an attribute by name (the default when it is missing)."},
    {"attributeSet", NodeAttributeSet, METH_VARARGS, "attributeSet(name, value)\n\nSet an attribute value."},
    {"childCount", NodeChildCount, METH_NOARGS, "childCount() -> int\n\nGet the number of child nodes."},
    {"child", NodeChild, METH_VARARGS, "child(index or name) -> xml.XmlNode\n\nGet a child node by index."},
    {"childCreate", NodeChildCreate, METH_VARARGS, "childCreate(name) -> xml.XmlNode\n\nCreate a child node."},
    {"nameGet", NodeNameGet, METH_NOARGS, "nameGet() -> string\n\nGet the name of a node."},
    {"nameSet", NodeNameSet, METH_VARARGS, "nameSet(name)\n\nSet the name of a node."},
    {"save", NodeSave, METH_VARARGS, "save(filename) -> bool\n\nSave XML to disk."},
    {"textGet", NodeTextGet, METH_NOARGS, "textGet() -> string\n\nGet the text of a node."},
    {"textSet", NodeTextSet, METH_VARARGS, "textSet(name)\n\nSet the text of a node."},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Module
// ---------------------------------------------------------------------------

// A byte order mark of UTF-16, or "<" as its first UTF-16 unit.
bool IsUtf16(const byte* d, u32 bytes) {
    // Fewer than two bytes hold no UTF-16 unit, and d[1] would lie past the end.
    if (bytes < 2)
        return false;
    // Without a mark, the zero next to "<" gives it away: 3C 00 is little-endian, 00 3C
    // big-endian. UTF-8 text beginning "<r" matches neither.
    return (d[0] == 0xFF && d[1] == 0xFE) || (d[0] == 0xFE && d[1] == 0xFF) || (d[0] == '<' && !d[1]) ||
           (!d[0] && d[1] == '<');
}

// One Error line saying why a load gave nothing, unless the reader already
// named the failure and its line.
void LogLoadFailure(const wchar* path) {
    u32 error = 0;
    // XmlLoadFile returned only null, so the file is opened and parsed a second time to find the
    // reason.
    HFile file = FileOpen(path, FILE_OPEN_READ | FILE_OPEN_SHARED, &error);
    if (!file) {
        LogPrintf(LOG_ERROR, u"xml.load: cannot open '%s': %S", path, FileErrorText(error));
        return;
    }
    u32 bytes = 0;
    const void* content = FileLock(file, &bytes);
    if (!content || !bytes) {
        LogPrintf(LOG_ERROR, u"xml.load: '%s' is empty or cannot be read", path);
    } else {
        const char* reason = nullptr;
        // Tells the cases apart: still 0 after a failed parse, there is no position and a message
        // is due from here; otherwise the branches below stay silent.
        u32 line = 0;
        if (IXml::CXmlNode* root = XmlParse(static_cast<const byte*>(content), bytes, path, &reason, &line))
            XmlNodeFree(root);  // changed since: nothing to say
        else if (!line && IsUtf16(static_cast<const byte*>(content), bytes))
            LogPrintf(LOG_ERROR, u"xml.load: '%s' is UTF-16 text, which the reader does not take (it reads UTF-8)",
                      path);
        else if (!line)
            LogPrintf(LOG_ERROR,
                      u"xml.load: '%s' is not an XML document: no root element, or a first processing "
                      u"instruction other than <?xml ...?>",
                      path);
    }
    // Undone only when the lock gave a pointer, and before the handle it was taken on is closed.
    if (content)
        FileUnlock(file, content);
    HandleClose(file);
}

// Bad arguments raise, but a file that does not load gives None, so scripts test the result.
PyObject* XmlLoad(PyObject*, PyObject* args) {
    PyObject* filename = nullptr;
    if (!PyArg_ParseTuple(args, "U:load", &filename))
        return nullptr;
    CWide wide;
    if (!wide.Set(filename))
        return nullptr;
    IXml::CXmlNode* root = XmlLoadFile(wide.Get());
    if (!root) {
        LogLoadFailure(wide.Get());
        Py_RETURN_NONE;
    }
    return Wrap(root, true, nullptr);
}

PyMethodDef s_xmlMethods[] = {
    {"load", XmlLoad, METH_VARARGS, "load(filename) -> xml.XmlNode\n\nLoad an XML file."},
    {nullptr, nullptr, 0, nullptr},
};

// The -1 tells Python that the state is in statics, such as the one type object, and not in
// storage per module.
PyModuleDef s_xmlModule = {
    PyModuleDef_HEAD_INIT, PYXML_MODULE_NAME, nullptr, -1, s_xmlMethods, nullptr, nullptr, nullptr, nullptr,
};

// Later calls see the ready flag and return at once, so a type already in use is not filled in
// again. False leaves the Python error pending.
bool ReadyType() {
    PyTypeObject* t = &s_xmlNodeType;
    if (t->tp_flags & Py_TPFLAGS_READY)
        return true;
    t->tp_name = "xml.XmlNode";
    t->tp_basicsize = sizeof(PyXmlNode);
    t->tp_dealloc = NodeDealloc;
    // Without the base-type flag scripts cannot derive from XmlNode, so the exact comparison in
    // PyXmlNodeGet is enough.
    t->tp_flags = Py_TPFLAGS_DEFAULT;
    t->tp_doc = "xml.XmlNode(name) -> an xml.XmlNode element without attributes or children";
    t->tp_methods = s_nodeMethods;
    t->tp_new = NodeNew;
    return PyType_Ready(t) == 0;
}

// The module takes the name of the standard library's xml package; giving
// it that package's search path lets xml.etree, xml.dom, xml.sax, xml.parsers
// (and with them plistlib and xmlrpc) still import through it. The path is
// found on sys.path directly (sys.modules may already hold this module).
// Without a standard library the module simply has no subpackages.
void AdoptStandardPackagePath(PyObject* module) {
    // Each step runs only if the one before gave an object, so a failure anywhere falls through to
    // the common cleanup with path null.
    PyObject* machinery = PyImport_ImportModule("importlib.machinery");
    PyObject* finder = machinery ? PyObject_GetAttrString(machinery, "PathFinder") : nullptr;
    PyObject* found = finder ? PyObject_CallMethod(finder, "find_spec", "s", "xml") : nullptr;
    PyObject* locations =
        found && found != Py_None ? PyObject_GetAttrString(found, "submodule_search_locations") : nullptr;
    PyObject* path = locations && locations != Py_None ? PySequence_List(locations) : nullptr;
    // PyModule_AddObject takes over the reference only when it succeeds.
    if (path && PyModule_AddObject(module, "__path__", path) != 0)
        Py_DECREF(path);
    Py_XDECREF(locations);
    Py_XDECREF(found);
    Py_XDECREF(finder);
    Py_XDECREF(machinery);
    // A missing package is no failure of the module: an exception left by the steps above must not
    // stay pending when PyXmlInit returns a module.
    PyErr_Clear();
}

}  // namespace

PyObject* PyXmlInit() {
    if (!ReadyType())
        return nullptr;
    PyObject* module = PyModule_Create(&s_xmlModule);
    if (!module)
        return nullptr;
    // The module takes over this reference. The type is static and must not reach a count of zero
    // when the module goes.
    Py_INCREF(&s_xmlNodeType);
    if (PyModule_AddObject(module, "XmlNode", reinterpret_cast<PyObject*>(&s_xmlNodeType)) != 0) {
        Py_DECREF(&s_xmlNodeType);
        Py_DECREF(module);
        return nullptr;
    }
    AdoptStandardPackagePath(module);
    return module;
}

// Readies the type itself, so it also works before PyXmlInit has run.
PyObject* PyXmlNodeFromMemory(u32 bytes, const void* data) {
    if (!ReadyType())
        return nullptr;
    IXml::CXmlNode* root = XmlLoadMemory(bytes, data);
    if (!root)
        Py_RETURN_NONE;
    return Wrap(root, true, nullptr);
}

IXml::CXmlNode* PyXmlNodeGet(PyObject* object) {
    if (!object || Py_TYPE(object) != &s_xmlNodeType) {
        PyErr_SetString(PyExc_TypeError, "Expected an xml.XmlNode.");
        return nullptr;
    }
    // Borrowed: the node is good only while the object is kept alive.
    return Node(object);
}
