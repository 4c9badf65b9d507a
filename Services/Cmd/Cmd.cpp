// The command-line parser: definitions, token grammar, flag matching, typed
// values, response files and the "#" end marker.
//
// Sections:
// [SECTION] Helpers
// [SECTION] Parse state
// [SECTION] Definition and life cycle
// [SECTION] Lookup
// [SECTION] Parsing
// [SECTION] The process's command line
// [SECTION] Caller-side objects
#include "Services/Cmd/Cmd.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"
#include "Core/Basics/StrFmt.h"
#include "Services/Cmd/CmdFile.h"

// ---------------------------------------------------------------------------
// [SECTION] Helpers

namespace {

// Tokens of a command line.
constexpr wchar CMD_DELIMITERS[] = u" \"\t\r\n\x1a";
// Names inside a flag token.
constexpr wchar CMD_NAME_DELIMITERS[] = u" \"\t\r\n\x1a-/=:+";
// Shared default for string values. It is not heap memory, so it goes only into value.str, never
// into CmdArg::copy, which gets freed.
constexpr wchar EMPTY_TEXT[] = u"";

// These are the units of CMD_DELIMITERS without the double quote, and the two must stay in step.
// The quote is left out so that skipping blanks before a remainder does not swallow the quote
// opening its first token.
inline bool IsBlank(wchar ch) {
    return ch == u' ' || ch == u'\t' || ch == u'\r' || ch == u'\n' || ch == 0x1a;
}

inline bool IsCmdDelimiter(wchar ch) {
    return IsBlank(ch) || ch == u'"';
}

// Kind and type share one flags word: CMD_ARG_OPTIONAL | CMD_TYPE_INT is 0x201, which splits into
// kind 1 and type 0x200.
inline u32 ArgKind(u32 flags) { return flags & CMD_ARG_KIND_MASK; }
inline u32 ArgType(u32 flags) { return flags & CMD_TYPE_MASK; }

inline wchar FoldAscii(wchar ch) {
    return (ch >= u'A' && ch <= u'Z') ? wchar(ch + 32) : ch;
}

// n units of a and b equal, exactly or with A-Z and a-z matching each other.
bool UnitsEqual(const wchar* a, const wchar* b, u32 n, bool caseSensitive) {
    // Reads n units of both texts without looking for a terminator, so callers check both lengths
    // first. FoldAscii moves only A-Z, so any other letter matches just itself.
    for (u32 i = 0; i < n; ++i) {
        if (caseSensitive ? a[i] != b[i] : FoldAscii(a[i]) != FoldAscii(b[i]))
            return false;
    }
    return true;
}

// A terminated heap copy of n units.
wchar* CopyUnits(const wchar* text, u32 length) {
    std::size_t bytes;
    // The length is widened before the + 1, so the terminator cannot wrap the u32. Length 0 is
    // valid and gives a lone terminator.
    if (!MemMulSize(std::size_t(length) + 1, sizeof(wchar), &bytes))
        FATAL("command-line token too long");
    wchar* copy = static_cast<wchar*>(MEMALLOC(bytes));
    MemCopy(copy, text, std::size_t(length) * sizeof(wchar));
    copy[length] = 0;
    return copy;
}

// A small owner of a heap copy.
struct TextCopy {
    // Tokens are spans inside a longer text and have no terminator of their own, hence these
    // copies. Whoever takes the buffer over must set text to null, as Store does for strings, or
    // the destructor frees it a second time.
    wchar* text;
    TextCopy(const wchar* src, u32 length) : text(CopyUnits(src, length)) {}
    ~TextCopy() { MemFree(text); }
    TextCopy(const TextCopy&) = delete;
    TextCopy& operator=(const TextCopy&) = delete;
};

}  // namespace

// ---------------------------------------------------------------------------
// [SECTION] Parse state

// The state of one Parse: the callbacks, the user value, the pending flag and
// the positional count, shared by the response files it opens.
struct CmdParseContext {
    FCmdRemainder remainder;
    FCmdExtraArgument extra;
    FCmdError error;
    void* user;
    // Set by ParseFlagToken and consumed by ParseText. As response files share the context, a file
    // ending in "-n" takes its value from the token after the "@path" that opened it.
    int pending;           // record whose value is the next token, or -1
    u32 positionalTaken;
    u32 fileDepth;         // response files open

