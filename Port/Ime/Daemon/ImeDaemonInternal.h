// What the daemon back ends share.
#pragma once

#include <gio/gio.h>

#include <string>

#include "Core/Basics/Types.h"
#include "Port/Ime/TextServices.h"

// A daemon back end: the chooser frees it through this.
class CImeDaemon : public IPortTextServices {
public:
    virtual ~CImeDaemon() = default;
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
std::string ImeDaemonUtf8(const wchar* text, u32 count);
// How long a key waits for the daemon's answer (ZX_IME_KEY_TIMEOUT_MS,
// default 250 ms) and a call at start (5 s).
int ImeDaemonKeyTimeoutMs();
int ImeDaemonStartTimeoutMs();
