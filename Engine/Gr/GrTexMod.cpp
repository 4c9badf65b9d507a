// Modifications of 2D textures and their queue.
//
// A change runs at once when its texture is ready, nothing is queued for it
// and the frame's budget allows; otherwise it becomes a record in the
// texture's queue. A blit or copy involves two textures: its record sits in
// the queues of both and runs only when it is first in both, so every texture
// sees its changes in the order they were made and a blit reads its source as
// it was when the blit was asked for. The queues are worked off at the end of
// frames within a budget, or completely when the pixels are needed.
#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Engine/Gr/GrPerf.h"
#include "Engine/Gr/GrTex2d.h"
#include "Engine/Gr/Img/ImgAdj.h"
#include "Engine/Gr/Img/ImgBlt.h"
#include "Engine/Gr/Img/ImgCalc.h"
#include "Engine/Gr/Img/ImgFlip.h"
#include "Engine/Gr/Img/ImgMip.h"
#include "Engine/Gr/Img/ImgSample.h"
#include "Engine/Gr/Img/ImgUnpack.h"

// Applies pixel changes to 2D textures, at once or later, in the order they were asked for. Each
// public call fills a record with its type and parameters, makes the target's data private, and
// either runs it through RunOperation or hands it to Queue. IGrTexture2dApplyModifications works
// off the queue of one data object and recurses into the other party of a blit or copy, while
// IGrTexture2dModPump walks the list of data objects with queued records. All of them share one
// cost counter, which IGrTexture2dBeginFrame has to reset for each frame's budget.
enum EGrTexture2dMod : u32 {
    MOD_ADD_LEVEL    = 0,
    MOD_ADJUST       = 1,
    MOD_ADJUST_RGB   = 2,
    MOD_BLT          = 3,
    MOD_COPY         = 4,
    MOD_FLIP         = 5,
    MOD_SCALE_RGB    = 6,
    MOD_REMOVE_LEVEL = 7,
    MOD_UNPACK_ALPHA = 8,
};

// One change with its parameters. A record that is run at once never gets linked; a queued one
// hangs in the target's list through m_linkTarget and, for a blit or copy, in the source's list
// through m_linkSource.
struct CIGrTexture2dMod {
    CIGrTexture2dData* sourceRef = nullptr;  // one reference while queued
    GrTexture2dModLink m_linkSource;
    GrTexture2dModLink m_linkTarget;
    u32 m_modType = 0;
    // Parameters (by type).
    u32     format = 0;
    Coord2u dims = {0, 0};
    // Owned by the record: a private copy, since the caller's memory may be gone by the time the
    // change runs.
    byte*   levelBytes = nullptr;  // add level: one level of the new size
    // Stored in the order of the public function's arguments; RunOperation picks them out by
    // index.
    float   values[5] = {};
    u32     x = 0, y = 0;
    Rect4u  rect = {0, 0, 0, 0};
    u32     level = 0;
    u32     flags = 0;  // blit flags, flip flags, notify, upper

    ~CIGrTexture2dMod() { MemFree(levelBytes); }
};

// Work done since IGrTexture2dBeginFrame. Matrix changes and alpha unpacking add 1 and a blended
// blit adds 1 or 10; flips, level changes, copies and unblended blits add nothing.
static u32 s_cost = 0;
// Six blended blits from large sources, at 10 each, use up 60.
static u32 s_budget = 60;

static TList<CIGrTexture2dData>& ModifyList() {
    static TList<CIGrTexture2dData> s_list(LIST_LINK_OFFSET(CIGrTexture2dData, m_modListLink));
    return s_list;
}

void IGrTexture2dBeginFrame() { s_cost = 0; }
// The unlimited budget is the largest u32, which the cost does not reach in practice.
void IGrTexture2dSetModificationBudget(bool limited) { s_budget = limited ? 60u : 0xffffffffu; }
u32 IGrTexture2dGetModificationCost() { return s_cost; }

u32 IGrTexture2dGetModifyListCount() {
    u32 n = 0;
    for (CIGrTexture2dData* d = ModifyList().Head(); d; d = ModifyList().Next(d))
        ++n;
    return n;
}

// ---------------------------------------------------------------------------
// The two-party queue
// ---------------------------------------------------------------------------

static GrTexture2dModLink* LinkFor(CIGrTexture2dMod* mod, CIGrTexture2dData* party) {
    // A record can be in two lists at once, so a neighbour must be followed through the link of
    // the party whose list is being walked. This works only because target and source are never
    // the same data.
    return mod->m_linkTarget.data == party ? &mod->m_linkTarget : &mod->m_linkSource;
}

