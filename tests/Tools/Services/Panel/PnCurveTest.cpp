// The curve editor in a panel on the in-memory window backend: the built-in
// evaluation, the view, hit tests and snapping on step, linear and spline
// curves, the drag modes with an owner that applies the edits, the wheel,
// real input through the window, the binding to a timeline, and the pixels.
// Sections:
// [SECTION] Evaluators, the owner and the fixture
// [SECTION] Evaluation, view and point operations
// [SECTION] Hit tests, snapping, drags and hover
// [SECTION] Wheel and real input
// [SECTION] The timeline binding
// [SECTION] Pixels, sampling and far views
// [SECTION] Lifetime, accepted times and repaint regions
#include "Support/TestSupport.h"
#include "Tools/Services/Panel/PnCtlTestSupport.h"

#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "Tools/Services/Panel/PnCtlEdit.h"
#include "Tools/Services/Panel/PnCurve.h"
#include "Tools/Services/Panel/PnTimeline.h"

using namespace NPanel;
using ICurve::CCurve;

// [SECTION] Evaluators, the owner and the fixture
namespace {

// ---- evaluation functions of the three interpolation kinds ----

// The index of the last point at or before t (-1 before the first).
int Before(float t, u32 n, const CurvePoint* p) {
    int i = -1;
    while (i + 1 < int(n) && p[i + 1].time <= t)
        ++i;
    return i;
}

float EvalStep(void*, float t, u32 n, const CurvePoint* p) {
    if (!n)
        return 0;
    int i = Before(t, n, p);
    return p[i < 0 ? 0 : i].value;
}

// Uniform Catmull-Rom between the neighbours, the end points repeated.
float EvalSpline(void*, float t, u32 n, const CurvePoint* p) {
    if (!n)
        return 0;
    int i = Before(t, n, p);
    if (i < 0)
        return p[0].value;
    if (i >= int(n) - 1)
        return p[n - 1].value;
    auto v = [&](int k) { return p[k < 0 ? 0 : k >= int(n) ? n - 1 : k].value; };
    float p0 = v(i - 1), p1 = v(i), p2 = v(i + 1), p3 = v(i + 2);
    float u = (t - p[i].time) / (p[i + 1].time - p[i].time);
    return 0.5f * (2 * p1 + (p2 - p0) * u + (2 * p0 - 5 * p1 + 4 * p2 - p3) * u * u +
                   (3 * p1 - p0 - 3 * p2 + p3) * u * u * u);
}

float EvalLinear(void* user, float t, u32 n, const CurvePoint* p) { return CurveEvalLinear(user, t, n, p); }

// ---- the owner ----

struct Heard {
    int kind;
    std::vector<i32> ids;
    std::vector<PnCurvePos> pos;
};

// What was heard as "kind:id,id" items separated by spaces ("3:1 2:1").
std::string Summary(const std::vector<Heard>& heard) {
    std::string s;
    for (const Heard& h : heard) {
        if (!s.empty())
            s += " ";
        s += std::to_string(h.kind);
        if (h.kind != PN_CURVE_ADD) {
            s += ":";
            for (size_t i = 0; i < h.ids.size(); ++i)
                s += (i ? "," : "") + std::to_string(h.ids[i]);
        }
    }
    return s;
}

// Keeps the points as the authoritative copy when `apply` is set: adds with
// its own ids from 100, deletes on request, stores moves.
struct Owner {
    HCurve curve = nullptr;
    bool apply = true;
    i32 nextId = 100;
    std::vector<Heard> heard;
    static void OnChange(void* user, int kind, void* data) {
        Owner* o = static_cast<Owner*>(user);
        Heard h{kind, {}, {}};
        if (kind == PN_CURVE_ADD) {
            h.pos.push_back(*static_cast<PnCurvePos*>(data));
        } else {
            const PnCurveEdit* e = static_cast<PnCurveEdit*>(data);
            for (u32 i = 0; i < e->count; ++i) {
                h.ids.push_back(e->ids[i]);
                if (e->positions)
                    h.pos.push_back(e->positions[i]);
            }
            if (kind == PN_CURVE_SELECT) {
                EXPECT_EQ(e->positions, nullptr);
            }
        }
        o->heard.push_back(h);
        if (!o->apply)
            return;
        if (kind == PN_CURVE_ADD)
            PnCurveAddPoint(o->curve, o->nextId++, h.pos[0]);
        else if (kind == PN_CURVE_DELETE)
            for (i32 id : h.ids)
                PnCurveRemovePoint(o->curve, id);
    }
};

// A 300 x 160 panel with the editor "curve" at (10, 10), 200 x 101, so that
// at the default view x = 16 t and y = 100 - 100 v.
class PnCurveTest : public PnCtlFixture {
protected:
    void Make(PnCurveEvalFunc eval = nullptr) {
        PanelSetColorScheme(0);
        OpenPanel(300, 160);
        m_owner.curve = PnCurveCreate(m_panel, "curve", nullptr, Owner::OnChange, &m_owner, eval);
        Place("curve", 10, 10, 200, 101);
        Layout();
        m_c = PnCurveFromHandle(m_owner.curve);
    }
    void TearDown() override {
        if (m_owner.curve)
            HandleClose(m_owner.curve);
        PnCtlFixture::TearDown();
    }
    void Reset(std::vector<CurvePoint> points) {
        PnCurveSetPoints(m_owner.curve, points.data(), u32(points.size()));
        const float window[2] = {0, 1}, scales[2] = {16, 64};
        PnCurveSetView(m_owner.curve, 0, window, scales);
        PnCurveEnablePan(m_owner.curve);
        m_owner.heard.clear();
        m_owner.apply = true;
        m_owner.nextId = 100;
        s_notes.clear();
    }
    std::vector<i32> Selection() {
        TArray<i32> ids;
        m_c->GetSelection(&ids);
        return std::vector<i32>(ids.Ptr(), ids.Ptr() + ids.Count());
    }
    std::vector<i32> Ids() {
        u32 n = 0;
        const CurvePoint* p = m_c->SortedPoints(&n);
        std::vector<i32> ids;
        for (u32 i = 0; i < n; ++i)
            ids.push_back(p[i].id);
        return ids;
    }
    Owner m_owner;
    CCurve* m_c = nullptr;
};

}  // namespace

// [SECTION] Evaluation, view and point operations
TEST(PnCurveEval, BuiltInLinear) {
    const CurvePoint one[] = {{1, 2, 0.5f}};
    const CurvePoint two[] = {{1, 1, 0}, {2, 3, 1}};
    const CurvePoint same[] = {{1, 1, 0.25f}, {2, 2, 0.5f}, {3, 2, 0.75f}, {4, 4, 1}};
    struct Case {
        const char* name;
        const CurvePoint* p;
        u32 n;
        float t, want;
    } cases[] = {
        {"no points", nullptr, 0, 5, 0},
        {"one point before", one, 1, -3, 0.5f},
        {"one point after", one, 1, 30, 0.5f},
        {"before the first", two, 2, 0, 0},
        {"at the first", two, 2, 1, 0},
        {"middle", two, 2, 2, 0.5f},
        {"quarter", two, 2, 1.5f, 0.25f},
        {"at the last", two, 2, 3, 1},
        {"after the last", two, 2, 9, 1},
        {"equal times: the earlier point", same, 4, 2, 0.5f},
        {"past equal times", same, 4, 3, 0.875f},
    };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(CurveEvalLinear(nullptr, c.t, c.n, c.p), c.want) << c.name;
}

