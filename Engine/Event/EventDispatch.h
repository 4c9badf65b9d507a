// Per-context handler lists: one list per event id, ordered by descending
// priority, equal priorities in registration order. A dispatch walks the list
// with a cursor node of its own, so handlers may add or remove handlers, or
// dispatch further events, while it runs.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Collections/List.h"
#include "Engine/Event/Event.h"

struct EventHandlerNode {
    u32 cursor;  // 0 a handler, 1 the position marker of a running walk
    EventHandler function;
    int priority;
    TLink<EventHandlerNode> link;
};

class CEventDispatcher {
public:
    CEventDispatcher();
    ~CEventDispatcher();
    CEventDispatcher(const CEventDispatcher&) = delete;
    CEventDispatcher& operator=(const CEventDispatcher&) = delete;

    void Add(u32 id, EventHandler handler, int priority);
    void Remove(u32 id, EventHandler handler);
    void Dispatch(u32 flags, u32 id, u32 bytes, const void* payload, void* extra);
    // Frees every handler node.
    void Destroy();

    bool IsEmpty(u32 id) const;

private:
    TList<EventHandlerNode> m_handler[EVENT_HANDLER_IDS];
};
