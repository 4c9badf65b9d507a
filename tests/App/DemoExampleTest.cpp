// The demo example as the demo player runs it: headless, on the output that
// the script's own clock moves, it makes its package on the first run (a
// compound file holding the main script, curves, materials, texture, mesh
// and music), plays a few frames out of it and ends cleanly; the second run
// reuses the package.
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "Support/TestSupport.h"

namespace {

std::string SourceRoot() {
    std::string file = __FILE__;
    for (int i = 0; i < 3; ++i)
        file = file.substr(0, file.rfind('/'));
    return file;
}

TEST(DemoExample, RunsFromItsPackageWithMusicAndEndsCleanly) {
    char tmpl[] = "/tmp/zx-demo-cache-\xc3\xa9-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string cache = tmpl;
    const std::string line = "env -u DISPLAY -u WAYLAND_DISPLAY ZX_AUDIO_OUTPUT=advance ZX_EXAMPLE_FRAMES=6 "
                             "ZX_EXAMPLE_SIZE=160x90 XDG_CACHE_HOME='" + cache + "' timeout 300 '" ZX_PROGRAM_PATH
                             "' '" + SourceRoot() + "/examples/demo.py'";
    const std::regex summary(R"(demo frames 6 music ([0-9.]+) of 8\.00 level ([0-9.]+) drawn ([0-9]+))");
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        int code = -1;
        const std::string out = TestShell(line, &code);
        EXPECT_EQ(code, 0) << out;
        EXPECT_EQ(out.find("making the package") != std::string::npos, run == 0) << out;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, summary)) << out;
        EXPECT_GT(std::stod(m[1]), 0.0) << "the music's clock moved";
        EXPECT_GT(std::stoi(m[3]), 20) << "the frame shows the scene";
        for (const char* bad : {"Traceback", "Error", "error"})
            EXPECT_EQ(out.find(bad), std::string::npos) << bad << "\n" << out;
    }
    // The package is a compound file.
    std::ifstream in(cache + "/zentorix/examples/demo/demo.trevk", std::ios::binary);
    char magic[8] = {};
    in.read(magic, 8);
    EXPECT_EQ(std::string(magic, 8), std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8));
    // Beside it the sky the lighting projects: a DDS cube map of six 16 x 16
    // ARGB faces, brighter overhead (-z, the middle of face 5) than below.
    std::ifstream sky(cache + "/zentorix/examples/demo/sky.dds", std::ios::binary);
    const std::string dds((std::istreambuf_iterator<char>(sky)), std::istreambuf_iterator<char>());
    EXPECT_EQ(dds.size(), 128u + 6 * 16 * 16 * 4);
    if (dds.size() == 128u + 6 * 16 * 16 * 4) {
        EXPECT_EQ(dds.substr(0, 4), "DDS ");
        EXPECT_EQ(uint8_t(dds[113]) & 0xFE, 0xFE) << "all six faces";
        auto texel = [&](int face, int x, int y) { return size_t(128 + ((face * 16 + y) * 16 + x) * 4); };
        const size_t up = texel(5, 8, 8), down = texel(4, 8, 8);
        EXPECT_GT(uint8_t(dds[up]), uint8_t(dds[down]) + 60) << "blue overhead";
        EXPECT_GT(uint8_t(dds[up]), uint8_t(dds[up + 2])) << "more blue than red overhead";
    }
    int code;
    TestShell("rm -rf '" + cache + "'", &code);
}

// The demo's music loops: once it has played through, its time runs back to
// the start and the picture moves on (it stood still at 8.00 when the looping
// flag was set after the file, where it counts only from the next load). The
// example watches for the wrap itself and says so; it also says when the
// music's clock has stopped, so the test never waits for a time.
TEST(DemoExample, PlaysOnPastOnePassOfItsMusic) {
    char tmpl[] = "/tmp/zx-demo-wrap-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string cache = tmpl;
    const std::string line = "env -u DISPLAY -u WAYLAND_DISPLAY ZX_AUDIO_OUTPUT=advance ZX_EXAMPLE_WRAP=1 "
                             "ZX_EXAMPLE_SIZE=64x36 XDG_CACHE_HOME='" + cache + "' timeout 600 '" ZX_PROGRAM_PATH
                             "' '" + SourceRoot() + "/examples/demo.py'";
    int code = -1;
    const std::string out = TestShell(line, &code);
    EXPECT_EQ(code, 0) << out;
    const std::regex wrapped(R"(demo music wrapped at frame [0-9]+ from ([0-9.]+) to ([0-9.]+) of 8\.00; at ([0-9.]+) the picture changed)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, wrapped)) << out;
    EXPECT_GT(std::stod(m[1]), 7.8) << out;
    EXPECT_LT(std::stod(m[2]), 0.2) << out;
    EXPECT_LT(std::stod(m[3]), 4.0) << out;
    TestShell("rm -rf '" + cache + "'", &code);
}

}  // namespace
