// The shader compiler's intermediate form: straight-line code over float
// vectors of one to four components.
//
// A shader is a list of nodes in the order they were made; every argument of
// a node is an earlier node, so the list is already in an order that can be
// emitted. Most loops are unrolled and most branches become selects before
// anything reaches this form; what stays is structured flow for shader model 3
// (LoopBegin .. LoopEnd, IfBegin .. Else .. IfEnd, Break, BreakIf). Across
// flow, values pass through variables: a Var node is a register that Write
// nodes change, read wherever the Var is an argument (its value at that point
// of the program). Every other node is a value computed once where it stands;
// values made inside a region are never read outside it. A value lives in the
// first `width` components of its register; swizzles and negation are not
// instructions of their own but are folded into the operands that read them.
//
// HlslIr folds constants as it builds: an operation whose arguments are all
// constants gives a constant node, and swizzles of swizzles collapse. Errors
// (with the file and line the front end set last) are collected; a failed
// build still returns nodes so that callers need not check every step.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "Core/Basics/Types.h"

enum class HlslOp : u8 {
    // Leaves.
    Const,    // k[0..width)
    Input,    // a shader input: semantic usage / index
    Uniform,  // a float4 register of a uniform: uniform, register offset
    UniformRel,  // uniform register offset + floor(args[0] + 0.5) (vertex shaders)
    // Free: folded into the operands that read them.
    Swizzle,  // args[0] components sel[0..width)
    Neg,
    // Component-wise arithmetic.
    Add, Mul, Mad, Min, Max,
    Rcp, Rsq, Exp2, Log2, Pow,  // per component
    Abs, Frac, Sat, Sin, Cos,
    Lt, Ge,     // 1 where a < b (a >= b), else 0
    Select,     // args[0] != 0 ? args[1] : args[2], args[0] being 0 or 1
    Dot,        // dot product of the first `k[0]` components, a scalar
    Cross,
    Construct,  // the components of args[0..nargs) one after another
    Tex,        // texture fetch: sampler (aux), coordinates args[0]; width 4
    Ddx, Ddy,
    Kill,       // discard the pixel when any of args[0]'s components is below 0
    // Variables and flow (shader model 3): no value of their own except Var and Copy.
    Var,        // a register changed by Write; read as an argument
    Write,      // args[0] (a Var) = args[1]
    Copy,       // args[0] as a value of its own (a Var's value before it changes)
    LoopBegin,  // runs the region up to the matching LoopEnd aux times (1-255); with an
                // argument, that Var counts from k[0] by k[1] and indexes uniforms as aL
    LoopEnd,
    Break,      // leaves the innermost loop
    BreakIf,    // leaves the innermost loop where args[0] (0 or 1) is 1
    IfBegin,    // runs the region where args[0] (0 or 1) is 1
    Else,
    IfEnd,
};

enum class HlslTexKind : u8 { Plain, Proj, Bias, Lod };
enum class HlslSamplerType : u8 { Tex2D, Cube, Volume };

// Declaration usages of the bytecode (position 0 ... depth 12).
enum HlslUsage : u8 {
    HLSL_POSITION = 0, HLSL_BLENDWEIGHT = 1, HLSL_BLENDINDICES = 2, HLSL_NORMAL = 3, HLSL_PSIZE = 4,
    HLSL_TEXCOORD = 5, HLSL_TANGENT = 6, HLSL_BINORMAL = 7, HLSL_TESSFACTOR = 8, HLSL_POSITIONT = 9,
    HLSL_COLOR = 10, HLSL_FOG = 11, HLSL_DEPTH = 12, HLSL_SAMPLE = 13,
    HLSL_VPOS = 0x40, HLSL_VFACE = 0x41,  // pixel-shader system inputs (ps_3_0)
};

struct HlslSemantic {
    u8 usage = 0;
    u8 index = 0;
    bool operator==(const HlslSemantic& o) const { return usage == o.usage && index == o.index; }
};
// "TEXCOORD3", "COLOR", "POSITION0", "SV_Target"...; false for a name that is no semantic.
bool HlslParseSemantic(const std::string& name, HlslSemantic* out);
std::string HlslSemanticName(HlslSemantic s);

struct HlslNode {
    HlslOp op = HlslOp::Const;
    u8 width = 1;
    u8 nargs = 0;
    u8 sel[4] = {0, 1, 2, 3};  // Swizzle
    HlslTexKind tex = HlslTexKind::Plain;
    u32 args[4] = {0, 0, 0, 0};
    float k[4] = {0, 0, 0, 0};  // Const values; Dot's length in k[0]
    u32 aux = 0;                // Input: usage << 8 | index; Uniform: uniform id; Tex: sampler id
    u32 offset = 0;             // Uniform register offset
    u32 line = 0;               // source line, for errors found late
    bool boolean = false;       // every component is 0 or 1
};

// Numeric class of a uniform as the constant table describes it.
enum class HlslClass : u8 { Scalar = 0, Vector = 1, MatrixRows = 2, MatrixColumns = 3, Object = 4, Struct = 5 };
enum class HlslBase : u8 { Void = 0, Bool = 1, Int = 2, Float = 3 };

