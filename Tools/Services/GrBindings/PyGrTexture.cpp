#include "Tools/Services/GrBindings/PyGrTexture.h"

#include <cstring>

#include "Core/Basics/Log.h"
#include "Core/Basics/Path.h"
#include "Core/Basics/Str.h"
#include "Core/Common/Stop.h"
#include "Engine/Gr/GrBuild.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrTex.h"
#include "Engine/Gr/GrTex2d.h"
#include "Engine/Gr/GrTexCube.h"
#include "Engine/Gr/GrTexFile.h"
#include "Engine/Gr/Img/GrImage.h"
#include "Engine/Gr/Img/ImgBlt.h"
#include "Engine/Gr/Img/ImgFile.h"
#include "Engine/Gr/Img/ImgFmt.h"
#include "Port/D3dx/Png/D3dxPng.h"
#include "Services/File/File.h"
#include "Services/Math/Math.h"
#include "Tools/Services/GrBindings/PyGr.h"
#include "Tools/Services/GrBindings/PyGrCheck.h"
#include "Tools/Services/GrBindings/PyImage.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"
#include "Tools/Services/PythonBindings/PyHost.h"
#include "Tools/Services/PythonBindings/PyHostRun.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject PyGrTextureType = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

namespace {

#define PYGR_DOC(sig, text) sig "\n\n" text

struct PyTextureObject {
    PyObject_HEAD
    HHandle texture;
    i32 width, height;
    i32 renderTarget;
};

PyTextureObject* Tex(PyObject* obj) { return reinterpret_cast<PyTextureObject*>(obj); }

// Flags a script may give a texture: the engine's own bits that hand memory
// over or mark internal kinds are not among them, nor the screen resolution,
// which only render targets can have.
constexpr u32 SCRIPT_TEXTURE_FLAGS = GR_TEXTURE_AUTOGEN_MIPMAPS | GR_TEXTURE_HIGH_DETAIL | GR_TEXTURE_NO_LOD |
                                     GR_TEXTURE_DISABLE_MIP_MAPPING | GR_TEXTURE_NO_DXT1 | GR_TEXTURE_PRELOAD |
                                     GR_TEXTURE_LOW_RESOLUTION;
constexpr u32 RENDER_TARGET_FLAGS =
    GR_TEXTURE_AUTOGEN_MIPMAPS | GR_TEXTURE_NO_LOD | GR_TEXTURE_PRELOAD | GR_TEXTURE_SCREEN_RESOLUTION;
constexpr u32 MAX_SIDE = 16384;

bool CheckFlags(u32 flags, u32 allowed, const char* method) {
    if (!(flags & ~allowed))
        return true;
    PyErr_Format(PyExc_ValueError, "%s: flags 0x%x are not gr.TEXTURE_* bits allowed here.", method, flags & ~allowed);
    return false;
}

bool CheckDims(long long width, long long height, const char* method) {
    if (width >= 4 && height >= 4 && width <= MAX_SIDE && height <= MAX_SIDE && MathIsPow2(u32(width)) &&
        MathIsPow2(u32(height)))
        return true;
    PyErr_Format(PyExc_ValueError, "%s: width and height must be powers of two from 4 to %u (got %lld x %lld).",
                 method, MAX_SIDE, width, height);
    return false;
}

// A format the texture can hold: known and not paletted; with uncompressed,
// one the colour buffer can be drawn into (no block compression).
bool CheckFormat(long long format, bool uncompressed, const char* method) {
    if (format >= 0 && ImgFmtIsValid(i32(format)) && format != GR_FORMAT_DEPTH_24) {
        const u32 kind = ImgFmtClassify(EGrFormat(format));
        if (!(kind & IMG_FMT_PALETTED) && !(uncompressed && (kind & IMG_FMT_COMPRESSED)))
            return true;
    }
    PyErr_Format(PyExc_ValueError, "%s: format %lld is not usable here.", method, format);
    return false;
}

// A new object over the handle (adopted, null allowed).
PyObject* Alloc(PyTypeObject* type, HHandle texture, i32 width, i32 height, bool renderTarget) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) {
        if (texture)
            HandleClose(texture);
        return nullptr;
    }
    // Tracked: a texture a script thread still holds at the end of the run
    // is closed by the shut-down.
    if (texture)
        PyTrackAddHandle(texture);
    Tex(obj)->texture = texture;
    Tex(obj)->width = width;
    Tex(obj)->height = height;
    Tex(obj)->renderTarget = renderTarget ? 1 : 0;
    return obj;
}

