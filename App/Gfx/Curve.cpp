// Curves: evaluation, the modifier signals and the XML form.
#include "App/Gfx/Curve.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <mutex>
#include <string>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/StrFmt.h"
#include "Services/Xml/Xml.h"

// Samples keyed curves over time and converts them to and from XML. Evaluate finds the segment
// around a time, Interpolate blends across it, and ApplyModifier adds, multiplies by or subtracts
// the signal; EvaluateSegment enters the same path with points from the caller. The segment search
// relies on ascending times: Read sorts what it loads, while SetKeys stores its input as given.
// These name tables are indexed by enum value and serve both Read and Write, so their order must
// follow the enums.
const wchar* const CurveFunctionNames[CURVE_FUNCTION_COUNT] = {u"FFT", u"Random", u"Saw", u"Sine", u"Square"};
const wchar* const CurveOpNames[CURVE_OP_COUNT] = {u"None", u"Add", u"Multiply", u"Subtract"};
const wchar* const CurveTypeNames[CURVE_TYPE_COUNT] = {u"Step", u"Linear", u"Spline"};

namespace {

// Shared by all curves and written once, under g_randomOnce; readers go through CurveRandomTable
// so that they never see it unfilled.
float g_randomTable[CURVE_RANDOM_TABLE_SIZE];
std::once_flag g_randomOnce;

// The classic C run-time generator: state * 214013 + 2531011, bits 16 to 30.
// It runs on a state of its own, so filling the table disturbs no other
// user of a generator on the calling thread; the values are those of that
// generator started at 0.
void FillRandomTable() {
    u32 state = 0;
    for (float& value : g_randomTable) {
        // Unsigned arithmetic wraps modulo 2^32, which the generator depends on. The first state
        // is 2531011, whose bits 16 to 30 are 38, so the first entry is 38 / 32767, about 0.00116.
        state = state * 214013u + 2531011u;
        value = float((state >> 16) & 0x7fff) / 32767.0f;
    }
}

// The fallback is text so that a default passes through the same conversion as a written value.
float AttrFloat(const IXmlNode* node, const wchar* name, const wchar* fallback) {
    return StrToFloat(node->GetAttributeValue(name, fallback), nullptr);
}

// The names joined by ", " (for messages).
std::u16string NameList(const wchar* const* names, u32 count) {
    std::u16string list;
    for (u32 i = 0; i < count; ++i)
        list += (i ? u", " : u"") + std::u16string(names[i]);
    return list;
}

// NameIndex of the attribute `what`, saying in one line when the name given
// is none of the names (the first one is used then).
u32 NameIndexSaid(const IXmlNode* node, const wchar* what, const wchar* fallback, const wchar* const* names,
                  u32 count) {
    // A missing attribute takes the fallback silently, while a name that is present but unknown is
    // logged and gives index 0. The result is therefore always a valid index into names.
    const wchar* name = node->GetAttributeValue(what, fallback);
    for (u32 i = 0; i < count; ++i)
        if (!StrCmpI(name, names[i]))
            return i;
    LogPrintf(LOG_ERROR, u"curve.Curve.read: line %u: %s=\"%s\" of <%s> is none of %s; %s is used", node->GetLine(),
              what, name, node->GetName(), NameList(names, count).c_str(), names[0]);
    return 0;
}

// Says in one line each attribute of node that the reader does not take.
void SayUnreadAttributes(const IXmlNode* node, std::initializer_list<const wchar*> known) {
    for (u32 i = 0; i < node->GetAttributeCount(); ++i) {
        const wchar* name = nullptr;
        const wchar* value = nullptr;
        node->GetAttribute(i, &name, &value);
        bool read = false;
        for (const wchar* k : known)
            read = read || !StrCmp(name, k);
        if (!read) {
            // The list is built on the failing path alone, so well-formed input costs no string
            // work here.
            const std::u16string list = NameList(known.begin(), u32(known.size()));
            LogPrintf(LOG_ERROR, u"curve.Curve.read: line %u: attribute %s of <%s> is not read (it takes %s)",
                      node->GetLine(), name, node->GetName(), list.c_str());
        }
    }
}

// Says in one line each child element of node not named one of the names.
void SayUnreadChildren(const IXmlNode* node, std::initializer_list<const wchar*> known) {
    for (u32 i = 0; i < node->GetChildCount(); ++i) {
        const IXmlNode* child = node->GetChild(i);
        const wchar* name = child->GetName();
        if (!name || !*name)
            continue;  // text
        bool read = false;
        for (const wchar* k : known)
            read = read || !StrCmp(name, k);
        if (!read) {
            const std::u16string list = NameList(known.begin(), u32(known.size()));
            LogPrintf(LOG_ERROR, u"curve.Curve.read: line %u: element <%s> in <%s> is not read (it takes %s)",
                      child->GetLine(), name, node->GetName(), list.c_str());
        }
    }
}

}  // namespace

