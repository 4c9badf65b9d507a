// Debugging aids of the renderer: the debug render modes (an object per mode
// that swaps the material of every drawn submodel for a plain one of its own
// and may force colour clears), the debug model (coloured triangles, lines
// and boxes in world space as an ordinary model) and the 2D debug renderer
// (lines, rectangles, pie charts, bitmaps and text in pixels over a frame).
//
// Everything here belongs to the thread that drives the graphics engine.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Core/Common/Thread.h"
#include "Engine/Gr/GrBound.h"
#include "Services/Handle/Handle.h"
#include "Services/Math/Math.h"

class CIGrMaterial;
typedef HHandle HGrArea;
typedef HHandle HGrDynaset;
typedef HHandle HGrModel;

// Debug render modes (numbers kept).
enum : u32 {
    GR_DEBUG_NONE = 0,
    GR_DEBUG_PERFORMANCE = 1,
    GR_DEBUG_OVERDRAW = 2,
    GR_DEBUG_OVERDRAW_WIREFRAME = 3,
    GR_DEBUG_UNTEXTURED = 4,
    GR_DEBUG_CATEGORIES = 5,
};
// The colour every clear takes in the overdraw modes.
constexpr u32 GR_DEBUG_CLEAR_COLOR = 0x00000080;

// ---------------------------------------------------------------------------
// Debug render modes
// ---------------------------------------------------------------------------

class CIGrDebug : public CRefObject {
public:
    ~CIGrDebug() override;
    // Overwrites the four values with those of the slot the mode's rules pick.
    virtual void SubstituteMaterial(u32 sortOrder, u32* shaderId, u32* shaderFlags, u32* collageId,
                                    u32* materialFlags) = 0;

    struct Slot {
        CIGrMaterial* material = nullptr;  // one reference
        u32 collageId = ~0u;
        u32 shaderId = ~0u;
        u32 shaderFlags = 0;
        u32 materialFlags = 0;
    };
    static constexpr u32 MAX_SLOTS = 8;

    u32  m_forceClear = 0;
    u32  m_slotCount = 0;
    Slot m_slots[MAX_SLOTS];

protected:
    void ApplySlot(u32 slot, u32* shaderId, u32* shaderFlags, u32* collageId, u32* materialFlags) const;
};

// The mode object with one reference, or null for modes 0, 1 and others;
// always queues command 16 (overlay on exactly for the performance mode) to
// the active device when there is one.
CIGrDebug* IGrDebugCreate(u32 mode);
void IGrDebugAdjustClear(CIGrDebug* debug, u32* flags, u32* color);
void IGrDebugSubstituteMaterial(CIGrDebug* debug, u32 sortOrder, u32* shaderId, u32* shaderFlags, u32* collageId,
                                u32* materialFlags);
void IGrDebugQueueOverlay(u32 on);

// Puts the debug-mode and performance-graph operations into the device's
// service table.
void GrDebugInstall();

// ---------------------------------------------------------------------------
// Debug vertices (vertex format 0x111: position, diffuse colour, one set of
// texture coordinates)
// ---------------------------------------------------------------------------

struct GrDebugVertex {
    float x, y, z;
    u32   color;  // 0xAARRGGBB
    float u, v;
};
static_assert(sizeof(GrDebugVertex) == 24, "the 24-byte debug vertex");
constexpr u32 GR_DEBUG_FVF = 0x111;

// ---------------------------------------------------------------------------
// Reference counting of the debug model and the 2D renderer: the count starts
// at 0, releasing an object whose count is 0 is an engine check, and the last
// release destroys it.
// ---------------------------------------------------------------------------

class CGrDebugRefCounted : public IRefCount {
public:
    void Release() override;
    void AddRef() override { ++m_refCount; }
    u32 RefCount() const override { return m_refCount; }
    u32 GetRefCount() const { return m_refCount; }

protected:
    ~CGrDebugRefCounted() override = default;

private:
    u32 m_refCount = 0;
};

// ---------------------------------------------------------------------------
// Debug model
// ---------------------------------------------------------------------------

class CGrDebugModel : public CGrDebugRefCounted {
public:

    void AddTriangle(const float3& a, const float3& b, const float3& c, u32 color);
    void AddLine(const float3& a, const float3& b, u32 color);
    // transform: twelve floats, three rows of four (or null).
    void AddBox(const float3& minimum, const float3& maximum, u32 color, const float* transform);
    u32  Clear();
    void Update();
    HGrModel GetModel() const { return m_model; }
    // Keeps a duplicate of the area handle (not null).
    void SetArea(HGrArea area);

