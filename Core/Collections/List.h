// Intrusive doubly linked list. The link lives inside the element (the node)
// at an offset each list knows, so linking allocates nothing and one node can
// sit on several lists through several links.
//
// A link holds the previous link and the next *node*. After the last node
// the next pointer names the list's terminator as if it were a node
// (terminator address minus the link offset) with bit 0 set, so a walk ends
// without knowing the list. An unlinked link points to itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Core/Basics/Error.h"
#include "Core/Basics/Types.h"

typedef std::uintptr_t unsigned_ptr;

constexpr u32 LINK_OFFSET_UNINIT = 0xddddddddu;

enum EListLinkType : u32 {
    LIST_LINK_AFTER  = 1,
    LIST_LINK_BEFORE = 2,
};

// Offset of a link (or a hash link record) inside a node type. Node types
// that have virtual functions or several bases are not standard-layout, for
// which offsetof is only conditionally supported; g++ and clang support it
// for every type without virtual bases, so the warning is silenced here.
#define LIST_LINK_OFFSET(type, member)                                         \
    ([]() -> u32 {                                                             \
        _Pragma("GCC diagnostic push")                                         \
        _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"")               \
        return u32(offsetof(type, member));                                    \
        _Pragma("GCC diagnostic pop")                                          \
    }())

inline bool TermCheck(unsigned_ptr ptr) { return ptr & 1; }

// Untyped link: two pointer-sized words.
class CLink {
public:
    CLink() {
        ASSERT(!((unsigned_ptr)this & 3));
        SetUnlinked();
    }
    ~CLink() { Unlink(); }
    CLink(const CLink&) = delete;
    CLink& operator=(const CLink&) = delete;

    bool IsLinked() const { return m_prevLink != this; }

    // The link after this one: this link plus the distance between the next
    // node and this link's own node (which the previous link points to).
    CLink* NextLink() const {
        unsigned_ptr next = m_nextNode & ~unsigned_ptr(1);
        unsigned_ptr self = m_prevLink->m_nextNode & ~unsigned_ptr(1);
        return reinterpret_cast<CLink*>(reinterpret_cast<unsigned_ptr>(this) + (next - self));
    }

    // The offset of the list this link is on.
    unsigned_ptr CalcLinkOffset() const {
        return reinterpret_cast<unsigned_ptr>(this) - (m_prevLink->m_nextNode & ~unsigned_ptr(1));
    }

    // Takes the link off its list; an unlinked link stays as it is.
    void Unlink() {
        CLink* next = NextLink();
        next->m_prevLink = m_prevLink;
        m_prevLink->m_nextNode = m_nextNode;
        SetUnlinked();
    }

    // Asks for the links an Unlink writes; linkOffset is where this link
    // lies in its node (the next link is found from the next node by it).
    void PrefetchNeighbours(u32 linkOffset) const {
        if (!IsLinked())
            return;
        __builtin_prefetch(m_prevLink, 1);
        __builtin_prefetch(reinterpret_cast<const char*>(m_nextNode & ~unsigned_ptr(1)) + linkOffset, 1);
    }

    void SetUnlinked() {
        m_prevLink = this;
        m_nextNode = reinterpret_cast<unsigned_ptr>(this) + 1;
    }

    CLink*       m_prevLink;  // previous link (the terminator before the first node)
    unsigned_ptr m_nextNode;  // next node; bit 0 set marks the terminator
};

// The typed link a node embeds.
template <typename T>
class TLink : public CLink {
public:
    // The next node, or null after the last.
    T* NextNode() const {
        return TermCheck(m_nextNode) ? nullptr : reinterpret_cast<T*>(m_nextNode);
    }
};

class CListBase;
void ListUnlinkAll(CListBase* list);
void ListSplice(CListBase* list, CListBase* sourceList, void* afterNode, void* beforeNode,
                u32 linkType, void* positionNode);

// Untyped list: the link offset and the terminator link.
class CListBase {
public:
    CListBase() = default;
    explicit CListBase(u32 offset) { SetLinkOffset(offset); }
    ~CListBase() {
        if (HeadNode())
            ListUnlinkAll(this);
        m_terminator.SetUnlinked();
    }
    CListBase(const CListBase&) = delete;
    CListBase& operator=(const CListBase&) = delete;

    void SetLinkOffset(u32 offset) {
        ASSERT(!Head());
        m_linkOffset = offset;
        SetEmpty();
    }
    u32 LinkOffset() const { return m_linkOffset; }

    bool IsEmpty() const { return !HeadNode(); }

