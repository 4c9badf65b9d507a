/*
 * Turns script calls into work for the GDI text port, the screen and input port, the file services
 * and the graphics device, and hands the results back as Python objects. Arguments are parsed and
 * range-checked before anything is allocated from them or drawn. Both font functions get their
 * font from MakeFont, the mouse functions share Mouse, and renderCubemap lets CubemapRender fill
 * faces in memory, which it then converts and makes into a texture. A null return carries a
 * pending Python exception, while rgbeEncodeCubemap logs an unusable source and returns False.
 */
#include "App/PyMisc.h"

#include <time.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "App/Gfx/Mesh.h"
#include "App/Gfx/Rgbe.h"
#include "App/PyMesh.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Str.h"
#include "Core/Common/Stop.h"
#include "Engine/Gr/GrCamera.h"
#include "Engine/Gr/GrDdi.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrSort.h"
#include "Engine/Gr/GrTex2d.h"
#include "Engine/Gr/GrTexCube.h"
#include "Engine/Gr/GrTrans.h"
#include "Engine/Gr/Img/GrImage.h"
#include "Engine/Gr/Img/ImgBlt.h"
#include "Engine/Gr/Img/ImgFmt.h"
#include "Engine/Gr/Img/ImgMem.h"
#include "Port/D3dx/Text/DxText.h"
#include "Port/Gdi/Gdi.h"
#include "Port/Gdi/GdiText.h"
#include "Port/Window/Window.h"
#include "Services/File/File.h"
#include "Tools/Services/GrBindings/PyGr.h"
#include "Tools/Services/GrBindings/PyGrCheck.h"
#include "Tools/Services/GrBindings/PyGrScene.h"
#include "Tools/Services/GrBindings/PyGrTexture.h"
#include "Tools/Services/GrBindings/PyImage.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"
#include "Tools/Services/PythonBindings/PyHost.h"
#include "Tools/Services/PythonBindings/PyHostRun.h"

