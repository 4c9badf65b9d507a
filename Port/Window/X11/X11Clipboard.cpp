// The display's clipboard: the CLIPBOARD selection with UTF8_STRING text. It
// has its own connection and thread, so that requests of other clients are
// answered while we own the selection whatever the window thread does.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "Core/Basics/Log.h"
#include "Port/Window/Clipboard.h"
#include "Port/Window/X11/X11Internal.h"
#include "Port/Window/X11/X11Register.h"

namespace {

constexpr int REQUEST_TIMEOUT_MS = 2000;

class CX11Clipboard final : public IPortClipboard {
public:
    bool Start(const char* displayName) {
        m_display = X11OpenConnection(displayName);
        if (!m_display)
            return false;
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
        m_clipboard = XInternAtom(m_display, "CLIPBOARD", False);
        m_utf8 = XInternAtom(m_display, "UTF8_STRING", False);
        m_targets = XInternAtom(m_display, "TARGETS", False);
        m_property = XInternAtom(m_display, "ZENTORIX_CLIPBOARD", False);
        m_incr = XInternAtom(m_display, "INCR", False);
        m_stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        XFlush(m_display);
        m_thread = std::thread([this] { Run(); });
        return true;
    }

    void Stop() {
        if (!m_display)
            return;
        u64 one = 1;
        (void)!write(m_stop, &one, sizeof one);
        m_thread.join();
        close(m_stop);
        close(m_wake);
        if (!Lost())
            XDestroyWindow(m_display, m_window);
        X11CloseConnection(m_display);
        m_display = nullptr;
    }

    bool SetText(const wchar* text, u32 length) override {
        std::unique_lock<std::mutex> guard(m_lock);
        m_text.SetCount(0);
        X11WideToUtf8(text, length, &m_text);
        if (Lost())
            return false;
        m_owner = true;
        XSetSelectionOwner(m_display, m_clipboard, m_window, CurrentTime);
        bool ok = XGetSelectionOwner(m_display, m_clipboard) == m_window;
        if (!ok)
            m_owner = false;
        XFlush(m_display);
        WakeReader();
        return ok;
    }

    bool GetText(TArray<wchar>* text) override {
        std::unique_lock<std::mutex> guard(m_lock);
        // Ask the server: another client may have taken the selection and
        // its notice may not have been read yet.
        if (Lost())
            return false;
        Window owner = XGetSelectionOwner(m_display, m_clipboard);
        WakeReader();
        if (owner == m_window && m_owner) {
            X11Utf8ToWide(m_text.Ptr(), m_text.Count(), text);
            return true;
        }
        if (owner == None)
            return false;
        u32 request = ++m_request;
        m_answered = 0;
        m_received.SetCount(0);
        XDeleteProperty(m_display, m_window, m_property);
        XConvertSelection(m_display, m_clipboard, m_utf8, m_property, m_window, CurrentTime);
        XFlush(m_display);
        WakeReader();
        // The thread reads the answer; wait for it, bounded.
        if (!m_done.wait_for(guard, std::chrono::milliseconds(REQUEST_TIMEOUT_MS),
                             [&] { return m_answered == request; })) {
            LogPrintf(LOG_ERROR, "Clipboard: the owner did not answer");
            return false;
        }
        if (!m_receivedOk)
            return false;
        X11Utf8ToWide(m_received.Ptr(), m_received.Count(), text);
        return true;
    }

private:
    // A broken connection takes no more requests (Xlib would refuse each on
    // stderr once its buffer is full).
    bool Lost() const { return PortWindowX11DisplayLost(m_display); }

    // A round trip of another thread may have read events into the
    // connection's queue, where a poll of the descriptor does not see them:
    // the reading thread looks at the queue again.
    void WakeReader() {
        u64 one = 1;
        (void)!write(m_wake, &one, sizeof one);
    }

    void Run() {
        int fd = ConnectionNumber(m_display);
        for (;;) {
            // A hung-up connection would wake the poll at once, for good: it
            // is not watched any more once broken.
            const bool lost = Lost();
            pollfd fds[3] = {{lost ? -1 : fd, POLLIN, 0}, {m_stop, POLLIN, 0}, {m_wake, POLLIN, 0}};
            {
                std::lock_guard<std::mutex> guard(m_lock);
                while (!lost && !Lost() && XPending(m_display)) {
                    XEvent ev;
                    XNextEvent(m_display, &ev);
                    Handle(ev);
                }
            }
            // Sleeps until the server sends something, another thread's
            // round trip may have queued events (WakeReader), or Stop.
            poll(fds, 3, -1);
            if (fds[1].revents)
                return;
            if (fds[2].revents) {
                u64 value;
                (void)!read(m_wake, &value, sizeof value);
            }
        }
    }

    // Caller holds m_lock.
    void Handle(XEvent& ev) {
        switch (ev.type) {
            case SelectionRequest: Answer(ev.xselectionrequest); break;
            case SelectionClear:
                if (ev.xselectionclear.selection == m_clipboard)
                    m_owner = false;
                break;
            case SelectionNotify: {
                m_receivedOk = false;
                if (ev.xselection.property != None)
                    m_receivedOk = ReadProperty();
                m_answered = m_request;
                m_done.notify_all();
                break;
            }
            default: break;
        }
    }

    bool ReadProperty() {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(m_display, m_window, m_property, 0, 0x7FFFFFFF, True, AnyPropertyType, &type, &format,
                               &items, &after, &data) != Success)
            return false;
        bool ok = type != m_incr && format == 8;  // transfers in pieces are not taken
        if (ok)
            m_received.Append(reinterpret_cast<const char*>(data), u32(items));
        if (data)
            XFree(data);
        return ok;
    }

    void Answer(const XSelectionRequestEvent& req) {
        XSelectionEvent reply = {};
        reply.type = SelectionNotify;
        reply.display = req.display;
        reply.requestor = req.requestor;
        reply.selection = req.selection;
        reply.target = req.target;
        reply.time = req.time;
        Atom property = req.property != None ? req.property : req.target;
        reply.property = None;
        if (m_owner && req.selection == m_clipboard) {
            if (req.target == m_targets) {
                Atom targets[3] = {m_targets, m_utf8, XA_STRING};
                XChangeProperty(m_display, req.requestor, property, XA_ATOM, 32, PropModeReplace,
                                reinterpret_cast<unsigned char*>(targets), 3);
                reply.property = property;
            } else if (req.target == m_utf8 || req.target == XA_STRING) {
                XChangeProperty(m_display, req.requestor, property, req.target, 8, PropModeReplace,
                                reinterpret_cast<unsigned char*>(m_text.Ptr()), int(m_text.Count()));
                reply.property = property;
            }
        }
        XSendEvent(m_display, req.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
        XFlush(m_display);
    }

    Display* m_display = nullptr;
    Window m_window = None;
    Atom m_clipboard = None, m_utf8 = None, m_targets = None, m_property = None, m_incr = None;
    int m_stop = -1;
    int m_wake = -1;
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_done;
    TArray<char> m_text;  // UTF-8, while we own the selection
    bool m_owner = false;
    u32 m_request = 0, m_answered = 0;
    bool m_receivedOk = false;
    TArray<char> m_received;
};

}  // namespace

IPortClipboard* X11ClipboardCreate(const char* displayName) {
    auto* clipboard = new CX11Clipboard;
    if (!clipboard->Start(displayName)) {
        delete clipboard;
        return nullptr;
    }
    return clipboard;
}

void X11ClipboardDestroy(IPortClipboard* clipboard) {
    auto* c = static_cast<CX11Clipboard*>(clipboard);
    c->Stop();
    delete c;
}
