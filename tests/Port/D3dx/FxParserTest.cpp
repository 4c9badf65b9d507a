// The effect-language front end: preprocessing with line tracking, the tree
// for every construct of the language, and errors with file and line.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "Port/D3dx/FxParser.h"

namespace {

// Feeds short effect sources to the parser and compares the result with exact text: either a dump
// of the syntax tree or the error message with its file and line. Most tests go through Parse,
// which bundles the success flag, the module and the errors, or through Dump, which also turns the
// module into text. Included files come from an in-memory map that records how it was called, so
// tests can check nesting and that opened files are closed again. Since the expected strings are
// exact, a change to the dump format or to the wording of an error has to be made here as well.
class MapInclude final : public IFxInclude {
public:
    std::map<std::string, std::string> files;
    std::vector<std::string> opened;
    std::vector<const void*> parents;
    int openCount = 0;

    // Name and parent are recorded before the lookup, so a failed open is logged too. On success
    // the caller gets a pointer straight into the map's string, without a copy, so that entry must
    // not change while a parse is using it. A missing name returns -1 and leaves openCount alone,
    // as no Close is due for it.
    i32 Open(FxIncludeType, const char* name, const void* parent, const void** data, u32* bytes) override {
        opened.push_back(name);
        parents.push_back(parent);
        auto f = files.find(name);
        if (f == files.end()) return -1;
        ++openCount;
        *data = f->second.data();
        *bytes = u32(f->second.size());
        return 0;
    }
    // The data belongs to the map, so there is nothing to free. Closing just balances the count,
    // which must be back at 0 after a parse.
    i32 Close(const void*) override {
        --openCount;
        return 0;
    }
};

struct Parsed {
    bool ok;
    FxModule module;
    std::string errors;
};

// Sources are parsed under the name main.fx, which is the prefix the expected errors carry. With
// the default arguments there is no include handler and no predefined macro.
Parsed Parse(const std::string& src, IFxInclude* include = nullptr, const FxDefine* defines = nullptr,
             u32 defineCount = 0) {
    Parsed p;
    p.ok = FxParse("main.fx", src.data(), src.size(), defines, defineCount, include, &p.module, &p.errors);
    return p;
}

// Uses EXPECT because googletest's ASSERT macros need a function that returns void. After a failed
// parse it reports the errors and still dumps the module, so the comparison in the caller fails as
// well.
std::string Dump(const std::string& src) {
    Parsed p = Parse(src);
    EXPECT_TRUE(p.ok) << p.errors;
    return FxDumpModule(p.module);
}

}  // namespace

TEST(FxParser, GlobalsWithSemanticsAnnotationsAndInitialisers) {
    const char* src =
        "float4x4 wvp : WORLDVIEWPROJECTION;\n"
        "uniform float4 tint : DIFFUSE < string UiName = \"Tint \" \"colour\"; float UiMin = -1; float UiMax = 2.5f; "
        "bool ColorPower = true; > = {1, 0.5, 0.25h, 1};\n"
        "static const float3 dirs[2] = {{1, 0, 0}, {0, 1, 0}};\n"
        "float a = 1, b : register(c7) = 2;\n"
        "string TexGen_ < string TexGen[2] = {\"texCoord0\", \"normal_View_reflect\"}; > = \"x\";\n"
        "vector<float, 3> v3; matrix<half, 3, 2> m32; vector vd; matrix md; dword flags = 0x1Fu; half h = 1.5e-1;\n";
    // The dump shows normalised forms. Adjacent strings are joined, "float a = 1, b" becomes two
    // variables, vector<float, 3> becomes float3, and bare vector and matrix become float4 and
    // float4x4. The type dword turns into uint and 0x1Fu into 31u, while the suffixes f and h are
    // kept.
    EXPECT_EQ(Dump(src),
              "var float4x4 wvp : WORLDVIEWPROJECTION\n"
              "var uniform float4 tint : DIFFUSE <string UiName = \"Tint colour\"; float UiMin = (neg 1); float UiMax "
              "= 2.5f; bool ColorPower = true> = {1 0.5 0.25h 1}\n"
              "var static const float3 dirs[2] = {{1 0 0} {0 1 0}}\n"
              "var float a = 1\n"
              "var float b : register(c7) = 2\n"
              "var string TexGen_ <string TexGen[2] = {\"texCoord0\" \"normal_View_reflect\"}> = \"x\"\n"
              "var float3 v3\n"
              "var half3x2 m32\n"
              "var float4 vd\n"
              "var float4x4 md\n"
              "var uint flags = 31u\n"
              "var half h = 0.15\n");
}

