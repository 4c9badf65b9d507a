// The socket layer over loopback only (127.0.0.1 and ::1): connects, ordered
// sends, partial reads, time-outs, refusals, peers that close, many
// connections at once, and the listener's life cycle.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Core/Basics/Str.h"
#include "Core/Basics/Time.h"
#include "Core/Common/Platform.h"
#include "Core/Common/Socket.h"
#include "Core/Common/Thread.h"
#include "Support/TestSupport.h"

// SetUp calls this before each test in the suite, and TearDown undoes it with PlatformShutdown.
void TestPlatformStart();

namespace {

constexpr u32 LOOPBACK = 0x7f000001;

// Waits, bounded, until a condition over shared state holds.
class Waiter {
public:
    // Returns the condition's last value, so a time-out gives false. The condition runs with
    // m_mutex held. It may read fields directly, but must not call Received(), PeerAt() or
    // Change() on the same object, because the mutex is not recursive.
    template <typename F>
    bool WaitUntil(F condition, u32 ms = TEST_WAIT_MS) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The condition is tested before the first sleep, so a callback that came before this call
        // is not missed. It is tested once more when the time is up.
        return m_cond.wait_for(lock, std::chrono::milliseconds(ms), condition);
    }
    // Callbacks change shared fields through this, so a waiter sees a group of changes whole or
    // not at all.
    template <typename F>
    void Change(F change) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            change();
        }
        // Notified after the inner block has released the mutex, so a woken waiter can take it at
        // once.
        m_cond.notify_all();
    }
    // Public because a test must hold it itself to compare two fields of one moment.
    std::mutex m_mutex;

private:
    std::condition_variable m_cond;
};

// One end of a connection: records what happens to it. `takeAtMost` limits
// how much each OnRead consumes (0 consumes nothing and goes on reading).
class Peer : public ISocketNotify, public Waiter {
public:
    explicit Peer(u32 takeAtMost = 0xffffffffu) : m_takeAtMost(takeAtMost) {}
    virtual ~Peer() = default;

    // Takes a reference of its own, so m_socket stays usable after the callback, and even after
    // OnClose, until Drop() gives it back. It is stored in the same step as m_connected: a test
    // that has seen the count may use the socket.
    u32 OnConnect(ISocket* socket, const SocketAddress& address) override {
        socket->AddRef();
        Change([&] {
            m_socket = socket;
            m_connected++;
            m_port = SocketAddressPort(address);
        });
        return 1;
    }
    void OnConnectFailed(const SocketAddress&) override {
        Change([&] { m_failed++; });
    }
    // Counts the close but keeps the reference, because tests still call the closed socket to see
    // that it refuses sends.
    void OnClose(ISocket*) override {
        Change([&] { m_closed++; });
    }
    // Consumes the smaller of what is there and m_takeAtMost, and reports that through *processed.
    // With a limit of 100 and 250 bytes in the buffer, 100 go to m_received, 150 to m_unread, and
    // the read counts as partial.
    u32 OnRead(ISocket* socket, u32 bytes, const u8* buffer, u32* processed) override {
        u32 take = bytes < m_takeAtMost ? bytes : m_takeAtMost;
        Change([&] {
            m_reads++;
            m_received.append(reinterpret_cast<const char*>(buffer), take);
            // Replaced, not appended: the bytes left over are presented again with the next read,
            // so appending would hold them twice.
            m_unread.assign(reinterpret_cast<const char*>(buffer) + take, bytes - take);
            if (bytes > take)
                m_partial++;
        });
        *processed = take;
        // Sends back just the bytes consumed, since the others come again and would be echoed
        // twice. It runs after Change(), so m_mutex is not held during the send.
        if (m_echo && take)
            socket->SendBytes(take, buffer);
        return 1;
    }
    // Gives a server-side peer its socket at accept time, with a reference that Drop() later
    // releases.
    void Adopt(ISocket* socket) {
        socket->AddRef();
        Change([&] { m_socket = socket; });
    }
    // Harmless without a socket and when called twice, so a test may call it whether or not the
    // connect succeeded. It takes no lock and belongs after the last callback that could set
    // m_socket.
    void Drop() {
        if (m_socket)
            m_socket->Release();
        m_socket = nullptr;
    }
    // Returns a copy made under the lock, so the caller can compare it while further reads arrive.
    std::string Received() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