namespace {

// The font functions pass this value plus one for heights above 100000, so that MakeFont refuses
// them with its ordinary range error.
constexpr i32 MISC_MAX_FONT_PIXELS = 4096;

// MulDiv: a * b / c rounded to the nearest, halves away from zero.
i64 MulDiv(i64 a, i64 b, i64 c) {
    // Integer division truncates toward zero, so half the divisor is added first and a negative
    // product is negated around the rounding. For 11, 96, 72: 1056 + 36 = 1092, and 1092 / 72
    // gives 15 for the exact 14.67; -11 gives -15. The rounding relies on a positive c, and the
    // callers pass 72.
    const i64 p = a * b;
    return p >= 0 ? (p + c / 2) / c : -((-p + c / 2) / c);
}

// The font of the font functions: face name (UTF-8), em height in pixels,
// bold (flags bit 0), italic (bit 1). Null with ValueError or RuntimeError.
std::unique_ptr<CGdiFont> MakeFont(const char* face, i64 pixels, u32 flags, const char* method) {
    // Checked in 64 bits, before the size is narrowed to i32 below. A size that came out as 0 from
    // the scaling ends here too.
    if (pixels <= 0 || pixels > MISC_MAX_FONT_PIXELS) {
        PyErr_Format(PyExc_ValueError, "%s: a font of %lld pixels; 1 to %d are possible.", method, (long long)pixels,
                     MISC_MAX_FONT_PIXELS);
        return nullptr;
    }
    wchar wide[256];
    if (!StrUtf8ToWide(wide, face, 256, STR_UTF_SYSTEM) && *face) {
        PyErr_Format(PyExc_ValueError, "%s: the face name is too long.", method);
        return nullptr;
    }
    // In GDI a negative height asks for the em height; a positive one would mean the cell height,
    // which includes the internal leading.
    std::unique_ptr<CGdiFont> font(CGdiFont::Create(wide, -i32(pixels), (flags & 1) ? GDI_FW_BOLD : GDI_FW_NORMAL,
                                                    (flags & 2) != 0, GDI_ANTIALIASED_QUALITY));
    // A substituted family is not an error: the mismatch is logged and the caller still gets the
    // font. An empty face name skips the comparison.
    if (!font)
        PyErr_Format(PyExc_RuntimeError, "%s: no font for the face '%s'.", method, face);
    else if (*face && StrCmpI(face, font->Family()))
        LogPrintf(LOG_ERROR, "misc.%s: no installed font is named '%s'; its closest, '%s', is used", method, face,
                  font->Family());
    return font;
}

// ---------------------------------------------------------------------------
// Text

PyObject* MiscCreateFontImage(PyObject*, PyObject* args) {
    const char* face;
    unsigned int height, flags, texWidth, texHeight;
    float textScale;
    PyObject* chars;
    if (!PyArg_ParseTuple(args, "sIIfIIO:createFontImage", &face, &height, &flags, &textScale, &texWidth, &texHeight,
                          &chars))
        return nullptr;
    // NaN would pass both comparisons, hence isfinite. The upper bound limits textScale * 96 to
    // 96000, so with heights up to 100000 the product in MulDiv stays far inside 64 bits.
    if (!std::isfinite(textScale) || textScale <= 0.0f || textScale > 1000.0f) {
        PyErr_SetString(PyExc_ValueError, "createFontImage: textScale must be above 0 and at most 1000.");
        return nullptr;
    }
    if (!PyImageCheckSize("createFontImage", GR_FORMAT_ARGB_8888, texWidth, texHeight))
        return nullptr;
    PyObject* seq = PySequence_Fast(chars, "createFontImage: chars must be a list of character codes.");
    if (!seq)
        return nullptr;
    std::vector<wchar> codes;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
        const long c = PyLong_AsLong(PySequence_Fast_GET_ITEM(seq, i));
        // -1 is also a valid result of PyLong_AsLong, so only a pending exception marks a failure;
        // a real -1 goes on to the range check.
        if (c == -1 && PyErr_Occurred()) {
            Py_DECREF(seq);
            return nullptr;
        }
        if (c < 0 || c > 0xFFFF) {
            Py_DECREF(seq);
            return PyErr_Format(PyExc_ValueError, "createFontImage: character code %ld is not a 16-bit code.", c);
        }
        codes.push_back(wchar(c));
    }
    Py_DECREF(seq);
    // Points to pixels at 96 * textScale dots per inch. Height 12 at scale 1.5 gives 12 * 144 / 72
    // = 24 pixels. The scaled resolution is truncated, so a scale of 0.01 gives 0 and MakeFont
    // refuses the font.
    const i64 pixels = height > 100000 ? MISC_MAX_FONT_PIXELS + 1 : MulDiv(height, i64(textScale * 96.0f), 72);
    std::unique_ptr<CGdiFont> font = MakeFont(face, pixels, flags, "createFontImage");
    if (!font)
        return nullptr;
    std::unique_ptr<CGdiSurface> surface(CGdiSurface::Create(i32(texWidth), i32(texHeight)));
    if (!surface)
        return PyErr_NoMemory();
    CGdiDc dc(surface.get());
    dc.SelectFont(font.get());
    // White on black makes a pixel's brightness the glyph's coverage, which the copy loop at the
    // end turns into alpha.
    dc.SetTextColor(GdiRgb(255, 255, 255));
    dc.SetBkColor(GdiRgb(0, 0, 0));
    dc.SetTextAlign(GDI_TA_LEFT | GDI_TA_TOP);
    const wchar space = u' ';
    // The gap around glyphs is 0.3 of a space's width, rounded up: a space of 4 pixels gives 1.2,
    // so 2.
    const i32 pad = i32(std::ceil(0.3 * GdiTextExtent(dc, &space, 1).cx));
    i32 x = pad, y = 0;
    PyObject* list = PyList_New(0);
    if (!list)
        return nullptr;
    // A stop (Ctrl-C, SIGTERM) ends the call between two glyphs with the
    // signal's exception.
    CStopScope scope;
    for (wchar c : codes) {
        // The unfinished list is dropped. If ScriptHostRaiseStop raises nothing, the script gets
        // None instead of the tuple.
        if (scope.Stopped()) {
            Py_DECREF(list);
            if (ScriptHostRaiseStop())
                return nullptr;
            Py_RETURN_NONE;
        }
        const GdiSize size = GdiTextExtent(dc, &c, 1);
        // A glyph needs its own width plus a gap on its right, or it starts a new row. With
        // texWidth 64, a gap of 2 and glyphs 10 wide, x runs 2, 14, 26, 38, 50 (50 + 2 + 10 = 62
        // fits); at 62 the sum is 74 and the row wraps.
        if (x + pad + size.cx > i32(texWidth)) {
            x = pad;
            y += size.cy + 4;
        }
        GdiTextOut(dc, x, y, &c, 1);
        // Left, top, right and bottom as fractions of the texture, one rectangle for each code in
        // the order given, repeated codes included. A glyph 10 wide at x = 2 in a width of 64
        // spans 0.03125 to 0.1875.
        const float4 rect = {float(x) / float(texWidth), float(y) / float(texHeight), float(x + size.cx) / float(texWidth),
                             float(y + size.cy) / float(texHeight)};
        PyObject* r = PyFloat4FromVector(rect);
        // PyList_Append takes a reference of its own, so r is released on success as well as on
        // failure.
        if (!r || PyList_Append(list, r) < 0) {
            Py_XDECREF(r);
            Py_DECREF(list);
            return nullptr;
        }
        Py_DECREF(r);
        x += pad + size.cx;
    }
    void* bits = nullptr;
    PyObject* image = PyImageCreate(GR_FORMAT_ARGB_8888, texWidth, texHeight, &bits);
    if (!image) {
        Py_DECREF(list);
        return nullptr;
    }
    u32* out = static_cast<u32*>(bits);
    const u32* in = surface->Pixels();
    // The glyph's coverage, read from bits 16 to 23, becomes the alpha of a white pixel:
    // 0x00808080 turns into 0x80FFFFFF. Smoothed edges thus blend in any tint. Rows keep the
    // surface's order.
    for (size_t i = 0, n = size_t(texWidth) * texHeight; i < n; ++i)
        out[i] = (((in[i] >> 16) & 0xFF) << 24) + 0xFFFFFFu;
    // The N codes hand both references over to the tuple, so neither object is released here.
    return Py_BuildValue("(NN)", image, list);
}

