// The back end's records: the adapter record and the device context.
#pragma once

#include <unordered_map>
#include <vector>

#include "Core/Basics/Error.h"
#include "Core/Basics/Types.h"
#include "Engine/Gr/Dx9/Dx9.h"
#include "Engine/Gr/GrDdi.h"


// Compatibility flags (driver workarounds) the back end consults.
enum : u32 {
    COMPAT_NO_CLIP_PLANES                     = 0x1,
    COMPAT_NO_CURSOR_SHAPE                    = 0x2,
    COMPAT_NO_ANISOTROPIC                     = 0x10,
    COMPAT_DISABLE_HARDWARE_VERTEX_PROCESSING = 0x40,
    COMPAT_NO_MULTISAMPLE                     = 0x200,
    COMPAT_NO_PS_1_1                          = 0x800,
    COMPAT_NO_RESET_ON_COMMAND                = 0x2000,
    COMPAT_WINDOWED_DEPTH_16                  = 0x4000,
    COMPAT_NO_VS_1_2                          = 0x10000,
    COMPAT_FULL_SCREEN_ONLY                   = 0x40000,
    COMPAT_CLEAR_ALWAYS_COLOR                 = 0x80000,
    COMPAT_OLD_DRIVER                         = 0x400000,
    COMPAT_RT_ALWAYS_DEPTH                    = 0x800000,
    COMPAT_VS_1_1_SOFTWARE                    = 0x4000000,
    COMPAT_VIDMEM_16MB                        = 0x8000000,
    COMPAT_VIDMEM_64MB                        = 0x10000000,
};

struct DxAdapter {
    u32 ordinal;
    u32 compatFlags;
    u32 deviceType;
    u32 devCaps;
    u32 pciDevice, pciVendor;
    u32 userClipPlanes;
    u32 vertexConstants;
    u32 secondVertexLimit;
    u32 nonMaskableOnly;
    const u32* qualityTable;
    u32 qualityLevels[2];
    u32 pixelShaderVersion;
    u32 textureStages;
    wchar vendorName[32];
    u32 vertexShaderVersion;
    u32 videoMemory;
    u64 driverVersion;
};

// The device state the context caches (Dx9State applies it).
constexpr u32 SHADER_RS_COUNT = 64;
constexpr u32 SHADER_SAMPLER_STATE_COUNT = 32;
constexpr u32 SHADER_TSS_COUNT = 32;
constexpr u32 SHADER_MAX_SAMPLERS = 16;
constexpr u32 SHADER_MAX_STAGES = 8;
constexpr u32 NODEF = 0xFFFFFFFFu;

struct DxStateCache {
    u32 rsMask[2] = {};
    u32 rsValue[SHADER_RS_COUNT] = {};
    u32 samplerMask[SHADER_MAX_SAMPLERS] = {};
    u32 samplerValue[SHADER_MAX_SAMPLERS][SHADER_SAMPLER_STATE_COUNT] = {};
    u32 stageMask[SHADER_MAX_STAGES] = {};
    u32 stageValue[SHADER_MAX_STAGES][SHADER_TSS_COUNT] = {};
    float vsConst[64][4] = {};
    float psConst[32][4] = {};
    ID9PixelShader* pixelShader = nullptr;
    ID9VertexShader* vertexShader = nullptr;
    ID9PixelShader* defaultPixelShader = nullptr;
    ID9VertexShader* defaultVertexShader = nullptr;
    u32 lastFvf = 0;
    // The states the presets keep outside the blocks (render states above 63).
    u32 depthEnable = 1, depthWrite = 1, colorWrite = 15;
};

// The light slots of the context (Dx9DrawConst fills and selects them).
constexpr u32 DX_MAX_LIGHTS = 32;
constexpr u32 DX_MAX_DRAW_LIGHTS = 8;
constexpr u32 DX_LIGHT_DIRECTIONAL = 0;  // the graphics core's light types
constexpr u32 DX_LIGHT_OMNI = 1;

