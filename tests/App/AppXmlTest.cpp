// The xml module in the real program: start scripts build, save, read,
// change and save documents; misuse raises exceptions that scripts catch,
// and an uncaught one ends the run as a script error. Saves from scripts
// (xml, image, package) are complete when the call returns, and a failed
// one leaves the old file.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "Support/TestSupport.h"

namespace {

class AppXmlTest : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zx-appxml-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override { (void)!std::system(("rm -rf '" + m_dir + "'").c_str()); }

    static std::string Slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Runs the program on the script in the test folder; the exit code, or
    // -1 when it did not end within a minute.
    int Run(const std::string& script) {
        std::ofstream(m_dir + "/start.py", std::ios::binary) << script;
        std::string command = "cd '" + m_dir + "' && env -u DISPLAY timeout -s KILL 60 '" ZX_PROGRAM_PATH "' start.py >'" +
                              m_dir + "/out' 2>'" + m_dir + "/err' </dev/null";
        int status = std::system(command.c_str());
        m_out = Slurp(m_dir + "/out");
        m_err = Slurp(m_dir + "/err");
        if (!WIFEXITED(status) || WEXITSTATUS(status) == 137)
            return -1;
        return WEXITSTATUS(status);
    }

    std::string m_dir, m_out, m_err;
};

// Saves from scripts: xml.save, image.save and the package writer return
// once the file is written (a script reads it at once), report a failed
// write with False and a logged reason, and a failed save (a folder in the
// way, a missing folder, a full disk) leaves the file that was there as it
// was; the run goes on and ends normally.
class AppSaveTest : public AppXmlTest {};

TEST_F(AppXmlTest, ScriptsBuildReadChangeAndSaveDocuments) {
    int code = Run(
        "import xml, event, sys\n"
        "assert sys.modules['xml'] is xml and xml.__name__ == 'xml'\n"
        "doc = xml.XmlNode('settings')\n"
        "doc.attributeSet('version', '2')\n"
        "win = doc.childCreate('window')\n"
        "win.attributeSet('title', 'Caf\\u00e9 \\u2603 %s')\n"
        "for name in ('a', 'b', 'c'):\n"
        "    doc.childCreate('item').textSet(name + ' & <more>')\n"
        "print('saved', doc.save('s\\u00e9ttings.xml'))\n"
        "back = xml.load('s\\u00e9ttings.xml')\n"
        "print('loaded', back.nameGet(), back.childCount(), back.child('window').attributeGet('title'))\n"
        "back.child(1).textSet('changed')\n"
        "back.child('window').attributeSet('title', 'new')\n"
        "back.childCreate('extra').attributeSet('k', 'v')\n"
        "print('saved again', back.save('second.xml'))\n"
        "again = xml.load('second.xml')\n"
        "print('items', [again.child(i).textGet() for i in range(1, 4)])\n"
        "print('extra', again.child('extra').attributeGet('k'), again.child(9))\n"
        "event.shutdown()\n");
    EXPECT_EQ(code, 0) << m_err;
    EXPECT_EQ(m_out,
              "saved True\n"
              "loaded settings 4 Caf\xC3\xA9 \xE2\x98\x83 %s\n"
              "saved again True\n"
              "items ['changed', 'b & <more>', 'c & <more>']\n"
              "extra v None\n");
    EXPECT_EQ(Slurp(m_dir + "/second.xml"),
              "<settings version=\"2\">\n"
              "    <window title=\"new\"/>\n"
              "    <item>changed</item>\n"
              "    <item>b &amp; &lt;more&gt;</item>\n"
              "    <item>c &amp; &lt;more&gt;</item>\n"
              "    <extra k=\"v\"/>\n"
              "</settings>\n");
}

TEST_F(AppXmlTest, BadDocumentsAndMisuse) {
    int code = Run(
        "import xml, event\n"
        "open('bad.xml', 'w').write('<a>\\n<b>\\n</c>\\n</a>\\n')\n"
        "print('bad', xml.load('bad.xml'))\n"
        "print('missing', xml.load('missing.xml'))\n"
        "for call in (lambda: xml.XmlNode(), lambda: xml.XmlNode('a').child([]),\n"
        "             lambda: xml.XmlNode('a').attributeSet('k', None), lambda: xml.load(b'x')):\n"
        "    try:\n"
        "        call()\n"
        "    except TypeError:\n"
        "        print('TypeError')\n"
        "view = xml.XmlNode('owner').childCreate('kept')\n"
        "print('view', view.nameGet())\n"
        "xml.XmlNode('a').child(2.0)\n"
        "print('not reached')\n");
    EXPECT_EQ(code, 2) << m_err;
    EXPECT_EQ(m_out, "bad None\nmissing None\nTypeError\nTypeError\nTypeError\nTypeError\nview kept\n");
    EXPECT_NE(m_err.find("Xml: bad.xml(3) : parse error"), std::string::npos) << m_err;
    EXPECT_NE(m_err.find("TypeError: child expected an index or a name, not float"), std::string::npos) << m_err;
}

