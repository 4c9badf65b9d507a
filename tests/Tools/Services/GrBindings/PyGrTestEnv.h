// Puts the `image` and `gr` modules into sys.modules once, next to `core`.
#pragma once

#include "Tools/Services/PythonBindings/PyTestEnv.h"

void PyGrTestStart();

#include <string>

// Runs statements in a fresh namespace; the value they leave in `r` as str(),
// or "<Type: text>" when they raise (error cleared), or "<no r>".
std::string PyGrRun(const std::string& code);

// A stand-in for gr.Material until the materials land: TestMaterial(sortOrder=2)
// among the builtins, bound as gr's material type (undo with
// PyGrSetMaterialBinding(nullptr, nullptr)). Needs the graphics core's
// material operations set to the fake ones of GrSceneTestUtil.h.
void PyGrTestMaterialBind();
// The same in a namespace the caller keeps between runs (`r` is cleared
// first).
std::string PyGrRunIn(PyObject* ns, const std::string& code);