TEST(FxParser, TexturesSamplersAndStateBlocks) {
    const char* src =
        "texture baseTex < string ResourceName = \"base.dds\"; string TexGen[1] = {\"texCoord0\"}; >;\n"
        "Texture2D t2; textureCUBE envTex : ENVIRONMENT; TextureCube envTex2;\n"
        "sampler baseSampler < string Texture = \"baseTex\"; > = sampler_state {\n"
        "  Texture = <baseTex>; MinFilter = Linear; MagFilter = LINEAR; MipFilter = None;\n"
        "  AddressU = Wrap; AddressV = Clamp; MipMapLodBias = -0.5; MaxAnisotropy = 4; BorderColor = 0xFF00FF00;\n"
        "};\n"
        "sampler2D s2 = sampler_state { Texture = (baseTex); };\n"
        "samplerCUBE sc;\n";
    // Type keywords come out in one spelling, so TextureCube is printed as textureCUBE, but state
    // values keep theirs, as Linear and LINEAR show. A texture in angle brackets stays <baseTex>,
    // whereas round brackets are plain grouping and vanish. 0xFF00FF00 is printed in decimal as
    // 4278255360.
    EXPECT_EQ(Dump(src),
              "var texture baseTex <string ResourceName = \"base.dds\"; string TexGen[1] = {\"texCoord0\"}>\n"
              "var texture2D t2\n"
              "var textureCUBE envTex : ENVIRONMENT\n"
              "var textureCUBE envTex2\n"
              "var sampler baseSampler <string Texture = \"baseTex\"> = (sampler_state (Texture <baseTex>) "
              "(MinFilter Linear) (MagFilter LINEAR) (MipFilter None) (AddressU Wrap) (AddressV Clamp) "
              "(MipMapLodBias (neg 0.5)) (MaxAnisotropy 4) (BorderColor 4278255360))\n"
              "var sampler2D s2 = (sampler_state (Texture baseTex))\n"
              "var samplerCUBE sc\n");
}

TEST(FxParser, TechniquesPassesStatesAndShaders) {
    const char* src =
        "float4 ps(float2 uv : TEXCOORD0) : COLOR { return uv.xyxy; }\n"
        "technique h_base < string Name = \"x\"; >\n"
        "{\n"
        "  pass p0 < bool AutoGenVS = true; string psC0 = \"tint\"; >\n"
        "  {\n"
        "    ZEnable = true; ZWriteEnable = FALSE; CullMode = None; SrcBlend = SrcAlpha;\n"
        "    ColorWriteEnable = Red | Green; Sampler[0] = (baseSampler); Texture[1] = <baseTex>;\n"
        "    VertexShaderConstant4[4] = <wvp>;\n"
        "    VertexShader = NULL;\n"
        "    PixelShader = compile ps_2_0 ps(1, float2(0, 1));\n"
        "  }\n"
        "  pass { PixelShader = asm {\n"
        "      ps_2_0\n"
        "      def c1, 1.0, -0.5, 0, 1 // comment\n"
        "      dcl_2d s0\n"
        "      dcl t0.xy\n"
        "      texld r0, t0, s0\n"
        "      mad r0.xyz, r0, c0, -c1.y\n"
        "      mov oC0, r0\n"
        "    };\n"
        "  }\n"
        "}\n"
        "technique9 { pass p { } }\n";
    // Calls Parse and not Dump because the checks at the end also look into the tree for source
    // positions.
    Parsed p = Parse(src);
    ASSERT_TRUE(p.ok) << p.errors;
    // Assembly is kept as text: tokens are separated by single spaces, lines end in a newline and
    // the comment after def is dropped. "-0.5" therefore reads "- 0.5" and "t0.xy" reads "t0 .
    // xy". A technique or pass without a name has an empty one, which leaves a space at the end of
    // its line.
    EXPECT_EQ(FxDumpModule(p.module),
              "func float4 ps(float2 uv : TEXCOORD0) : COLOR\n"
              "  {\n"
              "    return (. uv xyxy)\n"
              "  }\n"
              "technique h_base <string Name = \"x\">\n"
              "  pass p0 <bool AutoGenVS = true; string psC0 = \"tint\">\n"
              "    ZEnable = true\n"
              "    ZWriteEnable = FALSE\n"
              "    CullMode = None\n"
              "    SrcBlend = SrcAlpha\n"
              "    ColorWriteEnable = (| Red Green)\n"
              "    Sampler[0] = baseSampler\n"
              "    Texture[1] = <baseTex>\n"
              "    VertexShaderConstant4[4] = <wvp>\n"
              "    VertexShader = NULL\n"
              "    PixelShader = (compile ps_2_0 ps 1 (float2 0 1))\n"
              "  pass \n"
              "    PixelShader = (asm \"ps_2_0\\ndef c1 , 1.0 , - 0.5 , 0 , 1\\ndcl_2d s0\\ndcl t0 . xy\\n"
              "texld r0 , t0 , s0\\nmad r0 . xyz , r0 , c0 , - c1 . y\\nmov oC0 , r0\\n\")\n"
              "technique \n"
              "  pass p\n");
    // Each assembly line remembers where it was written.
    const FxExpr& asmExpr = *p.module.techniques[0]->passes[1]->states[0]->value;
    ASSERT_EQ(asmExpr.asmLines.size(), 7u);
    EXPECT_EQ(asmExpr.asmLines[0].line, 13u);
    EXPECT_EQ(asmExpr.asmLines[6].line, 19u);
    EXPECT_EQ(p.module.techniques[0]->passes[0]->loc.line, 4u);
}

