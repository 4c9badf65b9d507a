// Generated texture-coordinate and extra colour outputs: one per texture-
// coordinate generation word (a coordinate set, a vector, vertex colour,
// haze, lighting, a shadow-map projection or the clip depth), with
// reflection, sphere mapping and texture transforms.
#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Engine/Gr/Dx9/Dx9ShaderGenInternal.h"

namespace IDx9 {

namespace {

constexpr u32 VS_TEXCOORD_OUTPUTS = 8;  // oT0-oT7
constexpr u32 VS_COLOR_OUTPUTS = 2;     // oD0, oD1
// Sets 0 to 7 take indices 39 to 54, two for each set.
constexpr u32 CONST_TEX_TRANSFORM = 39;  // + 2 x set: two rows

}  // namespace

// Turns each word into a source s, passes it through the optional reflection, 2D mapping and
// transform, and moves it to the next free output. A step that replaces s frees the old register
// if owned is set, so owned must be true exactly when s is a temporary that belongs to this
// iteration. WritePosition has to run first when a word asks for depth.
void CDxVsGenerator::TexGen() {
    const u32 n = TexCount();
    u32 q = 0;  // next texture-coordinate output
    u32 h = 0;  // next colour output
    for (u32 i = 0; i < m_texGenCount; ++i) {
        const u32 w = m_texGen[i];
        if (w == DX_TEXGEN_EMPTY) {
            // An empty entry fills the next texture-coordinate output, the
            // one the following entries would otherwise write twice.
            if (q < VS_TEXCOORD_OUTPUTS)
                Mov(VsDest(VsRef(VSREG_TEXCRDOUT, q), VSMASK_XY), Literal(0.0f));
            // The output is used up even when empty, so the words after it keep their positions.
            ++q;
            continue;
        }
        const u32 source = w & DX_TEXGEN_SOURCE_MASK;
        const u32 space = (w & DX_TEXGEN_SPACE_MASK) >> DX_TEXGEN_SPACE_SHIFT;
        bool three = (w & DX_TEXGEN_3D) != 0;
        bool project = (w & DX_TEXGEN_PROJECT) != 0;
        bool owned = false;
        VsSrc s;
        // Gives s a temporary of its own and returns the register for the caller to fill; the
        // loop's end frees it.
        auto fresh = [&]() {
            u32 t = AllocTemp();
            owned = true;
            s = S(t);
            return t;
        };
        // Sources 0 to 7 are the vertex's coordinate sets. A set the format lacks reads 0, since
        // an undeclared input would make the shader invalid.
        if (source < 8) {
            if (source < n) {
                s = Input(8 + source);
            } else {
                Mov(D(fresh()), Literal(0.0f));
            }
        } else if (source < 16) {
            // The result may be a cached register shared with other words; owned then stays false
            // and it must be neither freed nor written.
            s = Vector(source, space, &owned);
            three = true;
        } else if (source < DX_TEXGEN_VERTEX_COLOR) {
            LogPrintf(LOG_ERROR, "No valid case for switch variable 'coordIndex' (%u).\n", source);
            s = Literal(0.0f);
        } else {
            switch (source) {
            case DX_TEXGEN_VERTEX_COLOR:
                if (HasColor())
                    s = Input(6);
                else
                    Mov(D(fresh()), Literal(0.0f));
                break;
            case DX_TEXGEN_FOG: {
                u32 t = fresh();
                // The same temporary is passed twice because Haze may read back the w it has just
                // written.
                Haze(D(t), t);
                break;
            }
            case DX_TEXGEN_PARTICLE_LIGHTING:
                BackLight(D(fresh()));
                break;
            case DX_TEXGEN_NON_PRIMARY_LIGHTING:
                Lighting(D(fresh()), true);
                break;
            case DX_TEXGEN_ALL_LIGHTING:
                Lighting(D(fresh()), false);
                break;
            case DX_TEXGEN_SHADOWMAP: {
                u32 t = fresh();
                // The world position is made before the depth is asked for, so ViewDepth can start
                // from it. That matters for skinned and instanced vertices, whose movement the
                // object-to-view rows do not contain.
                u32 wp = WorldPosition();
                bool zOwned;
                u32 z = ViewDepth(&zOwned);
                u32 r0 = ConstRegisters(4);
                // The four rows lie below the bones, which start at register 64.
                if (r0 + 4 > SHADER_MAX_VS_CONST)
                    Fail("Vertex shader constants overflow: shadow-map rows at registers %u to %u (lmvpd <= SHADER_MAX_VS_CONST).\n",
                         r0, r0 + 3);
                for (u32 k = 0; k < 4; ++k)
                    m_bindings->Add({DX_SHADOW_CONST_TOKENS[k], (r0 + k) | 0x10000});
                static const u32 kMask[3] = {VSMASK_X, VSMASK_Y, VSMASK_Z};
                for (u32 k = 0; k < 3; ++k)
                    Op(VSOP_DP4, D(t, kMask[k]), S(wp), S(VsRef(VSREG_CONST, r0 + k)));
                VsSrc r3 = S(VsRef(VSREG_CONST, r0 + 3));
                // The fourth row is no matrix row here: its x scales the view depth and its y
                // offsets it, and the result is clamped to 0..1.
                Op(VSOP_MAD, D(t, VSMASK_W), S(z).Z(), r3.X(), r3.Y());
                Op(VSOP_MAX, D(t, VSMASK_W), S(t).W(), Literal(0.0f));
                Op(VSOP_MIN, D(t, VSMASK_W), S(t).W(), Literal(1.0f));
                if (zOwned)
                    FreeTemp(z);
                // Projection selects the full xyzw mask below; without it the depth in w would not
                // reach the output.
                project = true;
                break;
            }
            case DX_TEXGEN_DEPTH: {
                // The position output keeps the clip-space position for every
                // word with this source.
                ASSERTMSG(m_temp.oPos != VS_NONE, "m_temp.oPos != (unsigned)-1");
                u32 t = fresh();
                // The reciprocal goes to y so that x can take z / w in the next instruction.
                Op(VSOP_RCP, D(t, VSMASK_Y), S(m_temp.oPos).W());
                Op(VSOP_MUL, D(t, VSMASK_X), S(m_temp.oPos).Z(), S(t).Y());
                break;
            }
            default:
                break;
            }
        }

        if (w & DX_TEXGEN_REFLECT) {
            VsSrc ns;
            switch (space) {
            case DX_SPACE_OBJECT:
                // The unpacked normal where the format packs a tangent frame:
                // the stored 0..1 form is no direction to reflect about.
                ns = ObjectNormal();
                break;
            case DX_SPACE_TANGENT:
            case DX_SPACE_VIEW:
            case DX_SPACE_WORLD: {
                bool nOwned;
                // Vector leaves nOwned false for a normal, so there is nothing to free afterwards.
                ns = Vector(DX_TEXGEN_NORMAL, space, &nOwned);
                break;
            }
            default:
                LogPrintf(LOG_ERROR, "No valid case for switch variable 'space' (%u).\n", space);
                ns = Literal(0.0f);
                break;
            }
            // Two inputs (or two constants) cannot meet in one instruction.
            if (VsRefType(s.token) == VsRefType(ns.token) && VsRefType(s.token) != VSREG_TEMP && s.Ref() != ns.Ref()) {
                u32 copy = AllocTemp();
                Mov(D(copy), s);
                if (owned)
                    FreeTemp(s.Ref());
                s = S(copy);
                owned = true;
            }
            // r is allocated before s is released, because the last instruction still reads s
            // after r has been written.
            u32 r = AllocTemp();
            Op(VSOP_DP3, D(r), -s, ns);
            Op(VSOP_ADD, D(r), S(r), S(r));
            // The three steps give 2(s.n)n - s: s = (0.6, 0, 0.8) about n = (0, 0, 1) becomes
            // (-0.6, 0, 0.8). The normal has to be of unit length.
            Op(VSOP_MAD, D(r, VSMASK_XYZ), -S(r), ns, -s);
            if (owned)
                FreeTemp(s.Ref());
            s = S(r);
            owned = true;
        }
        if (w & DX_TEXGEN_MAP2D) {
            VsSrc half = Literal(0.5f);
            u32 r = AllocTemp();
            // Maps -1..1 to 0..1 with y flipped, so y = 1 lands on 0 and y = -1 on 1. The result
            // has two components, so three is cleared.
            Op(VSOP_MAD, D(r, VSMASK_X), s.X(), half, half);
            Op(VSOP_MAD, D(r, VSMASK_Y), -s.Y(), half, half);
            if (owned)
                FreeTemp(s.Ref());
            s = S(r);
            owned = true;
            three = false;
        }
        if (source < 8 && source < n && (m_genFlags & DX_VSGEN_TEX_TRANSFORM)) {
            VsSrc row0 = BuiltIn(CONST_TEX_TRANSFORM + 2 * source, 1);
            VsSrc row1 = BuiltIn(CONST_TEX_TRANSFORM + 2 * source + 1, 1);
            VsSrc one = Literal(1.0f);
            u32 x = AllocTemp();
            u32 m = AllocTemp();
            Mov(D(x, VSMASK_XY), s);
            // With z and w both 1, the row's z and w are both added as offsets: row (2, 0, 0, 0.5)
            // takes u = 0.25 to 1.0.
            Mov(D(x, VSMASK_ZW), one);
            Op(VSOP_DP4, D(m, VSMASK_X), S(x), row0);
            Op(VSOP_DP4, D(m, VSMASK_Y), S(x), row1);
            if (owned)
                FreeTemp(s.Ref());
            FreeTemp(x);
            s = S(m);
            owned = true;
        }

        if (w & DX_TEXGEN_COLOR) {
            if (h < VS_COLOR_OUTPUTS)
                Mov(VsDest(VsRef(VSREG_ATTROUT, h)), s);
            else
                LogPrintf(LOG_ERROR, "Texture-coordinate word %u: no colour output left (vs_2_0 has two).\n", i);
            // Counted even past the last output, so further colour words are reported too instead
            // of writing a register that does not exist.
            ++h;
        } else {
            // Projection wins over three components, since the divisor travels in w.
            u32 mask = project ? VSMASK_XYZW : three ? VSMASK_XYZ : VSMASK_XY;
            if (q < VS_TEXCOORD_OUTPUTS)
                Mov(VsDest(VsRef(VSREG_TEXCRDOUT, q), mask), s);
            else
                LogPrintf(LOG_ERROR, "Texture-coordinate word %u: no texture-coordinate output left (vs_2_0 has eight).\n", i);
            ++q;
        }
        if (owned)
            FreeTemp(s.Ref());
    }
}

}  // namespace IDx9
