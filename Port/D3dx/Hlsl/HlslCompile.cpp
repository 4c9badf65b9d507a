// Sections:
// [SECTION] Types and values of the language, over the nodes of HlslIr
// [SECTION] Types from declarations
// [SECTION] Globals
// [SECTION] Expressions
// [SECTION] Statements
// [SECTION] Real loops and branches
// [SECTION] Intrinsics
// [SECTION] The entry
#include "Port/D3dx/Hlsl/HlslCompile.h"

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Port/D3dx/Hlsl/HlslCodegen.h"
#include "Port/D3dx/Hlsl/HlslIr.h"

namespace {

// [SECTION] Types and values of the language, over the nodes of HlslIr

enum class Kind : u8 { Void, Num, Sampler, Struct, Array, Other };

// A resolved type. For Num, rows and cols stay within 1 to 4, and a vector has rows 1 with its
// width in cols; the matrix and vector flags tell float, float1 and float1x1 apart, whose sizes
// are the same. st belongs to Struct, elem and count to Array, smp and smpKnown to Sampler.
// rowMajor matters where a matrix is laid out in uniform registers; computed values clear it,
// because their layout shows in which of Val's rows and cols is filled.
struct Ty {
    Kind kind = Kind::Void;
    HlslBase base = HlslBase::Float;
    u8 rows = 1, cols = 1;
    bool matrix = false, vector = false;
    bool rowMajor = false;
    const FxStruct* st = nullptr;
    HlslSamplerType smp = HlslSamplerType::Tex2D;
    bool smpKnown = false;
    std::shared_ptr<Ty> elem;  // Array
    u32 count = 0;

    static Ty Num(HlslBase b, u8 r, u8 c, bool m) {
        Ty t;
        t.kind = Kind::Num;
        t.base = b;
        t.rows = r;
        t.cols = c;
        t.matrix = m;
        t.vector = !m && c > 1;
        return t;
    }
    static Ty Scalar(HlslBase b = HlslBase::Float) { return Num(b, 1, 1, false); }
    // Num leaves vector false for one column, so the flag is set again here. Without it a float1
    // would be named "float" in messages, and Map2, which looks at the flag, would give a plain
    // scalar.
    static Ty Vec(u8 n, HlslBase b = HlslBase::Float) {
        Ty t = Num(b, 1, n, false);
        t.vector = true;
        return t;
    }
    bool IsNum() const { return kind == Kind::Num; }
    u32 Width() const { return matrix ? 0 : cols; }
};

// Type names for error messages. The single digits made with '0' + n hold because Resolve turns a
// numeric type with a dimension outside 1 to 4 into Other.
std::string TyName(const Ty& t) {
    switch (t.kind) {
    case Kind::Void: return "void";
    case Kind::Sampler: return "sampler";
    case Kind::Other: return "void or object";
    case Kind::Struct: return t.st && !t.st->name.empty() ? t.st->name : "struct";
    case Kind::Array: return TyName(*t.elem) + "[" + std::to_string(t.count) + "]";
    case Kind::Num: break;
    }
    std::string s = t.base == HlslBase::Bool ? "bool" : t.base == HlslBase::Int ? "int" : "float";
    if (t.matrix) return s + char('0' + t.rows) + "x" + char('0' + t.cols);
    if (t.vector) return s + char('0' + t.cols);
    return s;
}

// A value while the shader is being evaluated: its type and the IR nodes that compute it. Copying
// a Val copies node numbers and makes no shader code, so variables, parameters and whole structs
// are passed around by copy.
struct Val {
    Ty ty;
    // For a matrix at least one of rows and cols is filled. A column-major uniform starts with
    // cols alone, while computed matrices mostly have rows. Row and Col build what is missing out
    // of components, so go through them unless you have tested which layout is there.
    std::vector<u32> rows;  // numeric: rows[0] is a scalar or vector; matrices: the rows or
    std::vector<u32> cols;  // the columns (one of the two, or both)
    std::vector<Val> elems; // struct fields, array elements
    const FxVarDecl* sampler = nullptr;
    // uniform is the IR's number for the uniform the array lives in, regOffset the array's first
    // register inside that uniform and elemRegs the registers one element takes. Index needs all
    // three to address an element by a run-time index.
    i32 uniform = -1;       // array in uniform registers: for indices known only at run time
    u32 regOffset = 0, elemRegs = 0;
    // Assign compares this with the current predicate: when the two are the same node the new
    // value replaces the old one outright, otherwise a select keeps the old value on the paths
    // that are not running.
    u32 pred = 0;           // variables: the path predicate they were declared under
    bool isVoid = false;
    // Kind::Void marks a missing or failed value. The result of a void call has kind Other
    // instead, so it passes this test: "f();" is a valid statement, yet arithmetic and conversions
    // refuse the value by its kind.
    bool ok() const { return ty.kind != Kind::Void; }
};

// The state of one function being evaluated in place. returned and alive answer different
// questions: returned is known at compile time and decides whether a missing return is an error,
// while alive is a node, worked out per path, that Unroll uses to switch off iterations after a
// return. ret gathers the values of the return statements met so far, joined by selects.
struct Frame {
    const FxFunction* fn = nullptr;
    Val ret;
    bool hasRet = false;
    bool returned = false;  // every path up to here has returned
    u32 alive = 0;  // 1 until the function returned on this path
};

// Variables that live in registers across a real loop or branch: their
// numbers, in the order Leaves gives them, each as a Var node.
struct Carry {
    // names and vars must be walked in the same order: one name can own several entries of vars,
    // for example two for a struct of a float3 and a float, and nothing but that order ties them
    // together.
    std::vector<std::string> names;
    std::vector<u32> vars;
};

// One entry for each loop being evaluated around the current statement. carry is null for an
// unrolled loop, which is also how RealIf learns that a break has no loop instruction to leave.
// Inline hides the caller's loops while it runs a function.
struct Loop {
    u32 alive = 0;  // 1 until broken
    Carry* carry = nullptr;  // a real loop: what a break writes back first
    u32 realIfs = 0;         // real branches open inside this loop
};

// What a statement may do to the flow around it.
struct FlowUse {
    bool returns = false;
    bool breaks = false;     // of the loop around it (not of loops inside)
    bool continues = false;  // likewise
};

// Evaluates the entry function symbolically: statements run once, in order, and expressions turn
// into IR nodes instead of numbers. Calls are expanded in place. An if whose condition is unknown
// runs both sides, with m_active holding a 0/1 node for the current path, and assignments become
// selects on it; loops are repeated until their condition folds to 0. Real flow is made by
// RealLoop and RealIf alone, on models that have it. Entry must be called first, and once, since
// it creates the constants the rest relies on.
class Compiler {
public:
    Compiler(const FxModule& m, HlslIr& ir, bool pixel, const HlslOptions& options, bool flow, bool loopsByDefault)
        : m_mod(m), m_ir(ir), m_pixel(pixel), m_options(options), m_flow(flow), m_loopsByDefault(loopsByDefault) {}
    bool Entry(const std::string& entry, const FxExpr* const* args, u32 argCount);

private:
    const FxModule& m_mod;
    HlslIr& m_ir;
    bool m_pixel;
    HlslOptions m_options;
    std::vector<std::map<std::string, Val>> m_scopes;  // [0] static globals evaluated so far
    // Globals by name once they have been read: uniforms, samplers and static globals alike. A
    // static global's entry is its current value and changes when the shader assigns to it; the
    // entry of a uniform makes sure it is added to the IR a single time.
    std::map<std::string, Val> m_uniformVals;
    std::vector<Frame> m_frames;
    std::vector<Loop> m_loops;
    // Multiplied by the condition on entering a branch, set to m_zero by return, break and
    // continue, and restored by whoever opened the region. Where it folds to the constant 0, Block
    // skips the remaining statements.
    u32 m_active = 0;  // the predicate of the current path (a scalar 0/1 node)
    u32 m_one = 0, m_zero = 0;
    // Set when the node limit was passed, so that the error is reported once while the evaluation
    // unwinds.
    bool m_stop = false;
    // Bounds nested loops, whose product can be huge although every loop alone is short: 200
    // iterations around 200 come to more than 40000 here.
    u32 m_iterations = 0;  // loop iterations unrolled so far, all loops together
    bool m_flow = false;            // the model has loops and branches (shader model 3)
    bool m_loopsByDefault = false;  // loops without [unroll] become real loops

    void At(const FxLoc& loc) {
        m_ir.SetLocation(loc.file < m_mod.files.size() ? m_mod.files[loc.file] : std::string(), loc.line);
    }
    // Records the error and returns a value whose ok() is false, so that callers can write "return
    // Fail(...)". Code that receives such a value passes it on without a second message.
    Val Fail(const std::string& msg) {
        m_ir.Error(msg);
        return Val();
    }
    bool Failed() const { return m_ir.Failed(); }
    // Called before statements, expressions and loop iterations. The node count is tested here
    // because unrolling and inlining can grow the graph without bound from a short source; false
    // means that the caller should stop and unwind.
    bool Guard() {
        if (m_ir.Nodes().size() > HLSL_MAX_NODES) {
            if (!m_stop) m_ir.Error("the shader is too large once unrolled");
            m_stop = true;
        }
        return !m_stop && !Failed();
    }

    // Types.
    Ty Resolve(const FxType& t, u32 modifiers, const std::vector<u32>& dims);
    // Values a type holds (numbers, samplers ...), saturating; what shaders may declare is far below.
    u64 Size(const Ty& t, u32 depth = 0) const;
    // Tested before Zero, RegCount or UniformVal get to work on a declared type, as those visit
    // the elements one by one and RegCount multiplies in 32 bits without a check of its own.
    bool Sized(const Ty& t, const std::string& name) {
        if (Size(t) <= HLSL_MAX_VALUES) return true;
        m_ir.Error("'" + name + "' is too large for a shader");
        return false;
    }
    u32 RegCount(const Ty& t) const;
    Val Zero(const Ty& t);
    Val Num(const Ty& t, u32 node) {
        Val v;
        v.ty = t;
        v.rows.push_back(node);
        return v;
    }
    Val Scalar(float f) { return Num(Ty::Scalar(), m_ir.Scalar(f)); }
    // What a call of a void function gives: a value no operation accepts.
    static Val VoidVal() {
        Val v;
        v.ty.kind = Kind::Other;
        v.isVoid = true;
        return v;
    }
    Val InitValue(const Ty& t, const FxExpr& init, const std::string& name);
    u32 Row(const Val& v, u32 i);
    u32 Col(const Val& v, u32 j);
    u32 Node(const Val& v);  // scalar/vector node; matrices are errors
    Val Convert(const Val& v, const Ty& to, bool explicitCast);
    u32 Bool(u32 node);       // 0/1 of node != 0
    u32 BoolOf(const Val& v); // a scalar condition
    Val Map1(const Val& a, const std::function<u32(u32)>& f, HlslBase base = HlslBase::Float);
    Val Map2(const Val& a, const Val& b, const std::function<u32(u32, u32)>& f, bool boolResult = false);
    Val Map3(const Val& a, const Val& b, const Val& c, const std::function<u32(u32, u32, u32)>& f);
    bool SameShape(const Val& a, const Val& b);
    Val SelectVal(u32 cond, const Val& a, const Val& b);

    // Globals.
    Val Global(const FxVarDecl& d);
    Val UniformVal(u32 uniform, const Ty& t, u32* offset);
    void UniformInfo(const Ty& t, HlslUniform* u);

    // Expressions.
    Val Eval(const FxExpr& e) {
        // Inner code may return an empty Val without a message, for instance for a missing
        // operand. This wrapper turns that into an error at the expression's place, so that a
        // failure cannot go unnoticed; if an error is already recorded it adds none.
        Val v = EvalInner(e);
        if (!v.ok() && !Failed()) {
            At(e.loc);
            m_ir.Error("this expression has no value");
        }
        return v;
    }
    Val EvalInner(const FxExpr& e);
    Val EvalBinary(FxBinaryOp op, const Val& a, const Val& b);
    Val Member(const Val& base, const std::string& name);
    Val Index(const Val& base, const Val& index);
    Val Call(const FxExpr& e);
    Val Intrinsic(const std::string& name, std::vector<Val>& args, bool* found);
    struct IntrinsicCall;
    typedef Val (*FIntrinsic)(IntrinsicCall& k);
    static FIntrinsic FindIntrinsic(const std::string& name);
    Val Inline(const FxFunction& fn, const FxExpr& call);
    Val Construct(const Ty& t, const std::vector<Val>& args);
    bool Flatten(const Val& v, std::vector<u32>* scalars);
    Val Assign(const FxExpr& target, const Val& value);
    Val* Lookup(const std::string& name);
    void Declare(const FxVarDecl& d);

    // Statements.
    void Exec(const FxStmt& s);
    void Block(const std::vector<FxStmtPtr>& body);
    void Unroll(const FxStmt& s);

    // Real loops and branches.
    static bool HasAttribute(const FxStmt& s, const char* name);
    static void Flow(const FxStmt& s, bool inLoop, FlowUse* use);
    void Assigned(const FxStmt& s, std::set<std::string>* names, std::set<const FxFunction*>* seen) const;
    void Assigned(const FxExpr& e, std::set<std::string>* names, std::set<const FxFunction*>* seen) const;
    Val* CarrySlot(const std::string& name);
    void Leaves(Val& v, const std::function<void(u32&)>& f);
    void StartCarry(const std::set<std::string>& names, Carry* c);
    void WriteCarry(const Carry& c);
    void ResetCarry(const Carry& c);
    // Iterations of for (i = a; i < b; i += k) with constants a, b and k and i
    // left alone by the body (0 when the loop has another form); the counter's
    // name, start and step.
    struct Counter {
        std::string name;
        double start = 0, step = 0;
    };
    u32 StaticCount(const FxStmt& s, Counter* counter);
    void StaticGlobalsBefore();
    bool RealLoop(const FxStmt& s);
    bool RealIf(const FxStmt& s, u32 cond);

