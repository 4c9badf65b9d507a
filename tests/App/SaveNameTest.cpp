// The names every save a script can reach writes under: the name as given
// (another file whose name differs only in letter case is never the one
// replaced), a name that is not UTF-8 refused rather than written under
// another one, and a full path past the engine's limit refused with the limit
// in its line. One table of save kinds, the same case run over each.
#include <string>

#include "DemoModuleSupport.h"

namespace {

struct SaveKind {
    const char* kind;
};

// The kinds the script below defines (KINDS), each writing through its own
// module: XML, the three mesh files, voxel fields, images, textures (DDS and
// PNG), render targets, packages, AVI takes, audio images, RGBE cube maps
// and the material cache beside a material's source.
const SaveKind kSaveKinds[] = {
    {"xml"},       {"obj"},   {"3ds"}, {"mesh"},     {"voxel"}, {"image"},    {"texture"},
    {"png"},       {"target"}, {"package"}, {"avi"}, {"audioimage"}, {"rgbe"}, {"material"},
};

// Defines save(kind, name) -> the call's result, and written(kind, stem) ->
// the file the save of stem + ext makes.
std::string SaveKindsScript() {
    return DemoDeviceScript() +
           "import os, xml, mesh, voxel, package, video, audio, misc, struct, wave, math\n"
           "w = wave.open('tone.wav', 'wb'); w.setnchannels(2); w.setsampwidth(2); w.setframerate(8000)\n"
           "w.writeframes(b''.join(struct.pack('<hh', *(2 * [int(8000 * math.sin(i / 5))])) for i in range(4000)))\n"
           "w.close()\n"
           "open('hdr.dds', 'wb').write(struct.pack('<4s7I44x8I2I12x', b'DDS ', 124, 0x1007, 2, 2, 0, 0, 1,\n"
           "    32, 4, 113, 0, 0, 0, 0, 0, 0x1000, 0xFE00) + struct.pack('<4H', 0x4000, 0x3C00, 0x3800, 0x3C00) * 24)\n"
           "HERE = os.getcwd()\n"
           "def tone(): return os.path.join(HERE, 'tone.wav')\n"
           "def hdr(): return os.path.join(HERE, 'hdr.dds')\n"
           "def a_mesh():\n"
           "    m = mesh.Mesh(); m.set([0, 1, 2], [(0, 0, 0), (1, 0, 0), (0, 1, 0)]); return m\n"
           "def pack(n):\n"
           "    r = package.create(n)\n"
           "    package.close()\n"
           "    return r\n"
           "def avi(n):\n"
           "    w = video.AviWriter()\n"
           "    r = w.begin(n, 25.0, 8, 8)\n"
           "    w.writeFrame(image.create(gr.FORMAT_ARGB_8888, 8, 8))\n"
           "    return w.end() if r else r\n"
           "KINDS = {\n"
           "    'xml': ('.xml', '.xml', lambda n: xml.XmlNode('root').save(n)),\n"
           "    'obj': ('.obj', '.obj', lambda n: a_mesh().save(n)),\n"
           "    '3ds': ('.3ds', '.3ds', lambda n: a_mesh().save(n)),\n"
           "    'mesh': ('.mesh', '.mesh', lambda n: a_mesh().save(n)),\n"
           "    'voxel': ('.voxel', '.voxel', lambda n: voxel.Voxel(2, 2, 2).save(n)),\n"
           "    'image': ('.tga', '.tga', lambda n: image.create(gr.FORMAT_ARGB_8888, 4, 4).save(n)),\n"
           "    'texture': ('.dds', '.dds', lambda n: gr.Texture(image.create(gr.FORMAT_ARGB_8888, 4, 4)).save(n)),\n"
           "    'png': ('.png', '.png', lambda n: gr.Texture(image.create(gr.FORMAT_ARGB_8888, 4, 4)).save(n)),\n"
           "    'target': ('.dds', '.dds', lambda n: gr.createRenderTarget(8, 8, gr.FORMAT_ARGB_8888).save(n)),\n"
           "    'package': ('.trevk', '.trevk', pack),\n"
           "    'avi': ('.avi', '.01.avi', avi),\n"
           "    'audioimage': ('.tga', '.tga', lambda n: audio.saveImage(tone(), n, 0)),\n"
           "    'rgbe': ('.dds', '.dds', lambda n: misc.rgbeEncodeCubemap(hdr(), n)),\n"
           "    'material': ('.fx', '.zmat2', lambda n: type(flat(n, (1, 0, 0, 1))).__name__),\n"
           "}\n"
           "def save(kind, name):\n"
           "    try:\n"
           "        return repr(KINDS[kind][2](name))\n"
           "    except Exception as e:\n"
           "        return 'raised ' + type(e).__name__\n";
}

std::string KindList() {
    std::string list = "[";
    for (const SaveKind& k : kSaveKinds)
        list += std::string("'") + k.kind + "', ";
    return list + "]";
}

// The line of `kind` that starts with `tag`, or "".
std::string LineOf(const std::string& out, const std::string& tag, const char* kind) {
    const std::string start = tag + " " + kind + " ";
    const size_t at = out.find(start);
    if (at == std::string::npos)
        return "";
    return out.substr(at, out.find('\n', at) - at);
}

}  // namespace

