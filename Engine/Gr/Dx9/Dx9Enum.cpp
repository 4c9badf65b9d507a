// The adapter list (built when the Direct3D object is made): each adapter's
// record with its driver workarounds, feature flags, limits and video memory,
// and the commands that answer from it: 30 (adapter identifier, also the
// interface probe), 31 (display modes) and 9 (device description).
#include <vector>

#include "Core/Basics/Error.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"

namespace {

// A position in this list is the adapter index that the commands take. It can differ from the
// Direct3D ordinal, because IDxEnumBuild leaves adapters out: if ordinal 0 is skipped and ordinal
// 1 kept, index 0 holds the record whose ordinal is 1. Calls into Direct3D must therefore use the
// record's ordinal, not the index.
std::vector<DxAdapter> s_adapters;
u32 s_videoMemory = 0;  // process-wide cache, filled by the first adapter

// The system version the compatibility table sees: this system is none of
// the ones the table knows, so no system-specific row applies.
constexpr u32 kSystemVersion = 0;
// Video memory when the driver does not tell.
constexpr u32 kDefaultVideoMemory = 256u << 20;

// Each record refers to one of these two tables, chosen by vendor id, and records are copied out
// to callers, so the tables must outlive them.
const u32 kQualityNvidia[4] = {0, 0, 1, 2};
const u32 kQualityOther[4] = {0, 0, 0, 1};

}  // namespace

// Starts from an empty list, so it can be called again. An adapter whose capabilities cannot be
// read, or that does not rasterize in hardware, is passed over, and the ones after it move up in
// the list. The video memory figure is not reset here.
void IDxEnumBuild(ID9Object* d3d) {
    ASSERTMSG(d3d, "d3d");
    s_adapters.clear();
    const u32 count = d3d->GetAdapterCount();
    for (u32 ordinal = 0; ordinal < count; ++ordinal) {
        DxAdapter adapter = {};
        D9Caps caps = {};
        if (D9Failed(d3d->GetDeviceCaps(ordinal, D9DEVTYPE_HAL, &caps)))
            continue;
        if (!(caps.devCaps & D9DEVCAPS_HWRASTERIZATION))
            continue;
        IDxEnumDescribe(d3d, ordinal, D9DEVTYPE_HAL, &adapter);
        s_adapters.push_back(adapter);
    }
}

// Keeps the cached video memory figure, so a later build reuses it; IDxEnumForget drops both.
void IDxEnumClear() { s_adapters.clear(); }

void IDxEnumForget() {
    s_adapters.clear();
    s_videoMemory = 0;
}

// The caller gets a copy, which a later clear or rebuild of the list does not change. When the
// index is out of range, the output is left untouched.
bool IDxEnumGetAdapter(u32 index, DxAdapter* out) {
    if (index >= s_adapters.size())
        return false;
    *out = s_adapters[index];
    return true;
}

