// The control tree without windows: placement words, lazy layout, hit tests,
// mouse and key routing, Tab order, focus and capture.
#include <string>
#include <vector>

#include "Support/TestSupport.h"
#include "Tools/Services/Panel/PnControl.h"

using namespace NPanel;

namespace {

// One log shared by all probes, so the order of events between different controls can be compared.
// Tests clear it after their setup to drop the size and focus events that setup causes.
std::vector<std::string> g_events;

// A root that stands for a window: it has a public handle and takes the
// requests forwarded to the root.
class CTestRoot : public CControl {
public:
    // GetRoot checks that the topmost control has a public handle, so a tree needs a root like
    // this one for requests that climb to it.
    CTestRoot() : CControl(PN_KIND_OTHER) {}
    int HasPublicHandle() override { return 1; }
    // The override only records the request. Which control holds the capture is kept by CControl
    // itself and read through CControl::GetCapture.
    void SetCapture(int capture) override { rootCaptures.push_back(capture); }
    void SetCaretPos(PnPoint p) override { caret = p; }
    void InvalidateRect(const PnRect& r) override { invalid.push_back(r); }
    std::vector<int> rootCaptures;
    std::vector<PnRect> invalid;
    PnPoint caret = {-1, -1};
};

// A control that records what reaches it.
class CProbe : public CControl {
public:
    CProbe(const char* name, int focusable = 1, int hides = 0) : CControl(PN_KIND_OTHER), m_name(name),
                                                                  m_focusable(focusable), m_hides(hides) {}
    int AcceptsFocus() override { return m_focusable; }
    int HidesChildren() override { return m_hides; }
    void OnFocus(int gained) override { g_events.push_back(m_name + (gained ? " +focus" : " -focus")); }
    // A probe without children answers with m_keyResult. One with children hands the key to the
    // base class instead, so its m_keyResult has no effect.
    int OnKeyDown(int key, int mods) override {
        g_events.push_back(m_name + " key " + std::to_string(key) + "/" + std::to_string(mods));
        if (!GetFirstChildOrNull())
            return m_keyResult;
        return CControl::OnKeyDown(key, mods);
    }
    int OnChar(int code, int mods) override {
        g_events.push_back(m_name + " char " + std::to_string(code) + "/" + std::to_string(mods));
        return 1;
    }
    // The event is logged before the base class is called, because the base class passes it on to
    // the child under the point. A parent therefore appears in the log before its child, and each
    // entry is in that control's own coordinates.
    void OnMouseDown(int button, int mods, PnPoint p) override {
        g_events.push_back(m_name + " down " + std::to_string(button) + "/" + std::to_string(mods) + " " +
                           std::to_string(p.x) + "," + std::to_string(p.y));
        CControl::OnMouseDown(button, mods, p);
    }
    void OnMouseMove(int mods, PnPoint p) override {
        g_events.push_back(m_name + " move " + std::to_string(mods) + " " + std::to_string(p.x) + "," +
                           std::to_string(p.y));
        CControl::OnMouseMove(mods, p);
    }
    void OnMouseWheel(int delta, int mods, PnPoint p) override {
        g_events.push_back(m_name + " wheel " + std::to_string(delta) + " " + std::to_string(p.x) + "," +
                           std::to_string(p.y));
        CControl::OnMouseWheel(delta, mods, p);
    }
    void OnDoubleClick(int button, int mods, PnPoint p) override {
        g_events.push_back(m_name + " dbl " + std::to_string(button) + " " + std::to_string(p.x) + "," +
                           std::to_string(p.y));
        CControl::OnDoubleClick(button, mods, p);
    }
    void OnResize(PnSize s) override {
        g_events.push_back(m_name + " size " + std::to_string(s.cx) + "x" + std::to_string(s.cy));
    }
    CControl* GetFirstChildOrNull() const { return GetRelative(PN_REL_FIRST, nullptr); }
    std::string m_name;
    int m_focusable, m_hides;
    // Zero means the key was not handled, which lets the root go on to the Tab move. Any other
    // value stops there and is returned to the caller.
    int m_keyResult = 0;
};

// The position is relative to the parent, and the right and bottom edges are exclusive.
PnRect RectOf(CControl* c) {
    PnPoint p = c->GetPos();
    PnSize s = c->GetSize();
    return {p.x, p.y, p.x + s.cx, p.y + s.cy};
}

std::string Str(const PnRect& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

// root 200 x 200 > outer (20, 30 to the given right and bottom) > inner
// (5, 7)-(50, 50), laid out.
struct SNested {
    CTestRoot root;
    CProbe* outer = new CProbe("outer");
    CProbe* inner = new CProbe("inner");
    // With PLACE_MAX for both words outer covers (20, 30)-(200, 200); with PLACE_MIN + 100 it ends
    // at (100, 100). Inner starts at (25, 37) in root coordinates either way. The layout has to
    // run before the log is cleared, since it sends the size events.
    SNested(u32 outerRight, u32 outerBottom) {
        root.SetSize({200, 200});
        root.AddChild(outer);
        outer->AddChild(inner);
        outer->SetPlacement(PLACE_MIN + 20, PLACE_MIN + 30, outerRight, outerBottom);
        inner->SetPlacement(PLACE_MIN + 5, PLACE_MIN + 7, PLACE_MIN + 50, PLACE_MIN + 50);
        root.LayoutAll();
        g_events.clear();
    }
};

class PnControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_events.clear();
        // The focus belongs to the CControl class and not to one tree, so it is reset around each
        // test to keep one test from affecting the next.
        CControl::SetFocus(nullptr);
    }
    void TearDown() override { CControl::SetFocus(nullptr); }
};

}  // namespace

