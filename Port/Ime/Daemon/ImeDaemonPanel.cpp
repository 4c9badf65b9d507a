// What the daemon back ends share: the daemon's candidate page, reading and
// pre-edit as the client reads them, the element reports, and the keys.
#include "Core/Basics/Log.h"
#include "Port/Ime/Daemon/ImeDaemon.h"
#include "Port/Ime/Daemon/ImeDaemonInternal.h"
#include "Port/Window/Keys.h"
#include "Port/Window/Messages.h"

bool CImeDaemon::CurrentLanguage(u32* langId) {
    *langId = m_open ? m_langId : 0x0409;
    return !m_lost;
}

// Open: an engine that is not a keyboard layout, in its native mode (a
// Korean engine in its Latin mode is closed).
bool CImeDaemon::Compartment(u32, i32* value) {
    *value = m_open && m_native && !m_lost ? 1 : 0;
    return true;
}

u32 CImeDaemon::ElementKind(u32 id) {
    return id == kElementCandidates ? PORT_TSF_ELEMENT_CANDIDATES
           : id == kElementReading  ? PORT_TSF_ELEMENT_READING
                                    : PORT_TSF_ELEMENT_OTHER;
}

// The page index changed when the daemon's pages did (the client then sets
// its own, of 9 or 10).
bool CImeDaemon::CandidateUpdatedFlags(u32, u32* flags) {
    *flags = 0x7 | (m_pagesFromDaemon ? TF_CLUIE_PAGEINDEX : 0);
    return true;
}

bool CImeDaemon::CandidateCount(u32, u32* count) {
    *count = m_count;
    return true;
}

bool CImeDaemon::CandidateSelection(u32, u32* selection) {
    *selection = m_cursor;
    return true;
}

std::vector<u32> CImeDaemon::Starts() const {
    if (!m_pagesFromDaemon)
        return m_pages;
    std::vector<u32> starts;
    u32 size = m_pageSize ? m_pageSize : 1;
    for (u32 s = 0; s < m_count || s == 0; s += size)
        starts.push_back(s);
    return starts;
}

// The client's page is the one of the selection, else the one of the
// daemon's page.
bool CImeDaemon::CandidateCurrentPage(u32, u32* page) {
    std::vector<u32> starts = Starts();
    u32 at = m_cursor >= m_pageStart && m_cursor < m_pageStart + m_page.size() ? m_cursor : m_pageStart;
    *page = 0;
    for (u32 i = 0; i < starts.size(); ++i)
        if (starts[i] <= at)
            *page = i;
    return true;
}

bool CImeDaemon::CandidatePageIndex(u32, TArray<u32>* starts) {
    for (u32 s : Starts())
        starts->Add(s);
    return true;
}

bool CImeDaemon::CandidateSetPageIndex(u32, const u32* starts, u32 count) {
    m_pages.assign(starts, starts + count);
    m_pagesFromDaemon = false;
    return true;
}

// Only the daemon's page has strings (a daemon that gives one page at a time
// gives nothing else); the others are empty.
bool CImeDaemon::CandidateString(u32, u32 index, TArray<wchar>* text) {
    if (index >= m_count)
        return false;
    if (index >= m_pageStart && index - m_pageStart < m_page.size()) {
        const std::u16string& s = m_page[index - m_pageStart];
        text->Append(s.data(), u32(s.size()));
    }
    return true;
}

bool CImeDaemon::Reading(u32, TArray<wchar>* text, bool* vertical, i32* error) {
    *vertical = false;
    *error = -1;
    if (m_reading.empty())
        return false;
    text->Append(m_reading.data(), u32(m_reading.size()));
    return true;
}

// Ends the composition as it stands: its text stays in the document.
bool CImeDaemon::TerminateComposition() {
    if (!m_preedit.empty())
        Commit(std::u16string(m_preedit));
    Reset();
    return !m_lost;
}

