// The syntax tree of the effect language (the Direct3D 9 effect files): what
// FxParse (FxParser.h) builds from preprocessed source, and what the effect
// model and the shader compiler walk.
//
// Ownership: an FxModule owns everything below it through unique_ptr; nodes
// never point upwards or sideways, except FxType::structDef, which points at
// an FxStruct owned by the same module. Every node carries an FxLoc: the file
// (an index into FxModule::files) and the 1-based line of the source as the
// author wrote it (before preprocessing). FxModule::LocText gives "file(line)"
// for messages, in the form "file(line): error: text".
//
// Types are kept as written, resolved only as far as the grammar needs: base
// type, shape (scalar/vector/matrix/object/struct) and dimensions. Type checks
// and conversions belong to the compiler.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Core/Basics/Types.h"

struct FxLoc {
    u32 file = 0;  // index into FxModule::files
    u32 line = 0;  // 1-based; 0 when unknown
};

// ---------------------------------------------------------------------------
// Types

enum class FxBase : u8 {
    Void,
    Bool,
    Int,
    Uint,    // also "dword"
    Half,
    Float,
    Double,
    String,
    Texture,  // "texture" (no dimension given)
    Texture1D,
    Texture2D,
    Texture3D,
    TextureCube,
    Sampler,  // "sampler" (no dimension given)
    Sampler1D,
    Sampler2D,
    Sampler3D,
    SamplerCube,
    VertexShader,
    PixelShader,
    Struct,   // structDef / name give the struct
};

enum class FxShape : u8 {
    Scalar,  // float, int ...
    Vector,  // float1..float4, vector<T,n>, vector (= float4)
    Matrix,  // float1x1..float4x4, matrix<T,r,c>, matrix (= float4x4)
    Object,  // string, textures, samplers, shaders, void
    Struct,
};

struct FxStruct;

struct FxType {
    FxBase base = FxBase::Float;
    FxShape shape = FxShape::Scalar;
    u8 rows = 1;  // matrix rows; 1 otherwise
    u8 cols = 1;  // vector size or matrix columns; 1 for scalars
    std::string name;                  // the struct or typedef name as written ("" for built-in types)
    const FxStruct* structDef = nullptr;  // for FxBase::Struct (typedefs are resolved to their target)
};

// Storage, type and parameter modifiers (bit set).
enum FxModifier : u32 {
    FX_MOD_NONE = 0,
    FX_MOD_STATIC = 1u << 0,
    FX_MOD_UNIFORM = 1u << 1,
    FX_MOD_EXTERN = 1u << 2,
    FX_MOD_SHARED = 1u << 3,
    FX_MOD_VOLATILE = 1u << 4,
    FX_MOD_CONST = 1u << 5,
    FX_MOD_ROW_MAJOR = 1u << 6,
    FX_MOD_COLUMN_MAJOR = 1u << 7,
    FX_MOD_IN = 1u << 8,
    FX_MOD_OUT = 1u << 9,  // inout = IN | OUT
    FX_MOD_INLINE = 1u << 10,
    FX_MOD_NOINTERPOLATION = 1u << 11,
    FX_MOD_LINEAR = 1u << 12,
    FX_MOD_CENTROID = 1u << 13,
    FX_MOD_NOPERSPECTIVE = 1u << 14,
};

// ---------------------------------------------------------------------------
// Expressions

enum class FxExprKind : u8 {
    IntLit,        // intValue; suffix 'u' or 'l' or 0
    FloatLit,      // floatValue; suffix 'f', 'h', 'l' or 0
    BoolLit,       // intValue 0/1
    StringLit,     // text (adjacent literals joined, escapes resolved)
    Null,          // NULL
    Ident,         // text; angleRef when written "<name>" (state values)
    Unary,         // unaryOp, operands[0]
    Binary,        // binaryOp, operands[0], operands[1]
    Assign,        // assignOp, operands[0] (target), operands[1]
    Ternary,       // operands[0] ? operands[1] : operands[2]
    Call,          // text = function name; operands = arguments; object = receiver for "a.f(...)" or null
    Constructor,   // type; operands = arguments ("float4(a, b)")
    Cast,          // type; operands[0] ("(float3)x")
    Member,        // operands[0] . text (member or swizzle; the compiler decides)
    Index,         // operands[0] [ operands[1] ]
    InitList,      // { operands... } (nested lists stay nested)
    SamplerState,  // sampler_state { states }
    Compile,       // compile text(profile) entry(operands...): profile, text = entry name
    Asm,           // asm { ... }: asmText, asmLines
};

