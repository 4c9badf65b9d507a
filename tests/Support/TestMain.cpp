// Test entry: starts Core as the program does and installs a report handler
// that prints each report, so death tests can match on the failed check.
#include <gtest/gtest.h>
#include <cstdio>

#include "Core/Basics/Error.h"
#include "Support/TestSupport.h"

int TestReportHandler(const IErrorReportInfo& report) {
    std::fprintf(stderr, "REPORT kind=%u text=%s file=%s line=%u\n", report.GetKind(),
                 report.GetText() ? report.GetText() : "", report.GetFile() ? report.GetFile() : "",
                 report.GetLine());
    std::fflush(stderr);
    return 0;
}

int main(int argc, char** argv) {
    ErrorStartup();
    ErrorSetHandler(TestReportHandler, 0, 0);
    testing::InitGoogleTest(&argc, argv);
    testing::GTEST_FLAG(death_test_style) = "threadsafe";
    return RUN_ALL_TESTS();
}
