// Materials, their caches and the operations the model code reads.
#include "Engine/Gr/GrMat.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Collections/Array.h"
#include "Engine/Gr/GrCollage.h"
#include "Engine/Gr/GrId.h"
#include "Engine/Gr/GrMatFile.h"
#include "Engine/Gr/GrShader.h"
#include "Engine/Gr/GrServices.h"
#include "Engine/Gr/GrShaderBinary.h"
#include "Engine/Gr/GrShaderEffect.h"
#include "Engine/Gr/Zmat/Zmat.h"
#include "Engine/Gr/GrTex.h"
#include "Services/File/File.h"

namespace {

// Layer and pass materials; materials on compiled shaders.
THash<CIGrMaterial, CIGrMaterial::Key> s_layerCache;
// Both caches link materials through the same m_link, so a material can sit in only one of them at
// a time. Whether its shader is binary decides which, and insertion, removal and Rekey must all
// agree on that test.
THash<CIGrMaterial, CIGrMaterial::Key> s_fileCache;
bool s_cachesReady = false;

// Runs before each lookup in the two create functions. The flag makes repeat calls free, and
// because IGrMaterialCacheDestroy clears it, the next creation sets the tables up again.
void CachesInit() {
    if (s_cachesReady)
        return;
    s_layerCache.Init(LIST_LINK_OFFSET(CIGrMaterial, m_link), 8);
    s_fileCache.Init(LIST_LINK_OFFSET(CIGrMaterial, m_link), 8);
    s_cachesReady = true;
}

bool IsTranslucent(const CIGrShader* shader) { return (shader->m_flags & GR_SHADER_TRANSLUCENT) != 0; }

HGrMaterial MakeHandle(CIGrMaterial* material) {
    HGrMaterial handle = HandleCreate(material, HANDLE_TYPE_MATERIAL, HANDLE_KEY_MATERIAL, nullptr, nullptr);
    material->Release();  // the handle holds the caller's reference
    return handle;
}

CIGrMaterial* AsMaterial(CRefObject* object) { return static_cast<CIGrMaterial*>(object); }

// The name a material made from bytes is created under, for the lines its
// fill logs (it has no file to be named by); null outside the creation.
thread_local const wchar* t_creatingName = nullptr;

// Materials on compiled shaders take their final settings from the file the
// first time anyone asks; layer and pass materials are final from the start.
void Fill(CIGrMaterial* material) {
    // Layer and pass materials leave here because the constructor marks them filled; this is also
    // what makes the cast to CIGrShaderBinary below hold. Every later exit sets m_filled, failures
    // included, so a bad material is worked on and logged once rather than at each query.
    if (material->m_filled)
        return;
    ASSERTMSG(material->m_shader->IsBinary(), "m_shader->IsBinary()");
    auto* shader = static_cast<CIGrShaderBinary*>(material->m_shader);
    CIGrShaderData* data = shader->m_data;
    // Waits for the file read if one is still running, so the first query of a material may block.
    // The chunk can only be looked up once the bytes have been handed to the shader data.
    data->Complete();
    const auto* grmt = static_cast<const ZmatGr*>(data->GetChunk(ZMAT_CHUNK_GRMT, ZMAT_GRMT_VERSION));
    u32 fileFlags, sortOrder, texCount, texTransformRange, sortTri;
    // A failed read leaves the material filled but invalid. Its sort order stays at the
    // GR_SORT_OPAQUE it was created with, so GetRenderInfo can still answer for it.
    if (!shader->ReadGrmt(grmt, &fileFlags, &sortOrder, &texCount, &texTransformRange, &sortTri)) {
        if (data->m_file) {
            wchar name[1024];
            IGrMaterialGetDisplayName(data->m_file->m_path.Ptr(), name, 1024);
            LogPrintf(LOG_ERROR, u"Failed to load material from file '%s'", name);
        } else {
            LogPrintf(LOG_ERROR, u"Failed to load material from data");
        }
        material->m_valid = 0;
        material->m_filled = 1;
        return;
    }
    // Only a shortage is an error. With texCount 3, a collage of two textures makes the material
    // invalid, while a collage of four passes and the extra texture is accepted.
    if (material->m_collage->GetTextureCount() < texCount) {
        // Said once, here, where the material is filled: it draws nothing.
        const u32 given = material->m_collage->GetTextureCount();
        if (data->m_file) {
            wchar name[1024];
            IGrMaterialGetDisplayName(data->m_file->m_path.Ptr(), name, 1024);
            LogPrintf(LOG_ERROR, u"Material '%s' takes %u texture(s) but was given %u: it draws nothing", name,
                      texCount, given);
        } else if (t_creatingName) {
            LogPrintf(LOG_ERROR, u"Material '%s' takes %u texture(s) but was given %u: it draws nothing",
                      t_creatingName, texCount, given);
        } else {
            LogPrintf(LOG_ERROR, u"Material takes %u texture(s) but was given %u: it draws nothing", texCount, given);
        }
        material->m_valid = 0;
        material->m_filled = 1;
        return;
    }
    // Replaces the GR_SORT_OPAQUE that IGrMaterialCreateCompiled put in as a stand-by until the
    // file's own order was known.
    material->m_sortOrder = sortOrder;
    static const u32 s_sortTri[4] = {0, GR_MATERIAL_SORT_TRI_NEAR_Z, GR_MATERIAL_SORT_TRI_AVERAGE_Z,
                                     GR_MATERIAL_SORT_TRI_FAR_Z};
    // A value of 0 adds no flag, 1 adds 0x80000, 2 adds 0x100000 and 3 adds 0x200000. Larger
    // values are ignored, which also keeps the table index in range. The bit is ORed in, so a sort
    // flag passed by the creator stays set.
    if (sortTri < 4)
        material->m_flags |= s_sortTri[sortTri];
    // The first test wins: when the file has both flags, only 0x8000 is added and 0x2000 is not.
    if (grmt->flags & ZMAT_SHADER_FLAG_DISABLE_SHADOWS)
        material->m_flags |= 0x8000;
    else if (grmt->flags & ZMAT_FLAG_OWN_VERTEX_SHADER)
        material->m_flags |= 0x2000;
    // The shader was picked before the file's settings were known. Its flags are now compared with
    // the file's flags joined with those converted from the material, which already include the
    // bits added just above.
    const u32 wanted = fileFlags | IGrMaterialConvertFileFlags(material->m_flags & ~GR_MATERIAL_INVALID_FILE_FLAGS);
    if (wanted != shader->m_flags) {
        CIGrShaderBinary* other = shader->Reselect(material->m_flags & ~GR_MATERIAL_INVALID_FILE_FLAGS,
                                                   shader->m_requestedSortOrder);
        // Reselect may hand back the shader already in use, and then the references must stay as
        // they are.
        if (other != shader) {
            // These five results are dropped; the sort order and flags taken from the first read
            // stay in force.
            u32 f, so, tc, tr, st;
            other->ReadGrmt(grmt, &f, &so, &tc, &tr, &st);
            // The material's reference moves from one shader to the other. The new shader is held
            // before the old one is let go, and m_shader no longer points to the old one when it
            // is released.
            other->AddRef();
            material->m_shader = other;
            shader->Release();
        }
    }
    material->m_filled = 1;
    // The key follows the settings the fill changed: the material leaves the
    // cache and comes back under its new key unless an equal one is there.
    material->Rekey();
}

// Fill has to come first, because it can replace m_shader and change the flags and sort order that
// are copied out below. On a compiled material whose file is still being read, this call waits for
// the read.
void GetRenderInfo(CRefObject* object, GrMaterialRenderInfo* info) {
    CIGrMaterial* material = AsMaterial(object);
    Fill(material);
    ASSERTMSG(material->m_sortOrder != GR_SORT_DEFAULT, "m_sortOrder != GR_SORT_DEFAULT");
    ASSERTMSG(material->m_shader, "m_shader");
    info->shaderId = u32(material->m_shader->m_id);
    info->shaderFlags = material->m_shader->m_flags;
    info->collageId = u32(material->m_collage->m_id);
    info->materialFlags = material->m_flags;
    info->sortOrder = material->m_sortOrder;
}

// Unlike the other queries this one does not call Fill, so it does not wait for a file. An
// unfilled compiled material without GR_MATERIAL_WAIT_FOR_TEXTURES counts as ready, since m_valid
// starts at 1; with that flag it is not ready until some other call has filled it and its collage
// is ready too.
bool IsReady(CRefObject* object) {
    CIGrMaterial* material = AsMaterial(object);
    if (!material->m_valid)
        return false;
    if (!(material->m_flags & GR_MATERIAL_WAIT_FOR_TEXTURES))
        return true;
    return material->m_filled && material->m_collage->IsReady();
}

// The collage's whole id list is passed on together with the shader's mask for the technique, so
// the choice of textures is left to GrIdMarkUsed. Nothing is filled here, and the shader asked is
// the one the material holds at this moment.
void NoteTextureUse(CRefObject* object, u32 deviceId, u32 technique, float depth) {
    CIGrMaterial* material = AsMaterial(object);
    u32 count = 0;
    const u32* ids = nullptr;
    material->m_collage->GetTextureIds(&count, &ids);
    const u32 mask = material->m_shader->GetTextureMask(technique);
    GrIdMarkUsed(deviceId, reinterpret_cast<const i32*>(ids), count, mask, depth);
}

// The range is read after Fill because the fill may switch the material to another shader.
u32 GetTexCoordCount(CRefObject* object) {
    CIGrMaterial* material = AsMaterial(object);
    Fill(material);
    return material->m_shader->m_texArrayRange;
}

// GrMaterialInstall passes the address of this table on, so it must have static lifetime. The
// entries are in the order of the GrMaterialOps fields.
const GrMaterialOps s_ops = {GetRenderInfo, IsReady, NoteTextureUse, GetTexCoordCount};

// The device's material preparation (command 36) asks these two.
bool ServiceIsValid(CRefObject* object) { return IGrMaterialIsValid(AsMaterial(object)); }

u32 ServiceGetShaderId(CRefObject* object) {
    CIGrMaterial* material = AsMaterial(object);
    Fill(material);
    ASSERTMSG(material->m_shader, "m_shader");
    return u32(material->m_shader->m_id);
}

}  // namespace

