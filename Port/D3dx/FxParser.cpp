// Sections:
// [SECTION] Names and modifiers
// [SECTION] The parser
// [SECTION] Tokens
// [SECTION] Constant integers
// [SECTION] Types
// [SECTION] Top level
// [SECTION] Statements
// [SECTION] Expressions
// [SECTION] Interface
#include "Port/D3dx/FxParser.h"

#include <cstdio>
#include <map>

#include "Port/D3dx/FxLexer.h"

// [SECTION] Names and modifiers
namespace {

// Turns effect-language text into an FxModule by recursive descent over a token vector held in
// memory. FxParse() preprocesses first and lexes with line markers, FxParseText() lexes its text
// as it is, and both hand the tokens to one Parser. Declarations go into the module's per-kind
// lists and one shared order list, while statements and expressions become trees held by unique
// pointers. Struct and typedef names enter lookup maps once parsed, so a type must be declared
// before it is used. The first error sets a flag that makes the parsing loops stop, so a run
// reports at most one syntax error.
std::string Lower(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return r;
}

// Built-in type names: "float", "float3", "half4x4", "sampler2D" ...
bool BuiltinType(const std::string& s, FxType* t) {
    // Numeric names are matched by prefix and then by what follows, so one entry covers scalar,
    // vector and matrix spellings. The match is case-sensitive, and no entry is a prefix of
    // another, so at most one can fit a given name.
    static const struct {
        const char* name;
        FxBase base;
    } kNumeric[] = {{"bool", FxBase::Bool}, {"int", FxBase::Int},     {"uint", FxBase::Uint},
                    {"dword", FxBase::Uint}, {"half", FxBase::Half},  {"float", FxBase::Float},
                    {"double", FxBase::Double}};
    for (const auto& n : kNumeric) {
        size_t k = std::char_traits<char>::length(n.name);
        if (s.compare(0, k, n.name) != 0) continue;
        std::string rest = s.substr(k);
        // The result is built in a local and copied to *t only on success, so a failed lookup
        // leaves the caller's type untouched.
        FxType r;
        r.base = n.base;
        if (rest.empty()) {
            r.shape = FxShape::Scalar;
        } else if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '4') {
            // "float1" lands here with cols 1, so it keeps the Vector shape and stays distinct
            // from the plain scalar "float".
            r.shape = FxShape::Vector;
            r.cols = u8(rest[0] - '0');
        } else if (rest.size() == 3 && rest[0] >= '1' && rest[0] <= '4' && rest[1] == 'x' && rest[2] >= '1' &&
                   rest[2] <= '4') {
            // The digit before the 'x' is rows and the one after it is cols: "half4x3" gives rows
            // 4, cols 3.
            r.shape = FxShape::Matrix;
            r.rows = u8(rest[0] - '0');
            r.cols = u8(rest[2] - '0');
        } else {
            // An unknown tail such as in "floaty" is not an error. The search goes on, ends in the
            // object table below, and the name is finally reported as not built in, so it stays
            // free for user types.
            continue;
        }
        *t = r;
        return true;
    }
    FxType r;
    r.shape = FxShape::Object;
    if (s == "void") {
        r.base = FxBase::Void;
    } else if (s == "string") {
        r.base = FxBase::String;
    } else if (s == "vector") {
        // Bare "vector" means four components and bare "matrix" means 4x4. Type() overwrites these
        // sizes when a "<...>" argument list follows.
        r.shape = FxShape::Vector;
        r.cols = 4;
    } else if (s == "matrix") {
        r.shape = FxShape::Matrix;
        r.rows = r.cols = 4;
    } else {
        // Entries must be in lower case, because the candidate is lowered before it is compared.
        // That is how "Texture2D", "texture2D" and "sampler2D" all match.
        static const struct {
            const char* name;
            FxBase base;
        } kObjects[] = {{"texture", FxBase::Texture},         {"texture1d", FxBase::Texture1D},
                        {"texture2d", FxBase::Texture2D},     {"texture3d", FxBase::Texture3D},
                        {"texturecube", FxBase::TextureCube}, {"sampler", FxBase::Sampler},
                        {"sampler1d", FxBase::Sampler1D},     {"sampler2d", FxBase::Sampler2D},
                        {"sampler3d", FxBase::Sampler3D},     {"samplercube", FxBase::SamplerCube},
                        {"vertexshader", FxBase::VertexShader}, {"pixelshader", FxBase::PixelShader}};
        std::string l = Lower(s);
        bool found = false;
        for (const auto& o : kObjects) {
            if (l == o.name) {
                r.base = o.base;
                found = true;
                break;
            }
        }
        if (!found) return false;
    }
    *t = r;
    return true;
}

struct ModifierName {
    const char* name;
    u32 bits;
};
// A keyword may carry several bits: "inout" is stored as the in and out flags together, so later
// code need not know it as a separate modifier.
const ModifierName kModifiers[] = {
    {"static", FX_MOD_STATIC},       {"uniform", FX_MOD_UNIFORM},
    {"extern", FX_MOD_EXTERN},       {"shared", FX_MOD_SHARED},
    {"volatile", FX_MOD_VOLATILE},   {"const", FX_MOD_CONST},
    {"row_major", FX_MOD_ROW_MAJOR}, {"column_major", FX_MOD_COLUMN_MAJOR},
    {"in", FX_MOD_IN},               {"out", FX_MOD_OUT},
    {"inout", FX_MOD_IN | FX_MOD_OUT}, {"inline", FX_MOD_INLINE},
    {"nointerpolation", FX_MOD_NOINTERPOLATION}, {"linear", FX_MOD_LINEAR},
    {"centroid", FX_MOD_CENTROID},   {"noperspective", FX_MOD_NOPERSPECTIVE},
};

// Zero means "not a modifier". Modifiers() and IsDeclStart() end their scans on it.
u32 ModifierBits(const FxToken& t) {
    if (t.kind != FxTok::Ident) return 0;
    for (const auto& m : kModifiers)
        if (t.text == m.name) return m.bits;
    return 0;
}

// Words that can never name a variable or a function.
bool IsReserved(const std::string& s) {
    // Type names and modifiers are not in this list, so ExpectIdent() accepts them as names and
    // "texture Texture;" parses. The comparison is exact and case-sensitive.
    static const char* const kWords[] = {"if",     "else",    "for",      "while",         "do",
                                         "return", "discard", "break",    "continue",      "struct",
                                         "typedef", "technique", "pass",  "compile",       "asm",
                                         "true",   "false",   "NULL",     "sampler_state", "technique10",
                                         "technique9"};
    for (const char* w : kWords)
        if (s == w) return true;
    return false;
}

// [SECTION] The parser
class Parser {
public:
    // The tokens are taken over by value because ExpectClose() edits them. The module and the
    // error string are borrowed and must outlive the parser.
    Parser(std::vector<FxToken> tokens, FxModule* module, std::string* errors)
        : m_t(std::move(tokens)), m_module(module), m_errors(errors) {}