// Only type names must be known to the parser. wvp and s0 are never declared here, yet the valid
// form parses.
TEST(FxParser, FunctionBodiesWithEveryStatement) {
    const char* src =
        "struct VsOut { float4 pos : POSITION; float2 uv[2] : TEXCOORD0; linear float4 col : COLOR0; };\n"
        "typedef float4 colour;\n"
        "VsOut vs(in float4 p : POSITION, out float fog : FOG, inout float3 n, uniform float s = 2, void_t w)\n"
        "{\n"
        "  VsOut o = (VsOut)0;\n"
        "  colour c = float4(p.xyz * s, 1), d;\n"
        "  int i, j = 3;\n"
        "  [unroll] for (i = 0; i < 4; i++) { c.x += i; if (i == 2) break; else continue; }\n"
        "  for (int k = 0; ; ++k) { if (k > 3) break; }\n"
        "  [loop] while (j > 0) j -= 1;\n"
        "  do { j++; } while (j < 2 && !false || j == 7);\n"
        "  o.uv[1] = p.xy; o.pos = mul(p, wvp)[0] > 1 ? -p : +p;\n"
        "  c = (float3x3)wvp, c; c.rgb *= 2; c >>= 1; c <<= 1; c &= 1; c |= 2; c ^= 3; c %= 4; c /= 5;\n"
        "  fog = tex2D(s0, o.uv[0]).a * ~j % 3 - (j << 2) + (j >> 1) & 3 | 4 ^ 5;\n"
        "  if (fog < 0.5f && fog >= 0 || fog <= 1 && fog != 2) discard;\n"
        "  ;\n"
        "  { return o; }\n"
        "}\n"
        "float f(void);\n";
    // void_t is unknown: first check that it is refused, then parse the valid form.
    Parsed bad = Parse(src);
    EXPECT_FALSE(bad.ok);
    // The function head is on the third source line, after the struct and the typedef.
    EXPECT_EQ(bad.errors, "main.fx(3): error: unexpected 'void_t', expected a parameter type\n");

    std::string good = src;
    // Removes just the bad parameter and its comma, so the rest of the source is the same in both
    // parses.
    good.replace(good.find(", void_t w"), std::strlen(", void_t w"), "");
    // Operators are printed in prefix form, which makes precedence visible. In the fog line * and
    // % group from the left, then - and +, then &, then ^, and | comes last, so "3 | 4 ^ 5" ends
    // as an or with (^ 4 5) on its right. The typedef colour is resolved to float4, inout is
    // printed as "in out", and a for loop shows condition and step in its head, with the
    // initialiser as the first line below. A missing condition is printed as "-".
    EXPECT_EQ(Dump(good),
              "struct VsOut\n"
              "  float4 pos : POSITION\n"
              "  float2 uv[2] : TEXCOORD0\n"
              "  linear float4 col : COLOR0\n"
              "typedef float4 colour\n"
              "func VsOut vs(in float4 p : POSITION, out float fog : FOG, in out float3 n, uniform float s = 2)\n"
              "  {\n"
              "    decl VsOut o = (cast VsOut 0)\n"
              "    decl float4 c = (float4 (* (. p xyz) s) 1)\n"
              "    decl float4 d\n"
              "    decl int i\n"
              "    decl int j = 3\n"
              "    [unroll] for (< i 4) step (post++ i)\n"
              "      (= i 0)\n"
              "      {\n"
              "        (+= (. c x) i)\n"
              "        if (== i 2)\n"
              "          break\n"
              "        else\n"
              "          continue\n"
              "      }\n"
              "    for - step (pre++ k)\n"
              "      decl int k = 0\n"
              "      {\n"
              "        if (> k 3)\n"
              "          break\n"
              "      }\n"
              "    [loop] while (> j 0)\n"
              "      (-= j 1)\n"
              "    do-while (|| (&& (< j 2) (! false)) (== j 7))\n"
              "      {\n"
              "        (post++ j)\n"
              "      }\n"
              "    (= ([] (. o uv) 1) (. p xy))\n"
              "    (= (. o pos) (? (> ([] (call mul p wvp) 0) 1) (neg p) (plus p)))\n"
              "    (, (= c (cast float3x3 wvp)) c)\n"
              "    (*= (. c rgb) 2)\n"
              "    (>>= c 1)\n"
              "    (<<= c 1)\n"
              "    (&= c 1)\n"
              "    (|= c 2)\n"
              "    (^= c 3)\n"
              "    (%= c 4)\n"
              "    (/= c 5)\n"
              "    (= fog (| (& (+ (- (% (* (. (call tex2D s0 ([] (. o uv) 0)) a) (~ j)) 3) (<< j 2)) (>> j 1)) 3) "
              "(^ 4 5)))\n"
              "    if (|| (&& (< fog 0.5f) (>= fog 0)) (&& (<= fog 1) (!= fog 2)))\n"
              "      discard\n"
              "    ;\n"
              "    {\n"
              "      return o\n"
              "    }\n"
              "  }\n"
              "func float f()\n");
}

