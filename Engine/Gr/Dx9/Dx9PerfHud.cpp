// The on-screen performance overlay: graph records made from the graphics
// core's description, text textures, the layout for a back-buffer size, the
// sweep of samples, the draw before present, graph cycling and toggles.
#include "Engine/Gr/Dx9/Dx9PerfHud.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Collections/Array.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"
#include "Engine/Gr/Dx9/Dx9State.h"
#include "Engine/Gr/Dx9/Dx9Tex.h"
#include "Port/D3d9/D3d9.h"
#include "Port/Gdi/GdiText.h"
#include "Port/Window/Messages.h"
#include "Port/Window/Window.h"

namespace IDx9 {

// Draws performance graphs over the back buffer, with labels, a legend and toggles, and feeds them
// with samples. A graph's record is made when a sample first arrives for its id, from the
// description the up-call table supplies. Samples then move the heights of vertices that the
// layout has already spaced out, so nothing is recorded until the graph has been drawn once at a
// size that leaves room for strips. Drawing picks the current graph, rebuilds its geometry if the
// back buffer size or a toggle changed, and submits lines before text. The context functions at
// the end create and hide the overlay, route keys to it and bring the cached device state back in
// step after a draw.
typedef TArray<DxHudTextVertex, 32> TextQuads;
typedef TArray<DxHudLineVertex, 64> LineList;

// One graph's data, geometry and text textures. It owns the four textures and releases them on
// destruction, so a record must not be copied.
class CDxPerfHudGraph {
public:
    ~CDxPerfHudGraph() {
        for (ID9Texture* t : {headerTexture, labelTexture, legendTexture, toggleTexture})
            if (t)
                t->Release();
    }
    void AddSample(const float* sample);
    void ToggleBit(u32 bit);
    void Layout(ID9Device* device, u32 width, u32 height, bool sizeChanged);

    // Strip index the next sample goes to; it wraps to 0 and overwrites the oldest values.
    u32 sweep = 0;
    // Back buffer size of the last layout; the initial 0 makes the first draw count as a size
    // change.
    u32 width = 0, height = 0;
    float rect[4] = {};  // left, bottom, right, top
    ID9Texture* headerTexture = nullptr;
    // Texture heights are kept because Quad divides by them to turn a row number into texture
    // coordinates.
    u32 headerHeight = 0;
    TextQuads headerQuads;
    u32 graphId = 0;
    ID9Texture* labelTexture = nullptr;
    TextQuads labelQuads;
    ID9Texture* legendTexture = nullptr;
    u32 legendHeight = 0;
    TextQuads legendQuads;
    float minimum = 0, maximum = 0;
    TArray<u32, 4> colors;
    u32 seriesCount = 0;
    // Bit i is the state of toggle i.
    u32 toggleMask = 0;
    // Asks the next draw for a new layout at an unchanged size, which keeps the recorded strips.
    u32 relayout = 0;
    u32 toggleCount = 0;
    ID9Texture* toggleTexture = nullptr;
    u32 toggleHeight = 0;
    TextQuads toggleQuads;
    // Vertices per series; 0 until the first layout and on back buffers too narrow for a sweep.
    u32 stripLength = 0;
    LineList strips;  // seriesCount strips of stripLength vertices each
    LineList frameLines;
};

class CDxPerfHud {
public:
    // Index into graphs; 0 stands for no graph chosen, which is why slot 0 stays null.
    u32 current = 0;
    ID9Device* device = nullptr;
    // Indexed by graph id, null where no record exists. The overlay deletes the records.
    TArray<CDxPerfHudGraph*, 8> graphs;
    u32 visible = 1;
};

}  // namespace IDx9

using IDx9::CDxPerfHud;
using IDx9::CDxPerfHudGraph;

