// Frames and rendering: the frame and sub-frame protocol, the state calls made
// during a frame, reading the colour buffer back, flushing, and the end of a
// frame with present, the performance graphs and the other subsystems' pumps.
#include <cstring>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Time.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrPerf.h"
#include "Engine/Gr/GrServices.h"
#include "Engine/Gr/Img/ImgBlt.h"
#include "Engine/Gr/Img/ImgFmt.h"

namespace {

// Frame-time smoothing (one rendering thread).
float s_smoothTime = 0.03f;
// Time already passed in but not yet handed out by GrDeviceSmoothFrameTime; it is negative when
// more has been handed out than came in.
float s_smoothRemainder = 0.0f;

CRefObject* TextureFromHandle(HGrTexture texture) {
    CRefObject* texturePtr = HandleGet(texture, HANDLE_KEY_TEXTURE);
    ASSERTMSG(texturePtr, "texturePtr");
    return texturePtr;
}

// The id service is required here, unlike the optional hooks elsewhere, which are skipped when
// null: a record can name a texture only by its id.
i32 TextureId(CRefObject* texture) {
    const GrServices& services = GrServicesGet();
    ASSERTMSG(services.textureGetId, "services.textureGetId");
    return services.textureGetId(texture);
}

// The new object is referenced before the old one is released, so putting the same object in again
// cannot drop its last reference on the way. A null object just empties the place.
void ReplaceRef(CRefObject** ref, CRefObject* object) {
    if (object)
        object->AddRef();
    if (*ref)
        (*ref)->Release();
    *ref = object;
}

// Called after the queues are flushed at the end of a sub-frame, so the records already written go
// out before the light slots are forgotten.
void ForgetLightSlots(CIGrDevice* ptr) {
    const GrServices& services = GrServicesGet();
    if (services.lightForgetSlots)
        services.lightForgetSlots(u32(ptr->m_id));
}

}  // namespace

// ---------------------------------------------------------------------------
// Frame protocol
// ---------------------------------------------------------------------------

void CIGrDevice::BeginSubFrame() {
    // Set even when a sub-frame is already open. It stays set across EndSubFrame, and only
    // EndFrame clears it, so one frame can hold several sub-frames.
    m_inFrame = 1;
    if (!m_inSubFrame) {
        // Settings changed outside a frame go to the driver before anything the sub-frame records.
        // ApplySettings clears the dirty bits only when its flush succeeds; after a failure the
        // sub-frame opens all the same and the bits wait for the next attempt.
        if (m_dirty)
            ApplySettings();
        m_inSubFrame = 1;
    }
}

// Sends what the sub-frame recorded and closes it whether or not the flush succeeded; the result
// only tells the caller. The device stays in the frame.
bool CIGrDevice::EndSubFrame() {
    ASSERTMSG(InSubFrame(), "InSubFrame()");
    const bool ok = FlushQueues();
    ForgetLightSlots(this);
    m_inSubFrame = 0;
    return ok;
}

// Smooths a frame time in seconds without losing time: what is returned plus the remainder equals
// what was passed in. From the starting state, 0.046 moves the average to 0.032 and returns 0.032,
// leaving 0.014. A following 0.030 moves the average to 0.03175, returns 0.0335 with an eighth of
// the remainder added, and leaves 0.0105.
float GrDeviceSmoothFrameTime(float t) {
    // A long frame is passed through at once with the whole remainder, and the average is left
    // alone so that one stall does not distort the frames after it.
    if (t >= 0.25f) {
        const float result = t + s_smoothRemainder;
        s_smoothRemainder = 0;
        return result;
    }
    s_smoothTime = s_smoothTime + (t - s_smoothTime) / 8;
    const float result = s_smoothTime + s_smoothRemainder / 8;
    s_smoothRemainder = s_smoothRemainder + t - result;
    return result;
}

// Puts back the same values the statics start with. The state is per process, not per device, so
// this affects the smoothing of every device.
void GrDeviceResetSmoothing() {
    s_smoothTime = 0.03f;
    s_smoothRemainder = 0.0f;
}

