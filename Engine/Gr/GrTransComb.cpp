// The transform combiner of models (GrCombiner): world transforms are what
// callers set, one per transform index the geometry references; combined
// transforms are what the renderer uses, one per transform group of each
// submodel's geometry, the plain average of the group's world transforms.
//
// A build lays out, once per geometry layout, a map from world transforms to
// storage slots and a program of four sections (groups of four, three, two
// and one transforms; each record a destination slot and its source slots,
// each section ended by 0xFFFFFFFF). A recombine runs the program and then
// refreshes the group spheres and the submodel bounds, without searching or
// allocating.
//
// Storage rule: a world transform that is the only member of a group lives
// in that group's slot (a direct placement, which emits no record); every
// other world transform lives in an extra slot past the groups. A group of
// two or more transforms therefore never overwrites a world transform it
// averages, so recombining after any one of them changed gives the average
// of the current world transforms.
#include <cmath>
#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Engine/Gr/GrDynaset.h"
#include "Engine/Gr/GrGeoset.h"
#include "Engine/Gr/GrModel.h"

namespace {

constexpr u32 END = 0xFFFFFFFFu;

// Scratch keys of the build, kept between builds (one rendering thread).
TArray<u32, 64>& ScratchKeys() {
    static TArray<u32, 64> s_keys;
    return s_keys;
}

u32 s_badTransformCount = 0;

struct GroupTables {
    u32 groupCount;
    u32 transformCount;
    const u32* counts;
    const u32* indices;
};

GroupTables TablesOf(const GrSubmodel& sub) {
    GroupTables t{};
    if (sub.dynaset) {
        t.groupCount = sub.dynaset->m_groupCount;
        t.transformCount = sub.dynaset->m_transformCount;
        sub.dynaset->GetGroupArrays(&t.counts, &t.indices);
    } else {
        t.groupCount = IGrGeosetGetGroupCount(sub.geoset);
        t.transformCount = IGrGeosetGetTransformCount(sub.geoset);
        IGrGeosetGetGroupTransforms(sub.geoset, &t.counts, &t.indices);
    }
    return t;
}

}  // namespace

// Visits every group of every submodel in order: its slot, its transform
// count and its transform indices.
template <typename F>
void CIGrModel::ForEachGroup(F visit) const {
    for (u32 i = 0; i < m_submodelCount; ++i) {
        const GroupTables t = TablesOf(m_submodel[i]);
        const u32* index = t.indices;
        for (u32 local = 0; local < t.groupCount; ++local) {
            visit(m_submodelGroupStart[i] + local, t.counts[local], index);
            index += t.counts[local];
        }
    }
}

