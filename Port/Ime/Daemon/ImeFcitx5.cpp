// Fcitx 5 as text services, through its own D-Bus front end (its IBus one
// does not carry the candidate list). The back end has an input context of
// its own with the capabilities pre-edit, formatted pre-edit, surrounding
// text and the client-side input panel, so that the daemon hands it its
// panel instead of drawing one:
//   UpdateClientSideUI      -> the candidate element (id 1) from the page of
//                              candidates, the reading element (id 2) from the
//                              auxiliary text above
//   UpdateFormattedPreedit  -> the sink's Preedit; CommitString -> Commit
//   DeleteSurroundingText   -> the sink's DeleteSurrounding
//   CurrentIM               -> the open state (an input method that is not a
//                              keyboard layout is open) and its language
// As with IBus, the signals are taken on a main context that only the window
// thread iterates, keys go to the daemon first with a short wait for its
// answer, and the daemon leaving the session bus (or a key finding it gone)
// ends what it had open and reports the loss.
//
// Fcitx 5 gives one page of candidates at a time, without their number: the
// count is the candidates up to the end of the page shown, whose place the
// back end follows from the pages it has seen, the paging it asked for (the
// paging keys, NextPage, PrevPage) and the daemon's "has a previous page".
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

constexpr const char* kService = "org.fcitx.Fcitx5";
constexpr const char* kMethodPath = "/org/freedesktop/portal/inputmethod";
constexpr const char* kMethodInterface = "org.fcitx.Fcitx.InputMethod1";
constexpr const char* kInputContext = "org.fcitx.Fcitx.InputContext1";
constexpr u64 kCapPreedit = 1ull << 1, kCapFormattedPreedit = 1ull << 4, kCapSurrounding = 1ull << 6,
              kCapImInfoOnFocus = 1ull << 23, kCapClientPanel = 1ull << 39;
constexpr u32 kPageUp = 0xFF55, kPageDown = 0xFF56;

// The strings of a formatted text a(si) joined.
std::string Joined(GVariant* parts) {
    std::string out;
    GVariantIter iter;
    g_variant_iter_init(&iter, parts);
    const char* text = nullptr;
    gint32 format = 0;
    while (g_variant_iter_next(&iter, "(&si)", &text, &format))
        out += text;
    return out;
}

class CFcitx5 final : public CImeDaemon {
public:
    CFcitx5(GDBusConnection* bus, GMainContext* context, std::string owner)
        : m_bus(bus), m_context(context), m_owner(std::move(owner)) {
        m_keyTimeout = ImeDaemonKeyTimeoutMs();
    }
    ~CFcitx5() override { Close(); }

    void Stop() override { Close(); }

