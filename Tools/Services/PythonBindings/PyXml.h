// The `xml` script module: XML documents as xml.XmlNode objects. An object
// either owns a whole tree (made by the constructor, by load or by
// PyXmlNodeFromMemory) or is a view of a node inside a tree; a view keeps the
// object that owns its tree alive, so it never outlives the tree.
//
// Text crosses the boundary as str both ways (UTF-16 inside the tree), whole:
// nothing is cut, and lone surrogates pass through.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "Core/Basics/Types.h"
#include "Services/Xml/Xml.h"

// The name the module is registered under in sys.modules.
extern const char PYXML_MODULE_NAME[];

// Creates the module (a new reference), or returns null with the error
// pending. The caller puts it into sys.modules. Needs the interpreter lock.
PyObject* PyXmlInit();

// An owning xml.XmlNode of the document in the bytes (text or binary form),
// or None when they do not parse (the XML service logs why). Null with an
// error pending only when the object cannot be made.
PyObject* PyXmlNodeFromMemory(u32 bytes, const void* data);

// The node of an xml.XmlNode, or null with a TypeError pending for any other
// object. For modules that read or write documents given by scripts.
IXml::CXmlNode* PyXmlNodeGet(PyObject* object);
