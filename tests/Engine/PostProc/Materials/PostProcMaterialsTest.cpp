// The post-processing passes' materials built into the program: each is a
// runtime material of one technique and one pass with its own vertex shader,
// the textures in the order its pass binds them, its blend, and constants read
// by their tokens. A selection is drawn on the GL device straight from the
// material's shaders and states and compared with the same maths on the CPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Engine/Gr/Zmat/Zmat.h"
#include "Engine/Gr/Zmat/ZmatPostProc.h"
#include "Port/D3d9/Gl/GlTestSupport.h"
#include "Services/Packfile/Packfile.h"
#include "Services/Token/Token.h"

namespace {

// The material's chunks, opened from its bytes.
struct Material {
    // Holds the chunks that gr, dx and effect are read from, so it is released only in the
    // destructor; nothing taken from them may be used after that.
    IPackFile* file = nullptr;
    ZmatGr* gr = nullptr;
    ZmatDx9Material* dx = nullptr;
    const ZmatDx9Effect* effect = nullptr;

    // On a null material, bytes that don't open or an unexpected shape, effect stays null. Callers
    // check effect before they use the other methods, as Tokens, RenderStates and SamplerStates
    // read through it unchecked.
    explicit Material(const ZmatBuiltIn* m) {
        if (!m) return;
        file = PackFileOpenMemory(0, m->size, m->bytes);
        if (!file) return;
        // Done before the locks, so that the chunks are read in their upgraded form.
        ZmatUpgradeChunks(file);
        gr = static_cast<ZmatGr*>(file->LockChunk(ZMAT_CHUNK_GRMT, 2, g_zmatGr, nullptr));
        dx = static_cast<ZmatDx9Material*>(file->LockChunk(ZMAT_CHUNK_DX9S, 6, g_zmatDx9Material, nullptr));
        // More or fewer than one technique with one pass counts as a failure, so no test can
        // quietly look at the first of several.
        if (dx && dx->techniques.count == 1 && dx->techniques.data[0].passes.count == 1)
            effect = &dx->techniques.data[0].passes.data[0].effects[0];
    }
    ~Material() {
        if (file) file->Release();
    }
    // Gives null for an index outside the shader table, so a bad index in the pass shows up as a
    // failed check and not as a read past the array.
    const ZmatDx9Shader* Shader(u32 n) const { return dx && n < dx->shaders.count ? &dx->shaders.data[n] : nullptr; }
    // The tokens both shaders read.
    std::set<u32> Tokens() const {
        // A token that both shaders read is listed once, which lets the result be compared with a
        // plain list of names.
        std::set<u32> t;
        for (u32 n : {effect->vertexShader, effect->pixelShader})
            if (const ZmatDx9Shader* s = Shader(n)) t.insert(s->constTokens.data, s->constTokens.data + s->constTokens.count);
        return t;
    }
    // The render states of the pass: (state, value) from the packed block.
    std::map<u32, u32> RenderStates() const {
        // The block opens with two mask words, one bit for each of 64 states, followed by the
        // values of the set bits in ascending order. With {0x180000, 0, 5, 6}, bits 19 and 20 are
        // set, so state 19 is 5 and state 20 is 6.
        std::map<u32, u32> r;
        const PackArray<u32>& b = effect->renderStates;
        // Without both mask words there is nothing to decode, and the pass counts as having only
        // default states.
        if (b.count < 2) return r;
        u32 at = 2;
        for (u32 s = 0; s < 64; ++s)
            if (b.data[s / 32] & (1u << (s % 32)) && at < b.count) r[s] = b.data[at++];
        return r;
    }
    std::map<u32, u32> SamplerStates(u32 stage) const {
        // Goes from the stage to the sampler through samplerIndex, then decodes as RenderStates
        // does, but with a single mask word: {0x6, 3, 3} gives states 1 and 2 the value 3.
        std::map<u32, u32> r;
        const PackArray<u32>& b = dx->samplers.data[effect->samplerIndex.data[stage]].state;
        if (b.count < 1) return r;
        u32 at = 1;
        for (u32 s = 0; s < 32; ++s)
            if (b.data[0] & (1u << s) && at < b.count) r[s] = b.data[at++];
        return r;
    }
};

// Used by position in both the table test and Draw: the enable switch first, then the source
// factor, then the destination factor.
const u32 kBlendStates[] = {D9RS_ALPHABLENDENABLE, 19 /* source blend */, 20 /* destination blend */};

TEST(PostProcMaterials, TheTokensAreTheKeysOfThePasses) {
    // Written out as numbers so that a change in TokenEncode is caught here. The shaders hold the
    // encoded keys, and a constant whose name encodes differently would no longer find its
    // register.
    const std::pair<const char*, u32> keys[] = {
        {"sdiminv", 0xB9198626}, {"blurpar", 0xBD6C7B78}, {"pptramt", 0xD30EB601}, {"mtnblr", 0x364E5CB6},
        {"blmamt", 0x3716DB6B}, {"ppsatur", 0xC4C49528}, {"pptntc", 0x3113A916}, {"pptntic", 0x45069F42},
        {"ppdist", 0x3731E64A}, {"hdroffs", 0xC8035EF0}, {"debugre", 0x598BEC6F}, {"dofparm", 0x97355970},
        {"ppdnlvl", 0x8E2A9A84}, {"invprka", 0x33BAF13C}, {"invprkb", 0x3C8DCA6D}, {"invprkc", 0x4560A39E},
        {"invprkd", 0x4E337CCF}, {"cstsm", 0x3032471D}, {"cstsmab", 0x3905204E}, {"cstsmac", 0x41D7F97F},
        {"cstsmad", 0x4AAAD2B0}, {"shdwrng", 0x69D3AE3B}};
    for (const auto& [name, key] : keys) EXPECT_EQ(TokenEncode(name), key) << name;
}

TEST(PostProcMaterials, EveryPassHasItsMaterial) {
    const u32 ONE = D9BLEND_ONE, INVSRC = D9BLEND_INVSRCCOLOR, DEST = D9BLEND_DESTCOLOR, ZERO = D9BLEND_ZERO,
              SRC = D9BLEND_SRCCOLOR, SA = D9BLEND_SRCALPHA, ISA = D9BLEND_INVSRCALPHA;
    const struct {
        const char* name;
        u32 textures;
        // A src of 0 marks a pass that doesn't blend, and its dst is then not checked. This works
        // because no blending case has ZERO as its source factor.
        u32 src, dst;  // blend factors, 0 for none
        std::vector<const char*> tokens;
        // Left at 0 for the passes without blending and also for "blend scaled", whose pair of
        // factors sets none of the three flags.
        u32 blendFlag = 0;  // the pass flag of the blend kind
    } cases[] = {
        {"add", 1, ONE, ONE, {"sdiminv", "pptramt"}, 0x80},
        {"add smooth", 1, ONE, INVSRC, {"sdiminv", "pptramt"}, 0x80},
        {"modulate", 1, DEST, ZERO, {"sdiminv", "pptramt"}, 0x200},
        {"modulate 2x", 1, DEST, SRC, {"sdiminv", "pptramt"}, 0x100},
        {"blend scaled", 1, SA, ISA, {"sdiminv", "mtnblr"}},
        {"horizontal blur", 1, 0, 0, {"blurpar"}},
        {"vertical blur", 1, 0, 0, {"blurpar"}},
        {"contrast", 1, 0, 0, {"sdiminv", "pptramt"}},
        {"copy, point sampled", 1, 0, 0, {"sdiminv"}},
        {"copy, bilinear", 1, 0, 0, {"sdiminv"}},
        {"debug view", 1, 0, 0, {"sdiminv", "debugre"}},
        {"16-tap downsample", 1, 0, 0, {"sdiminv", "ppdnlvl"}},
        {"16-tap downsample with HDR glare extraction", 1, 0, 0, {"sdiminv", "ppdnlvl"}},
        {"16-tap downsample of intensity", 1, 0, 0, {"sdiminv", "ppdnlvl"}},
        {"depth unproject", 1, 0, 0, {"sdiminv", "invprkc", "invprkd"}},
        {"depth unproject, packed depth", 1, 0, 0, {"sdiminv", "invprkc", "invprkd"}},
        {"combine add mod2", 2, 0, 0, {"sdiminv", "blmamt"}},
        {"combine add mod2, smooth", 2, 0, 0, {"sdiminv", "blmamt"}},
        {"combine add smooth, saturated", 2, 0, 0, {"sdiminv", "blmamt", "ppsatur"}},
        {"combine add mod2 tint", 2, 0, 0, {"sdiminv", "blmamt", "ppsatur", "pptntc", "pptntic"}},
        {"combine glow on the grid", 2, 0, 0, {"sdiminv", "blmamt", "ppsatur", "pptntc", "pptntic", "ppdist"}},
        {"HDR combine", 2, 0, 0, {"sdiminv", "blmamt", "hdroffs"}},
        {"variance shadow map projection", 2, 0, 0,
         {"sdiminv", "cstsm", "cstsmab", "cstsmac", "cstsmad", "invprkc", "invprkd", "shdwrng"}},
        {"depth of field", 3, 0, 0, {"sdiminv", "dofparm"}},
        {"depth of field, packed depth", 3, 0, 0, {"sdiminv", "dofparm"}},
        {"depth tint", 3, 0, 0, {"sdiminv", "pptramt"}},
    };
    // Ties the table to the built-in list: a new material needs a row above and both counts
    // raised, or it would go untested.
    ASSERT_EQ(g_zmatPostProcMaterialCount, 26u);
    ASSERT_EQ(std::size(cases), 26u);
    EXPECT_EQ(ZmatPostProcFind("no such pass"), nullptr);
    // A name cut short by one letter must not match, so the lookup can't be by prefix.
    EXPECT_EQ(ZmatPostProcFind("add smoot"), nullptr);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Material m(ZmatPostProcFind(c.name));
        // Ends the whole test, not just this case, since everything below reads through effect.
        ASSERT_NE(m.effect, nullptr);
        EXPECT_STREQ(m.dx->techniques.data[0].name, "medium_base");
        EXPECT_EQ(m.gr->texCount, c.textures);
        EXPECT_NE(m.effect->vertexShader, ZMAT_VERTEX_SHADER_GENERATED);
        ASSERT_NE(m.Shader(m.effect->pixelShader), nullptr);
        ASSERT_NE(m.Shader(m.effect->vertexShader), nullptr);
        // Every texture of the pass is sampled on one stage (which one is the
        // compiler's; the pixel tests show the textures' order).
        ASSERT_EQ(m.effect->samplerIndex.count, c.textures);
        std::set<u32> textures;
        for (u32 i = 0; i < c.textures; ++i) textures.insert(m.dx->samplers.data[m.effect->samplerIndex.data[i]].textureIndex);
        // As many distinct indices as textures, with the highest one below that count, means that
        // each texture is used exactly once: for three textures only {0, 1, 2} passes.
        EXPECT_EQ(textures.size(), c.textures);
        EXPECT_EQ(textures.empty() ? 0u : *textures.rbegin(), c.textures - 1);
        for (u32 i = 0; i < c.textures; ++i) {
            // Looking up a state that was not stored gives 0, which differs from CLAMP, so a
            // sampler that leaves out its addressing fails too.
            std::map<u32, u32> st = m.SamplerStates(i);
            EXPECT_EQ(st[D9SAMP_ADDRESSU], u32(D9TADDRESS_CLAMP));
            EXPECT_EQ(st[D9SAMP_ADDRESSV], u32(D9TADDRESS_CLAMP));
        }
        // States at their defaults are not stored; depth and blend kinds are pass flags.
        std::map<u32, u32> rs = m.RenderStates();
        // Puts the default in place of a state that isn't stored. "add" may thus leave out its
        // source factor, because ONE is the default.
        auto state = [&](u32 s, u32 byDefault) { return rs.count(s) ? rs[s] : byDefault; };
        // Both bits have to be set, so the result is compared with the mask and not just tested
        // for being nonzero.
        EXPECT_EQ(m.effect->passFlags & 0x60u, 0x60u) << "depth test and writes off";
        EXPECT_EQ(m.effect->passFlags & 0x3u, 0u) << "no culling";
        EXPECT_EQ(state(kBlendStates[0], 0), c.src ? 1u : 0u);
        if (c.src) {
            EXPECT_EQ(state(kBlendStates[1], D9BLEND_ONE), c.src);
            EXPECT_EQ(state(kBlendStates[2], D9BLEND_ZERO), c.dst);
        }
        // The mask covers 0x80, 0x100 and 0x200 together, so a wrong or an extra blend flag fails
        // as well as a missing one.
        EXPECT_EQ(m.effect->passFlags & 0x380u, c.blendFlag);
        std::set<u32> want;
        for (const char* t : c.tokens) want.insert(TokenEncode(t));
        // Equality both ways: a constant that a shader reads but the row doesn't name is as much
        // an error as one that is missing.
        EXPECT_EQ(m.Tokens(), want);
    }
}

