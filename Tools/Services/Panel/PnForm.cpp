// The form builder: generated ids, default placements, the layout stack,
// curve bindings and fitting the window to the content.
#include "Tools/Services/Panel/PnForm.h"

#include <algorithm>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/StrFmt.h"
#include "Services/Handle/Handle.h"
#include "Tools/Services/Panel/PnCtlButton.h"
#include "Tools/Services/Panel/PnCtlCheckBox.h"
#include "Tools/Services/Panel/PnCtlColor.h"
#include "Tools/Services/Panel/PnCtlColumnLayout.h"
#include "Tools/Services/Panel/PnCtlDropList.h"
#include "Tools/Services/Panel/PnCtlEdit.h"
#include "Tools/Services/Panel/PnCtlImage.h"
#include "Tools/Services/Panel/PnCtlLabel.h"
#include "Tools/Services/Panel/PnCtlList.h"
#include "Tools/Services/Panel/PnCtlRollOut.h"
#include "Tools/Services/Panel/PnCtlRowLayout.h"
#include "Tools/Services/Panel/PnCtlScrollView.h"
#include "Tools/Services/Panel/PnCtlSliderGroup.h"
#include "Tools/Services/Panel/PnCtlSliderRangeGroup.h"

using namespace NPanel;

namespace {

// The point id counter of all form curves.
i32 s_pointIdCounter = 0;

// Placement words: an offset from the left or top edge (-1 one pixel
// before it), and an offset of -n from the right or bottom edge.
constexpr u32 P(i32 offset) { return PlaceWord(PLACE_MIN, offset); }
constexpr u32 M(i32 minus = 0) { return PlaceWord(PLACE_MAX, -minus); }

constexpr i32 LABEL_WIDTH = 70;
constexpr i32 ROW_HEIGHT = 14;
// A curve editor's size: 300 pixels a second over the times -0.2 to 1.2.
constexpr i32 CURVE_WIDTH = 419, CURVE_HEIGHT = 150;

struct SCurveBinding {
    SCurveBinding* next;
    PnCurveEvalFunc eval;
    void* user;
    HCurve curve;
    u32 maxPoints;
    TPlainArray<CurvePoint>* points;
    char id[PANEL_FORM_MAX_ID + 1];
};

void SortPoints(TPlainArray<CurvePoint>* points) {
    std::sort(points->begin(), points->end(), [](const CurvePoint& a, const CurvePoint& b) { return a.time < b.time; });
}

float Clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// Raises the point id counter to at least the largest id of the array plus
// extra.
void RaiseCounter(const TPlainArray<CurvePoint>* points, i32 extra) {
    if (!points)
        return;
    for (const CurvePoint& p : *points)
        if (p.id + extra > s_pointIdCounter)
            s_pointIdCounter = p.id + extra;
}

// The editor shows the array. Points it cannot hold (a time outside its
// range, the editor's own id -1, an id given twice) are left out and logged:
// the array may come from a script.
void ShowPoints(HCurve curve, const TPlainArray<CurvePoint>* points) {
    PnCurveClear(curve);
    if (!points)
        return;
    for (const CurvePoint& p : *points) {
        if (!PnCurveTimeValid(p.time) || p.id == -1 || PnCurveHasPoint(curve, p.id)) {
            LogPrintf(LOG_ERROR, "Panel form: curve point %d at time %g cannot be shown", p.id, double(p.time));
            continue;
        }
        PnCurveAddPoint(curve, p.id, {p.time, p.value});
    }
}

class CPanelForm final : public IPanelForm {
public:
    // A top-level form.
    CPanelForm(const wchar* title, PortWnd parent, FPanelEventCallback callback, void* user)
        : m_callback(callback), m_user(user), m_flags(FLAG_FIT) {
        m_panel = PanelCreate(title, 256, 0, OnPanelEvent, this, FLAG_TOOL_WINDOW, parent);
        InitStack();
    }
    // A form on a child panel.
    CPanelForm(HPanel panel, const char* id, const char* parentId, FPanelEventCallback callback, void* user)
        : m_callback(callback), m_user(user), m_flags(0) {
        ASSERTMSG(panel, "panel");
        m_panel = PanelAddPanel(panel, OnPanelEvent, this, id, parentId);
        InitStack();
    }
    ~CPanelForm() override {
        CloseCurves();
        HandleClose(m_panel);
        for (char* id : m_rollOuts)
            MemFree(id);
    }

