// Texture sheets and the rectangle packer.
#include "Engine/Gr/GrSheet.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Engine/Gr/Img/ImgBlt.h"
#include "Engine/Gr/Img/ImgCalc.h"

// ---------------------------------------------------------------------------
// The packer
// ---------------------------------------------------------------------------

static u32 Width(const CIGrRectangleSheet::Node* n) { return n->rect.x1 - n->rect.x0; }
static u32 Height(const CIGrRectangleSheet::Node* n) { return n->rect.y1 - n->rect.y0; }

// Destroying first lets the packer be initialised again. The tree starts as one free leaf covering
// the whole sheet, and later nodes come from cutting it.
void CIGrRectangleSheet::Init(Coord2u dims) {
    Destroy();
    m_pool.Init();
    m_poolReady = true;
    m_totalTexels = dims.x * dims.y;
    m_freeTexels = m_totalTexels;
    m_root = NewNode(nullptr, Rect4u{0, 0, dims.x, dims.y});
}

// The ready flag makes a second call do nothing, which matters because ~CIGrTextureSheet calls
// this and the packer's own destructor then calls it again.
void CIGrRectangleSheet::Destroy() {
    if (!m_poolReady)
        return;
    if (m_root)
        FreeTree(m_root);
    m_root = nullptr;
    m_pool.Destroy(sizeof(Node));
    m_poolReady = false;
}

CIGrRectangleSheet::Node* CIGrRectangleSheet::NewNode(Node* parent, const Rect4u& rect) {
    auto* node = static_cast<Node*>(m_pool.Alloc(sizeof(Node), "CIGrRectangleSheet::Node"));
    node->guardValue = Node::GUARD_VALUE;
    node->parent = parent;
    node->child[0] = node->child[1] = nullptr;
    node->used = false;
    node->rect = rect;
    return node;
}

void CIGrRectangleSheet::FreeNode(Node* node) {
    // With the guard cleared, a stale pointer to this node no longer carries the value that Search
    // and Free assert.
    node->guardValue = 0;
    m_pool.Free(node, sizeof(Node));
}

void CIGrRectangleSheet::FreeTree(Node* node) {
    // Children are set and cleared in pairs, so testing the first is enough. They go before their
    // parent, while its pointers to them can still be read.
    if (node->child[0]) {
        FreeTree(node->child[0]);
        FreeTree(node->child[1]);
    }
    FreeNode(node);
}

// Searches depth first for a free leaf that holds w x h and cuts it down to exactly that size. In
// an empty 256x256 sheet, a 64x32 request cuts a 256x32 strip off the top, then cuts 64x32 off the
// strip's left end and marks it used. The 192x32 and 256x224 remainders stay as free leaves.
CIGrRectangleSheet::Node* CIGrRectangleSheet::Search(Node* node, u32 w, u32 h) {
    ASSERTMSG(node->guardValue == Node::GUARD_VALUE, "node->guardValue == Node::GUARD_VALUE");
    if (node->child[0]) {
        ASSERTMSG(node->child[1], "node->child[1]");
        // A first child of exactly the requested height is tried first, so rectangles of equal
        // height fill up an existing strip. Otherwise the second child goes first, which keeps odd
        // heights out of that strip while there is room elsewhere.
        const u32 first = h == Height(node->child[0]) ? 0 : 1;
        if (Node* found = Search(node->child[first], w, h))
            return found;
        return Search(node->child[1 - first], w, h);
    }
    if (node->used || Width(node) < w || Height(node) < h)
        return nullptr;
    if (Width(node) == w && Height(node) == h) {
        node->used = true;
        return node;
    }
    const Rect4u r = node->rect;
    const bool leftChild = node->parent && node->parent->child[0] == node;
    // The exact fit was handled above, so neither cut leaves an empty half. A leaf of the right
    // height is cut by width and one of the right width by height. If both are too large, a first
    // child is cut by width and any other leaf by height: 64x16 in a free 256x32 strip makes a
    // 64x32 column first, then halves it.
    if (h == Height(node) || (leftChild && w != Width(node))) {
        node->child[0] = NewNode(node, Rect4u{r.x0, r.y0, r.x0 + w, r.y1});
        node->child[1] = NewNode(node, Rect4u{r.x0 + w, r.y0, r.x1, r.y1});
    } else {
        node->child[0] = NewNode(node, Rect4u{r.x0, r.y0, r.x1, r.y0 + h});
        node->child[1] = NewNode(node, Rect4u{r.x0, r.y0 + h, r.x1, r.y1});
    }
    // The first half now matches the request in one dimension, so at most one more cut follows and
    // this search succeeds. A failed search therefore leaves no cuts behind.
    return Search(node->child[0], w, h);
}

