// What a device command or another object names stays alive until nothing can
// use it any more, seen through the real program, headless: a texture, target,
// depth texture, post-processing surface or cursor bound, set or drawn with and
// then let go in every way a script has, at every point where the device's
// queue may still name it (before the next present, at the end of the run,
// inside a handler). Every run ends with 0 and the picture drawn afterwards
// reads back as drawn. Also the objects that use a device (a viewport, a
// console) keep it, and a render target must be one.
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "AppScriptRun.h"
#include "Support/TestSupport.h"

namespace {

#define LIFE_EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)

// A device of S x S pixels, a red material, and the picture check: the back
// buffer cleared to BG with the left half drawn red, read back.
std::string LifetimePrologue(const std::string& dir) {
    return "import gr, image, misc, post, console, event, os, gc\n"
           "os.chdir('" + dir + "')\n"
           "S = 32\n"
           "BG = 0xFF336699\n"
           "def newDevice():\n"
           "    n = gr.Device()\n"
           "    n.setMetric(gr.METRIC_SIZE_X, S)\n    n.setMetric(gr.METRIC_SIZE_Y, S)\n"
           "    n.setMode(gr.MODE_WINDOWED)\n    n.validate()\n    return n\n"
           "d = newDevice()\n"
           "open('red.fx', 'w').write('float4 ps(float2 uv : TEXCOORD0) : COLOR { return float4(1, 0, 0, 1); }\\n'\n"
           "    'technique medium_base { pass p0 < bool AutoGenVS = true; string TexGen[1] = {\"texCoord0\"}; >'\n"
           "    ' { PixelShader = compile ps_2_0 ps(); } }\\n')\n"
           "open('texels.fx', 'w').write('texture baseTex < string Name = \"base\"; >;\\n'\n"
           "    'sampler s < string Texture = \"baseTex\"; > = sampler_state { Texture = <baseTex>; '\n"
           "    'MinFilter = Point; MagFilter = Point; MipFilter = None; };\\n'\n"
           "    'float4 ps(float2 uv : TEXCOORD0) : COLOR { return tex2D(s, uv); }\\n'\n"
           "    'technique medium_base { pass p0 < bool AutoGenVS = true; string TexGen[1] = {\"texCoord0\"}; >'\n"
           "    ' { PixelShader = compile ps_2_0 ps(); } }\\n')\n"
           "red = gr.Material('red.fx', None)\n"
           "def image8():\n"
           "    return gr.Texture(image.create(gr.FORMAT_ARGB_8888, 8, 8))\n"
           "def cube():\n"
           "    a = gr.Area()\n    c = gr.Camera()\n    c.setArea(a)\n"
           "    return misc.renderCubemap(c, (0, 0, 0), gr.FORMAT_ARGB_8888, 16)\n"
           "def target():\n"
           "    return gr.createRenderTarget(16, 16, gr.FORMAT_ARGB_8888)\n"
           "def depth():\n"
           "    return gr.createDepthTexture(16, 16)\n"
           "def picture(name):\n"
           "    d.setRenderTargetAndDepth(None, None)\n"
           "    d.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, BG)\n"
           "    d.drawQuad(0, 0, 0.5, 1, 0, red)\n"
           "    d.flush()\n"
           "    i = d.readColorBuffer(gr.FORMAT_ARGB_8888, S, S)\n"
           "    left, right = i.getPixel(S // 4, S // 2), i.getPixel(3 * S // 4, S // 2)\n"
           "    print('picture', name, 'ok' if (left, right) == (0xFFFF0000, BG) else 'wrong %x %x' % (left, right),\n"
           "          flush=True)\n"
           "o = o2 = x = keep = None\n";
}

// One object kind a device command can name: how the script makes it (o, and
// o2 of the same kind), sets it on the device, and the records that let it go
// again (empty: the way does not apply to the kind). The drop itself is
// `del o` unless the kind says otherwise.
struct LifetimeKind {
    const char* name;
    const char* make;
    const char* set;
    const char* unbind;   // back to nothing
    const char* rebind;   // another object of the kind in its place
    const char* swap;     // the device switches target (or slot) away from it
    const char* setNone;  // the None form of the call
    const char* drop;     // null: "del o"
};

const LifetimeKind KINDS[] = {
    {"texture slot 0", "o = image8()\no2 = image8()\n", "d.bindTexture(o, 0)\n", "d.bindTexture(None, 0)\n",
     "d.bindTexture(o2, 0)\n", "x = target()\nd.setRenderTarget(x, True)\nd.bindTexture(None, 0)\n",
     "d.bindTexture(None, 0)\n", nullptr},
    {"texture slot 1", "o = image8()\no2 = image8()\n", "d.bindTexture(o, 1)\n", "d.bindTexture(None, 1)\n",
     "d.bindTexture(o2, 1)\n", "x = target()\nd.setRenderTarget(x, True)\nd.bindTexture(None, 1)\n",
     "d.bindTexture(None, 1)\n", nullptr},
    {"texture slot 2", "o = image8()\no2 = image8()\n", "d.bindTexture(o, 2)\n", "d.bindTexture(None, 2)\n",
     "d.bindTexture(o2, 2)\n", "x = target()\nd.setRenderTarget(x, True)\nd.bindTexture(None, 2)\n",
     "d.bindTexture(None, 2)\n", nullptr},
    {"cube texture", "o = cube()\no2 = cube()\n", "d.bindTexture(o, 0)\n", "d.bindTexture(None, 0)\n",
     "d.bindTexture(o2, 0)\n", "x = target()\nd.setRenderTarget(x, True)\nd.bindTexture(None, 0)\n",
     "d.bindTexture(None, 0)\n", nullptr},
    {"render target", "o = target()\no2 = target()\n", "d.setRenderTarget(o, True)\nd.clear(gr.CLEAR_COLOR, BG)\n",
     "d.setRenderTarget(None, True)\n", "d.setRenderTarget(o2, True)\n",
     "x = depth()\nd.setRenderTargetAndDepth(o2, x)\n", "d.setRenderTargetAndDepth(None, None)\n", nullptr},
    {"render target with depth", "o = target()\no2 = target()\nx = depth()\n",
     "d.setRenderTargetAndDepth(o, x)\nd.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, BG)\n",
     "d.setRenderTarget(None, True)\n", "d.setRenderTargetAndDepth(o2, x)\n", "d.setRenderTarget(o2, True)\n",
     "d.setRenderTargetAndDepth(None, None)\n", nullptr},
    {"depth texture", "o = depth()\no2 = depth()\nx = target()\n",
     "d.setRenderTargetAndDepth(x, o)\nd.clear(gr.CLEAR_COLOR | gr.CLEAR_DEPTH, BG)\n",
     "d.setRenderTarget(None, True)\n", "d.setRenderTargetAndDepth(x, o2)\n", "d.setRenderTarget(x, True)\n",
     "d.setRenderTargetAndDepth(None, None)\n", nullptr},
    {"post surface", "post.create(0xFFFFFFFF)\no2 = target()\n",
     "post.setRenderTarget(post.SURFACE_RT_SCREEN_A, True)\n"
     "post.clear(post.SURFACE_RT_SCREEN_A, gr.CLEAR_COLOR, 0xFF808080)\n",
     "d.setRenderTarget(None, True)\n", "post.setRenderTarget(post.SURFACE_RT_SCREEN_B, True)\n",
     "d.setRenderTarget(o2, True)\n", "d.setRenderTargetAndDepth(None, None)\n", "post.destroy()\n"},
    {"cursor", "", "d.showCursor(True)\n", "d.showCursor(False)\n", "d.showCursor(True)\n", "", "", "pass\n"},
    {"material texture", "o = image8()\nm = gr.Material('texels.fx', (o,))\n",
     "d.clear(gr.CLEAR_COLOR, BG)\nd.drawQuad(0, 0, 1, 1, 0, m)\n", "", "", "", "", "del m\ndel o\n"},
};

enum LifetimeWay { WAY_UNBIND, WAY_REBIND, WAY_SWAP, WAY_NONE, WAY_DEVICE_FIRST, WAY_SECOND_NAME, WAY_CONSOLE, WAYS };
const char* const WAY_NAMES[WAYS] = {"unbind",       "rebind another",        "switch away",
                                     "set None",     "device deleted first", "device kept by a second name",
                                     "device kept by a console"};

enum LifetimePoint { POINT_PRESENT, POINT_END, POINT_HANDLER, POINTS };
const char* const POINT_NAMES[POINTS] = {"before the next present", "at the end of the run", "inside a handler"};

std::string Indent(const std::string& code) {
    std::string out = "    ";
    for (size_t i = 0; i < code.size(); ++i) {
        out += code[i];
        if (code[i] == '\n' && i + 1 < code.size())
            out += "    ";
    }
    return out;
}

// The records that let the object go, or "" when the way does not apply.
std::string LetGo(const LifetimeKind& k, LifetimeWay way) {
    const std::string drop = k.drop ? k.drop : "del o\n";
    switch (way) {
        case WAY_UNBIND: return *k.unbind ? k.unbind + drop : "";
        case WAY_REBIND: return *k.rebind ? k.rebind + drop : "";
        case WAY_SWAP: return *k.swap ? k.swap + drop : "";
        case WAY_NONE: return *k.setNone ? k.setNone + std::string(k.drop ? k.drop : "o = None\n") : "";
        // Still bound when the device goes, then the object.
        case WAY_DEVICE_FIRST: return "del d\ngc.collect()\n" + drop + "d = newDevice()\n";
        // Another name keeps the device past the object, which goes while
        // still bound or set.
        case WAY_SECOND_NAME: return "keep = d\n" + drop;
        case WAY_CONSOLE: return "keep = console.Console(d)\n" + drop;
        case WAYS: break;
    }
    return "";
}

std::string CaseName(const LifetimeKind& k, LifetimeWay way, LifetimePoint point) {
    return std::string(k.name) + " / " + WAY_NAMES[way] + " / " + POINT_NAMES[point];
}

// One case as a function of the script: make, set, let go, then the point's
// flush and the picture. At the end of the run the picture comes first and
// make, set and let-go are the script's last acts.
std::string CaseFunction(const LifetimeKind& k, LifetimeWay way, LifetimePoint point, int index) {
    const std::string name = CaseName(k, way, point);
    std::string body = std::string("print('case', '") + name + "', flush=True)\n";
    if (point == POINT_END) {
        // Nothing flushes between the set and the end.
        body += "picture('" + name + "')\n" + std::string(k.make) + k.set + LetGo(k, way) + "gc.collect()\n";
    } else {
        body += std::string(k.make) + k.set + LetGo(k, way) + "gc.collect()\nd.present()\npicture('" + name + "')\n";
        // Back to a plain device for the next case.
        body += "d.setRenderTargetAndDepth(None, None)\nfor s in range(3):\n    d.bindTexture(None, s)\n"
                "o = o2 = x = keep = None\ngc.collect()\n";
    }
    return "def case" + std::to_string(index) + "():\n    global d, o, o2, x, m, keep\n" + Indent(body);
}

struct LifetimeScript {
    std::string body;
    std::vector<std::string> names;
};

// The script of a set of cases run one after the other in one process, at
// the top level or from the first call of an advance handler.
LifetimeScript CasesScript(const std::vector<std::pair<const LifetimeKind*, LifetimeWay>>& cases, LifetimePoint point) {
    LifetimeScript s;
    std::string calls;
    int index = 0;
    for (const auto& [kind, way] : cases) {
        s.body += CaseFunction(*kind, way, point, index);
        s.names.push_back(CaseName(*kind, way, point));
        calls += "case" + std::to_string(index) + "()\n";
        ++index;
    }
    if (point == POINT_HANDLER)
        s.body += "def advance(*args):\n" + Indent(calls + "event.shutdown()\n");
    if (point == POINT_HANDLER)
        s.body += "event.register(event.ADVANCE, advance)\n";
    else
        s.body += calls;
    return s;
}

struct LifetimeRun {
    std::vector<std::string> names;
    AppScriptResult result;
};

// Runs the scripts four at a time.
std::vector<LifetimeRun> RunAll(const std::vector<LifetimeScript>& scripts) {
    std::vector<LifetimeRun> runs(scripts.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&] {
            for (size_t i; (i = next++) < scripts.size();) {
                char tmpl[] = "/tmp/zx-lifetime-XXXXXX";
                if (!mkdtemp(tmpl)) {
                    runs[i] = {scripts[i].names, {-1, "mkdtemp failed"}};
                    continue;
                }
                const std::string dir = tmpl;
                runs[i] = {scripts[i].names, AppRunScript(LifetimePrologue(dir) + scripts[i].body, 300)};
                (void)!system(("rm -rf '" + dir + "'").c_str());
            }
        });
    for (std::thread& t : workers)
        t.join();
    return runs;
}

