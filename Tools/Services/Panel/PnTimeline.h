// The timeline: a panel control with a time ruler and the time-based editors
// below it. Its header (the top 37 rows) holds a cursor strip, where clicking
// or dragging sets the current time, and a labelled ruler band, where
// dragging pans the view; a right click there offers five zoom levels. A
// splitter at the origin divides a label column on the left from the track
// area on the right; the timeline's children are laid out as tracks below the
// header. A horizontal scroll bar along the bottom scrolls over 300 seconds.
//
// Every change of the view or the time goes to listeners: the creator's, and
// any added later (a curve editor inside the timeline adds itself).
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Services/Handle/Handle.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnControl.h"

typedef HHandle HTimeline;


// Listener: (user, kind, the changed field); kinds below.
typedef void (*PnTimelineListener)(void* user, int kind, void* value);
constexpr int PN_TIMELINE_ORIGIN = 0;    // i32* origin
constexpr int PN_TIMELINE_TIME = 1;      // float* current time
constexpr int PN_TIMELINE_DESTROY = 2;   // null
constexpr int PN_TIMELINE_OFFSET = 3;    // float* time offset
constexpr int PN_TIMELINE_ZOOM = 4;      // float* zoom

namespace NPanel {

class CScrollBar;

// Hit zones of the header.
constexpr int PN_TIMELINE_ZONE_NONE = 0;
constexpr int PN_TIMELINE_ZONE_SPLITTER = 2;
constexpr int PN_TIMELINE_ZONE_CURSOR = 3;
constexpr int PN_TIMELINE_ZONE_RULER = 4;

class CTimeline : public CControl, public CRefObject {
public:
    CTimeline(PnTimelineListener listener, void* user);
    ~CTimeline() override;

    int HasPublicHandle() override { return 1; }
    using CControl::Notify;  // beside the private listener Notify below
    void Layout() override;
    void OnChildAdded(CControl* child) override;
    void OnDoubleClick(int button, int modifiers, PnPoint point) override;
    void OnMouseDown(int button, int modifiers, PnPoint point) override;
    void OnMouseMove(int modifiers, PnPoint point) override;
    void OnMouseUp(int button, int modifiers, PnPoint point) override;
    void Paint(IPainter* painter) override;
    void OnResize(PnSize size) override;

    void SetOffset(float offset);
    void SetZoomAndOffset(float zoom, float offset);
    void ScrollLeft();
    void ScrollRight();

    // ---- used by the handle functions ----
    i32 GetOrigin() const { return m_origin; }
    void SetOrigin(i32 origin);
    void SetLabelText(const wchar* text);
    float GetOffset() const { return m_offset; }
    float GetTime() const { return m_time; }
    void SetTime(float time);
    float GetZoom() const { return m_zoom; }
    // Applies a zoom keeping the cursor's column (unclamped here).
    void ApplyZoom(float zoom);
    void AddListener(PnTimelineListener listener, void* user);
    void RemoveListener(PnTimelineListener listener, void* user);

    // Geometry.
    i32 TimeToX(float t) const;
    float XToTime(i32 x) const;
    int HitZone(PnPoint point) const;
    int GetDragMode() const { return m_dragMode; }
    CScrollBar* GetScrollBar() const { return m_scrollBar; }
    i32 GetScrollPos() const { return m_scrollPos; }
    // The major tick step in seconds for a zoom.
    static float TickStep(float zoom);
    // The label of a time ("-1:15.25"); a static buffer.
    static const wchar* TimeLabel(float t);
    // The zoom menu's items (the zooms in pixels per second) and the one
    // checked for the current zoom (-1 for none).
    int CheckedZoomItem() const;
    // One tick of the auto-scroll timer.
    void AutoScrollTick();

private:
    struct SListener {
        PnTimelineListener function;
        int added;
        void* user;
        SListener* next;
    };
    void Notify(int kind, void* value, bool addedOnly);
    void LayoutTracks();
    void UpdateScrollBar();
    void InvalidateCursor(float a, float b);
    void ScrollTimeIntoView();
    void StopTimer();
    static int OnScrollChange(void* user, const char* id, int final);
    static void OnTimer(void* user, u32 id);

    SListener* m_listeners = nullptr;
    i32 m_origin = 100;
    TArray<wchar> m_text;
    int m_dragMode = 0;
    PnPoint m_lastMouse = {0, 0};
    PnPoint m_downMouse = {0, 0};
    float m_panStartOffset = 0;
    u32 m_timer = 0;
    float m_zoom = 16;
    CScrollBar* m_scrollBar = nullptr;
    i32 m_scrollPos = 0;
    float m_time = 0;
    float m_offset = 0;
    float m_length = 300;
};

}  // namespace NPanel

HTimeline PnTimelineCreate(HPanel panel, const char* id, const char* parentId, PnTimelineListener listener,
                           void* user);
i32 PnTimelineGetOrigin(HTimeline timeline);
void PnTimelineSetOrigin(HTimeline timeline, i32 origin);
void PnTimelineSetText(HTimeline timeline, const wchar* text);
float PnTimelineGetOffset(HTimeline timeline);
void PnTimelineSetOffset(HTimeline timeline, float offset);
float PnTimelineGetTime(HTimeline timeline);
float PnTimelinePixelToTime(HTimeline timeline, i32 x);
void PnTimelineSetTime(HTimeline timeline, float time);
float PnTimelineGetZoom(HTimeline timeline);
// Clamped to 1 .. 1024, applied keeping the cursor's column.
void PnTimelineSetZoom(HTimeline timeline, float zoom);
// The control behind a handle (asserts "ptr").
NPanel::CTimeline* PnTimelineFromHandle(HTimeline timeline);
void PnTimelineAddListener(NPanel::CTimeline* timeline, PnTimelineListener listener, void* user);
void PnTimelineRemoveListener(NPanel::CTimeline* timeline, PnTimelineListener listener, void* user);