static void Append(CIGrTexture2dData* party, CIGrTexture2dMod* mod, GrTexture2dModLink* link) {
    link->data = party;
    link->prev = party->m_modTail;
    link->next = nullptr;
    // The old tail may have this party as its source or as its target, so its next pointer is
    // found through LinkFor.
    if (party->m_modTail)
        LinkFor(party->m_modTail, party)->next = mod;
    else
        party->m_modHead = mod;
    party->m_modTail = mod;
    // Also moves a party that is already listed to the back.
    ModifyList().LinkTail(party);
}

static void UnlinkFrom(CIGrTexture2dData* party, CIGrTexture2dMod* mod) {
    GrTexture2dModLink* link = LinkFor(mod, party);
    // Without a previous record this one was the head, and without a next one it was the tail, so
    // the party's own pointers are moved instead.
    if (link->prev)
        LinkFor(link->prev, party)->next = link->next;
    else
        party->m_modHead = link->next;
    if (link->next)
        LinkFor(link->next, party)->prev = link->prev;
    else
        party->m_modTail = link->prev;
    ASSERTMSG(!party->m_modHead || party->m_modTail, "!data->m_modHead || data->m_modTail");
    // The modify list holds only data with queued records; the pump relies on that to tell whether
    // a queue is finished.
    if (!party->m_modHead)
        party->m_modListLink.Unlink();
}

// Takes the record out of both queues and frees it (its source reference
// last: that may destroy the source).
static void DropRecord(CIGrTexture2dMod* mod) {
    UnlinkFrom(mod->m_linkTarget.data, mod);
    // Fetched before the record is deleted, because the release at the end still needs it.
    CIGrTexture2dData* source = mod->m_linkSource.data;
    if (source)
        UnlinkFrom(source, mod);
    delete mod;
    if (source)
        source->Release();
}

static void Queue(CIGrTexture2dData* target, CIGrTexture2dData* source, CIGrTexture2dMod* mod) {
    ASSERTMSG(target, "target");
    // With one data object on both sides LinkFor would always choose the target link and the
    // source list would break.
    ASSERTMSG(target != source, "target != source");
    ASSERTMSG(!target->IsRenderTarget(), "!target->IsRenderTarget()");
    ASSERTMSG(!source || !source->IsRenderTarget(), "!source || !source->IsRenderTarget()");
    if (source) {
        // Only the source is kept alive by the record. A target that goes away has its records
        // removed by IGrTexture2dDropQueue.
        source->AddRef();
        mod->sourceRef = source;
        Append(source, mod, &mod->m_linkSource);
    }
    Append(target, mod, &mod->m_linkTarget);
    target->NotifyRelease();
}

// ---------------------------------------------------------------------------
// Operations on the target
// ---------------------------------------------------------------------------

static void CheckTarget(CIGrTexture2dData* target) {
    ASSERTMSG(target->m_flags & GR_TEXTURE_ENABLE_MODIFICATION, "m_flags & GR_TEXTURE_ENABLE_MODIFICATION");
    ASSERTMSG(!(target->m_flags & (DDI_TEXTURE_RENDER_TARGET | DDI_TEXTURE_DEPTH)),
              "!(m_flags & (DDI_TEXTURE_RENDER_TARGET | DDI_TEXTURE_DEPTH))");
}

static void ApplyMatrix(CIGrTexture2dData* target, const ImgAdjMatrix& matrix) {
    // One matrix covers the whole mip chain, so the levels stay consistent without being generated
    // again.
    ImgAdjust(target->m_bits, EGrFormat(target->m_format), target->m_dims, target->m_levels, &matrix);
    target->NotifyChangedAll();
    ++s_cost;
}

