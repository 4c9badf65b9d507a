// The package store and the `package` module, driven through the real
// program with start scripts: packages made by scripts, read back by an
// independent reader (Python's olefile), scripts run out of a package, the
// disk fallback, and the appended four-line start script of a shipped demo.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "Support/TestSupport.h"

namespace {

void WriteAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string PackageShell(const std::string& command, int* code) { return TestShell(command, code); }

class PackageTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zx-package-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        int code;
        PackageShell("rm -rf '" + m_dir + "'", &code);
    }
    // Runs a start script in the test folder; returns its output.
    // Each ends the event-driven run it started.
    std::string Run(const std::string& text, int* code, const std::string& name = "start.py") {
        WriteAll(m_dir + "/" + name, text + "import event\nevent.shutdown()\n");
        // Without a display, whatever another test of this program set DISPLAY to.
        return PackageShell("cd '" + m_dir + "' && env -u DISPLAY timeout 60 '" ZX_PROGRAM_PATH "' " + name, code);
    }
    std::string m_dir;
};

TEST_F(PackageTest, ScriptsBuildAPackageThatAnIndependentReaderReads) {
    mkdir((m_dir + "/data").c_str(), 0755);
    mkdir((m_dir + "/data/tex").c_str(), 0755);
    WriteAll(m_dir + "/data/tex/a.png", "first a");
    WriteAll(m_dir + "/other_a.png", "second a");
    WriteAll(m_dir + "/x!y.png", "bang");
    WriteAll(m_dir + "/empty.bin", "");
    WriteAll(m_dir + "/caf\xc3\xa9.txt", "accent");
    int code = -1;
    std::string out = Run(
        "import package\n"
        "print('opened at start', package.opened())\n"
        "package.close()\n"
        "print('create', package.create('pack.trevk'))\n"
        "print('create again', package.create('other.trevk'))\n"
        "print('opened', package.opened())\n"
        "print(package.addFile('data/tex/a.png'), package.addFile('x!y.png'), package.addFile('empty.bin'),\n"
        "      package.addFile('caf\\u00e9.txt'), package.addFile('missing.png'))\n"
        "import os\n"
        "os.rename('other_a.png', 'a.png')\n"
        "print('replace', package.addFile('a.png'), package.addFile('a.png'))\n"
        "package.close()\n"
        "print('closed', package.opened())\n",
        &code);
    ASSERT_EQ(code, 0) << out;
    EXPECT_NE(out.find("opened at start False"), std::string::npos) << out;
    EXPECT_NE(out.find("create True"), std::string::npos) << out;
    EXPECT_NE(out.find("create again False"), std::string::npos) << out;
    EXPECT_NE(out.find("True True True True False"), std::string::npos) << out;
    EXPECT_NE(out.find("PackageAddFile - couldn't open"), std::string::npos) << out;
    EXPECT_NE(out.find("closed False"), std::string::npos) << out;
    // A file of another folder that takes an added file's name says so, once:
    // adding the same file again replaces nothing of another's.
    const std::string replaced = "PackageAddFile - 'a.png' replaces '" + m_dir + "/data/tex/a.png' as the package's 'a.png'";
    EXPECT_NE(out.find(replaced), std::string::npos) << out;
    EXPECT_EQ(out.find("replaces", out.find(replaced) + replaced.size()), std::string::npos) << out;
    EXPECT_NE(out.find("replace True True"), std::string::npos) << out;

    PackageShell("/usr/bin/python3 -c 'import olefile'", &code);
    if (code != 0)
        GTEST_SKIP() << "python3-olefile is not installed for /usr/bin/python3";
    WriteAll(m_dir + "/list.py",
             "import olefile\n"
             "ole = olefile.OleFileIO('pack.trevk')\n"
             "for e in sorted(ole.listdir()):\n"
             "    print('/'.join(e), repr(ole.openstream(e).read()))\n");
    out = PackageShell("cd '" + m_dir + "' && /usr/bin/python3 list.py", &code);
    ASSERT_EQ(code, 0) << out;
    // Folders are not kept, '!' becomes '_', the last add of a name wins.
    EXPECT_EQ(out,
              "a.png b'second a'\n"
              "caf\xc3\xa9.txt b'accent'\n"
              "empty.bin b''\n"
              "x_y.png b'bang'\n");
}

