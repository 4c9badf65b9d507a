// IBus as text services. The back end has an input context of its own on the
// IBus bus, with the capabilities pre-edit, auxiliary text, lookup table,
// focus and surrounding text, so that the daemon hands it what it would
// otherwise draw in its panel:
//   lookup table      -> the candidate element (id 1)
//   auxiliary text    -> the reading element (id 2)
//   pre-edit, commit  -> the sink's Preedit and Commit (the text store)
//   delete surrounding -> the sink's DeleteSurrounding (the text store)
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

#include <atomic>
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
constexpr u32 kCapPreedit = 1, kCapAuxiliary = 2, kCapLookupTable = 4, kCapFocus = 8, kCapProperty = 16,
              kCapSurrounding = 32;
constexpr u32 kReleaseMask = 1u << 30;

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

class CIbus final : public CImeDaemon {
public:
    explicit CIbus(GDBusConnection* bus, GMainContext* context) : m_bus(bus), m_context(context) {
        m_keyTimeout = ImeDaemonKeyTimeoutMs();
    }
    ~CIbus() override { Close(); }

    void Stop() override { Close(); }

    bool Activate(PortWnd) override {
        if (m_lost || !m_bus)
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
               g_variant_new("(u)", kCapPreedit | kCapAuxiliary | kCapLookupTable | kCapFocus | kCapProperty |
                                        kCapSurrounding));
        ReadEngine(true);
        return true;
    }

    void FocusDocument(bool text) override { CallIc(text ? "FocusIn" : "FocusOut", nullptr); }

    // IBus has no call that closes the list alone: a reset closes it with
    // the composition.
    bool CandidateAbort(u32) override {
        Reset();
        return !m_lost;
    }

    // Nor one that chooses a candidate from the client (the panel's click
    // goes to the daemon through the panel's own name): the back end presses
    // the candidate's label key on the daemon's page, as a user would, after
    // paging the daemon to the candidate's page (its pages may be shorter
    // than the engine's).
    bool CandidateSelect(u32, u32 index) override {
        if (m_lost)
            return false;
        u32 slot = 0;
        for (int steps = 0; !LabelKey(index, &slot) && steps < 64 && !m_lost; ++steps) {
            u32 at = CursorPage(), want = PageOf(index);
            if (at == want || want == ~0u)
                break;
            bool eaten = false;
            if (!OfferKey(want > at ? kPageDownKey : kPageUpKey, 0, &eaten) || !eaten)
                break;
            Dispatch();
            if (CursorPage() == at)
                break;  // the daemon does not page on its keys
        }
        u32 keysym = LabelKey(index, &slot);
        if (!keysym) {
            LOG_THROTTLED(LOG_ERROR, "IBus: candidate %u could not be reached on the daemon's pages", index);
            return false;
        }
        bool eaten = false;
        OfferKey(keysym, 0, &eaten);
        Dispatch();
        return true;
    }

    void SurroundingText(const wchar* text, u32 count, u32 cursor, u32 anchor) override {
        // The daemon counts characters, not UTF-16 units.
        auto chars = [text, count](u32 units) {
            u32 n = 0;
            for (u32 i = 0; i < units && i < count; ++i)
                if ((text[i] & 0xFC00) != 0xDC00)
                    ++n;
            return n;
        };
        CallIc("SetSurroundingText",
               g_variant_new("(vuu)", MakeText(ImeDaemonUtf8(text, count)), chars(cursor), chars(anchor)));
    }

protected:
    void Dispatch() override {
        if (!m_context)
            return;
        while (g_main_context_iteration(m_context, FALSE)) {
        }
        if (m_closedSeen && !m_lost)
            Lose("IBus");
    }

    // The daemon reads Linux input codes (an X key code less 8).
    bool CallKey(u32 keysym, u32 keycode, u32 state, bool release, u64 serial) override {
        if (m_lost || m_ic.empty())
            return false;
        ImeDaemonContextScope scope(m_context);
        g_dbus_connection_call(m_bus, kService, m_ic.c_str(), kInputContext, "ProcessKeyEvent",
                               g_variant_new("(uuu)", keysym, keycode, state | (release ? kReleaseMask : 0)),
                               G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &CImeDaemon::OnKeyAnswer,
                               new KeyQuery{this, &s_generation, s_generation, release ? 0 : serial, keysym, "IBus"});
        return true;
    }

    GMainContext* MainContext() const override { return m_context; }

    void Reset() override { CallIc("Reset", nullptr); }

