// The one-thread rule of the graphics devices as a script sees it: every
// documented call that can reach a device, made on a script thread while the
// start script's thread drives the device, works or raises RuntimeError, and
// the run goes on to the exit code it was asked for. The calls and their
// arguments are the table in device_thread_calls.py, checked there against
// docs/API.md.
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "App/DemoModuleSupport.h"

namespace {

// The checkout: three folders above this file.
std::string DeviceThreadSourceRoot() {
    std::string file = __FILE__;
    for (int i = 0; i < 3; ++i)
        file = file.substr(0, file.rfind('/'));
    return file;
}

}  // namespace

TEST(DeviceThread, EveryDocumentedDeviceCallOnAScriptThreadWorksOrRaisesTheRule) {
    const std::string root = DeviceThreadSourceRoot();
    const DemoRun r = DemoRunScript("API = '" + root + "/docs/API.md'\n"
                                    "exec(open('" + root + "/tests/App/device_thread_calls.py').read())\n",
                                    "-u DISPLAY", nullptr, 300);
    // The run ends with the code the script asked for, after the device drew
    // on its own thread again.
    EXPECT_EQ(r.code, 3) << r.out;
    EXPECT_HAS(r.out, "drawn 0xff00ff00\n");
    // The table covers every documented call of the modules that reach a
    // device (and names nothing undocumented).
    EXPECT_EQ(r.out.find("uncovered "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("not documented "), std::string::npos) << r.out;
    // No call got as far as the engine's own refusal: the bindings stopped
    // each one that would have reached a device.
    EXPECT_EQ(r.out.find("refused: the devices are driven"), std::string::npos) << r.out;

    // Each call is made twice: as written on the other thread ("call"), and
    // with its callable (a bound method for a method) and arguments taken on
    // the driving thread, called on the other ("bound-call").
    std::istringstream lines(r.out);
    std::string line;
    std::map<std::string, std::string> results, boundResults;
    int calls = 0, boundCalls = 0, refusals = 0;
    while (std::getline(lines, line)) {
        const bool isBound = line.rfind("bound-", 0) == 0;
        const std::string rest = isBound ? line.substr(6) : line;
        auto& table = isBound ? boundResults : results;
        if (rest.rfind("call ", 0) == 0) {
            ++(isBound ? boundCalls : calls);
            table[rest.substr(5)];
        } else if (rest.rfind("result ", 0) == 0) {
            const size_t bar = rest.find(" | ");
            ASSERT_NE(bar, std::string::npos) << line;
            const std::string name = rest.substr(7, bar - 7), outcome = rest.substr(bar + 3);
            table[name] = outcome;
            if (outcome == "ok")
                continue;
            ++refusals;
            EXPECT_EQ(outcome.rfind("RuntimeError: ", 0), 0u) << line;
            EXPECT_NE(outcome.find("thread"), std::string::npos) << line;
        }
    }
    EXPECT_GT(calls, 100) << r.out;
    EXPECT_EQ(boundCalls, calls) << r.out;
    for (const auto& [name, outcome] : results)
        EXPECT_FALSE(outcome.empty()) << name << " ended the run (no result)\n" << r.out;
    for (const auto& [name, outcome] : boundResults) {
        EXPECT_FALSE(outcome.empty()) << name << " (bound) ended the run (no result)\n" << r.out;
        // Where the callable was found makes no difference.
        EXPECT_EQ(outcome, results[name]) << name;
    }
    // The calls that failed before the rule was checked in one place refuse.
    // The calls that ended the run before refuse, naming themselves and the
    // rule; so does every method of a device and every module call that
    // reaches one, bound or not.
    std::vector<std::string> named = {"post.create", "post.copy", "post.vsmProject", "gr.Render2d.end",
                                      "gr.focusDeviceWindow", "misc.renderCubemap", "console.Console.render",
                                      "viewport.Viewport.render", "gr.setShadowProjection",
                                      "gr.setShadowProjectionCascade"};
    for (const auto& [name, outcome] : results)
        if (name.rfind("gr.Device.", 0) == 0)
            named.push_back(name);
    EXPECT_EQ(named.size(), 30u);
    for (const std::string& name : named)
        for (const auto* table : {&results, &boundResults}) {
            const std::string& outcome = table->at(name);
            EXPECT_EQ(outcome.rfind("RuntimeError: " + name +
                                        ": the graphics devices are driven by the thread that made the first one",
                                    0),
                      0u)
                << name << (table == &boundResults ? " (bound): " : ": ") << outcome;
        }
    EXPECT_EQ(
        results["curve.Curve.edit"].rfind("RuntimeError: curve.Curve.edit: the editor opens only on the thread", 0),
        0u)
        << results["curve.Curve.edit"];
    EXPECT_GT(refusals, 40);
}
