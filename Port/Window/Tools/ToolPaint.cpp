/*
 * Paints the tool windows and feeds their modal loops. A canvas pass starts with Begin, which
 * readies a memory surface and a context for the drawing helpers, and ends with Present, which
 * sends the finished image to the window. Text helpers accept a null font and fall back to fixed
 * sizes, so layout still works without one. ToolModalNext supplies the messages of a modal loop
 * and brackets its waits with the installed hooks.
 */
#include "Port/Window/Tools/ToolPaint.h"

#include <atomic>

#include "Core/Basics/Log.h"
#include "Core/Common/Stop.h"

bool CToolCanvas::Begin(PortWnd window) {
    PortRect rc;
    if (!PortWindowGetClientRect(window, &rc))
        return false;
    i32 w = rc.right > 0 ? rc.right : 1, h = rc.bottom > 0 ? rc.bottom : 1;
    m_window = window;
    // The surface is kept while the client size stays the same. The context is made anew on every
    // pass, so it always refers to the current surface.
    if (!m_surface || m_surface->Width() != w || m_surface->Height() != h) {
        m_surface.reset(CGdiSurface::Create(w, h));
        if (!m_surface)
            return false;
    }
    m_dc = std::make_unique<CGdiDc>(m_surface.get());
    return true;
}

void CToolCanvas::Present() {
    if (m_surface)
        PortWindowPresentPixels(m_window, 0, 0, m_surface->Width(), m_surface->Height(), m_surface->Pixels(),
                                m_surface->Width());
}

std::unique_ptr<CGdiFont> ToolFontCreate(i32 height) {
    // The minus sign asks for a character height rather than a cell height, as GDI fonts do.
    return std::unique_ptr<CGdiFont>(CGdiFont::Create(u"Verdana", -height, GDI_FW_NORMAL, false,
                                                      GDI_ANTIALIASED_QUALITY));
}

void ToolText(CGdiDc& dc, CGdiFont* font, i32 x, i32 y, const std::u16string& text, GdiColor color) {
    if (!font || text.empty())
        return;
    // Each setting is saved and put back in reverse order, so the caller's context comes out
    // unchanged.
    CGdiFont* old = dc.SelectFont(font);
    GdiColor oldColor = dc.SetTextColor(color);
    bool oldBk = dc.SetBkTransparent(true);
    u32 oldAlign = dc.SetTextAlign(GDI_TA_LEFT | GDI_TA_TOP);
    GdiTextOut(dc, x, y, text.data(), u32(text.size()));
    dc.SetTextAlign(oldAlign);
    dc.SetBkTransparent(oldBk);
    dc.SetTextColor(oldColor);
    dc.SelectFont(old);
}

i32 ToolTextWidth(CGdiFont* font, const std::u16string& text) {
    // Without a font each character counts as 7 pixels, so "OK" is 14 wide.
    return font ? font->TextExtent(text.data(), u32(text.size())).cx : i32(text.size()) * 7;
}

i32 ToolLineHeight(CGdiFont* font) { return font ? font->Height() : 14; }

void ToolBevel(CGdiDc& dc, const GdiRect& r, bool raised) {
    dc.Bevel(r, raised ? TOOL_LIGHT : TOOL_DARK, raised ? TOOL_DARK : TOOL_LIGHT);
    dc.Bevel({r.left + 1, r.top + 1, r.right - 1, r.bottom - 1}, raised ? TOOL_FACE : TOOL_SHADOW,
             raised ? TOOL_SHADOW : TOOL_FACE);
}

void ToolButton(CGdiDc& dc, CGdiFont* font, const GdiRect& r, const std::u16string& label, bool isDefault,
                bool pressed) {
    dc.FillRect(r, TOOL_FACE);
    GdiRect inner = r;
    if (isDefault) {
        dc.FrameRect(r, TOOL_TEXT);
        inner = {r.left + 1, r.top + 1, r.right - 1, r.bottom - 1};
    }
    ToolBevel(dc, inner, !pressed);
    i32 w = ToolTextWidth(font, label), h = ToolLineHeight(font);
    // A pressed label moves one pixel right and down along with the sunken bevel.
    ToolText(dc, font, (r.left + r.right - w) / 2 + (pressed ? 1 : 0), (r.top + r.bottom - h) / 2 + (pressed ? 1 : 0),
             label, TOOL_TEXT);
}

namespace {
std::atomic<FToolWaitBegin> s_waitBegin{nullptr};
std::atomic<FToolWaitEnd> s_waitEnd{nullptr};
}  // namespace

void ToolSetModalWaitHooks(FToolWaitBegin begin, FToolWaitEnd end) {
    // The end hook goes in first, so a wait that picks up a newly installed begin finds its end
    // too.
    s_waitEnd.store(end);
    s_waitBegin.store(begin);
}

CToolModalWait::CToolModalWait() {
    FToolWaitBegin begin = s_waitBegin.load();
    m_held = begin ? begin() : nullptr;
}

CToolModalWait::~CToolModalWait() {
    if (FToolWaitEnd end = s_waitEnd.load())
        end(m_held);
}

bool ToolModalNext(PortMsg* msg) {
    for (;;) {
        if (PortWindowDisplayLost() || StopPending())
            return false;
        if (PortWindowPeek(msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg->message == WM_QUIT) {
                // Taking the message off the queue used up the quit, so it is posted again with
                // its exit code.
                PortWindowPostQuit(int(i64(msg->wParam)));
                return false;
            }
            return true;
        }
        // Lives for one turn of the loop, so what begin gave up is taken back before the next
        // message is fetched and handled.
        CToolModalWait wait;
        PortWindowWaitMessage(50);
    }
}

PortPoint ToolMouseScreen(const PortMsg& msg) {
    PortPoint pt = {PortLParamX(msg.lParam), PortLParamY(msg.lParam)};
    // Wheel messages already carry screen coordinates, unlike the other mouse messages.
    if (msg.message == WM_MOUSEWHEEL)
        return pt;
    PortWindowClientToScreen(msg.window, &pt);
    return pt;
}

void ToolRegisterClass(const wchar* name, PortWndProc proc, u32 style) {
    // A second registration of the same name is refused, and harmless.
    PortWindowRegisterClass(name, proc, style);
}
