// Curves: every interpolation and modifier against hand-computed values, the
// random table against the classic generator's known sequence, and the XML
// form written, read back and read from hand-made documents.
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "App/Gfx/Curve.h"
#include "Core/Basics/Str.h"
#include "Services/Xml/Xml.h"

namespace {

// Splits the key list into the parallel time and value arrays that CCurve::SetKeys takes, so a
// test can write its keys as pairs.
void SetKeys(CCurve* curve, std::initializer_list<CCurvePoint> keys) {
    std::vector<float> times, values;
    for (const CCurvePoint& p : keys) {
        times.push_back(p.time);
        values.push_back(p.value);
    }
    curve->SetKeys(u32(times.size()), times.data(), values.data());
}

// EXPECT rather than ASSERT, because the fatal form needs a function returning void: a parse
// failure is reported with its text and the null node still goes back. The caller owns the node
// and hands it to XmlNodeFree.
IXml::CXmlNode* Parse(const std::string& text) {
    IXml::CXmlNode* node = XmlLoadMemory(u32(text.size()), text.data());
    EXPECT_NE(node, nullptr) << text;
    return node;
}

// The string is built from pointer and count, so the buffer needs no terminating zero.
std::string Text(const IXmlNode* node) {
    TArray<byte> buffer;
    node->WriteText(&buffer);
    return std::string(reinterpret_cast<const char*>(buffer.Ptr()), buffer.Count());
}

}  // namespace

TEST(Curve, DefaultsAndKeylessCurves) {
    CCurve curve;
    // -1 stands for "no id"; the XML tests rely on it both when writing and when reading.
    EXPECT_EQ(curve.id, -1);
    EXPECT_EQ(curve.m_type, u32(CURVE_TYPE_SPLINE));
    EXPECT_EQ(curve.m_mod.function, u32(CURVE_FUNCTION_SINE));
    EXPECT_EQ(curve.m_mod.op, u32(CURVE_OP_NONE));
    // Without keys there is nothing to interpolate and the result is 0 rather than an error.
    EXPECT_EQ(curve.Evaluate(3.0f), 0.0f);
    SetKeys(&curve, {{2.0f, 7.0f}});
    // One key makes the curve constant: before, at and after its time each interpolation type must
    // return 7. The modifier op is still NONE, so nothing is added to that value.
    for (u32 type = 0; type < CURVE_TYPE_COUNT; ++type) {
        curve.m_type = type;
        for (float t : {-5.0f, 2.0f, 9.0f})
            EXPECT_EQ(curve.Evaluate(t), 7.0f) << type << " " << t;
    }
}

