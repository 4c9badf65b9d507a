// The table of built-in shader constants, sorted by token.
#include "Engine/Gr/Dx9/Dx9ShaderConst.h"

#include "Engine/Gr/Dx9/Dx9ShaderGen.h"

namespace {

// Translates between constant tokens and built-in register-binding indices through one fixed
// table, searched by halving from token to index and scanned row by row the other way.
struct DxConstRow {
    u32 token;
    u32 index;
};

// Rows must stay in ascending unsigned token order, or the binary search misses entries; the
// indices follow no order.
constexpr DxConstRow kConstants[DX_CONST_COUNT] = {
    {0x303ebb81, 5},  {0x30d4a8ef, 7},  {0x3103a15a, 23}, {0x311e2790, 60}, {0x3136dee6, 15}, {0x315b8673, 59},
    {0x31b97327, 57}, {0x357970d9, 58}, {0x359e28ee, 31}, {0x35b8af24, 63}, {0x3674487d, 39}, {0x3674487e, 40},
    {0x37bee87d, 1},  {0x39a78220, 8},  {0x39d67a8b, 24}, {0x39f100c1, 61}, {0x3a09b817, 16}, {0x3d0e986c, 6},
    {0x3e71021f, 32}, {0x3f4721ae, 41}, {0x3f4721af, 42}, {0x427a5b51, 9},  {0x42a953bc, 25}, {0x42dc9148, 17},
    {0x42e868b3, 62}, {0x4743db50, 33}, {0x4819fadf, 43}, {0x4819fae0, 44}, {0x4b4d3482, 10}, {0x4b7c2ced, 26},
    {0x4baf6a79, 18}, {0x4e958dee, 3},  {0x5016b481, 34}, {0x50ecd410, 45}, {0x50ecd411, 46}, {0x54200db3, 11},
    {0x544f061e, 27}, {0x548243aa, 19}, {0x56f9e3f4, 0},  {0x58e98db2, 35}, {0x59bfad41, 47}, {0x59bfad42, 48},
    {0x5cf2e6e4, 12}, {0x5d21df4f, 28}, {0x5d551cdb, 20}, {0x61bc66e3, 36}, {0x62928672, 49}, {0x62928673, 50},
    {0x65c5c015, 13}, {0x65f4b880, 29}, {0x6627f60c, 21}, {0x6a8f4014, 37}, {0x6b655fa3, 51}, {0x6b655fa4, 52},
    {0x6e989946, 14}, {0x6ec791b1, 30}, {0x6efacf3d, 22}, {0x73621945, 38}, {0x743838d4, 53}, {0x743838d5, 54},
    {0x85cca0f8, 2},  {0xbee568ef, 55}, {0xc10cdfbe, 56}, {0xc7beef0b, 64}, {0xe648f6c0, 4},
};

}  // namespace

u32 IDxShaderFindConstantIndex(u32 token) {
    // Tokens of names are 6 modulo 23 above 0x30000000; others are not names.
    if ((token - 0x30000000u) % 23 != 6)
        return token;
    u32 lo = 0, hi = DX_CONST_COUNT;
    // Lower bound: rows before lo are below the token, rows from hi on are not. For 0x37bee87d, lo
    // and hi meet at row 12, which holds index 1.
    while (lo < hi) {
        u32 mid = (lo + hi) / 2;
        if (kConstants[mid].token < token)
            lo = mid + 1;
        else
            hi = mid;
    }
    // A token above the last row leaves lo at 65, so the bound is tested before the row is read.
    return lo < DX_CONST_COUNT && kConstants[lo].token == token ? kConstants[lo].index : token;
}

// Continuation rows are found here too: index 40 gives 0x3674487e, which
// IDxShaderFindConstantIndex hands back unchanged because its remainder is 7.
u32 IDxShaderFindConstantToken(u32 index) {
    for (const DxConstRow& row : kConstants)
        if (row.index == index)
            return row.token;
    return 0;
}