enum class FxUnaryOp : u8 { Neg, Plus, Not, BitNot, PreInc, PreDec, PostInc, PostDec };

enum class FxBinaryOp : u8 {
    Mul, Div, Mod, Add, Sub, Shl, Shr,
    Less, Greater, LessEqual, GreaterEqual, Equal, NotEqual,
    BitAnd, BitXor, BitOr, LogicAnd, LogicOr,
    Comma,
};

enum class FxAssignOp : u8 { Set, Add, Sub, Mul, Div, Mod, Shl, Shr, BitAnd, BitOr, BitXor };

struct FxStateAssign;

struct FxExpr {
    FxExprKind kind = FxExprKind::IntLit;
    FxLoc loc;
    FxUnaryOp unaryOp = FxUnaryOp::Neg;
    FxBinaryOp binaryOp = FxBinaryOp::Add;
    FxAssignOp assignOp = FxAssignOp::Set;
    char suffix = 0;         // literal suffix, lower case
    bool angleRef = false;   // Ident written as <name>
    u64 intValue = 0;
    double floatValue = 0.0;
    std::string text;        // identifier, member, string value, called name, entry name
    std::string profile;     // Compile: "vs_2_0" ...
    FxType type;             // Constructor, Cast
    std::vector<std::unique_ptr<FxExpr>> operands;
    std::unique_ptr<FxExpr> object;  // Call on a member ("tex.Sample(...)")
    std::vector<std::unique_ptr<FxStateAssign>> states;  // SamplerState
    std::string asmText;            // Asm: the assembly, one source line per text line
    std::vector<FxLoc> asmLines;    // Asm: where each text line of asmText came from
};
using FxExprPtr = std::unique_ptr<FxExpr>;

// "Name = value;" or "Name[index] = value;" in passes and sampler_state blocks.
struct FxStateAssign {
    FxLoc loc;
    std::string name;
    bool hasIndex = false;
    u32 index = 0;
    FxExprPtr value;
};

// ---------------------------------------------------------------------------
// Declarations

// "< type name = value; ... >" after a variable, technique or pass.
struct FxAnnotation {
    FxLoc loc;
    FxType type;
    std::string name;
    std::vector<u32> arrayDims;  // "string TexGen[2]": {2}
    FxExprPtr value;             // literal, InitList or any expression as written
};

// ": register(c3)" or ": register(ps, s0)".
struct FxRegisterBinding {
    bool present = false;
    std::string profile;  // "" or "ps"/"vs"...
    char set = 0;         // 'c', 's', 'b', 'i', 't', 'r' ... as written, lower case
    u32 index = 0;
};

// A variable: global, local, struct field or function parameter.
struct FxVarDecl {
    FxLoc loc;
    u32 modifiers = FX_MOD_NONE;
    FxType type;
    std::string name;
    std::vector<u32> arrayDims;  // outermost first; a 0 entry: size left to the initialiser ("a[]")
    std::string semantic;        // ": POSITION" (empty when none)
    FxRegisterBinding reg;
    std::vector<std::unique_ptr<FxAnnotation>> annotations;
    FxExprPtr init;              // = value (default value for parameters)
};
using FxVarDeclPtr = std::unique_ptr<FxVarDecl>;

struct FxStruct {
    FxLoc loc;
    std::string name;  // "" for an anonymous struct
    std::vector<FxVarDeclPtr> fields;
};

