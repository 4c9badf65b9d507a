// The viewport manager: the layouts' view rectangles, the active and the
// hovered view, input routing to the views and to the brush, the keys, and
// the context menu of a view's label box.
#include "Tools/Services/Viewport/ViewportTestSupport.h"

namespace {

// Drives the viewport manager with window events and checks the state it reports, in a 1024 by 768
// window so that expected pixels can be written as literals. Mouse events count y down from the
// top, while view rectangles, wheel positions and a stroke's screenPos count it up from the
// bottom, so many expectations flip y through 768. A RecordingBrush logs what the manager passes
// on, and a recording popup stands in for the context menu and returns a preset answer. Several
// tables are sequences: a row starts in the state the row before it left, so reordering rows
// changes what they expect.
class ViewportLayout : public ViewportGl {
protected:
    // The rectangles, gap positions and label box pixels in these tests follow from this size;
    // changing it means working them out again.
    void SetUp() override { Open(1024, 768); }
};

struct LayoutCase {
    const char* name;
    u32 layout;
    bool maximise;
    // Read only when maximise is set; the other rows leave it at 0.
    u32 index;  // maximised view
    // One row per view as left, bottom, right, top, with y counted up from the window's bottom and
    // both edges inclusive, so the full window is 0, 0, 1023, 767. A view that is not shown has
    // four zeros.
    i32 rects[4][4];
};

TEST_F(ViewportLayout, EachLayoutGivesItsViewRectangles) {
    const LayoutCase cases[] = {
        {"four", LAYOUT_FOUR, false, 0,
         {{0, 386, 510, 767}, {514, 386, 1023, 767}, {0, 0, 510, 382}, {514, 0, 1023, 382}}},
        {"horizontal split", LAYOUT_HORZ_SPLIT, false, 0,
         {{0, 0, 1023, 382}, {0, 386, 1023, 767}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        {"vertical split", LAYOUT_VERT_SPLIT, false, 0,
         {{0, 0, 510, 767}, {514, 0, 1023, 767}, {0, 0, 0, 0}, {0, 0, 0, 0}}},
        // Three views along the bottom third, the fourth over the rest.
        {"three side", LAYOUT_THREE_SIDE, false, 0,
         {{0, 0, 339, 254}, {343, 0, 680, 254}, {684, 0, 1023, 254}, {0, 258, 1023, 767}}},
        {"four, view 2 maximised", LAYOUT_FOUR, true, 2,
         {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 1023, 767}, {0, 0, 0, 0}}},
    };
    for (const LayoutCase& c : cases) {
        // Maximising is a state apart from the layout, so a row returns to the tiled arrangement
        // before it sets its own. This matters as soon as a row follows a maximised one.
        ViewportManagerTile();
        ViewportManagerSetLayout(c.layout);
        if (c.maximise)
            ViewportManagerMaximize(c.index);
        for (u32 i = 0; i < 4; ++i) {
            const ViewportViewState s = ViewportManagerGetViewState(i);
            for (u32 k = 0; k < 4; ++k)
                EXPECT_EQ(s.rect[k], c.rects[i][k]) << c.name << " view " << i << " coordinate " << k;
        }
        if (c.maximise) {
            // Maximising a view also makes it the active one; nothing has clicked on view 2 here.
            EXPECT_EQ(ViewportManagerGetActive(), c.index) << c.name;
            EXPECT_TRUE(ViewportManagerIsMaximized());
        }
    }
    // No two shown views of any layout overlap.
    for (const LayoutCase& c : cases)
        for (u32 i = 0; i < 4; ++i)
            for (u32 j = i + 1; j < 4; ++j) {
                // This pass compares the expected tables with each other, not the manager's
                // output, which the loop above has already matched to them. It guards against a
                // mistyped rectangle.
                const i32* a = c.rects[i];
                const i32* b = c.rects[j];
                // Hidden views are all zeros and would count as overlapping a view at the corner,
                // so a pair with a zero-width member passes at once.
                const bool empty = a[0] >= a[2] || b[0] >= b[2];
                EXPECT_TRUE(empty || a[2] <= b[0] || b[2] <= a[0] || a[3] <= b[1] || b[3] <= a[1])
                    << c.name << " views " << i << " and " << j;
            }
}

TEST_F(ViewportLayout, ViewOriginAndSizeFollowTheRectangle) {
    // Origin is the top left corner counted down from the window's top, and size is the difference
    // of the inclusive edges. View 0 spans 386 to 767, so its origin y is 768 - 767 = 1 and its
    // height 767 - 386 = 381, one less than the rows it covers.
    ViewportViewState s = ViewportManagerGetViewState(0);
    EXPECT_EQ(s.origin[0], 0);
    EXPECT_EQ(s.origin[1], 1);
    EXPECT_EQ(s.size[0], 510);
    EXPECT_EQ(s.size[1], 381);
    s = ViewportManagerGetViewState(3);
    EXPECT_EQ(s.origin[0], 514);
    EXPECT_EQ(s.origin[1], 768 - 382);
    EXPECT_EQ(s.size[0], 509);
    EXPECT_EQ(s.size[1], 382);
}

TEST_F(ViewportLayout, ASplitLayoutMovesAnActiveViewAboveOneToViewZero) {
    // From the bottom this is y = 768 - 600 = 168, inside view 3's 0 to 382, and x = 800 lies in
    // 514 to 1023.
    ViewportManagerOnMouseDown(Mouse(800, 600));  // bottom right: view 3
    ViewportManagerOnMouseUp(Mouse(800, 600));
    EXPECT_EQ(ViewportManagerGetActive(), 3u);
    // A split shows just views 0 and 1, so an active view 3 would be left without a rectangle to
    // receive input.
    ViewportManagerSetLayout(LAYOUT_VERT_SPLIT);
    EXPECT_EQ(ViewportManagerGetActive(), 0u);
    EXPECT_TRUE(ViewportManagerGetViewState(0).active);
    // The flag in the view state has to agree with ViewportManagerGetActive, for the view that
    // lost the role as well as the one that gained it.
    EXPECT_FALSE(ViewportManagerGetViewState(3).active);
    // A split keeps view 1 active.
    ViewportManagerSetLayout(LAYOUT_FOUR);
    ViewportManagerOnMouseDown(Mouse(800, 100));
    ViewportManagerSetLayout(LAYOUT_HORZ_SPLIT);
    EXPECT_EQ(ViewportManagerGetActive(), 1u);
}

// ---------------------------------------------------------------------------
// Routing

TEST_F(ViewportLayout, MouseDownActivatesTheViewUnderThePointerAndTheGapGoesToViewZero) {
    struct Case {
        float x, y;
        u32 view;
    } cases[] = {
        {10, 10, 0}, {1000, 10, 1}, {10, 700, 2}, {1000, 700, 3},
        {512, 100, 0},  // the gap between the top views
        {100, 383, 0},  // the gap between the rows
        {511.5f, 600, 0},
    };
    for (const Case& c : cases) {
        // The first gap row comes right after a click in view 3, so landing on view 0 is a real
        // change there. The later gap rows start with view 0 already active and show that it
        // stays.
        ViewportManagerOnMouseDown(Mouse(c.x, c.y));
        ViewportManagerOnMouseUp(Mouse(c.x, c.y));
        EXPECT_EQ(ViewportManagerGetActive(), c.view) << c.x << ", " << c.y;
        for (u32 i = 0; i < 4; ++i)
            EXPECT_EQ(ViewportManagerGetViewState(i).active, i == c.view);
    }
}

TEST_F(ViewportLayout, MouseMoveSetsTheHoverButGoesToTheActiveView) {
    RecordingBrush brush;
    ViewportManagerSetBrush(&brush);
    // No button is down, so the move updates the hover to view 3 but leaves view 0 active.
    ViewportManagerOnMouseMove(Mouse(900, 700));
    EXPECT_EQ(ViewportManagerGetHover(), 3u);
    ASSERT_EQ(brush.calls.size(), 1u);
    // View 0 is active: the pointer lies below it, so its v is negative.
    const ViewportStroke& s = brush.calls[0].stroke;
    // The position is relative to view 0, not clamped to it: x is 900 / 510, about 1.76, and y is
    // (768 - 700 - 386) / 381, about -0.83. The stroke's own x and y stay window pixels.
    EXPECT_GT(s.screenPos.x, 1.0f);
    EXPECT_LT(s.screenPos.y, 0.0f);
    EXPECT_EQ(s.x, 900);
    EXPECT_EQ(s.y, 700);
    // A drag keeps its view while the pointer crosses into another.
    brush.calls.clear();
    ViewportManagerOnMouseDown(Mouse(100, 100, 2));  // right: orbit in view 0
    const float3 before = ViewportManagerGetCameraPosition(0);
    ViewportManagerOnMouseMove(Mouse(700, 100, 2));
    EXPECT_EQ(ViewportManagerGetHover(), 1u);
    EXPECT_EQ(ViewportManagerGetActive(), 0u);
    // The orbit goes on in view 0 although the pointer is now over view 1, whose mode must stay as
    // it was.
    EXPECT_GT(Dist(before, ViewportManagerGetCameraPosition(0)), 1.0f);
    EXPECT_EQ(ViewportManagerGetViewMode(1), u32(VIEW_MODE_FRONT));
    ViewportManagerSetBrush(nullptr);
}

TEST_F(ViewportLayout, TheWheelReachesOnlyTheViewUnderThePointer) {
    ViewportManagerRender(&m_render);  // extents
    // Despite the name, these are the camera positions before any wheel event. The distances below
    // are compared with exactly zero, so even a slight movement in a wrong view fails.
    float3 goals[4];
    for (u32 i = 0; i < 4; ++i)
        goals[i] = ViewportManagerGetCameraPosition(i);
    // The last two values are fractions of the window with y up: x = 0.5 is pixel 512, between 510
    // and 514, and y = 0.9 is in the top row. Unlike a mouse press, a wheel event in a gap does
    // not fall to view 0.
    ViewportManagerOnMouseWheel({120, 0, 512.0f / 1024, 0.9f});  // the gap between views 0 and 1
    ViewportManagerOnMouseWheel({120, 0, 0.5f, 1 - 384.0f / 768});  // the gap between the rows
    for (u32 i = 0; i < 4; ++i)
        EXPECT_EQ(Dist(goals[i], ViewportManagerGetCameraPosition(i)), 0.0f) << i;
    // About pixel 922 across and 77 up, inside view 3, while view 0 is the active one.
    ViewportManagerOnMouseWheel({120, 0, 0.9f, 0.1f});  // view 3
    for (u32 i = 0; i < 3; ++i)
        EXPECT_EQ(Dist(goals[i], ViewportManagerGetCameraPosition(i)), 0.0f) << i;
    EXPECT_GT(Dist(goals[3], ViewportManagerGetCameraPosition(3)), 1.0f);
    EXPECT_EQ(ViewportManagerGetActive(), 0u);  // the wheel does not activate
}

TEST_F(ViewportLayout, SpaceMaximisesTheHoveredViewAndAltWTogglesIt) {
    // View 0 is still active at this point, so the key has to act on the hovered view for view 1
    // to end up active and maximised.
    ViewportManagerOnMouseMove(Mouse(1000, 10));  // hover view 1
    ViewportManagerOnKeyDown(Key(21));
    ViewportManagerOnKeyUp(Key(21));
    EXPECT_EQ(ViewportManagerGetActive(), 1u);
    // The flag changes at once, but after a key press the rectangles are read only once a frame
    // has been rendered.
    EXPECT_TRUE(ViewportManagerIsMaximized());
    ViewportManagerRender(&m_render);  // the arrangement takes effect with the next frame
    EXPECT_EQ(ViewportManagerGetViewState(1).rect[2], 1023);
    EXPECT_EQ(ViewportManagerGetViewState(0).rect[2], 0);
    // Maximised, every point belongs to the active view.
    ViewportManagerOnMouseDown(Mouse(10, 700));
    EXPECT_EQ(ViewportManagerGetActive(), 1u);
    ViewportManagerOnMouseUp(Mouse(10, 700));
    ViewportManagerOnKeyDown(Key('W', VIEWPORT_MODIFIER_ALT));
    EXPECT_FALSE(ViewportManagerIsMaximized());
    ViewportManagerOnKeyDown(Key('W', VIEWPORT_MODIFIER_ALT));
    EXPECT_TRUE(ViewportManagerIsMaximized());
}

// ---------------------------------------------------------------------------
// Keys

TEST_F(ViewportLayout, ViewKeysSwitchModesAndTheRestReachTheBrush) {
    RecordingBrush brush;
    ViewportManagerSetBrush(&brush);
    ViewportManagerOnMouseDown(Mouse(1000, 10));  // view 1 (Front)
    ViewportManagerOnMouseUp(Mouse(1000, 10));
    brush.calls.clear();
    struct Case {
        u32 key, modifiers;
        u32 mode;
        bool toBrush;
    } cases[] = {
        {'B', 0, VIEW_MODE_BACK, false},         {'L', 0, VIEW_MODE_LEFT, false},
        {'P', 0, VIEW_MODE_PERSPECTIVE, false},  {'T', 0, VIEW_MODE_TOP, false},
        {'F', 0, VIEW_MODE_FRONT, false},        {'Q', 0, VIEW_MODE_FRONT, true},
        {'T', VIEWPORT_MODIFIER_ALT, VIEW_MODE_FRONT, false},  // Alt: ignored
        {'T', VIEWPORT_MODIFIER_CTRL, VIEW_MODE_TOP, false},
    };
    // The rows run on the same view in order. Q expects Front because the F row set it, and Alt+T
    // expects Front because it must change nothing, while Ctrl+T does switch to Top.
    for (const Case& c : cases) {
        brush.calls.clear();
        ViewportManagerOnKeyDown(Key(c.key, c.modifiers));
        EXPECT_EQ(ViewportManagerGetViewMode(1), c.mode) << char(c.key);
        EXPECT_EQ(brush.calls.size(), c.toBrush ? 1u : 0u) << char(c.key);
        ViewportManagerOnKeyUp(Key(c.key, c.modifiers));
        // The key's release reaches the brush even when its press was taken as a view key or
        // ignored, so a brush can see a release without a press.
        ASSERT_FALSE(brush.calls.empty());
        EXPECT_EQ(brush.calls.back().what, "keyup");
        EXPECT_EQ(brush.calls.back().key.key, c.key);
    }
    EXPECT_TRUE(ViewportManagerGetGridVisible(1));
    // G toggles the grid of the active view alone; view 0 keeps its own.
    ViewportManagerOnKeyDown(Key('G'));
    EXPECT_FALSE(ViewportManagerGetGridVisible(1));
    EXPECT_TRUE(ViewportManagerGetGridVisible(0));
    ViewportManagerSetBrush(nullptr);
}

TEST_F(ViewportLayout, InFreeCamLettersFlyAndOnlyCtrlLettersSwitchTheMode) {
    RecordingBrush brush;
    ViewportManagerSetBrush(&brush);
    ViewportManagerSetViewMode(0, VIEW_MODE_FREECAM);
    ViewportManagerAdvance(1);  // settles the springs
    for (int i = 0; i < 50; ++i)
        ViewportManagerAdvance(0.1f);
    ViewportManagerOnKeyDown(Key('T'));
    EXPECT_EQ(ViewportManagerGetViewMode(0), u32(VIEW_MODE_FREECAM));
    ViewportManagerOnKeyDown(Key('Q'));
    // Checked before the keys are released, since releases are passed to the brush and would fill
    // the list.
    EXPECT_TRUE(brush.calls.empty());  // ignored, not passed on
    ViewportManagerOnKeyUp(Key('T'));
    ViewportManagerOnKeyUp(Key('Q'));
    ViewportManagerOnKeyDown(Key('T', VIEWPORT_MODIFIER_CTRL));
    EXPECT_EQ(ViewportManagerGetViewMode(0), u32(VIEW_MODE_TOP));
    ViewportManagerSetBrush(nullptr);
}

// ---------------------------------------------------------------------------
// The brush

TEST_F(ViewportLayout, APlainClickGoesToTheBrushWithItsStroke) {
    RecordingBrush brush;
    ViewportManagerSetBrush(&brush);
    ViewportManagerOnMouseDown(Mouse(200, 300, 0, VIEWPORT_MODIFIER_SHIFT));
    ViewportManagerOnMouseUp(Mouse(200, 300, 0, VIEWPORT_MODIFIER_SHIFT));
    ASSERT_EQ(brush.calls.size(), 2u);
    EXPECT_EQ(brush.calls[0].what, "down");
    EXPECT_EQ(brush.calls[1].what, "up");
    const ViewportStroke& s = brush.calls[0].stroke;
    EXPECT_EQ(s.button, 0u);
    EXPECT_EQ(s.modifiers, u32(VIEWPORT_MODIFIER_SHIFT));
    EXPECT_EQ(s.x, 200);
    EXPECT_EQ(s.y, 300);
    // The pointer as a fraction of view 0: 200 / 510 is about 0.392 across, and (768 - 300 - 386)
    // / 381 = 82 / 381 is about 0.215 up from the view's bottom edge.
    EXPECT_NEAR(s.screenPos.x, 200.0f / 510, 1e-5);
    EXPECT_NEAR(s.screenPos.y, (768.0f - 300 - 386) / 381, 1e-5);
    EXPECT_EQ(s.orthographic, 1u);
    // The Top view: the ray runs straight down +Z from the camera plane
    // under the pointer.
    EXPECT_VEC3_NEAR(s.b, 0, 0, 1, 1e-4);
    const ViewportViewState v = ViewportManagerGetViewState(0);
    EXPECT_NEAR(s.a.z, -100, 1e-3);
    // The extents are the full width and height the view shows in world units, centred on the
    // camera. At x = 0.392 the ray starts about 0.108 of extentX left of the centre.
    EXPECT_NEAR(s.a.x, v.extentX / 2 * (2 * s.screenPos.x - 1), 1e-2);
    EXPECT_NEAR(s.a.y, v.extentY / 2 * (2 * s.screenPos.y - 1), 1e-2);
    EXPECT_VEC3_NEAR(s.cameraPos, 0, 0, -100, 1e-4);
    EXPECT_VEC3_NEAR(s.forward, 0, 0, 1, 1e-5);
    // Drag mode 3 means that no drag is under way; the other values are navigation drags.
    EXPECT_EQ(v.dragMode, 3u);
    // The perspective view's ray starts at the camera and passes under the
    // pointer: at the centre, through the target.
    brush.calls.clear();
    ViewportManagerOnMouseDown(InView(3, 0.5f, 0.5f));
    ASSERT_EQ(brush.calls.size(), 1u);
    const ViewportStroke& p = brush.calls[0].stroke;
    EXPECT_EQ(p.orthographic, 0u);
    EXPECT_VEC3_NEAR(p.a, p.cameraPos.x, p.cameraPos.y, p.cameraPos.z, 1e-4);
    // The camera sits 100 from its target at the origin, so dividing its negated position by 100
    // gives the unit direction to the target.
    const float3 toTarget = {-p.cameraPos.x / 100, -p.cameraPos.y / 100, -p.cameraPos.z / 100};
    EXPECT_VEC3_NEAR(p.b, toTarget.x, toTarget.y, toTarget.z, 2e-3);
    ViewportManagerSetBrush(nullptr);
}

TEST_F(ViewportLayout, NavigationDragsDoNotReachTheBrushButAConsumedClickDoesNotNavigate) {
    RecordingBrush brush;
    ViewportManagerSetBrush(&brush);
    struct Case {
        u32 button, modifiers, drag;
    } cases[] = {{1, 0, 0}, {2, 0, 1}, {2, VIEWPORT_MODIFIER_ALT, 2}, {0, VIEWPORT_MODIFIER_ALT, 1}, {0, 0, 3}};
    for (const Case& c : cases) {
        brush.calls.clear();
        // Alt with the left button starts the same drag, 1, as the plain right button, while Alt
        // with the right button starts drag 2. A plain left press starts none.
        ViewportManagerOnMouseDown(InView(1, 0.6f, 0.4f, c.button, c.modifiers));
        EXPECT_EQ(ViewportManagerGetViewState(1).dragMode, c.drag) << c.button << " " << c.modifiers;
        ViewportManagerOnMouseMove(InView(1, 0.7f, 0.4f, c.button, c.modifiers));
        ViewportManagerOnMouseUp(InView(1, 0.7f, 0.4f, c.button, c.modifiers));
        EXPECT_EQ(ViewportManagerGetViewState(1).dragMode, 3u);
        // Joins the call names in order, so one comparison checks which calls arrived and in what
        // sequence. A drag by the right button must give just "down ", the same drag by Alt and
        // the left button "down up ".
        std::string seen;
        for (const RecordedCall& call : brush.calls)
            seen += call.what + " ";
        // Down always; moves only without a drag; up except after a right drag.
        EXPECT_EQ(seen, c.drag == 3 ? "down move up " : c.button == 2 ? "down " : "down up ")
            << c.button << " " << c.modifiers;
    }
    // A right click without motion reaches the brush's up as well.
    brush.calls.clear();
    ViewportManagerOnMouseDown(InView(1, 0.6f, 0.4f, 2));
    ViewportManagerOnMouseUp(InView(1, 0.6f, 0.4f, 2));
    ASSERT_EQ(brush.calls.size(), 2u);
    EXPECT_EQ(brush.calls[1].what, "up");
    // A brush that takes the click: no drag starts.
    brush.consumeDown = true;
    // The same press gave drag 1 in the table above; the brush's answer to the press is what stops
    // it here.
    ViewportManagerOnMouseDown(InView(1, 0.6f, 0.4f, 2));
    EXPECT_EQ(ViewportManagerGetViewState(1).dragMode, 3u);
    ViewportManagerSetBrush(nullptr);
}

TEST_F(ViewportLayout, TheBrushRepeatsTheLastStrokeWhenItAsks) {
    RecordingBrush brush;
    ViewportManagerSetBrush(&brush);
    ViewportManagerOnMouseMove(Mouse(100, 100));
    // The brush is asked on each advance with the time gathered so far, 0.25 and then 0.5, not
    // with the single step.
    ViewportManagerAdvance(0.25f);
    ViewportManagerAdvance(0.25f);
    ASSERT_EQ(brush.asked.size(), 2u);
    EXPECT_FLOAT_EQ(brush.asked[0], 0.25f);
    EXPECT_FLOAT_EQ(brush.asked[1], 0.5f);
    brush.repeat = true;
    brush.calls.clear();
    // The brush now agrees, so the last move is sent again with its old position though no mouse
    // event came, and the gathered time returns to zero. Without that reset the next question
    // would carry 0.85 instead of 0.1.
    ViewportManagerAdvance(0.25f);
    ASSERT_EQ(brush.calls.size(), 1u);
    EXPECT_EQ(brush.calls[0].what, "move");
    EXPECT_EQ(brush.calls[0].stroke.x, 100);
    brush.repeat = false;
    ViewportManagerAdvance(0.1f);
    EXPECT_FLOAT_EQ(brush.asked.back(), 0.1f);  // the time started again
    // The manager was given the address of a local brush, so it has to let go of it before the
    // brush leaves scope.
    ViewportManagerSetBrush(nullptr);
}

// ---------------------------------------------------------------------------
// The context menu

struct MenuCall {
    i32 x, y;
};
// The popup is a plain function with no place for test data, so its log and its answer live at
// namespace scope. They outlast a single test and are set again before use.
std::vector<MenuCall> s_menuCalls;
// The menu id the popup reports as chosen; -1 means that nothing was chosen.
int s_menuAnswer = -1;

int RecordMenu(HPanel, void*, i32 x, i32 y) {
    s_menuCalls.push_back({x, y});
    return s_menuAnswer;
}

TEST_F(ViewportLayout, ARightClickInTheLabelBoxOpensTheMenuAndItsChoicesApply) {
    ViewportManagerSetMenuPopup(RecordMenu);
    RecordingBrush brush;
    ViewportManagerSetBrush(&brush);
    s_menuCalls.clear();
    // View 1's origin is (514, 1): the box runs 64 pixels right and 13 down.
    struct Case {
        float x, y;
        bool menu;
    } cases[] = {{520, 5, true}, {577, 14, true}, {578.6f, 5, false}, {520, 15.6f, false}};
    // The box ends at x = 514 + 64 = 578 and y = 1 + 13 = 14. So (577, 14) is still inside, while
    // 578.6 is past the right edge and 15.6 past the bottom.
    for (const Case& c : cases) {
        s_menuCalls.clear();
        brush.calls.clear();
        s_menuAnswer = -1;
        ViewportManagerOnMouseDown(Mouse(c.x, c.y, 2));
        ViewportManagerOnMouseUp(Mouse(c.x, c.y, 2));
        EXPECT_EQ(s_menuCalls.size(), c.menu ? 1u : 0u) << c.x << ", " << c.y;
        // The press reaches the brush either way. When the menu opens it takes the release, so the
        // last call stays "down".
        EXPECT_EQ(brush.calls.back().what, c.menu ? "down" : "up");
    }
    // Ids from 0x80000000 upwards carry a view mode in their low part, and 0 toggles the grid. As
    // an int a mode id is negative, just like the -1 of a dismissed menu, so the sign alone cannot
    // tell them apart.
    struct Choice {
        int id;
        u32 mode;
        bool grid;
    } choices[] = {{int(0x80000000u + VIEW_MODE_LEFT), VIEW_MODE_LEFT, true},
                   {0, VIEW_MODE_LEFT, false},
                   {-1, VIEW_MODE_LEFT, false},
                   {int(0x80000000u + VIEW_MODE_USER), VIEW_MODE_USER, false},
                   {0, VIEW_MODE_USER, true}};
    // Each choice builds on the one before: the grid goes off at the first 0, stays off through -1
    // and the mode change, and comes back at the second 0.
    for (const Choice& c : choices) {
        s_menuAnswer = c.id;
        ViewportManagerOnMouseDown(Mouse(520, 5, 2));
        ViewportManagerOnMouseUp(Mouse(520, 5, 2));
        EXPECT_EQ(ViewportManagerGetViewMode(1), c.mode) << c.id;
        EXPECT_EQ(ViewportManagerGetGridVisible(1), c.grid) << c.id;
    }
    // The popup gets window pixels as the mouse event had them, not an offset from the view's
    // origin, which would be (6, 4).
    EXPECT_EQ(s_menuCalls.back().x, 520);
    EXPECT_EQ(s_menuCalls.back().y, 5);
    // Reset puts the camera back on the origin at its distance.
    ViewportManagerSetCameraTarget(1, {50, 0, 0}, true);
    s_menuAnswer = int(0x8000000Au);
    ViewportManagerOnMouseDown(Mouse(520, 5, 2));
    ViewportManagerOnMouseUp(Mouse(520, 5, 2));
    // The tolerance is zero and no time is advanced in between, so the reset has to set the target
    // at once and not ease towards it.
    EXPECT_VEC3_NEAR(ViewportManagerGetCameraTarget(1), 0, 0, 0, 0);
    EXPECT_NEAR(Dist(ViewportManagerGetCameraPosition(1), {0, 0, 0}), 100, 1e-3);
    ViewportManagerSetBrush(nullptr);
}

}  // namespace
