// Shared helpers for the test executables.
#pragma once

#include <gtest/gtest.h>

#include "Core/Basics/Error.h"

// The handler every test executable installs: prints
// "REPORT kind=<k> text=<text> file=<file> line=<n>" to the standard error stream.
int TestReportHandler(const IErrorReportInfo& report);

// Expects `stmt` to fail an engine check whose text matches `regex`; the
// process then ends with exit code 1 as the fault path requires.
#define EXPECT_ENGINE_ASSERT(stmt, regex) \
    EXPECT_EXIT(stmt, ::testing::ExitedWithCode(1), "REPORT kind=0 text=" regex)