// A save of "Notes<ext>" beside an unrelated "notes<ext>" writes its own
// file and leaves the other as it was.
TEST(SaveName, ANameIsWrittenAsGivenBesideOneThatDiffersInCase) {
    const DemoRun r = DemoRunScript(
        SaveKindsScript() +
        "for kind in " + KindList() + ":\n"
        "    ext, made, call = KINDS[kind]\n"
        "    os.mkdir('k_' + kind)\n"
        "    open('k_%s/notes%s' % (kind, made), 'w').write('unrelated')\n"
        "    if kind == 'material':\n"
        "        open('k_%s/notes%s' % (kind, ext), 'w').write('unrelated')\n"
        "    result = save(kind, 'k_%s/Notes%s' % (kind, ext))\n"
        "    kept = open('k_%s/notes%s' % (kind, made), 'rb').read() == b'unrelated'\n"
        "    print('case', kind, 'kept', kept, 'made', os.path.exists('k_%s/Notes%s' % (kind, made)),\n"
        "          'result', result, sorted(os.listdir('k_' + kind)), flush=True)\n"
        "event.shutdown()\n",
        "-u DISPLAY");
    EXPECT_EQ(r.code, 0) << r.out;
    for (const SaveKind& k : kSaveKinds) {
        const std::string line = LineOf(r.out, "case", k.kind);
        EXPECT_EQ(line.find("case " + std::string(k.kind) + " kept True made True result "), 0u)
            << k.kind << ": " << line;
        EXPECT_EQ(line.find("result False"), std::string::npos) << line;
    }
    if (HasFailure())
        ADD_FAILURE() << r.out;
}

// A name that is not UTF-8 (a script's os.fsdecode of other bytes) is refused
// by every save with an exception, and nothing is written under another name.
TEST(SaveName, ANameThatIsNotUtf8IsRefusedByEverySave) {
    const DemoRun r = DemoRunScript(
        SaveKindsScript() +
        "for kind in " + KindList() + ":\n"
        "    ext, made, call = KINDS[kind]\n"
        "    os.mkdir('k_' + kind)\n"
        "    name = os.fsdecode(b'k_' + kind.encode() + b'/bad\\xff\\xfe_x' + ext.encode())\n"
        "    result = save(kind, name)\n"
        "    left = [f for f in os.listdir('k_' + kind) if not f.endswith('.fx')]\n"
        "    print('bytes', kind, result, left, flush=True)\n"
        "event.shutdown()\n",
        "-u DISPLAY");
    EXPECT_EQ(r.code, 0) << r.out;
    for (const SaveKind& k : kSaveKinds) {
        const std::string line = LineOf(r.out, "bytes", k.kind);
        EXPECT_EQ(line, "bytes " + std::string(k.kind) + " raised UnicodeEncodeError []");
    }
    if (HasFailure())
        ADD_FAILURE() << r.out;
}

