/*
 * Gathers light as nine spherical-harmonic coefficients per colour channel and converts them to
 * seven shader constants. The light functions add to the set they are given, while a cube-map
 * projection replaces it, so a projection has to come before the lights that go on top. Cube bytes
 * are tried as a float DDS first and handed to the image library when they are of another kind;
 * both readers deliver faces of RGB floats to the same projection. ShApply converts a finished set
 * and writes the constants to a model, so later changes to the set need another call.
 */
#include "App/Gfx/Sh.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "App/Gfx/Package.h"
#include "Core/Basics/Log.h"
#include "Engine/Gr/GrModel.h"
#include "Engine/Gr/Img/GrImage.h"
#include "Port/D3dx/Sh/D3dxSh.h"

// The name tokens of "shenv", "shenvb", "shenvc" ... "shenvg".
const u32 g_shConstantKeys[SH_CONSTANTS] = {0x30425039, 0x30A48630, 0x3106BC27, 0x3168F21E,
                                             0x31CB2815, 0x322D5E0C, 0x328F9403};

namespace {

constexpr u32 SH_ORDER = 3;

// Adds to what is there, so the caller has to start from a zeroed or projected set.
void AddSets(ShCoefficients* sh, const float* r, const float* g, const float* b) {
    for (u32 i = 0; i < SH_COEFFICIENTS; ++i) {
        sh->r[i] += r[i];
        sh->g[i] += g[i];
        sh->b[i] += b[i];
    }
}

// ---------------------------------------------------------------------------
// Float cube maps: the DDS forms the image library does not read (16-bit and
// 32-bit float RGBA, the usual HDR environment maps).

constexpr u32 DDS_MAGIC = 0x20534444;  // "DDS "
// Four magic bytes and the 124-byte header; the texels start right after them.
constexpr u32 DDS_HEADER_END = 128;
constexpr u32 DDS_FLAG_MIPMAPCOUNT = 0x20000;
constexpr u32 DDS_PF_FOURCC = 0x4;
constexpr u32 DDS_CAPS2_CUBEMAP = 0x200;
constexpr u32 DDS_CAPS2_ALL_FACES = 0xFC00;
constexpr u32 DDS_FORMAT_RGBA16F = 113;
constexpr u32 DDS_FORMAT_RGBA32F = 116;
// Sides a projection takes from a file (a larger cube is refused).
constexpr u32 SH_MAX_CUBE_SIDE = 8192;

// Builds the value byte by byte, which works at any alignment and gives little-endian reading on
// every host.
u32 ReadU32(const byte* p) { return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24); }

// 0xC000 has the sign set, exponent 16 and mantissa 0, giving -(1024 * 2^(16 - 25)) = -2. Exponent
// 0 has no implied leading bit, hence its separate branch.
float HalfToFloat(u16 h) {
    const u32 sign = (h >> 15) & 1, exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
    float value;
    if (exponent == 0)
        value = std::ldexp(float(mantissa), -24);
    else if (exponent == 31)
        value = mantissa ? NAN : INFINITY;
    else
        value = std::ldexp(float(mantissa | 0x400), int(exponent) - 25);
    return sign ? -value : value;
}

// NotThisKind lets the caller try the image library; Bad means the file is a float DDS with
// unusable contents, and no other reader is tried.
enum class ECubeRead { NotThisKind, Bad, Ok };

