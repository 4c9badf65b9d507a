// MemDevice: states with D3D9's defaults, bindings, resource creation, the call record.
//
// Sections:
// [SECTION] Defaults
// [SECTION] Construction
// [SECTION] Life cycle
// [SECTION] Resources
// [SECTION] Targets, clear, viewport
// [SECTION] States
// [SECTION] Vertex input, shaders
// [SECTION] Draws
#include "Port/D3d9/Mem/MemDevice.h"

#include <algorithm>
#include <cstring>

namespace {

// Keeps the state of a Direct3D 9 device in memory and hands drawing, clearing, copying and
// resource storage to Backend calls. A typical setter goes through Enter, which can record the
// call and return an injected result, then validates, stores the value and raises m_stateSerial to
// mark the change. Creators build an object, offer it to BackendCreate and append its serial to
// the record. Bound objects are held by a reference taken in Bind. InitDevice has to run before
// drawing, since it makes the implicit surfaces and sets the defaults; Reset runs it again, and
// Shutdown drops the bindings and detaches surviving objects.
u32 FBits(float f) {
    u32 u;
    std::memcpy(&u, &f, 4);
    return u;
}

bool ValidPool(u32 pool) { return pool <= D9POOL_SCRATCH; }

// Counts the levels down to 1x1, halving each side and holding it at 1: 256x64 takes 8 halvings,
// so 9 levels, and 1x1 gives 1.
u32 MipCount(u32 w, u32 h) {
    u32 n = 1;
    while (w > 1 || h > 1) {
        w = w > 1 ? w / 2 : 1;
        h = h > 1 ? h / 2 : 1;
        ++n;
    }
    return n;
}

}  // namespace

// [SECTION] Defaults
void D9DefaultRenderStates(u32 s[D9RS_COUNT], bool autoDepthStencil) {
    // States without a line below keep this 0. ResetStates calls this when the device is set up
    // and again after a reset.
    std::fill(s, s + D9RS_COUNT, 0u);
    // Depth testing starts enabled just when the device makes its own depth buffer; otherwise no
    // depth surface is bound at the start.
    s[D9RS_ZENABLE] = autoDepthStencil ? D9ZB_TRUE : D9ZB_FALSE;
    s[D9RS_FILLMODE] = D9FILL_SOLID;
    s[D9RS_SHADEMODE] = D9SHADE_GOURAUD;
    s[D9RS_ZWRITEENABLE] = 1;
    s[D9RS_ALPHATESTENABLE] = 0;
    s[D9RS_LASTPIXEL] = 1;
    s[D9RS_SRCBLEND] = D9BLEND_ONE;
    s[D9RS_DESTBLEND] = D9BLEND_ZERO;
    s[D9RS_CULLMODE] = D9CULL_CCW;
    s[D9RS_ZFUNC] = D9CMP_LESSEQUAL;
    s[D9RS_ALPHAREF] = 0;
    s[D9RS_ALPHAFUNC] = D9CMP_ALWAYS;
    s[D9RS_FOGCOLOR] = 0;
    s[D9RS_FOGTABLEMODE] = D9FOG_NONE;
    // Float states share the u32 array as bit patterns: FBits(1.0f) is 0x3F800000. A plain
    // conversion would store 1, which read back as a float is almost 0.
    s[D9RS_FOGSTART] = FBits(0.0f);
    s[D9RS_FOGEND] = FBits(1.0f);
    s[D9RS_FOGDENSITY] = FBits(1.0f);
    s[D9RS_STENCILFAIL] = D9STENCILOP_KEEP;
    s[D9RS_STENCILZFAIL] = D9STENCILOP_KEEP;
    s[D9RS_STENCILPASS] = D9STENCILOP_KEEP;
    s[D9RS_STENCILFUNC] = D9CMP_ALWAYS;
    s[D9RS_STENCILREF] = 0;
    s[D9RS_STENCILMASK] = 0xFFFFFFFFu;
    s[D9RS_STENCILWRITEMASK] = 0xFFFFFFFFu;
    s[D9RS_TEXTUREFACTOR] = 0xFFFFFFFFu;
    s[D9RS_CLIPPING] = 1;
    s[D9RS_LIGHTING] = 1;
    s[D9RS_COLORVERTEX] = 1;
    s[D9RS_LOCALVIEWER] = 1;
    s[D9RS_DIFFUSEMATERIALSOURCE] = 1;   // COLOR1
    s[D9RS_SPECULARMATERIALSOURCE] = 2;  // COLOR2
    s[D9RS_POINTSIZE] = FBits(1.0f);
    s[D9RS_POINTSIZE_MIN] = FBits(1.0f);
    s[D9RS_POINTSCALE_A] = FBits(1.0f);
    s[D9RS_POINTSCALE_B] = FBits(0.0f);
    s[D9RS_POINTSCALE_C] = FBits(0.0f);
    s[D9RS_MULTISAMPLEANTIALIAS] = 1;
    s[D9RS_MULTISAMPLEMASK] = 0xFFFFFFFFu;
    s[D9RS_DEBUGMONITORTOKEN] = 0xBAADCAFEu;
    s[D9RS_POINTSIZE_MAX] = FBits(64.0f);
    // The low four bits, one per colour channel, so writes start unmasked.
    s[D9RS_COLORWRITEENABLE] = 0xF;
    s[D9RS_TWEENFACTOR] = FBits(0.0f);
    s[D9RS_BLENDOP] = D9BLENDOP_ADD;
    s[D9RS_POSITIONDEGREE] = 3;  // cubic
    s[D9RS_NORMALDEGREE] = 1;    // linear
    s[D9RS_MINTESSELLATIONLEVEL] = FBits(1.0f);
    s[D9RS_MAXTESSELLATIONLEVEL] = FBits(1.0f);
    s[D9RS_ADAPTIVETESS_Z] = FBits(1.0f);
    s[D9RS_CCW_STENCILFAIL] = D9STENCILOP_KEEP;
    s[D9RS_CCW_STENCILZFAIL] = D9STENCILOP_KEEP;
    s[D9RS_CCW_STENCILPASS] = D9STENCILOP_KEEP;
    s[D9RS_CCW_STENCILFUNC] = D9CMP_ALWAYS;
    s[D9RS_COLORWRITEENABLE1] = 0xF;
    s[D9RS_COLORWRITEENABLE2] = 0xF;
    s[D9RS_COLORWRITEENABLE3] = 0xF;
    s[D9RS_BLENDFACTOR] = 0xFFFFFFFFu;
    s[D9RS_SRCBLENDALPHA] = D9BLEND_ONE;
    s[D9RS_DESTBLENDALPHA] = D9BLEND_ZERO;
    s[D9RS_BLENDOPALPHA] = D9BLENDOP_ADD;
}

void D9DefaultSamplerStates(u32 s[D9SAMP_COUNT]) {
    std::fill(s, s + D9SAMP_COUNT, 0u);
    s[D9SAMP_ADDRESSU] = D9TADDRESS_WRAP;
    s[D9SAMP_ADDRESSV] = D9TADDRESS_WRAP;
    s[D9SAMP_ADDRESSW] = D9TADDRESS_WRAP;
    s[D9SAMP_MAGFILTER] = D9TEXF_POINT;
    s[D9SAMP_MINFILTER] = D9TEXF_POINT;
    // Without a mip filter, sampling stays on the top level until the caller chooses one.
    s[D9SAMP_MIPFILTER] = D9TEXF_NONE;
    s[D9SAMP_MAXANISOTROPY] = 1;
}

void D9DefaultStageStates(u32 stage, u32 s[D9TSS_COUNT]) {
    std::fill(s, s + D9TSS_COUNT, 0u);
    // Stage 0 starts out multiplying the texture with the current colour. The later stages are
    // disabled, which ends the fixed-function chain at stage 1.
    s[D9TSS_COLOROP] = stage == 0 ? D9TOP_MODULATE : D9TOP_DISABLE;
    s[D9TSS_COLORARG1] = D9TA_TEXTURE;
    s[D9TSS_COLORARG2] = D9TA_CURRENT;
    s[D9TSS_ALPHAOP] = stage == 0 ? D9TOP_SELECTARG1 : D9TOP_DISABLE;
    s[D9TSS_ALPHAARG1] = D9TA_TEXTURE;
    s[D9TSS_ALPHAARG2] = D9TA_CURRENT;
    // Stage n reads texture coordinate set n.
    s[D9TSS_TEXCOORDINDEX] = stage;
    s[D9TSS_TEXTURETRANSFORMFLAGS] = D9TTFF_DISABLE;
    s[D9TSS_COLORARG0] = D9TA_CURRENT;
    s[D9TSS_ALPHAARG0] = D9TA_CURRENT;
    s[D9TSS_RESULTARG] = D9TA_CURRENT;
}

// [SECTION] Construction
MemDevice::MemDevice(const D9PresentParams& params, u32 behaviorFlags, const D9Caps& caps)
    : m_params(params), m_behavior(behaviorFlags), m_caps(caps) {
    // Identity ramp: the factor 257 spreads 8 bits over 16, so 0 stays 0, 128 becomes 0x8080 and
    // 255 becomes 0xFFFF.
    for (u32 i = 0; i < 256; ++i) {
        u16 v = u16(i * 257);
        m_gamma.red[i] = m_gamma.green[i] = m_gamma.blue[i] = v;
    }
}

MemDevice::~MemDevice() { Shutdown(); }

void MemDevice::Shutdown() {
    // The destructor calls this too, so a device that was shut down earlier has to pass through
    // without releasing twice.
    if (m_shutDown) return;
    m_shutDown = true;
    // References held by the device itself are dropped first, so objects that nobody else keeps
    // can go before the survivors are collected.
    ReleaseBindings();
    DestroyImplicitSurfaces();
    // Objects the caller still holds stay valid but lose their device.
    std::unordered_set<MemTracked*> live;
    {
        // The set is emptied under the lock and walked outside it, so the back end's work does not
        // run with m_liveLock held.
        std::lock_guard<std::mutex> lock(m_liveLock);
        live.swap(m_live);
    }
    for (MemTracked* object : live) {
        BackendDestroy(object);
        // Several methods compare an object's m_device with this, so a detached object is refused
        // if it is passed to a device again.
        object->m_device = nullptr;
    }
}

u32 MemDevice::Release() {
    u32 n = --m_refs;
    if (n == 0) delete this;
    return n;
}

