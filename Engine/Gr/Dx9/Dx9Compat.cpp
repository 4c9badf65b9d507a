// Driver-compatibility table: known problems of graphics chips, drivers and
// systems, keyed by vendor class, device class, system class and a driver
// version range.
#include <cstring>

#include "Engine/Gr/Dx9/Dx9Internal.h"

namespace {

// Turns an adapter's PCI vendor and device ids, driver version and system version into workaround
// flags, two quality levels and a short vendor name. The ids are first reduced to a vendor class
// and a device class, and the later steps see only those classes, so the range search has to run
// first. The flags of the matching workaround rows are then ORed together, while quality and name
// are plain lookups by class. Class 0 means "unknown" for an adapter but "don't care" in a
// workaround row. The tables are constant; the results go only into the adapter passed in.
struct DeviceRange {
    // Both ends of low..high are inclusive. The ranges of one vendor must repeat the same
    // vendorClass, because the search takes it from each range it visits, matching or not. Two
    // vendor ids may share a class, as 0x12d2 and 0x10de share 6.
    u32 vendor, low, high, vendorClass, deviceClass;
};

// Searched in order; the first range of the vendor containing the device wins.
const DeviceRange kRanges[] = {
    {0x121a, 0x0003, 0x0004, 1, 1}, {0x121a, 0x0005, 0x0005, 1, 2}, {0x121a, 0x0007, 0x0007, 1, 3},
    {0x121a, 0x0009, 0x0009, 1, 4},
    {0x3d3d, 0x0004, 0x0005, 2, 5}, {0x3d3d, 0x1004, 0x1004, 2, 5}, {0x3d3d, 0x0007, 0x0007, 2, 6},
    {0x3d3d, 0x0009, 0x0009, 2, 6}, {0x3d3d, 0x0100, 0x0100, 2, 6}, {0x3d3d, 0x0301, 0x0301, 2, 6},
    {0x3d3d, 0x3d04, 0x3d07, 2, 6}, {0x3d3d, 0x000a, 0x000a, 2, 7},
    {0x1002, 0x4742, 0x4750, 3, 8}, {0x1002, 0x4c47, 0x4c54, 3, 8}, {0x1002, 0x5041, 0x5058, 3, 9},
    {0x1002, 0x5245, 0x534e, 3, 9}, {0x1002, 0x4c46, 0x4c46, 3, 9}, {0x1002, 0x4335, 0x4337, 3, 10},
    {0x1002, 0x4337, 0x4337, 3, 11}, {0x1002, 0x4c59, 0x4c5a, 3, 11}, {0x1002, 0x4c57, 0x4c57, 3, 12},
    {0x1002, 0x4237, 0x4237, 3, 13}, {0x1002, 0x4437, 0x4437, 3, 13}, {0x1002, 0x5159, 0x515a, 3, 13},
    {0x1002, 0xcab3, 0xcab3, 3, 13}, {0x1002, 0x5144, 0x5144, 3, 14}, {0x1002, 0x5157, 0x5157, 3, 15},
    {0x1002, 0x4242, 0x4242, 3, 16}, {0x1002, 0x5148, 0x5155, 3, 16}, {0x1002, 0x4966, 0x496f, 3, 17},
    {0x1002, 0x4c64, 0x4c64, 3, 17}, {0x1002, 0x4c66, 0x4c66, 3, 17}, {0x1002, 0x4c67, 0x4c6f, 3, 17},
    {0x1002, 0x514d, 0x516d, 3, 18}, {0x1002, 0x5833, 0x5838, 3, 18}, {0x1002, 0x7834, 0x7834, 3, 18},
    {0x1002, 0x5960, 0x5964, 3, 19}, {0x1002, 0x5940, 0x5942, 3, 19}, {0x1002, 0x5d44, 0x5d44, 3, 19},
    {0x1002, 0x5c41, 0x5c41, 3, 19}, {0x1002, 0x5c43, 0x5c43, 3, 19}, {0x1002, 0x5c61, 0x5c63, 3, 19},
    {0x1002, 0x4150, 0x4152, 3, 20}, {0x1002, 0x4e44, 0x4e45, 3, 21}, {0x1002, 0x4e64, 0x4e65, 3, 21},
    {0x1002, 0x4e50, 0x4e50, 3, 21}, {0x1002, 0x4148, 0x4148, 3, 22}, {0x1002, 0x4168, 0x4168, 3, 22},
    {0x1002, 0x4e48, 0x4e49, 3, 22}, {0x1002, 0x4e4a, 0x4e4b, 3, 22}, {0x1002, 0x4e68, 0x4e6b, 3, 22},
    {0x1002, 0x5b60, 0x5b60, 3, 23}, {0x1002, 0x5b70, 0x5b70, 3, 23}, {0x1002, 0x5b64, 0x5b64, 3, 23},
    {0x1002, 0x5b74, 0x5b74, 3, 23}, {0x1002, 0x3e50, 0x3e50, 3, 24}, {0x1002, 0x3e70, 0x3e70, 3, 24},
    {0x1002, 0x3e54, 0x3e54, 3, 24}, {0x1002, 0x3e74, 0x3e74, 3, 24}, {0x1002, 0x4a48, 0x4a4e, 3, 25},
    {0x1002, 0x4a68, 0x4a6e, 3, 25}, {0x1002, 0x5548, 0x5554, 3, 25}, {0x1002, 0x5568, 0x5568, 3, 25},
    {0x8086, 0x7800, 0x7800, 4, 26}, {0x8086, 0x7120, 0x712a, 4, 27}, {0x8086, 0x1132, 0x1132, 4, 28},
    {0x8086, 0x2562, 0x2562, 4, 29}, {0x8086, 0x2582, 0x2582, 4, 30}, {0x8086, 0x2782, 0x2782, 4, 30},
    {0x8086, 0x2592, 0x2592, 4, 30}, {0x8086, 0x2792, 0x2792, 4, 30}, {0x8086, 0x2772, 0x2772, 4, 31},
    {0x8086, 0x2776, 0x2776, 4, 31}, {0x8086, 0x27a2, 0x27a2, 4, 31}, {0x8086, 0x27a6, 0x27a6, 4, 31},
    {0x8086, 0x2972, 0x2973, 4, 31}, {0x8086, 0x29a2, 0x29a3, 4, 32}, {0x8086, 0x2a02, 0x2a03, 4, 32},
    {0x8086, 0x2992, 0x2993, 4, 32},
    {0x102b, 0x1000, 0x1001, 5, 33}, {0x102b, 0x0520, 0x0521, 5, 34}, {0x102b, 0x0525, 0x0525, 5, 35},
    {0x102b, 0x1525, 0x1525, 5, 36}, {0x102b, 0x1527, 0x1527, 5, 37}, {0x102b, 0x2527, 0x2527, 5, 37},
    {0x12d2, 0x0018, 0x0019, 6, 38},
    {0x10de, 0x0020, 0x0020, 6, 39}, {0x10de, 0x0028, 0x002d, 6, 40}, {0x10de, 0x00a0, 0x00a0, 6, 40},
    {0x10de, 0x002e, 0x002f, 6, 40}, {0x10de, 0x0100, 0x010f, 6, 41}, {0x10de, 0x0110, 0x011f, 6, 42},
    {0x10de, 0x0150, 0x015f, 6, 42}, {0x10de, 0x0170, 0x0173, 6, 42}, {0x10de, 0x0174, 0x017c, 6, 45},
    {0x10de, 0x0180, 0x018f, 6, 42}, {0x10de, 0x0200, 0x020f, 6, 43}, {0x10de, 0x0250, 0x025f, 6, 44},
    {0x10de, 0x0280, 0x028f, 6, 44}, {0x10de, 0x0300, 0x030f, 6, 46}, {0x10de, 0x0310, 0x031f, 6, 46},
    {0x10de, 0x0321, 0x0324, 6, 47}, {0x10de, 0x0330, 0x0338, 6, 46}, {0x10de, 0x0341, 0x0343, 6, 46},
    {0x10de, 0x031a, 0x031b, 6, 48}, {0x10de, 0x0324, 0x032c, 6, 48}, {0x10de, 0x014f, 0x014f, 6, 49},
    {0x10de, 0x0221, 0x0221, 6, 49}, {0x10de, 0x00f3, 0x00f3, 6, 49}, {0x10de, 0x0161, 0x0162, 6, 49},
    {0x10de, 0x0167, 0x0167, 6, 49}, {0x10de, 0x0164, 0x0164, 6, 49}, {0x10de, 0x00f1, 0x00f2, 6, 50},
    {0x10de, 0x0140, 0x0148, 6, 50}, {0x10de, 0x0040, 0x004e, 6, 51}, {0x10de, 0x00f0, 0x00f0, 6, 51},
    {0x10de, 0x00f9, 0x00f9, 6, 51}, {0x10de, 0x00c0, 0x00c1, 6, 51}, {0x10de, 0x00c2, 0x00c2, 6, 51},
    {0x10de, 0x00c8, 0x00c8, 6, 51}, {0x10de, 0x00c9, 0x00c9, 6, 51}, {0x10de, 0x0091, 0x0092, 6, 52},
    {0x10de, 0x0099, 0x0099, 6, 52},
    {0x5333, 0x8a20, 0x8a21, 7, 53}, {0x5333, 0x8a22, 0x8a23, 7, 54}, {0x5333, 0x8c10, 0x8c12, 7, 54},
    {0x5333, 0x9102, 0x9102, 7, 55},
    {0x1039, 0x6300, 0x6300, 8, 56},
    {0x1023, 1, 0, 9, 0},  // a vendor without device ranges
};
// A range added or removed has to change this count too, or the build stops.
static_assert(sizeof(kRanges) / sizeof(kRanges[0]) == 129, "129 device ranges");

// Vendor classes without an entry here, such as 1 and 7, leave the adapter's name empty.
struct VendorName {
    u32 vendorClass;
    const char16_t* name;
};
const VendorName kVendorNames[] = {{2, u"3dlabs"}, {3, u"ati"}, {4, u"intel"}, {5, u"matrox"}, {6, u"nvidia"}, {8, u"sis"}};

// Device classes without a row, for example 18, and the unknown class 0 keep the default level 2
// in both places.
struct QualityRow {
    u32 deviceClass, level1, level2;
};
const QualityRow kQuality[] = {
    {13, 1, 0}, {14, 1, 0}, {15, 1, 0}, {16, 1, 1}, {17, 1, 1}, {19, 1, 1}, {20, 1, 1}, {21, 1, 1}, {22, 1, 1},
    {23, 1, 1}, {24, 1, 1}, {25, 2, 2}, {26, 0, 0}, {27, 0, 0}, {28, 0, 0}, {29, 0, 0}, {30, 1, 1}, {31, 1, 1},
    {32, 1, 1}, {38, 0, 0}, {39, 0, 0}, {40, 0, 0}, {41, 0, 0}, {42, 0, 0}, {43, 1, 1}, {44, 1, 1}, {45, 0, 1},
    {46, 1, 1}, {47, 0, 1}, {48, 0, 1}, {49, 1, 1}, {50, 2, 2}, {51, 2, 2}, {52, 2, 2},
};
static_assert(sizeof(kQuality) / sizeof(kQuality[0]) == 34, "34 quality rows");

// Packs a four-part version with the first part in the top bits, so a plain integer comparison
// orders versions part by part. Each part must stay below 65536, or it would spill into its
// neighbour. V(6, 14, 10, 6177) is 0x0006000E000A1821.
constexpr u64 V(u64 a, u64 b, u64 c, u64 d) { return (a << 48) | (b << 32) | (c << 16) | d; }
constexpr u64 ANY_MAX = V(65535, 65535, 65535, 65535);

}  // namespace

