// What the fuzz targets of the demo files share: a check that ends the run
// (so that libFuzzer reports the input), and a quiet log.
#pragma once

#include <cstdlib>

#include "Core/Basics/Log.h"

inline void FuzzCheck(bool ok) {
    if (!ok)
        abort();
}

// For LLVMFuzzerInitialize: the log's debug output off.
inline int FuzzQuietInit() {
    LogSetDebugOutput(false);
    return 0;
}