// The order matters: graph samples are handed over first, then the present record is queued behind
// the frame's other render records, then the flush sends them, and only then do the other
// subsystems do their end-of-frame work.
void CIGrDevice::EndFrame() {
    ASSERTMSG(InFrame(), "InFrame()");
    const GrServices& services = GrServicesGet();

    if (m_graphFrameTime && services.perfGraphAddSample) {
        const u64 now = TimeGetFileTime();
        // The clock may step back (a replaced or corrected clock): such a
        // frame counts as taking no time.
        const u64 elapsed = now > m_lastFrameTime ? now - m_lastFrameTime : 0;
        m_lastFrameTime = now;
        // The integer division drops the part below a millisecond: 166667 units give 16 ms, which
        // is smoothed as 0.016 seconds and turned back to milliseconds for the graph.
        const float ms = float(elapsed / 10000);
        const float smooth = GrDeviceSmoothFrameTime(ms / 1000.0f) * 1000.0f;
        const float sample[2] = {ms, smooth};
        services.perfGraphAddSample(u32(m_id), m_graphFrameTime, sample);
    }
    if (m_graphTriangles && services.perfGraphAddSample) {
        float sample[10];
        // Relies on the ten triangle category counters having consecutive numbers from category 0
        // upwards.
        for (u32 k = 0; k < 10; ++k)
            sample[k] = float(GrPerfGetCounter(GR_COUNTER_TRIANGLES_CATEGORY_0 + k, GR_PERIOD_LAST_FRAME));
        services.perfGraphAddSample(u32(m_id), m_graphTriangles, sample);
    }
    if (m_graphVertices && services.perfGraphAddSample) {
        const float sample[2] = {
            float(GrPerfGetCounter(GR_COUNTER_VERTICES_HARDWARE_TRANSFORM, GR_PERIOD_LAST_FRAME)),
            float(GrPerfGetCounter(GR_COUNTER_VERTICES_SOFTWARE_TRANSFORM, GR_PERIOD_LAST_FRAME))};
        services.perfGraphAddSample(u32(m_id), m_graphVertices, sample);
    }

    auto* cmd = static_cast<DdiCmdPresent*>(AllocCommand(GR_QUEUE_RENDER, sizeof(DdiCmdPresent)));
    cmd->hdr.id = DDI_CMD_PRESENT;
    // The reset mark travels with one present record and is then cleared, so the next present does
    // not report the same reset again.
    cmd->wasReset = m_wasReset;
    cmd->pad = 0;
    m_wasReset = 0;

    // With no sub-frame open nothing is flushed here, and the present record waits in the render
    // queue for the next flush. GrDevicePresent opens a sub-frame first, so its present goes out
    // at once.
    if (m_inSubFrame) {
        FlushQueues();
        ForgetLightSlots(this);
        m_inSubFrame = 0;
    }
    m_inFrame = 0;

    if (services.fontEndFrame)
        services.fontEndFrame();
    if (services.lightEndFrame)
        services.lightEndFrame();
    GrPerfFrameEnd();
    if (services.texture2dBeginFrame)
        services.texture2dBeginFrame();
    if (services.materialPumpFrame)
        services.materialPumpFrame();
    if (services.texture2dPumpFrame)
        services.texture2dPumpFrame();
    if (services.textureCubePumpFrame)
        services.textureCubePumpFrame();
    if (services.fontColorCachePurge)
        services.fontColorCachePurge(false);
}

// ---------------------------------------------------------------------------
// State calls
// ---------------------------------------------------------------------------

void GrDeviceClear(HGrDevice device, u32 flags, const u32* color) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    // Comes before the record is written: opening the sub-frame may queue and flush the pending
    // settings, and a clear queued earlier would reach the driver ahead of them.
    ptr->BeginSubFrame();
    u32 clearFlags = flags;
    u32 clearColor = color ? *color : 0;
    const GrServices& services = GrServicesGet();
    // The debug hook gets pointers to local copies, so it can change the flags and colour of this
    // clear without touching the caller's values. A null colour has become 0 by then.
    if (ptr->m_debug && services.debugAdjustClear)
        services.debugAdjustClear(ptr->m_debug, &clearFlags, &clearColor);
    auto* cmd = static_cast<DdiCmdClear*>(ptr->AllocCommand(GR_QUEUE_RENDER, sizeof(DdiCmdClear)));
    cmd->hdr.id = DDI_CMD_CLEAR;
    cmd->flags = clearFlags;
    cmd->color = clearColor;
}

