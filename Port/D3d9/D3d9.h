// The Direct3D-9-shaped interface the renderer's back end talks to.
//
// Our own names (D9 prefix); every number that the back end stores, compares or
// sends to files keeps the value the original API gives it: render-state,
// sampler-state and stage-state ids, format codes, usage/pool/lock flags,
// result codes, declaration types and usages. Two implementations exist:
// GlDevice (Port/D3d9/Gl, OpenGL through EGL) and RecordingDevice
// (Port/D3d9/Recording, CPU only, records every call), both built on the CPU
// device base MemDevice (Port/D3d9/Mem). Nothing here knows GL.
//
// Objects are reference counted COM style: AddRef/Release, a Create/Get call
// hands out one reference that the caller releases. Window handles are opaque
// pointers whose meaning belongs to the implementation (see GlDevice.h).
//
// Sections:
// [SECTION] Results
// [SECTION] Formats
// [SECTION] Enumerations and flags
// [SECTION] Render states (ids 0-209, the original numbering; gaps are unused ids)
// [SECTION] Sampler states (16 samplers)
// [SECTION] Texture-stage states (fixed-function pixel pipeline, 8 stages)
// [SECTION] Vertex declarations
// [SECTION] Structures
// [SECTION] Interfaces
#pragma once

#include "Core/Basics/Types.h"

// [SECTION] Results
typedef i32 D9Result;

constexpr D9Result D9MakeResult(u32 code) { return D9Result(0x88760000u | code); }

constexpr D9Result D9_OK = 0;
constexpr D9Result D9_S_FALSE = 1;  // query not ready
constexpr D9Result D9_E_FAIL = D9Result(0x80004005u);
constexpr D9Result D9_E_OUTOFMEMORY = D9Result(0x8007000Eu);
constexpr D9Result D9ERR_OUTOFVIDEOMEMORY = D9MakeResult(380);      // 0x8876017C
constexpr D9Result D9ERR_DRIVERINTERNALERROR = D9MakeResult(2087);  // 0x88760827
constexpr D9Result D9ERR_NOTFOUND = D9MakeResult(2150);           // 0x88760866
constexpr D9Result D9ERR_DEVICELOST = D9MakeResult(2152);           // 0x88760868
constexpr D9Result D9ERR_DEVICENOTRESET = D9MakeResult(2153);       // 0x88760869
constexpr D9Result D9ERR_NOTAVAILABLE = D9MakeResult(2154);         // 0x8876086A
constexpr D9Result D9ERR_INVALIDCALL = D9MakeResult(2156);          // 0x8876086C

inline bool D9Failed(D9Result r) { return r < 0; }
inline bool D9Succeeded(D9Result r) { return r >= 0; }
// The result's name ("D3DERR_DEVICELOST" style, the names logs show), or "?".
const char* D9ResultName(D9Result r);

constexpr u32 D9_SDK_VERSION = 32;

// Four-character codes as the original builds them: first character lowest.
constexpr u32 D9MakeFourCC(char a, char b, char c, char d) {
    return u32(u8(a)) | (u32(u8(b)) << 8) | (u32(u8(c)) << 16) | (u32(u8(d)) << 24);
}

// [SECTION] Formats
enum D9Format : u32 {
    D9FMT_UNKNOWN = 0,
    D9FMT_R8G8B8 = 20,
    D9FMT_A8R8G8B8 = 21,
    D9FMT_X8R8G8B8 = 22,
    D9FMT_R5G6B5 = 23,
    D9FMT_X1R5G5B5 = 24,
    D9FMT_A1R5G5B5 = 25,
    D9FMT_A4R4G4B4 = 26,
    D9FMT_R3G3B2 = 27,
    D9FMT_A8 = 28,
    D9FMT_A8R3G3B2 = 29,
    D9FMT_X4R4G4B4 = 30,
    D9FMT_A2B10G10R10 = 31,
    D9FMT_A8B8G8R8 = 32,
    D9FMT_X8B8G8R8 = 33,
    D9FMT_G16R16 = 34,
    D9FMT_A2R10G10B10 = 35,
    D9FMT_A16B16G16R16 = 36,
    D9FMT_A8P8 = 40,
    D9FMT_P8 = 41,
    D9FMT_L8 = 50,
    D9FMT_A8L8 = 51,
    D9FMT_A4L4 = 52,
    D9FMT_V8U8 = 60,
    D9FMT_V16U16 = 64,
    D9FMT_D16_LOCKABLE = 70,
    D9FMT_D32 = 71,
    D9FMT_D24S8 = 75,
    D9FMT_D24X8 = 77,
    D9FMT_D16 = 80,
    D9FMT_INDEX16 = 101,
    D9FMT_INDEX32 = 102,
    D9FMT_R16F = 111,
    D9FMT_G16R16F = 112,
    D9FMT_A16B16G16R16F = 113,
    D9FMT_R32F = 114,
    D9FMT_G32R32F = 115,
    D9FMT_A32B32G32R32F = 116,
    D9FMT_DXT1 = D9MakeFourCC('D', 'X', 'T', '1'),
    D9FMT_DXT2 = D9MakeFourCC('D', 'X', 'T', '2'),
    D9FMT_DXT3 = D9MakeFourCC('D', 'X', 'T', '3'),
    D9FMT_DXT4 = D9MakeFourCC('D', 'X', 'T', '4'),
    D9FMT_DXT5 = D9MakeFourCC('D', 'X', 'T', '5'),
    D9FMT_ATI2 = D9MakeFourCC('A', 'T', 'I', '2'),
    // Driver formats asked for through CheckDeviceFormat.
    D9FMT_INTZ = D9MakeFourCC('I', 'N', 'T', 'Z'),
    D9FMT_RAWZ = D9MakeFourCC('R', 'A', 'W', 'Z'),
    D9FMT_DF24 = D9MakeFourCC('D', 'F', '2', '4'),
    D9FMT_DF16 = D9MakeFourCC('D', 'F', '1', '6'),
    D9FMT_ATOC = D9MakeFourCC('A', 'T', 'O', 'C'),
    D9FMT_INST = D9MakeFourCC('I', 'N', 'S', 'T'),
};

