/*
 * Answers modal message boxes from one of three sources, tried in order: a queued scripted answer,
 * the installed window function, then a fixed reply for a box nobody can see. Both public entry
 * points go through Box and differ only in whether the text is always echoed to stderr. The answer
 * queue is guarded by a mutex and the window function is an atomic pointer, so answers can be
 * queued from another thread while a box is open.
 */
#include "Port/Window/MessageBox.h"

#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"

namespace {

std::mutex s_lock;
std::deque<int> s_answers;
std::atomic<FPortMessageBoxWindow> s_window{nullptr};

// Continues after a partial write. An error or a zero result drops the rest, as there is nowhere
// left to report it.
void WriteAll(const char* data, size_t bytes) {
    while (bytes) {
        ssize_t n = write(STDERR_FILENO, data, bytes);
        if (n <= 0)
            return;
        data += n;
        bytes -= size_t(n);
    }
}

// Tests and pops under one lock, so two threads showing boxes cannot take the same answer.
bool TakeAnswer(int* answer) {
    std::lock_guard<std::mutex> guard(s_lock);
    if (s_answers.empty())
        return false;
    *answer = s_answers.front();
    s_answers.pop_front();
    return true;
}

// The answer of a box no one could see: its only button, or the refusal of a
// question, with a line saying so.
int UnansweredBox(const wchar* text, const wchar* caption, u32 type) {
    int buttons[3];
    PortMessageBoxButtons(type, buttons);
    // An empty second slot means a single button, which is no question, so it is answered without
    // a warning.
    if (!buttons[1])
        return buttons[0];
    int answer = PORT_ID_ABORT;
    const char* name = "Abort";
    // Cancel ends the search but No does not, because Cancel comes after No in the Yes/No/Cancel
    // set and must win. Yes/No ends with No, and Abort/Retry/Ignore keeps the initial Abort.
    for (int b : buttons) {
        if (b == PORT_ID_CANCEL) {
            answer = b;
            name = "Cancel";
            break;
        }
        if (b == PORT_ID_NO) {
            answer = b;
            name = "No";
        }
    }
    LogPrintf(LOG_ERROR, u"Warning: no one could answer the message box '%s%s%s' (there is no display); it answers %S",
              caption, caption[0] ? u": " : u"", text, name);
    return answer;
}

}  // namespace

void PortMessageBoxButtons(u32 type, int buttons[3]) {
    buttons[0] = buttons[1] = buttons[2] = 0;
    // The mask drops the icon and default button bits, so 0x124 still selects Yes/No. Unknown sets
    // become a lone OK.
    switch (type & PORT_MB_TYPEMASK) {
        case PORT_MB_OKCANCEL: buttons[0] = PORT_ID_OK; buttons[1] = PORT_ID_CANCEL; break;
        case PORT_MB_ABORTRETRYIGNORE:
            buttons[0] = PORT_ID_ABORT;
            buttons[1] = PORT_ID_RETRY;
            buttons[2] = PORT_ID_IGNORE;
            break;
        case PORT_MB_YESNOCANCEL:
            buttons[0] = PORT_ID_YES;
            buttons[1] = PORT_ID_NO;
            buttons[2] = PORT_ID_CANCEL;
            break;
        case PORT_MB_YESNO: buttons[0] = PORT_ID_YES; buttons[1] = PORT_ID_NO; break;
        case PORT_MB_RETRYCANCEL: buttons[0] = PORT_ID_RETRY; buttons[1] = PORT_ID_CANCEL; break;
        default: buttons[0] = PORT_ID_OK; break;
    }
}

int PortMessageBoxDefault(u32 type) {
    int buttons[3];
    PortMessageBoxButtons(type, buttons);
    const u32 index = (type & PORT_MB_DEFBUTTON3) ? 2 : (type & PORT_MB_DEFBUTTON2) ? 1 : 0;
    // A default beyond the set falls back to the first button: 0x104 (Yes/No, second) gives No,
    // but 0x204 (Yes/No, third) finds an empty slot and gives Yes.
    return buttons[index] ? buttons[index] : buttons[0];
}

// Null uninstalls the window, and later boxes take the unseen path.
void PortMessageBoxSetWindow(FPortMessageBoxWindow show) { s_window.store(show); }

void PortMessageBoxQueueAnswer(int button) {
    std::lock_guard<std::mutex> guard(s_lock);
    s_answers.push_back(button);
}

void PortMessageBoxClearAnswers() {
    std::lock_guard<std::mutex> guard(s_lock);
    s_answers.clear();
}

u32 PortMessageBoxQueuedAnswers() {
    std::lock_guard<std::mutex> guard(s_lock);
    return u32(s_answers.size());
}

namespace {

// "caption: text\n", or "text\n" without a caption, in one write.
void WriteBoxLine(const wchar* text, const wchar* caption) {
    // The 4 extra bytes cover the colon, the space and the newline, with one to spare.
    u32 bytes = StrUtf8Size(caption) + StrUtf8Size(text) + 4;
    char* line = static_cast<char*>(MEMALLOC(bytes));
    u32 used = 0;
    if (caption[0]) {
        used = StrWideToUtf8(line, caption, bytes);
        line[used++] = ':';
        line[used++] = ' ';
    }
    used += StrWideToUtf8(line + used, text, bytes - used);
    line[used++] = '\n';
    WriteAll(line, used);
    MemFree(line);
}

// The box; its line goes to stderr first when `echo` is set, else only when
// no window shows it.
int Box(void* owner, const wchar* text, const wchar* caption, u32 type, bool echo) {
    const wchar empty[] = {0};
    if (!text)
        text = empty;
    if (!caption)
        caption = empty;
    // Written before the window opens, so the line is already out while the box waits for its
    // user. A scripted answer does not suppress it.
    if (echo)
        WriteBoxLine(text, caption);
    int answer;
    if (TakeAnswer(&answer)) {
        int buttons[3];
        PortMessageBoxButtons(type, buttons);
        // The test for 0 is needed because unused slots hold 0, and a queued 0 would otherwise
        // match one of them.
        if (answer && (answer == buttons[0] || answer == buttons[1] || answer == buttons[2]))
            return answer;
        LogPrintf(LOG_ERROR, "MessageBox: the scripted answer %d is no button of the box; it answers %d", answer,
                  PortMessageBoxDefault(type));
        return PortMessageBoxDefault(type);
    }
    // Loaded once into a local, so a change by another thread between the test and the call cannot
    // leave a null pointer here.
    if (FPortMessageBoxWindow show = s_window.load()) {
        const int shown = show(owner, text, caption, type);
        // Button ids start at 1, so 0 and -1 both count as not shown and fall through.
        if (shown > 0)
            return shown;
    }
    // Skipped when the line went out above, so it appears once.
    if (!echo)
        WriteBoxLine(text, caption);
    return UnansweredBox(text, caption, type);
}

}  // namespace

int PortMessageBox(void* owner, const wchar* text, const wchar* caption, u32 type) {
    return Box(owner, text, caption, type, false);
}

int PortMessageBoxAndStderr(void* owner, const wchar* text, const wchar* caption, u32 type) {
    return Box(owner, text, caption, type, true);
}
