/*
 * Reads and writes shader bytecode as a run of 32-bit tokens. One walker carries the readers: each
 * hands it a callback that picks out what it wants (the table comment, input declarations,
 * register use) and reports success just when the walk reaches the end token. A table that is
 * found is copied, checked against its own length and kept in a reference-counted object that
 * answers by index, name or handle. The writing side lays out the same table from a flat list and
 * splices it in behind the version token, ahead of the code.
 */
#include "Port/D3dx/FxConstantTable.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>

namespace {

// Opcodes fill the low 16 bits of a token. The end is compared as a whole token, so 0x0001FFFF
// does not end a stream.
constexpr u32 kOpDcl = 31;
constexpr u32 kOpDefB = 47;
constexpr u32 kOpDefI = 48;
constexpr u32 kOpDef = 81;
constexpr u32 kOpComment = 0xFFFE;
constexpr u32 kOpEnd = 0xFFFF;

// The high half tells vertex (0xFFFE) from pixel (0xFFFF) shaders and the next byte is the major
// version: 0xFFFE0300 passes with major 3, 0xFFFF0400 is refused.
bool ValidVersion(u32 v) {
    u32 kind = v >> 16;
    u32 major = (v >> 8) & 0xFF;
    return (kind == 0xFFFE || kind == 0xFFFF) && major >= 1 && major <= 3;
}

// Calls `visit` for every instruction (opcode, its parameter tokens) and every
// comment (kOpComment, its payload); false when the stream is malformed or has
// no end within `tokens`. *size gets the token count through the end token.
bool Walk(const u32* f, u32 tokens, const std::function<void(u32, const u32*, u32)>& visit, u32* size) {
    if (!f || tokens < 2 || !ValidVersion(f[0])) return false;
    u32 major = (f[0] >> 8) & 0xFF;
    u32 i = 1;
    while (i < tokens) {
        u32 t = f[i];
        u32 op = t & 0xFFFF;
        if (t == kOpEnd) {
            if (size) *size = i + 1;
            return true;
        }
        if (op == kOpComment) {
            // Bits 16 to 30 hold the payload length, so 0x0003FFFE is followed by three tokens. As
            // i < tokens here, tokens - i - 1 cannot wrap.
            u32 n = (t >> 16) & 0x7FFF;
            if (n > tokens - i - 1) return false;
            if (visit) visit(kOpComment, f + i + 1, n);
            i += 1 + n;
            continue;
        }
        u32 n;
        if (major >= 2) {
            // From shader model 2 on the token stores its parameter count in bits 24 to 27:
            // 0x03000002 has three.
            n = (t >> 24) & 0xF;
        } else if (op == kOpDef || op == kOpDefI) {
            // Model 1 stores no count, and the values of a def are raw, so bit 31 cannot mark
            // them: -1.0 is 0xBF800000 but 1.0 is 0x3F800000. Hence a fixed count, one destination
            // and four values.
            n = 5;
        } else if (op == kOpDefB) {
            n = 2;
        } else {
            // Other model 1 parameters have bit 31 set and instruction tokens have it clear, so
            // the run of set bits is the parameter list.
            n = 0;
            while (i + 1 + n < tokens && (f[i + 1 + n] & 0x80000000u)) ++n;
        }
        if (n > tokens - i - 1) return false;
        if (visit) visit(op, f + i + 1, n);
        i += 1 + n;
    }
    // The tokens ran out before an end. `visit` may have run many times by now, so callers must
    // test the result before they use what they gathered.
    return false;
}

// ---------------------------------------------------------------------------
// Reading a table

struct Constant {
    std::string name;
    FxConstantDesc desc{};
    std::vector<u8> defaultValue;
};

// Handles are the addresses of the elements of `constants`, so that vector must keep its size once
// the table is handed out.
class ConstantTable final : public IFxConstantTable {
public:
    std::vector<u8> bytes;
    std::string creator;
    u32 version = 0;
    std::vector<Constant> constants;

