// The mesh breaker: every triangle of a mesh becomes a fragment that, from its
// own start time on, flies off and tumbles under a chosen motion law. Pairs of
// triangles (2k, 2k + 1) move as one piece. The breaker owns an application
// dynaset holding the shattered triangle list and a model drawing it with the
// caller's material; Animate rewrites the dynaset's vertices for a time.
#pragma once

#include "App/Gfx/Mesh.h"
#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Services/Math/Math.h"

struct MeshBreakerFragment {
    u16 corners[3];
    float3 centre;
    float3 direction;
    float startTime;
    float acceleration;
    float initialSpeed;
};

// Start law: (context, fragment number, centre, direction, texture-coordinate
// centre) -> start time.
typedef float (*FMeshBreakerStart)(void* context, u32 fragment, const float3& centre, const float3& direction,
                                   const float2& texCentre);
// Motion law: fills the matrix that places the fragment at its local time t
// (d is the distance travelled along the fragment's own speed law).
typedef void (*FMeshBreakerTransform)(void* context, float4x3* out, float t, float d, u32 fragment,
                                      const float3& centre, const float3& direction);

// The laws by name, ignoring ASCII case; null for an unknown name.
// Start: "xAxis", "egg", "texCoordU", "texCoordV". Motion: "fallDown",
// "spinDown", "spinUp".
FMeshBreakerStart     MeshBreakerFindStart(const char* name);
FMeshBreakerTransform MeshBreakerFindTransform(const char* name);

// The random source of the "egg" law (values 0 to 32767). Until one is set
// the breaker uses a run-time generator of its own (state * 214013 +
// 2531011, bits 16 to 30, started at 1).
void MeshBreakerSetRandom(u32 (*rand)());

// Most triangles one breaker takes: three vertices each with 16-bit indices.
constexpr u32 MESH_BREAKER_MAX_FRAGMENTS = 65536 / 3;

class CMeshBreaker {
public:
    // A breaker over a copy of the mesh; null with a short reason in why when
    // the mesh breaks its invariants, has positions that are not finite, has
    // more than MESH_BREAKER_MAX_FRAGMENTS triangles, or the graphics core
    // refuses the dynaset or the model.
    static CMeshBreaker* Create(const CMesh& mesh, HGrMaterial material, FMeshBreakerStart start,
                                FMeshBreakerTransform transform, char* why, u32 whyChars);
    ~CMeshBreaker();
    CMeshBreaker(const CMeshBreaker&) = delete;
    CMeshBreaker& operator=(const CMeshBreaker&) = delete;

    // Rewrites the dynaset's vertices for the time. False when a position
    // would not be a finite number (the fragments are then left in place) or
    // the graphics core refused the vertices.
    bool Animate(float time);

    HGrModel Model() const { return m_model; }
    HGrDynaset Dynaset() const { return m_dynaset; }
    u32 FragmentCount() const { return m_fragments.Count(); }
    const MeshBreakerFragment& Fragment(u32 i) const { return m_fragments[i]; }

private:
    CMeshBreaker() = default;
    bool Write(byte* vertices, float time, MeshBounds* bounds) const;

    HGrDynaset m_dynaset = nullptr;
    HGrModel m_model = nullptr;
    CMesh m_mesh;
    FMeshBreakerStart m_start = nullptr;
    FMeshBreakerTransform m_transform = nullptr;
    void* m_context = nullptr;
    TArray<MeshBreakerFragment, 5> m_fragments;
};