    // TopLevel() either consumes at least one token or sets m_failed, which is what makes this
    // loop end. After a failure the module keeps the items finished before the error.
    bool Run() {
        while (!m_failed && Cur().kind != FxTok::Eof) TopLevel();
        return !m_failed;
    }

private:
    // Must end with the Eof token that FxLex() appends, since Cur(), Peek() and Next() rely on a
    // last element. The vector is not resized after construction, so a reference from Cur() stays
    // valid across Next().
    std::vector<FxToken> m_t;
    size_t m_pos = 0;
    FxModule* m_module;
    std::string* m_errors;
    // Set once by Error() and not cleared. The Expect functions return false while it is set, so a
    // caller may run several of them in a row and test only at the end.
    bool m_failed = false;
    // Count of DepthGuard objects now alive, shared by structs, blocks, statements and
    // expressions, so mixed nesting adds up against one limit.
    u32 m_depth = 0;
    // Both maps point at objects owned by the module's unique_ptr vectors. Growth of those vectors
    // moves the owners and not the objects, so the pointers stay good. Anonymous structs are in
    // the module but not in the map.
    std::map<std::string, const FxStruct*> m_structs;
    std::map<std::string, const FxTypedef*> m_typedefs;

    // [SECTION] Tokens
    const FxToken& Cur() const { return m_t[m_pos]; }
    const FxToken& Peek(size_t k = 1) const {
        size_t p = m_pos + k;
        // Looking past the end gives the final Eof token, so lookahead needs no bounds check at
        // the call sites.
        return p < m_t.size() ? m_t[p] : m_t.back();
    }
    void Next() {
        // The cursor stops on the last token. A loop that skips tokens until some closing mark
        // must therefore test for Eof itself, or it would spin there.
        if (m_pos + 1 < m_t.size()) ++m_pos;
    }
    bool IsP(const char* p) const { return Cur().kind == FxTok::Punct && Cur().text == p; }
    bool IsId(const char* w) const { return Cur().kind == FxTok::Ident && Cur().text == w; }
    bool AcceptP(const char* p) {
        if (!IsP(p)) return false;
        Next();
        return true;
    }
    bool AcceptId(const char* w) {
        if (!IsId(w)) return false;
        Next();
        return true;
    }

    // Text is cut to 40 characters for strings and ordinary tokens, so one huge literal cannot
    // flood the error message.
    std::string Describe(const FxToken& t) const {
        switch (t.kind) {
            case FxTok::Eof: return "end of file";
            case FxTok::String: return "string \"" + t.text.substr(0, 40) + "\"";
            case FxTok::Bad: {
                // The cast to unsigned keeps bytes above 127 positive, so the byte 0xE9 prints as
                // "0xE9" and not as a sign-extended value. An empty text is shown as 0x00.
                unsigned char c = t.text.empty() ? 0 : static_cast<unsigned char>(t.text[0]);
                if (c < 32 || c >= 127) {
                    char b[16];
                    std::snprintf(b, sizeof b, "0x%02X", c);
                    return std::string("character ") + b;
                }
                return "'" + t.text + "'";
            }
            default: return "'" + t.text.substr(0, 40) + "'";
        }
    }

    void Error(const FxLoc& loc, const std::string& text) {
        // Only the first error is kept. Later ones would mostly be consequences of it, as parsing
        // functions still unwind through their remaining steps after a failure.
        if (m_failed) return;
        m_failed = true;
        *m_errors += m_module->LocText(loc) + ": error: " + text + "\n";
    }
    void ErrorHere(const std::string& expected) {
        const FxToken& t = Cur();
        // A character outside the language is named alone, since saying what was expected instead
        // would not help the reader.
        if (t.kind == FxTok::Bad)
            Error(t.loc, "unexpected " + Describe(t));
        else
            Error(t.loc, "unexpected " + Describe(t) + ", expected " + expected);
    }
    bool ExpectP(const char* p) {
        // After a failure this neither moves the cursor nor reports, which lets callers skip a
        // check after each expected token.
        if (m_failed) return false;
        if (AcceptP(p)) return true;
        ErrorHere(std::string("'") + p + "'");
        return false;
    }
    bool ExpectIdent(std::string* out, const char* what) {
        if (m_failed) return false;
        // Reserved words are lexed as plain identifiers, so they have to be rejected here to keep
        // "float if;" from declaring a variable.
        if (Cur().kind != FxTok::Ident || IsReserved(Cur().text)) {
            ErrorHere(what);
            return false;
        }
        *out = Cur().text;
        Next();
        return true;
    }
    // Closing '>' of annotations or template arguments; splits ">=" and ">>".
    bool ExpectClose() {
        if (m_failed) return false;
        if (Cur().kind == FxTok::Punct && (Cur().text == ">=" || Cur().text == ">>" || Cur().text == ">>=")) {
            // Only the first '>' is used up. The rest stays as the current token, so the cursor
            // must not advance: in "float x < int a = 1; >= 2;" the ">=" closes the annotations
            // and becomes "=", which Declarators() then reads as the start of the initializer.
            m_t[m_pos].text.erase(0, 1);
            return true;
        }
        return ExpectP(">");
    }

    // Bounds recursion so that deeply nested input gives an error instead of exhausting the stack.
    // A pair of parentheses costs two levels, one in Unary() and one in Assignment(); a nested
    // block also costs two, one in Statement() and one in Block().
    struct DepthGuard {
        Parser* p;
        bool ok;
        explicit DepthGuard(Parser* parser) : p(parser) {
            // The count goes up even when the limit is passed, because the destructor lowers it in
            // either case. Users must test ok and return before recursing further.
            ok = ++p->m_depth <= FX_MAX_NESTING;
            if (!ok) p->Error(p->Cur().loc, "nesting too deep");
        }
        ~DepthGuard() { --p->m_depth; }
    };

    // [SECTION] Constant integers
    bool EvalInt(const FxExpr& e, i64* v) {
        switch (e.kind) {
            case FxExprKind::IntLit:
                *v = i64(e.intValue);
                return true;
            case FxExprKind::BoolLit:
                *v = i64(e.intValue);
                return true;
            case FxExprKind::Unary: {
                i64 a;
                if (!EvalInt(*e.operands[0], &a)) return false;
                // Negative numbers arrive as a Neg node over a positive literal, because Unary()
                // takes the sign as an operator. The increment and decrement operators fall
                // through to false, as they need a variable.
                if (e.unaryOp == FxUnaryOp::Neg) *v = -a;
                else if (e.unaryOp == FxUnaryOp::Plus) *v = a;
                else if (e.unaryOp == FxUnaryOp::BitNot) *v = ~a;
                else if (e.unaryOp == FxUnaryOp::Not) *v = !a;
                else return false;
                return true;
            }
            case FxExprKind::Binary: {
                i64 a, b;
                if (!EvalInt(*e.operands[0], &a) || !EvalInt(*e.operands[1], &b)) return false;
                if (a < -(i64(1) << 40) || a > (i64(1) << 40) || b < -(i64(1) << 40) || b > (i64(1) << 40))
                    return false;
                switch (e.binaryOp) {
                    case FxBinaryOp::Add: *v = a + b; return true;
                    case FxBinaryOp::Sub: *v = a - b; return true;
                    case FxBinaryOp::Mul: *v = a * b; return true;
                    // Division and remainder by zero make the expression non-constant instead of
                    // being carried out, which would be undefined in C++.
                    case FxBinaryOp::Div: if (!b) return false; *v = a / b; return true;
                    case FxBinaryOp::Mod: if (!b) return false; *v = a % b; return true;
                    // Shift counts outside 0 to 31 are refused, so "1 << 31" folds and "1 << 32"
                    // does not.
                    case FxBinaryOp::Shl: if (b < 0 || b > 31) return false; *v = a << b; return true;
                    case FxBinaryOp::Shr: if (b < 0 || b > 31) return false; *v = a >> b; return true;
                    case FxBinaryOp::BitAnd: *v = a & b; return true;
                    case FxBinaryOp::BitOr: *v = a | b; return true;
                    case FxBinaryOp::BitXor: *v = a ^ b; return true;
                    // Comparisons, logical operators and the comma operator are not folded.
                    default: return false;
                }
            }
            case FxExprKind::Cast:
                return EvalInt(*e.operands[0], v);
            default:
                return false;
        }
    }