namespace {

constexpr u32 WHITE = 0xFFFFFFFFu, GRID = 0xFF7F7F7Fu, DIMMED = 0xFFC0C0C0u;

// Positions are final pixels (depth 0, reciprocal w 1), so no transform applies to them.
void Line(IDx9::LineList& list, float x0, float y0, float x1, float y1, u32 color) {
    DxHudLineVertex* v = list.Grow(2);
    v[0] = {x0, y0, 0.0f, 1.0f, color};
    v[1] = {x1, y1, 0.0f, 1.0f, color};
}

// Outline of a box as four lines: left edge top to bottom, bottom edge,
// right edge, top edge.
void Outline(IDx9::LineList& list, float left, float top, float right, float bottom, u32 color) {
    Line(list, left, top, left, bottom, color);
    Line(list, left, bottom, right, bottom, color);
    Line(list, right, bottom, right, top, color);
    Line(list, right, top, left, top, color);
}

// A 128 x 16 quad showing row `row` of a text texture `texHeight` rows high.
// Pixel centres lie on whole coordinates: the quad is moved up and left by
// half a pixel so that each pixel samples the centre of one texel, and a
// glyph row is neither cut nor mixed with the rows above and below it.
void Quad(IDx9::TextQuads& quads, float x, float y, u32 row, u32 texHeight, u32 color) {
    // Row 2 of a 64-high texture covers v from 32 / 64 = 0.5 to 48 / 64 = 0.75.
    const float v0 = float(row * DX_HUD_TEXT_ROW) / float(texHeight);
    const float v1 = float((row + 1) * DX_HUD_TEXT_ROW) / float(texHeight);
    x -= 0.5f;
    y -= 0.5f;
    const float x1 = x + float(DX_HUD_TEXT_WIDTH), y1 = y + float(DX_HUD_TEXT_ROW);
    const DxHudTextVertex tl{x, y, 0, 1, color, 0, v0}, tr{x1, y, 0, 1, color, 1, v0}, bl{x, y1, 0, 1, color, 0, v1},
        br{x1, y1, 0, 1, color, 1, v1};
    // Two triangles share the diagonal from bottom left to top right and have the same winding, so
    // culling treats them alike.
    DxHudTextVertex* v = quads.Grow(6);
    v[0] = tl;
    v[1] = tr;
    v[2] = bl;
    v[3] = bl;
    v[4] = tr;
    v[5] = br;
}

float Floor(float v) { return std::floor(v); }

// A texture of one 16-texel row per string, white with the glyph coverage
// in alpha; null when the texture cannot be made.
ID9Texture* CreateTextTexture(ID9Device* device, u32 count, const wchar* const* strings, u32* heightOut) {
    // The height is handed out before anything can fail, so a caller that goes on to lay out quads
    // without a texture still divides by a nonzero number.
    const u32 height = Dx9PerfHudTextHeight(count);
    *heightOut = height;
    ID9Texture* texture = nullptr;
    // Managed textures can be locked for writing and survive a device reset, so the text is not
    // drawn again after one.
    if (D9Failed(device->CreateTexture(DX_HUD_TEXT_WIDTH, height, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &texture,
                                       nullptr)))
        return nullptr;
    CGdiSurface* surface = CGdiSurface::Create(i32(DX_HUD_TEXT_WIDTH), i32(height));
    CGdiFont* font = CGdiFont::Create(u"Verdana", 16, 0, false, GDI_ANTIALIASED_QUALITY);
    if (surface) {
        CGdiDc dc(surface);
        dc.SelectFont(font);
        // White on black with grey antialiasing makes a colour channel equal to the glyph
        // coverage.
        dc.SetTextColor(GdiRgb(255, 255, 255));
        dc.SetBkColor(GdiRgb(0, 0, 0));
        dc.FillRect(GdiRect{0, 0, i32(DX_HUD_TEXT_WIDTH), i32(height)}, GdiRgb(0, 0, 0));
        if (font)
            for (u32 i = 0; i < count; ++i) {
                u32 length = 0;
                while (strings[i][length])
                    ++length;
                GdiTextOut(dc, 0, i32(DX_HUD_TEXT_ROW * i), strings[i], length);
            }
        // The font is deselected before it is deleted below, and the drawing context ends with
        // this block, before its surface goes.
        dc.SelectFont(nullptr);
    }
    D9LockedRect locked = {};
    if (D9Succeeded(texture->LockRect(0, &locked, nullptr, 0))) {
        for (u32 y = 0; y < height; ++y) {
            // Rows are found by the pitch, which is in bytes and may be larger than the texels of
            // a row.
            u32* row = reinterpret_cast<u32*>(static_cast<byte*>(locked.bits) + size_t(y) * u32(locked.pitch));
            for (u32 x = 0; x < DX_HUD_TEXT_WIDTH; ++x) {
                // Red serves as coverage: 0x80 becomes the texel 0x80FFFFFF. The white colour lets
                // the vertex colour tint the text, and without a surface the texture is fully
                // transparent.
                const u32 red = surface ? (surface->At(i32(x), i32(y)) >> 16) & 0xFF : 0;
                row[x] = 0x00FFFFFFu | (red << 24);
            }
        }
        texture->UnlockRect(0);
    }
    delete font;
    delete surface;
    return texture;
}

// The table itself must exist, but its entries may be null, so callers test an entry before
// calling it.
const DdiCallbackTable& Up() {
    const DdiCallbackTable* up = IDxUpcalls();
    ASSERTMSG(up, "upcalls");
    return *up;
}

// An id past the end gives null, just like an empty slot, so callers need one test for both.
CDxPerfHudGraph* Entry(const CDxPerfHud* hud, u32 id) { return id < hud->graphs.Count() ? hud->graphs[id] : nullptr; }

}  // namespace

