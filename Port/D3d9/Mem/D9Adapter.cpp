// Adapter identity, display modes and format checks shared by both implementations.
#include "Port/D3d9/Mem/D9Adapter.h"

#include <cstdio>
#include <cstring>

namespace {

// Answers questions about a single adapter, number 0: who it is, which display modes it lists,
// which formats and sample counts it takes, and what its caps are. The format predicates are the
// shared base: the format, multisample and depth-match checks and CompleteParams decide through
// them, so a format added to one list changes several answers. Identity, desktop mode, caps and
// mode list are members that these methods read, and the constructor seeds the mode list from this
// table. CompleteParams fills in defaults first and validates afterwards, reusing the multisample
// check.
const D9DisplayMode kFixedModes[] = {
    {640, 480, 60, D9FMT_X8R8G8B8},   {800, 600, 60, D9FMT_X8R8G8B8},   {1024, 768, 60, D9FMT_X8R8G8B8},
    {1280, 720, 60, D9FMT_X8R8G8B8},  {1280, 1024, 60, D9FMT_X8R8G8B8}, {1600, 900, 60, D9FMT_X8R8G8B8},
    {1920, 1080, 60, D9FMT_X8R8G8B8},
};

}  // namespace

// Copies the table into m_modes, so an object's list can be replaced without touching the constant
// one.
D9AdapterObject::D9AdapterObject() : m_modes(std::begin(kFixedModes), std::end(kFixedModes)) {}

namespace {

bool IsDisplayFormat(u32 f) { return f == D9FMT_X8R8G8B8 || f == D9FMT_R5G6B5 || f == D9FMT_A8R8G8B8; }

// Holds no depth format, so asking for one without the depth-stencil usage ends in NOTAVAILABLE.
bool IsTextureFormat(u32 f) {
    switch (f) {
    case D9FMT_A16B16G16R16: case D9FMT_A2B10G10R10: case D9FMT_A8R8G8B8: case D9FMT_X8R8G8B8:
    case D9FMT_A4R4G4B4: case D9FMT_A1R5G5B5: case D9FMT_R8G8B8: case D9FMT_R5G6B5: case D9FMT_X1R5G5B5:
    case D9FMT_X4R4G4B4: case D9FMT_R16F: case D9FMT_R32F: case D9FMT_G16R16F: case D9FMT_A16B16G16R16F:
    case D9FMT_G32R32F: case D9FMT_A32B32G32R32F: case D9FMT_G16R16: case D9FMT_A8B8G8R8: case D9FMT_X8B8G8R8:
    case D9FMT_A8L8: case D9FMT_A4L4: case D9FMT_L8: case D9FMT_A8: case D9FMT_V8U8: case D9FMT_V16U16:
    case D9FMT_DXT1: case D9FMT_DXT2: case D9FMT_DXT3: case D9FMT_DXT4: case D9FMT_DXT5: case D9FMT_ATI2:
        return true;
    default:
        return false;
    }
}

// Narrower than the texture list: DXT1, L8 and V8U8, for example, can be sampled but not drawn to.
bool IsRenderTargetFormat(u32 f) {
    switch (f) {
    case D9FMT_A8R8G8B8: case D9FMT_X8R8G8B8: case D9FMT_R5G6B5: case D9FMT_X1R5G5B5: case D9FMT_A1R5G5B5:
    case D9FMT_A4R4G4B4: case D9FMT_A2B10G10R10: case D9FMT_A16B16G16R16: case D9FMT_R16F: case D9FMT_G16R16F:
    case D9FMT_A16B16G16R16F: case D9FMT_R32F: case D9FMT_G32R32F: case D9FMT_A32B32G32R32F: case D9FMT_G16R16:
    case D9FMT_A8: case D9FMT_A8B8G8R8: case D9FMT_X8B8G8R8:
        return true;
    default:
        return false;
    }
}

bool IsDepthFormat(u32 f) { return f == D9FMT_D24S8 || f == D9FMT_D16 || f == D9FMT_D24X8 || f == D9FMT_D32 || f == D9FMT_D16_LOCKABLE; }

// Depth formats readable as textures (the driver formats the back end probes).
bool IsDepthTextureFormat(u32 f) { return f == D9FMT_INTZ || f == D9FMT_DF24 || f == D9FMT_DF16; }

}  // namespace

