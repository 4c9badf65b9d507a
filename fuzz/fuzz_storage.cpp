// Compound files from untrusted bytes: open, then read every stream whole.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Port/Storage/CompoundFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ICompoundFile* file = CompoundFileOpenMemory(data, size, nullptr);
    if (!file)
        return 0;
    std::vector<uint8_t> buffer;
    for (u32 i = 0; i < file->StreamCount(); ++i) {
        u64 bytes = 0;
        if (!file->StreamSize(file->StreamName(i), &bytes) || bytes > size)
            __builtin_trap();  // sizes beyond the input must have been refused
        buffer.resize(bytes);
        file->ReadStream(file->StreamName(i), buffer.data(), bytes);
    }
    file->Release();
    return 0;
}
