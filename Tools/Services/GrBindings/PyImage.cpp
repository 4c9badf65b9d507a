/*
 * Implements the Python module "image" and its type image.Image, a pixel buffer that scripts can
 * create, load, sample, edit and save. Each object holds either one heap level or a loaded chain
 * of levels, and the pixel methods work on level 0 as tightly packed rows. Images enter through
 * PyImageCreate, which allocates zeroed pixels, or through ModuleLoad, which adopts the chain the
 * image library decoded. The two shadow map methods swap the pixels for a buffer in another format
 * by way of ImageReplace. Saving converts the levels if another format is asked for, then picks a
 * writer by the file extension.
 */
#include "Tools/Services/GrBindings/PyImage.h"
#include "Tools/Services/GrBindings/PyGr.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Basics/FileError.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Path.h"
#include "Core/Basics/Str.h"
#include "Core/Common/Stop.h"
#include "Engine/Gr/Img/GrImage.h"
#include "Engine/Gr/Img/ImgBlt.h"
#include "Engine/Gr/Img/ImgCalc.h"
#include "Engine/Gr/Img/ImgFmt.h"
#include "Engine/Gr/Img/ImgMem.h"
#include "Engine/Gr/Img/ImgPal.h"
#include "Services/File/File.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"
#include "Tools/Services/PythonBindings/PyHostRun.h"

namespace {

// Marks an image without pixels. CheckFormat tests for it so that an empty image gets its own
// message instead of one about a wrong format.
constexpr u32 FORMAT_NONE = GR_FORMATS;

// Ownership has two shapes. With block set, the block owns all levels and bits merely points at
// its level 0; with block null, bits is a malloc-family buffer owned directly. Code that changes
// either field must keep to one of these shapes, because ImageFreeLevels picks the release
// function by testing block alone.
struct PyImageObject {
    PyObject_HEAD
    u32   width;
    u32   height;
    u32   format;      // FORMAT_NONE for an empty image
    byte* bits;        // level 0: the one level, owned, or level 0 of block
    u32   levelCount;
    ImgMemBlock block; // a loaded chain, owned (null for one-level images)
};

PyImageObject* Self(PyObject* obj) { return reinterpret_cast<PyImageObject*>(obj); }

// Leaves format, size and levelCount as they were, so a caller that keeps the object alive must
// set them afterwards, as ImageReplace does.
void ImageFreeLevels(PyImageObject* self) {
    if (self->block)
        ImgMemFree(self->block);
    else
        std::free(self->bits);
    self->block = nullptr;
    self->bits = nullptr;
}

// Takes ownership of bits, which must come from malloc or calloc because std::free releases it
// later. Width and height stay as they are, so the new level must have the same dimensions or the
// caller must set them. The old pixels are freed here, along with any further levels, so bits must
// be completely filled from them before the call.
void ImageReplace(PyImageObject* self, u32 format, byte* bits) {
    ImageFreeLevels(self);
    self->bits = bits;
    self->format = format;
    self->levelCount = bits ? 1 : 0;
}

// Also called directly by PyImageCreate and ModuleLoad, which then fill in the fields. The
// constructor arguments are ignored. The pointers have to be null from the start, since
// ImageReplace and ImageDealloc free whatever they find there.
PyObject* ImageNew(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (obj) {
        PyImageObject* self = Self(obj);
        self->width = self->height = 0;
        self->format = FORMAT_NONE;
        self->bits = nullptr;
        self->levelCount = 0;
        self->block = nullptr;
    }
    return obj;
}

void ImageDealloc(PyObject* obj) {
    ImageFreeLevels(Self(obj));
    Py_TYPE(obj)->tp_free(obj);
}

// The pixel's bytes, or null with the error set when (x, y) lies outside the
// image or the format is not one of `formats`.
byte* PixelAt(PyImageObject* self, int x, int y, const char* method) {
    if (!self->bits) {
        PyErr_Format(PyExc_ValueError, "%s: the image is empty.", method);
        return nullptr;
    }
    // The casts fold the negative case into the upper bound: -1 becomes 4294967295, which is not
    // below any width.
    if (u32(x) >= self->width || u32(y) >= self->height) {
        PyErr_Format(PyExc_IndexError, "%s: (%d, %d) lies outside the %u x %u image.", method, x, y, self->width,
                     self->height);
        return nullptr;
    }
    // The format is not tested here: whatever is not RGB 888 counts as four bytes per pixel.
    // Callers therefore run CheckFormat as well before they use the pixel.
    u32 bpp = self->format == GR_FORMAT_RGB_888 ? 3 : 4;
    // The 64-bit product keeps the offset of a large image from wrapping. In a 10-pixel-wide RGB
    // 888 image, (2, 1) is pixel 12 and starts at byte 36.
    return self->bits + (u64(y) * self->width + u32(x)) * bpp;
}

// ARGB 8888 is accepted in every case; the flags add the other two formats. Pass allow888 only
// together with allowX, because the message chosen for allow888 lists XRGB 8888 too. On false a
// ValueError is pending.
bool CheckFormat(PyImageObject* self, const char* method, bool allow888, bool allowX) {
    u32 f = self->format;
    if (f == GR_FORMAT_ARGB_8888 || (allowX && f == GR_FORMAT_XRGB_8888) || (allow888 && f == GR_FORMAT_RGB_888))
        return true;
    if (f == FORMAT_NONE) {
        PyErr_Format(PyExc_ValueError, "%s: the image is empty.", method);
        return false;
    }
    const char* name = PyGrFormatName(f);
    const char* takes = allow888 ? "gr.FORMAT_ARGB_8888, gr.FORMAT_XRGB_8888 and gr.FORMAT_RGB_888"
                        : allowX ? "gr.FORMAT_ARGB_8888 and gr.FORMAT_XRGB_8888"
                                 : "gr.FORMAT_ARGB_8888";
    if (name)
        PyErr_Format(PyExc_ValueError, "%s: takes images of %s only, not %s.", method, takes, name);
    else
        PyErr_Format(PyExc_ValueError, "%s: takes images of %s only, not format %u.", method, takes, f);
    return false;
}

// Does no checks: the caller must have verified the format and kept x and y inside the image. RGB
// 888 pixels are stored blue first, so bytes 10 20 30 (hex) read as 0xFF302010, with alpha filled
// in as opaque. Four-byte pixels are returned as stored, including the unused top byte of XRGB
// 8888.
u32 ReadPixel(const PyImageObject* self, u32 x, u32 y) {
    if (self->format == GR_FORMAT_RGB_888) {
        const byte* p = self->bits + (u64(y) * self->width + x) * 3;
        return 0xFF000000u | u32(p[2]) << 16 | u32(p[1]) << 8 | p[0];
    }
    u32 v;
    std::memcpy(&v, self->bits + (u64(y) * self->width + x) * 4, 4);
    return v;
}

PyObject* ImageGetWidth(PyObject* obj, PyObject*) { return PyLong_FromUnsignedLong(Self(obj)->width); }
PyObject* ImageGetHeight(PyObject* obj, PyObject*) { return PyLong_FromUnsignedLong(Self(obj)->height); }

PyObject* ImageAlphaMip(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "alphaMip: not available.");
    return nullptr;
}

