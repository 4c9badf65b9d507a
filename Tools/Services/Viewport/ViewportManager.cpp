// The viewport manager: the four views, their layouts, the active and the
// hovered view, input routing to the views and the brush, and the per-view
// context menu.
#include <cmath>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Engine/Gr/GrDebug.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/PostProc/PostProc.h"
#include "Tools/Services/Panel/Panel.h"
#include "Tools/Services/Panel/PnMenu.h"
#include "Tools/Services/Viewport/ViewportInternal.h"

namespace NViewport {

CViewportManager* s_manager = nullptr;
u8 s_keys[VIEWPORT_KEYS] = {};
float s_repeatTime = 0;

namespace {

FViewportMenuPopup s_menuPopup = nullptr;

constexpr u32 KEY_SPACE_CODE = 21;
constexpr int MENU_VIEWS = 1;
// A mode's menu id is this base plus the mode, so the ten names below take 0x80000000 to
// 0x80000009 and Reset has the next id. As an int these ids are negative, which is why only -1 can
// mean that nothing was chosen.
constexpr u32 MENU_MODE_BASE = 0x80000000u;
constexpr u32 MENU_RESET = 0x8000000Au;
// A flag bit: the remaining bits carry the render item, so id 0x40000005 selects item 5.
constexpr u32 MENU_RENDER_ITEM = 0x40000000u;

// Indexed by the view mode's value, so the order must follow the VIEW_MODE_ constants.
const wchar* const s_modeNames[VIEW_MODES] = {u"Back", u"Bottom", u"Cinematic", u"Free Cam", u"Front",
                                               u"Left", u"Perspective", u"Right", u"Top", u"User"};

CViewportManager& Manager() {
    ASSERTMSG(s_manager, "s_manager");
    return *s_manager;
}

CViewport& View(u32 index) {
    ASSERTMSG(index < VIEWPORT_VIEWS, "index < arrsize(m_viewports)");
    return Manager().views[index];
}

void SetActive(u32 index) {
    CViewportManager& m = Manager();
    m.views[m.active].active = false;
    m.active = index;
    m.views[index].active = true;
}

void SetRect(i32* r, i32 x0, i32 y0, i32 x1, i32 y1) {
    r[0] = x0, r[1] = y0, r[2] = x1, r[3] = y1;
}

// Tests a half-open rectangle in unit coordinates. Callers check that the window size is not zero,
// because it is the divisor here. Points in the gap between two views are inside neither: in a
// window 800 wide split in halves, the views cover 0 to 398 and 402 to 799, so u = 0.5 (pixel 400)
// misses both.
bool Inside(const CViewportManager& m, u32 i, float u, float v) {
    const i32* r = m.rects[i];
    const float W = float(m.width), H = float(m.height);
    return !RectEmpty(r) && float(r[0]) / W <= u && u < float(r[2]) / W && float(r[1]) / H <= v &&
           v < float(r[3]) / H;
}

// The view under a point of the window (unit coordinates, v upward).
u32 ViewAt(const CViewportManager& m, float u, float v) {
    // The maximised view takes the pointer wherever it is, gaps and borders included.
    if (m.maximised)
        return m.active;
    if (m.width && m.height)
        for (u32 i = 0; i < VIEWPORT_VIEWS; ++i)
            if (Inside(m, i, u, v))
                return i;
    // Points between views, or events before the first layout, fall to view 0, so callers can use
    // the result as an index without a check.
    return 0;
}

// The event with its pointer in the view's unit coordinates.
template <typename E>
E ToView(const CViewportManager& m, u32 i, const E& event) {
    // Points outside the view are not clamped: they give values below 0 or above 1, which lets a
    // drag go on past the view's edge. With a rectangle from 402 to 799 in a window 800 wide, u =
    // 0.75 is pixel 600 and becomes (600 - 402) / 397, about 0.499.
    E out = event;
    const i32* r = m.rects[i];
    // A hidden view or an unknown window size would divide by zero below, so the event is passed
    // on in window coordinates.
    if (!m.width || !m.height || RectEmpty(r))
        return out;
    const float W = float(m.width), H = float(m.height);
    const float x0 = float(r[0]) / W, y0 = float(r[1]) / H, x1 = float(r[2]) / W, y1 = float(r[3]) / H;
    out.u = (event.u - x0) / (x1 - x0);
    out.v = (event.v - y0) / (y1 - y0);
    return out;
}

// Stands in when no popup function is set. Without a panel the menu opens on the window of the
// manager's device; without a window the result is -1, which ViewportManagerMenuCommand ignores.
int DefaultPopup(HPanel panel, void* menu, i32 x, i32 y) {
    HMenu handle = static_cast<HMenu>(menu);
    if (panel)
        return PanelMenuPopup(panel, "gr", handle, x, y);
    CGrDeviceActiveScope onDevice(s_manager ? s_manager->device : nullptr);
    const GrWindowHandle window = GrDeviceHasActive() ? GrDeviceGetWindow(nullptr) : 0;
    if (!window)
        return -1;
    return PanelWindowMenuPopup(reinterpret_cast<PortWnd>(uintptr_t(window)), handle, x, y);
}

}  // namespace

// Inverted rectangles count as empty too. A window 3 pixels wide halves to 1, so a left view would
// end at 1 - 2 = -1 and is treated as hidden.
bool RectEmpty(const i32* r) { return r[0] >= r[2] || r[1] >= r[3]; }

// Recomputes the rectangles from the window's current size. The early returns leave the last
// layout untouched, so without a device or render surfaces the views keep their earlier places.
void ManagerLayout() {
    CViewportManager& m = Manager();
    CGrDeviceActiveScope onDevice(m.device);
    if (!GrDeviceHasActive())
        return;
    PostProcDims dims = PostProcGetDims(POST_SURFACE_RENDER_BUFFER);
    if ((!dims.width || !dims.height) && !PostProcGetActiveTarget()) {
        PostProcBegin();  // sizes the surfaces for the device the first time
        dims = PostProcGetDims(POST_SURFACE_RENDER_BUFFER);
    }
    if (!dims.width || !dims.height)
        return;
    // The rectangles follow the device's window, not the render buffer, whose size is only
    // recorded.
    const i32 W = i32(GrDeviceGetMetric(nullptr, GR_METRIC_SIZE_X));
    const i32 H = i32(GrDeviceGetMetric(nullptr, GR_METRIC_SIZE_Y));
    m.renderWidth = dims.width;
    m.renderHeight = dims.height;
    m.width = u32(W);
    m.height = u32(H);
    auto& r = m.rects;
    // Tiled views end 2 pixels before a dividing line and start 2 after it: a width of 800 gives 0
    // to 398 and 402 to 799, leaving a gap between the frames.
    const i32 w2 = W / 2, h2 = H / 2;
    if (m.maximised) {
        // Emptying the other rectangles is what hides these views from drawing and from hit tests.
        for (u32 i = 0; i < VIEWPORT_VIEWS; ++i)
            SetRect(r[i], 0, 0, 0, 0);
        SetRect(r[m.active], 0, 0, W - 1, H - 1);
    } else {
        switch (m.layout) {
        case LAYOUT_FOUR:
            // y counts upward, so views 0 and 1 form the top row and views 2 and 3 the bottom one.
            SetRect(r[0], 0, h2 + 2, w2 - 2, H - 1);
            SetRect(r[1], w2 + 2, h2 + 2, W - 1, H - 1);
            SetRect(r[2], 0, 0, w2 - 2, h2 - 2);
            SetRect(r[3], w2 + 2, 0, W - 1, h2 - 2);
            break;
        case LAYOUT_HORZ_SPLIT:
            // By the same upward y, view 0 is the lower half here and view 1 the upper.
            SetRect(r[0], 0, 0, W - 1, h2 - 2);
            SetRect(r[1], 0, h2 + 2, W - 1, H - 1);
            SetRect(r[2], 0, 0, 0, 0);
            SetRect(r[3], 0, 0, 0, 0);
            break;
        case LAYOUT_VERT_SPLIT:
            SetRect(r[0], 0, 0, w2 - 2, H - 1);
            SetRect(r[1], w2 + 2, 0, W - 1, H - 1);
            SetRect(r[2], 0, 0, 0, 0);
            SetRect(r[3], 0, 0, 0, 0);
            break;
        default: {
            // Three views side by side along the bottom third, the fourth
            // (the perspective view at start) over the rest.
            const i32 h3 = H / 3, w3 = W / 3;
            SetRect(r[0], 0, 0, w3 - 2, h3 - 2);
            SetRect(r[1], w3 + 2, 0, 2 * w3 - 2, h3 - 2);
            SetRect(r[2], 2 * w3 + 2, 0, W - 1, h3 - 2);
            SetRect(r[3], 0, h3 + 2, W - 1, H - 1);
            break;
        }
        }
    }
    for (u32 i = 0; i < VIEWPORT_VIEWS; ++i) {
        if (RectEmpty(r[i]))
            continue;
        // Hidden views are skipped and keep their old size, so showing one again at that size does
        // not mark it dirty here.
        CViewport& view = m.views[i];
        view.originX = r[i][0];
        // Turns the upward y of the rectangle into an offset from the window's top: with H = 600
        // and a top edge of 298, originY is 302.
        view.originY = H - r[i][3];
        const i32 w = r[i][2] - r[i][0], h = r[i][3] - r[i][1];
        // Only a change of size alters what the view shows, so a moved view keeps its grid.
        if (w != view.width || h != view.height)
            view.dirty = true;
        view.width = w;
        view.height = h;
    }
}

// ---------------------------------------------------------------------------
// Views: input

void CViewport::OnKeyDown(const ViewportKeyEvent& event) {
    // A free camera without Ctrl leaves the letters alone, as s_keys passes held keys to Advance.
    // Alt combinations are dropped in every mode. In both cases the brush does not see the key
    // either.
    if ((mode == VIEW_MODE_FREECAM && !(event.modifiers & VIEWPORT_MODIFIER_CTRL)) ||
        (event.modifiers & VIEWPORT_MODIFIER_ALT))
        return;
    switch (event.key) {
    case 'B': SetViewMode(VIEW_MODE_BACK); break;
    case 'F': SetViewMode(VIEW_MODE_FRONT); break;
    case 'L': SetViewMode(VIEW_MODE_LEFT); break;
    case 'P': SetViewMode(VIEW_MODE_PERSPECTIVE); break;
    case 'T': SetViewMode(VIEW_MODE_TOP); break;
    case 'C': ResetCamera(); break;
    case 'G': ToggleGrid(); break;
    default:
        // The brush gets just the keys that the view does not use itself.
        if (brush)
            brush->OnKeyDown(event);
        break;
    }
}

// The brush is asked first, and a click that it takes starts no drag. Otherwise button 1 pans,
// button 2 orbits or, with Alt, dollies, and button 0 orbits only with Alt; other presses change
// nothing.
void CViewport::OnMouseDown(const ViewportMouseEvent& event) {
    if (brush) {
        lastStroke = MakeStroke(event);
        if (brush->OnMouseDown(lastStroke))
            return;  // the brush took the click
    }
    const bool alt = (event.modifiers & VIEWPORT_MODIFIER_ALT) != 0;
    if (event.button == 1)
        dragMode = DRAG_PAN;
    else if (event.button == 2)
        dragMode = alt ? DRAG_DOLLY : DRAG_ORBIT;
    else if (event.button == 0 && alt)
        dragMode = DRAG_ORBIT;
    else
        return;
    // The drag's starting point: the goals rather than the gliding current values, so a press
    // during a glide begins from where the camera is heading. dragU and dragV also let OnMouseUp
    // tell a click from a drag.
    dragPosition = position.goal;
    dragTarget = target.goal;
    dragU = event.u;
    dragV = event.v;
}

void CViewport::OnMouseMove(const ViewportMouseEvent& event) {
    // While a drag runs the brush gets no moves, and lastStroke stays as it was.
    if (dragMode <= DRAG_DOLLY) {
        Drag(event.u, event.v);
    } else if (brush) {
        lastStroke = MakeStroke(event);
        brush->OnMouseMove(lastStroke);
    }
}

void CViewport::OnMouseUp(const ViewportMouseEvent& event, u32 index) {
    // Button 2 has three outcomes. A release in the view's top left corner, 64 by 14 pixels where
    // the mode label is drawn, opens the menu; elsewhere, a release at the drag's exact starting
    // point goes to the brush as a click; the release of a real drag goes to neither.
    if (event.button == 2) {
        const ViewportStroke stroke = MakeStroke(event);
        const i32 dx = stroke.x - originX, dy = stroke.y - originY;
        if (dx >= 0 && dx < 64 && dy >= 0 && dy <= 13) {
            OpenContextMenu(*this, index, stroke.x, stroke.y);
        } else if (brush && event.u == dragU && event.v == dragV) {
            lastStroke = stroke;
            brush->OnMouseUp(stroke);
        }
    } else if (brush) {
        lastStroke = MakeStroke(event);
        brush->OnMouseUp(lastStroke);
    }
    // Releasing any button ends the drag, whichever button began it.
    dragMode = DRAG_NONE;
}

// Builds the menu, waits for the popup's result and hands it to ViewportManagerMenuCommand, so the
// ids used here must match the ones decoded there.
void OpenContextMenu(CViewport& view, u32 index, i32 x, i32 y) {
    HMenu menu = PnMenuCreate();
    PnMenuAddSubMenu(menu, 0, u"Views", MENU_VIEWS, 0);
    for (u32 mode = 0; mode < VIEW_MODES; ++mode)
        PnMenuAddItem(menu, MENU_VIEWS, s_modeNames[mode], int(MENU_MODE_BASE + mode),
                      mode == view.mode ? MENU_FLAG_CHECKED : 0);
    PnMenuAddItem(menu, MENU_VIEWS, u"-", 0, 0);
    PnMenuAddItem(menu, MENU_VIEWS, u"Reset", int(MENU_RESET), 0);
    PnMenuAddItem(menu, 0, u"-", 0, 0);
    // Id 0 is the grid toggle in ViewportManagerMenuCommand.
    PnMenuAddItem(menu, 0, u"Show grid", 0, view.gridVisible ? MENU_FLAG_CHECKED : 0);
    // The popup gets the menu only for the length of this call; it is released before the command
    // runs.
    const int result = (s_menuPopup ? s_menuPopup : DefaultPopup)(view.panel, menu, x, y);
    PnMenuRelease(menu);
    ViewportManagerMenuCommand(index, result);
}

}  // namespace NViewport

