// IBus as text services. The back end has an input context of its own on the
// IBus bus, with the capabilities pre-edit, auxiliary text, lookup table,
// focus and surrounding text, so that the daemon hands it what it would
// otherwise draw in its panel:
//   lookup table      -> the candidate element (id 1)
//   auxiliary text    -> the reading element (id 2)
//   pre-edit, commit  -> the sink's Preedit and Commit (the text store)
//   global engine     -> the open state (an engine that is not a keyboard
//                        layout is open) and the language (its language)
// Its signals are taken on a main context of its own, which only the window
// thread iterates (in Peek, Get, KeyDown, KeyUp), so that every report reaches
// the client there. Keys go to the daemon first through ProcessKeyEvent, the
// one call that waits for its answer, for a short time: without an answer in
// time the key is the engine's. A closed connection (the daemon died) ends
// every element, hands the composition to the text as it was and reports the
// loss; the client then goes back to the classic mode.
#include <gio/gio.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Core/Basics/Log.h"
#include "Port/Ime/Daemon/ImeDaemon.h"
#include "Port/Ime/Daemon/ImeDaemonInternal.h"

namespace {

constexpr const char* kService = "org.freedesktop.IBus";
constexpr const char* kPath = "/org/freedesktop/IBus";
constexpr const char* kInputContext = "org.freedesktop.IBus.InputContext";
constexpr u32 kCapPreedit = 1, kCapAuxiliary = 2, kCapLookupTable = 4, kCapFocus = 8, kCapSurrounding = 32;
constexpr u32 kReleaseMask = 1u << 30;
constexpr u32 kElementCandidates = 1, kElementReading = 2;

// The text of a serialized IBusText ("IBusText", attachments, text, attributes).
std::u16string TextOf(GVariant* value) {
    GVariant* v = value;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT))
        v = g_variant_get_variant(v);
    else
        g_variant_ref(v);
    std::u16string out;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_TUPLE) && g_variant_n_children(v) >= 3) {
        GVariant* s = g_variant_get_child_value(v, 2);
        if (g_variant_is_of_type(s, G_VARIANT_TYPE_STRING))
            out = ImeDaemonUtf16(g_variant_get_string(s, nullptr));
        g_variant_unref(s);
    }
    g_variant_unref(v);
    return out;
}

// An IBusText of a UTF-8 string, as the daemon reads one.
GVariant* MakeText(const std::string& utf8) {
    GVariant* attrs = g_variant_new("(sa{sv}av)", "IBusAttrList", nullptr, nullptr);
    return g_variant_new("(sa{sv}sv)", "IBusText", nullptr, utf8.c_str(), attrs);
}

u32 LangIdOf(const std::string& language) {
    if (language.rfind("zh_TW", 0) == 0 || language.rfind("zh_HK", 0) == 0)
        return 0x0404;
    if (language.rfind("zh", 0) == 0)
        return 0x0804;
    if (language.rfind("ja", 0) == 0)
        return 0x0411;
    if (language.rfind("ko", 0) == 0)
        return 0x0412;
    return 0x0409;
}

class CIbus final : public CImeDaemon {
public:
    explicit CIbus(GDBusConnection* bus, GMainContext* context) : m_bus(bus), m_context(context) {
        m_keyTimeout = ImeDaemonKeyTimeoutMs();
    }
    ~CIbus() override { Close(); }

    void Advise(IPortTextServicesSink* sink) override { m_sink = sink; }

    bool Start() override { return !m_lost; }

    void Stop() override { Close(); }

