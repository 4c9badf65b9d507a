// Fuzz target of the file choosers' handling of what scripts hand them: a
// filter list (read within its bounds), a typed name, a default extension,
// flags and the buffer's capacity, answered from the scripted queue (no
// window). Layout of the input: byte 0 the flags, byte 1 the capacity, byte
// 2 the save/open switch, then three texts of UTF-16 units separated by a
// 0xFFFF unit: the filter list (its final empty texts added here), the
// name, the default extension.
// Checks: a true answer is terminated within the capacity and is an
// absolute path; false leaves the buffer terminated.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Core/Basics/Log.h"
#include "Port/Window/Tools/Dialogs.h"

namespace {

void Check(bool ok) {
    if (!ok)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3)
        return 0;
    const u32 flags = (data[0] & 1 ? OFN_FILEMUSTEXIST : 0) | (data[0] & 2 ? OFN_PATHMUSTEXIST : 0) |
                      (data[0] & 4 ? OFN_OVERWRITEPROMPT : 0);
    const u32 capacity = u32(data[1]) + 1;
    const bool save = data[2] & 1;
    std::vector<std::vector<wchar>> texts(3);
    size_t part = 0;
    for (size_t i = 3; i + 1 < size; i += 2) {
        const wchar unit = wchar(data[i] | (data[i + 1] << 8));
        if (unit == 0xFFFF && part < 2) {
            ++part;
            continue;
        }
        texts[part].push_back(unit);
    }
    texts[0].push_back(0);
    texts[0].push_back(0);
    texts[1].push_back(0);
    texts[2].push_back(0);
    std::vector<wchar> file(capacity, u'\0');
    PortOpenFileName ofn = {nullptr, nullptr, texts[0].data(), 1, file.data(), capacity, flags,
                            texts[2][0] ? texts[2].data() : nullptr};
    PortFileDialogClearAnswers();
    PortFileDialogQueueAnswer(texts[1].data());
    const bool ok = save ? PortGetSaveFileName(&ofn) : PortGetOpenFileName(&ofn);
    size_t length = 0;
    while (length < capacity && file[length])
        ++length;
    Check(length < capacity);
    if (ok)
        Check(length > 0 && file[0] == u'/');
    return 0;
}
