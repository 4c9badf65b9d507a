// Sections:
// [SECTION] Targets
// [SECTION] The generator
// [SECTION] Analysis and registers
// [SECTION] Operands
// [SECTION] Instructions
// [SECTION] Nodes
// [SECTION] Outputs and the run
// [SECTION] Interface
#include "Port/D3dx/Hlsl/HlslCodegen.h"

#include <mojoshader.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include "Port/D3dx/Hlsl/HlslBytecode.h"

// [SECTION] Targets
std::string HlslTarget::Name() const {
    return std::string(pixel ? "ps_" : "vs_") + char('0' + major) + "_" + variant;
}

// Accepts only the listed spellings, in lower case. They share one layout, so fixed positions give
// the parts: in ps_2_b, p[0] is the stage, p[3] the major number and p[5] the variant. On false,
// *out is left as it was.
bool HlslParseTarget(const std::string& profile, HlslTarget* out) {
    static const char* const kProfiles[] = {"vs_2_0", "vs_2_a", "ps_2_0", "ps_2_a", "ps_2_b", "vs_3_0", "ps_3_0"};
    for (const char* p : kProfiles) {
        if (profile != p) continue;
        out->pixel = p[0] == 'p';
        out->major = u8(p[3] - '0');
        out->variant = p[5];
        // The version word takes a number, so variants a and b both become 1. The letter that
        // tells them apart is kept in variant.
        out->minor = p[5] == '0' ? 0 : 1;
        return true;
    }
    return false;
}

// The order of the tests matters: model 3 is settled first, then variants a and b of model 2, and
// what remains is plain 2_0. Variant b has no vertex case because HlslParseTarget knows it for
// pixel shaders only.
HlslLimits HlslTargetLimits(const HlslTarget& t) {
    if (t.major >= 3) return t.pixel ? HlslLimits{32, 224, 16, 10, 512, 512} : HlslLimits{32, 256, 4, 16, 512, 512};
    if (t.variant == 'a') return t.pixel ? HlslLimits{22, 32, 16, 10, 512, 512} : HlslLimits{13, 256, 0, 16, 256, 0};
    if (t.variant == 'b') return HlslLimits{32, 32, 16, 10, 512, 512};
    return t.pixel ? HlslLimits{12, 32, 16, 10, 64, 32} : HlslLimits{12, 256, 0, 16, 256, 0};
}

// [SECTION] The generator
namespace {

constexpr float kPi = 3.14159265358979f;

// The source swizzles ps_2_0 can read.
const u8 kPs20Swizzles[8][4] = {{0, 1, 2, 3}, {1, 2, 0, 3}, {2, 0, 1, 3}, {3, 2, 1, 0},
                                {0, 0, 0, 0}, {1, 1, 1, 1}, {2, 2, 2, 2}, {3, 3, 3, 3}};

u8 MaskOf(u32 width) { return u8((1u << width) - 1); }

// Turns the node list into shader tokens. Run drives it: Analyse finds live nodes, folds some and
// computes lifetimes; AssignRegisters places uniforms and samplers; Node emits the nodes in list
// order; Outputs copies the results to output registers. Instructions collect in m_body,
// declarations in m_decl and literals in m_pool, because inputs and literals turn up while code is
// being emitted, yet must stand before it. An error does not stop emission, so helpers return a
// usable register even then, and Run asks the IR at set points whether it has failed.
class Gen {
public:
    // The nodes are copied, so the rewriting in Analyse leaves the IR's own list alone. Uniforms
    // and samplers are reached through m_ir instead, and their used and reg fields are written
    // there.
    Gen(HlslIr& ir, const HlslTarget& t) : m_ir(ir), m_t(t), m_lim(HlslTargetLimits(t)), m_nodes(ir.Nodes()) {}
    bool Run(std::vector<u32>* out, HlslCodeStats* stats);

private:
    HlslIr& m_ir;
    HlslTarget m_t;
    HlslLimits m_lim;
    std::vector<HlslNode> m_nodes;
    // One entry per node: whether an output, a kill or a flow node needs it. Dead nodes get no
    // code.
    std::vector<u8> m_live;
    // Index of the last node that reads the value. 0 means that no reader was found, and the node
    // count means that an output reads it after all nodes.
    std::vector<u32> m_lastUse;
    std::vector<std::vector<u32>> m_freeAt;  // values that die at a loop's end
    // Temporary register of each node's value, or -1 if it has none.
    std::vector<i32> m_reg;
    std::vector<std::array<i32, 3>> m_intConsts;  // loop count, start, step: an integer constant register each
    std::vector<u32> m_loops;                     // open loops: the Var aL stands for, or ~0u (rep)
    // Dot products read once by a Construct write straight into its register:
    // the Construct's node << 2 | component, or ~0u.
    std::vector<u32> m_place;
    // Components in use per temporary register: a vector value takes a whole
    // register, scalars share registers a component each.
    u8 m_comp[64] = {};
    std::vector<u8> m_off;  // component of a scalar value in its register
    u32 m_tempsMax = 0;
    std::vector<u32> m_scratch;
    std::vector<u32> m_body, m_decl, m_defs;
    struct InputReg {
        // Usage in the second byte and index in the lowest, the same packing as the aux of an
        // Input node.
        u32 key;
        u8 type;
        u16 num;
        u8 mask;
    };
    std::vector<InputReg> m_inputs;
    struct PoolReg {
        float v[4];
        // Number of leading components of v in use. The rest can still take scalars.
        u8 filled;
        u16 reg;
    };
    std::vector<PoolReg> m_pool;
    std::vector<u8> m_constTaken;
    u32 m_arith = 0, m_tex = 0;
    u32 m_line = 0;
    std::set<std::string> m_said;

    bool Ps20() const { return m_t.pixel && m_t.major == 2; }
    // ps_2_0 and ps_2_b read a few source swizzles only; ps_2_a any.
    bool FewSwizzles() const { return Ps20() && m_t.variant != 'a'; }
    bool Sm2() const { return m_t.major == 2; }
    // Messages are compared without their line, so a mistake met at many nodes is told once, for
    // the first line that causes it.
    void Err(const std::string& message) {
        if (m_said.insert(message).second) m_ir.ErrorAt(m_line, message + " (" + m_t.Name() + ")");
    }