// What a format is made of, for sizes, locks and conversions.
struct D9FormatInfo {
    u32 bitsPerPixel;  // 0 for an unknown format; per pixel also for blocks (DXT1 4, DXT3/5 8)
    u32 blockBytes;    // bytes per 4x4 block for block-compressed formats, else 0
    bool depth;        // a depth (or depth/stencil) format
    bool stencil;
};
D9FormatInfo D9GetFormatInfo(u32 format);
// Row pitch and byte size of one level of width x height (0 for an unknown format).
u32 D9FormatPitch(u32 format, u32 width);
u64 D9FormatLevelSize(u32 format, u32 width, u32 height);
const char* D9FormatName(u32 format);

// [SECTION] Enumerations and flags
enum D9DevType : u32 { D9DEVTYPE_HAL = 1, D9DEVTYPE_REF = 2, D9DEVTYPE_SW = 3, D9DEVTYPE_NULLREF = 4 };

enum : u32 {
    D9CREATE_FPU_PRESERVE = 0x02,
    D9CREATE_MULTITHREADED = 0x04,
    D9CREATE_PUREDEVICE = 0x10,
    D9CREATE_SOFTWARE_VERTEXPROCESSING = 0x20,
    D9CREATE_HARDWARE_VERTEXPROCESSING = 0x40,
    D9CREATE_MIXED_VERTEXPROCESSING = 0x80,
};

enum D9MultiSampleType : u32 {
    D9MULTISAMPLE_NONE = 0,
    D9MULTISAMPLE_NONMASKABLE = 1,
    D9MULTISAMPLE_2_SAMPLES = 2,
    D9MULTISAMPLE_3_SAMPLES = 3,
    D9MULTISAMPLE_4_SAMPLES = 4,
};

enum D9SwapEffect : u32 { D9SWAPEFFECT_DISCARD = 1, D9SWAPEFFECT_FLIP = 2, D9SWAPEFFECT_COPY = 3 };

enum : u32 {
    D9PRESENTFLAG_LOCKABLE_BACKBUFFER = 0x1,
    D9PRESENTFLAG_DISCARD_DEPTHSTENCIL = 0x2,
    D9PRESENT_INTERVAL_DEFAULT = 0,
    D9PRESENT_INTERVAL_ONE = 1,
    D9PRESENT_INTERVAL_IMMEDIATE = 0x80000000u,
    D9BACKBUFFER_TYPE_MONO = 0,
    D9SGR_NO_CALIBRATION = 0,
    D9SGR_CALIBRATE = 1,
};

enum : u32 {
    D9USAGE_RENDERTARGET = 0x1,
    D9USAGE_DEPTHSTENCIL = 0x2,
    D9USAGE_WRITEONLY = 0x8,
    D9USAGE_SOFTWAREPROCESSING = 0x10,
    D9USAGE_DONOTCLIP = 0x20,
    D9USAGE_POINTS = 0x40,
    D9USAGE_DYNAMIC = 0x200,
    D9USAGE_AUTOGENMIPMAP = 0x400,
    D9USAGE_QUERY_SRGBREAD = 0x10000,
    D9USAGE_QUERY_FILTER = 0x20000,
    D9USAGE_QUERY_SRGBWRITE = 0x40000,
    D9USAGE_QUERY_POSTPIXELSHADER_BLENDING = 0x80000,
    D9USAGE_QUERY_VERTEXTEXTURE = 0x100000,
};

enum D9Pool : u32 { D9POOL_DEFAULT = 0, D9POOL_MANAGED = 1, D9POOL_SYSTEMMEM = 2, D9POOL_SCRATCH = 3 };

enum : u32 {
    D9LOCK_READONLY = 0x10,
    D9LOCK_NOSYSLOCK = 0x800,
    D9LOCK_NOOVERWRITE = 0x1000,
    D9LOCK_DISCARD = 0x2000,
    D9LOCK_DONOTWAIT = 0x4000,
    D9LOCK_NO_DIRTY_UPDATE = 0x8000,
};

enum : u32 { D9CLEAR_TARGET = 0x1, D9CLEAR_ZBUFFER = 0x2, D9CLEAR_STENCIL = 0x4 };

enum D9ResourceType : u32 {
    D9RTYPE_SURFACE = 1,
    D9RTYPE_VOLUME = 2,
    D9RTYPE_TEXTURE = 3,
    D9RTYPE_VOLUMETEXTURE = 4,
    D9RTYPE_CUBETEXTURE = 5,
    D9RTYPE_VERTEXBUFFER = 6,
    D9RTYPE_INDEXBUFFER = 7,
};

enum D9CubeFace : u32 {
    D9CUBEMAP_FACE_POSITIVE_X = 0,
    D9CUBEMAP_FACE_NEGATIVE_X = 1,
    D9CUBEMAP_FACE_POSITIVE_Y = 2,
    D9CUBEMAP_FACE_NEGATIVE_Y = 3,
    D9CUBEMAP_FACE_POSITIVE_Z = 4,
    D9CUBEMAP_FACE_NEGATIVE_Z = 5,
};

enum D9PrimitiveType : u32 {
    D9PT_POINTLIST = 1,
    D9PT_LINELIST = 2,
    D9PT_LINESTRIP = 3,
    D9PT_TRIANGLELIST = 4,
    D9PT_TRIANGLESTRIP = 5,
    D9PT_TRIANGLEFAN = 6,
};

enum D9QueryType : u32 { D9QUERYTYPE_EVENT = 8, D9QUERYTYPE_OCCLUSION = 9 };
enum : u32 { D9ISSUE_END = 1, D9ISSUE_BEGIN = 2, D9GETDATA_FLUSH = 1 };

enum : u32 {
    D9STREAMSOURCE_INDEXEDDATA = 1u << 30,
    D9STREAMSOURCE_INSTANCEDATA = 2u << 30,
};