    bool Activate(PortWnd) override {
        if (m_lost)
            return false;
        if (!m_ic.empty())
            return true;
        ImeDaemonContextScope scope(m_context);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(m_bus, kService, kPath, kService, "CreateInputContext",
                                                      g_variant_new("(s)", "zentorix"), G_VARIANT_TYPE("(o)"),
                                                      G_DBUS_CALL_FLAGS_NONE, ImeDaemonStartTimeoutMs(), nullptr,
                                                      &error);
        if (!reply) {
            LogPrintf(LOG_ERROR, "IBus: no input context: %s", error->message);
            g_error_free(error);
            return false;
        }
        const char* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        m_ic = path;
        g_variant_unref(reply);
        m_icSignals = g_dbus_connection_signal_subscribe(m_bus, nullptr, kInputContext, nullptr, m_ic.c_str(),
                                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &CIbus::OnIcSignal, this,
                                                         nullptr);
        m_busSignals = g_dbus_connection_signal_subscribe(m_bus, nullptr, kService, "GlobalEngineChanged", kPath,
                                                          nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &CIbus::OnEngineChanged,
                                                          this, nullptr);
        m_closedHandler = g_signal_connect(m_bus, "closed", G_CALLBACK(&CIbus::OnClosed), this);
        CallIc("SetCapabilities",
               g_variant_new("(u)", kCapPreedit | kCapAuxiliary | kCapLookupTable | kCapFocus | kCapSurrounding));
        ReadEngine(true);
        return true;
    }

    void FocusDocument(bool text) override {
        m_focused = text;
        CallIc(text ? "FocusIn" : "FocusOut", nullptr);
    }

    bool CurrentLanguage(u32* langId) override {
        *langId = m_open ? m_langId : 0x0409;
        return !m_lost;
    }

    bool Compartment(u32, i32* value) override {
        *value = m_open && !m_lost ? 1 : 0;
        return true;
    }

    u32 ElementKind(u32 id) override {
        return id == kElementCandidates ? PORT_TSF_ELEMENT_CANDIDATES
               : id == kElementReading  ? PORT_TSF_ELEMENT_READING
                                        : PORT_TSF_ELEMENT_OTHER;
    }
    bool ElementIsSystemPinyin(u32) override { return false; }

    bool CandidateUpdatedFlags(u32, u32* flags) override {
        *flags = 0x7 | (m_pagesFromDaemon ? TF_CLUIE_PAGEINDEX : 0);
        return true;
    }
    bool CandidateCount(u32, u32* count) override {
        *count = u32(m_candidates.size());
        return true;
    }
    bool CandidateSelection(u32, u32* selection) override {
        *selection = m_cursor;
        return true;
    }
    bool CandidateCurrentPage(u32, u32* page) override {
        std::vector<u32> starts = Starts();
        *page = 0;
        for (u32 i = 0; i < starts.size(); ++i)
            if (starts[i] <= m_cursor)
                *page = i;
        return true;
    }
    bool CandidatePageIndex(u32, TArray<u32>* starts) override {
        for (u32 s : Starts())
            starts->Add(s);
        return true;
    }
    bool CandidateSetPageIndex(u32, const u32* starts, u32 count) override {
        m_pages.assign(starts, starts + count);
        m_pagesFromDaemon = false;
        return true;
    }
    bool CandidateString(u32, u32 index, TArray<wchar>* text) override {
        if (index >= m_candidates.size())
            return false;
        text->Append(m_candidates[index].data(), u32(m_candidates[index].size()));
        return true;
    }
    // IBus has no call that closes the list alone: a reset closes it with
    // the composition.
    bool CandidateAbort(u32) override {
        CallIc("Reset", nullptr);
        return !m_lost;
    }
    // Nor one that chooses a candidate from the client (the panel's click
    // goes to the daemon through the panel's own name): the back end presses
    // the candidate's label key on the daemon's page, as a user would.
    bool CandidateSelect(u32, u32 index) override {
        if (m_lost || !m_pageSize || index >= m_candidates.size())
            return false;
        u32 pageStart = m_cursor - m_cursor % m_pageSize;
        if (index < pageStart || index - pageStart >= m_pageSize)
            return false;
        u32 slot = index - pageStart;
        u32 keysym = 0;
        if (slot < m_labels.size() && !m_labels[slot].empty() && m_labels[slot][0] < 0x80)
            keysym = m_labels[slot][0];
        else if (slot < 10)
            keysym = slot == 9 ? '0' : '1' + slot;
        if (!keysym)
            return false;
        bool eaten = false;
        ProcessKey(keysym, 0, 0, &eaten);
        ProcessKey(keysym, 0, kReleaseMask, &eaten);
        Dispatch();
        return true;
    }

