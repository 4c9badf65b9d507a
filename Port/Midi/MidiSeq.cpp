// The ALSA sequencer as the MIDI input: our own client and port, connected
// to the first port offered for reading, read on our own thread, which
// polls the sequencer and a pipe that ends it.
#include "Port/Midi/MidiSeq.h"

#include <poll.h>
#include <cerrno>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "Core/Basics/Log.h"
#include "Core/Common/Thread.h"
#include "Port/Midi/MidiInput.h"

// Leaves message untouched when it returns false. Channels are masked to four bits so that they
// cannot spill into the status nibble; a note on with velocity 0 is passed through as a note on.
bool MidiSeqEventToShort(const snd_seq_event_t& event, u32* message) {
    // Both names refer to the same union, so each case reads just the member that its event type
    // fills.
    const snd_seq_ev_note_t& note = event.data.note;
    const snd_seq_ev_ctrl_t& control = event.data.control;
    u32 channel;
    switch (event.type) {
    case SND_SEQ_EVENT_NOTEOFF:
        *message = MidiShortMessage(0x80 | (note.channel & 15), note.note, note.velocity);
        return true;
    case SND_SEQ_EVENT_NOTEON:
        *message = MidiShortMessage(0x90 | (note.channel & 15), note.note, note.velocity);
        return true;
    case SND_SEQ_EVENT_KEYPRESS:
        *message = MidiShortMessage(0xa0 | (note.channel & 15), note.note, note.velocity);
        return true;
    case SND_SEQ_EVENT_CONTROLLER:
        *message = MidiShortMessage(0xb0 | (control.channel & 15), control.param, control.value);
        return true;
    // Program change and channel pressure carry one data byte, which comes from value, not param;
    // the second byte is sent as 0.
    case SND_SEQ_EVENT_PGMCHANGE:
        *message = MidiShortMessage(0xc0 | (control.channel & 15), control.value, 0);
        return true;
    case SND_SEQ_EVENT_CHANPRESS:
        *message = MidiShortMessage(0xd0 | (control.channel & 15), control.value, 0);
        return true;
    case SND_SEQ_EVENT_PITCHBEND: {
        channel = control.channel & 15;
        // The sequencer's bend is centred on 0, the MIDI one on 8192, sent as two 7-bit halves,
        // low half first. A centred wheel on channel 0 gives 8192, so the halves are 0 and 64 and
        // the message is 0x4000E0. The clamp keeps the high half within 7 bits.
        int value = control.value + 8192;
        value = value < 0 ? 0 : value > 16383 ? 16383 : value;
        *message = MidiShortMessage(0xe0 | channel, u32(value) & 0x7f, u32(value) >> 7);
        return true;
    }
    default:
        return false;
    }
}

namespace {

// Takes the place of the ALSA library's default handler, which prints to stderr.
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

// Open must succeed before Start. From then on Run, on its own thread, is the sole reader of the
// sequencer, and the destructor ends that thread before it closes what the thread uses.
class CMidiSeqSource final : public IMidiSource {
public:
    ~CMidiSeqSource() override {
        if (m_thread) {
            // The byte makes the pipe readable, which wakes the poll in Run that otherwise has no
            // timeout. The thread is joined before the pipe and the sequencer are closed, since
            // Run still uses both.
            char stop = 1;
            if (write(m_pipe[1], &stop, 1) < 0) {
            }
            m_thread->StopAndWait();
            m_thread->Release();
        }
        // pipe fills both ends or neither, so testing one is enough.
        if (m_pipe[0] >= 0) {
            close(m_pipe[0]);
            close(m_pipe[1]);
        }
        if (m_seq)
            snd_seq_close(m_seq);
    }

    const char* Name() const override { return "alsa"; }