TEST(FxParser, AnnotationCloseMergedWithEquals) {
    // "<...>={...}" lexes ">=": the annotation list still closes.
    EXPECT_EQ(Dump("float4 c <string UIName=\"c\";>={1,2,3,4};\n"),
              "var float4 c <string UIName = \"c\"> = {1 2 3 4}\n");
}

TEST(FxParser, PreprocessorDefinesIncludesAndLines) {
    MapInclude include;
    // The fourth line is broken on purpose, for the first of the two parses.
    include.files["common.fxh"] = "#define SCALE 2\n\nfloat4 fromInclude : DIFFUSE;\nfloat broken = ;\n";
    // QUALITY is 3, so the #if below holds. MAYA has a null value, yet must still count as
    // defined.
    FxDefine defines[] = {{"QUALITY", "3"}, {"MAYA", nullptr}};
    // SCALE_LATER is an identifier of its own and must not be expanded as SCALE. The last line
    // does use SCALE, which proves that a macro from the included file stays defined after the
    // #include.
    const char* src =
        "#if QUALITY > 2 && defined(MAYA)\n"
        "float q = QUALITY * SCALE_LATER;\n"
        "#endif\n"
        "#include \"common.fxh\"\n"
        "float after = SCALE;\n";
    Parsed p = Parse(src, &include, defines, 2);
    EXPECT_FALSE(p.ok);
    // The error is in the included file, on its own line 4.
    EXPECT_EQ(p.errors, "common.fxh(4): error: unexpected ';', expected an expression\n");
    // The parse failed inside the included file, and that file must have been closed all the same.
    EXPECT_EQ(include.openCount, 0);
    ASSERT_EQ(include.opened.size(), 1u);
    // An include written in the main source has a null parent.
    EXPECT_EQ(include.parents[0], nullptr);

    // Replaces the text under the same name, now without the bad line. This is fine between
    // parses, when no pointer into the old string is in use.
    include.files["common.fxh"] = "#define SCALE 2\n\nfloat4 fromInclude : DIFFUSE;\n";
    p = Parse(src, &include, defines, 2);
    ASSERT_TRUE(p.ok) << p.errors;
    EXPECT_EQ(FxDumpModule(p.module),
              "var float q = (* 3 SCALE_LATER)\n"
              "var float4 fromInclude : DIFFUSE\n"
              "var float after = 2\n");
    // The file list holds the main source at index 0 and the included file at index 1, and
    // loc.file is an index into it.
    ASSERT_EQ(p.module.files.size(), 2u);
    EXPECT_EQ(p.module.files[1], "common.fxh");
    EXPECT_EQ(p.module.variables[0]->loc.line, 2u);
    EXPECT_EQ(p.module.variables[1]->loc.file, 1u);
    EXPECT_EQ(p.module.variables[1]->loc.line, 3u);
    EXPECT_EQ(p.module.variables[2]->loc.file, 0u);
    EXPECT_EQ(p.module.variables[2]->loc.line, 5u);
    EXPECT_EQ(include.openCount, 0);
}