// ---------------------------------------------------------------------------
// Material objects
// ---------------------------------------------------------------------------

u32 CIGrMaterial::Key::GetHash() const {
    // The sort order is left out of the hash, so materials that differ only in it land on the same
    // hash value and are told apart by operator==. Equal keys still hash equally, which is what
    // the tables depend on. Pointers count with their low 32 bits.
    return u32(reinterpret_cast<unsigned_ptr>(shader)) ^ flags ^ u32(reinterpret_cast<unsigned_ptr>(collage));
}

bool CIGrMaterial::Key::operator==(const Key& other) const {
    return collage == other.collage && shader == other.shader && flags == other.flags && sortOrder == other.sortOrder;
}

// Takes its own reference on the collage and the shader, which the destructor gives back. The
// m_filled initialiser reads the parameter and not m_shader, because m_filled is declared before
// m_shader and is therefore initialised first.
CIGrMaterial::CIGrMaterial(CIGrCollage* collage, CIGrShader* shader, u32 flags, u32 sortOrder)
    : m_collage(collage), m_flags(flags), m_filled(shader->IsBinary() ? 0 : 1), m_shader(shader),
      m_sortOrder(sortOrder) {
    collage->AddRef();
    shader->AddRef();
    // A compiled material is keyed with sort order 0, since its real order is not known until the
    // fill. The lookup key in IGrMaterialCreateCompiled uses the same 0; if the two differed, no
    // request would find an existing material.
    m_key = Key{collage, shader, flags, shader->IsBinary() ? 0 : sortOrder};
}

