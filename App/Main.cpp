// Program entry. Until the script host exists this shows the core at work:
// it formats a line and hands it to the log.
#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"

static int AppErrorHandler(const IErrorReportInfo&) { return 0; }

int main(int argc, char** argv) {
    ErrorStartup();
    ErrorSetHandler(AppErrorHandler, 0, 0);
    LogPrintf(LOG_DEBUG, "Zentorix core started with %d argument(s)%s%s", argc - 1,
              argc > 1 ? ": " : "", argc > 1 ? argv[1] : "");
    return 0;
}
