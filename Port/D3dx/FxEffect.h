// Effects: an effect-language source (FxParser.h) turned into parameters,
// annotations, techniques and passes, behind a D3DX-shaped interface of our
// own names. Begin/BeginPass apply a pass to an ID9Device: render states,
// sampler states, texture-stage states, textures, shaders and the shaders'
// constants (through their constant tables, FxConstantTable.h).
//
// Handles (FxHandle) are the effect's own pointers; any other non-null
// pointer is read as a name, so a parameter can be named where a handle is
// expected (the material compiler passes constant-table names).
//
// Shaders: asm blocks are assembled by MojoShader, with a constant table made
// from the effect's declarations (FxShaderAsm.h); "compile" expressions go to
// the registered shader compiler (FxShaderCompile.h), and without one the
// effect fails to build with "compiler not available".
#pragma once

#include <string>

#include "Port/D3d9/D3d9.h"
#include "Port/D3dx/FxConstantTable.h"
#include "Port/D3dx/FxPreprocess.h"

// Creation flags (the shader-compiler flags, original values).
enum : u32 {
    FXSHADER_DEBUG = 0x1,
    FXSHADER_SKIPVALIDATION = 0x2,
    FXSHADER_SKIPOPTIMIZATION = 0x4,
    FXSHADER_PACKMATRIX_ROWMAJOR = 0x8,
    FXSHADER_PACKMATRIX_COLUMNMAJOR = 0x10,
    FXSHADER_NO_PRESHADER = 0x100,
};

// Begin flags.
enum : u32 {
    FXFX_DONOTSAVESTATE = 0x1,
    FXFX_DONOTSAVESHADERSTATE = 0x2,
    FXFX_DONOTSAVESAMPLERSTATE = 0x4,
};

// Parameter flags.
enum : u32 { FXPF_SHARED = 0x1 };

struct FxEffectDesc {
    const char* creator;
    u32 parameters;
    u32 techniques;
    u32 functions;
};

struct FxParameterDesc {
    const char* name;
    const char* semantic;  // null when none
    u32 cls;               // FxParameterClass
    u32 type;              // FxParameterType
    u32 rows;
    u32 columns;
    u32 elements;
    u32 annotations;
    u32 structMembers;
    u32 flags;
    u32 bytes;
    const char* location = "";  // "file(line)" where it was written, for messages
};

struct FxTechniqueDesc {
    const char* name;
    u32 passes;
    u32 annotations;
    const char* location = "";  // "file(line)" where it was written, for messages
};

struct FxPassDesc {
    const char* name;
    u32 annotations;
    const u32* vertexShaderFunction;  // null when the pass sets none (or NULL)
    const u32* pixelShaderFunction;
    const char* location = "";  // "file(line)" where it was written, for messages
};

// A block of bytes (error text, preprocessed source).
class IFxBuffer {
public:
    virtual u32 AddRef() = 0;
    virtual u32 Release() = 0;
    virtual void* GetBufferPointer() = 0;
    virtual u32 GetBufferSize() = 0;

protected:
    virtual ~IFxBuffer() = default;
};

// A buffer holding `size` bytes copied from `data` (a 0 byte appended for text).
IFxBuffer* FxCreateBuffer(const void* data, u32 size);

class IFxEffect {
public:
    virtual u32 AddRef() = 0;
    virtual u32 Release() = 0;
    virtual D9Result GetDevice(ID9Device** device) = 0;

    virtual D9Result GetDesc(FxEffectDesc* desc) = 0;
    virtual D9Result GetParameterDesc(FxHandle parameter, FxParameterDesc* desc) = 0;
    virtual D9Result GetTechniqueDesc(FxHandle technique, FxTechniqueDesc* desc) = 0;
    virtual D9Result GetPassDesc(FxHandle pass, FxPassDesc* desc) = 0;

    // Top-level parameters (parent null) or struct members.
    virtual FxHandle GetParameter(FxHandle parent, u32 index) = 0;
    virtual FxHandle GetParameterByName(FxHandle parent, const char* name) = 0;
    virtual FxHandle GetParameterBySemantic(FxHandle parent, const char* semantic) = 0;
    // An element of an array parameter (also of an array annotation).
    virtual FxHandle GetParameterElement(FxHandle parameter, u32 index) = 0;
    // Annotations of a parameter, technique or pass.
    virtual FxHandle GetAnnotation(FxHandle object, u32 index) = 0;
    virtual FxHandle GetAnnotationByName(FxHandle object, const char* name) = 0;
    virtual FxHandle GetTechnique(u32 index) = 0;
    virtual FxHandle GetTechniqueByName(const char* name) = 0;
    virtual FxHandle GetPass(FxHandle technique, u32 index) = 0;
    virtual FxHandle GetPassByName(FxHandle technique, const char* name) = 0;

