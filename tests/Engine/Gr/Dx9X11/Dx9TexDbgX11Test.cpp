// The texture debugger on a virtual X display (Xvfb started by the test):
// Alt+T in the device window opens it over the context's textures, its
// thumbnails appear on the screen, the View menu filters, sorts and resizes
// them, the scroll bar scrolls, and the fill menu changes a texture on the
// device and Undo Fill restores it (read back from the device).
#include "Support/X11TestSupport.h"  // before the X11 headers and their macros

#include <cstring>
#include <string>
#include <vector>

#include "Core/Basics/Time.h"
#include "Core/Common/Thread.h"
#include "Engine/Gr/Dx9/Dx9.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"
#include "Engine/Gr/Dx9/Dx9Tex.h"
#include "Engine/Gr/Dx9/Dx9TexDbg.h"
#include "Engine/Gr/Dx9X11/Dx9X11Support.h"
#include "Engine/Gr/GrDev.h"
#include "Engine/Gr/GrPerf.h"
#include "Engine/Gr/GrServices.h"
#include "Engine/Gr/GrTex.h"
#include "Engine/Gr/GrTex2d.h"
#include "Engine/Gr/GrTexServices.h"
#include "Engine/Gr/Img/ImgLib.h"
#include "Engine/Input/Input.h"
#include "Port/D3d9/Gl/GlDevice.h"
#include "Port/D3d9Window/D3d9Window.h"
#include "Port/Window/X11/X11Window.h"
#include "Port/Window/X11/XvfbFixture.h"
#include "Services/Handle/Handle.h"

namespace {

class Dx9TexDbgX11Test : public ::testing::Test {
protected:
    static void TearDownTestSuite() { PortWindowShutdown(); }
    void SetUp() override {
        START_X11_WINDOW_LAYER();
        ImgRegisterConverters();
        GrServices services{};
        GrTextureFillServices(&services);
        GrServicesSet(&services);
        Dx9X11Start();
        Dx9TexDbgThumbnailSize = 64;
    }
    void TearDown() override {
        if (!XvfbEnvironment::Get().Ok())
            return;
        for (HGrTexture t : m_textures)
            HandleClose(t);
        if (m_device)
            HandleClose(m_device);
        Dx9X11Stop();
        GrServicesSet(nullptr);
    }
    // Handles the window messages until the server is idle.
    static void Settle() {
        PortInputSync(i32(TEST_WAIT_MS));
        int quit = 0;
        for (int i = 0; i < 4 && !quit; ++i) {
            while (InputPumpMessage(&quit) && !quit) {
            }
            PortInputSync(i32(TEST_WAIT_MS));
        }
        InputRecord r = {};
        while (InputPopRecord(&r)) {
        }
    }
    // Settles until the condition holds (the windows answer input, and paint,
    // in their own time); whether it does.
    template <class F>
    static bool SettleUntil(F done) {
        return TestWaitUntil([&] {
            Settle();
            return done();
        });
    }
    static void Click(PortWnd window, i32 x, i32 y, u32 button) {
        PortPoint pt = {x, y};
        PortWindowClientToScreen(window, &pt);
        PortInputSendMouseMove(pt.x, pt.y);
        PortInputSendButton(button, true);
        PortInputSendButton(button, false);
    }
    static void Keys(const std::vector<u32>& keys) {
        for (u32 vk : keys) {
            PortInputSendKey(vk, 0, 0);
            PortInputSendKey(vk, 0, KEYEVENTF_KEYUP);
        }
    }
    static void Focus(PortWnd window) {
        Display* display = nullptr;
        Window xwindow = None;
        if (PortX11GetWindow(window, &display, &xwindow)) {
            XSetInputFocus(display, xwindow, RevertToParent, CurrentTime);
            XSync(display, False);
        }
        PortWindowSetForeground(window);
        PortWindowSetFocus(window);
    }
    // A menu of the View menu bar chosen by access keys, settled until its
    // effect shows.
    template <class F>
    void ViewMenu(const std::vector<u32>& keys, F done) {
        Focus(m_dbg->mainWindow);
        Click(m_dbg->mainWindow, 12, 8, 0);
        Keys(keys);
        SettleUntil(done);
    }
    static std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }
    static std::u16string Title(PortWnd w) {
        wchar text[128] = {};
        PortWindowGetTitle(w, text, 128);
        return text;
    }
    // The centre of listed texture i's cell in the pane.
    u32 CellPixel(u32 i) {
        const u32 s = Dx9TexDbgThumbnailSize;
        const PortPoint c =
            Dx9TexDbgCellOrigin(i, Dx9TexDbgColumns(m_dbg->view.width, s), s, m_dbg->view.scroll.pos);
        return XWindowPixel(m_dbg->view.window, c.x + i32(s) / 2, c.y + i32(s) / 2);
    }
    static std::vector<u32> Texels(ID9BaseTexture* texture) {
        auto* t = static_cast<ID9Texture*>(texture);
        D9SurfaceDesc d = {};
        t->GetLevelDesc(0, &d);
        D9LockedRect lock = {};
        std::vector<u32> out;
        if (D9Failed(t->LockRect(0, &lock, nullptr, D9LOCK_READONLY)))
            return out;
        for (u32 y = 0; y < d.height; ++y) {
            const u32* row = reinterpret_cast<const u32*>(static_cast<const u8*>(lock.bits) + i64(y) * lock.pitch);
            out.insert(out.end(), row, row + d.width);
        }
        t->UnlockRect(0);
        return out;
    }

