/*
 * Turns an effect syntax tree into readable text and looks up its functions and variables by name.
 * FxDumpModule follows the module's order list, so items come out in source order; declarations go
 * through VarText, function bodies through DumpStmt and pass states through DumpStates. These hand
 * their expressions to FxDumpExpr, which recurses and writes operators in prefix form. Type and
 * operator names come from tables indexed by enum value, so a new enumerator in the header needs
 * its string at the same position here.
 */
#include "Port/D3dx/FxAst.h"

#include <cstdio>

std::string FxModule::LocText(const FxLoc& loc) const {
    std::string file = loc.file < files.size() ? files[loc.file] : std::string();
    char line[24];
    std::snprintf(line, sizeof line, "(%u)", loc.line ? loc.line : 1u);
    return file + line;
}

// Searches in vector order and returns the first match, which may be a prototype with a null body
// even when a definition follows. The pointer stays owned by the module.
const FxFunction* FxModule::FindFunction(const std::string& name) const {
    for (const auto& f : functions)
        if (f->name == name) return f.get();
    return nullptr;
}

const FxVarDecl* FxModule::FindVariable(const std::string& name) const {
    for (const auto& v : variables)
        if (v->name == name) return v.get();
    return nullptr;
}

std::string FxTypeName(const FxType& type) {
    // Indexed by FxBase, so the order must match that enum. Typedef names don't appear for
    // built-in bases: a typedef of float4 prints as "float4".
    static const char* const kBase[] = {
        "void",       "bool",      "int",       "uint",        "half",      "float",     "double",
        "string",     "texture",   "texture1D", "texture2D",   "texture3D", "textureCUBE", "sampler",
        "sampler1D",  "sampler2D", "sampler3D", "samplerCUBE", "vertexshader", "pixelshader", "struct"};
    if (type.base == FxBase::Struct) return type.name.empty() ? "struct" : type.name;
    std::string s = kBase[size_t(type.base)];
    // Appending a single digit works because sizes run from 1 to 4. A one-component vector keeps
    // its digit, so "float1" stays distinct from the scalar "float".
    if (type.shape == FxShape::Vector) s += char('0' + type.cols);
    if (type.shape == FxShape::Matrix) {
        s += char('0' + type.rows);
        s += 'x';
        s += char('0' + type.cols);
    }
    return s;
}

const char* FxBinaryOpText(FxBinaryOp op) {
    // Same order as FxBinaryOp; the index isn't range-checked.
    static const char* const k[] = {"*", "/", "%", "+", "-", "<<", ">>", "<", ">", "<=", ">=", "==", "!=",
                                    "&", "^", "|", "&&", "||", ","};
    return k[size_t(op)];
}

const char* FxUnaryOpText(FxUnaryOp op) {
    // Words stand in for the signs that binary operators also use: -a dumps as "(neg a)" while a -
    // b dumps as "(- a b)". The pre and post prefixes keep ++a and a++ apart.
    static const char* const k[] = {"neg", "plus", "!", "~", "pre++", "pre--", "post++", "post--"};
    return k[size_t(op)];
}

const char* FxAssignOpText(FxAssignOp op) {
    static const char* const k[] = {"=", "+=", "-=", "*=", "/=", "%=", "<<=", ">>=", "&=", "|=", "^="};
    return k[size_t(op)];
}

