// The GL device leaves alone the sampler slots it last found empty and
// unchanged; every way a slot can change (a texture set or taken away,
// sampler states set while it is empty, a texture made through its unit, a
// slot high in the range) must bring it back into the next draw. Each step
// draws through a pixel shader that samples one slot and reads the pixel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Port/D3d9/Gl/GlDevice.h"
#include "Port/D3d9/Gl/GlTestSupport.h"

namespace {

struct SlotMaskVtx {
    float x, y, z, rhw;
    float u, v;
};

constexpr u32 kSlotMaskA = 0xFF2040C0;
constexpr u32 kSlotMaskB = 0xFFC08020;
constexpr u32 kSlotMaskC = 0xFF30D050;
// The two texels of the 2 x 1 texture: left and right.
constexpr u32 kSlotMaskLeft = 0xFFE01010;
constexpr u32 kSlotMaskRight = 0xFF10E010;
// The highest slot a pixel shader samples.
constexpr u32 kSlotMaskHigh = D9_SAMPLERS - 1;

struct SlotMaskFixture : ::testing::Test {
    ID9Object* object = nullptr;
    ID9Device* device = nullptr;
    std::vector<ID9Texture*> textures;
    ID9PixelShader* shaders[D9_SAMPLERS] = {};

    void SetUp() override {
        if (!GlTestCreateDevice(4, 4, &object, &device))
            GTEST_SKIP() << "no GL device through surfaceless EGL";
        device->SetFVF(D9FVF_XYZRHW | D9FVF_TEX1);
        device->SetRenderState(D9RS_ZENABLE, D9ZB_FALSE);
        for (u32 slot = 0; slot < D9_SAMPLERS; ++slot)
            device->SetTexture(slot, nullptr);
    }
    void TearDown() override {
        if (!device)
            return;
        device->SetPixelShader(nullptr);
        for (u32 slot = 0; slot < D9_SAMPLERS; ++slot)
            device->SetTexture(slot, nullptr);
        for (ID9PixelShader* ps : shaders)
            if (ps)
                ps->Release();
        for (ID9Texture* t : textures)
            t->Release();
        GlTestReleaseDevice(object, device);
    }
    ID9Texture* Texture(u32 width, const std::vector<u32>& texels) {
        ID9Texture* t = nullptr;
        EXPECT_EQ(device->CreateTexture(width, 1, 1, 0, D9FMT_A8R8G8B8, D9POOL_MANAGED, &t, nullptr), D9_OK);
        if (!t)
            return nullptr;
        D9LockedRect lr;
        EXPECT_EQ(t->LockRect(0, &lr, nullptr, 0), D9_OK);
        for (u32 i = 0; i < width; ++i)
            static_cast<u32*>(lr.bits)[i] = texels[i];
        t->UnlockRect(0);
        textures.push_back(t);
        return t;
    }
    // Draws the whole target through a shader that samples only `slot`, with
    // u running from u0 to u1 across it, and reads pixel (1, 1).
    u32 Sample(u32 slot, float u0 = 0.0f, float u1 = 1.0f) {
        if (!shaders[slot]) {
            const std::string s = std::to_string(slot);
            std::vector<u32> code = GlTestAssemble(
                ("ps_2_0\ndcl t0.xy\ndcl_2d s" + s + "\ntexld r0, t0, s" + s + "\nmov oC0, r0\n").c_str());
            EXPECT_FALSE(code.empty());
            EXPECT_EQ(device->CreatePixelShader(code.data(), &shaders[slot]), D9_OK);
        }
        device->SetPixelShader(shaders[slot]);
        device->Clear(0, nullptr, D9CLEAR_TARGET, 0x12345678, 1.0f, 0);
        SlotMaskVtx q[4] = {{-0.5f, -0.5f, 0.5f, 1, u0, 0}, {3.5f, -0.5f, 0.5f, 1, u1, 0},
                            {-0.5f, 3.5f, 0.5f, 1, u0, 1}, {3.5f, 3.5f, 0.5f, 1, u1, 1}};
        EXPECT_EQ(device->DrawPrimitiveUP(D9PT_TRIANGLESTRIP, 2, q, sizeof(SlotMaskVtx)), D9_OK);
        return GlTestReadBackBuffer(device)[4 + 1];
    }
};

TEST_F(SlotMaskFixture, EverySlotChangeReachesTheNextDraw) {
    ID9Texture* a = Texture(1, {kSlotMaskA});
    ID9Texture* b = Texture(1, {kSlotMaskB});
    ID9Texture* c = Texture(1, {kSlotMaskC});
    ID9Texture* lr = Texture(2, {kSlotMaskLeft, kSlotMaskRight});
    ASSERT_TRUE(a && b && c && lr);
    // What an empty slot gives, from a slot nothing was ever set in.
    const u32 empty = Sample(7);
    ASSERT_NE(empty, 0x12345678u);  // the draw reached the pixel
    for (u32 texel : {kSlotMaskA, kSlotMaskB, kSlotMaskC, kSlotMaskLeft, kSlotMaskRight})
        ASSERT_NE(empty, texel);

    // A texture in slot 3, drawn, taken away; only slot 1 set for the next
    // draw: slot 3 reads as empty, twice (the second time it is left alone).
    device->SetTexture(3, a);
    EXPECT_EQ(Sample(3), kSlotMaskA) << "slot 3 set";
    device->SetTexture(3, nullptr);
    device->SetTexture(1, b);
    EXPECT_EQ(Sample(1), kSlotMaskB) << "slot 1 set";
    EXPECT_EQ(Sample(3), empty) << "slot 3 emptied";
    EXPECT_EQ(Sample(3), empty) << "slot 3 still empty";
    // Set again after it was left alone: the texture shows.
    device->SetTexture(3, a);
    EXPECT_EQ(Sample(3), kSlotMaskA) << "slot 3 set again";
    EXPECT_EQ(Sample(1), kSlotMaskB) << "slot 1 kept";

    // Sampler states set on an empty slot (drawn with them while empty),
    // then a texture bound: it shows, and with those states (clamped u past
    // the right edge takes the right texel; wrapped it takes the left one).
    EXPECT_EQ(Sample(2, 1.0f, 2.0f), empty) << "slot 2 empty";
    device->SetSamplerState(2, D9SAMP_ADDRESSU, D9TADDRESS_CLAMP);
    device->SetSamplerState(2, D9SAMP_MAGFILTER, D9TEXF_POINT);
    device->SetSamplerState(2, D9SAMP_MINFILTER, D9TEXF_POINT);
    device->SetSamplerState(2, D9SAMP_MIPFILTER, D9TEXF_NONE);
    EXPECT_EQ(Sample(2, 1.0f, 2.0f), empty) << "slot 2 empty with its new states";
    EXPECT_EQ(Sample(2, 1.0f, 2.0f), empty) << "slot 2 left alone";
    device->SetTexture(2, lr);
    EXPECT_EQ(Sample(2, 1.0f, 2.0f), kSlotMaskRight) << "slot 2 clamped";
    device->SetSamplerState(2, D9SAMP_ADDRESSU, D9TADDRESS_WRAP);
    EXPECT_EQ(Sample(2, 1.0f, 2.0f), kSlotMaskLeft) << "slot 2 wrapped";
    // Emptied, its states changed while empty and left alone, then bound again.
    device->SetTexture(2, nullptr);
    EXPECT_EQ(Sample(2, 1.0f, 2.0f), empty) << "slot 2 emptied";
    EXPECT_EQ(Sample(2, 1.0f, 2.0f), empty) << "slot 2 left alone again";
    device->SetSamplerState(2, D9SAMP_ADDRESSU, D9TADDRESS_CLAMP);
    EXPECT_EQ(Sample(2, 1.0f, 2.0f), empty) << "slot 2 empty, clamped";
    device->SetTexture(2, lr);
    EXPECT_EQ(Sample(2, 1.0f, 2.0f), kSlotMaskRight) << "slot 2 bound again, clamped";

    // The highest slot a pixel shader reads.
    EXPECT_EQ(Sample(kSlotMaskHigh), empty) << "high slot empty";
    EXPECT_EQ(Sample(kSlotMaskHigh), empty) << "high slot left alone";
    device->SetTexture(kSlotMaskHigh, c);
    EXPECT_EQ(Sample(kSlotMaskHigh), kSlotMaskC) << "high slot set";
    device->SetTexture(kSlotMaskHigh, nullptr);
    EXPECT_EQ(Sample(kSlotMaskHigh), empty) << "high slot emptied";
    device->SetTexture(kSlotMaskHigh, b);
    EXPECT_EQ(Sample(kSlotMaskHigh), kSlotMaskB) << "high slot set to another";

    // Slot 0 left alone while empty; a texture made and filled meanwhile goes
    // through unit 0, which must read as empty again at the next draw.
    device->SetTexture(0, nullptr);
    EXPECT_EQ(Sample(0), empty) << "slot 0 empty";
    EXPECT_EQ(Sample(0), empty) << "slot 0 left alone";
    ID9Texture* made = Texture(1, {kSlotMaskC});
    ASSERT_TRUE(made);
    EXPECT_EQ(Sample(0), empty) << "slot 0 after a texture was made";
    device->SetTexture(0, made);
    EXPECT_EQ(Sample(0), kSlotMaskC) << "slot 0 set";
    // And every slot set above still reads its own texture.
    EXPECT_EQ(Sample(1), kSlotMaskB) << "slot 1 at the end";
    EXPECT_EQ(Sample(3), kSlotMaskA) << "slot 3 at the end";
}

// Many slots changed between two draws, in a fixed pseudo-random order:
// every slot reads what was last set in it.
TEST_F(SlotMaskFixture, RandomSlotChangesBetweenDrawsAllShow) {
    const u32 colors[3] = {kSlotMaskA, kSlotMaskB, kSlotMaskC};
    ID9Texture* tex[3] = {Texture(1, {kSlotMaskA}), Texture(1, {kSlotMaskB}), Texture(1, {kSlotMaskC})};
    ASSERT_TRUE(tex[0] && tex[1] && tex[2]);
    const u32 empty = Sample(5);
    int held[D9_SAMPLERS];
    for (int& h : held)
        h = -1;
    u32 state = 12345;
    auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 16;
    };
    for (int round = 0; round < 60; ++round) {
        // Change a few slots (a texture, or none), then read a few.
        for (int k = 0, n = 1 + int(next() % 3); k < n; ++k) {
            const u32 slot = next() % D9_SAMPLERS;
            const int which = int(next() % 4) - 1;  // -1: emptied
            device->SetTexture(slot, which < 0 ? nullptr : tex[which]);
            held[slot] = which;
        }
        for (int k = 0; k < 2; ++k) {
            const u32 slot = next() % D9_SAMPLERS;
            const u32 want = held[slot] < 0 ? empty : colors[held[slot]];
            ASSERT_EQ(Sample(slot), want) << "round " << round << " slot " << slot;
        }
    }
}

}  // namespace