TEST_F(PnControlTest, PlacementWordsGiveTheRectangles) {
    struct Case {
        u32 x0, y0, x1, y1;
        PnSize parent;
        PnRect expected;
    };
    // A placement word holds the edge it is measured from in its upper half and a signed 16-bit
    // offset in its lower half. 0xFFF6 is therefore -10, and PLACE_MAX + 0xFFF6 in a width of 200
    // gives 190. In the last case the bottom quarter of 40 is 40 - 10 = 30, plus 1 is 31.
    const Case cases[] = {
        // Insets of 10 on every side.
        {PLACE_MIN + 10, PLACE_MIN + 10, PLACE_MAX + 0xFFF6, PLACE_MAX + 0xFFF6, {200, 100}, {10, 10, 190, 90}},
        // The middle of an odd width drops the remainder: 101 / 2 = 50.
        {PLACE_CENTER + 0xFFCE, PLACE_MIN, PLACE_CENTER + 50, PLACE_MAX, {101, 20}, {0, 0, 100, 20}},
        // The quarters of 10 are 2 and 8.
        {PLACE_MIN_QUARTER, PLACE_MIN_QUARTER, PLACE_MAX_QUARTER, PLACE_MAX_QUARTER, {10, 10}, {2, 2, 8, 8}},
        // x1 left of x0: nothing.
        {PLACE_MIN + 50, PLACE_MIN, PLACE_MAX, PLACE_MAX, {40, 30}, {0, 0, 0, 0}},
        // The default fills the parent.
        {PLACE_MIN, PLACE_MIN, PLACE_MAX, PLACE_MAX, {33, 17}, {0, 0, 33, 17}},
        // The plain integer PLACE_MAX - 4 reads as the left edge minus 4.
        {PLACE_MAX - 4, PLACE_MIN, PLACE_MAX + 0xFFFC, PLACE_MAX, {50, 50}, {-4, 0, 46, 50}},
        // Right edge minus 4, bottom quarter, centre plus offsets.
        {PLACE_CENTER + 0xFFFB, PLACE_MAX_QUARTER + 1, PLACE_CENTER + 5, PLACE_MAX + 0xFFFC, {80, 40}, {35, 31, 45, 36}},
    };
    for (const Case& c : cases) {
        CTestRoot root;
        root.SetSize(c.parent);
        CProbe* child = new CProbe("c");
        root.AddChild(child);
        child->SetPlacement(c.x0, c.y0, c.x1, c.y1);
        PnRect r;
        // CalcRect works from the size passed in and needs no layout. The rectangle stored by
        // LayoutAll afterwards must agree with it.
        child->CalcRect(&r, c.parent);
        EXPECT_EQ(Str(r), Str(c.expected)) << std::hex << c.x0 << " " << c.y0 << " " << c.x1 << " " << c.y1;
        root.LayoutAll();
        EXPECT_EQ(Str(RectOf(child)), Str(c.expected));
    }
}