    void Release() override {
        ASSERTMSG(m_refCount, "m_refCount.count");
        if (--m_refCount == 0)
            delete this;
    }
    void AddRef() override { ++m_refCount; }
    i32 GetRefCount() const override { return m_refCount; }

    IPanelForm* AddForm() override {
        ASSERTMSG(m_panel, "panel");
        char id[64];
        MakeId(id, nullptr, "form_%d");
        return new CPanelForm(m_panel, id, m_parentId, nullptr, nullptr);
    }

    void AddButton(const wchar* label, FPnChangeCallback callback, void* user) override {
        char id[64];
        MakeId(id, label, "_btn_%d");
        PanelAddButton(m_panel, id, m_parentId, label);
        Place(id, P(0), P(0), M(), P(22), callback, user);
        FitToContent();
    }

    void AddCheckBox(const wchar* label, int flags, i32* bound, FPnChangeCallback callback, void* user) override {
        AddFieldLabel(label);
        char id[64];
        MakeId(id, label, "_chk_%d");
        PanelAddCheckBox(m_panel, id, m_parentId, bound, flags);
        Place(id, P(73), P(-1), P(105), P(15), callback, user);
        FitToContent();
    }

    void AddColor(const wchar* label, u32* bound, int alpha, FPnChangeCallback callback, void* user) override {
        AddFieldLabel(label);
        char id[64];
        MakeId(id, label, "_clr_%d");
        PanelAddColor(m_panel, id, m_parentId, bound, alpha);
        Place(id, P(73), P(0), P(134), P(22), callback, user);
        FitToContent();
    }

    void AddCurve(const wchar* label, u32 maxPoints, TPlainArray<CurvePoint>* points, PnCurveEvalFunc eval,
                  FPnChangeCallback callback, void* user) override {
        char id[64];
        MakeId(id, label, "_crv_%d");
        // The label goes on a row of its own above the editor (the editor
        // shows no text of its own).
        AddRowLabel(label, P(0), M());
        RaiseCounter(points, 0);
        SCurveBinding* b = new SCurveBinding{m_curves, eval, user, nullptr, maxPoints, points, {}};
        StrCopy(b->id, id, sizeof b->id);
        m_curves = b;
        b->curve = PnCurveCreate(m_panel, id, m_parentId, OnCurveChanged, b, EvaluateCurve);
        ShowPoints(b->curve, points);
        PnCurveSetTimeRange(b->curve, 0.0f, 1.0f);
        PnCurveSetValueRange(b->curve, 0.0f, 1.0f);
        const float window[2] = {-0.2f, 1.2f}, scales[2] = {300.0f, 0.0f};
        PnCurveSetView(b->curve, -0.2f, window, scales);
        PnCurveDisablePan(b->curve);
        Place(id, P(0), P(0), P(CURVE_WIDTH), P(CURVE_HEIGHT), callback, user);
        FitToContent();
    }

    void AddDropList(const wchar* label, u32 count, const wchar* const* texts, i32* bound, int sort,
                     FPnChangeCallback callback, void* user) override {
        AddFieldLabel(label);
        char id[64];
        MakeId(id, label, "_drp_%d");
        PanelAddDropList(m_panel, id, m_parentId, count, texts, bound, sort);
        Place(id, P(73), P(-1), M(3), P(15), callback, user);
        FitToContent();
    }

