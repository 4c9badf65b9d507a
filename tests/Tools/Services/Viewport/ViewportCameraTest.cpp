// The views' cameras: the placements of the view modes, the basis, the
// springs frame by frame against a model of the smoothing rules, the drags,
// the wheel, free flight and the camera operations.
#include "Tools/Services/Viewport/ViewportTestSupport.h"

namespace {

// Drives the viewport manager directly and compares the state it reports with values worked out by
// hand or by a small model. Setters and pointer events give a view a position and a target, either
// at once or as goals that ViewportManagerAdvance approaches, and ViewportManagerGetViewState
// reports both the current values and the goals. The views start as 0 Top, 1 Front, 2 Left and 3
// Perspective. Framing and the flight keys act on the active view, which a click selects, and
// extents are read after a render.
class ViewportCamera : public ViewportGl {
protected:
    void SetUp() override { Open(256, 192); }
    // Runs 200 frames of 1/60 s, about 3.3 seconds, so that the springs come to rest on their
    // goals before a test reads the result.
    static void Settle() {
        for (int i = 0; i < 200; ++i)
            ViewportManagerAdvance(1.0f / 60);
    }
};

// One component of a unit vector with three equal parts: 100 * R3 is 57.735 on each axis, which
// puts the camera 100 from the origin.
const float R3 = 1.0f / std::sqrt(3.0f);

TEST_F(ViewportCamera, TheViewsStartInTheirModesAtTheirPlaces) {
    const struct {
        u32 mode;
        float3 p;
    } want[4] = {{VIEW_MODE_TOP, {0, 0, -100}},
                 {VIEW_MODE_FRONT, {0, 100, 0}},
                 {VIEW_MODE_LEFT, {-100, 0, 0}},
                 {VIEW_MODE_PERSPECTIVE, {100 * R3, -100 * R3, -100 * R3}}};
    // Position and goal agree from the start, so nothing drifts in the first frames.
    for (u32 i = 0; i < 4; ++i) {
        const ViewportViewState s = ViewportManagerGetViewState(i);
        EXPECT_EQ(s.mode, want[i].mode) << i;
        EXPECT_VEC3_NEAR(s.positionGoal, want[i].p.x, want[i].p.y, want[i].p.z, 1e-4);
        EXPECT_VEC3_NEAR(s.position, want[i].p.x, want[i].p.y, want[i].p.z, 1e-4);
        EXPECT_VEC3_NEAR(s.targetGoal, 0, 0, 0, 0);
        EXPECT_FLOAT_EQ(s.fov, 0.785398f);
    }
    // Top looks along +Z with +X right and +Y up on screen; Front looks
    // along -Y with -Z (the world's up) up on screen.
    ViewportViewState s = ViewportManagerGetViewState(0);
    // In both views checked here, right is the cross product of up and the view direction: for
    // Top, (0, 1, 0) x (0, 0, 1) = (1, 0, 0).
    EXPECT_VEC3_NEAR(s.right, 1, 0, 0, 1e-6);
    EXPECT_VEC3_NEAR(s.up, 0, 1, 0, 1e-6);
    s = ViewportManagerGetViewState(1);
    EXPECT_VEC3_NEAR(s.up, 0, 0, -1, 1e-6);
    EXPECT_VEC3_NEAR(s.right, -1, 0, 0, 1e-6);
}

TEST_F(ViewportCamera, EachModePlacesTheCamera) {
    // The distance from the start position to the target, from the 3-4-5 triangle of the offsets
    // 30 and 40 below. A mode change has to keep it.
    const float d = 50;
    // The target beforehand, then the position and target expected afterwards. The axis views set
    // the target's coordinate along the view axis to 0 and place the camera 50 away on that axis:
    // Top turns (5, 6, -7) into target (5, 6, 0) and position (5, 6, -50). User and Cinematic
    // leave the camera where it was.
    const struct {
        u32 mode;
        float3 target, p, t;
    } cases[] = {
        {VIEW_MODE_TOP, {0, 0, 0}, {0, 0, -d}, {0, 0, 0}},
        {VIEW_MODE_BOTTOM, {0, 0, 0}, {0, 0, d}, {0, 0, 0}},
        {VIEW_MODE_BACK, {0, 0, 0}, {0, -d, 0}, {0, 0, 0}},
        {VIEW_MODE_FRONT, {0, 0, 0}, {0, d, 0}, {0, 0, 0}},
        {VIEW_MODE_LEFT, {0, 0, 0}, {-d, 0, 0}, {0, 0, 0}},
        {VIEW_MODE_RIGHT, {0, 0, 0}, {d, 0, 0}, {0, 0, 0}},
        {VIEW_MODE_PERSPECTIVE, {0, 0, 0}, {d * R3, -d * R3, -d * R3}, {0, 0, 0}},
        {VIEW_MODE_FREECAM, {0, 0, 0}, {d * R3, -d * R3, -d * R3}, {0, 0, 0}},
        {VIEW_MODE_USER, {0, 0, 0}, {30, 40, 0}, {0, 0, 0}},
        {VIEW_MODE_CINEMATIC, {0, 0, 0}, {30, 40, 0}, {0, 0, 0}},
        // A target off the origin keeps its place along the view plane.
        {VIEW_MODE_TOP, {5, 6, -7}, {5, 6, -d}, {5, 6, 0}},
        {VIEW_MODE_FRONT, {5, 6, -7}, {5, d, -7}, {5, 0, -7}},
        {VIEW_MODE_LEFT, {5, 6, -7}, {-d, 6, -7}, {0, 6, -7}},
        {VIEW_MODE_USER, {5, 6, -7}, {35, 46, -7}, {5, 6, -7}},
    };
    for (const auto& c : cases) {
        // The camera at distance 50 from the target.
        const float3 position = {c.target.x + 30, c.target.y + 40, c.target.z};
        // Both are set at once, without springs, so the distance is already 50 when the mode
        // changes.
        ViewportManagerSetCameraTarget(2, c.target, true);
        ViewportManagerSetCameraPosition(2, position, true);
        ViewportManagerSetViewMode(2, c.mode);
        const ViewportViewState s = ViewportManagerGetViewState(2);
        EXPECT_EQ(s.mode, c.mode);
        EXPECT_VEC3_NEAR(s.positionGoal, c.p.x, c.p.y, c.p.z, 1e-3);
        EXPECT_VEC3_NEAR(s.targetGoal, c.t.x, c.t.y, c.t.z, 1e-3);
        EXPECT_TRUE(s.dirty);
        // The basis stays unit and square to the view direction.
        const float3 f = {s.targetGoal.x - s.positionGoal.x, s.targetGoal.y - s.positionGoal.y,
                          s.targetGoal.z - s.positionGoal.z};
        // A dot product of zero means a right angle. The view vector is 50 long, so the tolerance
        // of 1e-3 allows a cosine of about 2e-5.
        EXPECT_NEAR(s.right.x * f.x + s.right.y * f.y + s.right.z * f.z, 0, 1e-3) << c.mode;
        EXPECT_NEAR(s.up.x * f.x + s.up.y * f.y + s.up.z * f.z, 0, 1e-3) << c.mode;
    }
}

// With position and target equal there is neither a distance to keep nor a direction to build a
// basis from, and normalizing would divide by zero.
TEST_F(ViewportCamera, ACameraOnItsTargetStillGetsAPlaceAndABasis) {
    ViewportManagerSetCameraPosition(1, {0, 0, 0}, true);
    // With no distance to keep, the mode falls back to 100, the distance the views start with.
    ViewportManagerSetViewMode(1, VIEW_MODE_TOP);
    ViewportViewState s = ViewportManagerGetViewState(1);
    EXPECT_VEC3_NEAR(s.positionGoal, 0, 0, -100, 1e-4);
    ViewportManagerSetCameraPosition(1, {0, 0, 0}, true);
    ViewportManagerResetCamera(1);
    s = ViewportManagerGetViewState(1);
    EXPECT_NEAR(Dist(s.positionGoal, {0, 0, 0}), 100, 1e-3);
    // A radius of 0 must still leave some distance between the camera and the point.
    ViewportManagerFrameBounds({1, 2, 3}, 0);  // the active view, 0
    s = ViewportManagerGetViewState(0);
    EXPECT_GT(Dist(s.positionGoal, {1, 2, 3}), 0.5f);
    EXPECT_TRUE(std::isfinite(s.right.x) && std::isfinite(s.up.z));
}

// The smoothing of a view that is not in Free Cam, step by step as the
// rules state it, on the same critically damped spring.
struct CameraModel {
    // Current position, its goal and its velocity, then the same three for the target. The order
    // matters, because the test fills the struct by position.
    float3 p, pg, pv = {}, t, tg, tv = {};
    // The field of view with its goal and velocity.
    float f, fg, fv = 0;

