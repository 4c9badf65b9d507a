// The driver-compatibility table: device classes, version ranges, quality
// levels and vendor names, and the identity the stand-in reports.
#include <gtest/gtest.h>

#include "Engine/Gr/Dx9/Dx9DrawConst.h"
#include "Engine/Gr/Dx9/Dx9Internal.h"
#include "Engine/Gr/Dx9/Dx9State.h"

namespace {

constexpr u64 V(u64 a, u64 b, u64 c, u64 d) { return (a << 48) | (b << 32) | (c << 16) | d; }

DxAdapter Lookup(u32 vendor, u32 device, u64 version, u32 osVersion, u32 type = D9DEVTYPE_HAL) {
    DxAdapter adapter = {};
    adapter.deviceType = type;
    D9AdapterIdentifier id = {};
    id.vendorId = vendor;
    id.deviceId = device;
    id.driverVersion = version;
    IDxCompatLookup(&adapter, id, osVersion);
    return adapter;
}

TEST(Dx9CompatTest, RowsClassesAndLevels) {
    // NVIDIA 0x0175 is device class 45; on 5.1 with a recent driver only row 15 applies.
    DxAdapter a = Lookup(0x10de, 0x0175, V(6, 14, 10, 7000), 0x0105);
    EXPECT_EQ(a.compatFlags, 0x1000000u);
    EXPECT_EQ(a.qualityLevels[0], 0u);
    EXPECT_EQ(a.qualityLevels[1], 1u);
    EXPECT_EQ(std::u16string(a.vendorName), u"nvidia");

    // ATI on 4.0 from driver 4.14.1.512: rows 51 and 54 together.
    EXPECT_EQ(Lookup(0x1002, 0x9999, V(4, 14, 1, 512), 0x0004).compatFlags & 0x10800u, 0x10800u);
    EXPECT_EQ(Lookup(0x1002, 0x9999, V(4, 14, 1, 511), 0x0004).compatFlags, 0x10800u) << "row 54 alone";

    // A version equal to a row's maximum does not match it (row 6: below 6.13.10.4072).
    EXPECT_TRUE(Lookup(0x10de, 0x9999, V(6, 13, 10, 4071), 0x0105).compatFlags & 0x800000u);
    EXPECT_FALSE(Lookup(0x10de, 0x9999, V(6, 13, 10, 4072), 0x0105).compatFlags & 0x800000u);
    // Rows 4 and 5 name one version.
    EXPECT_TRUE(Lookup(0x10de, 0x9999, V(5, 13, 1, 1240), 0).compatFlags & 0x100u);
    EXPECT_FALSE(Lookup(0x10de, 0x9999, V(5, 13, 1, 1241), 0).compatFlags & 0x100u);

    // Intel class 30: hardware vertex processing off, VS 1.1 in software, 64 MB.
    DxAdapter intel = Lookup(0x8086, 0x2582, V(6, 14, 10, 1), 0x0105);
    EXPECT_EQ(intel.compatFlags, 0x80u | 0x4000040u | 0x10000000u);
    EXPECT_EQ(std::u16string(intel.vendorName), u"intel");

    // The first matching range wins (0x4337 is in class 10 before class 11).
    EXPECT_TRUE(Lookup(0x1002, 0x4337, V(6, 14, 10, 6100), 0).compatFlags & 0x40u);

    // Reference devices: no flags, levels 2 and 2, no name.
    DxAdapter ref = Lookup(0x10de, 0x0175, V(6, 14, 10, 7000), 0x0105, D9DEVTYPE_REF);
    EXPECT_EQ(ref.compatFlags, 0u);
    EXPECT_EQ(ref.qualityLevels[0], 2u);
    EXPECT_EQ(ref.vendorName[0], 0);
}

TEST(Dx9CompatTest, SystemClassesAndTheStandInsIdentity) {
    EXPECT_EQ(IDxCompatOsClass(0x0004), 1u);
    EXPECT_EQ(IDxCompatOsClass(0x5a04), 3u);
    EXPECT_EQ(IDxCompatOsClass(0x0105), 5u);
    EXPECT_EQ(IDxCompatOsClass(0x0006), 6u);
    EXPECT_EQ(IDxCompatOsClass(0x0206), 0u);
    // The stand-in: NVIDIA's vendor id, a device id no range lists, driver
    // 6.14.10.9999, system class 0: only row 15, which nothing consults.
    EXPECT_EQ(Lookup(0x10de, 0x5a58, V(6, 14, 10, 9999), 0).compatFlags, 0x1000000u);
}

}  // namespace