enum : u32 {
    D9FVF_XYZ = 0x002,
    D9FVF_XYZRHW = 0x004,
    D9FVF_NORMAL = 0x010,
    D9FVF_PSIZE = 0x020,
    D9FVF_DIFFUSE = 0x040,
    D9FVF_SPECULAR = 0x080,
    D9FVF_TEX1 = 0x100,
    D9FVF_TEXCOUNT_MASK = 0xF00,
    D9FVF_TEXCOUNT_SHIFT = 8,
};

// [SECTION] Render states (ids 0-209, the original numbering; gaps are unused ids)
enum D9RenderState : u32 {
    D9RS_ZENABLE = 7,
    D9RS_FILLMODE = 8,
    D9RS_SHADEMODE = 9,
    D9RS_ZWRITEENABLE = 14,
    D9RS_ALPHATESTENABLE = 15,
    D9RS_LASTPIXEL = 16,
    D9RS_SRCBLEND = 19,
    D9RS_DESTBLEND = 20,
    D9RS_CULLMODE = 22,
    D9RS_ZFUNC = 23,
    D9RS_ALPHAREF = 24,
    D9RS_ALPHAFUNC = 25,
    D9RS_DITHERENABLE = 26,
    D9RS_ALPHABLENDENABLE = 27,
    D9RS_FOGENABLE = 28,
    D9RS_SPECULARENABLE = 29,
    D9RS_FOGCOLOR = 34,
    D9RS_FOGTABLEMODE = 35,
    D9RS_FOGSTART = 36,
    D9RS_FOGEND = 37,
    D9RS_FOGDENSITY = 38,
    D9RS_RANGEFOGENABLE = 48,
    D9RS_STENCILENABLE = 52,
    D9RS_STENCILFAIL = 53,
    D9RS_STENCILZFAIL = 54,
    D9RS_STENCILPASS = 55,
    D9RS_STENCILFUNC = 56,
    D9RS_STENCILREF = 57,
    D9RS_STENCILMASK = 58,
    D9RS_STENCILWRITEMASK = 59,
    D9RS_TEXTUREFACTOR = 60,
    D9RS_WRAP0 = 128,  // .. WRAP7 = 135
    D9RS_CLIPPING = 136,
    D9RS_LIGHTING = 137,
    D9RS_AMBIENT = 139,
    D9RS_FOGVERTEXMODE = 140,
    D9RS_COLORVERTEX = 141,
    D9RS_LOCALVIEWER = 142,
    D9RS_NORMALIZENORMALS = 143,
    D9RS_DIFFUSEMATERIALSOURCE = 145,
    D9RS_SPECULARMATERIALSOURCE = 146,
    D9RS_AMBIENTMATERIALSOURCE = 147,
    D9RS_EMISSIVEMATERIALSOURCE = 148,
    D9RS_VERTEXBLEND = 151,
    D9RS_CLIPPLANEENABLE = 152,
    D9RS_POINTSIZE = 154,
    D9RS_POINTSIZE_MIN = 155,
    D9RS_POINTSPRITEENABLE = 156,
    D9RS_POINTSCALEENABLE = 157,
    D9RS_POINTSCALE_A = 158,
    D9RS_POINTSCALE_B = 159,
    D9RS_POINTSCALE_C = 160,
    D9RS_MULTISAMPLEANTIALIAS = 161,
    D9RS_MULTISAMPLEMASK = 162,
    D9RS_PATCHEDGESTYLE = 163,
    D9RS_DEBUGMONITORTOKEN = 165,
    D9RS_POINTSIZE_MAX = 166,
    D9RS_INDEXEDVERTEXBLENDENABLE = 167,
    D9RS_COLORWRITEENABLE = 168,
    D9RS_TWEENFACTOR = 170,
    D9RS_BLENDOP = 171,
    D9RS_POSITIONDEGREE = 172,
    D9RS_NORMALDEGREE = 173,
    D9RS_SCISSORTESTENABLE = 174,
    D9RS_SLOPESCALEDEPTHBIAS = 175,
    D9RS_ANTIALIASEDLINEENABLE = 176,
    D9RS_MINTESSELLATIONLEVEL = 178,
    D9RS_MAXTESSELLATIONLEVEL = 179,
    D9RS_ADAPTIVETESS_X = 180,
    D9RS_ADAPTIVETESS_Y = 181,
    D9RS_ADAPTIVETESS_Z = 182,
    D9RS_ADAPTIVETESS_W = 183,
    D9RS_ENABLEADAPTIVETESSELLATION = 184,
    D9RS_TWOSIDEDSTENCILMODE = 185,
    D9RS_CCW_STENCILFAIL = 186,
    D9RS_CCW_STENCILZFAIL = 187,
    D9RS_CCW_STENCILPASS = 188,
    D9RS_CCW_STENCILFUNC = 189,
    D9RS_COLORWRITEENABLE1 = 190,
    D9RS_COLORWRITEENABLE2 = 191,
    D9RS_COLORWRITEENABLE3 = 192,
    D9RS_BLENDFACTOR = 193,
    D9RS_SRGBWRITEENABLE = 194,
    D9RS_DEPTHBIAS = 195,
    D9RS_WRAP8 = 198,  // .. WRAP15 = 205
    D9RS_SEPARATEALPHABLENDENABLE = 206,
    D9RS_SRCBLENDALPHA = 207,
    D9RS_DESTBLENDALPHA = 208,
    D9RS_BLENDOPALPHA = 209,
};
constexpr u32 D9RS_COUNT = 210;  // ids 0..209

// Magic values the back end writes into render states to reach driver features.
constexpr u32 D9RSMAGIC_INST = D9MakeFourCC('I', 'N', 'S', 'T');  // POINTSIZE: instancing on
constexpr u32 D9RSMAGIC_A2M1 = D9MakeFourCC('A', '2', 'M', '1');  // POINTSIZE: alpha to coverage on
constexpr u32 D9RSMAGIC_A2M0 = D9MakeFourCC('A', '2', 'M', '0');  // POINTSIZE: alpha to coverage off
constexpr u32 D9RSMAGIC_ATOC = D9MakeFourCC('A', 'T', 'O', 'C');  // ADAPTIVETESS_Y: alpha to coverage