// Smallest power of two, at least 16, that holds the rows: 3 rows need 48 and get 64, 10 rows need
// 160 and get 256.
u32 Dx9PerfHudTextHeight(u32 count) {
    u32 height = 16;
    while (height < count * DX_HUD_TEXT_ROW)
        height <<= 1;
    return height;
}

void Dx9PerfHudFormatLabels(float minimum, float maximum, char labels[10][16]) {
    const float span = maximum - minimum;
    // A span that is a multiple of ten has whole steps: 0 to 100 gives 10, 20 and so on, while 0
    // to 25 leaves 5 and gives 2.50, 5.00. The minimum itself gets no label; the last one is the
    // maximum.
    const bool whole = std::fmod(span, 10.0f) < 0.01f;
    for (u32 i = 0; i < 10; ++i)
        std::snprintf(labels[i], 16, whole ? "%0.0f" : "%0.2f", double(minimum + float(i + 1) / 10.0f * span));
}

// ---------------------------------------------------------------------------
// Graph records
// ---------------------------------------------------------------------------

void CDxPerfHudGraph::AddSample(const float* sample) {
    // Before the first layout there are no vertices to write, so the sample is dropped.
    if (!stripLength)
        return;
    // A layout for a smaller back buffer may have shortened the strips below the old position.
    if (sweep >= stripLength)
        sweep = 0;
    const float top = rect[3], bottom = rect[1];
    const float span = maximum - minimum;
    for (u32 i = 0; i < seriesCount; ++i) {
        // An empty range would divide by zero; its samples lie on the bottom edge instead.
        float v = span != 0 ? (sample[i] - minimum) / span : 0.0f;
        v = v < 0 ? 0 : v > 1 ? 1 : v;
        // Screen y grows downwards, hence 1 - v. With a range of 0 to 60, top 120 and bottom 480,
        // a sample of 15 gives v = 0.25 and y = 120 + 360 * 0.75 = 390. The x stays as the layout
        // set it.
        strips[i * stripLength + sweep].y = top + (bottom - top) * (1 - v);
    }
    if (++sweep >= stripLength)
        sweep = 0;
}

// The bit must be below 32 for the shift. The tick and the label's colour are part of the built
// geometry, so a flip needs a new layout, and the graphics core is told the whole new mask.
void CDxPerfHudGraph::ToggleBit(u32 bit) {
    toggleMask ^= 1u << bit;
    relayout = 1;
    if (Up().DdiPerfGraphSetToggle)
        Up().DdiPerfGraphSetToggle(graphId, toggleMask);
}