// Builds a mesh from the outlines in the font's file. Only the file path goes on from the font to
// DxTextMeshCreate, so the height serves to choose and check the font and is not passed on as a
// size for the mesh.
PyObject* MiscCreateFontMesh(PyObject*, PyObject* args) {
    const char *face, *text;
    unsigned int height, flags;
    float deviation, extrusion;
    if (!PyArg_ParseTuple(args, "sIIsff:createFontMesh", &face, &height, &flags, &text, &deviation, &extrusion))
        return nullptr;
    // The font as the engine's screen would size it (96 pixels per inch).
    std::unique_ptr<CGdiFont> font =
        MakeFont(face, height > 100000 ? MISC_MAX_FONT_PIXELS + 1 : MulDiv(height, 96, 72), flags, "createFontMesh");
    if (!font)
        return nullptr;
    DxTextMeshData data;
    char why[160];
    if (!DxTextMeshCreate(font->FilePath(), text, deviation, extrusion, &data, why, sizeof why))
        return PyErr_Format(PyExc_ValueError, "createFontMesh: %s.", why);
    CMesh* mesh = new CMesh;
    mesh->positions.SetCount(data.vertexCount);
    mesh->normals.SetCount(data.vertexCount);
    for (u32 i = 0; i < data.vertexCount; ++i) {
        // Vertices are six interleaved floats, position then normal; vertex 2 starts at float 12.
        const float* v = data.vertices + 6 * i;
        mesh->positions[i] = {v[0], v[1], v[2]};
        mesh->normals[i] = {v[3], v[4], v[5]};
    }
    // The vertex and index data must be taken over before DxTextMeshFree releases them.
    mesh->indices.Assign(data.indices, data.indexCount);
    mesh->vertexFormat = GR_FVF_POSITION | GR_FVF_NORMAL;
    DxTextMeshFree(&data);
    return PyMeshWrap(mesh);
}

