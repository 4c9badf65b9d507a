// Running start scripts in the real program for the demo-module tests: the
// script in a fresh folder (left as the current directory), with or without
// a display, and its output.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "Support/TestSupport.h"

struct DemoRun {
    int code;
    std::string out;
};

// Runs the script in a new folder (kept when dirOut is given, for files the
// script wrote); env goes in front of the program ("-u DISPLAY" by default).
inline DemoRun DemoRunScript(const std::string& script, const std::string& env = "-u DISPLAY",
                             std::string* dirOut = nullptr, int seconds = 120) {
    char tmpl[] = "/tmp/zx-demo-\xc3\xa9-XXXXXX";
    if (!mkdtemp(tmpl))
        return {-1, "mkdtemp failed"};
    const std::string dir = tmpl;
    std::ofstream(dir + "/start.py") << script;
    const std::string line = "cd '" + dir + "' && env -u WAYLAND_DISPLAY " + env + " timeout " +
                             std::to_string(seconds) + " '" + std::string(ZX_PROGRAM_PATH) + "' start.py >'" + dir +
                             "/out' 2>&1";
    const int status = system(line.c_str());
    std::ifstream in(dir + "/out");
    std::stringstream s;
    s << in.rdbuf();
    if (dirOut)
        *dirOut = dir;
    else
        (void)!system(("rm -rf '" + dir + "'").c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, s.str()};
}

#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)

// err(f) for scripts: "none", or the exception's type and text.
inline const char* DemoErrScript() {
    return "def err(f):\n"
           "    try:\n"
           "        f()\n"
           "        return 'none'\n"
           "    except Exception as e:\n"
           "        return type(e).__name__ + ': ' + str(e)\n";
}

// A headless device of S x S pixels and materials of one colour, for scripts
// (with err).
inline std::string DemoDeviceScript() {
    return std::string(DemoErrScript()) +
           "import gr, image, core, event\n"
           "S = 64\n"
           "d = gr.Device()\n"
           "d.setMetric(gr.METRIC_SIZE_X, S)\nd.setMetric(gr.METRIC_SIZE_Y, S)\nd.setMode(gr.MODE_WINDOWED)\n"
           "print('validate', d.validate())\n"
           "def flat(name, rgba):\n"
           "    open(name, 'w').write('float4 ps(float2 uv : TEXCOORD0) : COLOR { return float4(%g, %g, %g, %g); }\\n'\n"
           "        'technique medium_base { pass p0 < bool AutoGenVS = true; string TexGen[1] = {\"texCoord0\"}; >'\n"
           "        ' { PixelShader = compile ps_2_0 ps(); } }\\n' % rgba)\n"
           "    return gr.Material(name, None)\n";
}