// One light slot: type, direction or position, diffuse (w 0), ambient (w 0),
// 32 / far, far (capped at 1e19).
struct DxLightEntry {
    u32 type;
    float position[3];
    float diffuse[4];
    float ambient[4];
    float invFar32;
    float farDistance;
};
static_assert(sizeof(DxLightEntry) == 14 * 4);

namespace IDx9 {
class CDx9Ddi;
class CDxShader;
class IDxShaderCache;
struct DxBufferAlloc;
class CDxPerfHud;
}

// What the draw code last put on the device, and its per-draw values. The
// depth enable, depth write and colour-write states share the state cache's
// copies (DxStateCache), which the presets also go through.
struct DxDrawState {
    u32 depthFunc = 4, depthBias = 0;
    // The device's own value of the texture factor (opaque white) until a
    // draw sets another.
    u32 textureFactor = 0xFFFFFFFFu;
    u32 alphaToCoverage = 0;
    ID9VertexBuffer* vertexBuffer = nullptr;
    u32 stride = 0;
    ID9IndexBuffer* indexBuffer = nullptr;
    u32 drawFlags = 0;
    i32 frustumId = -1;
    u32 instanced = 0;
    u32 vsConstants[65] = {};
    // Vertices of the geoset draws collected since the perf counters last
    // took them: hardware, software transformed.
    u32 vertexCounts[2] = {};
    // The matrices of the current frustum (rows, row vectors) and its eye
    // with the depth scale as the fourth component.
    float view[16] = {}, projection[16] = {}, viewProjection[16] = {};
    float eye[4] = {0, 0, 0, 1};
    // The same three transposed, as the registers take them (made once per frustum).
    float viewT[16] = {}, projectionT[16] = {}, viewProjectionT[16] = {};
    // Each element of the view and the projection four times over (made with
    // them): the world products multiply whole columns by them.
    alignas(16) float viewSplat[16][4] = {};
    alignas(16) float projectionSplat[16][4] = {};
};
const DdiCallbackTable* IDxUpcalls();