    bool Reading(u32, TArray<wchar>* text, bool* vertical, i32* error) override {
        *vertical = false;
        *error = -1;
        if (m_reading.empty())
            return false;
        text->Append(m_reading.data(), u32(m_reading.size()));
        return true;
    }

    // Ends the composition as it stands: its text stays in the document.
    bool TerminateComposition() override {
        if (!m_preedit.empty() && m_sink) {
            std::u16string text = m_preedit;
            m_preedit.clear();
            m_sink->Commit(text.data(), u32(text.size()));
        }
        CallIc("Reset", nullptr);
        return !m_lost;
    }

    bool Peek(PortMsg* msg, int* found) override {
        Dispatch();
        *found = PortWindowPeek(msg, nullptr, 0, 0, PM_NOREMOVE) ? 1 : 0;
        return true;
    }
    // The window layer posts a key's characters with the key: those of a key
    // the daemon took are its, and go no further (WM_NULL).
    bool Get(PortMsg* msg, int* result) override {
        Dispatch();
        *result = PortWindowGet(msg, nullptr, 0, 0);
        if (msg->message == WM_CHAR || msg->message == WM_SYSCHAR) {
            if (m_dropChars)
                msg->message = WM_NULL;
        } else if (msg->message >= WM_KEYDOWN && msg->message <= WM_SYSKEYUP) {
            m_dropChars = false;
        }
        return true;
    }

    bool KeyDown(const PortMsg* msg, bool* eaten) override {
        *eaten = false;
        u32 vk = u32(msg->wParam);
        bool shift = (PortKeyGetMessageState(VK_SHIFT) & 0x8000) != 0;
        u32 keysym = PortImeKeysymFromVirtualKey(vk, shift);
        if (keysym && vk < 256) {
            ProcessKey(keysym, KeycodeOf(msg), shift ? 1 : 0, eaten);
            m_eatenDown[vk] = *eaten;
            m_dropChars = *eaten;
        }
        Dispatch();
        return true;
    }
    bool KeyUp(const PortMsg* msg, bool* eaten) override {
        *eaten = false;
        u32 vk = u32(msg->wParam);
        bool shift = (PortKeyGetMessageState(VK_SHIFT) & 0x8000) != 0;
        u32 keysym = PortImeKeysymFromVirtualKey(vk, shift);
        if (keysym && vk < 256 && m_eatenDown[vk]) {
            // The release of a key the daemon took is its too; its answer
            // is not waited for.
            m_eatenDown[vk] = false;
            *eaten = true;
            if (!m_lost)
                CallIc("ProcessKeyEvent", g_variant_new("(uuu)", keysym, KeycodeOf(msg), kReleaseMask));
        }
        Dispatch();
        return true;
    }

    void SurroundingText(const wchar* text, u32 count, u32 cursor, u32 anchor) override {
        std::string utf8 = ImeDaemonUtf8(text, count);
        // The daemon counts characters, not UTF-16 units.
        auto chars = [text, count](u32 units) {
            u32 n = 0;
            for (u32 i = 0; i < units && i < count; ++i)
                if ((text[i] & 0xFC00) != 0xDC00)
                    ++n;
            return n;
        };
        CallIc("SetSurroundingText", g_variant_new("(vuu)", MakeText(utf8), chars(cursor), chars(anchor)));
    }

private:
    static u32 KeycodeOf(const PortMsg* msg) {
        u32 scan = (u32(msg->lParam) >> 16) & 0xFF;
        return scan ? scan + 8 : 0;
    }