    // A failure part way leaves whatever was opened in the members; the destructor releases it
    // when MidiOpenDevice deletes the object.
    bool Open() {
        // The error handler is global to the process, so it is set once however many sources are
        // opened.
        static std::once_flag once;
        std::call_once(once, [] { snd_lib_error_set_handler(QuietAlsa); });
        // Nonblocking mode lets the read loop in Run end when no event is left instead of hanging
        // where the stop pipe is not watched.
        if (snd_seq_open(&m_seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0) {
            m_seq = nullptr;
            return false;
        }
        snd_seq_set_client_name(m_seq, "Zentorix");
        // The capabilities are seen from the other clients: they write to this port and may
        // subscribe to it, which makes it an input for us.
        m_port = snd_seq_create_simple_port(m_seq, "MIDI in", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                            SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
        if (m_port < 0 || pipe(m_pipe) < 0)
            return false;
        // Finding nothing to connect to is no failure; the port stays open for others to connect.
        ConnectFirstSource();
        return true;
    }

    bool Start(FMidiShortMessage callback, void* user) override {
        if (m_thread || !callback)
            return false;
        // Set before the thread is created, because Run reads them without a lock.
        m_callback = callback;
        m_user = user;
        if (!ThreadCreate(Body, this, u"MIDI input", &m_thread)) {
            m_thread = nullptr;
            return false;
        }
        return true;
    }

private:
    // The first port of another client that can be read and subscribed to,
    // a hardware port before any other.
    void ConnectFirstSource() {
        int self = snd_seq_client_id(m_seq);
        int best[2][2] = {{-1, -1}, {-1, -1}};  // [hardware?][client, port]
        snd_seq_client_info_t* client;
        snd_seq_port_info_t* port;
        snd_seq_client_info_alloca(&client);
        snd_seq_port_info_alloca(&port);
        // Client -1 makes the query begin with the first client; port -1 below does the same for
        // each client's ports.
        snd_seq_client_info_set_client(client, -1);
        while (snd_seq_query_next_client(m_seq, client) >= 0) {
            int id = snd_seq_client_info_get_client(client);
            if (id == self || id == SND_SEQ_CLIENT_SYSTEM)
                continue;
            snd_seq_port_info_set_client(port, id);
            snd_seq_port_info_set_port(port, -1);
            while (snd_seq_query_next_port(m_seq, port) >= 0) {
                unsigned caps = snd_seq_port_info_get_capability(port);
                const unsigned want = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
                // Both bits are needed, to read the port and to subscribe to it; ports marked as
                // not for export are left alone.
                if ((caps & want) != want || (caps & SND_SEQ_PORT_CAP_NO_EXPORT))
                    continue;
                int hardware = (snd_seq_port_info_get_type(port) & SND_SEQ_PORT_TYPE_HARDWARE) ? 1 : 0;
                // Keeps the first match of each kind, so later ports do not displace it.
                if (best[hardware][0] < 0) {
                    best[hardware][0] = id;
                    best[hardware][1] = snd_seq_port_info_get_port(port);
                }
            }
        }
        int* pick = best[1][0] >= 0 ? best[1] : best[0];
        if (pick[0] >= 0 && snd_seq_connect_from(m_seq, m_port, pick[0], pick[1]) < 0)
            LogPrintf(LOG_DEBUG, "MIDI input: cannot connect to %d:%d", pick[0], pick[1]);
    }

    static u32 Body(IThreadContext*, void* param) {
        static_cast<CMidiSeqSource*>(param)->Run();
        return 0;
    }

    void Run() {
        int count = snd_seq_poll_descriptors_count(m_seq, POLLIN);
        // Slot 0 is the stop pipe and the sequencer's descriptors follow, so a count of zero or
        // less still leaves a valid array.
        std::vector<pollfd> fds(std::size_t(count > 0 ? count : 0) + 1);
        fds[0] = pollfd{m_pipe[0], POLLIN, 0};
        if (count > 0)
            snd_seq_poll_descriptors(m_seq, fds.data() + 1, unsigned(count), POLLIN);
        for (;;) {
            // A signal that interrupts poll does not end the thread; other errors do.
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
                return;
            if (fds[0].revents)
                return;
            snd_seq_event_t* event = nullptr;
            int left;
            // The call returns how much input is still in the library's buffer. While that is
            // above 0 the loop must go on, because poll sees the descriptor and not events already
            // buffered. At 0 it goes back to poll, and a negative result, such as nothing to read,
            // ends the loop too.
            while ((left = snd_seq_event_input(m_seq, &event)) >= 0 && event) {
                u32 message;
                if (MidiSeqEventToShort(*event, &message))
                    m_callback(m_user, message);
                if (left == 0)
                    break;
            }
        }
    }

    snd_seq_t* m_seq = nullptr;
    int m_port = -1;
    // Read end, then write end; -1 until Open has made the pipe.
    int m_pipe[2] = {-1, -1};
    IThread* m_thread = nullptr;
    FMidiShortMessage m_callback = nullptr;
    void* m_user = nullptr;
};

}  // namespace

// The caller owns the returned source and ends input by deleting it.
IMidiSource* MidiOpenDevice() {
    auto* source = new CMidiSeqSource;
    if (!source->Open()) {
        delete source;
        return nullptr;
    }
    return source;
}
