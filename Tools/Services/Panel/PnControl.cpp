// The control tree: placement, layout, routing, Tab order, focus and capture.
#include "Tools/Services/Panel/PnControl.h"

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Port/Window/Window.h"
#include "Tools/Services/Panel/PnWindow.h"

namespace NPanel {

namespace {
// One focus and one capture control serve all panels. Neither pointer owns its control; the
// destructor clears them when that control goes.
CControl* s_focus = nullptr;
CControl* s_capture = nullptr;
}  // namespace

CControl::CControl(int kind) : m_kind(kind) {
    m_children.SetLinkOffset(LIST_LINK_OFFSET(CControl, m_siblingLink));
}

CControl::~CControl() {
    // Children without a public handle go with this control; the others live
    // on through their handles and are detached so that nothing points here.
    CControl* child = m_children.Head();
    while (child) {
        // Read before the child is unlinked or deleted, since its link is gone afterwards.
        CControl* next = m_children.Next(child);
        if (child->HasPublicHandle()) {
            m_children.Unlink(child);
            child->m_parent = nullptr;
        } else {
            delete child;   // unlinks itself
        }
        child = next;
    }
    // The pointer is cleared without an OnFocus(0), as the derived part of the object is already
    // destroyed here.
    if (s_focus == this)
        s_focus = nullptr;
    if (s_capture == this) {
        s_capture = nullptr;
        // SetCapture(0) cannot be used here: on a root, ForwardRoot would assert.
        PortWindowReleaseCapture();
    }
    MemFree(m_data);
    m_data = nullptr;
    // Unlinking from the id table here is what lets CPanel::Reset simply delete a control.
    m_idLink.m_slotLink.Unlink();
    m_idLink.m_fullLink.Unlink();
    m_siblingLink.Unlink();
    m_parent = nullptr;
}

// ---------------------------------------------------------------------------
// Virtual operations (base behaviour)
// ---------------------------------------------------------------------------

int CControl::AcceptsFocus() { return 0; }

// The caret, cursor and capture calls are relayed to the root, which has to override them. If a
// root reached the base version it would call itself without end, and the assertion stops that.
CControl* CControl::ForwardRoot() {
    CControl* root = GetRoot();
    ASSERTMSG(root != this, "root != this");
    return root;
}

void CControl::CreateCaret(PnSize size) { ForwardRoot()->CreateCaret(size); }
void CControl::DestroyCaret() { ForwardRoot()->DestroyCaret(); }

// The point is relative to this control, and the offsets up the tree are added before the root
// gets it.
void CControl::SetCaretPos(PnPoint point) {
    PnPoint offset = GetWindowOffset();
    ForwardRoot()->SetCaretPos({point.x + offset.x, point.y + offset.y});
}

void CControl::SetCursor(int index) { ForwardRoot()->SetCursor(index); }

// Queues the notification at the root window, whereas Notify calls back at once and returns the
// answer. A control with a callback needs an id and a window at its root, because the cast below
// relies on the kind. Without a callback nothing is queued.
void CControl::NotifyDeferred(int final) {
    if (!m_callback)
        return;
    ASSERTMSG(GetId(), "id");
    CControl* root = GetRoot();
    ASSERTMSG(root->GetKind() == PN_KIND_WINDOW, "root->m_kind == 1");
    static_cast<CWindow*>(root)->QueueNotification(m_callback, m_user, GetId(), final);
}

int CControl::Notify(int final) {
    if (m_callback)
        return m_callback(m_user, GetId(), final);
    return 0;
}

// While s_capture is set, HitTest returns that control for any point. Passing 0 clears the capture
// whichever control held it.
void CControl::SetCapture(int capture) {
    s_capture = capture ? this : nullptr;
    ForwardRoot()->SetCapture(capture);
}

void CControl::LayoutAll() {
    for (CControl* c = m_children.Head(); c; c = m_children.Next(c))
        c->LayoutAll();
    Layout();
}

// Turns a placement word into a coordinate: the relation picks a base point in the parent and the
// signed offset is added. Divisions round down, so in a size of 101 the centre is 50, the first
// quarter 25 and the last quarter 101 - 25 = 76. The size must not be negative, as it is divided
// as unsigned.
static i32 PlaceCoord(u32 word, i32 size, const char* failText) {
    u32 s = u32(size);
    i32 o = PLACE_OFFSET(word);
    switch (PLACE_REL(word)) {
    case PLACE_MIN:
        return o;
    case PLACE_MAX:
        return size + o;
    case PLACE_CENTER:
        return i32(s / 2) + o;
    case PLACE_MIN_QUARTER:
        return i32(s / 4) + o;
    case PLACE_MAX_QUARTER:
        return size - i32(s / 4) + o;
    default:
        ErrorAssertFailed(failText, __FILE__, __LINE__);
        return 0;
    }
}

void CControl::CalcRect(PnRect* out, PnSize parentSize) {
    i32 x0 = PlaceCoord(m_placement.x0, parentSize.cx, "No valid case for switch variable 'PLACE_REL(m_placement.x0)'");
    i32 y0 = PlaceCoord(m_placement.y0, parentSize.cy, "No valid case for switch variable 'PLACE_REL(m_placement.y0)'");
    i32 x1 = PlaceCoord(m_placement.x1, parentSize.cx, "No valid case for switch variable 'PLACE_REL(m_placement.x1)'");
    i32 y1 = PlaceCoord(m_placement.y1, parentSize.cy, "No valid case for switch variable 'PLACE_REL(m_placement.y1)'");
    // Edges that cross collapse the control to an empty rectangle at the parent's origin. With
    // offsets of 10 from the left and -10 from the right in a parent 15 wide, x0 is 10 and x1 is
    // 5, so the control vanishes until the parent grows.
    if (x1 >= x0 && y1 >= y0)
        *out = {x0, y0, x1, y1};
    else
        *out = {0, 0, 0, 0};
}

int CControl::GetText(wchar*, u32) { return 0; }
int CControl::HasPublicHandle() { return 0; }

// Each level adds its own position, so the rectangle reaches the root in the root's coordinates.
// The base version does nothing on a control without a parent.
void CControl::InvalidateRect(const PnRect& rect) {
    if (m_parent)
        m_parent->InvalidateRect({rect.left + m_pos.x, rect.top + m_pos.y, rect.right + m_pos.x, rect.bottom + m_pos.y});
}

void CControl::Invalidate() {
    if (m_parent)
        m_parent->InvalidateRect({m_pos.x, m_pos.y, m_pos.x + m_size.cx, m_pos.y + m_size.cy});
}

// Marks the controls from this one up to the root as needing layout, and only the root is
// invalidated.
void CControl::RequestLayout() {
    m_layoutDirty = 1;
    if (m_parent)
        m_parent->RequestLayout();
    else
        Invalidate();
}

int CControl::HidesChildren() { return 0; }

void CControl::Layout() {
    for (CControl* c = m_children.Head(); c; c = m_children.Next(c)) {
        PnRect r;
        c->CalcRect(&r, m_size);
        PnSize size = {r.right - r.left, r.bottom - r.top};
        if (size.cx < 0)
            size.cx = 0;
        if (size.cy < 0)
            size.cy = 0;
        c->m_pos = {r.left, r.top};
        // SetSize, and with it OnResize, runs only on a real change of size; a control that merely
        // moves gets its new position and no call.
        if (!(size == c->m_size))
            c->SetSize(size);
    }
}

void CControl::OnChildAdded(CControl*) {}
int CControl::OnClose() { return 1; }
void CControl::OnFocus(int) {}

// Keys go straight to the focus control, not down the tree. The test against this ends the relay:
// without it the focus control would call itself forever.
int CControl::OnChar(int code, int modifiers) {
    if (s_focus && s_focus != this)
        return s_focus->OnChar(code, modifiers);
    return 0;
}

int CControl::OnKeyUp(int key, int modifiers) {
    if (s_focus && s_focus != this)
        return s_focus->OnKeyUp(key, modifiers);
    return 0;
}

int CControl::OnKeyDown(int key, int modifiers) {
    if (!s_focus)
        return 0;
    int result = 0;
    if (s_focus != this) {
        result = s_focus->OnKeyDown(key, modifiers);
        if (result)
            return result;
    }
    // The focus is tested again because the handler called above may have cleared it.
    if (key == PN_KEY_TAB && s_focus) {
        CControl* next = NextTabStop(s_focus, (modifiers & PN_KEYMOD_SHIFT) != 0);
        if (next)
            SetFocus(next);
    }
    return result;
}

// Passes a mouse event one level down, with the point made relative to the target: for a child at
// (10, 20), the point (15, 25) becomes (5, 5). The child's base handler repeats this for its own
// children. Under capture the target can lie several levels down, or be this control itself, where
// routing must stop to avoid endless recursion.
template <typename F>
void CControl::RouteMouse(PnPoint point, F call) {
    CControl* target = HitTest(point);
    if (!target || target == this)
        return;
    PnPoint off = GetOffsetOf(target);
    call(target, PnPoint{point.x - off.x, point.y - off.y});
}

void CControl::OnDoubleClick(int button, int modifiers, PnPoint point) {
    RouteMouse(point, [&](CControl* t, PnPoint p) { t->OnDoubleClick(button, modifiers, p); });
}
void CControl::OnMouseDown(int button, int modifiers, PnPoint point) {
    RouteMouse(point, [&](CControl* t, PnPoint p) { t->OnMouseDown(button, modifiers, p); });
}
void CControl::OnMouseMove(int modifiers, PnPoint point) {
    RouteMouse(point, [&](CControl* t, PnPoint p) { t->OnMouseMove(modifiers, p); });
}
void CControl::OnMouseUp(int button, int modifiers, PnPoint point) {
    RouteMouse(point, [&](CControl* t, PnPoint p) { t->OnMouseUp(button, modifiers, p); });
}
void CControl::OnMouseWheel(int delta, int modifiers, PnPoint point) {
    RouteMouse(point, [&](CControl* t, PnPoint p) { t->OnMouseWheel(delta, modifiers, p); });
}

void CControl::OnColorSchemeChanged() {
    for (CControl* c = m_children.Head(); c; c = m_children.Next(c))
        c->OnColorSchemeChanged();
}

void CControl::OnResize(PnSize) {}

// The size is stored before OnResize, so the handler sees the new m_size. The children are not
// laid out here, only marked for it.
void CControl::SetSize(PnSize size) {
    m_size = size;
    m_layoutDirty = 1;
    OnResize(size);
    Invalidate();
}

int CControl::SetText(const wchar*) { return 0; }
void CControl::Refresh() { Invalidate(); }

// ---------------------------------------------------------------------------
// Tree
// ---------------------------------------------------------------------------

void CControl::AddChild(CControl* child) {
    // Adding a child twice does nothing. A child of another control moves over without a
    // DetachChild, because its sibling link is taken out of the old list first. New children go to
    // the tail, which makes them last in Tab order and in hit testing.
    if (child->m_parent == this)
        return;
    child->m_parent = this;
    child->m_siblingLink.Unlink();
    m_children.LinkTail(child);
    OnChildAdded(child);
}

// The caller becomes responsible for the child. Its entry in a panel's id table, the focus and the
// capture are left as they are.
void CControl::DetachChild(CControl* child) {
    if (child->m_parent != this)
        return;
    m_children.Unlink(child);
    child->m_parent = nullptr;
}

// The topmost control must have a public handle, so calls that need the root, such as SetFocus,
// assert on a control that is not yet attached to a panel.
CControl* CControl::GetRoot() {
    CControl* ptr = this;
    while (ptr->m_parent)
        ptr = ptr->m_parent;
    ASSERTMSG(ptr->HasPublicHandle(), "ptr->HasPublicHandle()");
    return ptr;
}

void CControl::SetPlacement(u32 x0, u32 y0, u32 x1, u32 y1) {
    m_placement = {x0, y0, x1, y1};
    // A control has to be added before it is placed, since its parent does the layout.
    ASSERTMSG(m_parent, "m_parent");
    m_parent->RequestLayout();
}

void CControl::SetRect(PnPoint pos, PnSize size) {
    if (size.cx < 0)
        size.cx = 0;
    if (size.cy < 0)
        size.cy = 0;
    m_pos = pos;
    if (!(size == m_size))
        SetSize(size);
}

// Sums the positions of this control and its ancestors, the root's included.
PnPoint CControl::GetWindowOffset() const {
    PnPoint p = {0, 0};
    for (const CControl* c = this; c; c = c->m_parent) {
        p.x += c->m_pos.x;
        p.y += c->m_pos.y;
    }
    return p;
}

// Asserts when the walk runs out of parents, so the argument must be this control or lie below it.
// A captured control in another tree would fail here.
PnPoint CControl::GetOffsetOf(const CControl* descendant) const {
    PnPoint p = {0, 0};
    const CControl* ptr = descendant;
    while (ptr != this) {
        p.x += ptr->m_pos.x;
        p.y += ptr->m_pos.y;
        ASSERTMSG(ptr->m_parent, "ptr->m_parent");
        ptr = ptr->m_parent;
    }
    return p;
}

// With a null child, next means the first child and previous the last.
CControl* CControl::GetRelative(int relation, CControl* child) const {
    switch (relation) {
    case PN_REL_FIRST:
        return m_children.Head();
    case PN_REL_LAST:
        return m_children.Tail();
    case PN_REL_NEXT:
        return child ? m_children.Next(child) : m_children.Head();
    case PN_REL_PREV:
        return child ? m_children.Prev(child) : m_children.Tail();
        NO_DEFAULT_CASE(relation);
    }
    return nullptr;
}

CControl* CControl::HitTest(PnPoint point) const {
    if (s_capture)
        return s_capture;
    for (CControl* c = m_children.Head(); c; c = m_children.Next(c)) {
        // The right and bottom edges are outside, so neighbours that touch never both match. Where
        // children overlap, the one added first wins.
        if (point.x >= c->m_pos.x && point.y >= c->m_pos.y && point.x < c->m_pos.x + c->m_size.cx &&
            point.y < c->m_pos.y + c->m_size.cy)
            return c;
    }
    return nullptr;
}

// The rectangles are worked out anew from the placements and the current size, so the answer does
// not depend on a pending layout having run.
PnRect CControl::GetContentRect() {
    PnRect u = {0, 0, 0, 0};
    for (CControl* c = m_children.Head(); c; c = m_children.Next(c)) {
        PnRect r;
        c->CalcRect(&r, m_size);
        PnRectUnite(&u, r);
    }
    if (u.right < u.left || u.bottom < u.top)
        return {0, 0, 0, 0};
    return u;
}

CControl* CControl::FindAncestor(int kind) const {
    for (CControl* c = m_parent; c; c = c->m_parent)
        if (c->m_kind == kind)
            return c;
    return nullptr;
}

// The control owns the block and frees it on replacement or destruction, so it must come from the
// allocator behind MemFree. The old block is freed first: pointers to it become invalid, and it
// must not be passed in again.
void CControl::SetData(void* block) {
    MemFree(m_data);
    m_data = block;
}

// ---------------------------------------------------------------------------
// Focus, capture and Tab order
// ---------------------------------------------------------------------------

CControl* CControl::GetFocus() { return s_focus; }
CControl* CControl::GetCapture() { return s_capture; }

// The root window is focused even when the control already has the focus. The old control still
// counts as the focus during its OnFocus(0), while the new one is recorded before its OnFocus(1).
void CControl::SetFocus(CControl* control) {
    if (control) {
        CControl* root = control->GetRoot();
        if (root->GetKind() == PN_KIND_WINDOW)
            static_cast<CWindow*>(root)->FocusWindow();
    }
    if (control == s_focus)
        return;
    CControl* old = s_focus;
    if (old)
        old->OnFocus(0);
    s_focus = control;
    if (control)
        control->OnFocus(1);
}

namespace {
// A resumable walk of the tree that stops at children before their parent. If descend is set,
// current was just entered and its children come first; otherwise current is done and the walk
// moves on to a sibling or the parent. Take a root with children A and B, where A holds a1 and a2.
// Forwards from a2 the stops are A, B and the root; backwards from B they are a2, a1, A and the
// root.
struct STabWalk {
    CControl* current;
    bool descend;
    bool backwards;

