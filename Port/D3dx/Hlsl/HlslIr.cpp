/*
 * Builds the shader's intermediate form, a growing list of nodes named by index, whose arguments
 * are indices of other nodes. The builder methods match operand widths, fold constants and apply a
 * few algebraic rules, then end in Push, which hands back an equal known node or appends a new
 * one. Error only stores text and sets a flag, and failed steps return node 0, so building goes on
 * and later errors are collected too. Writes and flow marks empty the table of known nodes, so
 * equal expressions are shared only between two such points.
 */
#include "Port/D3dx/Hlsl/HlslIr.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

struct SemanticName {
    const char* name;
    u8 usage;
};
// The order matters twice. Parsing takes the first name that is a prefix, so POSITIONT must stand
// before POSITION, which would match it and leave a "T" that is no digit. Naming takes the first
// entry of a usage, so the SV_ aliases stand last and messages say POSITION, not SV_POSITION.
const SemanticName kSemantics[] = {
    {"POSITIONT", HLSL_POSITIONT}, {"POSITION", HLSL_POSITION}, {"BLENDWEIGHT", HLSL_BLENDWEIGHT},
    {"BLENDINDICES", HLSL_BLENDINDICES}, {"NORMAL", HLSL_NORMAL}, {"PSIZE", HLSL_PSIZE},
    {"TEXCOORD", HLSL_TEXCOORD}, {"TANGENT", HLSL_TANGENT}, {"BINORMAL", HLSL_BINORMAL},
    {"TESSFACTOR", HLSL_TESSFACTOR}, {"COLOR", HLSL_COLOR}, {"FOG", HLSL_FOG}, {"DEPTH", HLSL_DEPTH},
    {"SAMPLE", HLSL_SAMPLE}, {"VPOS", HLSL_VPOS}, {"VFACE", HLSL_VFACE},
    {"SV_POSITION", HLSL_POSITION}, {"SV_TARGET", HLSL_COLOR}, {"SV_DEPTH", HLSL_DEPTH},
};

// Computes one component of a constant operation; operands the operation lacks arrive as 0.
// Division by zero follows float rules, so Rcp of 0 is infinite rather than an error.
float Eval(HlslOp op, float a, float b, float c) {
    switch (op) {
    case HlslOp::Neg: return -a;
    case HlslOp::Add: return a + b;
    case HlslOp::Mul: return a * b;
    case HlslOp::Mad: return a * b + c;
    case HlslOp::Min: return a < b ? a : b;
    case HlslOp::Max: return a > b ? a : b;
    case HlslOp::Rcp: return 1.0f / a;
    case HlslOp::Rsq: return 1.0f / std::sqrt(a);
    case HlslOp::Exp2: return std::exp2(a);
    case HlslOp::Log2: return std::log2(a);
    case HlslOp::Pow: return std::pow(a, b);
    case HlslOp::Abs: return std::fabs(a);
    // Floor rounds downwards, so negative input also lands in 0 to 1: -0.25 - (-1) = 0.75.
    case HlslOp::Frac: return a - std::floor(a);
    case HlslOp::Sat: return a < 0 ? 0.0f : a > 1 ? 1.0f : a;
    case HlslOp::Sin: return std::sin(a);
    case HlslOp::Cos: return std::cos(a);
    case HlslOp::Lt: return a < b ? 1.0f : 0.0f;
    case HlslOp::Ge: return a >= b ? 1.0f : 0.0f;
    case HlslOp::Select: return a != 0 ? b : c;
    default: return 0;
    }
}

// Operations whose result component c depends on component c of the arguments alone, which lets
// Fold call Eval per component. The list must keep in step with Eval: an operation named here
// without a case there would fold to 0.
bool ComponentWise(HlslOp op) {
    switch (op) {
    case HlslOp::Neg: case HlslOp::Add: case HlslOp::Mul: case HlslOp::Mad: case HlslOp::Min: case HlslOp::Max:
    case HlslOp::Rcp: case HlslOp::Rsq: case HlslOp::Exp2: case HlslOp::Log2: case HlslOp::Pow: case HlslOp::Abs:
    case HlslOp::Frac: case HlslOp::Sat: case HlslOp::Sin: case HlslOp::Cos: case HlslOp::Lt: case HlslOp::Ge:
    case HlslOp::Select:
        return true;
    default:
        return false;
    }
}

}  // namespace