void MemDevice::Track(MemTracked* object) {
    // Serial and membership change under one lock, so objects made on different threads get
    // different serials. The serial is the object's name in the call record.
    std::lock_guard<std::mutex> lock(m_liveLock);
    object->m_serial = m_nextSerial++;
    m_live.insert(object);
}

void MemDevice::Untrack(MemTracked* object) {
    // The back end lets go before the lock is taken, so its work does not hold up other threads
    // that track objects.
    BackendDestroy(object);
    std::lock_guard<std::mutex> lock(m_liveLock);
    m_live.erase(object);
}

u64 MemDevice::SerialOf(ID9Unknown* object) {
    if (!object) return 0;
    // A cast from the public interface across to the shared base. An object of some other
    // implementation gives 0, the same as null.
    MemTracked* t = dynamic_cast<MemTracked*>(object);
    return t ? t->m_serial : 0;
}

D9Result MemDevice::EnterRecorded(D9CallId id, std::initializer_list<u64> args, const void* data, size_t size) {
    // The entry is written before the caller's own tests of the arguments, so calls that are
    // refused later appear in the record as well. The data is copied, since the caller may reuse
    // its memory after the call.
    if (m_recording) {
        D9Call call;
        call.id = id;
        call.args.assign(args.begin(), args.end());
        if (data && size) call.data.assign(static_cast<const u8*>(data), static_cast<const u8*>(data) + size);
        m_calls.push_back(std::move(call));
    }
    // An injected result is used once: the first entry with this id is removed and returned. Two
    // results injected for Present therefore answer the next two Presents, in the order they were
    // queued.
    for (size_t i = 0; i < m_injected.size(); ++i) {
        if (m_injected[i].id == id) {
            D9Result r = m_injected[i].result;
            m_injected.erase(m_injected.begin() + i);
            // back() is the entry pushed above, so the record shows the result the caller got.
            if (m_recording) m_calls.back().result = r;
            return r;
        }
    }
    return D9_OK;
}

// For setters given an index out of range. Enter has already recorded the call as D9_OK, so the
// result is corrected on the last entry; this has to happen before another call is recorded.
D9Result MemDevice::Refuse() {
    if (m_recording && !m_calls.empty()) m_calls.back().result = D9ERR_INVALIDCALL;  // a replay skips it
    return D9ERR_INVALIDCALL;
}

D9Result MemDevice::ObjectCall(D9CallId id, std::initializer_list<u64> args, const void* data, size_t size) {
    // Gives a call made on a resource the same recording and injected results as the device's own
    // calls.
    return Enter(id, args, data, size);
}

void MemDevice::RecordOut(u64 value) {
    // A new object's serial is not known when its creation is entered, so it is appended to the
    // last entry once creation has succeeded. CreateTexture enters six values, and this adds the
    // seventh, the 'o' at the end of its signature.
    if (m_recording && !m_calls.empty()) m_calls.back().args.push_back(value);
}

std::string MemDevice::CallsText() const {
    std::string text;
    for (const D9Call& c : m_calls) {
        text += D9CallText(c);
        text += '\n';
    }
    return text;
}

void MemDevice::InjectResult(D9CallId call, D9Result result) { m_injected.push_back({call, result}); }

// Sets the loss without a failing call: the next Present reports it, and TestCooperativeLevel
// starts its two-step answer.
void MemDevice::InjectDeviceLost() { m_lost = LostLost; }

MemSurface* MemDevice::NewSurface(const D9SurfaceDesc& desc) {
    // Made without a container, which matters elsewhere: Reset judges such a surface by its own
    // pool, and StretchRect lets it be a target without the render-target usage.
    return new MemSurface(this, desc, nullptr, 0, 0);
}

// Swaps one counted reference for another. The new object is retained before the old one is
// released, and binding the same object again does nothing, so an object held by the slot alone
// cannot be destroyed on the way.
template <class T, class U>
void MemDevice::Bind(T*& slot, U* value) {
    if (slot == value) return;
    if (value) value->AddRef();
    if (slot) slot->Release();
    slot = value;
}

void MemDevice::ReleaseBindings() {
    for (auto& t : m_textures) Bind(t, (ID9BaseTexture*)nullptr);
    m_samplersChanged = ~0u;
    for (auto& s : m_streams) {
        // The reference has to go through Bind first; the assignment that follows would overwrite
        // the pointer without releasing it. That assignment also puts offset, stride and frequency
        // back to their initial values.
        Bind(s.buffer, (ID9VertexBuffer*)nullptr);
        s = D9StreamBinding{};
    }
    Bind(m_indices, (ID9IndexBuffer*)nullptr);
    Bind(m_decl, (ID9VertexDeclaration*)nullptr);
    Bind(m_vs, (ID9VertexShader*)nullptr);
    Bind(m_ps, (ID9PixelShader*)nullptr);
    for (auto& rt : m_renderTargets) Bind(rt, (ID9Surface*)nullptr);
    Bind(m_depthStencil, (ID9Surface*)nullptr);
}

D9Result MemDevice::CreateImplicitSurfaces() {
    // One descriptor serves both surfaces. For the depth buffer just format and usage are
    // replaced, so its size and sample settings agree with the back buffer's, as drawing to both
    // together needs.
    D9SurfaceDesc d{};
    d.format = m_params.backBufferFormat;
    d.type = D9RTYPE_SURFACE;
    d.usage = D9USAGE_RENDERTARGET;
    d.pool = D9POOL_DEFAULT;
    d.multiSampleType = m_params.multiSampleType;
    d.multiSampleQuality = m_params.multiSampleQuality;
    d.width = m_params.backBufferWidth;
    d.height = m_params.backBufferHeight;
    m_backBuffer = NewSurface(d);
    m_backBuffer->m_implicit = true;
    D9Result r = BackendCreate(m_backBuffer);
    // On failure the surface stays in its member, where DestroyImplicitSurfaces finds it at the
    // next Reset or at Shutdown.
    if (r != D9_OK) return r;
    if (m_params.enableAutoDepthStencil) {
        d.format = m_params.autoDepthStencilFormat;
        d.usage = D9USAGE_DEPTHSTENCIL;
        m_autoDepth = NewSurface(d);
        m_autoDepth->m_implicit = true;
        r = BackendCreate(m_autoDepth);
        if (r != D9_OK) return r;
    }
    return D9_OK;
}

void MemDevice::DestroyImplicitSurfaces() {
    D9SafeRelease(m_backBuffer);
    D9SafeRelease(m_autoDepth);
}

void MemDevice::ResetStates() {
    D9DefaultRenderStates(m_rs, m_params.enableAutoDepthStencil);
    for (auto& s : m_samp) D9DefaultSamplerStates(s);
    m_samplersChanged = ~0u;
    for (u32 i = 0; i < D9_STAGES; ++i) D9DefaultStageStates(i, m_tss[i]);
    // Has to come before the two Bind calls further down, since it empties the target and depth
    // slots as well.
    ReleaseBindings();
    m_fvf = 0;
    std::memset(m_vsConst, 0, sizeof m_vsConst);
    std::memset(m_psConst, 0, sizeof m_psConst);
    std::memset(m_vsConstI, 0, sizeof m_vsConstI);
    std::memset(m_psConstI, 0, sizeof m_psConstI);
    std::memset(m_vsConstB, 0, sizeof m_vsConstB);
    std::memset(m_psConstB, 0, sizeof m_psConstB);
    // The arrays were cleared without going through the setters, so the write trackers are told
    // that all registers changed. A back end that uploads noted registers alone would otherwise
    // keep the old values.
    m_vsConstWrites.NoteAll();
    m_psConstWrites.NoteAll();
    ++m_intBoolWrites;
    std::memset(m_clipPlanes, 0, sizeof m_clipPlanes);
    m_material = D9Material{};
    m_viewport = {0, 0, m_params.backBufferWidth, m_params.backBufferHeight, 0.0f, 1.0f};
    // Slot 0 starts on the back buffer, which SetViewport relies on. m_autoDepth may be null, and
    // then no depth surface is bound.
    Bind(m_renderTargets[0], static_cast<ID9Surface*>(m_backBuffer));
    Bind(m_depthStencil, static_cast<ID9Surface*>(m_autoDepth));
    m_inScene = false;
    ++m_stateSerial;
}

// Direct3D leaves the content of a new depth buffer undefined, and a driver's
// fresh memory often holds depth 0, against which nothing passes the default
// depth test: a first frame drawn without clearing depth would stay empty.
// Every depth-stencil surface made here starts cleared instead, through the
// back end's clear with the surface alone bound and a viewport over all of it.
void MemDevice::ClearNewDepthStencil(MemSurface* surface) {
    // Null is accepted because InitDevice passes m_autoDepth even when no automatic depth buffer
    // was asked for. Colour formats return here too.
    if (!surface || !D9GetFormatInfo(surface->m_desc.format).depth) return;
    const u32 flags = D9CLEAR_ZBUFFER | (D9GetFormatInfo(surface->m_desc.format).stencil ? D9CLEAR_STENCIL : 0u);
    // The clear takes its target and area from the device's own members, so these are saved here
    // and put back below; the caller finds its bindings and viewport as they were.
    ID9Surface* targets[4];
    std::memcpy(targets, m_renderTargets, sizeof targets);
    ID9Surface* depth = m_depthStencil;
    const D9Viewport viewport = m_viewport;
    // Borrowed for the clear only: no reference changes hands.
    std::memset(m_renderTargets, 0, sizeof m_renderTargets);
    m_depthStencil = surface;
    m_viewport = {0, 0, surface->m_desc.width, surface->m_desc.height, 0.0f, 1.0f};
    // Count 0 without rects stands for the whole viewport. Depth 1.0 is the far end of the range,
    // so anything drawn within it passes the default LESSEQUAL test.
    BackendClear(0, nullptr, flags, 0, 1.0f, 0);
    std::memcpy(m_renderTargets, targets, sizeof targets);
    m_depthStencil = depth;
    m_viewport = viewport;
}

D9Result MemDevice::InitDevice() {
    // The surfaces come first because ResetStates binds them; the depth clear comes last because
    // it borrows the bindings and viewport set there and restores them.
    D9Result r = CreateImplicitSurfaces();
    if (r != D9_OK) return r;
    ResetStates();
    ClearNewDepthStencil(m_autoDepth);
    return D9_OK;
}

