// The leak notify object of the heap's exit check: the first leaked block
// creates "MemLeak.log" in the report directory, every block adds one line.
#pragma once

#include "Core/Basics/Mem.h"

namespace Platform {

class CLeakCheckNotify final : public IMemDumpNotify {
public:
    CLeakCheckNotify() = default;
    ~CLeakCheckNotify();
    CLeakCheckNotify(const CLeakCheckNotify&) = delete;
    CLeakCheckNotify& operator=(const CLeakCheckNotify&) = delete;

    void OnLeakedBlock(const void* ptr, std::size_t bytes, const char file[], int line) override;

private:
    static constexpr int FILE_NONE = -2;  // no block reported yet
    int m_fd = FILE_NONE;                 // -1 once creating the file failed
};

}  // namespace Platform
