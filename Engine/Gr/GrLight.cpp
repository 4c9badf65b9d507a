// Lights, light zones, the device light slots and the light search.
#include "Engine/Gr/GrLight.h"

#include <cstring>

#include "Core/Basics/Error.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrModel.h"
#include "Engine/Gr/GrPerf.h"
#include "Engine/Gr/GrServices.h"
#include "Engine/Gr/GrSort.h"
#include "Engine/Gr/GrTrans.h"

using namespace ServicePartition;

namespace {

// Keeps lights in zones and, for each draw, turns the zones that apply to it into a mask of device
// slots. The setters store new values and empty the light's slot so that the next search sends it
// again; Place then moves the light between the zone's list and its grid when position, range or
// enabling changed. IGrLightSearch runs SearchZone over up to three zones, where Touches filters
// the lights and Take gets each a slot through SlotFor, which writes the device command. The slot
// table and the default and current zones are shared by all of this, and GrLightInstall connects
// it to the renderer.
CIGrLightZone* s_defaultZone = nullptr;
// Like the default zone pointer, this holds no reference; the zone's destructor resets both. It is
// null only while there is no default zone either.
CIGrLightZone* s_currentZone = nullptr;
u32 s_globalAmbient = 0;
u32 s_frameMax = 0;

// The device light slots, with their use order (least recently used first).
struct Slots {
    // Not references: a light clears its entry when it is destroyed. A light holds a slot only if
    // its m_slot names the slot and the entry here names the light.
    const CIGrLight* light[GR_LIGHT_SLOTS] = {};
    u8 order[GR_LIGHT_SLOTS];
    // The order starts as 0 to 31 and stays a permutation of them, which the unbounded search in
    // Move relies on.
    Slots() {
        for (u32 i = 0; i < GR_LIGHT_SLOTS; ++i)
            order[i] = u8(i);
    }
    void Move(u32 slot, bool toMostRecent) {
        u32 at = 0;
        while (order[at] != slot)
            ++at;
        if (toMostRecent) {
            // Entries are one byte, so entry counts serve as byte counts. With slot 1 at index 1,
            // the 30 entries after it shift down one place and slot 1 lands at index 31.
            std::memmove(order + at, order + at + 1, GR_LIGHT_SLOTS - 1 - at);
            order[GR_LIGHT_SLOTS - 1] = u8(slot);
        } else {
            // The entries before the slot shift up by one, which makes it the first candidate for
            // reuse.
            std::memmove(order + 1, order, at);
            order[0] = u8(slot);
        }
    }
};
Slots s_slots;
// The device the slots describe: a search for another device forgets them
// first, so that a second device drawing while the first one's sub-frame is
// still open gets its own command 33 for every light it uses.
u32 s_slotDevice = ~0u;

// Lights collected from a partition query (kept between searches).
TArray<CIGrLight*, 64>& Collected() {
    static TArray<CIGrLight*, 64> s_collected;
    return s_collected;
}

// Both sides are compared because m_slot can be out of date: another light may have taken the slot
// since, or the number was copied from a duplicated light. m_slot itself is kept, so the light can
// return to the same slot if it is still empty.
void InvalidateSlot(CIGrLight* light) {
    if (light->m_slot < GR_LIGHT_SLOTS && s_slots.light[light->m_slot] == light) {
        s_slots.light[light->m_slot] = nullptr;
        s_slots.Move(light->m_slot, false);
    }
}

// Zone placement after creation and every change.
void Place(CIGrLight* light) {
    // A light ends up in one of three states: disabled, in neither structure; omni with a finite
    // range in a zone with a grid, in the grid; anything else, in the list. Call this after a
    // change to any of those inputs, or searches will look for the light in the wrong place.
    CIGrLightZone* zone = light->m_zone;
    if (!light->m_enabled) {
        zone->m_lights.Unlink(light);
        if (light->IsOmni() && zone->m_partition)
            PartitionRemove(zone->m_partition, light);
        return;
    }
    // An infinite range has no circle to index, so such a light stays in the list and is tested on
    // every search of the zone.
    if (light->IsOmni() && zone->m_partition && light->m_farDistance != UNATTENUATING_NEAR_DIST) {
        zone->m_lights.Unlink(light);
        // The grid covers only x and y; height is left to Touches.
        PartitionUpdateCircle(zone->m_partition, light, light->m_position[0], light->m_position[1],
                              light->m_farDistance);
        return;
    }
    // Reached, for example, when a range goes from finite to infinite: the light leaves the grid
    // before it joins the list, so that a search does not count it twice.
    if (light->IsOmni() && zone->m_partition)
        PartitionRemove(zone->m_partition, light);
    if (light->IsOmni())
        zone->m_lights.LinkTail(light);
    else
        zone->m_lights.LinkHead(light);
}

// An infinite near distance means the light reaches everything. Directional lights keep that
// default, so the direction stored in their m_position is not taken for a point here.
bool Touches(const CIGrLight* light, const GrBound& bound) {
    if (light->m_nearDistance == UNATTENUATING_NEAR_DIST)
        return true;
    // The range is tested as a box, a little larger than the true sphere. A light at (10, 0, 0)
    // with range 5 gives x from 5 to 15 and y and z from -5 to 5.
    const float r = light->m_farDistance;
    const float3 mn = {light->m_position[0] - r, light->m_position[1] - r, light->m_position[2] - r};
    const float3 mx = {light->m_position[0] + r, light->m_position[1] + r, light->m_position[2] + r};
    return GrBoundOverlapsBox(bound, mn, mx) != 0;
}

// A slot for the light on the device; GR_LIGHT_NO_SLOT when every free slot
// is used by the batch already.
u32 SlotFor(u32 deviceId, CIGrLight* light, u32 batchMask) {
    u32 slot = light->m_slot;
    // The device already has this light's current values, so no command is needed; the slot only
    // becomes the most recently used.
    if (slot < GR_LIGHT_SLOTS && s_slots.light[slot] == light) {
        s_slots.Move(slot, true);
        return slot;
    }
    // If the remembered slot is empty the light takes it back; otherwise the search below picks
    // one.
    if (!(slot < GR_LIGHT_SLOTS && !s_slots.light[slot])) {
        slot = GR_LIGHT_NO_SLOT;
        // Takes the least recently used slot outside the batch, since the batch's earlier draws
        // refer to their slots by number. With order 0, 1, 2 and batchMask 0x3 the choice is slot
        // 2. The light that loses its slot is not told: its next search fails the holder test
        // above and sends it again.
        for (u32 k = 0; k < GR_LIGHT_SLOTS; ++k)
            if (!(batchMask & (1u << s_slots.order[k]))) {
                slot = s_slots.order[k];
                break;
            }
        if (slot == GR_LIGHT_NO_SLOT)
            return slot;
    }
    s_slots.light[slot] = light;
    s_slots.Move(slot, true);
    auto* cmd = static_cast<DdiCmdSetLight*>(IGrDeviceAllocCommandById(deviceId, GR_QUEUE_RENDER, sizeof(DdiCmdSetLight)));
    cmd->hdr.id = DDI_CMD_SET_LIGHT;
    cmd->slot = slot;
    // Copies from m_type through m_farDistance in one go, so those members of CIGrLight must stay
    // adjacent and in the command's order. m_enabled and m_slot lie after the copied words.
    std::memcpy(&cmd->type, &light->m_type, 12 * sizeof(u32));
    light->m_slot = slot;
    return slot;
}

// The bit goes into the draw's mask and into the batch's, which protects the slot from reuse by
// later lights. On failure the bits of lights taken earlier stay set in both masks.
bool Take(u32 deviceId, CIGrLight* light, u32* lightMask, u32* batchMask, u32* count) {
    const u32 slot = SlotFor(deviceId, light, *batchMask);
    if (slot == GR_LIGHT_NO_SLOT)
        return false;
    *lightMask |= 1u << slot;
    *batchMask |= 1u << slot;
    ++*count;
    return true;
}

// Tests the zone's list first, then the grid cells under the draw. It stops with false at the
// first light that gets no slot, leaving the too-many flag and the frame maximum untouched.
bool SearchZone(u32 deviceId, CIGrLightZone* zone, const GrBound& bound, bool omniAllowed, u32* lightMask,
                u32* batchMask, bool* tooMany) {
    u32 count = 0;
    for (CIGrLight* light = zone->m_lights.Head(); light; light = zone->m_lights.Next(light)) {
        // Place keeps finite omni lights of a zone with a grid out of the list; one found here
        // would mean that a change was not followed by Place.
        if (light->IsOmni() && zone->m_partition)
            ASSERTMSG(light->GetFarDist() == UNATTENUATING_NEAR_DIST,
                      "!light->IsOmni() || light->GetFarDist() == UNATTENUATING_NEAR_DIST");
        if (!Touches(light, bound) || (light->IsOmni() && !omniAllowed))
            continue;
        if (!Take(deviceId, light, lightMask, batchMask, &count))
            return false;
    }
    // The grid holds omni lights only, so it is skipped whole when they are not allowed.
    if (zone->m_partition && omniAllowed) {
        CPartition* grid = zone->m_partition;
        const float r = bound.m_sphereRadius;
        Rect4u cells;
        // The square around the draw's sphere, seen from above: centre (10, 20) with radius 3
        // covers x 7 to 13 and y 17 to 23.
        PartitionCellRange(grid, &cells, WorldRect{bound.centre.x - r, bound.centre.y - r, bound.centre.x + r,
                                                   bound.centre.y + r});
        grid->m_result.SetCount(0);
        PartitionQuery(grid, cells);
        // A light has a tag in each cell it covers. The new stamp marks lights already met in this
        // query, so one lying in four cells is collected once.
        const u32 stamp = ++grid->m_queryStamp;
        TArray<CIGrLight*, 64>& collected = Collected();
        collected.SetCount(0);
        for (Cell* cell : grid->m_result)
            for (Tag* tag = cell->head; tag; tag = tag->cellNext) {
                auto* light = static_cast<CIGrLight*>(tag->object);
                if (light->m_partitionEntry.queryStamp != stamp) {
                    light->m_partitionEntry.queryStamp = stamp;
                    collected.Add(light);
                }
            }
        grid->m_result.SetCount(0);
        for (CIGrLight* light : collected) {
            // Sharing a cell only means being near, so the box test, now with height, decides.
            if (!Touches(light, bound))
                continue;
            if (!Take(deviceId, light, lightMask, batchMask, &count))
                return false;
        }
    }
    // The count is per zone: nine lights in one zone set the flag, while eight in each of two
    // zones do not. The flag is only ever set here, never cleared.
    if (count > GR_LIGHTS_PER_ZONE_LIMIT)
        *tooMany = true;
    if (count > s_frameMax)
        s_frameMax = count;
    return true;
}

// Maps a byte of 255 at intensity 1 to 1.0. Nothing is clamped, so 255 at intensity 2 gives 2.0.
void Channels(float out[3], const u8 color[3], float intensity) {
    for (u32 i = 0; i < 3; ++i)
        out[i] = float(color[i]) * intensity / 255.0f;
}

HGrLight MakeHandle(CIGrLight* light) {
    return HandleCreate(light, HANDLE_TYPE_LIGHT, HANDLE_KEY_LIGHT, nullptr, nullptr);
}

// Made on first need. When its last light goes, the destructor clears the pointer and a later call
// makes a new zone.
CIGrLightZone* DefaultZone() {
    if (!s_defaultZone) {
        // Held by its lights: the zone goes with the last of them.
        s_defaultZone = new CIGrLightZone(0);
        if (!s_currentZone)
            s_currentZone = s_defaultZone;
    }
    return s_defaultZone;
}

CIGrLight* CreateIn(CIGrLightZone* zone, u32 type, const u8 color[3], float intensity) {
    ASSERTMSG(type < GR_LIGHTTYPES, "type < GR_LIGHTTYPES");
    float diffuse[3];
    Channels(diffuse, color, intensity);
    // A new light is enabled with an infinite range, so even in a zone with a grid it starts in
    // the list, until GrLightSetRange gives an omni light a finite one.
    auto* light = new CIGrLight(zone, type, diffuse);
    Place(light);
    return light;
}

// Matches the signature the sort code expects, which knows zones only as CRefObject. The casts are
// unchecked, so both must be light zones or null.
bool SearchAdapter(u32 deviceId, CRefObject* zone1, CRefObject* zone2, const GrBound& bound, bool omniAllowed,
                   u32* lightMask, u32* batchMask, bool* tooMany) {
    return IGrLightSearch(deviceId, static_cast<CIGrLightZone*>(zone1), static_cast<CIGrLightZone*>(zone2), bound,
                          omniAllowed, lightMask, batchMask, tooMany);
}

}  // namespace

