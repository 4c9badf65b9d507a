// The frame commands on a live device: scene, clear, render target and
// viewport, user clip planes, surface copies, colour-buffer read-back, the
// overlay switch, haze, instancing and the global shader vector, and the
// present with its per-frame bookkeeping (commands 1, 2, 4, 8, 13, 16, 17,
// 18, 20, 22 and 23).
#include <cmath>
#include <cstring>
#include <vector>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Engine/Event/Event.h"
#include "Engine/Gr/Dx9/Dx9Buffer.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"
#include "Engine/Gr/Dx9/Dx9PerfHud.h"
#include "Engine/Gr/Dx9/Dx9TexDbg.h"
#include "Engine/Gr/Dx9/Dx9Tex.h"
#include "Engine/Input/Input.h"

namespace {

// Halves go away from zero: 2.5 gives 3 and -0.5 gives -1.
i32 Round(float v) { return i32(std::lround(v)); }

// Display format -> pixel format of the image library for read-back.
u32 ReadBackFormat(u32 format) {
    switch (format) {
        case D9FMT_R8G8B8: return 6;
        case D9FMT_A8R8G8B8:
        case D9FMT_X8R8G8B8: return 2;
        case D9FMT_R5G6B5: return 7;
        case D9FMT_X1R5G5B5:
        case D9FMT_A1R5G5B5: return 5;
        case D9FMT_A4R4G4B4:
        case D9FMT_X4R4G4B4: return 4;
        default:
            // An unlisted format raises the assertion and, if execution goes on, is read as the
            // 8888 formats are.
            ErrorAssertFailed("No valid case for switch variable 'mode.Format'", __FILE__, __LINE__);
            return 2;
    }
}

}  // namespace

// Fetches only what is not held yet, so it is cheap to call before each use. The references belong
// to the context, and IDxFramePresent lets them go. Only a missing back buffer makes it fail; the
// result of the depth query is not reported, so callers must accept a null depth surface.
bool IDxFrameCacheTargets(DxDeviceContext* context) {
    if (!context->backBuffer) {
        if (D9Failed(context->device->GetBackBuffer(0, 0, D9BACKBUFFER_TYPE_MONO, &context->backBuffer)))
            return false;
        context->backBuffer->GetDesc(&context->backBufferDesc);
    }
    // With a texture target set, the device's current depth surface is the one bound for that
    // texture, and asking now would cache the wrong surface.
    if (!context->depthSurface && context->renderTarget == -1)
        context->device->GetDepthStencilSurface(&context->depthSurface);
    return true;
}


// Turns the stored fractional rectangle into pixels of the current target. It reads renderTarget
// to find the size, so callers that change target must set that field first.
u32 IDxFrameApplyViewport(DxDeviceContext* context) {
    ASSERTMSG(context->device, "context->device");
    if (!IDxFrameCacheTargets(context))
        return DDI_NOT_AVAILABLE;
    u32 W = context->backBufferDesc.width, H = context->backBufferDesc.height;
    if (context->renderTarget != -1)
        IDxTextureGetSize(context, u32(context->renderTarget), &W, &H);
    if (i32(W) < 0 || i32(H) < 0)
        LogPrintf(LOG_ERROR, "rt 0x%x, width %u, height %u, bb width %u, bb height %u", u32(context->renderTarget), W,
                  H, context->backBufferDesc.width, context->backBufferDesc.height);
    ASSERTMSG(i32(W) >= 0, "(int)width >= 0");
    ASSERTMSG(i32(H) >= 0, "(int)height >= 0");
    const float* v = context->viewport;
    // The fractions have y pointing up while Direct3D counts rows from the top, so the upper edge
    // comes from v[3]. On an 800 by 600 target, {0, 0, 0.5, 0.5} gives X 0, Y 300, width 400,
    // height 300.
    const i32 X = Round(v[0] * float(W)), Y = Round((1 - v[3]) * float(H));
    // The edges are rounded, not the sizes, so neighbouring viewports meet without gap or overlap.
    // On a width of 801 the halves are 0 to 401 and 401 to 801, 401 and 400 pixels wide.
    i32 width = Round(v[2] * float(W)) - X, height = Round((1 - v[1]) * float(H)) - Y;
    // A rectangle with its edges reversed becomes empty; a negative size would turn into a huge
    // unsigned one below.
    if (width < 0) width = 0;
    if (height < 0) height = 0;
    D9Viewport vp = {u32(X < 0 ? 0 : X), u32(Y < 0 ? 0 : Y), u32(width), u32(height), 0.0f, 1.0f};
    return D9Failed(context->device->SetViewport(&vp)) ? DDI_NOT_AVAILABLE : DDI_OK;
}

