// The toolkit's own scroll bar, drawn with the painter: a position within a
// range and a page, written into the owner's int and reported through the
// change callback. Controls that scroll build it as an inner child.
#pragma once

#include "Core/Basics/Types.h"
#include "Tools/Services/Panel/PnControl.h"

namespace NPanel {

// Pressed parts.
constexpr int PN_SCROLL_FIRST_ARROW = 1;    // up or left
constexpr int PN_SCROLL_SECOND_ARROW = 2;   // down or right
constexpr int PN_SCROLL_THUMB = 4;
constexpr int PN_SCROLL_TRACK_BEFORE = 8;
constexpr int PN_SCROLL_TRACK_AFTER = 16;

// Auto-repeat periods of the arrows and of the track.
constexpr u32 PN_SCROLL_ARROW_REPEAT_MS = 100;
constexpr u32 PN_SCROLL_TRACK_REPEAT_MS = 200;

class CScrollBar : public CControl {
public:
    CScrollBar(int vertical, i32* variable);
    // Stops a running repeat timer first.
    ~CScrollBar() override;

    void OnDoubleClick(int button, int modifiers, PnPoint point) override;
    void OnMouseDown(int button, int modifiers, PnPoint point) override;
    void OnMouseMove(int modifiers, PnPoint point) override;
    void OnMouseUp(int button, int modifiers, PnPoint point) override;
    void OnMouseWheel(int delta, int modifiers, PnPoint point) override;
    void Paint(IPainter* painter) override;
    // Reads the bound variable into the position again.
    void Refresh() override;

    void SetRange(i32 range, i32 page, i32 step);
    // One step of the pressed part (the repeat timer's callback).
    static void Step(void* bar, u32 timerId);

    // Geometry in the bar's coordinates at its current size.
    PnRect FirstArrowRect() const;
    PnRect SecondArrowRect() const;
    PnRect ThumbRect() const;
    i32 TrackLength() const;

    i32 GetPosition() const { return m_position; }
    int GetPressed() const { return m_pressed; }
    u32 GetRepeatTimer() const { return m_timer; }

private:
    i32 Clamp(i64 position) const;
    void Store();   // the position into the bound variable
    void StopTimer();

    i32 m_step = 10;
    i32 m_grabOffset = 0;
    i32 m_range = 1000;
    int m_pressed = 0;
    i32 m_position;
    i32* m_variable;
    u32 m_timer = 0;
    int m_vertical;
    i32 m_page = 100;
};

}  // namespace NPanel

// A new scroll bar; variable (or null) receives the position.
NPanel::CScrollBar* PnScrollBarCreate(int vertical, i32* variable);
// Stores range, page and step (the position is not clamped) and repaints.
void PnScrollBarSetRange(NPanel::CScrollBar* bar, i32 range, i32 page, i32 step);