TEST_F(PnCurveTest, DefaultsViewAndMapping) {
    Make();
    EXPECT_EQ(m_c->GetKind(), PN_KIND_OTHER);
    EXPECT_EQ(m_c->HasPublicHandle(), 1);
    EXPECT_EQ(m_c->GetSize(), (PnSize{200, 101}));
    EXPECT_EQ(m_c->GetTimeline(), nullptr);
    float offset = -1, window[2] = {}, scales[2] = {};
    PnCurveGetView(m_owner.curve, &offset, window, scales);
    EXPECT_EQ(offset, 0);
    EXPECT_EQ(window[0], 0);
    EXPECT_EQ(window[1], 1);
    EXPECT_EQ(scales[0], 16);
    EXPECT_EQ(scales[1], 64);
    EXPECT_EQ(m_c->GetTimeRange().x, 0);
    EXPECT_EQ(m_c->GetTimeRange().y, 0);

    struct Map {
        float t, v;
        i32 x, y;
    } maps[] = {{0, 0, 0, 100}, {1, 1, 16, 0}, {2.5f, 0.5f, 40, 50}, {-1, 0.25f, -16, 75}, {12.5f, -0.1f, 200, 110}};
    for (const Map& m : maps) {
        EXPECT_EQ(m_c->XOfTime(m.t), m.x) << m.t;
        EXPECT_EQ(m_c->YOfValue(m.v), m.y) << m.v;
        EXPECT_FLOAT_EQ(m_c->TimeOfX(m.x), m.t);
        EXPECT_NEAR(m_c->ValueOfY(m.y), m.v, 1e-6);
    }
    // A point far outside the view maps to a clamped column, not a failure.
    const float far[2] = {1024, 64};
    PnCurveSetView(m_owner.curve, -900, window, far);
    EXPECT_EQ(m_c->XOfTime(100000), 0x1FFFFF);

    // The value range sets the window only when it changes.
    Reset({});
    PnCurveSetValueRange(m_owner.curve, 0, 1);
    EXPECT_EQ(m_c->GetValueWindow().x, 0);
    EXPECT_EQ(m_c->GetValueWindow().y, 1);
    PnCurveSetValueRange(m_owner.curve, 0, 2);
    EXPECT_EQ(m_c->GetValueWindow().x, -3);
    EXPECT_EQ(m_c->GetValueWindow().y, 5);
    EXPECT_EQ(m_c->GetValueFactor(), 64);
    // An empty range counts as one unit: the window never collapses.
    PnCurveSetValueRange(m_owner.curve, 3, 3);
    EXPECT_EQ(m_c->GetValueWindow().x, 1);
    EXPECT_EQ(m_c->GetValueWindow().y, 5);

    // A view restored as it was read; one without a value factor takes it
    // from its window.
    const float w2[2] = {-0.2f, 1.2f}, s2[2] = {300, 0};
    PnCurveSetValueRange(m_owner.curve, 0, 1);
    PnCurveSetView(m_owner.curve, -0.2f, w2, s2);
    PnCurveGetView(m_owner.curve, &offset, window, scales);
    EXPECT_FLOAT_EQ(offset, -0.2f);
    EXPECT_FLOAT_EQ(window[0], -0.2f);
    EXPECT_FLOAT_EQ(window[1], 1.2f);
    EXPECT_EQ(scales[0], 300);
    EXPECT_FLOAT_EQ(scales[1], 420);
}

TEST_F(PnCurveTest, PointOperations) {
    Make();
    const CurvePoint pts[] = {{7, 3, 0.5f}, {5, 1, 0.25f}, {6, 2, 0.75f}};
    PnCurveSetPoints(m_owner.curve, pts, 3);
    EXPECT_EQ(Ids(), (std::vector<i32>{5, 6, 7}));
    EXPECT_TRUE(PnCurveHasPoint(m_owner.curve, 6));
    PnCurveMovePoint(m_owner.curve, 5, {4, 0});
    EXPECT_EQ(Ids(), (std::vector<i32>{6, 7, 5}));
    const i32 sel[] = {7, 6};
    PnCurveSelectPoints(m_owner.curve, 2, sel);
    EXPECT_EQ(Selection(), (std::vector<i32>{7, 6}));
    PnCurveRemovePoint(m_owner.curve, 7);
    EXPECT_EQ(Ids(), (std::vector<i32>{6, 5}));
    EXPECT_EQ(Selection(), (std::vector<i32>{6}));
    PnCurveAddPoint(m_owner.curve, 8, {PN_CURVE_TIME_MIN, 1});
    PnCurveAddPoint(m_owner.curve, 9, {PN_CURVE_TIME_MAX, 1});
    EXPECT_EQ(Ids(), (std::vector<i32>{8, 6, 5, 9}));
    PnCurveSetPoints(m_owner.curve, nullptr, 0);
    EXPECT_EQ(Ids(), (std::vector<i32>{}));
    EXPECT_EQ(Selection(), (std::vector<i32>{}));
    EXPECT_FALSE(PnCurveTimeValid(-1000.5f));
    EXPECT_FALSE(PnCurveTimeValid(100001));
    EXPECT_FALSE(PnCurveTimeValid(NAN));
    // No notification for any of these.
    EXPECT_TRUE(m_owner.heard.empty());
    EXPECT_TRUE(s_notes.empty());
}

// [SECTION] Hit tests, snapping, drags and hover
TEST_F(PnCurveTest, HitTestsOnEveryInterpolation) {
    Make();
    // Four points, alternating 0 and 1 one second apart (x 16, 32, 48, 64).
    const CurvePoint pts[] = {{1, 1, 0}, {2, 2, 1}, {3, 3, 0}, {4, 4, 1}};
    struct Kind {
        const char* name;
        PnCurveEvalFunc eval;
        float at2_5;   // the value at t = 2.5 (x = 40)
    } kinds[] = {{"step", EvalStep, 1}, {"linear", EvalLinear, 0.5f}, {"spline", EvalSpline, 0.5f}};
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        PnCurveSetEvalFunc(m_owner.curve, k.eval);
        Reset(std::vector<CurvePoint>(pts, pts + 4));
        // The points, found within 9 pixels on either axis.
        struct PointCase {
            PnPoint at;
            i32 id;
        } pc[] = {{{16, 100}, 1}, {{25, 91}, 1}, {{32, 0}, 2}, {{39, 8}, 2}, {{48, 109}, 3}, {{64, 0}, 4}};
        for (const PointCase& c : pc) {
            ICurve::SHit hit = m_c->HitTest(c.at);
            EXPECT_EQ(hit.what, ICurve::HIT_POINT) << c.at.x << "," << c.at.y;
            EXPECT_EQ(hit.id, c.id) << c.at.x << "," << c.at.y;
        }
        // The line: within 9 rows of the owner's own value at the column.
        EXPECT_FLOAT_EQ(k.eval(nullptr, 2.5f, 4, pts), k.at2_5);
        for (i32 x : {42, 90, 150}) {
            const float v = k.eval(nullptr, x / 16.0f, 4, pts);
            const i32 y = m_c->YOfValue(v);
            ICurve::SHit hit = m_c->HitTest({x, y + 9});
            EXPECT_EQ(hit.what, ICurve::HIT_CURVE) << x;
            EXPECT_FLOAT_EQ(hit.pos.x, x / 16.0f);
            EXPECT_FLOAT_EQ(hit.pos.y, v);
            EXPECT_EQ(m_c->HitTest({x, y - 9}).what, ICurve::HIT_CURVE) << x;
            EXPECT_EQ(m_c->HitTest({x, y + 10}).what, ICurve::HIT_NONE) << x;
            EXPECT_EQ(m_c->HitTest({x, y - 10 < 0 ? y + 12 : y - 10}).what, ICurve::HIT_NONE) << x;
        }
        // The kinds differ where the test looks: the spline overshoots.
        EXPECT_NE(m_c->YOfValue(k.eval(nullptr, 2.25f, 4, pts)), m_c->YOfValue(kinds[(&k - kinds + 1) % 3].eval(
                                                                     nullptr, 2.25f, 4, pts)));
    }
    // Without points the built-in curve is 0: its row gives the curve.
    PnCurveSetEvalFunc(m_owner.curve, nullptr);
    Reset({});
    EXPECT_EQ(m_c->HitTest({100, 100}).what, ICurve::HIT_CURVE);
    EXPECT_EQ(m_c->HitTest({100, 90}).what, ICurve::HIT_NONE);
    m_c->OnMouseDown(PN_BUTTON_LEFT, 0, {100, 95});
    EXPECT_EQ(m_c->GetDragMode(), ICurve::DRAG_CREATE);
    m_c->OnMouseUp(PN_BUTTON_LEFT, 0, {100, 95});
    // One point: its value everywhere.
    Reset({{1, 5, 0.5f}});
    EXPECT_EQ(m_c->HitTest({10, 50}).what, ICurve::HIT_CURVE);
    EXPECT_EQ(m_c->HitTest({190, 45}).what, ICurve::HIT_CURVE);
}

