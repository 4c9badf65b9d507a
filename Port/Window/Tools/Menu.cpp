// Popup menus: the item store and the tracking loop with its windows.
#include "Port/Window/Tools/Menu.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Core/Basics/Log.h"
#include "Port/Window/Tools/ToolPaint.h"

namespace {

constexpr i32 BORDER = 3;         // frame around the items
constexpr i32 CHECK_COLUMN = 22;  // left of the labels
constexpr i32 ARROW_COLUMN = 22;  // right of the labels
constexpr i32 SEPARATOR_HEIGHT = 7;
constexpr i32 MIN_WIDTH = 80;
constexpr const wchar* MENU_CLASS = u"#32768";

// A menu entry as PortMenuInsertItem stores it: type is a string or a separator, and state holds
// just the greyed and checked bits. sub is a handle that is looked up again at each use, so it may
// name a menu that has since been destroyed.
struct Item {
    u32 type = MFT_STRING;
    u32 state = 0;
    u32 id = 0;
    PortMenu sub = nullptr;
    std::u16string text;
    bool Separator() const { return (type & MFT_SEPARATOR) != 0; }
    // MFS_GRAYED is two bits (0x0003), and either one alone makes the item grey.
    bool Grayed() const { return (state & MFS_GRAYED) != 0; }
};

// A label as shown: "&&" is an ampersand, "&x" marks x as the item's access
// key (underlined, chosen by typing it); mnemonic is -1 without one.
std::u16string Shown(const std::u16string& label, i32* mnemonic) {
    // "A&&B&c" becomes "A&Bc" with mnemonic 3. An ampersand at the very end of the label has
    // nothing to mark and is shown as it is.
    std::u16string out;
    *mnemonic = -1;
    for (size_t i = 0; i < label.size(); ++i) {
        if (label[i] == u'&' && i + 1 < label.size()) {
            ++i;
            // The index counts characters of the shown text, not of the label, and only the first
            // marked character becomes the access key.
            if (label[i] != u'&' && *mnemonic < 0)
                *mnemonic = i32(out.size());
        }
        out.push_back(label[i]);
    }
    return out;
}

// Folds the ASCII letters only; other characters must match exactly to count as an access key.
char16_t Folded(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }

// shown is true while a tracking level displays the menu, and makes PortMenuDestroy refuse it.
struct MenuRec {
    std::vector<Item> items;
    bool shown = false;
};

// Guards s_menus and s_nextMenu. It is not recursive, so the lookup helpers leave locking to their
// callers, and no function that takes it may be called while it is held.
std::mutex s_lock;
std::map<u64, MenuRec> s_menus;
// Starts at 1 so that no handle is null. Numbers are not handed out again, so the handle of a
// destroyed menu finds nothing instead of a newer menu.
u64 s_nextMenu = 1;

// A PortMenu is the map key in the shape of a pointer; it is never dereferenced.
u64 KeyOf(PortMenu menu) { return u64(reinterpret_cast<uintptr_t>(menu)); }
PortMenu MenuOf(u64 key) { return reinterpret_cast<PortMenu>(static_cast<uintptr_t>(key)); }

// Caller holds s_lock.
MenuRec* Find(PortMenu menu) {
    auto it = s_menus.find(KeyOf(menu));
    return it == s_menus.end() ? nullptr : &it->second;
}

// Whether `inner` is `outer` or reachable through its submenus. Caller holds s_lock.
bool Reaches(PortMenu outer, PortMenu inner, int depth = 0) {
    // The equality test comes first, so a menu reaches itself; that is how inserting a menu into
    // itself gets refused.
    if (outer == inner)
        return true;
    MenuRec* rec = Find(outer);
    // The depth limit bounds the recursion through nested submenus.
    if (!rec || depth > 64)
        return false;
    for (const Item& item : rec->items)
        if (item.sub && Reaches(item.sub, inner, depth + 1))
            return true;
    return false;
}

// The item by command id (depth first through submenus) or by position.
// Caller holds s_lock.
Item* FindItem(PortMenu menu, u32 item, bool byPosition, int depth = 0) {
    // The result points into the menu's item vector, so it is valid only while s_lock stays held
    // and nothing is inserted.
    MenuRec* rec = Find(menu);
    if (!rec || depth > 64)
        return nullptr;
    if (byPosition)
        return item < rec->items.size() ? &rec->items[item] : nullptr;
    // Items that open a submenu are searched through, never matched by their own id, and
    // separators are skipped. When an id occurs twice, the first in depth-first order wins.
    for (Item& it : rec->items) {
        if (!it.sub && !it.Separator() && it.id == item)
            return &it;
        if (it.sub)
            if (Item* found = FindItem(it.sub, item, false, depth + 1))
                return found;
    }
    return nullptr;
}

PortMenu NewMenu() {
    if (!PortWindowBackendName()[0])
        return nullptr;
    std::lock_guard<std::mutex> guard(s_lock);
    const u64 key = s_nextMenu++;
    // Indexing the map creates the empty record that makes the handle valid.
    s_menus[key];
    return MenuOf(key);
}

// [SECTION] Tracking

// One open menu window: the menu it shows and its items' rectangles.
struct Level {
    // The copied items let painting and hit testing work without s_lock; a change to the menu
    // shows only when it is opened again. items and rects run in parallel, one rectangle per item,
    // separators included.
    PortMenu menu = nullptr;
    PortWnd window = nullptr;
    std::vector<Item> items;      // a copy, as it was when the level opened
    std::vector<PortRect> rects;  // client coordinates
    i32 hot = -1;
    CToolCanvas canvas;
};

// The levels form a stack: the first is the tracked menu, and each further one is the submenu
// opened from the level below it. The first level's window holds the pointer capture, and m_done
// ends the loop in Run.
class CTracker {
public:
    CTracker(PortWnd owner, u32 flags) : m_owner(owner), m_flags(flags), m_font(ToolFontCreate(12)) {}
    ~CTracker() {
        // Closes from the deepest level down, so a submenu's window goes before the window that
        // owns it, and each menu's shown flag is cleared.
        while (!m_levels.empty())
            CloseLevel();
    }

