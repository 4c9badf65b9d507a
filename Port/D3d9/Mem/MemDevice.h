// MemDevice: the part of a device that lives on the CPU, shared by both
// implementations. It keeps every state with D3D9's defaults and answers every
// Get from them, holds resources in memory (locks work on plain bytes), owns
// the bindings (a bound object holds one reference), records calls when asked
// and returns injected results for tests. RecordingDevice is a MemDevice that
// records; GlDevice is a MemDevice that also draws, through the back-end hooks
// at the end of the class.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "Port/D3d9/D3d9.h"
#include "Port/D3d9/Mem/D9CallRecord.h"

class MemDevice;

// D3D9's defaults for render states 0-209 (ZENABLE depends on the automatic
// depth buffer), samplers and texture stages.
void D9DefaultRenderStates(u32 states[D9RS_COUNT], bool autoDepthStencil);
void D9DefaultSamplerStates(u32 states[D9SAMP_COUNT]);
void D9DefaultStageStates(u32 stage, u32 states[D9TSS_COUNT]);

// Common to every object a MemDevice creates: its device (null once the device
// is gone), its serial number in the call record, and the back end's name for it.
class MemTracked {
public:
    MemDevice* m_device = nullptr;
    u32 m_serial = 0;
    u32 m_backendName = 0;  // the back end's object (GL name), 0 if none
    u32 m_backendAux = 0;   // a second one (GL renderbuffer, program id ...)
    // What the object is, readable while it is being destroyed (when casts no longer tell).
    enum Kind : u8 {
        KindSurface, KindTexture, KindCubeTexture, KindVertexBuffer, KindIndexBuffer,
        KindDeclaration, KindVertexShader, KindPixelShader, KindQuery,
    } m_kind = KindSurface;

    virtual ~MemTracked() = default;
    virtual ID9Unknown* AsUnknown() = 0;
};

template <class I>
class MemObject : public I, public MemTracked {
public:
    u32 AddRef() override { return ++m_refs; }
    u32 Release() override;
    ID9Unknown* AsUnknown() override { return this; }
    D9Result GetDeviceImpl(ID9Device** device);

protected:
    explicit MemObject(MemDevice* device);
    ~MemObject() override;
    std::atomic<u32> m_refs{1};
};

class MemSurface;

class MemSurface final : public MemObject<ID9Surface> {
public:
    MemSurface(MemDevice* device, const D9SurfaceDesc& desc, ID9Unknown* container, u32 face, u32 level);
    // Children of a texture share its reference count.
    u32 AddRef() override;
    u32 Release() override;

    D9Result GetDevice(ID9Device** device) override { return GetDeviceImpl(device); }
    u32 SetPriority(u32) override { return 0; }
    u32 GetPriority() override { return 0; }
    void PreLoad() override {}
    u32 GetType() override { return D9RTYPE_SURFACE; }
    D9Result GetDesc(D9SurfaceDesc* desc) override;
    D9Result LockRect(D9LockedRect* locked, const D9Rect* rect, u32 flags) override;
    D9Result UnlockRect() override;

    D9SurfaceDesc m_desc;
    ID9Unknown* m_container;  // texture, or null for a stand-alone surface
    u32 m_face, m_level;
    u32 m_pitch;
    std::vector<u8> m_bits;
    bool m_locked = false;
    u32 m_lockFlags = 0;
    D9Rect m_lockRect{};
    bool m_implicit = false;  // back buffer or automatic depth buffer: owned by the device
    bool m_lockable = false;  // render target created lockable
};

// Texture or cube texture: levels x faces surfaces.
template <class I>
class MemTextureBase : public MemObject<I> {
public:
    D9Result GetDevice(ID9Device** device) override { return this->GetDeviceImpl(device); }
    u32 SetPriority(u32 priority) override;
    u32 GetPriority() override { return m_priority; }
    void PreLoad() override;
    u32 SetLOD(u32 lod) override;
    u32 GetLOD() override { return m_lod; }
    u32 GetLevelCount() override { return m_levels; }

    MemSurface* Level(u32 face, u32 level) { return m_surfaces[face * m_levels + level].get(); }