// ---------------------------------------------------------------------------
// The desktop, its pixels and the mouse

PyObject* MiscGetDesktopImage(PyObject*, PyObject* args) {
    unsigned int width, height;
    if (!PyArg_ParseTuple(args, "II:getDesktopImage", &width, &height))
        return nullptr;
    if (!PyImageCheckSize("getDesktopImage", GR_FORMAT_ARGB_8888, width, height))
        return nullptr;
    i32 sw = 0, sh = 0;
    PortWindowGetScreenSize(&sw, &sh);
    // The size falls back to 1 for a missing dimension, since a negative one cast to size_t would
    // ask for an enormous buffer. The test below then refuses such a screen before capturing.
    std::vector<u32> screen(size_t(sw > 0 ? sw : 1) * size_t(sh > 0 ? sh : 1));
    if (sw <= 0 || sh <= 0 || !PortScreenCapture({0, 0, sw, sh}, screen.data())) {
        PyErr_SetString(PyExc_RuntimeError, "getDesktopImage: there is no screen to capture.");
        return nullptr;
    }
    void* bits = nullptr;
    PyObject* image = PyImageCreate(GR_FORMAT_ARGB_8888, width, height, &bits);
    if (!image)
        return nullptr;
    // The whole screen stretched into width x height (nearest pixel centre);
    // the image's first row is the bottom row.
    u32* out = static_cast<u32*>(bits);
    for (u32 row = 0; row < height; ++row) {
        const u32 y = height - 1 - row;
        // Maps the centre of a target pixel to a source row. From 1920 to 4 pixels, the same
        // formula for columns gives 240, 720, 1200 and 1680. The result stays below the source
        // size, because 2y + 1 is less than twice the target size, and u64 keeps the product from
        // overflowing.
        const size_t sy = size_t((u64(y) * 2 + 1) * u64(sh) / (u64(height) * 2));
        for (u32 x = 0; x < width; ++x) {
            const size_t sx = size_t((u64(x) * 2 + 1) * u64(sw) / (u64(width) * 2));
            // The mask clears the top byte, so the image's alpha is 0 throughout.
            out[size_t(row) * width + x] = screen[sy * size_t(sw) + sx] & 0xFFFFFFu;
        }
    }
    return image;
}

// Returns the colour as a 24-bit integer. The port's value with all 32 bits set means failure;
// white cut to 24 bits is 0xFFFFFF and stays distinct from it.
PyObject* MiscGetPixel(PyObject*, PyObject* args) {
    int x, y;
    if (!PyArg_ParseTuple(args, "ii:getPixel", &x, &y))
        return nullptr;
    const u32 pixel = PortScreenGetPixel(x, y);
    if (pixel == 0xFFFFFFFFu)
        return PyErr_Format(PyExc_ValueError, "getPixel: (%d, %d) is not a pixel of the screen.", x, y);
    return PyLong_FromUnsignedLong(pixel & 0xFFFFFFu);
}