    bool Activate(PortWnd) override {
        if (m_lost || !m_bus)
            return false;
        if (!m_ic.empty())
            return true;
        ImeDaemonContextScope scope(m_context);
        // Its owner leaving the bus is the daemon's end.
        m_ownerSignal = g_dbus_connection_signal_subscribe(
            m_bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
            kService, G_DBUS_SIGNAL_FLAGS_NONE, &CFcitx5::OnOwnerChanged, this, nullptr);
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a(ss)"));
        g_variant_builder_add(&hints, "(ss)", "program", "zentorix");
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            m_bus, m_owner.c_str(), kMethodPath, kMethodInterface, "CreateInputContext", g_variant_new("(a(ss))", &hints),
            G_VARIANT_TYPE("(oay)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, ImeDaemonStartTimeoutMs(), nullptr, &error);
        if (!reply) {
            LogPrintf(LOG_ERROR, "Fcitx 5: no input context: %s", error->message);
            g_error_free(error);
            return false;
        }
        const char* path = nullptr;
        g_variant_get(reply, "(&o@ay)", &path, nullptr);
        m_ic = path;
        g_variant_unref(reply);
        m_icSignals = g_dbus_connection_signal_subscribe(m_bus, m_owner.c_str(), kInputContext, nullptr, m_ic.c_str(),
                                                         nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &CFcitx5::OnIcSignal,
                                                         this, nullptr);
        CallIc("SetCapability", g_variant_new("(t)", guint64(kCapPreedit | kCapFormattedPreedit | kCapSurrounding |
                                                             kCapImInfoOnFocus | kCapClientPanel)));
        return true;
    }

    void FocusDocument(bool text) override { CallIc(text ? "FocusIn" : "FocusOut", nullptr); }

    // Fcitx 5 has no call that closes the list alone: a reset closes it
    // with the composition.
    bool CandidateAbort(u32) override {
        Reset();
        return !m_lost;
    }

    // The daemon's own choice of a candidate on its page, after paging the
    // daemon to the candidate's page (its pages may be shorter than the
    // engine's).
    bool CandidateSelect(u32, u32 index) override {
        u32 slot = 0;
        if (m_lost)
            return false;
        for (int steps = 0; !LabelKey(index, &slot) && steps < 64 && !m_lost; ++steps) {
            u32 at = CursorPage(), want = PageOf(index);
            if (at == want || want == ~0u)
                break;
            m_paging = want > at ? 1 : -1;
            CallIc(want > at ? "NextPage" : "PrevPage", nullptr);
            if (!WaitDaemon([this, at] { return CursorPage() != at; }))
                break;
        }
        if (!LabelKey(index, &slot)) {
            LOG_THROTTLED(LOG_ERROR, "Fcitx 5: candidate %u could not be reached on the daemon's pages", index);
            return false;
        }
        CallIc("SelectCandidate", g_variant_new("(i)", gint32(slot)));
        return true;
    }

    void SurroundingText(const wchar* text, u32 count, u32 cursor, u32 anchor) override {
        auto chars = [text, count](u32 units) {
            u32 n = 0;
            for (u32 i = 0; i < units && i < count; ++i)
                if ((text[i] & 0xFC00) != 0xDC00)
                    ++n;
            return n;
        };
        CallIc("SetSurroundingText",
               g_variant_new("(suu)", ImeDaemonUtf8(text, count).c_str(), chars(cursor), chars(anchor)));
    }

protected:
    void Dispatch() override {
        if (!m_context)
            return;
        while (g_main_context_iteration(m_context, FALSE)) {
        }
        if (m_goneSeen && !m_lost)
            Lose("Fcitx 5");
    }

    // The daemon reads X key codes (a Linux input code + 8).
    bool CallKey(u32 keysym, u32 keycode, u32 state, bool release, u64 serial) override {
        if (m_lost || m_ic.empty())
            return false;
        if (!release && keysym == kPageDown)
            m_paging = 1;
        else if (!release && keysym == kPageUp)
            m_paging = -1;
        ImeDaemonContextScope scope(m_context);
        g_dbus_connection_call(m_bus, m_owner.c_str(), m_ic.c_str(), kInputContext, "ProcessKeyEvent",
                               g_variant_new("(uuubu)", keysym, keycode ? keycode + 8 : 0u, state,
                                             release ? TRUE : FALSE, 0u),
                               G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                               &CImeDaemon::OnKeyAnswer,
                               new KeyQuery{this, &s_generation, s_generation, release ? 0 : serial, keysym,
                                            "Fcitx 5"});
        return true;
    }

    GMainContext* MainContext() const override { return m_context; }

    void Reset() override { CallIc("Reset", nullptr); }

private:
    void CallIc(const char* method, GVariant* args) {
        if (m_lost || m_ic.empty()) {
            if (args)
                g_variant_unref(g_variant_ref_sink(args));
            return;
        }
        ImeDaemonContextScope scope(m_context);
        g_dbus_connection_call(m_bus, m_owner.c_str(), m_ic.c_str(), kInputContext, method, args, nullptr,
                               G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    }

    // A daemon that left the bus (or a closed bus) is gone.
    void KeyFailed(const GError* error) override {
        if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
            g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY) || g_dbus_connection_is_closed(m_bus))
            m_goneSeen = true;
    }