// The cache is chosen by asking m_shader, so the removal must come before the shader is released.
// Once the caches have been destroyed there is nothing to leave, and the tables are not touched.
CIGrMaterial::~CIGrMaterial() {
    if (m_cached && s_cachesReady)
        (m_shader->IsBinary() ? s_fileCache : s_layerCache).Remove(this);
    m_shader->Release();
    m_collage->Release();
}

// The material leaves the table before m_key changes, because it was inserted under the hash of
// the old key. Materials that are not in a cache are left alone.
void CIGrMaterial::Rekey() {
    if (!m_cached || !s_cachesReady)
        return;
    THash<CIGrMaterial, Key>& cache = m_shader->IsBinary() ? s_fileCache : s_layerCache;
    cache.Remove(this);
    m_key = Key{m_collage, m_shader, m_flags, m_shader->IsBinary() ? 0 : m_sortOrder};
    // An equal material is already there, so this one stays out and lives on through its own
    // references. Clearing m_cached stops the destructor from removing it from a table it is not
    // in.
    if (cache.Find(m_key)) {
        m_cached = false;
        return;
    }
    cache.Insert(this, m_key.GetHash());
}

// Builds the shader flag word from the material flags. Bit 0x800000 can count twice: alone it
// selects GR_SHADER_CULL_CW here and adds 0x400000 further down. GR_MATERIAL_DISABLE_CULLING
// overrides it for culling only.
u32 IGrMaterialConvertFlags(u32 flags, u32 sortOrder) {
    u32 out = (flags & GR_MATERIAL_DISABLE_CULLING) ? GR_SHADER_CULL_NONE
              : (flags & 0x800000)                 ? GR_SHADER_CULL_CW
                                                   : GR_SHADER_CULL_CCW;
    if (flags & 0x1)
        out |= 0x2;
    if (flags & 0x80)
        out |= 0x20;
    if (flags & 0x100)
        out |= 0x40;
    if (flags & GR_MATERIAL_DISABLE_DEPTH_WRITE)
        out |= 0x100;
    if (flags & GR_MATERIAL_DISABLE_DEPTH_TEST)
        out |= 0x80;
    // At most one of the three bits is added, and the test order matches the one
    // IGrMaterialCreateShared uses for the default sort order. With 0x400000 and 0x800000 both
    // set, only 0x200000 goes out and the default order is 12.
    if (flags & 0x400000)
        out |= 0x200000;
    else if (flags & 0x800000)
        out |= 0x400000;
    else if (flags & 0x1000000)
        out |= 0x800000;
    if (flags & 0x40000)
        out |= 0x2000;
    if (sortOrder == GR_SORT_OPAQUE_OCCLUDER)
        out |= GR_SHADER_OCCLUDER;
    return out;
}

