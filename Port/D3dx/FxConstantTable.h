// Readers over shader bytecode (shader models 1 to 3): the constant table (the
// "CTAB" comment block compilers put in front of the code) and the input
// semantics of a shader's dcl instructions. Every reader takes the buffer's
// length in 32-bit tokens and never reads beyond it; bad bytecode is refused.
#pragma once

#include <string>
#include <vector>

#include "Port/D3d9/D3d9.h"

typedef const char* FxHandle;

// Parameter classes and types keep the original numbers.
enum FxParameterClass : u32 {
    FXPC_SCALAR = 0,
    FXPC_VECTOR = 1,
    FXPC_MATRIX_ROWS = 2,
    FXPC_MATRIX_COLUMNS = 3,
    FXPC_OBJECT = 4,
    FXPC_STRUCT = 5,
};

enum FxParameterType : u32 {
    FXPT_VOID = 0,
    FXPT_BOOL = 1,
    FXPT_INT = 2,
    FXPT_FLOAT = 3,
    FXPT_STRING = 4,
    FXPT_TEXTURE = 5,
    FXPT_TEXTURE1D = 6,
    FXPT_TEXTURE2D = 7,
    FXPT_TEXTURE3D = 8,
    FXPT_TEXTURECUBE = 9,
    FXPT_SAMPLER = 10,
    FXPT_SAMPLER1D = 11,
    FXPT_SAMPLER2D = 12,
    FXPT_SAMPLER3D = 13,
    FXPT_SAMPLERCUBE = 14,
    FXPT_PIXELSHADER = 15,
    FXPT_VERTEXSHADER = 16,
    FXPT_PIXELFRAGMENT = 17,
    FXPT_VERTEXFRAGMENT = 18,
    FXPT_UNSUPPORTED = 19,
};

enum FxRegisterSet : u32 {
    FXRS_BOOL = 0,
    FXRS_INT4 = 1,
    FXRS_FLOAT4 = 2,
    FXRS_SAMPLER = 3,
};

// D3DX's result for data it cannot read.
constexpr D9Result FXERR_INVALIDDATA = D9MakeResult(2905);  // 0x88760B59

constexpr u32 FX_CTAB_FOURCC = D9MakeFourCC('C', 'T', 'A', 'B');

struct FxConstantTableDesc {
    const char* creator;
    u32 version;  // the shader's version token
    u32 constants;
};

struct FxConstantDesc {
    const char* name;
    u32 registerSet;  // FxRegisterSet
    u32 registerIndex;
    u32 registerCount;
    u32 cls;          // FxParameterClass
    u32 type;         // FxParameterType
    u32 rows;
    u32 columns;
    u32 elements;
    u32 structMembers;
    u32 bytes;
    const void* defaultValue;  // null when none
};

// The constant table of one shader. Handles are the table's own; a name (any
// other pointer) is looked up as a constant name.
class IFxConstantTable {
public:
    virtual u32 AddRef() = 0;
    virtual u32 Release() = 0;
    virtual const void* GetBufferPointer() = 0;  // the table's bytes (after "CTAB")
    virtual u32 GetBufferSize() = 0;
    virtual D9Result GetDesc(FxConstantTableDesc* desc) = 0;
    // Top-level constants by index (parent null) or struct members.
    virtual FxHandle GetConstant(FxHandle parent, u32 index) = 0;
    virtual FxHandle GetConstantByName(FxHandle parent, const char* name) = 0;
    // Fills up to *count descriptions (one for a plain constant) and sets *count.
    virtual D9Result GetConstantDesc(FxHandle constant, FxConstantDesc* descs, u32* count) = 0;

protected:
    virtual ~IFxConstantTable() = default;
};

// The shader's constant table; FXERR_INVALIDDATA (and null) when it has none
// or the table is malformed. `tokens` bounds the reading.
D9Result FxGetShaderConstantTable(const u32* function, u32 tokens, IFxConstantTable** table);

// One declared input.
struct FxSemantic {
    u32 usage;       // D9DeclUsage
    u32 usageIndex;
};

// The inputs a shader declares with dcl (for a vertex shader, its vertex
// elements): at most *count are written (semantics may be null to count); *count
// is set to the number found. INVALIDCALL for bytecode that cannot be walked.
D9Result FxGetShaderInputSemantics(const u32* function, u32 tokens, FxSemantic* semantics, u32* count);

// Tokens from the version token through the end token, or 0 when the end is
// not within `tokens` or the stream is malformed.
u32 FxShaderSize(const u32* function, u32 tokens);

// A flat description of one constant for building a table (FxBuildConstantTable).
struct FxConstantEntry {
    std::string name;
    u32 registerSet;
    u32 registerIndex;
    u32 registerCount;
    u32 cls;
    u32 type;
    u32 rows;
    u32 columns;
    u32 elements;
};

// The bytes of a CTAB comment block (comment token, "CTAB", table) for a
// shader of version `version`; creator text "Zentorix effect framework".
std::vector<u32> FxBuildConstantTable(u32 version, const std::vector<FxConstantEntry>& entries);

// Inserts a comment block (whole tokens, with its comment token) right after
// the version token of `function`.
std::vector<u32> FxInsertComment(const std::vector<u32>& function, const std::vector<u32>& comment);

// The constant (c) and sampler registers a shader reads. Registers a def
// instruction sets are not listed among the constants; a relatively addressed
// constant lists its base register. In ps_1_x the texture registers count as
// samplers. False for bytecode that cannot be walked.
struct FxShaderRegisters {
    std::vector<u32> constants;  // ascending, each once
    std::vector<u32> samplers;   // ascending, each once
    std::vector<u32> defined;    // constants set by def
};
bool FxGetShaderRegisters(const u32* function, u32 tokens, FxShaderRegisters* out);