    // "[n]" ... after a name; allowUnsized lets "[]" give 0.
    void ArrayDims(std::vector<u32>* dims, bool allowUnsized) {
        while (!m_failed && IsP("[")) {
            FxLoc loc = Cur().loc;
            Next();
            if (allowUnsized && AcceptP("]")) {
                // Zero cannot be confused with a written size, because written sizes start at 1.
                dims->push_back(0);
                continue;
            }
            FxExprPtr e = Expr();
            if (m_failed) return;
            i64 v = 0;
            // The range is tested on the 64-bit value before it is narrowed to u32, so a negative
            // or very large size cannot wrap into a valid one.
            if (!EvalInt(*e, &v) || v < 1 || v > 65536) {
                Error(loc, "array size must be a constant integer from 1 to 65536");
                return;
            }
            dims->push_back(u32(v));
            ExpectP("]");
        }
    }

    // [SECTION] Types
    bool IsTypeStart(size_t at) const {
        const FxToken& t = at < m_t.size() ? m_t[at] : m_t.back();
        if (t.kind != FxTok::Ident) return false;
        if (t.text == "struct") return true;
        FxType dummy;
        if (BuiltinType(t.text, &dummy)) return true;
        return m_structs.count(t.text) || m_typedefs.count(t.text);
    }

    // Parses a type at the cursor (the caller checked IsTypeStart).
    bool Type(FxType* out) {
        if (m_failed) return false;
        const FxToken& t = Cur();
        // A struct keyword may bring a whole definition along, so this branch can add a struct to
        // the module as a side effect. Unary() avoids this path for that reason when it tries a
        // cast.
        if (t.text == "struct") {
            Next();
            const FxStruct* s = StructBody();
            if (!s) return false;
            out->base = FxBase::Struct;
            out->shape = FxShape::Struct;
            out->rows = out->cols = 1;
            out->name = s->name;
            out->structDef = s;
            return true;
        }
        // Built-in names win over structs, and structs over typedefs. Typedef() refuses a name
        // that any of the three already has.
        if (BuiltinType(t.text, out)) {
            bool isVector = t.text == "vector";
            bool isMatrix = t.text == "matrix";
            Next();
            // For "vector<float, 3>" this replaces the default base and sets cols to 3;
            // "matrix<float, 4, 3>" sets rows to 4 and cols to 3. Other built-in names take no
            // "<", so there it is left for the caller, for instance as the start of annotations.
            if ((isVector || isMatrix) && AcceptP("<")) {
                FxType scalar;
                // The element type must be a scalar: "vector<float2, 2>" is refused because
                // "float2" has the Vector shape.
                if (Cur().kind != FxTok::Ident || !BuiltinType(Cur().text, &scalar) ||
                    scalar.shape != FxShape::Scalar) {
                    ErrorHere("a scalar type");
                    return false;
                }
                Next();
                out->base = scalar.base;
                u32 a = 0, b = 1;
                if (!ExpectP(",") || !SmallInt(&a)) return false;
                if (isMatrix && (!ExpectP(",") || !SmallInt(&b))) return false;
                if (!ExpectClose()) return false;
                if (isVector) {
                    out->cols = u8(a);
                } else {
                    out->rows = u8(a);
                    out->cols = u8(b);
                }
            }
            return true;
        }
        auto s = m_structs.find(t.text);
        if (s != m_structs.end()) {
            Next();
            out->base = FxBase::Struct;
            out->shape = FxShape::Struct;
            out->rows = out->cols = 1;
            out->name = s->first;
            // The type refers to the shared definition and does not own it, so an FxType is only
            // usable while the module holding the struct lives.
            out->structDef = s->second;
            return true;
        }
        auto d = m_typedefs.find(t.text);
        if (d != m_typedefs.end()) {
            Next();
            *out = d->second->type;
            return true;
        }
        ErrorHere("a type");
        return false;
    }

    // The limit of 4 is checked on the 64-bit token value before narrowing, which is also what
    // makes the later casts to u8 lossless.
    bool SmallInt(u32* v) {
        if (Cur().kind != FxTok::Int || Cur().intValue < 1 || Cur().intValue > 4) {
            ErrorHere("a dimension from 1 to 4");
            return false;
        }
        *v = u32(Cur().intValue);
        Next();
        return true;
    }

    // After "struct": [name] { fields } -> the registered struct, or null.
    const FxStruct* StructBody() {
        auto s = std::make_unique<FxStruct>();
        s->loc = Cur().loc;
        if (Cur().kind == FxTok::Ident && !IsP("{")) {
            if (IsReserved(Cur().text)) {
                ErrorHere("a struct name");
                return nullptr;
            }
            s->name = Cur().text;
            Next();
            if (!IsP("{")) {  // a reference to a declared struct
                auto f = m_structs.find(s->name);
                if (f == m_structs.end()) {
                    Error(s->loc, "unknown struct '" + s->name + "'");
                    return nullptr;
                }
                return f->second;
            }
        }
        if (!ExpectP("{")) return nullptr;
        // Fields may themselves contain struct definitions, which come back here through Type(),
        // so the body counts as a nesting level.
        DepthGuard guard(this);
        if (!guard.ok) return nullptr;
        while (!m_failed && !IsP("}")) {
            if (Cur().kind == FxTok::Eof) {
                ErrorHere("'}'");
                return nullptr;
            }
            // Modifiers and type are parsed once per declaration and copied to each name after it:
            // "const float a, b[2];" makes two fields with the same type and only the second with
            // array sizes.
            u32 mods = Modifiers();
            if (!IsTypeStart(m_pos)) {
                ErrorHere("a field type");
                return nullptr;
            }
            FxType type;
            if (!Type(&type)) return nullptr;
            do {
                auto f = std::make_unique<FxVarDecl>();
                f->loc = Cur().loc;
                f->modifiers = mods;
                f->type = type;
                if (!ExpectIdent(&f->name, "a field name")) return nullptr;
                ArrayDims(&f->arrayDims, false);
                Semantics(f.get());
                s->fields.push_back(std::move(f));
            } while (!m_failed && AcceptP(","));
            ExpectP(";");
        }
        if (!ExpectP("}")) return nullptr;
        FxStruct* raw = s.get();
        // The name is registered only after the closing brace, so a struct cannot use itself as a
        // field type. A struct defined inside the body has been registered by then and precedes
        // this one in the module.
        if (!raw->name.empty()) {
            if (m_structs.count(raw->name)) {
                Error(raw->loc, "struct '" + raw->name + "' is already defined");
                return nullptr;
            }
            m_structs[raw->name] = raw;
        }
        // The index is taken before the push, so it is the position the struct is about to get.
        // The order list keeps source order across the separate lists: "struct S { float a; } s;"
        // as the first item gives struct 0, then variable 0.
        m_module->order.push_back({FxItemKind::Struct, u32(m_module->structs.size())});
        m_module->structs.push_back(std::move(s));
        return raw;
    }

