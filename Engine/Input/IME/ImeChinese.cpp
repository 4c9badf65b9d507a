// Identification of Chinese input methods by file name and version, their
// indicator numbers, reading strings and the re-post rule for typed
// characters. The method's file comes from the input-method backend; the
// readings that Windows methods keep in private context data have no
// counterpart here and are read only through the method's own reading export.
#include <strings.h>

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Engine/Input/IME/ImeInternal.h"

namespace {

// One remembered answer of ImeIdentify, keyed by the whole keyboard layout. The valid flag tells a
// stored answer for layout 0 from an empty cache, and refusals are kept just like successes.
struct IdentifyCache {
    bool valid = false;
    u32 layout = 0;
    ImeInfo info = {0, 0, 0};
    int result = 0;
};
IdentifyCache s_cache;

struct PrefixRow {
    const char* name;
    u32 sub;
};
// Rows are tried in order and compared on the first five characters only, ignoring case, so
// winabc.ime and a file named winab5.ime would both give 16.
const PrefixRow s_prefixes[] = {
    {"winabc.ime", 16}, {"chenhu4.ime", 32}, {"pyjj4.ime", 33}, {"unispim.ime", 34}, {"unispim5.ime", 34},
};

// A method without a reading export of its own gets as far as the version check only if its whole
// file name, ignoring case, is in this list.
const char* const s_readable[] = {"TINTLGNT.IME", "CINTLGNT.IME", "MSTCIPHA.IME",
                                  "PINTLGNT.IME", "MSSCIPYA.IME", "IMSC40W.IME"};

struct Version {
    u32 major, minor;
};
// Versions accepted for language id 0x0404, with those for 0x0804 below. A method that has a
// reading export is accepted even when its version is not listed.
const Version s_chtVersions[] = {{4, 2}, {4, 3}, {4, 4}, {5, 0}, {5, 1}, {5, 2}, {6, 0}};
const Version s_chsVersions[] = {{4, 1}, {4, 2}, {5, 3}, {6, 0}};

// Without a backend the layout is 0, which ImeIdentify then refuses at its language test.
u32 Layout() {
    IPortIme* backend = PortImeGetBackend();
    return backend ? backend->KeyboardLayout() : 0;
}

}  // namespace

void ImeResetIdentification() { s_cache = IdentifyCache(); }

// Returns 1 for a known Chinese method and 0 otherwise. The fields of info are filled step by
// step, so a 0 can still leave a usable sub, and an unlisted version leaves id and versionLow
// filled too. Callers in this file rely on sub after a 0.
int ImeIdentify(ImeInfo* info) {
    u32 layout = Layout();
    *info = {0, 0, 0};
    if (s_cache.valid && s_cache.layout == layout) {
        *info = s_cache.info;
        return s_cache.result;
    }
    s_cache.valid = true;
    s_cache.layout = layout;
    s_cache.result = 0;
    // Each later return goes through this helper, so that a cache hit repeats the same partly
    // filled info along with the result.
    auto done = [&](int result) {
        s_cache.info = *info;
        s_cache.result = result;
        return result;
    };
    u32 language = layout & 0xFFFF;
    if (language != 0x0404 && language != 0x0804)
        return done(0);
    // Layout 0xE0090404 has language id 0x0404 and sub 0xE009 & 0x1FFF = 9.
    info->sub = (layout >> 16) & 0x1FFF;
    IPortIme* backend = PortImeGetBackend();
    char name[262];
    u32 ms = 0, ls = 0;
    bool hasReading = false;
    if (!backend || !backend->MethodFile(layout, name, sizeof name, &ms, &ls, &hasReading) || !name[0])
        return done(0);
    name[sizeof name - 1] = 0;
    // Numbers up to 5 are taken from the layout as they are. A higher one is replaced by the fixed
    // number of a matching file name and otherwise stays.
    if (info->sub > 5) {
        for (const PrefixRow& row : s_prefixes) {
            if (strncasecmp(name, row.name, 5) == 0) {
                info->sub = row.sub;
                break;
            }
        }
    }
    if (!hasReading) {
        bool readable = false;
        for (const char* file : s_readable)
            readable |= strcasecmp(name, file) == 0;
        if (!readable)
            return done(0);
    }
    u32 major = ms >> 16, minor = ms & 0xFFFF;
    // Version 5.1 arrives as ms 0x00050001 and with language 0x0404 gives 0x05010404, the form
    // ImeOnPrivateNotify switches on.
    info->id = ((major & 0xFF) << 24) | ((minor & 0xFF) << 16) | language;
    info->versionLow = ls;
    bool known = hasReading;
    if (language == 0x0404) {
        for (const Version& v : s_chtVersions)
            known |= v.major == major && v.minor == minor;
    } else {
        for (const Version& v : s_chsVersions)
            known |= v.major == major && v.minor == minor;
    }
    return done(known ? 1 : 0);
}

// Works from the module's lastLayout alone, without ImeIdentify: 0xE0090404 gives 9. The module
// language must already be Traditional Chinese.
int ImeChtIndicator() {
    ASSERTMSG(ImeGetModule().language == IME_LANG_CHT, "s_imeCurLang == IME_LANG_CHT");
    u32 n = (ImeGetModule().lastLayout >> 16) & 0x1FFF;
    if (n >= 1 && n <= 9)
        return int(n);
    return n == 31 ? 10 : n == 32 ? 11 : 0;
}

