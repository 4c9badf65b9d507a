// What each section holds:
//   Addresses        building and reading SocketAddress records
//   Service state    the lock, the listen thread, the epoll set, the lists
//   Operations       connect and write operation records
//   CSocket          one connection: reads, sends, writes, close, its end
//   CListener        one listening socket
//   Listen thread    readiness, accepts, connect deadlines, the listener set
//   Interface        SocketConnect, SocketCancelConnect, SocketListen
//   Shut-down
//
// Sections:
// [SECTION] Addresses
// [SECTION] Service state
// [SECTION] Operations
// [SECTION] CSocket
// [SECTION] CListener
// [SECTION] Listen thread
// [SECTION] Shut-down
// [SECTION] Interface
#include "Core/Common/Socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "Core/Basics/Error.h"
#include "Core/Basics/Log.h"
#include "Core/Basics/Mem.h"
#include "Core/Basics/Time.h"
#include "Core/Collections/List.h"
#include "Core/Common/IoConn.h"
#include "Core/Common/Platform.h"
#include "Core/Common/Sync.h"
#include "Core/Common/ThreadPool.h"

// A failed system call, logged once per place for the life of the process.
#define SOCKET_ERR(operation, code)                                                       \
    do {                                                                                  \
        static std::atomic<int> s_logOnce{1};                                             \
        if (s_logOnce.exchange(0))                                                        \
            LogPrintf(LOG_ERROR, "SocketErr, %s, %s:%u, %u", (operation), __FILE__,       \
                      unsigned(__LINE__), unsigned(code));                                \
    } while (0)

// [SECTION] Addresses

SocketAddress SocketAddressIpv4(u32 address, u32 port) {
    SocketAddress result = {};
    sockaddr_in in = {};
    in.sin_family = AF_INET;
    in.sin_port = htons(u16(port));
    in.sin_addr.s_addr = htonl(address);
    std::memcpy(result.bytes, &in, sizeof in);
    return result;
}

SocketAddress SocketAddressIpv6Loopback(u32 port) {
    static_assert(sizeof(sockaddr_in6) <= sizeof(SocketAddress), "IPv6 addresses fit");
    SocketAddress result = {};
    sockaddr_in6 in6 = {};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(u16(port));
    in6.sin6_addr = in6addr_loopback;
    std::memcpy(result.bytes, &in6, sizeof in6);
    return result;
}

u16 SocketAddressFamily(const SocketAddress& address) {
    sa_family_t family;
    std::memcpy(&family, address.bytes, sizeof family);
    return u16(family);
}

u32 SocketAddressPort(const SocketAddress& address) {
    u16 port;
    // The port sits at the same place in both families.
    std::memcpy(&port, address.bytes + offsetof(sockaddr_in, sin_port), sizeof port);
    static_assert(offsetof(sockaddr_in, sin_port) == offsetof(sockaddr_in6, sin6_port), "port offset");
    return ntohs(port);
}

u32 SocketAddressIpv4Host(const SocketAddress& address) {
    if (SocketAddressFamily(address) != AF_INET)
        return 0;
    sockaddr_in in;
    std::memcpy(&in, address.bytes, sizeof in);
    return ntohl(in.sin_addr.s_addr);
}

namespace {

socklen_t AddressLength(const SocketAddress& address) {
    return SocketAddressFamily(address) == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

SocketAddress AddressFromSystem(const sockaddr_storage& storage) {
    SocketAddress result = {};
    std::memcpy(result.bytes, &storage,
                storage.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    return result;
}

void ApplyBufferSizes(int fd, u32 sendBytes, u32 receiveBytes) {
    if (sendBytes) {
        int v = int(sendBytes);
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v) != 0)
            SOCKET_ERR("setsockopt(sendwnd)", errno);
    }
    if (receiveBytes) {
        int v = int(receiveBytes);
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v) != 0)
            SOCKET_ERR("setsockopt(recvwnd)", errno);
    }
}

}  // namespace

// [SECTION] Service state