    u32 m_takeAtMost;
    bool m_echo = false;
    // Holds a counted reference from OnConnect or Adopt until Drop.
    ISocket* m_socket = nullptr;
    // Counts rather than flags, so that a callback delivered twice makes a check for exactly 1
    // fail.
    int m_connected = 0, m_failed = 0, m_closed = 0, m_reads = 0, m_partial = 0;
    u32 m_port = 0;
    std::string m_received;
    std::string m_unread;  // what the last read left in the buffer
};

// A listener whose accepted connections each get a Peer of their own.
class Server : public IListenerNotify, public Waiter {
public:
    // The hook runs first, so it also runs for a connection that is then refused. Returning null
    // refuses. Otherwise the new peer becomes the connection's notify object and belongs to this
    // server until its destructor.
    ISocketNotify* OnAccept(ISocket* socket, const SocketAddress&) override {
        if (m_onAccept)
            m_onAccept();
        if (m_refuse)
            return nullptr;
        Peer* peer = new Peer(m_takeAtMost);
        peer->m_echo = m_echo;
        peer->Adopt(socket);
        // Published last: a test that finds the peer in the list finds its socket and echo setting
        // in place.
        Change([&] { m_peers.push_back(peer); });
        return peer;
    }
    void OnListenerClosed(IListener*) override {
        Change([&] { m_listenerClosed++; });
    }
    // Walks m_peers without the lock, so the listener must have reported its close before the
    // server goes out of scope; otherwise an accept could still add to the list.
    ~Server() {
        // A server-side connection may still be ending when the test is done
        // with it: its peer is freed only after its OnClose.
        for (Peer* p : m_peers) {
            // Also called for connections that have ended already; for those the wait below is met
            // at once, since m_closed is 1.
            if (p->m_socket)
                p->m_socket->Close();
            EXPECT_TRUE(p->WaitUntil([&] { return p->m_closed == 1; }));
            p->Drop();
            delete p;
        }
    }
    // Null while fewer than i + 1 connections have been accepted. The pointer stays good after the
    // lock is released, because the list holds pointers and the peers live as long as the server.
    Peer* PeerAt(size_t i) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return i < m_peers.size() ? m_peers[i] : nullptr;
    }

    // This and m_echo are copied into a peer when it is accepted, so a test sets them before it
    // connects.
    u32 m_takeAtMost = 0xffffffffu;
    bool m_echo = false;
    bool m_refuse = false;
    std::function<void()> m_onAccept;
    std::vector<Peer*> m_peers;
    int m_listenerClosed = 0;
};

// The parameter is the address family, so one test body covers both IPv4 and IPv6.
class SocketTest : public ::testing::TestWithParam<u16> {
protected:
    void SetUp() override { TestPlatformStart(); }
    void TearDown() override { PlatformShutdown(); }

    SocketAddress Remote(u32 port) const {
        return GetParam() == SOCKET_FAMILY_IPV6 ? SocketAddressIpv6Loopback(port)
                                                : SocketAddressIpv4(LOOPBACK, port);
    }

    // Starts listening with the port left at 0, so the system picks a free one. SocketListen
    // writes it back into params.port, and m_port keeps it for Connect().
    IListener* Listen(Server* server) {
        SocketListenParams params = {};
        params.notify = server;
        params.listener = &m_listener;
        params.localAddress = GetParam() == SOCKET_FAMILY_IPV6 ? 1 : LOOPBACK;
        params.family = GetParam();
        // EXPECT, not ASSERT: an ASSERT returns without a value, which a function returning a
        // pointer cannot do.
        EXPECT_TRUE(SocketListen(&params));
        EXPECT_NE(params.port, 0u);
        m_port = params.port;
        return m_listener;
    }

    // Waits for OnListenerClosed before it returns, because the server is a local of the test and
    // must outlive that callback. The reference from Listen() is released last.
    void CloseListener(Server* server) {
        m_listener->Close();
        EXPECT_TRUE(server->WaitUntil([&] { return server->m_listenerClosed == 1; }));
        m_listener->Release();
        m_listener = nullptr;
    }