    u32 AddRef() override { return ++m_refs; }
    u32 Release() override {
        u32 r = --m_refs;
        if (!r) delete this;
        return r;
    }
    const void* GetBufferPointer() override { return bytes.data(); }
    u32 GetBufferSize() override { return u32(bytes.size()); }
    D9Result GetDesc(FxConstantTableDesc* desc) override {
        if (!desc) return D9ERR_INVALIDCALL;
        desc->creator = creator.c_str();
        desc->version = version;
        desc->constants = u32(constants.size());
        return D9_OK;
    }
    FxHandle GetConstant(FxHandle parent, u32 index) override {
        if (parent || index >= constants.size()) return nullptr;
        return reinterpret_cast<FxHandle>(&constants[index]);
    }
    FxHandle GetConstantByName(FxHandle parent, const char* name) override {
        if (parent || !name) return nullptr;
        for (const Constant& c : constants)
            if (c.name == name) return reinterpret_cast<FxHandle>(&c);
        return nullptr;
    }
    D9Result GetConstantDesc(FxHandle handle, FxConstantDesc* descs, u32* count) override {
        const Constant* c = Find(handle);
        if (!c) return D9ERR_INVALIDCALL;
        // The description is copied when there is room for one, but *count becomes 1 either way,
        // so a call with null descs asks for the size.
        if (descs && count && *count >= 1) descs[0] = c->desc;
        if (count) *count = 1;
        return D9_OK;
    }

private:
    std::atomic<u32> m_refs{1};