    static void OnOwnerChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* params, gpointer data) {
        auto* self = static_cast<CFcitx5*>(data);
        const char* name = nullptr;
        const char* oldOwner = nullptr;
        const char* newOwner = nullptr;
        g_variant_get(params, "(&s&s&s)", &name, &oldOwner, &newOwner);
        if (self->m_owner == oldOwner)
            self->m_goneSeen = true;
    }

    static void OnIcSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                           GVariant* params, gpointer data) {
        static_cast<CFcitx5*>(data)->OnSignal(name, params);
    }

    void OnSignal(const char* name, GVariant* params) {
        if (m_lost)
            return;
        if (!std::strcmp(name, "CommitString")) {
            const char* text = nullptr;
            g_variant_get(params, "(&s)", &text);
            Commit(ImeDaemonUtf16(text));
        } else if (!std::strcmp(name, "DeleteSurroundingText")) {
            if (g_variant_is_of_type(params, G_VARIANT_TYPE("(iu)"))) {
                gint32 offset = 0;
                guint32 chars = 0;
                g_variant_get(params, "(iu)", &offset, &chars);
                DeleteSurrounding(offset, chars);
            }
        } else if (!std::strcmp(name, "UpdateFormattedPreedit")) {
            GVariant* parts = g_variant_get_child_value(params, 0);
            GVariant* c = g_variant_get_child_value(params, 1);
            std::string utf8 = Joined(parts);
            gint32 cursor = g_variant_get_int32(c);
            g_variant_unref(parts);
            g_variant_unref(c);
            // The cursor counts bytes of the UTF-8 text.
            std::u16string text = ImeDaemonUtf16(utf8.c_str());
            u32 before = cursor < 0 ? u32(text.size())
                                    : u32(ImeDaemonUtf16(utf8.substr(0, size_t(cursor) < utf8.size()
                                                                                ? size_t(cursor)
                                                                                : utf8.size())
                                                              .c_str())
                                              .size());
            SetPreedit(text, before);
        } else if (!std::strcmp(name, "CurrentIM")) {
            const char* label = nullptr;
            const char* unique = nullptr;
            const char* language = nullptr;
            g_variant_get(params, "(&s&s&s)", &label, &unique, &language);
            bool open = *unique && std::strncmp(unique, "keyboard-", 9) != 0;
            SetEngine(open, ImeDaemonLangId(language), true);
        } else if (!std::strcmp(name, "UpdateClientSideUI")) {
            OnPanel(params);
        } else if (!std::strcmp(name, "ForwardKey")) {
            if (g_variant_is_of_type(params, G_VARIANT_TYPE("(uub)"))) {
                guint32 sym = 0, state = 0;
                gboolean release = FALSE;
                g_variant_get(params, "(uub)", &sym, &state, &release);
                ForwardKey(sym, 0, state, release != FALSE);
            }
        }
    }

    // (preedit a(si), cursor, aux up a(si), aux down a(si), candidates
    // a(ss) of label and text, selection on the page, layout, has previous,
    // has next)
    void OnPanel(GVariant* params) {
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(a(si)ia(si)a(si)a(ss)iibb)"))) {
            LOG_THROTTLED(LOG_ERROR, "Fcitx 5: a panel of an unknown shape (%s)", g_variant_get_type_string(params));
            return;
        }
        GVariant* aux = g_variant_get_child_value(params, 2);
        GVariant* list = g_variant_get_child_value(params, 4);
        gint32 index = -1, layout = 0;
        gboolean hasPrev = FALSE, hasNext = FALSE;
        g_variant_get(params, "(@a(si)i@a(si)@a(si)@a(ss)iibb)", nullptr, nullptr, nullptr, nullptr, nullptr, &index,
                      &layout, &hasPrev, &hasNext);
        std::u16string reading = ImeDaemonUtf16(Joined(aux).c_str());
        g_variant_unref(aux);
        std::vector<std::u16string> page, labels;
        GVariantIter iter;
        g_variant_iter_init(&iter, list);
        const char* label = nullptr;
        const char* text = nullptr;
        while (g_variant_iter_next(&iter, "(&s&s)", &label, &text)) {
            labels.push_back(ImeDaemonUtf16(label));
            page.push_back(ImeDaemonUtf16(text));
        }
        g_variant_unref(list);
        if (!page.empty()) {
            // The page's place: the first when there is none before it (a new
            // list when it is not the first seen), a page seen before where it
            // was, else one on from the last in the direction of the paging
            // asked for (the daemon's own keys, Up and Down among them, page
            // forward unless a page back was asked for).
            bool samePage = CandidatesShown() && page == m_lastPage;
            if (!samePage) {
                if (!CandidatesShown() || !hasPrev) {
                    if (!CandidatesShown() || m_seenPages.empty() || m_seenPages[0] != page)
                        m_seenPages.clear();
                    m_pageIndex = 0;
                } else {
                    u32 known = ~0u;
                    for (u32 i = 0; i < m_seenPages.size(); ++i)
                        if (m_seenPages[i] == page)
                            known = i;
                    if (known != ~0u)
                        m_pageIndex = known;
                    else if (m_paging < 0 && m_pageIndex > 0)
                        --m_pageIndex;
                    else
                        ++m_pageIndex;
                }
                m_paging = 0;
                if (m_seenPages.size() <= m_pageIndex)
                    m_seenPages.resize(m_pageIndex + 1);
                m_seenPages[m_pageIndex] = page;
            }
            m_lastPage = page;
            // The daemon's page size: that of a page with one after it (a
            // last page may be short), or of the first.
            if (!CandidatesShown() || hasNext)
                m_pageSize = u32(page.size());
            u32 start = m_pageIndex * m_pageSize;
            u32 cursor = index >= 0 ? start + u32(index) : start;
            u32 total = start + u32(page.size());
            SetCandidates(std::move(page), std::move(labels), start, total, m_pageSize, cursor);
            ShowElement(kElementCandidates, true);
        } else {
            ShowElement(kElementCandidates, false);
            m_lastPage.clear();
            m_seenPages.clear();
            m_paging = 0;
        }
        SetReading(reading);
        ShowElement(kElementReading, HasReading());
    }

    void Close() {
        if (!m_bus)
            return;
        ++s_generation;
        if (m_icSignals)
            g_dbus_connection_signal_unsubscribe(m_bus, m_icSignals);
        if (m_ownerSignal)
            g_dbus_connection_signal_unsubscribe(m_bus, m_ownerSignal);
        if (!m_lost && !m_ic.empty()) {
            ImeDaemonContextScope scope(m_context);
            GVariant* reply = g_dbus_connection_call_sync(m_bus, m_owner.c_str(), m_ic.c_str(), kInputContext,
                                                          "DestroyIC", nullptr, nullptr,
                                                          G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
            if (reply)
                g_variant_unref(reply);
        }
        m_lost = true;
        g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
        while (g_main_context_iteration(m_context, FALSE)) {
        }
        g_object_unref(m_bus);
        m_bus = nullptr;
        g_main_context_unref(m_context);
        m_context = nullptr;
    }

    GDBusConnection* m_bus;
    GMainContext* m_context;
    std::string m_owner;
    std::string m_ic;
    guint m_icSignals = 0, m_ownerSignal = 0;
    std::atomic<bool> m_goneSeen{false};
    int m_keyTimeout;
    u32 m_pageIndex = 0, m_pageSize = 0;
    int m_paging = 0;
    std::vector<std::u16string> m_lastPage;
    std::vector<std::vector<std::u16string>> m_seenPages;
    static inline u64 s_generation = 1;
};

}  // namespace

// Fcitx 5 answers when it owns its name on the session bus (the bus of
// DBUS_SESSION_BUS_ADDRESS only: none is started for it).
IPortTextServices* PortImeFcitx5Start() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address)
        return nullptr;
    GMainContext* context = g_main_context_new();
    GDBusConnection* bus = nullptr;
    std::string owner;
    {
        ImeDaemonContextScope scope(context);
        GError* error = nullptr;
        bus = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (bus) {
            g_dbus_connection_set_exit_on_close(bus, FALSE);
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                g_variant_new("(s)", kService), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                ImeDaemonStartTimeoutMs(), nullptr, &error);
            if (reply) {
                const char* name = nullptr;
                g_variant_get(reply, "(&s)", &name);
                owner = name;
                g_variant_unref(reply);
            }
        }
        if (owner.empty()) {
            LogPrintf(LOG_DEBUG, "Fcitx 5 does not answer: %s", error ? error->message : "no bus");
            if (error)
                g_error_free(error);
            if (bus) {
                g_dbus_connection_close_sync(bus, nullptr, nullptr);
                g_object_unref(bus);
                bus = nullptr;
            }
        }
    }
    if (!bus) {
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_unref(context);
        return nullptr;
    }
    return new CFcitx5(bus, context, owner);
}