    u32 Modifiers() {
        u32 mods = 0;
        while (!m_failed) {
            u32 b = ModifierBits(Cur());
            if (!b) break;
            // Flags are merged, so modifiers may come in any sequence, and a repeated one changes
            // nothing.
            mods |= b;
            Next();
        }
        return mods;
    }

    // ": SEMANTIC", ": register(...)", ": packoffset(...)" (any number).
    void Semantics(FxVarDecl* d) { SemanticsInto(&d->semantic, &d->reg); }
    void SemanticsInto(std::string* semantic, FxRegisterBinding* reg) {
        while (!m_failed && AcceptP(":")) {
            // The parenthesis is checked as well, so a bare ": register" is read as an ordinary
            // semantic name.
            if (IsId("register") && Peek().kind == FxTok::Punct && Peek().text == "(") {
                Next();
                Next();
                std::string a, b;
                if (!ExpectIdent(&a, "a register")) return;
                if (AcceptP(",")) {
                    if (!ExpectIdent(&b, "a register")) return;
                } else {
                    // With one argument, as in "register(c12)", the name read first is the
                    // register and not the profile. The swap moves it to b and leaves the profile
                    // empty.
                    std::swap(a, b);
                }
                if (!ExpectP(")")) return;
                // b is like "c12", "s0"
                size_t k = 0;
                while (k < b.size() && !(b[k] >= '0' && b[k] <= '9')) ++k;
                u32 index = 0;
                // Needs exactly one character before the digits and one to four digits. For "c12"
                // k is 1 and two digits follow, giving index 1 and then 12. "c" has no digits and
                // "cb1" has two leading characters, so both are refused. Four digits keep the
                // index at 9999 or less, far from overflow.
                bool ok = k == 1 && k < b.size() && b.size() - k <= 4;
                for (size_t j = k; ok && j < b.size(); ++j) {
                    if (b[j] < '0' || b[j] > '9') ok = false;
                    else index = index * 10 + u32(b[j] - '0');
                }
                if (!ok) {
                    Error(Cur().loc, "bad register '" + b + "'");
                    return;
                }
                // Functions pass no binding to fill in, but their register text is still checked
                // for form.
                if (reg) {
                    reg->present = true;
                    reg->profile = a;
                    char c = b[0];
                    // The set letter is stored in lower case, so "C12" and "c12" bind alike.
                    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
                    reg->set = c;
                    reg->index = index;
                }
            } else if (IsId("packoffset") && Peek().kind == FxTok::Punct && Peek().text == "(") {
                Next();
                Next();
                // The contents are skipped up to the first ")" and not stored.
                while (!m_failed && !IsP(")")) {
                    if (Cur().kind == FxTok::Eof) {
                        ErrorHere("')'");
                        return;
                    }
                    Next();
                }
                ExpectP(")");
            } else {
                std::string s;
                if (Cur().kind != FxTok::Ident) {
                    ErrorHere("a semantic");
                    return;
                }
                s = Cur().text;
                Next();
                if (semantic) *semantic = s;
            }
        }
    }

    // "< type name = value; ... >" at the cursor, if any.
    void Annotations(std::vector<std::unique_ptr<FxAnnotation>>* out) {
        if (m_failed || !IsP("<")) return;
        Next();
        while (!m_failed) {
            // The loop must stop on all the tokens that ExpectClose() can split, or a list ending
            // in ">=" would be read as one more annotation.
            if (Cur().kind == FxTok::Punct &&
                (Cur().text == ">" || Cur().text == ">=" || Cur().text == ">>" || Cur().text == ">>="))
                break;
            if (Cur().kind == FxTok::Eof) {
                ErrorHere("'>'");
                return;
            }
            auto a = std::make_unique<FxAnnotation>();
            a->loc = Cur().loc;
            Modifiers();
            if (!IsTypeStart(m_pos)) {
                ErrorHere("an annotation type");
                return;
            }
            if (!Type(&a->type)) return;
            if (!ExpectIdent(&a->name, "an annotation name")) return;
            ArrayDims(&a->arrayDims, true);
            // An annotation must have a value. The ';' after it ends the expression before the
            // closing '>', which would otherwise be taken as a comparison.
            if (!ExpectP("=")) return;
            a->value = Assignment();
            if (!ExpectP(";")) return;
            out->push_back(std::move(a));
        }
        ExpectClose();
    }

    // [SECTION] Top level
    void TopLevel() {
        const FxToken& t = Cur();
        if (AcceptP(";")) return;
        if (t.kind == FxTok::Ident &&
            (t.text == "technique" || t.text == "technique9" || t.text == "technique10" || t.text == "Technique")) {
            Technique();
            return;
        }
        if (t.kind == FxTok::Ident && t.text == "typedef") {
            Typedef();
            return;
        }
        // Attributes come before modifiers and type. loc is taken after them, so an item's
        // location is its own first token and not the bracket.
        std::vector<FxAttribute> attributes;
        Attributes(&attributes);
        FxLoc loc = Cur().loc;
        u32 mods = Modifiers();
        if (!IsTypeStart(m_pos)) {
            ErrorHere("a declaration");
            return;
        }
        // Must be read before Type() moves the cursor past the keyword.
        bool isStruct = IsId("struct");
        FxType type;
        if (!Type(&type)) return;
        // The struct has already been stored by Type(). Without the ';' the definition goes on as
        // the type of variables or as a return type.
        if (isStruct && AcceptP(";")) return;  // a struct definition alone
        // A name followed by "(" is what tells a function from a variable, as both start with
        // modifiers and a type.
        if (Cur().kind == FxTok::Ident && Peek().kind == FxTok::Punct && Peek().text == "(" &&
            !IsReserved(Cur().text)) {
            Function(loc, mods, type, std::move(attributes));
            return;
        }
        Declarators(loc, mods, type, nullptr);
    }

    // Variables after their type; into `locals` when given, else the module.
    void Declarators(const FxLoc& loc, u32 mods, const FxType& type, std::vector<FxVarDeclPtr>* locals) {
        do {
            auto d = std::make_unique<FxVarDecl>();
            d->loc = Cur().kind == FxTok::Ident ? Cur().loc : loc;
            d->modifiers = mods;
            d->type = type;
            if (!ExpectIdent(&d->name, "a name")) return;
            ArrayDims(&d->arrayDims, true);
            Semantics(d.get());
            Annotations(&d->annotations);
            // Assignment() is used and not Expr(), so the comma in "float a = 1, b = 2;" ends the
            // first initializer instead of becoming the comma operator.
            if (AcceptP("=")) d->init = Assignment();
            // Checked before storing, so a variable with a broken initializer does not reach the
            // module.
            if (m_failed) return;
            if (locals) {
                locals->push_back(std::move(d));
            } else {
                m_module->order.push_back({FxItemKind::Variable, u32(m_module->variables.size())});
                m_module->variables.push_back(std::move(d));
            }
        } while (!m_failed && AcceptP(","));
        ExpectP(";");
    }

