// The sequencer's events as short messages (for the device and its tests).
#pragma once

#include <alsa/asoundlib.h>

#include "Core/Basics/Types.h"

// True with the short message of a channel event (note off and on, key and
// channel pressure, controller, program change, pitch bend); false for
// every other event (system exclusive, clock, port notices ...).
bool MidiSeqEventToShort(const snd_seq_event_t& event, u32* message);
