// docs/EFFECTS.md's lit, textured example is an effect the material compiler
// takes and the engine draws as the page says: the texture, times the lights,
// times the constant the script sets by its name. The page cannot drift from
// the compiler without this test failing.
#include <string>

#include "App/AppScriptRun.h"
#include "Support/LitBoxScript.h"
#include "Support/TestSupport.h"

namespace {

std::string EffectsDocRoot() {
    std::string file = __FILE__;
    for (int i = 0; i < 3; ++i)
        file = file.substr(0, file.rfind('/'));
    return file;
}

// The fenced block after the page's marker comment.
std::string EffectsDocExample() {
    const std::string page = TestReadFile(EffectsDocRoot() + "/docs/EFFECTS.md");
    const size_t marker = page.find("<!-- effects example:");
    if (marker == std::string::npos)
        return "";
    const size_t open = page.find("```hlsl\n", marker);
    if (open == std::string::npos)
        return "";
    const size_t begin = open + 8;
    const size_t close = page.find("\n```", begin);
    return close == std::string::npos ? "" : page.substr(begin, close - begin + 1);
}

}  // namespace

TEST(EffectsDoc, TheLitTexturedExampleCompilesAndDraws) {
    const std::string effect = EffectsDocExample();
    ASSERT_NE(effect.find("technique"), std::string::npos) << "no example found in docs/EFFECTS.md";
    ASSERT_EQ(effect.find("'''"), std::string::npos);
    const AppScriptResult r = AppRunScript(
        TestLitBoxScript(effect, "0xFF40FF80", "print('compiled', os.path.exists('lit.zmat2'))\n") +
        "light = gr.Light(gr.LIGHT_DIRECTIONAL)\n"
        "def shot(name):\n"
        "    print(name, '%08x' % centre())\n"
        "box.setMaterialConstant('tint', (1, 1, 1, 1))\n"
        "light.setColor((0, 0, 0), 1)\n"
        "light.setAmbient((1, 1, 1), 1)\n"
        "shot('ambient')\n"
        "box.setMaterialConstant('tint', (1, 0.5, 0, 1))\n"
        "shot('tinted')\n"
        "box.setMaterialConstant('tint', (1, 1, 1, 1))\n"
        "light.setAmbient((0, 0, 0), 1)\n"
        "light.setColor((1, 1, 1), 1)\n"
        "light.setDirection((0, 1, 0))\n"
        "shot('lit')\n"
        "light.setDirection((0, -1, 0))\n"
        "shot('turned away')\n");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out.find("has not been set"), std::string::npos) << r.out;
    EXPECT_HAS(r.out, "compiled True\n");
    // The texture's colour under white ambient light; halved green and no
    // blue under the tint; the face towards a light that travels away from
    // the camera lit whole, and dark when the light comes from behind.
    EXPECT_HAS(r.out, "ambient ff40ff80\n");
    EXPECT_HAS(r.out, "tinted ff408000\n");
    EXPECT_HAS(r.out, "lit ff40ff80\n");
    EXPECT_HAS(r.out, "turned away ff000000\n");
}