// Cubic in Horner form. At u = 0 it gives p1, at u = 1 the coefficients sum to p2, and the slope
// at p1 is (p2 - p0) / 2, so neighbouring segments join smoothly in u. The result can leave the
// range of its inputs: 0, 1, 1, 0 at u = 0.5 gives 1.125.
float CurveCatmullRom(float p0, float p1, float p2, float p3, float u) {
    float a = (3.0f * p1 + p3 - p0 - 3.0f * p2) / 2.0f;
    float b = p0 + 2.0f * p2 - (p3 + 5.0f * p1) / 2.0f;
    float c = (p2 - p0) / 2.0f;
    return p1 + u * (c + u * (b + u * a));
}

// Threads that arrive during the first call wait until the table is filled.
const float* CurveRandomTable() {
    std::call_once(g_randomOnce, FillRandomTable);
    return g_randomTable;
}

CCurve::CCurve() = default;
CCurve::~CCurve() = default;

// Replaces all keys with copies. The times must already ascend, because Evaluate searches them by
// bisection; with count 0 neither pointer is read.
void CCurve::SetKeys(u32 count, const float* times, const float* values) {
    m_times.SetCount(count);
    m_values.SetCount(count);
    if (count) {
        ArrayCopy(m_times.Ptr(), times, count);
        ArrayCopy(m_values.Ptr(), values, count);
    }
}

// Null and empty names both leave the array empty, which GetName turns into an empty string;
// otherwise the count includes the terminator.
void CCurve::SetName(const wchar* name) {
    u32 length = name ? StrLen(name) : 0;
    if (!length) {
        m_name.SetCount(0);
        return;
    }
    m_name.SetCount(length + 1);
    StrCopy(m_name.Ptr(), name, length + 1);
}

// v1 and v2 are the segment's ends; v0 and v3 matter to the spline alone. Their times are not
// passed, as the spline treats keys as evenly spaced.
float CCurve::Interpolate(float time, float v0, float t1, float v1, float t2, float v2, float v3) const {
    // Two keys at the same time would divide by zero, so u becomes 0 and the earlier value is
    // used. Otherwise, time 3 between keys at 2 and 4 gives u = 0.5.
    float u = t2 == t1 ? 0.0f : (time - t1) / (t2 - t1);
    switch (m_type) {
    case CURVE_TYPE_STEP: return v1;
    case CURVE_TYPE_LINEAR: return v1 + (v2 - v1) * u;
    case CURVE_TYPE_SPLINE: return CurveCatmullRom(v0, v1, v2, v3, u);
    NO_DEFAULT_CASE(m_type);
    }
    return v1;
}

float CCurve::Evaluate(float time) const {
    u32 n = m_times.Count();
    float value = 0.0f;
    if (n) {
        const float* times = m_times.Ptr();
        const float* values = m_values.Ptr();
        // The first key not earlier than time. With keys at 0, 1, 2, 3, time 1.5 gives c = 2 and
        // the segment from key 1 to key 2. Time 1 gives c = 1 and the segment ending at key 1, so
        // a step curve still returns key 0's value there and changes just after it.
        u32 c = u32(std::lower_bound(times, times + n, time) - times);
        // Past the last key its value is held. A single key has no segment, so it must be caught
        // here; below, i + 1 is always a valid index.
        if (c == n || n == 1) {
            value = values[n - 1];
        } else {
            u32 i = c ? c - 1 : 0;
            // True just for times before the first key, whose value is then held.
            if (time < times[i]) {
                value = values[i];
            } else {
                // The outer segments lack a neighbour on one side, so the end key stands in for
                // it: the last segment repeats key i + 1, the first repeats key 0.
                u32 j = i + 2 < n ? i + 2 : i + 1;
                value = Interpolate(time, values[i ? i - 1 : 0], times[i], values[i], times[i + 1], values[i + 1],
                                    values[j]);
            }
        }
    }
    return ApplyModifier(time, value);
}