// In a current folder whose name is not UTF-8, a relative save writes into
// that folder or is refused with a line; it never lands in the folder whose
// name has U+FFFD in place of the bad byte (made here, so that it exists).
TEST(SaveName, ARelativeSaveInACurrentFolderThatIsNotUtf8LandsThereOrIsRefused) {
    const DemoRun r = DemoRunScript(
        SaveKindsScript() +
        "os.mkdir('cwd_\ufffd')\n"
        "os.mkdir(b'cwd_\\xff')\n"
        "os.chdir(b'cwd_\\xff')\n"
        "for kind in " + KindList() + ":\n"
        "    ext, made, call = KINDS[kind]\n"
        "    print('cwd', kind, 'begins', flush=True)\n"
        "    result = save(kind, 'rel_%s%s' % (kind, ext))\n"
        "    here = os.path.exists('rel_%s%s' % (kind, made))\n"
        "    elsewhere = sorted(os.listdir(os.path.join(HERE, 'cwd_\ufffd')))\n"
        "    print('cwd', kind, 'ends', 'here', here, 'result', result, 'elsewhere', elsewhere, flush=True)\n"
        "event.shutdown()\n",
        "-u DISPLAY");
    EXPECT_EQ(r.code, 0) << r.out;
    for (const SaveKind& k : kSaveKinds) {
        const std::string begin = "cwd " + std::string(k.kind) + " begins\n";
        const size_t from = r.out.find(begin);
        const size_t to = r.out.find("cwd " + std::string(k.kind) + " ends");
        ASSERT_NE(from, std::string::npos) << r.out;
        ASSERT_NE(to, std::string::npos) << r.out;
        ASSERT_LT(from, to) << r.out;
        const std::string lines = r.out.substr(from + begin.size(), to - from - begin.size());
        const std::string end = r.out.substr(to, r.out.find('\n', to) - to);
        EXPECT_NE(end.find("elsewhere []"), std::string::npos) << end;
        if (end.find(" here True ") != std::string::npos)
            continue;  // written where the script runs
        // Refused: no success, and a line that says why.
        EXPECT_EQ(end.find("result True"), std::string::npos) << end;
        EXPECT_NE(lines.find("the current folder's name is not UTF-8"), std::string::npos) << k.kind << ":\n"
                                                                                            << lines << end;
    }
    if (HasFailure())
        ADD_FAILURE() << r.out;
}

// A full path longer than the engine's 259 characters is refused with a line
// that says so, whatever the kind; the script's own name is short (the
// current folder is deep).
TEST(SaveName, AFullPathPastTheLimitIsRefusedWithTheLimitInItsLine) {
    const DemoRun r = DemoRunScript(
        SaveKindsScript() +
        "deep = os.path.join(HERE, *(['f' * 40] * 6))\n"
        "os.makedirs(deep)\n"
        "os.chdir(deep)\n"
        "for kind in " + KindList() + ":\n"
        "    ext, made, call = KINDS[kind]\n"
        "    name = 'long_%s_name%s' % (kind, ext)\n"
        "    if kind == 'material':\n"
        "        # A source the engine reads (258 characters) whose compiled file's\n"
        "        # name (261) is past the limit.\n"
        "        base = os.path.join(HERE, 'k_material', '')\n"
        "        os.mkdir(base)\n"
        "        name = base + 'f' * (258 - len(base) - len(ext)) + ext\n"
        "    print('long', kind, 'begins', flush=True)\n"
        "    result = save(kind, name)\n"
        "    print('long', kind, 'ends', result, os.listdir(os.path.dirname(os.path.abspath(name))), flush=True)\n"
        "event.shutdown()\n",
        "-u DISPLAY");
    EXPECT_EQ(r.code, 0) << r.out;
    for (const SaveKind& k : kSaveKinds) {
        const std::string begin = "long " + std::string(k.kind) + " begins\n";
        const size_t from = r.out.find(begin);
        const size_t to = r.out.find("long " + std::string(k.kind) + " ends");
        ASSERT_NE(from, std::string::npos) << r.out;
        ASSERT_NE(to, std::string::npos) << r.out;
        ASSERT_LT(from, to) << r.out;
        const std::string lines = r.out.substr(from + begin.size(), to - from - begin.size());
        EXPECT_NE(lines.find("is longer than 259 characters"), std::string::npos) << k.kind << ":\n" << lines;
        EXPECT_EQ(lines.find("not a usable path"), std::string::npos) << k.kind << ":\n" << lines;
        const std::string end = LineOf(r.out, "long", k.kind);
        EXPECT_EQ(end.find("True"), std::string::npos) << end;
    }
    if (HasFailure())
        ADD_FAILURE() << r.out;
}
