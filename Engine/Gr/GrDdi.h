// The driver-interface contract: what the graphics core writes, what a driver
// interface reads, and what it may ask back.
//
// The graphics core never calls a renderer directly. A device appends command
// records to its queues and hands each queue, as one byte buffer, to the
// driver-interface entry. A record is {u32 size, u32 id, payload}; every size
// is a multiple of 4 and records follow each other without gaps. Pointer
// fields are native 64-bit pointers at 8-byte aligned offsets, so records that
// carry pointers are padded to a multiple of 8; every size and offset below is
// checked at compile time and is shared by the writer, the test double and
// every back end. The driver asks the core for everything else through the
// up-call table it receives with command 12.
//
// This header holds only the contract and includes Core types only.
#pragma once

#include <cstddef>

#include "Core/Basics/Types.h"

struct GrTransformMatrix;

// ---------------------------------------------------------------------------
// Driver-interface ids and id types
// ---------------------------------------------------------------------------

enum EDdiIdType : u32 {
    DDI_ID_COLLAGE   = 0,  // material texture sets
    DDI_ID_DEVICE    = 1,
    DDI_ID_DYNASET   = 2,  // dynamic vertex sets (application sets, font geometry)
    DDI_ID_FRUSTUM   = 3,
    DDI_ID_GEOSET    = 4,
    DDI_ID_GEOMETRY  = 5,  // vertex buffers
    DDI_ID_MODEL     = 6,
    DDI_ID_PERFGRAPH = 7,
    DDI_ID_SHADER    = 8,
    DDI_ID_TEXTURE   = 9,  // texture data, 2D or cube
    DDI_IDS          = 10,
};

constexpr i32 DDI_INVALID_ID = -1;

// Texture data kinds (DdiTextureGetType).
constexpr u32 DDI_TEXTURE_2D   = 0;
constexpr u32 DDI_TEXTURE_CUBE = 2;

// ---------------------------------------------------------------------------
// Result codes
// ---------------------------------------------------------------------------

enum EDdiResult : u32 {
    DDI_OK            = 0,
    DDI_FAILED        = 1,  // changed settings (command 19) could not be applied
    DDI_DEVICE_LOST   = 2,  // reported by the entry as DDI_OK
    DDI_BATCH_REFUSED = 3,  // reported by the entry as DDI_OK
    DDI_NO_DEVICE     = 4,  // no device or adapter
    DDI_NO_INTERFACE  = 5,  // the interface cannot start
    DDI_OUT_OF_RANGE  = 6,
    DDI_NOT_AVAILABLE = 7,
    DDI_OUT_OF_VIDEO_MEMORY = 8,
    DDI_UNSUPPORTED   = 9,
};

// ---------------------------------------------------------------------------
// Settings a driver reads and reports back: modes, metrics, dirty bits,
// capability bits, the performance counters it may add to.
// ---------------------------------------------------------------------------

enum EGrMode : u32 {
    GR_MODE_FULL_SCREEN = 0,
    GR_MODE_HIDDEN      = 1,
    GR_MODE_WINDOWED    = 2,
    GR_MODES            = 3,  // also "no mode set"
};

enum EGrMetric : u32 {
    GR_METRIC_COLOR_DEPTH     = 0,
    GR_METRIC_MULTISAMPLE     = 4,
    GR_METRIC_OCCLUSION_MODE  = 5,
    GR_METRIC_POS_X           = 6,
    GR_METRIC_POS_Y           = 7,
    GR_METRIC_REFRESH_RATE    = 8,
    GR_METRIC_SHADER_QUALITY  = 9,
    GR_METRIC_SIZE_X          = 10,
    GR_METRIC_SIZE_Y          = 11,
    GR_METRIC_ANISOTROPIC     = 12,
    GR_METRIC_TRILINEAR       = 14,
    GR_METRIC_VERTICAL_SYNC   = 15,
    GR_METRIC_ADAPTER_DEVICE  = 16,
    GR_METRIC_ADAPTER_VENDOR  = 17,
    GR_METRIC_CAPABILITIES    = 18,
    GR_METRIC_TEXTURE_MAX_CX  = 21,
    GR_METRIC_TEXTURE_MAX_CY  = 22,
    GR_METRIC_VIDEO_MEMORY    = 23,
    GR_METRICS                = 24,
};