// Rebuilds lines and quads from scratch, but resets the strips only for a new size, so that
// flipping a toggle does not wipe the recorded trace.
void CDxPerfHudGraph::Layout(ID9Device* device, u32 W, u32 H, bool sizeChanged) {
    // The graph takes 60 percent of the height, centred: 600 rows give 360, from 120 to 480.
    const u32 h60 = u32(Floor(60.0f * float(H) / 100.0f));
    const float top = float((H - h60) / 2), bottom = top + float(h60);
    // Subtracted as signed numbers, since a back buffer narrower than the panel would wrap around
    // in unsigned arithmetic.
    const float left = 4.0f, right = float(i32(W) - i32(DX_HUD_PANEL_WIDTH) + 4);
    rect[0] = left;
    rect[1] = bottom;
    rect[2] = right;
    rect[3] = top;
    if (sizeChanged) {
        // Narrow back buffers leave no room for the sweep: no strips then.
        stripLength = W > DX_HUD_PANEL_WIDTH + 2 ? (W - DX_HUD_PANEL_WIDTH) / 2 : 0;
        // Samples are two pixels apart, hence half the free width. New strips lie flat on the
        // bottom edge until samples lift them.
        strips.SetCount(stripLength * seriesCount);
        for (u32 i = 0; i < seriesCount; ++i)
            for (u32 k = 0; k < stripLength; ++k)
                strips[i * stripLength + k] = {4.0f + 2.0f * float(k), bottom, 0.0f, 1.0f, colors[i]};
    }
    frameLines.SetCount(0);
    Outline(frameLines, left, top, right, bottom, WHITE);
    // Nine inner lines split the height into tenths; they start one pixel in to spare the white
    // left edge.
    for (u32 i = 1; i <= 9; ++i) {
        const float y = top + float(i) / 10.0f * (bottom - top);
        Line(frameLines, left + 1, y, right, y, GRID);
    }
    // Labels: made once; the top grid line carries the maximum.
    if (!labelTexture) {
        char text[10][16];
        Dx9PerfHudFormatLabels(minimum, maximum, text);
        wchar wide[10][16];
        const wchar* rows[10];
        for (u32 i = 0; i < 10; ++i) {
            for (u32 c = 0; c < 16; ++c)
                wide[i][c] = wchar(u8(text[i][c]));
            rows[i] = wide[i];
        }
        u32 labelHeight = 0;
        labelTexture = CreateTextTexture(device, 10, rows, &labelHeight);
    }
    labelQuads.SetCount(0);
    // Worked out again because the texture is made in the first layout only, while the quads are
    // rebuilt in each.
    const u32 labelHeight = Dx9PerfHudTextHeight(10);
    // Row 9 holds the maximum and goes to the top, row 0 to the lowest grid line. Moving up by 8
    // centres the 16-pixel row on its line.
    for (u32 i = 0; i < 10; ++i)
        Quad(labelQuads, Floor(right) + 1, Floor(top + float(i) / 10.0f * (bottom - top)) - 8, 9 - i, labelHeight,
             WHITE);
    // Legend.
    const float legendLeft = float(i32(W) - 124), legendRight = legendLeft + 120;
    const float legendTop = top, legendBottom = top + 16.0f * float(seriesCount);
    Outline(frameLines, legendLeft, legendTop, legendRight, legendBottom, WHITE);
    legendQuads.SetCount(0);
    for (u32 i = 0; i < seriesCount; ++i)
        Quad(legendQuads, Floor(legendLeft) + 2, Floor(legendTop) + 16.0f * float(i), i, legendHeight, colors[i]);
    // Toggles.
    toggleQuads.SetCount(0);
    // The gap of 20 leaves room for the 16-pixel "Toggles" header above the box.
    const float toggleTop = legendBottom + 20;
    if (toggleTexture) {
        const float toggleBottom = toggleTop + 20.0f * float(toggleCount);
        Outline(frameLines, legendLeft, toggleTop, legendRight, toggleBottom, WHITE);
        for (u32 i = 0; i < toggleCount; ++i) {
            // Each toggle has 20 pixels: a 16-pixel box with 2 pixels above and below.
            const float b = Floor(toggleTop) + 2 + 20.0f * float(i);
            const float boxLeft = legendLeft + 2, boxRight = legendLeft + 18, boxTop = b, boxBottom = b + 16;
            Outline(frameLines, boxLeft, boxTop, boxRight, boxBottom, WHITE);
            const bool on = (toggleMask >> i) & 1;
            if (on) {
                // The tick runs from the middle of the left side down to a point a third across,
                // then up to the top right corner.
                const float midY = (boxTop + boxBottom) / 2, thirdX = boxLeft + (boxRight - boxLeft) / 3;
                Line(frameLines, boxLeft + 1, midY, thirdX, boxBottom - 2, WHITE);
                Line(frameLines, thirdX, boxBottom - 2, boxRight - 1, boxTop + 1, WHITE);
            }
            Quad(toggleQuads, Floor(legendLeft) + 20, b, i, toggleHeight, on ? WHITE : DIMMED);
        }
    }
    // Headers: title, "Legend" and, with toggles, "Toggles".
    headerQuads.SetCount(0);
    // The row numbers 0, 1 and 2 follow the order of the strings the header texture was made from.
    // Each header sits in the 16 pixels above its box.
    Quad(headerQuads, Floor(left) + 1, Floor(top) - 16, 0, headerHeight, WHITE);
    Quad(headerQuads, Floor(legendLeft) + 1, Floor(legendTop) - 16, 1, headerHeight, WHITE);
    if (toggleTexture && toggleCount)
        Quad(headerQuads, Floor(legendLeft) + 1, Floor(toggleTop) - 16, 2, headerHeight, WHITE);
}