    void Typedef() {
        FxLoc loc = Cur().loc;
        Next();
        u32 mods = Modifiers();
        if (!IsTypeStart(m_pos)) {
            ErrorHere("a type");
            return;
        }
        FxType type;
        if (!Type(&type)) return;
        do {
            auto td = std::make_unique<FxTypedef>();
            td->loc = loc;
            td->modifiers = mods;
            // All names of one typedef share the same base type, as in "typedef float4 Color,
            // Point;".
            td->type = type;
            if (!ExpectIdent(&td->name, "a type name")) return;
            ArrayDims(&td->arrayDims, false);
            if (m_failed) return;
            FxType probe;
            // Because the map is updated inside the loop, a name repeated within the same typedef
            // is also caught.
            if (BuiltinType(td->name, &probe) || m_structs.count(td->name) || m_typedefs.count(td->name)) {
                Error(td->loc, "type '" + td->name + "' is already defined");
                return;
            }
            // The raw pointer is taken before ownership moves to the module below; after the move
            // td is null.
            m_typedefs[td->name] = td.get();
            m_module->order.push_back({FxItemKind::Typedef, u32(m_module->typedefs.size())});
            m_module->typedefs.push_back(std::move(td));
        } while (!m_failed && AcceptP(","));
        ExpectP(";");
    }

    void Attributes(std::vector<FxAttribute>* out) {
        while (!m_failed && IsP("[")) {
            FxAttribute a;
            a.loc = Cur().loc;
            Next();
            if (!ExpectIdent(&a.name, "an attribute")) return;
            // Arguments are optional, and both "[loop]" and "[unroll()]" leave the argument list
            // empty.
            if (AcceptP("(")) {
                if (!IsP(")")) {
                    do a.args.push_back(Assignment());
                    while (!m_failed && AcceptP(","));
                }
                if (!ExpectP(")")) return;
            }
            if (!ExpectP("]")) return;
            out->push_back(std::move(a));
        }
    }

    // Expects the cursor on the name, with TopLevel() having checked that "(" follows. Prototypes
    // and definitions go to the same list; a prototype has no body.
    void Function(const FxLoc& loc, u32 mods, const FxType& type, std::vector<FxAttribute> attributes) {
        auto f = std::make_unique<FxFunction>();
        f->loc = loc;
        f->modifiers = mods;
        f->returnType = type;
        f->attributes = std::move(attributes);
        f->name = Cur().text;
        Next();
        ExpectP("(");
        // "(void)" means no parameters. It counts only when ")" comes directly after, so the word
        // is otherwise parsed as a parameter type.
        if (IsId("void") && Peek().kind == FxTok::Punct && Peek().text == ")") Next();
        if (!m_failed && !IsP(")")) {
            do {
                auto p = std::make_unique<FxVarDecl>();
                p->loc = Cur().loc;
                p->modifiers = Modifiers();
                if (!IsTypeStart(m_pos)) {
                    ErrorHere("a parameter type");
                    return;
                }
                if (!Type(&p->type)) return;
                if (!ExpectIdent(&p->name, "a parameter name")) return;
                ArrayDims(&p->arrayDims, false);
                Semantics(p.get());
                if (AcceptP("=")) p->init = Assignment();
                f->params.push_back(std::move(p));
            } while (!m_failed && AcceptP(","));
        }
        if (!ExpectP(")")) return;
        SemanticsInto(&f->semantic, nullptr);
        if (m_failed) return;
        if (!AcceptP(";")) {
            if (!IsP("{")) {
                ErrorHere("'{' or ';'");
                return;
            }
            f->body = Block();
        }
        // A function whose body failed is dropped and not stored half built.
        if (m_failed) return;
        m_module->order.push_back({FxItemKind::Function, u32(m_module->functions.size())});
        m_module->functions.push_back(std::move(f));
    }

    void Technique() {
        auto t = std::make_unique<FxTechnique>();
        t->loc = Cur().loc;
        Next();
        // The name is optional. Without one the token is "<" or "{", and the name stays empty. The
        // same holds for passes.
        if (Cur().kind == FxTok::Ident && !IsReserved(Cur().text)) {
            t->name = Cur().text;
            Next();
        }
        Annotations(&t->annotations);
        if (!ExpectP("{")) return;
        while (!m_failed && !IsP("}")) {
            // This test also covers Eof, so a missing brace gives an error here and not an endless
            // loop.
            if (!IsId("pass")) {
                ErrorHere("'pass' or '}'");
                return;
            }
            auto p = std::make_unique<FxPass>();
            p->loc = Cur().loc;
            Next();
            if (Cur().kind == FxTok::Ident && !IsReserved(Cur().text)) {
                p->name = Cur().text;
                Next();
            }
            Annotations(&p->annotations);
            if (!ExpectP("{")) return;
            StateList(&p->states);
            if (!ExpectP("}")) return;
            t->passes.push_back(std::move(p));
        }
        if (!ExpectP("}")) return;
        m_module->order.push_back({FxItemKind::Technique, u32(m_module->techniques.size())});
        m_module->techniques.push_back(std::move(t));
    }

    // "Name [index] = value;" until '}'.
    void StateList(std::vector<std::unique_ptr<FxStateAssign>>* out) {
        while (!m_failed && !IsP("}")) {
            if (AcceptP(";")) continue;
            auto s = std::make_unique<FxStateAssign>();
            s->loc = Cur().loc;
            if (Cur().kind != FxTok::Ident) {
                ErrorHere("a state name or '}'");
                return;
            }
            s->name = Cur().text;
            Next();
            // For a line such as "Foo[1] = x;" this sets hasIndex and index 1. hasIndex is what
            // separates an explicit "[0]" from no index at all.
            if (AcceptP("[")) {
                FxLoc at = Cur().loc;
                FxExprPtr e = Expr();
                if (m_failed) return;
                i64 v = 0;
                if (!EvalInt(*e, &v) || v < 0 || v > 0xFFFF) {
                    Error(at, "state index must be a constant integer from 0 to 65535");
                    return;
                }
                s->hasIndex = true;
                s->index = u32(v);
                if (!ExpectP("]")) return;
            }
            if (!ExpectP("=")) return;
            s->value = StateValue();
            if (!ExpectP(";")) return;
            out->push_back(std::move(s));
        }
    }

    FxExprPtr StateValue() {
        // "<name>" is a reference to a parameter, as in "Texture = <tex>;". It needs its own
        // branch because no expression can start with "<". angleRef keeps it apart from a plain
        // identifier. Null is returned only after an error.
        if (IsP("<")) {
            auto e = std::make_unique<FxExpr>();
            e->loc = Cur().loc;
            Next();
            e->kind = FxExprKind::Ident;
            e->angleRef = true;
            if (!ExpectIdent(&e->text, "a parameter name")) return nullptr;
            if (!ExpectClose()) return nullptr;
            return e;
        }
        return Assignment();
    }

    // [SECTION] Statements
    FxStmtPtr Block() {
        DepthGuard guard(this);
        auto s = std::make_unique<FxStmt>();
        s->kind = FxStmtKind::Block;
        s->loc = Cur().loc;
        // The node is returned even on failure. Callers look at m_failed, not at the pointer, to
        // learn whether it is complete.
        if (!guard.ok || !ExpectP("{")) return s;
        while (!m_failed && !IsP("}")) {
            if (Cur().kind == FxTok::Eof) {
                ErrorHere("'}'");
                return s;
            }
            FxStmtPtr st = Statement();
            if (st) s->body.push_back(std::move(st));
        }
        ExpectP("}");
        return s;
    }