namespace Platform {

class CSocket;
class CListener;

enum ESocketOpType : u32 {
    SOCKET_OP_CONNECT = 0,
    SOCKET_OP_READ = 1,
    SOCKET_OP_WRITE_QUEUED = 2,
    SOCKET_OP_WRITE_IN_PROGRESS = 3,
};

// [SECTION] Operations

struct ConnectOp {
    IoOp io;
    TLink<ConnectOp> link;  // in the connect list, by deadline
    CSocket* socket;
    u32 connectionId;
    SocketAddress remote;
    u32 deadline;
    u32 initialBytes;
    u32 initialSent;
    bool done;       // the outcome is posted
    bool cancelled;  // SocketCancelConnect asked the listen thread to fail it
    bool connected;
    // initialBytes bytes follow
    u8* InitialData() { return reinterpret_cast<u8*>(this + 1); }
};

struct WriteOp {
    IoOp io;
    IWriteNotify* notify;
    u32 created;   // tick
    u32 used;      // bytes to write
    u32 capacity;  // bytes of room (copied writes)
    u32 sent;
    bool failed;
    const u8* data;  // the copy after the record, or the caller's data
    u8* Copy() { return reinterpret_cast<u8*>(this + 1); }
};

namespace {

constexpr u32 SOCKET_MIN_WRITE_CAPACITY = 4096;
constexpr u32 SOCKET_BACKLOG_WRITE_AGE_MS = 120000;
constexpr u32 SOCKET_BACKLOG_CONNECTION_AGE_MS = 180000;
constexpr u32 SOCKET_LISTEN_BACKLOG = 200;

// Tags in the epoll data word: sockets and listeners are at least 8-aligned.
constexpr u64 EPOLL_TAG_LISTENER = 1;
constexpr u64 EPOLL_WAKE = 2;

CCritSect s_lock;  // the listener list, the connect list, the change counters
IThread* s_thread = nullptr;
std::atomic<bool> s_run{false};
int s_epoll = -1;  // made once, kept for the life of the process
int s_wakeFd = -1;
u32 s_changeCounter = 0;
std::atomic<u32> s_changesApplied{0};
std::atomic<u32> s_connectionIds{0};
std::atomic<u32> s_listenThreadId{0};

TList<ConnectOp>& ConnectList() {
    static TList<ConnectOp> list(LIST_LINK_OFFSET(ConnectOp, link));
    return list;
}

void WakeListenThread() {
    if (s_wakeFd >= 0) {
        u64 one = 1;
        [[maybe_unused]] ssize_t n = write(s_wakeFd, &one, sizeof one);
    }
}

CThreadPool* IoPool() { return ThreadPoolGet(THREAD_POOL_IO); }

void SocketShutdown();
u32 ListenThreadBody(IThreadContext* context, void* param);

// Starts the pools, the epoll set and the listen thread when needed. Called
// with s_lock held.
bool EnsureService() {
    PlatformStartAsync();
    // Set on every use, not once: hooks removed by someone else meanwhile
    // would otherwise leave the listen thread running past the next shut-down.
    PlatformSetHook(PLATFORM_HOOK_SHUTDOWN_SOCKETS, SocketShutdown);
    if (s_epoll < 0) {
        s_epoll = epoll_create1(EPOLL_CLOEXEC);
        s_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (s_epoll < 0 || s_wakeFd < 0) {
            SOCKET_ERR("epoll", errno);
            return false;
        }
        epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.u64 = EPOLL_WAKE;
        epoll_ctl(s_epoll, EPOLL_CTL_ADD, s_wakeFd, &ev);
    }
    if (!s_thread) {
        s_run.store(true);
        if (!ThreadCreate(ListenThreadBody, nullptr, u"SocketListen", &s_thread)) {
            s_run.store(false);
            return false;
        }
    }
    return true;
}

}  // namespace

// [SECTION] CSocket

class CSocket final : public CIoConn, public ISocket {
public:
    explicit CSocket(int fd) : CIoConn(fd) {
        m_created = TimeGetSystemMs();
        CIoConn::IoOpInit(&m_readOp, 0, 0, true, nullptr);
        m_readOp.type = SOCKET_OP_READ;
        PerfIncrement(PERF_SOCKETS_ALIVE);
    }

    // IRefCount: the user's references; one is the I/O side's hold, dropped
    // when the connection ends.
    void Release() override {
        ASSERTMSG(m_refCount.load(), "m_refCount");
        if (m_refCount.fetch_sub(1) == 1) {
            this->~CSocket();
            MemFree(this);
        }
    }
    void AddRef() override { m_refCount.fetch_add(1); }
    u32 RefCount() const override { return m_refCount.load(); }

    // ISocket
    void Close() override {
        Lock();
        CloseLocked();
        Unlock();
    }

    void SetNagle(bool enable) override {
        Lock();
        if (!m_closed) {
            int noDelay = enable ? 0 : 1;
            if (setsockopt(m_handle, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) != 0)
                SOCKET_ERR("setsockopt(nodelay)", errno);
        }
        Unlock();
    }

    bool Send(u32 bufferCount, const SocketBuffer* buffers) override;

