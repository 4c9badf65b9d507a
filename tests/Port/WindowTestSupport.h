// A window-layer fixture on the in-memory backend: a started layer, one
// registered class whose procedure records every message, and helpers that
// drain the calling thread's queue.
#pragma once

#include <vector>

#include "Port/Window/Window.h"
#include "Support/TestSupport.h"

struct RecordedMsg {
    PortWnd window;
    u32 message;
    PortWParam wParam;
    PortLParam lParam;
};

inline std::vector<RecordedMsg>& RecordedMessages() {
    static std::vector<RecordedMsg> s_log;
    return s_log;
}

inline PortLParam RecordingProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    RecordedMessages().push_back({window, message, wParam, lParam});
    return PortWindowDefProc(window, message, wParam, lParam);
}

class HeadlessWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        PortWindowStartup(PORT_WINDOW_HEADLESS);
        PortWindowRegisterClass(u"TestClass", RecordingProc, CS_DBLCLKS);
        RecordedMessages().clear();
    }
    void TearDown() override {
        PortWindowShutdown();
        PortWindowUnregisterClass(u"TestClass");
        RecordedMessages().clear();
    }
    // Dispatches everything queued for the calling thread.
    static void Drain() {
        PortMsg msg;
        while (PortWindowPeek(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT)
                break;
            PortWindowDispatch(&msg);
        }
    }
    static std::vector<RecordedMsg> Of(PortWnd window, u32 message) {
        std::vector<RecordedMsg> out;
        for (const RecordedMsg& m : RecordedMessages())
            if (m.window == window && m.message == message)
                out.push_back(m);
        return out;
    }
};