TEST(Curve, InterpolationTable) {
    struct Case {
        u32 type;
        // Aggregate initialisation keeps the arrays behind these lists alive as long as the table
        // itself. Giving Case a constructor would end that and leave the lists dangling.
        std::initializer_list<CCurvePoint> keys;
        float t;
        float expected;
    };
    // Worked values: the linear row at 2.5 is halfway from 4 to 1, so 4 + 0.5 * (1 - 4) = 2.5, and
    // times outside the keys clamp to the end values. Halfway through a segment the spline is (-p0
    // + 9 p1 + 9 p2 - p3) / 16. At the ends the missing neighbour repeats the end key, so 0.5
    // gives 9 / 16 = 0.5625; the interior row gives (18 + 36) / 16 = 3.375.
    const Case cases[] = {
        // Step keys take over just after their time.
        {CURVE_TYPE_STEP, {{0, 0}, {1, 5}}, -1.0f, 0.0f},
        {CURVE_TYPE_STEP, {{0, 0}, {1, 5}}, 0.0f, 0.0f},
        {CURVE_TYPE_STEP, {{0, 0}, {1, 5}}, 1.0f, 0.0f},
        {CURVE_TYPE_STEP, {{0, 0}, {1, 5}}, 1.001f, 5.0f},
        {CURVE_TYPE_LINEAR, {{0, 0}, {2, 4}, {3, 1}}, 1.0f, 2.0f},
        {CURVE_TYPE_LINEAR, {{0, 0}, {2, 4}, {3, 1}}, 2.0f, 4.0f},
        {CURVE_TYPE_LINEAR, {{0, 0}, {2, 4}, {3, 1}}, 2.5f, 2.5f},
        {CURVE_TYPE_LINEAR, {{0, 0}, {2, 4}, {3, 1}}, -3.0f, 0.0f},
        {CURVE_TYPE_LINEAR, {{0, 0}, {2, 4}, {3, 1}}, 8.0f, 1.0f},
        // Two keys at one time: u = 0, no division by zero.
        {CURVE_TYPE_LINEAR, {{0, 1}, {0, 5}, {1, 9}}, 0.0f, 1.0f},
        {CURVE_TYPE_SPLINE, {{0, 1}, {0, 5}, {1, 9}}, 0.0f, 1.0f},
        {CURVE_TYPE_SPLINE, {{0, 0}, {1, 1}, {2, 0}}, 0.5f, 0.5625f},
        {CURVE_TYPE_SPLINE, {{0, 0}, {1, 1}, {2, 0}}, 1.0f, 1.0f},
        {CURVE_TYPE_SPLINE, {{0, 0}, {1, 1}, {2, 0}}, 1.5f, 0.5625f},
        {CURVE_TYPE_SPLINE, {{0, 0}, {1, 1}, {2, 0}}, 2.0f, 0.0f},
        {CURVE_TYPE_SPLINE, {{0, 0}, {1, 1}, {2, 0}}, -1.0f, 0.0f},
        // Interior segment with both neighbours: p0 = 0, p1 = 2, p2 = 4, p3 = 0.
        {CURVE_TYPE_SPLINE, {{0, 0}, {1, 2}, {2, 4}, {3, 0}}, 1.5f, 3.375f},
    };
    for (const Case& c : cases) {
        CCurve curve;
        curve.m_type = c.type;
        SetKeys(&curve, c.keys);
        EXPECT_NEAR(curve.Evaluate(c.t), c.expected, 1e-6f) << "type " << c.type << " t " << c.t;
    }
    // The same midpoint taken straight from the basis function, so a failure in the table can be
    // told apart from an error in choosing the neighbours.
    EXPECT_FLOAT_EQ(CurveCatmullRom(0, 0, 1, 0, 0.5f), 0.5625f);
}

// The curve gets no keys here, so the results can come only from the four points passed in. The
// segment runs between the second and the third point; the outer two matter only to the spline.
TEST(Curve, SegmentEvaluationUsesTheGivenPoints) {
    CCurve curve;
    curve.m_type = CURVE_TYPE_SPLINE;
    EXPECT_FLOAT_EQ(curve.EvaluateSegment(10.5f, {9, 0}, {10, 0}, {11, 1}, {12, 0}), 0.5625f);
    curve.m_type = CURVE_TYPE_LINEAR;
    // u = (10.25 - 10) / (11 - 10) = 0.25, so 2 + 0.25 * (6 - 2) = 3.
    EXPECT_FLOAT_EQ(curve.EvaluateSegment(10.25f, {9, 0}, {10, 2}, {11, 6}, {12, 0}), 3.0f);
    curve.m_type = CURVE_TYPE_STEP;
    EXPECT_FLOAT_EQ(curve.EvaluateSegment(10.9f, {9, 0}, {10, 2}, {11, 6}, {12, 0}), 2.0f);
    curve.m_mod.op = CURVE_OP_ADD;
    curve.m_mod.function = CURVE_FUNCTION_SQUARE;
    // The modifier is applied to a segment too: the type is still step, which holds 2, and the
    // square wave is high in the second half of its cycle and adds 1.
    EXPECT_FLOAT_EQ(curve.EvaluateSegment(10.75f, {9, 0}, {10, 2}, {11, 6}, {12, 0}), 3.0f);
}

// Stands in for the FFT source. It returns a tenth of the index, so the result shows which index
// was asked for: 3 gives 0.3.
float SampleTimesTen(int index) { return float(index) / 10.0f; }