PyObject* Wrap(PyTypeObject* type, HHandle texture, i32 width, i32 height, bool renderTarget, const char* method) {
    if (!texture) {
        PyErr_Format(PyExc_RuntimeError, "%s: the engine could not make the texture.", method);
        return nullptr;
    }
    return Alloc(type, texture, width, height, renderTarget);
}

// ---------------------------------------------------------------------------
// PNG files, decoded by the D3DX stand-in into one level of ARGB 8888 pixels.
// A side that is no power of two (or below 4) is scaled up to the next one,
// as the texture loader of D3DX does.

constexpr u32 MAGENTA = 0xFFFF00FF;

u32 TextureSide(u32 n) {
    u32 side = 4;
    while (side < n)
        side <<= 1;
    return side;
}

// A texture of the decoded PNG, or null (logged) when it does not decode.
HHandle TextureFromPng(const void* data, u64 bytes, u32 flags, const wchar* name, Coord2u* outDims) {
    TArray<byte> pixels;
    u32 width, height;
    if (!D3dxPngDecode(data, bytes, IMG_FILE_MAX_SIDE, IMG_FILE_MAX_PIXELS, &pixels, &width, &height)) {
        LogPrintf(LOG_ERROR, u"Texture '%s': the PNG file could not be decoded", name);
        return nullptr;
    }
    const Coord2u source{width, height};
    const Coord2u dims{TextureSide(width), TextureSide(height)};
    if (!ImgFileDimsOk(dims.x, dims.y)) {
        LogPrintf(LOG_ERROR, u"Texture '%s': a %u x %u PNG is too large for a texture", name, width, height);
        return nullptr;
    }
    ImgMemBlock levels = ImgMemAlloc(GR_FORMAT_ARGB_8888, dims, 1, nullptr);
    if (dims.x == width && dims.y == height)
        std::memcpy(levels[0], pixels.Ptr(), pixels.Count());
    else
        GrImageScale(levels[0], nullptr, GR_FORMAT_ARGB_8888, dims, pixels.Ptr(), nullptr, GR_FORMAT_ARGB_8888,
                     source, 0.5f);
    if (outDims)
        *outDims = source;
    // The texture copies the level (it keeps a block of its own layout).
    const HHandle texture = GrTextureCreate(levels, GR_FORMAT_ARGB_8888, dims, 1, flags);
    ImgMemFree(levels);
    return texture;
}

// A PNG file as a texture; one that cannot be read is the 4 x 4 magenta
// texture.
HHandle LoadPng(const wchar* name, u32 flags) {
    TArray<byte> file;
    HHandle texture = nullptr;
    if (!PyGrReadFile(name, &file))
        LogPrintf(LOG_ERROR, u"Texture '%s' file not found", name);
    else
        texture = TextureFromPng(file.Ptr(), file.Count(), flags, name, nullptr);
    return texture ? texture : GrBuildColorTexture(MAGENTA, flags);
}

