// The scroll bar: geometry, input with auto-repeat, painting.
#include "Tools/Services/Panel/PnCtlScroll.h"

#include "Tools/Services/Panel/PnColorScheme.h"
#include "Tools/Services/Panel/PnPainter.h"
#include "Tools/Services/Panel/PnPump.h"

namespace NPanel {

// Turns mouse input into a position between 0 and range minus page, and draws it as a thumb
// between two arrows. A press sets a bit in m_pressed; arrows and track then move through Step, at
// once and on a repeat timer, while the thumb follows OnMouseMove. Each move is stored in the
// bound variable before the owner is notified, so the callback can read the new value there.
// Release clears the bits, sends the final notification and stops the timer.
CScrollBar::CScrollBar(int vertical, i32* variable)
    : CControl(PN_KIND_SCROLL_BAR), m_position(variable ? *variable : 0), m_variable(variable),
      m_vertical(vertical) {}

CScrollBar::~CScrollBar() { StopTimer(); }

// Geometry. Products are taken in 64 bits: a long track times a large range
// would pass 32 bits.

PnRect CScrollBar::FirstArrowRect() const {
    // The arrows are squares whose side is the bar's thickness.
    const i32 s = m_vertical ? m_size.cx : m_size.cy;
    return {0, 0, s, s};
}

PnRect CScrollBar::SecondArrowRect() const {
    const i32 w = m_size.cx, h = m_size.cy;
    return m_vertical ? PnRect{0, h - w, w, h} : PnRect{w - h, 0, w, h};
}

i32 CScrollBar::TrackLength() const {
    // Negative when the bar is shorter than its two arrows; OnMouseMove checks for that before
    // dividing.
    return m_vertical ? m_size.cy - 2 * m_size.cx : m_size.cx - 2 * m_size.cy;
}

PnRect CScrollBar::ThumbRect() const {
    i32 start = 0, end = 0;
    // A zero range gives an empty thumb and avoids the division.
    if (m_range) {
        const i64 t = TrackLength();
        // For a vertical bar 16 wide and 232 high the track is 200. With range 1000, page 100 and
        // position 500 the thumb runs from 116 to 136.
        start = i32((m_vertical ? m_size.cx : m_size.cy) + t * m_position / m_range);
        end = i32(start + t * m_page / m_range);
    }
    return m_vertical ? PnRect{0, start, m_size.cx, end} : PnRect{start, 0, end, m_size.cy};
}

i32 CScrollBar::Clamp(i64 position) const {
    // The lower bound is applied last, so a page larger than the range yields 0: range 50 and page
    // 100 give -50, then 0. The 64-bit argument lets callers add a step without wrapping.
    if (position > i64(m_range) - m_page)
        position = i64(m_range) - m_page;
    if (position < 0)
        position = 0;
    return i32(position);
}

void CScrollBar::Store() {
    if (m_variable)
        *m_variable = m_position;
}

void CScrollBar::StopTimer() {
    if (m_timer) {
        PnTimerDestroy(m_timer);
        m_timer = 0;
    }
}

void CScrollBar::SetRange(i32 range, i32 page, i32 step) {
    m_range = range;
    m_page = page;
    m_step = step;
    Invalidate();
}

void CScrollBar::Step(void* user, u32) {
    CScrollBar* bar = static_cast<CScrollBar*>(user);
    // Widened so that adding or subtracting a step or page cannot overflow before the limits
    // apply.
    const i64 pos = bar->m_position;
    // Only the first matching bit acts. Moves toward the start stop at 0 without the upper limit,
    // so a position left beyond a reduced range goes back by one step instead of jumping to the
    // end.
    if (bar->m_pressed & PN_SCROLL_FIRST_ARROW)
        bar->m_position = i32(pos - bar->m_step > 0 ? pos - bar->m_step : 0);
    else if (bar->m_pressed & PN_SCROLL_SECOND_ARROW)
        bar->m_position = bar->Clamp(pos + bar->m_step);
    else if (bar->m_pressed & PN_SCROLL_TRACK_BEFORE)
        bar->m_position = i32(pos - bar->m_page > 0 ? pos - bar->m_page : 0);
    else if (bar->m_pressed & PN_SCROLL_TRACK_AFTER)
        bar->m_position = bar->Clamp(pos + bar->m_page);
    // Must come before Notify: the scroll view's callback lays out its children from the bound
    // variable.
    bar->Store();
    bar->Notify(0);
    bar->Invalidate();
}

// A double click counts as another press, so fast clicking on an arrow loses no steps.
void CScrollBar::OnDoubleClick(int button, int modifiers, PnPoint point) { OnMouseDown(button, modifiers, point); }

void CScrollBar::OnMouseDown(int button, int, PnPoint point) {
    if (button != PN_BUTTON_LEFT)
        return;
    const PnRect thumb = ThumbRect();
    const i32 along = m_vertical ? point.y : point.x;
    const i32 thumbStart = m_vertical ? thumb.top : thumb.left;
    int part;
    // The thumb is tested first, so it wins where it overlaps an arrow. What is left is track,
    // split at the thumb's start.
    if (PnRectContains(thumb, point)) {
        part = PN_SCROLL_THUMB;
        // Remembers where the thumb was gripped, so it does not jump to the mouse on the first
        // move.
        m_grabOffset = along - thumbStart;
    } else if (PnRectContains(FirstArrowRect(), point)) {
        part = PN_SCROLL_FIRST_ARROW;
    } else if (PnRectContains(SecondArrowRect(), point)) {
        part = PN_SCROLL_SECOND_ARROW;
    } else {
        part = along < thumbStart ? PN_SCROLL_TRACK_BEFORE : PN_SCROLL_TRACK_AFTER;
    }
    m_pressed |= part;
    // A press while the timer runs steps once and keeps that timer, so there is never a second one
    // to stop.
    if (m_timer) {
        Step(this, m_timer);
    } else if (part != PN_SCROLL_THUMB) {
        const bool arrow = part == PN_SCROLL_FIRST_ARROW || part == PN_SCROLL_SECOND_ARROW;
        m_timer = PnTimerCreate(&CScrollBar::Step, this, arrow ? PN_SCROLL_ARROW_REPEAT_MS : PN_SCROLL_TRACK_REPEAT_MS);
        // The first step is taken now instead of after a full repeat period.
        if (m_timer)
            Step(this, m_timer);
    }
    Notify(0);
    SetCapture(1);
    Invalidate();
}

void CScrollBar::OnMouseMove(int, PnPoint point) {
    if (!(m_pressed & PN_SCROLL_THUMB))
        return;
    // The thumb's start measured from the track's start. With the 232-pixel bar above, a thumb
    // gripped 4 pixels in and dragged to y 170 gives 150, and 150 * 1000 / 200 is position 750.
    const i64 p = m_vertical ? i64(point.y) - m_grabOffset - m_size.cx : i64(point.x) - m_grabOffset - m_size.cy;
    const i64 t = TrackLength();
    if (t > 0)
        m_position = Clamp(p * m_range / t);
    Store();
    Notify(0);
    Invalidate();
}

void CScrollBar::OnMouseUp(int button, int, PnPoint) {
    if (button != PN_BUTTON_LEFT || !m_pressed)
        return;
    // Cleared before the final notification, so a callback that asks GetPressed sees no part held.
    m_pressed = 0;
    Notify(1);
    SetCapture(0);
    Invalidate();
    StopTimer();
}

void CScrollBar::OnMouseWheel(int delta, int, PnPoint) {
    // A positive delta scrolls toward the start by half its value: 120 moves back 60. The
    // notification is final at once, since no release follows.
    m_position = Clamp(i64(m_position) - delta / 2);
    Store();
    Notify(1);
    Invalidate();
}

void CScrollBar::Refresh() {
    // The value is taken as it is, without Clamp; an unbound bar keeps its position.
    if (m_variable)
        m_position = *m_variable;
    Invalidate();
}

void CScrollBar::Paint(IPainter* painter) {
    const i32 w = m_size.cx, h = m_size.cy;
    const PnColor c = PanelGetColor(0), a = PanelGetColor(4);
    const PnColor track = PnColorScale(c, 2, 3), light = PnColorScale(c, 170, 99), dark = PnColorScale(c, 41, 99);
    painter->PushClip();
    painter->ClipRect({0, 0, w, h});
    painter->DrawBevel({0, 0, w, h}, track, 0, 1);
    painter->DrawBevel(ThumbRect(), c, !(m_pressed & PN_SCROLL_THUMB), 1);
    const PnRect arrows[2] = {FirstArrowRect(), SecondArrowRect()};
    for (int i = 0; i < 2; ++i) {
        const PnRect& r = arrows[i];
        painter->DrawBevel(r, c, !(m_pressed & (i ? PN_SCROLL_SECOND_ARROW : PN_SCROLL_FIRST_ARROW)), 1);
        const i32 l = r.left, t = r.top, rw = r.right - r.left, rh = r.bottom - r.top;
        PnPoint apex, p1, p2;
        // Edges in drawing order: (from, to, colour).
        struct Edge {
            const PnPoint* from;
            const PnPoint* to;
            PnColor color;
        } edges[3];
        if (m_vertical && i == 0) {          // up
            // The triangle's corners lie at quarter points of the square: in a 16-pixel up arrow
            // the apex is (8, 4) and the base runs from (12, 12) to (4, 12).
            apex = {(l + r.right) / 2, t + rh / 4};
            p1 = {l + 3 * rw / 4, t + 3 * rh / 4};
            p2 = {l + rw / 4, t + 3 * rh / 4};
            edges[0] = {&apex, &p1, light}, edges[1] = {&p1, &p2, light}, edges[2] = {&p2, &apex, dark};
        } else if (m_vertical) {             // down
            apex = {(l + r.right) / 2, t + 3 * rh / 4};
            p1 = {l + 3 * rw / 4, t + rh / 4};
            p2 = {l + rw / 4, t + rh / 4};
            edges[0] = {&apex, &p2, dark}, edges[1] = {&p2, &p1, dark}, edges[2] = {&p1, &apex, light};
        } else if (i == 0) {                 // left
            apex = {l + rw / 4, (t + r.bottom) / 2};
            p1 = {l + 3 * rw / 4, t + rh / 4};
            p2 = {l + 3 * rw / 4, t + 3 * rh / 4};
            edges[0] = {&p1, &p2, light}, edges[1] = {&p2, &apex, light}, edges[2] = {&apex, &p1, dark};
        } else {                             // right
            apex = {l + 3 * rw / 4, (t + r.bottom) / 2};
            p1 = {l + rw / 4, t + rh / 4};
            p2 = {l + rw / 4, t + 3 * rh / 4};
            edges[0] = {&apex, &p1, dark}, edges[1] = {&p1, &p2, dark}, edges[2] = {&p2, &apex, light};
        }
        const PnPoint tri[3] = {apex, p1, p2};
        painter->FillPolygon(3, tri, a, a);
        // Drawn after the fill so that the light and dark edges stay visible on top of it.
        for (const Edge& e : edges)
            painter->DrawLine(*e.from, *e.to, e.color);
    }
    painter->PopClip();
}

}  // namespace NPanel

NPanel::CScrollBar* PnScrollBarCreate(int vertical, i32* variable) { return new NPanel::CScrollBar(vertical, variable); }

void PnScrollBarSetRange(NPanel::CScrollBar* bar, i32 range, i32 page, i32 step) { bar->SetRange(range, page, step); }
