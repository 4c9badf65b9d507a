// Replays a call record onto another device (the GL device, usually), so that
// a sequence recorded on the recording device draws the same picture there.
#pragma once

#include <string>
#include <vector>

#include "Port/D3d9/Mem/D9CallRecord.h"

// Objects are matched by the serials in the record; the objects the replay
// creates are released at its end. Calls whose recorded result was a failure
// (injected ones) are skipped; calls failing during the replay do not stop it.
// Returns the first failing call's result (with its text in *error) or D9_OK.
D9Result D9Replay(const std::vector<D9Call>& calls, ID9Device* target, std::string* error);
