// What the daemon back ends share: the daemon's candidate page, reading and
// pre-edit as the client reads them, the element reports, and the keys.
#include "Core/Basics/Log.h"
#include "Port/Ime/Daemon/ImeDaemon.h"
#include "Port/Ime/Daemon/ImeDaemonInternal.h"
#include "Port/Window/Messages.h"

bool CImeDaemon::CurrentLanguage(u32* langId) {
    *langId = m_open ? m_langId : 0x0409;
    return !m_lost;
}

bool CImeDaemon::Compartment(u32, i32* value) {
    *value = m_open && !m_lost ? 1 : 0;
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

bool CImeDaemon::Peek(PortMsg* msg, int* found) {
    Dispatch();
    *found = PortWindowPeek(msg, nullptr, 0, 0, PM_NOREMOVE) ? 1 : 0;
    return true;
}

// The window layer posts a key's characters with the key: those of a key the
// daemon took are its, and go no further (WM_NULL).
bool CImeDaemon::Get(PortMsg* msg, int* result) {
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

namespace {
u32 KeycodeOf(const PortMsg* msg) {
    u32 scan = (u32(msg->lParam) >> 16) & 0xFF;
    return scan ? scan + 8 : 0;
}
}  // namespace

bool CImeDaemon::KeyDown(const PortMsg* msg, bool* eaten) {
    *eaten = false;
    u32 vk = u32(msg->wParam);
    bool shift = (PortKeyGetMessageState(VK_SHIFT) & 0x8000) != 0;
    u32 keysym = PortImeKeysymFromVirtualKey(vk, shift);
    if (keysym && vk < 256 && !m_lost) {
        if (!SendKey(keysym, KeycodeOf(msg), shift ? 1 : 0, eaten))
            *eaten = false;
        m_eatenDown[vk] = *eaten;
        m_dropChars = *eaten;
    }
    Dispatch();
    return true;
}

// The release of a key the daemon took is its too; its answer is not waited
// for.
bool CImeDaemon::KeyUp(const PortMsg* msg, bool* eaten) {
    *eaten = false;
    u32 vk = u32(msg->wParam);
    bool shift = (PortKeyGetMessageState(VK_SHIFT) & 0x8000) != 0;
    u32 keysym = PortImeKeysymFromVirtualKey(vk, shift);
    if (keysym && vk < 256 && m_eatenDown[vk]) {
        m_eatenDown[vk] = false;
        *eaten = true;
        if (!m_lost)
            SendRelease(keysym, KeycodeOf(msg), shift ? 1 : 0);
    }
    Dispatch();
    return true;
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

void CImeDaemon::SetEngine(bool open, u32 langId, bool report) {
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