// Uploads the stored planes, four floats each, either as they are (null matrix) or transformed by
// the matrix. The plane count is recorded before the compatibility exit, so it is right even on a
// device that gets no planes.
u32 IDxFrameApplyClipPlanes(DxDeviceContext* context, const float* matrix) {
    const u32 n = u32(context->clipPlaneArray.size() / 4);
    context->clipPlanes = n;
    if (context->adapter.compatFlags & COMPAT_NO_CLIP_PLANES)
        return DDI_OK;
    // Planes sent untransformed belong to no frustum, so the cached id must not claim one.
    if (!matrix)
        context->clipFrustumId = -1;
    bool ok = true;
    for (u32 i = 0; i < n; ++i) {
        float plane[4];
        const float* p = &context->clipPlaneArray[i * 4];
        // The plane is a row vector multiplied by a matrix stored row by row. With an identity
        // matrix except matrix[5] = 3, the plane (0, 1, 0, -2) becomes (0, 3, 0, -2).
        for (u32 c = 0; c < 4; ++c)
            plane[c] = matrix ? p[0] * matrix[c] + p[1] * matrix[4 + c] + p[2] * matrix[8 + c] + p[3] * matrix[12 + c]
                              : p[c];
        ok &= D9Succeeded(context->device->SetClipPlane(i, plane));
    }
    // One bit enables one plane: 3 planes give the mask 7. With no planes the mask is 0, which
    // also switches off planes left from before.
    ok &= D9Succeeded(context->device->SetRenderState(D9RS_CLIPPLANEENABLE, (1u << n) - 1));
    return ok ? DDI_OK : DDI_NOT_AVAILABLE;
}