    // The entry's interface.
    bool InputVal(const Ty& t, const std::string& semantic, Val* out, const std::string& what);
    void OutputVal(const Val& v, const std::string& semantic, const std::string& what);
};

// [SECTION] Types from declarations

Ty Compiler::Resolve(const FxType& ft, u32 modifiers, const std::vector<u32>& dims) {
    // Reduces the declared type to what registers can hold: half and double become Float, uint
    // becomes Int, and a one-dimensional sampler is treated as a 2D one. A plain "sampler" leaves
    // smpKnown false, and the first texture fetch settles its type. Types that shaders cannot hold
    // give Kind::Other instead of an error, and the callers report them with the variable's name.
    Ty t;
    switch (ft.base) {
    case FxBase::Void: t.kind = Kind::Void; break;
    case FxBase::Bool: case FxBase::Int: case FxBase::Uint: case FxBase::Half: case FxBase::Float:
    case FxBase::Double:
        t.kind = Kind::Num;
        t.base = ft.base == FxBase::Bool ? HlslBase::Bool
                 : (ft.base == FxBase::Int || ft.base == FxBase::Uint) ? HlslBase::Int
                                                                       : HlslBase::Float;
        t.matrix = ft.shape == FxShape::Matrix;
        t.vector = ft.shape == FxShape::Vector;
        t.rows = t.matrix ? ft.rows : 1;
        t.cols = ft.shape == FxShape::Scalar ? 1 : ft.cols;
        if (t.rows < 1 || t.rows > 4 || t.cols < 1 || t.cols > 4) t.kind = Kind::Other;
        // Column-major is the default. An explicit row_major wins, then column_major, and the
        // option decides for matrices that say neither.
        t.rowMajor = (modifiers & FX_MOD_ROW_MAJOR) != 0 ||
                     (m_options.rowMajorMatrices && !(modifiers & FX_MOD_COLUMN_MAJOR));
        break;
    case FxBase::Sampler: case FxBase::Sampler1D: case FxBase::Sampler2D: case FxBase::Sampler3D:
    case FxBase::SamplerCube:
        t.kind = Kind::Sampler;
        t.smpKnown = ft.base != FxBase::Sampler;
        t.smp = ft.base == FxBase::SamplerCube ? HlslSamplerType::Cube
                : ft.base == FxBase::Sampler3D ? HlslSamplerType::Volume
                                               : HlslSamplerType::Tex2D;
        break;
    case FxBase::Struct:
        t.kind = ft.structDef ? Kind::Struct : Kind::Other;
        t.st = ft.structDef;
        break;
    default: t.kind = Kind::Other; break;
    }
    // Wraps from the last dimension outwards: for float a[2][3] the first pass makes an array of 3
    // floats and the second an array of 2 of those, so a[1] is a float[3].
    for (size_t i = dims.size(); i-- > 0;) {
        Ty a;
        a.kind = Kind::Array;
        a.count = dims[i];
        a.elem = std::make_shared<Ty>(t);
        t = a;
    }
    return t;
}

// Counts numbers, not registers: a float3x4 is 12 and an array of ten of them 120. Overflow gives
// the largest u64 instead of wrapping, so that the comparison in Sized still refuses the type. The
// depth limit ends the recursion the same way.
u64 Compiler::Size(const Ty& t, u32 depth) const {
    if (depth > 64) return ~u64(0);
    switch (t.kind) {
    case Kind::Num: return u64(t.rows) * t.cols;
    case Kind::Array: {
        u64 e = Size(*t.elem, depth + 1);
        // The comparison comes before the multiplication, and its limit leaves 16 bits of
        // headroom. A count of 0 is handled first because it would otherwise be the divisor.
        return t.count == 0 ? 0 : e > (~u64(0) >> 16) / t.count ? ~u64(0) : e * t.count;
    }
    case Kind::Struct: {
        u64 n = 0;
        for (const FxVarDeclPtr& f : t.st->fields) {
            // Struct fields whose type is the struct itself cannot be written, but stay safe.
            u64 k = Size(const_cast<Compiler*>(this)->Resolve(f->type, f->modifiers, f->arrayDims), depth + 1);
            n = k > ~u64(0) - n ? ~u64(0) : n + k;
        }
        return n;
    }
    default: return 1;
    }
}

// Registers a type takes as a uniform. A scalar or vector fills one whatever its width; a float3x4
// takes 3 when row-major and 4 when column-major, and an array of five float3 takes 5. UniformVal
// has to consume the same number, as AddUniform is told this one. Samplers and other kinds take
// none.
u32 Compiler::RegCount(const Ty& t) const {
    switch (t.kind) {
    case Kind::Num: return t.matrix ? (t.rowMajor ? t.rows : t.cols) : 1;
    case Kind::Array: return t.count * RegCount(*t.elem);
    case Kind::Struct: {
        u32 n = 0;
        for (const FxVarDeclPtr& f : t.st->fields) n += RegCount(const_cast<Compiler*>(this)->Resolve(f->type, f->modifiers, f->arrayDims));
        return n;
    }
    default: return 0;
    }
}

// A value of the type with zeros in it, used for variables without initialiser, out parameters and
// return values not yet set. Matrices are made with rows filled, which InitValue depends on when
// it overwrites rows[i].
Val Compiler::Zero(const Ty& t) {
    Val v;
    v.ty = t;
    if (t.kind == Kind::Num) {
        if (t.matrix)
            for (u32 i = 0; i < t.rows; ++i) v.rows.push_back(m_ir.Splat(0, t.cols));
        else
            v.rows.push_back(m_ir.Splat(0, t.cols));
    } else if (t.kind == Kind::Array) {
        if (t.count > 4096) return Fail("array too large");
        for (u32 i = 0; i < t.count; ++i) v.elems.push_back(Zero(*t.elem));
    } else if (t.kind == Kind::Struct) {
        for (const FxVarDeclPtr& f : t.st->fields) v.elems.push_back(Zero(Resolve(f->type, f->modifiers, f->arrayDims)));
    }
    return v;
}

// One row of a matrix, built from the columns when these are all there is: row 1 of a 4-column
// matrix takes component 1 of each of the four. For a scalar or vector i is ignored and the value
// itself is returned.
u32 Compiler::Row(const Val& v, u32 i) {
    if (!v.ty.matrix) return v.rows.empty() ? 0 : v.rows[0];
    if (!v.rows.empty()) return v.rows[i];
    u32 parts[4];
    for (u32 j = 0; j < v.ty.cols; ++j) parts[j] = m_ir.Component(v.cols[j], i);
    return m_ir.Construct(parts, v.ty.cols);
}

// The counterpart of Row, for matrices only: without cols it reads rows[i] for each of the type's
// rows.
u32 Compiler::Col(const Val& v, u32 j) {
    if (!v.cols.empty()) return v.cols[j];
    u32 parts[4];
    for (u32 i = 0; i < v.ty.rows; ++i) parts[i] = m_ir.Component(v.rows[i], j);
    return m_ir.Construct(parts, v.ty.rows);
}

// Returns node 0 when the value is no scalar or vector. The error has been recorded by then, here
// or where the value failed, so the number serves to carry on until the next check and not as a
// result.
u32 Compiler::Node(const Val& v) {
    if (v.ty.kind != Kind::Num || v.ty.matrix) {
        if (v.ok()) m_ir.Error("a " + TyName(v.ty) + " where a scalar or vector is needed");
        return 0;
    }
    return v.rows.empty() ? 0 : v.rows[0];
}

u32 Compiler::Bool(u32 node) {
    // x != 0  <=>  -|x| < 0
    return m_ir.Binary(HlslOp::Lt, m_ir.Neg(m_ir.Unary(HlslOp::Abs, node)), m_ir.Scalar(0));
}

// Values of base Bool are taken to hold 0 or 1 already and pass through; other bases go through
// Bool. Predicates are combined by multiplication and by 1 - c, which works for 0 and 1 and not
// for, say, a condition of 5.
u32 Compiler::BoolOf(const Val& v) {
    if (v.ty.kind != Kind::Num || v.ty.matrix) {
        if (v.ok()) m_ir.Error("a condition must be a scalar, not " + TyName(v.ty));
        return m_zero;
    }
    u32 n = m_ir.Resize(v.rows[0], 1);
    if (m_ir.Width(v.rows[0]) > 1) m_ir.Error("a condition must be a scalar, not " + TyName(v.ty));
    return v.ty.base == HlslBase::Bool ? n : Bool(n);
}

// Applies f to the value, a matrix row by row. The result's base is the parameter, Float unless
// told otherwise, so callers that must keep an int or a bool have to pass it.
Val Compiler::Map1(const Val& a, const std::function<u32(u32)>& f, HlslBase base) {
    if (a.ty.kind != Kind::Num) return a.ok() ? Fail("a number is needed, not " + TyName(a.ty)) : Val();
    Val r;
    r.ty = a.ty;
    r.ty.base = base;
    r.ty.rowMajor = false;
    if (a.ty.matrix)
        for (u32 i = 0; i < a.ty.rows; ++i) r.rows.push_back(f(Row(a, i)));
    else
        r.rows.push_back(f(a.rows[0]));
    return r;
}

// Component-wise operation on two values. A scalar goes with anything, two matrices must agree in
// size, and a matrix does not mix with a wider vector. Vectors of different widths are cut to the
// shorter one: float4 + float3 is a float3. Float wins over int for the result's base, and
// comparisons pass boolResult to get Bool.
Val Compiler::Map2(const Val& a, const Val& b, const std::function<u32(u32, u32)>& f, bool boolResult) {
    if (a.ty.kind != Kind::Num || b.ty.kind != Kind::Num) {
        if (a.ok() && b.ok()) m_ir.Error("no arithmetic between " + TyName(a.ty) + " and " + TyName(b.ty));
        return Val();
    }
    HlslBase base = (a.ty.base == HlslBase::Float || b.ty.base == HlslBase::Float) ? HlslBase::Float
                    : (a.ty.base == HlslBase::Int || b.ty.base == HlslBase::Int) ? HlslBase::Int
                                                                                 : HlslBase::Bool;
    if (boolResult) base = HlslBase::Bool;
    Val r;
    const bool as = !a.ty.matrix && a.ty.cols == 1, bs = !b.ty.matrix && b.ty.cols == 1;
    if (a.ty.matrix || b.ty.matrix) {
        if (a.ty.matrix && b.ty.matrix) {
            if (a.ty.rows != b.ty.rows || a.ty.cols != b.ty.cols) return Fail("matrices of different sizes");
        } else if (!(as || bs)) {
            return Fail("no component-wise operation between " + TyName(a.ty) + " and " + TyName(b.ty));
        }
        const Val& m = a.ty.matrix ? a : b;
        r.ty = Ty::Num(base, m.ty.rows, m.ty.cols, true);
        for (u32 i = 0; i < m.ty.rows; ++i) {
            u32 x = a.ty.matrix ? Row(a, i) : a.rows[0];
            u32 y = b.ty.matrix ? Row(b, i) : b.rows[0];
            r.rows.push_back(f(x, y));
        }
        return r;
    }
    u32 w = as ? b.ty.cols : bs ? a.ty.cols : std::min(a.ty.cols, b.ty.cols);
    r.ty = w == 1 && !a.ty.vector && !b.ty.vector ? Ty::Scalar(base) : Ty::Vec(u8(w), base);
    // A scalar operand stays one component wide here, and the IR operation is left to pair it with
    // the wider one.
    r.rows.push_back(f(m_ir.Resize(a.rows[0], as ? 1 : w), m_ir.Resize(b.rows[0], bs ? 1 : w)));
    return r;
}

Val Compiler::Map3(const Val& a, const Val& b, const Val& c, const std::function<u32(u32, u32, u32)>& f) {
    // The widest of the three sets the shape; scalars widen.
    Val shape = a;
    // A matrix takes precedence over a vector, and between vectors the larger width wins; on a tie
    // the earlier argument stays. A vector narrower than the winner is then refused by Convert,
    // unlike in Map2: lerp(float4, float3, float) is an error, lerp(float4, float4, float) is not.
    for (const Val* v : {&b, &c})
        if (v->ty.kind == Kind::Num && (v->ty.matrix || (!shape.ty.matrix && v->ty.cols > shape.ty.cols))) shape = *v;
    // The result is a float of that shape, whatever the first one's type (a
    // bool condition of a component-wise choice must not turn the choices
    // into bools).
    Ty to = shape.ty;
    if (to.kind == Kind::Num) to.base = HlslBase::Float;
    Val x = Convert(a, to, false), y = Convert(b, to, false), z = Convert(c, to, false);
    if (!x.ok() || !y.ok() || !z.ok()) return Val();
    Val r;
    r.ty = shape.ty;
    r.ty.rowMajor = false;
    r.ty.base = HlslBase::Float;
    if (shape.ty.matrix)
        for (u32 i = 0; i < shape.ty.rows; ++i) r.rows.push_back(f(Row(x, i), Row(y, i), Row(z, i)));
    else
        r.rows.push_back(f(x.rows[0], y.rows[0], z.rows[0]));
    return r;
}

// Converts between types, both for implicit conversions and for casts. Numbers first get their
// shape (widened from a scalar, or cut down) and then their base. Dropping components is allowed
// implicitly, adding them is not: float4 to float3 works and float3 to float4 fails. explicitCast
// additionally lets vectors and matrices turn into each other and a scalar fill a struct.
Val Compiler::Convert(const Val& v, const Ty& to, bool explicitCast) {
    if (!v.ok()) return v;
    if (to.kind == Kind::Num && v.ty.kind == Kind::Num) {
        Val r;
        r.ty = to;
        r.ty.rowMajor = false;
        // Registers hold floats whatever the base, so going to Float costs nothing. To Int the
        // fraction is cut from the absolute value and the sign put back: -2.7 gives 2.7 - 0.7 = 2
        // and then -2, where a plain floor would give -3.
        auto base = [&](u32 n) {
            if (to.base == v.ty.base || to.base == HlslBase::Float) return n;
            if (to.base == HlslBase::Bool) return Bool(n);
            // To int: toward zero.
            u32 f = m_ir.Sub(m_ir.Unary(HlslOp::Abs, n), m_ir.Unary(HlslOp::Frac, m_ir.Unary(HlslOp::Abs, n)));
            return m_ir.Select(m_ir.Binary(HlslOp::Lt, n, m_ir.Scalar(0)), m_ir.Neg(f), f);
        };
        if (to.matrix) {
            if (!v.ty.matrix) {
                if (v.ty.cols == 1) {
                    for (u32 i = 0; i < to.rows; ++i) r.rows.push_back(base(m_ir.Resize(v.rows[0], to.cols)));
                    return r;
                }
                // Fills the matrix row by row: a float4 cast to float2x2 puts xy into row 0 and zw
                // into row 1. The component count has to match exactly.
                if (explicitCast && v.ty.cols == to.rows * to.cols) {
                    for (u32 i = 0; i < to.rows; ++i) {
                        u8 sel[4];
                        for (u32 j = 0; j < to.cols; ++j) sel[j] = u8(i * to.cols + j);
                        r.rows.push_back(base(m_ir.Swizzle(v.rows[0], sel, to.cols)));
                    }
                    return r;
                }
                return Fail("cannot convert " + TyName(v.ty) + " to " + TyName(to));
            }
            if (to.rows > v.ty.rows || to.cols > v.ty.cols)
                return Fail("cannot convert " + TyName(v.ty) + " to " + TyName(to));
            // Keeps the upper left part, as in float4x4 to float3x3. A matrix known by its columns
            // stays in that form, since switching to rows would spend instructions on taking every
            // column apart.
            if (!v.cols.empty() && v.rows.empty()) {
                for (u32 j = 0; j < to.cols; ++j) r.cols.push_back(base(m_ir.Resize(v.cols[j], to.rows)));
            } else {
                for (u32 i = 0; i < to.rows; ++i) r.rows.push_back(base(m_ir.Resize(v.rows[i], to.cols)));
            }
            return r;
        }
        u32 n;
        if (v.ty.matrix) {
            // A matrix read as a scalar gives its first element. As a vector it is read row by row
            // until the target is full, so a cast of a float3x3 to float4 takes the first row and
            // then the first element of the second. Without a cast this is open to one-row and
            // one-column matrices only.
            if (to.cols == 1) n = m_ir.Component(Row(v, 0), 0);
            else if (explicitCast || v.ty.rows == 1 || v.ty.cols == 1) {
                std::vector<u32> parts;
                for (u32 i = 0; i < v.ty.rows && parts.size() < to.cols; ++i)
                    for (u32 j = 0; j < v.ty.cols && parts.size() < to.cols; ++j)
                        parts.push_back(m_ir.Component(Row(v, i), j));
                if (parts.size() < to.cols) return Fail("cannot convert " + TyName(v.ty) + " to " + TyName(to));
                n = m_ir.Construct(parts.data(), u32(parts.size()));
            } else {
                return Fail("cannot convert " + TyName(v.ty) + " to " + TyName(to));
            }
        } else if (v.ty.cols == 1 || v.ty.cols >= to.cols) {
            n = m_ir.Resize(v.rows[0], to.cols);
        } else {
            return Fail("cannot convert " + TyName(v.ty) + " to " + TyName(to));
        }
        r.rows.push_back(base(n));
        return r;
    }
    if (to.kind == Kind::Struct && v.ty.kind == Kind::Struct && to.st == v.ty.st) return v;
    if (to.kind == Kind::Sampler && v.ty.kind == Kind::Sampler) return v;
    // Element counts must be equal; the elements are then converted one by one under the same
    // rules.
    if (to.kind == Kind::Array && v.ty.kind == Kind::Array && v.ty.count == to.count) {
        Val r = v;
        r.ty = to;
        for (Val& e : r.elems) e = Convert(e, *to.elem, explicitCast);
        return r;
    }
    if (to.kind == Kind::Struct && v.ty.kind == Kind::Num && v.ty.cols == 1 && !v.ty.matrix && explicitCast) {
        // (S)0: every field from the scalar.
        Val r = Zero(to);
        for (size_t i = 0; i < r.elems.size(); ++i) r.elems[i] = Convert(v, r.elems[i].ty, true);
        return r;
    }
    return Fail("cannot convert " + TyName(v.ty) + " to " + TyName(to));
}

// Compares sizes and not bases, so an int and a float have the same shape. For structs and arrays
// only the number of elements is compared here; SelectVal looks at the elements themselves as it
// descends.
bool Compiler::SameShape(const Val& a, const Val& b) {
    return a.ty.kind == b.ty.kind && a.ty.matrix == b.ty.matrix && a.ty.rows == b.ty.rows && a.ty.cols == b.ty.cols &&
           a.elems.size() == b.elems.size();
}

// Picks a where cond is 1 and b where it is 0. A constant condition returns one side whole and
// adds no nodes, which is what keeps code under constant ifs and plain unrolled loops free of
// selects. Matrices are joined row by row and structs and arrays element by element. A sampler has
// no value to select, so both sides must name the same one.
Val Compiler::SelectVal(u32 cond, const Val& a, const Val& b) {
    if (m_ir.IsConst(cond)) return m_ir.ConstValue(cond)[0] != 0 ? a : b;
    if (!SameShape(a, b)) return a;
    Val r = a;
    if (a.ty.kind == Kind::Num) {
        r.cols.clear();
        r.rows.clear();
        const u32 n = a.ty.matrix ? a.ty.rows : 1;
        for (u32 i = 0; i < n; ++i) r.rows.push_back(m_ir.Select(cond, Row(a, i), Row(b, i)));
    } else {
        for (size_t i = 0; i < a.elems.size(); ++i) r.elems[i] = SelectVal(cond, a.elems[i], b.elems[i]);
        if (a.ty.kind == Kind::Sampler && a.sampler != b.sampler) m_ir.Error("a sampler chosen at run time");
    }
    return r;
}

// [SECTION] Globals

void Compiler::UniformInfo(const Ty& t, HlslUniform* u) {
    // Describes the uniform for the constant table. For an array the class and sizes are those of
    // one element, with the length kept in elements; for a struct the fields are listed as
    // members.
    const Ty* e = &t;
    if (t.kind == Kind::Array) {
        u->elements = u16(t.count);
        e = t.elem.get();
    }
    if (e->kind == Kind::Struct) {
        u->cls = HlslClass::Struct;
        u->base = HlslBase::Void;
        u->rows = 1;
        u->columns = 1;
        for (const FxVarDeclPtr& f : e->st->fields) {
            Ty ft = Resolve(f->type, f->modifiers, f->arrayDims);
            HlslUniformMember m;
            m.name = f->name;
            const Ty* fe = ft.kind == Kind::Array ? ft.elem.get() : &ft;
            m.elements = ft.kind == Kind::Array ? u16(ft.count) : 0;
            m.cls = fe->matrix ? (fe->rowMajor ? HlslClass::MatrixRows : HlslClass::MatrixColumns)
                    : fe->vector ? HlslClass::Vector : HlslClass::Scalar;
            m.base = fe->base;
            m.rows = fe->rows;
            m.columns = fe->cols;
            u->members.push_back(m);
            u->columns = u16(u->columns);
        }
        return;
    }
    u->cls = e->matrix ? (e->rowMajor ? HlslClass::MatrixRows : HlslClass::MatrixColumns)
             : e->vector ? HlslClass::Vector : HlslClass::Scalar;
    u->base = e->base;
    u->rows = e->rows;
    u->columns = e->cols;
}

// Hands out the uniform's registers in declaration order, advancing *offset by one for every
// register, so a struct's fields and an array's elements follow each other without gaps. The node
// count and order must agree with RegCount.
Val Compiler::UniformVal(u32 uniform, const Ty& t, u32* offset) {
    Val v;
    v.ty = t;
    if (t.kind == Kind::Num) {
        if (!t.matrix) {
            v.rows.push_back(m_ir.UniformRegister(uniform, (*offset)++, t.cols));
        } else if (t.rowMajor) {
            // A row-major matrix arrives as rows and a column-major one as columns, each register
            // holding one of them. mul picks its instructions by which of the two is present.
            for (u32 i = 0; i < t.rows; ++i) v.rows.push_back(m_ir.UniformRegister(uniform, (*offset)++, t.cols));
        } else {
            for (u32 j = 0; j < t.cols; ++j) v.cols.push_back(m_ir.UniformRegister(uniform, (*offset)++, t.rows));
        }
        v.ty.rowMajor = false;
    } else if (t.kind == Kind::Array) {
        v.uniform = i32(uniform);
        v.regOffset = *offset;
        v.elemRegs = RegCount(*t.elem);
        for (u32 i = 0; i < t.count; ++i) v.elems.push_back(UniformVal(uniform, *t.elem, offset));
    } else if (t.kind == Kind::Struct) {
        for (const FxVarDeclPtr& f : t.st->fields)
            v.elems.push_back(UniformVal(uniform, Resolve(f->type, f->modifiers, f->arrayDims), offset));
    }
    return v;
}

// Gives a global's value, creating it the first time it is read. Uniforms therefore enter the IR
// in order of first use, and those a shader does not read are not added. Later reads come from
// m_uniformVals; a failed global is not stored.
Val Compiler::Global(const FxVarDecl& d) {
    auto found = m_uniformVals.find(d.name);
    if (found != m_uniformVals.end()) return found->second;
    Ty t = Resolve(d.type, d.modifiers, d.arrayDims);
    if (!Sized(t, d.name)) return Val();
    Val v;
    if (t.kind == Kind::Sampler) {
        v.ty = t;
        v.sampler = &d;
    } else if (d.modifiers & FX_MOD_STATIC) {
        // Static globals: their initial value, computed here.
        std::vector<std::map<std::string, Val>> saved;
        // The local scopes are put aside while the initialiser runs, so a name in it refers to
        // another global and not to a local of the function that happened to read the variable
        // first.
        saved.swap(m_scopes);
        m_scopes.emplace_back();
        v = d.init ? InitValue(t, *d.init, d.name) : Zero(t);
        m_scopes.swap(saved);
        At(d.loc);
    } else if (t.kind == Kind::Num || t.kind == Kind::Array || t.kind == Kind::Struct) {
        u32 count = RegCount(t);
        if (count == 0 || count > 4096) return Fail("uniform '" + d.name + "' has no usable size");
        HlslUniform u;
        u.name = d.name;
        u.registerCount = u16(count);
        UniformInfo(t, &u);
        // A register given in the source is honoured for the c set. Otherwise fixedRegister keeps
        // its default, and the code generator chooses.
        if (d.reg.present && d.reg.set == 'c') u.fixedRegister = i32(d.reg.index);
        u32 id = m_ir.AddUniform(u);
        u32 offset = 0;
        v = UniformVal(id, t, &offset);
    } else {
        return Fail("'" + d.name + "' cannot be used in a shader");
    }
    m_uniformVals[d.name] = v;
    return v;
}

// Searches from the innermost scope outwards, so an inner declaration hides an outer one. The
// pointer leads into a scope's map and must not be kept past the point where that scope is popped
// or the scopes are swapped.
Val* Compiler::Lookup(const std::string& name) {
    for (size_t i = m_scopes.size(); i-- > 0;) {
        auto it = m_scopes[i].find(name);
        if (it != m_scopes[i].end()) return &it->second;
    }
    return nullptr;
}

// [SECTION] Expressions

bool Compiler::Flatten(const Val& v, std::vector<u32>* scalars) {
    // Appends the single numbers of a value in reading order, matrices row by row, and structs and
    // arrays in the order of their elements. Constructors, brace initialisers, any, all and clip
    // are built on this order.
    if (v.ty.kind == Kind::Num) {
        const u32 n = v.ty.matrix ? v.ty.rows : 1;
        for (u32 i = 0; i < n; ++i) {
            u32 r = v.ty.matrix ? Row(v, i) : v.rows[0];
            for (u32 c = 0; c < m_ir.Width(r); ++c) scalars->push_back(m_ir.Component(r, c));
        }
        return true;
    }
    if (v.ty.kind == Kind::Array || v.ty.kind == Kind::Struct) {
        for (const Val& e : v.elems)
            if (!Flatten(e, scalars)) return false;
        return true;
    }
    if (v.ok()) m_ir.Error("a " + TyName(v.ty) + " cannot be taken apart into numbers");
    return false;
}

// A single scalar fills the whole type: float3(2) is (2, 2, 2). Otherwise the arguments are taken
// apart and their total must match exactly, so float4(v.xyz, 1) works with 3 + 1 values, while
// float3(v) with a four-component v is refused, although the cast (float3)v is allowed.
Val Compiler::Construct(const Ty& t, const std::vector<Val>& args) {
    if (t.kind != Kind::Num) return Fail("cannot construct a " + TyName(t));
    if (args.size() == 1 && args[0].ty.kind == Kind::Num && !args[0].ty.matrix && args[0].ty.cols == 1)
        return Convert(args[0], t, true);
    std::vector<u32> s;
    for (const Val& a : args)
        if (!Flatten(a, &s)) return Val();
    const u32 need = u32(t.rows) * t.cols;
    if (s.size() != need)
        return Fail(TyName(t) + " needs " + std::to_string(need) + " values, not " + std::to_string(s.size()));
    Ty bt = t;
    Val r;
    r.ty = t;
    for (u32 i = 0; i < t.rows; ++i) r.rows.push_back(m_ir.Construct(&s[i * t.cols], t.cols));
    // The arguments' own bases are lost once they are taken apart, so the assembled value is
    // labelled Float and converted as a whole. int2(1.5, 2.5) becomes (1, 2) this way.
    if (t.base != HlslBase::Float) {
        Val f = r;
        f.ty.base = HlslBase::Float;
        return Convert(f, bt, true);
    }
    return r;
}

// Reads a struct field, matrix elements or a swizzle. Writing through a member is done separately
// in Assign.
Val Compiler::Member(const Val& base, const std::string& name) {
    if (base.ty.kind == Kind::Struct) {
        for (size_t i = 0; i < base.ty.st->fields.size(); ++i)
            if (base.ty.st->fields[i]->name == name && i < base.elems.size()) return base.elems[i];
        return Fail("'" + TyName(base.ty) + "' has no member '" + name + "'");
    }
    if (base.ty.kind != Kind::Num) return base.ok() ? Fail("'." + name + "' on a " + TyName(base.ty)) : Val();
    if (base.ty.matrix) {
        // _m01 (from 0) or _12 (from 1), one or more.
        std::vector<u32> parts;
        size_t p = 0;
        // Each round consumes one element of the name. _m12 and _23 are the same element, row 1
        // and column 2 counted from 0, and _11_22 gives a float2 of the first two diagonal
        // elements.
        while (p < name.size()) {
            if (name[p] != '_') return Fail("bad matrix member '" + name + "'");
            bool zero = p + 1 < name.size() && name[p + 1] == 'm';
            size_t q = p + (zero ? 2 : 1);
            if (q + 2 > name.size()) return Fail("bad matrix member '" + name + "'");
            int r = name[q] - (zero ? '0' : '1'), c = name[q + 1] - (zero ? '0' : '1');
            if (r < 0 || c < 0 || r >= base.ty.rows || c >= base.ty.cols)
                return Fail("matrix member '" + name + "' out of range");
            parts.push_back(m_ir.Component(Row(base, u32(r)), u32(c)));
            p = q + 2;
        }
        if (parts.empty() || parts.size() > 4) return Fail("bad matrix member '" + name + "'");
        return Num(parts.size() == 1 ? Ty::Scalar(base.ty.base) : Ty::Vec(u8(parts.size()), base.ty.base),
                   m_ir.Construct(parts.data(), u32(parts.size())));
    }
    if (name.empty() || name.size() > 4) return Fail("bad swizzle '" + name + "'");
    u8 sel[4];
    bool xyzw = false, rgba = false;
    for (size_t i = 0; i < name.size(); ++i) {
        // Letters from xyzw and rgba map to components 0 to 3. A component past the operand's
        // width is refused, so .z on a float2 fails, while .xxx on a scalar is fine and repeats
        // it.
        size_t k = std::string("xyzw").find(name[i]);
        if (k != std::string::npos) xyzw = true;
        else if ((k = std::string("rgba").find(name[i])) != std::string::npos) rgba = true;
        if (k == std::string::npos || k >= base.ty.cols) return Fail("bad swizzle '" + name + "' on " + TyName(base.ty));
        sel[i] = u8(k);
    }
    if (xyzw && rgba) return Fail("swizzle '" + name + "' mixes xyzw and rgba");
    u32 n = m_ir.Swizzle(base.rows[0], sel, u32(name.size()));
    return Num(name.size() == 1 ? Ty::Scalar(base.ty.base) : Ty::Vec(u8(name.size()), base.ty.base), n);
}

// Reads an element. An index that folds to a constant picks the element at compile time and is
// checked against the bounds. A run-time index works on arrays only: uniform arrays of numbers are
// addressed through their registers, others through selects.
Val Compiler::Index(const Val& base, const Val& index) {
    u32 idx = index.ty.kind == Kind::Num && !index.ty.matrix ? m_ir.Resize(index.rows[0], 1) : 0;
    if (index.ty.kind != Kind::Num || index.ty.matrix) return index.ok() ? Fail("an index must be a scalar") : Val();
    const bool known = m_ir.IsConst(idx);
    const i64 k = known ? i64(std::floor(m_ir.ConstValue(idx)[0])) : -1;
    if (base.ty.kind == Kind::Array) {
        if (known) {
            if (k < 0 || k >= i64(base.elems.size())) return Fail("array index " + std::to_string(k) + " out of bounds");
            return base.elems[size_t(k)];
        }
        if (base.uniform >= 0 && base.ty.elem->kind == Kind::Num) {
            // Indexing uniform registers at run time (vertex shaders: a0).
            const Ty& et = *base.ty.elem;
            Val v;
            v.ty = et;
            v.ty.rowMajor = false;
            const u32 regs = base.elemRegs;
            // The index counts elements but registers are addressed, so it is multiplied by the
            // element's size. For an array of float4x4, elemRegs is 4 and index 2 leads to
            // registers 8 to 11 after regOffset, one fetched by each round of the loop below.
            u32 scaled = regs == 1 ? idx : m_ir.Mul(idx, m_ir.Scalar(float(regs)));
            for (u32 r = 0; r < regs; ++r) {
                u32 node = m_ir.UniformIndexed(u32(base.uniform), base.regOffset + r, scaled,
                                               !et.matrix ? et.cols : et.rowMajor ? et.cols : et.rows);
                (!et.matrix || et.rowMajor ? v.rows : v.cols).push_back(node);
            }
            return v;
        }
        // A small local array: a chain of selects.
        if (base.elems.empty()) return Fail("index into an empty array");
        // Each element from the second on replaces the result where the index lies within half a
        // unit of it; for i = 2 that is from 1.5 up to 2.5. The half absorbs rounding in an index
        // that was computed as a float. An index that matches none of them leaves element 0. The
        // cost grows with the array's length.
        Val r = base.elems[0];
        for (size_t i = 1; i < base.elems.size(); ++i) {
            u32 is = m_ir.Mul(m_ir.Binary(HlslOp::Ge, idx, m_ir.Scalar(float(i) - 0.5f)),
                              m_ir.Binary(HlslOp::Lt, idx, m_ir.Scalar(float(i) + 0.5f)));
            r = SelectVal(is, base.elems[i], r);
        }
        return r;
    }
    if (base.ty.kind == Kind::Num && base.ty.matrix) {
        if (!known) return Fail("a matrix row chosen at run time is not supported");
        if (k < 0 || k >= base.ty.rows) return Fail("matrix row " + std::to_string(k) + " out of range");
        return Num(Ty::Vec(base.ty.cols, base.ty.base), Row(base, u32(k)));
    }
    if (base.ty.kind == Kind::Num) {
        if (!known) return Fail("a vector component chosen at run time is not supported");
        if (k < 0 || k >= base.ty.cols) return Fail("component " + std::to_string(k) + " out of range");
        return Num(Ty::Scalar(base.ty.base), m_ir.Component(base.rows[0], u32(k)));
    }
    return base.ok() ? Fail("cannot index a " + TyName(base.ty)) : Val();
}

// Both operands have been evaluated by the time this is called, for && and || as well, so the
// right side's assignments take place whatever the left side gives.
Val Compiler::EvalBinary(FxBinaryOp op, const Val& a, const Val& b) {
    HlslIr& ir = m_ir;
    switch (op) {
    case FxBinaryOp::Add: return Map2(a, b, [&](u32 x, u32 y) { return ir.Add(x, y); });
    case FxBinaryOp::Sub: return Map2(a, b, [&](u32 x, u32 y) { return ir.Sub(x, y); });
    case FxBinaryOp::Mul: return Map2(a, b, [&](u32 x, u32 y) { return ir.Mul(x, y); });
    case FxBinaryOp::Div:
    case FxBinaryOp::Mod: {
        const bool ints = a.ty.kind == Kind::Num && b.ty.kind == Kind::Num && a.ty.base != HlslBase::Float &&
                          b.ty.base != HlslBase::Float;
        // Integers: the quotient from (|x| + 0.5) / |y|, whose floor a
        // reciprocal's rounding cannot move, with the sign of x * y; floats:
        // x * rcp(y), and x - y * trunc(x / y) for '%'.
        auto quotient = [&](u32 x, u32 y) {
            if (!ints) {
                u32 q = ir.Div(x, y);
                u32 t = ir.Sub(ir.Unary(HlslOp::Abs, q), ir.Unary(HlslOp::Frac, ir.Unary(HlslOp::Abs, q)));
                return ir.Select(ir.Binary(HlslOp::Lt, q, ir.Scalar(0)), ir.Neg(t), t);
            }
            // For 6 / 3 this is 6.5 * rcp(3), about 2.17, and floors to 2 even if the reciprocal
            // is slightly small; without the half, a product of 1.9999999 would floor to 1. For -7
            // / 2 it is 7.5 / 2 = 3.75, then 3, and the sign of x * y makes it -3.
            u32 v = ir.Div(ir.Add(ir.Unary(HlslOp::Abs, x), ir.Scalar(0.5f)), ir.Unary(HlslOp::Abs, y));
            u32 t = ir.Sub(v, ir.Unary(HlslOp::Frac, v));
            return ir.Select(ir.Binary(HlslOp::Lt, ir.Mul(x, y), ir.Scalar(0)), ir.Neg(t), t);
        };
        // With a truncated quotient the remainder takes the sign of x: for -7 % 3 the quotient is
        // -2 and the result -7 + 6 = -1.
        if (op == FxBinaryOp::Mod) return Map2(a, b, [&](u32 x, u32 y) { return ir.Sub(x, ir.Mul(y, quotient(x, y))); });
        if (ints) return Map2(a, b, quotient);
        return Map2(a, b, [&](u32 x, u32 y) { return ir.Div(x, y); });
    }
    case FxBinaryOp::Less: return Map2(a, b, [&](u32 x, u32 y) { return ir.Binary(HlslOp::Lt, x, y); }, true);
    // The IR works with Lt and Ge alone, so the other two comparisons swap their operands: a > b
    // is b < a, and a <= b is b >= a.
    case FxBinaryOp::Greater: return Map2(a, b, [&](u32 x, u32 y) { return ir.Binary(HlslOp::Lt, y, x); }, true);
    case FxBinaryOp::LessEqual: return Map2(a, b, [&](u32 x, u32 y) { return ir.Binary(HlslOp::Ge, y, x); }, true);
    case FxBinaryOp::GreaterEqual: return Map2(a, b, [&](u32 x, u32 y) { return ir.Binary(HlslOp::Ge, x, y); }, true);
    case FxBinaryOp::Equal:
    case FxBinaryOp::NotEqual:
        return Map2(a, b, [&](u32 x, u32 y) {
            // Equality is the test of x - y against zero; the result is 0 or 1, so 1 - ne turns it
            // round.
            u32 ne = Bool(ir.Sub(x, y));
            return op == FxBinaryOp::NotEqual ? ne : ir.Sub(ir.Scalar(1), ne);
        }, true);
    case FxBinaryOp::LogicAnd:
    case FxBinaryOp::LogicOr: {
        // Both sides are first brought to 0 or 1. For such values the product is "and" and the
        // larger one is "or"; with raw numbers, Max(0, -3) would lose a true operand.
        auto tb = [&](const Val& v) { return v.ty.base == HlslBase::Bool ? v : Convert(v, [&] { Ty t = v.ty; t.base = HlslBase::Bool; return t; }(), true); };
        Val x = tb(a), y = tb(b);
        return Map2(x, y, [&](u32 p, u32 q) { return op == FxBinaryOp::LogicAnd ? ir.Mul(p, q) : ir.Binary(HlslOp::Max, p, q); }, true);
    }
    case FxBinaryOp::Comma: return b;
    default: {
        // Bit operations: integer constants only.
        Val r = Map2(a, b, [&](u32 x, u32 y) -> u32 {
            if (!ir.IsConst(x) || !ir.IsConst(y)) {
                ir.Error(std::string("'") + FxBinaryOpText(op) + "' needs values known at compile time");
                return 0;
            }
            float k[4];
            for (u32 c = 0; c < ir.Width(x); ++c) {
                i64 p = i64(ir.ConstValue(x)[c]), q = i64(ir.ConstValue(y)[c]);
                i64 v = 0;
                switch (op) {
                // Shifts by less than 0 or more than 31 give 0. The left shift is done in 32 bits,
                // so bits that leave the top are dropped.
                case FxBinaryOp::Shl: v = (q >= 0 && q < 32) ? i64(u32(p) << q) : 0; break;
                case FxBinaryOp::Shr: v = (q >= 0 && q < 32) ? (p >> q) : 0; break;
                case FxBinaryOp::BitAnd: v = p & q; break;
                case FxBinaryOp::BitOr: v = p | q; break;
                case FxBinaryOp::BitXor: v = p ^ q; break;
                default: break;
                }
                k[c] = float(v);
            }
            return ir.Const(k, ir.Width(x));
        });
        return r;
    }
    }
}

// Turns one expression into nodes, operands first. At is called again after the operands because
// evaluating them moved the error location to theirs. Names are looked up among the locals before
// the module's globals.
Val Compiler::EvalInner(const FxExpr& e) {
    if (!Guard()) return Val();
    At(e.loc);
    HlslIr& ir = m_ir;
    switch (e.kind) {
    case FxExprKind::IntLit: return Num(Ty::Scalar(HlslBase::Int), ir.Scalar(float(e.intValue)));
    case FxExprKind::FloatLit: return Scalar(float(e.floatValue));
    case FxExprKind::BoolLit: return Num(Ty::Scalar(HlslBase::Bool), ir.Scalar(e.intValue ? 1.0f : 0.0f));
    case FxExprKind::Ident: {
        if (Val* v = Lookup(e.text)) return *v;
        if (const FxVarDecl* g = m_mod.FindVariable(e.text)) return Global(*g);
        return Fail("undeclared identifier '" + e.text + "'");
    }
    case FxExprKind::Unary: {
        if (e.operands.empty()) return Val();
        const FxUnaryOp op = e.unaryOp;
        if (op == FxUnaryOp::PreInc || op == FxUnaryOp::PreDec || op == FxUnaryOp::PostInc || op == FxUnaryOp::PostDec) {
            // The operand is read, changed by an int 1 and written back through Assign. Converting
            // to the old type keeps a float a float. The prefix forms return the new value, the
            // postfix forms the one read before the write.
            Val old = Eval(*e.operands[0]);
            Val one = Num(Ty::Scalar(HlslBase::Int), ir.Scalar(1));
            Val nv = EvalBinary(op == FxUnaryOp::PreInc || op == FxUnaryOp::PostInc ? FxBinaryOp::Add : FxBinaryOp::Sub,
                                old, one);
            if (nv.ok()) nv = Convert(nv, old.ty, true);
            Assign(*e.operands[0], nv);
            return op == FxUnaryOp::PreInc || op == FxUnaryOp::PreDec ? nv : old;
        }
        Val a = Eval(*e.operands[0]);
        At(e.loc);
        switch (op) {
        // Negating a bool gives an int, as -true is -1 and a Bool value must stay 0 or 1.
        case FxUnaryOp::Neg: return Map1(a, [&](u32 x) { return ir.Neg(x); }, a.ty.base == HlslBase::Bool ? HlslBase::Int : a.ty.base);
        case FxUnaryOp::Plus: return a;
        case FxUnaryOp::Not: {
            Ty bt = a.ty;
            bt.base = HlslBase::Bool;
            Val b = Convert(a, bt, true);
            return Map1(b, [&](u32 x) { return ir.Sub(ir.Scalar(1), x); }, HlslBase::Bool);
        }
        default: return Fail("'~' is not available in shader models 2 and 3");
        }
    }
    case FxExprKind::Binary: {
        if (e.operands.size() < 2) return Val();
        Val a = Eval(*e.operands[0]);
        Val b = Eval(*e.operands[1]);
        At(e.loc);
        return EvalBinary(e.binaryOp, a, b);
    }
    case FxExprKind::Assign: {
        if (e.operands.size() < 2) return Val();
        Val v = Eval(*e.operands[1]);
        if (e.assignOp != FxAssignOp::Set) {
            // Indexed by the value of FxAssignOp, so its order must follow that enum. The first
            // entry stands in the place of plain assignment, which does not get here.
            static const FxBinaryOp kOps[] = {FxBinaryOp::Add, FxBinaryOp::Add, FxBinaryOp::Sub, FxBinaryOp::Mul,
                                              FxBinaryOp::Div, FxBinaryOp::Mod, FxBinaryOp::Shl, FxBinaryOp::Shr,
                                              FxBinaryOp::BitAnd, FxBinaryOp::BitOr, FxBinaryOp::BitXor};
            // The target is read after the right side was evaluated, so a change the right side
            // makes to the same variable is seen here.
            Val old = Eval(*e.operands[0]);
            At(e.loc);
            v = EvalBinary(kOps[size_t(e.assignOp)], old, v);
        }
        At(e.loc);
        return Assign(*e.operands[0], v);
    }
    case FxExprKind::Ternary: {
        if (e.operands.size() < 3) return Val();
        Val c = Eval(*e.operands[0]);
        // Both choices are evaluated whatever the condition is, including their assignments; only
        // the results are selected.
        Val a = Eval(*e.operands[1]);
        Val b = Eval(*e.operands[2]);
        At(e.loc);
        if (c.ty.kind == Kind::Num && !c.ty.matrix && c.ty.cols > 1) {
            // Component-wise choice.
            Ty bt = c.ty;
            bt.base = HlslBase::Bool;
            Val cb = Convert(c, bt, true);
            return Map3(cb, a, b, [&](u32 x, u32 y, u32 z) { return ir.Select(x, y, z); });
        }
        u32 cond = BoolOf(c);
        // Choices of different shape, such as c ? v : 0, are brought to the wider shape by Map3.
        // Equal shapes go to SelectVal, which also covers structs, arrays and samplers and returns
        // one side unchanged for a constant condition.
        if (a.ty.kind == Kind::Num && b.ty.kind == Kind::Num && !SameShape(a, b)) {
            Val s = Map3(Num(Ty::Scalar(), cond), a, b, [&](u32 x, u32 y, u32 z) { return ir.Select(x, y, z); });
            return s;
        }
        if (!SameShape(a, b)) return Fail("the two choices of '?:' differ in type");
        return SelectVal(cond, a, b);
    }
    case FxExprKind::Call: return Call(e);
    case FxExprKind::Constructor: {
        Ty t = Resolve(e.type, 0, {});
        std::vector<Val> args;
        for (const FxExprPtr& o : e.operands) args.push_back(Eval(*o));
        At(e.loc);
        for (const Val& a : args)
            if (!a.ok()) return Val();
        return Construct(t, args);
    }
    case FxExprKind::Cast: {
        if (e.operands.empty()) return Val();
        Ty t = Resolve(e.type, 0, {});
        Val v = Eval(*e.operands[0]);
        At(e.loc);
        return Convert(v, t, true);
    }
    case FxExprKind::Member: {
        if (e.operands.empty()) return Val();
        Val b = Eval(*e.operands[0]);
        At(e.loc);
        if (!b.ok()) return b;
        return Member(b, e.text);
    }
    case FxExprKind::Index: {
        if (e.operands.size() < 2) return Val();
        Val b = Eval(*e.operands[0]);
        Val i = Eval(*e.operands[1]);
        At(e.loc);
        if (!b.ok() || !i.ok()) return Val();
        return Index(b, i);
    }
    default: return Fail("this expression cannot be used in a shader");
    }
}

// Stores a value into a variable, field, swizzle or element. Values are immutable node lists, so a
// partial write reads the whole container, replaces the part in that copy and assigns the copy one
// level further out, until it arrives at a plain name. For s.pos.x = 1 that means a new pos, then
// a new s, then the variable.
Val Compiler::Assign(const FxExpr& target, const Val& value) {
    At(target.loc);
    if (!value.ok()) return value;
    switch (target.kind) {
    case FxExprKind::Ident: {
        Val* slot = Lookup(target.text);
        if (!slot) {
            const FxVarDecl* g = m_mod.FindVariable(target.text);
            if (g && (g->modifiers & FX_MOD_STATIC) && !(g->modifiers & FX_MOD_CONST)) {
                // Static globals are the shader's own variables.
                Val cur = Global(*g);
                At(target.loc);
                Val v = Convert(value, cur.ty, false);
                if (!v.ok() || !cur.ok()) return v;
                // Static globals carry no useful pred, so the write goes through a select on the
                // current path; when m_active is a constant that folds to v itself.
                m_uniformVals[target.text] = SelectVal(m_active, v, cur);
                return v;
            }
            if (g) return Fail("global variable '" + target.text + "' cannot be written (it is constant)");
            return Fail("undeclared identifier '" + target.text + "'");
        }
        Val v = Convert(value, slot->ty, false);
        if (!v.ok()) return v;
        // Kept aside because overwriting the slot copies v's pred along with its value. The
        // predicate belongs to the variable's declaration and must outlive its assignments.
        const u32 pred = slot->pred;
        // Under the predicate it was declared under, a variable is simply
        // replaced: where that predicate is 0 nobody sees it.
        *slot = pred == m_active ? v : SelectVal(m_active, v, *slot);
        slot->pred = pred;
        return v;
    }
    case FxExprKind::Member: {
        if (target.operands.empty()) return Val();
        Val base = Eval(*target.operands[0]);
        At(target.loc);
        if (!base.ok()) return base;
        if (base.ty.kind == Kind::Struct) {
            for (size_t i = 0; i < base.ty.st->fields.size() && i < base.elems.size(); ++i)
                if (base.ty.st->fields[i]->name == target.text) {
                    Val v = Convert(value, base.elems[i].ty, false);
                    if (!v.ok()) return v;
                    base.elems[i] = v;
                    // The outer assignment brings its own conversions and selects, so m_active is
                    // applied once, at the variable, and not at every level.
                    Assign(*target.operands[0], base);
                    return v;
                }
            return Fail("'" + TyName(base.ty) + "' has no member '" + target.text + "'");
        }
        if (base.ty.kind != Kind::Num || base.ty.matrix) return Fail("cannot write '." + target.text + "' here");
        const std::string& name = target.text;
        if (name.empty() || name.size() > 4) return Fail("bad swizzle '" + name + "'");
        Val v = Convert(value, name.size() == 1 ? Ty::Scalar(base.ty.base) : Ty::Vec(u8(name.size()), base.ty.base), false);
        if (!v.ok()) return v;
        u32 parts[4];
        // Starts from the present components, so those the swizzle does not name survive. For v.zx
        // = w, parts[2] comes from w.x and parts[0] from w.y. The bit mask refuses v.xx = w, where
        // two values would compete for one component.
        for (u32 c = 0; c < base.ty.cols; ++c) parts[c] = m_ir.Component(base.rows[0], c);
        u32 written = 0;
        for (size_t i = 0; i < name.size(); ++i) {
            size_t k = std::string("xyzw").find(name[i]);
            if (k == std::string::npos) k = std::string("rgba").find(name[i]);
            if (k == std::string::npos || k >= base.ty.cols) return Fail("bad swizzle '" + name + "'");
            if (written & (1u << k)) return Fail("swizzle '" + name + "' writes a component twice");
            written |= 1u << k;
            parts[k] = m_ir.Component(v.rows[0], u32(i));
        }
        base.rows[0] = m_ir.Construct(parts, base.ty.cols);
        Assign(*target.operands[0], base);
        return v;
    }
    case FxExprKind::Index: {
        if (target.operands.size() < 2) return Val();
        Val base = Eval(*target.operands[0]);
        Val index = Eval(*target.operands[1]);
        At(target.loc);
        if (!base.ok() || !index.ok()) return Val();
        u32 idx = index.ty.kind == Kind::Num ? m_ir.Resize(index.rows[0], 1) : 0;
        if (!m_ir.IsConst(idx)) return Fail("writing an element chosen at run time is not supported");
        i64 k = i64(std::floor(m_ir.ConstValue(idx)[0]));
        if (base.ty.kind == Kind::Array) {
            if (k < 0 || k >= i64(base.elems.size())) return Fail("array index out of bounds");
            Val v = Convert(value, base.elems[size_t(k)].ty, false);
            base.elems[size_t(k)] = v;
        } else if (base.ty.kind == Kind::Num && base.ty.matrix) {
            if (k < 0 || k >= base.ty.rows) return Fail("matrix row out of range");
            Val v = Convert(value, Ty::Vec(base.ty.cols), false);
            if (!v.ok()) return v;
            // The new rows are collected on the side because Row reads base while they are being
            // built. cols is cleared afterwards: it still describes the old matrix, and Col would
            // prefer it.
            std::vector<u32> rows;
            for (u32 i = 0; i < base.ty.rows; ++i) rows.push_back(i == k ? v.rows[0] : Row(base, i));
            base.rows = rows;
            base.cols.clear();
        } else if (base.ty.kind == Kind::Num) {
            if (k < 0 || k >= base.ty.cols) return Fail("component out of range");
            Val v = Convert(value, Ty::Scalar(), false);
            if (!v.ok()) return v;
            u32 parts[4];
            for (u32 c = 0; c < base.ty.cols; ++c) parts[c] = c == k ? v.rows[0] : m_ir.Component(base.rows[0], c);
            base.rows[0] = m_ir.Construct(parts, base.ty.cols);
        } else {
            return Fail("cannot index a " + TyName(base.ty));
        }
        Assign(*target.operands[0], base);
        return value;
    }
    default: return Fail("the left side cannot be assigned to");
    }
}

// Chooses the function to expand. An exact match in the number of parameters ends the search at
// once; failing that, the last candidate whose missing parameters have default values is taken.
// With f(a) and f(a, b = 0), a call f(x) therefore finds the first of them in either order. The
// types of the arguments play no part.
Val Compiler::Call(const FxExpr& e) {
    if (e.object) return Fail("method calls are not available in shader models 2 and 3");
    // User functions first (by name and number of arguments), then intrinsics.
    const FxFunction* fn = nullptr;
    for (const auto& f : m_mod.functions)
        if (f->name == e.text && f->params.size() >= e.operands.size() && f->body) {
            size_t required = 0;
            for (const FxVarDeclPtr& p : f->params) required += p->init ? 0 : 1;
            if (e.operands.size() < required) continue;
            fn = f.get();
            if (f->params.size() == e.operands.size()) break;
        }
    if (fn) return Inline(*fn, e);
    std::vector<Val> args;
    for (const FxExprPtr& o : e.operands) args.push_back(Eval(*o));
    At(e.loc);
    for (const Val& a : args)
        if (!a.ok()) return Val();
    bool found = false;
    Val r = Intrinsic(e.text, args, &found);
    // Tells a call with the wrong number of arguments apart from a name that does not exist.
    if (!found) {
        for (const auto& f : m_mod.functions)
            if (f->name == e.text) return Fail("no overload of '" + e.text + "' takes " + std::to_string(e.operands.size()) + " arguments");
        return Fail("unknown function '" + e.text + "'");
    }
    // Functions with out parameters: sincos(x, out s, out c).
    if (e.text == "sincos" && e.operands.size() == 3 && r.ok()) {
        Assign(*e.operands[1], Map1(args[0], [&](u32 x) { return m_ir.Unary(HlslOp::Sin, x); }));
        Assign(*e.operands[2], Map1(args[0], [&](u32 x) { return m_ir.Unary(HlslOp::Cos, x); }));
        return VoidVal();
    }
    return r;
}

// Expands a call by running the function's body in place. Shader models 2 and 3 give no stack to
// recurse on, so recursion is refused by looking for fn among the open frames, and the depth limit
// bounds long chains. Every call evaluates the body anew and adds its nodes again.
Val Compiler::Inline(const FxFunction& fn, const FxExpr& call) {
    if (m_frames.size() >= HLSL_MAX_CALL_DEPTH) return Fail("calls nest deeper than " + std::to_string(HLSL_MAX_CALL_DEPTH) + " (recursion is not allowed)");
    for (const Frame& f : m_frames)
        if (f.fn == &fn) return Fail("'" + fn.name + "' calls itself; recursion is not allowed");
    std::map<std::string, Val> params;
    // Arguments are evaluated here, while the caller's scopes are still in place. A parameter that
    // is only out starts from zero and its argument is not read; in and inout parameters are
    // converted copies. pred is set to the current path, so plain assignments in the body replace
    // the value without a select.
    for (size_t i = 0; i < fn.params.size(); ++i) {
        const FxVarDecl& p = *fn.params[i];
        Ty t = Resolve(p.type, p.modifiers, p.arrayDims);
        if (!Sized(t, p.name)) return Val();
        Val v;
        if ((p.modifiers & FX_MOD_OUT) && !(p.modifiers & FX_MOD_IN)) v = Zero(t);
        else if (i < call.operands.size()) v = Convert(Eval(*call.operands[i]), t, false);
        else if (p.init) v = Convert(Eval(*p.init), t, false);
        At(call.loc);
        if (!v.ok() && t.kind != Kind::Void) return Val();
        v.pred = m_active;
        params[p.name] = v;
    }
    Frame frame;
    frame.fn = &fn;
    frame.alive = m_one;
    Ty rt = Resolve(fn.returnType, 0, {});
    if (!Sized(rt, fn.name)) return Val();
    if (rt.kind != Kind::Void) frame.ret = Zero(rt);
    m_frames.push_back(frame);
    std::vector<Loop> loops;
    // The caller's loops are hidden, so that a break in the function without a loop of its own is
    // an error instead of ending the caller's loop.
    loops.swap(m_loops);
    const u32 callerActive = m_active;
    // The callee sees only the globals and its parameters.
    std::vector<std::map<std::string, Val>> saved;
    saved.swap(m_scopes);
    m_scopes.push_back(params);
    if (fn.body) Exec(*fn.body);
    // Taken before the scopes are swapped back: this is the parameter map, which holds the final
    // values of the out parameters.
    std::map<std::string, Val> after = m_scopes.front();
    m_scopes.swap(saved);
    m_loops.swap(loops);
    // A return in the body leaves m_active at zero. That ends the function and not the caller,
    // whose path has to be restored.
    m_active = callerActive;
    Frame done = m_frames.back();
    m_frames.pop_back();
    At(call.loc);
    // Out parameters are copied back once the caller's scopes and path are in place, so Assign
    // finds the caller's variables and respects its branches. They are written in parameter order,
    // and if two name the same variable the later one stays.
    for (size_t i = 0; i < fn.params.size() && i < call.operands.size(); ++i)
        if (fn.params[i]->modifiers & FX_MOD_OUT) Assign(*call.operands[i], after[fn.params[i]->name]);
    if (rt.kind != Kind::Void && !done.returned && !Failed()) {
        At(fn.loc);
        return Fail(done.hasRet ? "not every path of '" + fn.name + "' returns a value" : "'" + fn.name + "' must return a value");
    }
    if (rt.kind == Kind::Void) return VoidVal();
    return done.ret;
}

// [SECTION] Statements

void Compiler::Declare(const FxVarDecl& d) {
    // Adds a local to the innermost scope. A variable without initialiser starts at zero, so
    // reading it before a write gives a defined value. The name becomes visible after its
    // initialiser was evaluated, so an initialiser that uses the same name reads the outer
    // variable.
    At(d.loc);
    Ty t = Resolve(d.type, d.modifiers, d.arrayDims);
    if (t.kind == Kind::Void || t.kind == Kind::Other) {
        m_ir.Error("'" + d.name + "' has a type that shaders cannot hold");
        return;
    }
    if (t.kind == Kind::Array && t.count == 0) {
        m_ir.Error("array '" + d.name + "' needs a size");
        return;
    }
    if (!Sized(t, d.name)) return;
    Val v = d.init ? InitValue(t, *d.init, d.name) : Zero(t);
    if (!v.ok()) return;
    // Remembers the path of the declaration. A later write under the same predicate needs no
    // select, which keeps locals of a branch cheap.
    v.pred = m_active;
    m_scopes.back()[d.name] = v;
}

Val Compiler::InitValue(const Ty& t, const FxExpr& init, const std::string& name) {
    Val v;
    if (init.kind == FxExprKind::InitList) {
        std::vector<u32> s;
        // Nested braces carry no meaning of their own and are flattened: {{1, 2}, {3, 4}} and {1,
        // 2, 3, 4} fill a float2x2 or a float2[2] alike.
        std::function<void(const FxExpr&)> walk = [&](const FxExpr& x) {
            if (x.kind == FxExprKind::InitList)
                for (const FxExprPtr& o : x.operands) walk(*o);
            else
                Flatten(Eval(x), &s);
        };
        walk(init);
        At(init.loc);
        // The zero value has two uses: its flattened size tells how many numbers the type needs,
        // and it is the skeleton that fill overwrites. The count must match exactly; a short list
        // is not completed with zeros.
        v = Zero(t);
        std::vector<u32> zs;
        Flatten(v, &zs);
        if (s.size() != zs.size())
            return Fail("'" + name + "' needs " + std::to_string(zs.size()) + " initial values, not " + std::to_string(s.size()));
        size_t at = 0;
        // Consumes the numbers in the order in which Flatten would list them. at advances by the
        // columns of each row, so the elements of a nested type follow on from each other.
        std::function<void(Val&)> fill = [&](Val& x) {
            if (x.ty.kind == Kind::Num) {
                x.cols.clear();
                const u32 n = x.ty.matrix ? x.ty.rows : 1;
                for (u32 i = 0; i < n; ++i) {
                    x.rows[i] = m_ir.Construct(&s[at], x.ty.cols);
                    at += x.ty.cols;
                }
            } else {
                for (Val& e : x.elems) fill(e);
            }
        };
        fill(v);
        return v;
    }
    v = Convert(Eval(init), t, false);
    At(init.loc);
    return v;
}

// Opens a scope for the block's declarations and pops it on the early exits too, which Inline and
// Entry count on when they read their parameters back. A path that folds to 0 ends the block, so
// code after an unconditional return makes no nodes.
void Compiler::Block(const std::vector<FxStmtPtr>& body) {
    m_scopes.emplace_back();
    for (const FxStmtPtr& s : body) {
        if (!Guard()) break;
        if (m_ir.IsConst(m_active) && m_ir.ConstValue(m_active)[0] == 0) break;  // returned or broken on every path
        Exec(*s);
    }
    m_scopes.pop_back();
}

void Compiler::Exec(const FxStmt& s) {
    if (!Guard()) return;
    At(s.loc);
    switch (s.kind) {
    case FxStmtKind::Empty: break;
    case FxStmtKind::Expr:
        if (s.expr) Eval(*s.expr);
        break;
    case FxStmtKind::Decl:
        for (const FxVarDeclPtr& d : s.decls) Declare(*d);
        break;
    case FxStmtKind::Block: Block(s.body); break;
    case FxStmtKind::If: {
        if (!s.cond || !s.then) break;
        u32 c = BoolOf(Eval(*s.cond));
        At(s.loc);
        // A condition known at compile time runs one side as though the other were not there.
        // Errors in the side not taken are therefore not noticed.
        if (m_ir.IsConst(c)) {
            if (m_ir.ConstValue(c)[0] != 0) Exec(*s.then);
            else if (s.elseStmt) Exec(*s.elseStmt);
            break;
        }
        if (RealIf(s, c)) break;
        const u32 before = m_active;
        const bool returnedBefore = !m_frames.empty() && m_frames.back().returned;
        // Both sides run one after the other under disjoint predicates: with before = 1, the first
        // runs under c and the second under 1 - c. An assignment in one side leaves the other
        // side's value alone because the selects in Assign test these predicates.
        m_active = m_ir.Mul(before, c);
        m_scopes.emplace_back();
        Exec(*s.then);
        m_scopes.pop_back();
        const u32 thenActive = m_active;
        bool returnedThen = !m_frames.empty() && m_frames.back().returned;
        // The second side starts from the state before the if. Afterwards the function counts as
        // returned only when both sides returned, or when it had returned before.
        if (!m_frames.empty()) m_frames.back().returned = returnedBefore;
        m_active = m_ir.Mul(before, m_ir.Sub(m_ir.Scalar(1), c));
        if (s.elseStmt) {
            m_scopes.emplace_back();
            Exec(*s.elseStmt);
            m_scopes.pop_back();
        }
        if (!m_frames.empty()) m_frames.back().returned = m_frames.back().returned && returnedThen;
        // The paths that go on are the sum of what each side left, and no path is in both. If the
        // first side returned, its part is 0 and 1 - c remains; if neither left, c + (1 - c)
        // covers the whole path again.
        m_active = m_ir.Add(thenActive, m_active);
        break;
    }
    case FxStmtKind::For:
    case FxStmtKind::While:
    case FxStmtKind::DoWhile:
        if (!RealLoop(s)) Unroll(s);
        break;
    case FxStmtKind::Return: {
        if (m_frames.empty()) break;
        Frame& f = m_frames.back();
        Ty rt = Resolve(f.fn->returnType, 0, {});
        if (s.expr) {
            if (rt.kind == Kind::Void) {
                m_ir.Error("a void function returns a value");
                break;
            }
            Val v = Convert(Eval(*s.expr), rt, false);
            At(s.loc);
            if (!v.ok()) break;
            // The frame is looked up again because evaluating the expression may have expanded
            // calls, and pushing their frames can move the vector's storage, which would leave f
            // dangling.
            Frame& g = m_frames.back();
            // An earlier return keeps its value on its own paths, as m_active is 0 there, and this
            // one takes over on the current path. The first return on a constant path needs no
            // select and stores the value as it is.
            g.ret = g.hasRet ? SelectVal(m_active, v, g.ret) : (m_ir.IsConst(m_active) ? v : SelectVal(m_active, v, g.ret));
            g.hasRet = true;
        } else if (rt.kind != Kind::Void) {
            m_ir.Error("'" + f.fn->name + "' must return a value");
            break;
        }
        Frame& g = m_frames.back();
        // Takes the current path out of alive. With m_active = c the function stays alive where c
        // is 0; an unconditional return gives 1 - 1 = 0, and Unroll stops at that constant.
        g.alive = m_ir.Mul(g.alive, m_ir.Sub(m_ir.Scalar(1), m_active));
        g.returned = true;
        m_active = m_zero;
        break;
    }
    case FxStmtKind::Discard:
        if (!m_pixel) {
            m_ir.Error("discard is for pixel shaders");
            break;
        }
        // Kill drops the pixel for a negative value. Negating the predicate gives -1 where the
        // discard is reached and 0 elsewhere, which keeps the pixel.
        m_ir.Kill(m_ir.Neg(m_active));
        break;
    case FxStmtKind::Break:
        if (m_loops.empty()) {
            m_ir.Error("break outside a loop");
            break;
        }
        if (m_loops.back().carry && m_loops.back().realIfs > 0) {
            // Inside a real branch of a real loop: the variables go back to
            // their registers and the loop ends here.
            WriteCarry(*m_loops.back().carry);
            m_ir.Break();
        } else {
            m_loops.back().alive = m_ir.Mul(m_loops.back().alive, m_ir.Sub(m_ir.Scalar(1), m_active));
        }
        m_active = m_zero;
        break;
    case FxStmtKind::Continue:
        if (m_loops.empty()) {
            m_ir.Error("continue outside a loop");
            break;
        }
        // Ends the current iteration and no more: the loop's alive is left as it is, and the loop
        // computes m_active afresh before it runs the step.
        m_active = m_zero;
        break;
    }
}

void Compiler::Unroll(const FxStmt& s) {
    // A return inside a loop does not make every path return.
    const bool returnedBefore = !m_frames.empty() && m_frames.back().returned;
    // This scope holds the variables declared in the for's head, so that they last through the
    // iterations and are gone after the loop. Each iteration gets another scope for its body
    // further down.
    m_scopes.emplace_back();
    if (s.kind == FxStmtKind::For && s.init) Exec(*s.init);
    const u32 entry = m_active;
    m_loops.push_back({m_one});
    bool unknownEnd = false;  // the condition depended on values known only at run time
    // Where the model has loops, a loop longer than one loop instruction
    // counts is not unrolled: the compilation starts again with real loops.
    FlowUse use;
    // The body is scanned beforehand because a return inside it rules out a real loop; such a loop
    // has to be unrolled however long it is.
    if (s.then) Flow(*s.then, false, &use);
    const bool couldLoop = m_flow && !m_loopsByDefault && !HasAttribute(s, "unroll") && !use.returns;
    for (u32 n = 0;; ++n) {
        if (!Guard()) break;
        At(s.loc);
        // The error makes this compilation fail, and HlslCompileFunction then tries again with
        // loops kept as loops. Stopping early spares the work of unrolling a body hundreds of
        // times first.
        if (couldLoop && n > HLSL_LOOP_COUNT_MAX) {
            m_ir.Error("the loop runs more than " + std::to_string(HLSL_LOOP_COUNT_MAX) + " times; it is not unrolled");
            break;
        }
        if (n >= HLSL_MAX_LOOP_ITERATIONS) {
            m_ir.Error(unknownEnd ? "the loop's end is not known at compile time; loops are unrolled, so their "
                                    "count must follow from constants"
                                  : "the loop runs more than " + std::to_string(HLSL_MAX_LOOP_ITERATIONS) +
                                        " times; it cannot be unrolled");
            break;
        }
        if (++m_iterations > HLSL_MAX_TOTAL_ITERATIONS) {
            m_ir.Error("the loops run more than " + std::to_string(HLSL_MAX_TOTAL_ITERATIONS) + " times in all; they cannot be unrolled");
            break;
        }
        // A do loop tests its condition after the body, which is the same as testing it at the
        // start of each iteration but the first.
        if (s.cond && !(s.kind == FxStmtKind::DoWhile && n == 0)) {
            u32 c = BoolOf(Eval(*s.cond));
            At(s.loc);
            if (!m_ir.IsConst(c)) {
                // A condition known only at run time: the loop runs while it holds,
                // as long as the iterations are bounded by something known.
                unknownEnd = true;
                // The iteration is still emitted but its effects are selected on alive, so it
                // changes nothing once the condition has failed. As alive is a product over the
                // iterations, a condition that turns true again later does not restart the loop.
                m_loops.back().alive = m_ir.Mul(m_loops.back().alive, c);
            } else if (m_ir.ConstValue(c)[0] == 0) {
                break;
            }
        }
        // The iteration runs where the loop was entered, has not been broken and the function has
        // not returned. When this folds to 0, as after an unconditional break, no further
        // iterations are made.
        u32 alive = m_ir.Mul(entry, m_ir.Mul(m_loops.back().alive, m_frames.empty() ? m_one : m_frames.back().alive));
        if (m_ir.IsConst(alive) && m_ir.ConstValue(alive)[0] == 0) break;
        m_active = alive;
        if (s.then) {
            m_scopes.emplace_back();
            Exec(*s.then);
            m_scopes.pop_back();
        }
        // The step runs on the loop's entry path whatever broke or returned:
        // it counts the unrolled iterations.
        m_active = entry;
        if (s.kind == FxStmtKind::For && s.step) Eval(*s.step);
        if (s.kind == FxStmtKind::DoWhile && !s.cond) break;
    }
    m_loops.pop_back();
    // Paths that broke out go on after the loop, so alive of the loop is left out here; paths that
    // returned do not.
    m_active = m_ir.Mul(entry, m_frames.empty() ? m_one : m_frames.back().alive);
    if (!m_frames.empty()) m_frames.back().returned = returnedBefore;
    m_scopes.pop_back();
}

// [SECTION] Real loops and branches
//
// In shader model 3 a loop that is too long to unroll (or asks for it with
// [loop]) and a branch that asks for it with [branch] become real flow. The
// variables the region writes go to registers first (Var nodes); inside,
// statements work on values as anywhere else, and where the flow leaves the
// region (its end, a break) the variables' current values are written back.
// Breaks and the loop condition keep their meaning: a loop runs while its
// condition holds, a broken iteration skips the step, so a counter read after
// the loop has the value it had at the break.

bool Compiler::HasAttribute(const FxStmt& s, const char* name) {
    for (const FxAttribute& a : s.attributes)
        if (a.name == name) return true;
    return false;
}

// Looks for statements that leave the region, without evaluating anything. inLoop becomes true
// below an inner loop, whose breaks and continues concern that loop alone; a return counts at any
// depth.
void Compiler::Flow(const FxStmt& s, bool inLoop, FlowUse* use) {
    switch (s.kind) {
    case FxStmtKind::Return: use->returns = true; break;
    case FxStmtKind::Break: use->breaks = use->breaks || !inLoop; break;
    case FxStmtKind::Continue: use->continues = use->continues || !inLoop; break;
    case FxStmtKind::For:
    case FxStmtKind::While:
    case FxStmtKind::DoWhile: inLoop = true; break;
    default: break;
    }
    for (const FxStmtPtr& b : s.body) Flow(*b, inLoop, use);
    if (s.init) Flow(*s.init, inLoop, use);
    if (s.then) Flow(*s.then, inLoop, use);
    if (s.elseStmt) Flow(*s.elseStmt, inLoop, use);
}

// Collects the names that a statement may write, so that they can be moved to registers before
// real flow starts. The set may name too much, for example a local of the region itself;
// StartCarry skips names it does not find.
void Compiler::Assigned(const FxStmt& s, std::set<std::string>* names, std::set<const FxFunction*>* seen) const {
    for (const FxExpr* e : {s.expr.get(), s.cond.get(), s.step.get()})
        if (e) Assigned(*e, names, seen);
    for (const FxVarDeclPtr& d : s.decls)
        if (d && d->init) Assigned(*d->init, names, seen);
    for (const FxStmtPtr& b : s.body) Assigned(*b, names, seen);
    for (const FxStmt* t : {s.init.get(), s.then.get(), s.elseStmt.get()})
        if (t) Assigned(*t, names, seen);
}

void Compiler::Assigned(const FxExpr& e, std::set<std::string>* names, std::set<const FxFunction*>* seen) const {
    // Strips members and indices to reach the variable: a write to s.pos[1].x counts as a write to
    // s, because Assign replaces the whole variable.
    auto root = [&](const FxExpr* x) {
        while (x && (x->kind == FxExprKind::Member || x->kind == FxExprKind::Index) && !x->operands.empty())
            x = x->operands[0].get();
        if (x && x->kind == FxExprKind::Ident) names->insert(x->text);
    };
    const bool steps = e.kind == FxExprKind::Unary &&
                       (e.unaryOp == FxUnaryOp::PreInc || e.unaryOp == FxUnaryOp::PreDec ||
                        e.unaryOp == FxUnaryOp::PostInc || e.unaryOp == FxUnaryOp::PostDec);
    if ((e.kind == FxExprKind::Assign || steps) && !e.operands.empty()) root(e.operands[0].get());
    if (e.kind == FxExprKind::Call) {
        if (e.text == "sincos" || e.text == "modf" || e.text == "frexp")
            for (size_t i = 1; i < e.operands.size(); ++i) root(e.operands[i].get());
        for (const auto& f : m_mod.functions) {
            if (!f || f->name != e.text) continue;
            for (size_t i = 0; i < f->params.size() && i < e.operands.size(); ++i)
                if (f->params[i] && (f->params[i]->modifiers & FX_MOD_OUT)) root(e.operands[i].get());
            // What the function writes of the shader's own globals.
            if (f->body && seen->insert(f.get()).second) Assigned(*f->body, names, seen);
        }
    }
    for (const FxExprPtr& o : e.operands)
        if (o) Assigned(*o, names, seen);
    if (e.object) Assigned(*e.object, names, seen);
}

// Finds the storage behind a name: a local, or a static global that may be written, which is
// evaluated first if it was not read before. Uniforms, constants and unknown names give null, and
// the callers skip those.
Val* Compiler::CarrySlot(const std::string& name) {
    if (Val* v = Lookup(name)) return v;
    const FxVarDecl* g = m_mod.FindVariable(name);
    if (!g || !(g->modifiers & FX_MOD_STATIC) || (g->modifiers & FX_MOD_CONST)) return nullptr;
    if (!Global(*g).ok()) return nullptr;
    auto found = m_uniformVals.find(name);
    return found == m_uniformVals.end() ? nullptr : &found->second;
}

// Calls f on a reference to every node number of the value, so f can read the numbers or replace
// them. The order is that of the elements and has to be the same on each walk, as Carry pairs the
// numbers with registers by position.
void Compiler::Leaves(Val& v, const std::function<void(u32&)>& f) {
    if (v.ty.kind == Kind::Num) {
        if (v.ty.matrix) {
            // Matrices by rows only, so that every write has one layout.
            if (v.rows.empty())
                for (u32 i = 0; i < v.ty.rows; ++i) v.rows.push_back(Row(v, i));
            v.cols.clear();
        }
        for (u32& r : v.rows) f(r);
        return;
    }
    if (v.ty.kind == Kind::Array) v.uniform = -1;  // the elements are the values now
    for (Val& e : v.elems) Leaves(e, f);
}

// Gives each number of the named variables a Var node, writes the present value to it and makes
// the variable refer to the register from then on. This has to happen before LoopBegin or IfBegin,
// so that the registers hold their values even if the region's body does not run.
void Compiler::StartCarry(const std::set<std::string>& names, Carry* c) {
    for (const std::string& name : names) {
        Val* slot = CarrySlot(name);
        if (!slot || !slot->ok()) continue;
        c->names.push_back(name);
        Leaves(*slot, [&](u32& n) {
            const u32 var = m_ir.Var(m_ir.Width(n));
            m_ir.Write(var, n);
            n = var;
            c->vars.push_back(var);
        });
    }
}

void Compiler::WriteCarry(const Carry& c) {
    std::vector<u32> values;
    for (const std::string& name : c.names) {
        Val* slot = CarrySlot(name);
        if (slot) Leaves(*slot, [&](u32& n) { values.push_back(n); });
    }
    // Variables and registers are paired by position, so a different count would write values to
    // the wrong registers.
    if (values.size() != c.vars.size()) {
        m_ir.Error("internal: a variable changed its shape inside a loop");
        return;
    }
    // A value read straight from another variable is copied before any
    // variable changes (a = b; b = a).
    const std::vector<HlslNode>& nodes = m_ir.Nodes();
    // Looking through swizzles and negations finds values that still read a register directly. In
    // a swap the two writes would be a = b and then b = a, the second reading the new a; the
    // copies taken here, ahead of the writes, keep the old values. A value that is its own
    // register needs neither a copy nor a write.
    for (size_t i = 0; i < values.size(); ++i) {
        u32 base = values[i];
        while (nodes[base].op == HlslOp::Swizzle || nodes[base].op == HlslOp::Neg) base = nodes[base].args[0];
        if (nodes[base].op == HlslOp::Var && values[i] != c.vars[i]) values[i] = m_ir.Copy(values[i]);
    }
    for (size_t i = 0; i < values.size(); ++i)
        if (values[i] != c.vars[i]) m_ir.Write(c.vars[i], values[i]);
}

// Makes the variables refer to their registers again after WriteCarry. Values computed inside the
// region exist on its path only, so the code that follows must read the registers instead.
void Compiler::ResetCarry(const Carry& c) {
    size_t k = 0;
    for (const std::string& name : c.names) {
        Val* slot = CarrySlot(name);
        if (slot)
            Leaves(*slot, [&](u32& n) {
                if (k < c.vars.size()) n = c.vars[k++];
            });
    }
}

u32 Compiler::StaticCount(const FxStmt& s, Counter* counter) {
    if (s.kind != FxStmtKind::For || !s.cond || !s.step || s.cond->kind != FxExprKind::Binary ||
        s.cond->operands.size() != 2)
        return 0;
    const FxExpr& cond = *s.cond;
    int side = -1;
    // Accepts i < 10 as well as 10 > i. With a name on both sides the left one is taken for the
    // counter, so n > i finds n, which the step does not change, and counts as another form of
    // loop.
    for (int k = 0; k < 2 && side < 0; ++k)
        if (cond.operands[k]->kind == FxExprKind::Ident) side = k;
    if (side < 0) return 0;
    const std::string& name = cond.operands[side]->text;
    std::set<std::string> body;
    std::set<const FxFunction*> seen;
    if (s.then) Assigned(*s.then, &body, &seen);
    // A body that writes the counter makes the count depend on more than the start, bound and
    // step.
    if (body.count(name)) return 0;
    const Val* v = Lookup(name);
    if (!v || v->ty.kind != Kind::Num || v->ty.matrix || v->rows.empty() || !m_ir.IsConst(v->rows[0]) ||
        m_ir.Width(v->rows[0]) != 1)
        return 0;
    const double start = m_ir.ConstValue(v->rows[0])[0];
    Val bound = Eval(*cond.operands[1 - side]);
    if (bound.ty.kind != Kind::Num || bound.rows.empty() || !m_ir.IsConst(bound.rows[0])) return 0;
    const double limit = m_ir.ConstValue(bound.rows[0])[0];
    const FxExpr& st = *s.step;
    double step = 0;
    auto constant = [&](const FxExpr& x, double* out) {
        Val k = Eval(x);
        if (k.ty.kind != Kind::Num || k.rows.empty() || !m_ir.IsConst(k.rows[0])) return false;
        *out = m_ir.ConstValue(k.rows[0])[0];
        return true;
    };
    auto isName = [&](const FxExpr& x) { return x.kind == FxExprKind::Ident && x.text == name; };
    if (st.kind == FxExprKind::Unary && !st.operands.empty() && isName(*st.operands[0])) {
        if (st.unaryOp == FxUnaryOp::PreInc || st.unaryOp == FxUnaryOp::PostInc) step = 1;
        else if (st.unaryOp == FxUnaryOp::PreDec || st.unaryOp == FxUnaryOp::PostDec) step = -1;
        else return 0;
    } else if (st.kind == FxExprKind::Assign && st.operands.size() == 2 && isName(*st.operands[0]) &&
               (st.assignOp == FxAssignOp::Add || st.assignOp == FxAssignOp::Sub)) {
        // Turns i += k and i -= k into a signed step; k has to fold to a constant. Other forms
        // such as i = i + 1 or i *= 2 give 0 and are treated as a count that is not known.
        if (!constant(*st.operands[1], &step)) return 0;
        if (st.assignOp == FxAssignOp::Sub) step = -step;
    } else {
        return 0;
    }
    if (step == 0) return 0;
    auto holds = [&](double x) {
        const double a = side == 0 ? x : limit, b = side == 0 ? limit : x;
        switch (cond.binaryOp) {
        case FxBinaryOp::Less: return a < b;
        case FxBinaryOp::LessEqual: return a <= b;
        case FxBinaryOp::Greater: return a > b;
        case FxBinaryOp::GreaterEqual: return a >= b;
        case FxBinaryOp::NotEqual: return a != b;
        default: return false;
        }
    };
    if (cond.binaryOp == FxBinaryOp::Equal) return 0;
    counter->name = name;
    counter->start = start;
    counter->step = step;
    u32 n = 0;
    // Counts by stepping through the values: start 0, bound 10 and step 3 visit 0, 3, 6 and 9,
    // which is 4. The limit ends a loop whose step leads away from its bound, and n can pass it by
    // one, which is how RealLoop recognises a loop that is too long.
    for (double x = start; holds(x) && n <= HLSL_MAX_LOOP_ITERATIONS; x += step) ++n;
    return n == 0 ? 1 : n;  // a loop that never runs still needs a count
}

// Static globals get their values when first read; inside a real region
// that value would exist on that region's path only, so they are all
// computed before one starts.
void Compiler::StaticGlobalsBefore() {
    for (const FxVarDeclPtr& d : m_mod.variables)
        if (d && (d->modifiers & FX_MOD_STATIC)) Global(*d);
}

// Emits a loop instruction if the model has one and the loop asks for it or loops are kept by
// default. False means that nothing was evaluated and the caller should unroll. True means that
// the statement is dealt with, even if that ended in an error.
bool Compiler::RealLoop(const FxStmt& s) {
    if (!m_flow || HasAttribute(s, "unroll") || !(m_loopsByDefault || HasAttribute(s, "loop"))) return false;
    FlowUse use;
    if (s.then) Flow(*s.then, false, &use);
    if (use.returns) return false;  // a return inside is unrolled
    StaticGlobalsBefore();
    m_scopes.emplace_back();
    if (s.kind == FxStmtKind::For && s.init) Exec(*s.init);
    std::set<std::string> names;
    std::set<const FxFunction*> seen;
    for (const FxExpr* e : {s.cond.get(), s.step.get()})
        if (e) Assigned(*e, &names, &seen);
    if (s.then) Assigned(*s.then, &names, &seen);
    At(s.loc);
    Counter counter;
    // Has to come before StartCarry: afterwards the counter is a register and no longer a
    // constant, and its start could not be read.
    const u32 known = StaticCount(s, &counter);
    if (known > HLSL_MAX_LOOP_ITERATIONS) {
        // Marks the shader as using flow, so that HlslCompileFunction reports this error instead
        // of compiling a second time.
        m_ir.MarkFlow();
        m_ir.Error("the loop runs more than " + std::to_string(HLSL_MAX_LOOP_ITERATIONS) + " times");
        m_scopes.pop_back();
        return true;
    }
    // At most 255 iterations a loop instruction: a longer loop runs its body
    // `copies` times an iteration. A count the compiler cannot see is 255.
    const u32 copies = known ? (known + 254) / 255 : 1;
    // For 600 iterations copies is 3 and count 200, which fits exactly. For 511 copies is 3 and
    // count 171, making 513 passes, so the condition has to be tested to stop after 511.
    const u32 count = known ? (known + copies - 1) / copies : 255;
    // When the loop instruction counts exactly, the condition need not be tested.
    const bool counted = known && known == copies * count;
    const u32 entry = m_active;
    Carry carry;
    StartCarry(names, &carry);
    // A whole-number counter the loop instruction can count itself (aL) lets
    // uniform arrays be indexed by it.
    u32 counterVar = 0;
    const Val* cv = counter.name.empty() ? nullptr : Lookup(counter.name);
    // With several copies of the body the counter would step more than once in an iteration, which
    // the loop register cannot follow. The ranges are those of the loop instruction: a start from
    // 0 to 255 and a step from -128 to 127, both whole numbers. StartCarry must also have turned
    // the counter into a register, hence the test for a Var node.
    if (known && copies == 1 && cv && cv->ty.kind == Kind::Num && cv->rows.size() == 1 &&
        m_ir.Nodes()[cv->rows[0]].op == HlslOp::Var && counter.start == std::floor(counter.start) &&
        counter.step == std::floor(counter.step) && counter.start >= 0 && counter.start <= 255 &&
        counter.step >= -128 && counter.step <= 127)
        counterVar = cv->rows[0];
    m_ir.LoopBegin(count, counterVar, float(counter.start), float(counter.step));
    for (u32 k = 0; k < copies && Guard(); ++k) {
        m_loops.push_back({m_one, &carry, 0});
        // Each copy starts on the path the loop was entered on; what an earlier copy broke has
        // been dealt with by the break instruction at its end.
        m_active = entry;
        if (s.cond && s.kind != FxStmtKind::DoWhile && !counted) {
            const u32 c = BoolOf(Eval(*s.cond));
            At(s.loc);
            if (!m_ir.IsConst(c)) m_ir.BreakIf(m_ir.Sub(m_ir.Scalar(1), c));
            else if (m_ir.ConstValue(c)[0] == 0) m_ir.Break();
        }
        if (s.then) {
            m_scopes.emplace_back();
            Exec(*s.then);
            m_scopes.pop_back();
        }
        u32 alive = m_loops.back().alive;
        // A continue left m_active at 0, but the step must still run for it, so the path is
        // rebuilt from the entry and from what has not been broken.
        m_active = m_ir.Mul(entry, alive);
        if (s.kind == FxStmtKind::For && s.step) Eval(*s.step);
        if (s.kind == FxStmtKind::DoWhile && s.cond) alive = m_ir.Mul(alive, BoolOf(Eval(*s.cond)));
        At(s.loc);
        // The registers are written before the loop can be left below, because the code after the
        // loop reads them. Resetting then lets the next copy start from registers as the first one
        // did.
        WriteCarry(carry);
        ResetCarry(carry);
        if (s.kind == FxStmtKind::DoWhile && !s.cond) m_ir.Break();
        else if (!m_ir.IsConst(alive)) m_ir.BreakIf(m_ir.Sub(m_ir.Scalar(1), alive));
        else if (m_ir.ConstValue(alive)[0] == 0) m_ir.Break();
        m_loops.pop_back();
    }
    m_ir.LoopEnd();
    m_active = entry;
    m_scopes.pop_back();
    return true;
}

// Emits a hardware branch for an if marked [branch]. Returning false leaves the statement to the
// selects in Exec, where the attribute has no effect.
bool Compiler::RealIf(const FxStmt& s, u32 cond) {
    if (!m_flow || !HasAttribute(s, "branch")) return false;
    FlowUse use;
    Flow(*s.then, false, &use);
    if (s.elseStmt) Flow(*s.elseStmt, false, &use);
    // A break reaches a real loop only; returns and continues stay selects.
    if (use.returns || use.continues || (use.breaks && (m_loops.empty() || !m_loops.back().carry))) return false;
    StaticGlobalsBefore();
    std::set<std::string> names;
    std::set<const FxFunction*> seen;
    Assigned(*s.then, &names, &seen);
    if (s.elseStmt) Assigned(*s.elseStmt, &names, &seen);
    const u32 before = m_active;
    Carry carry;
    StartCarry(names, &carry);
    // Tells a break inside the branch that it stands within real flow, where clearing the loop's
    // alive would not be enough.
    if (!m_loops.empty()) ++m_loops.back().realIfs;
    m_ir.IfBegin(cond);
    for (const FxStmt* branch : {s.then.get(), s.elseStmt.get()}) {
        if (!branch) continue;
        if (branch == s.elseStmt.get()) m_ir.Else();
        // The branch instruction does the choosing, so m_active is not multiplied by the condition
        // and assignments inside get by without selects on it. After the first side ResetCarry has
        // put the registers back into the variables, so the else side does not see values computed
        // in the other one.
        m_active = before;
        m_scopes.emplace_back();
        Exec(*branch);
        m_scopes.pop_back();
        At(s.loc);
        WriteCarry(carry);
        ResetCarry(carry);
    }
    m_ir.IfEnd();
    if (!m_loops.empty()) --m_loops.back().realIfs;
    m_active = before;
    return true;
}

// [SECTION] Intrinsics

namespace {
const float kLog2E = 1.44269504f, kLn2 = 0.693147181f, kLog10_2 = 0.301029996f;
}  // namespace

// One intrinsic call: the compiler, the call's name and arguments, and the
// steps the intrinsics share.
struct Compiler::IntrinsicCall {
    Compiler& c;
    HlslIr& ir;
    const std::string& name;
    std::vector<Val>& a;
    size_t n;

