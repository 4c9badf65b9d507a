// Script functions named by a string: callbacks that native code calls by a
// name the script gave (the console's typed lines, the viewport's render
// callback). The name is resolved in the main module at each call, so the
// script may define or replace the function later; it is never turned into
// script source.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// Whether name is empty or names joined by dots, each a Python identifier.
// Otherwise false with ValueError "<who>: the callback '<name>' is not a
// function name (a name or names joined by dots)." pending. Interpreter lock
// held.
bool PyCallableCheckName(const char* who, const char* name);

// The object the name gives (a new reference): the first name in the main
// module's globals, else among the builtins, then each further name as an
// attribute. Null with NameError ("<who>: the callback '<first>' is not
// defined in the main module") or the attribute's error pending.
// Interpreter lock held.
PyObject* PyCallableResolve(const char* who, const char* name);
