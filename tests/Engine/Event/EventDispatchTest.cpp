/*
 * Checks the order in which an event dispatcher calls its handlers, and what changes made during a
 * dispatch do to that order. Handlers are plain functions that append a tag to the shared g_calls,
 * and the tests compare that list with the expected sequence. Handlers that change the
 * registrations reach the dispatcher through g_dispatcher, which therefore has to point at the
 * dispatcher under test before the dispatch starts. RunKeyDown empties the list, dispatches one
 * KEYDOWN and returns the tags of that dispatch alone.
 */
#include <string>
#include <vector>

#include "Engine/Event/EventDispatch.h"
#include "Support/TestSupport.h"

namespace {

std::vector<std::string> g_calls;
CEventDispatcher* g_dispatcher;

void H1(const EventInfo*, const void*) { g_calls.push_back("h1"); }
void H2(const EventInfo*, const void*) { g_calls.push_back("h2"); }
void H3(const EventInfo*, const void*) { g_calls.push_back("h3"); }
// The info is const, but handled is a pointer, so a handler can still set the flag it points to.
void Stopper(const EventInfo* info, const void*) {
    g_calls.push_back("stop");
    *info->handled = 1;
}
void RemoveH2(const EventInfo*, const void*) {
    g_calls.push_back("removeH2");
    g_dispatcher->Remove(Event::KEYDOWN, H2);
}
void RemoveSelf(const EventInfo*, const void*);
void RemoveSelf(const EventInfo*, const void*) {
    g_calls.push_back("self");
    g_dispatcher->Remove(Event::KEYDOWN, RemoveSelf);
}
// Priority -1 sorts behind the handlers at 1 and 0, so the running walk has yet to reach the new
// entry.
void AddH3Low(const EventInfo*, const void*) {
    g_calls.push_back("addH3");
    g_dispatcher->Add(Event::KEYDOWN, H3, -1);
}
void AddH3High(const EventInfo*, const void*) {
    g_calls.push_back("addH3high");
    g_dispatcher->Add(Event::KEYDOWN, H3, 100);
}
// Dispatches KEYUP from KEYDOWN alone, so the recursion ends one level down although the handler
// is registered for both ids.
void Nested(const EventInfo* info, const void*) {
    g_calls.push_back("nested" + std::to_string(info->id));
    if (info->id == Event::KEYDOWN)
        g_dispatcher->Dispatch(0, Event::KEYUP, 0, nullptr, nullptr);
}
void Inspect(const EventInfo* info, const void* payload) {
    g_calls.push_back("flags" + std::to_string(info->flags) + " id" + std::to_string(info->id) + " bytes" +
                      std::to_string(info->bytes) + " handled" + std::to_string(*info->handled) + " payload" +
                      std::to_string(*static_cast<const u32*>(payload)));
}

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        g_dispatcher = &m_dispatcher;
    }
    CEventDispatcher m_dispatcher;
};

std::vector<std::string> RunKeyDown(CEventDispatcher& d) {
    g_calls.clear();
    d.Dispatch(0, Event::KEYDOWN, 0, nullptr, nullptr);
    return g_calls;
}

}  // namespace

TEST_F(DispatchTest, HigherPriorityFirstEqualPrioritiesInRegistrationOrder) {
    m_dispatcher.Add(Event::KEYDOWN, H1, 5);
    m_dispatcher.Add(Event::KEYDOWN, H2, 0);
    m_dispatcher.Add(Event::KEYDOWN, H3, 5);
    EXPECT_EQ(RunKeyDown(m_dispatcher), (std::vector<std::string>{"h1", "h3", "h2"}));
    m_dispatcher.Add(Event::KEYDOWN, H1, -3);
    m_dispatcher.Add(Event::KEYDOWN, H2, 7);
    // The five entries sort as H2 at 7, H1 and H3 at 5, H2 at 0 and H1 at -3; a second Add of a
    // handler leaves its first entry in place.
    EXPECT_EQ(RunKeyDown(m_dispatcher), (std::vector<std::string>{"h2", "h1", "h3", "h2", "h1"}));
}

