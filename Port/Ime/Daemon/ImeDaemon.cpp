// The choice of the input-method daemon at start, and what its back ends
// share (text conversion, key symbols, time limits).
#include "Port/Ime/Daemon/ImeDaemon.h"

#include <cstdlib>
#include <cstring>

#include "Core/Basics/Log.h"
#include "Port/Ime/Daemon/ImeDaemonInternal.h"
#include "Port/Window/Keys.h"
#include "Port/Window/Messages.h"

namespace {
// Points at a string literal in every case, so the name handed out by PortImeDaemonStart needs no
// freeing; "" while no daemon has been started.
const char* s_lastName = "";
}

std::u16string ImeDaemonUtf16(const char* utf8) {
    std::u16string out;
    if (!utf8)
        return out;
    glong n = 0;
    // The length -1 reads up to the terminating zero; n receives the units written without the
    // terminator, and the buffer is ours to g_free.
    gunichar2* units = g_utf8_to_utf16(utf8, -1, nullptr, &n, nullptr);
    if (!units)
        return out;  // not UTF-8: nothing the engine could show
    out.assign(reinterpret_cast<const char16_t*>(units), size_t(n));
    g_free(units);
    return out;
}

std::string ImeDaemonUtf8(const wchar* text, u32 count) {
    std::string out;
    if (!text || !count)
        return out;
    glong n = 0;
    // An unpaired surrogate makes the conversion fail, so the whole text comes back empty; a zero
    // unit before count ends the text early.
    gchar* utf8 = g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(text), glong(count), nullptr, &n, nullptr);
    if (!utf8)
        return out;
    out.assign(utf8, size_t(n));
    g_free(utf8);
    return out;
}

// The daemons count characters, the engine UTF-16 units: for a surrogate pair followed by "a",
// chars 1 gives 2 and chars 2 gives 3.
u32 ImeDaemonUnitsOf(const std::u16string& text, u32 chars) {
    u32 units = 0;
    // The mask leaves 0xD800 for a high surrogate. One at the very end counts as a single unit, so
    // the result stays within the text's size, also when chars is larger than the text.
    for (u32 c = 0; units < text.size() && c < chars; ++c)
        units += (text[units] & 0xFC00) == 0xD800 && units + 1 < text.size() ? 2 : 1;
    return units;
}