// [SECTION] Life cycle
D9Result MemDevice::TestCooperativeLevel() {
    // A loss is reported in two steps. The first call returns DEVICELOST and moves LostLost to
    // LostNotReset; later calls return DEVICENOTRESET until a Reset succeeds and sets LostNo. A
    // caller that polls for DEVICENOTRESET before it resets therefore sees it on the second poll.
    D9Result r = Enter(D9CALL_TestCooperativeLevel, {});
    if (r != D9_OK) return r;
    if (m_lost == LostLost) {
        m_lost = LostNotReset;  // the stand-in may always be reset at once
        return D9ERR_DEVICELOST;
    }
    if (m_lost == LostNotReset) return D9ERR_DEVICENOTRESET;
    return D9_OK;
}

D9Result MemDevice::EvictManagedResources() { return Enter(D9CALL_EvictManagedResources, {}); }

D9Result MemDevice::GetDeviceCaps(D9Caps* caps) {
    if (!caps) return D9ERR_INVALIDCALL;
    *caps = m_caps;
    return D9_OK;
}

D9Result MemDevice::GetDisplayMode(u32 swapChain, D9DisplayMode* mode) {
    // The mode is put together from the back buffer's size and format with a rate of 60; no
    // display is asked.
    if (!mode || swapChain != 0) return D9ERR_INVALIDCALL;
    *mode = {m_params.backBufferWidth, m_params.backBufferHeight, 60, m_params.backBufferFormat};
    return D9_OK;
}

D9Result MemDevice::Reset(D9PresentParams* params) {
    if (!params) return D9ERR_INVALIDCALL;
    // The whole parameter block goes along as data, because the three arguments would not be
    // enough to repeat the reset.
    D9Result r = Enter(D9CALL_Reset, {params->backBufferWidth, params->backBufferHeight, params->backBufferFormat},
                       params, sizeof *params);
    if (r != D9_OK) return r;
    // Every resource of the default pool must be gone first, as on the original.
    std::unique_lock<std::mutex> liveLock(m_liveLock);
    // Looks for a survivor in the default pool before anything is torn down, so a reset refused
    // here leaves bindings and surfaces alone. Level surfaces are passed over because their
    // container is judged in its own right. Kinds without a case below, such as shaders, keep the
    // MANAGED preset and do not block.
    for (MemTracked* object : m_live) {
        // The device releases these two itself further down.
        if (object == m_backBuffer || object == m_autoDepth) continue;
        u32 pool = D9POOL_MANAGED;
        if (auto* s = dynamic_cast<MemSurface*>(object)) {
            if (s->m_container) continue;
            pool = s->m_desc.pool;
        } else if (auto* t = dynamic_cast<MemTexture*>(object)) {
            pool = t->m_pool;
        } else if (auto* c = dynamic_cast<MemCubeTexture*>(object)) {
            pool = c->m_pool;
        } else if (auto* vb = dynamic_cast<MemVertexBuffer*>(object)) {
            pool = vb->m_desc.pool;
        } else if (auto* ib = dynamic_cast<MemIndexBuffer*>(object)) {
            pool = ib->m_desc.pool;
        } else if (dynamic_cast<MemQuery*>(object)) {
            // A query has no pool of its own to ask for; it counts as default pool, so a live one
            // blocks the reset.
            pool = D9POOL_DEFAULT;
        }
        if (pool == D9POOL_DEFAULT) return D9ERR_INVALIDCALL;
    }
    // Untrack takes the same mutex, so it has to be free before the releases below destroy
    // objects; holding it here would deadlock.
    liveLock.unlock();
    D9PresentParams next = *params;
    // A zero size or UNKNOWN format keeps the present setting. Working on a copy leaves the
    // caller's block alone until the reset has succeeded.
    if (next.backBufferWidth == 0) next.backBufferWidth = m_params.backBufferWidth;
    if (next.backBufferHeight == 0) next.backBufferHeight = m_params.backBufferHeight;
    if (next.backBufferFormat == D9FMT_UNKNOWN) next.backBufferFormat = m_params.backBufferFormat;
    // The old bindings and surfaces go before BackendReset, so the back end restarts with none of
    // them bound; InitDevice then builds the new set from m_params.
    ReleaseBindings();
    DestroyImplicitSurfaces();
    m_params = next;
    r = BackendReset();
    if (r == D9_OK) r = InitDevice();
    if (r != D9_OK) {
        // The old surfaces are gone by now, so the device is marked as needing another Reset, and
        // Present answers DEVICELOST until one works.
        m_lost = LostNotReset;
        return r;
    }
    *params = next;
    m_lost = LostNo;
    return D9_OK;
}

D9Result MemDevice::Present(const D9Rect*, const D9Rect*, void*, const void*) {
    D9Result r = Enter(D9CALL_Present, {});
    // A DEVICELOST injected for this one call becomes a lasting state: later Presents fail as well
    // until a Reset succeeds.
    if (r == D9ERR_DEVICELOST) m_lost = LostLost;
    if (r != D9_OK) return r;
    if (m_lost != LostNo) return D9ERR_DEVICELOST;
    if (m_inScene) return D9ERR_INVALIDCALL;
    return BackendPresent();
}

D9Result MemDevice::GetBackBuffer(u32 swapChain, u32 index, u32 type, ID9Surface** surface) {
    if (!surface) return D9ERR_INVALIDCALL;
    *surface = nullptr;
    D9Result r = Enter(D9CALL_GetBackBuffer, {swapChain, index, type});
    if (r != D9_OK) return r;
    if (swapChain != 0 || index != 0 || type != D9BACKBUFFER_TYPE_MONO || !m_backBuffer) return D9ERR_INVALIDCALL;
    *surface = m_backBuffer;
    // The caller gets a reference of its own and has to release it; the other getters that return
    // objects do the same.
    m_backBuffer->AddRef();
    RecordOut(m_backBuffer->m_serial);
    return D9_OK;
}

D9Result MemDevice::SetDialogBoxMode(bool enable) {
    D9Result r = Enter(D9CALL_SetDialogBoxMode, {enable});
    if (r != D9_OK) return r;
    m_dialogBoxMode = enable;
    return D9_OK;
}

void MemDevice::SetGammaRamp(u32 swapChain, u32 flags, const D9GammaRamp* ramp) {
    Enter(D9CALL_SetGammaRamp, {swapChain, flags}, ramp, ramp ? sizeof *ramp : 0);
    // A void call cannot report a refusal: a null ramp or another swap chain changes nothing here.
    if (ramp && swapChain == 0) m_gamma = *ramp;
}

void MemDevice::GetGammaRamp(u32 swapChain, D9GammaRamp* ramp) {
    if (ramp && swapChain == 0) *ramp = m_gamma;
}

D9Result MemDevice::BeginScene() {
    D9Result r = Enter(D9CALL_BeginScene, {});
    if (r != D9_OK) return r;
    // Scenes do not nest: a second BeginScene fails and leaves the first one open. EndScene
    // without an open scene fails in the same way, and Present is refused while one is open.
    if (m_inScene) return D9ERR_INVALIDCALL;
    m_inScene = true;
    return D9_OK;
}

D9Result MemDevice::EndScene() {
    D9Result r = Enter(D9CALL_EndScene, {});
    if (r != D9_OK) return r;
    if (!m_inScene) return D9ERR_INVALIDCALL;
    m_inScene = false;
    return D9_OK;
}

// [SECTION] Resources
template <class T>
static D9Result BuildTexture(MemDevice* dev, T* tex, u32 width, u32 height, u32 levels, u32 usage, u32 format,
                             u32 pool, u32 faces) {
    tex->m_width = width, tex->m_height = height;
    u32 full = MipCount(width, height);
    if (usage & D9USAGE_AUTOGENMIPMAP) levels = (levels == 0 || levels == 1) ? full : levels;
    // 0 asks for the full chain, and a larger request is cut to it. For 256x64 the full chain is 9
    // levels, so 0 and 12 both give 9 while 3 stays 3.
    tex->m_levels = (levels == 0 || levels > full) ? full : levels;
    if (usage & D9USAGE_AUTOGENMIPMAP) tex->m_levels = 1;  // the sub-levels are the device's own
    tex->m_faces = faces;
    tex->m_usage = usage, tex->m_format = format, tex->m_pool = pool;
    // Surfaces are appended face by face, and within a face from the largest level down. In a cube
    // with 3 levels, face 2 level 1 is at position 2 * 3 + 1 = 7.
    for (u32 f = 0; f < faces; ++f) {
        u32 w = width, h = height;
        for (u32 l = 0; l < tex->m_levels; ++l) {
            D9SurfaceDesc d{format, D9RTYPE_SURFACE, usage, pool, D9MULTISAMPLE_NONE, 0, w, h};
            tex->m_surfaces.emplace_back(new MemSurface(dev, d, tex, f, l));
            w = w > 1 ? w / 2 : 1;
            h = h > 1 ? h / 2 : 1;
        }
    }
    return D9_OK;
}

// Argument rules shared by flat and cube textures, the cube passing its edge twice. They are
// tested before an object exists, so a refusal has nothing to undo.
static D9Result CheckTextureArgs(u32 width, u32 height, u32 usage, u32 format, u32 pool, const D9Caps& caps) {
    D9FormatInfo info = D9GetFormatInfo(format);
    if (width == 0 || height == 0 || width > caps.maxTextureWidth || height > caps.maxTextureHeight)
        return D9ERR_INVALIDCALL;
    // A bitsPerPixel of 0 marks a format that cannot be used here; index formats belong to index
    // buffers and are refused by name.
    if (!info.bitsPerPixel || !ValidPool(pool) || format == D9FMT_INDEX16 || format == D9FMT_INDEX32)
        return D9ERR_INVALIDCALL;
    if ((usage & (D9USAGE_RENDERTARGET | D9USAGE_DEPTHSTENCIL)) && pool != D9POOL_DEFAULT) return D9ERR_INVALIDCALL;
    // This test and the next tie depth format and depth usage together: neither is accepted
    // without the other.
    if ((usage & D9USAGE_DEPTHSTENCIL) && !info.depth) return D9ERR_INVALIDCALL;
    if (info.depth && !(usage & D9USAGE_DEPTHSTENCIL)) return D9ERR_INVALIDCALL;
    if ((usage & D9USAGE_DYNAMIC) && pool == D9POOL_MANAGED) return D9ERR_INVALIDCALL;
    return D9_OK;
}