// A call that opens or loads nothing says why in one line.
TEST_F(PackageTest, OpensAndLoadsThatGiveNothingSayWhy) {
    int code = -1;
    const std::string out = Run(
        "import package\n"
        "open('plain.txt', 'w').write('no package')\n"
        "print('r', package.open('gone.trevk'), package.open('plain.txt'), package.loadXml('gone.xml'))\n"
        "package.create('p.trevk'); package.close()\n"
        "print('r', package.open('p.trevk'), package.open('p.trevk'), package.loadTexture('gone.png'),\n"
        "      package.loadMaterial('gone.zmat2', None), package.loadMesh('gone.mesh'))\n",
        &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_HAS(out, "r False False None\n");
    EXPECT_HAS(out, "r True False None None None\n");
    for (const std::string& line : {
             "package.open: '" + m_dir + "/gone.trevk' does not exist",
             "package.open: '" + m_dir + "/plain.txt' is no package file",
             std::string("package.loadXml: 'gone.xml' is not a readable file (no package is open)"),
             std::string("package.open: 'p.trevk' is not opened: a package is open already (close it first)"),
             std::string("package.loadTexture: 'gone.png' is not in the open package"),
             std::string("package.loadMaterial: 'gone.zmat2' is not in the open package"),
             std::string("package.loadMesh: 'gone.mesh' is not in the open package"),
         })
        EXPECT_HAS(out, line);
}

TEST_F(PackageTest, ScriptsRunFromThePackageWithAnyLineEnds) {
    // A script with CR LF line ends and a string literal that holds a CR,
    // and one with CR-only line ends, both stored in the package.
    WriteAll(m_dir + "/crlf.py", "value = 'one\\rtwo'\r\nprint('crlf', len(value))\r\nshared = 41\r\n");
    WriteAll(m_dir + "/cr.py", "x = 1\ry = 2\rprint('cr', x + y)\r");
    WriteAll(m_dir + "/raises.py", "print('before')\nraise ValueError('from the package')\n");
    WriteAll(m_dir + "/empty.py", "");
    int code = -1;
    std::string out = Run(
        "import package\n"
        "package.create('scripts.trevk')\n"
        "for name in ['crlf.py', 'cr.py', 'raises.py', 'empty.py']:\n"
        "    package.addFile(name)\n"
        "package.close()\n",
        &code, "make.py");
    ASSERT_EQ(code, 0) << out;
    for (const char* name : {"crlf.py", "cr.py", "raises.py", "empty.py"})
        unlink((m_dir + "/" + name).c_str());
    out = Run(
        "import package\n"
        "print('open', package.open('scripts.trevk'))\n"
        "print(package.runScript('crlf.py'))\n"
        "print('shared', shared + 1)\n"
        "package.runScript('cr.py')\n"
        "try:\n"
        "    package.runScript('raises.py')\n"
        "except ValueError as e:\n"
        "    print('raised', e)\n"
        "print('empty', package.runScript('empty.py'))\n"
        "print('missing', package.runScript('nothing.py'))\n",
        &code);
    ASSERT_EQ(code, 0) << out;
    EXPECT_NE(out.find("open True"), std::string::npos) << out;
    EXPECT_NE(out.find("crlf 7\nNone"), std::string::npos) << out;  // the CR inside the literal stays
    EXPECT_NE(out.find("shared 42"), std::string::npos) << out;   // its names are the start script's
    EXPECT_NE(out.find("cr 3"), std::string::npos) << out;
    // The package script's error reaches the caller as its own.
    EXPECT_NE(out.find("before\nraised from the package"), std::string::npos) << out;
    EXPECT_NE(out.find("empty None"), std::string::npos) << out;
    EXPECT_NE(out.find("missing None"), std::string::npos) << out;
    // A name the package does not hold says so in the log.
    EXPECT_NE(out.find("package.runScript: 'nothing.py' is not in the open package"), std::string::npos) << out;

    // Uncaught, it ends the run as a script error: the traceback names the
    // package script's line, exit code 2, and nothing after it runs.
    out = Run(
        "import package\n"
        "package.open('scripts.trevk')\n"
        "package.runScript('raises.py')\n"
        "print('went on')\n",
        &code);
    EXPECT_EQ(code, 2) << out;
    EXPECT_NE(out.find("File \"raises.py\", line 2"), std::string::npos) << out;
    EXPECT_NE(out.find("ValueError: from the package"), std::string::npos) << out;
    EXPECT_EQ(out.find("went on"), std::string::npos) << out;
}

TEST_F(PackageTest, WithNoPackageOpenFilesComeFromDiskAndWithOneOpenOnlyFromIt) {
    WriteAll(m_dir + "/loose.py", "print('loose file ran')\n");
    int code = -1;
    std::string out = Run(
        "import package\n"
        "package.runScript('loose.py')\n"
        "package.create('p.trevk')\n"
        "package.close()\n"
        "package.open('p.trevk')\n"
        "package.runScript('loose.py')\n"
        "print('done')\n",
        &code);
    ASSERT_EQ(code, 0) << out;
    // Run once from disk; not at all while the (empty) package is open, which
    // the log reports.
    EXPECT_EQ(out, "loose file ran\npackage.runScript: 'loose.py' is not in the open package\ndone\n");
}

TEST_F(PackageTest, AShippedProgramRunsTheDemoFromItsPackageOrFromLooseFiles) {
    WriteAll(m_dir + "/Demo06.py",
             "import core, event\nprint('demo runs', core.float3(1, 2, 3).y)\nevent.shutdown()\n");
    int code = -1;
    std::string out = Run(
        "import package\n"
        "package.create('q-3131.trevk')\n"
        "package.addFile('Demo06.py')\n"
        "package.close()\n",
        &code, "make.py");
    ASSERT_EQ(code, 0) << out;
    // The program with the four-line start script appended (CR LF line ends).
    std::string program = m_dir + "/demo";
    WriteAll(program, TestReadFile(ZX_PROGRAM_PATH) +
                          "from core import *\r\nimport package\r\npackage.open(\"q-3131.trevk\")\r\n"
                          "package.runScript(\"Demo06.py\")\r\n");
    chmod(program.c_str(), 0755);
    // From the package: the loose file is gone.
    rename((m_dir + "/Demo06.py").c_str(), (m_dir + "/Demo06.py.away").c_str());
    out = PackageShell("cd '" + m_dir + "' && timeout 60 ./demo", &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("demo runs 2.0"), std::string::npos) << out;
    // Without the package: the same script runs from the loose file.
    rename((m_dir + "/Demo06.py.away").c_str(), (m_dir + "/Demo06.py").c_str());
    unlink((m_dir + "/q-3131.trevk").c_str());
    out = PackageShell("cd '" + m_dir + "' && timeout 60 ./demo", &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("demo runs 2.0"), std::string::npos) << out;
}

}  // namespace

