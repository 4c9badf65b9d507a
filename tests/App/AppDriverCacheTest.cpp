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

// A cache folder with room at the start that fills during the run: the
// driver's index, mapped, was sparse, and the next new shader's key faulted
// in the driver (exit 1, nothing said). The folder is a 6 MB tmpfs mounted in
// the program's own mount namespace; the script fills it once the device
// draws, then draws with new shaders.
TEST_F(AppDriverCache, AFolderThatFillsDuringTheRunKeepsTheDeviceDrawing) {
    if (system("unshare -m --propagation private true >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no mount namespace of its own here (unshare -m needs root)";
    const char script[] =
        "import gr, os\n"
        "d = gr.Device()\n"
        "d.setMetric(gr.METRIC_SIZE_X, 64); d.setMetric(gr.METRIC_SIZE_Y, 48); d.validate()\n"
        "def shade(i):\n"
        "    name = 'c%d.fx' % i\n"
        "    open(name, 'w').write('float4 ps(float2 uv : TEXCOORD0) : COLOR { return float4(%d.0 / 64.0, 0.5, "
        "0.25, 1); }\\ntechnique medium_base { pass p0 < bool AutoGenVS = true; string TexGen[1] = "
        "{\"texCoord0\"}; > { PixelShader = compile ps_2_0 ps(); } }\\n' % i)\n"
        "    m = gr.Material(name, None)\n"
        "    d.clear(gr.CLEAR_COLOR, 0xFF204080)\n"
        "    d.drawQuad(0.5, 0.5, 0.25, 0.25, 0, m)\n"
        "    d.present()\n"
        "shade(0)\n"
        "cache = os.environ['XDG_CACHE_HOME']\n"
        "print('cache kept', os.path.exists(cache + '/mesa_shader_cache/index'), flush=True)\n"
        "try:\n"
        "    with open(cache + '/fill', 'wb') as f:\n"
        "        while True:\n"
        "            f.write(bytes(65536)); f.flush()\n"
        "except OSError:\n"
        "    pass\n"
        "st = os.statvfs(cache)\n"
        "print('cache folder full', st.f_bavail * st.f_frsize < 65536, flush=True)\n"
        "for i in range(1, 25):\n"
        "    shade(i)\n"
        "print('new shaders drawn', flush=True)\n";
    CAppLifeRun run;
    ASSERT_TRUE(run.Start(script,
                          "-u DISPLAY -u MESA_SHADER_CACHE_DISABLE -u MESA_SHADER_CACHE_DIR -u MESA_GLSL_CACHE_DIR "
                          "XDG_CACHE_HOME={dir}/cache unshare -m --propagation private sh -c "
                          "'mount -t tmpfs -o size=6m tmpfs \"$XDG_CACHE_HOME\" && exec \"$0\" \"$@\"'",
                          {{"cache/.mount", ""}}));
    EXPECT_EQ(run.Wait(), 0) << run.Out();
    const std::string out = run.Out();
    for (const char* line : {"cache kept True", "cache folder full True", "new shaders drawn"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.find(CACHE_OFF_LINE), std::string::npos) << out;
}
