// The hook through which effects compile shader functions written in the
// effect language ("compile vs_2_0 main(args)"). The shader compiler
// registers itself here; until one is registered such effects fail to build
// with the error "compiler not available" at the compile expression, and
// effects whose shaders are all asm blocks work fully.
#pragma once

#include <string>
#include <vector>

#include "Port/D3dx/FxAst.h"

struct FxCompileRequest {
    const FxModule* module;         // the whole parsed effect (globals, structs, functions)
    const FxExpr* compile;          // the Compile expression: profile, entry name (text), arguments (operands)
    const std::string* profile;     // "vs_2_0", "ps_3_0" ... (= compile->profile)
    const std::string* entry;       // entry function name (= compile->text)
    u32 flags;                      // the effect's creation flags (FXSHADER_*)
};

struct FxCompileResult {
    std::vector<u32> bytecode;      // version token through end token, with a CTAB comment block
    // On failure (bytecode empty): messages, each line "file(line): error: text"
    // (module->LocText gives the "file(line)" part). Warnings may be given on
    // success too.
    std::string messages;
};

// Compiles one shader function; true on success.
typedef bool (*FxCompileFunction)(const FxCompileRequest& request, FxCompileResult* result);

// Registers the compiler (null unregisters); returns the previous one.
// Registration is process-wide and meant to happen once at start-up.
FxCompileFunction FxSetCompiler(FxCompileFunction compiler);
FxCompileFunction FxGetCompiler();
