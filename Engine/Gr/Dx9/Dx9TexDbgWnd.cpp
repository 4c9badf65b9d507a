// The texture debugger's windows: the main window with its View menu (drawn
// as a menu bar at the top of its client area: the window layer has no menu
// bars of its own), the thumbnail pane with its scroll bar, the popup of a
// texture at full size and the fill menu; and the hooks the texture records
// call.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "Core/Basics/Str.h"
#include "Engine/Gr/Dx9/Dx9TexDbg.h"
#include "Port/Gdi/Gdi.h"
#include "Port/Gdi/GdiText.h"
#include "Port/Window/Messages.h"
#include "Port/Window/Tools/Menu.h"

namespace {

const wchar kMainClass[] = u"Zentorix_TexDbg_Class";
const wchar kPaneClass[] = u"Zentorix_TexView_Class";
const wchar kPopupClass[] = u"Zentorix_TexDbg_Popup";

constexpr GdiColor kPaneGrey = GdiRgb(128, 128, 128);
constexpr GdiColor kFace = GdiRgb(240, 240, 240);
constexpr GdiColor kBarTrack = GdiRgb(224, 224, 224);
constexpr GdiColor kBarThumb = GdiRgb(160, 160, 160);
constexpr GdiColor kBarArrow = GdiRgb(200, 200, 200);

// Hands the debugger to MainProc while PortWindowCreate runs: WM_CREATE arrives before the window
// has user data. It is non-null only around that one call in Dx9TexDbgCreate.
CDxTexDbg* s_creating = nullptr;

// The ids are unique across all the menus because CDxTexDbg::Command receives nothing but the
// number. Several of its cases compute from the id, so renumbering the tables means changing
// Command, the CheckOnly ranges and the size mapping in Dx9TexDbgCreate too.
struct MenuItem {
    u32 id;
    const wchar* text;
    u32 flags;  // bit 0: ticked at creation
};
const MenuItem kViewItems[] = {{14, u"Show &labels", 0}, {15, u"&Update", 0}};
const MenuItem kColorItems[] = {{1, u"A", 0}, {2, u"ARGB", 1}, {3, u"RGB", 0}};
const MenuItem kFilterItems[] = {{6, u"&Textures", 1}, {4, u"&Active textures", 0}, {5, u"&Cubemaps", 0},
                                 {7, u"&Render targets", 0}};
const MenuItem kSortItems[] = {{8, u"&Creation", 0}, {9, u"&Size", 1}};
// Consecutive ids double the edge: Command computes 32 << (id - 10), so 10 gives 32 and 13 gives
// 256.
const MenuItem kSizeItems[] = {{10, u"M&ini", 0}, {11, u"&Small", 1}, {12, u"&Medium", 0}, {13, u"&Large", 0}};

// N is deduced from the table, so adding a row needs no separate count. Returns null when the menu
// cannot be created.
template <size_t N>
PortMenu BuildMenu(const MenuItem (&items)[N]) {
    PortMenu menu = PortMenuCreatePopup();
    if (!menu)
        return nullptr;
    for (const MenuItem& item : items)
        PortMenuAppend(menu, MF_STRING | ((item.flags & 1) ? MF_CHECKED : 0), item.id, item.text);
    return menu;
}

// Inserts at position 0, so a later call lands above an earlier one: callers add the submenus in
// reverse of the order shown.
void InsertSubmenu(PortMenu menu, PortMenu sub, const wchar* text) {
    PortMenuItemInfo info = {};
    info.mask = MIIM_SUBMENU | MIIM_STRING | MIIM_ID;
    info.type = MFT_STRING;
    info.subMenu = sub;
    info.text = text;
    PortMenuInsertItem(menu, 0, &info);
}

// Ticks one item of a group of command ids and clears the others.
void CheckOnly(PortMenu menu, u32 first, u32 last, u32 id) {
    for (u32 i = first; i <= last; ++i)
        PortMenuCheckItem(menu, i, MF_BYCOMMAND | (i == id ? MF_CHECKED : MF_UNCHECKED));
}

// The entries and their backups stay; only the cached bitmaps go. The next Paint asks GetBitmap
// for new ones in the current mode and size.
void DropThumbnails(CDxTexDbg* debugger) {
    for (auto& [texture, entry] : debugger->table)
        entry->DropThumbnail();
}

std::u16string Widen(const char* text) {
    // The buffer holds 256 units including the terminator. The callers here format into arrays of
    // at most 128 bytes, so their text fits.
    wchar buffer[256];
    StrUtf8ToWide(buffer, text, 256, STR_UTF_REPLACE);
    return std::u16string(buffer);
}

// --- the menu bar ----------------------------------------------------------

const wchar kBarText[] = u"View";
constexpr i32 kBarItemWidth = 48;

// Draws the bar off screen and presents it in one step, so no half-drawn bar is seen. Without a
// font the bar is still shown, as a plain strip.
void PaintMenuBar(CDxTexDbg* debugger) {
    PortRect rc;
    if (!debugger->mainWindow || !PortWindowGetClientRect(debugger->mainWindow, &rc) || rc.right <= 0)
        return;
    std::unique_ptr<CGdiSurface> bar(CGdiSurface::Create(rc.right, DX_TEXDBG_MENU_BAR));
    if (!bar)
        return;
    CGdiDc dc(bar.get());
    dc.FillRect({0, 0, rc.right, DX_TEXDBG_MENU_BAR}, kFace);
    if (debugger->font) {
        dc.SelectFont(debugger->font);
        dc.SetBkTransparent(true);
        // Centres the text vertically: a font 14 pixels high in the bar of 20 starts at y = 3.
        GdiTextOut(dc, 8, (DX_TEXDBG_MENU_BAR - debugger->font->Height()) / 2, kBarText, 4);
        // The access key, underlined as a menu bar shows it.
        const i32 w = debugger->font->TextExtent(kBarText, 1).cx;
        dc.FillRect({8, DX_TEXDBG_MENU_BAR - 4, 8 + w, DX_TEXDBG_MENU_BAR - 3}, GdiRgb(0, 0, 0));
    }
    PortWindowPresentPixels(debugger->mainWindow, 0, 0, rc.right, DX_TEXDBG_MENU_BAR, bar->Pixels(), rc.right);
}

// Opens the menu at the bottom left of the bar. TPM_RETURNCMD makes the tracking call return the
// chosen id instead of sending WM_COMMAND, so Command is called directly; 0 means nothing was
// picked.
void OpenViewMenu(CDxTexDbg* debugger) {
    if (!debugger->viewMenu || !debugger->mainWindow)
        return;
    PortPoint pt = {0, DX_TEXDBG_MENU_BAR};
    PortWindowClientToScreen(debugger->mainWindow, &pt);
    const i32 id = PortMenuTrackPopup(debugger->viewMenu, TPM_RETURNCMD, pt.x, pt.y, debugger->mainWindow);
    if (id > 0)
        debugger->Command(u32(id));
}

// --- window procedures -----------------------------------------------------

PortLParam MainProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    auto* debugger = static_cast<CDxTexDbg*>(PortWindowGetUserData(window));
    // The first message that can bind window and debugger. Storing mainWindow here lets messages
    // that arrive before PortWindowCreate returns find a complete pair.
    if (message == WM_CREATE && s_creating) {
        debugger = s_creating;
        debugger->mainWindow = window;
        PortWindowSetUserData(window, debugger);
        return 0;
    }
    if (!debugger)
        return PortWindowDefProc(window, message, wParam, lParam);
    switch (message) {
        case WM_DESTROY:
            // Closing the window does not delete the debugger: the table and the hooks go on
            // working, and Dx9TexDbgIsOpen reports false from here on. The pane clears view.window
            // in its own WM_DESTROY, while view.mainWindow is cleared here so that nothing sets a
            // title or opens a popup on a dead window.
            debugger->mainWindow = nullptr;
            if (debugger->view.window)
                PortWindowDestroy(debugger->view.window);
            debugger->view.mainWindow = nullptr;
            PortWindowSetUserData(window, nullptr);
            return 0;
        case WM_SIZE: {
            // The pane gets what the menu bar leaves: a client height of 600 gives 580, and a
            // window lower than the bar gives 0 rather than a negative height.
            const i32 w = PortLParamX(lParam), h = std::max(0, PortLParamY(lParam) - DX_TEXDBG_MENU_BAR);
            // The new size is stored before UpdateScroll, which takes the column count from
            // view.width and the page from view.height.
            debugger->clientWidth = debugger->view.width = w;
            debugger->clientHeight = debugger->view.height = h;
            if (debugger->view.window)
                PortWindowMove(debugger->view.window, 0, DX_TEXDBG_MENU_BAR, w, h);
            debugger->view.UpdateScroll();
            PaintMenuBar(debugger);
            return 0;
        }
        case WM_PAINT: PaintMenuBar(debugger); return 0;
        case WM_COMMAND: debugger->Command(PortLoWord(wParam)); return 0;
        case WM_LBUTTONDOWN:
        case WM_LBUTTONDBLCLK:  // a second click on the bar soon after the first
            // Only the "View" item at the left of the bar reacts; a click on the rest of the bar
            // does nothing.
            if (PortLParamY(lParam) < DX_TEXDBG_MENU_BAR && PortLParamX(lParam) < kBarItemWidth)
                OpenViewMenu(debugger);
            return 0;
        case WM_MOUSEWHEEL:
            // The wheel goes to the focus window: the pane scrolls.
            if (debugger->view.window)
                PortWindowSend(debugger->view.window, message, wParam, lParam);
            return 0;
        case WM_SYSCHAR:
            // Alt+V opens the menu, matching the underlined letter. Other Alt keys fall through to
            // the default procedure, which keeps the system's own combinations working.
            if (wParam == 'v' || wParam == 'V') {
                OpenViewMenu(debugger);
                return 0;
            }
            break;
        default: break;
    }
    return PortWindowDefProc(window, message, wParam, lParam);
}

