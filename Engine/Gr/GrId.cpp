// Id tables, typed lookups, device residency records and the notices built on
// them.
#include "Engine/Gr/GrId.h"

#include <new>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Engine/Gr/GrServices.h"
#include "Engine/Gr/Img/ImgFmt.h"

namespace {

// One table per id type, so the same id number can be live in two types at once; an id means
// something only together with its type.
IdMgrTable s_tables[DDI_IDS];

// One bit per id: id 37 lies in word 37 >> 5 = 1, at bit 37 & 31 = 5.
typedef TArray<u32, 64> GrIdBitmap;

// Must be set through IGrIdSetCommandAlloc before the first notice goes out, as AllocCommand
// asserts on it.
FGrIdAllocCommand s_allocCommand = nullptr;

void* AllocCommand(u32 deviceId, u32 queue, u32 bytes) {
    ASSERTMSG(s_allocCommand, "s_allocCommand");
    return s_allocCommand(deviceId, queue, bytes);
}

// What one device holds, a bitmap per id type, and which textures it has been asked to use since
// the last GrIdClearUsed.
struct GrIdDeviceRecord {
    GrIdBitmap resident[DDI_IDS];
    GrIdBitmap used;        // texture data ids used this frame
    // Counts bits of used going from clear to set. GrIdUnmarkUsed does not lower it, so an id
    // unmarked and then marked again counts twice.
    u32        newlyUsed = 0;
};

TArray<GrIdDeviceRecord*, 64> s_devices;  // index = device id; index 0 unused
// Set by the first DdiIdMarkResident of a type on some device and not reset. While false, notices
// of that type return without walking the devices.
bool s_everResident[DDI_IDS];

// Null both for an id past the end of the table and for a device whose record has not been made
// yet, so read-only callers create nothing.
GrIdDeviceRecord* FindRecord(u32 deviceId) {
    return deviceId < s_devices.Count() ? s_devices[deviceId] : nullptr;
}

GrIdDeviceRecord* MakeRecord(u32 deviceId) {
    if (deviceId >= s_devices.Count())
        s_devices.GrowCount(deviceId + 1, true);
    // A reference to the slot, so that the new record is stored in the table itself. Growing first
    // matters: a later growth could move the slots.
    GrIdDeviceRecord*& record = s_devices[deviceId];
    if (!record)
        record = new (MEMALLOC(sizeof(GrIdDeviceRecord))) GrIdDeviceRecord;
    return record;
}

bool BitTest(const GrIdBitmap& bitmap, u32 id) {
    const u32 word = id >> 5;
    return word < bitmap.Count() && (bitmap[word] >> (id & 31)) & 1u;
}

// Sets the bit (growing with zero words); true when it was clear.
bool BitSet(GrIdBitmap* bitmap, u32 id) {
    const u32 word = id >> 5;
    // Runs on every call, also when the bitmap is already long enough, and must come before the
    // indexing below.
    bitmap->GrowCount(word + 1, true);
    const u32 bit = 1u << (id & 31);
    const bool wasClear = !((*bitmap)[word] & bit);
    (*bitmap)[word] |= bit;
    return wasClear;
}

// Clears the bit and returns true when it was set. A word past the end counts as clear, so the
// bitmap does not grow here.
bool BitClear(GrIdBitmap* bitmap, u32 id) {
    const u32 word = id >> 5;
    if (word >= bitmap->Count())
        return false;
    const u32 bit = 1u << (id & 31);
    const bool wasSet = (*bitmap)[word] & bit;
    (*bitmap)[word] &= ~bit;
    return wasSet;
}

// Empties the record but keeps it allocated and in s_devices, so a later MakeRecord for the same
// device id takes it up again.
void FreeRecord(GrIdDeviceRecord* record) {
    for (GrIdBitmap& bitmap : record->resident)
        bitmap.Free();
    record->used.Free();
    record->newlyUsed = 0;
}

// Exit-time destroyer of the device records.
struct CGrIdRecordsDestroyer {
    // Declared after s_devices, hence destroyed before it: the table is still alive when the
    // records it points to are freed.
    ~CGrIdRecordsDestroyer() { GrIdDeviceTablesDestroy(); }
} s_recordsDestroyer;

}  // namespace

// ---------------------------------------------------------------------------
// Id objects
// ---------------------------------------------------------------------------

CIGrIdObject::CIGrIdObject(u32 type) : m_id(DDI_INVALID_ID), m_type(type) {
    ASSERTMSG(type < DDI_IDS, "type < DDI_IDS");
    // The table holds this pointer from here on, before the derived constructor has run.
    m_id = i32(IdMgrAlloc(&s_tables[type], this));
}

