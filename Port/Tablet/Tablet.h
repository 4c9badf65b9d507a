// Pen tablets as the window layer reaches them: a backend opens the pen
// device for a window, announces each packet with a WT_PACKET message
// (wParam the packet serial) and hands the packet out by serial. The display
// backend uses the pressure valuator of an XInput2 pen; tests install a fake.
#pragma once

#include "Core/Basics/Types.h"
#include "Port/Window/Window.h"

struct PortTabletPacket {
    u32 status;  // 0x10: the pen is inverted (eraser end)
    u32 cursor;
    u32 buttons;
    u32 normalPressure;
    u32 orientation[3];
    u32 rotation[3];
};

struct PortTabletAxis {
    i32 minimum, maximum, units, resolution;
};

class IPortTablet {
public:
    // Opens the pen device for the window; false when there is none. name
    // receives the device name (UTF-16, terminated, at most nameChars units).
    virtual bool Open(PortWnd window, wchar* name, u32 nameChars, PortTabletAxis* pressure) = 0;
    virtual void Close() = 0;
    // The packet of a serial the backend announced; false when it is gone.
    virtual bool Packet(u32 serial, PortTabletPacket* packet) = 0;

protected:
    ~IPortTablet() = default;
};

// The installed backend (null: no tablet). Set at start-up or in tests.
void PortTabletSetBackend(IPortTablet* backend);
IPortTablet* PortTabletGetBackend();
