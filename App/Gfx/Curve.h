// Curves: named functions of time that demo scripts sample every frame. A
// curve is a list of keys (time, value) in ascending time, an interpolation
// (step, linear or uniform Catmull-Rom) and an optional modifier that adds,
// multiplies by or subtracts a periodic or random signal scaled into a range.
// Curves are stored as XML elements that the caller supplies.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Services/Handle/Handle.h"

class IXmlNode;

enum ECurveFunction : u32 {
    CURVE_FUNCTION_FFT = 0,
    CURVE_FUNCTION_RANDOM,
    CURVE_FUNCTION_SAW,
    CURVE_FUNCTION_SINE,
    CURVE_FUNCTION_SQUARE,
    CURVE_FUNCTION_COUNT
};

enum ECurveOp : u32 {
    CURVE_OP_NONE = 0,
    CURVE_OP_ADD,
    CURVE_OP_MULTIPLY,
    CURVE_OP_SUBTRACT,
    CURVE_OP_COUNT
};

enum ECurveType : u32 {
    CURVE_TYPE_STEP = 0,
    CURVE_TYPE_LINEAR,
    CURVE_TYPE_SPLINE,
    CURVE_TYPE_COUNT
};

// The names of the three enumerations, in their orders; the editor's drop
// lists show the same.
extern const wchar* const CurveFunctionNames[CURVE_FUNCTION_COUNT];
extern const wchar* const CurveOpNames[CURVE_OP_COUNT];
extern const wchar* const CurveTypeNames[CURVE_TYPE_COUNT];

// Number of values in the shared random table of the Random modifier.
constexpr u32 CURVE_RANDOM_TABLE_SIZE = 2048;

typedef float (*FCurveSample)(int index);

struct CCurveModifier {
    u32 function = CURVE_FUNCTION_SINE;
    u32 op = CURVE_OP_NONE;
    float min = 0.0f;
    float max = 1.0f;
    float frequency = 1.0f;
    FCurveSample sample = nullptr;  // the FFT signal; none: the signal is 0
    u32 fftPos = 0;
};

struct CCurvePoint {
    float time;
    float value;
};

// The uniform Catmull-Rom value between p1 (u = 0) and p2 (u = 1).
float CurveCatmullRom(float p0, float p1, float p2, float p3, float u);

// The random table (filled on first use, kept for the run): 2048 values in
// 0 ... 1 from the classic run-time generator started at 0.
const float* CurveRandomTable();

class CCurve : public CRefObject {
public:
    CCurve();
    ~CCurve() override;

    virtual void SetKeys(u32 count, const float* times, const float* values);
    virtual void SetName(const wchar* name);

    float Evaluate(float time) const;
    // The value at a time between p1 and p2, with p0 and p3 as the spline's
    // neighbours, then the modifier.
    float EvaluateSegment(float time, const CCurvePoint& p0, const CCurvePoint& p1, const CCurvePoint& p2,
                          const CCurvePoint& p3) const;
    float ApplyModifier(float time, float value) const;

    // Reading never fails: missing or unknown attributes take their
    // defaults. Keys are put in ascending time (stable for equal times).
    int Read(const IXmlNode* node);
    // Appends the curve's attributes and children to the element.
    void Write(IXmlNode* node) const;

    u32 KeyCount() const { return m_times.Count(); }
    const wchar* GetName() const { return m_name.Count() ? m_name.Ptr() : u""; }

    int id = -1;
    CCurveModifier m_mod;
    float min = 0.0f;
    float max = 1.0f;
    u32 m_type = CURVE_TYPE_SPLINE;
    TArray<float, 64> m_times;
    TArray<float, 64> m_values;

private:
    float Interpolate(float time, float v0, float t1, float v1, float t2, float v2, float v3) const;

    TArray<wchar> m_name;  // terminated; empty array: no name
};