    // A declaration statement starts here (not a constructor call).
    bool IsDeclStart() {
        size_t p = m_pos;
        while (ModifierBits(m_t[p]) && p + 1 < m_t.size()) ++p;
        // A leading modifier settles it, whatever follows, and DeclStatement() reports a missing
        // type.
        if (p != m_pos) return true;
        if (!IsTypeStart(p)) return false;
        const FxToken& next = p + 1 < m_t.size() ? m_t[p + 1] : m_t.back();
        // A type name alone is not enough, because "float4(1, 2, 3, 4);" is an expression and a
        // variable may share a type's spelling. "Texture = x;" has "=" after the name and so stays
        // an expression.
        if (m_t[p].text == "struct") return true;
        if (next.kind == FxTok::Ident) return true;  // "float4 x"
        if (next.kind == FxTok::Punct && next.text == "<") return true;  // "vector<float,3> v"
        return false;
    }

    FxStmtPtr Statement() {
        DepthGuard guard(this);
        auto s = std::make_unique<FxStmt>();
        s->loc = Cur().loc;
        if (!guard.ok) return s;
        // Attributes such as "[unroll]" precede the statement they belong to. They are parsed
        // first and moved on when Block() or DeclStatement() makes the real node.
        Attributes(&s->attributes);
        if (m_failed) return s;
        s->loc = Cur().loc;
        if (IsP("{")) {
            FxStmtPtr b = Block();
            b->attributes = std::move(s->attributes);
            return b;
        }
        if (AcceptP(";")) {
            s->kind = FxStmtKind::Empty;
            return s;
        }
        if (AcceptId("if")) {
            s->kind = FxStmtKind::If;
            ExpectP("(");
            s->cond = Expr();
            ExpectP(")");
            s->then = Statement();
            // The inner Statement() gets to see "else" first, so in "if (a) if (b) x; else y;" the
            // else belongs to the test of b.
            if (!m_failed && AcceptId("else")) s->elseStmt = Statement();
            return s;
        }
        if (AcceptId("for")) {
            s->kind = FxStmtKind::For;
            ExpectP("(");
            if (m_failed) return s;
            // All three forms must leave the cursor just after the first ';'. DeclStatement()
            // consumes its own through Declarators(), so only the expression form expects one
            // here.
            if (AcceptP(";")) {
                // no init
            } else if (IsDeclStart()) {
                s->init = DeclStatement();
            } else {
                auto init = std::make_unique<FxStmt>();
                init->kind = FxStmtKind::Expr;
                init->loc = Cur().loc;
                init->expr = Expr();
                ExpectP(";");
                s->init = std::move(init);
            }
            // Condition and step stay null when omitted, so "for (;;)" has neither. Expr() is used
            // for the step so that "i++, j--" is accepted.
            if (!m_failed && !IsP(";")) s->cond = Expr();
            ExpectP(";");
            if (!m_failed && !IsP(")")) s->step = Expr();
            ExpectP(")");
            // Loops keep their body in the same member that an if uses for its true branch.
            s->then = Statement();
            return s;
        }
        if (AcceptId("while")) {
            s->kind = FxStmtKind::While;
            ExpectP("(");
            s->cond = Expr();
            ExpectP(")");
            s->then = Statement();
            return s;
        }
        if (AcceptId("do")) {
            s->kind = FxStmtKind::DoWhile;
            s->then = Statement();
            // The failure test comes first, so an error inside the body is not followed by a
            // complaint about "while".
            if (!m_failed && !AcceptId("while")) {
                ErrorHere("'while'");
                return s;
            }
            ExpectP("(");
            s->cond = Expr();
            ExpectP(")");
            ExpectP(";");
            return s;
        }
        if (AcceptId("return")) {
            s->kind = FxStmtKind::Return;
            // A null expression marks a plain "return;".
            if (!IsP(";")) s->expr = Expr();
            ExpectP(";");
            return s;
        }
        if (AcceptId("discard")) {
            s->kind = FxStmtKind::Discard;
            ExpectP(";");
            return s;
        }
        if (AcceptId("break")) {
            s->kind = FxStmtKind::Break;
            ExpectP(";");
            return s;
        }
        if (AcceptId("continue")) {
            s->kind = FxStmtKind::Continue;
            ExpectP(";");
            return s;
        }
        if (IsDeclStart()) {
            FxStmtPtr d = DeclStatement();
            if (d) d->attributes = std::move(s->attributes);
            return d;
        }
        s->kind = FxStmtKind::Expr;
        s->expr = Expr();
        ExpectP(";");
        return s;
    }

    FxStmtPtr DeclStatement() {
        auto s = std::make_unique<FxStmt>();
        s->kind = FxStmtKind::Decl;
        s->loc = Cur().loc;
        u32 mods = Modifiers();
        if (!IsTypeStart(m_pos)) {
            ErrorHere("a type");
            return s;
        }
        bool isStruct = IsId("struct");
        FxType type;
        if (!Type(&type)) return s;
        // The definition has gone to the module's struct list, so nothing is left to do at run
        // time and the statement becomes Empty. Its name is known from here to the end of the
        // input, not just inside the block.
        if (isStruct && AcceptP(";")) {
            s->kind = FxStmtKind::Empty;
            return s;
        }
        Declarators(s->loc, mods, type, &s->decls);
        return s;
    }

    // [SECTION] Expressions
    FxExprPtr Make(FxExprKind kind, const FxLoc& loc) {
        auto e = std::make_unique<FxExpr>();
        e->kind = kind;
        e->loc = loc;
        return e;
    }
    // Gives a placeholder literal instead of null, so operand lists hold no null entries and
    // unwinding callers can go on using the result. It reports only if nothing was reported
    // before.
    FxExprPtr Fail() {
        if (!m_failed) ErrorHere("an expression");
        return Make(FxExprKind::IntLit, Cur().loc);
    }

    // The comma operator groups to the left: "a, b, c" becomes ((a, b), c). Lists of arguments or
    // initial values call Assignment() directly, so there a comma separates items.
    FxExprPtr Expr() {
        FxExprPtr e = Assignment();
        while (!m_failed && IsP(",")) {
            FxLoc loc = Cur().loc;
            Next();
            FxExprPtr r = Make(FxExprKind::Binary, loc);
            r->binaryOp = FxBinaryOp::Comma;
            r->operands.push_back(std::move(e));
            r->operands.push_back(Assignment());
            e = std::move(r);
        }
        return e;
    }

    FxExprPtr Assignment() {
        DepthGuard guard(this);
        if (!guard.ok) return Fail();
        FxExprPtr lhs = Ternary();
        if (m_failed || Cur().kind != FxTok::Punct) return lhs;
        static const struct {
            const char* text;
            FxAssignOp op;
        } kOps[] = {{"=", FxAssignOp::Set},     {"+=", FxAssignOp::Add},     {"-=", FxAssignOp::Sub},
                    {"*=", FxAssignOp::Mul},    {"/=", FxAssignOp::Div},     {"%=", FxAssignOp::Mod},
                    {"<<=", FxAssignOp::Shl},   {">>=", FxAssignOp::Shr},    {"&=", FxAssignOp::BitAnd},
                    {"|=", FxAssignOp::BitOr},  {"^=", FxAssignOp::BitXor}};
        for (const auto& o : kOps) {
            // The whole token text is compared, so "==" does not match "=". Recursing for the
            // right side makes "a = b = c" group as a = (b = c).
            if (Cur().text == o.text) {
                FxExprPtr e = Make(FxExprKind::Assign, Cur().loc);
                Next();
                e->assignOp = o.op;
                e->operands.push_back(std::move(lhs));
                e->operands.push_back(Assignment());
                return e;
            }
        }
        return lhs;
    }