// Hands the pixels to the callback instead of returning them. The callback gets both the wanted
// size and format and those of the source, with null pixels when the surface could not be read or
// locked. A lost device, a missing back buffer and an empty back buffer return without calling it.
u32 IDxFrameReadColorBuffer(DxDeviceContext* context, const DdiCmdReadColorBuffer* cmd) {
    ASSERTMSG(context->device, "context->device");
    if (context->devLost)
        return DDI_DEVICE_LOST;
    IDxDeviceEndScene(context);
    IDxDeviceDrawOverlay(context);  // captures include the overlay
    const u32 dims[2] = {cmd->width, cmd->height};
    if (context->renderTarget != -1) {
        // A texture target: its staging copy, read back through the texture record.
        u32 format = 0, width = 0, height = 0;
        ID9Surface* copy = nullptr;
        const u32 result = IDxTextureGetSurface(context, u32(context->renderTarget), true, true, &format, &width,
                                                &height, &copy);
        D9LockedRect locked = {};
        const u32 sourceDims[2] = {width, height};
        if (result == DDI_OK && D9Succeeded(copy->LockRect(&locked, nullptr, D9LOCK_READONLY))) {
            // The surface is locked for reading only, so the channels are swapped in a copy. The
            // copy keeps the surface's pitch, which may be wider than the pixels of a row, and the
            // callback is given that same pitch.
            if (IDxTextureSwapsRedBlue(format)) {
                // Back to the image library's channel order, in a copy.
                const size_t bytes = size_t(u32(locked.pitch)) * height;
                std::vector<byte> turned(static_cast<const byte*>(locked.bits),
                                         static_cast<const byte*>(locked.bits) + bytes);
                IDxTextureSwapRedBlue(format, turned.data(), u32(locked.pitch), width, height);
                cmd->callback(cmd->bits, cmd->format, dims, turned.data(), format, sourceDims, u32(locked.pitch));
            } else {
                cmd->callback(cmd->bits, cmd->format, dims, locked.bits, format, sourceDims, u32(locked.pitch));
            }
            // The locked pointer is good only until here, so the callback has to finish with the
            // pixels before it returns.
            copy->UnlockRect();
        } else {
            cmd->callback(cmd->bits, cmd->format, dims, nullptr, 0, dims, 0);
        }
        // A failed fetch can leave no surface to release.
        if (copy)
            copy->Release();
        return result == DDI_OK ? DDI_OK : result;
    }
    if (!IDxFrameCacheTargets(context))
        return DDI_NOT_AVAILABLE;
    const u32 W = context->backBufferDesc.width, H = context->backBufferDesc.height;
    if (!W || !H)
        return DDI_OK;
    const u32 format = context->backBufferDesc.format;
    const u32 sourceFormat = ReadBackFormat(format);
    // Memory of the back buffer's size and (32-bit) format takes its pixels
    // as they are read, with no copy through the resolve surface; the
    // callback then finds them in place. Any failure takes the surface's way.
    if (cmd->format == sourceFormat && cmd->width == W && cmd->height == H && IDxFormatGetBits(format) == 32 &&
        context->backBufferDesc.multiSampleType == D9MULTISAMPLE_NONE &&
        context->device->ReadRenderTarget(context->backBuffer, cmd->bits, W * 4) == D9_OK) {
        // Source and destination are the same memory here, with rows packed tightly: 1920 pixels
        // make a pitch of 7680 bytes.
        cmd->callback(cmd->bits, cmd->format, dims, cmd->bits, sourceFormat, dims, W * 4);
        return DDI_OK;
    }
    // GetRenderTargetData needs a system memory surface of exactly the source's size and format.
    // It is kept between calls and made anew only when one of these changes.
    if (!context->resolveSurface || context->resolveWidth != W || context->resolveHeight != H ||
        context->resolveFormat != format) {
        D9SafeRelease(context->resolveSurface);
        D9Result r = context->device->CreateOffscreenPlainSurface(W, H, format, D9POOL_SYSTEMMEM,
                                                                   &context->resolveSurface, nullptr);
        if (r == D9ERR_INVALIDCALL)
            LogPrintf(LOG_ERROR, "(%u, %u, %u)\n", W, H, format);
        DX_CHECK(r);
        context->resolveWidth = W;
        context->resolveHeight = H;
        context->resolveFormat = format;
    }
    ID9Surface* source = context->backBuffer;
    ID9Surface* resolved = nullptr;
    // GetRenderTargetData cannot read a multisampled surface, so the back buffer is first resolved
    // into a plain render target by StretchRect.
    if (context->backBufferDesc.multiSampleType != D9MULTISAMPLE_NONE) {
        D9Result r = context->device->CreateRenderTarget(W, H, format, 0, 0, false, &resolved, nullptr);
        if (D9Failed(r)) {
            // Managed textures can be uploaded again later, so their video memory is given up for
            // a single second try.
            context->device->EvictManagedResources();
            r = context->device->CreateRenderTarget(W, H, format, 0, 0, false, &resolved, nullptr);
        }
        if (D9Failed(r)) {
            LogPrintf(LOG_ERROR, "Unable to create temp resolving surface for anti-aliased back buffer. (%u, %u) %u 0x%08x",
                      W, H, format, u32(r));
            resolved = nullptr;
        } else if (D9Failed(r = context->device->StretchRect(source, nullptr, resolved, nullptr, D9TEXF_POINT))) {
            LogPrintf(LOG_ERROR, "StretchRect to resolve surface failed. (%u, %u) %u 0x%08x", W, H, format, u32(r));
            D9SafeRelease(resolved);
        }
        // Without a resolved copy the read goes on with the multisampled back buffer, and the
        // error of GetRenderTargetData then becomes the result of the command.
        if (resolved)
            source = resolved;
    }
    u32 result = DDI_OK;
    const D9Result copied = context->device->GetRenderTargetData(source, context->resolveSurface);
    // Released before the outcome is looked at, so success and failure both free it.
    D9SafeRelease(resolved);
    if (copied == D9ERR_DEVICELOST)
        result = DDI_DEVICE_LOST;
    else if (copied == D9ERR_NOTAVAILABLE)
        result = DDI_NOT_AVAILABLE;
    else if (D9Failed(copied))
        result = DDI_UNSUPPORTED;
    D9LockedRect locked = {};
    const u32 sourceDims[2] = {W, H};
    // The result is tested first; after a failed copy the kept surface could still hold the pixels
    // of an earlier read.
    if (result == DDI_OK && D9Succeeded(context->resolveSurface->LockRect(&locked, nullptr, D9LOCK_READONLY))) {
        cmd->callback(cmd->bits, cmd->format, dims, locked.bits, sourceFormat, sourceDims, u32(locked.pitch));
        DX_CHECK(context->resolveSurface->UnlockRect());
    } else {
        cmd->callback(cmd->bits, cmd->format, dims, nullptr, sourceFormat, sourceDims, 0);
    }
    return result;
}

