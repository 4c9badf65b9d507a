// The root context's start-up and shut-down: the interpreter, the script
// modules in their fixed order, the start script (named or appended to the
// program) and the release of everything scripts hold.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "Core/Basics/Types.h"
#include "Engine/Event/Event.h"

// Create handler of the root context: adds AppOnDestroy (below the script's
// own DESTROY callables), starts the interpreter, registers the modules and
// runs the start script. A script that ran without error and left nothing
// that can still act (AppRunCanContinue) ends the run with exit code 0.
void AppOnCreate(const EventInfo* info, const void* payload);
// DESTROY handler of the root context, after the script's own DESTROY
// callables: drops the script event bindings and shuts the interpreter down.
void AppOnDestroy(const EventInfo* info, const void* payload);

// True when the run can still do something after the start script returned
// (interpreter lock held): a bound event callable, a context made by
// createContext, or a thread the scripts started and that still runs.
bool AppRunCanContinue();
// Ends the run (as event.shutdown() does) when the start script has returned
// and nothing can happen any more (interpreter lock held): for what drops
// the last thing that kept a run going, such as midi.unsubscribe.
void AppEndIfIdle();

// The script modules in registration order. A module whose initialiser is
// null is not built into this program yet and is skipped.
struct AppScriptModule {
    const char* name;
    PyObject* (*init)();  // a new module reference, or null with an error pending
};
extern const AppScriptModule g_appScriptModules[];
extern const u32 g_appScriptModuleCount;
// Creates every module in order and puts it into sys.modules (interpreter
// lock held). A failing initialiser is reported and the next ones still run.
void AppRegisterModules();

// The text whose first 12 bytes mark an appended start script.
constexpr char APP_SCRIPT_MARKER[] = "from core im";
constexpr u32 APP_SCRIPT_MARKER_BYTES = 12;

// The end of the executable image in a program file: the furthest byte any
// ELF header, program header, section header or section with file contents
// reaches. 0 for data that is not a 64-bit ELF file; at most size.
u64 AppElfImageEnd(const byte* data, u64 size);
// The offset of the last marker that starts at or after `from`, or size when
// there is none. No comparison reads past the end of the data.
u64 AppFindAppendedScript(const byte* data, u64 size, u64 from);