    std::vector<u32> Starts() const {
        if (!m_pagesFromDaemon)
            return m_pages;
        std::vector<u32> starts;
        u32 size = m_pageSize ? m_pageSize : 1;
        for (u32 s = 0; s < m_candidates.size() || s == 0; s += size)
            starts.push_back(s);
        return starts;
    }

    // A call whose answer nobody waits for.
    void CallIc(const char* method, GVariant* args) {
        if (m_lost || m_ic.empty()) {
            if (args)
                g_variant_unref(g_variant_ref_sink(args));
            return;
        }
        ImeDaemonContextScope scope(m_context);
        g_dbus_connection_call(m_bus, kService, m_ic.c_str(), kInputContext, method, args, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    }

    void ProcessKey(u32 keysym, u32 keycode, u32 state, bool* eaten) {
        *eaten = false;
        if (m_lost || m_ic.empty())
            return;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(m_bus, kService, m_ic.c_str(), kInputContext, "ProcessKeyEvent",
                                                      g_variant_new("(uuu)", keysym, keycode, state),
                                                      G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, m_keyTimeout,
                                                      nullptr, &error);
        if (!reply) {
            LOG_THROTTLED(LOG_ERROR, "IBus: key 0x%x not processed (%s); the key goes on", keysym, error->message);
            g_error_free(error);
            // A daemon found gone here is lost before the key goes on, so
            // that the key comes after the end of what the daemon had open.
            if (g_dbus_connection_is_closed(m_bus))
                m_closedSeen = true;
            return;
        }
        gboolean handled = FALSE;
        g_variant_get(reply, "(b)", &handled);
        g_variant_unref(reply);
        *eaten = handled != FALSE;
    }

    // Runs what the daemon sent: its signals call the sink from here.
    void Dispatch() {
        while (g_main_context_iteration(m_context, FALSE)) {
        }
        if (m_closedSeen && !m_lost)
            Lose();
    }

    // The global engine: at start read at once (the client asks for the open
    // state right after), later on its change without waiting.
    void ReadEngine(bool atStart) {
        ImeDaemonContextScope scope(m_context);
        if (atStart) {
            GVariant* reply = g_dbus_connection_call_sync(m_bus, kService, kPath, kService, "GetGlobalEngine",
                                                          nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                          ImeDaemonStartTimeoutMs(), nullptr, nullptr);
            TakeEngine(reply, false);
            return;
        }
        g_dbus_connection_call(m_bus, kService, kPath, kService, "GetGlobalEngine", nullptr, nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &CIbus::OnEngine,
                               new EngineQuery{this, s_generation});
    }

    struct EngineQuery {
        CIbus* self;
        u64 generation;
    };

    static void OnEngine(GObject* source, GAsyncResult* result, gpointer data) {
        auto* query = static_cast<EngineQuery*>(data);
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        CIbus* self = query->generation == s_generation ? query->self : nullptr;
        delete query;
        if (self)
            self->TakeEngine(reply, true);
        else if (reply)
            g_variant_unref(reply);
    }

    // A reply of GetGlobalEngine (null: no engine, closed): the engine's
    // description is ("IBusEngineDesc", attachments, name, long name,
    // description, language, ...).
    void TakeEngine(GVariant* reply, bool report) {
        std::string name, language;
        if (reply) {
            GVariant* desc = nullptr;
            g_variant_get(reply, "(v)", &desc);
            if (desc && g_variant_is_of_type(desc, G_VARIANT_TYPE_TUPLE) && g_variant_n_children(desc) >= 6) {
                GVariant* n = g_variant_get_child_value(desc, 2);
                GVariant* l = g_variant_get_child_value(desc, 5);
                if (g_variant_is_of_type(n, G_VARIANT_TYPE_STRING))
                    name = g_variant_get_string(n, nullptr);
                if (g_variant_is_of_type(l, G_VARIANT_TYPE_STRING))
                    language = g_variant_get_string(l, nullptr);
                g_variant_unref(n);
                g_variant_unref(l);
            }
            if (desc)
                g_variant_unref(desc);
            g_variant_unref(reply);
        }
        m_engine = name;
        m_open = !name.empty() && name.rfind("xkb:", 0) != 0;
        m_langId = LangIdOf(language);
        if (m_sink && report)
            m_sink->OnActivated(m_open, m_open ? m_langId : 0x0409);
    }

    static void OnEngineChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                                gpointer data) {
        static_cast<CIbus*>(data)->ReadEngine(false);
    }

