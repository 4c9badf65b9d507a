/*
 * Connects the X input method to the engine's input method interface. X11ImeOpen picks an input
 * style and X11ImeCreateContext gives a window its input context; the callbacks then keep the text
 * under composition in that window's record and post WM_IME messages, after which the reader
 * fetches the text through GetCompositionString. Committed text takes another path, through
 * X11ImeCommit into the window layer, and is read back from there. One recursive lock guards the
 * window map and the records, and it is released before anything is posted. Focus follows both the
 * window with the keys and its association, and UpdateFocus brings the two together.
 */
#include "Port/Window/X11/X11Ime.h"

#include <X11/Xlib.h>
#include <X11/Xlocale.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "Port/Ime/Ime.h"
#include "Port/Window/Backend.h"
#include "Port/Window/X11/X11Internal.h"

// The state of one window's input context. The input method's callbacks receive its address as
// client data, so it must stay where it is for as long as the context exists; the map in X11Ime
// therefore holds pointers.
struct X11ImeWindow {
    X11Ime* ime;
    PortWnd window;
    XIC ic;
    TArray<u32> preedit;  // code points
    i32 caret = 0;
    bool composing = false;
    // The window has its context (entry on): its keys go through the input
    // method while it has the keys. Every window has it until told
    // otherwise.
    bool associated = true;
    bool focused = false;  // the context has the input method's focus
};

struct X11Ime final : IPortIme {
    Display* display;
    XIM xim;
    XIMStyle style;
    // Recursive: a call into the input method (a focus change, a lookup)
    // may run its callbacks, which take it, before it returns.
    std::recursive_mutex lock;
    // Owns the records: X11ImeDestroyContext frees a single one, X11ImeClose those that are left.
    std::unordered_map<PortWnd, X11ImeWindow*> windows;
    PortWnd keyWindow = nullptr;  // the window that has the keys

    // The context of the window with the keys has the input method's focus
    // while it is the window's; every other context is without it (and an
    // input method then filters none of its keys).
    void UpdateFocus(X11ImeWindow* w) {
        // Caller holds the lock. Xlib is called only when the state really changes, so X11ImeFocus
        // and Associate can call this freely.
        const bool on = w->associated && w->window == keyWindow;
        if (on == w->focused)
            return;
        w->focused = on;
        if (on)
            XSetICFocus(w->ic);
        else
            XUnsetICFocus(w->ic);
    }

    // Caller holds the lock, and the pointer is good only while it is held, since
    // X11ImeDestroyContext deletes records under it.
    X11ImeWindow* Find(PortWnd window) {
        auto it = windows.find(window);
        return it == windows.end() ? nullptr : it->second;
    }