static void ProcessAddLevel(CIGrTexture2dData* target, const CIGrTexture2dMod& mod) {
    // levelBytes was sized with the record's format, while the copy below counts bytes in the
    // target's format; the two must agree.
    if (mod.format != target->m_format) {
        LogPrintf(LOG_ERROR, "ProcessAddLevel(): Format mismatch\n");
        return;
    }
    // A side of 1 stays 1 when halved. The new level has to be exactly one step above the current
    // top: a 64 x 64 target takes a 128 x 128 level and then has one level more.
    const u32 hx = mod.dims.x / 2 ? mod.dims.x / 2 : 1;
    const u32 hy = mod.dims.y / 2 ? mod.dims.y / 2 : 1;
    if (hx != target->m_dims.x || hy != target->m_dims.y || target->m_levels + 1 > MAX_LEVEL_COUNT) {
        LogPrintf(LOG_ERROR, "ProcessAddLevel(): Dimensions mismatch\n");
        return;
    }
    // The existing levels move down by one and level 0 is left for the new pixels.
    ImgMemBlock grown = ImgMemSetLevelCount(target->m_bits, EGrFormat(target->m_format), mod.dims, target->m_levels + 1);
    if (!grown) {
        LogPrintf(LOG_ERROR, "ProcessAddLevel(): Dimensions mismatch\n");
        return;
    }
    target->m_bits = grown;
    target->m_levels += 1;
    target->m_dims = mod.dims;
    MemCopy(grown[0], mod.levelBytes, size_t(ImgCalcFormatLevelSize(EGrFormat(target->m_format), mod.dims, 0)));
    target->NotifyRelease();
}

static void ProcessRemoveLevel(CIGrTexture2dData* target, bool notify) {
    Coord2u block;
    ImgFmtGetBlockSize(&block, EGrFormat(target->m_format));
    // Neither side may already be at the block size: with 4 x 4 blocks a 16 x 4 texture is refused
    // even if it has further levels.
    if (target->m_levels <= 1 || target->m_dims.x == block.x || target->m_dims.y == block.y) {
        LogPrintf(LOG_ERROR, "ProcessRemoveLevel(): Attempted to remove last level\n");
        return;
    }
    const Coord2u half = {target->m_dims.x / 2 ? target->m_dims.x / 2 : 1, target->m_dims.y / 2 ? target->m_dims.y / 2 : 1};
    ImgMemBlock reduced = ImgMemSetLevelCount(target->m_bits, EGrFormat(target->m_format), half, target->m_levels - 1);
    // The target's fields are still untouched here, so a failed reduction leaves it as it was.
    if (!reduced)
        return;
    target->m_bits = reduced;
    target->m_levels -= 1;
    target->m_dims = half;
    if (notify)
        target->NotifyRelease();
}

static void ProcessCopy(CIGrTexture2dData* target, CIGrTexture2dData* source) {
    // The old pixels go first, since format, size and level count are all about to be replaced.
    if (target->m_bits) {
        ImgMemFree(target->m_bits);
        target->m_bits = nullptr;
    }
    target->m_format = source->m_format;
    target->m_dims = source->m_dims;
    target->m_valid = source->m_valid;
    // The target's own flags decide on mip levels, not the source's.
    target->m_levels = (target->m_flags & GR_TEXTURE_DISABLE_MIP_MAPPING) ? 1 : ImgCalcLevelCount(source->m_dims);
    if (source->m_bits) {
        const EGrFormat format = EGrFormat(source->m_format);
        // Missing levels can only be filled in when the format has a mip generator; otherwise the
        // target keeps as many levels as the source.
        if (source->m_levels < target->m_levels && !ImgMipRegistryFind(format))
            target->m_levels = source->m_levels;
        target->m_bits = ImgMemAlloc(format, target->m_dims, target->m_levels, nullptr);
        ASSERTMSG(target->m_bits, "m_bits");
        // If the target wants 7 levels and the source has 3, levels 0 to 2 are copied and 3 to 6
        // are generated.
        const u32 n = source->m_levels < target->m_levels ? source->m_levels : target->m_levels;
        ImgBlt(target->m_bits, nullptr, format, nullptr, source->m_bits, nullptr, format, nullptr, target->m_dims, n, 0,
               nullptr);
        if (n < target->m_levels)
            ImgMipGenerate(target->m_bits, format, target->m_dims, nullptr, n, target->m_levels);
    }
    // Set even when the source had no pixels. This is what lets a copy run into a target that is
    // not ready, and lets the changes queued behind it follow.
    target->m_ready = true;
    target->NotifyRelease();
}

