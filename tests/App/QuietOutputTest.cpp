// What a user's terminal sees: a first run of the spinning box (an empty
// material cache, so its effect is compiled) writes nothing on stderr, where
// the debugger output stands in for the debugger; with ZX_DEBUG_OUTPUT set (a
// listener attached) the compiler's and the device's debug lines come back.
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "Support/TestSupport.h"

namespace {

std::string QuietSourceRoot() {
    std::string file = __FILE__;
    for (int i = 0; i < 3; ++i)
        file = file.substr(0, file.rfind('/'));
    return file;
}

std::string QuietReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(QuietOutput, FirstSpinningBoxRunIsQuietUnlessAListenerIsAttached) {
    const struct {
        const char* listener;  // the ZX_DEBUG_OUTPUT setting, nullptr for none
        bool lines;            // the debug lines expected on stderr
    } cases[] = {
        {nullptr, false},
        {"0", false},
        {"", false},
        {"1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.listener ? c.listener : "(unset)");
        char tmpl[] = "/tmp/zx-quiet-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        const std::string cache = tmpl;
        const std::string setting = c.listener ? std::string("ZX_DEBUG_OUTPUT='") + c.listener + "' " : "";
        int code = -1;
        // The braces keep stderr in its file (TestShell sends the group's own
        // stderr to the output).
        const std::string out = TestShell("{ env -u DISPLAY -u WAYLAND_DISPLAY -u ZX_DEBUG_OUTPUT " + setting +
                                              "ZX_EXAMPLE_FRAMES=2 ZX_EXAMPLE_SIZE=64x36 XDG_CACHE_HOME='" + cache +
                                              "' timeout 300 '" ZX_PROGRAM_PATH "' '" + QuietSourceRoot() +
                                              "/examples/spinning_box.py' 2>'" + cache + "/stderr'; }",
                                          &code);
        EXPECT_EQ(out.find("Shader uses"), std::string::npos) << out;
        EXPECT_EQ(code, 0) << out;
        EXPECT_NE(out.find("frames 2 corner 0xff203040"), std::string::npos) << out;
        const std::string err = QuietReadFile(cache + "/stderr");
        if (c.lines) {
            EXPECT_NE(err.find("Shader uses sampler: baseSampler on stage 0"), std::string::npos) << err;
            EXPECT_NE(err.find("Device Info:"), std::string::npos) << err;
        } else {
            EXPECT_EQ(err, "");
        }
        std::ifstream compiled(cache + "/zentorix/examples/spinning_box.zmat2");
        EXPECT_TRUE(compiled.good()) << "the effect was compiled in this run";
        TestShell("rm -rf '" + cache + "'", &code);
    }
}

}  // namespace