struct DxDeviceContext {
    u32 clipPlanes = 0;
    u32 deviceId = 0;
    IDx9::CDx9Ddi* ddi = nullptr;
    u32 depthDisabled = 0;
    DxAdapter adapter = {};
    ID9Device* device = nullptr;
    u32 devLost = 0;
    u32 resetPending = 0;
    float hazeColors[2][4] = {};
    float hazeFade = 0;
    u32 hazeMode = 0;
    float hazeRanges[4] = {};
    u32 frameCount = 0;
    u32 frameTextureBytes = 0;
    u32 inScene = 0;
    u32 instancing = 0;
    u32 skinningCapacity = 0;
    u32 multiSampleQuality = 0, multiSampleType = 0;
    float vsConstCache[4][4] = {};
    u32 shaderQuality = 3;
    u32 softwareVertexProcessing = 0;
    u32 hasStencil = 0;
    u32 trilinear = 0;
    float globalVector[4] = {};
    ID9Surface* backBuffer = nullptr;
    D9SurfaceDesc backBufferDesc = {};
    std::vector<float> clipPlaneArray;  // 4 floats per plane
    i32 clipFrustumId = -1;
    i32 hotSpotX = 0, hotSpotY = 0;
    i32 cursorTextureId = -1;
    // The device cursor made from the cursor texture: 32 x 32, a mask bit per
    // texel (1 = transparent, leftmost texel in the highest bit) and colours
    // in ARGB 8888 or RGB 565 after the display format.
    bool hasCursor = false;
    u32 cursorMask[32] = {};
    u32 cursorColorFormat = 0;
    u32 cursorColor[32 * 32] = {};
    PortCursor cursor = nullptr;  // the cursor on the window layer
    ID9Surface* spareSurfaces[2] = {};
    ID9Surface* depthSurface = nullptr;
    ID9Surface* bigDepthSurface = nullptr;
    u32 bigDepthWidth = 0, bigDepthHeight = 0;
    u32 depthFormat = 0;
    D9DisplayMode adapterMode = {};
    PortRect workArea = {};
    D9DisplayMode displayMode = {};
    u32 devMode = GR_MODE_HIDDEN;
    PortStickyKeys stickyKeys = {sizeof(PortStickyKeys), 0};
    PortRect windowRect = {};
    i32 frameMargins[4] = {};
    ID9Surface* resolveSurface = nullptr;
    u32 resolveWidth = 0, resolveHeight = 0, resolveFormat = 0;
    i32 renderTarget = -1;
    float viewport[4] = {0, 0, 1, 1};
    PortWnd devWindow = nullptr;
    bool windowCounted = false;
    bool overlay = false;
    IDx9::CDxPerfHud* perfHud = nullptr;  // the performance overlay (Dx9PerfHud.h), once switched on
    // The texture debugger (Dx9TexDbg.h), once Alt+T opened it.
    class CDxTexDbg* texDbg = nullptr;
    // Texture records (Dx9Tex.cpp).
    std::vector<struct DxTextureRecord*> texArray;
    struct DxTextureRecord* texListHead = nullptr;
    struct DxTextureRecord* texListTail = nullptr;
    u32 texLevelReduction = 0;
    u32 texSupported = 0;
    u32 texSupportedRenderTargets = 0;
    u32 samplerCount = 0;
    i32 samplerTexture[16] = {};
    // What the current pass's pixel shader declares per sampler (bit s:
    // sampler s is a cube / a 2D sampler), and the pass's mask of samplers
    // already reported for a texture of the other kind (null: no pass).
    u32 passCubeSamplers = 0;
    u32 passFlatSamplers = 0;
    u32* passSamplersReported = nullptr;
    u32 passShaderId = 0;
    // Textures bound by command 29 to samplers 13, 14 and 15 (-1: none).
    i32 slotTexture[3] = {-1, -1, -1};
    // Draw path (Dx9State.cpp, Dx9Fvf.cpp).
    DxStateCache state;
    IDx9::IDxShaderCache* shaderCache = nullptr;
    // Back-end shaders (Dx9Shader.h): by shader id, and every live one in
    // creation order.
    std::vector<IDx9::CDxShader*> shaderArray;
    IDx9::CDxShader* shaderListHead = nullptr;
    IDx9::CDxShader* shaderListTail = nullptr;
    std::unordered_map<u32, ID9VertexDeclaration*> declarations;  // by vertex format code
    // Buffers (Dx9Buffer.cpp).
    struct DxBufferAllocator* bufferAllocator = nullptr;
    struct DxInstanceBuffer* instanceBuffer = nullptr;
    struct GeosetIndexEntry {
        IDx9::DxBufferAlloc* index;
        u32 vertexCount;
    };
    struct GeometryVertexEntry {
        IDx9::DxBufferAlloc* vertex;
        u32 fvf;
        u32 software;
    };
    std::vector<GeosetIndexEntry> geosetIb;    // by geoset id
    std::vector<GeometryVertexEntry> geosetVb;  // by geometry id
    u32 drawInBatch = 0;
    DxDrawState draw;
    // Lights (Dx9DrawConst.cpp): the last record of each slot.
    DxLightEntry lights[DX_MAX_LIGHTS] = {};
};
constexpr u32 DX_SHADER_MAX_SAMPLERS = 16;

namespace IDx9 {

// The interface object of a device context: occlusion queries and the draws
// from caller memory.
class CDx9Ddi {
public:
    explicit CDx9Ddi(DxDeviceContext* context) : m_context(context) {}
    u32 Release() {
        ASSERTMSG(m_refCount, "m_refCount.count");
        if (--m_refCount == 0) {
            delete this;
            return 0;
        }
        return m_refCount;
    }
    u32 AddRef() { return ++m_refCount; }
    u32 RefCount() const { return m_refCount; }