// Bits of the settings mask (the device's dirty bits, command 19).
enum EGrDirty : u32 {
    GR_DIRTY_COLOR_DEPTH   = 0x1,
    GR_DIRTY_CLIP_PLANES   = 0x2,
    GR_DIRTY_METRIC_1      = 0x4,
    GR_DIRTY_LOCKABLE      = 0x8,      // metric 2
    GR_DIRTY_GAMMA         = 0x20,     // metric 3
    GR_DIRTY_MULTISAMPLE   = 0x80,
    GR_DIRTY_WINDOW        = 0x100,
    GR_DIRTY_POSITION      = 0x200,
    GR_DIRTY_REFRESH       = 0x400,    // refresh rate or vertical sync
    GR_DIRTY_SHADER        = 0x800,
    GR_DIRTY_SIZE          = 0x1000,
    GR_DIRTY_ANISOTROPIC   = 0x2000,
    GR_DIRTY_TEXTURE_LEVEL = 0x4000,   // metric 13
    GR_DIRTY_TITLE         = 0x8000,
    GR_DIRTY_TRILINEAR     = 0x10000,
    GR_DIRTY_VIEWPORT      = 0x20000,
    GR_DIRTY_ALL           = 0xffffffffu,
};

// Capability word: answer to command 30 and metric 18.
enum EDdiCaps : u32 {
    DDI_CAPS_ALPHA_TO_COVERAGE = 0x2,
    DDI_CAPS_CUBE_MIP_FILTER   = 0x4,
    DDI_CAPS_ANISOTROPIC       = 0x20,
    DDI_CAPS_TRILINEAR         = 0x40,
    DDI_CAPS_GAMMA             = 0x80,
    DDI_CAPS_HARDWARE          = 0x100,
    DDI_CAPS_INSTANCING        = 0x200,
    DDI_CAPS_MULTISAMPLE_2     = 0x400,
    DDI_CAPS_MULTISAMPLE_3     = 0x800,
    DDI_CAPS_MULTISAMPLE_4     = 0x1000,
    DDI_CAPS_NON_POW2          = 0x2000,
    DDI_CAPS_PS_1_1            = 0x8000,
    DDI_CAPS_PS_1_4            = 0x10000,
    DDI_CAPS_PS_2_0            = 0x20000,
    DDI_CAPS_PS_3_0            = 0x40000,
    DDI_CAPS_REFERENCE         = 0x80000,  // software reference rasteriser: never chosen by the probe
    DDI_CAPS_STENCIL           = 0x400000,
    DDI_CAPS_VS_1_1            = 0x800000,
    DDI_CAPS_VS_2_0            = 0x1000000,
    DDI_CAPS_VS_3_0            = 0x2000000,
    DDI_CAPS_ALWAYS            = 0x4000000,
};
constexpr u32 DDI_CAPS_ALLOW_DISABLE = 0x808000;  // command 7 must name one of these

// Performance counters (the engine's and the driver's).
enum EGrCounter : u32 {
    GR_COUNTER_BATCHES                      = 0,
    GR_COUNTER_BONES                        = 1,
    GR_COUNTER_DRAW_CALLS                   = 2,
    GR_COUNTER_FONT_PAGES                   = 3,
    GR_COUNTER_FRAMES                       = 4,
    GR_COUNTER_LIGHTS_MAX                   = 5,
    GR_COUNTER_MATERIALS                    = 6,
    GR_COUNTER_MATERIAL_PASSES              = 7,
    GR_COUNTER_MODELS                       = 8,
    GR_COUNTER_OCCLUSION_QUERIES            = 9,
    GR_COUNTER_PARTICLES                    = 10,
    GR_COUNTER_SUBMODELS                    = 11,
    GR_COUNTER_SUBMODELS_VISIBLE            = 15,
    GR_COUNTER_TRIANGLES                    = 16,
    GR_COUNTER_TRIANGLES_CATEGORY_0         = 17,  // 17-26: triangles per performance category
    GR_COUNTER_VERTICES                     = 27,
    GR_COUNTER_VERTICES_HARDWARE_TRANSFORM  = 28,
    GR_COUNTER_VERTICES_SOFTWARE_TRANSFORM  = 29,
    GR_COUNTER_VIDMEM_RESOURCES             = 30,
    GR_COUNTER_VIDMEM_TOTAL                 = 31,
    GR_COUNTERS                             = 32,
};

// ---------------------------------------------------------------------------
// Command ids
// ---------------------------------------------------------------------------