// Closes the scene, draws the overlay, reports memory use, presents, and then starts the next
// frame's bookkeeping. Without a window it does none of this and still reports success, so the
// frame count stands still.
u32 IDxFramePresent(DxDeviceContext* context, const DdiCmdPresent* cmd) {
    ASSERTMSG(context->device, "context->device");
    if (!context->devWindow)
        return DDI_OK;
    IDxDeviceEndScene(context);
    IDxDeviceDrawOverlay(context);
    const DdiCallbackTable* up = IDxUpcalls();
    // Begins with the displayed image: at 1920 by 1080 and 32 bits that is 8294400 bytes. The cast
    // comes first so that the product is formed in 64 bits.
    u64 estimate = u64(IDxFormatGetBits(context->displayMode.format) >= 24 ? 4 : 2) * context->displayMode.width *
                   context->displayMode.height;
    // Must run before the cached surfaces are released below. Surfaces that are not held add
    // nothing.
    for (ID9Surface* s : {context->backBuffer, context->depthSurface, context->bigDepthSurface}) {
        D9SurfaceDesc d = {};
        if (s && D9Succeeded(s->GetDesc(&d)))
            estimate += IDxSurfaceDescGetBytes(d);
    }
    if (up && up->DdiPerfAddCounter) {
        up->DdiPerfAddCounter(GR_COUNTER_VIDMEM_RESOURCES, context->frameTextureBytes);
        up->DdiPerfAddCounter(GR_COUNTER_VIDMEM_TOTAL, u32(context->frameTextureBytes + estimate));
    }
    // The context holds no back buffer reference across the present; IDxFrameCacheTargets fetches
    // it again on the next use.
    D9SafeRelease(context->backBuffer);
    // While a texture target is set the device's own depth surface is not
    // the current one and could not be asked for again: it is kept.
    if (context->renderTarget == -1)
        D9SafeRelease(context->depthSurface);
    // After a reset only the present itself and its event note are left out; the bookkeeping below
    // still runs.
    if (!cmd->wasReset) {
        if (context->device->Present(nullptr, nullptr, nullptr, nullptr) == D9ERR_DEVICELOST)
            context->devLost = 1;
        EventNotePresent();
    }
    IDxBufferEndFrame(context);
    // Zero is skipped when the counter wraps, so the count is never 0 after a present.
    if (++context->frameCount == 0)
        context->frameCount = 1;
    if (context->texDbg)
        Dx9TexDbgNextFrame(context->texDbg);
    // Cleared only after the counters above have reported it, so the sum covers exactly one frame.
    context->frameTextureBytes = 0;
    InputQueueCompact(context->devWindow);
    if (context->resetPending) {
        // Cleared before the message and the upcall, so one reset is announced once even if either
        // leads back here.
        context->resetPending = 0;
        InputPostMessage(context->devWindow, DX_MSG_RESET_NOTICE, 0, 0);
        if (up && up->DdiDevicePresentDone)
            up->DdiDevicePresentDone(context->deviceId);
    }
    return DDI_OK;
}

// Bits for one pixel. For block formats it is the average: a DXT1 block of 8 bytes covers 16
// pixels, which makes 4. An unlisted format gives 0, which makes its size estimate 0 and keeps it
// off the direct read in IDxFrameReadColorBuffer.
u32 IDxFormatGetBits(u32 format) {
    switch (format) {
        case D9FMT_DXT1: return 4;
        case D9FMT_R3G3B2: case D9FMT_A8: case D9FMT_DXT2: case D9FMT_DXT3: case D9FMT_DXT4: case D9FMT_DXT5:
        case D9FMT_ATI2: return 8;
        case D9FMT_R5G6B5: case D9FMT_X1R5G5B5: case D9FMT_A1R5G5B5: case D9FMT_A4R4G4B4: case D9FMT_A8R3G3B2:
        case D9FMT_X4R4G4B4: case D9FMT_A8P8: case D9FMT_V8U8: case D9FMT_R16F: return 16;
        case D9FMT_R8G8B8: return 24;
        case D9FMT_A8R8G8B8: case D9FMT_X8R8G8B8: case D9FMT_A2B10G10R10: case D9FMT_G16R16: case D9FMT_V16U16:
        case D9FMT_R32F: return 32;
        case D9FMT_A16B16G16R16: return 64;
        default: return 0;
    }
}