// Fields not set below stay 0 through the value initialisation.
D9Caps D9StandardCaps() {
    D9Caps c{};
    c.deviceType = D9DEVTYPE_HAL;
    c.caps2 = D9CAPS2_FULLSCREENGAMMA | D9CAPS2_DYNAMICTEXTURES | D9CAPS2_CANAUTOGENMIPMAP;
    c.devCaps = D9DEVCAPS_HWRASTERIZATION | D9DEVCAPS_HWTRANSFORMANDLIGHT | D9DEVCAPS_PUREDEVICE;
    c.textureCaps = D9PTEXTURECAPS_ALPHA | D9PTEXTURECAPS_CUBEMAP | D9PTEXTURECAPS_MIPMAP | D9PTEXTURECAPS_MIPCUBEMAP;
    c.textureFilterCaps = D9PTFILTERCAPS_MINFPOINT | D9PTFILTERCAPS_MINFLINEAR | D9PTFILTERCAPS_MINFANISOTROPIC |
                          D9PTFILTERCAPS_MIPFPOINT | D9PTFILTERCAPS_MIPFLINEAR | D9PTFILTERCAPS_MAGFPOINT |
                          D9PTFILTERCAPS_MAGFLINEAR | D9PTFILTERCAPS_MAGFANISOTROPIC;
    c.cubeTextureFilterCaps = c.textureFilterCaps;
    c.maxTextureWidth = c.maxTextureHeight = 8192;
    c.maxAnisotropy = 16;
    c.maxTextureBlendStages = D9_STAGES;
    c.maxSimultaneousTextures = D9_STAGES;
    c.maxUserClipPlanes = D9MAX_CLIP_PLANES;
    c.maxStreams = D9MAX_STREAMS;
    // 0x555555 triangles times 3 corners is 0xFFFFFF, the index limit on the next line.
    c.maxPrimitiveCount = 0x555555;
    c.maxVertexIndex = 0xFFFFFF;
    c.vertexShaderVersion = D9VsVersion(2, 0);
    c.maxVertexShaderConst = D9MAX_VS_CONSTANTS;
    c.pixelShaderVersion = D9PsVersion(2, 0);
    // MemDevice bounds SetRenderTarget by this value and keeps four target slots, so raising it
    // needs larger arrays there.
    c.numSimultaneousRTs = 4;
    return c;
}

u32 D9AdapterObject::Release() {
    // The count is kept in a local because the members are gone after the delete.
    u32 n = --m_refs;
    if (n == 0) delete this;
    return n;
}

D9Result D9AdapterObject::GetAdapterIdentifier(u32 adapter, u32, D9AdapterIdentifier* id) {
    if (adapter != 0 || !id) return D9ERR_INVALIDCALL;
    // Zeroing first leaves unset fields at 0; snprintf then cuts a long name to its field and
    // still terminates it.
    std::memset(id, 0, sizeof *id);
    std::snprintf(id->driver, sizeof id->driver, "%s", m_driver.c_str());
    std::snprintf(id->description, sizeof id->description, "%s", m_description.c_str());
    std::snprintf(id->deviceName, sizeof id->deviceName, "%s", "\\\\.\\DISPLAY1");
    id->driverVersion = D9_DRIVER_VERSION;
    id->vendorId = D9_VENDOR_ID;
    id->deviceId = D9_DEVICE_ID;
    return D9_OK;
}