enum EDdiCmd : u32 {
    DDI_CMD_BIND_TEXTURE      = 0,
    DDI_CMD_CLEAR             = 1,
    DDI_CMD_SET_CLIP_PLANES   = 2,
    DDI_CMD_DESTROY_WINDOW    = 3,
    DDI_CMD_COPY_TEXTURE      = 4,
    DDI_CMD_SET_CURSOR        = 5,
    DDI_CMD_DESTROY_CONTEXT   = 6,
    DDI_CMD_DISABLE_CAPS      = 7,
    DDI_CMD_SET_FOG           = 8,
    DDI_CMD_GET_DESCRIPTION   = 9,
    DDI_CMD_GET_WINDOW        = 10,
    DDI_CMD_WINDOW_COMMAND    = 11,
    DDI_CMD_CREATE_CONTEXT    = 12,
    DDI_CMD_SET_INSTANCING    = 13,
    DDI_CMD_MINIMIZE          = 14,
    DDI_CMD_RESET             = 15,
    DDI_CMD_SET_OVERLAY       = 16,
    DDI_CMD_PRESENT           = 17,
    DDI_CMD_READ_COLOR_BUFFER = 18,
    DDI_CMD_APPLY_SETTINGS    = 19,
    DDI_CMD_SET_RENDER_TARGET = 20,
    DDI_CMD_RESERVED_21       = 21,
    DDI_CMD_SET_VIEWPORT      = 22,
    DDI_CMD_SET_SHADER_VECTOR = 23,
    DDI_CMD_DRAW_BATCH        = 24,
    DDI_CMD_SET_COLLAGE       = 25,
    DDI_CMD_DRAW_DYNASET      = 26,
    DDI_CMD_DRAW_GEOSET       = 27,
    DDI_CMD_DRAW_RESERVED     = 28,
    DDI_CMD_SET_SHADER        = 29,
    DDI_CMD_GET_ADAPTER       = 30,
    DDI_CMD_GET_DISPLAY_MODE  = 31,
    DDI_CMD_RELEASE_ID        = 32,
    DDI_CMD_SET_LIGHT         = 33,
    DDI_CMD_PERF_GRAPH_SAMPLE = 34,
    DDI_CMD_RESERVED_35       = 35,
    DDI_CMD_PREPARE_SHADER    = 36,
    DDI_CMD_TEXTURE_STATE     = 37,
    DDI_CMD_TEXTURES_NEEDED   = 38,
    DDI_CMD_TEXTURE_UPDATE    = 39,
    DDI_CMDS                  = 40,
};
static_assert(DDI_CMDS == 40, "forty command ids");

// Input-method operations of command 11.
constexpr u32 DDI_WINDOW_COMMANDS = 7;

// Clear flags of command 1.
constexpr u32 GR_CLEAR_COLOR   = 1;
constexpr u32 GR_CLEAR_DEPTH   = 2;
constexpr u32 GR_CLEAR_STENCIL = 4;

// Opaque native window handle (what the window layer hands out).
typedef u64 GrWindowHandle;

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

struct DdiCallbackTable;
struct GrMaterialConstant;

// One texture stage of a shader pass, as DdiShaderPlanStages hands it out.
// A pass ends with a record whose alphaOp is GR_TEXOPS (24); its colorOp
// says how the pass combines with what is already drawn.
struct GrStageDef {
    u32 args;      // argument sources: 0x1 texture colour, 0x2 texture alpha, 0x4/0x8 constant
                   // colour/alpha, 0x10/0x20 diffuse colour/alpha, 0x100/0x200 second argument
                   // constant colour/alpha, 0x400/0x800 second argument diffuse colour/alpha
    u32 colorOp;   // texture op of the colour channel (16: pass through)
    u32 alphaOp;   // texture op of the alpha channel (16: pass through, 24: end of pass)
    u32 texFlags;  // texture flags
    i32 texLayer;  // collage index of the stage's texture, -1 for none
    i32 texArray;  // texture-coordinate source, 0x7FFFFFFF without texture
};
static_assert(sizeof(GrStageDef) == 24, "GrStageDef layout");

struct GrDdiCommand {
    u32 size;  // bytes of the whole record, header included
    u32 id;    // EDdiCmd
};