// ---------------------------------------------------------------------------
// The overlay
// ---------------------------------------------------------------------------

CDxPerfHud* Dx9PerfHudCreate(ID9Device* device) {
    // The device is stored without taking a reference, so it must outlive the overlay's use of it.
    auto* hud = new CDxPerfHud;
    hud->device = device;
    hud->graphs.SetCount(1);
    hud->graphs[0] = nullptr;
    return hud;
}

void Dx9PerfHudDestroy(CDxPerfHud* hud) {
    if (!hud)
        return;
    // Deleting a record releases its textures; empty slots are null, which delete accepts.
    for (CDxPerfHudGraph* graph : hud->graphs)
        delete graph;
    hud->graphs.Free();
    delete hud;
}

void Dx9PerfHudSetVisible(CDxPerfHud* hud, u32 visible) { hud->visible = visible; }

void Dx9PerfHudAddSample(CDxPerfHud* hud, u32 contextId, u32 graphId, const float* sample) {
    // The array grows to reach the id, and the new slots are cleared because null is what marks a
    // missing record.
    if (hud->graphs.Count() < graphId + 1) {
        const u32 old = hud->graphs.Count();
        hud->graphs.SetCount(graphId + 1);
        for (u32 i = old; i <= graphId; ++i)
            hud->graphs[i] = nullptr;
    }
    CDxPerfHudGraph* graph = hud->graphs[graphId];
    if (!graph) {
        const wchar* title = nullptr;
        u32 seriesCount = 0, toggleCount = 0, toggleMask = 0;
        const wchar* const* seriesNames = nullptr;
        const wchar* const* toggleNames = nullptr;
        const u32* colors = nullptr;
        float range[2] = {0, 0};
        // Id 0 gets no record, since a current graph of 0 means none.
        if (!Up().DdiPerfGraphGetInfo || graphId == 0)
            return;
        Up().DdiPerfGraphGetInfo(graphId, &title, &seriesCount, &seriesNames, &colors, range, &toggleCount,
                                 &toggleNames, &toggleMask);
        // No series means no record; the slot stays null, so the next sample asks again.
        if (!seriesCount)
            return;
        graph = new CDxPerfHudGraph;
        graph->graphId = graphId;
        graph->seriesCount = seriesCount;
        // Colours are copied here and the names are turned into textures below, so the record
        // keeps none of the pointers from the description.
        graph->colors.Assign(colors, seriesCount);
        graph->minimum = range[0];
        graph->maximum = range[1];
        graph->toggleMask = toggleMask;
        // The mask has 32 bits, one for each toggle.
        graph->toggleCount = toggleCount > 32 ? 32 : toggleCount;
        graph->legendTexture = CreateTextTexture(hud->device, seriesCount, seriesNames, &graph->legendHeight);
        if (graph->toggleCount)
            graph->toggleTexture =
                CreateTextTexture(hud->device, graph->toggleCount, toggleNames, &graph->toggleHeight);
        // The texture has three rows even without toggles; the layout then leaves the third
        // unused.
        const wchar* headers[3] = {title ? title : u"", u"Legend", u"Toggles"};
        graph->headerTexture = CreateTextTexture(hud->device, 3, headers, &graph->headerHeight);
        if (Up().DdiIdMarkResident)
            Up().DdiIdMarkResident(contextId, DDI_ID_PERFGRAPH, graphId);
        hud->graphs[graphId] = graph;
    }
    // A new record has no strips yet, so the sample that created it is not plotted.
    graph->AddSample(sample);
}