PyObject* ImageGetPixel(PyObject* obj, PyObject* args) {
    int x, y;
    if (!PyArg_ParseTuple(args, "ii:getPixel", &x, &y))
        return nullptr;
    PyImageObject* self = Self(obj);
    // PixelAt serves only as the bounds check here; ReadPixel works out the address again.
    if (!CheckFormat(self, "getPixel", true, true) || !PixelAt(self, x, y, "getPixel"))
        return nullptr;
    u32 v = ReadPixel(self, u32(x), u32(y));
    if (self->format == GR_FORMAT_RGB_888)
        v &= 0x00FFFFFFu;  // 0x00RRGGBB as stored
    return PyLong_FromUnsignedLong(v);
}

PyObject* ImageSetPixel(PyObject* obj, PyObject* args) {
    int x, y;
    PyObject* colorObj;
    if (!PyArg_ParseTuple(args, "iiO:setPixel", &x, &y, &colorObj))
        return nullptr;
    PyImageObject* self = Self(obj);
    if (!CheckFormat(self, "setPixel", false, false))
        return nullptr;
    byte* p = PixelAt(self, x, y, "setPixel");
    if (!p)
        return nullptr;
    u32 color;
    PyAsColor(&color, colorObj);
    // Failure of the colour conversion is detected by the pending exception, so nothing is written
    // to the pixel when the argument is not a colour.
    if (PyErr_Occurred())
        return nullptr;
    std::memcpy(p, &color, 4);
    Py_RETURN_NONE;
}

