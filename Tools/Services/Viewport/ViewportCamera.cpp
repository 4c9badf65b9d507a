// The cameras of the views: view-mode placements, the basis, the projection,
// navigation by drags, wheel and free flight, and the springs that carry the
// current values to their goals.
#include <cmath>

#include "Core/Basics/BitMath.h"
#include "Core/Basics/Error.h"
#include "Engine/Gr/GrTrans.h"
#include "Engine/PostProc/PostProcManager.h"
#include "Tools/Services/Viewport/ViewportInternal.h"

namespace NViewport {

float Length(const float3& v) { return std::sqrt(Dot(v, v)); }

// Rejects zero, NaN and infinite lengths alike: the negated comparison is true for NaN as well.
// Callers pass {0, 0, 0} as the fallback when they want to detect that there is no direction.
float3 Unit(const float3& v, const float3& fallback) {
    const float length = Length(v);
    if (!(length > 0) || !std::isfinite(length))
        return fallback;
    return Mul(v, 1.0f / length);
}

// Each axis is sprung on its own, with one shared time and its own velocity. The velocity lives on
// between calls, so a goal that changes midway bends the motion instead of restarting it.
void CSpring3::Step(float seconds) {
    PostProcSpringStep(time, seconds, &current.x, goal.x, &velocity.x);
    PostProcSpringStep(time, seconds, &current.y, goal.y, &velocity.y);
    PostProcSpringStep(time, seconds, &current.z, goal.z, &velocity.z);
}

void CSpring1::Step(float seconds) { PostProcSpringStep(time, seconds, &current, goal, &velocity); }

namespace {

constexpr float3 WORLD_UP = {0, 0, -1};

// The up hint of a camera looking along forward: the world's up, or +Y when
// the camera looks (almost) straight up or down.
float3 UpHint(const float3& forward) {
    // 0.99 is the cosine of about 8 degrees. Nearer to the vertical than that, the cross product
    // with the world's up becomes too short to give a steady right vector.
    return std::fabs(Dot(forward, WORLD_UP)) >= 0.99f ? float3{0, 1, 0} : WORLD_UP;
}

// The modes whose camera looks along a world axis. Drag uses this to leave such a mode once an
// orbit has turned the camera off its axis.
bool IsAxisMode(u32 mode) {
    switch (mode) {
    case VIEW_MODE_BACK:
    case VIEW_MODE_BOTTOM:
    case VIEW_MODE_FRONT:
    case VIEW_MODE_LEFT:
    case VIEW_MODE_RIGHT:
    case VIEW_MODE_TOP: return true;
    default: return false;
    }
}

// NaN passes through unchanged, since both comparisons fail; RoundPixel therefore tests for finite
// values first.
float Clamp(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }

// A pixel coordinate rounded to nearest; pointers far outside the window
// (captured drags) stay within what the rounding takes.
i32 RoundPixel(float v) { return BitMathRoundToInt(std::isfinite(v) ? Clamp(v, -1e6f, 1e6f) : 0.0f); }

}  // namespace

// Goals equal current values, so no spring runs at the start. With -Z up, the camera hangs 100
// units above the origin and looks straight down.
CViewport::CViewport() {
    position.current = position.goal = {0, 0, -100};
    target.current = target.goal = {0, 0, 0};
    fov.current = fov.goal = VIEWPORT_FOV;
}

bool CViewport::IsPerspective() const {
    return mode == VIEW_MODE_CINEMATIC || mode == VIEW_MODE_FREECAM || mode == VIEW_MODE_PERSPECTIVE;
}

// Not the inverse of IsPerspective: Cinematic renders in perspective but counts as orthographic
// here, for strokes and render infos.
bool CViewport::IsOrthographicForPicking() const {
    return mode != VIEW_MODE_FREECAM && mode != VIEW_MODE_PERSPECTIVE;
}

// The placements are worked out in a +Z-up frame: the goals are mirrored in
// z on the way in and on the way out, so a target off the origin keeps its
// place along the view plane and the modes without a placement keep their
// camera as it is.
void CViewport::SetViewMode(u32 newMode) {
    // Only goals change below, so the springs in Advance carry the picture to the new placement.
    // The distance d between the old goals is kept.
    ASSERTMSG(newMode < VIEW_MODES, "mode < VIEW_MODES");
    float3 P = position.goal, T = target.goal;
    P.z = -P.z;
    T.z = -T.z;
    float d = Length(Sub(T, P));
    if (!(d > 0))
        d = scale * 100;  // a camera on its target has no distance to keep
    float3 nP = P, nT = T;
    switch (newMode) {
    case VIEW_MODE_BACK: nP = {T.x, -d, T.z}, nT = {T.x, 0, T.z}; break;
    case VIEW_MODE_BOTTOM: nP = {T.x, T.y, -d}, nT = {T.x, T.y, 0}; break;
    case VIEW_MODE_FRONT: nP = {T.x, d, T.z}, nT = {T.x, 0, T.z}; break;
    case VIEW_MODE_LEFT: nP = {-d, T.y, T.z}, nT = {0, T.y, T.z}; break;
    case VIEW_MODE_RIGHT: nP = {d, T.y, T.z}, nT = {0, T.y, T.z}; break;
    // The target loses its coordinate along the view axis and keeps the other two. With d = 100, a
    // target goal of (10, 5, -20) gives a target of (10, 5, 0) and a camera at (10, 5, -100) after
    // mirroring back.
    case VIEW_MODE_TOP: nP = {T.x, T.y, d}, nT = {T.x, T.y, 0}; break;
    case VIEW_MODE_FREECAM:
    case VIEW_MODE_PERSPECTIVE: nP = Mul(Unit({1, -1, 1}, {0, 0, 1}), d), nT = {0, 0, 0}; break;
    default: break;  // Cinematic and User keep the camera
    }
    nP.z = 0.0f - nP.z;  // no negative zero
    nT.z = 0.0f - nT.z;
    position.goal = nP;
    target.goal = nT;
    mode = newMode;
    UpdateBasis();
    dirty = true;
}

void CViewport::ResetCamera() {
    target.goal = {0, 0, 0};
    // The target goal is already the origin here, so the camera goal slides along its line from
    // the origin to the distance scale * 100. A goal at the origin itself ends up straight above
    // it.
    position.goal = Mul(Unit(Sub(position.goal, target.goal), {0, 0, -1}), scale * 100);
    UpdateBasis();
    dirty = true;
}

void CViewport::FrameBounds(const float3& centre, float radius) {
    if (!(radius > 0) || !std::isfinite(radius))
        radius = scale;  // a point still gets a camera in front of it
    target.goal = centre;
    const float r = std::tan(fov.current / 2);
    // This equals radius / sin(fov / 2), the distance at which a cone of that half angle just
    // touches the sphere. For a radius of 10 and a field of view of 90 degrees, r is 1 and d is
    // 14.1; the factor 1.5 below adds a margin and gives 21.2.
    const float d = std::sqrt(radius * radius + (r != 0 ? (radius / r) * (radius / r) : 0));
    position.goal = Add(centre, Mul(Unit({-1, -1, -0.75f}, {0, 0, -1}), d * 1.5f));
    UpdateBasis();
    dirty = true;
}

void CViewport::SetGridSize(float size, float step) {
    grid.size = size;
    grid.step = step;
    dirty = true;
    // The camera distance, set through scale * 100, equals the grid size. A size of 1000 gives
    // scale 10, distance 1000 and depth 600000.
    scale = size / 100;
    position.goal = Add(target.goal, Mul(Unit(Sub(position.goal, target.goal), {0, 0, -1}), scale * 100));
    position.current = position.goal;
    depth = scale * 60000;
}

// Builds right and up from the goals, not from the current values, so during a spring motion they
// already belong to the placement being approached.
void CViewport::UpdateBasis() {
    const float3 forward = Unit(Sub(target.goal, position.goal), {0, 0, 0});
    if (Equal(forward, {0, 0, 0}))
        return;  // no direction to build from: the old basis stays
    right = Unit(Cross(UpHint(forward), forward), right);
    up = Unit(Cross(forward, right), up);
}

void CViewport::ComputeProjection() {
    const float aspect = height ? float(width) / float(height) : 1.0f;
    // Half the width seen at the target's distance. At distance 100, with a field of view of 90
    // degrees and a view of 800 by 400, m is 100, the rectangle is -100, -50, 100, 50 and the
    // extents are 200 and 100. Drag, Wheel and MakeStroke use the extents to turn unit coordinates
    // into world lengths.
    const float m = Length(Sub(target.current, position.current)) * std::tan(fov.current / 2);
    orthoRect[0] = -m;
    orthoRect[1] = -m / aspect;
    orthoRect[2] = m;
    orthoRect[3] = m / aspect;
    extentX = 2 * m;
    extentY = 2 * m / aspect;
}

// Sets the device's transforms from the current camera. The orthographic branch reads orthoRect,
// so ComputeProjection has to run first.
void CViewport::SetTransforms() {
    GrTransformIdentity(GR_TRANSFORM_PROJECTION);
    GrTransformIdentity(GR_TRANSFORM_VIEW);
    const float3 forward = Unit(Sub(target.current, position.current), {0, 0, 1});
    GrTransformLookAt(GR_TRANSFORM_VIEW, position.current, target.current, UpHint(forward));
    if (IsPerspective()) {
        const float aspect = height ? float(width) / float(height) : 1.0f;
        const float r = std::tan(fov.current / 2);
        ASSERTMSG(r != 0, "r");
        // Chosen so that the rectangle's half diagonal is depth * r whatever the aspect: at 4/3, b
        // is 0.8 and c is 0.6 of that length.
        const float c = depth * r / std::sqrt(aspect * aspect + 1);
        const float b = c * aspect;
        GrTransformPerspectiveOffCenter(GR_TRANSFORM_PROJECTION, float4{-b, -c, b, c}, depth);
    } else {
        GrTransformOrtho(GR_TRANSFORM_PROJECTION, float4{orthoRect[0], orthoRect[1], orthoRect[2], orthoRect[3]},
                         depth);
    }
}

// Moves the camera by one time step: free flight first, then the springs. The keys array is
// indexed by character code, up to 'X' (88).
void CViewport::Advance(float seconds, bool isActive, const u8* keys) {
    if (mode == VIEW_MODE_FREECAM && isActive) {
        const float s = (keys[2] ? 5000.0f : 1000.0f) * seconds;
        const float3 forward = Unit(Sub(target.current, position.current), {0, 0, 0});
        float3 motion = {0, 0, 0};
        if (keys[u8('W')])
            motion = Add(motion, Mul(forward, s));
        if (keys[u8('S')])
            motion = Add(motion, Mul(forward, -s));
        if (keys[u8('D')])
            motion = Add(motion, Mul(right, s));
        if (keys[u8('A')])
            motion = Add(motion, Mul(right, -s));
        if (keys[u8('E')])
            motion = Add(motion, Mul(WORLD_UP, s));
        if (keys[u8('X')])
            motion = Add(motion, Mul(WORLD_UP, -s));
        if (!Equal(motion, {0, 0, 0})) {
            position.current = Add(position.current, motion);
            position.goal = Add(position.goal, motion);
            target.current = Add(target.current, motion);
            target.goal = Add(target.goal, motion);
            dirty = true;
        }
    }
    // The free camera is smoothed too: flight moves current values and goals
    // alike, so the springs only carry it to a new placement (a mode switch,
    // a framing), which it would otherwise never reach.
    const auto near = [](const float3& a, const float3& b) {
        // Closer than 0.01 units but not equal. Leaving out equality keeps a resting camera from
        // being marked dirty on every call.
        return MathVec3LengthSquared(Sub(a, b)) < 0.0001f && !Equal(a, b);
    };
    const float df = fov.current - fov.goal;
    const bool fovNear = 3 * df * df < 0.0001f && df != 0;
    // One value this close to its goal brings position, target and field of view to their goals
    // together.
    if (near(position.current, position.goal) || near(target.current, target.goal) || fovNear) {
        // Arrived: at rest, so that the next move starts from standstill.
        position.current = position.goal;
        target.current = target.goal;
        fov.current = fov.goal;
        position.velocity = target.velocity = {0, 0, 0};
        fov.velocity = 0;
        dirty = true;
    } else {
        const float startDistance = Length(Sub(position.current, target.current));
        // When start and goal lie equally far from the target, the move is a turn about it.
        // Springs alone would cut the corner: halfway between (100, 0, 0) and (0, 100, 0) the
        // distance is only 70.7. The position is pushed back out to the starting distance below.
        const bool keep = std::fabs(startDistance - Length(Sub(position.goal, target.goal))) < 0.1f;
        if (!Equal(target.current, target.goal)) {
            // The target steps before the position, because the kept distance is measured from the
            // target's new place.
            target.Step(seconds);
            dirty = true;
        }
        if (!Equal(position.current, position.goal)) {
            position.Step(seconds);
            if (keep) {
                const float3 direction = Unit(Sub(position.current, target.current), {0, 0, 0});
                if (!Equal(direction, {0, 0, 0}))
                    position.current = Add(target.current, Mul(direction, startDistance));
            }
            dirty = true;
        }
        if (fov.current != fov.goal) {
            fov.Step(seconds);
            dirty = true;
        }
    }
    if (dirty)
        UpdateBasis();
}

// Each call works from the drag's reference values (dragU, dragV, dragPosition, dragTarget), not
// from the previous call, so rounding does not add up. Goals and current values are set together,
// which leaves the springs nothing to lag behind with.
void CViewport::Drag(float u, float v) {
    switch (dragMode) {
    case DRAG_PAN: {
        const float n = (v - dragV) * extentY;
        // The camera moves against the pointer so that the scene follows it: with extentX 200,
        // moving right by 0.1 shifts the camera 20 units left.
        const float m = -(u - dragU) * extentX;
        const float3 delta = Sub(Mul(right, m), Mul(up, n));
        position.goal = position.current = Add(dragPosition, delta);
        target.goal = target.current = Add(dragTarget, delta);
        break;
    }
    case DRAG_ORBIT: {
        const float3 offset = Sub(dragPosition, dragTarget);
        const float dist = Length(offset);
        if (!(dist > 0))
            return;  // no direction to turn about
        const float yaw = std::atan2(offset.x, offset.y) + 3 * (u - dragU);
        // The inner clamp keeps rounding from pushing asin out of its domain. The limit of 1.3
        // radians, whose sine is 0.964, stays under the 0.99 of UpHint, so the up hint cannot flip
        // during an orbit.
        const float pitch = Clamp(std::asin(Clamp(offset.z / dist, -1, 1)) + 3 * (v - dragV), -1.3f, 1.3f);
        const float3 o = {std::sin(yaw) * std::cos(pitch), std::cos(yaw) * std::cos(pitch), std::sin(pitch)};
        // The free camera turns in place and swings its target around; the other modes circle the
        // target.
        if (mode == VIEW_MODE_FREECAM)
            target.goal = target.current = Sub(position.goal, Mul(o, dist));
        else
            position.goal = position.current = Add(dragTarget, Mul(o, dist));
        UpdateBasis();
        // User has no placement of its own, so this changes the mode and leaves the orbited camera
        // where it is.
        if (IsAxisMode(mode))
            SetViewMode(VIEW_MODE_USER);
        break;
    }
    case DRAG_DOLLY: {
        const float k = (u - dragU) - (v - dragV);
        // The two branches are reciprocal: k = 0.5 gives 0.4 and k = -0.5 gives 2.5. The factor
        // stays positive, so the camera cannot pass through its target.
        const float factor = k > 0 ? 1 / (3 * k + 1) : 1 - 3 * k;
        position.goal = position.current = Add(dragTarget, Mul(Sub(dragPosition, dragTarget), factor));
        break;
    }
    default: return;
    }
    dirty = true;
}

// Changes goals only, so the springs smooth the zoom.
void CViewport::Wheel(float n, float u, float v) {
    if (mode == VIEW_MODE_PERSPECTIVE) {
        const float f = 0.25f * n;
        const float3 D = Sub(target.goal, position.goal);
        position.goal = Add(position.goal, Mul(D, f));
        // Very close to the target, the target is pushed ahead by the same step. The distance then
        // stops shrinking and the camera can keep moving forward.
        if (Length(D) < f)
            target.goal = Add(target.goal, Mul(D, f));
    } else {
        if (!(n != 0))
            return;  // no notch: nothing to zoom by
        // One notch in gives 2/3 and one notch out gives 1.5, so they cancel.
        const float k = n > 0 ? 1 / (1.5f * n) : -1.5f * n;
        const float3 O = Add(Mul(right, (u - 0.5f) * extentX), Mul(up, (v - 0.5f) * extentY));
        const float3 M = Add(target.goal, O);
        // Keeps the point M under the pointer while the extents shrink by k. With the pointer 30
        // units right of the target and k = 2/3, the target moves 10 units right, leaving M 20
        // units away.
        const float3 newTarget = Sub(M, Mul(O, k));
        position.goal = Add(newTarget, Mul(Sub(position.goal, target.goal), k));
        target.goal = newTarget;
    }
    dirty = true;
}

ViewportStroke CViewport::MakeStroke(const ViewportMouseEvent& event) {
    ViewportStroke s = {};
    const float u = event.u, v = event.v;
    // Unprojecting reads the device's transforms, which are shared by the views, so this view's
    // own must be set first. They stay set afterwards.
    ComputeProjection();
    SetTransforms();
    float3 u0, u1;
    GrTransformUnproject(&u0, 2 * u - 1, 2 * v - 1, false);
    GrTransformUnproject(&u1, 2 * u - 1, 2 * v - 1, true);
    s.b = Unit(Sub(u1, u0), {0, 0, 0});
    s.orthographic = IsOrthographicForPicking() ? 1 : 0;
    // Orthographic rays are parallel, so the origin moves with the pointer across the plane
    // through the camera: with extentX 200, u = 0.75 starts 50 units to the right.
    if (s.orthographic)
        s.a = Add(position.current, Add(Mul(right, extentX / 2 * (2 * u - 1)), Mul(up, extentY / 2 * (2 * v - 1))));
    else
        s.a = position.current;
    s.button = event.button;
    s.value = event.value;
    s.cameraPos = position.current;
    s.cameraTarget = target.current;
    s.right = right;
    s.forward = Unit(Sub(target.current, position.current), {0, 0, 0});
    s.up = up;
    s.modifiers = event.modifiers;
    s.screenPos = {u, v};
    s.x = RoundPixel(float(width) * u) + originX;
    // v runs upward and window pixels run downward, hence 1 - v: in a view 400 pixels high, v =
    // 0.75 lies 100 pixels below its top.
    s.y = RoundPixel(float(height) * (1 - v)) + originY;
    return s;
}

// Reports the current, still moving camera, not its goals, with the same orthographic rule that
// strokes use.
ViewportRenderInfo CViewport::MakeRenderInfo(u32 index, const float viewport[4]) const {
    ViewportRenderInfo info = {};
    info.cameraPos = position.current;
    info.cameraTarget = target.current;
    info.viewIndex = index;
    info.orthographic = IsOrthographicForPicking() ? 1 : 0;
    info.renderItem = renderItem;
    info.viewMode = mode;
    for (int i = 0; i < 4; ++i)
        info.viewport[i] = viewport[i];
    return info;
}

}  // namespace NViewport