u32 D9AdapterObject::GetAdapterModeCount(u32 adapter, u32 format) {
    if (adapter != 0) return 0;
    u32 n = 0;
    // Adds 1 per match, so a format without modes gives 0.
    for (const D9DisplayMode& m : m_modes) n += m.format == format;
    return n;
}

D9Result D9AdapterObject::EnumAdapterModes(u32 adapter, u32 format, u32 mode, D9DisplayMode* out) {
    if (adapter != 0 || !out) return D9ERR_INVALIDCALL;
    // mode counts down on matching entries alone, since the format test comes first. With the
    // fixed list and X8R8G8B8, mode 2 passes 640x480 and 800x600 and returns 1024x768; an index
    // past the last match falls through to INVALIDCALL.
    for (const D9DisplayMode& m : m_modes)
        if (m.format == format && mode-- == 0) {
            *out = m;
            return D9_OK;
        }
    return D9ERR_INVALIDCALL;
}

D9Result D9AdapterObject::GetAdapterDisplayMode(u32 adapter, D9DisplayMode* mode) {
    if (adapter != 0 || !mode) return D9ERR_INVALIDCALL;
    *mode = m_desktop;
    return D9_OK;
}

D9Result D9AdapterObject::CheckDeviceFormat(u32 adapter, u32 devType, u32 adapterFormat, u32 usage, u32 rtype,
                                            u32 f) {
    // A wrong adapter or device type is a caller's error; a well-formed question with a negative
    // answer gets NOTAVAILABLE instead.
    if (adapter != 0 || devType < D9DEVTYPE_HAL || devType > D9DEVTYPE_REF) return D9ERR_INVALIDCALL;
    if (!IsDisplayFormat(adapterFormat)) return D9ERR_NOTAVAILABLE;
    if (rtype == D9RTYPE_SURFACE) {
        // Answered ahead of the usage tests, so these two codes pass for a surface whatever usage
        // is given.
        if (f == D9FMT_ATOC || f == D9FMT_INST) return D9_OK;  // alpha to coverage, instancing
        if (usage & D9USAGE_DEPTHSTENCIL) return IsDepthFormat(f) ? D9_OK : D9ERR_NOTAVAILABLE;
        if (usage & D9USAGE_RENDERTARGET) return IsRenderTargetFormat(f) ? D9_OK : D9ERR_NOTAVAILABLE;
        return IsTextureFormat(f) ? D9_OK : D9ERR_NOTAVAILABLE;
    }
    if (rtype != D9RTYPE_TEXTURE && rtype != D9RTYPE_CUBETEXTURE) return D9ERR_NOTAVAILABLE;
    // Depth textures are flat ones, in the formats of IsDepthTextureFormat; D24S8 passes as a
    // surface yet fails here.
    if (usage & D9USAGE_DEPTHSTENCIL)
        return rtype == D9RTYPE_TEXTURE && IsDepthTextureFormat(f) ? D9_OK : D9ERR_NOTAVAILABLE;
    if ((usage & D9USAGE_RENDERTARGET) && !IsRenderTargetFormat(f)) return D9ERR_NOTAVAILABLE;
    if ((usage & D9USAGE_QUERY_POSTPIXELSHADER_BLENDING) && !IsRenderTargetFormat(f)) return D9ERR_NOTAVAILABLE;
    if ((usage & D9USAGE_QUERY_VERTEXTEXTURE)) return D9ERR_NOTAVAILABLE;
    return IsTextureFormat(f) ? D9_OK : D9ERR_NOTAVAILABLE;
}