namespace {
// The mark of a key message the back end posts again for the engine (a bit
// key messages leave unused): it goes past the daemon.
constexpr PortLParam kReposted = PortLParam(1) << 28;

bool IsKeyMessage(u32 message) { return message >= WM_KEYDOWN && message <= WM_SYSKEYUP; }
bool IsCharMessage(u32 message) { return message == WM_CHAR || message == WM_SYSCHAR; }
}  // namespace

void CImeDaemon::Pump() {
    Dispatch();
    Flush();
}

bool CImeDaemon::Peek(PortMsg* msg, int* found) {
    // The characters of a held key have all been taken once the next message
    // is no character.
    if (m_captureSerial && !(PortWindowPeek(msg, nullptr, 0, 0, PM_NOREMOVE) && IsCharMessage(msg->message)))
        m_captureSerial = 0;
    Pump();
    *found = PortWindowPeek(msg, nullptr, 0, 0, PM_NOREMOVE) ? 1 : 0;
    return true;
}

// The window layer posts a key's characters with the key: those of a key the
// daemon took are its, and go no further (WM_NULL); those of a key still
// waiting for the daemon's answer wait with it.
bool CImeDaemon::Get(PortMsg* msg, int* result) {
    Pump();
    *result = PortWindowGet(msg, nullptr, 0, 0);
    m_bypass = false;
    if ((IsKeyMessage(msg->message) || IsCharMessage(msg->message)) && (msg->lParam & kReposted)) {
        msg->lParam &= ~kReposted;
        if (m_reposted)
            --m_reposted;
        m_bypass = IsKeyMessage(msg->message);
        m_dropChars = false;
        return true;
    }
    if (IsCharMessage(msg->message)) {
        if (m_captureSerial) {
            for (Held& h : m_held)
                if (h.serial == m_captureSerial)
                    h.chars.push_back(*msg);
            msg->message = WM_NULL;
        } else if (m_dropChars) {
            msg->message = WM_NULL;
        }
    } else {
        m_captureSerial = 0;
        if (IsKeyMessage(msg->message))
            m_dropChars = false;
    }
    return true;
}

// The key symbol, the Linux input code and the modifier state of a key
// message, as the display reports a key: the state is that before the key,
// so a modifier key's own bit is set on its release, not on its press.
void CImeDaemon::KeyOf(const PortMsg* msg, bool down, u32* keysym, u32* keycode, u32* state) const {
    u32 vk = u32(msg->wParam) & 0xFF;
    u32 scan = (u32(msg->lParam) >> 16) & 0xFF;
    bool extended = ((u64(msg->lParam) >> 24) & 1) != 0;
    auto held = [](u32 key) { return (PortKeyGetMessageState(key) & 0x8000) != 0; };
    bool shift = held(VK_SHIFT), control = held(VK_CONTROL), alt = held(VK_MENU);
    bool super = held(VK_LWIN) || held(VK_RWIN);
    bool caps = (PortKeyGetMessageState(VK_CAPITAL) & 1) != 0, num = (PortKeyGetMessageState(VK_NUMLOCK) & 1) != 0;
    // The key's own part of the state, as it was before it.
    switch (vk) {
        case VK_SHIFT: shift = !down; break;
        case VK_CONTROL: control = !down; break;
        case VK_MENU: alt = !down; break;
        case VK_LWIN:
        case VK_RWIN: super = !down; break;
        case VK_CAPITAL: caps = down ? !caps : caps; break;
        case VK_NUMLOCK: num = down ? !num : num; break;
        default: break;
    }
    *keysym = PortImeKeysym(scan, extended, vk, shift, caps, num);
    *keycode = scan ? PortKeyScanToEvdev(scan, extended) : 0;
    // Shift, Lock, Control, Mod1 (Alt), Mod2 (Num Lock), Mod4 and Super.
    *state = (shift ? 1u : 0u) | (caps ? 2u : 0u) | (control ? 4u : 0u) | (alt ? 8u : 0u) | (num ? 0x10u : 0u) |
             (super ? 0x40u | (1u << 26) : 0u);
}