    // The argument count, and numbers only (a sampler may come first).
    bool Argc(size_t k) {
        if (n != k) {
            ir.Error("'" + name + "' takes " + std::to_string(k) + " argument" + (k == 1 ? "" : "s"));
            return false;
        }
        for (const Val& v : a)
            if (v.ty.kind != Kind::Num && !(v.ty.kind == Kind::Sampler && &v == &a[0])) {
                ir.Error("'" + name + "' takes numbers, not " + TyName(v.ty));
                return false;
            }
        return true;
    }
    static Val Floats(Val v) {
        // Changes the label only. Ints and bools are held as floats already, so no conversion is
        // needed before the arithmetic.
        if (v.ty.base != HlslBase::Float) v.ty.base = HlslBase::Float;
        return v;
    }
    // Element-wise over one or two float arguments.
    Val Unary(HlslOp op) {
        if (!Argc(1)) return Val();
        return c.Map1(Floats(a[0]), [&](u32 x) { return ir.Unary(op, x); });
    }
    Val Map1(const std::function<u32(u32)>& f) {
        if (!Argc(1)) return Val();
        return c.Map1(Floats(a[0]), f);
    }
    Val Map2(const std::function<u32(u32, u32)>& f) {
        if (!Argc(2)) return Val();
        return c.Map2(Floats(a[0]), Floats(a[1]), f);
    }
    u32 Vec(const Val& v) { return c.Node(v); }
    Val ScalarVal(u32 node) { return c.Num(Ty::Scalar(), node); }
    u32 Length(u32 v) {
        u32 d = ir.Dot(v, v);
        return ir.Mul(d, ir.Unary(HlslOp::Rsq, d));  // 0 for 0 (rsq(0) is large, 0 * large = 0 in the shader)
    }
    // Inverse trigonometry by polynomials (errors below 1e-4 radians).
    u32 AcosOf(u32 x) {
        // A polynomial in |x| times sqrt(1 - |x|), the root written as y * rsq(y). At 0 this is
        // 1.5707, close to half of pi, and at 1 the root makes it 0. Negative arguments use
        // acos(x) = pi - acos(-x), so -1 gives pi.
        u32 ax = ir.Unary(HlslOp::Abs, x);
        u32 r = ir.Mad(ir.Scalar(-0.0187293f), ax, ir.Scalar(0.0742610f));
        r = ir.Mad(r, ax, ir.Scalar(-0.2121144f));
        r = ir.Mad(r, ax, ir.Scalar(1.5707288f));
        u32 y = ir.Sub(ir.Scalar(1), ax);
        r = ir.Mul(r, ir.Mul(y, ir.Unary(HlslOp::Rsq, y)));
        return ir.Select(ir.Binary(HlslOp::Lt, x, ir.Scalar(0)), ir.Sub(ir.Scalar(3.14159265f), r), r);
    }
    u32 Atan2Of(u32 y, u32 x) {
        // Divides the smaller magnitude by the larger, so the polynomial sees 0 to 1 only, and
        // then unfolds the octants. For y = 1 and x = -1 the ratio is 1, the polynomial gives
        // 0.7854, and as x is negative the result is pi - 0.7854 = 2.3562, three quarters of pi.
        u32 ax = ir.Unary(HlslOp::Abs, x), ay = ir.Unary(HlslOp::Abs, y);
        u32 hi = ir.Binary(HlslOp::Max, ax, ay), lo = ir.Binary(HlslOp::Min, ax, ay);
        // The tiny addend keeps the divisor from being 0 when both arguments are; the ratio is
        // then 0 and so is the angle.
        u32 t = ir.Div(lo, ir.Add(hi, ir.Scalar(1e-30f)));
        u32 t2 = ir.Mul(t, t);
        u32 r = ir.Mad(ir.Scalar(-0.013480470f), t2, ir.Scalar(0.057477314f));
        r = ir.Mad(r, t2, ir.Scalar(-0.121239071f));
        r = ir.Mad(r, t2, ir.Scalar(0.195635925f));
        r = ir.Mad(r, t2, ir.Scalar(-0.332994597f));
        r = ir.Mad(r, t2, ir.Scalar(0.999995630f));
        r = ir.Mul(r, t);
        r = ir.Select(ir.Binary(HlslOp::Lt, ax, ay), ir.Sub(ir.Scalar(1.57079633f), r), r);
        r = ir.Select(ir.Binary(HlslOp::Lt, x, ir.Scalar(0)), ir.Sub(ir.Scalar(3.14159265f), r), r);
        return ir.Select(ir.Binary(HlslOp::Lt, y, ir.Scalar(0)), ir.Neg(r), r);
    }
};

// The intrinsic functions by name (the texture fetches, which share one form,
// have a table of their own in Intrinsic).
Compiler::FIntrinsic Compiler::FindIntrinsic(const std::string& name) {
    static const FIntrinsic sinhCosh = [](IntrinsicCall& k) -> Val {
        return k.Map1([&](u32 x) {
            // exp2(x * log2(e)) is e to the x, and its reciprocal e to the -x, which saves a
            // second exp2. Half their difference is sinh and half their sum cosh; the name of the
            // call decides.
            u32 e = k.ir.Unary(HlslOp::Exp2, k.ir.Mul(x, k.ir.Scalar(kLog2E)));
            u32 f = k.ir.Unary(HlslOp::Rcp, e);
            return k.ir.Mul(k.name == "sinh" ? k.ir.Sub(e, f) : k.ir.Add(e, f), k.ir.Scalar(0.5f));
        });
    };
    static const FIntrinsic anyAll = [](IntrinsicCall& k) -> Val {
        if (!k.Argc(1)) return Val();
        std::vector<u32> s;
        k.c.Flatten(k.a[0], &s);
        // Works on every component, also of matrices. any starts from 0 and takes the maximum of
        // the 0/1 tests, all starts from 1 and multiplies them.
        u32 r = k.name == "any" ? k.ir.Scalar(0) : k.ir.Scalar(1);
        for (u32 x : s) r = k.name == "any" ? k.ir.Binary(HlslOp::Max, r, k.c.Bool(x)) : k.ir.Mul(r, k.c.Bool(x));
        return k.c.Num(Ty::Scalar(HlslBase::Bool), r);
    };
    static const std::unordered_map<std::string_view, FIntrinsic> kIntrinsics = {
        {"abs", [](IntrinsicCall& k) -> Val { return k.Unary(HlslOp::Abs); }},
        {"frac", [](IntrinsicCall& k) -> Val { return k.Unary(HlslOp::Frac); }},
        {"saturate", [](IntrinsicCall& k) -> Val { return k.Unary(HlslOp::Sat); }},
        {"rsqrt", [](IntrinsicCall& k) -> Val { return k.Unary(HlslOp::Rsq); }},
        {"rcp", [](IntrinsicCall& k) -> Val { return k.Unary(HlslOp::Rcp); }},
        {"exp2", [](IntrinsicCall& k) -> Val { return k.Unary(HlslOp::Exp2); }},
        {"log2", [](IntrinsicCall& k) -> Val { return k.Unary(HlslOp::Log2); }},
        {"sin", [](IntrinsicCall& k) -> Val { return k.Unary(HlslOp::Sin); }},
        {"cos", [](IntrinsicCall& k) -> Val { return k.Unary(HlslOp::Cos); }},
        {"ddx", [](IntrinsicCall& k) -> Val { return k.Unary(HlslOp::Ddx); }},
        {"ddy", [](IntrinsicCall& k) -> Val { return k.Unary(HlslOp::Ddy); }},
        {"exp",
         [](IntrinsicCall& k) -> Val {
             return k.Map1([&](u32 x) { return k.ir.Unary(HlslOp::Exp2, k.ir.Mul(x, k.ir.Scalar(kLog2E))); });
         }},
        {"log",
         [](IntrinsicCall& k) -> Val {
             return k.Map1([&](u32 x) { return k.ir.Mul(k.ir.Unary(HlslOp::Log2, x), k.ir.Scalar(kLn2)); });
         }},
        {"log10",
         [](IntrinsicCall& k) -> Val {
             return k.Map1([&](u32 x) { return k.ir.Mul(k.ir.Unary(HlslOp::Log2, x), k.ir.Scalar(kLog10_2)); });
         }},
        {"sqrt",
         [](IntrinsicCall& k) -> Val {
             // sqrt(x) as x * rsq(x), the same product Length uses on a squared length.
             return k.Map1([&](u32 x) { return k.ir.Mul(x, k.ir.Unary(HlslOp::Rsq, x)); });
         }},
        {"tan",
         [](IntrinsicCall& k) -> Val {
             return k.Map1([&](u32 x) { return k.ir.Div(k.ir.Unary(HlslOp::Sin, x), k.ir.Unary(HlslOp::Cos, x)); });
         }},
        {"floor",
         [](IntrinsicCall& k) -> Val {
             // frac lies between 0 and 1 for negative numbers too, so this is a true floor: for
             // -1.2 the fraction is 0.8 and the result -2.
             return k.Map1([&](u32 x) { return k.ir.Sub(x, k.ir.Unary(HlslOp::Frac, x)); });
         }},
        {"ceil",
         [](IntrinsicCall& k) -> Val {
             // The fraction of -x is the distance up to the next whole number: for 1.2 it is 0.8,
             // which gives 2, and for a whole number it is 0.
             return k.Map1([&](u32 x) { return k.ir.Add(x, k.ir.Unary(HlslOp::Frac, k.ir.Neg(x))); });
         }},
        {"round",
         [](IntrinsicCall& k) -> Val {
             return k.Map1([&](u32 x) {
                 // Rounds halves upwards: 2.5 gives 3 and -2.5 gives -2.
                 u32 y = k.ir.Add(x, k.ir.Scalar(0.5f));
                 return k.ir.Sub(y, k.ir.Unary(HlslOp::Frac, y));
             });
         }},
        {"trunc",
         [](IntrinsicCall& k) -> Val {
             return k.Map1([&](u32 x) {
                 u32 f = k.ir.Sub(k.ir.Unary(HlslOp::Abs, x), k.ir.Unary(HlslOp::Frac, k.ir.Unary(HlslOp::Abs, x)));
                 return k.ir.Select(k.ir.Binary(HlslOp::Lt, x, k.ir.Scalar(0)), k.ir.Neg(f), f);
             });
         }},
        {"sign",
         [](IntrinsicCall& k) -> Val {
             return k.Map1([&](u32 x) {
                 // One of the two comparisons is 1 for a number other than 0, which gives 1 or -1;
                 // for 0 both are 0.
                 return k.ir.Sub(k.ir.Binary(HlslOp::Lt, k.ir.Scalar(0), x),
                                 k.ir.Binary(HlslOp::Lt, x, k.ir.Scalar(0)));
             });
         }},
        {"acos", [](IntrinsicCall& k) -> Val { return k.Map1([&](u32 x) { return k.AcosOf(x); }); }},
        {"asin",
         [](IntrinsicCall& k) -> Val {
             return k.Map1([&](u32 x) { return k.ir.Sub(k.ir.Scalar(1.57079633f), k.AcosOf(x)); });
         }},
        {"atan",
         [](IntrinsicCall& k) -> Val {
             return k.Map1([&](u32 x) { return k.Atan2Of(x, k.ir.Splat(1, k.ir.Width(x))); });
         }},
        {"atan2", [](IntrinsicCall& k) -> Val { return k.Map2([&](u32 y, u32 x) { return k.Atan2Of(y, x); }); }},
        {"sinh", sinhCosh},
        {"cosh", sinhCosh},
        {"tanh",
         [](IntrinsicCall& k) -> Val {
             return k.Map1([&](u32 x) {
                 // tanh(x) as 1 - 2 / (e^2x + 1), which needs one exp2. For 0 it is 1 - 2 / 2 = 0,
                 // and for large x the fraction fades and leaves 1.
                 u32 e = k.ir.Unary(HlslOp::Exp2, k.ir.Mul(x, k.ir.Scalar(2 * kLog2E)));
                 return k.ir.Sub(k.ir.Scalar(1), k.ir.Div(k.ir.Scalar(2), k.ir.Add(e, k.ir.Scalar(1))));
             });
         }},
        {"fwidth",
         [](IntrinsicCall& k) -> Val {
             return k.Map1([&](u32 x) {
                 return k.ir.Add(k.ir.Unary(HlslOp::Abs, k.ir.Unary(HlslOp::Ddx, x)),
                                 k.ir.Unary(HlslOp::Abs, k.ir.Unary(HlslOp::Ddy, x)));
             });
         }},
        {"radians",
         [](IntrinsicCall& k) -> Val {
             return k.Map1([&](u32 x) { return k.ir.Mul(x, k.ir.Scalar(3.14159265f / 180)); });
         }},
        {"degrees",
         [](IntrinsicCall& k) -> Val {
             return k.Map1([&](u32 x) { return k.ir.Mul(x, k.ir.Scalar(180 / 3.14159265f)); });
         }},
        {"min",
         [](IntrinsicCall& k) -> Val { return k.Map2([&](u32 x, u32 y) { return k.ir.Binary(HlslOp::Min, x, y); }); }},
        {"max",
         [](IntrinsicCall& k) -> Val { return k.Map2([&](u32 x, u32 y) { return k.ir.Binary(HlslOp::Max, x, y); }); }},
        {"pow",
         [](IntrinsicCall& k) -> Val { return k.Map2([&](u32 x, u32 y) { return k.ir.Binary(HlslOp::Pow, x, y); }); }},
        {"step",
         [](IntrinsicCall& k) -> Val { return k.Map2([&](u32 e, u32 x) { return k.ir.Binary(HlslOp::Ge, x, e); }); }},
        {"fmod",
         [](IntrinsicCall& k) -> Val {
             return k.Map2([&](u32 x, u32 y) {
                 // The same truncated quotient as '%' on floats: fmod(-5.5, 2) has the quotient
                 // -2.75, cut to -2, and the result -1.5. The sign follows x.
                 u32 q = k.ir.Div(x, y);
                 u32 t = k.ir.Sub(k.ir.Unary(HlslOp::Abs, q), k.ir.Unary(HlslOp::Frac, k.ir.Unary(HlslOp::Abs, q)));
                 t = k.ir.Select(k.ir.Binary(HlslOp::Lt, q, k.ir.Scalar(0)), k.ir.Neg(t), t);
                 return k.ir.Sub(x, k.ir.Mul(y, t));
             });
         }},
        {"clamp",
         [](IntrinsicCall& k) -> Val {
             if (!k.Argc(3)) return Val();
             return k.c.Map3(k.a[0], k.a[1], k.a[2], [&](u32 x, u32 lo, u32 hi) {
                 // The upper bound is applied last, so it wins if the bounds are given the wrong
                 // way round.
                 return k.ir.Binary(HlslOp::Min, k.ir.Binary(HlslOp::Max, x, lo), hi);
             });
         }},
        {"lerp",
         [](IntrinsicCall& k) -> Val {
             if (!k.Argc(3)) return Val();
             return k.c.Map3(k.a[0], k.a[1], k.a[2],
                             [&](u32 x, u32 y, u32 t) { return k.ir.Add(x, k.ir.Mul(t, k.ir.Sub(y, x))); });
         }},
        {"smoothstep",
         [](IntrinsicCall& k) -> Val {
             if (!k.Argc(3)) return Val();
             return k.c.Map3(k.a[0], k.a[1], k.a[2], [&](u32 lo, u32 hi, u32 x) {
                 // The position between the two edges is held to 0 to 1 before the curve t * t *
                 // (3 - 2t), which starts and ends flat: 0.5 stays 0.5 and 0.25 becomes 0.15625.
                 u32 t = k.ir.Unary(HlslOp::Sat, k.ir.Div(k.ir.Sub(x, lo), k.ir.Sub(hi, lo)));
                 return k.ir.Mul(k.ir.Mul(t, t), k.ir.Sub(k.ir.Scalar(3), k.ir.Mul(t, k.ir.Scalar(2))));
             });
         }},
        {"mad",
         [](IntrinsicCall& k) -> Val {
             if (!k.Argc(3)) return Val();
             return k.c.Map3(k.a[0], k.a[1], k.a[2], [&](u32 x, u32 y, u32 z) { return k.ir.Mad(x, y, z); });
         }},
        {"dot",
         [](IntrinsicCall& k) -> Val {
             if (!k.Argc(2)) return Val();
             u32 x = k.Vec(k.a[0]), y = k.Vec(k.a[1]);
             return k.ScalarVal(k.ir.Dot(x, y));
         }},
        {"length",
         [](IntrinsicCall& k) -> Val {
             if (!k.Argc(1)) return Val();
             return k.ScalarVal(k.Length(k.Vec(k.a[0])));
         }},
        {"distance",
         [](IntrinsicCall& k) -> Val {
             if (!k.Argc(2)) return Val();
             return k.ScalarVal(k.Length(k.ir.Sub(k.Vec(k.a[0]), k.Vec(k.a[1]))));
         }},
        {"normalize",
         [](IntrinsicCall& k) -> Val {
             if (!k.Argc(1)) return Val();
             u32 v = k.Vec(k.a[0]);
             Val r = k.a[0];
             r.ty.base = HlslBase::Float;
             r.rows[0] = k.ir.Mul(v, k.ir.Unary(HlslOp::Rsq, k.ir.Dot(v, v)));
             return r;
         }},
        {"cross",
         [](IntrinsicCall& k) -> Val {
             if (!k.Argc(2)) return Val();
             return k.c.Num(Ty::Vec(3), k.ir.Cross(k.Vec(k.a[0]), k.Vec(k.a[1])));
         }},
        {"reflect",
         [](IntrinsicCall& k) -> Val {
             if (!k.Argc(2)) return Val();
             u32 i = k.Vec(k.a[0]), nn = k.Vec(k.a[1]);
             Val r = k.a[0];
             r.rows[0] = k.ir.Sub(i, k.ir.Mul(k.ir.Mul(k.ir.Scalar(2), k.ir.Dot(nn, i)), nn));
             return r;
         }},
        {"faceforward",
         [](IntrinsicCall& k) -> Val {
             if (!k.Argc(3)) return Val();
             u32 nn = k.Vec(k.a[0]), i = k.Vec(k.a[1]), ng = k.Vec(k.a[2]);
             Val r = k.a[0];
             // Keeps the normal if the dot product is negative and turns it round otherwise, a
             // product of 0 included.
             r.rows[0] = k.ir.Select(k.ir.Binary(HlslOp::Lt, k.ir.Dot(ng, i), k.ir.Scalar(0)), nn, k.ir.Neg(nn));
             return r;
         }},
        {"any", anyAll},
        {"all", anyAll},
        {"lit",
         [](IntrinsicCall& k) -> Val {
             if (!k.Argc(3)) return Val();
             u32 ndl = k.ir.Resize(k.Vec(k.a[0]), 1), ndh = k.ir.Resize(k.Vec(k.a[1]), 1),
                 m = k.ir.Resize(k.Vec(k.a[2]), 1);
             u32 diffuse = k.ir.Binary(HlslOp::Max, ndl, k.ir.Scalar(0));
             // There is a highlight only where both products are positive. Both choices of the
             // select are computed, so the power is formed for other inputs too and then not used.
             u32 specular = k.ir.Select(
                 k.ir.Mul(k.ir.Binary(HlslOp::Lt, k.ir.Scalar(0), ndl), k.ir.Binary(HlslOp::Lt, k.ir.Scalar(0), ndh)),
                 k.ir.Binary(HlslOp::Pow, ndh, m), k.ir.Scalar(0));
             u32 parts[4] = {k.ir.Scalar(1), diffuse, specular, k.ir.Scalar(1)};
             return k.c.Num(Ty::Vec(4), k.ir.Construct(parts, 4));
         }},
        {"transpose",
         [](IntrinsicCall& k) -> Val {
             if (!k.Argc(1)) return Val();
             if (!k.a[0].ty.matrix) return k.a[0];
             Val r;
             // Needs no instructions: the old columns are the new rows and the other way round.
             // Whichever layout was missing stays missing, and Row or Col builds it on demand.
             r.ty = Ty::Num(k.a[0].ty.base, k.a[0].ty.cols, k.a[0].ty.rows, true);
             r.rows = k.a[0].cols;
             r.cols = k.a[0].rows;
             return r;
         }},
        {"determinant",
         [](IntrinsicCall& k) -> Val {
             if (!k.Argc(1)) return Val();
             const Val& m = k.a[0];
             if (!m.ty.matrix || m.ty.rows != m.ty.cols || m.ty.rows > 3)
                 return k.c.Fail("determinant takes a 2x2 or 3x3 matrix");
             if (m.ty.rows == 2) {
                 u32 r0 = k.c.Row(m, 0), r1 = k.c.Row(m, 1);
                 return k.ScalarVal(k.ir.Sub(k.ir.Mul(k.ir.Component(r0, 0), k.ir.Component(r1, 1)),
                                             k.ir.Mul(k.ir.Component(r0, 1), k.ir.Component(r1, 0))));
             }
             // The triple product of the rows: row 0 dotted with the cross product of rows 1 and
             // 2.
             return k.ScalarVal(k.ir.Dot(k.c.Row(m, 0), k.ir.Cross(k.c.Row(m, 1), k.c.Row(m, 2))));
         }},
        {"D3DCOLORtoUBYTE4",
         [](IntrinsicCall& k) -> Val {
             if (!k.Argc(1)) return Val();
             u32 v = k.ir.Resize(k.Vec(k.a[0]), 4);
             // Swaps the first and third components and scales to whole numbers. The factor is a
             // little above 255, so an input that is slightly below n / 255 still lands at or
             // above n before the fraction is cut: 0.2 gives 51.0004 and then 51.
             const u8 zyxw[4] = {2, 1, 0, 3};
             u32 s = k.ir.Mul(k.ir.Swizzle(v, zyxw, 4), k.ir.Scalar(255.001953f));
             return k.c.Num(Ty::Vec(4, HlslBase::Int), k.ir.Sub(s, k.ir.Unary(HlslOp::Frac, s)));
         }},
        {"sincos",
         [](IntrinsicCall& k) -> Val {
             // Checks the count only. Call makes the two results and assigns them to the
             // arguments, because that takes the argument expressions and not just their values;
             // what is returned here is not used by it.
             if (k.n != 3) return k.c.Fail("'sincos' takes 3 arguments");
             return k.a[0];
         }},
        {"clip",
         [](IntrinsicCall& k) -> Val {
             if (!k.Argc(1)) return Val();
             if (!k.c.m_pixel) return k.c.Fail("clip is for pixel shaders");
             std::vector<u32> s;
             k.c.Flatten(k.a[0], &s);
             // Kill takes up to four components at a time, so a float3 needs one and a float4x4
             // four, with the last group as short as what is left.
             for (size_t i = 0; i < s.size(); i += 4) {
                 u32 part = k.ir.Construct(&s[i], u32(std::min<size_t>(4, s.size() - i)));
                 // Only on the paths that run: elsewhere 0, which keeps the pixel.
                 k.ir.Kill(k.ir.Mul(part, k.c.m_active));
             }
             return VoidVal();
         }},
        {"mul",
         [](IntrinsicCall& k) -> Val {
             if (!k.Argc(2)) return Val();
             const Val &x = k.a[0], &y = k.a[1];
             const bool xs = !x.ty.matrix && x.ty.cols == 1, ys = !y.ty.matrix && y.ty.cols == 1;
             // Scalars go first: mul(s, M) is a component-wise scaling and has no inner dimension
             // to match. After that two vectors give a dot product.
             if (xs || ys) return k.c.EvalBinary(FxBinaryOp::Mul, x, y);
             if (!x.ty.matrix && !y.ty.matrix) return k.ScalarVal(k.ir.Dot(x.rows[0], y.rows[0]));
             // A vector times a matrix: dot products with the matrix's columns
             // (vector * matrix) or rows (matrix * vector) where they are at hand,
             // else a sum of the other kind scaled by the vector's components.
             auto product = [&](u32 v, const std::vector<u32>& dots, const std::vector<u32>& scaled, u32 out) {
                 // The layout at hand decides the instructions. For a float4 times a column-major
                 // float4x4, cols is filled and each result component is one dot product. With the
                 // other layout the rows are added up, each scaled by one component of the vector:
                 // a mul and three mads. Both give the same result, and neither has to rebuild the
                 // matrix.
                 if (!dots.empty()) {
                     u32 parts[4] = {0, 0, 0, 0};
                     for (u32 j = 0; j < out; ++j) parts[j] = k.ir.Dot(v, dots[j]);
                     return k.c.Num(out == 1 ? Ty::Scalar() : Ty::Vec(u8(out)), k.ir.Construct(parts, out));
                 }
                 u32 r = k.ir.Mul(k.ir.Component(v, 0), scaled[0]);
                 for (u32 i = 1; i < scaled.size(); ++i) r = k.ir.Mad(k.ir.Component(v, i), scaled[i], r);
                 return k.c.Num(out == 1 ? Ty::Scalar() : Ty::Vec(u8(out)), r);
             };
             // A shorter vector uses the leading rows (columns) of the matrix, a
             // longer one its leading components (implicit truncation).
             auto leading = [&](const std::vector<u32>& parts, u32 count, u32 width) {
                 std::vector<u32> r;
                 for (u32 i = 0; i < parts.size() && i < count; ++i) r.push_back(k.ir.Resize(parts[i], width));
                 return r;
             };
             if (!x.ty.matrix) {
                 // The inner dimension is the smaller of the two sizes: mul(float3, float4x4) uses
                 // the first three rows and still returns four components, without adding a fourth
                 // row as a w of 1 would.
                 const u32 inner = std::min<u32>(x.ty.cols, y.ty.rows);
                 return product(k.ir.Resize(x.rows[0], inner), leading(y.cols, y.ty.cols, inner),
                                leading(y.rows, inner, y.ty.cols), y.ty.cols);
             }
             if (!y.ty.matrix) {
                 // The mirror image for matrix times vector: here the rows serve for dot products
                 // and the columns are the vectors to scale.
                 const u32 inner = std::min<u32>(y.ty.cols, x.ty.cols);
                 return product(k.ir.Resize(y.rows[0], inner), leading(x.rows, x.ty.rows, inner),
                                leading(x.cols, inner, x.ty.rows), x.ty.rows);
             }
             if (x.ty.cols != y.ty.rows) return k.c.Fail("mul: a " + TyName(x.ty) + " times a " + TyName(y.ty));
             Val r;
             r.ty = Ty::Num(HlslBase::Float, x.ty.rows, y.ty.cols, true);
             // Element (i, j) is row i of x dotted with column j of y, so a row-major y or a
             // computed one has its columns built from components by Col.
             for (u32 i = 0; i < x.ty.rows; ++i) {
                 u32 parts[4];
                 u32 xr = k.c.Row(x, i);
                 for (u32 j = 0; j < y.ty.cols; ++j) parts[j] = k.ir.Dot(xr, k.c.Col(y, j));
                 r.rows.push_back(k.ir.Construct(parts, y.ty.cols));
             }
             return r;
         }},
    };
    // Null for an unknown name, which lets Intrinsic go on to the texture fetches.
    const auto it = kIntrinsics.find(name);
    return it == kIntrinsics.end() ? nullptr : it->second;
}

Val Compiler::Intrinsic(const std::string& name, std::vector<Val>& a, bool* found) {
    HlslIr& ir = m_ir;
    *found = true;
    const size_t n = a.size();
    if (FIntrinsic intrinsic = FindIntrinsic(name)) {
        IntrinsicCall call = {*this, ir, name, a, n};
        return intrinsic(call);
    }
    // Texture fetches.
    struct TexFn {
        const char* name;
        HlslSamplerType type;
        HlslTexKind kind;
        u32 width;
    };
    static const TexFn kTex[] = {
        {"tex2D", HlslSamplerType::Tex2D, HlslTexKind::Plain, 2},  {"tex2Dproj", HlslSamplerType::Tex2D, HlslTexKind::Proj, 4},
        {"tex2Dbias", HlslSamplerType::Tex2D, HlslTexKind::Bias, 4}, {"tex2Dlod", HlslSamplerType::Tex2D, HlslTexKind::Lod, 4},
        {"texCUBE", HlslSamplerType::Cube, HlslTexKind::Plain, 3},  {"texCUBEproj", HlslSamplerType::Cube, HlslTexKind::Proj, 4},
        {"texCUBEbias", HlslSamplerType::Cube, HlslTexKind::Bias, 4}, {"texCUBElod", HlslSamplerType::Cube, HlslTexKind::Lod, 4},
        {"tex3D", HlslSamplerType::Volume, HlslTexKind::Plain, 3},  {"tex3Dproj", HlslSamplerType::Volume, HlslTexKind::Proj, 4},
        {"tex3Dbias", HlslSamplerType::Volume, HlslTexKind::Bias, 4}, {"tex3Dlod", HlslSamplerType::Volume, HlslTexKind::Lod, 4},
    };
    for (const TexFn& t : kTex) {
        if (name != t.name) continue;
        if (n != 2) return Fail(std::string("'") + t.name + "' takes a sampler and coordinates");
        if (a[0].ty.kind != Kind::Sampler || !a[0].sampler) return Fail(std::string("'") + t.name + "' needs a sampler first");
        // A declared type such as samplerCUBE has to match the function. A plain "sampler" passes
        // here and is held to the type of its first fetch further down.
        if (a[0].ty.smpKnown && a[0].ty.smp != t.type) return Fail("sampler '" + a[0].sampler->name + "' is of another type");
        u32 coord = Node(a[1]);
        if (ir.Width(coord) < t.width)
            return Fail(std::string("'") + t.name + "' needs " + std::to_string(t.width) + " coordinates");
        coord = ir.Resize(coord, t.width);
        u32 id = ~0u;
        // Samplers are matched by name, so repeated fetches share one entry. They are added at the
        // first fetch, and a sampler that is declared and not fetched from does not reach the IR.
        for (u32 i = 0; i < ir.Samplers().size(); ++i)
            if (ir.Samplers()[i].name == a[0].sampler->name) id = i;
        if (id == ~0u) {
            HlslSampler smp;
            smp.name = a[0].sampler->name;
            smp.type = t.type;
            if (a[0].sampler->reg.present && a[0].sampler->reg.set == 's') smp.fixedRegister = i32(a[0].sampler->reg.index);
            id = ir.AddSampler(smp);
        } else if (ir.Samplers()[id].type != t.type) {
            return Fail("sampler '" + a[0].sampler->name + "' is used as two types");
        }
        return Num(Ty::Vec(4), ir.Tex(id, t.kind, coord));
    }
    *found = false;
    return Val();
}

// [SECTION] The entry

bool Compiler::InputVal(const Ty& t, const std::string& semantic, Val* out, const std::string& what) {
    // Builds a parameter's value from shader inputs. A struct descends into its fields, and a
    // field without a semantic takes the one given to the struct. The first failing field ends the
    // search with its error recorded.
    if (t.kind == Kind::Struct) {
        Val v;
        v.ty = t;
        for (const FxVarDeclPtr& f : t.st->fields) {
            At(f->loc);
            Val e;
            if (!InputVal(Resolve(f->type, f->modifiers, f->arrayDims), f->semantic.empty() ? semantic : f->semantic, &e,
                          "field '" + f->name + "'"))
                return false;
            v.elems.push_back(e);
        }
        *out = v;
        return true;
    }
    HlslSemantic sem;
    if (semantic.empty()) {
        m_ir.Error(what + " has no semantic");
        return false;
    }
    if (!HlslParseSemantic(semantic, &sem)) {
        m_ir.Error(what + ": unknown semantic '" + semantic + "'");
        return false;
    }
    if (t.kind != Kind::Num) {
        m_ir.Error(what + " must be a number, vector or matrix");
        return false;
    }
    // A matrix takes one semantic index per row: a float4x4 at TEXCOORD2 uses 2 to 5. With four
    // rows index 12 is the last that fits, as 12 + 4 = 16.
    if (t.matrix && sem.index + t.rows > 16) {
        m_ir.Error(what + ": the matrix's rows run past semantic index 15");
        return false;
    }
    Val v;
    v.ty = t;
    v.ty.rowMajor = false;
    if (t.matrix) {
        for (u32 i = 0; i < t.rows; ++i) v.rows.push_back(m_ir.Input({sem.usage, u8(sem.index + i)}, t.cols));
    } else {
        // The face input is read as a single component whatever the declared width. A bool input
        // is brought to 0 or 1, since conditions of base Bool are used without another test.
        u32 node = m_ir.Input(sem, sem.usage == HLSL_VFACE ? 1 : t.cols);
        if (t.base == HlslBase::Bool) node = Bool(node);
        v.rows.push_back(node);
    }
    *out = v;
    return true;
}

// The reverse of InputVal, with the same fallback of fields to the struct's semantic and the same
// numbering of matrix rows. Errors are left in the IR, where Entry checks for them at the end.
void Compiler::OutputVal(const Val& v, const std::string& semantic, const std::string& what) {
    if (v.ty.kind == Kind::Struct) {
        for (size_t i = 0; i < v.ty.st->fields.size() && i < v.elems.size(); ++i) {
            const FxVarDecl& f = *v.ty.st->fields[i];
            At(f.loc);
            OutputVal(v.elems[i], f.semantic.empty() ? semantic : f.semantic, "field '" + f.name + "'");
        }
        return;
    }
    HlslSemantic sem;
    if (semantic.empty()) {
        m_ir.Error(what + " has no semantic");
        return;
    }
    if (!HlslParseSemantic(semantic, &sem)) {
        m_ir.Error(what + ": unknown semantic '" + semantic + "'");
        return;
    }
    if (v.ty.kind != Kind::Num) {
        m_ir.Error(what + " must be a number, vector or matrix");
        return;
    }
    if (v.ty.matrix) {
        if (sem.index + v.ty.rows > 16) {
            m_ir.Error(what + ": the matrix's rows run past semantic index 15");
            return;
        }
        for (u32 i = 0; i < v.ty.rows; ++i) m_ir.Output({sem.usage, u8(sem.index + i)}, Row(v, i));
    } else {
        m_ir.Output(sem, v.rows[0]);
    }
}

// Sets up the parameters, runs the function's body and hands its results to the outputs. If
// several functions with a body have the entry's name, the last one is taken.
bool Compiler::Entry(const std::string& entry, const FxExpr* const* args, u32 argCount) {
    // m_one and m_zero are made before anything is evaluated: paths and frames start from them,
    // and a node number left at its initial value would refer to some other node.
    m_one = m_ir.Scalar(1);
    m_zero = m_ir.Scalar(0);
    m_active = m_one;
    const FxFunction* fn = nullptr;
    for (const auto& f : m_mod.functions)
        if (f->name == entry && f->body) fn = f.get();
    if (!fn) {
        At(m_options.at);
        m_ir.Error("no function '" + entry + "' to compile");
        return false;
    }
    At(fn->loc);
    m_scopes.emplace_back();
    // Uniform parameters: the compile statement's values in order, or uniforms "$name".
    bool anyUniform = false;
    for (const FxVarDeclPtr& p : fn->params) anyUniform = anyUniform || (p->modifiers & FX_MOD_UNIFORM);
    u32 nextArg = 0;
    std::map<std::string, Val> params;
    for (const FxVarDeclPtr& pp : fn->params) {
        const FxVarDecl& p = *pp;
        At(p.loc);
        Ty t = Resolve(p.type, p.modifiers, p.arrayDims);
        if (!Sized(t, p.name)) continue;
        // Without any parameter marked uniform, those that have no semantic take the compile
        // statement's arguments, in order, as long as there are some. In main(float4 p : POSITION,
        // int n) with one argument, n receives it. If one parameter is marked, the marks alone
        // decide.
        const bool uniform = (p.modifiers & FX_MOD_UNIFORM) || (!anyUniform && nextArg < argCount && p.semantic.empty());
        Val v;
        if (uniform) {
            if (nextArg < argCount) {
                v = Convert(Eval(*args[nextArg++]), t, false);
                At(p.loc);
            } else if (t.kind == Kind::Sampler) {
                // A sampler parameter without an argument stands for itself: the fetch registers
                // it under the parameter's own name.
                v.ty = t;
                v.sampler = &p;
            } else {
                HlslUniform u;
                u.name = "$" + p.name;
                u.registerCount = u16(RegCount(t));
                if (u.registerCount == 0) {
                    m_ir.Error("uniform parameter '" + p.name + "' has no usable type");
                    continue;
                }
                UniformInfo(t, &u);
                u32 offset = 0;
                v = UniformVal(m_ir.AddUniform(u), t, &offset);
            }
        } else if ((p.modifiers & FX_MOD_OUT) && !(p.modifiers & FX_MOD_IN)) {
            v = Zero(t);
        } else if (!InputVal(t, p.semantic, &v, "parameter '" + p.name + "'")) {
            continue;
        }
        v.pred = m_active;
        params[p.name] = v;
    }
    if (nextArg < argCount) m_ir.Error("'" + entry + "' has fewer uniform parameters than the compile statement gives");
    // Bad parameters are skipped above and not returned on, so that errors in several of them are
    // reported together; the body is not run after that.
    if (Failed()) return false;
    Frame frame;
    frame.fn = fn;
    frame.alive = m_one;
    Ty rt = Resolve(fn->returnType, 0, {});
    if (!Sized(rt, fn->name)) return false;
    if (rt.kind != Kind::Void) frame.ret = Zero(rt);
    m_frames.push_back(frame);
    // Must still be the innermost scope after the body has run, as the out parameters are read
    // from it below. Statements pop the scopes they push, also when they stop early.
    m_scopes.push_back(params);
    if (fn->body) Exec(*fn->body);
    if (Failed()) return false;
    const Frame& done = m_frames.back();
    At(fn->loc);
    if (rt.kind != Kind::Void) {
        if (!done.returned) {
            m_ir.Error(done.hasRet ? "not every path of '" + entry + "' returns a value" : "'" + entry + "' must return a value");
            return false;
        }
        OutputVal(done.ret, fn->semantic, "the return value of '" + entry + "'");
    }
    for (const FxVarDeclPtr& p : fn->params)
        if (p->modifiers & FX_MOD_OUT) {
            At(p->loc);
            // Read after the body, so this is the final value with the selects of all paths in it.
            OutputVal(m_scopes.back()[p->name], p->semantic, "parameter '" + p->name + "'");
        }
    return !Failed();
}

}  // namespace

