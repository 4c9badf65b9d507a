// Generated vegetation animation: detail bending of leaf edges and branches
// along the normal with four smoothed triangle waves, then main bending of
// the whole object along the wind with the vertex's distance from the object
// origin restored. The vertex colour carries the controls: red the detail
// phase and leaf-edge stiffness, green the branch phase, blue the branch bend
// weight, alpha the main bend weight.
#include "Engine/Gr/Dx9/Dx9ShaderGenInternal.h"

namespace IDx9 {

namespace {

enum : u32 {
    CONST_TIME = 57,   // x: time
    CONST_BEND = 58,   // x leaf-edge amplitude, y branch amplitude, z wave scale, w main bend scale
    CONST_WIND = 59,   // xyz wind vector, w gust strength
};

}  // namespace

// v = t^2 (3 - 2t) with t = |2 frc(v + 0.5) - 1|: a triangle wave of period
// 1 smoothed at its turns, in 0..1.
void CDxVsGenerator::SmoothTriangleWave(u32 v, VsSrc half, VsSrc one, VsSrc two, VsSrc three) {
    Op(VSOP_ADD, D(v), S(v), half);
    Op(VSOP_FRC, D(v), S(v));
    u32 t = AllocTemp();
    Op(VSOP_MAD, D(t), S(v), two, -one);
    Op(VSOP_ABS, D(t), S(t));
    Op(VSOP_MAD, D(v), S(t), -two, three);
    Op(VSOP_MUL, D(v), S(v), S(t));
    Op(VSOP_MUL, D(v), S(v), S(t));
    FreeTemp(t);
}

void CDxVsGenerator::Vegetation() {
    VsSrc one, two, twoToo, three;
    LiteralPair(1.0f, 2.0f, &one, &two);
    LiteralPair(2.0f, 3.0f, &twoToo, &three);  // read for its 3.0
    const VsSrc kGustRate = Literal(0.000375f);
    const VsSrc half = Literal(0.5f);
    const VsSrc quarter = Literal(0.25f);
    const VsSrc hundredth = Literal(0.01f);
    const VsSrc hundred = Literal(100.0f);
    const VsSrc f0 = Literal(1.975f);
    const VsSrc f1 = Literal(0.793f);
    const VsSrc f2 = Literal(0.375f);
    const VsSrc f3 = Literal(0.193f);
    (void)twoToo;
    const VsSrc wind = BuiltIn(CONST_WIND, 1);
    const VsSrc time = BuiltIn(CONST_TIME, 1);
    const VsSrc bend = BuiltIn(CONST_BEND, 1);
    // Without a colour nothing bends (the controls read 0).
    const VsSrc color = HasColor() ? Input(6) : Literal(0.0f);
    const VsSrc normal = ObjectNormal();

    u32 p = m_temp.position = AllocTemp();
    Mov(D(p), Input(0));
    // 1-2: the object phase from the object origin in world space.
    u32 o = AllocTemp();
    Mov(D(o, VSMASK_X), WorldRow(0).W());
    Mov(D(o, VSMASK_Y), WorldRow(1).W());
    Mov(D(o, VSMASK_Z), WorldRow(2).W());
    Op(VSOP_DP3, D(o, VSMASK_X), S(o), one);
    Op(VSOP_MUL, D(o, VSMASK_X), S(o).X(), hundredth);
    Op(VSOP_FRC, D(o, VSMASK_X), S(o).X());
    Op(VSOP_MUL, D(o, VSMASK_X), S(o).X(), hundred);
    // 3-4: branch phase, vertex phase.
    u32 b = AllocTemp();
    Op(VSOP_ADD, D(b, VSMASK_X), S(o).X(), color.Y());
    u32 k = AllocTemp();
    Op(VSOP_ADD, D(k, VSMASK_XYZ), S(b).X(), color.X());
    u32 v = AllocTemp();
    Op(VSOP_DP3, D(v, VSMASK_X), S(p), S(k));
    // 5: wind direction and strength.
    u32 s = AllocTemp();
    Op(VSOP_DP3, D(s, VSMASK_X), wind, wind);
    Op(VSOP_RSQ, D(s, VSMASK_X), S(s).X());
    Op(VSOP_MUL, D(k, VSMASK_XYZ), S(s).X(), wind);
    Op(VSOP_RCP, D(s, VSMASK_X), S(s).X());
    // 6-9: gust.
    u32 g = AllocTemp();
    Mov(D(g, VSMASK_X), time.X());
    Op(VSOP_MAD, D(g, VSMASK_X), S(g).X(), quarter, S(o).X());
    FreeTemp(o);
    SmoothTriangleWave(g, half, one, two, three);
    Op(VSOP_MAD, D(g), S(g), half, half);
    Op(VSOP_MAD, D(s, VSMASK_X), S(g).X(), wind.W(), S(s).X());
    // 10: bend factor.
    Mov(D(g, VSMASK_X), kGustRate);
    u32 f = AllocTemp();
    Op(VSOP_MAD, D(f, VSMASK_X), S(s).X(), S(g).X(), quarter);
    FreeTemp(g);
    Op(VSOP_MIN, D(f, VSMASK_X), S(f).X(), one);
    // 11-15: four smoothed triangle waves.
    u32 w = AllocTemp();
    Op(VSOP_ADD, D(w, VSMASK_XY), S(v).X(), time.X());
    FreeTemp(v);
    Op(VSOP_ADD, D(w, VSMASK_ZW), S(b).X(), time.X());
    FreeTemp(b);
    Op(VSOP_MUL, D(w, VSMASK_X), S(w).X(), f0);
    Op(VSOP_MUL, D(w, VSMASK_Y), S(w).Y(), f1);
    Op(VSOP_MUL, D(w, VSMASK_Z), S(w).Z(), f2);
    Op(VSOP_MUL, D(w, VSMASK_W), S(w).W(), f3);
    Op(VSOP_FRC, D(w), S(w));
    Op(VSOP_MAD, D(w), S(w), two, -one);
    Op(VSOP_MUL, D(w), S(w), bend.Z());
    Op(VSOP_MUL, D(w), S(w), S(f).X());
    SmoothTriangleWave(w, half, one, two, three);
    u32 y = AllocTemp();
    Op(VSOP_ADD, D(y, VSMASK_X), S(w).X(), S(w).Y());
    Op(VSOP_ADD, D(y, VSMASK_Y), S(w).Z(), S(w).W());
    FreeTemp(w);
    // 16-17: detail bending.
    u32 d = AllocTemp();
    Op(VSOP_MUL, D(d, VSMASK_XY), bend.X(), normal);
    Op(VSOP_MUL, D(d, VSMASK_XY), S(d), color.X());
    Op(VSOP_MUL, D(d, VSMASK_Z), bend.Y(), color.Z());
    Op(VSOP_MUL, D(d, VSMASK_XYZ), S(d), S(f).X());
    FreeTemp(f);
    Op(VSOP_MAD, D(p, VSMASK_XYZ), S(d), S(y).Swz(VsSwizzle(0, 0, 1, 1)), S(p));
    FreeTemp(d);
    FreeTemp(y);
    // 18: length of the bent position.
    u32 l = AllocTemp();
    Op(VSOP_DP3, D(l, VSMASK_X), S(p), S(p));
    Op(VSOP_RSQ, D(l, VSMASK_X), S(l).X());
    Op(VSOP_RCP, D(l, VSMASK_X), S(l).X());
    // 19: main bend amount a^4 - a^2.
    u32 m = AllocTemp();
    Op(VSOP_MUL, D(m, VSMASK_X), color.W(), bend.W());
    Op(VSOP_MUL, D(m, VSMASK_X), S(m).X(), S(m).X());
    Op(VSOP_MAD, D(m, VSMASK_X), S(m).X(), S(m).X(), -S(m).X());
    // 20-22: main bending along the wind in object space.
    Op(VSOP_MUL, D(k, VSMASK_XYZ), S(k), S(s).X());
    FreeTemp(s);
    u32 qv = AllocTemp();
    Op(VSOP_MUL, D(qv), S(k).X(), WorldRow(0));
    Op(VSOP_MAD, D(qv), S(k).Y(), WorldRow(1), S(qv));
    Op(VSOP_MAD, D(qv), S(k).Z(), WorldRow(2), S(qv));
    FreeTemp(k);
    Op(VSOP_MAD, D(p, VSMASK_XY), S(m).X(), S(qv), S(p));
    FreeTemp(qv);
    // 23: the length restored. A vertex at the origin (a trunk's foot) has
    // no direction: the squared length is kept above zero so that it stays
    // at the origin instead of becoming NaN.
    Op(VSOP_DP3, D(m, VSMASK_X), S(p), S(p));
    Op(VSOP_MAX, D(m, VSMASK_X), S(m).X(), Literal(1e-20f));
    Op(VSOP_RSQ, D(m, VSMASK_X), S(m).X());
    Op(VSOP_MUL, D(p, VSMASK_XYZ), S(p), S(m).X());
    Op(VSOP_MUL, D(p, VSMASK_XYZ), S(p), S(l).X());
    FreeTemp(m);
    FreeTemp(l);
}

}  // namespace IDx9
