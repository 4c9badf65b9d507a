// Saves whose file opens but whose writing then fails (a file-size limit on
// the program stands in for a full disk): each saver a script calls returns
// False and logs a line that says the file did open, beside the line of a
// file that could not be opened; an older file stays as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "Support/TestSupport.h"

namespace {

struct SaveFailureCase {
    const char* saver;
    const char* code;     // Python lines that make `result`, in the run's folder
    const char* file;     // the file the saver writes
    const char* logLine;  // what the log says of it
};

// Each case writes well over the limit; `keep.*` files hold an older save.
const SaveFailureCase kSaveFailureCases[] = {
    {"xml", "doc = xml.XmlNode('root')\n"
            "for i in range(200):\n"
            "    doc.childCreate('child').attributeSet('value', 'x' * 20)\n"
            "result = doc.save('keep.xml')\n",
     "keep.xml", "keep.xml' did open for writing; the save failed after that"},
    {"image", "img = image.create(gr.FORMAT_ARGB_8888, 64, 64)\n"
              "result = img.save('keep.dds')\n",
     "keep.dds", "keep.dds' did open for writing; the save failed after that"},
    {"image as tga", "img = image.create(gr.FORMAT_ARGB_8888, 64, 64)\n"
                     "for i in range(4096):\n"
                     "    img.setPixel(i % 64, i // 64, random.randrange(1 << 32))\n"
                     "result = img.save('keep.tga')\n",
     "keep.tga", "keep.tga' did open for writing; the save failed after that"},
    {"mesh", "m = mesh.Mesh()\n"
             "m.set(list(range(300)), [(random.random(), random.random(), random.random()) for i in range(300)])\n"
             "result = m.save('keep.mesh')\n",
     "keep.mesh", "keep.mesh' did open for writing; the save failed after that"},
    {"voxel", "v = voxel.Voxel(16, 16, 16)\n"
              "for i in range(2000):\n"
              "    v.set(random.randrange(16), random.randrange(16), random.randrange(16), random.randrange(256))\n"
              "result = v.save('keep.voxel')\n",
     "keep.voxel", "keep.voxel' did open for writing; the save failed after that"},
    {"package", "result = package.create('keep.trevk')\n"
                "package.close()\n",
     "keep.trevk", "keep.trevk' did open for writing; the save failed after that"},
    {"texture", "d = gr.Device()\n"
                "d.setMetric(gr.METRIC_SIZE_X, 64)\n"
                "d.setMetric(gr.METRIC_SIZE_Y, 64)\n"
                "d.setMode(gr.MODE_WINDOWED)\n"
                "assert d.validate()\n"
                "result = gr.createRenderTarget(64, 64, gr.FORMAT_ARGB_8888).save('keeptex.dds')\n",
     "keeptex.dds", "keeptex.dds' did open for writing; the save failed after that"},
    {"video frame", "w = video.AviWriter()\n"
                    "assert w.begin('cap.avi', 25.0, 64, 48)\n"
                    "result = w.writeFrame(image.create(gr.FORMAT_ARGB_8888, 64, 48))\n"
                    "w.end()\n",
     "", "could not be written to 'cap.01.avi'"},
};

// A fresh folder for one test's run of the program, removed with it.
struct SaveFailureFolder {
    std::string dir;
    SaveFailureFolder() {
        char tmpl[] = "/tmp/zx-save-failure-XXXXXX";
        if (mkdtemp(tmpl))
            dir = tmpl;
    }
    ~SaveFailureFolder() {
        int code = -1;
        if (!dir.empty())
            TestShell("rm -rf '" + dir + "'", &code);
    }
    // Runs `script` as start.py in the folder, without a display; with a
    // file-size limit of `limit` bytes when not 0. Output and exit code.
    std::string Run(const std::string& script, int limit, int* code) const {
        std::ofstream(dir + "/start.py") << script;
        const std::string prlimit = limit ? "prlimit --fsize=" + std::to_string(limit) + " " : "";
        return TestShell("cd '" + dir + "' && trap '' XFSZ && env -u DISPLAY timeout 120 " + prlimit + "'" +
                             ZX_PROGRAM_PATH + "' start.py 2>&1",
                         code);
    }
};

}  // namespace

