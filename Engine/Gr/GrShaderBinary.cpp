// Binary shaders and their cache.
#include "Engine/Gr/GrShaderBinary.h"

#include "Core/Basics/Error.h"
#include "Engine/Gr/Zmat/Zmat.h"

namespace {

// Shares one shader between materials that use the same shader data and identity flags, and turns
// the numbering stored in a compiled material into the engine's own. Creation searches a cache
// that is set up on first use. ReadGrmt then adds the material's settings to the shader, and
// PlanStages converts the layer arrays, runs the common stage planner on them and maps the planned
// records back to the file's texture layers.
THash<CIGrShaderBinary, CIGrShaderBinary::Key> s_binaryCache;
bool s_binaryCacheReady = false;

// File op 15 becomes 6 and file ops 6 to 14 move up by one to make room, so file op 6 is engine op
// 7.
constexpr u32 s_fileOp[16] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 6};
constexpr u32 s_sortCode[12] = {1, 2, 3, 4, 7, 5, 6, 10, 11, 15, 16, 9};
// Pairs of file bit and engine bit. A file bit without a pair, such as 0x400, is dropped.
constexpr u32 s_fileFlagMap[][2] = {
    {0x1, 0x1},         {0x2, 0x2},         {0x200000, 0x4},    {0x4, 0x8},       {0x8, 0x10},
    {0x10, 0x20},       {0x20, 0x40},       {0x40, 0x80},       {0x80, 0x100},    {0x100, 0x200},
    {0x200, 0x400},     {0x800, 0x1000},    {0x1000, 0x2000},   {0x2000, 0x4000}, {0x4000, 0x8000},
    {0x10000, 0x20000}, {0x20000, 0x40000}, {0x100000, 0x200000},
};

}  // namespace

u32 GrShaderBinaryMapOp(u32 fileOp) { return fileOp < 16 ? s_fileOp[fileOp] : GR_TEXOP_LOAD; }

u32 GrShaderBinaryMapFlags(u32 fileFlags) {
    u32 f = 0;
    for (const auto& m : s_fileFlagMap)
        if (fileFlags & m[0])
            f |= m[1];
    // ops & (ops - 1) removes the lowest set bit, so a non-zero result means several op bits are
    // set: 0x60 & 0x5F leaves 0x40. In that case all of them are dropped, not just the surplus.
    const u32 ops = f & GR_TEXFLAG_OP_ARG_MASK;
    if (ops & (ops - 1))
        f &= ~GR_TEXFLAG_OP_ARG_MASK;
    if ((f & GR_TEXFLAG_ARG_COLOR_MASK) == GR_TEXFLAG_ARG_COLOR_MASK)
        f &= ~GR_TEXFLAG_ARG_COLOR_MASK;
    if ((f & GR_TEXFLAG_ARG_ALPHA_MASK) == GR_TEXFLAG_ARG_ALPHA_MASK)
        f &= ~GR_TEXFLAG_ARG_ALPHA_MASK;
    // The 0x78 bits and the op bits survive only as a pair: if either group is empty, the other is
    // cleared too. This has to follow the checks above, which may have just emptied a group.
    if (!(f & GR_TEXFLAG_OP_ARG_MASK))
        f &= ~0x78u;
    if (!(f & 0x78u))
        f &= ~GR_TEXFLAG_OP_ARG_MASK;
    // A layer that stands only for its extra argument needs one; the planner
    // takes that for granted.
    if (!(f & GR_TEXFLAG_OP_ARG_MASK))
        f &= ~GR_TEXFLAG_TEXTURE_IDENTITY;
    return f;
}

// Values from -3 up pass through; anything lower becomes -2, so -7 gives -2.
i32 GrShaderBinaryMapTexArray(i32 fileTexArray) { return fileTexArray >= -3 ? fileTexArray : -2; }

u32 GrShaderBinarySortOrder(u32 code) { return code < 12 ? s_sortCode[code] : GR_SORT_OPAQUE; }