    FxExprPtr Ternary() {
        FxExprPtr c = Binary(0);
        if (m_failed || !IsP("?")) return c;
        // The guard is taken only once a "?" is seen, so ordinary expressions do not pay a nesting
        // level here.
        DepthGuard guard(this);
        if (!guard.ok) return c;
        FxExprPtr e = Make(FxExprKind::Ternary, Cur().loc);
        Next();
        e->operands.push_back(std::move(c));
        e->operands.push_back(Assignment());
        ExpectP(":");
        // Parsing the last branch with Assignment() makes chains group to the right: "a ? b : c ?
        // d : e" is a ? b : (c ? d : e).
        e->operands.push_back(Assignment());
        return e;
    }

    // Precedence climbing over the binary operators (lowest level 0).
    static int BinaryLevel(const std::string& p, FxBinaryOp* op) {
        static const struct {
            const char* text;
            int level;
            FxBinaryOp op;
        } kOps[] = {{"||", 0, FxBinaryOp::LogicOr},   {"&&", 1, FxBinaryOp::LogicAnd},
                    {"|", 2, FxBinaryOp::BitOr},      {"^", 3, FxBinaryOp::BitXor},
                    {"&", 4, FxBinaryOp::BitAnd},     {"==", 5, FxBinaryOp::Equal},
                    {"!=", 5, FxBinaryOp::NotEqual},  {"<", 6, FxBinaryOp::Less},
                    {">", 6, FxBinaryOp::Greater},    {"<=", 6, FxBinaryOp::LessEqual},
                    {">=", 6, FxBinaryOp::GreaterEqual}, {"<<", 7, FxBinaryOp::Shl},
                    {">>", 7, FxBinaryOp::Shr},       {"+", 8, FxBinaryOp::Add},
                    {"-", 8, FxBinaryOp::Sub},        {"*", 9, FxBinaryOp::Mul},
                    {"/", 9, FxBinaryOp::Div},        {"%", 9, FxBinaryOp::Mod}};
        for (const auto& o : kOps) {
            if (p == o.text) {
                *op = o.op;
                return o.level;
            }
        }
        // Assignment operators, brackets, ',' and '?' end up here, and that ends the loop in
        // Binary().
        return -1;
    }

    // Recursion here is bounded by the ten levels; Unary and Assignment count depth.
    FxExprPtr Binary(int minLevel) {
        FxExprPtr lhs = Unary();
        while (!m_failed && Cur().kind == FxTok::Punct) {
            FxBinaryOp op;
            int level = BinaryLevel(Cur().text, &op);
            // Operators below minLevel are left for an outer call. In "a * b + c" the call for b
            // runs at level 10, sees "+" at 8 and returns, so the product is complete before the
            // sum is built.
            if (level < minLevel || level < 0) break;
            FxExprPtr e = Make(FxExprKind::Binary, Cur().loc);
            Next();
            e->binaryOp = op;
            e->operands.push_back(std::move(lhs));
            // Asking for level + 1 makes equal operators group to the left. In "a - b - c" the
            // right side is parsed at 9, stops at the second "-" (8), and the loop builds (a - b)
            // - c.
            e->operands.push_back(Binary(level + 1));
            lhs = std::move(e);
        }
        return lhs;
    }

    FxExprPtr Unary() {
        DepthGuard guard(this);
        if (!guard.ok) return Fail();
        if (Cur().kind == FxTok::Punct) {
            static const struct {
                const char* text;
                FxUnaryOp op;
            } kOps[] = {{"-", FxUnaryOp::Neg},     {"+", FxUnaryOp::Plus},    {"!", FxUnaryOp::Not},
                        {"~", FxUnaryOp::BitNot},  {"++", FxUnaryOp::PreInc}, {"--", FxUnaryOp::PreDec}};
            for (const auto& o : kOps) {
                if (Cur().text == o.text) {
                    FxExprPtr e = Make(FxExprKind::Unary, Cur().loc);
                    Next();
                    e->unaryOp = o.op;
                    // Recursing allows stacked operators such as "!-a". Postfix operators bind
                    // tighter, so "-a.x" negates the member.
                    e->operands.push_back(Unary());
                    return e;
                }
            }
            // "(type) expr"
            if (Cur().text == "(" && IsTypeStart(m_pos + 1) && !IsStructKeywordAt(m_pos + 1)) {
                size_t save = m_pos;
                FxLoc loc = Cur().loc;
                Next();
                FxType type;
                if (Type(&type)) {
                    std::vector<u32> dims;
                    ArrayDims(&dims, false);
                    if (!m_failed && AcceptP(")")) {
                        FxExprPtr e = Make(FxExprKind::Cast, loc);
                        e->type = type;
                        // The cast covers one unary operand only: "(float)a * b" casts a and then
                        // multiplies.
                        e->operands.push_back(Unary());
                        return e;
                    }
                }
                // An error raised during the attempt is final, as m_failed cannot be undone by
                // going back.
                if (m_failed) return Fail();
                m_pos = save;  // "(float4(...))": a parenthesised constructor
            }
        }
        return Postfix(Primary());
    }

    bool IsStructKeywordAt(size_t at) const { return at < m_t.size() && m_t[at].text == "struct"; }

    // Wraps the expression once per suffix, left to right, so "a.b[1]" is an Index node over a
    // Member node.
    FxExprPtr Postfix(FxExprPtr e) {
        while (!m_failed && Cur().kind == FxTok::Punct) {
            FxLoc loc = Cur().loc;
            if (AcceptP("[")) {
                FxExprPtr r = Make(FxExprKind::Index, loc);
                r->operands.push_back(std::move(e));
                r->operands.push_back(Expr());
                ExpectP("]");
                e = std::move(r);
            } else if (AcceptP(".")) {
                std::string name;
                // Swizzles of literals lex as numbers ("1.xxx" never reaches here); members are identifiers.
                if (Cur().kind != FxTok::Ident) {
                    ErrorHere("a member name");
                    return e;
                }
                name = Cur().text;
                Next();
                // A member name with "(" is a method call. The value before the dot is kept in
                // object, apart from the arguments, which distinguishes it from a plain call.
                if (IsP("(")) {
                    FxExprPtr r = Make(FxExprKind::Call, loc);
                    r->text = name;
                    r->object = std::move(e);
                    Arguments(&r->operands);
                    e = std::move(r);
                } else {
                    FxExprPtr r = Make(FxExprKind::Member, loc);
                    r->text = name;
                    r->operands.push_back(std::move(e));
                    e = std::move(r);
                }
            } else if (IsP("++") || IsP("--")) {
                FxExprPtr r = Make(FxExprKind::Unary, loc);
                // The operator has to be read before Next(), since IsP() looks at the current
                // token.
                r->unaryOp = IsP("++") ? FxUnaryOp::PostInc : FxUnaryOp::PostDec;
                Next();
                r->operands.push_back(std::move(e));
                e = std::move(r);
            } else {
                break;
            }
        }
        return e;
    }