private:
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

    // A closed connection is the daemon's end.
    void KeyFailed(const GError*) override {
        if (g_dbus_connection_is_closed(m_bus))
            m_closedSeen = true;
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
    // description, language, ...). A keyboard layout is closed.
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
        SetEngine(!name.empty() && name.rfind("xkb:", 0) != 0, ImeDaemonLangId(language), report);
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
            Commit(s);
        } else if (!std::strcmp(name, "UpdatePreeditText") || !std::strcmp(name, "UpdatePreeditTextWithMode")) {
            GVariant* text = g_variant_get_child_value(params, 0);
            GVariant* c = g_variant_get_child_value(params, 1);
            GVariant* v = g_variant_get_child_value(params, 2);
            u32 cursor = g_variant_get_uint32(c);
            bool visible = g_variant_get_boolean(v);
            g_variant_unref(c);
            g_variant_unref(v);
            std::u16string s = visible ? TextOf(text) : std::u16string();
            g_variant_unref(text);
            SetPreedit(s, ImeDaemonUnitsOf(s, cursor));
        } else if (!std::strcmp(name, "DeleteSurroundingText")) {
            if (g_variant_is_of_type(params, G_VARIANT_TYPE("(iu)"))) {
                gint32 offset = 0;
                guint32 chars = 0;
                g_variant_get(params, "(iu)", &offset, &chars);
                DeleteSurrounding(offset, chars);
            }
        } else if (!std::strcmp(name, "HidePreeditText")) {
            SetPreedit(std::u16string(), 0);
        } else if (!std::strcmp(name, "UpdateLookupTable")) {
            GVariant* table = g_variant_get_child_value(params, 0);
            GVariant* v = g_variant_get_child_value(params, 1);
            bool visible = g_variant_get_boolean(v);
            g_variant_unref(v);
            bool read = ReadTable(table);
            g_variant_unref(table);
            if (read)
                ShowElement(kElementCandidates, visible && HasCandidates());
        } else if (!std::strcmp(name, "ShowLookupTable")) {
            ShowElement(kElementCandidates, HasCandidates());
        } else if (!std::strcmp(name, "HideLookupTable")) {
            ShowElement(kElementCandidates, false);
        } else if (!std::strcmp(name, "UpdateAuxiliaryText")) {
            GVariant* text = g_variant_get_child_value(params, 0);
            GVariant* v = g_variant_get_child_value(params, 1);
            bool visible = g_variant_get_boolean(v);
            g_variant_unref(v);
            SetReading(TextOf(text));
            g_variant_unref(text);
            ShowElement(kElementReading, visible && HasReading());
        } else if (!std::strcmp(name, "ShowAuxiliaryText")) {
            ShowElement(kElementReading, HasReading());
        } else if (!std::strcmp(name, "HideAuxiliaryText")) {
            ShowElement(kElementReading, false);
        } else if (!std::strcmp(name, "ForwardKeyEvent")) {
            if (g_variant_is_of_type(params, G_VARIANT_TYPE("(uuu)"))) {
                guint32 keyval = 0, keycode = 0, state = 0;
                g_variant_get(params, "(uuu)", &keyval, &keycode, &state);
                ForwardKey(keyval, keycode, state & ~kReleaseMask, (state & kReleaseMask) != 0);
            }
        } else if (!std::strcmp(name, "RegisterProperties") || !std::strcmp(name, "UpdateProperty")) {
            GVariant* v = g_variant_get_child_value(params, 0);
            ReadProperties(v);
            g_variant_unref(v);
        }
    }

    // A property list ("IBusPropList", attachments, properties) or one
    // property ("IBusProperty", attachments, key, icon, label, tooltip,
    // sensitive, visible, type, state, sub-properties, symbol). The engine's
    // input mode ("InputMode": checked in its native mode, as ibus-hangul's
    // Hangul mode) is the open state.
    void ReadProperties(GVariant* value) {
        GVariant* v = g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT) ? g_variant_get_variant(value)
                                                                        : g_variant_ref(value);
        if (g_variant_is_of_type(v, G_VARIANT_TYPE_TUPLE) && g_variant_n_children(v) >= 3) {
            GVariant* name = g_variant_get_child_value(v, 0);
            std::string type = g_variant_is_of_type(name, G_VARIANT_TYPE_STRING) ? g_variant_get_string(name, nullptr)
                                                                                 : "";
            g_variant_unref(name);
            if (type == "IBusPropList") {
                GVariant* list = g_variant_get_child_value(v, 2);
                if (g_variant_is_of_type(list, G_VARIANT_TYPE("av"))) {
                    GVariantIter iter;
                    g_variant_iter_init(&iter, list);
                    GVariant* item = nullptr;
                    while ((item = g_variant_iter_next_value(&iter))) {
                        ReadProperties(item);
                        g_variant_unref(item);
                    }
                }
                g_variant_unref(list);
            } else if (type == "IBusProperty" && g_variant_n_children(v) >= 10) {
                GVariant* key = g_variant_get_child_value(v, 2);
                GVariant* state = g_variant_get_child_value(v, 9);
                if (g_variant_is_of_type(key, G_VARIANT_TYPE_STRING) &&
                    g_variant_is_of_type(state, G_VARIANT_TYPE_UINT32) &&
                    !std::strcmp(g_variant_get_string(key, nullptr), "InputMode"))
                    SetMode(g_variant_get_uint32(state) == 1);
                g_variant_unref(key);
                g_variant_unref(state);
            }
        }
        g_variant_unref(v);
    }

    // ("IBusLookupTable", attachments, page size, cursor, cursor visible,
    // round, orientation, candidates, labels): every candidate is there.
    bool ReadTable(GVariant* value) {
        GVariant* t = g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT) ? g_variant_get_variant(value)
                                                                        : g_variant_ref(value);
        if (!g_variant_is_of_type(t, G_VARIANT_TYPE("(sa{sv}uubbiavav)"))) {
            LOG_THROTTLED(LOG_ERROR, "IBus: a lookup table of an unknown shape (%s)", g_variant_get_type_string(t));
            g_variant_unref(t);
            return false;
        }
        guint32 pageSize = 0, cursor = 0;
        GVariantIter* candidates = nullptr;
        GVariantIter* labels = nullptr;
        g_variant_get(t, "(&s@a{sv}uubbiavav)", nullptr, nullptr, &pageSize, &cursor, nullptr, nullptr, nullptr,
                      &candidates, &labels);
        std::vector<std::u16string> all, names;
        GVariant* item = nullptr;
        while ((item = g_variant_iter_next_value(candidates))) {
            all.push_back(TextOf(item));
            g_variant_unref(item);
        }
        while ((item = g_variant_iter_next_value(labels))) {
            names.push_back(TextOf(item));
            g_variant_unref(item);
        }
        g_variant_iter_free(candidates);
        g_variant_iter_free(labels);
        g_variant_unref(t);
        u32 total = u32(all.size());
        SetCandidates(std::move(all), std::move(names), 0, total, pageSize, cursor);
        return true;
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
            GVariant* reply = g_dbus_connection_call_sync(m_bus, kService, m_ic.c_str(), kInputContext, "Destroy",
                                                          nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr,
                                                          nullptr);
            if (reply)
                g_variant_unref(reply);
        }
        m_lost = true;
        g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
        // What is still queued (answers, signals) runs against nothing.
        while (g_main_context_iteration(m_context, FALSE)) {
        }
        g_object_unref(m_bus);
        m_bus = nullptr;
        g_main_context_unref(m_context);
        m_context = nullptr;
    }

    static constexpr u32 kPageUpKey = 0xFF55, kPageDownKey = 0xFF56;
    static inline u64 s_generation = 1;
    GDBusConnection* m_bus;
    GMainContext* m_context;
    std::string m_ic;
    guint m_icSignals = 0, m_busSignals = 0;
    gulong m_closedHandler = 0;
    std::atomic<bool> m_closedSeen{false};
    int m_keyTimeout;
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