    void Report(u32 code, const wchar* argument, const wchar* value);
};

void CmdParseContext::Report(u32 code, const wchar* argument, const wchar* value) {
    if (!error)
        return;
    const wchar* format = nullptr;
    switch (code) {
    case CMD_ERROR_INVALID_ARGUMENT: format = u"Invalid argument: %s"; break;
    case CMD_ERROR_INVALID_FILE: format = u"Invalid file: %s"; break;
    case CMD_ERROR_INVALID_VALUE: format = u"Argument %s invalid value: %s"; break;
    case CMD_ERROR_TOO_FEW: format = u"Too few arguments"; break;
    case CMD_ERROR_TOO_MANY: format = u"Too many arguments: %s"; break;
    NO_DEFAULT_CASE(errorCode);
    }
    // The 256 units cover the fixed wording and the terminator; the two lengths cover what
    // replaces the %s fields.
    u64 chars = 256u + (argument ? StrLen(argument) : 0u) + (value ? StrLen(value) : 0u);
    std::size_t bytes;
    if (!MemMulSize(std::size_t(chars), sizeof(wchar), &bytes))
        FATAL("command-line message too long");
    wchar* message = static_cast<wchar*>(MEMALLOC(bytes));
    const wchar* a = argument ? argument : EMPTY_TEXT;
    const wchar* v = value ? value : EMPTY_TEXT;
    // Each branch passes exactly as many texts as its format has %s fields. Positional arguments
    // have no name, so for them the argument field prints as empty.
    if (code == CMD_ERROR_INVALID_VALUE)
        StrPrintf(message, u32(chars), format, a, v);
    else if (code == CMD_ERROR_TOO_FEW)
        StrPrintf(message, u32(chars), format);
    else
        StrPrintf(message, u32(chars), format, a);
    // The message lives only for the duration of the callback, which has to copy whatever it wants
    // to keep.
    error(message, code, argument, value, user);
    MemFree(message);
}

// ---------------------------------------------------------------------------
// [SECTION] Definition and life cycle
// ---------------------------------------------------------------------------

CICmdParser::CICmdParser(const CmdArgDef* defs, u32 count) {
    Define(defs, count);
}

CICmdParser::~CICmdParser() {
    // Only string records ever own a copy; in the others it is still null from Define. Names are
    // not freed because they belong to the caller.
    for (CmdArg& arg : m_args)
        MemFree(arg.copy);
}

void CICmdParser::Release() {
    ASSERTMSG(m_refCount, "m_refCount.count");
    // The object may be gone after this, so nothing may touch a member below. The count is a plain
    // u32, so AddRef and Release must not run on several threads at once.
    if (!--m_refCount)
        delete this;
}

void CICmdParser::AddRef() { ++m_refCount; }

u32 CICmdParser::RefCount() const { return m_refCount; }