TEST_F(PnCurveTest, Snapping) {
    Make();
    struct Case {
        const char* name;
        float offset, w0, w1;
        PnCurvePos times, values;
        PnPoint at;
        PnCurvePos want;
    } cases[] = {
        // Time range 1..6 at x 16..96, value range 0.2..0.8 at rows 80..20.
        {"time start within 7", 0, 0, 1, {1, 6}, {0.2f, 0.8f}, {23, 40}, {1, 0.6f}},
        {"8 columns is too far", 0, 0, 1, {1, 6}, {0.2f, 0.8f}, {24, 40}, {1.5f, 0.6f}},
        {"time end", 0, 0, 1, {1, 6}, {0.2f, 0.8f}, {90, 40}, {6, 0.6f}},
        {"value minimum", 0, 0, 1, {1, 6}, {0.2f, 0.8f}, {40, 87}, {2.5f, 0.2f}},
        {"value maximum", 0, 0, 1, {1, 6}, {0.2f, 0.8f}, {40, 13}, {2.5f, 0.8f}},
        {"8 rows is too far", 0, 0, 1, {1, 6}, {0.2f, 0.8f}, {40, 88}, {2.5f, 0.12f}},
        {"both", 0, 0, 1, {1, 6}, {0.2f, 0.8f}, {10, 26}, {1, 0.8f}},
        {"no zero without straddling", 0, 0, 1, {1, 6}, {0.2f, 0.8f}, {2, 98}, {0.125f, 0.02f}},
        // Offset -5: time -2..6 at x 48..176, 0 at 80; window -1..1:
        // values -0.5..0.5 at rows 75..25, 0 at 50.
        {"zero time and value", -5, -1, 1, {-2, 6}, {-0.5f, 0.5f}, {85, 56}, {0, 0}},
        {"range end wins over zero", -5, -1, 1, {-2, 2}, {-0.5f, 0.02f}, {80, 50}, {0, 0.02f}},
        {"off zero", -5, -1, 1, {-2, 6}, {-0.5f, 0.5f}, {88, 58}, {0.5f, -0.16f}},
    };
    for (const Case& c : cases) {
        const float window[2] = {c.w0, c.w1}, scales[2] = {16, 64};
        PnCurveSetView(m_owner.curve, c.offset, window, scales);
        PnCurveSetTimeRange(m_owner.curve, c.times.x, c.times.y);
        m_c->SetValueRange(c.values.x, c.values.y);
        PnCurveSetView(m_owner.curve, c.offset, window, scales);
        PnCurvePos p = m_c->SnapAt(c.at);
        EXPECT_FLOAT_EQ(p.x, c.want.x) << c.name;
        EXPECT_NEAR(p.y, c.want.y, 1e-6) << c.name;
    }
}

