/*
 * Keeps the handlers registered for each event id and calls them in order until one sets the
 * handled flag it reaches through EventInfo. The lists shared by Add, Remove and Dispatch hold two
 * kinds of node: heap-allocated handlers, and cursors on the stack of a running Dispatch. Code
 * that walks a list therefore checks the cursor field before it treats a node as a handler.
 */
#include "Engine/Event/EventDispatch.h"

#include <new>

#include "Core/Basics/Error.h"
#include "Core/Basics/Mem.h"

CEventDispatcher::CEventDispatcher() {
    for (u32 i = 0; i < EVENT_HANDLER_IDS; ++i)
        m_handler[i].SetLinkOffset(LIST_LINK_OFFSET(EventHandlerNode, link));
}

CEventDispatcher::~CEventDispatcher() { Destroy(); }

void CEventDispatcher::Add(u32 id, EventHandler handler, int priority) {
    ASSERTMSG(id < arrsize(m_handler), "id < arrsize(m_handler)");
    if (id >= arrsize(m_handler))
        return;
    void* block = MEMALLOC(sizeof(EventHandlerNode));
    EventHandlerNode* node = new (block) EventHandlerNode;
    node->cursor = 0;
    node->function = handler;
    node->priority = priority;
    TList<EventHandlerNode>& list = m_handler[id];
    for (EventHandlerNode* at = list.Head(); at; at = list.Next(at)) {
        // The strict comparison keeps registration order among equals: adding priority 5 to 9, 5,
        // 1 links the node before the 1. A cursor's priority of 0 means nothing, so cursors are
        // passed over.
        if (!at->cursor && at->priority < priority) {
            list.Link(node, LIST_LINK_BEFORE, at);
            return;
        }
    }
    list.LinkTail(node);
}

void CEventDispatcher::Remove(u32 id, EventHandler handler) {
    ASSERTMSG(id < arrsize(m_handler), "id < arrsize(m_handler)");
    if (id >= arrsize(m_handler))
        return;
    TList<EventHandlerNode>& list = m_handler[id];
    for (EventHandlerNode* at = list.Head(); at; at = list.Next(at)) {
        // Takes out the first match only; a handler added twice needs two calls.
        if (!at->cursor && at->function == handler) {
            list.Unlink(at);
            at->~EventHandlerNode();
            MemFree(at);
            return;
        }
    }
}

void CEventDispatcher::Dispatch(u32 flags, u32 id, u32 bytes, const void* payload, void* extra) {
    ASSERTMSG(id < arrsize(m_handler), "id < arrsize(m_handler)");
    if (id >= arrsize(m_handler))
        return;
    TList<EventHandlerNode>& list = m_handler[id];
    if (list.IsEmpty())
        return;
    u32 handled = 0;
    EventInfo info = {flags, id, bytes, &handled, extra};
    EventHandlerNode cursor;
    cursor.cursor = 1;
    cursor.function = nullptr;
    cursor.priority = 0;
    list.LinkHead(&cursor);
    for (;;) {
        EventHandlerNode* node = list.Next(&cursor);
        if (!node)
            break;
        // The cursor steps past the node before the call, so a handler that removes itself frees
        // its node without losing the walk's place. The node must not be read after the call.
        list.Link(&cursor, LIST_LINK_AFTER, node);
        if (!node->cursor) {
            node->function(&info, payload);
            if (handled)
                break;
        }
    }
    list.Unlink(&cursor);
}

void CEventDispatcher::Destroy() {
    for (u32 i = 0; i < EVENT_HANDLER_IDS; ++i) {
        TList<EventHandlerNode>& list = m_handler[i];
        while (EventHandlerNode* node = list.Head()) {
            list.Unlink(node);
            // Cursors are stack objects of Dispatch, so they are unlinked but not freed.
            if (!node->cursor) {
                node->~EventHandlerNode();
                MemFree(node);
            }
        }
    }
}

bool CEventDispatcher::IsEmpty(u32 id) const { return id >= EVENT_HANDLER_IDS || m_handler[id].IsEmpty(); }
