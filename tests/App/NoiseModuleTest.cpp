// The `noise` module through the real program: start scripts call every
// function and the Noise3 type and print what they see.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Support/TestSupport.h"

namespace {

// Runs a command line through popen and returns all it printed, with stderr folded in so
// tracebacks and printed results can be searched in one string. The redirection binds to the last
// command of the line, which in Run is the program itself. The exit status goes to *code, or -1
// when the command could not be started or was ended by a signal.
std::string Shell(const std::string& command, int* code) {
    std::string out;
    FILE*       p = popen((command + " 2>&1").c_str(), "r");
    char        buffer[4096];
    size_t      n;
    // A null p skips the loop. Appending by count keeps zero bytes and needs no terminator in the
    // buffer.
    while (p && (n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    // The pipe is read to its end first, so the child cannot block on a full pipe while pclose
    // waits for it. The -1 of a failed popen does not count as a normal exit, so *code becomes -1
    // too.
    int status = p ? pclose(p) : -1;
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

class NoiseModuleTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array, not a
        // pointer to a literal.
        char tmpl[] = "/tmp/zx-noise-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        int code;
        Shell("rm -rf '" + m_dir + "'", &code);
    }
    // Runs text as start.py inside the test's folder, so relative file names in a script land
    // there and go with it in TearDown. The text must end with a newline, because the shutdown
    // lines are appended directly to it.
    std::string Run(const std::string& text, int* code) {
        // The stream is a temporary: it is flushed and closed at the end of this statement, before
        // the program opens the file.
        std::ofstream(m_dir + "/start.py", std::ios::binary) << text << "import event\nevent.shutdown()\n";
        // A program that never shuts down is ended after 60 seconds, and timeout's own exit code
        // 124 then fails the check for 0.
        return Shell("cd '" + m_dir + "' && timeout 60 '" ZX_PROGRAM_PATH "' start.py", code);
    }
    std::string m_dir;
};

TEST_F(NoiseModuleTest, FunctionsAndTypeFromAStartScript) {
    int         code = -1;
    // Each ok line checks one property. For example, 64.25 against 0.25 and 1.75 - 64 against 1.75
    // show that wavelet repeats every 64 units, and (0, 3, 4) has length 5, so matching (0, 0.6,
    // 0.8) shows that the normal's length does not matter. err turns an exception into
    // "Type:message" for the searches below.
    std::string out = Run(
        "import noise, core\n"
        "def ok(name, cond): print(name, 'ok' if cond else 'BAD')\n"
        "ok('perlin', abs(noise.perlin(3.14, 42, 7) - 0.136919958784) < 2e-5)\n"
        "ok('lattice', noise.perlin(1, -2, 3) == 0.0)\n"
        "a = noise.Noise3(); b = noise.Noise3(12345); c = noise.Noise3(131313)\n"
        "pts = [core.float3(x * 0.37, 1.1 - x * 0.21, x * 0.05) for x in range(-20, 20)]\n"
        "ok('start', all(a.get(p) == b.get(p) for p in pts) and any(a.get(p) != c.get(p) for p in pts))\n"
        "ok('tuple', a.get((0.5, 0.25, 0.125)) == a.get(core.float3(0.5, 0.25, 0.125)))\n"
        "w = noise.wavelet(core.float3(0.25, 1.75, 2.125))\n"
        "ok('wavelet', isinstance(w, float) and w == noise.wavelet(core.float3(64.25, 1.75 - 64, 2.125)))\n"
        "ok('band0', noise.multibandWavelet(core.float3(1, 2, 3), None, 0, (1.0, 0.5)) == 0.0)\n"
        "m = noise.multibandWavelet(core.float3(1.3, 2, 3), None, -3, (1.0, 0.5, 0.25))\n"
        "ok('bands', m != 0.0 and abs(m) < 20)\n"
        "ok('projected', abs(noise.multibandWavelet(core.float3(1.3, 2, 3), (0, 3, 4), -2, (1.0,))\n"
        "   - noise.multibandWavelet(core.float3(1.3, 2, 3), (0, 0.6, 0.8), -2, (1.0,))) < 1e-4)\n"
        "r = noise.curl((0.4, -0.3, 0.9), 'RIPPLE')\n"
        "ok('ripple', isinstance(r, core.float3) and abs(r.x) + abs(r.y) + abs(r.z) < 0.5)\n"
        "n = noise.curl(core.float3(0.4, -0.3, 0.9), 'noise')\n"
        "ok('curl', abs(n.x) + abs(n.y) + abs(n.z) > 0)\n"
        "core.randSeed(7); g1 = [noise.gaussian() for i in range(4)]\n"
        "core.randSeed(7); noise.gaussian(); noise.gaussian(); g2 = [noise.gaussian() for i in range(4)]\n"
        "ok('gaussian', all(isinstance(g, float) for g in g1) and len(set(g1)) == 4)\n"
        "def err(f):\n"
        "    try: f(); return 'none'\n"
        "    except Exception as e: return type(e).__name__ + ':' + str(e)\n"
        "print(err(lambda: noise.curl((0, 0, 0), 'swirl')))\n"
        "print(err(lambda: noise.perlin('a', 1, 2)))\n"
        "print(err(lambda: noise.multibandWavelet((0, 0, 0), None, -1, [1.0])))\n"
        "print(err(lambda: noise.multibandWavelet((0, 0, 0), None, -1, (1.0, 'x'))))\n"
        "print(err(lambda: noise.Noise3('x')))\n"
        "print(err(lambda: noise.Noise3(start=1)))\n"
        "print(noise.Noise3.__doc__)\n"
        "print(noise.perlin(1e30, float('nan'), 0), noise.wavelet(core.float3(1e30, -1e30, 0)) == noise.wavelet(core.float3(1e30, -1e30, 0)))\n",
        &code);
    EXPECT_EQ(code, 0) << out;
    // Asking for each name also catches a script that stopped early, which the search for BAD
    // alone would miss.
    for (const char* name : {"perlin", "lattice", "start", "tuple", "wavelet", "band0", "bands", "projected",
                             "ripple", "curl", "gaussian"})
        EXPECT_NE(out.find(std::string(name) + " ok"), std::string::npos) << name << "\n" << out;
    EXPECT_EQ(out.find("BAD"), std::string::npos) << out;
    EXPECT_NE(out.find("RuntimeError:Invalid potential function 'swirl'."), std::string::npos) << out;
    // The line break in the pattern ties two neighbouring results together: perlin's refusal of a
    // string, then the refusal of a list as band weights.
    EXPECT_NE(out.find("TypeError:must be real number, not str\nTypeError:waveletNoise"), std::string::npos) << out;
    EXPECT_NE(out.find("TypeError:waveletNoiseMultiband: bandweights must be a tuple"), std::string::npos) << out;
    EXPECT_NE(out.find("TypeError:must be real number, not str"), std::string::npos) << out;
    EXPECT_NE(out.find("TypeError:'str' object cannot be interpreted as an integer"), std::string::npos) << out;
    EXPECT_NE(out.find("TypeError:Noise3() takes no keyword arguments"), std::string::npos) << out;
    EXPECT_NE(out.find("noise.Noise3(seed=12345) -> Noise3 object"), std::string::npos) << out;
    // A NaN coordinate beside a huge one gives 0.0 from perlin, and wavelet at 1e30 gives the same
    // value twice.
    EXPECT_NE(out.find("0.0 True"), std::string::npos) << out;
}

// Unsigned arguments of the program's own modules (noise, audio, video) raise
// OverflowError beyond 32 bits or below 0 instead of wrapping modulo 2^32.
TEST_F(NoiseModuleTest, UnsignedArgumentsOfTheProgramsModulesDoNotWrap) {
    int code = -1;
    // Wrapped, these values would look valid: 2 ** 32 + 12345 would become the seed 12345, 2 ** 32
    // would become 0 and -1 would become 4294967295. That last number, passed directly, is the
    // largest 32-bit value and must still be accepted.
    std::string out = Run(
        "import noise, audio, video, core\n"
        "calls = [lambda: noise.Noise3(2 ** 32 + 12345), lambda: noise.Noise3(-1),\n"
        "         lambda: noise.multibandWavelet(core.float3(1, 2, 3), None, 2 ** 32, (1.0,)),\n"
        "         lambda: audio.saveImage('a.wav', 'b.tga', 2 ** 32),\n"
        "         lambda: video.AviWriter().begin('v.avi', 25.0, 2 ** 32 + 4, 2),\n"
        "         lambda: video.AviWriter().begin('v.avi', 25.0, 4, -2)]\n"
        "for call in calls:\n"
        "    try:\n"
        "        call()\n"
        "        print('accepted')\n"
        "    except OverflowError:\n"
        "        print('overflow')\n"
        "p = core.float3(0.5, 0.25, 0.125)\n"
        "print('same', noise.Noise3(4294967295).get(p) == noise.Noise3(4294967295).get(p))\n",
        &code);
    EXPECT_EQ(code, 0) << out;
    // Comparing the whole output fixes the order and count, and fails on any extra line, such as
    // an "accepted" or a traceback from another exception type.
    EXPECT_EQ(out, "overflow\noverflow\noverflow\noverflow\noverflow\noverflow\nsame True\n");
}

}  // namespace
