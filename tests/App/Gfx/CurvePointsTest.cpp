// A curve sampled over an editor's copy of its points: for every
// interpolation, with and without a modifier, the same values as the curve
// whose keys are those points.
#include <gtest/gtest.h>

#include <vector>

#include "App/Gfx/Curve.h"
#include "App/Gfx/CurvePoints.h"

namespace {

// The editor's point record: id, time, value.
struct SEditorPoint {
    i32 id;
    float time;
    float value;
};
static_assert(sizeof(SEditorPoint) == 12, "the editor's 12-byte record");

void SetKeys(CCurve* curve, const std::vector<SEditorPoint>& points) {
    std::vector<float> times, values;
    for (const SEditorPoint& p : points) {
        times.push_back(p.time);
        values.push_back(p.value);
    }
    curve->SetKeys(u32(times.size()), times.data(), values.data());
}

}  // namespace

TEST(CurvePoints, SameValuesAsTheCurveOverThosePoints) {
    // The keys the curve holds, and the editor's points after a drag moved
    // one of them (and with equal times, one point, none).
    const std::vector<SEditorPoint> keys = {{0, 0, 0.1f}, {1, 1, 0.9f}, {2, 2, 0.3f}, {3, 4, 0.7f}};
    const std::vector<std::vector<SEditorPoint>> pointSets = {
        {{0, 0, 0.1f}, {1, 1.5f, 0.2f}, {2, 2, 0.3f}, {3, 4, 0.7f}},
        {{5, -1, 1}, {6, 3, 0}, {7, 3, 1}, {8, 5, 0.5f}},
        {{9, 2, 0.4f}},
        {},
    };
    struct Mod {
        u32 op, function;
    } mods[] = {{CURVE_OP_NONE, CURVE_FUNCTION_SINE}, {CURVE_OP_ADD, CURVE_FUNCTION_SINE},
                {CURVE_OP_MULTIPLY, CURVE_FUNCTION_SQUARE}, {CURVE_OP_SUBTRACT, CURVE_FUNCTION_RANDOM}};
    for (u32 type = 0; type < CURVE_TYPE_COUNT; ++type) {
        for (const Mod& m : mods) {
            for (const std::vector<SEditorPoint>& pts : pointSets) {
                CCurve edited, reference;
                for (CCurve* c : {&edited, &reference}) {
                    c->m_type = type;
                    c->m_mod.op = m.op;
                    c->m_mod.function = m.function;
                    c->m_mod.min = -0.25f;
                    c->m_mod.max = 0.5f;
                    c->m_mod.frequency = 0.75f;
                }
                SetKeys(&edited, keys);
                SetKeys(&reference, pts);
                for (float t = -2; t <= 6; t += 0.125f) {
                    ASSERT_EQ(CurveEvaluatePoints(edited, t, u32(pts.size()), pts.data()), reference.Evaluate(t))
                        << "type " << type << " op " << m.op << " points " << pts.size() << " t " << t;
                }
            }
        }
    }
}

TEST(CurvePoints, EveryInterpolationBetweenTwoPoints) {
    // Halfway between (1, 0) and (3, 1) with the neighbours repeated: step
    // holds 0, linear 0.5, the uniform spline 0.5 as well, and a quarter of
    // the way the spline lies below the line. At the second point's own time
    // the step still holds the first value, as it does over the keys.
    const SEditorPoint pts[] = {{1, 1, 0}, {2, 3, 1}};
    struct Case {
        u32 type;
        float t, want;
    } cases[] = {
        {CURVE_TYPE_STEP, 2, 0},       {CURVE_TYPE_LINEAR, 2, 0.5f},   {CURVE_TYPE_SPLINE, 2, 0.5f},
        {CURVE_TYPE_STEP, 2.99f, 0},   {CURVE_TYPE_LINEAR, 1.5f, 0.25f}, {CURVE_TYPE_SPLINE, 1.5f, 0.203125f},
        {CURVE_TYPE_STEP, 3, 0},       {CURVE_TYPE_LINEAR, 0, 0},      {CURVE_TYPE_SPLINE, 7, 1},
    };
    for (const Case& c : cases) {
        CCurve curve;
        curve.m_type = c.type;
        EXPECT_FLOAT_EQ(CurveEvaluatePoints(curve, c.t, 2, pts), c.want) << c.type << " " << c.t;
    }
}