static void ProcessBlt(CIGrTexture2dData* target, CIGrTexture2dData* source, const CIGrTexture2dMod& mod) {
    if (!target->m_valid)
        return;
    ASSERTMSG(target->m_ready, "m_ready");
    const EGrFormat destFormat = EGrFormat(target->m_format);
    const Coord2u destDims = {target->m_dims.x ? target->m_dims.x : 1, target->m_dims.y ? target->m_dims.y : 1};
    ASSERTMSG(source->m_bits, "source.m_bits");
    ASSERTMSG(source->m_ready, "source.m_ready");
    if (!source->m_valid)
        return;
    if (!target->m_levels || mod.level >= source->m_levels) {
        LogPrintf(LOG_ERROR, "ProcessBlt(): Level offset beyond available level data\n");
        return;
    }
    const Coord2u sourceDims = ImgCalcLevelDims(source->m_dims, mod.level);
    // A position past the edge is pulled back to it, which leaves no room and ends in the
    // empty-rectangle message below.
    u32 x = mod.x < destDims.x ? mod.x : destDims.x;
    u32 y = mod.y < destDims.y ? mod.y : destDims.y;
    Rect4u r = mod.rect;
    // GrTextureBltAll passes 0xffffffff for the far edges and depends on this clipping to get the
    // full source level.
    if (r.x1 > sourceDims.x)
        r.x1 = sourceDims.x;
    if (r.y1 > sourceDims.y)
        r.y1 = sourceDims.y;
    // The first test keeps the unsigned difference from wrapping for an inverted rectangle. With a
    // 64 wide target, x = 48 and a rectangle from 0 to 32, 16 units of room remain and x1 becomes
    // 16.
    if (r.x0 < r.x1 && r.x1 - r.x0 > destDims.x - x)
        r.x1 = r.x0 + (destDims.x - x);
    if (r.y0 < r.y1 && r.y1 - r.y0 > destDims.y - y)
        r.y1 = r.y0 + (destDims.y - y);
    if (r.x1 <= r.x0 || r.y1 <= r.y0) {
        LogPrintf(LOG_ERROR, "ProcessBlt(): Rectangle entirely outside bounds\n");
        return;
    }
    const EGrFormat sourceFormat = EGrFormat(source->m_format);
    if (!ImgBltIsSupported(destFormat, sourceFormat, mod.flags)) {
        // Blit flags come from scripts: a combination without a converter is
        // refused here rather than by the image library's own check.
        LogPrintf(LOG_ERROR, u"ProcessBlt(): No conversion from %s to %s with blit flags 0x%x\n",
                  ImgFmtGetName(sourceFormat), ImgFmtGetName(destFormat), mod.flags);
        return;
    }
    // Only a blit that covers the entire target from an equally large source level may replace the
    // full chain and generate the levels that are missing.
    const bool whole = destDims.x == sourceDims.x && destDims.y == sourceDims.y && r.x0 == 0 && r.y0 == 0 &&
                       r.x1 == sourceDims.x && r.y1 == sourceDims.y;
    bool newBlock = false;
    if (!target->m_bits) {
        target->m_bits = ImgMemAlloc(destFormat, destDims, target->m_levels, nullptr);
        ASSERTMSG(target->m_bits, "m_bits");
        newBlock = true;
        // A partial blit leaves the rest of a new block unwritten, so every level is cleared
        // first.
        if (!whole)
            for (u32 l = 0; l < target->m_levels; ++l)
                MemZero(target->m_bits[l], size_t(ImgCalcFormatLevelSize(destFormat, destDims, l)));
    }
    // Source levels above the chosen one do not count: 5 levels read from level 2 on leave 3, and
    // a target with 7 levels then gets 3 from the source.
    const u32 available = source->m_levels - mod.level;
    const u32 n = target->m_levels < available ? target->m_levels : available;
    if (n == 1 && target->m_levels > 1)
        GrLogThrottled(__FILE__, __LINE__, u"ProcessBlt(): Mip level generation required");
    u32 passes = 1;
    if (whole) {
        ImgBlt(target->m_bits, nullptr, destFormat, nullptr, source->m_bits + mod.level, nullptr, sourceFormat, nullptr,
               destDims, n, mod.flags, &passes);
        if (n < target->m_levels && ImgMipRegistryFind(destFormat))
            ImgMipGenerate(target->m_bits, destFormat, destDims, nullptr, n, target->m_levels);
    } else {
        ImgBltRect(target->m_bits, nullptr, destFormat, Coord2u{x, y}, destDims, nullptr, source->m_bits + mod.level,
                   nullptr, sourceFormat, r, sourceDims, nullptr, n, mod.flags, &passes);
    }
    if (passes > 1)
        ImgBltWarnNoBlitter(__FILE__, __LINE__, u"ProcessBlt()", destFormat, sourceFormat, mod.flags);
    // A new block is announced as a whole. For an existing block the changed rectangle is passed
    // on when the source level is 0; other source levels report everything as changed.
    if (newBlock)
        target->NotifyRelease();
    else if (mod.level == 0)
        target->NotifyChangedRect(Rect4u{x, y, x + (r.x1 - r.x0), y + (r.y1 - r.y0)});
    else
        target->NotifyChangedAll();
    // The size of the source's level 0 decides, not the blitted area: 64 x 64 costs 1 and 65 x 64
    // costs 10.
    if (mod.flags & GR_BLT_BLEND)
        s_cost += (source->m_dims.x <= 64 && source->m_dims.y <= 64) ? 1 : 10;
}

