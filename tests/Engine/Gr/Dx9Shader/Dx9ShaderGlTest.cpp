// Generated vertex shaders run on the GL device (llvmpipe through surfaceless
// EGL): for a table of keys, every output (clip position, colours, texture
// coordinates) read back from a float render target equals the same maths on
// the CPU (Dx9ShaderReference.h).
//
// How an output is read: the shader is drawn once per output with that
// output's writes sent to oT0 and every other output write left out; oPos
// then comes from an extra input (v7, which generated shaders never use) that
// places each vertex's small quad on its own cell of the target. A pixel
// shader copies t0 to the float target. The shader's own instructions are
// otherwise untouched.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "Dx9ShaderReference.h"
#include "Dx9ShaderTestSupport.h"
#include "Engine/Gr/Dx9/Dx9ShaderCache.h"
#include "Engine/Gr/Dx9/Dx9ShaderGenInternal.h"
#include "Port/D3d9/Gl/GlTestSupport.h"
#include "Port/D3d9/Mem/MemDevice.h"

namespace {

using namespace IDx9;

constexpr u32 W = 64, H = 64, CELL = 4, SAMPLES = 40, BONES = 8;

u32 ShaderWord(u32 source, u32 space = 0, u32 bits = 0) { return source | (space << DX_TEXGEN_SPACE_SHIFT) | bits; }

// The shader with one output's writes moved to oT0, the others dropped, and
// oPos taken from v7.
std::vector<u32> CaptureShader(const std::vector<u32>& t, u32 outType, u32 outNum) {
    std::vector<u32> out = {t[0]};
    out.insert(out.end(), {VSOP_DCL | (2u << 24), VS_PARAM | VSUSAGE_TEXCOORD | (15u << 16),
                           VsDest(VsRef(VSREG_INPUT, 7)).token});
    for (size_t i = 1; i < t.size();) {
        u32 instr = t[i];
        if ((instr & 0xFFFF) == VSOP_END) break;
        size_t len = (instr & 0xFFFF) == VSOP_COMMENT ? (instr >> 16) & 0x7FFF : (instr >> 24) & 0xF;
        u32 op = instr & 0xFFFF;
        bool keep = true;
        std::vector<u32> copy(t.begin() + i, t.begin() + i + 1 + len);
        if (op != VSOP_DCL && op != VSOP_DEF && op != VSOP_COMMENT) {
            u32 dest = t[i + 1];
            u32 type = VsRefType(dest);
            if (type == VSREG_RASTOUT || type == VSREG_ATTROUT || type == VSREG_TEXCRDOUT) {
                if (type == outType && VsRefNumber(dest) == outNum)
                    copy[1] = VS_PARAM | VsRef(VSREG_TEXCRDOUT, 0) | (dest & 0x000F0000u);
                else
                    keep = false;
            }
        }
        if (keep) out.insert(out.end(), copy.begin(), copy.end());
        i += 1 + len;
    }
    out.insert(out.end(), {VSOP_MOV | (2u << 24), VsDest(VsRef(VSREG_RASTOUT, 0)).token,
                           VsSource(VsRef(VSREG_INPUT, 7)).token, VSOP_END});
    return out;
}

// The vertex layout of a format (the order the back end's declarations use),
// the instance rows on stream 0 (each vertex carries them), then v7's position.
struct Layout {
    std::vector<D9VertexElement> elements;
    u32 stride = 0;
    u32 offPos, offWeights, offIndices, offNormal, offTangent, offBitangent, offColor, offFrame, offTex, offInst,
        offCapture;
};

Layout LayoutOf(u32 fvf) {
    Layout l;
    auto add = [&](u32 type, u32 usage, u32 index, u32 size) {
        l.elements.push_back({0, u16(l.stride), u8(type), D9DECLMETHOD_DEFAULT, u8(usage), u8(index)});
        u32 at = l.stride;
        l.stride += size;
        return at;
    };
    const u32 n = (fvf >> 8) & 0xF;
    l.offPos = add(D9DECLTYPE_FLOAT3, D9DECLUSAGE_POSITION, 0, 12);
    if (fvf & DX_FVF_WEIGHTS) l.offWeights = add(D9DECLTYPE_D3DCOLOR, D9DECLUSAGE_BLENDWEIGHT, 0, 4);
    if ((fvf & DX_FVF_POSITION_MASK) == DX_FVF_XYZB1) l.offIndices = add(D9DECLTYPE_UBYTE4, D9DECLUSAGE_BLENDINDICES, 0, 4);
    if (fvf & DX_FVF_NORMAL) l.offNormal = add(D9DECLTYPE_FLOAT3, D9DECLUSAGE_NORMAL, 0, 12);
    if (fvf & DX_FVF_TANGENT) l.offTangent = add(D9DECLTYPE_FLOAT3, D9DECLUSAGE_TANGENT, 0, 12);
    if (fvf & DX_FVF_BITANGENT) l.offBitangent = add(D9DECLTYPE_FLOAT3, D9DECLUSAGE_BINORMAL, 0, 12);
    if (fvf & DX_FVF_DIFFUSE) l.offColor = add(D9DECLTYPE_D3DCOLOR, D9DECLUSAGE_COLOR, 0, 4);
    if (fvf & DX_FVF_TANGENT_FRAME) {
        l.offFrame = add(D9DECLTYPE_D3DCOLOR, D9DECLUSAGE_NORMAL, 0, 4);
        add(D9DECLTYPE_D3DCOLOR, D9DECLUSAGE_TANGENT, 0, 4);
        add(D9DECLTYPE_D3DCOLOR, D9DECLUSAGE_BINORMAL, 0, 4);
    }
    l.offTex = l.stride;
    for (u32 i = 0; i < n; ++i) add(D9DECLTYPE_FLOAT2, D9DECLUSAGE_TEXCOORD, i, 8);
    l.offInst = l.stride;
    if (fvf & DX_FVF_INSTANCED)
        for (u32 r = 0; r < 3; ++r) add(D9DECLTYPE_FLOAT4, D9DECLUSAGE_TEXCOORD, n + r, 16);
    l.offCapture = add(D9DECLTYPE_FLOAT4, D9DECLUSAGE_TEXCOORD, 15, 16);
    l.elements.push_back(D9DECL_END);
    return l;
}

struct Scene {
    RefConstants c;
    std::vector<RefVertex> vertices;
    float registers[256][4] = {};
};

float Rand(std::mt19937& rng, float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }

// Constants that make sense together: a world, a view and a projection whose
// products are the combined matrices; lights away from the vertices.
void MakeConstants(std::mt19937& rng, RefConstants* c) {
    for (auto& idx : c->builtIn)
        for (auto& row : idx) row = Make(Rand(rng, -1, 1), Rand(rng, -1, 1), Rand(rng, -1, 1), Rand(rng, -1, 1));
    auto affine = [&](V4* rows) {
        for (int r = 0; r < 3; ++r) {
            rows[r] = Make(Rand(rng, -0.3f, 0.3f), Rand(rng, -0.3f, 0.3f), Rand(rng, -0.3f, 0.3f), Rand(rng, -1, 1));
            rows[r][r] += 1.0f;
        }
    };
    V4 world[3];
    affine(world);
    affine(c->view);
    c->proj[0] = Make(1.2f, 0, 0, 0);
    c->proj[1] = Make(0, 1.5f, 0, 0);
    c->proj[2] = Make(0, 0, 0.9f, 0.2f);
    c->proj[3] = Make(0.02f, -0.03f, 0.05f, 1.0f);
    for (int r = 0; r < 3; ++r) c->builtIn[3][r] = world[r];
    // 1 view, 4 world-view, 2 view-projection, 5 world-view-projection.
    auto mul3x4 = [](const V4* a, const V4* b, int rows, V4* out) {  // a (rows x 4) times b (3x4 affine)
        for (int r = 0; r < rows; ++r)
            for (int k = 0; k < 4; ++k)
                out[r][k] = a[r][0] * b[0][k] + a[r][1] * b[1][k] + a[r][2] * b[2][k] + (k == 3 ? a[r][3] : 0.0f);
    };
    for (int r = 0; r < 3; ++r) c->builtIn[1][r] = c->view[r];
    mul3x4(c->view, world, 3, c->builtIn[4]);
    mul3x4(c->proj, c->view, 4, c->builtIn[2]);
    mul3x4(c->proj, c->builtIn[4], 4, c->builtIn[5]);
    c->builtIn[55][0] = Make(Rand(rng, -1, 1), Rand(rng, -1, 1), -8.0f, 1);
    for (int i = 0; i < 7; ++i) {
        c->builtIn[15 + i][0] = Normalize3(Make(Rand(rng, -1, 1), Rand(rng, -1, 1), Rand(rng, -1, 1)));
        c->builtIn[7 + i][0] = Make(Rand(rng, 0, 0.5f), Rand(rng, 0, 0.5f), Rand(rng, 0, 0.5f), 1);
        c->builtIn[31 + i][0] = Make(Rand(rng, -6, 6), Rand(rng, -6, 6), Rand(rng, 5, 8), Rand(rng, 0.5f, 2));
        c->builtIn[23 + i][0] = Make(Rand(rng, 0, 0.5f), Rand(rng, 0, 0.5f), Rand(rng, 0, 0.5f), i % 3 == 2 ? 0.5f : 100.0f);
    }
    // Point light 1 has no range: w 0 lights at its whole colour, unfaded.
    c->builtIn[31 + 1][0].w = 0.0f;
    c->builtIn[6][0] = Make(0.1f, 0.15f, 0.2f, 0.5f);
    c->builtIn[60][0] = Make(0.6f, 0.7f, 0.8f, 0.7f);
    c->builtIn[61][0] = Make(0.9f, 0.8f, 0.5f, 0.6f);
    c->builtIn[62][0] = Make(0.12f, 0, 0, 0);
    c->builtIn[63][0] = Make(0.15f, -0.2f, 0.4f, 0.1f);
    c->builtIn[57][0] = Make(1.3f, 0, 0, 0);
    c->builtIn[58][0] = Make(0.3f, 0.2f, 0.8f, 0.6f);
    c->builtIn[59][0] = Make(0.5f, 0.3f, 0.1f, 0.4f);
    c->bones.resize(3 * BONES);
    for (u32 b = 0; b < BONES; ++b) affine(&c->bones[3 * b]);
    for (auto& row : c->shadow) row = Make(Rand(rng, -1, 1), Rand(rng, -1, 1), Rand(rng, -1, 1), Rand(rng, -1, 1));
    c->shadow[3] = Make(0.1f, 0.5f, 0, 0);
}

void MakeVertices(std::mt19937& rng, std::vector<RefVertex>* out) {
    auto byte = [&]() { return u8(std::uniform_int_distribution<int>(0, 255)(rng)); };
    for (u32 s = 0; s < SAMPLES; ++s) {
        RefVertex v = {};
        for (float& f : v.pos) f = Rand(rng, -2, 2);
        if (s == 0) v.pos[0] = v.pos[1] = v.pos[2] = 0;  // a vertex at the object origin
        for (u8& i : v.indices) i = u8(std::uniform_int_distribution<int>(0, BONES - 1)(rng));
        for (u8& w : v.weights) w = byte();
        for (float& f : v.normal) f = Rand(rng, -1, 1);
        for (float& f : v.tangent) f = Rand(rng, -1, 1);
        for (float& f : v.bitangent) f = Rand(rng, -1, 1);
        for (u8& b : v.color) b = byte();
        for (auto& f : v.frame)
            for (u8& b : f) b = byte();
        for (auto& t : v.tex) t[0] = Rand(rng, -1, 1), t[1] = Rand(rng, -1, 1);
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 3; ++k) v.inst[r][k] = (r == k ? 1.0f : 0.0f) + Rand(rng, -0.3f, 0.3f);
            v.inst[r][3] = Rand(rng, -1, 1);
        }
        out->push_back(v);
    }
    // Instances of one draw share their rows.
    for (auto& v : *out) std::memcpy(v.inst, (*out)[0].inst, sizeof(v.inst));
}