// ---------------------------------------------------------------------------
// Pixels

struct Rgba {
    // Red, green, blue, alpha; the shift tables in Pack and Expect follow this order.
    float v[4];
};
u32 Pack(const Rgba& c) {
    // Clamps and rounds as an 8-bit target does, so the CPU formulas may go below 0 or above 1.
    // For example 0.25 becomes 63.75 and is stored as 64, and 1.5 is stored as 255.
    u32 o = 0;
    const int shifts[4] = {16, 8, 0, 24};
    for (int k = 0; k < 4; ++k) o |= u32(std::lround(std::min(1.0f, std::max(0.0f, c.v[k])) * 255)) << shifts[k];
    return o;
}
// The reverse of Pack: 0x80604020 has red 0x60, green 0x40, blue 0x20 and alpha 0x80, each divided
// by 255.
Rgba Unpack(u32 t) { return {{((t >> 16) & 0xFF) / 255.0f, ((t >> 8) & 0xFF) / 255.0f, (t & 0xFF) / 255.0f, (t >> 24) / 255.0f}}; }

// A texture of the test and its CPU twin.
struct Image {
    u32 w = 0, h = 0;
    std::vector<u32> texels;
    Rgba At(int x, int y) const {
        // Coordinates outside the image take the nearest edge texel, like the CLAMP addressing
        // that the table test demands of every sampler. The taps of the blurs depend on it at the
        // borders.
        x = std::min(int(w) - 1, std::max(0, x));
        y = std::min(int(h) - 1, std::max(0, y));
        return Unpack(texels[size_t(y) * w + size_t(x)]);
    }
    Rgba Point(float u, float v) const { return At(int(std::floor(u * w)), int(std::floor(v * h))); }
    Rgba Linear(float u, float v) const {
        // Texel centres lie at half units, hence the 0.5. At u = 0.5 / 16 in a 16-wide image x is
        // 0, so texel 0 counts in full; at u = 1 / 16 it is 0.5, an even mix of texels 0 and 1.
        const float x = u * w - 0.5f, y = v * h - 0.5f;
        const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
        const float fx = x - x0, fy = y - y0;
        Rgba r;
        for (int k = 0; k < 4; ++k)
            r.v[k] = (At(x0, y0).v[k] * (1 - fx) + At(x0 + 1, y0).v[k] * fx) * (1 - fy) +
                     (At(x0, y0 + 1).v[k] * (1 - fx) + At(x0 + 1, y0 + 1).v[k] * fx) * fy;
        return r;
    }
};
Image Pattern(u32 w, u32 h, u32 variant) {
    Image im;
    // An odd variant is opaque, an even one has an alpha that varies over the image. Each channel
    // follows its own formula, so swapped channels or axes show up. In variant 0, texel (1, 2) has
    // red 37 + 22 = 59, green 58 + 5 = 63, blue 14 and alpha 63.
    im.w = w, im.h = h;
    for (u32 y = 0; y < h; ++y)
        for (u32 x = 0; x < w; ++x)
            im.texels.push_back(0xFF000000u * ((variant & 1) ? 1 : 0) + (((x * 37 + y * 11 + variant * 50) % 256) << 16) +
                                (((y * 29 + x * 5 + variant * 90) % 256) << 8) + ((x * y * 7 + variant * 30) % 256) +
                                ((variant & 1) ? 0 : (((x + y) * 16 + 15) % 256) << 24));
    return im;
}