// Compiles one function for one profile. bytecode is emptied at the start and after a failed
// attempt; errors is appended to, and only when the result is false, so messages of a first
// attempt that the second one makes good are not seen by the caller.
bool HlslCompileFunction(const FxModule& module, const std::string& entry, const std::string& profile,
                         const FxExpr* const* args, u32 argCount, std::vector<u32>* bytecode, std::string* errors,
                         const HlslOptions& options) {
    bytecode->clear();
    HlslTarget target;
    HlslIr ir;
    if (!HlslParseTarget(profile, &target)) {
        ir.SetLocation(options.at.file < module.files.size() ? module.files[options.at.file] : std::string(),
                       options.at.line);
        ir.Error("unsupported profile '" + profile + "' (vs_2_0, vs_2_a, ps_2_0, ps_2_a, ps_2_b, vs_3_0 and ps_3_0 are)");
        *errors += ir.Errors();
        return false;
    }
    // Shader model 3 unrolls what it can; what does not fit that way (too
    // many iterations, instructions or registers) is compiled again with
    // loops kept as loops.
    const bool flow = target.major >= 3;
    {
        Compiler c(module, ir, target.pixel, options, flow, false);
        if (c.Entry(entry, args, argCount) && HlslGenerate(ir, target, bytecode)) return true;
    }
    bytecode->clear();
    // A second attempt makes sense only if the first used no real flow, and it starts with an
    // empty IR because the first one holds half a shader and its errors. If the second attempt
    // made no flow either, keeping loops changed nothing and the first attempt's errors are
    // reported; otherwise its own errors describe the shader better.
    if (flow && !ir.HasFlow()) {
        HlslIr again;
        Compiler c(module, again, target.pixel, options, flow, true);
        if (c.Entry(entry, args, argCount) && HlslGenerate(again, target, bytecode)) return true;
        bytecode->clear();
        if (again.HasFlow()) {
            *errors += again.Errors();
            return false;
        }
    }
    *errors += ir.Errors();
    return false;
}