struct GlShaderFixture : ::testing::Test {
    ID9Object* object = nullptr;
    ID9Device* device = nullptr;
    ID9Surface* target = nullptr;
    ID9PixelShader* copy = nullptr;

    void SetUp() override {
        if (!GlTestCreateDevice(W, H, &object, &device)) GTEST_SKIP() << "no GL device through surfaceless EGL";
        ASSERT_EQ(device->CreateRenderTarget(W, H, D9FMT_A32B32G32R32F, 0, 0, false, &target, nullptr), D9_OK);
        std::vector<u32> ps = GlTestAssemble("ps_2_0\ndcl t0\nmov oC0, t0\n");
        ASSERT_EQ(device->CreatePixelShader(ps.data(), &copy), D9_OK);
        device->SetRenderTarget(0, target);
        device->SetPixelShader(copy);
        device->SetRenderState(D9RS_CULLMODE, D9CULL_NONE);
        device->SetRenderState(D9RS_ZENABLE, 0);
    }
    void TearDown() override {
        if (device) {
            device->SetPixelShader(nullptr);
            device->SetVertexShader(nullptr);
            device->SetVertexDeclaration(nullptr);
            ID9Surface* bb = nullptr;
            device->GetBackBuffer(0, 0, D9BACKBUFFER_TYPE_MONO, &bb);
            device->SetRenderTarget(0, bb);
            D9SafeRelease(bb);
        }
        D9SafeRelease(copy);
        D9SafeRelease(target);
        GlTestReleaseDevice(object, device);
    }

