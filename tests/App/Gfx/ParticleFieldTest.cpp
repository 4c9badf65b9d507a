// Particle fields: every particle uploaded as four vertices (position,
// colour, corner, parameter) and six indices in the fixed pattern; clear
// and empty uploads; a field beyond what 16-bit indices address is refused
// with the dynaset left as it was.
#include <cmath>
#include <cstring>

#include "App/Gfx/ParticleField.h"
#include "Engine/Gr/GrDynaset.h"
#include "Support/TestSupport.h"

namespace {

Particle P(u32 i) {
    return Particle{float3{float(i), 2.0f * i, -1.0f}, float2{0.5f * i, 100.0f + i}, 0x80FF0000u + i};
}

TEST(ParticleField, EachParticleBecomesFourVerticesAndSixIndices) {
    CParticleField* field = ParticleFieldCreate();
    ASSERT_NE(field, nullptr);
    CIGrAppDynaset* d = IGrDynasetFromHandle(field->dynaset);
    EXPECT_EQ(d->GetFvf(), 0x311u);
    // 7: one unrolled pass of four and three single ones.
    for (u32 i = 0; i < 7; ++i)
        ParticleFieldAdd(field, P(i));
    ASSERT_TRUE(ParticleFieldUpdate(field));
    ASSERT_EQ(d->GetVertexCount(), 28u);
    ASSERT_EQ(d->m_vertex.Count(), 28u * 32);
    const auto* v = reinterpret_cast<const ParticleVertex*>(d->m_vertex.Ptr());
    const float corners[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (u32 i = 0; i < 7; ++i)
        for (u32 k = 0; k < 4; ++k) {
            const ParticleVertex& x = v[4 * i + k];
            const Particle p = P(i);
            EXPECT_EQ(x.pos.x, p.pos.x);
            EXPECT_EQ(x.pos.y, p.pos.y);
            EXPECT_EQ(x.pos.z, p.pos.z);
            EXPECT_EQ(x.color, p.color);
            EXPECT_EQ(x.corner.x, corners[k][0]);
            EXPECT_EQ(x.corner.y, corners[k][1]);
            EXPECT_EQ(x.param.x, p.param.x);
            EXPECT_EQ(x.param.y, p.param.y);
        }
    ASSERT_EQ(d->GetIndexCount(), 42u);
    const u16 fifth[6] = {16, 17, 18, 18, 17, 19};
    EXPECT_EQ(std::memcmp(d->m_index.Ptr() + 24, fifth, sizeof fifth), 0);
    for (u32 i = 0; i < 7; ++i) {
        const u16* x = d->m_index.Ptr() + 6 * i;
        const u16 b = u16(4 * i);
        EXPECT_TRUE(x[0] == b && x[1] == b + 1 && x[2] == b + 2 && x[3] == b + 2 && x[4] == b + 1 && x[5] == b + 3);
    }
    // Never culled: the infinite bounds leave the set without a bound.
    EXPECT_TRUE(GrBoundIsEmpty(d->m_bound));

    ParticleFieldClear(field);
    EXPECT_EQ(d->GetVertexCount(), 28u);  // the last upload stays
    ASSERT_TRUE(ParticleFieldUpdate(field));
    EXPECT_EQ(d->GetVertexCount(), 0u);
    EXPECT_EQ(d->GetIndexCount(), 0u);
    ParticleFieldDestroy(field);
}

// A field whose count changes between uploads (shrinks, grows, empties)
// uploads each count whole and logs no error: the old indices never meet the
// new vertices.
TEST(ParticleField, ACountThatChangesUploadsWithoutAnError) {
    CParticleField* field = ParticleFieldCreate();
    CIGrAppDynaset* d = IGrDynasetFromHandle(field->dynaset);
    CTestErrorLog log;
    for (u32 count : {9u, 3u, 12u, 1u, 0u, 5u}) {
        ParticleFieldClear(field);
        for (u32 i = 0; i < count; ++i)
            ParticleFieldAdd(field, P(i));
        ASSERT_TRUE(ParticleFieldUpdate(field)) << count;
        EXPECT_EQ(d->GetVertexCount(), 4 * count) << count;
        EXPECT_EQ(d->GetIndexCount(), 6 * count) << count;
    }
    EXPECT_EQ(log.All(), "");
    ParticleFieldDestroy(field);
}

TEST(ParticleField, MoreParticlesThanIndicesAddressAreRefused) {
    CParticleField* field = ParticleFieldCreate();
    CIGrAppDynaset* d = IGrDynasetFromHandle(field->dynaset);
    for (u32 i = 0; i < PARTICLE_FIELD_MAX_PARTICLES; ++i)
        ParticleFieldAdd(field, P(i % 100));
    ASSERT_TRUE(ParticleFieldUpdate(field));
    EXPECT_EQ(d->GetVertexCount(), 65536u);
    EXPECT_EQ(d->m_index.Ptr()[6 * 16383 + 5], 65535);
    ParticleFieldAdd(field, P(1));
    EXPECT_FALSE(ParticleFieldUpdate(field));
    EXPECT_EQ(d->GetVertexCount(), 65536u);
    EXPECT_EQ(d->GetIndexCount(), 6u * 16384);
    ParticleFieldDestroy(field);
}

}  // namespace
