/*
 * Turns device input records into events on a context's queue and keeps the keyboard, mouse and
 * window state behind the query functions. EventPumpWindow empties the window messages first and
 * then feeds the records to EventTranslateInput, which updates s_translateState and posts. When a
 * context handles such an event, EventTrackInputState rebuilds s_asyncState from its payload, so
 * the key, button, position and size queries may lag behind the device. The input-method status is
 * kept in s_translateState alone. EventLockMouse consults both states, because a handler acts on
 * an event while the device may have moved on.
 */
#include "Engine/Input/EventInput.h"

#include <cmath>
#include <limits>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Engine/Event/Event.h"
#include "Engine/Event/EventContext.h"
#include "Engine/Event/EventQueue.h"
#include "Engine/Input/IME/Ime.h"

namespace {

// Rounds up so that a partly filled last word still counts: 33 keys would need (33 + 31) / 32 = 2
// words.
constexpr u32 KEY_WORDS = (INPUT_KEYS + 31) / 32;

struct TranslateState {
    u32 keys[KEY_WORDS];
    float x, y;
    u32 buttons;
    // One bit per button that took the mouse lock. While it is nonzero, move records are read as
    // offsets, and the lock ends when the last bit goes.
    u32 locked;
    // Taken from the last size record. Both are zero until one arrives, and Normalise then gives 0
    // instead of dividing.
    u32 width, height;
    u32 imeOpen, imeLanguage;
};

struct AsyncState {
    u32 keys[KEY_WORDS];
    float x, y;
    u32 buttonState;
    u32 width, height;
};

TranslateState s_translateState;
AsyncState s_asyncState;

// Posted as raw bytes and copied back by EventTrackInputState, so a change of layout has to suit
// both ends.
struct MousePayload {
    u32 button;
    u32 flags;
    float x, y;
    u32 buttons;
    u32 modifiers;
};
static_assert(sizeof(MousePayload) == 24, "mouse layout is 24 bytes");

// Key 70 sits in word 70 / 32 = 2 at bit 70 % 32 = 6. A code outside the table reads as up, and
// SetKeyBit ignores it.
bool KeyBit(const u32* keys, u32 key) { return key < INPUT_KEYS && (keys[key / 32] >> (key % 32)) & 1; }
void SetKeyBit(u32* keys, u32 key, bool on) {
    if (key >= INPUT_KEYS)
        return;
    if (on)
        keys[key / 32] |= 1u << (key % 32);
    else
        keys[key / 32] &= ~(1u << (key % 32));
}

// Samples the keys while the record is being translated, not when it was queued. Bit 0x8000 of a
// key state means that the key is held.
u32 Modifiers() {
    u32 m = 0;
    if (PortKeyGetState(VK_MENU) & 0x8000)
        m |= EVENT_MODIFIER_ALT;
    if (PortKeyGetState(VK_CONTROL) & 0x8000)
        m |= EVENT_MODIFIER_CONTROL;
    if (PortKeyGetState(VK_SHIFT) & 0x8000)
        m |= EVENT_MODIFIER_SHIFT;
    return m;
}

// Window y grows downward and event y upward, hence the flip: in an 800 by 600 window the point
// (200, 150) becomes (0.25, 0.75).
void Normalise(i32 x, i32 y, float* nx, float* ny) {
    const TranslateState& s = s_translateState;
    *nx = s.width ? float(x) / float(s.width) : 0.0f;
    *ny = s.height ? 1.0f - float(y) / float(s.height) : 0.0f;
}

void PostMouse(CEventQueue* queue, u32 id, u32 button, u32 flags, float x, float y, u32 buttons) {
    MousePayload p = {button, flags, x, y, buttons, Modifiers()};
    queue->Post(id, sizeof p, &p);
}

void PostInputRecord3(CEventQueue* queue, u32 id, u32 a, u32 b, u32 c) {
    u32 words[3] = {a, b, c};
    queue->Post(id, 12, words);
}

void PostChar(CEventQueue* queue, u32 id, const InputRecord* r) {
    u32 words[3] = {r->value & 0xFFFF, r->flags, Modifiers()};
    queue->Post(id, 12, words);
}

// IME blocks: the header words and the bytes behind them; the block is freed.
void PostBlock(CEventQueue* queue, u32 id, void* block, u32 headerWords, u32 countWord) {
    if (!block)
        return;
    const u32* words = static_cast<const u32*>(block);
    // countWord is the index of the header word with the byte count of the tail. Candidate blocks
    // have 8 header words with the count in word 7, so their tail starts at byte 32; reading
    // blocks have 4 with the count in word 3.
    u32 n = words[countWord];
    queue->Post(id, headerWords * 4, block, n, static_cast<const u8*>(block) + headerWords * 4);
    MemFree(block);
}

// The event header is the block's eight words plus a ninth, the combined size of text and clause
// runs that follow them. Words 6 and 7 are those two sizes in bytes.
void PostComposition(CEventQueue* queue, void* block) {
    if (!block)
        return;
    const u32* words = static_cast<const u32*>(block);
    u32 header[9];
    MemCopy(header, words, 32);
    // Added in 64 bits, since a 32-bit sum could wrap to a small number and pass the test. A block
    // whose sum does not fit is freed without an event.
    u64 n = u64(words[6]) + words[7];
    if (n > 0xFFFFFFFFu) {
        MemFree(block);
        return;
    }
    header[8] = u32(n);
    queue->Post(Event::IME_COMPOSITION, sizeof header, header, u32(n), static_cast<const u8*>(block) + 32);
    MemFree(block);
}

// Clearing the table afterwards also means that a late key-up record for one of these keys finds
// its bit clear and posts no second KEYUP.
void ReleaseAllKeys(CEventQueue* queue) {
    for (u32 key = 0; key < INPUT_KEYS; ++key)
        if (KeyBit(s_translateState.keys, key))
            PostInputRecord3(queue, Event::KEYUP, key, 0, 0);
    MemZero(s_translateState.keys, sizeof s_translateState.keys);
}

}  // namespace