    std::vector<float> ReadTarget() {
        ID9Surface* sys = nullptr;
        EXPECT_EQ(device->CreateOffscreenPlainSurface(W, H, D9FMT_A32B32G32R32F, D9POOL_SYSTEMMEM, &sys, nullptr), D9_OK);
        EXPECT_EQ(device->GetRenderTargetData(target, sys), D9_OK);
        D9LockedRect lr;
        EXPECT_EQ(sys->LockRect(&lr, nullptr, D9LOCK_READONLY), D9_OK);
        std::vector<float> px(size_t(W) * H * 4);
        for (u32 y = 0; y < H; ++y) std::memcpy(&px[size_t(y) * W * 4], static_cast<u8*>(lr.bits) + y * lr.pitch, W * 16);
        sys->UnlockRect();
        sys->Release();
        return px;
    }

    // Fills the constant registers from the bindings.
    static void Upload(const std::vector<DxConstBinding>& bindings, Scene* s) {
        for (auto& b : bindings) {
            u32 first = b.registers & 0xFFFF, count = b.registers >> 16;
            for (u32 i = 0; i < count; ++i) {
                V4 v;
                if (b.constant == DX_CONST_BONES) v = i < s->c.bones.size() ? s->c.bones[i] : V4{};
                else if (b.constant < DX_CONST_COUNT) v = s->c.builtIn[b.constant][i];
                else
                    for (u32 k = 0; k < 4; ++k)
                        if (b.constant == DX_SHADOW_CONST_TOKENS[k]) v = s->c.shadow[k];
                ASSERT_LT(first + i, 256u);
                std::memcpy(s->registers[first + i], &v, 16);
            }
        }
    }