struct DdiCmdBindTexture   { GrDdiCommand hdr; i32 textureId; u32 slot; };
struct DdiCmdClear         { GrDdiCommand hdr; u32 flags; u32 color; };
struct DdiCmdSetClipPlanes { GrDdiCommand hdr; u32 applyNow; u32 count; /* float planes[count][4] follow */ };
struct DdiCmdCopyTexture   { GrDdiCommand hdr; i32 sourceId; i32 destId; };
struct DdiCmdSetCursor     { GrDdiCommand hdr; i32 textureId; i32 hotX; i32 hotY; u32 pad; };
struct DdiCmdDisableCaps   { GrDdiCommand hdr; u32 disabledDevCaps; u32 pad; };
struct DdiCmdSetFog {
    GrDdiCommand hdr;
    u32   hazeMode;
    float color0[4];
    float color1[4];
    float range0[2];
    float range1[2];
    float depthCue;
};
struct DdiCmdGetDescription {
    GrDdiCommand hdr;
    u32*   current;
    u32    vendorChars;
    u32    pad;
    wchar* vendor;
};
struct DdiCmdGetWindow     { GrDdiCommand hdr; GrWindowHandle* window; };
struct DdiCmdWindowCommand { GrDdiCommand hdr; u32 command; u32 a; u32 b; u32 pad; };
struct DdiCmdCreateContext {
    GrDdiCommand hdr;
    u32 adapter;
    u32 pad;
    const DdiCallbackTable* table;
};
struct DdiCmdSetInstancing { GrDdiCommand hdr; u32 allowed; u32 pad; };
struct DdiCmdSetOverlay    { GrDdiCommand hdr; u32 on; u32 pad; };
struct DdiCmdPresent       { GrDdiCommand hdr; u32 wasReset; u32 pad; };

// Conversion callback of command 18: the reader calls it once with its colour
// buffer (or null source bits, which make it zero the destination).
typedef void (*FDdiReadColorBuffer)(void* destBits, u32 destFormat, const u32 destDims[2], const void* sourceBits,
                                    u32 sourceFormat, const u32 sourceDims[2], u32 sourcePitch);
struct DdiCmdReadColorBuffer {
    GrDdiCommand hdr;
    FDdiReadColorBuffer callback;
    u32   format;
    u32   width;
    u32   height;
    u32   pad;
    void* bits;
};
struct DdiCmdApplySettings   { GrDdiCommand hdr; u32 dirty; u32 pad; };
struct DdiCmdSetRenderTarget { GrDdiCommand hdr; i32 colorId; i32 depthId; u32 useDepthBuffer; u32 pad; };
struct DdiCmdSetViewport     { GrDdiCommand hdr; float x0, y0, x1, y1; u32 applyNow; u32 pad; };
struct DdiCmdSetShaderVector { GrDdiCommand hdr; float v[3]; float w; };
struct DdiCmdDrawBatch       { GrDdiCommand hdr; u32 ambient; u32 totalBytes; };
struct DdiCmdSetCollage      { GrDdiCommand hdr; u32 collageId; u32 pad; };
struct DdiCmdDraw {
    GrDdiCommand hdr;
    u32 modelId;
    u32 submodel;
    u32 setId;          // dynaset id (26) or geoset id (27)
    u32 geometryId;
    u32 frustumId;
    u32 materialFlags;
    u32 color;          // A8R8G8B8
    u32 barrier;        // ordering barrier number
    u32 lightMask;
    u32 pass;
    const GrMaterialConstant* constants;  // valid until the flush returns
    u32 constantCount;
    u32 pad;
};
struct DdiCmdSetShader { GrDdiCommand hdr; u32 shaderId; u32 shaderFlags; };
struct DdiCmdGetAdapter {
    GrDdiCommand hdr;
    u32    adapter;
    u32    nameChars;
    wchar* name;
    u32*   capabilities;
    u32*   videoMemory;
};
struct DdiCmdGetDisplayMode {
    GrDdiCommand hdr;
    u32  adapter;
    u32  mode;
    u32* width;
    u32* height;
    u32* colorBits;
    u32* refreshRate;
};
struct DdiCmdReleaseId { GrDdiCommand hdr; u32 type; u32 id; };
struct DdiCmdSetLight {
    GrDdiCommand hdr;
    u32   slot;
    u32   type;
    float diffuse[3];
    float ambient[3];
    float position[3];
    float nearDistance;
    float farDistance;
    u32   pad;
};
struct DdiCmdPerfGraphSample { GrDdiCommand hdr; u32 graphId; u32 pad; const float* sample; };
struct DdiCmdPrepareShader   { GrDdiCommand hdr; u32 shaderId; u32 pad; };
struct DdiCmdTextureState    { GrDdiCommand hdr; u32 state; u32 textureId; };
struct DdiCmdTexturesNeeded  { GrDdiCommand hdr; u32 count; /* u32 words[count] follow */ };
struct DdiCmdTextureUpdate   { GrDdiCommand hdr; u32 textureId; u32 x0, y0, x1, y1; u32 pad; };