using namespace NViewport;

// ---------------------------------------------------------------------------
// Manager operations

void ViewportManagerCreate(HPanel panel, HHandle device) {
    ASSERTMSG(!s_manager, "!s_manager");
    s_manager = new CViewportManager;
    CViewportManager& m = *s_manager;
    m.panel = panel;
    m.device = device;
    m.render2d = GrDebugRender2dCreate();
    static const u32 modes[VIEWPORT_VIEWS] = {VIEW_MODE_TOP, VIEW_MODE_FRONT, VIEW_MODE_LEFT, VIEW_MODE_PERSPECTIVE};
    for (u32 i = 0; i < VIEWPORT_VIEWS; ++i) {
        CViewport& view = m.views[i];
        view.panel = panel;
        view.SetViewMode(modes[i]);
        // Copying the goals puts the cameras in place at once; otherwise the first frames would
        // glide in from the origin.
        view.position.current = view.position.goal;
        view.target.current = view.target.goal;
    }
    m.views[0].active = true;
    // The key table and repeat timer are globals that outlive a manager, so a key held when the
    // last one was destroyed must be forgotten.
    for (u8& key : s_keys)
        key = 0;
    s_repeatTime = 0;
}

// Does nothing without a manager, so it may be called twice.
void ViewportManagerDestroy() {
    if (!s_manager)
        return;
    s_manager->render2d->Release();
    for (CViewport& view : s_manager->views) {
        // Handles are nulled after closing because the view and grid destructors, run by the
        // delete below, close them again.
        HandleCloseSafe(view.background);
        view.background = nullptr;
        view.grid.Release();
    }
    delete s_manager;
    s_manager = nullptr;
}