// Matches without regard to case and splits the name into a known prefix and an index: "texcoord3"
// gives TEXCOORD and 3, plain "COLOR" gives index 0. *out is written only on success.
bool HlslParseSemantic(const std::string& name, HlslSemantic* out) {
    std::string up;
    for (char ch : name) up += char(std::toupper(static_cast<unsigned char>(ch)));
    for (const SemanticName& s : kSemantics) {
        size_t n = std::strlen(s.name);
        if (up.compare(0, n, s.name) != 0) continue;
        std::string digits = up.substr(n);
        // The first matching prefix decides; what follows it must be at most two digits with a
        // value up to 15, so "COLOR16" and "COLOR003" are both refused.
        if (digits.size() > 2) return false;
        u32 index = 0;
        for (char d : digits) {
            if (d < '0' || d > '9') return false;
            index = index * 10 + u32(d - '0');
        }
        if (index > 15) return false;
        out->usage = s.usage;
        out->index = u8(index);
        return true;
    }
    return false;
}

// The index is written even when it is 0, as in "POSITION0"; a usage outside the table still gets
// a readable text, such as "USAGE40_1".
std::string HlslSemanticName(HlslSemantic s) {
    for (const SemanticName& n : kSemantics)
        if (n.usage == s.usage) return std::string(n.name) + std::to_string(s.index);
    return "USAGE" + std::to_string(s.usage) + "_" + std::to_string(s.index);
}

HlslIr::HlslIr() {
    // Node 0 is a zero constant: what failed steps give back.
    HlslNode zero;
    // Appended directly, not through Push, so it isn't in m_unique and a zero built later gets a
    // node of its own. No variable can have index 0, which lets LoopBegin read counter 0 as "no
    // counter".
    m_nodes.push_back(zero);
}

void HlslIr::Error(const std::string& message) { ErrorAt(m_line, message); }

// Appends to the errors so far and doesn't stop the build; callers go on with node 0. Without a
// file name a line reads "shader(12): error: ...".
void HlslIr::ErrorAt(u32 line, const std::string& message) {
    m_failed = true;
    char head[64];
    std::snprintf(head, sizeof head, "(%u): error: ", line);
    m_errors += (m_file.empty() ? std::string("shader") : m_file) + head + message + "\n";
}

// The returned index is what Uniform and UniformRel nodes keep in aux. Nothing is looked up first,
// so adding the same uniform twice gives two entries.
u32 HlslIr::AddUniform(const HlslUniform& u) {
    m_uniforms.push_back(u);
    return u32(m_uniforms.size() - 1);
}

u32 HlslIr::AddSampler(const HlslSampler& s) {
    m_samplers.push_back(s);
    return u32(m_samplers.size() - 1);
}

// The last step of every builder: shares or appends the node, stamps the current line and works
// out whether its components are known to be 0 or 1, which Binary's rules for conditions rely on.
u32 HlslIr::Push(const HlslNode& n) {
    // Equal nodes are one node (kills, variables and flow have effects of their own).
    std::string key;
    // The comparison leans on the enum's order: operations from Var onwards are never shared. They
    // keep an empty key, which also keeps them out of m_unique below.
    if (n.op != HlslOp::Kill && n.op < HlslOp::Var) {
        key.reserve(64);
        auto put = [&](const void* p, size_t bytes) { key.append(static_cast<const char*>(p), bytes); };
        put(&n.op, 1), put(&n.width, 1), put(&n.nargs, 1), put(&n.tex, 1), put(&n.aux, 4), put(&n.offset, 4);
        // Only the slots in use enter the key, and below that sel and k only for operations that
        // read them, so leftovers in unused slots can't split equal nodes. Argument order counts:
        // a + b and b + a have different keys. Constants compare by their bits, so 0 and -0 stay
        // apart.
        put(n.args, 4 * n.nargs);
        if (n.op == HlslOp::Swizzle) put(n.sel, n.width);
        if (n.op == HlslOp::Const || n.op == HlslOp::Dot) put(n.k, 4 * (n.op == HlslOp::Dot ? 1 : n.width));
        auto found = m_unique.find(key);
        if (found != m_unique.end()) return found->second;
    }
    // The size before push_back is the index the new node is about to get.
    if (!key.empty()) m_unique.emplace(key, u32(m_nodes.size()));
    m_nodes.push_back(n);
    HlslNode& b = m_nodes.back();
    // The line isn't part of the key, so a shared node keeps the line of its first use.
    b.line = m_line;
    // What is known to be 0 or 1: conditions and their combinations.
    auto isBool = [&](u32 k) { return m_nodes[b.args[k]].boolean; };
    switch (b.op) {
    case HlslOp::Const: {
        bool all = true;
        for (u32 c = 0; c < b.width; ++c) all = all && (b.k[c] == 0 || b.k[c] == 1);
        b.boolean = all;
        break;
    }
    case HlslOp::Lt: case HlslOp::Ge: b.boolean = true; break;
    case HlslOp::Mul: case HlslOp::Min: case HlslOp::Max: b.boolean = isBool(0) && isBool(1); break;
    // The condition itself doesn't matter: the result is one of the two values, so both must be 0
    // or 1.
    case HlslOp::Select: b.boolean = isBool(1) && isBool(2); break;
    case HlslOp::Swizzle: b.boolean = isBool(0); break;
    case HlslOp::Construct: {
        bool all = true;
        for (u32 k = 0; k < b.nargs; ++k) all = all && isBool(k);
        b.boolean = all;
        break;
    }
    case HlslOp::Add: {
        // 1 - x for a condition x.
        const HlslNode& one = m_nodes[b.args[0]];
        const HlslNode& neg = m_nodes[b.args[1]];
        // Only this operand order is recognised, the constant first and the negation second;
        // Binary looks for the same shape.
        bool splatOne = one.op == HlslOp::Const;
        for (u32 c = 0; c < one.width && splatOne; ++c) splatOne = one.k[c] == 1;
        b.boolean = splatOne && neg.op == HlslOp::Neg && m_nodes[neg.args[0]].boolean;
        break;
    }
    default: break;
    }
    return u32(m_nodes.size() - 1);
}