// Fixture for drawing with a material. A test calls Open first and skips itself if that fails;
// Draw then renders one pass and Expect compares the pixels with a CPU formula. Draw makes new
// textures on each call, and they are held until TearDown.
struct PostProcPixels : ::testing::Test {
    ID9Object* object = nullptr;
    ID9Device* device = nullptr;
    u32 W = 0, H = 0;
    std::vector<ID9Texture*> textures;

    bool Open(u32 w, u32 h) {
        W = w, H = h;
        return GlTestCreateDevice(w, h, &object, &device);
    }
    void TearDown() override {
        // The textures belong to the device, so they go first.
        for (ID9Texture* t : textures) t->Release();
        textures.clear();
        if (device) GlTestReleaseDevice(object, device);
    }
    ID9Texture* Texture(const Image& im) {
        ID9Texture* t = nullptr;
        EXPECT_EQ(device->CreateTexture(im.w, im.h, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &t, nullptr), D9_OK);
        if (!t) return nullptr;
        D9LockedRect lr;
        EXPECT_EQ(t->LockRect(0, &lr, nullptr, 0), D9_OK);
        // Copied row by row, because the pitch of the locked texture may be larger than the width
        // of the image.
        for (u32 y = 0; y < im.h; ++y)
            std::copy(&im.texels[y * im.w], &im.texels[y * im.w] + im.w,
                      reinterpret_cast<u32*>(static_cast<u8*>(lr.bits) + y * lr.pitch));
        t->UnlockRect(0);
        textures.push_back(t);
        return t;
    }
    // Draws the quad with the material's shaders, states, textures and the
    // constants by token over a target cleared to `clear`; returns the target.
    std::vector<u32> Draw(const char* name, const std::vector<const Image*>& images, const std::map<std::string, Rgba>& constants,
                          u32 clear = 0xFF000000u) {
        Material m(ZmatPostProcFind(name));
        EXPECT_NE(m.effect, nullptr) << name;
        // Draw returns a value, so it can't use the ASSERT macros; the empty result makes the size
        // check in Expect fail instead.
        if (!m.effect) return {};
        ID9VertexShader* vs = nullptr;
        ID9PixelShader* ps = nullptr;
        EXPECT_EQ(device->CreateVertexShader(m.Shader(m.effect->vertexShader)->shader.data, &vs), D9_OK);
        EXPECT_EQ(device->CreatePixelShader(m.Shader(m.effect->pixelShader)->shader.data, &ps), D9_OK);
        // Round 0 serves the vertex shader and round 1 the pixel shader. Their constant registers
        // are separate, so a token that both read is set twice.
        for (int pass = 0; pass < 2; ++pass) {
            const ZmatDx9Shader* s = m.Shader(pass ? m.effect->pixelShader : m.effect->vertexShader);
            for (u32 i = 0; i < s->constTokens.count; ++i) {
                Rgba v = {{0, 0, 0, 0}};
                bool found = false;
                // Only tokens that the shader reads are looked up. One that is missing from the
                // map fails below, while an extra entry is ignored, so materials with slightly
                // different constants can share a map.
                for (const auto& [token, value] : constants)
                    if (TokenEncode(token.c_str()) == s->constTokens.data[i]) v = value, found = true;
                EXPECT_TRUE(found) << name << ": no value for constant token " << std::hex << s->constTokens.data[i];
                // The register number is in the low 16 bits of the entry.
                const u32 reg = s->constRegisters.data[i] & 0xFFFF;
                if (pass) device->SetPixelShaderConstantF(reg, v.v, 1);
                else device->SetVertexShaderConstantF(reg, v.v, 1);
            }
        }
        for (u32 i = 0; i < m.effect->samplerIndex.count; ++i) {
            // Stage and texture index may differ: the image is picked by the texture index, so
            // callers list images in the material's texture order, and it is bound to stage i.
            const u32 index = m.dx->samplers.data[m.effect->samplerIndex.data[i]].textureIndex;
            EXPECT_LT(index, images.size()) << name;
            if (index >= images.size()) continue;
            device->SetTexture(i, Texture(*images[index]));
            // Filters are set to known values before the material's own are applied. The device
            // keeps its sampler states from draw to draw, and a bilinear filter left by the last
            // pass would blur a point-sampled one.
            device->SetSamplerState(i, D9SAMP_MINFILTER, D9TEXF_POINT);
            device->SetSamplerState(i, D9SAMP_MAGFILTER, D9TEXF_POINT);
            device->SetSamplerState(i, D9SAMP_MIPFILTER, D9TEXF_NONE);
            for (const auto& [state, value] : m.SamplerStates(i)) device->SetSamplerState(i, state, value);
        }
        device->Clear(0, nullptr, D9CLEAR_TARGET, clear, 1.0f, 0);
        // A material stores the states that differ from the defaults.
        device->SetRenderState(kBlendStates[1], D9BLEND_ONE);
        device->SetRenderState(kBlendStates[2], D9BLEND_ZERO);
        for (const auto& [state, value] : m.RenderStates()) device->SetRenderState(state, value);
        device->SetVertexShader(vs);
        device->SetPixelShader(ps);
        const D9VertexElement elems[] = {{0, 0, D9DECLTYPE_FLOAT3, 0, D9DECLUSAGE_POSITION, 0}, D9DECL_END};
        ID9VertexDeclaration* decl = nullptr;
        EXPECT_EQ(device->CreateVertexDeclaration(elems, &decl), D9_OK);
        device->SetVertexDeclaration(decl);
        // A unit square with no texture coordinates: the material's vertex shader has to place it
        // on the target and derive the coordinates from the position.
        const float quad[4][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
        EXPECT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLESTRIP, 2, quad, sizeof(quad[0])), D9_OK);
        std::vector<u32> px = GlTestReadBackBuffer(device);
        device->SetVertexDeclaration(nullptr);
        device->SetVertexShader(nullptr);
        device->SetPixelShader(nullptr);
        // Switched off for the next draw, as a pass without blending doesn't store this state and
        // would otherwise blend with the target.
        device->SetRenderState(D9RS_ALPHABLENDENABLE, 0);
        for (u32 i = 0; i < 4; ++i) device->SetTexture(i, nullptr);
        decl->Release();
        vs->Release();
        ps->Release();
        return px;
    }
    // Every pixel against cpu(column, row); channels within tolerance / 255.
    void Expect(const std::vector<u32>& px, const std::function<Rgba(u32, u32)>& cpu, const std::string& what,
                int tolerance = 2) {
        // Also catches the empty result of a Draw that failed, before px is indexed.
        ASSERT_EQ(px.size(), size_t(W) * H) << what;
        int bad = 0;
        const int shifts[4] = {16, 8, 0, 24};
        for (u32 y = 0; y < H; ++y)
            for (u32 x = 0; x < W; ++x) {
                const u32 want = Pack(cpu(x, y)), have = px[y * W + x];
                for (int c = 0; c < 4; ++c) {
                    const int a = int((want >> shifts[c]) & 0xFF), b = int((have >> shifts[c]) & 0xFF);
                    // The order matters: bad grows only when the difference is too large, and the
                    // first four such channels are reported in full. Later ones are still counted,
                    // so the final check fails without flooding the log.
                    if (std::abs(a - b) > tolerance && bad++ < 4)
                        ADD_FAILURE() << what << ": pixel " << x << "," << y << " channel " << c << " is " << b
                                      << ", the CPU gives " << a;
                }
            }
        EXPECT_EQ(bad, 0) << what;
    }
};

