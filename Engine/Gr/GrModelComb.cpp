// Model combining: bakes many small pieces of static geometry into one model
// with one submodel, drawn with one material in one batch: either a list of
// geosets, each placed by its own world and texture transform, or the visible
// geoset submodels of a list of models, placed by their current transforms.
//
// The pieces share one 16-bit index range: a combination whose vertex total
// would exceed it is refused (null, with a logged error).
#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Engine/Gr/GrBuild.h"
#include "Engine/Gr/GrFvf.h"
#include "Engine/Gr/GrGeoset.h"
#include "Engine/Gr/GrModel.h"

namespace {

// Gathers source geosets, each with a world and a texture matrix, and bakes them into one new
// geoset under a single-submodel model. The two entry points differ only in how they fill the
// Piece list: one from parallel arrays, the other by walking models' submodels. Combine then sizes
// the output, appends the pieces in list order, applies the generated texture coordinates and
// returns a handle. A Piece holds its geoset without a reference, so the sources must stay alive
// until Combine is done.
struct Piece {
    const CIGrGeoset* geoset;
    GrTransformMatrix world;
    GrTransformMatrix texture;
};

// texGen holds four bits per texture coordinate set, lowest set first, so its highest set bit
// tells how many sets it needs: 0x210 has bit 9 on top, and 9 / 4 + 1 = 3. Zero has no highest bit
// and is handled apart. The larger of the two counts wins, so the output has room for both.
u32 TexCoordCount(CRefObject* material, u32 texGen) {
    const u32 fromMaterial = IGrMaterialGetTexCoordCount(material);
    const u32 fromGen = texGen ? MathHighBit(texGen) / 4 + 1 : 0;
    return fromMaterial > fromGen ? fromMaterial : fromGen;
}

// The output geoset with every piece appended, then the model over it.
HGrModel Combine(const TArray<Piece>& pieces, CRefObject* material, u32 texGen) {
    // Summed in 64 bits so that the totals can't wrap before they are compared with the limits;
    // the narrowing to u32 below relies on that check.
    u64 vertexTotal = 0, indexTotal = 0;
    for (const Piece& p : pieces) {
        vertexTotal += IGrGeosetGetVertexCount(p.geoset);
        indexTotal += IGrGeosetGetIndexCount(p.geoset);
    }
    if (vertexTotal > GR_BUILD_MAX_VERTICES || indexTotal > 0xFFFFFFFFu) {
        LogPrintf(LOG_ERROR, "Models could not be combined: %llu vertices exceed the 16-bit index range",
                  (unsigned long long)vertexTotal);
        return nullptr;
    }
    const u32 vertexCount = u32(vertexTotal), indexCount = u32(indexTotal);
    void* vertices;
    u32 fvf;
    u16* indices;
    CIGrGeoset* output =
        IGrGeosetCreateWritable(vertexCount, TexCoordCount(material, texGen), indexCount, &vertices, &fvf, &indices);
    const u32 stride = GrFvfGetSize(fvf);
    u32 vertexOffset = 0, indexOffset = 0;
    for (const Piece& p : pieces) {
        // Kept before the append, which advances both offsets. After a piece of 4 vertices the
        // next one has first = 4, and its texture coordinates are written from 4 * stride onwards.
        const u32 first = vertexOffset;
        IGrGeosetOutputVertices(p.geoset, vertices, fvf, indices, &vertexOffset, &indexOffset, &p.world, p.texture);
        byte* written = static_cast<byte*>(vertices) + std::size_t(first) * stride;
        // One four-bit code per coordinate set j, applied after the append so that it replaces
        // what was written there. Code 0 leaves the set as appended, and the loop ends once no
        // non-zero code remains.
        for (u32 j = 0, gen = texGen; gen; ++j, gen >>= 4) {
            const u32 code = gen & 0xF;
            if (code == 1) {
                // One pair for the whole piece, taken from the fourth column of its world matrix,
                // so it differs between pieces but not between vertices of a piece.
                const float2 uv = {p.world.m[0][3], p.world.m[1][3]};
                IGrGeosetFillTexCoords(p.geoset, written, fvf, stride, &uv, j);
            } else if (code == 2) {
                IGrGeosetClearTexCoords(p.geoset, written, fvf, stride, j);
            }
        }
    }
    // The output was sized from the same counts, so the appends must fill it exactly.
    ASSERTMSG(vertexOffset == vertexCount, "vertexOffset == vertexCount");
    ASSERTMSG(indexOffset == indexCount, "indexOffset == indexCount");
    CIGrGeometry* geometry = output;
    CIGrModel* model = IGrModelCreate(1, &geometry, &material, nullptr, nullptr);
    output->Release();  // the model holds its two references
    HGrModel h = HandleCreate(model, HANDLE_TYPE_MODEL, HANDLE_KEY_MODEL, nullptr, nullptr);
    // Dropped only once the handle exists, so the model is never left without a holder.
    model->Release();
    return h;
}

}  // namespace