    bool Open(PortMenu menu, i32 x, i32 y) {
        if (!OpenLevel(menu, {x, y, x, y}, false))
            return false;
        // With the capture, pointer messages from outside the menu arrive here too, which is what
        // lets a click elsewhere dismiss it.
        PortWindowSetCapture(m_levels[0]->window);
        return true;
    }

    // Runs until an item is chosen (its id) or the menu is dismissed (0).
    u32 Run() {
        PortMsg msg;
        while (!m_done) {
            // The owner is checked on every pass because a message dispatched below may have
            // destroyed it. Leaving here keeps m_chosen at 0.
            if (!PortWindowIsWindow(m_owner) || !ToolModalNext(&msg))
                break;
            // Keys are taken whichever window they are addressed to: the menu windows are never
            // activated, so the keyboard focus stays elsewhere.
            if (ToolIsKey(msg.message)) {
                OnKey(msg);
            } else if (ToolIsMouse(msg.message)) {
                OnMouse(msg);
            } else if (msg.message == WM_CAPTURECHANGED && !m_levels.empty() && msg.window == m_levels[0]->window) {
                m_done = true;  // someone else took the pointer
            } else {
                PortWindowDispatch(&msg);
            }
        }
        // Released only if it is still ours, so that a window which took the capture meanwhile
        // keeps it.
        if (!m_levels.empty() && PortWindowGetCapture() == m_levels[0]->window)
            PortWindowReleaseCapture();
        return m_chosen;
    }

    void End() { m_done = true; }