    // Follows Swizzle and Neg nodes down to the value behind them. The caller fills sel with the
    // components it wants and sets neg to false; both are updated on the way, so reading the
    // returned node through them equals reading the original one.
    u32 Resolve(u32 node, u8* sel, u32 width, bool* neg) const;
    void Analyse();
    void AssignRegisters();
    u16 AllocTemp(u64 avoid = 0);
    u16 AllocScalar(u8* off);
    void FreeValue(u32 node) {
        if (m_reg[node] < 0) return;
        const u32 r = u32(m_reg[node]);
        // A scalar gives back its own component and leaves its neighbours alone: with m_comp 0x7
        // and offset 2, 0x3 remains. A vector clears the whole register. m_reg is not reset, so
        // freeing a value twice could release a register that has a new owner by then.
        m_comp[r] &= m_nodes[node].width == 1 && m_place[node] == ~0u ? u8(~(1u << m_off[node])) : u8(0);
    }
    // Registers of arguments read for the last time by the node being
    // emitted: its result may take one, its scratch registers may not.
    u64 m_dying = 0;
    // Keeps away from the registers in m_dying. An expansion may write its scratch before it has
    // read all its arguments, and a scratch on top of one would destroy it.
    u16 Scratch() {
        u16 r = AllocTemp(m_dying);
        m_scratch.push_back(r);
        return r;
    }
    void FreeTemp(u16 r) { m_comp[r] = 0; }
    u16 TakeConstRegister();
    // Finds a place in the pool for width literal values and points s at it. There are three ways:
    // reuse a register that holds them all, put a single value into a free component, or take a
    // new register. The def instructions are written at the end of Run, so a register can still
    // gain values after code has read it.
    void ConstOperand(const float* k, u32 width, HlslSrc* s);
    HlslSrc Operand(u32 node, u32 width);
    void InputRegister(const HlslNode& n, HlslSrc* s);
    HlslSrc ConstSrc(float v) {
        HlslSrc s;
        ConstOperand(&v, 1, &s);
        return s;
    }
    // Tells whether the target can read the swizzle for the components in need. It may change s:
    // components outside need are not read, so they can be altered to reach a readable pattern.
    bool SwizzleOk(HlslSrc* s, u8 need) const;
    // Copies the components in mask to a scratch register and returns a plain read of it. A
    // negation is carried out by the copy and is gone from the result.
    HlslSrc Materialize(HlslSrc s, u8 mask);
    // Appends one instruction as it stands and counts its slots. It does not check the operands
    // against the target; that is the work of Inst.
    void Raw(u32 opcode, const HlslDst* d, const HlslSrc* srcs, u32 n, u32 control = 0);
    // Makes the operands legal for the target, then calls Raw. need gives the components read from
    // each source. Without it they are taken to be the ones written, which would be wrong for a
    // dot product: it reads three or four and writes one.
    void Inst(u32 opcode, HlslDst d, HlslSrc* srcs, u32 n, u32 control = 0, const u8* need = nullptr);
    void Node(u32 i);
    void Flow(u32 i);
    void Outputs();
    // Repeats one component in all four places. c counts in the swizzled value, so .zyx with c = 0
    // gives .zzzz.
    static HlslSrc Rep(HlslSrc s, u32 c) {
        u8 v = s.swz[c];
        s.swz[0] = s.swz[1] = s.swz[2] = s.swz[3] = v;
        return s;
    }
    static HlslSrc TempSrc(u16 r) {
        HlslSrc s;
        s.num = r;
        return s;
    }
    static HlslDst TempDst(u16 r, u8 mask) {
        HlslDst d;
        d.num = r;
        d.mask = mask;
        return d;
    }
    // Operand sets no modifier other than a negation, so switching between the two is enough.
    static HlslSrc Negated(HlslSrc s) {
        s.mod = s.mod == HLSL_SRC_NEG ? HLSL_SRC_NONE : HLSL_SRC_NEG;
        return s;
    }
};

// [SECTION] Analysis and registers
u32 Gen::Resolve(u32 node, u8* sel, u32 width, bool* neg) const {
    // Each step maps the wanted components through one more swizzle. For (v.zw).yx, sel starts as
    // {0, 1}, becomes {1, 0} at the outer node and {3, 2} at the inner one, so v.wz is read. Two
    // negations cancel.
    for (;;) {
        const HlslNode& n = m_nodes[node];
        if (n.op == HlslOp::Swizzle) {
            for (u32 i = 0; i < width; ++i) sel[i] = n.sel[sel[i]];
            node = n.args[0];
        } else if (n.op == HlslOp::Neg) {
            *neg = !*neg;
            node = n.args[0];
        } else {
            return node;
        }
    }
}

// Leaves are read straight from constant or input registers, so they take no temporary and no
// instruction.
bool IsLeaf(HlslOp op) { return op == HlslOp::Const || op == HlslOp::Input || op == HlslOp::Uniform; }
// These are absorbed into the operand that reads them, so they take no instruction either.
bool IsVirtual(HlslOp op) { return op == HlslOp::Swizzle || op == HlslOp::Neg; }

void Gen::Analyse() {
    const u32 count = u32(m_nodes.size());
    // Marks what the roots reach, with a stack of its own instead of recursion. Flow nodes are
    // roots because a write to a variable or a break has an effect even if no node reads a result
    // from it.
    auto mark = [&]() {
        m_live.assign(count, 0);
        std::vector<u32> stack;
        for (const HlslOutput& o : m_ir.Outputs()) stack.push_back(o.value);
        for (u32 k : m_ir.Kills()) stack.push_back(k);
        for (u32 i = 0; i < count; ++i)
            if (HlslIsFlow(m_nodes[i].op)) stack.push_back(i);
        while (!stack.empty()) {
            u32 i = stack.back();
            stack.pop_back();
            if (m_live[i]) continue;
            m_live[i] = 1;
            for (u32 a = 0; a < m_nodes[i].nargs; ++a) stack.push_back(m_nodes[i].args[a]);
        }
    };
    mark();
    // a * b + c with a product read once becomes one mad.
    std::vector<u32> uses(count, 0);
    // Only live readers count, so dead code does not prevent a fold. Outputs are added below as
    // readers too, since a product that is also written out has to be computed anyway.
    for (u32 i = 0; i < count; ++i)
        if (m_live[i])
            for (u32 a = 0; a < m_nodes[i].nargs; ++a) ++uses[m_nodes[i].args[a]];
    for (const HlslOutput& o : m_ir.Outputs()) ++uses[o.value];
    for (u32 i = 0; i < count; ++i) {
        HlslNode& n = m_nodes[i];
        if (!m_live[i] || n.op != HlslOp::Add) continue;
        // 1 - (a < b) read once is a >= b (and the other way round).
        const HlslNode& one = m_nodes[n.args[0]];
        const HlslNode& neg = m_nodes[n.args[1]];
        // Only a constant as the first argument is recognised, with 1 in each component.
        bool splatOne = one.op == HlslOp::Const;
        for (u32 c = 0; c < one.width && splatOne; ++c) splatOne = one.k[c] == 1;
        // Neither the negation nor the comparison may have another reader, or the old comparison
        // would still be needed and nothing gained. The rewrite holds because a comparison gives 1
        // or 0.
        if (splatOne && neg.op == HlslOp::Neg && uses[n.args[1]] == 1 && uses[neg.args[0]] == 1) {
            const HlslNode& cmp = m_nodes[neg.args[0]];
            if ((cmp.op == HlslOp::Lt || cmp.op == HlslOp::Ge) && cmp.width == n.width) {
                const u32 x = cmp.args[0], y = cmp.args[1];
                n.op = cmp.op == HlslOp::Lt ? HlslOp::Ge : HlslOp::Lt;
                n.args[0] = x;
                n.args[1] = y;
                // The node is no longer an Add, so the search for a product must not run on it.
                continue;
            }
        }
        // Either side may hold the product. The widths must agree because Node reads all three mad
        // operands at the width of the result.
        for (u32 k = 0; k < 2; ++k) {
            const HlslNode& m = m_nodes[n.args[k]];
            if (m.op == HlslOp::Mul && uses[n.args[k]] == 1 && m.width == n.width) {
                // Saved before the arguments are replaced: with the product on the right, k = 1,
                // the other term is args[0], which is overwritten first.
                u32 other = n.args[1 - k];
                n.op = HlslOp::Mad;
                n.nargs = 3;
                n.args[0] = m.args[0];
                n.args[1] = m.args[1];
                n.args[2] = other;
                break;
            }
        }
    }
    // Folded products and comparisons have lost their reader. Marking again drops them, so they
    // get no code.
    mark();
    m_place.assign(count, ~0u);
    for (u32 i = 0; i < count; ++i) {
        const HlslNode& n = m_nodes[i];
        if (!m_live[i] || n.op != HlslOp::Construct) continue;
        u32 at = 0;
        for (u32 p = 0; p < n.nargs; ++p) {
            const u32 a = n.args[p];
            // The component fits the two low bits: node 9 and component 2 give 9 << 2 | 2 = 38,
            // from which 38 >> 2 and 38 & 3 give both back.
            if (m_nodes[a].op == HlslOp::Dot && uses[a] == 1) m_place[a] = i << 2 | at;
            at += m_nodes[a].width;
        }
    }
    // Nodes are visited in rising order, so the last reader is the one that stays. A read through
    // a swizzle or negation is booked on the value behind it, because that one holds the register.
    m_lastUse.assign(count, 0);
    for (u32 i = 0; i < count; ++i) {
        if (!m_live[i] || IsVirtual(m_nodes[i].op) || IsLeaf(m_nodes[i].op)) continue;
        for (u32 a = 0; a < m_nodes[i].nargs; ++a) {
            u8 sel[4] = {0, 1, 2, 3};
            bool neg = false;
            m_lastUse[Resolve(m_nodes[i].args[a], sel, 1, &neg)] = i;
        }
    }
    for (const HlslOutput& o : m_ir.Outputs()) {
        u8 sel[4] = {0, 1, 2, 3};
        bool neg = false;
        // No node has this index, so Run does not free the register before Outputs has read it.
        m_lastUse[Resolve(o.value, sel, 1, &neg)] = count;
    }
    // A value made before a loop and read inside it is read again by every
    // iteration: it lives to the loop's end. Inner loops end first.
    std::vector<std::pair<u32, u32>> loops;  // (end, begin)
    std::vector<u32> open;
    for (u32 i = 0; i < count; ++i) {
        if (m_nodes[i].op == HlslOp::LoopBegin) open.push_back(i);
        if (m_nodes[i].op == HlslOp::LoopEnd && !open.empty()) {
            // An end closes the loop opened last, so an inner loop enters the list before the one
            // around it.
            loops.push_back({i, open.back()});
            open.pop_back();
        }
    }
    m_freeAt.assign(count + 1, {});
    // With an outer loop 10-50 and an inner one 20-40, a value made at 5 and last read at 30 is
    // extended to 40 by the inner loop and then to 50 by the outer. One made at 15 stops at 40,
    // since each pass of the outer loop makes it anew.
    for (const auto& [end, begin] : loops)
        for (u32 x = 0; x < begin; ++x)
            if (m_live[x] && m_lastUse[x] > begin && m_lastUse[x] < end) m_lastUse[x] = end;
    // LoopEnd does not have these values as arguments, so Run would not see them die there. It
    // frees them from this list instead.
    for (u32 x = 0; x < count; ++x)
        if (m_live[x] && m_lastUse[x] < count && m_nodes[m_lastUse[x]].op == HlslOp::LoopEnd) m_freeAt[m_lastUse[x]].push_back(x);
}

// Gives used uniforms and samplers their registers. It must run before any code is emitted,
// because literals later take the constant registers left over. Entries with a fixedRegister go
// first, so that the others are fitted around them.
void Gen::AssignRegisters() {
    std::vector<HlslUniform>& uniforms = m_ir.Uniforms();
    std::vector<HlslSampler>& samplers = m_ir.Samplers();
    for (HlslUniform& u : uniforms) u.used = false;
    for (HlslSampler& s : samplers) s.used = false;
    for (u32 i = 0; i < m_nodes.size(); ++i) {
        if (!m_live[i]) continue;
        const HlslNode& n = m_nodes[i];
        if ((n.op == HlslOp::Uniform || n.op == HlslOp::UniformRel) && n.aux < uniforms.size()) uniforms[n.aux].used = true;
        if (n.op == HlslOp::Tex && n.aux < samplers.size()) samplers[n.aux].used = true;
    }
    // The 256 extra entries let the search below go past the target's limit, so an overflow shows
    // up as a register number that is too high and can be reported with the uniform's name.
    m_constTaken.assign(m_lim.floatConsts + 256, 0);
    const u32 space = u32(m_constTaken.size());
    for (int pass = 0; pass < 2; ++pass)
        for (HlslUniform& u : uniforms) {
            if (!u.used || (pass == 0) != (u.fixedRegister >= 0)) continue;
            u32 at = 0;
            if (pass == 0) {
                at = u32(u.fixedRegister);
            } else {
                // First fit for a run of free neighbours. With 0-3 and 5 taken, a uniform of two
                // registers cannot start at 4, as 5 is in the way, and lands at 6.
                for (at = 0; at + u.registerCount <= space; ++at) {
                    bool free = true;
                    for (u32 r = 0; r < u.registerCount && free; ++r) free = !m_constTaken[at + r];
                    if (free) break;
                }
            }
            // Also true when no run was found, since at then lies near the end of the longer
            // table. After the message, 0 keeps later code within range.
            if (at + u.registerCount > m_lim.floatConsts) {
                Err("'" + u.name + "' does not fit the " + std::to_string(m_lim.floatConsts) + " constant registers");
                at = 0;
            }
            u.reg = at;
            for (u32 r = 0; r < u.registerCount && at + r < space; ++r) m_constTaken[at + r] = 1;
        }
    std::vector<u8> taken(17, 0);
    for (int pass = 0; pass < 2; ++pass)
        for (HlslSampler& s : samplers) {
            if (!s.used || (pass == 0) != (s.fixedRegister >= 0)) continue;
            u32 at = 0;
            if (pass == 0) at = u32(s.fixedRegister);
            else
                while (at < 16 && taken[at]) ++at;
            if (at >= m_lim.samplers) {
                // Without samplers at all the fetch itself says why.
                if (m_lim.samplers > 0)
                    Err("sampler '" + s.name + "' does not fit the " + std::to_string(m_lim.samplers) + " samplers");
                at = 0;
            }
            s.reg = at;
            taken[at < 16 ? at : 16] = 1;
        }
}

// Looks first for a register that holds scalars and has room. Vectors mark all four components, so
// they are passed over. With m_comp 0x5, components 0 and 2 are in use, so 1 is taken and the mask
// becomes 0x7.
u16 Gen::AllocScalar(u8* off) {
    for (u32 r = 0; r < m_lim.temps; ++r)
        if (m_comp[r] != 0 && m_comp[r] != 0xF) {
            u8 c = 0;
            while (m_comp[r] & (1u << c)) ++c;
            m_comp[r] |= u8(1u << c);
            *off = c;
            return u16(r);
        }
    u16 r = AllocTemp();
    // AllocTemp reserves all four components. Only the first is kept, so that later scalars can
    // join.
    m_comp[r] = 1;
    *off = 0;
    return r;
}

// Takes the lowest free register outside the avoid mask, in which bit r stands for register r.
// When none is left it reports the error and returns 0, so callers need no check of their own.
u16 Gen::AllocTemp(u64 avoid) {
    for (u32 r = 0; r < m_lim.temps; ++r)
        if (m_comp[r] == 0 && !(avoid & (u64(1) << r))) {
            m_comp[r] = 0xF;
            if (r + 1 > m_tempsMax) m_tempsMax = r + 1;
            return u16(r);
        }
    Err("the shader needs more than " + std::to_string(m_lim.temps) + " temporary registers");
    return 0;
}

// Takes the lowest register that neither a uniform nor another literal holds. Just past the limit
// it reports the error but still hands out a number of its own, so literals stay apart.
u16 Gen::TakeConstRegister() {
    for (u32 r = 0; r < m_constTaken.size(); ++r)
        if (!m_constTaken[r]) {
            m_constTaken[r] = 1;
            if (r >= m_lim.floatConsts)
                Err("the shader needs more than " + std::to_string(m_lim.floatConsts) + " constant registers");
            return u16(r);
        }
    Err("the shader needs more than " + std::to_string(m_lim.floatConsts) + " constant registers");
    return 0;
}

// [SECTION] Operands
void Gen::ConstOperand(const float* k, u32 width, HlslSrc* s) {
    s->type = HLSL_REG_CONST;
    // Compares bits and not values: 0.0 and -0.0 get separate places, and a NaN can find itself.
    auto find = [](const PoolReg& p, float v) -> int {
        for (u32 c = 0; c < p.filled; ++c)
            if (HlslFloatBits(p.v[c]) == HlslFloatBits(v)) return int(c);
        return -1;
    };
    // A register that already holds every value, read through a swizzle.
    for (const PoolReg& p : m_pool) {
        u8 swz[4];
        bool all = true;
        for (u32 i = 0; i < width && all; ++i) {
            int c = find(p, k[i]);
            all = c >= 0;
            swz[i] = u8(c < 0 ? 0 : c);
        }
        if (!all) continue;
        for (u32 i = width; i < 4; ++i) swz[i] = swz[width - 1];
        HlslSrc t = *s;
        std::memcpy(t.swz, swz, 4);
        t.num = p.reg;
        // With few swizzles the order found must also be readable. A register with (1, 2) holds
        // the values of (2, 1), but .yx is not in the list, so the search goes on.
        if (!FewSwizzles() || SwizzleOk(&t, MaskOf(width))) {
            *s = t;
            return;
        }
    }
    if (width == 1) {
        for (PoolReg& p : m_pool)
            if (p.filled < 4) {
                p.v[p.filled] = k[0];
                s->num = p.reg;
                // The count before the increment is the component just filled. A register with two
                // values takes the new one in z and is read as .zzzz, a form that every target
                // here can read.
                s->swz[0] = s->swz[1] = s->swz[2] = s->swz[3] = p.filled++;
                return;
            }
    }
    // A vector takes a new register even when others have room. Components it leaves free can be
    // filled by scalars later.
    PoolReg p = {{0, 0, 0, 0}, u8(width), TakeConstRegister()};
    for (u32 i = 0; i < width; ++i) p.v[i] = k[i];
    m_pool.push_back(p);
    s->num = p.reg;
    for (u32 i = 0; i < 4; ++i) s->swz[i] = u8(i < width ? i : width - 1);
}

void Gen::InputRegister(const HlslNode& n, HlslSrc* s) {
    for (const InputReg& r : m_inputs)
        if (r.key == n.aux) {
            s->type = r.type;
            s->num = r.num;
            return;
        }
    u8 usage = u8(n.aux >> 8), index = u8(n.aux);
    HlslSemantic sem{usage, index};
    InputReg r{n.aux, HLSL_REG_INPUT, 0, u8(m_t.pixel ? MaskOf(n.width) : 0xF)};
    u32 usageToken = 0x80000000u | usage | (u32(index) << 16);
    // Pixel position and face have a register type of their own, with numbers 0 and 1, and are
    // declared without a semantic.
    if (m_t.pixel && (usage == HLSL_VPOS || usage == HLSL_VFACE)) {
        if (Sm2()) Err("reading " + HlslSemanticName(sem) + " needs ps_3_0");
        r.type = HLSL_REG_MISCTYPE;
        r.num = usage == HLSL_VPOS ? 0 : 1;
        r.mask = usage == HLSL_VPOS ? 0x3 : 0xF;
        usageToken = 0x80000000u;
    } else if (m_t.pixel && Sm2()) {
        usageToken = 0x80000000u;
        // In model 2 pixel shaders the semantic fixes the register: TEXCOORD3 is t3 and COLOR1 is
        // v1. The declaration therefore carries no usage.
        if (usage == HLSL_TEXCOORD && index < 8) {
            r.type = HLSL_REG_TEXTURE;
            r.num = index;
        } else if (usage == HLSL_COLOR && index < 2) {
            r.num = index;
        } else {
            Err("a pixel shader input " + HlslSemanticName(sem) + " is not available; use TEXCOORD0-7 or COLOR0-1");
        }
    } else {
        // The remaining inputs are numbered in the order of first use. Only ordinary input
        // registers are counted, so reading the pixel position or face leaves no gap.
        u32 used = 0;
        for (const InputReg& o : m_inputs) used += o.type == HLSL_REG_INPUT ? 1 : 0;
        if (m_t.pixel && usage == HLSL_POSITION) Err("a pixel shader cannot read POSITION; use VPOS");
        if (used >= m_lim.inputs) Err("the shader reads more than " + std::to_string(m_lim.inputs) + " inputs");
        r.num = u16(used);
    }
    m_inputs.push_back(r);
    HlslDst d;
    d.type = r.type;
    d.num = r.num;
    d.mask = r.mask;
    // Goes to m_decl and not into the code, since an input can turn up in the middle of an
    // expansion.
    m_decl.push_back(HlslInstrToken(HLSL_OP_DCL, 2));
    m_decl.push_back(usageToken);
    m_decl.push_back(HlslDstToken(d));
    s->type = r.type;
    s->num = r.num;
}

// Builds the source operand for width components of a node. Literals, inputs and uniforms are read
// where they stand, other values from their temporary register. As a side effect, the first read
// of an input declares it, and a new literal enters the pool.
HlslSrc Gen::Operand(u32 node, u32 width) {
    u8 sel[4] = {0, 1, 2, 3};
    bool neg = false;
    u32 base = Resolve(node, sel, width, &neg);
    const HlslNode& n = m_nodes[base];
    HlslSrc s;
    if (n.op == HlslOp::Const) {
        // The swizzle is applied to the values themselves, so the pool receives them in the order
        // in which they are read.
        float k[4];
        for (u32 i = 0; i < width; ++i) k[i] = n.k[sel[i]];
        ConstOperand(k, width, &s);
    } else {
        for (u32 i = 0; i < 4; ++i) s.swz[i] = sel[i < width ? i : width - 1];
        if (n.op == HlslOp::Input) {
            InputRegister(n, &s);
        } else if (n.op == HlslOp::Uniform) {
            s.type = HLSL_REG_CONST;
            s.num = u16(m_ir.Uniforms()[n.aux].reg + n.offset);
        } else {
            s.num = m_reg[base] < 0 ? 0 : u16(m_reg[base]);
            // A scalar may sit in any component, so its swizzle is moved there: with offset 2,
            // .xxxx becomes .zzzz. Vectors have offset 0.
            for (u32 k = 0; k < 4; ++k) s.swz[k] = u8(s.swz[k] + m_off[base]);
        }
    }
    if (neg) s.mod = HLSL_SRC_NEG;
    return s;
}

bool Gen::SwizzleOk(HlslSrc* s, u8 need) const {
    if (!FewSwizzles()) return true;
    for (const u8* p : kPs20Swizzles)
        if (std::memcmp(p, s->swz, 4) == 0) return true;
    // No exact match, so try a pattern that agrees in the needed components. With need 0x3, .xyyy
    // differs from .xyzw only where nothing is read and is changed to .xyzw.
    for (const u8* p : kPs20Swizzles) {
        bool fits = true;
        for (u32 c = 0; c < 4 && fits; ++c) fits = !(need & (1u << c)) || p[c] == s->swz[c];
        if (fits) {
            std::memcpy(s->swz, p, 4);
            return true;
        }
    }
    return false;
}

HlslSrc Gen::Materialize(HlslSrc s, u8 mask) {
    u16 r = Scratch();
    HlslSrc probe = s;
    if (SwizzleOk(&probe, mask)) {
        HlslDst d = TempDst(r, mask);
        Raw(HLSL_OP_MOV, &d, &probe, 1);
    } else {
        // One mov cannot read this order, so each component is copied alone. For .yx, .yyyy goes
        // into x and .xxxx into y.
        for (u32 c = 0; c < 4; ++c) {
            if (!(mask & (1u << c))) continue;
            HlslDst d = TempDst(r, u8(1u << c));
            HlslSrc one = Rep(s, c);
            Raw(HLSL_OP_MOV, &d, &one, 1);
        }
    }
    return TempSrc(r);
}

// [SECTION] Instructions
void Gen::Raw(u32 opcode, const HlslDst* d, const HlslSrc* srcs, u32 n, u32 control) {
    // The length leaves out the instruction word itself. A relative source adds one word, which
    // names the index register and stands right after the source.
    u32 words = (d ? 1 : 0) + n;
    for (u32 i = 0; i < n; ++i) words += srcs[i].relative ? 1 : 0;
    m_body.push_back(HlslInstrToken(opcode, words, control));
    if (d) m_body.push_back(HlslDstToken(*d));
    for (u32 i = 0; i < n; ++i) {
        m_body.push_back(HlslSrcToken(srcs[i]));
        if (srcs[i].relative) {
            HlslSrc a;
            a.type = srcs[i].relType;
            a.swz[0] = a.swz[1] = a.swz[2] = a.swz[3] = 0;
            m_body.push_back(HlslSrcToken(a) & ~0x0F000000u);
        }
    }
    // A kill takes a texture slot and not an arithmetic one.
    if (opcode == HLSL_OP_TEX || opcode == HLSL_OP_TEXLDL || opcode == HLSL_OP_TEXKILL) {
        ++m_tex;
        return;
    }
    // This counts slots and not instructions: sincos fills 8 and pow 3. Declarations and
    // definitions do not pass through here and cost nothing.
    m_arith += opcode == HLSL_OP_SINCOS ? 8 : opcode == HLSL_OP_POW ? 3 : 1;
}

void Gen::Inst(u32 opcode, HlslDst d, HlslSrc* srcs, u32 n, u32 control, const u8* need) {
    // Swizzles come first. An operand copied here becomes a temporary and no longer counts in the
    // constant check below.
    for (u32 i = 0; i < n; ++i) {
        u8 mask = need ? need[i] : d.mask;
        if (!SwizzleOk(&srcs[i], mask)) srcs[i] = Materialize(srcs[i], mask);
    }
    if (Sm2() && opcode != HLSL_OP_SINCOS) {
        // One constant register an instruction.
        i32 first = -1;
        // The first constant stays, and one from a different register is copied to a temporary.
        // Two reads of the same register are allowed, so packing literals together saves moves.
        // sincos is exempt because its two constant sources belong to the instruction.
        for (u32 i = 0; i < n; ++i) {
            if (srcs[i].type != HLSL_REG_CONST || srcs[i].relative) continue;
            if (first < 0) first = srcs[i].num;
            else if (srcs[i].num != u32(first)) srcs[i] = Materialize(srcs[i], need ? need[i] : d.mask);
        }
    }
    Raw(opcode, &d, srcs, n, control);
}

// [SECTION] Nodes
void Gen::Flow(u32 i) {
    const HlslNode& n = m_nodes[i];
    if (Sm2()) {
        Err("flow control needs shader model 3");
        return;
    }
    // Compares a scalar with 0 for "not equal", so a nonzero value counts as true. Model 3 has
    // neither the swizzle nor the constant limit that Inst deals with, so Raw will do.
    auto compare = [&](u32 opcode) {
        HlslSrc s[2] = {Rep(Operand(n.args[0], 1), 0), ConstSrc(0.0f)};
        Raw(opcode, nullptr, s, 2, HLSL_COMPARE_NE);
    };
    switch (n.op) {
    case HlslOp::Write: {
        const u32 var = n.args[0];
        if (m_reg[var] < 0) break;
        HlslSrc s = Operand(n.args[1], n.width);
        // The mask moves to the variable's component: a scalar kept in z is written with 0x1 << 2
        // = 0x4.
        Inst(HLSL_OP_MOV, TempDst(u16(m_reg[var]), u8(MaskOf(n.width) << m_off[var])), &s, 1);
        break;
    }
    case HlslOp::LoopBegin: {
        // A loop with a counter runs as loop aL, i#: uniforms indexed by the
        // counter read c[aL + n]. Others repeat (rep i#).
        const bool counted = n.nargs == 1;
        // Kept for two uses: choosing the matching end instruction, and telling UniformRel whether
        // aL is its index.
        m_loops.push_back(counted ? n.args[0] : ~0u);
        if (m_loops.size() > 4) Err("loops are nested more than 4 deep");
        // A plain repeat has start 0 and step 1, so repeats with equal counts share one register.
        const std::array<i32, 3> value = {i32(n.aux), counted ? i32(n.k[0]) : 0, counted ? i32(n.k[1]) : 1};
        u32 reg = 0;
        while (reg < m_intConsts.size() && m_intConsts[reg] != value) ++reg;
        if (reg == m_intConsts.size()) m_intConsts.push_back(value);
        if (reg >= 16) Err("the shader's loops need more than 16 integer constant registers");
        // loop names aL first and the integer register second. rep takes the integer register
        // alone, hence the pointer to s[1].
        HlslSrc s[2];
        s[1].type = HLSL_REG_CONSTINT;
        s[1].num = u16(reg);
        if (counted) {
            s[0].type = HLSL_REG_LOOP;
            Raw(HLSL_OP_LOOP, nullptr, s, 2);
        } else {
            Raw(HLSL_OP_REP, nullptr, &s[1], 1);
        }
        break;
    }
    case HlslOp::LoopEnd:
        if (m_loops.empty()) break;
        Raw(m_loops.back() == ~0u ? HLSL_OP_ENDREP : HLSL_OP_ENDLOOP, nullptr, nullptr, 0);
        m_loops.pop_back();
        break;
    case HlslOp::Break: Raw(HLSL_OP_BREAK, nullptr, nullptr, 0); break;
    case HlslOp::BreakIf: compare(HLSL_OP_BREAKC); break;
    case HlslOp::IfBegin: compare(HLSL_OP_IFC); break;
    case HlslOp::Else: Raw(HLSL_OP_ELSE, nullptr, nullptr, 0); break;
    case HlslOp::IfEnd: Raw(HLSL_OP_ENDIF, nullptr, nullptr, 0); break;
    default: break;
    }
}

// Emits one live node: first it settles where the result goes, then the switch expands the
// operation. It relies on the arguments standing earlier in the list, so that their registers are
// already filled.
void Gen::Node(u32 i) {
    const HlslNode& n = m_nodes[i];
    m_line = n.line;
    if (HlslIsFlow(n.op)) {
        Flow(i);
        return;
    }
    const u32 w = n.width;
    u16 r = 0;
    u8 off = 0;  // the component a scalar result goes to
    if (w == 1 && m_place[i] == ~0u && n.op != HlslOp::Kill) {
        m_reg[i] = r = AllocScalar(&off);
        m_off[i] = off;
    }
    const u8 mask = u8(MaskOf(w) << off);
    u8 placeMask = mask;  // where a Dot's result goes
    if (w == 1 && m_place[i] == ~0u && n.op != HlslOp::Kill) {
    } else if (m_place[i] != ~0u) {
        const u32 target = m_place[i] >> 2;
        // The first placed dot product reserves the register for the Construct that comes later.
        if (m_reg[target] < 0) m_reg[target] = AllocTemp();
        r = u16(m_reg[target]);
        placeMask = u8(1u << (m_place[i] & 3));
    } else if (n.op == HlslOp::Construct && m_reg[i] >= 0) {
        // Reserved by a dot product emitted earlier. A new register would lose its result.
        r = u16(m_reg[i]);
    } else if (n.op != HlslOp::Kill) {
        m_reg[i] = r = AllocTemp();
    }
    HlslDst d = TempDst(r, mask);
    auto binary = [&](u32 opcode) {
        HlslSrc s[2] = {Operand(n.args[0], w), Operand(n.args[1], w)};
        Inst(opcode, d, s, 2);
    };
    // rcp, rsq, exp, log and pow work on one value, so a vector takes one instruction per
    // component. Each repeats its source component in all places and writes a single one. off is
    // nonzero only for a scalar.
    auto perComponent = [&](u32 opcode, u32 nsrc) {
        for (u32 c = 0; c < w; ++c) {
            HlslSrc s[2];
            for (u32 k = 0; k < nsrc; ++k) s[k] = Rep(Operand(n.args[k], w), c);
            Inst(opcode, TempDst(r, u8(1u << (c + off))), s, nsrc);
        }
    };
    switch (n.op) {
    case HlslOp::Add: binary(HLSL_OP_ADD); break;
    case HlslOp::Mul: binary(HLSL_OP_MUL); break;
    case HlslOp::Min: binary(HLSL_OP_MIN); break;
    case HlslOp::Max: binary(HLSL_OP_MAX); break;
    case HlslOp::Mad: {
        HlslSrc s[3] = {Operand(n.args[0], w), Operand(n.args[1], w), Operand(n.args[2], w)};
        Inst(HLSL_OP_MAD, d, s, 3);
        break;
    }
    case HlslOp::Rcp: perComponent(HLSL_OP_RCP, 1); break;
    case HlslOp::Rsq: perComponent(HLSL_OP_RSQ, 1); break;
    case HlslOp::Exp2: perComponent(HLSL_OP_EXP, 1); break;
    case HlslOp::Log2: perComponent(HLSL_OP_LOG, 1); break;
    case HlslOp::Pow: perComponent(HLSL_OP_POW, 2); break;
    case HlslOp::Abs: {
        HlslSrc s = Operand(n.args[0], w);
        Inst(HLSL_OP_ABS, d, &s, 1);
        break;
    }
    case HlslOp::Var: break;  // its register only
    case HlslOp::Copy: {
        HlslSrc s = Operand(n.args[0], w);
        Inst(HLSL_OP_MOV, d, &s, 1);
        break;
    }
    case HlslOp::Frac: {
        HlslSrc s = Operand(n.args[0], w);
        Inst(HLSL_OP_FRC, d, &s, 1);
        break;
    }
    case HlslOp::Sat: {
        HlslSrc s = Operand(n.args[0], w);
        // For model 2 vertex shaders the value is clamped in two steps, max with 0 and then min
        // with 1, because the saturate modifier is not available there.
        if (m_t.pixel || m_t.major >= 3) {
            HlslDst sat = d;
            sat.mod = HLSL_DST_SAT;
            Inst(HLSL_OP_MOV, sat, &s, 1);
        } else {
            HlslSrc a[2] = {s, ConstSrc(0.0f)};
            Inst(HLSL_OP_MAX, d, a, 2);
            HlslSrc b[2] = {TempSrc(r), ConstSrc(1.0f)};
            Inst(HLSL_OP_MIN, d, b, 2);
        }
        break;
    }
    case HlslOp::Sin:
    case HlslOp::Cos: {
        // Into -pi..pi first: frac(x / 2pi + 0.5) * 2pi - pi.
        u16 t = Scratch();
        // 0.5 / kPi is 1 / 2pi. For x = 2pi the sum is 1.5 and its fraction 0.5, and 0.5 * 2pi -
        // pi gives 0, the same angle.
        HlslSrc a[3] = {Operand(n.args[0], w), ConstSrc(0.5f / kPi), ConstSrc(0.5f)};
        Inst(HLSL_OP_MAD, TempDst(t, mask), a, 3);
        HlslSrc f = TempSrc(t);
        Inst(HLSL_OP_FRC, TempDst(t, mask), &f, 1);
        HlslSrc b[3] = {TempSrc(t), ConstSrc(2 * kPi), ConstSrc(-kPi)};
        Inst(HLSL_OP_MAD, TempDst(t, mask), b, 3);
        u16 sc = Scratch();
        // sincos puts the cosine in x and the sine in y. It writes to a scratch register for that
        // reason, and the result is then moved to its own component.
        const u32 part = n.op == HlslOp::Cos ? 0 : 1;
        for (u32 c = 0; c < w; ++c) {
            HlslSrc s[3] = {Rep(TempSrc(t), c + off)};
            u32 ns = 1;
            // In model 2 the instruction takes two registers of coefficients as further sources.
            // Model 3 takes the angle alone.
            if (Sm2()) {
                const float k1[4] = {-1.5500992e-006f, -2.1701389e-005f, 0.0026041667f, 0.00026041668f};
                const float k2[4] = {-0.020833334f, -0.12500000f, 1.0f, 0.50000000f};
                ConstOperand(k1, 4, &s[1]);
                ConstOperand(k2, 4, &s[2]);
                ns = 3;
            }
            Inst(HLSL_OP_SINCOS, TempDst(sc, u8(1u << part)), s, ns);
            HlslSrc m = Rep(TempSrc(sc), part);
            Inst(HLSL_OP_MOV, TempDst(r, u8(1u << (c + off))), &m, 1);
        }
        break;
    }
    case HlslOp::Lt:
    case HlslOp::Ge:
        // Vertex shaders have slt and sge. Pixel shaders go by the sign: t = a - b, and cmp takes
        // its second operand where t >= 0 and its third elsewhere. For 2 < 5, t is -3 and Lt gives
        // 1.
        if (!m_t.pixel) {
            binary(n.op == HlslOp::Lt ? HLSL_OP_SLT : HLSL_OP_SGE);
        } else {
            u16 t = Scratch();
            HlslSrc a[2] = {Operand(n.args[0], w), Negated(Operand(n.args[1], w))};
            Inst(HLSL_OP_ADD, TempDst(t, mask), a, 2);
            float one = 1.0f, zero = 0.0f;
            HlslSrc b[3] = {TempSrc(t), ConstSrc(n.op == HlslOp::Lt ? zero : one), ConstSrc(n.op == HlslOp::Lt ? one : zero)};
            Inst(HLSL_OP_CMP, d, b, 3);
        }
        break;
    case HlslOp::Select:
        // args[0] is the condition, args[1] the value if it holds and args[2] the value if not.
        // cmp tests for >= 0, so the condition is negated: 1 becomes -1 and picks args[1], 0 picks
        // args[2]. The vertex form computes cond * (a - b) + b, which picks one side only if the
        // condition is exactly 0 or 1.
        if (m_t.pixel) {
            HlslSrc s[3] = {Negated(Operand(n.args[0], w)), Operand(n.args[2], w), Operand(n.args[1], w)};
            Inst(HLSL_OP_CMP, d, s, 3);
        } else {
            u16 t = Scratch();
            HlslSrc a[2] = {Operand(n.args[1], w), Negated(Operand(n.args[2], w))};
            Inst(HLSL_OP_ADD, TempDst(t, mask), a, 2);
            HlslSrc b[3] = {Operand(n.args[0], w), TempSrc(t), Operand(n.args[2], w)};
            Inst(HLSL_OP_MAD, d, b, 3);
        }
        break;
    case HlslOp::Dot: {
        const u32 len = u32(n.k[0]);
        HlslSrc a = Operand(n.args[0], len), b = Operand(n.args[1], len);
        if (len >= 3) {
            HlslSrc s[2] = {a, b};
            // The write mask has one bit, but len components are read, and the swizzle must be
            // legal for all of them.
            const u8 need[2] = {MaskOf(len), MaskOf(len)};
            Inst(len == 3 ? HLSL_OP_DP3 : HLSL_OP_DP4, TempDst(r, placeMask), s, 2, 0, need);
        } else {
            // Two components take a mul for a.x * b.x and a mad that adds a.y * b.y.
            HlslSrc s[2] = {Rep(a, 0), Rep(b, 0)};
            Inst(HLSL_OP_MUL, TempDst(r, placeMask), s, 2);
            // Finds the component that holds the first product, so that the mad can read it back.
            // placeMask has one bit set.
            u32 c = 0;
            while (!(placeMask & (1u << c))) ++c;
            HlslSrc t[3] = {Rep(a, 1), Rep(b, 1), Rep(TempSrc(r), c)};
            Inst(HLSL_OP_MAD, TempDst(r, placeMask), t, 3);
        }
        break;
    }
    case HlslOp::Cross: {
        // a.yzx * b.zxy - a.zxy * b.yzx
        HlslSrc a = Operand(n.args[0], 3), b = Operand(n.args[1], 3);
        // Applies the order on top of the operand's own swizzle. The fourth place repeats the
        // third and is not read, since the write masks are 7.
        auto perm = [](HlslSrc s, u8 x, u8 y, u8 z) {
            HlslSrc o = s;
            o.swz[0] = s.swz[x], o.swz[1] = s.swz[y], o.swz[2] = s.swz[z], o.swz[3] = s.swz[z];
            return o;
        };
        // The subtracted product goes to scratch first. The result register is written by the last
        // instruction alone, so it may be the one that held a or b.
        u16 t = Scratch();
        HlslSrc s1[2] = {perm(a, 2, 0, 1), perm(b, 1, 2, 0)};
        Inst(HLSL_OP_MUL, TempDst(t, 7), s1, 2);
        HlslSrc s2[3] = {perm(a, 1, 2, 0), perm(b, 2, 0, 1), Negated(TempSrc(t))};
        Inst(HLSL_OP_MAD, TempDst(r, 7), s2, 3);
        break;
    }
    case HlslOp::Construct: {
        u32 at = 0;
        for (u32 p = 0; p < n.nargs; ++p) {
            u32 pw = m_nodes[n.args[p]].width;
            if (m_place[n.args[p]] == (i << 2 | at)) {  // already there
                at += pw;
                continue;
            }
            HlslSrc s = Operand(n.args[p], pw);
            HlslSrc shifted = s;
            // A mov reads place c for component c, so the swizzle is shifted by at. A
            // two-component part bound for zw turns from .xyyy into .xxxy.
            for (u32 c = 0; c < 4; ++c) shifted.swz[c] = s.swz[c < at ? 0 : c - at < pw ? c - at : pw - 1];
            u8 m = u8(MaskOf(pw) << at);
            if (SwizzleOk(&shifted, m)) {
                Inst(HLSL_OP_MOV, TempDst(r, m), &shifted, 1);
            } else {
                // Some shifted orders cannot be read with few swizzles, and .xxxy for zw is one of
                // them. The part is then copied one component at a time.
                for (u32 c = 0; c < pw; ++c) {
                    HlslSrc one = Rep(s, c);
                    Inst(HLSL_OP_MOV, TempDst(r, u8(1u << (at + c))), &one, 1);
                }
            }
            at += pw;
        }
        break;
    }
    case HlslOp::UniformRel: {
        u8 sel[4] = {0, 1, 2, 3};
        bool neg = false;
        // aL belongs to the innermost open loop, so only that loop's counter can be read through
        // it, and only without a negation. A swizzle on the index does no harm, as Resolve looks
        // through it.
        if (!m_loops.empty() && m_loops.back() != ~0u && Resolve(n.args[0], sel, 1, &neg) == m_loops.back() && !neg) {
            HlslSrc c;
            c.type = HLSL_REG_CONST;
            c.num = u16(m_ir.Uniforms()[n.aux].reg + n.offset);
            c.relative = true;
            c.relType = HLSL_REG_LOOP;
            for (u32 k = 0; k < 4; ++k) c.swz[k] = u8(k < w ? k : w - 1);
            Inst(HLSL_OP_MOV, d, &c, 1);
            break;
        }
        if (m_t.pixel) {
            Err("indexing a uniform array by a computed value needs a vertex shader");
            break;
        }
        HlslDst a;
        a.type = HLSL_REG_ADDR;
        a.mask = 1;
        HlslSrc idx = Rep(Operand(n.args[0], 1), 0);
        Inst(HLSL_OP_MOVA, a, &idx, 1);
        HlslSrc c;
        c.type = HLSL_REG_CONST;
        c.num = u16(m_ir.Uniforms()[n.aux].reg + n.offset);
        c.relative = true;
        for (u32 k = 0; k < 4; ++k) c.swz[k] = u8(k < w ? k : w - 1);
        Inst(HLSL_OP_MOV, d, &c, 1);
        break;
    }
    case HlslOp::Tex: {
        const HlslSampler& smp = m_ir.Samplers()[n.aux];
        // A plain fetch needs two coordinates for a 2D texture and three for a cube or volume. The
        // other kinds also read w, as divisor, bias or level, so they take four.
        const u32 cw = n.tex == HlslTexKind::Plain ? (smp.type == HlslSamplerType::Tex2D ? 2 : 3) : 4;
        if (!m_t.pixel && (m_t.major < 3 || n.tex != HlslTexKind::Lod)) {
            Err(m_t.major < 3 ? "texture sampling in a vertex shader needs vs_3_0"
                              : "a vertex shader samples textures with tex2Dlod / texCUBElod only");
            break;
        }
        if (n.tex == HlslTexKind::Lod && m_t.major < 3) {
            Err("sampling at a given level (tex2Dlod) needs shader model 3");
            break;
        }
        HlslSrc c = Operand(n.args[0], cw);
        // The coordinates must come unmodified and in plain order, from a temporary or from an
        // input register that the model lets a fetch read. Other operands are copied to a scratch
        // register first.
        bool direct = c.mod == HLSL_SRC_NONE &&
                      (c.type == HLSL_REG_TEMP || (Ps20() && c.type == HLSL_REG_TEXTURE) ||
                       (m_t.major >= 3 && c.type == HLSL_REG_INPUT));
        for (u32 k = 0; k < cw && direct; ++k) direct = c.swz[k] == k;
        if (!direct) c = Materialize(c, MaskOf(cw));
        // Operand repeats the last component, which gives .xyyy for a 2D fetch. The plain order is
        // put back, which alters only places beyond the cw coordinates.
        for (u32 k = 0; k < 4; ++k) c.swz[k] = u8(k);
        HlslSrc s[2] = {c};
        s[1].type = HLSL_REG_SAMPLER;
        s[1].num = u16(smp.reg);
        HlslDst full = TempDst(r, 0xF);
        const u8 need[2] = {0xF, 0xF};
        if (n.tex == HlslTexKind::Lod) Inst(HLSL_OP_TEXLDL, full, s, 2, 0, need);
        else
            Inst(HLSL_OP_TEX, full, s, 2,
                 n.tex == HlslTexKind::Proj ? HLSL_TEXLD_PROJECT : n.tex == HlslTexKind::Bias ? HLSL_TEXLD_BIAS : 0, need);
        break;
    }
    case HlslOp::Ddx:
    case HlslOp::Ddy: {
        if (!m_t.pixel || m_t.major < 3) {
            Err("ddx and ddy need ps_3_0");
            break;
        }
        HlslSrc s = Operand(n.args[0], w);
        Inst(n.op == HlslOp::Ddx ? HLSL_OP_DSX : HLSL_OP_DSY, d, &s, 1);
        break;
    }
    case HlslOp::Kill: {
        if (!m_t.pixel) {
            Err("clip is for pixel shaders");
            break;
        }
        HlslSrc s = Operand(n.args[0], w);
        // Every component carries a value (the last one repeated), since
        // ps_2_0 tests three components and later models four.
        for (u32 k = w; k < 4; ++k) s.swz[k] = s.swz[w - 1];
        HlslSrc probe = s;
        // texkill takes its operand as a destination word, which has room for neither swizzle nor
        // sign, so the value must stand in a temporary in plain order.
        if (s.type != HLSL_REG_TEMP || s.mod != HLSL_SRC_NONE || !(probe.swz[0] == 0 && probe.swz[1] == 1 &&
                                                                   probe.swz[2] == 2 && probe.swz[3] == 3))
            s = Materialize(s, 0xF);
        HlslDst kd;
        kd.type = s.type;
        kd.num = s.num;
        kd.mask = 0xF;
        Raw(HLSL_OP_TEXKILL, &kd, nullptr, 0);
        break;
    }
    default:
        Err("internal: an operation without code");
        break;
    }
}

// [SECTION] Outputs and the run
void Gen::Outputs() {
    // Copies the results to output registers after all nodes. w is the number of components at
    // hand and need the number the register must get: surplus ones are cut off and missing ones
    // filled in. The two flags record whether the output that each stage requires was written.
    bool position = false, color = false;
    u32 outputsUsed = 0;
    for (const HlslOutput& o : m_ir.Outputs()) {
        const HlslNode& v = m_nodes[o.value];
        m_line = v.line;
        u32 w = v.width;
        HlslDst d;
        u32 need = w;  // components the register must receive
        const u8 usage = o.semantic.usage, index = o.semantic.index;
        const std::string name = HlslSemanticName(o.semantic);
        if (m_t.pixel) {
            if (usage == HLSL_COLOR && index < 4) {
                d.type = HLSL_REG_COLOROUT;
                d.num = index;
                // A colour is written in full, so a result of three components gets 1 as its
                // fourth below.
                need = 4;
                color = color || index == 0;
            } else if (usage == HLSL_DEPTH && index == 0) {
                d.type = HLSL_REG_DEPTHOUT;
                need = 1;
                w = 1;
            } else {
                Err("a pixel shader cannot write " + name);
                continue;
            }
        } else if (m_t.major < 3) {
            if (usage == HLSL_POSITION && index == 0) {
                d.type = HLSL_REG_RASTOUT;
                need = 4;
                position = true;
            } else if (usage == HLSL_COLOR && index < 2) {
                d.type = HLSL_REG_ATTROUT;
                d.num = index;
            } else if (usage == HLSL_TEXCOORD && index < 8) {
                d.type = HLSL_REG_TEXCRDOUT;
                d.num = index;
            } else if ((usage == HLSL_FOG || usage == HLSL_PSIZE) && index == 0) {
                // Position, fog and point size share this register type, as numbers 0, 1 and 2.
                d.type = HLSL_REG_RASTOUT;
                d.num = usage == HLSL_FOG ? 1 : 2;
                w = need = 1;
            } else {
                Err("vs_2_0 has no output for " + name);
                continue;
            }
        } else {
            if (outputsUsed >= 12) {
                Err("the shader writes more than 12 outputs");
                continue;
            }
            // Model 3 outputs have no fixed meaning. They are numbered as they come, and the
            // declaration says which semantic each one carries.
            d.type = HLSL_REG_OUTPUT;
            d.num = u16(outputsUsed++);
            if (usage == HLSL_POSITION && index == 0) position = true, need = 4;
            if ((usage == HLSL_FOG || usage == HLSL_PSIZE) && index == 0) w = need = 1;
            HlslDst decl = d;
            decl.mask = MaskOf(need > w ? need : w);
            m_decl.push_back(HlslInstrToken(HLSL_OP_DCL, 2));
            m_decl.push_back(0x80000000u | usage | (u32(index) << 16));
            m_decl.push_back(HlslDstToken(decl));
        }
        if (w > need) w = need;
        HlslSrc s = Operand(o.value, w);
        if (w < need) {
            // Missing components: 0, and 1 in w.
            u16 t = Scratch();
            Inst(HLSL_OP_MOV, TempDst(t, MaskOf(w)), &s, 1);
            const float fill[4] = {0, 0, 0, 1};
            HlslSrc f;
            ConstOperand(fill, 4, &f);
            // Writes only the missing part: for w = 3 and need = 4 the mask is 0xF & ~0x7 = 0x8,
            // so just the 1 is copied.
            Inst(HLSL_OP_MOV, TempDst(t, u8(MaskOf(need) & ~MaskOf(w))), &f, 1);
            s = TempSrc(t);
            w = need;
        }
        d.mask = MaskOf(w);
        if (d.type == HLSL_REG_DEPTHOUT) s = Rep(s, 0);
        Inst(HLSL_OP_MOV, d, &s, 1);
    }
    m_line = m_ir.Line();
    if (!m_t.pixel && !position) Err("the vertex shader does not write POSITION");
    if (m_t.pixel && !color) Err("the pixel shader does not write COLOR0");
}

bool Gen::Run(std::vector<u32>* out, HlslCodeStats* stats) {
    if (m_ir.Failed()) return false;
    m_line = m_ir.Line();
    Analyse();
    AssignRegisters();
    m_reg.assign(m_nodes.size(), -1);
    m_off.assign(m_nodes.size(), 0);
    for (u32 i = 1; i < m_nodes.size(); ++i) {
        const HlslNode& n = m_nodes[i];
        if (!m_live[i] || IsLeaf(n.op) || IsVirtual(n.op)) continue;
        // Every expansion except these reads its arguments before it writes
        // its result (or writes only scratch registers first), so the result
        // can reuse a dying argument's register. A Construct writes part by
        // part, and placed dot products write into another node's register.
        const bool reuse = n.op != HlslOp::Construct && n.op != HlslOp::Kill && !HlslIsFlow(n.op) && m_place[i] == ~0u;
        std::vector<u32> dying;
        u64 dyingRegs = 0;
        for (u32 a = 0; a < n.nargs; ++a) {
            u8 sel[4] = {0, 1, 2, 3};
            bool neg = false;
            u32 b = Resolve(n.args[a], sel, 1, &neg);
            // An argument used twice, as in x * x, is listed once, so that its register is not
            // freed twice.
            if (m_lastUse[b] == i && m_reg[b] >= 0 && std::find(dying.begin(), dying.end(), b) == dying.end()) {
                dying.push_back(b);
                dyingRegs |= u64(1) << m_reg[b];
            }
        }
        if (reuse) {
            // Freed before Node runs, so that the result can land on a dying argument. m_dying
            // then keeps scratch registers off it.
            for (u32 b : dying) FreeValue(b);
            m_dying = dyingRegs;
        }
        Node(i);
        m_dying = 0;
        // The register belongs to the Construct. Without this, the placed product would be freed
        // as a value of its own when the Construct reads it.
        if (m_place[i] != ~0u) m_reg[i] = -1;
        for (u16 s : m_scratch) FreeTemp(s);
        m_scratch.clear();
        // Such a node may write before it has read everything, so its arguments keep their
        // registers until it is complete.
        if (!reuse)
            for (u32 b : dying) FreeValue(b);
        for (u32 b : m_freeAt[i]) FreeValue(b);
    }
    Outputs();
    m_scratch.clear();
    if (m_arith > m_lim.slots)
        Err("the shader needs " + std::to_string(m_arith) + " arithmetic instruction slots; the model has " +
            std::to_string(m_lim.slots));
    if (m_t.pixel && Sm2() && m_tex > m_lim.texSlots)
        Err("the shader needs " + std::to_string(m_tex) + " texture instruction slots; the model has " +
            std::to_string(m_lim.texSlots));
    // *out has not been touched yet, so a failure up to here leaves the caller's tokens as they
    // were. Later failures below may clear them.
    if (m_ir.Failed()) return false;

    // Definitions of the literal values.
    for (const PoolReg& p : m_pool) {
        HlslDst d;
        d.type = HLSL_REG_CONST;
        d.num = p.reg;
        // Five words follow: the register and four values. Components that were not filled are
        // defined as 0.
        m_defs.push_back(HlslInstrToken(HLSL_OP_DEF, 5));
        m_defs.push_back(HlslDstToken(d));
        for (u32 c = 0; c < 4; ++c) m_defs.push_back(HlslFloatBits(c < p.filled ? p.v[c] : 0.0f));
    }
    // The position in m_intConsts is the register number that Flow wrote into the code. defi takes
    // four integers, so a 0 follows the three.
    for (u32 r = 0; r < m_intConsts.size(); ++r) {
        HlslDst d;
        d.type = HLSL_REG_CONSTINT;
        d.num = u16(r);
        m_defs.push_back(HlslInstrToken(HLSL_OP_DEFI, 5));
        m_defs.push_back(HlslDstToken(d));
        for (i32 v : m_intConsts[r]) m_defs.push_back(u32(v));
        m_defs.push_back(0);
    }
    // Sampler declarations.
    for (const HlslSampler& s : m_ir.Samplers()) {
        if (!s.used) continue;
        // The Direct3D texture type codes for cube, volume and 2D, stored from bit 27 up.
        u32 type = s.type == HlslSamplerType::Cube ? 3 : s.type == HlslSamplerType::Volume ? 4 : 2;
        HlslDst d;
        d.type = HLSL_REG_SAMPLER;
        d.num = u16(s.reg);
        m_decl.push_back(HlslInstrToken(HLSL_OP_DCL, 2));
        m_decl.push_back(0x80000000u | (type << 27));
        m_decl.push_back(HlslDstToken(d));
    }
    // The constant table.
    std::vector<HlslCtabConstant> table;
    for (const HlslUniform& u : m_ir.Uniforms()) {
        if (!u.used) continue;
        HlslCtabConstant c;
        c.name = u.name;
        c.registerIndex = u16(u.reg);
        c.registerCount = u.registerCount;
        c.type.cls = u16(u.cls);
        c.type.type = u16(u.base);
        c.type.rows = u.rows;
        c.type.columns = u.columns;
        // An element count of 0 is entered in the table as 1.
        c.type.elements = u16(u.elements ? u.elements : 1);
        for (const HlslUniformMember& m : u.members) {
            HlslCtabType t;
            t.cls = u16(m.cls);
            t.type = u16(m.base);
            t.rows = m.rows;
            t.columns = m.columns;
            t.elements = u16(m.elements ? m.elements : 1);
            c.type.members.push_back(t);
            c.type.memberNames.push_back(m.name);
        }
        // Defaults are passed on only if they cover the registers exactly, four values each,
        // because the table holds no separate length for them.
        if (u.defaults.size() == size_t(u.registerCount) * 4) c.defaults = u.defaults;
        table.push_back(c);
    }
    for (const HlslSampler& s : m_ir.Samplers()) {
        if (!s.used) continue;
        HlslCtabConstant c;
        c.name = s.name;
        c.registerSet = HLSL_RS_SAMPLER;
        c.registerIndex = u16(s.reg);
        c.type.cls = u16(HlslClass::Object);
        c.type.type = s.type == HlslSamplerType::Cube ? HLSL_PT_SAMPLERCUBE
                      : s.type == HlslSamplerType::Volume ? HLSL_PT_SAMPLER3D
                                                          : HLSL_PT_SAMPLER2D;
        table.push_back(c);
    }
    const u32 version = HlslVersionToken(m_t.pixel, m_t.major, m_t.minor);
    std::vector<u32> ctab = HlslWriteConstantTable(table, version, m_t.Name(), "Zentorix shader compiler");
    // The first word is the comment token, so size - 1 is the length that it carries. That field
    // has 15 bits, 16 to 30, hence 0x7FFF.
    if (ctab.size() - 1 > 0x7FFF) {
        Err("the constant table is too large");
        return false;
    }
    // The order matters: version, constant table, definitions, declarations, code and end token.
    // Registers are thus defined and declared before the code that reads them.
    out->clear();
    out->push_back(version);
    out->insert(out->end(), ctab.begin(), ctab.end());
    out->insert(out->end(), m_defs.begin(), m_defs.end());
    out->insert(out->end(), m_decl.begin(), m_decl.end());
    out->insert(out->end(), m_body.begin(), m_body.end());
    out->push_back(HLSL_OP_END);

    // The result must read back.
    const MOJOSHADER_parseData* pd =
        MOJOSHADER_parse("glsl", "main", reinterpret_cast<const unsigned char*>(out->data()), unsigned(out->size() * 4),
                         nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr);
    // The parser may return no data or data with errors, and both count as failure. The error text
    // is copied into a string before the data that owns it is released.
    if (!pd || pd->error_count > 0) {
        Err(std::string("internal: the bytecode does not read back: ") +
            (pd && pd->error_count ? pd->errors[0].error : "no result"));
        if (pd) MOJOSHADER_freeParseData(pd);
        out->clear();
        return false;
    }
    MOJOSHADER_freeParseData(pd);
    if (stats) {
        stats->arithmetic = m_arith;
        stats->texture = m_tex;
        stats->temps = m_tempsMax;
        u32 consts = 0;
        // Entries are 0 or 1, so the sum is the number of registers held by uniforms and literals
        // together.
        for (u8 t : m_constTaken) consts += t;
        stats->consts = consts;
    }
    return true;
}

}  // namespace

// [SECTION] Interface
bool HlslGenerate(HlslIr& ir, const HlslTarget& target, std::vector<u32>* tokens, HlslCodeStats* stats) {
    Gen gen(ir, target);
    return gen.Run(tokens, stats);
}
