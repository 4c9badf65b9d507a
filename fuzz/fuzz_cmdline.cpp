// Fuzz target of the command-line parser's outside input: the bytes of a
// response file (UTF-16 LE with byte-order mark, else UTF-8), decoded and
// parsed against a table with every argument type. "@" is replaced before
// the parse, so the input opens no files (reading and nesting response files
// is covered by the unit tests).
// Checks: the decoded text is terminated within its array; the error
// callback gets a known code and a terminated message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "Core/Basics/Error.h"
#include "Core/Basics/Str.h"
#include "Services/Cmd/Cmd.h"
#include "Services/Cmd/CmdFile.h"

namespace {

void Check(bool ok) {
    if (!ok)
        abort();
}

const CmdArgDef kDefs[] = {
    {CMD_ARG_FLAGGED | CMD_TYPE_INT, u"n", 10},
    {CMD_ARG_FLAGGED | CMD_TYPE_FLOAT, u"f", 11},
    {CMD_ARG_FLAGGED | CMD_TYPE_UNSIGNED, u"u", 12},
    {CMD_ARG_FLAGGED | CMD_TYPE_BOOL, u"a", 13},
    {CMD_ARG_FLAGGED | CMD_TYPE_BOOL | CMD_DEFAULT_ON, u"ab", 14},
    {CMD_ARG_FLAGGED | CMD_TYPE_BOOL | CMD_CASE_SENSITIVE, u"vx", 15},
    {CMD_ARG_FLAGGED | CMD_TYPE_BOOL, u"vy", 16},
    {CMD_ARG_FLAGGED | CMD_TYPE_STRING, u"s", 17},
    {CMD_ARG_OPTIONAL | CMD_TYPE_INT, nullptr, 2},
    {CMD_ARG_REQUIRED | CMD_TYPE_STRING, nullptr, 1},
};

u32 s_remainders;

void OnRemainder(const wchar* text, void*) {
    Check(text != nullptr);
    s_remainders += StrLen(text) ? 1 : 0;
}

int OnExtra(const wchar* argument, void*) {
    return StrLen(argument) & 1;
}

void OnError(const wchar* message, u32 code, const wchar*, const wchar*, void*) {
    Check(code <= CMD_ERROR_TOO_MANY);
    Check(message && StrLen(message) < 0x7fffffff);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ErrorStartup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536)
        return 0;
    TArray<wchar> text;
    CmdDecodeResponseText(data, u32(size), &text);
    Check(text.Count() >= 1 && text.Top() == 0);

    // "@" would open files named by the input: turn it into another unit.
    for (wchar& ch : text)
        if (ch == u'@')
            ch = u'%';

    CICmdParser* parser = nullptr;
    CmdParserCreate(u32(sizeof kDefs / sizeof kDefs[0]), kDefs, &parser);
    parser->Parse(OnRemainder, OnExtra, OnError, text.Ptr(), nullptr);
    (void)parser->GetStringById(1);
    (void)parser->GetString(u"s");
    (void)parser->GetIntById(2);
    parser->Release();
    return 0;
}