enum : u32 { D9ZB_FALSE = 0, D9ZB_TRUE = 1, D9ZB_USEW = 2 };
enum : u32 { D9FILL_POINT = 1, D9FILL_WIREFRAME = 2, D9FILL_SOLID = 3 };
enum : u32 { D9SHADE_FLAT = 1, D9SHADE_GOURAUD = 2 };
enum : u32 { D9CULL_NONE = 1, D9CULL_CW = 2, D9CULL_CCW = 3 };
enum : u32 {
    D9CMP_NEVER = 1, D9CMP_LESS = 2, D9CMP_EQUAL = 3, D9CMP_LESSEQUAL = 4,
    D9CMP_GREATER = 5, D9CMP_NOTEQUAL = 6, D9CMP_GREATEREQUAL = 7, D9CMP_ALWAYS = 8,
};
enum : u32 {
    D9BLEND_ZERO = 1, D9BLEND_ONE = 2, D9BLEND_SRCCOLOR = 3, D9BLEND_INVSRCCOLOR = 4,
    D9BLEND_SRCALPHA = 5, D9BLEND_INVSRCALPHA = 6, D9BLEND_DESTALPHA = 7, D9BLEND_INVDESTALPHA = 8,
    D9BLEND_DESTCOLOR = 9, D9BLEND_INVDESTCOLOR = 10, D9BLEND_SRCALPHASAT = 11,
    D9BLEND_BLENDFACTOR = 14, D9BLEND_INVBLENDFACTOR = 15,
};
enum : u32 { D9BLENDOP_ADD = 1, D9BLENDOP_SUBTRACT = 2, D9BLENDOP_REVSUBTRACT = 3, D9BLENDOP_MIN = 4, D9BLENDOP_MAX = 5 };
enum : u32 {
    D9STENCILOP_KEEP = 1, D9STENCILOP_ZERO = 2, D9STENCILOP_REPLACE = 3, D9STENCILOP_INCRSAT = 4,
    D9STENCILOP_DECRSAT = 5, D9STENCILOP_INVERT = 6, D9STENCILOP_INCR = 7, D9STENCILOP_DECR = 8,
};
enum : u32 { D9FOG_NONE = 0, D9FOG_EXP = 1, D9FOG_EXP2 = 2, D9FOG_LINEAR = 3 };

// [SECTION] Sampler states (16 samplers)
enum D9SamplerState : u32 {
    D9SAMP_ADDRESSU = 1,
    D9SAMP_ADDRESSV = 2,
    D9SAMP_ADDRESSW = 3,
    D9SAMP_BORDERCOLOR = 4,
    D9SAMP_MAGFILTER = 5,
    D9SAMP_MINFILTER = 6,
    D9SAMP_MIPFILTER = 7,
    D9SAMP_MIPMAPLODBIAS = 8,
    D9SAMP_MAXMIPLEVEL = 9,
    D9SAMP_MAXANISOTROPY = 10,
    D9SAMP_SRGBTEXTURE = 11,
    D9SAMP_ELEMENTINDEX = 12,
    D9SAMP_DMAPOFFSET = 13,
};
constexpr u32 D9SAMP_COUNT = 14;  // ids 0..13
constexpr u32 D9_SAMPLERS = 16;  // pixel samplers 0..15
// Vertex texture samplers (read by texldl in vs_3_0) are numbered from 257;
// the device keeps them in slots 16..19 after the pixel samplers.
constexpr u32 D9_DMAPSAMPLER = 256;
constexpr u32 D9_VERTEXTEXTURESAMPLER0 = 257;
constexpr u32 D9_VERTEX_SAMPLERS = 4;
constexpr u32 D9_SAMPLER_SLOTS = D9_SAMPLERS + D9_VERTEX_SAMPLERS;
// The slot of a sampler number, or -1 for a number no sampler has.
constexpr int D9SamplerSlot(u32 sampler) {
    return sampler < D9_SAMPLERS ? int(sampler)
           : (sampler >= D9_VERTEXTEXTURESAMPLER0 && sampler < D9_VERTEXTEXTURESAMPLER0 + D9_VERTEX_SAMPLERS)
               ? int(D9_SAMPLERS + sampler - D9_VERTEXTEXTURESAMPLER0)
               : -1;
}
enum : u32 { D9TADDRESS_WRAP = 1, D9TADDRESS_MIRROR = 2, D9TADDRESS_CLAMP = 3, D9TADDRESS_BORDER = 4, D9TADDRESS_MIRRORONCE = 5 };
enum : u32 { D9TEXF_NONE = 0, D9TEXF_POINT = 1, D9TEXF_LINEAR = 2, D9TEXF_ANISOTROPIC = 3 };

// [SECTION] Texture-stage states (fixed-function pixel pipeline, 8 stages)
enum D9TextureStageState : u32 {
    D9TSS_COLOROP = 1,
    D9TSS_COLORARG1 = 2,
    D9TSS_COLORARG2 = 3,
    D9TSS_ALPHAOP = 4,
    D9TSS_ALPHAARG1 = 5,
    D9TSS_ALPHAARG2 = 6,
    D9TSS_BUMPENVMAT00 = 7,
    D9TSS_BUMPENVMAT01 = 8,
    D9TSS_BUMPENVMAT10 = 9,
    D9TSS_BUMPENVMAT11 = 10,
    D9TSS_TEXCOORDINDEX = 11,
    D9TSS_BUMPENVLSCALE = 22,
    D9TSS_BUMPENVLOFFSET = 23,
    D9TSS_TEXTURETRANSFORMFLAGS = 24,
    D9TSS_COLORARG0 = 26,
    D9TSS_ALPHAARG0 = 27,
    D9TSS_RESULTARG = 28,
    D9TSS_CONSTANT = 32,
};
constexpr u32 D9TSS_COUNT = 33;  // ids 0..32
constexpr u32 D9_STAGES = 8;

