// Program entry: starts the engine services, runs the main routine and ends
// with its exit code.
#include "App/AppMain.h"
#include "Tools/Services/PythonBindings/PyHost.h"

int main() {
    // Before any thread starts: every thread inherits the signal set-up.
    ScriptHostInstallSignals();
    AppStartServices();
    // A refusal before the run has its own code.
    AppSetExitCode(AppMain());
    // A signal while the services stop gives its exit code, unless the run
    // has one already.
    ScriptHostSignalsAfterRun();
    AppStopServices();
    // A signal from here on ends the process at once with its code.
    return ScriptHostTakeExitCode();
}

#ifdef ZX_SANITIZE
// The interpreter keeps blocks of its own past finalisation.
extern "C" const char* __lsan_default_suppressions() { return PY_LSAN_SUPPRESSIONS; }
// The program's standard error stream belongs to the scripts and their reports.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
