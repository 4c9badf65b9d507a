// gr.Material and the compiled-material cache.
//
// Sections:
// [SECTION] Compiled-material cache
// [SECTION] gr.Material
#include "Tools/Services/GrBindings/PyGrMaterial.h"

#include "Core/Common/Env.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Path.h"
#include "Core/Basics/Str.h"
#include "Core/Collections/Hash.h"
#include "Core/Common/FileSync.h"
#include "Engine/Gr/GrBuild.h"
#include "Engine/Gr/GrMat.h"
#include "Engine/Gr/GrSort.h"
#include "Engine/Gr/GrStage.h"
#include "Engine/Gr/GrTex2d.h"
#include "Engine/Gr/Zmat/Zmat.h"
#include "Services/File/File.h"
#include "Services/Packfile/PackFormat.h"
#include "Services/Packfile/Packfile.h"
#include "Services/Path/PathService.h"
#include "Tools/Services/GrBindings/PyGrCheck.h"
#include "Tools/Services/GrBindings/PyGrScene.h"
#include "Tools/Services/GrBindings/PyGrTexture.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"
#include "Tools/Services/PythonBindings/PyHost.h"
#include "Tools/Services/Zmat2Compiler/Zmat2Compiler.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject PyGrMaterialType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

namespace {

#define PYGR_DOC(sig, text) sig "\n\n" text

constexpr u32 MAGENTA = 0xFFFF00FF;

// ---------------------------------------------------------------------------
// [SECTION] Compiled-material cache
//
// One entry per effect source name as the script gave it (compared with
// case). An entry is made on the first request of its name and kept to the
// end of the run: a name is compiled at most once per run, and a name that
// gave nothing logs its failure once.

class CachedMaterial : public THashKeyStr<wchar> {
public:
    explicit CachedMaterial(const wchar* name) : THashKeyStr<wchar>(name) {}
    TArray<byte> m_bytes;  // empty: nothing could be had
    CHashLink    m_link;
};

class CMaterialCache {
public:
    ~CMaterialCache() {
        CachedMaterial* entry = m_ready ? m_table.Head() : nullptr;
        while (entry) {
            CachedMaterial* next = m_table.Next(entry);
            m_table.Remove(entry);
            delete entry;
            entry = next;
        }
        m_table.Destroy();
    }
    CachedMaterial* Find(const wchar* name) {
        Ready();
        return m_table.Find(THashKeyStrPtr<wchar>(name));
    }
    void Add(CachedMaterial* entry) {
        Ready();
        m_table.Insert(entry, entry->GetHash());
    }

private:
    void Ready() {
        if (!m_ready) {
            m_table.Init(LIST_LINK_OFFSET(CachedMaterial, m_link), 8);
            m_ready = true;
        }
    }
    THash<CachedMaterial, THashKeyStrCmp<wchar>> m_table;
    bool m_ready = false;
};

CMaterialCache s_cache;

// Include files of effect sources: the name as written, then the folder
// "materials" (of the current directory), then the "materials" folder beside
// the program.
void FindInclude(const wchar* name, TArray<byte>* out) {
    wchar path[PATH_MAX_CHARS];
    if (PyGrReadFile(name, out))
        return;
    PathJoin(path, u"materials", name, PATH_MAX_CHARS);
    if (PyGrReadFile(path, out))
        return;
    wchar dir[PATH_MAX_CHARS];
    PathGetModuleDir(dir, PATH_MAX_CHARS);
    PathJoin(path, dir, u"materials", PATH_MAX_CHARS);
    PathJoin(path, path, name, PATH_MAX_CHARS);
    if (PyGrReadFile(path, out))
        return;
    out->SetCount(0);
    LogPrintf(LOG_ERROR, u"Unable to find include file \"%s\"", name);
}

// Writes the runtime form of freshly compiled bytes beside the source. The
// file is replaced whole or not at all, so an interrupted write never leaves
// a truncated file for later runs.
void WriteRuntimeFile(const wchar* source, const wchar* compiledPath, const TArray<byte>& compiled) {
    // A compiled name that did not fit is not written under a cut one.
    if (!compiledPath[0]) {
        LogPrintf(LOG_ERROR,
                  u"Cannot save the compiled form of material '%s': its name is longer than %u characters",
                  source, PATH_MAX_CHARS - 1);
        return;
    }
    TArray<byte> runtime;
    if (!ZmatWriteRuntime(source, compiled.Ptr(), compiled.Count(), &runtime, 0)) {
        LogPrintf(LOG_ERROR, u"Material '%s' compiled, but its runtime form could not be written", source);
        return;
    }
    FileSave(compiledPath, runtime.Ptr(), runtime.Count());
}

// Bytes that hold a whole material: a pack file whose material chunk and
// Direct3D 9 chunk both read back undamaged, with at least one technique
// (a file cut short, or an effect without a technique, draws nothing).
bool IsMaterialFile(const TArray<byte>& bytes) {
    if (!bytes.Count() || PackFileGetType(bytes.Count(), bytes.Ptr()) != ZMAT_CONTENT_TYPE)
        return false;
    IPackFile* file = PackFileOpenMemory(0, bytes.Count(), bytes.Ptr());
    if (!file)
        return false;
    ZmatUpgradeChunks(file);
    u32 size = 0;
    bool whole = file->LockChunk(ZMAT_CHUNK_GRMT, ZMAT_GRMT_VERSION, g_zmatGr, &size) != nullptr;
    if (whole)
        file->UnlockChunk(ZMAT_CHUNK_GRMT);
    const auto* dx9 = whole ? static_cast<const ZmatDx9Material*>(
                                  file->LockChunk(ZMAT_CHUNK_DX9S, ZMAT_DX9S_VERSION, g_zmatDx9Material, &size))
                            : nullptr;
    whole = dx9 && dx9->techniques.count > 0;
    if (dx9)
        file->UnlockChunk(ZMAT_CHUNK_DX9S);
    file->Release();
    return whole;
}

// Reads a compiled material file: false when there is none; false, logged,
// when the file is there but holds no whole material.
bool ReadCompiledFile(const wchar* path, TArray<byte>* out) {
    out->SetCount(0);
    if (!PathFileExists(path))
        return false;
    if (PyGrReadFile(path, out) && IsMaterialFile(*out))
        return true;
    out->SetCount(0);
    // Named as this host writes paths (the extension change gave the
    // engine's separators).
    wchar shown[PATH_MAX_CHARS];
    StrCopy(shown, path, PATH_MAX_CHARS);
    for (wchar* c = shown; *c; ++c)
        if (*c == u'\\')
            *c = u'/';
    LogPrintf(LOG_ERROR, u"Failed to load material from file '%s'", shown);
    return false;
}

// The bytes of a name whose source exists: the source is compiled whenever
// it is there (a time stamp cannot tell that an include changed), and the
// runtime form of the result replaces the compiled file. False when the
// compilation fails or gives no technique.
bool FromSource(const wchar* name, const wchar* compiledPath, TArray<byte>* out) {
    out->SetCount(0);  // the compiler appends to what the array holds
    if (!Zmat2CompilerCompileFile(name, 0, out, FindInclude) || !IsMaterialFile(*out)) {
        out->SetCount(0);
        return false;
    }
    WriteRuntimeFile(name, compiledPath, *out);
    return true;
}

}  // namespace