    bool ItemRect(PortMenu menu, u32 position, PortRect* rect) const {
        for (const auto& level : m_levels) {
            if (level->menu != menu || position >= level->rects.size())
                continue;
            // Only the top-left corner is converted; the size is the same in client and screen
            // coordinates.
            PortRect r = level->rects[position];
            PortPoint tl = {r.left, r.top};
            PortWindowClientToScreen(level->window, &tl);
            *rect = {tl.x, tl.y, tl.x + (r.right - r.left), tl.y + (r.bottom - r.top)};
            return true;
        }
        return false;
    }

    PortWnd WindowOf(PortMenu menu) const {
        for (const auto& level : m_levels)
            if (level->menu == menu)
                return level->window;
        return nullptr;
    }

private:
    // Opens a level for the menu beside the anchor rectangle (screen): to
    // its right, or at its top-left point for the first level.
    bool OpenLevel(PortMenu menu, const PortRect& anchor, bool beside) {
        auto level = std::make_unique<Level>();
        level->menu = menu;
        {
            // Marking the menu as shown and copying its items happen under one lock, so it cannot
            // be destroyed in between. The lock is dropped before any window is created.
            std::lock_guard<std::mutex> guard(s_lock);
            MenuRec* rec = Find(menu);
            if (!rec)
                return false;
            rec->shown = true;
            level->items = rec->items;
        }
        // Layout.
        const i32 lineHeight = std::max(ToolLineHeight(m_font.get()) + 6, 18);
        i32 width = MIN_WIDTH, y = BORDER;
        for (const Item& item : level->items) {
            const i32 h = item.Separator() ? SEPARATOR_HEIGHT : lineHeight;
            // The right edge stays 0 until all labels are measured; the loop after this one fills
            // it in.
            level->rects.push_back({BORDER, y, 0, y + h});
            y += h;
            i32 mnemonic;
            // A label 60 pixels wide needs 22 + 60 + 22 + 6 = 110; one of 20 needs 70 and gets
            // MIN_WIDTH, 80.
            if (!item.Separator())
                width = std::max(width, CHECK_COLUMN + ToolTextWidth(m_font.get(), Shown(item.text, &mnemonic)) +
                                            ARROW_COLUMN + 2 * BORDER);
        }
        for (PortRect& r : level->rects)
            r.right = width - BORDER;
        const i32 height = y + BORDER;
        // Placement inside the work area of the monitor at the anchor.
        PortRect work;
        PortWindowGetWorkArea({anchor.left, anchor.top}, &work);
        // A submenu is raised by BORDER so that its first item lines up with the item that opened
        // it: for an item at y 200 the window starts at 197 and its first item at 200.
        i32 x = beside ? anchor.right : anchor.left, top = anchor.top - (beside ? BORDER : 0);
        // Without room on the right, a submenu flips to the left side of its parent, while the
        // first level slides back to the edge. Below it is the other way round: a submenu slides
        // up, and the first level opens above its point.
        if (x + width > work.right)
            x = beside ? anchor.left - width : work.right - width;
        if (top + height > work.bottom)
            top = beside ? work.bottom - height : anchor.top - height;
        // These come last so that a menu larger than the work area keeps its top-left corner
        // visible and runs off the right or bottom.
        x = std::max(x, work.left);
        top = std::max(top, work.top);
        PortWnd owner = m_levels.empty() ? m_owner : m_levels.back()->window;
        level->window = PortWindowCreate(MENU_CLASS, u"", WS_POPUP, WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE,
                                         x, top, width, height, owner);
        // The flag has to be undone here, since no level exists that would clear it on closing,
        // and the menu could then never be destroyed. The record is looked up anew because the
        // lock was released in between.
        if (!level->window) {
            std::lock_guard<std::mutex> guard(s_lock);
            if (MenuRec* rec = Find(menu))
                rec->shown = false;
            return false;
        }
        PortWindowShow(level->window, SW_SHOW);
        // The move leaves level empty, so painting goes through m_levels.back().
        m_levels.push_back(std::move(level));
        Paint(*m_levels.back());
        return true;
    }