bool ViewportManagerExists() { return s_manager != nullptr; }

// Steps all views, hidden ones included, so their cameras finish moving while out of sight; the
// active one is told so and can use the held keys.
void ViewportManagerAdvance(float seconds) {
    CViewportManager& m = Manager();
    for (u32 i = 0; i < VIEWPORT_VIEWS; ++i)
        m.views[i].Advance(seconds, i == m.active, s_keys);
    CViewport& active = m.views[m.active];
    s_repeatTime += seconds;
    // Repeats the last stroke while the pointer rests. The timer runs on until the brush accepts,
    // then restarts from 0, dropping the excess: a brush that waits for 0.1 s gets its repeat at
    // 0.112 s with frames of 0.016 s.
    if (active.brush && active.brush->ShouldRepeat(s_repeatTime)) {
        active.brush->OnMouseMove(active.lastStroke);
        s_repeatTime = 0;
    }
}

void ViewportManagerSetLayout(u32 layout) {
    CViewportManager& m = Manager();
    ASSERTMSG(layout < VIEWPORT_LAYOUTS, "layout < VIEWPORT_LAYOUTS");
    m.layout = layout;
    // The split layouts show views 0 and 1 only, so an active view 2 or 3 would be invisible while
    // still receiving keys.
    if ((layout == LAYOUT_HORZ_SPLIT || layout == LAYOUT_VERT_SPLIT) && m.active > 1)
        SetActive(0);
    ManagerLayout();
}