CIGrIdObject::~CIGrIdObject() {
    // Id and type are either both valid or both invalid. ReleaseId resets the two together, so an
    // object that gave up its id early passes and is not released twice.
    ASSERTMSG((m_id != DDI_INVALID_ID) == (m_type < DDI_IDS), "(m_id != DDI_INVALID_ID) == (m_type < DDI_IDS)");
    if (m_id != DDI_INVALID_ID)
        ReleaseId();
}

// Fetches the table slot for writing (second argument 1), since releasing the id stores null
// there.
void CIGrIdObject::PrefetchId() const {
    if (m_id != DDI_INVALID_ID && m_type < DDI_IDS)
        __builtin_prefetch(&s_tables[m_type].objects[u32(m_id)], 1);
}

void CIGrIdObject::ReleaseId() {
    ASSERTMSG(m_id != DDI_INVALID_ID && m_type < DDI_IDS, "m_id != DDI_INVALID_ID");
    // The notice goes first: once freed, the id can be handed to a new object, which must not
    // inherit the resident bits of this one.
    GrIdNotifyRelease(m_type, u32(m_id));
    IdMgrFree(&s_tables[m_type], u32(m_id));
    m_id = DDI_INVALID_ID;
    m_type = DDI_IDS;
}

// ---------------------------------------------------------------------------
// Tables
// ---------------------------------------------------------------------------

IdMgrTable* IdMgrGetTable(u32 type) {
    ASSERTMSG(type < DDI_IDS, "type < DDI_IDS");
    return &s_tables[type];
}

// Freed ids are reused before the table grows. In a new table the first object gets id 1, after
// the null entry 0; if it is freed, the next object gets 1 again.
u32 IdMgrAlloc(IdMgrTable* table, CIGrIdObject* object) {
    ASSERTMSG(object, "object");
    if (!table->objects.Count())
        table->objects.Add(nullptr);  // the permanent null entry 0
    if (table->freeIds.Count()) {
        const u32 id = table->freeIds.Pop();
        table->objects[id] = object;
        return id;
    }
    return table->objects.Add(object);
}

void IdMgrFree(IdMgrTable* table, u32 id) {
    ASSERTMSG(id && id < table->objects.Count(), "id < m_objects.Count()");
    // Catches a double free, which would put the id on the free list twice and give it to two
    // objects.
    ASSERTMSG(table->objects[id], "m_objects[id]");
    table->objects[id] = nullptr;
    table->freeIds.Add(id);
}

// Id 0 reads as no object without complaint, while any other id must be live. Use IdMgrIsValid to
// ask about an id that may be stale.
CIGrIdObject* IdMgrLookup(IdMgrTable* table, u32 id) {
    if (!id)
        return nullptr;
    ASSERTMSG(id < table->objects.Count(), "id < m_objects.Count()");
    ASSERTMSG(table->objects[id], "m_objects[id]");
    return table->objects[id];
}

bool IdMgrIsValid(u32 type, u32 id) {
    ASSERTMSG(type < DDI_IDS, "type < DDI_IDS");
    const IdMgrTable& table = s_tables[type];
    // Id 0 is false too, through the permanent null entry.
    return id < table.objects.Count() && table.objects[id];
}

// Geosets and dynamic sets share one key, so the key alone cannot tell them apart;
// IGrIdObjectFromHandle compares the object's own type as well. Types without a key here give 0.
u32 GrIdGetHandleKey(u32 type) {
    switch (type) {
        case DDI_ID_DEVICE:    return HANDLE_KEY_DEVICE;
        case DDI_ID_DYNASET:   return HANDLE_KEY_GEOSET;
        case DDI_ID_GEOSET:    return HANDLE_KEY_GEOSET;
        case DDI_ID_MODEL:     return HANDLE_KEY_MODEL;
        case DDI_ID_PERFGRAPH: return HANDLE_KEY_PERF_GRAPH;
        default:               return 0;
    }
}

CIGrIdObject* IGrIdObjectFromId(u32 type, u32 id) {
    ASSERTMSG(type < DDI_IDS, "type < DDI_IDS");
    IdMgrTable& table = s_tables[type];
    // A freed or out-of-range id reads as "no object" so that it gets the
    // logged line before the check fails.
    CIGrIdObject* ptr = id < table.objects.Count() ? table.objects[id] : nullptr;
    if (!ptr) {
        LogPrintf(LOG_ERROR, "Dereferenced id object of type %u is null.\n", type);
        ASSERTMSG(ptr, "ptr");
        return nullptr;
    }
    ASSERTMSG(ptr->m_type == type, "ptr->m_type == type");
    return ptr;
}

