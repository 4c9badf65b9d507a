// Sections:
// [SECTION] Buffers
// [SECTION] The model
// [SECTION] Constant values of expressions
// [SECTION] The effect
// [SECTION] Building
// [SECTION] Applying
// [SECTION] Reading files for FxCreateEffectFromFile
#include "Port/D3dx/FxEffect.h"

#include <mojoshader.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <strings.h>
#include <unordered_map>
#include <unordered_set>

#include "Core/Basics/Str.h"
#include "Port/D3dx/FxParser.h"
#include "Port/D3dx/FxShaderCompile.h"
#include "Port/D3dx/FxStates.h"

namespace {

// [SECTION] Buffers

class Buffer final : public IFxBuffer {
public:
    // One zero byte more than asked for is stored, so text in the buffer can be read as a C
    // string. GetBufferSize leaves it out: "abc" with size 3 takes four bytes and reports 3.
    explicit Buffer(const void* data, u32 size) : m_bytes(size + 1, 0) {
        if (size) std::memcpy(m_bytes.data(), data, size);
        m_size = size;
    }
    u32 AddRef() override { return ++m_refs; }
    u32 Release() override {
        // The new count is kept in a local because the object's members are gone after the delete.
        u32 r = --m_refs;
        if (!r) delete this;
        return r;
    }
    void* GetBufferPointer() override { return m_bytes.data(); }
    u32 GetBufferSize() override { return m_size; }

private:
    std::vector<u8> m_bytes;
    u32 m_size = 0;
    // Starts at 1: whoever creates the buffer owns that reference and gives it up with Release.
    std::atomic<u32> m_refs{1};
};

// [SECTION] The model

struct Param;

// `kind` decides which field counts: `value` for Const, `param` for ParamRef, `shader` (an index
// into the effect's shader list) for Shader, `floats` for Floats, none for Null. A ParamRef is
// read when the state is applied, so a parameter changed after loading still takes effect.
struct StateValue {
    enum class Kind : u8 { Const, ParamRef, Shader, Null, Floats };
    Kind kind = Kind::Const;
    u32 value = 0;
    Param* param = nullptr;
    int shader = -1;
    std::vector<float> floats;
};

// `index` is the sampler, texture stage or first constant register, depending on the kind of
// state, and 0 when the source gives none.
struct StateAssign {
    const FxStateInfo* info = nullptr;
    u32 index = 0;
    StateValue v;
};

// A node in a tree of values. An array keeps its values in `items` and a struct in `members`;
// `data` is filled just for a numeric node that is not an array. Code that wants the numbers
// therefore goes through Effect::Leaves instead of reading `data` of an arbitrary node.
struct Param {
    std::string name;
    std::string location;  // "file(line)" of its declaration
    std::string semantic;
    u32 cls = FXPC_SCALAR;
    u32 type = FXPT_FLOAT;
    u32 rows = 1;
    u32 cols = 1;
    u32 elements = 0;
    u32 flags = 0;
    std::vector<std::unique_ptr<Param>> annotations;
    std::vector<std::unique_ptr<Param>> members;  // struct members
    std::vector<std::unique_ptr<Param>> items;    // array elements
    std::vector<u32> data;                        // numeric values, row by row, as the type's bits
    std::string str;
    // An owned reference, taken in SetTexture and dropped there or in the destructor.
    ID9BaseTexture* texture = nullptr;
    std::vector<StateAssign> samplerStates;
    // Index into the effect's shader list, or -1 while the parameter has no shader.
    int shader = -1;
    // Points into the parsed module, so the effect must keep that module as long as its
    // parameters. Set for top-level parameters; members, elements and annotations leave it null.
    const FxVarDecl* decl = nullptr;