u32 HlslIr::Const(const float* v, u32 width) {
    HlslNode n;
    n.op = HlslOp::Const;
    n.width = u8(width < 1 ? 1 : width > 4 ? 4 : width);
    for (u32 i = 0; i < n.width; ++i) n.k[i] = v[i];
    return Push(n);
}

u32 HlslIr::Splat(float v, u32 width) {
    float k[4] = {v, v, v, v};
    return Const(k, width);
}

// Searches the nodes itself because Push would treat two widths of one semantic as different
// nodes. aux packs usage and index: usage 5 with index 3 is 5 * 256 + 3 = 1283. A narrower read
// becomes a swizzle of the leading components.
u32 HlslIr::Input(HlslSemantic s, u32 width) {
    for (u32 i = 0; i < m_nodes.size(); ++i) {
        const HlslNode& n = m_nodes[i];
        if (n.op == HlslOp::Input && n.aux == (u32(s.usage) << 8 | s.index)) {
            if (n.width >= width) return width == n.width ? i : Resize(i, width);
            m_nodes[i].width = u8(width);  // a wider use of the same input widens its declaration
            return i;
        }
    }
    HlslNode n;
    n.op = HlslOp::Input;
    n.width = u8(width);
    n.aux = u32(s.usage) << 8 | s.index;
    return Push(n);
}

u32 HlslIr::UniformRegister(u32 uniform, u32 registerOffset, u32 width) {
    if (uniform >= m_uniforms.size() || registerOffset >= m_uniforms[uniform].registerCount) {
        Error("constant register outside the uniform");
        return 0;
    }
    HlslNode n;
    n.op = HlslOp::Uniform;
    n.width = u8(width);
    n.aux = uniform;
    n.offset = registerOffset;
    return Push(n);
}

// With a constant index this ends in a plain Uniform node: offset 4 and index 2 read register 6.
// Any other index gives a UniformRel node that keeps the offset and the first component of the
// index.
u32 HlslIr::UniformIndexed(u32 uniform, u32 registerOffset, u32 index, u32 width) {
    if (uniform >= m_uniforms.size()) return 0;
    if (IsConst(index)) {
        // Rounds to the nearest whole number, so an index computed as 1.9999 still means 2. The
        // negated test below also refuses NaN, for which f >= 0 is false.
        float f = std::floor(ConstValue(index)[0] + 0.5f);
        if (!(f >= 0) || f + registerOffset >= m_uniforms[uniform].registerCount) {
            Error("array index out of bounds");
            return 0;
        }
        return UniformRegister(uniform, registerOffset + u32(f), width);
    }
    HlslNode n;
    n.op = HlslOp::UniformRel;
    n.width = u8(width);
    n.aux = uniform;
    n.offset = registerOffset;
    n.nargs = 1;
    n.args[0] = Resize(index, 1);
    return Push(n);
}