// Nothing is clamped: a time outside p1 to p2 extrapolates on linear and spline curves. The times
// of p0 and p3 are ignored.
float CCurve::EvaluateSegment(float time, const CCurvePoint& p0, const CCurvePoint& p1, const CCurvePoint& p2,
                              const CCurvePoint& p3) const {
    float value = Interpolate(time, p0.value, p1.time, p1.value, p2.time, p2.value, p3.value);
    return ApplyModifier(time, value);
}

float CCurve::ApplyModifier(float time, float value) const {
    const float* table = CurveRandomTable();
    if (m_mod.op == CURVE_OP_NONE)
        return value;

    float f = 0.0f;
    switch (m_mod.function) {
    case CURVE_FUNCTION_FFT:
        // Without a callback the signal is 0, yet the operation still runs, with s equal to
        // m_mod.min.
        f = m_mod.sample ? m_mod.sample(int(m_mod.fftPos)) : 0.0f;
        break;
    case CURVE_FUNCTION_RANDOM: {
        // The signal passes four table entries per unit of frequency * time. At frequency 1 and
        // time 0.3, g is 1.2, which blends from entry 1 to entry 2 at u = 0.2.
        float g = m_mod.frequency * time * 4.0f;
        // Negative, infinite and undefined positions read the table's start;
        // any finite position, however large, wraps into the table.
        if (!(g >= 0.0f) || !std::isfinite(g))
            g = 0.0f;
        // The wrap happens in floating point, before the cast, because converting a float beyond
        // the range of u32 is undefined.
        u32 k = u32(std::fmod(double(std::floor(g)), double(CURVE_RANDOM_TABLE_SIZE)));
        // Masking replaces modulo because the table size is a power of two. For k = 0, before is
        // 2047; for k = 2047, after is 0 and after2 is 1, so the signal loops without a jump.
        u32 mask = CURVE_RANDOM_TABLE_SIZE - 1;
        u32 before = (k + mask) & mask;
        u32 after = (k + 1) & mask;
        u32 after2 = (after + 1) & mask;
        // The spline may overshoot its entries, so f can fall slightly outside 0 to 1, and s
        // outside min to max.
        f = CurveCatmullRom(table[before], table[k], table[after], table[after2], std::fmod(g, 1.0f));
        break;
    }
    case CURVE_FUNCTION_SAW:
        f = std::fmod(time * m_mod.frequency, 1.0f);
        break;
    case CURVE_FUNCTION_SINE: {
        const float pi = 3.14159265358979323846f;
        const float halfPi = 1.57079632679489661923f;
        // The quarter-turn shift starts the wave at its lowest point: f is 0 at time 0 and 1 half
        // a period later.
        f = std::sin(2.0f * pi * time * m_mod.frequency - halfPi) * 0.5f + 0.5f;
        break;
    }
    case CURVE_FUNCTION_SQUARE:
        f = std::fmod(time * m_mod.frequency, 1.0f) > 0.5f ? 1.0f : 0.0f;
        break;
    NO_DEFAULT_CASE(m_mod.function);
    }

    // Maps the signal onto the modifier's range: min 2, max 4 and f = 0.5 give 3. A min above max
    // inverts the signal.
    float s = m_mod.min + (m_mod.max - m_mod.min) * f;
    switch (m_mod.op) {
    case CURVE_OP_ADD: return value + s;
    case CURVE_OP_MULTIPLY: return value * s;
    case CURVE_OP_SUBTRACT: return value - s;
    NO_DEFAULT_CASE(m_mod.op);
    }
    return value;
}

