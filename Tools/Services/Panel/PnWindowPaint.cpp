// Painting of the control tree and of panel windows.
#include "Tools/Services/Panel/PnPainter.h"
#include "Tools/Services/Panel/PnWindow.h"

namespace NPanel {

// ---------------------------------------------------------------------------
// The control tree
// ---------------------------------------------------------------------------

void CControl::SelectFont(IPainter* painter) { painter->SetFont(u"Verdana", 10, 0); }

IPainter* CControl::GetPainter() {
    IPainter* painter = GetRoot()->GetPainter();
    painter->PushOrigin();
    painter->ResetOrigin();
    painter->OffsetOrigin(GetWindowOffset());
    return painter;
}

void CControl::ReleasePainter(IPainter* painter) {
    painter->PopOrigin();
    GetRoot()->ReleasePainter(painter);
}

void CControl::Paint(IPainter* painter) {
    if (m_layoutDirty) {
        LayoutAll();
        m_layoutDirty = 0;
    }
    for (CControl* c = m_children.Head(); c; c = m_children.Next(c)) {
        if (!c->m_size.cx || !c->m_size.cy)
            continue;
        PnRect r = {c->m_pos.x, c->m_pos.y, c->m_pos.x + c->m_size.cx, c->m_pos.y + c->m_size.cy};
        if (!painter->IsRectVisible(r))
            continue;
        painter->PushOrigin();
        painter->OffsetOrigin(c->m_pos);
        if (m_clipChildren) {
            painter->PushClip();
            painter->ClipRect({0, 0, c->m_size.cx, c->m_size.cy});
        }
        c->Paint(painter);
        if (m_clipChildren)
            painter->PopClip();
        painter->PopOrigin();
    }
}

// ---------------------------------------------------------------------------
// The window
// ---------------------------------------------------------------------------

IPainter* CWindow::GetPainter() {
    if (m_parent)
        return CControl::GetPainter();   // a child panel paints through its root
    ASSERTMSG(m_paint, "m_paint");
    SelectFont(m_paint);
    return m_paint;
}

void CWindow::ReleasePainter(IPainter* painter) {
    if (m_parent)
        CControl::ReleasePainter(painter);
}

void CWindow::OnPaintMessage() {
    PortWnd window = WindowGet();
    if (!m_paint || !window) {
        PortWindowValidateRect(window, nullptr);
        return;
    }
    SelectFont(m_paint);
    PortRect update;
    bool hasUpdate = PortWindowGetUpdateRect(window, &update);
    PnRect clip = {update.left, update.top, update.right, update.bottom};
    if (m_dirtyRect.left < m_dirtyRect.right && m_dirtyRect.top < m_dirtyRect.bottom) {
        m_dirtyRect = {0, 0, 0, 0};
        m_paint->PushClip();
        if (hasUpdate)
            m_paint->ClipRect(clip);
        Paint(m_paint);
        m_paint->PopClip();
    }
    // Only the back buffer reaches the window: a part that was uncovered
    // comes back as it was last painted. Present validates the window (its
    // own BeginPaint and EndPaint); until then the painter skips what lies
    // outside the update rectangle.
    m_paint->Present();
}

}  // namespace NPanel