PyObject* TextureNew(PyTypeObject* type, PyObject* args, PyObject*) {
    PyObject* source;
    unsigned int flags = 0;
    // A file's texture is shared by name while one lives: the textures the
    // script dropped go first, so that a file written since is read again.
    PyTrackFlushCloses();
    if (!PyArg_ParseTuple(args, "O|O&:Texture", &source, PyArgU32, &flags) ||
        !CheckFlags(flags, SCRIPT_TEXTURE_FLAGS, "Texture"))
        return nullptr;
    // A file name as bytes or text (UTF-8), without a NUL inside it.
    Py_ssize_t length = 0;
    const char* utf8 = PyBytes_Check(source)     ? PyBytes_AS_STRING(source)
                       : PyUnicode_Check(source) ? PyUnicode_AsUTF8AndSize(source, &length)
                                                 : nullptr;
    if (PyUnicode_Check(source) && !utf8)
        return nullptr;
    if (PyBytes_Check(source))
        length = PyBytes_GET_SIZE(source);
    if (utf8 && Py_ssize_t(std::strlen(utf8)) != length) {
        PyErr_SetString(PyExc_ValueError, "Texture: the file name holds a NUL character.");
        return nullptr;
    }
    if (utf8) {
        wchar name[PYGR_NAME_CHARS];
        if (!PyGrWideName(name, utf8, "Texture"))
            return nullptr;
        if (!StrCmpI(PathGetExt(name), u".png"))
            return Wrap(type, LoadPng(name, flags), 0, 0, false, "Texture");
        return Wrap(type, GrTextureCreateFromFile(name, flags), 0, 0, false, "Texture");
    }
    u32 format, width, height;
    const byte* bits;
    if (PyImageGetLevel(source, &format, &width, &height, &bits)) {
        if (!bits) {
            PyErr_SetString(PyExc_ValueError, "Texture: the image is empty.");
            return nullptr;
        }
        if (!CheckDims(width, height, "Texture") || !CheckFormat(format, false, "Texture"))
            return nullptr;
        // The engine copies the level; the image keeps its memory.
        byte* levels[1] = {const_cast<byte*>(bits)};
        return Wrap(type, GrTextureCreate(levels, EGrFormat(format), Coord2u{width, height}, 1, flags), i32(width),
                    i32(height), false, "Texture");
    }
    PyErr_SetString(PyExc_TypeError, "Texture expected a file name or an image.Image.");
    return nullptr;
}

void TextureDealloc(PyObject* obj) {
    if (Tex(obj)->texture) {
        PyTrackCloseHandle(Tex(obj)->texture);
    }
    Py_TYPE(obj)->tp_free(obj);
}

// A gr.Texture without a handle (a surface that does not exist) refuses
// every method.
bool CheckHandle(PyObject* self, const char* method) {
    if (Tex(self)->texture)
        return true;
    PyErr_Format(PyExc_ValueError, "%s: the texture holds no engine texture.", method);
    return false;
}