// Runs one change on its target.
static void RunOperation(CIGrTexture2dData* target, CIGrTexture2dData* source, const CIGrTexture2dMod& mod) {
    // Blits are handled before the pixel check further down because they may start on a target
    // without pixels and allocate the block themselves.
    if (mod.m_modType == MOD_BLT) {
        CheckTarget(target);
        ProcessBlt(target, source, mod);
        return;
    }
    // Copies skip CheckTarget: the target is a clone whose flags its creator chose, and it need
    // not be modifiable.
    if (mod.m_modType == MOD_COPY) {
        ProcessCopy(target, source);
        return;
    }
    CheckTarget(target);
    // Failed loads ignore changes; so does a blank texture without pixels.
    if (!target->m_valid || !target->m_bits)
        return;
    const EGrFormat format = EGrFormat(target->m_format);
    ImgAdjMatrix matrix;
    switch (mod.m_modType) {
        case MOD_ADD_LEVEL:
            ProcessAddLevel(target, mod);
            break;
        case MOD_ADJUST:
            ImgAdjMatrixIdentity(&matrix);
            // Values that change nothing (brightness 0, contrast 1, hue 0, saturation 1, value 1)
            // leave their step out. The matrix is still applied and still costs 1 when all of them
            // are neutral.
            if (mod.values[0] != 0 || mod.values[1] != 1)
                ImgAdjBrightnessContrast(mod.values[0], mod.values[1], &matrix);
            if (mod.values[2] != 0 || mod.values[3] != 1 || mod.values[4] != 1)
                ImgAdjHueSaturation(mod.values[2], mod.values[3], mod.values[4], &matrix);
            ApplyMatrix(target, matrix);
            break;
        case MOD_ADJUST_RGB:
            ImgAdjMatrixIdentity(&matrix);
            ImgAdjBrightnessContrastRgb(mod.values[3], mod.values[2], mod.values[1], mod.values[0], &matrix);
            ApplyMatrix(target, matrix);
            break;
        case MOD_FLIP:
            // Bit 0 and bit 1 are two separate switches, so flags of 3 turns on both.
            ImgFlip(target->m_bits, format, target->m_dims.x, target->m_dims.y, target->m_levels, mod.flags & 1,
                    (mod.flags >> 1) & 1);
            target->NotifyChangedAll();
            break;
        case MOD_SCALE_RGB:
            ImgAdjMatrixIdentity(&matrix);
            ImgAdjScaleRgb(mod.values[2], mod.values[1], mod.values[0], &matrix);  // blue, green, red
            ApplyMatrix(target, matrix);
            break;
        case MOD_REMOVE_LEVEL:
            ProcessRemoveLevel(target, mod.flags != 0);
            break;
        case MOD_UNPACK_ALPHA:
            ImgUnpackAlpha(target->m_bits, format, target->m_dims, target->m_levels, mod.flags ? 0 : 1);
            target->NotifyChangedAll();
            ++s_cost;
            break;
        default:
            ASSERTMSG(false, "No valid case for switch variable 'm_modType'");
    }
}

static void Process(CIGrTexture2dMod* mod) {
    CIGrTexture2dData* target = mod->m_linkTarget.data;
    CIGrTexture2dData* source = mod->m_linkSource.data;
    // The record must be first in both queues, or one of the parties would see its changes out of
    // order.
    ASSERTMSG(target->m_modHead == mod, "m_linkTarget.data->m_modHead == this");
    ASSERTMSG(!source || source->m_modHead == mod, "!m_linkSource.data || (m_linkSource.data->m_modHead == this)");
    RunOperation(target, source, *mod);
    // Frees the record and may release the last reference on the source, so callers that go on
    // using either party hold a reference of their own.
    DropRecord(mod);
}