CIGrLight::CIGrLight(CIGrLightZone* zone, u32 type, const float diffuse[3]) : m_zone(zone), m_type(type) {
    // Keeps the zone alive as long as the light, whose destructor still uses it.
    zone->AddRef();
    std::memcpy(m_diffuse, diffuse, sizeof(m_diffuse));
    PartitionEntryInit(&m_partitionEntry);
}

CIGrLight::~CIGrLight() {
    // The slot table holds no reference, so the entry must go before the memory does.
    InvalidateSlot(this);
    m_zone->m_lights.Unlink(this);
    if (m_zone->m_partition)
        PartitionRemove(m_zone->m_partition, this);
    // Last, because this may destroy the zone that the lines above use. A copy owned by its zone
    // gave its reference back when it was made.
    if (!m_ownedByZone)
        m_zone->Release();
}

CIGrLightZone::CIGrLightZone(u32 flags) : m_lights(LIST_LINK_OFFSET(CIGrLight, m_zoneLink)), m_flags(flags) {}

CIGrLightZone::~CIGrLightZone() {
    // Released while the list and grid still exist, since a light's destructor removes it from
    // both.
    for (CIGrLight* light : m_ownedLights)
        light->Release();
    if (m_partition) {
        PartitionDestroy(m_partition);
        delete m_partition;
    }
    // The current zone is settled before the default pointer is cleared: losing another zone falls
    // back to the default, losing the default itself leaves both null.
    if (s_currentZone == this)
        s_currentZone = s_defaultZone == this ? nullptr : s_defaultZone;
    if (s_defaultZone == this)
        s_defaultZone = nullptr;
}

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