CIGrRectangleSheet::Node* CIGrRectangleSheet::Alloc(u32 w, u32 h) {
    // The product is taken in 64 bits so that large dimensions cannot wrap and pass the test.
    // Enough free texels is necessary but not sufficient, since they may be scattered over several
    // leaves.
    if (!m_root || !w || !h || u64(w) * h > m_freeTexels)
        return nullptr;
    Node* node = Search(m_root, w, h);
    if (node)
        m_freeTexels -= w * h;
    return node;
}

// Gives a leaf back and merges upwards. The node itself may be returned to the pool here, so the
// caller must drop its pointer.
void CIGrRectangleSheet::Free(Node* node) {
    ASSERTMSG(node->guardValue == Node::GUARD_VALUE, "node->guardValue == Node::GUARD_VALUE");
    ASSERTMSG(!node->child[0] && !node->child[1], "!node->child[0] && !node->child[1]");
    if (node->used) {
        m_freeTexels += Width(node) * Height(node);
        ASSERTMSG(m_freeTexels <= m_totalTexels, "m_freeTexels <= rootWidth * rootHeight");
        node->used = false;
    }
    // While both halves of a parent are free leaves they are removed and the parent becomes a free
    // leaf again. A used or divided sibling stops the climb. Freeing the last rectangle thus
    // restores the single root leaf, and large requests fit again.
    while (Node* parent = node->parent) {
        Node* a = parent->child[0];
        Node* b = parent->child[1];
        if (a->child[0] || b->child[0] || a->used || b->used)
            break;
        FreeNode(a);
        FreeNode(b);
        parent->child[0] = parent->child[1] = nullptr;
        node = parent;
    }
}

// ---------------------------------------------------------------------------
// Sheets
// ---------------------------------------------------------------------------

CIGrTextureSheet::CIGrTextureSheet(Coord2u dims, EGrFormat format, u32 flags)
    : m_flags(flags), m_format(format), m_dims(dims) {
    m_packer.Init(dims);
}

CIGrTextureSheet::~CIGrTextureSheet() {
    if (m_texture)
        m_texture->Release();
    for (u32 i = 0; i < m_freeEntries.Count(); ++i)
        delete m_freeEntries[i];
    // Rectangle textures outlive the sheet and free their entries themselves.
    while (GrTextureSheetEntry* entry = m_entries.Head()) {
        m_entries.Unlink(entry);
        // A null sheet tells IGrTextureSheetFreeRect to delete the entry instead of reaching into
        // the packer, whose nodes are about to go.
        entry->sheet = nullptr;
        entry->node = nullptr;
    }
    m_packer.Destroy();
}

CIGrTextureSheet* IGrTextureSheetCreate(Coord2u dims, EGrFormat format, u32 flags) {
    return new CIGrTextureSheet(dims, format, flags);
}

// Creates the texture on first use, without image data. The reference added here belongs to the
// sheet and is dropped in its destructor; the caller gets none of its own.
CIGrTexture* IGrTextureSheetGetTexture(CIGrTextureSheet* sheet) {
    if (!sheet->m_texture) {
        auto* data = new CIGrTexture2dData(sheet->m_flags | GR_TEXTURE_ENABLE_MODIFICATION);
        data->SetBits(nullptr, sheet->m_format, sheet->m_dims, 0, 0, false, nullptr);
        sheet->m_texture = IGrTextureAlloc(data, false);
        sheet->m_texture->AddRef();
    }
    return sheet->m_texture;
}

