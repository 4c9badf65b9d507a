// The choice of the input-method daemon at start, and what its back ends
// share (text conversion, key symbols, time limits).
#include "Port/Ime/Daemon/ImeDaemon.h"

#include <cstdlib>
#include <cstring>

#include "Core/Basics/Log.h"
#include "Port/Ime/Daemon/ImeDaemonInternal.h"
#include "Port/Window/Messages.h"

namespace {
const char* s_lastName = "";
}

std::u16string ImeDaemonUtf16(const char* utf8) {
    std::u16string out;
    if (!utf8)
        return out;
    glong n = 0;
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
    gchar* utf8 = g_utf16_to_utf8(reinterpret_cast<const gunichar2*>(text), glong(count), nullptr, &n, nullptr);
    if (!utf8)
        return out;
    out.assign(utf8, size_t(n));
    g_free(utf8);
    return out;
}

u32 ImeDaemonUnitsOf(const std::u16string& text, u32 chars) {
    u32 units = 0;
    for (u32 c = 0; units < text.size() && c < chars; ++c)
        units += (text[units] & 0xFC00) == 0xD800 && units + 1 < text.size() ? 2 : 1;
    return units;
}

u32 ImeDaemonLangId(const std::string& language) {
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
    int ms = v ? std::atoi(v) : 0;
    return ms > 0 ? ms : 250;
}

int ImeDaemonStartTimeoutMs() { return 5000; }

u32 PortImeKeysymFromVirtualKey(u32 vk, bool shift) {
    if (vk >= 'A' && vk <= 'Z')
        return shift ? vk : vk - 'A' + 'a';
    if (vk >= '0' && vk <= '9')
        return vk;
    switch (vk) {
        case VK_SPACE: return 0x20;
        case VK_BACK: return 0xFF08;
        case VK_TAB: return 0xFF09;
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
        case VK_DELETE: return 0xFFFF;
        case 0xBA: return shift ? ':' : ';';   // VK_OEM_1
        case 0xBB: return shift ? '+' : '=';   // VK_OEM_PLUS
        case 0xBC: return shift ? '<' : ',';   // VK_OEM_COMMA
        case 0xBD: return shift ? '_' : '-';   // VK_OEM_MINUS
        case 0xBE: return shift ? '>' : '.';   // VK_OEM_PERIOD
        case 0xBF: return shift ? '?' : '/';   // VK_OEM_2
        case 0xC0: return shift ? '~' : '`';   // VK_OEM_3
        case 0xDB: return shift ? '{' : '[';   // VK_OEM_4
        case 0xDC: return shift ? '|' : '\\';  // VK_OEM_5
        case 0xDD: return shift ? '}' : ']';   // VK_OEM_6
        case 0xDE: return shift ? '"' : '\'';  // VK_OEM_7
        default: return 0;
    }
}

IPortTextServices* PortImeDaemonStart(const char** name) {
    const char* only = std::getenv("ZX_IME");
    auto allowed = [only](const char* which) { return !only || !*only || !std::strcmp(only, which); };
    IPortTextServices* daemon = nullptr;
    s_lastName = "";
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
    delete static_cast<CImeDaemon*>(daemon);
}
