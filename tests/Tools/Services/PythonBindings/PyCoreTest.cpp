// The functions of the core module: doc strings, easing curves, Catmull-Rom,
// matrices, vector helpers, random numbers, files and environment.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "PyTestEnv.h"
#include "Services/Math/Math.h"
#include "Support/TestSupport.h"
#include "Tools/Services/PythonBindings/PyCoreRand.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"

namespace {

// Checks the `core` module from the Python side: an expression or script runs in the embedded
// interpreter, and its result is compared as text, as a number or through asserts inside the
// script. `ExpectStr` and `ExpectError` carry the text comparisons, while numeric cases repeat the
// arithmetic in C++ so that the results can be compared exactly. The fixture starts the
// interpreter before each of its tests, and the sweep at the end, which does not use it, makes the
// same call itself. The random generator keeps state between calls, so a test that expects
// particular draws has to seed first.
class PyCoreModule : public testing::Test {
protected:
    void SetUp() override { PyTestStart(); }
};

// Compares the printed form, so the kind of result is checked along with its value: a Python float
// prints as `1.0`, while a component inside a vector prints as `1`. The expression is added to the
// failure message because many calls share this one line.
void ExpectStr(const char expr[], const char expect[]) {
    EXPECT_EQ(PyTestStr(expr), expect) << expr;
}

// The error's type and text must start with `prefix`.
void ExpectError(const char expr[], const char prefix[]) {
    // A raised exception comes back as ordinary text beginning with `<error: `, so an expression
    // that unexpectedly succeeds fails the comparison below instead of stopping the test.
    const std::string got = PyTestStr(expr);
    const std::string want = std::string("<error: ") + prefix;
    // `substr` cuts at the end of a shorter string, so a short result is simply unequal. A bare
    // `TypeError` as prefix pins the type alone; a longer prefix also pins the start of the
    // message.
    EXPECT_EQ(got.substr(0, want.size()), want) << expr;
}

// The rows are compared by position, so a function added to the module needs its row at the same
// place in this table, with the doc string matching character for character, trailing blanks
// included.
TEST_F(PyCoreModule, DocStringsAndTableOrder) {
    static const struct {
        const char* name;
        const char* doc;
    } docs[] = {
        {"catmull", "catmull(values, t, flags=0)\n\nComputes Catmull-Rom spline with list of values and evaluation point."},
        {"clamp", "clamp(t, low=0, high=1) -> float\n\nClamps a value to low->high range."},
        {"colorUnpack", "colorUnpack(rgba) -> float4\n\nUnpacks color from integer to four floats."},
        {"cross", "cross(x, y) -> float3\n\nReturns the cross product of two 3D vectors."},
        {"distance", "distance(x, y) -> float\n\nReturns the distance between two points x and y."},
        {"dot", "dot(x, y) -> float\n\nReturns the dot product of two vectors, x and y."},
        {"fileNewer", "fileNewer(a, b) -> bool\n\nReturns true if file a is more recent than file b."},
        {"getTime", "getTime() -> float\n\nReturns the current time in seconds."},
        {"inverse", "inverse(x)\n\nReturns the inverse of a matrix."},
        {"length", "length(x) -> float\n\nReturns the length of the vector x."},
        {"lengthSqr", "lengthSqr(x) -> float\n\nReturns the squared length of the vector x."},
        {"lerp", "lerp(a, b, t)\n\nLinearly interpolate between two values."},
        {"mul", "mul(x, y)\n\nPerforms matrix multiplication between x and y."},
        {"normal", "normal(a, b, c) -> float3\n\nCompute triangle normal from three vertex positions. "},
        {"normalize", "normalize(v) -> float3\n\nReturns the normalized vector v / length(v). "},
        {"peak", "peak(time, peakTime, fadeIn=.5, fadeOut=.5, steep=2) -> float\n\nFade up and down from peak at specified time."},
        {"period", "period(t, start=0, end=1) -> float\n\nBlends smoothly from 0 to 1 to 0 from start to end."},
        {"randDir", "randDir() -> float3\n\nReturns random direction."},
        {"randFloat", "randFloat() -> value\n\nReturns random float from 0 to 1."},
        {"randFloat01", "randFloat01() -> value\n\nSynonym for randFloat.  Returns random float from 0 to 1."},
        {"randFloat11", "randFloat11() -> value\n\nReturns random float from -1 to 1."},
        {"randInt", "randInt() -> value\n\nReturns random integer."},
        {"randRange", "randRange(min, max) -> value\n\nReturns random float between min and max."},
        {"randSeed", "randSeed(seed)\n\nSeeds the random number generator."},
        {"remap", "remap(t, low, high) -> float\n\nMaps a value to 0->1 range."},
        {"scurve", "scurve(t, start=0, end=1) -> float\n\nBlends from 0 to 1 from start to end."},
        {"showConsole", "showConsole()\n\nShow command console to display script output and errors."},
        {"snap", "snap(time, snapTime, before, after) -> float\n\nSnaps between two values before and after a time."},
        {"transpose", "transpose(x)\n\nReturns the transpose of a matrix."},
        {"setCurrentDirectory", "setCurrentDirectory(x)\n\nSets the current working directory for the application."},
        {"getEnvironmentVariable", "getEnvironmentVariable(x)\n\nGets the value of an environment variable by name."},
    };
    // A module's dictionary keeps insertion order, so this list shows the order in which the
    // functions were added. Types such as `float3` are callable too; the test on the type name
    // leaves them out.
    CPyRef names(PyTestEval("[n for n, f in core.__dict__.items() if callable(f) and "
                            "type(f).__name__ == 'builtin_function_or_method']"));
    ASSERT_TRUE(names);
    // This has to stop the test on a mismatch: the loop indexes the list by table position, and
    // `PyList_GET_ITEM` does no bounds check.
    ASSERT_EQ(PyList_GET_SIZE(names.get()), Py_ssize_t(std::size(docs)));
    for (size_t i = 0; i < std::size(docs); ++i) {
        EXPECT_STREQ(PyUnicode_AsUTF8(PyList_GET_ITEM(names.get(), i)), docs[i].name);
        const std::string expr = std::string("core.") + docs[i].name + ".__doc__";
        CPyRef doc(PyTestEval(expr.c_str()));
        ASSERT_TRUE(doc && PyUnicode_Check(doc.get())) << docs[i].name;
        EXPECT_STREQ(PyUnicode_AsUTF8(doc.get()), docs[i].doc);
        // The doc keeps its first line: no signature is split off.
        const std::string sig = std::string("core.") + docs[i].name + ".__text_signature__";
        // CPython takes a signature out of a doc string only when a `--` line follows the first
        // line. These doc strings have none, so the attribute is None and the call form stays
        // visible in `__doc__`.
        ExpectStr(sig.c_str(), "None");
    }
}

TEST_F(PyCoreModule, ClampSnapRemap) {
    ExpectStr("clamp(5)", "1.0");
    ExpectStr("clamp(-1)", "0.0");
    ExpectStr("clamp(0.25, 0.5, 2)", "0.5");
    ExpectStr("clamp(3, 0, 2)", "2.0");
    ExpectStr("clamp(0.1)", "0.10000000149011612");  // single precision
    // The switch happens at the snap time itself: a time equal to `snapTime` already gives the
    // `after` value.
    ExpectStr("snap(1, 1, 10, 20)", "20.0");
    ExpectStr("snap(0.5, 1, 10, 20)", "10.0");
    ExpectStr("remap(5, 0, 10)", "0.5");
    // `remap` does not clamp: (15 - 0) / (10 - 0) gives 1.5, beyond the 0 to 1 range its doc
    // string names.
    ExpectStr("remap(15, 0, 10)", "1.5");
    ExpectStr("remap(0.1, 0, 1)", "0.10000000149011612");
    // An empty range follows floating-point division instead of raising ZeroDivisionError: (1 - 2)
    // / 0 is -inf, and (2 - 2) / 0 in the next check is nan.
    ExpectStr("remap(1, 2, 2)", "-inf");
    ExpectStr("remap(2, 2, 2)", "nan");
    ExpectError("clamp()", "TypeError: clamp()");
    ExpectError("snap(1, 2, 3)", "TypeError: snap()");
    ExpectError("remap('a', 1, 2)", "TypeError");
}

// Exact floats take a direct path; ints, float subclasses and wrong counts
// take the general parser. Both give the same values and the same errors.
TEST_F(PyCoreModule, FloatArgumentsReadDirectlyOrThroughTheParserAlike) {
    // Each template holds one or two `%s`. The values put in them fall below, inside and above the
    // ranges used here, so the clamped and the interpolated results are both compared.
    const char* calls[] = {"clamp(%s)",          "clamp(%s, 0.5, 2.0)", "peak(%s, 1.0)",  "peak(%s, 1.0, 0.25, 0.75, 3.0)",
                           "period(%s)",         "period(%s, 1.0, 3.0)", "remap(%s, 0.0, 10.0)", "scurve(%s, 1.0, 3.0)",
                           "snap(%s, 1.0, 10.0, 20.0)", "lerp(2.0, 7.0, %s)", "randRange(%s, %s)"};
    for (const char* call : calls)
        for (const char* value : {"0.1", "1.375", "-3.5", "7.0"}) {
            char fast[128], general[128];
            // The value is passed twice for the template with two places; `snprintf` ignores the
            // surplus argument for the others.
            std::snprintf(fast, sizeof fast, call, value, value);
            // `Real` is a subclass of float, so its instances hold the same number but fail an
            // exact type check, which sends them to the general parser.
            const std::string wrapped = std::string("Real(") + value + ")";
            std::snprintf(general, sizeof general, call, wrapped.c_str(), wrapped.c_str());
            // An expression cannot contain a class statement, so `type()` builds the class and the
            // lambda binds it to the name `Real`. For the first pair the text compares
            // `clamp(0.1)` with `clamp(Real(0.1))`.
            const std::string compare = std::string("(lambda Real: ") + fast + " == " + general + ")(type('Real', (float,), {}))";
            if (std::strncmp(call, "randRange", 9) == 0)
                continue;  // a fresh random value each call; its count and types are checked below
            ExpectStr(compare.c_str(), "True");
        }
    ExpectStr("lerp(1.0, 5.0, 0.25)", "2.0");
    ExpectStr("lerp(1, 5, 0.25)", "2.0");
    // Equal bounds take the chance out of the value; what is checked is that the direct path
    // returns a plain float.
    ExpectStr("type(randRange(1.0, 1.0))", "<class 'float'>");
    ExpectError("clamp(1.0, 2.0, 3.0, 4.0)", "TypeError: clamp()");
    ExpectError("snap(1.0, 2.0, 3.0)", "TypeError: snap()");
    ExpectError("lerp(1.0, 2.0)", "TypeError: lerp()");
    ExpectError("lerp(1.0, 2.0, 'x')", "TypeError");
    ExpectError("randRange(1.0, 2.0, 3.0)", "TypeError: randRange()");
}

TEST_F(PyCoreModule, EasingCurves) {
    EXPECT_EQ(PyTestFloat("period(0.5)"), 1.0);
    // With start 1 and end 3, time 2 maps to (2 - 1) / (3 - 1) = 0.5, the middle of the curve, so
    // the result equals that of `period(0.5)`.
    EXPECT_EQ(PyTestFloat("period(2, 1, 3)"), 1.0);
    EXPECT_EQ(PyTestFloat("period(0)"), 0.0);
    EXPECT_EQ(PyTestFloat("period(1)"), 0.0);
    EXPECT_EQ(PyTestFloat("period(-3)"), 0.0);
    EXPECT_EQ(PyTestFloat("period(0.3)"), 1.0);  // inside the plateau 1/6 .. 5/6
    EXPECT_NEAR(PyTestFloat("period(1 / 12)"), 2.0 - std::sqrt(3.0), 1e-6);  // (2 sin(pi/12))^2

    EXPECT_EQ(PyTestFloat("scurve(0)"), 0.0);
    EXPECT_EQ(PyTestFloat("scurve(2)"), 1.0);
    // The cosine is taken in single precision and only then widened, and the expected value must
    // do the same for an exact match. 3.1415927f * 0.5f lies slightly above pi/2, so the result is
    // a little over 0.5 rather than 0.5 itself.
    EXPECT_EQ(PyTestFloat("scurve(0.5)"), 0.5 - 0.5 * double(std::cos(3.1415927f * 0.5f)));
    EXPECT_EQ(PyTestFloat("scurve(15, 10, 20)"), 0.5 - 0.5 * double(std::cos(3.1415927f * 0.5f)));

    EXPECT_EQ(PyTestFloat("peak(1, 1)"), 1.0);
    EXPECT_EQ(PyTestFloat("peak(0, 1)"), 0.0);
    EXPECT_EQ(PyTestFloat("peak(3, 1)"), 0.0);
    // fadeIn 0.25, fadeOut 0.75: the peak sits at a quarter of the range.
    EXPECT_EQ(PyTestFloat("peak(0.875, 1, 0.25, 0.75)"), 0.25);
    // On the falling side the distance is measured against `fadeOut`: (1.375 - 1) / 0.75 = 0.5,
    // leaving 0.5, which the default `steep` of 2 squares to 0.25. The next two checks use
    // exponents 1 and 3 and get 0.5 and 0.125.
    EXPECT_EQ(PyTestFloat("peak(1.375, 1, 0.25, 0.75)"), 0.25);
    EXPECT_EQ(PyTestFloat("peak(0.875, 1, 0.25, 0.75, 1)"), 0.5);
    EXPECT_EQ(PyTestFloat("peak(1.375, 1, 0.25, 0.75, 3)"), 0.125);
    // With both fade widths zero, the distance from the peak and the width are both 0, and the
    // result is nan, not 1 and not an exception.
    ExpectStr("peak(1, 1, 0, 0)", "nan");
}

TEST_F(PyCoreModule, CatmullRom) {
    // A single value has no segment to interpolate, so it comes back for any position tested,
    // including the end.
    ExpectStr("catmull([5], 0.3)", "5.0");
    ExpectStr("catmull([5], 1)", "5.0");
    ExpectStr("catmull([0, 1, 2, 3], 1)", "3.0");
    ExpectStr("catmull([0, 1, 2, 3], 0)", "0.0");
    // Positions outside 0 to 1 give the first or last value instead of extrapolating, and a nan
    // position gives the first.
    ExpectStr("catmull([1, 2, 3], -5)", "1.0");
    ExpectStr("catmull([1, 2, 3], 5)", "3.0");
    ExpectStr("catmull([1, 2], float('nan'))", "1.0");
    // Flag 1 returns a pair of value and slope. Four values make three segments, so t = 0.5 lies
    // at 1.5, halfway through the middle one. The slope is per segment, not per unit of t: it is
    // 1.0 here, although the value climbs by 3 as t goes from 0 to 1.
    ExpectStr("catmull([0, 1, 2, 3], 0.5, 1)", "(1.5, 1.0)");
    ExpectStr("catmull([0, 1, 2, 3], 0.5, 0)", "1.5");

    // Four values at t = 0.9: i = 2 and the fourth point falls back to index 2
    // (points 1, 2, 3, 2), not to index 3.
    MathCubic cubic;
    MathCatmullRomSetup(&cubic, 1, 2, 3, 2);
    // `t` is rounded to float first, the multiplication runs in double, and the fraction, about
    // 0.7, is rounded again. The exact comparison below depends on these same roundings.
    const float frac = float(3.0 * double(0.9f) - 2.0);
    EXPECT_EQ(PyTestFloat("catmull([0, 1, 2, 3], 0.9)"), double(MathCubicEval(cubic, frac)));
    // This figure is independent of the math service: the points 1, 2, 3, 2 give the cubic -u^3 +
    // u^2 + u + 2, which is 2.847 at u = 0.7. A fourth point taken from index 3 would give 2.7735.
    EXPECT_NEAR(PyTestFloat("catmull([0, 1, 2, 3], 0.9)"), 2.847, 1e-5);
    EXPECT_NEAR(PyTestFloat("catmull([0, 1, 2, 3], 0.9, 1)[1]"),
                double((3.0f * cubic.a * frac + 2.0f * cubic.b) * frac + cubic.c), 1e-6);

    // Position 0.5 selects i = 1, where the value is a float3, so the other points are converted
    // to that kind and the plain tuple at the end is accepted.
    ExpectStr("catmull([float3(0, 0, 0), float3(1, 2, 3), float3(2, 4, 6), (3, 6, 9)], 0.5)",
              "(1.5, 3, 4.5)");
    ExpectStr("type(catmull([float3(0, 0, 0), float3(1, 2, 3)], 0.5)).__name__", "float3");
    // Two points: the fourth point falls back to index i as well (points 0, 0, 1, 0).
    ExpectStr("catmull([float2(0, 0), float2(2, 4)], 0.5)", "(1.125, 2.25)");
    // For the x components 0, 0, 2, 0 the cubic is -3u^3 + 4u^2 + u. At u = 0.5 this gives the
    // value 1.125 and the slope 2.75; the y components are twice as large.
    ExpectStr("catmull([float2(0, 0), float2(2, 4)], 0.5, 1)", "((1.125, 2.25), (2.75, 5.5))");
    // The kind comes from values[i]: a number there makes every point a number.
    ExpectError("catmull([1, float3(1, 2, 3)], 0.2)", "TypeError");
    ExpectError("catmull([float3(1, 2, 3), 'x'], 0.2)", "TypeError");
    ExpectError("catmull((1, 2), 0.5)", "TypeError: catmull() values must be a non-empty list, not 'tuple'");
    // An empty list shares the message for a wrong type, so the text ends in `not 'list'` even
    // though a list was passed.
    ExpectError("catmull([], 0.5)", "TypeError: catmull() values must be a non-empty list, not 'list'");
    ExpectError("catmull([1, 2])", "TypeError: catmull()");
}

TEST_F(PyCoreModule, CatmullSurvivesAListChangedByAConversion) {
    // Converting a point can run Python code, here a `__float__` that empties the very list being
    // read. The elements must therefore be fetched and kept referenced before the first
    // conversion, since the list has nothing left to index afterwards. Each point converts to 1.0,
    // and a spline through equal points stays at 1.0.
    ASSERT_TRUE(PyTestExec("class Shrink:\n"
                           "    def __float__(self):\n"
                           "        values.clear()\n"
                           "        return 1.0\n"
                           "values = [Shrink(), Shrink(), Shrink(), Shrink()]\n"
                           "assert catmull(values, 0.5) == 1.0\n"
                           "assert values == []\n"));
}

// The float4x3 constructor takes three tuples of four with the translation last, while `str`
// prints four rows of three with the translation as the last row. With the point (1, -2, 4), `a`
// gives (-2, 0, 7) and `b` then gives (5, -2, 14); the matrices do not commute, so a swapped
// product would show. For float4x4 a float3 counts as a point with w = 1 and picks up the
// translation, while a float4 with w = 0 does not.
TEST_F(PyCoreModule, MatrixProducts) {
    // float4x3: x first, then y.
    ASSERT_TRUE(PyTestExec(
        "a = float4x3((1, 2, 0, 1), (0, 1, 0, 2), (0, 0, 1, 3))\n"
        "b = float4x3((0, -1, 0, 5), (1, 0, 0, 0), (0, 0, 2, 0))\n"
        "p = float3(1, -2, 4)\n"
        "ab = mul(a, b)\n"
        "assert type(ab) is float4x3\n"
        "assert str(ab.transformCoord(p)) == str(b.transformCoord(a.transformCoord(p)))\n"
        "assert str(mul(p, ab)) == str(b.transformCoord(a.transformCoord(p)))\n"
        "assert str(mul((1, -2, 4), a)) == str(a.transformCoord(p))\n"
        "assert str(a) == '((1, 0, 0), (2, 1, 0), (0, 0, 1), (1, 2, 3))'\n"));
    // float4x4: row vectors, x first, then y.
    ASSERT_TRUE(PyTestExec(
        "x = float4x4(); x._41 = 10; x._11 = 2\n"
        "y = float4x4(); y._12 = 1; y._21 = -1; y._11 = 0; y._22 = 0\n"
        "xy = mul(x, y)\n"
        "assert type(xy).__name__ == 'float4x4'\n"
        "assert str(mul(mul(float3(1, 2, 3), x), y)) == str(mul(float3(1, 2, 3), xy))\n"
        "assert str(mul(float3(1, 2, 3), x)) == '(12, 2, 3, 1)'\n"
        "assert str(mul(float4(1, 2, 3, 0), x)) == '(2, 2, 3, 0)'\n"
        "assert str(mul((1, 2, 3, 1), x)) == '(12, 2, 3, 1)'\n"
        "assert str(mul(float3(1, 2, 3), float4x3())) == '(1, 2, 3)'\n"));
    // A 3-tuple is not a float3: it is read as four components and refused.
    ExpectError("mul((1, 2, 3), float4x4())", "TypeError");
    // The two matrix kinds do not mix in one product, even though each works with vectors.
    ExpectError("mul(float4x3(), float4x4())", "TypeError");
    ExpectError("mul((1, 2), float4x3())", "TypeError");
    ExpectError("mul(1, 2)", "TypeError: Unexpected type combination 'int', 'int'.");
    // A vector is accepted on the left only, which matches the row-vector convention.
    ExpectError("mul(float4x4(), float3(1, 2, 3))",
                "TypeError: Unexpected type combination 'core.float4x4', 'core.float3'.");
    ExpectError("mul(float4x3())", "TypeError: mul()");
}

TEST_F(PyCoreModule, InverseAndTranspose) {
    // For the scaled matrix `m` the inverse translation is -1/2, -2/4 and -3/1, hence (-0.5, -0.5,
    // -3). A negative determinant gives the zero matrix just as a singular one does, so a
    // mirroring matrix comes back as all zeros without an exception. Transposing a float4x3 swaps
    // only its 3x3 part and leaves the translation row (4, 8, 12) in place; a float4x4 is
    // transposed whole, which moves `_41` to `_14`. Both functions return a new matrix and leave
    // their argument unchanged.
    ASSERT_TRUE(PyTestExec(
        "m = float4x3((2, 0, 0, 1), (0, 4, 0, 2), (0, 0, 1, 3))\n"
        "i = inverse(m)\n"
        "assert i is not m and str(m) == '((2, 0, 0), (0, 4, 0), (0, 0, 1), (1, 2, 3))'\n"
        "assert str(i) == '((0.5, 0, 0), (0, 0.25, 0), (0, 0, 1), (-0.5, -0.5, -3))', str(i)\n"
        "assert str(mul(m, i).transformCoord((7, 8, 9))) == '(7, 8, 9)'\n"
        "z = '((0, 0, 0), (0, 0, 0), (0, 0, 0), (0, 0, 0))'\n"
        "assert str(inverse(float4x3((-1, 0, 0, 0)))) == z\n"
        "assert str(inverse(float4x3((0, 0, 0, 0), (0, 0, 0, 0), (0, 0, 0, 0)))) == z\n"
        "n = float4x4(); n._22 = -1\n"
        "assert str(inverse(n)) == '((0, 0, 0, 0), (0, 0, 0, 0), (0, 0, 0, 0), (0, 0, 0, 0))'\n"
        "s = float4x4(); s._11 = 2; s._42 = 6\n"
        "assert str(inverse(s)) == '((0.5, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (0, -6, 0, 1))', str(inverse(s))\n"
        "t = float4x3((1, 2, 3, 4), (5, 6, 7, 8), (9, 10, 11, 12))\n"
        "assert str(t) == '((1, 5, 9), (2, 6, 10), (3, 7, 11), (4, 8, 12))'\n"
        "assert str(transpose(t)) == '((1, 2, 3), (5, 6, 7), (9, 10, 11), (4, 8, 12))'\n"
        "assert str(transpose(t)) != str(t) and str(transpose(transpose(t))) == str(t)\n"
        "u = float4x4(); u._12 = 3; u._41 = 5\n"
        "assert str(transpose(u)) == '((1, 0, 0, 5), (3, 1, 0, 0), (0, 0, 1, 0), (0, 0, 0, 1))'\n"
        "assert str(u) == '((1, 3, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (5, 0, 0, 1))'\n"));
    ExpectError("inverse(float3(1, 2, 3))", "TypeError: Unexpected type 'core.float3' for matrix inverse.");
    ExpectError("transpose(5)", "TypeError: Unexpected type 'int' for matrix transpose.");
    // The argument count of `inverse` is refused in CPython's wording for single-argument
    // functions, which includes the module name; `transpose` reports under its bare name, so the
    // expected prefixes differ.
    ExpectError("inverse()", "TypeError: core.inverse() takes exactly one argument");
    ExpectError("inverse(float4x3(), float4x3())", "TypeError: core.inverse() takes exactly one argument");
    ExpectError("transpose()", "TypeError: transpose()");
}

TEST_F(PyCoreModule, VectorHelpers) {
    ExpectStr("cross((1, 0, 0), (0, 1, 0))", "(0, 0, 1)");
    ExpectStr("cross(float4(0, 1, 0, 9), float3(1, 0, 0))", "(0, 0, -1)");
    // A float4 is accepted where three components are needed and its w is dropped: 1 + 2 + 3 = 6,
    // with the 100 left out.
    ExpectStr("dot(float4(1, 2, 3, 100), (1, 1, 1))", "6.0");
    // A single number stands for a vector with that number in all three components: 2*1 + 2*2 +
    // 2*3 = 12. By the same rule `length(2)` below is the square root of 12.
    ExpectStr("dot(2, (1, 2, 3))", "12.0");
    ExpectStr("distance((0, 0, 0), (3, 4, 0))", "5.0");
    EXPECT_EQ(PyTestFloat("length(2)"), double(std::sqrt(12.0f)));
    ExpectStr("lengthSqr((1, 2, 2))", "9.0");
    ExpectStr("normalize((3, 0, 4))", "(0.6, 0, 0.8)");
    // A zero vector has no direction; the result is the zero vector instead of nan, and a negative
    // zero in the input does not survive into the output.
    ExpectStr("normalize(0)", "(0, 0, 0)");
    ExpectStr("normalize(float3(-0.0, 0, 0))", "(0, 0, 0)");
    // normal: (c - b) x (a - b), normalised with the math service's fast approximation.
    float3 n;
    // For these corners (-1, 1, 0) x (-1, 0, 0) is (0, 0, 1). Because the normalisation is
    // approximate, z is compared with the service's own result and then only bounded from below,
    // not expected to be exactly 1.
    MathTriangleNormal(&n, float3{0, 0, 0}, float3{1, 0, 0}, float3{0, 1, 0});
    EXPECT_EQ(PyTestFloat("normal((0, 0, 0), (1, 0, 0), (0, 1, 0)).z"), double(n.z));
    EXPECT_GT(n.z, 0.99f);
    ExpectStr("normal((0, 0, 0), (1, 0, 0), (0, 1, 0)).x", "0.0");
    ExpectStr("lerp(float3(0, 0, 0), float3(2, 4, 6), 0.5)", "(1, 2, 3)");
    ExpectStr("lerp(float4(0, 0, 0, 1), float4(2, 4, 6, 3), 0.25)", "(0.5, 1, 1.5, 1.5)");
    ExpectStr("lerp(1, 3, 0.5)", "2.0");
    ExpectStr("lerp(1, 3, 0.1)", "1.2000000476837158");
    // The top byte, 0x80, is alpha and comes last in the result; FF, 40 and 00 become red, green
    // and blue. Each byte is divided by 255, so 0x40 gives 64 / 255 = 0.25098.
    ExpectStr("colorUnpack(0x80FF4000)", "(1.0, 0.25098039215686274, 0.0, 0.5019607843137255)");
    ExpectStr("colorUnpack(0xFFFFFFFF)", "(1.0, 1.0, 1.0, 1.0)");
    ExpectError("colorUnpack(-1)", "OverflowError");  // no wrapping modulo 2^32
    ExpectError("colorUnpack(2 ** 32)", "OverflowError");
    ExpectError("colorUnpack(1.5)", "TypeError");
    // Cut to 32 bits, this flags value would become 1 and quietly ask for the slope, so it must be
    // refused.
    ExpectError("catmull([1.0, 2.0], 0.5, 2 ** 32 + 1)", "OverflowError");
    ExpectError("colorUnpack(1.5)", "TypeError");

    // Converters that refuse a value raise at the call.
    ExpectError("lerp(float2(0, 0), float2(1, 1), 0.5)", "TypeError");
    // `lerp` is stricter than `cross` or `dot`: beside a float3 it does not accept a tuple as the
    // other end.
    ExpectError("lerp(float3(0, 0, 0), (1, 1, 1), 0.5)", "TypeError");
    ExpectError("cross((1, 2), (1, 2, 3))", "TypeError");
    ExpectError("dot('a', 1)", "TypeError");
    ExpectError("normalize([1, 2, 3])", "TypeError");
    ExpectError("length(float2(1, 2))", "TypeError");
    ExpectError("normal(1, 2, None)", "TypeError");
    ExpectError("distance((1, 2, 3))", "TypeError: distance()");
}

TEST_F(PyCoreModule, RandomSequencePerThread) {
    // Python evaluates a tuple from left to right, so the seed is set before the draws, and `[1]`
    // drops the result of `randSeed`. The other seeded expressions rely on the same order.
    ExpectStr("(randSeed(1), [randInt() for i in range(5)])[1]", "[41, 18467, 6334, 26500, 19169]");
    ExpectStr("(randSeed(1), randFloat())[1] == 41 / 32767", "True");
    ExpectStr("(randSeed(1), randFloat01())[1] == 41 / 32767", "True");
    ExpectStr("(randSeed(1), randFloat11())[1] == 41 / 32767 * 2 - 1", "True");
    ExpectStr("(randSeed(7), [randFloat() for i in range(50)])[1] == "
              "(randSeed(7), [randFloat() for i in range(50)])[1]",
              "True");
    ExpectError("randSeed(2 ** 40)", "OverflowError");
    ExpectError("randSeed()", "TypeError: randSeed()");

    // A negative start value is the state's bit pattern.
    PyCoreRandSeed(0xFFFFFFFFu);
    const u32 fromNegative = PyCoreRand();
    EXPECT_EQ(PyTestFloat("(randSeed(-1), randInt())[1]"), double(fromNegative));

    PyCoreRandSeed(1);
    const u32 first = PyCoreRand();
    // The first draw after seed 1 is 41, so the value is 10 + 10 * 41 / 32767, about 10.0125. It
    // is computed in float in the same order as here, since the comparison is exact.
    EXPECT_EQ(PyTestFloat("(randSeed(1), randRange(10, 20))[1]"),
              double(10.0f + (20.0f - 10.0f) * (float(first) / 32767.0f)));

    // randDir: the loop of draws until the squared length lies in [0.01, 1].
    PyCoreRandSeed(3);
    float3 v;
    float s;
    do {
        // The three draws must stay separate statements in x, y, z order: the directions are
        // compared exactly, and each rejected candidate also uses up three numbers of the
        // sequence.
        v.x = float(PyCoreRand()) / 32767.0f * 2.0f - 1.0f;
        v.y = float(PyCoreRand()) / 32767.0f * 2.0f - 1.0f;
        v.z = float(PyCoreRand()) / 32767.0f * 2.0f - 1.0f;
        s = v.x * v.x + v.y * v.y + v.z * v.z;
    } while (!(s >= 0.01f && s <= 1.0f));
    // Multiplying by the reciprocal can round differently from dividing each component, so this
    // form must stay for the exact comparisons below.
    const float k = 1.0f / std::sqrt(s);
    CPyRef dir(PyTestEval("(randSeed(3), randDir())[1]"));
    // The type check has to come before the cast, and has to end the test if it fails. `got` then
    // refers to memory inside the Python object, which `dir` keeps alive until the end of the
    // test.
    ASSERT_TRUE(dir && PyFloat3Check(dir.get()));
    const float3& got = reinterpret_cast<PyFloat3*>(dir.get())->v;
    EXPECT_EQ(got.x, v.x * k);
    EXPECT_EQ(got.y, v.y * k);
    EXPECT_EQ(got.z, v.z * k);
    EXPECT_NEAR(PyTestFloat("max(abs(length(randDir()) - 1) for i in range(200))"), 0.0, 1e-6);

    // Every thread has its own state, 1 until seeded.
    PyCoreRandSeed(12345);
    u32 other[2] = {};
    // This thread never seeds, so it must produce the sequence of seed 1, although the main thread
    // has just set 12345. The `join` finishes its writes to `other` before they are read.
    std::thread([&] {
        other[0] = PyCoreRand();
        other[1] = PyCoreRand();
    }).join();
    EXPECT_EQ(other[0], 41u);
    EXPECT_EQ(other[1], 18467u);
    PyCoreRandSeed(12345);
    const u32 again = PyCoreRand();
    PyCoreRandSeed(12345);
    EXPECT_EQ(PyCoreRand(), again);
}

TEST_F(PyCoreModule, FilesAndEnvironment) {
    // A missing file counts as older than an existing one, and two missing files or two equal
    // times give False in both directions. A directory is not treated as a file, and a backslash
    // works as a separator. The current directory belongs to the whole process, so the script
    // saves it first and returns to it before the temporary directory is removed. That removal
    // comes last because `rmdir` needs an empty directory.
    ASSERT_TRUE(PyTestExec(
        "import os, tempfile\n"
        "here = os.getcwd()\n"
        "d = tempfile.mkdtemp()\n"
        "a = os.path.join(d, 'a.txt'); b = os.path.join(d, 'b.txt')\n"
        "open(a, 'w').close(); open(b, 'w').close()\n"
        // File times count 100-ns units.
        "os.utime(a, ns=(0, 2_000_000_000_000_000_100))\n"
        "os.utime(b, ns=(0, 2_000_000_000_000_000_000))\n"
        "assert fileNewer(a, b) is True\n"
        "assert fileNewer(b, a) is False\n"
        // (A fresh file: the file layer may still hold b's shared object, with
        // the time it read at its open, while its background load runs.)
        "c = os.path.join(d, 'c.txt'); open(c, 'w').close()\n"
        "os.utime(c, ns=(0, 2_000_000_000_000_000_100))\n"
        "assert fileNewer(a, c) is False and fileNewer(c, a) is False\n"
        "assert fileNewer(a, os.path.join(d, 'missing')) is True\n"
        "assert fileNewer(os.path.join(d, 'missing'), b) is False\n"
        "assert fileNewer(os.path.join(d, 'missing'), os.path.join(d, 'gone')) is False\n"
        "assert fileNewer(d + '\\\\a.txt', os.path.join(d, 'missing')) is True\n"
        "assert fileNewer(d, b) is False\n"
        // Through the file layer: names match case-insensitively; a path far
        // too long for any file names none (no engine copy of it is made).
        "assert fileNewer(os.path.join(d, 'A.TXT'), os.path.join(d, 'missing')) is True\n"
        "assert fileNewer(os.path.join(d, 'missing'), os.path.join(d, 'B.txt')) is False\n"
        "assert fileNewer('x' * 50_000_000, b) is False and fileNewer(a, 'y' * 50_000_000) is True\n"
        // A FIFO nobody writes: no file of the file layer, and no wait.
        "fifo = os.path.join(d, 'fifo'); os.mkfifo(fifo)\n"
        "assert fileNewer(fifo, b) is False and fileNewer(a, fifo) is True\n"
        "os.remove(fifo)\n"
        "u = os.path.join(d, '\u00e9t\u00e9 \u6587.txt')\n"
        "open(u, 'w').close()\n"
        "os.utime(u, ns=(0, 2_000_000_000_000_000_200))\n"
        "assert fileNewer(u, os.path.join(d, 'missing')) is True\n"
        "assert fileNewer(os.path.join(d, 'missing'), u) is False\n"
        "assert fileNewer(u, a) is True and fileNewer(a, u) is False\n"
        "os.mkdir(os.path.join(d, '\u00e9'))\n"
        "assert setCurrentDirectory(os.path.join(d, '\u00e9')) is True\n"
        "assert os.path.basename(os.getcwd()) == '\u00e9'\n"
        "assert setCurrentDirectory(d) is True\n"
        "os.rmdir(os.path.join(d, '\u00e9')); os.remove(u)\n"
        "assert setCurrentDirectory(d) is True and os.path.samefile(os.getcwd(), d)\n"
        "assert setCurrentDirectory(os.path.join(d, 'missing')) is False\n"
        "assert setCurrentDirectory(here) is True and os.getcwd() == here\n"
        "assert setCurrentDirectory('/' + 'x' * 300) is False\n"
        "os.remove(a); os.remove(b); os.remove(c); os.rmdir(d)\n"));
    // The bytes C3 A9 are the UTF-8 form of the accented letter that the Python side must see; the
    // space after them also ends the hex escape. The variable is set after the interpreter has
    // started, so the function has to read the live environment and not the copy `os.environ` took
    // when `os` was loaded.
    setenv("ZX_PYCORE_TEST_VALUE", "caf\xc3\xa9 1", 1);
    // Clears a value the test process might have inherited, so that the check for None does not
    // depend on who started it.
    unsetenv("ZX_PYCORE_TEST_MISSING");
    ExpectStr("getEnvironmentVariable('ZX_PYCORE_TEST_VALUE') == 'caf\\u00e9 1'", "True");
    ExpectStr("getEnvironmentVariable('ZX_PYCORE_TEST_MISSING')", "None");
    ExpectError("getEnvironmentVariable(1)", "TypeError: getEnvironmentVariable()");
    ExpectError("fileNewer('a')", "TypeError: fileNewer()");
    unsetenv("ZX_PYCORE_TEST_VALUE");
}

TEST_F(PyCoreModule, TimeAndConsole) {
    // The upper bound is the range of a 32-bit millisecond counter in seconds, 4294967.296. Such a
    // counter falls back to zero about every 49.7 days, so a second reading below the first is
    // accepted only if the drop exceeds 4e6 seconds.
    ASSERT_TRUE(PyTestExec(
        "t0 = getTime(); t1 = getTime()\n"
        "assert type(t0) is float and 0 <= t0 < 2 ** 32 / 1000\n"
        "assert t1 >= t0 or t0 - t1 > 4e6\n"
        "assert showConsole() is None\n"));
    ExpectError("getTime(1)", "TypeError");
}

}  // namespace