TEST_F(PnControlTest, LayoutIsLazyAndNegativeRectanglesStayEmpty) {
    CTestRoot root;
    root.SetSize({200, 100});
    CProbe* a = new CProbe("a");
    root.AddChild(a);
    a->SetPlacement(PLACE_MIN + 10, PLACE_MIN + 10, PLACE_MAX + 0xFFF6, PLACE_MAX + 0xFFF6);
    // Placing only asks for a layout.
    EXPECT_TRUE(root.IsLayoutDirty());
    EXPECT_EQ(Str(RectOf(a)), "0,0,0,0");
    EXPECT_TRUE(g_events.empty());
    // Only here is the rectangle computed and OnResize sent, with 190 - 10 = 180 by 90 - 10 = 80.
    root.LayoutAll();
    EXPECT_EQ(Str(RectOf(a)), "10,10,190,90");
    ASSERT_EQ(g_events.size(), 1u);
    EXPECT_EQ(g_events[0], "a size 180x80");
    // The same size again does not resize.
    g_events.clear();
    root.LayoutAll();
    EXPECT_TRUE(g_events.empty());
    // The parent shrinks below the insets: the rectangle is empty and hit
    // tests pass over it.
    root.SetSize({15, 15});
    // The left edge is now 10 and the right edge 15 - 10 = 5, so the whole rectangle becomes zero,
    // its position included.
    root.LayoutAll();
    EXPECT_EQ(Str(RectOf(a)), "0,0,0,0");
    EXPECT_EQ(root.HitTest({0, 0}), nullptr);
}

TEST_F(PnControlTest, SetRectClampsNegativeSizesAndContentRectUnitesChildren) {
    CTestRoot root;
    root.SetSize({100, 100});
    CProbe* a = new CProbe("a");
    CProbe* b = new CProbe("b");
    root.AddChild(a);
    root.AddChild(b);
    // Only the negative width is raised to 0; the position and the height of 7 stay. A placement
    // that comes out negative loses its position as well.
    a->SetRect({5, 6}, {-3, 7});
    EXPECT_EQ(Str(RectOf(a)), "5,6,5,13");
    a->SetPlacement(PLACE_MIN + 20, PLACE_MIN + 30, PLACE_MIN + 60, PLACE_MIN + 50);
    b->SetPlacement(PLACE_MIN + 40, PLACE_MIN + 10, PLACE_MIN + 140, PLACE_MIN + 35);
    // The union starts from the origin, which is why left and top are 0 although no child begins
    // before (20, 10). It follows b to 140, past the root's own width of 100, and a down to 50.
    // The root's height of 100 does not count.
    PnRect u = root.GetContentRect();
    EXPECT_EQ(Str(u), "0,0,140,50");
}

TEST_F(PnControlTest, OverlappingChildrenTheFirstTakesTheMouse) {
    CTestRoot root;
    root.SetSize({100, 100});
    CProbe* first = new CProbe("first");
    CProbe* second = new CProbe("second");
    root.AddChild(first);
    root.AddChild(second);
    first->SetPlacement(PLACE_MIN + 10, PLACE_MIN + 10, PLACE_MIN + 60, PLACE_MIN + 60);
    second->SetPlacement(PLACE_MIN + 30, PLACE_MIN + 30, PLACE_MIN + 90, PLACE_MIN + 90);
    root.LayoutAll();
    g_events.clear();
    // Both children contain (40, 40), and the one added first wins. The point arrives less that
    // child's position: 40 - 10 = 30. The log shows the left button as 1, the right as 4 and the
    // mouse Shift flag as 2.
    root.OnMouseDown(PN_BUTTON_LEFT, PN_MOUSEMOD_SHIFT, {40, 40});
    root.OnMouseDown(PN_BUTTON_RIGHT, 0, {70, 70});
    root.OnMouseDown(PN_BUTTON_LEFT, 0, {60, 60 - 1});   // right column of first excluded
    root.OnMouseDown(PN_BUTTON_LEFT, 0, {5, 5});         // no control
    std::vector<std::string> expected = {"first down 1/2 30,30", "second down 4/0 40,40", "second down 1/0 30,29"};
    EXPECT_EQ(g_events, expected);
}

