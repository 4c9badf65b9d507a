// The tool viewport: one process-wide manager of four views of one 3D scene
// drawn side by side in the graphics device's window. It lays the views out
// (four layouts or one maximised view), tracks the active view and the view
// under the mouse, routes keys and mouse events to the views (which navigate
// their cameras) and to an external brush that receives editing strokes,
// offers a per-view context menu, and renders every view each frame through
// a render callback and the post-processing chain.
//
// Everything runs on the thread that handles the script's events and
// renders; there is no locking. The world has -Z up.
#pragma once

#include "Core/Basics/Types.h"
#include "Services/Handle/Handle.h"
#include "Services/Math/Math.h"

typedef HHandle HPanel;

// Layouts.
constexpr u32 LAYOUT_FOUR = 0;
constexpr u32 LAYOUT_HORZ_SPLIT = 1;
constexpr u32 LAYOUT_THREE_SIDE = 2;
constexpr u32 LAYOUT_VERT_SPLIT = 3;
constexpr u32 VIEWPORT_LAYOUTS = 4;

// View modes; 2, 3 and 6 render in perspective, the others orthographically.
enum EViewMode : u32 {
    VIEW_MODE_BACK = 0,
    VIEW_MODE_BOTTOM = 1,
    VIEW_MODE_CINEMATIC = 2,
    VIEW_MODE_FREECAM = 3,
    VIEW_MODE_FRONT = 4,
    VIEW_MODE_LEFT = 5,
    VIEW_MODE_PERSPECTIVE = 6,
    VIEW_MODE_RIGHT = 7,
    VIEW_MODE_TOP = 8,
    VIEW_MODE_USER = 9,
    VIEW_MODES = 10,
};

constexpr u32 VIEWPORT_VIEWS = 4;

// Engine event payloads as the manager reads them.
struct ViewportMouseEvent {
    u32 button;  // 0 left, 1 middle, 2 right, 3 and 4 extra
    u32 value;
    float u, v;  // unit coordinates of the device window, v upward
    u32 buttons;
    u32 modifiers;  // 1 Alt, 2 Ctrl, 4 Shift
};
struct ViewportWheelEvent {
    i32 delta;  // 120 per notch
    u32 value;
    float u, v;
};
struct ViewportKeyEvent {
    u32 key;
    u32 value;
    u32 modifiers;
};

constexpr u32 VIEWPORT_MODIFIER_ALT = 1;
constexpr u32 VIEWPORT_MODIFIER_CTRL = 2;
constexpr u32 VIEWPORT_MODIFIER_SHIFT = 4;

// What a brush receives for a mouse event.
struct ViewportStroke {
    float3 a;  // pick ray origin
    float3 b;  // pick ray direction (unit)
    u32 button;
    u32 value;
    float3 cameraPos, cameraTarget;
    float3 right, forward, up;
    u32 modifiers;
    float2 screenPos;  // the pointer in the view's unit coordinates (v from the bottom)
    i32 x, y;          // the pointer in window pixels, y downward
    u32 orthographic;  // 0 for Free Cam and Perspective, 1 otherwise
};

// What the render callback receives for a view.
struct ViewportRenderInfo {
    float3 cameraPos, cameraTarget;
    u32 viewIndex;
    u32 orthographic;
    u32 renderItem;
    u32 viewMode;
    float viewport[4];  // the view in window unit coordinates, y upward
};

// The brush: receives strokes and keys; owned by its creator.
class IViewportBrush {
public:
    // Asked every advance while its view is active; true sends the last
    // stroke to OnMouseMove again.
    virtual bool ShouldRepeat(float seconds) { (void)seconds; return false; }
    virtual bool OnKeyDown(const ViewportKeyEvent& key) { (void)key; return false; }
    virtual bool OnKeyUp(const ViewportKeyEvent& key) { (void)key; return false; }
    virtual bool OnMouseDown(const ViewportStroke& stroke) { (void)stroke; return false; }
    virtual bool OnMouseMove(const ViewportStroke& stroke) { (void)stroke; return false; }
    virtual bool OnMouseUp(const ViewportStroke& stroke) { (void)stroke; return false; }

protected:
    ~IViewportBrush() = default;
};

