// The vertex-shader generator: exact programs of small keys, literal and
// constant placement, temporary packing, and MojoShader's parse of every
// shader of a table of keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "Core/Basics/Log.h"
#include "Dx9ShaderTestSupport.h"
#include "Engine/Gr/Dx9/Dx9ShaderGenInternal.h"

namespace {

using Lines = std::vector<std::string>;

// The messages logged while it lives.
class LogCapture {
public:
    LogCapture() {
        s_lines.clear();
        LogAddCallback(&Callback);
    }
    ~LogCapture() { LogRemoveCallback(&Callback); }
    u32 Count(const std::string& part) const {
        std::lock_guard<std::mutex> lock(s_lock);
        return u32(std::count_if(s_lines.begin(), s_lines.end(),
                                 [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }

private:
    static void Callback(int, const wchar* text) {
        std::string s;
        for (; *text; ++text) s += char(*text < 128 ? *text : '?');
        std::lock_guard<std::mutex> lock(s_lock);
        s_lines.push_back(s);
    }
    static inline std::mutex s_lock;
    static inline std::vector<std::string> s_lines;
};

// The lines of the listing that start with a prefix.
Lines Grep(const Lines& lines, const std::string& prefix) {
    Lines out;
    for (auto& l : lines)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

std::vector<u32> Constants(const GenResult& r) {
    std::vector<u32> c;
    for (auto& b : r.bindings) c.push_back(b.constant);
    return c;
}

u32 Word(u32 source, u32 space = 0, u32 bits = 0) { return source | (space << DX_TEXGEN_SPACE_SHIFT) | bits; }

TEST(Dx9ShaderGen, PositionOnly) {
    GenResult r = Generate({0, DX_FVF_XYZ, {}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.tokens.front(), 0xFFFE0200u);
    EXPECT_EQ(r.tokens.back(), 0x0000FFFFu);
    EXPECT_EQ(Join(Disassemble(r.tokens)),
              "vs_2_0\ndcl_position v0\ndp4 oPos.x, v0, c0\ndp4 oPos.y, v0, c1\ndp4 oPos.z, v0, c2\n"
              "dp4 oPos.w, v0, c3\nend\n");
    ASSERT_EQ(r.bindings.size(), 1u);
    EXPECT_EQ(r.bindings[0].constant, 5u);
    EXPECT_EQ(r.bindings[0].registers, 0x40000u);
    // Exactly the version, one declaration (3 tokens), four dp4 (4 tokens each) and the end.
    EXPECT_EQ(r.tokens.size(), 1u + 3 + 16 + 1);
}

TEST(Dx9ShaderGen, LiteralsPackFourToARegisterPairsFirst) {
    // A packed tangent frame's pair (-1, 2), then the scalars 1.0 (the world
    // position's w) and 0.0 (a missing coordinate set): one register.
    GenResult r = Generate({0, DX_FVF_XYZ | DX_FVF_TANGENT_FRAME, {Word(12, 3), Word(0), Word(12, 3)}});
    ASSERT_TRUE(r.ok);
    Lines defs = Grep(Disassemble(r.tokens), "def");
    ASSERT_EQ(defs.size(), 1u);
    EXPECT_EQ(defs[0], "def c" + std::to_string(defs[0][5] - '0') + ", -1, 2, 1, 0");
    // A single scalar is padded with zeros.
    r = Generate({0, DX_FVF_XYZ, {Word(12, 3)}});
    defs = Grep(Disassemble(r.tokens), "def");
    ASSERT_EQ(defs.size(), 1u);
    EXPECT_NE(defs[0].find(", 1, 0, 0, 0"), std::string::npos) << defs[0];
    // Literal registers follow the built-in constants (5 at c0-c3, 3 at c4-c6).
    EXPECT_EQ(defs[0], "def c7, 1, 0, 0, 0");
}

TEST(Dx9ShaderGen, BonesAtRegister64AndLiteralsNeverOverThem) {
    GenResult r = Generate({0, DX_FVF_XYZB1 | DX_FVF_LASTBETA_COLOR, {}, 20});
    ASSERT_TRUE(r.ok);
    ASSERT_GE(r.bindings.size(), 2u);
    EXPECT_EQ(r.bindings[0].constant, DX_CONST_BONES);
    EXPECT_EQ(r.bindings[0].registers, 0x3C0040u);
    Lines l = Disassemble(r.tokens);
    EXPECT_EQ(Grep(l, "dp4 r0.x, v0, c64[a0.x]").size(), 1u);
    EXPECT_EQ(Grep(l, "dp4 r0.z, v0, c66[a0.x]").size(), 1u);
    EXPECT_EQ(Grep(l, "mova a0.x, r0.x").size(), 1u);

    // Built-in constants up to register 62 and three literal registers: the
    // literals go after the last bone instead of over the first ones.
    using namespace IDx9;
    TArray<u32> out;
    TArray<DxConstBinding> bindings;
    CDxVsGenerator g(&out, &bindings, 0, DX_FVF_XYZB1, 0, nullptr, 20);
    out.SetCount(64);
    g.m_curr = 0;
    g.Put(0xFFFE0200u);
    g.m_headerLength = g.m_curr;
    g.BuiltIn(DX_CONST_BONES, 60);
    for (u32 i = 0; i < 15; ++i) g.BuiltIn(39 + i, 4);
    g.BuiltIn(1, 2);
    for (u32 i = 0; i < 10; ++i) g.Mov(VsDest(VsRef(VSREG_RASTOUT, 0)), g.Literal(float(i + 1)));
    g.Put(VSOP_END);
    out.SetCount(g.m_curr);
    g.Finalise();
    Lines defs = Grep(Disassemble(std::vector<u32>(out.begin(), out.end())), "def");
    ASSERT_EQ(defs.size(), 3u);
    EXPECT_EQ(defs[0], "def c124, 1, 2, 3, 4");
    EXPECT_EQ(defs[2], "def c126, 9, 10, 0, 0");
    EXPECT_FALSE(g.m_failed);
}

TEST(Dx9ShaderGen, TemporariesPackIntoFreedSlots) {
    using namespace IDx9;
    TArray<u32> out;
    TArray<DxConstBinding> bindings;
    CDxVsGenerator g(&out, &bindings, 0, DX_FVF_XYZ, 0, nullptr, 0);
    out.SetCount(256);
    g.m_curr = 0;
    g.Put(0xFFFE0200u);
    g.Declare(VSUSAGE_POSITION, 0, 0);
    g.m_headerLength = g.m_curr;
    auto t = [](u32 n) { return VsRef(VSREG_TEMP, n); };
    const VsDst oPos = VsDest(VsRef(VSREG_RASTOUT, 0));
    g.Mov(g.D(t(0)), g.Input(0));
    g.Mov(oPos, g.S(t(0)));
    g.Mov(g.D(t(1)), g.Input(0));                               // 1 starts after 0 ends: r0
    g.Mov(VsDest(VsRef(VSREG_TEXCRDOUT, 0)), g.S(t(1)));
    g.Comment("r%u %s", 7u, "\x01\x02\x03\x80");                  // skipped by the final pass
    g.Mov(g.D(t(2)), g.Input(0));                               // the emptied slot 1 takes 2
    g.Mov(g.D(t(3)), g.Input(0));                               // and slot 2 then takes 3
    g.Op(VSOP_ADD, VsDest(VsRef(VSREG_ATTROUT, 0)), g.S(t(2)), g.S(t(3)));
    g.Put(VSOP_END);
    out.SetCount(g.m_curr);
    g.Finalise();
    std::vector<u32> tokens(out.begin(), out.end());
    // The comment: its word count (text and terminator in whole words), then the text.
    auto comment = std::find_if(tokens.begin(), tokens.end(), [](u32 w) { return (w & 0xFFFF) == 0xFFFE; });
    ASSERT_NE(comment, tokens.end());
    EXPECT_EQ(*comment >> 16, (7u + 1) / 4 + 1);  // seven characters
    EXPECT_EQ(std::memcmp(&*(comment + 1), "r7 \x01\x02\x03\x80", 7), 0);
    EXPECT_EQ(Join(Disassemble(tokens)),
              "vs_2_0\ndcl_position v0\nmov r0, v0\nmov oPos, r0\nmov r0, v0\nmov oT0, r0\nmov r1, v0\n"
              "mov r2, v0\nadd oD0, r1, r2\nend\n");
}

TEST(Dx9ShaderGen, SkinningWithFourBones) {
    GenResult r = Generate({0, DX_FVF_XYZB1 | DX_FVF_LASTBETA_COLOR | DX_FVF_WEIGHTS, {}, 10});
    ASSERT_TRUE(r.ok);
    Lines l = Disassemble(r.tokens);
    auto at = std::find(l.begin(), l.end(), "mova a0, r3");
    ASSERT_NE(at, l.end()) << Join(l);
    Lines blend(at + 1, at + 13);
    EXPECT_EQ(Join(blend),
              "mul r0, v2.x, c64[a0.z]\nmul r1, v2.x, c65[a0.z]\nmul r2, v2.x, c66[a0.z]\n"
              "mad r0, v2.y, c64[a0.y], r0\nmad r1, v2.y, c65[a0.y], r1\nmad r2, v2.y, c66[a0.y], r2\n"
              "mad r0, v2.z, c64[a0.x], r0\nmad r1, v2.z, c65[a0.x], r1\nmad r2, v2.z, c66[a0.x], r2\n"
              "mad r0, v2.w, c64[a0.w], r0\nmad r1, v2.w, c65[a0.w], r1\nmad r2, v2.w, c66[a0.w], r2\n");
    EXPECT_EQ(*(at + 13), "dp4 r3.x, v0, r0");
    EXPECT_EQ(*(at + 15), "dp4 r3.z, v0, r2");
    EXPECT_EQ(r.bindings[0].registers, 64u | (30u << 16));
}

TEST(Dx9ShaderGen, InstanceRowsAreCopiedBeforeUse) {
    GenResult r = Generate({0, DX_FVF_XYZ | 0x100 | DX_FVF_INSTANCED, {}});
    ASSERT_TRUE(r.ok);
    Lines l = Disassemble(r.tokens);
    EXPECT_EQ(Grep(l, "dcl_texcoord").size(), 4u);
    const char* rows[3] = {"v9", "v10", "v11"};
    const char* comps[3] = {"x", "y", "z"};
    for (u32 i = 0; i < 3; ++i) {
        auto mov = std::find(l.begin(), l.end(), std::string("mov r1, ") + rows[i]);
        ASSERT_NE(mov, l.end()) << Join(l);
        EXPECT_EQ(*(mov + 1), std::string("dp4 r0.") + comps[i] + ", v0, r1");
    }
    // Clip space through the world position and the view-projection (built-in 2).
    EXPECT_EQ(r.bindings.size(), 1u);
    EXPECT_EQ(r.bindings[0].constant, 2u);
}

TEST(Dx9ShaderGen, UnreadTangentFrameRegistersShareASlot) {
    GenResult r = Generate({0, DX_FVF_XYZ | DX_FVF_TANGENT_FRAME, {}});
    ASSERT_TRUE(r.ok);
    Lines l = Disassemble(r.tokens);
    EXPECT_EQ(Grep(l, "mad r0.xyz, v4").size(), 1u) << Join(l);
    EXPECT_EQ(Grep(l, "mad r0.xyz, v5").size(), 1u) << Join(l);
    EXPECT_EQ(Grep(l, "mad r1.xyz, v3").size(), 1u) << Join(l);
}

TEST(Dx9ShaderGen, UnhandledVectorSpaceReadsZeroWithAMessage) {
    LogCapture log;
    GenResult r = Generate({0, DX_FVF_XYZ | DX_FVF_NORMAL, {Word(8, 0), Word(10, 2)}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(log.Count("Unhandled vector / space combination 8, 0."), 1u);
    EXPECT_EQ(log.Count("Unhandled vector / space combination 10, 2."), 1u);
    Lines l = Disassemble(r.tokens);
    EXPECT_EQ(Grep(l, "mov oT0.xyz, c").size(), 1u) << Join(l);
    EXPECT_EQ(Grep(l, "def").size(), 1u);
    // Words from material files with a bad source or space: messages, no end.
    GenResult bad = Generate({0, DX_FVF_XYZ | DX_FVF_NORMAL, {Word(20), Word(13, 2), Word(0, 5, DX_TEXGEN_REFLECT)}});
    EXPECT_TRUE(bad.ok);
    EXPECT_EQ(log.Count("'coordIndex'"), 1u);
    EXPECT_EQ(log.Count("'space'"), 2u);
    EXPECT_EQ(MojoParse(bad.tokens, MOJOSHADER_PROFILE_GLSL, nullptr), "");
}

TEST(Dx9ShaderGen, HalfVectorInViewSpace) {
    GenResult r = Generate({0, DX_FVF_XYZ | DX_FVF_NORMAL, {Word(9, 2)}});
    Lines l = Disassemble(r.tokens);
    // The world half vector, then rotated by the three view rows and normalised.
    std::vector<u32> c = Constants(r);
    EXPECT_EQ(c, (std::vector<u32>{5, 3, 55, 15, 1}));
    auto h = Grep(l, "dp3 r");
    ASSERT_GE(h.size(), 6u);
}

TEST(Dx9ShaderGen, LightBindingsInOrderOfFirstUse) {
    GenResult r = Generate({DX_VSGEN_LIGHT_OUTPUT | 2 | (1 << 3), DX_FVF_XYZ | DX_FVF_NORMAL, {}});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(Constants(r), (std::vector<u32>{5, 6, 3, 15, 7, 16, 8, 31, 23}));
    // No lights with a normal: the ambient colour with alpha 1.
    r = Generate({DX_VSGEN_LIGHT_OUTPUT, DX_FVF_XYZ | DX_FVF_NORMAL, {}});
    Lines l = Disassemble(r.tokens);
    EXPECT_EQ(Grep(l, "mov oD0.xyz, r0").size(), 1u) << Join(l);
    EXPECT_EQ(Grep(l, "mov oD0.w, c").size(), 1u) << Join(l);
    EXPECT_EQ(Constants(r), (std::vector<u32>{5, 6}));
    // No normal: the vertex colour, or 1.0, whatever the light counts say.
    r = Generate({DX_VSGEN_LIGHT_OUTPUT | 3 | (2 << 3), DX_FVF_XYZ | DX_FVF_DIFFUSE, {}});
    EXPECT_EQ(Grep(Disassemble(r.tokens), "mov oD0, v6").size(), 1u);
    EXPECT_EQ(Constants(r), (std::vector<u32>{5}));
    r = Generate({DX_VSGEN_LIGHT_OUTPUT | 3, DX_FVF_XYZ, {}});
    EXPECT_EQ(Grep(Disassemble(r.tokens), "mov oD0, c4.x").size(), 1u);
}

TEST(Dx9ShaderGen, HalfLambertReplacesTheClamp) {
    GenResult plain = Generate({DX_VSGEN_LIGHT_OUTPUT | 1, DX_FVF_XYZ | DX_FVF_NORMAL, {}});
    GenResult half = Generate({DX_VSGEN_LIGHT_OUTPUT | 1 | DX_VSGEN_HALF_LAMBERT, DX_FVF_XYZ | DX_FVF_NORMAL, {}});
    EXPECT_EQ(Grep(Disassemble(plain.tokens), "max").size(), 1u);
    Lines h = Disassemble(half.tokens);
    EXPECT_EQ(Grep(h, "max").size(), 0u);
    EXPECT_EQ(Grep(h, "mad r2.x, r2.x, c").size(), 1u) << Join(h);
    EXPECT_EQ(Grep(h, "mul r2.x, r2.x, r2.x").size(), 1u) << Join(h);
}

TEST(Dx9ShaderGen, LightingSourcesSkipOrKeepLightZero) {
    const u32 fvf = DX_FVF_XYZ | DX_FVF_NORMAL;
    GenResult non = Generate({1, fvf, {Word(28)}});
    GenResult all = Generate({1, fvf, {Word(29)}});
    EXPECT_EQ(Constants(non), (std::vector<u32>{5, 6, 3}));
    EXPECT_EQ(Constants(all), (std::vector<u32>{5, 6, 3, 15, 7}));
}

TEST(Dx9ShaderGen, LinearHazeReadsTheViewPosition) {
    // The view position computed first (a view-space position output): the
    // haze reads its z and frees nothing.
    GenResult r = Generate({2 << DX_VSGEN_HAZE_SHIFT, DX_FVF_XYZ, {Word(12, 2), Word(26)}});
    ASSERT_TRUE(r.ok);
    Lines l = Disassemble(r.tokens);
    auto mad = Grep(l, "mad r1.w, r0.z");
    EXPECT_EQ(mad.size(), 1u) << Join(l);
    EXPECT_EQ(Grep(l, "dp4 r0.z").size(), 1u);  // the view position's, not a second depth
    // Without it: a depth of its own.
    r = Generate({2 << DX_VSGEN_HAZE_SHIFT, DX_FVF_XYZ, {Word(26)}});
    l = Disassemble(r.tokens);
    EXPECT_EQ(Grep(l, "dp4 r1.z, v0").size(), 1u) << Join(l);
    EXPECT_EQ(Constants(r), (std::vector<u32>{5, 60, 63, 4}));
}

TEST(Dx9ShaderGen, TextureCoordinateOutputs) {
    Lines l = Disassemble(Generate({0, DX_FVF_XYZ | 0x100, {Word(0)}}).tokens);
    EXPECT_EQ(Grep(l, "mov oT0.xy, v8").size(), 1u);
    l = Disassemble(Generate({0, DX_FVF_XYZ | 0x200, {Word(3)}}).tokens);
    EXPECT_EQ(Grep(l, "mov r0, c").size(), 1u) << Join(l);
    EXPECT_EQ(Grep(l, "mov oT0.xy, r0").size(), 1u);
    // Vectors are three components, four with "project", two after sphere mapping.
    l = Disassemble(Generate({0, DX_FVF_XYZ | DX_FVF_NORMAL,
                              {Word(11), Word(11, 0, DX_TEXGEN_PROJECT), Word(11, 0, DX_TEXGEN_MAP2D)}})
                        .tokens);
    EXPECT_EQ(Grep(l, "mov oT0.xyz, v3").size(), 1u) << Join(l);
    EXPECT_EQ(Grep(l, "mov oT1, v3").size(), 1u) << Join(l);
    EXPECT_EQ(Grep(l, "mov oT2.xy, r").size(), 1u) << Join(l);
    // Colour outputs take their own running index; an empty entry fills the
    // next texture-coordinate output, so no output is written twice.
    GenResult r = Generate({1 << DX_VSGEN_HAZE_SHIFT, DX_FVF_XYZ | DX_FVF_DIFFUSE,
                            {Word(26, 0, DX_TEXGEN_COLOR), Word(25, 0, DX_TEXGEN_COLOR), Word(25), DX_TEXGEN_EMPTY}});
    l = Disassemble(r.tokens);
    EXPECT_EQ(Grep(l, "mad oD0, ").size(), 0u);
    EXPECT_EQ(Grep(l, "mov oD0, r").size(), 1u) << Join(l);
    EXPECT_EQ(Grep(l, "mov oD1, v6").size(), 1u) << Join(l);
    EXPECT_EQ(Grep(l, "mov oT0.xy, v6").size(), 1u) << Join(l);
    EXPECT_EQ(Grep(l, "mov oT1.xy, c").size(), 1u) << Join(l);
    l = Disassemble(Generate({0, DX_FVF_XYZ | 0x100, {Word(25, 0, DX_TEXGEN_COLOR), DX_TEXGEN_EMPTY, Word(0)}}).tokens);
    EXPECT_EQ(Grep(l, "mov oT0.xy, c").size(), 1u) << Join(l);
    EXPECT_EQ(Grep(l, "mov oT1.xy, v8").size(), 1u) << Join(l);
}

TEST(Dx9ShaderGen, TextureTransformsOnlyOnCoordinateSets) {
    GenResult r = Generate({DX_VSGEN_TEX_TRANSFORM, DX_FVF_XYZ | DX_FVF_NORMAL | 0x200, {Word(1), Word(11), Word(0, 0, 0)}});
    EXPECT_EQ(Constants(r), (std::vector<u32>{5, 41, 42, 39, 40}));
    Lines l = Disassemble(r.tokens);
    EXPECT_EQ(Grep(l, "dp4 r1.x, r0, c4").size(), 1u) << Join(l);
}

TEST(Dx9ShaderGen, ShadowMapProjectionBindsFourRegistersEach) {
    GenResult r = Generate({0, DX_FVF_XYZ, {Word(30), Word(30)}});
    ASSERT_TRUE(r.ok);
    std::vector<u32> tokens;
    for (auto& b : r.bindings)
        if (b.constant >= DX_CONST_COUNT) {
            tokens.push_back(b.constant);
            EXPECT_EQ(b.registers >> 16, 1u);
        }
    EXPECT_EQ(tokens, (std::vector<u32>{0x3002B968, 0x3006FE89, 0x300B43AA, 0x300F88CB, 0x3002B968, 0x3006FE89,
                                        0x300B43AA, 0x300F88CB}));
    Lines l = Disassemble(r.tokens);
    EXPECT_EQ(Grep(l, "mov oT0, r").size(), 1u) << Join(l);
    EXPECT_EQ(Grep(l, "mov oT1, r").size(), 1u) << Join(l);
    // Rows that would reach the bones' register 64 fail the key, not the process.
    LogCapture log;
    std::vector<u32> many(DX_VS_TEXGEN_MAX, Word(30));
    r = Generate({DX_VSGEN_LIGHT_OUTPUT | 7 | (7 << 3), DX_FVF_XYZ | DX_FVF_NORMAL, many});
    EXPECT_FALSE(r.ok);
    EXPECT_GE(log.Count("overflow"), 1u);
}

TEST(Dx9ShaderGen, DepthKeepsTheClipPosition) {
    GenResult r = Generate({0, DX_FVF_XYZ, {Word(31)}});
    ASSERT_TRUE(r.ok);
    Lines l = Disassemble(r.tokens);
    EXPECT_EQ(Grep(l, "dp4 r0.w, v0, c3").size(), 1u) << Join(l);
    EXPECT_EQ(Grep(l, "mov oPos, r0").size(), 1u) << Join(l);
    EXPECT_EQ(Grep(l, "rcp r1.y, r0.w").size(), 1u) << Join(l);
    EXPECT_EQ(Grep(l, "mul r1.x, r0.z, r1.y").size(), 1u) << Join(l);
    // The same source written to a colour output keeps it too.
    r = Generate({0, DX_FVF_XYZ, {Word(31, 0, DX_TEXGEN_COLOR)}});
    EXPECT_EQ(Grep(Disassemble(r.tokens), "mov oPos, r0").size(), 1u);
}

TEST(Dx9ShaderGen, VegetationLiteralsAndBindings) {
    GenResult r = Generate({DX_VSGEN_VEGETATION, DX_FVF_XYZ | DX_FVF_NORMAL | DX_FVF_DIFFUSE, {}});
    ASSERT_TRUE(r.ok);
    Lines defs = Grep(Disassemble(r.tokens), "def");
    ASSERT_EQ(defs.size(), 4u);
    EXPECT_EQ(defs[0], "def c10, 1, 2, 2, 3");
    EXPECT_EQ(defs[1].substr(0, 25), "def c11, 0.000375, 0.5, 0");
    EXPECT_EQ(defs[2].substr(0, 13), "def c12, 100,");
    EXPECT_EQ(defs[3].substr(0, 16), "def c13, 0.19300");
    ASSERT_EQ(r.bindings.size(), 5u);
    EXPECT_EQ(Constants(r), (std::vector<u32>{59, 57, 58, 3, 5}));
    EXPECT_EQ(r.bindings[3].registers, 3u | (3u << 16));
    EXPECT_EQ(r.bindings[4].registers, 6u | (4u << 16));
    // Instanced: the origin from the instance rows, clip space through the
    // world position and the view-projection.
    r = Generate({DX_VSGEN_VEGETATION, DX_FVF_XYZ | DX_FVF_NORMAL | DX_FVF_DIFFUSE | DX_FVF_INSTANCED, {}});
    Lines l = Disassemble(r.tokens);
    EXPECT_EQ(Grep(l, "mov r1.x, v8.w").size(), 1u) << Join(l);
    EXPECT_EQ(Constants(r), (std::vector<u32>{59, 57, 58, 2}));
    // Skinned formats are not animated.
    r = Generate({DX_VSGEN_VEGETATION, DX_FVF_XYZB1 | DX_FVF_LASTBETA_COLOR | DX_FVF_DIFFUSE, {}});
    EXPECT_EQ(Constants(r), (std::vector<u32>{64, 2}));
}

TEST(Dx9ShaderGen, OutputsPastTheRegistersAreDropped) {
    LogCapture log;
    std::vector<u32> words(DX_VS_TEXGEN_MAX, Word(0));
    GenResult r = Generate({0, DX_FVF_XYZ | 0x100, words});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(MojoParse(r.tokens, MOJOSHADER_PROFILE_GLSL, nullptr), "");
    EXPECT_EQ(Grep(Disassemble(r.tokens), "mov oT").size(), 8u);
    EXPECT_EQ(log.Count("no texture-coordinate output left"), 2u);
}

// --- every shader of a table of keys parses back

std::vector<GenKey> KeyTable() {
    std::vector<GenKey> keys;
    const u32 formats[] = {
        DX_FVF_XYZ,
        DX_FVF_XYZ | DX_FVF_NORMAL | DX_FVF_DIFFUSE | 0x100,
        DX_FVF_XYZ | DX_FVF_NORMAL | DX_FVF_TANGENT | DX_FVF_BITANGENT | 0x200,
        DX_FVF_XYZ | DX_FVF_TANGENT_FRAME | DX_FVF_DIFFUSE | 0x100,
        DX_FVF_XYZB1 | DX_FVF_LASTBETA_COLOR | DX_FVF_NORMAL | 0x100,
        DX_FVF_XYZB1 | DX_FVF_LASTBETA_COLOR | DX_FVF_WEIGHTS | DX_FVF_NORMAL | DX_FVF_DIFFUSE | 0x100,
        DX_FVF_XYZ | DX_FVF_NORMAL | DX_FVF_DIFFUSE | 0x100 | DX_FVF_INSTANCED,
        DX_FVF_XYZ | DX_FVF_TANGENT_FRAME | DX_FVF_DIFFUSE | 0x300 | DX_FVF_INSTANCED,
    };
    const u32 flags[] = {
        0,
        DX_VSGEN_LIGHT_OUTPUT | 1,
        DX_VSGEN_LIGHT_OUTPUT | 3 | (2 << 3) | (1 << 6),
        DX_VSGEN_LIGHT_OUTPUT | 7 | (7 << 3) | (2 << 6) | DX_VSGEN_HALF_LAMBERT | DX_VSGEN_TEX_TRANSFORM,
        DX_VSGEN_VEGETATION | DX_VSGEN_LIGHT_OUTPUT | 2 | (1 << 6) | DX_VSGEN_TEX_TRANSFORM,
    };
    const std::vector<std::vector<u32>> texGens = {
        {},
        {Word(0), Word(1)},
        {Word(8, 3), Word(9, 1), Word(10, 0), Word(11, 2), Word(12, 3), Word(13, 3), Word(14, 3), Word(15, 1)},
        {Word(26, 0, DX_TEXGEN_COLOR), Word(27), Word(28), Word(29), Word(30), Word(31), DX_TEXGEN_EMPTY},
        {Word(0, 3, DX_TEXGEN_REFLECT), Word(8, 2, DX_TEXGEN_MAP2D), Word(15, 3, DX_TEXGEN_REFLECT | DX_TEXGEN_PROJECT),
         Word(8, 1), Word(9, 2), Word(10, 1), Word(11, 1), Word(12, 2), Word(25), Word(0)},
    };
    for (u32 f : formats)
        for (u32 g : flags)
            for (auto& t : texGens) keys.push_back({g, f, t, 20});
    return keys;
}

TEST(Dx9ShaderGen, EveryShaderOfTheKeyTableParses) {
    u32 refused = 0;
    for (const GenKey& k : KeyTable()) {
        GenResult r = Generate(k);
        SCOPED_TRACE(testing::Message() << std::hex << "flags 0x" << k.genFlags << " fvf 0x" << k.fvf << " texgens "
                                        << k.texGen.size());
        // (GLSL with relative addressing needs a constant table, which the GL
        // device adds: those shaders are translated in the GL tests.)
        EXPECT_EQ(MojoParse(r.tokens, MOJOSHADER_PROFILE_D3D, nullptr), "");
        EXPECT_EQ(MojoParse(r.tokens, MOJOSHADER_PROFILE_BYTECODE, nullptr), "");
        if ((k.fvf & DX_FVF_POSITION_MASK) != DX_FVF_XYZB1) {
            EXPECT_EQ(MojoParse(r.tokens, MOJOSHADER_PROFILE_GLSL, nullptr), "");
        }
        std::set<u32> regs;
        for (auto& b : r.bindings) {
            u32 first = b.registers & 0xFFFF, count = b.registers >> 16;
            if (b.constant == DX_CONST_BONES) {
                EXPECT_EQ(first, 64u);
                continue;
            }
            EXPECT_LE(first + count, 64u);
            for (u32 i = 0; i < count; ++i) EXPECT_TRUE(regs.insert(first + i).second) << "register shared";
        }
        if (!r.ok) {
            ++refused;
            continue;
        }
        // Only the twelve temporaries of vs_2_0.
        for (auto& line : Disassemble(r.tokens))
            for (size_t at = line.find(" r"); at != std::string::npos; at = line.find(" r", at + 1))
                EXPECT_LT(std::atoi(line.c_str() + at + 2), 12) << line;
    }
    // Only the largest keys are refused (and then reduced by the cache).
    EXPECT_LT(refused, KeyTable().size() / 4);
}

}  // namespace

namespace {

TEST(Dx9ShaderGen, KeysPastTheirLimitsAreRefusedNotFatal) {
    // The largest keys write more than 1024 tokens: the output grows.
    GenResult big = Generate({DX_VSGEN_LIGHT_OUTPUT | 7 | (7 << 3) | (1 << 6) | DX_VSGEN_TEX_TRANSFORM,
                              DX_FVF_XYZ | DX_FVF_TANGENT_FRAME | DX_FVF_DIFFUSE | 0x200,
                              {Word(0), Word(1, 3, DX_TEXGEN_REFLECT), Word(8, 1), Word(9, 1), Word(10, 1), Word(29),
                               Word(26, 0, DX_TEXGEN_COLOR), Word(15, 1), Word(31)}});
    EXPECT_GT(big.tokens.size(), 1024u);
    EXPECT_EQ(MojoParse(big.tokens, MOJOSHADER_PROFILE_GLSL, nullptr), "");
    LogCapture log;
    // More inputs than vs_2_0 reads.
    EXPECT_FALSE(Generate({0, DX_FVF_XYZ | 0x600 | DX_FVF_INSTANCED, {}}).ok);
    EXPECT_TRUE(Generate({0, DX_FVF_XYZ | 0x500 | DX_FVF_INSTANCED, {}}).ok);
    EXPECT_EQ(log.Count("more inputs than vs_2_0"), 1u);
    // Every cached vector at once with all lights: more temporaries than exist.
    std::vector<u32> words = {Word(8, 1), Word(8, 2), Word(9, 1), Word(9, 2), Word(10, 1),
                              Word(10, 0), Word(11, 2), Word(13, 3), Word(14, 3), Word(15, 1)};
    GenResult r = Generate({DX_VSGEN_LIGHT_OUTPUT | 7 | (7 << 3) | (1 << 6), DX_FVF_XYZB1 | DX_FVF_LASTBETA_COLOR |
                                                                               DX_FVF_WEIGHTS | DX_FVF_TANGENT_FRAME,
                            words});
    EXPECT_FALSE(r.ok);
}

}  // namespace
