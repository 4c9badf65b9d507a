// The start-up's pure parts: the end of the program's file image, the search
// for the appended start script, the formatting rings and the module order.
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "App/AppMain.h"
#include "App/AppStartup.h"
#include "Core/Standalone/AppHooks.h"
#include "Support/TestSupport.h"

namespace {

const byte* Bytes(const std::string& s) { return reinterpret_cast<const byte*>(s.data()); }

TEST(AppAppendedScript, LastMarkerAtOrAfterTheStart) {
    struct Case {
        std::string data;
        u64 from;
        u64 expected;  // data.size() = none
    } cases[] = {
        {"xxfrom core import *\nfrom core import *\n", 0, 21},
        {"from core import *", 0, 0},
        {"from core im", 0, 0},
        {"from core i", 0, 11},               // ends inside the marker
        {"abc from core i", 0, 15},
        {"from core import *\nabc", 1, 22},   // the only one lies before the start
        {"", 0, 0},
        {"from core imfrom core im", 12, 12},
        {"from core imfrom core im", 13, 24},
        {"From core import *", 0, 18},        // case matters
    };
    for (const Case& c : cases)
        EXPECT_EQ(AppFindAppendedScript(Bytes(c.data), c.data.size(), c.from), c.expected) << c.data;
}

TEST(AppAppendedScript, ImageEndOfThisProgram) {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string image = s.str();
    ASSERT_GT(image.size(), 64u);
    // A program file without anything appended ends with its image.
    EXPECT_EQ(AppElfImageEnd(Bytes(image), image.size()), image.size());
    // The marker text is in this program's constant data, before the end.
    u64 inside = AppFindAppendedScript(Bytes(image), image.size(), 0);
    EXPECT_LT(inside, image.size());
    std::string appended = image + "from core import *\nprint(1)\n";
    u64 end = AppElfImageEnd(Bytes(appended), appended.size());
    EXPECT_EQ(end, image.size());
    EXPECT_EQ(AppFindAppendedScript(Bytes(appended), appended.size(), end), image.size());
}

TEST(AppAppendedScript, DamagedOrForeignHeaders) {
    EXPECT_EQ(AppElfImageEnd(Bytes("plain text, not a program"), 25), 0u);
    // A header whose tables point far beyond the data: nothing out of range
    // is read and the end stays inside the data.
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::string head(64, '\0');
    in.read(head.data(), 64);
    for (u64 size : {64u, 100u}) {
        std::string data = head + std::string(size - 64, '\0');
        std::memset(data.data() + 0x20, 0xff, 8);  // e_phoff
        std::memset(data.data() + 0x28, 0x7f, 8);  // e_shoff
        u64 end = AppElfImageEnd(Bytes(data), data.size());
        EXPECT_LE(end, data.size());
    }
}

TEST(AppModules, FixedOrderWithCoreAndEventBuilt) {
    ASSERT_EQ(g_appScriptModuleCount, 25u);
    EXPECT_STREQ(g_appScriptModules[0].name, "console");
    EXPECT_STREQ(g_appScriptModules[1].name, "core");
    EXPECT_STREQ(g_appScriptModules[2].name, "event");
    EXPECT_STREQ(g_appScriptModules[24].name, "voxel");
    EXPECT_NE(g_appScriptModules[1].init, nullptr);
    EXPECT_NE(g_appScriptModules[2].init, nullptr);
}

}  // namespace

namespace {

// The identity hook is called once, by the start-up of the services, after
// the property and random modules exist (in a child process: the services
// start once per process).
TEST(AppServicesDeathTest, StartUpCallsTheIdentityHookOnce) {
    EXPECT_EXIT(
        {
            const u32 before = AppInitHookGetCalls();
            AppStartServices();
            const u32 after = AppInitHookGetCalls();
            AppStopServices();
            std::_Exit(before == 0 && after == 1 ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
