// The shader compiler behind the effect framework's compile hook
// (FxShaderCompile.h): "compile vs_2_0 fn(args)" in an effect goes to
// HlslCompileFunction with the compile expression's arguments.
#pragma once

#include "Port/D3dx/FxShaderCompile.h"

// The hook function itself.
bool HlslFxCompile(const FxCompileRequest& request, FxCompileResult* result);

// Registers HlslFxCompile with the effect framework (process-wide, at start-up).
void HlslRegisterFxCompiler();
