// The `curve` module: curve.Curve and its editor window.
// Sections:
// [SECTION] Objects and the list of curves with an editor
// [SECTION] Editor: points, keys, texts and evaluation
// [SECTION] Editor: the properties panel and its callbacks
// [SECTION] Editor: the curve editor control, the timeline and the keys
// [SECTION] Editor: opening, closing and following the music
// [SECTION] curve.Curve
#include "App/PyCurve.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "App/Gfx/AudioPlayer.h"
#include "App/Gfx/Curve.h"
#include "App/Gfx/CurvePoints.h"
#include "App/PyModuleType.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/StrFmt.h"
#include "Core/Common/Prop.h"
#include "Engine/Event/Event.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnCtlDropList.h"
#include "Tools/Services/Panel/PnCtlEdit.h"
#include "Tools/Services/Panel/PnCtlLabel.h"
#include "Tools/Services/Panel/PnCurve.h"
#include "Tools/Services/Panel/PnTimeline.h"
#include "Tools/Services/PythonBindings/Panel/PyPanel.h"
#include "Tools/Services/PythonBindings/Panel/PyPanelInternal.h"
#include "Tools/Services/PythonBindings/PyHost.h"
#include "Tools/Services/PythonBindings/PyXml.h"

using NPanel::PLACE_MAX;
using NPanel::PlaceWord;

namespace {

// [SECTION] Objects and the list of curves with an editor

struct PyCurveObject;

// The editor's copy of the modifier, bound to its drop lists and texts.
struct CurveEditorModifier {
    i32 function;
    i32 op;
    float min;
    float max;
    float frequency;
    FCurveSample sample;
    u32 fftPos;
};

// One editor window of a curve. Every toolkit callback of the window gets
// the record; the record outlives the curve object (see CloseEditor), so a
// message that reaches a window whose curve has gone finds owner null and
// does nothing.
struct CurveEditor {
    bool audioBound;
    HPanel panel;       // the window
    HPanel properties;  // the property fields
    HCurve curve;
    HTimeline timeline;
    TArray<i32, 64> selection;  // point ids, in the order the control gave them
    float minValue, maxValue;
    wchar name[128];
    i32 nextId;
    CurveEditorModifier mod;
    TArray<CurvePoint, 21> points;  // the curve's keys while editing
    wchar timeText[64];
    i32 interpolation;
    wchar valueText[64];
    wchar frequencyText[16], maxText[16], minText[16], indexText[16];

