// Script functions named by a string, resolved in the main module.
#include "Tools/Services/PythonBindings/PyCallable.h"

#include <cstring>

// Handles dotted callback names in two separate steps: this check looks at the spelling alone, and
// PyCallableResolve later walks the name from object to object. A name that passes here can
// therefore still fail to resolve.
bool PyCallableCheckName(const char* who, const char* name) {
    if (!name[0])
        return true;
    PyObject* text = PyUnicode_FromString(name);
    if (!text)
        return false;
    PyObject* dot = PyUnicode_FromString(".");
    PyObject* split = dot ? PyUnicode_Split(text, dot, -1) : nullptr;
    bool ok = split != nullptr;
    // Empty parts fail as well: "a..b" splits into "a", "" and "b", and an empty string is no
    // identifier.
    for (Py_ssize_t i = 0; ok && i < PyList_GET_SIZE(split); ++i)
        ok = PyUnicode_IsIdentifier(PyList_GET_ITEM(split, i)) == 1;
    Py_XDECREF(split);
    Py_XDECREF(dot);
    Py_DECREF(text);
    // An error raised by a string call, such as one for invalid UTF-8, is kept.
    if (!ok && !PyErr_Occurred())
        PyErr_Format(PyExc_ValueError, "%s: the callback '%s' is not a function name (a name or names joined by dots).",
                     who, name);
    return ok;
}

PyObject* PyCallableResolve(const char* who, const char* name) {
    PyObject* main = PyImport_AddModule("__main__");  // borrowed
    if (!main)
        return nullptr;
    const char* dot = std::strchr(name, '.');
    PyObject* head = PyUnicode_FromStringAndSize(name, dot ? Py_ssize_t(dot - name) : Py_ssize_t(std::strlen(name)));
    if (!head)
        return nullptr;
    PyObject* target = PyDict_GetItemWithError(PyModule_GetDict(main), head);  // borrowed
    if (target) {
        // From here on target is an owned reference on every path, which the loop below relies on
        // when it releases it.
        Py_INCREF(target);
    } else if (!PyErr_Occurred()) {
        PyObject* builtins = PyImport_ImportModule("builtins");
        if (builtins) {
            target = PyObject_GetAttr(builtins, head);
            Py_DECREF(builtins);
            // Only a missing name is reworded; other errors stay pending unchanged.
            if (!target && PyErr_ExceptionMatches(PyExc_AttributeError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_NameError, "%s: the callback '%U' is not defined in the main module", who, head);
            }
        }
    }
    Py_DECREF(head);
    // For "a.b.c" the head was "a" and the passes take "b", then "c". A failed lookup makes target
    // null, which ends the loop with its error pending.
    while (target && dot) {
        const char* next = std::strchr(dot + 1, '.');
        PyObject* part = PyUnicode_FromStringAndSize(
            dot + 1, next ? Py_ssize_t(next - dot - 1) : Py_ssize_t(std::strlen(dot + 1)));
        PyObject* inner = part ? PyObject_GetAttr(target, part) : nullptr;
        Py_XDECREF(part);
        Py_DECREF(target);
        target = inner;
        dot = next;
    }
    return target;
}
