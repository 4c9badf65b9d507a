// A table-driven parser for UTF-16 command lines.
//
// The caller describes its arguments in a table of CmdArgDef: named flags,
// matched after "-" or "/", and positional arguments, each typed as flag,
// float, integer, string or unsigned. It parses the process's command line
// or any text, then reads the values by name or by id.
//
// Grammar of a command line (tokens split at blank, tab, CR, LF, 0x1A and
// double quotes; a double quote opens a token that runs to the next one):
//   -name / /name           a flag, or a value-taking argument whose value
//                           follows as -n=v, -n:v, -nv or the next token
//   -abc                    several flags in one token (-a-b: a off, b toggled)
//   @path                   a response file: its tokens are parsed in place
//                           (UTF-16 LE with byte-order mark, else UTF-8);
//                           response files nest at most CMD_MAX_FILE_DEPTH deep
//   #                       ends the parse; the rest goes to the remainder
//                           callback
//   anything else           the next positional argument
//
// Errors never end the process: each is reported through the error callback
// (message, code, argument, value); codes 1, 3 and 4 fail the parse.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Core/Common/Thread.h"  // IRefCount

// Definition flags: bits 0-7 the kind.
constexpr u32 CMD_ARG_FLAGGED = 0;    // named; matched after "-" or "/"
constexpr u32 CMD_ARG_OPTIONAL = 1;   // positional, may be missing
constexpr u32 CMD_ARG_REQUIRED = 2;   // positional, must be given
constexpr u32 CMD_ARG_KIND_MASK = 0xff;
// Bits 8-15 the value type.
constexpr u32 CMD_TYPE_BOOL = 0x000;
constexpr u32 CMD_TYPE_FLOAT = 0x100;
constexpr u32 CMD_TYPE_INT = 0x200;
constexpr u32 CMD_TYPE_STRING = 0x300;
constexpr u32 CMD_TYPE_UNSIGNED = 0x400;
constexpr u32 CMD_TYPE_MASK = 0xff00;
// A flag whose value is 1 until given.
constexpr u32 CMD_DEFAULT_ON = 0x20000;
// The name is matched exactly; otherwise A-Z and a-z match each other.
constexpr u32 CMD_CASE_SENSITIVE = 0x1000000;

// Error codes passed to the error callback.
constexpr u32 CMD_ERROR_INVALID_ARGUMENT = 0;  // "Invalid argument: %s"
constexpr u32 CMD_ERROR_INVALID_FILE = 1;      // "Invalid file: %s"
constexpr u32 CMD_ERROR_INVALID_VALUE = 2;     // "Argument %s invalid value: %s"
constexpr u32 CMD_ERROR_TOO_FEW = 3;           // "Too few arguments"
constexpr u32 CMD_ERROR_TOO_MANY = 4;          // "Too many arguments: %s"

// Response files opened from response files: a deeper one fails the parse
// (code 1), so a file that names itself ends cleanly.
constexpr u32 CMD_MAX_FILE_DEPTH = 16;

struct CmdArgDef {
    u32 flags;
    const wchar* name;  // flagged arguments only; null for positional ones
    u32 id;
};

// One record per definition, in definition order.
struct CmdArg {
    u32 flags;
    const wchar* name;
    u32 id;
    union {
        u32 flag;
        float f;
        i32 i;
        u32 u;
        const wchar* str;
    } value;
    wchar* copy;     // the parser's copy of a string value, or null
    u32 nameLength;  // characters; 0 without a name
    u32 given;       // 1 once a parse stored a value
};

// remainder(text, user): the rest of the text after a lone "#".
typedef void (*FCmdRemainder)(const wchar* text, void* user);
// extra(argument, user): offered each positional argument beyond the
// defined ones; nonzero accepts (skips) it.
typedef int (*FCmdExtraArgument)(const wchar* argument, void* user);
// error(message, code, argument or null, value or null, user).
typedef void (*FCmdError)(const wchar* message, u32 code, const wchar* argument, const wchar* value,
                          void* user);

struct CmdParseContext;

// The parser engine behind CCmdParser: the definition table and the parse
// (reference counted, created with one reference).
class CICmdParser : public IRefCount {
public:
    CICmdParser(const CmdArgDef* defs, u32 count);
    CICmdParser(const CICmdParser&) = delete;
    CICmdParser& operator=(const CICmdParser&) = delete;