    static void OnClosed(GDBusConnection*, gboolean, GError*, gpointer data) {
        // Possibly on GDBus' own thread: the window thread acts on it.
        static_cast<CIbus*>(data)->m_closedSeen = true;
        g_main_context_wakeup(static_cast<CIbus*>(data)->m_context);
    }

    static void OnIcSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                           GVariant* params, gpointer data) {
        static_cast<CIbus*>(data)->OnSignal(name, params);
    }

    void OnSignal(const char* name, GVariant* params) {
        if (m_lost)
            return;
        if (!std::strcmp(name, "CommitText")) {
            GVariant* text = g_variant_get_child_value(params, 0);
            std::u16string s = TextOf(text);
            g_variant_unref(text);
            if (m_sink && !s.empty()) {
                // A commit ends the pre-edit (the engine's next update of it
                // finds it empty).
                m_preedit.clear();
                m_sink->Commit(s.data(), u32(s.size()));
            }
        } else if (!std::strcmp(name, "UpdatePreeditText") || !std::strcmp(name, "UpdatePreeditTextWithMode")) {
            GVariant* text = g_variant_get_child_value(params, 0);
            guint32 cursor = 0;
            gboolean visible = FALSE;
            GVariant* c = g_variant_get_child_value(params, 1);
            GVariant* v = g_variant_get_child_value(params, 2);
            cursor = g_variant_get_uint32(c);
            visible = g_variant_get_boolean(v);
            g_variant_unref(c);
            g_variant_unref(v);
            std::u16string s = visible ? TextOf(text) : std::u16string();
            g_variant_unref(text);
            SetPreedit(s, cursor);
        } else if (!std::strcmp(name, "HidePreeditText")) {
            SetPreedit(std::u16string(), 0);
        } else if (!std::strcmp(name, "UpdateLookupTable")) {
            GVariant* table = g_variant_get_child_value(params, 0);
            GVariant* v = g_variant_get_child_value(params, 1);
            bool visible = g_variant_get_boolean(v);
            g_variant_unref(v);
            ReadTable(table);
            g_variant_unref(table);
            ShowElement(kElementCandidates, visible && !m_candidates.empty());
        } else if (!std::strcmp(name, "ShowLookupTable")) {
            ShowElement(kElementCandidates, !m_candidates.empty());
        } else if (!std::strcmp(name, "HideLookupTable")) {
            ShowElement(kElementCandidates, false);
        } else if (!std::strcmp(name, "UpdateAuxiliaryText")) {
            GVariant* text = g_variant_get_child_value(params, 0);
            GVariant* v = g_variant_get_child_value(params, 1);
            bool visible = g_variant_get_boolean(v);
            g_variant_unref(v);
            m_reading = TextOf(text);
            g_variant_unref(text);
            ShowElement(kElementReading, visible && !m_reading.empty());
        } else if (!std::strcmp(name, "ShowAuxiliaryText")) {
            ShowElement(kElementReading, !m_reading.empty());
        } else if (!std::strcmp(name, "HideAuxiliaryText")) {
            ShowElement(kElementReading, false);
        }
    }

    void SetPreedit(const std::u16string& text, u32 cursor) {
        if (text == m_preedit && m_preeditCursor == cursor)
            return;
        m_preedit = text;
        m_preeditCursor = cursor;
        if (!m_sink)
            return;
        // The cursor counts characters: the sink counts units.
        u32 units = 0;
        for (u32 chars = 0; units < text.size() && chars < cursor; ++chars)
            units += (text[units] & 0xFC00) == 0xD800 && units + 1 < text.size() ? 2 : 1;
        m_sink->Preedit(text.data(), u32(text.size()), units);
    }

    // ("IBusLookupTable", attachments, page size, cursor, cursor visible,
    // round, orientation, candidates, labels)
    void ReadTable(GVariant* value) {
        GVariant* t = g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT) ? g_variant_get_variant(value)
                                                                        : g_variant_ref(value);
        if (!g_variant_is_of_type(t, G_VARIANT_TYPE("(sa{sv}uubbiavav)"))) {
            LOG_THROTTLED(LOG_ERROR, "IBus: a lookup table of an unknown shape (%s)", g_variant_get_type_string(t));
            g_variant_unref(t);
            return;
        }
        guint32 pageSize = 0, cursor = 0;
        GVariantIter* candidates = nullptr;
        GVariantIter* labels = nullptr;
        g_variant_get(t, "(&s@a{sv}uubbiavav)", nullptr, nullptr, &pageSize, &cursor, nullptr, nullptr, nullptr,
                      &candidates, &labels);
        m_candidates.clear();
        m_labels.clear();
        GVariant* item = nullptr;
        while ((item = g_variant_iter_next_value(candidates))) {
            m_candidates.push_back(TextOf(item));
            g_variant_unref(item);
        }
        while ((item = g_variant_iter_next_value(labels))) {
            m_labels.push_back(TextOf(item));
            g_variant_unref(item);
        }
        g_variant_iter_free(candidates);
        g_variant_iter_free(labels);
        g_variant_unref(t);
        if (pageSize != m_pageSize || !m_shown[kElementCandidates]) {
            // New pages: the client sets its own from them.
            m_pageSize = pageSize;
            m_pagesFromDaemon = true;
        }
        m_cursor = cursor < m_candidates.size() ? cursor : 0;
    }

    void ShowElement(u32 id, bool show) {
        if (!m_sink)
            return;
        if (show) {
            if (!m_shown[id]) {
                bool drawn = true;
                m_sink->BeginUIElement(id, &drawn);
                m_shown[id] = true;
            }
            m_sink->UpdateUIElement(id);
        } else if (m_shown[id]) {
            m_shown[id] = false;
            m_sink->EndUIElement(id);
        }
    }

    void Lose() {
        m_lost = true;
        LogPrintf(LOG_ERROR, "IBus: the daemon went away; input methods fall back");
        if (!m_sink)
            return;
        ShowElement(kElementCandidates, false);
        ShowElement(kElementReading, false);
        if (!m_preedit.empty()) {
            std::u16string text = m_preedit;
            m_preedit.clear();
            m_sink->Commit(text.data(), u32(text.size()));
        }
        m_sink->Lost();
    }

    void Close() {
        if (!m_bus)
            return;
        ++s_generation;
        if (m_icSignals)
            g_dbus_connection_signal_unsubscribe(m_bus, m_icSignals);
        if (m_busSignals)
            g_dbus_connection_signal_unsubscribe(m_bus, m_busSignals);
        if (m_closedHandler)
            g_signal_handler_disconnect(m_bus, m_closedHandler);
        if (!m_lost && !m_ic.empty()) {
            ImeDaemonContextScope scope(m_context);
            g_dbus_connection_call_sync(m_bus, kService, m_ic.c_str(), kInputContext, "Destroy", nullptr, nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        }
        g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
        // What is still queued (answers, signals) runs against nothing.
        while (g_main_context_iteration(m_context, FALSE)) {
        }
        g_object_unref(m_bus);
        m_bus = nullptr;
        g_main_context_unref(m_context);
        m_context = nullptr;
    }

    static inline u64 s_generation = 1;
    GDBusConnection* m_bus;
    GMainContext* m_context;
    IPortTextServicesSink* m_sink = nullptr;
    std::string m_ic;
    guint m_icSignals = 0, m_busSignals = 0;
    gulong m_closedHandler = 0;
    volatile bool m_closedSeen = false;
    bool m_lost = false, m_focused = false, m_dropChars = false;
    int m_keyTimeout;
    std::string m_engine;
    bool m_open = false;
    u32 m_langId = 0x0409;
    std::vector<std::u16string> m_candidates, m_labels;
    u32 m_pageSize = 0, m_cursor = 0;
    bool m_pagesFromDaemon = true;
    std::vector<u32> m_pages;
    std::u16string m_reading, m_preedit;
    u32 m_preeditCursor = 0;
    bool m_shown[3] = {};
    bool m_eatenDown[256] = {};
};