u32 IDxSurfaceDescGetBytes(const D9SurfaceDesc& desc) {
    // A surface of 16384 by 16384 at 64 bits has 2^34 bits, too many for 32-bit arithmetic, while
    // its 2^31 bytes fit the result. The division comes last so that 4-bit formats do not round to
    // nothing.
    return u32(u64(IDxFormatGetBits(desc.format)) * desc.width * desc.height / 8);
}

u32 IDxDeviceSetClipFrustum(DxDeviceContext* context, const float* matrix, i32 frustumId) {
    // Only the invalid id may come without a matrix. In that case the planes are sent as they are
    // and the id ends up as -1.
    ASSERTMSG(frustumId == DDI_INVALID_ID || matrix, "frustumId == DDI_INVALID_ID || matrix");
    context->clipFrustumId = frustumId;
    return IDxFrameApplyClipPlanes(context, matrix);
}

i32 IDxDeviceGetRenderTarget(const DxDeviceContext* context) { return context->renderTarget; }

// Picks no depth surface, the device's own one, or a shared larger one that grows on demand. The
// surface handed out carries no extra reference: the context owns it and the caller must not
// release it.
u32 IDxDeviceChooseDepthSurface(DxDeviceContext* context, u32 width, u32 height, bool multisampledTarget,
                                bool useDepth, ID9Surface** depth) {
    ASSERTMSG(context->device, "context->device");
    *depth = nullptr;
    // The compatibility flag forces a depth surface on a target that did not ask for one.
    if (!useDepth && !(context->adapter.compatFlags & COMPAT_RT_ALWAYS_DEPTH))
        return DDI_OK;
    if (!IDxFrameCacheTargets(context))
        return DDI_NOT_AVAILABLE;
    const D9SurfaceDesc& bb = context->backBufferDesc;
    // Direct3D 9 wants a depth surface at least as large as the colour target and with the same
    // multisampling. A 1024 by 1024 target does not fit a 1280 by 720 back buffer because of its
    // height, and a plain target cannot share a multisampled depth surface.
    if (width <= bb.width && height <= bb.height &&
        (bb.multiSampleType == D9MULTISAMPLE_NONE || multisampledTarget)) {
        *depth = context->depthSurface;
        return DDI_OK;
    }
    if (width > context->bigDepthWidth || height > context->bigDepthHeight || !context->bigDepthSurface) {
        // Per axis the larger of the old size and the target's.
        const u32 w = width > context->bigDepthWidth ? width : context->bigDepthWidth;
        // Growing 1024 by 512 for a target of 512 by 2048 gives 1024 by 2048, so targets of both
        // shapes fit and switching between them creates nothing new.
        const u32 h = height > context->bigDepthHeight ? height : context->bigDepthHeight;
        if (context->bigDepthSurface) {
            const u32 refs = context->bigDepthSurface->Release();
            ASSERTMSG(!refs, "!refCount || !requireZeroRefCount");
            context->bigDepthSurface = nullptr;
        }
        // The recorded size is zero until the new surface exists, so after a failed creation the
        // next call tries again.
        context->bigDepthWidth = context->bigDepthHeight = 0;
        context->device->EvictManagedResources();
        const D9Result r = context->device->CreateDepthStencilSurface(w, h, context->depthFormat, D9MULTISAMPLE_NONE,
                                                                      0, true, &context->bigDepthSurface, nullptr);
        // Running out of memory is an expected outcome and goes back to the caller; other failures
        // go to DX_CHECK.
        if (r == D9ERR_OUTOFVIDEOMEMORY || r == D9_E_OUTOFMEMORY) {
            context->bigDepthSurface = nullptr;
            return DDI_OUT_OF_VIDEO_MEMORY;
        }
        DX_CHECK(r);
        context->bigDepthWidth = w;
        context->bigDepthHeight = h;
    }
    *depth = context->bigDepthSurface;
    return DDI_OK;
}

