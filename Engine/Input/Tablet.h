// Pressure input from a pen tablet: the device window's tablet messages
// become INPUT_TABLET records carrying the pen's cursor number, an inverted
// flag and the pressure scaled to 0..65535. The tablet itself is reached
// through Port/Tablet (a pen backend).
#pragma once

#include "Engine/Input/Input.h"

// A tablet packet as the backend reports it.
struct TabletPacket {
    u32 status;    // bit 4 (TPS_INVERT): the pen is inverted
    u32 cursor;
    u32 buttons;
    u32 normalPressure;
    u32 orientation[3];
    u32 rotation[3];
};
static_assert(sizeof(TabletPacket) == 40, "a tablet packet is 40 bytes");
constexpr u32 TPS_INVERT = 0x10;

int InputTranslateTabletPacket(const InputOsMessage* msg, InputRecord* out);
int TabletOpen(PortWnd window);
int TabletIsOpen();
int TabletReadPacket(u32 serial, TabletPacket* packet);
int TabletGetPressureRange(int* minimum, int* maximum);
void TabletClose();
// The pressure word of a record: pressure x 65535 / maximum, in 64-bit
// arithmetic, at most 65535 (0 for a maximum of 0).
u32 TabletScalePressure(u32 pressure, u32 maximum);