// Works in a fixed order: limits from the capabilities, then the compatibility lookup, then the
// feature flags, then the corrections that take flags away again. The record is wiped first, so
// nothing of its earlier content survives.
void IDxEnumDescribe(ID9Object* d3d, u32 ordinal, u32 devType, DxAdapter* adapter) {
    D9Caps caps = {};
    DX_CHECK(d3d->GetDeviceCaps(ordinal, devType, &caps));
    *adapter = {};
    adapter->ordinal = ordinal;
    adapter->deviceType = devType;
    adapter->userClipPlanes = caps.maxUserClipPlanes;
    adapter->pixelShaderVersion = caps.pixelShaderVersion;
    // The smaller of the two limits counts: 8 blend stages with 4 simultaneous textures give 4
    // usable stages.
    adapter->textureStages = caps.maxTextureBlendStages < caps.maxSimultaneousTextures ? caps.maxTextureBlendStages
                                                                                      : caps.maxSimultaneousTextures;
    adapter->vertexShaderVersion = caps.vertexShaderVersion;
    D9AdapterIdentifier id = {};
    DX_CHECK(d3d->GetAdapterIdentifier(ordinal, 0, &id));
    adapter->driverVersion = id.driverVersion;
    // The lookup has to stand before the video memory choice, the feature flags and the
    // multisample probe, since they test compatFlags.
    IDxCompatLookup(adapter, id, kSystemVersion);
    // A device with no user clip planes is treated like one barred from them, and
    // IDxFrameApplyClipPlanes then makes no clip plane calls on it.
    if (!caps.maxUserClipPlanes)
        adapter->compatFlags |= COMPAT_NO_CLIP_PLANES;

    // The figure is picked once and then shared: a later adapter gets the cached value whatever
    // its own compatibility flags say, until IDxEnumForget zeroes it. The 16 MB flag wins when
    // both size flags are set.
    if (!s_videoMemory) {
        if (adapter->compatFlags & COMPAT_VIDMEM_16MB)
            s_videoMemory = 16u << 20;
        else if (adapter->compatFlags & COMPAT_VIDMEM_64MB)
            s_videoMemory = 64u << 20;
        else
            s_videoMemory = kDefaultVideoMemory;
    }
    adapter->videoMemory = s_videoMemory;

    // Feature flags from the capabilities.
    u32 f = DDI_CAPS_ALWAYS;
    // The low word of a shader version holds the major number in its high byte and the minor in
    // its low byte, so 2.0 reads 0x200 and 1.4 reads 0x104. The high word marks the shader kind
    // and would spoil the comparisons.
    const u32 ps = caps.pixelShaderVersion & 0xffff, vs = caps.vertexShaderVersion & 0xffff;
    if (d3d->CheckDeviceFormat(ordinal, devType, D9FMT_X8R8G8B8, D9USAGE_RENDERTARGET | D9USAGE_QUERY_POSTPIXELSHADER_BLENDING,
                               D9RTYPE_TEXTURE, D9FMT_A2R10G10B10) == D9_OK)
        f |= 0x1;
    if (id.vendorId == 0x1002 ||
        (id.vendorId == 0x10de &&
         d3d->CheckDeviceFormat(0, devType, D9FMT_X8R8G8B8, 0, D9RTYPE_SURFACE, D9FMT_ATOC) == D9_OK))
        f |= DDI_CAPS_ALPHA_TO_COVERAGE;
    if (caps.cubeTextureFilterCaps & D9PTFILTERCAPS_MIPFPOINT)
        f |= DDI_CAPS_CUBE_MIP_FILTER;
    // INTZ is tried first and RAWZ only when it is refused. Both set 0x8; the additional 0x10
    // tells that only RAWZ was found.
    if (d3d->CheckDeviceFormat(ordinal, devType, D9FMT_X8R8G8B8, D9USAGE_DEPTHSTENCIL, D9RTYPE_TEXTURE, D9FMT_INTZ) == D9_OK)
        f |= 0x8;
    else if (d3d->CheckDeviceFormat(ordinal, devType, D9FMT_X8R8G8B8, D9USAGE_DEPTHSTENCIL, D9RTYPE_TEXTURE, D9FMT_RAWZ) ==
             D9_OK)
        f |= 0x8 | 0x10;
    // A device that filters anisotropically but stops at a ratio of 2 does not get the flag.
    if ((caps.textureFilterCaps & D9PTFILTERCAPS_MINFANISOTROPIC) && caps.maxAnisotropy >= 4 &&
        !(adapter->compatFlags & COMPAT_NO_ANISOTROPIC))
        f |= DDI_CAPS_ANISOTROPIC;
    if (caps.textureFilterCaps & D9PTFILTERCAPS_MIPFLINEAR)
        f |= DDI_CAPS_TRILINEAR;
    if (caps.caps2 & D9CAPS2_FULLSCREENGAMMA)
        f |= DDI_CAPS_GAMMA;
    if (devType == D9DEVTYPE_HAL)
        f |= DDI_CAPS_HARDWARE;
    if (vs >= 0x300 || d3d->CheckDeviceFormat(0, devType, D9FMT_X8R8G8B8, 0, D9RTYPE_SURFACE, D9FMT_INST) == D9_OK)
        f |= DDI_CAPS_INSTANCING;
    // Conditional support counts as well as full support, so the flag alone does not promise
    // mipmaps or wrapped addressing on such textures.
    if ((caps.textureCaps & D9PTEXTURECAPS_NONPOW2CONDITIONAL) || !(caps.textureCaps & D9PTEXTURECAPS_POW2))
        f |= DDI_CAPS_NON_POW2;
    if (d3d->CheckDeviceFormat(ordinal, devType, D9FMT_X8R8G8B8, D9USAGE_RENDERTARGET | D9USAGE_QUERY_POSTPIXELSHADER_BLENDING,
                               D9RTYPE_TEXTURE, D9FMT_A16B16G16R16) == D9_OK)
        f |= 0x4000;
    // The flags add up: 0x300 sets all four pixel shader bits, 0x104 only the first two.
    if (ps >= 0x101) f |= DDI_CAPS_PS_1_1;
    if (ps >= 0x104) f |= DDI_CAPS_PS_1_4;
    if (ps >= 0x200) f |= DDI_CAPS_PS_2_0;
    if (ps >= 0x300) f |= DDI_CAPS_PS_3_0;
    if (devType == D9DEVTYPE_REF)
        f |= DDI_CAPS_REFERENCE;
    if (d3d->CheckDeviceFormat(ordinal, devType, D9FMT_X8R8G8B8, D9USAGE_RENDERTARGET, D9RTYPE_TEXTURE, D9FMT_X8R8G8B8) ==
        D9_OK)
        f |= 0x100000;
    if (d3d->CheckDeviceFormat(ordinal, devType, D9FMT_X8R8G8B8, D9USAGE_RENDERTARGET, D9RTYPE_TEXTURE, D9FMT_A8R8G8B8) ==
        D9_OK)
        f |= 0x200000;
    if (vs >= 0x101) f |= DDI_CAPS_VS_1_1;
    if (vs >= 0x200) f |= DDI_CAPS_VS_2_0;
    if (vs >= 0x300) f |= DDI_CAPS_VS_3_0;

    // Vertex shader 1.1 is granted here even if the capabilities report none, and the stored
    // version is replaced to match.
    if (adapter->compatFlags & COMPAT_VS_1_1_SOFTWARE) {
        ASSERTMSG(adapter->compatFlags & COMPAT_DISABLE_HARDWARE_VERTEX_PROCESSING,
                  "device->compatFlags & COMPAT_DISABLE_HARDWARE_VERTEX_PROCESSING");
        f |= DDI_CAPS_VS_1_1;
        adapter->vertexShaderVersion = D9VsVersion(1, 1);
    }
    // Vertex shaders are not offered without pixel shader 1.1. This stands after the software
    // grant, so it can take that back, and before the COMPAT_NO_PS_1_1 step, so removing pixel
    // shaders there leaves the vertex shader flags alone.
    if ((f & DDI_CAPS_VS_1_1) && !(f & DDI_CAPS_PS_1_1))
        f &= ~(DDI_CAPS_VS_1_1 | DDI_CAPS_VS_2_0);
    if (adapter->compatFlags & COMPAT_NO_PS_1_1)
        f &= ~DDI_CAPS_PS_1_1;
    if (adapter->compatFlags & COMPAT_NO_VS_1_2)
        f &= ~(DDI_CAPS_VS_1_1 | DDI_CAPS_VS_2_0);

    // Must follow the corrections above; without the flag both fields stay zero. The constant
    // count is held between 96 and 256: 0 becomes 96, 200 stays, 8192 becomes 256.
    if (f & DDI_CAPS_VS_1_1) {
        adapter->secondVertexLimit = 128;
        u32 c = caps.maxVertexShaderConst;
        adapter->vertexConstants = c < 96 ? 96 : c > 256 ? 256 : c;
    }

    adapter->qualityTable = id.vendorId == 0x10de ? kQualityNvidia : kQualityOther;
    if (!(adapter->compatFlags & COMPAT_NO_MULTISAMPLE)) {
        const u32 bits[3] = {DDI_CAPS_MULTISAMPLE_2, DDI_CAPS_MULTISAMPLE_3, DDI_CAPS_MULTISAMPLE_4};
        u32 found = 0, q = 0;
        for (u32 i = 0; i < 3; ++i) {
            // The sample count asked for is 2 + i, so the three bits stand for 2, 3 and 4 samples.
            if (d3d->CheckDeviceMultiSampleType(ordinal, devType, D9FMT_X8R8G8B8, false, 2 + i, &q) == D9_OK)
                found |= bits[i];
        }

        // Used only when no plain sample count works. The call puts the number of quality levels
        // in q, and higher levels stand in for higher counts: with q = 1, vendor 0x10de gets the 2
        // and 3 sample bits, other vendors the 2 and 4 sample bits.
        if (!found &&
            d3d->CheckDeviceMultiSampleType(ordinal, devType, D9FMT_X8R8G8B8, false, D9MULTISAMPLE_NONMASKABLE, &q) ==
                D9_OK) {
            found = DDI_CAPS_MULTISAMPLE_2;
            adapter->nonMaskableOnly = 1;
            if (id.vendorId == 0x10de) {
                if (q > 0) found |= DDI_CAPS_MULTISAMPLE_3;
                if (q > 1) found |= DDI_CAPS_MULTISAMPLE_4;
            } else if (q > 0) {
                found |= DDI_CAPS_MULTISAMPLE_4;
            }
        }
        f |= found;
    }
    adapter->devCaps = f;
}