    // Addresses are compared before any text: a handle from GetConstant points at a Constant and
    // must not be read as a string. What matches no element is taken for a name.
    const Constant* Find(FxHandle h) {
        if (!h) return nullptr;
        for (const Constant& c : constants)
            if (reinterpret_cast<FxHandle>(&c) == h) return &c;
        for (const Constant& c : constants)
            if (c.name == h) return &c;
        return nullptr;
    }
};

// memcpy, because offsets in a table need not be aligned. The caller has to check that the bytes
// lie within the table.
u32 Read32(const std::vector<u8>& b, u32 at) {
    u32 v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
u16 Read16(const std::vector<u8>& b, u32 at) {
    u16 v;
    std::memcpy(&v, b.data() + at, 2);
    return v;
}

// A string at `at` that ends within the table.
bool ReadString(const std::vector<u8>& b, u32 at, std::string* out) {
    if (at >= b.size()) return false;
    const void* end = std::memchr(b.data() + at, 0, b.size() - at);
    if (!end) return false;
    out->assign(reinterpret_cast<const char*>(b.data() + at));
    return true;
}

u32 TypeBytes(u32 cls, u32 rows, u32 cols, u32 elements) {
    // Objects and structs count no bytes and so get no default. A plain value has elements 0 and
    // counts once: a 4x4 matrix gives 4 * 4 * 1 * 4 = 64.
    if (cls == FXPC_OBJECT || cls == FXPC_STRUCT) return 0;
    return rows * cols * (elements ? elements : 1) * 4;
}

}  // namespace

u32 FxShaderSize(const u32* function, u32 tokens) {
    u32 size = 0;
    return Walk(function, tokens, nullptr, &size) ? size : 0;
}

D9Result FxGetShaderConstantTable(const u32* function, u32 tokens, IFxConstantTable** out) {
    if (!out) return D9ERR_INVALIDCALL;
    *out = nullptr;
    const u32* ctab = nullptr;
    u32 ctabTokens = 0;
    bool ok = Walk(
        function, tokens,
        [&](u32 op, const u32* p, u32 n) {
            // The first table in the stream wins; p + 1 steps over the tag.
            if (op == kOpComment && n >= 1 && p[0] == FX_CTAB_FOURCC && !ctab) {
                ctab = p + 1;
                ctabTokens = n - 1;
            }
        },
        nullptr);
    if (!ok || !ctab) return FXERR_INVALIDDATA;
    auto* t = new ConstantTable();
    t->bytes.resize(size_t(ctabTokens) * 4);
    // Copied, so the table can outlive the caller's bytecode.
    if (ctabTokens) std::memcpy(t->bytes.data(), ctab, t->bytes.size());
    t->version = function[0];
    const std::vector<u8>& b = t->bytes;
    // The table has its single reference here, so Release deletes it together with the bytes that
    // b refers to.
    auto fail = [&]() {
        t->Release();
        return FXERR_INVALIDDATA;
    };
    if (b.size() < 28 || Read32(b, 0) != 28) return fail();
    u32 creatorAt = Read32(b, 4);
    u32 count = Read32(b, 12);
    u32 infoAt = Read32(b, 16);
    // An unreadable creator is tolerated, while an unreadable constant name further down refuses
    // the table.
    if (!ReadString(b, creatorAt, &t->creator)) t->creator.clear();
    // A constant's record takes 20 bytes. The count is held against the size before the resize,
    // and infoAt is compared before it is subtracted, so the difference cannot wrap.
    if (count > b.size() / 20 || infoAt > b.size() || b.size() - infoAt < u64(count) * 20) return fail();
    t->constants.resize(count);
    for (u32 i = 0; i < count; ++i) {
        u32 at = infoAt + i * 20;
        Constant& c = t->constants[i];
        if (!ReadString(b, Read32(b, at), &c.name)) return fail();
        FxConstantDesc& d = c.desc;
        d.registerSet = Read16(b, at + 4);
        d.registerIndex = Read16(b, at + 6);
        d.registerCount = Read16(b, at + 8);
        u32 typeAt = Read32(b, at + 12);
        u32 defaultAt = Read32(b, at + 16);
        if (d.registerSet > FXRS_SAMPLER) return fail();
        if (typeAt > b.size() || b.size() - typeAt < 16) return fail();
        d.cls = Read16(b, typeAt);
        d.type = Read16(b, typeAt + 2);
        d.rows = Read16(b, typeAt + 4);
        d.columns = Read16(b, typeAt + 6);
        d.elements = Read16(b, typeAt + 8);
        d.structMembers = Read16(b, typeAt + 10);
        if (d.cls > FXPC_STRUCT) return fail();
        d.bytes = TypeBytes(d.cls, d.rows, d.columns, d.elements);
        // Offset 0 means no default. A default that does not fit is dropped without failing the
        // table.
        if (defaultAt && d.bytes && defaultAt <= b.size() && b.size() - defaultAt >= d.bytes)
            c.defaultValue.assign(b.begin() + defaultAt, b.begin() + defaultAt + d.bytes);
    }
    for (Constant& c : t->constants) {
        // `constants` has had its final size since the resize, so the strings and byte vectors
        // these pointers lead into no longer move.
        c.desc.name = c.name.c_str();
        c.desc.defaultValue = c.defaultValue.empty() ? nullptr : c.defaultValue.data();
    }
    *out = t;
    return D9_OK;
}

D9Result FxGetShaderInputSemantics(const u32* function, u32 tokens, FxSemantic* semantics, u32* count) {
    if (!count) return D9ERR_INVALIDCALL;
    u32 capacity = semantics ? *count : 0;
    u32 found = 0;
    bool pixel = function && tokens && (function[0] >> 16) == 0xFFFF;
    bool ok = Walk(
        function, tokens,
        [&](u32 op, const u32* p, u32 n) {
            if (op != kOpDcl || n < 2) return;
            u32 dst = p[1];
            // The register type is split: three low bits at 28 to 30, two high bits at 11 and 12.
            // Sampler s0, 0xA0000800, gives 2 | 8 = 10.
            u32 regType = ((dst >> 28) & 7) | ((dst >> 8) & 0x18);
            // Inputs: v registers (1); in pixel shaders also t registers (3) of 2.0.
            if (regType != 1 && !(pixel && regType == 3)) return;
            // Token 0x80010005 yields usage 5 and index 1. Entries past the capacity are counted
            // but not written.
            if (found < capacity) semantics[found] = FxSemantic{p[0] & 0x1F, (p[0] >> 16) & 0xF};
            ++found;
        },
        nullptr);
    if (!ok) return D9ERR_INVALIDCALL;
    *count = found;
    return D9_OK;
}

std::vector<u32> FxBuildConstantTable(u32 version, const std::vector<FxConstantEntry>& entries) {
    static const char kCreator[] = "Zentorix effect framework";
    char target[16];
    u32 major = (version >> 8) & 0xFF, minor = version & 0xFF;
    std::snprintf(target, sizeof target, "%s_%u_%u", (version >> 16) == 0xFFFF ? "ps" : "vs", major, minor);
    // Header, then 20 bytes per constant, then 16 per type, then the strings. With two constants
    // the records start at 28, the types at 68 and the strings at 100.
    std::vector<u8> b(28 + entries.size() * 36, 0);
    // The address is taken from b anew at each write, because addString may reallocate it.
    auto put32 = [&](u32 at, u32 v) { std::memcpy(b.data() + at, &v, 4); };
    auto put16 = [&](u32 at, u32 v) {
        u16 w = u16(v);
        std::memcpy(b.data() + at, &w, 2);
    };
    auto addString = [&](const char* s) {
        u32 at = u32(b.size());
        b.insert(b.end(), s, s + std::strlen(s) + 1);
        return at;
    };
    u32 infoAt = 28;
    u32 typeAt = infoAt + u32(entries.size()) * 20;
    put32(0, 28);
    put32(4, addString(kCreator));
    put32(8, version);
    put32(12, u32(entries.size()));
    put32(16, infoAt);
    put32(20, 0);
    put32(24, addString(target));
    for (size_t i = 0; i < entries.size(); ++i) {
        const FxConstantEntry& e = entries[i];
        u32 at = infoAt + u32(i) * 20;
        u32 ti = typeAt + u32(i) * 16;
        put32(at, addString(e.name.c_str()));
        put16(at + 4, e.registerSet);
        put16(at + 6, e.registerIndex);
        put16(at + 8, e.registerCount);
        put32(at + 12, ti);
        put32(at + 16, 0);
        put16(ti, e.cls);
        put16(ti + 2, e.type);
        put16(ti + 4, e.rows);
        put16(ti + 6, e.columns);
        put16(ti + 8, e.elements);
        put16(ti + 10, 0);
        put32(ti + 12, 0);
    }
    while (b.size() % 4) b.push_back(0);
    std::vector<u32> out(2 + b.size() / 4);
    // The length covers all that follows this token: 100 table bytes are 25 words, plus the tag
    // 26, giving 0x001AFFFE.
    out[0] = 0xFFFE | (u32(out.size() - 1) << 16);
    out[1] = FX_CTAB_FOURCC;
    std::memcpy(out.data() + 2, b.data(), b.size());
    return out;
}

std::vector<u32> FxInsertComment(const std::vector<u32>& function, const std::vector<u32>& comment) {
    if (function.empty()) return function;
    std::vector<u32> out;
    out.reserve(function.size() + comment.size());
    out.push_back(function[0]);
    // Being first, this table is the one FxGetShaderConstantTable picks even if the function
    // already carries another.
    out.insert(out.end(), comment.begin(), comment.end());
    out.insert(out.end(), function.begin() + 1, function.end());
    return out;
}

bool FxGetShaderRegisters(const u32* function, u32 tokens, FxShaderRegisters* out) {
    *out = FxShaderRegisters();
    if (!function || tokens < 1) return false;
    bool pixel = (function[0] >> 16) == 0xFFFF;
    u32 major = (function[0] >> 8) & 0xFF;
    std::vector<bool> c(8192, false), s(32, false), def(8192, false);
    auto reg = [&](u32 t) {
        u32 type = ((t >> 28) & 7) | ((t >> 8) & 0x18);
        // Eleven bits, so n is at most 2047 and stays inside c and def.
        u32 n = t & 0x7FF;
        if (type == 2) c[n] = true;
        else if (type == 10 && n < 32) s[n] = true;
        else if (type == 3 && pixel && major == 1 && n < 32) s[n] = true;
    };
    bool ok = Walk(
        function, tokens,
        [&](u32 op, const u32* p, u32 n) {
            if (op == kOpComment || n == 0) return;
            if (op == kOpDef) {
                if ((((p[0] >> 28) & 7) | ((p[0] >> 8) & 0x18)) == 2) def[p[0] & 0x7FF] = true;
                return;
            }
            if (op == kOpDefI || op == kOpDefB) return;
            if (op == kOpDcl) {
                if (n >= 2) reg(p[1]);
                return;
            }
            // The destination in p[0] goes through reg too; that is how a ps_1_x tex instruction
            // on t0 marks sampler 0.
            for (u32 k = 0; k < n; ++k) {
                reg(p[k]);
                // SM2+ relative addressing: the address register token follows.
                if (major >= 2 && k > 0 && (p[k] & 0x2000) && k + 1 < n) ++k;
            }
        },
        nullptr);
    if (!ok) return false;
    for (u32 i = 0; i < c.size(); ++i) {
        // A def'd register is listed as defined even when the code reads it, since its value comes
        // from the shader itself.
        if (def[i]) out->defined.push_back(i);
        else if (c[i]) out->constants.push_back(i);
    }
    for (u32 i = 0; i < s.size(); ++i)
        if (s[i]) out->samplers.push_back(i);
    return true;
}
