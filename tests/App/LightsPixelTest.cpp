// Point and directional lights drawn onto a grey box through a script: the
// face turned to the light takes the texture times colour x intensity x
// max(N.L, 0), whatever the light's kind (a point light has no range a script
// can set, so it does not fade: it stands far off here, so that the lighting
// of the face's corners, which the face blends, is near N.L = 1).
#include <string>

#include "App/AppScriptRun.h"
#include "Support/LitBoxScript.h"
#include "Support/TestSupport.h"

namespace {

struct LightCase {
    const char* kind;   // "DIRECTIONAL" or "POINT"
    const char* color;  // a Python tuple
    float intensity;
    int expected;       // the grey channel read back at the face's centre
};

// The texture times the lighting the engine computes (all lights' colour).
const char* const kLitEffect =
    "texture baseTex < string Name = \"base\"; >;\n"
    "sampler baseSampler < string Texture = \"baseTex\"; > = sampler_state { Texture = <baseTex>; };\n"
    "float4 ps(float2 uv : TEXCOORD0, float4 light : COLOR0) : COLOR { return tex2D(baseSampler, uv) * light; }\n"
    "technique high_base {\n"
    "    pass p0 < bool AutoGenVS = true; string TexGen[2] = {\"texCoord0\", \"allLighting_color\"}; > {\n"
    "        PixelShader = compile ps_2_0 ps();\n"
    "        CullMode = CCW;\n"
    "    }\n"
    "}\n";

}  // namespace

TEST(LightsPixel, PointAndDirectionalLightsAddColourTimesIntensityTimesNDotL) {
    // 0x80 grey under a light of colour c at intensity i: 0x80 x c x i, the
    // lighting clamped to 1 on its way to the pixel shader; half is 127/255
    // (colours are stored in bytes).
    const LightCase cases[] = {
        {"DIRECTIONAL", "(0, 0, 0)", 1.0f, 0x00},   {"DIRECTIONAL", "(0.5, 0.5, 0.5)", 1.0f, 0x40},
        {"DIRECTIONAL", "(1, 1, 1)", 1.0f, 0x80},   {"DIRECTIONAL", "(1, 1, 1)", 0.5f, 0x40},
        {"DIRECTIONAL", "(0.5, 0.5, 0.5)", 2.0f, 0x7f},
        {"POINT", "(0, 0, 0)", 1.0f, 0x00},         {"POINT", "(0, 0, 0)", 0.0f, 0x00},
        {"POINT", "(0.5, 0.5, 0.5)", 1.0f, 0x40},   {"POINT", "(1, 1, 1)", 1.0f, 0x80},
        {"POINT", "(1, 1, 1)", 0.5f, 0x40},         {"POINT", "(1, 1, 1)", 0.25f, 0x20},
        {"POINT", "(0.5, 0.5, 0.5)", 2.0f, 0x7f},   {"POINT", "(1, 1, 1)", 4.0f, 0x80},
    };
    std::string script =
        TestLitBoxScript(kLitEffect, "0xFF808080") +
        "lights = {'DIRECTIONAL': gr.Light(gr.LIGHT_DIRECTIONAL), 'POINT': gr.Light(gr.LIGHT_POINT)}\n"
        "lights['DIRECTIONAL'].setDirection((0, 1, 0))\n"
        "lights['POINT'].setPosition((0, -4000, 0))\n"
        "def shot(kind, color, intensity):\n"
        "    for name, light in lights.items():\n"
        "        light.setAmbient((0, 0, 0), 0)\n"
        "        light.setColor(color if name == kind else (0, 0, 0), intensity if name == kind else 0)\n"
        "    print('shot %s %s %g %08x' % (kind, color, intensity, centre()))\n";
    for (const LightCase& c : cases)
        script += std::string("shot('") + c.kind + "', " + c.color + ", " + std::to_string(c.intensity) + ")\n";
    const AppScriptResult r = AppRunScript(script);
    ASSERT_EQ(r.code, 0) << r.out;
    size_t at = 0;
    for (const LightCase& c : cases) {
        at = r.out.find("shot ", at);
        ASSERT_NE(at, std::string::npos) << r.out;
        const size_t end = r.out.find('\n', at);
        const std::string line = r.out.substr(at, end - at);
        at = end;
        const unsigned pixel = unsigned(std::stoul(line.substr(line.rfind(' ') + 1), nullptr, 16));
        for (int shift : {0, 8, 16})
            EXPECT_NEAR(int((pixel >> shift) & 0xff), c.expected, 2) << line;
    }
}
