// The base of every panel window, panel and control: the control tree,
// placement inside the parent by placement words, lazy layout, painting of the
// tree, mouse routing by hit test, key routing to the one focus control, Tab
// order, the one mouse-capture control, and change notifications to the
// owner (at once or deferred through the root window's queue).
//
// All controls live on the thread that pumps the panel windows; the focus and
// capture controls are plain process-wide variables.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/Hash.h"
#include "Core/Collections/List.h"
#include "Tools/Services/Panel/PnTypes.h"

namespace NPanel {

class IPainter;

// Placement words: the high 16 bits name a relation, the low 16 bits are a
// signed pixel offset (a negative one as its 16-bit two's complement, so the
// right edge minus 4 is PLACE_MAX + 0xFFFC).
constexpr u32 PLACE_MIN = 0x00000;
constexpr u32 PLACE_MAX = 0x10000;
constexpr u32 PLACE_CENTER = 0x20000;
constexpr u32 PLACE_MIN_QUARTER = 0x30000;
constexpr u32 PLACE_MAX_QUARTER = 0x40000;
constexpr u32 PLACE_REL(u32 word) { return word & 0xFFFF0000u; }
constexpr i32 PLACE_OFFSET(u32 word) { return i32(i16(u16(word & 0xFFFFu))); }
// A placement word from a relation and a signed offset.
constexpr u32 PlaceWord(u32 relation, i32 offset) { return relation | (u32(offset) & 0xFFFFu); }
// True for the five relations above.
constexpr bool PlaceRelationValid(u32 word) { return PLACE_REL(word) <= PLACE_MAX_QUARTER; }

// Kind codes.
constexpr int PN_KIND_CHECK_BOX = 0;
constexpr int PN_KIND_WINDOW = 1;
constexpr int PN_KIND_SCROLL_BAR = 2;
constexpr int PN_KIND_SLIDER = 3;
constexpr int PN_KIND_SLIDER_GROUP = 4;
constexpr int PN_KIND_TIMELINE = 5;
constexpr int PN_KIND_OTHER = 6;

// Mouse buttons of the input operations.
constexpr int PN_BUTTON_LEFT = 1;
constexpr int PN_BUTTON_MIDDLE = 2;
constexpr int PN_BUTTON_RIGHT = 4;

// Modifier bits: key and character events, and mouse events.
constexpr int PN_KEYMOD_ALT = 1;     // only the Alt+Enter system command carries it
constexpr int PN_KEYMOD_CTRL = 2;
constexpr int PN_KEYMOD_SHIFT = 4;
constexpr int PN_MOUSEMOD_CTRL = 1;
constexpr int PN_MOUSEMOD_SHIFT = 2;

// The toolkit's key codes (the ui module's KEY_ numbers where it has them).
constexpr int PN_KEY_MINUS = 7;
constexpr int PN_KEY_PLUS = 8;
constexpr int PN_KEY_ESCAPE = 9;
constexpr int PN_KEY_BACKSPACE = 18;
constexpr int PN_KEY_DELETE = 19;
constexpr int PN_KEY_RETURN = 20;
constexpr int PN_KEY_SPACE = 21;
constexpr int PN_KEY_TAB = 22;
constexpr int PN_KEY_END = 23;
constexpr int PN_KEY_HOME = 24;
constexpr int PN_KEY_PAGEDOWN = 26;
constexpr int PN_KEY_PAGEUP = 27;
constexpr int PN_KEY_DOWN = 28;
constexpr int PN_KEY_LEFT = 29;
constexpr int PN_KEY_RIGHT = 30;
constexpr int PN_KEY_UP = 31;
// Character codes of the clipboard keys.
constexpr int PN_CHAR_COPY = 256;
constexpr int PN_CHAR_CUT = 257;
constexpr int PN_CHAR_PASTE = 258;

// Cursor indices of SetCursor.
constexpr int PN_CURSOR_ARROW = 0;
constexpr int PN_CURSOR_SIZEWE = 1;
constexpr int PN_CURSOR_SIZENS = 2;

// GetRelative relations.
constexpr int PN_REL_FIRST = 0;
constexpr int PN_REL_LAST = 1;
constexpr int PN_REL_NEXT = 2;
constexpr int PN_REL_PREV = 3;

// Change callback: (user, control id, final); the result is ignored.
typedef int (*FPnChangeCallback)(void* user, const char* id, int final);

inline bool operator==(PnPoint a, PnPoint b) { return a.x == b.x && a.y == b.y; }
inline bool operator==(PnSize a, PnSize b) { return a.cx == b.cx && a.cy == b.cy; }

// Grows a rectangle to the union with another.
inline void PnRectUnite(PnRect* a, const PnRect& b) {
    if (b.left < a->left)
        a->left = b.left;
    if (b.top < a->top)
        a->top = b.top;
    if (b.right > a->right)
        a->right = b.right;
    if (b.bottom > a->bottom)
        a->bottom = b.bottom;
}

struct PnPlacement {
    u32 x0, y0, x1, y1;
};

class CControl : public THashKeyStr<char> {
public:
    explicit CControl(int kind);
    // Deletes the children without a public handle; children with one are
    // detached (they keep living through their handle, without a parent).
    ~CControl() override;
    CControl(const CControl&) = delete;
    CControl& operator=(const CControl&) = delete;

