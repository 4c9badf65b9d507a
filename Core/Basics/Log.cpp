// The diagnostic log: format once into a fixed buffer, write to the debugger
// output (the standard error stream), hand to at most four callbacks.
//
// The debugger output is read only while a debugger listens; the standard error
// stream stands in for it, so it carries every message only while a listener
// is attached (ZX_DEBUG_OUTPUT set to anything but "" or "0" when the program
// starts, or LogSetDebugListener). Without one, only Error and Fatal lines
// reach it: a user's terminal sees what went wrong, not every shader's
// sampler list.
//
// Callback slots are read without the log lock while dispatching, but every
// dispatch counts itself into the slot it is calling; LogRemoveCallback clears
// the slot and then waits until no other thread is inside that slot any more,
// so a removed callback is never called after LogRemoveCallback has returned
// (its owner may be destroyed right after). A callback may remove itself.
#include "Core/Basics/Log.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/StrFmt.h"
#include "Core/Basics/Time.h"
#include "Core/Collections/List.h"

#include <atomic>
#include <mutex>
#include <new>
#include <cstdlib>
#include <sched.h>
#include <unistd.h>

namespace {

constexpr u32 LOG_CHARS = 1024;
// Narrow messages are UTF-8: room for LOG_CHARS - 1 characters of up to four
// bytes, so the cut happens on the wide text (never inside a sequence).
constexpr u32 LOG_UTF8_BYTES = LOG_CHARS * 4;
constexpr u32 LOG_CALLBACKS = 4;
constexpr u32 THROTTLE_MS = 10000;
constexpr u32 DEBUG_CHARS = 512;

const char* const s_types[] = {"Debug", "Perf", "Error", "Fatal"};
static_assert(arrsize(s_types) == LOG_NUM_LOGTYPES, "one name per severity");

struct CallbackSlot {
    std::atomic<FLogCallback> callback{nullptr};
    std::atomic<u32> active{0};  // dispatches inside this slot right now
};
CallbackSlot s_callbacks[LOG_CALLBACKS];
thread_local u32 t_inSlot[LOG_CALLBACKS];  // this thread's share of `active`

// Guards the callback table (writers) and the recent-message list. Recursive:
// an allocation failure inside the list update may log from the report.
std::recursive_mutex s_logLock;
std::mutex s_debugLock;  // the debugger-output lock
std::atomic<bool> s_debugOutput{true};

bool ListenerFromEnvironment() {
    const char* value = getenv("ZX_DEBUG_OUTPUT");
    return value && *value && !(value[0] == '0' && value[1] == 0);
}
std::atomic<bool> s_debugListener{ListenerFromEnvironment()};

struct RecentEntry {
    TLink<RecentEntry> link;
    const char* file;
    u32 line;
    u32 time;
    wchar text[1];  // the message, allocated with the entry
};

// The recent list; the exit-time destructor frees what is left.
struct RecentList {
    TList<RecentEntry> list{LIST_LINK_OFFSET(RecentEntry, link)};
    ~RecentList() {
        while (RecentEntry* e = list.Head())
            Free(e);
    }
    static void Free(RecentEntry* e) {
        e->~RecentEntry();
        MemFree(e);
    }
};
RecentList& Recent() {
    static RecentList s_recent;
    return s_recent;
}

// The engine's formatter; the result is always terminated, cut at chars - 1.
void FormatNarrow(char* dest, u32 chars, const char format[], va_list args) {
    StrPrintfV(dest, chars, format, args);
}

void FormatWide(wchar* dest, u32 chars, const wchar format[], va_list args) {
    StrPrintfV(dest, chars, format, args);
}

// A narrow message as the callbacks' text: UTF-8 widened, bytes that are not
// UTF-8 shown as U+FFFD, cut at LOG_CHARS - 1 units.
void NarrowToText(wchar text[LOG_CHARS], const char* narrow) { StrUtf8ToWide(text, narrow, LOG_CHARS, STR_UTF_REPLACE); }

void DebugWrite(const char* text, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(s_debugLock);
    while (bytes) {
        ssize_t n = write(STDERR_FILENO, text, bytes);
        if (n <= 0)
            break;
        text += n;
        bytes -= std::size_t(n);
    }
}

void Dispatch(int severity, const wchar* text) {
    // The debug output (stderr) sees at most 510 characters and a line
    // break, in UTF-8 as the terminal reads it; a surrogate pair is never cut.
    if (s_debugOutput.load(std::memory_order_relaxed) &&
        (severity >= LOG_ERROR || s_debugListener.load(std::memory_order_relaxed))) {
        wchar cut[DEBUG_CHARS];
        u32 n = 0;
        for (; text[n] && n < DEBUG_CHARS - 2; ++n)
            cut[n] = text[n];
        if (n && text[n] && cut[n - 1] >= 0xD800 && cut[n - 1] < 0xDC00)
            --n;
        // A message that ends in its own line break gets no second one (no
        // empty line after it).
        if (n && !text[n] && cut[n - 1] == u'\n')
            --n;
        cut[n] = 0;
        char utf8[DEBUG_CHARS * 3 + 2];
        u32 bytes = StrWideToUtf8(utf8, cut, sizeof utf8 - 1, STR_UTF_REPLACE);
        utf8[bytes++] = '\n';
        DebugWrite(utf8, bytes);
    }

    for (u32 i = 0; i < LOG_CALLBACKS; ++i) {
        CallbackSlot& slot = s_callbacks[i];
        slot.active.fetch_add(1);
        ++t_inSlot[i];
        if (FLogCallback callback = slot.callback.load())
            callback(severity, text);
        --t_inSlot[i];
        slot.active.fetch_sub(1);
    }
}

// True when the message is to be delivered (not seen from this position
// within the last 10 seconds).
bool ThrottleAdmit(const char file[], int line, const wchar* text) {
    std::lock_guard<std::recursive_mutex> lock(s_logLock);
    TList<RecentEntry>& list = Recent().list;
    u32 now = TimeGetMs();
    while (RecentEntry* head = list.Head()) {
        if (u32(now - head->time) < THROTTLE_MS)
            break;
        RecentList::Free(head);
    }
    for (RecentEntry* e = list.Head(); e; e = list.Next(e)) {
        if (e->file == file && e->line == u32(line) && StrCmp(e->text, text) == 0)
            return false;
    }
    u32 len = StrLen(text);
    void* mem = MemAlloc(sizeof(RecentEntry) + len * sizeof(wchar), false, __FILE__, __LINE__);
    RecentEntry* entry = new (mem) RecentEntry;
    entry->file = file;
    entry->line = u32(line);
    entry->time = now;
    MemCopy(entry->text, text, (len + 1) * sizeof(wchar));
    list.LinkTail(entry);
    return true;
}

}  // namespace

