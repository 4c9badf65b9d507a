// The shader compiler's entry: a function of a parsed effect (FxAst.h) to
// shader bytecode for vs_2_0, ps_2_0, vs_3_0 or ps_3_0.
//
// The function is type checked and inlined into straight-line code (calls
// inlined, loops unrolled, branches turned into selects), then handed to the
// code generator (HlslCodegen.h). For shader model 3, what does not fit that
// way (a loop of more than 255 iterations, too many instructions or
// registers) is compiled again with loops kept as loops (rep / loop with
// breaks); [loop] and [branch] ask for a real loop or branch at once, and
// [unroll] keeps a loop unrolled. Inputs and outputs come from the semantics
// of the parameters, the return value and struct fields; global variables that
// are not static become uniforms in the constant table under their names;
// uniform parameters take the values given in "compile ps_2_0 fn(args)", or
// else become uniforms named "$name". Errors are "file(line): error: text"
// lines; bad input never crashes.
#pragma once

#include <string>
#include <vector>

#include "Core/Basics/Types.h"
#include "Port/D3dx/FxAst.h"

// Compiles `entry` of `module` for `profile` ("vs_2_0" ...). args are the
// expressions of the compile statement (may be null with argCount 0), bound to
// the function's uniform parameters in order. On failure false with the errors
// appended to *errors; warnings never fail.
struct HlslOptions {
    // Matrices declared without row_major / column_major take registers by
    // rows (the effect flag PACKMATRIX_ROWMAJOR); by columns otherwise.
    bool rowMajorMatrices = false;
    // Where the compile statement stands: errors about the statement itself
    // (no such function, an unsupported profile) name this line.
    FxLoc at;
};
bool HlslCompileFunction(const FxModule& module, const std::string& entry, const std::string& profile,
                         const FxExpr* const* args, u32 argCount, std::vector<u32>* bytecode, std::string* errors,
                         const HlslOptions& options = HlslOptions());

// Limits of the unrolling: iterations of one loop and nested calls.
constexpr u32 HLSL_MAX_LOOP_ITERATIONS = 1024;
constexpr u32 HLSL_MAX_CALL_DEPTH = 32;
constexpr u32 HLSL_MAX_TOTAL_ITERATIONS = 16384;  // all loops of one shader together
constexpr u32 HLSL_MAX_NODES = 200000;
// Iterations one loop instruction counts; longer shader model 3 loops are kept
// as loops rather than unrolled.
constexpr u32 HLSL_LOOP_COUNT_MAX = 255;
constexpr u32 HLSL_MAX_VALUES = 16384;  // numbers one variable may hold
