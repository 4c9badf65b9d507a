// Fuzz target of the event log reader: the header check and the record
// parser over untrusted bytes, as a playback stream feeds them, whole and in
// pieces. Checks: the position never leaves the bytes, a payload lies inside
// them with the size the id allows, and parsing in two pieces (the cut record
// waiting for the rest) gives the same records as parsing the whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Engine/Event/EventLog.h"

namespace {

void Check(bool ok) {
    if (!ok)
        abort();
}

struct Seen {
    u32 id, bytes, source;
    const u8* payload;
};

// Parses from pos to end, appending to out; returns the position reached.
const u8* ParseRun(const u8* pos, const u8* end, std::vector<Seen>* out, u32* invalid) {
    for (;;) {
        const u8* before = pos;
        u32 id = 0, bytes = 0, source = 0;
        const void* payload = EventLogParseRecord(&pos, end, &id, &bytes, &source, invalid);
        if (!payload) {
            Check(pos == before);
            return pos;
        }
        const u8* p = static_cast<const u8*>(payload);
        Check(id < EVENT_IDS);
        Check(p > before && p + bytes == pos && pos <= end);
        Check(g_eventPayloadBytes[id] == EVENT_SIZE_VARIABLE || g_eventPayloadBytes[id] == bytes);
        Check(bytes <= 0xffff && source <= 1);
        out->push_back({id, bytes, source, p});
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const u8* pos = data;
    const u8* end = data + size;
    u32 build = 0;
    (void)EventLogReadHeader(&pos, end, &build);
    Check(pos == data || pos == data + 8);
    const u8* start = pos;

    std::vector<Seen> whole;
    u32 invalid = 0;
    const u8* reached = ParseRun(start, end, &whole, &invalid);

    // The same bytes in two pieces: the first ends at a cut point taken
    // from the input itself.
    if (end > start) {
        const size_t cut = size_t(data[0]) * (size_t(end - start) + 1) / 256;
        std::vector<Seen> pieces;
        u32 invalid2 = 0;
        const u8* mid = ParseRun(start, start + cut, &pieces, &invalid2);
        if (!invalid2)
            mid = ParseRun(mid, end, &pieces, &invalid2);
        Check(invalid2 == invalid);
        Check(mid == reached);
        Check(pieces.size() == whole.size());
        for (size_t i = 0; i < whole.size(); ++i)
            Check(pieces[i].id == whole[i].id && pieces[i].bytes == whole[i].bytes &&
                  pieces[i].payload == whole[i].payload && pieces[i].source == whole[i].source);
    }
    return 0;
}