CIGrMaterial* IGrMaterialCreateShared(CIGrCollage* collage, CIGrShader* shader, u32 flags, u32 sortOrder) {
    ASSERTMSG(sortOrder < GR_SORTS, "sortOrder < GR_SORTS");
    const bool translucent = IsTranslucent(shader);
    // The default is resolved before the key is built, so a request for GR_SORT_DEFAULT and one
    // naming the resulting order share a material. For example, flag 0x800000 without 0x400000
    // gives order 13, whether or not the shader is translucent.
    if (sortOrder == GR_SORT_DEFAULT) {
        sortOrder = (flags & 0x400000)    ? 12
                    : (flags & 0x800000)  ? 13
                    : (flags & 0x1000000) ? 14
                    : translucent         ? GR_SORT_TRANSLUCENT
                                          : GR_SORT_OPAQUE;
    } else if (translucent) {
        // A bad order is logged and replaced, not refused, so the caller still gets a material.
        // Translucent shaders may not use 1 to 3; opaque ones may use only 0 to 3 and 12 to 14.
        if (sortOrder >= 1 && sortOrder <= 3) {
            LogPrintf(LOG_ERROR, u"Sort order %u not valid for translucent material", sortOrder);
            sortOrder = GR_SORT_TRANSLUCENT;
        }
    } else if (!(sortOrder <= 3 || (sortOrder >= 12 && sortOrder <= 14))) {
        LogPrintf(LOG_ERROR, u"Sort order %u not valid for opaque material", sortOrder);
        sortOrder = GR_SORT_OPAQUE;
    }
    // 0x380000 is the three GR_MATERIAL_SORT_TRI bits together. They are dropped for a shader
    // without GR_SHADER_ORDERED, and before the key is made, so requests that differ only in these
    // bits share one material.
    if (!(shader->m_flags & GR_SHADER_ORDERED))
        flags &= ~0x380000u;
    CachesInit();
    const CIGrMaterial::Key key{collage, shader, flags, sortOrder};
    if (CIGrMaterial* found = s_layerCache.Find(key))
        return found;
    auto* material = new CIGrMaterial(collage, shader, flags, sortOrder);
    s_layerCache.Insert(material, material->GetKey().GetHash());
    material->m_cached = true;
    return material;
}