    // Only starts the connect; the outcome reaches the peer as OnConnect or OnConnectFailed. The
    // bytes in data go out with the connect, and the id returned is what SocketCancelConnect
    // takes.
    u32 Connect(Peer* peer, const void* data = nullptr, u32 bytes = 0, u32 timeoutMs = 5000) {
        u32 id = 0;
        SocketConnect(&id, Remote(m_port), peer, bytes, data, timeoutMs, 0, 0, 0);
        return id;
    }

    IListener* m_listener = nullptr;
    // The port Connect() aims at, set by Listen() or by a test that binds a plain socket itself.
    u32 m_port = 0;
};

// Test bytes in which a lost or moved block shows. i * 131 repeats after 256 bytes, so i >> 8
// shifts each further block by one. With salt 3, byte 0 is 21, byte 1 is 152, and byte 256 is 22
// instead of 21 again.
std::string Pattern(size_t bytes, u32 salt) {
    std::string s(bytes, 0);
    for (size_t i = 0; i < bytes; ++i)
        s[i] = char((i * 131 + salt * 7 + (i >> 8)) & 0xff);
    return s;
}

TEST_P(SocketTest, ConnectSendReceiveAndClose) {
    Server server;
    server.m_echo = true;
    Listen(&server);
    Peer client;
    const char hello[] = "hello with the connect";
    // The length leaves out the terminator, so the stream carries 22 bytes of text.
    u32 id = Connect(&client, hello, sizeof hello - 1);
    EXPECT_NE(id, 0u);
    ASSERT_TRUE(client.WaitUntil([&] { return client.m_connected == 1; }));
    EXPECT_EQ(client.m_port, m_port);
    ASSERT_TRUE(client.m_socket->SendBytes(6, " again"));
    std::string want = std::string(hello) + " again";
    // TCP may join or split the two sends, so the test waits for the collected text and not for a
    // number of reads.
    ASSERT_TRUE(client.WaitUntil([&] { return client.m_received == want; }));
    ASSERT_TRUE(server.WaitUntil([&] { return server.m_peers.size() == 1; }));
    // No wait is needed here: the server's peer records bytes before it echoes them, and the
    // client already has the whole echo.
    EXPECT_EQ(server.PeerAt(0)->Received(), want);

    // The client closes: both ends hear OnClose once.
    client.m_socket->Close();
    // The object is still alive through the reference taken in OnConnect, and a closed socket has
    // to refuse the send.
    EXPECT_FALSE(client.m_socket->SendBytes(1, "x"));
    EXPECT_TRUE(client.WaitUntil([&] { return client.m_closed == 1; }));
    Peer* serverSide = server.PeerAt(0);
    EXPECT_TRUE(serverSide->WaitUntil([&] { return serverSide->m_closed == 1; }));
    client.Drop();
    CloseListener(&server);
    EXPECT_EQ(client.m_failed, 0);
}

TEST_P(SocketTest, RefusedConnectFailsOnceAndTheCounterReturns) {
    // A port nobody listens on: bound, read back, and closed again.
    int probe = socket(GetParam() == SOCKET_FAMILY_IPV6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    // Port 0 lets the system choose a free port, which getsockname then reads back.
    SocketAddress any = GetParam() == SOCKET_FAMILY_IPV6 ? SocketAddressIpv6Loopback(0) : SocketAddressIpv4(LOOPBACK, 0);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(any.bytes),
                   GetParam() == SOCKET_FAMILY_IPV6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)), 0);
    sockaddr_storage bound = {};
    socklen_t length = sizeof bound;
    getsockname(probe, reinterpret_cast<sockaddr*>(&bound), &length);
    // The port sits at the same offset in sockaddr_in and sockaddr_in6, so this cast serves both
    // families.
    m_port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    close(probe);

    // Kept as a baseline, so the check below is about this connect's own share of the counter.
    i32 pendingBefore = PerfGet(PERF_SOCKET_CONNECTS_PENDING);
    Peer client;
    Connect(&client);
    ASSERT_TRUE(client.WaitUntil([&] { return client.m_failed == 1; }));
    // Expected to time out: for 200 ms neither a second failure nor a late connect may turn up.
    EXPECT_FALSE(client.WaitUntil([&] { return client.m_failed > 1 || client.m_connected; }, 200));
    // The counter may drop only after the callback, hence a wait. Its change notifies nobody, so
    // the condition is settled on entry or, at the latest, when the time is up.
    EXPECT_TRUE(client.WaitUntil([&] { return PerfGet(PERF_SOCKET_CONNECTS_PENDING) == pendingBefore; }));
    // A connection that never stood gets no OnClose.
    EXPECT_EQ(client.m_closed, 0);
}

