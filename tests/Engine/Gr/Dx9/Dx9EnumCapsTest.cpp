// The adapter record's feature flags and limits derived from the
// capabilities an adapter reports: shader versions to flags, the
// vertex-constant limit clamped to 96..256 (and none without vertex
// shaders), and the vertex-shader bits lost without pixel shader 1.1. A
// stand-in Direct3D object reports each row's capabilities and refuses every
// optional format and multisample kind, so only the shader bits vary.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "Engine/Gr/Dx9/Dx9Internal.h"

namespace {

class CCapsObject final : public ID9Object {
public:
    explicit CCapsObject(const D9Caps& caps) : m_caps(caps) {}
    u32 AddRef() override { return 1; }
    u32 Release() override { return 1; }
    u32 GetAdapterCount() override { return 1; }
    D9Result GetAdapterIdentifier(u32, u32, D9AdapterIdentifier* id) override {
        *id = {};
        std::snprintf(id->description, sizeof id->description, "caps stand-in");
        id->vendorId = 0x1234;  // a vendor the compatibility table does not list
        id->deviceId = 0x5678;
        id->driverVersion = (u64(99) << 48) | (u64(99) << 32);
        return D9_OK;
    }
    u32 GetAdapterModeCount(u32, u32) override { return 0; }
    D9Result EnumAdapterModes(u32, u32, u32, D9DisplayMode*) override { return D9_E_FAIL; }
    D9Result GetAdapterDisplayMode(u32, D9DisplayMode*) override { return D9_E_FAIL; }
    D9Result CheckDeviceFormat(u32, u32, u32, u32, u32, u32) override { return D9_E_FAIL; }
    D9Result CheckDeviceMultiSampleType(u32, u32, u32, bool, u32, u32*) override { return D9_E_FAIL; }
    D9Result CheckDepthStencilMatch(u32, u32, u32, u32, u32) override { return D9_E_FAIL; }
    D9Result GetDeviceCaps(u32, u32, D9Caps* caps) override {
        *caps = m_caps;
        return D9_OK;
    }
    D9Result CreateDevice(u32, u32, void*, u32, D9PresentParams*, ID9Device**) override { return D9_E_FAIL; }

private:
    D9Caps m_caps;
};

constexpr u32 PS = DDI_CAPS_PS_1_1 | DDI_CAPS_PS_1_4 | DDI_CAPS_PS_2_0 | DDI_CAPS_PS_3_0;
constexpr u32 VS = DDI_CAPS_VS_1_1 | DDI_CAPS_VS_2_0 | DDI_CAPS_VS_3_0;

TEST(Dx9EnumCaps, ShaderVersionsGiveTheirFlagsAndTheConstantLimit) {
    const struct {
        const char* name;
        u32 ps, vs;            // versions reported (0: none)
        u32 vsConstants;       // constant registers reported
        u32 flags;             // the shader bits (PS | VS | instancing) expected
        u32 constants, second; // vertex-constant limit and second vertex limit
    } cases[] = {
        {"no shaders", 0, 0, 256, 0, 0, 0},
        {"ps 1.1 vs 1.1, few constants", D9PsVersion(1, 1), D9VsVersion(1, 1), 12,
         DDI_CAPS_PS_1_1 | DDI_CAPS_VS_1_1, 96, 128},
        {"ps 1.1 vs 1.1, 96 constants", D9PsVersion(1, 1), D9VsVersion(1, 1), 96,
         DDI_CAPS_PS_1_1 | DDI_CAPS_VS_1_1, 96, 128},
        {"ps 1.3 vs 1.1, 97 constants", D9PsVersion(1, 3), D9VsVersion(1, 1), 97,
         DDI_CAPS_PS_1_1 | DDI_CAPS_VS_1_1, 97, 128},
        {"ps 1.4 vs 2.0", D9PsVersion(1, 4), D9VsVersion(2, 0), 256,
         DDI_CAPS_PS_1_1 | DDI_CAPS_PS_1_4 | DDI_CAPS_VS_1_1 | DDI_CAPS_VS_2_0, 256, 128},
        {"ps 2.0 vs 2.0, 257 constants", D9PsVersion(2, 0), D9VsVersion(2, 0), 257,
         DDI_CAPS_PS_1_1 | DDI_CAPS_PS_1_4 | DDI_CAPS_PS_2_0 | DDI_CAPS_VS_1_1 | DDI_CAPS_VS_2_0, 256, 128},
        {"ps 3.0 vs 3.0, 8192 constants", D9PsVersion(3, 0), D9VsVersion(3, 0), 8192,
         PS | VS | DDI_CAPS_INSTANCING, 256, 128},
        // Vertex shaders without pixel shader 1.1 lose the 1.1 and 2.0 bits
        // and with them the limits; 3.0 keeps its own bit (and instancing).
        {"vs 2.0 without pixel shaders", 0, D9VsVersion(2, 0), 256, 0, 0, 0},
        {"vs 1.1 with ps 1.0 only", D9PsVersion(1, 0), D9VsVersion(1, 1), 256, 0, 0, 0},
        {"vs 3.0 without pixel shaders", 0, D9VsVersion(3, 0), 256, DDI_CAPS_VS_3_0 | DDI_CAPS_INSTANCING, 0, 0},
        // Pixel shaders alone.
        {"ps 2.0 without vertex shaders", D9PsVersion(2, 0), 0, 256,
         DDI_CAPS_PS_1_1 | DDI_CAPS_PS_1_4 | DDI_CAPS_PS_2_0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        D9Caps caps = {};
        caps.devCaps = D9DEVCAPS_HWRASTERIZATION;
        caps.maxUserClipPlanes = 6;
        caps.maxTextureBlendStages = 8;
        caps.maxSimultaneousTextures = 8;
        caps.textureCaps = D9PTEXTURECAPS_POW2;  // power-of-two textures only: no 0x2000
        caps.pixelShaderVersion = c.ps;
        caps.vertexShaderVersion = c.vs;
        caps.maxVertexShaderConst = c.vsConstants;
        CCapsObject object(caps);
        DxAdapter adapter = {};
        IDxEnumDescribe(&object, 0, D9DEVTYPE_HAL, &adapter);
        IDxEnumForget();
        EXPECT_EQ(adapter.compatFlags, 0u) << "the stand-in's vendor has a compatibility row";
        EXPECT_EQ(adapter.devCaps & (PS | VS | DDI_CAPS_INSTANCING), c.flags) << std::hex << adapter.devCaps;
        // What does not depend on the shaders: always, hardware.
        EXPECT_EQ(adapter.devCaps & ~(PS | VS | DDI_CAPS_INSTANCING), DDI_CAPS_ALWAYS | DDI_CAPS_HARDWARE)
            << std::hex << adapter.devCaps;
        EXPECT_EQ(adapter.vertexConstants, c.constants);
        EXPECT_EQ(adapter.secondVertexLimit, c.second);
        EXPECT_EQ(adapter.pixelShaderVersion, c.ps);
        EXPECT_EQ(adapter.vertexShaderVersion, c.vs);
    }
}

}  // namespace
