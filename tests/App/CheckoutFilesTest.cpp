// What a checkout keeps clean: the ignore rules cover the build folders and
// the fuzzers' findings at the top, never a source (a finding kept in a
// starting corpus is one), and the examples, run headless from a copy of
// their folder, write nothing beside themselves.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Support/TestSupport.h"

namespace {

std::string CheckoutRoot() {
    std::string file = __FILE__;
    for (int i = 0; i < 3; ++i)
        file = file.substr(0, file.rfind('/'));
    return file;
}

std::string CheckoutCommand(const std::string& line) {
    std::string text;
    if (FILE* pipe = popen(line.c_str(), "r")) {
        char chunk[4096];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0)
            text.append(chunk, n);
        pclose(pipe);
    }
    return text;
}

bool CheckoutHasGit() {
    struct stat st;
    return stat((CheckoutRoot() + "/.git").c_str(), &st) == 0 && system("git --version >/dev/null 2>&1") == 0;
}

// True when the ignore rules ignore the path (relative to the top folder),
// whether or not it exists.
bool CheckoutIgnores(const std::string& path) {
    const std::string line =
        "git -C '" + CheckoutRoot() + "' check-ignore --no-index -q '" + path + "' >/dev/null 2>&1";
    return system(line.c_str()) == 0;
}

}  // namespace

TEST(CheckoutFiles, IgnoreRulesCoverBuildFoldersAndFindingsButNoSource) {
    if (!CheckoutHasGit())
        GTEST_SKIP() << "not a git checkout";
    struct Case {
        const char* path;
        bool ignored;
    } const cases[] = {
        {"build/App/zentorix", true},
        {"build-asan/tests/test_app", true},
        {"build-clang/build.ninja", true},
        {"crash-0123abcd", true},
        {"leak-0123abcd", true},
        {"timeout-0123abcd", true},
        {"compile_commands.json", true},
        {".cache/clangd/index", true},
        // Sources whose names only look like what the tools write.
        {"fuzz/corpus/fuzz_png/crash-0123abcd", false},
        {"fuzz/corpus/fuzz_archive/timeout-slow-header", false},
        {"tests/Core/leak-report.txt", false},
        {"docs/build/notes.md", false},
        {"examples/demo/out/level.xml", false},
        {"examples/spinning_box.py", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CheckoutIgnores(c.path), c.ignored) << c.path;
    // No tracked file matches an ignore rule.
    EXPECT_EQ(CheckoutCommand("git -C '" + CheckoutRoot() + "' ls-files -ci --exclude-standard"), "");
}

TEST(CheckoutFiles, ExamplesRunHeadlessWriteNothingBesideThemselves) {
    char tmpl[] = "/tmp/zx-checkout-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_EQ(system(("cp -r '" + CheckoutRoot() + "/examples' '" + dir + "/examples' && mkdir '" + dir +
                      "/cache'")
                         .c_str()),
              0);
    const std::string list = "cd '" + dir + "/examples' && find . | LC_ALL=C sort";
    const std::string before = CheckoutCommand(list);
    ASSERT_NE(before.find("./spinning_box.py"), std::string::npos) << before;
    const std::vector<std::string> examples = {"hello",        "events",     "error",    "capture",      "clear",
                                               "spinning_box", "panel_tool", "viewport", "curve_editor", "demo"};
    for (const std::string& name : examples) {
        const std::string line = "cd '" + dir + "/examples' && env -u DISPLAY -u WAYLAND_DISPLAY XDG_CACHE_HOME='" +
                                 dir + "/cache' ZX_EXAMPLE_FRAMES=2 ZX_EXAMPLE_SIZE=64x48 timeout 180 '" +
                                 std::string(ZX_PROGRAM_PATH) + "' " + name + ".py >/dev/null 2>&1";
        const int status = system(line.c_str());
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        EXPECT_EQ(code, name == "error" ? 2 : 0) << name;
        EXPECT_EQ(CheckoutCommand(list), before) << "after " << name;
    }
    (void)!system(("rm -rf '" + dir + "'").c_str());
}

// Every example that opens a window takes its size from ZX_EXAMPLE_SIZE (the
// panel tool the size of the device's view inside its panel) and says the
// size its device has.
TEST(CheckoutFiles, WindowedExamplesTakeTheirSizeFromTheEnvironment) {
    char tmpl[] = "/tmp/zx-checkout-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    for (const char* name : {"clear", "spinning_box", "panel_tool", "viewport"}) {
        const std::string line = "cd '" + CheckoutRoot() + "/examples' && env -u DISPLAY -u WAYLAND_DISPLAY " +
                                 "XDG_CACHE_HOME='" + dir + "' ZX_EXAMPLE_FRAMES=2 ZX_EXAMPLE_SIZE=200x120 timeout 180 '" +
                                 std::string(ZX_PROGRAM_PATH) + "' " + name + ".py 2>&1";
        const std::string out = CheckoutCommand(line);
        EXPECT_NE(out.find(" size 200x120\n"), std::string::npos) << name << ":\n" << out;
    }
    (void)!system(("rm -rf '" + dir + "'").c_str());
}