u32 ImeDaemonLangId(const std::string& language) {
    // These prefixes must be tested before the bare "zh" below, which would otherwise take them;
    // "zh_CN" falls through to 0x0804.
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

int ImeDaemonKeyTimeoutMs() {
    const char* v = std::getenv("ZX_IME_KEY_TIMEOUT_MS");
    // Unset, non-numeric, zero and negative values all end in the default.
    int ms = v ? std::atoi(v) : 0;
    return ms > 0 ? ms : 250;
}

int ImeDaemonStartTimeoutMs() { return 5000; }

void CImeDaemon::OnKeyAnswer(GObject* source, GAsyncResult* result, gpointer data) {
    auto* query = static_cast<KeyQuery*>(data);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    // The counter is compared before self is touched, since the back end that sent the call may be
    // closed by now; a stale answer is only released.
    CImeDaemon* self = query->generation == *query->generationNow ? query->self : nullptr;
    if (self && query->serial) {
        gboolean handled = FALSE;
        if (reply) {
            // GVariant writes a gboolean, which is int-sized, so a C++ bool must not be passed
            // here.
            g_variant_get(reply, "(b)", &handled);
        } else {
            LOG_THROTTLED(LOG_ERROR, "%s: key 0x%x not processed (%s); the key goes on", query->daemon,
                          query->keysym, error->message);
            // A daemon found gone here is lost before the key goes on, so
            // that the key comes after the end of what the daemon had open.
            self->KeyFailed(error);
        }
        // Reported after a failure too: answered false clears the awaited serial, which WaitKey
        // reads as Failed and stops waiting.
        self->KeyAnswered(query->serial, reply != nullptr, handled != FALSE);
    }
    if (reply)
        g_variant_unref(reply);
    if (error)
        g_error_free(error);
    delete query;
}

u32 PortImeKeysym(u32 scan, bool extended, u32 vk, bool shift, bool capsLock, bool numLock) {
    // Keypad digits and the decimal key, only with Num Lock on and Shift up. Scan codes 0x4A and
    // 0x4E lie inside the range but are minus and plus, handled below. Scan 0x4F is index 8,
    // 0xFFB1, the keypad 1.
    if (!extended && scan >= 0x47 && scan <= 0x53 && scan != 0x4A && scan != 0x4E && numLock && !shift) {
        static const u16 kDigits[13] = {0xFFB7, 0xFFB8, 0xFFB9, 0, 0xFFB4, 0xFFB5, 0xFFB6, 0, 0xFFB1, 0xFFB2, 0xFFB3,
                                        0xFFB0, 0xFFAE};
        return kDigits[scan - 0x47];
    }
    if (!extended && scan == 0x37)
        return 0xFFAA;  // KP_Multiply
    if (!extended && scan == 0x4A)
        return 0xFFAD;  // KP_Subtract
    if (!extended && scan == 0x4E)
        return 0xFFAB;  // KP_Add
    if (extended && scan == 0x35)
        return 0xFFAF;  // KP_Divide
    if (extended && scan == 0x1C)
        return 0xFF8D;  // KP_Enter
    wchar c = PortKeyChar(scan, extended, shift, false, capsLock, numLock);
    // A printable ASCII character is its own key symbol; control characters go on to the switch.
    // The keypad operators were settled above so that they keep their own symbols.
    if (c >= 0x20 && c < 0x7F)
        return c;
    // Function key symbols are consecutive: F5 gives 0xFFBE + 4 = 0xFFC2.
    if (vk >= VK_F1 && vk < VK_F1 + 24)
        return 0xFFBE + (vk - VK_F1);
    switch (vk) {
        case VK_BACK: return 0xFF08;
        case VK_TAB: return shift ? 0xFE20 : 0xFF09;  // ISO_Left_Tab with Shift
        case VK_RETURN: return 0xFF0D;
        case VK_ESCAPE: return 0xFF1B;
        case VK_HOME: return 0xFF50;
        case VK_LEFT: return 0xFF51;
        case VK_UP: return 0xFF52;
        case VK_RIGHT: return 0xFF53;
        case VK_DOWN: return 0xFF54;
        case VK_PRIOR: return 0xFF55;
        case VK_NEXT: return 0xFF56;
        case VK_END: return 0xFF57;
        case VK_CLEAR: return 0xFF9D;  // KP_Begin
        case VK_INSERT: return 0xFF63;
        case VK_DELETE: return 0xFFFF;
        case VK_SNAPSHOT: return 0xFF61;
        case VK_PAUSE: return 0xFF13;
        case VK_SCROLL: return 0xFF14;
        case VK_NUMLOCK: return 0xFF7F;
        case VK_CAPITAL: return 0xFFE5;
        case VK_APPS: return 0xFF67;
        // The message carries one virtual key for both sides: the right Shift is told by its scan
        // code, the right Control and Alt by the extended flag.
        case VK_SHIFT: return scan == 0x36 ? 0xFFE2 : 0xFFE1;
        case VK_CONTROL: return extended ? 0xFFE4 : 0xFFE3;
        case VK_MENU: return extended ? 0xFFEA : 0xFFE9;
        case VK_LWIN: return 0xFFEB;
        case VK_RWIN: return 0xFFEC;
        default: break;
    }
    // Language keys are known by scan code alone. A result of 0 makes KeyDown pass the key to the
    // engine without asking the daemon.
    switch (scan) {
        case 0x72: return 0xFF31;  // Hangul
        case 0x71: return 0xFF34;  // Hangul_Hanja
        case 0x70: return 0xFF27;  // Hiragana_Katakana
        case 0x79: return 0xFF23;  // Henkan
        case 0x7B: return 0xFF22;  // Muhenkan
        default: return 0;
    }
}

wchar ImeDaemonKeysymChar(u32 keysym) {
    if ((keysym >= 0x20 && keysym < 0x7F) || (keysym >= 0xA0 && keysym <= 0xFF))
        return wchar(keysym);
    // Unicode key symbols are the code point plus 0x1000000: 0x100AC00 gives 0xAC00. Code points
    // above 0xFFFF do not fit one unit and end as 0.
    if (keysym >= 0x1000100 && keysym <= 0x100FFFF)
        return wchar(keysym - 0x1000000);
    switch (keysym) {
        case 0xFF08: return 0x08;
        case 0xFF09: return 0x09;
        case 0xFF0D:
        case 0xFF8D: return 0x0D;
        case 0xFF1B: return 0x1B;
        case 0xFFAA: return u'*';
        case 0xFFAB: return u'+';
        case 0xFFAD: return u'-';
        case 0xFFAE: return u'.';
        case 0xFFAF: return u'/';
        // Keypad digits: 0xFFB7 gives "7".
        default: return keysym >= 0xFFB0 && keysym <= 0xFFB9 ? wchar(u'0' + (keysym - 0xFFB0)) : 0;
    }
}

IPortTextServices* PortImeDaemonStart(const char** name) {
    const char* only = std::getenv("ZX_IME");
    // An unset or empty variable allows both daemons; a word that names neither, such as "none",
    // allows no daemon, and the result is null.
    auto allowed = [only](const char* which) { return !only || !*only || !std::strcmp(only, which); };
    IPortTextServices* daemon = nullptr;
    s_lastName = "";
    // Fcitx 5 is started only when IBus is excluded or gave null, so at most one daemon is
    // returned.
    if (allowed("ibus") && (daemon = PortImeIbusStart()))
        s_lastName = "ibus";
    else if (allowed("fcitx5") && (daemon = PortImeFcitx5Start()))
        s_lastName = "fcitx5";
    if (daemon)
        LogPrintf(LOG_DEBUG, "Input methods: %s", s_lastName);
    if (name)
        *name = s_lastName;
    return daemon;
}

void PortImeDaemonFree(IPortTextServices* daemon) {
    // The pointer must come from one of the start functions, as the cast is unchecked; null is
    // harmless. The virtual destructor runs the back end's own clean-up.
    delete static_cast<CImeDaemon*>(daemon);
}