struct FxTypedef {
    FxLoc loc;
    u32 modifiers = FX_MOD_NONE;
    FxType type;
    std::string name;
    std::vector<u32> arrayDims;
};

// ---------------------------------------------------------------------------
// Statements

enum class FxStmtKind : u8 {
    Empty,     // ";"
    Expr,      // expr
    Decl,      // decls (one statement may declare several variables)
    Block,     // body
    If,        // cond, then, elseStmt (may be null)
    For,       // init (Decl/Expr/Empty stmt or null), cond (may be null), step (may be null), then = body
    While,     // cond, then = body
    DoWhile,   // then = body, cond
    Return,    // expr (may be null)
    Discard,
    Break,
    Continue,
};

// "[unroll]", "[unroll(4)]", "[loop]", "[branch]", "[flatten]", "[fastopt]" ...
struct FxAttribute {
    FxLoc loc;
    std::string name;
    std::vector<FxExprPtr> args;
};

struct FxStmt {
    FxStmtKind kind = FxStmtKind::Empty;
    FxLoc loc;
    std::vector<FxAttribute> attributes;
    FxExprPtr expr;
    FxExprPtr cond;
    FxExprPtr step;
    std::vector<FxVarDeclPtr> decls;
    std::vector<std::unique_ptr<FxStmt>> body;
    std::unique_ptr<FxStmt> init;
    std::unique_ptr<FxStmt> then;
    std::unique_ptr<FxStmt> elseStmt;
};
using FxStmtPtr = std::unique_ptr<FxStmt>;

struct FxFunction {
    FxLoc loc;
    u32 modifiers = FX_MOD_NONE;  // static, inline ...
    FxType returnType;
    std::string name;
    std::vector<FxVarDeclPtr> params;  // modifiers hold in/out/inout/uniform
    std::string semantic;              // return semantic ("float4 main() : COLOR")
    std::vector<FxAttribute> attributes;
    FxStmtPtr body;                    // Block; null for a prototype
};

// ---------------------------------------------------------------------------
// Techniques

struct FxPass {
    FxLoc loc;
    std::string name;  // may be empty
    std::vector<std::unique_ptr<FxAnnotation>> annotations;
    std::vector<std::unique_ptr<FxStateAssign>> states;
};

struct FxTechnique {
    FxLoc loc;
    std::string name;  // may be empty
    std::vector<std::unique_ptr<FxAnnotation>> annotations;
    std::vector<std::unique_ptr<FxPass>> passes;
};

// ---------------------------------------------------------------------------
// The module: every top-level item, also in source order.

enum class FxItemKind : u8 { Variable, Function, Struct, Typedef, Technique };

struct FxItem {
    FxItemKind kind;
    u32 index;  // into the vector of that kind
};

struct FxModule {
    std::vector<std::string> files;  // [0] is the main file's name as given
    std::vector<FxVarDeclPtr> variables;
    std::vector<std::unique_ptr<FxFunction>> functions;
    std::vector<std::unique_ptr<FxStruct>> structs;
    std::vector<std::unique_ptr<FxTypedef>> typedefs;
    std::vector<std::unique_ptr<FxTechnique>> techniques;
    std::vector<FxItem> order;

    // "file(line)".
    std::string LocText(const FxLoc& loc) const;
    // The first function of that name (overloads: the compiler picks by arguments), or null.
    const FxFunction* FindFunction(const std::string& name) const;
    const FxVarDecl* FindVariable(const std::string& name) const;
};

// ---------------------------------------------------------------------------
// Helpers

// "float4", "float4x4", "sampler2D", the struct's name ...
std::string FxTypeName(const FxType& type);
const char* FxBinaryOpText(FxBinaryOp op);
const char* FxUnaryOpText(FxUnaryOp op);
const char* FxAssignOpText(FxAssignOp op);

// A compact, stable text form of the tree (one item a line, expressions in
// prefix form), for tests and for debugging a compiler.
std::string FxDumpModule(const FxModule& module);
std::string FxDumpExpr(const FxExpr& expr);