#define DDI_CHECK_RECORD(type, bytes) static_assert(sizeof(type) == (bytes), #type " is " #bytes " bytes")
DDI_CHECK_RECORD(GrDdiCommand, 8);
DDI_CHECK_RECORD(DdiCmdBindTexture, 16);
DDI_CHECK_RECORD(DdiCmdClear, 16);
DDI_CHECK_RECORD(DdiCmdSetClipPlanes, 16);
DDI_CHECK_RECORD(DdiCmdCopyTexture, 16);
DDI_CHECK_RECORD(DdiCmdSetCursor, 24);
DDI_CHECK_RECORD(DdiCmdDisableCaps, 16);
DDI_CHECK_RECORD(DdiCmdSetFog, 64);
DDI_CHECK_RECORD(DdiCmdGetDescription, 32);
DDI_CHECK_RECORD(DdiCmdGetWindow, 16);
DDI_CHECK_RECORD(DdiCmdWindowCommand, 24);
DDI_CHECK_RECORD(DdiCmdCreateContext, 24);
DDI_CHECK_RECORD(DdiCmdSetInstancing, 16);
DDI_CHECK_RECORD(DdiCmdSetOverlay, 16);
DDI_CHECK_RECORD(DdiCmdPresent, 16);
DDI_CHECK_RECORD(DdiCmdReadColorBuffer, 40);
DDI_CHECK_RECORD(DdiCmdApplySettings, 16);
DDI_CHECK_RECORD(DdiCmdSetRenderTarget, 24);
DDI_CHECK_RECORD(DdiCmdSetViewport, 32);
DDI_CHECK_RECORD(DdiCmdSetShaderVector, 24);
DDI_CHECK_RECORD(DdiCmdDrawBatch, 16);
DDI_CHECK_RECORD(DdiCmdSetCollage, 16);
DDI_CHECK_RECORD(DdiCmdDraw, 64);
DDI_CHECK_RECORD(DdiCmdSetShader, 16);
DDI_CHECK_RECORD(DdiCmdGetAdapter, 40);
DDI_CHECK_RECORD(DdiCmdGetDisplayMode, 48);
DDI_CHECK_RECORD(DdiCmdReleaseId, 16);
DDI_CHECK_RECORD(DdiCmdSetLight, 64);
DDI_CHECK_RECORD(DdiCmdPerfGraphSample, 24);
DDI_CHECK_RECORD(DdiCmdPrepareShader, 16);
DDI_CHECK_RECORD(DdiCmdTextureState, 16);
DDI_CHECK_RECORD(DdiCmdTexturesNeeded, 12);
DDI_CHECK_RECORD(DdiCmdTextureUpdate, 32);
#undef DDI_CHECK_RECORD

// Pointer fields sit at 8-byte aligned offsets.
static_assert(offsetof(DdiCmdGetDescription, current) == 8 && offsetof(DdiCmdGetDescription, vendorChars) == 16 &&
              offsetof(DdiCmdGetDescription, vendor) == 24);
static_assert(offsetof(DdiCmdGetWindow, window) == 8);
static_assert(offsetof(DdiCmdCreateContext, adapter) == 8 && offsetof(DdiCmdCreateContext, table) == 16);
static_assert(offsetof(DdiCmdReadColorBuffer, callback) == 8 && offsetof(DdiCmdReadColorBuffer, format) == 16 &&
              offsetof(DdiCmdReadColorBuffer, width) == 20 && offsetof(DdiCmdReadColorBuffer, height) == 24 &&
              offsetof(DdiCmdReadColorBuffer, bits) == 32);
static_assert(offsetof(DdiCmdDraw, modelId) == 8 && offsetof(DdiCmdDraw, setId) == 16 &&
              offsetof(DdiCmdDraw, materialFlags) == 28 && offsetof(DdiCmdDraw, barrier) == 36 &&
              offsetof(DdiCmdDraw, pass) == 44 && offsetof(DdiCmdDraw, constants) == 48 &&
              offsetof(DdiCmdDraw, constantCount) == 56);
static_assert(offsetof(DdiCmdGetAdapter, adapter) == 8 && offsetof(DdiCmdGetAdapter, nameChars) == 12 &&
              offsetof(DdiCmdGetAdapter, name) == 16 && offsetof(DdiCmdGetAdapter, capabilities) == 24 &&
              offsetof(DdiCmdGetAdapter, videoMemory) == 32);
