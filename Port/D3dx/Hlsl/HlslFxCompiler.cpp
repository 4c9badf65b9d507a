/*
 * Turns one compile request of the effect framework into a call of HlslCompileFunction: the
 * compile expression's operands become a plain pointer array, its location and the packing flag
 * become options, and bytecode and messages go back in the result.
 */
#include "Port/D3dx/Hlsl/HlslFxCompiler.h"

#include "Port/D3dx/FxEffect.h"
#include "Port/D3dx/Hlsl/HlslCompile.h"

bool HlslFxCompile(const FxCompileRequest& request, FxCompileResult* result) {
    result->bytecode.clear();
    if (!request.module || !request.compile || !request.profile || !request.entry) {
        result->messages += "shader compiler: incomplete request\n";
        return false;
    }
    std::vector<const FxExpr*> args;
    for (const FxExprPtr& a : request.compile->operands) args.push_back(a.get());
    HlslOptions options;
    options.rowMajorMatrices = (request.flags & FXSHADER_PACKMATRIX_ROWMAJOR) != 0;
    options.at = request.compile->loc;
    std::string errors;
    const bool ok = HlslCompileFunction(*request.module, *request.entry, *request.profile, args.data(), u32(args.size()),
                                        &result->bytecode, &errors, options);
    result->messages += errors;
    // A false return thus comes with empty bytecode, even if compiling stopped halfway.
    if (!ok) result->bytecode.clear();
    return ok;
}

void HlslRegisterFxCompiler() { FxSetCompiler(HlslFxCompile); }