void EventPumpWindow(CEventQueue* queue) {
    int quit = 0;
    while (!quit && InputPumpMessage(&quit)) {
    }
    InputRecord record;
    MemZero(&record, sizeof record);
    while (InputPopRecord(&record))
        EventTranslateInput(&record, queue);
    // Posted after the waiting records have been translated, so their events come before DESTROY.
    if (quit)
        queue->Post(Event::DESTROY, 0, nullptr);
}

void EventTranslateInput(const InputRecord* r, CEventQueue* queue) {
    TranslateState& s = s_translateState;
    switch (r->type) {
        case INPUT_CHAR: PostChar(queue, Event::CHAR, r); break;
        case INPUT_DEVICE_CHANGE: break;
        case INPUT_DEVICE_ERROR: queue->Post(Event::DEVICE_ERROR, 0, nullptr); break;
        case INPUT_DEVICE_RESET: queue->Post(Event::DEVICE_RESET, 0, nullptr); break;
        case INPUT_IME_CANDIDATES_CHANGED: PostBlock(queue, Event::IME_CANDIDATES_CHANGED, r->data, 8, 7); break;
        case INPUT_IME_CANDIDATES_OPENED: PostBlock(queue, Event::IME_CANDIDATES_OPENED, r->data, 8, 7); break;
        case INPUT_IME_CANDIDATES_CLOSED: queue->Post(Event::IME_CANDIDATES_CLOSED, 0, nullptr); break;
        case INPUT_IME_CHAR: PostChar(queue, Event::IME_CHAR, r); break;
        case INPUT_IME_STATUS:
            s.imeOpen = r->value;
            s.imeLanguage = r->flags;
            // The order of these words matters to EventSetImeStatus, which reads the open value
            // from word 1 and the language from word 2.
            PostInputRecord3(queue, Event::IME_STATUS, u32(r->x), r->value, r->flags);
            break;
        case INPUT_IME_READING: PostBlock(queue, Event::IME_READING, r->data, 4, 3); break;
        case INPUT_IME_READING_CLOSED: queue->Post(Event::IME_READING_CLOSED, 0, nullptr); break;
        case INPUT_IME_SELECTION: PostInputRecord3(queue, Event::IME_SELECTION, u32(r->x), r->value, r->flags); break;
        case INPUT_IME_COMPOSITION: PostComposition(queue, r->data); break;
        // Repeats are not filtered: a key that is already down posts another KEYDOWN.
        case INPUT_KEY_DOWN:
            SetKeyBit(s.keys, r->value, true);
            PostInputRecord3(queue, Event::KEYDOWN, r->value, r->flags, Modifiers());
            break;
        case INPUT_KEY_UP:
            // A release without a recorded press is dropped, for instance after ReleaseAllKeys has
            // already reported the key as up.
            if (!KeyBit(s.keys, r->value)) {
                if (r->value != KEY_PRINTSCREEN)
                    break;
                // Print Screen is reported on release only.
                SetKeyBit(s.keys, r->value, true);
                PostInputRecord3(queue, Event::KEYDOWN, r->value, 0, Modifiers());
            }
            SetKeyBit(s.keys, r->value, false);
            PostInputRecord3(queue, Event::KEYUP, r->value, r->flags, Modifiers());
            break;
        case INPUT_FOCUS_LOST: queue->Post(Event::FOCUS_LOST, 0, nullptr); break;
        case INPUT_MOUSE_DOWN: {
            u32 bit = 1u << r->value;
            if (r->value >= EVENT_BUTTONS || (s.buttons & bit))
                break;
            // A locked mouse has no position to report. Infinity equals no normalised x, so the
            // first move after the unlock is sure to differ from it and be posted.
            if (!s.locked)
                Normalise(r->x, r->y, &s.x, &s.y);
            else
                s.x = std::numeric_limits<float>::infinity();
            s.buttons |= bit;
            PostMouse(queue, Event::MOUSEDOWN, r->value, r->flags, s.x, s.y, s.buttons);
            break;
        }
        case INPUT_MOUSE_LEAVE: queue->Post(Event::MOUSELEAVE, 0, nullptr); break;
        case INPUT_MOUSE_MOVE:
            if (s.locked) {
                // Under the lock x and y are offsets, so y is negated but not taken from 1: (8, 6)
                // in an 800 by 600 window gives (0.01, -0.01).
                float dx = s.width ? float(r->x) / float(s.width) : 0.0f;
                float dy = s.height ? -float(r->y) / float(s.height) : 0.0f;
                // EVENT_BUTTONS is one past the last valid button and stands for no button in move
                // events.
                PostMouse(queue, Event::MOUSEDELTA, EVENT_BUTTONS, 0, dx, dy, s.buttons);
            } else {
                float x, y;
                Normalise(r->x, r->y, &x, &y);
                if (!(x == s.x) || !(y == s.y)) {
                    s.x = x;
                    s.y = y;
                    PostMouse(queue, Event::MOUSEMOVE, EVENT_BUTTONS, 0, x, y, s.buttons);
                }
            }
            break;
        case INPUT_MOUSE_UP: {
            u32 bit = 1u << r->value;
            if (r->value >= EVENT_BUTTONS || !(s.buttons & bit))
                break;
            // Only a button that took the lock gives it back, and the mouse is freed when no such
            // button remains. CAPTURE carries 1 for a lock given up and 0 for one taken in
            // EventLockMouse.
            if (s.locked & bit) {
                s.locked &= ~bit;
                if (!s.locked)
                    InputUnlockMouse();
                u32 one = 1;
                queue->Post(Event::CAPTURE, 4, &one);
            } else {
                Normalise(r->x, r->y, &s.x, &s.y);
            }
            // Cleared before posting, so the MOUSEUP payload lists the buttons still held after
            // this release.
            s.buttons &= ~bit;
            PostMouse(queue, Event::MOUSEUP, r->value, 0, s.x, s.y, s.buttons);
            break;
        }
        case INPUT_CAPTURE_LOST:
            if (s.locked) {
                InputUnlockMouse();
                s.locked = 0;
                u32 one = 1;
                queue->Post(Event::CAPTURE, 4, &one);
            }
            // Each button still down gets its MOUSEUP, with an empty button mask since all of them
            // are going up together.
            for (u32 b = 0; b < EVENT_BUTTONS; ++b)
                if (s.buttons & (1u << b))
                    PostMouse(queue, Event::MOUSEUP, b, 0, s.x, s.y, 0);
            s.buttons = 0;
            break;
        case INPUT_MOUSE_WHEEL:
            if (s.locked)
                break;
            Normalise(r->x, r->y, &s.x, &s.y);
            PostMouse(queue, Event::MOUSEWHEEL, r->value, 0, s.x, s.y, s.buttons);
            break;
        case INPUT_MOVE: {
            u32 words[2] = {u32(r->x), u32(r->y)};
            queue->Post(Event::MOVE, 8, words);
            break;
        }
        case INPUT_ACTIVATE_APP: {
            u32 active = r->value ? 1 : 0;
            queue->Post(Event::ACTIVATE, 4, &active);
            break;
        }
        // Key releases may go to another window from now on, so the held keys are released here
        // rather than left stuck.
        case INPUT_ACTIVATE:
            if (r->value == 0)
                ReleaseAllKeys(queue);
            break;
        case INPUT_FOCUS_GAINED: queue->Post(Event::FOCUS_GAINED, 0, nullptr); break;
        case INPUT_SIZE: {
            // Stored before the post, so mouse records later in the same pump are already scaled
            // by the new size.
            s.width = u32(r->x);
            s.height = u32(r->y);
            u32 words[2] = {s.width, s.height};
            queue->Post(Event::SIZE, 8, words);
            break;
        }
        case INPUT_TIMER: break;
        case INPUT_TABLET: {
            // A value of 0x0203 means button 3 and cursor 2. The flags carry the pressure, scaled
            // from 0..65535 to 0..1.
            u32 button = r->value & 0xFF, cursor = (r->value >> 8) & 0xFF;
            float pressure = float(double(r->flags) / 65535.0);
            u32 words[3];
            words[0] = button;
            words[1] = cursor;
            MemCopy(&words[2], &pressure, 4);
            queue->Post(Event::TABLET, 12, words);
            break;
        }
        default: break;
    }
}