    u32 m_width = 0, m_height = 0, m_levels = 0, m_faces = 1;
    u32 m_usage = 0, m_format = 0, m_pool = 0;
    u32 m_priority = 0, m_lod = 0;
    std::vector<std::unique_ptr<MemSurface>> m_surfaces;

protected:
    explicit MemTextureBase(MemDevice* device) : MemObject<I>(device) {}
    ~MemTextureBase() override;
    D9Result DescOf(u32 level, D9SurfaceDesc* desc);
    D9Result LockLevel(u32 face, u32 level, D9LockedRect* locked, const D9Rect* rect, u32 flags);
    D9Result UnlockLevel(u32 face, u32 level);
    D9Result DirtyRect(u32 face, const D9Rect* rect);
};

class MemTexture final : public MemTextureBase<ID9Texture> {
public:
    explicit MemTexture(MemDevice* device) : MemTextureBase(device) {}
    u32 GetType() override { return D9RTYPE_TEXTURE; }
    D9Result GetLevelDesc(u32 level, D9SurfaceDesc* desc) override { return DescOf(level, desc); }
    D9Result GetSurfaceLevel(u32 level, ID9Surface** surface) override;
    D9Result LockRect(u32 level, D9LockedRect* locked, const D9Rect* rect, u32 flags) override {
        return LockLevel(0, level, locked, rect, flags);
    }
    D9Result UnlockRect(u32 level) override { return UnlockLevel(0, level); }
    D9Result AddDirtyRect(const D9Rect* rect) override { return DirtyRect(0, rect); }
};

class MemCubeTexture final : public MemTextureBase<ID9CubeTexture> {
public:
    explicit MemCubeTexture(MemDevice* device) : MemTextureBase(device) {}
    u32 GetType() override { return D9RTYPE_CUBETEXTURE; }
    D9Result GetLevelDesc(u32 level, D9SurfaceDesc* desc) override { return DescOf(level, desc); }
    D9Result GetCubeMapSurface(u32 face, u32 level, ID9Surface** surface) override;
    D9Result LockRect(u32 face, u32 level, D9LockedRect* locked, const D9Rect* rect, u32 flags) override;
    D9Result UnlockRect(u32 face, u32 level) override;
    D9Result AddDirtyRect(u32 face, const D9Rect* rect) override;
};

// Both the base texture's view of a texture and the concrete object.
struct MemTextureView {
    ID9BaseTexture* base = nullptr;
    MemTexture* tex = nullptr;
    MemCubeTexture* cube = nullptr;
    u32 width = 0, height = 0, levels = 0, faces = 0, format = 0, pool = 0, usage = 0;
    MemSurface* Level(u32 face, u32 level) const;
    MemTracked* Tracked() const;
};
MemTextureView MemViewTexture(ID9BaseTexture* texture);

template <class I>
class MemBuffer final : public MemObject<I> {
public:
    MemBuffer(MemDevice* device, u32 length, u32 usage, u32 format, u32 pool, u32 fvf);
    D9Result GetDevice(ID9Device** device) override { return this->GetDeviceImpl(device); }
    u32 SetPriority(u32 priority) override {
        u32 old = m_priority;
        m_priority = priority;
        return old;
    }
    u32 GetPriority() override { return m_priority; }
    void PreLoad() override {}
    u32 GetType() override;
    D9Result Lock(u32 offset, u32 size, void** data, u32 flags) override;
    D9Result Unlock() override;
    D9Result GetDesc(D9BufferDesc* desc) override;

    D9BufferDesc m_desc{};
    std::vector<u8> m_bytes;
    u32 m_priority = 0;
    u32 m_lockCount = 0;
    u32 m_lockOffset = 0, m_lockSize = 0, m_lockFlags = 0;
};
using MemVertexBuffer = MemBuffer<ID9VertexBuffer>;
using MemIndexBuffer = MemBuffer<ID9IndexBuffer>;

class MemVertexDeclaration final : public MemObject<ID9VertexDeclaration> {
public:
    explicit MemVertexDeclaration(MemDevice* device) : MemObject(device) {}
    D9Result GetDevice(ID9Device** device) override { return GetDeviceImpl(device); }
    D9Result GetDeclaration(D9VertexElement* elements, u32* count) override;
    std::vector<D9VertexElement> m_elements;  // with the end marker
};

// Shader bytecode: version token first, END token last.
template <class I>
class MemShader final : public MemObject<I> {
public:
    explicit MemShader(MemDevice* device) : MemObject<I>(device) {}
    D9Result GetDevice(ID9Device** device) override { return this->GetDeviceImpl(device); }
    D9Result GetFunction(void* data, u32* size) override;
    std::vector<u32> m_tokens;
};
using MemVertexShader = MemShader<ID9VertexShader>;
using MemPixelShader = MemShader<ID9PixelShader>;