TEST_F(PnControlTest, MouseDescendsOneLevelAtATimeInEachControlsCoordinates) {
    SNested t(PLACE_MAX, PLACE_MAX);
    CTestRoot& root = t.root;
    // Outer receives (30 - 20, 40 - 30) = (10, 10), and inner receives that less (5, 7), which is
    // (5, 3). The double click reaches outer at (80, 70), beyond inner's edge at 50, so it stops
    // at outer.
    root.OnMouseMove(PN_MOUSEMOD_CTRL, {30, 40});
    root.OnMouseWheel(-120, 0, {26, 38});
    root.OnDoubleClick(PN_BUTTON_LEFT, 0, {100, 100});
    std::vector<std::string> expected = {"outer move 1 10,10", "inner move 1 5,3",     "outer wheel -120 6,8",
                                         "inner wheel -120 1,1", "outer dbl 1 80,70"};
    EXPECT_EQ(g_events, expected);
}

TEST_F(PnControlTest, CaptureTakesEveryMouseEventInItsOwnCoordinates) {
    SNested t(PLACE_MIN + 100, PLACE_MIN + 100);
    CTestRoot& root = t.root;
    CProbe* outer = t.outer;
    CProbe* inner = t.inner;
    // Two things happen: the control becomes the holder for the class, and the request climbs to
    // the root, which sees 1 for taking and 0 for releasing.
    inner->SetCapture(1);
    EXPECT_EQ(CControl::GetCapture(), inner);
    EXPECT_EQ(root.rootCaptures, std::vector<int>{1});
    g_events.clear();
    // Far outside every control: still the capture holder, in its coordinates.
    root.OnMouseMove(0, {190, 5});
    std::vector<std::string> expected = {"inner move 0 165,-32"};
    EXPECT_EQ(g_events, expected);
    inner->SetCapture(0);
    EXPECT_EQ(CControl::GetCapture(), nullptr);
    EXPECT_EQ(root.rootCaptures, (std::vector<int>{1, 0}));
    // Deleting the holder clears the capture.
    outer->SetCapture(1);
    // The holder is deleted while the root is still alive. A holder left set would send the next
    // mouse event to a destroyed control.
    delete outer;
    EXPECT_EQ(CControl::GetCapture(), nullptr);
}

