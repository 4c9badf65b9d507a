// The timeline control: header geometry, ruler and cursor painting, drags,
// zoom, scrolling and the listeners.
#include "Tools/Services/Panel/PnTimeline.h"

#include <cmath>

#include "Core/Basics/Error.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/StrFmt.h"
#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnCtlCommon.h"
#include "Tools/Services/Panel/PnCtlScroll.h"
#include "Tools/Services/Panel/PnMenu.h"
#include "Tools/Services/Panel/PnPainter.h"
#include "Tools/Services/Panel/PnPump.h"
#include "Tools/Services/Panel/PnWindow.h"

namespace NPanel {

namespace {

// Height of the strip with the time marker (rows 0 to 13) and the ruler below it (rows 14 to 36).
// Presses from row 37 down go to the base control.
constexpr i32 HEADER = 37;
constexpr i32 SCROLL_HEIGHT = 14;

// Zoom is in pixels per second, and 16 counts as 100%, so 2 is 12.5% and 32 is 200%. The values
// double as menu item ids and must stay in step with the labels.
const int kZoomItems[] = {2, 4, 8, 16, 32};
const wchar* const kZoomLabels[] = {u"12.5%", u"25%", u"50%", u"100%", u"200%"};

}  // namespace

CTimeline::CTimeline(PnTimelineListener listener, void* user) : CControl(PN_KIND_TIMELINE) {
    m_clipChildren = 0;
    // The owner's listener gets an added mark of 0, which excludes it from notifications sent with
    // addedOnly. It may be null, and then the list starts empty.
    if (listener)
        m_listeners = new SListener{listener, 0, user, nullptr};
    // The bar and the timeline share m_scrollPos: UpdateScrollBar writes it when the view changes,
    // and OnScrollChange reads it when the user scrolls.
    m_scrollBar = PnScrollBarCreate(0, &m_scrollPos);
    m_scrollBar->SetId("scroll");
    m_scrollBar->SetCallback(OnScrollChange, this);
    AddChild(m_scrollBar);
    m_scrollBar->SetPlacement(PLACE_MIN, PlaceWord(PLACE_MAX, -SCROLL_HEIGHT), PLACE_MAX, PLACE_MAX);
}

CTimeline::~CTimeline() {
    // Sent while the list is still intact, to the owner and the added listeners alike; the records
    // are freed afterwards.
    Notify(PN_TIMELINE_DESTROY, nullptr, false);
    while (m_listeners) {
        SListener* next = m_listeners->next;
        delete m_listeners;
        m_listeners = next;
    }
    // The timer's callback holds a plain pointer to this object, so it must not outlive it.
    StopTimer();
    ASSERTMSG(!GetRefCount(), "!m_refCount");
}

// ---------------------------------------------------------------------------
// Listeners
// ---------------------------------------------------------------------------

void CTimeline::Notify(int kind, void* value, bool addedOnly) {
    SListener* l = m_listeners;
    while (l) {
        SListener* next = l->next;   // the listener may remove itself
        if (!addedOnly || l->added)
            l->function(l->user, kind, value);
        l = next;
    }
}

void CTimeline::AddListener(PnTimelineListener listener, void* user) {
    // Appended at the end, so listeners are called in the order they were added, after the
    // owner's.
    SListener* rec = new SListener{listener, 1, user, nullptr};
    SListener** at = &m_listeners;
    while (*at)
        at = &(*at)->next;
    *at = rec;
    // Gives the newcomer the current state at once. The calls go to each added listener, so
    // earlier ones receive the three values again.
    Notify(PN_TIMELINE_TIME, &m_time, true);
    Notify(PN_TIMELINE_OFFSET, &m_offset, true);
    Notify(PN_TIMELINE_ZOOM, &m_zoom, true);
}

// Both function and user must match, and one record goes per call, so a pair added twice needs two
// removals. Walking a pointer to the link lets the head be unlinked like any other record.
void CTimeline::RemoveListener(PnTimelineListener listener, void* user) {
    for (SListener** at = &m_listeners; *at; at = &(*at)->next) {
        if ((*at)->function == listener && (*at)->user == user) {
            SListener* gone = *at;
            *at = gone->next;
            delete gone;
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// Geometry, layout and the scroll bar
// ---------------------------------------------------------------------------

i32 CTimeline::TimeToX(float t) const { return PnRoundPx((t - m_offset) * m_zoom) + m_origin; }
float CTimeline::XToTime(i32 x) const { return float(x - m_origin) / m_zoom + m_offset; }

int CTimeline::HitZone(PnPoint p) const {
    // With the origin at 100, below row 13, x from 99 to 101 is the splitter, 50 is nothing and
    // 102 the ruler. In the strip itself x = 100 already belongs to the cursor. There is no lower
    // limit on the rows, so callers check the header height first.
    if (p.y > 13 || p.x < m_origin) {
        if (p.x >= m_origin - 1 && p.x <= m_origin + 1)
            return PN_TIMELINE_ZONE_SPLITTER;
        if (p.x <= m_origin)
            return PN_TIMELINE_ZONE_NONE;
        return PN_TIMELINE_ZONE_RULER;
    }
    return PN_TIMELINE_ZONE_CURSOR;
}

// The horizontal placement of a child only selects a column: not reaching PLACE_MAX means left of
// the splitter, PLACE_MAX from x0 = 0 the full width, and PLACE_MAX from another x0 the part right
// of it. With width 500 and origin 100 that part starts at 101 and is 399 wide.
void CTimeline::LayoutTracks() {
    const i32 w = m_size.cx, h = m_size.cy, o = m_origin;
    for (CControl* c = m_children.Head(); c; c = m_children.Next(c)) {
        if (c->GetKind() == PN_KIND_SCROLL_BAR)
            continue;
        const PnPlacement& pl = c->GetPlacement();
        i32 x = 0, width = o;
        if (pl.x1 == PLACE_MAX) {
            if (pl.x0 != 0) {
                x = o + 1;
                width = w - o - 1;
            } else {
                width = w;
            }
        }
        // 51 is the header of 37 plus the scroll bar of 14: a control 300 pixels high leaves 249
        // for the tracks. A child not placed down to PLACE_MAX gets height 0.
        i32 height = pl.y1 == PLACE_MAX ? h - 51 : 0;
        c->SetRect({x, HEADER}, {width, height});
    }
    Invalidate();
}

void CTimeline::Layout() {
    // The base layout positions the scroll bar from its placement. It must run first, because
    // LayoutTracks then overrides the rectangles it gave the other children.
    CControl::Layout();
    LayoutTracks();
}

void CTimeline::OnChildAdded(CControl*) { LayoutTracks(); }

// Converts the view to pixels for the bar: position, total length, visible width right of the
// splitter, and one second as the last value. Needed whenever offset, zoom or control width
// changes.
void CTimeline::UpdateScrollBar() {
    m_scrollPos = PnRoundPx(m_offset * m_zoom);
    PnScrollBarSetRange(m_scrollBar, PnRoundPx(m_length * m_zoom), m_size.cx - m_origin, PnRoundPx(m_zoom));
    m_scrollBar->Refresh();
}

void CTimeline::OnResize(PnSize) { UpdateScrollBar(); }

int CTimeline::OnScrollChange(void* user, const char*, int) {
    CTimeline* self = static_cast<CTimeline*>(user);
    self->m_offset = float(self->m_scrollPos) / self->m_zoom;
    self->Notify(PN_TIMELINE_OFFSET, &self->m_offset, false);
    self->Invalidate();
    return 0;
}

// ---------------------------------------------------------------------------
// View and time
// ---------------------------------------------------------------------------

void CTimeline::SetOrigin(i32 origin) {
    m_origin = origin;
    Notify(PN_TIMELINE_ORIGIN, &m_origin, true);
    Invalidate();
}

void CTimeline::SetLabelText(const wchar* text) {
    m_text.Truncate(0);
    if (text) {
        m_text.Append(text, StrLen(text));
        // The terminator is stored and counted, so Paint takes a count above 1 as having text;
        // null leaves the array empty and an empty text leaves a count of 1.
        m_text.Add(0);
    }
    Invalidate();
}

void CTimeline::SetOffset(float offset) {
    m_offset = offset;
    UpdateScrollBar();
    Notify(PN_TIMELINE_OFFSET, &m_offset, false);
    Invalidate();
}

void CTimeline::SetZoomAndOffset(float zoom, float offset) {
    // Both values are stored before anyone is told, so a listener that reads the other one during
    // the first call already sees the new state.
    m_zoom = zoom;
    m_offset = offset;
    UpdateScrollBar();
    Notify(PN_TIMELINE_ZOOM, &m_zoom, false);
    Notify(PN_TIMELINE_OFFSET, &m_offset, false);
    Invalidate();
}

// Moves by 20 pixels' worth of time: at zoom 16 that is 1.25 seconds.
void CTimeline::ScrollLeft() { SetOffset(m_offset - 20.0f / m_zoom); }
void CTimeline::ScrollRight() { SetOffset(m_offset + 20.0f / m_zoom); }

void CTimeline::ApplyZoom(float zoom) {
    // Keeps the time cursor at the same pixel while the scale changes. Example: time 10, offset 5,
    // zoom 8 puts it at 40; for zoom 16 the offset becomes 10 - 40 / 16 = 7.5, and (10 - 7.5) * 16
    // is 40 again. The zoom is a divisor and must not be 0.
    i32 c = PnRoundPx((m_time - m_offset) * m_zoom);
    m_offset = m_time - float(c) / zoom;
    m_zoom = zoom;
    UpdateScrollBar();
    Notify(PN_TIMELINE_OFFSET, &m_offset, false);
    Notify(PN_TIMELINE_ZOOM, &m_zoom, false);
    Invalidate();
}

void CTimeline::InvalidateCursor(float a, float b) {
    i32 xa = TimeToX(a), xb = TimeToX(b);
    // Covers the marker at both positions and everything between. The marker reaches 4 pixels to
    // each side, and the right edge is exclusive, hence 5: cursors at 100 and 120 give 96 to 125.
    InvalidateRect({(xa < xb ? xa : xb) - 4, 0, (xa < xb ? xb : xa) + 5, m_size.cy});
}

void CTimeline::ScrollTimeIntoView() {
    // Seconds visible right of the splitter: width 500, origin 100 and zoom 16 show 25. A time
    // outside the span becomes the new left edge of the view.
    float span = float(m_size.cx - m_origin) / m_zoom;
    if (m_time < m_offset || m_time > m_offset + span) {
        m_offset = m_time;
        UpdateScrollBar();
        Notify(PN_TIMELINE_OFFSET, &m_offset, true);
        Invalidate();
    }
}

void CTimeline::SetTime(float time) {
    // Besides saving work this ends the recursion when a listener answers the notification by
    // setting the same time again.
    if (time == m_time)
        return;
    // Done before the time and possibly the offset change, while the old cursor position can still
    // be computed. If the view then scrolls, the whole control is invalidated anyway.
    InvalidateCursor(m_time, time);
    m_time = time;
    ScrollTimeIntoView();
    Notify(PN_TIMELINE_TIME, &m_time, true);
}

int CTimeline::CheckedZoomItem() const {
    for (int z : kZoomItems)
        if (float(z) == m_zoom)
            return z;
    return -1;
}

// ---------------------------------------------------------------------------
// Mouse and the auto-scroll timer
// ---------------------------------------------------------------------------

void CTimeline::StopTimer() {
    // PnTimerDestroy asserts on an id that is not running, so 0 marks that there is no timer and
    // repeated calls do nothing.
    if (m_timer) {
        PnTimerDestroy(m_timer);
        m_timer = 0;
    }
}

void CTimeline::OnTimer(void* user, u32) { static_cast<CTimeline*>(user)->AutoScrollTick(); }

// Runs every 25 milliseconds during a cursor drag and scrolls by 20 pixels while the last mouse
// position lies outside the time area, so the view keeps moving with the mouse held still.
void CTimeline::AutoScrollTick() {
    if (m_lastMouse.x > m_size.cx)
        ScrollRight();
    else if (m_lastMouse.x < m_origin)
        ScrollLeft();
}

void CTimeline::OnDoubleClick(int button, int modifiers, PnPoint point) { OnMouseDown(button, modifiers, point); }

void CTimeline::OnMouseDown(int button, int modifiers, PnPoint point) {
    if (point.y >= HEADER) {
        CControl::OnMouseDown(button, modifiers, point);
        return;
    }
    int zone = HitZone(point);
    if (button == PN_BUTTON_RIGHT) {
        if (zone != PN_TIMELINE_ZONE_CURSOR && zone != PN_TIMELINE_ZONE_RULER)
            return;
        CControl* root = GetRoot();
        // The menu needs an owner window; under a root of another kind, or one without a window,
        // the right button does nothing here.
        PortWnd window = root->GetKind() == PN_KIND_WINDOW ? static_cast<CWindow*>(root)->WindowGet() : nullptr;
        if (!window)
            return;
        HMenu menu = PnMenuCreate();
        PnMenuAddSubMenu(menu, -1, u"Zoom", 0, 0);
        for (int i = 0; i < 5; ++i)
            PnMenuAddItem(menu, 0, kZoomLabels[i], kZoomItems[i],
                          float(kZoomItems[i]) == m_zoom ? MENU_FLAG_CHECKED : 0);
        PnPoint at = GetWindowOffset();
        int chosen = PnMenuTrackPopup(menu, window, at.x + point.x, at.y + point.y);
        PnMenuRelease(menu);
        if (chosen != -1)
            ApplyZoom(float(chosen));
        return;
    }
    m_downMouse = point;
    m_lastMouse = point;
    // From here on OnMouseMove and OnMouseUp follow the zone that was pressed, wherever the
    // pointer goes, until the button is released.
    m_dragMode = zone;
    switch (zone) {
    case PN_TIMELINE_ZONE_SPLITTER:
        SetCapture(1);
        break;
    case PN_TIMELINE_ZONE_CURSOR:
        SetCapture(1);
        // A second press during the drag must not start another timer, as the id of the first
        // would be lost.
        if (!m_timer)
            m_timer = PnTimerCreate(OnTimer, this, 25);
        // Applies the position at once, so a click without any movement also sets the time.
        OnMouseMove(modifiers, point);
        break;
    case PN_TIMELINE_ZONE_RULER:
        m_panStartOffset = m_offset;
        SetCapture(1);
        InvalidateRect({0, 0, m_size.cx, HEADER});
        break;
    default:
        break;
    }
}

void CTimeline::OnMouseMove(int modifiers, PnPoint point) {
    switch (m_dragMode) {
    case PN_TIMELINE_ZONE_SPLITTER: {
        // The upper limit is applied first and the lower last, so 36 wins in a narrow control: at
        // width 60 the limit is 28, and the origin still becomes 36.
        i32 o = point.x < m_size.cx - 32 ? point.x : m_size.cx - 32;
        m_origin = o > 36 ? o : 36;
        LayoutTracks();
        Notify(PN_TIMELINE_ORIGIN, &m_origin, false);
        break;
    }
    case PN_TIMELINE_ZONE_CURSOR: {
        float t = XToTime(point.x);
        if (t < 0)
            t = 0;
        if (t != m_time) {
            InvalidateCursor(m_time, t);
            m_time = t;
            Notify(PN_TIMELINE_TIME, &m_time, false);
        }
        break;
    }
    case PN_TIMELINE_ZONE_RULER:
        // Computed from the offset at the press rather than step by step, so rounding does not add
        // up. Start 5, zoom 16 and 32 pixels to the right give 5 - 2 = 3: the content follows the
        // mouse.
        m_offset = m_panStartOffset - float(point.x - m_downMouse.x) / m_zoom;
        Notify(PN_TIMELINE_OFFSET, &m_offset, false);
        Invalidate();
        break;
    default:
        if (point.y > 36)
            CControl::OnMouseMove(modifiers, point);
        else if (HitZone(point) == PN_TIMELINE_ZONE_SPLITTER)
            SetCursor(PN_CURSOR_SIZEWE);
        return;
    }
    m_lastMouse = point;
}

void CTimeline::OnMouseUp(int button, int modifiers, PnPoint point) {
    if (!m_dragMode) {
        CControl::OnMouseUp(button, modifiers, point);
        return;
    }
    SetCapture(0);
    // The mode is still needed here to choose what to refresh, so it is cleared afterwards; Paint
    // highlights the ruler band by it.
    if (m_dragMode == PN_TIMELINE_ZONE_SPLITTER)
        LayoutTracks();
    else if (m_dragMode == PN_TIMELINE_ZONE_RULER)
        InvalidateRect({0, 0, m_size.cx, HEADER});
    m_dragMode = 0;
    StopTimer();
}

// ---------------------------------------------------------------------------
// Painting
// ---------------------------------------------------------------------------

float CTimeline::TickStep(float zoom) {
    float step = 1;
    for (int i = 0; i < 64 && step * zoom > 120; ++i)
        step *= 0.5f;
    for (int i = 0; i < 64 && step * zoom < 60; ++i)
        step *= 2;
    return step;
}

// Seconds with hundredths, and minutes from 60 on: 75.25 gives "1:15.25", -2.5 gives "-2.50".
// Hundredths are cut off, not rounded, so 0.0625 shows as "0.06". The result lies in a static
// buffer that the next call overwrites.
const wchar* CTimeline::TimeLabel(float t) {
    static wchar s_label[32];
    const char* sign = t < 0 ? "-" : "";
    double a = std::fabs(double(t));
    // Caps values beyond the 32-bit range, since converting a larger double to an unsigned integer
    // is undefined.
    auto floorU = [](double v) { return v >= 4294967295.0 ? 4294967295u : u32(std::floor(v)); };
    u32 hundredths = floorU(std::fmod(a * 100, 100));
    char text[64];
    if (a < 60)
        StrPrintf(text, sizeof(text), "%s%u.%02u", sign, floorU(std::fmod(a, 60)), hundredths);
    else
        StrPrintf(text, sizeof(text), "%s%u:%02u.%02u", sign, floorU(a / 60), floorU(std::fmod(a, 60)), hundredths);
    u32 i = 0;
    for (; text[i] && i < 31; ++i)
        s_label[i] = wchar(text[i]);
    s_label[i] = 0;
    return s_label;
}

void CTimeline::Paint(IPainter* painter) {
    CControl::Paint(painter);
    const i32 w = m_size.cx, o = m_origin, wr = w - o;
    const PnColor text = PanelGetColor(1), back = PanelGetColor(0);
    const PnColor light = PnColorScale(back, 143, 99), dark = PnColorScale(back, 41, 99);
    const PnColor highlight = PnColorAdd(back, 0x141414);

    // The ruler band.
    painter->PushOrigin();
    painter->OffsetOrigin({o, 14});
    painter->FillRect({0, 1, wr, 22}, m_dragMode == PN_TIMELINE_ZONE_RULER ? highlight : back);
    painter->DrawLine({0, 0}, {wr - 1, 0}, light);
    painter->DrawLine({0, 22}, {wr - 1, 22}, dark);
    painter->DrawLine({0, 22}, {0, 0}, dark);
    const float step = TickStep(m_zoom), minor = step * 0.1f;
    // The multiple of the step at or before the offset: offset 10 and step 4 give 8. For a
    // negative offset fmod is negative too and the result lies to the right, -3 giving 0, so one
    // step is taken off to reach -4.
    float first = m_offset - std::fmod(m_offset, step);
    if (first <= 0)
        first -= step;
    const float last = std::ceil(float(wr) / m_zoom + m_offset);
    // Ticks counted, not stepped: a far offset cannot stall the loop.
    const float count = (last - first) / step;
    // A count that is not a number fails the comparison with itself, and no ticks are drawn. The
    // cap applies before the conversion to an integer, which a huge value would overflow.
    for (i32 i = 0; count == count && i <= i32(count < 4096 ? count : 4096) + 1; ++i) {
        float t = first + float(i) * step;
        if (t > last)
            break;
        i32 x = PnRoundPx((t - m_offset) * m_zoom);
        painter->DrawLine({x, 2}, {x, 21}, text);
        painter->DrawText(TimeLabel(t), {x + 2, 3}, text);
        for (int k = 1; k < 10; ++k) {
            float tm = t + float(k) * minor;
            // At far offsets a tenth of a step can vanish in float rounding, so a minor tick that
            // lands on the next labelled one ends the row.
            if (tm >= t + step)
                break;
            i32 xm = PnRoundPx((tm - m_offset) * m_zoom);
            painter->DrawLine({xm, 18}, {xm, 21}, dark);
        }
    }
    painter->PopOrigin();

    // The cursor strip.
    painter->PushOrigin();
    painter->OffsetOrigin({o, 0});
    painter->FillRect({0, 1, wr, 14}, back);
    painter->DrawLine({0, 0}, {wr - 1, 0}, dark);
    painter->DrawLine({0, 6}, {wr - 1, 6}, light);
    painter->DrawLine({0, 8}, {wr - 1, 8}, dark);
    painter->DrawLine({0, 0}, {0, 13}, dark);
    const i32 xc = PnRoundPx((m_time - m_offset) * m_zoom);
    painter->PushOrigin();
    // The polygon's tip is at x = 4, so moving the origin to 4 left of the cursor puts the tip
    // exactly on its pixel.
    painter->OffsetOrigin({xc - 4, 0});
    const PnPoint marker[5] = {{0, 0}, {8, 0}, {8, 6}, {4, 15}, {0, 6}};
    painter->FillPolygon(5, marker, PnColorScale(text, 1, 2), PanelGetColor(4));
    painter->DrawLine({8, 1}, {8, 6}, 0);
    painter->DrawLine({8, 6}, {4, 15}, 0);
    painter->PopOrigin();
    painter->PopOrigin();

    // The label corner.
    painter->FillRect({0, 0, o, 36}, back);
    painter->DrawLine({0, 14}, {o, 14}, light);
    painter->DrawLine({0, 36}, {o, 36}, dark);
    if (m_text.Count() > 1) {
        painter->PushClip();
        // Keeps a long label from running over the splitter into the ruler.
        painter->ClipRect({0, 0, o, 37});
        painter->DrawText(m_text.Ptr(), {4, 18}, text);
        painter->PopClip();
    }
}

}  // namespace NPanel

using NPanel::CTimeline;

// Turns a public handle into the control. The wrappers below use the result without a check, so
// they rely on this assertion for a stale or foreign handle.
CTimeline* PnTimelineFromHandle(HTimeline timeline) {
    CTimeline* t = HandleGetAs<CTimeline>(timeline, HANDLE_KEY_TIMELINE);
    ASSERTMSG(t, "ptr");
    return t;
}

HTimeline PnTimelineCreate(HPanel panel, const char* id, const char* parentId, PnTimelineListener listener,
                           void* user) {
    CTimeline* t = new CTimeline(listener, user);
    PanelAddControl(panel, id, parentId, t);
    if (NPanel::CControl* parent = t->GetParent())
        parent->RequestLayout();
    return HandleCreate(t, "HTimeline", HANDLE_KEY_TIMELINE, nullptr, nullptr);
}

i32 PnTimelineGetOrigin(HTimeline timeline) { return PnTimelineFromHandle(timeline)->GetOrigin(); }
void PnTimelineSetOrigin(HTimeline timeline, i32 origin) { PnTimelineFromHandle(timeline)->SetOrigin(origin); }
void PnTimelineSetText(HTimeline timeline, const wchar* text) { PnTimelineFromHandle(timeline)->SetLabelText(text); }
float PnTimelineGetOffset(HTimeline timeline) { return PnTimelineFromHandle(timeline)->GetOffset(); }

void PnTimelineSetOffset(HTimeline timeline, float offset) {
    CTimeline* t = PnTimelineFromHandle(timeline);
    // Passes the current zoom along, so listeners receive a zoom notification with an unchanged
    // value before the one for the offset.
    t->SetZoomAndOffset(t->GetZoom(), offset);
}

float PnTimelineGetTime(HTimeline timeline) { return PnTimelineFromHandle(timeline)->GetTime(); }
float PnTimelinePixelToTime(HTimeline timeline, i32 x) { return PnTimelineFromHandle(timeline)->XToTime(x); }
void PnTimelineSetTime(HTimeline timeline, float time) { PnTimelineFromHandle(timeline)->SetTime(time); }
float PnTimelineGetZoom(HTimeline timeline) { return PnTimelineFromHandle(timeline)->GetZoom(); }

void PnTimelineSetZoom(HTimeline timeline, float zoom) {
    // Written as a negated comparison because NaN fails every ordering test. The range of 1 to
    // 1024 keeps the divisions by zoom defined.
    if (!(zoom >= 1))
        zoom = 1;   // NaN too
    if (zoom > 1024)
        zoom = 1024;
    PnTimelineFromHandle(timeline)->ApplyZoom(zoom);
}

void PnTimelineAddListener(CTimeline* timeline, PnTimelineListener listener, void* user) {
    ASSERTMSG(timeline, "timeline");
    // Notify calls the stored function without testing it, so null must be stopped here; the
    // constructor, by contrast, accepts null as no listener.
    ASSERTMSG(listener, "callback");
    timeline->AddListener(listener, user);
}

void PnTimelineRemoveListener(CTimeline* timeline, PnTimelineListener listener, void* user) {
    ASSERTMSG(timeline, "timeline");
    ASSERTMSG(listener, "callback");
    timeline->RemoveListener(listener, user);
}