class MemQuery final : public MemObject<ID9Query> {
public:
    MemQuery(MemDevice* device, u32 type) : MemObject(device), m_type(type) {}
    D9Result GetDevice(ID9Device** device) override { return GetDeviceImpl(device); }
    u32 GetType() override { return m_type; }
    u32 GetDataSize() override { return 4; }
    D9Result Issue(u32 flags) override;
    D9Result GetData(void* data, u32 size, u32 flags) override;
    u32 m_type;
    enum State { Idle, Building, Issued } m_state = Idle;
    u32 m_result = 0;
};

// One draw as the back end sees it.
struct D9DrawArgs {
    u32 primType = 0, primCount = 0;
    u32 count = 0;  // vertices (or indices) the primitives use
    bool indexed = false;
    i32 baseVertex = 0;
    u32 minIndex = 0, numVertices = 0;
    u32 start = 0;  // first vertex, or first index
    const void* upVertices = nullptr;  // user-pointer draws
    u32 upStride = 0;
    const void* upIndices = nullptr;
    u32 indexFormat = 0;
};

// The float constant writes of one stage, numbered, for back ends that look
// only at the registers written since they last looked: every write
// (SetVertexShaderConstantF or SetPixelShaderConstantF) takes the next number
// and the last kRanges keep their register ranges. A reader keeps the number
// it saw; further behind than the log reaches (or after a reset, which writes
// every register), anything may have changed.
struct D9ConstWrites {
    static constexpr u32 kRanges = 16;
    struct Range {
        u16 start, end;
    };
    u64 serial = 0;  // writes so far (never wraps in a device's life)
    Range ranges[kRanges] = {};
    void Note(u32 start, u32 count) {
        ++serial;
        ranges[serial % kRanges] = {u16(start), u16(start + count)};
    }
    void NoteAll() { serial += kRanges + 1; }
    // The range of write number n (serial - kRanges < n <= serial).
    const Range& Of(u64 n) const { return ranges[n % kRanges]; }
};

struct D9StreamBinding {
    ID9VertexBuffer* buffer = nullptr;
    u32 offset = 0, stride = 0, freq = 1;
};

class MemDevice : public ID9Device {
public:
    u32 AddRef() override { return ++m_refs; }
    u32 Release() override;

    // --- tests and tools
    // The next call with this id returns result (after any recording), once.
    void InjectResult(D9CallId call, D9Result result);
    // Loses the device: Present and TestCooperativeLevel report DEVICELOST,
    // then DEVICENOTRESET once it may be reset, until Reset succeeds.
    void InjectDeviceLost();
    void SetRecording(bool on) { m_recording = on; }
    const std::vector<D9Call>& Calls() const { return m_calls; }
    void ClearCalls() { m_calls.clear(); }
    std::string CallsText() const;
    const D9PresentParams& Params() const { return m_params; }
    u32 LiveObjects() {
        std::lock_guard<std::mutex> lock(m_liveLock);
        return u32(m_live.size());
    }

