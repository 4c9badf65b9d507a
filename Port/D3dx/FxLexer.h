// Tokens of the effect language, from preprocessed text (FxPreprocess.h).
#pragma once

#include <string>
#include <vector>

#include "Port/D3dx/FxAst.h"

enum class FxTok : u8 {
    Eof,
    Ident,
    Int,
    Float,
    String,  // text holds the contents between the quotes, escapes as written
    Punct,   // text holds the operator or punctuation
    Bad,     // a character the language does not have (text holds it)
};

struct FxToken {
    FxTok kind = FxTok::Eof;
    FxLoc loc;
    std::string text;
    u64 intValue = 0;
    double floatValue = 0.0;
    char suffix = 0;  // number suffix, lower case
    bool overflow = false;  // integer literal too large
};

// Splits `text` into tokens (ending with one Eof). With `markers`, line
// markers set the location and line breaks do not count; without, line breaks
// count from line 1 of file 0 and comments are skipped too. Markers naming a
// file beyond fileCount are ignored. Lines starting with '#' (pragmas the
// preprocessor passes through) are skipped.
std::vector<FxToken> FxLex(const char* text, size_t len, bool markers, u32 fileCount);
