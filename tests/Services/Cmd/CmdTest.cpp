// Sections:
// [SECTION] Fixture and helpers
// [SECTION] Parsing and matching
// [SECTION] The simple form and the program's own use
// [SECTION] Response files

#include "Services/Cmd/Cmd.h"
#include "Services/Cmd/CmdFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "Core/Basics/Path.h"
#include "Core/Basics/Str.h"
#include "Support/TestSupport.h"

// ---------------------------------------------------------------------------
// [SECTION] Fixture and helpers

namespace {

std::u16string U16(const char* utf8) { return TestWide(utf8); }
std::string U8(const wchar* text) { return TestUtf8(text); }

// Collects what the callbacks see.
struct Seen {
    // OnError appends to codes, messages, arguments and values together, so one index picks out
    // the same report in all four.
    std::vector<u32> codes;
    std::vector<std::string> messages;
    std::vector<std::string> arguments;
    std::vector<std::string> values;
    std::vector<std::string> extras;
    // Starts as a text no test passes in, so a callback that never ran can be told from one that
    // was handed an empty remainder.
    std::string remainder = "(none)";
    bool acceptExtra = false;

    // Joins the reports in call order as code:message;, for example "0:Invalid argument: q;4:Too
    // many arguments: -q;". An empty string means that no error was reported.
    std::string Errors() const {
        std::string all;
        for (std::size_t i = 0; i < codes.size(); ++i)
            all += std::to_string(codes[i]) + ":" + messages[i] + ";";
        return all;
    }
};

void OnRemainder(const wchar* text, void* user) {
    static_cast<Seen*>(user)->remainder = U8(text);
}

// The surplus token is recorded whether or not it is accepted. A zero result refuses it, which
// makes the parser report code 4 and stop; a nonzero result lets the parse go on to the next
// token.
int OnExtra(const wchar* argument, void* user) {
    Seen* seen = static_cast<Seen*>(user);
    seen->extras.push_back(U8(argument));
    return seen->acceptExtra;
}

void OnError(const wchar* message, u32 code, const wchar* argument, const wchar* value, void* user) {
    Seen* seen = static_cast<Seen*>(user);
    seen->codes.push_back(code);
    seen->messages.push_back(U8(message));
    seen->arguments.push_back(U8(argument));
    seen->values.push_back(U8(value));
}

// kDefs has nine entries, and twice that is 18, so these ids all stay below the point where lookup
// by id turns to searching. CmdIds covers the larger ones.
enum : u32 { ID_N = 10, ID_F = 11, ID_U = 12, ID_A = 13, ID_B = 14, ID_ON = 15, ID_S = 16, ID_P1 = 1, ID_P2 = 2 };

// A table with every type: n int, f float, u unsigned, a and b flags, "on"
// a flag that starts on, s a string; one required and one optional string.
const CmdArgDef kDefs[] = {
    {CMD_ARG_FLAGGED | CMD_TYPE_INT, u"n", ID_N},
    {CMD_ARG_FLAGGED | CMD_TYPE_FLOAT, u"f", ID_F},
    {CMD_ARG_FLAGGED | CMD_TYPE_UNSIGNED, u"u", ID_U},
    {CMD_ARG_FLAGGED | CMD_TYPE_BOOL, u"a", ID_A},
    {CMD_ARG_FLAGGED | CMD_TYPE_BOOL, u"b", ID_B},
    {CMD_ARG_FLAGGED | CMD_TYPE_BOOL | CMD_DEFAULT_ON, u"on", ID_ON},
    {CMD_ARG_FLAGGED | CMD_TYPE_STRING, u"s", ID_S},
    {CMD_ARG_OPTIONAL | CMD_TYPE_STRING, nullptr, ID_P2},
    {CMD_ARG_REQUIRED | CMD_TYPE_STRING, nullptr, ID_P1},
};

// Gives each test a parser over kDefs. Both the parser's values and m_seen live on across several
// Parse calls in one test, so assign a new Seen before checking the errors of a later parse on
// their own.
class CmdTest : public testing::Test {
protected:
    void SetUp() override { CmdParserCreate(u32(arrsize(kDefs)), kDefs, &m_parser); }
    void TearDown() override { m_parser->Release(); }

    // The converted text sits in a local so that its pointer stays valid for the whole call.
    // m_seen goes in as the user pointer, which the three callbacks cast back to Seen.
    int Parse(const char* text) {
        std::u16string wide = U16(text);
        return m_parser->Parse(OnRemainder, OnExtra, OnError, wide.c_str(), &m_seen);
    }
    // Works for flagged strings only; the positional ones have no name in kDefs and are read with
    // GetStringById.
    std::string Str(const wchar* name) { return U8(m_parser->GetString(name)); }