HGrModel GrModelCombineGeosets(u32 count, const HHandle* geosets, HGrMaterial material, const float4* xWorld,
                               const float4* yWorld, const float4* zWorld, const float3* xTexture,
                               const float3* yTexture, u32 texGen) {
    ASSERTMSG(geosets, "geoset");
    ASSERTMSG(xWorld, "xWorldTransform");
    ASSERTMSG(yWorld, "yWorldTransform");
    ASSERTMSG(zWorld, "zWorldTransform");
    ASSERTMSG(xTexture, "xTextureTransform");
    ASSERTMSG(yTexture, "yTextureTransform");
    CRefObject* materialPtr = HandleGet(material, HANDLE_KEY_MATERIAL);
    ASSERTMSG(materialPtr, "result");
    TArray<Piece> pieces;
    pieces.SetCount(count);
    for (u32 i = 0; i < count; ++i) {
        const CIGrGeoset* g = IGrGeosetFromHandle(geosets[i]);
        ASSERTMSG(g, "result");
        // A Piece carries a single world matrix, so a geoset with several groups can't be placed
        // here.
        ASSERTMSG(IGrGeosetGetGroupCount(g) <= 1, "IGrGeosetGetGroupCount(**geosetCurr) <= 1");
        pieces[i].geoset = g;
        GrMatrixFromRows(&pieces[i].world, &xWorld[i], &yWorld[i], &zWorld[i]);
        GrMatrixFromTextureRows(&pieces[i].texture, &xTexture[i], &yTexture[i]);
    }
    return Combine(pieces, materialPtr, texGen);
}

HGrModel GrModelCombineModels(u32 count, const HGrModel* models, HGrMaterial material, u32 submodelCount,
                              const float3* xTexture, const float3* yTexture, u32 texGen) {
    ASSERTMSG(models, "model");
    ASSERTMSG(xTexture, "xTextureTransform");
    ASSERTMSG(yTexture, "yTextureTransform");
    CRefObject* materialPtr = HandleGet(material, HANDLE_KEY_MATERIAL);
    ASSERTMSG(materialPtr, "result");
    // submodelCount must cover all submodels of all models, hidden and dynamic ones included,
    // because it stands for the length of the texture arrays.
    u32 checkSubmodelCount = 0;
    for (u32 i = 0; i < count; ++i) {
        CIGrModel* m = IGrModelFromHandle(models[i]);
        ASSERTMSG(m, "result");
        if (m->m_combinedDirty)
            m->Recombine();
        checkSubmodelCount += m->SubmodelCount();
    }
    ASSERTMSG(checkSubmodelCount == submodelCount, "checkSubmodelCount == submodelCount");

    TArray<Piece> pieces;
    bool refused = false, haveFirst = false;
    u32 shaderId = 0, materialFlags = 0, sortOrder = 0, position = 0;
    for (u32 i = 0; i < count; ++i) {
        CIGrModel* m = IGrModelFromHandle(models[i]);
        // position counts skipped submodels too, which keeps it in step with the texture arrays.
        // With models of 2 and 3 submodels, submodel 1 of the second reads entry 3 whatever was
        // skipped before it.
        for (u32 s = 0; s < m->SubmodelCount(); ++s, ++position) {
            const GrSubmodel& sub = m->Submodel(s);
            if (!sub.geoset || !(sub.flags & GrSubmodel::FLAG_VISIBLE))
                continue;
            // The first visible geoset submodel sets the shader, flags and sort order the later
            // ones are compared with. This comes before the empty test, so even a geoset without
            // vertices can set them.
            if (!haveFirst) {
                haveFirst = true;
                shaderId = sub.shaderId;
                materialFlags = sub.materialFlags;
                sortOrder = sub.sortOrder;
            } else if (sub.shaderId != shaderId || sub.materialFlags != materialFlags || sub.sortOrder != sortOrder) {
                refused = true;
                continue;
            }
            if (!IGrGeosetGetVertexCount(sub.geoset) || !IGrGeosetGetIndexCount(sub.geoset))
                continue;
            u32 transformCount;
            const GrTransformMatrix* transforms;
            // The pointer leads into the model's own transform array; the Piece takes a copy of
            // the matrix.
            m->GetSubmodelTransforms(s, &transformCount, &transforms);
            Piece p;
            p.geoset = sub.geoset;
            p.world = transforms[0];
            GrMatrixFromTextureRows(&p.texture, &xTexture[position], &yTexture[position]);
            pieces.Add(p);
        }
    }
    if (refused)
        LogPrintf(LOG_ERROR, "Models could not be combined because shader or material flags differ");
    return Combine(pieces, materialPtr, texGen);
}