// Weighted brightness of red, green and blue; alpha takes no part.
float Lum(const Rgba& c) { return 0.2125f * c.v[0] + 0.7154f * c.v[1] + 0.0721f * c.v[2]; }

TEST_F(PostProcPixels, SameSizePassesDrawAsTheCpuComputes) {
    if (!Open(16, 16)) GTEST_SKIP() << "no GL device through surfaceless EGL";
    const Image src = Pattern(16, 16, 0), other = Pattern(16, 16, 1);
    // The inverse size of the source, which is also that of the target here, so one pixel covers
    // one texel.
    const Rgba texel = {{1.0f / 16, 1.0f / 16, 0, 0}};
    // The middle of a pixel in 0..1 coordinates; pixel (0, 0) gives 1/32 on both axes.
    auto centre = [&](u32 x, u32 y) { return std::pair<float, float>((x + 0.5f) / 16, (y + 0.5f) / 16); };
    Expect(Draw("copy, point sampled", {&src}, {{"sdiminv", texel}}), [&](u32 x, u32 y) { return src.At(int(x), int(y)); },
           "copy, point sampled", 0);
    // Sampled at texel centres, a bilinear copy should equal the point copy; one step is allowed
    // for the rounding of the filter weights.
    Expect(Draw("copy, bilinear", {&src}, {{"sdiminv", texel}}), [&](u32 x, u32 y) { return src.At(int(x), int(y)); },
           "copy, bilinear", 1);
    const Rgba amount = {{0.7f, 0.7f, 0.7f, 0.7f}};
    Expect(Draw("contrast", {&src}, {{"sdiminv", texel}, {"pptramt", amount}}),
           [&](u32 x, u32 y) {
               Rgba c = src.At(int(x), int(y)), o;
               // The curve leaves 0, 0.5 and 1 where they are and pushes other values away from
               // the middle: 0.75 becomes 0.75 + 0.7 * 0.046875, about 0.783.
               for (int k = 0; k < 3; ++k) o.v[k] = c.v[k] - 0.7f * c.v[k] * (c.v[k] - 1) * (c.v[k] - 0.5f);
               o.v[3] = 1;
               return o;
           },
           "contrast");
    // Blending with the target: add is dest + c * amount; modulate 2x is 2 c amount dest.
    const u32 clear = 0x80604020u;
    // The four amounts differ, as do the channels of the target, so a factor applied to the wrong
    // channel can't go unnoticed.
    const Rgba dest = Unpack(clear), half = {{0.5f, 0.25f, 0.75f, 1.0f}};
    Expect(Draw("add", {&src}, {{"sdiminv", texel}, {"pptramt", half}}, clear),
           [&](u32 x, u32 y) {
               Rgba c = src.At(int(x), int(y)), o;
               for (int k = 0; k < 4; ++k) o.v[k] = dest.v[k] + c.v[k] * half.v[k];
               return o;
           },
           "add");
    Expect(Draw("modulate 2x", {&src}, {{"sdiminv", texel}, {"pptramt", half}}, clear),
           [&](u32 x, u32 y) {
               Rgba c = src.At(int(x), int(y)), o;
               // The 2 comes from the blend factors: source times target plus target times source
               // adds the same product twice.
               for (int k = 0; k < 4; ++k) o.v[k] = 2 * c.v[k] * half.v[k] * dest.v[k];
               return o;
           },
           "modulate 2x");
    Expect(Draw("add smooth", {&src}, {{"sdiminv", texel}, {"pptramt", half}}, clear),
           [&](u32 x, u32 y) {
               Rgba c = src.At(int(x), int(y)), o;
               for (int k = 0; k < 4; ++k) {
                   // The factors ONE and INVSRCCOLOR keep the sum within 1: the brighter the added
                   // colour, the less of the target is left.
                   const float out = c.v[k] * half.v[k];
                   o.v[k] = out + dest.v[k] * (1 - out);
               }
               return o;
           },
           "add smooth");
    Expect(Draw("modulate", {&src}, {{"sdiminv", texel}, {"pptramt", half}}, clear),
           [&](u32 x, u32 y) {
               Rgba c = src.At(int(x), int(y)), o;
               // The amount fades the colour towards white before it is multiplied, so an amount
               // of 0 would leave the target as it is. A colour of 0.2 at amount 0.5 gives 0.6.
               for (int k = 0; k < 4; ++k) o.v[k] = (1 + half.v[k] * (c.v[k] - 1)) * dest.v[k];
               return o;
           },
           "modulate");
    // The combine: a point sampled, b bilinear at p + t/8, v the combine value.
    const Rgba value = {{0.25f, 0.5f, 0.125f, 0.375f}};
    Expect(Draw("combine add mod2", {&src, &other}, {{"sdiminv", texel}, {"blmamt", value}}),
           [&](u32 x, u32 y) {
               // The second image is read off the pixel centre. In texels the position is x -
               // 0.375, so texel x - 1 weighs 0.375 and texel x weighs 0.625, in the same way on
               // both axes.
               Rgba a = src.At(int(x), int(y)), b = other.Linear((x + 0.125f) / 16, (y + 0.125f) / 16), o;
               for (int k = 0; k < 4; ++k) o.v[k] = a.v[k] + 2 * value.v[k] * b.v[k];
               return o;
           },
           "combine add mod2");
    const Rgba sat = {{0.5f, 0.5f, 0.5f, 0.5f}};
    Expect(Draw("combine add smooth, saturated", {&src, &other}, {{"sdiminv", texel}, {"blmamt", value}, {"ppsatur", sat}}),
           [&](u32 x, u32 y) {
               Rgba a = src.At(int(x), int(y)), b = other.Linear((x + 0.125f) / 16, (y + 0.125f) / 16), o;
               const float l = Lum(a);
               for (int k = 0; k < 4; ++k) {
                   // Moves each channel halfway to the brightness of the pixel, as the amount is
                   // 0.5; 1 would keep the colour and 0 would give grey. Alpha goes through the
                   // same step.
                   const float s = l + 0.5f * (a.v[k] - l);
                   o.v[k] = 1 - (1 - s) * (1 - 2 * value.v[k] * b.v[k]);
               }
               return o;
           },
           "combine add smooth, saturated");
    // Four bilinear taps across, spread by the radius, times 1 + amplify.
    const Rgba blur = {{1.0f / 16, 1.0f / 16, 1.5f, 1.25f}};
    Expect(Draw("horizontal blur", {&src}, {{"blurpar", blur}}),
           [&](u32 x, u32 y) {
               // The offsets fall between texels, so one bilinear tap gathers two of them. The
               // weights add up to 1, which means that a flat image changes only by the factor
               // 1.25. The first tap lies 2.2476637 * 1.5, about 3.37 texels, to the left.
               const float k[4] = {-2.2476637f, -0.44467196f, 1.3392437f, 3}, w[4] = {0.14791361f, 0.48742747f, 0.32802609f, 0.036632847f};
               auto [u, v] = centre(x, y);
               Rgba o = {{0, 0, 0, 0}};
               for (int t = 0; t < 4; ++t) {
                   Rgba s = src.Linear(u + k[t] * 1.5f / 16, v);
                   for (int c = 0; c < 4; ++c) o.v[c] += s.v[c] * w[t] * 1.25f;
               }
               return o;
           },
           "horizontal blur", 3);
    Expect(Draw("vertical blur", {&src}, {{"blurpar", blur}}),
           [&](u32 x, u32 y) {
               // The same taps and weights as across, now applied to v. The pattern differs along
               // its two axes, so a pass that blurs the wrong way fails.
               const float k[4] = {-2.2476637f, -0.44467196f, 1.3392437f, 3}, w[4] = {0.14791361f, 0.48742747f, 0.32802609f, 0.036632847f};
               auto [u, v] = centre(x, y);
               Rgba o = {{0, 0, 0, 0}};
               for (int t = 0; t < 4; ++t) {
                   Rgba s = src.Linear(u, v + k[t] * 1.5f / 16);
                   for (int c = 0; c < 4; ++c) o.v[c] += s.v[c] * w[t] * 1.25f;
               }
               return o;
           },
           "vertical blur", 3);
    // Linear depth over the far distance: P = (d cx, d cy, d, 1) through unproject rows 2 and 3.
    const Rgba u2 = {{0.1f, 0.05f, 2, 0.5f}}, u3 = {{0, 0.02f, 1, 1}}, unTexel = {{1.0f / 16, 1.0f / 16, 0.25f, 0}};
    Expect(Draw("depth unproject", {&src}, {{"sdiminv", unTexel}, {"invprkc", u2}, {"invprkd", u3}}),
           [&](u32 x, u32 y) {
               // The position uses the pixel's corner and not its centre: column 0 gives -1 and
               // column 8 gives 0. Rows run the other way, from 1 downwards.
               const float d = src.At(int(x), int(y)).v[0], cx = 2 * x / 16.0f - 1, cy = 1 - 2 * y / 16.0f;
               const float P[4] = {d * cx, d * cy, d, 1};
               float a = 0, b = 0;
               for (int k = 0; k < 4; ++k) a += P[k] * u2.v[k], b += P[k] * u3.v[k];
               // The 0.25 is the third component of unTexel. At pixel (8, 8) with d = 0.5, P is
               // (0, 0, 0.5, 1), so a = 1.5 and b = 1.5, and the result is 0.25.
               const float e = a / b * 0.25f;
               return Rgba{{e, e, e, e}};
           },
           "depth unproject");
    Expect(Draw("depth unproject, packed depth", {&src}, {{"sdiminv", unTexel}, {"invprkc", u2}, {"invprkd", u3}}),
           [&](u32 x, u32 y) {
               const Rgba c = src.At(int(x), int(y));
               // Depth is spread over three channels: alpha holds the coarse part, red a finer one
               // and green the finest. The weights add up to 1, so three full channels give a
               // depth of 1. The rest of the formula is that of the plain variant.
               const float d = 0.99609381f * c.v[3] + 0.0038909914f * c.v[0] + 0.000015199185f * c.v[1];
               const float cx = 2 * x / 16.0f - 1, cy = 1 - 2 * y / 16.0f;
               const float P[4] = {d * cx, d * cy, d, 1};
               float a = 0, b = 0;
               for (int k = 0; k < 4; ++k) a += P[k] * u2.v[k], b += P[k] * u3.v[k];
               const float e = a / b * 0.25f;
               return Rgba{{e, e, e, e}};
           },
           "depth unproject, packed depth");
    // Three textures in the pass's order: depth, source, blurred / ramp.
    const Image third = Pattern(16, 16, 3);
    const Rgba focus = {{0.4f, 0.3f, 1, 1}};
    Expect(Draw("depth of field", {&other, &src, &third}, {{"sdiminv", texel}, {"dofparm", focus}}),
           [&](u32 x, u32 y) {
               const float d = other.At(int(x), int(y)).v[0];
               // The first constant is the depth in focus, the second the distance over which the
               // blur grows to full. A depth of 0.55 gives 0.15 / 0.3 = 0.5, and from 0.7 on only
               // the blurred image is seen.
               const float f = std::min(1.0f, std::fabs(d - 0.4f) / 0.3f);
               Rgba a = src.At(int(x), int(y)), b = third.At(int(x), int(y)), o;
               for (int k = 0; k < 4; ++k) o.v[k] = a.v[k] + f * (b.v[k] - a.v[k]);
               return o;
           },
           "depth of field");
    const Rgba tintAmount = {{0.6f, 0.6f, 0.6f, 0.6f}};
    Expect(Draw("depth tint", {&other, &src, &third}, {{"sdiminv", texel}, {"pptramt", tintAmount}}),
           [&](u32 x, u32 y) {
               const float d = other.At(int(x), int(y)).v[0];
               // The depth serves as both coordinates, so the ramp is read along its diagonal.
               Rgba c = src.At(int(x), int(y)), r = third.Point(d, d), o;
               for (int k = 0; k < 3; ++k) {
                   // Dark channels are multiplied and bright ones screened, and both forms give
                   // the ramp's value at 0.5. A ramp value of 0.5 changes nothing: 0.25 stays 0.25
                   // and 0.75 stays 0.75.
                   const float t = c.v[k] < 0.5f ? 2 * c.v[k] * r.v[k] : 1 - 2 * (1 - c.v[k]) * (1 - r.v[k]);
                   o.v[k] = c.v[k] + 0.6f * (t - c.v[k]);
               }
               o.v[3] = 1;
               return o;
           },
           "depth tint");
    // The debug view: the quad over (x0 + x w, y0 + y h), sampling (x, y) + t/2.
    const Rgba rect = {{0.25f, 0.25f, 0.5f, 0.5f}};
    Expect(Draw("debug view", {&src}, {{"sdiminv", texel}, {"debugre", rect}}, 0xFF102030u),
           [&](u32 x, u32 y) {
               // The rectangle covers a quarter to three quarters of 16 pixels, columns and rows 4
               // to 11; the rest must keep the clear colour. The test comes before the subtraction
               // below, since x and y are unsigned and x - 4 would wrap.
               if (x < 4 || x >= 12 || y < 4 || y >= 12) return Unpack(0xFF102030u);
               // Sixteen texels on eight pixels show every other one: column 4 lands at 0.5 and
               // reads texel 0, column 5 lands at 2.5 and reads texel 2.
               return src.Point((x - 4) / 8.0f + 0.5f / 16, (y - 4) / 8.0f + 0.5f / 16);
           },
           "debug view", 0);
}