enum D9TextureOp : u32 {
    D9TOP_DISABLE = 1,
    D9TOP_SELECTARG1 = 2,
    D9TOP_SELECTARG2 = 3,
    D9TOP_MODULATE = 4,
    D9TOP_MODULATE2X = 5,
    D9TOP_MODULATE4X = 6,
    D9TOP_ADD = 7,
    D9TOP_ADDSIGNED = 8,
    D9TOP_SUBTRACT = 10,
    D9TOP_ADDSMOOTH = 11,
    D9TOP_BLENDDIFFUSEALPHA = 12,
    D9TOP_BLENDTEXTUREALPHA = 13,
    D9TOP_BLENDFACTORALPHA = 14,
    D9TOP_BLENDTEXTUREALPHAPM = 15,
    D9TOP_BLENDCURRENTALPHA = 16,
    D9TOP_MODULATEALPHA_ADDCOLOR = 18,
    D9TOP_BUMPENVMAP = 22,
};
enum : u32 {
    D9TA_SELECTMASK = 0x0F,
    D9TA_DIFFUSE = 0,
    D9TA_CURRENT = 1,
    D9TA_TEXTURE = 2,
    D9TA_TFACTOR = 3,
    D9TA_SPECULAR = 4,
    D9TA_TEMP = 5,
    D9TA_COMPLEMENT = 0x10,
    D9TA_ALPHAREPLICATE = 0x20,
};
enum : u32 { D9TTFF_DISABLE = 0, D9TTFF_COUNT2 = 2, D9TTFF_COUNT3 = 3, D9TTFF_COUNT4 = 4, D9TTFF_PROJECTED = 256 };

// [SECTION] Vertex declarations
enum D9DeclType : u8 {
    D9DECLTYPE_FLOAT1 = 0,
    D9DECLTYPE_FLOAT2 = 1,
    D9DECLTYPE_FLOAT3 = 2,
    D9DECLTYPE_FLOAT4 = 3,
    D9DECLTYPE_D3DCOLOR = 4,  // bytes B, G, R, A in memory, read as (R, G, B, A)
    D9DECLTYPE_UBYTE4 = 5,    // four bytes, not normalised
    D9DECLTYPE_SHORT2 = 6,
    D9DECLTYPE_SHORT4 = 7,
    D9DECLTYPE_UBYTE4N = 8,
    D9DECLTYPE_UNUSED = 17,
};
enum D9DeclUsage : u8 {
    D9DECLUSAGE_POSITION = 0,
    D9DECLUSAGE_BLENDWEIGHT = 1,
    D9DECLUSAGE_BLENDINDICES = 2,
    D9DECLUSAGE_NORMAL = 3,
    D9DECLUSAGE_PSIZE = 4,
    D9DECLUSAGE_TEXCOORD = 5,
    D9DECLUSAGE_TANGENT = 6,
    D9DECLUSAGE_BINORMAL = 7,
    D9DECLUSAGE_TESSFACTOR = 8,
    D9DECLUSAGE_POSITIONT = 9,
    D9DECLUSAGE_COLOR = 10,
    D9DECLUSAGE_FOG = 11,
    D9DECLUSAGE_DEPTH = 12,
    D9DECLUSAGE_SAMPLE = 13,
};
enum : u8 { D9DECLMETHOD_DEFAULT = 0 };

// One element, 8 bytes as the original lays it out (declarations are stored in files).
struct D9VertexElement {
    u16 stream;
    u16 offset;
    u8 type;
    u8 method;
    u8 usage;
    u8 usageIndex;
};
static_assert(sizeof(D9VertexElement) == 8, "vertex element layout");
constexpr D9VertexElement D9DECL_END = {0xFF, 0, D9DECLTYPE_UNUSED, 0, 0, 0};
constexpr u32 D9MAX_DECL_ELEMENTS = 64;
// Bytes of one element of the given type (0 for an unknown type).
u32 D9DeclTypeSize(u32 type);

// [SECTION] Structures
struct D9Rect {
    i32 left, top, right, bottom;
};

struct D9Viewport {
    u32 x, y, width, height;
    float minZ, maxZ;
};

struct D9Color4 {
    float r, g, b, a;
};

struct D9Material {
    D9Color4 diffuse, ambient, specular, emissive;
    float power;
};

struct D9GammaRamp {
    u16 red[256], green[256], blue[256];
};

struct D9DisplayMode {
    u32 width, height, refreshRate;
    u32 format;
};

struct D9PresentParams {
    u32 backBufferWidth = 0;
    u32 backBufferHeight = 0;
    u32 backBufferFormat = D9FMT_UNKNOWN;
    u32 backBufferCount = 1;
    u32 multiSampleType = D9MULTISAMPLE_NONE;
    u32 multiSampleQuality = 0;
    u32 swapEffect = D9SWAPEFFECT_DISCARD;
    void* deviceWindow = nullptr;  // implementation's window handle (see GlDevice.h)
    bool windowed = true;
    bool enableAutoDepthStencil = false;
    u32 autoDepthStencilFormat = D9FMT_UNKNOWN;
    u32 flags = 0;
    u32 fullScreenRefreshRateInHz = 0;
    u32 presentationInterval = D9PRESENT_INTERVAL_DEFAULT;
};

struct D9AdapterIdentifier {
    char driver[512];
    char description[512];
    char deviceName[32];
    u64 driverVersion;  // a.b.c.d as four 16-bit words, a highest
    u32 vendorId, deviceId, subSysId, revision;
    u8 deviceIdentifier[16];
    u32 whqlLevel;
};

struct D9SurfaceDesc {
    u32 format;
    u32 type;  // D9RTYPE_SURFACE
    u32 usage;
    u32 pool;
    u32 multiSampleType;
    u32 multiSampleQuality;
    u32 width, height;
};

struct D9BufferDesc {
    u32 format;  // D9FMT_VERTEXDATA (100) for vertex buffers, INDEX16/32 for index buffers
    u32 type;
    u32 usage;
    u32 pool;
    u32 size;
    u32 fvf;
};
constexpr u32 D9FMT_VERTEXDATA = 100;