TEST(FxParser, NestedIncludesGetTheirParentsData) {
    MapInclude include;
    include.files["a.fxh"] = "#include \"b.fxh\"\nfloat a;\n";
    include.files["b.fxh"] = "float b;\n";
    Parsed p = Parse("#include \"a.fxh\"\nfloat m;\n", &include);
    ASSERT_TRUE(p.ok) << p.errors;
    ASSERT_EQ(include.opened.size(), 2u);
    EXPECT_EQ(include.opened[1], "b.fxh");
    // The parent of b.fxh must be the very pointer that Open returned for a.fxh, not a copy of its
    // text. The comparison works because the map's string has not been touched since.
    EXPECT_EQ(include.parents[1], include.files["a.fxh"].data());
    // Declarations follow the order of the expanded text: b comes first because a.fxh includes it
    // above its own variable.
    EXPECT_EQ(FxDumpModule(p.module), "var float b\nvar float a\nvar float m\n");
    EXPECT_EQ(include.openCount, 0);
}

TEST(FxParser, IncludeWithoutHandlerOrMissingFileFails) {
    // The directive's own line, and the file it names.
    Parsed p = Parse("#include \"x.fxh\"\nfloat a;\n");
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.errors, "main.fx(1): error: cannot open include file 'x.fxh'\n");
    MapInclude include;
    p = Parse("\n#include \"missing.fxh\"\n", &include);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.errors, "main.fx(2): error: cannot open include file 'missing.fxh'\n");
}

TEST(FxParser, ErrorsNameFileAndLine) {
    struct Case {
        const char* src;
        const char* error;
    } cases[] = {
        {"float a\nfloat b;", "main.fx(2): error: unexpected 'float', expected ';'\n"},
        {"float4 x = {1, 2;\n", "main.fx(1): error: unexpected ';', expected '}'\n"},
        {"\n\nfloat f() { return 1 }\n", "main.fx(3): error: unexpected '}', expected ';'\n"},
        {"float a[0];", "main.fx(1): error: array size must be a constant integer from 1 to 65536\n"},
        {"float a[n];", "main.fx(1): error: array size must be a constant integer from 1 to 65536\n"},
        {"technique t { pass p { ZEnable = ; } }", "main.fx(1): error: unexpected ';', expected an expression\n"},
        {"technique t { pass p { Sampler[x] = 1; } }",
         "main.fx(1): error: state index must be a constant integer from 0 to 65535\n"},
        {"technique t { pass p { PixelShader = asm { ps_2_0\n mov oC0, c0\n", 
         "main.fx(2): error: unexpected end of file, expected '}' closing the asm block\n"},
        {"float a = 1 $ 2;", "main.fx(1): error: unexpected '$'\n"},
        {"float a = \"open;\n", "main.fx(1): error: unexpected '\"'\n"},
        {"struct S { float a; }; struct S { float b; };", "main.fx(1): error: struct 'S' is already defined\n"},
        {"float4 v = vector<float, 5>(1);", "main.fx(1): error: unexpected '5', expected a dimension from 1 to 4\n"},
        {"float a = 99999999999999999999999;", "main.fx(1): error: integer constant too large\n"},
        {"technique t { float a; }", "main.fx(1): error: unexpected 'float', expected 'pass' or '}'\n"},
        {"float4 c : register(q);", "main.fx(1): error: bad register 'q'\n"},
        {"float f() { if (1) }", "main.fx(1): error: unexpected '}', expected an expression\n"},
        {"#error stop here\n", nullptr},  // a preprocessor error, in MojoShader's words
        {"#if 1\nfloat a;\n", nullptr},
    };
    for (const Case& c : cases) {
        Parsed p = Parse(c.src);
        EXPECT_FALSE(p.ok) << c.src;
        if (c.error)
            EXPECT_EQ(p.errors, c.error) << c.src;
        else
            EXPECT_EQ(p.errors.rfind("main.fx(", 0), 0u) << c.src << " -> " << p.errors;
    }
}

