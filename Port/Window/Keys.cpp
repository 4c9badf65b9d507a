/*
 * Translates between scan codes, virtual keys, characters and Linux input codes by searching
 * constant tables, with no state of its own. Plain scan codes index s_scanVk and s_scanChar
 * directly, while s_extended and s_other are searched row by row. The extended flag is part of a
 * key's identity: the same scan code names two different keys with and without it, so callers must
 * pass both together. A result of 0 stands for no key or no character.
 */
#include "Port/Window/Keys.h"

#include "Port/Window/Messages.h"

namespace {

// Virtual keys of the scan codes 0x00..0x58 (US layout, navigation keys for
// the keypad, as a scan code alone names them).
const u8 s_scanVk[0x59] = {
    0, VK_ESCAPE, '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', VK_OEM_MINUS, VK_OEM_PLUS, VK_BACK, VK_TAB,
    'Q', 'W', 'E', 'R', 'T', 'Y', 'U', 'I', 'O', 'P', VK_OEM_4, VK_OEM_6, VK_RETURN, VK_CONTROL, 'A', 'S',
    'D', 'F', 'G', 'H', 'J', 'K', 'L', VK_OEM_1, VK_OEM_7, VK_OEM_3, VK_SHIFT, VK_OEM_5, 'Z', 'X', 'C', 'V',
    'B', 'N', 'M', VK_OEM_COMMA, VK_OEM_PERIOD, VK_OEM_2, VK_SHIFT, VK_MULTIPLY, VK_MENU, VK_SPACE, VK_CAPITAL,
    VK_F1, VK_F2, VK_F3, VK_F4, VK_F5,
    VK_F6, VK_F7, VK_F8, VK_F9, VK_F10, VK_NUMLOCK, VK_SCROLL, VK_HOME, VK_UP, VK_PRIOR, VK_SUBTRACT, VK_LEFT,
    VK_CLEAR, VK_RIGHT, VK_ADD, VK_END,
    VK_DOWN, VK_NEXT, VK_INSERT, VK_DELETE, 0, 0, VK_OEM_102, VK_F11, VK_F12,
};

// Characters of the scan codes 0x00..0x39: unshifted, shifted.
const char s_scanChar[0x3A][2] = {
    {0, 0}, {0x1B, 0x1B}, {'1', '!'}, {'2', '@'}, {'3', '#'}, {'4', '$'}, {'5', '%'}, {'6', '^'},
    {'7', '&'}, {'8', '*'}, {'9', '('}, {'0', ')'}, {'-', '_'}, {'=', '+'}, {0x08, 0x08}, {0x09, 0x09},
    {'q', 'Q'}, {'w', 'W'}, {'e', 'E'}, {'r', 'R'}, {'t', 'T'}, {'y', 'Y'}, {'u', 'U'}, {'i', 'I'},
    {'o', 'O'}, {'p', 'P'}, {'[', '{'}, {']', '}'}, {0x0D, 0x0D}, {0, 0}, {'a', 'A'}, {'s', 'S'},
    {'d', 'D'}, {'f', 'F'}, {'g', 'G'}, {'h', 'H'}, {'j', 'J'}, {'k', 'K'}, {'l', 'L'}, {';', ':'},
    {'\'', '"'}, {'`', '~'}, {0, 0}, {'\\', '|'}, {'z', 'Z'}, {'x', 'X'}, {'c', 'C'}, {'v', 'V'},
    {'b', 'B'}, {'n', 'N'}, {'m', 'M'}, {',', '<'}, {'.', '>'}, {'/', '?'}, {0, 0}, {'*', '*'},
    {0, 0}, {' ', ' '},
};

// Keypad scan codes 0x47..0x53 with Num Lock: digit keys and their characters.
const u8 s_keypadVk[13] = {VK_NUMPAD0 + 7, VK_NUMPAD0 + 8, VK_NUMPAD0 + 9, VK_SUBTRACT, VK_NUMPAD0 + 4,
                           VK_NUMPAD0 + 5, VK_NUMPAD0 + 6, VK_ADD, VK_NUMPAD0 + 1, VK_NUMPAD0 + 2,
                           VK_NUMPAD0 + 3, VK_NUMPAD0 + 0, VK_DECIMAL};
// Runs parallel to s_keypadVk: index 0 is scan code 0x47 in both, so the two must keep the same
// order and length.
const char s_keypadChar[13] = {'7', '8', '9', '-', '4', '5', '6', '+', '1', '2', '3', '0', '.'};

// Extended scan codes: {scan, virtual key, Linux input code}.
struct ExtendedKey {
    u8 scan;
    u8 vk;
    u16 evdev;
};
// Several scan codes here also appear in s_scanVk, for example 0x1C for both Enter keys; only the
// extended flag separates them.
const ExtendedKey s_extended[] = {
    {0x1C, VK_RETURN, 96},  {0x1D, VK_CONTROL, 97}, {0x35, VK_DIVIDE, 98}, {0x37, VK_SNAPSHOT, 99},
    {0x38, VK_MENU, 100},   {0x45, VK_NUMLOCK, 69}, {0x47, VK_HOME, 102},  {0x48, VK_UP, 103},
    {0x49, VK_PRIOR, 104},  {0x4B, VK_LEFT, 105},   {0x4D, VK_RIGHT, 106}, {0x4F, VK_END, 107},
    {0x50, VK_DOWN, 108},   {0x51, VK_NEXT, 109},   {0x52, VK_INSERT, 110}, {0x53, VK_DELETE, 111},
    {0x5B, VK_LWIN, 125},   {0x5C, VK_RWIN, 126},   {0x5D, VK_APPS, 127},
};

// Keys without an extended form and Linux codes outside 1..88.
struct OtherKey {
    u8 scan;
    u8 vk;
    u16 evdev;
};
// These scan codes all lie above 0x58, so they never clash with s_scanVk. Order matters for
// VK_KANA, which has two rows: PortKeyVkToScan returns the first, 0x70.
const OtherKey s_other[] = {
    {0x70, VK_KANA, 93},    // Katakana/Hiragana
    {0x72, VK_KANA, 122},   // Hangul
    {0x71, VK_KANJI, 123},  // Hanja
    {0x79, 0x1C, 92},       // Henkan (convert)
    {0x7B, 0x1D, 94},       // Muhenkan (non-convert)
};

}  // namespace