    // Draws one capture of the shader and returns the value of each sample.
    std::vector<V4> Run(const std::vector<u32>& shader, u32 fvf, const Scene& scene, u32 outType, u32 outNum) {
        std::vector<V4> values;
        std::vector<u32> code = CaptureShader(shader, outType, outNum);
        ID9VertexShader* vs = nullptr;
        D9Result r = device->CreateVertexShader(code.data(), &vs);
        EXPECT_EQ(r, D9_OK) << "capture of output " << outType << "/" << outNum;
        if (r != D9_OK) return values;
        Layout l = LayoutOf(fvf);
        ID9VertexDeclaration* decl = nullptr;
        EXPECT_EQ(device->CreateVertexDeclaration(l.elements.data(), &decl), D9_OK);
        std::vector<u8> bytes(size_t(l.stride) * 6 * scene.vertices.size());
        const u32 n = (fvf >> 8) & 0xF;
        for (size_t s = 0; s < scene.vertices.size(); ++s) {
            const RefVertex& v = scene.vertices[s];
            const u32 cx = u32(s) % (W / CELL), cy = u32(s) / (W / CELL);
            const float x0 = float(cx * CELL) / W * 2 - 1, x1 = float(cx * CELL + 3) / W * 2 - 1;
            const float y0 = 1 - float(cy * CELL) / H * 2, y1 = 1 - float(cy * CELL + 3) / H * 2;
            const float corners[6][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y0}, {x1, y1}, {x0, y1}};
            for (int k = 0; k < 6; ++k) {
                u8* p = &bytes[(s * 6 + k) * l.stride];
                std::memcpy(p + l.offPos, v.pos, 12);
                if (fvf & DX_FVF_WEIGHTS) std::memcpy(p + l.offWeights, v.weights, 4);
                if ((fvf & DX_FVF_POSITION_MASK) == DX_FVF_XYZB1) std::memcpy(p + l.offIndices, v.indices, 4);
                if (fvf & DX_FVF_NORMAL) std::memcpy(p + l.offNormal, v.normal, 12);
                if (fvf & DX_FVF_TANGENT) std::memcpy(p + l.offTangent, v.tangent, 12);
                if (fvf & DX_FVF_BITANGENT) std::memcpy(p + l.offBitangent, v.bitangent, 12);
                if (fvf & DX_FVF_DIFFUSE) std::memcpy(p + l.offColor, v.color, 4);
                if (fvf & DX_FVF_TANGENT_FRAME) std::memcpy(p + l.offFrame, v.frame, 12);
                for (u32 t = 0; t < n; ++t) std::memcpy(p + l.offTex + 8 * t, v.tex[t], 8);
                if (fvf & DX_FVF_INSTANCED) std::memcpy(p + l.offInst, v.inst, 48);
                const float capture[4] = {corners[k][0], corners[k][1], 0.5f, 1.0f};
                std::memcpy(p + l.offCapture, capture, 16);
            }
        }
        device->SetVertexShaderConstantF(0, &scene.registers[0][0], 256);
        device->SetVertexShader(vs);
        device->SetVertexDeclaration(decl);
        device->Clear(0, nullptr, D9CLEAR_TARGET, 0, 1.0f, 0);
        EXPECT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLELIST, u32(scene.vertices.size() * 2), bytes.data(), l.stride), D9_OK);
        std::vector<float> px = ReadTarget();
        for (size_t s = 0; s < scene.vertices.size(); ++s) {
            const u32 cx = u32(s) % (W / CELL), cy = u32(s) / (W / CELL);
            const float* f = &px[(size_t(cy * CELL + 1) * W + cx * CELL + 1) * 4];
            values.push_back(Make(f[0], f[1], f[2], f[3]));
        }
        device->SetVertexShader(nullptr);
        device->SetVertexDeclaration(nullptr);
        decl->Release();
        vs->Release();
        return values;
    }

    // Runs a key and compares every output with the CPU.
    void Check(const GenKey& key, u32 sceneNumber) {
        SCOPED_TRACE(testing::Message() << std::hex << "flags 0x" << key.genFlags << " fvf 0x" << key.fvf << " words "
                                        << key.texGen.size());
        GenResult g = Generate({key.genFlags, key.fvf, key.texGen, BONES});
        ASSERT_TRUE(g.ok);
        std::mt19937 rng(sceneNumber);
        Scene scene;
        MakeConstants(rng, &scene.c);
        MakeVertices(rng, &scene.vertices);
        Upload(g.bindings, &scene);
        std::vector<RefResult> ref;
        for (const RefVertex& v : scene.vertices) ref.push_back(CRefShader(key.genFlags, key.fvf, key.texGen, scene.c, v).Run());
        // Colours (lighting, haze, vertex colour) to 1/255; positions,
        // vectors and coordinates to 1e-4 (relative above 1).
        auto compare = [&](const char* what, u32 type, u32 num, auto pick, bool color) {
            if (!pick(ref[0]).mask) return;
            std::vector<V4> got = Run(g.tokens, key.fvf, scene, type, num);
            ASSERT_EQ(got.size(), ref.size()) << what;
            for (size_t s = 0; s < ref.size(); ++s) {
                const RefOutput& o = pick(ref[s]);
                for (int k = 0; k < 4; ++k) {
                    if (!(o.mask & (1u << k))) continue;
                    float want = o.value[k];
                    float tol = color ? 1.0f / 255 : 1e-4f * std::max(1.0f, std::fabs(want));
                    EXPECT_NEAR(got[s][k], want, tol) << what << " sample " << s << " component " << k;
                }
            }
        };
        compare("oPos", VSREG_RASTOUT, 0, [](const RefResult& r) -> const RefOutput& { return r.pos; }, false);
        for (u32 d = 0; d < 2; ++d)
            compare(d ? "oD1" : "oD0", VSREG_ATTROUT, d, [d](const RefResult& r) -> const RefOutput& { return r.oD[d]; },
                    true);
        for (u32 t = 0; t < 8; ++t) {
            bool color = false;
            // Which word feeds oT t: colour-like sources compare as colours.
            u32 q = 0;
            for (u32 w : key.texGen) {
                if (w != DX_TEXGEN_EMPTY && (w & DX_TEXGEN_COLOR)) continue;
                if (q++ == t) {
                    u32 src = w & DX_TEXGEN_SOURCE_MASK;
                    color = w != DX_TEXGEN_EMPTY && src >= DX_TEXGEN_VERTEX_COLOR && src <= DX_TEXGEN_ALL_LIGHTING;
                    break;
                }
            }
            compare(("oT" + std::to_string(t)).c_str(), VSREG_TEXCRDOUT, t,
                    [t](const RefResult& r) -> const RefOutput& { return r.oT[t]; }, color);
        }
    }
};

