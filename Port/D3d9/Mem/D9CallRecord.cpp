// Names and text of recorded calls.
#include "Port/D3d9/Mem/D9CallRecord.h"

#include <cstdio>
#include <cstring>

namespace {

// Turns a recorded call into one line of text. D9_CALLS expands into this table and, in the
// header, into the id enum, so a call id is also its row index. D9CallText looks up name and
// signature there and formats each argument by its signature letter.
struct CallRow {
    const char* name;
    const char* sig;
};

const CallRow kCalls[] = {
#define D9_CALL_ROW(name, sig) {#name, sig},
    D9_CALLS(D9_CALL_ROW)
#undef D9_CALL_ROW
};
static_assert(sizeof(kCalls) / sizeof(kCalls[0]) == D9CALL_COUNT, "one row per call id");

}  // namespace

const char* D9CallName(u32 id) { return id < D9CALL_COUNT ? kCalls[id].name : "?"; }
const char* D9CallSignature(u32 id) { return id < D9CALL_COUNT ? kCalls[id].sig : ""; }

std::string D9CallText(const D9Call& call) {
    std::string text = D9CallName(call.id);
    text += '(';
    const char* sig = D9CallSignature(call.id);
    size_t nsig = std::strlen(sig);
    for (size_t i = 0; i < call.args.size(); ++i) {
        if (i) text += ", ";
        // An argument beyond the signature prints as unsigned.
        char kind = i < nsig ? sig[i] : 'u';
        u64 v = call.args[i];
        char buf[64];
        switch (kind) {
        case 'i': std::snprintf(buf, sizeof buf, "%d", int(i32(u32(v)))); break;
        case 'x': std::snprintf(buf, sizeof buf, "0x%X", unsigned(v)); break;
        // With v at 0 the format has no placeholder and the value goes unused.
        case 'o': std::snprintf(buf, sizeof buf, v ? "#%u" : "null", unsigned(v)); break;
        case 'f': {
            // The argument holds the float's bit pattern: 0x3F800000 prints as 1.
            float f;
            u32 bits = u32(v);
            std::memcpy(&f, &bits, 4);
            std::snprintf(buf, sizeof buf, "%g", double(f));
            break;
        }
        default: std::snprintf(buf, sizeof buf, "%llu", (unsigned long long)v); break;
        }
        text += buf;
    }
    text += ')';
    if (!call.data.empty()) text += " +" + std::to_string(call.data.size()) + " bytes";
    if (call.result != D9_OK) {
        text += " -> ";
        text += D9ResultName(call.result);
    }
    return text;
}
