// What the daemon back ends share.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

#include "Core/Basics/Types.h"
#include "Port/Ime/TextServices.h"

// A daemon back end: the chooser frees it through this. It keeps what the
// daemon last showed (candidate page, reading, pre-edit, open state) as the
// client reads it, reports the elements to the sink, and offers keys to the
// daemon (the one call that waits for its answer).
class CImeDaemon : public IPortTextServices {
public:
    virtual ~CImeDaemon() = default;

    void Advise(IPortTextServicesSink* sink) override { m_sink = sink; }
    bool Start() override { return !m_lost; }
    bool CurrentLanguage(u32* langId) override;
    bool Compartment(u32 which, i32* value) override;
    u32 ElementKind(u32 id) override;
    bool ElementIsSystemPinyin(u32) override { return false; }
    bool CandidateUpdatedFlags(u32 id, u32* flags) override;
    bool CandidateCount(u32 id, u32* count) override;
    bool CandidateSelection(u32 id, u32* selection) override;
    bool CandidateCurrentPage(u32 id, u32* page) override;
    bool CandidatePageIndex(u32 id, TArray<u32>* starts) override;
    bool CandidateSetPageIndex(u32 id, const u32* starts, u32 count) override;
    bool CandidateString(u32 id, u32 index, TArray<wchar>* text) override;
    bool Reading(u32 id, TArray<wchar>* text, bool* vertical, i32* error) override;
    bool TerminateComposition() override;
    bool Peek(PortMsg* msg, int* found) override;
    bool Get(PortMsg* msg, int* result) override;
    bool KeyDown(const PortMsg* msg, bool* eaten) override;
    bool KeyUp(const PortMsg* msg, bool* eaten) override;

protected:
    static constexpr u32 kElementCandidates = 1, kElementReading = 2;

    // The daemon's side: runs what it sent (its signals report from there),
    // sends a key and waits for its answer (false: none, the key goes on),
    // sends a release without waiting, drops the composition.
    virtual void Dispatch() = 0;
    virtual bool SendKey(u32 keysym, u32 keycode, u32 state, bool* eaten) = 0;
    virtual void SendRelease(u32 keysym, u32 keycode, u32 state) = 0;
    virtual void Reset() = 0;

    // A page of the daemon's list: its strings, where it starts among all,
    // how many there are (as far as the daemon tells), the daemon's page
    // size and the selection (absolute), and the labels of the daemon's page
    // (the selection's).
    void SetCandidates(std::vector<std::u16string> page, std::vector<std::u16string> labels, u32 pageStart,
                       u32 total, u32 pageSize, u32 cursor);
    void SetPreedit(const std::u16string& text, u32 caretUnits);
    void SetReading(const std::u16string& text) { m_reading = text; }
    void ShowElement(u32 id, bool show);
    void SetEngine(bool open, u32 langId, bool report);
    // The commit of a text by the daemon (it ends the pre-edit).
    void Commit(const std::u16string& text);
    // The daemon's deletion around the caret (in characters, as it counts).
    void DeleteSurrounding(i32 offset, u32 chars) {
        if (m_sink)
            m_sink->DeleteSurrounding(offset, chars);
    }
    // The daemon is gone: its elements end, the pre-edit stays as text.
    void Lose(const char* daemon);
    bool Lost() const { return m_lost; }
    bool CandidatesShown() const { return m_shown[kElementCandidates]; }
    bool HasCandidates() const { return m_count != 0; }
    bool HasReading() const { return !m_reading.empty(); }
    // The label key of a candidate on the daemon's page (0: none).
    u32 LabelKey(u32 index, u32* slot) const;

    IPortTextServicesSink* m_sink = nullptr;
    bool m_lost = false;

private:
    std::vector<u32> Starts() const;

    bool m_open = false;
    u32 m_langId = 0x0409;
    std::vector<std::u16string> m_page, m_labels;
    u32 m_pageStart = 0, m_count = 0, m_pageSize = 0, m_cursor = 0;
    bool m_pagesFromDaemon = true;
    std::vector<u32> m_pages;
    std::u16string m_reading, m_preedit;
    u32 m_preeditCaret = 0;
    bool m_shown[3] = {};
    bool m_eatenDown[256] = {};
    bool m_dropChars = false;
};

// Makes the back end's main context the thread's default for a scope, so that
// the answers and signals of the calls made in it are taken there.
class ImeDaemonContextScope {
public:
    explicit ImeDaemonContextScope(GMainContext* context) : m_context(context) {
        g_main_context_push_thread_default(context);
    }
    ~ImeDaemonContextScope() { g_main_context_pop_thread_default(m_context); }
    ImeDaemonContextScope(const ImeDaemonContextScope&) = delete;
    ImeDaemonContextScope& operator=(const ImeDaemonContextScope&) = delete;

private:
    GMainContext* m_context;
};

std::u16string ImeDaemonUtf16(const char* utf8);
// The UTF-16 units of the first `chars` characters of a text.
u32 ImeDaemonUnitsOf(const std::u16string& text, u32 chars);
// The language id of a language code ("zh_CN", "ja", ...); 0x0409 else.
u32 ImeDaemonLangId(const std::string& language);
std::string ImeDaemonUtf8(const wchar* text, u32 count);
// How long a key waits for the daemon's answer (ZX_IME_KEY_TIMEOUT_MS,
// default 250 ms) and a call at start (5 s).
int ImeDaemonKeyTimeoutMs();
int ImeDaemonStartTimeoutMs();
