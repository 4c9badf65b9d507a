// Debug render modes: one object per mode from 2 to 5 holding plain
// materials that replace the material of every drawn submodel, the forced
// colour clears of the overdraw modes, and the overlay switch (command 16)
// queued whenever a mode is set.
#include "Engine/Gr/GrDebug.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrMat.h"
#include "Engine/Gr/GrPerfGraph.h"
#include "Engine/Gr/GrServices.h"
#include "Engine/Gr/GrTex2d.h"
#include "Engine/Gr/Img/ImgDxt.h"
#include "Engine/Gr/Img/ImgMem.h"

namespace {

constexpr u32 TEXOP_LOAD = 0, TEXOP_ADD = 3;
constexpr u32 TEXFLAG_MODULATE_COLOR = 0x22;
constexpr u32 TEXFLAG_WIREFRAME = 0x400000;
constexpr u32 SHADER_FLAG_TRANSLUCENT = 0x1000000;
constexpr u32 MATERIAL_SORT_TRI_ANY = 0x380000;

// A 4 x 4 "DXT1" texture of one colour, one level and no mip chain made for
// it (every sample reads the block's colour exactly).
CIGrTexture* SolidTexture(u32 argb) {
    ImgMemBlock bits = ImgMemAlloc(GR_FORMAT_DXT1, Coord2u{4, 4}, 1, nullptr);
    // A 4 x 4 DXT1 image is a single 8-byte block, so these two words are the whole texture.
    u32 block[2];
    ImgDxtSolidColorBlock(block, argb, false);
    MemCopy(bits[0], block, sizeof block);
    return IGrTextureCreate(bits, GR_FORMAT_DXT1, Coord2u{4, 4}, 1, 0x1020);
}

// Only the first layers entries of colors and ops are read. When flags is set, it needs one entry
// per layer too.
struct LayerTable {
    u32 layers;
    u32 colors[2];
    u32 ops[2];
    const u32* flags;  // null: no texture-flags array
};

class CIGrDebugSingleSlot : public CIGrDebug {
public:
    void SubstituteMaterial(u32, u32* shaderId, u32* shaderFlags, u32* collageId, u32* materialFlags) override {
        // The slot is chosen from the submodel's own flags, which ApplySlot then overwrites
        // through the same pointer, so the test has to come first.
        ApplySlot((*materialFlags & GR_MATERIAL_DISABLE_CULLING) ? 1 : 0, shaderId, shaderFlags, collageId,
                  materialFlags);
    }
};
class CIGrDebugOverdraw : public CIGrDebugSingleSlot {};
class CIGrDebugOverdrawWireframe : public CIGrDebugSingleSlot {};
class CIGrDebugUntextured : public CIGrDebugSingleSlot {};

// Eight slots: four categories, each with an even slot that keeps culling and an odd one that
// disables it.
class CIGrDebugCategories : public CIGrDebug {
public:
    void SubstituteMaterial(u32 sortOrder, u32* shaderId, u32* shaderFlags, u32* collageId,
                            u32* materialFlags) override {
        // The first match wins: a translucent submodel with any of the three sort bits set lands
        // in category 3, not 2. The occluder test applies only when neither flag test matches.
        const u32 category = (*materialFlags & MATERIAL_SORT_TRI_ANY)        ? 3
                             : (*shaderFlags & SHADER_FLAG_TRANSLUCENT)       ? 2
                             : sortOrder == GR_SORT_OPAQUE_OCCLUDER           ? 1
                                                                              : 0;
        const u32 culling = (*materialFlags & GR_MATERIAL_DISABLE_CULLING) ? 1 : 0;
        // A translucent submodel with culling disabled gives 2 * 2 + 1 = slot 5. This must agree
        // with the order of the colour table in IGrDebugCreate and with the odd-slot rule in
        // FillSlot.
        ApplySlot(2 * category + culling, shaderId, shaderFlags, collageId, materialFlags);
    }
};

// Builds the material of one slot and caches its render values, so that substitution during
// drawing is a plain copy. The caller sets m_slotCount, which has to cover each filled slot for
// ApplySlot to accept it and the destructor to release it.
void FillSlot(CIGrDebug* debug, u32 slot, const LayerTable& table) {
    CIGrTexture* textures[2] = {};
    // A second layer of the same colour shares the first texture and takes an extra reference, so
    // the loop at the end can release once per layer in either case.
    for (u32 i = 0; i < table.layers; ++i)
        textures[i] = (i > 0 && table.colors[i] == table.colors[0]) ? (textures[0]->AddRef(), textures[0])
                                                                     : SolidTexture(table.colors[i]);
    const i32 texArray[2] = {-1, -1};
    // Odd slots disable culling, matching the slot that SubstituteMaterial picks for submodels
    // drawn without culling.
    const u32 flags = (slot & 1) ? GR_MATERIAL_DISABLE_HAZE | GR_MATERIAL_DISABLE_CULLING : GR_MATERIAL_DISABLE_HAZE;
    CIGrMaterial* material = IGrMaterialCreateFromLayers(table.layers, textures, table.ops, table.flags, texArray,
                                                         flags, GR_SORT_DEFAULT);
    ASSERTMSG(material, "material");
    CIGrDebug::Slot& s = debug->m_slots[slot];
    // The slot takes over the reference from creation; the destructor gives it back.
    s.material = material;
    u32 sortOrder = 0;
    // The sort order is fetched but not stored: a substitution changes the shader, collage and
    // flags, while the submodel's sort order is only an input.
    IGrMaterialGetRenderInfo(material, &s.shaderId, &s.shaderFlags, &s.collageId, &s.materialFlags, &sortOrder);
    for (u32 i = 0; i < table.layers; ++i)
        textures[i]->Release();
}

}  // namespace