// The case a run stopped in: the last one it announced.
std::string LastCase(const std::string& out) {
    const size_t at = out.rfind("case ");
    return at == std::string::npos ? "(before the first case)" : out.substr(at, out.find('\n', at) - at);
}

// Every way that applies to one kind at one point: before the next present
// and inside a handler the ways run in one process; at the end of the run
// each way has a process of its own (the end comes once). One test a kind and
// a point, so that each stays well inside its time limit on a loaded machine.
class AppGrLifetimeTable : public ::testing::TestWithParam<std::tuple<size_t, LifetimePoint>> {};

TEST_P(AppGrLifetimeTable, EveryWayEndsWithZeroAndTheNextPictureIsRight) {
    const auto [kindIndex, point] = GetParam();
    const LifetimeKind& k = KINDS[kindIndex];
    std::vector<std::pair<const LifetimeKind*, LifetimeWay>> ways;
    for (int w = 0; w < WAYS; ++w)
        if (!LetGo(k, LifetimeWay(w)).empty())
            ways.emplace_back(&k, LifetimeWay(w));
    ASSERT_GE(ways.size(), 3u);
    std::vector<LifetimeScript> scripts;
    if (point == POINT_END)
        for (const auto& way : ways)
            scripts.push_back(CasesScript({way}, point));
    else
        scripts.push_back(CasesScript(ways, point));
    for (const LifetimeRun& run : RunAll(scripts)) {
        EXPECT_EQ(run.result.code, 0) << "stopped in " << LastCase(run.result.out) << "\n" << run.result.out;
        for (const std::string& name : run.names)
            LIFE_EXPECT_HAS(run.result.out, "picture " + name + " ok");
    }
}