    PyCurveObject* owner;  // null once the curve has let go of the editor
    bool reloadPending;    // read inside a panel callback: reload at the next frame
    EventContext* context; // the event context (and so the thread) of the window
    CurveEditor* nextClosed;
};

struct PyCurveObject {
    PyObject_HEAD
    CCurve curve;
    // The link of the module's list of curves with an open editor.
    PyCurveObject* prev;
    PyCurveObject* next;
    CurveEditor* editor;
};

extern PyTypeObject s_curveType;

// The curves with an open editor. Touched with the interpreter lock held.
PyCurveObject* s_editorHead = nullptr;
u32 s_editorCount = 0;

// Editors their curves have let go of: kept, with their windows closed, until
// the process ends, since a closed window's panel may still be held (by a
// script's panel.Panel) and would call its record.
struct SClosedEditors {
    CurveEditor* head = nullptr;
    ~SClosedEditors() {
        while (CurveEditor* e = head) {
            head = e->nextClosed;
            delete e;
        }
    }
} s_closedEditors;

// Editors let go of while a panel callback ran: their handles close at the
// next point where no control is dispatching (the next frame, the next
// edit, the shut-down), so that no control goes away under its own callback.
CurveEditor* s_pendingClose = nullptr;

// The contexts the ADVANCE handler is registered in, each with the number of
// its open editors: the handler serves the windows of its own context only
// (a window belongs to the thread of the context that opened it).
struct SAdvanceContext {
    EventContext* context;
    u32 editors;
};
TArray<SAdvanceContext> s_advanceContexts;

SAdvanceContext* AdvanceEntry(EventContext* context) {
    for (SAdvanceContext& a : s_advanceContexts)
        if (a.context == context)
            return &a;
    return nullptr;
}
// Set while the music's time is handed to the timelines, so that the
// timeline's notice does not seek the music to where it already is.
bool s_following = false;

PyCurveObject* C(PyObject* self) { return reinterpret_cast<PyCurveObject*>(self); }

void LinkEditorCurve(PyCurveObject* c) {
    c->prev = nullptr;
    c->next = s_editorHead;
    if (s_editorHead)
        s_editorHead->prev = c;
    s_editorHead = c;
    ++s_editorCount;
}

void UnlinkEditorCurve(PyCurveObject* c) {
    if (c->prev)
        c->prev->next = c->next;
    else
        s_editorHead = c->next;
    if (c->next)
        c->next->prev = c->prev;
    c->prev = c->next = nullptr;
    --s_editorCount;
}

// Holds the interpreter lock while a toolkit callback reads the curve (a
// script thread may be dropping curve objects meanwhile). Not entered once
// the interpreter is going: the callback then does nothing.
class CScriptLock {
public:
    CScriptLock() : m_entered(ScriptHostEnter(&m_state)) {}
    ~CScriptLock() {
        if (m_entered)
            ScriptHostLeave(m_state);
    }
    bool Entered() const { return m_entered; }

private:
    PyGILState_STATE m_state{};
    bool m_entered;
};

// The editor of a toolkit callback, when its curve is still there.
CurveEditor* Live(void* user, const CScriptLock& lock) {
    CurveEditor* e = static_cast<CurveEditor*>(user);
    return lock.Entered() && e && e->owner ? e : nullptr;
}

// [SECTION] Editor: points, keys, texts and evaluation

i32 FindPoint(const CurveEditor* e, i32 id) {
    for (u32 i = 0; i < e->points.Count(); ++i)
        if (e->points[i].id == id)
            return i32(i);
    return -1;
}

// The editor's points in ascending time, as the curve's keys.
void PushKeys(CurveEditor* e) {
    CurvePoint* p = e->points.Ptr();
    u32 n = e->points.Count();
    std::stable_sort(p, p + n, [](const CurvePoint& a, const CurvePoint& b) { return a.time < b.time; });
    TArray<float> times, values;
    times.SetCount(n);
    values.SetCount(n);
    for (u32 i = 0; i < n; ++i) {
        times[i] = p[i].time;
        values[i] = p[i].value;
    }
    e->owner->curve.SetKeys(n, times.Ptr(), values.Ptr());
}

// The time and value fields show the one selected point, or nothing.
void UpdateTexts(CurveEditor* e) {
    e->timeText[0] = e->valueText[0] = 0;
    if (e->selection.Count() == 1) {
        i32 at = FindPoint(e, e->selection[0]);
        if (at >= 0) {
            StrPrintf(e->timeText, 64, u"%g", double(e->points[at].time));
            StrPrintf(e->valueText, 64, u"%g", double(e->points[at].value));
        }
    }
    PanelRefresh(e->properties, nullptr);
}

// Hands the selection to the control (only ids it shows).
void SelectInControl(CurveEditor* e) {
    TArray<i32> ids;
    for (i32 id : e->selection)
        if (PnCurveHasPoint(e->curve, id))
            ids.Add(id);
    PnCurveSelectPoints(e->curve, ids.Count(), ids.Ptr());
}

// The selection becomes the first point at each position.
void Reselect(CurveEditor* e, u32 count, const PnCurvePos* positions) {
    e->selection.Truncate(0);
    for (u32 k = 0; k < count; ++k)
        for (const CurvePoint& p : e->points)
            if (p.time == positions[k].x && p.value == positions[k].y) {
                e->selection.Add(p.id);
                break;
            }
    UpdateTexts(e);
    SelectInControl(e);
}

void Remove(TArray<i32, 64>* ids, i32 id) {
    u32 n = 0;
    for (u32 i = 0; i < ids->Count(); ++i)
        if ((*ids)[i] != id)
            (*ids)[n++] = (*ids)[i];
    ids->Truncate(n);
}

float CurveEditorEvaluate(void* user, float time, u32 count, const CurvePoint* points) {
    CScriptLock lock;
    CurveEditor* e = Live(user, lock);
    return e ? CurveEvaluatePoints(e->owner->curve, time, count, points) : 0.0f;
}

float CurveEditorAudioOverlay(void* user, float time, u32, const CurvePoint*) {
    CScriptLock lock;
    CurveEditor* e = Live(user, lock);
    if (!e || !e->audioBound)
        return 0.0f;
    return AudioSampleCached(time, 1.0f / PnTimelineGetZoom(e->timeline));
}

// [SECTION] Editor: the properties panel and its callbacks

// Four pixels from the right edge.
constexpr u32 PLACE_R = PlaceWord(PLACE_MAX, -4);

int CurveEditorOnName(void* user, const char*, int final) {
    CScriptLock lock;
    CurveEditor* e = Live(user, lock);
    if (e && final)
        e->owner->curve.SetName(e->name);
    return 0;
}

// A typed number; false when the text holds none.
bool TypedNumber(const wchar* text, float* value) {
    const wchar* end = text;
    *value = StrToFloat(text, &end);
    return end != text && std::isfinite(*value);
}

void OnTypedPosition(void* user, int final, bool time) {
    CScriptLock lock;
    CurveEditor* e = Live(user, lock);
    if (!e || !final || e->selection.Count() != 1)
        return;
    i32 at = FindPoint(e, e->selection[0]);
    float typed;
    // A time the control cannot show is refused, and the fields show the
    // point as it is.
    if (at < 0 || !TypedNumber(time ? e->timeText : e->valueText, &typed) || (time && !PnCurveTimeValid(typed))) {
        UpdateTexts(e);
        return;
    }
    CurvePoint& p = e->points[at];
    (time ? p.time : p.value) = typed;
    if (PnCurveHasPoint(e->curve, p.id))
        PnCurveMovePoint(e->curve, p.id, {p.time, p.value});
    PushKeys(e);
}

int CurveEditorOnTime(void* user, const char*, int final) {
    OnTypedPosition(user, final, true);
    return 0;
}

int CurveEditorOnValue(void* user, const char*, int final) {
    OnTypedPosition(user, final, false);
    return 0;
}

int CurveEditorOnInterpolation(void* user, const char*, int) {
    CScriptLock lock;
    CurveEditor* e = Live(user, lock);
    if (e && e->interpolation >= 0 && e->interpolation < i32(CURVE_TYPE_COUNT)) {
        e->owner->curve.m_type = u32(e->interpolation);
        PanelRefresh(e->panel, "curve");
    }
    return 0;
}

float TextNumber(const wchar* text) { return StrToFloat(text, nullptr); }

int CurveEditorOnModifier(void* user, const char*, int final) {
    CScriptLock lock;
    CurveEditor* e = Live(user, lock);
    if (!e || !final)
        return 0;
    CurveEditorModifier& m = e->mod;
    m.min = TextNumber(e->minText);
    m.max = TextNumber(e->maxText);
    m.frequency = TextNumber(e->frequencyText);
    m.fftPos = u32(StrToInt(e->indexText, nullptr));
    m.sample = nullptr;
    CCurveModifier& to = e->owner->curve.m_mod;
    if (m.function >= 0 && m.function < i32(CURVE_FUNCTION_COUNT))
        to.function = u32(m.function);
    if (m.op >= 0 && m.op < i32(CURVE_OP_COUNT))
        to.op = u32(m.op);
    to.min = m.min;
    to.max = m.max;
    to.frequency = m.frequency;
    to.sample = m.sample;
    to.fftPos = m.fftPos;
    PanelRefresh(e->panel, "curve");
    return 0;
}

void AddLabel(CurveEditor* e, const char* id, const wchar* text, u32 x0, u32 y0, u32 x1, u32 y1) {
    PanelAddLabel(e->properties, id, nullptr, text);
    PanelPlace(e->properties, id, x0, y0, x1, y1);
}

void AddEdit(CurveEditor* e, const char* id, u32 chars, wchar* text, NPanel::FPnChangeCallback callback, u32 x0,
             u32 y0, u32 x1, u32 y1) {
    PanelAddEdit(e->properties, id, nullptr, chars, text, 0);
    PanelPlace(e->properties, id, x0, y0, x1, y1);
    PanelSetCallback(e->properties, id, callback, e);
}

void AddDropList(CurveEditor* e, const char* id, u32 count, const wchar* const* names, i32* bound,
                 NPanel::FPnChangeCallback callback, u32 y0, u32 y1) {
    PanelAddDropList(e->properties, id, nullptr, count, names, bound, 0);
    PanelPlace(e->properties, id, 4, y0, PLACE_R, y1);
    PanelSetCallback(e->properties, id, callback, e);
}

// One row of the modifier: a label "lbl<text>" and an edit "<text>".
void AddRow(CurveEditor* e, const char* text, wchar* field, u32* y) {
    char id[16];
    StrPrintf(id, sizeof id, "lbl%s", text);
    wchar label[16];
    StrUtf8ToWide(label, text, 16);
    AddLabel(e, id, label, 4, *y, 88, *y + 12);
    AddEdit(e, text, 16, field, CurveEditorOnModifier, 92, *y - 1, PLACE_R, *y + 13);
    *y += 16;
}

void BuildProperties(CurveEditor* e) {
    PanelReset(e->properties);
    AddLabel(e, "lblName", u"Name", 4, 4, 88, 16);
    AddEdit(e, "name", 64, e->name, CurveEditorOnName, 92, 3, PLACE_R, 17);
    AddLabel(e, "lblTime", u"Time", 4, 24, 88, 36);
    AddEdit(e, "time", 64, e->timeText, CurveEditorOnTime, 92, 23, PLACE_R, 37);
    AddLabel(e, "lblValue", u"Value", 4, 38, 88, 50);
    AddEdit(e, "value", 64, e->valueText, CurveEditorOnValue, 92, 37, PLACE_R, 51);
    AddLabel(e, "lblInterp", u"Interpolation", 4, 60, PLACE_R, 72);
    AddDropList(e, "interpolation", CURVE_TYPE_COUNT, CurveTypeNames, &e->interpolation, CurveEditorOnInterpolation,
                74, 90);
    AddLabel(e, "lblOp", u"Modifier", 4, 94, PLACE_R, 106);
    AddDropList(e, "op", CURVE_OP_COUNT, CurveOpNames, &e->mod.op, CurveEditorOnModifier, 108, 124);
    if (e->mod.op != CURVE_OP_NONE) {
        AddLabel(e, "lblFun", u"Function", 4, 128, PLACE_R, 140);
        AddDropList(e, "fun", CURVE_FUNCTION_COUNT, CurveFunctionNames, &e->mod.function, CurveEditorOnModifier, 142,
                    158);
        u32 y = 162;
        AddRow(e, "Min", e->minText, &y);
        AddRow(e, "Max", e->maxText, &y);
        if (e->mod.function == CURVE_FUNCTION_FFT)
            AddRow(e, "Index", e->indexText, &y);
        else
            AddRow(e, "Freq", e->frequencyText, &y);
    }
    UpdateTexts(e);
}

// Puts the curve's keys into the editor.
void LoadEditor(CurveEditor* e) {
    e->selection.Truncate(0);
    e->points.Truncate(0);
    e->nextId = 0;
    PnCurveClear(e->curve);
    const CCurve& curve = e->owner->curve;
    e->interpolation = i32(curve.m_type);
    BuildProperties(e);
    for (u32 i = 0; i < curve.KeyCount(); ++i) {
        CurvePoint p = {i32(i), curve.m_times[i], curve.m_values[i]};
        e->points.Add(p);
        // A key the control cannot show stays in the curve, out of reach.
        if (PnCurveTimeValid(p.time))
            PnCurveAddPoint(e->curve, p.id, {p.time, p.value});
    }
    e->nextId = i32(curve.KeyCount());
}

// [SECTION] Editor: the curve editor control, the timeline and the keys

void CurveEditorOnChange(void* user, int kind, void* data) {
    CScriptLock lock;
    CurveEditor* e = Live(user, lock);
    if (!e)
        return;
    switch (kind) {
    case PN_CURVE_ADD: {
        const PnCurvePos* at = static_cast<const PnCurvePos*>(data);
        if (!PnCurveTimeValid(at->x))
            return;
        CurvePoint p = {e->nextId++, at->x, at->y};
        e->points.Add(p);
        PnCurveAddPoint(e->curve, p.id, *at);
        PushKeys(e);
        break;
    }
    case PN_CURVE_DELETE: {
        const PnCurveEdit* edit = static_cast<const PnCurveEdit*>(data);
        for (u32 k = 0; k < edit->count; ++k) {
            i32 at = FindPoint(e, edit->ids[k]);
            if (at >= 0) {
                CurvePoint* p = e->points.Ptr();
                std::move(p + at + 1, p + e->points.Count(), p + at);
                e->points.Truncate(e->points.Count() - 1);
            }
            if (PnCurveHasPoint(e->curve, edit->ids[k]))
                PnCurveRemovePoint(e->curve, edit->ids[k]);
            // The control has emptied its selection without a notice.
            Remove(&e->selection, edit->ids[k]);
        }
        PushKeys(e);
        UpdateTexts(e);
        break;
    }
    case PN_CURVE_MOVE: {
        const PnCurveEdit* edit = static_cast<const PnCurveEdit*>(data);
        for (u32 k = 0; k < edit->count; ++k) {
            i32 at = FindPoint(e, edit->ids[k]);
            if (at >= 0) {
                e->points[at].time = edit->positions[k].x;
                e->points[at].value = edit->positions[k].y;
            }
        }
        PushKeys(e);
        // The positions outlive nothing: copy them before reselecting.
        TArray<PnCurvePos> positions;
        positions.Assign(edit->positions, edit->count);
        Reselect(e, positions.Count(), positions.Ptr());
        break;
    }
    case PN_CURVE_SELECT: {
        const PnCurveEdit* edit = static_cast<const PnCurveEdit*>(data);
        e->selection.Assign(edit->ids, edit->count);
        UpdateTexts(e);
        break;
    }
    default: break;
    }
}

void CurveEditorOnTimeline(void* user, int kind, void* value) {
    if (kind != PN_TIMELINE_TIME || s_following)
        return;
    CScriptLock lock;
    if (Live(user, lock))
        AudioSetTime(*static_cast<float*>(value));
}

// After a zoom the value window goes back to the editor's range.
void ReapplyView(CurveEditor* e) {
    float offset, window[2], scales[2];
    PnCurveGetView(e->curve, &offset, window, scales);
    window[0] = e->minValue;
    window[1] = e->maxValue;
    PnCurveSetView(e->curve, offset, window, scales);
}

void DeleteSelection(CurveEditor* e) {
    for (i32 id : e->selection) {
        if (PnCurveHasPoint(e->curve, id))
            PnCurveRemovePoint(e->curve, id);
        i32 at = FindPoint(e, id);
        if (at >= 0) {
            e->points[at] = e->points[e->points.Count() - 1];
            e->points.Truncate(e->points.Count() - 1);
        }
    }
    e->selection.Truncate(0);
    PushKeys(e);
    UpdateTexts(e);
}

// Copies the selection to the timeline's time, keeping the points' spacing.
// Copies that would land outside the times the control takes are left out.
void DuplicateSelection(CurveEditor* e) {
    if (!e->selection.Count())
        return;
    i32 first = FindPoint(e, e->selection[0]);
    if (first < 0)
        return;
    float base = e->points[first].time;
    float now = PnTimelineGetTime(e->timeline);
    TArray<i32> sources;
    sources.Assign(e->selection.Ptr(), e->selection.Count());
    TArray<PnCurvePos> added;
    for (i32 id : sources) {
        i32 at = FindPoint(e, id);
        if (at < 0)
            continue;
        PnCurvePos pos = {e->points[at].time - base + now, e->points[at].value};
        if (!PnCurveTimeValid(pos.x))
            continue;
        CurvePoint p = {e->nextId++, pos.x, pos.y};
        e->points.Add(p);
        PnCurveAddPoint(e->curve, p.id, pos);
        added.Add(pos);
    }
    PushKeys(e);
    Reselect(e, added.Count(), added.Ptr());
}

void SeekBy(CurveEditor* e, float sign) {
    double step = double(AudioGetSpeed()) * 16.0 / double(PnTimelineGetZoom(e->timeline));
    AudioSetTime(AudioGetTime() + sign * step);
}

void CurveEditorOnKey(void* user, int eventId, int* args) {
    if (eventId != EVENT_KEYDOWN)
        return;
    CScriptLock lock;
    CurveEditor* e = Live(user, lock);
    if (!e)
        return;
    switch (args[0]) {
    case NPanel::PN_KEY_MINUS:
        PnTimelineSetZoom(e->timeline, PnTimelineGetZoom(e->timeline) / 1.5f);
        ReapplyView(e);
        break;
    case NPanel::PN_KEY_PLUS:
        PnTimelineSetZoom(e->timeline, PnTimelineGetZoom(e->timeline) * 1.5f);
        ReapplyView(e);
        break;
    case NPanel::PN_KEY_DELETE: DeleteSelection(e); break;
    case NPanel::PN_KEY_SPACE: AudioSetPaused(!AudioGetPaused()); break;
    case NPanel::PN_KEY_HOME: AudioSetTime(0); break;
    case NPanel::PN_KEY_DOWN: DuplicateSelection(e); break;
    case NPanel::PN_KEY_LEFT: SeekBy(e, -1.0f); break;
    case NPanel::PN_KEY_RIGHT: SeekBy(e, 1.0f); break;
    default: break;
    }
}

// [SECTION] Editor: opening, closing and following the music

void ReleaseHandles(CurveEditor* e) {
    HandleCloseSafe(e->panel);
    HandleCloseSafe(e->properties);
    HandleCloseSafe(e->curve);
    HandleCloseSafe(e->timeline);
    e->panel = e->properties = e->curve = e->timeline = nullptr;
    e->selection.Free();
    e->points.Free();
    e->nextClosed = s_closedEditors.head;
    s_closedEditors.head = e;
}

// The calling thread's event context, null on a thread without one (a
// script's own thread: the engine's lookup asserts there).
EventContext* ThisContext() { return PropContextGet() ? EventGetContext() : nullptr; }

// Closes the handles of the waiting editors of the calling context (of all,
// at shut-down).
void ClosePendingEditors(bool force) {
    if (!force && CPanelDispatch::Active())
        return;
    EventContext* context = ThisContext();
    CurveEditor** link = &s_pendingClose;
    while (CurveEditor* e = *link) {
        if (!force && e->context != context) {
            link = &e->nextClosed;
            continue;
        }
        *link = e->nextClosed;
        ReleaseHandles(e);
    }
}

void CurveEditorOnAdvance(const EventInfo*, const void*) {
    PyGILState_STATE state;
    if (!ScriptHostEnter(&state))
        return;
    EventContext* context = ThisContext();
    float now = float(AudioGetTime());
    s_following = true;
    for (PyCurveObject* c = s_editorHead; c; c = c->next)
        if (c->editor->context == context)
            PnTimelineSetTime(c->editor->timeline, now);
    s_following = false;
    if (!CPanelDispatch::Active()) {
        ClosePendingEditors(false);
        for (PyCurveObject* c = s_editorHead; c; c = c->next)
            if (c->editor->reloadPending && c->editor->context == context) {
                c->editor->reloadPending = false;
                LoadEditor(c->editor);
            }
    }
    ScriptHostLeave(state);
}

void AddAdvanceHandler(EventContext* context) {
    SAdvanceContext* a = AdvanceEntry(context);
    if (!a) {
        EventHandlerAdd(Event::ADVANCE, CurveEditorOnAdvance, 0);
        s_advanceContexts.Add({context, 0});
        a = &s_advanceContexts[s_advanceContexts.Count() - 1];
    }
    ++a->editors;
}

// Once the context has no editor open; only that context can remove it
// (from elsewhere it stays, and finds no editor to serve).
void RemoveAdvanceHandler(EventContext* context) {
    SAdvanceContext* a = AdvanceEntry(context);
    if (!a || (a->editors && --a->editors) || ThisContext() != context)
        return;
    EventHandlerRemove(Event::ADVANCE, CurveEditorOnAdvance);
    *a = s_advanceContexts[s_advanceContexts.Count() - 1];
    s_advanceContexts.Truncate(s_advanceContexts.Count() - 1);
}

// The curve lets go of its editor: the window closes, the four handles are
// closed (once no control is dispatching) and the record is kept, with no
// owner, until the process ends.
void CloseEditor(PyCurveObject* c) {
    CurveEditor* e = c->editor;
    if (!e)
        return;
    UnlinkEditorCurve(c);
    c->editor = nullptr;
    e->owner = nullptr;
    if (PanelGetWindow(e->panel))
        PanelClose(e->panel);
    e->nextClosed = s_pendingClose;
    s_pendingClose = e;
    ClosePendingEditors(false);
    RemoveAdvanceHandler(e->context);
}

// A new panel.Panel of the window, holding a handle of its own.
PyObject* EditorPanelObject(HPanel panel) {
    PyObject* obj = PyPanelAlloc();
    if (obj)
        PyPanelSetHandle(obj, HandleDuplicate(panel));
    return obj;
}

PyObject* OpenEditor(PyCurveObject* c, const char* title, float minValue, float maxValue) {
    if (!std::isfinite(minValue) || !std::isfinite(maxValue) || !(minValue < maxValue))
        return PyErr_Format(PyExc_ValueError,
                            "curve.Curve.edit: minValue must be below maxValue (both finite numbers).");
    if (!ThisContext())
        return PyErr_Format(PyExc_RuntimeError,
                            "curve.Curve.edit: the editor opens only on the thread that runs the script.");
    if (!PanelRefuseInDispatch("curve.Curve.edit"))
        return nullptr;
    CloseEditor(c);
    ClosePendingEditors(false);

    CurveEditor* e = new CurveEditor{};
    e->minValue = minValue;
    e->maxValue = maxValue;
    e->owner = c;
    e->context = ThisContext();
    TArray<wchar> wide;
    wide.SetCount(u32(std::strlen(title)) + 1);
    StrUtf8ToWide(wide.Ptr(), title, wide.Count());
    e->panel = PanelCreate(wide.Ptr(), 800, 256, CurveEditorOnKey, e, 0, nullptr);
    e->timeline = PnTimelineCreate(e->panel, "timeline", nullptr, CurveEditorOnTimeline, e);
    PanelPlace(e->panel, "timeline", 0, 0, PLACE_MAX, PLACE_MAX);
    e->properties = PanelAddPanel(e->panel, nullptr, nullptr, "curveLeft", "timeline");
    e->curve = PnCurveCreate(e->panel, "curve", "timeline", CurveEditorOnChange, e, CurveEditorEvaluate);
    PanelPlace(e->panel, "curveLeft", 0, 0, 160, PLACE_MAX);
    PanelPlace(e->panel, "curve", 160, 0, PLACE_MAX, PLACE_MAX);
    PnTimelineSetOrigin(e->timeline, 160);
    PnCurveSetValueRange(e->curve, minValue, maxValue);

    c->editor = e;
    LoadEditor(e);
    LinkEditorCurve(c);
    AddAdvanceHandler(e->context);
    return EditorPanelObject(e->panel);
}

// [SECTION] curve.Curve

PyObject* CurveNew(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (obj) {
        PyCurveObject* self = C(obj);
        new (&self->curve) CCurve;
        self->prev = self->next = nullptr;
        self->editor = nullptr;
    }
    return obj;
}

void CurveDealloc(PyObject* obj) {
    CloseEditor(C(obj));
    C(obj)->curve.~CCurve();
    Py_TYPE(obj)->tp_free(obj);
}

PyObject* CurveBindAudioMethod(PyObject* self, PyObject*) {
    // Without an editor there is nothing to bind: the call is ignored.
    if (CurveEditor* e = C(self)->editor) {
        e->audioBound = true;
        PnCurveSetOverlayFunc(e->curve, CurveEditorAudioOverlay);
    }
    Py_RETURN_NONE;
}

PyObject* CurveEditMethod(PyObject* self, PyObject* args) {
    const char* title;
    float minValue = 0.0f, maxValue = 1.0f;
    if (!PyArg_ParseTuple(args, "s|ff:edit", &title, &minValue, &maxValue))
        return nullptr;
    return OpenEditor(C(self), title, minValue, maxValue);
}

PyObject* CurveEvaluateMethod(PyObject* self, PyObject* args) {
    float time;
    if (!PyArg_ParseTuple(args, "f:evaluate", &time))
        return nullptr;
    return PyFloat_FromDouble(C(self)->curve.Evaluate(time));
}

// The element of an xml.XmlNode argument, or null with TypeError.
IXmlNode* XmlArgument(PyObject* obj, const char* method) {
    IXmlNode* node = PyXmlNodeGet(obj);
    if (!node) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s expected an xml.XmlNode.", method);
    }
    return node;
}

