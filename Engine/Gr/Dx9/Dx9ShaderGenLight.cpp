// Generated vertex lighting (ambient, directional and point lights), the
// back-light term of light 0, and haze (linear depth, or distance and
// height).
#include "Core/Basics/Error.h"
#include "Engine/Gr/Dx9/Dx9ShaderGenInternal.h"

namespace IDx9 {

namespace {

// These values index the built-in constants that BuiltIn looks up. A per-light block spans eight
// indices, so the direction of light 2 is 15 + 2 = 17 and a ninth light would run into the next
// block.
enum : u32 {
    CONST_AMBIENT = 6,
    CONST_DIR_COLOR = 7,     // + light
    CONST_DIR_DIR = 15,      // + light
    CONST_POINT_COLOR = 23,  // + light; range in w
    CONST_POINT_POS = 31,    // + light; intensity in w, 0 without a range
    CONST_EYE = 55,
    CONST_HAZE_DIST_COLOR = 60,
    CONST_HAZE_HEIGHT_COLOR = 61,
    CONST_HAZE_FADE = 62,
    CONST_HAZE_CURVE = 63,
};

}  // namespace

// Sums ambient and light terms in a temporary, then copies the sum to d. skipPrimary leaves out
// directional light 0 but keeps the ambient term and the point lights.
void CDxVsGenerator::Lighting(VsDst d, bool skipPrimary) {
    if (!HasNormal()) {
        // Without a normal there is no N.L, so the vertex colour stands in for the lighting, or
        // white where the format has none.
        Mov(d, HasColor() ? Input(6) : Literal(1.0f));
        return;
    }
    u32 a = m_temp.lightAccum = AllocTemp();
    Mov(D(a), BuiltIn(CONST_AMBIENT, 1));

    const u32 nd = m_genFlags & DX_VSGEN_DIR_LIGHTS_MASK;
    if (nd) {
        ASSERTMSG(m_temp.lightAccum != VS_NONE, "m_temp.lightAccum != (unsigned)-1");
        u32 nw = WorldNormal();
        u32 t = AllocTemp();
        VsSrc zero = Literal(0.0f);
        for (u32 i = skipPrimary ? 1 : 0; i < nd; ++i) {
            // The stored direction runs from the light to the surface, hence the negation.
            Op(VSOP_DP3, D(t, VSMASK_X), S(nw), -BuiltIn(CONST_DIR_DIR + i, 1));
            if (m_genFlags & DX_VSGEN_HALF_LAMBERT) {
                VsSrc half = Literal(0.5f);
                // Half Lambert, (0.5 x N.L + 0.5)^2: 1 gives 1, 0 gives 0.25 and -1 gives 0, so
                // this branch needs no clamp at zero.
                Op(VSOP_MAD, D(t, VSMASK_X), S(t).X(), half, half);
                Op(VSOP_MUL, D(t, VSMASK_X), S(t).X(), S(t).X());
            } else {
                Op(VSOP_MAX, D(t, VSMASK_X), S(t).X(), zero);
            }
            Op(VSOP_MAD, D(a), S(t).X(), BuiltIn(CONST_DIR_COLOR + i, 1), S(a));
        }
        FreeTemp(t);
    }

    const u32 np = (m_genFlags & DX_VSGEN_POINT_LIGHTS_MASK) >> DX_VSGEN_POINT_LIGHTS_SHIFT;
    if (np) {
        u32 wp = WorldPosition();
        u32 nw = WorldNormal();
        u32 ta = AllocTemp();
        u32 c = AllocTemp();
        u32 e = AllocTemp();
        VsSrc zero = Literal(0.0f);
        ASSERTMSG(a != VS_NONE, "outReg != (unsigned)-1");
        for (u32 i = 0; i < np; ++i) {
            VsSrc p = BuiltIn(CONST_POINT_POS + i, 1);
            Op(VSOP_ADD, D(e), p, -S(wp));
            // The squared distance replaces the meaningless w of the subtraction. Its reciprocal
            // root then normalises xyz and stays in w as 1 / distance for the fade.
            Op(VSOP_DP3, D(e, VSMASK_W), S(e), S(e));
            Op(VSOP_RSQ, D(e, VSMASK_W), S(e).W());
            Op(VSOP_MUL, D(e, VSMASK_XYZ), S(e), S(e).W());
            Op(VSOP_DP3, D(c), S(nw), S(e));
            Op(VSOP_MAX, D(c), S(c), zero);
            // The fade: intensity / distance for a light with a range, 1 for a
            // light without one (w 0), which adds its colour x max(N.L, 0).
            Mov(D(ta, VSMASK_Y), p.W());
            // The intensity was copied first because zero is a constant too, and two constant
            // registers cannot meet in one instruction. Intensity 10 at distance 5 gives 2 + 0; w
            // 0 gives 0 + 1.
            Op(VSOP_SGE, D(ta, VSMASK_Y), zero, S(ta).Y());
            Op(VSOP_MAD, D(ta, VSMASK_Y), S(e).W(), p.W(), S(ta).Y());
            Op(VSOP_MUL, D(c), S(c), S(ta).Y());
            Op(VSOP_RCP, D(e, VSMASK_W), S(e).W());
            VsSrc q = BuiltIn(CONST_POINT_COLOR + i, 1);
            // A hard cut at the range: with range 20, distance 19 keeps the light and distance 20
            // drops it.
            Op(VSOP_SLT, D(ta, VSMASK_X), S(e).W(), q.W());
            Op(VSOP_MUL, D(c), S(c), S(ta).X());
            Op(VSOP_MAD, D(a), S(c), q, S(a));
        }
        FreeTemp(ta);
        FreeTemp(c);
        FreeTemp(e);
    }

    // Bits 16 to 19 of the token are the write mask, so the mask the caller put in d is replaced.
    // The w of the sum holds light products, so alpha is written separately.
    Op(VSOP_MOV, VsDst{(d.token & ~0x000F0000u) | (VSMASK_XYZ << 16)}, S(a));
    Op(VSOP_MOV, VsDst{(d.token & ~0x000F0000u) | (VSMASK_W << 16)}, Literal(1.0f));
    FreeTemp(a);
    m_temp.lightAccum = VS_NONE;
}

void CDxVsGenerator::BackLight(VsDst d) {
    bool owned;
    VsSrc l = Vector(DX_TEXGEN_LIGHT_DIR, DX_SPACE_WORLD, &owned);
    u32 t = AllocTemp();
    VsSrc color = BuiltIn(CONST_DIR_COLOR, 1);
    VsSrc half = Literal(0.5f);
    VsSrc one = Literal(1.0f);
    // A format without a colour lights white (an undeclared input would make
    // the shader invalid).
    VsSrc vertexColor = HasColor() ? Input(6) : one;
    Op(VSOP_DP3, D(t, VSMASK_X), ObjectNormal(), -l);
    Op(VSOP_MAD, D(t, VSMASK_X), S(t).X(), half, half);
    // For a dot product x the weight is 1 - (1 - (0.5x + 0.5))^2: x = 1 gives 1, 0 gives 0.75 and
    // -1 gives 0.
    Op(VSOP_ADD, D(t, VSMASK_X), one, -S(t).X());
    Op(VSOP_MAD, D(t, VSMASK_X), S(t).X(), -S(t).X(), one);
    // The two colours are multiplied in separately because vertexColor may be a literal, which is
    // a constant register like color.
    Op(VSOP_MUL, D(t, VSMASK_XYZ), S(t).X(), vertexColor);
    Op(VSOP_MUL, D(t, VSMASK_XYZ), S(t), color);
    Mov(D(t, VSMASK_W), vertexColor.W());
    Mov(d, S(t));
    FreeTemp(t);
}

// dRef must be the register behind d, and a temporary: the linear mode writes through dRef and
// reads its w back, which an output register does not allow.
void CDxVsGenerator::Haze(VsDst d, u32 dRef) {
    const u32 mode = (m_genFlags & DX_VSGEN_HAZE_MASK) >> DX_VSGEN_HAZE_SHIFT;
    switch (mode) {
    case 0:
        Mov(d, Literal(0.0f));
        break;
    case 2: {
        VsSrc color = BuiltIn(CONST_HAZE_DIST_COLOR, 1);
        VsSrc curve = BuiltIn(CONST_HAZE_CURVE, 1);
        bool owned;
        u32 z = ViewDepth(&owned);
        Op(VSOP_MAD, D(dRef, VSMASK_W), S(z).Z(), curve.X(), curve.Y());
        Op(VSOP_MUL, D(dRef, VSMASK_XYZ), color, S(dRef).W());
        if (owned)
            FreeTemp(z);
        break;
    }
    case 1: {
        u32 wp = WorldPosition();
        VsSrc distColor = BuiltIn(CONST_HAZE_DIST_COLOR, 1);
        VsSrc heightColor = BuiltIn(CONST_HAZE_HEIGHT_COLOR, 1);
        VsSrc fade = BuiltIn(CONST_HAZE_FADE, 1);
        VsSrc curve = BuiltIn(CONST_HAZE_CURVE, 1);
        VsSrc eye = BuiltIn(CONST_EYE, 1);
        VsSrc zero = Literal(0.0f);
        VsSrc one = Literal(1.0f);
        u32 g = AllocTemp();
        u32 l = AllocTemp();
        u32 o = AllocTemp();
        Op(VSOP_ADD, D(g, VSMASK_XYZ), S(wp).Swz(VsSwizzle(0, 1, 2, 2)), -eye.Swz(VsSwizzle(0, 1, 2, 2)));
        Op(VSOP_DP3, D(g, VSMASK_W), S(g), S(g));
        Op(VSOP_RSQ, D(g, VSMASK_W), S(g).W());
        // From here xyz is reused: x the distance, y the world height, z the fade-in of the height
        // haze, which reaches 1 at distance 1 / fade.x.
        Op(VSOP_RCP, D(g, VSMASK_X), S(g).W());
        Mov(D(g, VSMASK_Y), S(wp).Z());
        Op(VSOP_MUL, D(g, VSMASK_Z), S(g).X(), fade.X());
        Op(VSOP_MIN, D(g, VSMASK_Z), S(g).Z(), one);
        Op(VSOP_MAD, D(g, VSMASK_XY), S(g).Swz(VsSwizzle(0, 1, 0, 3)), curve.Swz(VsSwizzle(0, 2, 2, 3)),
           curve.Swz(VsSwizzle(1, 3, 3, 3)));
        // The haze amount is 1 - 2^-v, clamped to 0..1: v = 2 gives 0.75, and a negative v gives
        // 0.
        Op(VSOP_EXPP, D(g, VSMASK_X), -S(g).X());
        Op(VSOP_EXPP, D(g, VSMASK_Y), -S(g).Y());
        Op(VSOP_MIN, D(g, VSMASK_XY), S(g), one);
        Op(VSOP_MAX, D(g, VSMASK_XY), S(g), zero);
        Op(VSOP_ADD, D(g, VSMASK_XY), one, -S(g));
        Op(VSOP_MUL, D(g, VSMASK_Y), S(g).Y(), S(g).Z());
        Op(VSOP_MIN, D(l, VSMASK_W), S(g).X(), distColor.W());
        Op(VSOP_MUL, D(l, VSMASK_XYZ), distColor, S(l).W());
        Op(VSOP_MIN, D(o, VSMASK_W), S(g).Y(), heightColor.W());
        Op(VSOP_MUL, D(o, VSMASK_XYZ), heightColor, S(o).W());
        // The height haze shows through what the distance haze leaves. This uses the distance
        // amount before its cap by distColor.w: 0.75 leaves 0.25 even if the cap is 0.5.
        Op(VSOP_ADD, D(g, VSMASK_X), one, -S(g).X());
        Op(VSOP_MAD, d, S(o), S(g).X(), S(l));
        FreeTemp(g);
        FreeTemp(l);
        FreeTemp(o);
        break;
    }
    default:
        ASSERTMSG(false, "No valid case for switch variable 'hazeMode'");
        break;
    }
}

}  // namespace IDx9