// Builds sources nested 5000 levels deep in several ways, since brackets, blocks, unary operators,
// assignments and initialiser lists can each nest. Without a limit, a parser that calls itself for
// each level could run out of stack.
TEST(FxParser, DeepNestingIsAnErrorNotACrash) {
    std::string deep = "float a = " + std::string(5000, '(') + "1" + std::string(5000, ')') + ";";
    Parsed p = Parse(deep);
    EXPECT_FALSE(p.ok);
    EXPECT_NE(p.errors.find("nesting too deep"), std::string::npos);
    // Empty blocks inside one another, so statement nesting is tested without any expression.
    std::string blocks = "void f() " + std::string(5000, '{') + std::string(5000, '}');
    p = Parse(blocks);
    EXPECT_FALSE(p.ok);
    EXPECT_NE(p.errors.find("nesting too deep"), std::string::npos);
    // From here on the checks ask just for failure, not for a particular message.
    std::string unary = "float a = " + std::string(5000, '-') + "1;";
    p = Parse(unary);
    EXPECT_FALSE(p.ok);
    // Builds a = a = a and so on. There are no brackets, but assignment groups to the right, so
    // every further "= a" lies one level deeper. The name a being undeclared is no reason for the
    // failure, as undeclared names parse elsewhere.
    std::string assigns = "void f() { a";
    for (int i = 0; i < 5000; ++i) assigns += " = a";
    p = Parse(assigns + "; }");
    EXPECT_FALSE(p.ok);
    std::string lists = "float a = " + std::string(5000, '{') + "1" + std::string(5000, '}') + ";";
    p = Parse(lists);
    EXPECT_FALSE(p.ok);
    // Reasonable depth still parses.
    std::string fine = "float a = " + std::string(60, '(') + "1" + std::string(60, ')') + ";";
    EXPECT_TRUE(Parse(fine).ok);
}

TEST(FxParser, LineDirectivesAndPragmas) {
    Parsed p = Parse("#pragma pack_matrix(row_major)\nfloat a;\n#line 40\nfloat b;\nfloat c = ;\n");
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.errors, "main.fx(41): error: unexpected ';', expected an expression\n");
}

TEST(FxParser, TextWithoutPreprocessingCountsLines) {
    FxModule m;
    std::string errors;
    const char* text = "// c\n/* a\n b */ float a;\n\nfloat b = ;";
    EXPECT_FALSE(FxParseText("raw.fx", text, std::strlen(text), &m, &errors));
    EXPECT_EQ(errors, "raw.fx(5): error: unexpected ';', expected an expression\n");
}

// Characters outside ASCII must come through unchanged in the source name, the include name and a
// string literal. FxParse is called directly because Parse has a fixed source name. The length
// passed is src.size(), which counts bytes and not characters.
TEST(FxParser, NamesOutsideAscii) {
    MapInclude include;
    include.files["Ünïcode ✓.fxh"] = "float fromUnicode;\n";
    Parsed p;
    std::string src = "#include \"Ünïcode ✓.fxh\"\nstring s = \"grün ✓\";\nfloat x = ;\n";
    p.ok = FxParse("Ordner/Schätzung.fx", src.data(), src.size(), nullptr, 0, &include, &p.module, &p.errors);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.errors, "Ordner/Schätzung.fx(3): error: unexpected ';', expected an expression\n");
    // Cuts off the faulty third line, so the rest should parse.
    src.resize(src.find("float x"));
    // Module and error string are the ones already used by the failed parse. The dump below
    // expects each variable once, so nothing from the first run may remain in the module.
    p.ok = FxParse("Ordner/Schätzung.fx", src.data(), src.size(), nullptr, 0, &include, &p.module, &p.errors);
    ASSERT_TRUE(p.ok) << p.errors;
    EXPECT_EQ(FxDumpModule(p.module), "var float fromUnicode\nvar string s = \"grün ✓\"\n");
}
