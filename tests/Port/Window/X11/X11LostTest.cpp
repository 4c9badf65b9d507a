// The line a lost display gives: "lost while it opened" while the program
// opens (its start-up, up to the script), "lost" after. Each case runs in a
// child process of its own, since the loss is said once per process.
#include "Support/X11TestSupport.h"  // before the X11 headers and their macros

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Core/Basics/Log.h"
#include "Port/Window/X11/X11Internal.h"
#include "Port/Window/X11/X11Register.h"
#include "XvfbFixture.h"

namespace {

int s_logPipe = -1;

void ToPipe(int, const wchar* text) {
    char utf8[512];
    u32 n = 0;
    for (const wchar* p = text; *p && n + 1 < sizeof utf8; ++p)
        utf8[n++] = *p < 0x80 ? char(*p) : '?';
    utf8[n++] = '\n';
    (void)!write(s_logPipe, utf8, n);
}

// In a child: a server of its own, the connection opened through the layer,
// the server killed, the loss found; the log lines come back through a pipe.
std::string LoseInChild(bool opening) {
    int fds[2];
    if (pipe(fds) != 0)
        return "no pipe";
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        s_logPipe = fds[1];
        LogAddCallback(ToPipe);
        XvfbServer server;
        if (!server.Start()) {
            (void)!write(fds[1], server.Why().data(), server.Why().size());
            _exit(3);
        }
        PortWindowX11SetOpening(opening);
        Display* display = X11OpenConnection(server.Name().c_str());
        if (!display)
            _exit(4);
        server.Stop(SIGKILL);
        // The socket is hung up once the server is gone: found at once.
        _exit(PortWindowX11DisplayLost(display) ? 0 : 5);
    }
    close(fds[1]);
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 3)
        return "skip: " + out;
    return code == 0 ? out : "child ended with " + std::to_string(code) + ": " + out;
}

TEST(X11Lost, ADisplayLostWhileTheProgramOpensSaysSo) {
    const struct {
        bool opening;
        const char* line;
    } cases[] = {
        {true, "' was lost while it opened\n"},
        {false, "' was lost\n"},
    };
    for (const auto& c : cases) {
        const std::string out = LoseInChild(c.opening);
        if (out.rfind("skip: ", 0) == 0)
            XVFB_UNAVAILABLE(out.substr(6));
        EXPECT_NE(out.find("X11: the connection to the display ':"), std::string::npos) << out;
        EXPECT_NE(out.find(c.line), std::string::npos) << c.opening << ": " << out;
    }
}

}  // namespace
