// MIDI input: short messages (status in bits 0-7, first data byte in 8-15,
// second in 16-23) from a source that delivers them on a thread of its own.
// The device is the ALSA sequencer; tests use the fake source.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "Core/Basics/Types.h"

class IThread;

typedef void (*FMidiShortMessage)(void* user, u32 message);

constexpr u32 MidiShortMessage(u32 status, u32 data1, u32 data2) {
    return (status & 0xff) | (data1 & 0xff) << 8 | (data2 & 0xff) << 16;
}

class IMidiSource {
public:
    virtual ~IMidiSource() = default;
    virtual const char* Name() const = 0;
    // Starts calling `callback` from the source's thread for each message
    // until the source is destroyed; false when it cannot start.
    virtual bool Start(FMidiShortMessage callback, void* user) = 0;
};

// The system's MIDI input: a port "MIDI in" of the sequencer client
// "Zentorix", connected to the first port that other clients offer for
// reading (a hardware port first); others can connect more. Null when there
// is no sequencer (no /dev/snd/seq) or no port can be made.
IMidiSource* MidiOpenDevice();

// A source that delivers what Send queues, in order, from its own thread.
class CMidiFakeSource final : public IMidiSource {
public:
    ~CMidiFakeSource() override;
    const char* Name() const override { return "fake"; }
    bool Start(FMidiShortMessage callback, void* user) override;
    // Any thread.
    void Send(u32 message);
    // Waits (at most timeoutMs) until everything sent has been delivered.
    bool WaitDelivered(u32 timeoutMs);

private:
    static u32 Body(class IThreadContext* context, void* param);
    void Run();

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<u32> m_queue;
    bool m_stop = false;
    bool m_busy = false;
    FMidiShortMessage m_callback = nullptr;
    void* m_user = nullptr;
    IThread* m_thread = nullptr;
};
