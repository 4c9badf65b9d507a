// The `video` module driven by start scripts through the real program:
// frames captured into an AVI file, refused sizes and misuse as exceptions.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Support/TestSupport.h"

namespace {

u_int32_t Le32(const std::string& bytes, size_t at) {
    u_int32_t v = 0;
    for (size_t i = 0; i < 4 && at + i < bytes.size(); ++i)
        v |= u_int32_t(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return v;
}

}  // namespace

TEST(VideoModule, ScriptCapturesFramesIntoAnAvi) {
    char tmpl[] = "/tmp/zx-video-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::ofstream(dir + "/start.py") << "import video, event, gr, image\n"
                                        "w = video.AviWriter()\n"
                                        "print('type', type(w).__name__, video.AviWriter.__module__)\n"
                                        "print('big', w.begin('big.avi', 30.0, 65536, 65536))\n"
                                        "print('long', w.begin('n' * 300 + '.avi', 30.0, 4, 2))\n"
                                        "print('begin', w.begin('shot.avi', 25.0, 4, 2))\n"
                                        "for i in range(3):\n"
                                        "    frame = image.create(gr.FORMAT_ARGB_8888, 4, 2)\n"
                                        "    for y in range(2):\n"
                                        "        for x in range(4):\n"
                                        "            frame.setPixel(x, y, 0xff000000 | i * 0x010101)\n"
                                        "    print('frame', i, w.writeFrame(frame))\n"
                                        "for bad in (bytes(32), 5):\n"
                                        "    try:\n"
                                        "        w.writeFrame(bad)\n"
                                        "    except TypeError as e:\n"
                                        "        print('not an image', type(e).__name__, e)\n"
                                        "for bad in (image.create(gr.FORMAT_XRGB_8888, 4, 2), image.Image()):\n"
                                        "    try:\n"
                                        "        w.writeFrame(bad)\n"
                                        "    except ValueError as e:\n"
                                        "        print('format', type(e).__name__)\n"
                                        "print('end', w.end())\n"
                                        "print('after end', w.writeFrame(image.create(gr.FORMAT_ARGB_8888, 4, 2)), "
                                        "w.end())\n"
                                        "event.shutdown()\n";
    int code = -1;
    std::string out = TestShell("cd '" + dir + "' && timeout 60 '" ZX_PROGRAM_PATH "' start.py", &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("type AviWriter video"), std::string::npos) << out;
    EXPECT_NE(out.find("big False"), std::string::npos) << out;
    // A name longer than the writer takes is refused with a reason, not cut.
    EXPECT_NE(out.find("long False"), std::string::npos) << out;
    EXPECT_NE(out.find("AviWriter.begin: the file name is longer than 259 bytes"), std::string::npos) << out;
    EXPECT_NE(out.find("begin True"), std::string::npos) << out;
    for (const char* line : {"frame 0 True", "frame 1 True", "frame 2 True", "end True", "after end False False"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_NE(out.find("not an image TypeError writeFrame expected an image.Image."), std::string::npos) << out;
    size_t refused = 0;  // another format and an empty image
    for (size_t at = out.find("format ValueError"); at != std::string::npos; at = out.find("format ValueError", at + 1))
        ++refused;
    EXPECT_EQ(refused, 2u) << out;
    std::string avi = TestReadFile(dir + "/shot.01.avi");
    ASSERT_GT(avi.size(), 200u);
    EXPECT_EQ(avi.substr(0, 4), "RIFF");
    EXPECT_EQ(Le32(avi, 48), 3u);  // frames in the main header
    EXPECT_EQ(Le32(avi, 64), 4u);
    EXPECT_EQ(Le32(avi, 68), 2u);
    // Frame 2: 24 bytes of 2 (alpha dropped).
    EXPECT_NE(avi.find(std::string("00db\x18\0\0\0", 8) + std::string(24, '\2')), std::string::npos);
    TestShell("rm -rf '" + dir + "'", &code);
}

// A capture that fills the disk (a file-size limit on the program): the
// frames that do not fit give False with a log line each, end() gives False,
// and the take, not whole, is not put in place: no file of it is left (an
// older take of the name would stay as it was).
TEST(VideoModule, AFullDiskIsReportedAndLeavesNoCutTake) {
    char tmpl[] = "/tmp/zx-video-full-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::ofstream(dir + "/start.py") << "import video, event, gr, image\n"
                                        "w = video.AviWriter()\n"
                                        "print('begin', w.begin('full.avi', 25.0, 64, 48))\n"
                                        "frame = image.create(gr.FORMAT_ARGB_8888, 64, 48)\n"
                                        "print('frames', [w.writeFrame(frame) for i in range(6)])\n"
                                        "print('end', w.end())\n"
                                        "event.shutdown()\n";
    int code = -1;
    // 30 KiB: the header and three frames of 9224 bytes, then the index.
    std::string out = TestShell("cd '" + dir + "' && trap '' XFSZ && timeout 60 prlimit --fsize=30720 '" ZX_PROGRAM_PATH
                                "' start.py 2>&1", &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("begin True"), std::string::npos) << out;
    EXPECT_NE(out.find("frames [True, True, True, False, False, False]"), std::string::npos) << out;
    EXPECT_NE(out.find("end False"), std::string::npos) << out;
    for (int f = 4; f <= 6; ++f)
        EXPECT_NE(out.find("frame " + std::to_string(f) + " of the take could not be written to 'full.01.avi'"),
                  std::string::npos)
            << out;
    EXPECT_EQ(TestShell("ls -A '" + dir + "'", &code), "start.py\n");
    TestShell("rm -rf '" + dir + "'", &code);
}

TEST(VideoModule, CaptureExampleFollowsTheMusic) {
    std::string root = __FILE__;  // the repository root: three folders above this file
    for (int i = 0; i < 3; ++i)
        root = root.substr(0, root.rfind('/'));
    int code = -1;
    std::string out = TestShell("timeout 60 '" ZX_PROGRAM_PATH "' '" + root + "/examples/capture.py'", &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("music time 0.40"), std::string::npos) << out;
    EXPECT_NE(out.find("peak bin 10"), std::string::npos) << out;
    size_t at = out.find("folder ");
    ASSERT_NE(at, std::string::npos) << out;
    std::string folder = out.substr(at + 7, out.find('\n', at) - at - 7);
    std::string avi = TestReadFile(folder + "/capture.01.avi");
    EXPECT_EQ(Le32(avi, 48), 10u);  // ten frames
    EXPECT_EQ(Le32(avi, 64), 64u);
    EXPECT_EQ(Le32(avi, 68), 32u);
    TestShell("rm -rf '" + folder + "'", &code);
}

// begin onto a pipe, a link to one, a folder or a place that cannot be
// written returns False at once with a line naming the file, and leaves the
// pipe a pipe (a pipe once blocked the run until a signal).
TEST(VideoModule, BeginOntoNoRegularFileIsRefusedWithALine) {
    char tmpl[] = "/tmp/zx-video-fifo-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_EQ(mkfifo((dir + "/fifo.01.avi").c_str(), 0644), 0);
    ASSERT_EQ(symlink("fifo.01.avi", (dir + "/link.01.avi").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/folder.01.avi").c_str(), 0755), 0);
    std::ofstream(dir + "/start.py") << "import video, event\n"
                                        "for name in ('fifo.avi', 'link.avi', 'folder.avi', '/proc/zx-capture.avi'):\n"
                                        "    print('begin', name, video.AviWriter().begin(name, 25.0, 4, 2), flush=True)\n"
                                        "event.shutdown()\n";
    int code = -1;
    const std::string out = TestShell("cd '" + dir + "' && env -u DISPLAY timeout 120 '" ZX_PROGRAM_PATH "' start.py",
                                      &code);
    EXPECT_EQ(code, 0) << out;
    for (const char* line : {"begin fifo.avi False", "begin link.avi False", "begin folder.avi False",
                             "begin /proc/zx-capture.avi False", "fifo.01.avi': it is not a regular file",
                             "folder.01.avi': Is a directory", "Cannot save '/proc/zx-capture.01.avi'"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    struct stat st;
    ASSERT_EQ(lstat((dir + "/fifo.01.avi").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    TestShell("rm -rf '" + dir + "'", &code);
}
