// Asynchronous TCP on the I/O pool: outgoing connections with a connect
// time-out, listening sockets, reads into a fixed 1,460-byte buffer per
// connection delivered to a notify object, and queued sends that complete
// strictly in order.
//
// On this system one thread, "SocketListen", waits on the readiness of every
// socket (epoll) and performs the transfer the readiness allows; each
// finished operation is posted to the I/O pool, whose workers call the
// notify objects. The service starts with the first connect or listen and is
// stopped by PlatformShutdown.
#pragma once

#include "Core/Basics/Types.h"
#include "Core/Common/Thread.h"

constexpr u32 SOCKET_READ_BUFFER_BYTES = 1460;
constexpr u32 SOCKET_DEFAULT_CONNECT_TIMEOUT_MS = 10000;
constexpr u32 SOCKET_MAX_LISTENERS = 64;

constexpr u16 SOCKET_FAMILY_IPV4 = 2;
constexpr u16 SOCKET_FAMILY_IPV6 = 10;

// A socket address as the system keeps it: an IPv4 address (family 2, port
// in network byte order, address) or an IPv6 one, followed by zero bytes.
struct SocketAddress {
    u8 bytes[28];
};

// An IPv4 address from a host-order address and port (127.0.0.1 = 0x7f000001).
SocketAddress SocketAddressIpv4(u32 address, u32 port);
// The IPv6 loopback address ::1 with a port.
SocketAddress SocketAddressIpv6Loopback(u32 port);
u16 SocketAddressFamily(const SocketAddress& address);
// The port in host order.
u32 SocketAddressPort(const SocketAddress& address);
// The IPv4 address in host order (0 for other families).
u32 SocketAddressIpv4Host(const SocketAddress& address);

class ISocket;

// The user's view of one connection's events. Called on I/O pool workers.
class ISocketNotify {
public:
    // The connection stands; nonzero starts reading.
    virtual u32 OnConnect(ISocket* socket, const SocketAddress& address) = 0;
    virtual void OnConnectFailed(const SocketAddress& address) = 0;
    // The connection has ended: nothing is pending on it any more.
    virtual void OnClose(ISocket* socket) = 0;
    // `bytes` bytes wait at `buffer`; store how many were used in
    // *bytesProcessed (at most bytes). Nonzero goes on reading: unused bytes
    // come again at the start of the buffer with the next ones.
    virtual u32 OnRead(ISocket* socket, u32 bytes, const u8* buffer, u32* bytesProcessed) = 0;

protected:
    ~ISocketNotify() = default;
};

// Told when one SendWithNotify write has finished; 0 closes the connection.
class IWriteNotify {
public:
    virtual u32 OnWritten(ISocket* socket, u32 success, u32 bytes, const void* data) = 0;

protected:
    ~IWriteNotify() = default;
};

struct SocketBuffer {
    u32 length;
    const void* data;
};

class ISocket : public IRefCount {
public:
    // Ends the connection at once (queued writes fail).
    virtual void Close() = 0;
    virtual void SetNagle(bool enable) = 0;
    // Sends the buffers in order, copying what cannot go at once; true when
    // every buffer was handled (false once the connection is closed).
    virtual bool Send(u32 bufferCount, const SocketBuffer* buffers) = 0;
    virtual bool SendBytes(u32 bytes, const void* data) = 0;
    // Sends the caller's data without a copy: it must stay valid until the
    // notify is called. False when the connection is closed.
    virtual bool SendWithNotify(IWriteNotify* notify, u32 dataBytes, const void* data) = 0;
};

class IListener : public IRefCount {
public:
    // Buffer sizes of the connections accepted from now on (0 keeps the
    // system's).
    virtual void SetBufferSizes(u32 sendBytes, u32 receiveBytes) = 0;
    // Stops listening. Waits until the listen thread has let go of the
    // socket, except when called on that thread (from OnAccept) or on a
    // thread that must not block.
    virtual void Close() = 0;
};

// Called on the listen thread with the service lock held.
class IListenerNotify {
public:
    // A new connection; the returned notify starts reading it (null leaves
    // it unread: it ends unless the callee keeps it busy).
    virtual ISocketNotify* OnAccept(ISocket* socket, const SocketAddress& peer) = 0;
    virtual void OnListenerClosed(IListener* listener) = 0;

protected:
    ~IListenerNotify() = default;
};

struct SocketListenParams {
    u32 port;  // in: the port (0: the system chooses); out: the port bound
    IListenerNotify* notify;
    IListener** listener;  // out: the listener, one reference for the caller
    u32 sendBufferBytes;
    u32 receiveBufferBytes;
    u32 localAddress;  // IPv4, host order; 0 any
    u16 family;        // SOCKET_FAMILY_IPV4 (or 0) or SOCKET_FAMILY_IPV6 (loopback when localAddress is 1, else any)
};

// Starts a connection; the id is stored at once, the outcome comes through
// the notify. initialData is sent as soon as the connection stands. A
// time-out of 0 means SOCKET_DEFAULT_CONNECT_TIMEOUT_MS.
void SocketConnect(u32* outConnectionId, const SocketAddress& remote, ISocketNotify* notify,
                   u32 initialBytes, const void* initialData, u32 timeoutMs, u32 localPort,
                   u32 sendBufferBytes, u32 receiveBufferBytes);
// A connect still pending fails through OnConnectFailed.
void SocketCancelConnect(u32 connectionId);
bool SocketListen(SocketListenParams* params);