// Returns the source itself when nothing would change, and picks from a constant at once.
u32 HlslIr::Swizzle(u32 a, const u8* sel, u32 width) {
    const HlslNode& src = m_nodes[a];
    for (u32 i = 0; i < width; ++i)
        if (sel[i] >= src.width) {
            Error("swizzle component out of range");
            return 0;
        }
    bool identity = width == src.width;
    for (u32 i = 0; i < width && identity; ++i) identity = sel[i] == i;
    if (identity) return a;
    HlslNode n;
    n.op = HlslOp::Swizzle;
    n.width = u8(width);
    if (src.op == HlslOp::Const) {
        n.op = HlslOp::Const;
        for (u32 i = 0; i < width; ++i) n.k[i] = src.k[sel[i]];
        return Push(n);
    }
    if (src.op == HlslOp::Swizzle) {
        // Reads through the inner swizzle so that swizzles don't pile up: taking .yx of v.zyx
        // looks up sel[1] = 1 and sel[0] = 2, giving v.yz.
        for (u32 i = 0; i < width; ++i) n.sel[i] = src.sel[sel[i]];
        n.args[0] = src.args[0];
    } else {
        for (u32 i = 0; i < width; ++i) n.sel[i] = sel[i];
        n.args[0] = a;
    }
    n.nargs = 1;
    return Push(n);
}

// A scalar is repeated into each component, a wider vector loses its last ones, and widening a
// real vector is an error.
u32 HlslIr::Resize(u32 a, u32 width) {
    u32 w = Width(a);
    if (w == width) return a;
    u8 sel[4] = {0, 1, 2, 3};
    if (w == 1) sel[1] = sel[2] = sel[3] = 0;
    else if (w < width) {
        Error("cannot widen a vector of " + std::to_string(w) + " to " + std::to_string(width));
        return 0;
    }
    return Swizzle(a, sel, width);
}

// Joins the parts from left to right and picks the simplest form: a part itself, a swizzle, a
// constant, or else a Construct node.
u32 HlslIr::Construct(const u32* parts, u32 count) {
    u32 width = 0;
    bool allConst = true;
    for (u32 i = 0; i < count; ++i) {
        width += Width(parts[i]);
        allConst = allConst && IsConst(parts[i]);
    }
    // The limit on count also keeps merged within its four slots, and the limit on width does so
    // for the sel and k arrays.
    if (width == 0 || width > 4 || count > 4) {
        Error("a vector has 1 to 4 components");
        return 0;
    }
    if (count == 1) return parts[0];
    // Neighbouring parts read from one value become one part.
    u32 merged[4];
    u32 mcount = 0;
    for (u32 i = 0; i < count; ++i) {
        if (mcount > 0) {
            const HlslNode& prev = m_nodes[merged[mcount - 1]];
            const HlslNode& cur = m_nodes[parts[i]];
            u32 pb = prev.op == HlslOp::Swizzle ? prev.args[0] : merged[mcount - 1];
            u32 cb = cur.op == HlslOp::Swizzle ? cur.args[0] : parts[i];
            // v.x followed by v.y becomes v.xy. Constants are left out here, since the folding
            // below joins them by value.
            if (pb == cb && !IsConst(pb)) {
                u8 sel[4];
                u32 w = 0;
                for (u32 c = 0; c < prev.width; ++c) sel[w++] = prev.op == HlslOp::Swizzle ? prev.sel[c] : u8(c);
                for (u32 c = 0; c < cur.width; ++c) sel[w++] = cur.op == HlslOp::Swizzle ? cur.sel[c] : u8(c);
                merged[mcount - 1] = Swizzle(pb, sel, w);
                continue;
            }
        }
        merged[mcount++] = parts[i];
    }
    // Starts over with the shorter list, so {v.x, v.y} ends as the single part v.xy, while {v.x,
    // v.y, 1} becomes a Construct of v.xy and 1.
    if (mcount < count) return Construct(merged, mcount);
    if (allConst) {
        float k[4];
        u32 w = 0;
        for (u32 i = 0; i < count; ++i)
            for (u32 c = 0; c < Width(parts[i]); ++c) k[w++] = ConstValue(parts[i])[c];
        return Const(k, w);
    }
    // Components all read in order from one value make a swizzle.
    u32 base = ~0u;
    u8 sel[4];
    u32 w = 0;
    bool oneSource = true;
    for (u32 i = 0; i < count && oneSource; ++i) {
        const HlslNode& p = m_nodes[parts[i]];
        u32 src = p.op == HlslOp::Swizzle ? p.args[0] : parts[i];
        if (base == ~0u) base = src;
        oneSource = src == base;
        for (u32 c = 0; c < p.width; ++c) sel[w++] = p.op == HlslOp::Swizzle ? p.sel[c] : u8(c);
    }
    if (oneSource) return Swizzle(base, sel, width);
    HlslNode n;
    n.op = HlslOp::Construct;
    n.width = u8(width);
    n.nargs = u8(count);
    for (u32 i = 0; i < count; ++i) n.args[i] = parts[i];
    return Push(n);
}