    u32 KeyboardLayout() override {
        const char* lang = std::getenv("LANG");
        u32 id = 0x0409;
        if (lang) {
            // Prefixes are compared, so a value like ja_JP.UTF-8 matches. The two longer zh_ forms
            // have to be tested before plain zh, which would match them too.
            if (!std::strncmp(lang, "ja", 2))
                id = 0x0411;
            else if (!std::strncmp(lang, "ko", 2))
                id = 0x0412;
            else if (!std::strncmp(lang, "zh_TW", 5) || !std::strncmp(lang, "zh_HK", 5))
                id = 0x0404;
            else if (!std::strncmp(lang, "zh", 2))
                id = 0x0804;
        }
        // The default is returned as it is; the others carry the id in both halves under the top
        // bits. For ja, 0x0411 becomes 0xE4110411.
        return id == 0x0409 ? id : (0xE0000000u | (id << 16) | id);
    }
    bool HasContext(PortWnd window) override {
        std::lock_guard<std::recursive_mutex> guard(lock);
        return Find(window) != nullptr;
    }
    // Takes effect at once if the window has the keys: its context gains or loses the focus here.
    // Returns false for a window without a context.
    bool Associate(PortWnd window, bool engineContext) override {
        std::lock_guard<std::recursive_mutex> guard(lock);
        X11ImeWindow* w = Find(window);
        if (!w)
            return false;
        w->associated = engineContext;
        UpdateFocus(w);
        return true;
    }
    // Returns the text's size in bytes when buffer is null and otherwise the number of bytes
    // copied, without a terminator. For GCS_CURSORPOS the return value is the caret itself. A
    // window without a context and an unsupported kind give -1.
    i32 GetCompositionString(PortWnd window, u32 kind, void* buffer, u32 bytes) override {
        // The result string goes with the message that announced it (read
        // before this lock: the window layer's is taken first elsewhere).
        TArray<wchar> text;
        if (kind == GCS_RESULTSTR) {
            const u32 length = PortWindowGetImeResult(window, nullptr, 0);
            text.SetCount(length);
            const u32 copied = PortWindowGetImeResult(window, text.Ptr(), length);
            // The result may have become shorter between the two calls; the array is then cut to
            // what was really copied.
            if (copied < length)
                text.SetCount(copied);
        }
        std::lock_guard<std::recursive_mutex> guard(lock);
        X11ImeWindow* w = Find(window);
        if (!w)
            return -1;
        switch (kind) {
            case GCS_COMPSTR:
                for (u32 i = 0; i < w->preedit.Count(); ++i) {
                    u32 c = w->preedit[i];
                    // Code points above 0xFFFF become a surrogate pair. 0x1F600 less 0x10000 is
                    // 0xF600, whose upper bits 0x3D give 0xD83D and whose lower ten bits 0x200
                    // give 0xDE00.
                    if (c >= 0x10000) {
                        c -= 0x10000;
                        text.Add(wchar(0xD800 + (c >> 10)));
                        text.Add(wchar(0xDC00 + (c & 0x3FF)));
                    } else {
                        text.Add(wchar(c));
                    }
                }
                break;
            case GCS_RESULTSTR: break;
            case GCS_CURSORPOS: return w->caret;
            default: return -1;  // attributes and clauses: not given by the display
        }
        u32 need = text.Count() * 2;
        if (!buffer)
            return i32(need);
        // A short buffer gets as much as fits, rounded down to whole two-byte units: 7 bytes take
        // 6.
        u32 n = need < bytes ? need : bytes & ~1u;
        if (n)
            std::memcpy(buffer, text.Ptr(), n);
        return i32(n);
    }
    bool GetCandidateList(PortWnd, u32, PortImeCandidates*) override { return false; }
    // Counts as open for as long as the window has a context, whether or not it is associated.
    bool GetOpenStatus(PortWnd window) override { return HasContext(window); }
    u32 GetConversionStatus(PortWnd) override { return IME_CMODE_NATIVE; }
    u32 GetVirtualKey(PortWnd) override { return 0; }
    // Ends the composition for any value of NI_COMPOSITIONSTR. The value only decides what becomes
    // of the text the reset hands back: CPS_COMPLETE commits it, anything else drops it.
    bool Notify(PortWnd window, u32 action, u32, u32 value) override {
        if (action != NI_COMPOSITIONSTR)
            return false;
        // Declared outside the block because the commit and the report follow after the lock is
        // released; the window layer's lock must not be taken inside this one.
        char* committed;
        {
            std::lock_guard<std::recursive_mutex> guard(lock);
            X11ImeWindow* w = Find(window);
            if (!w)
                return false;
            // The reset may run the preedit callbacks before it returns, which the recursive lock
            // allows. The string can be null and otherwise belongs to the caller, hence the XFree
            // below.
            committed = Xutf8ResetIC(w->ic);
            w->preedit.SetCount(0);
            w->caret = 0;
        }
        if (committed) {
            if (value == CPS_COMPLETE) {
                TArray<wchar> text;
                X11Utf8ToWide(committed, std::strlen(committed), &text);
                // Committed before the end of the composition is reported, so the text is on its
                // way first.
                X11ImeCommit(this, window, text.Ptr(), text.Count());
            }
            XFree(committed);
        }
        PortReportPost(window, WM_IME_ENDCOMPOSITION, 0, 0);
        return true;
    }
    bool MethodFile(u32, char*, u32, u32*, u32*, bool*) override { return false; }
    bool ReadingString(PortWnd, TArray<wchar>*, i32*, bool*) override { return false; }
};

