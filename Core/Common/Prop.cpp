// Property sets: thread-current pointer, default set, slot callbacks.
#include "Core/Common/Prop.h"
#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Str.h"

#include <atomic>

namespace {

PropContext s_defaultContext;  // all zero: default-like, never freed
FPropCreate s_createCallbacks[PROP_SLOTS];
FPropDestroy s_destroyCallbacks[PROP_SLOTS];

// The module is alive between PropStartup and PropShutdown: the thread-local
// current context may be read or set only in that span.
std::atomic<bool> s_alive{false};

// Null stands for the default set. PropContextGet shows that null to its caller, while PropGet,
// PropSet and GetContextSafe replace it with &s_defaultContext.
thread_local PropContext* t_current = nullptr;

#define ASSERT_ALIVE() ASSERTMSG(s_alive.load(std::memory_order_relaxed), "s_tlsIndex != (DWORD) -1")

// The context PropGet and PropSet work on (may be the barred marker).
inline PropContext* CurrentOrDefault() {
    PropContext* context = t_current;
    return context ? context : &s_defaultContext;
}

}  // namespace

// Only sets created afterwards are affected, and null unregisters the slot. The array has no lock,
// so registration must not overlap PropContextCreate on another thread.
void PropSetCreateCallback(u32 slot, FPropCreate callback) {
    ASSERT(slot < PROP_SLOTS);
    s_createCallbacks[slot] = callback;
}

void PropSetDestroyCallback(u32 slot, FPropDestroy callback) {
    ASSERT(slot < PROP_SLOTS);
    s_destroyCallbacks[slot] = callback;
}

void* PropGet(u32 slot) {
    ASSERT(slot < PROP_SLOTS);
    PropContext* context = CurrentOrDefault();
    // The marker is an all-ones address, so this test has to come before any read through the
    // pointer.
    if (context == PROP_CONTEXT_BARRED)
        return nullptr;
    return context->slots[slot];
}

void PropSet(u32 slot, void* value) {
    ASSERT(slot < PROP_SLOTS);
    PropContext* context = CurrentOrDefault();
    if (context == PROP_CONTEXT_BARRED) {
        ErrorAssertFailed("", __FILE__, __LINE__);
        // If the failure report returns, leaving here keeps the store below from writing through
        // the marker.
        return;
    }
    context->slots[slot] = value;
}

// The block comes zeroed, so a slot without a create callback stays null and is skipped on
// destruction. The flag word inverts the request: flags 3 gives word 0 and 24 null slots. The
// caller's current set is unchanged on return; PropContextSet installs the new one.
PropContext* PropContextCreate(u32 flags) {
    PropContext* context = static_cast<PropContext*>(MEMALLOCZ(sizeof(PropContext)));
    context->flags = (flags & PROP_CONTEXT_DEFAULT) ? 0 : 1;

    // The create callbacks run with the new context current, so that one may
    // read or set the slots filled before it.
    PropContext* saved = t_current;
    t_current = context;
    if (!(flags & PROP_CONTEXT_NO_CREATE)) {
        for (u32 slot = 0; slot < PROP_SLOTS; ++slot) {
            if (FPropCreate create = s_createCallbacks[slot])
                context->slots[slot] = create();
        }
    }
    t_current = saved;
    return context;
}

// Slots go from 23 down to 0, the reverse of creation, with the dying set current, so a destroy
// callback can still read the lower slots. No other thread may have this set current.
void PropContextDestroy(PropContext* context) {
    ASSERT(context);
    PropContext* saved = t_current;
    t_current = context;
    for (u32 slot = PROP_SLOTS; slot-- > 0;) {
        FPropDestroy destroy = s_destroyCallbacks[slot];
        if (destroy && context->slots[slot])
            destroy(context->slots[slot]);
    }
    // A thread that destroys its own current set falls back to the default one instead of keeping
    // a dangling pointer.
    t_current = saved == context ? nullptr : saved;
    ASSERT(context != GetContextSafe());
    MemFree(context);
}

PropContext* PropContextGet() {
    ASSERT_ALIVE();
    return t_current;
}

void PropContextSet(PropContext* context) {
    ASSERT_ALIVE();
    t_current = context;
}

PropContext* GetContextSafe() {
    PropContext* context = t_current;
    return context ? context : &s_defaultContext;
}

// Also true for a thread without a set, since the default's flag word is zero. The word is read
// through the pointer, so the current context must not be the barred marker.
bool PropIsDefault() {
    return GetContextSafe()->flags == 0;
}

// Compares the raw thread pointer: a thread on the default set matches null, not the default's
// address.
void PropContextVerify(const wchar message[], PropContext* expected) {
    ASSERT_ALIVE();
    if (t_current != expected) {
        char text[260];
        StrWideToNarrow(text, message, arrsize(text));
        ErrorAssertFailed(text, __FILE__, __LINE__);
    }
}

void PropStartup() {
    s_alive.store(true);
}

void PropShutdown() {
    if (!s_alive.load())
        return;
    PropContext* context = t_current;
    // The default set is torn down here, so the calling thread must have left any set of its own
    // first.
    if (context)
        ASSERT(context == &s_defaultContext);
    else
        context = &s_defaultContext;
    for (u32 slot = PROP_SLOTS; slot-- > 0;) {
        FPropDestroy destroy = s_destroyCallbacks[slot];
        if (destroy && context->slots[slot]) {
            destroy(context->slots[slot]);
            // Clearing the slot keeps a later start and shut-down from destroying the value twice.
            // Callbacks of empty slots stay registered.
            context->slots[slot] = nullptr;
            s_destroyCallbacks[slot] = nullptr;
        }
    }
    // Cleared last, because destroy callbacks may still call PropContextGet or PropContextSet.
    s_alive.store(false);
}
