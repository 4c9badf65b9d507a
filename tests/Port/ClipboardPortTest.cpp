/*
 * Exercises the process-wide clipboard through its free functions, which forward to whichever
 * backend is installed. The tests share that one backend, so the test that swaps it puts the
 * in-process one back before it ends. Reads append to the caller's array and report success apart
 * from length, so an empty text differs from a refusal.
 */
#include "Port/Window/Clipboard.h"

#include <thread>
#include <vector>

#include "Support/TestSupport.h"

namespace {

TEST(PortClipboard, InProcessRoundTrip) {
    IPortClipboard* clipboard = PortClipboardInProcess();
    EXPECT_EQ(PortClipboardGetBackend(), clipboard);
    const wchar text[] = u"h\u00e9llo \U0001F600";
    // Nine units: six up to the space, two for the surrogate pair, and the literal's terminating
    // zero, kept as data. With the '>' already in the array, the read leaves ten.
    ASSERT_TRUE(PortClipboardSetText(text, 9));
    TArray<wchar> got;
    got.Add(u'>');  // the text is appended
    ASSERT_TRUE(PortClipboardGetText(&got));
    ASSERT_EQ(got.Count(), 10u);
    EXPECT_EQ(std::u16string(got.Ptr() + 1, 9), std::u16string(text, 9));
    // Embedded zero units and the empty text are kept as they are.
    const wchar withZero[] = {u'a', 0, u'b'};
    ASSERT_TRUE(PortClipboardSetText(withZero, 3));
    got.SetCount(0);
    ASSERT_TRUE(PortClipboardGetText(&got));
    EXPECT_EQ(std::u16string(got.Ptr(), got.Count()), std::u16string(withZero, 3));
    ASSERT_TRUE(PortClipboardSetText(nullptr, 0));
    got.SetCount(0);
    EXPECT_TRUE(PortClipboardGetText(&got));
    EXPECT_EQ(got.Count(), 0u);
}

// A backend that refuses everything, as a display clipboard might.
struct RefusingClipboard final : IPortClipboard {
    bool SetText(const wchar*, u32) override { ++sets; return false; }
    bool GetText(TArray<wchar>*) override { ++gets; return false; }
    int sets = 0, gets = 0;
};

TEST(PortClipboard, BackendIsReplaceable) {
    RefusingClipboard refusing;
    // The backend is a local object, so it must be uninstalled before this test returns.
    IPortClipboard* old = PortClipboardSetBackend(&refusing);
    EXPECT_EQ(old, PortClipboardInProcess());
    EXPECT_FALSE(PortClipboardSetText(u"x", 1));
    TArray<wchar> got;
    EXPECT_FALSE(PortClipboardGetText(&got));
    // One call each: a refusal is passed on without a retry or fallback.
    EXPECT_EQ(refusing.sets, 1);
    EXPECT_EQ(refusing.gets, 1);
    EXPECT_EQ(PortClipboardSetBackend(nullptr), &refusing);
    EXPECT_EQ(PortClipboardGetBackend(), PortClipboardInProcess());
}

TEST(PortClipboard, ThreadsSeeWholeTexts) {
    const std::u16string a(300, u'a');
    const std::u16string b(700, u'b');
    std::vector<std::thread> threads;
    bool torn = false;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                const std::u16string& mine = (t & 1) ? a : b;
                PortClipboardSetText(mine.data(), u32(mine.size()));
                TArray<wchar> got;
                // Another thread may have replaced the text, so either whole one is accepted. Each
                // thread sets before it reads, so no earlier test's text can appear here.
                if (PortClipboardGetText(&got)) {
                    std::u16string text(got.Ptr(), got.Count());
                    if (text != a && text != b)
                        torn = true;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_FALSE(torn);
}

}  // namespace