// Blends one 8-bit channel of four pixels: a and b are the upper pair, c and d the lower. With
// channel values 10, 20, 30 and 40 and both weights 0.5, top is 15, bottom is 35 and the result is
// 25, moved back to its bit position so that the caller can OR the channels together.
u32 Lerp(u32 a, u32 b, u32 c, u32 d, double tx, double ty, u32 shift) {
    double ca = (a >> shift) & 0xFF, cb = (b >> shift) & 0xFF, cc = (c >> shift) & 0xFF, cd = (d >> shift) & 0xFF;
    double top = ca + (cb - ca) * tx;
    double bottom = cc + (cd - cc) * tx;
    double r = std::floor(top + (bottom - top) * ty);
    if (r < 0) r = 0;
    if (r > 255) r = 255;
    return u32(r) << shift;
}

// Wraps t (already scaled) into [0, size): negative and large values alike.
double Wrap(double t, u32 size) {
    // fmod keeps the sign of t, so on a 4-pixel axis -1 stays -1 and the addition turns it into 3,
    // while 9 becomes 1.
    double w = std::fmod(t, double(size));
    if (w < 0)
        w += size;
    if (!(w >= 0 && w < size))  // NaN, or -tiny + size rounding to size
        w = 0;
    return w;
}

// Coordinates are scaled by the size without a half-pixel offset, so u = 0 hits pixel 0 exactly.
// With width 4, u = 0.625 gives fx = 2.5: pixels 2 and 3 are mixed half and half. CheckFormat has
// already refused empty images, so the sizes passed to Wrap are those of an image with pixels.
PyObject* ImageSample(PyObject* obj, PyObject* args) {
    float u, v;
    if (!PyArg_ParseTuple(args, "ff:sample", &u, &v))
        return nullptr;
    PyImageObject* self = Self(obj);
    if (!CheckFormat(self, "sample", true, true))
        return nullptr;
    double fx = Wrap(double(self->width) * u, self->width);
    double fy = Wrap(double(self->height) * v, self->height);
    u32 x0 = u32(std::floor(fx)), y0 = u32(std::floor(fy));
    // The coordinate itself wraps but the second neighbour does not: in the last column or row it
    // is the same pixel again, so the opposite edge is not blended in.
    u32 x1 = x0 + 1 < self->width ? x0 + 1 : self->width - 1;
    u32 y1 = y0 + 1 < self->height ? y0 + 1 : self->height - 1;
    double tx = fx - x0, ty = fy - y0;
    u32 a = ReadPixel(self, x0, y0), b = ReadPixel(self, x1, y0);
    u32 c = ReadPixel(self, x0, y1), d = ReadPixel(self, x1, y1);
    u32 result = 0;
    for (u32 shift = 0; shift < 32; shift += 8)
        result |= Lerp(a, b, c, d, tx, ty, shift);
    if (self->format == GR_FORMAT_RGB_888)
        result |= 0xFF000000u;
    return PyLong_FromUnsignedLong(result);
}

// A file name from a script (UTF-8) as an engine path, or false with
// ValueError set. Names are not cut: a cut name would name another file.
bool PathFromScript(const char* name, const char* method, std::u16string* path) {
    const size_t bytes = std::strlen(name);
    if (!bytes) {
        PyErr_Format(PyExc_ValueError, "%s: the file name is empty.", method);
        return false;
    }
    // UTF-8 never needs fewer bytes than UTF-16 needs units, so the byte count plus one for the
    // terminator is enough room. The string is then shrunk to the length the conversion returned.
    path->assign(bytes + 1, u'\0');
    const u32 length = StrUtf8ToWide(path->data(), name, u32(bytes + 1));
    path->resize(length);
    return true;
}

// The formats each side takes, for the messages (the README lists them too).
const char* const WRITE_EXTENSIONS = "bmp, dcx, dds, gif, jpg, pcx, psd, raw, rle, tga, ztex, zttx";