int ImeChsIndicator() {
    ASSERTMSG(ImeGetModule().language == IME_LANG_CHS, "s_imeCurLang == IME_LANG_CHS");
    ImeInfo info;
    // The result is ignored on purpose: sub is filled for a Chinese layout even when the method
    // itself is not recognised, and is 0 for other layouts.
    ImeIdentify(&info);
    switch (info.sub) {
        case 1: case 2: case 3: case 4: case 5: return int(info.sub);
        case 14: return 6;
        case 16: return 4;
        case 33: return 7;
        case 34: return 8;
        default: return 0;
    }
}

// Returns a new heap block. Two units give 16 + 8 = 24 bytes, with dataBytes 8. The size is worked
// out in 64 bits so that a large n does not wrap.
void* ImeBuildReadingBlock(const wchar* text, u32 n, u32 horizontal, u32 errorIndex) {
    u8* block = static_cast<u8*>(MEMALLOCZ(16 + u64(n) * 4));
    // An index outside the text, such as a -1 cast to unsigned, becomes 0xFFFFFFFF, which stands
    // for no error position.
    u32 error = errorIndex < n ? errorIndex : 0xFFFFFFFFu;
    ImeReadingHeader header = {horizontal, n, error, n * 4};
    MemCopy(block, &header, sizeof header);
    for (u32 i = 0; i < n; ++i) {
        wchar pair[2] = {text[i], 0};
        MemCopy(block + 16 + 4 * i, pair, 4);
    }
    return block;
}

// Leaves msg->data untouched when the method has no id or the window has no context. Otherwise a
// block is attached even if the reading is empty.
void ImeReadReadingString(InputOsMessage* msg, const ImeInfo* info) {
    if (!info->id)
        return;
    IPortIme* backend = PortImeGetBackend();
    if (!backend || !backend->HasContext(msg->window))
        return;
    TArray<wchar> text;
    i32 error = -1;
    bool vertical = false;
    u32 horizontal;
    if (backend->ReadingString(msg->window, &text, &error, &vertical)) {
        horizontal = vertical ? 0 : 1;
    } else {
        // The private context data of Windows methods: nothing to read here.
        text.SetCount(0);
        horizontal = u32(ImeIsHorizontalReading(info->id));
    }
    if (text.Count() > 255)
        text.SetCount(255);
    msg->data = ImeBuildReadingBlock(text.Ptr(), text.Count(), horizontal, u32(error));
}

// The reading is attached before the version switch, so msg->data may be set even when the result
// is 0. While a candidate list is open no reading is taken. The cases group methods by version and
// language id, each group with its own lParam values.
int ImeOnPrivateNotify(InputOsMessage* msg) {
    ImeInfo info;
    if (!ImeIdentify(&info))
        return 0;
    if (!ImeGetModule().candidateOpen)
        ImeReadReadingString(msg, &info);
    PortLParam l = msg->lParam;
    switch (info.id) {
        case 0x04010804: case 0x04020404: case 0x04020804: case 0x04030404: case 0x04040404:
            return l == 1 || l == 2;
        case 0x05000404: case 0x05010404: case 0x05020404: case 0x05030804: case 0x06000404: case 0x06000804:
            return l == 16 || l == 17 || l == 26 || l == 27 || l == 28;
        default: return 0;
    }
}

int ImeIsHorizontalReading(u32 id) {
    u32 layout = ImeGetModule().lastLayout;
    // The Traditional Chinese methods' "keyboard mapping" setting lives in a
    // registry this system does not have: it counts as absent.
    return layout == 0xE0090404 || layout == 0xE0040804 || layout == 0xE00E0804 || id == 0 ? 1 : 0;
}

int ImeShouldRepostChar(PortWnd window, wchar ch) {
    ImeInfo info;
    // The order matters: ImeIdentify fills info before sub is read. A method that it recognises is
    // turned down here, so the rest deals only with unrecognised ones.
    if ((ImeGetModule().lastLayout >> 29) == 0 || ImeIdentify(&info) || info.sub == 33 || info.sub == 34 ||
        (PortKeyGetState(VK_SHIFT) & 0x8000))
        return 0;
    // Characters 0x2A to 0x2F plus 0x40 are the keypad key codes 0x6A to 0x6F, so '+' (0x2B) tests
    // VK_ADD (0x6B). The 0x8000 bit means the key is down.
    bool keypadSymbol = ch >= 0x2A && ch <= 0x2F && (PortKeyGetState(ch + 0x40) & 0x8000);
    if (info.sub == 4) {
        if (keypadSymbol)
            return 0;
        // The low bit is the toggle state: with Caps Lock on the character is re-posted without
        // asking the backend.
        if (PortKeyGetState(VK_CAPITAL) & 1)
            return 1;
    } else if (info.sub == 5) {
        if (keypadSymbol)
            return 0;
        // '0' to '9' plus 0x30 are the codes VK_NUMPAD0 to VK_NUMPAD9, so digits typed on the
        // keypad are left alone.
        if (ch >= '0' && ch <= '9' && (PortKeyGetState(ch + 0x30) & 0x8000))
            return 0;
    }
    IPortIme* backend = PortImeGetBackend();
    if (!backend || !backend->HasContext(window))
        return 0;
    return backend->GetOpenStatus(window) && backend->GetConversionStatus(window) != 0x500 ? 1 : 0;
}

// Gives 0 only for Simplified Chinese with sub 16, the number the winabc.ime row assigns.
int ImeOnCloseCandidate() {
    ImeInfo info;
    ImeIdentify(&info);
    return ImeGetModule().language == IME_LANG_CHS && info.sub == 16 ? 0 : 1;
}