D9Result MemDevice::CreateTexture(u32 width, u32 height, u32 levels, u32 usage, u32 format, u32 pool,
                                  ID9Texture** texture, void* sharedHandle) {
    // These tests come before Enter, so a call that fails them leaves no record. From here on
    // *texture is null until the last step, so a failure cannot leave an old pointer behind. The
    // other creators that take a shared handle follow the same order.
    if (!texture || sharedHandle) return D9ERR_INVALIDCALL;
    *texture = nullptr;
    D9Result r = Enter(D9CALL_CreateTexture, {width, height, levels, usage, format, pool});
    if (r != D9_OK) return r;
    r = CheckTextureArgs(width, height, usage, format, pool, m_caps);
    if (r != D9_OK) return r;
    auto* tex = new MemTexture(this);
    BuildTexture(this, tex, width, height, levels, usage, format, pool, 1);
    r = BackendCreate(tex);
    if (r != D9_OK) {
        // The back end could not make it: releasing the new object here leaves the caller with
        // null and nothing to free.
        tex->Release();
        return r;
    }
    if (usage & D9USAGE_DEPTHSTENCIL) {
        // A level is a surface of its own that can be bound as the depth target, so the levels are
        // cleared one by one.
        for (u32 level = 0; level < tex->m_levels; ++level)
            ClearNewDepthStencil(tex->Level(0, level));
    }
    RecordOut(tex->m_serial);
    *texture = tex;
    return D9_OK;
}

D9Result MemDevice::CreateCubeTexture(u32 edge, u32 levels, u32 usage, u32 format, u32 pool,
                                      ID9CubeTexture** texture, void* sharedHandle) {
    if (!texture || sharedHandle) return D9ERR_INVALIDCALL;
    *texture = nullptr;
    D9Result r = Enter(D9CALL_CreateCubeTexture, {edge, levels, usage, format, pool});
    if (r != D9_OK) return r;
    r = CheckTextureArgs(edge, edge, usage, format, pool, m_caps);
    if (r != D9_OK) return r;
    // CheckTextureArgs ties depth formats to this usage, so refusing the usage means that no cube
    // texture with a depth format can be made.
    if (usage & D9USAGE_DEPTHSTENCIL) return D9ERR_INVALIDCALL;
    auto* tex = new MemCubeTexture(this);
    BuildTexture(this, tex, edge, edge, levels, usage, format, pool, 6);
    r = BackendCreate(tex);
    if (r != D9_OK) {
        tex->Release();
        return r;
    }
    RecordOut(tex->m_serial);
    *texture = tex;
    return D9_OK;
}

D9Result MemDevice::CreateVertexBuffer(u32 length, u32 usage, u32 fvf, u32 pool, ID9VertexBuffer** buffer,
                                       void* sharedHandle) {
    if (!buffer || sharedHandle) return D9ERR_INVALIDCALL;
    *buffer = nullptr;
    D9Result r = Enter(D9CALL_CreateVertexBuffer, {length, usage, fvf, pool});
    if (r != D9_OK) return r;
    // The size is capped at 1 GiB, which keeps offsets inside the buffer well within 32 bits.
    if (length == 0 || length > (1u << 30) || !ValidPool(pool)) return D9ERR_INVALIDCALL;
    auto* vb = new MemVertexBuffer(this, length, usage, D9FMT_VERTEXDATA, pool, fvf);
    r = BackendCreate(vb);
    if (r != D9_OK) {
        vb->Release();
        return r;
    }
    RecordOut(vb->m_serial);
    *buffer = vb;
    return D9_OK;
}

D9Result MemDevice::CreateIndexBuffer(u32 length, u32 usage, u32 format, u32 pool, ID9IndexBuffer** buffer,
                                      void* sharedHandle) {
    if (!buffer || sharedHandle) return D9ERR_INVALIDCALL;
    *buffer = nullptr;
    D9Result r = Enter(D9CALL_CreateIndexBuffer, {length, usage, format, pool});
    if (r != D9_OK) return r;
    // Draws take an index as 4 bytes for INDEX32 and as 2 otherwise, so a third format must not
    // get in here.
    if (length == 0 || length > (1u << 30) || !ValidPool(pool) ||
        (format != D9FMT_INDEX16 && format != D9FMT_INDEX32))
        return D9ERR_INVALIDCALL;
    auto* ib = new MemIndexBuffer(this, length, usage, format, pool, 0);
    r = BackendCreate(ib);
    if (r != D9_OK) {
        ib->Release();
        return r;
    }
    RecordOut(ib->m_serial);
    *buffer = ib;
    return D9_OK;
}

D9Result MemDevice::CreateRenderTarget(u32 width, u32 height, u32 format, u32 multiSample, u32 quality,
                                       bool lockable, ID9Surface** surface, void* sharedHandle) {
    if (!surface || sharedHandle) return D9ERR_INVALIDCALL;
    *surface = nullptr;
    D9Result r = Enter(D9CALL_CreateRenderTarget, {width, height, format, multiSample, quality, lockable});
    if (r != D9_OK) return r;
    D9FormatInfo info = D9GetFormatInfo(format);
    // Depth and block-compressed formats cannot be colour targets, even though their size is
    // known.
    if (!width || !height || width > m_caps.maxTextureWidth || height > m_caps.maxTextureHeight ||
        !info.bitsPerPixel || info.depth || info.blockBytes || multiSample > 16)
        return D9ERR_INVALIDCALL;
    if (lockable && multiSample != D9MULTISAMPLE_NONE) return D9ERR_INVALIDCALL;  // as on the original
    D9SurfaceDesc d{format, D9RTYPE_SURFACE, D9USAGE_RENDERTARGET, D9POOL_DEFAULT, multiSample, quality, width, height};
    MemSurface* s = NewSurface(d);
    // Set before BackendCreate, so that the back end can see it when it makes the storage.
    s->m_lockable = lockable;
    r = BackendCreate(s);
    if (r != D9_OK) {
        s->Release();
        return r;
    }
    RecordOut(s->m_serial);
    *surface = s;
    return D9_OK;
}

D9Result MemDevice::CreateDepthStencilSurface(u32 width, u32 height, u32 format, u32 multiSample, u32 quality,
                                              bool discard, ID9Surface** surface, void* sharedHandle) {
    if (!surface || sharedHandle) return D9ERR_INVALIDCALL;
    *surface = nullptr;
    D9Result r = Enter(D9CALL_CreateDepthStencilSurface, {width, height, format, multiSample, quality, discard});
    if (r != D9_OK) return r;
    D9FormatInfo info = D9GetFormatInfo(format);
    // Depth is the one property asked of the format here. It may still lack stencil, which Clear
    // tests when a stencil clear is asked for.
    if (!width || !height || width > m_caps.maxTextureWidth || height > m_caps.maxTextureHeight || !info.depth ||
        multiSample > 16)
        return D9ERR_INVALIDCALL;
    D9SurfaceDesc d{format, D9RTYPE_SURFACE, D9USAGE_DEPTHSTENCIL, D9POOL_DEFAULT, multiSample, quality, width, height};
    MemSurface* s = NewSurface(d);
    r = BackendCreate(s);
    if (r != D9_OK) {
        s->Release();
        return r;
    }
    // Comes after BackendCreate, since the clear needs the back end's storage to exist.
    ClearNewDepthStencil(s);
    RecordOut(s->m_serial);
    *surface = s;
    return D9_OK;
}

D9Result MemDevice::CreateOffscreenPlainSurface(u32 width, u32 height, u32 format, u32 pool, ID9Surface** surface,
                                                void* sharedHandle) {
    if (!surface || sharedHandle) return D9ERR_INVALIDCALL;
    *surface = nullptr;
    D9Result r = Enter(D9CALL_CreateOffscreenPlainSurface, {width, height, format, pool});
    if (r != D9_OK) return r;
    D9FormatInfo info = D9GetFormatInfo(format);
    // Plain surfaces may be in the default, system memory or scratch pool, but not in the managed
    // one.
    if (!width || !height || width > m_caps.maxTextureWidth || height > m_caps.maxTextureHeight ||
        !info.bitsPerPixel || info.depth || pool == D9POOL_MANAGED || !ValidPool(pool))
        return D9ERR_INVALIDCALL;
    D9SurfaceDesc d{format, D9RTYPE_SURFACE, 0, pool, D9MULTISAMPLE_NONE, 0, width, height};
    MemSurface* s = NewSurface(d);
    r = BackendCreate(s);
    if (r != D9_OK) {
        s->Release();
        return r;
    }
    ClearNewDepthStencil(s);
    RecordOut(s->m_serial);
    *surface = s;
    return D9_OK;
}

D9Result MemDevice::UpdateTexture(ID9BaseTexture* src, ID9BaseTexture* dst) {
    D9Result r = Enter(D9CALL_UpdateTexture, {Serial(src), Serial(dst)});
    if (r != D9_OK) return r;
    // The view gives flat and cube textures one shape, so faces, levels and sizes are compared the
    // same way for both.
    MemTextureView s = MemViewTexture(src), d = MemViewTexture(dst);
    if (!s.Tracked() || !d.Tracked() || s.faces != d.faces || s.format != d.format) return D9ERR_INVALIDCALL;
    if (s.pool != D9POOL_SYSTEMMEM || d.pool != D9POOL_DEFAULT) return D9ERR_INVALIDCALL;
    // The source may have more levels: skip its largest ones until the sizes meet.
    u32 skip = 0;
    while (skip < s.levels && s.Level(0, skip)->m_desc.width > d.width) ++skip;
    // Width alone drives the search above, so the height is compared here. A 256x256 source with 9
    // levels and a 64x64 target with 7 give skip 2 (256, 128, then 64), and the remaining 9 - 2 =
    // 7 levels are just enough.
    if (skip >= s.levels || s.Level(0, skip)->m_desc.width != d.width ||
        s.Level(0, skip)->m_desc.height != d.height || s.levels - skip < d.levels)
        return D9ERR_INVALIDCALL;
    // Replaces the target's bits in memory level by level. The back end does not see that by
    // itself, hence the notice after the loop.
    for (u32 f = 0; f < d.faces; ++f)
        for (u32 l = 0; l < d.levels; ++l) d.Level(f, l)->m_bits = s.Level(f, l + skip)->m_bits;
    BackendTextureDirty(d.Tracked());
    return D9_OK;
}