// One Error line saying why a load failed.
void LogLoadFailure(const wchar* path) {
    u32 error = 0;
    HFile file = FileOpen(path, FILE_OPEN_READ | FILE_OPEN_SHARED, &error);
    if (!file) {
        LogPrintf(LOG_ERROR, u"image.load: cannot open '%s': %S", path, FileErrorText(error));
        return;
    }
    u32 bytes = 0;
    const void* content = FileLock(file, &bytes);
    EGrFormat format;
    Coord2u dims;
    u32 levelCount;
    if (!content || !bytes)
        LogPrintf(LOG_ERROR, u"image.load: '%s' is empty or cannot be read", path);
    else if (!GrImageFindReader(content, bytes, &format, &dims, &levelCount)) {
        char why[320];
        GrImageDescribeRefusal(content, bytes, why, sizeof why);
        LogPrintf(LOG_ERROR, u"image.load: '%s' is %S", path, why);
    }
    else
        LogPrintf(LOG_ERROR, u"image.load: '%s' is damaged or too large to load (%u x %u)", path, dims.x, dims.y);
    if (content)
        FileUnlock(file, content);
    HandleClose(file);
}

// A GIF file holds a paletted image, which image objects do not carry: the
// one level is brought to 256 colours of its own (alpha below 128 takes the
// nearest opaque colour; GIF keeps no alpha) and written.
bool SaveGif(const wchar* path, const byte* const* levels, EGrFormat format, Coord2u dims, u32 levelCount) {
    // GIF stores width and height in 16 bits each and needs a single level here. The source must
    // also be convertible to ARGB 8888, since the palette is built from that.
    if (levelCount != 1 || dims.x > 0xffff || dims.y > 0xffff ||
        (format != GR_FORMAT_ARGB_8888 && !ImgBltIsSupported(GR_FORMAT_ARGB_8888, format, 0))) {
        LogPrintf(LOG_ERROR,
                  u"image.save: the GIF writer takes one level of at most 65535 x 65535 in a colour format; '%s' "
                  u"is %u level(s) of %u x %u in format %u (%s)",
                  path, levelCount, dims.x, dims.y, u32(format), ImgFmtGetName(format));
        return false;
    }
    const u64 count = u64(dims.x) * dims.y;
    // At least one element is allocated so that data() is a usable pointer even for zero pixels.
    std::vector<u32> argb(count ? count : 1);
    byte* argbLevel[1] = {reinterpret_cast<byte*>(argb.data())};
    if (format == GR_FORMAT_ARGB_8888)
        std::memcpy(argb.data(), levels[0], count * 4);
    else
        GrImageBlt(argbLevel, nullptr, GR_FORMAT_ARGB_8888, levels, nullptr, format, dims, 1, 0);
    // Every pixel counts: the quantiser ignores the translucent ones, so they
    // are made opaque first.
    for (u32& c : argb)
        c |= 0xFF000000u;
    u32 palette[IMG_PAL_ENTRIES] = {};
    ImgPalGenerate(u32(count), argb.data(), nullptr, 0, nullptr, IMG_PAL_ENTRIES, palette, 0.5f);
    std::vector<byte> indices(count ? count : 1);
    byte* indexLevel[1] = {indices.data()};
    const byte* const argbSource[1] = {argbLevel[0]};
    // The second conversion maps each opaque ARGB pixel to an index into the palette just
    // generated. The same palette must go to the writer below, or the indices would select other
    // colours.
    GrImageBlt(indexLevel, palette, GR_FORMAT_P_8, argbSource, nullptr, GR_FORMAT_ARGB_8888, dims, 1, 0);
    ImgFileData data;
    if (!GrImageWrite(&data, path, indexLevel, palette, GR_FORMAT_P_8, dims, 1)) {
        LogPrintf(LOG_ERROR, u"image.save: the GIF writer refused '%s' (%u x %u)", path, dims.x, dims.y);
        return false;
    }
    return FileSave(path, data.Ptr(), data.Count());
}

// Encodes by the name's extension and saves; a failure is logged once with
// its reason (the file layer logs a failed write itself).
bool SaveLevels(const wchar* path, const byte* const* levels, EGrFormat format, Coord2u dims, u32 levelCount) {
    // GIF is handled before the general path because its writer is given palette indices, while
    // the general path passes no palette. StrCmpI returns zero on a match, so the case of the
    // extension does not matter.
    if (!StrCmpI(PathGetExt(path), u".gif"))
        return SaveGif(path, levels, format, dims, levelCount);
    if (!GrImageFindWriter(path)) {
        LogPrintf(LOG_ERROR, u"image.save: no image writer takes the extension of '%s' (the writers take: %S)", path,
                  WRITE_EXTENSIONS);
        return false;
    }
    ImgFileData data;
    if (!GrImageWrite(&data, path, levels, nullptr, format, dims, levelCount)) {
        LogPrintf(LOG_ERROR, u"image.save: the writer of '%s' does not take format %u (%s)", path, u32(format),
                  ImgFmtGetName(format));
        return false;
    }
    return FileSave(path, data.Ptr(), data.Count());
}