void CICmdParser::Define(const CmdArgDef* defs, u32 count) {
    ASSERT(defs || !count);
    // Meant to run once, from the constructor: m_requiredCount and m_positional are added to below
    // without being reset.
    m_args.SetCount(count);
    u32 largestId = 0;
    for (u32 loop = 0; loop < count; ++loop) {
        const CmdArgDef& def = defs[loop];
        u32 kind = ArgKind(def.flags);
        bool flagged = kind == CMD_ARG_FLAGGED;
        ASSERT(kind <= CMD_ARG_REQUIRED);
        ASSERTMSG(flagged || !def.name, "flagged || !def[loop].name");
        CmdArg& arg = m_args[loop];
        MemZero(&arg, sizeof arg);
        arg.flags = def.flags;
        // Only the pointer is kept. The defs table may go away after construction, but the name
        // texts have to outlive the parser.
        arg.name = def.name;
        arg.id = def.id;
        u32 argType = ArgType(def.flags);
        switch (argType) {
        case CMD_TYPE_BOOL: arg.value.flag = (def.flags & CMD_DEFAULT_ON) ? 1 : 0; break;
        case CMD_TYPE_FLOAT: arg.value.f = 0.0f; break;
        case CMD_TYPE_INT: arg.value.i = 0; break;
        // Gives GetString a valid empty text before any parse has stored a value, while copy stays
        // null.
        case CMD_TYPE_STRING: arg.value.str = EMPTY_TEXT; break;
        case CMD_TYPE_UNSIGNED: arg.value.u = 0; break;
        NO_DEFAULT_CASE(argType);
        }
        arg.nameLength = def.name ? StrLen(def.name) : 0;
        if (def.id > largestId)
            largestId = def.id;
        if (kind == CMD_ARG_REQUIRED)
            ++m_requiredCount;
    }

    // The id map: record indices by id, later definitions winning.
    u64 mapLength = u64(largestId) + 1;
    // The cap keeps one huge id from inflating the map. Four definitions with ids 1, 2, 3 and 500
    // get 8 slots; id 500 stays outside and FindById scans for it. Without definitions the map is
    // empty.
    if (mapLength > u64(count) * 2)
        mapLength = u64(count) * 2;
    m_idMap.SetCount(u32(mapLength));
    if (mapLength)
        MemZero(m_idMap.Ptr(), m_idMap.Bytes());
    // Unused slots hold 0, which is also a valid record index, so a lookup must compare the
    // record's id before trusting a slot.
    for (u32 loop = 0; loop < count; ++loop) {
        if (m_args[loop].id < mapLength)
            m_idMap[m_args[loop].id] = loop;
    }

    // Positional order: required ones first, then optional ones.
    for (u32 pass = 0; pass < 2; ++pass) {
        // Required arguments fill first wherever they stand in the table: optional A, required B,
        // required C gives the order B, C, A. Parse relies on this when it compares
        // positionalTaken with m_requiredCount.
        u32 kind = pass ? CMD_ARG_OPTIONAL : CMD_ARG_REQUIRED;
        for (u32 loop = 0; loop < count; ++loop) {
            if (ArgKind(m_args[loop].flags) == kind)
                m_positional.Add(loop);
        }
    }
}

void CmdParserCreate(u32 count, const CmdArgDef* defs, CICmdParser** parser) {
    ASSERT(parser);
    *parser = new CICmdParser(defs, count);
}

// ---------------------------------------------------------------------------
// [SECTION] Lookup
// ---------------------------------------------------------------------------

// The flagged argument whose name starts the text at *pos (up to end), after
// a previous argument `previous` (or -1): the longest match wins, between
// equally long ones the later definition; with a previous argument, siblings
// sharing the start of its name are tried first. Advances *pos on a match.
int CICmdParser::MatchFlag(const wchar** pos, const wchar* end, int previous) const {
    const wchar* text = *pos;
    u32 textLength = u32(end - text);
    // A later flag in the same token may leave out the start it shares with the previous one. With
    // flags "nofoo" and "nobar", the token "-nofoobar" first matches "nofoo"; for the rest, "bar",
    // prefix falls from 5 to 2, where "nobar" shares "no" and its remaining 3 units match.
    u32 prefix = previous >= 0 ? m_args[u32(previous)].nameLength : 0;
    for (;;) {
        int best = -1;
        u32 bestLength = 0;
        for (u32 loop = 0; loop < m_args.Count(); ++loop) {
            const CmdArg& candidate = m_args[loop];
            if (ArgKind(candidate.flags) != CMD_ARG_FLAGGED || !candidate.name)
                continue;
            bool exact = (candidate.flags & CMD_CASE_SENSITIVE) != 0;
            if (candidate.nameLength <= prefix)
                continue;  // nothing left to match (and never an empty name)
            if (prefix && !UnitsEqual(candidate.name, m_args[u32(previous)].name, prefix, exact))
                continue;
            u32 rest = candidate.nameLength - prefix;
            // Also guards the comparison below, which would otherwise read past end. Equal lengths
            // pass, so a later definition replaces an earlier one.
            if (rest < bestLength || rest > textLength)
                continue;
            if (!UnitsEqual(text, candidate.name + prefix, rest, exact))
                continue;
            best = int(loop);
            bestLength = rest;
            // No candidate can be longer than the whole remaining text, so the scan ends at the
            // first definition that uses it up.
            if (rest == textLength)
                break;
        }
        if (best >= 0) {
            *pos = text + bestLength;
            return best;
        }
        // Prefix 0 has compared full names against the text, so nothing shorter is left to try.
        // *pos is untouched and still marks the unmatched rest, which ParseFlagToken reports.
        if (!prefix)
            return -1;
        --prefix;
    }
}