// Corners are fractions from 0 to 1, with the second not below the first; equal corners are
// allowed. Thus 0, 0, 0.5, 1 spans half the range in x and all of it in y.
void GrDeviceSetViewport(HGrDevice device, float x0, float y0, float x1, float y1) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    ASSERTMSG(x0 >= 0, "viewport.x0 >= 0");
    ASSERTMSG(y0 >= 0, "viewport.y0 >= 0");
    ASSERTMSG(x1 >= x0, "viewport.x1 >= viewport.x0");
    ASSERTMSG(y1 >= y0, "viewport.y1 >= viewport.y0");
    ASSERTMSG(x1 <= 1, "viewport.x1 <= 1");
    ASSERTMSG(y1 <= 1, "viewport.y1 <= 1");
    auto* cmd = static_cast<DdiCmdSetViewport*>(ptr->AllocCommand(GR_QUEUE_RENDER, sizeof(DdiCmdSetViewport)));
    cmd->hdr.id = DDI_CMD_SET_VIEWPORT;
    cmd->x0 = x0;
    cmd->y0 = y0;
    cmd->x1 = x1;
    cmd->y1 = y1;
    // Inside a frame the driver is told to apply the viewport at once. Outside one the record only
    // carries the values, and the dirty bit below makes the next BeginSubFrame send the
    // apply-settings record.
    cmd->applyNow = ptr->InFrame() ? 1 : 0;
    cmd->pad = 0;
    if (!ptr->InFrame())
        ptr->m_dirty |= GR_DIRTY_VIEWPORT;
}

// Keeps a copy of the planes on the device and sends them in a record of variable length. As with
// the viewport, the change applies at once inside a frame and through the dirty bits outside one.
// A count of zero removes the planes, and the pointer may then be null.
void GrDeviceSetClipPlanes(HGrDevice device, u32 count, const float (*planes)[4]) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    ASSERTMSG(count < MAX_CLIP_PLANES, "count < MAX_CLIP_PLANES");
    ASSERTMSG(planes || !count, "planes || !count");
    ptr->m_clipPlaneCount = count;
    if (count)
        std::memcpy(ptr->m_clipPlanes, planes, count * sizeof(ptr->m_clipPlanes[0]));
    auto* cmd = static_cast<DdiCmdSetClipPlanes*>(ptr->AllocCommand(GR_QUEUE_RENDER, DdiClipPlanesBytes(count)));
    cmd->hdr.id = DDI_CMD_SET_CLIP_PLANES;
    cmd->applyNow = ptr->InFrame() ? 1 : 0;
    cmd->count = count;
    // The planes follow directly after the fixed part of the record, 16 bytes each, so two planes
    // take 32 bytes. The size asked of DdiClipPlanesBytes must cover them.
    if (count)
        std::memcpy(cmd + 1, planes, count * 16);
    if (!ptr->InFrame())
        ptr->m_dirty |= GR_DIRTY_CLIP_PLANES;
}

void GrDeviceSetFog(HGrDevice device, u32 mode, const float (*colors)[4], const float (*ranges)[2], float parameter) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    auto* cmd = static_cast<DdiCmdSetFog*>(ptr->AllocCommand(GR_QUEUE_RENDER, sizeof(DdiCmdSetFog)));
    // Clears everything after the command header, whose size was filled in when the record was
    // allocated. Null colours or ranges therefore go out as zeros rather than as old queue bytes.
    // When given, each array must have two entries.
    std::memset(reinterpret_cast<byte*>(cmd) + sizeof(GrDdiCommand), 0, sizeof(*cmd) - sizeof(GrDdiCommand));
    cmd->hdr.id = DDI_CMD_SET_FOG;
    cmd->hazeMode = mode;
    if (colors) {
        std::memcpy(cmd->color0, colors[0], sizeof(cmd->color0));
        std::memcpy(cmd->color1, colors[1], sizeof(cmd->color1));
    }
    if (ranges) {
        std::memcpy(cmd->range0, ranges[0], sizeof(cmd->range0));
        std::memcpy(cmd->range1, ranges[1], sizeof(cmd->range1));
    }
    cmd->depthCue = parameter;
}