// The render callback; owned by the caller.
class IViewportRender {
public:
    // Each shown view, before post-processing.
    virtual void Render(const ViewportRenderInfo& info) = 0;
    // Each shown view, after post-processing.
    virtual void RenderOverlay(const ViewportRenderInfo& info) = 0;

protected:
    ~IViewportRender() = default;
};

// Manager operations. Every one but creation requires a manager (an engine
// check, "s_manager"); view indexes are checked as well.
// The views draw on `device` (null: the active device), which the caller
// keeps open until the manager is destroyed.
void ViewportManagerCreate(HPanel panel, HHandle device = nullptr);
void ViewportManagerDestroy();
bool ViewportManagerExists();
void ViewportManagerAdvance(float seconds);
void ViewportManagerRender(IViewportRender* render);
void ViewportManagerSetLayout(u32 layout);
u32  ViewportManagerGetLayout();
void ViewportManagerMaximize(u32 index);
void ViewportManagerTile();
bool ViewportManagerIsMaximized();
u32  ViewportManagerGetActive();
u32  ViewportManagerGetHover();
void ViewportManagerSetBrush(IViewportBrush* brush);
bool ViewportManagerGetGridVisible(u32 index);
void ViewportManagerSetGridVisible(u32 index, bool visible);
void ViewportManagerSetViewMode(u32 index, u32 mode);
u32  ViewportManagerGetViewMode(u32 index);
// False (and nothing changed) for a size or step that is not a positive
// finite number.
bool ViewportManagerSetGridSize(float size, float step);
void ViewportManagerFrameBounds(const float3& centre, float radius);
float3 ViewportManagerGetCameraPosition(u32 index);
float3 ViewportManagerGetCameraTarget(u32 index);
void ViewportManagerSetCameraPosition(u32 index, const float3& position, bool snap);
void ViewportManagerSetCameraTarget(u32 index, const float3& target, bool snap);
void ViewportManagerResetCamera(u32 index);
// Null removes the backgrounds; false when the image could not be used.
bool ViewportManagerSetBackground(const wchar* path);

void ViewportManagerOnKeyDown(const ViewportKeyEvent& event);
void ViewportManagerOnKeyUp(const ViewportKeyEvent& event);
void ViewportManagerOnMouseDown(const ViewportMouseEvent& event);
void ViewportManagerOnMouseMove(const ViewportMouseEvent& event);
void ViewportManagerOnMouseUp(const ViewportMouseEvent& event);
void ViewportManagerOnMouseWheel(const ViewportWheelEvent& event);
void ViewportManagerOnMouseDelta(const ViewportMouseEvent& event);

// The context menu is shown through this function (the panel's control "gr"
// or the device window by default): it gets the menu and the pointer in
// window pixels and returns the chosen item id or -1. Null restores the
// default. For tests and hosts without a panel.
typedef int (*FViewportMenuPopup)(HPanel panel, void* menu, i32 x, i32 y);
void ViewportManagerSetMenuPopup(FViewportMenuPopup popup);
// Runs the result of the context menu of a view as a choice would.
void ViewportManagerMenuCommand(u32 index, i32 id);

// The names of the view modes ("Back" ... "User").
const wchar* ViewportModeName(u32 mode);

// Read-outs of a view for tools and tests.
struct ViewportViewState {
    i32 rect[4];          // x0, y0, x1, y1 in window pixels, y upward
    i32 origin[2];        // top-left in window pixels, y downward
    i32 size[2];
    bool active, gridVisible, dirty;
    u32 mode, dragMode;
    float3 position, positionGoal, target, targetGoal;
    float fov, fovGoal;
    float3 right, up;
    float extentX, extentY;
    float orthoRect[4];
    float scale, depth;
    float gridSize, gridStep;
    u32 gridVertexCount;   // vertices written at the last grid rebuild
    u32 gridRebuilds;      // rebuilds since creation
    float gridSpacing;     // the spacing of the last plane grid (0 for a floor grid)
    bool hasBackground;
};
ViewportViewState ViewportManagerGetViewState(u32 index);
// The vertices of the view's last grid rebuild: {x, y, z, colour} each.
struct ViewportGridVertex {
    float3 position;
    u32 color;
};
u32 ViewportManagerCopyGrid(u32 index, ViewportGridVertex* out, u32 capacity);
// Recomputes the view's projection (extents, orthographic rectangle) from
// its current camera and sets its transforms, as the render does.
void ViewportManagerSetTransforms(u32 index);