void CImeDaemon::KeyAnswered(u64 serial, bool answered, bool handled) {
    if (serial == m_waitSerial) {
        m_waitDone = true;
        m_waitHandled = answered && handled;
        if (!answered)
            m_waitSerial = 0;
    }
    for (Held& h : m_held)
        if (h.serial == serial) {
            h.known = true;
            h.eaten = answered && handled;
        }
}

// The key waits for the daemon's answer, at most the key time-out; the
// answers of earlier keys and the daemon's signals are taken meanwhile.
CImeDaemon::Wait CImeDaemon::WaitKey(u32 keysym, u32 keycode, u32 state, u64 serial, bool* eaten) {
    *eaten = false;
    m_waitSerial = serial;
    m_waitDone = m_waitHandled = false;
    if (!CallKey(keysym, keycode, state, false, serial)) {
        m_waitSerial = 0;
        return Wait::Failed;
    }
    WaitDaemon([this] { return m_waitDone; });
    bool done = m_waitDone;
    bool failed = m_waitSerial == 0;
    m_waitSerial = 0;
    if (done && !failed) {
        *eaten = m_waitHandled;
        return Wait::Answered;
    }
    return done || m_lost ? Wait::Failed : Wait::Late;
}

bool CImeDaemon::WaitDaemon(const std::function<bool()>& done) {
    GMainContext* context = MainContext();
    gint64 deadline = g_get_monotonic_time() + gint64(ImeDaemonKeyTimeoutMs()) * 1000;
    while (!done() && !m_lost) {
        gint64 left = deadline - g_get_monotonic_time();
        if (left <= 0)
            return false;
        GSource* timer = g_timeout_source_new(guint((left + 999) / 1000));
        g_source_set_callback(timer, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(timer, context);
        g_main_context_iteration(context, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
    }
    return done();
}

bool CImeDaemon::OfferKey(u32 keysym, u32 state, bool* eaten) {
    *eaten = false;
    if (m_lost)
        return false;
    u64 serial = ++m_serial;
    Wait wait = WaitKey(keysym, 0, state, serial, eaten);
    CallKey(keysym, 0, state, true, ++m_serial);
    if (wait == Wait::Late)
        LOG_THROTTLED(LOG_ERROR, "Input methods: the daemon did not answer the key 0x%x in time", keysym);
    return wait == Wait::Answered;
}

void CImeDaemon::Hold(const PortMsg& msg, u64 serial, bool known, bool eaten) {
    m_held.push_back({msg, {}, serial, known, eaten});
}

void CImeDaemon::Repost(const PortMsg& msg) {
    if (PortWindowPost(msg.window, msg.message, msg.wParam, msg.lParam | kReposted))
        ++m_reposted;
}

// The held keys whose fate is known go on in their order, up to the first
// one still waiting (or still taking its characters): a press the daemon
// did not take reaches the engine with its characters, a release when its
// press did.
void CImeDaemon::Flush() {
    while (!m_held.empty()) {
        Held& h = m_held.front();
        if (!h.known || (m_captureSerial && h.serial == m_captureSerial))
            break;
        u32 vk = u32(h.msg.wParam) & 0xFF;
        if (h.msg.message == WM_KEYDOWN || h.msg.message == WM_SYSKEYDOWN) {
            m_eatenDown[vk] = h.eaten;
            if (!h.eaten) {
                Repost(h.msg);
                for (const PortMsg& c : h.chars)
                    Repost(c);
            }
        } else if (!m_eatenDown[vk] || m_forwardedDown[vk]) {
            m_forwardedDown[vk] = false;
            Repost(h.msg);
        }
        m_held.pop_front();
    }
}

bool CImeDaemon::KeyDown(const PortMsg* msg, bool* eaten) {
    *eaten = false;
    if (m_bypass) {
        m_bypass = false;
        Pump();
        return true;
    }
    u32 vk = u32(msg->wParam) & 0xFF;
    u32 keysym = 0, keycode = 0, state = 0;
    KeyOf(msg, true, &keysym, &keycode, &state);
    if (!keysym || m_lost) {
        m_eatenDown[vk] = false;
        Pump();
        return true;
    }
    u64 serial = ++m_serial;
    if (!m_held.empty() || m_reposted) {
        // Behind a key that has not reached the engine yet: it waits too, in
        // its order.
        if (CallKey(keysym, keycode, state, false, serial)) {
            Hold(*msg, serial, false, false);
            m_captureSerial = serial;
            *eaten = true;
        } else {
            Hold(*msg, serial, true, false);
            m_captureSerial = serial;
            *eaten = true;
        }
        Pump();
        return true;
    }
    m_forwardedDown[vk] = false;
    bool handled = false;
    switch (WaitKey(keysym, keycode, state, serial, &handled)) {
        case Wait::Answered:
            *eaten = handled;
            m_eatenDown[vk] = handled;
            m_dropChars = handled;
            break;
        case Wait::Late:
            // The daemon may still take it: the key waits for its answer and
            // reaches the engine only if the daemon does not take it.
            LOG_THROTTLED(LOG_ERROR, "Input methods: the daemon did not answer the key 0x%x in time; it waits",
                          keysym);
            Hold(*msg, serial, false, false);
            m_captureSerial = serial;
            *eaten = true;
            break;
        case Wait::Failed:
            m_eatenDown[vk] = false;
            break;
    }
    Pump();
    return true;
}

// Every release goes to the daemon (a modifier's release is a toggle for
// some), without waiting for its answer; it reaches the engine when its
// press did.
bool CImeDaemon::KeyUp(const PortMsg* msg, bool* eaten) {
    *eaten = false;
    if (m_bypass) {
        m_bypass = false;
        Pump();
        return true;
    }
    u32 vk = u32(msg->wParam) & 0xFF;
    u32 keysym = 0, keycode = 0, state = 0;
    KeyOf(msg, false, &keysym, &keycode, &state);
    if (keysym && !m_lost)
        CallKey(keysym, keycode, state, true, ++m_serial);
    if (!m_held.empty() || m_reposted) {
        Hold(*msg, 0, true, false);
        *eaten = true;
    } else {
        *eaten = m_eatenDown[vk] && !m_forwardedDown[vk];
        m_eatenDown[vk] = m_forwardedDown[vk] = false;
    }
    Pump();
    return true;
}

void CImeDaemon::ForwardKey(u32 keysym, u32 keycode, u32 state, bool release) {
    bool shift = (state & 1) != 0;
    u32 scan = 0;
    bool extended = false;
    if (keycode)
        scan = PortKeyEvdevToScan(keycode, &extended);
    for (u32 s = 1; !scan && s < 0x80; ++s)
        for (bool ext : {false, true}) {
            u32 vk = PortKeyMessageVk(s, ext, (state & 0x10) != 0);
            if (vk && PortImeKeysym(s, ext, vk, shift, (state & 2) != 0, (state & 0x10) != 0) == keysym) {
                scan = s;
                extended = ext;
                break;
            }
        }
    u32 vk = scan ? PortKeyMessageVk(scan, extended, (state & 0x10) != 0) : 0;
    if (!vk) {
        LOG_THROTTLED(LOG_ERROR, "Input methods: the daemon handed back the key 0x%x, which has no key here", keysym);
        return;
    }
    PortWnd window = PortWindowGetFocus();
    PortMsg down = {};
    down.window = window;
    down.message = release ? WM_KEYUP : WM_KEYDOWN;
    down.wParam = vk;
    down.lParam = PortMakeKeyLParam(1, scan, extended, false, release, release);
    // After the keys the daemon has answered, before those it has not.
    auto at = m_held.begin();
    while (at != m_held.end() && at->known)
        ++at;
    Held h = {down, {}, 0, true, false};
    wchar c = (state & 4) ? 0 : ImeDaemonKeysymChar(keysym);
    if (c && !release) {
        PortMsg ch = down;
        ch.message = WM_CHAR;
        ch.wParam = c;
        h.chars.push_back(ch);
    }
    m_held.insert(at, h);
    if (!release)
        m_forwardedDown[vk] = true;
}
void CImeDaemon::SetCandidates(std::vector<std::u16string> page, std::vector<std::u16string> labels, u32 pageStart,
                               u32 total, u32 pageSize, u32 cursor) {
    u32 count = total < pageStart + u32(page.size()) ? pageStart + u32(page.size()) : total;
    if (pageSize != m_pageSize || !m_shown[kElementCandidates] || count != m_count) {
        // New pages (a daemon that tells the count up to the page it shows
        // has more of them once it shows a later one): the client sets its
        // own from them.
        m_pageSize = pageSize;
        m_pagesFromDaemon = true;
    }
    m_page = std::move(page);
    m_labels = std::move(labels);
    m_pageStart = pageStart;
    m_count = count;
    m_cursor = cursor < m_count ? cursor : pageStart;
}

void CImeDaemon::SetPreedit(const std::u16string& text, u32 caretUnits) {
    if (text == m_preedit && m_preeditCaret == caretUnits)
        return;
    m_preedit = text;
    m_preeditCaret = caretUnits;
    if (m_sink)
        m_sink->Preedit(text.data(), u32(text.size()), caretUnits);
}

void CImeDaemon::Commit(const std::u16string& text) {
    m_preedit.clear();
    m_preeditCaret = 0;
    if (m_sink && !text.empty())
        m_sink->Commit(text.data(), u32(text.size()));
}

void CImeDaemon::ShowElement(u32 id, bool show) {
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
        if (id == kElementCandidates)
            m_count = 0;
        m_sink->EndUIElement(id);
    }
}

void CImeDaemon::SetMode(bool native) {
    if (native == m_native)
        return;
    m_native = native;
    if (m_sink && m_open)
        m_sink->OnCompartmentChange((m_langId & 0x3FF) == 0x12 ? PORT_TSF_COMPARTMENT_KOREAN
                                                                : PORT_TSF_COMPARTMENT_OPEN);
}

void CImeDaemon::SetEngine(bool open, u32 langId, bool report) {
    if (open != m_open || langId != m_langId)
        m_native = true;  // a new engine starts native until it tells its mode
    m_open = open;
    m_langId = langId;
    if (m_sink && report)
        m_sink->OnActivated(open, open ? langId : 0x0409);
}

void CImeDaemon::Lose(const char* daemon) {
    if (m_lost)
        return;
    m_lost = true;
    LogPrintf(LOG_ERROR, "%s: the daemon went away; input methods fall back", daemon);
    // The keys still waiting for its answer are the engine's.
    for (Held& h : m_held)
        if (!h.known)
            h.known = true;
    if (!m_sink)
        return;
    ShowElement(kElementCandidates, false);
    ShowElement(kElementReading, false);
    if (!m_preedit.empty())
        Commit(std::u16string(m_preedit));
    m_sink->Lost();
}

// The key of a label a user would press: the daemon's own label, else the
// digit of the place on the daemon's page (the one of the selection).
u32 CImeDaemon::LabelKey(u32 index, u32* slot) const {
    u32 size = m_pageSize ? m_pageSize : u32(m_page.size());
    u32 start = m_pageSize ? m_cursor - m_cursor % m_pageSize : m_pageStart;
    if (index >= m_count || index < start || index - start >= size)
        return 0;
    *slot = index - start;
    if (*slot < m_labels.size() && !m_labels[*slot].empty() && m_labels[*slot][0] > 0x20 &&
        m_labels[*slot][0] < 0x7F)
        return m_labels[*slot][0];
    if (*slot < 10)
        return *slot == 9 ? '0' : '1' + *slot;
    return 0;
}