    bool SendBytes(u32 bytes, const void* data) override {
        ASSERTMSG(bytes, "bytes");
        SocketBuffer buffer = {bytes, data};
        return Send(1, &buffer);
    }

    bool SendWithNotify(IWriteNotify* notify, u32 dataBytes, const void* data) override {
        ASSERTMSG(dataBytes, "dataBytes");
        Lock();
        if (m_closed) {
            Unlock();
            return false;
        }
        WriteOp* op = NewWriteOp(notify, dataBytes, 0, static_cast<const u8*>(data));
        PerfAdd(PERF_SOCKET_BYTES_QUEUED, i32(dataBytes));
        QueueOp(&op->io);
        // Alone in the queue: nothing is being written, so it starts now.
        // Otherwise it starts when the write before it retires.
        if (FirstOp() == &op->io)
            StartHeadWrite();
        Unlock();
        return true;
    }

    // The read issued again after every completion that goes on reading.
    void IssueRead() {
        Lock();
        if (m_closed) {
            Unlock();
            return;
        }
        AddIo();
        m_readArmed = true;
        Arm();
        Unlock();
    }

    // The listen thread: the socket is ready for what it waits on. The
    // transfers happen here; their outcomes go to the pool.
    void OnReady(u32 events);
    // The listen thread: a connect reached its deadline or was cancelled.
    void FailConnect(ConnectOp* op);
    // Watches the connect in progress (connection lock held).
    void WaitForConnect(ConnectOp* op) {
        m_connecting = op;
        Arm();
    }

    ConnectOp* m_connecting = nullptr;  // guarded by the connection lock
    ISocketNotify* m_notify = nullptr;

protected:
    ~CSocket() override { PerfDecrement(PERF_SOCKETS_ALIVE); }

    u32 OnComplete(IoOp* op, u32 bytes) override;

