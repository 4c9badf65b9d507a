// Out-of-line list operations: unlinking every node and moving a run of nodes.
#include "Core/Collections/List.h"

// Both functions rewrite links in place and allocate nothing. The first walks back from the
// terminator, leaving each link pointing to itself; the second cuts a run out of one list and
// joins it into another with the same link offset, touching only the links at the run's ends and
// the two seams.
void ListUnlinkAll(CListBase* list) {
    CLink* terminator = &list->m_terminator;
    CLink* link = terminator->m_prevLink;
    while (link != terminator) {
        CLink* prev = link->m_prevLink;
        unsigned_ptr ptr = reinterpret_cast<unsigned_ptr>(link) - list->m_linkOffset;
        ASSERT(!TermCheck(ptr));
        link->m_prevLink = link;
        // With the link at 0x1010 and offset 0x10 this stores 0x1001; NextLink then subtracts
        // 0x1000 from 0x1000 and yields the link itself, so a later Unlink is harmless.
        link->m_nextNode = ptr + 1;
        link = prev;
    }
    list->SetEmpty();
}

void ListSplice(CListBase* list, CListBase* sourceList, void* afterNode, void* beforeNode,
                u32 linkType, void* positionNode) {
    ASSERTMSG(list->m_linkOffset != LINK_OFFSET_UNINIT, "m_linkOffset != LINK_OFFSET_UNINIT");
    ASSERTMSG(list->m_linkOffset == sourceList->m_linkOffset, "m_linkOffset == list->m_linkOffset");
    CLink* sourceTerminator = &sourceList->m_terminator;
    ASSERTMSG(sourceTerminator != &list->m_terminator, "sourceTerminator != &m_terminator");

    ASSERT(!afterNode || afterNode != beforeNode);
    CLink* afterLink = afterNode ? sourceList->LinkOf(afterNode) : sourceTerminator;
    CLink* beforeLink = beforeNode ? sourceList->LinkOf(beforeNode) : sourceTerminator;
    CLink* firstLink = afterLink->NextLink();
    CLink* lastLink = beforeLink->m_prevLink;
    if (lastLink == afterLink)
        return;  // empty run
    ASSERT(firstLink != beforeLink);
    unsigned_ptr firstNode = afterLink->m_nextNode;
    ASSERT(firstNode);
    ASSERT(!TermCheck(firstNode));
    // Saved before the splice overwrites it; bit 0 is set when the run reaches the source's tail.
    unsigned_ptr lastNextNode = lastLink->m_nextNode;
    ASSERT(lastNextNode);

    CLink* positionLink = positionNode ? list->LinkOf(positionNode) : &list->m_terminator;
    CLink* prev = nullptr;
    switch (linkType) {
        case LIST_LINK_AFTER:
            prev = positionLink;
            break;
        case LIST_LINK_BEFORE:
            prev = positionLink->m_prevLink;
            break;
        NO_DEFAULT_CASE(linkType);
    }
    if (!prev)
        return;
    // Must be found before the writes below, since NextLink reads prev's m_nextNode.
    CLink* next = prev->NextLink();

    firstLink->m_prevLink = prev;
    lastLink->m_nextNode = prev->m_nextNode;
    next->m_prevLink = lastLink;
    prev->m_nextNode = firstNode;

    // Closes the gap; moving the whole list leaves the source terminator pointing to itself, hence
    // empty.
    afterLink->m_nextNode = lastNextNode;
    beforeLink->m_prevLink = afterLink;
}
