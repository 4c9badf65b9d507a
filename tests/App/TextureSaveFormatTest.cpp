// gr.Texture.save writes the format it is given (block-compressed ones
// included, into DDS and ztex files), its own when given none, and refuses
// with the reason in the log, in one line, what the extension's writer cannot
// hold or what fails to be written.
#include <algorithm>
#include <string>

#include "DemoModuleSupport.h"

namespace {

struct TextureSaveCase {
    const char* code;      // a call that gives `result`; `t` is an 8 x 8 texture, `rt` a render target
    const char* file;      // the file it writes
    const char* expected;  // "<result> <what the file holds>"
    const char* logLine;   // for a refusal: what the log says ("" for none)
};

const TextureSaveCase kCases[] = {
    {"t.save('dxt5.dds', gr.FORMAT_DXT5)", "dxt5.dds", "True DDS DXT5", ""},
    {"t.save('dxt1.dds', gr.FORMAT_DXT1)", "dxt1.dds", "True DDS DXT1", ""},
    {"rt.save('rt5.dds', gr.FORMAT_DXT5)", "rt5.dds", "True DDS DXT5", ""},
    {"t.save('own.dds')", "own.dds", "True DDS 32 bits", ""},
    {"t.save('rgb.dds', gr.FORMAT_RGB_565)", "rgb.dds", "True DDS 16 bits", ""},
    {"t.save('a.ztex', gr.FORMAT_DXT5)", "a.ztex", "True ZTEX", ""},
    {"t.save('a.zttx', gr.FORMAT_DXT1)", "a.zttx", "True ZTTX", ""},
    {"t.save('b.ztex')", "b.ztex", "False none",
     "the writer of 'b.ztex' does not take format 2 (ARGB 8888); a .ztex or .zttx file holds a block-compressed"},
    {"rt.save('c.zttx')", "c.zttx", "False none",
     "the writer of 'c.zttx' does not take format 2 (ARGB 8888); a .ztex or .zttx file holds a block-compressed"},
    {"t.save('p.png', gr.FORMAT_DXT5)", "p.png", "False none", "a .png file is written in format 2 (ARGB 8888) only"},
    {"t.save('p.png')", "p.png", "True PNG", ""},
    {"t.save('no/folder.dds')", "no/folder.dds", "False none", "Cannot save '"},
    {"rt.save('no/folder.png')", "no/folder.png", "False none", "Cannot save '"},
};

}  // namespace

TEST(TextureSaveFormat, TheGivenFormatIsWrittenOrRefusedWithItsReason) {
    std::string script = DemoDeviceScript() +
                         "import os\n"
                         "img = image.create(gr.FORMAT_ARGB_8888, 8, 8)\n"
                         "for i in range(64):\n"
                         "    img.setPixel(i % 8, i // 8, 0xFF000000 | (i * 0x030507))\n"
                         "t = gr.Texture(img)\n"
                         "rt = gr.createRenderTarget(8, 8, gr.FORMAT_ARGB_8888)\n"
                         "def holds(name):\n"
                         "    if not os.path.exists(name):\n"
                         "        return 'none'\n"
                         "    data = open(name, 'rb').read()\n"
                         "    if data[:4] == b'DDS ':\n"
                         "        fourcc = data[84:88]\n"
                         "        return 'DDS ' + (fourcc.decode() if fourcc != b'\\0\\0\\0\\0' else\n"
                         "                         '%d bits' % int.from_bytes(data[88:92], 'little'))\n"
                         "    if data[:4] in (b'ZTEX', b'ZTTX'):\n"
                         "        return data[:4].decode()\n"
                         "    return 'PNG' if data[1:4] == b'PNG' else 'other'\n";
    for (const TextureSaveCase& c : kCases)
        script += std::string("print('case', '") + c.file + "', 'begins', flush=True)\n"
                  "try:\n    result = " + c.code + "\nexcept Exception as e:\n    result = type(e).__name__\n"
                  "print('case', '" + c.file + "', result, holds('" + c.file + "'), flush=True)\n"
                  "if os.path.exists('" + c.file + "'): os.remove('" + c.file + "')\n";
    script += "event.shutdown()\n";
    const DemoRun r = DemoRunScript(script);
    EXPECT_EQ(r.code, 0) << r.out;
    for (const TextureSaveCase& c : kCases) {
        const std::string begin = std::string("case ") + c.file + " begins\n";
        const size_t from = r.out.find(begin);
        ASSERT_NE(from, std::string::npos) << r.out;
        const std::string line = std::string("case ") + c.file + " " + c.expected + "\n";
        const size_t to = r.out.find(line, from);
        EXPECT_NE(to, std::string::npos) << c.code << "\n" << r.out.substr(from, 600);
        if (to == std::string::npos || !c.logLine[0])
            continue;
        const std::string said = r.out.substr(from + begin.size(), to - from - begin.size());
        EXPECT_NE(said.find(c.logLine), std::string::npos) << c.code << "\n" << said;
        // The reason alone, in one line: no second line that only says the
        // save failed.
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << c.code << "\n" << said;
    }
}