TEST_F(PnControlTest, TabWalksInPostOrderAndNeverWraps) {
    // root
    //   a
    //   group (not focusable)
    //     b
    //     hidden (collapsed)
    //       h1
    //     c
    //   label (not focusable)
    //   box (focusable, with a focusable child)
    //     x
    //   d
    CTestRoot root;
    CProbe* a = new CProbe("a");
    CProbe* group = new CProbe("group", 0);
    CProbe* b = new CProbe("b");
    CProbe* hidden = new CProbe("hidden", 1, 1);
    CProbe* h1 = new CProbe("h1");
    CProbe* c = new CProbe("c");
    CProbe* label = new CProbe("label", 0);
    CProbe* box = new CProbe("box");
    CProbe* x = new CProbe("x");
    CProbe* d = new CProbe("d");
    root.AddChild(a);
    root.AddChild(group);
    group->AddChild(b);
    group->AddChild(hidden);
    hidden->AddChild(h1);
    group->AddChild(c);
    root.AddChild(label);
    root.AddChild(box);
    box->AddChild(x);
    root.AddChild(d);

    // Collects the stops after the start control, which is not listed itself. The limit of ten
    // steps ends the loop even if the walk were to wrap. The cast is valid only as long as the
    // walk never returns the root, the one control here that is not a CProbe.
    auto order = [&](CControl* start, bool back) {
        std::vector<std::string> names;
        CControl* cur = start;
        for (int i = 0; i < 10; ++i) {
            CControl* next = CControl::NextTabStop(cur, back);
            if (!next)
                break;
            names.push_back(static_cast<CProbe*>(next)->m_name);
            cur = next;
        }
        return names;
    };
    // Post-order: every control after its children; the collapsed roll-out
    // is met itself but its children are passed over.
    EXPECT_EQ(order(a, false), (std::vector<std::string>{"b", "hidden", "c", "x", "box", "d"}));
    EXPECT_EQ(order(d, true), (std::vector<std::string>{"x", "box", "c", "hidden", "b", "a"}));
    // From a focus control with children the walk goes on past it: Tab
    // never cycles between a container and its children.
    EXPECT_EQ(CControl::NextTabStop(box, false), d);
    EXPECT_EQ(CControl::NextTabStop(x, false), box);
    EXPECT_EQ(CControl::NextTabStop(hidden, false), c);   // its children stay hidden

    // Through OnKeyDown with the toolkit's key codes: Tab and Shift+Tab,
    // stopping at the ends.
    CControl::SetFocus(c);
    g_events.clear();
    // The root offers the key to the focus control first and moves the focus only when the answer
    // is 0. So the log shows the key, then the loss on the old control, then the gain on the new
    // one.
    root.OnKeyDown(PN_KEY_TAB, 0);
    EXPECT_EQ(CControl::GetFocus(), x);
    root.OnKeyDown(PN_KEY_TAB, 0);
    EXPECT_EQ(CControl::GetFocus(), box);
    root.OnKeyDown(PN_KEY_TAB, 0);
    EXPECT_EQ(CControl::GetFocus(), d);
    root.OnKeyDown(PN_KEY_TAB, 0);   // the last: stays
    EXPECT_EQ(CControl::GetFocus(), d);
    CControl::SetFocus(a);
    // The log shows Shift as 4 for keys but 2 for the mouse, so the PN_KEYMOD and PN_MOUSEMOD
    // flags must not be mixed.
    root.OnKeyDown(PN_KEY_TAB, PN_KEYMOD_SHIFT);   // the first: stays
    EXPECT_EQ(CControl::GetFocus(), a);
    root.OnKeyDown(PN_KEY_TAB, 0);
    EXPECT_EQ(CControl::GetFocus(), b);
    std::vector<std::string> expected = {
        "c key 22/0", "c -focus",   "x +focus",   "x key 22/0", "x -focus",   "box +focus", "box key 22/0",
        "box -focus", "d +focus",   "d key 22/0", "d -focus",   "a +focus",   "a key 22/4", "a key 22/0",
        "a -focus",   "b +focus"};
    EXPECT_EQ(g_events, expected);
}

TEST_F(PnControlTest, KeysGoToTheFocusControlAndAHandledKeyStops) {
    CTestRoot root;
    CProbe* a = new CProbe("a");
    CProbe* b = new CProbe("b");
    root.AddChild(a);
    root.AddChild(b);
    EXPECT_EQ(root.OnKeyDown(PN_KEY_TAB, 0), 0);   // no focus: nothing
    EXPECT_EQ(root.OnChar('x', 0), 0);
    CControl::SetFocus(a);
    a->m_keyResult = 7;
    g_events.clear();
    // The 7 comes back through the root unchanged, and the focus stays because a non-zero answer
    // ends the handling.
    EXPECT_EQ(root.OnKeyDown(PN_KEY_TAB, 0), 7);   // handled: no Tab move
    EXPECT_EQ(CControl::GetFocus(), a);
    EXPECT_EQ(root.OnChar(PN_CHAR_PASTE, PN_KEYMOD_CTRL), 1);
    std::vector<std::string> expected = {"a key 22/0", "a char 258/2"};
    EXPECT_EQ(g_events, expected);
    a->m_keyResult = 0;
    // The focus moves to b here, yet the result is still 0, so a caller cannot tell from it that
    // Tab did something.
    EXPECT_EQ(root.OnKeyDown(PN_KEY_TAB, 0), 0);
    EXPECT_EQ(CControl::GetFocus(), b);
}

TEST_F(PnControlTest, DeletingTheFocusControlSendsNothing) {
    CTestRoot root;
    CProbe* a = new CProbe("a");
    root.AddChild(a);
    CControl::SetFocus(a);
    g_events.clear();
    // The focus is cleared without an OnFocus call, so a control must not rely on hearing of the
    // loss before it is destroyed.
    delete a;
    EXPECT_EQ(CControl::GetFocus(), nullptr);
    EXPECT_TRUE(g_events.empty());
    // Setting the same focus twice tells nobody the second time.
    CProbe* b = new CProbe("b");
    root.AddChild(b);
    CControl::SetFocus(b);
    CControl::SetFocus(b);
    EXPECT_EQ(g_events, std::vector<std::string>{"b +focus"});
}