namespace {

// Newlines become a visible backslash and n, so multi-line assembly text doesn't break the line
// layout of the dump.
std::string Quote(const std::string& s) {
    std::string r = "\"";
    for (char c : s) {
        if (c == '\n') r += "\\n";
        else r += c;
    }
    return r + "\"";
}

// A 0 entry means the size was left to the initialiser: {2, 0} gives "[2][]".
std::string Dims(const std::vector<u32>& dims) {
    std::string r;
    for (u32 d : dims) r += d ? "[" + std::to_string(d) + "]" : "[]";
    return r;
}

// Names come out in table order, not in the order written, so "const static" and "static const"
// dump alike. Each name ends in a space, letting callers append the type directly; inout, being
// two bits, prints as "in out ".
std::string Mods(u32 m) {
    static const struct {
        u32 bit;
        const char* name;
    } k[] = {{FX_MOD_STATIC, "static"},       {FX_MOD_UNIFORM, "uniform"},     {FX_MOD_EXTERN, "extern"},
             {FX_MOD_SHARED, "shared"},       {FX_MOD_VOLATILE, "volatile"},   {FX_MOD_CONST, "const"},
             {FX_MOD_ROW_MAJOR, "row_major"}, {FX_MOD_COLUMN_MAJOR, "column_major"}, {FX_MOD_IN, "in"},
             {FX_MOD_OUT, "out"},             {FX_MOD_INLINE, "inline"},       {FX_MOD_NOINTERPOLATION, "nointerpolation"},
             {FX_MOD_LINEAR, "linear"},       {FX_MOD_CENTROID, "centroid"},   {FX_MOD_NOPERSPECTIVE, "noperspective"}};
    std::string r;
    for (const auto& e : k)
        if (m & e.bit) r += std::string(e.name) + " ";
    return r;
}

void DumpAnnotations(const std::vector<std::unique_ptr<FxAnnotation>>& list, std::string* out) {
    if (list.empty()) return;
    *out += " <";
    for (size_t i = 0; i < list.size(); ++i) {
        const FxAnnotation& a = *list[i];
        if (i) *out += "; ";
        *out += FxTypeName(a.type) + " " + a.name + Dims(a.arrayDims) + " = " +
                (a.value ? FxDumpExpr(*a.value) : std::string("?"));
    }
    *out += ">";
}

// Serves globals, struct fields, parameters and locals alike. It adds no newline, because
// parameters are joined by commas on one line. With everything present the order is modifiers,
// type, name, dimensions, semantic, register, annotations, initialiser.
std::string VarText(const FxVarDecl& v) {
    std::string r = Mods(v.modifiers) + FxTypeName(v.type) + " " + v.name + Dims(v.arrayDims);
    if (!v.semantic.empty()) r += " : " + v.semantic;
    if (v.reg.present) {
        r += " : register(";
        if (!v.reg.profile.empty()) r += v.reg.profile + ", ";
        r += v.reg.set + std::to_string(v.reg.index) + ")";
    }
    DumpAnnotations(v.annotations, &r);
    if (v.init) r += " = " + FxDumpExpr(*v.init);
    return r;
}

void DumpStates(const std::vector<std::unique_ptr<FxStateAssign>>& states, std::string* out, const std::string& indent) {
    for (const auto& s : states) {
        *out += indent + s->name;
        if (s->hasIndex) *out += "[" + std::to_string(s->index) + "]";
        *out += " = " + (s->value ? FxDumpExpr(*s->value) : std::string("?")) + "\n";
    }
}

void DumpStmt(const FxStmt& s, std::string* out, const std::string& indent) {
    std::string attrs;
    for (const auto& a : s.attributes) {
        attrs += "[" + a.name;
        for (const auto& e : a.args) attrs += " " + FxDumpExpr(*e);
        attrs += "] ";
    }
    // A missing child still prints a line, so the position of the remaining children stays
    // readable.
    auto child = [&](const std::unique_ptr<FxStmt>& c) {
        if (c) DumpStmt(*c, out, indent + "  ");
        else *out += indent + "  (none)\n";
    };
    auto expr = [](const FxExprPtr& e) { return e ? FxDumpExpr(*e) : std::string("-"); };
    switch (s.kind) {
        case FxStmtKind::Empty: *out += indent + attrs + ";\n"; break;
        case FxStmtKind::Expr: *out += indent + attrs + expr(s.expr) + "\n"; break;
        case FxStmtKind::Decl:
            // One statement may declare several variables; each gets its own line, with the
            // attributes repeated.
            for (const auto& d : s.decls) *out += indent + attrs + "decl " + VarText(*d) + "\n";
            break;
        case FxStmtKind::Block:
            *out += indent + attrs + "{\n";
            for (const auto& c : s.body) DumpStmt(*c, out, indent + "  ");
            *out += indent + "}\n";
            break;
        case FxStmtKind::If:
            *out += indent + attrs + "if " + expr(s.cond) + "\n";
            child(s.then);
            if (s.elseStmt) {
                *out += indent + "else\n";
                child(s.elseStmt);
            }
            break;
        case FxStmtKind::For:
            *out += indent + attrs + "for " + expr(s.cond) + " step " + expr(s.step) + "\n";
            // The initialiser comes first and the body second, at the same depth. A for without an
            // initialiser shows "(none)" first, so its body can't be mistaken for one.
            child(s.init);
            child(s.then);
            break;
        case FxStmtKind::While:
            *out += indent + attrs + "while " + expr(s.cond) + "\n";
            child(s.then);
            break;
        case FxStmtKind::DoWhile:
            *out += indent + attrs + "do-while " + expr(s.cond) + "\n";
            child(s.then);
            break;
        case FxStmtKind::Return: *out += indent + attrs + "return " + expr(s.expr) + "\n"; break;
        case FxStmtKind::Discard: *out += indent + attrs + "discard\n"; break;
        case FxStmtKind::Break: *out += indent + attrs + "break\n"; break;
        case FxStmtKind::Continue: *out += indent + attrs + "continue\n"; break;
    }
}

}  // namespace