// Moves the pointer and then, depending on button, presses (1), releases (0) or does nothing more
// (negative). The format carries the script's method name for argument errors, and method carries
// it for the others.
PyObject* Mouse(PyObject* args, const char* format, const char* method, int button) {
    int x, y;
    if (!PyArg_ParseTuple(args, format, &x, &y))
        return nullptr;
    i32 sw = 0, sh = 0;
    PortWindowGetScreenSize(&sw, &sh);
    if (sw <= 0 || sh <= 0)
        return PyErr_Format(PyExc_RuntimeError, "%s: there is no screen.", method);
    // Absolute coordinates of the primary screen, as the system takes them
    // (0 .. 65535 across the screen), back to the pixel they name.
    const i64 nx = i64(x) * 0xFFFF / sw, ny = i64(y) * 0xFFFF / sh;
    // Rounding up undoes the truncation in nx and ny. For x = 100 on a screen 1920 wide, nx is
    // 3413, and (3413 * 1920 + 65534) / 65535 gives 100 again; rounding down would give 99.
    i64 px = (nx * sw + 0xFFFF - 1) / 0xFFFF, py = (ny * sh + 0xFFFF - 1) / 0xFFFF;
    // Points outside the screen are moved to its nearest edge: 5000 on a width of 1920 becomes
    // 1919.
    px = px < 0 ? 0 : px >= sw ? sw - 1 : px;
    py = py < 0 ? 0 : py >= sh ? sh - 1 : py;
    // The move comes first so that the button event happens at the new position; a refused move
    // sends no button event.
    bool ok = PortInputSendMouseMove(i32(px), i32(py));
    if (ok && button >= 0)
        ok = PortInputSendButton(0, button == 1);
    if (!ok)
        return PyErr_Format(PyExc_RuntimeError, "%s: the system refused the input.", method);
    PortInputSync(200);
    Py_RETURN_NONE;
}

PyObject* MiscMouseDown(PyObject*, PyObject* args) { return Mouse(args, "ii:mouseDown", "mouseDown", 1); }
PyObject* MiscMouseMove(PyObject*, PyObject* args) { return Mouse(args, "ii:mouseMove", "mouseMove", -1); }
PyObject* MiscMouseUp(PyObject*, PyObject* args) { return Mouse(args, "ii:mouseUp", "mouseUp", 0); }