// The loaders read through the package store: from the disk while no package
// is open, from the package while one is (a file only on disk is then not
// found), each handed to its module's decoder; what does not decode is None.
TEST_F(PackageTest, LoadersMakeTexturesMaterialsAndDocumentsFromThePackage) {
    int code = -1;
    const std::string out = Run(
        "import package, gr, image, os\n"
        "img = image.create(gr.FORMAT_ARGB_8888, 8, 4)\n"
        "img.setPixel(1, 2, 0xFF123456)\n"
        "gr.Texture(img).save('t.png')\n"
        "open('m.fx', 'w').write('float4 ps() : COLOR { return float4(1, 0, 0, 1); }\\n'\n"
        "    'technique medium_base < > { pass p0 < bool AutoGenVS = true; > { PixelShader = compile ps_2_0 ps(); } }\\n')\n"
        "gr.Material('m.fx', None)\n"
        "open('doc.xml', 'w').write('<root a=\"1\"><child/></root>')\n"
        "print('from disk', type(package.loadTexture('t.png')).__name__)\n"
        "package.create('p.trevk')\n"
        "print('added', package.addFile('t.png'), package.addFile('m.zmat2'), package.addFile('doc.xml'))\n"
        "package.close()\n"
        "os.rename('t.png', 'only_on_disk.png')\n"
        "for name in ('m.zmat2', 'doc.xml'):\n    os.remove(name)\n"
        "print('open', package.open('p.trevk'))\n"
        "t = package.loadTexture('t.png')\n"
        "print('texture', type(t).__name__)\n"
        "print('material', type(package.loadMaterial('m.zmat2', (t,), gr.MATERIAL_DISABLE_HAZE)).__name__,\n"
        "      type(package.loadMaterial('m.zmat2', None)).__name__)\n"
        "x = package.loadXml('doc.xml')\n"
        "print('xml', type(x).__name__)\n"
        "print('missing', package.loadTexture('nope.png'), package.loadMaterial('nope.zmat2', None),\n"
        "      package.loadTextureCube('nope.dds'), package.loadXml('nope.xml'))\n"
        "print('disk only', package.loadTexture('only_on_disk.png'))\n"
        "print('undecodable', package.loadTexture('doc.xml'), package.loadTextureCube('t.png'))\n"
        "try:\n    package.loadMaterial('m.zmat2', 5)\nexcept TypeError as e:\n    print('refused', e)\n"
        "package.close()\n",
        &code);
    ASSERT_EQ(code, 0) << out;
    EXPECT_NE(out.find("from disk Texture"), std::string::npos) << out;
    EXPECT_NE(out.find("added True True True"), std::string::npos) << out;
    EXPECT_NE(out.find("open True"), std::string::npos) << out;
    EXPECT_NE(out.find("texture Texture"), std::string::npos) << out;
    EXPECT_NE(out.find("material Material Material"), std::string::npos) << out;
    EXPECT_NE(out.find("xml XmlNode"), std::string::npos) << out;
    EXPECT_NE(out.find("missing None None None None"), std::string::npos) << out;
    EXPECT_NE(out.find("disk only None"), std::string::npos) << out;
    EXPECT_NE(out.find("undecodable None None"), std::string::npos) << out;
    EXPECT_NE(out.find("refused Material expected a tuple of gr.Texture, a gr.Texture or None, not int."),
              std::string::npos)
        << out;
}
