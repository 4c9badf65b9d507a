/*
 * Turns source text into marked text, runs MojoShader's preprocessor over it and gathers the
 * errors. The main source and each opened include pass through the same marking step, with an
 * index into the shared file list baked into their markers. That list and the table of open
 * includes live in a state object handed to the callbacks through the preprocessor's user pointer.
 * After the run, includes still open are closed, errors are rewritten with file and line, and the
 * output is copied out before the preprocessor's data is freed.
 */
#include "Port/D3dx/FxPreprocess.h"

#include <mojoshader.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

std::string FxMarkLines(const char* src, size_t len, u32 file) {
    std::string out;
    out.reserve(len + len / 4 + 32);
    size_t i = 0;
    u32 line = 1;
    bool continued = false;
    while (i < len) {
        size_t end = i;
        while (end < len && src[end] != '\n') ++end;
        size_t first = i;
        while (first < end && (src[first] == ' ' || src[first] == '\t')) ++first;
        // A marker in front of '#' would stop the line from being a directive, and one inside a
        // continued line would land in the middle of a macro body or statement.
        bool directive = first < end && src[first] == '#';
        if (!continued && !directive && first < end) {
            char marker[48];
            std::snprintf(marker, sizeof marker, "%s%u_%u ", FX_LINE_MARKER, file, line);
            out += marker;
        }
        size_t last = end;
        // With CRLF endings the backslash sits before the '\r', so that is skipped before testing
        // for a continuation.
        if (last > i && src[last - 1] == '\r') --last;
        continued = last > i && src[last - 1] == '\\';
        // Braces become words: the preprocessor indents its output one step per
        // open brace, which deep nesting would make quadratic in size. The ';'
        // after each (dropped by the lexer) keeps the preprocessor from taking a
        // long run of words on one line for recursing macros.
        char quote = 0;
        // Directive lines go through this loop too, so braces in a macro body also become words.
        // The quote state starts afresh on each line, so an unclosed quote affects only the rest
        // of its own line.
        for (size_t k = i; k < end; ++k) {
            char c = src[k];
            if (quote) {
                // An escaped character is copied together with its backslash, so \" does not end
                // the literal.
                if (c == '\\' && k + 1 < end) {
                    out += c;
                    out += src[++k];
                    continue;
                }
                if (c == quote) quote = 0;
                out += c;
            } else if (c == '"' || c == '\'') {
                quote = c;
                out += c;
            } else if (c == '{') {
                // The spaces keep the word from joining its neighbours: "a{b" becomes "a __fxlb ;
                // b".
                out += " " FX_OPEN_BRACE " ; ";
            } else if (c == '}') {
                out += " " FX_CLOSE_BRACE " ; ";
            } else {
                out += c;
            }
        }
        if (end < len) out += '\n';
        i = end + 1;
        ++line;
        // "#line N": the next line is line N.
        if (directive && !continued) {
            size_t k = first + 1;
            while (k < end && (src[k] == ' ' || src[k] == '\t')) ++k;
            if (end - k > 4 && std::memcmp(src + k, "line", 4) == 0 && (src[k + 4] == ' ' || src[k + 4] == '\t')) {
                k += 4;
                while (k < end && (src[k] == ' ' || src[k] == '\t')) ++k;
                // The bound in the loop stops n long before u64 could overflow. Zero or a number
                // too large is ignored, and counting goes on from the physical line.
                u64 n = 0;
                size_t digits = k;
                while (k < end && src[k] >= '0' && src[k] <= '9' && n < 0x7FFFFFFF) n = n * 10 + u64(src[k++] - '0');
                if (k > digits && n >= 1 && n < 0x7FFFFFFF) line = u32(n);
            }
        }
    }
    // MojoShader's preprocessor never returns from a string literal left open
    // at the very end of its input; a final line break closes it.
    if (out.empty() || out.back() != '\n') out += '\n';
    return out;
}

