// Log capture shared by the material tests.
#pragma once

#include <string>
#include <vector>

#include "Core/Basics/Log.h"

namespace MatTest {

inline std::vector<std::u16string>& Lines() {
    static std::vector<std::u16string> s_lines;
    return s_lines;
}
inline void Capture(int, const wchar* text) { Lines().push_back(text); }
// How many captured lines contain the text.
inline u32 LineCount(const std::u16string& part) {
    u32 n = 0;
    for (const auto& l : Lines())
        n += l.find(part) != std::u16string::npos;
    return n;
}

}  // namespace MatTest