    // --- ID9Device
    D9Result TestCooperativeLevel() override;
    D9Result EvictManagedResources() override;
    D9Result GetDeviceCaps(D9Caps* caps) override;
    D9Result GetDisplayMode(u32 swapChain, D9DisplayMode* mode) override;
    D9Result Reset(D9PresentParams* params) override;
    D9Result Present(const D9Rect* srcRect, const D9Rect* dstRect, void* destWindow, const void* dirty) override;
    D9Result GetBackBuffer(u32 swapChain, u32 index, u32 type, ID9Surface** surface) override;
    D9Result SetDialogBoxMode(bool enable) override;
    void SetGammaRamp(u32 swapChain, u32 flags, const D9GammaRamp* ramp) override;
    void GetGammaRamp(u32 swapChain, D9GammaRamp* ramp) override;
    D9Result BeginScene() override;
    D9Result EndScene() override;
    D9Result CreateTexture(u32 width, u32 height, u32 levels, u32 usage, u32 format, u32 pool, ID9Texture** texture,
                           void* sharedHandle) override;
    D9Result CreateCubeTexture(u32 edge, u32 levels, u32 usage, u32 format, u32 pool, ID9CubeTexture** texture,
                               void* sharedHandle) override;
    D9Result CreateVertexBuffer(u32 length, u32 usage, u32 fvf, u32 pool, ID9VertexBuffer** buffer,
                                void* sharedHandle) override;
    D9Result CreateIndexBuffer(u32 length, u32 usage, u32 format, u32 pool, ID9IndexBuffer** buffer,
                               void* sharedHandle) override;
    D9Result CreateRenderTarget(u32 width, u32 height, u32 format, u32 multiSample, u32 quality, bool lockable,
                                ID9Surface** surface, void* sharedHandle) override;
    D9Result CreateDepthStencilSurface(u32 width, u32 height, u32 format, u32 multiSample, u32 quality,
                                       bool discard, ID9Surface** surface, void* sharedHandle) override;
    D9Result CreateOffscreenPlainSurface(u32 width, u32 height, u32 format, u32 pool, ID9Surface** surface,
                                         void* sharedHandle) override;
    D9Result UpdateTexture(ID9BaseTexture* src, ID9BaseTexture* dst) override;
    D9Result GetRenderTargetData(ID9Surface* renderTarget, ID9Surface* dst) override;
    D9Result ReadRenderTarget(ID9Surface* renderTarget, void* bits, u32 pitch) override;
    D9Result StretchRect(ID9Surface* src, const D9Rect* srcRect, ID9Surface* dst, const D9Rect* dstRect,
                         u32 filter) override;
    D9Result CreateVertexDeclaration(const D9VertexElement* elements, ID9VertexDeclaration** decl) override;
    D9Result CreateVertexShader(const u32* function, ID9VertexShader** shader) override;
    D9Result CreatePixelShader(const u32* function, ID9PixelShader** shader) override;
    D9Result CreateQuery(u32 type, ID9Query** query) override;
    D9Result SetRenderTarget(u32 index, ID9Surface* surface) override;
    D9Result GetRenderTarget(u32 index, ID9Surface** surface) override;
    D9Result SetDepthStencilSurface(ID9Surface* surface) override;
    D9Result GetDepthStencilSurface(ID9Surface** surface) override;
    D9Result Clear(u32 count, const D9Rect* rects, u32 flags, u32 color, float z, u32 stencil) override;
    D9Result SetViewport(const D9Viewport* viewport) override;
    D9Result GetViewport(D9Viewport* viewport) override;
    D9Result SetClipPlane(u32 index, const float* plane) override;
    D9Result GetClipPlane(u32 index, float* plane) override;
    D9Result SetMaterial(const D9Material* material) override;
    D9Result GetMaterial(D9Material* material) override;
    D9Result SetRenderState(u32 state, u32 value) override;
    D9Result GetRenderState(u32 state, u32* value) override;
    D9Result SetSamplerState(u32 sampler, u32 type, u32 value) override;
    D9Result GetSamplerState(u32 sampler, u32 type, u32* value) override;
    D9Result SetTextureStageState(u32 stage, u32 type, u32 value) override;
    D9Result GetTextureStageState(u32 stage, u32 type, u32* value) override;
    D9Result SetTexture(u32 sampler, ID9BaseTexture* texture) override;
    D9Result GetTexture(u32 sampler, ID9BaseTexture** texture) override;
    D9Result SetVertexDeclaration(ID9VertexDeclaration* decl) override;
    D9Result GetVertexDeclaration(ID9VertexDeclaration** decl) override;
    D9Result SetFVF(u32 fvf) override;
    D9Result GetFVF(u32* fvf) override;
    D9Result SetStreamSource(u32 stream, ID9VertexBuffer* buffer, u32 offset, u32 stride) override;
    D9Result GetStreamSource(u32 stream, ID9VertexBuffer** buffer, u32* offset, u32* stride) override;
    D9Result SetStreamSourceFreq(u32 stream, u32 setting) override;
    D9Result GetStreamSourceFreq(u32 stream, u32* setting) override;
    D9Result SetIndices(ID9IndexBuffer* indices) override;
    D9Result GetIndices(ID9IndexBuffer** indices) override;
    D9Result SetVertexShader(ID9VertexShader* shader) override;
    D9Result GetVertexShader(ID9VertexShader** shader) override;
    D9Result SetPixelShader(ID9PixelShader* shader) override;
    D9Result GetPixelShader(ID9PixelShader** shader) override;
    D9Result SetVertexShaderConstantF(u32 start, const float* data, u32 count) override;
    D9Result GetVertexShaderConstantF(u32 start, float* data, u32 count) override;
    D9Result SetPixelShaderConstantF(u32 start, const float* data, u32 count) override;
    D9Result GetPixelShaderConstantF(u32 start, float* data, u32 count) override;
    D9Result SetVertexShaderConstantI(u32 start, const i32* data, u32 count) override;
    D9Result GetVertexShaderConstantI(u32 start, i32* data, u32 count) override;
    D9Result SetVertexShaderConstantB(u32 start, const i32* data, u32 count) override;
    D9Result GetVertexShaderConstantB(u32 start, i32* data, u32 count) override;
    D9Result SetPixelShaderConstantI(u32 start, const i32* data, u32 count) override;
    D9Result GetPixelShaderConstantI(u32 start, i32* data, u32 count) override;
    D9Result SetPixelShaderConstantB(u32 start, const i32* data, u32 count) override;
    D9Result GetPixelShaderConstantB(u32 start, i32* data, u32 count) override;
    D9Result DrawPrimitive(u32 type, u32 startVertex, u32 primCount) override;
    D9Result DrawIndexedPrimitive(u32 type, i32 baseVertex, u32 minIndex, u32 numVertices, u32 startIndex,
                                  u32 primCount) override;
    D9Result DrawPrimitiveUP(u32 type, u32 primCount, const void* vertices, u32 stride) override;
    D9Result DrawIndexedPrimitiveUP(u32 type, u32 minIndex, u32 numVertices, u32 primCount, const void* indices,
                                    u32 indexFormat, const void* vertices, u32 stride) override;

