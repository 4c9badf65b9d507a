// GL programs: the fixed-function programs and (later) translated bytecode.
// Only Gl/ includes this header; it names GL objects as plain integers.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Port/D3d9/Mem/MemDevice.h"

// What a draw through a programmable vertex stage needs from the device.
struct GlShaderDraw {
    MemDevice* device = nullptr;
    const void* upVertices = nullptr;
    u32 upStride = 0;
    u32 upBuffer = 0;
    size_t upBytes = 0;
    u32* enabledAttribs = nullptr;
    // Whether the vertex inputs still stand as the last Prepare left them
    // (the device clears it when it sets inputs of its own or deletes a buffer).
    bool* inputsValid = nullptr;
    // Neither points nor polygons drawn as points, and no clip plane: the
    // vertex stage may leave out point size and clip vertex.
    bool plainVertex = false;
};

class GlShaders {
public:
    void Init() {}
    void Destroy();
    // Bytecode shaders: translated to GLSL by MojoShader and compiled; a
    // shader MojoShader refuses is refused with INVALIDCALL.
    // Shaders are named by their object's serial: never reused, so a release
    // on another thread can be carried out later without confusion.
    D9Result Compile(u32 serial, const std::vector<u32>& tokens, bool vertex, u32 cubeMask = 0);
    // ps_1_4 declares no sampler types: its translation follows the kinds of
    // the textures bound to stages 0-5 (a cube texture on bits of cubeMask),
    // translated again when they change. Nothing for other shaders.
    void Retarget(u32 serial, u32 cubeMask);
    // The stages of the device with a cube texture bound.
    static u32 CubeMask(MemDevice* device);
    void Forget(u32 serial);
    size_t TranslatedCount() const { return m_translated.size(); }
    u32 BuildFixedFragment(const std::string& source);
    u32 BuildVertex(const std::string& source);
    // The vertex program of pre-transformed vertices with texCoords sets
    // (and a point size per vertex); plain for draws that are not points.
    u32 RhwVertex(u32 texCoords, bool pointSize, bool plain);
    u32 Link(u32 vs, u32 fs);
    // Program and vertex input for the bound shaders (the fixed-function
    // fragment shader when no pixel shader is bound); 0 when they cannot be drawn.
    u32 Prepare(const GlShaderDraw& draw, u32 fixedFragment, u32* instances);
    // The translated pixel shader of a pixel-shader object followed by the
    // fixed steps after it: fog (GlFogMode; none for ps_3_0), the sRGB write
    // and the alpha test (0 = off).
    u32 PixelShader(u32 serial, u32 alphaFunc, u32 fogMode, bool srgb);
    // Sets constants, viewport fix-up, points (size, min, max, 1 when drawing points) and alpha
    // reference of a translated program; only values that changed reach GL.
    void SetShaderUniforms(u32 program, MemDevice* device, const float* point);
    struct ProgramInfo;
    void SetShaderUniforms(ProgramInfo& info, u32 program, MemDevice* device, const float* point);
    // The shader constants alone (float, integer and boolean), for a draw
    // whose states are those of the program's last draw. Nothing to look at
    // (no constant written since the program's last upload) is decided here.
    static void SetShaderConstants(ProgramInfo& info, MemDevice* device);
    // What the device keeps of a translated program (created at its first use).
    ProgramInfo* FindInfo(u32 program, MemDevice* device);
    // Changes whenever shaders are compiled or forgotten: programs and their
    // records held since then may be gone.
    u32 Generation() const { return m_generation; }
    // Texture factor, alpha reference, bump matrices, point size and viewport
    // of a fixed-function program; only values that changed reach GL.
    void SetFixedUniforms(u32 program, const u32* rs, const u32 (*tss)[33], const D9Viewport& viewport,
                          const float* point);
    void Use(u32 program) {
        if (m_current != program) UseProgram(program);
    }
    // The last compile or link error (empty when none).
    const std::string& LastError() const { return m_error; }

