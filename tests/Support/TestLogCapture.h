// Captures the error lines of the log (severity LOG_ERROR and above) for the
// life of a scope, so a test can look for the messages a failure gives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "Core/Basics/Log.h"
#include "Support/TestSupport.h"

// The callback gets no object pointer, so the lines and their mutex are static and shared by all
// instances. The constructor empties the list and registers Capture, which appends to it, and the
// queries read it under the same lock. Constructing a second capture while one lives wipes what
// the first collected.
class CTestLogCapture {
public:
    CTestLogCapture() {
        std::lock_guard<std::mutex> lock(Mutex());
        Lines().clear();
        LogAddCallback(Capture);
    }
    ~CTestLogCapture() { LogRemoveCallback(Capture); }
    CTestLogCapture(const CTestLogCapture&) = delete;
    CTestLogCapture& operator=(const CTestLogCapture&) = delete;

    // Searches line by line, so a part spanning two messages is not found; an empty part matches
    // once any line is held.
    bool Saw(const std::string& part) const {
        std::lock_guard<std::mutex> lock(Mutex());
        for (const std::string& line : Lines())
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
    size_t Count() const {
        std::lock_guard<std::mutex> lock(Mutex());
        return Lines().size();
    }
    std::string All() const {
        std::lock_guard<std::mutex> lock(Mutex());
        std::string all;
        for (const std::string& line : Lines()) all += line + "\n";
        return all;
    }

private:
    // Not recursive: code holding it must not call Saw, Count or All, which lock it again.
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    static void Capture(int severity, const wchar* text) {
        if (severity < LOG_ERROR) return;
        std::lock_guard<std::mutex> lock(Mutex());
        // A null text is stored as "(null)", so it still counts as a line.
        Lines().push_back(TestUtf8(text));
    }
};