PortLParam PopupProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    // The popup owns its bitmap through the user data. It is null until ShowPopup attaches it
    // after creation, so earlier messages must cope with null.
    auto* bitmap = static_cast<CGdiSurface*>(PortWindowGetUserData(window));
    switch (message) {
        case WM_PAINT:
            if (bitmap)
                PortWindowPresentPixels(window, 0, 0, bitmap->Width(), bitmap->Height(), bitmap->Pixels(),
                                        bitmap->Width());
            return 0;
        case WM_DESTROY:
            // The one place a shown popup's bitmap is freed. Clearing the user data keeps a later
            // message from reaching the deleted surface.
            delete bitmap;
            PortWindowSetUserData(window, nullptr);
            return 0;
        case WM_KILLFOCUS:
        case WM_LBUTTONDOWN:
        case WM_RBUTTONDOWN:
            // Closed after the message: the window goes away outside its own procedure.
            PortWindowPost(window, WM_CLOSE, 0, 0);
            return 0;
        default: return PortWindowDefProc(window, message, wParam, lParam);
    }
}

}  // namespace

PortLParam Dx9TexDbgPaneProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    auto* view = static_cast<CDxTexDbgView*>(PortWindowGetUserData(window));
    // The view is attached only after the pane has been created, and detached in WM_DESTROY;
    // messages outside that span get the default handling.
    if (!view)
        return PortWindowDefProc(window, message, wParam, lParam);
    const i32 x = PortLParamX(lParam), y = PortLParamY(lParam);
    // The bar lies over the right edge of the pane and takes clicks only while it is shown.
    // Otherwise the same strip belongs to the thumbnails.
    const bool inBar = view->ScrollBarShown() && x >= view->width - DX_TEXDBG_SCROLL_BAR;
    switch (message) {
        case WM_SIZE: view->Repaint(); return 0;
        case WM_PAINT: view->Paint(); return 1;
        // Paint fills the whole client area itself, so erasing first would only cause flicker.
        case WM_ERASEBKGND: return 1;
        case WM_VSCROLL: view->Scroll(PortLoWord(wParam), i32(PortHiWord(wParam))); return 0;
        case WM_DESTROY:
            view->window = nullptr;
            PortWindowSetUserData(window, nullptr);
            return 0;
        case WM_LBUTTONDOWN: {
            if (!inBar) {
                view->ShowPopup(x, y);
                return 0;
            }
            // The scroll bar: arrows by a line, the track by a page, the thumb is dragged.
            const i32 h = view->height, arrow = DX_TEXDBG_SCROLL_BAR;
            // This geometry must stay equal to PaintScrollBar's, or clicks miss the drawn thumb.
            // With height 580, page 580, max 1160 and pos 290: track 548, thumb 274, range 580,
            // thumbTop 16 + 274 * 290 / 580 = 153. Clicks from 16 to 152 page up, and from 427 to
            // 563 page down.
            const i32 track = std::max(1, h - 2 * arrow), range = std::max(1, view->scroll.max - view->scroll.page);
            const i32 thumb = std::clamp(track * view->scroll.page / std::max(1, view->scroll.max), 8, track);
            const i32 thumbTop = arrow + i32(i64(track - thumb) * view->scroll.pos / range);
            u32 request = SB_ENDSCROLL;
            if (y < arrow)
                request = SB_LINEUP;
            else if (y >= h - arrow)
                request = SB_LINEDOWN;
            else if (y < thumbTop)
                request = SB_PAGEUP;
            else if (y >= thumbTop + thumb)
                request = SB_PAGEDOWN;
            else {
                // Remembers where in the thumb it was grabbed, so it does not jump to the pointer
                // on the first move. The capture keeps moves and the button release coming when
                // the pointer leaves the pane.
                view->m_dragOffset = y - thumbTop;
                PortWindowSetCapture(window);
                return 0;
            }
            PortWindowSend(window, WM_VSCROLL, request, 0);
            return 0;
        }
        case WM_MOUSEMOVE:
            if (view->m_dragOffset >= 0) {
                const i32 arrow = DX_TEXDBG_SCROLL_BAR, track = std::max(1, view->height - 2 * arrow);
                const i32 thumb = std::clamp(track * view->scroll.page / std::max(1, view->scroll.max), 8, track);
                const i32 range = std::max(0, view->scroll.max - view->scroll.page);
                // The inverse of the thumbTop formula. With the numbers above, a thumb top of 153
                // gives (153 - 16) * 580 / 274 = 290. The product is taken in 64 bits because a
                // long listing could overflow 32.
                const i32 pos = i32(i64(y - view->m_dragOffset - arrow) * range / std::max(1, track - thumb));
                // The position travels in the high 16 bits of wParam, so it is held within 0 to
                // 65535 to keep it from wrapping. Scroll clamps it again to the real range.
                PortWindowSend(window, WM_VSCROLL, SB_THUMBTRACK | (u32(std::clamp(pos, 0, 0xFFFF)) << 16), 0);
            }
            return 0;
        case WM_LBUTTONUP:
            if (view->m_dragOffset >= 0) {
                view->m_dragOffset = -1;
                PortWindowReleaseCapture();
            }
            return 0;
        case WM_RBUTTONUP:
            if (!inBar)
                view->ShowFillMenu(x, y);
            return 0;
        case WM_MOUSEWHEEL: {
            // The high word is signed: 240 gives two steps up, -120 one step down. The cast to i16
            // must come before the widening, or a downward turn would read as a large positive
            // number.
            const i32 steps = i32(i16(PortHiWord(wParam))) / WHEEL_DELTA;
            for (i32 i = 0; i < std::abs(steps); ++i)
                PortWindowSend(window, WM_VSCROLL, steps > 0 ? SB_LINEUP : SB_LINEDOWN, 0);
            return 0;
        }
        default: break;
    }
    return PortWindowDefProc(window, message, wParam, lParam);
}