u32 PortKeyScanToVk(u32 scan) {
    if (scan < arrsize(s_scanVk))
        return s_scanVk[scan];
    for (const OtherKey& key : s_other)
        if (key.scan == scan)
            return key.vk;
    return 0;
}

u32 PortKeyMessageVk(u32 scan, bool extended, bool numLock) {
    if (extended) {
        // An unknown extended code ends in 0 and does not fall back to the plain table, which
        // would name a different key.
        for (const ExtendedKey& key : s_extended)
            if (key.scan == scan)
                return key.vk;
        return 0;
    }
    // Scan 0x47 gives VK_NUMPAD0 + 7 here, but VK_HOME when Num Lock is off.
    if (numLock && scan >= 0x47 && scan <= 0x53)
        return s_keypadVk[scan - 0x47];
    return PortKeyScanToVk(scan);
}

u32 PortKeyVkToScan(u32 vk, bool* extended) {
    *extended = false;
    // The navigation block and the other extended keys first: a virtual key
    // that both blocks carry (VK_HOME ...) names the dedicated key.
    for (const ExtendedKey& key : s_extended) {
        // Enter, Control and Alt are left out so that their general codes resolve to the main key,
        // not the extended one: VK_CONTROL gives 0x1D with the flag clear.
        if (key.vk == vk && vk != VK_RETURN && vk != VK_CONTROL && vk != VK_MENU) {
            *extended = true;
            return key.scan;
        }
    }
    // The lowest matching scan code wins, so VK_SHIFT gives 0x2A (left) and not 0x36.
    for (u32 scan = 1; scan < arrsize(s_scanVk); ++scan)
        if (s_scanVk[scan] == vk)
            return scan;
    // Reached by the digit and decimal keys of the keypad, which s_scanVk does not hold:
    // VK_NUMPAD0 sits at index 11 and gives 0x47 + 11 = 0x52.
    for (u32 i = 0; i < arrsize(s_keypadVk); ++i)
        if (s_keypadVk[i] == vk)
            return 0x47 + i;
    // The sided modifiers appear in none of the tables, so they are mapped by hand; right Control
    // and right Alt differ from the left ones only by the flag.
    switch (vk) {
        case VK_LSHIFT: return 0x2A;
        case VK_RSHIFT: return 0x36;
        case VK_LCONTROL: return 0x1D;
        case VK_RCONTROL: *extended = true; return 0x1D;
        case VK_LMENU: return 0x38;
        case VK_RMENU: *extended = true; return 0x38;
        default: break;
    }
    for (const OtherKey& key : s_other)
        if (key.vk == vk)
            return key.scan;
    return 0;
}