const u32 kFvfPlain = DX_FVF_XYZ | DX_FVF_NORMAL | DX_FVF_DIFFUSE | 0x200;
const u32 kFvfFrame = DX_FVF_XYZ | DX_FVF_TANGENT_FRAME | DX_FVF_DIFFUSE | 0x100;
const u32 kFvfTangents = DX_FVF_XYZ | DX_FVF_NORMAL | DX_FVF_TANGENT | DX_FVF_BITANGENT | 0x100;
const u32 kFvfBone = DX_FVF_XYZB1 | DX_FVF_LASTBETA_COLOR | DX_FVF_NORMAL | DX_FVF_DIFFUSE | 0x100;
const u32 kFvfBones = DX_FVF_XYZB1 | DX_FVF_LASTBETA_COLOR | DX_FVF_WEIGHTS | DX_FVF_NORMAL | 0x100;
const u32 kFvfInstanced = DX_FVF_XYZ | DX_FVF_NORMAL | DX_FVF_DIFFUSE | 0x100 | DX_FVF_INSTANCED;

TEST_F(GlShaderFixture, PositionsOfEveryTransform) {
    u32 sceneNumber = 1;
    for (u32 fvf : {u32(DX_FVF_XYZ), kFvfPlain, kFvfFrame, kFvfBone, kFvfBones, kFvfInstanced}) Check({0, fvf, {}}, sceneNumber++);
}

TEST_F(GlShaderFixture, LightingAndHaze) {
    u32 sceneNumber = 20;
    const u32 light = DX_VSGEN_LIGHT_OUTPUT;
    for (u32 fvf : {kFvfPlain, kFvfFrame, kFvfBone, kFvfBones, kFvfInstanced, u32(DX_FVF_XYZ | DX_FVF_DIFFUSE)}) {
        Check({light | 2 | (3 << 3), fvf, {}}, sceneNumber++);
        Check({light | 3 | DX_VSGEN_HALF_LAMBERT | (1 << 6), fvf, {ShaderWord(26), ShaderWord(28), ShaderWord(29), ShaderWord(27)}}, sceneNumber++);
        Check({2 << 6, fvf, {ShaderWord(26), ShaderWord(12, 2)}}, sceneNumber++);
    }
}

TEST_F(GlShaderFixture, TextureCoordinateSources) {
    u32 sceneNumber = 40;
    const std::vector<std::vector<u32>> words = {
        {ShaderWord(0), ShaderWord(1), ShaderWord(3), DX_TEXGEN_EMPTY, ShaderWord(25, 0, DX_TEXGEN_COLOR), ShaderWord(25)},
        {ShaderWord(8, 3), ShaderWord(8, 2), ShaderWord(8, 1), ShaderWord(9, 3), ShaderWord(9, 2), ShaderWord(9, 1), ShaderWord(10, 3), ShaderWord(10, 0)},
        {ShaderWord(10, 1), ShaderWord(11, 0), ShaderWord(11, 1), ShaderWord(11, 2), ShaderWord(11, 3), ShaderWord(12, 0), ShaderWord(12, 2), ShaderWord(12, 3)},
        {ShaderWord(13, 0), ShaderWord(13, 3), ShaderWord(14, 0), ShaderWord(14, 3), ShaderWord(15, 1), ShaderWord(15, 3), ShaderWord(31), ShaderWord(30)},
        {ShaderWord(0, 3, DX_TEXGEN_REFLECT), ShaderWord(8, 0, DX_TEXGEN_REFLECT | DX_TEXGEN_PROJECT),
         ShaderWord(11, 2, DX_TEXGEN_MAP2D), ShaderWord(8, 2, DX_TEXGEN_REFLECT | DX_TEXGEN_MAP2D), ShaderWord(1, 0, DX_TEXGEN_PROJECT),
         ShaderWord(12, 3, DX_TEXGEN_PROJECT), ShaderWord(8, 1, DX_TEXGEN_REFLECT)},
    };
    for (u32 fvf : {kFvfPlain, kFvfFrame, kFvfTangents, kFvfBone, kFvfBones, kFvfInstanced})
        for (auto& w : words) {
            Check({0, fvf, w}, sceneNumber++);
            Check({DX_VSGEN_TEX_TRANSFORM, fvf, w}, sceneNumber++);
        }
}

