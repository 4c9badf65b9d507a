// The image list in a panel: grid geometry and the scroll range, the hit
// test, press / move / release picking with the frozen hover mark, the pixel
// callback asked once per drawn image and again after the count is set, and
// the images, the selection, the hover mark and the frame at their pixels.
#include "Support/TestSupport.h"
#include "Tools/Services/Panel/PnCtlTestSupport.h"

#include "Tools/Services/Panel/PnCtlImageList.h"
#include "Tools/Services/Panel/PnCtlList.h"

#include <string>

using namespace NPanel;

namespace {

using Notes = std::vector<std::string>;

// Pixel (x, y) of image i: its index in red, y in green, x in blue.
u32 ImagePixel(u32 index, i32 x, i32 y) { return 0xFF000000u | (index << 16) | (u32(y) << 8) | u32(x); }

struct SPixelLog {
    std::vector<u32> asked;
    PnSize cell;
};

void FillPixels(void* user, u32 index, u32* pixels) {
    SPixelLog* log = static_cast<SPixelLog*>(user);
    log->asked.push_back(index);
    for (i32 y = 0; y < log->cell.cy; ++y)
        for (i32 x = 0; x < log->cell.cx; ++x)
            pixels[y * log->cell.cx + x] = ImagePixel(index, x, y);
}

// A panel 300 x 200 with the image list "img" at (10, 10), by default
// 150 x 60 with cells of 32 x 32: four columns, cells 34 apart.
class PnImageListTest : public PnCtlFixture {
protected:
    void Make(u32 count, i32* bound, PnSize cell = {32, 32}, PnSize size = {150, 60}, bool callback = true) {
        m_log.cell = cell;
        OpenPanel(300, 200);
        PanelAddImageList(m_panel, "img", nullptr, cell, bound, callback ? FillPixels : nullptr, &m_log);
        PanelSetImageCount(m_panel, "img", count);
        Place("img", 10, 10, size.cx, size.cy);
        Layout();
        m_list = static_cast<IImageList::CImageList*>(PanelFromHandle(m_panel)->FindControl("img"));
    }
    // Image i's top-left corner in the panel at the list's scroll offset.
    PnPoint Cell(i32 i) {
        const i32 c = i % m_list->GetColumns(), r = i / m_list->GetColumns();
        return {10 + 2 + c * (m_log.cell.cx + 2), 10 + 2 + r * (m_log.cell.cy + 2) - m_list->GetScroll()};
    }
    // A point inside image i; successive calls move within it so that two
    // clicks are never one double click.
    PnPoint In(i32 i) {
        m_d = m_d >= 24 ? 4 : m_d + 6;
        const PnPoint p = Cell(i);
        return {p.x + m_d, p.y + 8};
    }
    // Scrolls by wheel notches over the scroll bar.
    void Wheel(int notches) {
        const PnSize size = m_list->GetSize();
        MoveTo({10 + size.cx - 7, 10 + size.cy / 2});
        for (int i = 0; i < notches; ++i) {
            PortInputSendWheel(-120);
            PumpAll();
        }
    }
    SPixelLog m_log;
    IImageList::CImageList* m_list = nullptr;
    i32 m_d = 4;
};

}  // namespace

TEST_F(PnImageListTest, ColumnsAndTheScrollRange) {
    struct Case {
        const char* name;
        PnSize size, cell;
        u32 count;
        i32 columns;
        i32 maxScroll;   // content - (height - 4)
    } cases[] = {
        {"10 of 32 x 32 in 150: 4 columns, 3 rows, content 102", {150, 60}, {32, 32}, 10, 4, 102 - 56},
        {"narrower than one cell still has one column", {30, 60}, {32, 32}, 10, 1, 340 - 56},
        {"content shorter than the page", {150, 60}, {16, 8}, 25, 7, 0},
        {"no images", {150, 60}, {32, 32}, 0, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.count, nullptr, c.cell, c.size);
        EXPECT_EQ(m_list->GetCount(), c.count);
        EXPECT_EQ(m_list->GetColumns(), c.columns);
        Wheel(12);
        EXPECT_EQ(m_list->GetScroll(), c.maxScroll);
        PanelRelease(m_panel);
        m_panel = nullptr;
    }
}