TEST_P(SocketTest, SendsArriveInOrderThroughPartialReadsAndQueuedWrites) {
    // The server takes at most 100 bytes a read, so the client's socket fills
    // and most sends are queued; every byte must still arrive in order.
    Server server;
    server.m_takeAtMost = 100;
    Listen(&server);
    Peer client;
    Connect(&client);
    ASSERT_TRUE(client.WaitUntil([&] { return client.m_connected == 1; }));
    std::string sent;
    for (u32 i = 0; i < 400; ++i) {
        // Sizes run from 1 to 5000 without a simple rhythm: i = 0 gives 1, i = 1 gives 978, i = 6
        // gives 863. The index as salt makes neighbouring pieces differ.
        std::string piece = Pattern(1 + (i * 977) % 5000, i);
        // Two halves, so that Send has to join several buffers: 978 bytes become 489 and 489.
        SocketBuffer buffers[2] = {{u32(piece.size() / 2), piece.data()},
                                   {u32(piece.size() - piece.size() / 2), piece.data() + piece.size() / 2}};
        // A piece of one byte has an empty first half; then the second buffer is passed alone, so
        // no empty buffer goes to Send.
        ASSERT_TRUE(client.m_socket->Send(buffers[0].length ? 2 : 1, buffers[0].length ? buffers : buffers + 1));
        sent += piece;
    }
    ASSERT_TRUE(server.WaitUntil([&] { return server.m_peers.size() == 1; }));
    Peer* serverSide = server.PeerAt(0);
    // Bytes left unread wait in the buffer for the next ones: taken and
    // waiting together, they are everything that was sent, in order.
    ASSERT_TRUE(serverSide->WaitUntil(
        [&] { return serverSide->m_received.size() + serverSide->m_unread.size() >= sent.size(); }));
    {
        // Both strings are read under one lock. A read between them would move bytes from m_unread
        // to m_received, and the sum would be wrong.
        std::lock_guard<std::mutex> lock(serverSide->m_mutex);
        // Compared inside EXPECT_TRUE, so a failure does not print about a megabyte of text.
        EXPECT_TRUE(serverSide->m_received + serverSide->m_unread == sent);
    }
    EXPECT_GT(serverSide->m_partial, 0);  // unread bytes came again with the next ones
    client.m_socket->Close();
    EXPECT_TRUE(serverSide->WaitUntil([&] { return serverSide->m_closed == 1; }));
    EXPECT_TRUE(client.WaitUntil([&] { return client.m_closed == 1; }));
    client.Drop();
    CloseListener(&server);
    // With both ends closed, nothing may still be counted as queued or being written.
    EXPECT_EQ(PerfGet(PERF_SOCKET_BYTES_QUEUED), 0);
    EXPECT_EQ(PerfGet(PERF_SOCKET_BYTES_WRITING), 0);
}

class WriteRecorder : public IWriteNotify, public Waiter {
public:
    // The return value steers the connection: 1 goes on, 0 ends it.
    u32 OnWritten(ISocket*, u32 success, u32 bytes, const void* data) override {
        u32 answer;
        Change([&] {
            m_calls.push_back({success, bytes, data});
            // Compared after the push, so the count includes this call. With m_closeAtCall at 2,
            // the first call gives 1 < 2 and answers 1; the second gives 2 < 2 and answers 0, as
            // would later ones.
            answer = m_calls.size() < m_closeAtCall ? 1 : 0;
        });
        return answer;
    }
    struct Call {
        u32 success, bytes;
        const void* data;
    };
    std::vector<Call> m_calls;
    size_t m_closeAtCall = 1000;  // the call that answers 0
};

