// Waits on the GL driver are bounded. A driver that could not start its
// threads (an address-space or process-count limit) never finishes the work
// it is given: the device thread waited for ever on a frame's fence, and the
// first SIGTERM did not end the run. Now such a driver is a lost device: one
// line, and the run ends through the normal shut-down (exit 1), or at the
// first signal. The driver's threads are refused by a preloaded library once
// the script says so; a test hook holds the frames' fences; and the example
// runs under address-space limits.
#include <signal.h>

#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "AppLifeRun.h"
#include "Support/TestSupport.h"

namespace {

const char SILENT_LINE[] = "GlDevice: the GL driver did not finish";

// Presents a frame at each step until the run ends; DESTROY-time work shows
// that the shut-down was the normal one. With LIMIT set, the driver's
// threads are refused from the device on.
const char FRAMES_SCRIPT[] =
    "import gr, event, atexit, os\n"
    "atexit.register(lambda: print('atexit ran', flush=True))\n"
    "if os.environ.get('ZX_TEST_THREAD_LIMIT_FILE'):\n"
    "    n = int(open('/proc/self/status').read().split('Threads:')[1].split()[0])\n"
    "    open(os.environ['ZX_TEST_THREAD_LIMIT_FILE'], 'w').write(str(n))\n"
    "print('making the device', flush=True)\n"
    "d = gr.Device()\n"
    "d.setMetric(gr.METRIC_SIZE_X, 64); d.setMetric(gr.METRIC_SIZE_Y, 48)\n"
    "print('validate', d.validate(), flush=True)\n"
    "frames = [0]\n"
    "def advance(dt):\n"
    "    frames[0] += 1\n"
    "    print('frame', frames[0], flush=True)\n"
    "    d.clear(gr.CLEAR_COLOR, 0xFF204080); d.present()\n"
    "event.register(event.ADVANCE, advance)\n";

struct CWaitCase {
    const char* what;
    const char* env;
    const char* signalAfter;  // "": no signal, the run ends by itself
    int code;
    const char* line;  // "": none
};

std::string Env(const CWaitCase& c) {
    std::string env = std::string("-u DISPLAY ") + c.env;
    const std::string lib = "{lib}";
    if (const size_t at = env.find(lib); at != std::string::npos)
        env.replace(at, lib.size(), ZX_THREAD_LIMIT_LIB);
    return env;
}

}  // namespace

// Before: the runs with the driver's threads refused never ended (the
// device thread in glClientWaitSync), signalled or not; the held fences did
// not exist.
TEST(AppDriverWait, ADriverThatDoesNotAnswerIsALostDeviceAndASignalEndsTheWait) {
    // The run's own bound is 600 s where the signal is to end the wait.
    const CWaitCase cases[] = {
        {"the driver's threads refused", "LD_PRELOAD={lib} ZX_TEST_THREAD_LIMIT_FILE={dir}/limit "
                                         "ZX_TEST_GL_DRIVER_WAIT_MS=2000",
         "", 1, "did not finish its first work"},
        {"the driver's threads refused, SIGTERM", "LD_PRELOAD={lib} ZX_TEST_THREAD_LIMIT_FILE={dir}/limit "
                                                  "ZX_TEST_GL_DRIVER_WAIT_MS=600000",
         "making the device", 128 + SIGTERM, ""},
        {"frames' fences held", "ZX_TEST_GL_HOLD_FENCES=3 ZX_TEST_GL_DRIVER_WAIT_MS=1000", "", 1,
         "did not finish a frame"},
        {"frames' fences held, SIGTERM", "ZX_TEST_GL_HOLD_FENCES=3 ZX_TEST_GL_DRIVER_WAIT_MS=600000", "frame 5",
         128 + SIGTERM, ""},
    };
    for (const CWaitCase& c : cases) {
        CAppLifeRun run;
        ASSERT_TRUE(run.Start(FRAMES_SCRIPT, Env(c))) << c.what;
        if (*c.signalAfter) {
            ASSERT_TRUE(run.WaitFor(c.signalAfter)) << c.what << ": " << run.Out();
            run.Signal(SIGTERM);
        }
        EXPECT_EQ(run.Wait(), c.code) << c.what << ": " << run.Out();
        const std::string out = run.Out();
        EXPECT_NE(out.find("atexit ran"), std::string::npos) << c.what << ": " << out;
        if (*c.line) {
            const size_t line = out.find(SILENT_LINE);
            EXPECT_NE(line, std::string::npos) << c.what << ": " << out;
            EXPECT_NE(out.find(c.line, line), std::string::npos) << c.what << ": " << out;
            EXPECT_EQ(out.find(SILENT_LINE, line + 1), std::string::npos) << c.what << ": said twice\n" << out;
        }
    }
}

// The example under address-space limits from where the driver cannot load
// to where it starts all its threads: each run ends by itself, drawing or
// with an error line (before: those where the driver started only some of
// its threads never ended).
TEST(AppDriverWait, TheExampleEndsUnderAddressSpaceLimits) {
#ifdef ZX_SANITIZE
    GTEST_SKIP() << "the sanitizers reserve more address space than any of these limits";
#endif
    std::ifstream in(ZX_EXAMPLES_DIR "/clear.py");
    std::stringstream example;
    example << in.rdbuf();
    ASSERT_FALSE(example.str().empty());
    std::vector<std::future<std::pair<int, std::string>>> runs;
    std::vector<int> limits;
    for (int mb = 500; mb <= 1500; mb += 100) {
        limits.push_back(mb);
        runs.push_back(std::async(std::launch::async, [&example, mb] {
            CAppLifeRun run;
            const std::string env = "-u DISPLAY ZX_EXAMPLE_FRAMES=5 ZX_TEST_GL_DRIVER_WAIT_MS=5000 sh -c 'ulimit -v " +
                                    std::to_string(mb * 1000) + " && exec \"$0\" \"$@\"'";
            if (!run.Start(example.str(), env))
                return std::make_pair(-2, std::string());
            const int code = run.Wait();
            return std::make_pair(code, run.Out());
        }));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto [code, out] = runs[i].get();
        const std::string what = "ulimit -v " + std::to_string(limits[i] * 1000);
        EXPECT_TRUE(code == 0 || code == 1) << what << ": " << code << "\n" << out;
        if (code == 0)
            EXPECT_NE(out.find("frames 5 pixel"), std::string::npos) << what << ": " << out;
        else
            EXPECT_NE(out.find("no graphics device"), std::string::npos) << what << ": " << out;
    }
}