struct D9LockedRect {
    i32 pitch;
    void* bits;
};

// Capabilities: the fields the back end reads, plus the sizes it checks.
enum : u32 {
    D9DEVCAPS_HWTRANSFORMANDLIGHT = 0x00010000,
    D9DEVCAPS_HWRASTERIZATION = 0x00080000,
    D9DEVCAPS_PUREDEVICE = 0x00100000,
    D9CAPS2_FULLSCREENGAMMA = 0x00020000,
    D9CAPS2_DYNAMICTEXTURES = 0x20000000,
    D9CAPS2_CANAUTOGENMIPMAP = 0x40000000,
    D9PTEXTURECAPS_POW2 = 0x00000002,
    D9PTEXTURECAPS_ALPHA = 0x00000004,
    D9PTEXTURECAPS_NONPOW2CONDITIONAL = 0x00000100,
    D9PTEXTURECAPS_CUBEMAP = 0x00000800,
    D9PTEXTURECAPS_MIPMAP = 0x00004000,
    D9PTEXTURECAPS_MIPCUBEMAP = 0x00010000,
    D9PTFILTERCAPS_MINFPOINT = 0x00000100,
    D9PTFILTERCAPS_MINFLINEAR = 0x00000200,
    D9PTFILTERCAPS_MINFANISOTROPIC = 0x00000400,
    D9PTFILTERCAPS_MIPFPOINT = 0x00010000,
    D9PTFILTERCAPS_MIPFLINEAR = 0x00020000,
    D9PTFILTERCAPS_MAGFPOINT = 0x01000000,
    D9PTFILTERCAPS_MAGFLINEAR = 0x02000000,
    D9PTFILTERCAPS_MAGFANISOTROPIC = 0x04000000,
};
constexpr u32 D9VsVersion(u32 major, u32 minor) { return 0xFFFE0000u | (major << 8) | minor; }
constexpr u32 D9PsVersion(u32 major, u32 minor) { return 0xFFFF0000u | (major << 8) | minor; }

struct D9Caps {
    u32 deviceType;
    u32 adapterOrdinal;
    u32 caps2;
    u32 devCaps;
    u32 textureCaps;
    u32 textureFilterCaps;
    u32 cubeTextureFilterCaps;
    u32 maxTextureWidth, maxTextureHeight;
    u32 maxAnisotropy;
    u32 maxTextureBlendStages;
    u32 maxSimultaneousTextures;
    u32 maxUserClipPlanes;
    u32 maxStreams;
    u32 maxPrimitiveCount;
    u32 maxVertexIndex;
    u32 vertexShaderVersion;
    u32 maxVertexShaderConst;
    u32 pixelShaderVersion;
    u32 numSimultaneousRTs;
};

// [SECTION] Interfaces
class ID9Device;

class ID9Unknown {
public:
    virtual u32 AddRef() = 0;
    virtual u32 Release() = 0;

protected:
    virtual ~ID9Unknown() = default;
};

class ID9Resource : public ID9Unknown {
public:
    virtual D9Result GetDevice(ID9Device** device) = 0;
    virtual u32 SetPriority(u32 priority) = 0;  // returns the previous priority
    virtual u32 GetPriority() = 0;
    virtual void PreLoad() = 0;
    virtual u32 GetType() = 0;  // D9ResourceType
};

class ID9Surface : public ID9Resource {
public:
    virtual D9Result GetDesc(D9SurfaceDesc* desc) = 0;
    virtual D9Result LockRect(D9LockedRect* locked, const D9Rect* rect, u32 flags) = 0;
    virtual D9Result UnlockRect() = 0;
};

class ID9BaseTexture : public ID9Resource {
public:
    virtual u32 SetLOD(u32 lod) = 0;  // returns the previous LOD
    virtual u32 GetLOD() = 0;
    virtual u32 GetLevelCount() = 0;
};

class ID9Texture : public ID9BaseTexture {
public:
    virtual D9Result GetLevelDesc(u32 level, D9SurfaceDesc* desc) = 0;
    virtual D9Result GetSurfaceLevel(u32 level, ID9Surface** surface) = 0;
    virtual D9Result LockRect(u32 level, D9LockedRect* locked, const D9Rect* rect, u32 flags) = 0;
    virtual D9Result UnlockRect(u32 level) = 0;
    virtual D9Result AddDirtyRect(const D9Rect* rect) = 0;
};

class ID9CubeTexture : public ID9BaseTexture {
public:
    virtual D9Result GetLevelDesc(u32 level, D9SurfaceDesc* desc) = 0;
    virtual D9Result GetCubeMapSurface(u32 face, u32 level, ID9Surface** surface) = 0;
    virtual D9Result LockRect(u32 face, u32 level, D9LockedRect* locked, const D9Rect* rect, u32 flags) = 0;
    virtual D9Result UnlockRect(u32 face, u32 level) = 0;
    virtual D9Result AddDirtyRect(u32 face, const D9Rect* rect) = 0;
};

class ID9VertexBuffer : public ID9Resource {
public:
    virtual D9Result Lock(u32 offset, u32 size, void** data, u32 flags) = 0;
    virtual D9Result Unlock() = 0;
    virtual D9Result GetDesc(D9BufferDesc* desc) = 0;
};

class ID9IndexBuffer : public ID9Resource {
public:
    virtual D9Result Lock(u32 offset, u32 size, void** data, u32 flags) = 0;
    virtual D9Result Unlock() = 0;
    virtual D9Result GetDesc(D9BufferDesc* desc) = 0;
};

class ID9VertexDeclaration : public ID9Unknown {
public:
    virtual D9Result GetDevice(ID9Device** device) = 0;
    // Copies the elements including the end marker; count gets their number.
    virtual D9Result GetDeclaration(D9VertexElement* elements, u32* count) = 0;
};

class ID9VertexShader : public ID9Unknown {
public:
    virtual D9Result GetDevice(ID9Device** device) = 0;
    // With data null, size gets the byte size; else copies up to *size bytes.
    virtual D9Result GetFunction(void* data, u32* size) = 0;
};

