// Collages: the ordered texture sets of materials, shared between materials
// with the same textures. The driver interface names them by id
// (DDI_ID_COLLAGE) and reads the textures' current ids through
// DdiCollageGetTextureIds; stage records name a texture by its index here.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Core/Collections/Hash.h"
#include "Engine/Gr/GrId.h"
#include "Services/Handle/Handle.h"

class CIGrTexture;

struct GrCollageKey {
    u32                 count;
    CIGrTexture* const* texture;
    u32  GetHash() const;
    bool operator==(const GrCollageKey& other) const;
};

class CIGrCollage : public CIGrIdObject {
public:
    CIGrCollage(u32 count, CIGrTexture* const* texture);
    ~CIGrCollage() override;

    // The textures' current ids, refreshed when any texture's id may have
    // changed; the array stays where it is while the collage lives.
    void GetTextureIds(u32* count, const u32** ids);
    bool IsReady();
    u32  GetTextureCount() const { return m_texture.Count(); }
    const GrCollageKey& GetKey() const { return m_key; }

    u32                  m_ready = 0;
    TArray<CIGrTexture*> m_texture;
    TArray<u32>          m_textureId;
    u32                  m_changeCount = 0;
    GrCollageKey         m_key;
    CHashLink            m_link;
};

// Constant tables: shared, reference-counted lists of material constant
// names. Tables with the same names in the same order (case counts) are one
// table.
struct GrConstantTableKey {
    u32                count;
    const char* const* name;
    u32  GetHash() const;
    bool operator==(const GrConstantTableKey& other) const;
};

class CIGrConstantTable : public CRefObject {
public:
    CIGrConstantTable(u32 count, const char* const* name);
    ~CIGrConstantTable() override;
    CIGrConstantTable(const CIGrConstantTable&) = delete;
    CIGrConstantTable& operator=(const CIGrConstantTable&) = delete;

    u32 GetCount() const { return m_name.Count(); }
    const char* GetName(u32 index) const { return m_name[index]; }
    const GrConstantTableKey& GetKey() const { return m_key; }

    TArray<char*>      m_name;  // owned copies
    GrConstantTableKey m_key;
    CHashLink          m_link;
};

// The shared table of the names (no reference added; the caller's strings
// are copied); count may be 0.
CIGrConstantTable* IGrConstantTableCreate(u32 count, const char* const* name);
void IGrConstantTableCacheDestroy();

// A shared collage (no reference added); count may be 0.
CIGrCollage* IGrCollageCreate(u32 count, CIGrTexture* const* texture);
void IGrCollageCacheDestroy();

// Up-call 0 of the driver interface.
void DdiCollageGetTextureIds(u32 collageId, u32* count, const u32** ids);