PyObject* CurveReadMethod(PyObject* self, PyObject* args) {
    PyObject* obj;
    if (!PyArg_ParseTuple(args, "O:read", &obj))
        return nullptr;
    if (obj == Py_None)
        Py_RETURN_NONE;
    IXmlNode* node = XmlArgument(obj, "read");
    if (!node)
        return nullptr;
    C(self)->curve.Read(node);
    if (CurveEditor* e = C(self)->editor) {
        // Inside a panel callback the editor's fields stay until the next
        // frame: rebuilding them could delete the control that is calling.
        if (CPanelDispatch::Active())
            e->reloadPending = true;
        else
            LoadEditor(e);
    }
    Py_RETURN_TRUE;
}

PyObject* CurveSaveMethod(PyObject* self, PyObject* args) {
    PyObject* obj;
    if (!PyArg_ParseTuple(args, "O:save", &obj))
        return nullptr;
    IXmlNode* node = XmlArgument(obj, "save");
    if (!node)
        return nullptr;
    C(self)->curve.Write(node);
    Py_RETURN_NONE;
}

PyMethodDef s_curveMethods[] = {
    {"bindAudio", CurveBindAudioMethod, METH_NOARGS, "bindAudio()"},
    {"edit", CurveEditMethod, METH_VARARGS, "edit(title, minValue=0, maxValue=1) -> panel.Panel"},
    {"evaluate", CurveEvaluateMethod, METH_VARARGS, "evaluate(time) -> float\n\nEvaluate the curve."},
    {"read", CurveReadMethod, METH_VARARGS, "read(xml)\n\nRead curve from XML."},
    {"save", CurveSaveMethod, METH_VARARGS, "save(xml)\n\nSave curve to XML."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject s_curveType =
    PyModuleTypeObject("curve.Curve", sizeof(PyCurveObject), "curve.Curve() -> a curve.Curve without keys\n\nCurve object", s_curveMethods, CurveNew, CurveDealloc);

PyModuleDef s_curveModule = {
    PyModuleDef_HEAD_INIT, "curve", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyObject* PyCurveInit() { return PyModuleWithType(&s_curveModule, &s_curveType, "Curve"); }

void PyCurveShutdown() {
    while (s_editorHead)
        CloseEditor(s_editorHead);
    ClosePendingEditors(true);
}

u32 PyCurveGetEditorCount() { return s_editorCount; }