class ID9PixelShader : public ID9Unknown {
public:
    virtual D9Result GetDevice(ID9Device** device) = 0;
    virtual D9Result GetFunction(void* data, u32* size) = 0;
};

class ID9Query : public ID9Unknown {
public:
    virtual D9Result GetDevice(ID9Device** device) = 0;
    virtual u32 GetType() = 0;
    virtual u32 GetDataSize() = 0;
    virtual D9Result Issue(u32 flags) = 0;
    // D9_OK with the data, D9_S_FALSE while not ready, D9ERR_DEVICELOST on a lost device.
    virtual D9Result GetData(void* data, u32 size, u32 flags) = 0;
};

class ID9Device : public ID9Unknown {
public:
    // Life cycle
    virtual D9Result TestCooperativeLevel() = 0;
    virtual D9Result EvictManagedResources() = 0;
    virtual D9Result GetDeviceCaps(D9Caps* caps) = 0;
    virtual D9Result GetDisplayMode(u32 swapChain, D9DisplayMode* mode) = 0;
    virtual D9Result Reset(D9PresentParams* params) = 0;
    virtual D9Result Present(const D9Rect* srcRect, const D9Rect* dstRect, void* destWindow,
                             const void* dirtyRegion) = 0;
    virtual D9Result GetBackBuffer(u32 swapChain, u32 index, u32 type, ID9Surface** surface) = 0;
    virtual D9Result SetDialogBoxMode(bool enable) = 0;
    virtual void SetGammaRamp(u32 swapChain, u32 flags, const D9GammaRamp* ramp) = 0;
    virtual void GetGammaRamp(u32 swapChain, D9GammaRamp* ramp) = 0;
    virtual D9Result BeginScene() = 0;
    virtual D9Result EndScene() = 0;

    // Resources
    virtual D9Result CreateTexture(u32 width, u32 height, u32 levels, u32 usage, u32 format, u32 pool,
                                   ID9Texture** texture, void* sharedHandle) = 0;
    virtual D9Result CreateCubeTexture(u32 edge, u32 levels, u32 usage, u32 format, u32 pool,
                                       ID9CubeTexture** texture, void* sharedHandle) = 0;
    virtual D9Result CreateVertexBuffer(u32 length, u32 usage, u32 fvf, u32 pool, ID9VertexBuffer** buffer,
                                        void* sharedHandle) = 0;
    virtual D9Result CreateIndexBuffer(u32 length, u32 usage, u32 format, u32 pool, ID9IndexBuffer** buffer,
                                       void* sharedHandle) = 0;
    virtual D9Result CreateRenderTarget(u32 width, u32 height, u32 format, u32 multiSample, u32 quality,
                                        bool lockable, ID9Surface** surface, void* sharedHandle) = 0;
    virtual D9Result CreateDepthStencilSurface(u32 width, u32 height, u32 format, u32 multiSample,
                                               u32 quality, bool discard, ID9Surface** surface,
                                               void* sharedHandle) = 0;
    virtual D9Result CreateOffscreenPlainSurface(u32 width, u32 height, u32 format, u32 pool,
                                                 ID9Surface** surface, void* sharedHandle) = 0;
    virtual D9Result UpdateTexture(ID9BaseTexture* src, ID9BaseTexture* dst) = 0;
    virtual D9Result GetRenderTargetData(ID9Surface* renderTarget, ID9Surface* dst) = 0;
    virtual D9Result StretchRect(ID9Surface* src, const D9Rect* srcRect, ID9Surface* dst,
                                 const D9Rect* dstRect, u32 filter) = 0;
    virtual D9Result CreateVertexDeclaration(const D9VertexElement* elements, ID9VertexDeclaration** decl) = 0;
    virtual D9Result CreateVertexShader(const u32* function, ID9VertexShader** shader) = 0;
    virtual D9Result CreatePixelShader(const u32* function, ID9PixelShader** shader) = 0;
    virtual D9Result CreateQuery(u32 type, ID9Query** query) = 0;

    // Targets, clear, viewport
    virtual D9Result SetRenderTarget(u32 index, ID9Surface* surface) = 0;
    virtual D9Result GetRenderTarget(u32 index, ID9Surface** surface) = 0;
    virtual D9Result SetDepthStencilSurface(ID9Surface* surface) = 0;
    virtual D9Result GetDepthStencilSurface(ID9Surface** surface) = 0;
    virtual D9Result Clear(u32 count, const D9Rect* rects, u32 flags, u32 color, float z, u32 stencil) = 0;
    virtual D9Result SetViewport(const D9Viewport* viewport) = 0;
    virtual D9Result GetViewport(D9Viewport* viewport) = 0;
    virtual D9Result SetClipPlane(u32 index, const float* plane) = 0;
    virtual D9Result GetClipPlane(u32 index, float* plane) = 0;
    virtual D9Result SetMaterial(const D9Material* material) = 0;
    virtual D9Result GetMaterial(D9Material* material) = 0;

    // States
    virtual D9Result SetRenderState(u32 state, u32 value) = 0;
    virtual D9Result GetRenderState(u32 state, u32* value) = 0;
    virtual D9Result SetSamplerState(u32 sampler, u32 type, u32 value) = 0;
    virtual D9Result GetSamplerState(u32 sampler, u32 type, u32* value) = 0;
    virtual D9Result SetTextureStageState(u32 stage, u32 type, u32 value) = 0;
    virtual D9Result GetTextureStageState(u32 stage, u32 type, u32* value) = 0;
    virtual D9Result SetTexture(u32 sampler, ID9BaseTexture* texture) = 0;
    virtual D9Result GetTexture(u32 sampler, ID9BaseTexture** texture) = 0;

