// Tracked handles and objects: released after the interpreter is finalised,
// handles first, each list first to last.
#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Core/Common/Thread.h"
#include "Services/Handle/Handle.h"
#include "Support/TestSupport.h"
#include "Tools/Services/PythonBindings/PyHost.h"

#ifdef ZX_SANITIZE
// The interpreter keeps blocks of its own past finalisation.
extern "C" const char* __lsan_default_suppressions() { return "leak:libpython3.11.so\n"; }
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
    std::atomic<int> ready{0};
    std::atomic<bool> wrong{false};
    auto work = [&](int index) {
        ++ready;
        while (ready.load() < THREADS)
            std::this_thread::yield();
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
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i)
        threads.emplace_back(work, i);
    for (std::thread& t : threads)
        t.join();
    EXPECT_FALSE(wrong.load()) << "a thread saw fewer tracked handles than it had tracked itself";
    EXPECT_EQ(PyTrackGetHandleCount(), before);
}

TEST(AppTrackDeathTest, RemovingAnUntrackedValueIsAnInternalError) {
    CTrackedObject z("z");
    EXPECT_ENGINE_ASSERT(PyTrackRemoveObject(&z), "tracked object");
    EXPECT_ENGINE_ASSERT(PyTrackRemoveHandle(nullptr), "tracked handle");
}

}  // namespace