TEST_F(GlShaderFixture, Vegetation) {
    u32 sceneNumber = 80;
    for (u32 fvf : {u32(DX_FVF_XYZ | DX_FVF_NORMAL | DX_FVF_DIFFUSE), kFvfFrame, kFvfInstanced}) {
        Check({DX_VSGEN_VEGETATION, fvf, {}}, sceneNumber++);
        Check({DX_VSGEN_VEGETATION | DX_VSGEN_LIGHT_OUTPUT | 1 | (1 << 3) | (2 << 6), fvf,
               {ShaderWord(12, 0), ShaderWord(12, 3), ShaderWord(26), ShaderWord(31)}},
              sceneNumber++);
    }
}

TEST_F(GlShaderFixture, LargestKeys) {
    // All lights, haze, every texture output, through the cache (which
    // reduces what the device or the registers cannot take).
    u32 sceneNumber = 100;
    const u32 flags = DX_VSGEN_LIGHT_OUTPUT | 7 | (7 << 3) | (1 << 6) | DX_VSGEN_TEX_TRANSFORM;
    const std::vector<u32> words = {ShaderWord(0), ShaderWord(1, 0, DX_TEXGEN_REFLECT), ShaderWord(8, 1), ShaderWord(9, 1), ShaderWord(10, 1),
                                    ShaderWord(29), ShaderWord(26, 0, DX_TEXGEN_COLOR), ShaderWord(15, 1), ShaderWord(31), ShaderWord(28)};
    for (u32 fvf : {kFvfFrame | 0x100, kFvfBones, kFvfInstanced}) {
        IDxShaderCache* cache = IDxShaderCacheCreate(device);
        const TArray<DxConstBinding>* b = nullptr;
        ID9VertexShader* vs =
            IDxShaderCacheGetVertexShader(cache, &b, DX_VS_GENERATED, flags, fvf, u32(words.size()), words.data(), BONES);
        EXPECT_NE(vs, nullptr);
        // The flags the cache settled on: the largest that generates.
        u32 used = flags;
        while (!Generate({used, fvf, words, BONES}).ok) used -= (used & 0x38) ? 8 : 1;
        Check({used, fvf, words}, sceneNumber++);
        IDxShaderCacheDestroy(cache);
    }
}

TEST_F(GlShaderFixture, LitColourReachesTheBackBuffer) {
    // The shader as it stands (no capture): its oPos places a quad over the
    // whole back buffer and its oD0 reaches an A8R8G8B8 pixel through the
    // colour path, clamped to 0..1 as vertex colours are.
    const u32 fvf = DX_FVF_XYZ | DX_FVF_NORMAL | DX_FVF_DIFFUSE;
    const u32 flags = DX_VSGEN_LIGHT_OUTPUT | 2 | (1 << 3);
    std::vector<u32> none;
    GenResult g = Generate({flags, fvf, none, BONES});
    ASSERT_TRUE(g.ok);
    ID9VertexShader* vs = nullptr;
    ASSERT_EQ(device->CreateVertexShader(g.tokens.data(), &vs), D9_OK);
    std::vector<u32> psCode = GlTestAssemble("ps_2_0\ndcl v0\nmov oC0, v0\n");
    ID9PixelShader* ps = nullptr;
    ASSERT_EQ(device->CreatePixelShader(psCode.data(), &ps), D9_OK);
    ID9Surface* bb = nullptr;
    ASSERT_EQ(device->GetBackBuffer(0, 0, D9BACKBUFFER_TYPE_MONO, &bb), D9_OK);
    device->SetRenderTarget(0, bb);
    device->SetPixelShader(ps);
    Layout l = LayoutOf(fvf);
    l.elements.erase(l.elements.end() - 2);  // no capture position
    ID9VertexDeclaration* decl = nullptr;
    ASSERT_EQ(device->CreateVertexDeclaration(l.elements.data(), &decl), D9_OK);
    device->SetVertexDeclaration(decl);
    device->SetVertexShader(vs);
    std::mt19937 rng(7);
    for (int round = 0; round < 6; ++round) {
        Scene scene;
        MakeConstants(rng, &scene.c);
        // Object space is clip space: identity world and world-view-projection.
        for (int r = 0; r < 4; ++r) {
            scene.c.builtIn[5][r] = Make(r == 0, r == 1, r == 2, r == 3);
            if (r < 3) scene.c.builtIn[3][r] = scene.c.builtIn[5][r];
        }
        if (round % 2) scene.c.builtIn[6][0] = Make(0.9f, 0.95f, 0.99f, 1);  // overbright: clamped
        Upload(g.bindings, &scene);
        RefVertex v = {};
        v.normal[0] = Rand(rng, -1, 1), v.normal[1] = Rand(rng, -1, 1), v.normal[2] = Rand(rng, -1, 1);
        for (u8& b : v.color) b = u8(rng() & 0xFF);
        std::vector<u8> bytes(size_t(l.stride) * 4);
        const float corners[4][2] = {{-1, 1}, {1, 1}, {-1, -1}, {1, -1}};
        for (int k = 0; k < 4; ++k) {
            v.pos[0] = corners[k][0], v.pos[1] = corners[k][1], v.pos[2] = 0.5f;
            u8* p = &bytes[size_t(k) * l.stride];
            std::memcpy(p + l.offPos, v.pos, 12);
            std::memcpy(p + l.offNormal, v.normal, 12);
            std::memcpy(p + l.offColor, v.color, 4);
        }
        // The lighting does not depend on the position here: no point light in range.
        for (int i = 0; i < 7; ++i) scene.c.builtIn[23 + i][0].w = 0.0f;
        Upload(g.bindings, &scene);
        V4 want = CRefShader(flags, fvf, none, scene.c, v).Run().oD[0].value;
        device->SetVertexShaderConstantF(0, &scene.registers[0][0], 256);
        device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF00FF00u, 1.0f, 0);
        ASSERT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLESTRIP, 2, bytes.data(), l.stride), D9_OK);
        u32 px = GlTestReadBackBuffer(device)[(H / 2) * W + W / 2];
        const int channel[3] = {int((px >> 16) & 0xFF), int((px >> 8) & 0xFF), int(px & 0xFF)};
        for (int c = 0; c < 3; ++c) {
            float expect = std::clamp(want[c], 0.0f, 1.0f) * 255.0f;
            EXPECT_NEAR(float(channel[c]), expect, 1.0f) << "round " << round << " channel " << c;
        }
        EXPECT_EQ(px >> 24, 0xFFu);
    }
    device->SetVertexShader(nullptr);
    device->SetVertexDeclaration(nullptr);
    device->SetPixelShader(copy);
    decl->Release();
    ps->Release();
    vs->Release();
    bb->Release();
}