    // Vertex input, shaders
    virtual D9Result SetVertexDeclaration(ID9VertexDeclaration* decl) = 0;
    virtual D9Result GetVertexDeclaration(ID9VertexDeclaration** decl) = 0;
    virtual D9Result SetFVF(u32 fvf) = 0;
    virtual D9Result GetFVF(u32* fvf) = 0;
    virtual D9Result SetStreamSource(u32 stream, ID9VertexBuffer* buffer, u32 offset, u32 stride) = 0;
    virtual D9Result GetStreamSource(u32 stream, ID9VertexBuffer** buffer, u32* offset, u32* stride) = 0;
    virtual D9Result SetStreamSourceFreq(u32 stream, u32 setting) = 0;
    virtual D9Result GetStreamSourceFreq(u32 stream, u32* setting) = 0;
    virtual D9Result SetIndices(ID9IndexBuffer* indices) = 0;
    virtual D9Result GetIndices(ID9IndexBuffer** indices) = 0;
    virtual D9Result SetVertexShader(ID9VertexShader* shader) = 0;
    virtual D9Result GetVertexShader(ID9VertexShader** shader) = 0;
    virtual D9Result SetPixelShader(ID9PixelShader* shader) = 0;
    virtual D9Result GetPixelShader(ID9PixelShader** shader) = 0;
    virtual D9Result SetVertexShaderConstantF(u32 start, const float* data, u32 vec4Count) = 0;
    virtual D9Result GetVertexShaderConstantF(u32 start, float* data, u32 vec4Count) = 0;
    virtual D9Result SetPixelShaderConstantF(u32 start, const float* data, u32 vec4Count) = 0;
    virtual D9Result GetPixelShaderConstantF(u32 start, float* data, u32 vec4Count) = 0;
    // Integer (four per register) and boolean (0 or not) constants of shader
    // model 2.x/3 flow control: 16 registers of each per stage.
    virtual D9Result SetVertexShaderConstantI(u32 start, const i32* data, u32 vec4Count) = 0;
    virtual D9Result GetVertexShaderConstantI(u32 start, i32* data, u32 vec4Count) = 0;
    virtual D9Result SetVertexShaderConstantB(u32 start, const i32* data, u32 count) = 0;
    virtual D9Result GetVertexShaderConstantB(u32 start, i32* data, u32 count) = 0;
    virtual D9Result SetPixelShaderConstantI(u32 start, const i32* data, u32 vec4Count) = 0;
    virtual D9Result GetPixelShaderConstantI(u32 start, i32* data, u32 vec4Count) = 0;
    virtual D9Result SetPixelShaderConstantB(u32 start, const i32* data, u32 count) = 0;
    virtual D9Result GetPixelShaderConstantB(u32 start, i32* data, u32 count) = 0;

    // Draws
    virtual D9Result DrawPrimitive(u32 type, u32 startVertex, u32 primCount) = 0;
    virtual D9Result DrawIndexedPrimitive(u32 type, i32 baseVertex, u32 minIndex, u32 numVertices,
                                          u32 startIndex, u32 primCount) = 0;
    virtual D9Result DrawPrimitiveUP(u32 type, u32 primCount, const void* vertices, u32 stride) = 0;
    virtual D9Result DrawIndexedPrimitiveUP(u32 type, u32 minIndex, u32 numVertices, u32 primCount,
                                            const void* indices, u32 indexFormat, const void* vertices,
                                            u32 stride) = 0;

    // Not in Direct3D 9: the bytes GetRenderTargetData into a system-memory
    // surface of the target's size and format and a lock of that surface
    // give, written straight to caller memory (rows pitch bytes apart).
    // D9ERR_NOTAVAILABLE where the device cannot (its calls recorded or a
    // result injected, a back end without it): the surface's way then.
    virtual D9Result ReadRenderTarget(ID9Surface* renderTarget, void* bits, u32 pitch) = 0;
};

constexpr u32 D9MAX_VS_CONSTANTS = 256;
constexpr u32 D9MAX_PS_CONSTANTS = 224;
constexpr u32 D9MAX_INT_CONSTANTS = 16;   // per stage
constexpr u32 D9MAX_BOOL_CONSTANTS = 16;  // per stage
constexpr u32 D9MAX_STREAMS = 16;
constexpr u32 D9MAX_CLIP_PLANES = 6;

// Length in tokens of shader bytecode ending with the END token, or 0 when it
// is not valid bytecode of the expected kind (0xFFFE vertex, 0xFFFF pixel)
// within maxTokens. Shader creation reads bytecode this far: a caller with
// tokens of a known count checks them with it first.
u32 D9ShaderTokenCount(const u32* function, u32 kindHigh, u32 maxTokens = 1u << 20);

// The object: adapters, formats, capabilities, device creation.
class ID9Object : public ID9Unknown {
public:
    virtual u32 GetAdapterCount() = 0;
    virtual D9Result GetAdapterIdentifier(u32 adapter, u32 flags, D9AdapterIdentifier* id) = 0;
    virtual u32 GetAdapterModeCount(u32 adapter, u32 format) = 0;
    virtual D9Result EnumAdapterModes(u32 adapter, u32 format, u32 mode, D9DisplayMode* out) = 0;
    virtual D9Result GetAdapterDisplayMode(u32 adapter, D9DisplayMode* mode) = 0;
    virtual D9Result CheckDeviceFormat(u32 adapter, u32 devType, u32 adapterFormat, u32 usage, u32 rtype,
                                       u32 checkFormat) = 0;
    virtual D9Result CheckDeviceMultiSampleType(u32 adapter, u32 devType, u32 surfaceFormat, bool windowed,
                                                u32 multiSample, u32* qualityLevels) = 0;
    virtual D9Result CheckDepthStencilMatch(u32 adapter, u32 devType, u32 adapterFormat, u32 renderTargetFormat,
                                            u32 depthStencilFormat) = 0;
    virtual D9Result GetDeviceCaps(u32 adapter, u32 devType, D9Caps* caps) = 0;
    virtual D9Result CreateDevice(u32 adapter, u32 devType, void* focusWindow, u32 behaviorFlags,
                                  D9PresentParams* params, ID9Device** device) = 0;
};

// Releases and nulls a reference.
template <typename T>
inline void D9SafeRelease(T*& p) {
    if (p) {
        p->Release();
        p = nullptr;
    }
}