TEST(Curve, ModifierTable) {
    struct Case {
        u32 function, op;
        float min, max, frequency, t, value, expected;
    };
    // A signal between 0 and 1 is scaled to min + signal * (max - min) and then combined with the
    // value. For the saw at 1.25 the signal is the fraction 0.25, which scales to 2 + 0.25 * 2 =
    // 2.5; with the value 3 that gives 5.5 added, 7.5 multiplied and 0.5 subtracted. The square is
    // still low at exactly half a cycle.
    const Case cases[] = {
        {CURVE_FUNCTION_SINE, CURVE_OP_ADD, 0, 1, 1, 0.0f, 2.0f, 2.0f},
        {CURVE_FUNCTION_SINE, CURVE_OP_ADD, 0, 1, 1, 0.25f, 2.0f, 2.5f},
        {CURVE_FUNCTION_SINE, CURVE_OP_ADD, 0, 1, 1, 0.5f, 2.0f, 3.0f},
        {CURVE_FUNCTION_SINE, CURVE_OP_ADD, 0, 1, 2, 0.25f, 2.0f, 3.0f},
        {CURVE_FUNCTION_SQUARE, CURVE_OP_ADD, 0, 1, 1, 0.5f, 0.0f, 0.0f},
        {CURVE_FUNCTION_SQUARE, CURVE_OP_ADD, 0, 1, 1, 0.75f, 0.0f, 1.0f},
        {CURVE_FUNCTION_SQUARE, CURVE_OP_ADD, 0, 1, 1, 1.25f, 0.0f, 0.0f},
        {CURVE_FUNCTION_SAW, CURVE_OP_ADD, 2, 4, 1, 1.25f, 3.0f, 5.5f},
        {CURVE_FUNCTION_SAW, CURVE_OP_MULTIPLY, 2, 4, 1, 1.25f, 3.0f, 7.5f},
        {CURVE_FUNCTION_SAW, CURVE_OP_SUBTRACT, 2, 4, 1, 1.25f, 3.0f, 0.5f},
        {CURVE_FUNCTION_SAW, CURVE_OP_NONE, 2, 4, 1, 1.25f, 3.0f, 3.0f},
        // No sampling function: the FFT signal is 0, so the modifier adds its min.
        {CURVE_FUNCTION_FFT, CURVE_OP_ADD, 0.25f, 4, 1, 7.0f, 1.0f, 1.25f},
    };
    for (const Case& c : cases) {
        CCurve curve;
        curve.m_mod.function = c.function;
        curve.m_mod.op = c.op;
        curve.m_mod.min = c.min;
        curve.m_mod.max = c.max;
        curve.m_mod.frequency = c.frequency;
        // ApplyModifier takes the value as an argument, so the curve needs no keys.
        EXPECT_NEAR(curve.ApplyModifier(c.t, c.value), c.expected, 1e-6f)
            << "function " << c.function << " op " << c.op << " t " << c.t;
    }
    CCurve curve;
    curve.m_mod.function = CURVE_FUNCTION_FFT;
    curve.m_mod.op = CURVE_OP_ADD;
    curve.m_mod.sample = SampleTimesTen;
    curve.m_mod.fftPos = 3;
    curve.m_mod.min = 1;
    curve.m_mod.max = 3;
    // The sampling function is called with fftPos 3 and returns 0.3, which scales to 1 + 0.3 * (3
    // - 1) = 1.6.
    EXPECT_FLOAT_EQ(curve.ApplyModifier(0, 0), 1.6f);
}

TEST(Curve, RandomTableIsTheClassicGeneratorSeededWithZero) {
    const float* table = CurveRandomTable();
    // The generator's outputs are 15-bit integers, divided by 32767 to land in 0..1. The
    // comparison is exact, so the table has to hold the correctly rounded float quotient.
    const int known[] = {38, 7719, 21238, 2437, 8855, 11797};
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(table[i], float(known[i]) / 32767.0f) << i;
    // ASSERT ends the test at the first bad entry instead of reporting thousands of them.
    for (u32 i = 0; i < CURVE_RANDOM_TABLE_SIZE; ++i)
        ASSERT_TRUE(table[i] >= 0.0f && table[i] <= 1.0f) << i;

    // Frequency 0.25 makes g = t: integer times land on table values, and
    // the wrap at the table's end takes the last value as the left neighbour.
    CCurve curve;
    // Adding to a value of 0 with the default range 0..1 returns the bare random signal, so it can
    // be compared with the table directly.
    curve.m_mod.function = CURVE_FUNCTION_RANDOM;
    curve.m_mod.op = CURVE_OP_ADD;
    curve.m_mod.frequency = 0.25f;
    EXPECT_FLOAT_EQ(curve.ApplyModifier(0.0f, 0.0f), table[0]);
    EXPECT_FLOAT_EQ(curve.ApplyModifier(3.0f, 0.0f), table[3]);
    EXPECT_FLOAT_EQ(curve.ApplyModifier(2.5f, 0.0f), CurveCatmullRom(table[1], table[2], table[3], table[4], 0.5f));
    // The table repeats after 2048 entries: 2051 falls on entry 3 again.
    EXPECT_FLOAT_EQ(curve.ApplyModifier(2048.0f + 3.0f, 0.0f), table[3]);
    EXPECT_FLOAT_EQ(curve.ApplyModifier(0.5f, 0.0f), CurveCatmullRom(table[2047], table[0], table[1], table[2], 0.5f));
    // Negative positions read the start of the table.
    EXPECT_FLOAT_EQ(curve.ApplyModifier(-7.0f, 0.0f), table[0]);
}