std::string FxDumpExpr(const FxExpr& e) {
    // Writes the head, then the operands, in parentheses: a + b * 2 becomes "(+ a (* b 2))". A
    // null operand shows as "?" to keep its place.
    auto ops = [&](std::string head) {
        for (const auto& o : e.operands) head += " " + (o ? FxDumpExpr(*o) : std::string("?"));
        return "(" + head + ")";
    };
    char buf[64];
    switch (e.kind) {
        case FxExprKind::IntLit:
            return std::to_string(e.intValue) + (e.suffix ? std::string(1, e.suffix) : "");
        case FxExprKind::FloatLit:
            // %g drops the point from whole values, so ".0" is added unless a point or exponent is
            // there: 1.0f gives "1", then "1.0f", while 1e20 stays "1e+20". It keeps six
            // significant digits, so closer values dump the same.
            std::snprintf(buf, sizeof buf, "%g", e.floatValue);
            return std::string(buf) + (std::string(buf).find_first_of(".e") == std::string::npos ? ".0" : "") +
                   (e.suffix ? std::string(1, e.suffix) : "");
        case FxExprKind::BoolLit: return e.intValue ? "true" : "false";
        case FxExprKind::StringLit: return Quote(e.text);
        case FxExprKind::Null: return "NULL";
        case FxExprKind::Ident: return e.angleRef ? "<" + e.text + ">" : e.text;
        case FxExprKind::Unary: return ops(FxUnaryOpText(e.unaryOp));
        case FxExprKind::Binary: return ops(FxBinaryOpText(e.binaryOp));
        case FxExprKind::Assign: return ops(FxAssignOpText(e.assignOp));
        case FxExprKind::Ternary: return ops("?");
        case FxExprKind::Call:
            // The receiver joins the head, not the operands: tex.Sample(s, uv) becomes "(call
            // tex.Sample s uv)".
            return ops("call " + (e.object ? FxDumpExpr(*e.object) + "." : std::string()) + e.text);
        case FxExprKind::Constructor: return ops(FxTypeName(e.type));
        case FxExprKind::Cast: return ops("cast " + FxTypeName(e.type));
        case FxExprKind::Member:
            // Built by hand because the member name follows the operand: v.xy gives "(. v xy)".
            return "(. " + (e.operands.empty() || !e.operands[0] ? std::string("?") : FxDumpExpr(*e.operands[0])) +
                   " " + e.text + ")";
        case FxExprKind::Index: return ops("[]");
        case FxExprKind::InitList: {
            std::string r = "{";
            // Nested lists keep their braces: {1, {2, 3}} becomes "{1 {2 3}}".
            for (size_t i = 0; i < e.operands.size(); ++i)
                r += (i ? " " : "") + (e.operands[i] ? FxDumpExpr(*e.operands[i]) : std::string("?"));
            return r + "}";
        }
        case FxExprKind::SamplerState: {
            std::string r = "(sampler_state";
            for (const auto& s : e.states) {
                r += " (" + s->name + (s->hasIndex ? "[" + std::to_string(s->index) + "]" : "") + " " +
                     (s->value ? FxDumpExpr(*s->value) : std::string("?")) + ")";
            }
            return r + ")";
        }
        case FxExprKind::Compile: return ops("compile " + e.profile + " " + e.text);
        case FxExprKind::Asm: return "(asm " + Quote(e.asmText) + ")";
    }
    return "?";
}

std::string FxDumpModule(const FxModule& m) {
    std::string out;
    // item.index counts within the vector of the item's own kind, so the first function has index
    // 0 even after several variables. It is used unchecked and must be in range.
    for (const FxItem& item : m.order) {
        switch (item.kind) {
            case FxItemKind::Variable: out += "var " + VarText(*m.variables[item.index]) + "\n"; break;
            case FxItemKind::Struct: {
                const FxStruct& s = *m.structs[item.index];
                out += "struct " + s.name + "\n";
                for (const auto& f : s.fields) out += "  " + VarText(*f) + "\n";
                break;
            }
            case FxItemKind::Typedef: {
                const FxTypedef& t = *m.typedefs[item.index];
                out += "typedef " + Mods(t.modifiers) + FxTypeName(t.type) + " " + t.name + Dims(t.arrayDims) + "\n";
                break;
            }
            case FxItemKind::Function: {
                const FxFunction& f = *m.functions[item.index];
                out += "func " + Mods(f.modifiers) + FxTypeName(f.returnType) + " " + f.name + "(";
                for (size_t i = 0; i < f.params.size(); ++i) out += (i ? ", " : "") + VarText(*f.params[i]);
                out += ")";
                if (!f.semantic.empty()) out += " : " + f.semantic;
                out += "\n";
                // A prototype has no body and ends with its header line.
                if (f.body) DumpStmt(*f.body, &out, "  ");
                break;
            }
            case FxItemKind::Technique: {
                const FxTechnique& t = *m.techniques[item.index];
                out += "technique " + t.name;
                DumpAnnotations(t.annotations, &out);
                out += "\n";
                for (const auto& p : t.passes) {
                    out += "  pass " + p->name;
                    DumpAnnotations(p->annotations, &out);
                    out += "\n";
                    DumpStates(p->states, &out, "    ");
                }
                break;
            }
        }
    }
    return out;
}