    // Typed access. Numeric values convert between bool, int and float as the
    // original does; a getter of the wrong kind (a string as float ...) is
    // INVALIDCALL.
    virtual D9Result GetValue(FxHandle parameter, void* data, u32 bytes) = 0;
    virtual D9Result SetValue(FxHandle parameter, const void* data, u32 bytes) = 0;
    virtual D9Result GetBool(FxHandle parameter, bool* value) = 0;
    virtual D9Result SetBool(FxHandle parameter, bool value) = 0;
    virtual D9Result GetInt(FxHandle parameter, i32* value) = 0;
    virtual D9Result SetInt(FxHandle parameter, i32 value) = 0;
    virtual D9Result GetFloat(FxHandle parameter, float* value) = 0;
    virtual D9Result SetFloat(FxHandle parameter, float value) = 0;
    virtual D9Result GetFloatArray(FxHandle parameter, float* values, u32 count) = 0;
    virtual D9Result SetFloatArray(FxHandle parameter, const float* values, u32 count) = 0;
    // Four floats; a smaller vector leaves the rest 0 (GetVector) or unused.
    virtual D9Result GetVector(FxHandle parameter, float* value4) = 0;
    virtual D9Result SetVector(FxHandle parameter, const float* value4) = 0;
    // Sixteen floats, row by row.
    virtual D9Result GetMatrix(FxHandle parameter, float* value16) = 0;
    virtual D9Result SetMatrix(FxHandle parameter, const float* value16) = 0;
    virtual D9Result GetString(FxHandle parameter, const char** value) = 0;
    virtual D9Result SetString(FxHandle parameter, const char* value) = 0;
    virtual D9Result GetTexture(FxHandle parameter, ID9BaseTexture** texture) = 0;
    virtual D9Result SetTexture(FxHandle parameter, ID9BaseTexture* texture) = 0;

    virtual D9Result SetTechnique(FxHandle technique) = 0;
    virtual FxHandle GetCurrentTechnique() = 0;
    // Saves the device state the technique touches (unless flags say not to)
    // and gives the number of passes.
    virtual D9Result Begin(u32* passes, u32 flags) = 0;
    virtual D9Result BeginPass(u32 pass) = 0;
    // Sends parameter changes made inside a pass to the device.
    virtual D9Result CommitChanges() = 0;
    virtual D9Result EndPass() = 0;
    // Puts the saved state back.
    virtual D9Result End() = 0;

protected:
    virtual ~IFxEffect() = default;
};

// Creates an effect from source bytes. `defines` ends with a {null, null}
// entry (or is null). Errors (and warnings) go to *errors as text lines
// "file(line): error: text" when errors is not null. D9_E_FAIL when the source
// does not build; INVALIDCALL for bad arguments. `fileName` names the source
// in messages (null: "memory").
D9Result FxCreateEffect(ID9Device* device, const void* data, u32 bytes, const FxDefine* defines,
                        IFxInclude* include, u32 flags, IFxEffect** effect, IFxBuffer** errors,
                        const char* fileName = nullptr);

// Reads the file (UTF-16 path) and creates the effect; without an include
// handler, #include reads files relative to the folder of the including file.
D9Result FxCreateEffectFromFile(ID9Device* device, const wchar* path, const FxDefine* defines,
                                IFxInclude* include, u32 flags, IFxEffect** effect, IFxBuffer** errors);

// Preprocesses source text (#include through `include`) into *output (the
// text as the preprocessor writes it, without line markers).
D9Result FxPreprocessShader(const void* data, u32 bytes, const FxDefine* defines, IFxInclude* include,
                            IFxBuffer** output, IFxBuffer** errors);

// Splits compiler messages into lines at CR and LF (at most 511 characters a
// line) and drops the lines that contain "warning X4702", as the material
// compiler logs them.
std::vector<std::string> FxMessageLines(const char* text);
