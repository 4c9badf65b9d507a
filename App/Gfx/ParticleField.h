// Particle fields: script-filled point particles drawn as camera-facing
// quads. Each particle becomes four vertices at its position, told apart by
// a corner coordinate, so that the vertex shader of the material expands
// them; the vertices live in an application dynaset of format 0x311
// (position, diffuse colour, texture sets 0 and 1).
#pragma once

#include <cstddef>

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Services/Handle/Handle.h"
#include "Services/Math/Math.h"

constexpr u32 PARTICLE_FIELD_FVF = 0x311;
// Particles one field can draw: 16-bit indices address 4 vertices each.
constexpr u32 PARTICLE_FIELD_MAX_PARTICLES = 16384;

struct Particle {
    float3 pos;
    float2 param;
    u32 color;  // 0xAARRGGBB
};

// The dynaset's vertex, in the format's field order.
struct ParticleVertex {
    float3 pos;
    u32 color;
    float2 corner;  // (0, 0), (1, 0), (0, 1), (1, 1) for the four vertices in order
    float2 param;
};
static_assert(sizeof(ParticleVertex) == 32, "the vertex of format 0x311");
static_assert(offsetof(ParticleVertex, color) == 12 && offsetof(ParticleVertex, corner) == 16, "field order");

struct CParticleField {
    HHandle dynaset = nullptr;
    TArray<Particle, 10> particles;
};

// A new field with an empty dynaset, or null (logged) when the graphics core
// refuses the dynaset.
CParticleField* ParticleFieldCreate();
// Closes the dynaset handle and frees the field.
void ParticleFieldDestroy(CParticleField* field);
void ParticleFieldAdd(CParticleField* field, const Particle& particle);
// Sets the particle count to 0; the dynaset keeps its last upload.
void ParticleFieldClear(CParticleField* field);
// Uploads every particle: four vertices each (bounds infinite, never
// culled), indices (b, b + 1, b + 2), (b + 2, b + 1, b + 3) with b = 4 i.
// False, the dynaset unchanged, when the field holds more particles than
// PARTICLE_FIELD_MAX_PARTICLES.
bool ParticleFieldUpdate(CParticleField* field);
// A model of one submodel drawing the dynaset with the material; world
// transform slot 0 identity. Null when the graphics core refuses.
HHandle ParticleFieldCreateModel(CParticleField* field, HHandle material);
