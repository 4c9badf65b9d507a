// The curve editor: a panel control that shows one function of time as a line
// over a grid and lets the user add, select, move and delete its key points
// with the mouse, pan the view (middle button) and zoom it (wheel; with
// Control the value axis).
//
// The editor does not own the curve. Its owner keeps the authoritative array
// of points and hears of every edit through the change callback; it applies
// the edit and writes it back with the point operations below. The line is
// drawn by sampling the owner's evaluation function over the editor's sorted
// copy of the points, so the owner's own interpolation is what the user sees;
// CurveEvalLinear serves owners that give none.
//
// Placed inside a timeline (at any depth) the editor follows the timeline's
// zoom and scroll position, shows its time cursor and scrolls it while a drag
// goes past the edges. Everything runs on the thread that pumps the panel.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Core/Collections/Hash.h"
#include "Core/Collections/List.h"
#include "Services/Handle/Handle.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnControl.h"

typedef HHandle HCurve;

// A key point: the owner's id (unique within one editor; -1 is the editor's
// own temporary point and must not be used by owners), time in seconds and
// value. Owners keep arrays of it sorted by time.
struct CurvePoint {
    i32 id;
    float time;
    float value;
};
static_assert(sizeof(CurvePoint) == 12, "CurvePoint is a 12-byte record");

// A position on the curve: x the time, y the value.
struct PnCurvePos {
    float x;
    float y;
};

// The times the editor accepts for its points (inclusive); others fail the
// assertion "position.x >= -1000 && position.x <= 100000".
constexpr float PN_CURVE_TIME_MIN = -1000.0f;
constexpr float PN_CURVE_TIME_MAX = 100000.0f;
// True when the editor accepts the time (binders refuse the others first).
inline bool PnCurveTimeValid(float t) { return t >= PN_CURVE_TIME_MIN && t <= PN_CURVE_TIME_MAX; }

// Change callback kinds.
constexpr int PN_CURVE_ADD = 0;      // data: PnCurvePos*, the release position
constexpr int PN_CURVE_DELETE = 1;   // data: PnCurveEdit*, the points to delete
constexpr int PN_CURVE_MOVE = 2;     // data: PnCurveEdit*, the new positions
constexpr int PN_CURVE_SELECT = 3;   // data: PnCurveEdit* (positions null)

// The data of kinds 1 to 3; the arrays live only during the call.
struct PnCurveEdit {
    u32 count;
    const i32* ids;
    const PnCurvePos* positions;
};

// Change callback: (user, kind, data). The owner may call the point
// operations from inside it. After it the control's own change notification
// (panel callback, final 1) follows at once.
typedef void (*PnCurveChangeCallback)(void* user, int kind, void* data);
// Evaluation and overlay function: (user, time, count, points sorted by
// time) -> the value at the time.
typedef float (*PnCurveEvalFunc)(void* user, float time, u32 count, const CurvePoint* points);

// The built-in evaluation: piecewise linear, constant before the first and
// after the last point, 0 without points; at equal times the earlier point.
float CurveEvalLinear(void* user, float time, u32 count, const CurvePoint* points);

namespace NPanel {

class CTimeline;

namespace ICurve {

// Drag modes.
constexpr int DRAG_NONE = 0;
constexpr int DRAG_BAND = 1;
constexpr int DRAG_CREATE = 2;
constexpr int DRAG_POINTS = 3;
constexpr int DRAG_PAN = 4;

// Flags.
constexpr u32 FLAG_POINTS_CHANGED = 1;
constexpr u32 FLAG_BAND = 2;
constexpr u32 FLAG_NO_PAN = 4;

// The id of the point a create drag makes.
constexpr i32 TEMP_ID = -1;

// Hit test results.
constexpr int HIT_NONE = 0;
constexpr int HIT_POINT = 1;
constexpr int HIT_CURVE = 2;

struct SHit {
    int what;          // HIT_*
    i32 id;            // HIT_POINT
    PnCurvePos pos;    // HIT_CURVE
};

// One point of the editor: in the id index (which owns it), at most in the
// hover list and in the selection list.
struct SPoint : THashKeyVal<i32> {
    explicit SPoint(i32 id) : THashKeyVal<i32>(id) {}
    i32 Id() const { return GetValue(); }
    float time = 0;
    float value = 0;
    CHashLink indexLink;
    TLink<SPoint> hoverLink;
    TLink<SPoint> selectLink;
};

class CCurve : public CControl, public CRefObject {
public:
    CCurve(PnCurveChangeCallback change, void* user, PnCurveEvalFunc eval);
    ~CCurve() override;

    int HasPublicHandle() override { return 1; }
    void OnMouseDown(int button, int modifiers, PnPoint point) override;
    void OnMouseMove(int modifiers, PnPoint point) override;
    void OnMouseUp(int button, int modifiers, PnPoint point) override;
    void OnMouseWheel(int delta, int modifiers, PnPoint point) override;
    void Paint(IPainter* painter) override;
    void OnResize(PnSize size) override;

    // ---- the point operations (behind the handle functions) ----
    void Clear();
    void AddPoint(i32 id, PnCurvePos position);
    void MovePoint(i32 id, PnCurvePos position);
    void RemovePoint(i32 id);
    void SetPoints(const CurvePoint* points, u32 count);
    void SelectPoints(u32 count, const i32* ids);
    bool HasPoint(i32 id) const { return Find(id) != nullptr; }
    void SetOverlayFunc(PnCurveEvalFunc overlay);
    void SetEvalFunc(PnCurveEvalFunc eval);
    void SetPanDisabled(bool disabled);
    void SetTimeRange(float minimum, float maximum);
    void SetValueRange(float minimum, float maximum);
    void GetView(float* timeOffset, float window[2], float scales[2]) const;
    void SetView(float timeOffset, const float window[2], const float scales[2]);

