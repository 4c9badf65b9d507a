// Open-addressed tables keyed on an object's address, with linear probing
// and no deleted marks: the slot an address starts its probe at, and the
// removal that keeps every probe path free of holes. The tracked script
// values and the event bindings' lookup use them.
#pragma once

#include <cstdint>

#include "Core/Basics/Types.h"

// The first slot an address probes in a table of mask + 1 slots (a power
// of two): the high half of a multiplicative hash, so that addresses a few
// blocks apart spread over the table.
inline u32 AddressTableHome(const void* address, u32 mask) {
    const u64 bits = u64(reinterpret_cast<std::uintptr_t>(address)) * 0x9E3779B97F4A7C15ull;
    return u32(bits >> 32) & mask;
}

// Backward-shift removal: every entry after the emptied slot `gap`, up to
// the next empty slot, whose probe path crosses the gap moves into it, and
// the gap moves on to where it came from. Returns the slot left empty (the
// caller clears it). `keyOf(slot)` is the slot's address, null when empty.
template <class Slot, class KeyOf>
u32 AddressTableShiftBack(Slot* slots, u32 mask, u32 gap, KeyOf keyOf) {
    for (u32 at = (gap + 1) & mask; const void* key = keyOf(slots[at]); at = (at + 1) & mask) {
        const u32 home = AddressTableHome(key, mask);
        // Movable when its home is not within (gap, at] (cyclically).
        if (((at - home) & mask) >= ((at - gap) & mask)) {
            slots[gap] = slots[at];
            gap = at;
        }
    }
    return gap;
}
