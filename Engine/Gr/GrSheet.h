// Texture sheets: one modifiable 2D texture whose area is handed out in
// rectangles by a two-way split tree, so that many small images (glyph pages)
// are drawn from one texture. Each rectangle is either a texture of its own
// (a CIGrTexture on the sheet's data that gives its rectangle back when it is
// destroyed) or an entry the caller gives back.
#pragma once

#include "Core/Collections/Array.h"
#include "Core/Collections/List.h"
#include "Engine/Gr/GrTex2d.h"
#include "Services/TempHeap/TempHeap.h"

typedef HHandle HGrTextureSheet;

// The rectangle packer.
class CIGrRectangleSheet {
public:
    struct Node {
        static constexpr u32 GUARD_VALUE = 0xC4EE1C4Eu;
        u32    guardValue;
        Node*  parent;
        Node*  child[2];
        bool   used;
        Rect4u rect;  // x1, y1 exclusive
    };

    CIGrRectangleSheet() = default;
    ~CIGrRectangleSheet() { Destroy(); }
    CIGrRectangleSheet(const CIGrRectangleSheet&) = delete;
    CIGrRectangleSheet& operator=(const CIGrRectangleSheet&) = delete;

    void  Init(Coord2u dims);
    void  Destroy();
    // A free leaf of exactly w x h, or null when none fits.
    Node* Alloc(u32 w, u32 h);
    void  Free(Node* node);

    u32   FreeTexels() const { return m_freeTexels; }
    const Node* Root() const { return m_root; }

private:
    Node* NewNode(Node* parent, const Rect4u& rect);
    void  FreeNode(Node* node);
    void  FreeTree(Node* node);
    Node* Search(Node* node, u32 w, u32 h);

    u32        m_totalTexels = 0;
    u32        m_freeTexels = 0;
    Node*      m_root = nullptr;
    CBlockPool m_pool{};
    bool       m_poolReady = false;
};

class CIGrTextureSheet;

struct GrTextureSheetEntry {
    TLink<GrTextureSheetEntry> link;
    CIGrRectangleSheet::Node*  node = nullptr;
    CIGrTextureSheet*          sheet = nullptr;  // null once the sheet is gone
};

class CIGrTextureSheet : public CRefObject {
public:
    CIGrTextureSheet(Coord2u dims, EGrFormat format, u32 flags);
    ~CIGrTextureSheet() override;

    TList<GrTextureSheetEntry>   m_entries{LIST_LINK_OFFSET(GrTextureSheetEntry, link)};
    u32                          m_flags;
    EGrFormat                    m_format;
    CIGrRectangleSheet           m_packer;
    TArray<GrTextureSheetEntry*> m_freeEntries;
    CIGrTexture*                 m_texture = nullptr;
    Coord2u                      m_dims;
};

CIGrTextureSheet* IGrTextureSheetCreate(Coord2u dims, EGrFormat format, u32 flags);
CIGrTexture*      IGrTextureSheetGetTexture(CIGrTextureSheet* sheet);
CIGrTexture*      IGrTextureSheetAllocRect(CIGrTextureSheet* sheet, Coord2u dims, Rect4u* rect);
CIGrTexture*      IGrTextureSheetAllocRectWithBits(CIGrTextureSheet* sheet, Coord2u rectDims, const byte* const* bits,
                                                   EGrFormat format, Coord2u imageDims, u32 levels, Rect4u* rect);
CIGrTexture*      IGrTextureSheetAllocRectShared(CIGrTextureSheet* sheet, Coord2u rectDims, const byte* const* bits,
                                                 EGrFormat format, Coord2u imageDims, u32 levels, Rect4u* rect,
                                                 GrTextureSheetEntry** entry);
void              IGrTextureSheetFreeRect(GrTextureSheetEntry* entry);

HGrTextureSheet GrTextureSheetCreate(Coord2u dims);
HGrTextureSheet GrTextureSheetCreateEx(Coord2u dims, u32 flags);
HGrTexture      GrTextureSheetAllocRect(HGrTextureSheet sheet, Coord2u dims, Rect4u* rect);
HGrTexture      GrTextureSheetGetTexture(HGrTextureSheet sheet);
bool            GrTextureSheetIsFull(HGrTextureSheet sheet);
