/*
 * Sends text through the clipboard functions and checks what comes back: the characters, the zero
 * at the end and a count that includes that zero. One test puts a failing backend in place, which
 * stays set beyond the calls it is meant for until it is reset.
 */
#include "Services/Clipboard/Clipboard.h"

#include <string>

#include "Port/Window/Clipboard.h"
#include "Support/TestSupport.h"

namespace {

std::u16string Text(const TArray<wchar>& text) {
    return std::u16string(text.Ptr());
}

TEST(Clipboard, CopyPasteRoundTrip) {
    const wchar text[] = u"Caf\u00e9 \u4e2d\u6587 \U0001F600 line\r\nnext";
    ClipboardCopyText(text);
    TArray<wchar> pasted;
    ClipboardPasteText(1000, &pasted);
    EXPECT_EQ(Text(pasted), std::u16string(text));
    EXPECT_EQ(pasted.Count(), std::u16string(text).size() + 1);
}

TEST(Clipboard, PasteIsCutToMaxCharsMinusOne) {
    ClipboardCopyText(u"0123456789");
    TArray<wchar> pasted;
    ClipboardPasteText(4, &pasted);
    // A limit of 4 leaves room for three characters and the zero, so "0123456789" comes back as
    // "012".
    EXPECT_EQ(pasted.Count(), 4u);
    EXPECT_EQ(Text(pasted), u"012");
    TArray<wchar> one;
    ClipboardPasteText(1, &one);
    EXPECT_EQ(one.Count(), 1u);
    EXPECT_EQ(one[0], 0);
}

struct EmptyClipboard final : IPortClipboard {
    bool SetText(const wchar*, u32) override { return false; }
    bool GetText(TArray<wchar>*) override { return false; }
};

TEST(Clipboard, FailuresAreSilent) {
    EmptyClipboard empty;
    PortClipboardSetBackend(&empty);
    ClipboardCopyText(u"lost");
    TArray<wchar> pasted;
    ClipboardPasteText(100, &pasted);
    // Reset before the test ends, because the backend is a local object and the pointer would
    // outlive it.
    PortClipboardSetBackend(nullptr);
    EXPECT_EQ(pasted.Count(), 1u);
    EXPECT_EQ(pasted[0], 0);
}

TEST(Clipboard, ContractChecks) {
    TArray<wchar> pasted;
    EXPECT_ENGINE_ASSERT(ClipboardCopyText(nullptr), "text");
    EXPECT_ENGINE_ASSERT(ClipboardPasteText(0, &pasted), "maxChars");
    EXPECT_ENGINE_ASSERT(ClipboardPasteText(4, nullptr), "text");
    pasted.Add(u'x');
    EXPECT_ENGINE_ASSERT(ClipboardPasteText(4, &pasted), "!text->Count\\(\\)");
}

}  // namespace