// Bad arguments and impossible conversions raise an exception, but a failure to encode or write
// gives False with a log line. Scripts therefore have to look at the result.
PyObject* ImageSave(PyObject* obj, PyObject* args) {
    const char* name;
    PyImageObject* self = Self(obj);
    // Preset to the image's own format because PyArg_ParseTuple leaves the variable alone when the
    // optional argument is absent.
    unsigned int format = self->format;
    if (!PyArg_ParseTuple(args, "s|O&:save", &name, PyArgU32, &format))
        return nullptr;
    if (!self->bits) {
        PyErr_SetString(PyExc_ValueError, "save: the image is empty.");
        return nullptr;
    }
    if (!ImgFmtIsValid(int(format))) {
        PyErr_Format(PyExc_ValueError, "save: unknown image format %u.", format);
        return nullptr;
    }
    // Images carry no palette: "P 8" can be neither the source nor the target.
    if ((ImgFmtClassify(EGrFormat(self->format)) & IMG_FMT_PALETTED) ||
        (ImgFmtClassify(EGrFormat(format)) & IMG_FMT_PALETTED)) {
        PyErr_SetString(PyExc_ValueError, "save: paletted images (format 16) cannot be saved.");
        return nullptr;
    }
    if (format != self->format && !ImgBltIsSupported(EGrFormat(format), EGrFormat(self->format), 0)) {
        PyErr_Format(PyExc_ValueError, "save: no conversion from format %u to format %u.", self->format, format);
        return nullptr;
    }
    std::u16string path;
    if (!PathFromScript(name, "save", &path))
        return nullptr;
    const Coord2u dims{self->width, self->height};
    byte* one[1] = {self->bits};
    // The writers and the conversion take a table of level pointers. A loaded chain already is
    // one; a one-level image borrows the local table, which lasts until this method returns.
    byte* const* levels = self->block ? self->block : one;
    // Returns once the file is written: a script may hand it on at once. A
    // stop (Ctrl-C, SIGTERM) ends a long conversion (block compression) with
    // the signal's exception, and nothing is written.
    CStopScope scope;
    bool written;
    if (format == self->format) {
        written = SaveLevels(path.c_str(), levels, EGrFormat(format), dims, self->levelCount);
    } else {
        ImgMemBlock converted = ImgMemAlloc(EGrFormat(format), dims, self->levelCount, nullptr);
        if (!converted)
            return PyErr_NoMemory();
        GrImageBlt(converted, nullptr, EGrFormat(format), levels, nullptr, EGrFormat(self->format), dims,
                   self->levelCount, 0);
        // The stop is tested between conversion and writing, because an interrupted conversion may
        // have left the target levels incomplete.
        written = !scope.Stopped() && SaveLevels(path.c_str(), converted, EGrFormat(format), dims, self->levelCount);
        ImgMemFree(converted);
    }
    if (scope.Stopped() && ScriptHostRaiseStop())
        return nullptr;
    return PyBool_FromLong(written);
}

