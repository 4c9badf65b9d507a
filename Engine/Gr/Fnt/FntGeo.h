// Text models from band pages: a line rasterised band by band, the bands
// converted into "ARGB 4444" page images placed in the glyph cache's sheets,
// and one textured quad per band grouped into one submodel per page. Text
// models from cached glyphs: one quad per glyph textured from the glyph
// cache, kept in dynamic vertex sets (CIGrFontGeometry).
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Engine/Gr/Fnt/GrFont.h"
#include "Engine/Gr/GrDynaset.h"

class CIGrModel;
class CIGrMaterial;
class CIGrTexture;
struct FontCachedGlyph;

// Band-page vertex (format 0x101) and glyph vertex (format 0x111).
struct FontPageVertex {
    float x, y, z, u, v;
};
struct FontGlyphVertex {
    float x, y, z;
    u32   color;
    float u, v;
};
static_assert(sizeof(FontPageVertex) == 20, "format 0x101");
static_assert(sizeof(FontGlyphVertex) == 24, "format 0x111");
constexpr u32 FONT_PAGE_FVF = 0x101;
constexpr u32 FONT_GLYPH_FVF = 0x111;

// Quads for the first bandCount bands whose page exists: four vertices per
// band, six indices, and pageEnds[p + 1] the vertex count up to the end of
// page p. The clip rectangle is (x0, y0, x1, y1) with y growing upward.
void FntGeoBuild(float height, const float pos[3], const float clip[4], Coord2u textDims, const CFontBand& band,
                 u32 bandCount, TArray<FontPageVertex, 64>* vertices, TArray<u16, 64>* indices,
                 TArray<u32, 8>* pageEnds);

// A model handle ("HGrModel") of the line; the handle holds the model.
HGrModel GrFontBuildModel(HGrFont font, const wchar* text, u32 length, float height, const float pos[3],
                          const float clip[4], const u32* color, u32 flags);

// -- Cached glyphs --------------------------------------------------------------

struct FontPlacedGlyph {
    FontCachedGlyph* glyph;
    u32 x;
    u32 marked;
};

// The colour of a glyph that a mnemonic marks: the text's alpha over 0xFF6C00.
inline u32 FontMarkColor(u32 color) { return (color & 0xFF000000u) | 0x00FF6C00u; }

class CIGrFontGeometry : public CIGrDynaset {
public:
    CIGrFontGeometry(const TArray<u16, 64>& characters, u32 fontId, u32 effects, TArray<u16, 64>* indices,
                     TArray<byte, 256>* vertices, u32 vertexCount);
    ~CIGrFontGeometry() override;

    u32  GetFvf() override { return m_vertexFormat; }
    void OutputVertices(u32 vertexCount, void* vertices, u32 fvf, u32 indexCount, u16* indices,
                        const GrTransformMatrix* groupTransforms, const GrTransformMatrix* view, u32* outFlag,
                        u32 extra) override;
    u32  GetIndexCount() override { return m_index.Count(); }
    u32  GetVertexCount() override { return m_vertexCount; }

    u32 m_effects;
    u32 m_fontId;
    TArray<u16, 64> m_characters;
    TArray<u16, 64> m_index;
    TArray<byte, 256> m_vertex;
    u32 m_vertexCount;
    u32 m_vertexFormat = FONT_GLYPH_FVF;
};

CIGrModel* IGrFontBuildCachedModel(CIGrFont* font, const wchar* text, const wchar* end, float height,
                                   const float pos[3], const float clip[4], const u32* color, u32 flags);
void IGrFontBuildGlyphGeometry(CIGrFont* font, FontPlacedGlyph* placed, u32 count, float height, u32 effects,
                               const u32* color, const float pos[3], const float clip[4],
                               TArray<CIGrGeometry*, 64>* geometries, TArray<CIGrTexture*, 64>* textures);
void IGrFontBuildLineQuads(CIGrFont* font, u32 flags, u32 lineWidth, float height, const u32* color,
                           const float pos[3], const float clip[4], TArray<CIGrGeometry*, 64>* geometries,
                           TArray<CIGrMaterial*, 64>* materials);
CIGrGeoset* IGrFontBuildQuad(const float origin[3], float width, float height, const u32* color);