// A zero in any of the three class fields matches whatever the adapter has; a nonzero one must be
// equal.
struct Dx9CompatRow {
    u32 vendorClass, deviceClass, osClass;
    // Half-open range: versionMin is included, versionMax is not. V(4, 14, 10, 5664) to V(4, 14,
    // 10, 5673) covers builds 5664 to 5672.
    u64 versionMin, versionMax;
    // One row may set several bits: 0x10800 is 0x10000 and 0x800 together.
    u32 flags;
};

namespace {
const Dx9CompatRow kRows[] = {
    {3, 8, 0, 0, ANY_MAX, 0x8000},
    {3, 9, 0, 0, ANY_MAX, 0x8000},
    {6, 38, 0, 0, ANY_MAX, 0x20},
    {6, 0, 0, 0, V(6, 0, 0, 0), 0x4000},
    {6, 0, 0, V(4, 13, 1, 1240), V(4, 13, 1, 1241), 0x100},
    {6, 0, 0, V(5, 13, 1, 1240), V(5, 13, 1, 1241), 0x100},
    {6, 0, 0, 0, V(6, 13, 10, 4072), 0x800000},
    {6, 41, 0, 0, ANY_MAX, 0x200000},
    {6, 42, 0, 0, ANY_MAX, 0x200000},
    {6, 43, 0, 0, ANY_MAX, 0x200000},
    {6, 43, 0, 0, ANY_MAX, 0x400},
    {6, 41, 0, 0, ANY_MAX, 0x1},
    {6, 42, 0, 0, ANY_MAX, 0x1},
    {6, 43, 0, 0, ANY_MAX, 0x1},
    {6, 44, 0, 0, ANY_MAX, 0x1},
    {6, 0, 0, 0, ANY_MAX, 0x1000000},
    {3, 13, 0, 0, ANY_MAX, 0x10},
    {3, 14, 0, 0, ANY_MAX, 0x10},
    {3, 15, 0, 0, ANY_MAX, 0x10},
    {6, 46, 0, V(4, 14, 10, 5664), V(4, 14, 10, 5673), 0x8},
    {6, 46, 0, V(6, 14, 10, 5664), V(6, 14, 10, 5673), 0x8},
    {6, 47, 0, V(4, 14, 10, 5664), V(4, 14, 10, 5673), 0x8},
    {6, 47, 0, V(6, 14, 10, 5664), V(6, 14, 10, 5673), 0x8},
    {6, 48, 0, V(4, 14, 10, 5664), V(4, 14, 10, 5673), 0x8},
    {6, 48, 0, V(6, 14, 10, 5664), V(6, 14, 10, 5673), 0x8},
    {4, 0, 0, 0, ANY_MAX, 0x80},
    {6, 0, 2, 0, ANY_MAX, 0x2},
    {6, 0, 3, 0, ANY_MAX, 0x2},
    {3, 13, 0, V(4, 14, 10, 6094), V(4, 14, 10, 6497), 0x40},
    {3, 13, 0, V(6, 14, 10, 6094), V(6, 14, 10, 6497), 0x40},
    {3, 10, 0, V(4, 14, 10, 6094), V(4, 14, 10, 6497), 0x40},
    {3, 10, 0, V(6, 14, 10, 6094), V(6, 14, 10, 6497), 0x40},
    {4, 27, 0, 0, ANY_MAX, 0x1000},
    {6, 39, 0, 0, ANY_MAX, 0x1000},
    {6, 40, 0, 0, ANY_MAX, 0x1000},
    {6, 0, 0, V(4, 14, 10, 5664), V(4, 14, 10, 5673), 0x200},
    {6, 0, 0, V(6, 14, 10, 5664), V(6, 14, 10, 5673), 0x200},
    {3, 16, 0, 0, ANY_MAX, 0x20000},
    {3, 17, 0, 0, ANY_MAX, 0x20000},
    {3, 18, 0, 0, ANY_MAX, 0x20000},
    {3, 19, 0, 0, ANY_MAX, 0x20000},
    {4, 30, 0, 0, ANY_MAX, 0x4000040},
    {4, 31, 0, 0, ANY_MAX, 0x4000040},
    {4, 32, 0, 0, ANY_MAX, 0x4000040},
    {4, 26, 0, 0, ANY_MAX, 0x8000000},
    {4, 27, 0, 0, ANY_MAX, 0x8000000},
    {4, 28, 0, 0, ANY_MAX, 0x8000000},
    {4, 29, 0, 0, ANY_MAX, 0x8000000},
    {4, 30, 0, 0, ANY_MAX, 0x10000000},
    {4, 31, 0, 0, ANY_MAX, 0x10000000},
    {4, 32, 0, 0, ANY_MAX, 0x10000000},
    {3, 0, 1, V(4, 14, 1, 512), ANY_MAX, 0x10800},
    {3, 0, 2, V(4, 14, 1, 512), ANY_MAX, 0x10800},
    {3, 0, 3, V(4, 14, 1, 512), ANY_MAX, 0x10800},
    {0, 0, 1, 0, ANY_MAX, 0x10800},
    {0, 0, 2, 0, ANY_MAX, 0x10800},
    {0, 0, 3, 0, ANY_MAX, 0x10800},
    {6, 0, 6, 0, ANY_MAX, 0x2000},
    {3, 0, 0, V(4, 14, 10, 0), V(4, 14, 10, 9138), 0x400000},
    {3, 0, 0, V(6, 14, 10, 0), V(6, 14, 10, 6476), 0x400000},
    {6, 0, 0, V(4, 14, 10, 0), V(4, 14, 10, 6176), 0x400000},
    {6, 0, 0, V(6, 14, 10, 0), V(6, 14, 10, 6177), 0x400000},
};
static_assert(sizeof(kRows) / sizeof(kRows[0]) == 62, "62 workaround rows");
}  // namespace

