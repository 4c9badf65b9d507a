// Materials, PNG textures, texture saving, the package decoders and the
// screen quad of the gr module on the recording driver: the compiled-material
// cache (once per name and run, the compiled file beside the source, the
// source newer or missing, the magenta material and its one log line), the
// include search, textures on materials, and misuse that raises. File names
// are outside ASCII.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "Engine/Gr/GrCollage.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrMat.h"
#include "Engine/Gr/GrServices.h"
#include "Engine/Gr/GrTex.h"
#include "Engine/Gr/GrTex2d.h"
#include "Engine/Gr/GrTexServices.h"
#include "Engine/Gr/GrTrans.h"
#include "Engine/Gr/Img/GrImage.h"
#include "Engine/Gr/Zmat/Zmat.h"
#include "Port/D3dx/Png/D3dxPng.h"
#include "PyGrTestEnv.h"
#include "Engine/Gr/RecordingDdi.h"
#include "Support/TestLogCapture.h"
#include "Tools/Services/GrBindings/PyGr.h"
#include "Tools/Services/GrBindings/PyGrMaterial.h"
#include "Tools/Services/GrBindings/PyGrTexture.h"
#include "Tools/Services/Zmat2Compiler/Zmat2Compiler.h"

namespace {

namespace fs = std::filesystem;
using GrTest::RecordingDdi;

const char kRed[] =
    "float4 Tint < string token = \"tint\"; > = {1, 0, 0, 1};\n"
    "float4 ps() : COLOR { return Tint; }\n"
    "technique medium_base < > { pass p0 < bool AutoGenVS = true; > { PixelShader = compile ps_2_0 ps(); } }\n";
const char kGreen[] =
    "float4 ps() : COLOR { return float4(0, 1, 0, 1); }\n"
    "technique medium_base < > { pass p0 < bool AutoGenVS = true; > { PixelShader = compile ps_2_0 ps(); } }\n";
const char kTextured[] =
    "texture baseTex < string Name = \"base\"; >;\n"
    "sampler baseSampler < string Texture = \"baseTex\"; > = sampler_state { Texture = <baseTex>; };\n"
    "float4 ps(float2 uv : TEXCOORD0) : COLOR { return tex2D(baseSampler, uv); }\n"
    "technique medium_base { pass p0 < bool AutoGenVS = true; string TexGen[1] = {\"texCoord0\"}; > {\n"
    "    PixelShader = compile ps_2_0 ps(); } }\n";

std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Sets a file's modification time, seconds from now.
void Age(const fs::path& p, int seconds) {
    fs::last_write_time(p, fs::file_time_type::clock::now() + std::chrono::seconds(seconds));
}

CIGrMaterial* MaterialOf(HHandle h) { return HandleGetAs<CIGrMaterial>(h, HANDLE_KEY_MATERIAL); }

// The handle of a gr handle object (the first field after the header).
HHandle HandleOf(PyObject* obj) { return *reinterpret_cast<HHandle*>(reinterpret_cast<byte*>(obj) + sizeof(PyObject)); }

class PyGrMaterial : public testing::Test {
protected:
    void SetUp() override {
        PyGrTestStart();
        Zmat2CompilerStartup();
        RecordingDdi::InstallOnly({GR_DDI_BUILTIN});
        m_previous = GrTransformStacksSetActive(&m_stacks);
        GrMaterialInstall();
        m_savedServices = GrServicesGet();
        GrServices services = m_savedServices;
        GrTextureFillServices(&services);
        GrServicesSet(&services);
        // A folder of its own per test, with a name outside ASCII.
        char tmpl[] = "/tmp/zx-mat-\xc3\xa9t\xc3\xa9-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        Py_CLEAR(m_ns);
        EXPECT_EQ(PyGrGetDeviceCount(), 0u);
        for (const std::string& v : Ddi().Violations())
            ADD_FAILURE() << v;
        GrServicesSet(&m_savedServices);
        GrMaterialOpsSet(nullptr);
        GrTransformStacksSetActive(m_previous);
        GrDdiUnregisterAll();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    static RecordingDdi& Ddi() { return RecordingDdi::For(GR_DDI_BUILTIN); }
    std::string Path(const std::string& name) const { return (m_dir / name).string(); }
    // Runs code in this test's namespace (kept between calls) with `d` the
    // folder; returns str(r) or "<Type: text>".
    std::string Run(const std::string& code) {
        if (!m_ns) {
            m_ns = PyTestNamespace();
            PyDict_SetItemString(m_ns, "d", CPyRef(PyUnicode_FromString((m_dir.string() + "/").c_str())).get());
        }
        return PyGrRunIn(m_ns, code);
    }
    // The engine material of a script variable.
    CIGrMaterial* Var(const char* name) {
        PyObject* obj = PyDict_GetItemString(m_ns, name);
        return obj ? MaterialOf(HandleOf(obj)) : nullptr;
    }
    bool Compiled(const char* name) {
        CIGrMaterial* m = Var(name);
        return m && m->m_shader && m->m_shader->IsBinary();
    }
    fs::path m_dir;
    PyObject* m_ns = nullptr;
    CGrTransformStacks m_stacks;
    CGrTransformStacks* m_previous = nullptr;
    GrServices m_savedServices{};
};

TEST_F(PyGrMaterial, EachNameCompilesOncePerRunAndLeavesItsRuntimeFile) {
    Write(m_dir / "a.fx", kRed);
    CTestLogCapture log;
    ASSERT_EQ(Run("m1 = gr.Material(d + 'a.fx', None)\nr = type(m1).__name__"), "Material");
    EXPECT_TRUE(Compiled("m1"));
    ASSERT_TRUE(fs::exists(m_dir / "a.zmat2"));
    // The file holds the runtime form of what the cache keeps.
    const TArray<byte>& cached = PyGrMaterialCacheLookup(TestWide(Path("a.fx").c_str()).c_str());
    ASSERT_GT(cached.Count(), 0u);
    TArray<byte> runtime;
    ASSERT_TRUE(ZmatWriteRuntime(u"a.fx", cached.Ptr(), cached.Count(), &runtime, 0));
    const std::string onDisk = ReadText(m_dir / "a.zmat2");
    EXPECT_EQ(onDisk, std::string(reinterpret_cast<const char*>(runtime.Ptr()), runtime.Count()));
    EXPECT_LT(onDisk.size(), cached.Count());  // the tool chunk stays behind
    // The second request of the name is served from memory: nothing compiles
    // and nothing is written.
    fs::remove(m_dir / "a.zmat2");
    ASSERT_EQ(Run("m2 = gr.Material(d + 'a.fx', None)\nr = 1"), "1");
    EXPECT_TRUE(Compiled("m2"));
    EXPECT_FALSE(fs::exists(m_dir / "a.zmat2"));
    // The cache is keyed by the name as given: another spelling is compiled
    // again (the file layer finds the file whatever the case).
    ASSERT_EQ(Run("m3 = gr.Material(d + 'A.fx', None)\nr = 1"), "1");
    EXPECT_TRUE(Compiled("m3"));
    EXPECT_TRUE(fs::exists(m_dir / "A.zmat2") || fs::exists(m_dir / "a.zmat2"));
    EXPECT_EQ(log.Count(), 0u) << log.All();
}

TEST_F(PyGrMaterial, CompiledFileStandsInForAMissingOrOlderSource) {
    Write(m_dir / "b.fx", kRed);
    ASSERT_EQ(Run("gr.Material(d + 'b.fx', None)\nr = 1"), "1");
    ASSERT_TRUE(fs::exists(m_dir / "b.zmat2"));
    CTestLogCapture log;
    // No source: the compiled file of an earlier run, without a word.
    fs::copy_file(m_dir / "b.zmat2", m_dir / "c.zmat2");
    ASSERT_EQ(Run("mc = gr.Material(d + 'c.fx', None)\nr = 1"), "1");
    EXPECT_TRUE(Compiled("mc"));
    EXPECT_EQ(log.Count(), 0u) << log.All();
    // A source older than its compiled file is compiled all the same (an
    // include may have changed); when it fails, the compiled file stands in.
    fs::copy_file(m_dir / "b.zmat2", m_dir / "e.zmat2");
    Write(m_dir / "e.fx", "this does not compile");
    Age(m_dir / "e.fx", -100);
    ASSERT_EQ(Run("me = gr.Material(d + 'e.fx', None)\nr = 1"), "1");
    EXPECT_TRUE(Compiled("me"));
    EXPECT_EQ(ReadText(m_dir / "e.zmat2"), ReadText(m_dir / "b.zmat2"));
    EXPECT_FALSE(log.Saw("Failed to compile")) << log.All();
    // A source newer than its compiled file is compiled, and the file renewed.
    Write(m_dir / "f.zmat2", "stale");
    Age(m_dir / "f.zmat2", -100);
    Write(m_dir / "f.fx", kGreen);
    ASSERT_EQ(Run("mf = gr.Material(d + 'f.fx', None)\nr = 1"), "1");
    EXPECT_TRUE(Compiled("mf"));
    const std::string renewed = ReadText(m_dir / "f.zmat2");
    EXPECT_NE(renewed, "stale");
    EXPECT_NE(renewed, ReadText(m_dir / "b.zmat2"));  // green, not red
    // A compiled file newer than its source that is no material file is
    // replaced by a compilation.
    Write(m_dir / "h.zmat2", "damaged");
    Write(m_dir / "h.fx", kGreen);
    Age(m_dir / "h.fx", -100);
    ASSERT_EQ(Run("mh = gr.Material(d + 'h.fx', None)\nr = 1"), "1");
    EXPECT_TRUE(Compiled("mh"));
    EXPECT_EQ(ReadText(m_dir / "h.zmat2"), renewed);
    // A source that fails falls back to its compiled file.
    fs::copy_file(m_dir / "b.zmat2", m_dir / "g.zmat2");
    Age(m_dir / "g.zmat2", -100);
    Write(m_dir / "g.fx", "float4 broken(");
    ASSERT_EQ(Run("mg = gr.Material(d + 'g.fx', None)\nr = 1"), "1");
    EXPECT_TRUE(Compiled("mg"));
    EXPECT_FALSE(log.Saw("Failed to compile")) << log.All();
}

TEST_F(PyGrMaterial, ANameThatGivesNothingIsMagentaAndLoggedOnce) {
    CTestLogCapture log;
    ASSERT_EQ(Run("m1 = gr.Material(d + 'none.fx', None, gr.MATERIAL_DISABLE_CULLING)\nr = 1"), "1");
    // Nothing to compile: the line says the file is missing.
    EXPECT_TRUE(log.Saw("Failed to load material '" + Path("none.fx") + "': the file is missing")) << log.All();
    EXPECT_FALSE(log.Saw("Failed to compile")) << log.All();
    const size_t lines = log.Count();
    ASSERT_EQ(Run("m2 = gr.Material(d + 'none.fx', (gr.Texture(image.create(gr.FORMAT_ARGB_8888, 4, 4)),))\nr = 1"),
              "1");
    EXPECT_EQ(log.Count(), lines) << log.All();
    for (const char* name : {"m1", "m2"}) {
        CIGrMaterial* m = Var(name);
        ASSERT_NE(m, nullptr);
        EXPECT_FALSE(m->m_shader->IsBinary()) << name;
        // One layer over a 4 x 4 texture of opaque magenta; textures and
        // flags of the call are not used.
        ASSERT_EQ(m->m_collage->GetTextureCount(), 1u) << name;
        EXPECT_EQ(m->m_flags, 0u) << name;
        u32 dims[2], levels, flags;
        m->m_collage->m_texture[0]->m_data->GetInfo(dims, &levels, &flags);
        EXPECT_EQ(dims[0], 4u);
        EXPECT_EQ(dims[1], 4u);
    }
    // A broken source without a compiled file: the compiler's own error, then
    // the one line of the cache.
    Write(m_dir / "broken.fx", "float4 ps( : COLOR");
    ASSERT_EQ(Run("m3 = gr.Material(d + 'broken.fx', None)\nr = 1"), "1");
    EXPECT_FALSE(Var("m3")->m_shader->IsBinary());
    EXPECT_TRUE(log.Saw("Failed to compile '" + Path("broken.fx"))) << log.All();
    EXPECT_FALSE(fs::exists(m_dir / "broken.zmat2"));
    // A compiled file that holds no material counts as none.
    Write(m_dir / "junk.zmat2", "junk");
    ASSERT_EQ(Run("m4 = gr.Material(d + 'junk.fx', None)\nr = 1"), "1");
    EXPECT_FALSE(Var("m4")->m_shader->IsBinary());
    EXPECT_TRUE(log.Saw("Failed to load material '" + Path("junk.fx") + "': the file is missing")) << log.All();
}

// An effect whose include changed is compiled again although the effect
// itself is older than its compiled file, and the compiled file is renewed.
TEST_F(PyGrMaterial, AnEditedIncludeIsCompiledAgain) {
    const std::string include = Path("colour.fxh");
    Write(m_dir / "colour.fxh", "float4 Colour() { return float4(1, 0, 0, 1); }\n");
    Write(m_dir / "main.fx", "#include \"" + include +
                                 "\"\nfloat4 ps() : COLOR { return Colour(); }\n"
                                 "technique medium_base < > { pass p0 < bool AutoGenVS = true; > { PixelShader = "
                                 "compile ps_2_0 ps(); } }\n");
    ASSERT_EQ(Run("m1 = gr.Material(d + 'main.fx', None)\nr = 1"), "1");
    EXPECT_TRUE(Compiled("m1"));
    const std::string red = ReadText(m_dir / "main.zmat2");
    ASSERT_FALSE(red.empty());
    // Only the include changes; the effect and its compiled file keep times
    // that say "up to date".
    Write(m_dir / "colour.fxh", "float4 Colour() { return float4(0, 0, 1, 1); }\n");
    Age(m_dir / "main.fx", -200);
    Age(m_dir / "main.zmat2", -100);
    // Another spelling of the name is another cache entry: as a later run.
    CTestLogCapture log;
    ASSERT_EQ(Run("m2 = gr.Material(d + './main.fx', None)\nr = 1"), "1");
    EXPECT_TRUE(Compiled("m2"));
    const std::string blue = ReadText(m_dir / "main.zmat2");
    EXPECT_NE(blue, red);
    const TArray<byte>& cached = PyGrMaterialCacheLookup(TestWide((m_dir.string() + "/./main.fx").c_str()).c_str());
    TArray<byte> runtime;
    ASSERT_TRUE(ZmatWriteRuntime(u"main.fx", cached.Ptr(), cached.Count(), &runtime, 0));
    EXPECT_EQ(blue, std::string(reinterpret_cast<const char*>(runtime.Ptr()), runtime.Count()));
    EXPECT_EQ(log.Count(), 0u) << log.All();
}

// Compiled files cut short and effects that give no technique are named in
// the log and give the magenta material, whichever way they are reached.
TEST_F(PyGrMaterial, CutShortCompiledFilesAndEmptyEffectsAreNamedAndMagenta) {
    Write(m_dir / "b.fx", kRed);
    ASSERT_EQ(Run("gr.Material(d + 'b.fx', None)\nr = 1"), "1");
    const std::string whole = ReadText(m_dir / "b.zmat2");
    ASSERT_GT(whole.size(), 64u);
    struct Case {
        std::string file;      // written into the folder
        std::string content;
        std::string material;  // the name given to gr.Material
        std::vector<std::string> lines;
    } cases[] = {
        {"cut1.zmat2", whole.substr(0, whole.size() - 1), "cut1.zmat2",
         {"Failed to load material from file '" + Path("cut1.zmat2") + "'"}},
        {"cuthalf.zmat2", whole.substr(0, whole.size() / 2), "cuthalf.zmat2",
         {"Failed to load material from file '" + Path("cuthalf.zmat2") + "'"}},
        {"cut8.zmat2", whole.substr(0, 8), "cut8.zmat2",
         {"Failed to load material from file '" + Path("cut8.zmat2") + "'"}},
        // Without a source the cut-short compiled file is the only way.
        {"gone.zmat2", whole.substr(0, whole.size() - 1), "gone.fx",
         {"Failed to load material from file '" + Path("gone.zmat2") + "'",
          "Failed to load material '" + Path("gone.fx") + "': the file is missing"}},
        {"empty.fx", "", "empty.fx", {"Failed to compile '" + Path("empty.fx") + "'"}},
        {"notech.fx", "float4 ps() : COLOR { return float4(0, 1, 0, 1); }\n", "notech.fx",
         {"Failed to compile '" + Path("notech.fx") + "'"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Write(m_dir / c.file, c.content);
        CTestLogCapture log;
        const std::string var = "m" + std::to_string(n++);
        ASSERT_EQ(Run(var + " = gr.Material(d + '" + c.material + "', None)\nr = 1"), "1");
        for (const std::string& line : c.lines)
            EXPECT_TRUE(log.Saw(line)) << line << "\n" << log.All();
        CIGrMaterial* m = Var(var.c_str());
        ASSERT_NE(m, nullptr);
        EXPECT_FALSE(m->m_shader->IsBinary());
        ASSERT_EQ(m->m_collage->GetTextureCount(), 1u);
    }
    // No compiled file is left for effects that compiled to nothing.
    EXPECT_FALSE(fs::exists(m_dir / "empty.zmat2"));
    EXPECT_FALSE(fs::exists(m_dir / "notech.zmat2"));
    // The whole file still opens by name.
    CTestLogCapture log;
    ASSERT_EQ(Run("mw = gr.Material(d + 'b.zmat2', None)\nr = 1"), "1");
    EXPECT_TRUE(Compiled("mw"));
    EXPECT_EQ(log.Count(), 0u) << log.All();
}

TEST_F(PyGrMaterial, CompiledFilesOpenByNameWhateverTheCase) {
    Write(m_dir / "b.fx", kRed);
    ASSERT_EQ(Run("gr.Material(d + 'b.fx', None)\nr = 1"), "1");
    fs::rename(m_dir / "b.zmat2", m_dir / "K.ZMAT2");
    CTestLogCapture log;
    ASSERT_EQ(Run("m = gr.Material(d + 'K.ZMAT2', None)\nr = 1"), "1");
    EXPECT_TRUE(Compiled("m"));
    EXPECT_FALSE(log.Saw("Failed to compile")) << log.All();
}

TEST_F(PyGrMaterial, TexturesOfTheMaterialAndTheirErrors) {
    Write(m_dir / "t.fx", kTextured);
    CTestLogCapture log;
    ASSERT_EQ(Run("t1 = gr.Texture(image.create(gr.FORMAT_ARGB_8888, 4, 4))\n"
                  "t2 = gr.Texture(image.create(gr.FORMAT_ARGB_8888, 8, 8))\n"
                  "m0 = gr.Material(d + 't.fx', ())\nm1 = gr.Material(d + 't.fx', t1)\n"
                  "m2 = gr.Material(d + 't.fx', (t1, t2), gr.MATERIAL_DISABLE_DEPTH_WRITE)\nr = 1"),
              "1");
    // The material given fewer textures than its effect samples draws
    // nothing: said once, when it is made; the others say nothing.
    const std::string missing =
        "Material '" + Path("t.fx") + "' takes 1 texture(s) but was given 0: it draws nothing";
    const std::string all = log.All();
    const size_t first = all.find(missing);
    EXPECT_NE(first, std::string::npos) << all;
    EXPECT_EQ(all.find(missing, first + 1), std::string::npos) << all;
    EXPECT_EQ(Var("m0")->m_collage->GetTextureCount(), 0u);
    EXPECT_EQ(Var("m1")->m_collage->GetTextureCount(), 1u);
    ASSERT_EQ(Var("m2")->m_collage->GetTextureCount(), 2u);
    EXPECT_EQ(Var("m2")->m_collage->m_texture[1], IGrTextureFromHandle(HandleOf(PyDict_GetItemString(m_ns, "t2"))));
    EXPECT_TRUE(Var("m2")->m_flags & GR_MATERIAL_DISABLE_DEPTH_WRITE);
    struct Case {
        const char* code;
        const char* error;
    } const cases[] = {
        {"gr.Material(d + 't.fx', (t1, 5))", "<TypeError: Material expected gr.Texture not int.>"},
        {"gr.Material(d + 't.fx', [t1])", "<TypeError: Material expected a tuple of gr.Texture"},
        {"gr.Material(d + 't.fx', 't1')", "<TypeError: Material expected a tuple of gr.Texture"},
        {"gr.Material('', None)", "<ValueError: Material: the file name is empty"},
        {"gr.Material('a' * 257 + '.fx', None)", "<ValueError: Material: the file name is longer than 259"},
        {"gr.Material(d + 't.fx')", "<TypeError: Material() takes at least 2 arguments"},
        {"gr.Material(d + 't.fx', None, -1)", "<OverflowError"},
        {"gr.Material(d + 't.fx', None, 0x80)", "<ValueError: Material: flags 0x80 cannot be given"},
        {"gr.Material(d + 't.fx', None, 0xFFFFFFFF)", "<ValueError: Material: flags 0x1c40180 cannot be given"},
        {"gr.Material(d + 'K.ZMAT2', None, 1 << 22)", "<ValueError: Material: flags 0x400000 cannot be given"},
        {"gr.buildBox((0, 0, 0), (1, 1, 1), gr.Material(d + 't.fx', None)).setMaterial(t1)",
         "<TypeError: setMaterial expected a gr.Material.>"},
    };
    for (const Case& c : cases) {
        const std::string got = Run(std::string(c.code) + "\nr = 'no error'");
        EXPECT_EQ(got.substr(0, std::strlen(c.error)), c.error) << c.code << "\n  got: " << got;
    }
}

TEST_F(PyGrMaterial, IncludesAreFoundBesideTheNameAndUnderMaterials) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    fs::create_directory(m_dir / "materials");
    Write(m_dir / "materials" / "tint.fxh", "float4 Tint < string token = \"tint\"; > = {0, 0, 1, 1};\n");
    Write(m_dir / "inc.fx",
          "#include \"tint.fxh\"\nfloat4 ps() : COLOR { return Tint; }\n"
          "technique medium_base < > { pass p0 < bool AutoGenVS = true; > { PixelShader = compile ps_2_0 ps(); } }\n");
    Write(m_dir / "lost.fx", std::string("#include \"nowhere.fxh\"\n") + kRed);
    ASSERT_EQ(chdir(m_dir.c_str()), 0);
    CTestLogCapture log;
    const std::string got = Run("mi = gr.Material('inc.fx', None)\nml = gr.Material('lost.fx', None)\nr = 1");
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_EQ(got, "1");
    EXPECT_TRUE(Compiled("mi")) << log.All();
    EXPECT_TRUE(fs::exists(m_dir / "inc.zmat2"));
    // A missing include is named; the compiler refuses the source, which
    // gives the magenta material.
    EXPECT_TRUE(log.Saw("Unable to find include file \"nowhere.fxh\"")) << log.All();
    EXPECT_TRUE(log.Saw("Failed to compile 'lost.fx'")) << log.All();
    // The missing include is named before the compile is given up.
    const std::string all = log.All();
    EXPECT_LT(all.find("Unable to find include file"), all.find("Failed to compile 'lost.fx'")) << all;
    EXPECT_FALSE(Compiled("ml"));
}

// ---------------------------------------------------------------------------
// PNG textures and saving

// The engine's 2D data of a gr.Texture variable.
CIGrTexture2dData* TextureData(PyObject* ns, const char* name) {
    return IGrTexture2dGetData(IGrTextureFromHandle(HandleOf(PyDict_GetItemString(ns, name))));
}

// BGRA pixels of a w x h pattern with alpha.
std::vector<byte> PatternPixels(u32 w, u32 h) {
    std::vector<byte> p(w * h * 4);
    for (u32 y = 0; y < h; ++y)
        for (u32 x = 0; x < w; ++x) {
            byte* q = &p[(y * w + x) * 4];
            q[0] = byte(x * 30), q[1] = byte(y * 50), q[2] = byte(200 - x * 10), q[3] = byte(60 + y * 40);
        }
    return p;
}

void WritePng(const fs::path& path, const std::vector<byte>& bgra, u32 w, u32 h) {
    TArray<byte> file;
    ASSERT_TRUE(D3dxPngEncode(bgra.data(), w, h, w * 4, &file));
    Write(path, std::string(reinterpret_cast<const char*>(file.Ptr()), file.Count()));
}

std::vector<byte> ReadPng(const fs::path& path, u32* w, u32* h) {
    const std::string file = ReadText(path);
    TArray<byte> pixels;
    if (!D3dxPngDecode(file.data(), file.size(), 16384, 1u << 26, &pixels, w, h))
        return {};
    return std::vector<byte>(pixels.Ptr(), pixels.Ptr() + pixels.Count());
}

TEST_F(PyGrMaterial, PngTexturesKeepTheirPixelsAndGrowToPowersOfTwo) {
    const std::vector<byte> exact = PatternPixels(8, 4);
    WritePng(m_dir / "exact.png", exact, 8, 4);
    WritePng(m_dir / "odd.PNG", PatternPixels(5, 3), 5, 3);
    Write(m_dir / "broken.png", "\x89PNG\r\n\x1a\nnot really");
    CTestLogCapture log;
    ASSERT_EQ(Run("te = gr.Texture(d + 'exact.png')\nto = gr.Texture((d + 'odd.PNG').encode())\n"
                  "tb = gr.Texture(d + 'broken.png', gr.TEXTURE_DISABLE_MIP_MAPPING)\ntm = gr.Texture(d + 'missing.png')\n"
                  "r = [(t.__class__.__name__) for t in (te, to, tb, tm)]"),
              "['Texture', 'Texture', 'Texture', 'Texture']");
    CIGrTexture2dData* te = TextureData(m_ns, "te");
    te->Flush();
    ASSERT_NE(te->m_bits, nullptr);
    EXPECT_EQ(te->m_dims.x, 8u);
    EXPECT_EQ(te->m_dims.y, 4u);
    EXPECT_EQ(te->GetFormat(), u32(GR_FORMAT_ARGB_8888));
    EXPECT_EQ(std::memcmp(te->m_bits[0], exact.data(), exact.size()), 0);
    CIGrTexture2dData* to = TextureData(m_ns, "to");
    EXPECT_EQ(to->m_dims.x, 8u);
    EXPECT_EQ(to->m_dims.y, 4u);
    EXPECT_FALSE(log.Saw("exact.png")) << log.All();
    // Files that cannot be read are the 4 x 4 magenta texture, with a line.
    for (const char* name : {"tb", "tm"}) {
        CIGrTexture2dData* t = TextureData(m_ns, name);
        t->Flush();
        EXPECT_EQ(t->m_dims.x, 4u) << name;
        ASSERT_NE(t->m_bits, nullptr) << name;
        ImgMemBlock argb = ImgMemAlloc(GR_FORMAT_ARGB_8888, t->m_dims, 1, nullptr);
        GrImageBlt(argb, nullptr, GR_FORMAT_ARGB_8888, t->m_bits, nullptr, EGrFormat(t->GetFormat()), t->m_dims, 1, 0);
        EXPECT_EQ(reinterpret_cast<const u32*>(argb[0])[5], 0xFFFF00FFu) << name;
        ImgMemFree(argb);
    }
    EXPECT_TRUE(log.Saw("broken.png")) << log.All();
    EXPECT_TRUE(log.Saw("Texture '" + Path("missing.png") + "' file not found")) << log.All();
}

TEST_F(PyGrMaterial, SavedTexturesReadBackAsTheyWere) {
    ASSERT_EQ(Run("img = image.create(gr.FORMAT_ARGB_8888, 8, 4)\n"
                  "for y in range(4):\n    for x in range(8):\n"
                  "        img.setPixel(x, y, ((60 + y * 40) << 24) | ((200 - x * 10) << 16) | ((y * 50) << 8) | (x * 30))\n"
                  "t = gr.Texture(img)\n"
                  "r = (t.save(d + 'out.png'), t.save(d + 'out.tga'), t.save(d + 'out.unknown'))"),
              "(True, True, False)");
    const std::vector<byte> expected = PatternPixels(8, 4);
    u32 w = 0, h = 0;
    EXPECT_EQ(ReadPng(m_dir / "out.png", &w, &h), expected);
    EXPECT_EQ(w, 8u);
    ImgMemBlock levels = nullptr;
    EGrFormat format;
    Coord2u dims;
    u32 count;
    ASSERT_TRUE(GrImageReadFile(TestWide(Path("out.tga").c_str()).c_str(), &levels, nullptr, &format, &dims, &count));
    ImgMemBlock argb = ImgMemAlloc(GR_FORMAT_ARGB_8888, dims, 1, nullptr);
    GrImageBlt(argb, nullptr, GR_FORMAT_ARGB_8888, levels, nullptr, format, dims, 1, 0);
    EXPECT_EQ(std::memcmp(argb[0], expected.data(), expected.size()), 0);
    ImgMemFree(argb);
    GrImageFree(levels);
    struct Case {
        const char* code;
        const char* error;
    } const cases[] = {
        {"t.save('')", "<ValueError: save: the file name is empty"},
        {"gr.Texture(img, gr.TEXTURE_SCREEN_RESOLUTION)", "<ValueError: Texture: flags 0x800"},
        {"gr.Texture(d + 'x.png', gr.TEXTURE_SCREEN_RESOLUTION)", "<ValueError: Texture: flags 0x800"},
        {"gr.Texture(d + 'a\\0.png')", "<ValueError: Texture: the file name holds a NUL"},
        {"gr.Texture(b'a\\0.png')", "<ValueError: Texture: the file name holds a NUL"},
        {"t.save(d + 'x.tga', 99)", "<ValueError: save: format 99"},
        {"t.save('x' * 300 + '.tga')", "<ValueError: save: the file name is longer than 259"},
        {"t.save(d + 'x.tga', gr.FORMAT_P_8)", "<ValueError: save: format 16"},
        {"gr.createRenderTarget(8, 8, gr.FORMAT_ARGB_8888).save(d + 'rt.tga', gr.FORMAT_ARGB_2101010)",
         "<ValueError: save: a render target cannot be written in format 1"},
        {"gr.createRenderTarget(8, 8, gr.FORMAT_ARGB_8888).save(d + 'rt.png')",
         "<ValueError: save: a render target is read through a validated gr.Device"},
    };
    for (const Case& c : cases) {
        const std::string got = Run(std::string(c.code) + "\nr = 'no error'");
        EXPECT_EQ(got.substr(0, std::strlen(c.error)), c.error) << c.code << "\n  got: " << got;
    }
}

TEST_F(PyGrMaterial, RenderTargetsSaveWithTheirAlphaAndLeaveTheBackBufferActive) {
    // What the recording driver hands back as the target's colour buffer.
    Ddi().colorFormat = GR_FORMAT_ARGB_8888;
    Ddi().colorWidth = 8;
    Ddi().colorHeight = 4;
    Ddi().colorPitch = 32;
    const std::vector<byte> pattern = PatternPixels(8, 4);
    Ddi().colorBits.assign(pattern.begin(), pattern.end());
    Ddi().ClearTrace();
    ASSERT_EQ(Run("dev = gr.Device()\ndev.setMode(gr.MODE_WINDOWED)\ndev.validate()\n"
                  "rt = gr.createRenderTarget(8, 4, gr.FORMAT_ARGB_8888)\n"
                  "dev.setRenderTarget(rt, False)\ndev.clear(gr.CLEAR_COLOR, 0)\n"
                  "r = (rt.save(d + 'rt.png'), rt.save(d + 'rt.tga', gr.FORMAT_RGB_888))\n"
                  "dev.present()\ndel dev"),
              "(True, True)");
    u32 w = 0, h = 0;
    EXPECT_EQ(ReadPng(m_dir / "rt.png", &w, &h), pattern);
    const std::string trace = Ddi().TraceText();
    const size_t read = trace.rfind("READ_COLOR_BUFFER");
    ASSERT_NE(read, std::string::npos) << trace;
    const size_t back = trace.find("SET_RENDER_TARGET", read);
    ASSERT_NE(back, std::string::npos) << trace;
    EXPECT_NE(trace.substr(back, trace.find('\n', back) - back).find("color=-1 depth=-1 useDepth=1"),
              std::string::npos)
        << trace;
    Ddi().colorBits.clear();
    Ddi().colorWidth = Ddi().colorHeight = Ddi().colorPitch = 0;
    Ddi().colorFormat = 3;
}

// ---------------------------------------------------------------------------
// Package decoders

TEST_F(PyGrMaterial, PackageDecodersMakeTexturesAndMaterialsFromBytes) {
    PyGrTestStart();
    // An image file of the image library, a PNG, and what does not decode.
    const std::vector<byte> pattern = PatternPixels(8, 4);
    byte* levels[1] = {const_cast<byte*>(pattern.data())};
    ImgFileData tga;
    ASSERT_TRUE(GrImageWrite(&tga, u"tga", levels, nullptr, GR_FORMAT_ARGB_8888, Coord2u{8, 4}, 1));
    TArray<byte> png;
    ASSERT_TRUE(D3dxPngEncode(pattern.data(), 8, 4, 32, &png));
    ImgFileData odd;
    ASSERT_TRUE(GrImageWrite(&odd, u"tga", levels, nullptr, GR_FORMAT_ARGB_8888, Coord2u{6, 4}, 1));
    CTestLogCapture log;
    for (const ImgFileData* file : {static_cast<const ImgFileData*>(&tga), static_cast<const ImgFileData*>(&png)}) {
        CPyRef t(PyGrTextureFromMemory(file->Count(), file->Ptr()));
        ASSERT_NE(t.get(), nullptr);
        CIGrTexture2dData* data = IGrTexture2dGetData(IGrTextureFromHandle(PyGrTextureHandle(t.get())));
        data->Flush();
        EXPECT_EQ(data->m_dims.x, 8u);
        EXPECT_EQ(data->m_dims.y, 4u);
    }
    const byte junk[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(PyGrTextureFromMemory(sizeof(junk), junk), nullptr);
    EXPECT_EQ(PyGrTextureFromMemory(0, junk), nullptr);
    EXPECT_EQ(PyGrTextureFromMemory(odd.Count(), odd.Ptr()), nullptr);  // 6 wide: no texture
    EXPECT_EQ(PyGrTextureCubeFromMemory(tga.Count(), tga.Ptr()), nullptr);  // not a cube map
    EXPECT_FALSE(PyErr_Occurred());
    // A DDS cube map.
    ImgMemCubeBlock faces = ImgMemCubeAlloc(GR_FORMAT_ARGB_8888, Coord2u{4, 4}, 1);
    ImgFileData dds;
    ASSERT_TRUE(GrImageCubeWriteDds(&dds, u"dds", faces, GR_FORMAT_ARGB_8888, Coord2u{4, 4}, 1));
    ImgMemCubeFree(faces);
    {
        CPyRef cube(PyGrTextureCubeFromMemory(dds.Count(), dds.Ptr()));
        ASSERT_NE(cube.get(), nullptr);
        EXPECT_EQ(IGrTextureGetType(IGrTextureFromHandle(PyGrTextureHandle(cube.get()))), u32(DDI_TEXTURE_CUBE));
    }
    // A compiled material file; the textures object as for gr.Material.
    Write(m_dir / "p.fx", kTextured);
    ASSERT_EQ(Run("gr.Material(d + 'p.fx', None)\nr = 1"), "1");
    const std::string bytes = ReadText(m_dir / "p.zmat2");
    CPyRef texture(PyRun_String("gr.Texture(image.create(gr.FORMAT_ARGB_8888, 4, 4))", Py_eval_input, m_ns, m_ns));
    ASSERT_NE(texture.get(), nullptr);
    {
        CPyRef m(PyGrMaterialFromMemory(u32(bytes.size()), bytes.data(), texture.get(), GR_MATERIAL_DISABLE_HAZE));
        ASSERT_NE(m.get(), nullptr);
        CIGrMaterial* material = MaterialOf(PyGrMaterialObjectHandle(m.get()));
        EXPECT_TRUE(material->m_shader->IsBinary());
        EXPECT_EQ(material->m_collage->GetTextureCount(), 1u);
    }
    EXPECT_EQ(PyGrMaterialFromMemory(0, bytes.data(), Py_None, 0), nullptr);
    EXPECT_FALSE(PyErr_Occurred());
    CPyRef wrong(PyLong_FromLong(5));
    EXPECT_EQ(PyGrMaterialFromMemory(u32(bytes.size()), bytes.data(), wrong.get(), 0), nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));
    PyErr_Clear();
    EXPECT_EQ(PyGrMaterialFromMemory(u32(bytes.size()), bytes.data(), Py_None, 0x100), nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_ValueError));
    PyErr_Clear();
}

// ---------------------------------------------------------------------------
// Screen quads

// The draw lines of a trace; the model of the first.
int CountDraws(const std::string& trace, std::string* firstModel) {
    int n = 0;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(" model=");
        if (line.find("DRAW_") == std::string::npos || at == std::string::npos)
            continue;
        if (!n && firstModel)
            *firstModel = line.substr(at, line.find(' ', at + 1) - at);
        ++n;
    }
    return n;
}

TEST_F(PyGrMaterial, ScreenQuadsDrawThroughTheirOwnModel) {
    Write(m_dir / "q.fx", kRed);
    Ddi().ClearTrace();
    ASSERT_EQ(Run("dev = gr.Device()\ndev.setMode(gr.MODE_WINDOWED)\nok = dev.validate()\n"
                  "m = gr.Material(d + 'q.fx', None)\n"
                  "gr.transformPush(gr.TRANSFORM_WORLD)\ngr.transformTranslate(gr.TRANSFORM_WORLD, (5, 5, 5))\n"
                  "before = gr.transformGet(gr.TRANSFORM_WORLD)\n"
                  "dev.clear(gr.CLEAR_COLOR, 0)\ndev.drawQuad(0, 0, 1, 1, 0, m)\n"
                  "after = gr.transformGet(gr.TRANSFORM_WORLD)\n"
                  "dev.present()\nr = (ok, str(before) == str(after))"),
              "(True, True)");
    std::string first;
    EXPECT_EQ(CountDraws(Ddi().TraceText(), &first), 1) << Ddi().TraceText();
    // A later quad reuses the model with the new material; the material
    // released by the script before the frame is sent stays valid for it.
    Ddi().ClearTrace();
    ASSERT_EQ(Run("dev.clear(gr.CLEAR_COLOR, 0)\n"
                  "dev.drawQuad(0.5, -0.5, 0.5, 0.25, 0.3, gr.Material(d + 'q.fx', None))\n"
                  "dev.drawQuad(-0.5, 0.5, -0.5, 0.25, 0, m)\n"
                  "import gc\ngc.collect()\ndev.present()\nr = 1"),
              "1");
    std::string second;
    EXPECT_EQ(CountDraws(Ddi().TraceText(), &second), 2) << Ddi().TraceText();
    EXPECT_EQ(first, second);
    // Released with a quad still queued: the queue keeps what it draws.
    ASSERT_EQ(Run("dev.clear(gr.CLEAR_COLOR, 0)\ndev.drawQuad(0, 0, 1, 1, 0, gr.Material(d + 'q.fx', None))\n"
                  "del dev\nr = 1"),
              "1");
    ASSERT_EQ(Run("dev = gr.Device()\nr = dev.validate()"), "True");
    struct Case {
        const char* code;
        const char* error;
    } const cases[] = {
        {"dev.drawQuad(0, 0, 1, 1, 0, None)", "<TypeError: drawQuad expected gr.Material.>"},
        {"dev.drawQuad(0, 0, 1, 1, 0, gr.Texture(image.create(gr.FORMAT_ARGB_8888, 4, 4)))",
         "<TypeError: drawQuad expected gr.Material.>"},
        {"dev.drawQuad(float('nan'), 0, 1, 1, 0, m)", "<ValueError: drawQuad: x, y, scaleX, scaleY and angle"},
        {"dev.drawQuad(0, 0, float('inf'), 1, 0, m)", "<ValueError: drawQuad: x, y, scaleX, scaleY and angle"},
        {"dev.drawQuad(0, 0, 1, 1, 1e39, m)", "<ValueError: drawQuad: x, y, scaleX, scaleY and angle"},
        {"dev.drawQuad(0, 0, 1, 1, m)", "<TypeError: drawQuad() takes exactly 6 arguments"},
        {"dev.drawQuad(1e6, 0, 1, 1, 0, m)", "<ValueError: drawQuad: x and y must be below a million"},
        {"dev.drawQuad(0, -3e38, 1, 1, 0, m)", "<ValueError: drawQuad: x and y must be below a million"},
        {"for i in range(29):\n    gr.transformPush(gr.TRANSFORM_VIEW)\ndev.drawQuad(0, 0, 1, 1, 0, m)",
         "<ValueError: drawQuad: transform stack 1 is full"},
        {"dev.setMaterialConstant('k', (0, float('nan'), 0, 0))", "<ValueError: setMaterialConstant: value must be"},
    };
    for (const Case& c : cases) {
        const std::string got = Run(std::string(c.code) + "\nr = 'no error'");
        EXPECT_EQ(got.substr(0, std::strlen(c.error)), c.error) << c.code << "\n  got: " << got;
    }
    ASSERT_EQ(Run("dev.present()\ndel dev\nr = 1"), "1");
}

}  // namespace