    const TArray<GrDebugVertex, 64>& Triangles() const { return m_triangles; }
    const TArray<GrDebugVertex, 64>& Lines() const { return m_lines; }
    const GrBox& Bound() const { return m_bound; }

private:
    friend CGrDebugModel* GrDebugModelCreate();
    CGrDebugModel();
    ~CGrDebugModel() override;

    void Grow(const float3& p) { GrBoxAddPoint(&m_bound, p); }

    HGrArea    m_area = nullptr;
    GrBox      m_bound;
    HGrDynaset m_triangleSet = nullptr;
    HGrDynaset m_lineSet = nullptr;
    HGrModel   m_model = nullptr;
    TArray<GrDebugVertex, 64> m_triangles;
    TArray<GrDebugVertex, 64> m_lines;
};

// A new empty debug model with one reference for the caller.
CGrDebugModel* GrDebugModelCreate();

// ---------------------------------------------------------------------------
// 2D debug renderer
// ---------------------------------------------------------------------------

constexpr u32 GR_DEBUG_FONT_FIRST = 32;
constexpr u32 GR_DEBUG_FONT_CHARS = 95;  // 32 to 126
constexpr u32 GR_DEBUG_ATLAS_WIDTH = 256;
constexpr u32 GR_DEBUG_ATLAS_HEIGHT = 128;
constexpr u32 GR_DEBUG_FONT_HEIGHT = 13;

class CGrDebugRender2d : public CGrDebugRefCounted {
public:

    // width, height 0: the active device's size times the viewport's extent.
    void Begin(u32 width, u32 height, const float viewport[4]);
    void DrawLine(i32 ax, i32 ay, i32 bx, i32 by, u32 color);
    void DrawRect(i32 x0, i32 y0, i32 x1, i32 y1, u32 color, bool filled);
    void DrawPieChart(i32 cx, i32 cy, float radius, u32 count, const float* values, const u32* colors);
    // pixels: height rows of width bytes (8-bit grey), the first row shown at
    // the bottom; returns its index among this frame's bitmaps.
    u32  DrawBitmap(i32 x, i32 y, u32 width, u32 height, const u8* pixels, float scale);
    void DrawText(i32 x, i32 y, const wchar* text, u32 color);
    void End();
    u32  GetWidth() const;
    u32  GetHeight() const;
    u32  GetFontHeight() const { return GR_DEBUG_FONT_HEIGHT; }
    u32  GetTextWidth(const wchar* text) const;
    // Whether the size comes from the active device (none given to Begin).
    bool UsesDeviceSize() const { return !m_width || !m_height; }

    const TArray<GrDebugVertex, 64>& Fills() const { return m_fills; }
    const TArray<GrDebugVertex, 64>& Lines() const { return m_lineList; }
    const TArray<GrDebugVertex, 64>& Texts() const { return m_texts; }
    u32 BitmapCount() const { return m_bitmaps.Count(); }
    u32 GlyphMargin() const { return m_glyphMargin; }
    const float* GlyphRect(u32 c) const { return m_glyphs[c - GR_DEBUG_FONT_FIRST]; }

private:
    friend CGrDebugRender2d* GrDebugRender2dCreate();
    CGrDebugRender2d();
    ~CGrDebugRender2d() override;

    void Append(TArray<GrDebugVertex, 64>& list, float x, float y, u32 color, float u, float v);

    HGrDynaset m_fillSet = nullptr, m_lineSet = nullptr, m_textSet = nullptr;
    TArray<HGrModel, 8> m_bitmaps;
    HGrModel m_model = nullptr;
    u32 m_width = 0, m_height = 0;
    u32 m_glyphMargin = 0;
    float m_glyphs[GR_DEBUG_FONT_CHARS][4] = {};
    TArray<GrDebugVertex, 64> m_fills, m_lineList, m_texts;
    float m_viewport[4] = {0, 0, 1, 1};
};

// A new renderer with its font atlas, one reference for the caller.
CGrDebugRender2d* GrDebugRender2dCreate();

// Rasterises the characters into an "ARGB 4444" atlas of the given size with
// one level (white, coverage in alpha) and returns it (ImgMemAlloc block);
// fills one rectangle (left u, top v, right u, bottom v) per character and
// the glyph margin. style: bit 0 bold, bit 1 italic.
byte** GrDebugRasterizeFont(u32 width, u32 height, u32 style, const wchar* face, u32 pointSize, float scale,
                            u32 count, const wchar* chars, float (*rects)[4], u32* margin);