void CIGrModel::BuildCombiner() {
    // 1-2: transform count and group starts.
    u32 transformCount = 0;
    m_submodelGroupStart.SetCount(m_submodelCount + 1);
    m_submodelGroupStart[0] = 0;
    for (u32 i = 0; i < m_submodelCount; ++i) {
        const GroupTables t = TablesOf(m_submodel[i]);
        transformCount = t.transformCount > transformCount ? t.transformCount : transformCount;
        m_submodelGroupStart[i + 1] = m_submodelGroupStart[i] + t.groupCount;
    }
    const u32 combinedTransformRange = m_submodelGroupStart[m_submodelCount];
    ASSERTMSG(combinedTransformRange, "combinedTransformRange");

    // 3-4: every world transform picks the smallest group that references it
    // (the highest such group among equal sizes).
    TArray<u32, 64>& keys = ScratchKeys();
    keys.SetCount(transformCount);
    m_worldToCombined.SetCount(transformCount);
    std::memset(keys.Ptr(), 0xFF, keys.Bytes());
    std::memset(m_worldToCombined.Ptr(), 0xFF, m_worldToCombined.Bytes());
    u32 totalTransformCount = 0;
    ForEachGroup([&](u32 g, u32 n, const u32* index) {
        ASSERTMSG(n, "transformCount");
        ASSERTMSG(n <= 4, "transformCount <= 4");
        totalTransformCount += n;
        const u32 key = (n << 24) - g;
        for (u32 k = 0; k < n; ++k) {
            const u32 tr = index[k];
            ASSERTMSG(tr < transformCount, "index < m_worldToCombined.Count()");
            if (key < keys[tr]) {
                keys[tr] = key;
                m_worldToCombined[tr] = g;
            }
        }
    });

    // 5: storage slots.
    u32 next = combinedTransformRange;
    u32 directPlacements = 0;
    for (u32 tr = transformCount; tr-- > 0;) {
        if (keys[tr] <= 0x1000000u)
            ++directPlacements;  // stored in its one-transform group's slot
        else
            m_worldToCombined[tr] = next++;
    }

    // 6: slots, all identity.
    m_combinedTransform.SetCount(next);
    for (GrTransformMatrix& m : m_combinedTransform)
        GrMatrixIdentity(&m);
    ASSERTMSG(combinedTransformRange >= directPlacements, "combinedTransformRange >= directPlacements");
    ASSERTMSG(totalTransformCount >= combinedTransformRange, "totalTransformCount >= combinedTransformRange");

    // 7: the program.
    const u32 instructionCount = combinedTransformRange + totalTransformCount - 2 * directPlacements + 4;
    m_instructions.SetCount(instructionCount);
    u32 instruction = 0;
    for (u32 pass = 4; pass >= 1; --pass) {
        ForEachGroup([&](u32 g, u32 n, const u32* index) {
            if (n == pass && !(n == 1 && m_worldToCombined[index[0]] == g)) {
                ASSERTMSG(instruction + 1 + n <= instructionCount, "instruction == instructionCount");
                m_instructions[instruction++] = g;
                for (u32 k = 0; k < n; ++k)
                    m_instructions[instruction++] = m_worldToCombined[index[k]];
            }
        });
        ASSERTMSG(instruction < instructionCount, "instruction == instructionCount");
        m_instructions[instruction++] = END;
    }
    ASSERTMSG(instruction == instructionCount, "instruction == instructionCount");

    // 8-9: group bounds and the dynamic sets' bound slots.
    m_combinedBound.SetCount(combinedTransformRange);
    m_combinedTransformedBound.SetCount(combinedTransformRange);
    m_dynasetToBound.SetCount(0);
    for (u32 i = 0; i < m_submodelCount; ++i) {
        const GrSubmodel& sub = m_submodel[i];
        const u32 first = m_submodelGroupStart[i];
        if (sub.dynaset) {
            sub.dynaset->GetGroupBounds(&m_combinedBound[first]);
            m_dynasetToBound.Add(GrDynasetBoundSlot{sub.dynaset, first});
        } else {
            IGrGeosetComputeGroupBounds(sub.geoset, &m_combinedBound[first]);
        }
        const GrBound& b = m_combinedBound[first];
        m_combinedTransformedBound[first] = {b.centre.x, b.centre.y, b.centre.z, b.m_sphereRadius};
    }
    m_combinedDirty = 1;
}