D9Result MemDevice::BackendCopySurface(MemSurface* src, const D9Rect* srcRect, MemSurface* dst,
                                       const D9Rect* dstRect, u32, bool) {
    // Without a back end the copy is bytewise and needs equal formats and sizes.
    D9Rect sr = srcRect ? *srcRect : D9Rect{0, 0, i32(src->m_desc.width), i32(src->m_desc.height)};
    D9Rect dr = dstRect ? *dstRect : D9Rect{0, 0, i32(dst->m_desc.width), i32(dst->m_desc.height)};
    // Scaling and conversion are not attempted: the call succeeds and the target keeps its bits.
    if (src->m_desc.format != dst->m_desc.format || sr.right - sr.left != dr.right - dr.left ||
        sr.bottom - sr.top != dr.bottom - dr.top)
        return D9_OK;  // nothing drawn on this device: nothing to convert
    D9FormatInfo info = D9GetFormatInfo(src->m_desc.format);
    // In a block-compressed format a row of memory is not a row of pixels, so the offsets below
    // would not apply.
    if (info.blockBytes) return D9_OK;
    u32 bpp = info.bitsPerPixel / 8;
    // Goes row by row because the two pitches may differ and the rectangles need not span a full
    // row.
    for (i32 y = 0; y < sr.bottom - sr.top; ++y)
        std::memcpy(dst->m_bits.data() + size_t(dr.top + y) * dst->m_pitch + size_t(dr.left) * bpp,
                    src->m_bits.data() + size_t(sr.top + y) * src->m_pitch + size_t(sr.left) * bpp,
                    size_t(sr.right - sr.left) * bpp);
    return D9_OK;
}

D9Result MemDevice::BackendQueryGetData(MemQuery* query, u32) {
    query->m_result = 0;  // nothing is drawn, so no sample passes
    return D9_OK;
}

// Null stands for the whole surface, and an empty or reversed rectangle fails. Before the casts to
// u32, left and top are known to be at least 0 and below right and bottom, so a negative edge
// cannot turn into a huge one.
static bool RectInside(const D9Rect* r, const D9SurfaceDesc& d) {
    if (!r) return true;
    return r->left >= 0 && r->top >= 0 && r->left < r->right && r->top < r->bottom && u32(r->right) <= d.width &&
           u32(r->bottom) <= d.height;
}

D9Result MemDevice::GetRenderTargetData(ID9Surface* renderTarget, ID9Surface* dst) {
    D9Result r = Enter(D9CALL_GetRenderTargetData, {Serial(renderTarget), Serial(dst)});
    if (r != D9_OK) return r;
    auto* s = dynamic_cast<MemSurface*>(renderTarget);
    auto* d = dynamic_cast<MemSurface*>(dst);
    // Both surfaces must belong to this device. Shutdown sets m_device to null, so what is left
    // over from another device stops here too.
    if (!s || !d || s->m_device != this || d->m_device != this) return D9ERR_INVALIDCALL;
    // A plain read-back into system memory: formats and sizes have to be equal, and a multisampled
    // source is refused, not resolved.
    if (!(s->m_desc.usage & D9USAGE_RENDERTARGET) || s->m_desc.multiSampleType != D9MULTISAMPLE_NONE ||
        d->m_desc.pool != D9POOL_SYSTEMMEM || s->m_desc.width != d->m_desc.width ||
        s->m_desc.height != d->m_desc.height || s->m_desc.format != d->m_desc.format)
        return D9ERR_INVALIDCALL;
    // Tested after the arguments, so a wrong call gets INVALIDCALL even on a lost device.
    if (m_lost != LostNo) return D9ERR_DEVICELOST;
    return BackendCopySurface(s, nullptr, d, nullptr, D9TEXF_NONE, true);
}

D9Result MemDevice::ReadRenderTarget(ID9Surface* renderTarget, void* bits, u32 pitch) {
    // Recorded calls replay through surfaces: this one is left to them.
    if (!Quiet()) return D9ERR_NOTAVAILABLE;
    auto* s = dynamic_cast<MemSurface*>(renderTarget);
    if (!s || !bits || s->m_device != this || !(s->m_desc.usage & D9USAGE_RENDERTARGET) ||
        s->m_desc.multiSampleType != D9MULTISAMPLE_NONE)
        return D9ERR_INVALIDCALL;
    const u32 bpp = D9GetFormatInfo(s->m_desc.format).bitsPerPixel / 8;
    // The pitch has to be a whole number of pixels and cover a row. At 4 bytes per pixel and width
    // 100, 400 passes, 402 fails the remainder and 396 holds just 99 pixels. A bpp of 0 is refused
    // first, as it would divide by zero.
    if (!bpp || pitch % bpp || pitch / bpp < s->m_desc.width) return D9ERR_INVALIDCALL;
    if (m_lost != LostNo) return D9ERR_DEVICELOST;
    return BackendReadTarget(s, bits, pitch);
}

D9Result MemDevice::StretchRect(ID9Surface* src, const D9Rect* srcRect, ID9Surface* dst, const D9Rect* dstRect,
                                u32 filter) {
    // A missing rectangle is recorded as zeros; the last two arguments tell it apart from one that
    // was given.
    D9Rect rects[2] = {srcRect ? *srcRect : D9Rect{}, dstRect ? *dstRect : D9Rect{}};
    D9Result r = Enter(D9CALL_StretchRect, {Serial(src), Serial(dst), filter, srcRect != nullptr, dstRect != nullptr},
                       rects, sizeof rects);
    if (r != D9_OK) return r;
    auto* s = dynamic_cast<MemSurface*>(src);
    auto* d = dynamic_cast<MemSurface*>(dst);
    if (!s || !d || s == d || s->m_device != this || d->m_device != this) return D9ERR_INVALIDCALL;
    if (s->m_desc.pool != D9POOL_DEFAULT || d->m_desc.pool != D9POOL_DEFAULT || filter > D9TEXF_LINEAR)
        return D9ERR_INVALIDCALL;
    if (!RectInside(srcRect, s->m_desc) || !RectInside(dstRect, d->m_desc)) return D9ERR_INVALIDCALL;
    // A texture level can be a target just when its texture has the render-target usage; a surface
    // without a container is exempt.
    if (d->m_container && !(d->m_desc.usage & D9USAGE_RENDERTARGET)) return D9ERR_INVALIDCALL;
    if (m_lost != LostNo) return D9ERR_DEVICELOST;
    return BackendCopySurface(s, srcRect, d, dstRect, filter, false);
}

D9Result MemDevice::CreateVertexDeclaration(const D9VertexElement* elements, ID9VertexDeclaration** decl) {
    if (!decl || !elements) return D9ERR_INVALIDCALL;
    *decl = nullptr;
    // The list carries no length: it ends at the element whose stream is 0xFF. It is counted
    // before Enter, which needs the byte size. A list with no end within D9MAX_DECL_ELEMENTS is
    // refused and not recorded.
    u32 n = 0;
    while (n < D9MAX_DECL_ELEMENTS && elements[n].stream != 0xFF) ++n;
    if (n == D9MAX_DECL_ELEMENTS) return D9ERR_INVALIDCALL;
    // n + 1 takes the end marker along, so the recorded bytes can be passed to this method again.
    // m_elements keeps the marker too.
    D9Result r = Enter(D9CALL_CreateVertexDeclaration, {n}, elements, (n + 1) * sizeof(D9VertexElement));
    if (r != D9_OK) return r;
    // One element out of range refuses the whole declaration, before an object is made.
    for (u32 i = 0; i < n; ++i)
        if (elements[i].stream >= D9MAX_STREAMS || !D9DeclTypeSize(elements[i].type) || elements[i].usage > 13)
            return D9ERR_INVALIDCALL;
    auto* d = new MemVertexDeclaration(this);
    d->m_elements.assign(elements, elements + n + 1);
    r = BackendCreate(d);
    if (r != D9_OK) {
        d->Release();
        return r;
    }
    RecordOut(d->m_serial);
    *decl = d;
    return D9_OK;
}

template <class S, class I>
static D9Result CreateShader(MemDevice* dev, const u32* function, u32 kind, I** out, u32* count) {
    *count = D9ShaderTokenCount(function, kind);
    if (!*count) return D9ERR_INVALIDCALL;
    auto* s = new S(dev);
    s->m_tokens.assign(function, function + *count);
    *out = s;
    return D9_OK;
}

D9Result MemDevice::CreateVertexShader(const u32* function, ID9VertexShader** shader) {
    if (!shader) return D9ERR_INVALIDCALL;
    *shader = nullptr;
    // The tokens carry no separate length, so they are measured first, as Enter needs the size.
    // With a count of 0 the call is entered without bytes and then refused.
    u32 count = D9ShaderTokenCount(function, 0xFFFE);
    D9Result r = Enter(D9CALL_CreateVertexShader, {count}, function, size_t(count) * 4);
    if (r != D9_OK) return r;
    if (!count) return D9ERR_INVALIDCALL;
    auto* s = new MemVertexShader(this);
    // The tokens are copied, so the caller's array is not needed after the call.
    s->m_tokens.assign(function, function + count);
    r = BackendCreate(s);
    if (r != D9_OK) {
        s->Release();
        return r;
    }
    RecordOut(s->m_serial);
    *shader = s;
    return D9_OK;
}

D9Result MemDevice::CreatePixelShader(const u32* function, ID9PixelShader** shader) {
    if (!shader) return D9ERR_INVALIDCALL;
    *shader = nullptr;
    // Same steps as for vertex shaders, but measured with the pixel shader kind, 0xFFFF in place
    // of 0xFFFE.
    u32 count = D9ShaderTokenCount(function, 0xFFFF);
    D9Result r = Enter(D9CALL_CreatePixelShader, {count}, function, size_t(count) * 4);
    if (r != D9_OK) return r;
    if (!count) return D9ERR_INVALIDCALL;
    auto* s = new MemPixelShader(this);
    s->m_tokens.assign(function, function + count);
    r = BackendCreate(s);
    if (r != D9_OK) {
        s->Release();
        return r;
    }
    RecordOut(s->m_serial);
    *shader = s;
    return D9_OK;
}

D9Result MemDevice::CreateQuery(u32 type, ID9Query** query) {
    D9Result r = Enter(D9CALL_CreateQuery, {type});
    if (r != D9_OK) return r;
    // Stands ahead of the null test, so a caller that probes a type with a null pointer gets a
    // real answer.
    if (type != D9QUERYTYPE_OCCLUSION && type != D9QUERYTYPE_EVENT) return D9ERR_NOTAVAILABLE;
    if (!query) return D9_OK;  // asking whether the type is supported
    auto* q = new MemQuery(this, type);
    r = BackendCreate(q);
    if (r != D9_OK) {
        q->Release();
        return r;
    }
    RecordOut(q->m_serial);
    *query = q;
    return D9_OK;
}