    // ---- virtual operations, in slot order ----
    virtual int AcceptsFocus();
    virtual void SelectFont(IPainter* painter);
    virtual void CreateCaret(PnSize size);
    virtual void DestroyCaret();
    virtual void SetCaretPos(PnPoint point);
    virtual void SetCursor(int index);
    virtual void NotifyDeferred(int final);
    virtual int Notify(int final);
    virtual void SetCapture(int capture);
    virtual IPainter* GetPainter();
    virtual void ReleasePainter(IPainter* painter);
    virtual void LayoutAll();
    virtual void CalcRect(PnRect* out, PnSize parentSize);
    virtual int GetText(wchar* buffer, u32 capacity);
    virtual int HasPublicHandle();
    virtual void InvalidateRect(const PnRect& rect);
    virtual void Invalidate();
    virtual void RequestLayout();
    virtual int HidesChildren();
    virtual void Layout();
    virtual void OnChildAdded(CControl* child);
    virtual int OnClose();
    virtual void OnFocus(int gained);
    virtual int OnChar(int code, int modifiers);
    virtual int OnKeyDown(int key, int modifiers);
    virtual int OnKeyUp(int key, int modifiers);
    virtual void OnDoubleClick(int button, int modifiers, PnPoint point);
    virtual void OnMouseDown(int button, int modifiers, PnPoint point);
    virtual void OnMouseMove(int modifiers, PnPoint point);
    virtual void OnMouseUp(int button, int modifiers, PnPoint point);
    virtual void OnMouseWheel(int delta, int modifiers, PnPoint point);
    virtual void Paint(IPainter* painter);
    virtual void OnColorSchemeChanged();
    virtual void OnResize(PnSize size);
    virtual void SetSize(PnSize size);
    virtual int SetText(const wchar* text);
    virtual void Refresh();

    // ---- tree ----
    void AddChild(CControl* child);
    // Takes a child out of this control's children (it keeps living, without
    // a parent).
    void DetachChild(CControl* child);
    CControl* GetRoot();
    CControl* GetParent() const { return m_parent; }
    void SetCallback(FPnChangeCallback callback, void* user) {
        m_callback = callback;
        m_user = user;
    }
    FPnChangeCallback GetCallback() const { return m_callback; }
    void* GetUser() const { return m_user; }
    const char* GetId() const { return GetString(); }
    void SetId(const char* id) { SetString(id); }
    int GetKind() const { return m_kind; }

    // Stores the placement words and asks the parent for a layout.
    void SetPlacement(u32 x0, u32 y0, u32 x1, u32 y1);
    const PnPlacement& GetPlacement() const { return m_placement; }
    // Position and size (negative sizes become 0); SetSize only on a change.
    void SetRect(PnPoint pos, PnSize size);
    void SetClipChildren(int flag) { m_clipChildren = flag; }

    PnPoint GetPos() const { return m_pos; }
    PnSize GetSize() const { return m_size; }
    int IsLayoutDirty() const { return m_layoutDirty; }

    PnPoint GetWindowOffset() const;
    PnPoint GetOffsetOf(const CControl* descendant) const;
    CControl* GetRelative(int relation, CControl* child) const;
    CControl* HitTest(PnPoint point) const;
    PnRect GetContentRect();
    CControl* FindAncestor(int kind) const;

    // The caller-supplied heap block the control owns (freed with it).
    void* GetData() const { return m_data; }
    void SetData(void* block);

    static CControl* GetFocus();
    static void SetFocus(CControl* control);
    static CControl* GetCapture();

    // The next candidate of a Tab walk from `from` (forwards, or backwards
    // with `backwards`) that accepts the focus, or null when the walk ends.
    static CControl* NextTabStop(CControl* from, bool backwards);

    // The link of the owning panel's id table.
    CHashLink m_idLink;
    // This control's link in its parent's child list.
    TLink<CControl> m_siblingLink;

protected:
    // The root for a forwarding operation: asserts that this is not the root.
    CControl* ForwardRoot();

    FPnChangeCallback m_callback = nullptr;
    void* m_user = nullptr;
    TList<CControl> m_children;
    PnSize m_size = {0, 0};
    int m_layoutDirty = 0;
    void* m_data = nullptr;
    CControl* m_parent = nullptr;
    PnPlacement m_placement = {PLACE_MIN, PLACE_MIN, PLACE_MAX, PLACE_MAX};
    PnPoint m_pos = {0, 0};
    int m_clipChildren = 0;
    int m_kind;

private:
    template <typename F>
    void RouteMouse(PnPoint point, F call);
};

}  // namespace NPanel