    // --- used by the objects
    // Objects may be released on any thread; the set of live objects is locked.
    void Track(MemTracked* object);
    void Untrack(MemTracked* object);
    // Records a call on an object (locks, queries ...); returns an injected result or D9_OK.
    D9Result ObjectCall(D9CallId id, std::initializer_list<u64> args, const void* data = nullptr, size_t size = 0);
    bool IsLost() const { return m_lost != LostNo; }

    // --- back-end hooks (GlDevice); the defaults do nothing and succeed
    virtual D9Result BackendCreate(MemTracked*) { return D9_OK; }
    virtual void BackendDestroy(MemTracked*) {}
    virtual void BackendSurfaceLock(MemSurface*, u32 /*flags*/) {}
    virtual void BackendSurfaceUnlock(MemSurface*) {}
    virtual void BackendBufferUnlock(MemTracked*, u32 /*offset*/, u32 /*size*/, u32 /*flags*/) {}
    virtual void BackendTextureDirty(MemTracked*) {}
    virtual D9Result BackendClear(u32 /*count*/, const D9Rect*, u32 /*flags*/, u32 /*color*/, float, u32) {
        return D9_OK;
    }
    virtual D9Result BackendDraw(const D9DrawArgs&) { return D9_OK; }
    virtual D9Result BackendPresent() { return D9_OK; }
    // A render target's pixels into caller memory (see ReadRenderTarget).
    virtual D9Result BackendReadTarget(MemSurface*, void* /*bits*/, u32 /*pitch*/) { return D9ERR_NOTAVAILABLE; }
    virtual D9Result BackendCopySurface(MemSurface* /*src*/, const D9Rect* /*srcRect*/, MemSurface* /*dst*/,
                                        const D9Rect* /*dstRect*/, u32 /*filter*/, bool /*toCpu*/);
    virtual D9Result BackendReset() { return D9_OK; }
    virtual void BackendQueryIssue(MemQuery*, u32 /*flags*/) {}
    virtual D9Result BackendQueryGetData(MemQuery* query, u32 /*flags*/);
    virtual void BackendFillCaps(D9Caps*) {}

