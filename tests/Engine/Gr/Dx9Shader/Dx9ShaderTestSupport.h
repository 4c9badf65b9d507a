// Helpers of the vertex-shader tests: generation by key, MojoShader's
// read-back of the bytecode (parse, disassembly, GLSL) and keys over the
// feature combinations.
#pragma once

#include <gtest/gtest.h>
#include <mojoshader.h>

#include <cstring>
#include <string>
#include <vector>

#include "Core/Collections/Array.h"
#include "Engine/Gr/Dx9/Dx9ShaderGen.h"

struct GenKey {
    u32 genFlags = 0;
    u32 fvf = DX_FVF_XYZ;
    std::vector<u32> texGen;
    u32 bones = 20;
};

struct GenResult {
    bool ok = false;
    std::vector<u32> tokens;
    std::vector<DxConstBinding> bindings;
};

inline GenResult Generate(const GenKey& key) {
    TArray<u32> out;
    TArray<DxConstBinding> bindings;
    GenResult r;
    r.ok = IDxShaderGenGenerate(&out, &bindings, key.genFlags, key.fvf, u32(key.texGen.size()),
                                key.texGen.empty() ? nullptr : key.texGen.data(), key.bones);
    r.tokens.assign(out.begin(), out.end());
    r.bindings.assign(bindings.begin(), bindings.end());
    return r;
}

// MojoShader's parse of the tokens with a profile; the error text (empty
// when none) and the output.
inline std::string MojoParse(const std::vector<u32>& tokens, const char* profile, std::string* output) {
    const MOJOSHADER_parseData* pd =
        MOJOSHADER_parse(profile, "main", reinterpret_cast<const unsigned char*>(tokens.data()),
                         unsigned(tokens.size() * 4), nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr);
    std::string error;
    if (!pd)
        return "no parse data";
    if (pd->error_count)
        error = pd->errors[0].error ? pd->errors[0].error : "error";
    if (output && pd->output)
        output->assign(pd->output, size_t(pd->output_len));
    MOJOSHADER_freeParseData(pd);
    return error;
}

// The disassembly as lines without comments, blank lines or indentation.
inline std::vector<std::string> Disassemble(const std::vector<u32>& tokens) {
    std::string text;
    std::string error = MojoParse(tokens, MOJOSHADER_PROFILE_D3D, &text);
    EXPECT_EQ(error, "");
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        size_t a = line.find_first_not_of(" \t");
        if (a == std::string::npos) continue;
        line = line.substr(a);
        if (line.rfind("//", 0) == 0) continue;
        lines.push_back(line);
    }
    return lines;
}

inline std::string Join(const std::vector<std::string>& lines) {
    std::string s;
    for (auto& l : lines) s += l + "\n";
    return s;
}