// [SECTION] Targets, clear, viewport
D9Result MemDevice::SetRenderTarget(u32 index, ID9Surface* surface) {
    D9Result r = Enter(D9CALL_SetRenderTarget, {index, Serial(surface)});
    if (r != D9_OK) return r;
    // Slot 0 cannot be emptied, as SetViewport reads its size without a null test. The other slots
    // accept null.
    if (index >= m_caps.numSimultaneousRTs || (index == 0 && !surface)) return D9ERR_INVALIDCALL;
    auto* s = dynamic_cast<MemSurface*>(surface);
    if (surface && (!s || s->m_device != this || !(s->m_desc.usage & D9USAGE_RENDERTARGET))) return D9ERR_INVALIDCALL;
    Bind(m_renderTargets[index], surface);
    // A new target in slot 0 resets the viewport to its full size, so a viewport has to be set
    // after the target. s is not null here: the two tests above refuse null for slot 0 and
    // surfaces of other kinds.
    if (index == 0) m_viewport = {0, 0, s->m_desc.width, s->m_desc.height, 0.0f, 1.0f};
    ++m_stateSerial;
    return D9_OK;
}

D9Result MemDevice::GetRenderTarget(u32 index, ID9Surface** surface) {
    if (!surface || index >= 4) return D9ERR_INVALIDCALL;
    *surface = m_renderTargets[index];
    // An empty slot gives NOTFOUND and leaves no record; a found surface is recorded together with
    // its serial.
    if (!*surface) return D9ERR_NOTFOUND;
    (*surface)->AddRef();
    Enter(D9CALL_GetRenderTarget, {index, Serial(*surface)});
    return D9_OK;
}

D9Result MemDevice::SetDepthStencilSurface(ID9Surface* surface) {
    D9Result r = Enter(D9CALL_SetDepthStencilSurface, {Serial(surface)});
    if (r != D9_OK) return r;
    auto* s = dynamic_cast<MemSurface*>(surface);
    // Null is allowed and unbinds; from then on Clear refuses the depth and stencil flags.
    if (surface && (!s || s->m_device != this || !(s->m_desc.usage & D9USAGE_DEPTHSTENCIL))) return D9ERR_INVALIDCALL;
    Bind(m_depthStencil, surface);
    ++m_stateSerial;
    return D9_OK;
}

D9Result MemDevice::GetDepthStencilSurface(ID9Surface** surface) {
    if (!surface) return D9ERR_INVALIDCALL;
    *surface = m_depthStencil;
    if (!*surface) return D9ERR_NOTFOUND;
    (*surface)->AddRef();
    Enter(D9CALL_GetDepthStencilSurface, {Serial(*surface)});
    return D9_OK;
}

D9Result MemDevice::Clear(u32 count, const D9Rect* rects, u32 flags, u32 color, float z, u32 stencil) {
    // z is entered as its bit pattern, which the 'f' in the signature turns back into a float for
    // the text.
    D9Result r = Enter(D9CALL_Clear, {count, flags, color, FBits(z), stencil}, rects,
                       rects ? size_t(count) * sizeof(D9Rect) : 0);
    if (r != D9_OK) return r;
    // Rects may be null when count is 0. At least one flag is needed, and a bit outside the low
    // three refuses the call.
    if ((count && !rects) || !flags || (flags & ~7u)) return D9ERR_INVALIDCALL;
    if ((flags & (D9CLEAR_ZBUFFER | D9CLEAR_STENCIL)) && !m_depthStencil) return D9ERR_INVALIDCALL;
    if (flags & D9CLEAR_STENCIL) {
        D9SurfaceDesc d;
        // A stencil clear on a format without stencil, such as D16, fails as a whole, even when
        // depth was asked for in the same call.
        m_depthStencil->GetDesc(&d);
        if (!D9GetFormatInfo(d.format).stencil) return D9ERR_INVALIDCALL;
    }
    if (z < 0.0f || z > 1.0f) return D9ERR_INVALIDCALL;
    return BackendClear(count, rects, flags, color, z, stencil);
}

D9Result MemDevice::SetViewport(const D9Viewport* vp) {
    if (!vp) return D9ERR_INVALIDCALL;
    D9Result r = Enter(D9CALL_SetViewport, {vp->x, vp->y, vp->width, vp->height, FBits(vp->minZ), FBits(vp->maxZ)});
    if (r != D9_OK) return r;
    D9SurfaceDesc d;
    // Slot 0 is read without a null test: ResetStates binds the back buffer there and
    // SetRenderTarget refuses null for it.
    m_renderTargets[0]->GetDesc(&d);
    // The sums are taken in 64 bits: x = 0xFFFFFFFF with width 2 would wrap to 1 in 32 bits and
    // pass.
    if (vp->width == 0 || vp->height == 0 || u64(vp->x) + vp->width > d.width || u64(vp->y) + vp->height > d.height)
        return D9ERR_INVALIDCALL;
    m_viewport = *vp;
    ++m_stateSerial;
    return D9_OK;
}

D9Result MemDevice::GetViewport(D9Viewport* vp) {
    if (!vp) return D9ERR_INVALIDCALL;
    *vp = m_viewport;
    return D9_OK;
}

D9Result MemDevice::SetClipPlane(u32 index, const float* plane) {
    if (!plane) return D9ERR_INVALIDCALL;
    D9Result r = Enter(D9CALL_SetClipPlane,
                       {index, FBits(plane[0]), FBits(plane[1]), FBits(plane[2]), FBits(plane[3])});
    if (r != D9_OK) return r;
    if (index >= m_caps.maxUserClipPlanes) return D9ERR_INVALIDCALL;
    std::memcpy(m_clipPlanes[index], plane, 16);
    ++m_stateSerial;
    return D9_OK;
}

D9Result MemDevice::GetClipPlane(u32 index, float* plane) {
    if (!plane || index >= m_caps.maxUserClipPlanes) return D9ERR_INVALIDCALL;
    std::memcpy(plane, m_clipPlanes[index], 16);
    return D9_OK;
}

D9Result MemDevice::SetMaterial(const D9Material* material) {
    if (!material) return D9ERR_INVALIDCALL;
    // SetMaterial has an empty signature; the values travel in the record as data.
    D9Result r = Enter(D9CALL_SetMaterial, {}, material, sizeof *material);
    if (r != D9_OK) return r;
    m_material = *material;
    return D9_OK;
}

D9Result MemDevice::GetMaterial(D9Material* material) {
    if (!material) return D9ERR_INVALIDCALL;
    *material = m_material;
    return D9_OK;
}

// [SECTION] States
D9Result MemDevice::SetRenderState(u32 state, u32 value) {
    D9Result r = Enter(D9CALL_SetRenderState, {state, value});
    if (r != D9_OK) return r;
    // The bound keeps the write inside m_rs. The call is already entered by now, so Refuse marks
    // its entry as failed.
    if (state >= D9RS_COUNT) return Refuse();
    m_rs[state] = value;
    ++m_stateSerial;
    return D9_OK;
}

D9Result MemDevice::GetRenderState(u32 state, u32* value) {
    // This getter leaves no record, and neither do those for sampler and stage states.
    if (!value || state >= D9RS_COUNT) return D9ERR_INVALIDCALL;
    *value = m_rs[state];
    return D9_OK;
}

D9Result MemDevice::SetSamplerState(u32 sampler, u32 type, u32 value) {
    D9Result r = Enter(D9CALL_SetSamplerState, {sampler, type, value});
    if (r != D9_OK) return r;
    // A sampler number is not an index into m_samp: D9SamplerSlot maps it and gives a negative
    // value when there is no slot for it.
    int slot = D9SamplerSlot(sampler);
    if (slot < 0 || type >= D9SAMP_COUNT) return Refuse();
    m_samp[slot][type] = value;
    // One bit per slot: slot 3 sets 8. SetTexture sets the same bit, so one mask covers both kinds
    // of change.
    m_samplersChanged |= 1u << slot;
    ++m_stateSerial;
    return D9_OK;
}

D9Result MemDevice::GetSamplerState(u32 sampler, u32 type, u32* value) {
    int slot = D9SamplerSlot(sampler);
    if (!value || slot < 0 || type >= D9SAMP_COUNT) return D9ERR_INVALIDCALL;
    *value = m_samp[slot][type];
    return D9_OK;
}

D9Result MemDevice::SetTextureStageState(u32 stage, u32 type, u32 value) {
    D9Result r = Enter(D9CALL_SetTextureStageState, {stage, type, value});
    if (r != D9_OK) return r;
    if (stage >= D9_STAGES || type >= D9TSS_COUNT) return Refuse();
    m_tss[stage][type] = value;
    ++m_stateSerial;
    return D9_OK;
}

D9Result MemDevice::GetTextureStageState(u32 stage, u32 type, u32* value) {
    if (!value || stage >= D9_STAGES || type >= D9TSS_COUNT) return D9ERR_INVALIDCALL;
    *value = m_tss[stage][type];
    return D9_OK;
}

D9Result MemDevice::SetTexture(u32 sampler, ID9BaseTexture* texture) {
    D9Result r = Enter(D9CALL_SetTexture, {sampler, Serial(texture)});
    if (r != D9_OK) return r;
    int slot = D9SamplerSlot(sampler);
    if (slot < 0) return Refuse();
    if (texture) {
        MemTextureView v = MemViewTexture(texture);
        // Textures of the system memory and scratch pools are not accepted for sampling, nor are
        // those of another device.
        if (!v.Tracked() || v.Tracked()->m_device != this || v.pool == D9POOL_SYSTEMMEM || v.pool == D9POOL_SCRATCH)
            return D9ERR_INVALIDCALL;
    }
    // The slot takes a reference of its own, so the texture stays alive when the caller releases
    // it.
    Bind(m_textures[slot], texture);
    m_samplersChanged |= 1u << slot;
    ++m_stateSerial;
    return D9_OK;
}

D9Result MemDevice::GetTexture(u32 sampler, ID9BaseTexture** texture) {
    int slot = D9SamplerSlot(sampler);
    if (!texture || slot < 0) return D9ERR_INVALIDCALL;
    *texture = m_textures[slot];
    // An empty slot is a valid answer here, null with D9_OK, where GetRenderTarget gives NOTFOUND.
    if (*texture) (*texture)->AddRef();
    return D9_OK;
}

