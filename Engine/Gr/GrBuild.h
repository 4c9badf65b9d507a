// Procedural model builders: a box, a rectangle, a disc, a cylinder, a sphere
// and a torus as one-submodel models (and the geosets of the first four), and
// a model from caller vertices.
//
// Indices are 16-bit, so a builder refuses (null, with a logged error) a size
// whose vertex count would exceed GR_BUILD_MAX_VERTICES; the shape checks of
// each builder (rings >= 3 and the like) are assertions of its contract,
// which script bindings check first.
#pragma once

#include "Core/Basics/Types.h"
#include "Engine/Gr/GrGeoset.h"
#include "Engine/Gr/GrModel.h"
#include "Engine/Gr/GrTex.h"
#include "Services/Math/Math.h"

// Vertex formats of the built shapes.
constexpr u32 GR_BUILD_BOX_FVF   = 0x169;  // position, normal, tangent, bitangent, one texture set: 56 bytes
constexpr u32 GR_BUILD_SHAPE_FVF = 0x109;  // position, normal, one texture set: 32 bytes
constexpr u32 GR_BUILD_MAX_VERTICES = 65536;

// Texture-coordinate modes of the rectangle and the disc; any value other
// than 1 behaves as 0.
constexpr u32 BUILD_TEXCOORDS_NORMALIZED = 0;
constexpr u32 BUILD_TEXCOORDS_TEXTURE    = 1;

struct GrBuildVertex {
    float3 position;
    float3 normal;
    float2 uv;
};
static_assert(sizeof(GrBuildVertex) == 32, "mask 0x109");

struct GrBuildBoxVertex {
    float3 position;
    float3 normal;
    float3 tangent;
    float3 bitangent;
    float2 uv;
};
static_assert(sizeof(GrBuildBoxVertex) == 56, "mask 0x169");

// Vertex and index counts of each shape (64-bit: the counts are checked
// before anything is allocated). Each count is exact; the one count that
// exceeds 64 bits (a grid of 2^32 by 2^32, which is 2^64) is
// GR_BUILD_COUNT_2_POW_64.
constexpr u64 GR_BUILD_COUNT_2_POW_64 = ~u64(0);
u64 GrBuildDiscVertexCount(u32 rings);
u64 GrBuildCylinderVertexCount(u32 rings);
u64 GrBuildSphereVertexCount(u32 slices, u32 rings);
u64 GrBuildTorusVertexCount(u32 sides, u32 rings);

HGrGeoset GrBuildBoxGeoset(const float3& minPoint, const float3& maxPoint);
HGrGeoset GrBuildRectangleGeoset(const float4& rectangle, float depth, u32 texCoordMode);
HGrGeoset GrBuildCylinderGeoset(const float2& centre, float radius, const float2& heightRange, u32 rings);
HGrGeoset GrBuildSphereGeoset(const float3& centre, float radius, u32 slices, u32 rings);
HGrGeoset GrBuildDiscGeoset(const float3& centre, float radius, u32 rings, u32 texCoordMode);
HGrGeoset GrBuildTorusGeoset(const float3& centre, float innerRadius, float outerRadius, u32 sides, u32 rings);

HGrModel GrBuildBox(const float3& minPoint, const float3& maxPoint, HGrMaterial material);
HGrModel GrBuildRectangle(const float4& rectangle, float depth, u32 texCoordMode, HGrMaterial material);
HGrModel GrBuildDisc(const float3& centre, float radius, u32 rings, u32 texCoordMode, HGrMaterial material);
HGrModel GrBuildCylinder(const float2& centre, float radius, const float2& heightRange, u32 rings,
                         HGrMaterial material);
HGrModel GrBuildSphere(const float3& centre, float radius, u32 slices, u32 rings, HGrMaterial material);
HGrModel GrBuildTorus(const float3& centre, float innerRadius, float outerRadius, u32 sides, u32 rings,
                      HGrMaterial material);
// The 4x4 block of a one-colour texture (every colour texture and colour
// material): DXT1 (8 bytes) when the alpha is 0 or 255, else DXT5 (16
// bytes). Returns the pixel format; block receives 2 or 4 words.
u32 GrBuildColorBlock(u32 color, u32 block[4]);
// Levels of a one-colour texture (4x4, 2x2, 1x1: one block each).
constexpr u32 GR_BUILD_COLOR_LEVELS = 3;

// Cube faces in the Direct3D order: +X, -X, +Y, -Y, +Z, -Z.
constexpr u32 GR_CUBE_FACES = 6;
// One level of one face of the normalisation cube: size x size texels of
// unit directions packed as ARGB 8888 (red x, green y, blue z, alpha 0; with
// alphaX alpha x, red 0x80, green y, blue z).
void GrBuildNormalizationFace(u32 face, u32 size, bool alphaX, u32* texels);

HGrModel GrBuildMesh(u32 vertexCount, const GrBuildVertex* vertices, u32 indexCount, const u16* indices,
                     HGrMaterial material);

// One-colour textures and materials. A colour is packed A8R8G8B8 (passed by
// value). The textures are 4x4 with GR_BUILD_COLOR_LEVELS levels of one
// block; the engine form returns the texture with one reference.
CIGrTexture*   IGrBuildColorTexture(u32 argb, u32 flags);
HGrTexture     GrBuildColorTexture(u32 argb, u32 flags);
HGrTexture     GrBuildColorTextureNoFlags(u32 color);
HGrTextureCube GrBuildColorTextureCube(u32 color, u32 textureFlags);
// One layer over a colour texture: layer operation 0 when opaque, else 7.
HGrMaterial GrBuildColorMaterial(u32 color);
HGrMaterial GrBuildColorMaterialWithFlags(u32 color, u32 materialFlags, u32 textureFlags);
// One pass over a fully transparent colour texture; the switch picks flags
// 0x400000 and sort order 12, else 0x800000 and 13.
HGrMaterial GrBuildBlankMaterial(bool alternate);
// A cube of unit directions, size x size (a power of two) with every level.
HGrTextureCube GrBuildNormalizationCube(u32 size, bool alphaX);

// The built-in materials: A untextured and lit (sort order 15 with the
// switch, else 0), B one texture and lit, C unlit vertex colour, D one
// texture and the vertex colour, unlit.
HGrMaterial GrBuildUntexturedMaterial(u32 materialFlags, bool sortLast);
HGrMaterial GrBuildTexturedMaterial(HGrTexture texture, u32 materialFlags);
HGrMaterial GrBuildColorVertexMaterial(u32 materialFlags);
HGrMaterial GrBuildTexturedMaterialAlt(HGrTexture texture, u32 materialFlags);
