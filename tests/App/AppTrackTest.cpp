// Tracked handles and objects: released after the interpreter is finalised,
// handles first, each list first to last.
#include <string>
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

TEST(AppTrackDeathTest, RemovingAnUntrackedValueIsAnInternalError) {
    CTrackedObject z("z");
    EXPECT_ENGINE_ASSERT(PyTrackRemoveObject(&z), "tracked object");
    EXPECT_ENGINE_ASSERT(PyTrackRemoveHandle(nullptr), "tracked handle");
}

}  // namespace