PyObject* MiscSleep(PyObject*, PyObject* args) {
    PyObject* arg;
    if (!PyArg_ParseTuple(args, "O:sleep", &arg))
        return nullptr;
    // An integer of milliseconds, 0 to 2^32 - 1 (about 49.7 days): a
    // negative time or one beyond is refused, never wrapped.
    PyObject* index = PyNumber_Index(arg);
    if (!index)
        return nullptr;
    int overflow = 0;
    long long ms = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (ms == -1 && PyErr_Occurred())
        return nullptr;
    // On overflow ms is -1 without an exception, so overflow must be consulted before the sign of
    // ms. For 2 to the power 70, overflow is 1 and the value goes on to the OverflowError below
    // instead of being called negative.
    if (overflow < 0 || (!overflow && ms < 0))
        return PyErr_Format(PyExc_ValueError, "sleep: the time must not be negative");
    if (overflow > 0 || ms > 0xFFFFFFFFLL)
        return PyErr_Format(PyExc_OverflowError, "sleep: %llu milliseconds at most",
                            static_cast<unsigned long long>(0xFFFFFFFFULL));
    // The first stop (Ctrl-C, SIGTERM) ends the sleep with its exception,
    // also one that came just before it began; in the run's end (a DESTROY
    // callable, an atexit function) only a later stop ends it.
    const u32 epoch = StopHandedEpoch();
    bool whole;
    // The interpreter lock is released so that other Python threads run during the sleep; no
    // Python call may be made until it is taken back.
    Py_BEGIN_ALLOW_THREADS;
    whole = StopSleepMs(u64(ms), epoch);
    Py_END_ALLOW_THREADS;
    // A sleep cut short without an exception to raise still returns None, as a full one does.
    if (!whole && ScriptHostRaiseStop())
        return nullptr;
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// RGBE cube maps

PyObject* MiscRgbeEncodeCubemap(PyObject*, PyObject* args) {
    const char *source, *dest;
    if (!PyArg_ParseTuple(args, "ss:rgbeEncodeCubemap", &source, &dest))
        return nullptr;
    wchar from[PYGR_NAME_CHARS], to[PYGR_NAME_CHARS];
    if (!PyGrWideName(from, source, "rgbeEncodeCubemap") || !PyGrWideName(to, dest, "rgbeEncodeCubemap"))
        return nullptr;
    TArray<byte> content;
    ImgFileData encoded;
    u32 format = 0;
    // This starting value also covers a source that cannot be read, as the encoder then does not
    // run and the result stays as it is.
    ERgbeResult result = RGBE_NOT_A_CUBE;
    // Reading and encoding run without the interpreter lock. They use only the converted names and
    // local buffers; logging waits until the lock is held again.
    Py_BEGIN_ALLOW_THREADS;
    if (PyGrReadFile(from, &content))
        result = RgbeEncodeCubeDds(content.Ptr(), content.Count(), &encoded, &format);
    Py_END_ALLOW_THREADS;
    if (result == RGBE_NOT_A_CUBE) {
        LogPrintf(LOG_ERROR, "Error loading cubemap \"%s\"", source);
        Py_RETURN_FALSE;
    }
    if (result == RGBE_UNSUPPORTED_FORMAT) {
        LogPrintf(LOG_ERROR, "Unsupported HDR cubemap format %u", format);
        Py_RETURN_FALSE;
    }
    bool saved;
    Py_BEGIN_ALLOW_THREADS;
    saved = FileSave(to, encoded.Ptr(), encoded.Count());
    Py_END_ALLOW_THREADS;
    return PyBool_FromLong(saved);
}

// ---------------------------------------------------------------------------
// Cube maps rendered from a camera position

// Faces +X, -X, +Y, -Y, +Z, -Z: view directions and up vectors.
const float3 kCubeDirections[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
// An up vector must not be parallel to its view direction, or the look-at has no defined roll. The
// Y faces therefore use the Z axis, while the other four use +Y.
const float3 kCubeUps[6] = {{0, 1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}, {0, 1, 0}, {0, 1, 0}};

// Texture flags a script may give the cube (the engine's own bits that hand
// memory over or mark internal kinds are not among them).
constexpr u32 CUBE_SCRIPT_FLAGS = GR_TEXTURE_AUTOGEN_MIPMAPS | GR_TEXTURE_HIGH_DETAIL | GR_TEXTURE_NO_LOD |
                                  GR_TEXTURE_DISABLE_MIP_MAPPING | GR_TEXTURE_NO_DXT1 | GR_TEXTURE_PRELOAD |
                                  GR_TEXTURE_LOW_RESOLUTION;
// At this side the six ARGB faces take 2048 * 2048 * 4 * 6 bytes, which is 96 MiB, before any
// conversion.
constexpr u32 CUBE_MAX_SIDE = 2048;

// Gives the look-at point one unit from the position along the face's axis. Far out the step is
// lost in float precision: 16777216 + 1 is 16777216 again, so eye and target coincide.
// MiscRenderCubemap therefore passes the targets through PyGrCheckLookAt before drawing.
float3 CubeTarget(const float3& position, u32 face) {
    const float3& d = kCubeDirections[face];
    return {position.x + d.x, position.y + d.y, position.z + d.z};
}

// Draws the six faces into `faces` (ARGB 8888, dims x dims each) through a
// render target of that size with a depth texture of its own. Each face is
// drawn into the target and read back from it; the transforms and the
// camera's frustum are left as the last face set them. False (logged) when
// the device cannot draw into a target that size.
bool CubemapRender(HHandle camera, const float3& position, u32 dims, ImgMemCubeBlock faces) {
    const Coord2u size{dims, dims};
    // Both handles belong to this function and are closed on either way out.
    HGrTexture target = GrTextureCreateRenderTargetRgb(size, false);
    HGrTexture depth = GrTextureCreateDepth(size);
    // Probe the target before drawing anything into it.
    GrDeviceFlush(nullptr);
    GrDeviceSetRenderTargetAndDepth(nullptr, target, depth);
    // Earlier work was flushed before the binding, so this result speaks for the new target and
    // depth texture alone.
    const bool probed = GrDeviceFlush(nullptr);
    GrDeviceSetRenderTarget(nullptr, nullptr, true);
    if (!probed) {
        LogPrintf(LOG_ERROR, "Not enough video memory to create cubemap.");
        HandleClose(depth);
        HandleClose(target);
        return false;
    }
    // The half extent at depth 100000 for a half angle of 45 degrees, so also about 100000. Each
    // face then covers 90 degrees and meets its neighbours at the edges.
    const float h = std::tan(float(M_PI) / 4.0f) * 100000.0f;
    const u32 black = 0xFF000000u;
    for (u32 f = 0; f < 6; ++f) {
        GrTransformIdentity(GR_TRANSFORM_PROJECTION);
        GrTransformPerspectiveOffCenter(GR_TRANSFORM_PROJECTION, float4{-h, -h, h, h}, 100000.0f);
        GrTransformIdentity(GR_TRANSFORM_VIEW);
        GrTransformLookAt(GR_TRANSFORM_VIEW, position, CubeTarget(position, f), kCubeUps[f]);
        // The frustum is set after the projection and view of this face, and before rendering from
        // the camera; an earlier call would leave the previous face's frustum in place.
        GrCameraSetFrustum(camera);
        GrDeviceSetRenderTargetAndDepth(nullptr, target, depth);
        GrDeviceClear(nullptr, GR_CLEAR_COLOR | GR_CLEAR_DEPTH, &black);
        GrDeviceRenderFromCamera(nullptr, camera, 0);
        // The queued drawing has to be carried out before the pixels are read, and the reading has
        // to happen while the target is still bound.
        GrDeviceFlush(nullptr);
        GrDeviceReadColorBuffer(nullptr, GR_FORMAT_ARGB_8888, dims, dims, faces[f][0]);
        GrDeviceSetRenderTarget(nullptr, nullptr, true);
    }
    HandleClose(depth);
    HandleClose(target);
    return true;
}

PyObject* MiscRenderCubemap(PyObject*, PyObject* args) {
    PyObject *cameraObj, *positionObj;
    unsigned int format, dims, flags = 0;
    if (!PyArg_ParseTuple(args, "OOII|I:renderCubemap", &cameraObj, &positionObj, &format, &dims, &flags))
        return nullptr;
    const HHandle camera = PyGrCameraHandle(cameraObj);
    if (!camera) {
        PyErr_SetString(PyExc_TypeError, "renderCubemap expected a gr.Camera.");
        return nullptr;
    }
    float3 position;
    if (!PyGrConvert(&position, positionObj, PyAsFloat3) ||
        !PyGrCheckFinite("renderCubemap", "cameraPos", {position.x, position.y, position.z}))
        return nullptr;
    for (u32 f = 0; f < 6; ++f)
        if (!PyGrCheckLookAt("renderCubemap", position, CubeTarget(position, f), kCubeUps[f]))
            return nullptr;
    // The faces are read back as ARGB 8888, so a format is accepted only if the blitter can
    // convert from that. Depth and paletted formats are refused outright.
    if (!ImgFmtIsValid(i32(format)) || format == GR_FORMAT_DEPTH_24 ||
        (ImgFmtClassify(EGrFormat(format)) & IMG_FMT_PALETTED) ||
        !ImgBltIsSupported(EGrFormat(format), GR_FORMAT_ARGB_8888, 0))
        return PyErr_Format(PyExc_ValueError, "renderCubemap: format %u is not a cube format made from ARGB 8888.",
                            format);
    // For example 256 passes, 300 is no power of two, and 4096 is one but exceeds the limit.
    if (dims > CUBE_MAX_SIDE || CIGrTextureCubeData::CheckDimsError(Coord2u{dims, dims}))
        return PyErr_Format(PyExc_ValueError, "renderCubemap: dims must be a power of two from 4 to %u (got %u).",
                            CUBE_MAX_SIDE, dims);
    if (flags & ~CUBE_SCRIPT_FLAGS)
        return PyErr_Format(PyExc_ValueError, "renderCubemap: flags 0x%x are not gr.TEXTURE_* bits allowed here.",
                            flags & ~CUBE_SCRIPT_FLAGS);
    if (!PyGrCheckActiveDevice("renderCubemap"))
        return nullptr;

    const Coord2u size{dims, dims};
    ImgMemCubeBlock argb = ImgMemCubeAlloc(GR_FORMAT_ARGB_8888, size, 1);
    if (!argb)
        return PyErr_NoMemory();
    // Faces the device could not draw are black, never what the heap held.
    for (u32 f = 0; f < 6; ++f)
        std::memset(argb[f][0], 0, size_t(dims) * dims * 4);
    // A false result is already logged and is not an error here: the script still gets a texture,
    // made from the zeroed faces.
    CubemapRender(camera, position, dims, argb);

    // Without a conversion cube is the same block as argb. With one, argb is freed after the
    // blits, so a single block remains to be freed below.
    ImgMemCubeBlock cube = argb;
    if (format != GR_FORMAT_ARGB_8888) {
        cube = ImgMemCubeAlloc(EGrFormat(format), size, 1);
        if (!cube) {
            ImgMemCubeFree(argb);
            return PyErr_NoMemory();
        }
        for (u32 f = 0; f < 6; ++f)
            GrImageBlt(cube[f], nullptr, EGrFormat(format), argb[f], nullptr, GR_FORMAT_ARGB_8888, size, 1, 0);
        ImgMemCubeFree(argb);
    }
    const HHandle texture = GrTextureCubeCreate(cube, EGrFormat(format), size, 1, flags);
    // Freeing the block here relies on the flag check above: the bits that hand memory over to the
    // engine are refused, so the texture does not own these pixels.
    ImgMemCubeFree(cube);
    if (!texture) {
        PyErr_SetString(PyExc_RuntimeError, "renderCubemap: the engine could not make the texture.");
        return nullptr;
    }
    return PyGrTextureWrap(texture, i32(dims), i32(dims), false);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// renderCubemap goes through PyGrOnDeviceThread because it uses the device; the other functions
// are called directly. The null entry ends the table.
PyMethodDef s_functions[] = {
    {"createFontImage", MiscCreateFontImage, METH_VARARGS,
     "createFontImage(face, height, flags, textScale, texWidth, texHeight, chars) -> (image, float4List)"},
    {"createFontMesh", MiscCreateFontMesh, METH_VARARGS,
     "createFontMesh(face, height, flags, string, deviation, extrusion) -> mesh.Mesh"},
    {"getDesktopImage", MiscGetDesktopImage, METH_VARARGS,
     "getDesktopImage(width, height)\n\nGet desktop as an image scaled to specified dims."},
    {"getPixel", MiscGetPixel, METH_VARARGS, "getPixel(x, y) -> uint"},
    {"mouseDown", MiscMouseDown, METH_VARARGS, "mouseDown(x, y)"},
    {"mouseMove", MiscMouseMove, METH_VARARGS, "mouseMove(x, y)"},
    {"mouseUp", MiscMouseUp, METH_VARARGS, "mouseUp(x, y)"},
    {"renderCubemap", PyGrOnDeviceThread<MiscRenderCubemap>, METH_VARARGS,
     "renderCubemap(camera, cameraPos, format, dims, flags=0) -> gr.Texture\n\nRenders a cubemap from cameraPos and "
     "stores in a cubemap texture.  Format should be a gr.FORMAT_*.  Dims should be an integer."},
    {"rgbeEncodeCubemap", MiscRgbeEncodeCubemap, METH_VARARGS,
     "rgbeEncodeCubemap(sourceFilename, destFilename) -> bool\n\nEncode a cubemap in RGBE format."},
    {"sleep", MiscSleep, METH_VARARGS, "sleep(milliseconds)"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef s_module = {PyModuleDef_HEAD_INIT, "misc", nullptr, -1, s_functions, nullptr, nullptr, nullptr, nullptr};
#pragma GCC diagnostic pop

}  // namespace

// The RGBE exponent table is filled before the module exists, so no script can call
// rgbeEncodeCubemap ahead of it.
PyObject* PyMiscInit() {
    RgbeExponentTableInit();
    return PyModule_Create(&s_module);
}
