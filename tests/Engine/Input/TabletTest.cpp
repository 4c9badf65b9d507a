/*
 * Drives tablet packets through the input queue against a scripted pen and checks the records that
 * come out. A test fills the pen's packet list, posts a WT_PACKET carrying an index into it, and
 * pops the result; the device is opened on demand by the first such packet. The pen's name, axis
 * maximum and presence are read when it is opened, so a change to them takes effect after
 * TabletClose.
 */
#include "Engine/Input/Tablet.h"
#include "InputTestSupport.h"
#include "Port/Tablet/Tablet.h"

namespace {

class FakePen final : public IPortTablet {
public:
    std::u16string name = u"WACOM Intuos";
    i32 maximum = 1023;
    bool present = true;
    int opens = 0, closes = 0;
    std::vector<PortTabletPacket> packets;

    bool Open(PortWnd, wchar* out, u32 chars, PortTabletAxis* pressure) override {
        ++opens;
        if (!present)
            return false;
        // Copies at most chars - 1 characters and then writes the terminator, so chars must be at
        // least 1. A longer name is cut.
        u32 n = 0;
        for (; n + 1 < chars && n < name.size(); ++n)
            out[n] = name[n];
        out[n] = 0;
        *pressure = {0, maximum, 0, 0};
        return true;
    }
    void Close() override { ++closes; }
    bool Packet(u32 serial, PortTabletPacket* packet) override {
        // The serial is simply an index into packets; one past the end reports failure, like a
        // packet that has already left the driver's queue.
        if (serial >= packets.size())
            return false;
        *packet = packets[serial];
        return true;
    }
};

class TabletTest : public InputTest {
protected:
    void SetUp() override {
        InputTest::SetUp();
        PortTabletSetBackend(&m_pen);
    }
    void TearDown() override {
        // Closed while the pen is still installed, because the backend pointer refers to a member
        // of this fixture. An open device left over would also keep the next test from opening its
        // own.
        TabletClose();
        PortTabletSetBackend(nullptr);
        InputTest::TearDown();
    }
    std::vector<InputRecord> Packet(u32 serial) {
        InputPostMessage(m_window, WT_PACKET, serial, 0);
        return PopAll();
    }
    FakePen m_pen;
};

TEST_F(TabletTest, PacketsBecomeRecordsWithScaledPressure) {
    m_pen.packets = {
        {0, 1, 0, 1023, {}, {}},          // full pressure
        {0, 1, 0, 0, {}, {}},             // none
        {TPS_INVERT, 0x102, 0, 512, {}, {}},  // inverted pen; only the low byte of the cursor
        {0, 1, 0, 5000, {}, {}},          // above the axis maximum: held at 65535
    };
    // Pressure is scaled to 0..65535 with the fraction dropped: 512 * 65535 / 1023 = 32799.5,
    // giving 32799. In the third value, 0x100 marks the inverted pen and 2 is the cursor's low
    // byte.
    struct {
        u32 value, flags;
    } expected[] = {{1, 65535}, {1, 0}, {0x102, 32799}, {1, 65535}};
    for (u32 i = 0; i < 4; ++i) {
        auto recs = Packet(i);
        ASSERT_EQ(recs.size(), 1u) << i;
        EXPECT_EQ(recs[0].type, u32(INPUT_TABLET));
        EXPECT_EQ(recs[0].value, expected[i].value) << i;
        EXPECT_EQ(recs[0].flags, expected[i].flags) << i;
    }
    EXPECT_EQ(m_pen.opens, 1);  // opened on the first packet only
    EXPECT_TRUE(Packet(99).empty());  // a packet that is gone
    EXPECT_EQ(TabletScalePressure(0xFFFFFFFFu, 1), 65535u);  // no 32-bit overflow
    EXPECT_EQ(TabletScalePressure(70000, 70000), 65535u);
    // A maximum of zero yields 0 instead of a division by zero.
    EXPECT_EQ(TabletScalePressure(1, 0), 0u);
    int minimum, maximum;
    EXPECT_EQ(TabletGetPressureRange(&minimum, &maximum), 1);
    EXPECT_EQ(maximum, 1023);
}

TEST_F(TabletTest, OnlyTheMakersDevicesInCapitalsAreOpened) {
    struct {
        // The match is on capital letters at the start of the name, so "WACOMX" passes without a
        // space while "Wacom Intuos" is refused.
        const char16_t* name;
        bool opens;
    } cases[] = {{u"WACOM Bamboo", true}, {u"WACOMX", true}, {u"Wacom Intuos", false}, {u"Other pen", false}};
    m_pen.packets = {{0, 1, 0, 100, {}, {}}};
    for (auto& c : cases) {
        // Forces the next packet to open the device again and see the new name; otherwise the
        // previous case's open device would answer.
        TabletClose();
        m_pen.name = c.name;
        EXPECT_EQ(Packet(0).size(), c.opens ? 1u : 0u);
        EXPECT_EQ(TabletIsOpen(), c.opens ? 1 : 0);
    }
    TabletClose();
    m_pen.present = false;
    EXPECT_TRUE(Packet(0).empty());
    // Both start at 7 so that the failing call can be seen to overwrite the maximum with 0.
    int minimum = 7, maximum = 7;
    EXPECT_EQ(TabletGetPressureRange(&minimum, &maximum), 0);
    EXPECT_EQ(maximum, 0);
}

}  // namespace
