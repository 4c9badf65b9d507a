// The functions of the `core` script module and its creation.
#include "Tools/Services/PythonBindings/PyCore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>

#include "Core/Basics/Mem.h"
#include "Core/Basics/Path.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/Types.h"
#include "Core/Common/Env.h"
#include "Services/File/File.h"
#include "Services/Handle/Handle.h"
#include "Services/Math/Math.h"
#include "Services/Math/Matrix.h"
#include "Tools/Services/PythonBindings/PyCoreRand.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"

// Implements a script module of maths, random number, time, file and environment functions, and
// builds it from a static method table. The maths functions typically parse their arguments,
// convert vectors and matrices to native types, compute, and wrap the result in a new Python
// object. A failed conversion leaves a Python error pending, and FloatResult or ObjectResult tests
// for it once at the end, so the steps between need no checks. The random functions draw from one
// shared generator, which randSeed seeds. PyCoreInit creates the module first and then adds the
// value types to it.
const char PYCORE_MODULE_NAME[] = "core";

namespace {

constexpr float PI_F = 3.1415927f;

// Functions take their arguments as an array (the interpreter's fast calls);
// the formats and the argument errors are those of PyArg_ParseTuple.
#define ZX_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

// Object arguments only ("OO:name" and the like): the right count is taken
// as it stands; any other count goes to the interpreter's parser for its error.
template <typename... T>
bool ParseObjects(PyObject* const* args, Py_ssize_t nargs, const char format[], T... out) {
    // The outputs are borrowed references, kept alive by the caller's argument array for the
    // length of the call. The format must hold one O for each output.
    if (nargs == Py_ssize_t(sizeof...(T))) {
        Py_ssize_t i = 0;
        ((*out = args[i++]), ...);
        return true;
    }
    return _PyArg_ParseStack(args, nargs, format, out...) != 0;
}

// Float arguments ("fff:name", "f|ff:name" ...): exact floats, as many as the
// format allows, are read directly; any other count or type goes to the
// interpreter's parser, which converts or raises its usual error. Outputs
// past the given count keep the caller's defaults.
template <typename... T>
bool ParseFloats(PyObject* const* args, Py_ssize_t nargs, Py_ssize_t required, const char format[], T... out) {
    if (nargs >= required && nargs <= Py_ssize_t(sizeof...(T))) {
        bool exact = true;
        // The exact test leaves out integers and subclasses of float, since the direct read below
        // is valid only for real float objects. A call such as clamp(1) takes the slower parser.
        for (Py_ssize_t i = 0; i < nargs; ++i)
            exact = exact && PyFloat_CheckExact(args[i]);
        if (exact) {
            // The index advances only while arguments remain. With clamp(0.3, 0.1), t and low are
            // written and high keeps its default of 1.
            Py_ssize_t i = 0;
            ((i < nargs ? (*out = float(PyFloat_AS_DOUBLE(args[i])), ++i) : i), ...);
            return true;
        }
    }
    return _PyArg_ParseStack(args, nargs, format, out...) != 0;
}

// A float result, rounded to single precision; null when a converter left an
// error pending.
PyObject* FloatResult(float value) {
    // Returning an object while an error is pending breaks the interpreter's calling rules and
    // would surface as a SystemError, so the error is turned into a null result here.
    if (PyErr_Occurred())
        return nullptr;
    return PyFloat_FromDouble(double(value));
}

// A new object, unless a converter left an error pending.
template <typename F> PyObject* ObjectResult(F make) {
    // The object is built by a callable so that nothing is allocated when an error is already
    // pending.
    if (PyErr_Occurred())
        return nullptr;
    return make();
}

// min(max(v, 0), 1); not-a-number gives 0.
float Saturate(float v) {
    // The operand order matters: a comparison with not-a-number is false, so the first line turns
    // it into 0.
    v = v > 0.0f ? v : 0.0f;
    return v < 1.0f ? v : 1.0f;
}

// Divides in double precision, whereas randRange and randDir divide in single precision.
double RandUnit() {
    return double(PyCoreRand()) / double(PYCORE_RAND_MAX);
}

// ---------------------------------------------------------------------------

PyObject* CoreCatmull(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* values;
    float t;
    unsigned int flags = 0;
    if (!_PyArg_ParseStack(args, nargs, "Of|O&:catmull", &values, &t, PyArgU32, &flags))
        return nullptr;
    if (!PyList_Check(values) || PyList_GET_SIZE(values) < 1) {
        PyErr_Format(PyExc_TypeError, "catmull() values must be a non-empty list, not '%s'", Py_TYPE(values)->tp_name);
        return nullptr;
    }
    t = Saturate(t);
    const Py_ssize_t n = PyList_GET_SIZE(values);
    // Spreads t over the n - 1 segments between the values. With 5 values and t = 0.625, c is 2.5,
    // so i is 2, frac is 0.5 and the four points used are 1, 2, 3 and 4.
    const double c = double(n - 1) * double(t);
    const Py_ssize_t i = Py_ssize_t(std::floor(c));
    const float frac = float(c - double(i));
    const Py_ssize_t p2 = i + 1 < n ? i + 1 : i;
    // Neighbours beyond the list are replaced by points inside it, so short lists work: with a
    // single value all four indices are 0.
    const Py_ssize_t index[4] = {i ? i - 1 : 0, i, p2, p2 + 1 < n ? p2 + 1 : i};

    // Own references: converting an item may run script code that changes the list.
    PyObject* items[4];
    for (int k = 0; k < 4; ++k)
        items[k] = Py_NewRef(PyList_GET_ITEM(values, index[k]));

    // The value at i decides the kind of the whole result, and the other three points must convert
    // to that kind.
    enum { KIND_NUMBER, KIND_FLOAT2, KIND_FLOAT3 } kind =
        PyFloat3Check(items[1]) ? KIND_FLOAT3 : PyFloat2Check(items[1]) ? KIND_FLOAT2 : KIND_NUMBER;
    const int comps = kind == KIND_FLOAT3 ? 3 : kind == KIND_FLOAT2 ? 2 : 1;
    float p[4][3];
    // Each row of p has room for three floats; a float2 fills the first two, and comps keeps the
    // later loop from reading the third.
    for (int k = 0; k < 4; ++k) {
        if (kind == KIND_FLOAT3) {
            PyAsFloat3(reinterpret_cast<float3*>(p[k]), items[k]);
        } else if (kind == KIND_FLOAT2) {
            PyAsFloat2(reinterpret_cast<float2*>(p[k]), items[k]);
        } else if (PyErr_Occurred()) {
            p[k][0] = -1.0f;  // keep the first error; convert nothing more
        } else {
            // A failed conversion returns -1 with an error pending. It is not tested here, because
            // the check after the loop catches it.
            const double d = PyFloat_AsDouble(items[k]);
            p[k][0] = float(d);
        }
    }
    // The references are released before the error test, so success and failure both drop them.
    for (int k = 0; k < 4; ++k)
        Py_DECREF(items[k]);
    if (PyErr_Occurred())
        return nullptr;

    float pos[3], deriv[3];
    for (int j = 0; j < comps; ++j) {
        MathCubic cubic;
        MathCatmullRomSetup(&cubic, p[0][j], p[1][j], p[2][j], p[3][j]);
        pos[j] = MathCubicEval(cubic, frac);
        // The derivative 3ax² + 2bx + c of the cubic at frac. It is a rate per segment, not per
        // unit of t.
        deriv[j] = (3.0f * cubic.a * frac + 2.0f * cubic.b) * frac + cubic.c;
    }
    auto make = [&](const float* v) -> PyObject* {
        if (kind == KIND_FLOAT3)
            return PyFloat3FromVector(float3{v[0], v[1], v[2]});
        if (kind == KIND_FLOAT2)
            return PyFloat2FromVector(float2{v[0], v[1]});
        return PyFloat_FromDouble(double(v[0]));
    };
    PyObject* position = make(pos);
    // With flags at 0 the position is returned alone; any other value gives a pair of position and
    // derivative.
    if (!position || !flags)
        return position;
    PyObject* derivative = make(deriv);
    if (!derivative) {
        Py_DECREF(position);
        return nullptr;
    }
    // The tuple takes references of its own, so both local ones are dropped whether or not it
    // could be made.
    PyObject* result = PyTuple_Pack(2, position, derivative);
    Py_DECREF(position);
    Py_DECREF(derivative);
    return result;
}

PyObject* CoreClamp(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    float t, low = 0.0f, high = 1.0f;
    if (!ParseFloats(args, nargs, 1, "f|ff:clamp", &t, &low, &high))
        return nullptr;
    // The lower limit is applied last and wins when the limits are reversed: clamp(0.5, 2, 1)
    // gives 2.
    return FloatResult(MathFloatMax(low, MathFloatMin(t, high)));
}

PyObject* CoreColorUnpack(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    unsigned int rgba;
    if (!_PyArg_ParseStack(args, nargs, "O&:colorUnpack", PyArgU32, &rgba))
        return nullptr;
    // The top byte comes last in the result: 0xFF804000 gives about (0.502, 0.251, 0, 1). The
    // result is a plain tuple of four Python floats.
    return Py_BuildValue("(dddd)", double((rgba >> 16) & 255) / 255.0,
                         double((rgba >> 8) & 255) / 255.0, double(rgba & 255) / 255.0,
                         double(rgba >> 24) / 255.0);
}

PyObject* CoreCross(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    PyObject *x, *y;
    if (!ParseObjects(args, nargs, "OO:cross", &x, &y))
        return nullptr;
    float3 a, b, r;
    PyAsFloat3(&a, x);
    PyAsFloat3(&b, y);
    MathVec3Cross(&r, a, b);
    // An argument that failed to convert is noticed only here, and the computed product is then
    // discarded.
    return ObjectResult([&] { return PyFloat3FromVector(r); });
}

PyObject* CoreDistance(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    PyObject *x, *y;
    if (!ParseObjects(args, nargs, "OO:distance", &x, &y))
        return nullptr;
    float3 a, b, d;
    PyAsFloat3(&a, x);
    PyAsFloat3(&b, y);
    MathVec3Subtract(&d, a, b);
    return FloatResult(std::sqrt(MathMagnitudeSq(d)));
}

PyObject* CoreDot(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    PyObject *x, *y;
    if (!ParseObjects(args, nargs, "OO:dot", &x, &y))
        return nullptr;
    float3 a, b;
    PyAsFloat3(&a, x);
    PyAsFloat3(&b, y);
    return FloatResult(MathVec3Dot(a, b));
}

// Opens a file for reading and takes its modification time; false when it
// cannot be opened (a directory is not a file). Backslashes separate folders
// as slashes do.
// Opens a script-given UTF-8 path for reading through the file layer (its
// name matching and archive paths); null when it cannot be opened, or when
// the path is too long to name a file at all.
HFile OpenForTime(const char path[]) {
    wchar wide[PATH_MAX_CHARS + 1];
    if (StrLen(path) > PATH_MAX_CHARS * 4)  // more than any path's UTF-8 form
        return nullptr;
    // A length that reaches PATH_MAX_CHARS is refused, so the longest accepted path is one
    // character shorter and is never cut.
    if (StrUtf8ToWide(wide, path, PATH_MAX_CHARS + 1) >= PATH_MAX_CHARS)
        return nullptr;
    // Declared outside because the macro below opens a block of its own.
    HFile file;
    // The interpreter lock is released while the file system works, so other script threads can
    // run. No Python object is touched in between; the path has already been copied into wide.
    Py_BEGIN_ALLOW_THREADS
    file = FileOpen(wide, FILE_OPEN_READ | FILE_OPEN_SHARED, nullptr);
    Py_END_ALLOW_THREADS
    return file;
}

PyObject* CoreFileNewer(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    const char *a, *b;
    if (!_PyArg_ParseStack(args, nargs, "ss:fileNewer", &a, &b))
        return nullptr;
    HFile fileA = OpenForTime(a);
    // The order of the tests sets the answer for files that cannot be opened: false when a fails,
    // even if b would fail too, and true when only b fails.
    if (!fileA)
        Py_RETURN_FALSE;
    HFile fileB = OpenForTime(b);
    if (!fileB) {
        HandleClose(fileA);
        Py_RETURN_TRUE;
    }
    // The comparison is strict, so equal times give false.
    const bool newer = FileGetTime(fileA) > FileGetTime(fileB);
    HandleClose(fileA);
    HandleClose(fileB);
    return PyBool_FromLong(newer);
}

PyObject* CoreGetTime(PyObject*, PyObject*) {
    // The system tick: milliseconds of the monotonic clock, 32 bits.
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast keeps the low 32 bits, so the result starts again from 0 after 4294967.296 seconds,
    // about 49.7 days. A difference of two times taken across that point comes out negative.
    const u32 ms = u32(u64(ts.tv_sec) * 1000u + u64(ts.tv_nsec) / 1000000u);
    return PyFloat_FromDouble(double(ms) / 1000.0);
}

PyObject* CoreInverse(PyObject*, PyObject* x) {
    if (PyFloat4x3Check(x)) {
        // The inversion works in place, so it is done on a copy and the script's matrix stays
        // unchanged.
        float4x3 m = *PyFloat4x3AsMatrix(x);
        MathMatrix4x3Invert(&m);
        return PyFloat4x3FromMatrix(m);
    }
    if (PyFloat4x4Check(x)) {
        float4x4 m = *PyFloat4x4AsMatrix(x);
        MathMatrix4x4Invert(&m);
        return PyFloat4x4FromMatrix(m);
    }
    PyErr_Format(PyExc_TypeError, "Unexpected type '%s' for matrix inverse.", Py_TYPE(x)->tp_name);
    return nullptr;
}

PyObject* CoreLength(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* x;
    if (!ParseObjects(args, nargs, "O:length", &x))
        return nullptr;
    float3 v;
    PyAsFloat3(&v, x);
    return FloatResult(std::sqrt(MathMagnitudeSq(v)));
}

PyObject* CoreLengthSqr(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* x;
    if (!ParseObjects(args, nargs, "O:lengthSqr", &x))
        return nullptr;
    float3 v;
    PyAsFloat3(&v, x);
    return FloatResult(MathMagnitudeSq(v));
}

// Converts one number for lerp. Python conversions must not be called with an error pending, so a
// second call after a failed first does nothing, and the caller's FloatResult reports the first
// error.
float NumberOf(PyObject* obj) {
    if (PyErr_Occurred())
        return -1.0f;  // keep the first error
    return float(PyFloat_AsDouble(obj));
}

PyObject* CoreLerp(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    PyObject *a, *b;
    float t;
    // With an exact float as t the parser is skipped. Two plain floats are then finished at once,
    // while other operands go on to the type tests below with t already read.
    if (nargs == 3 && PyFloat_CheckExact(args[2])) {
        a = args[0];
        b = args[1];
        t = float(PyFloat_AS_DOUBLE(args[2]));
        if (PyFloat_CheckExact(a) && PyFloat_CheckExact(b)) {
            const float fa = float(PyFloat_AS_DOUBLE(a)), fb = float(PyFloat_AS_DOUBLE(b));
            // t is not clamped, so values outside 0 to 1 extrapolate: lerp(0.0, 10.0, 1.5) gives
            // 15.
            return PyFloat_FromDouble(double(fa + (fb - fa) * t));
        }
    } else if (!_PyArg_ParseStack(args, nargs, "OOf:lerp", &a, &b, &t)) {
        return nullptr;
    }
    if (PyFloat3Check(a) && PyFloat3Check(b)) {
        float3 r;
        MathVec3Lerp(&r, reinterpret_cast<PyFloat3*>(a)->v, reinterpret_cast<PyFloat3*>(b)->v, t);
        return PyFloat3FromVector(r);
    }
    if (PyFloat4Check(a) && PyFloat4Check(b)) {
        const float4& va = reinterpret_cast<PyFloat4*>(a)->v;
        const float4& vb = reinterpret_cast<PyFloat4*>(b)->v;
        return PyFloat4FromVector(float4{va.x + (vb.x - va.x) * t, va.y + (vb.y - va.y) * t,
                                         va.z + (vb.z - va.z) * t, va.w + (vb.w - va.w) * t});
    }
    // Reached when the operands are not two float3 or two float4 values; each one must then
    // convert to a number.
    const float fa = NumberOf(a);
    const float fb = NumberOf(b);
    return FloatResult(fa + (fb - fa) * t);
}

PyObject* CoreMul(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    PyObject *x, *y;
    if (!ParseObjects(args, nargs, "OO:mul", &x, &y))
        return nullptr;
    // Two matrices multiply only when both are of the same kind. Otherwise the right operand must
    // be the matrix and the left is read as a row vector, so a matrix on the left with a vector on
    // the right ends in the type error.
    if (PyFloat4x3Check(x) && PyFloat4x3Check(y)) {
        float4x3 r;
        MathMatrix4x3Multiply(&r, *PyFloat4x3AsMatrix(x), *PyFloat4x3AsMatrix(y));
        return PyFloat4x3FromMatrix(r);
    }
    if (PyFloat4x4Check(x) && PyFloat4x4Check(y)) {
        float4x4 r;
        MathMatrix4x4Multiply(&r, *PyFloat4x4AsMatrix(x), *PyFloat4x4AsMatrix(y));
        return PyFloat4x4FromMatrix(r);
    }
    if (PyFloat4x3Check(y)) {
        float3 p, r;
        PyAsFloat3(&p, x);
        MathMatrix4x3TransformPoint(*PyFloat4x3AsMatrix(y), &r, p);
        return ObjectResult([&] { return PyFloat3FromVector(r); });
    }
    if (PyFloat4x4Check(y)) {
        float4 v;
        if (PyFloat3Check(x)) {
            const float3& p = reinterpret_cast<PyFloat3*>(x)->v;
            // A float3 counts as a point: with w = 1 the matrix's last row is added in full.
            v = float4{p.x, p.y, p.z, 1.0f};
        } else {
            PyAsFloat4(&v, x);
        }
        const float4x4& m = *PyFloat4x4AsMatrix(y);
        float r[4];
        // Row vector times matrix, with no division by w afterwards. For an identity matrix whose
        // last row is (10, 0, 0, 1), the point (1, 2, 3) gives (11, 2, 3, 1).
        for (int c = 0; c < 4; ++c)
            r[c] = v.x * m[0][c] + v.y * m[1][c] + v.z * m[2][c] + v.w * m[3][c];
        return ObjectResult([&] { return PyFloat4FromVector(float4{r[0], r[1], r[2], r[3]}); });
    }
    PyErr_Format(PyExc_TypeError, "Unexpected type combination '%s', '%s'.", Py_TYPE(x)->tp_name,
                 Py_TYPE(y)->tp_name);
    return nullptr;
}

PyObject* CoreNormal(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    PyObject *a, *b, *c;
    if (!ParseObjects(args, nargs, "OOO:normal", &a, &b, &c))
        return nullptr;
    float3 va, vb, vc, r;
    PyAsFloat3(&va, a);
    PyAsFloat3(&vb, b);
    PyAsFloat3(&vc, c);
    MathTriangleNormal(&r, va, vb, vc);
    return ObjectResult([&] { return PyFloat3FromVector(r); });
}

PyObject* CoreNormalize(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* x;
    if (!ParseObjects(args, nargs, "O:normalize", &x))
        return nullptr;
    float3 v, r;
    PyAsFloat3(&v, x);
    MathVec3Normalize(&r, v);
    return ObjectResult([&] { return PyFloat3FromVector(r); });
}

PyObject* CorePeak(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    float time, peakTime, fadeIn = 0.5f, fadeOut = 0.5f, steep = 2.0f;
    if (!ParseFloats(args, nargs, 2, "ff|fff:peak", &time, &peakTime, &fadeIn, &fadeOut, &steep))
        return nullptr;
    // The fade window runs from start to start + length. v is the position of time in it and m
    // that of the peak, both as fractions of the window.
    const float start = peakTime - fadeIn;
    const float length = (peakTime + fadeOut) - start;
    const float v = Saturate((time - start) / length);
    const float m = (peakTime - start) / length;
    // Rises in a straight line from 0 to 1 up to m, then falls back to 0. With the defaults, a
    // time 0.25 before the peak has v = 0.25 and m = 0.5, so w is 0.5 and the squared result 0.25.
    // When fadeIn is 0, m is 0 and the dividing branch v / m is not taken.
    const float w = m > v ? v / m : 1.0f - (v - m) / (1.0f - m);
    return PyFloat_FromDouble(double(std::pow(w, steep)));
}

// Position of t in start..end, clamped to 0..1.
float RangePosition(float t, float start, float end) {
    // When start equals end this acts as a step: a later t divides to infinity and gives 1, an
    // earlier one gives 0, and t equal to both is not-a-number, which Saturate turns into 0.
    return Saturate((t - start) / (end - start));
}

PyObject* CorePeriod(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    float t, start = 0.0f, end = 1.0f;
    if (!ParseFloats(args, nargs, 1, "f|ff:period", &t, &start, &end))
        return nullptr;
    const float u = RangePosition(t, start, end);
    // Doubling the sine and clamping it makes a flat top: the value reaches 1 at u = 1/6, where
    // the sine is 0.5, and holds until u = 5/6. The clamp also removes the tiny negative sine at u
    // = 1, and squaring softens both ends.
    const float v = Saturate(2.0f * std::sin(PI_F * u));
    return PyFloat_FromDouble(double(v * v));
}

PyObject* CoreRandDir(PyObject*, PyObject*) {
    float3 v;
    float s;
    // Draws points in a cube and keeps those inside the unit sphere, so that directions towards
    // the cube's corners are not favoured. Points within 0.1 of the centre are dropped too, which
    // keeps the scale below finite. The number of draws varies, so a call moves a seeded sequence
    // on by no fixed amount.
    do {
        v.x = float(PyCoreRand()) / float(PYCORE_RAND_MAX) * 2.0f - 1.0f;
        v.y = float(PyCoreRand()) / float(PYCORE_RAND_MAX) * 2.0f - 1.0f;
        v.z = float(PyCoreRand()) / float(PYCORE_RAND_MAX) * 2.0f - 1.0f;
        s = MathMagnitudeSq(v);
    } while (!(s >= 0.01f && s <= 1.0f));
    MathVec3Scale(&v, v, 1.0f / std::sqrt(s));
    return PyFloat3FromVector(v);
}

PyObject* CoreRandFloat(PyObject*, PyObject*) {
    return PyFloat_FromDouble(RandUnit());
}

PyObject* CoreRandFloat11(PyObject*, PyObject*) {
    // Stretches 0 to 1 over -1 to 1, so a draw of 0.25 gives -0.5.
    return PyFloat_FromDouble(RandUnit() * 2.0 - 1.0);
}

PyObject* CoreRandInt(PyObject*, PyObject*) {
    return PyLong_FromLong(long(PyCoreRand()));
}

PyObject* CoreRandRange(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    float low, high;
    if (!ParseFloats(args, nargs, 2, "ff:randRange", &low, &high))
        return nullptr;
    const float unit = float(PyCoreRand()) / float(PYCORE_RAND_MAX);
    return PyFloat_FromDouble(double(low + (high - low) * unit));
}

PyObject* CoreRandSeed(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    int startValue;
    if (!_PyArg_ParseStack(args, nargs, "i:randSeed", &startValue))
        return nullptr;
    // Negative seeds are valid and wrap to unsigned: -1 becomes 4294967295.
    PyCoreRandSeed(u32(startValue));
    Py_RETURN_NONE;
}

PyObject* CoreRemap(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    float t, low, high;
    if (!ParseFloats(args, nargs, 3, "fff:remap", &t, &low, &high))
        return nullptr;
    // The result is not clamped: remap(15, 0, 10) gives 1.5. This is a native division, so equal
    // limits give infinity or not-a-number and raise no ZeroDivisionError.
    return PyFloat_FromDouble((double(t) - double(low)) / (double(high) - double(low)));
}

PyObject* CoreScurve(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    float t, start = 0.0f, end = 1.0f;
    if (!ParseFloats(args, nargs, 1, "f|ff:scurve", &t, &start, &end))
        return nullptr;
    const float u = RangePosition(t, start, end);
    // Half a cosine wave gives zero slope at both ends. At u = 0.25 the cosine is about 0.707 and
    // the result about 0.146.
    const float c = std::cos(PI_F * u);
    return PyFloat_FromDouble(0.5 - 0.5 * double(c));
}

PyObject* CoreShowConsole(PyObject*, PyObject*) {
    // Script output already goes to the standard streams.
    Py_RETURN_NONE;
}

PyObject* CoreSnap(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    float time, snapTime, before, after;
    if (!ParseFloats(args, nargs, 4, "ffff:snap", &time, &snapTime, &before, &after))
        return nullptr;
    // The switch falls on snapTime itself, which already gives the after value.
    return PyFloat_FromDouble(double(time < snapTime ? before : after));
}

PyObject* CoreTranspose(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    PyObject* x;
    if (!ParseObjects(args, nargs, "O:transpose", &x))
        return nullptr;
    if (PyFloat4x3Check(x)) {
        float4x3 m = *PyFloat4x3AsMatrix(x);
        // Only the 3x3 part is transposed, since a full transpose would have three rows of four
        // and not fit this type. As with inverse, the work is done on a copy.
        MathMatrix4x3Transpose3x3(&m);
        return PyFloat4x3FromMatrix(m);
    }
    if (PyFloat4x4Check(x)) {
        float4x4 m = *PyFloat4x4AsMatrix(x);
        MathMatrix4x4Transpose(&m);
        return PyFloat4x4FromMatrix(m);
    }
    PyErr_Format(PyExc_TypeError, "Unexpected type '%s' for matrix transpose.",
                 Py_TYPE(x)->tp_name);
    return nullptr;
}

constexpr u32 CURRENT_DIR_CHARS = 260;

PyObject* CoreSetCurrentDirectory(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    const char* path;
    if (!_PyArg_ParseStack(args, nargs, "s:setCurrentDirectory", &path))
        return nullptr;
    // A path that does not fit the buffer is refused rather than cut to a
    // different folder.
    wchar wide[CURRENT_DIR_CHARS + 1];
    const u32 length = StrUtf8ToWide(wide, path, CURRENT_DIR_CHARS + 1);
    // The longest accepted path has 259 characters. A longer one gives False to the script, not an
    // exception, so scripts have to look at the result.
    if (length >= CURRENT_DIR_CHARS)
        Py_RETURN_FALSE;
    return PyBool_FromLong(EnvSetCurrentDir(wide));
}

PyObject* CoreGetEnvironmentVariable(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    const char* name;
    if (!_PyArg_ParseStack(args, nargs, "s:getEnvironmentVariable", &name))
        return nullptr;
    // An unset variable gives None, while one set to nothing gives an empty string.
    const char* value = std::getenv(name);
    if (!value)
        Py_RETURN_NONE;
    // Engine text is UTF-8; bytes that are not survive as escapes.
    return PyUnicode_DecodeUTF8(value, Py_ssize_t(StrLen(value)), "surrogateescape");
}

// The flag in each row must match its function's signature, because the ZX_FASTCALL cast hides a
// mismatch from the compiler. The functions without that cast already have the plain two-argument
// form. The row of nulls ends the table.
PyMethodDef s_coreMethods[] = {
    {"catmull", ZX_FASTCALL(CoreCatmull), METH_FASTCALL,
     "catmull(values, t, flags=0)\n\nComputes Catmull-Rom spline with list of values and evaluation point."},
    {"clamp", ZX_FASTCALL(CoreClamp), METH_FASTCALL,
     "clamp(t, low=0, high=1) -> float\n\nClamps a value to low->high range."},
    {"colorUnpack", ZX_FASTCALL(CoreColorUnpack), METH_FASTCALL,
     "colorUnpack(rgba) -> float4\n\nUnpacks color from integer to four floats."},
    {"cross", ZX_FASTCALL(CoreCross), METH_FASTCALL,
     "cross(x, y) -> float3\n\nReturns the cross product of two 3D vectors."},
    {"distance", ZX_FASTCALL(CoreDistance), METH_FASTCALL,
     "distance(x, y) -> float\n\nReturns the distance between two points x and y."},
    {"dot", ZX_FASTCALL(CoreDot), METH_FASTCALL,
     "dot(x, y) -> float\n\nReturns the dot product of two vectors, x and y."},
    {"fileNewer", ZX_FASTCALL(CoreFileNewer), METH_FASTCALL,
     "fileNewer(a, b) -> bool\n\nReturns true if file a is more recent than file b."},
    {"getTime", CoreGetTime, METH_NOARGS,
     "getTime() -> float\n\nReturns the current time in seconds."},
    {"inverse", CoreInverse, METH_O, "inverse(x)\n\nReturns the inverse of a matrix."},
    {"length", ZX_FASTCALL(CoreLength), METH_FASTCALL,
     "length(x) -> float\n\nReturns the length of the vector x."},
    {"lengthSqr", ZX_FASTCALL(CoreLengthSqr), METH_FASTCALL,
     "lengthSqr(x) -> float\n\nReturns the squared length of the vector x."},
    {"lerp", ZX_FASTCALL(CoreLerp), METH_FASTCALL, "lerp(a, b, t)\n\nLinearly interpolate between two values."},
    {"mul", ZX_FASTCALL(CoreMul), METH_FASTCALL,
     "mul(x, y)\n\nPerforms matrix multiplication between x and y."},
    {"normal", ZX_FASTCALL(CoreNormal), METH_FASTCALL,
     "normal(a, b, c) -> float3\n\nCompute triangle normal from three vertex positions. "},
    {"normalize", ZX_FASTCALL(CoreNormalize), METH_FASTCALL,
     "normalize(v) -> float3\n\nReturns the normalized vector v / length(v). "},
    {"peak", ZX_FASTCALL(CorePeak), METH_FASTCALL,
     "peak(time, peakTime, fadeIn=.5, fadeOut=.5, steep=2) -> float\n\nFade up and down from peak at specified time."},
    {"period", ZX_FASTCALL(CorePeriod), METH_FASTCALL,
     "period(t, start=0, end=1) -> float\n\nBlends smoothly from 0 to 1 to 0 from start to end."},
    {"randDir", CoreRandDir, METH_NOARGS, "randDir() -> float3\n\nReturns random direction."},
    {"randFloat", CoreRandFloat, METH_NOARGS,
     "randFloat() -> value\n\nReturns random float from 0 to 1."},
    {"randFloat01", CoreRandFloat, METH_NOARGS,
     "randFloat01() -> value\n\nSynonym for randFloat.  Returns random float from 0 to 1."},
    {"randFloat11", CoreRandFloat11, METH_NOARGS,
     "randFloat11() -> value\n\nReturns random float from -1 to 1."},
    {"randInt", CoreRandInt, METH_NOARGS, "randInt() -> value\n\nReturns random integer."},
    {"randRange", ZX_FASTCALL(CoreRandRange), METH_FASTCALL,
     "randRange(min, max) -> value\n\nReturns random float between min and max."},
    {"randSeed", ZX_FASTCALL(CoreRandSeed), METH_FASTCALL,
     "randSeed(seed)\n\nSeeds the random number generator."},
    {"remap", ZX_FASTCALL(CoreRemap), METH_FASTCALL,
     "remap(t, low, high) -> float\n\nMaps a value to 0->1 range."},
    {"scurve", ZX_FASTCALL(CoreScurve), METH_FASTCALL,
     "scurve(t, start=0, end=1) -> float\n\nBlends from 0 to 1 from start to end."},
    {"showConsole", CoreShowConsole, METH_NOARGS,
     "showConsole()\n\nShow command console to display script output and errors."},
    {"snap", ZX_FASTCALL(CoreSnap), METH_FASTCALL,
     "snap(time, snapTime, before, after) -> float\n\nSnaps between two values before and after a time."},
    {"transpose", ZX_FASTCALL(CoreTranspose), METH_FASTCALL,
     "transpose(x)\n\nReturns the transpose of a matrix."},
    {"setCurrentDirectory", ZX_FASTCALL(CoreSetCurrentDirectory), METH_FASTCALL,
     "setCurrentDirectory(x)\n\nSets the current working directory for the application."},
    {"getEnvironmentVariable", ZX_FASTCALL(CoreGetEnvironmentVariable), METH_FASTCALL,
     "getEnvironmentVariable(x)\n\nGets the value of an environment variable by name."},
    {nullptr, nullptr, 0, nullptr},
};

// The -1 says that the module keeps its state in globals, so it cannot be set up separately in
// several sub-interpreters. The definition must outlive the module, which goes on using it, hence
// the static object.
PyModuleDef s_coreModule = {
    PyModuleDef_HEAD_INIT,
    PYCORE_MODULE_NAME,
    nullptr,  // no module doc string
    -1,
    s_coreMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Returns a new reference that the caller owns, or null with the interpreter's error pending when
// the module cannot be created.
PyObject* PyCoreInit() {
    PyObject* module = PyModule_Create(&s_coreModule);
    if (!module)
        return nullptr;
    PyCoreTypesAdd(module);
    return module;
}