// Hashes the address of the data, not its contents, and masks the flags just as operator== does,
// so equal keys hash alike.
u32 CIGrShaderBinary::Key::GetHash() const {
    const struct {
        const CIGrShaderData* d;
        u32 f;
        u32 zero;  // no padding byte left unset in what is hashed
    } bytes = {data, flags & GR_SHADER_IDENTITY_MASK, 0};
    return HashBytes(&bytes, sizeof(bytes));
}

bool CIGrShaderBinary::Key::operator==(const Key& other) const {
    return data == other.data && !((flags ^ other.flags) & GR_SHADER_IDENTITY_MASK);
}

CIGrShaderBinary::CIGrShaderBinary(CIGrShaderData* data, u32 flags, u32 sortOrder)
    : m_data(data), m_requestedSortOrder(sortOrder) {
    // The shader holds its own reference on the data until the destructor releases it, which also
    // keeps the pointer in the key valid.
    data->AddRef();
    m_flags = flags;
    m_key = Key{data, flags};
}

CIGrShaderBinary::~CIGrShaderBinary() {
    // Once the cache has been destroyed there is no table to unlink from, so a shader that
    // outlives it skips this.
    if (s_binaryCacheReady)
        s_binaryCache.Remove(this);
    m_data->Release();
}

bool CIGrShaderBinary::ReadGrmt(const ZmatGr* grmt, u32* fileFlags, u32* sortOrder, u32* texCount,
                                u32* texTransformRange, u32* sortTri) {
    *fileFlags = 0;
    *sortOrder = GR_SORT_OPAQUE;
    *texCount = 0;
    *texTransformRange = 0;
    *sortTri = 0;
    // The outputs already hold their defaults here, so a caller that gets false still has an
    // opaque sort order and zero counts.
    if (!grmt || grmt->texArrayRange > 8 || grmt->texTransformRange > 8)
        return false;
    // Entry i is what file bit i turns on: file flags 0x5 give 0x1000 | 0x20000 = 0x21000. None of
    // these bits lies in GR_SHADER_IDENTITY_MASK.
    static const u32 s_bits[8] = {0x1000, 0x10000, 0x20000, 0xC0000, 0x4000000, 0x4000, 0x40000, 0x1000000};
    u32 flags = 0;
    for (u32 bit = 0; bit < 8; ++bit)
        if (grmt->flags & (1u << bit))
            flags |= s_bits[bit];
    *sortOrder = m_requestedSortOrder ? m_requestedSortOrder : GrShaderBinarySortOrder(grmt->sortOrder);
    if (*sortOrder == GR_SORT_OPAQUE_OCCLUDER)
        flags |= GR_SHADER_OCCLUDER;
    *sortTri = grmt->sortTri;
    *texCount = grmt->texCount;
    *texTransformRange = grmt->texTransformRange;
    m_data->SetTextureMasks(grmt->textureMasks);
    *fileFlags = flags;
    // Flags accumulate on the shared shader, while m_key keeps those it was created with, so the
    // cache entry still matches its hash.
    m_flags |= flags;
    m_texArrayRange = grmt->texArrayRange;
    return true;
}

// Goes through the cache, so flags that differ only outside the identity mask can return this same
// shader.
CIGrShaderBinary* CIGrShaderBinary::Reselect(u32 materialFlags, u32 sortOrder) {
    return IGrShaderBinaryCreate(m_data, materialFlags, sortOrder);
}