void CIGrModel::Recombine() {
    if (m_combinedDirty) {
        m_combinedDirty = 0;
        GrTransformMatrix* slots = m_combinedTransform.Ptr();
        const u32 slotCount = m_combinedTransform.Count();
        const u32* ip = m_instructions.Ptr();
        const u32* term = m_instructions.Term();
        static constexpr float SCALE[5] = {0.0f, 1.0f, 0.5f, 0.3333333432674408f, 0.25f};
        for (u32 n = 4; n >= 1; --n) {
            while (ip < term && *ip != END) {
                if (ip + n >= term || *ip >= slotCount) {
                    DumpCombiner(u32(ip - m_instructions.Ptr()));
                    return;
                }
                GrTransformMatrix* dest = &slots[ip[0]];
                if (n == 1) {
                    *dest = slots[ip[1]];
                } else {
                    GrTransformMatrix sum;
                    std::memset(&sum, 0, sizeof(sum));
                    for (u32 k = 1; k <= n; ++k) {
                        const GrTransformMatrix& src = slots[ip[k]];
                        for (u32 r = 0; r < 3; ++r)
                            for (u32 c = 0; c < 4; ++c)
                                sum.m[r][c] += src.m[r][c];
                        sum.flags |= src.flags;
                    }
                    for (u32 r = 0; r < 3; ++r)
                        for (u32 c = 0; c < 4; ++c)
                            sum.m[r][c] *= SCALE[n];
                    *dest = sum;
                }
                ip += n + 1;
            }
            ++ip;  // the section's terminator
        }
        for (u32 index = slotCount; index-- > 0;) {
            if (slots[index].flags == 0xFFFFFFFFu) {
                LogPrintf(LOG_ERROR, "Unset transform %u of %u on model 0x%x", index, slotCount, m_flags);
                ASSERTMSG(false, "m_combinedTransform[index].flags != (unsigned)-1");
            }
        }
    } else {
        ASSERTMSG(m_combinedDirty || m_dynasetToBound.Count(), "m_combinedDirty || m_dynasetToBound.Count()");
    }

    // 4: the dynamic sets' current bounds.
    for (const GrDynasetBoundSlot& slot : m_dynasetToBound)
        m_combinedBound[slot.boundIndex] = slot.dynaset->m_bound;

    // 5: transformed group spheres.
    ASSERTMSG(m_combinedTransformedBound.Count(), "m_combinedTransformedBound.Count()");
    ASSERTMSG(m_combinedTransformedBound.Count() == m_combinedBound.Count(),
              "m_combinedTransformedBound.Count() == m_combinedBound.Count()");
    for (u32 g = m_combinedBound.Count(); g-- > 0;) {
        const GrBound& b = m_combinedBound[g];
        const GrTransformMatrix& m = m_combinedTransform[g];
        float4& s = m_combinedTransformedBound[g];
        if (!(m.flags & (GR_MATRIX_ROTATION | GR_MATRIX_SCALE))) {
            s = {b.centre.x + m.m[0][3], b.centre.y + m.m[1][3], b.centre.z + m.m[2][3], b.m_sphereRadius};
        } else {
            float3 c;
            GrMatrixTransformPoint(&m, &c, &b.centre);
            s = {c.x, c.y, c.z, b.m_sphereRadius * GrMatrixGetMaxScale(&m)};
        }
    }

    // 6: submodel bounds and the plane bits.
    for (u32 i = 0; i < m_submodelCount; ++i) {
        GrSubmodel& sub = m_submodel[i];
        const u32 first = m_submodelGroupStart[i];
        const u32 n = m_submodelGroupStart[i + 1] - first;
        const GrTransformMatrix& m = m_combinedTransform[first];
        if (n == 1 && !(m.flags & (GR_MATRIX_ROTATION | GR_MATRIX_SCALE))) {
            sub.bound = m_combinedBound[first];
            sub.bound.centre.x += m.m[0][3];
            sub.bound.centre.y += m.m[1][3];
            sub.bound.centre.z += m.m[2][3];
        } else {
            GrBoundFromSpheres(&sub.bound, n, &m_combinedTransformedBound[first]);
        }
        sub.flags &= ~(GrSubmodel::FLAG_BELOW_PLANE | GrSubmodel::FLAG_ABOVE_PLANE);
        if (sub.bound.centre.z - sub.bound.m_boxExtent.z < 0)
            sub.flags |= GrSubmodel::FLAG_BELOW_PLANE;
        if (sub.bound.centre.z + sub.bound.m_boxExtent.z > 0)
            sub.flags |= GrSubmodel::FLAG_ABOVE_PLANE;
    }
}