// Level 0 of each face as RGB floats.
ECubeRead ReadFloatCube(u64 bytes, const byte* data, u32* side, std::vector<float> faces[6]) {
    if (bytes < DDS_HEADER_END || ReadU32(data) != DDS_MAGIC || ReadU32(data + 4) != 124)
        return ECubeRead::NotThisKind;
    const u32 pfFlags = ReadU32(data + 80), fourCC = ReadU32(data + 84);
    if (!(pfFlags & DDS_PF_FOURCC) || (fourCC != DDS_FORMAT_RGBA16F && fourCC != DDS_FORMAT_RGBA32F))
        return ECubeRead::NotThisKind;
    const u32 height = ReadU32(data + 12), width = ReadU32(data + 16);
    const u32 caps2 = ReadU32(data + 112);
    // The format is settled by now, so failures from here on are Bad.
    if (width == 0 || width != height || width > SH_MAX_CUBE_SIDE || !(caps2 & DDS_CAPS2_CUBEMAP) ||
        (caps2 & DDS_CAPS2_ALL_FACES) != DDS_CAPS2_ALL_FACES)
        return ECubeRead::Bad;
    // The level count in the header is used only when its flag says it is valid; otherwise the
    // file has one level.
    u32 levels = (ReadU32(data + 8) & DDS_FLAG_MIPMAPCOUNT) ? ReadU32(data + 28) : 1;
    if (levels == 0)
        levels = 1;
    const u64 texelBytes = fourCC == DDS_FORMAT_RGBA16F ? 8 : 16;
    u64 chain = 0;
    // A side of 4 with three levels of 8-byte texels gives (16 + 4 + 1) * 8 = 168 bytes a face.
    // The limit of 32 ends the loop even for an absurd level count, which is refused just below.
    for (u32 l = 0, s = width; l < levels && l < 32; ++l, s = s > 1 ? s / 2 : 1)
        chain += u64(s) * s * texelBytes;
    // The first check ensured at least 128 bytes, so the subtraction cannot wrap.
    if (levels > 32 || chain > (bytes - DDS_HEADER_END) / 6)
        return ECubeRead::Bad;
    for (u32 f = 0; f < 6; ++f) {
        const byte* p = data + DDS_HEADER_END + f * chain;
        faces[f].resize(size_t(width) * width * 3);
        // The step is a whole texel while c stops at 2, so alpha is skipped.
        for (u64 t = 0; t < u64(width) * width; ++t, p += texelBytes) {
            for (u32 c = 0; c < 3; ++c) {
                float v;
                if (texelBytes == 8) {
                    v = HalfToFloat(u16(p[2 * c] | (p[2 * c + 1] << 8)));
                } else {
                    // The word is put together as an integer and its bits are then copied into the
                    // float unchanged.
                    const u32 word = ReadU32(p + 4 * c);
                    std::memcpy(&v, &word, 4);
                }
                faces[f][t * 3 + c] = v;
            }
        }
    }
    *side = width;
    return ECubeRead::Ok;
}

// Level 0 of each face of what the image library reads, as RGB floats 0..1.
bool ReadImageCube(u64 bytes, const void* data, u32* side, std::vector<float> faces[6]) {
    ImgMemCubeBlock cube = nullptr;
    EGrFormat format = GR_FORMATS;
    Coord2u dims{};
    u32 levels = 0;
    if (!GrImageCubeRead(bytes, data, &cube, &format, &dims, &levels))
        return false;
    bool ok = dims.x && dims.x == dims.y && dims.x <= SH_MAX_CUBE_SIDE;
    if (ok) {
        // One scratch face serves all six: each is converted to ARGB 8888 here and then spread
        // into its own float array.
        std::vector<byte> argb(size_t(dims.x) * dims.y * 4);
        for (u32 f = 0; f < 6; ++f) {
            byte* dest[1] = {argb.data()};
            const byte* source[1] = {cube[f][0]};
            GrImageBlt(dest, nullptr, GR_FORMAT_ARGB_8888, source, nullptr, format, dims, 1, 0);
            faces[f].resize(size_t(dims.x) * dims.y * 3);
            for (size_t t = 0; t < size_t(dims.x) * dims.y; ++t)
                for (u32 c = 0; c < 3; ++c)  // memory order blue, green, red, alpha
                    faces[f][t * 3 + c] = argb[t * 4 + 2 - c] / 255.0f;
        }
        *side = dims.x;
    }
    // Reached for refused dimensions too, so a cube that was read is released on both paths.
    GrImageCubeFree(cube);
    return ok;
}

}  // namespace

