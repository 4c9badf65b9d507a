// Opens the display's input method (named by XMODIFIERS) and ends 0 once it
// answers, 1 when it cannot be opened. The open waits for the server with no
// time limit of its own, so an alarm ends a probe whose request the server
// never answered (exit by SIGALRM).
#include <X11/Xlib.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>

int main() {
    alarm(10);
    std::setlocale(LC_ALL, "");
    XSetLocaleModifiers("");
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fputs("no display\n", stderr);
        return 1;
    }
    XIM im = XOpenIM(display, nullptr, nullptr, nullptr);
    if (!im)
        std::fputs("the input method did not open\n", stderr);
    else
        XCloseIM(im);
    XCloseDisplay(display);
    return im ? 0 : 1;
}
