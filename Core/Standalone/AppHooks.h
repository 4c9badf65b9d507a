// The program's identity and what the script host gives Core: the program id
// and the build number (together, the one home of both), the start hook Core
// calls once at start-up, the report handler the host installs, and the
// receiver of the graphics back end's report text.
#pragma once

#include "Core/Basics/Error.h"
#include "Core/Basics/Types.h"

constexpr u32 APP_PROGRAM_ID = 102;
constexpr u32 APP_BUILD_NUMBER = 1622;

u32  AppGetProgramId();
u32  AppGetBuildNumber();
// Called once at start-up with the program id, the build number and 0; does
// nothing else. AppIdentityInit makes the call (after PropStartup and
// RandomStartup); AppInitHookGetCalls counts the calls, for tests.
void AppInitHook(u32 programId, u32 buildNumber, u32 reserved);
void AppIdentityInit();
u32  AppInitHookGetCalls();

// The script host's report handler: takes the report without looking at it
// and returns 0. The host installs it with ErrorSetHandler(AppErrorReportHandler, 0, 0),
// so every report ends the process with exit code 1 and writes no file.
int  AppErrorReportHandler(const IErrorReportInfo& report);

// A title and a text (the device description) that the graphics back end
// hands to the program. The back end calls AppReportText; the program sets
// the receiver (none: the text is dropped), so the back end needs nothing
// from the layers above it.
typedef void (*FAppReportText)(const wchar* title, const wchar* text);
void AppSetReportTextHook(FAppReportText hook);
void AppReportText(const wchar* title, const wchar* text);