bool CIGrShaderBinary::PlanStages(u32 pass, u32* stageCount, GrStageDef* stages, u32* lastPass) {
    m_data->Complete();
    const auto* grsn =
        static_cast<const ZmatGrShaderNormal*>(m_data->GetChunk(ZMAT_CHUNK_GRSN, ZMAT_GRSN_VERSION));
    if (!grsn)
        return false;
    // The layer count comes from the file: every per-layer array must cover
    // it (and the planner needs at least one layer); a damaged chunk draws the
    // default plan.
    const u32 n = grsn->layerCount;
    if (!n || n > 256 || n > grsn->texOp.count || n > grsn->texFlags.count || n > grsn->texArray.count ||
        n > grsn->texTransform.count || n > grsn->texLayer.count)
        return false;
    TArray<u32> ops, flags;
    ops.SetCount(n);
    flags.SetCount(n);
    for (u32 i = 0; i < n; ++i) {
        ops[i] = GrShaderBinaryMapOp(grsn->texOp.data[i]);
        flags[i] = GrShaderBinaryMapFlags(grsn->texFlags.data[i]);
    }
    // Read before planning, because GrStagePlan replaces the capacity in stageCount[pass] with the
    // number of records it wrote.
    const u32 capacity = stageCount[pass];
    GrStagePlan(n, ops.Ptr(), flags.Ptr(), pass, stageCount, stages, lastPass);
    const u32 count = stageCount[pass];
    ASSERTMSG(count <= capacity, "count <= capacity");
    GrShaderFinishStages(count, stages);
    for (u32 i = 0; i < count; ++i) {
        GrStageDef& rec = stages[i];
        if (rec.texLayer == -1) {
            rec.texArray = GR_TEXARRAY_NONE;
            continue;
        }
        // The planner numbers layers by their position in the arrays. Both lookups need that
        // index, so it is saved before texLayer is overwritten: a record for layer 2 takes
        // texArray[2] and then the file's texLayer[2].
        const u32 layer = u32(rec.texLayer);
        ASSERTMSG(layer < n, "layer < data->layerCount");
        rec.texArray = GrShaderBinaryMapTexArray(i32(grsn->texArray.data[layer]));
        rec.texLayer = i32(grsn->texLayer.data[layer]);
    }
    return true;
}

CIGrShaderBinary* IGrShaderBinaryCreate(CIGrShaderData* data, u32 materialFlags, u32 sortOrder) {
    u32 flags = IGrMaterialConvertFileFlags(materialFlags);
    // The occluder bit is inside the identity mask, so an occluder request gets a different shader
    // from an ordinary request on the same data.
    if (sortOrder == GR_SORT_OPAQUE_OCCLUDER)
        flags |= GR_SHADER_OCCLUDER;
    if (!s_binaryCacheReady) {
        s_binaryCache.Init(LIST_LINK_OFFSET(CIGrShaderBinary, m_link), 8);
        s_binaryCacheReady = true;
    }
    const CIGrShaderBinary::Key key{data, flags};
    // No reference is added for the caller, whether the shader is found or new. On a hit, the
    // sortOrder argument is not stored.
    if (CIGrShaderBinary* found = s_binaryCache.Find(key))
        return found;
    auto* shader = new CIGrShaderBinary(data, flags, sortOrder);
    s_binaryCache.Insert(shader, shader->GetKey().GetHash());
    return shader;
}

CIGrShaderBinary* IGrShaderBinaryCreateFromBytes(u32 byteCount, const void* bytes, u32 materialFlags, u32 sortOrder) {
    // Since keys compare data pointers, two calls share a shader only if the data creator returns
    // the same object for both.
    return IGrShaderBinaryCreate(IGrShaderDataCreateFromBytes(byteCount, bytes), materialFlags, sortOrder);
}

void IGrShaderBinaryCacheDestroy() {
    if (s_binaryCacheReady) {
        s_binaryCache.Destroy();
        s_binaryCacheReady = false;
    }
}

// The cast below relies on the IsBinary check. The flags returned include whatever ReadGrmt has
// added so far.
const void* DdiShaderGetChunk(u32 shaderId, u32 tag, u32 version, u32* shaderFlags) {
    auto* shader = IGrIdObjectFromIdAs<CIGrShader>(DDI_ID_SHADER, shaderId);
    ASSERTMSG(shader->IsBinary(), "shader->IsBinary()");
    *shaderFlags = shader->m_flags;
    return static_cast<CIGrShaderBinary*>(shader)->m_data->GetChunk(tag, version);
}