// [SECTION] Vertex input, shaders
D9Result MemDevice::SetVertexDeclaration(ID9VertexDeclaration* decl) {
    D9Result r = Enter(D9CALL_SetVertexDeclaration, {Serial(decl)});
    if (r != D9_OK) return r;
    Bind(m_decl, decl);
    // A declaration and an FVF exclude each other: this clears the FVF, and a nonzero SetFVF
    // unbinds the declaration. Passing null here leaves neither, and draws are refused until one
    // is set.
    m_fvf = 0;
    ++m_stateSerial;
    return D9_OK;
}

D9Result MemDevice::GetVertexDeclaration(ID9VertexDeclaration** decl) {
    if (!decl) return D9ERR_INVALIDCALL;
    *decl = m_decl;
    if (m_decl) m_decl->AddRef();
    return D9_OK;
}

D9Result MemDevice::SetFVF(u32 fvf) {
    D9Result r = Enter(D9CALL_SetFVF, {fvf});
    if (r != D9_OK) return r;
    m_fvf = fvf;
    // FVF 0 leaves a bound declaration in place.
    if (fvf) Bind(m_decl, (ID9VertexDeclaration*)nullptr);
    ++m_stateSerial;
    return D9_OK;
}

D9Result MemDevice::GetFVF(u32* fvf) {
    if (!fvf) return D9ERR_INVALIDCALL;
    *fvf = m_fvf;
    return D9_OK;
}

D9Result MemDevice::SetStreamSource(u32 stream, ID9VertexBuffer* buffer, u32 offset, u32 stride) {
    D9Result r = Enter(D9CALL_SetStreamSource, {stream, Serial(buffer), offset, stride});
    if (r != D9_OK) return r;
    if (stream >= D9MAX_STREAMS) return D9ERR_INVALIDCALL;
    // Null unbinds the buffer, while offset and stride are still stored. The stream's frequency is
    // set separately and survives this call.
    Bind(m_streams[stream].buffer, buffer);
    m_streams[stream].offset = offset;
    m_streams[stream].stride = stride;
    ++m_stateSerial;
    return D9_OK;
}

D9Result MemDevice::GetStreamSource(u32 stream, ID9VertexBuffer** buffer, u32* offset, u32* stride) {
    if (!buffer || !offset || !stride || stream >= D9MAX_STREAMS) return D9ERR_INVALIDCALL;
    *buffer = m_streams[stream].buffer;
    if (*buffer) (*buffer)->AddRef();
    *offset = m_streams[stream].offset;
    *stride = m_streams[stream].stride;
    return D9_OK;
}

D9Result MemDevice::SetStreamSourceFreq(u32 stream, u32 setting) {
    D9Result r = Enter(D9CALL_SetStreamSourceFreq, {stream, setting});
    if (r != D9_OK) return r;
    bool indexed = setting & D9STREAMSOURCE_INDEXEDDATA, instance = setting & D9STREAMSOURCE_INSTANCEDATA;
    // Two flags share the value with a count in the low 30 bits. The flags exclude each other,
    // stream 0 cannot carry instance data, and a flagged setting needs a nonzero count: the
    // indexed flag with 100 passes, with 0 it fails. Without a flag the count is not tested.
    if (stream >= D9MAX_STREAMS || (indexed && instance) || (stream == 0 && instance) ||
        ((indexed || instance) && (setting & 0x3FFFFFFF) == 0))
        return D9ERR_INVALIDCALL;
    m_streams[stream].freq = setting;
    ++m_stateSerial;
    return D9_OK;
}

D9Result MemDevice::GetStreamSourceFreq(u32 stream, u32* setting) {
    if (!setting || stream >= D9MAX_STREAMS) return D9ERR_INVALIDCALL;
    *setting = m_streams[stream].freq;
    return D9_OK;
}

D9Result MemDevice::SetIndices(ID9IndexBuffer* indices) {
    D9Result r = Enter(D9CALL_SetIndices, {Serial(indices)});
    if (r != D9_OK) return r;
    Bind(m_indices, indices);
    // A buffer's format and size never change: read once here, not per draw.
    D9BufferDesc d{};
    if (indices) indices->GetDesc(&d);
    // Meaningful just while m_indices is set: ReleaseBindings and DrawIndexedPrimitiveUP unbind
    // the buffer without clearing these two, and the indexed draw tests m_indices before it uses
    // them.
    m_indicesFormat = d.format, m_indicesSize = d.size;
    ++m_stateSerial;
    return D9_OK;
}

D9Result MemDevice::GetIndices(ID9IndexBuffer** indices) {
    if (!indices) return D9ERR_INVALIDCALL;
    *indices = m_indices;
    if (m_indices) m_indices->AddRef();
    return D9_OK;
}

D9Result MemDevice::SetVertexShader(ID9VertexShader* shader) {
    D9Result r = Enter(D9CALL_SetVertexShader, {Serial(shader)});
    if (r != D9_OK) return r;
    Bind(m_vs, shader);
    ++m_stateSerial;
    return D9_OK;
}

D9Result MemDevice::GetVertexShader(ID9VertexShader** shader) {
    if (!shader) return D9ERR_INVALIDCALL;
    *shader = m_vs;
    if (m_vs) m_vs->AddRef();
    return D9_OK;
}

D9Result MemDevice::SetPixelShader(ID9PixelShader* shader) {
    D9Result r = Enter(D9CALL_SetPixelShader, {Serial(shader)});
    if (r != D9_OK) return r;
    Bind(m_ps, shader);
    ++m_stateSerial;
    return D9_OK;
}

D9Result MemDevice::GetPixelShader(ID9PixelShader** shader) {
    if (!shader) return D9ERR_INVALIDCALL;
    *shader = m_ps;
    if (m_ps) m_ps->AddRef();
    return D9_OK;
}

// Float registers, sixteen bytes at a time: most writes are a few registers,
// for which a call to the library's copy costs more than the copy.
static void CopyRegisters(float* to, const float* from, u32 count) {
    // One assignment copies a whole register. aligned(4) is needed because the caller's floats may
    // not lie on a 16-byte boundary, and may_alias because float memory is accessed here through
    // another type.
    typedef u64 Words __attribute__((vector_size(16), may_alias, aligned(4)));
    Words* out = reinterpret_cast<Words*>(to);
    const Words* in = reinterpret_cast<const Words*>(from);
    if (count == 4) {  // a matrix, the usual write
        out[0] = in[0], out[1] = in[1], out[2] = in[2], out[3] = in[3];
        return;
    }
    for (u32 i = 0; i < count; ++i)
        out[i] = in[i];
}

// A write that is neither recorded nor refused (every write of a running
// program) goes the short way; the rest (and their records) through here.
D9Result MemDevice::SetFloatConstants(D9CallId id, float (*store)[4], D9ConstWrites& writes, u32 limit, u32 start,
                                      const float* data, u32 count) {
    if (!data) return D9ERR_INVALIDCALL;
    // Written as a subtraction because start + count could wrap. With limit 256, start 250 allows
    // up to 6 registers. start < limit is tested first, so the difference cannot wrap either.
    bool ok = start < limit && count <= limit - start;
    // A call out of range is entered without data, since its count may exceed what the caller's
    // array holds.
    D9Result r = Enter(id, {start, count}, data, ok ? size_t(count) * 16 : 0);
    if (r != D9_OK) return r;
    if (!ok) return D9ERR_INVALIDCALL;
    CopyRegisters(store[start], data, count);
    // Has to follow each write to the store; without it the new values would go unnoted.
    writes.Note(start, count);
    return D9_OK;
}

D9Result MemDevice::SetVertexShaderConstantF(u32 start, const float* data, u32 count) {
    // Repeats the range test of SetFloatConstants so that a valid write builds no argument list.
    // If a test fails, the call falls through, and the slow way settles the record and the error
    // code.
    if (Quiet() && data && start < D9MAX_VS_CONSTANTS && count <= D9MAX_VS_CONSTANTS - start) {
        CopyRegisters(m_vsConst[start], data, count);
        m_vsConstWrites.Note(start, count);
        return D9_OK;
    }
    return SetFloatConstants(D9CALL_SetVertexShaderConstantF, m_vsConst, m_vsConstWrites, D9MAX_VS_CONSTANTS, start,
                             data, count);
}

D9Result MemDevice::GetVertexShaderConstantF(u32 start, float* data, u32 count) {
    if (!data || start >= D9MAX_VS_CONSTANTS || count > D9MAX_VS_CONSTANTS - start) return D9ERR_INVALIDCALL;
    // A register is four floats, 16 bytes. A count of 0 passes and copies nothing.
    std::memcpy(data, m_vsConst[start], size_t(count) * 16);
    return D9_OK;
}

D9Result MemDevice::SetPixelShaderConstantF(u32 start, const float* data, u32 count) {
    // The pixel side has its own limit, store and tracker; a change to the short way above belongs
    // here too.
    if (Quiet() && data && start < D9MAX_PS_CONSTANTS && count <= D9MAX_PS_CONSTANTS - start) {
        CopyRegisters(m_psConst[start], data, count);
        m_psConstWrites.Note(start, count);
        return D9_OK;
    }
    return SetFloatConstants(D9CALL_SetPixelShaderConstantF, m_psConst, m_psConstWrites, D9MAX_PS_CONSTANTS, start,
                             data, count);
}

D9Result MemDevice::GetPixelShaderConstantF(u32 start, float* data, u32 count) {
    if (!data || start >= D9MAX_PS_CONSTANTS || count > D9MAX_PS_CONSTANTS - start) return D9ERR_INVALIDCALL;
    std::memcpy(data, m_psConst[start], size_t(count) * 16);
    return D9_OK;
}

// Integer and boolean constants: `width` i32 per register, `limit` registers.
D9Result MemDevice::SetIntOrBool(D9CallId id, i32* store, u32 width, u32 limit, u32 start, const i32* data, u32 count) {
    if (!data) return D9ERR_INVALIDCALL;
    // The same wrap-free range test as for floats. width sets the register size, so 2 integer
    // registers of width 4 are 2 * 4 * 4 = 32 bytes and 2 booleans of width 1 are 8.
    bool ok = start < limit && count <= limit - start;
    D9Result r = Enter(id, {start, count}, data, ok ? size_t(count) * width * 4 : 0);
    if (r != D9_OK) return r;
    if (!ok) {
        return Refuse();
    }
    std::memcpy(store + size_t(start) * width, data, size_t(count) * width * 4);
    // One counter covers the integer and boolean arrays of both shader kinds; which registers
    // changed is not noted, unlike for floats.
    ++m_intBoolWrites;
    return D9_OK;
}