// Command 30: the adapter identifier, also the interface probe.
u32 IDxEnumGetAdapterIdentifier(const DdiCmdGetAdapter* cmd) {
    // Tested before the index, so a caller can tell a missing Direct3D object from a missing
    // adapter.
    ID9Object* d3d = IDxBindGetD3d();
    if (!d3d)
        return DDI_NO_INTERFACE;
    if (cmd->adapter >= s_adapters.size())
        return DDI_NO_DEVICE;
    const DxAdapter& adapter = s_adapters[cmd->adapter];
    D9AdapterIdentifier id = {};
    DX_CHECK(d3d->GetAdapterIdentifier(adapter.ordinal, 0, &id));
    if (cmd->name && cmd->nameChars) {
        u32 i = 0;
        // Stops one character short of the buffer to leave room for the zero: with nameChars 5,
        // "Display" becomes "Disp". The u8 cast keeps bytes above 0x7f from being sign-extended
        // when widened.
        for (; id.description[i] && i + 1 < cmd->nameChars; ++i)
            cmd->name[i] = wchar(u8(id.description[i]));
        cmd->name[i] = 0;
    }
    if (cmd->capabilities)
        *cmd->capabilities = adapter.devCaps;
    if (cmd->videoMemory)
        *cmd->videoMemory = adapter.videoMemory;
    return DDI_OK;
}