// --- commands ---------------------------------------------------------------------

u32 IDxFrameClear(DxDeviceContext* context, const DdiCmdClear* cmd) {
    ASSERTMSG(context->device, "context->device");
    if (u32 r = IDxDeviceBeginScene(context))
        return r;
    u32 flags = 0;
    // The compatibility flag adds the colour clear only on the back buffer; a texture target keeps
    // its colour unless the command asks.
    if ((cmd->flags & GR_CLEAR_COLOR) ||
        (context->renderTarget == -1 && (context->adapter.compatFlags & COMPAT_CLEAR_ALWAYS_COLOR)))
        flags |= D9CLEAR_TARGET;
    if (cmd->flags & GR_CLEAR_DEPTH) {
        ASSERTMSG(!context->depthDisabled, "!context->depthDisabled");
        flags |= D9CLEAR_ZBUFFER;
    }
    // A stencil request on a depth format without stencil is dropped, since Direct3D would refuse
    // the whole clear because of it.
    if ((cmd->flags & GR_CLEAR_STENCIL) && context->hasStencil) {
        ASSERTMSG(!context->depthDisabled, "!context->depthDisabled");
        flags |= D9CLEAR_STENCIL;
    }
    // With no rectangles given, the clear covers the current viewport, not the whole target. Depth
    // goes to the far value 1 and stencil to 0.
    context->device->Clear(0, nullptr, flags, cmd->color, 1.0f, 0);
    return DDI_OK;
}

u32 IDxFrameSetClipPlanes(DxDeviceContext* context, const DdiCmdSetClipPlanes* cmd) {
    // The count must fit the record and the device: a larger one is refused.
    const u32 fits = (cmd->hdr.size - u32(sizeof(DdiCmdSetClipPlanes))) / 16;
    const u32 limit =
        context->adapter.userClipPlanes < D9MAX_CLIP_PLANES ? context->adapter.userClipPlanes : D9MAX_CLIP_PLANES;
    // Planes take 16 bytes each behind the record, so 48 bytes hold 3. The device's limit is
    // waived where clip planes are switched off, because they are then never sent to it, but the
    // general maximum still holds.
    if (cmd->count > fits || (cmd->count > limit && !(context->adapter.compatFlags & COMPAT_NO_CLIP_PLANES)) ||
        cmd->count > D9MAX_CLIP_PLANES) {
        LogPrintf(LOG_ERROR, "Direct3D 9 back end: %u clip planes refused (record holds %u, device takes %u)",
                  cmd->count, fits, limit);
        return DDI_NOT_AVAILABLE;
    }
    // The planes lie directly behind the fixed part of the record and are copied, so the record is
    // not needed afterwards.
    const float* planes = reinterpret_cast<const float*>(cmd + 1);
    context->clipPlaneArray.assign(planes, planes + cmd->count * 4);
    // New planes go through the frustum of the next draw (into clip space, or
    // folded into its projection) even when that frustum is the cached one.
    context->draw.frustumId = -1;
    if (cmd->applyNow && context->device && !context->devLost)
        return IDxFrameApplyClipPlanes(context, nullptr);
    // Without an immediate upload the count is still brought up to date, as
    // IDxFrameApplyClipPlanes would have done.
    context->clipPlanes = cmd->count;
    return DDI_OK;
}