    void AddEdit(const wchar* label, u32 characters, wchar* buffer, int flags, FPnChangeCallback callback,
                 void* user) override {
        AddFieldLabel(label);
        char id[64];
        MakeId(id, label, "_edt_%d");
        PanelAddEdit(m_panel, id, m_parentId, characters, buffer, flags);
        Place(id, P(73), P(-1), M(1), P(15), callback, user);
        FitToContent();
    }

    void AddFileEdit(const wchar* label, u32 characters, wchar* buffer, int flags, FPnChangeCallback callback,
                     void* user) override {
        AddRowLabel(label, P(0), P(73));
        char id[64];
        MakeId(id, label, "_edt_%d");
        PanelAddEdit(m_panel, id, m_parentId, characters, buffer, flags);
        Place(id, P(74), P(0), M(25), P(ROW_HEIGHT), callback, user);
        MakeId(id, label, "_btn_%d");
        PanelAddButton(m_panel, id, m_parentId, u"...");
        Place(id, M(25), P(0), M(1), P(ROW_HEIGHT), callback, user);
        FitToContent();
    }

    void AddSlider(const wchar* label, float minValue, float maxValue, float* bound, FPnChangeCallback callback,
                   void* user) override {
        AddSliderRow(PanelAddSliderGroup, "_sld_%d", label, minValue, maxValue, bound, callback, user);
    }

    void AddSliderRange(const wchar* label, float minValue, float maxValue, float* bound, FPnChangeCallback callback,
                        void* user) override {
        AddSliderRow(PanelAddSliderRangeGroup, "_sldrng_%d", label, minValue, maxValue, bound, callback, user);
    }

    void AddImage(const wchar* label, PnSize size, const u32* pixels) override {
        AddFieldLabel(label);
        char id[64];
        MakeId(id, label, "_img_%d");
        PanelAddImage(m_panel, id, m_parentId, size, pixels);
        Place(id, P(73), P(0), P(73 + size.cx), P(size.cy), nullptr, nullptr);
        FitToContent();
    }

    void AddImageList(const wchar* label, PnSize cell, i32* bound, u32 count, IImageList::FPnImagePixels pixels,
                      void* user) override {
        AddRowLabel(label, P(3), M(3));
        char id[64];
        MakeId(id, label, "_il_%d");
        PanelAddImageList(m_panel, id, m_parentId, cell, bound, pixels, user);
        Place(id, P(3), P(0), M(3), P(4 * cell.cy), nullptr, nullptr);
        PanelSetImageCount(m_panel, id, count);
        FitToContent();
    }

    void AddLabel(const wchar* text) override { AddRowLabel(text, P(0), M()); }

    void AddList(u32 count, const wchar* const* texts, i32* bound, i32 height, int sort, FPnChangeCallback callback,
                 FPnChangeCallback doubleClick, void* user) override {
        char id[64];
        MakeId(id, nullptr, "lst_%d");
        PanelAddList(m_panel, id, m_parentId, count, texts, bound, sort ? LIST_SORT : 0);
        Place(id, P(-1), P(-1), M(3), P(height), callback, user);
        if (doubleClick)
            PanelSetListCallback(m_panel, id, doubleClick, user);
        FitToContent();
    }

    void PushColumnLayout() override {
        const char* under = Push(nullptr, "col_%d");
        PanelAddColumnLayout(m_panel, m_parentId, under);
        PlaceTop(M());
    }
    void PushRollOut(const wchar* title) override {
        const char* under = Push(title, "_ro_%d");
        PanelAddRollOut(m_panel, m_parentId, under, title);
        PlaceTop(P(18));
        m_rollOuts.SetCount(m_rollOuts.Count() + 1);
        m_rollOuts.Top() = StrDup(m_parentId);
    }
    void PushRowLayout() override {
        const char* under = Push(nullptr, "row_%d");
        PanelAddRowLayout(m_panel, m_parentId, under);
        PlaceTop(M());
    }
    void PushScrollView() override {
        const char* under = Push(nullptr, "scroll_%d");
        PanelAddScrollView(m_panel, m_parentId, under);
        PlaceTop(M());
    }