CIGrLight* IGrLightFromHandle(HGrLight light) {
    CIGrLight* ptr = HandleGetAs<CIGrLight>(light, HANDLE_KEY_LIGHT);
    ASSERTMSG(ptr, "ptr");
    return ptr;
}

CIGrLightZone* IGrLightZoneFromHandle(HGrLightZone zone) {
    CIGrLightZone* ptr = HandleGetAs<CIGrLightZone>(zone, HANDLE_KEY_LIGHT_ZONE);
    ASSERTMSG(ptr, "zonePtr");
    return ptr;
}

HGrLight GrLightCreate(u32 type, const u8 color[3], float intensity) {
    ASSERTMSG(type < GR_LIGHTTYPES, "type < GR_LIGHTTYPES");
    return MakeHandle(CreateIn(DefaultZone(), type, color, intensity));
}

HGrLight GrLightCreateInZone(HGrLightZone zone, u32 type, const u8 color[3], float intensity) {
    ASSERTMSG(type < GR_LIGHTTYPES, "type < GR_LIGHTTYPES");
    return MakeHandle(CreateIn(IGrLightZoneFromHandle(zone), type, color, intensity));
}

CIGrLightZone* IGrModelGetOwnLightZone(CIGrModel* model) {
    if (!model->m_ownLightZone) {
        model->m_ownLightZone = new CIGrLightZone(0);
        // The model's own reference, which keeps the zone when it has no lights.
        model->m_ownLightZone->AddRef();
    }
    return static_cast<CIGrLightZone*>(model->m_ownLightZone);
}