// Always returns 1. The sample callback has no XML form and is left as it was.
int CCurve::Read(const IXmlNode* node) {
    // -1 stands for no id, and Write leaves the attribute out for it.
    id = StrToInt(node->GetAttributeValue(u"id", u"-1"), nullptr);
    // What the reader does not take is said, a line each, and the rest read.
    SayUnreadAttributes(node, {u"id", u"name", u"type", u"min", u"max"});
    SayUnreadChildren(node, {u"modifier", u"keys"});
    // A missing type gives Step, unlike a newly constructed curve, which starts as Spline.
    m_type = NameIndexSaid(node, u"type", u"Step", CurveTypeNames, CURVE_TYPE_COUNT);
    min = AttrFloat(node, u"min", u"0");
    max = AttrFloat(node, u"max", u"1");
    SetName(node->GetAttributeValue(u"name", u""));

    if (const IXmlNode* mod = node->FindChild(u"modifier")) {
        SayUnreadAttributes(mod, {u"op", u"function", u"min", u"max", u"frequency", u"fftPos"});
        m_mod.op = NameIndexSaid(mod, u"op", u"None", CurveOpNames, CURVE_OP_COUNT);
        m_mod.function = NameIndexSaid(mod, u"function", u"FFT", CurveFunctionNames, CURVE_FUNCTION_COUNT);
        m_mod.min = AttrFloat(mod, u"min", u"0");
        m_mod.max = AttrFloat(mod, u"max", u"1");
        m_mod.frequency = AttrFloat(mod, u"frequency", u"1");
        m_mod.fftPos = u32(StrToInt(mod->GetAttributeValue(u"fftPos", u"0"), nullptr));
    }

    const IXmlNode* keys = node->FindChild(u"keys");
    // Without a keys element the curve ends up empty and evaluates to 0 before the modifier.
    u32 count = keys ? keys->GetChildCount() : 0;
    // Time and value are sorted as pairs, then split into the two member arrays, so each value
    // stays with its time.
    TArray<CCurvePoint> points;
    points.SetCount(count);
    for (u32 i = 0; i < count; ++i) {
        const IXmlNode* key = keys->GetChild(i);
        SayUnreadAttributes(key, {u"time", u"value"});
        points[i].time = AttrFloat(key, u"time", u"0");
        points[i].value = AttrFloat(key, u"value", u"0");
    }
    // Evaluation searches the times, so keys written out of order (by hand or
    // by another program) are put in order; equal times keep theirs, and
    // times that are no number go last.
    std::stable_sort(points.Ptr(), points.Ptr() + count, [](const CCurvePoint& a, const CCurvePoint& b) {
        // A plain < on NaN would break the strict weak ordering that the sort requires. Here a
        // number precedes NaN, and two NaNs count as equal.
        bool aNan = std::isnan(a.time), bNan = std::isnan(b.time);
        return aNan || bNan ? !aNan && bNan : a.time < b.time;
    });
    m_times.SetCount(count);
    m_values.SetCount(count);
    for (u32 i = 0; i < count; ++i) {
        m_times[i] = points[i].time;
        m_values[i] = points[i].value;
    }
    return 1;
}

void CCurve::Write(IXmlNode* node) const {
    if (id != -1)
        node->SetAttribute(u"id", u"%u", u32(id));
    node->SetAttribute(u"name", u"%s", GetName());
    // An out-of-range type is written as the first name, which keeps the lookup inside the table;
    // op and function are treated likewise.
    node->SetAttribute(u"type", u"%s", CurveTypeNames[m_type < CURVE_TYPE_COUNT ? m_type : 0]);
    node->SetAttribute(u"min", u"%g", double(min));
    node->SetAttribute(u"max", u"%g", double(max));

    // With no operation the whole element is omitted, so the function, range and frequency are not
    // stored either.
    if (m_mod.op != CURVE_OP_NONE) {
        IXmlNode* mod = node->CreateChild(u"modifier", u32(-1));
        mod->SetAttribute(u"op", u"%s", CurveOpNames[m_mod.op < CURVE_OP_COUNT ? m_mod.op : 0]);
        mod->SetAttribute(u"function", u"%s",
                          CurveFunctionNames[m_mod.function < CURVE_FUNCTION_COUNT ? m_mod.function : 0]);
        mod->SetAttribute(u"min", u"%g", double(m_mod.min));
        mod->SetAttribute(u"max", u"%g", double(m_mod.max));
        mod->SetAttribute(u"frequency", u"%g", double(m_mod.frequency));
        mod->SetAttribute(u"fftPos", u"%u", m_mod.fftPos);
    }

    IXmlNode* keys = node->CreateChild(u"keys", u32(-1));
    for (u32 i = 0; i < m_times.Count(); ++i) {
        IXmlNode* key = keys->CreateChild(u"key", u32(-1));
        key->SetAttribute(u"time", u"%g", double(m_times[i]));
        key->SetAttribute(u"value", u"%g", double(m_values[i]));
    }
}