    void CloseLevel() {
        // The level leaves the stack before its window is destroyed, so code run by the
        // destruction no longer finds it there. The stack must not be empty.
        std::unique_ptr<Level> level = std::move(m_levels.back());
        m_levels.pop_back();
        {
            std::lock_guard<std::mutex> guard(s_lock);
            if (MenuRec* rec = Find(level->menu))
                rec->shown = false;
        }
        if (m_levels.empty() && PortWindowGetCapture() == level->window)
            PortWindowReleaseCapture();
        PortWindowDestroy(level->window);
    }

    void CloseAbove(size_t count) {
        while (m_levels.size() > count)
            CloseLevel();
    }

    // Draws the whole level again, including after each change of the hot item.
    void Paint(Level& level) {
        if (!level.canvas.Begin(level.window))
            return;
        CGdiDc& dc = level.canvas.Dc();
        const GdiRect all = {0, 0, level.canvas.Width(), level.canvas.Height()};
        dc.FillRect(all, TOOL_FACE);
        ToolBevel(dc, all, true);
        for (size_t i = 0; i < level.items.size(); ++i) {
            const Item& item = level.items[i];
            const PortRect& r = level.rects[i];
            if (item.Separator()) {
                // A dark line directly above a light one looks like a groove: for a separator from
                // 3 to 10, mid is 6, with the shadow in row 5 and the light in row 6.
                const i32 mid = (r.top + r.bottom) / 2;
                dc.FillRect({r.left + 1, mid - 1, r.right - 1, mid}, TOOL_SHADOW);
                dc.FillRect({r.left + 1, mid, r.right - 1, mid + 1}, TOOL_LIGHT);
                continue;
            }
            const bool hot = i32(i) == level.hot;
            if (hot)
                dc.FillRect({r.left, r.top, r.right, r.bottom}, TOOL_HOT);
            // Grey wins over hot: a greyed item can be highlighted but keeps its grey text.
            const GdiColor color = item.Grayed() ? TOOL_GREY_TEXT : hot ? TOOL_HOT_TEXT : TOOL_TEXT;
            const i32 textTop = r.top + (r.bottom - r.top - ToolLineHeight(m_font.get())) / 2;
            i32 mnemonic;
            const std::u16string shown = Shown(item.text, &mnemonic);
            ToolText(dc, m_font.get(), r.left + CHECK_COLUMN, textTop, shown, color);
            // The font is dereferenced below for its ascent, hence the null test.
            if (mnemonic >= 0 && m_font) {
                // The access key underlined, one pixel below the baseline.
                const i32 ux = r.left + CHECK_COLUMN + ToolTextWidth(m_font.get(), shown.substr(0, size_t(mnemonic)));
                // For "E&xit" the line starts after the width of "E" and is as wide as "x".
                const i32 uw = ToolTextWidth(m_font.get(), shown.substr(size_t(mnemonic), 1));
                const i32 uy = textTop + m_font->Ascent() + 1;
                dc.FillRect({ux, uy, ux + uw, uy + 1}, color);
            }
            const i32 cy = (r.top + r.bottom) / 2;
            if (item.state & MFS_CHECKED) {
                // A tick: a short stroke down and a long one up, two pixels thick.
                const i32 cx = r.left + 6;
                for (i32 t = 0; t < 2; ++t) {
                    dc.SetPenColor(color);
                    dc.MoveTo(cx, cy - 1 + t);
                    dc.LineTo(cx + 3, cy + 2 + t);
                    dc.LineTo(cx + 9, cy - 4 + t);
                }
            }
            if (item.sub) {
                // A small triangle pointing right.
                const i32 ax = r.right - 12;
                // Four columns, each one pixel wide, with heights 7, 5, 3 and 1.
                for (i32 k = 0; k < 4; ++k)
                    dc.FillRect({ax + k, cy - 3 + k, ax + k + 1, cy + 4 - k}, color);
            }
        }
        level.canvas.Present();
    }

    void SetHot(size_t levelIndex, i32 item) {
        Level& level = *m_levels[levelIndex];
        // Spares a repaint for each pointer move within the same item.
        if (level.hot == item)
            return;
        level.hot = item;
        Paint(level);
    }