void ShAddDirectionalLight(ShCoefficients* sh, const float dir[3], const float color[3]) {
    float r[SH_COEFFICIENTS], g[SH_COEFFICIENTS], b[SH_COEFFICIENTS];
    D3dxShEvalDirectionalLight(SH_ORDER, dir, color[0], color[1], color[2], r, g, b);
    AddSets(sh, r, g, b);
}

void ShAddHemisphericalLight(ShCoefficients* sh, const float dir[3], const float top[3], const float bottom[3]) {
    float r[SH_COEFFICIENTS], g[SH_COEFFICIENTS], b[SH_COEFFICIENTS];
    D3dxShEvalHemisphereLight(SH_ORDER, dir, top, bottom, r, g, b);
    AddSets(sh, r, g, b);
}

bool ShProjectCubeMapMemory(ShCoefficients* sh, u64 bytes, const void* data, const wchar* name) {
    // Cleared before any reading, so a failed load leaves zeros and not the previous light.
    std::memset(sh, 0, sizeof *sh);
    std::vector<float> faces[6];
    u32 side = 0;
    const ECubeRead asFloat = ReadFloatCube(bytes, static_cast<const byte*>(data), &side, faces);
    const bool read = asFloat == ECubeRead::Ok || (asFloat == ECubeRead::NotThisKind &&
                                                   ReadImageCube(bytes, data, &side, faces));
    if (!read) {
        LogPrintf(LOG_ERROR, u"Error loading cubemap \"%s\"", name);
        return false;
    }
    const float* p[6];
    // These pointers borrow from the vectors above, which must stay unresized until the projection
    // returns.
    for (u32 f = 0; f < 6; ++f)
        p[f] = faces[f].data();
    D3dxShProjectCubeMap(SH_ORDER, side, p, sh->r, sh->g, sh->b);
    return true;
}

bool ShProjectCubeMapFile(ShCoefficients* sh, const wchar* path) {
    TArray<u8> bytes;
    if (!PackageReadDiskFile(path, &bytes)) {
        // The memory version is not reached on this path, so the clearing it would do is done
        // here.
        std::memset(sh, 0, sizeof *sh);
        LogPrintf(LOG_ERROR, u"Error loading cubemap \"%s\"", path);
        return false;
    }
    return ShProjectCubeMapMemory(sh, bytes.Count(), bytes.Ptr(), path);
}

void ShIrradianceConstants(const ShCoefficients& sh, float out[SH_CONSTANTS][4]) {
    const float c0 = 0.2820947766304016f, c1 = 0.3257349729537964f, c2 = 0.27313709259033203f,
                c3 = 0.07884789258241653f, c4 = 0.2365436851978302f, c5 = 0.13656854629516602f;
    const float* channels[3] = {sh.r, sh.g, sh.b};
    for (u32 c = 0; c < 3; ++c) {
        const float* x = channels[c];
        float* a = out[c];
        a[0] = -c1 * x[3];
        a[1] = -c1 * x[1];
        a[2] = c1 * x[2];
        // The x[6] term has the shape 3 nz^2 - 1. Its constant part goes here with c3 and its nz^2
        // part into b[2] with c4, which is three times c3.
        a[3] = c0 * x[0] - c3 * x[6];
        // Channel c owns rows c and 3 + c; blue, for instance, fills rows 2 and 5.
        float* b = out[3 + c];
        b[0] = c2 * x[4];
        b[1] = -c2 * x[5];
        b[2] = c4 * x[6];
        b[3] = -c2 * x[7];
    }
    out[6][0] = c5 * sh.r[8];
    out[6][1] = c5 * sh.g[8];
    out[6][2] = c5 * sh.b[8];
    out[6][3] = 1.0f;
}

void ShApply(HHandle model, const ShCoefficients& sh) {
    float constants[SH_CONSTANTS][4];
    ShIrradianceConstants(sh, constants);
    // Keys and rows are paired by position, so the order of g_shConstantKeys has to match the rows
    // ShIrradianceConstants writes.
    for (u32 i = 0; i < SH_CONSTANTS; ++i)
        GrModelSetMaterialConstant(model, g_shConstantKeys[i], constants[i]);
}