TEST_P(SocketTest, SendWithNotifyReportsTheCallersDataAndZeroCloses) {
    Server server;
    Listen(&server);
    Peer client;
    Connect(&client);
    ASSERT_TRUE(client.WaitUntil([&] { return client.m_connected == 1; }));
    // Static, so the blocks outlast the test body even if an ASSERT leaves it while a write is
    // under way.
    static const char first[] = "first block";
    static const char second[] = "second block";
    WriteRecorder writes;
    writes.m_closeAtCall = 2;
    ASSERT_TRUE(client.m_socket->SendWithNotify(&writes, sizeof first - 1, first));
    // The first write is awaited before the second starts, so m_calls[0] belongs to the first
    // block for certain.
    ASSERT_TRUE(writes.WaitUntil([&] { return writes.m_calls.size() == 1; }));
    ASSERT_TRUE(client.m_socket->SendWithNotify(&writes, sizeof second - 1, second));
    ASSERT_TRUE(writes.WaitUntil([&] { return writes.m_calls.size() == 2; }));
    EXPECT_EQ(writes.m_calls[0].success, 1u);
    EXPECT_EQ(writes.m_calls[0].bytes, sizeof first - 1);
    // Compares addresses, not text: the notify must receive the very pointer that was handed in.
    EXPECT_EQ(writes.m_calls[0].data, first);
    EXPECT_EQ(writes.m_calls[1].data, second);
    // The second notify answered 0: the connection ends.
    EXPECT_TRUE(client.WaitUntil([&] { return client.m_closed == 1; }));
    EXPECT_FALSE(client.m_socket->SendWithNotify(&writes, 1, first));
    ASSERT_TRUE(server.WaitUntil([&] { return server.m_peers.size() == 1; }));
    Peer* serverSide = server.PeerAt(0);
    EXPECT_TRUE(serverSide->WaitUntil([&] { return serverSide->m_closed == 1; }));
    // Both blocks arrived although the second notify ended the connection. The wait for OnClose
    // above comes first, so the text is complete by then.
    EXPECT_EQ(serverSide->Received(), std::string(first) + second);
    client.Drop();
    CloseListener(&server);
}

TEST_P(SocketTest, ManyConnectionsAtOnce) {
    Server server;
    server.m_echo = true;
    Listen(&server);
    constexpr int COUNT = 40;
    // Pointers, because a Peer holds a mutex and cannot be moved, and the socket layer keeps
    // calling it at the address it was given.
    std::vector<Peer*> clients;
    for (int i = 0; i < COUNT; ++i) {
        clients.push_back(new Peer());
        std::string hello = "client " + std::to_string(i);
        Connect(clients.back(), hello.data(), u32(hello.size()));
    }
    // Starts after all 40 connects have been issued, so the connections overlap. Each client has
    // its own text, so an answer sent to the wrong one would show.
    for (int i = 0; i < COUNT; ++i) {
        Peer* c = clients[i];
        std::string hello = "client " + std::to_string(i);
        EXPECT_TRUE(c->WaitUntil([&] { return c->m_received == hello; })) << i;
        c->m_socket->Close();
        // The peer may be deleted only after its OnClose, which is the last callback it waits for.
        EXPECT_TRUE(c->WaitUntil([&] { return c->m_closed == 1; }));
        c->Drop();
        delete c;
    }
    EXPECT_TRUE(server.WaitUntil([&] {
        // Checked first: a list still short of 40 could otherwise pass while connections remain to
        // be accepted.
        if (server.m_peers.size() != COUNT)
            return false;
        for (Peer* p : server.m_peers)
            if (!p->m_closed)
                return false;
        return true;
    }));
    CloseListener(&server);
}

TEST_P(SocketTest, PeerThatClosesEndsTheConnection) {
    Server server;
    server.m_onAccept = [] {};
    Listen(&server);
    Peer client;
    Connect(&client);
    ASSERT_TRUE(client.WaitUntil([&] { return client.m_connected == 1; }));
    ASSERT_TRUE(server.WaitUntil([&] { return server.m_peers.size() == 1; }));
    server.PeerAt(0)->m_socket->Close();
    // The client hears OnClose without having called Close itself.
    EXPECT_TRUE(client.WaitUntil([&] { return client.m_closed == 1; }));
    client.Drop();
    CloseListener(&server);
}

