// The colour-block encoder against its earlier form (ImgDxtReference.h): the
// same words for every kind of block at every alpha threshold. The faster
// paths (blocks of few colours, least-squares sums in integers, the memo of
// solid blocks) must never change a block.
#include <array>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "Engine/Gr/Img/ImgDxt.h"
#include "ImgDxtReference.h"
#include "ImgTestImages.h"
#include "Support/TestSupport.h"

namespace {

const u32 s_thresholds[] = {0, 1, 128, 255};

// Alpha patterns: opaque; random; exactly 1, 2, 4 or 8 pixels at 255 (the
// counts whose mean is exact) and the rest 0; a threshold straddling mix.
void SetAlpha(u32 pixels[16], ImgTest::Rng& rng, u32 kind) {
    switch (kind) {
        case 0:
            for (u32 i = 0; i < 16; ++i)
                pixels[i] |= 0xff000000u;
            break;
        case 1:
            for (u32 i = 0; i < 16; ++i)
                pixels[i] = (pixels[i] & 0xffffffu) | (rng.Next() << 24);
            break;
        case 2: {
            const u32 keep = 1u << (rng.Next() % 4);  // 1, 2, 4 or 8
            u32 chosen = 0;
            while (u32(__builtin_popcount(chosen)) < keep)
                chosen |= 1u << (rng.Next() % 16);
            for (u32 i = 0; i < 16; ++i)
                pixels[i] = (pixels[i] & 0xffffffu) | ((chosen >> i) & 1 ? 0xff000000u : 0u);
            break;
        }
        default:
            for (u32 i = 0; i < 16; ++i) {
                static const u32 near[] = {0, 1, 127, 128, 254, 255};
                pixels[i] = (pixels[i] & 0xffffffu) | (near[rng.Next() % 6] << 24);
            }
            break;
    }
}

u32 Clamp8(int v) { return u32(v < 0 ? 0 : v > 255 ? 255 : v); }

// One block of the given kind: random, smooth gradient (small or large
// range), solid, two colours, artwork (two to four colours), a solid colour
// with slight noise, five to nine colours.
void MakeBlock(u32 pixels[16], ImgTest::Rng& rng, u32 kind) {
    switch (kind) {
        case 0:
            for (u32 i = 0; i < 16; ++i)
                pixels[i] = rng.Next();
            break;
        case 1: {
            const int spread = rng.Next() % 2 ? 8 : 96;
            int base[3], dx[3], dy[3];
            for (u32 c = 0; c < 3; ++c) {
                base[c] = int(rng.Next() % 256);
                dx[c] = int(rng.Next() % (2 * spread + 1)) - spread;
                dy[c] = int(rng.Next() % (2 * spread + 1)) - spread;
            }
            for (u32 i = 0; i < 16; ++i) {
                const int x = int(i % 4), y = int(i / 4);
                u32 p = 0;
                for (u32 c = 0; c < 3; ++c)
                    p |= Clamp8(base[c] + (dx[c] * x + dy[c] * y) / 4) << (8 * c);
                pixels[i] = p;
            }
            break;
        }
        case 2: {
            const u32 c = rng.Next();
            for (u32 i = 0; i < 16; ++i)
                pixels[i] = c;
            break;
        }
        case 3:
        case 4:
        case 6: {
            const u32 colours = kind == 3 ? 2 : kind == 4 ? 2 + rng.Next() % 3 : 5 + rng.Next() % 5;
            u32 palette[9];
            for (u32 k = 0; k < colours; ++k)
                palette[k] = rng.Next();
            if (rng.Next() % 4 == 0)
                palette[1] = palette[0] ^ (1u << (rng.Next() % 24));  // nearly the same colour
            const u32 edge = rng.Next() % 16;
            for (u32 i = 0; i < 16; ++i)
                pixels[i] = kind == 3 ? palette[i < edge ? 0 : 1] : palette[rng.Next() % colours];
            break;
        }
        case 5: {
            const u32 c = rng.Next();
            for (u32 i = 0; i < 16; ++i) {
                u32 p = 0;
                for (u32 s = 0; s < 24; s += 8)
                    p |= Clamp8(int((c >> s) & 0xff) + int(rng.Next() % 5) - 2) << s;
                pixels[i] = p;
            }
            break;
        }
    }
}

// Compares one block at every threshold; returns false (after reporting)
// on the first difference.
bool SameAsReference(const u32 pixels[16]) {
    for (u32 threshold : s_thresholds) {
        u32 expected[2], actual[2];
        ImgDxtReference::OldEncodeColorBlock(expected, pixels, threshold);
        ImgDxtEncodeColorBlock(actual, pixels, threshold);
        if (expected[0] != actual[0] || expected[1] != actual[1]) {
            ADD_FAILURE() << "threshold " << threshold << ": " << std::hex << actual[0] << " " << actual[1]
                          << " expected " << expected[0] << " " << expected[1];
            for (u32 i = 0; i < 16; ++i)
                std::printf("%08x%s", pixels[i], i % 4 == 3 ? "\n" : " ");
            return false;
        }
    }
    return true;
}

TEST(ImgDxtSearch, GeneratedBlocksMatchTheEarlierEncoder) {
    ImgTest::Rng rng(7);
    for (u32 n = 0; n < 28000; ++n) {
        u32 pixels[16];
        MakeBlock(pixels, rng, n % 7);
        SetAlpha(pixels, rng, (n / 7) % 4);
        ASSERT_TRUE(SameAsReference(pixels)) << "block " << n << " kind " << n % 7;
    }
}

TEST(ImgDxtSearch, ImageBlocksMatchTheEarlierEncoder) {
    const ImgTest::Image images[] = {ImgTest::MakePhoto(128, 128, 1), ImgTest::MakePhoto(128, 96, 2, true),
                                     ImgTest::MakeGradient(256, 256), ImgTest::MakeGradient(64, 1024),
                                     ImgTest::MakeArtwork(256, 256, 3)};
    for (const ImgTest::Image& image : images) {
        for (u32 by = 0; by < (image.height + 3) / 4; ++by) {
            for (u32 bx = 0; bx < (image.width + 3) / 4; ++bx) {
                u32 pixels[16];
                ImgTest::GetBlock(image, bx, by, pixels);
                ASSERT_TRUE(SameAsReference(pixels)) << image.width << "x" << image.height << " block " << bx << "," << by;
                for (u32& p : pixels)
                    p |= 0xff000000u;
                ASSERT_TRUE(SameAsReference(pixels)) << "opaque, block " << bx << "," << by;
            }
        }
    }
}

// Solid colours repeat through the memo: the first and every later encoding
// of a colour are the search's result, also after colliding colours evict
// one another.
TEST(ImgDxtSearch, RepeatedSolidBlocksMatchTheEarlierEncoder) {
    ImgTest::Rng rng(11);
    std::vector<u32> colours;
    for (u32 k = 0; k < 300; ++k)
        colours.push_back(rng.Next());
    for (u32 round = 0; round < 3; ++round) {
        for (u32 k = 0; k < 2000; ++k) {
            u32 pixels[16];
            const u32 c = colours[rng.Next() % colours.size()];
            for (u32& p : pixels)
                p = c;
            ASSERT_TRUE(SameAsReference(pixels)) << std::hex << c;
        }
    }
}

// Any block repeats through the per-thread memo: a pool larger than the
// memo, of every kind and alpha pattern, visited in random order so that
// blocks evict one another, must give the search's words every time, also
// with four threads encoding the same blocks at once.
TEST(ImgDxtSearch, RepeatedBlocksMatchTheEarlierEncoderOnEveryThread) {
    ImgTest::Rng rng(13);
    std::vector<std::array<u32, 16>> pool(700);
    std::vector<std::array<u32, 8>> expected(pool.size());
    for (size_t n = 0; n < pool.size(); ++n) {
        MakeBlock(pool[n].data(), rng, u32(n % 7));
        SetAlpha(pool[n].data(), rng, u32(n / 7) % 4);
        for (u32 t = 0; t < 4; ++t)
            ImgDxtReference::OldEncodeColorBlock(&expected[n][2 * t], pool[n].data(), s_thresholds[t]);
    }
    std::atomic<u32> mismatches{0};
    auto encodeAll = [&](u64 start) {
        ImgTest::Rng order(start);
        for (u32 k = 0; k < 6000; ++k) {
            const size_t n = order.Next() % pool.size();
            const u32 t = order.Next() % 4;
            u32 words[2];
            ImgDxtEncodeColorBlock(words, pool[n].data(), s_thresholds[t]);
            if (words[0] != expected[n][2 * t] || words[1] != expected[n][2 * t + 1])
                ++mismatches;
        }
    };
    encodeAll(1);
    EXPECT_EQ(mismatches.load(), 0u);
    std::vector<std::thread> threads;
    for (u64 start = 2; start < 6; ++start)
        threads.emplace_back(encodeAll, start);
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(mismatches.load(), 0u);
}

}  // namespace
