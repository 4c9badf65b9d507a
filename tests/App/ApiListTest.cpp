// The list of script module calls in the README and docs/API.md is written
// from the modules' doc strings by scripts/api_list.py, run by the program
// itself: every function and method starts its doc string with its signature,
// and the lists in the checkout match the doc strings.
#include <cstdlib>
#include <fstream>
#include <string>

#include "App/AppScriptRun.h"
#include "Support/TestSupport.h"

namespace {

// The repository root: three folders above this file.
std::string ApiListSourceRoot() {
    std::string file = __FILE__;
    for (int i = 0; i < 3; ++i)
        file = file.substr(0, file.rfind('/'));
    return file;
}

// Runs scripts/api_list.py of the checkout on the given modules through the
// program, against the README and docs/API.md under `root`.
AppScriptResult ApiListRun(const std::string& modules, const std::string& root, bool check) {
    const std::string script = "import sys, types\n"
                               "sys.path.insert(0, '" + ApiListSourceRoot() + "/scripts')\n"
                               "import api_list\n"
                               "fake = types.ModuleType('fake')\n"
                               "fake.size = len\n"
                               "fake.pick = min\n"
                               "fake.Odd = type('Odd', (), {})\n"
                               "fake.Thing = type('Thing', (), {'__module__': 'fake', '__doc__': 'Thing object'})\n"
                               "fake.Made = type('Made', (), {'__module__': 'fake', '__doc__': 'fake.Made: no "
                               "constructor; fake.make makes one'})\n"
                               "fake.LIMIT_LOW = 7\n"
                               "fake.LIMIT_HIGH = 0x12345\n"
                               "sys.modules['fake'] = fake\n"
                               "api_list.run(" + modules + ", '" + root + "', " + (check ? "True" : "False") + ")\n";
    return AppRunScript(script);
}

}  // namespace

// The checkout's README and docs/API.md list every call of every module
// as its doc string gives it, every doc string starts with the call's
// signature ("name(arguments)"), and every type a module offers as an
// attribute is named after that module (the lists find the types so).
TEST(ApiList, TheCheckoutListsEveryCallWithTheSignatureItsDocStringGives) {
    const AppScriptResult r = ApiListRun("api_list.MODULES", ApiListSourceRoot(), true);
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("api_list: ok"), std::string::npos)
        << r.out << "\n(run build/App/zentorix scripts/api_list.py after changing a doc string)";
    EXPECT_EQ(r.out.find("no signature"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("not named after its module"), std::string::npos) << r.out;
}

// The check sees a call whose doc string does not start with its signature,
// a type whose doc string does not start with its constructor, a name of a
// module that the README or docs/EFFECTS.md uses but the module lacks, and a
// list that differs from the doc strings; the writer brings the lists up to
// date (constructors and constants with them) and leaves the rest of the
// README as it was.
TEST(ApiList, AMissingSignatureAndAStaleListAreReported) {
    char tmpl[] = "/tmp/zx-api-list-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string root = tmpl;
    ASSERT_EQ(system(("mkdir -p '" + root + "/docs' && printf '# Title\\n\\nText kept.\\n' >'" + root +
                      "/README.md'")
                         .c_str()),
              0);
    // Names in code spans and indented code; a file name ("fake.xml") and
    // prose are not names.
    std::ofstream(root + "/docs/EFFECTS.md", std::ios::binary)
        << "Use `fake.LIMIT_*`, `noise.Noise3.get` and `noise.perlin(1, 2, 3)`; save `fake.xml`.\n"
           "Not `fake.NOPE_*` nor `noise.Noise3.set`, fake.gone in prose.\n\n    x = fake.absent(1)\n";

    AppScriptResult r = ApiListRun("['fake', 'noise']", root, true);
    EXPECT_NE(r.out.find("api_list: no signature: fake.size"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("api_list: no signature: fake.pick"), std::string::npos) << r.out;
    // A type the module offers under a name without "fake.".
    EXPECT_NE(r.out.find("api_list: type not named after its module: fake.Odd"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("api_list: out of date: README.md"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("api_list: out of date: docs/API.md"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("no signature: noise"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("api_list: no constructor line: fake.Thing"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("no constructor line: fake.Made"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("no constructor line: noise"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("api_list: docs/EFFECTS.md names fake.NOPE_*,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("api_list: docs/EFFECTS.md names noise.Noise3.set,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("api_list: docs/EFFECTS.md names fake.absent,"), std::string::npos) << r.out;
    for (const char* fine : {"fake.LIMIT", "noise.Noise3.get", "noise.perlin", "fake.xml", "fake.gone"})
        EXPECT_EQ(r.out.find(std::string("names ") + fine), std::string::npos) << fine << "\n" << r.out;

    // The lists carry the constructors (none for a type made elsewhere) and
    // the constants, grouped in the README, with their values in docs/API.md.
    r = ApiListRun("['fake']", root, false);
    std::string readme = TestReadFile(root + "/README.md");
    std::string api = TestReadFile(root + "/docs/API.md");
    EXPECT_NE(readme.find("`Thing(?)`"), std::string::npos) << readme;
    EXPECT_EQ(readme.find("`Made"), std::string::npos) << readme;
    EXPECT_NE(readme.find("constants `LIMIT_*`"), std::string::npos) << readme;
    EXPECT_NE(api.find("### `fake.Made` (type)\n\n```text\nfake.Made: no constructor"), std::string::npos) << api;
    EXPECT_NE(api.find("fake.LIMIT_HIGH = 0x12345\nfake.LIMIT_LOW = 7\n"), std::string::npos) << api;
    std::ofstream(root + "/docs/EFFECTS.md", std::ios::binary) << "Use `noise.perlin`.\n";

    r = ApiListRun("['noise']", root, false);
    EXPECT_NE(r.out.find("api_list: wrote README.md"), std::string::npos) << r.out;
    readme = TestReadFile(root + "/README.md");
    EXPECT_EQ(readme.rfind("# Title\n\nText kept.\n", 0), 0u) << readme;
    EXPECT_NE(readme.find("`perlin(x, y, z) -> float`"), std::string::npos) << readme;
    // The constructor, with its default, right before the type's methods.
    const size_t constructor = readme.find("`Noise3(");
    EXPECT_NE(constructor, std::string::npos) << readme;
    EXPECT_NE(readme.find("=12345)`, `Noise3.get(pos) -> float`", constructor), std::string::npos) << readme;
    EXPECT_NE(readme.find("`Noise3.get(pos) -> float`"), std::string::npos) << readme;
    EXPECT_NE(TestReadFile(root + "/docs/API.md").find("### `noise.Noise3.get`"), std::string::npos);
    r = ApiListRun("['noise']", root, true);
    EXPECT_NE(r.out.find("api_list: ok"), std::string::npos) << r.out;

    // A hand edit of the list is out of date again.
    std::string edited = readme;
    edited.replace(edited.find("perlin(x, y, z)"), 15, "perlin(x, y)");
    std::ofstream(root + "/README.md", std::ios::binary) << edited;
    r = ApiListRun("['noise']", root, true);
    EXPECT_NE(r.out.find("api_list: out of date: README.md"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("docs/API.md"), std::string::npos) << r.out;
    EXPECT_EQ(TestReadFile(root + "/README.md"), edited);
    (void)!system(("rm -rf '" + root + "'").c_str());
}