static_assert(offsetof(DdiCmdGetDisplayMode, width) == 16 && offsetof(DdiCmdGetDisplayMode, height) == 24 &&
              offsetof(DdiCmdGetDisplayMode, colorBits) == 32 && offsetof(DdiCmdGetDisplayMode, refreshRate) == 40);
static_assert(offsetof(DdiCmdPerfGraphSample, sample) == 16);
static_assert(offsetof(DdiCmdSetFog, color0) == 12 && offsetof(DdiCmdSetFog, color1) == 28 &&
              offsetof(DdiCmdSetFog, range0) == 44 && offsetof(DdiCmdSetFog, range1) == 52 &&
              offsetof(DdiCmdSetFog, depthCue) == 60);
static_assert(offsetof(DdiCmdSetLight, diffuse) == 16 && offsetof(DdiCmdSetLight, ambient) == 28 &&
              offsetof(DdiCmdSetLight, position) == 40 && offsetof(DdiCmdSetLight, nearDistance) == 52 &&
              offsetof(DdiCmdSetLight, farDistance) == 56);
static_assert(offsetof(DdiCmdSetViewport, applyNow) == 24);
static_assert(offsetof(DdiCmdTextureUpdate, x0) == 12);

// Bytes of a clip-plane record with n planes, and of a texture bit set of n words.
constexpr u32 DdiClipPlanesBytes(u32 count) { return u32(sizeof(DdiCmdSetClipPlanes)) + 16u * count; }
constexpr u32 DdiTexturesNeededBytes(u32 words) { return (u32(sizeof(DdiCmdTexturesNeeded)) + 4u * words + 7u) & ~7u; }

// The fixed size of each command's record; 0 for the two variable records
// (2 and 38, sized by the helpers above) and for ids that have no writer
// (3 has a fixed 8 bytes but no writer, 21 and 35 are reserved).
constexpr u32 DDI_CMD_SIZES[DDI_CMDS] = {
    sizeof(DdiCmdBindTexture), sizeof(DdiCmdClear), 0, sizeof(GrDdiCommand), sizeof(DdiCmdCopyTexture),
    sizeof(DdiCmdSetCursor), sizeof(GrDdiCommand), sizeof(DdiCmdDisableCaps), sizeof(DdiCmdSetFog),
    sizeof(DdiCmdGetDescription), sizeof(DdiCmdGetWindow), sizeof(DdiCmdWindowCommand),
    sizeof(DdiCmdCreateContext), sizeof(DdiCmdSetInstancing), sizeof(GrDdiCommand), sizeof(GrDdiCommand),
    sizeof(DdiCmdSetOverlay), sizeof(DdiCmdPresent), sizeof(DdiCmdReadColorBuffer), sizeof(DdiCmdApplySettings),
    sizeof(DdiCmdSetRenderTarget), 0, sizeof(DdiCmdSetViewport), sizeof(DdiCmdSetShaderVector),
    sizeof(DdiCmdDrawBatch), sizeof(DdiCmdSetCollage), sizeof(DdiCmdDraw), sizeof(DdiCmdDraw), sizeof(DdiCmdDraw),
    sizeof(DdiCmdSetShader), sizeof(DdiCmdGetAdapter), sizeof(DdiCmdGetDisplayMode), sizeof(DdiCmdReleaseId),
    sizeof(DdiCmdSetLight), sizeof(DdiCmdPerfGraphSample), 0, sizeof(DdiCmdPrepareShader),
    sizeof(DdiCmdTextureState), 0, sizeof(DdiCmdTextureUpdate),
};

// Readable command names ("DDI_CMD_CLEAR" without the prefix: "CLEAR").
constexpr const char* DDI_CMD_NAMES[DDI_CMDS] = {
    "BIND_TEXTURE", "CLEAR", "SET_CLIP_PLANES", "DESTROY_WINDOW", "COPY_TEXTURE", "SET_CURSOR",
    "DESTROY_CONTEXT", "DISABLE_CAPS", "SET_FOG", "GET_DESCRIPTION", "GET_WINDOW", "WINDOW_COMMAND",
    "CREATE_CONTEXT", "SET_INSTANCING", "MINIMIZE", "RESET", "SET_OVERLAY", "PRESENT", "READ_COLOR_BUFFER",
    "APPLY_SETTINGS", "SET_RENDER_TARGET", "RESERVED_21", "SET_VIEWPORT", "SET_SHADER_VECTOR", "DRAW_BATCH",
    "SET_COLLAGE", "DRAW_DYNASET", "DRAW_GEOSET", "DRAW_RESERVED", "SET_SHADER", "GET_ADAPTER",
    "GET_DISPLAY_MODE", "RELEASE_ID", "SET_LIGHT", "PERF_GRAPH_SAMPLE", "RESERVED_35", "PREPARE_SHADER",
    "TEXTURE_STATE", "TEXTURES_NEEDED", "TEXTURE_UPDATE",
};

