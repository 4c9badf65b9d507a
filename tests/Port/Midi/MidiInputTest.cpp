// Sequencer events as short messages; the fake source delivering in order
// from its own thread; the device where the machine has a sequencer.
#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>
#include <vector>

#include "Port/Midi/MidiInput.h"
#include "Port/Midi/MidiSeq.h"

TEST(MidiSeq, ChannelEventsBecomeShortMessages) {
    // Pitch bend arrives as a signed value and leaves as 14 bits, the low 7 first, after 8192 is
    // added: 0 becomes 8192 = 64 * 128 (data bytes 0 and 64), 8191 becomes 16383 (127 and 127).
    struct {
        snd_seq_event_type_t type;
        u8 channel;
        int a, b;  // note and velocity, or controller parameter and value
        u32 expected;
    } cases[] = {
        {SND_SEQ_EVENT_NOTEON, 2, 60, 100, MidiShortMessage(0x92, 60, 100)},
        {SND_SEQ_EVENT_NOTEOFF, 15, 61, 0, MidiShortMessage(0x8f, 61, 0)},
        {SND_SEQ_EVENT_KEYPRESS, 0, 62, 5, MidiShortMessage(0xa0, 62, 5)},
        {SND_SEQ_EVENT_CONTROLLER, 0, 7, 127, MidiShortMessage(0xb0, 7, 127)},
        {SND_SEQ_EVENT_PGMCHANGE, 4, 0, 33, MidiShortMessage(0xc4, 33, 0)},
        {SND_SEQ_EVENT_CHANPRESS, 1, 0, 90, MidiShortMessage(0xd1, 90, 0)},
        {SND_SEQ_EVENT_PITCHBEND, 3, 0, 0, MidiShortMessage(0xe3, 0, 64)},        // centre
        {SND_SEQ_EVENT_PITCHBEND, 3, 0, -8192, MidiShortMessage(0xe3, 0, 0)},     // lowest
        {SND_SEQ_EVENT_PITCHBEND, 3, 0, 8191, MidiShortMessage(0xe3, 127, 127)},  // highest
    };
    for (const auto& c : cases) {
        snd_seq_event_t event{};
        event.type = c.type;
        // The event's data is a union, so each type has to fill the member that belongs to it. Key
        // pressure goes with the notes; program change, channel pressure and pitch bend carry
        // their number in value, which is why a is 0 in their rows.
        if (c.type == SND_SEQ_EVENT_NOTEON || c.type == SND_SEQ_EVENT_NOTEOFF || c.type == SND_SEQ_EVENT_KEYPRESS) {
            event.data.note.channel = c.channel;
            event.data.note.note = u8(c.a);
            event.data.note.velocity = u8(c.b);
        } else {
            event.data.control.channel = c.channel;
            event.data.control.param = unsigned(c.a);
            event.data.control.value = c.b;
        }
        u32 message = 0;
        ASSERT_TRUE(MidiSeqEventToShort(event, &message)) << c.type;
        EXPECT_EQ(message, c.expected) << c.type;
    }
    // Types with no short form must be refused: a system exclusive message has no fixed length,
    // and a subscription is a notice of the sequencer, not MIDI data.
    snd_seq_event_t sysex{};
    sysex.type = SND_SEQ_EVENT_SYSEX;
    u32 message = 0;
    EXPECT_FALSE(MidiSeqEventToShort(sysex, &message));
    sysex.type = SND_SEQ_EVENT_PORT_SUBSCRIBED;
    EXPECT_FALSE(MidiSeqEventToShort(sysex, &message));
}

namespace {

// The source's thread appends under the lock; the test reads the messages without it, which holds
// only once the source is destroyed.
struct CCollect {
    std::mutex lock;
    std::vector<u32> messages;
};

void Collect(void* user, u32 message) {
    auto* collect = static_cast<CCollect*>(user);
    std::lock_guard<std::mutex> hold(collect->lock);
    collect->messages.push_back(message);
}

}  // namespace

TEST(MidiFakeSource, DeliversInOrderFromItsThread) {
    CCollect collect;
    {
        CMidiFakeSource source;
        // A refused start must leave the source unstarted, or the next Start would fail.
        EXPECT_FALSE(source.Start(nullptr, nullptr));
        ASSERT_TRUE(source.Start(Collect, &collect));
        EXPECT_FALSE(source.Start(Collect, &collect));  // once
        // The note is i modulo 128, so message 130 carries note 2; a lost message or two swapped
        // neighbours give a mismatch below.
        for (u32 i = 0; i < 1000; ++i)
            source.Send(MidiShortMessage(0x90, i & 0x7f, 1));
        ASSERT_TRUE(source.WaitDelivered(60000));
        source.Send(MidiShortMessage(0x80, 1, 2));  // may be pending when the source goes
    }
    // At least, not exactly: the last message sent may or may not have been delivered.
    ASSERT_GE(collect.messages.size(), 1000u);
    for (u32 i = 0; i < 1000; ++i)
        ASSERT_EQ(collect.messages[i], MidiShortMessage(0x90, i & 0x7f, 1));
}

TEST(MidiDevice, OpensWhereASequencerExists) {
    IMidiSource* device = MidiOpenDevice();
    if (access("/dev/snd/seq", R_OK | W_OK) != 0) {
        EXPECT_EQ(device, nullptr);  // no sequencer: refused, not ended
        GTEST_SKIP() << "no ALSA sequencer";
    }
    ASSERT_NE(device, nullptr);
    CCollect collect;
    EXPECT_TRUE(device->Start(Collect, &collect));
    delete device;  // ends its thread
}