// ---------------------------------------------------------------------------
// The pane
// ---------------------------------------------------------------------------

CDxTexDbgView::~CDxTexDbgView() { delete m_image; }

// Paint, HitTest and UpdateScroll all build their list here. An index from the hit test means the
// cell that was drawn only because they share this filter and order.
void CDxTexDbgView::Collect(std::vector<CDxTexDbgEntry*>* out) const {
    std::vector<CDxTexDbgEntry*> all;
    if (list)
        list->Entries(&all);
    Dx9TexDbgList(all, filter, sort, list ? list->frame : 0, out);
}

// The scroll range is updated at once, the painting is posted. However many calls come before the
// message is handled, one WM_PAINT is queued, so loading many textures does not paint once per
// texture. If posting fails the flag stays clear and the next call tries again.
void CDxTexDbgView::Repaint() {
    if (!window)
        return;
    UpdateScroll();
    if (!m_paintPosted && PortWindowPost(window, WM_PAINT, 0, 0))
        m_paintPosted = true;
}

void CDxTexDbgView::UpdateScroll() {
    std::vector<CDxTexDbgEntry*> listed;
    Collect(&listed);
    const u32 s = Dx9TexDbgThumbnailSize;
    scroll.min = 0;
    scroll.max = Dx9TexDbgScrollMaximum(u32(listed.size()), Dx9TexDbgColumns(width, s), s);
    scroll.page = height;
    // The listing may have shrunk through a filter or a release, so the old position is pulled
    // back into the new range.
    scroll.pos = Dx9TexDbgClampScroll(scroll.pos, scroll.max, scroll.page);
    if (window)
        PaintScrollBar();
}

