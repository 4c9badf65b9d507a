#include "Core/Collections/Array.h"
#include "Support/TestSupport.h"

#include <vector>

TEST(Array, GrowthSequenceOneAtATime) {
    TArray<u32> a;
    std::vector<u32> caps;
    for (u32 i = 0; i < 1500; ++i) {
        a.Add(i);
        if (caps.empty() || caps.back() != a.Capacity())
            caps.push_back(a.Capacity());
    }
    std::vector<u32> expect = {1, 2, 4, 8, 16, 32, 64, 128};
    for (u32 c = 192; c <= 1024; c += 64)
        expect.push_back(c);
    for (u32 c = 1152; c <= 1536; c += 128)
        expect.push_back(c);
    EXPECT_EQ(caps, expect);
    EXPECT_EQ(a.Chunk(), 128u);
    for (u32 i = 0; i < 1500; ++i)
        ASSERT_EQ(a[i], i);
}