    bool CreateQuery(u32 index) {
        ID9Query* query = nullptr;
        if (!m_context->device || D9Failed(m_context->device->CreateQuery(D9QUERYTYPE_OCCLUSION, &query)))
            return false;
        if (m_queries.size() < index + 1)
            m_queries.resize(index + 1, nullptr);
        ASSERTMSG(!m_queries[index], "!m_queries[index]");
        m_queries[index] = query;
        return true;
    }
    bool BeginQuery(u32 index) {
        if ((index >= m_queries.size() || !m_queries[index]) && !CreateQuery(index))
            return false;
        m_queries[index]->Issue(D9ISSUE_BEGIN);
        return true;
    }
    void EndQuery(u32 index) {
        ASSERTMSG(index < m_queries.size(), "index < m_queries.Count()");
        if (m_queries[index]) {
            m_queries[index]->Issue(D9ISSUE_END);
            if (const DdiCallbackTable* up = IDxUpcalls(); up && up->DdiPerfAddCounter)
                up->DdiPerfAddCounter(GR_COUNTER_OCCLUSION_QUERIES, 1);
        }
    }
    void ReleaseQuery(u32 index) {
        ASSERTMSG(index < m_queries.size(), "index < m_queries.Count()");
        D9SafeRelease(m_queries[index]);
    }
    // The matrix of the indexed-triangle draw: the product a x b (rows),
    // transposed in place.
    void SetMatrix(const float a[16], const float b[16]) {
        for (u32 r = 0; r < 4; ++r)
            for (u32 c = 0; c < 4; ++c)
                m_matrix[r * 4 + c] =
                    a[r * 4] * b[c] + a[r * 4 + 1] * b[4 + c] + a[r * 4 + 2] * b[8 + c] + a[r * 4 + 3] * b[12 + c];
        for (u32 r = 0; r < 4; ++r)
            for (u32 c = r + 1; c < 4; ++c) {
                const float t = m_matrix[r * 4 + c];
                m_matrix[r * 4 + c] = m_matrix[c * 4 + r];
                m_matrix[c * 4 + r] = t;
            }
    }
    const float* Matrix() const { return m_matrix; }
    // Slot 4: a line list from caller memory (16-byte vertices: position and
    // colour), depth tested and written, every colour channel written.
    u32 DrawLines(u32 count, const void* vertices);
    // Slot 8: indexed triangles from caller memory (12-byte positions, 32-bit
    // indices) by the stored matrix, depth tested, nothing written: the
    // occlusion geometry of the queries.
    u32 DrawTriangles(u32 vertexCount, const void* vertices, u32 triangleCount, const u32* indices);

    bool QueryResult(u32 index, bool wait, u32* out) {
        *out = 0;
        ASSERTMSG(index < m_queries.size(), "index < m_queries.Count()");
        ID9Query* query = m_queries[index];
        if (!query)
            return false;
        if (!wait)
            return query->GetData(out, 4, D9GETDATA_FLUSH) == D9_OK;
        D9Result r;
        while ((r = query->GetData(out, 4, D9GETDATA_FLUSH)) == D9_S_FALSE) {
        }
        return true;
    }
    void ReleaseQueries() {
        for (size_t i = m_queries.size(); i-- > 0;)
            D9SafeRelease(m_queries[i]);
    }

private:
    ~CDx9Ddi() {
        ReleaseQueries();
    }
    u32 m_refCount = 1;
    DxDeviceContext* m_context;
    std::vector<ID9Query*> m_queries;
    float m_matrix[16] = {};
};

}  // namespace IDx9

// The interface object of a context (render thread only).
IDx9::CDx9Ddi* IDxDdiGetInterface(u32 contextId);