// ---------------------------------------------------------------------------
// Up-call table
// ---------------------------------------------------------------------------

// A device-wide material constant: the short-name token of its name and four
// floats. Tables of them are sorted by token.
struct GrMaterialConstant {
    u32   key;
    float value[4];
};
static_assert(sizeof(GrMaterialConstant) == 20, "a token and four floats");

// The entries a driver interface calls back, in their fixed order. Every
// entry takes plain driver-interface ids and answers through pointers; an id
// that names no live object of the expected type is an internal error, except
// for entries 22, 29 and 34, which test the id first.
struct DdiCallbackTable {
    void (*DdiCollageGetTextureIds)(u32 collageId, u32* count, const u32** ids);                    // 0
    void (*DdiDevicePresentDone)(u32 deviceId);                                                       // 1
    void (*DdiDeviceGetMaterialConstants)(u32 deviceId, u32* count, const GrMaterialConstant** entries);  // 2
    bool (*DdiDeviceGetMetric)(u32 deviceId, u32 metric, u32* value);                               // 3
    bool (*DdiDeviceGetMode)(u32 deviceId, u32* mode);                                              // 4
    GrWindowHandle (*DdiDeviceGetWindow)(u32 deviceId);                                             // 5
    const char* (*DdiDeviceGetTitle)(u32 deviceId);                                                 // 6
    void (*DdiDeviceSetMetric)(u32 deviceId, u32 mode, u32 metric, u32 value, bool markDirty);      // 7
    void (*DdiDeviceSetMode)(u32 deviceId, u32 mode, bool markDirty);                               // 8
    void (*DdiDeviceNotifyReset)(u32 deviceId);                                                     // 9
    u32 (*DdiDynasetGetFvf)(u32 dynasetId);                                                         // 10
    u32 (*DdiDynasetGetIndexCount)(u32 dynasetId);                                                  // 11
    u32 (*DdiDynasetGetVertexCount)(u32 dynasetId);                                                 // 12
    void (*DdiDynasetOutputVertices)(u32 vertexCount, void* vertices, u32 fvf, u32 indexCount, u16* indices,
                                     u32 dynasetId, u32 frustumId, const GrTransformMatrix* transforms,
                                     u32* outFlag, u32 materialFlags);                              // 13
    void (*DdiFvfComputeVertexDepths)(float* depths, const void* vertices, u32 fvf, u32 count,
                                      const float (*planes)[4]);                                    // 14
    void (*DdiFvfConvert)(void* dest, u32 destFvf, const void* source, u32 sourceFvf, u32 count,
                          const GrTransformMatrix* transforms);                                     // 15
    void (*DdiGeosetGetIndices)(u32 geosetId, u32* indexCount, u16** indices, u32* vertexCount);    // 16
    u32 (*DdiGeosetGetGroupCount)(u32 geosetId);                                                    // 17
    void (*DdiGeometryGetVertices)(u32 geometryId, u32* vertexCount, const void** vertices, u32* fvf);  // 18
    void (*DdiIdMarkResident)(u32 deviceId, u32 type, u32 id);                                      // 19
    u32 (*DdiModelGetFlags)(u32 modelId);                                                           // 20
    void (*DdiPerfAddCounter)(u32 counter, u32 amount);                                             // 21
    void (*DdiPerfGraphGetInfo)(u32 graphId, const wchar** title, u32* seriesCount, const wchar* const** seriesNames,
                                const u32** seriesColors, float range[2], u32* toggleCount,
                                const wchar* const** toggleNames, u32* toggleMask);                 // 22
    void (*DdiPerfGraphSetToggle)(u32 graphId, u32 toggleMask);                                     // 23
    bool (*DdiShaderPlanStages)(u32 shaderId, u32 pass, u32* stageCounts, void* plan, u32* shaderWord,
                                u32* lastPass);                                                     // 24
    const void* (*DdiShaderGetChunk)(u32 shaderId, u32 tag, u32 version, u32* shaderWord);          // 25
    bool (*DdiShaderIsBinary)(u32 shaderId);                                                        // 26
    void (*DdiTextureReleaseBits)(u32 textureId);                                                   // 27
    void (*DdiTextureBlt)(u32 textureId, void* bits, u32 format, u32 pitch, u32 level);            // 28
    void (*DdiTextureBltRect)(u32 textureId, void* const* levelBits, u32 format, const u32 position[2],
                              const u32 dims[2], const u32* levelPitches, const u32 rect[4], u32 levelCount);  // 29
    void (*DdiTextureCubeBlt)(u32 textureId, u32 face, void* bits, u32 format, u32 pitch, u32 level);  // 30
    void (*DdiTextureGetInfo)(u32 textureId, u32 dims[2], u32* levelCount, u32* flags);            // 31
    bool (*DdiTextureGetFormat)(u32 textureId, u32 attempt, u32* format, u32* bitsPerPixel);       // 32
    u32 (*DdiTextureGetType)(u32 textureId);                                                        // 33
    bool (*DdiTextureIsValid)(u32 textureId);                                                       // 34
    void (*DdiFrustumGetView)(u32 frustumId, float view[16], float projection[16], float eye[3],
                              float* reciprocalDepth);                                              // 35
    void (*DdiFrustumGetSubmodelDepthPlanes)(u32 frustumId, u32 modelId, u32 submodel, float (*planes)[4]);  // 36
    void (*DdiModelGetSubmodelTransforms)(u32 modelId, u32 submodel, u32* count,
                                          const GrTransformMatrix** transforms);                    // 37
    void (*DdiModelGetSubmodelMatrices4x4)(u32 modelId, u32 submodel, u32* count,
                                           const float (**matrices)[16]);                           // 38
};
constexpr u32 DDI_CALLBACKS = 39;
static_assert(sizeof(DdiCallbackTable) == DDI_CALLBACKS * sizeof(void*), "39 function pointers");
static_assert(offsetof(DdiCallbackTable, DdiDeviceNotifyReset) == 9 * sizeof(void*));
static_assert(offsetof(DdiCallbackTable, DdiIdMarkResident) == 19 * sizeof(void*));
static_assert(offsetof(DdiCallbackTable, DdiPerfAddCounter) == 21 * sizeof(void*));
static_assert(offsetof(DdiCallbackTable, DdiTextureIsValid) == 34 * sizeof(void*));
static_assert(offsetof(DdiCallbackTable, DdiModelGetSubmodelMatrices4x4) == 38 * sizeof(void*));

