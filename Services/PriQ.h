// Array-based heap priority queue of intrusive nodes.
//
// An element embeds a node (a class derived from TBasePriority) at a fixed
// offset. The node records the queue that holds the element and the
// element's index in the heap, so an element can be removed or moved from the
// element alone in logarithmic time. Index 0 holds the element that comes
// first; the children of index i are 2i + 1 and 2i + 2.
//
//     struct CTimer { TPriorityTime m_node; ... };
//     TPriorityQueue<CTimer, TPriorityTime> queue(LIST_LINK_OFFSET(CTimer, m_node));
//
// The queue has no lock; its users guard it.
#pragma once

#include "Core/Basics/Error.h"
#include "Core/Basics/Types.h"
#include "Core/Collections/Array.h"
#include "Core/Collections/List.h"

class CPriorityQueueBase;

// The node an element embeds.
class TBasePriority {
public:
    TBasePriority() = default;
    TBasePriority(const TBasePriority&) = delete;
    TBasePriority& operator=(const TBasePriority&) = delete;
    // An element destroyed while queued leaves its queue first.
    virtual ~TBasePriority();

    bool IsLinked() const { return m_queue != nullptr; }
    CPriorityQueueBase* GetQueue() const { return m_queue; }
    u32 GetIndex() const { return m_index; }

protected:
    // Takes the element out of its queue and inserts it again (after a change
    // of its key); nothing when it is in no queue.
    void Reposition();

private:
    friend class CPriorityQueueBase;
    CPriorityQueueBase* m_queue = nullptr;
    u32 m_index = 0;
};

// A time in milliseconds: the earlier time first, compared wrap-safe (as the
// signed difference), so keys that lie within 2^31 of each other stay ordered
// across the wrap of 2^32.
class TPriorityTime : public TBasePriority {
public:
    u32 GetTime() const { return m_time; }
    void SetTime(u32 time) { m_time = time; }
    static bool Before(const TPriorityTime& a, const TPriorityTime& b) { return i32(a.m_time - b.m_time) < 0; }

protected:
    u32 m_time = 0;
};

// A time and a sequence number: by time as TPriorityTime, and for equal times
// the lower sequence (also wrap-safe) first, so that elements due at the same
// tick come out in the order their sequence numbers give. Every insertion and
// every repositioning uses both fields.
class TPriorityTimeSequence : public TBasePriority {
public:
    u32 GetTime() const { return m_time; }
    u32 GetSequence() const { return m_sequence; }
    // Sets the key and, when the element is queued, moves it to its new place.
    void SetTime(u32 time) {
        m_time = time;
        Reposition();
    }
    void SetTimeSequence(u32 time, u32 sequence) {
        m_time = time;
        m_sequence = sequence;
        Reposition();
    }
    static bool Before(const TPriorityTimeSequence& a, const TPriorityTimeSequence& b) {
        i32 d = i32(a.m_time - b.m_time);
        if (d)
            return d < 0;
        return i32(b.m_sequence - a.m_sequence) > 0;
    }

protected:
    u32 m_time = 0;
    u32 m_sequence = 0;
};

// A number: the larger number first.
class TPriorityNumeric : public TBasePriority {
public:
    u32 GetNumber() const { return m_number; }
    void SetNumber(u32 number) { m_number = number; }
    static bool Before(const TPriorityNumeric& a, const TPriorityNumeric& b) { return a.m_number > b.m_number; }

protected:
    u32 m_number = 0;
};

// The untyped queue: element pointers in heap order and the node offset.
class CPriorityQueueBase {
public:
    typedef bool (*FBefore)(const TBasePriority* a, const TBasePriority* b);

    CPriorityQueueBase(FBefore before, u32 linkOffset) : m_before(before), m_linkOffset(linkOffset) {}
    ~CPriorityQueueBase() { Clear(); }
    CPriorityQueueBase(const CPriorityQueueBase&) = delete;
    CPriorityQueueBase& operator=(const CPriorityQueueBase&) = delete;

    void SetLinkOffset(u32 offset) {
        ASSERTMSG(m_linkOffset == LINK_OFFSET_UNINIT, "m_linkOffset == LINK_OFFSET_UNINIT");
        m_linkOffset = offset;
    }
    u32 GetLinkOffset() const { return m_linkOffset; }

    void InsertElement(void* element);
    void Remove(u32 index);
    void* PopElement();
    void* TopElement() const { return m_array.Count() ? m_array[0] : nullptr; }
    void* ElementAt(u32 index) const { return m_array[index]; }
    u32 Count() const { return m_array.Count(); }
    // Unlinks every node, from the last index to the first.
    void Clear();

    TBasePriority* NodeOf(const void* element) const {
        return reinterpret_cast<TBasePriority*>(reinterpret_cast<unsigned_ptr>(element) + m_linkOffset);
    }

private:
    bool Before(const void* a, const void* b) const { return m_before(NodeOf(a), NodeOf(b)); }
    void Place(u32 index, void* element) {
        m_array[index] = element;
        NodeOf(element)->m_index = index;
    }

    FBefore m_before;
    u32 m_linkOffset;
    TArray<void*, 64> m_array;
};

// The typed queue over elements T whose node of type P lies at the link offset.
template <typename T, typename P>
class TPriorityQueue : public CPriorityQueueBase {
    static_assert(std::is_base_of_v<TBasePriority, P>, "the node derives from TBasePriority");

public:
    explicit TPriorityQueue(u32 linkOffset = LINK_OFFSET_UNINIT) : CPriorityQueueBase(&BeforeNodes, linkOffset) {}

    void Insert(T* element) { InsertElement(element); }
    T* Pop() { return static_cast<T*>(PopElement()); }
    T* Top() const { return static_cast<T*>(TopElement()); }
    T* At(u32 index) const { return static_cast<T*>(ElementAt(index)); }
    P* Node(const T* element) const { return static_cast<P*>(NodeOf(element)); }

private:
    static bool BeforeNodes(const TBasePriority* a, const TBasePriority* b) {
        return P::Before(*static_cast<const P*>(a), *static_cast<const P*>(b));
    }
};