PyObject* TextureUpdate(PyObject* self, PyObject* args) {
    unsigned int width, height, format;
    if (!PyArg_ParseTuple(args, "O&O&O&:update", PyArgU32, &width, PyArgU32, &height, PyArgU32, &format) ||
        !CheckHandle(self, "update"))
        return nullptr;
    if (!Tex(self)->renderTarget) {
        PyErr_SetString(PyExc_ValueError, "update: only a render target (gr.createRenderTarget) can be updated.");
        return nullptr;
    }
    if (!CheckDims(width, height, "update") || !CheckFormat(format, true, "update"))
        return nullptr;
    GrTextureUpdateRenderTarget(Tex(self)->texture, Coord2u{width, height}, EGrFormat(format));
    Tex(self)->width = i32(width);
    Tex(self)->height = i32(height);
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Saving

// The format of a save that was given none: the texture's own.
constexpr u32 TEXTURE_SAVE_OWN_FORMAT = 0xFFFFFFFFu;

// The format of a texture's pixels in memory (ARGB 8888 when it has none).
EGrFormat TextureOwnFormat(HHandle handle) {
    CIGrTexture* texture = IGrTextureFromHandle(handle);
    if (IGrTextureGetType(texture) != DDI_TEXTURE_2D)
        return GR_FORMAT_ARGB_8888;
    return EGrFormat(IGrTexture2dGetData(texture)->GetFormat());
}

// Encodes the levels with the image writer of the name's extension and saves
// the file; a writer that does not take the format, or no writer, is logged
// with the reason (the file layer logs a failed write itself).
bool EncodeAndSave(const wchar* name, const byte* const* levels, EGrFormat format, Coord2u dims, u32 levelCount) {
    if (!GrImageFindWriter(name)) {
        LogPrintf(LOG_ERROR, u"Texture.save: no image writer takes the extension of '%s'", name);
        return false;
    }
    ImgFileData file;
    // The writers of one level take level 0 of a texture with mip levels.
    if (!GrImageWrite(&file, name, levels, nullptr, format, dims, levelCount) &&
        !(levelCount > 1 && GrImageWrite(&file, name, levels, nullptr, format, dims, 1))) {
        const bool blocks = !StrCmpI(PathGetExt(name), u".ztex") || !StrCmpI(PathGetExt(name), u".zttx");
        LogPrintf(LOG_ERROR, u"Texture.save: the writer of '%s' does not take format %u (%s)%S", name, u32(format),
                  ImgFmtGetName(format),
                  blocks ? "; a .ztex or .zttx file holds a block-compressed format (DXT1 to DXT5, DXTA, DXTL, "
                           "DXTN, 3DC): give one as the format"
                         : "");
        return false;
    }
    return FileSave(name, file.Ptr(), file.Count());
}

// Writes the levels (in `from`) in `format`, converted first when it differs:
// PNG takes ARGB 8888 (one level), the other writers what the extension's
// writer takes. A stopped conversion (block compression) writes nothing.
bool WriteLevels(const wchar* name, const byte* const* levels, EGrFormat from, Coord2u dims, u32 levelCount,
                 EGrFormat format) {
    if (!StrCmpI(PathGetExt(name), u".png")) {
        if (format != GR_FORMAT_ARGB_8888) {
            LogPrintf(LOG_ERROR, u"Texture.save: a .png file is written in format %u (ARGB 8888) only, not %u (%s)",
                      u32(GR_FORMAT_ARGB_8888), u32(format), ImgFmtGetName(format));
            return false;
        }
        levelCount = 1;
    }
    if (format != from && !ImgBltIsSupported(format, from, 0)) {
        LogPrintf(LOG_ERROR, u"Texture.save: '%s' cannot be written: no conversion from format %u (%s) to %u (%s)",
                  name, u32(from), ImgFmtGetName(from), u32(format), ImgFmtGetName(format));
        return false;
    }
    const byte* const* source = levels;
    ImgMemBlock converted = nullptr;
    if (format != from) {
        converted = ImgMemAlloc(format, dims, levelCount, nullptr);
        GrImageBlt(converted, nullptr, format, levels, nullptr, from, dims, levelCount, 0);
        source = converted;
    }
    bool ok = !StopCalled();
    if (ok && !StrCmpI(PathGetExt(name), u".png")) {
        TArray<byte> file;
        if (!D3dxPngEncode(source[0], dims.x, dims.y, dims.x * 4, &file)) {
            LogPrintf(LOG_ERROR, u"Texture.save: '%s' could not be encoded as PNG", name);
            ok = false;
        } else {
            ok = FileSave(name, file.Ptr(), file.Count());
        }
    } else if (ok) {
        ok = EncodeAndSave(name, source, format, dims, levelCount);
    }
    if (converted)
        ImgMemFree(converted);
    return ok;
}

// A texture with pixels in memory: written with its mip levels where the
// file format keeps them, in its own format, or in `format` when the script
// gave one (converted first).
bool SaveTexture(HHandle handle, const wchar* name, u32 format) {
    CIGrTexture* texture = IGrTextureFromHandle(handle);
    if (IGrTextureGetType(texture) != DDI_TEXTURE_2D) {
        LogPrintf(LOG_ERROR, u"Texture.save: '%s' not written: only 2D textures are saved", name);
        return false;
    }
    CIGrTexture2dData* data = IGrTexture2dGetData(texture);
    data->Flush();
    if (!data->m_bits) {
        LogPrintf(LOG_ERROR, u"Texture.save: '%s' not written: the texture holds no pixels in memory", name);
        return false;
    }
    const EGrFormat own = EGrFormat(data->GetFormat());
    EGrFormat to = format == TEXTURE_SAVE_OWN_FORMAT ? own : EGrFormat(format);
    // PNG without a format given: the texture's pixels as ARGB 8888.
    if (format == TEXTURE_SAVE_OWN_FORMAT && !StrCmpI(PathGetExt(name), u".png"))
        to = GR_FORMAT_ARGB_8888;
    return WriteLevels(name, data->m_bits, own, data->m_dims, data->m_levels, to);
}

// A render target is read back through the active device, which draws into
// the back buffer again afterwards. Read as ARGB 8888 so that its alpha
// survives, then converted.
bool SaveRenderTarget(PyTextureObject* self, const wchar* name, u32 format) {
    // A target the script did not make (a post-processing surface) has the
    // size its data says.
    Coord2u dims{u32(self->width), u32(self->height)};
    if (!dims.x || !dims.y) {
        CIGrTexture* texture = IGrTextureFromHandle(self->texture);
        if (IGrTextureGetType(texture) == DDI_TEXTURE_2D)
            dims = IGrTexture2dGetData(texture)->m_dims;
        if (!dims.x || !dims.y) {
            LogPrintf(LOG_ERROR, u"Texture.save: '%s' not written: the render target has no size", name);
            return false;
        }
    }
    ImgMemBlock argb = ImgMemAlloc(GR_FORMAT_ARGB_8888, dims, 1, nullptr);
    GrDeviceSetRenderTarget(nullptr, self->texture, false);
    const bool read = GrDeviceReadColorBuffer(nullptr, GR_FORMAT_ARGB_8888, dims.x, dims.y, argb[0]);
    GrDeviceSetRenderTarget(nullptr, nullptr, true);
    GrDeviceFlush(nullptr);
    if (!read)
        LogPrintf(LOG_ERROR, u"Texture.save: '%s' not written: the render target could not be read back", name);
    const bool ok = read && WriteLevels(name, argb, GR_FORMAT_ARGB_8888, dims, 1, EGrFormat(format));
    ImgMemFree(argb);
    return ok;
}

PyObject* TextureSave(PyObject* self, PyObject* args) {
    const char* utf8;
    unsigned int format = TEXTURE_SAVE_OWN_FORMAT;
    if (!PyArg_ParseTuple(args, "s|O&:save", &utf8, PyArgU32, &format) || !CheckHandle(self, "save"))
        return nullptr;
    wchar name[PYGR_NAME_CHARS];
    if (!PyGrWideName(name, utf8, "save"))
        return nullptr;
    PyTextureObject* t = Tex(self);
    // A render target is read as ARGB 8888, its format when none is given.
    if (format == TEXTURE_SAVE_OWN_FORMAT && t->renderTarget)
        format = GR_FORMAT_ARGB_8888;
    if (format != TEXTURE_SAVE_OWN_FORMAT && !CheckFormat(format, false, "save"))
        return nullptr;
    if (format != TEXTURE_SAVE_OWN_FORMAT && !t->renderTarget) {
        const EGrFormat own = TextureOwnFormat(t->texture);
        if (own != EGrFormat(format) && !ImgBltIsSupported(EGrFormat(format), own, 0)) {
            PyErr_Format(PyExc_ValueError, "save: no conversion from the texture's format %u to format %u.",
                         u32(own), format);
            return nullptr;
        }
    }
    bool ok;
    // A stop (Ctrl-C, SIGTERM) ends a long conversion with the signal's
    // exception; no file is written then.
    CStopScope scope;
    if (t->renderTarget && !ImgBltIsSupported(EGrFormat(format), GR_FORMAT_ARGB_8888, 0)) {
        PyErr_Format(PyExc_ValueError, "save: a render target cannot be written in format %u.", format);
        return nullptr;
    }
    if (t->renderTarget) {
        if (!PyGrActiveDeviceIsValidated()) {
            PyErr_SetString(PyExc_ValueError, "save: a render target is read through a validated gr.Device.");
            return nullptr;
        }
        GrDeviceFlush(nullptr);
        if (IGrDeviceGetActive()->InSubFrame()) {
            PyErr_SetString(PyExc_ValueError, "save: not allowed while a frame is being drawn (call present() first).");
            return nullptr;
        }
        ok = SaveRenderTarget(t, name, format);
    } else {
        ok = SaveTexture(t->texture, name, format);
    }
    if (scope.Stopped() && ScriptHostRaiseStop())
        return nullptr;
    // Every way a save fails has said why in its own one line.
    return PyBool_FromLong(ok);
}

PyMethodDef s_textureMethods[] = {
    {"save", PyGrOnDeviceThread<TextureSave>, METH_VARARGS,
     PYGR_DOC("save(filename, format=gr.FORMAT_ARGB_8888)", "Save contents of texture to disk.")},
    {"update", TextureUpdate, METH_VARARGS,
     PYGR_DOC("update(width, height, format)", "Update the dimensions and format of a render target texture.")},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* CreateDepthTexture(PyObject*, PyObject* args) {
    int width, height;
    if (!PyArg_ParseTuple(args, "ii:createDepthTexture", &width, &height) ||
        !CheckDims(width, height, "createDepthTexture"))
        return nullptr;
    return Wrap(&PyGrTextureType, GrTextureCreateDepth(Coord2u{u32(width), u32(height)}), width, height, false,
                "createDepthTexture");
}

PyObject* CreateRenderTarget(PyObject*, PyObject* args) {
    int width, height, format;
    unsigned int flags = 0;
    if (!PyArg_ParseTuple(args, "iii|O&:createRenderTarget", &width, &height, &format, PyArgU32, &flags) ||
        !CheckDims(width, height, "createRenderTarget") || !CheckFormat(format, true, "createRenderTarget") ||
        !CheckFlags(flags, RENDER_TARGET_FLAGS, "createRenderTarget"))
        return nullptr;
    return Wrap(&PyGrTextureType,
                GrTextureCreateRenderTarget(Coord2u{u32(width), u32(height)}, EGrFormat(format), flags, false), width,
                height, true, "createRenderTarget");
}

PyObject* LoadTextureCube(PyObject*, PyObject* args) {
    const char* name;
    wchar wide[PYGR_NAME_CHARS];
    PyTrackFlushCloses();
    if (!PyArg_ParseTuple(args, "s:loadTextureCube", &name) || !PyGrWideName(wide, name, "loadTextureCube"))
        return nullptr;
    return Wrap(&PyGrTextureType, GrTextureCubeCreateFromFile(wide, 0), 0, 0, false, "loadTextureCube");
}

}  // namespace

PyMethodDef g_pyGrTextureFunctions[] = {
    {"createDepthTexture", CreateDepthTexture, METH_VARARGS,
     PYGR_DOC("createDepthTexture(width, height) -> gr.Texture",
              "Create a depth buffer which can also be used as a texture.")},
    {"createRenderTarget", CreateRenderTarget, METH_VARARGS,
     PYGR_DOC("createRenderTarget(width, height, format, flags=0) -> gr.Texture\n\n"
              "createRenderTarget(width, height, format) -> gr.Texture", "Create a render target.")},
    {"loadTextureCube", LoadTextureCube, METH_VARARGS,
     PYGR_DOC("loadTextureCube(filename) -> gr.Texture", "Load a cubemap texture.")},
    {nullptr, nullptr, 0, nullptr},
};

HHandle PyGrTextureDecode(u32 bytes, const void* data, bool cube, Coord2u* outDims) {
    if (!bytes || !data)
        return nullptr;
    EGrFormat format;
    Coord2u dims;
    u32 levelCount;
    if (cube) {
        ImgMemCubeBlock faces = nullptr;
        if (!GrImageCubeRead(bytes, data, &faces, &format, &dims, &levelCount))
            return nullptr;
        if ((ImgFmtClassify(format) & IMG_FMT_PALETTED) || CIGrTextureCubeData::CheckDimsError(dims)) {
            LogPrintf(LOG_ERROR, "A %u x %u cube map in format %u cannot be a texture (sides of powers of two from 4)",
                      dims.x, dims.y, u32(format));
            GrImageCubeFree(faces);
            return nullptr;
        }
        *outDims = dims;
        return GrTextureCubeCreate(faces, format, dims, levelCount, GR_TEXTURE_TRANSFER_OWNERSHIP);
    }
    if (D3dxPngIsPng(data, bytes))
        return TextureFromPng(data, bytes, 0, u"(in memory)", outDims);
    ImgMemBlock levels = nullptr;
    if (!GrImageRead(bytes, data, &levels, nullptr, &format, &dims, &levelCount))
        return nullptr;
    if ((ImgFmtClassify(format) & IMG_FMT_PALETTED) || CIGrTexture2dData::CheckDimsError(dims)) {
        LogPrintf(LOG_ERROR, "A %u x %u image in format %u cannot be a texture (sides of powers of two from 4)",
                  dims.x, dims.y, u32(format));
        GrImageFree(levels);
        return nullptr;
    }
    *outDims = dims;
    return GrTextureCreate(levels, format, dims, levelCount, GR_TEXTURE_TRANSFER_OWNERSHIP);
}

PyObject* PyGrTextureFromMemory(u32 bytes, const void* data) {
    Coord2u dims;
    HHandle texture = PyGrTextureDecode(bytes, data, false, &dims);
    return texture ? Wrap(&PyGrTextureType, texture, i32(dims.x), i32(dims.y), false, "loadTexture") : nullptr;
}

PyObject* PyGrTextureCubeFromMemory(u32 bytes, const void* data) {
    Coord2u dims;
    HHandle texture = PyGrTextureDecode(bytes, data, true, &dims);
    return texture ? Wrap(&PyGrTextureType, texture, i32(dims.x), i32(dims.y), false, "loadTextureCube") : nullptr;
}

PyObject* PyGrTextureWrap(HHandle texture, i32 width, i32 height, bool renderTarget) {
    return Alloc(&PyGrTextureType, texture, width, height, renderTarget);
}

HHandle PyGrTextureHandle(PyObject* obj) {
    return PyObject_TypeCheck(obj, &PyGrTextureType) ? Tex(obj)->texture : nullptr;
}

HHandle PyGrBuildCursorTexture() {
    // 8 x 8 DXT1 blocks; colour 0 black (0x0000), colour 1 white (0xFFFF), so
    // index 0 black, 1 white, 2 grey, 3 transparent. Block rows 7-8 are clear.
    static const u32 kIndices[6][8] = {
        {0x14C4F0FC, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u},
        {0x54545454, 0x15C5F1FC, ~0u, ~0u, ~0u, ~0u, ~0u, ~0u},
        {0x54545454, 0x15555555, 0x00C5F1FC, ~0u, ~0u, ~0u, ~0u, ~0u},
        {0xF0C41454, 0x53531414, 0xFCFCFFFF, ~0u, ~0u, ~0u, ~0u, ~0u},
        {0xFFFFFFFC, 0x3F3F4F4F, 0xC5C5F1F1, ~0u, ~0u, ~0u, ~0u, ~0u},
        {~0u, ~0u, 0xFFFFFFF0, ~0u, ~0u, ~0u, ~0u, ~0u},
    };
    u32 blocks[64][2];
    for (u32 row = 0; row < 8; ++row)
        for (u32 col = 0; col < 8; ++col) {
            blocks[row * 8 + col][0] = 0xFFFF0000u;  // first colour 0x0000, second 0xFFFF
            blocks[row * 8 + col][1] = row < 6 ? kIndices[row][col] : ~0u;
        }
    byte* levels[1] = {reinterpret_cast<byte*>(blocks)};
    return GrTextureCreate(levels, GR_FORMAT_DXT1, Coord2u{32, 32}, 1,
                           GR_TEXTURE_CURSOR | GR_TEXTURE_ENABLE_MODIFICATION);
}

void PyGrTextureInitType() {
    PyGrTextureType.tp_name = "gr.Texture";
    PyGrTextureType.tp_basicsize = sizeof(PyTextureObject);
    PyGrTextureType.tp_dealloc = TextureDealloc;
    PyGrTextureType.tp_flags = Py_TPFLAGS_DEFAULT;
    PyGrTextureType.tp_doc =
        "gr.Texture(filename | image, flags=0) -> Texture object\n\n"
        "gr.Texture(filename, flags) -> Texture object\ntexture(image, flags) -> Texture object\n\n"
        "Create a texture from a file on disc or a image.Image.  Flags are gr.TEXTURE_*.";
    PyGrTextureType.tp_methods = s_textureMethods;
    PyGrTextureType.tp_new = TextureNew;
}