// One line is a thumbnail plus 2 pixels, so at size 64 an arrow click moves 66. The sum is made in
// 64 bits and then clamped: max 1160 and height 580 allow positions 0 to 580.
void CDxTexDbgView::Scroll(u32 request, i32 thumb) {
    const i32 line = i32(Dx9TexDbgThumbnailSize + 2);
    i64 next = scroll.pos;
    switch (request) {
        case SB_LINEUP: next -= line; break;
        case SB_LINEDOWN: next += line; break;
        case SB_PAGEUP: next -= height; break;
        case SB_PAGEDOWN: next += height; break;
        case SB_THUMBPOSITION:
        case SB_THUMBTRACK: next = thumb; break;
        default: break;
    }
    next = std::clamp<i64>(next, 0, std::max(0, scroll.max - height));
    // At either end of the range nothing changes, so repeated requests there cost no repaint.
    if (next == scroll.pos)
        return;
    scroll.pos = i32(next);
    // The pane's contents move at once.
    if (window)
        Paint();
}

// The result belongs to the table and is valid only until the texture is released; do not keep it
// across code that dispatches messages.
CDxTexDbgEntry* CDxTexDbgView::HitTest(i32 x, i32 y) const {
    std::vector<CDxTexDbgEntry*> listed;
    Collect(&listed);
    const u32 s = Dx9TexDbgThumbnailSize;
    const i32 index = Dx9TexDbgHitTest(x, y, scroll.pos, Dx9TexDbgColumns(width, s), s, u32(listed.size()));
    return index < 0 ? nullptr : listed[size_t(index)];
}