// ---------------------------------------------------------------------------
// Driver entry
// ---------------------------------------------------------------------------

// Executes every record of the buffer in order and returns the last record's
// result, with DDI_DEVICE_LOST and DDI_BATCH_REFUSED reported as DDI_OK.
typedef u32 (*FGrDdiEntry)(u32 deviceId, u32 bytes, const void* buffer);

// Driver-interface numbers.
constexpr u32 GR_DDI_EXTERNAL = 1;  // an external module
constexpr u32 GR_DDI_BUILTIN  = 2;  // the built-in Direct3D 9 back end

// The vertex format mask that records carry: which components an interleaved
// vertex holds, in bit order, tightly packed (GrFvf.h derives strides and
// offsets from it).
enum EGrFvf : u32 {
    GR_FVF_POSITION      = 0x0001,  // p: three floats
    GR_FVF_WEIGHTS       = 0x0002,  // w: four bytes, weight k = byte k / 255
    GR_FVF_GROUP         = 0x0004,  // i: four group bytes (with weights) or one u32 index
    GR_FVF_NORMAL        = 0x0008,  // n: three floats
    GR_FVF_DIFFUSE       = 0x0010,  // c: one packed colour
    GR_FVF_TANGENT       = 0x0020,  // t: three floats
    GR_FVF_BITANGENT     = 0x0040,  // b: three floats
    GR_FVF_TANGENT_FRAME = 0x0080,  // f: packed normal, tangent, bitangent
    GR_FVF_TEXCOORD0     = 0x0100,  // texture set k is GR_FVF_TEXCOORD0 << k: u, v
    GR_FVF_TEXCOORD_MASK = 0xff00,
};

constexpr u32 GR_FVF_TEXCOORD_SETS = 8;

// Number of texture-coordinate sets: the index of the highest texture bit
// minus 7 (sets are used contiguously from set 0), 0 without texture bits.
constexpr u32 GR_FVF_TEXCOORD_COUNT(u32 fvf) {
    u32 tex = fvf & GR_FVF_TEXCOORD_MASK;
    return tex ? (31u - u32(__builtin_clz(tex))) - 7u : 0u;
}
