// Host-name lookups of loopback names: ports from the name's suffix,
// refused names and ports, cancels and lookups pending at shut-down.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Core/Basics/Time.h"
#include "Core/Common/AddressLookup.h"
#include "Core/Common/Platform.h"
#include "Support/TestSupport.h"

void TestPlatformStart();

namespace {

class Recorder : public IAddressLookupNotify {
public:
    void OnLookup(const wchar* name, u32 count, const SocketAddress* addresses) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        Result r;
        r.name = name;
        r.addresses.assign(addresses, addresses + count);
        m_results.push_back(r);
        m_cond.notify_all();
    }
    // The guard is generous: a name the hosts file does not know goes to the
    // name server, and a silent one costs seconds a try and a search domain.
    bool WaitFor(size_t n, u32 ms = TEST_WAIT_MS) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_results.size() >= n; });
    }
    struct Result {
        std::u16string name;
        std::vector<SocketAddress> addresses;
    };
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::vector<Result> m_results;
};

class AddressLookupTest : public ::testing::Test {
protected:
    void SetUp() override { TestPlatformStart(); }
    void TearDown() override { PlatformShutdown(); }
};

TEST_F(AddressLookupTest, PortsComeFromTheSuffixOrTheDefault) {
    struct Case {
        const char16_t* name;
        u32 defaultPort;
        u32 port;
    };
    const Case cases[] = {
        {u"localhost:8080", 80, 8080},
        {u"localhost:0", 80, 80},
        {u"localhost:0x50", 80, 80},   // hexadecimal 50
        {u"localhost:010", 80, 8},     // leading 0: octal
        {u"localhost", 443, 443},
        {u"127.0.0.1:65535", 80, 65535},
    };
    for (const Case& c : cases) {
        Recorder rec;
        u32 id = 0;
        AddressLookup(&id, c.name, c.defaultPort, &rec);
        EXPECT_NE(id, 0u);
        ASSERT_TRUE(rec.WaitFor(1));
        ASSERT_EQ(rec.m_results.size(), 1u);
        EXPECT_EQ(rec.m_results[0].name, c.name);  // the caller's text unchanged
        ASSERT_FALSE(rec.m_results[0].addresses.empty()) << std::string(c.name, c.name + 14);
        for (const SocketAddress& a : rec.m_results[0].addresses) {
            EXPECT_EQ(SocketAddressFamily(a), SOCKET_FAMILY_IPV4);
            EXPECT_EQ(SocketAddressPort(a), c.port);
            EXPECT_EQ(SocketAddressIpv4Host(a) >> 24, 127u);
        }
    }
}

TEST_F(AddressLookupTest, MalformedNamesAndPortsAreRefusedWithoutAddresses) {
    const char16_t* names[] = {
        u"localhost:70000",   // beyond 65535: not cut into another port
        u"localhost:12ab",    // not a number
        u"localhost:",        // nothing after the colon
        u"l\u00f6calhost",    // does not survive narrowing
        u"",                  // no name
        u"no-such-host.invalid",
    };
    for (const char16_t* name : names) {
        Recorder rec;
        AddressLookup(nullptr, name, 80, &rec);
        ASSERT_TRUE(rec.WaitFor(1));
        EXPECT_TRUE(rec.m_results[0].addresses.empty()) << std::string(name, name + 4);
        EXPECT_EQ(rec.m_results[0].name, name);
    }
    // A default port of 0 with no suffix has no port to report.
    Recorder rec;
    AddressLookup(nullptr, u"localhost", 0, &rec);
    ASSERT_TRUE(rec.WaitFor(1));
    EXPECT_TRUE(rec.m_results[0].addresses.empty());
    std::u16string longName(200, u'a');
    Recorder longRec;
    AddressLookup(nullptr, longName.c_str(), 80, &longRec);
    ASSERT_TRUE(longRec.WaitFor(1));
    EXPECT_TRUE(longRec.m_results[0].addresses.empty());
}

TEST_F(AddressLookupTest, CancelReportsOnceAndUnknownIdsDoNothing) {
    for (int i = 0; i < 20; ++i) {
        Recorder rec;
        u32 id = 0;
        AddressLookup(&id, u"localhost:99", 80, &rec);
        AddressCancelLookup(id);
        AddressCancelLookup(id);
        AddressCancelLookup(0x7fffffff);
        ASSERT_TRUE(rec.WaitFor(1));
        EXPECT_FALSE(rec.WaitFor(2, 50));
    }
    EXPECT_TRUE(PerfGet(PERF_DNS_STARTED) >= 20);
}

TEST_F(AddressLookupTest, LookupsPendingAtShutDownAreReportedBeforeTheThreadEnds) {
    Recorder rec;
    for (int i = 0; i < 10; ++i)
        AddressLookup(nullptr, u"localhost", 80, &rec);
    PlatformShutdown();
    // Every request was delivered, with or without addresses, once.
    EXPECT_EQ(rec.m_results.size(), 10u);
    EXPECT_EQ(PerfGet(PERF_DNS_PENDING), 0);
}

// A resolver for the tests: names that begin with "stall" wait until the
// test lets them go; every other name is 127.0.0.2 at once.
std::mutex s_stallLock;
std::condition_variable s_stallChanged;
bool s_stallReleased = false;
int s_stalled = 0;    // inside the resolver now
int s_returned = 0;   // stalled ones that came back

