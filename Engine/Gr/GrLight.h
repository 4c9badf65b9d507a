// Lights and light zones. Lights are directional or omni (point) lights with a
// diffuse and an ambient colour; they live in light zones, and an omni light
// with a finite range can be indexed by a zone's partition grid so that only
// nearby lights are tested. When a draw is written the light search finds
// the lights touching the draw's bounding sphere, gives each a slot of the
// 32-entry device light table (sending changed slots with command 33) and
// returns the draw's slot mask.
//
// All state is module-wide and belongs to the one rendering thread.
#pragma once

#include <cmath>

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Core/Collections/List.h"
#include "Engine/Gr/GrBound.h"
#include "Services/Handle/Handle.h"
#include "Services/Partition/Partition.h"

typedef HHandle HGrLight;
typedef HHandle HGrLightZone;
typedef HHandle HGrModel;

enum EGrLightType : u32 {
    GR_LIGHT_DIRECTIONAL = 0,
    GR_LIGHT_OMNI        = 1,
    GR_LIGHTTYPES        = 2,
};

constexpr float UNATTENUATING_NEAR_DIST = INFINITY;
constexpr u32 GR_LIGHT_SLOTS = 32;           // device light table (bits of a mask)
constexpr u32 GR_LIGHT_NO_SLOT = GR_LIGHT_SLOTS;
constexpr u32 GR_LIGHT_ZONE_EXCLUSIVE = 0x1;  // draws lit by this zone skip the default zone
constexpr u32 GR_LIGHTS_PER_ZONE_LIMIT = 8;   // more lights found in one zone: the too-many flag

class CIGrLightZone;
class CIGrModel;

class CIGrLight : public CRefObject {
public:
    CIGrLight(CIGrLightZone* zone, u32 type, const float diffuse[3]);
    ~CIGrLight() override;

    bool IsOmni() const { return m_type == GR_LIGHT_OMNI; }
    float GetFarDist() const { return m_farDistance; }

    CIGrLightZone* m_zone;  // one reference
    // The twelve words of command 33, in order.
    u32   m_type;
    float m_diffuse[3];
    float m_ambient[3] = {0, 0, 0};
    float m_position[3] = {0, 0, 0};  // position of an omni light, unit direction of a directional one
    float m_nearDistance = UNATTENUATING_NEAR_DIST;
    float m_farDistance = UNATTENUATING_NEAR_DIST;
    u32   m_enabled = 1;
    u32   m_slot = 0;
    bool  m_ownedByZone = false;  // a copy made with its zone: the zone holds it, it holds no zone reference
    TLink<CIGrLight> m_zoneLink;
    ServicePartition::Entry m_partitionEntry;
};

class CIGrLightZone : public CRefObject {
public:
    explicit CIGrLightZone(u32 flags);
    ~CIGrLightZone() override;

    TList<CIGrLight> m_lights;  // directional lights at the head, omni lights at the tail
    u32 m_flags;
    u32 m_chunkSize = 0;
    ServicePartition::CPartition* m_partition = nullptr;
    ServicePartition::WorldRect m_rect{};
    TArray<CIGrLight*> m_ownedLights;  // copies made by duplication, one reference each
};

// Handles.
HGrLight GrLightCreate(u32 type, const u8 color[3], float intensity);
HGrLight GrLightCreateInZone(HGrLightZone zone, u32 type, const u8 color[3], float intensity);
HGrLight GrLightCreateForModel(HGrModel model, u32 type, const u8 color[3], float intensity);
HGrLight GrLightDuplicate(HGrLight light);
CIGrLight* IGrLightFromHandle(HGrLight light);
void GrLightSetColor(HGrLight light, const u8 color[3], float intensity);
void GrLightSetAmbient(HGrLight light, const u8 color[3], float intensity);
void GrLightSetDirection(HGrLight light, const float3& direction, bool inWorldSpace);
void GrLightSetPosition(HGrLight light, const float3& position, bool inWorldSpace);
void GrLightSetRange(HGrLight light, float nearDistance, float farDistance);
void GrLightEnable(HGrLight light);
void GrLightDisable(HGrLight light);
HGrLightZone GrLightZoneCreate(u32 flags);
CIGrLightZone* IGrLightZoneFromHandle(HGrLightZone zone);
void GrLightZoneSetCurrent(HGrLightZone zone);
void GrLightZoneResetCurrent();
void GrLightZoneSetPartition(HGrLightZone zone, const float4& rectangle, u32 chunkSize);
HGrLightZone GrLightZoneDuplicate(HGrLightZone zone);
CIGrLightZone* IGrLightZoneDuplicate(CIGrLightZone* zone);
// The model's private light zone, made on first request.
CIGrLightZone* IGrModelGetOwnLightZone(CIGrModel* model);
void GrLightSetGlobalAmbient(const u8 color[3], float intensity);

// Accessors and hooks of the renderer.
u32 IGrLightGetGlobalAmbient();
CIGrLightZone* IGrLightGetCurrentZone();
CIGrLightZone* IGrLightGetDefaultZone();
// The light search of one draw (see the file comment); false when a light
// found no free slot.
bool IGrLightSearch(u32 deviceId, CIGrLightZone* zone1, CIGrLightZone* zone2, const GrBound& bound, bool omniAllowed,
                    u32* lightMask, u32* batchMask, bool* tooMany);
// Every slot loses its light (the end of each sub-frame).
void IGrLightForgetSlots(u32 deviceId);
// End of frame: adds the frame's largest per-zone light count to the counter.
void IGrLightEndFrame();
// The light a slot holds (tests), and the largest per-zone count this frame.
const CIGrLight* IGrLightGetSlot(u32 slot);
u32 IGrLightGetFrameMax();
// Installs the search into the renderer and the slot and frame hooks into
// the device services; random: the generator the renderer thins crowded
// draws with (null: its own).
void GrLightInstall(u32 (*random)() = nullptr);