const TArray<byte>& PyGrMaterialCacheLookup(const wchar* name) {
    if (CachedMaterial* hit = s_cache.Find(name))
        return hit->m_bytes;
    auto* entry = new CachedMaterial(name);
    // The compiled file's name, when it fits (empty when it does not: a cut
    // name would be another file's).
    wchar compiledPath[2 * PATH_MAX_CHARS];
    PathReplaceExt(compiledPath, name, u".zmat2", 2 * PATH_MAX_CHARS);
    if (StrLen(compiledPath) >= PATH_MAX_CHARS)
        compiledPath[0] = 0;
    // Without a source, or with one that does not compile, the compiled file
    // of an earlier run.
    const bool source = PathFileExists(name);
    if (!(source && FromSource(name, compiledPath, &entry->m_bytes)) &&
        !(compiledPath[0] && ReadCompiledFile(compiledPath, &entry->m_bytes))) {
        entry->m_bytes.SetCount(0);
        if (source)
            LogPrintf(LOG_ERROR, u"Failed to compile '%s'", name);
        else if (name[0] != u'/' && name[0] != u'\\' && !EnvCurrentDirIsUtf8())
            LogPrintf(LOG_ERROR,
                      u"Failed to load material '%s': the current folder's name is not UTF-8, so a relative name "
                      u"cannot reach it",
                      name);
        else
            LogPrintf(LOG_ERROR, u"Failed to load material '%s': the file is missing", name);
    }
    s_cache.Add(entry);
    return entry->m_bytes;
}

namespace {

// ---------------------------------------------------------------------------
// [SECTION] gr.Material

struct PyMaterialObject {
    PyObject_HEAD
    HHandle material;
};

PyMaterialObject* Mat(PyObject* obj) { return reinterpret_cast<PyMaterialObject*>(obj); }

// The opaque magenta material of a name that gave nothing: one layer over a
// 4 x 4 texture of the colour.
HHandle BuildMagentaMaterial() {
    const HHandle texture = GrBuildColorTexture(MAGENTA, 0);
    const u32 op = GR_TEXOP_LOAD;
    const HHandle material = GrMaterialCreateFromLayers(1, &texture, &op, nullptr, nullptr, 0, 0);
    HandleClose(texture);
    return material;
}

PyObject* Wrap(PyTypeObject* type, HHandle material) {
    if (!material) {
        PyErr_SetString(PyExc_RuntimeError, "Material: the engine could not make the material.");
        return nullptr;
    }
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) {
        HandleClose(material);
        return nullptr;
    }
    // Tracked: a material a script thread still holds at the end of the run
    // is closed by the shut-down.
    PyTrackAddHandle(material);
    Mat(obj)->material = material;
    return obj;
}