    void PopLayout() override {
        ASSERTMSG(m_stackIndex, "m_parentStackIndex");
        --m_stackIndex;
        m_parentId = m_stackIndex ? m_stack[m_stackIndex] : nullptr;
    }

    void ReloadCurves() override {
        for (SCurveBinding* b = m_curves; b; b = b->next) {
            if (b->points) {
                RaiseCounter(b->points, 1);
                ShowPoints(b->curve, b->points);
            } else {
                PnCurveClear(b->curve);
            }
        }
    }

    void Refresh() override { PanelRefresh(m_panel, nullptr); }
    HPanel GetPanel() override { return m_panel; }
    const char* GetParentId() override { return m_parentId; }

    u32 GetRollOutStates() override {
        u32 mask = 0;
        // Only the first 32 have bits; roll-outs gone with Clear read as
        // collapsed.
        for (u32 i = 0; i < m_rollOuts.Count() && i < 32; ++i)
            if (PanelHasControl(m_panel, m_rollOuts[i]) && PanelGetRollOutExpanded(m_panel, m_rollOuts[i]))
                mask |= 1u << i;
        return mask;
    }

    int IsClosed() override { return m_flags & FLAG_CLOSED; }

    void Clear() override {
        CloseCurves();
        PanelReset(m_panel);
    }

    void SetRollOutStates(u32 mask) override {
        for (u32 i = 0; i < m_rollOuts.Count(); ++i)
            if (PanelHasControl(m_panel, m_rollOuts[i]))
                PanelSetRollOutExpanded(m_panel, m_rollOuts[i], i < 32 && (mask >> i) & 1u);
    }

    void Update() override { Refresh(); }
    u32 GetLayoutDepth() override { return m_stackIndex; }

private:
    enum : int { FLAG_CLOSED = 1, FLAG_FIT = 2 };

    void InitStack() {
        for (char* entry : m_stack)
            entry[0] = 0;
    }

    // Writes the next id: the label (UTF-8, cut to leave room for the
    // suffix, so that the counter always survives) and the suffix formatted
    // with the id counter. Without a label the format is the whole id.
    void MakeId(char* out, const wchar* label, const char* format) {
        char suffix[64];
        StrPrintf(suffix, 64, format, m_idCounter++);
        const u32 suffixLen = StrLen(suffix);
        out[0] = 0;
        if (label)
            StrWideToUtf8(out, label, PANEL_FORM_MAX_ID + 1 - suffixLen);
        StrAppend(out, suffix, PANEL_FORM_MAX_ID + 1);
    }

    void Place(const char* id, u32 x0, u32 y0, u32 x1, u32 y1, FPnChangeCallback callback, void* user) {
        PanelPlace(m_panel, id, x0, y0, x1, y1);
        if (callback)
            PanelSetCallback(m_panel, id, callback, user);
    }

    // A slider group or range slider group row (the group shows the label).
    typedef void (*FAddSliderGroup)(HPanel, const char*, const char*, float, float, const wchar*, float*, i32, i32);
    void AddSliderRow(FAddSliderGroup add, const char* format, const wchar* label, float minValue, float maxValue,
                      float* bound, FPnChangeCallback callback, void* user) {
        char id[64];
        MakeId(id, label, format);
        add(m_panel, id, m_parentId, minValue, maxValue, label, bound, LABEL_WIDTH, 61);
        Place(id, P(0), P(0), M(), P(ROW_HEIGHT), callback, user);
        FitToContent();
    }

    // A row's label from x0 to x1, 14 high.
    void AddRowLabel(const wchar* label, u32 x0, u32 x1) {
        char id[64];
        MakeId(id, label, "_lbl_%d");
        PanelAddLabel(m_panel, id, m_parentId, label);
        Place(id, x0, P(0), x1, P(ROW_HEIGHT), nullptr, nullptr);
    }
    // The label of a field row: (0, 0, 70, 14).
    void AddFieldLabel(const wchar* label) { AddRowLabel(label, P(0), P(LABEL_WIDTH)); }

