/*
 * Packs registers, masks, swizzles and modifiers into Direct3D 9 shader words and builds the
 * comment block that holds the constant table. The table grows in a byte buffer: fixed-size
 * records are reserved first, and their offsets are patched in once the strings and types they
 * refer to have been placed. Offsets are kept instead of pointers, since the buffer can move as it
 * grows.
 */
#include "Port/D3dx/Hlsl/HlslBytecode.h"

#include <cstring>

// The type's low three bits go to 28-30 and its upper two to 11-12. Sampler type 10 splits into 2
// and 8, which gives 0x20000800 for register 0.
u32 HlslRegisterBits(u32 type, u32 num) { return (num & 0x7FF) | ((type & 7) << 28) | ((type & 0x18) << 8); }

u32 HlslDstToken(const HlslDst& d) {
    return 0x80000000u | HlslRegisterBits(d.type, d.num) | (u32(d.mask & 0xF) << 16) | (u32(d.mod & 0xF) << 20);
}

u32 HlslSwizzleBits(const u8* swz) {
    return u32(swz[0] & 3) | (u32(swz[1] & 3) << 2) | (u32(swz[2] & 3) << 4) | (u32(swz[3] & 3) << 6);
}

u32 HlslSrcToken(const HlslSrc& s) {
    return 0x80000000u | HlslRegisterBits(s.type, s.num) | (HlslSwizzleBits(s.swz) << 16) | (u32(s.mod & 0xF) << 24) |
           (s.relative ? 0x2000u : 0u);
}

namespace {

// The table is built as bytes (offsets count from the 'CTAB' word's end) and
// padded to whole words.
struct TableWriter {
    std::vector<u8> bytes;
    u32 Here() const { return u32(bytes.size()); }
    void Word(u32 v) { Put(&v, 4); }
    void Half(u16 v) { Put(&v, 2); }
    void Put(const void* p, size_t n) {
        const u8* b = static_cast<const u8*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    void PatchWord(u32 at, u32 v) { std::memcpy(&bytes[at], &v, 4); }
    void Align() {
        while (bytes.size() % 4) bytes.push_back(0);
    }
    u32 String(const std::string& s) {
        Align();
        u32 at = Here();
        // The extra byte is the closing zero.
        Put(s.c_str(), s.size() + 1);
        Align();
        return at;
    }
    // A type description (and its members' descriptions after it); its offset.
    u32 Type(const HlslCtabType& t) {
        Align();
        u32 at = Here();
        Half(t.cls), Half(t.type), Half(t.rows), Half(t.columns), Half(t.elements), Half(u16(t.members.size()));
        Word(0);  // member table, patched below
        if (!t.members.empty()) {
            // All entries are reserved before any name or nested type is appended, so they stay
            // side by side, 8 bytes each.
            u32 table = Here();
            for (size_t i = 0; i < t.members.size(); ++i) Word(0), Word(0);
            // Six half words come before the member offset, hence 12.
            PatchWord(at + 12, table);
            for (size_t i = 0; i < t.members.size(); ++i) {
                u32 name = String(i < t.memberNames.size() ? t.memberNames[i] : std::string());
                u32 type = Type(t.members[i]);
                PatchWord(table + u32(i) * 8, name);
                PatchWord(table + u32(i) * 8 + 4, type);
            }
        }
        return at;
    }
};

}  // namespace

std::vector<u32> HlslWriteConstantTable(const std::vector<HlslCtabConstant>& constants, u32 versionToken,
                                        const std::string& target, const std::string& creator) {
    TableWriter w;
    // Header: size, creator, version, constant count, constant infos, flags, target.
    w.Word(28);
    w.Word(0);
    w.Word(versionToken);
    w.Word(u32(constants.size()));
    w.Word(28);
    w.Word(0);
    w.Word(0);
    u32 infos = w.Here();
    for (size_t i = 0; i < constants.size(); ++i) {
        w.Word(0);  // name
        w.Half(constants[i].registerSet);
        w.Half(constants[i].registerIndex);
        w.Half(constants[i].registerCount);
        w.Half(0);
        w.Word(0);  // type
        w.Word(0);  // default value
    }
    for (size_t i = 0; i < constants.size(); ++i) {
        const HlslCtabConstant& c = constants[i];
        // A record has 20 bytes, with the type offset at 12 and the default offset at 16.
        u32 at = infos + u32(i) * 20;
        w.PatchWord(at, w.String(c.name));
        w.PatchWord(at + 12, w.Type(c.type));
        // Without defaults the offset stays 0.
        if (!c.defaults.empty()) {
            w.Align();
            w.PatchWord(at + 16, w.Here());
            w.Put(c.defaults.data(), c.defaults.size() * 4);
        }
    }
    w.PatchWord(4, w.String(creator));
    w.PatchWord(24, w.String(target));
    w.Align();
    // Counts the CTAB word but not the comment token: a table of 40 bytes gives 11, and the whole
    // block has 12 words.
    u32 words = 1 + u32(w.bytes.size() / 4);
    std::vector<u32> out(1 + words);
    out[0] = HLSL_OP_COMMENT | (words << 16);
    out[1] = HLSL_CTAB_FOURCC;
    std::memcpy(&out[2], w.bytes.data(), w.bytes.size());
    return out;
}