    // The connection has ended: the I/O count reached 0.
    void Delete() override {
        if (m_registered)
            epoll_ctl(s_epoll, EPOLL_CTL_DEL, m_handle, nullptr);
        if (m_handle >= 0) {
            if (m_closed) {
                linger hard = {1, 0};
                setsockopt(m_handle, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            }
            close(m_handle);
            m_handle = -1;
        }
        if (m_notify)
            m_notify->OnClose(this);
        Release();
    }

private:
    WriteOp* NewWriteOp(IWriteNotify* notify, u32 bytes, u32 capacity, const u8* data) {
        WriteOp* op = static_cast<WriteOp*>(MEMALLOCZ(sizeof(WriteOp) + capacity));
        // A marker: it starts when it reaches the head of the queue.
        CIoConn::IoOpInit(&op->io, 0, 0, false, nullptr);
        op->io.type = SOCKET_OP_WRITE_QUEUED;
        op->io.ioId = NextIoId();
        op->notify = notify;
        op->created = TimeGetSystemMs();
        op->used = bytes;
        op->capacity = capacity;
        op->data = capacity ? op->Copy() : data;
        if (capacity)
            std::memcpy(op->Copy(), data, bytes);
        return op;
    }

    void CloseLocked() {
        if (m_closed)
            return;
        m_closed = true;
        // Pending transfers see the end at once and complete; the descriptor
        // itself closes (hard) when nothing refers to it any more.
        if (m_handle >= 0)
            shutdown(m_handle, SHUT_RDWR);
    }

    // The epoll interest that the pending operations need (connection lock held).
    void Arm() {
        u32 events = 0;
        if (m_readArmed)
            events |= EPOLLIN | EPOLLRDHUP;
        if (m_connecting || m_writing)
            events |= EPOLLOUT;
        if (!events) {
            // Nothing pending: out of the set altogether. (A registration
            // without events would still report hang-ups and errors, for a
            // socket that may be gone by then.)
            if (m_registered)
                epoll_ctl(s_epoll, EPOLL_CTL_DEL, m_handle, nullptr);
            m_registered = false;
            return;
        }
        epoll_event ev = {};
        ev.events = events | EPOLLONESHOT;
        ev.data.ptr = this;
        if (m_registered) {
            epoll_ctl(s_epoll, EPOLL_CTL_MOD, m_handle, &ev);
        } else if (epoll_ctl(s_epoll, EPOLL_CTL_ADD, m_handle, &ev) == 0) {
            m_registered = true;
        }
    }

    void Post(IoOp* op, u32 bytes) { ThreadPoolPost(GetPool(), this, op, bytes); }

    // Writes as much of the operation as the socket takes now; true when it
    // is finished (written or failed).
    bool WriteSome(WriteOp* op) {
        while (op->sent < op->used) {
            ssize_t n = send(m_handle, op->data + op->sent, op->used - op->sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                op->sent += u32(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !m_closed)
                return false;
            op->failed = true;
            CloseLocked();
            return true;
        }
        return true;
    }

    // Starts the write at the head of the queue when it is waiting
    // (connection lock held).
    void StartHeadWrite() {
        IoOp* head = FirstOp();
        if (!head || head->type != SOCKET_OP_WRITE_QUEUED)
            return;
        WriteOp* op = reinterpret_cast<WriteOp*>(head);
        op->io.type = SOCKET_OP_WRITE_IN_PROGRESS;
        op->io.state = IOOP_STATE_IN_PROGRESS;  // no longer a marker
        PerfSubtract(PERF_SOCKET_BYTES_QUEUED, i32(op->used));
        PerfAdd(PERF_SOCKET_BYTES_WRITING, i32(op->used));
        if (m_closed)
            op->failed = true;
        if (op->failed || WriteSome(op)) {
            Post(&op->io, op->failed ? 0 : op->used);
            return;
        }
        m_writing = op;
        Arm();
    }

    std::atomic<u32> m_refCount{1};
    u32 m_created;
    IoOp m_readOp;
    bool m_closed = false;
    bool m_readArmed = false;
    bool m_registered = false;
    WriteOp* m_writing = nullptr;  // the write the listen thread continues
    u32 m_bytesLeft = 0;
    u8 m_buffer[SOCKET_READ_BUFFER_BYTES];

};

bool CSocket::Send(u32 bufferCount, const SocketBuffer* buffers) {
    ASSERTMSG(bufferCount, "bufferCount");
    bool handled = true;
    Lock();
    for (u32 i = 0; i < bufferCount; ++i) {
        if (m_closed) {
            handled = false;
            break;
        }
        const u8* data = static_cast<const u8*>(buffers[i].data);
        u32 left = buffers[i].length;
        // Nothing queued: what the socket takes now is done.
        while (left && !FirstOp()) {
            ssize_t n = send(m_handle, data, left, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                data += n;
                left -= u32(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            } else {
                CloseLocked();
                break;
            }
        }
        if (m_closed) {
            handled = false;
            break;
        }
        if (!left)
            continue;
        // The rest is queued, unless the queue has stalled for too long.
        u32 now = TimeGetSystemMs();
        WriteOp* last = nullptr;
        for (IoOp* op = FirstOp(); op; op = NextOp(op)) {
            if (op->type == SOCKET_OP_WRITE_QUEUED && !last) {
                WriteOp* oldest = reinterpret_cast<WriteOp*>(op);
                u32 queuedAge = now - oldest->created;
                u32 connectionAge = now - m_created;
                if (queuedAge >= SOCKET_BACKLOG_WRITE_AGE_MS &&
                    connectionAge >= SOCKET_BACKLOG_CONNECTION_AGE_MS) {
                    PerfIncrement(PERF_SOCKET_STALL_CLOSES);
                    LogPrintf(LOG_PERF, "Backlog, q:%u, i:%u", queuedAge, connectionAge);
                    CloseLocked();
                    break;
                }
            }
            last = reinterpret_cast<WriteOp*>(op);
        }
        if (m_closed) {
            handled = false;
            break;
        }
        PerfAdd(PERF_SOCKET_BYTES_QUEUED, i32(left));
        if (last && last->io.type == SOCKET_OP_WRITE_QUEUED && last->capacity &&
            last->capacity - last->used >= left) {
            std::memcpy(last->Copy() + last->used, data, left);
            last->used += left;
            continue;
        }
        u32 capacity = left > SOCKET_MIN_WRITE_CAPACITY ? left : SOCKET_MIN_WRITE_CAPACITY;
        WriteOp* op = NewWriteOp(nullptr, left, capacity, data);
        QueueOp(&op->io);
        if (FirstOp() == &op->io)
            StartHeadWrite();
    }
    Unlock();
    return handled;
}

void CSocket::OnReady(u32 events) {
    bool trouble = events & (EPOLLERR | EPOLLHUP);
    // A completion posted below may end the connection on a worker at once:
    // the socket is held until this call is done with it.
    AddIo();
    Lock();
    if (ConnectOp* op = m_connecting; op && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(m_handle, SOL_SOCKET, SO_ERROR, &error, &length);
        m_connecting = nullptr;
        {
            CCritSectLock lock(s_lock);
            op->done = true;
        }
        op->connected = error == 0 && !(events & EPOLLERR);
        if (op->connected) {
            // The data that goes with the connect; what does not fit now is
            // sent by the completion.
            while (op->initialSent < op->initialBytes) {
                ssize_t n = send(m_handle, op->InitialData() + op->initialSent,
                                 op->initialBytes - op->initialSent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n <= 0)
                    break;
                op->initialSent += u32(n);
            }
        }
        Post(&op->io, op->initialSent);
    }
    if (m_readArmed && (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP))) {
        u32 room = SOCKET_READ_BUFFER_BYTES - m_bytesLeft;
        ssize_t n;
        do {
            n = recv(m_handle, m_buffer + m_bytesLeft, room, MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n > 0) {
            m_readArmed = false;
            Post(&m_readOp, u32(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            m_readArmed = false;
            Post(&m_readOp, 0);
        }
    }
    if (WriteOp* op = m_writing; op && (events & EPOLLOUT || trouble)) {
        if (trouble && !(events & EPOLLOUT)) {
            op->failed = true;
            CloseLocked();
        }
        if (op->failed || WriteSome(op)) {
            m_writing = nullptr;
            Post(&op->io, op->failed ? 0 : op->used);
        }
    }
    Arm();
    Unlock();
    ReleaseIo();
}

void CSocket::FailConnect(ConnectOp* op) {
    AddIo();
    Lock();
    if (m_connecting == op) {
        m_connecting = nullptr;
        op->done = true;
        op->connected = false;
        Arm();
        Post(&op->io, 0);
    }
    Unlock();
    ReleaseIo();
}

u32 CSocket::OnComplete(IoOp* op, u32 bytes) {
    switch (op->type) {
    case SOCKET_OP_CONNECT: {
        ConnectOp* connect = reinterpret_cast<ConnectOp*>(op);
        {
            CCritSectLock lock(s_lock);
            if (connect->link.IsLinked())
                ConnectList().Unlink(connect);
        }
        if (connect->connected) {
            if (connect->initialSent < connect->initialBytes)
                SendBytes(connect->initialBytes - connect->initialSent,
                          connect->InitialData() + connect->initialSent);
            if (m_notify && m_notify->OnConnect(this, connect->remote))
                IssueRead();
        } else {
            if (m_notify)
                m_notify->OnConnectFailed(connect->remote);
            m_notify = nullptr;
            Close();
        }
        PerfDecrement(PERF_SOCKET_CONNECTS_PENDING);
        connect->link.~TLink<ConnectOp>();
        MemFree(connect);
        ReleaseIo();
        return 0;
    }
    case SOCKET_OP_READ: {
        if (bytes) {
            m_bytesLeft += bytes;
            u32 processed = 0;
            bool goOn = m_notify && m_notify->OnRead(this, m_bytesLeft, m_buffer, &processed);
            if (goOn) {
                ASSERTMSG(processed <= m_bytesLeft, "bytesProcessed <= m_bytesLeft");
                std::memmove(m_buffer, m_buffer + processed, m_bytesLeft - processed);
                m_bytesLeft -= processed;
                if (m_bytesLeft < SOCKET_READ_BUFFER_BYTES) {
                    IssueRead();
                } else {
                    // A full buffer that its reader does not take from would
                    // stall the connection without a sign: end it instead.
                    LogPrintf(LOG_ERROR, "SocketDispatchRead error for %p: %d %d %d\r\n",
                              static_cast<void*>(m_notify), int(m_bytesLeft), int(bytes),
                              int(processed));
                    Close();
                }
            }
        }
        ReleaseIo();
        return 0;
    }
    case SOCKET_OP_WRITE_QUEUED:
        // A queued write reached the head of the queue (only this path
        // starts a write that was not alone in the queue).
        Lock();
        StartHeadWrite();
        Unlock();
        return 0;
    case SOCKET_OP_WRITE_IN_PROGRESS: {
        WriteOp* write = reinterpret_cast<WriteOp*>(op);
        PerfSubtract(PERF_SOCKET_BYTES_WRITING, i32(write->used));
        if (write->notify &&
            !write->notify->OnWritten(this, write->failed ? 0 : 1, bytes, write->data))
            Close();
        return 1;
    }
    default:
        ASSERTMSG(false, "No valid case for switch variable 'socketOp->type'");
        return 0;
    }
}

// [SECTION] CListener

class CListener final : public IListener {
public:
    CListener(int fd, u32 port, IListenerNotify* notify, u32 sendBytes, u32 receiveBytes)
        : m_fd(fd), m_port(port), m_notify(notify), m_sendBytes(sendBytes), m_receiveBytes(receiveBytes) {}

    // The caller's references and the listener list's one (taken and
    // dropped under the service lock, so the listen thread never races it).
    void Release() override {
        CCritSectLock lock(s_lock);
        u32 left = m_refCount.fetch_sub(1) - 1;
        if (left == 1 && m_link.IsLinked() && !m_closed) {
            // The caller let go without closing: the listen thread drops it.
            m_closed = true;
            ++s_changeCounter;
            WakeListenThread();
        } else if (left == 0) {
            this->~CListener();
            MemFree(this);
        }
    }
    void AddRef() override { m_refCount.fetch_add(1); }
    u32 RefCount() const override { return m_refCount.load(); }

    void SetBufferSizes(u32 sendBytes, u32 receiveBytes) override {
        CCritSectLock lock(s_lock);
        m_sendBytes = sendBytes;
        m_receiveBytes = receiveBytes;
    }

    void Close() override {
        u32 change;
        {
            CCritSectLock lock(s_lock);
            ASSERTMSG(!m_closed, "!m_closed");
            m_closed = true;
            change = ++s_changeCounter;
            WakeListenThread();
        }
        // On the listen thread itself (from OnAccept) the change is applied
        // at the end of the present pass; a thread that must not block does
        // not wait for it either.
        if (s_listenThreadId.load() == CurrentThreadIdForSockets() || ThreadIsMustNotBlock())
            return;
        while (s_thread && i32(s_changesApplied.load() - change) < 0)
            ThreadSleep(1);
    }

    static u32 CurrentThreadIdForSockets() { return u32(gettid()); }

    TLink<CListener> m_link;
    int m_fd;
    u32 m_port;
    IListenerNotify* m_notify;
    u32 m_sendBytes;
    u32 m_receiveBytes;
    bool m_closed = false;
    bool m_inSet = false;

private:
    ~CListener() { if (m_fd >= 0) close(m_fd); }
    std::atomic<u32> m_refCount{2};
};

namespace {

TList<CListener>& ListenerList() {
    static TList<CListener> list(LIST_LINK_OFFSET(CListener, m_link));
    return list;
}

// [SECTION] Listen thread

// Accepts every pending connection of a listener (s_lock held).
void AcceptAll(CListener* listener) {
    u32 accepted = 0;
    for (;;) {
        sockaddr_storage peer = {};
        socklen_t length = sizeof peer;
        int fd = accept4(listener->m_fd, reinterpret_cast<sockaddr*>(&peer), &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        ++accepted;
        ApplyBufferSizes(fd, listener->m_sendBytes, listener->m_receiveBytes);
        CSocket* socket = new (MEMALLOC(sizeof(CSocket))) CSocket(fd);
        ThreadPoolAssociate(IoPool(), socket);
        socket->AddIo();  // held while the accept is handled
        ISocketNotify* notify = listener->m_notify->OnAccept(socket, AddressFromSystem(peer));
        if (notify) {
            ASSERTMSG(!socket->m_notify, "!m_notify");
            socket->m_notify = notify;
            socket->IssueRead();
        }
        socket->ReleaseIo();
    }
    if (accepted)
        PerfAdd(PERF_SOCKET_ACCEPTS, i32(accepted));
}

// Applies listener changes: closed ones leave the set and are dropped, new
// ones join it (at most SOCKET_MAX_LISTENERS). s_lock held.
void RebuildListenerSet() {
    u32 inSet = 0;
    for (CListener* l = ListenerList().Head(); l;) {
        CListener* next = ListenerList().Next(l);
        if (l->m_closed) {
            if (l->m_inSet)
                epoll_ctl(s_epoll, EPOLL_CTL_DEL, l->m_fd, nullptr);
            l->m_inSet = false;
            ListenerList().Unlink(l);
            l->m_notify->OnListenerClosed(l);
            l->Release();
        } else if (l->m_inSet) {
            ++inSet;
        } else if (inSet < SOCKET_MAX_LISTENERS) {
            epoll_event ev = {};
            ev.events = EPOLLIN;
            ev.data.u64 = reinterpret_cast<u64>(l) | EPOLL_TAG_LISTENER;
            if (epoll_ctl(s_epoll, EPOLL_CTL_ADD, l->m_fd, &ev) == 0) {
                l->m_inSet = true;
                ++inSet;
            } else {
                SOCKET_ERR("select", errno);
            }
        }
        l = next;
    }
}

u32 ListenThreadBody(IThreadContext*, void*) {
    s_listenThreadId.store(CListener::CurrentThreadIdForSockets());
    constexpr int MAX_EVENTS = 64;
    epoll_event events[MAX_EVENTS];
    u32 applied = s_changesApplied.load();
    while (s_run.load()) {
        int timeout = 1000;
        {
            CCritSectLock lock(s_lock);
            for (ConnectOp* op = ConnectList().Head(); op; op = ConnectList().Next(op)) {
                if (op->done)
                    continue;
                i32 left = op->cancelled ? 0 : TimeMsDiff(op->deadline, TimeGetSystemMs());
                if (left < timeout)
                    timeout = left < 0 ? 0 : left;
            }
        }
        int count = epoll_wait(s_epoll, events, MAX_EVENTS, timeout);
        if (count < 0 && errno != EINTR)
            SOCKET_ERR("select", errno);
        CCritSectLock lock(s_lock);
        for (int i = 0; i < count; ++i) {
            u64 data = events[i].data.u64;
            if (data == EPOLL_WAKE) {
                u64 value;
                [[maybe_unused]] ssize_t n = read(s_wakeFd, &value, sizeof value);
            } else if (data & EPOLL_TAG_LISTENER) {
                CListener* listener = reinterpret_cast<CListener*>(data & ~EPOLL_TAG_LISTENER);
                if (!listener->m_closed)
                    AcceptAll(listener);
            } else {
                static_cast<CSocket*>(events[i].data.ptr)->OnReady(events[i].events);
            }
        }
        // Connects past their deadline or cancelled fail. Only this thread
        // completes what it watches, so no event above can outlive its socket.
        u32 now = TimeGetSystemMs();
        for (ConnectOp* op = ConnectList().Head(); op;) {
            ConnectOp* next = ConnectList().Next(op);
            if (!op->done && (op->cancelled || TimeMsDiff(op->deadline, now) <= 0))
                op->socket->FailConnect(op);
            op = next;
        }
        if (applied != s_changeCounter) {
            applied = s_changeCounter;
            RebuildListenerSet();
            s_changesApplied.store(applied);
        }
    }
    // Connects still pending end here.
    CCritSectLock lock(s_lock);
    while (ConnectOp* op = ConnectList().Head()) {
        ConnectList().Unlink(op);
        if (!op->done)
            op->socket->FailConnect(op);
    }
    s_listenThreadId.store(0);
    return 0;
}

// [SECTION] Shut-down

void SocketShutdown() {
    IThread* thread;
    {
        CCritSectLock lock(s_lock);
        thread = s_thread;
        s_thread = nullptr;
        s_run.store(false);
        WakeListenThread();
    }
    if (thread) {
        thread->StopAndWait();
        thread->Release();
    }
    CCritSectLock lock(s_lock);
    s_changeCounter = 0;
    s_changesApplied.store(0);
    ASSERTMSG(!ConnectList().Head(), "!s_connectList.Head()");
    ASSERTMSG(!ListenerList().Head(), "!s_listenerList.Head()");
}

}  // namespace
}  // namespace Platform

// [SECTION] Interface

using Platform::ConnectOp;
using Platform::CSocket;
using Platform::CListener;

void SocketConnect(u32* outConnectionId, const SocketAddress& remote, ISocketNotify* notify,
                   u32 initialBytes, const void* initialData, u32 timeoutMs, u32 localPort,
                   u32 sendBufferBytes, u32 receiveBufferBytes) {
    CCritSectLock lock(Platform::s_lock);
    bool serviceUp = Platform::EnsureService();
    int family = SocketAddressFamily(remote) == AF_INET6 ? AF_INET6 : AF_INET;
    int fd = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        SOCKET_ERR("socket", errno);
    CSocket* socket = new (MEMALLOC(sizeof(CSocket))) CSocket(fd);
    socket->m_notify = notify;
    if (fd >= 0)
        ApplyBufferSizes(fd, sendBufferBytes, receiveBufferBytes);
    u32 id;
    do {
        id = Platform::s_connectionIds.fetch_add(1) + 1;
    } while (id == 0);
    if (outConnectionId)
        *outConnectionId = id;
    socket->AddIo();

    ConnectOp* op = static_cast<ConnectOp*>(MEMALLOCZ(sizeof(ConnectOp) + initialBytes));
    Platform::CIoConn::IoOpInit(&op->io, 0, 0, true, nullptr);
    op->io.type = Platform::SOCKET_OP_CONNECT;
    new (&op->link) TLink<ConnectOp>();
    op->socket = socket;
    op->connectionId = id;
    op->remote = remote;
    op->deadline = TimeGetSystemMs() + (timeoutMs ? timeoutMs : SOCKET_DEFAULT_CONNECT_TIMEOUT_MS);
    op->initialBytes = initialBytes;
    if (initialBytes)
        std::memcpy(op->InitialData(), initialData, initialBytes);
    PerfIncrement(PERF_SOCKET_CONNECTS_PENDING);
    PerfIncrement(PERF_SOCKET_CONNECTS_STARTED);

    bool started = false;
    if (serviceUp && fd >= 0 && ThreadPoolAssociate(Platform::IoPool(), socket)) {
        sockaddr_storage local = {};
        socklen_t localLength;
        if (family == AF_INET6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(u16(localPort));
            localLength = sizeof(sockaddr_in6);
        } else {
            auto* in = reinterpret_cast<sockaddr_in*>(&local);
            in->sin_family = AF_INET;
            in->sin_port = htons(u16(localPort));
            localLength = sizeof(sockaddr_in);
        }
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), localLength) != 0) {
            LogPrintf(LOG_ERROR, "bind(port %u) failed (%u)", localPort, unsigned(errno));
        } else {
            int r = connect(fd, reinterpret_cast<const sockaddr*>(remote.bytes), AddressLength(remote));
            if (r == 0 || errno == EINPROGRESS) {
                // Insert by deadline; the listen thread watches it from now on.
                ConnectOp* before = Platform::ConnectList().Head();
                while (before && !TimeMsBefore(op->deadline, before->deadline))
                    before = Platform::ConnectList().Next(before);
                if (before)
                    Platform::ConnectList().Link(op, LIST_LINK_BEFORE, before);
                else
                    Platform::ConnectList().LinkTail(op);
                socket->Lock();
                socket->WaitForConnect(op);
                socket->Unlock();
                Platform::WakeListenThread();
                started = true;
            } else {
                SOCKET_ERR("ConnectEx", errno);
            }
        }
    }
    if (!started) {
        // The failure is reported through the completion path like any other
        // (on this thread when the pool cannot take it).
        op->done = true;
        if (Platform::CThreadPool* pool = Platform::IoPool()) {
            ThreadPoolAssociate(pool, socket);
            ThreadPoolPost(pool, socket, &op->io, 0);
        } else {
            socket->OnIoCompletion(&op->io, 0);
        }
    }
}

void SocketCancelConnect(u32 connectionId) {
    CCritSectLock lock(Platform::s_lock);
    for (ConnectOp* op = Platform::ConnectList().Head(); op; op = Platform::ConnectList().Next(op)) {
        if (op->connectionId == connectionId && !op->done) {
            op->cancelled = true;
            Platform::WakeListenThread();
            break;
        }
    }
}

bool SocketListen(SocketListenParams* params) {
    ASSERT(params && params->notify);
    CCritSectLock lock(Platform::s_lock);
    if (!Platform::EnsureService())
        return false;
    bool v6 = params->family == SOCKET_FAMILY_IPV6;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SOCKET_ERR("socket", errno);
        return false;
    }
    int reuse = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    ApplyBufferSizes(fd, params->sendBufferBytes, params->receiveBufferBytes);
    SocketAddress local = v6 ? SocketAddressIpv6Loopback(params->port)
                             : SocketAddressIpv4(params->localAddress, params->port);
    if (v6 && params->localAddress != 1) {
        sockaddr_in6 any = {};
        any.sin6_family = AF_INET6;
        any.sin6_port = htons(u16(params->port));
        std::memcpy(local.bytes, &any, sizeof any);
    }
    bool ok = false;
    u32 port = params->port;
    if (bind(fd, reinterpret_cast<const sockaddr*>(local.bytes), AddressLength(local)) != 0) {
        LogPrintf(LOG_ERROR, "bind(port %u) failed (%u)", params->port, unsigned(errno));
    } else {
        sockaddr_storage bound = {};
        socklen_t length = sizeof bound;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
            SOCKET_ERR("getsockname", errno);
        } else {
            port = SocketAddressPort(AddressFromSystem(bound));
            if (!port) {
                LogPrintf(LOG_ERROR, "BadListenPort");
            } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
                SOCKET_ERR("ioctlsocket", errno);
            } else if (listen(fd, Platform::SOCKET_LISTEN_BACKLOG) != 0) {
                SOCKET_ERR("listen", errno);
            } else {
                ok = true;
            }
        }
    }
    if (!ok) {
        close(fd);
        return false;
    }
    CListener* listener = new (MEMALLOC(sizeof(CListener)))
        CListener(fd, port, params->notify, params->sendBufferBytes, params->receiveBufferBytes);
    Platform::ListenerList().LinkTail(listener);
    ++Platform::s_changeCounter;
    Platform::WakeListenThread();
    params->port = port;
    if (params->listener)
        *params->listener = listener;
    else
        listener->Release();
    return true;
}
