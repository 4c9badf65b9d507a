// Generated vertex transforms: skinning with one or four bones, instance
// rows, packed tangent frames, the clip-space, world and view positions, and
// the vectors (eye, half, light, normal, position, tangent, binormal, sky)
// in object, tangent, view or world space.
#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Engine/Gr/Dx9/Dx9ShaderGenInternal.h"

namespace IDx9 {

namespace {

// CONST_LIGHT0_DIR and CONST_EYE repeat the values of CONST_DIR_DIR and CONST_EYE in the lighting
// code, so the two lists must change together. The row counts in the notes match what the callers
// pass to BuiltIn.
enum : u32 {
    CONST_VIEW = 1,        // 3 rows, world to view
    CONST_VIEW_PROJ = 2,   // 4 rows, world to clip
    CONST_WORLD = 3,       // 3 rows, object to world
    CONST_WORLD_VIEW = 4,  // 3 rows, object to view
    CONST_WVP = 5,         // 4 rows, object to clip
    CONST_LIGHT0_DIR = 15,
    CONST_EYE = 55,
};

// c[a0.<component> + register].
VsSrc Relative(u32 reg, u32 component) {
    // Relative addressing takes a second token: the flag in the first says that rel follows, and
    // rel names a0 with one component replicated as the index.
    VsSrc s = VsSource(VsRef(VSREG_CONST, reg));
    s.token |= VS_RELATIVE;
    s.rel = VS_PARAM | VsRef(VSREG_ADDR, 0) | (VsReplicate(component) << 16);
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------
// Set-up

void CDxVsGenerator::SetupSkinning() {
    // Called for its effect, as the result is dropped: it requests three registers a bone. Row r
    // of bone i is read at SHADER_MAX_VS_CONST + 3i + r, so bone 5, row 2 lies 17 registers past
    // the start.
    BuiltIn(DX_CONST_BONES, 3 * m_boneCount);
    const VsSrc three = Literal(3.0f);
    if (!m_weighted) {
        u32 t = AllocTemp();
        // The index is scaled by three because a bone takes three registers. With one bone a
        // vertex nothing is blended: WorldRow reads the rows straight from the constants through
        // a0.x, so a0 must keep this value for the rest of the shader.
        Op(VSOP_MUL, D(t, VSMASK_X), Input(1).X(), three);
        Op(VSOP_MOVA, VsDest(VsRef(VSREG_ADDR, 0), VSMASK_X), S(t).X());
        FreeTemp(t);
        return;
    }
    // With four bones the blended world matrix is built once and kept in three temporaries, which
    // WorldRow then hands out.
    for (u32 r = 0; r < 3; ++r)
        m_temp.combinedWorldMatrix[r] = AllocTemp();
    ASSERTMSG(m_temp.combinedWorldMatrix[1] == m_temp.combinedWorldMatrix[0] + 1,
              "m_temp.combinedWorldMatrix[1] == m_temp.combinedWorldMatrix[0] + 1");
    ASSERTMSG(m_temp.combinedWorldMatrix[2] == m_temp.combinedWorldMatrix[1] + 1,
              "m_temp.combinedWorldMatrix[2] == m_temp.combinedWorldMatrix[1] + 1");
    u32 t = AllocTemp();
    Op(VSOP_MUL, D(t), Input(1), three);
    Op(VSOP_MOVA, VsDest(VsRef(VSREG_ADDR, 0)), S(t));
    FreeTemp(t);
    // Weight x goes with index z, y with y, z with x and w with w: the
    // weights arrive as a colour, whose bytes come in the other order.
    static const u32 kIndexOf[4] = {VS_Z, VS_Y, VS_X, VS_W};
    // Each row is the sum of weight x bone row over four bones. The first weight uses MUL because
    // the temporary holds nothing yet; the others add to it. The weights are not rescaled here, so
    // they have to sum to 1 in the vertex data or the vertex is scaled.
    for (u32 w = 0; w < 4; ++w)
        for (u32 r = 0; r < 3; ++r) {
            u32 Wr = m_temp.combinedWorldMatrix[r];
            VsSrc bone = Relative(SHADER_MAX_VS_CONST + r, kIndexOf[w]);
            if (w == 0)
                Op(VSOP_MUL, D(Wr), Input(2).C(w), bone);
            else
                Op(VSOP_MAD, D(Wr), Input(2).C(w), bone, S(Wr));
        }
}

// Emits no instructions: the rows are vertex inputs that follow the texture-coordinate sets. With
// two sets they are inputs 10, 11 and 12, so the vertex declaration must keep that order.
void CDxVsGenerator::SetupInstancing() {
    const u32 n = TexCount();
    for (u32 r = 0; r < 3; ++r)
        m_temp.instanceWorldMatrix[r] = VsRef(VSREG_INPUT, 8 + n + r);
    ASSERTMSG(m_temp.instanceWorldMatrix[1] == m_temp.instanceWorldMatrix[0] + 1,
              "m_temp.instanceWorldMatrix[1] == m_temp.instanceWorldMatrix[0] + 1");
    ASSERTMSG(m_temp.instanceWorldMatrix[2] == m_temp.instanceWorldMatrix[1] + 1,
              "m_temp.instanceWorldMatrix[2] == m_temp.instanceWorldMatrix[1] + 1");
}

void CDxVsGenerator::UnpackTangentFrame() {
    if (!(m_fvf & DX_FVF_TANGENT_FRAME))
        return;
    VsSrc minusOne, two;
    // Both literals come as a pair because the MAD reads them together and may read just one
    // constant register.
    LiteralPair(-1.0f, 2.0f, &minusOne, &two);
    m_temp.tangent = AllocTemp();
    m_temp.binormal = AllocTemp();
    m_temp.normal = AllocTemp();
    // Takes the stored 0..1 form to -1..1: 0 gives -1, 0.5 gives 0 and 1 gives 1. Once these
    // registers are set, ObjectTangent, ObjectBinormal and ObjectNormal return them in place of
    // the raw inputs, so this has to run before the first use of the frame.
    Op(VSOP_MAD, D(m_temp.tangent, VSMASK_XYZ), Input(4), two, minusOne);
    Op(VSOP_MAD, D(m_temp.binormal, VSMASK_XYZ), Input(5), two, minusOne);
    Op(VSOP_MAD, D(m_temp.normal, VSMASK_XYZ), Input(3), two, minusOne);
}

// ---------------------------------------------------------------------------
// Positions

VsSrc CDxVsGenerator::WorldRow(u32 r) {
    // Skinning takes precedence over instancing. The result may be an input, a relative or plain
    // constant, or a temporary, so callers must not combine it with another input or constant in
    // one instruction.
    if (m_instancing && !m_skinned)
        return S(m_temp.instanceWorldMatrix[r]);
    if (m_skinned && !m_weighted)
        return Relative(SHADER_MAX_VS_CONST + r, VS_X);
    if (m_skinned)
        return S(m_temp.combinedWorldMatrix[r]);
    return BuiltIn(CONST_WORLD, 3, r);
}

// Returns the bent position once Vegetation has set it, so the bending has to be emitted before
// anything caches a position derived from it.
VsSrc CDxVsGenerator::ObjectPosition() const {
    return m_temp.position != VS_NONE ? S(m_temp.position) : Input(0);
}

// The object-space frame vectors. A format without them reads 0 (an
// undeclared input would make the shader invalid).
VsSrc CDxVsGenerator::ObjectNormal() {
    if (m_temp.normal != VS_NONE)
        return S(m_temp.normal);
    return (m_fvf & DX_FVF_NORMAL) ? Input(3) : Literal(0.0f);
}

VsSrc CDxVsGenerator::ObjectTangent() {
    if (m_temp.tangent != VS_NONE)
        return S(m_temp.tangent);
    return (m_fvf & DX_FVF_TANGENT) ? Input(4) : Literal(0.0f);
}

VsSrc CDxVsGenerator::ObjectBinormal() {
    if (m_temp.binormal != VS_NONE)
        return S(m_temp.binormal);
    return (m_fvf & DX_FVF_BITANGENT) ? Input(5) : Literal(0.0f);
}

// Emits one dot product a row into x, y and z of dest and leaves w unwritten. DP4 includes the
// translation and suits positions; DP3 suits directions. v must not be dest, since x is
// overwritten before the later rows read v.
void CDxVsGenerator::RowProducts(u32 opcode, u32 dest, VsSrc v) {
    static const u32 kMask[3] = {VSMASK_X, VSMASK_Y, VSMASK_Z};
    if (m_instancing && !m_skinned) {
        // One input register an instruction: each instance row is copied first.
        u32 t = AllocTemp();
        for (u32 r = 0; r < 3; ++r) {
            Mov(D(t), WorldRow(r));
            Op(opcode, D(dest, kMask[r]), v, S(t));
        }
        FreeTemp(t);
    } else {
        for (u32 r = 0; r < 3; ++r)
            Op(opcode, D(dest, kMask[r]), v, WorldRow(r));
    }
}

u32 CDxVsGenerator::WorldPosition() {
    // Emitted at the first request and shared by later ones, as are the other cached vectors here.
    // Callers must not write or free the register.
    if (m_temp.positionWorld != VS_NONE)
        return m_temp.positionWorld;
    u32 wp = AllocTemp();
    m_temp.positionWorld = wp;
    RowProducts(VSOP_DP4, wp, ObjectPosition());
    // RowProducts leaves w unset, and the products with the view and projection rows need 1 there
    // to add their translation.
    Mov(D(wp, VSMASK_W), Literal(1.0f));
    return wp;
}

void CDxVsGenerator::WritePosition() {
    bool keep = false;
    // An output register cannot be read back, so when a word needs the depth the position is built
    // in a temporary and copied out at the end. Empty words are skipped because their source bits
    // carry no meaning.
    for (u32 i = 0; i < m_texGenCount; ++i)
        keep |= m_texGen[i] != DX_TEXGEN_EMPTY && (m_texGen[i] & DX_TEXGEN_SOURCE_MASK) == DX_TEXGEN_DEPTH;
    u32 o = VsRef(VSREG_RASTOUT, 0);
    if (keep)
        o = m_temp.oPos = AllocTemp();
    static const u32 kMask[4] = {VSMASK_X, VSMASK_Y, VSMASK_Z, VSMASK_W};
    // Skinned and instanced vertices have their own world matrix, so they go through world space.
    // The others take one combined matrix, which saves the world products.
    if (m_skinned || m_instancing) {
        u32 wp = WorldPosition();
        for (u32 r = 0; r < 4; ++r)
            Op(VSOP_DP4, D(o, kMask[r]), S(wp), BuiltIn(CONST_VIEW_PROJ, 4, r));
    } else {
        VsSrc p = ObjectPosition();
        for (u32 r = 0; r < 4; ++r)
            Op(VSOP_DP4, D(o, kMask[r]), p, BuiltIn(CONST_WVP, 4, r));
    }
    if (keep)
        Mov(VsDest(VsRef(VSREG_RASTOUT, 0)), S(o));
}

u32 CDxVsGenerator::ViewPosition() {
    if (m_temp.positionView != VS_NONE)
        return m_temp.positionView;
    static const u32 kMask[3] = {VSMASK_X, VSMASK_Y, VSMASK_Z};
    // The direct path reads the raw input position, so a vertex whose position is changed in the
    // shader has to go by the world position, which starts from ObjectPosition.
    if (m_skinned || m_instancing || m_animated) {
        u32 wp = WorldPosition();
        u32 vp = m_temp.positionView = AllocTemp();
        for (u32 r = 0; r < 3; ++r)
            Op(VSOP_DP4, D(vp, kMask[r]), S(wp), BuiltIn(CONST_VIEW, 3, r));
    } else {
        u32 vp = m_temp.positionView = AllocTemp();
        for (u32 r = 0; r < 3; ++r)
            Op(VSOP_DP4, D(vp, kMask[r]), Input(0), BuiltIn(CONST_WORLD_VIEW, 3, r));
    }
    Mov(D(m_temp.positionView, VSMASK_W), Literal(1.0f));
    return m_temp.positionView;
}

// Returns a register of which just z may be relied on. The caller frees it when owned comes back
// true; otherwise it is the cached view position and must be left alone.
u32 CDxVsGenerator::ViewDepth(bool* owned) {
    if (m_temp.positionView != VS_NONE) {
        *owned = false;
        return m_temp.positionView;
    }
    *owned = true;
    u32 z = AllocTemp();
    // Starting from the world position covers skinned and instanced vertices. For those it must
    // already exist at this point, as it does after WritePosition, because the other branch uses
    // the object-to-view row, which knows nothing of bones or instance rows.
    if (m_temp.positionWorld != VS_NONE)
        Op(VSOP_DP4, D(z, VSMASK_Z), S(m_temp.positionWorld), BuiltIn(CONST_VIEW, 3, 2));
    else
        Op(VSOP_DP4, D(z, VSMASK_Z), ObjectPosition(), BuiltIn(CONST_WORLD_VIEW, 3, 2));
    return z;
}

// ---------------------------------------------------------------------------
// Directions

u32 CDxVsGenerator::DirectionToWorld(VsSrc v) {
    u32 d = AllocTemp();
    // The result is not normalised, and its w stays unset.
    RowProducts(VSOP_DP3, d, v);
    return d;
}

u32 CDxVsGenerator::WorldToObject(VsSrc s) {
    u32 d = AllocTemp();
    // Multiplies by the transposed world matrix, x row0 + y row1 + z row2, which is the inverse
    // for a pure rotation; a uniform scale changes just the length. The w picks up translation
    // products and means nothing. s should be a temporary, since the rows may be inputs or
    // constants.
    Op(VSOP_MUL, D(d), s.X(), WorldRow(0));
    Op(VSOP_MAD, D(d), s.Y(), WorldRow(1), S(d));
    Op(VSOP_MAD, D(d), s.Z(), WorldRow(2), S(d));
    return d;
}

// Leaves 1 / length in w: (3, 0, 4) has squared length 25, so w becomes 0.2 and xyz (0.6, 0, 0.8).
// Any earlier w is lost.
void CDxVsGenerator::Normalise(u32 ref) {
    Op(VSOP_DP3, D(ref, VSMASK_W), S(ref), S(ref));
    Op(VSOP_RSQ, D(ref, VSMASK_W), S(ref).W());
    Op(VSOP_MUL, D(ref, VSMASK_XYZ), S(ref), S(ref).W());
}

u32 CDxVsGenerator::WorldNormal() {
    if (m_temp.normalWorld == VS_NONE) {
        m_temp.normalWorld = DirectionToWorld(ObjectNormal());
        Normalise(m_temp.normalWorld);
    }
    return m_temp.normalWorld;
}

u32 CDxVsGenerator::EyeDirWorld() {
    if (m_temp.eyeDirWorld == VS_NONE) {
        u32 wp = WorldPosition();
        u32 e = m_temp.eyeDirWorld = AllocTemp();
        // Points from the vertex to the eye.
        Op(VSOP_ADD, D(e, VSMASK_XYZ), BuiltIn(CONST_EYE, 1), -S(wp));
        Normalise(e);
    }
    return m_temp.eyeDirWorld;
}

u32 CDxVsGenerator::HalfAngleWorld() {
    if (m_temp.halfAngleWorld == VS_NONE) {
        u32 e = EyeDirWorld();
        u32 h = m_temp.halfAngleWorld = AllocTemp();
        // The light direction is negated to point towards the light. Both terms should be of unit
        // length for the sum to lie halfway between them.
        Op(VSOP_ADD, D(h, VSMASK_XYZ), S(e), -BuiltIn(CONST_LIGHT0_DIR, 1));
        Normalise(h);
    }
    return m_temp.halfAngleWorld;
}

// Looks up the vector's cached register, or emits the code that fills it. Some cases return an
// input or a literal directly, so the result is for reading. The world-space sky is the one case
// that sets owned and leaves the register to the caller.
VsSrc CDxVsGenerator::Vector(u32 kind, u32 space, bool* owned) {
    *owned = false;
    static const u32 kMask[3] = {VSMASK_X, VSMASK_Y, VSMASK_Z};
    // A world-space vector taken into tangent space (a fresh S, then T, B, N).
    auto toTangent = [&](u32* slot, VsSrc world) {
        u32 d = *slot = AllocTemp();
        // Without a tangent frame the vector reads 0, and the slot is still filled so that later
        // requests share it.
        if (!HasTangent()) {
            Mov(D(d), Literal(0.0f));
            return;
        }
        u32 s = WorldToObject(world);
        // The frame vectors are in object space, so the vector is taken there first; its dot
        // products with tangent, binormal and normal are then its tangent-space components.
        Op(VSOP_DP3, D(d, VSMASK_X), ObjectTangent(), S(s));
        Op(VSOP_DP3, D(d, VSMASK_Y), ObjectBinormal(), S(s));
        Op(VSOP_DP3, D(d, VSMASK_Z), ObjectNormal(), S(s));
        FreeTemp(s);
        Normalise(d);
    };
    auto unhandled = [&]() {
        LogPrintf(LOG_ERROR, "Unhandled vector / space combination %u, %u.\n", kind, space);
        return Literal(0.0f);
    };
    switch (kind) {
    case DX_TEXGEN_EYE_DIR:
        if (space == DX_SPACE_WORLD)
            return S(EyeDirWorld());
        if (space == DX_SPACE_TANGENT) {
            if (m_temp.eyeDirTangent == VS_NONE)
                toTangent(&m_temp.eyeDirTangent, S(EyeDirWorld()));
            return S(m_temp.eyeDirTangent);
        }
        if (space == DX_SPACE_VIEW) {
            if (m_temp.eyeDirView == VS_NONE) {
                u32 vp = ViewPosition();
                u32 d = m_temp.eyeDirView = AllocTemp();
                Op(VSOP_DP3, D(d, VSMASK_W), S(vp), S(vp));
                Op(VSOP_RSQ, D(d, VSMASK_W), S(d).W());
                // The eye is the origin of view space, so the direction to it is the negated
                // position. The length is computed in d to leave the shared view position
                // untouched.
                Op(VSOP_MUL, D(d, VSMASK_XYZ), -S(vp), S(d).W());
            }
            return S(m_temp.eyeDirView);
        }
        return unhandled();
    case DX_TEXGEN_HALF_ANGLE:
        if (space == DX_SPACE_WORLD)
            return S(HalfAngleWorld());
        if (space == DX_SPACE_TANGENT) {
            if (m_temp.halfAngleTangent == VS_NONE)
                toTangent(&m_temp.halfAngleTangent, S(HalfAngleWorld()));
            return S(m_temp.halfAngleTangent);
        }
        if (space == DX_SPACE_VIEW) {
            if (m_temp.halfAngleView == VS_NONE) {
                u32 h = HalfAngleWorld();
                u32 d = m_temp.halfAngleView = AllocTemp();
                for (u32 r = 0; r < 3; ++r)
                    Op(VSOP_DP3, D(d, kMask[r]), S(h), BuiltIn(CONST_VIEW, 3, r));
                Normalise(d);
            }
            return S(m_temp.halfAngleView);
        }
        return unhandled();
    case DX_TEXGEN_LIGHT_DIR:
        if (space == DX_SPACE_WORLD) {
            if (m_temp.lightDirWorld == VS_NONE) {
                u32 d = m_temp.lightDirWorld = AllocTemp();
                Mov(D(d), BuiltIn(CONST_LIGHT0_DIR, 1));
                Mov(D(d), -S(d));
            }
            return S(m_temp.lightDirWorld);
        }
        if (space == DX_SPACE_OBJECT) {
            if (m_temp.lightDirObject == VS_NONE) {
                u32 u = AllocTemp();
                // The direction is copied to a temporary because WorldToObject multiplies it by
                // rows that may be constants themselves.
                Mov(D(u), BuiltIn(CONST_LIGHT0_DIR, 1));
                m_temp.lightDirObject = WorldToObject(-S(u));
                FreeTemp(u);
            }
            return S(m_temp.lightDirObject);
        }
        if (space == DX_SPACE_TANGENT) {
            if (m_temp.lightDirTangent == VS_NONE) {
                u32 d = m_temp.lightDirTangent = AllocTemp();
                if (!HasTangent()) {
                    Mov(D(d), Literal(0.0f));
                } else {
                    Mov(D(d), BuiltIn(CONST_LIGHT0_DIR, 1));
                    // d serves as scratch for the light direction; WorldToObject has finished with
                    // it before the dot products overwrite its components.
                    u32 s = WorldToObject(-S(d));
                    Op(VSOP_DP3, D(d, VSMASK_X), ObjectTangent(), S(s));
                    Op(VSOP_DP3, D(d, VSMASK_Y), ObjectBinormal(), S(s));
                    Op(VSOP_DP3, D(d, VSMASK_Z), ObjectNormal(), S(s));
                    FreeTemp(s);
                    Normalise(d);
                }
            }
            return S(m_temp.lightDirTangent);
        }
        return unhandled();
    case DX_TEXGEN_NORMAL:
        if (space == DX_SPACE_OBJECT)
            return ObjectNormal();
        if (space == DX_SPACE_TANGENT) {
            if (m_temp.normalTangent == VS_NONE) {
                u32 d = m_temp.normalTangent = AllocTemp();
                if (HasTangent()) {
                    // In its own tangent space the normal is (0, 0, 1) by definition, so no frame
                    // vectors are read.
                    Mov(D(d, VSMASK_XY), Literal(0.0f));
                    Mov(D(d, VSMASK_ZW), Literal(1.0f));
                } else {
                    Mov(D(d), Literal(0.0f));
                }
            }
            return S(m_temp.normalTangent);
        }
        if (space == DX_SPACE_VIEW) {
            if (m_temp.normalView == VS_NONE) {
                // The object-to-view rows leave out bones and instance rows, so these vertices
                // start from the world normal.
                if (m_skinned || m_instancing) {
                    u32 nw = WorldNormal();
                    u32 d = m_temp.normalView = AllocTemp();
                    for (u32 r = 0; r < 3; ++r)
                        Op(VSOP_DP3, D(d, kMask[r]), S(nw), BuiltIn(CONST_VIEW, 3, r));
                } else {
                    VsSrc n = ObjectNormal();
                    u32 d = m_temp.normalView = AllocTemp();
                    for (u32 r = 0; r < 3; ++r)
                        Op(VSOP_DP3, D(d, kMask[r]), n, BuiltIn(CONST_WORLD_VIEW, 3, r));
                }
                Normalise(m_temp.normalView);
            }
            return S(m_temp.normalView);
        }
        if (space == DX_SPACE_WORLD)
            return S(WorldNormal());
        return unhandled();
    case DX_TEXGEN_POSITION:
        // Tangent space has no position form of its own here: the object-space position is
        // returned for both.
        if (space == DX_SPACE_OBJECT || space == DX_SPACE_TANGENT)
            return ObjectPosition();
        if (space == DX_SPACE_VIEW)
            return S(ViewPosition());
        if (space == DX_SPACE_WORLD)
            return S(WorldPosition());
        return unhandled();
    case DX_TEXGEN_TANGENT:
    case DX_TEXGEN_BITANGENT: {
        const bool tangent = kind == DX_TEXGEN_TANGENT;
        if (space == DX_SPACE_OBJECT)
            return tangent ? ObjectTangent() : ObjectBinormal();
        if (space != DX_SPACE_WORLD) {
            // Tangent and binormal have no tangent- or view-space form; a
            // material that asks for one gets 0 and a message, not an end.
            LogPrintf(LOG_ERROR, "No valid case for switch variable 'space' (vector %u, space %u).\n", kind, space);
            return Literal(0.0f);
        }
        u32* slot = tangent ? &m_temp.tangentWorld : &m_temp.binormalWorld;
        if (*slot == VS_NONE) {
            if (tangent ? HasTangent() : HasBitangent()) {
                *slot = DirectionToWorld(tangent ? ObjectTangent() : ObjectBinormal());
                // Unlike the normal, these vectors are not normalised, so a scale in the world
                // matrix stays in their length.
                Mov(D(*slot, VSMASK_W), Literal(1.0f));
            } else {
                *slot = AllocTemp();
                Mov(D(*slot), Literal(0.0f));
            }
        }
        return S(*slot);
    }
    case DX_TEXGEN_SKY:
        if (space == DX_SPACE_TANGENT) {
            if (m_temp.skyTangent == VS_NONE) {
                u32 d = m_temp.skyTangent = AllocTemp();
                if (!HasTangent()) {
                    Mov(D(d), Literal(0.0f));
                } else {
                    u32 u = AllocTemp();
                    // The world-space sky vector is (0, 0, -1). Taken into object space, that
                    // leaves just the negated third world row. The row is copied because it may be
                    // an input, as the tangent may be.
                    Mov(D(u), WorldRow(2));
                    Op(VSOP_DP3, D(d, VSMASK_X), ObjectTangent(), -S(u));
                    Op(VSOP_DP3, D(d, VSMASK_Y), ObjectBinormal(), -S(u));
                    Op(VSOP_DP3, D(d, VSMASK_Z), ObjectNormal(), -S(u));
                    FreeTemp(u);
                }
            }
            return S(m_temp.skyTangent);
        }
        if (space == DX_SPACE_WORLD) {
            // Not cached: each request gets a new temporary, which the caller frees. Its w is not
            // written.
            u32 d = AllocTemp();
            Mov(D(d, VSMASK_XY), Literal(0.0f));
            Mov(D(d, VSMASK_Z), -Literal(1.0f));
            *owned = true;
            return S(d);
        }
        return unhandled();
    default:
        // Texture-coordinate words come from material files: a bad kind is
        // reported and reads 0.
        LogPrintf(LOG_ERROR, "No valid case for switch variable 'coordIndex' (%u).\n", kind);
        return Literal(0.0f);
    }
}

}  // namespace IDx9
