// 3D text meshes of the D3DX stand-in: the glyph outlines of a font file,
// flattened to straight segments within a chord deviation, capped front and
// back (tessellated with the GLU tessellator) and joined by side walls.
//
// Units: one em of the font is 1.0; the text starts at x = 0 on the baseline
// y = 0 and runs along +x with y up. The front cap lies at z = 0 facing -z,
// the back cap at z = extrusion facing +z; side walls face outwards. Each
// triangle is wound counter-clockwise seen from the side its normal points
// to. Caps and walls keep their own vertices (flat normals), so the mesh is
// closed by position: every edge is shared by two triangles once equal
// positions are taken as one vertex.
#pragma once

#include "Core/Basics/Types.h"

struct DxTextMeshData {
    u32 vertexCount;
    u32 indexCount;
    float* vertices;  // six floats per vertex: position, then normal
    u16* indices;     // three per triangle
};

// The mesh of UTF-8 text in the font file. deviation is the largest distance
// a flattened segment keeps from its curve, in ems (0: one design unit of the
// font); extrusion the depth (0 or more). False with a short reason in why
// for a font that does not load, a negative or non-finite deviation or
// extrusion, or a mesh beyond 16-bit indices. Free the result with
// DxTextMeshFree.
bool DxTextMeshCreate(const char* fontPath, const char* text, float deviation, float extrusion,
                      DxTextMeshData* out, char* why, u32 whyChars);
void DxTextMeshFree(DxTextMeshData* mesh);
