/*
 * Collects particles in a plain array and, when asked, rebuilds an indexed quad mesh from it in a
 * dynaset. Adding and clearing change just the array, so nothing new is drawn until
 * ParticleFieldUpdate has run and returned true. The field holds its dynaset handle from creation
 * until ParticleFieldDestroy closes it, and a model made from the field is built on that same
 * handle.
 */
#include "App/Gfx/ParticleField.h"

#include <limits>

#include "App/Gfx/Mesh.h"
#include "Core/Basics/Log.h"
#include "Engine/Gr/GrDynaset.h"
#include "Engine/Gr/GrFvf.h"
#include "Engine/Gr/GrModel.h"

namespace {

const float2 s_corners[4] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};

inline void WriteParticle(ParticleVertex* v, const Particle& p) {
    for (u32 k = 0; k < 4; ++k) {
        v[k].pos = p.pos;
        v[k].color = p.color;
        v[k].corner = s_corners[k];
        v[k].param = p.param;
    }
}

}  // namespace

CParticleField* ParticleFieldCreate() {
    HHandle dynaset = GrDynasetCreate(PARTICLE_FIELD_FVF, 0);
    if (!dynaset) {
        LogPrintf(LOG_ERROR, "ParticleField: the graphics core refused the dynaset");
        return nullptr;
    }
    auto* field = new CParticleField;
    field->dynaset = dynaset;
    return field;
}

void ParticleFieldDestroy(CParticleField* field) {
    if (!field)
        return;
    if (field->dynaset)
        HandleClose(field->dynaset);
    delete field;
}

void ParticleFieldAdd(CParticleField* field, const Particle& particle) { field->particles.Add(particle); }

void ParticleFieldClear(CParticleField* field) { field->particles.SetCount(0); }

bool ParticleFieldUpdate(CParticleField* field) {
    const u32 count = field->particles.Count();
    // Tested before the dynaset is touched, so a refused update leaves the last upload in place.
    if (count > PARTICLE_FIELD_MAX_PARTICLES)
        return false;
    const Particle* p = field->particles.Ptr();
    // The old indices go first: the dynaset checks the indices it holds
    // against new vertices, and a smaller field's would name missing ones.
    GrDynasetSetIndices(field->dynaset, 0, nullptr);
    auto* v = static_cast<ParticleVertex*>(GrDynasetLockVertices(field->dynaset, 4 * count));
    // Four particles a pass.
    u32 i = 0;
    // With 10 particles this loop writes 0 to 7 in two passes and the next one writes 8 and 9.
    for (; i + 4 <= count; i += 4, v += 16) {
        WriteParticle(v, p[i]);
        WriteParticle(v + 4, p[i + 1]);
        WriteParticle(v + 8, p[i + 2]);
        WriteParticle(v + 12, p[i + 3]);
    }
    for (; i < count; ++i, v += 4)
        WriteParticle(v, p[i]);
    const float inf = std::numeric_limits<float>::infinity();
    // The four vertices of a particle share one position, so bounds taken from them would miss the
    // size the shader adds.
    GrDynasetUnlockVertices(field->dynaset, float3{-inf, -inf, -inf}, float3{inf, inf, inf});
    u16* index = GrDynasetLockIndices(field->dynaset, 6 * count);
    for (u32 k = 0; k < count; ++k, index += 6) {
        // The last allowed particle, 16383, has b = 65532 and its fourth corner 65535, the largest
        // u16.
        const u16 b = u16(4 * k);
        index[0] = b;
        index[1] = u16(b + 1);
        index[2] = u16(b + 2);
        // The shared edge runs the other way here, which gives both triangles the same winding.
        index[3] = u16(b + 2);
        index[4] = u16(b + 1);
        index[5] = u16(b + 3);
    }
    GrDynasetUnlockIndices(field->dynaset);
    return true;
}

HHandle ParticleFieldCreateModel(CParticleField* field, HHandle material) {
    HHandle geometry = field->dynaset;
    HGrModel model = GrModelCreate(1, &geometry, &material, nullptr, nullptr);
    if (model)
        MeshModelResetTransform(model);
    return model;
}

static_assert(GrFvfGetSize(PARTICLE_FIELD_FVF) == sizeof(ParticleVertex), "the dynaset's vertex");
