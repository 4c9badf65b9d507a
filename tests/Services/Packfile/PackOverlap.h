// Chunk data whose arrays share bytes: a tree of spans, each span's values
// array starting at the same place with a count one less than the span
// before, and each span's name starting one character into the name before.
// Legal data, but the decoder would decode the shared bytes once per span.
#pragma once

#include <cstring>
#include <string>

#include "Core/Basics/Types.h"
#include "Services/Packfile/PackTypeDef.h"

struct OverlapSpan {
    PackArray<u32> values;
    const char* name;
};
inline const PackTypeDef kOverlapSpan[] = {
    PACK_FIELD(OverlapSpan, values, PACK_TYPE_ARRAY, g_packTypeDword, 0),
    PACK_FIELD(OverlapSpan, name, PACK_TYPE_STRING, nullptr, 0),
    PACK_END(OverlapSpan, "OverlapSpan", 12),
};
struct OverlapTree {
    PackArray<OverlapSpan> spans;
};
inline const PackTypeDef kOverlapTree[] = {
    PACK_FIELD(OverlapTree, spans, PACK_TYPE_ARRAY, kOverlapSpan, 0),
    PACK_END(OverlapTree, "OverlapTree", 8),
};

// spans spans over `values` shared values (counts values, values - 1, ...,
// never below 0) and a name of nameChars characters (0: no names). Returns
// the data; *pointerTable receives the pointer table's offset.
inline std::string OverlapChunk(u32 spans, u32 values, u32 nameChars, u32* pointerTable) {
    std::string d;
    auto put = [&](u32 v) { d.append(reinterpret_cast<const char*>(&v), 4); };
    u32 valuesAt = 8 + 12 * spans;
    u32 nameAt = valuesAt + 4 * values;
    put(spans);
    put(8 - 4);
    for (u32 k = 0; k < spans; ++k) {
        u32 at = 8 + 12 * k;
        u32 count = k < values ? values - k : 0;
        put(count);
        put(count ? valuesAt - (at + 4) : 0);
        put(nameChars ? nameAt + (k < nameChars ? k : nameChars) - (at + 8) : 0);
    }
    for (u32 i = 0; i < values; ++i)
        put(i);
    if (nameChars) {
        d.append(nameChars, 'n');
        d += '\0';
    }
    *pointerTable = u32(d.size());
    std::string table;
    u32 listed = 0;
    table.append(reinterpret_cast<const char*>(&listed), 4);  // patched below
    auto list = [&](u32 position) {
        table.append(reinterpret_cast<const char*>(&position), 4);
        ++listed;
    };
    list(4);
    for (u32 k = 0; k < spans; ++k) {
        u32 at = 8 + 12 * k;
        if (k < values)
            list(at + 4);
        if (nameChars)
            list(at + 8);
    }
    std::memcpy(table.data(), &listed, 4);
    return d + table;
}