void GrDeviceSetShaderVector(HGrDevice device, const float v[3], float w) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    auto* cmd = static_cast<DdiCmdSetShaderVector*>(ptr->AllocCommand(GR_QUEUE_RENDER, sizeof(DdiCmdSetShaderVector)));
    cmd->hdr.id = DDI_CMD_SET_SHADER_VECTOR;
    std::memcpy(cmd->v, v, sizeof(cmd->v));
    cmd->w = w;
}

// Binds a texture to a slot, or empties the slot when the handle is null. The device holds the
// bound texture twice: in m_boundTextures, and as named state, which keeps the replaced texture
// alive until the record that replaces it has been sent.
void GrDeviceBindTexture(HGrDevice device, HGrTexture texture, u32 slot) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    ASSERTMSG(slot < GR_BINDS, "slot < GR_BINDS");
    CRefObject* texturePtr = texture ? TextureFromHandle(texture) : nullptr;
    const i32 id = texturePtr ? TextureId(texturePtr) : DDI_INVALID_ID;
    ReplaceRef(&ptr->m_boundTextures[slot], texturePtr);
    auto* cmd = static_cast<DdiCmdBindTexture*>(ptr->AllocCommand(GR_QUEUE_RENDER, sizeof(DdiCmdBindTexture)));
    cmd->hdr.id = DDI_CMD_BIND_TEXTURE;
    cmd->textureId = id;
    cmd->slot = slot;
    ptr->SetNamedState(GR_NAMED_SLOT_0 + slot, GR_QUEUE_RENDER, DDI_ID_TEXTURE, id);
}

// A null source goes out as DDI_INVALID_ID, which is how GrDeviceCopyFromBackBuffer asks for the
// back buffer. Both textures are held until the flush at the end has sent the record; holding the
// invalid id does nothing.
static void CopyTexture(CIGrDevice* ptr, CRefObject* source, CRefObject* dest) {
    auto* cmd = static_cast<DdiCmdCopyTexture*>(ptr->AllocCommand(GR_QUEUE_RENDER, sizeof(DdiCmdCopyTexture)));
    cmd->hdr.id = DDI_CMD_COPY_TEXTURE;
    cmd->sourceId = source ? TextureId(source) : DDI_INVALID_ID;
    cmd->destId = TextureId(dest);
    ptr->HoldNamed(GR_QUEUE_RENDER, DDI_ID_TEXTURE, cmd->sourceId);
    ptr->HoldNamed(GR_QUEUE_RENDER, DDI_ID_TEXTURE, cmd->destId);
    ptr->FlushQueues();
}

void GrDeviceCopyTexture(HGrDevice device, HGrTexture source, HGrTexture dest) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    ASSERTMSG(!ptr->InSubFrame(), "!ptr->InSubFrame()");
    CopyTexture(ptr, source ? TextureFromHandle(source) : nullptr, TextureFromHandle(dest));
}

void GrDeviceCopyFromBackBuffer(HGrDevice device, HGrTexture dest) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    ASSERTMSG(!ptr->InSubFrame(), "!ptr->InSubFrame()");
    CopyTexture(ptr, nullptr, TextureFromHandle(dest));
}