wchar PortKeyChar(u32 scan, bool extended, bool shift, bool control, bool capsLock, bool numLock) {
    if (extended) {
        // Keypad Enter types a carriage return whatever the modifiers; of the other extended keys
        // only the keypad slash types anything.
        if (scan == 0x1C)
            return 0x0D;
        if (scan == 0x35)
            return control ? 0 : u'/';
        return 0;
    }
    if (scan >= 0x47 && scan <= 0x53) {
        // Minus (0x4A) and plus (0x4E) type in either Num Lock state. The others need Num Lock on
        // and Shift up, since Shift turns them back into navigation keys.
        if (scan == 0x4A || scan == 0x4E || (numLock && !shift))
            return control ? 0 : wchar(s_keypadChar[scan - 0x47]);
        return 0;
    }
    if (scan >= arrsize(s_scanChar))
        return 0;
    // The unshifted character decides whether the key types at all and whether it counts as a
    // letter.
    char c = s_scanChar[scan][0];
    if (!c)
        return 0;
    bool letter = c >= 'a' && c <= 'z';
    if (control) {
        // Letters map to 1..26, so Control with C gives 3. Shift and Caps Lock play no part once
        // Control is held.
        if (letter)
            return wchar(c - 'a' + 1);
        switch (c) {
            case '[': return 0x1B;
            case '\\': return 0x1C;
            case ']': return 0x1D;
            case 0x08: return 0x7F;
            case 0x0D: return 0x0A;
            case 0x1B: return 0x1B;
            case ' ': return ' ';
            default: return 0;
        }
    }
    // Caps Lock affects letters only and Shift reverses it: both together give 'a', while the 1
    // key with Caps Lock alone still gives '1'.
    bool upper = letter ? (shift != capsLock) : shift;
    return wchar(u8(s_scanChar[scan][upper ? 1 : 0]));
}

u32 PortKeyEvdevToScan(u32 evdev, bool* extended) {
    *extended = false;
    // Must come before the range test below: code 69 (Num Lock) lies inside 1..88 but has to
    // return 0x45 with the extended flag set.
    for (const ExtendedKey& key : s_extended) {
        if (key.evdev == evdev) {
            *extended = true;
            return key.scan;
        }
    }
    // 84 and 85 are the two blank entries (0x54, 0x55) of s_scanVk. Code 30 returns 30, which is
    // 0x1E, the A key.
    if (evdev >= 1 && evdev <= 88 && evdev != 84 && evdev != 85)
        return evdev;  // the first 88 Linux codes are the scan codes
    for (const OtherKey& key : s_other)
        if (key.evdev == evdev)
            return key.scan;
    return 0;
}

u32 PortKeyScanToEvdev(u32 scan, bool extended) {
    if (extended) {
        for (const ExtendedKey& key : s_extended)
            if (key.scan == scan)
                return key.evdev;
        return 0;
    }
    // Keeps both directions consistent, as PortKeyEvdevToScan gives 0x45 only with the flag set;
    // the extended form finds 69 in the table above.
    if (scan == 0x45)
        return 0;  // Num Lock is an extended key in messages
    if (scan >= 1 && scan <= 88 && scan != 84 && scan != 85)
        return scan;
    for (const OtherKey& key : s_other)
        if (key.scan == scan)
            return key.evdev;
    return 0;
}