TEST(Curve, HugeOrUndefinedRandomPositionsStayInTheTable) {
    CCurve curve;
    curve.m_mod.function = CURVE_FUNCTION_RANDOM;
    curve.m_mod.op = CURVE_OP_ADD;
    const float inf = std::numeric_limits<float>::infinity();
    // 10 * 1e30 is finite but far beyond any integer, 10 * 3e38 overflows to infinity, and NaN
    // fails every ordered comparison. Converting such a float to an integer is undefined in C++,
    // so the position has to be bounded before it becomes an index.
    for (float frequency : {1e30f, 3e38f, inf, -inf, std::nanf("")}) {
        curve.m_mod.frequency = frequency;
        float v = curve.ApplyModifier(10.0f, 0.0f);
        EXPECT_TRUE(std::isfinite(v)) << frequency;
    }
    curve.m_mod.frequency = inf;
    EXPECT_FLOAT_EQ(curve.ApplyModifier(10.0f, 0.0f), CurveRandomTable()[0]);
}

TEST(Curve, XmlRoundTrip) {
    CCurve curve;
    curve.id = 12;
    curve.SetName(u"Fade \u00e9\u4e2d");
    curve.m_type = CURVE_TYPE_LINEAR;
    curve.min = -2.5f;
    curve.max = 10.0f;
    // The order is function, op, min, max, frequency, sample, fftPos. A field inserted in the
    // middle would shift these values; the checks after reading would show it.
    curve.m_mod = {CURVE_FUNCTION_SQUARE, CURVE_OP_MULTIPLY, 0.5f, 2.0f, 3.0f, nullptr, 7};
    SetKeys(&curve, {{0.0f, 1.0f}, {1.5f, 0.1234567f}, {4.0f, -3.0f}});

    // Write fills an existing element, so the test starts from an empty one. The element's own
    // name does not matter: another test uses "c".
    IXml::CXmlNode* root = Parse("<curve/>");
    curve.Write(root);
    std::string text = Text(root);
    EXPECT_NE(text.find("id=\"12\""), std::string::npos) << text;
    EXPECT_NE(text.find("type=\"Linear\""), std::string::npos) << text;
    // Six significant digits turn 0.1234567 into 0.123457, so the round trip is not exact for such
    // a key.
    EXPECT_NE(text.find("value=\"0.123457\""), std::string::npos) << text;
    EXPECT_NE(text.find("op=\"Multiply\""), std::string::npos) << text;
    EXPECT_NE(text.find("fftPos=\"7\""), std::string::npos) << text;

    IXml::CXmlNode* again = Parse(text);
    CCurve read;
    EXPECT_EQ(read.Read(again), 1);
    EXPECT_EQ(read.id, 12);
    EXPECT_EQ(StrCmp(read.GetName(), u"Fade \u00e9\u4e2d"), 0);
    EXPECT_EQ(read.m_type, u32(CURVE_TYPE_LINEAR));
    // Exact comparison works here because these numbers are representable in binary and short
    // enough to be written in full.
    EXPECT_EQ(read.min, -2.5f);
    EXPECT_EQ(read.max, 10.0f);
    EXPECT_EQ(read.m_mod.function, u32(CURVE_FUNCTION_SQUARE));
    EXPECT_EQ(read.m_mod.op, u32(CURVE_OP_MULTIPLY));
    EXPECT_EQ(read.m_mod.min, 0.5f);
    EXPECT_EQ(read.m_mod.max, 2.0f);
    EXPECT_EQ(read.m_mod.frequency, 3.0f);
    EXPECT_EQ(read.m_mod.fftPos, 7u);
    ASSERT_EQ(read.KeyCount(), 3u);
    EXPECT_EQ(read.m_times[1], 1.5f);
    EXPECT_EQ(read.m_values[1], 0.123457f);  // six significant digits
    // One time before the first key, one after the last and two between. The tolerance covers the
    // key value that was rounded in the text.
    for (float t : {-1.0f, 0.7f, 2.0f, 5.0f})
        EXPECT_NEAR(read.Evaluate(t), curve.Evaluate(t), 1e-5f) << t;
    XmlNodeFree(again);
    XmlNodeFree(root);
}