    CLink* LinkOf(const void* node) const {
        return reinterpret_cast<CLink*>(reinterpret_cast<unsigned_ptr>(node) + m_linkOffset);
    }

    void* HeadNode() const {
        unsigned_ptr next = m_terminator.m_nextNode;
        return TermCheck(next) ? nullptr : reinterpret_cast<void*>(next);
    }
    void* Head() const { return HeadNode(); }

    void* TailNode() const {
        const CLink* last = m_terminator.m_prevLink;
        unsigned_ptr node = last->m_prevLink->m_nextNode;
        return last == &m_terminator ? nullptr : reinterpret_cast<void*>(node);
    }

    void* NextNode(const void* node) const {
        ASSERT(node);
        unsigned_ptr next = LinkOf(node)->m_nextNode;
        return TermCheck(next) ? nullptr : reinterpret_cast<void*>(next);
    }

    void* PrevNode(const void* node) const {
        ASSERT(node);
        unsigned_ptr prev = LinkOf(node)->m_prevLink->m_prevLink->m_nextNode;
        return TermCheck(prev) ? nullptr : reinterpret_cast<void*>(prev);
    }

    void LinkNode(void* node, u32 linkType, void* existingNode) {
        ASSERT(node != existingNode);
        ASSERT(m_linkOffset != LINK_OFFSET_UNINIT);
        ASSERT((linkType == LIST_LINK_AFTER) || (linkType == LIST_LINK_BEFORE));
        ASSERTMSG(!TermCheck(reinterpret_cast<unsigned_ptr>(node)), "!TermCheck(ptr)");
        CLink* link = LinkOf(node);
        link->Unlink();
        if (linkType == LIST_LINK_AFTER) {
            CLink* prev = existingNode ? LinkOf(existingNode) : &m_terminator;
            unsigned_ptr linkOffset = m_linkOffset;
            ASSERTMSG(linkOffset == prev->CalcLinkOffset(), "linkOffset == CalcLinkOffset()");
            CLink* next = prev->NextLink();
            link->m_prevLink = prev;
            link->m_nextNode = prev->m_nextNode;
            next->m_prevLink = link;
            prev->m_nextNode = reinterpret_cast<unsigned_ptr>(node);
        } else {
            CLink* before = existingNode ? LinkOf(existingNode) : &m_terminator;
            link->m_prevLink = before->m_prevLink;
            link->m_nextNode = before->m_prevLink->m_nextNode;
            before->m_prevLink->m_nextNode = reinterpret_cast<unsigned_ptr>(node);
            before->m_prevLink = link;
        }
    }

    void UnlinkNode(void* node) {
        ASSERT(node);
        LinkOf(node)->Unlink();
    }

    void UnlinkAll() {
        if (HeadNode())
            ListUnlinkAll(this);
    }

    u32   m_linkOffset = LINK_OFFSET_UNINIT;
    CLink m_terminator;

protected:
    void SetEmpty() {
        m_terminator.m_prevLink = &m_terminator;
        m_terminator.m_nextNode =
            (reinterpret_cast<unsigned_ptr>(&m_terminator) - m_linkOffset) + 1;
    }

    friend void ListUnlinkAll(CListBase* list);
};

// The typed list over nodes of type T.
template <typename T>
class TList : public CListBase {
public:
    TList() = default;
    explicit TList(u32 offset) : CListBase(offset) {}

    T* Head() const { return static_cast<T*>(HeadNode()); }
    T* Tail() const { return static_cast<T*>(TailNode()); }
    T* Next(const T* node) const { return static_cast<T*>(NextNode(node)); }
    T* Prev(const T* node) const { return static_cast<T*>(PrevNode(node)); }

    // Links node after or before existingNode; with no existing node, at the
    // head (after) or the tail (before). A linked node is moved.
    void Link(T* node, u32 linkType, T* existingNode) { LinkNode(node, linkType, existingNode); }
    void LinkTail(T* node) { LinkNode(node, LIST_LINK_BEFORE, nullptr); }
    void LinkHead(T* node) { LinkNode(node, LIST_LINK_AFTER, nullptr); }
    void Unlink(T* node) { UnlinkNode(node); }

    // Moves the nodes strictly between afterNode and beforeNode of sourceList
    // (null: from its head / up to its tail) after or before positionNode of
    // this list (null: at the head / at the tail), keeping their order.
    void Splice(TList* sourceList, T* afterNode, T* beforeNode, u32 linkType, T* positionNode) {
        ListSplice(this, sourceList, afterNode, beforeNode, linkType, positionNode);
    }
};