namespace {

// Runs inside Xlib when a composition begins. It clears what an earlier one may have left, then
// reports after releasing the lock.
int PreeditStart(XIC, XPointer client, XPointer) {
    auto* w = reinterpret_cast<X11ImeWindow*>(client);
    {
        std::lock_guard<std::recursive_mutex> guard(w->ime->lock);
        w->preedit.SetCount(0);
        w->caret = 0;
        w->composing = true;
    }
    PortReportPost(w->window, WM_IME_STARTCOMPOSITION, 0, 0);
    return -1;  // no length limit
}

void PreeditDone(XIC, XPointer client, XPointer) {
    auto* w = reinterpret_cast<X11ImeWindow*>(client);
    {
        std::lock_guard<std::recursive_mutex> guard(w->ime->lock);
        w->preedit.SetCount(0);
        w->caret = 0;
        w->composing = false;
    }
    PortReportPost(w->window, WM_IME_ENDCOMPOSITION, 0, 0);
}

// Applies one edit: replaces chg_length characters from chg_first on with the new text. With 5
// characters, first 1, length 2 and 3 new ones, it keeps 1, adds 3 and keeps the last 2, which
// makes 6. A null text only deletes.
void PreeditDraw(XIC, XPointer client, XPointer data) {
    auto* w = reinterpret_cast<X11ImeWindow*>(client);
    auto* draw = reinterpret_cast<XIMPreeditDrawCallbackStruct*>(data);
    {
        std::lock_guard<std::recursive_mutex> guard(w->ime->lock);
        TArray<u32> inserted;
        if (draw->text) {
            if (draw->text->encoding_is_wchar) {
                // The display's wide characters are 32-bit code points here.
                const void* wide = draw->text->string.wide_char;
                for (u32 i = 0; wide && i < draw->text->length; ++i) {
                    u32 c;
                    // Copied byte by byte in steps of 4, so the size this program gives its own
                    // wide character type does not matter.
                    std::memcpy(&c, static_cast<const u8*>(wide) + 4 * i, 4);
                    inserted.Add(c);
                }
            } else if (draw->text->string.multi_byte) {
                TArray<wchar> text;
                const char* mb = draw->text->string.multi_byte;
                X11Utf8ToWide(mb, std::strlen(mb), &text);
                for (u32 i = 0; i < text.Count(); ++i) {
                    u32 c = text[i];
                    // The edit's positions count characters, so a surrogate pair has to become one
                    // element again. 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600,
                    // and the second half is skipped.
                    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.Count()) {
                        c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
                        ++i;
                    }
                    inserted.Add(c);
                }
            }
        }
        u32 count = w->preedit.Count();
        // The range is forced into the present text before any pointer arithmetic. With 4
        // characters and a first of 9, first becomes 4 and removed 0, so the new text is appended.
        // As first is at most count, the subtractions cannot wrap.
        u32 first = draw->chg_first < 0 ? 0 : u32(draw->chg_first);
        if (first > count)
            first = count;
        u32 removed = draw->chg_length < 0 ? 0 : u32(draw->chg_length);
        if (removed > count - first)
            removed = count - first;
        // Assembled in a separate array, because both kept pieces are read from preedit, which is
        // overwritten afterwards.
        TArray<u32> next;
        next.Append(w->preedit.Ptr(), first);
        next.Append(inserted.Ptr(), inserted.Count());
        next.Append(w->preedit.Ptr() + first + removed, count - first - removed);
        w->preedit.SetCount(0);
        w->preedit.Append(next.Ptr(), next.Count());
        w->caret = draw->caret < 0 ? 0 : draw->caret;
    }
    PortReportPost(w->window, WM_IME_COMPOSITION, 0, GCS_COMPSTR | GCS_CURSORPOS);
}

void PreeditCaret(XIC, XPointer client, XPointer data) {
    auto* w = reinterpret_cast<X11ImeWindow*>(client);
    auto* caret = reinterpret_cast<XIMPreeditCaretCallbackStruct*>(data);
    {
        std::lock_guard<std::recursive_mutex> guard(w->ime->lock);
        // Only an absolute position changes the stored caret; the message goes out for the other
        // directions too.
        if (caret->direction == XIMAbsolutePosition)
            w->caret = caret->position;
    }
    PortReportPost(w->window, WM_IME_COMPOSITION, 0, GCS_CURSORPOS);
}

}  // namespace

// Returns null when there is no input method or it offers neither usable style. The other X11Ime
// functions accept that null and do nothing.
X11Ime* X11ImeOpen(Display* display) {
    // Has to come before XOpenIM, which uses the locale modifiers to find the input method.
    XSetLocaleModifiers("");
    XIM xim = XOpenIM(display, nullptr, nullptr, nullptr);
    if (!xim)
        return nullptr;
    XIMStyles* styles = nullptr;
    XIMStyle chosen = 0;
    // XGetIMValues returns null on success, hence the negation.
    if (!XGetIMValues(xim, XNQueryInputStyle, &styles, nullptr) && styles) {
        for (int i = 0; i < styles->count_styles; ++i) {
            XIMStyle s = styles->supported_styles[i];
            // The callback style wins wherever it stands in the list, replacing the plain one if
            // that came first. Under the plain style no callbacks are registered, so the records'
            // preedit stays empty.
            if (s == (XIMPreeditCallbacks | XIMStatusNothing))
                chosen = s;
            else if (!chosen && s == (XIMPreeditNothing | XIMStatusNothing))
                chosen = s;
        }
        XFree(styles);
    }
    if (!chosen) {
        XCloseIM(xim);
        return nullptr;
    }
    auto* ime = new X11Ime;
    ime->display = display;
    ime->xim = xim;
    ime->style = chosen;
    return ime;
}

