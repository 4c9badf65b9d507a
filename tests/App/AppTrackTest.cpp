// Tracked handles and objects: released after the interpreter is finalised,
// handles first, each list first to last.
#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "Core/Common/Thread.h"
#include "Services/Handle/Handle.h"
#include "Support/TestSupport.h"
#include "Tools/Services/PythonBindings/PyHost.h"

#ifdef ZX_SANITIZE
// The interpreter keeps blocks of its own past finalisation.
extern "C" const char* __lsan_default_suppressions() { return PY_LSAN_SUPPRESSIONS; }
#endif

namespace {

std::vector<std::string> s_log;

std::string State() { return Py_IsInitialized() ? "running" : "finalised"; }

class CTrackedThing : public CRefObject {
public:
    explicit CTrackedThing(const char* name) : m_name(name) {}
    ~CTrackedThing() override { s_log.push_back(std::string("handle ") + m_name + " " + State()); }

private:
    const char* m_name;
};

class CTrackedObject : public IRefCount {
public:
    explicit CTrackedObject(const char* name) : m_name(name) {}
    void Release() override { s_log.push_back(std::string("object ") + m_name + " " + State()); }
    void AddRef() override {}
    u32 RefCount() const override { return 1; }

private:
    const char* m_name;
};

TEST(AppTrack, ReleasedAfterFinalisationInOrder) {
    s_log.clear();
    ASSERT_TRUE(ScriptHostStart());
    ASSERT_TRUE(ScriptHostIsAlive());
    HHandle a = HandleCreate(new CTrackedThing("a"), "HTest", 0, nullptr, nullptr);
    HHandle b = HandleCreate(new CTrackedThing("b"), "HTest", 0, nullptr, nullptr);
    HHandle c = HandleCreate(new CTrackedThing("c"), "HTest", 0, nullptr, nullptr);
    CTrackedObject x("x"), y("y");
    PyTrackAddHandle(a);
    PyTrackAddHandle(b);
    PyTrackAddHandle(c);
    PyTrackAddObject(&x);
    PyTrackAddObject(&y);
    // b goes away normally, while the interpreter runs.
    PyTrackRemoveHandle(b);
    HandleClose(b);
    EXPECT_EQ(PyTrackGetHandleCount(), 2u);
    EXPECT_EQ(PyTrackGetObjectCount(), 2u);

    ScriptHostShutdown();
    EXPECT_FALSE(ScriptHostIsAlive());
    EXPECT_EQ(s_log, (std::vector<std::string>{"handle b running", "handle a finalised", "handle c finalised",
                                               "object x finalised", "object y finalised"}));
    EXPECT_EQ(PyTrackGetHandleCount(), 0u);
    EXPECT_EQ(PyTrackGetObjectCount(), 0u);
}

// Values leave in any order; the rest are still released first to last, and
// a value tracked twice stays until both of its holders let go.
TEST(AppTrack, RemovalInAnyOrderKeepsTheOrderOfTheRest) {
    struct Case {
        const char* name;
        int tracked;                // a, b, c, d, e, then a again when 6
        std::vector<int> removed;   // indices into the values tracked, in the order they leave
        std::vector<std::string> released;
    };
    const Case cases[] = {
        {"newest first", 5, {4, 3}, {"object a finalised", "object b finalised", "object c finalised"}},
        {"oldest first", 5, {0, 1}, {"object c finalised", "object d finalised", "object e finalised"}},
        {"middle", 5, {2, 1, 3}, {"object a finalised", "object e finalised"}},
        {"twice tracked, once dropped", 6, {5}, {"object a finalised", "object b finalised", "object c finalised",
                                                 "object d finalised", "object e finalised"}},
        {"twice tracked, twice dropped", 6, {5, 0}, {"object b finalised", "object c finalised",
                                                      "object d finalised", "object e finalised"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s_log.clear();
        CTrackedObject a("a"), b("b"), cc("c"), d("d"), e("e");
        CTrackedObject* all[] = {&a, &b, &cc, &d, &e, &a};
        const u32 before = PyTrackGetObjectCount();
        for (int i = 0; i < c.tracked; ++i)
            PyTrackAddObject(all[i]);
        for (int at : c.removed)
            PyTrackRemoveObject(all[at]);
        EXPECT_EQ(PyTrackGetObjectCount(), before + c.tracked - c.removed.size());
        PyTrackReleaseAll();   // what the shut-down does after finalisation
        EXPECT_EQ(s_log, c.released);
        EXPECT_EQ(PyTrackGetObjectCount(), 0u);
    }
}

// Many values, some tracked twice, most of them dropped oldest first, newest
// first or at random (the table grows, entries shift back over the gaps and
// the table shrinks again): every value left is released once per tracking,
// first tracked to last.
TEST(AppTrack, ManyValuesLeaveInAnyOrderAndTheRestKeepTheirOrder) {
    struct Case {
        const char* name;
        u32 count;
        u32 keepEvery;   // every n-th value stays
        int order;       // 0 oldest first, 1 newest first, 2 random
    };
    const Case cases[] = {
        {"100 oldest first", 100, 3, 0},     {"100 newest first", 100, 3, 1},
        {"100 random", 100, 3, 2},           {"20000 oldest first", 20000, 7, 0},
        {"20000 newest first", 20000, 7, 1}, {"20000 random", 20000, 7, 2},
        {"20000 random, all go", 20000, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> names(c.count);
        std::vector<CTrackedObject> objects;
        objects.reserve(c.count);
        for (u32 i = 0; i < c.count; ++i) {
            names[i] = std::to_string(i);
            objects.emplace_back(names[i].c_str());
        }
        // Every fifth value is tracked twice (the second time later on).
        for (u32 i = 0; i < c.count; ++i) {
            PyTrackAddObject(&objects[i]);
            if (i % 5 == 4)
                PyTrackAddObject(&objects[i - 2]);
        }
        std::vector<u32> drop;
        for (u32 i = 0; i < c.count; ++i)
            if (!c.keepEvery || i % c.keepEvery)
                drop.push_back(i);
        if (c.order == 1)
            std::reverse(drop.begin(), drop.end());
        if (c.order == 2)
            std::shuffle(drop.begin(), drop.end(), std::mt19937(c.count));
        for (u32 i : drop) {
            PyTrackRemoveObject(&objects[i]);
            if (i % 5 == 2 && i + 2 < c.count)
                PyTrackRemoveObject(&objects[i]);
        }
        std::vector<std::string> expected;
        for (u32 i = 0; i < c.count; ++i) {
            if (c.keepEvery && i % c.keepEvery == 0) {
                expected.push_back("object " + names[i] + " " + State());
                if (i % 5 == 2 && i + 2 < c.count)
                    expected.push_back("object " + names[i] + " " + State());
            }
        }
        EXPECT_EQ(PyTrackGetObjectCount(), expected.size());
        s_log.clear();
        PyTrackReleaseAll();
        EXPECT_EQ(s_log, expected);
        EXPECT_EQ(PyTrackGetObjectCount(), 0u);
    }
}

// Script threads and native code track and drop their values at once: each
// thread makes handles, tracks them and drops them, newest first and oldest
// first by turns, many times over, while the others do the same.
TEST(AppTrack, ThreadsTrackAndDropAtOnce) {
    constexpr int THREADS = 4, ROUNDS = 200, PER_ROUND = 64;
    std::atomic<bool> wrong{false};
    auto work = [&](int index) {
        std::vector<HHandle> handles(PER_ROUND);
        for (int round = 0; round < ROUNDS; ++round) {
            for (HHandle& h : handles) {
                h = HandleCreate(new CRefObject, "HTest", 0, nullptr, nullptr);
                PyTrackAddHandle(h);
            }
            if (PyTrackGetHandleCount() < u32(PER_ROUND))
                wrong = true;
            for (int k = 0; k < PER_ROUND; ++k) {
                HHandle h = handles[(round + index) % 2 ? PER_ROUND - 1 - k : k];
                PyTrackRemoveHandle(h);
                HandleClose(h);
            }
        }
    };
    const u32 before = PyTrackGetHandleCount();
    TestRunThreadsTogether(THREADS, work);
    EXPECT_FALSE(wrong.load()) << "a thread saw fewer tracked handles than it had tracked itself";
    EXPECT_EQ(PyTrackGetHandleCount(), before);
}

// Script objects' handles close in batches: a drop waits in the queue until
// the batch is full, then the batch closes in the order of the drops; a
// count, another value leaving, a flush and the shut-down each close what
// waits first, and nothing closes twice.
TEST(AppTrack, DroppedScriptObjectsCloseInBatchesInTheOrderOfTheirDrops) {
    ASSERT_TRUE(ScriptHostStart());
    s_log.clear();
    constexpr u32 COUNT = 40, BATCH = 32;
    std::vector<std::string> names(COUNT);
    std::vector<HHandle> handles(COUNT);
    for (u32 i = 0; i < COUNT; ++i) {
        names[i] = std::to_string(i);
        handles[i] = HandleCreate(new CTrackedThing(names[i].c_str()), "HTest", 0, nullptr, nullptr);
        PyTrackAddHandle(handles[i]);
    }
    std::vector<u32> order(COUNT);
    for (u32 i = 0; i < COUNT; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937(COUNT));
    auto closed = [&](u32 from, u32 to) {
        std::vector<std::string> list;
        for (u32 k = from; k < to; ++k)
            list.push_back("handle " + names[order[k]] + " running");
        return list;
    };
    const u32 openBefore = HandleGetOpenCount();

    for (u32 k = 0; k + 1 < BATCH; ++k)
        PyTrackCloseHandle(handles[order[k]]);
    EXPECT_TRUE(s_log.empty()) << "closed before the batch was full";
    EXPECT_EQ(HandleGetOpenCount(), openBefore);
    PyTrackCloseHandle(handles[order[BATCH - 1]]);
    EXPECT_EQ(s_log, closed(0, BATCH));

    // Counting closes what waits.
    for (u32 k = BATCH; k < BATCH + 3; ++k)
        PyTrackCloseHandle(handles[order[k]]);
    EXPECT_EQ(PyTrackGetHandleCount(), COUNT - BATCH - 3);
    EXPECT_EQ(s_log, closed(0, BATCH + 3));

    // Another tracked value leaving goes after what waits.
    PyTrackCloseHandle(handles[order[BATCH + 3]]);
    PyTrackRemoveHandle(handles[order[BATCH + 4]]);
    HandleClose(handles[order[BATCH + 4]]);
    EXPECT_EQ(s_log, closed(0, BATCH + 5));

    // A flush.
    PyTrackCloseHandle(handles[order[BATCH + 5]]);
    PyTrackFlushCloses();
    PyTrackFlushCloses();
    EXPECT_EQ(s_log, closed(0, BATCH + 6));

    // The shut-down closes a waiting handle once, after finalisation, before
    // the handles still held.
    PyTrackCloseHandle(handles[order[BATCH + 6]]);
    ScriptHostShutdown();
    std::vector<std::string> expected = closed(0, BATCH + 6);
    expected.push_back("handle " + names[order[BATCH + 6]] + " finalised");
    expected.push_back("handle " + names[order[BATCH + 7]] + " finalised");
    EXPECT_EQ(s_log, expected);
    EXPECT_EQ(PyTrackGetHandleCount(), 0u);
    EXPECT_EQ(HandleGetOpenCount(), openBefore - COUNT);
}

// A close that drops another script object (an engine object whose last
// holder was the one closed) queues it, and the flush closes it too.
TEST(AppTrack, ACloseThatDropsAnotherScriptObjectClosesItToo) {
    class CHolder : public CRefObject {
    public:
        explicit CHolder(HHandle held) : m_held(held) {}
        ~CHolder() override {
            s_log.push_back("holder");
            PyTrackCloseHandle(m_held);
        }

    private:
        HHandle m_held;
    };
    s_log.clear();
    HHandle inner = HandleCreate(new CTrackedThing("inner"), "HTest", 0, nullptr, nullptr);
    HHandle outer = HandleCreate(new CHolder(inner), "HTest", 0, nullptr, nullptr);
    PyTrackAddHandle(inner);
    PyTrackAddHandle(outer);
    const u32 before = PyTrackGetHandleCount();
    PyTrackCloseHandle(outer);
    PyTrackFlushCloses();
    EXPECT_EQ(s_log, (std::vector<std::string>{"holder", "handle inner finalised"}));
    EXPECT_EQ(PyTrackGetHandleCount(), before - 2);
}

// Script threads drop script objects in turns, each holding the interpreter
// lock as script code does: whichever thread fills a batch closes it,
// handles of every thread in it. Each object is destroyed once, and a flush
// at the end leaves the table as it was.
TEST(AppTrack, ThreadsDropScriptObjectsAtOnce) {
    static std::atomic<u32> s_destroyed{0};
    class CCounted : public CRefObject {
    public:
        ~CCounted() override { ++s_destroyed; }
    };
    s_destroyed = 0;
    constexpr int THREADS = 4, ROUNDS = 200, PER_ROUND = 45;
    auto work = [&](int index) {
        std::vector<HHandle> handles(PER_ROUND);
        for (int round = 0; round < ROUNDS; ++round) {
            for (HHandle& h : handles) {
                h = HandleCreate(new CCounted, "HTest", 0, nullptr, nullptr);
                PyTrackAddHandle(h);
            }
            PyGILState_STATE state;
            if (!ScriptHostEnter(&state))
                return;
            for (int k = 0; k < PER_ROUND; ++k)
                PyTrackCloseHandle(handles[(round + index) % 2 ? PER_ROUND - 1 - k : k]);
            if (round % 17 == index)
                PyTrackFlushCloses();
            ScriptHostLeave(state);
        }
    };
    ASSERT_TRUE(ScriptHostStart());
    ScriptHostReleaseLock();
    const u32 before = PyTrackGetHandleCount();
    TestRunThreadsTogether(THREADS, work);
    PyGILState_STATE state;
    ASSERT_TRUE(ScriptHostEnter(&state));
    PyTrackFlushCloses();
    EXPECT_EQ(s_destroyed.load(), u32(THREADS * ROUNDS * PER_ROUND));
    EXPECT_EQ(PyTrackGetHandleCount(), before);
    ScriptHostLeave(state);
    ScriptHostShutdown();
}

TEST(AppTrackDeathTest, DroppingAScriptObjectWithoutTheInterpreterLockIsAnInternalError) {
    ASSERT_TRUE(ScriptHostStart());
    ScriptHostReleaseLock();
    EXPECT_ENGINE_ASSERT(PyTrackCloseHandle(nullptr), "PyTrackCloseHandle without the interpreter lock");
    EXPECT_ENGINE_ASSERT(PyTrackFlushCloses(), "PyTrackFlushCloses without the interpreter lock");
    ScriptHostShutdown();
}

TEST(AppTrackDeathTest, RemovingAnUntrackedValueIsAnInternalError) {
    CTrackedObject z("z");
    EXPECT_ENGINE_ASSERT(PyTrackRemoveObject(&z), "tracked object");
    EXPECT_ENGINE_ASSERT(PyTrackRemoveHandle(nullptr), "tracked handle");
}

}  // namespace