static void FreeRectCallback(CIGrTexture*, void* parameter) {
    IGrTextureSheetFreeRect(static_cast<GrTextureSheetEntry*>(parameter));
}

// Reserves the rectangle before anything else, so a full sheet returns null with rect unwritten
// and no texture created. RectTexture and CopyIntoRect read m_texture directly and rely on the
// call made here.
static GrTextureSheetEntry* AllocEntry(CIGrTextureSheet* sheet, Coord2u dims, Rect4u* rect) {
    ASSERTMSG(rect, "rect");
    CIGrRectangleSheet::Node* node = sheet->m_packer.Alloc(dims.x, dims.y);
    if (!node)
        return nullptr;
    *rect = node->rect;
    IGrTextureSheetGetTexture(sheet);
    GrTextureSheetEntry* entry =
        sheet->m_freeEntries.Count() ? sheet->m_freeEntries.Pop() : new GrTextureSheetEntry;
    entry->node = node;
    entry->sheet = sheet;
    sheet->m_entries.LinkTail(entry);
    return entry;
}

// The new texture shares the sheet's data, so it covers the whole sheet and the caller needs the
// rect to find its part. The release callback carries the entry back to the packer.
static CIGrTexture* RectTexture(CIGrTextureSheet* sheet, GrTextureSheetEntry* entry) {
    CIGrTexture* texture = IGrTextureAlloc(sheet->m_texture->m_data, false);
    IGrTextureSetReleaseCallback(texture, FreeRectCallback, entry);
    return texture;
}

// Copies the top left rectDims of the image into the rectangle, converting from the image's format
// to the sheet's.
static void CopyIntoRect(CIGrTextureSheet* sheet, const Rect4u& rect, Coord2u rectDims, const byte* const* bits,
                         EGrFormat format, Coord2u imageDims, u32 levels) {
    ASSERTMSG(rectDims.x <= imageDims.x && rectDims.y <= imageDims.y, "dataDims.x <= dims.x && dataDims.y <= dims.y");
    auto* data = static_cast<CIGrTexture2dData*>(sheet->m_texture->m_data);
    if (data->m_flags & GR_TEXTURE_DISABLE_MIP_MAPPING)
        ASSERTMSG(levels == 1, "!mipLevels || levels == 1");
    ASSERTMSG(data->m_ready, "m_ready");
    bool created = false;
    // The sheet's memory is allocated at the first copy and zeroed, so that areas not yet written
    // hold zeros rather than leftovers.
    if (!data->m_bits) {
        data->m_bits = ImgMemAlloc(EGrFormat(data->m_format), data->m_dims, data->m_levels, nullptr);
        ASSERTMSG(data->m_bits, "m_bits");
        for (u32 l = 0; l < data->m_levels; ++l)
            MemZero(data->m_bits[l], size_t(ImgCalcFormatLevelSize(EGrFormat(data->m_format), data->m_dims, l)));
        created = true;
    }
    // Levels missing on either side are skipped: a one-level image on a sheet with several levels
    // writes level 0 and leaves the others as they were.
    const u32 n = levels < data->m_levels ? levels : data->m_levels;
    u32 passes = 1;
    ImgBltRect(data->m_bits, nullptr, EGrFormat(data->m_format), Coord2u{rect.x0, rect.y0}, data->m_dims, nullptr,
               bits, nullptr, format, Rect4u{0, 0, rectDims.x, rectDims.y}, imageDims, nullptr, n, 0, &passes);
    if (passes > 1)
        ImgBltWarnNoBlitter(__FILE__, __LINE__, u"ProcessBlt()", EGrFormat(data->m_format), format, 0);
    // A fresh allocation concerns the whole image, not just this rectangle, so the narrower
    // rectangle notice is kept for later copies.
    if (created)
        data->NotifyRelease();
    else
        data->NotifyChangedRect(Rect4u{rect.x0, rect.y0, rect.x0 + rectDims.x, rect.y0 + rectDims.y});
}