    HGrDevice m_device = nullptr;
    std::vector<HGrTexture> m_textures;
    CDxTexDbg* m_dbg = nullptr;
};

constexpr u32 kColors[8] = {0xFF2040C0, 0xFF40C020, 0xFFC02040, 0xFF808000,
                            0xFF008080, 0xFF800080, 0xFFF0A030, 0xFF30A0F0};

TEST_F(Dx9TexDbgX11Test, ListsFiltersSortsScrollsAndFillsAndUndoes) {
    m_device = GrDeviceCreate(GR_DDI_BUILTIN, 0, nullptr);
    ASSERT_TRUE(m_device);
    GrDeviceSetMode(m_device, GR_MODE_WINDOWED);
    GrDeviceSetMetric(m_device, GR_MODE_WINDOWED, GR_METRIC_POS_X, 20);
    GrDeviceSetMetric(m_device, GR_MODE_WINDOWED, GR_METRIC_POS_Y, 20);
    GrDeviceSetMetric(m_device, GR_MODE_WINDOWED, GR_METRIC_SIZE_X, 160);
    GrDeviceSetMetric(m_device, GR_MODE_WINDOWED, GR_METRIC_SIZE_Y, 120);
    ASSERT_TRUE(GrDeviceValidate(m_device));
    auto* window = reinterpret_cast<PortWnd>(GrDeviceGetWindow(m_device));
    Display* display = nullptr;
    Window xwindow = None;
    ASSERT_TRUE(PortX11GetWindow(window, &display, &xwindow));
    ASSERT_TRUE(XWaitViewable(display, xwindow));
    DxDeviceContext* context = nullptr;
    for (u32 i = 1; i < IDxDeviceGetContextTableSize() && !context; ++i)
        if (DxDeviceContext* c = IDxDeviceGetContext(i); c && c->device)
            context = c;
    ASSERT_TRUE(context);

    // Six textures of 32 x 32 texels, then two of 64 x 64, each of one colour.
    std::vector<ID9BaseTexture*> d3d;
    for (u32 i = 0; i < 8; ++i) {
        const u32 edge = i < 6 ? 32 : 64;
        ImgMemBlock block = ImgMemAlloc(GR_FORMAT_ARGB_8888, {edge, edge}, 1, nullptr);
        for (u32 p = 0; p < edge * edge; ++p)
            reinterpret_cast<u32*>(block[0])[p] = kColors[i];
        m_textures.push_back(GrTextureCreate(block, GR_FORMAT_ARGB_8888, {edge, edge}, 1, 0));
        ImgMemFree(block);
        DxTextureRecord* r = IDxTextureCreate(context, IGrTextureGetId(IGrTextureFromHandle(m_textures.back())));
        ASSERT_TRUE(r && r->texture);
        d3d.push_back(r->texture);
    }

    // Alt+T in the device window opens the debugger over them.
    Focus(window);
    Settle();
    PortInputSendKey(VK_LMENU, 0, 0);
    Keys({'T'});
    PortInputSendKey(VK_LMENU, 0, KEYEVENTF_KEYUP);
    SettleUntil([&] { return context->texDbg && Dx9TexDbgIsOpen(context->texDbg); });
    m_dbg = context->texDbg;
    ASSERT_TRUE(Dx9TexDbgIsOpen(m_dbg)) << "Alt+T opened the debugger";
    Display* d2 = nullptr;
    Window main = None, pane = None;
    ASSERT_TRUE(PortX11GetWindow(m_dbg->mainWindow, &d2, &main));
    ASSERT_TRUE(PortX11GetWindow(m_dbg->view.window, &d2, &pane));
    ASSERT_TRUE(XWaitViewable(d2, main));
    ASSERT_TRUE(XWaitViewable(d2, pane));
    SettleUntil([&] { return m_dbg->table.size() == 8u && CellPixel(2) == (kColors[0] & 0xFFFFFF); });
    EXPECT_EQ(m_dbg->table.size(), 8u);
    u32 bytes = 0;  // with the mip chains the textures got
    for (ID9BaseTexture* t : d3d)
        bytes += m_dbg->Find(t)->Size();
    EXPECT_EQ(Title(m_dbg->mainWindow), u"8 textures, " + Widen(std::to_string(bytes / 1024)) + u" kilobytes");
    // By size: the two big ones first, then the others in creation order.
    EXPECT_EQ(CellPixel(0), kColors[6] & 0xFFFFFF);
    EXPECT_EQ(CellPixel(1), kColors[7] & 0xFFFFFF);
    EXPECT_EQ(CellPixel(2), kColors[0] & 0xFFFFFF);
    EXPECT_EQ(XWindowPixel(m_dbg->view.window, 1, 1), 0x808080u) << "grey between the cells";

    // View > Sort > Creation.
    ViewMenu({'S', 'C'}, [&] {
        return m_dbg->view.sort == u32(DX_TEXDBG_SORT_CREATION) && CellPixel(7) == (kColors[7] & 0xFFFFFF);
    });
    EXPECT_EQ(m_dbg->view.sort, u32(DX_TEXDBG_SORT_CREATION));
    EXPECT_EQ(CellPixel(0), kColors[0] & 0xFFFFFF);
    EXPECT_EQ(CellPixel(7), kColors[7] & 0xFFFFFF);
    // View > Filter > Cubemaps lists none; back to Textures.
    ViewMenu({'F', 'C'}, [&] {
        return m_dbg->view.filter == u32(DX_TEXDBG_FILTER_CUBEMAPS) && CellPixel(0) == 0x808080u;
    });
    EXPECT_EQ(m_dbg->view.filter, u32(DX_TEXDBG_FILTER_CUBEMAPS));
    EXPECT_EQ(Title(m_dbg->mainWindow), u"0 textures, 0 kilobytes");
    EXPECT_EQ(CellPixel(0), 0x808080u);
    ViewMenu({'F', 'T'}, [&] { return m_dbg->view.filter == u32(DX_TEXDBG_FILTER_TEXTURES); });
    EXPECT_EQ(m_dbg->view.filter, u32(DX_TEXDBG_FILTER_TEXTURES));

    // View > Thumbnail size > Large: one column of eight rows, more than the pane.
    ViewMenu({'T', 'L'}, [&] { return Dx9TexDbgThumbnailSize == 256u && CellPixel(0) == (kColors[0] & 0xFFFFFF); });
    ASSERT_EQ(Dx9TexDbgThumbnailSize, 256u);
    EXPECT_EQ(CellPixel(0), kColors[0] & 0xFFFFFF);
    // The scroll bar's down arrow scrolls by a row.
    Click(m_dbg->view.window, m_dbg->view.width - 8, m_dbg->view.height - 8, 0);
    SettleUntil([&] {
        return m_dbg->view.scroll.pos == 258 && XWindowPixel(m_dbg->view.window, 100, 100) == (kColors[1] & 0xFFFFFF);
    });
    EXPECT_EQ(m_dbg->view.scroll.pos, 258);
    EXPECT_EQ(XWindowPixel(m_dbg->view.window, 100, 100), kColors[1] & 0xFFFFFF) << "the second row at the top";
    // The up arrow scrolls back a row.
    Click(m_dbg->view.window, m_dbg->view.width - 8, 8, 0);
    SettleUntil([&] {
        return m_dbg->view.scroll.pos == 0 && XWindowPixel(m_dbg->view.window, 100, 100) == (kColors[0] & 0xFFFFFF);
    });
    EXPECT_EQ(m_dbg->view.scroll.pos, 0);
    EXPECT_EQ(XWindowPixel(m_dbg->view.window, 100, 100), kColors[0] & 0xFFFFFF);
    ViewMenu({'T', 'S'}, [&] { return Dx9TexDbgThumbnailSize == 64u; });
    ASSERT_EQ(Dx9TexDbgThumbnailSize, 64u);

    // The fill menu of the first texture: Fill Gray (third item) changes it on the device.
    const std::vector<u32> before = Texels(d3d[0]);
    ASSERT_FALSE(before.empty());
    Focus(m_dbg->mainWindow);
    Click(m_dbg->view.window, 20, 20, 2);
    Keys({VK_DOWN, VK_DOWN, VK_DOWN, VK_RETURN});
    SettleUntil([&] { return m_dbg->Find(d3d[0])->HasBackup() && CellPixel(0) == 0xBF40BFu; });
    const std::vector<u32> gray = Texels(d3d[0]);
    ASSERT_EQ(gray.size(), before.size());
    for (u32 p : gray)
        ASSERT_EQ(p, 0x80808080u);
    ASSERT_TRUE(m_dbg->Find(d3d[0])->HasBackup());
    // Half-transparent grey over magenta.
    EXPECT_EQ(CellPixel(0), 0xBF40BFu);
    EXPECT_EQ(CellPixel(1), kColors[1] & 0xFFFFFF) << "the others are unchanged";
    // Undo Fill, now the first item, restores it.
    Click(m_dbg->view.window, 20, 20, 2);
    Keys({VK_DOWN, VK_RETURN});
    SettleUntil([&] { return !m_dbg->Find(d3d[0])->HasBackup() && CellPixel(0) == (kColors[0] & 0xFFFFFF); });
    EXPECT_EQ(Texels(d3d[0]), before);
    EXPECT_FALSE(m_dbg->Find(d3d[0])->HasBackup());
    EXPECT_EQ(CellPixel(0), kColors[0] & 0xFFFFFF);

    // A click shows the texture at full size in a popup; a click closes it.
    Click(m_dbg->view.window, 20, 20, 0);
    SettleUntil([] { return PortWindowFind(u"Zentorix_TexDbg_Popup", nullptr) != nullptr; });
    PortWnd popup = PortWindowFind(u"Zentorix_TexDbg_Popup", nullptr);
    ASSERT_TRUE(popup);
    EXPECT_EQ(Title(popup).substr(0, 17), u"32 x 32 A8R8G8B8 ");
    Window xpopup = None;
    ASSERT_TRUE(PortX11GetWindow(popup, &d2, &xpopup));
    ASSERT_TRUE(XWaitViewable(d2, xpopup));
    SettleUntil([&] { return XWindowPixel(popup, 16, 16) == (kColors[0] & 0xFFFFFF); });
    EXPECT_EQ(XWindowPixel(popup, 16, 16), kColors[0] & 0xFFFFFF);
    Click(popup, 5, 5, 0);
    SettleUntil([&] { return !PortWindowIsWindow(popup); });
    EXPECT_FALSE(PortWindowIsWindow(popup));

    // Alt+T again closes it.
    Focus(window);
    PortInputSendKey(VK_LMENU, 0, 0);
    Keys({'T'});
    PortInputSendKey(VK_LMENU, 0, KEYEVENTF_KEYUP);
    SettleUntil([&] { return context->texDbg == nullptr; });
    EXPECT_EQ(context->texDbg, nullptr);
    m_dbg = nullptr;
}

}  // namespace