void CDxTexDbgView::Paint() {
    // Cleared before the early returns: left set after a failed paint, it would stop Repaint from
    // ever posting again.
    m_paintPosted = false;
    PortRect rc;
    if (!window || !PortWindowGetClientRect(window, &rc))
        return;
    const i32 w = std::max(1, rc.right), h = std::max(1, rc.bottom);
    if (!m_image || m_image->Width() != w || m_image->Height() != h) {
        // The image is reused until the pane's size changes. When Create fails, m_image is left
        // null instead of dangling, and the next Paint tries again.
        delete m_image;
        m_image = CGdiSurface::Create(w, h);
        if (!m_image)
            return;
    }
    CGdiDc dc(m_image);
    const GdiRect update = {0, 0, w, h};
    dc.FillRect(update, kPaneGrey);
    dc.SelectFont(font);
    std::vector<CDxTexDbgEntry*> listed;
    Collect(&listed);
    const u32 s = Dx9TexDbgThumbnailSize, columns = Dx9TexDbgColumns(width, s);
    u64 total = 0;
    for (size_t i = 0; i < listed.size(); ++i) {
        CDxTexDbgEntry* e = listed[i];
        // Added before the visibility test, so the title gives the size of the whole listing and
        // not just of the cells on screen.
        total += e->Size();
        const PortPoint cell = Dx9TexDbgCellOrigin(u32(i), columns, s, scroll.pos);
        // Cells wholly above or below the pane are skipped, which also means their thumbnails are
        // not built until they scroll into view.
        if (cell.y + i32(s) < update.top || cell.y > update.bottom)
            continue;
        // The entry owns the cached bitmap, so it is not deleted here. A null result leaves the
        // cell in the background grey.
        if (CGdiSurface* bitmap = e->GetBitmap(colorMode, s, s, true)) {
            CGdiDc source(bitmap);
            dc.BitBlt(cell.x, cell.y, i32(s), i32(s), source, 0, 0, GDI_SRCCOPY);
        }
        // Labels are drawn into the pane's image, not into the cached bitmap, so switching them
        // needs no new thumbnails. At 32 pixels they are left out.
        if (showLabels && s >= 64 && font) {
            char label[32];
            std::snprintf(label, sizeof label, "%ux%u", e->Desc().width, e->Desc().height);
            const std::u16string text = Widen(label);
            GdiTextOut(dc, cell.x, cell.y, text.data(), u32(text.size()));
        }
    }
    dc.SelectFont(nullptr);
    PortWindowPresentPixels(window, 0, 0, w, h, m_image->Pixels(), w);
    // Comes after the full present, because that copied an image without the bar; this draws the
    // bar into the image and shows its strip on top.
    PaintScrollBar();
    if (mainWindow) {
        char title[64];
        std::snprintf(title, sizeof title, "%u textures, %u kilobytes", u32(listed.size()), u32(total / 1024));
        PortWindowSetTitle(mainWindow, Widen(title).c_str());
    }
}

// Callable without a full Paint: UpdateScroll uses it to refresh just the bar when the range
// changes. Nothing is drawn before the first Paint has made the image.
void CDxTexDbgView::PaintScrollBar() {
    if (!m_image || !window || !ScrollBarShown())
        return;
    const i32 bw = DX_TEXDBG_SCROLL_BAR, h = m_image->Height(), left = m_image->Width() - bw;
    // Both arrows need their full height; a pane lower than 32 pixels shows no bar.
    if (left < 0 || h < 2 * bw)
        return;
    CGdiDc dc(m_image);
    const i32 track = h - 2 * bw, range = std::max(1, scroll.max - scroll.page);
    // The thumb is at least 8 pixels so that it can still be grabbed: track 548, page 580 and max
    // 58000 would give only 5.
    const i32 thumb = std::clamp(track * scroll.page / std::max(1, scroll.max), 8, std::max(8, track));
    const i32 thumbTop = bw + i32(i64(std::max(0, track - thumb)) * scroll.pos / range);
    dc.FillRect({left, 0, left + bw, h}, kBarTrack);
    dc.FillRect({left, 0, left + bw, bw}, kBarArrow);
    dc.FillRect({left, h - bw, left + bw, h}, kBarArrow);
    dc.FillRect({left + 2, thumbTop, left + bw - 2, thumbTop + thumb}, kBarThumb);
    // The arrows: small triangles.
    for (i32 i = 0; i < 4; ++i) {
        // Row i is 2 * i + 1 pixels wide, from 1 to 7. The upper triangle widens downwards from y
        // = 6; the lower one is its mirror image with the tip at h - 7.
        dc.FillRect({left + bw / 2 - i, 6 + i, left + bw / 2 + i + 1, 7 + i}, GdiRgb(0, 0, 0));
        dc.FillRect({left + bw / 2 - i, h - 7 - i, left + bw / 2 + i + 1, h - 6 - i}, GdiRgb(0, 0, 0));
    }
    // Presents only the strip: the pointer starts at column left of the first row, and the stride
    // stays the full image width.
    PortWindowPresentPixels(window, left, 0, bw, h, m_image->Pixels() + left, m_image->Width());
}