TEST_P(SocketTest, FullBufferThatIsNeverTakenClosesTheConnection) {
    // The reader goes on reading but consumes nothing: once its 1,460-byte
    // buffer is full the connection is ended, not left stalled.
    Server server;
    // With 0, OnRead reports nothing consumed, so the unread bytes pile up in the buffer.
    server.m_takeAtMost = 0;
    Listen(&server);
    Peer client;
    Connect(&client);
    ASSERT_TRUE(client.WaitUntil([&] { return client.m_connected == 1; }));
    // 4000 bytes are more than twice the buffer, so it fills however the data is split on the way.
    std::string data = Pattern(4000, 3);
    client.m_socket->SendBytes(u32(data.size()), data.data());
    ASSERT_TRUE(server.WaitUntil([&] { return server.m_peers.size() == 1; }));
    Peer* serverSide = server.PeerAt(0);
    EXPECT_TRUE(serverSide->WaitUntil([&] { return serverSide->m_closed == 1; }));
    EXPECT_TRUE(client.WaitUntil([&] { return client.m_closed == 1; }));
    client.Drop();
    CloseListener(&server);
}

TEST_P(SocketTest, ListenerClosedFromItsOwnAcceptCallback) {
    Server server;
    // Reads m_listener when it runs, not when it is made. Listen() has stored the listener by
    // then, because the client connects later.
    server.m_onAccept = [&] { m_listener->Close(); };
    server.m_refuse = true;
    Listen(&server);
    Peer client;
    Connect(&client);
    EXPECT_TRUE(server.WaitUntil([&] { return server.m_listenerClosed == 1; }));
    // The refused client may see its connection stand and then close, or see the connect fail;
    // both are accepted.
    EXPECT_TRUE(client.WaitUntil([&] { return client.m_closed == 1 || client.m_failed == 1; }));
    client.Drop();
    // CloseListener() is not used, because the callback has called Close already. What is left is
    // the reference.
    m_listener->Release();
    m_listener = nullptr;
}

TEST_P(SocketTest, ConnectTimesOutWhenThePeerNeverAnswers) {
    // A listening socket whose accept queue is full drops new connection
    // requests, so the connect stays unanswered until its deadline.
    int family = GetParam() == SOCKET_FAMILY_IPV6 ? AF_INET6 : AF_INET;
    int full = socket(family, SOCK_STREAM, 0);
    SocketAddress any = Remote(0);
    socklen_t length = family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    ASSERT_EQ(bind(full, reinterpret_cast<sockaddr*>(any.bytes), length), 0);
    ASSERT_EQ(listen(full, 0), 0);
    sockaddr_storage bound = {};
    socklen_t boundLength = sizeof bound;
    getsockname(full, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    m_port = ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, so that connect returns at once even for the requests the full queue
        // leaves unanswered.
        int c = socket(family, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(c, reinterpret_cast<sockaddr*>(&bound), boundLength);
        fillers.push_back(c);
    }
    // The queue is full once the first of them stands (a queue of 0 takes one).
    bool stands = false;
    for (auto guard = std::chrono::steady_clock::now() + std::chrono::milliseconds(TEST_WAIT_MS);
         !stands && std::chrono::steady_clock::now() < guard;) {
        // Built anew each round. One poll waits at most 100 ms, so the loop looks at its own
        // deadline regularly.
        std::vector<pollfd> polls;
        for (int c : fillers)
            polls.push_back({c, POLLOUT, 0});
        poll(polls.data(), polls.size(), 100);
        // A failed connect also reports as writable, so POLLOUT counts only without an error or a
        // hang-up.
        for (const pollfd& p : polls)
            stands |= (p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP));
    }
    ASSERT_TRUE(stands) << "no connection to the listening socket stood";
    Peer client;
    // Taken before the connect starts, so the measured time cannot come out shorter than the real
    // wait.
    u32 start = TimeGetSystemMs();
    Connect(&client, nullptr, 0, 300);
    ASSERT_TRUE(client.WaitUntil([&] { return client.m_failed == 1 || client.m_connected == 1; }));
    if (client.m_connected) {
        // The connect stood after all, so nothing can be learned about the deadline. The client is
        // closed and awaited first, since it is a local that callbacks still use.
        client.m_socket->Close();
        client.WaitUntil([&] { return client.m_closed == 1; });
        client.Drop();
        for (int c : fillers)
            close(c);
        close(full);
        GTEST_SKIP() << "this kernel accepted beyond the queue";
    }
    // The deadline is 300 ms; the check leaves 50 ms of slack. The fillers stay open until here to
    // keep the queue full.
    EXPECT_GE(TimeMsDiff(TimeGetSystemMs(), start), 250);
    for (int c : fillers)
        close(c);
    close(full);
}

