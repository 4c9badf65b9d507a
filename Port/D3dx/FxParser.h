// The effect-language parser: preprocessed tokens to the tree of FxAst.h.
#pragma once

#include <string>

#include "Port/D3dx/FxAst.h"
#include "Port/D3dx/FxPreprocess.h"

// Preprocesses (FxPreprocess) and parses `src` into *module. On failure false,
// with "file(line): error: text\n" lines appended to *errors (parsing stops at
// its first error). Never crashes on bad input; nesting deeper than
// FX_MAX_NESTING is an error.
bool FxParse(const char* fileName, const char* src, size_t len, const FxDefine* defines, u32 defineCount,
             IFxInclude* include, FxModule* module, std::string* errors);

// Parses text that needs no preprocessing (no directives, no line markers):
// lines count from 1 in file `fileName`.
bool FxParseText(const char* fileName, const char* text, size_t len, FxModule* module, std::string* errors);

constexpr u32 FX_MAX_NESTING = 200;