static D9Result GetIntOrBool(const i32* store, u32 width, u32 limit, u32 start, i32* data, u32 count) {
    // A range that runs past the limit copies nothing, not even the part that would fit.
    if (!data || start >= limit || count > limit - start) return D9ERR_INVALIDCALL;
    std::memcpy(data, store + size_t(start) * width, size_t(count) * width * 4);
    return D9_OK;
}

D9Result MemDevice::SetVertexShaderConstantI(u32 start, const i32* data, u32 count) {
    // Hands the two-dimensional array over as a flat one, which the helper indexes by start *
    // width.
    return SetIntOrBool(D9CALL_SetVertexShaderConstantI, &m_vsConstI[0][0], 4, D9MAX_INT_CONSTANTS, start, data, count);
}
D9Result MemDevice::GetVertexShaderConstantI(u32 start, i32* data, u32 count) {
    return GetIntOrBool(&m_vsConstI[0][0], 4, D9MAX_INT_CONSTANTS, start, data, count);
}
D9Result MemDevice::SetVertexShaderConstantB(u32 start, const i32* data, u32 count) {
    // A boolean register is a single i32, hence width 1 and no second dimension.
    return SetIntOrBool(D9CALL_SetVertexShaderConstantB, m_vsConstB, 1, D9MAX_BOOL_CONSTANTS, start, data, count);
}
D9Result MemDevice::GetVertexShaderConstantB(u32 start, i32* data, u32 count) {
    return GetIntOrBool(m_vsConstB, 1, D9MAX_BOOL_CONSTANTS, start, data, count);
}
D9Result MemDevice::SetPixelShaderConstantI(u32 start, const i32* data, u32 count) {
    return SetIntOrBool(D9CALL_SetPixelShaderConstantI, &m_psConstI[0][0], 4, D9MAX_INT_CONSTANTS, start, data, count);
}
D9Result MemDevice::GetPixelShaderConstantI(u32 start, i32* data, u32 count) {
    return GetIntOrBool(&m_psConstI[0][0], 4, D9MAX_INT_CONSTANTS, start, data, count);
}
D9Result MemDevice::SetPixelShaderConstantB(u32 start, const i32* data, u32 count) {
    return SetIntOrBool(D9CALL_SetPixelShaderConstantB, m_psConstB, 1, D9MAX_BOOL_CONSTANTS, start, data, count);
}
D9Result MemDevice::GetPixelShaderConstantB(u32 start, i32* data, u32 count) {
    return GetIntOrBool(m_psConstB, 1, D9MAX_BOOL_CONSTANTS, start, data, count);
}

// [SECTION] Draws
static u32 VertexCountOf(u32 type, u32 primCount) {
    // Strips and fans share vertices: 10 triangles need 30 vertices as a list and 12 as a strip.
    // An unknown type gives 0, which the draws take as the sign to refuse.
    switch (type) {
    case D9PT_POINTLIST: return primCount;
    case D9PT_LINELIST: return primCount * 2;
    case D9PT_LINESTRIP: return primCount + 1;
    case D9PT_TRIANGLELIST: return primCount * 3;
    case D9PT_TRIANGLESTRIP:
    case D9PT_TRIANGLEFAN: return primCount + 2;
    default: return 0;
    }
}

D9Result MemDevice::DrawPrimitive(u32 type, u32 startVertex, u32 primCount) {
    // When Quiet() holds, the draw skips the record and the injected results.
    if (!Quiet()) {
        D9Result r = EnterRecorded(D9CALL_DrawPrimitive, {type, startVertex, primCount}, nullptr, 0);
        if (r != D9_OK) return r;
    }
    // With the standard cap of 0x555555, the second test also catches a primCount so large that
    // the multiplication in VertexCountOf wrapped.
    if (!VertexCountOf(type, primCount) || primCount > m_caps.maxPrimitiveCount) return D9ERR_INVALIDCALL;
    // With neither a declaration nor an FVF the vertex layout is unknown.
    if (!m_decl && !m_fvf) return D9ERR_INVALIDCALL;
    D9DrawArgs a;
    a.primType = type, a.primCount = primCount, a.count = VertexCountOf(type, primCount), a.start = startVertex;
    return BackendDraw(a);
}

// Out of the draw's own code, so that its usual way sets up no argument list
// and keeps nothing across a call before the back end's.
D9Result MemDevice::DrawIndexedEntered(u32 type, i32 baseVertex, u32 minIndex, u32 numVertices, u32 startIndex,
                                       u32 primCount) {
    // baseVertex may be negative. It goes through u32 so that the 'i' in the signature recovers
    // it: -5 is kept as 0xFFFFFFFB and prints as -5 again.
    D9Result r = EnterRecorded(D9CALL_DrawIndexedPrimitive,
                               {type, u64(u32(baseVertex)), minIndex, numVertices, startIndex, primCount}, nullptr, 0);
    if (r != D9_OK) return r;
    return DrawIndexedChecked(type, baseVertex, minIndex, numVertices, startIndex, primCount);
}

inline D9Result MemDevice::DrawIndexedChecked(u32 type, i32 baseVertex, u32 minIndex, u32 numVertices,
                                              u32 startIndex, u32 primCount) {
    // For triangle lists this gives the same number as VertexCountOf without going through its
    // switch.
    u32 n = type == D9PT_TRIANGLELIST ? primCount * 3 : VertexCountOf(type, primCount);
    if (!n || primCount > m_caps.maxPrimitiveCount || !m_indices || (!m_decl && !m_fvf)) return D9ERR_INVALIDCALL;
    u32 isz = m_indicesFormat == D9FMT_INDEX32 ? 4 : 2;
    // Compares bytes, in 64 bits so that the sum cannot wrap. 12 triangles from index 30 need (30
    // + 36) * 2 = 132 bytes of a 16-bit index buffer.
    if (u64(startIndex + u64(n)) * isz > m_indicesSize) return D9ERR_INVALIDCALL;
    D9DrawArgs a;
    a.primType = type, a.primCount = primCount, a.count = n, a.indexed = true, a.baseVertex = baseVertex;
    // start counts indices here, while DrawPrimitive puts its first vertex there; a.indexed tells
    // the two apart.
    a.minIndex = minIndex, a.numVertices = numVertices, a.start = startIndex, a.indexFormat = m_indicesFormat;
    return BackendDraw(a);
}

D9Result MemDevice::DrawIndexedPrimitive(u32 type, i32 baseVertex, u32 minIndex, u32 numVertices, u32 startIndex,
                                         u32 primCount) {
    // Both ways end in DrawIndexedChecked, so the same rules apply with and without a record.
    if (!Quiet()) [[unlikely]]
        return DrawIndexedEntered(type, baseVertex, minIndex, numVertices, startIndex, primCount);
    return DrawIndexedChecked(type, baseVertex, minIndex, numVertices, startIndex, primCount);
}

D9Result MemDevice::DrawPrimitiveUP(u32 type, u32 primCount, const void* vertices, u32 stride) {
    u32 n = VertexCountOf(type, primCount);
    // The vertices are entered before the arguments are tested, so the length is set to 0 for a
    // null pointer or a count above maxVertexIndex.
    D9Result r = Enter(D9CALL_DrawPrimitiveUP, {type, primCount, stride}, vertices,
                       vertices && n <= m_caps.maxVertexIndex ? size_t(n) * stride : 0);
    if (r != D9_OK) return r;
    if (!n || !vertices || !stride || primCount > m_caps.maxPrimitiveCount || (!m_decl && !m_fvf))
        return D9ERR_INVALIDCALL;
    // As on the original, stream 0 and the indices are unbound afterwards.
    Bind(m_streams[0].buffer, (ID9VertexBuffer*)nullptr);
    // Offset and stride go with the buffer; the draw takes its vertices from upVertices and
    // upStride instead.
    m_streams[0].offset = m_streams[0].stride = 0;
    D9DrawArgs a;
    a.primType = type, a.primCount = primCount, a.count = n, a.upVertices = vertices, a.upStride = stride;
    a.numVertices = n;
    return BackendDraw(a);
}

D9Result MemDevice::DrawIndexedPrimitiveUP(u32 type, u32 minIndex, u32 numVertices, u32 primCount,
                                           const void* indices, u32 indexFormat, const void* vertices, u32 stride) {
    u32 n = VertexCountOf(type, primCount);
    u32 isz = indexFormat == D9FMT_INDEX32 ? 4 : 2;
    // Worked out before Enter, because the copy for the record reads the caller's arrays and must
    // do so just for arguments that passed.
    bool ok = n && indices && vertices && stride && primCount <= m_caps.maxPrimitiveCount &&
              (indexFormat == D9FMT_INDEX16 || indexFormat == D9FMT_INDEX32) && numVertices <= m_caps.maxVertexIndex;
    // The record keeps the indices, then the vertices minIndex .. minIndex + numVertices.
    std::vector<u8> data;
    if (ok && m_recording) {
        data.assign(static_cast<const u8*>(indices), static_cast<const u8*>(indices) + size_t(n) * isz);
        const u8* v = static_cast<const u8*>(vertices);
        // The copy starts at vertex 0 and not at minIndex, so the recorded indices fit without
        // being shifted. With minIndex 4 and numVertices 8, 12 vertices are kept.
        data.insert(data.end(), v, v + size_t(minIndex + numVertices) * stride);
    }
    D9Result r = Enter(D9CALL_DrawIndexedPrimitiveUP, {type, minIndex, numVertices, primCount, indexFormat, stride},
                       data.data(), data.size());
    if (r != D9_OK) return r;
    // The layout test waits until here, so a draw refused for lack of a declaration or FVF still
    // has its data in the record.
    if (!ok || (!m_decl && !m_fvf)) return D9ERR_INVALIDCALL;
    Bind(m_streams[0].buffer, (ID9VertexBuffer*)nullptr);
    m_streams[0].offset = m_streams[0].stride = 0;
    Bind(m_indices, (ID9IndexBuffer*)nullptr);
    D9DrawArgs a;
    a.primType = type, a.primCount = primCount, a.count = n, a.indexed = true, a.minIndex = minIndex;
    a.numVertices = numVertices, a.upVertices = vertices, a.upStride = stride, a.upIndices = indices;
    // Passed with the call because m_indicesFormat describes a bound buffer, not the caller's
    // array.
    a.indexFormat = indexFormat;
    return BackendDraw(a);
}