TEST_F(PnImageListTest, HitTest) {
    Make(10, nullptr, {32, 32}, {160, 60});
    ASSERT_EQ(m_list->GetColumns(), 4);
    struct Case {
        PnPoint at;
        i32 scroll;
        i32 index;
    } cases[] = {
        {{2, 2}, 0, 0},      {{0, 0}, 0, 0},     {{35, 2}, 0, 0},      // the gap after a cell is its own
        {{36, 2}, 0, 1},     {{135, 2}, 0, 3},   {{140, 2}, 0, -1},    // right of the last column
        {{146, 2}, 0, -1},   {{2, 36}, 0, 4},    {{2, 59}, 0, 4},      // scroll bar from 146
        {{-1, 5}, 0, -1},    {{5, -1}, 0, -1},   {{5, 60}, 0, -1},     // outside the control
        {{2, 30}, 46, 8},    {{70, 30}, 46, -1},                       // index 10 of 10
    };
    for (const Case& c : cases) {
        if (c.scroll != m_list->GetScroll())
            Wheel(1);
        ASSERT_EQ(m_list->GetScroll(), c.scroll);
        EXPECT_EQ(m_list->HitTestImage(c.at), c.index) << c.at.x << "," << c.at.y << " at " << c.scroll;
    }
}

TEST_F(PnImageListTest, PressMoveAndReleasePick) {
    i32 bound = -1;
    Make(10, &bound);
    enum Op { MOVE, PRESS, RELEASE, PRESS_RIGHT, RELEASE_RIGHT };
    struct Step {
        Op op;
        i32 image;   // for MOVE: the image to move over, -1 outside the control
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        i32 selected, hover;
        int pressed;
        Notes notes;
    } cases[] = {
        {"press on 3, release on 5: nothing", {{MOVE, 3}, {PRESS, 0}, {MOVE, 5}, {RELEASE, 0}}, -1, 3, 0, {}},
        {"held: the hover mark stays on 3", {{MOVE, 3}, {PRESS, 0}, {MOVE, 5}}, -1, 3, 1, {}},
        {"the next move moves it", {{RELEASE, 0}, {MOVE, 5}}, -1, 5, 0, {}},
        {"click on 5", {{MOVE, 5}, {PRESS, 0}, {RELEASE, 0}}, 5, 5, 0, {"img:1"}},
        {"again: notifies again", {{MOVE, 5}, {PRESS, 0}, {RELEASE, 0}}, 5, 5, 0, {"img:1"}},
        {"right button", {{MOVE, 2}, {PRESS_RIGHT, 0}, {RELEASE_RIGHT, 0}}, 5, 2, 0, {}},
        {"press on 0, release outside", {{MOVE, 0}, {PRESS, 0}, {MOVE, -1}, {RELEASE, 0}}, 5, 0, 0, {}},
        {"click on 0", {{MOVE, 0}, {PRESS, 0}, {RELEASE, 0}}, 0, 0, 0, {"img:1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s_notes.clear();
        for (const Step& s : c.steps) {
            switch (s.op) {
            case MOVE: MoveTo(s.image < 0 ? PnPoint{2, 3} : In(s.image)); break;
            case PRESS: Button(true); break;
            case RELEASE: Button(false); break;
            case PRESS_RIGHT: Button(true, 2); break;
            case RELEASE_RIGHT: Button(false, 2); break;
            }
        }
        EXPECT_EQ(m_list->GetSelected(), c.selected);
        EXPECT_EQ(bound, c.selected);
        EXPECT_EQ(m_list->GetHover(), c.hover);
        EXPECT_EQ(m_list->IsPressed(), c.pressed);
        EXPECT_EQ(CControl::GetCapture(), c.pressed ? m_list : nullptr);
        EXPECT_EQ(s_notes, c.notes);
    }
    EXPECT_EQ(CControl::GetFocus(), m_list);
}

TEST_F(PnImageListTest, TheCallbackIsAskedOncePerDrawnImage) {
    Make(10, nullptr);
    struct Case {
        const char* name;
        int notches;     // wheel notches before painting
        bool setCount;   // the count set again (to the same 10) first
        std::vector<u32> asked;
    } cases[] = {
        {"rows 0 and 1 are visible", 0, true, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"painting again reuses them", 0, false, {}},
        {"scrolled to 46: rows 1 and 2", 1, false, {8, 9}},
        {"the same count again starts over", 0, true, {4, 5, 6, 7, 8, 9}},
        {"and keeps the new ones", 0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Whatever paints during the step (the pump included) counts.
        m_log.asked.clear();
        Wheel(c.notches);
        if (c.setCount) {
            PanelSetImageCount(m_panel, "img", 10);
            for (u32 i = 0; i < 10; ++i)
                EXPECT_EQ(m_list->GetBitmap(i), nullptr);
        }
        PaintAll();
        EXPECT_EQ(m_log.asked, c.asked);
    }
}

TEST_F(PnImageListTest, ImagesSelectionHoverAndFrameAtTheirPixels) {
    i32 bound = 1;
    Make(10, &bound);
    ASSERT_EQ(m_list->GetScroll(), 0);
    MoveTo(In(3));
    const PnColor frame = 0x80808080u;
    for (int pressed = 0; pressed < 2; ++pressed) {
        SCOPED_TRACE(pressed);
        if (pressed)
            Button(true);
        const CGdiSurface* s = PaintAll();
        const PnColor face = PanelGetColor(0) | 0xFF000000u, accent = PanelGetColor(4) | 0xFF000000u;
        // Every visible image's pixels where the callback put them.
        for (i32 i = 0; i < 8; ++i) {
            const PnPoint p = Cell(i);
            for (PnPoint q : {PnPoint{1, 1}, PnPoint{29, 2}, PnPoint{5, 29}, PnPoint{31, 31}, PnPoint{17, 11}}) {
                if (p.y + q.y >= 10 + 60 - 1)
                    continue;   // below the control's bottom edge
                EXPECT_EQ(Px(s, p.x + q.x, p.y + q.y), ImagePixel(u32(i), q.x, q.y)) << i << ": " << q.x << "," << q.y;
            }
        }
        const PnPoint sel = Cell(1), hov = Cell(3), other = Cell(4);
        const PnColor lit = PnColorScale(frame, 143, 99), shade = PnColorScale(frame, 41, 99);
        struct Probe {
            PnPoint at;
            PnColor want;
        } probes[] = {
            {{sel.x - 2, sel.y - 2}, accent},      // the selection's border
            {{sel.x - 1, sel.y + 10}, accent},
            {{sel.x + 33, sel.y + 10}, accent},
            {{sel.x + 32, sel.y + 10}, accent},
            {{other.x - 1, other.y + 10}, face},   // no border on the others
            {{other.x + 32, other.y + 10}, face},
            {{hov.x, hov.y + 10}, pressed ? shade : lit},        // the hover mark
            {{hov.x + 10, hov.y}, pressed ? shade : lit},
            {{hov.x + 30, hov.y + 10}, pressed ? lit : shade},
            {{hov.x + 10, hov.y + 30}, pressed ? lit : shade},
            {{hov.x + 31, hov.y + 10}, ImagePixel(3, 31, 10)},   // outside the mark
            {{10, 40}, PnColorScale(face, 41, 99)},               // sunken frame, dark left
            {{10 + 1, 40}, face},
            {{10 + 5, 10}, PnColorScale(face, 41, 99)},           // and top
        };
        for (const Probe& p : probes)
            EXPECT_EQ(Px(s, p.at.x, p.at.y), p.want) << p.at.x << "," << p.at.y;
    }
    Button(false);
}

TEST_F(PnImageListTest, WithoutImagesOrCallbackOnlyTheFrame) {
    struct Case {
        const char* name;
        u32 count;
        bool callback;
    } cases[] = {{"no images", 0, true}, {"no callback", 10, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        i32 bound = 1;
        Make(c.count, &bound, {32, 32}, {150, 60}, c.callback);
        const CGdiSurface* s = PaintAll();
        const PnColor face = PanelGetColor(0) | 0xFF000000u;
        for (i32 y = 11; y < 69; y += 3)
            for (i32 x = 11; x < 10 + 136; x += 5)
                ASSERT_EQ(Px(s, x, y), face) << x << "," << y;
        EXPECT_TRUE(m_log.asked.empty());
        // A click on the first cell.
        Click({30, 30});
        // Without a callback the images are there, only not drawn.
        EXPECT_EQ(bound, c.count ? 0 : 1);
        EXPECT_EQ(s_notes.empty(), c.count == 0);
        PanelRelease(m_panel);
        m_panel = nullptr;
    }
}

TEST(PnListKinds, ListOperationsRefuseOtherControls) {
    IImageList::CImageList* images = IImageList::Create({8, 8}, nullptr, nullptr, nullptr);
    const wchar* items[] = {u"a"};
    IList::CList* list = IList::Create(1, items, nullptr, 0);
    EXPECT_FALSE(IList::IsList(images));
    EXPECT_TRUE(IImageList::IsImageList(images));
    EXPECT_FALSE(IImageList::IsImageList(list));
    EXPECT_ENGINE_ASSERT(IList::SetDoubleClickCallback(images, nullptr, nullptr), "list");
    EXPECT_ENGINE_ASSERT(IImageList::SetCount(list, 3), "image list");
    delete images;
    delete list;
}