    ~Param() {
        if (texture) texture->Release();
    }
    // Relies on the order of the class numbers: scalar, vector and both matrix classes are 0 to 3,
    // object and struct are 4 and 5.
    bool Numeric() const { return cls <= FXPC_MATRIX_COLUMNS; }
    u32 Count() const { return rows * cols; }
    // Registers one element takes.
    u32 ElementRegisters() const { return cls == FXPC_MATRIX_COLUMNS ? cols : (cls == FXPC_MATRIX_ROWS ? rows : 1); }
};

// `bits` is a stored word and `type` says how to read it. What is neither float nor bool counts as
// a signed integer, so 0xFFFFFFFF becomes -1.0.
float ToFloat(u32 type, u32 bits) {
    if (type == FXPT_FLOAT) {
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
    if (type == FXPT_BOOL) return bits ? 1.0f : 0.0f;
    return float(i32(bits));
}

// The inverse of ToFloat: gives the word to store for a parameter of `type`. Any non-zero float
// becomes 1 for a bool.
u32 FromFloat(u32 type, float f) {
    if (type == FXPT_FLOAT) {
        u32 b;
        std::memcpy(&b, &f, 4);
        return b;
    }
    if (type == FXPT_BOOL) return f != 0.0f ? 1u : 0u;
    // A float outside the integer range is clamped first, because converting it would be
    // undefined: 3e9 gives 0x7FFFFFFF. The condition is negated so that NaN, which fails every
    // comparison, lands here too and gives 0x80000000.
    if (!(f > -2147483648.0f && f < 2147483648.0f)) return f > 0 ? 0x7FFFFFFFu : 0x80000000u;
    // The conversion cuts towards zero, so -1.7 is stored as -1, 0xFFFFFFFF.
    return u32(i32(f));
}

u32 FloatBits(float f) {
    u32 b;
    std::memcpy(&b, &f, 4);
    return b;
}

// The bytecode is there from loading on; the device object is made at first use, and at most one
// of vs and ps is set, as `pixel` says. Both are owned references.
struct Shader {
    bool pixel = false;
    std::vector<u32> bytecode;
    ID9VertexShader* vs = nullptr;
    ID9PixelShader* ps = nullptr;
    // One row of the shader's constant table, resolved to a parameter: `count` registers from
    // `index` in register set `set`. The parameter is not owned.
    struct Binding {
        Param* param;
        u32 set;
        u32 index;
        u32 count;
    };
    std::vector<Binding> bindings;
    ~Shader() {
        if (vs) vs->Release();
        if (ps) ps->Release();
    }
};

// `vs` and `ps` repeat, as shader indices, what the shader states in `states` say, so that the
// constants can be uploaded without a search. -1 stands for no shader.
struct Pass {
    std::string name;
    std::string location;  // "file(line)"

    std::vector<std::unique_ptr<Param>> annotations;
    std::vector<StateAssign> states;
    int vs = -1;
    int ps = -1;
};

struct Technique {
    std::string name;
    std::string location;  // "file(line)"

    std::vector<std::unique_ptr<Param>> annotations;
    std::vector<std::unique_ptr<Pass>> passes;
};

// [SECTION] Constant values of expressions

struct Folder {
    // Both are borrowed; a Folder is made on the spot for one expression and must not outlive the
    // module or the message string.
    const FxModule& module;
    std::string* errors;

    void Error(const FxLoc& loc, const std::string& text) {
        *errors += module.LocText(loc) + ": error: " + text + "\n";
    }

    // A numeric constant expression -> one double; false when not constant.
    bool Scalar(const FxExpr& e, double* v) {
        std::vector<double> list;
        if (!Values(e, &list, 0) || list.size() != 1) return false;
        *v = list[0];
        return true;
    }

    // Flattens literals, lists, constructors and arithmetic on them.
    bool Values(const FxExpr& e, std::vector<double>* out, u32 depth) {
        // Bounds the recursion on deeply nested expressions and the number of values gathered.
        // When any part fails, `out` may already hold some values, so a caller must drop the list
        // on false.
        if (depth > 64 || out->size() > 65536) return false;
        switch (e.kind) {
            case FxExprKind::IntLit: out->push_back(double(e.intValue)); return true;
            case FxExprKind::FloatLit: out->push_back(e.floatValue); return true;
            case FxExprKind::BoolLit: out->push_back(e.intValue ? 1.0 : 0.0); return true;
            case FxExprKind::InitList:
            case FxExprKind::Constructor:
                // Nested lists and constructors are simply strung together, so {{1, 2}, {3, 4}}
                // and float4(1, 2, 3, 4) give the same four values; their shape is lost.
                for (const auto& o : e.operands)
                    if (!o || !Values(*o, out, depth + 1)) return false;
                return true;
            case FxExprKind::Cast: return e.operands[0] && Values(*e.operands[0], out, depth + 1);
            case FxExprKind::Unary: {
                // The operand goes into a list of its own, since `out` may already hold values of
                // earlier operands that the sign must not touch.
                std::vector<double> a;
                if (!Values(*e.operands[0], &a, depth + 1)) return false;
                for (double& x : a) {
                    if (e.unaryOp == FxUnaryOp::Neg) x = -x;
                    else if (e.unaryOp == FxUnaryOp::Not) x = x == 0.0;
                    else if (e.unaryOp != FxUnaryOp::Plus) return false;
                }
                out->insert(out->end(), a.begin(), a.end());
                return true;
            }
            case FxExprKind::Binary: {
                // An operand with a single value is spread over the other: float3(1, 2, 3) * 2
                // gives 2, 4, 6. Two values against three are refused.
                std::vector<double> a, b;
                if (!Values(*e.operands[0], &a, depth + 1) || !Values(*e.operands[1], &b, depth + 1)) return false;
                if (a.size() != b.size() && a.size() != 1 && b.size() != 1) return false;
                size_t n = std::max(a.size(), b.size());
                for (size_t i = 0; i < n; ++i) {
                    // The arithmetic is done in doubles whatever the operands' types, so 1 / 2
                    // folds to 0.5.
                    double x = a[a.size() == 1 ? 0 : i], y = b[b.size() == 1 ? 0 : i];
                    switch (e.binaryOp) {
                        case FxBinaryOp::Add: out->push_back(x + y); break;
                        case FxBinaryOp::Sub: out->push_back(x - y); break;
                        case FxBinaryOp::Mul: out->push_back(x * y); break;
                        case FxBinaryOp::Div: out->push_back(x / y); break;
                        case FxBinaryOp::BitOr: out->push_back(double(u32(x) | u32(y))); break;
                        default: return false;
                    }
                }
                return true;
            }
            default: return false;
        }
    }
};

// [SECTION] The effect

class Effect final : public IFxEffect {
public:
    // The device may be null: the effect can still be loaded and queried, but GetDevice and Begin
    // then return an error.
    Effect(ID9Device* device, u32 flags) : m_device(device), m_flags(flags) {
        if (m_device) m_device->AddRef();
    }
    ~Effect() override {
        // Covers an effect destroyed between Begin and End: the saved textures and shaders are let
        // go, but the device is not set back.
        ReleaseSaved();
        if (m_device) m_device->Release();
    }

    bool Build(std::unique_ptr<FxModule> module, std::string* errors);

    u32 AddRef() override { return ++m_refs; }
    u32 Release() override {
        u32 r = --m_refs;
        if (!r) delete this;
        return r;
    }
    D9Result GetDevice(ID9Device** device) override {
        if (!device) return D9ERR_INVALIDCALL;
        *device = m_device;
        // The caller gets a reference of its own and has to release it.
        if (m_device) m_device->AddRef();
        return m_device ? D9_OK : D9ERR_INVALIDCALL;
    }

    D9Result GetDesc(FxEffectDesc* desc) override {
        if (!desc) return D9ERR_INVALIDCALL;
        desc->creator = "Zentorix effect framework";
        desc->parameters = u32(m_params.size());
        desc->techniques = u32(m_techniques.size());
        desc->functions = u32(m_module->functions.size());
        return D9_OK;
    }

    // The strings handed out belong to the effect and last as long as it does. A missing semantic
    // is reported as null, not as an empty string.
    D9Result GetParameterDesc(FxHandle h, FxParameterDesc* d) override {
        Param* p = FindParam(h);
        if (!p || !d) return D9ERR_INVALIDCALL;
        d->name = p->name.c_str();
        d->semantic = p->semantic.empty() ? nullptr : p->semantic.c_str();
        d->cls = p->cls;
        d->type = p->type;
        d->rows = p->rows;
        d->columns = p->cols;
        d->elements = p->elements;
        d->annotations = u32(p->annotations.size());
        d->structMembers = u32(p->members.size());
        d->flags = p->flags;
        // Size of the values as GetValue packs them: a float4x4 array of two gives 16 * 4 * 2 =
        // 128. Objects and structs report 0, although GetValue can still read a struct made of
        // numbers.
        d->bytes = p->Numeric() ? p->Count() * 4 * (p->elements ? p->elements : 1) : 0;
        d->location = p->location.c_str();
        return D9_OK;
    }

    D9Result GetTechniqueDesc(FxHandle h, FxTechniqueDesc* d) override {
        Technique* t = FindTechnique(h);
        if (!t || !d) return D9ERR_INVALIDCALL;
        d->name = t->name.c_str();
        d->passes = u32(t->passes.size());
        d->annotations = u32(t->annotations.size());
        d->location = t->location.c_str();
        return D9_OK;
    }

    D9Result GetPassDesc(FxHandle h, FxPassDesc* d) override {
        Pass* p = FindPass(h);
        if (!p || !d) return D9ERR_INVALIDCALL;
        d->name = p->name.c_str();
        d->annotations = u32(p->annotations.size());
        // Points straight into the shader's own bytecode, which stays put for the life of the
        // effect; null when the pass sets no shader.
        d->vertexShaderFunction = p->vs >= 0 ? m_shaders[size_t(p->vs)]->bytecode.data() : nullptr;
        d->pixelShaderFunction = p->ps >= 0 ? m_shaders[size_t(p->ps)]->bytecode.data() : nullptr;
        d->location = p->location.c_str();
        return D9_OK;
    }

    FxHandle GetParameter(FxHandle parent, u32 index) override {
        // Without a parent the index runs over the top-level parameters. With one it runs over
        // struct members; array elements are reached through GetParameterElement.
        if (!parent) return index < m_params.size() ? H(m_params[index].get()) : nullptr;
        Param* p = FindParam(parent);
        if (!p || index >= p->members.size()) return nullptr;
        return H(p->members[index].get());
    }
    FxHandle GetParameterByName(FxHandle parent, const char* name) override {
        const std::vector<std::unique_ptr<Param>>* list = Children(parent);
        if (!list || !name) return nullptr;
        // "light.dir", "arr[2]", "lights[1].colour": members and elements by path.
        std::string path = name;
        Param* found = nullptr;
        // For "lights[1].colour" the first turn finds `lights`, the inner loop steps to its
        // element 1, and the dot moves `list` to that element's members, where the second turn
        // finds `colour`. Any part that matches nothing ends the search with null.
        size_t i = 0;
        while (i <= path.size()) {
            size_t end = path.find_first_of(".[", i);
            std::string part = path.substr(i, end == std::string::npos ? std::string::npos : end - i);
            found = nullptr;
            for (const auto& p : *list)
                if (p->name == part) found = p.get();
            if (!found) return nullptr;
            i = end == std::string::npos ? path.size() : end;
            while (i < path.size() && path[i] == '[') {
                size_t close = path.find(']', i);
                // An index needs one to six digits, so the sum below cannot overflow. "[]" and an
                // unclosed bracket are refused.
                if (close == std::string::npos || close == i + 1 || close - i > 7) return nullptr;
                u32 index = 0;
                for (size_t k = i + 1; k < close; ++k) {
                    if (path[k] < '0' || path[k] > '9') return nullptr;
                    index = index * 10 + u32(path[k] - '0');
                }
                // A parameter that is no array has no items, so any index on it is refused here.
                if (index >= found->items.size()) return nullptr;
                found = found->items[index].get();
                i = close + 1;
            }
            if (i >= path.size()) break;
            if (path[i] != '.') return nullptr;
            ++i;
            // An array has no members of its own, its elements have them. A path must therefore
            // give an index first: "lights.colour" finds nothing if `lights` is an array.
            list = &found->members;
        }
        return H(found);
    }
    FxHandle GetParameterBySemantic(FxHandle parent, const char* semantic) override {
        const std::vector<std::unique_ptr<Param>>* list = Children(parent);
        if (!list || !semantic) return nullptr;
        // Semantics compare without regard to case, unlike names, and the first match in
        // declaration order wins.
        for (const auto& p : *list)
            if (strcasecmp(p->semantic.c_str(), semantic) == 0) return H(p.get());
        return nullptr;
    }
    FxHandle GetParameterElement(FxHandle h, u32 index) override {
        Param* p = FindParam(h);
        if (!p || index >= p->items.size()) return nullptr;
        return H(p->items[index].get());
    }
    FxHandle GetAnnotation(FxHandle object, u32 index) override {
        // The object may be a parameter, a technique or a pass; Annotations sorts out which.
        auto* list = Annotations(object);
        if (!list || index >= list->size()) return nullptr;
        return H((*list)[index].get());
    }
    FxHandle GetAnnotationByName(FxHandle object, const char* name) override {
        auto* list = Annotations(object);
        if (!list || !name) return nullptr;
        for (const auto& a : *list)
            if (a->name == name) return H(a.get());
        return nullptr;
    }
    FxHandle GetTechnique(u32 index) override {
        return index < m_techniques.size() ? H(m_techniques[index].get()) : nullptr;
    }
    FxHandle GetTechniqueByName(const char* name) override {
        if (!name) return nullptr;
        for (const auto& t : m_techniques)
            if (t->name == name) return H(t.get());
        return nullptr;
    }
    FxHandle GetPass(FxHandle technique, u32 index) override {
        // A null handle finds no technique; it does not stand for the current one.
        Technique* t = FindTechnique(technique);
        if (!t || index >= t->passes.size()) return nullptr;
        return H(t->passes[index].get());
    }
    FxHandle GetPassByName(FxHandle technique, const char* name) override {
        Technique* t = FindTechnique(technique);
        if (!t || !name) return nullptr;
        for (const auto& p : t->passes)
            if (p->name == name) return H(p.get());
        return nullptr;
    }

    // ---- values ----
    D9Result GetValue(FxHandle h, void* data, u32 bytes) override {
        Param* p = FindParam(h);
        if (!p || !data) return D9ERR_INVALIDCALL;
        // For a string the caller receives a pointer, not the text, so the buffer must hold one
        // pointer. It belongs to the effect and holds until SetString changes the text.
        if (p->type == FXPT_STRING) {
            if (bytes < sizeof(const char*)) return D9ERR_INVALIDCALL;
            const char* s = p->str.c_str();
            std::memcpy(data, &s, sizeof s);
            return D9_OK;
        }
        std::vector<u32> all;
        // Numbers come out as 4-byte words in the parameter's own type, without conversion or
        // padding: a float3 array of two fills 24 bytes. A parameter that contains an object is
        // refused.
        if (!Flatten(p, &all)) return D9ERR_INVALIDCALL;
        if (bytes < all.size() * 4) return D9ERR_INVALIDCALL;
        std::memcpy(data, all.data(), all.size() * 4);
        return D9_OK;
    }
    D9Result SetValue(FxHandle h, const void* data, u32 bytes) override {
        Param* p = FindParam(h);
        if (!p || !data) return D9ERR_INVALIDCALL;
        std::vector<Param*> leaves;
        if (!Leaves(p, &leaves)) return D9ERR_INVALIDCALL;
        // The whole size is added up and checked before the first write, so a buffer that is too
        // short changes nothing. Bytes beyond the need are ignored.
        u32 need = 0;
        for (Param* l : leaves) need += l->Count() * 4;
        if (bytes < need) return D9ERR_INVALIDCALL;
        const u8* src = static_cast<const u8*>(data);
        for (Param* l : leaves) {
            // Copied as raw words: the data must already have each value's own type, and matrices
            // come row by row whatever their register layout.
            std::memcpy(l->data.data(), src, l->Count() * 4);
            src += l->Count() * 4;
        }
        return D9_OK;
    }
    // Looks at the first component alone, even of a vector or matrix, as GetInt and GetFloat do.
    D9Result GetBool(FxHandle h, bool* v) override {
        Param* p = Single(h);
        if (!p || !v) return D9ERR_INVALIDCALL;
        *v = ToFloat(p->type, p->data[0]) != 0.0f;
        return D9_OK;
    }
    D9Result SetBool(FxHandle h, bool v) override { return SetFloats(h, v ? 1.0f : 0.0f); }
    // A float is cut towards zero and clamped by FromFloat; a bool or int returns its stored word
    // as it is.
    D9Result GetInt(FxHandle h, i32* v) override {
        Param* p = Single(h);
        if (!p || !v) return D9ERR_INVALIDCALL;
        *v = p->type == FXPT_FLOAT ? i32(FromFloat(FXPT_INT, ToFloat(p->type, p->data[0]))) : i32(p->data[0]);
        return D9_OK;
    }
    D9Result SetInt(FxHandle h, i32 v) override {
        Param* p = Single(h);
        if (!p) return D9ERR_INVALIDCALL;
        // Sets every component, not just the first. An int skips the way through float, which has
        // 24 bits of precision: 16777217 would come back as 16777216.
        for (u32& d : p->data) d = p->type == FXPT_INT ? u32(v) : FromFloat(p->type, float(v));
        return D9_OK;
    }
    D9Result GetFloat(FxHandle h, float* v) override {
        Param* p = Single(h);
        if (!p || !v) return D9ERR_INVALIDCALL;
        *v = ToFloat(p->type, p->data[0]);
        return D9_OK;
    }
    D9Result SetFloat(FxHandle h, float v) override { return SetFloats(h, v); }
    D9Result GetFloatArray(FxHandle h, float* values, u32 count) override {
        Param* p = FindParam(h);
        std::vector<Param*> leaves;
        if (!p || !values || !Leaves(p, &leaves)) return D9ERR_INVALIDCALL;
        // The values lie side by side with no padding to four, so a float3 array of two takes six
        // floats. Reading stops at the shorter of the parameter and `count`, and entries of
        // `values` beyond that are left alone.
        u32 k = 0;
        for (Param* l : leaves)
            for (u32 i = 0; i < l->Count() && k < count; ++i) values[k++] = ToFloat(l->type, l->data[i]);
        return D9_OK;
    }
    D9Result SetFloatArray(FxHandle h, const float* values, u32 count) override {
        Param* p = FindParam(h);
        std::vector<Param*> leaves;
        if (!p || !values || !Leaves(p, &leaves)) return D9ERR_INVALIDCALL;
        // With fewer values than components the remaining components keep what they had.
        u32 k = 0;
        for (Param* l : leaves)
            for (u32 i = 0; i < l->Count() && k < count; ++i) l->data[i] = FromFloat(l->type, values[k++]);
        return D9_OK;
    }
    D9Result GetVector(FxHandle h, float* v) override {
        Param* p = Single(h);
        if (!p || !v || p->cls > FXPC_VECTOR) return D9ERR_INVALIDCALL;
        // Four floats are written whatever the size, so `v` must have room for them: a float2
        // holding 5 and 6 gives 5, 6, 0, 0.
        for (u32 i = 0; i < 4; ++i) v[i] = i < p->Count() ? ToFloat(p->type, p->data[i]) : 0.0f;
        return D9_OK;
    }
    D9Result SetVector(FxHandle h, const float* v) override {
        Param* p = Single(h);
        if (!p || !v || p->cls > FXPC_VECTOR) return D9ERR_INVALIDCALL;
        // A parameter with fewer than four components takes the first ones and the rest of `v` is
        // ignored.
        for (u32 i = 0; i < p->Count() && i < 4; ++i) p->data[i] = FromFloat(p->type, v[i]);
        return D9_OK;
    }
    D9Result GetMatrix(FxHandle h, float* m) override {
        Param* p = Single(h);
        if (!p || !m || (p->cls != FXPC_MATRIX_ROWS && p->cls != FXPC_MATRIX_COLUMNS)) return D9ERR_INVALIDCALL;
        // `m` is a full 4x4 matrix, row by row, with zeros where the parameter has no cell.
        // Storage is by rows for both matrix classes, but with the parameter's own width: in a 3x3
        // the cell in row 1, column 2 is data[5] and goes to m[6].
        for (u32 r = 0; r < 4; ++r)
            for (u32 c = 0; c < 4; ++c)
                m[r * 4 + c] = r < p->rows && c < p->cols ? ToFloat(p->type, p->data[r * p->cols + c]) : 0.0f;
        return D9_OK;
    }
    D9Result SetMatrix(FxHandle h, const float* m) override {
        Param* p = Single(h);
        if (!p || !m || (p->cls != FXPC_MATRIX_ROWS && p->cls != FXPC_MATRIX_COLUMNS)) return D9ERR_INVALIDCALL;
        // The mirror of GetMatrix: rows of `m` are four floats apart even for a narrower
        // parameter, and cells outside the parameter are not read.
        for (u32 r = 0; r < p->rows; ++r)
            for (u32 c = 0; c < p->cols; ++c) p->data[r * p->cols + c] = FromFloat(p->type, m[r * 4 + c]);
        return D9_OK;
    }
    // The pointer is the effect's own and holds until SetString changes the text. Arrays of
    // strings are refused here; their elements have handles of their own.
    D9Result GetString(FxHandle h, const char** v) override {
        Param* p = FindParam(h);
        if (!p || !v || p->type != FXPT_STRING || p->elements) return D9ERR_INVALIDCALL;
        *v = p->str.c_str();
        return D9_OK;
    }
    D9Result SetString(FxHandle h, const char* v) override {
        Param* p = FindParam(h);
        if (!p || !v || p->type != FXPT_STRING || p->elements) return D9ERR_INVALIDCALL;
        p->str = v;
        return D9_OK;
    }
    D9Result GetTexture(FxHandle h, ID9BaseTexture** t) override {
        Param* p = FindParam(h);
        if (!p || !t || p->type < FXPT_TEXTURE || p->type > FXPT_TEXTURECUBE) return D9ERR_INVALIDCALL;
        *t = p->texture;
        // The caller receives a reference of its own. A parameter without a texture succeeds with
        // null.
        if (*t) (*t)->AddRef();
        return D9_OK;
    }
    D9Result SetTexture(FxHandle h, ID9BaseTexture* t) override {
        Param* p = FindParam(h);
        if (!p || p->type < FXPT_TEXTURE || p->type > FXPT_TEXTURECUBE) return D9ERR_INVALIDCALL;
        // The new reference is taken before the old one is dropped, so setting the texture that is
        // already there cannot destroy it in between. Null clears the parameter.
        if (t) t->AddRef();
        if (p->texture) p->texture->Release();
        p->texture = t;
        return D9_OK;
    }

    // ---- techniques and passes ----
    D9Result SetTechnique(FxHandle h) override {
        Technique* t = FindTechnique(h);
        // Refused between Begin and End: the saved state covers the passes of the technique that
        // was begun, and the active pass number indexes its pass list.
        if (!t || m_begun) return D9ERR_INVALIDCALL;
        m_current = t;
        return D9_OK;
    }
    FxHandle GetCurrentTechnique() override { return H(m_current); }
    D9Result Begin(u32* passes, u32 flags) override;
    D9Result BeginPass(u32 pass) override;
    D9Result CommitChanges() override {
        // Sends the active pass's shader constants and bound samplers again, to pick up parameters
        // changed since BeginPass. The pass's own states, such as a render state that names a
        // parameter, are not applied again.
        if (m_activePass < 0) return D9ERR_INVALIDCALL;
        return UploadShaderConstants(*m_current->passes[size_t(m_activePass)]);
    }
    D9Result EndPass() override {
        // Touches no device state; what the pass set stays in force until the next pass or End.
        if (m_activePass < 0) return D9ERR_INVALIDCALL;
        m_activePass = -1;
        return D9_OK;
    }
    D9Result End() override;

private:
    std::atomic<u32> m_refs{1};
    ID9Device* m_device;
    u32 m_flags;
    std::unique_ptr<FxModule> m_module;
    std::vector<std::unique_ptr<Param>> m_params;
    std::vector<std::unique_ptr<Technique>> m_techniques;
    std::vector<std::unique_ptr<Shader>> m_shaders;
    // The addresses of all objects given out as handles, by kind. They let a handle be told from a
    // name by comparing pointers, before anything is read through it.
    std::unordered_set<const void*> m_params_set, m_techniques_set, m_passes_set;
    Technique* m_current = nullptr;
    // Begin sets it and End clears it. Within that span m_activePass is the pass opened by
    // BeginPass, or -1 between passes; one pass can be open at a time.
    bool m_begun = false;
    int m_activePass = -1;
    // The caller's message string, set by Build for its own duration. Code that runs after loading
    // must not report through it.
    std::string* m_errors = nullptr;
    // Once set it stays set. Functions that return no verdict, such as MakeParam and
    // BuildAnnotations, are checked by looking at this flag.
    bool m_failed = false;
    // Parameters, members, elements and annotations made so far (bounded).
    static constexpr u32 kMaxParams = 1u << 16;
    // Counts every MakeParam call, so an array of ten scalars counts eleven.
    u32 m_paramCount = 0;

    // Saved device state (Begin ... End).
    std::map<u32, u32> m_savedRender;
    // The key is the sampler or texture stage together with the state's number.
    std::map<std::pair<u32, u32>, u32> m_savedSampler, m_savedStage;
    // Each non-null entry holds the reference that GetTexture gave. An entry with null is meant as
    // such: the stage was empty and End empties it again.
    std::map<u32, ID9BaseTexture*> m_savedTextures;
    // Needed next to the two pointers, because null may be the saved value itself.
    bool m_savedShaders = false;
    ID9VertexShader* m_savedVs = nullptr;
    ID9PixelShader* m_savedPs = nullptr;

    // A handle is the object's address dressed up as a string pointer; it must not be read as
    // text.
    static FxHandle H(const void* p) { return static_cast<FxHandle>(p); }

    // Accepts a handle or a name. A technique's or pass's handle is turned away before the last
    // line, which would otherwise read the object's memory as a name. Names may be paths such as
    // "light.dir".
    Param* FindParam(FxHandle h) {
        if (!h) return nullptr;
        if (m_params_set.count(h)) return const_cast<Param*>(reinterpret_cast<const Param*>(h));
        if (m_techniques_set.count(h) || m_passes_set.count(h)) return nullptr;
        return const_cast<Param*>(reinterpret_cast<const Param*>(GetParameterByName(nullptr, h)));
    }
    // The counterpart of FindParam: a known handle, then a refusal of other objects' handles, then
    // a search by exact name.
    Technique* FindTechnique(FxHandle h) {
        if (!h) return nullptr;
        if (m_techniques_set.count(h)) return const_cast<Technique*>(reinterpret_cast<const Technique*>(h));
        if (m_params_set.count(h) || m_passes_set.count(h)) return nullptr;
        for (const auto& t : m_techniques)
            if (t->name == h) return t.get();
        return nullptr;
    }
    Pass* FindPass(FxHandle h) {
        // Passes are found by handle alone: names may repeat between techniques, so a bare pass
        // name would not tell which one is meant.
        if (!h || !m_passes_set.count(h)) return nullptr;
        return const_cast<Pass*>(reinterpret_cast<const Pass*>(h));
    }
    std::vector<std::unique_ptr<Param>>* Annotations(FxHandle h) {
        // Passes and techniques are tried as handles first. Of the names, a parameter's comes
        // before a technique's, so a technique named like a parameter can be reached here just by
        // its handle.
        if (Pass* p = FindPass(h)) return &p->annotations;
        if (m_techniques_set.count(h)) return &FindTechnique(h)->annotations;
        if (Param* p = FindParam(h)) return &p->annotations;
        if (Technique* t = FindTechnique(h)) return &t->annotations;
        return nullptr;
    }
    // The top-level parameters (parent null) or a parameter's members.
    const std::vector<std::unique_ptr<Param>>* Children(FxHandle parent) {
        if (!parent) return &m_params;
        Param* p = FindParam(parent);
        return p ? &p->members : nullptr;
    }
    // A numeric parameter that is not an array or struct.
    Param* Single(FxHandle h) {
        Param* p = FindParam(h);
        if (!p || !p->Numeric() || p->elements || p->data.empty()) return nullptr;
        return p;
    }
    D9Result SetFloats(FxHandle h, float v) {
        Param* p = Single(h);
        if (!p) return D9ERR_INVALIDCALL;
        // Every component gets the value: SetFloat with 0.5 on a float4 gives 0.5 in all four.
        for (u32& d : p->data) d = FromFloat(p->type, v);
        return D9_OK;
    }
    // Gathers the numeric nodes below `p` in declaration order, the order in which values are
    // read, set and uploaded. A numeric array fails the first test, as its values lie in its
    // items. An object anywhere below makes the whole call false, and `out` may then be partly
    // filled.
    bool Leaves(Param* p, std::vector<Param*>* out) {
        if (p->Numeric() && !p->elements) {
            out->push_back(p);
            return true;
        }
        if (!p->items.empty()) {
            for (auto& i : p->items)
                if (!Leaves(i.get(), out)) return false;
            return true;
        }
        if (!p->members.empty()) {
            for (auto& m : p->members)
                if (!Leaves(m.get(), out)) return false;
            return true;
        }
        return false;
    }
    bool Flatten(Param* p, std::vector<u32>* out) {
        std::vector<Param*> leaves;
        if (!Leaves(p, &leaves)) return false;
        for (Param* l : leaves) out->insert(out->end(), l->data.begin(), l->data.end());
        return true;
    }

    // Takes in the whole tree below `p`, so it has to run once the tree is complete: a handle
    // missing from the set would be taken for a name. Registering a node again changes nothing.
    void Register(Param* p) {
        m_params_set.insert(p);
        for (auto& a : p->annotations) Register(a.get());
        for (auto& m : p->members) Register(m.get());
        for (auto& i : p->items) Register(i.get());
    }

    // The message has the form "file(line): error: text". Messages pile up, and the flag makes the
    // build fail as a whole.
    void Error(const FxLoc& loc, const std::string& text) {
        *m_errors += m_module->LocText(loc) + ": error: " + text + "\n";
        m_failed = true;
    }

    // ---- building ----
    std::unique_ptr<Param> MakeParam(const std::string& name, const FxType& type, const std::vector<u32>& dims,
                                     u32 modifiers, const FxLoc& loc, u32 depth);
    bool InitParam(Param* p, const FxExpr* init, const FxLoc& loc);
    void BuildAnnotations(const std::vector<std::unique_ptr<FxAnnotation>>& in,
                          std::vector<std::unique_ptr<Param>>* out);
    bool BuildState(const FxStateAssign& s, bool samplerBlock, Pass* pass, StateAssign* out);
    int BuildShader(const FxExpr& e, bool pixel, Pass* pass);
    void BindShaderConstants(Shader* shader, Pass* pass, const FxLoc& loc);
    u32 StateWord(const StateAssign& s);

    // ---- applying ----
    D9Result ApplyState(const StateAssign& s);
    D9Result ApplySampler(Param* sampler, u32 index);
    D9Result UploadShaderConstants(const Pass& pass);
    D9Result UploadShader(Shader* shader);
    D9Result EnsureDeviceShader(Shader* shader);
    void Save(const StateAssign& s, u32 flags);
    void SaveSampler(Param* sampler, u32 index, u32 flags);
    void ReleaseSaved();
};

// [SECTION] Building

std::unique_ptr<Param> Effect::MakeParam(const std::string& name, const FxType& type, const std::vector<u32>& dims,
                                         u32 modifiers, const FxLoc& loc, u32 depth) {
    auto p = std::make_unique<Param>();
    p->name = name;
    p->location = m_module->LocText(loc);
    // Counted before anything is built. Past the limit the error is reported once, not for each
    // further call, and the caller receives a bare parameter that it must discard on m_failed.
    if (++m_paramCount > kMaxParams) {
        if (m_paramCount == kMaxParams + 1) Error(loc, "the effect has more than 65536 values");
        return p;
    }
    if (modifiers & FX_MOD_SHARED) p->flags |= FXPF_SHARED;
    switch (type.shape) {
        case FxShape::Scalar: p->cls = FXPC_SCALAR; break;
        case FxShape::Vector: p->cls = FXPC_VECTOR; break;
        case FxShape::Matrix: {
            // A modifier on the declaration outranks the effect-wide flag: the flag makes matrices
            // row-major unless the variable itself says column-major.
            bool rowMajor = (modifiers & FX_MOD_ROW_MAJOR) ||
                            ((m_flags & FXSHADER_PACKMATRIX_ROWMAJOR) && !(modifiers & FX_MOD_COLUMN_MAJOR));
            p->cls = rowMajor ? FXPC_MATRIX_ROWS : FXPC_MATRIX_COLUMNS;
            break;
        }
        case FxShape::Object: p->cls = FXPC_OBJECT; break;
        case FxShape::Struct: p->cls = FXPC_STRUCT; break;
    }
    // Indexed by the parsed base type, so the rows must stay in the order of that enumeration.
    // Several base types share one parameter type: two entries give int and three give float.
    static const u32 kTypes[] = {FXPT_VOID,      FXPT_BOOL,        FXPT_INT,         FXPT_INT,        FXPT_FLOAT,
                                 FXPT_FLOAT,     FXPT_FLOAT,       FXPT_STRING,      FXPT_TEXTURE,    FXPT_TEXTURE1D,
                                 FXPT_TEXTURE2D, FXPT_TEXTURE3D,   FXPT_TEXTURECUBE, FXPT_SAMPLER,    FXPT_SAMPLER1D,
                                 FXPT_SAMPLER2D, FXPT_SAMPLER3D,   FXPT_SAMPLERCUBE, FXPT_VERTEXSHADER, FXPT_PIXELSHADER,
                                 FXPT_VOID};
    p->type = kTypes[size_t(type.base)];
    // Zero rows and columns make Count() 0 for objects and structs, so no size is computed for
    // them.
    p->rows = p->cls == FXPC_OBJECT || p->cls == FXPC_STRUCT ? 0 : type.rows;
    p->cols = p->cls == FXPC_OBJECT || p->cls == FXPC_STRUCT ? 0 : type.cols;
    // Several dimensions are folded into one run of elements: a[2][3] becomes six items, a[1][0]
    // being item 3. A dimension of 0 counts as 1.
    u64 elements = 1;
    for (u32 d : dims) elements *= d ? d : 1;
    // The depth rises with each array and struct level, which bounds the recursion for nested
    // types.
    if (elements > 65536 || depth > 16) {
        Error(loc, "'" + name + "' is too large");
        return p;
    }
    if (!dims.empty()) {
        p->elements = u32(elements);
        std::vector<u32> none;
        // Each element is a full parameter with the array's name and type but no dimensions. The
        // array itself returns before the lines below, so it has neither members nor data.
        for (u32 i = 0; i < p->elements && !m_failed; ++i) {
            auto item = MakeParam(name, type, none, modifiers, loc, depth + 1);
            p->items.push_back(std::move(item));
        }
        return p;
    }
    if (p->cls == FXPC_STRUCT && type.structDef) {
        for (const auto& f : type.structDef->fields) {
            if (m_failed) break;
            // The field's semantic is put on afterwards, as MakeParam knows just the name and
            // type.
            p->members.push_back(MakeParam(f->name, f->type, f->arrayDims, f->modifiers, f->loc, depth + 1));
            p->members.back()->semantic = f->semantic;
        }
    }
    // Values start as zero words, which read as 0, 0.0 or false depending on the type.
    if (p->Numeric()) p->data.assign(p->Count(), 0);
    return p;
}

bool Effect::InitParam(Param* p, const FxExpr* init, const FxLoc& loc) {
    // No initialiser is no error; the parameter keeps its zero values or its empty object.
    if (!init) return true;
    Folder folder{*m_module, m_errors};
    // Arrays of objects or structs are initialised one element at a time and need exactly as many
    // entries as elements. Numeric arrays pass by and are matched further down as one flat run of
    // values.
    if (p->elements && init->kind == FxExprKind::InitList && !p->Numeric()) {
        if (init->operands.size() != p->items.size()) {
            Error(init->loc, "'" + p->name + "': the initialiser has " + std::to_string(init->operands.size()) +
                                 " elements, the array " + std::to_string(p->items.size()));
            return false;
        }
        for (size_t i = 0; i < p->items.size(); ++i)
            if (!InitParam(p->items[i].get(), init->operands[i].get(), loc)) return false;
        return true;
    }
    if (p->type == FXPT_STRING) {
        if (init->kind != FxExprKind::StringLit) {
            Error(init->loc, "'" + p->name + "' needs a string");
            return false;
        }
        p->str = init->text;
        return true;
    }
    if (p->type >= FXPT_SAMPLER && p->type <= FXPT_SAMPLERCUBE) {
        if (init->kind != FxExprKind::SamplerState) {
            Error(init->loc, "'" + p->name + "' needs a sampler_state block");
            return false;
        }
        // The states are stored with the sampler and applied to whatever sampler index it is bound
        // to later. A texture named in the block has to be declared earlier in the file, since the
        // lookup sees just the parameters made so far.
        for (const auto& s : init->states) {
            StateAssign a;
            if (!BuildState(*s, true, nullptr, &a)) return false;
            p->samplerStates.push_back(a);
        }
        return true;
    }
    if (p->type == FXPT_VERTEXSHADER || p->type == FXPT_PIXELSHADER) {
        // NULL leaves the index at -1, so a pass that uses this parameter switches the shader off.
        if (init->kind == FxExprKind::Null) return true;
        // No pass is known here, so an asm shader built this way is bound without pass annotations
        // or pass states.
        p->shader = BuildShader(*init, p->type == FXPT_PIXELSHADER, nullptr);
        return p->shader >= 0;
    }
    if (p->cls == FXPC_OBJECT) return true;  // textures: set by the application
    std::vector<Param*> leaves;
    if (!Leaves(p, &leaves)) return true;
    std::vector<double> values;
    if (!folder.Values(*init, &values, 0)) {
        Error(init->loc, "'" + p->name + "': the initialiser is not a constant");
        return false;
    }
    u32 total = 0;
    for (Param* l : leaves) total += l->Count();
    // Either the count fits exactly or there is a single value for everything: float4 x = 1 gives
    // 1, 1, 1, 1, while two values for a float4 are an error.
    if (values.size() != total && values.size() != 1) {
        Error(init->loc, "'" + p->name + "': the initialiser has " + std::to_string(values.size()) +
                             " values, the type " + std::to_string(total));
        return false;
    }
    // `k` runs on across the leaves, so an array's second element continues where the first one
    // stopped in the list.
    u32 k = 0;
    for (Param* l : leaves)
        for (u32 i = 0; i < l->Count(); ++i, ++k) l->data[i] = FromFloat(l->type, float(values[values.size() == 1 ? 0 : k]));
    return true;
}

// Appends the finished annotations to `out` and stops at the first failure, which shows in
// m_failed. The new parameters are not registered here; the caller does that once they have their
// final owner.
void Effect::BuildAnnotations(const std::vector<std::unique_ptr<FxAnnotation>>& in,
                              std::vector<std::unique_ptr<Param>>* out) {
    for (const auto& a : in) {
        auto p = MakeParam(a->name, a->type, a->arrayDims, 0, a->loc, 0);
        if (m_failed) return;
        if (p->elements == 0 && !a->arrayDims.empty() && a->value && a->value->kind == FxExprKind::InitList) {
            // "string TexGen[] = {...}": the size from the list.
            std::vector<u32> dims = {u32(a->value->operands.size())};
            if (dims[0] == 0) dims[0] = 1;
            p = MakeParam(a->name, a->type, dims, 0, a->loc, 0);
        }
        if (!InitParam(p.get(), a->value.get(), a->loc)) return;
        out->push_back(std::move(p));
    }
}

// The 32-bit word the device expects for a state. It is worked out at each apply, so a state that
// names a parameter follows its current value. A state without a constant or a usable parameter
// gives 0.
u32 Effect::StateWord(const StateAssign& s) {
    if (s.v.kind == StateValue::Kind::Const) return s.v.value;
    Param* p = s.v.param;
    if (!p || !p->Numeric() || p->data.empty()) return 0;
    // Float states travel through the same 32-bit call as integers, so the device gets the bits of
    // the float: 1.0 is passed as 0x3F800000.
    if (s.info->value == FxValueKind::Float) return FloatBits(ToFloat(p->type, p->data[0]));
    if (s.info->value == FxValueKind::Color && p->Count() >= 4) {
        // Components are clamped to 0..1 and packed with alpha on top, then red, green and blue:
        // (1, 0.5, 0, 1) becomes 0xFFFF8000, as 0.5 * 255 = 127.5 rounds to 128.
        auto c = [&](u32 i) {
            float f = ToFloat(p->type, p->data[i]);
            f = f < 0 ? 0 : (f > 1 ? 1 : f);
            return u32(std::lround(f * 255.0f));
        };
        return (c(3) << 24) | (c(0) << 16) | (c(1) << 8) | c(2);
    }
    // A float parameter in an integer state is converted, so 2.0 gives 2. BuildState treats a
    // float literal differently and keeps its bits.
    return p->type == FXPT_FLOAT ? FromFloat(FXPT_INT, ToFloat(p->type, p->data[0])) : p->data[0];
}

// Turns one parsed assignment into a state ready to apply. False means that an error has been
// reported. `samplerBlock` picks the names allowed inside sampler_state; `pass` is handed on to
// BuildShader and is null for a sampler block.
bool Effect::BuildState(const FxStateAssign& s, bool samplerBlock, Pass* pass, StateAssign* out) {
    const FxStateInfo* info = FxFindState(s.name, samplerBlock);
    if (!info) {
        Error(s.loc, "unknown state '" + s.name + "'");
        return false;
    }
    out->info = info;
    out->index = s.hasIndex ? s.index : 0;
    const FxExpr& v = *s.value;
    StateValue& sv = out->v;
    // Just a bare identifier can name a parameter; any other expression gives null and is left to
    // the caller to judge.
    auto paramOf = [&](const FxExpr& e) -> Param* {
        const FxExpr* x = &e;
        if (x->kind != FxExprKind::Ident) return nullptr;
        return FindParam(x->text.c_str());
    };
    switch (info->kind) {
        case FxStateKind::VertexShader:
        case FxStateKind::PixelShader: {
            bool pixel = info->kind == FxStateKind::PixelShader;
            // Both NULL and a literal 0 mean that the pass runs without a shader of this kind.
            if (v.kind == FxExprKind::Null || (v.kind == FxExprKind::IntLit && v.intValue == 0)) {
                sv.kind = StateValue::Kind::Null;
                return true;
            }
            if (v.kind == FxExprKind::Asm || v.kind == FxExprKind::Compile) {
                sv.kind = StateValue::Kind::Shader;
                sv.shader = BuildShader(v, pixel, pass);
                return sv.shader >= 0;
            }
            Param* p = paramOf(v);
            // The parameter's type must match the kind of state, so a pixel shader variable cannot
            // end up in the vertex shader state.
            if (!p || p->type != (pixel ? FXPT_PIXELSHADER : FXPT_VERTEXSHADER)) {
                Error(v.loc, std::string("'") + info->name + "' needs a " + (pixel ? "pixel" : "vertex") +
                                 " shader, asm block, compile expression or NULL");
                return false;
            }
            // The index is copied, not the parameter, so the state is fixed from here on. A
            // variable without a shader acts like NULL.
            sv.kind = p->shader >= 0 ? StateValue::Kind::Shader : StateValue::Kind::Null;
            sv.shader = p->shader;
            return true;
        }
        case FxStateKind::Texture: {
            if (v.kind == FxExprKind::Null) {
                sv.kind = StateValue::Kind::Null;
                return true;
            }
            Param* p = paramOf(v);
            if (!p || p->type < FXPT_TEXTURE || p->type > FXPT_TEXTURECUBE) {
                Error(v.loc, "'Texture' needs a texture parameter");
                return false;
            }
            // The texture itself is looked up at apply time, because the application usually sets
            // it long after loading.
            sv.kind = StateValue::Kind::ParamRef;
            sv.param = p;
            return true;
        }
        // Binds a whole sampler parameter to sampler `index`; its states are spread out in
        // ApplySampler.
        case FxStateKind::SamplerBind: {
            Param* p = paramOf(v);
            if (!p || p->type < FXPT_SAMPLER || p->type > FXPT_SAMPLERCUBE) {
                Error(v.loc, "'Sampler' needs a sampler parameter");
                return false;
            }
            sv.kind = StateValue::Kind::ParamRef;
            sv.param = p;
            return true;
        }
        case FxStateKind::VsConstant:
        case FxStateKind::PsConstant: {
            // A parameter is tried first and kept as a reference, so it can change between passes.
            // Anything else is folded now and padded with zeros to whole registers: five values
            // become eight floats, two registers.
            if (Param* p = paramOf(v); p && p->Numeric()) {
                sv.kind = StateValue::Kind::ParamRef;
                sv.param = p;
                return true;
            }
            Folder folder{*m_module, m_errors};
            std::vector<double> values;
            if (!folder.Values(v, &values, 0) || values.empty()) {
                Error(v.loc, std::string("'") + info->name + "' needs constant values or a parameter");
                return false;
            }
            sv.kind = StateValue::Kind::Floats;
            for (double d : values) sv.floats.push_back(float(d));
            while (sv.floats.size() % 4) sv.floats.push_back(0.0f);
            return true;
        }
        default: break;
    }
    // Numbers, value names, colours, parameters.
    if (v.kind == FxExprKind::Ident) {
        u32 word = 0;
        // The state's own value names come before parameters, so a parameter that shares its name
        // with such a value cannot be reached in this state.
        if (FxFindStateValue(*info, v.text, &word)) {
            sv.value = word;
            return true;
        }
        if (Param* p = paramOf(v); p && p->Numeric()) {
            sv.kind = StateValue::Kind::ParamRef;
            sv.param = p;
            return true;
        }
        Error(v.loc, "'" + v.text + "' is no value of state '" + info->name + "'");
        return false;
    }
    if (info->value == FxValueKind::Flags && v.kind == FxExprKind::Binary && v.binaryOp == FxBinaryOp::BitOr) {
        // "Red | Green"
        std::vector<const FxExpr*> stack = {&v};
        u32 word = 0;
        while (!stack.empty()) {
            const FxExpr* e = stack.back();
            stack.pop_back();
            if (e->kind == FxExprKind::Binary && e->binaryOp == FxBinaryOp::BitOr) {
                stack.push_back(e->operands[0].get());
                stack.push_back(e->operands[1].get());
                continue;
            }
            u32 part = 0;
            if (e->kind == FxExprKind::Ident && FxFindStateValue(*info, e->text, &part)) {
                word |= part;
                continue;
            }
            if (e->kind == FxExprKind::IntLit) {
                word |= u32(e->intValue);
                continue;
            }
            Error(e->loc, std::string("bad value for state '") + info->name + "'");
            return false;
        }
        sv.value = word;
        return true;
    }
    Folder folder{*m_module, m_errors};
    std::vector<double> values;
    if (!folder.Values(v, &values, 0) || values.empty()) {
        Error(v.loc, std::string("bad value for state '") + info->name + "'");
        return false;
    }
    if (info->value == FxValueKind::Float) {
        // The first value counts: 0.5 is stored as 0x3F000000.
        sv.value = FloatBits(float(values[0]));
    } else if (info->value == FxValueKind::Color && values.size() == 4) {
        // The same packing as in StateWord, alpha on top, but done once on constants. A colour
        // written as a single number takes the integer branch below.
        auto c = [&](size_t i) {
            double f = values[i] < 0 ? 0 : (values[i] > 1 ? 1 : values[i]);
            return u32(std::lround(f * 255.0));
        };
        sv.value = (c(3) << 24) | (c(0) << 16) | (c(1) << 8) | c(2);
    } else if (values.size() == 1) {
        double d = values[0];
        // The literal 1.0 is stored as 0x3F800000 but 1 as plain 1, and 1 / 2, folded to 0.5, is
        // stored as 0x3F000000.
        if (v.kind == FxExprKind::FloatLit || std::floor(d) != d) {
            // A float given for an integer state keeps its bits (as the original stores it).
            sv.value = FloatBits(float(d));
        } else {
            // Negative numbers go through i32 to keep their two's complement form, so -1 becomes
            // 0xFFFFFFFF. Others go through u64, so values above 0x7FFFFFFF are not cut off.
            sv.value = d < 0 ? u32(i32(d)) : u32(u64(d));
        }
    } else {
        Error(v.loc, std::string("bad value for state '") + info->name + "'");
        return false;
    }
    return true;
}

// Compiles or assembles one shader, checks it, ties its constants to parameters and appends it to
// m_shaders. Returns its index there, or -1 with the build marked as failed. `pass` may be null.
int Effect::BuildShader(const FxExpr& e, bool pixel, Pass* pass) {
    auto shader = std::make_unique<Shader>();
    shader->pixel = pixel;
    if (e.kind == FxExprKind::Compile) {
        // The compiler is looked up at run time and may be absent; asm blocks need none, as they
        // take the other branch.
        FxCompileFunction compiler = FxGetCompiler();
        if (!compiler) {
            Error(e.loc, "compiler not available (compile " + e.profile + " " + e.text + ")");
            return -1;
        }
        FxCompileRequest req{m_module.get(), &e, &e.profile, &e.text, m_flags};
        FxCompileResult result;
        // Its messages are kept even when it succeeds, since they may be warnings.
        bool ok = compiler(req, &result);
        *m_errors += result.messages;
        if (!ok || result.bytecode.empty()) {
            // An error of our own is added if the compiler said nothing, so a failure does not
            // stay silent. The flag is set by hand because the compiler's messages do not pass
            // through Error.
            if (result.messages.empty()) Error(e.loc, "cannot compile " + e.text + " for " + e.profile);
            m_failed = true;
            return -1;
        }
        shader->bytecode = std::move(result.bytecode);
    } else {
        const MOJOSHADER_parseData* pd =
            MOJOSHADER_assemble(m_module->files.empty() ? "" : m_module->files[0].c_str(), e.asmText.data(),
                                unsigned(e.asmText.size()), nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr,
                                nullptr, nullptr, nullptr);
        if (pd->error_count > 0) {
            for (int i = 0; i < pd->error_count; ++i) {
                // The assembler counts lines from 1 within the asm text; asmLines turns that into
                // a place in the source. A position outside the list falls back to the start of
                // the block.
                int line = pd->errors[i].error_position;
                FxLoc loc = e.loc;
                if (line >= 1 && size_t(line) <= e.asmLines.size()) loc = e.asmLines[size_t(line) - 1];
                Error(loc, std::string(pd->errors[i].error ? pd->errors[i].error : "assembly failed"));
            }
            MOJOSHADER_freeParseData(pd);
            return -1;
        }
        // The tokens are copied out before the parse data, which owns them, is freed. The error
        // path above frees it as well.
        shader->bytecode.resize(size_t(pd->output_len) / 4);
        std::memcpy(shader->bytecode.data(), pd->output, shader->bytecode.size() * 4);
        MOJOSHADER_freeParseData(pd);
    }
    // Finds the real end of the token stream; what follows the end token is cut off below. 0 means
    // that the stream cannot be walked, and the device never sees such a shader.
    u32 size = FxShaderSize(shader->bytecode.data(), u32(shader->bytecode.size()));
    if (!size) {
        Error(e.loc, "the shader's bytecode is malformed");
        return -1;
    }
    shader->bytecode.resize(size);
    // The version token's high half tells the kind, so a ps profile in a vertex shader state is
    // caught at load time.
    if ((shader->bytecode[0] >> 16) != (pixel ? 0xFFFFu : 0xFFFEu)) {
        Error(e.loc, pixel ? "a vertex shader is given where a pixel shader belongs"
                           : "a pixel shader is given where a vertex shader belongs");
        return -1;
    }
    // Has to run before the table is read below, because for an asm shader this call is what puts
    // a table of our making into the bytecode. A compiled shader brings its own.
    if (e.kind == FxExprKind::Asm) BindShaderConstants(shader.get(), pass, e.loc);
    // The constant table (ours or the compiler's) tells which parameters feed the shader.
    IFxConstantTable* table = nullptr;
    // A shader without a readable table is still accepted; it just has no bindings, so nothing is
    // uploaded for it automatically.
    if (D9Succeeded(FxGetShaderConstantTable(shader->bytecode.data(), u32(shader->bytecode.size()), &table))) {
        FxConstantTableDesc td;
        table->GetDesc(&td);
        for (u32 i = 0; i < td.constants; ++i) {
            FxConstantDesc cd;
            u32 n = 1;
            if (D9Failed(table->GetConstantDesc(table->GetConstant(nullptr, i), &cd, &n))) continue;
            // Tied by name. A constant with no matching parameter is passed over and its registers
            // are left as they are.
            Param* p = FindParam(cd.name);
            if (p) shader->bindings.push_back({p, cd.registerSet, cd.registerIndex, cd.registerCount});
        }
        // cd.name pointed into the table, but the bindings keep just parameters and numbers, so
        // the table can go.
        table->Release();
    }
    m_shaders.push_back(std::move(shader));
    // Shaders are appended and not removed, so an index given out stays valid for the life of the
    // effect.
    return int(m_shaders.size() - 1);
}

// An assembly shader gets a constant table naming the parameters that feed
// its registers, first come first served: the pass annotations vsC<n>/psC<n>,
// the pass's Sampler[n] states and shader-constant states that name a
// parameter, parameters bound with register(cN)/register(sN), and sampler
// parameters named sampler<n>. Only registers the shader reads are listed, and
// none twice.
void Effect::BindShaderConstants(Shader* shader, Pass* pass, const FxLoc& loc) {
    FxShaderRegisters regs;
    if (!FxGetShaderRegisters(shader->bytecode.data(), u32(shader->bytecode.size()), &regs)) return;
    std::vector<FxConstantEntry> entries;
    std::unordered_set<const Param*> listed;
    // True if the shader reads at least one register of the range. A matrix of which a single row
    // is used still counts.
    auto usesConstant = [&](u32 first, u32 count) {
        for (u32 r : regs.constants)
            if (r >= first && r < first + count) return true;
        return false;
    };
    auto usesSampler = [&](u32 index) {
        for (u32 r : regs.samplers)
            if (r == index) return true;
        return false;
    };
    std::vector<bool> claimed(8192, false), claimedSampler(32, false);
    // Adds a parameter with all its registers or not at all. A column-major float4x4 at c0 claims
    // c0 to c3, and a later float4 at c2 is then refused. The order of the calls below is
    // therefore the order of precedence.
    auto addFloat = [&](Param* p, u32 index) {
        if (!p || !p->Numeric() || listed.count(p)) return;
        u32 count = p->ElementRegisters() * (p->elements ? p->elements : 1);
        // `index` is compared before it is subtracted, so the difference cannot wrap.
        if (index >= claimed.size() || count > claimed.size() - index || !usesConstant(index, count)) return;
        for (u32 r = index; r < index + count; ++r)
            if (claimed[r]) return;
        for (u32 r = index; r < index + count; ++r) claimed[r] = true;
        listed.insert(p);
        entries.push_back({p->name, FXRS_FLOAT4, index, count, p->cls, p->type, p->rows, p->cols, p->elements});
    };
    // The same rule for samplers: one register each, the first claim wins, and a parameter is
    // listed once.
    auto addSampler = [&](Param* p, u32 index) {
        if (!p || p->type < FXPT_SAMPLER || p->type > FXPT_SAMPLERCUBE || listed.count(p) || index >= 32 ||
            claimedSampler[index] || !usesSampler(index))
            return;
        claimedSampler[index] = true;
        listed.insert(p);
        entries.push_back({p->name, FXRS_SAMPLER, index, 1, FXPC_OBJECT, p->type, 1, 1, 0});
    };
    if (pass) {
        const char* prefix = shader->pixel ? "psC" : "vsC";
        for (const auto& a : pass->annotations) {
            // The name needs the prefix and at least one more character, and the annotation must
            // be a string: its text names the parameter, its name gives the register. "vsC12"
            // holding "World" puts World at c12.
            if (a->name.compare(0, 3, prefix) != 0 || a->type != FXPT_STRING || a->name.size() < 4) continue;
            u32 n = 0;
            bool digits = true;
            for (size_t i = 3; i < a->name.size(); ++i) {
                // Checking n before it is multiplied keeps it from overflowing on a long run of
                // digits. One character that is not a digit disqualifies the whole name.
                if (a->name[i] < '0' || a->name[i] > '9' || n > 100000) digits = false;
                else n = n * 10 + u32(a->name[i] - '0');
            }
            if (digits) addFloat(FindParam(a->str.c_str()), n);
        }
        for (const StateAssign& s : pass->states) {
            if (s.info->kind == FxStateKind::SamplerBind) addSampler(s.v.param, s.index);
            // A constant state for the other kind of shader says nothing about this one's
            // registers. States with literal values are left out too, as there is no parameter to
            // name.
            bool constState = s.info->kind == (shader->pixel ? FxStateKind::PsConstant : FxStateKind::VsConstant);
            if (constState && s.v.kind == StateValue::Kind::ParamRef) addFloat(s.v.param, s.index);
        }
    }
    // register() bindings fill what the pass left (a profile, when given, must match).
    for (const auto& p : m_params) {
        if (!p->decl || !p->decl->reg.present) continue;
        const std::string& profile = p->decl->reg.profile;
        // The first two letters decide: a binding written for "ps_2_0" applies to any pixel shader
        // and to no vertex shader.
        if (!profile.empty() && profile.compare(0, 2, shader->pixel ? "ps" : "vs") != 0) continue;
        if (p->decl->reg.set == 'c') addFloat(p.get(), p->decl->reg.index);
        if (p->decl->reg.set == 's') addSampler(p.get(), p->decl->reg.index);
    }
    for (u32 r : regs.samplers) {
        char name[24];
        std::snprintf(name, sizeof name, "sampler%u", r);
        // The last resort, by name alone. addSampler ignores a null parameter and a register
        // already claimed, so this cannot override anything above.
        addSampler(FindParam(name), r);
    }
    // All or nothing: a register nothing feeds leaves the shader without a
    // table, as the original's assembly shaders are, so that a reader walking
    // the tokens (the material compiler) reports it; the message says which.
    std::string unfed;
    // Registers set by def are not in regs.constants, so they need no feeder. The list reads like
    // "c3, c4, s1".
    for (u32 r : regs.constants)
        if (r < claimed.size() && !claimed[r]) unfed += (unfed.empty() ? "c" : ", c") + std::to_string(r);
    for (u32 r : regs.samplers)
        if (r < claimedSampler.size() && !claimedSampler[r]) unfed += (unfed.empty() ? "s" : ", s") + std::to_string(r);
    if (!unfed.empty()) {
        *m_errors += m_module->LocText(loc) + ": warning: no parameter feeds " + unfed +
                     " of this asm shader; it gets no constant table\n";
        return;
    }
    // Nothing to feed and nothing unfed: a shader that reads neither constants nor samplers stays
    // as it is.
    if (entries.empty()) return;
    // Changes the bytecode before the device shader is made from it and before BuildShader reads
    // the table back.
    shader->bytecode = FxInsertComment(shader->bytecode, FxBuildConstantTable(shader->bytecode[0], entries));
}

// Makes the parameters, then the techniques with their passes and shaders, then registers the
// handles. On false the effect is half built, and the caller must release it without using it.
bool Effect::Build(std::unique_ptr<FxModule> module, std::string* errors) {
    m_module = std::move(module);
    m_errors = errors;
    // Follows the order of the source, so an initialiser can refer to what stands above it, such
    // as a texture named in a sampler block.
    for (const FxItem& item : m_module->order) {
        if (item.kind != FxItemKind::Variable) continue;
        const FxVarDecl& v = *m_module->variables[item.index];
        // Static variables belong to the shader code and are not exposed as parameters.
        if (v.modifiers & FX_MOD_STATIC) continue;
        std::vector<u32> dims = v.arrayDims;
        // A first dimension left open takes its size from the list: float4 a[] = {x, y, z} gets
        // three elements, one per entry at the top level.
        if (!dims.empty() && dims[0] == 0) {
            if (!v.init || v.init->kind != FxExprKind::InitList || v.init->operands.empty()) {
                Error(v.loc, "'" + v.name + "': an array without a size needs an initialiser list");
                return false;
            }
            dims[0] = u32(v.init->operands.size());
        }
        // Names must be unique, since handles, states and shader constants are all resolved by
        // name.
        if (FindParam(v.name.c_str())) {
            Error(v.loc, "'" + v.name + "' is defined twice");
            return false;
        }
        auto p = MakeParam(v.name, v.type, dims, v.modifiers, v.loc, 0);
        if (m_failed) return false;
        p->semantic = v.semantic;
        // BindShaderConstants reads the register() binding through this pointer; the module it
        // leads into is owned by the effect.
        p->decl = &v;
        BuildAnnotations(v.annotations, &p->annotations);
        if (m_failed) return false;
        Param* raw = p.get();
        // The parameter joins the list before its initialiser is built, because building a shader
        // there searches m_params by name. The object stays at the same address when the vector
        // grows, as the vector holds pointers to it.
        m_params.push_back(std::move(p));
        Register(raw);
        if (!InitParam(raw, v.init.get(), v.loc) || m_failed) return false;
        Register(raw);
    }
    for (const auto& t : m_module->techniques) {
        auto tech = std::make_unique<Technique>();
        tech->name = t->name;
        tech->location = m_module->LocText(t->loc);
        BuildAnnotations(t->annotations, &tech->annotations);
        if (m_failed) return false;
        for (const auto& p : t->passes) {
            auto pass = std::make_unique<Pass>();
            pass->name = p->name;
            pass->location = m_module->LocText(p->loc);
            BuildAnnotations(p->annotations, &pass->annotations);
            if (m_failed) return false;
            // Shaders last, so that their constant tables see the pass's other states.
            for (int round = 0; round < 2; ++round) {
                for (const auto& s : p->states) {
                    const FxStateInfo* info = FxFindState(s->name, false);
                    bool isShader = info && (info->kind == FxStateKind::VertexShader ||
                                             info->kind == FxStateKind::PixelShader);
                    // Round 0 takes the ordinary states, round 1 the shaders. `states` therefore
                    // ends with the shaders, and BeginPass applies them in that order. An unknown
                    // state falls into round 0, where BuildState reports it.
                    if (isShader != (round == 1)) continue;
                    StateAssign a;
                    if (!BuildState(*s, false, pass.get(), &a)) return false;
                    // A state set to NULL leaves -1 here, and if a pass names the same kind of
                    // shader twice, the later one counts.
                    if (a.info->kind == FxStateKind::VertexShader) pass->vs = a.v.shader;
                    if (a.info->kind == FxStateKind::PixelShader) pass->ps = a.v.shader;
                    pass->states.push_back(std::move(a));
                }
            }
            tech->passes.push_back(std::move(pass));
        }
        m_techniques.push_back(std::move(tech));
    }
    // Handles are registered at the end, when each technique and pass has its final owner.
    for (auto& t : m_techniques) {
        m_techniques_set.insert(t.get());
        for (auto& a : t->annotations) Register(a.get());
        for (auto& p : t->passes) {
            m_passes_set.insert(p.get());
            for (auto& a : p->annotations) Register(a.get());
        }
    }
    // The first technique is current until SetTechnique picks another. An effect without
    // techniques loads, but Begin refuses it.
    if (!m_techniques.empty()) m_current = m_techniques[0].get();
    return !m_failed;
}

// [SECTION] Applying

D9Result Effect::EnsureDeviceShader(Shader* s) {
    // The device object is made once and then reused by each pass that shares this shader. The
    // result of the create call goes back to the caller, so a shader the device rejects shows up
    // in BeginPass and not at load time.
    if (s->vs || s->ps) return D9_OK;
    return s->pixel ? m_device->CreatePixelShader(s->bytecode.data(), &s->ps)
                    : m_device->CreateVertexShader(s->bytecode.data(), &s->vs);
}

// `index` is the sampler the parameter is bound to, so one sampler parameter can serve several.
// The first failure stops it, with the earlier states already set.
D9Result Effect::ApplySampler(Param* sampler, u32 index) {
    for (const StateAssign& s : sampler->samplerStates) {
        if (s.info->kind == FxStateKind::Texture) {
            // A Texture state of NULL, and a texture parameter that holds nothing, both empty the
            // stage.
            Param* t = s.v.kind == StateValue::Kind::ParamRef ? s.v.param : nullptr;
            D9Result r = m_device->SetTexture(index, t ? t->texture : nullptr);
            if (D9Failed(r)) return r;
        } else {
            D9Result r = m_device->SetSamplerState(index, s.info->id, StateWord(s));
            if (D9Failed(r)) return r;
        }
    }
    return D9_OK;
}

// Sends one state to the device. Parameters are read now, so each BeginPass sees their current
// values.
D9Result Effect::ApplyState(const StateAssign& s) {
    switch (s.info->kind) {
        case FxStateKind::Render: return m_device->SetRenderState(s.info->id, StateWord(s));
        case FxStateKind::Stage: return m_device->SetTextureStageState(s.index, s.info->id, StateWord(s));
        case FxStateKind::Sampler: return m_device->SetSamplerState(s.index, s.info->id, StateWord(s));
        case FxStateKind::Texture:
            return m_device->SetTexture(s.index, s.v.kind == StateValue::Kind::ParamRef ? s.v.param->texture : nullptr);
        case FxStateKind::SamplerBind: return ApplySampler(s.v.param, s.index);
        case FxStateKind::VertexShader:
        case FxStateKind::PixelShader: {
            bool pixel = s.info->kind == FxStateKind::PixelShader;
            // Any kind other than Shader means the pass asked for none, so the stage is set to
            // null instead of keeping an earlier pass's shader.
            if (s.v.kind != StateValue::Kind::Shader)
                return pixel ? m_device->SetPixelShader(nullptr) : m_device->SetVertexShader(nullptr);
            Shader* sh = m_shaders[size_t(s.v.shader)].get();
            D9Result r = EnsureDeviceShader(sh);
            if (D9Failed(r)) return r;
            return pixel ? m_device->SetPixelShader(sh->ps) : m_device->SetVertexShader(sh->vs);
        }
        case FxStateKind::VsConstant:
        case FxStateKind::PsConstant: {
            // Literal values were padded when they were built. A parameter's values are strung
            // together in storage order, row by row, and padded at the end; unlike in
            // UploadShader, elements do not start a register of their own.
            std::vector<float> f;
            if (s.v.kind == StateValue::Kind::Floats) {
                f = s.v.floats;
            } else {
                Param* p = s.v.param;
                std::vector<Param*> leaves;
                Leaves(p, &leaves);
                for (Param* l : leaves)
                    for (u32 i = 0; i < l->Count(); ++i) f.push_back(ToFloat(l->type, l->data[i]));
                while (f.size() % 4) f.push_back(0.0f);
            }
            u32 count = u32(f.size() / 4);
            // A state that covers a fixed number of registers caps the upload; a vec4Count of 0
            // sets no cap.
            if (s.info->vec4Count && s.info->vec4Count < count) count = s.info->vec4Count;
            if (!count) return D9_OK;
            return s.info->kind == FxStateKind::VsConstant ? m_device->SetVertexShaderConstantF(s.index, f.data(), count)
                                                           : m_device->SetPixelShaderConstantF(s.index, f.data(), count);
        }
    }
    return D9_OK;
}

// Sends the current values of the parameters that feed one shader, following the bindings read
// from its constant table. Samplers go through ApplySampler, float constants are built into
// register images here.
D9Result Effect::UploadShader(Shader* sh) {
    for (const Shader::Binding& b : sh->bindings) {
        if (b.set == FXRS_SAMPLER) {
            if (b.param->type >= FXPT_SAMPLER && b.param->type <= FXPT_SAMPLERCUBE) {
                D9Result r = ApplySampler(b.param, b.index);
                if (D9Failed(r)) return r;
            }
            continue;
        }
        if (b.set != FXRS_FLOAT4) continue;
        // Register images of the parameter: each element starts a register;
        // column-major matrices give a register per column.
        std::vector<float> f;
        std::vector<Param*> leaves;
        if (!Leaves(b.param, &leaves)) continue;
        for (Param* l : leaves) {
            u32 regs = l->ElementRegisters();
            for (u32 r = 0; r < regs; ++r) {
                // Components the parameter does not have are sent as zero, so a float3 fills x, y,
                // z and leaves w at 0.
                float v4[4] = {0, 0, 0, 0};
                for (u32 c = 0; c < 4; ++c) {
                    u32 i;
                    if (l->cls == FXPC_MATRIX_COLUMNS) {
                        if (c >= l->rows) continue;
                        // Storage is by rows, so a column is gathered with a stride of the
                        // matrix's width. For a 4x3 matrix, register 1 takes data[1], data[4],
                        // data[7] and data[10].
                        i = c * l->cols + r;
                    } else if (l->cls == FXPC_MATRIX_ROWS) {
                        if (c >= l->cols) continue;
                        // A row-major matrix gives one register per row, read straight from
                        // storage.
                        i = r * l->cols + c;
                    } else {
                        if (c >= l->Count()) continue;
                        i = c;
                    }
                    v4[c] = ToFloat(l->type, l->data[i]);
                }
                f.insert(f.end(), v4, v4 + 4);
            }
        }
        u32 count = u32(f.size() / 4);
        // The shader may use fewer registers than the parameter fills, for instance three of a 4x4
        // matrix. Cutting to the table's count keeps the rest from overwriting the registers of
        // the next constant.
        if (b.count < count) count = b.count;
        if (!count) continue;
        D9Result r = sh->pixel ? m_device->SetPixelShaderConstantF(b.index, f.data(), count)
                               : m_device->SetVertexShaderConstantF(b.index, f.data(), count);
        if (D9Failed(r)) return r;
    }
    return D9_OK;
}

// Vertex shader first, then pixel shader. BeginPass and CommitChanges share it; a pass without
// shaders succeeds with nothing sent.
D9Result Effect::UploadShaderConstants(const Pass& pass) {
    if (pass.vs >= 0) {
        D9Result r = UploadShader(m_shaders[size_t(pass.vs)].get());
        if (D9Failed(r)) return r;
    }
    if (pass.ps >= 0) return UploadShader(m_shaders[size_t(pass.ps)].get());
    return D9_OK;
}

// Records what the states of one sampler parameter are about to overwrite on sampler `index`. The
// texture is saved even when the flags leave sampler states out.
void Effect::SaveSampler(Param* sampler, u32 index, u32 flags) {
    if (!sampler) return;
    for (const StateAssign& s : sampler->samplerStates) {
        if (s.info->kind == FxStateKind::Texture) {
            // One read per stage: GetTexture hands out a reference each time, and a second one
            // would replace the first in the map without releasing it.
            if (!m_savedTextures.count(index)) {
                ID9BaseTexture* t = nullptr;
                m_device->GetTexture(index, &t);
                m_savedTextures[index] = t;
            }
        } else if (!(flags & FXFX_DONOTSAVESAMPLERSTATE) && !m_savedSampler.count({index, s.info->id})) {
            u32 v = 0;
            m_device->GetSamplerState(index, s.info->id, &v);
            m_savedSampler[{index, s.info->id}] = v;
        }
    }
}

// Reads the device's present value for one state before any pass changes it. Each slot is saved
// once, however many passes set it.
void Effect::Save(const StateAssign& s, u32 flags) {
    u32 v = 0;
    switch (s.info->kind) {
        case FxStateKind::Render:
            if (!m_savedRender.count(s.info->id)) {
                m_device->GetRenderState(s.info->id, &v);
                m_savedRender[s.info->id] = v;
            }
            break;
        case FxStateKind::Stage:
            if (!m_savedStage.count({s.index, s.info->id})) {
                m_device->GetTextureStageState(s.index, s.info->id, &v);
                m_savedStage[{s.index, s.info->id}] = v;
            }
            break;
        case FxStateKind::Sampler:
            if (!(flags & FXFX_DONOTSAVESAMPLERSTATE) && !m_savedSampler.count({s.index, s.info->id})) {
                m_device->GetSamplerState(s.index, s.info->id, &v);
                m_savedSampler[{s.index, s.info->id}] = v;
            }
            break;
        case FxStateKind::Texture:
            if (!m_savedTextures.count(s.index)) {
                ID9BaseTexture* t = nullptr;
                m_device->GetTexture(s.index, &t);
                m_savedTextures[s.index] = t;
            }
            break;
        case FxStateKind::SamplerBind: SaveSampler(s.v.param, s.index, flags); break;
        case FxStateKind::VertexShader:
        case FxStateKind::PixelShader:
            if (!(flags & FXFX_DONOTSAVESHADERSTATE) && !m_savedShaders) {
                // Either kind of shader state saves both shaders, and End sets both back.
                // References come with the two calls and are dropped in ReleaseSaved.
                m_savedShaders = true;
                m_device->GetVertexShader(&m_savedVs);
                m_device->GetPixelShader(&m_savedPs);
            }
            break;
        // Shader constants are not saved: the registers a pass writes keep its values after End.
        default: break;
    }
}

// Drops the references and empties the records without touching the device. Afterwards the effect
// remembers nothing to restore, so End calls it last.
void Effect::ReleaseSaved() {
    for (auto& [i, t] : m_savedTextures)
        if (t) t->Release();
    m_savedTextures.clear();
    if (m_savedVs) m_savedVs->Release();
    if (m_savedPs) m_savedPs->Release();
    m_savedVs = nullptr;
    m_savedPs = nullptr;
    m_savedShaders = false;
    m_savedRender.clear();
    m_savedSampler.clear();
    m_savedStage.clear();
}

D9Result Effect::Begin(u32* passes, u32 flags) {
    // Needs a device and a technique, and refuses a second Begin before End, which would otherwise
    // replace the saved state with that of a running pass.
    if (!m_device || !m_current || m_begun) return D9ERR_INVALIDCALL;
    ReleaseSaved();
    if (!(flags & FXFX_DONOTSAVESTATE)) {
        // Covers all passes of the technique at once, so End can restore in one go whichever
        // passes were run.
        for (const auto& p : m_current->passes) {
            for (const StateAssign& s : p->states) Save(s, flags);
            // Samplers bound through a shader's constant table do not appear among the pass's
            // states, yet UploadShader changes them, so they are saved from the bindings.
            for (int sh : {p->vs, p->ps}) {
                if (sh < 0) continue;
                for (const Shader::Binding& b : m_shaders[size_t(sh)]->bindings)
                    if (b.set == FXRS_SAMPLER) SaveSampler(b.param, b.index, flags);
            }
        }
    }
    m_begun = true;
    if (passes) *passes = u32(m_current->passes.size());
    return D9_OK;
}

D9Result Effect::BeginPass(u32 pass) {
    // Passes do not nest: EndPass has to come before the next BeginPass.
    if (!m_begun || m_activePass >= 0 || pass >= m_current->passes.size()) return D9ERR_INVALIDCALL;
    const Pass& p = *m_current->passes[pass];
    // States come first and bound constants second, so where both write the same register the
    // parameter bound to the shader wins. After a failure no pass is active, but the states
    // already set stay on the device until End.
    for (const StateAssign& s : p.states) {
        D9Result r = ApplyState(s);
        if (D9Failed(r)) return r;
    }
    D9Result r = UploadShaderConstants(p);
    if (D9Failed(r)) return r;
    m_activePass = int(pass);
    return D9_OK;
}

D9Result Effect::End() {
    if (!m_begun) return D9ERR_INVALIDCALL;
    // Also closes a pass left open, so a missing EndPass does not block the next Begin.
    m_begun = false;
    m_activePass = -1;
    // With FXFX_DONOTSAVESTATE these maps are empty, and the device keeps what the passes set.
    for (auto& [id, v] : m_savedRender) m_device->SetRenderState(id, v);
    for (auto& [k, v] : m_savedStage) m_device->SetTextureStageState(k.first, k.second, v);
    for (auto& [k, v] : m_savedSampler) m_device->SetSamplerState(k.first, k.second, v);
    for (auto& [i, t] : m_savedTextures) m_device->SetTexture(i, t);
    if (m_savedShaders) {
        m_device->SetVertexShader(m_savedVs);
        m_device->SetPixelShader(m_savedPs);
    }
    // Comes after the Set calls, since the saved textures and shaders are held by our references
    // until then.
    ReleaseSaved();
    return D9_OK;
}

// [SECTION] Reading files for FxCreateEffectFromFile

bool ReadFile(const std::string& path, std::string* out) {
    // Binary mode keeps the bytes and line ends as they are. An empty file reads as empty text and
    // is no error.
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::ostringstream s;
    s << f.rdbuf();
    *out = s.str();
    return true;
}

// Keeps the slash, so a name can be appended directly: "fx/water.fx" gives "fx/", and "water.fx"
// gives an empty string, the current folder.
std::string DirOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// #include relative to the including file's folder.
class FileInclude final : public IFxInclude {
public:
    explicit FileInclude(std::string mainFolder) : m_main(std::move(mainFolder)) {}
    i32 Open(FxIncludeType, const char* name, const void* parent, const void** data, u32* bytes) override {
        // `parent` is the text pointer of the including file as an earlier Open returned it. One
        // that is not on record, as for the main file, stands for the main folder. A name that
        // starts with a slash is taken as it is.
        std::string folder = m_main;
        auto f = m_folders.find(parent);
        if (f != m_folders.end()) folder = f->second;
        std::string path = name[0] == '/' ? std::string(name) : folder + name;
        // The string lives on the heap behind its own pointer, so its characters stay put when
        // ownership moves into m_open, even for a text short enough to be stored inside the string
        // object.
        auto text = std::make_unique<std::string>();
        if (!ReadFile(path, text.get()) || text->size() > 0x7FFFFFF0u) return D9_E_FAIL;
        *data = text->data();
        *bytes = u32(text->size());
        // Remembered under the text's address, so that a file included from this one is looked for
        // beside it.
        m_folders[*data] = DirOf(path);
        m_open[*data] = std::move(text);
        return D9_OK;
    }
    // Frees the text, so the pointer from Open is dead afterwards. An address that is not on
    // record does nothing.
    i32 Close(const void* data) override {
        m_folders.erase(data);
        m_open.erase(data);
        return D9_OK;
    }

private:
    std::string m_main;
    std::map<const void*, std::string> m_folders;
    std::map<const void*, std::unique_ptr<std::string>> m_open;
};

// The list ends at the first entry without a name; a null list counts as empty. The count stops at
// 4096 if no such entry turns up.
u32 DefineCount(const FxDefine* defines) {
    u32 n = 0;
    while (defines && defines[n].name && n < 4096) ++n;
    return n;
}

}  // namespace

IFxBuffer* FxCreateBuffer(const void* data, u32 size) { return new Buffer(data, size); }

D9Result FxCreateEffect(ID9Device* device, const void* data, u32 bytes, const FxDefine* defines,
                        IFxInclude* include, u32 flags, IFxEffect** effect, IFxBuffer** errors, const char* fileName) {
    // Both outputs are cleared early, so a caller that ignores the result finds null and not an
    // old pointer.
    if (errors) *errors = nullptr;
    if (!effect || (!data && bytes)) return D9ERR_INVALIDCALL;
    *effect = nullptr;
    std::string messages;
    auto module = std::make_unique<FxModule>();
    // The file name is used in messages and locations; without one they say "memory".
    bool ok = FxParse(fileName ? fileName : "memory", static_cast<const char*>(data), bytes, defines,
                      DefineCount(defines), include, module.get(), &messages);
    Effect* e = nullptr;
    if (ok) {
        e = new Effect(device, flags);
        ok = e->Build(std::move(module), &messages);
        if (!ok) {
            // Nobody else holds a reference yet, so this deletes the half-built effect along with
            // the module it took over.
            e->Release();
            e = nullptr;
        }
    }
    // Filled on success too when there are warnings, so a buffer here does not by itself mean
    // failure.
    if (errors && !messages.empty()) *errors = FxCreateBuffer(messages.data(), u32(messages.size()));
    if (!ok) return D9_E_FAIL;
    *effect = e;
    return D9_OK;
}

D9Result FxCreateEffectFromFile(ID9Device* device, const wchar* path, const FxDefine* defines, IFxInclude* include,
                                u32 flags, IFxEffect** effect, IFxBuffer** errors) {
    if (errors) *errors = nullptr;
    if (!path || !effect) return D9ERR_INVALIDCALL;
    std::u16string wide(path);
    // One UTF-16 unit needs at most three bytes in UTF-8, and a surrogate pair needs four for its
    // two units. The extra byte leaves room for a terminator.
    std::string narrow(wide.size() * 3 + 1, '\0');
    u32 n = StrWideToUtf8(narrow.data(), path, u32(narrow.size()), STR_UTF_SYSTEM);
    narrow.resize(n);
    if (narrow.empty()) return D9ERR_INVALIDCALL;
    std::string text;
    if (!ReadFile(narrow, &text) || text.size() > 0x7FFFFFF0u) {
        // Shaped like the parser's messages, with a line number, so that tools which read
        // "file(line): error:" can handle it as well.
        std::string m = narrow + "(1): error: cannot open the file\n";
        if (errors) *errors = FxCreateBuffer(m.data(), u32(m.size()));
        return D9_E_FAIL;
    }
    // Lives on the stack until FxCreateEffect returns. A handler given by the caller replaces it
    // altogether, even for files in the same folder.
    FileInclude files(DirOf(narrow));
    return FxCreateEffect(device, text.data(), u32(text.size()), defines, include ? include : &files, flags, effect,
                          errors, narrow.c_str());
}

D9Result FxPreprocessShader(const void* data, u32 bytes, const FxDefine* defines, IFxInclude* include,
                            IFxBuffer** output, IFxBuffer** errors) {
    if (output) *output = nullptr;
    if (errors) *errors = nullptr;
    if (!output || (!data && bytes)) return D9ERR_INVALIDCALL;
    std::string text, messages;
    std::vector<std::string> files;
    if (!FxPreprocess("memory", static_cast<const char*>(data), bytes, defines, DefineCount(defines), include, &text,
                      &files, &messages)) {
        if (errors) *errors = FxCreateBuffer(messages.data(), u32(messages.size()));
        return D9_E_FAIL;
    }
    // Take the line markers out and turn the brace words back into braces.
    std::string clean;
    clean.reserve(text.size());
    size_t i = 0;
    auto isWord = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; };
    while (i < text.size()) {
        // Looks at whole words, so a marker or brace word inside a longer identifier is not
        // mistaken for one.
        if (isWord(text[i]) && (i == 0 || !isWord(text[i - 1]))) {
            size_t j = i;
            while (j < text.size() && isWord(text[j])) ++j;
            std::string word = text.substr(i, j - i);
            // The marker is compared as a prefix, because the rest of the word may carry more
            // characters. The word and the spaces behind it are left out, while a newline after
            // them stays.
            if (word.compare(0, sizeof(FX_LINE_MARKER) - 1, FX_LINE_MARKER) == 0) {
                while (j < text.size() && text[j] == ' ') ++j;
            } else if (word == FX_OPEN_BRACE || word == FX_CLOSE_BRACE) {
                clean += word == FX_OPEN_BRACE ? "{" : "}";
                // A semicolon that follows the brace word, even past spaces or newlines, is
                // swallowed along with them. Without one, j stays put and the white space is
                // copied as usual.
                size_t k = j;
                while (k < text.size() && (text[k] == ' ' || text[k] == '\n')) ++k;
                if (k < text.size() && text[k] == ';') j = k + 1;
            } else {
                clean += word;
            }
            i = j;
            continue;
        }
        clean += text[i++];
    }
    *output = FxCreateBuffer(clean.data(), u32(clean.size()));
    return D9_OK;
}

std::vector<std::string> FxMessageLines(const char* text) {
    std::vector<std::string> lines;
    if (!text) return lines;
    const char* p = text;
    while (*p) {
        // Cuts at either kind of line end, and the loop below skips a run of them, so "\r\n" and
        // blank lines give no empty entries.
        size_t n = std::strcspn(p, "\r\n");
        // A line is shortened to 511 characters, but `p` moves on by its full length, so the rest
        // does not turn up as a line of its own.
        std::string line(p, n > 511 ? 511 : n);
        // Lines with warning X4702 are left out, so the result may be empty although there was
        // text.
        if (!line.empty() && line.find("warning X4702") == std::string::npos) lines.push_back(line);
        p += n;
        while (*p == '\r' || *p == '\n') ++p;
    }
    return lines;
}