TEST(SaveFailure, ASaveThatFailsAfterItsFileOpenedSaysSoAndReturnsFalse) {
    const SaveFailureFolder folder;
    ASSERT_FALSE(folder.dir.empty());
    const std::string& dir = folder.dir;
    // The same pseudo-random content every run.
    std::string script = "import random as _random, xml, image, gr, mesh, voxel, video, package, event\n"
                         "random = _random.Random(5)\n";
    for (const SaveFailureCase& c : kSaveFailureCases) {
        if (c.file[0])
            std::ofstream(dir + "/" + c.file) << "older save";
        script += "try:\n    result = 'no result'\n";
        std::string code = c.code;
        for (size_t at = 0; at < code.size(); at = code.find('\n', at) + 1)
            script.insert(script.size(), "    " + code.substr(at, code.find('\n', at) + 1 - at));
        script += "except Exception as e:\n    result = repr(e)\n";
        script += "print('result', '" + std::string(c.saver) + "', result, flush=True)\n";
    }
    script += "event.shutdown()\n";
    int code = -1;
    // 1 KiB: each save opens its file and fails at its first write.
    const std::string out = folder.Run(script, 1024, &code);
    EXPECT_EQ(code, 0) << out;
    for (const SaveFailureCase& c : kSaveFailureCases) {
        EXPECT_NE(out.find("result " + std::string(c.saver) + " False\n"), std::string::npos) << c.saver << "\n"
                                                                                               << out;
        EXPECT_NE(out.find(c.logLine), std::string::npos) << c.saver << "\n" << out;
        // Said once: the reason, then one line that the file is left as it
        // was (not one per layer).
        EXPECT_EQ(out.find(c.logLine), out.rfind(c.logLine)) << c.saver << "\n" << out;
        if (c.file[0]) {
            // The lines of this saver: from the previous result line to its own.
            const size_t end = out.find("result " + std::string(c.saver) + " ");
            ASSERT_NE(end, std::string::npos) << c.saver;
            const size_t previous = end ? out.rfind("result ", end - 1) : std::string::npos;
            const size_t begin = previous == std::string::npos ? 0 : previous;
            const std::string own = out.substr(begin, end - begin);
            size_t kept = 0;
            for (size_t at = own.find("left as it was"); at != std::string::npos;
                 at = own.find("left as it was", at + 1))
                ++kept;
            EXPECT_EQ(kept, 1u) << c.saver << "\n" << own;
            EXPECT_EQ(TestReadFile(dir + "/" + c.file), "older save") << c.saver;
        }
    }
    // A file that did open is not also said not to have opened.
    EXPECT_EQ(out.find("Couldn't not open"), std::string::npos) << out;
}

// Saves made of several steps that fail part-way (a file-size limit of 64 KiB
// stands in for a nearly full disk): a package whose addFile could not be
// written, and an AVI take whose later frames could not be, leave the older
// file as it was at close and end; each lost frame's line names its own
// frame.
TEST(SaveFailure, ASaveThatFailsPartWayLeavesTheOlderFile) {
    const SaveFailureFolder folder;
    ASSERT_FALSE(folder.dir.empty());
    const std::string& dir = folder.dir;
    for (const char* older : {"keep.trevk", "take.01.avi"})
        std::ofstream(dir + "/" + older) << "older save";
    std::ofstream(dir + "/big.bin") << std::string(100000, 'b');
    std::ofstream(dir + "/small.txt") << "small";
    int code = -1;
    const std::string out = folder.Run("import package, video, image, gr, event\n"
                                       "print('create', package.create('keep.trevk'), flush=True)\n"
                                       "print('add', package.addFile('big.bin'), package.addFile('small.txt'), flush=True)\n"
                                       "package.close()\n"
                                       "w = video.AviWriter()\n"
                                       "print('begin', w.begin('take.avi', 25.0, 64, 48), flush=True)\n"
                                       "frame = image.create(gr.FORMAT_ARGB_8888, 64, 48)\n"
                                       "frames = [w.writeFrame(frame) for i in range(10)]\n"
                                       "first = frames.index(False) + 1\n"
                                       "print('lost', frames == [True] * (first - 1) + [False] * (11 - first), first,\n"
                                       "      flush=True)\n"
                                       "print('end', w.end(), flush=True)\n"
                                       "event.shutdown()\n",
                                       65536, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("create True\n"), std::string::npos) << out;
    EXPECT_NE(out.find("add False True\n"), std::string::npos) << out;
    EXPECT_NE(out.find("keep.trevk' is not whole ('big.bin' could not be written into it)"), std::string::npos)
        << out;
    EXPECT_EQ(TestReadFile(dir + "/keep.trevk"), "older save");
    EXPECT_NE(out.find("begin True\n"), std::string::npos) << out;
    EXPECT_NE(out.find("end False\n"), std::string::npos) << out;
    // The frames from the first lost one on fail, each with its own line.
    const size_t lost = out.find("lost True ");
    ASSERT_NE(lost, std::string::npos) << out;
    const int first = std::atoi(out.c_str() + lost + 10);
    ASSERT_GT(first, 1) << out;
    for (int f = first; f <= 10; ++f)
        EXPECT_NE(out.find("frame " + std::to_string(f) + " of the take could not be written"), std::string::npos)
            << f << "\n" << out;
    EXPECT_NE(out.find("(" + std::to_string(11 - first) + " of its 10 frames could not be written, the first was frame " +
                       std::to_string(first) + ")"),
              std::string::npos)
        << out;
    EXPECT_EQ(TestReadFile(dir + "/take.01.avi"), "older save");
    EXPECT_EQ(TestShell("ls -A '" + dir + "'", &code), "big.bin\nkeep.trevk\nsmall.txt\nstart.py\ntake.01.avi\n");
}

