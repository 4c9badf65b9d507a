// An open resolves the path once: the canonical name on disk is opened as it
// stands, even where it is not UTF-8 and so has no exact engine spelling.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "Core/Common/FileSync.h"
#include "Support/TestSupport.h"

void TestPlatformStart();

namespace {

std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A folder whose name holds the byte 0xFF (not UTF-8), reached through a
// symbolic link with an ASCII name. The resolved name turns the byte into
// U+FFFD; converting that back would name a folder that does not exist.
TEST(FileOpenPath, ResolvedNameThatIsNotUtf8IsOpenedAsItStands) {
    TestPlatformStart();
    FileAsyncStartup();
    char tmpl[] = "/tmp/zx-openpath-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string odd = dir + "/odd\xff";
    ASSERT_EQ(mkdir(odd.c_str(), 0777), 0);
    FILE* f = std::fopen((odd + "/data.txt").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("inside", f);
    std::fclose(f);
    ASSERT_EQ(symlink(odd.c_str(), (dir + "/link").c_str()), 0);

    const std::u16string path = U16(dir + "/link/data.txt");
    IFile* file = nullptr;
    int error = -1;
    ASSERT_TRUE(FileSyncOpen(path.c_str(), FILE_OPEN_READ, FILE_OPEN_EXISTING, &file, &error));
    EXPECT_EQ(error, int(FILE_ERROR_NONE));
    u32 bytes = 0;
    const char* data = static_cast<const char*>(file->Lock(&bytes));
    EXPECT_EQ(std::string(data, bytes), "inside");
    file->Unlock(data);
    file->Release();

    // The object lives on until its background read is done.
    TestWaitUntil([] { return FileSyncGetOpenCount() == 0; });
    EXPECT_EQ(FileSyncGetOpenCount(), 0u);
    EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
}

}  // namespace