    // The level and item under a screen point; false outside every level.
    bool HitTest(PortPoint screen, size_t* levelIndex, i32* item) const {
        // Deepest level first, so a submenu wins where it overlaps its parent. On a border or a
        // separator the result is true with item -1, which keeps a click there from counting as
        // outside.
        for (size_t i = m_levels.size(); i-- > 0;) {
            PortRect wr;
            if (!PortWindowGetWindowRect(m_levels[i]->window, &wr) || !ToolInside(wr, screen.x, screen.y))
                continue;
            *levelIndex = i;
            *item = -1;
            const i32 cx = screen.x - wr.left, cy = screen.y - wr.top;
            for (size_t k = 0; k < m_levels[i]->rects.size(); ++k)
                if (ToolInside(m_levels[i]->rects[k], cx, cy) && !m_levels[i]->items[k].Separator())
                    *item = i32(k);
            return true;
        }
        return false;
    }

    void OpenSubmenu(size_t levelIndex, i32 item, bool selectFirst) {
        Level& level = *m_levels[levelIndex];
        const Item& it = level.items[size_t(item)];
        if (!it.sub || it.Grayed())
            return;
        // An open submenu is left alone, so moving the pointer along its parent item neither
        // reopens it nor loses its hot item.
        if (m_levels.size() > levelIndex + 1 && m_levels[levelIndex + 1]->menu == it.sub)
            return;  // open already
        // Closes the submenu of a sibling item, with all it opened, before the new level goes on
        // the stack.
        CloseAbove(levelIndex + 1);
        PortRect r = level.rects[size_t(item)];
        PortPoint tl = {r.left, r.top}, br = {r.right, r.bottom};
        PortWindowClientToScreen(level.window, &tl);
        PortWindowClientToScreen(level.window, &br);
        // An item ends BORDER short of its window's edge; adding it back makes the submenu start
        // exactly at that edge.
        if (!OpenLevel(it.sub, {tl.x, tl.y, br.x + BORDER, br.y}, true))
            return;
        // The new level has no hot item yet, so one step forward lands on its first item that is
        // not a separator.
        if (selectFirst)
            MoveHot(m_levels.size() - 1, +1);
    }

    // Moves the hot item of a level to the next (or previous) item that is
    // not a separator, wrapping around.
    void MoveHot(size_t levelIndex, i32 step) {
        Level& level = *m_levels[levelIndex];
        const i32 n = i32(level.items.size());
        if (!n)
            return;
        i32 i = level.hot;
        // The count of tries ends the search in a menu made only of separators. Greyed items are
        // stopped at like others.
        for (i32 tries = 0; tries < n; ++tries) {
            // With 4 items, a step of +1 from 3 gives 8 % 4 = 0, and -1 from 0 gives 3. With
            // nothing hot, a step down starts at the first item and a step up at the last.
            i = i < 0 ? (step > 0 ? 0 : n - 1) : (i + step + n) % n;
            if (!level.items[size_t(i)].Separator()) {
                SetHot(levelIndex, i);
                return;
            }
        }
    }

    void Choose(size_t levelIndex, i32 item) {
        if (item < 0)
            return;
        const Item& it = m_levels[levelIndex]->items[size_t(item)];
        if (it.Separator() || it.Grayed())
            return;
        if (it.sub) {
            OpenSubmenu(levelIndex, item, true);
            return;
        }
        // An id of 0 ends the loop as well, but the caller cannot tell it from a dismissal.
        m_chosen = it.id;
        m_done = true;
    }