TEST_P(SocketTest, CancelledConnectFailsOnce) {
    Server server;
    Listen(&server);
    // The cancel may come before or after the connect stands; either way the
    // client hears exactly one outcome.
    Peer client;
    u32 id = Connect(&client);
    SocketCancelConnect(id);
    SocketCancelConnect(id + 1000);  // not pending: nothing happens
    // The sum covers both outcomes: 1 + 0 and 0 + 1 pass, while a failure together with a connect
    // gives 2.
    ASSERT_TRUE(client.WaitUntil([&] { return client.m_failed + client.m_connected == 1; }));
    EXPECT_FALSE(client.WaitUntil([&] { return client.m_failed + client.m_connected > 1; }, 200));
    if (client.m_connected) {
        client.m_socket->Close();
        client.WaitUntil([&] { return client.m_closed == 1; });
        client.Drop();
    }
    CloseListener(&server);
}

// Another part of the program removed the shut-down hook after the service
// had run once: the next use sets it again, so the shut-down still stops the
// listen thread.
TEST_P(SocketTest, TheListenThreadStopsAtShutDownAfterItsHookWasRemoved) {
    // Counts the watched threads with the listen thread's name, holding the thread lock so the
    // list cannot change during the walk.
    auto listenThreads = [] {
        CCritSectLock lock(ThreadGetLock());
        TList<Platform::CThread>& list = ThreadGetWatchedList();
        u32 n = 0;
        for (Platform::CThread* t = list.Head(); t; t = list.Next(t))
            n += StrCmp(t->GetName(), u"SocketListen") == 0;
        return n;
    };
    // The first round ends with the hook removed; the second uses the sockets without it, which
    // has to set it again.
    for (int i = 0; i < 2; ++i) {
        Server server;
        server.m_echo = true;
        Listen(&server);
        Peer client;
        const char hello[] = "hello";
        Connect(&client, hello, sizeof hello - 1);
        ASSERT_TRUE(client.WaitUntil([&] { return client.m_received == "hello"; }));
        // One listen thread in both rounds: the second use must not leave two running.
        EXPECT_EQ(listenThreads(), 1u);
        client.m_socket->Close();
        EXPECT_TRUE(client.WaitUntil([&] { return client.m_closed == 1; }));
        client.Drop();
        CloseListener(&server);
        if (i == 0)
            PlatformSetHook(PLATFORM_HOOK_SHUTDOWN_SOCKETS, nullptr);
    }
    // Called here so the count can be checked afterwards; TearDown calls it once more.
    PlatformShutdown();
    EXPECT_EQ(listenThreads(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Loopback, SocketTest, ::testing::Values(SOCKET_FAMILY_IPV4, SOCKET_FAMILY_IPV6),
                         [](const ::testing::TestParamInfo<u16>& info) {
                             // The names must be unique and plain letters, digits or underscores;
                             // they end the test's full name, as in
                             // Loopback/SocketTest.ManyConnectionsAtOnce/Ipv6.
                             return info.param == SOCKET_FAMILY_IPV6 ? "Ipv6" : "Ipv4";
                         });

TEST(SocketAddress, RecordsHoldFamilyPortAndAddress) {
    // 8080 is 0x1f90, so the port bytes must be 0x1f and then 0x90.
    SocketAddress a = SocketAddressIpv4(LOOPBACK, 8080);
    EXPECT_EQ(SocketAddressFamily(a), SOCKET_FAMILY_IPV4);
    EXPECT_EQ(SocketAddressPort(a), 8080u);
    EXPECT_EQ(SocketAddressIpv4Host(a), LOOPBACK);
    EXPECT_EQ(a.bytes[2], 0x1f);  // port in network byte order
    EXPECT_EQ(a.bytes[3], 0x90);
    // Family, port and host fill the first 8 bytes of an IPv4 record; what follows must be zero.
    for (size_t i = 8; i < sizeof a.bytes; ++i)
        EXPECT_EQ(a.bytes[i], 0) << i;
    SocketAddress b = SocketAddressIpv6Loopback(443);
    EXPECT_EQ(SocketAddressFamily(b), SOCKET_FAMILY_IPV6);
    EXPECT_EQ(SocketAddressPort(b), 443u);
    // An IPv6 record has no IPv4 host, and asking for one gives 0.
    EXPECT_EQ(SocketAddressIpv4Host(b), 0u);
}

}  // namespace