TEST_F(PnCurveTest, DragModesWithTheOwner) {
    Make();
    // Points in the order 3, 2, 1: p1 (2, 0.2) at (32, 80), p2 (4, 0.8) at
    // (64, 20), p3 (8, 0.5) at (128, 50). The curve at x 48 is at row 50.
    const std::vector<CurvePoint> start = {{3, 8, 0.5f}, {2, 4, 0.8f}, {1, 2, 0.2f}};
    PnCurveSetTimeRange(m_owner.curve, 0, 10);
    enum Op { DOWN, MOVE, UP };
    struct Step {
        Op op;
        int button;
        PnPoint at;
        int mods;
    };
    struct Want {
        i32 id;
        float t, v;
    };
    struct Case {
        const char* name;
        std::vector<i32> selected;
        bool apply, noPan;
        std::vector<Step> steps;
        int modeAfterDown;
        bool timer;
        std::string heard;
        std::vector<Want> points;   // checked positions (t < -999: absent)
        std::vector<i32> selection;
        std::vector<PnCurvePos> positions;   // of the last change heard
    } cases[] = {
        {"drag a point",
         {}, true, false,
         {{DOWN, PN_BUTTON_LEFT, {32, 80}, 0}, {MOVE, 0, {40, 70}, 0}, {UP, PN_BUTTON_LEFT, {40, 70}, 0}},
         ICurve::DRAG_POINTS, true, "3:1 2:1", {{1, 2.5f, 0.3f}}, {1}, {{2.5f, 0.3f}}},
        {"create on the curve, released near the time range's start",
         {2}, true, false,
         {{DOWN, PN_BUTTON_LEFT, {48, 50}, 0}, {MOVE, 0, {5, 60}, 0}, {UP, PN_BUTTON_LEFT, {5, 60}, 0}},
         ICurve::DRAG_CREATE, true, "3:-1 0", {{100, 0, 0.4f}, {-1, -1000, 0}}, {}, {{0, 0.4f}}},
        {"right click on the curve",
         {}, true, false,
         {{DOWN, PN_BUTTON_RIGHT, {48, 50}, 0}, {UP, PN_BUTTON_RIGHT, {48, 50}, 0}},
         ICurve::DRAG_NONE, false, "", {{-1, -1000, 0}, {1, 2, 0.2f}}, {}, {}},
        {"right click on a point asks to delete the selection",
         {2, 3}, false, false,
         {{DOWN, PN_BUTTON_RIGHT, {32, 80}, 0}, {UP, PN_BUTTON_RIGHT, {32, 80}, 0}},
         ICurve::DRAG_POINTS, false, "1:2,3", {{1, 2, 0.2f}, {2, 4, 0.8f}, {3, 8, 0.5f}}, {},
         {{4, 0.8f}, {8, 0.5f}}},
        {"the owner deletes",
         {2, 3}, true, false,
         {{DOWN, PN_BUTTON_RIGHT, {32, 80}, 0}, {UP, PN_BUTTON_RIGHT, {32, 80}, 0}},
         ICurve::DRAG_POINTS, false, "1:2,3", {{1, 2, 0.2f}, {2, -1000, 0}, {3, -1000, 0}}, {}, {}},
        {"right click on a point with nothing selected",
         {}, true, false,
         {{DOWN, PN_BUTTON_RIGHT, {32, 80}, 0}, {UP, PN_BUTTON_RIGHT, {32, 80}, 0}},
         ICurve::DRAG_POINTS, false, "1:", {{1, 2, 0.2f}}, {}, {}},
        {"a right drag moves the selection",
         {1}, false, false,
         {{DOWN, PN_BUTTON_RIGHT, {64, 20}, 0}, {MOVE, 0, {72, 30}, 0}, {UP, PN_BUTTON_RIGHT, {72, 30}, 0}},
         ICurve::DRAG_POINTS, false, "1:1", {{1, 2.5f, 0.1f}, {2, 4, 0.8f}}, {}, {{2.5f, 0.1f}}},
        {"clicking a selected point keeps the selection and drags it",
         {1, 2}, true, false,
         {{DOWN, PN_BUTTON_LEFT, {32, 80}, 0}, {MOVE, 0, {48, 80}, 0}, {UP, PN_BUTTON_LEFT, {48, 80}, 0}},
         ICurve::DRAG_POINTS, true, "2:1,2", {{1, 3, 0.2f}, {2, 5, 0.8f}, {3, 8, 0.5f}}, {1, 2},
         {{3, 0.2f}, {5, 0.8f}}},
        {"clicking an unselected point replaces the selection",
         {2, 3}, true, false,
         {{DOWN, PN_BUTTON_LEFT, {32, 80}, 0}, {UP, PN_BUTTON_LEFT, {32, 80}, 0}},
         ICurve::DRAG_POINTS, true, "3:1 2:1", {{1, 2, 0.2f}}, {1}, {{2, 0.2f}}},
        // A hand that clicks moves the mouse a pixel or two (or reports a
        // motion where it pressed): the point keeps its time and value.
        {"a click with a tremble selects without moving",
         {}, true, false,
         {{DOWN, PN_BUTTON_LEFT, {32, 80}, 0}, {MOVE, 0, {32, 80}, 0}, {MOVE, 0, {34, 78}, 0},
          {MOVE, 0, {31, 81}, 0}, {UP, PN_BUTTON_LEFT, {31, 81}, 0}},
         ICurve::DRAG_POINTS, true, "3:1 2:1", {{1, 2, 0.2f}}, {1}, {{2, 0.2f}}},
        {"a drag that starts with a tremble moves with the mouse",
         {}, true, false,
         {{DOWN, PN_BUTTON_LEFT, {32, 80}, 0}, {MOVE, 0, {33, 80}, 0}, {MOVE, 0, {40, 70}, 0},
          {MOVE, 0, {33, 81}, 0}, {UP, PN_BUTTON_LEFT, {33, 81}, 0}},
         ICurve::DRAG_POINTS, true, "3:1 2:1", {{1, 2.0625f, 0.19f}}, {1}, {{2.0625f, 0.19f}}},
        {"Shift locks the value when the motion is mostly in time",
         {}, true, false,
         {{DOWN, PN_BUTTON_LEFT, {32, 80}, 0}, {MOVE, 0, {60, 76}, PN_MOUSEMOD_SHIFT},
          {UP, PN_BUTTON_LEFT, {60, 76}, PN_MOUSEMOD_SHIFT}},
         ICurve::DRAG_POINTS, true, "3:1 2:1", {{1, 3.75f, 0.2f}}, {1}, {{3.75f, 0.2f}}},
        {"Shift locks the time when the motion is mostly in value",
         {}, true, false,
         {{DOWN, PN_BUTTON_LEFT, {32, 80}, 0}, {MOVE, 0, {60, 76}, 0}, {MOVE, 0, {34, 40}, PN_MOUSEMOD_SHIFT},
          {UP, PN_BUTTON_LEFT, {34, 40}, 0}},
         ICurve::DRAG_POINTS, true, "3:1 2:1", {{1, 2, 0.6f}}, {1}, {{2, 0.6f}}},
        {"a band selects in the order the points were added",
         {}, true, false,
         {{DOWN, PN_BUTTON_LEFT, {20, 5}, 0}, {MOVE, 0, {70, 90}, 0}, {UP, PN_BUTTON_LEFT, {70, 90}, 0}},
         ICurve::DRAG_BAND, true, "3:2,1", {{1, 2, 0.2f}}, {2, 1}, {}},
        {"a band drawn upwards and to the left",
         {}, true, false,
         {{DOWN, PN_BUTTON_LEFT, {140, 60}, 0}, {UP, PN_BUTTON_LEFT, {100, 40}, 0}},
         ICurve::DRAG_BAND, true, "3:3", {}, {3}, {}},
        {"an empty band after a selection empties it",
         {3}, true, false,
         {{DOWN, PN_BUTTON_LEFT, {20, 5}, 0}, {UP, PN_BUTTON_LEFT, {25, 10}, 0}},
         ICurve::DRAG_BAND, true, "3:", {}, {}, {}},
        {"an empty band with nothing selected says nothing",
         {}, true, false,
         {{DOWN, PN_BUTTON_LEFT, {20, 5}, 0}, {UP, PN_BUTTON_LEFT, {25, 10}, 0}},
         ICurve::DRAG_BAND, true, "", {}, {}, {}},
        {"a right band does nothing",
         {3}, true, false,
         {{DOWN, PN_BUTTON_RIGHT, {20, 5}, 0}, {UP, PN_BUTTON_RIGHT, {70, 90}, 0}},
         ICurve::DRAG_BAND, false, "", {}, {3}, {}},
        {"the middle button pans",
         {}, true, false,
         {{DOWN, PN_BUTTON_MIDDLE, {32, 80}, 0}, {MOVE, 0, {48, 90}, 0}, {UP, PN_BUTTON_MIDDLE, {48, 90}, 0}},
         ICurve::DRAG_PAN, false, "", {{1, 2, 0.2f}}, {}, {}},
        {"with panning disabled the middle button drags",
         {}, true, true,
         {{DOWN, PN_BUTTON_MIDDLE, {32, 80}, 0}, {MOVE, 0, {40, 70}, 0}, {UP, PN_BUTTON_MIDDLE, {40, 70}, 0}},
         ICurve::DRAG_POINTS, true, "3:1 2:1", {{1, 2.5f, 0.3f}}, {1}, {{2.5f, 0.3f}}},
        {"a second button during a drag is ignored",
         {}, true, false,
         {{DOWN, PN_BUTTON_LEFT, {48, 50}, 0}, {DOWN, PN_BUTTON_RIGHT, {48, 50}, 0},
          {UP, PN_BUTTON_RIGHT, {48, 50}, 0}, {UP, PN_BUTTON_LEFT, {48, 50}, 0}},
         ICurve::DRAG_CREATE, true, "3:-1 0", {{100, 3, 0.5f}, {-1, -1000, 0}}, {}, {{3, 0.5f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset(start);
        PnCurveSetValueRange(m_owner.curve, 0, 1);
        if (c.noPan)
            PnCurveDisablePan(m_owner.curve);
        PnCurveSelectPoints(m_owner.curve, u32(c.selected.size()), c.selected.data());
        m_owner.apply = c.apply;
        bool first = true;
        for (const Step& s : c.steps) {
            switch (s.op) {
            case DOWN:
                m_c->OnMouseDown(s.button, s.mods, s.at);
                if (first) {
                    EXPECT_EQ(m_c->GetDragMode(), c.modeAfterDown);
                    EXPECT_EQ(m_c->IsTimerRunning(), c.timer);
                    EXPECT_EQ(CControl::GetCapture(), m_c);
                }
                first = false;
                break;
            case MOVE: m_c->OnMouseMove(s.mods, s.at); break;
            case UP: m_c->OnMouseUp(s.button, s.mods, s.at); break;
            }
        }
        EXPECT_EQ(Summary(m_owner.heard), c.heard);
        // Each change is followed by the control's own notification.
        EXPECT_EQ(s_notes, std::vector<std::string>(m_owner.heard.size(), "curve:1"));
        EXPECT_EQ(m_c->GetDragMode(), ICurve::DRAG_NONE);
        EXPECT_FALSE(m_c->IsTimerRunning());
        EXPECT_EQ(CControl::GetCapture(), nullptr);
        EXPECT_FALSE(m_c->GetFlags() & ICurve::FLAG_BAND);
        for (const Want& w : c.points) {
            PnCurvePos p = {0, 0};
            bool has = m_c->GetPoint(w.id, &p);
            EXPECT_EQ(has, w.t > -999) << w.id;
            if (has && w.t > -999) {
                EXPECT_NEAR(p.x, w.t, 1e-5) << w.id;
                EXPECT_NEAR(p.y, w.v, 1e-5) << w.id;
            }
        }
        EXPECT_EQ(Selection(), c.selection);
        if (!c.positions.empty()) {
            const std::vector<PnCurvePos>& got = m_owner.heard.back().pos;
            ASSERT_EQ(got.size(), c.positions.size());
            for (size_t i = 0; i < got.size(); ++i) {
                EXPECT_NEAR(got[i].x, c.positions[i].x, 1e-5) << i;
                EXPECT_NEAR(got[i].y, c.positions[i].y, 1e-5) << i;
            }
        }
    }
    // The pan moved the view with the mouse.
    Reset(start);
    m_c->OnMouseDown(PN_BUTTON_MIDDLE, 0, {100, 50});
    m_c->OnMouseMove(0, {116, 60});
    m_c->OnMouseUp(PN_BUTTON_MIDDLE, 0, {116, 60});
    EXPECT_FLOAT_EQ(m_c->GetTimeOffset(), -1);
    EXPECT_FLOAT_EQ(m_c->GetValueWindow().x, 0.1f);
    EXPECT_FLOAT_EQ(m_c->GetValueWindow().y, 1.1f);
}

TEST_F(PnCurveTest, HoverTracksThePointUnderTheMouse) {
    Make();
    Reset({{1, 2, 0.2f}, {2, 4, 0.8f}});
    struct Case {
        PnPoint at;
        i32 hovered;
    } cases[] = {{{33, 79}, 1}, {{40, 79}, 1}, {{64, 22}, 2}, {{100, 5}, -99}, {{32, 80}, 1}};
    for (const Case& c : cases) {
        m_c->OnMouseMove(0, c.at);
        EXPECT_EQ(m_c->GetHovered(-99), c.hovered) << c.at.x;
    }
    // Removing the hovered point drops it.
    PnCurveRemovePoint(m_owner.curve, 1);
    EXPECT_EQ(m_c->GetHovered(-99), -99);
    EXPECT_TRUE(m_owner.heard.empty());
}

// [SECTION] Wheel and real input
TEST_F(PnCurveTest, WheelZoomsAroundTheMouse) {
    Make();
    struct Case {
        const char* name;
        float scale, factor;   // before
        int delta, mods;
        PnPoint at;
        float wantScale, wantFactor;
    } cases[] = {
        {"one notch in", 16, 64, 120, 0, {80, 50}, 24, 64},
        {"one notch out", 16, 64, -120, 0, {80, 30}, 16 / 1.5f, 64},
        {"two notches", 16, 64, 240, 0, {10, 90}, 48, 64},
        {"half a notch still zooms in", 16, 64, 60, 0, {80, 50}, 16 * std::sqrt(1.5f), 64},
        {"at the largest scale", 1024, 64, 120, 0, {64, 50}, 1024, 64},
        {"clamped to the largest", 1000, 64, 120, 0, {64, 50}, 1024, 64},
        {"at the smallest scale", 1, 64, -120, 0, {64, 50}, 1, 64},
        {"Control: the value factor", 16, 64, 120, PN_MOUSEMOD_CTRL, {80, 20}, 16, 64 / 1.5f},
        {"Control out", 16, 64, -240, PN_MOUSEMOD_CTRL, {80, 70}, 16, 64 * 3},
        {"Control at the largest factor", 16, 2048, -120, PN_MOUSEMOD_CTRL, {80, 70}, 16, 2048},
        {"Control at the smallest factor", 16, 1.0f / 256, 120, PN_MOUSEMOD_CTRL, {80, 70}, 16, 1.0f / 256},
        {"no delta", 16, 64, 0, 0, {80, 50}, 16, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const float window[2] = {0, 1}, scales[2] = {c.scale, c.factor};
        PnCurveSetView(m_owner.curve, 2, window, scales);
        const float t = m_c->TimeOfX(c.at.x), v = m_c->ValueOfY(c.at.y);
        m_c->OnMouseWheel(c.delta, c.mods, c.at);
        EXPECT_FLOAT_EQ(m_c->GetScale(), c.wantScale);
        EXPECT_FLOAT_EQ(m_c->GetValueFactor(), c.wantFactor);
        EXPECT_NEAR(m_c->TimeOfX(c.at.x), t, 1e-4);
        EXPECT_NEAR(m_c->ValueOfY(c.at.y), v, 1e-5);
        // The window's span follows the scales.
        const PnCurvePos w = m_c->GetValueWindow();
        if (c.delta) {
            EXPECT_NEAR(w.y - w.x, c.wantFactor / c.wantScale, 1e-5);
        }
    }
    EXPECT_TRUE(m_owner.heard.empty());
}

TEST_F(PnCurveTest, RealInputThroughTheWindow) {
    Make();
    Reset({{1, 2, 0.2f}, {2, 4, 0.8f}});
    // Drag point 1 from (32, 80) to (48, 60) with the left button; the
    // editor sits at (10, 10) in the panel.
    MoveTo({42, 90});
    Button(true);
    MoveTo({58, 70});
    Button(false);
    EXPECT_EQ(Summary(m_owner.heard), "3:1 2:1");
    EXPECT_EQ(s_notes, (std::vector<std::string>{"curve:1", "curve:1"}));
    PnCurvePos p = {};
    ASSERT_TRUE(m_c->GetPoint(1, &p));
    EXPECT_FLOAT_EQ(p.x, 3);
    EXPECT_FLOAT_EQ(p.y, 0.4f);
    // A right click on it asks to delete it; the owner does.
    m_owner.heard.clear();
    MoveTo({58, 70});
    Button(true, 2);
    Button(false, 2);
    EXPECT_EQ(Summary(m_owner.heard), "1:1");
    EXPECT_FALSE(PnCurveHasPoint(m_owner.curve, 1));
    // A click on the curve adds a point where it is released.
    m_owner.heard.clear();
    Click({10 + 96, 10 + 20});
    EXPECT_EQ(Summary(m_owner.heard), "3:-1 0");
    ASSERT_TRUE(m_c->GetPoint(100, &p));
    EXPECT_FLOAT_EQ(p.x, 6);
    EXPECT_FLOAT_EQ(p.y, 0.8f);
    // Shift held on the keyboard locks a drag to one axis: mostly in time,
    // so the value stays.
    m_owner.heard.clear();
    MoveTo({10 + 104, 10 + 28});   // 8 pixels off: not a double click
    Button(true);
    Key(VK_SHIFT, true, false);
    MoveTo({10 + 130, 10 + 26});
    Button(false);
    Key(VK_SHIFT, false, true);
    EXPECT_EQ(Summary(m_owner.heard), "3:100 2:100");
    ASSERT_TRUE(m_c->GetPoint(100, &p));
    EXPECT_FLOAT_EQ(p.x, 130 / 16.0f);
    EXPECT_FLOAT_EQ(p.y, 0.8f);
    // The wheel over column 80 zooms in by one notch.
    MoveTo({90, 60});
    PortInputSendWheel(120);
    PumpAll();
    EXPECT_FLOAT_EQ(m_c->GetScale(), 24);
    EXPECT_NEAR(m_c->TimeOfX(80), 5, 1e-5);
    // Keys change nothing: the editor takes no keyboard input.
    Key(VK_DELETE);
    Key(VK_LEFT);
    EXPECT_TRUE(PnCurveHasPoint(m_owner.curve, 100));
    EXPECT_FLOAT_EQ(m_c->GetScale(), 24);
}

// [SECTION] The timeline binding
TEST_F(PnCurveTest, BoundToATimeline) {
    PanelSetColorScheme(0);
    OpenPanel(500, 300);
    HTimeline tl = PnTimelineCreate(m_panel, "tl", nullptr, nullptr, nullptr);
    CTimeline* t = PnTimelineFromHandle(tl);
    m_owner.curve = PnCurveCreate(m_panel, "curve", "tl", Owner::OnChange, &m_owner, nullptr);
    PanelPlace(m_panel, "curve", PLACE_MIN + 160, PLACE_MIN, PLACE_MAX, PLACE_MAX);
    m_c = PnCurveFromHandle(m_owner.curve);
    EXPECT_EQ(m_c->GetTimeline(), nullptr);   // not before it has a size
    PanelFromHandle(m_panel)->LayoutAll();
    t->LayoutAll();
    ASSERT_EQ(m_c->GetTimeline(), t);
    EXPECT_EQ(m_c->GetSize(), (PnSize{399, 249}));

    struct Case {
        const char* name;
        void (*act)(HTimeline tl, CTimeline* t, CCurve* c);
        bool keepsMiddle = false;
        int scrolls = 0;
    } cases[] = {
        {"time", [](HTimeline tl, CTimeline*, CCurve*) { PnTimelineSetTime(tl, 3.5f); }},
        {"zoom", [](HTimeline tl, CTimeline*, CCurve*) { PnTimelineSetZoom(tl, 32); }, true},
        {"offset", [](HTimeline tl, CTimeline*, CCurve*) { PnTimelineSetOffset(tl, 2.25f); }},
        {"ruler drag", [](HTimeline, CTimeline* t, CCurve*) {
             t->OnMouseDown(PN_BUTTON_LEFT, 0, {200, 20});
             t->OnMouseMove(0, {136, 20});
             t->OnMouseUp(PN_BUTTON_LEFT, 0, {136, 20});
         }},
        {"the editor's wheel", [](HTimeline, CTimeline*, CCurve* c) { c->OnMouseWheel(120, 0, {40, 100}); }},
        {"the editor's wheel out", [](HTimeline, CTimeline*, CCurve* c) { c->OnMouseWheel(-360, 0, {300, 10}); }},
        {"the editor's pan", [](HTimeline, CTimeline*, CCurve* c) {
             c->OnMouseDown(PN_BUTTON_MIDDLE, 0, {100, 100});
             c->OnMouseMove(0, {20, 100});
             c->OnMouseUp(PN_BUTTON_MIDDLE, 0, {20, 100});
         }},
        {"auto-scroll right", [](HTimeline, CTimeline*, CCurve* c) {
             c->OnMouseDown(PN_BUTTON_LEFT, 0, {100, 5});
             c->OnMouseMove(0, {420, 5});
             c->AutoScrollTick();
             c->AutoScrollTick();
             c->OnMouseUp(PN_BUTTON_LEFT, 0, {420, 5});
         }, false, 2},
        {"auto-scroll left", [](HTimeline, CTimeline*, CCurve* c) {
             c->OnMouseDown(PN_BUTTON_LEFT, 0, {100, 5});
             c->OnMouseMove(0, {-3, 5});
             c->AutoScrollTick();
             c->OnMouseUp(PN_BUTTON_LEFT, 0, {-3, 5});
         }, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const float offsetBefore = t->GetOffset();
        const float middle = m_c->ValueOfY(249 / 2);
        c.act(tl, t, m_c);
        EXPECT_EQ(m_c->GetScale(), t->GetZoom());
        EXPECT_EQ(m_c->GetTimeOffset(), t->GetOffset());
        EXPECT_EQ(m_c->GetCursorTime(), t->GetTime());
        EXPECT_NEAR(m_c->GetValueWindow().y - m_c->GetValueWindow().x, 64 / m_c->GetScale(), 1e-5);
        if (c.keepsMiddle) {   // a zoom from the timeline keeps the middle row's value
            EXPECT_NEAR(m_c->ValueOfY(249 / 2), middle, 1e-5);
        }
        if (c.scrolls) {   // each tick scrolls by 20 pixels
            EXPECT_FLOAT_EQ(t->GetOffset(), offsetBefore + float(c.scrolls) * 20 / t->GetZoom());
        }
    }
    EXPECT_EQ(m_c->GetCursorTime(), 3.5f);
    // The editor's wheel keeps the time under its mouse column.
    const float before = m_c->TimeOfX(40);
    m_c->OnMouseWheel(120, 0, {40, 100});
    EXPECT_NEAR(m_c->TimeOfX(40), before, 1e-4);
    EXPECT_EQ(t->GetZoom(), m_c->GetScale());

    // The timeline goes first: the editor forgets it and ticks do nothing.
    HandleClose(tl);
    EXPECT_EQ(m_c->GetTimeline(), nullptr);
    const float offset = m_c->GetTimeOffset();
    m_c->OnMouseMove(0, {420, 5});
    m_c->AutoScrollTick();
    EXPECT_EQ(m_c->GetTimeOffset(), offset);
}

// The curve editor's layout: a timeline over the window, a panel of edit
// fields at its left and the curve beside them; the window's callback hears
// the keys no control takes. After a click into a field, a click anywhere
// that takes no keyboard (the curve, the ruler, the fields' empty area) gives
// the keys back to the window; a click in the field keeps them there.
TEST_F(PnCurveTest, AClickOutsideTheFieldsGivesTheKeysBackToTheWindow) {
    PanelSetColorScheme(0);
    std::vector<int> keys;
    m_panel = PanelCreate(
        u"editor", 500, 300,
        [](void* user, int id, int* args) {
            if (id == EVENT_KEYDOWN)
                static_cast<std::vector<int>*>(user)->push_back(args[0]);
        },
        &keys, 0, nullptr);
    PumpAll();
    HTimeline tl = PnTimelineCreate(m_panel, "tl", nullptr, nullptr, nullptr);
    PanelPlace(m_panel, "tl", PLACE_MIN, PLACE_MIN, PLACE_MAX, PLACE_MAX);
    HPanel left = PanelAddPanel(m_panel, nullptr, nullptr, "left", "tl");
    wchar text[16] = u"1.5";
    PanelAddEdit(left, "time", nullptr, 16, text, 0);
    PanelPlace(left, "time", PLACE_MIN + 10, PLACE_MIN + 10, PLACE_MIN + 150, PLACE_MIN + 24);
    m_owner.curve = PnCurveCreate(m_panel, "curve", "tl", Owner::OnChange, &m_owner, nullptr);
    PanelPlace(m_panel, "left", PLACE_MIN, PLACE_MIN, PLACE_MIN + 160, PLACE_MAX);
    PanelPlace(m_panel, "curve", PLACE_MIN + 160, PLACE_MIN, PLACE_MAX, PLACE_MAX);
    PnTimelineSetOrigin(tl, 160);
    PanelFromHandle(m_panel)->LayoutAll();
    PnTimelineFromHandle(tl)->LayoutAll();
    PanelFromHandle(left)->LayoutAll();
    PumpAll();
    m_c = PnCurveFromHandle(m_owner.curve);
    CControl* edit = PanelFromHandle(left)->FindControl("time");
    ASSERT_NE(edit, nullptr);
    const PnPoint field = {edit->GetWindowOffset().x + 20, edit->GetWindowOffset().y + 7};
    const PnPoint curve = m_c->GetWindowOffset();
    const PnPoint area = PanelFromHandle(left)->GetWindowOffset();
    ASSERT_GT(curve.y, 30);   // below the ruler
    const struct {
        const char* name;
        PnPoint at;
    } cases[] = {
        {"the curve's area", {curve.x + 150, curve.y + 20}},
        {"the timeline's ruler", {curve.x + 100, 10}},
        {"the fields' empty area", {area.x + 80, area.y + 200}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Click(field);
        ASSERT_EQ(CControl::GetFocus(), edit);
        keys.clear();
        Key(VK_HOME);
        Key(VK_SPACE);
        EXPECT_EQ(keys, std::vector<int>{});
        // A second click in the field (far enough not to be a double click).
        Click({field.x + 40, field.y});
        EXPECT_EQ(CControl::GetFocus(), edit);
        Click(c.at);
        EXPECT_EQ(CControl::GetFocus(), nullptr);
        Key(VK_HOME);
        Key(VK_SPACE);
        EXPECT_EQ(keys, (std::vector<int>{PN_KEY_HOME, PN_KEY_SPACE}));
    }
    HandleClose(m_owner.curve);
    m_owner.curve = nullptr;
    HandleClose(left);
    HandleClose(tl);
}

TEST_F(PnCurveTest, EditorReleasedBeforeItsTimeline) {
    OpenPanel(500, 300);
    HTimeline tl = PnTimelineCreate(m_panel, "tl", nullptr, nullptr, nullptr);
    HCurve curve = PnCurveCreate(m_panel, "curve", "tl", nullptr, nullptr, nullptr);
    PanelPlace(m_panel, "curve", PLACE_MIN + 160, PLACE_MIN, PLACE_MAX, PLACE_MAX);
    PanelFromHandle(m_panel)->LayoutAll();
    PnTimelineFromHandle(tl)->LayoutAll();
    ASSERT_TRUE(PnCurveFromHandle(curve)->GetTimeline());
    PnCurveAddPoint(curve, 1, {1, 1});
    HandleClose(curve);
    EXPECT_FALSE(PanelHasControl(m_panel, "curve"));
    // The timeline has no listener left pointing at the editor.
    PnTimelineSetTime(tl, 4);
    PnTimelineSetZoom(tl, 64);
    HandleClose(tl);
}

// [SECTION] Pixels, sampling and far views
TEST_F(PnCurveTest, Pixels) {
    Make();
    // Offset -2 and window -1..1: x = 16 (t + 2), y = 50 - 50 v. Time range
    // 1..4 at x 48..96, value range 0..0.5 at rows 50..25.
    PnCurveSetTimeRange(m_owner.curve, 1, 4);
    PnCurveSetValueRange(m_owner.curve, 0, 0.5f);
    const float window[2] = {-1, 1}, scales[2] = {16, 64};
    PnCurveSetView(m_owner.curve, -2, window, scales);
    // Flat at -0.6 (row 80) up to x 112, then up to 0.6 (row 20) at x 176.
    const CurvePoint pts[] = {{1, 1, -0.6f}, {2, 5, -0.6f}, {3, 7, -0.2f}, {4, 9, 0.6f}};
    PnCurveSetPoints(m_owner.curve, pts, 4);
    const i32 sel[] = {3};
    PnCurveSelectPoints(m_owner.curve, 1, sel);
    m_c->OnMouseMove(0, {176, 20});   // hovers point 4
    ASSERT_EQ(m_c->GetHovered(-1), 4);
    EXPECT_EQ(m_c->TimeStep(), 4);
    EXPECT_EQ(m_c->ValueStep(), 2);

    const PnColor c0 = PanelGetColor(0), c1 = PanelGetColor(1), c3 = PanelGetColor(3), c4 = PanelGetColor(4);
    auto plus = [&](u32 n) { return PnColorAdd(c3, n * 0x01010101u); };
    struct Case {
        const char* name;
        i32 x, y;
        PnColor want;
    } cases[] = {
        {"background", 20, 40, c3},
        {"range band", 70, 40, plus(0x28)},
        {"time grid line at t 8", 160, 60, plus(0x14)},
        {"minor value line at -0.5", 20, 75, plus(0x0A)},
        {"minor value line at 0.5 under the range bound", 20, 25, plus(0x19)},
        {"range bound column at t 4", 97, 40, plus(0x19)},
        {"range bound column over the grid line", 96, 40, plus(0x19)},
        {"range bound row at 0.5", 120, 24, plus(0x19)},
        {"zero row", 20, 52, plus(0x1E)},
        {"zero column", 30, 10, plus(0x1E)},
        {"cursor at time 0 inverts the zero column", 32, 10, PnColor(0xFF000000u | (~plus(0x1E) & 0xFFFFFF))},
        {"curve", 80, 80, c4},
        {"curve after the last point", 190, 20, c4},
        {"point square", 111, 79, c1},
        {"point square's top left", 110, 78, c1},
        {"right of the point square", 114, 79, c4},
        {"selected point", 146, 57, c4},
        {"selected point below the curve", 147, 63, c4},
        {"hovered point", 178, 17, c0},
    };
    const CGdiSurface* s = PaintAll();
    for (const Case& c : cases)
        EXPECT_EQ(Px(s, 10 + c.x, 10 + c.y), c.want) << c.name;
    // Value labels at the right edge, one per major line: "0" at row 50.
    int labelPixels = 0;
    for (i32 y = 40; y < 62; ++y)
        for (i32 x = 180; x < 197; ++x)
            labelPixels += Px(s, 10 + x, 10 + y) == c1;
    EXPECT_GT(labelPixels, 3);
    // Nothing of the label beyond 4 columns from the edge.
    for (i32 y = 40; y < 62; ++y)
        for (i32 x = 197; x < 200; ++x)
            EXPECT_NE(Px(s, 10 + x, 10 + y), c1) << x << "," << y;

    // A rubber band in progress inverts its rectangle.
    m_c->OnMouseDown(PN_BUTTON_LEFT, 0, {5, 92});
    m_c->OnMouseMove(0, {25, 99});
    s = PaintAll();
    EXPECT_EQ(Px(s, 10 + 15, 10 + 95), PnColor(0xFF000000u | (~c3 & 0xFFFFFF)));
    EXPECT_EQ(Px(s, 10 + 40, 10 + 95), c3);
    m_c->OnMouseUp(PN_BUTTON_LEFT, 0, {25, 99});
    s = PaintAll();
    EXPECT_EQ(Px(s, 10 + 15, 10 + 95), c3);
}

namespace {

int g_evalCalls = 0, g_overlayCalls = 0;
u32 g_seenCount = 0;

float CountingEval(void* user, float t, u32 n, const CurvePoint* p) {
    ++g_evalCalls;
    g_seenCount = n;
    return CurveEvalLinear(user, t, n, p);
}

float ConstantOverlay(void*, float, u32, const CurvePoint*) {
    ++g_overlayCalls;
    return 0.8f;
}

}  // namespace

TEST_F(PnCurveTest, OneSamplePerColumnAndTheOverlay) {
    Make(CountingEval);
    Reset({{1, 1, -0.6f}, {2, 5, -0.6f}});
    PnCurveSetOverlayFunc(m_owner.curve, ConstantOverlay);
    const float window[2] = {-1, 1}, scales[2] = {16, 64};
    PnCurveSetView(m_owner.curve, -2, window, scales);
    g_evalCalls = g_overlayCalls = 0;
    const CGdiSurface* s = PaintAll();
    EXPECT_EQ(g_evalCalls, 200);
    EXPECT_EQ(g_overlayCalls, 200);
    EXPECT_EQ(g_seenCount, 2u);
    // The overlay (0.8 at row 10) behind the curve (-0.6 at row 80).
    const PnColor c3 = PanelGetColor(3);
    EXPECT_EQ(Px(s, 10 + 20, 10 + 10), PnColorAdd(c3, 0x78787878u));
    EXPECT_EQ(Px(s, 10 + 20, 10 + 80), PanelGetColor(4));
    // Without the overlay nothing is drawn there.
    PnCurveSetOverlayFunc(m_owner.curve, nullptr);
    s = PaintAll();
    EXPECT_EQ(Px(s, 10 + 20, 10 + 10), c3);
}

TEST_F(PnCurveTest, FarViewsAndDegenerateSettingsPaint) {
    Make();
    // Legal points at the ends of the time range at the largest scale, seen
    // from far away and from close by: the rounding holds, the grid loops end.
    Reset({{1, PN_CURVE_TIME_MIN, 0.5f}, {2, PN_CURVE_TIME_MAX, 0.5f}, {3, 3, 1e30f}});
    PnCurveSetTimeRange(m_owner.curve, -1000, 100000);
    PnCurveSetValueRange(m_owner.curve, -1e30f, 1e30f);
    struct View {
        float offset, w0, w1, scale, factor;
    } views[] = {
        {0, 0, 1, 1024, 64},        {99999.9f, 0, 1, 1024, 64}, {-1e9f, 0, 1, 1024, 64},
        {1e12f, -1e20f, 1e20f, 1, 2048}, {5, 1, 1, 16, 64},    // a window without span
        {5, 0, 1, 16, 1.0f / 256},
    };
    for (const View& v : views) {
        const float window[2] = {v.w0, v.w1}, scales[2] = {v.scale, v.factor};
        PnCurveSetView(m_owner.curve, v.offset, window, scales);
        PaintAll();
        m_c->OnMouseMove(0, {100, 50});
        m_c->OnMouseWheel(120, 0, {100, 50});
        m_c->OnMouseWheel(-120, PN_MOUSEMOD_CTRL, {100, 50});
    }
    // A range without extent, and a control one row high.
    PnCurveSetValueRange(m_owner.curve, 2, 2);
    PaintAll();
    Place("curve", 10, 10, 200, 1);
    Layout();
    ASSERT_EQ(m_c->GetSize(), (PnSize{200, 1}));
    PaintAll();
    m_c->OnMouseWheel(120, 0, {100, 0});
    EXPECT_EQ(m_c->YOfValue(123), 0);
    EXPECT_TRUE(std::isfinite(m_c->GetValueWindow().x));
}

// [SECTION] Lifetime, accepted times and repaint regions
TEST_F(PnCurveTest, ReleasedDuringADrag) {
    Make();
    Reset({{1, 2, 0.2f}});
    m_c->OnMouseDown(PN_BUTTON_LEFT, 0, {100, 5});
    ASSERT_TRUE(m_c->IsTimerRunning());
    ASSERT_EQ(CControl::GetCapture(), m_c);
    HandleClose(m_owner.curve);
    m_owner.curve = nullptr;
    EXPECT_EQ(CControl::GetCapture(), nullptr);
    EXPECT_FALSE(PanelHasControl(m_panel, "curve"));
    // The stopped timer does not tick into the freed editor.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    for (int i = 0; i < 3; ++i) {
        PanelPumpMessages(0);
        PumpAll();
    }
}

TEST_F(PnCurveTest, EditsStayWithinTheAcceptedTimes) {
    Make();
    const float window[2] = {0, 1}, scales[2] = {16, 64};
    struct Case {
        const char* name;
        float offset;
        std::vector<CurvePoint> points;
        std::vector<i32> selected;
        PnPoint down, up;
        std::string heard;
        std::vector<PnCurvePos> positions;
    } cases[] = {
        // x 0 is time -1100: a click on the curve (0, at row 100) before
        // the first accepted time adds the point at that time.
        {"create before the start", -1100, {}, {}, {10, 100}, {10, 100}, "3:-1 0", {{-1000, 0}}},
        {"create after the end", 99995, {}, {}, {10, 100}, {190, 100}, "3:-1 0", {{100000, 0}}},
        // Two points 50 s apart at -990 and -940 dragged 40 s to the left:
        // the selection stops when the first reaches -1000.
        {"drag a selection past the start", -1000, {{1, -990, 0.5f}, {2, -940, 0.5f}}, {1, 2}, {160, 50},
         {0, 50}, "2:1,2", {{-1000, 0.5f}, {-950, 0.5f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset(c.points);
        PnCurveSetView(m_owner.curve, c.offset, window, scales);
        PnCurveSelectPoints(m_owner.curve, u32(c.selected.size()), c.selected.data());
        m_c->OnMouseDown(PN_BUTTON_LEFT, 0, c.down);
        m_c->OnMouseMove(0, c.up);
        m_c->OnMouseUp(PN_BUTTON_LEFT, 0, c.up);
        EXPECT_EQ(Summary(m_owner.heard), c.heard);
        const std::vector<PnCurvePos>& got = m_owner.heard.back().pos;
        ASSERT_EQ(got.size(), c.positions.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_FLOAT_EQ(got[i].x, c.positions[i].x) << i;
            EXPECT_NEAR(got[i].y, c.positions[i].y, 1e-6) << i;
        }
    }
}

TEST_F(PnCurveTest, HoverRepaintsOnlyThePointSquares) {
    Make();
    Reset({{1, 2, 0.2f}, {2, 4, 0.8f}});   // at (32, 80) and (64, 20)
    PumpAll();
    PortWnd window = PanelGetWindow(m_panel);
    struct Case {
        const char* name;
        PnPoint at;
        bool update;
        PortRect rect;   // window client pixels; the editor is at (10, 10)
    } cases[] = {
        {"onto point 1", {33, 79}, true, {37, 85, 48, 96}},
        {"still on point 1", {30, 82}, false, {}},
        {"from point 1 to point 2", {64, 22}, true, {37, 25, 80, 96}},
        {"off every point", {100, 60}, true, {69, 25, 80, 36}},
        {"still off", {110, 60}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PumpAll();   // paints what was invalid
        PortRect r = {};
        ASSERT_FALSE(PortWindowGetUpdateRect(window, &r));
        m_c->OnMouseMove(0, c.at);
        EXPECT_EQ(PortWindowGetUpdateRect(window, &r), c.update);
        if (c.update) {
            EXPECT_EQ(r.left, c.rect.left);
            EXPECT_EQ(r.top, c.rect.top);
            EXPECT_EQ(r.right, c.rect.right);
            EXPECT_EQ(r.bottom, c.rect.bottom);
        }
    }
}