// Computes the node now if its arguments are all constants, and otherwise pushes it as it is: (1,
// 2) * (3, 4) becomes the constant (3, 8). The result goes through Push too, so it is shared with
// an equal literal.
u32 HlslIr::Fold(HlslNode& n) {
    bool allConst = true;
    for (u32 i = 0; i < n.nargs; ++i) allConst = allConst && IsConst(n.args[i]);
    if (allConst && ComponentWise(n.op)) {
        HlslNode k;
        k.op = HlslOp::Const;
        k.width = n.width;
        for (u32 c = 0; c < n.width; ++c) {
            float v[3] = {0, 0, 0};
            for (u32 i = 0; i < n.nargs; ++i) {
                const HlslNode& a = m_nodes[n.args[i]];
                v[i] = a.k[a.width == 1 ? 0 : c];
            }
            k.k[c] = Eval(n.op, v[0], v[1], v[2]);
        }
        return Push(k);
    }
    return Push(n);
}

u32 HlslIr::Unary(HlslOp op, u32 a) {
    const HlslNode& src = m_nodes[a];
    if (op == HlslOp::Neg && src.op == HlslOp::Neg) return src.args[0];
    HlslNode n;
    n.op = op;
    n.width = src.width;
    n.nargs = 1;
    n.args[0] = a;
    return Fold(n);
}

// Makes both widths equal, tries the algebraic rules, then folds. A scalar is repeated to the
// other's width; of two vectors the longer is cut, so float4 + float2 has 2 components.
u32 HlslIr::Binary(HlslOp op, u32 a, u32 b) {
    u32 wa = Width(a), wb = Width(b);
    if (wa != wb) {
        if (wa == 1) a = Resize(a, wb), wa = wb;
        else if (wb == 1) b = Resize(b, wa), wb = wa;
        else if (wa > wb) a = Resize(a, wb), wa = wb;  // implicit truncation
        else b = Resize(b, wa), wb = wa;
    }
    // True only for a constant with v in each component; (1, 0) is no splat, so the rules below
    // leave it alone.
    auto isSplat = [&](u32 x, float v) {
        if (!IsConst(x)) return false;
        for (u32 c = 0; c < Width(x); ++c)
            if (ConstValue(x)[c] != v) return false;
        return true;
    };
    if (op == HlslOp::Add) {
        if (isSplat(b, 0)) return a;
        if (isSplat(a, 0)) return b;
        // 1 - (1 - x) is x.
        if (isSplat(a, 1) && m_nodes[b].op == HlslOp::Neg) {
            const HlslNode y = m_nodes[m_nodes[b].args[0]];
            if (y.op == HlslOp::Add && isSplat(y.args[0], 1) && m_nodes[y.args[1]].op == HlslOp::Neg &&
                Width(m_nodes[y.args[1]].args[0]) == wa)
                return m_nodes[y.args[1]].args[0];
        }
    }
    if (op == HlslOp::Mul) {
        // For a condition p (0 or 1): p * p is p, and p * (1 - p * q) is p * (1 - q).
        if (a == b && IsBool(a)) return a;
        // Tries both operands as p, since the condition may stand on either side. With p = 0 both
        // forms are 0; with p = 1 the product p * q is just q, so the inner multiplication by p
        // can go.
        for (int swap = 0; swap < 2; ++swap) {
            const u32 p = swap ? b : a, other = swap ? a : b;
            if (!IsBool(p)) continue;
            const HlslNode& o = m_nodes[other];
            if (o.op != HlslOp::Add || !isSplat(o.args[0], 1) || m_nodes[o.args[1]].op != HlslOp::Neg) continue;
            const HlslNode& m = m_nodes[m_nodes[o.args[1]].args[0]];
            if (m.op != HlslOp::Mul || (m.args[0] != p && m.args[1] != p)) continue;
            const u32 q = m.args[0] == p ? m.args[1] : m.args[0];
            return Mul(p, Sub(Splat(1, Width(q)), q));
        }
        if (isSplat(b, 1)) return a;
        if (isSplat(a, 1)) return b;
        if (isSplat(b, -1)) return Neg(a);
        if (isSplat(a, -1)) return Neg(b);
    }
    HlslNode n;
    n.op = op;
    n.width = u8(wa);
    n.nargs = 2;
    n.args[0] = a;
    n.args[1] = b;
    return Fold(n);
}