// Steps to the next slot that has a record, wrapping at the ends. With graphs 2 and 5 in six
// slots, going forward from 5 passes 0 and 1 and stops at 2.
void Dx9PerfHudCycle(CDxPerfHud* hud, bool backwards) {
    const u32 n = hud->graphs.Count();
    if (!n)
        return;
    const u32 start = hud->current < n ? hud->current : 0;
    u32 c = start;
    do {
        // Stepping back from 0 is handled apart because c - 1 would wrap to a huge unsigned value.
        // Coming back to the start ends the search when no other graph exists.
        c = backwards ? (c == 0 ? n - 1 : c - 1) : (c + 1) % n;
    } while (!hud->graphs[c] && c != start);
    hud->current = c;
}

void Dx9PerfHudOnChar(CDxPerfHud* hud, u32 ch) {
    CDxPerfHudGraph* graph = Entry(hud, hud->current);
    if (!graph)
        return;
    // Digits address toggles 0-9, 'a' to 'v' toggles 10-31; 'w' to 'z' would
    // reach past the 32 bits of the mask and do nothing.
    if (ch >= '0' && ch <= '9')
        graph->ToggleBit(ch - '0');
    else if (ch >= 'a' && ch <= 'v')
        graph->ToggleBit(ch - 'a' + 10);
}

void Dx9PerfHudReleaseGraph(CDxPerfHud* hud, u32 graphId) {
    CDxPerfHudGraph* graph = Entry(hud, graphId);
    if (!graph)
        return;
    delete graph;
    // Cleared before cycling, which reads the slots. If no other graph is left, the cycle ends on
    // this empty slot and drawing skips it.
    hud->graphs[graphId] = nullptr;
    if (graphId == hud->current)
        Dx9PerfHudCycle(hud, false);
}