TEST_F(DispatchTest, HandledFlagStopsTheWalk) {
    m_dispatcher.Add(Event::KEYDOWN, H1, 2);
    m_dispatcher.Add(Event::KEYDOWN, Stopper, 1);
    // Shares the stopper's priority but is registered later, so the flag must also stop handlers
    // of equal priority.
    m_dispatcher.Add(Event::KEYDOWN, H2, 1);
    m_dispatcher.Add(Event::KEYDOWN, H3, 0);
    EXPECT_EQ(RunKeyDown(m_dispatcher), (std::vector<std::string>{"h1", "stop"}));
}

TEST_F(DispatchTest, EventInfoCarriesFlagsIdBytesAndAZeroHandledFlag) {
    m_dispatcher.Add(Event::ADVANCE, Inspect, 0);
    u32 payload = 16;
    m_dispatcher.Dispatch(EVENT_INFO_SOURCE, Event::ADVANCE, 4, &payload, nullptr);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"flags2 id1 bytes4 handled0 payload16"}));
}

TEST_F(DispatchTest, TwiceRegisteredRunsTwiceAndOneRemoveTakesOne) {
    m_dispatcher.Add(Event::KEYDOWN, H1, 0);
    m_dispatcher.Add(Event::KEYDOWN, H1, 0);
    EXPECT_EQ(RunKeyDown(m_dispatcher), (std::vector<std::string>{"h1", "h1"}));
    m_dispatcher.Remove(Event::KEYDOWN, H1);
    EXPECT_EQ(RunKeyDown(m_dispatcher), (std::vector<std::string>{"h1"}));
    m_dispatcher.Remove(Event::KEYDOWN, H2);  // not registered: nothing
    m_dispatcher.Remove(Event::KEYDOWN, H1);
    EXPECT_TRUE(RunKeyDown(m_dispatcher).empty());
    EXPECT_TRUE(m_dispatcher.IsEmpty(Event::KEYDOWN));
}

TEST_F(DispatchTest, ChangesDuringTheWalk) {
    struct Case {
        const char* name;
        std::vector<std::pair<EventHandler, int>> handlers;
        std::vector<std::string> first;
        std::vector<std::string> second;
    };
    // The second list shows what the first walk left behind. AddH3Low adds another H3 per walk, so
    // h3 appears once and then twice; an H3 added at 100 is missed by the walk that adds it and
    // leads the next one.
    const Case cases[] = {
        {"remove next", {{RemoveH2, 1}, {H2, 0}, {H1, 0}}, {"removeH2", "h1"}, {"removeH2", "h1"}},
        {"remove self", {{RemoveSelf, 1}, {H1, 0}}, {"self", "h1"}, {"h1"}},
        {"add behind the cursor", {{AddH3Low, 1}, {H1, 0}}, {"addH3", "h1", "h3"}, {"addH3", "h1", "h3", "h3"}},
        {"add ahead of the cursor", {{AddH3High, 1}, {H1, 0}}, {"addH3high", "h1"}, {"h3", "addH3high", "h1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CEventDispatcher dispatcher;
        g_dispatcher = &dispatcher;
        for (const auto& h : c.handlers)
            dispatcher.Add(Event::KEYDOWN, h.first, h.second);
        EXPECT_EQ(RunKeyDown(dispatcher), c.first);
        EXPECT_EQ(RunKeyDown(dispatcher), c.second);
    }
}

TEST_F(DispatchTest, NestedDispatchOfAnotherAndTheSameId) {
    m_dispatcher.Add(Event::KEYDOWN, Nested, 1);
    m_dispatcher.Add(Event::KEYDOWN, H1, 0);
    m_dispatcher.Add(Event::KEYUP, Nested, 0);
    m_dispatcher.Add(Event::KEYUP, H2, 0);
    // The inner KEYUP dispatch runs to its end, nested21 then h2, before the outer KEYDOWN walk
    // goes on to h1.
    EXPECT_EQ(RunKeyDown(m_dispatcher), (std::vector<std::string>{"nested20", "nested21", "h2", "h1"}));
}

TEST_F(DispatchTest, EmptyListDoesNothing) {
    EXPECT_TRUE(RunKeyDown(m_dispatcher).empty());
}

TEST(DispatchDeathTest, IdOutOfRangeIsAnEngineCheck) {
    CEventDispatcher dispatcher;
    // The first id past the valid range has to fail; the message is a regular expression, hence
    // the escaped parentheses.
    EXPECT_ENGINE_ASSERT(dispatcher.Add(EVENT_HANDLER_IDS, H1, 0), "id < arrsize\\(m_handler\\)");
}
