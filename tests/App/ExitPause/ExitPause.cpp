// Preloaded into the program by tests: as the process ends, after the
// program's own code has returned its exit code (a preloaded module's
// destructor runs among the last of the exit), writes "exiting" to standard
// output and waits until the file ZX_TEST_EXIT_PAUSE_FILE names exists (at
// most ten minutes). Without the variable it does nothing.
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace {

__attribute__((destructor)) void PauseInTheExit() {
    const char* path = std::getenv("ZX_TEST_EXIT_PAUSE_FILE");
    if (!path || !path[0])
        return;
    (void)!write(1, "exiting\n", 8);
    const timespec step = {0, 10 * 1000 * 1000};
    for (int i = 0; i < 60000 && access(path, F_OK) != 0; ++i)
        nanosleep(&step, nullptr);
}

}  // namespace