// The combines with tint, HDR and the blended zoom; the grid glow drawn on
// the quad (its corners never move) equals the tint combine.
TEST_F(PostProcPixels, CombinesAndBlendsDrawAsTheCpuComputes) {
    if (!Open(16, 16)) GTEST_SKIP() << "no GL device through surfaceless EGL";
    const Image src = Pattern(16, 16, 0), other = Pattern(16, 16, 1);
    const Rgba texel = {{1.0f / 16, 1.0f / 16, 0, 0}}, value = {{0.25f, 0.5f, 0.125f, 0.375f}};
    // inv has to be one minus tint in the first three channels, as the formula below works out 1 -
    // tint itself and doesn't read inv. The shared fourth component, 0.7, is the strength of the
    // tint.
    const Rgba sat = {{1.2f, 1.2f, 1.2f, 1.2f}}, tint = {{0.9f, 0.4f, 0.2f, 0.7f}}, inv = {{0.1f, 0.6f, 0.8f, 0.7f}};
    auto tinted = [&](u32 x, u32 y) {
        Rgba a = src.At(int(x), int(y)), b = other.Linear((x + 0.125f) / 16, (y + 0.125f) / 16), o;
        const float l = Lum(a);
        for (int k = 0; k < 3; ++k) {
            const float sa = l + 1.2f * (a.v[k] - l);
            // Slides from multiplying by the tint in dark pixels to screening with it in bright
            // ones, by the square of the brightness: at l = 0.5 the screened form counts for a
            // quarter.
            const float toned = sa * tint.v[k] + l * l * (1 - (1 - sa) * (1 - tint.v[k]) - sa * tint.v[k]);
            const float t = sa + 0.7f * (toned - sa);
            // Screens the glow over the tinted colour, as in the smooth combine, so the result
            // nears 1 without a hard cut.
            o.v[k] = 1 - (1 - t) * (1 - 2 * value.v[k] * b.v[k]);
        }
        o.v[3] = 1;
        return o;
    };
    // One map for both materials. The plain tint combine doesn't read ppdist, and Draw passes over
    // entries that a shader doesn't ask for.
    const std::map<std::string, Rgba> tintConstants = {
        {"sdiminv", texel}, {"blmamt", value}, {"ppsatur", sat}, {"pptntc", tint}, {"pptntic", inv},
        {"ppdist", {{0.05f, 0.3f, 0.1f, 0.2f}}}};
    Expect(Draw("combine add mod2 tint", {&src, &other}, tintConstants), tinted, "combine add mod2 tint");
    Expect(Draw("combine glow on the grid", {&src, &other}, tintConstants), tinted, "combine glow on the grid");
    const Rgba offset = {{0.5f, 0.25f, 0.75f, 0.5f}};
    Expect(Draw("HDR combine", {&src, &other}, {{"sdiminv", texel}, {"blmamt", value}, {"hdroffs", offset}}),
           [&](u32 x, u32 y) {
               Rgba a = src.At(int(x), int(y)), b = other.Linear((x + 0.125f) / 16, (y + 0.125f) / 16), o;
               // The offset sets the gain of the first image: about 1 at 0.5, a third at 0.25 and
               // 3 at 0.75. The extra 0.0001 keeps the divisor above zero for an offset of 1.
               for (int k = 0; k < 4; ++k) o.v[k] = a.v[k] * offset.v[k] / (1.0001f - offset.v[k]) + 2 * value.v[k] * b.v[k];
               return o;
           },
           "HDR combine");
    // Blend scaled with scale 1.5 and alpha 0.6: blend = (0.25, 0.5, 0, 0.6).
    const u32 clear = 0x80604020u;
    const Rgba dest = Unpack(clear);
    Expect(Draw("blend scaled", {&src}, {{"sdiminv", texel}, {"mtnblr", {{0.25f, 0.5f, 0, 0.6f}}}}, clear),
           [&](u32 x, u32 y) {
               // Halving the coordinates and adding 0.25 shows the middle half of the source: the
               // first pixel reads at 4.25 texels and the last at 11.75, so the filter has to mix
               // neighbours.
               Rgba c = src.Linear(((x + 0.5f) / 16) * 0.5f + 0.25f, ((y + 0.5f) / 16) * 0.5f + 0.25f), o;
               // The constant replaces the sampled alpha, and as the blend treats alpha like the
               // other channels, it is itself multiplied by 0.6.
               c.v[3] = 0.6f;
               for (int k = 0; k < 4; ++k) o.v[k] = c.v[k] * 0.6f + dest.v[k] * 0.4f;
               return o;
           },
           "blend scaled");
}