// Binding (Dx9Bind.cpp).
void IDxBindSetPlatform(const Dx9Platform& platform);
ID9Object* IDxBindGetD3d();
bool IDxBindAddRef();
void IDxBindRelease();
void IDxCheckResult(D9Result result, const char* file, int line);
// A failed result is reported; a call that succeeds (nearly every one, several
// a draw) costs a test, not a call.
inline void IDxCheck(D9Result result, const char* file, int line) {
    if (D9Failed(result)) [[unlikely]]
        IDxCheckResult(result, file, line);
}
#define DX_CHECK(expr) IDxCheck((expr), __FILE__, __LINE__)
void* IDxBindDeviceWindow(PortWnd window);

// Adapters (Dx9Enum.cpp): the list built when the Direct3D object is made,
// the feature flags from the capabilities, commands 30, 31 and 9.
void IDxEnumBuild(ID9Object* d3d);
void IDxEnumClear();
void IDxEnumForget();  // the adapters and the cached video memory
bool IDxEnumGetAdapter(u32 index, DxAdapter* out);
void IDxEnumDescribe(ID9Object* d3d, u32 ordinal, u32 devType, DxAdapter* adapter);
u32 IDxEnumGetAdapterIdentifier(const DdiCmdGetAdapter* cmd);
u32 IDxEnumGetDisplayMode(const DdiCmdGetDisplayMode* cmd);
u32 IDxDeviceGetDescription(DxDeviceContext* context, const DdiCmdGetDescription* cmd);

// Compatibility table (Dx9Compat.cpp).
u32 IDxCompatOsClass(u32 version);
void IDxCompatLookup(DxAdapter* adapter, const D9AdapterIdentifier& id, u32 osVersion);
bool IDxCompatSelfCheck();  // table sizes as listed

// Context table and up-calls (Dx9Ddi.cpp).
DxDeviceContext* IDxDeviceGetContext(u32 contextId);
u32 IDxDeviceGetContextTableSize();
const DdiCallbackTable* IDxUpcalls();
// Replaces the back end's copy of the up-call table (tests that stand in for
// the graphics core's objects).
void IDxDdiReplaceUpcalls(const DdiCallbackTable& table);
void IDxDeviceReleaseQueries(DxDeviceContext* context);

// Metrics and mode through the up-call table (Dx9Dev.cpp).
bool IDxGetMetric(const DxDeviceContext* context, u32 metric, u32* value);
void IDxSetMetric(const DxDeviceContext* context, u32 metric, u32 value, bool markDirty);
void IDxSetMetricMode(const DxDeviceContext* context, u32 mode, u32 metric, u32 value, bool markDirty);
u32 IDxMetricOr(const DxDeviceContext* context, u32 metric, u32 fallback);
bool IDxGetMode(const DxDeviceContext* context, u32* mode);
void IDxSetMode(const DxDeviceContext* context, u32 mode);

// Device life cycle (Dx9Dev.cpp): creation, settings updates, reset, loss,
// teardown; commands 7, 15 and 19.
u32 IDxDeviceCreateContext(DxDeviceContext* context, u32 adapterIndex);
bool IDxDeviceUpdate(DxDeviceContext* context, u32 dirty);
bool IDxDeviceIsUpdating();  // a settings update or a teardown runs
u32 IDxDeviceDestroy(DxDeviceContext* context);
u32 IDxDeviceBeginScene(DxDeviceContext* context);
void IDxDeviceEndScene(DxDeviceContext* context);
u32 IDxDeviceDisableCaps(DxDeviceContext* context, const DdiCmdDisableCaps* cmd);
u32 IDxDeviceReset(DxDeviceContext* context);
u32 IDxDeviceApplySettings(DxDeviceContext* context, const DdiCmdApplySettings* cmd);

