#include "App/PyPackage.h"

#include "App/Gfx/Package.h"
#include "App/PyMesh.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Path.h"
#include "Core/Basics/Str.h"
#include "Core/Collections/Array.h"
#include "Tools/Services/GrBindings/PyGrMaterial.h"
#include "Tools/Services/GrBindings/PyGrTexture.h"
#include "Tools/Services/PythonBindings/PyXml.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"

namespace {

constexpr u32 PACKAGE_PATH_CHARS = 260;  // 259 characters and the terminator

// A script's file name as a wide path. A name that does not fit is refused
// rather than cut to the name of another file.
bool WidePath(const char* utf8, wchar* dest) {
    return StrUtf8ToWide(dest, utf8, PACKAGE_PATH_CHARS + 1) < PACKAGE_PATH_CHARS;
}

// The same for the calls that write or open a package: a refused name is
// logged.
bool PackagePath(const char* method, const char* utf8, wchar* dest) {
    if (WidePath(utf8, dest))
        return true;
    LogPrintf(LOG_ERROR, "package.%s: the file name is longer than %u characters", method, PACKAGE_PATH_CHARS - 1);
    return false;
}

PyObject* PackageAddFileMethod(PyObject*, PyObject* args) {
    const char* name;
    if (!PyArg_ParseTuple(args, "s:addFile", &name))
        return nullptr;
    wchar path[PACKAGE_PATH_CHARS + 1];
    return PyBool_FromLong(PackagePath("addFile", name, path) && PackageAddFile(path));
}

PyObject* PackageCloseMethod(PyObject*, PyObject*) {
    PackageClose();
    Py_RETURN_NONE;
}

PyObject* PackageCreateMethod(PyObject*, PyObject* args) {
    const char* name;
    if (!PyArg_ParseTuple(args, "s:create", &name))
        return nullptr;
    wchar path[PACKAGE_PATH_CHARS + 1];
    return PyBool_FromLong(PackagePath("create", name, path) && PackageCreate(path));
}

PyObject* PackageOpenMethod(PyObject*, PyObject* args) {
    const char* name;
    if (!PyArg_ParseTuple(args, "s:open", &name))
        return nullptr;
    wchar path[PACKAGE_PATH_CHARS + 1];
    return PyBool_FromLong(PackagePath("open", name, path) && PackageOpen(path));
}

PyObject* PackageOpenedMethod(PyObject*, PyObject*) { return PyBool_FromLong(PackageIsOpen()); }

// Line ends as the interpreter expects them: CR LF and a lone CR become LF,
// so that neither string literals nor CR-only files change meaning.
void NormaliseLineEnds(TArray<u8>* text) {
    u8* p = text->Ptr();
    u32 out = 0;
    for (u32 i = 0; i < text->Count(); ++i) {
        if (p[i] == '\r') {
            p[out++] = '\n';
            if (i + 1 < text->Count() && p[i + 1] == '\n')
                ++i;
        } else {
            p[out++] = p[i];
        }
    }
    text->SetCount(out);
}

PyObject* PackageRunScriptMethod(PyObject*, PyObject* args) {
    const char* name;
    if (!PyArg_ParseTuple(args, "s:runScript", &name))
        return nullptr;
    wchar path[PACKAGE_PATH_CHARS + 1];
    TArray<u8> text;
    if (!WidePath(name, path) || !PackageReadFile(path, &text)) {
        const char* why = !WidePath(name, path) ? "too long a name"
                          : PackageIsOpen()     ? "not in the open package"
                                                : "not a readable file";
        LogPrintf(LOG_ERROR, "package.runScript: '%s' is %s", name, why);
        Py_RETURN_NONE;
    }
    NormaliseLineEnds(&text);
    text.Add(0);
    PyObject* main = PyImport_AddModule("__main__");  // borrowed
    if (!main)
        return nullptr;
    PyObject* globals = PyModule_GetDict(main);  // borrowed
    // Compiled under its own name, so that a traceback shows the package
    // script's lines. An error (sys.exit() included) goes on to the caller
    // like one raised in the calling script itself: uncaught, it ends the run
    // with the script-error report.
    PyObject* code = Py_CompileString(reinterpret_cast<const char*>(text.Ptr()), name, Py_file_input);
    if (!code)
        return nullptr;
    PyObject* result = PyEval_EvalCode(code, globals, globals);
    Py_DECREF(code);
    if (!result)
        return nullptr;
    Py_DECREF(result);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Loaders: one file through the package store (the open package, or the disk
// while none is open) handed to the decoder of another module. A file that
// cannot be read, or bytes that do not decode, give None.

// The file's bytes; false, said in one line, when the name is refused or the
// file cannot be read.
bool ReadForLoader(const char* method, const char* name, TArray<u8>* bytes) {
    wchar path[PACKAGE_PATH_CHARS + 1];
    if (!WidePath(name, path)) {
        LogPrintf(LOG_ERROR, "package.%s: '%s' is too long a name", method, name);
        return false;
    }
    if (PackageReadFile(path, bytes))
        return true;
    LogPrintf(LOG_ERROR, "package.%s: '%s' is %s", method, name,
              PackageIsOpen() ? "not in the open package" : "not a readable file (no package is open)");
    return false;
}

// A decoder's result: a null without an exception is None.
PyObject* LoaderResult(PyObject* result) {
    if (result || PyErr_Occurred())
        return result;
    Py_RETURN_NONE;
}

PyObject* PackageLoadMaterialMethod(PyObject*, PyObject* args) {
    const char* name;
    PyObject* textures;
    unsigned int flags = 0;
    if (!PyArg_ParseTuple(args, "sO|O&:loadMaterial", &name, &textures, PyArgU32, &flags))
        return nullptr;
    TArray<u8> bytes;
    if (!ReadForLoader("loadMaterial", name, &bytes))
        Py_RETURN_NONE;
    return LoaderResult(PyGrMaterialFromMemory(bytes.Count(), bytes.Ptr(), textures, flags));
}

// The loaders of one file name: the bytes go to the decoder.
PyObject* LoadWith(PyObject* args, const char* format, PyObject* (*decode)(u32, const void*)) {
    const char* name;
    if (!PyArg_ParseTuple(args, format, &name))
        return nullptr;
    TArray<u8> bytes;
    if (!ReadForLoader(format + 2, name, &bytes))
        Py_RETURN_NONE;
    return LoaderResult(decode(bytes.Count(), bytes.Ptr()));
}

PyObject* PackageLoadTextureMethod(PyObject*, PyObject* args) {
    return LoadWith(args, "s:loadTexture", PyGrTextureFromMemory);
}

PyObject* PackageLoadTextureCubeMethod(PyObject*, PyObject* args) {
    return LoadWith(args, "s:loadTextureCube", PyGrTextureCubeFromMemory);
}

PyObject* PackageLoadXmlMethod(PyObject*, PyObject* args) { return LoadWith(args, "s:loadXml", PyXmlNodeFromMemory); }

PyObject* PackageLoadMeshMethod(PyObject*, PyObject* args) { return LoadWith(args, "s:loadMesh", PyMeshFromMemory); }

PyMethodDef s_packageMethods[] = {
    {"addFile", PackageAddFileMethod, METH_VARARGS, "addFile(filename) -> bool\n\nAdd a file to the package."},
    {"close", PackageCloseMethod, METH_VARARGS, "close()\n\nClose the open package."},
    {"create", PackageCreateMethod, METH_VARARGS, "create(filename) -> bool\n\nCreate a file package."},
    {"open", PackageOpenMethod, METH_VARARGS, "open(filename) -> bool\n\nOpen a file package."},
    {"opened", PackageOpenedMethod, METH_VARARGS, "opened() -> bool\n\nCheck if a file package is opened."},
    {"loadMaterial", PackageLoadMaterialMethod, METH_VARARGS, "loadMaterial(filename, textures, flags) -> gr.Material"},
    {"loadMesh", PackageLoadMeshMethod, METH_VARARGS, "loadMesh(filename) -> mesh.Mesh"},
    {"loadTexture", PackageLoadTextureMethod, METH_VARARGS, "loadTexture(filename) -> gr.Texture"},
    {"loadTextureCube", PackageLoadTextureCubeMethod, METH_VARARGS, "loadTextureCube(filename) -> gr.Texture"},
    {"loadXml", PackageLoadXmlMethod, METH_VARARGS, "loadXml(filename) -> xml.XmlNode"},
    {"runScript", PackageRunScriptMethod, METH_VARARGS, "runScript(filename)"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef s_packageModule = {
    PyModuleDef_HEAD_INIT, "package", nullptr, -1, s_packageMethods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyObject* PyPackageInit() { return PyModule_Create(&s_packageModule); }