void CDxTexDbgView::ShowPopup(i32 x, i32 y) {
    CDxTexDbgEntry* e = HitTest(x, y);
    if (!e || !mainWindow)
        return;
    const D9SurfaceDesc& d = e->Desc();
    if (!d.width || !d.height)
        return;
    // Made without caching, so this method owns the bitmap until the popup takes it over, and the
    // pane's thumbnail is untouched.
    CGdiSurface* bitmap = e->GetBitmap(colorMode, d.width, d.height, false);
    if (!bitmap)
        return;
    char title[128];
    std::snprintf(title, sizeof title, "%u x %u %s %u KB%s %u mips", d.width, d.height,
                  Dx9TexDbgFormatName(d.format), e->Size() / 1024, e->IsCube() ? " (cubemap)" : "",
                  e->GetValue()->GetLevelCount());
    // The client area centred on the point, kept on the screen's left and top.
    PortPoint pt = {x, y};
    PortWindowClientToScreen(window, &pt);
    // A 640 x 480 texture clicked at screen point (100, 300) would start at x = -220; it is moved
    // to 0, while the top becomes 60.
    const i32 left = std::max(0, pt.x - i32(d.width / 2)), top = std::max(0, pt.y - i32(d.height / 2));
    PortWindowRegisterClass(kPopupClass, PopupProc, CS_HREDRAW | CS_VREDRAW);
    PortWnd popup = PortWindowCreate(kPopupClass, Widen(title).c_str(), WS_CAPTION, WS_EX_TOOLWINDOW, left, top,
                                     bitmap->Width(), bitmap->Height(), mainWindow);
    if (!popup) {
        // No popup exists to free the bitmap in its WM_DESTROY, so it is freed here.
        delete bitmap;
        return;
    }
    // From here the popup owns the bitmap. It must be attached before the WM_PAINT sent below,
    // which would otherwise show nothing.
    PortWindowSetUserData(popup, bitmap);
    PortWindowShow(popup, SW_SHOWNORMAL);
    PortWindowSend(popup, WM_PAINT, 0, 0);
    PortWindowSetForeground(popup);
}

void CDxTexDbgView::ShowFillMenu(i32 x, i32 y) {
    CDxTexDbgEntry* e = HitTest(x, y);
    // Render targets and cubemaps get no menu, since Fill does nothing for them.
    if (!e || e->IsRenderTarget() || e->IsCube() || !window)
        return;
    u32 ids[8];
    const u32 count = Dx9TexDbgFillMenuItems(*e, ids);
    PortMenu menu = PortMenuCreatePopup();
    if (!menu)
        return;
    for (u32 i = 0; i < count; ++i)
        PortMenuAppend(menu, MF_STRING, ids[i], Dx9TexDbgFillMenuText(ids[i]));
    PortPoint pt = {x, y};
    PortWindowClientToScreen(window, &pt);
    // Kept only as a key for the lookup after the menu closes. The entry pointer itself may be
    // deleted while the menu is open, if the texture is released.
    ID9BaseTexture* texture = e->GetValue();
    const i32 id = PortMenuTrackPopup(menu, TPM_RETURNCMD, pt.x, pt.y, window);
    PortMenuDestroy(menu);
    // The menu's loop dispatched other messages: the record is looked up again.
    if (id <= 0 || !list || !(e = list->Find(texture)))
        return;
    ApplyFill(e, u32(id));
}

// Menu ids are the pattern plus one, so id 1 fills with pattern 0 and id 6 with pattern 5, while 7
// undoes. Id 0 stays free to mean that no item was chosen.
void CDxTexDbgView::ApplyFill(CDxTexDbgEntry* entry, u32 id) {
    if (id == DX_TEXDBG_FILL_UNDO) {
        if (entry->HasBackup())
            entry->UndoFill();
    } else if (id >= 1 && id <= DX_TEXDBG_FILL_PATTERNS) {
        entry->Fill(id - 1);
    }
    Repaint();
}

// ---------------------------------------------------------------------------
// The debugger
// ---------------------------------------------------------------------------

void CDxTexDbg::Entries(std::vector<CDxTexDbgEntry*>* out) const {
    out->clear();
    out->reserve(table.size());
    for (const auto& [texture, entry] : table)
        out->push_back(entry);
}

