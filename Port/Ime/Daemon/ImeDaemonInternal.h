// What the daemon back ends share.
#pragma once

#include <gio/gio.h>

#include <deque>
#include <functional>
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
    // sends a key (press or release) without waiting, its answer coming to
    // KeyAnswered with the serial (false: not sent), drops the composition.
    // Key codes are Linux input codes (an X key code less 8): each back end
    // hands the daemon the code it reads.
    virtual void Dispatch() = 0;
    virtual bool CallKey(u32 keysym, u32 keycode, u32 state, bool release, u64 serial) = 0;
    virtual void Reset() = 0;
    virtual GMainContext* MainContext() const = 0;

    // The daemon's answer to a key: answered false when the call failed (the
    // key goes on around the daemon).
    void KeyAnswered(u64 serial, bool answered, bool handled);
    // A key's call to the daemon (ProcessKeyEvent, answer "(b)"): made with
    // &CImeDaemon::OnKeyAnswer and a new KeyQuery (which OnKeyAnswer frees).
    // The answer of a press goes to KeyAnswered while the back end that
    // sent it is still the one of the generation it was sent in (its
    // generation counter: a closed back end counts on); a release (serial 0)
    // goes nowhere. A failed call is logged under the daemon's name and
    // handed to the back end's KeyFailed first.
    struct KeyQuery {
        CImeDaemon* self;
        const u64* generationNow;
        u64 generation, serial;
        u32 keysym;
        const char* daemon;
    };
    static void OnKeyAnswer(GObject* source, GAsyncResult* result, gpointer data);
    // A key call failed: the back end marks its daemon gone where the error
    // says so, so that it is lost before the key goes on.
    virtual void KeyFailed(const GError* error) = 0;
    // A key offered by the back end itself (a candidate's label key, a
    // paging key): it waits for the answer as long as a typed key does.
    bool OfferKey(u32 keysym, u32 state, bool* eaten);
    // The daemon hands a key back to the client (it does not take it): the
    // key reaches the engine as a key (and its character), after what the
    // daemon sent before it. keycode 0: the key of the keysym.
    void ForwardKey(u32 keysym, u32 keycode, u32 state, bool release);
    // Takes what the daemon sends until `done` holds or the key time-out
    // passes (false then).
    bool WaitDaemon(const std::function<bool()>& done);
    // Runs what the daemon sent, then hands the engine the keys whose fate
    // is known.
    void Pump();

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
    // The engine's own mode changed (Hangul or Latin, native or
    // alphanumeric): the open state follows it.
    void SetMode(bool native);
    u32 LangId() const { return m_langId; }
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
    // The daemon's page of the selection, and that of a candidate (~0u:
    // none).
    u32 CursorPage() const { return m_pageSize ? m_cursor / m_pageSize : 0; }
    u32 PageOf(u32 index) const { return m_pageSize && index < m_count ? index / m_pageSize : ~0u; }
    // The label key of a candidate on the daemon's page (0: none).
    u32 LabelKey(u32 index, u32* slot) const;

    IPortTextServicesSink* m_sink = nullptr;
    bool m_lost = false;

private:
    std::vector<u32> Starts() const;

    bool m_open = false, m_native = true;
    u32 m_langId = 0x0409;
    std::vector<std::u16string> m_page, m_labels;
    u32 m_pageStart = 0, m_count = 0, m_pageSize = 0, m_cursor = 0;
    bool m_pagesFromDaemon = true;
    std::vector<u32> m_pages;
    std::u16string m_reading, m_preedit;
    u32 m_preeditCaret = 0;
    bool m_shown[3] = {};
    // A key message the daemon has not answered in time (or one behind such
    // a key, or one the daemon handed back): it reaches the engine, with the
    // characters the window layer posted with it, once its fate is known and
    // every key before it has reached the engine.
    struct Held {
        PortMsg msg;
        std::vector<PortMsg> chars;
        u64 serial;
        bool known, eaten;
    };
    enum class Wait { Answered, Late, Failed };
    Wait WaitKey(u32 keysym, u32 keycode, u32 state, u64 serial, bool* eaten);
    void Hold(const PortMsg& msg, u64 serial, bool known, bool eaten);
    void Flush();
    void Repost(const PortMsg& msg);
    void KeyOf(const PortMsg* msg, bool down, u32* keysym, u32* keycode, u32* state) const;

    bool m_eatenDown[256] = {};
    bool m_forwardedDown[256] = {};
    bool m_dropChars = false;
    std::deque<Held> m_held;
    u64 m_serial = 0, m_waitSerial = 0, m_captureSerial = 0;
    bool m_waitDone = false, m_waitHandled = false;
    bool m_bypass = false;
    u32 m_reposted = 0;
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
// The character a key symbol types (0: none).
wchar ImeDaemonKeysymChar(u32 keysym);
int ImeDaemonStartTimeoutMs();