    // A typed character picks the item whose access key it is: chosen when
    // it is the only one, else the next of them becomes hot.
    void OnChar(char16_t c) {
        // Only the deepest open level is searched for access keys.
        const size_t last = m_levels.size() - 1;
        Level& level = *m_levels[last];
        std::vector<i32> matches;
        for (size_t i = 0; i < level.items.size(); ++i) {
            i32 mnemonic;
            const std::u16string shown = Shown(level.items[i].text, &mnemonic);
            if (!level.items[i].Separator() && mnemonic >= 0 && Folded(shown[size_t(mnemonic)]) == Folded(c))
                matches.push_back(i32(i));
        }
        if (matches.size() == 1) {
            // Highlighting first matters for a greyed item: Choose refuses it, and the highlight
            // is all that happens.
            SetHot(last, matches[0]);
            Choose(last, matches[0]);
        } else if (!matches.empty()) {
            // matches is in ascending order, so this finds the first match after the hot item.
            // With matches 1 and 4, a hot item of 1 leads to 4, and 4 wraps to 1; with nothing hot
            // it is 1.
            auto next = std::upper_bound(matches.begin(), matches.end(), level.hot);
            SetHot(last, next == matches.end() ? matches[0] : *next);
        }
    }

    void OnKey(const PortMsg& msg) {
        if (msg.message == WM_CHAR || msg.message == WM_SYSCHAR) {
            OnChar(char16_t(msg.wParam));
            return;
        }
        if (msg.message != WM_KEYDOWN && msg.message != WM_SYSKEYDOWN)
            return;  // releases are the menu's, and go nowhere
        // Keys act on the deepest level. There always is one here, because the first level is
        // closed only by the destructor.
        const size_t last = m_levels.size() - 1;
        Level& level = *m_levels[last];
        switch (msg.wParam) {
            case VK_ESCAPE:
                if (last > 0)
                    CloseLevel();
                else
                    m_done = true;
                break;
            case VK_LEFT:
                if (last > 0)
                    CloseLevel();
                break;
            // Unlike Escape, these dismiss all levels at once.
            case VK_MENU:
            case VK_F10: m_done = true; break;
            case VK_UP: MoveHot(last, -1); break;
            case VK_DOWN: MoveHot(last, +1); break;
            case VK_RIGHT:
                if (level.hot >= 0)
                    OpenSubmenu(last, level.hot, true);
                break;
            case VK_RETURN:
            case VK_SPACE: Choose(last, level.hot); break;
            default: break;
        }
    }

    void OnMouse(const PortMsg& msg) {
        const PortPoint pt = ToolMouseScreen(msg);
        size_t levelIndex = 0;
        i32 item = -1;
        const bool inside = HitTest(pt, &levelIndex, &item);
        switch (msg.message) {
            case WM_MOUSEMOVE:
                // Outside the menu, the hot item and any open submenus stay as they are.
                if (!inside)
                    return;
                SetHot(levelIndex, item);
                if (item >= 0 && m_levels[levelIndex]->items[size_t(item)].sub)
                    OpenSubmenu(levelIndex, item, false);
                else if (item >= 0)
                    CloseAbove(levelIndex + 1);
                return;
            case WM_LBUTTONDOWN:
            case WM_RBUTTONDOWN:
            case WM_MBUTTONDOWN:
            case WM_LBUTTONDBLCLK:
            case WM_RBUTTONDBLCLK:
                if (!inside) {
                    m_done = true;  // a click outside dismisses
                    return;
                }
                // Set by a press on a border or separator too, and it stays set until tracking
                // ends.
                m_pressedInside = true;
                SetHot(levelIndex, item);
                if (item >= 0 && m_levels[levelIndex]->items[size_t(item)].sub)
                    OpenSubmenu(levelIndex, item, false);
                return;
            case WM_LBUTTONUP:
            case WM_RBUTTONUP:
                // The release of the press that opened the menu chooses
                // nothing: only a press inside the menu arms a release.
                if (inside && m_pressedInside && item >= 0 && !m_levels[levelIndex]->items[size_t(item)].sub)
                    Choose(levelIndex, item);
                return;
            default: return;
        }
    }

