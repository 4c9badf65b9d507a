// The US keyboard layout the window layer uses to name keys: PC scan codes
// (set 1, with the extended flag), the virtual keys they carry in key
// messages, the characters they type, and the Linux input code of each key
// (an X key code is that code + 8).
#pragma once

#include "Core/Basics/Types.h"

// The virtual key of a scan code alone, left and right keys not told apart
// and the keypad read as its navigation keys (0 when the code names no key).
u32 PortKeyScanToVk(u32 scan);

// The virtual key a key message carries for a key: the extended flag tells
// the navigation block from the keypad, and with Num Lock on the keypad gives
// its digit keys.
u32 PortKeyMessageVk(u32 scan, bool extended, bool numLock);

// The scan code of a virtual key (0 when none); extended receives the flag.
u32 PortKeyVkToScan(u32 vk, bool* extended);

// The character a key types on the US layout with the given modifier state,
// 0 when it types none. Control with a letter gives its control character.
wchar PortKeyChar(u32 scan, bool extended, bool shift, bool control, bool capsLock, bool numLock);

// Linux input codes and scan codes, both ways (0 when the key has no
// counterpart).
u32 PortKeyEvdevToScan(u32 evdev, bool* extended);
u32 PortKeyScanToEvdev(u32 scan, bool extended);