namespace {

// Every callable of `core` (functions, types, methods) called with a table of
// bad argument lists: each call returns or raises an ordinary exception, never
// SystemError (the interpreter's "internal routine" errors).
TEST(PyCoreSweep, NoCallEndsInSystemError) {
    PyTestStart();
    // Types are called along with functions, which runs their constructors, and the methods of two
    // sample objects are added. The arguments include an integer too large for C types and a lone
    // surrogate that cannot be encoded as UTF-8. `SystemError` is itself an `Exception`, so its
    // handler has to come first or the failures would be swallowed. Problems are collected so that
    // one run reports them all, and the minimum of 40 targets keeps a nearly empty sweep from
    // passing.
    EXPECT_TRUE(PyTestExec(
        "import core\n"
        "bad = [(), (1,), (1, 2), (1, 2, 3), (1, 2, 3, 4, 5), ('x',), (None, None), ([],), ((),),\n"
        "       ((1, 2),), ([1, 'a'], 0.5), (float('nan'),), (10**30,), (-1, -1), (b'\\xff',),\n"
        "       (core.float2(1, 2), core.float4x4()), (core.float4x3(), 'x'), ('\\ud800', 'b')]\n"
        "targets = [getattr(core, n) for n in dir(core) if not n.startswith('_') and n != 'showConsole']\n"
        "for t in (core.float4(1, 2, 3, 4), core.float4x3()):\n"
        "    targets += [getattr(t, n) for n in dir(t) if not n.startswith('_') and callable(getattr(t, n))]\n"
        "problems = []\n"
        "for f in targets:\n"
        "    if not callable(f):\n"
        "        continue\n"
        "    for args in bad:\n"
        "        try:\n"
        "            f(*args)\n"
        "        except SystemError as e:\n"
        "            problems.append((getattr(f, '__name__', f), args, str(e)))\n"
        "        except Exception:\n"
        "            pass\n"
        "assert len(targets) >= 40, len(targets)\n"
        "assert not problems, problems\n"));
}

}  // namespace