    PortWnd m_owner;
    [[maybe_unused]] u32 m_flags;  // the caller's tracking flags, kept with the menu (none changes what it does yet)
    std::unique_ptr<CGdiFont> m_font;
    // Held by pointer so that references to a Level stay valid when opening a submenu makes the
    // vector grow.
    std::vector<std::unique_ptr<Level>> m_levels;
    bool m_done = false;
    bool m_pressedInside = false;
    u32 m_chosen = 0;
};

thread_local CTracker* s_tracker = nullptr;  // the menu this thread tracks (one at a time)

PortLParam MenuWindowProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    if (message == WM_CLOSE)
        return 0;  // a menu closes when its tracking ends
    return PortWindowDefProc(window, message, wParam, lParam);
}

}  // namespace

PortMenu PortMenuCreatePopup() { return NewMenu(); }
PortMenu PortMenuCreate() { return NewMenu(); }

bool PortMenuIsMenu(PortMenu menu) {
    std::lock_guard<std::mutex> guard(s_lock);
    return Find(menu) != nullptr;
}

bool PortMenuDestroy(PortMenu menu) {
    // The submenus are only collected under the lock and destroyed after it is released, since
    // each recursive call takes it again. A submenu used by two items is simply not found the
    // second time.
    std::vector<PortMenu> subs;
    {
        std::lock_guard<std::mutex> guard(s_lock);
        MenuRec* rec = Find(menu);
        if (!rec || rec->shown)
            return false;
        for (const Item& item : rec->items)
            if (item.sub)
                subs.push_back(item.sub);
        s_menus.erase(KeyOf(menu));
    }
    for (PortMenu sub : subs)
        PortMenuDestroy(sub);
    return true;
}

bool PortMenuInsertItem(PortMenu menu, u32 position, const PortMenuItemInfo* info) {
    if (!info)
        return false;
    std::lock_guard<std::mutex> guard(s_lock);
    MenuRec* rec = Find(menu);
    if (!rec)
        return false;
    Item item;
    // Only the separator bit is kept; everything else becomes a string item.
    if (info->mask & (MIIM_TYPE | MIIM_FTYPE))
        item.type = info->type & MFT_SEPARATOR;
    if ((info->mask & (MIIM_TYPE | MIIM_STRING)) && !(item.type & MFT_SEPARATOR) && info->text)
        item.text = info->text;
    if (info->mask & MIIM_STATE)
        item.state = info->state & (MFS_GRAYED | MFS_CHECKED);
    if (info->mask & MIIM_ID)
        item.id = info->id;
    if ((info->mask & MIIM_SUBMENU) && info->subMenu) {
        // Refuses a submenu that is this menu or leads back to it, since that would form a loop.
        // Nothing has been inserted yet, so the menu is unchanged.
        if (!Find(info->subMenu) || Reaches(info->subMenu, menu))
            return false;
        item.sub = info->subMenu;
    }
    if (position >= rec->items.size())
        rec->items.push_back(std::move(item));
    else
        rec->items.insert(rec->items.begin() + long(position), std::move(item));
    return true;
}

bool PortMenuAppend(PortMenu menu, u32 flags, u64 idOrMenu, const wchar* text) {
    PortMenuItemInfo info = {};
    info.mask = MIIM_TYPE | MIIM_STATE | MIIM_ID;
    info.type = (flags & MF_SEPARATOR) ? MFT_SEPARATOR : MFT_STRING;
    // Either flag sets both bits of MFS_GRAYED. MF_CHECKED has the same value as MFS_CHECKED and
    // is passed on directly.
    info.state = ((flags & (MF_GRAYED | MF_DISABLED)) ? MFS_GRAYED : 0) | (flags & MF_CHECKED);
    info.text = text;
    if (flags & MF_POPUP) {
        info.mask |= MIIM_SUBMENU;
        info.subMenu = reinterpret_cast<PortMenu>(static_cast<uintptr_t>(idOrMenu));
        // PortMenuInsertItem ignores a null submenu and would add a plain item, so it is refused
        // here.
        if (!info.subMenu)
            return false;
    } else {
        info.id = u32(idOrMenu);
    }
    return PortMenuInsertItem(menu, u32(-1), &info);
}

