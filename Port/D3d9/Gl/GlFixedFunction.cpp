// Fixed-function texture stages to GLSL.
#include "Port/D3d9/Gl/GlFixedFunction.h"

#include <cstdio>
#include <cstring>

#include "Port/D3d9/D3d9.h"

// Compares raw bytes, any padding included, so keys must be filled over zeroed memory for equal
// settings to match.
bool GlFfKey::operator==(const GlFfKey& o) const { return std::memcmp(this, &o, sizeof *this) == 0; }

// Mixes in the same bytes that operator== compares, so equal keys hash alike. A new field takes
// part in both without a change here.
size_t GlFfKeyHash::operator()(const GlFfKey& k) const {
    const u8* p = reinterpret_cast<const u8*>(&k);
    u64 h = 1469598103934665603ull;
    for (size_t i = 0; i < sizeof k; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return size_t(h);
}

namespace {

// Builds the GLSL text of one stage argument. D9TA_TEXTURE with both modifiers at stage 1 grows
// from "tex1" to "vec4(tex1.a)" to "(vec4(1.0) - vec4(tex1.a))", and ends in ".rgb" or ".a".
std::string Arg(u32 arg, u32 stage, bool alpha) {
    std::string v;
    switch (arg & D9TA_SELECTMASK) {
    case D9TA_DIFFUSE: v = "diffuse"; break;
    case D9TA_CURRENT: v = "current"; break;
    case D9TA_TEXTURE: v = "tex" + std::to_string(stage); break;
    case D9TA_TFACTOR: v = "d9_tfactor"; break;
    case D9TA_SPECULAR: v = "specular"; break;
    case D9TA_TEMP: v = "temp"; break;
    default: v = "vec4(0.0)"; break;
    }
    // Replication comes before the complement, so that both together give one minus alpha. The
    // channel suffix goes on last because both steps work on a whole vec4.
    if (arg & D9TA_ALPHAREPLICATE) v = "vec4(" + v + ".a)";
    if (arg & D9TA_COMPLEMENT) v = "(vec4(1.0) - " + v + ")";
    return v + (alpha ? ".a" : ".rgb");
}

// One operation on one channel set; "sel" is ".rgb" or ".a".
std::string Op(u32 op, const std::string& a1, const std::string& a2, u32 stage, const char* sel) {
    std::string tex = "tex" + std::to_string(stage);
    std::string cur = std::string("current") + sel;
    switch (op) {
    case D9TOP_SELECTARG1: return a1;
    case D9TOP_SELECTARG2: return a2;
    // The arguments need no brackets: Arg returns a name or bracketed term with a suffix. Results
    // may leave 0 to 1 here; the stage clamps them.
    case D9TOP_MODULATE: return a1 + " * " + a2;
    case D9TOP_MODULATE2X: return "2.0 * " + a1 + " * " + a2;
    case D9TOP_MODULATE4X: return "4.0 * " + a1 + " * " + a2;
    case D9TOP_ADD: return a1 + " + " + a2;
    case D9TOP_ADDSIGNED: return a1 + " + " + a2 + " - 0.5";
    case D9TOP_SUBTRACT: return a1 + " - " + a2;
    // The sum less the product: 0.5 and 0.5 give 0.75, and inputs within 0 to 1 never exceed 1.
    case D9TOP_ADDSMOOTH: return a1 + " + " + a2 + " * (1.0 - " + a1 + ")";
    // mix takes its second value at factor 1, so argument 1 is passed second to show fully at
    // alpha 1.
    case D9TOP_BLENDDIFFUSEALPHA: return "mix(" + a2 + ", " + a1 + ", diffuse.a)";
    case D9TOP_BLENDTEXTUREALPHA: return "mix(" + a2 + ", " + a1 + ", " + tex + ".a)";
    case D9TOP_BLENDFACTORALPHA: return "mix(" + a2 + ", " + a1 + ", d9_tfactor.a)";
    // Argument 1 is taken as already multiplied by its alpha, so only argument 2 is scaled.
    case D9TOP_BLENDTEXTUREALPHAPM: return a1 + " + " + a2 + " * (1.0 - " + tex + ".a)";
    case D9TOP_BLENDCURRENTALPHA: return "mix(" + a2 + ", " + a1 + ", current.a)";
    default: return cur;  // BUMPENVMAP and unknown operations pass the current value on
    }
}

}  // namespace

// Takes the render states indexed by D9RS_ number. 0 means no fog; a table mode between D9FOG_EXP
// and D9FOG_LINEAR wins, and any other value falls to vertex fog.
u32 GlFogMode(const u32* rs) {
    if (!rs[D9RS_FOGENABLE]) return 0;
    u32 mode = rs[D9RS_FOGTABLEMODE];
    return mode >= D9FOG_EXP && mode <= D9FOG_LINEAR ? mode : GLFOG_VERTEX;
}

// `color` is pasted in as text and assigned to, so it must name a variable. Each component picks
// its own branch: 0.001 takes the linear one and gives 0.01292, 0.5 takes the power and gives
// about 0.735. Alpha is untouched.
std::string GlSrgbWriteCode(const char* color) {
    std::string c = color;
    return "  {\n    vec3 l = clamp(" + c + ".rgb, 0.0, 1.0);\n" +
           "    " + c + ".rgb = mix(l * 12.92, 1.055 * pow(l, vec3(1.0 / 2.4)) - 0.055, step(vec3(0.0031308), l));\n  }\n";
}

// Wraps `body` in main. The body must leave gl_Position in D3D's orientation, as y is mirrored
// after it; the offset is multiplied by w so that the perspective divide cancels it out. The
// d9_decl and d9_extra marks are plain GLSL comments, valid even if nothing replaces them.
std::string GlVertexEpilogue(const std::string& body, bool plain) {
    // Neither points nor clip planes: no point size and no clip vertex to write
    // (and the points' step below is 0).
    if (plain)
        return "uniform vec4 d9_posFix;\n/*d9_decl*/\n"
               "void main() {\n  gl_FogFragCoord = 1.0;\n  /*d9_extra*/\n  " + body +
               "  gl_Position.y = -gl_Position.y;\n"
               "  gl_Position.xy += d9_posFix.xy * gl_Position.w;\n}\n";
    // Point size and fog get defaults before the body, so a body that writes neither still gives
    // defined values, and the clamp follows so that it covers either source. The clip vertex is
    // taken before y is mirrored, so clip planes see D3D's orientation.
    return "uniform vec4 d9_posFix;\nuniform vec4 d9_point;\n/*d9_decl*/\n"
           "void main() {\n  gl_PointSize = d9_point.x;\n  gl_FogFragCoord = 1.0;\n  /*d9_extra*/\n  " + body +
           "  gl_PointSize = clamp(gl_PointSize, d9_point.y, d9_point.z);\n"
           "  gl_ClipVertex = gl_Position;\n  gl_Position.y = -gl_Position.y;\n"
           "  gl_Position.xy += d9_posFix.xy * gl_Position.w;\n"
           // Points of even size centred on a pixel corner put pixel centres on
           // their edges: a 1/128 pixel step up and left gives D3D's top-left rule.
           "  gl_Position.xy -= d9_point.w * d9_posFix.xy * (gl_Position.w / 64.0);\n}\n";
}

// Here f is the share of the colour that remains, 1 meaning no fog. Depth is the reciprocal of
// gl_FragCoord.w. Linear fog from 10 to 50 at depth 20 gives (50 - 20) / 40 = 0.75; an equal start
// and end give 1 instead of dividing by zero.
std::string GlFogCode(u32 mode, const char* color) {
    if (!mode) return "";
    std::string c = color;
    std::string s = "  {\n    float d = 1.0 / gl_FragCoord.w;\n    float f;\n";
    if (mode == GLFOG_VERTEX)
        s += "    f = gl_FogFragCoord;\n";
    else if (mode == D9FOG_LINEAR)
        s += "    f = d9_fog.y != d9_fog.x ? (d9_fog.y - d) / (d9_fog.y - d9_fog.x) : 1.0;\n";
    else if (mode == D9FOG_EXP)
        s += "    f = exp(-d9_fog.z * d);\n";
    else
        s += "    f = exp(-(d9_fog.z * d) * (d9_fog.z * d));\n";
    // The clamp matters for linear fog, whose factor passes 1 before the start and falls below 0
    // beyond the end. Alpha is left alone, so the alpha test is not affected by fog.
    s += "    " + c + ".rgb = mix(d9_fogColor.rgb, " + c + ".rgb, clamp(f, 0.0, 1.0));\n  }\n";
    return s;
}

// Returns the condition under which the pixel stays. The value is rounded to a whole step of 0 to
// 255 (0.5 becomes 128), so d9_alphaRef must be on that scale, and equality tests work.
std::string GlAlphaTestCondition(u32 func, const char* value) {
    std::string a = std::string("floor(clamp(") + value + ", 0.0, 1.0) * 255.0 + 0.5)";
    switch (func) {
    case D9CMP_NEVER: return "false";
    case D9CMP_LESS: return a + " < d9_alphaRef";
    case D9CMP_EQUAL: return a + " == d9_alphaRef";
    case D9CMP_LESSEQUAL: return a + " <= d9_alphaRef";
    case D9CMP_GREATER: return a + " > d9_alphaRef";
    case D9CMP_NOTEQUAL: return a + " != d9_alphaRef";
    case D9CMP_GREATEREQUAL: return a + " >= d9_alphaRef";
    default: return "true";
    }
}

// Writes the stages as straight-line code, each reading the `current` its predecessor left; then
// come specular, fog, sRGB encoding and the alpha test, in that order. stageCount must not exceed
// the eight samplers declared.
std::string GlFfFragmentSource(const GlFfKey& key) {
    std::string s = "#version 130\n";
    for (u32 i = 0; i < 8; ++i)
        s += std::string("uniform ") + ((key.stages[i].flags & GLFF_CUBE) ? "samplerCube" : "sampler2D") + " d9_s" +
             std::to_string(i) + ";\n";
    s += "uniform vec4 d9_tfactor;\nuniform float d9_alphaRef;\nuniform mat2 d9_bump[8];\n";
    s += "uniform vec4 d9_fog;\nuniform vec4 d9_fogColor;\n";
    s += "void main() {\n  vec4 diffuse = gl_Color;\n  vec4 specular = gl_SecondaryColor;\n";
    s += "  vec4 current = diffuse;\n  vec4 temp = vec4(0.0);\n  vec2 bumpOffset = vec2(0.0);\n";
    for (u32 i = 0; i < key.stageCount; ++i) {
        const GlFfStage& st = key.stages[i];
        std::string n = std::to_string(i);
        // The mask keeps the index within the eight coordinate sets and drops higher bits.
        std::string coord = "gl_TexCoord[" + std::to_string(st.texCoord & 7) + "]";
        if (!(st.flags & GLFF_TEXTURE)) {
            s += "  vec4 tex" + n + " = vec4(0.0, 0.0, 0.0, 1.0);\n";
        } else if (st.flags & GLFF_CUBE) {
            s += "  vec4 tex" + n + " = texture(d9_s" + n + ", " + coord + ".xyz);\n";
        } else if (st.flags & GLFF_PROJECTED) {
            // textureProj divides by w, so the bump offset is multiplied by w first and comes out
            // of the division unchanged.
            s += "  vec4 tex" + n + " = textureProj(d9_s" + n + ", vec4(" + coord + ".xy + bumpOffset * " + coord +
                 ".w, 0.0, " + coord + ".w));\n";
        } else {
            s += "  vec4 tex" + n + " = texture(d9_s" + n + ", " + coord + ".xy + bumpOffset);\n";
        }
        // Cleared after this stage has sampled and before it may set a new offset, so an offset
        // moves one following stage only.
        s += "  bumpOffset = vec2(0.0);\n";
        if (st.colorOp == D9TOP_BUMPENVMAP) {
            // This stage's (du, dv) moves the next stage's coordinates.
            s += "  bumpOffset = d9_bump[" + n + "] * tex" + n + ".rg;\n";
            continue;
        }
        std::string c = Op(st.colorOp, Arg(st.colorArg1, i, false), Arg(st.colorArg2, i, false), i, ".rgb");
        std::string a;
        // Op sees only the colour channels of its arguments, and this operation also needs
        // argument 1's alpha, so its expression is built here and replaces Op's.
        if (st.colorOp == D9TOP_MODULATEALPHA_ADDCOLOR) {
            std::string a1 = Arg(st.colorArg1, i, false), a1a = Arg(st.colorArg1, i, true);
            c = a1 + " + " + a1a + " * " + Arg(st.colorArg2, i, false);
        }
        if (st.alphaOp == D9TOP_DISABLE)
            a = "current.a";
        else
            a = Op(st.alphaOp, Arg(st.alphaArg1, i, true), Arg(st.alphaArg2, i, true), i, ".a");
        // Both results are held in locals before `current` is overwritten; otherwise the alpha
        // expression could read this stage's new colour. The braces let every stage reuse the
        // names.
        s += "  {\n    vec3 c = " + c + ";\n    float a = " + a + ";\n";
        // Clamped at each stage, not just at the end: doubling 0.8 * 0.8 gives 1.28, and the next
        // stage must start from 1.0.
        s += "    current = clamp(vec4(c, a), 0.0, 1.0);\n  }\n";
    }
    if (key.specular) s += "  current.rgb = clamp(current.rgb + specular.rgb, 0.0, 1.0);\n";
    s += GlFogCode(key.fogMode, "current");
    if (key.srgb) s += GlSrgbWriteCode("current");
    // An alphaFunc of 0 leaves the test out altogether, so such shaders contain no discard.
    if (key.alphaFunc) s += "  if (!(" + GlAlphaTestCondition(key.alphaFunc, "current.a") + ")) discard;\n";
    s += "  gl_FragColor = current;\n}\n";
    return s;
}

std::string GlFfRhwVertexSource(u32 texCoordCount, bool pointSize, bool plain) {
    std::string s = "#version 130\n";
    s += "in vec4 d9_pos;\nin vec4 d9_color;\nin vec4 d9_spec;\n";
    for (u32 i = 0; i < texCoordCount; ++i) s += "in vec4 d9_tex" + std::to_string(i) + ";\n";
    // The plain epilogue neither defaults nor clamps the point size, so the per-vertex size is
    // dropped with it.
    pointSize = pointSize && !plain;
    if (pointSize) s += "in float d9_psize;\n";
    s += "uniform vec4 d9_viewport;\n";
    // Screen position (D3D pixel centres on integers) to GL clip space, with
    // 1/RHW as w so that attributes interpolate in perspective; the epilogue
    // mirrors y and moves by half a pixel, so the position here is in D3D's
    // clip space with the half pixel taken out.
    std::string b = "float w = d9_pos.w != 0.0 ? 1.0 / d9_pos.w : 1.0;\n";
    // In a 640x480 viewport at the origin, x 480 gives 480 * 2 / 640 - 1 = 0.5. With an RHW of
    // 0.5, w is 2 and the position holds 1.0, which the divide by w brings back to 0.5. An RHW of
    // 0 takes w as 1.
    b += "  vec2 ndc = (d9_pos.xy - d9_viewport.xy) * 2.0 / d9_viewport.zw - 1.0;\n";
    b += "  gl_Position = vec4(ndc.x * w, -ndc.y * w, d9_pos.z * w, w);\n";
    // Runs after the epilogue's fog default of 1.0 and so replaces it.
    b += "  gl_FrontColor = d9_color;\n  gl_FrontSecondaryColor = d9_spec;\n  gl_FogFragCoord = d9_spec.a;\n";
    if (pointSize) b += "  gl_PointSize = d9_psize;\n";
    for (u32 i = 0; i < texCoordCount; ++i) b += "  gl_TexCoord[" + std::to_string(i) + "] = d9_tex" + std::to_string(i) + ";\n";
    return s + GlVertexEpilogue(b, plain);
}
