// The core vector and matrix types: converters (called directly), number
// protocol with mixed operands, constructors, text forms, hashing,
// attributes, methods and pools.
#include <cmath>
#include <string>

#include "PyTestEnv.h"
#include "Services/Math/Matrix.h"
#include "Support/TestSupport.h"
#include "Tools/Services/PythonBindings/PyCoreTypes.h"

namespace {

// The pending error's type name after a converter ran ("" when none); clears it.
std::string TakeError() {
    // PyErr_Occurred only peeks and hands out no reference, so nothing needs releasing on this
    // early return.
    if (!PyErr_Occurred())
        return "";
    // PyErr_Fetch moves all three references to the caller and clears the indicator. The value and
    // traceback may come back null, hence Py_XDECREF, and the name is copied into a std::string
    // before the type is released.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    std::string name = reinterpret_cast<PyTypeObject*>(type)->tp_name;
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return name;
}

// One converter call and its outcome. Only the first count entries of expect are compared; an
// empty error means that nothing may be pending afterwards.
struct FloatCase {
    const char* expr;
    int count;  // which converter: 2, 3 or 4
    float expect[4];
    const char* error;
};

class PyCoreConvert : public testing::Test {
protected:
    void SetUp() override { PyTestStart(); }
};

TEST_F(PyCoreConvert, FloatConvertersFollowTheirRules) {
    // Marks a refused component. -1 is also a legal value, so only the pending error tells a
    // refusal from real input.
    const float n = -1.0f;
    // For four components an int is a packed colour, while a float fills every component; for two
    // or three components an int fills too, as "7" shows. 0x80FF4000 splits into alpha 0x80, red
    // 0xFF, green 0x40 and blue 0x00, which gives (1, 64/255, 0, 128/255). True counts as the int
    // 1, so only blue is set, to 1/255. A tuple of the wrong length is refused as a whole.
    const FloatCase cases[] = {
        // The type itself, a tuple of the right length, one number for all.
        {"float2(1.5, -2)", 2, {1.5f, -2}, ""},
        {"(3, 4.5)", 2, {3, 4.5f}, ""},
        {"7", 2, {7, 7}, ""},
        {"float3(1, 2, 3)", 3, {1, 2, 3}, ""},
        {"(1, 2, 3)", 3, {1, 2, 3}, ""},
        {"0.25", 3, {0.25f, 0.25f, 0.25f}, ""},
        {"float4(1, 2, 3, 4)", 4, {1, 2, 3, 4}, ""},
        {"(1, 2, 3, 4)", 4, {1, 2, 3, 4}, ""},
        {"2.5", 4, {2.5f, 2.5f, 2.5f, 2.5f}, ""},
        // core.float3 arguments also take a core.float4 (x, y, z).
        {"float4(5, 6, 7, 8)", 3, {5, 6, 7}, ""},
        // Packed colours: 0xAARRGGBB to (r, g, b, a).
        {"0xFF0000FF", 4, {0, 0, 1, 1}, ""},
        {"1", 4, {0, 0, 1.0f / 255.0f, 0}, ""},
        {"True", 4, {0, 0, 1.0f / 255.0f, 0}, ""},
        {"0x80FF4000", 4, {1, 64.0f / 255.0f, 0, 128.0f / 255.0f}, ""},
        {"0xFFFFFFFF", 4, {1, 1, 1, 1}, ""},
        // Refused values: -1 everywhere with the error pending.
        {"-1", 4, {n, n, n, n}, "OverflowError"},  // colours do not wrap modulo 2^32
        {"2 ** 32", 4, {n, n, n, n}, "OverflowError"},
        {"float2(1, 2)", 3, {n, n, n}, "TypeError"},
        {"[1, 2, 3]", 3, {n, n, n}, "TypeError"},
        {"(1, 2, 3)", 4, {n, n, n, n}, "TypeError"},
        {"(1, 2)", 3, {n, n, n}, "TypeError"},
        {"'1'", 2, {n, n}, "TypeError"},
        {"float3(1, 2, 3)", 2, {n, n}, "TypeError"},
        {"float4(1, 2, 3, 4)", 2, {n, n}, "TypeError"},
        {"float3(1, 2, 3)", 4, {n, n, n, n}, "TypeError"},
        // In a tuple of the right length only the bad items become -1.
        {"(1, 'a', 3)", 3, {1, n, 3}, "TypeError"},
        {"(None, 2)", 2, {n, 2}, "TypeError"},
    };
    for (const FloatCase& c : cases) {
        SCOPED_TRACE(std::string(c.expr) + " as " + std::to_string(c.count));
        CPyRef obj(PyTestEval(c.expr));
        ASSERT_TRUE(obj);
        // No row expects 99, so the fill exposes both a component the converter left unset and a
        // write beyond its vector.
        float out[4] = {99, 99, 99, 99};
        // The casts treat the start of the array as the vector, which relies on the vector types
        // being plain consecutive floats.
        if (c.count == 2)
            PyAsFloat2(reinterpret_cast<float2*>(out), obj.get());
        else if (c.count == 3)
            PyAsFloat3(reinterpret_cast<float3*>(out), obj.get());
        else
            PyAsFloat4(reinterpret_cast<float4*>(out), obj.get());
        // The comparison is exact. The colour rows therefore write their expectations as divisions
        // by 255.0f, which the converter has to match to the last bit.
        for (int i = 0; i < c.count; ++i)
            EXPECT_EQ(out[i], c.expect[i]) << "component " << i;
        for (int i = c.count; i < 4; ++i)
            EXPECT_EQ(out[i], 99.0f) << "written past the vector";
        // Taking the error also clears it, so the next row's PyTestEval does not start with an
        // exception pending.
        EXPECT_EQ(TakeError(), c.error);
    }
}

TEST_F(PyCoreConvert, Int3TruncatesFloatsAndRefusesText) {
    // Fractions are cut toward zero: 2.7 gives 2, -2.7 gives -2 and -7.9 gives -7. A lone number
    // goes to all three components, so when it is out of int range all three become -1. Inside a
    // tuple of the right length a bad item, such as text or NaN, spoils only its own slot, and the
    // kind of error depends on the item.
    const struct {
        const char* expr;
        int expect[3];
        const char* error;
    } cases[] = {
        {"(2.7, -2.7, 3)", {2, -2, 3}, ""},
        {"7", {7, 7, 7}, ""},
        {"-7.9", {-7, -7, -7}, ""},
        {"True", {1, 1, 1}, ""},
        {"(1, 2)", {-1, -1, -1}, "TypeError"},
        {"'5'", {-1, -1, -1}, "TypeError"},
        {"(1, 'a', 3)", {1, -1, 3}, "TypeError"},
        {"(1, float('nan'), 3)", {1, -1, 3}, "ValueError"},
        {"2 ** 40", {-1, -1, -1}, "OverflowError"},
        {"1e20", {-1, -1, -1}, "OverflowError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        CPyRef obj(PyTestEval(c.expr));
        ASSERT_TRUE(obj);
        int out[3] = {99, 99, 99};
        PyAsInt3(out, obj.get());
        EXPECT_EQ(out[0], c.expect[0]);
        EXPECT_EQ(out[1], c.expect[1]);
        EXPECT_EQ(out[2], c.expect[2]);
        EXPECT_EQ(TakeError(), c.error);
    }
}

TEST_F(PyCoreConvert, ColorPacksEightBitsPerChannel) {
    // Channels are limited to 0..1, scaled by 255 and truncated, then packed as 0xAARRGGBB. In the
    // first row alpha 2 is held at 1 and gives FF, red 1 gives FF, green 0.5 becomes 127.5 and so
    // 7F, blue gives 00: 0xFFFF7F00. In the second only blue is above zero, and 0.2 * 255 = 51 =
    // 0x33. Ints pass through unchanged. 0xFFFFFFFF is both a valid colour and the result of an
    // overflow, so a caller has to look at the pending error to tell them apart.
    const struct {
        const char* expr;
        u32 expect;
        const char* error;
    } cases[] = {
        {"float4(1, 0.5, 0, 2)", 0xFFFF7F00u, ""},  // alpha 255, red 255, green 127, blue 0
        {"float4(-1, -0.5, 0.2, -3)", 0x00000033u, ""},
        {"0x12345678", 0x12345678u, ""},
        {"0xFFFFFFFF", 0xFFFFFFFFu, ""},
        // Beyond 32 bits or negative: refused, not wrapped.
        {"2 ** 40 + 5", 0xFFFFFFFFu, "OverflowError"},
        {"2 ** 32", 0xFFFFFFFFu, "OverflowError"},
        {"-1", 0xFFFFFFFFu, "OverflowError"},
        {"(0, 1, 0, 1)", 0xFF00FF00u, ""},
        {"0.5", 0x7F7F7F7Fu, ""},
        // Not-a-number channels count as 0 instead of reaching the float-to-int step.
        {"float4(float('nan'), 1, float('nan'), 1)", 0xFF00FF00u, ""},
        {"'red'", 0u, "TypeError"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        CPyRef obj(PyTestEval(c.expr));
        ASSERT_TRUE(obj);
        // A start value that no row expects, so a converter that returns without writing its
        // result fails the comparison.
        u32 out = 0xDEADBEEF;
        PyAsColor(&out, obj.get());
        EXPECT_EQ(out, c.expect);
        EXPECT_EQ(TakeError(), c.error);
    }
}

TEST_F(PyCoreConvert, FirstPendingErrorIsKeptAndScriptConversionsStillRun) {
    // The object is placed in builtins so that the later PyTestEval finds the name whichever
    // global namespace it uses. It outlives the script that made it, so the test deletes it at its
    // end.
    ASSERT_TRUE(PyTestExec("import builtins\n"
                           "class Half:\n"
                           "    def __float__(self): return 0.5\n"
                           "builtins.zxHalf = Half()\n"));
    // Both objects are built before any error is pending, because evaluating script code with an
    // exception already set would confuse the two.
    CPyRef half(PyTestEval("zxHalf"));
    CPyRef bad(PyTestEval("'x'"));
    ASSERT_TRUE(half && bad);
    float3 a;
    PyAsFloat3(&a, bad.get());
    ASSERT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
    // A later converter of the same call with an object whose conversion runs
    // script code: the value comes through and the first error stays.
    float3 b;
    // The TypeError from the first call is still pending here. Half has a Python-level __float__,
    // so the converter has to run script code in spite of that error and still deliver 0.5.
    PyAsFloat3(&b, half.get());
    EXPECT_EQ(b.x, 0.5f);
    EXPECT_EQ(b.z, 0.5f);
    // Replaces the pending TypeError with another type. The text argument would raise TypeError
    // itself, so only a different earlier type can show whether the converter overwrote it.
    PyErr_SetString(PyExc_ValueError, "first");
    int i3[3];
    PyAsInt3(i3, bad.get());
    PyObject *type, *value, *tb;
    // The fetch also clears the error, which the cleanup script at the end needs in order to run
    // normally.
    PyErr_Fetch(&type, &value, &tb);
    EXPECT_EQ(type, PyExc_ValueError);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    ASSERT_TRUE(PyTestExec("import builtins\ndel builtins.zxHalf\n"));
}

TEST_F(PyCoreConvert, ConstructorsAndAccessorsShareTheObjects) {
    // The matrix is stored as three rows of four with the translation in the fourth column, so the
    // origin is (m[0][3], m[1][3], m[2][3]), here (4, 8, 12) until the write below changes the
    // first part.
    const float4x3 m = {{{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}}};
    CPyRef obj(PyFloat4x3FromMatrix(m));
    ASSERT_TRUE(obj);
    // A count of one means the caller holds the only reference and has to release it; CPyRef does
    // so here.
    EXPECT_EQ(Py_REFCNT(obj.get()), 1);
    // The pointer leads into the Python object itself, so it must not be used after obj has
    // released that object.
    float4x3* p = PyFloat4x3AsMatrix(obj.get());
    EXPECT_EQ(p->m[2][3], 12.0f);
    p->m[0][3] = -4.0f;  // no copy: the object sees the write
    CPyRef origin(PyObject_CallMethod(obj.get(), "getOrigin", nullptr));
    CPyRef text(PyObject_Str(origin.get()));
    EXPECT_STREQ(PyUnicode_AsUTF8(text.get()), "(-4, 8, 12)");

    float4x4 n;
    MathMatrix4x4Identity(&n);
    n.m[3][0] = 7.0f;
    CPyRef obj4(PyFloat4x4FromMatrix(n));
    EXPECT_EQ(PyFloat4x4AsMatrix(obj4.get())->m[3][0], 7.0f);
    CPyRef v(PyFloat4FromVector(float4{1, 2, 3, 4}));
    EXPECT_TRUE(PyFloat4Check(v.get()));
}

// A wrong type trips an engine assertion instead of raising a Python error, so callers must check
// the type before they ask for the matrix.
TEST_F(PyCoreConvert, MatrixAccessorsCheckTheExactType) {
    CPyRef v(PyFloat3FromVector(float3{1, 2, 3}));
    EXPECT_ENGINE_ASSERT(PyFloat4x3AsMatrix(v.get()), "obj->ob_type == &PyFloat4x3Type");
    EXPECT_ENGINE_ASSERT(PyFloat4x4AsMatrix(v.get()), "obj->ob_type == &PyFloat4x4Type");
}

// ---------------------------------------------------------------------------

struct ScriptCase {
    const char* expr;
    const char* expect;  // str() of the value, or "<error: Type..." prefix
};

// Expected errors are compared as prefixes, so a row may stop after the type name or go on into
// the message. A row that ends in ">" pins the message to its end. Values must match in full. A
// failing row does not stop the ones after it.
void CheckCases(const ScriptCase* cases, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const std::string got = PyTestStr(cases[i].expr);
        const std::string want = cases[i].expect;
        if (want.rfind("<error:", 0) == 0)
            EXPECT_EQ(got.substr(0, want.size()), want) << cases[i].expr;
        else
            EXPECT_EQ(got, want) << cases[i].expr;
    }
}

class PyCoreVectors : public testing::Test {
protected:
    void SetUp() override { PyTestStart(); }
};

TEST_F(PyCoreVectors, MixedOperandsFollowTheCoercionRules) {
    // Ints work on both sides and keep their order: 10 - float2(1, 2) is (9, 8), the reverse (-9,
    // -8). Floats work only on the right, and tuples or vectors of another size are refused.
    // Negating a zero component must give 0: a plain sign flip would make -0, which prints as
    // "-0". The 0/0 row looks only for the tail 'nan, 1)' because the sign printed before nan can
    // differ by platform. NaN counts as true because it is not equal to zero.
    const ScriptCase cases[] = {
        {"float3(1, 2, 3) + float3(10, 20, 30)", "(11, 22, 33)"},
        {"float3(1, 2, 3) - float3(10, 20, 30)", "(-9, -18, -27)"},
        {"float2(1, 2) * float2(3, 4)", "(3, 8)"},
        {"float4(1, 2, 3, 4) / float4(2, 2, 2, 2)", "(0.5, 1, 1.5, 2)"},
        // int operands on either side, operand order kept
        {"float3(1, 2, 3) * 2", "(2, 4, 6)"},
        {"2 * float3(1, 2, 3)", "(2, 4, 6)"},
        {"10 - float2(1, 2)", "(9, 8)"},
        {"float2(1, 2) - 10", "(-9, -8)"},
        {"1 / float2(2, 4)", "(0.5, 0.25)"},
        {"True + float2(1, 2)", "(2, 3)"},
        // a float only on the right
        {"float3(1, 2, 3) * 2.0", "(2, 4, 6)"},
        {"float4(1, 2, 3, 4) - 0.5", "(0.5, 1.5, 2.5, 3.5)"},
        {"2.0 * float3(1, 2, 3)", "<error: TypeError: unsupported operand type(s) for *: 'float' and 'core.float3'"},
        {"float2(1, 2) + (1, 2)", "<error: TypeError: unsupported operand type(s) for +: 'core.float2' and 'tuple'"},
        {"(1, 2) + float2(1, 2)", "<error: TypeError"},
        {"float3(1, 2, 3) + float4(1, 2, 3, 4)", "<error: TypeError: unsupported operand type(s) for +: 'core.float3' and 'core.float4'"},
        {"float4(1, 2, 3, 4) + float3(1, 2, 3)", "<error: TypeError"},
        {"float2(1, 2) + 'a'", "<error: TypeError"},
        {"float2(1, 2) * 10 ** 400", "<error: OverflowError"},
        // undefined operations
        {"float2(1, 2) // 2", "<error: TypeError"},
        {"float2(1, 2) % 2", "<error: TypeError"},
        {"float2(1, 2) ** 2", "<error: TypeError"},
        {"float3(1, 2, 3) @ float3(1, 2, 3)", "<error: TypeError"},
        // division by zero is IEEE
        {"float2(1, -1) / 0", "(inf, -inf)"},
        {"'nan, 1)' in str(float2(0, 1) / float2(0, 1))", "True"},
        // unary operations
        {"-float3(1, -2, 0)", "(-1, 2, 0)"},
        {"+float2(1, -2)", "(1, -2)"},
        {"abs(float4(-1, 2, -3, 0))", "(1, 2, 3, 0)"},
        {"bool(float3(0, 0, 0))", "False"},
        {"bool(float3(0, 0, 0.5))", "True"},
        {"bool(float4(0, 0, 0, -1))", "True"},
        {"bool(float2(float('nan'), 0))", "True"},
    };
    CheckCases(cases, std::size(cases));
}

TEST_F(PyCoreVectors, ResultsAreAlwaysNewObjects) {
    // Components can be assigned, so a result that shared its operand's object would let a later
    // write show through both names. For the same reason += binds v to a new object and leaves w
    // at (1, 2, 3).
    ASSERT_TRUE(PyTestExec("v = float3(1, 2, 3)\n"
                           "w = v\n"
                           "v += 1\n"
                           "assert w is not v and str(w) == '(1, 2, 3)' and str(v) == '(2, 3, 4)'\n"
                           "assert +v is not v\n"));
}

TEST_F(PyCoreVectors, Constructors) {
    // Components accept whatever Python's float() would, including text, unlike the converters.
    // Each float4x3 argument is one stored row read by the float4 rules, and rows left out keep
    // their identity values. Text shows the stored columns: row (1, 2, 3, 4) over identity rows
    // prints as ((1, 0, 0), (2, 1, 0), (3, 0, 1), (4, 0, 0)). Plain ints are therefore colours: 1,
    // 2, 3 put 1/255, 2/255 and 3/255 in the third stored column, which prints as the third group.
    const ScriptCase cases[] = {
        {"float2('1.5', 2)", "(1.5, 2)"},
        {"float2(y=2, x=1)", "(1, 2)"},
        {"float3(1, 2, z=3)", "(1, 2, 3)"},
        {"float4(w=4, z=3, y=2, x=1)", "(1, 2, 3, 4)"},
        // A missing component: a TypeError that names the call, never SystemError.
        {"float2(1)", "<error: TypeError: float2() missing its y component>"},
        {"float3()", "<error: TypeError: float3() missing its x component>"},
        {"float3(1, 2)", "<error: TypeError: float3() missing its z component>"},
        {"float4()", "<error: TypeError: float4() missing its x component>"},
        {"float4(1, 2, 3)", "<error: TypeError: float4() missing its w component>"},
        {"float2('x', 1)", "<error: ValueError"},
        {"float3(1, 2, [3])", "<error: TypeError"},
        {"float2(1, 2, 3)", "<error: TypeError"},
        {"float2(1, q=2)", "<error: TypeError"},
        // float4 reads its own printed form, whole and alone
        {"float4('(1, 2.5, -3, 4)')", "(1, 2.5, -3, 4)"},
        {"float4(b'(1, 2, 3, 4)')", "(1, 2, 3, 4)"},
        {"float4('(1, 2.5, -3, 4)', 9, 9, 9)", "<error: TypeError: float4() takes the text"},
        {"float4('(1, 2)')", "<error: ValueError: float4() cannot read '(1, 2)'"},
        {"float4('junk')", "<error: ValueError: float4() cannot read 'junk'"},
        {"float4('(1, 2, 3, 4')", "<error: ValueError"},
        // matrices
        {"float4x3()", "((1, 0, 0), (0, 1, 0), (0, 0, 1), (0, 0, 0))"},
        {"float4x3((1, 2, 3, 4))", "((1, 0, 0), (2, 1, 0), (3, 0, 1), (4, 0, 0))"},
        {"float4x3((1, 2, 3, 4)).getOrigin()", "(4, 0, 0)"},
        {"float4x3(1, 2, 3)", "((0, 0, 0), (0, 0, 0), (0.00392157, 0.00784314, 0.0117647), (0, 0, 0))"},
        {"float4x3(1, 2)", "((0, 0, 0), (0, 0, 0), (0.00392157, 0.00784314, 1), (0, 0, 0))"},
        {"float4x3(x=(1, 2, 3, 4))", "<error: TypeError: float4x3() takes its rows as positional"},
        {"float4x3((1, 2, 3, 4), (5, 6, 7, 8), (9, 10, 11, 12), (0, 0, 0, 0))", "<error: TypeError"},
        {"float4x3((1, 2, 3))", "<error: TypeError"},
        {"float4x4()", "((1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (0, 0, 0, 1))"},
        {"float4x4(5)", "<error: TypeError: float4x4() takes no arguments"},
        {"float4x4(1, 2, 3)", "<error: TypeError: float4x4() takes no arguments"},
    };
    CheckCases(cases, std::size(cases));
    // With subclassing refused, every instance has exactly the built-in type, so comparing ob_type
    // with one address, as the matrix accessors do, misses no valid object.
    EXPECT_TRUE(PyTestRaises("class A(float2): pass", PyExc_TypeError));
    EXPECT_TRUE(PyTestRaises("class A(float4x3): pass", PyExc_TypeError));
}

TEST_F(PyCoreVectors, TextForms) {
    // Vectors use the same text for str and repr, while a matrix prints its numbers only through
    // str and keeps the default object form for repr. Negative zero keeps its sign.
    const ScriptCase cases[] = {
        {"float4(1, 2, 3, 4)", "(1, 2, 3, 4)"},
        {"repr(float4(1, 2, 3, 4))", "(1, 2, 3, 4)"},
        {"repr(float2(0.1, -7))", "(0.1, -7)"},
        {"repr(float3(1e10, 1e-10, -0.0))", "(1e+10, 1e-10, -0)"},
        {"float3(1.2345678, 0, 0)", "(1.23457, 0, 0)"},
        // six significant digits: a vector rebuilt from its text differs in the seventh
        {"float4(str(float4(1.2345678, 0, 0, 0))).x == float4(1.2345678, 0, 0, 0).x", "False"},
        {"float4(str(float4(1.5, -2.25, 3, 4))).w", "4.0"},
        {"repr(float4x3()).startswith('<core.float4x3 object at')", "True"},
        {"repr(float4x4()).startswith('<core.float4x4 object at')", "True"},
    };
    CheckCases(cases, std::size(cases));
    // Matrix text longer than its buffer is cut (127 characters of float4x3).
    const std::string cut = PyTestStr("float4x3((-1.23456e+30,) * 4, (-1.23456e+30,) * 4, (-1.23456e+30,) * 4)");
    // Uncut, the text would have 176 characters: each of the four groups takes 42 (three numbers
    // of 12, two separators of 2, two parentheses), plus three separators of 2 and the outer pair.
    EXPECT_EQ(cut.size(), 127u);
    EXPECT_EQ(cut.substr(0, 15), "((-1.23456e+30,");
    // float4x4 has room for sixteen such numbers.
    const std::string full = PyTestStr(
        "(lambda m: ([setattr(m, '_%d%d' % (r, c), -1.23456e30) for r in range(1, 5) "
        "for c in range(1, 5)], m)[1])(float4x4())");
    // Each row takes 56 characters: four numbers of 12, three separators of 2 and two parentheses.
    // Four rows, three separators between them and the outer pair make 224 + 6 + 2 = 232, so
    // nothing was cut.
    EXPECT_EQ(full.size(), 232u);
    EXPECT_EQ(full.substr(full.size() - 14), "-1.23456e+30))");
}

TEST_F(PyCoreVectors, HashByValueEqualityByIdentity) {
    // A dict compares the hash first and then equality, so b reaches the slot of a through its
    // equal hash and is still not found, because equality goes by identity. Matrices differ from
    // vectors: m and n hold the same numbers, yet their hashes differ.
    ASSERT_TRUE(PyTestExec(
        "a = float3(1, 2, 3)\n"
        "b = float3(1, 2, 3)\n"
        "assert hash(a) == hash(b)\n"
        "assert a != b and not (a == b) and a == a\n"
        "assert hash(float3(1, 2, 4)) != hash(a)\n"
        "assert hash(float2(1, 2)) == hash(float2(1, 2))\n"
        "assert hash(float4(1, 2, 3, 4)) == hash(float4(1, 2, 3, 4))\n"
        "d = {a: 1}\n"
        "assert b not in d and a in d\n"
        "m = float4x3(); n = float4x3()\n"
        "assert hash(m) != hash(n) and m != n\n"
        "assert hash(m) == hash(m)\n"));
}

TEST_F(PyCoreVectors, AttributesAndDocs) {
    // Components are stored as 32-bit floats: 1e300 turns into infinity without an error, and 0.1
    // reads back slightly off the Python value. Matrix attribute names count from one, row first,
    // so _41 is m[3][0]. The text of a float4x4 runs row by row, so the 7 opens the last group,
    // unlike float4x3, which prints its columns.
    ASSERT_TRUE(PyTestExec(
        "v = float4(1, 2, 3, 4)\n"
        "v.x = 5; v.w = True\n"
        "assert str(v) == '(5, 2, 3, 1)'\n"
        "v.y = 1e300\n"
        "assert v.y == float('inf')\n"
        "v.z = 0.1\n"
        "assert v.z != 0.1 and abs(v.z - 0.1) < 1e-8\n"
        "m = float4x4()\n"
        "m._41 = 7; m._23 = -2\n"
        "assert str(m) == '((1, 0, 0, 0), (0, 1, -2, 0), (0, 0, 1, 0), (7, 0, 0, 1))'\n"
        "assert float2.x.__doc__ == 'x component' and float2.y.__doc__ == 'y component'\n"
        "assert float3.z.__doc__ == 'z component' and float4.w.__doc__ == 'w component'\n"
        "assert float4x4._11.__doc__ == '' and float4x4._44.__doc__ == ''\n"
        "assert float2.__doc__.split('\\n\\n')[1] == 'float2' and float3.__doc__.split('\\n\\n')[1] == 'float3'\n"
        "assert float4.__doc__.split('\\n\\n')[1] == 'float4' and float4x4.__doc__.split('\\n\\n')[1] == 'float4x4'\n"
        "assert float4x3.__doc__ == 'core.float4x3() -> 4x3 matrix\\ncore.float4x3(x, y, z) -> 4x3 matrix\\n'\n"
        "assert float4.xyz.__doc__ == 'xyz() -> float3'\n"
        "assert float4x3.getOrigin.__doc__ == 'getOrigin() -> float3'\n"
        "assert float4x3.rotationZXY.__doc__ == 'rotationZXY(zAngle, xAngle, yAngle)\\n\\nSet matrix to rotation based on Euler angles'\n"
        "assert float4x3.transformCoord.__doc__ == 'transformCoord(pos) -> float3\\n\\nTransform position by the matrix'\n"
        "assert float4x3.transformVector.__doc__ == 'transformVector(dir) -> float3\\n\\nTransform direction by the matrix'\n"
        "assert float2.__name__ == 'float2' and float4x3.__name__ == 'float4x3'\n"
        "assert float4x4.__module__ == 'core' and float3.__module__ == 'core'\n"
        "assert not hasattr(float4x3(), 'x')\n"));
    // Assignment is stricter than construction: float2('1.5', 2) parses its text, but a component
    // cannot be set from a string.
    EXPECT_TRUE(PyTestRaises("float2(1, 2).__setattr__('x', 'a')", PyExc_TypeError));
    // CPython reports a deletion to a C-level attribute as a set with a null value, which has to
    // end in a TypeError and not in a conversion.
    EXPECT_TRUE(PyTestRaises("v = float2(1, 2)\ndel v.x", PyExc_TypeError));
    EXPECT_TRUE(PyTestRaises("float2(1, 2).z", PyExc_AttributeError));
}

TEST_F(PyCoreVectors, Methods) {
    // transformCoord takes the dot product of each stored row with (x, y, z, 1): 1 + 2 + 3 + 4 =
    // 10, then 26 and 42. transformVector leaves the fourth column out, giving 6, 18 and 30, and
    // ignores the w of a float4. The calls that need no arguments, xyz and getOrigin, accept and
    // ignore extra ones.
    const ScriptCase cases[] = {
        {"float4(1, 2, 3, 4).xyz()", "(1, 2, 3)"},
        {"type(float4(1, 2, 3, 4).xyz()).__name__", "float3"},
        {"float4(1, 2, 3, 4).xyz(99, 98)", "(1, 2, 3)"},
        {"float4x3((1, 2, 3, 4), (5, 6, 7, 8), (9, 10, 11, 12)).getOrigin(0)", "(4, 8, 12)"},
        {"float4x3((1, 2, 3, 4), (5, 6, 7, 8), (9, 10, 11, 12)).transformCoord((1, 1, 1))", "(10, 26, 42)"},
        {"float4x3((1, 2, 3, 4), (5, 6, 7, 8), (9, 10, 11, 12)).transformVector(float4(1, 1, 1, 9))", "(6, 18, 30)"},
        {"float4x3().transformCoord(2)", "(2, 2, 2)"},
        {"float4x3().transformCoord((1, 2))", "<error: TypeError"},
        {"float4x3().transformVector()", "<error: TypeError"},
        {"float4x3().rotationZXY(1, 2)", "<error: TypeError"},
        {"float4x3().rotationZXY(0, 0, 0)", "None"},
    };
    CheckCases(cases, std::size(cases));

    const float z = 0.3f, x = -1.1f, y = 2.0f;
    // rotationZXY changes the matrix in place and returns None, so the lambda builds a pair and
    // picks the matrix from it. Starting with (1, 2, 3, 4) as the first row shows that old
    // contents, the translation included, are overwritten.
    CPyRef m(PyTestEval("(lambda m: (m.rotationZXY(0.3, -1.1, 2.0), m)[1])(float4x3((1, 2, 3, 4)))"));
    ASSERT_TRUE(m);
    // The reference points into the object owned by m, so m has to stay alive until the comparison
    // is done.
    const float4x3& r = *PyFloat4x3AsMatrix(m.get());
    const float cx = std::cos(x), sx = std::sin(x), cy = std::cos(y), sy = std::sin(y);
    const float cz = std::cos(z), sz = std::sin(z);
    // This is the product Ry * Rx * Rz written out, so a transformed position turns about z first,
    // then x, then y. With x and y at zero the first row reduces to (cz, sz, 0, 0) and the second
    // to (-sz, cz, 0, 0).
    const float expect[3][4] = {
        {cy * cz - sx * sy * sz, sx * sy * cz + cy * sz, -cx * sy, 0},
        {-cx * sz, cx * cz, sx, 0},
        {sx * cy * sz + sy * cz, sy * sz - sx * cy * cz, cx * cy, 0},
    };
    // A tolerance is needed here because the method may order its float operations differently and
    // so round differently in the last digits.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 4; ++j)
            EXPECT_NEAR(r.m[i][j], expect[i][j], 1e-6) << i << "," << j;
}

TEST_F(PyCoreVectors, PoolsTakeBackEveryBlock) {
    // The counts are taken first and compared later as differences, since objects made elsewhere
    // may still be alive in the pools.
    const u32 before[5] = {PyCoreTypesPoolUsed(0), PyCoreTypesPoolUsed(1), PyCoreTypesPoolUsed(2),
                           PyCoreTypesPoolUsed(3), PyCoreTypesPoolUsed(4)};
    // Besides the kept results, the expressions create operands that die at once, so blocks are
    // returned both during the loops and at del keep. The two checks read the last item of the
    // first two batches: float3(2999, 1, 2) * 2 is (5998, 2, 4). Without del keep the list would
    // still hold its blocks when they are counted.
    ASSERT_TRUE(PyTestExec(
        "keep = [float2(i, i) + float3(0, 0, 0).x for i in range(3000)]\n"
        "keep += [float3(i, 1, 2) * 2 for i in range(3000)]\n"
        "keep += [float4(i, 1, 2, 3).xyz() for i in range(100)]\n"
        "keep += [core.inverse(float4x3()) for i in range(500)]\n"
        "keep += [core.transpose(float4x4()) for i in range(500)]\n"
        "assert str(keep[2999]) == '(2999, 2999)'\n"
        "assert str(keep[5999]) == '(5998, 2, 4)'\n"
        "del keep\n"));
    for (u32 t = 0; t < 5; ++t)
        EXPECT_EQ(PyCoreTypesPoolUsed(t), before[t]) << "type " << t;
    // Shows that the counter follows live objects: one float2 held by v raises pool 0 by exactly
    // one.
    CPyRef v(PyFloat2FromVector(float2{1, 2}));
    EXPECT_EQ(PyCoreTypesPoolUsed(0), before[0] + 1);
}

TEST_F(PyCoreVectors, ModuleHoldsTheTypesInOrder) {
    // A module dict keeps insertion order, so the list reflects the order in which the types were
    // added. The last check makes sure that the bare names used by these scripts are the module's
    // own type objects and not copies.
    ASSERT_TRUE(PyTestExec(
        "names = [n for n in core.__dict__ if n.startswith('float')]\n"
        "assert names == ['float2', 'float3', 'float4', 'float4x3', 'float4x4'], names\n"
        "assert core.__doc__ is None\n"
        "assert core.float4x3 is float4x3\n"));
}

}  // namespace