CDxTexDbgEntry* CDxTexDbg::Find(ID9BaseTexture* texture) const {
    auto it = table.find(texture);
    return it == table.end() ? nullptr : it->second;
}

void CDxTexDbg::Command(u32 id) {
    switch (id) {
        case 1:
        case 2:
        case 3:
            // Choosing the current mode again keeps the cached thumbnails. The mode is the id less
            // one: 2 gives 1, colour over alpha.
            if (view.colorMode != id - 1) {
                view.colorMode = id - 1;
                DropThumbnails(this);
                view.Repaint();
            }
            CheckOnly(colorMenu, 1, 3, id);
            break;
        case 4:
        case 5:
        case 6:
        case 7: {
            // The menu order differs from the filter constants, so the ids are mapped by table: 6,
            // "Textures", picks the third element.
            static const u32 kFilters[4] = {DX_TEXDBG_FILTER_ACTIVE, DX_TEXDBG_FILTER_CUBEMAPS,
                                            DX_TEXDBG_FILTER_TEXTURES, DX_TEXDBG_FILTER_RENDER_TARGETS};
            view.filter = kFilters[id - 4];
            view.Repaint();
            CheckOnly(filterMenu, 4, 7, id);
            break;
        }
        case 8:
        case 9:
            view.sort = id == 8 ? DX_TEXDBG_SORT_CREATION : DX_TEXDBG_SORT_SIZE;
            view.Repaint();
            CheckOnly(sortMenu, 8, 9, id);
            break;
        case 10:
        case 11:
        case 12:
        case 13:
            Dx9TexDbgThumbnailSize = 32u << (id - 10);
            CheckOnly(sizeMenu, 10, 13, id);
            // Cached bitmaps have the old edge length, and Paint would copy a cell of the new size
            // from them; they must go before the next paint.
            DropThumbnails(this);
            view.Repaint();
            break;
        case 14: {
            const bool show = !view.showLabels;
            PortMenuCheckItem(viewMenu, 14, MF_BYCOMMAND | (show ? MF_CHECKED : MF_UNCHECKED));
            view.showLabels = show;
            view.Repaint();
            break;
        }
        case 15:
            // Forces every visible thumbnail to be read again from its texture, for contents that
            // changed without a call to Dx9TexDbgInvalidate.
            DropThumbnails(this);
            view.Repaint();
            break;
        default: break;
    }
}

// Returns a debugger even when the main window cannot be created. Callers tell the cases apart
// with Dx9TexDbgIsOpen, and must pass the result to Dx9TexDbgDestroy either way.
CDxTexDbg* Dx9TexDbgCreate(PortWnd owner) {
    auto* debugger = new CDxTexDbg;
    debugger->font = CGdiFont::Create(u"Arial", 14, GDI_FW_NORMAL, false, GDI_DEFAULT_QUALITY);
    debugger->view.font = debugger->font;
    debugger->view.list = debugger;
    debugger->view.width = debugger->clientWidth;
    debugger->view.height = debugger->clientHeight;
    // The View menu: its two items, then the submenus inserted at the top.
    debugger->viewMenu = BuildMenu(kViewItems);
    debugger->colorMenu = BuildMenu(kColorItems);
    debugger->filterMenu = BuildMenu(kFilterItems);
    debugger->sortMenu = BuildMenu(kSortItems);
    debugger->sizeMenu = BuildMenu(kSizeItems);
    if (debugger->viewMenu) {
        InsertSubmenu(debugger->viewMenu, debugger->sizeMenu, u"&Thumbnail size");
        InsertSubmenu(debugger->viewMenu, debugger->sortMenu, u"&Sort");
        InsertSubmenu(debugger->viewMenu, debugger->filterMenu, u"&Filter");
        InsertSubmenu(debugger->viewMenu, debugger->colorMenu, u"&Color mode");
    }
    // The thumbnail size is global and outlives a debugger, so the tick set by the menu table may
    // not match it. 64 maps to id 11, as does any unlisted size.
    const u32 s = Dx9TexDbgThumbnailSize;
    const u32 sizeId = s == 32 ? 10 : s == 128 ? 12 : s == 256 ? 13 : 11;
    CheckOnly(debugger->sizeMenu, 10, 13, sizeId);

    // CS_DBLCLKS makes a quick second click arrive as WM_LBUTTONDBLCLK, which MainProc handles.
    // The pane's class goes without it, so each fast click on a scroll arrow counts as a plain
    // button press.
    PortWindowRegisterClass(kMainClass, MainProc, CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS);
    PortWindowRegisterClass(kPaneClass, Dx9TexDbgPaneProc, CS_HREDRAW | CS_VREDRAW);
    i32 sw = 0, sh = 0;
    PortWindowGetScreenSize(&sw, &sh);
    const i32 w = debugger->clientWidth, h = debugger->clientHeight;
    // A top-level window of its own: the window layer counts an owned window
    // as part of its owner when it comes to activation and the keyboard, which
    // would leave the wheel and the menu keys with the device window. The
    // device context destroys it with the debugger.
    (void)owner;
    s_creating = debugger;
    PortWnd main = PortWindowCreate(kMainClass, u"Textures", WS_CLIPCHILDREN | WS_OVERLAPPEDWINDOW, 0,
                                    (sw - w) / 2, (sh - h) / 2, w, h, nullptr);
    s_creating = nullptr;
    if (!main)
        return debugger;
    debugger->view.mainWindow = main;
    PortWnd pane = PortWindowCreate(kPaneClass, u"", WS_CHILD | WS_VISIBLE | WS_VSCROLL, 0, 0, 0, 1, 1, main);
    if (pane) {
        debugger->view.window = pane;
        PortWindowSetUserData(pane, &debugger->view);
    }
    // Shown normally, it becomes the active window and takes the keyboard.
    PortWindowShow(main, SW_SHOWNORMAL);
    PortWindowSetForeground(main);
    PortWindowSetFocus(main);
    // Sizes the pane to the client area below the menu bar.
    PortRect rc = {};
    PortWindowGetClientRect(main, &rc);
    // The pane was created at 1 x 1. Sending WM_SIZE by hand runs the same layout as a user's
    // resize, now that view.window is set.
    PortWindowSend(main, WM_SIZE, 0, PortMakeLParam(rc.right, rc.bottom));
    debugger->view.Repaint();
    return debugger;
}