// The variance shadow map projection with rows that keep the map's
// coordinates inside it.
TEST_F(PostProcPixels, VarianceShadowMapProjection) {
    if (!Open(16, 16)) GTEST_SKIP() << "no GL device through surfaceless EGL";
    const Image depth = Pattern(16, 16, 4), shadow = Pattern(16, 16, 5);
    // m3 and u3 are (0, 0, 0, 1), which makes both divisors 1 for every pixel.
    const Rgba m0 = {{0.5f, 0, 0, 0}}, m1 = {{0, 0.5f, 0, 0}}, m2 = {{0, 0, 0.8f, 0.1f}}, m3 = {{0, 0, 0, 1}};
    const Rgba u2 = {{0, 0, 2, 0.5f}}, u3 = {{0, 0, 0, 1}}, fade = {{0.6f, 1.4f, 1, 0}};
    auto dot = [](const float* p, const Rgba& r) { return p[0] * r.v[0] + p[1] * r.v[1] + p[2] * r.v[2] + p[3] * r.v[3]; };
    Expect(Draw("variance shadow map projection", {&depth, &shadow},
                {{"sdiminv", {{1.0f / 16, 1.0f / 16, 0, 0}}}, {"cstsm", m0}, {"cstsmab", m1}, {"cstsmac", m2},
                 {"cstsmad", m3}, {"invprkc", u2}, {"invprkd", u3}, {"shdwrng", fade}}),
           [&](u32 x, u32 y) {
               const float d = depth.At(int(x), int(y)).v[0];
               const float P[4] = {d * (2 * x / 16.0f - 1), d * (1 - 2 * y / 16.0f), d, 1};
               const float w = dot(P, m3);
               // With m0 and m1 halving the position, the coordinates stay between 0.25 and 0.75.
               // The second one is flipped, because rows count downwards while the position's y
               // points up.
               Rgba s = shadow.Linear(0.5f * dot(P, m0) / w + 0.5f, 0.5f - 0.5f * dot(P, m1) / w);
               // Each moment is split over two channels, with the finer part scaled by 1/16: red
               // and blue make the mean depth, green and alpha the mean of the squares.
               const float z = dot(P, m2) / w, mu1 = s.v[0] + s.v[2] / 16, mu2 = s.v[1] + s.v[3] / 16;
               // The small addition keeps the quotient below defined when the variance is 0 and
               // the depth equals the mean.
               const float variance = std::min(1.0f, std::max(mu2 - mu1 * mu1, 0.0f) + 0.000005f);
               // In front of the mean depth the pixel is fully lit; behind it the light falls off
               // with the distance. With a mean of 0.5, a variance of 0.05 and z = 0.7 it is 0.05
               // / (0.05 + 0.04), about 0.56.
               const float lit = z < mu1 ? 1 : variance / (variance + (z - mu1) * (z - mu1));
               const float e = dot(P, u2) / dot(P, u3);
               // Fades the shadow out between the distances 0.6 and 1.4. A depth of 0.25 gives e =
               // 1 and f = 0.5, so half of the shadow is left; beyond 1.4 the pixel is fully lit.
               const float f = std::min(1.0f, std::max(0.0f, (e * fade.v[2] - fade.v[0]) / (fade.v[1] - fade.v[0])));
               const float o = lit + f * (1 - lit);
               return Rgba{{o, o, o, o}};
           },
           "variance shadow map projection", 3);
}