void X11ImeClose(X11Ime* ime) {
    if (!ime)
        return;
    // Comes first, so that the engine no longer holds a pointer to the object when it is deleted.
    X11ImeInstall(ime, false);
    for (auto& entry : ime->windows)
        delete entry.second;
    XCloseIM(ime->xim);
    delete ime;
}

XIC X11ImeCreateContext(X11Ime* ime, Window xwindow, PortWnd window) {
    if (!ime)
        return nullptr;
    // Allocated before the context because the callbacks need its address as client data; if the
    // context cannot be created it is deleted again.
    auto* w = new X11ImeWindow{ime, window, nullptr, {}, 0, false, true, false};
    XIC ic;
    if (ime->style & XIMPreeditCallbacks) {
        // PreeditStart returns an int, unlike the other callbacks, so its pointer passes through a
        // plain function type on its way to XIMProc.
        XIMCallback start = {reinterpret_cast<XPointer>(w), reinterpret_cast<XIMProc>(reinterpret_cast<void (*)()>(PreeditStart))};
        XIMCallback done = {reinterpret_cast<XPointer>(w), reinterpret_cast<XIMProc>(PreeditDone)};
        XIMCallback draw = {reinterpret_cast<XPointer>(w), reinterpret_cast<XIMProc>(PreeditDraw)};
        XIMCallback caret = {reinterpret_cast<XPointer>(w), reinterpret_cast<XIMProc>(PreeditCaret)};
        XVaNestedList preedit = XVaCreateNestedList(0, XNPreeditStartCallback, &start, XNPreeditDoneCallback, &done,
                                                    XNPreeditDrawCallback, &draw, XNPreeditCaretCallback, &caret,
                                                    nullptr);
        ic = XCreateIC(ime->xim, XNInputStyle, ime->style, XNClientWindow, xwindow, XNFocusWindow, xwindow,
                       XNPreeditAttributes, preedit, nullptr);
        // Frees only the list; the callback structures are locals of this block.
        XFree(preedit);
    } else {
        ic = XCreateIC(ime->xim, XNInputStyle, ime->style, XNClientWindow, xwindow, XNFocusWindow, xwindow,
                       nullptr);
    }
    if (!ic) {
        delete w;
        return nullptr;
    }
    w->ic = ic;
    // A new context starts without the focus: it gets it when its window
    // gets the keys.
    XUnsetICFocus(ic);
    std::lock_guard<std::recursive_mutex> guard(ime->lock);
    ime->windows[window] = w;
    return ic;
}

void X11ImeDestroyContext(X11Ime* ime, PortWnd window) {
    if (!ime)
        return;
    std::lock_guard<std::recursive_mutex> guard(ime->lock);
    X11ImeWindow* w = ime->Find(window);
    if (!w)
        return;
    // The context goes before its record, since its callbacks hold the record's address.
    XDestroyIC(w->ic);
    ime->windows.erase(window);
    // Otherwise X11ImeFocus would take a later call with the same handle for no change and return
    // early.
    if (ime->keyWindow == window)
        ime->keyWindow = nullptr;
    delete w;
}

// Posts committed text to the window and returns false if the window has no context. The lock
// covers only that check and is released before the window layer is entered.
bool X11ImeCommit(X11Ime* ime, PortWnd window, const wchar* text, u32 length) {
    if (!ime)
        return false;
    {
        std::lock_guard<std::recursive_mutex> guard(ime->lock);
        if (!ime->Find(window))
            return false;
    }
    PortWindowPostImeResult(window, text, length);
    return true;
}

// Moves the keys to window, or to nobody when it is null. keyWindow changes first because
// UpdateFocus compares against it; the old context then gives up the focus before the new one
// takes it.
void X11ImeFocus(X11Ime* ime, PortWnd window) {
    if (!ime)
        return;
    std::lock_guard<std::recursive_mutex> guard(ime->lock);
    if (window == ime->keyWindow)
        return;
    X11ImeWindow* old = ime->Find(ime->keyWindow);
    ime->keyWindow = window;
    if (old)
        ime->UpdateFocus(old);
    if (X11ImeWindow* w = ime->Find(window))
        ime->UpdateFocus(w);
}

// Removal touches only this object's own registration: if another backend has been set meanwhile,
// it stays.
void X11ImeInstall(X11Ime* ime, bool install) {
    if (!ime)
        return;
    if (install)
        PortImeSetBackend(ime);
    else if (PortImeGetBackend() == ime)
        PortImeSetBackend(nullptr);
}