void CIGrModel::SetWorldTransform(u32 index, const GrTransformMatrix& record) {
    ASSERTMSG(!(record.flags & GR_MATRIX_SHEAR), "!(m->flags & GR_MATRIX_SHEAR)");
    float lengthSq[3];
    bool valid = true;
    for (u32 r = 0; r < 3; ++r) {
        const float* row = record.m[r];
        lengthSq[r] = row[0] * row[0] + row[1] * row[1] + row[2] * row[2];
        // Written so that NaN fails too.
        if (!(lengthSq[r] < INFINITY) || !(std::fabs(row[3]) < 1e6f))
            valid = false;
    }
    if (!valid) {
        if (s_badTransformCount++ < 8) {
            LogPrintf(LOG_ERROR, "Bad transform (index %d) set on model 0x%x. (%f, %f, %f)", int(index), m_flags,
                      double(lengthSq[0]), double(lengthSq[1]), double(lengthSq[2]));
            for (u32 r = 0; r < 3; ++r)
                LogPrintf(LOG_ERROR, "(%f, %f, %f, %f)", double(record.m[r][0]), double(record.m[r][1]),
                          double(record.m[r][2]), double(record.m[r][3]));
        }
        ASSERTMSG(false, "Invalid world transform set");
    }
    ASSERTMSG(index < m_worldToCombined.Count(), "index < m_worldToCombined.Count()");
    m_combinedTransform[m_worldToCombined[index]] = record;
    m_combinedDirty = 1;
}

void CIGrModel::SetWorldTransforms4x4(u32 count, const float4x4* matrices) {
    if (count > m_worldToCombined.Count())
        count = m_worldToCombined.Count();
    for (u32 i = 0; i < count; ++i) {
        const float* e = &matrices[i].m[0][0];
        float4 rows[3];
        for (u32 r = 0; r < 3; ++r)
            rows[r] = {e[r], e[4 + r], e[8 + r], e[12 + r]};
        GrMatrixFromRows(&m_combinedTransform[m_worldToCombined[i]], &rows[0], &rows[1], &rows[2]);
    }
    m_combinedDirty = 1;
}

void CIGrModel::RestoreWorldTransforms(u32 count, const GrTransformMatrix* records) {
    if (count > m_worldToCombined.Count())
        count = m_worldToCombined.Count();
    for (u32 i = count; i-- > 0;)
        m_combinedTransform[m_worldToCombined[i]] = records[i];
    m_combinedDirty = 1;
}

void CIGrModel::ResetWorldTransform(u32 index) {
    ASSERTMSG(index < m_worldToCombined.Count(), "index < m_worldToCombined.Count()");
    GrMatrixIdentity(&m_combinedTransform[m_worldToCombined[index]]);
    m_combinedDirty = 1;
}

void CIGrModel::SaveWorldTransforms(TArray<GrTransformMatrix>* out) const {
    out->SetCount(m_worldToCombined.Count());
    for (u32 i = 0; i < m_worldToCombined.Count(); ++i)
        (*out)[i] = m_combinedTransform[m_worldToCombined[i]];
}

const GrTransformMatrix& CIGrModel::GetWorldTransform(u32 index) const {
    ASSERTMSG(index < m_worldToCombined.Count(), "index < m_worldToCombined.Count()");
    return m_combinedTransform[m_worldToCombined[index]];
}

void CIGrModel::GetSpheres(u32* count, const float4** spheres) {
    if (NeedsRecombine())
        Recombine();
    *count = m_combinedTransformedBound.Count();
    *spheres = m_combinedTransformedBound.Ptr();
}

void CIGrModel::DumpCombiner(u32 position) {
    const u32 length = m_instructions.Count();
    LogPrintf(LOG_ERROR, "GrCombiner: Invalid combine instruction at %u of %u for model 0x%x", position, length,
              m_flags);
    char line[32 + 9 * 64 + 1];
    u32 at = 0;
    u32 from = 0, to = length;
    if (length > 7) {
        at = u32(std::snprintf(line, sizeof(line), "GrCombiner: Instructions: "));
        from = position < length ? position : length;
        to = from + 8 < length ? from + 8 : length;
    } else {
        at = u32(std::snprintf(line, sizeof(line), "GrCombiner: All instructions: "));
    }
    for (u32 i = from; i < to && at + 10 < sizeof(line); ++i)
        at += u32(std::snprintf(line + at, sizeof(line) - at, "%08x ", m_instructions[i]));
    LogPrintf(LOG_ERROR, "%s", line);
    BuildCombiner();
}