void Dx9TexDbgDestroy(CDxTexDbg* debugger) {
    if (!debugger)
        return;
    // The windows go first, because their procedures still read the view, the font and the
    // entries. Each WM_DESTROY clears its own handle, so neither window is destroyed twice, and a
    // window the user has already closed is skipped.
    if (debugger->view.window)
        PortWindowDestroy(debugger->view.window);
    if (debugger->mainWindow)
        PortWindowDestroy(debugger->mainWindow);
    for (auto& [texture, entry] : debugger->table)
        delete entry;
    debugger->table.clear();
    if (debugger->viewMenu)
        PortMenuDestroy(debugger->viewMenu);  // with its submenus
    else
        for (PortMenu m : {debugger->colorMenu, debugger->filterMenu, debugger->sortMenu, debugger->sizeMenu})
            if (m)
                PortMenuDestroy(m);
    // The view only borrows the font, so it is deleted once, through the debugger. Deleting the
    // debugger then frees the pane's image through the view's destructor.
    debugger->view.font = nullptr;
    delete debugger->font;
    delete debugger;
}

bool Dx9TexDbgIsOpen(const CDxTexDbg* debugger) {
    return debugger && debugger->mainWindow && PortWindowIsWindow(debugger->mainWindow);
}

void Dx9TexDbgNextFrame(CDxTexDbg* debugger) { ++debugger->frame; }

void Dx9TexDbgAddTexture(CDxTexDbg* debugger, ID9BaseTexture* texture) {
    // The texture must not be listed yet: emplace keeps the existing record for a key that is
    // already present.
    ASSERTMSG(!debugger->Find(texture), "!m_table.Find(texture)");
    auto* entry = new CDxTexDbgEntry(texture);
    entry->SetLastUsed(debugger->frame);
    // The key is the bare pointer and the entry holds no reference, so Dx9TexDbgReleaseTexture
    // must be called before the texture dies.
    debugger->table.emplace(texture, entry);
    debugger->view.Repaint();
}

void Dx9TexDbgUseTexture(CDxTexDbg* debugger, ID9BaseTexture* texture) {
    CDxTexDbgEntry* entry = debugger->Find(texture);
    // Lists textures that were never announced through Dx9TexDbgAddTexture, such as those created
    // before the debugger was opened.
    if (!entry) {
        entry = new CDxTexDbgEntry(texture);
        debugger->table.emplace(texture, entry);
        debugger->view.Repaint();
    }
    entry->SetLastUsed(debugger->frame);
}

// Drops only the cached thumbnail and posts no paint; the new contents show when the pane is next
// painted.
void Dx9TexDbgInvalidate(CDxTexDbg* debugger, ID9BaseTexture* texture) {
    if (CDxTexDbgEntry* entry = debugger->Find(texture))
        entry->DropThumbnail();
}

void Dx9TexDbgReleaseTexture(CDxTexDbg* debugger, ID9BaseTexture* texture) {
    auto it = debugger->table.find(texture);
    if (it == debugger->table.end())
        return;
    delete it->second;
    // The record must leave the table before Repaint, which collects the entries at once to update
    // the scroll range and would read the deleted one.
    debugger->table.erase(it);
    debugger->view.Repaint();
}
