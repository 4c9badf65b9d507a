// Vertex-format mapping: engine masks to format codes, codes to declarations.
#include "Engine/Gr/Dx9/Dx9Fvf.h"

#include <bit>

#include "Core/Basics/Error.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"
#include "Engine/Gr/GrDdi.h"

namespace {

// Translates vertex formats in two steps: an engine mask becomes a format code by table lookup,
// and a code becomes an element list for Direct3D. The byte offsets in that list and the stride
// worked out from the mask must agree, so a change to one element's size has to be made in both.
// Finished declarations are kept in the device context's map by code until they are released
// together.
struct FvfMap {
    u32 gr, d3d;
};
// Order matters: the combined entry must precede plain position, which would otherwise clear the
// position bit and leave the group bit unmatched.
constexpr FvfMap kFvfMap[] = {
    {GR_FVF_POSITION | GR_FVF_GROUP, 0x8006},
    {GR_FVF_POSITION, D9FVF_XYZ},
    {GR_FVF_NORMAL, D9FVF_NORMAL},
    {GR_FVF_TANGENT, D3DFVF_TANGENT},
    {GR_FVF_BITANGENT, D3DFVF_BITANGENT},
    {GR_FVF_DIFFUSE, D9FVF_DIFFUSE},
    {GR_FVF_WEIGHTS, D3DFVF_WEIGHTS},
    {GR_FVF_TANGENT_FRAME, D3DFVF_TANGENT_FRAME},
};

// The highest set bit of the high byte gives the count: 0x0300 has bit 9 on top, so 9 - 7 = 2
// sets.
u32 TexSets(u32 grfvf) {
    const u32 tex = grfvf & 0xFF00;
    return tex ? u32(31 - std::countl_zero(tex)) - 7 : 0;
}

}  // namespace

u32 IDxFvfFromGrFvf(u32 grfvf) {
    ASSERTMSG(!(grfvf & GR_FVF_TANGENT_FRAME) || !(grfvf & (GR_FVF_NORMAL | GR_FVF_TANGENT | GR_FVF_BITANGENT)),
              "!(grfvf & (GR_FVF_NORMAL | GR_FVF_TANGENT | GR_FVF_BITANGENT))");
    u32 code = TexSets(grfvf) << 8;
    grfvf &= ~0xFF00u;
    for (const FvfMap& m : kFvfMap) {
        if (!grfvf)
            break;
        if ((grfvf & m.gr) == m.gr) {
            code |= m.d3d;
            grfvf &= ~m.gr;
        }
    }
    // A bit left over had no table entry, for example a group index without a position.
    ASSERTMSG(!grfvf, "currFlag");
    return code;
}

// Position, normal, weights, group and two texture sets give 12 + 12 + 4 + 4 + 16 = 48 bytes.
u32 IDxFvfGrStride(u32 grfvf) {
    u32 stride = 0;
    for (u32 bit : {GR_FVF_POSITION, GR_FVF_NORMAL, GR_FVF_TANGENT, GR_FVF_BITANGENT, GR_FVF_TANGENT_FRAME})
        if (grfvf & bit)
            stride += 12;
    for (u32 bit : {GR_FVF_WEIGHTS, GR_FVF_GROUP, GR_FVF_DIFFUSE})
        if (grfvf & bit)
            stride += 4;
    return stride + 8 * TexSets(grfvf);
}

