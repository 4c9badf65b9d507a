// The curve editor control: points, geometry, hit test and snapping, the
// mouse drags, the wheel, the timeline binding and painting.
// Sections:
// [SECTION] The built-in evaluation
// [SECTION] Points
// [SECTION] Settings and the view
// [SECTION] Geometry, hit test and snapping
// [SECTION] Notifications
// [SECTION] Mouse and the auto-scroll timer
// [SECTION] The timeline binding
// [SECTION] Painting
// [SECTION] Handle functions
#include "Tools/Services/Panel/PnCurve.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "Core/Basics/Error.h"
#include "Core/Basics/StrFmt.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnCtlCommon.h"
#include "Tools/Services/Panel/PnPainter.h"
#include "Tools/Services/Panel/PnPump.h"
#include "Tools/Services/Panel/PnTimeline.h"

// [SECTION] The built-in evaluation
float CurveEvalLinear(void*, float time, u32 count, const CurvePoint* points) {
    // An empty curve evaluates to 0.
    if (!count || !points)
        return 0;
    const CurvePoint* end = points + count;
    // The binary search needs the points in ascending time, which Rebuild provides for the
    // control's own calls.
    const CurvePoint* found =
        std::lower_bound(points, end, time, [](const CurvePoint& p, float t) { return p.time < t; });
    // Past the last point its value is held, and a single point gives a constant curve.
    if (found == end || count == 1)
        return points[count - 1].value;
    // The point left of the time, or the first point when nothing lies before it. At least two
    // points remain here, so the one after a exists.
    const CurvePoint* a = found == points ? found : found - 1;
    // Before the first point its value is held.
    if (time < a->time)
        return a->value;
    const CurvePoint* b = a + 1;
    const float span = b->time - a->time;
    // Between (2, 10) and (4, 20), time 3 gives f = 0.5 and the value 15. The span is 0 only when
    // the first two points share the time asked for; the first one's value is then returned.
    const float f = span != 0 ? (time - a->time) / span : 0.0f;
    return a->value + (b->value - a->value) * f;
}

