// The untyped heap operations of the priority queue.
#include "Services/PriQ.h"

// Keeps element pointers in a binary heap and records every move in the element's node, so m_index
// always names its slot. InsertElement and Remove shift neighbours into a hole and place the
// travelling element once, at the end. PopElement, Reposition and this destructor all go through
// Remove, which also unlinks the node.
TBasePriority::~TBasePriority() {
    if (m_queue)
        m_queue->Remove(m_index);
}

void TBasePriority::Reposition() {
    CPriorityQueueBase* queue = m_queue;
    if (!queue)
        return;
    // Fetched first, because Remove resets m_index and m_queue.
    void* element = queue->ElementAt(m_index);
    queue->Remove(m_index);
    queue->InsertElement(element);
}

void CPriorityQueueBase::InsertElement(void* element) {
    ASSERTMSG(m_linkOffset != LINK_OFFSET_UNINIT, "m_linkOffset != LINK_OFFSET_UNINIT");
    ASSERT(element);
    TBasePriority* priority = NodeOf(element);
    ASSERT(!priority->IsLinked());

    u32 i = m_array.Count();
    m_array.Grow(1);
    while (i > 0) {
        u32 parent = (i - 1) / 2;
        void* above = m_array[parent];
        if (!Before(element, above))
            break;
        Place(i, above);
        i = parent;
    }
    Place(i, element);
    priority->m_queue = this;
}

void CPriorityQueueBase::Remove(u32 index) {
    u32 count = m_array.Count();
    ASSERTMSG(count, "m_count");
    ASSERTMSG(index < count, "index < m_count");
    TBasePriority* removed = NodeOf(m_array[index]);
    removed->m_queue = nullptr;
    removed->m_index = 0;
    --count;
    void* element = m_array[count];
    m_array.Truncate(count);
    // The removed element was the last one, so there is no hole to fill.
    if (index == count)
        return;

    // The former last element fills the hole: up while it comes before its
    // parent, then down past every child that does not come after it.
    u32 i = index;
    while (i > 0) {
        u32 parent = (i - 1) / 2;
        void* above = m_array[parent];
        if (!Before(element, above))
            break;
        Place(i, above);
        i = parent;
    }
    // Popping from times 1, 3, 2, 5 moves 5 to the top; the earlier child 2 rises and 5 takes its
    // slot, giving 2, 3, 5.
    for (;;) {
        u32 child = 2 * i + 1;
        if (child >= count)
            break;
        if (child + 1 < count && Before(m_array[child + 1], m_array[child]))
            ++child;
        void* below = m_array[child];
        if (Before(element, below))
            break;
        Place(i, below);
        i = child;
    }
    Place(i, element);
}

void* CPriorityQueueBase::PopElement() {
    if (!m_array.Count())
        return nullptr;
    void* top = m_array[0];
    Remove(0);
    return top;
}

// Elements can outlive the queue: once unlinked, their destructors no longer call into it.
void CPriorityQueueBase::Clear() {
    for (u32 i = m_array.Count(); i-- > 0;) {
        TBasePriority* node = NodeOf(m_array[i]);
        node->m_queue = nullptr;
        node->m_index = 0;
    }
    m_array.Truncate(0);
}