bool HasCompiledExtension(const wchar* name) { return !StrCmpI(PathGetExt(name), u".zmat2"); }

// Flags a compiled material can have (the engine refuses the others).
bool CheckFlags(u32 flags, const char* method) {
    if (!(flags & GR_MATERIAL_INVALID_FILE_FLAGS))
        return true;
    PyErr_Format(PyExc_ValueError, "%s: flags 0x%x cannot be given to a compiled material.", method,
                 flags & GR_MATERIAL_INVALID_FILE_FLAGS);
    return false;
}

PyObject* MaterialNew(PyTypeObject* type, PyObject* args, PyObject*) {
    const char* name;
    PyObject* texturesObj;
    unsigned int flags = 0;
    PyTrackFlushCloses();  // as for textures: a file read since is read again
    if (!PyArg_ParseTuple(args, "sO|O&:Material", &name, &texturesObj, PyArgU32, &flags) ||
        !CheckFlags(flags, "Material"))
        return nullptr;
    TArray<HHandle> textures;
    if (!PyGrReadTextures(texturesObj, "Material", &textures))
        return nullptr;
    wchar wide[PYGR_NAME_CHARS];
    if (!PyGrWideName(wide, name, "Material"))
        return nullptr;
    const u32 count = textures.Count();
    if (HasCompiledExtension(wide)) {
        // A file that is missing stays the engine's concern (it may appear
        // later); one that is there but damaged or cut short would draw
        // nothing without a word: it is named and gives the magenta material.
        TArray<byte> bytes;
        if (PathFileExists(wide) && !ReadCompiledFile(wide, &bytes))
            return Wrap(type, BuildMagentaMaterial());
        return Wrap(type, GrMaterialCreateFromFile(wide, count, textures.Ptr(), flags, 0));
    }
    const TArray<byte>& bytes = PyGrMaterialCacheLookup(wide);
    if (!bytes.Count())
        return Wrap(type, BuildMagentaMaterial());
    return Wrap(type, GrMaterialCreateFromData(bytes.Count(), bytes.Ptr(), count, textures.Ptr(), flags, 0, wide));
}

void MaterialDealloc(PyObject* obj) {
    if (Mat(obj)->material) {
        PyTrackCloseHandle(Mat(obj)->material);
    }
    Py_TYPE(obj)->tp_free(obj);
}

}  // namespace

bool PyGrReadTextures(PyObject* obj, const char* method, TArray<HHandle>* out) {
    out->SetCount(0);
    if (obj == Py_None)
        return true;
    if (HHandle one = PyGrTextureHandle(obj)) {
        out->Add(one);
        return true;
    }
    if (!PyTuple_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%s expected a tuple of gr.Texture, a gr.Texture or None, not %s.", method,
                     Py_TYPE(obj)->tp_name);
        return false;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(obj);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(obj, i);
        HHandle h = PyGrTextureHandle(item);
        if (!h) {
            PyErr_Format(PyExc_TypeError, "%s expected gr.Texture not %s.", method, Py_TYPE(item)->tp_name);
            return false;
        }
        out->Add(h);
    }
    return true;
}

HHandle PyGrMaterialObjectHandle(PyObject* obj) {
    return PyObject_TypeCheck(obj, &PyGrMaterialType) ? Mat(obj)->material : nullptr;
}

PyObject* PyGrMaterialFromMemory(u32 bytes, const void* data, PyObject* texturesObj, u32 flags) {
    TArray<HHandle> textures;
    if (!PyGrReadTextures(texturesObj, "Material", &textures) || !CheckFlags(flags, "loadMaterial"))
        return nullptr;
    if (!bytes || !data)
        return nullptr;
    return Wrap(&PyGrMaterialType,
                GrMaterialCreateFromData(bytes, data, textures.Count(), textures.Ptr(), flags, 0));
}

void PyGrMaterialInitType() {
    PyGrMaterialType.tp_name = "gr.Material";
    PyGrMaterialType.tp_basicsize = sizeof(PyMaterialObject);
    PyGrMaterialType.tp_dealloc = MaterialDealloc;
    PyGrMaterialType.tp_flags = Py_TPFLAGS_DEFAULT;
    PyGrMaterialType.tp_doc =
        "gr.Material(filename, textures, flags=0) -> Material object\n\nCreate a material object from an .zmat2 "
        "or .fx file.  Textures should be a tuple with a gr.Texture for each texture slot the material expects.  "
        "Flags is a combination of gr.MATERIAL_* flags.";
    PyGrMaterialType.tp_new = MaterialNew;
    PyGrSetMaterialBinding(&PyGrMaterialType, PyGrMaterialObjectHandle);
}
