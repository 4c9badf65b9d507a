// Collages and their cache.
#include "Engine/Gr/GrCollage.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"

#include <cstring>
#include "Engine/Gr/GrTex.h"

namespace {

// Shares lists of textures and of constant names, so that equal lists in the same order give one
// object. Each create function sets up its hash table on first use, looks the caller's list up
// and, only on a miss, inserts an object holding its own copy. The ready flags tell the
// destructors whether there is still a table to leave.
THash<CIGrCollage, GrCollageKey> s_collageCache;
bool s_collageCacheReady = false;
THash<CIGrConstantTable, GrConstantTableKey> s_constantTableCache;
bool s_constantTableCacheReady = false;

}  // namespace

// Hashes the texture addresses, not their contents, so order matters: two 8-byte pointers give 16
// bytes of input.
u32 GrCollageKey::GetHash() const { return HashBytes(texture, u32(count * sizeof(CIGrTexture*))); }

bool GrCollageKey::operator==(const GrCollageKey& other) const {
    if (count != other.count)
        return false;
    for (u32 i = 0; i < count; ++i)
        if (texture[i] != other.texture[i])
            return false;
    return true;
}

CIGrCollage::CIGrCollage(u32 count, CIGrTexture* const* texture) : CIGrIdObject(DDI_ID_COLLAGE) {
    m_texture.SetCount(count);
    m_textureId.SetCount(count);
    for (u32 i = 0; i < count; ++i) {
        ASSERTMSG(texture[i], "m_texture[layer]");
        m_texture[i] = texture[i];
        texture[i]->AddRef();
        m_textureId[i] = IGrTextureGetId(texture[i]);
    }
    m_changeCount = IGrTextureGetChangeCount();
    // The key borrows the storage of m_texture, so that array must not be resized once the key is
    // set.
    m_key = GrCollageKey{count, m_texture.Ptr()};
}

CIGrCollage::~CIGrCollage() {
    // Leaves the cache before the textures are released, so a lookup cannot find a half-destroyed
    // collage.
    if (s_collageCacheReady)
        s_collageCache.Remove(this);
    for (u32 i = m_texture.Count(); i-- > 0;)
        m_texture[i]->Release();
}

void CIGrCollage::GetTextureIds(u32* count, const u32** ids) {
    const u32 changeCount = IGrTextureGetChangeCount();
    // The change count is shared by all textures: if 5 was stored and it now reads 6, every id is
    // read again, in place, whichever texture changed.
    if (changeCount != m_changeCount) {
        m_changeCount = changeCount;
        for (u32 i = m_texture.Count(); i-- > 0;)
            m_textureId[i] = IGrTextureGetId(m_texture[i]);
    }
    *count = m_textureId.Count();
    *ids = m_textureId.Ptr();
}

bool CIGrCollage::IsReady() {
    // Readiness latches: once all textures have been ready, they are not asked again. An empty
    // collage is ready at once.
    if (m_ready)
        return true;
    for (u32 i = 0; i < m_texture.Count(); ++i)
        if (!IGrTextureIsReady(m_texture[i]))
            return false;
    m_ready = 1;
    return true;
}

CIGrCollage* IGrCollageCreate(u32 count, CIGrTexture* const* texture) {
    ASSERTMSG(!count || texture, "!count || texture");
    for (u32 i = 0; i < count; ++i)
        ASSERTMSG(texture[i], "m_texture[layer]");
    if (!s_collageCacheReady) {
        s_collageCache.Init(LIST_LINK_OFFSET(CIGrCollage, m_link), 8);
        s_collageCacheReady = true;
    }
    // This key only borrows the caller's array for the lookup; the inserted collage is hashed by
    // its own key.
    const GrCollageKey key{count, texture};
    if (CIGrCollage* found = s_collageCache.Find(key))
        return found;
    auto* collage = new CIGrCollage(count, texture);
    s_collageCache.Insert(collage, collage->GetKey().GetHash());
    return collage;
}

void IGrCollageCacheDestroy() {
    if (s_collageCacheReady) {
        s_collageCache.Destroy();
        // Collages destroyed from here on skip the removal, and the next create sets the table up
        // afresh.
        s_collageCacheReady = false;
    }
}

void DdiCollageGetTextureIds(u32 collageId, u32* count, const u32** ids) {
    IGrIdObjectFromIdAs<CIGrCollage>(DDI_ID_COLLAGE, collageId)->GetTextureIds(count, ids);
}

// ---------------------------------------------------------------------------
// Constant tables

u32 GrConstantTableKey::GetHash() const {
    // The characters of all names in order; the names' ends count too, so
    // that {"ab", "c"} and {"a", "bc"} hash apart.
    TArray<char> all;
    for (u32 i = 0; i < count; ++i) {
        const u32 length = u32(std::strlen(name[i]));
        const u32 at = all.Count();
        // The extra byte keeps each terminator: "ab" fills bytes 0 to 2 and "c" starts at 3, 5
        // bytes in all.
        all.SetCount(at + length + 1);
        std::memcpy(all.Ptr() + at, name[i], length + 1);
    }
    return HashBytes(all.Ptr(), all.Count());
}

bool GrConstantTableKey::operator==(const GrConstantTableKey& other) const {
    if (count != other.count)
        return false;
    for (u32 i = 0; i < count; ++i)
        if (std::strcmp(name[i], other.name[i]) != 0)
            return false;
    return true;
}

CIGrConstantTable::CIGrConstantTable(u32 count, const char* const* name) {
    m_name.SetCount(count);
    for (u32 i = 0; i < count; ++i) {
        ASSERTMSG(name[i], "name[i]");
        m_name[i] = StrDup(name[i]);
    }
    // Taken after the array has its final size; the key then refers to the owned copies, not the
    // caller's strings.
    m_key = GrConstantTableKey{count, m_name.Ptr()};
}

CIGrConstantTable::~CIGrConstantTable() {
    // Removal comes before the names are freed because the key still points at them.
    if (s_constantTableCacheReady)
        s_constantTableCache.Remove(this);
    for (u32 i = 0; i < m_name.Count(); ++i)
        MemFree(m_name[i]);
}

CIGrConstantTable* IGrConstantTableCreate(u32 count, const char* const* name) {
    ASSERTMSG(!count || name, "!count || name");
    for (u32 i = 0; i < count; ++i)
        ASSERTMSG(name[i], "name[i]");
    if (!s_constantTableCacheReady) {
        s_constantTableCache.Init(LIST_LINK_OFFSET(CIGrConstantTable, m_link), 8);
        s_constantTableCacheReady = true;
    }
    const GrConstantTableKey key{count, name};
    if (CIGrConstantTable* found = s_constantTableCache.Find(key))
        return found;
    auto* table = new CIGrConstantTable(count, name);
    s_constantTableCache.Insert(table, table->GetKey().GetHash());
    return table;
}

void IGrConstantTableCacheDestroy() {
    if (s_constantTableCacheReady) {
        s_constantTableCache.Destroy();
        s_constantTableCacheReady = false;
    }
}