CIGrMaterial* IGrMaterialCreateFromLayers(u32 layerCount, CIGrTexture* const* texture, const u32* texOp,
                                          const u32* texFlags, const i32* texArray, u32 flags, u32 sortOrder) {
    // The shader flags are derived from the sort order as requested; a default or an unsuitable
    // order is replaced only later, in IGrMaterialCreateShared. The reference added at the end
    // belongs to the caller, and MakeHandle gives it up for the handle forms.
    CIGrCollage* collage = IGrCollageCreate(layerCount, texture);
    CIGrShader* shader =
        IGrShaderNormalCreate(layerCount, texOp, texFlags, texArray, IGrMaterialConvertFlags(flags, sortOrder));
    CIGrMaterial* material = IGrMaterialCreateShared(collage, shader, flags, sortOrder);
    material->AddRef();
    return material;
}

CIGrMaterial* IGrMaterialCreateFromPasses(u32 passCount, const u32* bufferOp, const u32* stageCount,
                                          u32 stageTotalCount, const u32* stageArgs, CIGrTexture* const* texture,
                                          const u32* texColorOp, const u32* texAlphaOp, const u32* texFlags,
                                          const i32* texArray, u32 flags, u32 sortOrder) {
    TArray<CIGrTexture*> textures;
    TArray<i32> texLayer;
    texLayer.SetCount(stageTotalCount);
    // Packs the textures, leaving out the stages without one, and notes for each stage its place
    // in the collage. Stages with textures A, none, B give the collage A, B and texLayer 0, -1, 1.
    for (u32 i = 0; i < stageTotalCount; ++i) {
        if (texture[i]) {
            texLayer[i] = i32(textures.Count());
            textures.Add(texture[i]);
        } else {
            texLayer[i] = -1;
        }
    }
    CIGrCollage* collage = IGrCollageCreate(textures.Count(), textures.Ptr());
    CIGrShader* shader =
        IGrShaderEffectCreate(passCount, bufferOp, stageCount, stageTotalCount, texLayer.Ptr(), stageArgs, texColorOp,
                              texAlphaOp, texFlags, texArray, IGrMaterialConvertFlags(flags, sortOrder));
    CIGrMaterial* material = IGrMaterialCreateShared(collage, shader, flags, sortOrder);
    material->AddRef();
    return material;
}

HGrMaterial GrMaterialCreateFromLayers(u32 layerCount, const HGrTexture* texture, const u32* texOp,
                                       const u32* texFlags, const i32* texArray, u32 flags, u32 sortOrder) {
    ASSERTMSG(layerCount, "layerCount");
    ASSERTMSG(texture, "texture");
    ASSERTMSG(texOp, "texOp");
    ASSERTMSG(sortOrder < GR_SORTS, "sortOrder < GR_SORTS");
    // Layers under the topmost Load contribute nothing.
    for (u32 layer = layerCount - 1; layer >= 1; --layer) {
        ASSERTMSG(texOp[layer] < GR_TEXOP_FIRST_EFFECT, "texOp[layer] < GR_TEXOP_FIRST_EFFECT");
        // The search runs from the top down, so the first Load met is the topmost. With four
        // layers and a Load at index 2, the arrays advance by two and two layers remain. Layer 0
        // is not examined, as nothing lies under it.
        if (texOp[layer] == GR_TEXOP_LOAD) {
            texture += layer;
            texOp += layer;
            // texFlags and texArray may be null, and a null pointer must stay null rather than be
            // advanced.
            if (texFlags)
                texFlags += layer;
            if (texArray)
                texArray += layer;
            layerCount -= layer;
            break;
        }
    }
    TArray<CIGrTexture*> textures;
    textures.SetCount(layerCount);
    for (u32 layer = 0; layer < layerCount; ++layer) {
        textures[layer] = HandleGetAs<CIGrTexture>(texture[layer], HANDLE_KEY_TEXTURE);
        ASSERTMSG(textures[layer], "texturePtr[layer]");
    }
    return MakeHandle(
        IGrMaterialCreateFromLayers(layerCount, textures.Ptr(), texOp, texFlags, texArray, flags, sortOrder));
}

