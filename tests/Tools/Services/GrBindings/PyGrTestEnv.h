// Puts the `image` and `gr` modules into sys.modules once, next to `core`.
#pragma once

#include "Tools/Services/PythonBindings/PyTestEnv.h"

void PyGrTestStart();

#include <string>

// Runs statements in a fresh namespace; the value they leave in `r` as str(),
// or "<Type: text>" when they raise (error cleared), or "<no r>".
std::string PyGrRun(const std::string& code);
// The same in a namespace the caller keeps between runs (`r` is cleared
// first).
std::string PyGrRunIn(PyObject* ns, const std::string& code);