TEST(Curve, XmlWithoutModifierOrIdAndWrittenTwice) {
    CCurve curve;
    SetKeys(&curve, {{0.0f, 1.0f}});
    IXml::CXmlNode* root = Parse("<c/>");
    curve.Write(root);
    std::string text = Text(root);
    EXPECT_EQ(text.find("modifier"), std::string::npos) << text;
    // A curve with id -1 writes no id attribute, and one whose op is NONE writes no modifier
    // element.
    EXPECT_EQ(text.find("id="), std::string::npos) << text;

    SetKeys(&curve, {{5.0f, 2.0f}, {6.0f, 3.0f}});
    // Writing to the same element again appends a second "keys" instead of replacing the first.
    // The first holds one key and the second two, so KeyCount below tells which one was read.
    curve.Write(root);
    EXPECT_EQ(root->CountChildren(u"keys"), 2u);

    // The reader takes the first "keys" and keeps its own modifier when the
    // element has none.
    CCurve read;
    // Values unlike the defaults, so that a reader resetting the modifier would be noticed.
    read.m_mod.op = CURVE_OP_SUBTRACT;
    read.m_mod.frequency = 9.0f;
    read.Read(root);
    EXPECT_EQ(read.KeyCount(), 1u);
    EXPECT_EQ(read.m_mod.op, u32(CURVE_OP_SUBTRACT));
    EXPECT_EQ(read.m_mod.frequency, 9.0f);
    XmlNodeFree(root);
}

TEST(Curve, XmlReadingDefaultsNamesAndOrder) {
    struct Case {
        const char* xml;
        u32 type;
    };
    // Type names match in any letter case. An unknown or missing name reads as step, not as the
    // spline a new curve starts with.
    const Case cases[] = {
        {"<c type='linear'/>", CURVE_TYPE_LINEAR},
        {"<c type='SPLINE'/>", CURVE_TYPE_SPLINE},
        {"<c type='bezier'/>", CURVE_TYPE_STEP},
        {"<c/>", CURVE_TYPE_STEP},
    };
    for (const Case& c : cases) {
        IXml::CXmlNode* node = Parse(c.xml);
        CCurve curve;
        curve.Read(node);
        EXPECT_EQ(curve.m_type, c.type) << c.xml;
        EXPECT_EQ(curve.id, -1);
        EXPECT_EQ(curve.min, 0.0f);
        EXPECT_EQ(curve.max, 1.0f);
        EXPECT_EQ(curve.KeyCount(), 0u);
        XmlNodeFree(node);
    }

    // Modifier names unknown or missing read as index 0; keys of any element
    // name count, missing attributes read 0, and keys come out in time order.
    IXml::CXmlNode* node = Parse(
        "<c type='Linear'><modifier op='add' function='nonsense' frequency='2'/>"
        "<keys><key time='3' value='30'/><k value='5'/><key time='1' value='10'/>"
        "<key time='1' value='11'/></keys></c>");
    CCurve curve;
    curve.Read(node);
    EXPECT_EQ(curve.m_mod.op, u32(CURVE_OP_ADD));
    EXPECT_EQ(curve.m_mod.function, u32(CURVE_FUNCTION_FFT));
    EXPECT_EQ(curve.m_mod.min, 0.0f);
    EXPECT_EQ(curve.m_mod.max, 1.0f);
    EXPECT_EQ(curve.m_mod.frequency, 2.0f);
    ASSERT_EQ(curve.KeyCount(), 4u);
    // The key without a time reads as 0 and moves to the front. The two keys at time 1 keep their
    // document order, 10 before 11, so the sort has to be stable.
    const float times[] = {0, 1, 1, 3}, values[] = {5, 10, 11, 30};
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(curve.m_times[i], times[i]) << i;
        EXPECT_EQ(curve.m_values[i], values[i]) << i;
    }
    // Sorted keys make the search right: halfway from 1 (value 11) to 3 (30).
    EXPECT_FLOAT_EQ(curve.Evaluate(2.0f), 20.5f);
    XmlNodeFree(node);
}