namespace NPanel {
namespace ICurve {

namespace {

// Period of the timer that scrolls during a drag, 40 ticks a second.
constexpr u32 TIMER_MS = 25;
// A press on points moves them only once the mouse is more than this many
// pixels away from where it went down: a click selects without moving.
constexpr i32 DRAG_SLOP_PX = 2;
// Compared with < on each axis by itself, so the reach is 9 pixels each way and the area is a
// square, not a circle.
constexpr i32 HIT_RADIUS = 10;
constexpr i32 SNAP_RADIUS = 8;
// Grid lines drawn at most per axis beyond one per pixel: a far view, or a
// window out of proportion with the scales, cannot stall the loops.
constexpr i32 MAX_GRID_LINES = 4096;

// The colour with n added to each of its four channels (saturating).
PnColor Lighter(PnColor c, u32 n) { return PnColorAdd(c, n * 0x01010101u); }

i32 Abs(i32 v) { return v < 0 ? -v : v; }

// The factor of n wheel notches: 1.5 per notch for whole notches (1.5 x n),
// and a smooth power below one notch so that a fraction never reverses the
// direction.
float NotchFactor(float n) {
    // The result is at least 1 whatever the sign, and the caller picks multiplying or dividing by
    // the sign of n: 1 notch gives 1.5, 2 give 3, half a notch about 1.22.
    const float a = std::fabs(n);
    return a >= 1 ? 1.5f * a : std::pow(1.5f, a);
}

}  // namespace

// A null evaluation falls back to the built-in one, so the hit test and the painting can call
// m_eval without a check. The change callback may stay null.
CCurve::CCurve(PnCurveChangeCallback change, void* user, PnCurveEvalFunc eval)
    : CControl(PN_KIND_OTHER), m_eval(eval ? eval : CurveEvalLinear), m_change(change), m_changeUser(user) {
    // The lists run through link members inside SPoint. m_index holds all the points and is the
    // one walked to delete them; hover and selection only link points that are already in it.
    m_index.Init(LIST_LINK_OFFSET(SPoint, indexLink), 8);
    m_hover.SetLinkOffset(LIST_LINK_OFFSET(SPoint, hoverLink));
    m_selection.SetLinkOffset(LIST_LINK_OFFSET(SPoint, selectLink));
}

CCurve::~CCurve() {
    while (SPoint* p = m_index.Head())
        DeletePoint(p);
    // The timer and the timeline both hold this object as their user pointer, so both must let go
    // before it is gone.
    StopTimer();
    if (m_timeline) {
        PnTimelineRemoveListener(m_timeline, OnTimeline, this);
        m_timeline = nullptr;
    }
    m_sorted.Truncate(0);
    m_hover.UnlinkAll();
    m_selection.UnlinkAll();
    ASSERTMSG(!GetRefCount(), "!m_refCount");
}

// [SECTION] Points

SPoint* CCurve::Find(i32 id) const { return m_index.Find(THashKeyVal<i32>(id)); }

// For ids that must exist; an unknown one is a caller's error and asserts.
SPoint* CCurve::FindChecked(i32 id) const {
    SPoint* p = Find(id);
    ASSERTMSG(p, "p");
    return p;
}

// Leaves the repaint to the caller. The copy in m_sorted goes stale here and is dropped by the
// next Rebuild or Clear.
void CCurve::DeletePoint(SPoint* p) {
    m_index.Remove(p);
    delete p;   // its links unlink it from the hover and selection lists
    m_flags |= FLAG_POINTS_CHANGED;
}

void CCurve::Clear() {
    while (SPoint* p = m_index.Head())
        DeletePoint(p);
    m_sorted.Truncate(0);
    Invalidate();
}

static void CheckTime(PnCurvePos position) {
    ASSERTMSG(PnCurveTimeValid(position.x), "position.x >= -1000 && position.x <= 100000");
}

// The time must be in the accepted range and the id unused, both asserted. m_sorted is left alone,
// so adding many points costs one sort at the next Rebuild.
void CCurve::AddPoint(i32 id, PnCurvePos position) {
    CheckTime(position);
    ASSERTMSG(!Find(id), "!p");
    SPoint* p = new SPoint(id);
    p->time = position.x;
    p->value = position.y;
    m_index.Insert(p, p->GetHash());
    m_flags |= FLAG_POINTS_CHANGED;
    Invalidate();
}

// The point object stays the same, so it keeps its place in the selection and the hover list.
void CCurve::MovePoint(i32 id, PnCurvePos position) {
    CheckTime(position);
    SPoint* p = FindChecked(id);
    p->time = position.x;
    p->value = position.y;
    m_flags |= FLAG_POINTS_CHANGED;
    Invalidate();
}

void CCurve::RemovePoint(i32 id) {
    DeletePoint(FindChecked(id));
    Invalidate();
}

// The old points are deleted, so the selection and the hover are lost even for ids that come back.
// A null array just leaves the curve empty. Do not pass the array from SortedPoints, since Clear
// empties it.
void CCurve::SetPoints(const CurvePoint* points, u32 count) {
    Clear();
    if (!points)
        return;
    for (u32 i = 0; i < count; ++i)
        AddPoint(points[i].id, {points[i].time, points[i].value});
}

// Replaces the selection without telling the change callback; only the user's own selecting goes
// through SendSelection. The ids must exist.
void CCurve::SelectPoints(u32 count, const i32* ids) {
    ClearSelection();
    for (u32 i = 0; i < count; ++i)
        m_selection.LinkTail(FindChecked(ids[i]));
    Invalidate();
}

// Neither repaints nor notifies; callers do what they need of both.
void CCurve::ClearSelection() { m_selection.UnlinkAll(); }

// m_sorted is a cache of the index in time order, rebuilt only when FLAG_POINTS_CHANGED is set.
// Code that changes a point's time or value, or adds or removes one, must set that flag, or
// painting and hit tests go on using the old copies.
void CCurve::Rebuild() {
    if (!(m_flags & FLAG_POINTS_CHANGED))
        return;
    m_flags &= ~FLAG_POINTS_CHANGED;
    m_sorted.Truncate(0);
    for (SPoint* p = m_index.Head(); p; p = m_index.Next(p))
        m_sorted.Add(CurvePoint{p->Id(), p->time, p->value});
    // Points with equal times keep the order in which the index lists them.
    std::stable_sort(m_sorted.Ptr(), m_sorted.Ptr() + m_sorted.Count(),
                     [](const CurvePoint& a, const CurvePoint& b) { return a.time < b.time; });
}

// The array belongs to the control and holds only until the points change, so callers should not
// keep the pointer.
const CurvePoint* CCurve::SortedPoints(u32* count) {
    Rebuild();
    *count = m_sorted.Count();
    return m_sorted.Ptr();
}

void CCurve::GetSelection(TArray<i32>* ids) const {
    ids->Truncate(0);
    for (SPoint* p = m_selection.Head(); p; p = m_selection.Next(p))
        ids->Add(p->Id());
}

// The caller chooses the value that stands for no hovered point, so that it cannot clash with its
// ids.
i32 CCurve::GetHovered(i32 none) const {
    const SPoint* p = m_hover.Head();
    return p ? p->Id() : none;
}

bool CCurve::GetPoint(i32 id, PnCurvePos* position) const {
    const SPoint* p = Find(id);
    if (!p)
        return false;
    *position = {p->time, p->value};
    return true;
}

// [SECTION] Settings and the view

void CCurve::SetOverlayFunc(PnCurveEvalFunc overlay) {
    // Null turns the overlay off, since Paint tests it before each use.
    m_overlay = overlay;
    Invalidate();
}

void CCurve::SetEvalFunc(PnCurveEvalFunc eval) {
    m_eval = eval ? eval : CurveEvalLinear;
    Invalidate();
}

// The flag is read only at a press: a pan already under way goes on, and with panning off the
// middle button acts by what it hits.
void CCurve::SetPanDisabled(bool disabled) {
    if (disabled)
        m_flags |= FLAG_NO_PAN;
    else
        m_flags &= ~FLAG_NO_PAN;
}

void CCurve::SetTimeRange(float minimum, float maximum) {
    if (m_timeRange.x == minimum && m_timeRange.y == maximum)
        return;
    m_timeRange = {minimum, maximum};
    Invalidate();
}

// The value range's extent for the window and the grid; an empty or inverted
// range counts as 1 so that neither divides by zero.
static float RangeSpan(PnCurvePos range) {
    // NaN fails the comparison and an infinite span fails the second test, so both give 1 as well.
    const float span = range.y - range.x;
    return span > 0 && std::isfinite(span) ? span : 1.0f;
}

void CCurve::SetValueRange(float minimum, float maximum) {
    if (m_valueRange.x == minimum && m_valueRange.y == maximum)
        return;
    m_valueRange = {minimum, maximum};
    // At a scale of 64 the window covers the range exactly; at 128 it covers half, so a range of
    // 0..1 shows 0.25..0.75 about the centre.
    const float span = RangeSpan(m_valueRange) * 64.0f / m_scale;
    const float centre = (minimum + maximum) * 0.5f;
    m_bottom = centre - span * 0.5f;
    m_top = centre + span * 0.5f;
    Invalidate();
}

void CCurve::GetView(float* timeOffset, float window[2], float scales[2]) const {
    *timeOffset = m_timeOffset;
    window[0] = m_bottom;
    window[1] = m_top;
    scales[0] = m_scale;
    scales[1] = m_valueFactor;
}

void CCurve::SetView(float timeOffset, const float window[2], const float scales[2]) {
    m_timeOffset = timeOffset;
    m_bottom = window[0];
    m_top = window[1];
    // The scale divides in TimeOfX and elsewhere, so an unusable one is ignored and the current
    // one kept.
    if (scales[0] > 0 && std::isfinite(scales[0]))
        m_scale = scales[0];
    // Without a usable value factor the window given defines it, so that a
    // later zoom keeps the value axis in proportion instead of collapsing it.
    float factor = scales[1];
    // A window of 0..2 at scale 64 over a range of span 1 gives the factor 128, and
    // RecomputeWindow then gets the span back as 1 * 128 / 64 = 2.
    if (!(factor > 0 && std::isfinite(factor)))
        factor = (m_top - m_bottom) * m_scale / RangeSpan(m_valueRange);
    if (factor > 0 && std::isfinite(factor))
        m_valueFactor = factor;
    Invalidate();
}

void CCurve::RecomputeWindow(float scale, i32 y) {
    const float span = RangeSpan(m_valueRange) * m_valueFactor / scale;
    const i32 h1 = m_size.cy - 1;
    const float below = h1 > 0 ? float(h1 - y) / float(h1) : 0.0f;
    const float fixed = m_bottom + (m_top - m_bottom) * below;
    m_bottom = fixed - span * below;
    m_top = m_bottom + span;
}

// [SECTION] Geometry, hit test and snapping

i32 CCurve::XOfTime(float t) const { return PnRoundPx((t - m_timeOffset) * m_scale); }
// The inverse of XOfTime apart from rounding: at scale 64 and offset 2, x 128 is time 4.
float CCurve::TimeOfX(i32 x) const { return float(x) / m_scale + m_timeOffset; }

// Rows count downwards, so the top of the window is row 0 and the bottom is row h1. In a window of
// 0..1 with h1 = 100, the value 0.25 lands on row 75.
i32 CCurve::YOfValue(float v) const {
    const i32 h1 = m_size.cy - 1;
    const float span = m_top - m_bottom;
    const float f = span != 0 ? (v - m_bottom) / span : 0.0f;
    return h1 - PnRoundPx(float(h1) * f);
}

float CCurve::ValueOfY(i32 y) const {
    const i32 h1 = m_size.cy - 1;
    // A control of one row or none has no height to divide by.
    if (h1 <= 0)
        return m_bottom;
    return m_bottom + (m_top - m_bottom) * float(h1 - y) / float(h1);
}

// Points take precedence over the curve that runs through them, so a press near a point grabs it
// and does not create another.
SHit CCurve::HitTest(PnPoint point) {
    Rebuild();
    const float t = TimeOfX(point.x);
    const u32 n = m_sorted.Count();
    const CurvePoint* pts = m_sorted.Ptr();
    if (n) {
        // Only the first point at or after the mouse's time and its two neighbours are tested.
        // When the mouse is past the last point, both bounds come out as that last point.
        const u32 at = u32(std::lower_bound(pts, pts + n, t, [](const CurvePoint& p, float v) { return p.time < v; }) -
                           pts);
        const u32 first = at > 0 ? at - 1 : 0;
        const u32 last = at + 1 < n ? at + 1 : n - 1;
        for (u32 i = first; i <= last; ++i) {
            if (Abs(point.x - XOfTime(pts[i].time)) < HIT_RADIUS && Abs(point.y - YOfValue(pts[i].value)) < HIT_RADIUS)
                return {HIT_POINT, pts[i].id, {pts[i].time, pts[i].value}};
        }
    }
    // This also runs with no points, so a custom evaluation must cope with a count of 0. It gets
    // the same user pointer as the change callback.
    const float v = m_eval(m_changeUser, t, n, pts);
    if (Abs(point.y - YOfValue(v)) < HIT_RADIUS)
        return {HIT_CURVE, 0, {t, v}};
    return {HIT_NONE, 0, {0, 0}};
}

// The coordinate snapped to the range's minimum, then its maximum, then zero
// where the range straddles it, whichever lies within 8 pixels of the mouse.
template <typename F>
static float SnapTo(float value, i32 mouse, PnCurvePos range, F pixelOf) {
    // The distance is measured in pixels, so snapping feels the same at any zoom.
    auto near = [&](float v) { return Abs(pixelOf(v) - mouse) < SNAP_RADIUS; };
    if (near(range.x))
        return range.x;
    if (near(range.y))
        return range.y;
    if (range.x < 0 && range.y > 0 && near(0))
        return 0;
    return value;
}

PnCurvePos CCurve::SnapAt(PnPoint point) const {
    // Held to the times the point operations accept, so that the owner can
    // write back whatever the user made.
    const float t = SnapTo(TimeOfX(point.x), point.x, m_timeRange, [this](float t) { return XOfTime(t); });
    // The time is clamped after the snap, because the range's ends may themselves lie outside the
    // accepted times.
    return {std::clamp(t, PN_CURVE_TIME_MIN, PN_CURVE_TIME_MAX),
            SnapTo(ValueOfY(point.y), point.y, m_valueRange, [this](float v) { return YOfValue(v); })};
}

// [SECTION] Notifications

void CCurve::SendChange(int kind, void* data) {
    // The owner's callback comes first; the notification follows even when there is no callback.
    if (m_change)
        m_change(m_changeUser, kind, data);
    Notify(1);
}

void CCurve::SendSelection() {
    TArray<i32> ids;
    GetSelection(&ids);
    // The edit points into a local array, so the callback must copy the ids it wants to keep. A
    // selection carries no positions.
    PnCurveEdit edit = {ids.Count(), ids.Ptr(), nullptr};
    SendChange(PN_CURVE_SELECT, &edit);
}

// [SECTION] Mouse and the auto-scroll timer

void CCurve::InvalidatePoint(const SPoint* p) {
    const i32 x = XOfTime(p->time), y = YOfValue(p->value);
    // The same 11 x 11 pixel square that Paint uses for a hovered or selected point; change the
    // two together.
    InvalidateRect({x - 5, y - 5, x + 6, y + 6});
}

// The hover list holds one point at most. Being linked and not just pointed to, a deleted point
// drops out of it by itself.
void CCurve::SetHovered(SPoint* p) {
    SPoint* old = m_hover.Head();
    if (old == p)
        return;
    if (old) {
        InvalidatePoint(old);
        m_hover.Unlink(old);
    }
    if (p) {
        m_hover.LinkTail(p);
        InvalidatePoint(p);
    }
}

void CCurve::StopTimer() {
    if (m_timer) {
        PnTimerDestroy(m_timer);
        m_timer = 0;
    }
}

void CCurve::OnTimer(void* user, u32) { static_cast<CCurve*>(user)->AutoScrollTick(); }

void CCurve::AutoScrollTick() {
    if (!m_timeline)
        return;
    // Ticks scroll only while the mouse is left or right of the control, which the capture makes
    // possible during a drag.
    if (m_lastMouse.x > m_size.cx)
        m_timeline->ScrollRight();
    else if (m_lastMouse.x < 0)
        m_timeline->ScrollLeft();
}

void CCurve::OnMouseDown(int button, int, PnPoint point) {
    if (m_dragMode != DRAG_NONE)
        return;   // a second button during a drag
    m_dragButton = button;
    const SHit hit = HitTest(point);
    // The hit decides the drag: a point is moved, the curve gets a new point, and empty space
    // starts a selection band.
    int mode = hit.what == HIT_POINT ? DRAG_POINTS : hit.what == HIT_CURVE ? DRAG_CREATE : DRAG_BAND;
    m_dragId = hit.id;
    m_dragPos = hit.pos;
    if (button == PN_BUTTON_MIDDLE && !(m_flags & FLAG_NO_PAN))
        mode = DRAG_PAN;
    m_dragMode = mode;
    m_lastMouse = point;
    m_downMouse = point;
    m_dragMoved = 0;
    SetCapture(1);
    if (button == PN_BUTTON_RIGHT) {
        // A right press on the curve starts no drag; OnMouseUp still releases the capture taken
        // above. On a point the points drag stays on, and the release reports the selection for
        // deletion.
        if (mode == DRAG_CREATE)
            m_dragMode = DRAG_NONE;
        else if (mode == DRAG_POINTS) {
            // Only for the Shift lock of a drag with this button held.
            const SPoint* p = FindChecked(m_dragId);
            m_anchor = {p->time, p->value};
        }
        return;
    }
    switch (mode) {
    case DRAG_BAND:
        // The start is kept in scrolled pixels, x plus offset times scale, so it stays with its
        // time when the view scrolls. A press at x 50 with offset 2 and scale 64 is stored as 178;
        // at offset 3 it is drawn at -14.
        m_bandStart = {point.x + PnRoundPx(m_timeOffset * m_scale), point.y};
        m_flags |= FLAG_BAND;
        break;
    case DRAG_CREATE: {
        SPoint* p = new SPoint(TEMP_ID);
        p->time = TimeOfX(point.x);
        p->value = ValueOfY(point.y);
        m_index.Insert(p, p->GetHash());
        m_flags |= FLAG_POINTS_CHANGED;
        m_dragId = TEMP_ID;
    }
        // The new point is then selected and dragged like an existing one.
        [[fallthrough]];
    case DRAG_POINTS: {
        SPoint* p = FindChecked(m_dragId);
        // A press on a point already selected keeps the selection, so that a group can be dragged
        // by any member.
        if (!p->selectLink.IsLinked()) {
            ClearSelection();
            m_selection.LinkTail(p);
            // For a point just created the reported id is TEMP_ID. The point is read again below,
            // so the callback must not remove it.
            SendSelection();
            Invalidate();
        }
        m_anchor = {p->time, p->value};
        break;
    }
    case DRAG_PAN:
        m_panStart = point;
        // Moves are computed from these starting values and not from the previous move, so
        // rounding does not add up over a long pan.
        m_panOffset = m_timeOffset;
        m_panBottom = m_bottom;
        m_anchor = {TimeOfX(point.x), ValueOfY(point.y)};
        break;
    default:
        break;
    }
    // Panning moves the view by itself and needs no scrolling timer; right presses have returned
    // above.
    if (!m_timer && m_dragMode != DRAG_PAN)
        m_timer = PnTimerCreate(OnTimer, this, TIMER_MS);
}

void CCurve::OnMouseMove(int modifiers, PnPoint point) {
    m_lastMouse = point;
    switch (m_dragMode) {
    case DRAG_NONE: {
        const SHit hit = HitTest(point);
        // SetHovered invalidates just the squares of the two points concerned, hence the return
        // before the full repaint below.
        SetHovered(hit.what == HIT_POINT ? Find(hit.id) : nullptr);
        return;
    }
    case DRAG_CREATE:
    case DRAG_POINTS: {
        if (!m_dragMoved) {
            // After a press at (100, 100), a move to (102, 102) does nothing and one to (103, 100)
            // starts the drag. From then on m_dragMoved lets small moves through too.
            if (std::abs(point.x - m_downMouse.x) <= DRAG_SLOP_PX && std::abs(point.y - m_downMouse.y) <= DRAG_SLOP_PX)
                return;
            m_dragMoved = 1;
        }
        const PnCurvePos pos = SnapAt(point);
        const SPoint* drag = FindChecked(m_dragId);
        // Only the grabbed point is snapped; its shift is applied to the whole selection, which
        // keeps its shape.
        PnCurvePos delta = {pos.x - drag->time, pos.y - drag->value};
        if (modifiers & PN_MOUSEMOD_SHIFT) {
            // Shift keeps the axis with the larger change, compared in time and value units and
            // not in pixels, and puts the other back to the anchor. From (1, 1) to (3, 1.5) the
            // time moves and the value stays 1.
            if (std::fabs(pos.x - m_anchor.x) > std::fabs(pos.y - m_anchor.y))
                delta.y = m_anchor.y - drag->value;
            else
                delta.x = m_anchor.x - drag->time;
        }
        // No selected point leaves the accepted times.
        for (SPoint* p = m_selection.Head(); p; p = m_selection.Next(p))
            delta.x = std::clamp(delta.x, PN_CURVE_TIME_MIN - p->time, PN_CURVE_TIME_MAX - p->time);
        // A second loop, because the shift must be final before any point moves: if one point has
        // room for 1 more, a shift of 5 becomes 1 for all and the spacing survives.
        for (SPoint* p = m_selection.Head(); p; p = m_selection.Next(p)) {
            p->time += delta.x;
            p->value += delta.y;
        }
        m_flags |= FLAG_POINTS_CHANGED;
        break;
    }
    case DRAG_PAN: {
        const float offset = m_panOffset + float(m_panStart.x - point.x) / m_scale;
        if (offset != m_timeOffset) {
            // With a timeline the offset is handed over and m_timeOffset is set when OnTimeline
            // hears of it; otherwise it is set here. At scale 64, dragging 64 pixels right lowers
            // the offset by 1.
            if (m_timeline)
                m_timeline->SetOffset(offset);
            else
                m_timeOffset = offset;
        }
        const float span = m_top - m_bottom;
        const i32 h1 = m_size.cy - 1;
        // The vertical travel as a fraction of the height. Dragging down makes it negative, which
        // raises the window's bottom, so the content follows the mouse.
        const float rows = h1 > 0 ? float(m_panStart.y - point.y) / float(h1) : 0.0f;
        m_bottom = m_panBottom - span * rows;
        m_top = m_bottom + span;
        break;
    }
    default:
        break;
    }
    Invalidate();
}

void CCurve::OnMouseUp(int button, int, PnPoint point) {
    if (m_dragMode != DRAG_NONE && button != m_dragButton)
        return;   // another button than the drag's
    SetCapture(0);
    m_lastMouse = point;
    if (m_flags & FLAG_BAND) {
        m_flags &= ~FLAG_BAND;
        const bool had = !m_selection.IsEmpty();
        ClearSelection();
        const i32 shift = PnRoundPx(m_timeOffset * m_scale);
        const PnPoint end = {point.x + shift, point.y};
        const PnRect band = {std::min(m_bandStart.x, end.x), std::min(m_bandStart.y, end.y),
                             std::max(m_bandStart.x, end.x), std::max(m_bandStart.y, end.y)};
        for (SPoint* p = m_index.Head(); p; p = m_index.Next(p)) {
            // The band and the point are compared in scrolled pixels, where a point's x is its
            // time times the scale. Points that have scrolled out of sight during the drag are
            // therefore selected too.
            if (PnRectContains(band, {PnRoundPx(p->time * m_scale), YOfValue(p->value)}))
                m_selection.LinkTail(p);
        }
        // A click on empty space with nothing selected before or after stays silent.
        if (had || !m_selection.IsEmpty())
            SendSelection();
        Invalidate();
    }
    const int mode = m_dragMode;
    if (mode == DRAG_CREATE) {
        if (SPoint* p = Find(TEMP_ID))
            DeletePoint(p);
        if (button != PN_BUTTON_RIGHT) {
            m_flags |= FLAG_POINTS_CHANGED;
            PnCurvePos pos = SnapAt(point);
            SendChange(PN_CURVE_ADD, &pos);
            Invalidate();
        }
    } else if (mode == DRAG_POINTS) {
        TArray<i32> ids;
        TArray<PnCurvePos> positions;
        for (SPoint* p = m_selection.Head(); p; p = m_selection.Next(p)) {
            ids.Add(p->Id());
            positions.Add({p->time, p->value});
        }
        PnCurveEdit edit = {ids.Count(), ids.Ptr(), positions.Ptr()};
        // The ids were collected above, before the selection is emptied. The points themselves
        // stay until the owner removes them in answer to the notification.
        if (button == PN_BUTTON_RIGHT) {
            ClearSelection();
            Invalidate();
            SendChange(PN_CURVE_DELETE, &edit);
        } else {
            // OnMouseMove has moved the points already; this tells the owner where they ended.
            SendChange(PN_CURVE_MOVE, &edit);
        }
    }
    // Reset only now, so during the callbacks above the drag still counts as running.
    m_dragMode = DRAG_NONE;
    m_dragButton = 0;
    m_dragId = 0;
    m_dragPos = {0, 0};
    StopTimer();
}

void CCurve::OnMouseWheel(int delta, int modifiers, PnPoint point) {
    if (!delta)
        return;
    // A full wheel notch is 120 units, so a delta of 60 is half a notch.
    const float n = float(delta) / 120.0f;
    const float k = NotchFactor(n);
    if (modifiers & PN_MOUSEMOD_CTRL) {
        // With Ctrl only the value axis zooms. Turning up lowers the factor, which narrows the
        // window around the row under the mouse: one notch takes a factor of 96 to 64.
        float f = n > 0 ? m_valueFactor / k : m_valueFactor * k;
        m_valueFactor = std::clamp(f, 1.0f / 256.0f, 2048.0f);
        RecomputeWindow(m_scale, point.y);
        Invalidate();
        return;
    }
    const float scale = std::clamp(n > 0 ? m_scale * k : m_scale / k, 1.0f, 1024.0f);
    // The window's span is divided by the scale, so this zoom changes both axes in proportion.
    RecomputeWindow(scale, point.y);
    // Keeps the time under the mouse in place, so it needs the old m_scale. At x 96 with scale 64
    // and offset 0 the time is 1.5; at scale 96 the offset becomes 1.5 - 1 = 0.5.
    const float offset = (float(point.x) / m_scale + m_timeOffset) - float(point.x) / scale;
    if (m_timeline) {
        // If the timeline reports this same scale back, the RecomputeWindow in OnTimeline finds
        // the span already right and leaves the window anchored at the mouse's row.
        m_timeline->SetZoomAndOffset(scale, offset);
    } else {
        m_scale = scale;
        m_timeOffset = offset;
    }
    Invalidate();
}

// [SECTION] The timeline binding

void CCurve::OnResize(PnSize) {
    // The binding is made here because the constructor runs before the control has a parent. Each
    // resize looks again until a timeline ancestor is found.
    if (m_timeline)
        return;
    CControl* ancestor = FindAncestor(PN_KIND_TIMELINE);
    if (!ancestor)
        return;
    m_timeline = static_cast<CTimeline*>(ancestor);
    PnTimelineAddListener(m_timeline, OnTimeline, this);
}

void CCurve::OnTimeline(void* user, int kind, void* value) {
    CCurve* self = static_cast<CCurve*>(user);
    switch (kind) {
    case PN_TIMELINE_TIME: {
        const i32 a = self->XOfTime(self->m_cursorTime);
        self->m_cursorTime = *static_cast<float*>(value);
        const i32 b = self->XOfTime(self->m_cursorTime);
        // Only the strip between the old and the new cursor position is repainted, with a few
        // pixels to spare.
        self->InvalidateRect({std::min(a, b) - 4, 0, std::max(a, b) + 5, self->m_size.cy});
        break;
    }
    case PN_TIMELINE_DESTROY:
        PnTimelineRemoveListener(self->m_timeline, OnTimeline, self);
        // With the pointer cleared, the destructor does not touch a dead timeline, and a later
        // resize may bind again.
        self->m_timeline = nullptr;
        break;
    case PN_TIMELINE_OFFSET:
        self->m_timeOffset = *static_cast<float*>(value);
        self->Invalidate();
        break;
    case PN_TIMELINE_ZOOM: {
        const float scale = *static_cast<float*>(value);
        // No mouse row is known here, so the value in the middle of the control stays in place.
        self->RecomputeWindow(scale, self->m_size.cy / 2);
        self->m_scale = scale;
        self->Invalidate();
        break;
    }
    default:
        break;
    }
}

// [SECTION] Painting

float CCurve::TimeStep() const { return CTimeline::TickStep(m_scale); }

// Halves or doubles a quarter of the range until the lines stand 60 to 120 pixels apart. With 800
// pixels per unit and a range of 1, the step 0.25 is 200 pixels and becomes 0.125, or 100 pixels.
float CCurve::ValueStep() const {
    const float range = RangeSpan(m_valueRange);
    const float r = m_scale / m_valueFactor;
    // Pixels per unit of value.
    float ppv = float(m_size.cy) * r / range;
    // A control without height would give 0 here, and doubling the step could then never reach 60
    // pixels.
    if (!(ppv > 0 && std::isfinite(ppv)))
        ppv = 1;
    float step = range / 4;
    for (int i = 0; i < 64 && step * ppv > 120; ++i)
        step *= 0.5f;
    for (int i = 0; i < 64 && step * ppv < 60; ++i)
        step *= 2;
    return step;
}

void CCurve::PaintGrid(IPainter* painter) {
    const i32 w = m_size.cx, h = m_size.cy;
    const PnColor c = PanelGetColor(3);
    const PnColor major = Lighter(c, 0x14), minorColor = Lighter(c, 0x0A);

    // Time lines.
    const float tstep = TimeStep();
    // fmod rounds towards zero, so a negative offset would start inside the view: with step 1,
    // offset -2.5 gives -2, and stepping back gives -3.
    float first = m_timeOffset - std::fmod(m_timeOffset, tstep);
    if (first <= 0)
        first -= tstep;
    const float last = std::ceil(float(w) / m_scale + m_timeOffset);
    const float tcount = (last - first) / tstep;
    const i32 tlines = std::min(w + 2, MAX_GRID_LINES);
    // The self-comparison is false for NaN, and the count is capped as a float first because
    // converting a huge float to an integer is undefined.
    for (i32 i = 0; tcount == tcount && i <= std::min(i32(std::min(tcount, 4096.0f)), tlines); ++i) {
        const float t = first + float(i) * tstep;
        if (t > last)
            break;
        const i32 x = XOfTime(t);
        painter->DrawLine({x, 0}, {x, h}, major);
    }

    // Value lines, major and minor, from the top down.
    const float vstep = ValueStep(), minor = vstep / 4;
    const float top = m_top - std::fmod(m_top, vstep);
    // One step beyond the lowest row: minor lines lie above their major, so the bottom strip needs
    // those of a major that is out of sight.
    const float bottom = ValueOfY(h) - vstep;
    const float vcount = (top - bottom) / vstep;
    i32 majors = 0;
    if (vcount == vcount && vcount >= 0)
        majors = std::min(i32(std::min(vcount, 4096.0f)) + 1, std::min(h + 2, MAX_GRID_LINES));
    for (i32 i = 0; i < majors; ++i) {
        const float v = top - float(i) * vstep;
        const i32 y = YOfValue(v);
        painter->DrawLine({0, y}, {w, y}, major);
        for (int k = 1; k < 4; ++k) {
            const i32 ym = YOfValue(v + float(k) * minor);
            painter->DrawLine({0, ym}, {w, ym}, minorColor);
        }
    }

    // The range bounds, then the zero lines.
    auto cross = [&](float v, float t, i32 half, PnColor color) {
        const i32 y = YOfValue(v), x = XOfTime(t);
        for (i32 d = -half; d <= half; ++d)
            painter->DrawLine({0, y + d}, {w, y + d}, color);
        for (i32 d = -half; d <= half; ++d)
            painter->DrawLine({x + d, 0}, {x + d, h}, color);
    };
    cross(m_valueRange.x, m_timeRange.x, 1, Lighter(c, 0x19));
    cross(m_valueRange.y, m_timeRange.y, 1, Lighter(c, 0x19));
    cross(0, 0, 2, Lighter(c, 0x1E));

    // Value labels at the right edge, one per major line.
    const PnColor text = PanelGetColor(1);
    const i32 half = painter->GetTextHeight(u"0.") / 2;
    for (i32 i = 0; i < majors; ++i) {
        const float v = top - float(i) * vstep;
        wchar label[32];
        StrPrintf(label, 32, u"%g", double(v));
        painter->DrawText(label, {w - painter->GetTextWidth(label) - 4, YOfValue(v) - half}, text);
    }
}

void CCurve::Paint(IPainter* painter) {
    Rebuild();
    const i32 w = m_size.cx, h = m_size.cy;
    const PnColor c3 = PanelGetColor(3);
    painter->DrawBevel({0, 0, w, h}, c3, 0, 1);

    const i32 bx0 = XOfTime(m_timeRange.x), bx1 = XOfTime(m_timeRange.y);
    const i32 by0 = YOfValue(m_valueRange.y), by1 = YOfValue(m_valueRange.x);
    // An inverted range gets no fill; its bound lines are still drawn by PaintGrid.
    if (bx0 <= bx1 && by0 <= by1)
        painter->FillRect({bx0, by0, bx1, by1}, Lighter(c3, 0x28));

    painter->PushClip();
    painter->ClipRect({0, 0, w, h});
    PaintGrid(painter);

    // The overlay and the curve, one sample per column.
    const u32 n = m_sorted.Count();
    const CurvePoint* pts = m_sorted.Ptr();
    const PnColor overlayColor = Lighter(c3, 0x78), curveColor = PanelGetColor(4);
    i32 prevOverlay = 0, prevCurve = 0;
    for (i32 i = 0; i < w; ++i) {
        // The evaluation runs once per pixel column at each paint, and so does the overlay if set,
        // so both should be quick.
        const float t = TimeOfX(i);
        if (m_overlay) {
            const i32 y = YOfValue(m_overlay(m_changeUser, t, n, pts));
            if (i > 0)
                painter->DrawLine({i - 1, prevOverlay}, {i, y}, overlayColor);
            prevOverlay = y;
        }
        const i32 y = YOfValue(m_eval(m_changeUser, t, n, pts));
        if (i > 0)
            painter->DrawLine({i - 1, prevCurve}, {i, y}, curveColor);
        prevCurve = y;
    }

    // The points.
    const PnColor outline = PanelGetColor(1);
    const SPoint* hovered = m_hover.Head();
    for (u32 i = 0; i < n; ++i) {
        const i32 x = XOfTime(pts[i].time);
        if (x < -2)
            continue;
        // The points are in time order, so nothing after this one can be visible; points left of
        // the view are merely skipped.
        if (x > w - 2)
            break;
        // m_sorted holds plain copies, so the live point is looked up for its hover and selection
        // links. The evaluation functions called above must not remove points, or this asserts.
        const SPoint* p = Find(pts[i].id);
        ASSERTMSG(p, "point");
        const i32 y = YOfValue(pts[i].value);
        if (p == hovered || p->selectLink.IsLinked())
            painter->DrawEllipse({x - 5, y - 5, x + 6, y + 6}, outline,
                                 p == hovered ? PanelGetColor(0) : PanelGetColor(4));
        else
            painter->FillRect({x - 2, y - 2, x + 2, y + 2}, outline);
    }

    // The time cursor.
    const i32 xc = XOfTime(m_cursorTime);
    if (xc >= 0 && xc <= w - 1)
        painter->DrawXorLine({xc, 0}, {xc, h});

    // The rubber band.
    if (m_flags & FLAG_BAND) {
        painter->PushClip();
        painter->ClipRect({1, 1, w, h});
        // Turns the stored scrolled pixels back into control pixels at the current offset, so the
        // band's start scrolls with the content.
        const i32 shift = PnRoundPx(m_scale * m_timeOffset);
        const PnPoint end = {m_lastMouse.x + shift, m_lastMouse.y};
        const PnRect band = {std::min(m_bandStart.x, end.x) - shift, std::min(m_bandStart.y, end.y),
                             std::max(m_bandStart.x, end.x) - shift, std::max(m_bandStart.y, end.y)};
        painter->XorRect(band);
        painter->PopClip();
    }
    painter->PopClip();
}

}  // namespace ICurve
}  // namespace NPanel