// Multiplies by the reciprocal: 6 / 4 is 6 * 0.25 = 1.5. Only scalars are widened here; two
// vectors of different length are left for Mul to cut.
u32 HlslIr::Div(u32 a, u32 b) {
    u32 w = Width(a) > Width(b) ? Width(a) : Width(b);
    return Mul(Resize(a, Width(a) == 1 ? w : Width(a)), Unary(HlslOp::Rcp, Resize(b, Width(b) == 1 ? w : Width(b))));
}

// Builds two nodes rather than one Mad, so the rules for 0, 1 and conditions apply to each half.
u32 HlslIr::Mad(u32 a, u32 b, u32 c) { return Add(Mul(a, b), c); }

// Two vectors are cut to the shorter, so float4 with float3 sums three products, while a scalar is
// repeated to the other's width.
u32 HlslIr::Dot(u32 a, u32 b) {
    u32 w = Width(a) < Width(b) ? Width(a) : Width(b);
    if (Width(a) == 1 || Width(b) == 1) w = Width(a) > Width(b) ? Width(a) : Width(b);  // a scalar widens
    a = Resize(a, w);
    b = Resize(b, w);
    if (w == 1) return Mul(a, b);
    if (IsConst(a) && IsConst(b)) {
        float s = 0;
        for (u32 c = 0; c < w; ++c) s += ConstValue(a)[c] * ConstValue(b)[c];
        return Scalar(s);
    }
    HlslNode n;
    n.op = HlslOp::Dot;
    n.width = 1;
    n.nargs = 2;
    n.args[0] = a;
    n.args[1] = b;
    // The node's own width is 1, the size of the result, so the number of components summed is
    // kept here.
    n.k[0] = float(w);
    return Push(n);
}

u32 HlslIr::Cross(u32 a, u32 b) {
    if (Width(a) != 3 || Width(b) != 3) {
        Error("cross takes two 3-component vectors");
        return 0;
    }
    const u8 yzx[3] = {1, 2, 0}, zxy[3] = {2, 0, 1};
    // Fold can't do this one, as each result component mixes others, so it is spelled out in steps
    // that do fold: (1, 0, 0) and (0, 1, 0) give (0, 0, 1).
    if (IsConst(a) && IsConst(b)) return Sub(Mul(Swizzle(a, yzx, 3), Swizzle(b, zxy, 3)), Mul(Swizzle(a, zxy, 3), Swizzle(b, yzx, 3)));
    HlslNode n;
    n.op = HlslOp::Cross;
    n.width = 3;
    n.nargs = 2;
    n.args[0] = a;
    n.args[1] = b;
    return Push(n);
}

// Picks a where cond is not 0 and b elsewhere, per component. Scalars are repeated, but unlike in
// Binary vectors of different length are an error, not cut.
u32 HlslIr::Select(u32 cond, u32 a, u32 b) {
    u32 w = Width(a) > Width(b) ? Width(a) : Width(b);
    if (Width(cond) > w) w = Width(cond);
    cond = Resize(cond, Width(cond) == 1 ? w : Width(cond));
    a = Resize(a, Width(a) == 1 ? w : Width(a));
    b = Resize(b, Width(b) == 1 ? w : Width(b));
    if (Width(cond) != w || Width(a) != w || Width(b) != w) {
        Error("the operands of a choice differ in size");
        return 0;
    }
    if (IsConst(cond)) {
        bool all = true, none = true;
        // A component that isn't 0 rules out none, a 0 rules out all. A mixed condition such as
        // (1, 0) clears both and goes on to Fold, which for (5, 6) and (7, 8) gives (5, 8).
        for (u32 c = 0; c < w; ++c) (ConstValue(cond)[c] != 0 ? none : all) = false;
        if (all) return a;
        if (none) return b;
    }
    if (a == b) return a;
    HlslNode n;
    n.op = HlslOp::Select;
    n.width = u8(w);
    n.nargs = 3;
    n.args[0] = cond;
    n.args[1] = a;
    n.args[2] = b;
    return Fold(n);
}

