// An input method for the tests: every answer is a field the test sets, and
// the calls it receives are recorded.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "Port/Ime/Ime.h"

// The overrides read the fields at the moment of the call, so a test can change an answer between
// two messages. The window argument is ignored throughout: one set of answers serves every window.
// PortImeSetBackend is given a plain pointer, so the object must outlive its registration.
class FakeIme final : public IPortIme {
public:
    u32 layout = 0x04110411;  // Japanese input-method layout
    bool context = true;
    bool open = true;
    u32 conversion = IME_CMODE_NATIVE;
    std::u16string composition, result;
    i32 cursor = 0;
    std::vector<u8> attributes;
    std::vector<u32> clauses;
    bool candidatesAvailable = true;
    std::vector<std::u16string> candidates;
    u32 selection = 0, pageStart = 0, pageSize = 9;
    u32 virtualKey = 0;
    // While this is false MethodFile fails and the name, version and reading export below are
    // never reported.
    bool methodAvailable = false;
    std::string methodName;
    u32 versionMS = 0, versionLS = 0;
    bool hasReadingString = false;
    bool readingAvailable = false;
    std::u16string reading;
    i32 readingError = -1;
    bool readingVertical = false;
    struct Call {
        u32 action, index, value;
    };
    // Notifications are only logged in order; none of them changes the candidates or the
    // composition.
    std::vector<Call> notified;
    std::vector<bool> associated;

    u32 KeyboardLayout() override { return layout; }
    bool HasContext(PortWnd) override { return context; }
    bool Associate(PortWnd, bool engine) override {
        associated.push_back(engine);
        return true;
    }
    // With a null buffer the result is the size in bytes, otherwise the number of bytes copied.
    // Three characters report 6 and three clauses 12; no terminator is counted. The cursor
    // position is returned directly and ignores the buffer, and an unknown kind gives -1.
    i32 GetCompositionString(PortWnd, u32 kind, void* buffer, u32 bytes) override {
        const void* src = nullptr;
        u32 size = 0;
        switch (kind) {
            case GCS_COMPSTR: src = composition.data(); size = u32(composition.size() * 2); break;
            case GCS_RESULTSTR: src = result.data(); size = u32(result.size() * 2); break;
            case GCS_COMPATTR: src = attributes.data(); size = u32(attributes.size()); break;
            case GCS_COMPCLAUSE: src = clauses.data(); size = u32(clauses.size() * 4); break;
            case GCS_CURSORPOS: return cursor;
            default: return -1;
        }
        if (!buffer)
            return i32(size);
        // A buffer that is too small gets the leading part only: 6 bytes available and room for 4
        // copies 4.
        u32 n = size < bytes ? size : bytes;
        std::memcpy(buffer, src, n);
        return i32(n);
    }
    bool GetCandidateList(PortWnd, u32 list, PortImeCandidates* out) override {
        if (!candidatesAvailable || list != 0)
            return false;
        out->count = u32(candidates.size());
        out->selection = selection;
        out->pageStart = pageStart;
        out->pageSize = pageSize;
        for (const std::u16string& c : candidates) {
            // The offset is taken before the text is added and counts characters, terminators
            // included: after "first word" the next string starts at 11.
            out->offsets.Add(out->text.Count());
            out->text.Append(c.data(), u32(c.size()));
            out->text.Add(0);
        }
        return true;
    }
    bool GetOpenStatus(PortWnd) override { return open; }
    u32 GetConversionStatus(PortWnd) override { return conversion; }
    u32 GetVirtualKey(PortWnd) override { return virtualKey; }
    bool Notify(PortWnd, u32 action, u32 index, u32 value) override {
        notified.push_back({action, index, value});
        return true;
    }
    // On failure the outputs stay untouched. chars must be at least 1, as the last slot is kept
    // for the terminator.
    bool MethodFile(u32, char* name, u32 chars, u32* ms, u32* ls, bool* reading) override {
        if (!methodAvailable)
            return false;
        std::strncpy(name, methodName.c_str(), chars - 1);
        // strncpy writes no terminator when the name fills the space.
        name[chars - 1] = 0;
        *ms = versionMS;
        *ls = versionLS;
        *reading = hasReadingString;
        return true;
    }
    bool ReadingString(PortWnd, TArray<wchar>* text, i32* error, bool* vertical) override {
        if (!readingAvailable)
            return false;
        // Appended without a terminator; the length of the array is the length of the reading.
        text->Append(reading.data(), u32(reading.size()));
        *error = readingError;
        *vertical = readingVertical;
        return true;
    }
};