std::string TableCaseName(const ::testing::TestParamInfo<std::tuple<size_t, LifetimePoint>>& info) {
    std::string name;
    bool upper = true;
    for (const char* c = KINDS[std::get<0>(info.param)].name; *c; ++c) {
        if (*c == ' ') {
            upper = true;
            continue;
        }
        name += upper ? char(std::toupper(static_cast<unsigned char>(*c))) : *c;
        upper = false;
    }
    static const char* const POINT_TAGS[POINTS] = {"BeforePresent", "AtTheEnd", "InAHandler"};
    return name + "_" + POINT_TAGS[std::get<1>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(KindsAndPoints, AppGrLifetimeTable,
                         ::testing::Combine(::testing::Range<size_t>(0, sizeof(KINDS) / sizeof(KINDS[0])),
                                            ::testing::Values(POINT_PRESENT, POINT_END, POINT_HANDLER)),
                         TableCaseName);

// ---------------------------------------------------------------------------
// The reported sequences, one run each

AppScriptResult RunLifetime(const std::string& body) {
    char tmpl[] = "/tmp/zx-lifetime-XXXXXX";
    if (!mkdtemp(tmpl))
        return {-1, "mkdtemp failed"};
    const std::string dir = tmpl;
    AppScriptResult r = AppRunScript(LifetimePrologue(dir) + body + "print('done', flush=True)\n");
    (void)!system(("rm -rf '" + dir + "'").c_str());
    return r;
}

TEST(AppGrLifetime, ReportedSequencesEndWithZero) {
    struct Case {
        const char* name;
        const char* code;
    } const cases[] = {
        {"texture unbound and deleted before present",
         "t = image8()\nd.bindTexture(t, 0)\nd.bindTexture(None, 0)\ndel t\nd.present()\n"},
        {"texture unbound and deleted, a second name keeps the device to the end",
         "d2 = d\nt = image8()\nd.bindTexture(t, 0)\nd.bindTexture(None, 0)\ndel t\n"},
        {"texture unbound and deleted, a console keeps the device to the end",
         "c = console.Console(d)\nt = image8()\nd.bindTexture(t, 0)\nd.bindTexture(None, 0)\ndel t\n"},
        {"target and depth let go with None, None",
         "rt = target()\nd.setRenderTargetAndDepth(rt, depth())\nd.setRenderTargetAndDepth(None, None)\n"
         "del rt\nd.present()\n"},
        {"target switched to another",
         "rt = target()\nrt2 = target()\nd.setRenderTarget(rt, True)\nd.setRenderTarget(rt2, True)\n"
         "del rt\nd.present()\n"},
    };
    for (const Case& c : cases) {
        const AppScriptResult r = RunLifetime(c.code);
        EXPECT_EQ(r.code, 0) << c.name << "\n" << r.out;
        LIFE_EXPECT_HAS(r.out, "done");
    }
}

// A texture made from an image is not a render target, nor a colour target a
// depth texture: each is a ValueError the script catches.
TEST(AppGrLifetime, OnlyRenderTargetsAreTargets) {
    const AppScriptResult r = RunLifetime(
        "for call in ('d.setRenderTarget(image8(), True)', 'd.setRenderTargetAndDepth(image8(), depth())',\n"
        "             'd.setRenderTargetAndDepth(target(), image8())', 'd.setRenderTargetAndDepth(target(), target())',\n"
        "             'd.setRenderTarget(depth(), True)'):\n"
        "    try:\n"
        "        exec(call)\n"
        "        print('taken', call)\n"
        "    except ValueError as e:\n"
        "        print('refused', e)\n"
        "d.setRenderTargetAndDepth(target(), depth())\nd.setRenderTargetAndDepth(None, None)\n"
        "picture('after')\n");
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_EQ(r.out.find("taken"), std::string::npos) << r.out;
    LIFE_EXPECT_HAS(r.out, "refused setRenderTarget: the texture is not a render target");
    LIFE_EXPECT_HAS(r.out, "refused setRenderTargetAndDepth: the depth is not a depth texture");
    LIFE_EXPECT_HAS(r.out, "picture after ok");
}

// A view callback drops the script's last name for the device while the
// viewport renders with it; a console likewise keeps its device past the
// script's name. The run goes on and ends with 0.
TEST(AppGrLifetime, AViewportAndAConsoleKeepTheirDevice) {
    AppScriptResult r = RunLifetime(
        "import panel, viewport\n"
        "p = panel.Panel('v', 200, 200)\np.addGrWindow(d, 'gr', '')\nv = viewport.Viewport(p, d)\n"
        "def draw(*a):\n    global d\n    d = None\n"
        "v.render(0.1, 'draw')\nv.render(0.1, 'draw')\nprint('rendered', flush=True)\n");
    EXPECT_EQ(r.code, 0) << r.out;
    LIFE_EXPECT_HAS(r.out, "rendered");
    r = RunLifetime("c = console.Console(d)\ndel d\ngc.collect()\nc.render(0.1)\nprint('rendered', flush=True)\n");
    EXPECT_EQ(r.code, 0) << r.out;
    LIFE_EXPECT_HAS(r.out, "rendered");
}

}  // namespace
