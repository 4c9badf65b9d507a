// The on-screen performance overlay of a device context: one performance
// graph at a time drawn over the frame just before it is presented (or read
// back): a sweeping line per series, ten value labels, a legend in the series
// colours and, for graphs with toggles, check boxes the user flips from the
// keyboard. Graphs arrive only as samples (command 34); their description
// comes from the up-call DdiPerfGraphGetInfo the first time an id is seen.
// Text is rasterised once into textures.
//
// Everything runs on the render thread, the window procedure's keys too.
#pragma once

#include "Core/Basics/Types.h"

struct DxDeviceContext;
class ID9Device;

namespace IDx9 {
class CDxPerfHud;
class CDxPerfHudGraph;
}  // namespace IDx9

// Line vertex (XYZRHW | DIFFUSE) and text vertex (XYZRHW | DIFFUSE | TEX1).
struct DxHudLineVertex {
    float x, y, z, rhw;
    u32 color;
};
struct DxHudTextVertex {
    float x, y, z, rhw;
    u32 color;
    float u, v;
};
static_assert(sizeof(DxHudLineVertex) == 20 && sizeof(DxHudTextVertex) == 28);

constexpr u32 DX_HUD_TEXT_WIDTH = 128;
constexpr u32 DX_HUD_TEXT_ROW = 16;
constexpr u32 DX_HUD_PANEL_WIDTH = 192;  // the room right of the graph

IDx9::CDxPerfHud* Dx9PerfHudCreate(ID9Device* device);
void Dx9PerfHudDestroy(IDx9::CDxPerfHud* hud);
void Dx9PerfHudSetVisible(IDx9::CDxPerfHud* hud, u32 visible);
// Takes a sample of graph graphId (series count floats) for the context.
void Dx9PerfHudAddSample(IDx9::CDxPerfHud* hud, u32 contextId, u32 graphId, const float* sample);
void Dx9PerfHudReleaseGraph(IDx9::CDxPerfHud* hud, u32 graphId);
void Dx9PerfHudDraw(IDx9::CDxPerfHud* hud, ID9Device* device);
void Dx9PerfHudCycle(IDx9::CDxPerfHud* hud, bool backwards);
void Dx9PerfHudOnChar(IDx9::CDxPerfHud* hud, u32 ch);

// What the tests and the window look at.
u32 Dx9PerfHudGetCurrent(const IDx9::CDxPerfHud* hud);
bool Dx9PerfHudHasGraph(const IDx9::CDxPerfHud* hud, u32 graphId);
u32 Dx9PerfHudGetToggleMask(const IDx9::CDxPerfHud* hud, u32 graphId);
u32 Dx9PerfHudGetSweep(const IDx9::CDxPerfHud* hud, u32 graphId);
// The graph rectangle of the last layout (left, bottom, right, top).
void Dx9PerfHudGetGraphRect(const IDx9::CDxPerfHud* hud, u32 graphId, float rect[4]);
// Rows of a text texture for `count` strings: count x 16 rounded up to a
// power of two.
u32 Dx9PerfHudTextHeight(u32 count);
// The ten label texts of a value range, value i in row i.
void Dx9PerfHudFormatLabels(float minimum, float maximum, char labels[10][16]);

// The context's side: commands 16 and 34, the draw before present or read-back
// (states set around it) and the keys of the device window.
u32 IDxDeviceSetOverlay(DxDeviceContext* context, u32 on);
u32 IDxDeviceAddPerfSample(DxDeviceContext* context, u32 graphId, const float* sample);
void IDxDeviceDrawOverlay(DxDeviceContext* context);
// WM_CHAR / WM_SYSCHAR of the device window; true when the overlay took it.
bool IDxDeviceOverlayKey(DxDeviceContext* context, u32 message, u32 ch);