struct HlslUniformMember;
struct HlslUniform {
    std::string name;
    HlslClass cls = HlslClass::Vector;
    HlslBase base = HlslBase::Float;
    u16 rows = 1, columns = 4, elements = 0;  // elements 0 = not an array
    u16 registerCount = 1;                    // float4 registers the whole uniform takes
    i32 fixedRegister = -1;                   // register(cN) in the source
    std::vector<HlslUniformMember> members;   // structs
    std::vector<float> defaults;              // initial value, registers x 4 (may be empty)
    // Filled by code generation.
    bool used = false;
    u32 reg = 0;
};
struct HlslUniformMember {
    std::string name;
    HlslClass cls = HlslClass::Vector;
    HlslBase base = HlslBase::Float;
    u16 rows = 1, columns = 4, elements = 0;
};

struct HlslSampler {
    std::string name;
    HlslSamplerType type = HlslSamplerType::Tex2D;
    i32 fixedRegister = -1;  // register(sN)
    bool used = false;
    u32 reg = 0;
};

struct HlslOutput {
    HlslSemantic semantic;
    u32 value = 0;
};

class HlslIr {
public:
    HlslIr();

    // Where the next nodes come from, for error messages.
    void SetLocation(const std::string& file, u32 line) {
        m_file = file;
        m_line = line;
    }
    void Error(const std::string& message);
    void ErrorAt(u32 line, const std::string& message);
    bool Failed() const { return m_failed; }
    const std::string& Errors() const { return m_errors; }
    const std::string& File() const { return m_file; }
    u32 Line() const { return m_line; }

    // Declarations.
    u32 AddUniform(const HlslUniform& u);
    u32 AddSampler(const HlslSampler& s);
    std::vector<HlslUniform>& Uniforms() { return m_uniforms; }
    std::vector<HlslSampler>& Samplers() { return m_samplers; }
    const std::vector<HlslUniform>& Uniforms() const { return m_uniforms; }
    const std::vector<HlslSampler>& Samplers() const { return m_samplers; }

    // Leaves.
    u32 Const(const float* v, u32 width);
    u32 Scalar(float v) { return Const(&v, 1); }
    u32 Splat(float v, u32 width);
    u32 Input(HlslSemantic s, u32 width);
    u32 UniformRegister(u32 uniform, u32 registerOffset, u32 width);
    u32 UniformIndexed(u32 uniform, u32 registerOffset, u32 index, u32 width);

    // Vectors.
    u32 Swizzle(u32 a, const u8* sel, u32 width);
    u32 Component(u32 a, u32 c) {
        u8 s = u8(c);
        return Swizzle(a, &s, 1);
    }
    u32 Resize(u32 a, u32 width);   // truncation, or replication of a scalar
    u32 Construct(const u32* parts, u32 count);
    u32 Width(u32 a) const { return m_nodes[a].width; }
    bool IsConst(u32 a) const { return m_nodes[a].op == HlslOp::Const; }
    bool IsBool(u32 a) const { return m_nodes[a].boolean; }
    const float* ConstValue(u32 a) const { return m_nodes[a].k; }

    // Arithmetic; a scalar operand is widened to the other's width.
    u32 Unary(HlslOp op, u32 a);
    u32 Binary(HlslOp op, u32 a, u32 b);
    u32 Neg(u32 a) { return Unary(HlslOp::Neg, a); }
    u32 Add(u32 a, u32 b) { return Binary(HlslOp::Add, a, b); }
    u32 Sub(u32 a, u32 b) { return Binary(HlslOp::Add, a, Neg(b)); }
    u32 Mul(u32 a, u32 b) { return Binary(HlslOp::Mul, a, b); }
    u32 Div(u32 a, u32 b);
    u32 Mad(u32 a, u32 b, u32 c);
    u32 Dot(u32 a, u32 b);
    u32 Cross(u32 a, u32 b);
    u32 Select(u32 cond, u32 a, u32 b);
    u32 Tex(u32 sampler, HlslTexKind kind, u32 coord);
    void Kill(u32 a);
    void Output(HlslSemantic s, u32 value);

    // Variables and flow. Each of these ends the sharing of equal nodes made
    // so far, since a node computed before may no longer hold where the flow
    // or a variable has changed.
    u32 Var(u32 width);
    void Write(u32 var, u32 value);
    u32 Copy(u32 a);
    void LoopBegin(u32 count, u32 counter = 0, float start = 0, float step = 0);
    void LoopEnd() { Flow(HlslOp::LoopEnd, 0); }
    void Break() { Flow(HlslOp::Break, 0); }
    void BreakIf(u32 cond) { Flow(HlslOp::BreakIf, cond); }
    void IfBegin(u32 cond) { Flow(HlslOp::IfBegin, cond); }
    void Else() { Flow(HlslOp::Else, 0); }
    void IfEnd() { Flow(HlslOp::IfEnd, 0); }
    // Whether the shader has (or was to have, before an error) flow of its own.
    bool HasFlow() const { return m_flow; }
    void MarkFlow() { m_flow = true; }

    const std::vector<HlslNode>& Nodes() const { return m_nodes; }
    const std::vector<HlslOutput>& Outputs() const { return m_outputs; }
    const std::vector<u32>& Kills() const { return m_kills; }

private:
    void Flow(HlslOp op, u32 cond);
    u32 Push(const HlslNode& n);
    u32 Fold(HlslNode& n);
    std::vector<HlslNode> m_nodes;
    std::unordered_map<std::string, u32> m_unique;
    std::vector<HlslOutput> m_outputs;
    std::vector<u32> m_kills;
    std::vector<HlslUniform> m_uniforms;
    std::vector<HlslSampler> m_samplers;
    std::string m_file;
    u32 m_line = 0;
    bool m_failed = false;
    bool m_flow = false;
    std::string m_errors;
};
inline bool HlslIsFlow(HlslOp op) { return op >= HlslOp::Write && op != HlslOp::Copy; }