HGrLight GrLightCreateForModel(HGrModel model, u32 type, const u8 color[3], float intensity) {
    ASSERTMSG(type < GR_LIGHTTYPES, "type < GR_LIGHTTYPES");
    CIGrModel* modelPtr = IGrModelFromHandle(model);
    ASSERTMSG(modelPtr, "modelPtr");
    return MakeHandle(CreateIn(IGrModelGetOwnLightZone(modelPtr), type, color, intensity));
}

HGrLight GrLightDuplicate(HGrLight light) {
    CIGrLight* old = HandleGetAs<CIGrLight>(light, HANDLE_KEY_LIGHT);
    ASSERTMSG(old, "oldPtr");
    auto* copy = new CIGrLight(old->m_zone, old->m_type, old->m_diffuse);
    std::memcpy(&copy->m_type, &old->m_type, 12 * sizeof(u32));
    // Only a hint: a slot held by the old light still names that light, so the copy gets a slot
    // and a command of its own at its first search.
    copy->m_slot = old->m_slot;
    Place(copy);
    return MakeHandle(copy);
}

void GrLightSetColor(HGrLight light, const u8 color[3], float intensity) {
    CIGrLight* ptr = IGrLightFromHandle(light);
    Channels(ptr->m_diffuse, color, intensity);
    // Colour has no part in placement, so emptying the slot is enough and Place is not called.
    InvalidateSlot(ptr);
}

