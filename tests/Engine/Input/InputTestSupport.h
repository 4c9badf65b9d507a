// Input tests run on the in-memory window backend with a device-like window:
// its procedure hands every message to InputPostMessage, as the device
// window does.
#pragma once

#include <cstring>
#include <vector>

#include "Engine/Event/EventQueue.h"
#include "Engine/Input/EventInput.h"
#include "Engine/Input/Input.h"
#include "Port/Window/Window.h"
#include "Support/TestSupport.h"

// A nonzero result from InputPostMessage means the message was taken, so the procedure answers 0.
// Whatever it declines still gets the default handling of the window layer.
inline PortLParam DeviceProc(PortWnd window, u32 message, PortWParam wParam, PortLParam lParam) {
    if (InputPostMessage(window, message, wParam, lParam))
        return 0;
    return PortWindowDefProc(window, message, wParam, lParam);
}

struct QueuedEvent {
    u32 id;
    std::vector<u8> payload;
    // The index counts 32-bit words, not bytes: Word(2) reads bytes 8 to 11. The copy avoids an
    // unaligned read, and nothing checks the length, so the payload must hold at least 4 * i + 4
    // bytes.
    u32 Word(u32 i) const {
        u32 w;
        std::memcpy(&w, payload.data() + 4 * i, 4);
        return w;
    }
    float Float(u32 i) const {
        float f;
        std::memcpy(&f, payload.data() + 4 * i, 4);
        return f;
    }
};

inline std::vector<QueuedEvent> TakeEvents(CEventQueue& queue) {
    std::vector<QueuedEvent> out;
    CEventQueueReader reader;
    queue.Take(&reader);
    u32 id, bytes, source;
    while (const void* p = reader.Next(&id, &bytes, &source)) {
        const u8* b = static_cast<const u8*>(p);
        // The payload is copied while the reader still holds it, so the returned events stay
        // usable after Release.
        out.push_back({id, std::vector<u8>(b, b + bytes)});
    }
    reader.Release();
    return out;
}

class InputTest : public ::testing::Test {
protected:
    void SetUp() override {
        PortWindowStartup(PORT_WINDOW_HEADLESS);
        PortWindowRegisterClass(u"Zentorix_Dx_Window_Class", DeviceProc, CS_DBLCLKS);
        InputResetForTest();
        EventInputResetForTest();
        // With its corner at (100, 100), a screen point becomes a client point by subtracting 100
        // from each axis: (120, 110) arrives as (20, 10).
        m_window = PortWindowCreate(u"Zentorix_Dx_Window_Class", u"device", WS_VISIBLE, 0, 100, 100, 400, 200,
                                    nullptr);
        ASSERT_TRUE(m_window);
        InputResetForTest();  // the creation messages are not what the tests look at
    }
    void TearDown() override {
        PortWindowShutdown();
        PortWindowUnregisterClass(u"Zentorix_Dx_Window_Class");
        InputResetForTest();
        EventInputResetForTest();
    }
    // Runs the pump until the window queue is empty.
    void Pump() {
        int quit = 0;
        while (InputPumpMessage(&quit) && !quit) {
        }
    }
    // Empties the queue in order. A block attached through a record's data pointer is not freed
    // here; the caller gets the pointer.
    std::vector<InputRecord> PopAll() {
        std::vector<InputRecord> out;
        InputRecord r;
        std::memset(&r, 0, sizeof r);
        while (InputPopRecord(&r))
            out.push_back(r);
        return out;
    }
    // Drains the whole queue, so records of other types are gone afterwards and a second call
    // cannot fetch them.
    std::vector<InputRecord> PopOfType(u32 type) {
        std::vector<InputRecord> out;
        for (const InputRecord& r : PopAll())
            if (r.type == type)
                out.push_back(r);
        return out;
    }
    PortWnd m_window = nullptr;
};
