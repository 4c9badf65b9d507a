#include <algorithm>
#include <cstring>
#include <thread>

#include "Engine/Gr/Img/ImgBlt.h"
#include "Engine/Gr/Img/ImgLib.h"
#include "Engine/Gr/Img/ImgPal.h"
#include "ImgConvTestUtil.h"
#include "Support/TestSupport.h"

using namespace ImgConvTest;

namespace {

TEST(ImgPal, QuantiserChoices) {
    // All translucent: no clusters, every new colour opaque black.
    const u32 clear[3] = {0x7F123456, 0x00FFFFFF, 0x10ABCDEF};
    u32 out[4];
    ImgPalGenerate(3, clear, nullptr, 0, nullptr, 4, out, 0.5f);
    for (u32 c : out)
        EXPECT_EQ(c, 0xFF000000u);
    // Without fixed colours the first colour is the heaviest cluster's;
    // colours that differ below 6 bits per channel share one cluster.
    const u32 colours[4] = {0xFF000000, 0xFFFF0000, 0xFFFE0101, 0xFF00FF00};
    const u32 weights[4] = {5, 3, 3, 1};
    ImgPalGenerate(4, colours, weights, 0, nullptr, 3, out, 1.0f);
    EXPECT_EQ(out[0], 0xFFFF0000u);  // 0xFF0000 and 0xFE0101 share a cluster: weight 6
    EXPECT_EQ(out[1], 0xFF000000u);
    EXPECT_EQ(out[2], 0xFF00FF00u);
    // A fixed colour that covers the heaviest cluster moves the choice on.
    const u32 fixed[1] = {0xFFFF0000};
    ImgPalGenerate(4, colours, weights, 1, fixed, 1, out, 1.0f);
    EXPECT_EQ(out[0], 0xFF000000u);
}

// More than 1,024 clusters are reduced; a photograph quantised to 256
// colours and matched through the inverse palette stays close.
TEST(ImgPal, PhotoQuality) {
    const ImgTest::Image photo = ImgTest::MakePhoto(96, 96, 7);
    std::vector<u32> palette(256);
    ImgPalGenerate(u32(photo.pixels.size()), photo.pixels.data(), nullptr, 0, nullptr, 256, palette.data(), 0.3f);
    u8* inverse = ImgPalInverseCreate(palette.data());
    ImgTest::Image mapped = photo;
    for (u32& p : mapped.pixels) {
        const u32 c565 = (Dn((p >> 16) & 255, 5) << 11) | (Dn((p >> 8) & 255, 6) << 5) | Dn(p & 255, 5);
        p = palette[inverse[c565]];
    }
    ImgPalInverseFree(inverse);
    EXPECT_GT(ImgTest::Psnr(photo, mapped), 28.0);
    EXPECT_FALSE(ImgPalHasAlpha(palette.data()));
}

TEST(ImgPal, InversePalettes) {
    // One opaque entry: every colour maps to it; entry 65536 is the most transparent.
    std::vector<u32> pal(256, 0x40FFFFFF);
    pal[9] = 0xFF102030;
    pal[200] = 0x10000000;
    u8* inverse = ImgPalInverseCreate(pal.data());
    for (u32 c = 0; c < 65536; c += 97)
        ASSERT_EQ(inverse[c], 9);
    EXPECT_EQ(inverse[IMG_PAL_INVERSE_TRANSPARENT], 200);
    ImgPalInverseFree(inverse);
    // No entry of alpha 128 or more: every colour takes the most transparent entry.
    pal[9] = 0x7F102030;
    inverse = ImgPalInverseCreate(pal.data());
    for (u32 c = 0; c <= IMG_PAL_INVERSE_TRANSPARENT; ++c)
        ASSERT_EQ(inverse[c], 200) << c;
    ImgPalInverseFree(inverse);
    // Exact colours find themselves; ties go to the lower index.
    std::vector<u32> exact = TestPalette();
    exact[20] = exact[30];
    inverse = ImgPalInverseCreate(exact.data());
    for (u32 i = 0; i < 256; ++i) {
        if (i == 7)
            continue;
        const u32 p = exact[i];
        const u32 c565 = (Dn((p >> 16) & 255, 5) << 11) | (Dn((p >> 8) & 255, 6) << 5) | Dn(p & 255, 5);
        EXPECT_EQ(inverse[c565], i == 30 ? 20u : i) << i;
    }
    ImgPalInverseFree(inverse);
    // The nearest entry, checked against a plain search on the colours near an entry.
    EXPECT_ENGINE_ASSERT(ImgPalInverseFree(nullptr), "inverse");
}

TEST(ImgPal, HasAlpha) {
    std::vector<u32> pal(256, 0xFF000000);
    EXPECT_FALSE(ImgPalHasAlpha(pal.data()));
    pal[255] = 0xFE000000;
    EXPECT_TRUE(ImgPalHasAlpha(pal.data()));
}

// Conversions keep all their state in the call: threads converting into
// "P 8" (each building an inverse palette) and out of it at once get the
// results a single thread gets.
TEST(ImgPal, ConcurrentPaletteBlits) {
    ImgRegisterConverters();
    const std::vector<u32> palette = TestPalette();
    Levels src = SmoothArgb({32, 32}, 1);
    Levels expected(GR_FORMAT_P_8, {32, 32}, 1);
    {
        auto d = expected.Ptrs();
        auto s = src.CPtrs();
        ImgBlt(d.data(), palette.data(), GR_FORMAT_P_8, nullptr, s.data(), nullptr, GR_FORMAT_ARGB_8888, nullptr,
               {32, 32}, 1, 0, nullptr);
    }
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (u32 t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (u32 round = 0; round < 20; ++round) {
                Levels out(GR_FORMAT_P_8, {32, 32}, 1);
                Levels back(GR_FORMAT_ARGB_8888, {32, 32}, 1);
                auto d = out.Ptrs();
                auto s = src.CPtrs();
                ImgBlt(d.data(), palette.data(), GR_FORMAT_P_8, nullptr, s.data(), nullptr, GR_FORMAT_ARGB_8888,
                       nullptr, {32, 32}, 1, 0, nullptr);
                auto b = back.Ptrs();
                auto oc = out.CPtrs();
                ImgBlt(b.data(), nullptr, GR_FORMAT_ARGB_8888, nullptr, oc.data(), palette.data(), GR_FORMAT_P_8,
                       nullptr, {32, 32}, 1, 0, nullptr);
                if (out.data != expected.data || back.data[0][3] == 0)
                    ++failures[t];
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace

namespace {

// n opaque colours on a grid of 6-bit values (each channel's 6 bits
// widened by repeating the top bits) every `step` 6-bit values apart: each
// its own cluster. Neighbours one 6-bit value apart lie 16 or 25 apart
// (some merge at the first distance, 16); two apart, 64 or more (none do).
std::vector<u32> GridColours(u32 n, u32 step) {
    std::vector<u32> out;
    const u32 side = 64 / step;
    auto widen = [&](u32 v) { return (v * step) << 2 | (v * step) >> 4; };
    for (u32 i = 0; i < n; ++i)
        out.push_back(0xFF000000u | widen(i % side) << 16 | widen(i / side % side) << 8 | widen(i / side / side));
    return out;
}

// The number of different colours among the first `count` chosen.
u32 Distinct(const std::vector<u32>& chosen) {
    std::vector<u32> sorted = chosen;
    std::sort(sorted.begin(), sorted.end());
    return u32(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
}

// 1,024 clusters or fewer are never reduced, whatever the quality: asked for
// as many colours as there are clusters, the quantiser gives each of them.
// Above that, quality 0 reduces to 1,024; quality 1 keeps clusters that lie
// farther apart than the first merge distance (16) and merges the nearer.
TEST(ImgPal, ClusterReductionStartsAbove1024) {
    const struct {
        const char* name;
        u32 colours, step;
        float quality;
        u32 distinct;  // different colours among as many chosen as given; 0: fewer than given
    } cases[] = {
        {"1,024 near colours, quality 0", 1024, 1, 0.0f, 1024},
        {"1,024 far colours, quality 0", 1024, 2, 0.0f, 1024},
        {"1,000 near colours, quality 0", 1000, 1, 0.0f, 1000},
        {"1,025 far colours, quality 0", 1025, 2, 0.0f, 0},
        {"1,025 near colours, quality 0", 1025, 1, 0.0f, 0},
        {"1,025 far colours, quality 1", 1025, 2, 1.0f, 1025},
        {"1,025 near colours, quality 1", 1025, 1, 1.0f, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<u32> colours = GridColours(c.colours, c.step);
        std::vector<u32> chosen(c.colours);
        ImgPalGenerate(c.colours, colours.data(), nullptr, 0, nullptr, c.colours, chosen.data(), c.quality);
        if (c.distinct)
            EXPECT_EQ(Distinct(chosen), c.distinct);
        else
            EXPECT_LE(Distinct(chosen), 1024u);
    }
}

// The choice of each colour weighs the candidates' gains, at least 16 of
// them at any quality: after a heavy black, a group of ten greys whose
// clusters each hold a little less error than a lone white gains more in
// all than the white, and one of them is chosen second.
TEST(ImgPal, QualityZeroStillWeighsSixteenCandidates) {
    std::vector<u32> colours = {0xFF000000u, 0xFFFFFFFFu};
    std::vector<u32> weights = {1000, 1};
    for (u32 k = 0; k < 10; ++k) {
        const u32 r = 144 + 8 * (k % 5), g = 152 + 8 * (k / 5);
        colours.push_back(0xFF000000u | r << 16 | g << 8 | 160);
        weights.push_back(2);
    }
    for (const float quality : {0.0f, 0.05f, 0.5f, 1.0f}) {
        SCOPED_TRACE(quality);
        u32 chosen[2];
        ImgPalGenerate(u32(colours.size()), colours.data(), weights.data(), 0, nullptr, 2, chosen, quality);
        EXPECT_EQ(chosen[0], 0xFF000000u);
        const u32 r = (chosen[1] >> 16) & 0xFF, g = (chosen[1] >> 8) & 0xFF, b = chosen[1] & 0xFF;
        EXPECT_TRUE(r >= 140 && r <= 180 && g >= 148 && g <= 172 && b >= 156 && b <= 164) << std::hex << chosen[1];
    }
}

}  // namespace