    void Release() override;
    void AddRef() override;
    u32 RefCount() const override;
    ~CICmdParser() override;

    // 1 on success, 0 on failure. With text null the process's command line
    // is parsed after its first token (the program's path). Callbacks may be
    // null. Values and given flags of an earlier parse are not reset.
    virtual int Parse(FCmdRemainder remainder, FCmdExtraArgument extra, FCmdError error, const wchar* text,
                      void* user);

    // By name: the flagged argument a command line with that text would
    // match. By id: the record with that id. Either must exist.
    virtual u32 GetFlag(const wchar* name);
    virtual u32 GetFlagById(u32 id);
    virtual float GetFloat(const wchar* name);
    virtual float GetFloatById(u32 id);
    virtual i32 GetInt(const wchar* name);
    virtual i32 GetIntById(u32 id);
    // Owned by the parser: valid until a later parse stores that argument or
    // the parser is destroyed.
    virtual const wchar* GetString(const wchar* name);
    virtual const wchar* GetStringById(u32 id);
    virtual u32 GetUnsigned(const wchar* name);
    virtual u32 GetUnsignedById(u32 id);
    // 1 when a parse stored a value, else 0.
    virtual u32 GetCount(const wchar* name);
    virtual u32 GetCountById(u32 id);

    // The record of an argument (tests and diagnostics).
    const CmdArg* FindByName(const wchar* name) const;
    const CmdArg* FindById(u32 id) const;

private:
    friend struct CmdParseContext;

    void Define(const CmdArgDef* defs, u32 count);
    const CmdArg& ByName(const wchar* name, u32 type) const;
    const CmdArg& ById(u32 id, u32 type) const;
    int MatchFlag(const wchar** pos, const wchar* end, int previous) const;
    void Store(CmdParseContext& ctx, u32 index, const wchar* text, u32 length);
    bool ParseFlagToken(CmdParseContext& ctx, const wchar* token, u32 length);
    int ParseText(CmdParseContext& ctx, const wchar* text);
    int ParseFile(CmdParseContext& ctx, const wchar* path);

    u32 m_refCount = 1;
    TArray<CmdArg> m_args;
    TArray<u32> m_idMap;
    u32 m_requiredCount = 0;
    TArray<u32> m_positional;
};

// Creates a parser with one reference for the caller.
void CmdParserCreate(u32 count, const CmdArgDef* defs, CICmdParser** parser);

// The caller-side object: holds one reference on its parser and routes the
// parser's callbacks to its virtual operations (which do nothing here).
class CCmdParser {
public:
    CCmdParser() = default;
    CCmdParser(const CCmdParser&) = delete;
    CCmdParser& operator=(const CCmdParser&) = delete;
    virtual ~CCmdParser();

    virtual void OnRemainder(const wchar* text);
    virtual void OnError(const wchar* message, u32 code, const wchar* argument, const wchar* value);
    // Nonzero accepts a positional argument beyond the defined ones.
    virtual int OnExtraArgument(const wchar* argument);

    void Init(const CmdArgDef* defs, u32 count);
    // Parses text, or the process's command line when text is null.
    int Parse(const wchar* text = nullptr);

    CICmdParser* GetParser() const { return m_parser; }

protected:
    CICmdParser* m_parser = nullptr;
};

// The simple form: `required` positional strings with ids 1..required, then
// `optional` positional strings with the following ids, then one
// case-insensitive flag (default off, id 0) per name of flagNames (null, or
// names each terminated, the list ended by an empty name).
class CCmdParserSimple : public CCmdParser {
public:
    CCmdParserSimple(u32 required, u32 optional, const wchar* flagNames);
};

// The process's command line as one UTF-16 text: its arguments (from
// /proc/self/cmdline) converted from UTF-8, an argument holding a delimiter
// (or empty) enclosed in double quotes, separated by blanks. The first token
// is the program's path.
void CmdGetProcessCommandLine(TArray<wchar>* text);
// The same from an argument vector (UTF-8 texts).
void CmdBuildCommandLine(int argc, const char* const* argv, TArray<wchar>* text);

// The program's own use: one required positional string, the start-script
// path, parsed with silent errors from text (or the process's command line
// when text is null). False when the parse fails (the path is missing, a
// response file cannot be read, a surplus argument) or when the path does not
// fit destChars units with its terminator; dest is then empty.
bool CmdParseStartScript(const wchar* text, wchar* dest, u32 destChars);