const CmdArg* CICmdParser::FindByName(const wchar* name) const {
    if (!name)
        return nullptr;
    const wchar* pos = name;
    // Matches as a command line would, so a name that merely begins with a flag's name finds that
    // flag. An empty name finds nothing.
    int index = MatchFlag(&pos, name + StrLen(name), -1);
    return index >= 0 ? &m_args[u32(index)] : nullptr;
}

const CmdArg* CICmdParser::FindById(u32 id) const {
    const CmdArg* found = nullptr;
    if (id < m_idMap.Count()) {
        // The slot may be an unused one pointing at record 0; the id check in the return statement
        // rejects that. For duplicate ids the map yields the last definition, the scan below the
        // first.
        found = &m_args[m_idMap[id]];
    } else {
        for (const CmdArg& arg : m_args) {
            if (arg.id == id) {
                found = &arg;
                break;
            }
        }
    }
    return found && found->id == id ? found : nullptr;
}

const CmdArg& CICmdParser::ByName(const wchar* name, u32 type) const {
    const CmdArg* arg = FindByName(name);
    ASSERT(arg);
    // STR_ALL means any type here, as GetCount needs. Otherwise the type must agree, since value
    // is a union and reading another member would reinterpret its bits.
    ASSERT(type == STR_ALL || ArgType(arg->flags) == type);
    return *arg;
}

const CmdArg& CICmdParser::ById(u32 id, u32 type) const {
    const CmdArg* arg = FindById(id);
    ASSERT(arg);
    ASSERT(type == STR_ALL || ArgType(arg->flags) == type);
    return *arg;
}

u32 CICmdParser::GetFlag(const wchar* name) { return ByName(name, CMD_TYPE_BOOL).value.flag; }
u32 CICmdParser::GetFlagById(u32 id) { return ById(id, CMD_TYPE_BOOL).value.flag; }
float CICmdParser::GetFloat(const wchar* name) { return ByName(name, CMD_TYPE_FLOAT).value.f; }
float CICmdParser::GetFloatById(u32 id) { return ById(id, CMD_TYPE_FLOAT).value.f; }
i32 CICmdParser::GetInt(const wchar* name) { return ByName(name, CMD_TYPE_INT).value.i; }
i32 CICmdParser::GetIntById(u32 id) { return ById(id, CMD_TYPE_INT).value.i; }
const wchar* CICmdParser::GetString(const wchar* name) { return ByName(name, CMD_TYPE_STRING).value.str; }
const wchar* CICmdParser::GetStringById(u32 id) { return ById(id, CMD_TYPE_STRING).value.str; }
u32 CICmdParser::GetUnsigned(const wchar* name) { return ByName(name, CMD_TYPE_UNSIGNED).value.u; }
u32 CICmdParser::GetUnsignedById(u32 id) { return ById(id, CMD_TYPE_UNSIGNED).value.u; }
u32 CICmdParser::GetCount(const wchar* name) { return ByName(name, STR_ALL).given; }
u32 CICmdParser::GetCountById(u32 id) { return ById(id, STR_ALL).given; }

// ---------------------------------------------------------------------------
// [SECTION] Parsing
// ---------------------------------------------------------------------------