    // ---- state ----
    float GetTimeOffset() const { return m_timeOffset; }
    float GetScale() const { return m_scale; }
    float GetValueFactor() const { return m_valueFactor; }
    PnCurvePos GetValueWindow() const { return {m_bottom, m_top}; }
    PnCurvePos GetValueRange() const { return m_valueRange; }
    PnCurvePos GetTimeRange() const { return m_timeRange; }
    float GetCursorTime() const { return m_cursorTime; }
    CTimeline* GetTimeline() const { return m_timeline; }
    int GetDragMode() const { return m_dragMode; }
    u32 GetFlags() const { return m_flags; }
    bool IsTimerRunning() const { return m_timer != 0; }
    // The sorted copy (rebuilt first when stale).
    const CurvePoint* SortedPoints(u32* count);
    // The selected ids in selection order; the hovered id or `none`.
    void GetSelection(TArray<i32>* ids) const;
    i32 GetHovered(i32 none) const;
    // A point's position (false when there is none with the id).
    bool GetPoint(i32 id, PnCurvePos* position) const;

    // ---- geometry ----
    i32 XOfTime(float t) const;
    float TimeOfX(i32 x) const;
    i32 YOfValue(float v) const;
    float ValueOfY(i32 y) const;
    SHit HitTest(PnPoint point);
    // The mouse position (control pixels) as (time, value), snapped to the
    // ranges' bounds and zero.
    PnCurvePos SnapAt(PnPoint point) const;
    // The grid's major steps (time in seconds, value).
    float TimeStep() const;
    float ValueStep() const;
    // One tick of the auto-scroll timer.
    void AutoScrollTick();

private:
    SPoint* Find(i32 id) const;
    SPoint* FindChecked(i32 id) const;
    void DeletePoint(SPoint* p);
    void Rebuild();
    void SetHovered(SPoint* p);
    void InvalidatePoint(const SPoint* p);
    void ClearSelection();
    void SendChange(int kind, void* data);
    void SendSelection();
    void RecomputeWindow(float scale, i32 y);
    void StopTimer();
    void PaintGrid(IPainter* painter);
    static void OnTimer(void* user, u32 id);
    static void OnTimeline(void* user, int kind, void* value);

    THash<SPoint, THashKeyVal<i32>> m_index;
    TList<SPoint> m_hover;
    TList<SPoint> m_selection;
    TArray<CurvePoint> m_sorted;

    PnCurveEvalFunc m_overlay = nullptr;
    PnCurveEvalFunc m_eval;
    PnCurveChangeCallback m_change;
    void* m_changeUser;
    float m_timeOffset = 0;
    float m_scale = 16;
    float m_valueFactor = 64;
    PnCurvePos m_valueRange = {0, 1};
    PnCurvePos m_timeRange = {0, 0};
    float m_bottom = 0;
    float m_top = 1;
    float m_cursorTime = 0;
    CTimeline* m_timeline = nullptr;
    int m_dragMode = DRAG_NONE;
    int m_dragButton = 0;
    i32 m_dragId = 0;
    PnCurvePos m_dragPos = {0, 0};
    PnCurvePos m_anchor = {0, 0};
    PnPoint m_panStart = {0, 0};
    float m_panOffset = 0;
    float m_panBottom = 0;
    PnPoint m_bandStart = {0, 0};
    PnPoint m_lastMouse = {0, 0};
    // Where the button went down, and whether the mouse has since left the
    // few pixels around it (until then a press on points moves nothing).
    PnPoint m_downMouse = {0, 0};
    int m_dragMoved = 0;
    u32 m_flags = 0;
    u32 m_timer = 0;
};

}  // namespace ICurve
}  // namespace NPanel

// Creates the editor under id and parent id (null: the panel) and returns
// its handle, which owns it. eval null: CurveEvalLinear.
HCurve PnCurveCreate(HPanel panel, const char* id, const char* parentId, PnCurveChangeCallback change, void* user,
                     PnCurveEvalFunc eval);
// The control behind a handle (asserts "ptr").
NPanel::ICurve::CCurve* PnCurveFromHandle(HCurve curve);
// Deletes every point, without notifications.
void PnCurveClear(HCurve curve);
// The id must not be in use; the time must be valid (PnCurveTimeValid).
void PnCurveAddPoint(HCurve curve, i32 id, PnCurvePos position);
// The point must exist; the time must be valid.
void PnCurveMovePoint(HCurve curve, i32 id, PnCurvePos position);
// The point must exist.
void PnCurveRemovePoint(HCurve curve, i32 id);
// Replaces the points (items null or count 0: none).
void PnCurveSetPoints(HCurve curve, const CurvePoint* items, u32 count);
// True when a point with the id is in the editor.
bool PnCurveHasPoint(HCurve curve, i32 id);
// Replaces the selection (each id must exist); no notification.
void PnCurveSelectPoints(HCurve curve, u32 count, const i32* ids);
void PnCurveSetOverlayFunc(HCurve curve, PnCurveEvalFunc overlay);
void PnCurveSetEvalFunc(HCurve curve, PnCurveEvalFunc eval);
void PnCurveDisablePan(HCurve curve);
void PnCurveEnablePan(HCurve curve);
void PnCurveSetTimeRange(HCurve curve, float minimum, float maximum);
// On a change also centres the value window on the range.
void PnCurveSetValueRange(HCurve curve, float minimum, float maximum);
// The view: time offset, value window (bottom, top), scales (pixels per
// second, value factor).
void PnCurveGetView(HCurve curve, float* timeOffset, float window[2], float scales[2]);
void PnCurveSetView(HCurve curve, float timeOffset, const float window[2], const float scales[2]);