// The target is a quarter of the source on each side, so each pixel stands for its own block of 4
// by 4 texels and blocks don't overlap.
TEST_F(PostProcPixels, DownsamplesAverageTheBlockUnderThePixel) {
    if (!Open(4, 4)) GTEST_SKIP() << "no GL device through surfaceless EGL";
    const Image src = Pattern(16, 16, 2);
    const Rgba texel = {{1.0f / 16, 1.0f / 16, 0, 0}}, threshold = {{0.1f, 0.05f, 0.2f, 0}};
    // The plain average of the block: pixel (1, 0) takes columns 4 to 7 of rows 0 to 3. All three
    // passes start from it.
    auto mean = [&](u32 x, u32 y) {
        Rgba m = {{0, 0, 0, 0}};
        for (u32 j = 0; j < 4; ++j)
            for (u32 i = 0; i < 4; ++i)
                for (int c = 0; c < 4; ++c) m.v[c] += src.At(int(x * 4 + i), int(y * 4 + j)).v[c] / 16;
        return m;
    };
    Expect(Draw("16-tap downsample", {&src}, {{"sdiminv", texel}, {"ppdnlvl", threshold}}),
           [&](u32 x, u32 y) {
               Rgba m = mean(x, y);
               // May fall below 0; Pack clamps it there, as the target does.
               for (int c = 0; c < 4; ++c) m.v[c] -= threshold.v[c];
               return m;
           },
           "16-tap downsample");
    Expect(Draw("16-tap downsample with HDR glare extraction", {&src}, {{"sdiminv", texel}, {"ppdnlvl", threshold}}),
           [&](u32 x, u32 y) {
               Rgba m = mean(x, y);
               // What is left above the threshold is stretched back to the full range, so 1 stays
               // 1: with a threshold of 0.1, a mean of 0.55 gives 0.5.
               for (int c = 0; c < 3; ++c) m.v[c] = std::max((m.v[c] - threshold.v[c]) / (1 - threshold.v[c]), 0.0f);
               m.v[3] = 0;
               return m;
           },
           "16-tap downsample with HDR glare extraction");
    Expect(Draw("16-tap downsample of intensity", {&src}, {{"sdiminv", texel}, {"ppdnlvl", threshold}}),
           [&](u32 x, u32 y) {
               Rgba m = mean(x, y);
               const float l = Lum(m);
               // The brightness is that of the averaged colour, not an average over the texels'
               // own, and the threshold is taken off after the multiplication.
               for (int c = 0; c < 4; ++c) m.v[c] = m.v[c] * l - threshold.v[c];
               return m;
           },
           "16-tap downsample of intensity");
}

}  // namespace