namespace {

// Shared by both include callbacks during one FxPreprocess call. Each key in open is a heap copy
// owned here until IncludeClose or the final sweep deletes it.
struct IncludeState {
    IFxInclude* include = nullptr;
    std::vector<std::string>* files = nullptr;
    // Marked copies handed to the preprocessor -> the handler's own data.
    std::map<const char*, const void*> open;
    // Names whose include failed, in order (MojoShader's error does not name them).
    std::vector<std::string> failed;
};

int MOJOSHADERCALL IncludeOpen(MOJOSHADER_includeType type, const char* fname, const char* parent,
                               const char** outdata, unsigned int* outbytes, MOJOSHADER_malloc, MOJOSHADER_free,
                               void* d) {
    IncludeState* state = static_cast<IncludeState*>(d);
    if (!fname) return 0;
    if (!state->include) {
        state->failed.push_back(fname);
        return 0;
    }
    // The main source is never entered in the table, so files it includes get null parent data.
    const void* parentData = nullptr;
    auto p = state->open.find(parent);
    if (p != state->open.end()) parentData = p->second;
    const void* data = nullptr;
    u32 bytes = 0;
    i32 r = state->include->Open(type == MOJOSHADER_INCLUDETYPE_SYSTEM ? FX_INCLUDE_SYSTEM : FX_INCLUDE_LOCAL, fname,
                                 parentData, &data, &bytes);
    if (r < 0) {
        state->failed.push_back(fname);
        return 0;
    }
    // Open succeeded here, so the handler's data is closed before the include is reported as
    // failed.
    if (!data && bytes) {
        state->include->Close(data);
        state->failed.push_back(fname);
        return 0;
    }
    // A name included again reuses its first index, so its markers point to the same entry. The
    // search is by name as written, so two spellings of one path get two entries.
    u32 index = u32(state->files->size());
    for (u32 k = 0; k < state->files->size(); ++k) {
        if ((*state->files)[k] == fname) {
            index = k;
            break;
        }
    }
    if (index == state->files->size()) state->files->push_back(fname);
    std::string marked = FxMarkLines(static_cast<const char*>(data), bytes, index);
    // Each opening gets its own copy, so a file open twice has two distinct keys even if the
    // handler returns the same data pointer.
    char* copy = new char[marked.size() + 1];
    std::memcpy(copy, marked.c_str(), marked.size() + 1);
    state->open[copy] = data;
    *outdata = copy;
    *outbytes = unsigned(marked.size());
    return 1;
}

void MOJOSHADERCALL IncludeClose(const char* data, MOJOSHADER_malloc, MOJOSHADER_free, void* d) {
    IncludeState* state = static_cast<IncludeState*>(d);
    auto p = state->open.find(data);
    if (p == state->open.end()) return;
    state->include->Close(p->second);
    state->open.erase(p);
    delete[] data;
}

}  // namespace

bool FxPreprocess(const char* fileName, const char* src, size_t len, const FxDefine* defines, u32 defineCount,
                  IFxInclude* include, std::string* out, std::vector<std::string>* files, std::string* errors) {
    if (!fileName) fileName = "";
    files->clear();
    // Index 0 must be taken before any include is opened, because the main source is marked with
    // 0.
    files->push_back(fileName);
    out->clear();
    if (len > 0x7FFFFFF0u) {
        *errors += std::string(fileName) + "(1): error: source too large\n";
        return false;
    }
    // The caller's string may already hold text, so its starting length is what later shows
    // whether this call added a message.
    size_t errorsBefore = errors->size();
    std::string marked = FxMarkLines(src, len, 0);
    std::vector<MOJOSHADER_preprocessorDefine> defs;
    for (u32 i = 0; i < defineCount; ++i) {
        if (!defines[i].name) continue;
        defs.push_back({defines[i].name, defines[i].definition ? defines[i].definition : "1"});
    }
    IncludeState state;
    state.include = include;
    state.files = files;
    const MOJOSHADER_preprocessData* pd =
        MOJOSHADER_preprocess(fileName, marked.data(), unsigned(marked.size()), defs.data(), unsigned(defs.size()),
                              IncludeOpen, IncludeClose, nullptr, nullptr, &state);
    // Whatever the preprocessor left open (it stops at the first fatal error).
    for (auto& [copy, data] : state.open) {
        // The handler cannot be null here, since entries are added only after its Open succeeded.
        include->Close(data);
        delete[] copy;
    }
    bool ok = pd && pd->error_count == 0 && pd->output;
    if (pd) {
        size_t failedIncludes = 0;
        for (int i = 0; i < pd->error_count; ++i) {
            const MOJOSHADER_error& e = pd->errors[i];
            int at = e.error_position > 0 ? e.error_position : 1;
            std::string text = e.error ? e.error : "preprocessing failed";
            // A failed #include is reported once the directive's line has
            // been read, that is on the next line, and without its name.
            if (text == "Include callback failed" && failedIncludes < state.failed.size()) {
                text = "cannot open include file '" + state.failed[failedIncludes++] + "'";
                if (at > 1) --at;
            }
            char line[32];
            std::snprintf(line, sizeof line, "(%d)", at);
            *errors += std::string(e.filename ? e.filename : fileName) + line + ": error: " + text + "\n";
        }
        if (ok) out->assign(pd->output, size_t(pd->output_len));
        MOJOSHADER_freePreprocessData(pd);
    }
    // Ensures that a failure leaves at least one message, even when the preprocessor returned
    // nothing.
    if (!ok && errors->size() == errorsBefore) *errors += std::string(fileName) + "(1): error: preprocessing failed\n";
    return ok;
}
