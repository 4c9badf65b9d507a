// The texture debugger: a tool window of a device context that shows every
// Direct3D texture of the context as a grid of thumbnails (filtered, sorted,
// scrolled), a popup of a texture at full size, and a right-click menu that
// overwrites a texture with test patterns and undoes that from a
// system-memory backup. Opened and closed with Alt+T in the device window;
// the texture records keep it informed through the hooks below. Everything
// runs on the render thread.
#pragma once

#include <unordered_map>
#include <vector>

#include "Core/Basics/Types.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"

class CGdiSurface;
class CGdiFont;
typedef struct CPortMenuTag* PortMenu;

// Colour modes of a thumbnail.
constexpr u32 DX_TEXDBG_MODE_A = 0;     // alpha as grey
constexpr u32 DX_TEXDBG_MODE_ARGB = 1;  // colour over magenta by alpha
constexpr u32 DX_TEXDBG_MODE_RGB = 2;   // colour, alpha ignored
// Filters of the listing.
constexpr u32 DX_TEXDBG_FILTER_TEXTURES = 0;
constexpr u32 DX_TEXDBG_FILTER_ACTIVE = 1;
constexpr u32 DX_TEXDBG_FILTER_CUBEMAPS = 2;
constexpr u32 DX_TEXDBG_FILTER_RENDER_TARGETS = 3;
// Orders of the listing.
constexpr u32 DX_TEXDBG_SORT_CREATION = 0;
constexpr u32 DX_TEXDBG_SORT_SIZE = 1;
// Fill patterns; the fill menu's ids are the pattern + 1, Undo Fill is 7.
constexpr u32 DX_TEXDBG_FILL_PATTERNS = 6;
constexpr u32 DX_TEXDBG_FILL_UNDO = 7;

// The thumbnail edge in pixels shared by every debugger: 32, 64, 128 or 256.
extern u32 Dx9TexDbgThumbnailSize;

// One listed texture.
class CDxTexDbgEntry {
public:
    // Reads the level-0 description and the size and takes the next creation
    // number. The entry takes no reference on the texture.
    explicit CDxTexDbgEntry(ID9BaseTexture* texture);
    // Deletes the thumbnail and releases the backup.
    ~CDxTexDbgEntry();
    CDxTexDbgEntry(const CDxTexDbgEntry&) = delete;
    CDxTexDbgEntry& operator=(const CDxTexDbgEntry&) = delete;

    ID9BaseTexture* GetValue() const { return m_texture; }
    u32 GetType() const { return m_type; }
    bool IsRenderTarget() const { return (m_desc.usage & D9USAGE_RENDERTARGET) != 0; }
    bool IsCube() const { return m_type == D9RTYPE_CUBETEXTURE; }
    const D9SurfaceDesc& Desc() const { return m_desc; }
    u32 Size() const { return m_size; }
    u32 Creation() const { return m_creation; }
    u32 LastUsed() const { return m_lastUsed; }
    void SetLastUsed(u32 frame) { m_lastUsed = frame; }
    bool HasBackup() const { return m_backup != nullptr; }
    bool HasThumbnail() const { return m_thumbnail != nullptr; }
    u32 ThumbnailMode() const { return m_thumbnailMode; }

    // A 32-bit top-down bitmap of level 0 in the colour mode at the size, or
    // null for a texture that cannot be shown. With cache the entry keeps it
    // (until the mode changes, an update, a fill or Invalidate) and owns it;
    // without, the caller deletes it.
    CGdiSurface* GetBitmap(u32 mode, u32 width, u32 height, bool cache);
    void DropThumbnail();
    // Overwrites every level with a pattern (nothing for a render target, a
    // texture that is not 2D, or when no backup can be made).
    void Fill(u32 pattern);
    // Restores the contents from before the first fill and drops the backup.
    void UndoFill();
    // Makes the backup when there is none; false when it cannot.
    bool MakeBackup();

private:
    ID9BaseTexture* m_texture;
    ID9Texture* m_backup = nullptr;
    CGdiSurface* m_thumbnail = nullptr;
    u32 m_thumbnailMode = DX_TEXDBG_MODE_ARGB;
    u32 m_size = 0;
    u32 m_type = 0;
    D9SurfaceDesc m_desc = {};
    u32 m_creation = 0;
    u32 m_lastUsed = 0;
};

// Bytes of a whole texture: the levels' bytes (times 6 for a cube).
u32 Dx9TexDbgTextureBytes(ID9BaseTexture* texture);
// Copies every level of a 2D texture into another of the same shape.
bool Dx9TexDbgCopyLevels(ID9Texture* source, ID9Texture* dest);
// The image library's pixel format of a Direct3D format for thumbnails, or
// GR_FORMATS (28) when such textures are not shown.
u32 Dx9TexDbgSourceFormat(u32 d9Format);
// The name the popup's title gives a Direct3D format ("" when none).
const char* Dx9TexDbgFormatName(u32 d9Format);
// One thumbnail pixel (0xAARRGGBB in, the bitmap's word out) in a colour mode.
u32 Dx9TexDbgShade(u32 argb, u32 mode);
// Writes a fill pattern into rows of a locked level of a format.
void Dx9TexDbgFillRows(u8* bits, i32 pitch, u32 rows, u32 rowBytes, u32 d9Format, u32 pattern);
// The fill menu of a texture: ids in order (at most 8) and their texts.
u32 Dx9TexDbgFillMenuItems(const CDxTexDbgEntry& entry, u32 ids[8]);
const wchar* Dx9TexDbgFillMenuText(u32 id);