// MOUSEDELTA is left out on purpose of the state: its x and y are offsets and would overwrite the
// position.
void EventTrackInputState(u32 id, const void* payload) {
    AsyncState& a = s_asyncState;
    switch (id) {
        case Event::KEYDOWN:
        case Event::KEYUP: {
            u32 key;
            MemCopy(&key, payload, 4);
            SetKeyBit(a.keys, key, id == Event::KEYDOWN);  // codes outside the table are ignored
            break;
        }
        case Event::MOUSEDOWN:
        case Event::MOUSEMOVE:
        case Event::MOUSEUP:
        case Event::MOUSEWHEEL: {
            MousePayload p;
            MemCopy(&p, payload, sizeof p);
            a.x = p.x;
            a.y = p.y;
            a.buttonState = p.buttons;
            break;
        }
        case Event::SIZE: {
            u32 words[2];
            MemCopy(words, payload, 8);
            a.width = words[0];
            a.height = words[1];
            break;
        }
        default: break;
    }
}

u32 EventIsKeyDown(u32 key) {
    ASSERTMSG(key < EVENT_KEYS, "key < KEYS");
    return KeyBit(s_asyncState.keys, key) ? 1 : 0;
}

// Only Caps Lock is answered, and from the live keyboard rather than from the tracked events;
// other keys give 0.
u32 EventIsKeyToggled(u32 key) {
    ASSERTMSG(key < EVENT_KEYS, "key < KEYS");
    if (key >= EVENT_KEYS)
        return 0;
    return key == KEY_CAPSLOCK ? u32(InputIsKeyToggled(int(key))) : 0;
}