// Expects the major version in the lowest byte and the minor in the next, so 0x0a04 is 4.10;
// higher bits are ignored. The match is exact: 6.1 (0x0106) gives 0, which satisfies only the rows
// that leave osClass at 0.
u32 IDxCompatOsClass(u32 version) {
    switch (version & 0xffff) {
        case 0x0004: return 1;  // 4.0
        case 0x0a04: return 2;  // 4.10
        case 0x5a04: return 3;  // 4.90
        case 0x0005: return 4;  // 5.0
        case 0x0105: return 5;  // 5.1
        case 0x0006: return 6;  // 6.0
        default: return 0;
    }
}

// adapter->deviceType must be set before the call, as it decides whether anything beyond the
// defaults is filled in.
void IDxCompatLookup(DxAdapter* adapter, const D9AdapterIdentifier& id, u32 osVersion) {
    // Cleared first because the matches below are ORed in; a repeated lookup would otherwise keep
    // old bits.
    adapter->compatFlags = 0;
    adapter->qualityLevels[0] = adapter->qualityLevels[1] = 2;
    adapter->vendorName[0] = 0;
    // Other device types keep the defaults above, and their pciDevice and pciVendor are not
    // written.
    if (adapter->deviceType != D9DEVTYPE_HAL)
        return;
    adapter->pciDevice = id.deviceId;
    adapter->pciVendor = id.vendorId;
    // An unknown vendor leaves both at 0, yet the rows without a vendor class can still apply to
    // it.
    u32 vendorClass = 0, deviceClass = 0;
    for (const DeviceRange& r : kRanges) {
        if (r.vendor != id.vendorId)
            continue;
        // Taken before the device test, so an unlisted device of a known vendor still gets the
        // vendor-wide rows and the name. The 0x1023 entry relies on this: its low 1 is above its
        // high 0, so it matches no device and supplies the class alone.
        vendorClass = r.vendorClass;
        if (id.deviceId >= r.low && id.deviceId <= r.high) {
            deviceClass = r.deviceClass;
            // Overlapping ranges depend on this stop. Device 0x5157 of vendor 0x1002 gets class 15
            // from its own entry before the wider 0x514d..0x516d, class 18, is reached.
            break;
        }
    }
    const u32 osClass = IDxCompatOsClass(osVersion);
    for (const Dx9CompatRow& row : kRows) {
        if (row.vendorClass && row.vendorClass != vendorClass)
            continue;
        if (row.deviceClass && row.deviceClass != deviceClass)
            continue;
        if (row.osClass && row.osClass != osClass)
            continue;
        if (id.driverVersion < row.versionMin || id.driverVersion >= row.versionMax)
            continue;
        // Example: device 0x0322 of vendor 0x10de is class 6/47. With driver 6.14.10.5670 on
        // system 5.1 it collects 0x1000000, 0x8, 0x200 and 0x400000, together 0x1400208.
        adapter->compatFlags |= row.flags;
    }
    // Each device class has at most one row, so running on after a match changes nothing.
    for (const QualityRow& q : kQuality) {
        if (q.deviceClass == deviceClass) {
            adapter->qualityLevels[0] = q.level1;
            adapter->qualityLevels[1] = q.level2;
        }
    }
    for (const VendorName& v : kVendorNames) {
        if (v.vendorClass == vendorClass) {
            u32 i = 0;
            // Copies at most 31 characters, which leaves index 31 for the terminator; vendorName
            // therefore needs room for 32.
            for (; v.name[i] && i < 31; ++i)
                adapter->vendorName[i] = v.name[i];
            adapter->vendorName[i] = 0;
        }
    }
}