u32 ViewportManagerGetLayout() { return Manager().layout; }

void ViewportManagerMaximize(u32 index) {
    // Called for its range check, which must come before SetActive uses the index.
    View(index);
    SetActive(index);
    Manager().maximised = true;
    ManagerLayout();
}

void ViewportManagerTile() {
    Manager().maximised = false;
    ManagerLayout();
}

bool ViewportManagerIsMaximized() { return Manager().maximised; }
u32 ViewportManagerGetActive() { return Manager().active; }
u32 ViewportManagerGetHover() { return Manager().hover; }

// Gives the same pointer to all views without taking ownership: it must outlive its use here, and
// null removes the brush.
void ViewportManagerSetBrush(IViewportBrush* brush) {
    for (CViewport& view : Manager().views)
        view.brush = brush;
}

bool ViewportManagerGetGridVisible(u32 index) { return View(index).gridVisible; }
void ViewportManagerSetGridVisible(u32 index, bool visible) { View(index).gridVisible = visible; }

void ViewportManagerSetViewMode(u32 index, u32 mode) {
    ASSERTMSG(mode < VIEW_MODES, "mode < VIEW_MODES");
    View(index).SetViewMode(mode);
}

u32 ViewportManagerGetViewMode(u32 index) { return View(index).mode; }