CIGrDebug::~CIGrDebug() {
    // Each slot below m_slotCount must hold a material, so the count may not exceed the slots that
    // were filled.
    for (u32 i = 0; i < m_slotCount; ++i) {
        ASSERTMSG(m_slots[i].material, "m_material");
        m_slots[i].material->Release();
    }
}

void CIGrDebug::ApplySlot(u32 slot, u32* shaderId, u32* shaderFlags, u32* collageId, u32* materialFlags) const {
    ASSERTMSG(slot < m_slotCount && m_slots[slot].material, "m_material");
    const Slot& s = m_slots[slot];
    *shaderId = s.shaderId;
    *shaderFlags = s.shaderFlags;
    *collageId = s.collageId;
    *materialFlags = s.materialFlags;
}

void IGrDebugQueueOverlay(u32 on) {
    const i32 device = IGrDeviceGetActiveId();
    if (device < 0) {
        LogPrintf(LOG_DEBUG, "Debug mode: no active device to show or hide the overlay on\n");
        return;
    }
    auto* cmd = static_cast<DdiCmdSetOverlay*>(
        IGrDeviceAllocCommandById(u32(device), GR_QUEUE_RESOURCE, sizeof(DdiCmdSetOverlay)));
    cmd->hdr.id = DDI_CMD_SET_OVERLAY;
    cmd->on = on;
    cmd->pad = 0;
}