// Command 4: the back buffer (-1) or a render-target texture into another
// texture of the same size, level 0, unfiltered.
u32 IDxFrameCopyTexture(DxDeviceContext* context, const DdiCmdCopyTexture* cmd) {
    if (context->devLost)
        return DDI_DEVICE_LOST;
    IDxDeviceEndScene(context);
    // Id 0 and ids of textures that are gone name nothing to copy.
    const DdiCallbackTable* up = IDxUpcalls();
    // Without the upcall table no id counts as live, and the copy is refused. Only the source may
    // be -1; the destination must be a texture.
    auto live = [up](i32 id) { return id > 0 && up && up->DdiTextureIsValid && up->DdiTextureIsValid(u32(id)); };
    if ((cmd->sourceId != -1 && !live(cmd->sourceId)) || !live(cmd->destId))
        return DDI_NOT_AVAILABLE;
    ID9Surface* source = nullptr;
    u32 sourceFormat = 3, width = 0, height = 0;  // the back buffer counts as XRGB 8888
    if (cmd->sourceId == -1) {
        if (!IDxFrameCacheTargets(context))
            return DDI_NOT_AVAILABLE;
        source = context->backBuffer;
        // The extra reference lets both kinds of source be released in the same way at the end;
        // without it that release would take the context's own reference.
        source->AddRef();
        width = context->backBufferDesc.width;
        height = context->backBufferDesc.height;
    } else if (const u32 r = IDxTextureGetSurface(context, u32(cmd->sourceId), false, true, &sourceFormat, &width,
                                                  &height, &source);
               r != DDI_OK) {
        return r;
    }
    ID9Surface* dest = nullptr;
    u32 destFormat = 0, destWidth = 0, destHeight = 0;
    u32 result = DDI_NOT_AVAILABLE;
    // Sizes must match because the copy does not scale. A destination of another size is refused
    // but still released below.
    if (IDxTextureGetSurface(context, u32(cmd->destId), false, false, &destFormat, &destWidth,
                                                 &destHeight, &dest) == DDI_OK &&
        dest && destWidth == width && destHeight == height) {
        const D9Result r = context->device->StretchRect(source, nullptr, dest, nullptr, D9TEXF_NONE);
        if (D9Succeeded(r)) {
            result = DDI_OK;
        } else if (r == D9ERR_DEVICELOST) {
            result = DDI_DEVICE_LOST;
        } else {
            // A pair the device cannot copy (a destination that is no render
            // target, formats it cannot convert): refused, with the reason.
            LogPrintf(LOG_ERROR, "Failed to copy format %u to format %u (0x%08x).\n", sourceFormat, destFormat,
                      u32(r));
        }
    }
    D9SafeRelease(dest);
    source->Release();
    return result;
}

u32 IDxFrameSetFog(DxDeviceContext* context, const DdiCmdSetFog* cmd) {
    context->hazeMode = cmd->hazeMode;
    std::memcpy(context->hazeColors[0], cmd->color0, 16);
    std::memcpy(context->hazeColors[1], cmd->color1, 16);
    context->hazeFade = cmd->depthCue;
    const float* ranges[2] = {cmd->range0, cmd->range1};
    for (u32 i = 0; i < 2; ++i) {
        // The range is stored as a scale and an offset, so that d * scale + offset runs from 0 at
        // the start to 1 at the end. Start 10 and end 50 give 0.025 and -0.25. An empty range
        // stores two zeros, which avoids dividing by zero.
        const float start = ranges[i][0], end = ranges[i][1];
        const float scale = end == start ? 0.0f : 1.0f / (end - start);
        context->hazeRanges[i * 2] = scale;
        context->hazeRanges[i * 2 + 1] = end == start ? 0.0f : -start * scale;
    }
    return DDI_OK;
}

u32 IDxFrameSetInstancing(DxDeviceContext* context, const DdiCmdSetInstancing* cmd) {
    ASSERTMSG(context->device, "context->device");
    if (context->devLost)
        return DDI_DEVICE_LOST;
    // Only recorded here; no device state changes.
    context->instancing = cmd->allowed != 0;
    return DDI_OK;
}

u32 IDxFrameSetOverlay(DxDeviceContext* context, const DdiCmdSetOverlay* cmd) {
    ASSERTMSG(context->device, "context->device");
    if (context->devLost)
        return DDI_DEVICE_LOST;
    return IDxDeviceSetOverlay(context, cmd->on);
}