void GrLightSetAmbient(HGrLight light, const u8 color[3], float intensity) {
    CIGrLight* ptr = IGrLightFromHandle(light);
    Channels(ptr->m_ambient, color, intensity);
    InvalidateSlot(ptr);
}

void GrLightSetDirection(HGrLight light, const float3& direction, bool inWorldSpace) {
    CIGrLight* ptr = IGrLightFromHandle(light);
    ASSERTMSG(ptr->m_type == GR_LIGHT_DIRECTIONAL, "m_type == GR_LIGHT_DIRECTIONAL");
    float3 d = direction;
    // Uses the world transform current at the time of the call; later changes to the transform do
    // not turn the light.
    if (inWorldSpace)
        GrMatrixRotateVector(IGrTransformGetCurrent(GR_TRANSFORM_WORLD), &d, &direction);
    MathVec3NormalizeSelf(&d);
    ptr->m_position[0] = d.x;
    ptr->m_position[1] = d.y;
    ptr->m_position[2] = d.z;
    InvalidateSlot(ptr);
}

void GrLightSetPosition(HGrLight light, const float3& position, bool inWorldSpace) {
    CIGrLight* ptr = IGrLightFromHandle(light);
    ASSERTMSG(ptr->m_type != GR_LIGHT_DIRECTIONAL, "m_type != GR_LIGHT_DIRECTIONAL");
    float3 p = position;
    if (inWorldSpace)
        GrMatrixTransformPoint(IGrTransformGetCurrent(GR_TRANSFORM_WORLD), &p, &position);
    // Compared after the transform, so setting the same place again costs neither a command nor a
    // grid update.
    if (p.x == ptr->m_position[0] && p.y == ptr->m_position[1] && p.z == ptr->m_position[2])
        return;
    ptr->m_position[0] = p.x;
    ptr->m_position[1] = p.y;
    ptr->m_position[2] = p.z;
    InvalidateSlot(ptr);
    Place(ptr);
}

void GrLightSetRange(HGrLight light, float nearDistance, float farDistance) {
    CIGrLight* ptr = IGrLightFromHandle(light);
    ASSERTMSG(ptr->m_type != GR_LIGHT_DIRECTIONAL, "m_type != GR_LIGHT_DIRECTIONAL");
    if (nearDistance == ptr->m_nearDistance && farDistance == ptr->m_farDistance)
        return;
    ptr->m_nearDistance = nearDistance;
    ptr->m_farDistance = farDistance;
    InvalidateSlot(ptr);
    // The far distance also chooses the structure: in a zone with a grid, going from infinite to
    // 50 moves an omni light from list to grid, and back again on the way out.
    Place(ptr);
}

static void SetEnabled(HGrLight light, u32 enabled) {
    CIGrLight* ptr = IGrLightFromHandle(light);
    if (ptr->m_enabled == enabled)
        return;
    ptr->m_enabled = enabled;
    // A disabled light leaves both list and grid, so searches do not meet it at all, and its slot
    // becomes the first to be reused.
    Place(ptr);
    InvalidateSlot(ptr);
}

void GrLightEnable(HGrLight light) { SetEnabled(light, 1); }
void GrLightDisable(HGrLight light) { SetEnabled(light, 0); }

HGrLightZone GrLightZoneCreate(u32 flags) {
    return HandleCreate(new CIGrLightZone(flags), HANDLE_TYPE_LIGHT_ZONE, HANDLE_KEY_LIGHT_ZONE, nullptr, nullptr);
}

void GrLightZoneSetCurrent(HGrLightZone zone) { s_currentZone = IGrLightZoneFromHandle(zone); }

