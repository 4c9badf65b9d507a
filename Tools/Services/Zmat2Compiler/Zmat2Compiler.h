// The material compiler: an effect source file (the Direct3D 9 effect
// language, built by our effect framework on a hidden recording device)
// becomes a material file (Engine/Gr/Zmat/Zmat.h) with the chunks TOOL, GRMT
// and DX9S at their newest versions.
//
// Every failure is logged at Error severity (the effect framework's messages
// carry the file and line; the compiler's own name the file) and returns
// false; nothing reaches the output array then. No source ends the process.
// One compilation runs at a time (the caller's thread).
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"

// The caller's include callback: fills `out` with the bytes of the file
// `name` (as written in #include), or leaves it empty when there is none.
typedef void (*FZmatInclude)(const wchar* name, TArray<byte>* out);

// Registers the effect-language compiler with the effect framework (once,
// at start-up; later calls do nothing).
void Zmat2CompilerStartup();

// Compiles the effect file at `path` (read through the file layer). A file
// that cannot be opened gives false without a log line.
bool Zmat2CompilerCompileFile(const wchar* path, u32 debug, TArray<byte>* out, FZmatInclude include);

// Compiles `bytes`. `text` (may be null) is source text that is also
// preprocessed into the TOOL chunk; `path` names the source (messages,
// texture files) and must not be null. With `out`, the material file is
// appended to it on success.
bool Zmat2CompilerCompileMemory(u32 byteCount, const void* bytes, const char* text, const wchar* path, u32 debug,
                                TArray<byte>* out, FZmatInclude include);

// Texture-generation and texture-transform codes from their text forms
// ("normal_View_reflect", "0_perturb"); a text that does not parse is logged
// and gives 0.
// where: what the messages name first ("file(line): TexGen"), or null.
u32 Zmat2TexGenParse(const char* text, const char* where = nullptr);
u32 Zmat2TexTransParse(const char* text, const char* where = nullptr);
// The text form of a code (for messages), valid until sixteen more have been
// formatted.
const char* Zmat2TexGenToText(u32 code);
const char* Zmat2TexTransToText(u32 code);

// Vocabulary of editing tools.
constexpr u32 ZMAT2_FIXED_TEXOPS = 16;
const char* Zmat2FixedTexOpName(u32 op);
u32 Zmat2FixedTexOpFromName(const wchar* name);  // ZMAT2_FIXED_TEXOPS when none matches
const char* Zmat2TexGenVectorName(u32 vector);  // 0 to 7
const char* Zmat2SpaceName(u32 space);          // 0 to 3
// A fixed-function layer's coordinate source (a set >= 0, or -1, -2, -3) and
// transform index (-1 none) as a texture-generation code.
u32 Zmat2LayerTexGen(i32 texArray, i32 transform);
// Layer flags to text ("AddArg|ClampX") and back (words split at spaces and "|").
u32 Zmat2LayerFlagsFromText(const char* text);
void Zmat2LayerFlagsToText(u32 flags, char* dest, u32 destChars);