u32 EventIsButtonDown(u32 button) {
    ASSERTMSG(button < EVENT_BUTTONS, "button < BUTTONS");
    return button < EVENT_BUTTONS && (s_asyncState.buttonState >> button) & 1 ? 1 : 0;
}

// x may be infinite, as a MOUSEDOWN posted during a mouse lock carries no position.
void EventGetMousePosition(float* position) {
    position[0] = s_asyncState.x;
    position[1] = s_asyncState.y;
}

void EventGetWindowSize(u32* size) {
    size[0] = s_asyncState.width;
    size[1] = s_asyncState.height;
}

u32 EventGetImeOpen() { return s_translateState.imeOpen; }
u32 EventGetImeLanguage() { return s_translateState.imeLanguage; }

void EventSetImeStatus(const void* payload) {
    u32 words[3];
    MemCopy(words, payload, 12);
    s_translateState.imeOpen = words[1];
    s_translateState.imeLanguage = words[2];
}

u32 EventLockMouse(u32 button) {
    EventContext* context = EventContextCurrent();
    ASSERTMSG(context, "context");
    if (!context || (context->flags & EVENT_CREATE_PLAYBACK))
        return 0;
    // Refused, not asserted: scripts reach this.
    if (!s_asyncState.buttonState) {
        LogPrintf(LOG_ERROR, "Mouse lock refused: no mouse button is held");
        return 0;
    }
    // The button may already be up with its MOUSEUP still waiting in the queue. A lock taken then
    // would have no release to end it.
    if (button >= EVENT_BUTTONS || !(s_translateState.buttons & (1u << button)))
        return 0;
    if (!InputLockMouse())
        return 0;
    s_translateState.locked |= 1u << button;
    u32 zero = 0;
    context->queue.Post(Event::CAPTURE, 4, &zero);
    return 1;
}

// Input records that arrive meanwhile stay queued until EventPumpWindow takes them.
u32 EventPumpMessages() {
    int quit = 0;
    while (!quit && InputPumpMessage(&quit)) {
    }
    return quit ? 0 : 1;
}

void EventInputResetForTest() {
    MemZero(&s_translateState, sizeof s_translateState);
    MemZero(&s_asyncState, sizeof s_asyncState);
}