// Turns depths into 8-bit values stretched over the range found in the image and returns that
// range, which vsmDecompress needs to undo the scaling. Depths from 0.25 to 0.75 make 0.5 come out
// as floor(127.5) = 127, and that decompresses to about 0.499. The second and fourth channels are
// not read, so their contents are lost.
PyObject* ImageVsmCompress(PyObject* obj, PyObject*) {
    PyImageObject* self = Self(obj);
    if (self->format != GR_FORMAT_ARGB_16161616 || !self->bits) {
        PyErr_SetString(PyExc_ValueError, "vsmCompress: the image must be in format ARGB 16161616.");
        return nullptr;
    }
    u64 count = u64(self->width) * self->height;
    byte* out = static_cast<byte*>(std::calloc(count ? count : 1, 1));
    if (!out)
        return PyErr_NoMemory();
    // Depth is split over two 16-bit channels: the first holds the coarse part and the third a
    // fraction that counts one sixteenth. This must match the packing in ImageVsmDecompress.
    auto depthAt = [&](u64 i) {
        u16 c[4];
        std::memcpy(c, self->bits + i * 8, 8);
        return double(c[0]) / 65535.0 + (double(c[2]) / 65535.0) / 16.0;
    };
    double lo = 0, hi = 0;
    for (u64 i = 0; i < count; ++i) {
        double d = depthAt(i);
        // The first pixel seeds both bounds; otherwise the initial zeros would take part and the
        // minimum could not rise above 0.
        if (i == 0 || d < lo) lo = d;
        if (i == 0 || d > hi) hi = d;
    }
    // An image of constant depth would divide zero by zero below. Widening the range makes each
    // byte 0, and decompressing with the returned pair gives back lo.
    if (lo == hi)
        hi = lo + 0.01;
    for (u64 i = 0; i < count; ++i) {
        double b = (depthAt(i) - lo) / (hi - lo) * 255.0;
        b = b < 0 ? 0 : b > 255 ? 255 : b;
        out[i] = byte(std::floor(b));
    }
    ImageReplace(self, GR_FORMAT_L_8, out);
    return Py_BuildValue("(ff)", float(lo), float(hi));
}

// Maps 0..1 to a 16-bit word and clamps the rest: 0.25 gives 16383, 1.5 gives 65535 and negative
// values give 0. The clamp comes before the cast because converting an out-of-range double to an
// integer is undefined in C++.
u32 Pack16(double value) {
    const double v = std::floor(value * 65535.0);
    if (!(v > 0))
        return 0;  // NaN too (the square of a huge finite depth is infinite)
    return u32(v > 65535 ? 65535 : v);
}

// Rebuilds four 16-bit channels per pixel from the stored byte: depth and depth squared, each
// split into a coarse and a fine word. The square is computed from the restored depth, not
// recovered from the image that was compressed. min and max should be the pair vsmCompress
// returned.
PyObject* ImageVsmDecompress(PyObject* obj, PyObject* args) {
    PyImageObject* self = Self(obj);
    if (self->format != GR_FORMAT_L_8 || !self->bits) {
        PyErr_SetString(PyExc_ValueError, "vsmDecompress: the image must be in format L 8.");
        return nullptr;
    }
    float lo, hi;
    if (!PyArg_ParseTuple(args, "ff:vsmDecompress", &lo, &hi))
        return nullptr;
    // Depths are finite; a NaN or infinite bound would reach the conversion
    // of the packed words to integers.
    if (!std::isfinite(lo) || !std::isfinite(hi)) {
        PyErr_SetString(PyExc_ValueError, "vsmDecompress: min and max must be finite.");
        return nullptr;
    }
    u64 count = u64(self->width) * self->height;
    byte* out = static_cast<byte*>(std::calloc(count ? count * 8 : 1, 1));
    if (!out)
        return PyErr_NoMemory();
    for (u64 i = 0; i < count; ++i) {
        double d = lo + self->bits[i] / 255.0 * (double(hi) - lo);
        double e = d * d;
        // The fine part is what remains of 16 * d after its whole number, and the coarse part is d
        // without it. For d = 0.28125, 16 * d is 4.5, so fine is 0.5 and coarse is 0.25, stored as
        // 32767 and 16383; coarse + fine / 16 leads back to d.
        double fineD = std::fmod(16 * d, 1.0), coarseD = d - fineD / 16;
        double fineE = std::fmod(16 * e, 1.0), coarseE = e - fineE / 16;
        // Each 32-bit word carries the depth part in its low half and the squared part in its high
        // half. In memory on a little-endian machine the channels are coarse depth, coarse square,
        // fine depth, fine square, the order vsmCompress reads.
        u32 words[2] = {Pack16(coarseD) | Pack16(coarseE) << 16, Pack16(fineD) | Pack16(fineE) << 16};
        std::memcpy(out + i * 8, words, 8);
    }
    ImageReplace(self, GR_FORMAT_ARGB_16161616, out);
    Py_RETURN_NONE;
}

