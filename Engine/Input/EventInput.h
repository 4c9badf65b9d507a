// Input records into events: the window context's pump, the translation of
// each record type with key and button bookkeeping, normalised mouse
// coordinates, modifiers and the mouse lock, and the input state that
// handlers query.
//
// Two state records: the translation state (written only by the thread that
// steps the window context) and the event-level state, updated whenever any
// context handles an input event, live or replayed, so that queries from
// handlers agree with the events handled so far.
#pragma once

#include "Core/Basics/Types.h"
#include "Engine/Input/Input.h"

class CEventQueue;

// Pumps the window messages, translates every waiting input record into
// events on the queue, and posts DESTROY when a quit was reported.
void EventPumpWindow(CEventQueue* queue);
void EventTranslateInput(const InputRecord* record, CEventQueue* queue);
// The input-state hook: called for every event a context handles.
void EventTrackInputState(u32 id, const void* payload);

u32 EventIsKeyDown(u32 key);
u32 EventIsKeyToggled(u32 key);
u32 EventIsButtonDown(u32 button);
void EventGetMousePosition(float* position);  // two floats, normalised
void EventGetWindowSize(u32* size);           // width, height
u32 EventGetImeOpen();
u32 EventGetImeLanguage();
void EventSetImeStatus(const void* payload);  // an IME_STATUS payload
// Locks the mouse for a held button of the calling (live) context: the
// cursor is hidden and held in the window centre and moves arrive as
// MOUSEDELTA until the button is released. 1 when locked; 0 (logged) when
// no button is held, the context replays, or the lock cannot be taken.
u32 EventLockMouse(u32 button);
// Pumps window messages until none is left, translating nothing; 0 when a
// quit was reported.
u32 EventPumpMessages();

// Test support: both state records back to their start.
void EventInputResetForTest();