// The default zone may not exist yet. The current zone is then null until DefaultZone makes one
// and sets both.
void GrLightZoneResetCurrent() { s_currentZone = s_defaultZone; }

static void SetPartition(CIGrLightZone* zone, const WorldRect& rect, u32 chunkSize) {
    if (zone->m_partition) {
        PartitionDestroy(zone->m_partition);
        delete zone->m_partition;
    }
    zone->m_partition = new CPartition;
    PartitionInit(zone->m_partition);
    // Tells the grid where its entry sits inside a light; needed before the first light is placed.
    zone->m_partition->m_entryOffset = LIST_LINK_OFFSET(CIGrLight, m_partitionEntry);
    PartitionCreate(zone->m_partition, rect, chunkSize);
    // Kept so that a duplicate of the zone can build an equal grid.
    zone->m_chunkSize = chunkSize;
    zone->m_rect = rect;
    // Lights of the old partition and qualifying lights of the list move in.
    for (CIGrLight* light = zone->m_lights.Head(); light;) {
        // Read first, because Place unlinks a light that moves to the grid.
        CIGrLight* next = zone->m_lights.Next(light);
        PartitionEntryInit(&light->m_partitionEntry);
        if (light->IsOmni() && light->m_enabled && light->m_farDistance != UNATTENUATING_NEAR_DIST)
            Place(light);
        light = next;
    }
}

void GrLightZoneSetPartition(HGrLightZone zone, const float4& rectangle, u32 chunkSize) {
    // A null handle means the default zone, which is made if necessary.
    CIGrLightZone* ptr = zone ? IGrLightZoneFromHandle(zone) : DefaultZone();
    // Lights in the old partition go back to the list first.
    if (ptr->m_partition) {
        // Collected before any is removed, since removal changes the tag lists being walked. A
        // light with tags in several cells is added once.
        TArray<CIGrLight*, 64> moved;
        CPartition* grid = ptr->m_partition;
        for (Cell& cell : grid->m_cells)
            for (Tag* tag = cell.head; tag; tag = tag->cellNext) {
                auto* light = static_cast<CIGrLight*>(tag->object);
                bool seen = false;
                for (CIGrLight* m : moved)
                    seen |= m == light;
                if (!seen)
                    moved.Add(light);
            }
        for (CIGrLight* light : moved) {
            PartitionRemove(grid, light);
            // Back in the list, where SetPartition's pass finds the lights and moves them into the
            // new grid.
            ptr->m_lights.LinkTail(light);
        }
    }
    SetPartition(ptr, WorldRect{rectangle.x, rectangle.y, rectangle.z, rectangle.w}, chunkSize);
}

// Returns the copy with one reference, which the caller must release. The grid is built before the
// lights are copied, so that Place can put finite omni lights straight into it.
CIGrLightZone* IGrLightZoneDuplicate(CIGrLightZone* zone) {
    auto* copy = new CIGrLightZone(zone->m_flags);
    // Also keeps the copy alive while copyLight gives back the reference each new light takes on
    // it.
    copy->AddRef();
    if (zone->m_partition)
        SetPartition(copy, zone->m_rect, zone->m_chunkSize);
    auto copyLight = [copy](const CIGrLight* light) {
        auto* l = new CIGrLight(copy, light->m_type, light->m_diffuse);
        std::memcpy(&l->m_type, &light->m_type, 12 * sizeof(u32));
        l->m_slot = light->m_slot;
        // With references both ways, zone and light would keep each other alive for good. The flag
        // tells the light's destructor that its reference is already returned.
        l->m_ownedByZone = true;
        copy->Release();  // the zone holds its copies, not the other way round
        l->AddRef();
        copy->m_ownedLights.Add(l);
        Place(l);
    };
    for (const CIGrLight* light = zone->m_lights.Head(); light; light = zone->m_lights.Next(light))
        copyLight(light);
    if (zone->m_partition) {
        TArray<const CIGrLight*, 64> seen;
        for (Cell& cell : zone->m_partition->m_cells)
            for (Tag* tag = cell.head; tag; tag = tag->cellNext) {
                const auto* light = static_cast<const CIGrLight*>(tag->object);
                bool met = false;
                for (const CIGrLight* s : seen)
                    met |= s == light;
                if (!met) {
                    seen.Add(light);
                    copyLight(light);
                }
            }
    }
    return copy;
}