u32 IDxFvfCreateDeclaration(u32 fvf, D9VertexElement out[16]) {
    u32 n = 0;
    u16 offset = 0;
    auto add = [&](u16 stream, u16 at, u8 type, u8 usage, u8 index) {
        out[n++] = {stream, at, type, D9DECLMETHOD_DEFAULT, usage, index};
    };
    // Position is emitted whatever the code says, so later offsets start at 12.
    add(0, 0, D9DECLTYPE_FLOAT3, D9DECLUSAGE_POSITION, 0);
    offset = 12;
    if (fvf & D3DFVF_WEIGHTS) {
        add(0, offset, D9DECLTYPE_D3DCOLOR, D9DECLUSAGE_BLENDWEIGHT, 0);
        offset += 4;
    }
    // 0x8006 masked with 0x400E leaves 6, the position field that carries a group index.
    if ((fvf & D3DFVF_POSITION_MASK) == 6) {
        add(0, offset, D9DECLTYPE_UBYTE4, D9DECLUSAGE_BLENDINDICES, 0);
        offset += 4;
    }
    const struct {
        u32 bit;
        u8 type, usage, bytes;
    } kPlain[] = {
        {D9FVF_NORMAL, D9DECLTYPE_FLOAT3, D9DECLUSAGE_NORMAL, 12},
        {D3DFVF_TANGENT, D9DECLTYPE_FLOAT3, D9DECLUSAGE_TANGENT, 12},
        {D3DFVF_BITANGENT, D9DECLTYPE_FLOAT3, D9DECLUSAGE_BINORMAL, 12},
        {D9FVF_DIFFUSE, D9DECLTYPE_D3DCOLOR, D9DECLUSAGE_COLOR, 4},
    };
    for (const auto& e : kPlain)
        if (fvf & e.bit) {
            add(0, offset, e.type, e.usage, 0);
            offset += e.bytes;
        }
    // Three packed vectors of 4 bytes replace the three 12-byte ones, under the same usages.
    if (fvf & D3DFVF_TANGENT_FRAME) {
        add(0, offset, D9DECLTYPE_D3DCOLOR, D9DECLUSAGE_NORMAL, 0);
        add(0, offset + 4, D9DECLTYPE_D3DCOLOR, D9DECLUSAGE_TANGENT, 0);
        add(0, offset + 8, D9DECLTYPE_D3DCOLOR, D9DECLUSAGE_BINORMAL, 0);
        offset += 12;
    }
    const u32 sets = (fvf >> 8) & 0xF;
    for (u32 i = 0; i < sets; ++i)
        add(0, u16(offset + 8 * i), D9DECLTYPE_FLOAT2, D9DECLUSAGE_TEXCOORD, u8(i));
    // The instance rows take the texture coordinate indices after the mesh's own: with two sets
    // they are 2, 3 and 4.
    if (fvf & D3DFVF_INSTANCED)
        for (u32 i = 0; i < 3; ++i)
            add(1, u16(16 * i), D9DECLTYPE_FLOAT4, D9DECLUSAGE_TEXCOORD, u8(sets + i));
    out[n] = D9DECL_END;
    return n;
}

D9Result IDxFvfSetDeclaration(DxDeviceContext* context, u32 fvf) {
    // Both forms together would declare normal, tangent or bitangent twice at usage index 0.
    ASSERTMSG(!(fvf & D3DFVF_TANGENT_FRAME) || !(fvf & (u32(D9FVF_NORMAL) | D3DFVF_TANGENT | D3DFVF_BITANGENT)),
              "!(fvf & D3DFVF_TANGENT_FRAME) || !(fvf & (D3DFVF_NORMAL | D3DFVF_TANGENT | D3DFVF_BITANGENT))");
    auto it = context->declarations.find(fvf);
    ID9VertexDeclaration* decl = nullptr;
    if (it != context->declarations.end()) {
        decl = it->second;
    } else {
        D9VertexElement elements[17];
        IDxFvfCreateDeclaration(fvf, elements);
        // A refused declaration is reported as such (and not cached), so that
        // the draw is left out instead of fetching with the last declaration.
        if (const D9Result r = context->device->CreateVertexDeclaration(elements, &decl); D9Failed(r))
            return r;
        // The map now holds the reference that creation returned.
        context->declarations.emplace(fvf, decl);
    }
    const D9Result result = context->device->SetVertexDeclaration(decl);
    DX_CHECK(result);
    return result;
}

void IDxFvfReleaseDeclarations(DxDeviceContext* context) {
    for (auto& [code, decl] : context->declarations)
        decl->Release();
    // Emptied so that a later lookup cannot find a released pointer.
    context->declarations.clear();
}
