/*
 * Turns tablet messages into input records. A message that finds no device open goes through
 * TabletOpen first; its packet is then fetched by serial number, and the pressure is scaled by the
 * maximum stored at open. The backend and its axis range belong together: both are set only once a
 * device has passed every check, and TabletClose clears both.
 */
#include "Engine/Input/Tablet.h"

#include <cstdlib>

#include "Core/Basics/Mem.h"
#include "Port/Tablet/Tablet.h"

namespace {

IPortTablet* s_open = nullptr;  // the backend whose device is open
PortTabletAxis s_axis = {0, 0, 0, 0};
bool s_exitRegistered = false;

const wchar s_maker[] = u"WACOM";

}  // namespace

u32 TabletScalePressure(u32 pressure, u32 maximum) {
    if (!maximum)
        return 0;
    // 65535 x pressure no longer fits 32 bits once pressure passes 65537, hence the 64-bit
    // product. A pressure of 512 with a maximum of 1023 gives 32799.
    u64 scaled = u64(pressure) * 65535u / maximum;
    return scaled > 65535 ? 65535u : u32(scaled);
}

void TabletClose() {
    if (s_open)
        s_open->Close();
    s_open = nullptr;
    s_axis = {0, 0, 0, 0};
}

int TabletOpen(PortWnd window) {
    if (!s_exitRegistered) {
        s_exitRegistered = true;
        std::atexit(TabletClose);
    }
    // The old device goes first, so a failed open leaves nothing open.
    TabletClose();
    IPortTablet* backend = PortTabletGetBackend();
    if (!backend)
        return 0;
    wchar name[64];
    MemZero(name, sizeof name);
    PortTabletAxis axis = {0, 0, 0, 0};
    if (!backend->Open(window, name, 64, &axis))
        return 0;
    // Only the maker's tablets in capitals count, as the device reports them.
    if (MemCmp(name, s_maker, 10) != 0 || axis.maximum == 0) {
        // The backend did open, so it is closed here; TabletClose would miss it because s_open is
        // not set yet.
        backend->Close();
        return 0;
    }
    s_open = backend;
    s_axis = axis;
    return 1;
}

int TabletIsOpen() { return s_open ? 1 : 0; }

int TabletReadPacket(u32 serial, TabletPacket* packet) {
    PortTabletPacket got;
    if (s_open && s_open->Packet(serial, &got)) {
        static_assert(sizeof got == sizeof *packet, "packet layouts agree");
        MemCopy(packet, &got, sizeof got);
        return 1;
    }
    MemZero(packet, sizeof *packet);
    return 0;
}

int TabletGetPressureRange(int* minimum, int* maximum) {
    if (!s_open) {
        *minimum = 0;
        *maximum = 0;
        return 0;
    }
    *minimum = s_axis.minimum;
    *maximum = s_axis.maximum;
    return 1;
}

int InputTranslateTabletPacket(const InputOsMessage* msg, InputRecord* out) {
    if (!s_open && !TabletOpen(msg->window))
        return 0;
    TabletPacket packet;
    if (!TabletReadPacket(u32(msg->wParam), &packet))
        return 0;
    int minimum, maximum;
    if (!TabletGetPressureRange(&minimum, &maximum))
        return 0;
    out->type = INPUT_TABLET;
    // Bit 4 moves to bit 8, clear of the cursor's low byte: an inverted pen with cursor 2 gives
    // 0x102.
    out->value = ((packet.status & TPS_INVERT) << 4) | (packet.cursor & 0xFF);
    out->flags = TabletScalePressure(packet.normalPressure, u32(maximum));
    return 1;
}