// The listing: the entries the filter passes, in the order of the sort.
void Dx9TexDbgList(const std::vector<CDxTexDbgEntry*>& entries, u32 filter, u32 sort, u32 frame,
                   std::vector<CDxTexDbgEntry*>* out);
// The grid: columns of a pane width; the cell of listed texture i; the index
// under a pane point (-1 for none).
u32 Dx9TexDbgColumns(i32 paneWidth, u32 thumbSize);
PortPoint Dx9TexDbgCellOrigin(u32 index, u32 columns, u32 thumbSize, i32 scroll);
i32 Dx9TexDbgHitTest(i32 x, i32 y, i32 scroll, u32 columns, u32 thumbSize, u32 count);
// The scroll range's maximum of a listing, and a position held inside it.
i32 Dx9TexDbgScrollMaximum(u32 count, u32 columns, u32 thumbSize);
i32 Dx9TexDbgClampScroll(i32 position, i32 maximum, i32 page);

// The scroll state of the pane (the window layer draws no scroll bars: the
// pane draws its own at its right edge while the range exceeds the page).
struct DxTexDbgScroll {
    i32 min = 0, max = 0;
    i32 page = 0;
    i32 pos = 0;
};

class CDxTexDbg;

// The thumbnail pane.
class CDxTexDbgView {
public:
    u32 colorMode = DX_TEXDBG_MODE_ARGB;
    i32 width = 0, height = 0;
    u32 filter = DX_TEXDBG_FILTER_TEXTURES;
    CGdiFont* font = nullptr;
    bool showLabels = false;
    DxTexDbgScroll scroll;
    u32 sort = DX_TEXDBG_SORT_SIZE;
    PortWnd mainWindow = nullptr;
    CDxTexDbg* list = nullptr;
    PortWnd window = nullptr;

    // The listed textures in the current filter and order.
    void Collect(std::vector<CDxTexDbgEntry*>* out) const;
    // Invalidates the pane (painted by the next WM_PAINT) and recomputes the
    // scroll range.
    void Repaint();
    void UpdateScroll();
    // A WM_VSCROLL request.
    void Scroll(u32 request, i32 thumb);
    // Paints the pane's rectangle into its image and shows it.
    void Paint();
    // The listed texture under a pane point, or null.
    CDxTexDbgEntry* HitTest(i32 x, i32 y) const;
    // Opens the popup of the texture under a pane point.
    void ShowPopup(i32 x, i32 y);
    // The right-click menu at a pane point; Apply does what its choice says.
    void ShowFillMenu(i32 x, i32 y);
    void ApplyFill(CDxTexDbgEntry* entry, u32 id);

    // The pane's image as last painted (tests read it back).
    const CGdiSurface* Image() const { return m_image; }
    ~CDxTexDbgView();

private:
    void PaintScrollBar();
    bool ScrollBarShown() const { return scroll.max > scroll.page; }
    friend PortLParam Dx9TexDbgPaneProc(PortWnd, u32, PortWParam, PortLParam);
    CGdiSurface* m_image = nullptr;
    bool m_paintPosted = false;
    i32 m_dragOffset = -1;  // the pointer's offset in the thumb while dragging it
};

// The debugger of one device context.
class CDxTexDbg {
public:
    i32 clientWidth = 423, clientHeight = 600;
    CGdiFont* font = nullptr;
    PortMenu viewMenu = nullptr;
    PortMenu colorMenu = nullptr, filterMenu = nullptr, sortMenu = nullptr, sizeMenu = nullptr;
    u32 frame = 0;
    std::unordered_map<ID9BaseTexture*, CDxTexDbgEntry*> table;
    CDxTexDbgView view;
    PortWnd mainWindow = nullptr;

    // A main-window command (the menu ids).
    void Command(u32 id);
    void Entries(std::vector<CDxTexDbgEntry*>* out) const;
    CDxTexDbgEntry* Find(ID9BaseTexture* texture) const;
};

// Hooks of the texture records and the frame.
CDxTexDbg* Dx9TexDbgCreate(PortWnd owner);
void Dx9TexDbgDestroy(CDxTexDbg* debugger);
bool Dx9TexDbgIsOpen(const CDxTexDbg* debugger);
void Dx9TexDbgNextFrame(CDxTexDbg* debugger);
void Dx9TexDbgAddTexture(CDxTexDbg* debugger, ID9BaseTexture* texture);
void Dx9TexDbgUseTexture(CDxTexDbg* debugger, ID9BaseTexture* texture);
void Dx9TexDbgInvalidate(CDxTexDbg* debugger, ID9BaseTexture* texture);
void Dx9TexDbgReleaseTexture(CDxTexDbg* debugger, ID9BaseTexture* texture);

// The height of the menu bar at the top of the main window's client area.
constexpr i32 DX_TEXDBG_MENU_BAR = 20;
// The width of the pane's scroll bar.
constexpr i32 DX_TEXDBG_SCROLL_BAR = 16;