// Stores the value text (length units) for a record; a bad value is only
// reported.
void CICmdParser::Store(CmdParseContext& ctx, u32 index, const wchar* source, u32 length) {
    CmdArg& arg = m_args[index];
    TextCopy value(source, length);
    const wchar* text = value.text;
    // Set before the value is checked, so a malformed value still counts as given.
    arg.given = 1;
    bool bad = false;
    u32 argType = ArgType(arg.flags);
    switch (argType) {
    case CMD_TYPE_BOOL:
        // Only the first unit decides. An empty text means the bare flag and sets the opposite of
        // the default, not of the current value, so giving the flag twice has the same effect as
        // once.
        if (text[0] == u'+')
            arg.value.flag = 1;
        else if (text[0] == u'-')
            arg.value.flag = 0;
        else if (!text[0])
            arg.value.flag = (arg.flags & CMD_DEFAULT_ON) ? 0 : 1;
        else
            bad = true;
        break;
    case CMD_TYPE_FLOAT: {
        const wchar* end = text;
        arg.value.f = StrToFloat(text, &end);
        // Text left over after the number makes the value bad, but what was converted stays stored
        // and the parse goes on.
        bad = *end != 0;
        break;
    }
    case CMD_TYPE_INT: {
        const wchar* end = text;
        arg.value.i = StrToInt(text, &end);
        bad = *end != 0;
        break;
    }
    case CMD_TYPE_UNSIGNED: {
        const wchar* end = text;
        arg.value.u = StrToUnsigned(text, &end, 0);
        bad = *end != 0;
        break;
    }
    case CMD_TYPE_STRING:
        // Frees the string of an earlier parse or occurrence, which ends the life of pointers
        // GetString returned for it. The new copy then moves from value to the record without
        // being duplicated.
        MemFree(arg.copy);
        arg.copy = value.text;
        value.text = nullptr;
        arg.value.str = arg.copy;
        break;
    NO_DEFAULT_CASE(argType);
    }
    if (bad)
        ctx.Report(CMD_ERROR_INVALID_VALUE, arg.name, text);
}

// A token beginning with "-" or "/" (length units, not terminated). False
// when a name matches no flagged argument (reported as code 0).
bool CICmdParser::ParseFlagToken(CmdParseContext& ctx, const wchar* token, u32 length) {
    TextCopy copy(token, length);
    const wchar* tokenEnd = copy.text + length;
    // Skips the leading "-" or "/". The names that follow are split at further switch characters,
    // so one token can hold several flags.
    const wchar* cursor = copy.text + 1;
    for (;;) {
        const wchar* name;
        u32 nameLength;
        if (!StrFmtDetail::TokenSpan(&cursor, CMD_NAME_DELIMITERS, &name, &nameLength))
            return true;
        if (!nameLength)
            continue;
        const wchar* nameEnd = name + nameLength;
        const wchar* pos = name;
        int index = MatchFlag(&pos, nameEnd, -1);
        // Takes run-together flags apart: with flags a, b and c, "-abc" stores a and b here and
        // leaves c to the code below, which looks at what follows the name. A value-taking
        // argument ends the loop, as the rest of the name is its value.
        while (index >= 0 && pos < nameEnd && ArgType(m_args[u32(index)].flags) == CMD_TYPE_BOOL) {
            Store(ctx, u32(index), EMPTY_TEXT, 0);
            index = MatchFlag(&pos, nameEnd, index);
        }
        // Flags already stored from this token keep their new values; only the unmatched rest is
        // reported.
        if (index < 0) {
            TextCopy rest(pos, u32(nameEnd - pos));
            ctx.Report(CMD_ERROR_INVALID_ARGUMENT, rest.text, nullptr);
            return false;
        }
        u32 arg = u32(index);
        wchar next = *nameEnd;  // the token's terminator at its end
        if (next == u'=' || next == u':') {
            // Everything up to the token's end is the value, including characters that would
            // otherwise split names: "-path=/a/b:c" stores "/a/b:c".
            Store(ctx, arg, nameEnd + 1, u32(tokenEnd - (nameEnd + 1)));
            return true;
        }
        if (ArgType(m_args[arg].flags) != CMD_TYPE_BOOL) {
            // "-n5" carries its value in the token; a bare "-n" leaves it to the next token
            // through ctx.pending.
            if (pos < nameEnd)
                Store(ctx, arg, pos, u32(nameEnd - pos));
            else
                ctx.pending = int(arg);
            return true;
        }
        if (next == u'+' || next == u'-') {
            // Passes the sign itself as the value text, which Store reads as on or off.
            Store(ctx, arg, nameEnd, 1);
            cursor = nameEnd + 1;
        } else {
            Store(ctx, arg, EMPTY_TEXT, 0);
            cursor = nameEnd;
        }
    }
}