void IGrTexture2dApplyModifications(CIGrTexture2dData* data, bool force) {
    CIGrTexture2dMod* first = data->m_modHead;
    if (!first)
        return;
    // Data that is not ready can still receive a copy, which brings its own pixels and makes it
    // ready. Any other first change has to wait for the load.
    const bool copyIntoThis = first->m_modType == MOD_COPY && first->m_linkTarget.data == data;
    if (!data->m_ready && !copyIntoThis)
        return;
    if (!force && s_cost >= s_budget)
        return;
    // Records dropped in the loop release their sources, and this data may be one of them.
    data->AddRef();
    // The head is read afresh each round, since running a record or recursing into another party
    // can change this queue.
    while (data->m_modHead && (force || s_cost < s_budget)) {
        CIGrTexture2dMod* mod = data->m_modHead;
        CIGrTexture2dData* other =
            mod->m_linkTarget.data != data ? mod->m_linkTarget.data : mod->m_linkSource.data;
        if (mod->m_linkTarget.data == data && !data->m_ready && mod->m_modType != MOD_COPY)
            break;
        if (!other) {
            Process(mod);
            continue;
        }
        const bool copyIntoOther = mod->m_modType == MOD_COPY && mod->m_linkTarget.data == other;
        // The other party must have nothing older queued and must be ready, unless it is the
        // target of a copy.
        if (other->m_modHead == mod && (other->m_ready || copyIntoOther)) {
            other->AddRef();
            Process(mod);
            // The record just run may have been what held up the other queue, so that one goes on
            // now.
            IGrTexture2dApplyModifications(other, force);
            other->Release();
            continue;
        }
        // Only a forced call waits for a file. Finishing the read closes its handle, so the same
        // read cannot bring the loop back here.
        if (force && !other->m_ready && other->IsReadInFlight()) {
            other->FinishRead();
            continue;
        }
        if (force && other->m_modHead != mod) {
            // The other party has earlier changes of its own: work them off
            // first, and look again when that moved its queue on.
            CIGrTexture2dMod* before = other->m_modHead;
            other->AddRef();
            IGrTexture2dApplyModifications(other, true);
            // The old head is only compared, not used, as it may be freed by now. If the other
            // queue did not move, looking again would loop forever, so the loop ends instead.
            const bool moved = other->m_modHead != before;
            other->Release();
            if (moved)
                continue;
        }
        // The record stays at the head of this queue and is tried again by a later call.
        break;
    }
    data->Release();
}

void IGrTexture2dModPump() {
    // Built on the same link as the modify list, so putting data here takes it out of that list
    // and the loop below comes to an end.
    TList<CIGrTexture2dData> waiting(LIST_LINK_OFFSET(CIGrTexture2dData, m_modListLink));
    TList<CIGrTexture2dData>& list = ModifyList();
    while (CIGrTexture2dData* data = list.Head()) {
        IGrTexture2dApplyModifications(data, false);
        // Data that ran into the budget stays at the head and is first in line next time.
        if (s_cost >= s_budget)
            break;
        // Still being the head means that some record could not run yet. Only the pointer is
        // compared, since the data may have been destroyed along with its last record.
        if (list.Head() == data)
            waiting.LinkTail(data);
    }
    // Taking from the tail and linking at the head keeps the order: A, B set aside come back as A,
    // B in front of the rest.
    while (CIGrTexture2dData* data = waiting.Tail())
        list.LinkHead(data);
}

void IGrTexture2dDropQueue(CIGrTexture2dData* data) {
    // Records that use the data as a source hold a reference on it, so only
    // records that target it can be left.
    while (CIGrTexture2dMod* mod = data->m_modHead) {
        ASSERTMSG(mod->m_linkTarget.data == data, "m_linkTarget.data == this");
        DropRecord(mod);
    }
}

// Works back from the newest record and stops at the first one that another texture still depends
// on, because everything before it shapes the pixels that texture will read. With adjust, blit
// into a live target and flip queued, only the flip goes. Dropping a record that reads from this
// data releases a reference, so the caller must hold one.
void IGrTexture2dDropOwnChanges(CIGrTexture2dData* data) {
    while (CIGrTexture2dMod* mod = data->m_modTail) {
        CIGrTexture2dData* target = mod->m_linkTarget.data;
        const bool own = target == data;
        // A blit or copy out of this data is pointless once its target has no owners and nothing
        // queued after it.
        const bool intoOrphan = (mod->m_modType == MOD_BLT || mod->m_modType == MOD_COPY) &&
                                mod->m_linkSource.data == data && target->m_modTail == mod && !target->m_ownerCount;
        if (!own && !intoOrphan)
            break;
        DropRecord(mod);
    }
}

// ---------------------------------------------------------------------------
// Clone (copy-on-write)
// ---------------------------------------------------------------------------