// The engine's module keeps the name "xml" and the standard library's xml
// packages (and what builds on them) still import through it.
TEST_F(AppXmlTest, StandardXmlPackagesImportBesideTheEngineModule) {
    int code = Run(
        "import xml, sys\n"
        "import xml.etree.ElementTree as ET\n"
        "import xml.dom.minidom, xml.sax.saxutils, plistlib, xmlrpc.client\n"
        "assert sys.modules['xml'] is xml and hasattr(xml, 'XmlNode')\n"
        "root = ET.fromstring('<a><b k=\"v\"/></a>')\n"
        "print('etree', root.find('b').get('k'))\n"
        "print('minidom', xml.dom.minidom.parseString('<r><c/></r>').documentElement.firstChild.tagName)\n"
        "print('plist', plistlib.loads(plistlib.dumps({'n': 3}))['n'])\n"
        "print('xmlrpc', xmlrpc.client.loads(xmlrpc.client.dumps((7,)))[0][0])\n"
        "ET.ElementTree(root).write('e.xml')\n"
        "doc = xml.load('e.xml')\n"
        "print('engine', doc.nameGet(), doc.child(0).attributeGet('k'))\n"
        "import event\n"
        "event.shutdown()\n");
    EXPECT_EQ(code, 0) << m_err;
    EXPECT_EQ(m_out, "etree v\nminidom c\nplist 3\nxmlrpc 7\nengine a v\n") << m_err;
}

}  // namespace

TEST_F(AppSaveTest, SavedFilesAreCompleteWhenTheCallReturns) {
    int code = Run(
        "import xml, image, package, event, os\n"
        "doc = xml.XmlNode('doc')\n"
        "for i in range(2000):\n"
        "    doc.childCreate('item').attributeSet('n', str(i))\n"
        "print('xml', doc.save('d.xml'), len(open('d.xml', 'rb').read()))\n"
        "print('image', image.create(2, 40, 30).save('i.raw'), len(open('i.raw', 'rb').read()))\n"
        "open('a.bin', 'wb').write(b'abc' * 1000)\n"
        "print('package', package.create('p.pkg'), package.addFile('a.bin'))\n"
        "package.close()\n"
        "print('package size', os.path.getsize('p.pkg') > 3000)\n"
        "print('left', sorted(os.listdir('.')))\n"
        "event.shutdown()\n");
    EXPECT_EQ(code, 0) << m_err;
    std::string xml = Slurp(m_dir + "/d.xml");
    EXPECT_EQ(m_out, "xml True " + std::to_string(xml.size()) +
                         "\n"
                         "image True 4800\n"
                         "package True True\n"
                         "package size True\n"
                         "left ['a.bin', 'd.xml', 'err', 'i.raw', 'out', 'p.pkg', 'start.py']\n");
    EXPECT_GT(xml.size(), 2000u * 10);
}

TEST_F(AppSaveTest, FailedSavesSayFalseAndLeaveTheOldFile) {
    ASSERT_EQ(mkdir((m_dir + "/folder.xml").c_str(), 0755), 0);
    int code = Run(
        "import xml, package, event, os\n"
        "doc = xml.XmlNode('doc')\n"
        "print(doc.save('missing/d.xml'), doc.save('folder.xml'))\n"
        "print(package.create('missing/p.pkg'), package.opened())\n"
        "print(package.create('n' * 300 + '.pkg'), package.opened())\n"
        "event.shutdown()\n");
    EXPECT_EQ(code, 0) << m_err;
    EXPECT_EQ(m_out, "False False\nFalse False\nFalse False\n");
    EXPECT_NE(m_err.find("package.create: the file name is longer than 259 characters"), std::string::npos) << m_err;
    EXPECT_NE(m_err.find("d.xml': No such file or directory"), std::string::npos) << m_err;
    EXPECT_NE(m_err.find("folder.xml': Is a directory"), std::string::npos) << m_err;
    EXPECT_NE(m_err.find("p.pkg': No such file or directory"), std::string::npos) << m_err;
}

// On a full disk every save fails, says so, and the files saved before stay
// whole (a created package replaces the old one only at close); the run ends
// normally (a full disk once ended the process).
TEST_F(AppSaveTest, AFullDiskKeepsWhatWasSaved) {
    std::string disk = m_dir + "/disk";
    ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    CTestTmpfs tmpfs(disk, "2m");
    if (!tmpfs.Mounted())
        GTEST_SKIP() << "no tmpfs can be mounted here";
    int code = Run(
        "import xml, image, package, event, os\n"
        "os.chdir('disk')\n"
        "small = xml.XmlNode('small')\n"
        "open('big.bin', 'wb').write(os.urandom(600000))\n"
        "print(small.save('d.xml'), image.create(2, 8, 8).save('i.raw'),\n"
        "      package.create('p.pkg'), package.addFile('big.bin'))\n"
        "package.close()\n"
        "keep = {n: open(n, 'rb').read() for n in ('d.xml', 'i.raw', 'p.pkg')}\n"
        "open('room', 'wb').write(b'r' * 65536)\n"
        "try:\n"
        "    with open('fill', 'wb') as f:\n"
        "        while True:\n"
        "            f.write(b'\\0' * 4096)\n"
        "            f.flush()\n"
        "except OSError:\n"
        "    pass\n"
        "os.remove('room')\n"
        "big = xml.XmlNode('big')\n"
        "for i in range(20000):\n"
        "    big.childCreate('item').attributeSet('n', str(i))\n"
        "print(big.save('d.xml'), image.create(2, 300, 300).save('i.raw'))\n"
        "print(package.create('p.pkg'), package.addFile('big.bin'))\n"
        "print([open(n, 'rb').read() == keep[n] for n in sorted(keep)])\n"
        "package.close()\n"
        "print(sorted(n for n in os.listdir('.') if n.startswith('.')))\n"
        "event.shutdown()\n");
    EXPECT_EQ(code, 0) << m_err;
    EXPECT_EQ(m_out, "True True True True\nFalse False\nTrue False\n[True, True, True]\n[]\n") << m_err;
    EXPECT_NE(m_err.find("No space left on device"), std::string::npos) << m_err;
}