int CICmdParser::ParseText(CmdParseContext& ctx, const wchar* text) {
    int result = 1;
    const wchar* cursor = text;
    while (result == 1) {
        const wchar* token;
        u32 length;
        if (!StrFmtDetail::TokenSpan(&cursor, CMD_DELIMITERS, &token, &length))
            break;
        // Has to come before the other tests, so that a value may start with a switch character:
        // "-n -5" stores -5 instead of looking for a flag named 5.
        if (ctx.pending >= 0) {
            u32 index = u32(ctx.pending);
            ctx.pending = -1;
            Store(ctx, index, token, length);
            continue;
        }
        // A token matching no flag falls through and is treated as an ordinary one. This lets an
        // absolute path such as "/home/start" serve as a positional argument, although code 0 is
        // reported for it first.
        if (length && (token[0] == u'-' || token[0] == u'/') && ParseFlagToken(ctx, token, length))
            continue;
        if (length && token[0] == u'@') {
            TextCopy path(token + 1, length - 1);
            result = ParseFile(ctx, path.text);
            continue;
        }
        if (length == 1 && token[0] == u'#') {
            while (IsBlank(*cursor))
                ++cursor;
            // The pointer leads into the text being parsed, which may be a buffer local to Parse
            // or ParseFile, so the callback must not keep it.
            if (ctx.remainder)
                ctx.remainder(cursor, ctx.user);
            return result;
        }
        TextCopy value(token, length);
        if (ctx.positionalTaken < m_positional.Count()) {
            // The place is used up even when Store finds the value malformed, so later arguments
            // do not shift.
            Store(ctx, m_positional[ctx.positionalTaken++], value.text, length);
        } else if (!ctx.extra || !ctx.extra(value.text, ctx.user)) {
            ctx.Report(CMD_ERROR_TOO_MANY, value.text, nullptr);
            result = 0;
        }
    }
    return result;
}

int CICmdParser::ParseFile(CmdParseContext& ctx, const wchar* path) {
    // Tested before the increment: 16 files may be open, and the 17th fails. The 0 then ends the
    // loop of every enclosing ParseText.
    if (ctx.fileDepth >= CMD_MAX_FILE_DEPTH) {
        LogPrintf(LOG_ERROR, u"Response files nested more than %u deep at %s", CMD_MAX_FILE_DEPTH, path);
        ctx.Report(CMD_ERROR_INVALID_FILE, path, nullptr);
        return 0;
    }
    TArray<wchar> text;
    if (!CmdReadResponseFile(path, &text)) {
        ctx.Report(CMD_ERROR_INVALID_FILE, path, nullptr);
        return 0;
    }
    ++ctx.fileDepth;
    int result = ParseText(ctx, text.Ptr());
    --ctx.fileDepth;
    return result;
}

int CICmdParser::Parse(FCmdRemainder remainder, FCmdExtraArgument extra, FCmdError error, const wchar* text,
                       void* user) {
    // A fresh context makes each parse start again at the first positional argument, with no flag
    // pending.
    CmdParseContext ctx = {remainder, extra, error, user, -1, 0, 0};
    TArray<wchar> line;
    if (!text) {
        CmdGetProcessCommandLine(&line);
        const wchar* cursor = line.Ptr();
        const wchar* program;
        u32 length;
        StrFmtDetail::TokenSpan(&cursor, CMD_DELIMITERS, &program, &length);
        while (IsBlank(*cursor))
            ++cursor;
        text = cursor;
    }
    int result = ParseText(ctx, text);
    // Also applies after "#", which ends with result 1, so required arguments must come before it.
    // An earlier failure has been reported already and is not followed by a second message.
    if (result == 1 && ctx.positionalTaken < m_requiredCount) {
        ctx.Report(CMD_ERROR_TOO_FEW, nullptr, nullptr);
        return 0;
    }
    return result;
}

// ---------------------------------------------------------------------------
// [SECTION] The process's command line
// ---------------------------------------------------------------------------

void CmdBuildCommandLine(int argc, const char* const* argv, TArray<wchar>* text) {
    ASSERT(text);
    text->SetCount(0);
    for (int i = 0; i < argc; ++i) {
        const char* arg = argv[i] ? argv[i] : "";
        u32 bytes = StrLen(arg);
        TArray<wchar> wide;
        // UTF-8 never needs fewer bytes than UTF-16 needs units, so the byte count plus a
        // terminator is always enough.
        wide.SetCount(ArrayAddCount(bytes, 1));
        u32 units = StrUtf8ToWide(wide.Ptr(), arg, wide.Count());
        // An empty argument needs quotes or it would vanish between blanks: the arguments prog, a
        // b and an empty one become prog "a b" "".
        bool quote = !units;
        for (u32 k = 0; k < units && !quote; ++k)
            quote = IsCmdDelimiter(wide[k]) && wide[k] != u'"';
        if (i)
            text->Add(u' ');
        if (quote)
            text->Add(u'"');
        text->Append(wide.Ptr(), units);
        if (quote)
            text->Add(u'"');
    }
    text->Add(0);
}