TEST_F(GlShaderFixture, InstanceRowsFromASecondStream) {
    // The draw code's instancing: the quad on stream 0, three world rows per
    // instance on stream 1 (stride 48, one step per instance), an indexed draw.
    const u32 fvf = DX_FVF_XYZ | DX_FVF_NORMAL | DX_FVF_INSTANCED;
    const u32 flags = DX_VSGEN_LIGHT_OUTPUT | 1;
    std::vector<u32> none;
    GenResult g = Generate({flags, fvf, none, BONES});
    ASSERT_TRUE(g.ok);
    ID9VertexShader* vs = nullptr;
    ASSERT_EQ(device->CreateVertexShader(g.tokens.data(), &vs), D9_OK);
    std::vector<u32> psCode = GlTestAssemble("ps_2_0\ndcl v0\nmov oC0, v0\n");
    ID9PixelShader* ps = nullptr;
    ASSERT_EQ(device->CreatePixelShader(psCode.data(), &ps), D9_OK);
    const D9VertexElement elements[] = {{0, 0, D9DECLTYPE_FLOAT3, 0, D9DECLUSAGE_POSITION, 0},
                                        {0, 12, D9DECLTYPE_FLOAT3, 0, D9DECLUSAGE_NORMAL, 0},
                                        {1, 0, D9DECLTYPE_FLOAT4, 0, D9DECLUSAGE_TEXCOORD, 0},
                                        {1, 16, D9DECLTYPE_FLOAT4, 0, D9DECLUSAGE_TEXCOORD, 1},
                                        {1, 32, D9DECLTYPE_FLOAT4, 0, D9DECLUSAGE_TEXCOORD, 2},
                                        D9DECL_END};
    ID9VertexDeclaration* decl = nullptr;
    ASSERT_EQ(device->CreateVertexDeclaration(elements, &decl), D9_OK);
    std::mt19937 rng(11);
    Scene scene;
    MakeConstants(rng, &scene.c);
    for (int r = 0; r < 4; ++r) scene.c.builtIn[2][r] = Make(r == 0, r == 1, r == 2, r == 3);
    Upload(g.bindings, &scene);
    const float normal[3] = {0.3f, -0.4f, 0.85f};
    const float quad[4][6] = {{-0.15f, 0.15f, 0.5f}, {0.15f, 0.15f, 0.5f}, {-0.15f, -0.15f, 0.5f}, {0.15f, -0.15f, 0.5f}};
    ID9VertexBuffer* vb0 = nullptr;
    ID9VertexBuffer* vb1 = nullptr;
    ID9IndexBuffer* ib = nullptr;
    ASSERT_EQ(device->CreateVertexBuffer(sizeof(quad), D9USAGE_WRITEONLY, 0, D9POOL_DEFAULT, &vb0, nullptr), D9_OK);
    ASSERT_EQ(device->CreateVertexBuffer(4 * 48, D9USAGE_WRITEONLY, 0, D9POOL_DEFAULT, &vb1, nullptr), D9_OK);
    ASSERT_EQ(device->CreateIndexBuffer(12, D9USAGE_WRITEONLY, D9FMT_INDEX16, D9POOL_DEFAULT, &ib, nullptr), D9_OK);
    void* p = nullptr;
    ASSERT_EQ(vb0->Lock(0, 0, &p, 0), D9_OK);
    for (int k = 0; k < 4; ++k) {
        std::memcpy(static_cast<float*>(p) + 6 * k, quad[k], 12);
        std::memcpy(static_cast<float*>(p) + 6 * k + 3, normal, 12);
    }
    vb0->Unlock();
    // Four instances: turned about z by their own angle, moved to a quadrant.
    const float at[4][2] = {{-0.5f, 0.5f}, {0.5f, 0.5f}, {-0.5f, -0.5f}, {0.5f, -0.5f}};
    RefVertex v[4] = {};
    ASSERT_EQ(vb1->Lock(0, 0, &p, 0), D9_OK);
    for (int i = 0; i < 4; ++i) {
        float a = 0.7f * float(i + 1), c = std::cos(a), s = std::sin(a);
        const float rows[3][4] = {{c, -s, 0, at[i][0]}, {s, c, 0, at[i][1]}, {0, 0, 1, 0}};
        std::memcpy(static_cast<float*>(p) + 12 * i, rows, 48);
        std::memcpy(v[i].inst, rows, 48);
        std::memcpy(v[i].normal, normal, 12);
        std::memcpy(v[i].pos, quad[0], 12);
    }
    vb1->Unlock();
    ASSERT_EQ(ib->Lock(0, 0, &p, 0), D9_OK);
    const u16 indices[6] = {0, 1, 2, 1, 3, 2};
    std::memcpy(p, indices, 12);
    ib->Unlock();
    ID9Surface* bb = nullptr;
    ASSERT_EQ(device->GetBackBuffer(0, 0, D9BACKBUFFER_TYPE_MONO, &bb), D9_OK);
    device->SetRenderTarget(0, bb);
    device->SetPixelShader(ps);
    device->SetVertexShader(vs);
    device->SetVertexDeclaration(decl);
    device->SetVertexShaderConstantF(0, &scene.registers[0][0], 256);
    device->SetStreamSource(0, vb0, 0, 24);
    device->SetStreamSource(1, vb1, 0, 48);
    device->SetStreamSourceFreq(0, D9STREAMSOURCE_INDEXEDDATA | 4);
    device->SetStreamSourceFreq(1, D9STREAMSOURCE_INSTANCEDATA | 1);
    device->SetIndices(ib);
    device->Clear(0, nullptr, D9CLEAR_TARGET, 0xFF000000u, 1.0f, 0);
    ASSERT_EQ(device->DrawIndexedPrimitive(D9PT_TRIANGLELIST, 0, 0, 4, 0, 2), D9_OK);
    std::vector<u32> px = GlTestReadBackBuffer(device);
    for (int i = 0; i < 4; ++i) {
        V4 want = CRefShader(flags, fvf, none, scene.c, v[i]).Run().oD[0].value;
        u32 x = u32((at[i][0] + 1) / 2 * W), y = u32((1 - at[i][1]) / 2 * H);
        u32 got = px[y * W + x];
        const int channel[3] = {int((got >> 16) & 0xFF), int((got >> 8) & 0xFF), int(got & 0xFF)};
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(float(channel[c]), std::clamp(want[c], 0.0f, 1.0f) * 255.0f, 1.0f) << "instance " << i;
    }
    // Between the instances nothing was drawn.
    EXPECT_EQ(px[(H / 2) * W + W / 2], 0xFF000000u);
    device->SetStreamSourceFreq(0, 1);
    device->SetStreamSourceFreq(1, 1);
    device->SetStreamSource(0, nullptr, 0, 0);
    device->SetStreamSource(1, nullptr, 0, 0);
    device->SetIndices(nullptr);
    device->SetVertexShader(nullptr);
    device->SetVertexDeclaration(nullptr);
    device->SetPixelShader(copy);
    ib->Release();
    vb1->Release();
    vb0->Release();
    decl->Release();
    ps->Release();
    vs->Release();
    bb->Release();
}

TEST_F(GlShaderFixture, EveryShaderOfTheCacheIsAccepted) {
    // Shaders with relative addressing and every feature, created on the GL device.
    IDxShaderCache* cache = IDxShaderCacheCreate(device);
    for (u32 fvf : {u32(DX_FVF_XYZ), kFvfPlain, kFvfFrame, kFvfTangents, kFvfBone, kFvfBones, kFvfInstanced})
        for (u32 flags : {0u, DX_VSGEN_LIGHT_OUTPUT | 7 | (7 << 3) | (1 << 6), DX_VSGEN_VEGETATION | (2u << 6)})
            for (const std::vector<u32>& w : {std::vector<u32>{}, std::vector<u32>{ShaderWord(26), ShaderWord(30), ShaderWord(31), ShaderWord(8, 1)}}) {
                const TArray<DxConstBinding>* b = nullptr;
                EXPECT_NE(IDxShaderCacheGetVertexShader(cache, &b, DX_VS_GENERATED, flags, fvf, u32(w.size()), w.data(), BONES),
                          nullptr)
                    << std::hex << flags << " " << fvf;
            }
    IDxShaderCacheDestroy(cache);
}

}  // namespace