// Opens and closes a scene of its own, so it must be called outside any other scene.
void Dx9PerfHudDraw(CDxPerfHud* hud, ID9Device* device) {
    if (!hud->visible)
        return;
    // With nothing chosen yet, the first existing graph is taken; if it is still 0 after that,
    // there is none.
    if (hud->current == 0)
        Dx9PerfHudCycle(hud, false);
    if (hud->current == 0)
        return;
    CDxPerfHudGraph* graph = Entry(hud, hud->current);
    if (!graph)
        return;
    ID9Surface* back = nullptr;
    if (D9Failed(device->GetBackBuffer(0, 0, D9BACKBUFFER_TYPE_MONO, &back)))
        return;
    D9SurfaceDesc desc = {};
    back->GetDesc(&desc);
    // GetBackBuffer added a reference; a back buffer still referenced would make a device reset
    // fail.
    back->Release();
    const bool sizeChanged = desc.width != graph->width || desc.height != graph->height;
    if (sizeChanged || graph->relayout) {
        graph->Layout(device, desc.width, desc.height, sizeChanged);
        graph->width = desc.width;
        graph->height = desc.height;
        graph->relayout = 0;
    }
    device->BeginScene();
    // Lines take the vertex colour alone; the text stages modulate the
    // texture by it (the overlay's own stage settings, put back after).
    device->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_SELECTARG1);
    device->SetTextureStageState(0, D9TSS_COLORARG1, D9TA_DIFFUSE);
    device->SetTextureStageState(0, D9TSS_ALPHAOP, D9TOP_SELECTARG1);
    device->SetTextureStageState(0, D9TSS_ALPHAARG1, D9TA_DIFFUSE);
    device->SetTexture(0, nullptr);
    // Pre-transformed positions go to the screen without vertex processing.
    device->SetFVF(D9FVF_XYZRHW | D9FVF_DIFFUSE);
    if (graph->frameLines.Count() >= 2)
        device->DrawPrimitiveUP(D9PT_LINELIST, graph->frameLines.Count() / 2, graph->frameLines.Ptr(),
                                sizeof(DxHudLineVertex));
    // A strip of n vertices draws n - 1 lines, so fewer than 2 draw nothing.
    if (graph->stripLength >= 2)
        for (u32 i = 0; i < graph->seriesCount; ++i)
            device->DrawPrimitiveUP(D9PT_LINESTRIP, graph->stripLength - 1,
                                    &graph->strips[i * graph->stripLength], sizeof(DxHudLineVertex));
    device->SetTextureStageState(0, D9TSS_COLOROP, D9TOP_MODULATE);
    device->SetTextureStageState(0, D9TSS_COLORARG1, D9TA_TEXTURE);
    device->SetTextureStageState(0, D9TSS_ALPHAOP, D9TOP_MODULATE);
    device->SetTextureStageState(0, D9TSS_ALPHAARG1, D9TA_TEXTURE);
    // The text vertices also carry one pair of texture coordinates.
    device->SetFVF(D9FVF_XYZRHW | D9FVF_DIFFUSE | D9FVF_TEX1);
    // Texel for pixel: point sampling, no mip levels, clamped at the edges
    // (whatever the last draw left); put back after.
    static const u32 kSampler[][2] = {{D9SAMP_MINFILTER, D9TEXF_POINT}, {D9SAMP_MAGFILTER, D9TEXF_POINT},
                                      {D9SAMP_MIPFILTER, D9TEXF_NONE},  {D9SAMP_ADDRESSU, D9TADDRESS_CLAMP},
                                      {D9SAMP_ADDRESSV, D9TADDRESS_CLAMP}};
    u32 saved[5] = {};
    for (u32 i = 0; i < 5; ++i) {
        device->GetSamplerState(0, kSampler[i][0], &saved[i]);
        device->SetSamplerState(0, kSampler[i][0], kSampler[i][1]);
    }
    const struct {
        ID9Texture* texture;
        const IDx9::TextQuads* quads;
    } texts[] = {{graph->labelTexture, &graph->labelQuads},
                 {graph->headerTexture, &graph->headerQuads},
                 {graph->legendTexture, &graph->legendQuads},
                 {graph->toggleTexture, &graph->toggleQuads}};
    for (const auto& t : texts) {
        // A graph without toggles has no toggle quads, so its null texture is never bound for a
        // draw.
        if (!t.quads->Count())
            continue;
        device->SetTexture(0, t.texture);
        // Six vertices a quad make two triangles, hence the division by 3.
        device->DrawPrimitiveUP(D9PT_TRIANGLELIST, t.quads->Count() / 3, t.quads->Ptr(), sizeof(DxHudTextVertex));
    }
    for (u32 i = 0; i < 5; ++i)
        device->SetSamplerState(0, kSampler[i][0], saved[i]);
    // The device would otherwise keep a reference to the last text texture.
    device->SetTexture(0, nullptr);
    device->EndScene();
}