    // One step; the control it stops at (null when the walk has ended).
    void Step() {
        for (;;) {
            CControl* c = current;
            if (!c)
                return;
            if (descend) {
                CControl* child = c->GetRelative(backwards ? PN_REL_LAST : PN_REL_FIRST, nullptr);
                // A control that hides its children is treated like one without any, so Tab does
                // not enter them.
                if (c->HidesChildren() || !child) {
                    descend = false;
                    return;
                }
                current = child;
                continue;
            }
            CControl* parent = c->GetParent();
            // The root has no parent, so the step after stopping at it ends the walk.
            if (!parent) {
                current = nullptr;
                return;
            }
            CControl* sibling = parent->GetRelative(backwards ? PN_REL_PREV : PN_REL_NEXT, c);
            if (sibling) {
                current = sibling;
                descend = true;
                continue;
            }
            current = parent;
            return;
        }
    }
};
}  // namespace

// The walk does not wrap round: it ends after the root, and null then tells OnKeyDown to leave the
// focus where it is.
CControl* CControl::NextTabStop(CControl* from, bool backwards) {
    // The walk goes on from the focus control in post-order: it starts by
    // ascending. (Descending first would enter the children of a focus
    // control that has some, and Tab would cycle between it and them.)
    STabWalk walk = {from, false, backwards};
    walk.Step();
    while (walk.current) {
        if (walk.current->AcceptsFocus())
            return walk.current;
        walk.Step();
    }
    return nullptr;
}

}  // namespace NPanel