HGrMaterial GrMaterialCreateFromPasses(u32 passCount, const u32* bufferOp, const u32* stageCount,
                                       u32 stageTotalCount, const u32* stageArgs, const HGrTexture* texture,
                                       const u32* texColorOp, const u32* texAlphaOp, const u32* texFlags,
                                       const i32* texArray, u32 flags, u32 sortOrder) {
    ASSERTMSG(passCount, "passCount");
    ASSERTMSG(bufferOp, "bufferOp");
    ASSERTMSG(stageCount, "stageCount");
    ASSERTMSG(stageTotalCount, "stageTotalCount");
    ASSERTMSG(texture, "texture");
    ASSERTMSG(texColorOp, "texColorOp");
    ASSERTMSG(texAlphaOp, "texAlphaOp");
    TArray<CIGrTexture*> textures;
    textures.SetCount(stageTotalCount);
    // A stage may come without a texture here, unlike in the layer form. Its null is kept so that
    // IGrMaterialCreateFromPasses can give the stage index -1.
    for (u32 i = 0; i < stageTotalCount; ++i)
        textures[i] = texture[i] ? HandleGetAs<CIGrTexture>(texture[i], HANDLE_KEY_TEXTURE) : nullptr;
    return MakeHandle(IGrMaterialCreateFromPasses(passCount, bufferOp, stageCount, stageTotalCount, stageArgs,
                                                  textures.Ptr(), texColorOp, texAlphaOp, texFlags, texArray, flags,
                                                  sortOrder));
}

CIGrMaterial* IGrMaterialCreateCompiled(CIGrCollage* collage, CIGrShader* shader, u32 flags) {
    CachesInit();
    // Finds a material by its current key. A fill that changed flags or shader has moved the
    // material to another key, so the same request then makes a new material, which drops out of
    // the cache if its own fill ends in an equal key.
    const CIGrMaterial::Key key{collage, shader, flags, 0};
    if (CIGrMaterial* found = s_fileCache.Find(key))
        return found;
    auto* material = new CIGrMaterial(collage, shader, flags, GR_SORT_OPAQUE);
    s_fileCache.Insert(material, material->GetKey().GetHash());
    material->m_cached = true;
    return material;
}

// Zero textures are allowed, and the pointer may then be null; otherwise each handle must resolve
// to a texture.
static CIGrCollage* CollageOfHandles(u32 textureCount, const HGrTexture* texture) {
    ASSERTMSG(!textureCount || texture, "!textureCount || texture");
    TArray<CIGrTexture*> textures;
    textures.SetCount(textureCount);
    for (u32 i = 0; i < textureCount; ++i) {
        textures[i] = HandleGetAs<CIGrTexture>(texture[i], HANDLE_KEY_TEXTURE);
        ASSERTMSG(textures[i], "texturePtr[index]");
    }
    return IGrCollageCreate(textureCount, textures.Ptr());
}