    CICmdParser* m_parser = nullptr;
    Seen m_seen;
};

// ---------------------------------------------------------------------------
// [SECTION] Parsing and matching

TEST_F(CmdTest, DefaultsBeforeAnyParse) {
    EXPECT_EQ(m_parser->GetIntById(ID_N), 0);
    EXPECT_EQ(m_parser->GetFloatById(ID_F), 0.0f);
    EXPECT_EQ(m_parser->GetUnsignedById(ID_U), 0u);
    EXPECT_EQ(m_parser->GetFlagById(ID_A), 0u);
    EXPECT_EQ(m_parser->GetFlagById(ID_ON), 1u);
    EXPECT_EQ(U8(m_parser->GetStringById(ID_S)), "");
    // The count is what separates a default from a given value: n reads 0 here, and would also
    // read 0 after "-n=0", but then with a count of 1.
    EXPECT_EQ(m_parser->GetCountById(ID_N), 0u);
}

TEST_F(CmdTest, QuotedPathIsOneTokenWithoutItsQuotes) {
    EXPECT_EQ(Parse("\"a b.py\" \"\""), 1) << m_seen.Errors();
    EXPECT_EQ(U8(m_parser->GetStringById(ID_P1)), "a b.py");
    // The first token fills the required string, so the empty one lands in the optional string.
    // Its value equals the default, and only the count shows that it was given.
    EXPECT_EQ(m_parser->GetCountById(ID_P2), 1u);  // an empty quoted token counts
    EXPECT_EQ(U8(m_parser->GetStringById(ID_P2)), "");
}

TEST_F(CmdTest, PositionalOrderIsRequiredThenOptional) {
    // kDefs lists the optional string ahead of the required one, yet "first" goes to the required
    // one: the kind decides before the table order does. The tab separates tokens just as a space
    // does.
    EXPECT_EQ(Parse("first\tsecond"), 1);
    EXPECT_EQ(U8(m_parser->GetStringById(ID_P1)), "first");
    EXPECT_EQ(U8(m_parser->GetStringById(ID_P2)), "second");
}

// Every way of giving a value stores the same value.
TEST_F(CmdTest, ValueForms) {
    for (const char* form : {"-n=5 p", "-n:5 p", "-n 5 p", "-n5 p", "/n=5 p", "p -N 5"}) {
        // A new parser for each form, since values outlive a parse and a 5 stored by an earlier
        // form would hide one that stored nothing. The p in each form fills the required string,
        // without which Parse would return 0.
        CICmdParser* parser;
        CmdParserCreate(u32(arrsize(kDefs)), kDefs, &parser);
        Seen seen;
        std::u16string text = U16(form);
        EXPECT_EQ(parser->Parse(OnRemainder, OnExtra, OnError, text.c_str(), &seen), 1) << form;
        EXPECT_EQ(parser->GetInt(u"n"), 5) << form;
        EXPECT_EQ(parser->GetCount(u"n"), 1u) << form;
        EXPECT_TRUE(seen.codes.empty()) << form << seen.Errors();
        parser->Release();
    }
}

TEST_F(CmdTest, TypedValues) {
    EXPECT_EQ(Parse("-f=2.5 -u=0x10 -s=text x"), 1) << m_seen.Errors();
    EXPECT_EQ(m_parser->GetFloat(u"f"), 2.5f);
    EXPECT_EQ(m_parser->GetUnsigned(u"u"), 16u);
    EXPECT_EQ(Str(u"s"), "text");
    // The dash inside "-n=-7" belongs to the value and does not start another flag. 4294967295 is
    // the largest 32-bit unsigned value, which a signed conversion could not hold.
    EXPECT_EQ(Parse("-n=-7 -u=4294967295 x"), 1);
    EXPECT_EQ(m_parser->GetInt(u"n"), -7);
    EXPECT_EQ(m_parser->GetUnsigned(u"u"), 4294967295u);
    // A repeated argument is no error and the last one wins: 010 is octal and gives 8, then 0x1F
    // replaces it with 31.
    EXPECT_EQ(Parse("-n=010 -n=0x1F x"), 1);  // the prefix decides the base
    EXPECT_EQ(m_parser->GetInt(u"n"), 31);
    EXPECT_EQ(Parse("-n=010 x"), 1);
    EXPECT_EQ(m_parser->GetInt(u"n"), 8);
    EXPECT_TRUE(m_seen.codes.empty()) << m_seen.Errors();
}

TEST_F(CmdTest, BadValueStoresWhatConvertedAndReportsCode2) {
    // A bad value does not end the parse: the leading digits of "12abc" are stored as 12, the
    // error is reported, and x still fills the required string, so the result is 1.
    EXPECT_EQ(Parse("-n=12abc x"), 1);
    EXPECT_EQ(m_parser->GetInt(u"n"), 12);
    ASSERT_EQ(m_seen.codes.size(), 1u);
    EXPECT_EQ(m_seen.codes[0], CMD_ERROR_INVALID_VALUE);
    EXPECT_EQ(m_seen.messages[0], "Argument n invalid value: 12abc");
    EXPECT_EQ(m_seen.arguments[0], "n");
    EXPECT_EQ(m_seen.values[0], "12abc");
}

// Flag tokens: {text, a, b, on} after one parse of "x text".
struct FlagCase {
    const char* text;
    // Expected values after the parse. a and b start at 0 and on starts at 1, so a row that leaves
    // on alone expects 1 there.
    u32 a, b, on;
    const char* errors;
};

TEST_F(CmdTest, Flags) {
    // A bare flag moves away from its starting value, so a goes from 0 to 1 and on goes from 1 to
    // 0, while a trailing + or - gives 1 or 0 whatever the start. An empty value as in "-a=" acts
    // like the bare flag, but "-a=x" is reported and a reads 0.
    const FlagCase cases[] = {
        {"-a", 1, 0, 1, ""},
        {"-on", 0, 0, 0, ""},      // a flag that starts on turns off
        {"-a+ -on+", 1, 0, 1, ""},
        {"-a- -on-", 0, 0, 0, ""},
        {"-ab", 1, 1, 1, ""},      // single-letter flags in one token
        {"-a-b", 0, 1, 1, ""},     // a off, b toggled
        {"/a/b", 1, 1, 1, ""},
        {"-A", 1, 0, 1, ""},       // case-insensitive by default
        {"-a=x", 0, 0, 1, "2:Argument a invalid value: x;"},
        {"-a=", 1, 0, 1, ""},
        {"-", 0, 0, 1, ""},        // a lone "-" is an empty flag token
    };
    for (const FlagCase& c : cases) {
        CICmdParser* parser;
        CmdParserCreate(u32(arrsize(kDefs)), kDefs, &parser);
        Seen seen;
        // The leading x fills the required string, so the result is 1 even for the row that
        // reports a bad value.
        std::u16string text = U16((std::string("x ") + c.text).c_str());
        EXPECT_EQ(parser->Parse(OnRemainder, OnExtra, OnError, text.c_str(), &seen), 1) << c.text;
        EXPECT_EQ(parser->GetFlag(u"a"), c.a) << c.text;
        EXPECT_EQ(parser->GetFlag(u"b"), c.b) << c.text;
        EXPECT_EQ(parser->GetFlag(u"on"), c.on) << c.text;
        EXPECT_EQ(seen.Errors(), c.errors) << c.text;
        parser->Release();
    }
}

TEST(CmdMatch, LongestNameWinsAndSiblingsChain) {
    const CmdArgDef defs[] = {
        {CMD_ARG_FLAGGED | CMD_TYPE_BOOL, u"v", 1},
        {CMD_ARG_FLAGGED | CMD_TYPE_BOOL, u"verbose", 2},
        {CMD_ARG_FLAGGED | CMD_TYPE_BOOL, u"vx", 3},
        {CMD_ARG_FLAGGED | CMD_TYPE_BOOL, u"vy", 4},
        {CMD_ARG_FLAGGED | CMD_TYPE_BOOL | CMD_CASE_SENSITIVE, u"Q", 5},
        {CMD_ARG_FLAGGED | CMD_TYPE_INT, u"vn", 6},
    };
    struct Case {
        const char* text;
        u32 v, verbose, vx, vy, q;
        i32 vn;
        const char* errors;
    };
    // In "-vxy" the longest name vx is taken before v, and the y left over is tried behind the
    // shared v, which finds vy. In "-vz" v matches and keeps its effect, then z is reported and
    // the whole token is offered as a positional argument; this table has none, so code 4 follows.
    const Case cases[] = {
        {"-verbose", 0, 1, 0, 0, 0, 0, ""},
        {"-v", 1, 0, 0, 0, 0, 0, ""},
        {"-vxy", 0, 0, 1, 1, 0, 0, ""},     // vx, then y after the shared "v"
        {"-vxyv", 1, 0, 1, 1, 0, 0, ""},
        {"-vxn3", 0, 0, 1, 0, 0, 3, ""},    // a value-taking sibling takes the rest
        {"-Q", 0, 0, 0, 0, 1, 0, ""},
        {"-q", 0, 0, 0, 0, 0, 0, "0:Invalid argument: q;4:Too many arguments: -q;"},
        {"-vz", 1, 0, 0, 0, 0, 0, "0:Invalid argument: z;4:Too many arguments: -vz;"},
    };
    for (const Case& c : cases) {
        CICmdParser* parser;
        CmdParserCreate(u32(arrsize(defs)), defs, &parser);
        Seen seen;
        std::u16string text = U16(c.text);
        parser->Parse(OnRemainder, OnExtra, OnError, text.c_str(), &seen);
        EXPECT_EQ(parser->GetFlagById(1), c.v) << c.text;
        EXPECT_EQ(parser->GetFlagById(2), c.verbose) << c.text;
        EXPECT_EQ(parser->GetFlagById(3), c.vx) << c.text;
        EXPECT_EQ(parser->GetFlagById(4), c.vy) << c.text;
        EXPECT_EQ(parser->GetFlagById(5), c.q) << c.text;
        EXPECT_EQ(parser->GetIntById(6), c.vn) << c.text;
        EXPECT_EQ(seen.Errors(), c.errors) << c.text;
        parser->Release();
    }
    // Getters by name match as the command line does.
    CICmdParser* parser;
    CmdParserCreate(u32(arrsize(defs)), defs, &parser);
    EXPECT_EQ(parser->FindByName(u"VERBOSE")->id, 2u);
    EXPECT_EQ(parser->FindByName(u"vx")->id, 3u);
    // Q is marked case-sensitive, so q does not find it, while VERBOSE finds verbose. A name
    // without a match gives null here, where a getter such as GetInt asserts.
    EXPECT_EQ(parser->FindByName(u"q"), nullptr);
    EXPECT_EQ(parser->FindByName(u"zzz"), nullptr);
    parser->Release();
}

TEST_F(CmdTest, UnknownFlagTokenBecomesPositional) {
    // No flag is called 5, so code 0 is reported without the dash, and then the whole token "-5"
    // is offered as a positional argument. It fills the required string, which is why the parse
    // still succeeds.
    EXPECT_EQ(Parse("-5"), 1);
    EXPECT_EQ(m_seen.Errors(), "0:Invalid argument: 5;");
    EXPECT_EQ(m_seen.arguments[0], "5");
    EXPECT_EQ(m_seen.values[0], "(null)");
    EXPECT_EQ(U8(m_parser->GetStringById(ID_P1)), "-5");
    // A Linux absolute path is a positional argument, not a flag.
    EXPECT_EQ(Parse("/home/user/start.py"), 1);
    // Positional filling starts over with each Parse, so the path replaces the "-5" stored by the
    // call before.
    EXPECT_EQ(U8(m_parser->GetStringById(ID_P1)), "/home/user/start.py");
}

TEST_F(CmdTest, PendingValueAtTheEndStaysPending) {
    // A flag still waiting for its value when the text ends is neither an error nor a given
    // argument: nothing is reported and its count stays 0.
    EXPECT_EQ(Parse("x -n"), 1);
    EXPECT_EQ(m_parser->GetCount(u"n"), 0u);
    EXPECT_TRUE(m_seen.codes.empty());
}

TEST_F(CmdTest, EndMarkerHandsOnTheRest) {
    // The blanks right after the marker are skipped; from there the text is handed on as it
    // stands, with its double space and quotes. The -a in it is never parsed, so the flag stays 0.
    EXPECT_EQ(Parse("x # \t rest  -a \"q\""), 1);
    EXPECT_EQ(m_seen.remainder, "rest  -a \"q\"");
    EXPECT_EQ(m_parser->GetFlag(u"a"), 0u);
    // "#" followed by more characters is an ordinary token.
    EXPECT_EQ(Parse("#x"), 1);
    EXPECT_EQ(U8(m_parser->GetStringById(ID_P1)), "#x");
    // With nothing after it, the remainder is empty.
    EXPECT_EQ(Parse("x #"), 1);
    // The last remainder recorded was the long one from the first parse, so an empty text here
    // shows that the callback ran again.
    EXPECT_EQ(m_seen.remainder, "");
}

TEST_F(CmdTest, EndMarkerBeforeRequiredArgumentFails) {
    // Text behind the marker does not count as a positional argument. It is still handed to the
    // remainder callback, although the parse then fails because the required string was never
    // filled.
    EXPECT_EQ(Parse("# x"), 0);
    EXPECT_EQ(m_seen.remainder, "x");
    EXPECT_EQ(m_seen.Errors(), "3:Too few arguments;");
}

TEST_F(CmdTest, TooManyAndTooFew) {
    // a and b take the two positional slots and c is the first surplus token. OnExtra refuses it,
    // so d is never reached and only one error is reported.
    EXPECT_EQ(Parse("a b c d"), 0);
    EXPECT_EQ(m_seen.Errors(), "4:Too many arguments: c;");  // the parse stops at the first surplus
    EXPECT_EQ(m_seen.arguments[0], "c");
    EXPECT_EQ(m_seen.values[0], "(null)");
    // The callbacks only append, so without a new Seen the next check would also find the error
    // about c.
    m_seen = Seen();
    EXPECT_EQ(Parse("-a"), 0);
    EXPECT_EQ(m_seen.Errors(), "3:Too few arguments;");
    EXPECT_EQ(m_seen.arguments[0], "(null)");
    EXPECT_EQ(m_seen.values[0], "(null)");
    // An extra-argument callback that accepts surplus tokens.
    m_seen = Seen();
    m_seen.acceptExtra = true;
    EXPECT_EQ(Parse("a b c d"), 1);
    EXPECT_EQ(m_seen.extras, (std::vector<std::string>{"c", "d"}));
    // Without an error callback the failure is silent.
    std::u16string text = U16("a b c");
    // A null extra callback counts as a refusal: c is surplus and the result is 0, just as with a
    // callback that returns 0.
    EXPECT_EQ(m_parser->Parse(nullptr, nullptr, nullptr, text.c_str(), nullptr), 0);
}

TEST_F(CmdTest, StringValueReplacedAndNotResetByLaterParse) {
    EXPECT_EQ(Parse("-s=one x"), 1);
    // Compared before the next Parse and not used afterwards, since that call replaces the string
    // it was read from.
    const wchar* first = m_parser->GetString(u"s");
    EXPECT_EQ(U8(first), "one");
    EXPECT_EQ(Parse("-s two x"), 1);
    EXPECT_EQ(Str(u"s"), "two");
    EXPECT_EQ(Parse("x"), 1);  // not given this time: kept
    EXPECT_EQ(Str(u"s"), "two");
    // s was given in two of the three parses, yet the count is 1: it does not add up over calls,
    // nor does it fall to 0 when a parse leaves the argument out.
    EXPECT_EQ(m_parser->GetCount(u"s"), 1u);
}

TEST(CmdIds, MapAndSearch) {
    // Ids past twice the definition count are found by search; a repeated id
    // maps to the later definition.
    const CmdArgDef defs[] = {
        {CMD_ARG_FLAGGED | CMD_TYPE_INT, u"a", 1},
        {CMD_ARG_FLAGGED | CMD_TYPE_INT, u"b", 1000},
        {CMD_ARG_FLAGGED | CMD_TYPE_INT, u"c", 1},
        {CMD_ARG_FLAGGED | CMD_TYPE_INT, u"d", 0xffffffffu},
    };
    // Four definitions put the limit at 8, so id 1 goes through the map while 1000 and 0xffffffff
    // are searched for. Both a and c use id 1, and reading it gives 3, the value of c.
    CICmdParser* parser;
    CmdParserCreate(u32(arrsize(defs)), defs, &parser);
    EXPECT_EQ(parser->Parse(nullptr, nullptr, nullptr, u"-a=1 -b=2 -c=3 -d=4", nullptr), 1);
    EXPECT_EQ(parser->GetIntById(1), 3);
    EXPECT_EQ(parser->GetIntById(1000), 2);
    EXPECT_EQ(parser->GetIntById(0xffffffffu), 4);
    EXPECT_EQ(parser->FindById(0), nullptr);
    // Id 2 lies within the mapped range and 999 beyond it, so both ways of looking up must give
    // null for an id that no definition uses.
    EXPECT_EQ(parser->FindById(2), nullptr);
    EXPECT_EQ(parser->FindById(999), nullptr);
    EXPECT_EQ(parser->RefCount(), 1u);
    parser->AddRef();
    EXPECT_EQ(parser->RefCount(), 2u);
    // Two releases, one for the reference from CmdParserCreate and one for the AddRef above.
    parser->Release();
    parser->Release();
}

TEST(CmdContract, DefinitionAndLookupChecks) {
    const CmdArgDef named[] = {{CMD_ARG_REQUIRED | CMD_TYPE_STRING, u"x", 1}};
    CICmdParser* parser = nullptr;
    // A positional argument must not have a name. The expected text is matched as a pattern, which
    // is why its bars and brackets are escaped.
    EXPECT_ENGINE_ASSERT(CmdParserCreate(1, named, &parser), "flagged \\|\\| !def\\[loop\\].name");
    const CmdArgDef badType[] = {{CMD_ARG_FLAGGED | 0x500, u"x", 1}};
    EXPECT_ENGINE_ASSERT(CmdParserCreate(1, badType, &parser), "No valid case for switch variable 'argType'");
    const CmdArgDef one[] = {{CMD_ARG_FLAGGED | CMD_TYPE_INT, u"x", 1}};
    CmdParserCreate(1, one, &parser);
    // The getters need an argument that exists and assert when there is none, so an id or name
    // that may be absent has to go through FindById or FindByName first.
    EXPECT_ENGINE_ASSERT(parser->GetIntById(2), "arg");
    EXPECT_ENGINE_ASSERT(parser->GetInt(u"y"), "arg");
    parser->Release();
}

// ---------------------------------------------------------------------------
// [SECTION] The simple form and the program's own use

struct SimpleProbe : CCmdParserSimple {
    // Asks for one required string, one optional string and two flags. The flag names form a list
    // in which each ends with a zero; the literal's own terminator adds the empty name that closes
    // it.
    SimpleProbe() : CCmdParserSimple(1, 1, u"quiet\0Fast\0") {}
    void OnError(const wchar* message, u32, const wchar*, const wchar*) override { errors += U8(message) + ";"; }
    void OnRemainder(const wchar* text) override { remainder = U8(text); }
    std::string errors;
    std::string remainder;
};

TEST(CmdSimple, DefinesStringsThenFlags) {
    SimpleProbe probe;
    CICmdParser* parser = probe.GetParser();
    // The flag between the strings takes no positional slot, so "two" is still the second string
    // and "three" is surplus. The parse fails there, but what was stored before that point can
    // still be read.
    EXPECT_EQ(probe.Parse(u"one -FAST two three"), 0);
    EXPECT_EQ(U8(parser->GetStringById(1)), "one");
    EXPECT_EQ(U8(parser->GetStringById(2)), "two");
    EXPECT_EQ(parser->GetFlag(u"fast"), 1u);
    EXPECT_EQ(parser->GetFlag(u"quiet"), 0u);
    // Strings get the ids 1 and 2 in order, while this flag has id 0, so flags are read by name.
    EXPECT_EQ(parser->FindByName(u"quiet")->id, 0u);
    EXPECT_EQ(probe.errors, "Too many arguments: three;");
    EXPECT_EQ(probe.Parse(u"a # b"), 1);
    EXPECT_EQ(probe.remainder, "b");
}

TEST(CmdStartScript, OneRequiredPath) {
    wchar path[PATH_MAX_CHARS];
    EXPECT_TRUE(CmdParseStartScript(u"\"my scripts/start.py\"", path, PATH_MAX_CHARS));
    EXPECT_EQ(U8(path), "my scripts/start.py");
    // Missing: the parse fails (silently) and the destination is empty.
    path[0] = u'x';
    // The x written just before makes sure that the empty result comes from this call and not from
    // the earlier contents of the buffer.
    EXPECT_FALSE(CmdParseStartScript(u"", path, PATH_MAX_CHARS));
    EXPECT_EQ(path[0], 0);
    // The path stands behind the end marker, so it counts as remainder and the required argument
    // is missing.
    EXPECT_FALSE(CmdParseStartScript(u"  # start.py", path, PATH_MAX_CHARS));
    EXPECT_FALSE(CmdParseStartScript(u"a.py b.py", path, PATH_MAX_CHARS));
    // At most 260 units with the terminator: a longer path is refused, not cut.
    std::u16string longest(PATH_MAX_CHARS - 1, u'p');
    // 259 units and the terminator fill the 260 exactly. One unit more would need 261, and then
    // the call fails and leaves the destination empty.
    EXPECT_TRUE(CmdParseStartScript(longest.c_str(), path, PATH_MAX_CHARS));
    EXPECT_EQ(StrLen(path), PATH_MAX_CHARS - 1);
    std::u16string tooLong(PATH_MAX_CHARS, u'p');
    EXPECT_FALSE(CmdParseStartScript(tooLong.c_str(), path, PATH_MAX_CHARS));
    EXPECT_EQ(path[0], 0);
}

TEST(CmdProcessLine, ArgumentsQuotedWhereNeeded) {
    const char* argv[] = {"/opt/zx/zentorix", "a b.py", "", "-x", "\xc3\xa9t\xc3\xa9"};
    TArray<wchar> line;
    // An argument with a space, or an empty one, has to be quoted: unquoted, "a b.py" would parse
    // as two tokens and the empty one would vanish. The others go in unchanged.
    CmdBuildCommandLine(5, argv, &line);
    EXPECT_EQ(U8(line.Ptr()), "/opt/zx/zentorix \"a b.py\" \"\" -x \xc3\xa9t\xc3\xa9");

    // The process's own line: the program's path first, then this test's
    // arguments, each of them offered as a positional argument.
    TArray<char> raw;
    ASSERT_TRUE(CmdReadProcessArguments(&raw));
    // Each argument in the raw block ends with a zero byte, so counting the zeros counts the
    // arguments, the program's path among them.
    u32 args = 0;
    for (char ch : raw)
        args += ch == 0;
    CICmdParser* parser;
    CmdParserCreate(0, nullptr, &parser);
    Seen seen;
    seen.acceptExtra = true;
    // A null text makes Parse read the process's own command line. The parser has no definitions,
    // so each token ends up as a surplus one; an unknown flag gets there too, after an error
    // report. The program's path is skipped, hence args - 1.
    EXPECT_EQ(parser->Parse(OnRemainder, OnExtra, OnError, nullptr, &seen), 1);
    EXPECT_EQ(seen.extras.size(), std::size_t(args - 1));
    parser->Release();
}

// ---------------------------------------------------------------------------
// [SECTION] Response files

class CmdFileTest : public CmdTest {
protected:
    void SetUp() override {
        CmdTest::SetUp();
        // mkdtemp replaces the X characters in place, so this has to be a writable array, and the
        // name is valid only after the call.
        char pattern[] = "/tmp/zx-cmd-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so the files go first. A file written twice is
        // listed twice; the second unlink fails and its result is ignored.
        for (const std::string& file : m_files)
            unlink(file.c_str());
        rmdir(m_dir.c_str());
        CmdTest::TearDown();
    }
    // Writing to a name that exists replaces the old contents, which lets a test reuse its file
    // names. The full path is returned, ready to be put behind an @.
    std::string Write(const char* name, const std::string& bytes) {
        std::string path = m_dir + "/" + name;
        FILE* f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        m_files.push_back(path);
        return path;
    }
    // Writes the low byte of each unit first, so U+00E9 becomes e9 00, with ff fe in front when a
    // mark is wanted.
    static std::string Utf16Le(const char* utf8, bool bom) {
        std::u16string wide = U16(utf8);
        std::string bytes = bom ? "\xff\xfe" : "";
        for (char16_t ch : wide) {
            bytes += char(ch & 0xff);
            bytes += char(ch >> 8);
        }
        return bytes;
    }
    std::string m_dir;
    std::vector<std::string> m_files;
};

TEST_F(CmdFileTest, Utf16WithByteOrderMark) {
    std::string file = Write("args.rsp", Utf16Le("-n=42\r\n\"\xc3\xa9 x.py\"", true));
    EXPECT_EQ(Parse(("@" + file).c_str()), 1) << m_seen.Errors();
    EXPECT_EQ(m_parser->GetInt(u"n"), 42);
    EXPECT_EQ(U8(m_parser->GetStringById(ID_P1)), "\xc3\xa9 x.py");
}

TEST_F(CmdFileTest, Utf8WithAndWithoutByteOrderMark) {
    for (const char* prefix : {"", "\xef\xbb\xbf"}) {
        std::string file = Write("u8.rsp", std::string(prefix) + "-a \xe4\xb8\xad.py -s:\xc3\xa9");
        m_seen = Seen();
        EXPECT_EQ(Parse(("-n 1 @" + file + " second").c_str()), 1) << m_seen.Errors();
        EXPECT_EQ(m_parser->GetFlag(u"a"), 1u);
        EXPECT_EQ(U8(m_parser->GetStringById(ID_P1)), "\xe4\xb8\xad.py");
        EXPECT_EQ(U8(m_parser->GetStringById(ID_P2)), "second");  // the count carries over
        EXPECT_EQ(Str(u"s"), "\xc3\xa9");
        EXPECT_TRUE(m_seen.codes.empty()) << m_seen.Errors();
        m_parser->Release();  // fresh values for the next round
        // The new parser takes the place of the one from SetUp, so TearDown releases this one.
        CmdParserCreate(u32(arrsize(kDefs)), kDefs, &m_parser);
    }
}

TEST_F(CmdFileTest, PendingValueCarriesAcrossTheFile) {
    // The file ends while -n waits for its value. The first token after the file name is therefore
    // taken as that value and not as a second positional argument.
    std::string file = Write("tail.rsp", "x -n");
    EXPECT_EQ(Parse(("@" + file + " 9").c_str()), 1);
    EXPECT_EQ(m_parser->GetInt(u"n"), 9);
}

TEST_F(CmdFileTest, MissingFileFailsWithCode1) {
    std::string missing = m_dir + "/none.rsp";
    EXPECT_EQ(Parse(("x @" + missing + " -a").c_str()), 0);
    EXPECT_EQ(m_seen.Errors(), "1:Invalid file: " + missing + ";");
    EXPECT_EQ(m_seen.arguments[0], missing);
    EXPECT_EQ(m_parser->GetFlag(u"a"), 0u);  // the parse stopped there
    m_seen = Seen();
    // Linux lets a directory be opened for reading, so a successful open alone does not prove that
    // there is a file to read.
    EXPECT_EQ(Parse(("x @" + m_dir).c_str()), 0);  // a directory is no response file
    EXPECT_EQ(m_seen.codes, std::vector<u32>{CMD_ERROR_INVALID_FILE});
}

// A file that names itself ends at the depth limit with one clean failure.
TEST_F(CmdFileTest, SelfIncludingFileFailsCleanly) {
    std::string self = m_dir + "/self.rsp";
    Write("self.rsp", "-a @" + self);
    EXPECT_EQ(Parse(("x @" + self).c_str()), 0);
    // Only the innermost level reports the failure. The levels above it stop without adding a
    // report of their own, and x has already filled the required string, so no code 3 follows.
    EXPECT_EQ(m_seen.Errors(), "1:Invalid file: " + self + ";");
    EXPECT_EQ(m_parser->GetFlag(u"a"), 1u);  // the 16 files read before the limit
}

TEST_F(CmdFileTest, SixteenLevelsNestWhileSeventeenFail) {
    // f1 names f2 ... f(n-1) names fn; fn holds the required argument.
    auto chain = [&](u32 levels) {
        for (u32 level = 1; level <= levels; ++level) {
            std::string name = "f" + std::to_string(level);
            std::string next = m_dir + "/f" + std::to_string(level + 1);
            Write(name.c_str(), level < levels ? "@" + next : "deep.py");
        }
        return m_dir + "/f1";
    };
    EXPECT_EQ(Parse(("@" + chain(CMD_MAX_FILE_DEPTH)).c_str()), 1) << m_seen.Errors();
    EXPECT_EQ(U8(m_parser->GetStringById(ID_P1)), "deep.py");
    m_seen = Seen();
    // Writes f1 to f17 over the files of the first chain: f16 held the argument before and now
    // names f17. That one lies one level past the limit, so it is the file named in the error.
    std::string first = chain(CMD_MAX_FILE_DEPTH + 1);
    EXPECT_EQ(Parse(("@" + first).c_str()), 0);
    EXPECT_EQ(m_seen.Errors(), "1:Invalid file: " + m_dir + "/f17;");
}

// An odd number of bytes after the mark: the last byte is dropped and
// nothing past the file's bytes is read (ASan checks the exact-size block).
TEST_F(CmdFileTest, OddLengthUtf16) {
    // Seven bytes: the mark ff fe, then 61 00 and 62 00, then a single 63 that makes no full unit.
    // Decoding gives a, b and the terminator, a count of 3.
    std::string bytes = Utf16Le("ab", true) + "c";
    byte* exact = static_cast<byte*>(std::malloc(bytes.size()));
    std::memcpy(exact, bytes.data(), bytes.size());
    TArray<wchar> text;
    CmdDecodeResponseText(exact, u32(bytes.size()), &text);
    std::free(exact);
    EXPECT_EQ(U8(text.Ptr()), "ab");
    EXPECT_EQ(text.Count(), 3u);

    std::string file = Write("odd.rsp", bytes);
    EXPECT_EQ(Parse(("@" + file).c_str()), 1);
    EXPECT_EQ(U8(m_parser->GetStringById(ID_P1)), "ab");
}

TEST(CmdDecode, EdgeCases) {
    TArray<wchar> text;
    // Null with a length of 0 is valid input and still gives a terminated text. The same array is
    // passed to each call below without being cleared, and the counts of 1 show that decoding
    // replaces its contents.
    CmdDecodeResponseText(nullptr, 0, &text);
    EXPECT_EQ(text.Count(), 1u);
    EXPECT_EQ(text[0], 0);
    const byte bomOnly[] = {0xff, 0xfe};
    CmdDecodeResponseText(bomOnly, 2, &text);
    EXPECT_EQ(text.Count(), 1u);
    const byte bomAndHalf[] = {0xff, 0xfe, 0x41};
    CmdDecodeResponseText(bomAndHalf, 3, &text);
    EXPECT_EQ(text.Count(), 1u);
    // One byte that looks like half a mark is UTF-8 text.
    const byte single[] = {0xff};
    CmdDecodeResponseText(single, 1, &text);
    // A lone 0xff is not valid UTF-8, so only the terminator is checked, not what comes before it.
    EXPECT_EQ(text.Top(), 0);
    // A zero unit ends the text.
    const byte inner[] = {0xff, 0xfe, 'a', 0, 0, 0, 'b', 0};
    // Behind the mark the units are a, 0 and b; read as a terminated string, only a remains.
    CmdDecodeResponseText(inner, 8, &text);
    EXPECT_EQ(U8(text.Ptr()), "a");
}

}  // namespace