CIGrIdObject* IGrIdObjectFromHandle(u32 type, HHandle handle) {
    ASSERTMSG(type < DDI_IDS, "type < DDI_IDS");
    CIGrIdObject* ptr = static_cast<CIGrIdObject*>(HandleGet(handle, GrIdGetHandleKey(type)));
    ASSERTMSG(ptr, "ptr");
    if (ptr && ptr->m_type != type) {
        LogPrintf(LOG_ERROR, "Unexpected type on id object.  Expected %u, got %u.\n", type, ptr->m_type);
        ASSERTMSG(ptr->m_type == type, "ptr->m_type == type");
    }
    return ptr;
}

// ---------------------------------------------------------------------------
// Residency and use
// ---------------------------------------------------------------------------

void DdiIdMarkResident(u32 deviceId, u32 type, u32 id) {
    ASSERTMSG(type < DDI_IDS, "type < DDI_IDS");
    // Makes the device record if there is none; GrIdNotifyRelease later clears this bit.
    BitSet(&MakeRecord(deviceId)->resident[type], id);
    s_everResident[type] = true;
}

void IGrIdSetCommandAlloc(FGrIdAllocCommand alloc) { s_allocCommand = alloc; }

bool GrIdIsResident(u32 deviceId, u32 type, u32 id) {
    ASSERTMSG(type < DDI_IDS, "type < DDI_IDS");
    const GrIdDeviceRecord* record = FindRecord(deviceId);
    return record && BitTest(record->resident[type], id);
}

// Tells each device holding the id to drop it. The bit is cleared in the same step, so a second
// call for the id sends nothing until it is marked resident again.
void GrIdNotifyRelease(u32 type, u32 id) {
    ASSERTMSG(type < DDI_IDS, "type < DDI_IDS");
    if (!s_everResident[type])
        return;
    // Runs from the highest device id down to 1, leaving out the unused entry 0: a count of 3
    // visits 2, then 1, and a count of 0 or 1 visits none.
    for (u32 device = s_devices.Count(); device-- > 1;) {
        GrIdDeviceRecord* record = s_devices[device];
        if (!record || !BitClear(&record->resident[type], id))
            continue;
        auto* cmd = static_cast<DdiCmdReleaseId*>(
            AllocCommand(device, GR_QUEUE_RELEASE, sizeof(DdiCmdReleaseId)));
        cmd->hdr.id = DDI_CMD_RELEASE_ID;
        cmd->type = type;
        cmd->id = id;
    }
}

// Calls fn(device id) for each device, highest id first, whose resident
// bitmap of the type has the id.
template <typename F>
static void ForEachHolder(u32 type, u32 id, F fn) {
    if (!s_everResident[type])
        return;
    for (u32 device = s_devices.Count(); device-- > 1;) {
        GrIdDeviceRecord* record = s_devices[device];
        if (record && BitTest(record->resident[type], id))
            fn(device);
    }
}

// Devices that do not hold the texture get no command. Unlike a release, this leaves the resident
// bits as they are.
void GrIdNotifyTextureState(u32 textureId, u8 state) {
    ForEachHolder(DDI_ID_TEXTURE, textureId, [&](u32 device) {
        auto* cmd = static_cast<DdiCmdTextureState*>(
            AllocCommand(device, GR_QUEUE_RESOURCE, sizeof(DdiCmdTextureState)));
        cmd->hdr.id = DDI_CMD_TEXTURE_STATE;
        // Only the low byte is the writer's; the bytes above it are zeroed
        // so that no stale queue bytes travel.
        cmd->state = state;
        cmd->textureId = textureId;
    });
}

void GrIdNotifyTextureUpdate(u32 textureId, const u32 region[4]) {
    ForEachHolder(DDI_ID_TEXTURE, textureId, [&](u32 device) {
        auto* cmd = static_cast<DdiCmdTextureUpdate*>(
            AllocCommand(device, GR_QUEUE_RESOURCE, sizeof(DdiCmdTextureUpdate)));
        cmd->hdr.id = DDI_CMD_TEXTURE_UPDATE;
        cmd->textureId = textureId;
        // The region is read in the order x0, y0, x1, y1.
        cmd->x0 = region[0];
        cmd->y0 = region[1];
        cmd->x1 = region[2];
        cmd->y1 = region[3];
        cmd->pad = 0;
    });
}

void GrIdMarkUsed(u32 deviceId, const i32* ids, u32 count, u32 mask, float depth) {
    ASSERTMSG(depth >= 0, "depth >= 0");  // also refuses not-a-number
    GrIdDeviceRecord* record = MakeRecord(deviceId);
    for (u32 i = 0; i < count; ++i) {
        if (ids[i] == DDI_INVALID_ID)
            continue;
        // The mask selects entries only in lists of up to 31: with count 3 and mask 5, entries 0
        // and 2 are marked. Longer lists are taken whole, which also keeps the shift below the
        // width of the mask.
        if (count <= 31 && !((mask >> i) & 1u))
            continue;
        if (BitSet(&record->used, u32(ids[i])))
            ++record->newlyUsed;
    }
}