CIGrTextureData* CIGrTexture2dData::Clone(u32 flags) {
    // Data with this flag may have lost its CPU pixels, and a copy of it would come out empty.
    ASSERTMSG(!(m_flags & DDI_TEXTURE_TRANSFER_DEVICE), "!(m_flags & DDI_TEXTURE_TRANSFER_DEVICE)");
    auto* clone = new CIGrTexture2dData(flags);
    clone->m_valid = m_valid;
    // With changes or a load outstanding the copy joins the queue, so the clone gets the pixels as
    // they are after the changes asked for so far.
    if (!m_modHead && m_ready) {
        ProcessCopy(clone, this);
    } else {
        auto* mod = new CIGrTexture2dMod;
        mod->m_modType = MOD_COPY;
        Queue(clone, this, mod);
    }
    return clone;
}

// ---------------------------------------------------------------------------
// Public operations
// ---------------------------------------------------------------------------

static CIGrTexture2dData* PrepareTarget(HGrTexture handle) {
    CIGrTexture* texture = IGrTextureFromHandle(handle);
    ASSERTMSG(IGrTextureGetType(texture) == DDI_TEXTURE_2D, "IGrTextureGetType(texturePtr) == DDI_TEXTURE_2D");
    IGrTextureMakeUnique(texture);
    // Read after IGrTextureMakeUnique, which can give the texture different data.
    auto* data = static_cast<CIGrTexture2dData*>(texture->m_data);
    ASSERTMSG(data->GetFlags() & GR_TEXTURE_ENABLE_MODIFICATION, "data.GetFlags() & GR_TEXTURE_ENABLE_MODIFICATION");
    return data;
}

// Runs the change now when allowed, else queues it.
static void Submit(CIGrTexture2dData* data, CIGrTexture2dMod* mod, bool costed) {
    // A change may not overtake queued ones, so an empty queue is required even for work that does
    // not count against the budget.
    const bool now = data->m_ready && !data->m_modHead && (!costed || s_cost < s_budget);
    if (now) {
        RunOperation(data, nullptr, *mod);
        // Submit takes over the record: it is freed here after running, or by DropRecord once
        // queued.
        delete mod;
        return;
    }
    Queue(data, nullptr, mod);
}

void GrTextureAddLevel(HGrTexture handle, EGrFormat format, Coord2u dims, const void* bits) {
    CIGrTexture2dData* data = PrepareTarget(handle);
    auto* mod = new CIGrTexture2dMod;
    mod->m_modType = MOD_ADD_LEVEL;
    mod->format = format;
    mod->dims = dims;
    const u64 bytes = ImgCalcFormatLevelSize(format, dims, 0);
    // Checked before the allocation, so that an overflowing size is not used as a byte count.
    ASSERTMSG(bytes != IMG_CALC_SIZE_OVERFLOW && bytes < (u64(1) << 31), "level size");
    mod->levelBytes = static_cast<byte*>(MEMALLOC(size_t(bytes)));
    MemCopy(mod->levelBytes, bits, size_t(bytes));
    Submit(data, mod, false);
}

// Makes the caller's data private and runs or queues one change whose
// parameters are a flags word and up to five values.
static void Change(HGrTexture handle, u32 type, bool costed, u32 flags, const float* values = nullptr, u32 count = 0) {
    CIGrTexture2dData* data = PrepareTarget(handle);
    auto* mod = new CIGrTexture2dMod;
    mod->m_modType = type;
    mod->flags = flags;
    // Count may be at most 5, the size of the record's value array.
    for (u32 i = 0; i < count; ++i)
        mod->values[i] = values[i];
    Submit(data, mod, costed);
}

void GrTextureAdjust(HGrTexture handle, float brightness, float contrast, float hue, float saturation, float value) {
    const float v[5] = {brightness, contrast, hue, saturation, value};
    Change(handle, MOD_ADJUST, true, 0, v, 5);
}

void GrTextureAdjustRgb(HGrTexture handle, float v0, float v1, float v2, float v3) {
    const float v[4] = {v0, v1, v2, v3};
    Change(handle, MOD_ADJUST_RGB, true, 0, v, 4);
}

void GrTextureFlip(HGrTexture handle, u32 flags) { Change(handle, MOD_FLIP, false, flags); }

void GrTextureScaleRgb(HGrTexture handle, float r, float g, float b) {
    const float v[3] = {r, g, b};
    Change(handle, MOD_SCALE_RGB, true, 0, v, 3);
}

// The notify switch travels in the flags word as 0 or 1.
void GrTextureRemoveLevel(HGrTexture handle, bool notify) { Change(handle, MOD_REMOVE_LEVEL, false, notify); }