// Shared by both target calls. Pending settings and queued records are sent first, so that drawing
// recorded for the old target reaches the driver before the switch. It returns with a sub-frame
// open for drawing to the new target.
static void SetTarget(CIGrDevice* ptr, CRefObject* color, CRefObject* depth, bool useDepthBuffer) {
    ptr->ApplySettings();
    ptr->FlushQueues();
    ReplaceRef(&ptr->m_renderTarget, color);
    auto* cmd = static_cast<DdiCmdSetRenderTarget*>(ptr->AllocCommand(GR_QUEUE_RENDER, sizeof(DdiCmdSetRenderTarget)));
    cmd->hdr.id = DDI_CMD_SET_RENDER_TARGET;
    cmd->colorId = color ? TextureId(color) : DDI_INVALID_ID;
    cmd->depthId = depth ? TextureId(depth) : DDI_INVALID_ID;
    cmd->useDepthBuffer = useDepthBuffer ? 1 : 0;
    cmd->pad = 0;
    // The replaced target and depth textures stay referenced until this record is replayed, even
    // though ReplaceRef has already dropped the device's own reference to the old colour target.
    ptr->SetNamedState(GR_NAMED_TARGET, GR_QUEUE_RENDER, DDI_ID_TEXTURE, cmd->colorId);
    ptr->SetNamedState(GR_NAMED_DEPTH, GR_QUEUE_RENDER, DDI_ID_TEXTURE, cmd->depthId);
    ptr->BeginSubFrame();
}

void GrDeviceSetRenderTarget(HGrDevice device, HGrTexture texture, bool useDepthBuffer) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    ASSERTMSG(texture || useDepthBuffer, "texture || useDepthBuffer");
    CRefObject* texturePtr = nullptr;
    // Only a switch to a texture needs the sub-frame closed. Going back to the back buffer is
    // allowed inside one, because the earlier switch to a texture left its sub-frame open.
    if (texture) {
        texturePtr = TextureFromHandle(texture);
        ASSERTMSG(!ptr->InSubFrame(), "!ptr->InSubFrame()");
    }
    SetTarget(ptr, texturePtr, nullptr, useDepthBuffer);
    if (!texturePtr)
        ptr->EndSubFrame();  // back on the back buffer: the sub-frame closes at once
}

void GrDeviceSetRenderTargetAndDepth(HGrDevice device, HGrTexture texture, HGrTexture depth) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    ASSERTMSG(texture && depth, "texture && depth");
    ASSERTMSG(!ptr->InSubFrame(), "!ptr->InSubFrame()");
    CRefObject* texturePtr = HandleGet(texture, HANDLE_KEY_TEXTURE);
    ASSERTMSG(texturePtr, "texturePtr");
    CRefObject* depthPtr = HandleGet(depth, HANDLE_KEY_TEXTURE);
    ASSERTMSG(depthPtr, "depthPtr");
    SetTarget(ptr, texturePtr, depthPtr, true);
}

// Opening a sub-frame first applies pending settings and meets EndSubFrame's precondition. The
// device counts as in a frame afterwards, until the next EndFrame.
bool GrDeviceFlush(HGrDevice device) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    ptr->BeginSubFrame();
    return ptr->EndSubFrame();
}

// Queues a read-back and flushes at once. The record carries the caller's pointer itself, so the
// memory must hold the full image in the requested format. The callback returns nothing: a failed
// conversion shows only as a zeroed image and a log line, not in this result.
bool GrDeviceReadColorBuffer(HGrDevice device, u32 format, u32 width, u32 height, void* bits) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    ASSERTMSG(bits, "bits");
    ASSERTMSG(ImgFmtIsValid(i32(format)), "format < GR_FORMATS");
    ASSERTMSG(!(ImgFmtClassify(EGrFormat(format)) & IMG_FMT_COMPRESSED), "!(flags & IMG_FMT_COMPRESSED)");
    ASSERTMSG(GrDeviceCanReadColorBuffer(format), "GrDeviceCanReadColorBuffer(format)");
    // An open sub-frame is closed first, so everything drawn so far is sent ahead of the read.
    if (ptr->InSubFrame())
        ptr->EndSubFrame();
    auto* cmd = static_cast<DdiCmdReadColorBuffer*>(ptr->AllocCommand(GR_QUEUE_RENDER, sizeof(DdiCmdReadColorBuffer)));
    cmd->hdr.id = DDI_CMD_READ_COLOR_BUFFER;
    cmd->callback = DdiReadColorBufferCallback;
    cmd->format = format;
    cmd->width = width;
    cmd->height = height;
    cmd->pad = 0;
    cmd->bits = bits;
    return ptr->FlushQueues();
}