    // Pushes a container entry with a new id; returns the old parent (the
    // container goes under it) and makes the new entry the current parent.
    const char* Push(const wchar* label, const char* format) {
        ASSERTMSG(m_stackIndex + 1 < MAX_LAYOUT_STACK_DEPTH, "m_parentStackIndex + 1 < MAX_LAYOUT_STACK_DEPTH");
        const char* old = m_parentId;
        ++m_stackIndex;
        MakeId(m_stack[m_stackIndex], label, format);
        m_parentId = m_stack[m_stackIndex];
        return old;
    }
    // Places the container just pushed at (0, 0, M, bottom).
    void PlaceTop(u32 bottom) { PanelPlace(m_panel, m_parentId, P(0), P(0), M(), bottom); }

    // The union of the panel's children's rectangles (from the origin) were
    // the client area of the given size.
    PnSize ContentAgainst(PnSize size) {
        CPanel* panel = PanelFromHandle(m_panel);
        PnRect u = {0, 0, 0, 0};
        for (CControl* c = panel->GetRelative(PN_REL_FIRST, nullptr); c; c = panel->GetRelative(PN_REL_NEXT, c)) {
            PnRect r;
            c->CalcRect(&r, size);
            PnRectUnite(&u, r);
        }
        return {u.right - u.left, u.bottom - u.top};
    }

    // The client area becomes the content plus 4 pixels each way. Content
    // laid out against the client's own edge (a row placed to the right
    // edge, a container filling the panel) follows the client: fitting that
    // dimension would only grow the window by 4 pixels at every call, so it
    // is left alone. Which dimensions follow is seen by measuring the
    // content against a larger client as well.
    void FitToContent() {
        if (!(m_flags & FLAG_FIT))
            return;
        PortWnd window = PanelGetWindow(m_panel);
        PortRect client;
        if (!window || !PortWindowGetClientRect(window, &client))
            return;
        const i32 cw = client.right - client.left, ch = client.bottom - client.top;
        i32 x, y, w, h, maximised;
        PanelGetPlacement(m_panel, &x, &y, &w, &h, &maximised);
        i32 contentW, contentH;
        PanelGetContentSize(m_panel, nullptr, &contentW, &contentH);
        const PnSize larger = ContentAgainst({cw + 64, ch + 64}), same = ContentAgainst({cw, ch});
        // A curve editor inside a container that follows the window's width
        // (a column, a roll-out) would be cut at the window's edge: the
        // window is at least as wide as the widest one needs.
        const i32 curves = CurvesRight();
        if (larger.cx == same.cx)
            w += std::max(contentW, curves) + 4 - cw;
        else if (curves + 4 > cw)
            w += curves + 4 - cw;
        if (larger.cy == same.cy)
            h += contentH + 4 - ch;
        PanelSetPlacement(m_panel, x, y, w, h, 0);
    }

    static void LayoutDown(CControl* c) {
        c->Layout();
        for (CControl* child = c->GetRelative(PN_REL_FIRST, nullptr); child; child = c->GetRelative(PN_REL_NEXT, child))
            LayoutDown(child);
    }

    // The width the panel needs for its widest curve editor: the editor's
    // left edge in the panel plus its width plus the margin its container
    // keeps on the right (taken as the one it keeps on the left), laid out
    // against the window's present size.
    i32 CurvesRight() {
        if (!m_curves)
            return 0;
        CPanel* panel = PanelFromHandle(m_panel);
        LayoutDown(panel);
        i32 right = 0;
        for (SCurveBinding* b = m_curves; b; b = b->next) {
            CControl* c = panel->FindControl(b->id);
            if (!c || !c->GetParent())
                continue;
            right = std::max(right, panel->GetOffsetOf(c).x + CURVE_WIDTH + std::max(0, c->GetPos().x));
        }
        return right;
    }