// Sends the whole used bitmap of the device as one command. The bits stay set until GrIdClearUsed,
// so flushing again before that sends them again.
void GrIdFlushUsed(u32 deviceId) {
    const GrIdDeviceRecord* record = FindRecord(deviceId);
    if (!record || !record->used.Count())
        return;
    const u32 words = record->used.Count();
    auto* cmd = static_cast<DdiCmdTexturesNeeded*>(
        AllocCommand(deviceId, GR_QUEUE_RESOURCE, DdiTexturesNeededBytes(words)));
    cmd->hdr.id = DDI_CMD_TEXTURES_NEEDED;
    cmd->count = words;
    // The bitmap words follow directly behind the command header.
    u32* out = reinterpret_cast<u32*>(cmd + 1);
    MemCopy(out, record->used.Ptr(), words * sizeof(u32));
    // Padding to 8 bytes: zero, never stale queue bytes.
    const u32 padWords = (DdiTexturesNeededBytes(words) - u32(sizeof(DdiCmdTexturesNeeded))) / 4 - words;
    // If the size leaves 16 bytes behind the header for 3 words, padWords is 16 / 4 - 3 = 1.
    for (u32 i = 0; i < padWords; ++i)
        out[words + i] = 0;
}

// Zeroes the words in place and keeps their count, so a later flush still sends the full length,
// even with no bit set.
void GrIdClearUsed(u32 deviceId) {
    GrIdDeviceRecord* record = FindRecord(deviceId);
    if (!record)
        return;
    if (record->used.Count())
        MemZero(record->used.Ptr(), record->used.Count() * sizeof(u32));
    record->newlyUsed = 0;
}

void GrIdUnmarkUsed(u32 deviceId, u32 id) {
    GrIdDeviceRecord* record = FindRecord(deviceId);
    if (record)
        BitClear(&record->used, id);
}

u32 GrIdGetNewlyUsedCount(u32 deviceId) {
    const GrIdDeviceRecord* record = FindRecord(deviceId);
    return record ? record->newlyUsed : 0;
}

// Forgets residency and use of the device without queueing commands.
void GrIdDeviceRelease(u32 deviceId) {
    if (GrIdDeviceRecord* record = FindRecord(deviceId))
        FreeRecord(record);
}

void GrIdDeviceTablesDestroy() {
    // Includes entry 0, unlike the notice loops, because MakeRecord does not refuse device id 0.
    for (u32 device = s_devices.Count(); device-- > 0;) {
        if (GrIdDeviceRecord* record = s_devices[device]) {
            // Explicit destructor call, matching the placement new in MakeRecord; the memory is
            // given back separately.
            record->~GrIdDeviceRecord();
            MemFree(record);
        }
    }
    // Leaves an empty table, so a repeated call does nothing and FindRecord returns null for each
    // device.
    s_devices.Free();
}

// ---------------------------------------------------------------------------
// Texture up-calls
// ---------------------------------------------------------------------------

static CIGrTextureData* TextureData(u32 textureId) {
    // The downcast relies on the type check in IGrIdObjectFromId.
    return static_cast<CIGrTextureData*>(IGrIdObjectFromId(DDI_ID_TEXTURE, textureId));
}

void DdiTextureReleaseBits(u32 textureId) { TextureData(textureId)->DiscardBits(); }

void DdiTextureGetInfo(u32 textureId, u32 dims[2], u32* levelCount, u32* flags) {
    TextureData(textureId)->GetInfo(dims, levelCount, flags);
}

// Attempt 0 reports the texture's own format; higher attempts ask for substitutes. When there is
// none, the result is false with GR_FORMATS and 0 bits, so a caller can count attempts up until it
// fails.
bool DdiTextureGetFormat(u32 textureId, u32 attempt, u32* format, u32* bitsPerPixel) {
    const u32 own = TextureData(textureId)->GetFormat();
    u32 chosen = own;
    if (attempt) {
        // Substitutes come from the texture code; without it none is known.
        const GrServices& services = GrServicesGet();
        chosen = services.textureGetFallbackFormat ? services.textureGetFallbackFormat(attempt, own) : u32(GR_FORMATS);
    }
    *format = chosen;
    if (chosen >= GR_FORMATS) {
        *format = GR_FORMATS;
        *bitsPerPixel = 0;
        return false;
    }
    *bitsPerPixel = ImgFmtGetBitCount(EGrFormat(chosen));
    return true;
}

u32 DdiTextureGetType(u32 textureId) { return TextureData(textureId)->GetType(); }

// Can be asked about a freed or out-of-range id, for which the other texture up-calls would
// assert.
bool DdiTextureIsValid(u32 textureId) { return IdMgrIsValid(DDI_ID_TEXTURE, textureId); }