    // Moves each axis by itself, updating value and velocity in place.
    static void Spring(float3* c, const float3& g, float3* v, float dt) {
        PostProcSpringStep(0.1f, dt, &c->x, g.x, &v->x);
        PostProcSpringStep(0.1f, dt, &c->y, g.y, &v->y);
        PostProcSpringStep(0.1f, dt, &c->z, g.z, &v->z);
    }
    // Exact comparison works as a test for arrival because the snap in Step copies the goals bit
    // for bit.
    static bool Same(const float3& a, const float3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
    // The squared distance, so the limit of 0.0001 in Step means 0.01 units.
    static float Sq(const float3& a, const float3& b) {
        return (a.x - b.x) * (a.x - b.x) + (a.y - b.y) * (a.y - b.y) + (a.z - b.z) * (a.z - b.z);
    }
    // Advances one frame: either everything snaps to its goal, or the target, the position and the
    // field of view each take a spring step.
    void Step(float dt) {
        // A value already on its goal does not count as near, or a target at rest would make a
        // distant position snap in the first frame.
        const bool nearP = Sq(p, pg) < 0.0001f && !Same(p, pg);
        const bool nearT = Sq(t, tg) < 0.0001f && !Same(t, tg);
        const bool nearF = 3 * (f - fg) * (f - fg) < 0.0001f && f != fg;
        // One near value is enough to snap all three, even if the others still have some way to
        // go. The velocities are zeroed so that the next move starts from rest.
        if (nearP || nearT || nearF) {
            p = pg, t = tg, f = fg;
            pv = tv = {}, fv = 0;
            return;
        }
        // Measured before anything moves, since the springs change both ends.
        const float start = Dist(p, t);
        // If the distance now and the distance at the goals differ by less than 0.1, the move is a
        // swing round the target and the distance is held.
        const bool keep = std::fabs(start - Dist(pg, tg)) < 0.1f;
        // The target goes first because the correction below measures from its new place.
        if (!Same(t, tg))
            Spring(&t, tg, &tv, dt);
        if (!Same(p, pg)) {
            Spring(&p, pg, &pv, dt);
            if (keep) {
                // A spring alone would cut the corner. Between (0, 100, 0) and (-100, 0, 0) round
                // the origin, the halfway point (-50, 50, 0) is only 70.7 away; scaling it to 100
                // gives (-70.7, 70.7, 0), back on the circle.
                const float l = Dist(p, t);
                p = {t.x + (p.x - t.x) / l * start, t.y + (p.y - t.y) / l * start, t.z + (p.z - t.z) / l * start};
            }
        }
        if (f != fg)
            PostProcSpringStep(0.1f, dt, &f, fg, &fv);
    }
};

TEST_F(ViewportCamera, TheSpringsCarryTheCameraToItsGoalsFrameByFrame) {
    struct Case {
        const char* name;
        float3 position, target;
    } cases[] = {
        // The same distance: the camera swings round the target.
        {"swing", {-100, 0, 0}, {0, 0, 0}},
        // A new distance and a new target.
        {"move", {40, 250, -60}, {20, -10, 5}},
    };
    // The second case starts where the first one ended, and its springs are at rest because the
    // snap cleared them.
    for (const Case& c : cases) {
        const ViewportViewState s0 = ViewportManagerGetViewState(1);
        // The model takes the state from before the setters run, together with the new goals. Its
        // velocities start at zero, which holds only for a view at rest.
        CameraModel m{s0.position, c.position, {}, s0.target, c.target, {}, s0.fov, s0.fovGoal};
        ViewportManagerSetCameraPosition(1, c.position, false);
        ViewportManagerSetCameraTarget(1, c.target, false);
        bool arrived = false;
        for (int frame = 0; frame < 240 && !arrived; ++frame) {
            // Every third frame is twice as long, so the springs are also compared under uneven
            // frame times.
            const float dt = frame % 3 ? 1.0f / 60 : 1.0f / 30;
            ViewportManagerAdvance(dt);
            m.Step(dt);
            const ViewportViewState s = ViewportManagerGetViewState(1);
            ASSERT_NEAR(Dist(s.position, m.p), 0, 1e-3) << c.name << " frame " << frame;
            ASSERT_NEAR(Dist(s.target, m.t), 0, 1e-3) << c.name << " frame " << frame;
            // Exact equality is reached only through the snap. The loop allows 240 frames, about
            // 5.3 seconds.
            arrived = CameraModel::Same(s.position, c.position) && CameraModel::Same(s.target, c.target);
        }
        EXPECT_TRUE(arrived) << c.name << ": the camera snaps onto its goals";
    }
    // Halfway through the first frames the camera has moved but not arrived.
    ViewportManagerSetCameraPosition(1, {0, 100, 0}, false);
    ViewportManagerSetCameraTarget(1, {0, 0, 0}, false);
    ViewportManagerAdvance(1.0f / 60);
    const ViewportViewState s = ViewportManagerGetViewState(1);
    EXPECT_GT(Dist(s.position, {0, 100, 0}), 1.0f);
    // The second case left the camera at (40, 250, -60), so this shows that a single frame already
    // moves it.
    EXPECT_GT(Dist(s.position, {40, 250, -60}), 1.0f);
}

TEST_F(ViewportCamera, OrbitingTheFrontViewTurnsItIntoTheUserView) {
    ViewportManagerRender(&m_render);
    ViewportManagerOnMouseDown(InView(1, 0.5f, 0.5f, 2));
    // A quarter of the view's width turns the camera by 0.75 radians, from (0, 100, 0) to about
    // (68.2, 73.2, 0).
    ViewportManagerOnMouseMove(InView(1, 0.75f, 0.5f, 2));
    ViewportViewState s = ViewportManagerGetViewState(1);
    EXPECT_EQ(s.mode, u32(VIEW_MODE_USER));
    EXPECT_VEC3_NEAR(s.positionGoal, 100 * std::sin(0.75f), 100 * std::cos(0.75f), 0, 1e-3);
    // The current position matches the goal without an advance, so a drag does not go through the
    // springs.
    EXPECT_VEC3_NEAR(s.position, 100 * std::sin(0.75f), 100 * std::cos(0.75f), 0, 1e-3);
    // Pitch stops at 1.3 radians however far the pointer goes.
    ViewportManagerOnMouseMove(InView(1, 0.5f, 2.0f, 2));
    s = ViewportManagerGetViewState(1);
    // About 96.4. The world's up is -Z, so a positive z puts the camera below its target. The
    // limit stays short of pi / 2, about 1.571, where the view direction would be parallel to the
    // world's up.
    EXPECT_NEAR(s.positionGoal.z, 100 * std::sin(1.3f), 1e-3);
    ViewportManagerOnMouseMove(InView(1, 0.5f, -3.0f, 2));
    s = ViewportManagerGetViewState(1);
    EXPECT_NEAR(s.positionGoal.z, -100 * std::sin(1.3f), 1e-3);
    ViewportManagerOnMouseUp(InView(1, 0.5f, -3.0f, 2));
    // The perspective view keeps its mode.
    ViewportManagerOnMouseDown(InView(3, 0.5f, 0.5f, 0, VIEWPORT_MODIFIER_ALT));
    ViewportManagerOnMouseMove(InView(3, 0.6f, 0.5f, 0, VIEWPORT_MODIFIER_ALT));
    ViewportManagerOnMouseUp(InView(3, 0.6f, 0.5f, 0, VIEWPORT_MODIFIER_ALT));
    EXPECT_EQ(ViewportManagerGetViewMode(3), u32(VIEW_MODE_PERSPECTIVE));
    // Turning about the target leaves the distance at 100 whatever the angle.
    EXPECT_NEAR(Dist(ViewportManagerGetCameraPosition(3), {0, 0, 0}), 100, 1e-3);
}

TEST_F(ViewportCamera, PanAndDollyFollowThePointer) {
    ViewportManagerRender(&m_render);
    const ViewportViewState s0 = ViewportManagerGetViewState(0);  // Top
    ViewportManagerOnMouseDown(InView(0, 0.5f, 0.5f, 1));
    ViewportManagerOnMouseMove(InView(0, 0.75f, 0.6f, 1));
    ViewportViewState s = ViewportManagerGetViewState(0);
    // The extents are the world width and height that the view shows. Moving the camera against
    // the pointer by the same share of them keeps the scene under the pointer.
    const float mx = -0.25f * s0.extentX, ny = 0.1f * s0.extentY;
    // Camera and target shift together, so the view direction and the height of -100 stay as they
    // were.
    EXPECT_VEC3_NEAR(s.positionGoal, mx, -ny, -100, 1e-3);
    EXPECT_VEC3_NEAR(s.targetGoal, mx, -ny, 0, 1e-3);
    EXPECT_VEC3_NEAR(s.target, mx, -ny, 0, 1e-3);
    ViewportManagerOnMouseUp(InView(0, 0.75f, 0.6f, 1));
    // Dolly: right of the start brings the camera in, left takes it out.
    const struct {
        // With x = du - dv, the distance is multiplied by 1 / (1 + 3x) for positive x and by 1 +
        // 3|x| for negative x. The last case has x = 0.3 and so 1 / 1.9.
        float du, dv, factor;
    } cases[] = {{0.1f, 0, 1 / 1.3f}, {0, 0.1f, 1.3f}, {-0.2f, 0, 1.6f}, {0.2f, -0.1f, 1 / 1.9f}};
    for (const auto& c : cases) {
        // Each case starts again from a distance of 100, so the factors do not build up.
        ViewportManagerSetCameraPosition(1, {0, 100, 0}, true);
        ViewportManagerSetCameraTarget(1, {0, 0, 0}, true);
        // Alt turns the drag of button 2 from an orbit into a dolly.
        ViewportManagerOnMouseDown(InView(1, 0.5f, 0.5f, 2, VIEWPORT_MODIFIER_ALT));
        ViewportManagerOnMouseMove(InView(1, 0.5f + c.du, 0.5f + c.dv, 2, VIEWPORT_MODIFIER_ALT));
        ViewportManagerOnMouseUp(InView(1, 0.5f + c.du, 0.5f + c.dv, 2, VIEWPORT_MODIFIER_ALT));
        EXPECT_VEC3_NEAR(ViewportManagerGetCameraPosition(1), 0, 100 * c.factor, 0, 2e-2);
        // A dolly keeps the view direction, so unlike an orbit it does not turn the view into the
        // User view.
        EXPECT_EQ(ViewportManagerGetViewMode(1), u32(VIEW_MODE_FRONT));
    }
}

TEST_F(ViewportCamera, TheWheelMovesThePerspectiveCameraAQuarterOfTheWay) {
    ViewportManagerRender(&m_render);
    const float3 p = ViewportManagerGetCameraPosition(3);
    // The point (0.75, 0.25) is in window units with v upward, which is the lower right quarter
    // and so view 3.
    ViewportManagerOnMouseWheel({120, 0, 0.75f, 0.25f});
    EXPECT_VEC3_NEAR(ViewportManagerGetCameraPosition(3), p.x * 0.75f, p.y * 0.75f, p.z * 0.75f, 1e-3);
    // Put back first, because 0.75 * 1.25 is 0.9375 and the second step would not start from p.
    ViewportManagerSetCameraPosition(3, p, true);
    ViewportManagerOnMouseWheel({-120, 0, 0.75f, 0.25f});
    EXPECT_VEC3_NEAR(ViewportManagerGetCameraPosition(3), p.x * 1.25f, p.y * 1.25f, p.z * 1.25f, 1e-3);
    EXPECT_VEC3_NEAR(ViewportManagerGetCameraTarget(3), 0, 0, 0, 0);
}

TEST_F(ViewportCamera, TheWheelZoomsAnOrthographicViewAboutThePointer) {
    // The expected ratio is 80 / delta for a positive delta and |delta| / 80 for a negative one:
    // 120 gives 2/3, -120 gives 1.5, and 60 gives 4/3, which widens the view.
    const struct {
        i32 delta;
        float ratio;
    } cases[] = {{120, 2.0f / 3}, {240, 1.0f / 3}, {-120, 1.5f}, {60, 4.0f / 3}};
    for (const auto& c : cases) {
        ViewportManagerSetCameraPosition(0, {0, 0, -100}, true);
        ViewportManagerSetCameraTarget(0, {0, 0, 0}, true);
        ViewportManagerRender(&m_render);
        const ViewportViewState before = ViewportManagerGetViewState(0);
        // The world point under the pointer at (0.75, 0.25) of the view.
        const float px = before.target.x + 0.25f * before.extentX, py = before.target.y - 0.25f * before.extentY;
        const ViewportMouseEvent at = InView(0, 0.75f, 0.25f);
        ViewportManagerOnMouseWheel({c.delta, 0, at.u, at.v});
        // The zoom is carried by the springs, so it has to settle, and a new render has to follow
        // before the extents are read.
        Settle();
        ViewportManagerRender(&m_render);
        const ViewportViewState after = ViewportManagerGetViewState(0);
        EXPECT_NEAR(after.extentX / before.extentX, c.ratio, 1e-3) << c.delta;
        // The world point under the pointer must not move. When the width shrinks to 2/3, the
        // target has to shift towards the pointer by 0.25 * (1 - 2/3), a twelfth of the old width.
        EXPECT_NEAR(after.target.x + 0.25f * after.extentX, px, 1e-2) << c.delta;
        EXPECT_NEAR(after.target.y - 0.25f * after.extentY, py, 1e-2) << c.delta;
        EXPECT_NEAR(after.target.z, 0, 1e-4);
    }
}

TEST_F(ViewportCamera, TheFreeCameraFliesWithTheKeysOnlyWhileActive) {
    ViewportManagerSetViewMode(0, VIEW_MODE_FREECAM);
    ViewportManagerSetViewMode(1, VIEW_MODE_FREECAM);
    Settle();
    const struct {
        // 0 marks an unused slot, and 2 is the key sent with the Shift modifier.
        u32 keys[2];
        // The motions come from a speed of 1000 units per second, so W for 0.5 s gives 500, and
        // 2500 with Shift, five times as fast. Two keys add up at full speed each, so W and D in
        // 0.1 s give 100 both ways.
        float seconds;
        float3 motion;  // in units of forward, right and world up
    } cases[] = {
        {{'W', 0}, 0.5f, {500, 0, 0}},     {{'S', 0}, 0.25f, {-250, 0, 0}}, {{'D', 0}, 0.1f, {0, 100, 0}},
        {{'A', 0}, 0.1f, {0, -100, 0}},    {{'E', 0}, 0.1f, {0, 0, 100}},   {{'X', 0}, 0.1f, {0, 0, -100}},
        {{'W', 2}, 0.5f, {2500, 0, 0}},    {{'W', 'D'}, 0.1f, {100, 100, 0}},
    };
    for (const auto& c : cases) {
        // Read anew for each case, as the flight goes on from where the last one ended.
        const ViewportViewState s0 = ViewportManagerGetViewState(0);
        const float3 other = ViewportManagerGetCameraPosition(1);
        const float l = Dist(s0.target, s0.position);
        const float3 f = {(s0.target.x - s0.position.x) / l, (s0.target.y - s0.position.y) / l,
                          (s0.target.z - s0.position.z) / l};
        for (u32 k : c.keys)
            if (k)
                ViewportManagerOnKeyDown(Key(k, k == 2 ? VIEWPORT_MODIFIER_SHIFT : 0));
        ViewportManagerAdvance(c.seconds);
        // Released so that the next case starts with no key held.
        for (u32 k : c.keys)
            if (k)
                ViewportManagerOnKeyUp(Key(k));
        const ViewportViewState s = ViewportManagerGetViewState(0);
        // The upward part is subtracted because the world's up is -Z.
        const float3 want = {s0.position.x + f.x * c.motion.x + s0.right.x * c.motion.y,
                             s0.position.y + f.y * c.motion.x + s0.right.y * c.motion.y,
                             s0.position.z + f.z * c.motion.x + s0.right.z * c.motion.y - c.motion.z};
        EXPECT_VEC3_NEAR(s.position, want.x, want.y, want.z, 2e-2);
        // Position and goal move together, so flight has no spring lag.
        EXPECT_VEC3_NEAR(s.positionGoal, want.x, want.y, want.z, 2e-2);
        EXPECT_NEAR(Dist(s.target, s.position), l, 1e-2);  // the target travels along
        EXPECT_EQ(Dist(other, ViewportManagerGetCameraPosition(1)), 0.0f);  // not active: stays
    }
}

TEST_F(ViewportCamera, TheGridSizeScalesTheWorld) {
    ASSERT_TRUE(ViewportManagerSetGridSize(1024, 128));
    ViewportManagerResetCamera(2);
    ViewportViewState s = ViewportManagerGetViewState(2);
    // A reset places the camera one grid size away from its target.
    EXPECT_NEAR(Dist(s.positionGoal, {0, 0, 0}), 1024, 1e-2);
    // The scale is the grid size over 100, and the depth is 60000 times that scale.
    EXPECT_FLOAT_EQ(s.scale, 10.24f);
    EXPECT_FLOAT_EQ(s.depth, 10.24f * 60000);
    EXPECT_FLOAT_EQ(s.gridSize, 1024);
    EXPECT_FLOAT_EQ(s.gridStep, 128);
    // Every view moved out to the new scale at once.
    s = ViewportManagerGetViewState(0);
    EXPECT_VEC3_NEAR(s.position, 0, 0, -1024, 1e-2);
    // Sizes that would hang or break the grid are refused and change nothing.
    for (const auto& bad : {std::pair<float, float>{1024, 0}, {1024, -1}, {0, 128}, {NAN, 1}, {1, INFINITY}}) {
        EXPECT_FALSE(ViewportManagerSetGridSize(bad.first, bad.second));
        // A refused pair must leave the step from the accepted call in place.
        EXPECT_FLOAT_EQ(ViewportManagerGetViewState(0).gridStep, 128);
    }
}

// Values each accepted alone meet: the largest grid, a framing of a point
// and an advance of 1e30 seconds (the springs once summed inf x 0). The
// cameras arrive at their goals and the views render with finite cameras.
TEST_F(ViewportCamera, LargeValuesThatMeetStillRender) {
    // The 3e38 seconds are close to the largest float, so multiplying them by anything much above
    // 1 overflows to infinity.
    const struct {
        float gridSize, gridStep, radius, seconds;
    } cases[] = {
        {1e9f, 1, 0, 1e30f},
        {1e9f, 1e9f, 1e9f, 1e30f},
        {1e-3f, 1e-3f, 0, 3e38f},
        {100, 10, 5, 1e6f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.gridSize << " " << c.gridStep << " " << c.radius << " " << c.seconds);
        ASSERT_TRUE(ViewportManagerSetGridSize(c.gridSize, c.gridStep));
        for (u32 v = 0; v < 4; ++v) {
            // FrameBounds acts on the active view, so a click selects each view in turn before it
            // is framed.
            ViewportManagerOnMouseDown(InView(v, 0.5f, 0.5f));
            ViewportManagerOnMouseUp(InView(v, 0.5f, 0.5f));
            ViewportManagerFrameBounds({0, 0, 0}, c.radius);
        }
        ViewportManagerAdvance(c.seconds);
        // Emptied so that the count below covers this render alone, one entry per view.
        m_render.renders.clear();
        ViewportManagerRender(&m_render);
        EXPECT_EQ(m_render.renders.size(), 4u);
        for (u32 v = 0; v < 4; ++v) {
            const ViewportViewState s = ViewportManagerGetViewState(v);
            for (float x : {s.position.x, s.position.y, s.position.z})
                EXPECT_TRUE(std::isfinite(x)) << "view " << v;
            // Zero distance and not merely near: one huge advance has to end exactly on the goal.
            EXPECT_EQ(Dist(s.position, s.positionGoal), 0.0f) << "view " << v;
        }
    }
}

TEST_F(ViewportCamera, FramingPutsTheSphereInFrontOfTheActiveView) {
    ViewportManagerOnMouseDown(InView(3, 0.5f, 0.5f));
    ViewportManagerOnMouseUp(InView(3, 0.5f, 0.5f));
    ViewportManagerFrameBounds({10, 20, 30}, 5);
    const ViewportViewState s = ViewportManagerGetViewState(3);
    EXPECT_VEC3_NEAR(s.targetGoal, 10, 20, 30, 0);
    // Half the field of view. A radius of 5 needs 5 / tan = 12.07 to fit, which with the radius
    // gives sqrt(25 + 145.7) = 13.07, and with the margin of 1.5 a distance of about 19.6.
    const float t = std::tan(0.785398f / 2);
    const float d = std::sqrt(25 + (5 / t) * (5 / t)) * 1.5f;
    EXPECT_NEAR(Dist(s.positionGoal, {10, 20, 30}), d, 1e-3);
    // The length of (1, 1, 0.75), the direction in which the framed view looks. Stepping back 19.6
    // along it from (10, 20, 30) gives about (-2.24, 7.76, 20.82).
    const float n = std::sqrt(1 + 1 + 0.5625f);
    EXPECT_VEC3_NEAR(s.positionGoal, 10 - d / n, 20 - d / n, 30 - 0.75f * d / n, 1e-3);
}

}  // namespace
