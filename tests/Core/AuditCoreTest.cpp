// Checks found in a review of the string, bit and container code against its
// documented behaviour: assertion texts and edge cases the other tests miss.
#include <cstdio>
#include <string>

#include "Core/Basics/StrFmt.h"
#include "Core/Collections/List.h"
#include "Support/TestSupport.h"

namespace {

struct AuditNode {
    int value = 0;
    TLink<AuditNode> link;
};

const u32 kAuditOffset = LIST_LINK_OFFSET(AuditNode, link);

// %g with a precision near INT_MAX and a small exponent: the digits after the
// point are counted in 64 bits, so the text is the value's exact expansion.
TEST(AuditStrFmt, GeneralFormatWithHugePrecision) {
    static char ours[4096];
    char libc[256];
    std::snprintf(libc, sizeof libc, "%.200g", 0.0001);
    int n = StrPrintf(ours, sizeof ours, "%.2147483647g", 0.0001);
    EXPECT_STREQ(ours, libc);
    EXPECT_EQ(n, int(std::string(libc).size()));
    static wchar wide[4096];
    StrPrintf(wide, 4096, u"%.2147483647g", 0.0001);
    EXPECT_EQ(std::u16string(wide), std::u16string(libc, libc + n));
}

TEST(AuditList, AssertionTexts) {
    // Splicing into a list whose offset is not set.
    EXPECT_ENGINE_ASSERT(
        {
            TList<AuditNode> dest;
            TList<AuditNode> source(kAuditOffset);
            ListSplice(&dest, &source, nullptr, nullptr, LIST_LINK_AFTER, nullptr);
        },
        "m_linkOffset != LINK_OFFSET_UNINIT file=");
    // A node address with bit 0 set cannot be told from the terminator.
    EXPECT_ENGINE_ASSERT(
        {
            TList<AuditNode> list(kAuditOffset);
            alignas(8) static char storage[2 * sizeof(AuditNode)];
            list.LinkTail(reinterpret_cast<AuditNode*>(storage + 1));
        },
        "!TermCheck\\(ptr\\) file=");
}

}  // namespace