    struct Translated {
        bool vertex = false;
        u32 major = 2;  // shader model
        std::vector<u32> ps14;  // ps_1_4: its bytecode, translated for cubeMask
        u32 cubeMask = 0;
        std::string glsl;
        // Semantics met by name (vs_3_0 writes, ps_3_0 reads): d9_io_<usage>_<index>.
        std::vector<std::string> varyings;
        // Shader model 3 registers carrying several semantics: the code that
        // moves their components (after a vertex shader, before a pixel shader).
        std::string link;
        std::vector<std::pair<u32, std::string>> attributes;  // usage << 8 | index, name
        std::vector<u32> registers;                            // uniform array slot -> constant register
        struct Def {
            u32 slot;
            float value[4];
        };
        std::vector<Def> defs;  // slots whose register the shader defines
        std::vector<u32> intRegisters, boolRegisters;  // uniform array slot -> i# / b# register
        std::vector<std::pair<std::string, std::vector<float>>> constArrays;  // arrays of defined constants
        std::vector<std::pair<std::string, u32>> samplers;
        u32 shader = 0;
        u32 plainShader = 0;  // vertex stage without point size and clip vertex (compiled at its first use)
        std::string plainGlsl;
        std::map<u32, u32> variants;  // pixel shaders by alpha-test function | fog mode << 8
    };
    struct ProgramInfo {
        int vsConst = -1, psConst = -1, posFix = -1, alphaRef = -1;
        const Translated* vs = nullptr;
        const Translated* ps = nullptr;
        std::vector<std::pair<int, u32>> attributes;  // location, usage << 8 | index
        // A stage's float constants as the program last received them.
        struct Constants {
            bool loaded = false;
            u64 seen = ~0ull;         // the stage's write number (D9ConstWrites) at the last upload (~0: none)
            std::vector<u32> source;  // per slot: its register, or ~0u where the shader defines it
            // Per register: the slot reading it (0xFFFF: none) and how many
            // registers from it on fill the slots from it on. Empty where one
            // register fills several slots.
            struct Slot {
                u16 slot, run;
            };
            std::vector<Slot> slotOf;
            std::vector<float> last;  // per slot
        };
        Constants vsConstants, psConstants;
        u64 intBoolSeen = 0;                          // the device's integer and boolean writes at the last look
        bool vsRanges = true, psRanges = true;        // array elements at consecutive locations
        float lastPosFix[2] = {0, 0};
        u32 lastAlphaRef = ~0u;
        int fog = -1, fogColor = -1, point = -1;
        int vsInt = -1, psInt = -1, vsBool = -1, psBool = -1;
        std::vector<i32> lastVsI, lastPsI, lastVsB, lastPsB;
        u32 lastFog[4] = {~0u, ~0u, ~0u, ~0u};
        float lastPoint[4] = {-1, -1, -1, -1};
    };

private:
    static void StageConstants(int location, bool ranges, const Translated& t, const float (*registers)[4],
                               u32 registerCount, const D9ConstWrites& writes, ProgramInfo::Constants& c);
    static void IntBoolConstants(ProgramInfo& info, MemDevice* device);
    struct FixedInfo {
        int tfactor = -1, alphaRef = -1, bump = -1, viewport = -1, fog = -1, fogColor = -1, point = -1, posFix = -1;
        float lastPoint[4] = {-1, -1, -1, -1};
        u32 lastFog[4] = {~0u, ~0u, ~0u, ~0u};
        u32 lastTfactor = 0, lastAlphaRef = ~0u;
        float lastViewport[4] = {-1, -1, -1, -1};
        u32 lastBump[8][4] = {};
        bool bumpSet = false, tfactorSet = false;
    };
    std::unordered_map<u32, FixedInfo> m_fixed;
    // The record SetFixedUniforms last used, its program and the generation then.
    FixedInfo* m_lastFixed = nullptr;
    u32 m_lastFixedProgram = 0, m_lastFixedGeneration = 0;
    void SetFixedValues(FixedInfo& f, const u32* rs, const u32 (*tss)[33], const D9Viewport& viewport,
                        const float* point);
    u32 m_current = 0;
    void UseProgram(u32 program);
    ProgramInfo& Info(u32 program, const Translated* vs, const Translated* ps);
    std::unordered_map<u32, Translated> m_translated;
    std::unordered_map<u32, ProgramInfo> m_info;
    u32 CompileStage(u32 type, const std::string& source);
    std::unordered_map<u32, u32> m_rhwVertex;
    // GL shader objects: the source of vertex stages (for variants) and the
    // named semantics each stage writes (vertex) or reads (fragment).
    struct Stage {
        std::string source;
        std::vector<std::string> varyings;
    };
    std::unordered_map<u32, Stage> m_stages;
    std::map<std::pair<u32, std::string>, u32> m_zeroVariants;  // (vertex stage, names) -> variant
    // The vertex stage to link with fs: vs itself, or its variant that clears
    // the named semantics fs reads and vs does not write.
    u32 VertexFor(u32 vs, u32 fs);
    // One vertex input as Prepare sets it: an array from a buffer, or the
    // constant (0, 0, 0, 1) where the declaration has no element.
    struct Input {
        int loc;
        bool array;
        u32 buffer;
        i32 size;
        u32 type;
        bool norm;
        u32 stride;
        uintptr_t offset;
        u32 divisor;
        bool operator==(const Input&) const = default;
    };
    u32 m_generation = 0;
    std::vector<Input> m_inputs, m_appliedInputs;  // this draw's; the last ones set
    std::map<std::pair<u32, u32>, u32> m_programs;
    std::vector<u32> m_shaderObjects;
    std::string m_error;
};

inline void GlShaders::SetShaderConstants(ProgramInfo& info, MemDevice* dev) {
    if (info.vsConst >= 0 && info.vs && info.vsConstants.seen != dev->m_vsConstWrites.serial)
        StageConstants(info.vsConst, info.vsRanges, *info.vs, dev->m_vsConst, D9MAX_VS_CONSTANTS, dev->m_vsConstWrites,
                       info.vsConstants);
    if (info.psConst >= 0 && info.ps && info.psConstants.seen != dev->m_psConstWrites.serial)
        StageConstants(info.psConst, info.psRanges, *info.ps, dev->m_psConst, D9MAX_PS_CONSTANTS, dev->m_psConstWrites,
                       info.psConstants);
    if (info.intBoolSeen != dev->m_intBoolWrites) IntBoolConstants(info, dev);
}