void CmdGetProcessCommandLine(TArray<wchar>* text) {
    ASSERT(text);
    TArray<char> raw;
    TArray<const char*> argv;
    if (CmdReadProcessArguments(&raw)) {
        // Each argument ends with a NUL.
        u32 start = 0;
        for (u32 i = 0; i < raw.Count(); ++i) {
            if (!raw[i]) {
                // These pointers lead into raw, which must stay unchanged until the command line
                // is built. If the read fails, argv is empty and the result is just a terminator.
                argv.Add(raw.Ptr() + start);
                start = i + 1;
            }
        }
    }
    CmdBuildCommandLine(int(argv.Count()), argv.Ptr(), text);
}

// ---------------------------------------------------------------------------
// [SECTION] Caller-side objects
// ---------------------------------------------------------------------------

namespace {

void RouteRemainder(const wchar* text, void* user) {
    // user is the this pointer CCmdParser::Parse passed, so the cast restores the exact type and
    // the virtual call reaches a derived class's override.
    static_cast<CCmdParser*>(user)->OnRemainder(text);
}

int RouteExtra(const wchar* argument, void* user) {
    return static_cast<CCmdParser*>(user)->OnExtraArgument(argument);
}

void RouteError(const wchar* message, u32 code, const wchar* argument, const wchar* value, void* user) {
    static_cast<CCmdParser*>(user)->OnError(message, code, argument, value);
}

}  // namespace

CCmdParser::~CCmdParser() {
    // Null when Init never ran. Releasing instead of deleting keeps the parser alive for anyone
    // else holding a reference.
    if (m_parser)
        m_parser->Release();
}

void CCmdParser::OnRemainder(const wchar*) {}

void CCmdParser::OnError(const wchar*, u32, const wchar*, const wchar*) {}

int CCmdParser::OnExtraArgument(const wchar*) { return 0; }

void CCmdParser::Init(const CmdArgDef* defs, u32 count) {
    ASSERT(!m_parser);
    CmdParserCreate(count, defs, &m_parser);
    ASSERT(m_parser);
}

int CCmdParser::Parse(const wchar* text) {
    ASSERT(m_parser);
    return m_parser->Parse(RouteRemainder, RouteExtra, RouteError, text, this);
}

CCmdParserSimple::CCmdParserSimple(u32 required, u32 optional, const wchar* flagNames) {
    TArray<CmdArgDef> defs;
    u32 id = 1;
    // Ids run on across both loops: with required 1 and optional 2 they are 1, then 2 and 3.
    for (u32 i = 0; i < required; ++i)
        defs.Add(CmdArgDef{CMD_ARG_REQUIRED | CMD_TYPE_STRING, nullptr, id++});
    for (u32 i = 0; i < optional; ++i)
        defs.Add(CmdArgDef{CMD_ARG_OPTIONAL | CMD_TYPE_STRING, nullptr, id++});
    // Steps over each name and its terminator until an empty name. The definitions point into
    // flagNames, so it must outlive the parser. All flags share id 0, so they are told apart by
    // name.
    for (const wchar* name = flagNames; name && *name; name += StrLen(name) + 1)
        defs.Add(CmdArgDef{CMD_ARG_FLAGGED | CMD_TYPE_BOOL, name, 0});
    Init(defs.Ptr(), defs.Count());
}

bool CmdParseStartScript(const wchar* text, wchar* dest, u32 destChars) {
    ASSERT(dest && destChars);
    dest[0] = 0;
    CCmdParserSimple parser(1, 0, nullptr);
    if (!parser.Parse(text))
        return false;
    const wchar* path = parser.GetParser()->GetStringById(1);
    // Equality fails too, because the terminator needs a unit: with destChars 8, a path of 7 units
    // fits and one of 8 does not.
    if (StrLen(path) >= destChars)
        return false;
    // The path belongs to the local parser and dies with it on return, hence the copy.
    StrCopy(dest, path, destChars);
    return true;
}