void LogPrintfV(int severity, const char format[], va_list* argListPtr) {
    ASSERT(format);
    ASSERT(severity >= 0 && severity < LOG_NUM_LOGTYPES);
    ASSERT(argListPtr);
    char narrow[LOG_UTF8_BYTES];
    FormatNarrow(narrow, LOG_UTF8_BYTES, format, *argListPtr);
    wchar text[LOG_CHARS];
    NarrowToText(text, narrow);
    Dispatch(severity, text);
}

void LogPrintfV(int severity, const wchar format[], va_list* argListPtr) {
    ASSERT(format);
    ASSERT(severity >= 0 && severity < LOG_NUM_LOGTYPES);
    ASSERT(argListPtr);
    wchar text[LOG_CHARS];
    FormatWide(text, LOG_CHARS, format, *argListPtr);
    Dispatch(severity, text);
}

void LogPrintf(int severity, const char format[], ...) {
    va_list args;
    va_start(args, format);
    LogPrintfV(severity, format, &args);
    va_end(args);
}

void LogPrintf(int severity, const wchar format[], ...) {
    va_list args;
    va_start(args, format);
    LogPrintfV(severity, format, &args);
    va_end(args);
}

void LogPrintfThrottled(int severity, const char file[], int line, const char format[], ...) {
    ASSERT(format);
    ASSERT(severity >= 0 && severity < LOG_NUM_LOGTYPES);
    char narrow[LOG_UTF8_BYTES];
    va_list args;
    va_start(args, format);
    FormatNarrow(narrow, LOG_UTF8_BYTES, format, args);
    va_end(args);
    wchar text[LOG_CHARS];
    NarrowToText(text, narrow);
    if (ThrottleAdmit(file, line, text))
        Dispatch(severity, text);
}

void LogPrintfThrottled(int severity, const char file[], int line, const wchar format[], ...) {
    ASSERT(format);
    ASSERT(severity >= 0 && severity < LOG_NUM_LOGTYPES);
    wchar text[LOG_CHARS];
    va_list args;
    va_start(args, format);
    FormatWide(text, LOG_CHARS, format, args);
    va_end(args);
    if (ThrottleAdmit(file, line, text))
        Dispatch(severity, text);
}

void LogAddCallback(FLogCallback callback) {
    ASSERT(callback);
    std::lock_guard<std::recursive_mutex> lock(s_logLock);
    for (CallbackSlot& slot : s_callbacks) {
        if (!slot.callback.load()) {
            slot.callback.store(callback);
            return;
        }
    }
}

void LogRemoveCallback(FLogCallback callback) {
    u32 index = LOG_CALLBACKS;
    {
        std::lock_guard<std::recursive_mutex> lock(s_logLock);
        for (u32 i = 0; i < LOG_CALLBACKS; ++i) {
            if (s_callbacks[i].callback.load() == callback) {
                s_callbacks[i].callback.store(nullptr);
                index = i;
                break;
            }
        }
    }
    if (index == LOG_CALLBACKS)
        return;
    // Wait for dispatches that may have read the slot before it was cleared;
    // this thread's own (a callback removing itself) do not count.
    while (s_callbacks[index].active.load() > t_inSlot[index])
        sched_yield();
}

const char* LogGetSeverityName(int severity) {
    ASSERTMSG(std::size_t(severity) < arrsize(s_types), "severity < arrsize(s_types)");
    return s_types[severity];
}

void LogSetDebugOutput(bool on) { s_debugOutput.store(on); }

void LogSetDebugListener(bool attached) { s_debugListener.store(attached); }

bool LogGetDebugListener() { return s_debugListener.load(); }

void PlatformDebugPrintf(const char format[], ...) {
    if (!s_debugListener.load(std::memory_order_relaxed))
        return;
    char text[DEBUG_CHARS];
    va_list args;
    va_start(args, format);
    FormatNarrow(text, DEBUG_CHARS, format, args);
    va_end(args);
    u32 n = 0;
    while (text[n])
        ++n;
    DebugWrite(text, n);
}
