// The GL driver's shader cache and a cache folder with no room: the driver
// mapped its index there and faulted on the first write (exit 1, nothing
// said); the program now switches the cache off with one line, and a device
// works. The full folder is a 1 MB tmpfs the test mounts and fills (as root,
// as CI runs); where it cannot mount one the test is skipped.
#include <sys/mount.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "AppLifeRun.h"
#include "Support/TestSupport.h"

namespace {

const char CACHE_DEVICE_SCRIPT[] =
    "import gr\n"
    "d = gr.Device()\n"
    "d.setMetric(gr.METRIC_SIZE_X, 64); d.setMetric(gr.METRIC_SIZE_Y, 48); d.validate()\n"
    "d.clear(gr.CLEAR_COLOR, 0xFF204080); d.present()\n"
    "print('device made', flush=True)\n";

const char CACHE_OFF_LINE[] = "the driver's shader cache is off";

class AppDriverCache : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zx-dcache-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        m_dir = tmpl;
    }
    void TearDown() override {
        if (m_mounted)
            umount2(m_dir.c_str(), MNT_DETACH);
        if (!m_dir.empty())
            (void)!system(("rm -rf '" + m_dir + "'").c_str());
    }
    // The folder becomes a 1 MB filesystem with no byte free.
    bool MountFull() {
        if (mount("tmpfs", m_dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0)
            return false;
        m_mounted = true;
        std::ofstream fill(m_dir + "/fill", std::ios::binary);
        const std::string block(4096, '\0');
        for (int i = 0; i < 1024 && fill.write(block.data(), block.size()); ++i)
            fill.flush();
        return true;
    }
    std::string m_dir;
    bool m_mounted = false;
};

struct CCacheCase {
    const char* what;
    const char* variable;  // names the cache's place
    const char* below;     // the cache folder under the full one
};

class AppDriverCacheFull : public AppDriverCache, public testing::WithParamInterface<CCacheCase> {};

}  // namespace

// Before: exit 1 and no output at all (the fault in the driver's cache).
TEST_P(AppDriverCacheFull, ADeviceWorksAndOneLineSaysTheCacheIsOff) {
    const CCacheCase& c = GetParam();
    if (!MountFull())
        GTEST_SKIP() << "cannot mount a tmpfs here (not root)";
    CAppLifeRun run;
    ASSERT_TRUE(run.Start(CACHE_DEVICE_SCRIPT, std::string("-u DISPLAY -u MESA_SHADER_CACHE_DISABLE -u "
                                                           "MESA_SHADER_CACHE_DIR -u MESA_GLSL_CACHE_DIR -u XDG_CACHE_HOME ") +
                                                   c.variable + "='" + m_dir + c.below + "'"));
    EXPECT_EQ(run.Wait(), 0) << c.what << ": " << run.Out();
    const std::string out = run.Out();
    EXPECT_NE(out.find("device made"), std::string::npos) << c.what << ": " << out;
    const size_t line = out.find(CACHE_OFF_LINE);
    EXPECT_NE(line, std::string::npos) << c.what << ": " << out;
    EXPECT_EQ(out.find(CACHE_OFF_LINE, line + 1), std::string::npos) << c.what << ": said more than once\n" << out;
}

INSTANTIATE_TEST_SUITE_P(Places, AppDriverCacheFull,
                         testing::Values(CCacheCase{"XDG_CACHE_HOME", "XDG_CACHE_HOME", ""},
                                         CCacheCase{"MESA_SHADER_CACHE_DIR", "MESA_SHADER_CACHE_DIR", "/mesa"},
                                         CCacheCase{"HOME", "HOME", ""}),
                         [](const testing::TestParamInfo<CCacheCase>& info) { return std::string(info.param.what); });

// A cache folder with room keeps the cache (and says nothing about it).
TEST_F(AppDriverCache, AFolderWithRoomKeepsTheCache) {
    CAppLifeRun run;
    ASSERT_TRUE(run.Start(CACHE_DEVICE_SCRIPT, "-u DISPLAY -u MESA_SHADER_CACHE_DISABLE -u MESA_SHADER_CACHE_DIR "
                                               "-u MESA_GLSL_CACHE_DIR XDG_CACHE_HOME='" + m_dir + "'"));
    EXPECT_EQ(run.Wait(), 0) << run.Out();
    const std::string out = run.Out();
    EXPECT_NE(out.find("device made"), std::string::npos) << out;
    EXPECT_EQ(out.find(CACHE_OFF_LINE), std::string::npos) << out;
    EXPECT_EQ(access((m_dir + "/mesa_shader_cache").c_str(), F_OK), 0) << "the driver kept no cache there";
}
