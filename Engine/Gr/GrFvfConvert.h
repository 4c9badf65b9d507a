// Vertex conversion between vertex formats, and the registry of fast paths.
//
// One generic converter handles every pair of formats; the common pairs have
// specialised converters, registered by GrFvfRegisterConverters() in a hash
// table keyed by (destination, source, transform). A conversion without a
// fast path falls back to the generic converter and logs a throttled warning.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Hash.h"
#include "Engine/Gr/GrFvf.h"
#include "Engine/Gr/GrMatrix.h"

struct CFvfHashKey {
    u32 m_destFvf;
    u32 m_sourceFvf;
    u32 m_transform;  // 0 or 1

    u32 GetHash() const { return (m_sourceFvf << 1) ^ (m_destFvf >> 4) ^ m_transform ^ m_destFvf; }
    bool operator==(const CFvfHashKey& other) const {
        return m_destFvf == other.m_destFvf && m_sourceFvf == other.m_sourceFvf &&
               m_transform == other.m_transform;
    }
};

// A converter for one key. Instances are static objects that insert
// themselves into the registry when constructed and leave it when destroyed.
class CFvfInterface : public CFvfHashKey {
public:
    CFvfInterface(u32 destFvf, u32 sourceFvf, u32 transform);
    virtual ~CFvfInterface();
    CFvfInterface(const CFvfInterface&) = delete;
    CFvfInterface& operator=(const CFvfInterface&) = delete;

    // Writes count vertices from dest on; must stop exactly at destTerm.
    virtual void Convert(byte* dest, const byte* destTerm, const byte* source, u32 count,
                         const GrTransformMatrix* combinedTransforms) const = 0;

    // Stored hash, link on the registry's list of all converters, link on
    // the list of its hash slot.
    CHashLink m_hashLink;
};

// Registers the fast paths (once; repeat calls do nothing). Called at start-up
// before the first conversion.
void GrFvfRegisterConverters();

// The registered converter for a key, or null.
const CFvfInterface* GrFvfConverterTableLookup(const CFvfHashKey& key);
// Number of registered converters and current slot count of the table.
u32 GrFvfConverterTableGetCount();
u32 GrFvfConverterTableGetSlotCount();
// Copies up to maxKeys keys in registration order; returns the total count.
u32 GrFvfConverterTableGetKeys(CFvfHashKey* keys, u32 maxKeys);

// Converts count vertices from source (format sourceFvf) into dest from vertex
// destStart on (format destFvf). With transform set, or when the source has a
// group and the destination not, positions and directions are transformed by
// combinedTransforms (indexed by group; index 0 without groups).
void ConvertFvf(void* dest, u32 destStart, u32 destFvf, const void* source, u32 sourceFvf, u32 count,
                const GrTransformMatrix* combinedTransforms, u32 transform);

// The generic converter alone (no lookup, no warning); transform is the
// effective flag. For tests and measurements.
void GrFvfConvertGeneric(void* dest, u32 destFvf, const void* source, u32 sourceFvf, u32 count,
                         const GrTransformMatrix* combinedTransforms, u32 transform);

// Up-call 15: ConvertFvf with destStart 0 and transform 0.
void DdiFvfConvert(void* dest, u32 destFvf, const void* source, u32 sourceFvf, u32 count,
                   const GrTransformMatrix* combinedTransforms);

// Up-call 14: depths[i] = dot(position, plane.xyz) + plane.w, the plane chosen
// by the vertex's group index (planes[0] without groups). No weights allowed.
void DdiFvfComputeVertexDepths(float* depths, const void* vertices, u32 sourceFvf, u32 count,
                               const float4* planes);