// The device window (Dx9Window.cpp): class, creation, styles and placement per
// mode, the window procedure, the texture cursor; commands 3, 5, 10, 11, 14.
bool IDxWindowCreate(DxDeviceContext* context);
void IDxWindowQueryDisplayMode(DxDeviceContext* context);
void IDxWindowSetTitle(DxDeviceContext* context);
void IDxWindowApplyStyle(DxDeviceContext* context);
void IDxWindowComputeRect(DxDeviceContext* context);
void IDxWindowPlace(DxDeviceContext* context);
void IDxWindowSyncCount(DxDeviceContext* context);
void IDxWindowReleaseClass();  // after the last device window went
void IDxCursorDestroy(DxDeviceContext* context);
void IDxCursorUpdate(DxDeviceContext* context);
u32 IDxWindowDestroy(DxDeviceContext* context);
u32 IDxWindowSetCursor(DxDeviceContext* context, const DdiCmdSetCursor* cmd);
u32 IDxWindowGet(DxDeviceContext* context, const DdiCmdGetWindow* cmd);
u32 IDxWindowCommand(DxDeviceContext* context, const DdiCmdWindowCommand* cmd);
u32 IDxWindowMinimize(DxDeviceContext* context);

// Frame commands (Dx9Frame.cpp): 1, 2, 4, 8, 13, 16, 17, 18, 20, 22, 23.
bool IDxFrameCacheTargets(DxDeviceContext* context);
u32 IDxFrameApplyViewport(DxDeviceContext* context);
u32 IDxFrameApplyClipPlanes(DxDeviceContext* context, const float* matrix);
u32 IDxFrameClear(DxDeviceContext* context, const DdiCmdClear* cmd);
u32 IDxFrameSetClipPlanes(DxDeviceContext* context, const DdiCmdSetClipPlanes* cmd);
u32 IDxFrameCopyTexture(DxDeviceContext* context, const DdiCmdCopyTexture* cmd);
u32 IDxFrameSetFog(DxDeviceContext* context, const DdiCmdSetFog* cmd);
u32 IDxFrameSetInstancing(DxDeviceContext* context, const DdiCmdSetInstancing* cmd);
u32 IDxFrameSetOverlay(DxDeviceContext* context, const DdiCmdSetOverlay* cmd);
u32 IDxFramePresent(DxDeviceContext* context, const DdiCmdPresent* cmd);
u32 IDxFrameReadColorBuffer(DxDeviceContext* context, const DdiCmdReadColorBuffer* cmd);
u32 IDxFrameSetRenderTarget(DxDeviceContext* context, const DdiCmdSetRenderTarget* cmd);
// Back to the back buffer and its depth buffer when a texture is the target
// (before textures are released).
void IDxFrameDropTextureTarget(DxDeviceContext* context);
u32 IDxFrameSetViewport(DxDeviceContext* context, const DdiCmdSetViewport* cmd);
u32 IDxFrameSetShaderVector(DxDeviceContext* context, const DdiCmdSetShaderVector* cmd);
u32 IDxFormatGetBits(u32 format);
u32 IDxSurfaceDescGetBytes(const D9SurfaceDesc& desc);
// The draw code's clip frustum: the stored planes transformed by the frustum's
// matrix (rows); -1 = none, which needs no matrix. 0, or 7 when refused.
u32 IDxDeviceSetClipFrustum(DxDeviceContext* context, const float* matrix, i32 frustumId);
// The texture id of the colour render target, -1 for the back buffer.
i32 IDxDeviceGetRenderTarget(const DxDeviceContext* context);
// The depth buffer for a colour target of width x height (the render-target
// command for texture targets without a depth texture): none when depth is
// off (unless the driver wants one always), the device's own when the target
// fits in the back buffer and either the back buffer is single-sampled or the
// target is multisampled, else the big depth surface, made larger first when
// the target does not fit in it. The surface is not referenced for the caller.
// 0, or 8 when there is no video memory for the big depth surface.
u32 IDxDeviceChooseDepthSurface(DxDeviceContext* context, u32 width, u32 height, bool multisampledTarget,
                                bool useDepth, ID9Surface** depth);