// Each failed save says why, once: a mesh or voxel name whose extension no
// writer takes, and a texture save whose file cannot be made (a texture
// with mip levels was tried again with one level, logging the same failure
// twice).
TEST(SaveFailure, EachFailedSaveSaysWhyOnce) {
    const SaveFailureFolder folder;
    ASSERT_FALSE(folder.dir.empty());
    int code = -1;
    const std::string out = folder.Run("import mesh, voxel, gr, image, event\n"
                                       "print('mesh', mesh.Mesh().save('a.xyz'), flush=True)\n"
                                       "print('voxel', voxel.Voxel(2, 2, 2).save('a.xyz'), flush=True)\n"
                                       "d = gr.Device()\n"
                                       "d.setMetric(gr.METRIC_SIZE_X, 64)\n"
                                       "d.setMetric(gr.METRIC_SIZE_Y, 64)\n"
                                       "d.setMode(gr.MODE_WINDOWED)\n"
                                       "assert d.validate()\n"
                                       "t = gr.Texture(image.create(gr.FORMAT_ARGB_8888, 64, 64))\n"
                                       "print('texture', t.save('no/such/t.dds'), flush=True)\n"
                                       "event.shutdown()\n",
                                       0, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("mesh False"), std::string::npos) << out;
    EXPECT_NE(out.find("voxel False"), std::string::npos) << out;
    EXPECT_NE(out.find("texture False"), std::string::npos) << out;
    EXPECT_NE(out.find("Couldn't write 'a.xyz': a mesh is saved as .obj, .3ds or .mesh"), std::string::npos) << out;
    EXPECT_NE(out.find("Couldn't write 'a.xyz': a voxel field is saved as a .voxel file"), std::string::npos) << out;
    const std::string reason = "Cannot save '" + folder.dir + "/no/such/t.dds': No such file or directory";
    ASSERT_NE(out.find(reason), std::string::npos) << out;
    EXPECT_EQ(out.find(reason), out.rfind(reason)) << out;
}

// Where the file cannot be opened at all, no saver says it did open.
TEST(SaveFailure, AFileThatCannotBeOpenedIsNotSaidToHaveOpened) {
    const SaveFailureFolder folder;
    ASSERT_FALSE(folder.dir.empty());
    int code = -1;
    const std::string out = folder.Run("import xml, image, gr, mesh, voxel, event\n"
                                       "print('result', xml.XmlNode('a').save('no/such/a.xml'),\n"
                                       "      image.create(gr.FORMAT_ARGB_8888, 4, 4).save('no/such/a.dds'),\n"
                                       "      voxel.Voxel(2, 2, 2).save('no/such/a.voxel'), flush=True)\n"
                                       "event.shutdown()\n",
                                       0, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("result False False False"), std::string::npos) << out;
    EXPECT_NE(out.find("Couldn't not open 'no/such/a.voxel' for writing."), std::string::npos) << out;
    EXPECT_EQ(out.find("did open for writing"), std::string::npos) << out;
}

// A capture whose file opens but whose headers cannot be written: begin
// gives False, says the file did open, and leaves no file behind.
TEST(SaveFailure, ACaptureWhoseHeadersCannotBeWrittenSaysItsFileOpened) {
    const SaveFailureFolder folder;
    ASSERT_FALSE(folder.dir.empty());
    int code = -1;
    // 100 bytes: less than the headers.
    const std::string out = folder.Run("import video, event\n"
                                       "print('begin', video.AviWriter().begin('cap.avi', 25.0, 64, 48), flush=True)\n"
                                       "event.shutdown()\n",
                                       100, &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("begin False"), std::string::npos) << out;
    EXPECT_NE(out.find("cap.01.avi' did open for writing; the save failed after that"), std::string::npos) << out;
    EXPECT_EQ(TestShell("ls '" + folder.dir + "'", &code), "start.py\n");
}