// Command 31: one display mode of the adapter.
u32 IDxEnumGetDisplayMode(const DdiCmdGetDisplayMode* cmd) {
    ID9Object* d3d = IDxBindGetD3d();
    if (!d3d)
        return DDI_NO_INTERFACE;
    if (cmd->adapter >= s_adapters.size())
        return DDI_NO_DEVICE;
    const u32 ordinal = s_adapters[cmd->adapter].ordinal;
    // Modes are counted for one format only, and the enumeration below must use the same one, or
    // the index would mean a different mode.
    if (cmd->mode >= d3d->GetAdapterModeCount(ordinal, D9FMT_X8R8G8B8))
        return DDI_OUT_OF_RANGE;
    D9DisplayMode mode = {};
    DX_CHECK(d3d->EnumAdapterModes(ordinal, D9FMT_X8R8G8B8, cmd->mode, &mode));
    if (cmd->width) *cmd->width = mode.width;
    if (cmd->height) *cmd->height = mode.height;
    // Counts colour bits only, so the 32-bit formats report 24 and their alpha or padding byte is
    // left out.
    if (cmd->colorBits)
        *cmd->colorBits =
            (mode.format == D9FMT_R8G8B8 || mode.format == D9FMT_A8R8G8B8 || mode.format == D9FMT_X8R8G8B8) ? 24 : 16;
    if (cmd->refreshRate) *cmd->refreshRate = mode.refreshRate;
    return DDI_OK;
}

// Command 9: whether the driver is recent enough, and the vendor name.
u32 IDxDeviceGetDescription(DxDeviceContext* context, const DdiCmdGetDescription* cmd) {
    if (cmd->current)
        *cmd->current = (context->adapter.compatFlags & COMPAT_OLD_DRIVER) ? 0 : 1;
    if (cmd->vendor && cmd->vendorChars) {
        // Cuts off and terminates the name in the same way as the adapter name in
        // IDxEnumGetAdapterIdentifier.
        u32 i = 0;
        for (; context->adapter.vendorName[i] && i + 1 < cmd->vendorChars; ++i)
            cmd->vendor[i] = context->adapter.vendorName[i];
        cmd->vendor[i] = 0;
    }
    return DDI_OK;
}