u32 TestResolve(const char* host, u32* addresses, u32 max) {
    if (std::string(host).rfind("stall", 0) == 0) {
        std::unique_lock<std::mutex> lock(s_stallLock);
        ++s_stalled;
        s_stallChanged.notify_all();
        s_stallChanged.wait(lock, [] { return s_stallReleased; });
        --s_stalled;
        ++s_returned;
        s_stallChanged.notify_all();
    }
    if (!max)
        return 0;
    addresses[0] = 0x7f000002;
    return 1;
}

class StalledResolverTest : public AddressLookupTest {
protected:
    void SetUp() override {
        AddressLookupTest::SetUp();
        s_stallReleased = false;
        s_stalled = s_returned = 0;
        AddressLookupSetResolver(TestResolve);
    }
    void TearDown() override {
        Release();
        AddressLookupTest::TearDown();
        // The stalled resolvers have all come back before the hook goes.
        std::unique_lock<std::mutex> lock(s_stallLock);
        s_stallChanged.wait(lock, [] { return s_stalled == 0; });
        AddressLookupSetResolver(nullptr);
    }
    void Release() {
        std::lock_guard<std::mutex> lock(s_stallLock);
        s_stallReleased = true;
        s_stallChanged.notify_all();
    }
    bool WaitStalled(int n) {
        std::unique_lock<std::mutex> lock(s_stallLock);
        return s_stallChanged.wait_for(lock, std::chrono::milliseconds(TEST_WAIT_MS), [&] { return s_stalled >= n; });
    }
};

TEST_F(StalledResolverTest, ASlowNameDelaysNoOtherLookup) {
    Recorder slow, fast;
    AddressLookup(nullptr, u"stall.example", 80, &slow);
    ASSERT_TRUE(WaitStalled(1));
    for (int i = 0; i < 5; ++i)
        AddressLookup(nullptr, u"fast.example:81", 80, &fast);
    // Answered while the slow name is still being looked up.
    ASSERT_TRUE(fast.WaitFor(5));
    for (const auto& r : fast.m_results) {
        ASSERT_EQ(r.addresses.size(), 1u);
        EXPECT_EQ(SocketAddressIpv4Host(r.addresses[0]), 0x7f000002u);
        EXPECT_EQ(SocketAddressPort(r.addresses[0]), 81u);
    }
    EXPECT_TRUE(slow.m_results.empty());
    Release();
    ASSERT_TRUE(slow.WaitFor(1));
    EXPECT_EQ(slow.m_results[0].addresses.size(), 1u);
}

TEST_F(StalledResolverTest, ShutDownDoesNotWaitForAResolverThatDoesNotAnswer) {
    Recorder rec;
    AddressLookup(nullptr, u"stall.example", 80, &rec);
    AddressLookup(nullptr, u"stall.example:90", 80, &rec);
    ASSERT_TRUE(WaitStalled(2));
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        PlatformShutdown();
        done = true;
    });
    EXPECT_TRUE(TestWaitUntil([&] { return done.load(); })) << "the shut-down waited for the resolver";
    Release();  // lets a shut-down that waits finish, so the test ends either way
    stopper.join();
    // Both reported once, without addresses, before the shut-down returned.
    ASSERT_EQ(rec.m_results.size(), 2u);
    EXPECT_TRUE(rec.m_results[0].addresses.empty());
    EXPECT_TRUE(rec.m_results[1].addresses.empty());
    // The resolvers' late answers reach nobody, also after a new start.
    TestPlatformStart();
    {
        std::unique_lock<std::mutex> lock(s_stallLock);
        ASSERT_TRUE(s_stallChanged.wait_for(lock, std::chrono::milliseconds(TEST_WAIT_MS), [] { return s_returned == 2; }));
    }
    Recorder after;
    AddressLookup(nullptr, u"fast.example", 80, &after);
    ASSERT_TRUE(after.WaitFor(1));
    EXPECT_FALSE(rec.WaitFor(3, 100));
    EXPECT_EQ(rec.m_results.size(), 2u);
}

// Another part of the program removed the shut-down hook after the service
// had run once: the next lookup sets it again, so the shut-down still
// reports what is pending.
TEST_F(StalledResolverTest, ALookupAfterItsShutDownHookWasRemovedIsStillReportedAtShutDown) {
    Recorder first;
    AddressLookup(nullptr, u"fast.example", 80, &first);
    ASSERT_TRUE(first.WaitFor(1));
    PlatformSetHook(PLATFORM_HOOK_SHUTDOWN_HOST_LOOKUP, nullptr);
    Recorder rec;
    AddressLookup(nullptr, u"stall.example", 80, &rec);
    ASSERT_TRUE(WaitStalled(1));
    PlatformShutdown();
    ASSERT_EQ(rec.m_results.size(), 1u);
    EXPECT_TRUE(rec.m_results[0].addresses.empty());
    EXPECT_EQ(PerfGet(PERF_DNS_PENDING), 0);
}

TEST_F(StalledResolverTest, LookupsCancelsAndShutDownFromManyThreadsReportEachLookupOnce) {
    Release();  // nothing stalls here: names race with cancels and the shut-down
    for (int round = 0; round < 20; ++round) {
        Recorder rec;
        std::atomic<int> started{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 25; ++i) {
                    u32 id = 0;
                    AddressLookup(&id, (i & 1) ? u"stall-no-more.example" : u"fast.example", 80, &rec);
                    ++started;
                    if ((i + t) % 3 == 0)
                        AddressCancelLookup(id);
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        if (round & 1)
            PlatformShutdown();
        ASSERT_TRUE(rec.WaitFor(100)) << "round " << round;
        EXPECT_FALSE(rec.WaitFor(101, 20));
        if (round & 1)
            TestPlatformStart();
    }
    EXPECT_EQ(PerfGet(PERF_DNS_PENDING), 0);
}

}  // namespace