    void CloseCurves() {
        while (SCurveBinding* b = m_curves) {
            m_curves = b->next;
            HandleCloseSafe(b->curve);
            delete b;
        }
    }

    static void OnPanelEvent(void* user, int eventId, int* args) {
        CPanelForm* form = static_cast<CPanelForm*>(user);
        if (eventId == EVENT_CLOSE)
            form->m_flags |= FLAG_CLOSED;
        if (form->m_callback)
            form->m_callback(form->m_user, eventId, args);
    }

    static float EvaluateCurve(void* user, float time, u32 count, const CurvePoint* points) {
        SCurveBinding* b = static_cast<SCurveBinding*>(user);
        return b->eval ? b->eval(b->user, time, count, points) : CurveEvalLinear(nullptr, time, count, points);
    }

    static CurvePoint* FindPoint(TPlainArray<CurvePoint>* points, i32 id) {
        for (CurvePoint& p : *points)
            if (p.id == id)
                return &p;
        return nullptr;
    }

    static void OnCurveChanged(void* user, int kind, void* data) {
        SCurveBinding* b = static_cast<SCurveBinding*>(user);
        TPlainArray<CurvePoint>* points = b->points;
        if (!points)
            return;
        if (kind == PN_CURVE_ADD) {
            if (points->Count() >= b->maxPoints)
                return;   // full: the point is ignored
            const PnCurvePos* pos = static_cast<const PnCurvePos*>(data);
            const CurvePoint p = {++s_pointIdCounter, Clamp01(pos->x), Clamp01(pos->y)};
            points->SetCount(points->Count() + 1);
            points->Top() = p;
            PnCurveAddPoint(b->curve, p.id, {p.time, p.value});
        } else if (kind == PN_CURVE_DELETE) {
            const PnCurveEdit* edit = static_cast<const PnCurveEdit*>(data);
            for (u32 i = 0; i < edit->count; ++i) {
                CurvePoint* p = FindPoint(points, edit->ids[i]);
                if (!p)
                    continue;
                *p = points->Top();
                points->Truncate(points->Count() - 1);
                PnCurveRemovePoint(b->curve, edit->ids[i]);
            }
        } else if (kind == PN_CURVE_MOVE) {
            const PnCurveEdit* edit = static_cast<const PnCurveEdit*>(data);
            for (u32 i = 0; i < edit->count; ++i) {
                CurvePoint* p = FindPoint(points, edit->ids[i]);
                if (!p)
                    continue;
                const PnCurvePos to = edit->positions[i];
                p->time = to.x;
                p->value = to.y;
                if (to.x < 0.0f || to.x > 1.0f || to.y < 0.0f || to.y > 1.0f) {
                    p->time = Clamp01(to.x);
                    p->value = Clamp01(to.y);
                    PnCurveMovePoint(b->curve, p->id, {p->time, p->value});
                }
            }
        } else {
            return;
        }
        SortPoints(points);
    }

    i32 m_refCount = 1;
    FPanelEventCallback m_callback;
    void* m_user;
    SCurveBinding* m_curves = nullptr;
    int m_flags;
    i32 m_idCounter = 0;
    HPanel m_panel = nullptr;
    const char* m_parentId = nullptr;
    char m_stack[MAX_LAYOUT_STACK_DEPTH][64];
    u32 m_stackIndex = 0;
    TArray<char*> m_rollOuts;
};

}  // namespace

IPanelForm* PanelFormCreate(const wchar* title, PortWnd parent, FPanelEventCallback callback, void* user) {
    return new CPanelForm(title, parent, callback, user);
}

IPanelForm* PanelFormCreateChild(HPanel panel, const char* id, const char* parentId, FPanelEventCallback callback,
                                 void* user) {
    return new CPanelForm(panel, id, parentId, callback, user);
}

i32 PanelFormPointIdCounter() { return s_pointIdCounter; }