namespace {

// Replaces the state bits under mask of an item (by command or position);
// the previous bits, or u32(-1) when there is no such item.
u32 SetItemState(PortMenu menu, u32 item, u32 flags, u32 mask, u32 bits) {
    std::lock_guard<std::mutex> guard(s_lock);
    Item* it = FindItem(menu, item, (flags & MF_BYPOSITION) != 0);
    if (!it)
        return u32(-1);
    const u32 old = it->state & mask;
    // Bits outside the mask survive: enabling an item in state 0x000B (greyed and checked) returns
    // 0x0003 and leaves 0x0008.
    it->state = (it->state & ~mask) | bits;
    return old;
}

}  // namespace

u32 PortMenuCheckItem(PortMenu menu, u32 item, u32 flags) {
    return SetItemState(menu, item, flags, MF_CHECKED, flags & MF_CHECKED);
}

u32 PortMenuEnableItem(PortMenu menu, u32 item, u32 flags) {
    return SetItemState(menu, item, flags, MFS_GRAYED, (flags & (MF_GRAYED | MF_DISABLED)) ? MFS_GRAYED : 0);
}

i32 PortMenuGetItemCount(PortMenu menu) {
    std::lock_guard<std::mutex> guard(s_lock);
    MenuRec* rec = Find(menu);
    return rec ? i32(rec->items.size()) : -1;
}

bool PortMenuGetItem(PortMenu menu, u32 position, PortMenuItemInfo* info, wchar* text, u32 textChars) {
    std::lock_guard<std::mutex> guard(s_lock);
    // On success the text field of info is the caller's own buffer, possibly null, never the
    // stored label.
    Item* it = FindItem(menu, position, true);
    if (!it || !info)
        return false;
    *info = {MIIM_TYPE | MIIM_STATE | MIIM_ID | MIIM_SUBMENU, it->type, it->state, it->id, it->sub, text};
    if (text && textChars) {
        // One place is kept for the terminator: with room for 5, "Options" is cut to "Opti".
        const size_t n = std::min<size_t>(it->text.size(), textChars - 1);
        std::copy(it->text.begin(), it->text.begin() + long(n), text);
        text[n] = 0;
    }
    return true;
}

i32 PortMenuTrackPopup(PortMenu menu, u32 flags, i32 x, i32 y, PortWnd owner) {
    // Without a display nobody can answer it: dismissed at once.
    if (s_tracker || !PortMenuIsMenu(menu) || !PortWindowIsWindow(owner) || ToolWindowsUnanswerable())
        return 0;
    // The class must be registered before Open creates the first menu window.
    ToolRegisterClass(MENU_CLASS, MenuWindowProc, 0);
    CTracker tracker(owner, flags);
    s_tracker = &tracker;
    u32 chosen = 0;
    if (tracker.Open(menu, x, y))
        chosen = tracker.Run();
    // The tracker lives on this stack frame, so the pointer must be cleared before returning.
    s_tracker = nullptr;
    if (flags & TPM_RETURNCMD)
        return i32(chosen);
    // Posted rather than sent, so the owner handles the command from its message loop, after the
    // menu windows are gone.
    if (chosen && !(flags & TPM_NONOTIFY))
        PortWindowPost(owner, WM_COMMAND, chosen, 0);
    return chosen ? 1 : 0;
}

bool PortMenuEndTracking() {
    if (!s_tracker)
        return false;
    // Only sets a flag; Run leaves its loop once the message being handled is finished.
    s_tracker->End();
    return true;
}

bool PortMenuGetItemRect(PortMenu menu, u32 position, PortRect* rect) {
    // The tracker is per thread, so a call from another thread does not see this menu and gets
    // false.
    return s_tracker && rect && s_tracker->ItemRect(menu, position, rect);
}

PortWnd PortMenuGetWindow(PortMenu menu) { return s_tracker ? s_tracker->WindowOf(menu) : nullptr; }