D9Result D9AdapterObject::CheckDeviceMultiSampleType(u32 adapter, u32 devType, u32 surfaceFormat, bool,
                                                     u32 multiSample, u32* qualityLevels) {
    if (adapter != 0 || devType < D9DEVTYPE_HAL || devType > D9DEVTYPE_REF) return D9ERR_INVALIDCALL;
    // Written before the format and type tests, so a refusal leaves 0 levels and not the caller's
    // old value.
    if (qualityLevels) *qualityLevels = 0;
    if (!IsRenderTargetFormat(surfaceFormat) && !IsDepthFormat(surfaceFormat)) return D9ERR_NOTAVAILABLE;
    // Valid qualities run from 0 to levels - 1.
    u32 levels = 0;
    switch (multiSample) {
    case D9MULTISAMPLE_NONE: levels = 1; break;
    case D9MULTISAMPLE_NONMASKABLE: levels = 2; break;  // quality 0 = 2 samples, 1 = 4 samples
    case D9MULTISAMPLE_2_SAMPLES:
    case D9MULTISAMPLE_4_SAMPLES: levels = 1; break;
    default: return D9ERR_NOTAVAILABLE;
    }
    if (qualityLevels) *qualityLevels = levels;
    return D9_OK;
}

D9Result D9AdapterObject::CheckDepthStencilMatch(u32 adapter, u32 devType, u32 adapterFormat, u32 rtFormat,
                                                 u32 dsFormat) {
    if (adapter != 0 || devType < D9DEVTYPE_HAL || devType > D9DEVTYPE_REF) return D9ERR_INVALIDCALL;
    // The three formats are judged one by one; no pairing of colour and depth is ruled out.
    if (!IsDisplayFormat(adapterFormat) || !IsRenderTargetFormat(rtFormat) || !IsDepthFormat(dsFormat))
        return D9ERR_NOTAVAILABLE;
    return D9_OK;
}

D9Result D9AdapterObject::GetDeviceCaps(u32 adapter, u32 devType, D9Caps* caps) {
    if (adapter != 0 || !caps || devType < D9DEVTYPE_HAL || devType > D9DEVTYPE_REF) return D9ERR_INVALIDCALL;
    *caps = m_caps;
    // The stored caps say HAL; the caller gets back the type it asked about.
    caps->deviceType = devType;
    return D9_OK;
}

D9Result D9AdapterObject::CompleteParams(D9PresentParams* p, u32 defaultWidth, u32 defaultHeight) {
    if (!p) return D9ERR_INVALIDCALL;
    // Defaults are written into the caller's block even when a later test refuses it.
    if (p->backBufferWidth == 0) p->backBufferWidth = defaultWidth;
    if (p->backBufferHeight == 0) p->backBufferHeight = defaultHeight;
    if (p->backBufferFormat == D9FMT_UNKNOWN) p->backBufferFormat = m_desktop.format;
    if (p->backBufferCount == 0) p->backBufferCount = 1;
    if (p->backBufferWidth > m_caps.maxTextureWidth || p->backBufferHeight > m_caps.maxTextureHeight)
        return D9ERR_INVALIDCALL;
    if (!IsRenderTargetFormat(p->backBufferFormat) || p->backBufferCount > 3) return D9ERR_INVALIDCALL;
    if (p->enableAutoDepthStencil && !IsDepthFormat(p->autoDepthStencilFormat)) return D9ERR_INVALIDCALL;
    if (p->swapEffect < D9SWAPEFFECT_DISCARD || p->swapEffect > D9SWAPEFFECT_COPY) return D9ERR_INVALIDCALL;
    // Multisampling is tied to the DISCARD swap effect.
    if (p->multiSampleType != D9MULTISAMPLE_NONE && p->swapEffect != D9SWAPEFFECT_DISCARD) return D9ERR_INVALIDCALL;
    u32 q = 0;
    // The check fills q with the number of levels: NONMASKABLE gives 2, so qualities 0 and 1 pass
    // and 2 is refused; NONE gives 1, so the quality must be 0.
    if (CheckDeviceMultiSampleType(0, D9DEVTYPE_HAL, p->backBufferFormat, p->windowed, p->multiSampleType, &q) !=
            D9_OK ||
        p->multiSampleQuality >= q)
        return D9ERR_INVALIDCALL;
    return D9_OK;
}