void GrDevicePresent(HGrDevice device) {
    CIGrDevice* ptr = IGrDeviceFromHandle(device);
    ptr->BeginSubFrame();
    ptr->EndFrame();
}

// ---------------------------------------------------------------------------
// Read-back conversion
// ---------------------------------------------------------------------------

bool GrDeviceCanReadColorBuffer(u32 format) {
    if (!ImgFmtIsValid(i32(format)))
        return false;
    ImgBltRegisterBlitters();  // once; the program's start-up has normally done it
    const EGrFormat f = EGrFormat(format);
    // Colour buffers arrive as (or convert through) "ARGB 8888"; paletted
    // formats would need a palette to match against.
    return !(ImgFmtClassify(f) & (IMG_FMT_COMPRESSED | IMG_FMT_PALETTED)) &&
           ImgBltIsSupported(f, GR_FORMAT_ARGB_8888, 0);
}

// Fills the caller's image from the driver's pixels, converting the format where needed.
// Destination rows are packed without padding: 800 pixels at 32 bits make a pitch of 3200 bytes.
void DdiReadColorBufferCallback(void* destBits, u32 destFormat, const u32 destDims[2], const void* sourceBits,
                                u32 sourceFormat, const u32 sourceDims[2], u32 sourcePitch) {
    ASSERTMSG(ImgFmtIsValid(i32(destFormat)), "destFormat < GR_FORMATS");
    const u32 destBpp = ImgFmtGetBitCount(EGrFormat(destFormat));
    const std::size_t destPitch = std::size_t(destDims[0]) * destBpp / 8;
    byte* dest = static_cast<byte*>(destBits);
    // The copied region is the smaller of the two sizes on each axis: an 800 by 600 destination
    // and a 640 by 480 source give 640 by 480. Without source pixels the source size is not read
    // at all.
    const u32 width = sourceBits && destDims[0] > sourceDims[0] ? sourceDims[0] : destDims[0];
    const u32 height = sourceBits && destDims[1] > sourceDims[1] ? sourceDims[1] : destDims[1];
    // With no source pixels the whole destination is zeroed, so the caller does not see old
    // memory.
    if (!sourceBits) {
        std::memset(dest, 0, destPitch * destDims[1]);
        return;
    }
    if (!width || !height)
        return;
    // Read into the destination already, as it is.
    if (sourceBits == destBits && sourceFormat == destFormat && sourcePitch == destPitch)
        return;
    // The region the colour buffer covers (the rest of the destination is left
    // as it is) converts through the blitters: directly, or in two passes
    // through "ARGB 8888".
    const EGrFormat df = EGrFormat(destFormat), sf = EGrFormat(sourceFormat);
    // The blitters must be registered before ImgBltIsSupported is asked below.
    ImgBltRegisterBlitters();
    const u32 unusable = IMG_FMT_COMPRESSED | IMG_FMT_PALETTED;
    // The source format comes from the driver, so it is checked first; the later tests, which look
    // up its properties, then run only for a valid number.
    if (!ImgFmtIsValid(i32(sourceFormat)) || (ImgFmtClassify(df) & unusable) || (ImgFmtClassify(sf) & unusable) ||
        !ImgBltIsSupported(df, sf, 0)) {
        LogPrintf(LOG_ERROR, "GrDeviceReadColorBuffer: no conversion from format %u to format %u.", sourceFormat,
                  destFormat);
        // Clears the full destination, not just the region that would have been covered.
        std::memset(dest, 0, destPitch * destDims[1]);
        return;
    }
    byte* destLevels[1] = {dest};
    const byte* sourceLevels[1] = {static_cast<const byte*>(sourceBits)};
    // The pitch is that of the whole destination row, not of the copied width, so each narrower
    // row lands at its proper start and the pixels to its right are kept.
    const u32 destPitches[1] = {u32(destPitch)};
    const u32 sourcePitches[1] = {sourcePitch};
    ImgBlt(destLevels, nullptr, df, destPitches, sourceLevels, nullptr, sf, sourcePitches, Coord2u{width, height}, 1, 0,
           nullptr);
}
