// Property sets: small blocks of per-activity state. Each set has 24 pointer
// slots, each owned by one service that registers how to create and destroy
// its value. Every thread has at most one current set; threads without one use
// the process-wide default set.
#pragma once

#include "Core/Basics/Types.h"

constexpr u32 PROP_SLOTS = 24;

// Slot users.
constexpr u32 PROP_SLOT_RANDOM = 0;         // the random generator
constexpr u32 PROP_SLOT_TIME = 2;           // the controllable time source
constexpr u32 PROP_SLOT_EVENT_CONTEXT = 4;  // the current event context

// PropContextCreate flags.
constexpr u32 PROP_CONTEXT_DEFAULT = 1;     // a default-like context (flag word 0)
constexpr u32 PROP_CONTEXT_NO_CREATE = 2;   // leave every slot null

struct PropContext {
    void* slots[PROP_SLOTS];
    u32 flags;  // 0 default-like, 1 ordinary
};

// A current context with this value is barred: PropGet answers null and
// PropSet fails a check instead of storing.
#define PROP_CONTEXT_BARRED (reinterpret_cast<PropContext*>(~std::uintptr_t(0)))

typedef void* (*FPropCreate)();
typedef void (*FPropDestroy)(void* value);

// Registration of a slot's callbacks (start-up only).
void PropSetCreateCallback(u32 slot, FPropCreate callback);
void PropSetDestroyCallback(u32 slot, FPropDestroy callback);

// The slot of the calling thread's current context, or of the default context
// when the thread has none.
void* PropGet(u32 slot);
void  PropSet(u32 slot, void* value);

PropContext* PropContextCreate(u32 flags);
void         PropContextDestroy(PropContext* context);
PropContext* PropContextGet();                 // the calling thread's current context or null
void         PropContextSet(PropContext* context);
PropContext* GetContextSafe();                 // the current context or the default one
bool         PropIsDefault();
void         PropContextVerify(const wchar message[], PropContext* expected);

// Module start and end. PropStartup may be called again (it then does
// nothing); PropShutdown runs the destroy callbacks on the default context.
void PropStartup();
void PropShutdown();
