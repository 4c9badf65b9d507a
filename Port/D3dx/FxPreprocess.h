// Preprocessing of effect source (#include, #define, #if ...) through
// MojoShader's C-like preprocessor, keeping where each line came from.
//
// MojoShader's preprocessor re-spaces its output and loses line breaks, so
// before preprocessing every source line that is not a directive (nor the
// continuation of one) gets a marker identifier "__fxl_<file>_<line>" in
// front, and braces become words (FX_OPEN_BRACE ...). The lexer (FxLexer.h) takes the markers out again and gives every
// token the file and line its text was written on; the assembly of asm blocks
// gets its line breaks back from them.
#pragma once

#include <string>
#include <vector>

#include "Core/Basics/Types.h"

// "#define name definition" given by the caller (definition may be null: "1").
struct FxDefine {
    const char* name;
    const char* definition;
};

enum FxIncludeType : u32 {
    FX_INCLUDE_LOCAL = 0,   // #include "name"
    FX_INCLUDE_SYSTEM = 1,  // #include <name>
};

// The include handler: Open gives the bytes of a file named by #include (the
// name in UTF-8, as written), Close gets the same data pointer back once the
// file is done. parentData is the data of the including file (null for the main
// source). Results: 0 success, negative failure.
class IFxInclude {
public:
    virtual ~IFxInclude() = default;
    virtual i32 Open(FxIncludeType type, const char* fileName, const void* parentData, const void** data,
                     u32* bytes) = 0;
    virtual i32 Close(const void* data) = 0;
};

// The marker text prefix.
constexpr const char FX_LINE_MARKER[] = "__fxl_";
// Braces travel through the preprocessor as these words, each followed by a
// ';' that the lexer drops (outside literals).
#define FX_OPEN_BRACE "__fxlb"
#define FX_CLOSE_BRACE "__fxrb"

// Puts a line marker for file index `file` in front of each source line that is
// not a directive or a continued line, and turns braces outside literals into
// their words.
std::string FxMarkLines(const char* src, size_t len, u32 file);

// Preprocesses `src`. Without an include handler every #include fails. On
// success *out holds the marked, preprocessed text and *files the file names
// (index 0 = fileName, then each included file as named, in order of first
// opening). On failure false, with one "file(line): error: text\n" per error
// appended to *errors.
bool FxPreprocess(const char* fileName, const char* src, size_t len, const FxDefine* defines, u32 defineCount,
                  IFxInclude* include, std::string* out, std::vector<std::string>* files, std::string* errors);