    // --- state (read by the back end)
    u32 m_rs[D9RS_COUNT];
    u32 m_samp[D9_SAMPLER_SLOTS][D9SAMP_COUNT];  // by D9SamplerSlot
    u32 m_tss[D9_STAGES][D9TSS_COUNT];
    ID9BaseTexture* m_textures[D9_SAMPLER_SLOTS] = {};
    D9StreamBinding m_streams[D9MAX_STREAMS];
    ID9IndexBuffer* m_indices = nullptr;
    u32 m_indicesFormat = 0, m_indicesSize = 0;  // m_indices's format and bytes, read when it was set
    ID9VertexDeclaration* m_decl = nullptr;
    u32 m_fvf = 0;
    ID9VertexShader* m_vs = nullptr;
    ID9PixelShader* m_ps = nullptr;
    float m_vsConst[D9MAX_VS_CONSTANTS][4] = {};
    float m_psConst[D9MAX_PS_CONSTANTS][4] = {};
    i32 m_vsConstI[D9MAX_INT_CONSTANTS][4] = {};
    i32 m_psConstI[D9MAX_INT_CONSTANTS][4] = {};
    i32 m_vsConstB[D9MAX_BOOL_CONSTANTS] = {};
    i32 m_psConstB[D9MAX_BOOL_CONSTANTS] = {};
    D9ConstWrites m_vsConstWrites, m_psConstWrites;  // float constant writes by register range
    u64 m_intBoolWrites = 1;                          // integer and boolean constant writes of both stages
    D9Viewport m_viewport{};
    float m_clipPlanes[D9MAX_CLIP_PLANES][4] = {};
    D9Material m_material{};
    ID9Surface* m_renderTargets[4] = {};
    ID9Surface* m_depthStencil = nullptr;
    MemSurface* m_backBuffer = nullptr;  // implicit, owned
    MemSurface* m_autoDepth = nullptr;   // implicit, owned
    D9GammaRamp m_gamma{};
    bool m_inScene = false;
    bool m_dialogBoxMode = false;
    u32 m_stateSerial = 0;   // bumped by every state change
    // Sampler slots whose states or texture were set since the back end last
    // cleared their bits (bit = slot); every bit after a reset.
    u32 m_samplersChanged = ~0u;

protected:
    void Shutdown();
    bool m_shutDown = false;
    MemDevice(const D9PresentParams& params, u32 behaviorFlags, const D9Caps& caps);
    virtual ~MemDevice();
    // Creates the implicit surfaces and sets every state to its default.
    D9Result InitDevice();
    void ResetStates();
    void ReleaseBindings();
    D9Result CreateImplicitSurfaces();
    // A new depth-stencil surface starts as after a clear to depth 1 and
    // stencil 0, whatever the back end's fresh memory holds.
    void ClearNewDepthStencil(MemSurface* surface);
    void DestroyImplicitSurfaces();
    // Records the call and returns an injected result or D9_OK. Neither
    // recording nor an injected result (every call of a running program):
    // nothing to do, decided inline.
    D9Result Enter(D9CallId id, std::initializer_list<u64> args, const void* data = nullptr, size_t size = 0) {
        if (!m_recording && m_injected.empty()) return D9_OK;
        return EnterRecorded(id, args, data, size);
    }
    D9Result EnterRecorded(D9CallId id, std::initializer_list<u64> args, const void* data, size_t size);
    // Enter has nothing to do: calls made for every draw test this first and
    // build their argument list only when it is wanted.
    bool Quiet() const { return !m_recording && m_injected.empty(); }
    // An indexed draw that is recorded or may be refused: entered, then
    // checked and drawn as DrawIndexedPrimitive draws.
    [[gnu::noinline]] D9Result DrawIndexedEntered(u32 type, i32 baseVertex, u32 minIndex, u32 numVertices,
                                                  u32 startIndex, u32 primCount);
    D9Result DrawIndexedChecked(u32 type, i32 baseVertex, u32 minIndex, u32 numVertices, u32 startIndex,
                                u32 primCount);
    void RecordOut(u64 value);
    // Refuses the call just entered: INVALIDCALL, kept in its record.
    D9Result Refuse();
    // An object's serial for the call record (0 while nothing is recorded:
    // the look-up costs a cast in every state call).
    u64 Serial(ID9Unknown* object) const { return m_recording ? SerialOf(object) : 0; }
    static u64 SerialOf(ID9Unknown* object);
    MemSurface* NewSurface(const D9SurfaceDesc& desc);
    D9Result SetIntOrBool(D9CallId id, i32* store, u32 width, u32 limit, u32 start, const i32* data, u32 count);
    D9Result SetFloatConstants(D9CallId id, float (*store)[4], D9ConstWrites& writes, u32 limit, u32 start,
                               const float* data, u32 count);
    template <class T, class U>
    void Bind(T*& slot, U* value);

    D9PresentParams m_params;
    u32 m_behavior;
    D9Caps m_caps;
    std::atomic<u32> m_refs{1};
    bool m_recording = false;
    std::vector<D9Call> m_calls;
    struct Injected {
        D9CallId id;
        D9Result result;
    };
    std::vector<Injected> m_injected;
    enum Lost { LostNo, LostLost, LostNotReset } m_lost = LostNo;
    std::unordered_set<MemTracked*> m_live;
    std::mutex m_liveLock;
    u32 m_nextSerial = 1;
};
