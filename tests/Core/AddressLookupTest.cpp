// Host-name lookups of loopback names: ports from the name's suffix,
// refused names and ports, cancels and lookups pending at shut-down.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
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
    bool WaitFor(size_t n, int ms = 10000) {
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

}  // namespace
