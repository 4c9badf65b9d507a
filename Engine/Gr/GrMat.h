// Materials: what a submodel is drawn with. A material pairs a texture set
// (collage) with a shader object, a word of material flags and a sort order;
// equal requests share one object. Materials belong to the thread that
// drives the graphics engine. GrMaterialInstall puts their operations into
// the table the model code reads (GrModelMaterial.h).
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Hash.h"
#include "Engine/Gr/GrModelMaterial.h"
#include "Engine/Gr/GrShader.h"
#include "Services/Handle/Handle.h"

class CIGrCollage;
class CIGrShader;
class CIGrTexture;
typedef HHandle HGrMaterial;
typedef HHandle HGrTexture;

// Material flags.
constexpr u32 GR_MATERIAL_WAIT_FOR_TEXTURES  = 0x10;
constexpr u32 GR_MATERIAL_DISABLE_DEPTH_TEST = 0x200;
constexpr u32 GR_MATERIAL_DISABLE_DEPTH_WRITE = 0x400;
constexpr u32 GR_MATERIAL_DISABLE_CULLING    = 0x800;
constexpr u32 GR_MATERIAL_DISABLE_HAZE       = 0x1000;
constexpr u32 GR_MATERIAL_SORT_TRI_NEAR_Z    = 0x80000;
constexpr u32 GR_MATERIAL_SORT_TRI_AVERAGE_Z = 0x100000;
constexpr u32 GR_MATERIAL_SORT_TRI_FAR_Z     = 0x200000;
constexpr u32 GR_MATERIAL_UNBOUNDED          = 0x8000000;

class CIGrMaterial : public CRefObject {
public:
    CIGrMaterial(CIGrCollage* collage, CIGrShader* shader, u32 flags, u32 sortOrder);
    ~CIGrMaterial() override;

    // Key of the material caches.
    struct Key {
        const CIGrCollage* collage;
        const CIGrShader*  shader;
        u32 flags;
        u32 sortOrder;  // 0 for a material on a compiled shader
        u32  GetHash() const;
        bool operator==(const Key& other) const;
    };
    const Key& GetKey() const { return m_key; }
    // Takes the key from the current settings (after a fill).
    void Rekey();

    CIGrCollage* m_collage;
    u32          m_flags;
    u32          m_filled;
    CIGrShader*  m_shader;
    u32          m_sortOrder;
    u32          m_valid = 1;
    Key          m_key;
    CHashLink    m_link;
    bool         m_cached = false;
};

u32 IGrMaterialConvertFlags(u32 flags, u32 sortOrder);

// Shared material on a layer or pass shader (no reference added).
CIGrMaterial* IGrMaterialCreateShared(CIGrCollage* collage, CIGrShader* shader, u32 flags, u32 sortOrder);

// Engine forms: one reference added for the caller.
CIGrMaterial* IGrMaterialCreateFromLayers(u32 layerCount, CIGrTexture* const* texture, const u32* texOp,
                                          const u32* texFlags, const i32* texArray, u32 flags, u32 sortOrder);
CIGrMaterial* IGrMaterialCreateFromPasses(u32 passCount, const u32* bufferOp, const u32* stageCount,
                                          u32 stageTotalCount, const u32* stageArgs, CIGrTexture* const* texture,
                                          const u32* texColorOp, const u32* texAlphaOp, const u32* texFlags,
                                          const i32* texArray, u32 flags, u32 sortOrder);

// Handle forms.
HGrMaterial GrMaterialCreateFromLayers(u32 layerCount, const HGrTexture* texture, const u32* texOp,
                                       const u32* texFlags, const i32* texArray, u32 flags, u32 sortOrder);
HGrMaterial GrMaterialCreateFromPasses(u32 passCount, const u32* bufferOp, const u32* stageCount,
                                       u32 stageTotalCount, const u32* stageArgs, const HGrTexture* texture,
                                       const u32* texColorOp, const u32* texAlphaOp, const u32* texFlags,
                                       const i32* texArray, u32 flags, u32 sortOrder);

// Shared material on a compiled shader (no reference added); filled later.
CIGrMaterial* IGrMaterialCreateCompiled(CIGrCollage* collage, CIGrShader* shader, u32 flags);
// A compiled material read from a file (started now, finished by the frame
// pump or when first needed) or from bytes in memory.
HGrMaterial GrMaterialCreateFromFile(const wchar* filename, u32 textureCount, const HGrTexture* texture, u32 flags,
                                     u32 sortOrder);
// The material of a compiled file stored in the default archive under the
// file id: GrMaterialCreateFromFile on the id's archive path.
HGrMaterial GrMaterialCreateFromFileId(u32 fileId, u32 textureCount, const HGrTexture* texture, u32 flags,
                                       u32 sortOrder);
// `name` (may be null) names the material in the lines its creation logs
// (too few textures for its effect).
HGrMaterial GrMaterialCreateFromData(u32 bytes, const void* data, u32 textureCount, const HGrTexture* texture,
                                     u32 flags, u32 sortOrder, const wchar* name = nullptr);

bool IGrMaterialIsValid(CIGrMaterial* material);
bool IGrMaterialIsReadyByHandle(HGrMaterial handle);

// Installs the material operations for the model code.
void GrMaterialInstall();
void IGrMaterialCacheDestroy();
// At exit: frees the caches of materials, shaders, collages and shader data
// (each is made again on first use) and returns the number of material file
// records still alive (logged; none in an orderly exit).
u32 IGrMaterialShutdown();