TEST_F(PnControlTest, RelationsOffsetsAndAncestors) {
    CTestRoot root;
    CProbe* a = new CProbe("a");
    CProbe* b = new CProbe("b");
    CProbe* inner = new CProbe("inner");
    root.AddChild(a);
    root.AddChild(b);
    b->AddChild(inner);
    EXPECT_EQ(root.GetRelative(PN_REL_FIRST, nullptr), a);
    EXPECT_EQ(root.GetRelative(PN_REL_LAST, nullptr), b);
    // With a null reference, next gives the first child and previous the last, so a loop over the
    // children can start from null and run until null comes back.
    EXPECT_EQ(root.GetRelative(PN_REL_NEXT, nullptr), a);
    EXPECT_EQ(root.GetRelative(PN_REL_NEXT, a), b);
    EXPECT_EQ(root.GetRelative(PN_REL_NEXT, b), nullptr);
    EXPECT_EQ(root.GetRelative(PN_REL_PREV, nullptr), b);
    EXPECT_EQ(root.GetRelative(PN_REL_PREV, a), nullptr);
    b->SetRect({10, 20}, {50, 50});
    inner->SetRect({3, 4}, {5, 5});
    // The positions add up on the way to the root: 10 + 3 = 13 and 20 + 4 = 24. GetOffsetOf stops
    // at the control it is called on, so from b only (3, 4) is left.
    EXPECT_EQ(inner->GetWindowOffset(), (PnPoint{13, 24}));
    EXPECT_EQ(root.GetOffsetOf(inner), (PnPoint{13, 24}));
    EXPECT_EQ(b->GetOffsetOf(inner), (PnPoint{3, 4}));
    // Inner, b and the root all have this kind. The result shows that the search begins at the
    // parent, not at the control itself, and returns the nearest match.
    EXPECT_EQ(inner->FindAncestor(PN_KIND_OTHER), b);
    EXPECT_EQ(inner->FindAncestor(PN_KIND_TIMELINE), nullptr);
    // The caret point reaches the root in window coordinates.
    inner->SetCaretPos({1, 1});
    EXPECT_EQ(root.caret, (PnPoint{14, 25}));
    // Invalidation climbs with the positions added.
    root.invalid.clear();
    inner->Invalidate();
    ASSERT_EQ(root.invalid.size(), 1u);
    EXPECT_EQ(Str(root.invalid[0]), "13,24,18,29");
    // Adding a child to another parent moves it; the same parent twice does
    // nothing.
    root.AddChild(inner);
    EXPECT_EQ(root.GetRelative(PN_REL_LAST, nullptr), inner);
    EXPECT_EQ(b->GetRelative(PN_REL_FIRST, nullptr), nullptr);
}

TEST_F(PnControlTest, BrokenPreconditionsAreEngineChecks) {
    // The second argument of each check is a pattern, so parentheses in the expected message are
    // escaped. The first message names m_placement.x0, the stored word, whose upper half matches
    // none of the known edges.
    EXPECT_ENGINE_ASSERT(
        {
            CTestRoot root;
            CProbe* a = new CProbe("a");
            root.AddChild(a);
            a->SetPlacement(0x50000, PLACE_MIN, PLACE_MAX, PLACE_MAX);
            PnRect r;
            a->CalcRect(&r, {10, 10});
        },
        "No valid case for switch variable 'PLACE_REL\\(m_placement.x0\\)'");
    EXPECT_ENGINE_ASSERT(
        {
            CTestRoot root;
            root.GetRelative(4, nullptr);
        },
        "No valid case for switch variable 'relation'");
    // The other probe has no parent, so the climb from it runs out before it meets the root.
    EXPECT_ENGINE_ASSERT(
        {
            CTestRoot root;
            CProbe other("o");
            root.GetOffsetOf(&other);
        },
        "ptr->m_parent");
    // A control without a parent is the top of its own tree, but a plain probe has no public
    // handle and so does not count as a root.
    EXPECT_ENGINE_ASSERT(
        {
            CProbe lone("lone");
            lone.GetRoot();
        },
        "ptr->HasPublicHandle\\(\\)");
}