u32 HlslIr::Tex(u32 sampler, HlslTexKind kind, u32 coord) {
    if (sampler >= m_samplers.size()) {
        Error("no such sampler");
        return 0;
    }
    // Plain lookups need 2 coordinates for a 2D sampler and 3 for other types; the other kinds
    // need 4. Extra components are accepted and stay in the argument.
    u32 need = kind == HlslTexKind::Plain ? (m_samplers[sampler].type == HlslSamplerType::Tex2D ? 2 : 3) : 4;
    if (Width(coord) < need) {
        Error("texture coordinates need " + std::to_string(need) + " components");
        return 0;
    }
    HlslNode n;
    n.op = HlslOp::Tex;
    n.tex = kind;
    n.width = 4;
    n.nargs = 1;
    n.args[0] = coord;
    n.aux = sampler;
    return Push(n);
}

// A constant without a negative component can never discard the pixel, so no node is made. Kill
// nodes are never shared, and m_kills lists them in the order they were built.
void HlslIr::Kill(u32 a) {
    if (IsConst(a)) {
        bool any = false;
        for (u32 c = 0; c < Width(a); ++c) any = any || ConstValue(a)[c] < 0;
        if (!any) return;
    }
    HlslNode n;
    n.op = HlslOp::Kill;
    n.width = Width(a);
    n.nargs = 1;
    n.args[0] = a;
    m_kills.push_back(Push(n));
}

// The last value given for a semantic wins, but the entry keeps the place of its first write.
void HlslIr::Output(HlslSemantic s, u32 value) {
    for (HlslOutput& o : m_outputs)
        if (o.semantic == s) {
            o.value = value;
            return;
        }
    m_outputs.push_back({s, value});
}

// Each call makes a new variable, even for equal widths, because Push doesn't share this
// operation.
u32 HlslIr::Var(u32 width) {
    HlslNode n;
    n.op = HlslOp::Var;
    n.width = u8(width < 1 ? 1 : width > 4 ? 4 : width);
    m_flow = true;
    return Push(n);
}

void HlslIr::Write(u32 var, u32 value) {
    if (m_nodes[var].op != HlslOp::Var || Width(value) != Width(var)) {
        Error("internal: a write to something that is no variable of its size");
        return;
    }
    HlslNode n;
    n.op = HlslOp::Write;
    n.width = Width(var);
    n.nargs = 2;
    n.args[0] = var;
    n.args[1] = value;
    Push(n);
    // An expression that reads the variable would have the same key before and after the write;
    // without the clearing, a later read could get the node computed from the old value.
    m_unique.clear();
}

// Gives a node of its own, never a itself.
u32 HlslIr::Copy(u32 a) {
    HlslNode n;
    n.op = HlslOp::Copy;
    n.width = Width(a);
    n.nargs = 1;
    n.args[0] = a;
    return Push(n);
}

// Start and step are kept only if counter is a scalar variable; otherwise the loop has its count
// alone and both are dropped without an error.
void HlslIr::LoopBegin(u32 count, u32 counter, float start, float step) {
    HlslNode n;
    n.op = HlslOp::LoopBegin;
    n.aux = count;
    if (counter && m_nodes[counter].op == HlslOp::Var && Width(counter) == 1) {
        n.nargs = 1;
        n.args[0] = counter;
        n.k[0] = start;
        n.k[1] = step;
    }
    Push(n);
    // A node from before the loop may read a variable that the body changes, so the body must not
    // reuse it.
    m_unique.clear();
    m_flow = true;
}

// Only BreakIf and IfBegin take the condition, cut to its first component; for other marks cond is
// ignored. Clearing the table keeps code after a branch from reusing a node computed inside it,
// which may not have run.
void HlslIr::Flow(HlslOp op, u32 cond) {
    HlslNode n;
    n.op = op;
    if (op == HlslOp::BreakIf || op == HlslOp::IfBegin) {
        n.nargs = 1;
        n.args[0] = Resize(cond, 1);
    }
    Push(n);
    m_unique.clear();
    m_flow = true;
}