CIGrTexture* IGrTextureSheetAllocRect(CIGrTextureSheet* sheet, Coord2u dims, Rect4u* rect) {
    GrTextureSheetEntry* entry = AllocEntry(sheet, dims, rect);
    return entry ? RectTexture(sheet, entry) : nullptr;
}

CIGrTexture* IGrTextureSheetAllocRectWithBits(CIGrTextureSheet* sheet, Coord2u rectDims, const byte* const* bits,
                                              EGrFormat format, Coord2u imageDims, u32 levels, Rect4u* rect) {
    GrTextureSheetEntry* entry = AllocEntry(sheet, rectDims, rect);
    if (!entry)
        return nullptr;
    CopyIntoRect(sheet, *rect, rectDims, bits, format, imageDims, levels);
    CIGrTexture* texture = RectTexture(sheet, entry);
    // The caller receives a reference here, unlike with IGrTextureSheetAllocRect, which adds none.
    texture->AddRef();
    return texture;
}

// Hands out the sheet's own texture with an added reference. No release callback is tied to the
// rectangle, so releasing the texture does not free it; the entry must go to
// IGrTextureSheetFreeRect. On failure entryOut is left unwritten.
CIGrTexture* IGrTextureSheetAllocRectShared(CIGrTextureSheet* sheet, Coord2u rectDims, const byte* const* bits,
                                            EGrFormat format, Coord2u imageDims, u32 levels, Rect4u* rect,
                                            GrTextureSheetEntry** entryOut) {
    GrTextureSheetEntry* entry = AllocEntry(sheet, rectDims, rect);
    if (!entry)
        return nullptr;
    CopyIntoRect(sheet, *rect, rectDims, bits, format, imageDims, levels);
    *entryOut = entry;
    sheet->m_texture->AddRef();
    return sheet->m_texture;
}

// With a live sheet the rectangle returns to the packer and the entry is kept for AllocEntry to
// reuse. Once the sheet is gone the entry has no other owner and is deleted.
void IGrTextureSheetFreeRect(GrTextureSheetEntry* entry) {
    entry->link.Unlink();
    if (CIGrTextureSheet* sheet = entry->sheet) {
        sheet->m_packer.Free(entry->node);
        entry->node = nullptr;
        sheet->m_freeEntries.Add(entry);
    } else {
        delete entry;
    }
}

static CIGrTextureSheet* SheetFromHandle(HGrTextureSheet handle) {
    auto* sheet = static_cast<CIGrTextureSheet*>(HandleGet(handle, HANDLE_KEY_TEXTURE_SHEET));
    ASSERTMSG(sheet, "ptr");
    return sheet;
}

HGrTextureSheet GrTextureSheetCreateEx(Coord2u dims, u32 flags) {
    return HandleCreate(IGrTextureSheetCreate(dims, GR_FORMAT_ARGB_8888, flags), "HGrTextureSheet",
                        HANDLE_KEY_TEXTURE_SHEET, nullptr, nullptr);
}

HGrTextureSheet GrTextureSheetCreate(Coord2u dims) {
    return GrTextureSheetCreateEx(dims, DDI_TEXTURE_RENDER_TARGET | GR_TEXTURE_FORCE_MIP_LEVELS | GR_TEXTURE_NO_LOD);
}

// Returns null when no leaf can hold the rectangle, which can happen before GrTextureSheetIsFull
// reports true.
HGrTexture GrTextureSheetAllocRect(HGrTextureSheet handle, Coord2u dims, Rect4u* rect) {
    ASSERTMSG(rect, "p");
    CIGrTexture* texture = IGrTextureSheetAllocRect(SheetFromHandle(handle), dims, rect);
    return texture ? IGrTextureMakeHandle(texture) : nullptr;
}

HGrTexture GrTextureSheetGetTexture(HGrTextureSheet handle) {
    return IGrTextureMakeHandle(IGrTextureSheetGetTexture(SheetFromHandle(handle)));
}

// Full means that not one texel is free. Two separate 8x8 holes leave 128 texels, so this is false
// although a 16x8 request fails.
bool GrTextureSheetIsFull(HGrTextureSheet handle) { return !SheetFromHandle(handle)->m_packer.FreeTexels(); }