    void Arguments(std::vector<FxExprPtr>* out) {
        if (!ExpectP("(")) return;
        if (AcceptP(")")) return;
        do out->push_back(Assignment());
        while (!m_failed && AcceptP(","));
        ExpectP(")");
    }

    // Parses one operand without prefix or suffix. The order of the tests matters: literals and
    // keywords come before type names, and type names before ordinary identifiers.
    FxExprPtr Primary() {
        const FxToken& t = Cur();
        FxLoc loc = t.loc;
        switch (t.kind) {
            case FxTok::Int: {
                // The lexer only flags an integer that is too large. The error is raised here,
                // when the value is really needed.
                if (t.overflow) {
                    Error(loc, "integer constant too large");
                    return Fail();
                }
                FxExprPtr e = Make(FxExprKind::IntLit, loc);
                e->intValue = t.intValue;
                e->suffix = t.suffix;
                Next();
                return e;
            }
            case FxTok::Float: {
                FxExprPtr e = Make(FxExprKind::FloatLit, loc);
                e->floatValue = t.floatValue;
                e->suffix = t.suffix;
                Next();
                return e;
            }
            case FxTok::String: {
                FxExprPtr e = Make(FxExprKind::StringLit, loc);
                // Neighbouring string literals are joined into one, so "ab" "cd" gives abcd.
                while (Cur().kind == FxTok::String) {
                    e->text += Cur().text;
                    Next();
                }
                return e;
            }
            case FxTok::Punct: {
                if (t.text == "(") {
                    Next();
                    FxExprPtr e = Expr();
                    ExpectP(")");
                    return e;
                }
                if (t.text == "{") return InitList();
                return Fail();
            }
            case FxTok::Ident:
                break;
            default:
                return Fail();
        }
        if (t.text == "true" || t.text == "false") {
            FxExprPtr e = Make(FxExprKind::BoolLit, loc);
            // Stored as 1 or 0 in the integer field, which is where EvalInt() reads it.
            e->intValue = t.text == "true";
            Next();
            return e;
        }
        if (t.text == "NULL") {
            Next();
            return Make(FxExprKind::Null, loc);
        }
        if (t.text == "compile") return Compile();
        if (t.text == "asm") return Asm();
        if (t.text == "sampler_state") {
            Next();
            FxExprPtr e = Make(FxExprKind::SamplerState, loc);
            if (!ExpectP("{")) return e;
            StateList(&e->states);
            ExpectP("}");
            return e;
        }
        // A type name is a constructor only if "(" or "<" follows, as in "float3(1, 2, 3)" or
        // "vector<float, 3>(v)". Otherwise it goes on as an identifier, so variables named like a
        // type can be read.
        bool typeUse = Peek().kind == FxTok::Punct && (Peek().text == "(" || Peek().text == "<");
        if (IsTypeStart(m_pos) && t.text != "struct" && typeUse) {
            FxExprPtr e = Make(FxExprKind::Constructor, loc);
            if (!Type(&e->type)) return e;
            if (!IsP("(")) {
                ErrorHere("'(' after a type name");
                return e;
            }
            Arguments(&e->operands);
            return e;
        }
        // Stops words such as "return" from being used as values. The keywords that may start an
        // expression have been handled above.
        if (IsReserved(t.text)) return Fail();
        std::string name = t.text;
        Next();
        if (IsP("(")) {
            FxExprPtr e = Make(FxExprKind::Call, loc);
            e->text = name;
            Arguments(&e->operands);
            return e;
        }
        FxExprPtr e = Make(FxExprKind::Ident, loc);
        e->text = name;
        return e;
    }

    FxExprPtr InitList() {
        DepthGuard guard(this);
        FxExprPtr e = Make(FxExprKind::InitList, Cur().loc);
        if (!guard.ok) return e;
        Next();  // '{'
        // A trailing comma is allowed: after "{1, 2," the loop test sees the '}' and ends with two
        // operands. "{}" gives none.
        while (!m_failed && !IsP("}")) {
            e->operands.push_back(Assignment());
            if (!AcceptP(",")) break;
        }
        ExpectP("}");
        return e;
    }

    // Reads "compile profile function(arguments)". The profile is kept as written and not checked
    // here, and the parentheses are required even without arguments.
    FxExprPtr Compile() {
        FxExprPtr e = Make(FxExprKind::Compile, Cur().loc);
        Next();
        if (Cur().kind != FxTok::Ident) {
            ErrorHere("a shader profile");
            return e;
        }
        e->profile = Cur().text;
        Next();
        if (!ExpectIdent(&e->text, "a function name")) return e;
        Arguments(&e->operands);
        return e;
    }

    // asm { ... }: the tokens up to the closing brace, one text line per source line.
    FxExprPtr Asm() {
        FxExprPtr e = Make(FxExprKind::Asm, Cur().loc);
        Next();
        if (!ExpectP("{")) return e;
        bool first = true;
        // Location of the token before, used to find line breaks, as the tokens themselves carry
        // no newline.
        FxLoc prev{};
        while (!m_failed && !IsP("}")) {
            const FxToken& t = Cur();
            if (t.kind == FxTok::Eof) {
                ErrorHere("'}' closing the asm block");
                return e;
            }
            if (t.kind == FxTok::Bad) {
                ErrorHere("an assembly token");
                return e;
            }
            // The file is compared too, because two tokens from different files can have the same
            // line number. asmLines gets one location per line of asmText, so line n of the text
            // can be traced to its source.
            if (first || t.loc.line != prev.line || t.loc.file != prev.file) {
                if (!first) e->asmText += '\n';
                e->asmLines.push_back(t.loc);
            } else {
                // Tokens on one line are joined by a single space, whatever spacing the source
                // had.
                e->asmText += ' ';
            }
            if (t.kind == FxTok::String)
                e->asmText += "\"" + t.text + "\"";
            else
                e->asmText += t.text;
            prev = t.loc;
            first = false;
            Next();
        }
        // Ends the last line as well. An empty block leaves the text empty.
        if (!first) e->asmText += '\n';
        ExpectP("}");
        return e;
    }
};

// [SECTION] Interface
bool ParseTokens(std::vector<FxToken> tokens, FxModule* module, std::string* errors) {
    Parser parser(std::move(tokens), module, errors);
    return parser.Run();
}

}  // namespace

bool FxParseText(const char* fileName, const char* text, size_t len, FxModule* module, std::string* errors) {
    *module = FxModule();
    module->files.push_back(fileName ? fileName : "");
    // Without markers the lexer puts all tokens in file 0, which is the single name added above. A
    // null file name is stored as an empty one.
    return ParseTokens(FxLex(text, len, false, 1), module, errors);
}

bool FxParse(const char* fileName, const char* src, size_t len, const FxDefine* defines, u32 defineCount,
             IFxInclude* include, FxModule* module, std::string* errors) {
    *module = FxModule();
    std::string text;
    std::vector<std::string> files;
    if (!FxPreprocess(fileName, src, len, defines, defineCount, include, &text, &files, errors)) {
        // The file list is handed over even on failure, so the caller can still see which files
        // were involved.
        module->files = std::move(files);
        return false;
    }
    // Must come before parsing, as Error() asks the module for location text. The count passed to
    // the lexer is read from the module because the local vector has been moved from.
    module->files = std::move(files);
    return ParseTokens(FxLex(text.data(), text.size(), true, u32(module->files.size())), module, errors);
}