PyMethodDef s_imageMethods[] = {
    {"alphaMip", ImageAlphaMip, METH_VARARGS,
     "alphaMip()\n\nBleed colors out to alpha=0 areas.  Requires square 8888 image format."},
    {"getHeight", ImageGetHeight, METH_VARARGS, "getHeight() -> int\n\nGet height of the image."},
    {"getPixel", ImageGetPixel, METH_VARARGS,
     "getPixel(x, y)\n\nGet pixel in an image.  Takes images of gr.FORMAT_ARGB_8888, gr.FORMAT_XRGB_8888 (as "
     "0xAARRGGBB) and gr.FORMAT_RGB_888 (as 0x00RRGGBB); other formats raise ValueError."},
    {"getWidth", ImageGetWidth, METH_VARARGS, "getWidth() -> int\n\nGet width of the image."},
    {"sample", ImageSample, METH_VARARGS,
     "sample(u, v)\n\nBilinearly sample the image with normalized texture coordinates.  Takes the formats "
     "getPixel takes."},
    {"save", ImageSave, METH_VARARGS, "save(filename, format=image.format)\n\nSave the image to disk."},
    {"setPixel", ImageSetPixel, METH_VARARGS,
     "setPixel(x, y, color)\n\nSet pixel in an image.  Takes images of gr.FORMAT_ARGB_8888 only; other formats "
     "raise ValueError."},
    {"vsmCompress", ImageVsmCompress, METH_VARARGS, "vsmCompress() -> (min, max)\n\nCompress variance shadow map."},
    {"vsmDecompress", ImageVsmDecompress, METH_VARARGS,
     "vsmDecompress(min, max)\n\nDecompress variance shadow map."},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* ModuleCreate(PyObject*, PyObject* args) {
    int format, width, height;
    if (!PyArg_ParseTuple(args, "iii:create", &format, &width, &height))
        return nullptr;
    // The values are parsed as signed integers so that negative ones reach this check and are
    // reported; only after it are the casts to u32 below meaningful.
    if (!PyImageCheckSize("create", format, width, height))
        return nullptr;
    void* bits;
    return PyImageCreate(u32(format), u32(width), u32(height), &bits);
}

// A file that cannot be loaded gives None and a log line, not an exception; exceptions are left
// for bad arguments and lack of memory.
PyObject* ModuleLoad(PyObject*, PyObject* args) {
    const char* name;
    if (!PyArg_ParseTuple(args, "s:load", &name))
        return nullptr;
    std::u16string path;
    if (!PathFromScript(name, "load", &path))
        return nullptr;
    ImgMemBlock levels = nullptr;
    u32* palette = nullptr;
    EGrFormat format;
    Coord2u dims;
    u32 levelCount;
    if (!GrImageReadFile(path.c_str(), &levels, &palette, &format, &dims, &levelCount)) {
        LogLoadFailure(path.c_str());
        Py_RETURN_NONE;
    }
    if (palette) {
        // Paletted files arrive as "ARGB 8888".
        ImgMemBlock argb = ImgMemAlloc(GR_FORMAT_ARGB_8888, dims, 0, nullptr);
        if (!argb) {
            GrImageFree(levels);
            return PyErr_NoMemory();
        }
        // The source levels and their palette must still exist here, so the decoded chain is freed
        // only after the conversion.
        GrImageBlt(argb, nullptr, GR_FORMAT_ARGB_8888, levels, palette, format, dims, levelCount, 0);
        GrImageFree(levels);
        levels = argb;
        format = GR_FORMAT_ARGB_8888;
    }
    PyObject* obj = ImageNew(&PyImageType, nullptr, nullptr);
    if (!obj) {
        // No object has taken over the levels yet, so they have to be released by hand on this
        // path.
        GrImageFree(levels);
        return nullptr;
    }
    PyImageObject* self = Self(obj);
    self->width = dims.x;
    self->height = dims.y;
    self->format = format;
    // From here on the object owns the chain. The fields are set directly because ImageReplace is
    // meant for a single heap buffer and would record only one level.
    self->block = levels;
    self->bits = levels[0];
    self->levelCount = levelCount;
    return obj;
}

PyMethodDef s_moduleMethods[] = {
    {"create", ModuleCreate, METH_VARARGS, "create(format, width, height) -> image.Image\n\nCreate an image."},
    {"load", ModuleLoad, METH_VARARGS, "load(filename) -> image.Image\n\nLoad an image from disk."},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 tells Python that the module keeps its state in globals, here the static type
// object, and does not support sub-interpreters.
PyModuleDef s_module = {PyModuleDef_HEAD_INIT, "image", nullptr, -1, s_moduleMethods,
                        nullptr, nullptr, nullptr, nullptr};

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject PyImageType = {PyVarObject_HEAD_INIT(nullptr, 0)};  // filled in by PyImageInit
#pragma GCC diagnostic pop


// Returns the byte size of level 0, or 0 with ValueError set, so the result serves as both size
// and success flag. The sides are taken as long long so that oversized values can be rejected and
// printed without being cut first.
u64 PyImageCheckSize(const char* what, int format, long long width, long long height) {
    if (!ImgFmtIsValid(format)) {
        PyErr_Format(PyExc_ValueError, "%s: unknown image format %d.", what, format);
        return 0;
    }
    if (width < 1 || height < 1 || width > PYIMAGE_MAX_SIDE || height > PYIMAGE_MAX_SIDE) {
        PyErr_Format(PyExc_ValueError, "%s: the size %lld x %lld is outside 1..%u.", what, width, height,
                     PYIMAGE_MAX_SIDE);
        return 0;
    }
    // Computed only after both sides are known to be in range, which keeps the casts to u32 exact.
    // The byte limit is a separate test because two permitted sides can still multiply to too much
    // memory.
    u64 bytes = ImgCalcFormatLevelSize(EGrFormat(format), Coord2u{u32(width), u32(height)}, 0);
    if (bytes == 0 || bytes > PYIMAGE_MAX_BYTES) {
        PyErr_Format(PyExc_ValueError, "%s: an image of %lld x %lld in format %d is too large.", what, width, height,
                     format);
        return 0;
    }
    return bytes;
}

// False means that obj is not an image; no exception is set for it. An empty image still returns
// true, with null bits and FORMAT_NONE, so callers must test bits. The pointer is borrowed and
// goes stale when the image is destroyed or its pixels are replaced.
bool PyImageGetLevel(PyObject* obj, u32* format, u32* width, u32* height, const byte** bits) {
    if (!obj || !PyImageCheck(obj))
        return false;
    const PyImageObject* self = Self(obj);
    *format = self->format;
    *width = self->width;
    *height = self->height;
    *bits = self->bits;
    return true;
}

// Does not validate its arguments: run PyImageCheckSize first, as ModuleCreate does. The pixels
// start zeroed, which in ARGB 8888 means transparent black. The pointer handed out through bits
// still belongs to the object, so the caller may fill the level but must not free it.
PyObject* PyImageCreate(u32 format, u32 width, u32 height, void** bits) {
    u64 bytes = ImgCalcFormatLevelSize(EGrFormat(format), Coord2u{width, height}, 0);
    byte* level = static_cast<byte*>(std::calloc(bytes, 1));
    if (!level)
        return PyErr_NoMemory();
    PyObject* obj = ImageNew(&PyImageType, nullptr, nullptr);
    if (!obj) {
        std::free(level);
        return nullptr;
    }
    PyImageObject* self = Self(obj);
    self->width = width;
    self->height = height;
    // The new object has no pixels yet, so this only installs the level and sets the format and a
    // level count of 1.
    ImageReplace(self, format, level);
    *bits = level;
    return obj;
}

PyObject* PyImageInit() {
    PyObject* module = PyModule_Create(&s_module);
    if (!module)
        return nullptr;
    PyImageType.tp_name = "image.Image";
    PyImageType.tp_basicsize = sizeof(PyImageObject);
    PyImageType.tp_dealloc = ImageDealloc;
    // Without the base type flag, Python code cannot derive from image.Image.
    PyImageType.tp_flags = Py_TPFLAGS_DEFAULT;
    PyImageType.tp_doc = "image.Image() -> an empty image.Image (image.create and image.load make the others)\n\nImage object";
    PyImageType.tp_methods = s_imageMethods;
    PyImageType.tp_new = ImageNew;
    if (PyType_Ready(&PyImageType) == 0) {
        // PyModule_AddObject takes over a reference only when it succeeds. The extra one is
        // created for it beforehand and dropped again on failure.
        Py_INCREF(&PyImageType);
        if (PyModule_AddObject(module, "Image", reinterpret_cast<PyObject*>(&PyImageType)) != 0)
            Py_DECREF(&PyImageType);
    }
    return module;
}