u32 Dx9PerfHudGetCurrent(const CDxPerfHud* hud) { return hud->current; }
bool Dx9PerfHudHasGraph(const CDxPerfHud* hud, u32 graphId) { return Entry(hud, graphId) != nullptr; }
u32 Dx9PerfHudGetToggleMask(const CDxPerfHud* hud, u32 graphId) {
    const CDxPerfHudGraph* graph = Entry(hud, graphId);
    return graph ? graph->toggleMask : 0;
}
u32 Dx9PerfHudGetSweep(const CDxPerfHud* hud, u32 graphId) {
    const CDxPerfHudGraph* graph = Entry(hud, graphId);
    return graph ? graph->sweep : 0;
}
// Fills in zeros when the graph has no record.
void Dx9PerfHudGetGraphRect(const CDxPerfHud* hud, u32 graphId, float rect[4]) {
    const CDxPerfHudGraph* graph = Entry(hud, graphId);
    for (u32 i = 0; i < 4; ++i)
        rect[i] = graph ? graph->rect[i] : 0.0f;
}

// ---------------------------------------------------------------------------
// The device context's side
// ---------------------------------------------------------------------------

u32 IDxDeviceSetOverlay(DxDeviceContext* context, u32 on) {
    if (context->devLost)
        return DDI_DEVICE_LOST;
    context->overlay = on != 0;
    // Switching off merely hides the overlay: the records stay and go on taking samples, so the
    // traces are current when it is shown again.
    if (on) {
        if (!context->perfHud)
            context->perfHud = Dx9PerfHudCreate(context->device);
        else
            Dx9PerfHudSetVisible(context->perfHud, 1);
    } else if (context->perfHud) {
        Dx9PerfHudSetVisible(context->perfHud, 0);
    }
    return DDI_OK;
}

u32 IDxDeviceAddPerfSample(DxDeviceContext* context, u32 graphId, const float* sample) {
    if (context->perfHud)
        Dx9PerfHudAddSample(context->perfHud, context->deviceId, graphId, sample);
    return DDI_OK;
}

void IDxDeviceDrawOverlay(DxDeviceContext* context) {
    // Needs a working device and the back buffer as target (-1); a texture target gets no overlay.
    if (!context->perfHud || !context->device || context->devLost || context->renderTarget != -1)
        return;
    ID9Device* device = context->device;
    IDxTextureUnbindAll(context);
    IDxShaderSetOverlayState(context);
    DxStateCache& s = context->state;
    // The overlay uses fixed-function vertices. The cache is cleared along with the device so that
    // the next draw with a shader sets it again.
    if (s.vertexShader) {
        DX_CHECK(device->SetVertexShader(nullptr));
        s.vertexShader = nullptr;
    }
    // The whole back buffer, whatever viewport the frame left.
    if (IDxFrameCacheTargets(context)) {
        D9Viewport full = {0, 0, context->backBufferDesc.width, context->backBufferDesc.height, 0.0f, 1.0f};
        device->SetViewport(&full);
    }
    Dx9PerfHudDraw(context->perfHud, device);
    // The vertex format was set behind the cache's back, and so was the viewport.
    s.lastFvf = 0;
    // Puts the context's own viewport back in place of the full one.
    IDxFrameApplyViewport(context);
}

bool IDxDeviceOverlayKey(DxDeviceContext* context, u32 message, u32 ch) {
    if (!context->perfHud)
        return false;
    // Tab is used up here: it moves to the next graph, or to the previous one while Shift is down
    // (the high bit of the key state).
    if (message == WM_CHAR && ch == '\t') {
        Dx9PerfHudCycle(context->perfHud, (PortKeyGetState(VK_SHIFT) & 0x8000) != 0);
        return true;
    }
    if (message == WM_SYSCHAR) {
        Dx9PerfHudOnChar(context->perfHud, ch);
        return false;  // the window's own Alt keys still see it
    }
    return false;
}