HGrLightZone GrLightZoneDuplicate(HGrLightZone zone) {
    CIGrLightZone* copy = IGrLightZoneDuplicate(IGrLightZoneFromHandle(zone));
    HGrLightZone h = HandleCreate(copy, HANDLE_TYPE_LIGHT_ZONE, HANDLE_KEY_LIGHT_ZONE, nullptr, nullptr);
    // Drops the reference the duplication returned, once the handle exists.
    copy->Release();
    return h;
}

void GrLightSetGlobalAmbient(const u8 color[3], float intensity) {
    u32 packed = 0;
    for (u32 i = 0; i < 3; ++i) {
        float v = std::round(float(color[i]) * intensity);
        // Clamped before the conversion, as a negative or too large float has no defined u32
        // value. The first channel goes in the low byte: (255, 128, 0) at intensity 0.5 gives 128,
        // 64 and 0, packed as 0x4080.
        v = v > 255 ? 255 : (v < 0 ? 0 : v);
        packed |= u32(v) << (8 * i);
    }
    s_globalAmbient = packed;
}

// ---------------------------------------------------------------------------
// Renderer hooks
// ---------------------------------------------------------------------------

u32 IGrLightGetGlobalAmbient() { return s_globalAmbient; }
CIGrLightZone* IGrLightGetCurrentZone() { return s_currentZone; }
CIGrLightZone* IGrLightGetDefaultZone() { return s_defaultZone; }
const CIGrLight* IGrLightGetSlot(u32 slot) { return slot < GR_LIGHT_SLOTS ? s_slots.light[slot] : nullptr; }
u32 IGrLightGetFrameMax() { return s_frameMax; }

// Searches zone2, then zone1 or the current zone, then the default zone. Only lightMask is cleared
// here; batchMask and tooMany build up over calls, so the caller resets them when a batch starts.
bool IGrLightSearch(u32 deviceId, CIGrLightZone* zone1, CIGrLightZone* zone2, const GrBound& bound, bool omniAllowed,
                    u32* lightMask, u32* batchMask, bool* tooMany) {
    if (deviceId != s_slotDevice) {
        IGrLightForgetSlots(s_slotDevice);
        // Set after the call above, which resets it.
        s_slotDevice = deviceId;
    }
    *lightMask = 0;
    if (zone2 && !SearchZone(deviceId, zone2, bound, omniAllowed, lightMask, batchMask, tooMany))
        return false;
    CIGrLightZone* zone = zone1 ? zone1 : s_currentZone;
    if (!zone)
        return true;
    if (!SearchZone(deviceId, zone, bound, omniAllowed, lightMask, batchMask, tooMany))
        return false;
    // The default zone is skipped if it was just searched, does not exist, or the zone is
    // exclusive. An exclusive flag on zone2 has no effect here.
    if (zone == s_defaultZone || (zone->m_flags & GR_LIGHT_ZONE_EXCLUSIVE) || !s_defaultZone)
        return true;
    return SearchZone(deviceId, s_defaultZone, bound, omniAllowed, lightMask, batchMask, tooMany);
}

// Clears the whole table whichever device is passed. Lights keep their slot numbers and the use
// order stays, so a light often returns to its old slot, but with a new command.
void IGrLightForgetSlots(u32) {
    for (u32 k = GR_LIGHT_SLOTS; k-- > 0;)
        s_slots.light[s_slots.order[k]] = nullptr;
    s_slotDevice = ~0u;
}

void IGrLightEndFrame() {
    GrPerfAddCounter(GR_COUNTER_LIGHTS_MAX, s_frameMax);
    s_frameMax = 0;
}

void GrLightInstall(u32 (*random)()) {
    // Reads the installed services and writes them back with two hooks changed, so that the others
    // stay as they were.
    GrServices services = GrServicesGet();
    services.lightEndFrame = IGrLightEndFrame;
    services.lightForgetSlots = IGrLightForgetSlots;
    GrServicesSet(&services);
    GrSortLighting lighting = {SearchAdapter, IGrLightGetGlobalAmbient, nullptr};
    lighting.random = random;
    GrSortSetLighting(&lighting);
}
