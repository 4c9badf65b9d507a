// The viewport manager's views: camera, grid and background of each, shared
// by the manager, camera and render files.
#pragma once

#include "Core/Collections/Array.h"
#include "Tools/Services/Viewport/Viewport.h"

class CGrDebugRender2d;
typedef HHandle HGrDynaset;
typedef HHandle HGrModel;

namespace NViewport {

// Small vector helpers.
inline float3 Add(const float3& a, const float3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline float3 Sub(const float3& a, const float3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline float3 Mul(const float3& a, float s) { return {a.x * s, a.y * s, a.z * s}; }
inline float Dot(const float3& a, const float3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline float3 Cross(const float3& a, const float3& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
float Length(const float3& v);
// The unit vector of v, or fallback when v has no length.
float3 Unit(const float3& v, const float3& fallback);
inline bool Equal(const float3& a, const float3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// OnMouseMove treats values up to DRAG_DOLLY as a running drag, so DRAG_NONE must stay the
// greatest.
enum EDrag : u32 { DRAG_PAN = 0, DRAG_ORBIT = 1, DRAG_DOLLY = 2, DRAG_NONE = 3 };

constexpr float VIEWPORT_SPRING_TIME = 0.1f;
constexpr float VIEWPORT_FOV = 0.785398f;
constexpr float VIEWPORT_DEPTH = 60000.0f;
constexpr float VIEWPORT_GRID_SIZE = 1024.0f;
constexpr float VIEWPORT_GRID_STEP = 128.0f;
// A grid's vertices must fit the dynaset's 16-bit indexes: three per segment.
constexpr u32 VIEWPORT_GRID_MAX_SEGMENTS = 21000;
constexpr u32 VIEWPORT_KEYS = 256;

// Camera code normally moves goal and leaves current to follow through Step; writing both puts the
// value there at once.
struct CSpring3 {
    float time = VIEWPORT_SPRING_TIME;
    float3 current = {}, goal = {}, velocity = {};
    void Step(float seconds);
};
struct CSpring1 {
    float time = VIEWPORT_SPRING_TIME;
    float current = 0, goal = 0, velocity = 0;
    void Step(float seconds);
};

// RebuildGrid fills vertices and then calls Upload. The two handles are null until the first
// Upload, are owned here and are closed by Release, after which another Upload creates them again.
class CViewportGrid {
public:
    ~CViewportGrid();
    void Release();
    // Writes the vertices (three per segment) into the dynaset, creating it
    // and the model at the first call.
    void Upload();

    // Half the floor's side: its lines run from -size to +size, so 1024 with a step of 128 gives
    // 17 line positions per direction.
    float size = VIEWPORT_GRID_SIZE;
    float step = VIEWPORT_GRID_STEP;
    HGrDynaset dynaset = nullptr;
    HGrModel model = nullptr;
    TArray<ViewportGridVertex, 256> vertices;
    u32 rebuilds = 0;
    // Distance between the lines of the last view-plane grid, after any doubling of step; 0 for
    // the floor grid or when the visible range was unusable.
    float spacing = 0;
};

class CViewport {
public:
    CViewport();
    ~CViewport();

    // Camera (ViewportCamera.cpp).
    void SetViewMode(u32 mode);
    void ResetCamera();
    void FrameBounds(const float3& centre, float radius);
    void SetGridSize(float size, float step);
    void UpdateBasis();
    void ComputeProjection();
    void SetTransforms();
    void Advance(float seconds, bool active, const u8* keys);
    void Drag(float u, float v);
    void Wheel(float notches, float u, float v);
    bool IsPerspective() const;
    bool IsOrthographicForPicking() const;
    ViewportStroke MakeStroke(const ViewportMouseEvent& event);
    ViewportRenderInfo MakeRenderInfo(u32 index, const float viewport[4]) const;

    // Input (ViewportManager.cpp).
    void OnKeyDown(const ViewportKeyEvent& event);
    void OnMouseDown(const ViewportMouseEvent& event);
    void OnMouseMove(const ViewportMouseEvent& event);
    void OnMouseUp(const ViewportMouseEvent& event, u32 index);
    void ToggleGrid() { gridVisible = !gridVisible; }

    // Rendering (ViewportRender.cpp).
    void Render(IViewportRender* callback, const float viewport[4], u32 index);
    void RenderOverlay(IViewportRender* callback, const float viewport[4], u32 index);
    void RebuildGrid();

    // Camera state.
    float3 right = {1, 0, 0}, up = {0, 1, 0};
    CSpring3 position;
    CSpring1 fov;
    u32 mode = VIEW_MODE_TOP;
    float extentX = 1, extentY = 1;
    // Left, bottom, right and top of the visible area, measured along right and up from the
    // target.
    float orthoRect[4] = {-1, -1, 1, 1};
    float scale = 1;
    CSpring3 target;
    float depth = VIEWPORT_DEPTH;
    // Asks for new grid vertices. Render clears it only while the grid is visible, so a hidden
    // grid is rebuilt once it is shown.
    bool dirty = true;

    // View state.
    bool active = false;
    IViewportBrush* brush = nullptr;
    // An owned handle, a separate duplicate per view, closed by the destructor.
    HGrModel background = nullptr;
    CViewportGrid grid;
    HPanel panel = nullptr;
    // In pixels, with originY counted down from the window's top, unlike the manager's rects,
    // which count y upward.
    i32 originX = 0, originY = 0, width = 0, height = 0;
    bool gridVisible = true;
    u32 renderItem = 0;
    u32 dragMode = DRAG_NONE;
    float3 dragPosition = {}, dragTarget = {};
    float dragU = 0, dragV = 0;
    ViewportStroke lastStroke = {};
};

struct CViewportManager {
    // Index of the view whose own active flag is set; SetActive changes both together.
    u32 active = 0;
    u32 layout = LAYOUT_FOUR;
    bool maximised = false;
    u32 hover = 0;
    HPanel panel = nullptr;
    HHandle device = nullptr;  // drawn on; null: the active device
    CGrDebugRender2d* render2d = nullptr;
    u32 renderWidth = 0, renderHeight = 0;
    u32 width = 0, height = 0;
    // x0, y0, x1, y1 in window pixels, y upward. An empty rectangle marks a view that the layout
    // does not show.
    i32 rects[VIEWPORT_VIEWS][4] = {};
    CViewport views[VIEWPORT_VIEWS];
};

extern CViewportManager* s_manager;
// 1 from a key's press to its release, indexed by key code; codes of 256 and above are not
// recorded.
extern u8 s_keys[VIEWPORT_KEYS];
extern float s_repeatTime;

void ManagerLayout();
bool RectEmpty(const i32* r);
void OpenContextMenu(CViewport& view, u32 index, i32 x, i32 y);

}  // namespace NViewport