// A colour texture as the render target, with a depth texture or the depth
// buffer chosen for its size.
static u32 SetTextureTarget(DxDeviceContext* context, const DdiCmdSetRenderTarget* cmd) {
    u32 format = 0, width = 0, height = 0;
    ID9Surface* color = nullptr;
    // The surface comes with a reference that this function must release on each path after
    // success.
    u32 result = IDxTextureGetSurface(context, u32(cmd->colorId), false, true, &format, &width, &height, &color);
    if (result != DDI_OK)
        return result;
    ID9Surface* depth = nullptr;
    // A depth surface from a texture brings its own reference, while one from
    // IDxDeviceChooseDepthSurface stays the context's; this flag keeps the latter from being
    // released here.
    bool ownDepth = false;
    if (cmd->depthId != -1) {
        u32 df = 0, dw = 0, dh = 0;
        result = IDxTextureGetSurface(context, u32(cmd->depthId), false, false, &df, &dw, &dh, &depth);
        ownDepth = depth != nullptr;
    } else {
        result = IDxDeviceChooseDepthSurface(context, width, height,
                                             IDxTextureIsMultisampled(context, u32(cmd->colorId)),
                                             cmd->useDepthBuffer != 0, &depth);
    }
    if (result != DDI_OK) {
        color->Release();
        return result;
    }
    context->device->SetRenderTarget(0, color);
    context->device->SetDepthStencilSurface(depth);
    // The device holds its own references to bound surfaces, so ours can go once both are set.
    color->Release();
    if (ownDepth)
        depth->Release();
    context->renderTarget = cmd->colorId;
    // A null depth surface is a valid choice. IDxFrameClear asserts on this flag when a depth
    // clear is asked for without one.
    context->depthDisabled = depth ? 0 : 1;
    // Direct3D resets the viewport to the full target when the target changes, so the stored
    // fractions are applied again, now against the texture's size.
    return IDxFrameApplyViewport(context);
}

u32 IDxFrameSetRenderTarget(DxDeviceContext* context, const DdiCmdSetRenderTarget* cmd) {
    ASSERTMSG(context->device, "context->device");
    if (context->devLost)
        return DDI_DEVICE_LOST;
    // Done before the switch: while the back buffer is still the target, the device's own depth
    // surface is current and can be cached for the way back.
    if (!IDxFrameCacheTargets(context))
        return DDI_NOT_AVAILABLE;
    if (cmd->colorId != -1)
        return SetTextureTarget(context, cmd);
    if (cmd->depthId != -1)
        return DDI_NOT_AVAILABLE;  // depth-only targets land with the draw code
    // Set before the viewport is applied, which would otherwise take its size from the old
    // texture.
    context->renderTarget = -1;
    context->depthDisabled = 0;
    context->device->SetRenderTarget(0, context->backBuffer);
    context->device->SetDepthStencilSurface(context->depthSurface);
    return IDxFrameApplyViewport(context);
}

// Puts the device back on its own surfaces when the current texture target has to go. It does not
// apply the viewport again.
void IDxFrameDropTextureTarget(DxDeviceContext* context) {
    if (context->renderTarget == -1)
        return;
    // The back buffer is let go at every present: it is fetched again, so
    // that the texture's surfaces do not stay bound to the device.
    if (context->device && !context->backBuffer)
        IDxFrameCacheTargets(context);
    // Changed only after the back buffer is fetched: with -1 already set, the fetch could also
    // cache the texture's depth surface as the device's own.
    context->renderTarget = -1;
    context->depthDisabled = 0;
    // With no device only the recorded state goes back to the back buffer.
    if (!context->device)
        return;
    if (context->backBuffer)
        context->device->SetRenderTarget(0, context->backBuffer);
    context->device->SetDepthStencilSurface(context->depthSurface);
}

// Stores the corners as fractions of the target, unchecked; rounding and the handling of reversed
// edges happen in IDxFrameApplyViewport. The stored values also serve later target changes, so the
// command succeeds even when nothing is applied now.
u32 IDxFrameSetViewport(DxDeviceContext* context, const DdiCmdSetViewport* cmd) {
    context->viewport[0] = cmd->x0;
    context->viewport[1] = cmd->y0;
    context->viewport[2] = cmd->x1;
    context->viewport[3] = cmd->y1;
    if (cmd->applyNow && context->device && !context->devLost)
        IDxFrameApplyViewport(context);
    return DDI_OK;
}

u32 IDxFrameSetShaderVector(DxDeviceContext* context, const DdiCmdSetShaderVector* cmd) {
    // The first three floats come from the vector and the fourth from its own field, so 12 bytes
    // are copied, not 16.
    std::memcpy(context->globalVector, cmd->v, 12);
    context->globalVector[3] = cmd->w;
    return DDI_OK;
}
