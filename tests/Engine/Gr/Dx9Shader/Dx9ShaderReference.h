// The maths of a generated vertex shader done on the CPU: world, view and
// clip positions, skinning, lighting, haze, texture-coordinate sources with
// their modifiers, and vegetation bending, written from what each feature
// means rather than from the bytecode. The GL tests compare a render with it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "Engine/Gr/Dx9/Dx9ShaderGen.h"

// A test fills a vertex and a set of constants, builds the evaluator from these plus generator
// flags, vertex format bits and texture-generation words, then calls Run. Run fixes the
// object-space position first, because the matrix, lighting and vector helpers all start from it.
// It then walks the words in order, sending each result to a colour or a coordinate output. Each
// output carries a mask of the components worth comparing, so undefined ones can be skipped.
struct V4 {
    float x = 0, y = 0, z = 0, w = 0;
    float& operator[](int i) { return (&x)[i]; }
    float operator[](int i) const { return (&x)[i]; }
};
inline V4 Make(float x, float y, float z, float w = 0) { return {x, y, z, w}; }
inline V4 operator+(V4 a, V4 b) { return {a.x + b.x, a.y + b.y, a.z + b.z, a.w + b.w}; }
inline V4 operator-(V4 a, V4 b) { return {a.x - b.x, a.y - b.y, a.z - b.z, a.w - b.w}; }
inline V4 operator*(float s, V4 a) { return {s * a.x, s * a.y, s * a.z, s * a.w}; }
inline V4 Mul(V4 a, V4 b) { return {a.x * b.x, a.y * b.y, a.z * b.z, a.w * b.w}; }
inline float Dot3(V4 a, V4 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline float Dot4(V4 a, V4 b) { return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w; }
// Scales x, y and z only and carries w through unchanged. The length must not be zero, as it is
// the divisor.
inline V4 Normalize3(V4 a) {
    float l = std::sqrt(Dot3(a, a));
    return {a.x / l, a.y / l, a.z / l, a.w};
}
// Rounds down rather than toward zero, so negative input still lands in 0..1: -0.25 gives 0.75.
inline float Frc(float x) { return x - std::floor(x); }

// One vertex as the test stores it (colours as the bytes in memory: B, G, R, A).
struct RefVertex {
    float pos[3];
    u8 indices[4];
    u8 weights[4];
    float normal[3], tangent[3], bitangent[3];
    u8 color[4];
    u8 frame[3][4];  // packed normal, tangent, binormal
    float tex[8][2];
    // Three object-to-world rows with the translation in the fourth column, the same layout Row
    // takes from built-in 3.
    float inst[3][4];
};

// What a colour's bytes read as in a shader: (R, G, B, A) in 0..1.
inline V4 ColorOf(const u8 b[4]) { return {b[2] / 255.0f, b[1] / 255.0f, b[0] / 255.0f, b[3] / 255.0f}; }

// The constants a draw gives: built-ins by index (up to four rows), the
// bones, and the shadow-map rows bound by token.
struct RefConstants {
    V4 builtIn[DX_CONST_COUNT][4];
    std::vector<V4> bones;  // three rows a bone
    // Rows 0 to 2 turn a world position into x, y and z; row 3 is no matrix row here, its x and y
    // being a scale and an offset for view depth.
    V4 shadow[4];
    V4 view[3], proj[4];    // what built-ins 1, 2, 4, 5 are made of
};

struct RefOutput {
    V4 value;
    // Bit 0 is x and bit 3 is w, so 3 means x and y, 7 adds z, and 15 is all four.
    u32 mask = 0;  // components the shader defines
};

struct RefResult {
    RefOutput pos;
    RefOutput oD[2];
    RefOutput oT[8];
};

// Keeps references to the words, constants and vertex, so these must outlive the object.
class CRefShader {
public:
    CRefShader(u32 genFlags, u32 fvf, const std::vector<u32>& texGen, const RefConstants& c, const RefVertex& v)
        : m_flags(genFlags), m_fvf(fvf), m_texGen(texGen), m_c(c), m_v(v) {
        // Number of texture-coordinate sets, from bits 8 to 11: 0x200 gives 2. Source gives zeros
        // for a set at or past it.
        m_n = (fvf >> 8) & 0xF;
        m_skinned = (fvf & DX_FVF_POSITION_MASK) == DX_FVF_XYZB1;
        m_weighted = (fvf & DX_FVF_WEIGHTS) != 0;
        // Skinning takes precedence: a skinned format ignores both the instance rows and the
        // vegetation flag.
        m_instanced = (fvf & DX_FVF_INSTANCED) && !m_skinned;
        m_animated = (genFlags & DX_VSGEN_VEGETATION) && !m_skinned;
    }

    RefResult Run() {
        RefResult r;
        // w is 1 so that the four-component dot products pick up the translation.
        m_p = Make(m_v.pos[0], m_v.pos[1], m_v.pos[2], 1);
        if (m_animated)
            m_p = Vegetation();
        // Must follow the bending, since Clip goes through World, which reads m_p.
        r.pos = {Clip(), 15};
        // This does not advance h, so the first colour word, if there is one, replaces it.
        if (m_flags & DX_VSGEN_LIGHT_OUTPUT)
            r.oD[0] = {Lighting(false), 15};
        u32 q = 0, h = 0;
        for (u32 w : m_texGen) {
            // An empty word still uses up a coordinate output, which keeps later words at their
            // own index. Outputs past the eighth are counted but not stored.
            if (w == DX_TEXGEN_EMPTY) {
                if (q < 8) r.oT[q] = {V4{}, 3};
                ++q;
                continue;
            }
            // Source also sets m_three, which the choice of written components below depends on,
            // so it has to run first.
            RefOutput s = Source(w);
            if (w & DX_TEXGEN_COLOR) {
                if (h < 2) r.oD[h] = s;
                ++h;
            } else {
                // Projected and shadow-map coordinates write four components, three-component
                // sources write three, the rest two. The AND then drops what the source left
                // undefined: a vector (7) reduced to 2D (3) compares x and y only.
                u32 written = (w & DX_TEXGEN_PROJECT) || (w & DX_TEXGEN_SOURCE_MASK) == DX_TEXGEN_SHADOWMAP ? 15
                              : m_three                                                                     ? 7
                                                                                                            : 3;
                if (q < 8) r.oT[q] = {s.value, s.mask & written};
                ++q;
            }
        }
        return r;
    }

private:
    // Row r of the object-to-world matrix, from the instance, the bones or built-in 3. Positions,
    // normals and the way back to object space all use it, so they stay consistent whichever
    // source applies.
    V4 Row(u32 r) const {
        if (m_instanced) return Make(m_v.inst[r][0], m_v.inst[r][1], m_v.inst[r][2], m_v.inst[r][3]);
        // Without weights the first index alone picks the bone: bone 2, row 1 is element 7.
        if (m_skinned && !m_weighted) return m_c.bones[3 * m_v.indices[0] + r];
        if (m_skinned) {
            // Each weight byte goes with the index byte in the same place.
            V4 sum;
            // Weights are not renormalised, so the bytes should add up to 255 for an unscaled
            // blend. All four indices are read even at weight 0 and must lie within the bones.
            for (int k = 0; k < 4; ++k) sum = sum + (m_v.weights[k] / 255.0f) * m_c.bones[3 * m_v.indices[k] + r];
            return sum;
        }
        return m_c.builtIn[3][r];
    }
    V4 ToWorld(V4 d) const { return Make(Dot3(d, Row(0)), Dot3(d, Row(1)), Dot3(d, Row(2)), 0); }
    // Multiplies by the transpose, which undoes ToWorld only when the rows are a pure rotation;
    // scale would remain. The w it returns mixes in translations and is not a usable component.
    V4 ToObject(V4 s) const { return s.x * Row(0) + s.y * Row(1) + s.z * Row(2); }
    V4 World() const { return Make(Dot4(m_p, Row(0)), Dot4(m_p, Row(1)), Dot4(m_p, Row(2)), 1); }
    V4 View() const {
        V4 wp = World();
        return Make(Dot4(wp, m_c.view[0]), Dot4(wp, m_c.view[1]), Dot4(wp, m_c.view[2]), 1);
    }
    V4 Clip() const {
        V4 vp = View();
        return Make(Dot4(vp, m_c.proj[0]), Dot4(vp, m_c.proj[1]), Dot4(vp, m_c.proj[2]), Dot4(vp, m_c.proj[3]));
    }
    // Maps a byte from 0..255 to -1..1: 0 gives -1, 255 gives 1. ColorOf's swap means x comes from
    // the third byte.
    static V4 Unpack(const u8 b[4]) { return 2.0f * ColorOf(b) - Make(1, 1, 1, 1); }
    // The packed frame wins over a separate float normal when both are declared; T and B choose
    // the same way.
    V4 N() const {
        if (m_fvf & DX_FVF_TANGENT_FRAME) return Unpack(m_v.frame[0]);
        if (m_fvf & DX_FVF_NORMAL) return Make(m_v.normal[0], m_v.normal[1], m_v.normal[2]);
        return {};
    }
    V4 T() const {
        if (m_fvf & DX_FVF_TANGENT_FRAME) return Unpack(m_v.frame[1]);
        if (m_fvf & DX_FVF_TANGENT) return Make(m_v.tangent[0], m_v.tangent[1], m_v.tangent[2]);
        return {};
    }
    V4 B() const {
        if (m_fvf & DX_FVF_TANGENT_FRAME) return Unpack(m_v.frame[2]);
        if (m_fvf & DX_FVF_BITANGENT) return Make(m_v.bitangent[0], m_v.bitangent[1], m_v.bitangent[2]);
        return {};
    }
    bool HasTangent() const { return m_fvf & (DX_FVF_TANGENT | DX_FVF_TANGENT_FRAME); }
    bool HasNormal() const { return m_fvf & (DX_FVF_NORMAL | DX_FVF_TANGENT_FRAME); }
    V4 Color() const { return (m_fvf & DX_FVF_DIFFUSE) ? ColorOf(m_v.color) : Make(1, 1, 1, 1); }
    V4 WorldNormal() const { return Normalize3(ToWorld(N())); }
    V4 EyeWorld() const { return Normalize3(m_c.builtIn[55][0] - World()); }
    // Built-in 15 is the direction the light travels, so subtracting it adds the direction toward
    // the light.
    V4 HalfWorld() const { return Normalize3(EyeWorld() - m_c.builtIn[15][0]); }
    // Goes through object space because the vertex's tangent, binormal and normal are stored
    // there. Gives zero when the format has no tangent.
    V4 ToTangent(V4 world) const {
        if (!HasTangent()) return {};
        V4 s = ToObject(world);
        return Normalize3(Make(Dot3(T(), s), Dot3(B(), s), Dot3(N(), s)));
    }
    V4 ViewRot(V4 d) const { return Make(Dot3(d, m_c.view[0]), Dot3(d, m_c.view[1]), Dot3(d, m_c.view[2])); }

    // The vector kind in a space, three components.
    V4 Vector(u32 kind, u32 space) const {
        V4 minusL = -1.0f * m_c.builtIn[15][0];
        // Spaces are 0 object, 1 tangent, 2 view and 3 world, so kind 8 in world space is 35. The
        // keys stay distinct only while space is below 4.
        switch (kind * 4 + space) {
        case 8 * 4 + 3: return EyeWorld();
        case 8 * 4 + 1: return ToTangent(EyeWorld());
        // The eye sits at the origin of view space, so the negated position points toward it.
        case 8 * 4 + 2: return -1.0f * Normalize3(View());
        case 9 * 4 + 3: return HalfWorld();
        case 9 * 4 + 1: return ToTangent(HalfWorld());
        case 9 * 4 + 2: return Normalize3(ViewRot(HalfWorld()));
        case 10 * 4 + 3: return minusL;
        case 10 * 4 + 0: return ToObject(minusL);
        case 10 * 4 + 1: return ToTangent(minusL);
        case 11 * 4 + 0: return N();
        case 11 * 4 + 1: return HasTangent() ? Make(0, 0, 1, 1) : V4{};
        case 11 * 4 + 2: return Normalize3(ViewRot(WorldNormal()));
        case 11 * 4 + 3: return WorldNormal();
        case 12 * 4 + 0:
        case 12 * 4 + 1: return m_p;
        case 12 * 4 + 2: return View();
        case 12 * 4 + 3: return World();
        case 13 * 4 + 0: return T();
        case 13 * 4 + 3: return HasTangent() ? ToWorld(T()) : V4{};
        case 14 * 4 + 0: return B();
        case 14 * 4 + 3: return (m_fvf & (DX_FVF_BITANGENT | DX_FVF_TANGENT_FRAME)) ? ToWorld(B()) : V4{};
        case 15 * 4 + 1: {
            if (!HasTangent()) return {};
            // Equals ToObject of world (0, 0, -1), the vector the world-space case returns; the
            // tangent-space result is not normalised.
            V4 u = -1.0f * Row(2);
            return Make(Dot3(T(), u), Dot3(B(), u), Dot3(N(), u));
        }
        case 15 * 4 + 3: return Make(0, 0, -1);
        default: return {};
        }
    }

    // Sums ambient, directional and point lights. Without a normal there is nothing to light, so
    // the vertex colour or white is returned; skipPrimary leaves out directional light 0.
    V4 Lighting(bool skipPrimary) const {
        if (!HasNormal()) return (m_fvf & DX_FVF_DIFFUSE) ? ColorOf(m_v.color) : Make(1, 1, 1, 1);
        V4 a = m_c.builtIn[6][0];
        V4 nw = WorldNormal();
        // Bits 0 to 2 count directional lights and bits 3 to 5 point lights: 0x0A gives 2 and 1.
        u32 nd = m_flags & 7, np = (m_flags >> 3) & 7;
        for (u32 i = skipPrimary ? 1 : 0; i < nd; ++i) {
            float t = -Dot3(nw, m_c.builtIn[15 + i][0]);
            // Half Lambert lets light wrap past the edge: t of 0 gives 0.25 and -0.5 gives 0.0625,
            // where the plain form gives 0 for both.
            t = (m_flags & DX_VSGEN_HALF_LAMBERT) ? (t * 0.5f + 0.5f) * (t * 0.5f + 0.5f) : std::max(t, 0.0f);
            a = a + t * m_c.builtIn[7 + i][0];
        }
        V4 wp = World();
        for (u32 i = 0; i < np; ++i) {
            V4 pl = m_c.builtIn[31 + i][0], col = m_c.builtIn[23 + i][0];
            V4 e = pl - wp;
            float dist = std::sqrt(Dot3(e, e));
            // A light with a range (w > 0) fades with distance; w 0 is a light
            // without one, which lights at its whole colour.
            const float fade = pl.w > 0 ? pl.w / dist : 1.0f;
            float c = std::max(Dot3(nw, (1.0f / dist) * e), 0.0f) * fade;
            // The colour's w is a cut-off distance, separate from the range in the position's w; a
            // point exactly at it gets no light.
            if (!(dist < col.w)) c = 0;
            a = a + c * col;
        }
        // The sums above also ran through w, where colours keep other data, so alpha is set to 1
        // here.
        return Make(a.x, a.y, a.z, 1);
    }

    V4 Haze() const {
        u32 mode = (m_flags >> 6) & 3;
        const V4(*c)[4] = m_c.builtIn;
        // Mode 2 is linear in view depth. As in mode 1, the colour comes out already multiplied by
        // its amount, which is kept in w.
        if (mode == 2) {
            float d = View().z * c[63][0].x + c[63][0].y;
            return Make(c[60][0].x * d, c[60][0].y * d, c[60][0].z * d, d);
        }
        if (mode == 1) {
            V4 wp = World();
            V4 g = wp - c[55][0];
            float dist = std::sqrt(Dot3(g, g));
            float fade = std::min(dist * c[62][0].x, 1.0f);
            // Exponential in distance from the eye: an exponent of 1 gives 0.5, 2 gives 0.75, and
            // zero or less clamps to none.
            float a = 1 - std::clamp(std::exp2(-(dist * c[63][0].x + c[63][0].y)), 0.0f, 1.0f);
            float b = 1 - std::clamp(std::exp2(-(wp.z * c[63][0].z + c[63][0].w)), 0.0f, 1.0f);
            b *= fade;
            float lw = std::min(a, c[60][0].w), ow = std::min(b, c[61][0].w);
            V4 l = Make(c[60][0].x * lw, c[60][0].y * lw, c[60][0].z * lw, lw);
            V4 o = Make(c[61][0].x * ow, c[61][0].y * ow, c[61][0].z * ow, ow);
            // The height layer is dimmed by the uncapped a, not by lw: with a at 0.5 and a cap of
            // 0.25 it still keeps half.
            return (1 - a) * o + l;
        }
        return {};
    }

    RefOutput Source(u32 w) {
        const u32 source = w & DX_TEXGEN_SOURCE_MASK, space = (w >> 5) & 7;
        // Reset for each word, so one word's component count does not leak into the next.
        m_three = (w & DX_TEXGEN_3D) != 0;
        RefOutput s{V4{}, 15};
        if (source < 8) {
            if (source < m_n) s = {Make(m_v.tex[source][0], m_v.tex[source][1], 0, 1), 15};
        } else if (source < 16) {
            s = {Vector(source, space), 7};
            // Vectors whose fourth component is defined: positions (w 1),
            // world tangents and binormals (w 1, or 0 without), the tangent-
            // space normal (0, 0, 1, 1), and a declared normal (w 1).
            if (source == 12 || ((source == 13 || source == 14) && space == 3) || (source == 11 && space == 1) ||
                (source == 11 && space == 0 && !(m_fvf & DX_FVF_TANGENT_FRAME)))
                s.mask = 15;
            m_three = true;
        } else if (source == DX_TEXGEN_VERTEX_COLOR) {
            // A missing colour reads as zero here, unlike Color, which gives white.
            s = {(m_fvf & DX_FVF_DIFFUSE) ? ColorOf(m_v.color) : V4{}, 15};
        } else if (source == DX_TEXGEN_FOG) {
            s = {Haze(), 15};
        } else if (source == DX_TEXGEN_PARTICLE_LIGHTING) {
            // Uses the normal as stored, without the world matrix. A dot product of 0 becomes 0.5,
            // then 0.5, then 0.75.
            float t = Dot3(N(), m_c.builtIn[15][0]) * 0.5f + 0.5f;
            t = 1 - t;
            t = 1 - t * t;
            V4 col = Color();
            V4 l = m_c.builtIn[7][0];
            s = {Make(t * col.x * l.x, t * col.y * l.y, t * col.z * l.z, col.w), 15};
        } else if (source == DX_TEXGEN_NON_PRIMARY_LIGHTING || source == DX_TEXGEN_ALL_LIGHTING) {
            s = {Lighting(source == DX_TEXGEN_NON_PRIMARY_LIGHTING), 15};
        } else if (source == DX_TEXGEN_SHADOWMAP) {
            V4 wp = World();
            float z = View().z * m_c.shadow[3].x + m_c.shadow[3].y;
            s = {Make(Dot4(wp, m_c.shadow[0]), Dot4(wp, m_c.shadow[1]), Dot4(wp, m_c.shadow[2]),
                      std::clamp(z, 0.0f, 1.0f)),
                 15};
        } else if (source == DX_TEXGEN_DEPTH) {
            V4 o = Clip();
            s = {Make(o.z / o.w, 1 / o.w, 0, 0), 3};
        }
        // Mirrors the vector about the normal of the same space: (0.6, 0, 0.8) about (0, 0, 1)
        // gives (-0.6, 0, 0.8), with w -1.6. It precedes the 2D mapping, which needs the reflected
        // x and y.
        if (w & DX_TEXGEN_REFLECT) {
            V4 ns = space == 0 ? N() : Vector(11, space);
            float r = Dot3(-1.0f * s.value, ns);
            V4 out = -2.0f * r * ns - s.value;
            out.w = 2 * r;
            s = {out, 15};
        }
        if (w & DX_TEXGEN_MAP2D) {
            // Moves -1..1 to 0..1 with y flipped: (1, 1) becomes (1, 0).
            s = {Make(s.value.x * 0.5f + 0.5f, -s.value.y * 0.5f + 0.5f, 0, 0), 3};
            m_three = false;
        }
        // Each set has two rows, so set 1 uses built-ins 41 and 42. z and w are both 1, so the
        // third and fourth columns both act as offsets.
        if (source < 8 && source < m_n && (m_flags & DX_VSGEN_TEX_TRANSFORM)) {
            V4 x = Make(s.value.x, s.value.y, 1, 1);
            s = {Make(Dot4(x, m_c.builtIn[39 + 2 * source][0]), Dot4(x, m_c.builtIn[40 + 2 * source][0]), 0, 0), 3};
        }
        return s;
    }

    // Detail and main bending, step by step as the feature defines them.
    V4 Vegetation() const {
        const V4 wind = m_c.builtIn[59][0], bend = m_c.builtIn[58][0];
        const float time = m_c.builtIn[57][0].x;
        // Red weights the leaf motion, green shifts the phase, blue weights the branch motion and
        // alpha the main bend. Without a colour all are zero and the vertex stays put.
        const V4 col = (m_fvf & DX_FVF_DIFFUSE) ? ColorOf(m_v.color) : V4{};
        V4 p = m_p;
        // The translation's sum wrapped to 0..100, so plants in different places sway out of step:
        // 250 gives 50.
        float phase = Frc((Row(0).w + Row(1).w + Row(2).w) * 0.01f) * 100.0f;
        float branch = phase + col.y;
        float k = branch + col.x;
        float vertexPhase = p.x * k + p.y * k + p.z * k;
        float strength = std::sqrt(Dot3(wind, wind));
        // Has to come before the gust is added to strength, and needs a wind of non-zero length.
        V4 dir = (1.0f / strength) * wind;
        auto smooth = [](float x) {
            // A smoothed triangle wave of period 1: 0 at x = 0, 1 at x = 0.5.
            float t = std::fabs(Frc(x + 0.5f) * 2 - 1);
            return t * t * (3 - 2 * t);
        };
        float gust = smooth(time * 0.25f + phase) * 0.5f + 0.5f;
        strength = gust * wind.w + strength;
        float f = std::min(strength * 0.000375f + 0.25f, 1.0f);
        float in[4] = {(vertexPhase + time) * 1.975f, (vertexPhase + time) * 0.793f, (branch + time) * 0.375f,
                       (branch + time) * 0.193f};
        float wave[4];
        for (int i = 0; i < 4; ++i) wave[i] = smooth((Frc(in[i]) * 2 - 1) * bend.z * f);
        float leaf = wave[0] + wave[1], branchWave = wave[2] + wave[3];
        V4 n = N();
        V4 d = Make(bend.x * n.x * col.x * f, bend.x * n.y * col.x * f, bend.y * col.z * f);
        p.x += d.x * leaf;
        p.y += d.y * leaf;
        p.z += d.z * branchWave;
        // Measured after the detail motion and before the main bend; scaling back to it makes the
        // plant swing about its origin instead of stretching.
        float len = std::sqrt(Dot3(p, p));
        float a = col.w * bend.w;
        float m = a * a * a * a - a * a;
        V4 windObj = ToObject(strength * dir);
        p.x += m * windObj.x;
        p.y += m * windObj.y;
        // The floor avoids dividing by zero for a vertex at the origin, which then stays there as
        // len is 0.
        float now = std::sqrt(std::max(Dot3(p, p), 1e-20f));
        return Make(p.x / now * len, p.y / now * len, p.z / now * len, p.w);
    }

    u32 m_flags, m_fvf;
    const std::vector<u32>& m_texGen;
    const RefConstants& m_c;
    const RefVertex& m_v;
    u32 m_n;
    bool m_skinned, m_weighted, m_instanced, m_animated;
    bool m_three = false;
    // Object-space position with w 1, set by Run; the helpers are meaningful only after that.
    V4 m_p;
};
