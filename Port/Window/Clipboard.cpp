// The clipboard's backend switch and the in-process backend.
#include "Port/Window/Clipboard.h"

#include <atomic>

#include "Core/Basics/Error.h"
#include "Core/Common/Sync.h"

namespace {

class CInProcessClipboard final : public IPortClipboard {
public:
    bool SetText(const wchar* text, u32 length) override {
        ASSERT(text || !length);
        CCritSectLock lock(m_lock);
        m_text.Assign(text, length);
        m_hasText = true;
        return true;
    }

    bool GetText(TArray<wchar>* text) override {
        ASSERT(text);
        CCritSectLock lock(m_lock);
        // A flag, not the length, tells whether text was set: after SetText with length 0 this
        // passes and GetText succeeds, appending nothing.
        if (!m_hasText)
            return false;
        text->Append(m_text.Ptr(), m_text.Count());
        return true;
    }

    ~CInProcessClipboard() = default;

private:
    CCritSect m_lock;
    TArray<wchar> m_text;
    bool m_hasText = false;
};

CInProcessClipboard& InProcess() {
    // Never destroyed: the clipboard may be used by exit-time code.
    static CInProcessClipboard* s_clipboard = new CInProcessClipboard;
    return *s_clipboard;
}

// Null stands for the in-process clipboard, which is then built on first use.
std::atomic<IPortClipboard*> s_backend{nullptr};

}  // namespace

IPortClipboard* PortClipboardInProcess() {
    return &InProcess();
}

// The result is never null, so a caller can hand it back later to restore the earlier state; after
// a first install it is the in-process clipboard.
IPortClipboard* PortClipboardSetBackend(IPortClipboard* backend) {
    IPortClipboard* old = s_backend.exchange(backend);
    return old ? old : PortClipboardInProcess();
}

IPortClipboard* PortClipboardGetBackend() {
    // Loaded once, so the null test and the returned pointer agree even if another thread swaps
    // the backend in between.
    IPortClipboard* backend = s_backend.load();
    return backend ? backend : PortClipboardInProcess();
}

bool PortClipboardSetText(const wchar* text, u32 length) {
    return PortClipboardGetBackend()->SetText(text, length);
}

bool PortClipboardGetText(TArray<wchar>* text) {
    return PortClipboardGetBackend()->GetText(text);
}