// The daemon's address: IBUS_ADDRESS, else the file the daemon writes for
// the display (~/.config/ibus/bus/<machine>-<host>-<display>).
std::string IbusAddress() {
    if (const char* a = std::getenv("IBUS_ADDRESS"); a && *a)
        return a;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return {};
    std::string d = display, host = "unix", number;
    size_t colon = d.rfind(':');
    if (colon == std::string::npos)
        return {};
    if (colon > 0)
        host = d.substr(0, colon);
    number = d.substr(colon + 1);
    number = number.substr(0, number.find('.'));
    std::string machine;
    for (const char* f : {"/var/lib/dbus/machine-id", "/etc/machine-id"}) {
        gchar* text = nullptr;
        if (g_file_get_contents(f, &text, nullptr, nullptr)) {
            machine = g_strstrip(text);
            g_free(text);
            break;
        }
    }
    if (machine.empty())
        return {};
    std::string config;
    if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c)
        config = c;
    else if (const char* h = std::getenv("HOME"); h && *h)
        config = std::string(h) + "/.config";
    else
        return {};
    std::string file = config + "/ibus/bus/" + machine + "-" + host + "-" + number;
    gchar* text = nullptr;
    if (!g_file_get_contents(file.c_str(), &text, nullptr, nullptr))
        return {};
    std::string address;
    gchar** lines = g_strsplit(text, "\n", -1);
    for (gchar** l = lines; *l; ++l)
        if (!std::strncmp(*l, "IBUS_ADDRESS=", 13))
            address = *l + 13;
    g_strfreev(lines);
    g_free(text);
    return address;
}

}  // namespace

IPortTextServices* PortImeIbusStart() {
    std::string address = IbusAddress();
    if (address.empty())
        return nullptr;
    GMainContext* context = g_main_context_new();
    GDBusConnection* bus = nullptr;
    {
        ImeDaemonContextScope scope(context);
        GError* error = nullptr;
        bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (bus) {
            g_dbus_connection_set_exit_on_close(bus, FALSE);
            // The daemon answers (an empty call that every version has).
            GVariant* reply = g_dbus_connection_call_sync(bus, kService, kPath, kService, "GetAddress", nullptr,
                                                          nullptr, G_DBUS_CALL_FLAGS_NONE, ImeDaemonStartTimeoutMs(),
                                                          nullptr, &error);
            if (reply) {
                g_variant_unref(reply);
            } else {
                g_dbus_connection_close_sync(bus, nullptr, nullptr);
                g_object_unref(bus);
                bus = nullptr;
            }
        }
        if (!bus) {
            LogPrintf(LOG_DEBUG, "IBus at %s does not answer: %s", address.c_str(), error->message);
            g_error_free(error);
        }
    }
    if (!bus) {
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_unref(context);
        return nullptr;
    }
    return new CIbus(bus, context);
}