bool ViewportManagerSetGridSize(float size, float step) {
    Manager();
    // The negated comparisons also reject NaN, and isfinite rejects infinity. A step of 0 would
    // keep the line count infinite in the doubling loops of RebuildGrid.
    if (!(size > 0) || !(step > 0) || !std::isfinite(size) || !std::isfinite(step)) {
        LogPrintf(LOG_ERROR, "Viewport grid size %g and step %g must be positive numbers.\n", double(size),
                  double(step));
        return false;
    }
    for (CViewport& view : s_manager->views)
        view.SetGridSize(size, step);
    return true;
}

void ViewportManagerFrameBounds(const float3& centre, float radius) {
    CViewportManager& m = Manager();
    m.views[m.active].FrameBounds(centre, radius);
}

// Returns the goal, so a caller sees a new position at once, even while the camera still glides
// towards it.
float3 ViewportManagerGetCameraPosition(u32 index) { return View(index).position.goal; }
float3 ViewportManagerGetCameraTarget(u32 index) { return View(index).target.goal; }

// With snap the camera jumps to the position; without it only the goal moves and Advance brings
// the camera there.
void ViewportManagerSetCameraPosition(u32 index, const float3& position, bool snap) {
    CViewport& view = View(index);
    view.position.goal = position;
    if (snap)
        view.position.current = position;
    view.UpdateBasis();
    view.dirty = true;
}

void ViewportManagerSetCameraTarget(u32 index, const float3& target, bool snap) {
    CViewport& view = View(index);
    view.target.goal = target;
    if (snap)
        view.target.current = target;
    view.UpdateBasis();
    view.dirty = true;
}

void ViewportManagerResetCamera(u32 index) { View(index).ResetCamera(); }

// ---------------------------------------------------------------------------
// Events

void ViewportManagerOnKeyDown(const ViewportKeyEvent& event) {
    CViewportManager& m = Manager();
    if (event.key < VIEWPORT_KEYS)
        s_keys[event.key] = 1;
    // Toggles the view under the pointer between full window and tiled. Only the flag changes
    // here; the rectangles follow at the next ManagerLayout, which ViewportManagerRender calls in
    // each frame.
    if (event.key == KEY_SPACE_CODE) {
        SetActive(m.hover);
        m.maximised = !m.maximised;
    } else if (event.key == 'W' && (event.modifiers & VIEWPORT_MODIFIER_ALT)) {
        m.maximised = !m.maximised;
    } else {
        m.views[m.active].OnKeyDown(event);
    }
}

void ViewportManagerOnKeyUp(const ViewportKeyEvent& event) {
    CViewportManager& m = Manager();
    if (event.key < VIEWPORT_KEYS)
        s_keys[event.key] = 0;
    CViewport& view = m.views[m.active];
    // The brush is told of all releases, even of keys whose press the view used itself.
    if (view.brush)
        view.brush->OnKeyUp(event);
}

void ViewportManagerOnMouseDown(const ViewportMouseEvent& event) {
    CViewportManager& m = Manager();
    // The view under the pointer becomes active on a press. Later moves and releases go to the
    // active view, so a drag stays with the view where it began.
    const u32 index = ViewAt(m, event.u, event.v);
    SetActive(index);
    m.views[index].OnMouseDown(ToView(m, index, event));
}