// [SECTION] Handle functions

using NPanel::ICurve::CCurve;

// Resolves a handle for the functions below; a handle that yields no curve asserts.
CCurve* PnCurveFromHandle(HCurve curve) {
    CCurve* c = HandleGetAs<CCurve>(curve, HANDLE_KEY_CURVE);
    ASSERTMSG(c, "ptr");
    return c;
}

HCurve PnCurveCreate(HPanel panel, const char* id, const char* parentId, PnCurveChangeCallback change, void* user,
                     PnCurveEvalFunc eval) {
    CCurve* c = new CCurve(change, user, eval);
    PanelAddControl(panel, id, parentId, c);
    // The parent exists only after PanelAddControl, so the layout request has to follow it.
    if (NPanel::CControl* parent = c->GetParent())
        parent->RequestLayout();
    return HandleCreate(c, "HCurve", HANDLE_KEY_CURVE, nullptr, nullptr);
}

void PnCurveClear(HCurve curve) { PnCurveFromHandle(curve)->Clear(); }
void PnCurveAddPoint(HCurve curve, i32 id, PnCurvePos position) { PnCurveFromHandle(curve)->AddPoint(id, position); }
void PnCurveMovePoint(HCurve curve, i32 id, PnCurvePos position) {
    PnCurveFromHandle(curve)->MovePoint(id, position);
}
// Asserts on an unknown id, as do moving and selecting.
void PnCurveRemovePoint(HCurve curve, i32 id) { PnCurveFromHandle(curve)->RemovePoint(id); }
void PnCurveSetPoints(HCurve curve, const CurvePoint* items, u32 count) {
    PnCurveFromHandle(curve)->SetPoints(items, count);
}
bool PnCurveHasPoint(HCurve curve, i32 id) { return PnCurveFromHandle(curve)->HasPoint(id); }
void PnCurveSelectPoints(HCurve curve, u32 count, const i32* ids) {
    PnCurveFromHandle(curve)->SelectPoints(count, ids);
}
void PnCurveSetOverlayFunc(HCurve curve, PnCurveEvalFunc overlay) { PnCurveFromHandle(curve)->SetOverlayFunc(overlay); }
void PnCurveSetEvalFunc(HCurve curve, PnCurveEvalFunc eval) { PnCurveFromHandle(curve)->SetEvalFunc(eval); }
void PnCurveDisablePan(HCurve curve) { PnCurveFromHandle(curve)->SetPanDisabled(true); }
void PnCurveEnablePan(HCurve curve) { PnCurveFromHandle(curve)->SetPanDisabled(false); }
void PnCurveSetTimeRange(HCurve curve, float minimum, float maximum) {
    PnCurveFromHandle(curve)->SetTimeRange(minimum, maximum);
}
void PnCurveSetValueRange(HCurve curve, float minimum, float maximum) {
    PnCurveFromHandle(curve)->SetValueRange(minimum, maximum);
}
// The window is filled as bottom, top and the scales as time scale, value factor, the order
// PnCurveSetView expects, so a saved view can be put back.
void PnCurveGetView(HCurve curve, float* timeOffset, float window[2], float scales[2]) {
    PnCurveFromHandle(curve)->GetView(timeOffset, window, scales);
}
// Applies to this curve alone: the wheel's zoom limits are not enforced and a bound timeline is
// not told.
void PnCurveSetView(HCurve curve, float timeOffset, const float window[2], const float scales[2]) {
    PnCurveFromHandle(curve)->SetView(timeOffset, window, scales);
}