HGrMaterial GrMaterialCreateFromFile(const wchar* filename, u32 textureCount, const HGrTexture* texture, u32 flags,
                                     u32 sortOrder) {
    ASSERTMSG(filename, "filename");
    ASSERTMSG(sortOrder < GR_SORTS, "sortOrder < GR_SORTS");
    CIGrCollage* collage = CollageOfHandles(textureCount, texture);
    CIGrShaderData* data = nullptr;
    CIGrMaterialFile* created = nullptr;
    // Requests for a path with a live record share its shader data, so the file is read once for
    // all of them. Otherwise new data and a record are made, and the record's constructor enters
    // it in the path table.
    if (CIGrMaterialFile* file = IGrMaterialFileFind(filename)) {
        data = file->m_data;
    } else {
        data = new CIGrShaderData;
        created = new CIGrMaterialFile(filename, data);
    }
    CIGrShader* shader = IGrShaderBinaryCreate(data, flags, sortOrder);
    CIGrMaterial* material = IGrMaterialCreateCompiled(collage, shader, flags);
    material->AddRef();
    if (created) {
        // True from Load means the record is worth keeping, not that the content has arrived. The
        // data then owns the record. On false the record is deleted, which frees the path for a
        // new attempt, while the material stays and turns out invalid when filled.
        if (created->Load(false))
            data->SetFile(created);
        else
            delete created;
    }
    return MakeHandle(material);
}

HGrMaterial GrMaterialCreateFromFileId(u32 fileId, u32 textureCount, const HGrTexture* texture, u32 flags,
                                       u32 sortOrder) {
    // The archive path the file layer opens from the default archive, under
    // which a deferred fill of the id also finds the record (the five-unit id
    // name is no path the file layer opens).
    wchar path[8];
    ArchiveFileIdMakeBasePath(fileId, path);
    return GrMaterialCreateFromFile(path, textureCount, texture, flags, sortOrder);
}

HGrMaterial GrMaterialCreateFromData(u32 bytes, const void* data, u32 textureCount, const HGrTexture* texture,
                                     u32 flags, u32 sortOrder, const wchar* name) {
    ASSERTMSG(bytes && data, "bytes && data");
    ASSERTMSG(sortOrder < GR_SORTS, "sortOrder < GR_SORTS");
    CIGrCollage* collage = CollageOfHandles(textureCount, texture);
    CIGrShader* shader = IGrShaderBinaryCreateFromBytes(bytes, data, flags, sortOrder);
    CIGrMaterial* material = IGrMaterialCreateCompiled(collage, shader, flags);
    material->AddRef();
    // The fill is done now rather than on first use, because the name is only available during
    // this call. A shared material that was filled earlier returns at once and logs nothing under
    // the new name.
    t_creatingName = name;
    Fill(material);
    t_creatingName = nullptr;
    return MakeHandle(material);
}

// Validity is known only after the fill, so this may wait for a file, which IsReady does not do.
bool IGrMaterialIsValid(CIGrMaterial* material) {
    Fill(material);
    return material->m_valid != 0;
}

bool IGrMaterialIsReadyByHandle(HGrMaterial handle) {
    CRefObject* material = HandleGet(handle, HANDLE_KEY_MATERIAL);
    ASSERTMSG(material, "material");
    return IsReady(material);
}

void GrMaterialInstall() {
    GrMaterialOpsSet(&s_ops);
    // The service table is fetched, changed in three entries and stored back, so that entries set
    // by others are kept.
    GrServices services = GrServicesGet();
    services.materialPumpFrame = IGrMaterialPumpFrame;
    services.materialIsValid = ServiceIsValid;
    services.materialGetShaderId = ServiceGetShaderId;
    GrServicesSet(&services);
}

void IGrMaterialCacheDestroy() {
    if (s_cachesReady) {
        s_layerCache.Destroy();
        s_fileCache.Destroy();
        // With the flag cleared, materials that are still alive skip the tables in their
        // destructor and in Rekey.
        s_cachesReady = false;
    }
}

u32 IGrMaterialShutdown() {
    // Records are counted before any cache is freed. The caches then go from user to used:
    // materials hold shaders and collages, and compiled shaders use the shader data, which goes
    // last.
    const u32 pending = IGrMaterialFileLeakReport();
    IGrMaterialCacheDestroy();
    IGrShaderNormalCacheDestroy();
    IGrShaderEffectCacheDestroy();
    IGrShaderBinaryCacheDestroy();
    IGrCollageCacheDestroy();
    IGrConstantTableCacheDestroy();
    IGrShaderDataCacheDestroy();
    return pending;
}