void ViewportManagerOnMouseMove(const ViewportMouseEvent& event) {
    CViewportManager& m = Manager();
    m.hover = ViewAt(m, event.u, event.v);
    m.views[m.active].OnMouseMove(ToView(m, m.active, event));
}

void ViewportManagerOnMouseUp(const ViewportMouseEvent& event) {
    CViewportManager& m = Manager();
    m.views[m.active].OnMouseUp(ToView(m, m.active, event), m.active);
}

void ViewportManagerOnMouseWheel(const ViewportWheelEvent& event) {
    CViewportManager& m = Manager();
    if (!m.width || !m.height)
        return;
    // The wheel acts on the view under the pointer without making it active, and a point between
    // views is ignored rather than sent to view 0.
    for (u32 i = 0; i < VIEWPORT_VIEWS; ++i)
        if (Inside(m, i, event.u, event.v)) {
            const ViewportWheelEvent e = ToView(m, i, event);
            // One notch is 120 units: a delta of 240 gives 2 notches, -60 gives half a notch back.
            m.views[i].Wheel(float(event.delta) / 120.0f, e.u, e.v);
            return;
        }
}

void ViewportManagerOnMouseDelta(const ViewportMouseEvent&) { Manager(); }

// Null brings back DefaultPopup.
void ViewportManagerSetMenuPopup(FViewportMenuPopup popup) { s_menuPopup = popup; }

void ViewportManagerMenuCommand(u32 index, i32 id) {
    CViewport& view = View(index);
    const u32 bits = u32(id);
    // Must come before the bit tests: -1 has all bits set and would otherwise pass as a render
    // item.
    if (id == -1)
        return;
    if (bits >= MENU_MODE_BASE && bits < MENU_MODE_BASE + VIEW_MODES)
        view.SetViewMode(bits - MENU_MODE_BASE);
    else if (bits == MENU_RESET)
        view.ResetCamera();
    else if (bits & MENU_RENDER_ITEM)
        view.renderItem = bits & ~MENU_RENDER_ITEM;
    else if (bits == 0)
        view.ToggleGrid();
}

const wchar* ViewportModeName(u32 mode) { return mode < VIEW_MODES ? s_modeNames[mode] : u"?"; }

// Copies the state by value, so later changes to the view do not show in it. rect counts y upward
// from the window's bottom, origin downward from its top.
ViewportViewState ViewportManagerGetViewState(u32 index) {
    CViewport& v = View(index);
    ViewportViewState s = {};
    for (int k = 0; k < 4; ++k)
        s.rect[k] = s_manager->rects[index][k];
    s.origin[0] = v.originX, s.origin[1] = v.originY;
    s.size[0] = v.width, s.size[1] = v.height;
    s.active = v.active;
    s.gridVisible = v.gridVisible;
    s.dirty = v.dirty;
    s.mode = v.mode;
    s.dragMode = v.dragMode;
    s.position = v.position.current, s.positionGoal = v.position.goal;
    s.target = v.target.current, s.targetGoal = v.target.goal;
    s.fov = v.fov.current, s.fovGoal = v.fov.goal;
    s.right = v.right, s.up = v.up;
    s.extentX = v.extentX, s.extentY = v.extentY;
    for (int k = 0; k < 4; ++k)
        s.orthoRect[k] = v.orthoRect[k];
    s.scale = v.scale, s.depth = v.depth;
    s.gridSize = v.grid.size, s.gridStep = v.grid.step;
    s.gridVertexCount = v.grid.vertices.Count();
    s.gridRebuilds = v.grid.rebuilds;
    s.gridSpacing = v.grid.spacing;
    s.hasBackground = v.background != nullptr;
    return s;
}

// Returns the full vertex count even when fewer fit, so a caller can pass capacity 0 to learn the
// size and then call again.
u32 ViewportManagerCopyGrid(u32 index, ViewportGridVertex* out, u32 capacity) {
    const auto& vertices = View(index).grid.vertices;
    const u32 n = vertices.Count() < capacity ? vertices.Count() : capacity;
    for (u32 i = 0; i < n; ++i)
        out[i] = vertices[i];
    return vertices.Count();
}

void ViewportManagerSetTransforms(u32 index) {
    // The projection is brought up to date before it is set, in the same order as in Render.
    CViewport& view = View(index);
    view.ComputeProjection();
    view.SetTransforms();
}