CIGrDebug* IGrDebugCreate(u32 mode) {
    // Queued before the mode is examined, so modes that return null also switch the overlay: mode
    // 1 turns it on, mode 0 turns it off.
    IGrDebugQueueOverlay(mode == GR_DEBUG_PERFORMANCE ? 1 : 0);
    static const u32 untexturedFlags[2] = {TEXFLAG_MODULATE_COLOR, TEXFLAG_WIREFRAME};
    static const u32 wireFlags[2] = {0, TEXFLAG_WIREFRAME};
    static const u32 categoryFlags[1] = {TEXFLAG_MODULATE_COLOR};
    CIGrDebug* debug = nullptr;
    switch (mode) {
        case GR_DEBUG_OVERDRAW: {
            debug = new CIGrDebugOverdraw;
            // Makes IGrDebugAdjustClear add a colour clear. The untextured and category modes
            // leave this at 0 and keep the caller's clears as they are.
            debug->m_forceClear = 1;
            debug->m_slotCount = 2;
            const LayerTable table = {1, {0xFF202020, 0}, {TEXOP_ADD, 0}, nullptr};
            // Both slots use the same layers; they differ only in the culling flag that FillSlot
            // derives from the slot number.
            for (u32 k = 0; k < 2; ++k)
                FillSlot(debug, k, table);
            break;
        }
        case GR_DEBUG_OVERDRAW_WIREFRAME: {
            debug = new CIGrDebugOverdrawWireframe;
            debug->m_forceClear = 1;
            debug->m_slotCount = 2;
            const LayerTable table = {2, {0xFF202020, 0xFF202020}, {TEXOP_ADD, TEXOP_ADD}, wireFlags};
            for (u32 k = 0; k < 2; ++k)
                FillSlot(debug, k, table);
            break;
        }
        case GR_DEBUG_UNTEXTURED: {
            debug = new CIGrDebugUntextured;
            debug->m_slotCount = 2;
            const LayerTable table = {2, {0xFFE0E0FF, 0xFF303040}, {TEXOP_LOAD, TEXOP_LOAD}, untexturedFlags};
            for (u32 k = 0; k < 2; ++k)
                FillSlot(debug, k, table);
            break;
        }
        case GR_DEBUG_CATEGORIES: {
            // Two colours per category, with culling first and without second. Categories 0 and 1
            // show the difference, for example green against yellow for occluders; translucent
            // (red) and category 3 (magenta) look the same either way.
            static const u32 colors[8] = {0xFFE0E0E0, 0xFF00A0FF, 0xFF00E000, 0xFFE0E000,
                                          0xFFFF0000, 0xFFFF0000, 0xFFE000E0, 0xFFE000E0};
            debug = new CIGrDebugCategories;
            debug->m_slotCount = 8;
            for (u32 k = 0; k < 8; ++k) {
                const LayerTable table = {1, {colors[k], 0}, {TEXOP_LOAD, 0}, categoryFlags};
                FillSlot(debug, k, table);
            }
            break;
        }
        default:
            return nullptr;
    }
    debug->AddRef();
    return debug;
}

// Other clear flags are kept, but the caller's colour is replaced even if it had asked for a
// colour clear itself. The debug object must not be null.
void IGrDebugAdjustClear(CIGrDebug* debug, u32* flags, u32* color) {
    if (!debug->m_forceClear)
        return;
    *flags |= GR_CLEAR_COLOR;
    *color = GR_DEBUG_CLEAR_COLOR;
}

// The four pointers are both input and output: on entry they must hold the submodel's own values,
// since the mode reads the flags to pick a slot.
void IGrDebugSubstituteMaterial(CIGrDebug* debug, u32 sortOrder, u32* shaderId, u32* shaderFlags, u32* collageId,
                                u32* materialFlags) {
    debug->SubstituteMaterial(sortOrder, shaderId, shaderFlags, collageId, materialFlags);
}

// ---------------------------------------------------------------------------
// Services
// ---------------------------------------------------------------------------

static CRefObject* ServiceCreate(u32 mode) { return IGrDebugCreate(mode); }
// The cast is unchecked, so the object has to be one that ServiceCreate returned, and not null.
static void ServiceAdjustClear(CRefObject* debug, u32* flags, u32* color) {
    IGrDebugAdjustClear(static_cast<CIGrDebug*>(debug), flags, color);
}
static void ServiceSubstitute(CRefObject* debug, u32 sortOrder, u32* shaderId, u32* shaderFlags, u32* collageId,
                              u32* materialFlags) {
    IGrDebugSubstituteMaterial(static_cast<CIGrDebug*>(debug), sortOrder, shaderId, shaderFlags, collageId,
                               materialFlags);
}

void GrDebugInstall() {
    // Has to run before the table is copied below; otherwise writing the copy back would undo the
    // entries it installs.
    GrPerfGraphInstall();
    // The whole table is copied, three entries are changed and it is written back, which preserves
    // the operations installed by others.
    GrServices services = GrServicesGet();
    services.debugCreate = ServiceCreate;
    services.debugAdjustClear = ServiceAdjustClear;
    services.debugSubstituteMaterial = ServiceSubstitute;
    GrServicesSet(&services);
}