// The build's generators write their sources whole or not at all: a file
// that opens but cannot take the bytes (the last of which reach it only at
// the close) fails the step with the line that says so, and leaves nothing.
TEST(SaveFailure, TheBuildGeneratorsFailWhenTheirOutputCannotBeWritten) {
    std::string build = ZX_PROGRAM_PATH;  // <build>/App/zentorix
    build = build.substr(0, build.rfind('/'));
    build = build.substr(0, build.rfind('/'));
    std::string root = __FILE__;  // the repository root: three folders above this file
    for (int i = 0; i < 3; ++i)
        root = root.substr(0, root.rfind('/'));
    char tmpl[] = "/tmp/zx-save-tools-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string tools[][2] = {
        {build + "/Tools/zmat2c", "'" + root + "/Engine/Gr/Zmat/Materials/Untextured.fx' '" + dir + "/zmat.cpp' g_x"},
        {build + "/App/dxshaderc",
         "'" + root + "/App/Gfx/Shaders/DxVoxel.fx' '" + dir + "/dx.cpp' g_vs=VoxelVS:vs_2_0 g_ps=VoxelPS:ps_2_0"},
    };
    int code = -1;
    for (const auto& tool : tools) {
        ASSERT_EQ(access(tool[0].c_str(), X_OK), 0) << tool[0] << " is built with the program";
        // The limit lets each open its temporary file and fails its writes.
        const std::string out =
            TestShell("trap '' XFSZ && prlimit --fsize=200 '" + tool[0] + "' " + tool[1] + " 2>&1", &code);
        EXPECT_NE(code, 0) << tool[0] << "\n" << out;
        EXPECT_NE(out.find(".cpp.tmp' did open for writing; writing it failed after that"), std::string::npos)
            << tool[0] << "\n" << out;
        EXPECT_EQ(TestShell("ls '" + dir + "'", &code), "") << tool[0];
    }
    // Without the limit both write their output.
    for (const auto& tool : tools)
        EXPECT_EQ(system(("'" + tool[0] + "' " + tool[1]).c_str()), 0) << tool[0];
    EXPECT_EQ(TestShell("ls '" + dir + "'", &code), "dx.cpp\nzmat.cpp\n");
    TestShell("rm -rf '" + dir + "'", &code);
}

// A save to the standard output goes into it where it stands: the shell's
// redirected file keeps the lines printed before and after, in order, and a
// pipe carries the content the same way; a link with a saver's extension to
// /dev/stdout does for that saver what the name does.
TEST(SaveFailure, ASaveToTheStandardOutputLandsBetweenThePrintedLines) {
    const SaveFailureFolder folder;
    ASSERT_FALSE(folder.dir.empty());
    const std::string& dir = folder.dir;
    std::ofstream(dir + "/start.py") << "import sys, xml, image, gr, event\n"
                                        "doc = xml.XmlNode('root')\n"
                                        "doc.childCreate('child').attributeSet('value', 'x')\n"
                                        "img = image.create(gr.FORMAT_ARGB_8888, 4, 4)\n"
                                        "assert doc.save('ref.xml') and img.save('ref.tga')\n"
                                        "print('before')\n"
                                        "print('xml', doc.save('/dev/stdout'), file=sys.stderr)\n"
                                        "print('between')\n"
                                        "print('image', img.save('shot.tga'), file=sys.stderr)\n"
                                        "print('after')\n"
                                        "event.shutdown()\n";
    ASSERT_EQ(symlink("/dev/stdout", (dir + "/shot.tga").c_str()), 0);
    const std::string run = "cd '" + dir + "' && (env -u DISPLAY timeout 120 '" + ZX_PROGRAM_PATH + "' start.py";
    const char* ways[][2] = {{"redirected", " > out.txt 2> err.txt)"}, {"piped", " 2> err.txt | cat > out.txt)"}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way[0]);
        int code = -1;
        TestShell(run + way[1], &code);
        EXPECT_EQ(code, 0);
        const std::string err = TestReadFile(dir + "/err.txt");
        EXPECT_NE(err.find("xml True\nimage True\n"), std::string::npos) << err;
        const std::string expected = "before\n" + TestReadFile(dir + "/ref.xml") + "between\n" +
                                     TestReadFile(dir + "/ref.tga") + "after\n";
        EXPECT_TRUE(TestReadFile(dir + "/out.txt") == expected) << TestReadFile(dir + "/out.txt").size() << " bytes, "
                                                                << expected.size() << " expected\n"
                                                                << err;
        struct stat st;
        EXPECT_EQ(lstat((dir + "/shot.tga").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
}