void GrTextureUnpackAlpha(HGrTexture handle, bool upper) { Change(handle, MOD_UNPACK_ALPHA, true, upper); }

void GrTextureBlt(HGrTexture dest, u32 x, u32 y, HGrTexture source, const Rect4u& sourceRect, u32 sourceLevel,
                  u32 bltFlags) {
    CIGrTexture* destPtr = IGrTextureFromHandle(dest);
    CIGrTexture* sourcePtr = static_cast<CIGrTexture*>(HandleGet(source, HANDLE_KEY_TEXTURE));
    ASSERTMSG(destPtr, "destPtr");
    ASSERTMSG(sourcePtr, "sourcePtr");
    ASSERTMSG(IGrTextureGetType(destPtr) == DDI_TEXTURE_2D, "IGrTextureGetType(destPtr) == DDI_TEXTURE_2D");
    ASSERTMSG(IGrTextureGetType(sourcePtr) == DDI_TEXTURE_2D, "IGrTextureGetType(sourcePtr) == DDI_TEXTURE_2D");
    // The source is only read and stays shared. Both data pointers are fetched after this call,
    // since it can replace the data of dest.
    IGrTextureMakeUnique(destPtr);
    auto* destData = static_cast<CIGrTexture2dData*>(destPtr->m_data);
    auto* sourceData = static_cast<CIGrTexture2dData*>(sourcePtr->m_data);
    ASSERTMSG(destData->GetFlags() & GR_TEXTURE_ENABLE_MODIFICATION,
              "destData.GetFlags() & GR_TEXTURE_ENABLE_MODIFICATION");
    auto* mod = new CIGrTexture2dMod;
    mod->m_modType = MOD_BLT;
    mod->x = x;
    mod->y = y;
    mod->rect = sourceRect;
    mod->level = sourceLevel;
    mod->flags = bltFlags;
    if (destData == sourceData) {
        // A blit needs two parties in the queue; a script may still name one
        // texture twice: refused with a message.
        LogPrintf(LOG_ERROR, "GrTextureBlt(): source and destination are the same texture\n");
        delete mod;
        return;
    }
    // A reload that starts here makes the source not ready, so the blit is queued until the pixels
    // are back.
    sourceData->StartReloadIfDropped();
    // Both queues must be empty, or the blit would overtake older changes of either texture. The
    // budget is checked for every blit, including those that add no cost.
    const bool now = destData->m_ready && !destData->m_modHead && sourceData->m_ready && !sourceData->m_modHead &&
                     sourceData->m_bits && s_cost < s_budget;
    if (now) {
        RunOperation(destData, sourceData, *mod);
        delete mod;
        return;
    }
    Queue(destData, sourceData, mod);
}

void GrTextureBltAll(HGrTexture dest, u32 x, u32 y, HGrTexture source, u32 bltFlags) {
    GrTextureBlt(dest, x, y, source, Rect4u{0, 0, 0xffffffffu, 0xffffffffu}, 0, bltFlags);
}

u32 GrTextureSampleAlpha(HGrTexture handle, float u, float v, u32 level) {
    CIGrTexture* texture = IGrTextureFromHandle(handle);
    ASSERTMSG(IGrTextureGetType(texture) == DDI_TEXTURE_2D, "IGrTextureGetType(texturePtr) == DDI_TEXTURE_2D");
    auto* data = static_cast<CIGrTexture2dData*>(texture->m_data);
    data->StartReloadIfDropped();
    if (data->m_modHead || !data->m_ready) {
        GrLogThrottled(__FILE__, __LINE__, u"GrTextureSampleAlpha blocking on texture data.");
        // Blocks here when no read is running yet; a read that is already under way is completed
        // by FinishRead instead.
        if (data->m_file && !data->m_ready && !data->IsReadInFlight())
            data->Reload(true);
        data->FinishRead();
        // Comes after the load, because queued changes cannot run on data that is not ready.
        data->Flush();
    }
    // Missing pixels and formats other than DXT5 read as alpha 0.
    if (!data->m_bits || data->m_format != GR_FORMAT_DXT5)
        return 0;
    // Levels past the end use the smallest one: level 9 of a texture with 4 levels samples level
    // 3.
    const u32 l = level < data->m_levels - 1 ? level : data->m_levels - 1;
    return ImgSampleAlphaDxt5(data->m_bits[l], GR_FORMAT_DXT5, ImgCalcLevelDims(data->m_dims, l), u, v);
}
